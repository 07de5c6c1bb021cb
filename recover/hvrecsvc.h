// The recovery service: turns one recovery record into the cloud call that
// replays it (an upload whole, chunked or by diff, a delete, a folder
// creation, a rename), or, for a record marked for the fallback drive, into
// the same change on a local folder.
//
// No operation fails by exception. A local success is an answer with status
// 200 and nothing else; a local failure an answer with status 0 that carries
// only the error; a cloud answer is passed on as the client gave it (apart
// from a diff sync's own error, which becomes the answer's error).
//
// One service serves the whole run and is shared by the workers of the
// recovery pool: its fields are set once at start-up, except the default data
// folder, which UpdateSrcPath changes under the service's lock. A record's
// data path is formed from the record's own folder (its SrcPath) when it has
// one, so parallel jobs never share a folder.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hverr/hverr.h"
#include "hvrecinfo.h"
#include "hvtype/hvtype.h"
#include "tpool/tpool.h"

namespace hvrecinfo {

// The store's data folders, set by the driver before any replay.
extern std::string TransientPath;
extern std::string SmbtransientPath;
extern std::string LnsPath;

// Fills the changed ranges of the diff-sync data for the data file at
// `dataPath` whose entry id is `eid`.
using DirtyRangeReader = std::function<hverr::error(
    const std::string &dataPath, const std::string &eid, hvtype::CFSDSyncUploadAPIData &data)>;
// Makes the local data file whole from its cloud base version.
using PatchStep =
    std::function<hverr::error(const HVRecoveryInfo &rec, hvtype::CFSDSyncUploadAPIData &data)>;

// Files of this size and more go through the chunked upload.
inline constexpr int64_t kChunkedUploadMin = 20971520;
// The pause before resending an upload refused because the file was locked.
inline constexpr int kLockedRetrySeconds = 15;

class HVRecoverSvc {
public:
    HVRecoverSvc(std::string authToken, std::string basicAuth, std::string srcPool,
                 std::shared_ptr<tpool::ORVANEThreadPool> uploadTpool,
                 std::shared_ptr<tpool::ORVANEThreadPool> chunkQTpool,
                 std::shared_ptr<tpool::ORVANEThreadPool> dSyncTpool,
                 std::shared_ptr<tpool::ORVANEThreadPool> dReadTpool, std::string sourcePath,
                 std::string cfsUrl, std::string devId);

    // Credentials, request id "<srcPool>#<uuid>", base URL, device id, the
    // record's user name and its OpTime as the operation time.
    hvtype::CFSRequest createRequest(const HVRecoveryInfo &rec) const;
    void UpdateSrcPath(const HVRecoveryInfo &rec);
    // A bare GET request with the service's credentials and a request id
    // without prefix: the ranged downloads of a patch.
    hvtype::CFSRequest downloadRequest() const;

    hvtype::CFSResponse UploadFile(const HVRecoveryInfo &rec);
    hvtype::CFSResponse UploadPartiallyCachedFile(const HVRecoveryInfo &rec,
                                                  const DirtyRangeReader &reader);
    hvtype::CFSResponse DeleteFile(const HVRecoveryInfo &rec);
    hvtype::CFSResponse CreateFolder(const HVRecoveryInfo &rec);
    hvtype::CFSResponse DeleteFolder(const HVRecoveryInfo &rec);
    // A file the cloud does not know by the record's id is moved by its
    // source path.
    hvtype::CFSResponse RenameFile(const HVRecoveryInfo &rec);
    // The same, unless `mayMoveByPath` refuses the group id of the file the
    // cloud holds at the source path: the answer by id stands then.
    hvtype::CFSResponse
    RenameFileGuarded(const HVRecoveryInfo &rec,
                      const std::function<bool(const std::string &)> &mayMoveByPath);
    hvtype::CFSResponse RenameFolder(const HVRecoveryInfo &rec);
    hvtype::CFSResponse Transform2WFUpload(const HVRecoveryInfo &rec, const PatchStep &patch);

