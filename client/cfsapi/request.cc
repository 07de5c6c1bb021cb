// The request engine: one call to the cloud file service.
//
// A call works on its own copy of the request record (the answer's
// HvRequest points to it). Each attempt builds the URL, the body and the
// headers afresh, logs the request record and sends it; a send that failed on
// a closed or reset connection is repeated at once when the caller allows
// it, at most 3 times. Whatever happens, the answer record says it: the
// engine never ends the process. On the way out the counted body is closed
// and, unless the caller took the raw answer, the answer is logged and
// counted.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>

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

bool unreserved(unsigned char c)
{
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

std::string query_escape(std::string_view s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (unreserved(c)) {
            out += (char)c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string query_unescape(std::string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit((unsigned char)s[i + 1]) &&
                   std::isxdigit((unsigned char)s[i + 2])) {
            out += (char)std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The URL with the query it has plus `params`, in standard query encoding
// with the keys sorted (values of one key in the order they came).
std::string with_query(const std::string &url, const hvutil::StringMap &params)
{
    const size_t hash = url.find('#');
    std::string base = url.substr(0, hash);
    const std::string frag = hash == std::string::npos ? "" : url.substr(hash);
    std::map<std::string, std::vector<std::string>> q;
    const size_t qm = base.find('?');
    if (qm != std::string::npos) {
        std::string_view raw = std::string_view(base).substr(qm + 1);
        while (!raw.empty()) {
            size_t amp = raw.find('&');
            std::string_view kv = raw.substr(0, amp);
            raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
            if (kv.empty())
                continue;
            size_t eq = kv.find('=');
            q[query_unescape(kv.substr(0, eq))].push_back(
                eq == std::string_view::npos ? std::string() : query_unescape(kv.substr(eq + 1)));
        }
        base.resize(qm);
    }
    for (const auto &[k, v] : params)
        q[k].push_back(v);
    std::string enc;
    for (const auto &[k, vs] : q)
        for (const auto &v : vs)
            enc += (enc.empty() ? "" : "&") + query_escape(k) + "=" + query_escape(v);
    return enc.empty() ? base + frag : base + "?" + enc + frag;
}

std::string base64(std::string_view in)
{
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(in.data()),
                                  (int)in.size());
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
    return std::make_shared<hvhttp::Client>(cfsTransport(),
                                            std::chrono::seconds(HVClientTimeout));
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

bool IsCFSEOFErr(const hverr::error &err)
{
    return hvhttp::CauseOf(err) == hvhttp::NetCause::EOF_;
}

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

hvtype::CFSResponse CFSDoRequestEx(hvtype::CFSRequest reqIn, bool retryOnErr,
                                   const std::vector<std::string> &components,
                                   ov::source_location loc)
{
    auto req = std::make_shared<hvtype::CFSRequest>(std::move(reqIn));
    hvtype::CFSResponse resp;
    req->HvStartTime = hvutil::CurTimeInMicroSec();
    cfsValidateRequest(*req);
    const hvlog::CallSite site = hvlog::CallSite::From(loc);
    const std::string comps = list_text(components);

    std::shared_ptr<HVReadCloserCounter> counted;
    // The closing work of every way out.
    auto finish = [&]() -> hvtype::CFSResponse {
        if (counted)
            counted->Close();
        if (!req->HvNeedResponse)
            LogCFSResponse(resp, loc);
        cfsValidateResp(resp);
        return std::move(resp);
    };
    // An ERROR line naming the calling code; URLs may hold "%", so the
    // finished text is passed as a value, never as a format.
    auto fail_line = [&](const hverr::error &err, std::string_view fmt, const auto &...a) {
        hvlog::LogErrorMsg(err, hvlog::Fmt(std::string_view("%s"), site), hvfmt::Sprintf(fmt, a...));
    };

    std::shared_ptr<hvhttp::Response> answer;
    hvhttp::Request http;
    for (int retries = 0;; retries++) {
        std::shared_ptr<hvhttp::Client> client = cfsChooseClient(*req);
        resp.HvRequest = req;
        resp.HvStatus = 500;

        auto [url, jerr] = hvurl::URLJoin(req->HvUrl, components);
        if (jerr) {
            resp.HvError = jerr;
            fail_line(jerr, "Invalid URL [%s] [%s]", req->HvUrl, comps);
            return finish();
        }
        req->HvReqUrl = url;
        if (hverr::error verr = hvurl::URLValidate(req->HvReqUrl)) {
            resp.HvError = verr;
            fail_line(verr, "HvUrl:%s, urlcomp: %s", req->HvUrl, comps);
            return finish();
        }
        auto [body, berr] = build_body(*req);
        if (berr) {
            resp.HvError = berr;
            fail_line(berr, "Cannot create %s request for [%s] [%s]", req->HvMethod, req->HvUrl,
                      comps);
            return finish();
        }
        http = hvhttp::Request();
        http.Method = req->HvMethod;
        http.Bytes = body;
        req->HvReqSize = body ? (int64_t)body->size() : 0;
        http.URL = with_query(req->HvReqUrl, req->HvQueryParams);
        cfsSetDefaultHeaders(http, *req);
        LogCFSRequest(*req, loc);

        auto [got, serr] = client->Do(http);
        if (!serr) {
            answer = got;
            break;
        }
        resp.HvError = serr;
        if ((IsCFSEOFErr(serr) || IsCFSConnRstErr(serr)) && retryOnErr && retries < 3) {
            fail_line(serr, "request [%s] [%s] failed. Retrying", req->HvUrl, comps);
            continue;
        }
        fail_line(serr, "request [%s] [%s] failed", req->HvUrl, comps);
        resp.HvStatus = 500;
        return finish();
    }
    resp.HvError = hverr::error();

    // The answer.
    resp.HvTxId = answer->Header.Get("ORVANE-HOVREL-TXID");
    resp.HvCFSReqId = answer->Header.Get("X-Orvane-Request-Id");
    resp.HvOrvaneErr = cfsOrvaneError2Errno(answer->Header.Get("X-Orvane-Errorcode"));
    resp.HvStatus = answer->StatusCode;
    if (req->HvExpectHeaders) {
        resp.HvHeaders.emplace();
        for (const std::string &name : *req->HvExpectHeaders) {
            std::string v = answer->Header.Get(name);
            if (!v.empty())
                (*resp.HvHeaders)[name] = std::move(v);
        }
    }
    if (req->HvNeedResponse) {
        resp.HvHttpResponse = answer;  // the caller reads and closes its body
        return finish();
    }
    counted = NewHVReadCloserCounter(answer->Body, &resp.HvSize);
    if (!req->HvExpectBody)
        return finish();
    if (answer->ContentLength == 1) {
        resp.HvSize = 1;
        return finish();
    }
    const bool gzip = answer->Header.Get("Content-Encoding") == "gzip";
    auto read_rest = [&]() -> hverr::Result<std::string> {
        if (!gzip)
            return hvhttp::ReadAll(*counted);
        hvhttp::GzipReader gz(*counted);
        return hvhttp::ReadAll(gz);
    };
    if (resp.HvStatus >= 200 && resp.HvStatus <= 299) {
        const std::string describe_body = "&{counted:true}";
        if (req->HvExpectBody->IsRaw()) {
            auto [bytes, rerr] = read_rest();
            if (!rerr) {
                resp.HvResponse = hvtype::Bytes(std::move(bytes));
            } else {
                resp.HvError = rerr;
                fail_line(rerr,
                          "Cannot read response body for method=%s, url=%s, "
                          "Orvane-Client-Id:%s,response=%s, response-body=%s",
                          req->HvMethod, req->HvReqUrl, header_values(http, "Orvane-Client-Id"),
                          hvhttp::Describe(*answer), describe_body);
                resp.HvStatus = 500;
            }
        } else {
            auto [text, rerr] = hvhttp::ReadAll(*counted);
            hverr::error derr = rerr;
            std::any value;
            if (!derr) {
                auto [v, e] = req->HvExpectBody->Decode(text);
                derr = e;
                value = std::move(v);
            }
            if (derr) {
                resp.HvError = derr;
                fail_line(derr,
                          "Cannot unmarshal response body for method=%s, url=%s, "
                          "Orvane-Client-Id:%s, response=%s, response-body=%s",
                          req->HvMethod, req->HvReqUrl, header_values(http, "Orvane-Client-Id"),
                          hvhttp::Describe(*answer), describe_body);
                resp.HvStatus = 500;
                return finish();
            }
            resp.HvResponse = std::move(value);
        }
    }
    // An error answer keeps its body for the caller.
    if (!resp.IsSkipCFSError() && resp.HvStatus != 200 && resp.HvStatus != 201 &&
        resp.HvStatus != 304) {
        auto [bytes, rerr] = read_rest();
        resp.HvError = rerr;
        resp.HvHttpResponse = answer;
        resp.HvResponseBody = std::make_shared<hvtype::Bytes>(std::move(bytes));
    }
    cfsSetOrvaneErrorCode(resp);
    return finish();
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

std::shared_ptr<HVReadCloserCounter> NewHVReadCloserCounter(
    std::shared_ptr<hvhttp::ReadCloser> body, uint64_t *count)
{
    return std::make_shared<HVReadCloserCounter>(std::move(body), count);
}

}  // namespace cfsapi
