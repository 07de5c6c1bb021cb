// The whole-file upload by parent id and the chunked upload.
//
// A chunked upload, from the calling task's side:
//   prepared   URL, API name and the two answer headers to keep are set
//   opened     fresh: chunk 1 confirmed and the resume record created with
//              its checksum; resumed: upload id and chunk size read from the
//              record (chunk 1 is not sent again)
//   pass       every chunk between the first and the last that the record
//              does not hold is queued as a job; the task waits until the
//              completion group is zero, then checks the record; missing
//              chunks start another pass (at most four in all, then 408)
//   closed     the last chunk is sent from the task and its checksum
//              recorded; the service's checksum of checksums must equal the
//              one computed from the record
// Invariants: the group counts exactly the queued jobs that have not yet
// recorded their outcome; the upload id is written (by chunk 1's send)
// before any job exists and only read afterwards.
#include "cfsapi/file_upload.h"

#include <algorithm>
#include <memory>

#include <openssl/sha.h>

#include "cfsapi/cfsapi.h"
#include "cfsapi/chunk_queue.h"
#include "cfsapi/chunk_upload_mgr.h"
#include "cfsapi/cloudpath.h"
#include "cfsapi/fsops.h"
#include "cfsapi/upload.h"
#include "hvassert/hvassert.h"
#include "hvchan/waitgroup.h"
#include "hvfmt/hvfmt.h"
#include "hvlog/hvlog.h"
#include "hvsys/hvsys.h"
#include "hvurl/hvurl.h"
#include "hvutil/hvutil.h"
#include "ov_hex.h"

namespace cfsapi {

namespace {

constexpr int64_t MiB = 1048576;

bool created(int status) { return status == 200 || status == 201; }

std::string relative(const std::string &cloudPath)
{
    return !cloudPath.empty() && cloudPath[0] == '/' ? cloudPath.substr(1) : cloudPath;
}

std::string body_text(const hvtype::CFSResponse &r)
{
    return r.HvResponseBody ? std::string(r.HvResponseBody->begin(), r.HvResponseBody->end())
                            : std::string();
}

std::string sha512_hex(const std::string &text)
{
    unsigned char md[SHA512_DIGEST_LENGTH];
    SHA512(reinterpret_cast<const unsigned char *>(text.data()), text.size(), md);
    return ov_hex(md);
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

}  // namespace

hvtype::CFSResponse CFSCreateFileById(hvtype::CFSRequest apireq, const std::string &cloudPath,
                                      const std::string &localPath, const std::string &parentFid,
                                      std::string *newParentId, tpool::ORVANEThreadPool &tp)
{
    hvtype::CFSResponse resp;
    resp.HvStatus = 500;
    auto st = hvsys::HvStat(localPath);
    if (st.err || !st.value) {
        hvassert::HVGO_DEBUG_ASSERT("da:CFSCreateFileById:0", false);
        hvlog::LogErrorMsg(st.err ? st.err : hverr::error::New("no such file"), "Failed to stat %s",
                           localPath);
        return resp;
    }
    const int64_t size = st.value->Size;
    auto [url, err] = hvurl::URLJoin(apireq.HvUrl, {"/api/v1/fs-content/ids/folder/", parentFid});
    if (err) {
        hvlog::LogErrorMsg(err, "Failed to construct url");
        resp.HvError = err;
        return resp;
    }
    hvtype::CFSRequest req = apireq;
    req.HvReqUrl = url;
    req.HvAPIName = "upload_file:id";
    resp = sendFileById(std::move(req), cloudPath, localPath, size, tp);
    // The path the upload by path takes: the cloud path without its leading
    // "/" (a path given without one is taken as it is). Nothing is left of
    // "" or "/": no file goes there.
    const std::string byPath = relative(cloudPath);
    if (resp.HvError || resp.HvStatus != 404 || byPath.empty())
        return resp;

    // The service does not know the folder id: the file goes by its path.
    const hvtype::CFSResponse first = std::move(resp);
    resp = CFSCreateFileByPath(apireq, byPath, localPath, size, tp);
    if (resp.HvError)
        return resp;
    if (!created(resp.HvStatus)) {
        hvlog::LogError(-1, "CFS Request ID %s, HTTP Status %d, Resp %+v, BODY %+v",
                        resp.HvCFSReqId, resp.HvStatus,
                        hvfmt::Sprintf("{StatusCode:%d}", first.HvStatus), body_text(first));
        return resp;
    }
    hvtype::CFSResponse l = CFSListFolderByPath(apireq, ParentCloudPath(cloudPath), 0);
    if (!l.HvError && l.HvStatus == 200 && newParentId) {
        if (const auto *f = l.Response<hvtype::CFSListFolderResponse>())
            *newParentId = f->FolderId;
    }
    return resp;
}

namespace {

// What a chunked upload shares with its jobs.
struct LargeUpload {
    std::string uploadId;
    hvchan::WaitGroup group;
    std::shared_ptr<std::atomic<int64_t>> total = std::make_shared<std::atomic<int64_t>>(0);
};

void progress(const hvdanotify::HvDaNotify &notifier, void *driveId, const std::string &cloudPath,
              int64_t fileSize, int64_t total)
{
    if (notifier.empty() || !driveId || !notifier.HvDanFupldProgress)
        return;
    const uint64_t status = notifier.HvDanFupldStatusActive ? notifier.HvDanFupldStatusActive() : 0;
    notifier.HvDanFupldProgress(driveId, cloudPath, fileSize, total, status);
}

// One chunked upload as its steps share it.
struct ChunkedUpload {
    hvtype::CFSRequest req;
    const std::string &cloudPath, &localPath;
    int64_t fileSize;
    const std::string &txid;
    tpool::ORVANEThreadPool &chunkTp, &uploadTp;
    const hvdanotify::HvDaNotify &notifier;
    void *driveId;
    std::shared_ptr<LargeUpload> shared = std::make_shared<LargeUpload>();
    int64_t chunkSize = 0;
    bool vcu = false;
    bool fresh = true;  // no chunk of a pass can have been recorded before
    // The last chunk: its number, bytes and offset, found by the passes.
    int64_t lastNum = 2, lastPiece = 0, lastOffset = 0;

