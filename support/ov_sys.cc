/*
 * Gives the program its own names for the C library and system calls, and adds the loops and
 * checks that the raw calls lack. Plain allocations, reads, writes, syncs and simple renames pass
 * a fault seam first, which can make them fail on demand. On top of the single transfers sit
 * versions that retry until the whole count is moved, and on those sit the copy and zero-fill
 * routines. Two error styles live side by side: thin wrappers return -1 and set errno, while the
 * full writes, the file copy, the zero fill and the tree removal return an error number, with 0
 * for success.
 */
#include "ov_sys.h"

#include <cerrno>
#include <dirent.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include "ov_fault.h"
#include "ov_logging_common.h"

// An allocation refused through the fault seam fails as the allocator does.
static bool alloc_refused(ov_size size)
{
    // With no fault armed, this test is all that the seam adds to an allocation.
    if (!ov_fault_armed())
        return false;
    int err = ov_fault_alloc_slow(size);
    if (err == 0)
        return false;
    errno = err;
    return true;
}

void *ov_malloc(ov_size size) { return alloc_refused(size) ? nullptr : malloc(size); }
void *ov_calloc(ov_size n, ov_size size)
{
    return alloc_refused(n * size) ? nullptr : calloc(n, size);
}
// A refused call leaves p allocated and still owned by the caller, just as a failed realloc does.
void *ov_realloc(void *p, ov_size size) { return alloc_refused(size) ? nullptr : realloc(p, size); }
int ov_free(void *p)
{
    free(p);
    return 0;
}
void *ov_free_safe(void *p)
{
    if (p)
        free(p);
    return p;
}

// Rounds up to a multiple of alignment, which must be a power of two for the mask to work. With
// 4096, a size of 5000 becomes 8192, while 4096 and 0 stay as they are.
static ov_size round_up(ov_size size, ov_size alignment)
{
    return (size + alignment - 1) & ~(alignment - 1);
}

// The alignment must be a power of two and a multiple of the pointer size, or posix_memalign
// answers EINVAL. The block is a whole number of alignment units long.
void *ov_aligned_malloc(ov_size size, ov_size alignment)
{
    void *p = nullptr;
    int rc = posix_memalign(&p, alignment, round_up(size, alignment));
    if (rc != 0) {
        // posix_memalign returns its error instead of setting errno, so it is copied there for
        // callers that look at errno.
        errno = rc;
        OV_WARN("posix_memalign failed with %d", rc);
        return nullptr;
    }
    return p;
}

void *ov_aligned_zmalloc(ov_size size, ov_size alignment)
{
    void *p = ov_aligned_malloc(size, alignment);
    // Clears the padding added by the rounding as well, so whole aligned blocks can be written out
    // without stray heap contents.
    if (p)
        memset(p, 0, round_up(size, alignment));
    return p;
}

void *ov_aligned_realloc(void *p, ov_size size, ov_size alignment)
{
    return ov_realloc(p, round_up(size, alignment));
}
int ov_aligned_free(void *p) { return ov_free(p); }
void *ov_aligned_free_safe(void *p) { return ov_free_safe(p); }

FILE *ov_fopen(const char *path, const char *mode) { return fopen(path, mode); }
int ov_fclose(FILE *fp) { return fclose(fp); }

// Passes the flags on unchanged: a file is created only if O_CREAT is among them, and mode counts
// only then.
int ov_creat(const char *path, int flags, mode_t mode) { return open(path, flags, mode); }
// Takes no mode, so the flags must not contain O_CREAT.
int ov_open(const char *path, int flags) { return open(path, flags); }
int ov_open_directory(const char *path, int flags) { return open(path, flags | O_DIRECTORY); }
int ov_openat(int dirfd, const char *path, int flags, mode_t mode)
{
    return openat(dirfd, path, flags, mode);
}
int ov_openat_directory(int dirfd, const char *path, int flags)
{
    return openat(dirfd, path, flags | O_DIRECTORY);
}
int ov_close(int fd) { return close(fd); }
int ov_close_fhdl(int fd) { return close(fd); }
int ov_dup(int fd) { return dup(fd); }

