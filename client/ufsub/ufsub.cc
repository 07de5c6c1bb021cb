#include "ufsub/ufsub.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <vector>

#include "hvclock/hvclock.h"
#include "hvlog/hvlog.h"
#include "ov_sys.h"
#include "tdi/tdi.h"

namespace ufsub {
namespace {

// Runs its action when it goes out of scope; the clean-ups of a job run in
// the reverse order of their registration, on every way out.
class Cleanup {
public:
    explicit Cleanup(std::function<void()> fn) : fn_(std::move(fn)) {}
    ~Cleanup() { fn_(); }
    Cleanup(const Cleanup &) = delete;
    Cleanup &operator=(const Cleanup &) = delete;

private:
    std::function<void()> fn_;
};

// One copy step: up to `step` bytes from the file's position into `dst`.
// The bytes moved, and ErrEOF when the file ended first (the bytes read
// before the end have still been written), or the read or write error.
hverr::Result<int64_t> copy_step(int fd, const std::string &path, Writer &dst,
                                 std::vector<char> &buf, int64_t step)
{
    const ov_ssize got = ov_read_full(fd, buf.data(), (ov_size)step);
    if (got < 0)
        return {0, hverr::SysError("read", path, errno)};
    if (got > 0) {
        auto [n, werr] = dst.Write(std::string_view(buf.data(), (size_t)got));
        if (werr)
            return {(int64_t)n, werr};
    }
    if (got < step)
        return {got, hvhttp::ErrEOF};
    return {got, {}};
}

}  // namespace

void CFSUploadFileWI::WorkerFunction(tpool::ORVANEThreadPool &pool)
{
    run(pool);
    {
        std::lock_guard lk(end_mu_);
        ended_ = true;
    }
    end_cv_.notify_all();
}

void CFSUploadFileWI::WaitEnded()
{
    std::unique_lock lk(end_mu_);
    end_cv_.wait(lk, [&] { return ended_; });
}

std::string CFSUploadFileWI::Describe() const
{
    return hvfmt::Sprintf("&ufsub.CFSUploadFileWI{Offset:%d, Size:%d, LocalFilePath:%q, "
                          "CloudFilePath:%q, IsDiffSync:%t}",
                          Offset, Size, LocalFilePath, CloudFilePath, IsDiffSync);
}

void CFSUploadFileWI::run(tpool::ORVANEThreadPool &pool)
{
    const std::string fileName = CloudFilePath.substr(CloudFilePath.rfind('/') + 1);
    BytesUploaded->store(0);

    // Why the body is cut short; empty once every byte of the range went
    // out. The pipe ends with it, so the transfer aborts rather than finish
    // a body that lacks bytes.
    hverr::error cut = hverr::error::New("upload stream ended before it started");
    auto stopped = [&](std::string_view why) {
        return hverr::Errorf("upload stream of %s ended after %d of %d bytes: %s", LocalFilePath,
                             BytesUploaded->load(), Size, why);
    };
    Cleanup closePipe([&] {
        if (cut)
            PipeWriter->CloseWithError(cut);
        else
            PipeWriter->Close();
    });

    tdi::GTFI_ACTION_SLEEP("CFSUploadFileWI:WorkerFunction:1a", 600);
    // Informative only: the transport frames the body itself and never
    // sends this entry (a form body is longer than Size).
    if (UploadRequest)
        UploadRequest->Header.Add("Content-Length", std::to_string(Size));
    if (!tpool::ORVANESignalChannel(UploadEventChan)) {
        // The requester stopped waiting for this job (its send failed on the
        // start time-out): nobody reads the pipe, nothing is sent.
        cut = hverr::error::New("upload stream not started: its send stopped waiting for it");
        return;
    }

    std::shared_ptr<Writer> dst = PipeWriter;
    std::optional<Cleanup> closeForm;
    if (!IsDiffSync) {
        // The closing boundary only ends a complete body.
        closeForm.emplace([&] {
            if (cut)
                return;
            if (hverr::error err = BodyWriter->Close())
                cut = err;
        });
        auto [part, err] = BodyWriter->CreateFormFile("file", fileName);
        if (err) {
            hvlog::LogErrorMsg(err, "cannot initialize part for %s", LocalFilePath);
            cut = err;
            return;
        }
        dst = part;
    }

    const int fd = ov_open(LocalFilePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        hverr::error err = hverr::SysError("open", LocalFilePath, errno);
        hvlog::LogErrorMsg(err, "open of %s failed.", LocalFilePath);
        cut = err;
        return;
    }
    Cleanup closeFile([fd] { ov_close(fd); });
    // A failed seek shows as a read error or an early end below.
    (void)ov_lseek(fd, (off_t)Offset, SEEK_SET);

    if (tdi::GTFI_ACTION("ta:CFSUploadFileWI_WorkerFunction:2a"))
        hvclock::Sleep(std::chrono::seconds(5));

    std::vector<char> buf((size_t)std::clamp<int64_t>(Size, 0, kUploadStep));
    int64_t remaining = Size;
    for (;;) {
        if (pool.OVThreadPoolDestroyed()) {
            hvlog::LogInfo("Detected threadpool destroyed, exiting.");
            cut = stopped("thread pool destroyed");
            return;
        }
        if (remaining <= 0) {
            cut = hverr::error();
            return;
        }
        const int64_t step = std::min(remaining, kUploadStep);
        auto [n, err] = copy_step(fd, LocalFilePath, *dst, buf, step);
        if (err == hvhttp::ErrEOF) {
            // The bytes of a short last step are not counted.
            cut = stopped("the file ended");
            return;
        }
        if (err) {
            hvlog::LogErrorMsg(err, "Could not write %d/%d/%d bytes from %s to pipe", step,
                               BytesUploaded->load(), Size, LocalFilePath);
            cut = err;
            return;
        }
        BytesUploaded->fetch_add(n);
        remaining -= n;
    }
}

}  // namespace ufsub
