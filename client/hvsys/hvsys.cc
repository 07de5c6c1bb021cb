/*
 * Wraps process exit, file status, attribute and rename calls, turning errno values into client
 * errors that name the paths involved. A move tries a rename first and falls back to copying into
 * a temporary file beside the destination, which is then renamed over it. The two exit functions
 * run the exit hook and flush the output before they end the process without the usual clean-up.
 * The token, drive and cache functions at the end do no system work: they report that they are
 * unsupported or hand back their arguments.
 */
#include "hvsys/hvsys.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hvlog/hvlog.h"
#include "ov_platform.h"
#include "ov_sys.h"

namespace hvsys {

std::string HvErrno::Error() const { return hverr::ErrnoText((int)Errno) + ": " + HvMessage; }

bool HvErrno::Is(const hverr::error &target) const { return hverr::ErrnoIs((int)Errno, target); }

bool HvErrno::Timeout() const
{
    // POSIX lets EAGAIN and EWOULDBLOCK be different numbers, so both are tested.
    return Errno == EAGAIN || Errno == EWOULDBLOCK || Errno == ETIMEDOUT;
}

bool HvErrno::Temporary() const
{
    // Every timeout is temporary too; running out of descriptors, in the process or the system,
    // counts as temporary but not as a timeout.
    return Errno == EINTR || Errno == EMFILE || Errno == ENFILE || Timeout();
}

HvErrno::operator hverr::error() const
{
    // The bare message travels beside the full text, so AsHvErrno can rebuild the value without
    // the errno text ending up in the message twice.
    return hverr::error::WithErrno(hverr::Kind::HvErrno, (int)Errno, Error(), HvMessage);
}

std::optional<HvErrno> AsHvErrno(const hverr::error &err)
{
    // Gives nothing for "no error" and for errors of another kind, so callers need not test the
    // kind first.
    if (!err || err.kind() != hverr::Kind::HvErrno)
        return std::nullopt;
    return HvErrno{(uintptr_t)err.Errno(), err.detail()};
}

namespace {

void flush_stdout()
{
    // The C library's buffer must reach the descriptor before the fsync, and _exit would drop
    // whatever is still in it.
    fflush(stdout);
    fsync(hvlog::OutputFd());  // fails harmlessly on pipes and terminals
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    // The steady clock does not jump when the system time is set, so durations stay meaningful.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // "/x" gives "/", since cutting at the slash would leave an empty path that cannot be opened;
    // "a/b" gives "a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Where a copy goes: the folder `dirfd` (AT_FDCWD: `name` and the
// temporary name are whole paths) and the entry `name` in it; `shown` names
// the destination in messages.
struct Place {
    // Borrowed: the copy code uses and syncs this descriptor but does not close it.
    int dirfd;
    std::string name, shown;
};

// Creates a new file beside the destination under a name no one else uses,
// without following a link; the mode is 0666 less the umask, as for the
// destination itself. The name goes to `tmp`, relative as `name` is.
int create_temp_beside(const Place &p, std::string &tmp)
{
    size_t slash = p.name.rfind('/');
    // Keeps its trailing slash, so the temporary file lands in the destination's own folder. The
    // final rename then normally stays within one file system, where it can succeed.
    const std::string dir = slash == std::string::npos ? "" : p.name.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? p.name : p.name.substr(slash + 1);
    for (int attempt = 0; attempt < 100; attempt++) {
        uint64_t r = 0;
        // If the system gives no random bytes, process id and clock make up the number. Uniqueness
        // does not rest on it, since O_EXCL below refuses a name that exists.
        if (getrandom(&r, sizeof(r), 0) != (ssize_t)sizeof(r))
            r = ((uint64_t)getpid() << 32) ^
                (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count();
        // Folder "/data/", base "a.bin" and number 0x1f give "/data/.a.bin.000000000000001f.tmp".
        tmp = hvfmt::Sprintf("%s.%s.%016x.tmp", dir, base, r);
        int fd = ::openat(p.dirfd, tmp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        // Only a name clash is worth another number. Other failures, such as a missing folder, go
        // back at once with errno set for the caller.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Syncing a file covers its contents, not its entry in the folder; the folder needs its own fsync
// for a new name to survive a crash.
hverr::error sync_dir(const std::string &dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return hverr::SysError("open", dir, errno);
    hverr::error err;
    if (::fsync(fd) != 0)
        err = hverr::SysError("sync", dir, errno);
    ::close(fd);
    return err;
}

// Copies the open source into a synced temporary file and renames it over
// the destination. On failure nothing is left beside it.
hverr::error copy_into_place(int in, const std::string &src, const Place &p, int out,
                             const std::string &tmp)
{
    hverr::error err;
    // The copy reports its error number as the return value, the calls after it through errno. The
    // data is synced before the rename, so that a crash does not leave the destination name on a
    // file with missing contents.
    if (int rc = ov_copy_file(out, in); rc != 0)
        err = hverr::SysError2("copy", src, tmp, rc);
    else if (::fsync(out) != 0)
        err = hverr::SysError("sync", tmp, errno);
    // Closes `out` on success and on failure, so the caller must not close it again. An earlier
    // error is kept in preference to a close error.
    if (::close(out) != 0 && !err)
        err = hverr::SysError("close", tmp, errno);
    // The rename replaces an existing destination in one step: others see the old file or the
    // complete new one.
    if (!err && ::renameat(p.dirfd, tmp.c_str(), p.dirfd, p.name.c_str()) != 0)
        err = hverr::SysError2("rename", tmp, p.shown, errno);
    if (err) {
        ::unlinkat(p.dirfd, tmp.c_str(), 0);
        return err;
    }
    // The new file is already in place here, so an error from this sync does not undo the copy.
    // AT_FDCWD is not a real descriptor, so in that case the folder is opened by its path.
    if (p.dirfd == AT_FDCWD)
        return sync_dir(dir_of(p.name));
    return ::fsync(p.dirfd) == 0 ? hverr::error{} : hverr::SysError("sync", p.shown, errno);
}

// Renames `src` to the place, and when that fails copies it there instead
// (the source stays).
hverr::error move_or_copy(const std::string &src, const Place &p)
{
    auto t0 = std::chrono::steady_clock::now();
    // Any failure leads to the copy, not just a destination on another file system.
    if (::renameat(AT_FDCWD, src.c_str(), p.dirfd, p.name.c_str()) == 0) {
        hvlog::LogInfo("Time taken to move %s->%s:%.2f seconds", src, p.shown, seconds_since(t0));
        return {};
    }
    // errno is captured before the log call, which could overwrite it.
    hverr::error rerr = hverr::SysError2("rename", src, p.shown, errno);
    hvlog::LogWarn("Moving of %s:%s failed with %v, falling back to copy", src, p.shown, rerr);

    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        hverr::error err = hverr::SysError("open", src, errno);
        hvlog::LogErrorMsg(err, "Could not open src file %s", src);
        return err;
    }
    std::string tmp;
    int out = create_temp_beside(p, tmp);
    if (out < 0) {
        // `tmp` holds the last name tried, so the error names the temporary file while the log
        // line names the destination.
        hverr::error err = hverr::SysError("open", tmp, errno);
        hvlog::LogErrorMsg(err, "Could not create dst file %s", p.shown);
        ::close(in);
        return err;
    }
    auto t1 = std::chrono::steady_clock::now();
    hverr::error err = copy_into_place(in, src, p, out, tmp);
    ::close(in);
    if (err) {
        hvlog::LogErrorMsg(err, "Could not copy %s to %s", src, p.shown);
        return err;
    }
    hvlog::LogInfo("Time taken to copy %s->%s:%.2f seconds", src, p.shown, seconds_since(t1));
    return {};
}

}  // namespace

[[noreturn]] void HvExit(int code)
{
    // The hook goes first, so whatever it prints is still covered by the flush.
    hvlog::RunExitHook();
    flush_stdout();
    _exit(code);
}

[[noreturn]] void HvPanic(std::string_view message)
{
    hvlog::RunExitHook();
    flush_stdout();
    // Written straight to standard error after the log is flushed, so the message does not depend
    // on where the log writer points.
    std::string text = "panic: " + std::string(message) + "\n";
    // A failed write has nowhere left to be reported.
    ssize_t w = ::write(STDERR_FILENO, text.data(), text.size());
    (void)w;
    _exit(2);
}

namespace {
HvStat_t statRecord(const struct stat &st)
{
    HvStat_t s;
    s.Dev = st.st_dev;
    s.Mode = st.st_mode;
    s.Nlink = st.st_nlink;
    s.Ino = st.st_ino;
    s.Uid = st.st_uid;
    s.Gid = st.st_gid;
    s.Rdev = st.st_rdev;
    s.Size = st.st_size;
    s.Blksize = st.st_blksize;
    s.Blocks = st.st_blocks;
    s.Atim = st.st_atim;
    s.Mtim = st.st_mtim;
    s.Ctim = st.st_ctim;
    return s;
}
}  // namespace

hverr::Result<std::optional<HvStat_t>> HvStat(const std::string &path)
{
    // stat follows links, so the record describes the target; HvDataFileStat looks at the entry
    // itself.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return {std::nullopt, hverr::SysError("stat", path, errno)};
    return {statRecord(st), {}};
}

hverr::Result<std::optional<HvStat_t>> HvDataFileStat(const std::string &path)
{
    struct stat st;
    // With lstat a link shows up as a link and is refused below, even when it points to a regular
    // file.
    if (::lstat(path.c_str(), &st) != 0)
        return {std::nullopt, hverr::SysError("stat", path, errno)};
    if (!S_ISREG(st.st_mode)) {
        const char *kind = S_ISLNK(st.st_mode)    ? "a symbolic link"
                           : S_ISDIR(st.st_mode)  ? "a folder"
                           : S_ISFIFO(st.st_mode) ? "a FIFO"
                                                  : "a special file";
        // No system call failed here, so the error is built from text instead of errno. The
        // refusal is also logged, whereas a failed lstat is only returned.
        hverr::error err =
            hverr::Errorf("data file %s is %s, not a regular file: it is not read", path, kind);
        hvlog::LogErrorMsg(err, "Refusing the data file %s", path);
        return {std::nullopt, err};
    }
    return {statRecord(st), {}};
}

hverr::error HvStatfs(const std::string &path, HvStatfs_t &out)
{
    if (::statfs(path.c_str(), &out) != 0)
        return hverr::SysError("statfs", path, errno);
    return {};
}

hverr::Result<int64_t> HvGetxattr(const std::string &path, const std::string &name,
                                  std::span<uint8_t> buf)
{
    // By the getxattr convention a size of 0 asks for the length of the value, so an empty `buf`
    // serves to find out how much room is needed. Otherwise the result is the number of bytes
    // stored, and 0 means an empty value.
    ov_ssize n =
        ov_getxattr(path.c_str(), name.c_str(), buf.empty() ? nullptr : buf.data(), buf.size());
    if (n < 0)
        return {0, hverr::SysError("getxattr", path, errno)};
    return {(int64_t)n, {}};
}

// Refuses to rename onto an existing folder, which renameat alone would allow when source and
// destination are folders and the destination is empty. The shown names serve for messages and for
// the same-name test.
hverr::error HvRenameAt(int srcdir, const std::string &src, int dstdir, const std::string &dst,
                        const std::string &srcShown, const std::string &dstShown)
{
    struct stat dst_st;
    // A link to a folder does not count as a folder here. If the destination cannot be examined,
    // for instance because it does not exist, the check is skipped and renameat decides.
    if (::fstatat(dstdir, dst.c_str(), &dst_st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(dst_st.st_mode)) {
        struct stat src_st;
        // A missing source is reported with its own error instead of EEXIST.
        if (::fstatat(srcdir, src.c_str(), &src_st, AT_SYMLINK_NOFOLLOW) != 0)
            return hverr::SysError2("rename", srcShown, dstShown, errno);
        // Equal device and inode under two different names mean one folder with two spellings,
        // such as "Docs" and "docs" on a file system that ignores case. That rename goes through,
        // while identical names still give EEXIST.
        if (srcShown == dstShown || src_st.st_dev != dst_st.st_dev ||
            src_st.st_ino != dst_st.st_ino)
            return hverr::SysError2("rename", srcShown, dstShown, EEXIST);
    }
    if (::renameat(srcdir, src.c_str(), dstdir, dst.c_str()) != 0)
        return hverr::SysError2("rename", srcShown, dstShown, errno);
    return {};
}

hverr::error HvRename(const std::string &src, const std::string &dst)
{
    return HvRenameAt(AT_FDCWD, src, AT_FDCWD, dst, src, dst);
}

hverr::error MoveFileAcrossDrive(const std::string &src, const std::string &dst)
{
    return move_or_copy(src, Place{AT_FDCWD, dst, dst});
}

hverr::error MoveFileIntoFolder(const std::string &src, int dirfd, const std::string &name,
                                const std::string &dst)
{
    // `name` is resolved inside the open folder, which the caller keeps and closes; `dst` appears
    // only in messages.
    return move_or_copy(src, Place{dirfd, name, dst});
}

hverr::error SetupFallbackOp(const std::string &, const std::string &, const std::string &,
                             const std::string &)
{
    return hverr::error::New("Unsupported on unix");
}

std::pair<std::string, int> DecryptAccessToken(const std::string &)
{
    hvlog::LogInfo("DecryptAccessToken UNIMPLEMENTED");
    // The token is empty and ENOSYS carries the outcome, so callers must look at the number first.
    return {std::string(), ENOSYS};
}

std::pair<HVDADriveInfo, std::string> GetHVDADrvInfo(const std::string &, const std::string &,
                                                     const std::string &drive,
                                                     const std::string &cloudStartPath)
{
    return {HVDADriveInfo{drive, cloudStartPath}, std::string()};
}

hverr::Result<std::string> GetHVDACachePath(const std::string &, const std::string &,
                                            const std::string &cachePath)
{
    // The only check made: the path need not exist, and the other two arguments are ignored.
    if (cachePath.empty())
        return {std::string(), hverr::error::New("Cache path can not be empty")};
    return {cachePath, {}};
}

}  // namespace hvsys
