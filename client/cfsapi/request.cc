// The request engine: one call to the cloud file service.
//
// A call works on its own copy of the request record (the answer's
// HvRequest points to it) and runs in three steps. Build: each attempt makes
// the URL, the query, the body and the headers afresh from the record, so an
// attempt can always be sent again as it was. Send: the request record is
// logged and the request sent; the call's retry policy decides after every
// attempt whether to send it again and after what pause (by default: a send
// that failed on a closed or reset connection, at once, at most 3 times).
// Decode: the answer's headers and body go into the answer record. Whatever
// happens, the answer record says it: the engine never ends the process. On
// the way out the counted body is closed and, unless the caller took the raw
// answer, the answer is logged and counted.
#include <algorithm>
#include <atomic>
#include <cerrno>

#include <openssl/evp.h>

#include "cfsapi/cfsapi.h"
#include "hvassert/hvassert.h"
#include "hvlog/hvlog.h"
#include "hvplatformsettings/hvplatformsettings.h"
#include "hvurl/hvurl.h"

namespace cfsapi {

std::string HvUserAgent;
std::string HvActionSource(hvplatformsettings::HvActionSource);

namespace {

// "[a b c]", as a list prints in log texts.
std::string list_text(const std::vector<std::string> &v)
{
    std::string s = "[";
    for (size_t i = 0; i < v.size(); i++)
        s += (i ? " " : "") + v[i];
    return s + "]";
}

std::string base64(std::string_view in)
{
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                        reinterpret_cast<const unsigned char *>(in.data()), (int)in.size());
    out.resize((size_t)std::max(0, n));
    return out;
}

// The body of one attempt, or an error when the record cannot give one.
hverr::Result<std::shared_ptr<std::string>> build_body(const hvtype::CFSRequest &r)
{
    if (!r.HvReqBody)
        return {nullptr, {}};
    if (r.HvReqEncoded) {
        if (const auto *b = std::get_if<hvtype::Bytes>(&*r.HvReqBody))
            return {std::make_shared<std::string>(*b), {}};
        return {nullptr, hverr::error::New("an encoded request body must be bytes")};
    }
    std::string text;
    if (const auto *j = std::get_if<hvtype::Json>(&*r.HvReqBody))
        text = j->dump(-1, ' ', false, hvtype::Json::error_handler_t::replace);
    else  // bytes as a JSON value: a text of their base64 form
        text = "\"" + base64(std::get<hvtype::Bytes>(*r.HvReqBody)) + "\"";
    return {std::make_shared<std::string>(text + "\n"), {}};
}

std::string header_values(const hvhttp::Request &http, std::string_view name)
{
    return list_text(http.Header.Values(name));
}

}  // namespace

// ---- clients ----

std::shared_ptr<hvhttp::Client> cfsGetHttpClient()
{
    return std::make_shared<hvhttp::Client>(cfsTransport(), std::chrono::seconds(HVClientTimeout));
}

std::shared_ptr<hvhttp::Client> cfsGetHttpSyncClient()
{
    return std::make_shared<hvhttp::Client>(cfsSyncTransport(),
                                            std::chrono::seconds(HVClientTimeout));
}

std::shared_ptr<hvhttp::Client> cfsChooseClient(const hvtype::CFSRequest &req)
{
    if (req.HvClient)
        return req.HvClient;
    if (req.HvUrl.find("https://sync-") != std::string::npos)
        return cfsGetHttpSyncClient();
    return cfsGetHttpClient();
}

// ---- headers and checks ----

std::string CFSBuildOauthHeader(const std::string &token, const std::string &version)
{
    return hvfmt::Sprintf("%s %s=%s, %s=%s", "oauth", "oauth_token", token, "oauth_version",
                          version);
}

