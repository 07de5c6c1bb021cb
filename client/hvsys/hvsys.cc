#include "hvsys/hvsys.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "hvlog/hvlog.h"
#include "ov_platform.h"
#include "ov_sys.h"

namespace hvsys {

std::string HvErrno::Error() const { return hverr::ErrnoText((int)Errno) + ": " + HvMessage; }

bool HvErrno::Is(const hverr::error &target) const { return hverr::ErrnoIs((int)Errno, target); }

bool HvErrno::Timeout() const
{
    return Errno == EAGAIN || Errno == EWOULDBLOCK || Errno == ETIMEDOUT;
}

bool HvErrno::Temporary() const
{
    return Errno == EINTR || Errno == EMFILE || Errno == ENFILE || Timeout();
}

HvErrno::operator hverr::error() const
{
    return hverr::error::WithErrno(hverr::Kind::HvErrno, (int)Errno, Error(), HvMessage);
}

std::optional<HvErrno> AsHvErrno(const hverr::error &err)
{
    if (!err || err.kind() != hverr::Kind::HvErrno)
        return std::nullopt;
    return HvErrno{(uintptr_t)err.Errno(), err.detail()};
}

namespace {

void flush_stdout()
{
    fflush(stdout);
    fsync(hvlog::OutputFd());  // fails harmlessly on pipes and terminals
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates a new file beside `dst` under a name no one else uses; the mode is
// 0666 less the umask, as for the destination itself.
int create_temp_beside(const std::string &dst, std::string &tmp)
{
    const std::string dir = dir_of(dst);
    size_t slash = dst.rfind('/');
    const std::string base = slash == std::string::npos ? dst : dst.substr(slash + 1);
    for (int attempt = 0; attempt < 100; attempt++) {
        uint64_t r = 0;
        if (getrandom(&r, sizeof(r), 0) != (ssize_t)sizeof(r))
            r = ((uint64_t)getpid() << 32) ^
                (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count();
        tmp = hvfmt::Sprintf("%s/.%s.%016x.tmp", dir, base, r);
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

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
// dst. On failure nothing is left beside dst.
hverr::error copy_into_place(int in, const std::string &src, const std::string &dst, int out,
                             const std::string &tmp)
{
    hverr::error err;
    if (int rc = ov_copy_file(out, in); rc != 0)
        err = hverr::SysError2("copy", src, tmp, rc);
    else if (::fsync(out) != 0)
        err = hverr::SysError("sync", tmp, errno);
    if (::close(out) != 0 && !err)
        err = hverr::SysError("close", tmp, errno);
    if (!err && ::rename(tmp.c_str(), dst.c_str()) != 0)
        err = hverr::SysError2("rename", tmp, dst, errno);
    if (err) {
        ::unlink(tmp.c_str());
        return err;
    }
    return sync_dir(dir_of(dst));
}

}  // namespace

[[noreturn]] void HvExit(int code)
{
    flush_stdout();
    _exit(code);
}

[[noreturn]] void HvPanic(std::string_view message)
{
    flush_stdout();
    std::string text = "panic: " + std::string(message) + "\n";
    ssize_t w = ::write(STDERR_FILENO, text.data(), text.size());
    (void)w;
    _exit(2);
}

hverr::Result<std::optional<HvStat_t>> HvStat(const std::string &path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return {std::nullopt, hverr::SysError("stat", path, errno)};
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
    return {s, {}};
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
    ov_ssize n =
        ov_getxattr(path.c_str(), name.c_str(), buf.empty() ? nullptr : buf.data(), buf.size());
    if (n < 0)
        return {0, hverr::SysError("getxattr", path, errno)};
    return {(int64_t)n, {}};
}

hverr::error HvRename(const std::string &src, const std::string &dst)
{
    struct stat dst_st;
    if (::lstat(dst.c_str(), &dst_st) == 0 && S_ISDIR(dst_st.st_mode)) {
        struct stat src_st;
        if (::lstat(src.c_str(), &src_st) != 0)
            return hverr::SysError2("rename", src, dst, errno);
        if (src == dst || src_st.st_dev != dst_st.st_dev || src_st.st_ino != dst_st.st_ino)
            return hverr::SysError2("rename", src, dst, EEXIST);
    }
    if (::rename(src.c_str(), dst.c_str()) != 0)
        return hverr::SysError2("rename", src, dst, errno);
    return {};
}

hverr::error MoveFileAcrossDrive(const std::string &src, const std::string &dst)
{
    auto t0 = std::chrono::steady_clock::now();
    if (::rename(src.c_str(), dst.c_str()) == 0) {
        hvlog::LogInfo("Time taken to move %s->%s:%.2f seconds", src, dst, seconds_since(t0));
        return {};
    }
    hverr::error rerr = hverr::SysError2("rename", src, dst, errno);
    hvlog::LogWarn("Moving of %s:%s failed with %v, falling back to copy", src, dst, rerr);

    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        hverr::error err = hverr::SysError("open", src, errno);
        hvlog::LogErrorMsg(err, "Could not open src file %s", src);
        return err;
    }
    std::string tmp;
    int out = create_temp_beside(dst, tmp);
    if (out < 0) {
        hverr::error err = hverr::SysError("open", tmp, errno);
        hvlog::LogErrorMsg(err, "Could not create dst file %s", dst);
        ::close(in);
        return err;
    }
    auto t1 = std::chrono::steady_clock::now();
    hverr::error err = copy_into_place(in, src, dst, out, tmp);
    ::close(in);
    if (err) {
        hvlog::LogErrorMsg(err, "Could not copy %s to %s", src, dst);
        return err;
    }
    hvlog::LogInfo("Time taken to copy %s->%s:%.2f seconds", src, dst, seconds_since(t1));
    return {};
}

hverr::error SetupFallbackOp(const std::string &, const std::string &, const std::string &,
                             const std::string &)
{
    return hverr::error::New("Unsupported on unix");
}

std::pair<std::string, int> DecryptAccessToken(const std::string &)
{
    hvlog::LogInfo("DecryptAccessToken UNIMPLEMENTED");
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
    if (cachePath.empty())
        return {std::string(), hverr::error::New("Cache path can not be empty")};
    return {cachePath, {}};
}

}  // namespace hvsys
