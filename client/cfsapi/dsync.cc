// Diff sync sessions.
//
// States of a session (CFSDoDiffSync):
//   no session   until init is answered 200 with a session id
//   open         region jobs queued; left once every queued job signalled
//                the completion group
//   updated      every region answered 200; commit sent
//   processing   commit answered 202; polls until COMPLETE with an entry id,
//                INVALID, an error, or 11 polls in progress
// Invariants: each queued region job signals the shared group exactly once,
// after its last use of the shared count; the session reads the count only
// after the group's wait; a region counts only when its whole byte range
// went out and the service answered 200.
#include <algorithm>

#include "cfsapi/cfsapi.h"
#include "cfsapi/dsync.h"
#include "cfsapi/upload.h"
#include "hvassert/hvassert.h"
#include "hvclock/hvclock.h"
#include "hvlog/hvlog.h"
#include "hvsys/hvsys.h"
#include "hvurl/hvurl.h"
#include "hvutil/hvutil.h"
#include "ufsub/ufsub.h"

namespace cfsapi {

namespace {

// Ends in a slash because the step names ("init", "update/", "commit/", "status/") are appended
// straight to it; the last three are followed by the session id.
const std::string kDSyncPath = "/public-api/v1/fs-content-block/diff-sync/";
const std::string kJsonType = "application/json; charset=utf-8";

// A request of the session: a refilled copy of the caller's record with a
// fresh header map, every request and answer logged.
hvtype::CFSRequest session_request(const hvtype::CFSDSyncUploadAPIData &d, const char *api)
{
    // Works on a copy, so region jobs running at the same time never write to the caller's record.
    // Each sender sets its own headers afterwards, which is why the map is emptied here.
    hvtype::CFSRequest r = d.ApiReq;
    r.FillRequest(d.CfsUrl, "POST", r.HvAuthToken, r.HvDeviceId, "");
    r.HvLogLevel = 0;
    r.HvAPIName = api;
    r.HvHeaders.clear();
    return r;
}

// Accepts an answer without a response or body, so callers can use it on failed exchanges too. It
// may also run after constructDiffSyncErr has closed the same body, so a second Close has to be
// harmless.
void close_body(const hvtype::CFSResponse &resp)
{
    if (resp.HvHttpResponse && resp.HvHttpResponse->Body)
        resp.HvHttpResponse->Body->Close();
}

}  // namespace

// Turns a refused answer into an error and consumes it: the body is read to build the text and
// then closed, so call it once per answer and do not read the body afterwards. Every path returns
// a set error, which lets callers treat its result as proof of failure.
hverr::error constructDiffSyncErr(const hvtype::CFSResponse &resp)
{
    const int status = resp.HvStatus;
    if (!resp.HvHttpResponse || !resp.HvHttpResponse->Body)
        return hverr::Errorf("CFS returned status code %d. Response body is nil.", status);
    auto [body, rerr] = ReadAnswerBody(*resp.HvHttpResponse->Body);
    resp.HvHttpResponse->Body->Close();
    if (rerr)
        return hverr::Errorf("CFS returned status code %d. Failed to parse response with error %s.",
                             status, rerr);
    if (body.empty())
        return hverr::Errorf("CFS returned status code %d. No response body recieved.", status);
    hvtype::CFSDSyncErrorResp e;
    if (hverr::error derr = hvtype::Unmarshal(body, e))
        return hverr::Errorf("CFS returned status code %d. Failed to parse response with error %s.",
                             status, derr);
    return hverr::Errorf(
        "CFS returned status code %d with error and statusCode %s from response body %s", status,
        e.Error.StatusCode, e.Error.Message);
}

// Opens the session. The checks run from the outside in: transport error, then status, then the
// session id header. A result without an error therefore guarantees that HvHeaders holds the id,
// and CFSDoDiffSync dereferences the map on that basis.
DSyncResult CFSInitDeltaSyncSession(const hvtype::CFSDSyncUploadAPIData &data)
{
    hvtype::CFSRequest r = session_request(data, "diff_sync:init");
    r.HvNeedResponse = true;
    r.HvExpectHeaders = std::vector<std::string>{"X-Orvane-Diff-Sync-Id"};
    r.HvHeaders = {{"Content-Type", kJsonType},
                   {"Accept", kJsonType},
                   {"X-Source-Path", data.CloudPath},
                   {"X-Cfs-Entry-Id", data.PrevEid},
                   {"X-Orvane-Subdomain", data.Subdomain}};
    DSyncResult out{CFSDoRequestEx(std::move(r), false, {kDSyncPath + "init"}), {}};
    LogCFSResponse(out.resp);
    if (out.resp.HvError) {
        out.err = out.resp.HvError;
    } else if (out.resp.HvStatus != 200) {
        out.err = constructDiffSyncErr(out.resp);
    } else if (!out.resp.HvHeaders || out.resp.HvHeaders->count("X-Orvane-Diff-Sync-Id") == 0) {
        out.err = hverr::error::New("DSync Id not received in response");
    }
    close_body(out.resp);  // the body is not used
    if (out.err)
        hvlog::LogErrorMsg(out.err, "Unable to initiate DSync session for file path %s",
                           data.CloudPath);
    return out;
}

// ---- region updates ----

namespace {

// Sends one data region as a streamed POST: a job on the read pool copies the file range into a
// pipe while this thread's HTTP request reads the other end. It serves for a single Run, which
// moves the answer out, and it keeps references to the caller's data and pool, so both must
// outlive it.
class BlockSend {
public:
    BlockSend(const hvtype::CFSDSyncUploadAPIData &d, int64_t start, int64_t end, int64_t len,
              tpool::ORVANEThreadPool &tp)
        : d_(d), start_(start), end_(end), len_(len), tp_(tp),
          req_(std::make_shared<hvtype::CFSRequest>(session_request(d, "diff_sync:update")))
    {}