void cfsSetDefaultHeaders(hvhttp::Request &http, const hvtype::CFSRequest &req)
{
    http.Header.Add("User-Agent", HvUserAgent);
    http.Header.Add("X-Orvane-Action-Source", HvActionSource);
    http.Header.Add("Orvane-Client-Id", req.HvDeviceId);
    auto rev = req.HvHeaders.find("Orvane-Client-Revision");
    http.Header.Add("Orvane-Client-Revision",
                    rev != req.HvHeaders.end() ? rev->second : std::string("HOVREL/1"));
    if (!req.HvAuthToken.empty())
        http.Header.Add("Authorization", CFSBuildOauthHeader(req.HvAuthToken, "2.0"));
    else if (!req.HvBasicAuth.empty())
        http.Header.Add("Authorization", req.HvBasicAuth);
    if (!req.HvUserName.empty()) {
        if (hvplatformsettings::USE_IMPERSONATION_HEADER)
            http.Header.Add("X-Orvane-Act-As", req.HvUserName);
        http.Header.Add("Last-Modified", req.HvOpTime);
    }
    if (!req.HvAppName.empty())
        http.Header.Add("X-Orvane-Client-App-Name", req.HvAppName);
}

void cfsAppendHeaders(hvhttp::Request &http, const hvtype::CFSRequest &req)
{
    // A name a default already carries goes out with both values.
    for (const auto &[k, v] : req.HvHeaders)
        http.Header.Add(k, v);
}

void cfsMergeHeaders(hvtype::CFSRequest &req, const hvutil::StringMap &headers)
{
    for (const auto &[k, v] : headers)
        req.HvHeaders.emplace(k, v);  // a name already there keeps its value
}

void cfsValidateRequest(hvtype::CFSRequest &req)
{
    using hvassert::HVGO_DEBUG_ASSERT;
    HVGO_DEBUG_ASSERT("da:cfsValidateRequest:0",
                      req.HvHeaders.count("Authorization") > 0 || !req.HvAuthToken.empty());
    HVGO_DEBUG_ASSERT("da:cfsValidateRequest:1", !req.HvReqId.empty());
    HVGO_DEBUG_ASSERT("da:cfsValidateRequest:2", !req.HvDeviceId.empty());
    HVGO_DEBUG_ASSERT("da:cfsValidateRequest:3", !req.HvUrl.empty());
    HVGO_DEBUG_ASSERT("da:cfsValidateRequest:4", !req.HvMethod.empty());
    HVGO_DEBUG_ASSERT("da:cfsValidateRequest:5", !req.HvAPIName.empty());
    HVGO_DEBUG_ASSERT("da:cfsValidateRequest:6", req.HvStartTime != 0);
    if (req.HvAPIName.empty())
        req.HvAPIName = "None";
}

void cfsValidateResp(const hvtype::CFSResponse &resp)
{
    hvassert::HVGO_DEBUG_ASSERT("da:cfsValidateResp:0",
                                !(resp.HvError && resp.HvStatus >= 200 && resp.HvStatus <= 299));
}

int cfsOrvaneError2Errno(std::string_view code)
{
    if (code.empty())
        return 0;
    if (code == "FileLocked")
        return EBUSY;
    if (code == "prohibited")
        return EACCES;
    if (code == "FileAlreadyExists")
        return ENOTDIR;
    if (code == "FolderAlreadyExists")
        return EEXIST;
    if (code == "FolderSizeViolation")
        return ETOOMANYREFS;
    return EINVAL;
}

void cfsSetOrvaneErrorCode(hvtype::CFSResponse &resp)
{
    if (!resp.HvResponseBody || resp.HvOrvaneErr != 0)
        return;
    if (resp.HvResponseBody->find("\"code\":\"USER_NOT_ACTIVE\"") == std::string::npos)
        return;
    const std::string user = resp.HvRequest ? resp.HvRequest->HvUserName : std::string();
    hvlog::LogInfo("Inactive user [%s] found, setting OrvaneErrorCode to %d", user, EACCES);
    resp.HvOrvaneErr = EACCES;
}

hverr::Result<CFSURLHost> CFSParseURL(const std::string &url)
{
    auto [p, err] = hvurl::URLParse(url);
    if (err) {
        hvlog::LogErrorMsg(err, "cannot parse URL [%s]", url);
        return {{}, err};
    }
    return {CFSURLHost{p.host.substr(0, p.host.find('.')), p.host}, {}};
}

