// Diff sync: a new version of a cloud file made by sending only the byte
// ranges that changed locally on top of the version they were made from.
//
// A session: init (the service names the session), one update per changed
// region and one truncate when the file shrank (in parallel, as jobs on the
// diff-sync pool whose bytes stream from jobs on the diff-read pool), commit
// with the expected size, and, when the service answers the commit with 202,
// status polls 15 s apart. Nothing inside a session is retried; a failed
// session is left to the service and a retry is a new session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "hvchan/waitgroup.h"
#include "hverr/hverr.h"
#include "hvtype/hvtype.h"
#include "tpool/tpool.h"

namespace cfsapi {

// Status polls after a 202 commit: a first poll and at most this many more,
// each after the pause.
inline constexpr int kDSyncStatusRetries = 10;
inline constexpr int64_t kDSyncStatusPauseSeconds = 15;

// The outcome of a session or one of its steps: the answer record of the
// last request (never absent) and the error, empty on success.
struct DSyncResult {
    hvtype::CFSResponse resp;
    hverr::error err;
};

// Runs a whole session (see the top of this file). `dSyncTp` runs the region
// jobs and `dReadTp` their streaming jobs: two different pools. On success
// after a 201 commit HvResponse holds the hvtype::CFSCommitResp (API name
// "diff_sync:commit"); after a 202 and a good poll, the
// hvtype::CFSDSyncStatusResp (API name "diff_sync:status").
DSyncResult CFSDoDiffSync(hvtype::CFSDSyncUploadAPIData data, tpool::ORVANEThreadPool &dSyncTp,
                          tpool::ORVANEThreadPool &dReadTp);

// The steps, on a session input whose Subdomain (and, past init, DSyncId)
// are filled.
DSyncResult CFSInitDeltaSyncSession(const hvtype::CFSDSyncUploadAPIData &data);
// Sends every region of data.Diffs; `size` is the local file's size, or -1
// on failure.
DSyncResult CFSUploadDiffs(const hvtype::CFSDSyncUploadAPIData &data,
                           tpool::ORVANEThreadPool &dSyncTp, tpool::ORVANEThreadPool &dReadTp,
                           int64_t *size);
// One region's bytes, streamed from the local file by a job on `dReadTp`.
// The raw answer comes back in HvHttpResponse with its body unread; the
// caller closes it. 410 when the job could not be queued, or `dReadTp` was
// shut down before the whole region went out; a region that did not go out
// whole is never answered as sent.
hvtype::CFSResponse CFSSendBlockDetail(const hvtype::CFSDSyncUploadAPIData &data, int64_t start,
                                       int64_t end, int64_t blockLen,
                                       tpool::ORVANEThreadPool &dReadTp);
// The truncate request: the file ends at `start` (the new size); `end` is
// the old size minus 1. Raw answer as above.
hvtype::CFSResponse CFSSendTruncDiff(const hvtype::CFSDSyncUploadAPIData &data, int64_t start,
                                     int64_t end);
DSyncResult CFSCommitDeltaSync(const hvtype::CFSDSyncUploadAPIData &data, int64_t expectedSize);
DSyncResult GetStatusOnDSync(const hvtype::CFSDSyncUploadAPIData &data);

// The error of a failed diff-sync answer, from its raw answer's body (read
// and closed here).
hverr::error constructDiffSyncErr(const hvtype::CFSResponse &resp);

// What a session and its region jobs share: the count of regions answered
// 200 and the completion group. Held by the session and by every job, so it
// lives until the last of them ends, also after an early return.
struct DSyncShared {
    std::atomic<int64_t> uploaded{0};
    hvchan::WaitGroup transmitComplete;
};

// One region of a session, run on the diff-sync pool.
class CFSDSyncQueueWI : public tpool::ORVANEWorker {
public:
    bool cfsIsTruncDiff = false;
    int64_t cfsDSyncQStart = 0;
    int64_t cfsDSyncQBlockLen = 0;
    int64_t cfsDSyncQEnd = 0;
    std::shared_ptr<DSyncShared> shared;
    tpool::ORVANEThreadPool *cfsDiffReadTp = nullptr;
    hvtype::CFSDSyncUploadAPIData cfsDSyncApiData;

    // Sends the region; counts it when answered 200; signals the group once.
    void WorkerFunction(tpool::ORVANEThreadPool &pool) override;
    // The job for log lines: named fields without the request record (which
    // holds credentials).
    std::string Describe() const;
};

}  // namespace cfsapi