    hvtype::CFSResponse Run()
    {
        send();
        // An answer is logged only if its request was, so a region that failed before sending
        // leaves no unmatched answer in the log.
        if (logged_request_)
            LogCFSResponse(resp_);
        return std::move(resp_);
    }

private:
    void send();

    const hvtype::CFSDSyncUploadAPIData &d_;
    const int64_t start_, end_, len_;
    tpool::ORVANEThreadPool &tp_;
    std::shared_ptr<hvtype::CFSRequest> req_;
    hvtype::CFSResponse resp_;
    bool logged_request_ = false;
};

void BlockSend::send()
{
    hvtype::CFSRequest &r = *req_;
    resp_.HvRequest = req_;
    // Presets a failure status, so the early returns below need to set only the error. It is
    // replaced once the service has answered.
    resp_.HvStatus = 500;
    r.HvStartTime = hvutil::CurTimeInMicroSec();
    r.HvNeedResponse = true;
    auto [url, jerr] = hvurl::URLJoin(d_.CfsUrl, {kDSyncPath + "update/", d_.DSyncId});
    if (jerr) {
        hvlog::LogErrorMsg(jerr, "Failed to create request");
        resp_.HvError = jerr;
        return;
    }
    r.HvReqUrl = url;
    if (hverr::error err = hvurl::URLValidate(url)) {
        hvlog::LogErrorMsg(err, "Failed to create request");
        resp_.HvError = err;
        return;
    }
    std::shared_ptr<hvhttp::Client> client = cfsGetHttpClient();
    // The pipe joins two threads: the job writes file bytes into the writer, and the HTTP client
    // takes them from the reader as the request body.
    ufsub::Pipe pipe = ufsub::NewPipe();
    auto http = std::make_shared<hvhttp::Request>();
    http->Method = "POST";
    http->URL = url;
    http->BodyReader = pipe.reader;
    http->ContentLength = -1;  // chunked, as every streamed upload
    cfsSetDefaultHeaders(*http, r);
    // This request goes straight to the HTTP client instead of through CFSDoRequestEx, so each
    // header is also copied into the record, which is what gets logged.
    auto both = [&](const char *name, const std::string &value) {
        http->Header.Add(name, value);
        r.HvHeaders[name] = value;
    };
    both("Content-Type", "application/octet-stream");
    both("X-Orvane-Subdomain", d_.Subdomain);
    both("X-Source-Path", d_.CloudPath);
    both("X-File-Start-Offset", std::to_string(start_));
    // The end offset is inclusive: a region of 4096 bytes at offset 8192 is sent with start 8192,
    // end 12287 and block size 4096.
    both("X-File-End-Offset", std::to_string(end_));
    both("X-Block-Size", std::to_string(len_));

    auto job = std::make_shared<ufsub::CFSUploadFileWI>();
    job->UploadRequest = http;
    job->LocalFilePath = d_.LocalPath;
    job->CloudFilePath = d_.CloudPath;
    job->IsDiffSync = true;
    job->PipeWriter = pipe.writer;
    job->Offset = start_;
    job->Size = len_;

    // The job has to be running before the request is sent; otherwise the client would wait on a
    // pipe that nobody fills. The three outcomes are handled in turn: refused by the pool, queued
    // but not started in time, and started.
    const UploadJobStart start = startUploadJob(tp_, job);
    if (start.state == UploadJobStart::NotQueued) {
        hvlog::LogErrorMsg(start.err, "Could not queue upload work item %s", job->Describe());
        // No job will ever touch the pipe, so both ends are closed here. Status 410 sets this case
        // apart from a failed transfer, which gives 500.
        pipe.reader->Close();
        pipe.writer->Close();
        resp_.HvError = start.err;
        resp_.HvStatus = 410;
        return;
    }
    if (start.state == UploadJobStart::NotStarted) {
        // The region fails; the process goes on.
        const tpool::ORVANETPInfo &info = start.pool;
        hvlog::Alert("WORKER_NOT_SCHEDULED", hvlog::HVGO_ALERT_HIGH, true,
                     "Upload worker not scheduled within 300 seconds. tpool:%s queued:%d idle:%d "
                     "current:%d dSyncId:%s Offset:%d Size:%d LocalFilePath:%s CloudFilePath:%s",
                     info.TPName, info.TPJobQLen, info.TPIdleCount, info.TPCurCount, d_.DSyncId,
                     start_, len_, d_.LocalPath, d_.CloudPath);
        hvassert::HVGO_DEBUG_EXIT(-1);
        pipe.reader->Close();
        resp_.HvError = start.err;
        return;
    }
    // The threshold is 100 ms expressed in nanoseconds; a slower start is only reported and the
    // upload goes on.
    if (start.delayNs > 100000000)
        hvlog::LogWarn("Upload scheduling took %d nanoseconds. dSyncId:%s Offset:%d Size:%d "
                       "LocalFilePath:%s CloudFilePath:%s",
                       start.delayNs, d_.DSyncId, start_, len_, d_.LocalPath, d_.CloudPath);

    LogCFSRequest(r);
    logged_request_ = true;
    // Blocks until the service answers or the exchange fails. Meanwhile the client drains the pipe
    // that the job is filling.
    hverr::Result<std::shared_ptr<hvhttp::Response>> got = client->Do(*http);
    const std::shared_ptr<hvhttp::Response> answer = got.value;
    const hverr::error xerr = got.err;
    // A job still copying (the service answered early) ends at its next
    // write; after that its count no longer moves.
    pipe.reader->Close();
    // The reader must be closed before this wait: a job blocked on writing to a pipe that is no
    // longer read would never end, and this thread would hang with it. The byte count is read only
    // afterwards, when it is final.
    job->WaitEnded();
    const int64_t sent = job->BytesUploaded->load();
    r.HvReqSize += sent;
    resp_.HvError = xerr;
    if (answer)
        resp_.HvStatus = answer->StatusCode;
    auto drop_answer = [&] {
        if (answer && answer->Body)
            answer->Body->Close();
    };

    // Checked ahead of the transport error, so a region cut short by shutdown is reported as 410
    // whatever the exchange returned. A region whose bytes all went out is still judged by its
    // answer.
    if (tp_.OVThreadPoolDestroyed() && sent != len_) {
        drop_answer();
        resp_.HvStatus = 410;  // a partly sent region is never taken as sent
        return;
    }
    if (xerr) {
        drop_answer();
        hvlog::LogErrorMsg(xerr, "Failed to upload diff for: %s, dSyncId %v, at %d", d_.CloudPath,
                           d_.DSyncId, start_);
        // A timeout gets an extra log line but is handled like any other transport error.
        if (hvhttp::CauseOf(xerr) == hvhttp::NetCause::Timeout)
            hvlog::LogWarn("Timeout for path=%s", d_.CloudPath);
        resp_.HvStatus = 500;
        return;
    }
    // With neither an error nor an answer, the preset status 500 stands.
    if (!answer) {
        resp_.HvError = hverr::error::New("hresp is nil");
        return;
    }
    if (sent != len_)
        hvlog::LogWarn("uploaded %d out of requested %d", sent, len_);
    if (hverr::error err = earlyAnswerError(answer->StatusCode, sent, len_)) {
        // The service answered before the whole region went out: whatever
        // it said, the region is not there.
        drop_answer();
        resp_.HvError = err;
        resp_.HvStatus = 500;
        return;
    }
    // Reached with any HTTP status, including refusals, once the early-answer check has passed.
    // This is the only path that hands the body to the caller, who must close it; the earlier
    // returns have already closed theirs.
    resp_.HvTxId = answer->Header.Get("ORVANE-HOVREL-TXID");
    resp_.HvCFSReqId = answer->Header.Get("X-Orvane-Request-Id");
    resp_.HvOrvaneErr = cfsOrvaneError2Errno(answer->Header.Get("X-Orvane-Errorcode"));
    resp_.HvHttpResponse = answer;  // body unread: the job reads an error body
}

}  // namespace

// Holds the calling thread for the whole exchange while the file is read on dReadTp. That pool
// should not be the one the caller runs on: if waiting senders took up all its workers, none would
// be left to run their read jobs.
hvtype::CFSResponse CFSSendBlockDetail(const hvtype::CFSDSyncUploadAPIData &data, int64_t start,
                                       int64_t end, int64_t blockLen,
                                       tpool::ORVANEThreadPool &dReadTp)
{
    return BlockSend(data, start, end, blockLen, dReadTp).Run();
}

// Tells the service to cut the cloud file; no file bytes are sent, hence block size 0. For a file
// that shrank from 1500 to 1000 bytes, start is 1000 and end is 1499, the old last byte.
hvtype::CFSResponse CFSSendTruncDiff(const hvtype::CFSDSyncUploadAPIData &data, int64_t start,
                                     int64_t end)
{
    hvlog::LogInfo("Truncating down file %s to size %d on cloud.", data.CloudPath, data.CurrFSz);
    hvtype::CFSRequest r = session_request(data, "diff_sync:update");
    r.HvNeedResponse = true;
    r.HvHeaders = {{"X-File-Truncate", "True"},
                   {"Content-Type", "application/octet-stream"},
                   {"X-File-Start-Offset", std::to_string(start)},
                   {"X-File-End-Offset", std::to_string(end)},
                   {"X-Block-Size", "0"}};
    hvtype::CFSResponse resp =
        CFSDoRequestEx(std::move(r), false, {kDSyncPath + "update/", data.DSyncId});
    LogCFSResponse(resp);
    return resp;
}

// Runs on the session's pool and sends one region. Failures are not passed back individually: they
// are logged, and the session notices them because the shared count falls short of the number of
// regions.
void CFSDSyncQueueWI::WorkerFunction(tpool::ORVANEThreadPool &pool)
{
    // The group is signalled last on every way out; the shared record stays
    // alive through this job's own reference.
    const std::shared_ptr<DSyncShared> sh = shared;
    // A job reached after shutdown still signals the group, or the session would wait forever. It
    // leaves the count alone, so the session fails.
    if (pool.OVThreadPoolDestroyed()) {
        sh->transmitComplete.Done();
        hvlog::LogInfo("Detected dSyncQ threadpool destroyed, exiting");
        return;
    }
    hvtype::CFSResponse resp =
        cfsIsTruncDiff ? CFSSendTruncDiff(cfsDSyncApiData, cfsDSyncQStart, cfsDSyncQEnd)
                       : CFSSendBlockDetail(cfsDSyncApiData, cfsDSyncQStart, cfsDSyncQEnd,
                                            cfsDSyncQBlockLen, *cfsDiffReadTp);
    if (resp.HvStatus == 200 && !resp.HvError) {
        // The count is raised before the group is signalled at the end; the other order would let
        // the session wake and read a total that misses this region.
        sh->uploaded.fetch_add(1);
        close_body(resp);
    } else {
        // The body of a refused region arrives unread, so the service's own error text can still
        // be taken from it here.
        hverr::error err = resp.HvError ? resp.HvError : constructDiffSyncErr(resp);
        close_body(resp);
        hvlog::LogErrorMsg(err, "Failed to send diff %d - %d dsync-id %s", cfsDSyncQStart,
                           cfsDSyncQEnd, cfsDSyncApiData.DSyncId);
    }
    sh->transmitComplete.Done();
}

std::string CFSDSyncQueueWI::Describe() const
{
    return hvfmt::Sprintf("&cfsapi.CFSDSyncQueueWI{cfsIsTruncDiff:%t, cfsDSyncQStart:%d, "
                          "cfsDSyncQBlockLen:%d, cfsDSyncQEnd:%d, DSyncId:%q, CloudPath:%q, "
                          "LocalPath:%q}",
                          cfsIsTruncDiff, cfsDSyncQStart, cfsDSyncQBlockLen, cfsDSyncQEnd,
                          cfsDSyncApiData.DSyncId, cfsDSyncApiData.CloudPath,
                          cfsDSyncApiData.LocalPath);
}

// Queues one job per region and waits for them all. On success `size` receives the file size
// measured here, which the commit then declares; on any failure it stays -1. No region is retried,
// so a single failed one fails the whole session.
DSyncResult CFSUploadDiffs(const hvtype::CFSDSyncUploadAPIData &data,
                           tpool::ORVANEThreadPool &dSyncTp, tpool::ORVANEThreadPool &dReadTp,
                           int64_t *size)
{
    *size = -1;
    DSyncResult out;
    auto [st, serr] = hvsys::HvStat(data.LocalPath);
    if (serr || !st) {
        out.err = serr ? serr : hverr::Errorf("stat %s: no such file", data.LocalPath);
        hvlog::LogErrorMsg(out.err, "Error getting stat of file %s", data.LocalPath);
        return out;
    }
    const int64_t fsize = st->Size;

    // Every data region must start inside the file (its end is cut at the
    // file's last byte); one that does not would have a length of 0 or less.
    std::vector<hvtype::HvDirtyRegion> regions = data.Diffs;
    // Works on a copy of the regions and checks them all before queuing any, so a bad region ends
    // the call with nothing sent. Truncate regions are skipped because they lie past the end of
    // the file by design.
    for (hvtype::HvDirtyRegion &d : regions) {
        if (d.IsTruncate)
            continue;
        // For a file of 10000 bytes, region 8192 - 12287 becomes 8192 - 9999, which is 1808 bytes.
        // A region starting at 10000 ends up with its start after its end and is refused; so is
        // any data region of an empty file, whose last offset would be -1.
        if (d.EndOff > fsize - 1)
            d.EndOff = fsize - 1;
        if (d.StartOff < 0 || d.StartOff > d.EndOff) {
            out.err = hverr::Errorf("Diff region %d - %d lies outside file %s of size %d",
                                    d.StartOff, d.EndOff, data.LocalPath, fsize);
            return out;
        }
    }

    // Owned jointly by this call and the jobs, because the call can return early while queued jobs
    // still have to signal the group.
    auto shared = std::make_shared<DSyncShared>();
    for (const hvtype::HvDirtyRegion &d : regions) {
        auto job = std::make_shared<CFSDSyncQueueWI>();
        job->cfsIsTruncDiff = d.IsTruncate;
        job->cfsDSyncQStart = d.StartOff;
        job->cfsDSyncQEnd = d.EndOff;
        // The + 1 follows from the inclusive end. The value is also computed for a truncate
        // region, but its sender does not use it.
        job->cfsDSyncQBlockLen = d.EndOff - d.StartOff + 1;
        job->shared = shared;
        // A plain pointer without ownership: the read pool must outlive every queued job,
        // including those left running after an early return.
        job->cfsDiffReadTp = &dReadTp;
        // Each job gets its own copy of the session data, so it does not depend on the caller's
        // record still existing.
        job->cfsDSyncApiData = data;
        // Added before queuing, since a worker may finish the job before OVQueueWork returns and
        // its signal must find the group already raised.
        shared->transmitComplete.Add(1);
        if (hverr::error err = dSyncTp.OVQueueWork(job)) {
            // A refused job never runs, so its share of the group is taken back here.
            shared->transmitComplete.Done();
            hvlog::LogErrorMsg(err, "Could not queue diffsync work item %s", job->Describe());
            out.resp.HvStatus = 410;
            out.resp.HvError = err;
            out.err = err;
            return out;  // jobs already queued run to their end on `shared`
        }
    }
    shared->transmitComplete.Wait();
    const int64_t done = shared->uploaded.load();
    // A truncate region counts like a data region, so both kinds must have been accepted before
    // the session may be committed.
    if (done != (int64_t)regions.size()) {
        out.err = hverr::Errorf("Unable to transmit the diffs for %s expected %d and transferred "
                                "%d diffs",
                                data.DSyncId, regions.size(), done);
        out.resp.HvError = out.err;
        return out;
    }
    *size = fsize;
    return out;
}

// Asks the service to assemble the new version from the regions sent. 201 means the answer already
// describes the finished file, and its size is compared with the expected one; 202 means the
// service is still working, and the result comes from polling instead.
DSyncResult CFSCommitDeltaSync(const hvtype::CFSDSyncUploadAPIData &data, int64_t expectedSize)
{
    hvtype::CFSRequest r = session_request(data, "diff_sync:commit");
    r.HvNeedResponse = true;
    r.HvHeaders = {{"Content-Type", kJsonType},
                   {"Accept", kJsonType},
                   {"X-Orvane-Plain-Size", std::to_string(expectedSize)},
                   {"X-Orvane-Subdomain", data.Subdomain},
                   {"X-Source-Path", data.CloudPath}};
    DSyncResult out{CFSDoRequestEx(std::move(r), false, {kDSyncPath + "commit/", data.DSyncId}),
                    {}};
    LogCFSResponse(out.resp);
    hvtype::CFSResponse &resp = out.resp;
    if (resp.HvError || (resp.HvStatus != 201 && resp.HvStatus != 202)) {
        out.err = resp.HvError ? resp.HvError : constructDiffSyncErr(resp);
        close_body(resp);
        hvlog::LogErrorMsg(out.err, "Unable to commit DSync session for dsync id %s", data.DSyncId);
        return out;
    }
    if (resp.HvStatus == 202) {
        close_body(resp);
        return GetStatusOnDSync(data);
    }
    hverr::Result<std::string> read;
    if (resp.HvHttpResponse->Body)
        read = ReadAnswerBody(*resp.HvHttpResponse->Body);
    auto &[body, rerr] = read;
    close_body(resp);
    hvtype::CFSCommitResp commit;
    // The size is compared only when the body was read and parsed; otherwise the read or parse
    // error is the one reported.
    out.err = rerr ? rerr : hvtype::Unmarshal(body, commit);
    if (!out.err && commit.Size != expectedSize) {
        out.err = hverr::error::New("File size diff found.");
        hvlog::LogError(-1, " Expected: %d Received: %d", expectedSize, commit.Size);
    }
    // Stored even when an error is set, so the caller must look at the error before using the
    // record.
    resp.HvResponse = commit;
    return out;
}

// Polls until the service reports an outcome. The record's status is examined before its error
// fields, and those before the HTTP result, so the service's own explanation takes precedence over
// a bare status code.
DSyncResult GetStatusOnDSync(const hvtype::CFSDSyncUploadAPIData &data)
{
    hvtype::CFSDSyncStatusResp st;  // one record for every poll
    DSyncResult out;
    for (int polls = 0;; polls++) {
        hvtype::CFSRequest r = session_request(data, "diff_sync:status");
        r.HvHeaders = {{"Content-Type", kJsonType},
                       {"Accept", kJsonType},
                       {"X-Orvane-Subdomain", data.Subdomain}};
        r.HvExpectBody = hvtype::ExpectBody::Into(st);
        out.resp = CFSDoRequestEx(std::move(r), false, {kDSyncPath + "status/", data.DSyncId});
        // An answer that carries no status record leaves the previous one in place. If that one
        // said IN_PROGRESS, this poll is treated as still in progress, with another pause; on the
        // first poll the record is empty and the checks further down decide.
        if (const auto *v = out.resp.Response<hvtype::CFSDSyncStatusResp>())
            st = *v;
        out.resp.HvResponse = st;
        if (st.Status == "INVALID") {
            out.err = hverr::error::New("DSync Id not valid for polling");
            return out;
        }
        if (st.Status == "IN_PROGRESS") {
            // `polls` counts the pauses already taken, so a limit of n pauses allows n + 1
            // requests: the last request is judged without sleeping again.
            if (polls < kDSyncStatusRetries) {
                hvclock::Sleep(std::chrono::seconds(kDSyncStatusPauseSeconds));
                continue;
            }
            out.err = hverr::Errorf("Unable to get dsync status after %d retries", polls);
            out.resp.HvStatus = 500;
            return out;
        }
        if (!st.Error.Code.empty() || !st.Error.Message.empty()) {
            out.err = hverr::Errorf("Diff sync failed: err code %s and message %s", st.Error.Code,
                                    st.Error.Message);
            out.resp.HvStatus = 500;
            return out;
        }
        if (out.resp.HvError || out.resp.HvStatus != 200) {
            out.err = out.resp.HvError;
            if (out.err)
                hvlog::LogErrorMsg(out.err, "Status : %d CFSStatusDeltaSync for %s failed.",
                                   out.resp.HvStatus, data.DSyncId);
            else
                hvlog::LogError(-1, "Status : %d CFSStatusDeltaSync for %s failed.",
                                out.resp.HvStatus, data.DSyncId);
            return out;
        }
        // No comparison with a finished status is made: once the checks above have passed, the
        // entry id is what marks success, and a missing one turns the answer into a 500.
        if (st.Success.EntryId.empty()) {
            out.err = hverr::error::New("Empty eid received");
            out.resp.HvStatus = 500;
        }
        return out;
    }
}

// Runs a whole session: init, region updates, commit. The steps depend on each other, since every
// later request carries the id from init and the commit declares the size measured during the
// updates; the first error ends the session. The data is taken by value because the subdomain,
// session id and truncate region are filled in here.
DSyncResult CFSDoDiffSync(hvtype::CFSDSyncUploadAPIData data, tpool::ORVANEThreadPool &dSyncTp,
                          tpool::ORVANEThreadPool &dReadTp)
{
    {
        auto [host, err] = CFSParseURL(data.CfsUrl);
        // A URL that cannot be parsed does not stop the session; the subdomain header is then sent
        // empty.
        data.Subdomain = err ? std::string() : host.first;
    }
    hvlog::LogInfo("Initiating DiffSync for file %s on pveid %s", data.CloudPath, data.PrevEid);
    DSyncResult init = CFSInitDeltaSyncSession(data);
    if (init.err)
        return init;
    data.DSyncId = (*init.resp.HvHeaders)["X-Orvane-Diff-Sync-Id"];

    // Only a file that shrank needs this: the service must drop the old tail, from the new size to
    // the previous last byte. It has to be added before the upload step, which queues and counts
    // it with the data regions.
    if (data.CurrFSz < data.PrevFSz)
        data.Diffs.push_back(hvtype::HvDirtyRegion{true, data.CurrFSz, data.PrevFSz - 1});
    int64_t size = -1;
    DSyncResult sent = CFSUploadDiffs(data, dSyncTp, dReadTp, &size);
    if (sent.err) {
        hvlog::LogErrorMsg(sent.err, "Unable to send block details for Dsync id %s", data.DSyncId);
        return sent;
    }
    // Uses the size measured by the upload step rather than CurrFSz, so the declared size matches
    // the one the regions were cut to.
    return CFSCommitDeltaSync(data, size);
}

}  // namespace cfsapi
