// The jobs of a chunked upload: one per chunk between the first and the
// last, run on the chunk pool. A job reports only through the resume record
// (its chunk's checksum slot is filled, or stays empty) and through the
// upload's completion group, which it lowers exactly once, after the
// chunk's checksum is recorded, so that a caller that has seen the group
// reach zero finds every confirmed chunk in the record.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hvchan/waitgroup.h"
#include "cfsapi/danotify.h"
#include "hvtype/hvtype.h"
#include "tpool/tpool.h"

namespace cfsapi {

class CFSChunkQueueWI : public tpool::ORVANEWorker {
public:
    bool cfsChunkQIsVCU = false;
    bool cfsChunkQLastChunk = false;  // always false for a queued chunk
    int64_t cfsChunkQOffset = 0;
    int64_t cfsChunkQChunkSize = 0;
    int64_t cfsChunkQChunkNum = 0;
    std::string cfsChunkQCloudPath;
    std::string cfsChunkQLocalPath;
    std::string *cfsChunkQUploadId = nullptr;  // the upload's, only read here
    std::string cfsChunkTxid;                  // upload key of the resume record
    hvchan::WaitGroup *cfsChunkQXmitComplete = nullptr;
    tpool::ORVANEThreadPool *cfsChunkQtp = nullptr;  // where the send streams the chunk
    hvtype::CFSRequest cfsChunkQApiReq;              // the job's own copy (hvCopyAPIReq)
    hvtype::CFSResponse *cfsChunkQResp = nullptr;    // unused
    std::function<void()> cfsChunkQDanotifyCB;
    // Keeps the upload id, the group and the total that the references above
    // point into alive while the job may still run: a chunked upload that
    // gives up during a pass does not wait for the jobs it queued.
    std::shared_ptr<void> cfsChunkQKeep;

    void WorkerFunction(tpool::ORVANEThreadPool &pool) override;
    // The job for log lines: its non-secret fields only (never the request
    // record, which holds the credentials).
    std::string Describe() const;
};

// Records the chunk's checksum (answer header X-Orvane-Chunk-Sha512-Checksum)
// in the resume record of `txid`; an answer without it records nothing.
void markChunkUploaded(const std::string &txid, int64_t chunkNum, const hvtype::CFSResponse &resp);

// `dst` becomes `src` with maps and lists of its own (an absent one stays
// absent), no request body, no expected body and no client of its own.
void hvCopyAPIReq(hvtype::CFSRequest &dst, hvtype::CFSRequest src);
// Debug checks of a copy made by hvCopyAPIReq; they never stop anything.
void hvDebugValidateAPIRequest(const hvtype::CFSRequest &newReq, const hvtype::CFSRequest &src);

// The progress callback of one chunk: adds the chunk's size to the shared
// total and reports it, when a notifier and a drive are both given;
// otherwise it does nothing at all.
std::function<void()> getChunkQDanotifyCB(const std::string &cloudPath, int64_t fileSize,
                                          int64_t chunkSize,
                                          std::shared_ptr<std::atomic<int64_t>> uploaded,
                                          hvdanotify::HvDaNotify notifier, void *driveId);

// The hexadecimal text as bytes; false when it is not hexadecimal.
bool decodeHexChecksum(const std::string &text, std::vector<uint8_t> *out);

}  // namespace cfsapi