bool IsCFSEOFErr(const hverr::error &err) { return hvhttp::CauseOf(err) == hvhttp::NetCause::EOF_; }

bool IsCFSConnRstErr(const hverr::error &err)
{
    return hvhttp::CauseOf(err) == hvhttp::NetCause::ConnReset;
}

bool IsCFSConnErr(const hverr::error &err)
{
    if (!err)
        return false;
    if (hvhttp::CauseOf(err) == hvhttp::NetCause::Address) {
        hvlog::LogError(-1, "Connection Error");
        return true;
    }
    hvlog::LogInfo("Connection is ok");
    return false;
}

// ---- the engine ----

namespace {

// One call of CFSDoRequestEx, in its three steps: build an attempt from the
// record, send it (again, as the retry policy says), decode the answer.
// Every way out goes through finish().
class Call {
public:
    Call(hvtype::CFSRequest reqIn, const std::vector<std::string> &components,
         ov::source_location loc)
        : req_(std::make_shared<hvtype::CFSRequest>(std::move(reqIn))), components_(components),
          comps_(list_text(components)), loc_(loc), site_(hvlog::CallSite::From(loc))
    {
        req_->HvStartTime = hvutil::CurTimeInMicroSec();
        cfsValidateRequest(*req_);
    }

    hvtype::CFSResponse Run(const RetryPolicy &policy)
    {
        std::shared_ptr<hvhttp::Response> answer = send(policy);
        if (!answer)
            return finish();
        decode(answer);
        return finish();
    }

private:
    // The HTTP request of one attempt, built afresh from the record: URL,
    // body, query and headers. An error has been logged and stored.
    hverr::error build(hvhttp::Request &http)
    {
        resp_.HvRequest = req_;
        resp_.HvStatus = 500;
        auto [url, jerr] = hvurl::URLJoin(req_->HvUrl, components_);
        if (jerr) {
            resp_.HvError = jerr;
            fail_line(jerr, "Invalid URL [%s] [%s]", req_->HvUrl, comps_);
            return jerr;
        }
        req_->HvReqUrl = url;
        if (hverr::error verr = hvurl::URLValidate(req_->HvReqUrl)) {
            resp_.HvError = verr;
            fail_line(verr, "HvUrl:%s, urlcomp: %s", req_->HvUrl, comps_);
            return verr;
        }
        auto [body, berr] = build_body(*req_);
        if (berr) {
            resp_.HvError = berr;
            fail_line(berr, "Cannot create %s request for [%s] [%s]", req_->HvMethod, req_->HvUrl,
                      comps_);
            return berr;
        }
        http = hvhttp::Request();
        http.Method = req_->HvMethod;
        http.Bytes = body;
        req_->HvReqSize = body ? (int64_t)body->size() : 0;
        http.URL = hvurl::WithQuery(req_->HvReqUrl, req_->HvQueryParams);
        cfsSetDefaultHeaders(http, *req_);
        cfsAppendHeaders(http, *req_);
        return {};
    }

    // Attempts until one gives an answer the policy keeps; null when the
    // call ended without one (the answer record says why).
    std::shared_ptr<hvhttp::Response> send(const RetryPolicy &policy)
    {
        Retrier retrier(policy);
        for (;;) {
            std::shared_ptr<hvhttp::Client> client = cfsChooseClient(*req_);
            if (build(http_))
                return nullptr;
            LogCFSRequest(*req_, loc_);

            auto [got, serr] = client->Do(http_);
            // The body is made anew from the record for every attempt, so
            // only a reader body (never built here) could not be resent.
            const Attempt attempt{serr, serr ? nullptr : got.get(), !http_.BodyReader};
            if (!serr) {
                if (!retrier.Again(attempt))
                    return got;
                fail_line(hverr::Errorf("status %d", got->StatusCode),
                          "request [%s] [%s] answered. Retrying", req_->HvUrl, comps_);
                if (got->Body)
                    got->Body->Close();
                continue;
            }
            resp_.HvError = serr;
            if (retrier.Again(attempt)) {
                fail_line(serr, "request [%s] [%s] failed. Retrying", req_->HvUrl, comps_);
                continue;
            }
            fail_line(serr, "request [%s] [%s] failed", req_->HvUrl, comps_);
            resp_.HvStatus = 500;
            return nullptr;
        }
    }