    // The data file of a record: <folder>/<gid 1-2>/<gid 3-4>/<gid 5-6>/<gid>.<eid>,
    // the folder being the record's SrcPath or else the service's. Group and
    // entry ids must be UUID texts.
    hverr::Result<std::string> dataPath(const HVRecoveryInfo &rec) const;
    std::string sourcePath() const;

    // The id of what the cloud holds at `path` (a file's group id, a
    // folder's id); empty when nothing of that kind is there or the cloud
    // cannot say.
    std::string CloudFileId(const HVRecoveryInfo &rec, const std::string &path) const;
    // What the cloud's list of the folder holding `path` says of the file
    // there; nothing when no file is there or the cloud cannot say. A
    // missing name, the usual case, costs no failed request.
    std::optional<hvtype::CFSFileInfo> CloudFile(const HVRecoveryInfo &rec,
                                                 const std::string &path) const;
    std::string CloudFolderId(const HVRecoveryInfo &rec, const std::string &path) const;

private:
    // One whole-file or chunked send of the data file.
    hvtype::CFSResponse sendUpload(const hvtype::CFSRequest &req, const HVRecoveryInfo &rec,
                                   const std::string &path, int64_t size) const;
    // Turns a "folder already exists" refusal into the creation's success
    // when a folder sits at the record's path.
    void adoptExistingFolder(const HVRecoveryInfo &rec, hvtype::CFSResponse &resp) const;

    // Credentials: never logged.
    const std::string authToken_;
    const std::string basicAuth_;
    const std::string cfsUrl_;
    const std::string devId_;
    const std::string user_;  // stays empty: each request takes its record's
    const std::string srcPool_;
    const std::shared_ptr<tpool::ORVANEThreadPool> uploadTpool_;
    const std::shared_ptr<tpool::ORVANEThreadPool> chunkQTpool_;
    const std::shared_ptr<tpool::ORVANEThreadPool> dSyncTpool_;
    const std::shared_ptr<tpool::ORVANEThreadPool> dReadTpool_;

    mutable std::mutex mu_;   // guards sourcePath_; taken alone
    std::string sourcePath_;  // the default data folder
};

std::shared_ptr<HVRecoverSvc> NewHvRecoverAuthInfo(
    const std::string &authToken, const std::string &basicAuth, const std::string &srcPool,
    std::shared_ptr<tpool::ORVANEThreadPool> uploadTpool,
    std::shared_ptr<tpool::ORVANEThreadPool> chunkQTpool,
    std::shared_ptr<tpool::ORVANEThreadPool> dSyncTpool,
    std::shared_ptr<tpool::ORVANEThreadPool> dReadTpool, const std::string &sourcePath,
    const std::string &cfsUrl, const std::string &devId);

// Moves a temporary file's data from the transient or SMB-transient folder to
// the same place under the local-namespace folder.
hverr::error moveToLNS(const std::string &dataPath);
// Where moveToLNS puts the data file at `dataPath`.
hverr::Result<std::string> lnsPlace(const std::string &dataPath);

// The local target of a cloud path on the fallback drive: refused when the
// drive folder is empty, when the path has an empty, "." or ".." part, or
// when the target would be the drive folder itself or lie outside it. A
// relative drive folder is taken from the current folder.
hverr::Result<std::string> fallbackTarget(const HVRecoveryInfo &rec, const std::string &cloudPath);

// What the answer to an upload asks for: one table for the whole-file and the
// diff uploads.
enum class UploadRefusal {
    None,           // stop: success or a failure not retried
    BadRequest,     // 400: resend once without the user name
    Prohibited,     // 403 prohibited or user not active: likewise
    Locked,         // 403 file locked: wait, then resend with the user name
    OtherForbidden  // 403 with another error: stop
};
UploadRefusal classifyUploadAnswer(const hvtype::CFSResponse &r);

}  // namespace hvrecinfo
