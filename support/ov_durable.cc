/*
 * Replaces a file so that a crash leaves its old content or its new one, and recognizes the
 * temporary names this makes. The data goes to a temporary file beside the target, is synced, then
 * renamed over it, and the folder is synced last. Building and parsing the temporary name must
 * change together.
 */
#include "ov_durable.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "ov_fault.h"
#include "ov_sys.h"

namespace {

std::atomic<ov_u64> tmp_counter{0};

// Non-zero means "stop here as if crashed", when a test armed the step's point.
int crash_at(ov_durable_step step) { return OV_CRASH_POINT(ov_durable_crash_point(step)); }

}  // namespace

// Strips the parts from the end, so dots and digits in the target's own name survive: with prefix
// "p.", "p.a.7.120.3.tmp" loses 3, then 120, and gives "a.7". On false, *target keeps its old
// value.
bool ov_durable_tmp_target(const char *tmpname, const char *tmp_prefix, std::string *target)
{
    std::string n(tmpname);
    const std::string prefix(tmp_prefix ? tmp_prefix : "");
    const std::string tail = ".tmp";
    // The length test comes first: it keeps prefix and tail from overlapping and the subtraction
    // from wrapping.
    if (n.size() < prefix.size() + tail.size() || n.compare(0, prefix.size(), prefix) != 0 ||
        n.compare(n.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    n = n.substr(prefix.size(), n.size() - prefix.size() - tail.size());
    // The counter, then the process id: digits after a dot each.
    for (int i = 0; i < 2; i++) {
        const std::string::size_type dot = n.rfind('.');
        if (dot == std::string::npos || dot + 1 == n.size() ||
            n.find_first_not_of("0123456789", dot + 1) != std::string::npos)
            return false;
        n.resize(dot);
    }
    if (n.empty())
        return false;
    *target = n;
    return true;
}

// On failure the step is the one being attempted, with the error code; at a crash point it is the
// one just completed.
ov_durable_res_t ov_durable_replace(int dirfd, const char *name, const void *data, ov_size len,
                                    mode_t mode, int extra_oflags, const char *tmp_prefix)
{
    const int sync_flags = extra_oflags & (O_SYNC | O_DSYNC);
    const auto *bytes = static_cast<const ov_u8 *>(data);

    // A unique name: a leftover of a crashed run, or a folder entry that
    // happens to carry the name, only moves us on to the next number.
    std::string tmp;
    int fd = -1;
    for (int tries = 0; tries < 100 && fd < 0; tries++) {
        tmp = std::string(tmp_prefix ? tmp_prefix : "") + name + "." +
              std::to_string((long)getpid()) + "." + std::to_string(tmp_counter.fetch_add(1)) +
              ".tmp";
        fd = ov_openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | sync_flags,
                       mode);
        if (fd < 0 && errno != EEXIST)
            return {errno, OV_DURABLE_CREATED};
    }
    if (fd < 0)
        return {EEXIST, OV_DURABLE_CREATED};

    // Until the rename, a failure removes the temporary file; the old file
    // has not been touched.
    auto fail = [&](int err, ov_durable_step step) -> ov_durable_res_t {
        ov_close(fd);
        ov_unlinkat(dirfd, tmp.c_str(), 0);
        return {err, step};
    };
    // Leaves the temporary file behind, as a real crash would.
    auto crashed = [&](int rc, ov_durable_step step) -> ov_durable_res_t {
        if (fd >= 0)
            ov_close(fd);
        return {rc, step};
    };

    if (int rc = crash_at(OV_DURABLE_CREATED))
        return crashed(rc, OV_DURABLE_CREATED);
    // A length of 5 goes out as 2 and 3 bytes, so the crash point between the writes finds an
    // incomplete file.
    ov_size half = len / 2;
    if (int err = ov_write_full(fd, bytes, half))
        return fail(err, OV_DURABLE_WRITTEN);
    if (int rc = crash_at(OV_DURABLE_PARTLY_WRITTEN))
        return crashed(rc, OV_DURABLE_PARTLY_WRITTEN);
    if (int err = ov_write_full(fd, bytes + half, len - half))
        return fail(err, OV_DURABLE_WRITTEN);
    if (int rc = crash_at(OV_DURABLE_WRITTEN))
        return crashed(rc, OV_DURABLE_WRITTEN);
    // Must precede the rename: otherwise a power loss could leave the name on data that never
    // reached the disk.
    if (ov_fdatasync(fd) != 0)
        return fail(errno, OV_DURABLE_SYNCED);
    if (int rc = crash_at(OV_DURABLE_SYNCED))
        return crashed(rc, OV_DURABLE_SYNCED);
    // fail() would close the descriptor a second time, so this path cleans up by itself.
    if (ov_close(fd) != 0) {
        fd = -1;
        int err = errno;
        ov_unlinkat(dirfd, tmp.c_str(), 0);
        return {err, OV_DURABLE_SYNCED};
    }
    fd = -1;

    if (ov_renameat(dirfd, tmp.c_str(), dirfd, name) != 0) {
        int err = errno;
        ov_unlinkat(dirfd, tmp.c_str(), 0);
        return {err, OV_DURABLE_RENAMED};
    }
    // From here on the name already shows the new data, and an error no longer means the old file
    // is intact.
    if (int rc = crash_at(OV_DURABLE_RENAMED))
        return {rc, OV_DURABLE_RENAMED};

    // The rename is durable only once the folder is.
    int dfd = dirfd;
    // AT_FDCWD is not an open descriptor and cannot be synced, so the current folder is opened.
    if (dirfd == AT_FDCWD) {
        dfd = ov_open_directory(".", O_RDONLY | O_CLOEXEC);
        if (dfd < 0)
            return {errno, OV_DURABLE_DIRSYNCED};
    }
    int err = ov_fsync(dfd) == 0 ? 0 : errno;
    if (dfd != dirfd)
        ov_close(dfd);
    if (err)
        return {err, OV_DURABLE_DIRSYNCED};
    if (int rc = crash_at(OV_DURABLE_DIRSYNCED))
        return {rc, OV_DURABLE_DIRSYNCED};
    return {0, OV_DURABLE_NONE};
}

const char *ov_durable_crash_point(ov_durable_step step)
{
    switch (step) {
    case OV_DURABLE_CREATED: return "durable.created";
    case OV_DURABLE_PARTLY_WRITTEN: return "durable.partly_written";
    case OV_DURABLE_WRITTEN: return "durable.written";
    case OV_DURABLE_SYNCED: return "durable.synced";
    case OV_DURABLE_RENAMED: return "durable.renamed";
    case OV_DURABLE_DIRSYNCED: return "durable.dirsynced";
    default: return "durable.none";
    }
}
