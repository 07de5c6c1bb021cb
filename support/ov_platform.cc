/*
 * Wraps the Linux calls behind the program's own stat records, extended attributes, cloning,
 * data-run lists and thread names. Stat results from either kernel layout are converted into one
 * record whose device numbers are packed into 32 bits, and one routine converts them back.
 * Attribute calls and the name exchange go through ov_fault_run, so a fault can be injected in
 * front of the system call. File copying falls through in stages: a clone ioctl, then
 * copy_file_range, then a plain buffer loop, with ov_copy_file in ov_sys.cc driving the last two.
 * Most failures are -1 with errno set, but some functions return the error number itself or a
 * truth value.
 */
#include "ov_platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "ov_fault.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

ov_s32 ov_create_dst_before_clone = 1;
ov_s32 ov_native_xattr_copy = 0;

// Copies move data in large blocks; the result is the same as small ones.
static constexpr ov_size kCopyBlock = 1 << 20;

// Packs a device number into 32 bits: the low 8 bits of the minor at the bottom, the major from
// bit 8, the rest of the minor from bit 20. Major 8, minor 0x101 gives 0x01 | 0x800 | 0x100000 =
// 0x100801. The major has to fit in 12 bits, or it runs into the upper minor bits.
static ov_u32 dev32(unsigned int major_, unsigned int minor_)
{
    return (minor_ & 0xff) | (major_ << 8) | ((minor_ & ~0xffu) << 12);
}

void ov_st2ovst(const struct stat *s, ov_stat_t *o)
{
    o->st_mode = (ov_u16)s->st_mode;
    o->st_size = (ov_u64)s->st_size;
    o->st_atim = s->st_atim;
    o->st_mtim = s->st_mtim;
    o->st_ctim = s->st_ctim;
}
void ov_fst2ovst(const struct stat *s, ov_stat_t *o) { ov_st2ovst(s, o); }

void ov_st2ovstx(const struct stat *s, ov_statx_t *o)
{
    o->st_dev = dev32(major(s->st_dev), minor(s->st_dev));
    o->st_ino = s->st_ino;
    o->st_nlink = (ov_u32)s->st_nlink;
    o->st_mode = (ov_u16)s->st_mode;
    o->st_size = (ov_u64)s->st_size;
    o->st_atim = s->st_atim;
    o->st_mtim = s->st_mtim;
    o->st_ctim = s->st_ctim;
    // struct stat carries no birth time, so records made here hold zero; only the statx path can
    // fill it.
    o->st_btim = ov_timespec{0, 0};
    o->st_blksize = (ov_u32)s->st_blksize;
    o->st_uid = s->st_uid;
    o->st_gid = s->st_gid;
    o->st_blocks = (ov_u64)s->st_blocks;
    o->st_rdev = dev32(major(s->st_rdev), minor(s->st_rdev));
}

static ov_timespec from_stx(const struct statx_timestamp &t)
{
    ov_timespec ts;
    ts.tv_sec = t.tv_sec;
    ts.tv_nsec = t.tv_nsec;
    return ts;
}

void ov_stx2ovstx(const struct statx *s, ov_statx_t *o)
{
    o->st_dev = dev32(s->stx_dev_major, s->stx_dev_minor);
    o->st_ino = s->stx_ino;
    o->st_nlink = s->stx_nlink;
    o->st_mode = s->stx_mode;
    o->st_size = s->stx_size;
    o->st_atim = from_stx(s->stx_atime);
    o->st_mtim = from_stx(s->stx_mtime);
    o->st_ctim = from_stx(s->stx_ctime);
    // The kernel sets STATX_BTIME in the returned mask only when the file system supplied a birth
    // time; without this test an unsupported field would pass for a real one. Zero therefore means
    // unknown.
    o->st_btim = (s->stx_mask & STATX_BTIME) ? from_stx(s->stx_btime) : ov_timespec{0, 0};
    o->st_blksize = s->stx_blksize;
    o->st_uid = s->stx_uid;
    o->st_gid = s->stx_gid;
    o->st_blocks = s->stx_blocks;
    o->st_rdev = dev32(s->stx_rdev_major, s->stx_rdev_minor);
}