    int version() const { return vcu ? 4 : 2; }
};

// Prepared: the chunked URL, the API name and the two answer headers to
// keep. False with the error in resp when the URL cannot be made.
bool prepareChunked(ChunkedUpload &u, hvtype::CFSResponse &resp)
{
    auto [url, uerr] =
        hvurl::URLJoin(u.req.HvUrl, {"/api/v1/fs-content-chunked/", relative(u.cloudPath)});
    if (uerr) {
        hvlog::LogErrorMsg(uerr, "Failed to construct url %s", u.cloudPath);
        resp.HvError = uerr;
        return false;
    }
    u.req.HvReqUrl = url;
    u.req.HvAPIName = "upload_file:chunked";
    u.req.HvExpectHeaders =
        std::vector<std::string>{"X-Orvane-Chunk-Sha512-Checksum", "X-Sha512-Checksum"};
    return true;
}

// A file of one chunk is finished by chunk 1 itself: the service's checksum
// of checksums must be the one of that chunk alone.
void checkSoleChunk(const ChunkedUpload &u, const std::string &sumText, hvtype::CFSResponse &resp)
{
    // The one chunk's size is the file's.
    const std::string expected =
        hvfmt::Sprintf("%d-%d-%d-%s", u.version(), 1, u.fileSize, sha512_hex(lower(sumText)));
    auto it = resp.HvHeaders->find("X-Sha512-Checksum");
    const std::string returned = it != resp.HvHeaders->end() ? it->second : "";
    if (returned != expected) {
        hvlog::LogInfo("cksum of cksum for txid:%s differ calculated:%s returned %s", u.txid,
                       expected, returned);
        resp.HvStatus = 500;
    }
}

// Opened, fresh: chunk 1 sent from the task and confirmed with its
// checksum, and the resume record created. False when the upload ends here
// (a failure, or a file of one chunk), with the answer in resp.
bool openWithFirstChunk(ChunkedUpload &u, hvtype::CFSResponse &resp)
{
    u.chunkSize = getChunkSize(u.fileSize);
    u.vcu = VariableChunkUploadEnabled.load() && u.fileSize >= 128 * MiB;
    const bool alone = u.chunkSize >= u.fileSize;
    // A file that fits in one chunk (a variable upload of exactly one chunk)
    // is finished by chunk 1 itself, sent as the last chunk.
    resp = sendChunk(u.req, u.cloudPath, u.localPath, std::min(u.chunkSize, u.fileSize), 1, alone,
                     0, &u.shared->uploadId, u.uploadTp, nullptr, u.vcu);
    if (resp.HvStatus != 200 && !(alone && created(resp.HvStatus)))
        return false;
    u.shared->total->fetch_add(std::min(u.chunkSize, u.fileSize));
    if (!u.notifier.empty() && u.driveId)
        progress(u.notifier, u.driveId, u.cloudPath, u.fileSize, u.shared->total->load());
    std::string sumText;
    if (resp.HvHeaders) {
        auto it = resp.HvHeaders->find("X-Orvane-Chunk-Sha512-Checksum");
        if (it != resp.HvHeaders->end())
            sumText = it->second;
    }
    if (!resp.HvHeaders || !resp.HvHeaders->count("X-Orvane-Chunk-Sha512-Checksum")) {
        hvlog::LogWarn("Did not find checksum for chunk 1 txid %s", u.txid);
        resp.HvStatus = 500;
        return false;
    }
    std::vector<uint8_t> sum;
    if (!decodeHexChecksum(sumText, &sum)) {
        hvlog::LogWarn("Unable to decode cksum %s txid %s", sumText, u.txid);
        resp.HvStatus = 500;
        return false;
    }
    if (alone) {
        checkSoleChunk(u, sumText, resp);
        return false;
    }
    if (chunkUploadMgr.CreateNewUpload(u.shared->uploadId, u.chunkSize, u.txid, sum, u.vcu)) {
        resp.HvStatus = 500;
        return false;
    }
    return true;
}

// Opened, resumed: the upload id, chunk size and chunking kind from the
// resume record; chunk 1 is not sent again. False (status 500) for a
// record without a usable chunk size.
bool openFromRecord(ChunkedUpload &u, const std::string &storedId, int64_t storedSize,
                    bool storedVcu)
{
    hvlog::LogInfo("Detected a retransmit for %s txid", u.txid);
    u.shared->uploadId = storedId;
    u.chunkSize = storedSize;
    if (u.chunkSize <= 0) {  // a record without a usable chunk size cannot be resumed
        hvlog::LogError(-1, "uploadId:%s, txid:%s, chunkSize:%d", u.shared->uploadId, u.txid,
                        u.chunkSize);
        return false;
    }
    u.vcu = storedVcu;
    u.fresh = false;
    return true;
}

// The job of one chunk between the first and the last.
std::shared_ptr<CFSChunkQueueWI> middleChunkJob(ChunkedUpload &u, int64_t num, int64_t piece,
                                                int64_t offset)
{
    auto job = std::make_shared<CFSChunkQueueWI>();
    hvCopyAPIReq(job->cfsChunkQApiReq, u.req);
    hvDebugValidateAPIRequest(job->cfsChunkQApiReq, u.req);
    job->cfsChunkQCloudPath = u.cloudPath;
    job->cfsChunkQLocalPath = u.localPath;
    job->cfsChunkQChunkSize = piece;
    job->cfsChunkQChunkNum = num;
    job->cfsChunkQLastChunk = false;
    job->cfsChunkQOffset = offset;
    job->cfsChunkQUploadId = &u.shared->uploadId;
    job->cfsChunkTxid = u.txid;
    job->cfsChunkQXmitComplete = &u.shared->group;
    job->cfsChunkQtp = &u.uploadTp;
    job->cfsChunkQIsVCU = u.vcu;
    job->cfsChunkQDanotifyCB =
        getChunkQDanotifyCB(u.cloudPath, u.fileSize, piece, u.shared->total, u.notifier, u.driveId);
    job->cfsChunkQKeep = u.shared;
    return job;
}

// One pass: every chunk between the first and the last that the record
// does not hold is queued as a job, and the task waits for the group. The
// last chunk's number, bytes and offset are noted for the close. False when
// the upload ends here, with the answer in resp.
bool queueMiddleChunks(ChunkedUpload &u, hvtype::CFSResponse &resp)
{
    const int64_t numChunks = (u.fileSize + u.chunkSize - 1) / u.chunkSize;
    int64_t remaining = u.fileSize - u.chunkSize;
    hvlog::LogInfo("txid:%s, uploadId:%s chunkNum:%d of %d chunkSize:%d fileSize:%d, "
                   "remainingSize:%d",
                   u.txid, u.shared->uploadId, 1, numChunks, u.chunkSize, u.fileSize, remaining);
    int64_t k;
    for (k = 2; remaining > 0; k++) {
        const int64_t piece = std::min(remaining, u.chunkSize);
        const int64_t offset = u.chunkSize * (k - 1);
        if (piece == remaining) {
            u.lastPiece = piece;
            u.lastOffset = offset;
            break;
        }
        if (!u.fresh) {
            auto done = chunkUploadMgr.VerifyChunkUploaded(u.txid, u.chunkSize, k);
            if (done.err) {
                hvlog::LogErrorMsg(done.err, "uploadId:%s, txid:%s, chunkNum:%d",
                                   u.shared->uploadId, u.txid, k);
                resp.HvStatus = 500;
                return false;
            }
            if (done.value) {
                hvlog::LogInfo("txid:%s Chunk %d already uploaded", u.txid, k);
                remaining -= piece;
                continue;
            }
        }
        auto job = middleChunkJob(u, k, piece, offset);
        u.shared->group.Add(1);
        if (hverr::error qerr = u.chunkTp.OVQueueWork(job)) {
            u.shared->group.Done();
            hvlog::LogErrorMsg(qerr, "Could not queue chunked upload work item %s",
                               job->Describe());
            resp.HvError = qerr;
            resp.HvStatus = 410;
            return false;
        }
        remaining -= piece;
    }
    u.lastNum = k;
    hvlog::LogInfo("Waiting for intermediate chunks to finish txid:%s", u.txid);
    u.shared->group.Wait();
    return true;
}

// The passes: another one while the record misses a chunk, at most four
// in all, then 408. False when the upload ends here, with the answer in resp.
bool passMiddleChunks(ChunkedUpload &u, hvtype::CFSResponse &resp)
{
    for (int passesLeft = 3;; passesLeft--) {
        if (!queueMiddleChunks(u, resp))
            return false;
        hverr::error missing = chunkUploadMgr.VerifyAllChunksUploaded(u.txid, u.lastNum - 1).err;
        if (!missing)
            return true;
        if (passesLeft <= 0) {
            resp.HvStatus = 408;
            return false;
        }
        hvlog::LogErrorMsg(missing, "All chunks not uploaded for txid:%s", u.txid);
        u.fresh = false;
    }
}

// Closed: the last chunk sent from the task and its checksum recorded; the
// service's checksum of checksums must equal the one computed from the
// record. A 403 on the last chunk drops the record.
hvtype::CFSResponse closeWithLastChunk(ChunkedUpload &u, int64_t start)
{
    hvtype::CFSResponse resp =
        sendChunk(u.req, u.cloudPath, u.localPath, u.lastPiece, u.lastNum, true, u.lastOffset,
                  &u.shared->uploadId, u.uploadTp, nullptr, u.vcu);
    const double rate = (double)u.fileSize * 976562.5 /
                        (double)std::max<int64_t>(1, hvutil::CurTimeInNanoSec() - start);
    hvlog::LogInfo("Upload transfer Rate %.f KB/s. fileSize:%d LocalFilePath:%s CloudFilePath:%s "
                   "uploadId %s Request-Id:%s",
                   rate, u.fileSize, u.localPath, u.cloudPath, u.shared->uploadId, resp.HvCFSReqId);
    if (!created(resp.HvStatus)) {
        hvlog::LogError(resp.HvStatus,
                        "Error sending last chunk txid %s, uploadId %s CloudFilePath %s.", u.txid,
                        u.shared->uploadId, u.cloudPath);
        if (resp.HvStatus == 403)
            chunkUploadMgr.RemoveUploadIdByKey(u.txid);
        return resp;
    }
    u.shared->total->fetch_add(u.lastPiece);
    markChunkUploaded(u.txid, u.lastNum, resp);
    auto all = chunkUploadMgr.VerifyAllChunksUploaded(u.txid, u.lastNum);
    if (all.err) {
        hvlog::LogErrorMsg(all.err, "All intermediate chunks not uploaded txid:%s", u.txid);
        resp.HvStatus = 500;
        return resp;
    }
    const std::string expected =
        hvfmt::Sprintf("%d-%d-%d-%s", u.version(), u.lastNum, u.chunkSize, all.value);
    std::string returned;
    if (resp.HvHeaders) {
        auto it = resp.HvHeaders->find("X-Sha512-Checksum");
        if (it != resp.HvHeaders->end())
            returned = it->second;
    }
    if (returned != expected) {
        hvlog::LogInfo("cksum of cksum for txid:%s differ calculated:%s returned %s", u.txid,
                       expected, returned);
        resp.HvStatus = 500;
    }
    return resp;
}

}  // namespace

hvtype::CFSResponse CFSUploadLargeFile(hvtype::CFSRequest apireq, const std::string &cloudPath,
                                       const std::string &localPath, int64_t fileSize,
                                       const std::string &txid, tpool::ORVANEThreadPool &chunkTp,
                                       tpool::ORVANEThreadPool &uploadTp,
                                       const hvdanotify::HvDaNotify &notifier, void *driveId)
{
    hvtype::CFSResponse resp;
    resp.HvStatus = 500;
    ChunkedUpload u{std::move(apireq), cloudPath, localPath, fileSize, txid,
                    chunkTp,           uploadTp,  notifier,  driveId};
    if (!prepareChunked(u, resp))
        return resp;
    const int64_t start = hvutil::CurTimeInNanoSec();

    auto [storedId, storedSize, storedVcu] = chunkUploadMgr.GetUploadIdIfExists(txid);
    const bool opened = storedId.empty() ? openWithFirstChunk(u, resp)
                                         : openFromRecord(u, storedId, storedSize, storedVcu);
    if (!opened || !passMiddleChunks(u, resp))
        return resp;
    return closeWithLastChunk(u, start);
}

}  // namespace cfsapi
