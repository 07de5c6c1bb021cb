// One streamed upload request.
//
// A send moves through these states; each way out runs the closing work of
// the states it reached, in this order: the answer body is closed, the
// answer record logged (once the request record was), the completion group
// lowered.
//   prepared   record copied and checked; pipe, form and HTTP request made
//   queued     the streaming job is on the upload pool (refused: 410)
//   started    the job signalled (not within the start time-out: the send
//              fails, 500); the start signal is destroyed and the request
//              record logged
//   exchanged  the request went out; the pipe's read end is closed and the
//              job has ended, so its byte count is final
//   answered   the answer is read and judged; a 2xx that came before the
//              whole range went out is refused (500)
// The job owns the write end of the pipe; the send owns the read end and
// closes it after the exchange, which ends a job still copying.
#include <algorithm>

#include "cfsapi/cfsapi.h"
#include "cfsapi/cloudpath.h"
#include "cfsapi/upload.h"
#include "hvassert/hvassert.h"
#include "hvlog/hvlog.h"
#include "hvurl/hvurl.h"
#include "hvutil/hvutil.h"
#include "ufsub/ufsub.h"

namespace cfsapi {

namespace {
constexpr int64_t MiB = 1048576;
}

const hvtype::ChunkThresholdsArray ChunkThresholdsArrayObj{{
    {100 * MiB, 10 * MiB},
    {300 * MiB, 35 * MiB},
    {700 * MiB, 40 * MiB},
    {1500 * MiB, 50 * MiB},
    {4000 * MiB, 80 * MiB},
}};
const hvtype::ChunkThresholdsArray ChunkThresholdsArrayObjVCU{{
    {4000 * MiB, 128 * MiB},
}};
std::atomic<bool> VariableChunkUploadEnabled{false};

int64_t getChunkSize(int64_t fileSize)
{
    int64_t size = 10 * MiB;
    const hvtype::ChunkThresholdsArray *table = &ChunkThresholdsArrayObj;
    if (VariableChunkUploadEnabled.load() && fileSize >= 128 * MiB) {
        size = 128 * MiB;
        table = &ChunkThresholdsArrayObjVCU;
    }
    for (const hvtype::ChunkThresholds &row : table->Thresholds) {
        if (fileSize < row.FileSize)
            break;
        size = row.MaxChunkSize;
    }
    return size;
}

hvtype::CFSResponse CFSCreateFileByPath(hvtype::CFSRequest req, const std::string &cloudPath,
                                        const std::string &localPath, int64_t fileSize,
                                        tpool::ORVANEThreadPool &tp, ov::source_location loc)
{
    hvtype::CFSResponse resp;
    resp.HvStatus = 500;
    auto [url, err] = hvurl::URLJoin(req.HvUrl, {"api/v1/fs-content/", cloudPath});
    if (err) {
        hvlog::LogErrorMsg(err, "Failed to construct url");
        resp.HvError = err;
        return resp;
    }
    req.HvReqUrl = url;
    req.HvAPIName = "upload_file";
    return sendChunk(std::move(req), cloudPath, localPath, fileSize, 0, false, 0, nullptr, tp,
                     nullptr, false, loc);
}

UploadJobStart startUploadJob(tpool::ORVANEThreadPool &tp,
                              const std::shared_ptr<ufsub::CFSUploadFileWI> &job)
{
    UploadJobStart out;
    const tpool::ORVANEChan started = tpool::ORVANECreateChannel();
    job->UploadEventChan = started;
    const int64_t queued = hvutil::CurTimeInNanoSec();
    if (hverr::error err = tp.OVQueueWork(job)) {
        tpool::ORVANEDestroyChannel(started);
        out.state = UploadJobStart::NotQueued;
        out.err = err;
        return out;
    }
    const bool timedOut = tpool::ORVANETimedWaitChannel(started, kUploadStartTimeoutSeconds).first;
    // Closed at once: a job that reaches its signal after the time-out finds
    // nobody waiting and ends without sending (or reading) a byte.
    tpool::ORVANEDestroyChannel(started);
    if (timedOut) {
        out.state = UploadJobStart::NotStarted;
        out.pool = tp.ORVANEThreadPoolInfo();
        out.err = hverr::Errorf("upload worker not scheduled within %d seconds: tpool %s with %d "
                                "queued, %d idle, %d current",
                                (int64_t)kUploadStartTimeoutSeconds, out.pool.TPName,
                                out.pool.TPJobQLen, out.pool.TPIdleCount, out.pool.TPCurCount);
        return out;
    }
    out.delayNs = hvutil::CurTimeInNanoSec() - queued;
    return out;
}

hverr::error earlyAnswerError(int status, int64_t sent, int64_t size)
{
    if (sent == size || status < 200 || status > 299)
        return {};
    return hverr::Errorf("uploaded %d out of requested %d", sent, size);
}

namespace {

// Whose log texts a send writes: a chunk's (and an upload by path's), or
// the whole-file upload into a folder by id's.
enum class Texts { Chunk, ById };

class ChunkSend {
public:
    ChunkSend(Texts texts, hvtype::CFSRequest apireq, const std::string &cloudPath,
              const std::string &localPath, int64_t chunkSize, int64_t chunkNum, bool lastChunk,
              int64_t offset, std::string *uploadId, tpool::ORVANEThreadPool &tp,
              hvchan::WaitGroup *transmitComplete, bool isVariableChunkUpload,
              ov::source_location loc)
        : texts_(texts), req_(std::make_shared<hvtype::CFSRequest>(std::move(apireq))),
          cloudPath_(cloudPath), localPath_(localPath), chunkSize_(chunkSize), chunkNum_(chunkNum),
          lastChunk_(lastChunk), offset_(offset), uploadId_(uploadId), tp_(tp),
          transmitComplete_(transmitComplete), variable_(isVariableChunkUpload), loc_(loc)
    {}

