// The cloud file service client: the request engine through which every
// call goes, its log records, the shared HTTP transports and their settings,
// and the API statistics of every call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cfsapi/retry.h"
#include "hvapistats/apistats.h"
#include "hverr/hverr.h"
#include "hvhttp/hvhttp.h"
#include "hvtype/hvtype.h"
#include "ov_source_location.h"

namespace cfsapi {

// Connection settings, whole seconds; built in and never changed at run time.
inline constexpr int64_t HVTimeout = 30;               // establishing a TCP connection
inline constexpr int64_t HVKeepAlive = 2;              // TCP keep-alive idle time
inline constexpr int64_t HVIdleConnTimeout = 5;        // an idle pooled connection is closed
inline constexpr int64_t HVMaxIdleConns = 64;          // idle connections, in all and per host
inline constexpr int64_t HVTLSHandshakeTimeout = 120;  // doubled for the sync transport
inline constexpr int64_t HVExpectContinueTimeout = 1;
// The whole-call limit of the clients.
inline constexpr int64_t HVClientTimeout = 600;

// The proxy of the transports; empty (no proxy) unless something fills it
// before the transports are built. Holds a secret (the proxy password).
extern hvtype::HvProxyServer HvClientProxy;

// The proxy URL "http://[user:password@]server", or "" for none. On a parse
// failure the error text names the server only, never the credentials.
hverr::Result<std::string> HvGetProxyURL();

// The settings of a transport, as createNewTransportStruct uses them.
hvhttp::TransportConfig TransportSettings(bool sync);

// A new transport: the settings above, the proxy of HvClientProxy (a proxy
// that cannot be set up gives the ERROR "Error setting up the proxy server
// address." and direct connections). Never fails.
std::shared_ptr<hvhttp::Transport> createNewTransportStruct(bool sync);

// The two transports of the process, built on first use and then shared by
// every call: the general one and the sync one (twice the TLS handshake
// limit).
const std::shared_ptr<hvhttp::Transport> &cfsTransport();
const std::shared_ptr<hvhttp::Transport> &cfsSyncTransport();

// Trust the roots of this CA file (PEM) on both shared transports from now
// on; empty: the system's roots. Certificate and host checks stay on.
void SetCABundle(const std::string &path);

// The API statistics of the client's calls.
apistats::StatsAPIList &cfsAPIList();

// A made-up upload answer, used in place of a real exchange only when the
// fault-injection event of uploads is armed (it never is in this system).
// Drains `body`, then answers 200 with a CFSCreateFileResponse carrying the
// request's "X-Sha512-Checksum" and fresh ids.
hverr::Result<std::shared_ptr<hvhttp::Response>>
TfiFakeUploadFile(const hvhttp::Request &req, const std::string &localPath,
                  const std::string &cloudPath, const std::string &uploadId, hvhttp::Reader &body);

// ---- the request engine ----

// Text of the User-Agent header: empty, so requests carry none.
extern std::string HvUserAgent;
// Text of the X-Orvane-Action-Source header. A program sets it once, before
// its first call (the recovery program: "HOVREL_RECOVERY").
extern std::string HvActionSource;

// A new client on the general (or the sync) transport: 600 s per call,
// redirects returned as they are.
std::shared_ptr<hvhttp::Client> cfsGetHttpClient();
std::shared_ptr<hvhttp::Client> cfsGetHttpSyncClient();
// The request's own client, else the sync client for a base URL containing
// "https://sync-", else the general one.
std::shared_ptr<hvhttp::Client> cfsChooseClient(const hvtype::CFSRequest &req);

// "oauth oauth_token=<token>, oauth_version=<version>".
std::string CFSBuildOauthHeader(const std::string &token, const std::string &version);
// Adds the default headers (user agent, action source, client id and
// revision, authorization, last-modified, application name). The engine and
// the streamed uploads share it; neither adds a default header elsewhere.
void cfsSetDefaultHeaders(hvhttp::Request &http, const hvtype::CFSRequest &req);
// Appends every entry of the request's HvHeaders. The engine sends them all
// after the defaults; uploads pick only the entries they name.
void cfsAppendHeaders(hvhttp::Request &http, const hvtype::CFSRequest &req);
// Gives the request the headers it lacks; names it has keep their values.
void cfsMergeHeaders(hvtype::CFSRequest &req, const hvutil::StringMap &headers);
// Debug checks of a request about to be sent; an empty API name becomes "None".
void cfsValidateRequest(hvtype::CFSRequest &req);
void cfsValidateResp(const hvtype::CFSResponse &resp);

// The errno of the service's error-code header (exact, case-sensitive):
// "" 0, "FileLocked" EBUSY, "prohibited" EACCES, "FileAlreadyExists" ENOTDIR,
// "FolderAlreadyExists" EEXIST, "FolderSizeViolation" ETOOMANYREFS, any
// other text EINVAL.
int cfsOrvaneError2Errno(std::string_view code);
// An error body holding "code":"USER_NOT_ACTIVE" gives EACCES when the
// header gave nothing.
void cfsSetOrvaneErrorCode(hvtype::CFSResponse &resp);

// The first label of the URL's host name, and the host name.
struct CFSURLHost {
    std::string first;
    std::string host;
};
hverr::Result<CFSURLHost> CFSParseURL(const std::string &url);

// What kind of failed send an error of the HTTP client is.
bool IsCFSEOFErr(const hverr::error &err);      // closed before an answer
bool IsCFSConnRstErr(const hverr::error &err);  // reset by the peer
// An address that cannot be parsed or resolved: true with the ERROR line
// "Connection Error"; another error: false with the INFO line "Connection is
// ok"; no error: false, no line.
bool IsCFSConnErr(const hverr::error &err);

// One call: joins the components to HvUrl, sends the request with the
// default headers and HvHeaders, and decodes the answer as HvExpectBody
// asks. After each attempt `policy` decides whether the request is sent
// again, and after what pause. Failures are reported in the answer, never by
// ending the process. Unless HvNeedResponse, the answer is logged and
// counted here; `loc` names the calling code in the log records.
hvtype::CFSResponse CFSDoRequestEx(hvtype::CFSRequest req, const RetryPolicy &policy,
                                   const std::vector<std::string> &components,
                                   ov::source_location loc = ov::source_location::current());
// The same with the policy the operations name by a flag: retryOnErr gives
// RetryPolicy::BrokenConnection (a send that failed on a closed or reset
// connection is sent again at once, at most 3 times), false a single attempt.
hvtype::CFSResponse CFSDoRequestEx(hvtype::CFSRequest req, bool retryOnErr,
                                   const std::vector<std::string> &components,
                                   ov::source_location loc = ov::source_location::current());

// ---- log records ----

// The request record ("CFS-Request."), when the request's log level is 1 or
// below.
void LogCFSRequest(const hvtype::CFSRequest &req,
                   ov::source_location loc = ov::source_location::current());
// Counts the answer in the API statistics and writes its record
// ("CFS-Response."), unless its status is one the caller expected, or the
// log level is above 1 and the call succeeded.
void LogCFSResponse(const hvtype::CFSResponse &resp,
                    ov::source_location loc = ov::source_location::current());

// ---- answer bodies ----

// The most an answer body that is kept in memory (a JSON record, an error
// body, a chunk's answer) may hold once inflated. The service's answers are
// small; a body beyond this is a misbehaving peer (an endless body, a
// compressed one that expands without end), and reading on would only grow
// the process. Ranged downloads do not read through here: they write into
// their file or buffer and stop at the end of their range.
inline constexpr size_t kMaxAnswerBodyBytes = 8u << 20;
// The error of an answer body larger than kMaxAnswerBodyBytes.
extern const hverr::error ErrAnswerTooLarge;
// The whole body, up to its end, for every answer the client keeps in
// memory. Beyond kMaxAnswerBodyBytes it stops reading and gives the first
// kMaxAnswerBodyBytes bytes with ErrAnswerTooLarge; the caller closes the
// body, which drops the rest with the connection. Another failed read gives
// the bytes before it with that read's error.
hverr::Result<std::string> ReadAnswerBody(hvhttp::Reader &body);

// A body reader that adds the bytes of every read to a counter (atomically).
class HVReadCloserCounter : public hvhttp::ReadCloser {
public:
    HVReadCloserCounter(std::shared_ptr<hvhttp::ReadCloser> body, uint64_t *count)
        : body_(std::move(body)), count_(count)
    {}
    hvhttp::ReadResult Read(std::span<char> buf) override;
    // Closes the wrapped reader; its error, if any, is dropped.
    void Close() override;

private:
    std::shared_ptr<hvhttp::ReadCloser> body_;
    uint64_t *count_;
};
std::shared_ptr<HVReadCloserCounter>
NewHVReadCloserCounter(std::shared_ptr<hvhttp::ReadCloser> body, uint64_t *count);

}  // namespace cfsapi