// Undoes the dev32 packing. For 0x100801 the major is (value >> 8) & 0xfff = 8 and the minor is
// 0x01 | 0x100 = 0x101. The birth time is dropped because struct stat has no place for it. Any
// change to dev32 has to be mirrored in both makedev calls here.
void ov_ovstx2st(const ov_statx_t *o, struct stat *s)
{
    s->st_dev =
        makedev((o->st_dev >> 8) & 0xfff, (o->st_dev & 0xff) | ((o->st_dev >> 12) & 0xfff00));
    s->st_ino = o->st_ino;
    s->st_nlink = o->st_nlink;
    s->st_mode = o->st_mode;
    s->st_size = (off_t)o->st_size;
    s->st_atim = o->st_atim;
    s->st_mtim = o->st_mtim;
    s->st_ctim = o->st_ctim;
    s->st_blksize = o->st_blksize;
    s->st_uid = o->st_uid;
    s->st_gid = o->st_gid;
    s->st_blocks = (blkcnt_t)o->st_blocks;
    s->st_rdev =
        makedev((o->st_rdev >> 8) & 0xfff, (o->st_rdev & 0xff) | ((o->st_rdev >> 12) & 0xfff00));
}

int ov_fstat(int fd, ov_stat_t *st)
{
    struct stat s;
    if (fstat(fd, &s) != 0)
        return -1;
    ov_st2ovst(&s, st);
    return 0;
}

