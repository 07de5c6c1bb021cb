// The records every cloud call passes around: the request record CFSRequest,
// the answer record CFSResponse, the JSON bodies the service sends and
// accepts, and a few in-memory records shared by the client's operations.
//
// Both call records are plain values. A copy of a request has its own maps
// and lists. A request holds credentials (HvAuthToken, HvBasicAuth): never
// print a request whole; log its non-secret fields.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hverr/hverr.h"
#include "hvhttp/hvhttp.h"
#include "hvtype/jsoncodec.h"
#include "hvutil/hvutil.h"

namespace hvtype {

// Bytes of a body, as a string of octets.
using Bytes = std::string;

// Values of CFSRequest::HvReqContext.
inline constexpr int HVGO_CTX_API = 1;
inline constexpr int HVGO_CTX_HOVREL = 2;
inline constexpr int HVGO_CTX_INTERNAL = 3;
inline constexpr int HVGO_CTX_CLOG_PUSH = 4;
inline constexpr int HVGO_CTX_HVRECOVER = 5;
inline constexpr int HVGO_CTX_VFS = 6;

// A request body: ready bytes (sent as they are when HvReqEncoded) or a JSON
// value (sent as its encoding).
using ReqBody = std::variant<Bytes, Json>;

template <class R>
ReqBody JsonBody(const R &record)
{
    return ReqBody(ToJson(record));
}

// What an answer body is to become: its raw bytes, or a value decoded from
// its JSON.
class ExpectBody {
public:
    static ExpectBody Raw()
    {
        ExpectBody e;
        e.raw_ = true;
        return e;
    }
    // Decodes into a copy of `initial` (members the answer lacks keep their
    // values there); the result is a T in CFSResponse::HvResponse.
    template <class T>
    static ExpectBody Into(T initial = T{})
    {
        ExpectBody e;
        e.decode_ = [initial](std::string_view text) -> hverr::Result<std::any> {
            T v = initial;
            if constexpr (std::is_same_v<T, Json>) {
                auto [j, err] = ParseJson(text);
                if (err)
                    return {std::any(), err};
                v = std::move(j);
            } else {
                if (hverr::error err = Unmarshal(text, v))
                    return {std::any(), err};
            }
            return {std::any(std::move(v)), {}};
        };
        return e;
    }
    bool IsRaw() const { return raw_; }
    hverr::Result<std::any> Decode(std::string_view text) const
    {
        if (raw_ || !decode_)
            return {std::any(Bytes(text)), {}};
        return decode_(text);
    }

private:
    bool raw_ = false;
    std::function<hverr::Result<std::any>(std::string_view)> decode_;
};

// One cloud call, before it is made.
struct CFSRequest {
    int HvReqContext = 0;
    int HvLogLevel = 0;  // the request record is logged only at 1 or below
    std::optional<int> Sregion;
    std::optional<int> Eregion;
    std::optional<int> Nregion;
    std::vector<int> HvSkipCFSErrors;  // statuses the caller accepts
    bool HvNeedResponse = false;       // the caller takes the raw answer
    bool HvReqEncoded = false;         // HvReqBody holds ready bytes
    int64_t HvReqSize = 0;             // set by the engine
    int64_t HvStartTime = 0;           // microseconds since the epoch
    uint64_t HvUserTxId = 0;
    std::string HvReqId;
    std::string HvUrl;        // base URL of the service
    std::string HvReqUrl;     // set by the engine
    std::string HvAuthToken;  // secret
    std::string HvBasicAuth;  // secret: the whole basic Authorization value
    std::string HvMethod;
    std::string HvUserName;
    std::string HvAppName;
    std::string HvDeviceId;
    std::string HvDADeviceId;
    std::string HvDriveId;
    std::string HvOpTime;
    std::string HvAPIName;
    std::optional<ReqBody> HvReqBody;
    hvutil::StringMap HvHeaders;
    hvutil::StringMap HvQueryParams;
    std::optional<std::vector<std::string>> HvExpectHeaders;
    std::optional<ExpectBody> HvExpectBody;
    std::shared_ptr<hvhttp::Client> HvClient;  // absent: the engine chooses