    // Fills the answer record from the answer: its headers, then its body as
    // HvExpectBody asks, or the error body.
    void decode(const std::shared_ptr<hvhttp::Response> &answer)
    {
        resp_.HvError = hverr::error();
        resp_.HvTxId = answer->Header.Get("ORVANE-HOVREL-TXID");
        resp_.HvCFSReqId = answer->Header.Get("X-Orvane-Request-Id");
        resp_.HvOrvaneErr = cfsOrvaneError2Errno(answer->Header.Get("X-Orvane-Errorcode"));
        resp_.HvStatus = answer->StatusCode;
        if (req_->HvExpectHeaders) {
            resp_.HvHeaders.emplace();
            for (const std::string &name : *req_->HvExpectHeaders) {
                std::string v = answer->Header.Get(name);
                if (!v.empty())
                    (*resp_.HvHeaders)[name] = std::move(v);
            }
        }
        if (req_->HvNeedResponse) {
            resp_.HvHttpResponse = answer;  // the caller reads and closes its body
            return;
        }
        counted_ = NewHVReadCloserCounter(answer->Body, &resp_.HvSize);
        if (!req_->HvExpectBody)
            return;
        if (answer->ContentLength == 1) {
            resp_.HvSize = 1;
            return;
        }
        if (resp_.HvStatus >= 200 && resp_.HvStatus <= 299 && !decode_success_body(*answer))
            return;
        // An error answer keeps its body for the caller. A byte body that
        // could not be read (500 since) is not read again: its error stands.
        if (!resp_.IsSkipCFSError() && resp_.HvStatus != 200 && resp_.HvStatus != 201 &&
            resp_.HvStatus != 304) {
            resp_.HvHttpResponse = answer;
            if (!resp_.HvError) {
                auto [bytes, rerr] = read_rest(*answer);
                resp_.HvError = rerr;
                resp_.HvResponseBody = std::make_shared<hvtype::Bytes>(std::move(bytes));
            }
        }
        cfsSetOrvaneErrorCode(resp_);
    }

    // The body of a 2xx answer into HvResponse: the bytes, or the decoded
    // record. False when the call ends here (a record that cannot be
    // decoded); a byte body that cannot be read goes on to the error body.
    bool decode_success_body(const hvhttp::Response &answer)
    {
        const std::string describe_body = "&{counted:true}";
        if (req_->HvExpectBody->IsRaw()) {
            auto [bytes, rerr] = read_rest(answer);
            if (!rerr) {
                resp_.HvResponse = hvtype::Bytes(std::move(bytes));
                return true;
            }
            resp_.HvError = rerr;
            fail_line(rerr,
                      "Cannot read response body for method=%s, url=%s, "
                      "Orvane-Client-Id:%s,response=%s, response-body=%s",
                      req_->HvMethod, req_->HvReqUrl, header_values(http_, "Orvane-Client-Id"),
                      hvhttp::Describe(answer), describe_body);
            resp_.HvStatus = 500;
            return true;
        }
        auto [text, rerr] = ReadAnswerBody(*counted_);
        hverr::error derr = rerr;
        std::any value;
        if (!derr) {
            auto [v, e] = req_->HvExpectBody->Decode(text);
            derr = e;
            value = std::move(v);
        }
        if (derr) {
            resp_.HvError = derr;
            fail_line(derr,
                      "Cannot unmarshal response body for method=%s, url=%s, "
                      "Orvane-Client-Id:%s, response=%s, response-body=%s",
                      req_->HvMethod, req_->HvReqUrl, header_values(http_, "Orvane-Client-Id"),
                      hvhttp::Describe(answer), describe_body);
            resp_.HvStatus = 500;
            return false;
        }
        resp_.HvResponse = std::move(value);
        return true;
    }

