// The streaming job of every upload: it copies a byte range of a local file
// into the write end of a request body's pipe while the requester sends the
// request whose body is the read end.
//
// Life of a job (one run):
//   queued     the requester has filled the record, added its headers and
//              queued it; it waits for the start signal before sending.
//   started    the job has added its "Content-Length" entry and handed over
//              the start signal; from here on the request belongs to the
//              requester again. A signal nobody takes (the requester gave up
//              waiting and closed it) ends the job at once: no file is
//              opened, the pipe ends with an error.
//   copying    steps of at most 256 KiB, each waiting until the sender has
//              read it from the pipe; the byte counter grows by whole steps.
//   ended      the file is closed, then the form (closing boundary) and the
//              pipe. A job that copied all `Size` bytes ends the body; any
//              other end (file missing or shorter, read or pipe failure,
//              pool destroyed) ends the pipe with an error, so the transfer
//              aborts and the service never takes a cut body as a whole one.
// Invariants: the counter only grows while copying and never exceeds Size;
// the write end is closed exactly once, on every way out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "hvhttp/hvhttp.h"
#include "tpool/tpool.h"
#include "ufsub/pipe.h"

namespace ufsub {

// The largest copy step: the file is read at most this far ahead of the sender.
inline constexpr int64_t kUploadStep = 262144;

class CFSUploadFileWI : public tpool::ORVANEWorker {
public:
    // Owned by the requester; set to 0 at start, then the bytes of every
    // completed step. Read it once the job ended (WaitEnded).
    std::shared_ptr<std::atomic<int64_t>> BytesUploaded = std::make_shared<std::atomic<int64_t>>(0);
    int64_t Offset = 0;  // first byte of the range in the file
    int64_t Size = 0;    // bytes in the range
    std::string LocalFilePath;
    std::string CloudFilePath;  // its last element names the form part's file
    bool IsDiffSync = false;    // raw bytes into the pipe, no form
    std::shared_ptr<hvhttp::Request> UploadRequest;
    std::shared_ptr<PipeWriteEnd> PipeWriter;
    std::shared_ptr<FormWriter> BodyWriter;  // writes into PipeWriter; unused in raw mode
    tpool::ORVANEChan UploadEventChan;       // the start signal

    void WorkerFunction(tpool::ORVANEThreadPool &pool) override;

    // Blocks until WorkerFunction has returned. A job that is copying ends
    // soon once the pipe's read end is closed.
    void WaitEnded();
    // The job for log lines: its non-secret fields only (never the request,
    // whose headers carry credentials).
    std::string Describe() const;

private:
    void run(tpool::ORVANEThreadPool &pool);

    std::mutex end_mu_;  // guards ended_
    std::condition_variable end_cv_;
    bool ended_ = false;
};

}  // namespace ufsub