    // Fills the request for a call: request id (prefix + a new UUID), the
    // internal context, log level 2, base URL, method, token, device id, no
    // desktop-app device id, and the start time. Other fields stay.
    void FillRequest(const std::string &url, const std::string &method, const std::string &token,
                     const std::string &deviceId, const std::string &prefix);
};

// What came back.
struct CFSResponse {
    std::shared_ptr<CFSRequest> HvRequest;  // the request as it was sent
    uint64_t HvRetries = 0;
    uint64_t HvWaitSeconds = 0;
    int HvStatus = 0;     // 500 when no answer was obtained
    uint64_t HvSize = 0;  // answer-body bytes read
    hverr::error HvError;
    int HvOrvaneErr = 0;
    std::string HvCFSReqId;
    std::string HvTxId;
    std::optional<hvutil::StringMap> HvHeaders;
    std::any HvResponse;  // Bytes, or the decoded value
    std::shared_ptr<hvhttp::Response> HvHttpResponse;
    std::shared_ptr<Bytes> HvResponseBody;  // raw body of an error answer

    // "None" without an error, else its text.
    std::string ErrorMsg() const;
    // Whether HvStatus is one of the request's HvSkipCFSErrors.
    bool IsSkipCFSError() const;
    // The decoded answer as a T, or null.
    template <class T>
    const T *Response() const
    {
        return std::any_cast<T>(&HvResponse);
    }
    template <class T>
    T *Response()
    {
        return std::any_cast<T>(&HvResponse);
    }
};

// The retry account of a ranged download or a rate-limited call.
struct CFSRetryInfo {
    uint64_t HvRetryCount = 0;
    uint64_t HvWaitSeconds = 0;
};

// One changed byte range of a file; EndOff is inclusive.
struct HvDirtyRegion {
    bool IsTruncate = false;
    int64_t StartOff = 0;
    int64_t EndOff = 0;
};

// The input of a differential upload.
struct CFSDSyncUploadAPIData {
    int64_t PrevFSz = 0;
    int64_t CurrFSz = 0;
    std::string LocalPath;
    std::string CfsUrl;
    std::string CloudPath;
    std::string PrevEid;
    std::string GroupId;
    CFSRequest ApiReq;
    std::vector<HvDirtyRegion> Diffs;
    std::string Subdomain;
    std::string DSyncId;
};

struct ChunkThresholds {
    int64_t FileSize = 0;
    int64_t MaxChunkSize = 0;
};
struct ChunkThresholdsArray {
    std::vector<ChunkThresholds> Thresholds;
};

// The proxy settings of the transports. ProxyPasswd is the enciphered form.
struct HvProxyServer {
    std::string ProxyServer;  // address after the "@" of the proxy URL; empty: no proxy
    std::string ProxyUname;
    std::string ProxyPasswd;
};

// ---- JSON bodies ----

struct CFSFsCreateFolderRequest {
    std::string Action;
};
struct CFSIdRenameFolderRequest {
    std::string Action;
    std::string DestinationId;
    std::string Name;
};
struct CFSFileSystemReq {
    std::string Action;
    std::string Destination;
    std::string Permissions;
    std::string EntryId;
    std::string LockToken;
    std::string Collaboration;
    StrInt LockTimeout;
    uint64_t TotalLockTime = 0;
};
struct CFSFsCreateFolderResponse {
    std::string Fid;
    std::string Path;
};
struct CFSRenameFolderResponse {
    std::string Fid;
    std::string Path;
};
struct CFSRenameFileResponse {
    std::string Gid;
    std::string Path;
};
struct CFSCreateFileResponse {
    std::string Checksum;
    std::string Group_id;
    std::string Entry_id;
    std::string Path;
    std::string ConflictResolutionPath;
};
struct CFSCommitResp {
    int64_t Size = 0;
    std::string Checksum;
    std::string EntryId;
};
struct CFSDSyncStatusSuccessData {
    std::string Checksum;
    std::string EntryId;
};
struct CFSDSyncStatusErrorData {
    std::string Code;
    std::string Message;
};
struct CFSDSyncStatusResp {
    std::string Id;
    std::string Status;
    CFSDSyncStatusSuccessData Success;
    CFSDSyncStatusErrorData Error;
};
struct CFSDSyncErr {
    std::string StatusCode;
    std::string Message;
};
struct CFSDSyncErrorResp {
    CFSDSyncErr Error;
};
struct CFSFSLockInfo {
    uint64_t OwnerId = 0;
    std::string FirstName;
    std::string LastName;
    std::string Email;
    std::string Collaboration;
};
struct CFSFolderInfo {
    std::string Name;
    std::string Path;
    std::string FolderId;
    uint64_t LastModified = 0;
    bool IsFolder = false;
};
struct CFSVersionInfo {
    bool IsFolder = false;
    std::string EntryId;
    std::string Checksum;
    std::string LastModified;
    std::string UploadedBy;
    int64_t Size = 0;
};
struct CFSFileInfo {
    std::string Name;
    std::string Path;
    std::string EntryId;
    std::string GroupId;
    std::string Checksum;
    uint64_t Size = 0;
    std::string LastModified;
    bool Locked = false;
    std::optional<CFSFSLockInfo> LockInfo;
    bool IsFolder = false;
    std::string UploadedBy;
    int64_t NumVersions = 0;
};
struct CFSListFileResponse {
    std::string Name;
    std::string Path;
    std::string GroupId;
    std::string EntryId;
    std::string LastModified;
    int64_t NumVersions = 0;
    int64_t Size = 0;
    bool Locked = false;
    bool IsFolder = false;
    std::string UploadedBy;
    std::string Checksum;
    std::vector<CFSVersionInfo> Versions;
    std::optional<CFSFSLockInfo> LockInfo;
};
struct CFSListFolderResponse {
    bool FixedFolder = false;
    std::string Name;
    std::string Path;
    std::string FolderId;
    std::string ParentId;
    uint64_t LastModified = 0;
    int64_t Count = 0;
    int64_t Offset = 0;
    int64_t TotalCount = 0;
    bool IsFolder = false;
    std::string PublicLinks;
    bool AllowLinks = false;
    bool RestrictMoveDelete = false;
    bool CacheHit = false;
    int64_t CfflVersion = 0;
    std::vector<CFSFolderInfo> Folders;
    std::vector<CFSFileInfo> Files;
};

// Keys of each record, in order ("Omit": left out when empty).
#define HV_SCHEMA(R, ...)                                                                          \
    template <>                                                                                    \
    struct Schema<R> {                                                                             \
        static constexpr auto fields() { return std::make_tuple(__VA_ARGS__); }                    \
    }

HV_SCHEMA(CFSFsCreateFolderRequest, F("action", &CFSFsCreateFolderRequest::Action));
HV_SCHEMA(CFSIdRenameFolderRequest, F("action", &CFSIdRenameFolderRequest::Action),
          F("destination_id", &CFSIdRenameFolderRequest::DestinationId),
          F("name", &CFSIdRenameFolderRequest::Name));
HV_SCHEMA(CFSFileSystemReq, Omit("action", &CFSFileSystemReq::Action),
          Omit("destination", &CFSFileSystemReq::Destination),
          Omit("permissions", &CFSFileSystemReq::Permissions),
          Omit("entry_id", &CFSFileSystemReq::EntryId),
          Omit("lock_token", &CFSFileSystemReq::LockToken),
          Omit("collaboration", &CFSFileSystemReq::Collaboration),
          Omit("lock_timeout", &CFSFileSystemReq::LockTimeout),
          Omit("total_lock_time", &CFSFileSystemReq::TotalLockTime));
HV_SCHEMA(CFSFsCreateFolderResponse, F("folder_id", &CFSFsCreateFolderResponse::Fid),
          F("path", &CFSFsCreateFolderResponse::Path));
HV_SCHEMA(CFSRenameFolderResponse, F("folder_id", &CFSRenameFolderResponse::Fid),
          F("path", &CFSRenameFolderResponse::Path));
HV_SCHEMA(CFSRenameFileResponse, F("group_id", &CFSRenameFileResponse::Gid),
          F("path", &CFSRenameFileResponse::Path));
HV_SCHEMA(CFSCreateFileResponse, F("checksum", &CFSCreateFileResponse::Checksum),
          F("group_id", &CFSCreateFileResponse::Group_id),
          F("entry_id", &CFSCreateFileResponse::Entry_id),
          Omit("path", &CFSCreateFileResponse::Path),
          Omit("conflict_resolution_path", &CFSCreateFileResponse::ConflictResolutionPath));
HV_SCHEMA(CFSCommitResp, F("size", &CFSCommitResp::Size), F("checksum", &CFSCommitResp::Checksum),
          F("entryId", &CFSCommitResp::EntryId));
HV_SCHEMA(CFSDSyncStatusSuccessData, F("checksum", &CFSDSyncStatusSuccessData::Checksum),
          F("entryId", &CFSDSyncStatusSuccessData::EntryId));
HV_SCHEMA(CFSDSyncStatusErrorData, F("code", &CFSDSyncStatusErrorData::Code),
          F("message", &CFSDSyncStatusErrorData::Message));
HV_SCHEMA(CFSDSyncStatusResp, F("id", &CFSDSyncStatusResp::Id),
          F("status", &CFSDSyncStatusResp::Status), F("success", &CFSDSyncStatusResp::Success),
          F("error", &CFSDSyncStatusResp::Error));
HV_SCHEMA(CFSDSyncErr, F("statusCode", &CFSDSyncErr::StatusCode),
          F("message", &CFSDSyncErr::Message));
HV_SCHEMA(CFSDSyncErrorResp, F("error", &CFSDSyncErrorResp::Error));
HV_SCHEMA(CFSFSLockInfo, Omit("owner_id", &CFSFSLockInfo::OwnerId),
          Omit("first_name", &CFSFSLockInfo::FirstName),
          Omit("last_name", &CFSFSLockInfo::LastName), Omit("email", &CFSFSLockInfo::Email),
          Omit("collaboration", &CFSFSLockInfo::Collaboration));
HV_SCHEMA(CFSFolderInfo, F("name", &CFSFolderInfo::Name), F("path", &CFSFolderInfo::Path),
          F("folder_id", &CFSFolderInfo::FolderId), F("lastModified", &CFSFolderInfo::LastModified),
          F("is_folder", &CFSFolderInfo::IsFolder));
HV_SCHEMA(CFSVersionInfo, F("is_folder", &CFSVersionInfo::IsFolder),
          F("entry_id", &CFSVersionInfo::EntryId), F("checksum", &CFSVersionInfo::Checksum),
          F("lastModified", &CFSVersionInfo::LastModified),
          F("uploaded_by", &CFSVersionInfo::UploadedBy), F("size", &CFSVersionInfo::Size));
HV_SCHEMA(CFSFileInfo, F("name", &CFSFileInfo::Name), F("path", &CFSFileInfo::Path),
          F("entry_id", &CFSFileInfo::EntryId), F("group_id", &CFSFileInfo::GroupId),
          F("checksum", &CFSFileInfo::Checksum), F("size", &CFSFileInfo::Size),
          F("last_modified", &CFSFileInfo::LastModified), F("locked", &CFSFileInfo::Locked),
          Omit("lock_info", &CFSFileInfo::LockInfo), F("is_folder", &CFSFileInfo::IsFolder),
          F("uploaded_by", &CFSFileInfo::UploadedBy), F("num_versions", &CFSFileInfo::NumVersions));
HV_SCHEMA(CFSListFileResponse, F("name", &CFSListFileResponse::Name),
          F("path", &CFSListFileResponse::Path), F("group_id", &CFSListFileResponse::GroupId),
          F("entry_id", &CFSListFileResponse::EntryId),
          F("lastModified", &CFSListFileResponse::LastModified),
          F("num_versions", &CFSListFileResponse::NumVersions),
          F("size", &CFSListFileResponse::Size), F("locked", &CFSListFileResponse::Locked),
          F("is_folder", &CFSListFileResponse::IsFolder),
          F("uploaded_by", &CFSListFileResponse::UploadedBy),
          F("checksum", &CFSListFileResponse::Checksum),
          F("versions", &CFSListFileResponse::Versions),
          Omit("lock_info", &CFSListFileResponse::LockInfo));
HV_SCHEMA(CFSListFolderResponse, Omit("fixedFolder", &CFSListFolderResponse::FixedFolder),
          F("name", &CFSListFolderResponse::Name), F("path", &CFSListFolderResponse::Path),
          F("folder_id", &CFSListFolderResponse::FolderId),
          F("parent_id", &CFSListFolderResponse::ParentId),
          F("lastModified", &CFSListFolderResponse::LastModified),
          Omit("count", &CFSListFolderResponse::Count),
          Omit("offset", &CFSListFolderResponse::Offset),
          Omit("total_count", &CFSListFolderResponse::TotalCount),
          F("is_folder", &CFSListFolderResponse::IsFolder),
          Omit("public_links", &CFSListFolderResponse::PublicLinks),
          Omit("allow_links", &CFSListFolderResponse::AllowLinks),
          Omit("restrict_move_delete", &CFSListFolderResponse::RestrictMoveDelete),
          F("cache_hit", &CFSListFolderResponse::CacheHit),
          F("cffl_version", &CFSListFolderResponse::CfflVersion),
          Omit("folders", &CFSListFolderResponse::Folders),
          Omit("files", &CFSListFolderResponse::Files));

#undef HV_SCHEMA

}  // namespace hvtype
