/*
 * Sends one queued chunk of an upload per job and records the outcome. A job copies its request,
 * hands it to sendChunk and, on status 200, decodes the checksum header into the resume record
 * through chunkUploadMgr before it reports progress. The completion group is lowered last, so
 * waiters see the record already updated. The request-copy helper strips what a job must not share
 * with its source, and the progress callback adds to an atomic total that several jobs can hold.
 */
#include "cfsapi/chunk_queue.h"

#include <openssl/crypto.h>

#include "cfsapi/chunk_upload_mgr.h"
#include "cfsapi/upload.h"
#include "hvassert/hvassert.h"
#include "hvfmt/hvfmt.h"
#include "hvlog/hvlog.h"
#include "hvutil/hvutil.h"

namespace cfsapi {

// On every false return `out` is left empty, so a caller never sees half-decoded bytes. Empty text
// is accepted and yields no bytes.
bool decodeHexChecksum(const std::string &text, std::vector<uint8_t> *out)
{
    out->clear();
    if (text.empty())
        return true;
    if (text.size() % 2 != 0)
        return false;
    // Two digits make one byte: a SHA-512 text of 128 digits needs 64. The '\0' separator below
    // means that no separators are accepted between the digits.
    out->resize(text.size() / 2);
    size_t n = 0;
    if (OPENSSL_hexstr2buf_ex(out->data(), out->size(), &n, text.c_str(), '\0') != 1) {
        out->clear();
        return false;
    }
    // `n` is the count really written; it can be smaller than the buffer if the text holds an
    // embedded NUL, where the C string ends.
    out->resize(n);
    return true;
}

void markChunkUploaded(const std::string &txid, int64_t chunkNum, const hvtype::CFSResponse &resp)
{
    if (!resp.HvHeaders)
        return;
    auto it = resp.HvHeaders->find("X-Orvane-Chunk-Sha512-Checksum");
    if (it == resp.HvHeaders->end())
        return;
    std::vector<uint8_t> sum;
    // An undecodable checksum is treated like a missing one: the slot stays unfilled although the
    // send returned 200.
    if (!decodeHexChecksum(it->second, &sum)) {
        hvlog::LogWarn("Unable to decode cksum %s", it->second);
        return;
    }
    // A failed update leaves the slot empty; the upload's check finds it.
    (void)chunkUploadMgr.UpdateChunkCompletionStatus(txid, chunkNum, sum);
}

std::string CFSChunkQueueWI::Describe() const
{
    return hvfmt::Sprintf("CFSChunkQueueWI{txid:%s chunkNum:%d offset:%d chunkSize:%d last:%v "
                          "vcu:%v uploadId:%s LocalFilePath:%s CloudFilePath:%s}",
                          cfsChunkTxid, cfsChunkQChunkNum, cfsChunkQOffset, cfsChunkQChunkSize,
                          cfsChunkQLastChunk, cfsChunkQIsVCU,
                          cfsChunkQUploadId ? *cfsChunkQUploadId : std::string("null"),
                          cfsChunkQLocalPath, cfsChunkQCloudPath);
}

void CFSChunkQueueWI::WorkerFunction(tpool::ORVANEThreadPool &pool)
{
    // The job's share of the group goes down once, on every way out, and only
    // after the chunk's checksum is recorded: the send is given no group.
    struct Lower {
        hvchan::WaitGroup *g;
        ~Lower()
        {
            if (g)
                g->Done();
        }
    } lower{cfsChunkQXmitComplete};

    // Queued jobs still run through here after the pool is destroyed; returning early sends
    // nothing, yet `lower` still releases the waiter.
    if (pool.OVThreadPoolDestroyed()) {
        hvlog::LogInfo("Detected chunkQ threadpool destroyed, exiting");
        return;
    }
    // sendChunk consumes its request, so it gets a copy and the job's own record stays intact.
    hvtype::CFSRequest req = cfsChunkQApiReq;
    hvtype::CFSResponse resp =
        sendChunk(std::move(req), cfsChunkQCloudPath, cfsChunkQLocalPath, cfsChunkQChunkSize,
                  cfsChunkQChunkNum, cfsChunkQLastChunk, cfsChunkQOffset, cfsChunkQUploadId,
                  *cfsChunkQtp, nullptr, cfsChunkQIsVCU);
    if (resp.HvStatus == 200) {
        markChunkUploaded(cfsChunkTxid, cfsChunkQChunkNum, resp);
        if (cfsChunkQDanotifyCB)
            cfsChunkQDanotifyCB();
        return;
    }
    // A failed chunk is not queued again here; its only traces are this line and the unfilled
    // checksum slot.
    hvlog::LogInfo("ERROR:%s. Failed to send chunk %d upload-id %s", resp.ErrorMsg(),
                   cfsChunkQChunkNum, cfsChunkQUploadId ? *cfsChunkQUploadId : std::string("null"));
}

// `src` is taken by value, so the caller's record is untouched unless it is moved in.
void hvCopyAPIReq(hvtype::CFSRequest &dst, hvtype::CFSRequest src)
{
    // The record's maps and lists are values: the copy already owns its own.
    dst = std::move(src);
    dst.HvReqBody.reset();
    dst.HvExpectBody.reset();
    dst.HvClient.reset();
}

void hvDebugValidateAPIRequest(const hvtype::CFSRequest &newReq, const hvtype::CFSRequest &src)
{
    hvassert::HVGO_DEBUG_ASSERT("da:hvDebugValidateAPIRequest:0", &newReq != &src);
    hvassert::HVGO_DEBUG_ASSERT("da:hvDebugValidateAPIRequest:1", !newReq.HvReqBody.has_value());
    hvassert::HVGO_DEBUG_ASSERT("da:hvDebugValidateAPIRequest:2", !newReq.HvExpectBody.has_value());
    hvassert::HVGO_DEBUG_ASSERT("da:hvDebugValidateAPIRequest:3", !newReq.HvClient);
    hvassert::HVGO_DEBUG_ASSERT(
        "da:hvDebugValidateAPIRequest:4",
        hvutil::HvCompareDistinctArrayInt(newReq.HvSkipCFSErrors, src.HvSkipCFSErrors));
    // Stands in for an absent header list, so absent and empty compare alike.
    static const std::vector<std::string> none;
    hvassert::HVGO_DEBUG_ASSERT("da:hvDebugValidateAPIRequest:5",
                                hvutil::HvCompareDistinctArrayString(
                                    newReq.HvExpectHeaders ? *newReq.HvExpectHeaders : none,
                                    src.HvExpectHeaders ? *src.HvExpectHeaders : none));
    hvassert::HVGO_DEBUG_ASSERT(
        "da:hvDebugValidateAPIRequest:6",
        hvutil::HvCompareDistinctMapsStringString(newReq.HvHeaders, src.HvHeaders));
    hvassert::HVGO_DEBUG_ASSERT(
        "da:hvDebugValidateAPIRequest:7",
        hvutil::HvCompareDistinctMapsStringString(newReq.HvQueryParams, src.HvQueryParams));
}

// The callback captures copies, including a share of the total, so it may outlive this call;
// `driveId` is a bare pointer that the caller must keep valid.
std::function<void()> getChunkQDanotifyCB(const std::string &cloudPath, int64_t fileSize,
                                          int64_t chunkSize,
                                          std::shared_ptr<std::atomic<int64_t>> uploaded,
                                          hvdanotify::HvDaNotify notifier, void *driveId)
{
    return [=]() {
        if (notifier.empty() || !driveId)
            return;
        // fetch_add returns the old value, so the size is added again: with 8 counted and a chunk
        // of 4, it returns 8 and `total` is 12. Parallel jobs each get their own total, but may
        // report them out of order.
        const int64_t total = uploaded->fetch_add(chunkSize) + chunkSize;
        const uint64_t status =
            notifier.HvDanFupldStatusActive ? notifier.HvDanFupldStatusActive() : 0;
        // The chunk is already counted by now, even when no progress function is set.
        if (notifier.HvDanFupldProgress)
            notifier.HvDanFupldProgress(driveId, cloudPath, fileSize, total, status);
    };
}

}  // namespace cfsapi
