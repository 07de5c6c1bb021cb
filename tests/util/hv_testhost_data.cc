/*
 * Serves the engine's download and stream callbacks from one local reference file. The constructor
 * publishes the object through a global pointer and installs the callbacks, which fetch that
 * pointer, count the call, apply a scripted failure and otherwise copy bytes. A whole download
 * goes through a stage file into dcfs; a region is written to the target at its own offset; a
 * stream fills the caller's buffer.
 */
#include "hv_testhost_data.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "hv_bmap.h"
#include "hv_bmap_region.h"
#include "hv_cachefile.h"
#include "hv_ctx.h"
#include "hv_host.h"
#include "hv_id.h"

namespace hvtest {

namespace {

std::mutex g_mu;
// The lock covers the pointer, not the object behind it: the engine's downloads must have ended
// before the CloudData dies. While the pointer is null the callbacks answer ENOSYS.
CloudData *g_data = nullptr;

CloudData *data()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_data;
}

// Copies [off, off + len) of the reference file (as far as it reaches) to
// the same offsets of fd; 0 or an errno.
int copy_range(const std::string &ref, int fd, ov_u64 off, ov_u64 len)
{
    int in = open(ref.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    // Copying goes in steps of at most 1 MiB: 2.5 MiB take two full steps and one of half a MiB.
    std::string buf(1 << 20, '\0');
    int rc = 0;
    for (ov_u64 pos = off; pos < off + len;) {
        size_t want = (size_t)std::min<ov_u64>(buf.size(), off + len - pos);
        ssize_t n = pread(in, buf.data(), want, (off_t)pos);
        if (n < 0) {
            rc = errno;
            break;
        }
        // The end of the reference file ends the copy without an error, so a range that reaches
        // past it succeeds with fewer bytes.
        if (n == 0)
            break;
        if (pwrite(fd, buf.data(), (size_t)n, (off_t)pos) != n) {
            // A short write need not set errno; EIO keeps the result from being 0.
            rc = errno ? errno : EIO;
            break;
        }
        pos += (ov_u64)n;
    }
    close(in);
    return rc;
}

ov_s64 download_all(const char *gid, const char *eid, ov_u64 size, const char * /*path*/,
                    int *blkdwnldp)
{
    CloudData *d = data();
    if (!d)
        return ENOSYS;
    // Counted before the scripted result is looked at, so failed calls count too.
    d->all_calls_++;
    if (int r = d->all_result.load())
        return r;
    cfs_id_t g, e;
    if (ov_uuid_parse(gid, g.id) != 0 || ov_uuid_parse(eid, e.id) != 0)
        return EINVAL;
    const std::string stage = std::string(hv_gctx->hvt_stage) + "/dl." + gid + "." + eid;
    int fd = open(stage.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    int rc = copy_range(d->reffile(), fd, 0, size);
    // Brings the file to the version's size when the reference is shorter: 100 bytes served for a
    // size of 4096 leave 3996 zero bytes at the end.
    if (rc == 0 && ftruncate(fd, (off_t)size) != 0)
        rc = errno;
    close(fd);
    const bool by_region = d->all_by_region.load();
    // The bitmaps are made on the stage file, before it is cached, so the version enters dcfs with
    // them in place. The handle is put back even when marking the regions fails.
    if (rc == 0 && by_region) {
        void *h = nullptr;
        rc = hv_bmap_file_init(stage.c_str(), &g, &e, &g, &e, size, 0, false, &h);
        if (rc == 0)
            rc = hv_bmap_set_rregion(h, 0, 0);
        if (h)
            hv_bmap_put_bcentry(h);
    }
    if (rc == 0)
        rc = hv_dcfs_cache_file(&g, &e, stage.c_str());
    if (rc == 0 && blkdwnldp)
        *blkdwnldp = by_region ? 1 : 0;
    return rc;
}

ov_s64 download_region(const char * /*gid*/, const char * /*eid*/, ov_u64 /*seqno*/, ov_u64 fdesc,
                       const char *fpath, ov_u64 off, unsigned long len, ov_u64 /*fsize*/,
                       void * /*hdl*/, bool async)
{
    // A descriptor of -1 arrives as a huge unsigned number; the casts make it negative again,
    // which the tests below take as no descriptor.
    int fd = (int)(ov_s64)fdesc;
    CloudData *d = data();
    if (!d) {
        if (fd >= 0)
            close(fd);
        return ENOSYS;
    }
    // The increment hands each call its own number, so with parallel downloads exactly one matches
    // region_fail_nth. Numbers start at 1, hence 0 fails none.
    int n = ++d->region_calls_;
    {
        std::lock_guard<std::mutex> g(d->mu_);
        d->requests_.emplace_back(off, (ov_u64)len);
    }
    if (n == d->region_fail_nth.load()) {
        if (fd >= 0)
            close(fd);
        return d->region_err.load();
    }
    if (async || fd < 0)
        fd = open(fpath, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int rc = copy_range(d->reffile(), fd, off, len);
    close(fd);
    return rc;
}

ov_s64 stream_region(const char * /*cgid*/, const char * /*ceid*/, ov_u64 off, ov_u64 len,
                     ov_u8 *buf, ov_u64 *buflen)
{
    CloudData *d = data();
    if (!d)
        return ENOSYS;
    d->stream_calls_++;
    {
        std::lock_guard<std::mutex> g(d->mu_);
        d->stream_requests_.emplace_back(off, len);
    }
    if (int r = d->stream_result.load())
        return r;
    int in = open(d->reffile().c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    // A range that crosses the end of the reference gives a short count, and one beyond it 0;
    // buflen reports the count and is set on success only.
    ssize_t n = pread(in, buf, (size_t)len, (off_t)off);
    int rc = n < 0 ? errno : 0;
    close(in);
    if (rc == 0 && buflen)
        *buflen = (ov_u64)n;
    return rc;
}

}  // namespace

CloudData::CloudData(const std::string &reffile) : ref_(reffile)
{
    {
        // The object is published before the callbacks go into the table, so an installed callback
        // finds it.
        std::lock_guard<std::mutex> g(g_mu);
        g_data = this;
    }
    hv_host.HvDownloadAllRegions_C = download_all;
    hv_host.HvDownloadRegion_C = download_region;
    hv_host.HvStreamRegion_C = stream_region;
}

CloudData::~CloudData()
{
    std::lock_guard<std::mutex> g(g_mu);
    // Clears the pointer only if it is still this object's, so a newer CloudData stays published.
    if (g_data == this)
        g_data = nullptr;
}

std::vector<std::pair<ov_u64, ov_u64>> CloudData::region_requests() const
{
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

std::vector<std::pair<ov_u64, ov_u64>> CloudData::stream_requests() const
{
    std::lock_guard<std::mutex> g(mu_);
    return stream_requests_;
}

void CloudData::reset_counts()
{
    // Counters and lists are not cleared in one step, so call this while no download runs.
    all_calls_ = region_calls_ = stream_calls_ = 0;
    std::lock_guard<std::mutex> g(mu_);
    requests_.clear();
    stream_requests_.clear();
}

}  // namespace hvtest