static int do_statx(int dirfd, const char *path, int flags, ov_statx_t *st)
{
    struct statx sx;
    // The birth time is not part of STATX_BASIC_STATS and has to be asked for separately.
    if (statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return -1;
    ov_stx2ovstx(&sx, st);
    return 0;
}

// A null or empty path describes fd itself, which is how ov_fstatx uses it. AT_EMPTY_PATH is what
// lets the kernel accept the empty string; without it the call fails with ENOENT.
int ov_fstatxat(int fd, const char *path, ov_statx_t *st)
{
    if (path && path[0])
        return do_statx(fd, path, AT_SYMLINK_NOFOLLOW, st);
    return do_statx(fd, "", AT_EMPTY_PATH, st);
}
int ov_fstatx(int fd, ov_statx_t *st) { return ov_fstatxat(fd, nullptr, st); }
int ov_statxat(int dirfd, const char *path, ov_statx_t *st) { return do_statx(dirfd, path, 0, st); }
int ov_statx(int /*dirfd*/, const char *path, ov_statx_t *st)
{
    return do_statx(AT_FDCWD, path, 0, st);
}

// The closure ignores the length it is handed, because an attribute is set in one call and cannot
// be transferred in part. The path variants here follow a final link, as setxattr does.
int ov_setxattr(const char *path, const char *name, const void *value, ov_size size, int flags)
{
    return (int)ov_fault_run(
        ov_fault_call_of(OV_FAULT_XATTR_SET, -1, path, name, size, flags),
        [&](ov_size) { return (ov_ssize)setxattr(path, name, value, size, flags); });
}
int ov_fsetxattr(int fd, const char *name, const void *value, ov_size size, int flags)
{
    return (int)ov_fault_run(
        ov_fault_call_of(OV_FAULT_XATTR_SET, fd, nullptr, name, size, flags),
        [&](ov_size) { return (ov_ssize)fsetxattr(fd, name, value, size, flags); });
}
// A null buffer forces the size to 0, which makes the kernel return the length of the value
// without copying anything. Callers can ask for the length first, but the value may grow before
// the second call, which then fails with ERANGE. The other get and list wrappers work the same
// way.
ov_ssize ov_getxattr(const char *path, const char *name, void *buf, ov_size size)
{
    return ov_fault_run(ov_fault_call_of(OV_FAULT_XATTR_GET, -1, path, name, size, 0),
                        [&](ov_size) { return getxattr(path, name, buf, buf ? size : 0); });
}
ov_ssize ov_fgetxattr(int fd, const char *name, void *buf, ov_size size)
{
    return ov_fault_run(ov_fault_call_of(OV_FAULT_XATTR_GET, fd, nullptr, name, size, 0),
                        [&](ov_size) { return fgetxattr(fd, name, buf, buf ? size : 0); });
}
ov_ssize ov_listxattr(const char *path, char *buf, ov_size size)
{
    return listxattr(path, buf, buf ? size : 0);
}
ov_ssize ov_flistxattr(int fd, char *buf, ov_size size)
{
    return flistxattr(fd, buf, buf ? size : 0);
}
int ov_removexattr(const char *path, const char *name)
{
    return (int)ov_fault_run(ov_fault_call_of(OV_FAULT_XATTR_REMOVE, -1, path, name, 0, 0),
                             [&](ov_size) { return (ov_ssize)removexattr(path, name); });
}
int ov_fremovexattr(int fd, const char *name)
{
    return (int)ov_fault_run(ov_fault_call_of(OV_FAULT_XATTR_REMOVE, fd, nullptr, name, 0, 0),
                             [&](ov_size) { return (ov_ssize)fremovexattr(fd, name); });
}

// Reserves blocks from the start of the file up to length, whatever mode and offset say. fallocate
// with mode 0 can lengthen a file but never shortens it, so ftruncate then sets the exact size: a
// 10 MiB file with length 4 MiB ends at 4 MiB and loses its tail.
int ov_fallocate(int fd, int /*mode*/, ov_off /*offset*/, ov_off length)
{
    if (fallocate(fd, 0, 0, (off_t)length) != 0)
        return 0;
    return ftruncate(fd, (off_t)length) == 0 ? 1 : 0;
}

// Plain read/write copy for file systems that refuse copy_file_range.
static ov_ssize copy_by_buffer(int outfd, int infd, ov_off off, ov_size count)
{
    ov_size bufsz = count < kCopyBlock ? count : kCopyBlock;
    // malloc(0) may return null, which would look like a failed allocation, so a count of zero
    // still asks for one byte.
    char *buf = (char *)malloc(bufsz ? bufsz : 1);
    if (!buf) {
        errno = ENOMEM;
        return -1;
    }
    ov_size done = 0;
    while (done < count) {
        ov_size want = count - done < bufsz ? count - done : bufsz;
        ov_ssize r = ov_pread_full(infd, buf, want, off + (ov_off)done);
        if (r < 0) {
            free(buf);
            return -1;
        }
        // The write helper returns an error number, and errno is set from it only after free, so
        // the caller sees the cause of the write failure.
        if (int err = ov_pwrite_full(outfd, buf, (ov_size)r, off + (ov_off)done)) {
            free(buf);
            errno = err;
            return -1;
        }
        done += (ov_size)r;
        if ((ov_size)r < want)
            break;  // the end of the input
    }
    free(buf);
    return (ov_ssize)done;
}

// copy_file_range may move less than asked, so the loop goes on from what has been done. If 3 MiB
// are wanted and the first call moves 2, the second starts at start + 2 MiB for the remaining 1.
// The kernel advances only the local offsets, so the position of neither descriptor changes.
ov_ssize ov_sendfile(int outfd, int infd, ov_off *offset, ov_size count)
{
    ov_off start = *offset;
    ov_size done = 0;
    while (done < count) {
        loff_t in_off = (loff_t)(start + done), out_off = in_off;
        ov_ssize n = copy_file_range(infd, &in_off, outfd, &out_off, count - done, 0);
        if (n < 0) {
            // These errors mean that this pair of files cannot use the call, not that the copy is
            // broken. The buffer loop takes over at the current position and runs to the end of
            // the count or of the input, so the outer loop is left afterwards.
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
                n = copy_by_buffer(outfd, infd, start + done, count - done);
                if (n < 0)
                    return -1;
                done += (ov_size)n;
                break;
            }
            return -1;
        }
        if (n == 0)
            break;  // end of the input
        done += (ov_size)n;
    }
    *offset = start + done;
    return (ov_ssize)done;
}

