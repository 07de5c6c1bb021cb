// Streamed uploads: a whole file by its cloud path, one chunk of a chunked
// upload, and the chunk size of a chunked upload.
//
// A send runs on two threads: the caller's performs the HTTP exchange while
// a streaming job (ufsub::CFSUploadFileWI) on the given pool copies the byte
// range into the pipe that is the request body. The body is sent with
// chunked transfer coding (no Content-Length) and is never resent: a send is
// exactly one attempt. A body the job could not complete is aborted, never
// finished as if whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "hvchan/waitgroup.h"
#include "hvtype/hvtype.h"
#include "ov_source_location.h"
#include "tpool/tpool.h"
#include "ufsub/ufsub.h"

namespace cfsapi {

// The chunk-size tables: the chunk size is that of the last row whose file
// size the file reaches.
extern const hvtype::ChunkThresholdsArray ChunkThresholdsArrayObj;
extern const hvtype::ChunkThresholdsArray ChunkThresholdsArrayObjVCU;
// Variable-size chunking; off unless a program turns it on.
extern std::atomic<bool> VariableChunkUploadEnabled;

int64_t getChunkSize(int64_t fileSize);

// How long a send waits for its streaming job to start, in seconds of the
// client's clock (hvclock).
inline constexpr double kUploadStartTimeoutSeconds = 300;

// How the streaming job of a send got going.
struct UploadJobStart {
    enum State { Started, NotQueued, NotStarted };
    State state = Started;
    // NotQueued: the queue's error. NotStarted: the start time-out's, which
    // names the pool.
    hverr::error err;
    int64_t delayNs = 0;       // Started: from the queueing to the start signal
    tpool::ORVANETPInfo pool;  // NotStarted: the pool as the time-out found it
};

// Gives the job a start signal, queues it on `tp` and waits until it has
// started (it then holds a worker of `tp` until it ends). A job that does not
// start within kUploadStartTimeoutSeconds fails that one send, never the
// process: the signal is withdrawn, so should the job start later it ends at
// once, sending nothing. Every send of an upload starts its job here.
UploadJobStart startUploadJob(tpool::ORVANEThreadPool &tp,
                              const std::shared_ptr<ufsub::CFSUploadFileWI> &job);

// The one rule for an answer that came before the streaming job had sent the
// whole range (`sent` of `size` bytes): it may refuse the send, never accept
// it. For a 2xx answer the error "uploaded %d out of requested %d"; none
// otherwise.
hverr::error earlyAnswerError(int status, int64_t sent, int64_t size);

// Uploads the whole local file to the cloud path (relative: no leading
// "/"): POST "api/v1/fs-content/" + path, one form part "file". On success
// HvResponse holds a CFSCreateFileResponse whose Path is "/" + the path.
hvtype::CFSResponse CFSCreateFileByPath(hvtype::CFSRequest req, const std::string &cloudPath,
                                        const std::string &localPath, int64_t fileSize,
                                        tpool::ORVANEThreadPool &tp,
                                        ov::source_location loc = ov::source_location::current());

// Sends `chunkSize` bytes of the local file from `offset` to apireq's
// HvReqUrl (set by the caller, with HvAPIName and, for chunks,
// HvExpectHeaders). chunkNum 0 is a whole file; chunks count from 1. For a
// chunk after the first, *uploadId is sent; chunk 1's answer stores the
// service's upload id there (uploadId may be null: no upload id). The
// streaming job runs on `tp`. `transmitComplete` (middle chunks) is lowered
// once, as the last thing before returning, on every way out.
// Status: the answer's; 500 without one (the job did not start within
// kUploadStartTimeoutSeconds, or the exchange failed) and for a 2xx that
// came before the whole range went out (earlyAnswerError); 410 when the job
// could not be queued or `tp` was shut down before the whole range went out.
hvtype::CFSResponse sendChunk(hvtype::CFSRequest apireq, const std::string &cloudPath,
                              const std::string &localPath, int64_t chunkSize, int64_t chunkNum,
                              bool lastChunk, int64_t offset, std::string *uploadId,
                              tpool::ORVANEThreadPool &tp, hvchan::WaitGroup *transmitComplete,
                              bool isVariableChunkUpload,
                              ov::source_location loc = ov::source_location::current());

// The exchange of the whole-file upload into a folder by id: sendChunk's for
// chunk number 0 (apireq's HvReqUrl and HvAPIName set by the caller), with
// that operation's own log texts, among them the ERROR line of an answer
// other than 200 and 201.
hvtype::CFSResponse sendFileById(hvtype::CFSRequest apireq, const std::string &cloudPath,
                                 const std::string &localPath, int64_t fileSize,
                                 tpool::ORVANEThreadPool &tp,
                                 ov::source_location loc = ov::source_location::current());

}  // namespace cfsapi