// The read uses the length that ov_fault_run passes in, not n, so the seam can shorten it. A short
// count is also normal for read itself; callers that need every byte use ov_read_full.
ov_ssize ov_read(int fd, void *buf, ov_size n)
{
    return ov_fault_run(ov_fault_call_of(OV_FAULT_READ, fd, nullptr, nullptr, n, 0),
                        [&](ov_size lim) { return read(fd, buf, lim); });
}
ov_ssize ov_write(int fd, const void *buf, ov_size n)
{
    return ov_fault_run(ov_fault_call_of(OV_FAULT_WRITE, fd, nullptr, nullptr, n, 0),
                        [&](ov_size lim) { return write(fd, buf, lim); });
}
ov_ssize ov_pread(int fd, void *buf, ov_size n, ov_off off)
{
    return ov_fault_run(ov_fault_call_of(OV_FAULT_READ, fd, nullptr, nullptr, n, 0, (ov_soff)off),
                        [&](ov_size lim) { return pread(fd, buf, lim, off); });
}
ov_ssize ov_pwrite(int fd, const void *buf, ov_size n, ov_off off)
{
    return ov_fault_run(ov_fault_call_of(OV_FAULT_WRITE, fd, nullptr, nullptr, n, 0, (ov_soff)off),
                        [&](ov_size lim) { return pwrite(fd, buf, lim, off); });
}