    hvtype::CFSResponse Run()
    {
        send();
        return finish();
    }

private:
    // The shared upload id as log lines show it.
    std::string id_text() const { return uploadId_ ? *uploadId_ : std::string("NA"); }

    void send();
    void not_started(const UploadJobStart &start) const;
    void failed_exchange(const hverr::error &err) const;
    void judge(const std::shared_ptr<hvhttp::Response> &answer, double rate);
    void add_headers(hvhttp::Request &http, const ufsub::FormWriter &form);
    hvtype::CFSResponse finish();

    const Texts texts_;
    std::shared_ptr<hvtype::CFSRequest> req_;
    hvtype::CFSResponse resp_;
    const std::string &cloudPath_;
    const std::string &localPath_;
    const int64_t chunkSize_, chunkNum_;
    const bool lastChunk_;
    const int64_t offset_;
    std::string *uploadId_;
    tpool::ORVANEThreadPool &tp_;
    hvchan::WaitGroup *transmitComplete_;
    const bool variable_;
    const ov::source_location loc_;

    ufsub::Pipe pipe_;
    std::shared_ptr<HVReadCloserCounter> counted_;
    bool logged_request_ = false;
};

void ChunkSend::add_headers(hvhttp::Request &http, const ufsub::FormWriter &form)
{
    hvtype::CFSRequest &r = *req_;
    cfsSetDefaultHeaders(http, r);
    for (const char *name : {"X-Orvane-Previous-EntryId", "X-Orvane-Lock-Token"}) {
        auto it = r.HvHeaders.find(name);
        if (it != r.HvHeaders.end())
            http.Header.Add(name, it->second);
    }
    http.Header.Add("Content-Type", form.FormDataContentType());
    http.Header.Add("HV-ReqId", r.HvReqId);
    if (chunkNum_ == 0)
        return;
    // The record's map gets the chunk entries too, for the request log record.
    auto both = [&](const char *name, const std::string &value) {
        http.Header.Add(name, value);
        r.HvHeaders[name] = value;
    };
    if (variable_)
        both("X-Orvane-Chunk-As-Parts", "True");
    both("X-Orvane-Chunk-Num", std::to_string(chunkNum_));
    http.Header.Add("X-Orvane-Last-Chunk", lastChunk_ ? "true" : "false");
    if (chunkNum_ != 1)
        both("X-Orvane-Upload-Id", uploadId_ ? *uploadId_ : std::string());
}

// The alert of a streaming job that did not start in time; the send fails
// with the time-out's error and the process goes on.
void ChunkSend::not_started(const UploadJobStart &start) const
{
    const tpool::ORVANETPInfo &info = start.pool;
    if (texts_ == Texts::ById) {
        hvlog::Alert("WORKER_NOT_SCHEDULED", hvlog::HVGO_ALERT_HIGH, true,
                     "Upload worker not scheduled within 300 seconds. tpool:%s queued:%d idle:%d "
                     "current:%d Size:%d LocalFilePath:%s CloudFilePath:%s",
                     info.TPName, info.TPJobQLen, info.TPIdleCount, info.TPCurCount, chunkSize_,
                     localPath_, cloudPath_);
    } else {
        hvlog::Alert("WORKER_NOT_SCHEDULED", hvlog::HVGO_ALERT_HIGH, true,
                     "Upload worker not scheduled within 300 seconds. tpool:%s queued:%d idle:%d "
                     "current:%d uploadId:%s chunkNum:%d Offset:%d Size:%d LocalFilePath:%s "
                     "CloudFilePath:%s",
                     info.TPName, info.TPJobQLen, info.TPIdleCount, info.TPCurCount, id_text(),
                     chunkNum_, offset_, chunkSize_, localPath_, cloudPath_);
    }
    hvassert::HVGO_DEBUG_EXIT(-1);
}

// The lines of an exchange that brought no answer.
void ChunkSend::failed_exchange(const hverr::error &err) const
{
    const bool timeout = hvhttp::CauseOf(err) == hvhttp::NetCause::Timeout;
    if (texts_ == Texts::ById) {
        hvlog::LogErrorMsg(err, "Failed to upload: %s", cloudPath_);
        if (timeout)
            hvlog::LogErrorMsg(err, "Timeout for path=%s", cloudPath_);
        return;
    }
    hvlog::LogErrorMsg(err, "Failed to upload: %s, chunkNum %d, id %v, at %d", cloudPath_,
                       chunkNum_, id_text(), offset_);
    if (timeout)
        hvlog::LogWarn("Timeout for path=%s", cloudPath_);
}

void ChunkSend::send()
{
    hvtype::CFSRequest &r = *req_;
    resp_.HvRequest = req_;
    r.HvStartTime = hvutil::CurTimeInMicroSec();
    r.HvMethod = "POST";
    r.HvNeedResponse = true;
    cfsValidateRequest(r);
    r.HvHeaders["Last-Modified"] = r.HvOpTime;
    std::shared_ptr<hvhttp::Client> client = r.HvClient ? r.HvClient : cfsGetHttpClient();
    resp_.HvStatus = 500;

    pipe_ = ufsub::NewPipe();
    auto form = std::make_shared<ufsub::FormWriter>(pipe_.writer);
    if (hverr::error err = hvurl::URLValidate(r.HvReqUrl)) {
        hvlog::LogErrorMsg(err, "Failed to create request");
        resp_.HvError = err;
        return;
    }
    auto http = std::make_shared<hvhttp::Request>();
    http->Method = "POST";
    http->URL = r.HvReqUrl;
    http->BodyReader = pipe_.reader;
    http->ContentLength = -1;  // chunked: the length is not known beforehand

    auto job = std::make_shared<ufsub::CFSUploadFileWI>();
    job->UploadRequest = http;
    job->LocalFilePath = localPath_;
    job->CloudFilePath = cloudPath_;
    job->BodyWriter = form;
    job->PipeWriter = pipe_.writer;
    job->Offset = offset_;
    job->Size = chunkSize_;

    add_headers(*http, *form);

    const UploadJobStart start = startUploadJob(tp_, job);
    if (start.state == UploadJobStart::NotQueued) {
        hvlog::LogErrorMsg(start.err, "Could not queue upload work item %s", job->Describe());
        resp_.HvError = start.err;
        resp_.HvStatus = 410;
        return;
    }
    if (start.state == UploadJobStart::NotStarted) {
        not_started(start);
        resp_.HvError = start.err;  // 500: no answer
        return;
    }
    if (start.delayNs > 100000000) {
        if (texts_ == Texts::ById)
            hvlog::LogWarn("Upload scheduling took %d nanoseconds. Size:%d LocalFilePath:%s "
                           "CloudFilePath:%s",
                           start.delayNs, chunkSize_, localPath_, cloudPath_);
        else
            hvlog::LogWarn("Upload scheduling took %d nanoseconds. uploadId:%s chunkNum:%d "
                           "Offset:%d Size:%d LocalFilePath:%s CloudFilePath:%s",
                           start.delayNs, id_text(), chunkNum_, offset_, chunkSize_, localPath_,
                           cloudPath_);
    }

    LogCFSRequest(r, loc_);
    logged_request_ = true;

    const int64_t t0 = hvutil::CurTimeInNanoSec();
    auto [answer, xerr] = client->Do(*http);
    const int64_t elapsed = std::max<int64_t>(1, hvutil::CurTimeInNanoSec() - t0);
    // A job still copying (the service answered before the whole body) ends
    // at its next write; after that its count no longer moves.
    pipe_.reader->Close();
    job->WaitEnded();
    const int64_t sent = job->BytesUploaded->load();
    resp_.HvError = xerr;
    r.HvReqSize += sent;
    if (answer)
        resp_.HvStatus = answer->StatusCode;

    if (tp_.OVThreadPoolDestroyed() && sent != chunkSize_) {
        if (answer && answer->Body)
            answer->Body->Close();
        resp_.HvStatus = 410;  // a partly sent chunk is never taken as sent
        return;
    }
    if (sent != chunkSize_ && texts_ == Texts::Chunk)
        hvlog::LogWarn("uploaded %d out of requested %d chunk %d", sent, chunkSize_, chunkNum_);
    const double rate = (double)chunkSize_ * 976562.5 / (double)elapsed;

    if (resp_.HvError) {
        failed_exchange(resp_.HvError);
        return;
    }
    if (!answer) {
        if (texts_ == Texts::ById)
            hvlog::LogWarn("Failed to upload %s, hresp is nil.", cloudPath_);
        else
            hvlog::LogErrorMsg(hverr::error::New("hresp is nil"), "cloudpath %s, id %v, at %d",
                               cloudPath_, id_text(), offset_);
        return;
    }
    if (hverr::error err = earlyAnswerError(answer->StatusCode, sent, chunkSize_)) {
        // The service answered before the whole range went out: whatever it
        // said, the range is not there.
        if (answer->Body)
            answer->Body->Close();
        resp_.HvError = err;
        resp_.HvStatus = 500;
        return;
    }
    judge(answer, rate);
}

void ChunkSend::judge(const std::shared_ptr<hvhttp::Response> &answer, double rate)
{
    counted_ = NewHVReadCloserCounter(answer->Body, &resp_.HvSize);
    resp_.HvTxId = answer->Header.Get("ORVANE-HOVREL-TXID");
    resp_.HvCFSReqId = answer->Header.Get("X-Orvane-Request-Id");
    resp_.HvOrvaneErr = cfsOrvaneError2Errno(answer->Header.Get("X-Orvane-Errorcode"));
    const std::string answerId = answer->Header.Get("X-Orvane-Upload-Id");
    if (rate < 3 && chunkSize_ > MiB) {
        if (texts_ == Texts::ById)
            hvlog::LogWarn("Upload transfer Rate %.f KB/s. fileSize:%d LocalFilePath:%s "
                           "CloudFilePath:%s Request-Id:%s",
                           rate, chunkSize_, localPath_, cloudPath_, resp_.HvCFSReqId);
        else
            hvlog::LogWarn("Upload transfer Rate %.f KB/s. chunkSize: %d LocalFilePath:%s "
                           "CloudFilePath:%s chunkNum:%d Offset:%d uploadId:%s Request-Id:%s",
                           rate, chunkSize_, localPath_, cloudPath_, chunkNum_, offset_, answerId,
                           resp_.HvCFSReqId);
    }
    if (chunkNum_ > 0 && chunkNum_ % 10 == 0)
        hvlog::LogInfo("Completed uploadId:%s chunkNum:%d chunkSize:%d ", id_text(), chunkNum_,
                       chunkSize_);
    auto [body, rerr] = ReadAnswerBody(*counted_);
    if (rerr)
        resp_.HvError = rerr;

    const int status = resp_.HvStatus;
    if (status != 200 && status != 201) {
        resp_.HvResponseBody = std::make_shared<hvtype::Bytes>(body);
        cfsSetOrvaneErrorCode(resp_);
        if (texts_ == Texts::ById)
            hvlog::LogError(-1, "URL %s, CFS Request ID %s, HTTP Status %d, Resp %+v, BODY %+v",
                            req_->HvReqUrl, resp_.HvCFSReqId, status, hvhttp::Describe(*answer),
                            body);
        else
            hvlog::LogWarn("CFS Request ID %s, HTTP Status %d, BODY %+v",
                           answer->Header.Get("X-Orvane-Request-Id"), status, body);
        return;
    }
    if (rerr) {
        hvlog::LogErrorMsg(rerr, "status:%d. Failed to read response from CFS for %s.", status,
                           cloudPath_);
        return;
    }
    if (req_->HvExpectHeaders) {
        resp_.HvHeaders.emplace();
        for (const std::string &name : *req_->HvExpectHeaders) {
            std::string v = answer->Header.Get(name);
            if (!v.empty())
                (*resp_.HvHeaders)[name] = std::move(v);
        }
    }
    if (chunkNum_ == 1 && !lastChunk_) {
        if (uploadId_)
            *uploadId_ = answerId;
        return;
    }
    if (chunkNum_ != 0 && !lastChunk_)
        return;  // a middle chunk's answer only repeats the upload id
    hvtype::CFSCreateFileResponse created;
    if (hverr::error err = hvtype::Unmarshal(body, created)) {
        if (texts_ == Texts::ById) {
            hvlog::LogErrorMsg(err, "JSON unmarshal for %s.", cloudPath_);
            hvlog::LogInfo("%s", body);
        } else {
            hvlog::LogErrorMsg(err, "JSON unmarshal for %s. body:%s", cloudPath_, body);
        }
        resp_.HvError = err;
        return;
    }
    created.Path = CleanCloudPath(cloudPath_);
    resp_.HvResponse = std::move(created);
}

hvtype::CFSResponse ChunkSend::finish()
{
    if (counted_)
        counted_->Close();
    if (pipe_.reader)
        pipe_.reader->Close();
    if (logged_request_)
        LogCFSResponse(resp_, loc_);
    if (transmitComplete_)
        transmitComplete_->Done();
    return std::move(resp_);
}

}  // namespace

hvtype::CFSResponse sendChunk(hvtype::CFSRequest apireq, const std::string &cloudPath,
                              const std::string &localPath, int64_t chunkSize, int64_t chunkNum,
                              bool lastChunk, int64_t offset, std::string *uploadId,
                              tpool::ORVANEThreadPool &tp, hvchan::WaitGroup *transmitComplete,
                              bool isVariableChunkUpload, ov::source_location loc)
{
    return ChunkSend(Texts::Chunk, std::move(apireq), cloudPath, localPath, chunkSize, chunkNum,
                     lastChunk, offset, uploadId, tp, transmitComplete, isVariableChunkUpload, loc)
        .Run();
}

hvtype::CFSResponse sendFileById(hvtype::CFSRequest apireq, const std::string &cloudPath,
                                 const std::string &localPath, int64_t fileSize,
                                 tpool::ORVANEThreadPool &tp, ov::source_location loc)
{
    return ChunkSend(Texts::ById, std::move(apireq), cloudPath, localPath, fileSize, 0, false, 0,
                     nullptr, tp, nullptr, false, loc)
        .Run();
}

}  // namespace cfsapi
