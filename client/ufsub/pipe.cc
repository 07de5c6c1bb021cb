#include "ufsub/pipe.h"

#include <algorithm>
#include <cstring>

#include "hvurl/hvurl.h"
#include "hvutil/hvutil.h"

namespace ufsub {

const hverr::error ErrClosedPipe = hverr::error::Sentinel("io: read/write on closed pipe");

// The state both ends share. A write offers its bytes in `offered` and waits
// until readers have taken them all or the read end closed.
struct PipeState {
    std::mutex wmu;  // one write at a time; taken before mu
    std::mutex mu;   // guards the members below
    std::condition_variable cv;
    std::string_view offered;  // bytes of the pending write not yet read
    bool rclosed = false;
    hverr::error rerr;  // what writers get once the read end closed
    bool wclosed = false;
    hverr::error werr;  // what readers get once the write end closed (the end when empty)
};

Pipe NewPipe()
{
    auto st = std::make_shared<PipeState>();
    return Pipe{std::make_shared<PipeReadEnd>(st), std::make_shared<PipeWriteEnd>(st)};
}

hvhttp::ReadResult PipeReadEnd::Read(std::span<char> buf)
{
    std::unique_lock lk(st_->mu);
    st_->cv.wait(lk, [&] { return !st_->offered.empty() || st_->wclosed || st_->rclosed; });
    if (st_->rclosed)
        return {0, ErrClosedPipe};
    if (!st_->offered.empty()) {
        const size_t n = std::min(buf.size(), st_->offered.size());
        memcpy(buf.data(), st_->offered.data(), n);
        st_->offered.remove_prefix(n);
        if (st_->offered.empty())
            st_->cv.notify_all();
        return {n, {}};
    }
    return {0, st_->werr ? st_->werr : hvhttp::ErrEOF};
}

void PipeReadEnd::CloseWithError(const hverr::error &err)
{
    std::lock_guard lk(st_->mu);
    if (!st_->rclosed) {
        st_->rclosed = true;
        st_->rerr = err ? err : ErrClosedPipe;
    }
    st_->cv.notify_all();
}

hverr::Result<size_t> PipeWriteEnd::Write(std::string_view data)
{
    std::lock_guard wlk(st_->wmu);
    std::unique_lock lk(st_->mu);
    if (st_->wclosed)
        return {0, ErrClosedPipe};
    if (st_->rclosed)
        return {0, st_->rerr};
    if (data.empty())
        return {0, {}};
    st_->offered = data;
    st_->cv.notify_all();
    st_->cv.wait(lk, [&] { return st_->offered.empty() || st_->rclosed; });
    const size_t n = data.size() - st_->offered.size();
    st_->offered = {};
    if (n < data.size())
        return {n, st_->rerr};
    return {n, {}};
}

void PipeWriteEnd::CloseWithError(const hverr::error &err)
{
    std::lock_guard lk(st_->mu);
    if (!st_->wclosed) {
        st_->wclosed = true;
        st_->werr = err;
    }
    st_->cv.notify_all();
}

// ---- the form ----

namespace {

// A part's bytes go straight to the form's output.
class PartWriter : public Writer {
public:
    explicit PartWriter(std::shared_ptr<Writer> out) : out_(std::move(out)) {}
    hverr::Result<size_t> Write(std::string_view data) override { return out_->Write(data); }

private:
    std::shared_ptr<Writer> out_;
};

hverr::error write_all(Writer &w, std::string_view s)
{
    auto [n, err] = w.Write(s);
    (void)n;
    return err;
}

}  // namespace

FormWriter::FormWriter(std::shared_ptr<Writer> out) : out_(std::move(out))
{
    // 60 random hexadecimal digits: far from any chance of meeting the
    // boundary inside the file's bytes, and within the 70 characters allowed.
    std::string hex;
    while (hex.size() < 60)
        for (char c : hvutil::NewUUID())
            if (c != '-')
                hex += c;
    boundary_ = hex.substr(0, 60);
}

std::string FormWriter::FormDataContentType() const
{
    return "multipart/form-data; boundary=" + boundary_;
}

std::string FormWriter::QuoteParam(std::string_view v)
{
    std::string out;
    for (char c : v) {
        const auto u = (unsigned char)c;
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            out += hvurl::PercentEncode(std::string_view(&c, 1), hvurl::Escape::PathSegment);
        } else {
            out += c;
        }
    }
    return out;
}

hverr::Result<std::shared_ptr<Writer>> FormWriter::CreateFormFile(std::string_view field,
                                                                  std::string_view filename)
{
    if (closed_)
        return {nullptr, hverr::error::New("multipart: part after the form was closed")};
    std::string head = parts_ ? "\r\n--" : "--";
    head += boundary_;
    head += "\r\nContent-Disposition: form-data; name=\"" + QuoteParam(field) + "\"; filename=\"" +
            QuoteParam(filename) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    parts_ = true;
    if (hverr::error err = write_all(*out_, head))
        return {nullptr, err};
    return {std::make_shared<PartWriter>(out_), {}};
}

hverr::error FormWriter::Close()
{
    if (closed_)
        return {};
    closed_ = true;
    return write_all(*out_, (parts_ ? "\r\n--" : "--") + boundary_ + "--\r\n");
}

}  // namespace ufsub
