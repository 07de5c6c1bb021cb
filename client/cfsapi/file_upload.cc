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
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : md) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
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

}  // namespace

hvtype::CFSResponse CFSUploadLargeFile(hvtype::CFSRequest apireq, const std::string &cloudPath,
                                       const std::string &localPath, int64_t fileSize,
                                       const std::string &txid, tpool::ORVANEThreadPool &chunkTp,
                                       tpool::ORVANEThreadPool &uploadTp,
                                       const hvdanotify::HvDaNotify &notifier, void *driveId)
{
    hvtype::CFSResponse resp;
    resp.HvStatus = 500;
    hvtype::CFSRequest req = std::move(apireq);
    auto [url, uerr] =
        hvurl::URLJoin(req.HvUrl, {"/api/v1/fs-content-chunked/", relative(cloudPath)});
    if (uerr) {
        hvlog::LogErrorMsg(uerr, "Failed to construct url %s", cloudPath);
        resp.HvError = uerr;
        return resp;
    }
    req.HvReqUrl = url;
    req.HvAPIName = "upload_file:chunked";
    req.HvExpectHeaders =
        std::vector<std::string>{"X-Orvane-Chunk-Sha512-Checksum", "X-Sha512-Checksum"};
    const int64_t start = hvutil::CurTimeInNanoSec();

    auto shared = std::make_shared<LargeUpload>();
    std::string &uploadId = shared->uploadId;
    const bool showProgress = !notifier.empty() && driveId;

    auto [storedId, storedSize, storedVcu] = chunkUploadMgr.GetUploadIdIfExists(txid);
    int64_t chunkSize = 0;
    bool vcu = false;
    bool fresh = true;
    if (!storedId.empty()) {
        hvlog::LogInfo("Detected a retransmit for %s txid", txid);
        uploadId = storedId;
        chunkSize = storedSize;
        if (chunkSize <= 0) {  // a record without a usable chunk size cannot be resumed
            hvlog::LogError(-1, "uploadId:%s, txid:%s, chunkSize:%d", uploadId, txid, chunkSize);
            return resp;
        }
        vcu = storedVcu;
        fresh = false;
    } else {
        chunkSize = getChunkSize(fileSize);
        vcu = VariableChunkUploadEnabled.load() && fileSize >= 128 * MiB;
        const bool alone = chunkSize >= fileSize;
        // A file that fits in one chunk (a variable upload of exactly one
        // chunk) is finished by chunk 1 itself, sent as the last chunk.
        resp = sendChunk(req, cloudPath, localPath, std::min(chunkSize, fileSize), 1, alone, 0,
                         &uploadId, uploadTp, nullptr, vcu);
        if (resp.HvStatus != 200 && !(alone && created(resp.HvStatus)))
            return resp;
        shared->total->fetch_add(std::min(chunkSize, fileSize));
        if (showProgress)
            progress(notifier, driveId, cloudPath, fileSize, shared->total->load());
        std::string sumText;
        if (resp.HvHeaders) {
            auto it = resp.HvHeaders->find("X-Orvane-Chunk-Sha512-Checksum");
            if (it != resp.HvHeaders->end())
                sumText = it->second;
        }
        if (!resp.HvHeaders || !resp.HvHeaders->count("X-Orvane-Chunk-Sha512-Checksum")) {
            hvlog::LogWarn("Did not find checksum for chunk 1 txid %s", txid);
            resp.HvStatus = 500;
            return resp;
        }
        std::vector<uint8_t> sum;
        if (!decodeHexChecksum(sumText, &sum)) {
            hvlog::LogWarn("Unable to decode cksum %s txid %s", sumText, txid);
            resp.HvStatus = 500;
            return resp;
        }
        if (alone) {
            // The one chunk's size is the file's.
            const std::string expected =
                hvfmt::Sprintf("%d-%d-%d-%s", vcu ? 4 : 2, 1, fileSize, sha512_hex(lower(sumText)));
            auto it = resp.HvHeaders->find("X-Sha512-Checksum");
            const std::string returned = it != resp.HvHeaders->end() ? it->second : "";
            if (returned != expected) {
                hvlog::LogInfo("cksum of cksum for txid:%s differ calculated:%s returned %s", txid,
                               expected, returned);
                resp.HvStatus = 500;
            }
            return resp;
        }
        if (chunkUploadMgr.CreateNewUpload(uploadId, chunkSize, txid, sum, vcu)) {
            resp.HvStatus = 500;
            return resp;
        }
    }
    const int version = vcu ? 4 : 2;

    int passesLeft = 3;
    int64_t k = 2, lastPiece = 0, lastOffset = 0;
    for (;;) {
        const int64_t numChunks = (fileSize + chunkSize - 1) / chunkSize;
        int64_t remaining = fileSize - chunkSize;
        hvlog::LogInfo("txid:%s, uploadId:%s chunkNum:%d of %d chunkSize:%d fileSize:%d, "
                       "remainingSize:%d",
                       txid, uploadId, 1, numChunks, chunkSize, fileSize, remaining);
        for (k = 2; remaining > 0; k++) {
            const int64_t piece = std::min(remaining, chunkSize);
            const int64_t offset = chunkSize * (k - 1);
            if (piece == remaining) {
                lastPiece = piece;
                lastOffset = offset;
                break;
            }
            if (!fresh) {
                auto done = chunkUploadMgr.VerifyChunkUploaded(txid, chunkSize, k);
                if (done.err) {
                    hvlog::LogErrorMsg(done.err, "uploadId:%s, txid:%s, chunkNum:%d", uploadId,
                                       txid, k);
                    resp.HvStatus = 500;
                    return resp;
                }
                if (done.value) {
                    hvlog::LogInfo("txid:%s Chunk %d already uploaded", txid, k);
                    remaining -= piece;
                    continue;
                }
            }
            auto job = std::make_shared<CFSChunkQueueWI>();
            hvCopyAPIReq(job->cfsChunkQApiReq, req);
            hvDebugValidateAPIRequest(job->cfsChunkQApiReq, req);
            job->cfsChunkQCloudPath = cloudPath;
            job->cfsChunkQLocalPath = localPath;
            job->cfsChunkQChunkSize = piece;
            job->cfsChunkQChunkNum = k;
            job->cfsChunkQLastChunk = false;
            job->cfsChunkQOffset = offset;
            job->cfsChunkQUploadId = &uploadId;
            job->cfsChunkTxid = txid;
            job->cfsChunkQXmitComplete = &shared->group;
            job->cfsChunkQtp = &uploadTp;
            job->cfsChunkQIsVCU = vcu;
            job->cfsChunkQDanotifyCB =
                getChunkQDanotifyCB(cloudPath, fileSize, piece, shared->total, notifier, driveId);
            job->cfsChunkQKeep = shared;
            shared->group.Add(1);
            if (hverr::error qerr = chunkTp.OVQueueWork(job)) {
                shared->group.Done();
                hvlog::LogErrorMsg(qerr, "Could not queue chunked upload work item %s",
                                   job->Describe());
                resp.HvError = qerr;
                resp.HvStatus = 410;
                return resp;
            }
            remaining -= piece;
        }
        hvlog::LogInfo("Waiting for intermediate chunks to finish txid:%s", txid);
        shared->group.Wait();
        hverr::error missing = chunkUploadMgr.VerifyAllChunksUploaded(txid, k - 1).err;
        if (!missing)
            break;
        if (passesLeft <= 0) {
            resp.HvStatus = 408;
            return resp;
        }
        hvlog::LogErrorMsg(missing, "All chunks not uploaded for txid:%s", txid);
        fresh = false;
        passesLeft--;
    }

    resp = sendChunk(req, cloudPath, localPath, lastPiece, k, true, lastOffset, &uploadId, uploadTp,
                     nullptr, vcu);
    const double rate = (double)fileSize * 976562.5 /
                        (double)std::max<int64_t>(1, hvutil::CurTimeInNanoSec() - start);
    hvlog::LogInfo("Upload transfer Rate %.f KB/s. fileSize:%d LocalFilePath:%s CloudFilePath:%s "
                   "uploadId %s Request-Id:%s",
                   rate, fileSize, localPath, cloudPath, uploadId, resp.HvCFSReqId);
    if (!created(resp.HvStatus)) {
        hvlog::LogError(resp.HvStatus,
                        "Error sending last chunk txid %s, uploadId %s CloudFilePath %s.", txid,
                        uploadId, cloudPath);
        if (resp.HvStatus == 403)
            chunkUploadMgr.RemoveUploadIdByKey(txid);
        return resp;
    }
    shared->total->fetch_add(lastPiece);
    markChunkUploaded(txid, k, resp);
    auto all = chunkUploadMgr.VerifyAllChunksUploaded(txid, k);
    if (all.err) {
        hvlog::LogErrorMsg(all.err, "All intermediate chunks not uploaded txid:%s", txid);
        resp.HvStatus = 500;
        return resp;
    }
    const std::string expected = hvfmt::Sprintf("%d-%d-%d-%s", version, k, chunkSize, all.value);
    std::string returned;
    if (resp.HvHeaders) {
        auto it = resp.HvHeaders->find("X-Sha512-Checksum");
        if (it != resp.HvHeaders->end())
            returned = it->second;
    }
    if (returned != expected) {
        hvlog::LogInfo("cksum of cksum for txid:%s differ calculated:%s returned %s", txid,
                       expected, returned);
        resp.HvStatus = 500;
    }
    return resp;
}

}  // namespace cfsapi
