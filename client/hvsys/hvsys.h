// Errors that carry an errno, and the file-system and process operations of
// the client and the recovery program.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <utility>

#include "hverr/hverr.h"
#include "hvfmt/hvfmt.h"

namespace hvsys {

// Error numbers of the package, by meaning.
inline constexpr uintptr_t ERR_TP_CREATE = ENOMEM;
inline constexpr uintptr_t ERR_UNKNOWN = ERANGE;
inline constexpr uintptr_t ERR_TP_HV_UNINITIALIZED = EAGAIN;
inline constexpr uintptr_t ERR_TP_SHUTDOWN = ESHUTDOWN;  // what a destroyed worker pool gives

// An error number and a message. Its text is the C library's text for the
// number, ": " and the message.
struct HvErrno {
    uintptr_t Errno = 0;
    std::string HvMessage;

    std::string Error() const;
    int Int() const { return (int)Errno; }
    // Whether the number falls under a generic error (hverr::ErrPermission,
    // ErrExist, ErrNotExist, ErrUnsupported); any other target: false.
    bool Is(const hverr::error &target) const;
    // EAGAIN and ETIMEDOUT.
    bool Timeout() const;
    // EINTR, EMFILE, ENFILE, and wherever Timeout is true.
    bool Temporary() const;

    // As a general error value; AsHvErrno gives it back.
    operator hverr::error() const;
};

template <class... A>
HvErrno Errnof(uintptr_t errnum, std::string_view fmt, const A &...a)
{
    return HvErrno{errnum, hvfmt::Sprintf(fmt, a...)};
}

// The HvErrno an error value was made from, if it was.
std::optional<HvErrno> AsHvErrno(const hverr::error &err);

// The stat record of a file and its three times.
struct HvStat_t {
    uint64_t Dev = 0;
    uint32_t Mode = 0;
    uint64_t Nlink = 0;
    uint64_t Ino = 0;
    uint32_t Uid = 0;
    uint32_t Gid = 0;
    uint64_t Rdev = 0;
    int64_t Size = 0;
    int64_t Blksize = 0;
    int64_t Blocks = 0;  // 512-byte blocks
    struct timespec Atim {};
    struct timespec Mtim {};
    struct timespec Ctim {};
};

using HvStatfs_t = struct statfs;

struct HVDADriveInfo {
    std::string DriveLetter;
    std::string CloudStartPath;
};

// Flushes standard output to the device and ends the process with `code` at
// once (-1 gives the status 255); no clean-up runs but the exit hook
// (hvlog::SetExitHook).
[[noreturn]] void HvExit(int code);
// Flushes standard output, reports "panic: <message>" on standard error and
// ends the process abnormally with status 2, after the exit hook.
[[noreturn]] void HvPanic(std::string_view message);

// Follows symbolic links. No record on failure.
hverr::Result<std::optional<HvStat_t>> HvStat(const std::string &path);
// The stat record of a store's data file, which must be a regular file: a
// symbolic link is not followed (its target may be any file of the
// machine) and a FIFO or device is never opened (a read could block for
// ever). Anything but a regular file is an error naming it.
hverr::Result<std::optional<HvStat_t>> HvDataFileStat(const std::string &path);
hverr::error HvStatfs(const std::string &path, HvStatfs_t &out);
// Reads the attribute (following links) into buf; with an empty buf reads
// nothing and gives the value's size.
hverr::Result<int64_t> HvGetxattr(const std::string &path, const std::string &name,
                                  std::span<uint8_t> buf);
// Renames in one step, replacing a file at the destination. An existing
// directory at the destination is refused with EEXIST unless it is the source
// itself under another name.
hverr::error HvRename(const std::string &src, const std::string &dst);
// As HvRename, for entries of open folders (AT_FDCWD: paths), named in
// messages by the shown texts.
hverr::error HvRenameAt(int srcdir, const std::string &src, int dstdir, const std::string &dst,
                        const std::string &srcShown, const std::string &dstShown);
// Renames, and when that fails copies the file instead (the source stays).
// The copy goes to a temporary name beside the destination, is synced and is
// renamed over it, so the destination is either the old file or the whole
// new one.
hverr::error MoveFileAcrossDrive(const std::string &src, const std::string &dst);
// As MoveFileAcrossDrive, into the entry `name` of the open folder `dirfd`
// (`dst` names it in messages). The temporary copy is made there without
// following a link.
hverr::error MoveFileIntoFolder(const std::string &src, int dirfd, const std::string &name,
                                const std::string &dst);

// Fallback-drive operations of the desktop application: fixed answers here.
hverr::error SetupFallbackOp(const std::string &device, const std::string &process,
                             const std::string &prevEntryId, const std::string &lockToken);
std::pair<std::string, int> DecryptAccessToken(const std::string &encToken);
std::pair<HVDADriveInfo, std::string> GetHVDADrvInfo(const std::string &domain,
                                                     const std::string &user,
                                                     const std::string &drive,
                                                     const std::string &cloudStartPath);
hverr::Result<std::string> GetHVDACachePath(const std::string &domain, const std::string &user,
                                            const std::string &cachePath);

}  // namespace hvsys