// RENAME_EXCHANGE needs both names to exist; if either is missing the call fails with ENOENT and
// neither name changes.
int ov_renameat2(int fromfd, const char *from, int tofd, const char *to, unsigned int /*flags*/)
{
    return (int)ov_fault_run(
        ov_fault_call_of(OV_FAULT_RENAME, fromfd, from, to, 0, 0),
        [&](ov_size) { return (ov_ssize)renameat2(fromfd, from, tofd, to, RENAME_EXCHANGE); });
}

int ov_clone_or_copy_fd(int dstfd, int srcfd)
{
    if (ioctl(dstfd, FICLONE, srcfd) == 0)
        return 0;
    // Without a clone the data is written over the destination from offset 0. Emptying it first
    // keeps old bytes from surviving past the end of a shorter source.
    if (ftruncate(dstfd, 0) != 0)
        return -1;
    // ov_copy_file returns an error number, which is turned here into the -1 and errno that this
    // function's callers expect.
    int err = ov_copy_file(dstfd, srcfd);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

// Refuses with EOPNOTSUPP for as long as ov_create_dst_before_clone is set, as it is initially.
// Otherwise it works from the two paths alone and ignores the descriptors. The new file gets the
// permission bits of the source, less the umask.
int ov_native_copy_file(int /*dstfd*/, int /*srcfd*/, const char *dstpath, const char *srcpath)
{
    if (ov_create_dst_before_clone) {
        errno = EOPNOTSUPP;
        return -1;
    }
    struct stat st;
    if (lstat(dstpath, &st) == 0)
        return 0;
    int src = open(srcpath, O_RDONLY | O_CLOEXEC);
    if (src < 0)
        return -1;
    if (fstat(src, &st) != 0) {
        int err = errno;
        close(src);
        errno = err;
        return -1;
    }
    // O_EXCL makes the open fail if the name has appeared since the lstat above. The unlink after
    // a failed copy therefore concerns a file that this call created.
    int dst = open(dstpath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (dst < 0) {
        int err = errno;
        close(src);
        errno = err;
        return -1;
    }
    int rc = ov_clone_or_copy_fd(dst, src);
    // Both close calls can overwrite errno, so the copy's error is kept until they are done.
    int err = errno;
    close(src);
    close(dst);
    if (rc != 0) {
        unlink(dstpath);  // never leave a half copy under the final name
        errno = err;
    }
    return rc;
}

// Lists the data runs of a range by alternating SEEK_DATA and SEEK_HOLE. With data at 0-16K and
// 64K-128K, the range 0-100K yields (0, 16K) and (64K, 36K), the second cut at the end of the
// range. The end of a file counts as a hole, so a file without holes gives one run. The list comes
// from malloc and belongs to the caller. The descriptor's file position is moved.
int ov_get_extents(int fd, ov_off offset, ov_off length, ov_extent_info_t **list)
{
    ov_u32 cap = 128;
    auto *info = (ov_extent_info_t *)malloc(sizeof(ov_extent_info_t) + cap * sizeof(ov_extent_t));
    if (!info) {
        OV_ERROR(ENOMEM, "Allocation failure while getting extent list");
        *list = nullptr;
        return ENOMEM;
    }
    info->ei_count = 0;
    ov_off end = offset + length, pos = offset;
    while (pos < end) {
        // SEEK_DATA fails with ENXIO when no data follows pos, and that ends the list.
        off_t data = lseek(fd, (off_t)pos, SEEK_DATA);
        if (data < 0)
            break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0 || (ov_off)hole > end)
            hole = (off_t)end;
        pos = (ov_off)hole;
        // The next data can lie beyond the range. The hole has by then been clamped to end, so
        // recording this run would give a length of zero or less.
        if ((ov_off)data >= end)
            break;
        if (info->ei_count == cap) {
            auto *bigger = (ov_extent_info_t *)realloc(info, sizeof(ov_extent_info_t) +
                                                                 2 * cap * sizeof(ov_extent_t));
            // realloc leaves the old block valid when it fails, so the runs found so far are still
            // handed over, and the caller has to free them despite the error.
            if (!bigger) {
                OV_ERROR(ENOMEM, "Cannot reallocate extent info");
                *list = info;
                return ENOMEM;
            }
            info = bigger;
            cap *= 2;
        }
        ov_extent_t &e = info->ei_extents[info->ei_count++];
        e.l2p_flags = 0;
        e.l2p_contigbytes = hole - data;
        e.l2p_devoffset = data;
    }
    *list = info;
    return 0;
}

// ENXIO means that nothing but a hole follows offset, so the answer is 1. Any other failure
// answers 0, so a range that could not be examined is not reported as empty. Moves the file
// position.
int ov_file_has_no_extent_in_range(int fd, ov_off offset, ov_off length)
{
    off_t data = lseek(fd, (off_t)offset, SEEK_DATA);
    if (data < 0) {
        if (errno == ENXIO)
            return 1;
        OV_ERROR(errno, "lseek SEEK_DATA failed");
        return 0;
    }
    return (ov_off)data >= offset + length ? 1 : 0;
}

// No Linux file system copies extended attributes with a clone for us, so the
// engine always creates destinations itself and copies attributes by hand.
int is_native_xattr_copy_supported(const char * /*path*/) { return 0; }

// Sets the modification time and, as a side effect, moves the access time to now. Returns the
// error number itself, saved before logging can change errno.
int ov_set_mtime(int fd, ov_s64 sec, ov_s64 nsec)
{
    struct timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_NOW;
    ts[1].tv_sec = (time_t)sec;
    ts[1].tv_nsec = (long)nsec;
    if (futimens(fd, ts) != 0) {
        int err = errno;
        OV_WARN("cannot set mtime for fd %d err = %d", fd, err);
        return err;
    }
    return 0;
}

// Writes UTC text with milliseconds cut off, not rounded: 0 s and 5999999 ns give "Thu Jan 01 1970
// 00:00:00.005 +0000". The names come from fixed tables, so the text does not depend on the
// locale.
void ov_strftime(const ov_timespec *ts, char *buf)
{
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    time_t t = ts->tv_sec;
    if (!gmtime_r(&t, &tm)) {
        // A time no calendar can hold (a damaged record): say so plainly
        // rather than print whatever the stack held.
        snprintf(buf, 65, "invalid time %lld", (long long)ts->tv_sec);
        return;
    }
    snprintf(buf, 65, "%s %s %02d %04d %02d:%02d:%02d.%03ld +0000", days[tm.tm_wday],
             months[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
             (long)(ts->tv_nsec / 1000000));
}

// Returns a heap copy that the caller must free, so an entry stays valid after the next read of
// the stream. Null means the end or a failure; to tell them apart, the caller sets errno to 0
// before the call.
ov_dirent_t *ov_readdir(ov_dir_t *dirstream)
{
    struct dirent *d = readdir(dirstream);
    if (!d)
        return nullptr;
    auto *e = (ov_dirent_t *)calloc(1, sizeof(ov_dirent_t));
    if (!e) {
        errno = ENOMEM;
        return nullptr;
    }
    e->d_ino = d->d_ino;
    e->d_off = (ov_u64)d->d_off;
    e->d_reclen = d->d_reclen;
    e->d_type = d->d_type;
    // The record was zeroed by calloc and the length stops one short of the array, so the name is
    // always terminated, even when it is cut.
    size_t len = strnlen(d->d_name, sizeof(e->d_name) - 1);
    memcpy(e->d_name, d->d_name, len);
    return e;
}

ov_u64 ov_gettid(void) { return (ov_u64)gettid(); }

// pthread_setname_np rejects a longer name with ERANGE instead of cutting it, so the cut is made
// here: a 20-character pool name keeps its first 15. A failure is only logged.
void ov_pthread_setname_np(pthread_t thread, const char *poolname)
{
    char name[16];  // the kernel keeps 15 characters and a terminator
    snprintf(name, sizeof(name), "%s", poolname);
    if (pthread_setname_np(thread, name) != 0)
        OV_WARN("cannot set name [%s] for thread", poolname);
}

int ov_connect(int sock, const struct sockaddr *addr, socklen_t len)
{
    return connect(sock, addr, len);
}

// Linux files need no mark before they can hold holes, so this simply reports success.
int ov_mark_file_sparse(int /*fd*/) { return 0; }