    // The rest of the counted body, inflated when the answer says gzip;
    // the limit holds for the inflated bytes.
    hverr::Result<std::string> read_rest(const hvhttp::Response &answer)
    {
        if (answer.Header.Get("Content-Encoding") != "gzip")
            return ReadAnswerBody(*counted_);
        hvhttp::GzipReader gz(*counted_);
        return ReadAnswerBody(gz);
    }

    // The closing work of every way out.
    hvtype::CFSResponse finish()
    {
        if (counted_)
            counted_->Close();
        if (!req_->HvNeedResponse)
            LogCFSResponse(resp_, loc_);
        cfsValidateResp(resp_);
        return std::move(resp_);
    }

    // An ERROR line naming the calling code; URLs may hold "%", so the
    // finished text is passed as a value, never as a format.
    template <class... A>
    void fail_line(const hverr::error &err, std::string_view fmt, const A &...a)
    {
        hvlog::LogErrorMsg(err, hvlog::Fmt(std::string_view("%s"), site_),
                           hvfmt::Sprintf(fmt, a...));
    }

    std::shared_ptr<hvtype::CFSRequest> req_;
    hvtype::CFSResponse resp_;
    const std::vector<std::string> &components_;
    const std::string comps_;
    const ov::source_location loc_;
    const hvlog::CallSite site_;
    hvhttp::Request http_;  // the last attempt's request
    std::shared_ptr<HVReadCloserCounter> counted_;
};

}  // namespace

hvtype::CFSResponse CFSDoRequestEx(hvtype::CFSRequest req, const RetryPolicy &policy,
                                   const std::vector<std::string> &components,
                                   ov::source_location loc)
{
    return Call(std::move(req), components, loc).Run(policy);
}

hvtype::CFSResponse CFSDoRequestEx(hvtype::CFSRequest req, bool retryOnErr,
                                   const std::vector<std::string> &components,
                                   ov::source_location loc)
{
    static const RetryPolicy broken = RetryPolicy::BrokenConnection();
    static const RetryPolicy never = RetryPolicy::Never();
    return Call(std::move(req), components, loc).Run(retryOnErr ? broken : never);
}

// ---- answer bodies ----

const hverr::error ErrAnswerTooLarge =
    hverr::error::Sentinel("the cloud's answer body is larger than " +
                           std::to_string(kMaxAnswerBodyBytes) + " bytes: refused");

hverr::Result<std::string> ReadAnswerBody(hvhttp::Reader &body)
{
    std::string out;
    char buf[32 * 1024];
    for (;;) {
        // One byte past the limit tells a body that fills it exactly from
        // one that goes on.
        const size_t room = kMaxAnswerBodyBytes + 1 - out.size();
        hvhttp::ReadResult r = body.Read(std::span<char>(buf, std::min(sizeof(buf), room)));
        out.append(buf, r.n);
        if (out.size() > kMaxAnswerBodyBytes) {
            out.resize(kMaxAnswerBodyBytes);
            return {std::move(out), ErrAnswerTooLarge};
        }
        if (r.err == hvhttp::ErrEOF)
            return {std::move(out), {}};
        if (r.err)
            return {std::move(out), r.err};
    }
}

// ---- the counted body ----

hvhttp::ReadResult HVReadCloserCounter::Read(std::span<char> buf)
{
    hvhttp::ReadResult r = body_->Read(buf);
    if (count_ && r.n > 0)
        std::atomic_ref<uint64_t>(*count_).fetch_add(r.n);
    return r;
}

void HVReadCloserCounter::Close()
{
    if (body_)
        body_->Close();
}

std::shared_ptr<HVReadCloserCounter>
NewHVReadCloserCounter(std::shared_ptr<hvhttp::ReadCloser> body, uint64_t *count)
{
    return std::make_shared<HVReadCloserCounter>(std::move(body), count);
}

}  // namespace cfsapi