// A transfer of zero bytes where more were asked for: the end of the file for
// a read; for a write, a device that takes nothing, which we call EIO.
template <class Step>
static ov_ssize transfer_all(ov_size n, Step step)
{
    ov_size done = 0;
    while (done < n) {
        // The step gets the count moved so far and must continue from there. For n = 100, a first
        // step of 60 leads to step(60) for the other 40; if that returns 0, the result is 60.
        ov_ssize r = step(done);
        if (r < 0) {
            // A signal that arrives before any byte was moved is no failure, so the same step is
            // tried again. On any other error the result is -1, and the number of bytes already
            // moved is not reported.
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        done += (ov_size)r;
    }
    return (ov_ssize)done;
}

// A result below n means that the end of the input was reached, not that the caller should try
// again.
ov_ssize ov_read_full(int fd, void *buf, ov_size n)
{
    auto *p = static_cast<char *>(buf);
    return transfer_all(n, [&](ov_size done) { return ov_read(fd, p + done, n - done); });
}
ov_ssize ov_pread_full(int fd, void *buf, ov_size n, ov_off off)
{
    auto *p = static_cast<char *>(buf);
    return transfer_all(
        n, [&](ov_size done) { return ov_pread(fd, p + done, n - done, off + (ov_off)done); });
}
static int write_result(ov_ssize r, ov_size n)
{
    // An errno of 0 would turn a failed write into a reported success, so EIO stands in for it.
    if (r < 0)
        return errno ? errno : EIO;
    return (ov_size)r == n ? 0 : EIO;
}
int ov_write_full(int fd, const void *buf, ov_size n)
{
    auto *p = static_cast<const char *>(buf);
    return write_result(
        transfer_all(n, [&](ov_size done) { return ov_write(fd, p + done, n - done); }), n);
}
int ov_pwrite_full(int fd, const void *buf, ov_size n, ov_off off)
{
    auto *p = static_cast<const char *>(buf);
    return write_result(
        transfer_all(
            n, [&](ov_size done) { return ov_pwrite(fd, p + done, n - done, off + (ov_off)done); }),
        n);
}
off_t ov_lseek(int fd, off_t off, int whence) { return lseek(fd, off, whence); }
int ov_ftruncate(int fd, ov_off len) { return ftruncate(fd, (off_t)len); }
int ov_fsync(int fd)
{
    return (int)ov_fault_run(ov_fault_call_of(OV_FAULT_SYNC, fd, nullptr, nullptr, 0, 0),
                             [&](ov_size) { return (ov_ssize)fsync(fd); });
}
int ov_fdatasync(int fd)
{
    return (int)ov_fault_run(ov_fault_call_of(OV_FAULT_SYNC, fd, nullptr, nullptr, 0, 0),
                             [&](ov_size) { return (ov_ssize)fdatasync(fd); });
}

int ov_chmod(const char *path, mode_t mode) { return chmod(path, mode); }
int ov_fchmod(int fd, mode_t mode) { return fchmod(fd, mode); }
int ov_fchmodat(int dirfd, const char *path, mode_t mode, int flags)
{
    return fchmodat(dirfd, path, mode, flags);
}
// Follows a final link, while ov_fstatat just below describes the link itself.
int ov_stat(const char *path, ov_stat_t *st)
{
    struct stat s;
    if (stat(path, &s) != 0)
        return -1;
    ov_st2ovst(&s, st);
    return 0;
}
int ov_fstatat(int dirfd, const char *path, ov_stat_t *st)
{
    struct stat s;
    if (fstatat(dirfd, path, &s, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    ov_st2ovst(&s, st);
    return 0;
}
// Only dirfd and path count. A null or empty path describes dirfd itself, by way of ov_fstatxat.
int ov_fstatx_or_xat(int /*fd*/, int dirfd, const char *path, ov_statx_t *st)
{
    return ov_fstatxat(dirfd, path, st);
}

int ov_unlink(const char *path) { return unlink(path); }
int ov_unlinkat(int dirfd, const char *path, int flags) { return unlinkat(dirfd, path, flags); }
int ov_rename(const char *from, const char *to)
{
    return (int)ov_fault_run(ov_fault_call_of(OV_FAULT_RENAME, AT_FDCWD, from, to, 0, 0),
                             [&](ov_size) { return (ov_ssize)rename(from, to); });
}
int ov_renameat(int fromfd, const char *from, int tofd, const char *to)
{
    return (int)ov_fault_run(ov_fault_call_of(OV_FAULT_RENAME, fromfd, from, to, 0, 0),
                             [&](ov_size) { return (ov_ssize)renameat(fromfd, from, tofd, to); });
}
int ov_mkdir(const char *path, mode_t mode) { return mkdir(path, mode); }
int ov_mkdirat(int dirfd, const char *path, mode_t mode) { return mkdirat(dirfd, path, mode); }
int ov_symlinkat(const char *target, int dirfd, const char *linkpath)
{
    return symlinkat(target, dirfd, linkpath);
}
int ov_linkat(int fromfd, const char *from, int tofd, const char *to, int flags)
{
    return linkat(fromfd, from, tofd, to, flags);
}
int ov_remove(const char *path) { return remove(path); }
char *ov_realpath(const char *path, char *resolved) { return realpath(path, resolved); }
int ov_rmdir(const char *path) { return rmdir(path); }

// Opens rel one part at a time, each relative to the folder before it, so the walk cannot leave
// rootfd through a link or "..". With create set, missing folders are made on the way, and they
// stay if a later part fails. An empty rel yields a new descriptor for the root itself. On failure
// *bad is the length of rel up to and including the failing part: if b fails in "a/b/c", it is 3.
// The caller closes the returned descriptor.
int ov_opendir_beneath(int rootfd, const char *rel, int create, ov_size *bad)
{
    // O_NOFOLLOW at each step: a link in any part fails with ELOOP, and
    // O_DIRECTORY makes anything else but a folder fail with ENOTDIR.
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // Opening "." gives the walk a descriptor of its own, so closing each finished step never
    // closes the caller's rootfd.
    int fd = openat(rootfd, ".", flags);
    if (fd < 0)
        return -1;
    const std::string_view all(rel);
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('/', at);
        if (end == std::string_view::npos)
            end = all.size();
        const std::string part(all.substr(at, end - at));
        int err = 0;
        // An empty part comes from a leading or doubled slash. A single trailing slash is
        // accepted, because the loop ends before it would look at another part.
        if (part.empty() || part == "." || part == "..") {
            err = EINVAL;
        } else {
            // EEXIST is fine here, whether the folder is old or was just made by someone else; the
            // openat below decides if it really is a folder.
            if (create && mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST)
                err = errno;
            int next = err ? -1 : openat(fd, part.c_str(), flags);
            if (!err && next < 0) {
                // Saved at once, because the fstatat below may overwrite errno.
                err = errno;
                // With O_DIRECTORY a link answers ENOTDIR: tell the two apart.
                struct stat st;
                if (err == ENOTDIR && fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode))
                    err = ELOOP;
            }
            if (!err) {
                close(fd);
                fd = next;
            }
        }
        if (err) {
            // The descriptor is closed first and errno set last, since close can change it.
            close(fd);
            if (bad)
                *bad = end;
            errno = err;
            return -1;
        }
        at = end + 1;
    }
    return fd;
}

// Removes a file, a link or a whole folder, children before parent, and returns an error number. A
// link is unlinked and never followed, because the type test looks at the link itself. The first
// error stops the work, and what is already gone stays gone. Each level of nesting keeps one
// descriptor open while its children are removed.
int ov_remove_tree_at(int parentfd, const char *name)
{
    struct stat st;
    if (fstatat(parentfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return unlinkat(parentfd, name, 0) == 0 ? 0 : errno;
    // O_NOFOLLOW covers the time since the fstatat above: if a link has taken the folder's place,
    // the open fails instead of emptying the link's target.
    int fd = openat(parentfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // On success the stream owns fd, and closedir closes it; only the failure path closes fd
    // directly.
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        int err = errno;
        close(fd);
        return err;
    }
    // All names are collected before anything is removed, because deleting entries during a
    // readdir scan leaves it unspecified which of them are still returned.
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call so that a partly read folder is not taken for a complete one.
    errno = 0;
    while (const dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
        errno = 0;
    }
    int err = errno;
    for (size_t i = 0; !err && i < names.size(); i++)
        err = ov_remove_tree_at(dirfd(d), names[i].c_str());
    closedir(d);
    if (err)
        return err;
    return unlinkat(parentfd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Visits a folder after its contents, does not follow links and stays on one file system. A
// nonzero result from fn stops the walk and is returned. nopenfd limits how many descriptors the
// walk holds at once.
int ov_nftw_depth(const char *path, ov_nftw_func_t fn, int nopenfd)
{
    return nftw(path, fn, nopenfd, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

ov_dir_t *ov_fdopendir(int fd) { return fdopendir(fd); }
ov_dir_t *ov_opendirat(int dirfd, const char *path)
{
    int fd = openat(dirfd, path, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return nullptr;
    DIR *d = fdopendir(fd);
    if (!d) {
        // Both the logging and the close may change errno, so it is put back before returning.
        int err = errno;
        OV_WARN("%d: fdopendir() failed for %s", err, path);
        close(fd);
        errno = err;
        return nullptr;
    }
    return d;
}
void ov_rewinddir(ov_dir_t *d) { rewinddir(d); }
int ov_closedir(ov_dir_t *d) { return closedir(d); }
// Some file systems report DT_UNKNOWN here, so a caller that must know the type needs a stat as a
// fallback.
ov_u8 ov_get_dtype(ov_dir_t * /*d*/, const ov_dirent_t *e) { return e->d_type; }

int ov_flock(int fd, int op) { return flock(fd, op); }

// out needs 37 bytes: 36 characters and the terminator.
void ov_uuid_unparse(const ov_uuid_t uu, char *out) { uuid_unparse_lower(uu, out); }
int ov_uuid_parse(const char *in, ov_uuid_t uu) { return uuid_parse(in, uu) == 0 ? 0 : -1; }
int ov_uuid_is_null(const ov_uuid_t uu) { return uuid_is_null(uu); }
// Random (version 4) identifiers from the kernel's generator. libuuid's
// generator reseeds the C library's random() and stirs it on every call,
// which costs more than the identifier on the message server's hot path and
// disturbs anyone else's random() sequence; it remains the fallback.
void ov_uuid_generate(ov_uuid_t uu)
{
    if (getrandom(uu, sizeof(ov_uuid_t), 0) != (ssize_t)sizeof(ov_uuid_t)) {
        uuid_generate(uu);
        return;
    }
    // Marks the random bytes as version 4 with the standard variant: the high half of byte 6
    // becomes 4, and the top two bits of byte 8 become 10. So 0xab turns into 0x4b, and 0xff into
    // 0xbf.
    uu[6] = (unsigned char)((uu[6] & 0x0f) | 0x40);
    uu[8] = (unsigned char)((uu[8] & 0x3f) | 0x80);
}

pid_t ov_getpid(void) { return getpid(); }

long ov_random(void) { return random(); }
void ov_srandom(unsigned int seed) { srandom(seed); }

int ov_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                   struct addrinfo **res)
{
    return getaddrinfo(node, service, hints, res);
}
void ov_freeaddrinfo(struct addrinfo *res) { freeaddrinfo(res); }

// Copies from offset 0 up to the size the input had at the start, so data appended later is not
// included. ov_sendfile advances off. The output is not shortened, which is why
// ov_clone_or_copy_fd empties it first.
int ov_copy_file(int outfd, int infd)
{
    ov_stat_t st;
    if (ov_fstat(infd, &st) != 0)
        return errno;
    ov_off off = 0;
    while (off < st.st_size) {
        ov_ssize n = ov_sendfile(outfd, infd, &off, st.st_size - off);
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;  // the input became shorter than its size
    }
    return 0;
}

// Writes zeros over the range in pieces of wsize. A length of 10000 with wsize 4096 takes writes
// of 4096, 4096 and 1808 bytes. wsize is also the alignment of the buffer, so it must be a power
// of two and a multiple of the pointer size. Returns an error number.
int ov_clear_extend(int fd, ov_off offset, ov_off length, ov_size wsize, int prealloc)
{
    if (prealloc & 1) {
        ov_stat_t st;
        if (ov_fstat(fd, &st) != 0)
            return errno;
        // Reserving space is only an aid, since the writes below allocate blocks themselves; its
        // result is therefore ignored. ov_fallocate also sets the file size to length, so it is
        // skipped when the size already matches.
        if (st.st_size != length)
            (void)ov_fallocate(fd, 0, 0, length);
    }
    void *zeros = ov_aligned_zmalloc(wsize, wsize);
    if (!zeros)
        return ENOMEM;
    ov_off pos = offset, end = offset + length;
    int err = 0;
    while (pos < end && err == 0) {
        ov_size want = (end - pos < wsize) ? (ov_size)(end - pos) : wsize;
        err = ov_pwrite_full(fd, zeros, want, pos);
        pos += (ov_off)want;
    }
    ov_aligned_free(zeros);
    if (err)
        return err;
    // The zeros may still be only in the page cache, so success is reported only after the sync.
    if (ov_fsync(fd) != 0)
        return errno;
    return 0;
}

unsigned char *ov_md5(const void *data, ov_size size, unsigned char out[16])
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned int len = 16;
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, data, size);
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
    return out;
}

void ov_sha512(const void *data, ov_size size, unsigned char out[64])
{
    unsigned int len = 64;
    EVP_Digest(data, size, out, &len, EVP_sha512(), nullptr);
}

// Rounds down: 1000 gives 9. The value must not be 0, whose logarithm is minus infinity and does
// not fit an int.
int ov_log2(ov_u64 value) { return (int)std::log2((double)value); }

// Returns 1 on success and 0 on failure. The text carries the file system's magic number in
// decimal, not a name: ext4, with 0xEF53, reads "Linux fstype 61267".
int ov_getfstype(const char *path, char *buf, int bufsz)
{
    struct statfs sfs;
    if (statfs(path, &sfs) != 0) {
        OV_ERROR(errno, "ov_getfstype: Failed to statfs on path %s with bufsize %d", path, bufsz);
        return 0;
    }
    snprintf(buf, bufsz, "Linux fstype %u", (unsigned)sfs.f_type);
    return 1;
}

// A failure goes to OV_FATAL instead of the caller, which is why usec_since does not look at the
// result.
int ov_clock_gettime(clockid_t clk, ov_timespec *ts)
{
    if (clock_gettime(clk, ts) != 0)
        OV_FATAL(errno, "clock_gettime() failed.");
    return 0;
}

long ov_get_max_openfiles(void)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return -1;
    // This is the soft limit, the one in force, which the process may raise as far as the hard
    // limit.
    return (long)rl.rlim_cur;
}

int ov_fd_is_rdwr(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    // The access mode is a two-bit value, not a set of flags, so it has to be masked out and
    // compared whole. A bad descriptor answers 0.
    return fl >= 0 && (fl & O_ACCMODE) == O_RDWR;
}

int ov_sock_init(void) { return 0; }

int ov_rmrf(const char * /*path*/)
{
    errno = EINVAL;
    OV_ERROR(EINVAL, "ov_rmrf UNIMPLEMENTED");
    return -1;
}

int ov_movedir2tmp(const char * /*src*/, const char * /*tmpdst*/)
{
    errno = EINVAL;
    OV_ERROR(EINVAL, "ov_movedir2tmp UNIMPLEMENTED");
    return -1;
}

int ov_ping(const char * /*host*/)
{
    errno = EINVAL;
    OV_ERROR(EINVAL, "%s UNIMPLEMENTED", "ov_ping");
    return -1;
}

// Cuts off the part below a millisecond: 1 s and 500999999 ns give 1500. The time must not be
// negative, because the seconds are converted to unsigned.
ov_u64 ov_timespec2msec(const ov_timespec *ts)
{
    return (ov_u64)ts->tv_sec * 1000 + (ov_u64)ts->tv_nsec / 1000000;
}
ov_u64 ov_timespec2usec(const ov_timespec *ts)
{
    return (ov_u64)ts->tv_sec * 1000000 + (ov_u64)ts->tv_nsec / 1000;
}
ov_timespec ov_msec2timespec(ov_u64 msec)
{
    ov_timespec ts;
    ts.tv_sec = (time_t)(msec / 1000);
    ts.tv_nsec = (long)((msec % 1000) * 1000000);
    return ts;
}
// Seconds decide and nanoseconds only break a tie, so both times need their nanoseconds within one
// second for the order to be right.
int ov_cmp_timespec(const ov_timespec *a, const ov_timespec *b)
{
    if ((ov_s64)a->tv_sec != (ov_s64)b->tv_sec)
        return (ov_s64)a->tv_sec < (ov_s64)b->tv_sec ? -1 : 1;
    if ((ov_s64)a->tv_nsec != (ov_s64)b->tv_nsec)
        return (ov_s64)a->tv_nsec < (ov_s64)b->tv_nsec ? -1 : 1;
    return 0;
}

static ov_u64 usec_since(clockid_t clk, const ov_timespec *since)
{
    ov_timespec now;
    ov_clock_gettime(clk, &now);
    // The nanosecond difference may be negative and is made up for by the seconds: from 1.9 s to
    // 2.1 s gives 1000000 - 800000 = 200000.
    ov_s64 d = ((ov_s64)now.tv_sec - (ov_s64)since->tv_sec) * 1000000 +
               ((ov_s64)now.tv_nsec - (ov_s64)since->tv_nsec) / 1000;
    // The real-time clock can be set back between the two readings; a negative span would become a
    // huge unsigned number, so it counts as 0.
    return d < 0 ? 0 : (ov_u64)d;
}
// since must come from the same clock that is read here: CLOCK_REALTIME for this function,
// CLOCK_MONOTONIC_RAW for the next. The two have different origins, so mixing them gives
// meaningless spans.
ov_u64 ov_get_usec_elapsed(const ov_timespec *since) { return usec_since(CLOCK_REALTIME, since); }
ov_u64 ov_get_raw_usec_elapsed(const ov_timespec *since)
{
    return usec_since(CLOCK_MONOTONIC_RAW, since);
}

// Formats twice: once into nothing to learn the length, then into a buffer of exactly that size
// plus the terminator. Returns null if formatting or allocation fails; otherwise the caller frees
// the text.
char *ov_alloc_sprintf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0)
        return nullptr;
    char *s = (char *)ov_malloc((ov_size)n + 1);
    if (!s)
        return nullptr;
    // The first vsnprintf used up the argument list, so it has to be started again before the
    // second pass.
    va_start(ap, fmt);
    vsnprintf(s, (size_t)n + 1, fmt, ap);
    va_end(ap);
    return s;
}

// Shortens the caller's writable buffer in place and returns it, so the original path is lost.
// "/a/b/" first loses its trailing slash and then becomes "/a"; "/a" and "/" both give "/". The
// path must be absolute, which also guarantees that strrchr finds a slash.
char *ov_dirname(char *abspath)
{
    OV_ASSERT(abspath[0] == '/');
    for (;;) {
        char *slash = strrchr(abspath, '/');
        if (slash == abspath) {
            abspath[1] = '\0';
            return abspath;
        }
        if (slash[1] != '\0') {
            *slash = '\0';
            return abspath;
        }
        *slash = '\0';  // trailing slash: drop it and look again
    }
}

// Orders the 64-bit values that a and b point to, in the form qsort expects. They are compared,
// not subtracted, because a 64-bit difference cut down to int could have the wrong sign.
int ov_addrcmp(const void *a, const void *b)
{
    ov_u64 x = *(const ov_u64 *)a, y = *(const ov_u64 *)b;
    return x < y ? -1 : (x > y ? 1 : 0);
}
