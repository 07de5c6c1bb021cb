// The ranged download.
//
// An attempt is one exchange through the request engine (which itself sends
// again at once on a dropped or reset connection) followed, for a 200 or 206
// answer, by a copy pass. The pass writes the range from its start: on 206
// the body is the range, on 200 the whole version, whose bytes before the
// offset are skipped. A pass ends in one of three ways: the range is
// complete (success), the body ended before it was (a cut body, for the
// retry rules to judge, like any other failed attempt), or a local read,
// write or reservation failed (500). Bytes past the range are never written.
#include <algorithm>
#include <cerrno>
#include <vector>

#include "cfsapi/cfsapi.h"
#include "cfsapi/download.h"
#include "diskinfo/diskinfo.h"
#include "hvlog/hvlog.h"
#include "ov_sys.h"

namespace cfsapi {

namespace {

enum class PassEnd { Complete, Cut, Failed };

struct Pass {
    PassEnd end = PassEnd::Complete;
    int64_t bytes = 0;  // bytes of the range written
    hverr::error err;
};

// Reads up to buf.size() bytes, as many as the body gives; the error that
// stopped it (ErrEOF at the end).
hvhttp::ReadResult read_full(hvhttp::Reader &body, std::span<char> buf)
{
    size_t got = 0;
    while (got < buf.size()) {
        hvhttp::ReadResult r = body.Read(buf.subspan(got));
        got += r.n;
        if (r.err)
            return {got, r.err};
    }
    return {got, {}};
}

// Classifies a read error: the plain end or a declared length not reached
// are a cut body (the range needs more); anything else a failure.
PassEnd cut_or_failed(const hverr::error &err)
{
    if (err == hvhttp::ErrEOF || hverr::Is(err, hvhttp::ErrUnexpectedEOF))
        return PassEnd::Cut;
    return PassEnd::Failed;
}

// Skips `n` bytes of the body (a 200 answer's bytes before the offset).
hverr::error skip(hvhttp::Reader &body, int64_t n, std::vector<char> &scratch)
{
    while (n > 0) {
        const size_t want = (size_t)std::min<int64_t>(n, (int64_t)scratch.size());
        hvhttp::ReadResult r = read_full(body, std::span<char>(scratch.data(), want));
        n -= (int64_t)r.n;
        if (n > 0 && r.err)
            return r.err;
    }
    return {};
}

Pass copy_to_buffer(hvhttp::Reader &body, std::span<char> buf, int64_t length)
{
    Pass p;
    hvhttp::ReadResult r = read_full(body, buf.first((size_t)length));
    p.bytes = (int64_t)r.n;
    if (p.bytes == length)
        return p;
    p.err = r.err ? r.err : hvhttp::ErrUnexpectedEOF;
    if (p.err == hvhttp::ErrEOF)
        p.err = hvhttp::ErrUnexpectedEOF;  // the body ended before the range did
    p.end = cut_or_failed(p.err);
    hvlog::LogErrorMsg(p.err, "Copied only %d bytes to buffer", p.bytes);
    return p;
}

Pass copy_to_file(hvhttp::Reader &body, int fd, const std::string &filePath, int64_t offset,
                  int64_t length, std::vector<char> &step)
{
    Pass p;
    const std::shared_ptr<diskinfo::DcfsDiskInfo> account = diskinfo::G_diskinfo;
    while (p.bytes < length) {
        const int64_t want = std::min<int64_t>(kRegionCopyStep, length - p.bytes);
        const int64_t at = offset + p.bytes;
        if (account) {
            if (hverr::error err = account->Reserve((uint64_t)kRegionCopyStep, true)) {
                p.err = err;
                p.end = PassEnd::Failed;
                hvlog::LogErrorMsg(err, "Copied only %d bytes at offset:%d of file:%s", p.bytes, at,
                                   filePath);
                break;
            }
        }
        hvhttp::ReadResult r = read_full(body, std::span<char>(step.data(), (size_t)want));
        int64_t wrote = 0;
        if (r.n > 0) {
            if (int e = ov_write_full(fd, step.data(), r.n)) {
                r.err = hverr::error::WithErrno(hverr::Kind::Sys, e, "write " + filePath);
                r.n = 0;  // how much of it reached the file is not known: none counts
            } else {
                wrote = (int64_t)r.n;
            }
        }
        if (account && wrote != kRegionCopyStep)
            account->CorrectReserve((uint64_t)kRegionCopyStep, (uint64_t)wrote);
        p.bytes += wrote;
        if (wrote == want)
            continue;
        p.err = r.err == hvhttp::ErrEOF || !r.err ? hvhttp::ErrUnexpectedEOF : r.err;
        p.end = cut_or_failed(p.err);
        hvlog::LogErrorMsg(p.err, "Copied only %d bytes at offset:%d of file:%s", p.bytes, at,
                           filePath);
        break;
    }
    if (p.end != PassEnd::Complete && account && p.bytes > 0)
        account->Release((uint64_t)p.bytes);
    return p;
}

}  // namespace

void WaitoutFSIRateLimit(const hvtype::CFSResponse &resp, hvtype::CFSRetryInfo &info)
{
    std::string limit, retryAfter;
    if (resp.HvHeaders) {
        auto it = resp.HvHeaders->find("X-RateLimit-Limit-Second");
        if (it != resp.HvHeaders->end())
            limit = it->second;
    }
    if (resp.HvHttpResponse)
        retryAfter = resp.HvHttpResponse->Header.Get("Retry-After");
    const int64_t wait = retry::RateLimitWaitSeconds(retry::RateLimitOf(limit, retryAfter));
    info.HvRetryCount++;
    info.HvWaitSeconds += (uint64_t)wait;
    hvclock::Sleep(std::chrono::seconds(wait));
}

RegionResult CFSGetRegion(const std::string &gid, const std::string &eid,
                          const std::string &apiName, const std::string &filePath, int fd,
                          std::span<char> buf, int64_t offset, int64_t length,
                          hvtype::CFSRequest req, ov::source_location loc)
{
    static const RetryPolicy policy = RetryPolicy::RangedDownload();
    if (eid != kNullEntryId)
        req.HvQueryParams = {{"entry_id", eid}};
    req.HvNeedResponse = true;
    req.HvLogLevel = 0;
    req.HvAPIName = apiName;
    req.HvHeaders = {{"Range", hvfmt::Sprintf("bytes=%d-%d", offset, offset + length - 1)}};
    req.HvExpectHeaders = std::vector<std::string>{"X-RateLimit-Limit-Second"};
    if (length < 1 || (fd < 0 && (int64_t)buf.size() < length))
        return {500, 0};

    std::vector<char> step;
    Retrier retrier(policy);
    int64_t count = 0;
    for (;;) {
        hvtype::CFSResponse resp =
            CFSDoRequestEx(req, true, {"api/v1/fs-content/ids/file/", gid}, loc);
        LogCFSResponse(resp, loc);
        const std::shared_ptr<hvhttp::Response> answer = resp.HvHttpResponse;
        auto close = [&] {
            if (answer && answer->Body)
                answer->Body->Close();
        };
        if (!answer) {
            const hverr::error err = resp.HvError ? resp.HvError : hverr::error::New("no answer");
            IsCFSConnErr(err);  // names an address failure in the log
            if (retrier.Again(Attempt{err, nullptr, true}))
                continue;
            hvlog::LogErrorMsg(
                err, "Failed to download range:%d-%d of file[%s] from CFS, retries exhausted.",
                offset, offset + length - 1, gid);
            return {500, count};
        }
        const int status = answer->StatusCode;
        if (status != 200 && status != 206) {
            close();
            if (retrier.Again(Attempt{{}, answer.get(), true}))
                continue;
            return {status, count};
        }

        HVReadCloserCounter body(answer->Body, &resp.HvSize);
        if (step.empty())
            step.resize((size_t)std::min<int64_t>(kRegionCopyStep, std::max<int64_t>(length, 1)));
        hverr::error serr;
        if (status == 200 && offset > 0)
            serr = skip(body, offset, step);
        Pass pass;
        if (serr) {
            pass.end = cut_or_failed(serr);
            pass.err = serr == hvhttp::ErrEOF ? hvhttp::ErrUnexpectedEOF : serr;
            hvlog::LogErrorMsg(pass.err, "Copied only %d bytes at offset:%d of file:%s", 0, offset,
                               filePath);
        } else if (fd < 0) {
            pass = copy_to_buffer(body, buf, length);
        } else if (ov_lseek(fd, offset, SEEK_SET) < 0) {
            const int e = errno;
            hvlog::LogErrorMsg(hverr::error::WithErrno(hverr::Kind::Sys, e, "seek " + filePath),
                               "Failed to seek at offset:%d in file:%s", offset, filePath);
            body.Close();
            return {500, count};
        } else {
            pass = copy_to_file(body, fd, filePath, offset, length, step);
        }
        body.Close();
        count = pass.bytes;
        switch (pass.end) {
        case PassEnd::Complete: return {status, count};
        case PassEnd::Failed: return {500, count};
        case PassEnd::Cut:
            if (retrier.Again(Attempt{pass.err, answer.get(), true}))
                continue;
            return {408, count};
        }
    }
}

}  // namespace cfsapi
