// The recovery record: one operation to replay, decoded from a journal
// record's JSON form, a line of an input file or the recovery attribute of a
// data file; and the mapping of a cloud path onto the fallback drive.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "hverr/hverr.h"
#include "hvtype/jsoncodec.h"

namespace hvrecinfo {

inline constexpr const char *kRecoveryXattrName = "user.orvane.hv.recovery";
inline constexpr size_t kRecoveryXattrSize = 8192;

struct HVRecoveryInfo {
    std::string InfoSrc;
    std::string Version;
    std::string Operation;
    hvtype::StrFloat OpTime;
    hvtype::StrFloat LmTime;
    std::string Username;
    std::string UserId;
    std::string SrcParentFid;
    std::string DstParentFid;
    std::string Fid;
    std::string SrcPath;
    std::string DstPath;
    std::string Gid;
    std::string Eid;
    std::string AltGid;
    std::string AltEid;
    std::string PrevEid;
    hvtype::StrInt UserTxID;
    std::string Offset;
    bool IsTempFile = false;
    std::string LockToken;
    std::string DriveId;
    std::string DriveLetter;
    std::string CloudStartPath;
    std::string ProcessName;
    bool FallBack = false;
    bool FallBack2Local = false;
    // Set by the user-log flush only, never read from a record's text: the
    // operation lies behind the user log's released point, so its local
    // effect may never have run (a failed client call whose UNDO could not
    // be written). A released one (in the cloud log) ran it.
    bool Unreleased = false;
};

// Arrays and objects nested deeper than this are refused before they are
// parsed, with ErrJsonTooDeep: the walks over a parsed tree recurse once per
// level, and a line of an input file (up to 64 KiB) could otherwise nest
// deep enough to overflow the stack. A recovery record is one flat object.
inline constexpr int kMaxJsonDepth = 256;
extern const hverr::error ErrJsonTooDeep;

// Decodes one JSON object into a zeroed record. Keys match their field
// exactly or up to ASCII letter case; unknown keys are skipped; a value of
// the wrong kind fails the whole decode. Text values keep their bytes: a byte
// that is not valid UTF-8 (journal names are stored as they were typed)
// comes through unchanged instead of failing or becoming U+FFFD.
hverr::Result<HVRecoveryInfo> DecodeRecoveryInfo(std::string_view json);

// Parses JSON text (the whole text: one value and blanks around it) with
// the byte-preserving treatment of strings described above.
hverr::Result<hvtype::Json> ParseJsonBytes(std::string_view text);

// The error of the attribute reader: text "Xattr reason <reason>, error:
// <inner>" (the absent inner error prints as "<nil>").
struct XattrError {
    std::string Reason;
    hverr::error Inner;

    std::string Error() const;
    const hverr::error &Unwrap() const { return Inner; }
};

// The record in the recovery attribute of the file at `path`. Every failure
// is logged once here before it is returned.
struct XattrResult {
    HVRecoveryInfo value;
    std::optional<XattrError> err;
};
XattrResult GetRecoveryXattr(const std::string &path);

// The path under the fallback drive folder that stands for a cloud path:
// the start path comes off the front of the cloud path (only at a whole
// path component) unless it is "/", and the rest is joined to the drive
// folder and cleaned lexically. A cloud path comes from outside (journals,
// input files), so one with a "." or ".." component or a NUL byte, which
// could lead out of the drive folder, is refused with an error.
hverr::Result<std::string> getDriveRelPath(std::string_view drive, std::string_view startPath,
                                           std::string_view cloudPath);

// Joins with one "/" and cleans lexically: empty and "." parts go, ".."
// removes the part before it; an absolute input stays absolute.
std::string CleanPath(std::string_view path);

}  // namespace hvrecinfo

namespace hvtype {
template <>
struct Schema<hvrecinfo::HVRecoveryInfo> {
    using R = hvrecinfo::HVRecoveryInfo;
    static constexpr auto fields()
    {
        return std::make_tuple(
            Omit("infosrc", &R::InfoSrc), Omit("version", &R::Version),
            Omit("operation", &R::Operation), Omit("optime", &R::OpTime),
            Omit("lmtime", &R::LmTime), Omit("username", &R::Username), Omit("userid", &R::UserId),
            Omit("spfid", &R::SrcParentFid), Omit("pfid", &R::DstParentFid), Omit("fid", &R::Fid),
            Omit("spath", &R::SrcPath), Omit("path", &R::DstPath), Omit("gid", &R::Gid),
            Omit("eid", &R::Eid), Omit("altgid", &R::AltGid), Omit("alteid", &R::AltEid),
            Omit("preveid", &R::PrevEid), Omit("otxid", &R::UserTxID), Omit("offset", &R::Offset),
            Omit("istempfile", &R::IsTempFile), Omit("lktoken", &R::LockToken),
            Omit("drive-id", &R::DriveId), Omit("driveletter", &R::DriveLetter),
            Omit("startpath", &R::CloudStartPath), Omit("processname", &R::ProcessName),
            Omit("fallback", &R::FallBack), Omit("fallback2local", &R::FallBack2Local));
    }
};
}  // namespace hvtype
