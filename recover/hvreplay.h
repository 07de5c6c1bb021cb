// Replaying one recovery record: the choice of its handler, the mapping of
// its ids to the ids that earlier replays produced, the steps that bring the
// store up to date after a successful push, and the result line.
//
// The id trackers are shared by every worker of the recovery pool: one lock
// guards both. The bitmap steps of partly cached files share the engine's one
// bitmap context, so they run one at a time.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hverr/hverr.h"
#include "hvrecinfo.h"
#include "hvtype/hvtype.h"

namespace hvrecover {

// Ids as keys in one letter case: the journals, the store and the cloud may
// spell one id differently.
std::string lowerText(std::string s);

// What a replay answers: the service's answer, or only an error.
using RecoverResult = hvtype::CFSResponse;

// Settings of the replay, set by start-up before the first record and only
// read afterwards.
struct ReplaySettings {
    bool fbLocal = false;        // -fblocal
    bool noPostPush = false;     // -nopostpush
    bool noDiffSync = false;     // -nodiffsync
    bool smbTransRcvry = false;  // the SMB-transient area is being replayed
    std::string transientPath;   // the store's transient area
};
extern ReplaySettings replaySettings;

// The two id trackers: old id text to the id text the cloud gave.
class IdTrackers {
public:
    enum Kind { Gid, Fid };
    // Follows the chain of replacements to its end; an id already seen on
    // the way ends the walk, so a cycle cannot loop.
    std::string Resolve(Kind k, const std::string &id) const;
    // Records old -> new (new in its lower-case form) unless new is empty
    // or equal to old. A new id that is not a UUID is refused with an error
    // naming it, and nothing is recorded: the operations that follow would
    // put it into their URLs and the store's file names.
    hverr::error Set(Kind k, const std::string &oldId, const std::string &newId);
    // The entry of old, or empty.
    std::string Get(Kind k, const std::string &oldId) const;
    void Clear();

private:
    mutable std::mutex mu_;  // one lock for both maps
    std::map<std::string, std::string> maps_[2];
};
extern IdTrackers trackers;

// The answer of a replay that found its operation already applied in the
// cloud (by an earlier run, or by the engine before the store was left):
// the operation counts as done, with this reason in one INFO line instead of
// a result line.
struct AlreadyInCloud {
    std::string why;
};

// The answer of a walked upload that cannot go before a namespace operation
// that only a flush replays: not done and not failed, with this reason in
// one INFO line instead of a result line. The flush sends it after that
// operation.
struct LeftForAFlush {
    std::string why;
};

// The answer of an upload of the user log whose data was never placed: its
// record was made durable, but the client call failed before the data
// reached the store (the engine's start gives such an upload up too), and
// of an operation that puts something into a folder the cloud never made,
// which nothing moves out again (the engine keeps such a folder out of the
// cloud with what is in it). Not sent and not failed, with this reason in
// one WARN line instead of a result line.
struct GivenUp {
    std::string why;
};

// The answer of a file rename into a folder the cloud never made, which a
// later rename of the file moves out again: not sent, and not failed; the
// later rename moves the file from where the cloud holds it. One INFO line
// with this reason instead of a result line.
struct CarriedForward {
    std::string why;
};

// The final destination of each folder (by its id in the records) that the
// operations still to be replayed rename; a flush sets it before replaying.
void SetLaterFolderRenames(std::map<std::string, std::string> renames);

// What the journals do to each object, by its id in the records (a file's
// group id, a folder's id), each operation with its user-log id; undone
// operations left out. A flush run again meets objects that the earlier run
// moved on, deleted or gave newer data after the operation in hand: these
// tell such an operation from one still to do. A flush sets them before
// replaying, the walks of the upload runs before walking (a walked upload
// of a file deleted later does not go).
struct JournalOperations {
    struct Move {
        uint64_t id = 0;
        std::string to;
    };
    std::map<std::string, Move> lastRename;      // the object's last rename
    std::map<std::string, uint64_t> lastDelete;  // the object's last delete
    std::map<uint64_t, std::string> uploads;     // each upload's store entry id
    // The upload of each version, by its store entry id in lower case: the
    // upload's user-log id and the file's group id then.
    struct Version {
        uint64_t id = 0;
        std::string gid;
    };
    std::map<std::string, Version> versions;
    // Each folder the journals make, by its id in lower case: the
    // creation's user-log id.
    std::map<std::string, uint64_t> madeFolders;
    // Each file rename in the journals' order (one to a temporary name,
    // which takes the file out of the cloud, too): its user-log id, the
    // file's group id in the record, the name it leaves and the one it
    // takes.
    struct Departure {
        uint64_t id = 0;
        std::string gid, from, to;
    };
    std::vector<Departure> fileRenames;
};
void SetJournalOperations(JournalOperations ops);

// Replays the record in place: the handler changes its fields, and the
// post-push step sees the changed record.
RecoverResult RecoverInPlace(hvrecinfo::HVRecoveryInfo &rec);
void logResult(const hvrecinfo::HVRecoveryInfo &rec, const RecoverResult &res);
// Whether a replay failed, and why: the one rule behind the result line's
// FAILED, the exit status and a flush's FATAL. Success is an answer of 200
// or 201 without an error (one that lacked the ids the next steps need got
// an error naming them), or an operation found already in the cloud; an
// upload left for a flush, an upload given up and a rename carried forward
// are neither. A failure is the answer's error or,
// for a refusal that carries none, an error naming the HTTP status and the
// service's error code.
hverr::error ReplayError(const RecoverResult &res);

bool IsUserOp(const hvrecinfo::HVRecoveryInfo &rec);
bool IsUndo(const hvrecinfo::HVRecoveryInfo &rec);
bool IsUpload(const hvrecinfo::HVRecoveryInfo &rec);  // a whole or a diff upload

// Whether the cloud path names a temporary file or lies in a temporary
// folder; a path error is logged and does not decide.
bool isTempFile(const std::string &path);
// A file rename from a cloud name to a temporary name, outside fallback
// mode: the file leaves the cloud, and the replay deletes it there.
bool leavesTheCloud(const hvrecinfo::HVRecoveryInfo &rec);
// (temporary flag, error); baseName: the path is a bare name.
std::pair<bool, hverr::error> validatePath(const std::string &path, bool baseName);

// Handlers.
hvtype::CFSResponse recUploadFile(hvrecinfo::HVRecoveryInfo &rec);
hvtype::CFSResponse recDUploadFile(hvrecinfo::HVRecoveryInfo &rec);
hvtype::CFSResponse recDeleteFile(hvrecinfo::HVRecoveryInfo &rec);
hvtype::CFSResponse recCreateFolder(hvrecinfo::HVRecoveryInfo &rec);
hvtype::CFSResponse recDeleteFolder(hvrecinfo::HVRecoveryInfo &rec);
hvtype::CFSResponse recRenameFile(hvrecinfo::HVRecoveryInfo &rec);
hvtype::CFSResponse recRenameFolder(hvrecinfo::HVRecoveryInfo &rec);

// Post-push steps, the store's side of a push (off with -nopostpush):
// failures are logged, never returned.
void UFPostPush(const hvrecinfo::HVRecoveryInfo &rec, hvtype::CFSResponse resp);
void DUFPostPush(const hvrecinfo::HVRecoveryInfo &rec, hvtype::CFSResponse resp);
void CDPostPush(const hvrecinfo::HVRecoveryInfo &rec, hvtype::CFSResponse resp);
// What the cloud's answer makes of the old ids in the trackers, after every
// pushed operation; the error of a new id the trackers refuse, which fails
// the operation.
hverr::error UFTrack(const hvrecinfo::HVRecoveryInfo &rec, const hvtype::CFSResponse &resp);
hverr::error CDTrack(const hvrecinfo::HVRecoveryInfo &rec, const hvtype::CFSResponse &resp);
hverr::error RFTrack(const hvrecinfo::HVRecoveryInfo &rec, const hvtype::CFSResponse &resp);
hverr::error RDTrack(const hvrecinfo::HVRecoveryInfo &rec, const hvtype::CFSResponse &resp);

// Partly cached files.
hverr::error getDRegions(const std::string &dataPath, const std::string &eid,
                         hvtype::CFSDSyncUploadAPIData &data);
hverr::error downloadAndPatchFileWrapper(const hvrecinfo::HVRecoveryInfo &rec,
                                         hvtype::CFSDSyncUploadAPIData &data);
hverr::error dwnldUnsetRRegions(const std::string &eid, hvtype::CFSDSyncUploadAPIData &data);
hverr::error getCloneInfo(const std::string &dataPath, hvrecinfo::HVRecoveryInfo &rec);

}  // namespace hvrecover
