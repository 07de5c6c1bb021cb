/*
 * Inflates gzip data piece by piece, either pushed into GzipDecoder or pulled through GzipReader.
 * The decoder keeps the zlib state between Write calls, so a member may be split across inputs at
 * any byte, and Finish must follow the last input to detect a cut stream. GzipReader feeds it raw
 * blocks, buffers the inflated bytes and hands them out before reporting the end or an error.
 */
#include <cstring>

#include <zlib.h>

#include "hvhttp/hvhttp.h"

namespace hvhttp {

struct GzipDecoder::State {
    z_stream zs{};
    bool init = false;
    bool any_input = false;
    bool in_member = false;  // inside a member whose end was not seen yet
    hverr::error failed;
};

GzipDecoder::GzipDecoder() : st_(std::make_unique<State>())
{
    // 15 + 16: a gzip wrapper, checked (CRC and length) at each member's end.
    if (inflateInit2(&st_->zs, 15 + 16) != Z_OK)
        st_->failed = hverr::error::New("gzip: cannot start the inflater");
    else
        st_->init = true;
}

GzipDecoder::~GzipDecoder()
{
    if (st_->init)
        inflateEnd(&st_->zs);
}

hverr::error GzipDecoder::Write(std::string_view in, std::string &out)
{
    State &s = *st_;
    // A failure is kept, and later calls return it without touching zlib again.
    if (s.failed)
        return s.failed;
    if (in.empty())
        return {};
    s.any_input = true;
    s.in_member = true;
    s.zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    s.zs.avail_in = (uInt)in.size();
    char chunk[64 * 1024];
    for (;;) {
        s.zs.next_out = reinterpret_cast<Bytef *>(chunk);
        s.zs.avail_out = sizeof(chunk);
        const int rc = inflate(&s.zs, Z_NO_FLUSH);
        out.append(chunk, sizeof(chunk) - s.zs.avail_out);
        if (rc == Z_STREAM_END) {
            inflateReset(&s.zs);  // another member may follow
            // The reset leaves the unread input in place. Bytes left over start another member;
            // with none left the stream may end here, and Finish accepts it.
            s.in_member = s.zs.avail_in > 0;
            if (!s.in_member)
                break;
            continue;
        }
        if (rc == Z_BUF_ERROR)
            break;  // no progress without more input
        if (rc != Z_OK) {
            s.failed = hverr::Errorf("gzip: %s", s.zs.msg ? s.zs.msg : "invalid data");
            return s.failed;
        }
        // Spare room in the chunk means zlib has no more output pending. A full chunk needs
        // another round even when the input is used up.
        if (s.zs.avail_in == 0 && s.zs.avail_out != 0)
            break;
    }
    return {};
}

hverr::error GzipDecoder::Finish()
{
    if (st_->failed)
        return st_->failed;
    if (st_->any_input && st_->in_member)
        return ErrUnexpectedEOF;
    return {};
}

ReadResult GzipReader::Read(std::span<char> buf)
{
    for (;;) {
        // Buffered bytes go out before end_ is looked at, so data inflated ahead of an error still
        // reaches the caller.
        if (off_ < out_.size()) {
            size_t n = std::min(buf.size(), out_.size() - off_);
            memcpy(buf.data(), out_.data() + off_, n);
            off_ += n;
            if (off_ == out_.size()) {
                out_.clear();
                off_ = 0;
            }
            return {n, {}};
        }
        if (end_)
            return {0, end_};
        char raw[32 * 1024];
        ReadResult r = in_.Read(raw);
        if (r.n > 0) {
            if (hverr::error err = dec_.Write(std::string_view(raw, r.n), out_)) {
                end_ = err;
                // Skipping the checks below keeps the decoding error from being replaced by the
                // input's own end.
                continue;
            }
        }
        if (r.err == ErrEOF) {
            // The input's end counts as a clean end only if no member is still open.
            hverr::error fin = dec_.Finish();
            end_ = fin ? fin : ErrEOF;
        } else if (r.err) {
            end_ = r.err;
        }
    }
}

}  // namespace hvhttp
