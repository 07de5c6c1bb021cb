// The request engine and its log records, against the local test server.
#include <atomic>
#include <cerrno>
#include <zlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cfsapi/cfsapi.h"
#include "cfsapi/dsync.h"
#include "cfsapi/upload.h"
#include "hv_testutil.h"
#include "hv_logcapture.h"
#include "hvclock/hvclock.h"
#include "hvlog/hvlog.h"
#include "client_session.h"

namespace {

using nlohmann::ordered_json;
using A = cloudsrv::Fault::Action;

// The credentials share the marker SECRET, so a leak into the log text shows up in a plain search.
// The engine needs them intact on the wire, and LogRecordsKeepTheirKeyOrderAndNoSecret looks for
// them in what was written. A changed value must be changed in the list that test searches for as
// well, since the encoded part of the basic form is spelled out there again.
const std::string kToken = "tok-SECRET-4f9a2b77";
const std::string kBasic = "BASIC dXNlcjpTRUNSRVQtcHc=";  // user:SECRET-pw
const std::string kLockToken = "lock-SECRET-0123456789";

// The HTTP records among the captured lines, parsed.
std::vector<ordered_json> records(const hvtest::LogCapture &cap, const std::string &msg_prefix)
{
    // Captured lines can be other log output than HTTP records. With exceptions switched off, a
    // line that isn't JSON parses to a discarded value, for which is_object() is false, so it is
    // passed over instead of ending the test. The rfind(prefix, 0) == 0 test is a "starts with"
    // check, so "CFS-" picks request and answer records alike, in the order they were logged.
    std::vector<ordered_json> out;
    for (const std::string &l : cap.lines()) {
        ordered_json j = ordered_json::parse(l, nullptr, false);
        if (j.is_object() && j.contains("message") && j["message"].is_string() &&
            j["message"].get<std::string>().rfind(msg_prefix, 0) == 0)
            out.push_back(j);
    }
    return out;
}

std::vector<std::string> keys(const ordered_json &j)
{
    // The order of the result means something: ordered_json keeps the members as they stood in the
    // text, where the plain json type would sort them by name. The key order checks on the log
    // records depend on this.
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it)
        k.push_back(it.key());
    return k;
}

std::string gzip(const std::string &in)
{
    // Value-initialising the stream leaves its allocator fields null, which makes zlib use its
    // default allocator. Adding 16 to the window bits of 15 asks for a gzip header and trailer
    // instead of the zlib ones.
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // compressBound is worked out for the zlib wrapper, which is smaller than the gzip one. The 64
    // spare bytes cover the difference, so one deflate call with Z_FINISH has room for the whole
    // stream and no output loop is needed.
    std::string out(compressBound(in.size()) + 64, '\0');
    zs.next_in = (Bytef *)in.data();
    zs.avail_in = (uInt)in.size();
    zs.next_out = (Bytef *)out.data();
    zs.avail_out = (uInt)out.size();
    deflate(&zs, Z_FINISH);
    // The buffer was sized for the worst case, so it is cut to the bytes really produced. Without
    // this the body would carry trailing zero bytes and its size would be useless for the HvSize
    // comparison in InflatesGzipBodies.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

class Engine : public ::testing::Test {
protected:
    // Every test gets a server of its own, so recorded requests, faults, routes and stored files
    // don't carry over from one test to the next. A fatal failure here keeps the test body from
    // running, so the tests can use srv without checking it.
    void SetUp() override
    {
        srv = cloudsrv::StartForClient();
        ASSERT_TRUE(srv);
    }
    // The CA bundle is set through a free function and so outlives the fixture object. Resetting
    // it here keeps one test's setting from reaching the next.
    void TearDown() override { cfsapi::SetCABundle(""); }

    // Gives a request that is ready to send to this test's server with the OAuth token. Each call
    // returns a new value, so a test may change fields freely. The API name is a default that
    // tests of other calls replace, as the statistics test does with "delete:id".
    hvtype::CFSRequest base(const std::string &method = "GET")
    {
        hvtype::CFSRequest r;
        r.FillRequest(srv->BaseURL(), method, kToken, "device-1", "test-");
        r.HvAPIName = "list:fs";
        r.HvLogLevel = 0;
        return r;
    }

    // A client of its own, so that no connection of another test is reused.
    std::shared_ptr<hvhttp::Client> fresh_client()
    {
        // Starts from the engine's own transport settings, so the behaviour under test stays the
        // same, and adds the server's CA file, which a transport built by hand has to be given.
        // Requests use it through HvClient, which takes precedence over the engine's choice of
        // client.
        hvhttp::TransportConfig cfg = cfsapi::TransportSettings(false);
        cfg.CAFile = srv->CAFile();
        return std::make_shared<hvhttp::Client>(hvhttp::Transport::New(cfg),
                                                std::chrono::seconds(30));
    }

    std::unique_ptr<cloudsrv::CloudServer> srv;
};

// Compares header lists as ordered vectors of pairs, not as maps, so a moved field or a field sent
// twice makes a difference. Each case changes the base request through its setup function and
// lists the complete result.
TEST_F(Engine, SendsTheDefaultHeadersInOrder)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    using H = std::vector<std::pair<std::string, std::string>>;
    const std::string oauth = "oauth oauth_token=" + kToken + ", oauth_version=2.0";
    struct Case {
        std::function<void(hvtype::CFSRequest &)> setup;
        H want;  // the fields after Host, before the transport's Accept-Encoding
    } cases[] = {
        {[](hvtype::CFSRequest &) {},
         {{"X-Orvane-Action-Source", "HOVREL_RECOVERY"},
          {"Orvane-Client-Id", "device-1"},
          {"Orvane-Client-Revision", "HOVREL/1"},
          {"Authorization", oauth}}},
        {[](hvtype::CFSRequest &r) {
             // The token has to be cleared for the basic form to be used here. The basic value is
             // then sent as the whole Authorization field, with nothing put before it.
             r.HvAuthToken.clear();
             r.HvBasicAuth = kBasic;
         },
         {{"X-Orvane-Action-Source", "HOVREL_RECOVERY"},
          {"Orvane-Client-Id", "device-1"},
          {"Orvane-Client-Revision", "HOVREL/1"},
          {"Authorization", kBasic}}},
        {[](hvtype::CFSRequest &r) {
             r.HvUserName = "alice";
             r.HvOpTime = "Tue, 05 Mar 2024 14:07:09 GMT";
             r.HvAppName = "Desk";
         },
         {{"X-Orvane-Action-Source", "HOVREL_RECOVERY"},
          {"Orvane-Client-Id", "device-1"},
          {"Orvane-Client-Revision", "HOVREL/1"},
          {"Authorization", oauth},
          {"Last-Modified", "Tue, 05 Mar 2024 14:07:09 GMT"},
          {"X-Orvane-Client-App-Name", "Desk"}}},
        {[](hvtype::CFSRequest &r) { r.HvUserName = "bob"; },  // an empty time is still sent
         {{"X-Orvane-Action-Source", "HOVREL_RECOVERY"},
          {"Orvane-Client-Id", "device-1"},
          {"Orvane-Client-Revision", "HOVREL/1"},
          {"Authorization", oauth},
          {"Last-Modified", ""}}},
        {[](hvtype::CFSRequest &r) {
             // A caller's header with the name of a default one shows up twice: its value replaces
             // the default in the default's place, and the field is sent again among the caller's
             // own headers. That is why HOVREL/9 stands both third and last in the expected list.
             r.HvHeaders["Orvane-Client-Revision"] = "HOVREL/9";
             r.HvHeaders["Content-Type"] = "application/json; charset=utf-8";
         },
         {{"X-Orvane-Action-Source", "HOVREL_RECOVERY"},
          {"Orvane-Client-Id", "device-1"},
          {"Orvane-Client-Revision", "HOVREL/9"},
          {"Authorization", oauth},
          {"Content-Type", "application/json; charset=utf-8"},
          {"Orvane-Client-Revision", "HOVREL/9"}}},
    };
    for (const Case &c : cases) {
        // The server keeps adding to its list of requests, so it is emptied for each case.
        // Otherwise the size check of one request would fail from the second case on.
        srv->ClearRequests();
        hvtype::CFSRequest r = base();
        c.setup(r);
        hvtype::CFSResponse resp = cfsapi::CFSDoRequestEx(r, false, {"/api/v1/fs/"});
        EXPECT_EQ(resp.HvStatus, 200) << resp.ErrorMsg();
        auto reqs = srv->Requests();
        ASSERT_EQ(reqs.size(), 1u);
        // Host comes first and holds the server's address, so it is left out of the comparison and
        // checked by name alone. The transport's Accept-Encoding is taken off the other end below,
        // which leaves just the fields the engine put together.
        H got(reqs[0].headers.begin() + 1, reqs[0].headers.end());
        ASSERT_EQ(reqs[0].headers[0].first, "Host");
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), (H::value_type{"Accept-Encoding", "gzip"}));
        got.pop_back();
        EXPECT_EQ(got, c.want);
        EXPECT_FALSE(reqs[0].HasHeader("User-Agent"));
        EXPECT_FALSE(reqs[0].HasHeader("X-Orvane-Act-As"));  // impersonation is off
    }
}

// The mapping is by exact, case-sensitive text: "FileLocked" gives EBUSY while "filelocked" falls
// through to EINVAL like an unknown code. An empty code means no service error and gives 0. Note
// the pair of "already exists" codes: a file in the way gives ENOTDIR, and EEXIST is reserved for
// a folder.
TEST(ErrorCode, MapsToErrno)
{
    struct Case {
        std::string code;
        int want;
    } cases[] = {
        {"", 0},
        {"FileLocked", EBUSY},
        {"prohibited", EACCES},
        {"FileAlreadyExists", ENOTDIR},
        {"FolderAlreadyExists", EEXIST},
        {"FolderSizeViolation", ETOOMANYREFS},
        {"filelocked", EINVAL},
        {"Prohibited", EINVAL},
        {"SomethingElse", EINVAL},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cfsapi::cfsOrvaneError2Errno(c.code), c.want) << c.code;
}

// A service error code is reported in HvOrvaneErr and leaves HvError empty, so callers have to
// look at both. The code comes from the X-Orvane-Errorcode header if there is one. Without it, a
// body with the inactive-user text turns into EACCES. The third case has both, and the header
// wins: EBUSY, and no inactive-user line in the log.
TEST_F(Engine, ServiceErrorsBecomeErrnoValues)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    struct Case {
        std::string header;  // X-Orvane-Errorcode; empty: none
        int status;
        std::string body;
        int want;
        bool inactive_line;
    } cases[] = {
        {"FileAlreadyExists", 409, "", ENOTDIR, false},
        {"FolderAlreadyExists", 409, "", EEXIST, false},
        {"FileLocked", 423, R"({"code":"USER_NOT_ACTIVE"})", EBUSY, false},
        {"", 403, R"({"code":"USER_NOT_ACTIVE","message":"x"})", EACCES, true},
        {"", 403, R"({"code": "USER_NOT_ACTIVE"})", 0, false},  // only the exact text counts
        {"", 404, "", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header + " " + c.body);
        cloudsrv::Fault f;
        f.action = A::Status;
        f.status = c.status;
        if (!c.header.empty())
            f.headers = {{"X-Orvane-Errorcode", c.header}};
        f.body = c.body;
        srv->AddFault(f);
        hvtype::CFSRequest r = base();
        r.HvUserName = "carol";
        r.HvExpectBody = hvtype::ExpectBody::Into<hvtype::CFSListFolderResponse>();
        // One capture serves all the cases, so the count of lines so far marks where this case's
        // output begins. Searching from the start would find the inactive-user line of the fourth
        // case again in the two after it.
        const size_t before = cap.lines().size();
        hvtype::CFSResponse resp = cfsapi::CFSDoRequestEx(r, false, {"/api/v1/fs/", "x"});
        EXPECT_EQ(resp.HvStatus, c.status);
        EXPECT_FALSE(resp.HvError) << resp.HvError.Error();  // service codes are not errors
        EXPECT_EQ(resp.HvOrvaneErr, c.want);
        // An error answer keeps its raw body even though the request asked for a decoded record.
        // An empty body counts as kept too, unlike the one-byte body in AOneByteBodyIsNotRead,
        // which leaves HvResponseBody unset.
        ASSERT_TRUE(resp.HvResponseBody);
        EXPECT_EQ(*resp.HvResponseBody, c.body);
        bool saw = false;
        auto lines = cap.lines();
        for (size_t i = before; i < lines.size(); i++)
            saw |= lines[i].find("\"message\":\"Inactive user [carol] found, setting "
                                 "OrvaneErrorCode to " +
                                 std::to_string(EACCES) + "\"") != std::string::npos;
        EXPECT_EQ(saw, c.inactive_line);
    }
}

// The limit counts resends, not sends: four faults with retry use up the first attempt and three
// resends and end in 500, whereas three faults leave the fourth attempt to be served with 200. A
// call that got no answer still reports status 500, with HvError telling a reset from an early
// close.
TEST_F(Engine, RetriesABrokenConnectionAtMostThreeTimes)
{
    struct Case {
        A action;
        int faults;
        bool retry;
        size_t attempts;
        int status;
        bool eof;  // else reset
    } cases[] = {
        {A::ResetBeforeHeaders, 4, true, 4, 500, false},
        {A::CloseBeforeHeaders, 4, true, 4, 500, true},
        {A::ResetBeforeHeaders, 4, false, 1, 500, false},
        {A::ResetBeforeHeaders, 3, true, 4, 200, false},
        {A::CloseBeforeHeaders, 1, true, 2, 200, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << (int)c.action << " x" << c.faults << " retry " << c.retry);
        hvtest::LogCapture cap(hvlog::SetOutputFd);
        srv->ClearRequests();
        // The case without retry meets one of its four faults and leaves three behind. Without
        // this call they would hit the next case and spoil its attempt count.
        srv->ClearFaults();
        cloudsrv::Fault f;
        f.action = c.action;
        f.times = c.faults;
        srv->AddFault(f);
        hvtype::CFSRequest r = base();
        r.HvClient = fresh_client();
        hvtype::CFSResponse resp = cfsapi::CFSDoRequestEx(r, c.retry, {"/api/v1/fs/"});
        EXPECT_EQ(resp.HvStatus, c.status);
        EXPECT_EQ(srv->Requests().size(), c.attempts);
        // Each attempt writes a request record, but the call as a whole writes a single answer
        // record, for the final outcome. Code that pairs the two kinds of record one to one would
        // go wrong after a retry.
        EXPECT_EQ(records(cap, "CFS-Request.").size(), c.attempts);
        auto answers = records(cap, "CFS-Response.");
        ASSERT_EQ(answers.size(), 1u);
        if (c.status == 500) {
            EXPECT_EQ(c.eof ? cfsapi::IsCFSEOFErr(resp.HvError)
                            : cfsapi::IsCFSConnRstErr(resp.HvError),
                      true)
                << resp.HvError.Error();
            // The record shows the same made-up status as the response object, although the server
            // sent none. The error text is what sets it apart from a real 500 answer.
            EXPECT_EQ(answers[0]["http_status_code"], 500);
            EXPECT_EQ(answers[0]["error_msg"], resp.HvError.Error());
        } else {
            EXPECT_FALSE(resp.HvError);
        }
        // One retry line is logged per resend, so four attempts give three lines and a call that
        // isn't repeated gives none. The comparison yields a bool, which adds 0 or 1.
        size_t retry_lines = 0;
        for (const std::string &l : cap.lines())
            retry_lines += l.find("failed. Retrying\"") != std::string::npos;
        EXPECT_EQ(retry_lines, c.attempts - 1);
    }
}

// Attempts and pauses over the answers the service can give, through the
// engine and the test server, with the pauses observed on a manual clock.
// Today's rule resends only a send that broke before any answer; the second
// policy, built from the same blocks, shows answers retried with pauses
// (server errors, Retry-After, 429) while other statuses stay final.
TEST_F(Engine, RetryPolicyOverTheServicesAnswers)
{
    using std::chrono::seconds;
    using D = hvclock::Duration;
    // Rules are added to a policy that retries nothing, so an outcome that no rule matches is
    // final. The number in each rule limits its retries, not its attempts: a 500 that keeps coming
    // back is sent four times in all under a limit of 3.
    cfsapi::RetryPolicy answers = cfsapi::RetryPolicy::Never();
    answers.Add({"connection dropped", cfsapi::retry::ConnectionDropped(), 3,
                 cfsapi::retry::Linear(seconds(3))});
    // Linear grows by its step with each retry, so three seconds give pauses of 3, 6 and 9.
    // RetryAfterOr takes the server's Retry-After when it is present and the inner rule otherwise:
    // the 503 with "7" waits 7 seconds instead of 3.
    answers.Add({"server error", cfsapi::retry::Status({500, 502, 503, 504}), 3,
                 cfsapi::retry::RetryAfterOr(cfsapi::retry::Linear(seconds(3)))});
    // Fixed waits the same time before each retry, 30 seconds if the server names no time. The
    // limit of 64 isn't reached by the cases below, which answer 429 twice at the most.
    answers.Add({"rate limited", cfsapi::retry::Status({429}), 64,
                 cfsapi::retry::RetryAfterOr(cfsapi::retry::Fixed(seconds(30)))});
    const cfsapi::RetryPolicy broken = cfsapi::RetryPolicy::BrokenConnection();

    struct Case {
        const char *name;
        A action;
        int status;  // A::Status only
        std::vector<std::pair<std::string, std::string>> headers;
        int times;  // how many requests the fault hits
        const cfsapi::RetryPolicy *policy;
        size_t attempts;
        // One entry per pause between two attempts, so its length is attempts minus one. Immediate
        // resends are recorded as well, which is why the cases of the broken connection rule list
        // zeros and not an empty vector.
        std::vector<D> waits;
        int final_status;
        // True when the exchange itself failed, false when the server gave a full answer, whatever
        // its status. Both kinds can end in 500, as the reset and the "500" cases show, so the
        // status alone can't tell them apart.
        bool error;  // the answer record carries an error
    } cases[] = {
        // Today's rule.
        {"reset before headers",
         A::ResetBeforeHeaders,
         0,
         {},
         4,
         &broken,
         4,
         {D(0), D(0), D(0)},
         500,
         true},
        {"reset before headers, then served",
         A::ResetBeforeHeaders,
         0,
         {},
         2,
         &broken,
         3,
         {D(0), D(0)},
         200,
         false},
        {"reset after headers", A::ResetAfterHeaders, 0, {}, 1, &broken, 1, {}, 500, true},
        {"500", A::Status, 500, {}, 1, &broken, 1, {}, 500, false},
        {"503 with Retry-After",
         A::Status,
         503,
         {{"Retry-After", "7"}},
         1,
         &broken,
         1,
         {},
         503,
         false},
        {"429", A::Status, 429, {{"Retry-After", "2"}}, 1, &broken, 1, {}, 429, false},
        {"404", A::Status, 404, {}, 1, &broken, 1, {}, 404, false},
        {"401", A::Status, 401, {}, 1, &broken, 1, {}, 401, false},
        // A policy that also retries answers.
        {"reset before headers",
         A::ResetBeforeHeaders,
         0,
         {},
         2,
         &answers,
         3,
         {seconds(3), seconds(6)},
         200,
         false},
        {"reset after headers", A::ResetAfterHeaders, 0, {}, 1, &answers, 1, {}, 500, true},
        {"500",
         A::Status,
         500,
         {},
         4,
         &answers,
         4,
         {seconds(3), seconds(6), seconds(9)},
         500,
         false},
        {"503 with Retry-After",
         A::Status,
         503,
         {{"Retry-After", "7"}},
         1,
         &answers,
         2,
         {seconds(7)},
         200,
         false},
        {"429 with Retry-After",
         A::Status,
         429,
         {{"Retry-After", "2"}},
         2,
         &answers,
         3,
         {seconds(2), seconds(2)},
         200,
         false},
        {"429 without Retry-After", A::Status, 429, {}, 1, &answers, 2, {seconds(30)}, 200, false},
        {"404", A::Status, 404, {}, 1, &answers, 1, {}, 404, false},
        {"401", A::Status, 401, {}, 1, &answers, 1, {}, 401, false},
    };
    for (const Case &c : cases) {
        // The same case names are used for both policies, so the trace adds which one was in
        // force.
        SCOPED_TRACE(std::string(c.name) +
                     (c.policy == &broken ? " (broken connection)" : " (answers)"));
        hvtest::LogCapture cap(hvlog::SetOutputFd);
        // The pauses are recorded on this clock and not really waited for; the 500 case alone
        // would otherwise take 3 + 6 + 9 = 18 seconds. The clock is declared before the scoped
        // source that points to it, so it is destroyed after the source has let go of it.
        hvclock::ManualClock clock;
        hvclock::ScopedSource use(&clock);
        srv->ClearRequests();
        srv->ClearFaults();
        cloudsrv::Fault f;
        f.action = c.action;
        f.status = c.status;
        f.headers = c.headers;
        f.times = c.times;
        srv->AddFault(f);
        hvtype::CFSRequest r = base();
        r.HvClient = fresh_client();
        // Raw bytes need no decoding, so an error in the response can only come from the exchange
        // and not from the shape of whatever body the server returns.
        r.HvExpectBody = hvtype::ExpectBody::Raw();
        hvtype::CFSResponse resp = cfsapi::CFSDoRequestEx(r, *c.policy, {"/api/v1/fs/"});
        EXPECT_EQ(srv->Requests().size(), c.attempts);
        EXPECT_EQ(records(cap, "CFS-Request.").size(), c.attempts);
        EXPECT_EQ(records(cap, "CFS-Response.").size(), 1u);
        EXPECT_EQ(clock.Sleeps(), c.waits);
        EXPECT_EQ(resp.HvStatus, c.final_status);
        EXPECT_EQ((bool)resp.HvError, c.error) << resp.HvError.Error();
    }
}

// The flag form of the engine names today's rule.
TEST_F(Engine, TheRetryFlagIsTheBrokenConnectionRule)
{
    // With the manual clock in place a pause added to the rule by mistake wouldn't slow the test.
    // Two early closes tell the flag's values apart: with true the third attempt is served, with
    // false the first failure is final.
    hvclock::ManualClock clock;
    hvclock::ScopedSource use(&clock);
    for (bool retry : {true, false}) {
        hvtest::LogCapture cap(hvlog::SetOutputFd);
        srv->ClearRequests();
        srv->ClearFaults();
        cloudsrv::Fault f;
        f.action = A::CloseBeforeHeaders;
        f.times = 2;
        srv->AddFault(f);
        hvtype::CFSRequest r = base();
        r.HvClient = fresh_client();
        hvtype::CFSResponse resp = cfsapi::CFSDoRequestEx(r, retry, {"/api/v1/fs/"});
        EXPECT_EQ(srv->Requests().size(), retry ? 3u : 1u);
        EXPECT_EQ(resp.HvStatus, retry ? 200 : 500);
    }
}

// Path and query are escaped by different rules: a space becomes %20 in the path and + in the
// query, and the & inside a value becomes %26 so that it can't start a new parameter. The slash
// inside a path component stays a separator. The query goes on the wire, while HvReqUrl and the
// log records hold the URL without it.
TEST_F(Engine, SortsQueryKeysAndLogsTheURLWithoutThem)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    hvtype::CFSRequest r = base();
    // The keys are given out of order on purpose; the expected target has them as a, list_content,
    // z. The first path part below also lacks its leading slash, and the URL comes out the same as
    // with one.
    r.HvQueryParams = {{"z", "1"}, {"list_content", "true"}, {"a", "b c&d"}};
    hvtype::CFSResponse resp = cfsapi::CFSDoRequestEx(r, false, {"api/v1/fs/", "Shared dir/x"});
    auto reqs = srv->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/api/v1/fs/Shared%20dir/x?a=b+c%26d&list_content=true&z=1");
    EXPECT_EQ(resp.HvRequest->HvReqUrl, srv->BaseURL() + "/api/v1/fs/Shared%20dir/x");
    // The shorter prefix matches the request record and the answer record, so both are checked for
    // the URL without its query.
    auto recs = records(cap, "CFS-");
    ASSERT_EQ(recs.size(), 2u);
    for (const auto &rec : recs)
        EXPECT_EQ(rec["request"], srv->BaseURL() + "/api/v1/fs/Shared%20dir/x");
}

// The call fails before an attempt is made, so there is no request record and the retry flag makes
// no difference, yet the answer record is still written. The error text carries the full joined
// URL, while the log also shows the HvUrl the caller had set.
TEST_F(Engine, AnUnsupportedSchemeSendsNothing)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    hvtype::CFSRequest r = base();
    r.HvUrl = "ftp://127.0.0.1:" + std::to_string(srv->Port());
    hvtype::CFSResponse resp = cfsapi::CFSDoRequestEx(r, true, {"/api/v1/fs/", "x"});
    EXPECT_EQ(resp.HvStatus, 500);
    EXPECT_EQ(resp.HvError.Error(), "Invalid Scheme URL: ftp://127.0.0.1:" +
                                        std::to_string(srv->Port()) + "/api/v1/fs/x");
    EXPECT_TRUE(srv->Requests().empty());
    EXPECT_TRUE(records(cap, "CFS-Request.").empty());
    EXPECT_EQ(records(cap, "CFS-Response.").size(), 1u);
    EXPECT_NE(cap.text().find("HvUrl:ftp://127.0.0.1:"), std::string::npos);

    // A component that would leave its API path never becomes a URL.
    hvtype::CFSResponse bad = cfsapi::CFSDoRequestEx(base(), true, {"/api/v1/fs/", "a/../../x"});
    // Resolved, "/api/v1/fs/a/../../x" would be "/api/v1/x", outside the fs path the caller named.
    // The call ends like other failures before sending: status 500, an error set and nothing
    // received by the server.
    EXPECT_EQ(bad.HvStatus, 500);
    EXPECT_TRUE(bad.HvError);
    EXPECT_TRUE(srv->Requests().empty());
}

// The redirect target is a path the server does answer, so a client that followed it would show a
// second request and a different status. The caller gets the 301 with its body and Location and no
// error, and has to decide for itself what to do.
TEST_F(Engine, ReturnsARedirectAsItIs)
{
    srv->Route("GET", "/moved",
               [](const httplib::Request &, httplib::Response &res, const std::smatch &) {
                   res.status = 301;
                   res.set_header("Location", "/api/v1/fs/");
                   res.set_content("moved away", "application/octet-stream");
               });
    hvtype::CFSRequest r = base();
    r.HvExpectBody = hvtype::ExpectBody::Raw();
    hvtype::CFSResponse resp = cfsapi::CFSDoRequestEx(r, false, {"/moved"});
    EXPECT_EQ(resp.HvStatus, 301);
    EXPECT_FALSE(resp.HvError);
    ASSERT_TRUE(resp.HvResponseBody);
    EXPECT_EQ(*resp.HvResponseBody, "moved away");
    ASSERT_TRUE(resp.HvHttpResponse);
    EXPECT_EQ(resp.HvHttpResponse->Header.Get("Location"), "/api/v1/fs/");
    EXPECT_EQ(srv->Requests().size(), 1u);
}

// There are two places where a gzip body is unpacked. When the transport added Accept-Encoding
// itself, it also inflates the answer; when the caller set the header, the packed bytes reach the
// engine and it inflates them. Callers see the same 5003 bytes either way.
TEST_F(Engine, InflatesGzipBodies)
{
    const std::string text = std::string(5000, 'z') + "end";
    const std::string packed = gzip(text);
    srv->Route("GET", "/packed",
               [&](const httplib::Request &, httplib::Response &res, const std::smatch &) {
                   res.set_header("Content-Encoding", "gzip");
                   res.set_content(packed, "application/octet-stream");
               });
    for (bool own_encoding : {false, true}) {
        SCOPED_TRACE(own_encoding);
        hvtype::CFSRequest r = base();
        r.HvExpectBody = hvtype::ExpectBody::Raw();
        if (own_encoding)  // the transport then leaves the body to the engine
            r.HvHeaders["Accept-Encoding"] = "gzip";
        hvtype::CFSResponse resp = cfsapi::CFSDoRequestEx(r, false, {"/packed"});
        ASSERT_EQ(resp.HvStatus, 200) << resp.ErrorMsg();
        ASSERT_TRUE(resp.Response<hvtype::Bytes>());
        EXPECT_EQ(*resp.Response<hvtype::Bytes>(), text);
        // Counted as read from the network: the engine counts packed bytes.
        EXPECT_EQ(resp.HvSize, own_encoding ? packed.size() : text.size());
    }
    // JSON answers are packed by the server when asked, and decoded.
    ASSERT_EQ(srv->store().MakeFolder("/Shared").status, 201);
    hvtype::CFSRequest r = base();
    r.HvExpectBody = hvtype::ExpectBody::Into<hvtype::CFSListFolderResponse>();
    hvtype::CFSResponse resp = cfsapi::CFSDoRequestEx(r, false, {"api/v1/fs/", "Shared"});
    ASSERT_EQ(resp.HvStatus, 200) << resp.ErrorMsg();
    EXPECT_EQ(resp.Response<hvtype::CFSListFolderResponse>()->FolderId,
              srv->store().Find("/Shared")->id);
}

// Answer bodies the client keeps in memory stop at kMaxAnswerBodyBytes: an
// endless body, or a small gzip body that inflates far beyond the limit,
// fails its request with ErrAnswerTooLarge, and the client reads little
// more than the limit of it. Every place that collects an answer body is a
// case: the engine's JSON record and error body (inflated by the transport
// or by the engine), a streamed upload's answer, the diff-sync commit's
// answer and a diff-sync error body.
TEST_F(Engine, AnswerBodiesStopAtTheirLimit)
{
    // The limit is 8388608 bytes, 8 times 1024 times 1024, and the supposedly endless body is 32
    // times that. The distance leaves room between a client that stops at the limit and one that
    // reads to the end.
    constexpr size_t kLimit = cfsapi::kMaxAnswerBodyBytes;
    // Endless as far as a capped client can tell; a client without a limit
    // would collect all of it, then fail to decode it.
    constexpr uint64_t kEndless = 256ull << 20;
    // Written on the server's thread while the test thread reads it, hence atomic. It counts the
    // bytes of the current answer and goes back to zero when an endless route is called again.
    std::atomic<uint64_t> produced{0};
    auto endless = [&](int status) {
        // The status is captured by value because it is a parameter of the outer lambda and is
        // gone once that returns. The other captures are locals of the test, which outlive the
        // requests made in it.
        return [&, status](const httplib::Request &, httplib::Response &res, const std::smatch &) {
            produced = 0;
            res.status = status;
            // Not a type the server compresses: these bytes are what the
            // client receives.
            res.set_chunked_content_provider(
                "application/octet-stream", [&](size_t offset, httplib::DataSink &sink) {
                    // Built once and used for each piece: 8192 times two characters make 16384
                    // bytes. With the "[" before the first piece, the stream is the beginning of a
                    // JSON array that isn't closed, so there's no early syntax error to stop a
                    // decoder before the limit does.
                    static const std::string more = [] {
                        std::string m;
                        for (int i = 0; i < 8192; i++)
                            m += "0,";
                        return m;
                    }();
                    if (produced >= kEndless) {
                        sink.done();
                        return true;
                    }
                    // The conditional produces a new string in both cases, and binding it to a
                    // const reference keeps it alive to the end of the block, past the write and
                    // the size count.
                    const std::string &piece = offset == 0 ? "[" + more : more;
                    // A failed write means the client has dropped the connection. Returning false
                    // ends the answer, and the piece isn't counted as produced.
                    if (!sink.write(piece.data(), piece.size()))
                        return false;
                    produced += piece.size();
                    return true;
                });
        };
    };
    // A JSON text twice the limit, packed into about 0.1% of that.
    const std::string packed = gzip("\"" + std::string(2 * kLimit, 'a') + "\"");
    // Keeps the case honest: a packed body under 131072 bytes is far below the limit itself, so if
    // the request fails with the size error, it was the inflated length that was measured.
    ASSERT_LT(packed.size(), kLimit / 64);
    auto bomb = [&](const httplib::Request &, httplib::Response &res, const std::smatch &) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(packed, "application/octet-stream");
    };
    srv->Route("GET", "/endless/200", endless(200));
    srv->Route("GET", "/endless/500", endless(500));
    srv->Route("POST", "/upload/endless", endless(200));
    srv->Route("POST", "/public-api/v1/fs-content-block/diff-sync/commit/.*", endless(201));
    srv->Route("GET", "/bomb", bomb);

    auto upool = tpool::OVCreateThreadPool("UPLOAD_THREAD_POOL", 1, 1);
    hvtest::TempDir dir;
    // The file's 7 bytes are the 7 handed to sendChunk in the upload case.
    hvtest::write_file(dir / "x.bin", "payload");

    struct Case {
        const char *name;
        bool endless;  // else the gzip body
        // The call; its error, and the answer body it kept (if any).
        std::function<std::pair<hverr::error, size_t>()> call;
    } cases[] = {
        {"a JSON record", true,
         [&] {
             hvtype::CFSRequest r = base();
             r.HvExpectBody = hvtype::ExpectBody::Into<hvtype::Json>();
             hvtype::CFSResponse resp = cfsapi::CFSDoRequestEx(r, false, {"/endless/200"});
             EXPECT_EQ(resp.HvStatus, 500);
             return std::pair{resp.HvError, size_t(0)};
         }},
        {"an error body", true,
         [&] {
             hvtype::CFSRequest r = base();
             r.HvExpectBody = hvtype::ExpectBody::Into<hvtype::Json>();
             hvtype::CFSResponse resp = cfsapi::CFSDoRequestEx(r, false, {"/endless/500"});
             EXPECT_EQ(resp.HvStatus, 500);
             // The part of the error body that was kept is passed back so that the loop can check
             // it against the limit. The other cases report 0, as they have no such body to
             // measure.
             return std::pair{resp.HvError,
                              resp.HvResponseBody ? resp.HvResponseBody->size() : size_t(0)};
         }},
        {"a JSON record the transport inflates", false,
         [&] {
             hvtype::CFSRequest r = base();
             r.HvExpectBody = hvtype::ExpectBody::Into<hvtype::Json>();
             hvtype::CFSResponse resp = cfsapi::CFSDoRequestEx(r, false, {"/bomb"});
             return std::pair{resp.HvError, size_t(0)};
         }},
        {"bytes the engine inflates", false,
         [&] {
             hvtype::CFSRequest r = base();
             r.HvExpectBody = hvtype::ExpectBody::Raw();
             // Without this header the case would repeat the one before it, where the transport
             // does the inflating. Here the engine's own inflating has to stop at the limit.
             r.HvHeaders["Accept-Encoding"] = "gzip";  // the transport leaves it packed
             hvtype::CFSResponse resp = cfsapi::CFSDoRequestEx(r, false, {"/bomb"});
             return std::pair{resp.HvError, size_t(0)};
         }},
        {"a streamed upload's answer", true,
         [&] {
             hvtype::CFSRequest r = base("POST");
             // The upload route is reached through a complete URL set on the request, not through
             // path parts as with CFSDoRequestEx.
             r.HvReqUrl = srv->BaseURL() + "/upload/endless";
             r.HvAPIName = "upload_file";
             hvtype::CFSResponse resp = cfsapi::sendChunk(
                 r, "Shared/x.bin", dir / "x.bin", 7, 0, false, 0, nullptr, *upool, nullptr, false);
             return std::pair{resp.HvError, size_t(0)};
         }},
        {"the diff-sync commit's answer", true,
         [&] {
             hvtype::CFSDSyncUploadAPIData d;
             d.ApiReq = base("POST");
             // The commit call gets the server's address apart from the request. Its route above
             // is registered as a pattern, because the rest of the path is added by the call.
             d.CfsUrl = srv->BaseURL();
             d.DSyncId = "sid";
             d.CloudPath = "/Shared/x.bin";
             return std::pair{cfsapi::CFSCommitDeltaSync(d, 7).err, size_t(0)};
         }},
        {"a diff-sync error body", true,
         [&] {
             hvtype::CFSRequest r = base();
             r.HvNeedResponse = true;
             hvtype::CFSResponse resp = cfsapi::CFSDoRequestEx(r, false, {"/endless/500"});
             // constructDiffSyncErr makes a new error from the response, so the size error is
             // looked for in its text and not by comparison. Returning the expected error by name
             // afterwards lets this case go through the loop's common checks, of which the byte
             // count is the one that still matters.
             const hverr::error err = cfsapi::constructDiffSyncErr(resp);
             EXPECT_NE(err.Error().find(cfsapi::ErrAnswerTooLarge.Error()), std::string::npos)
                 << err.Error();
             return std::pair{cfsapi::ErrAnswerTooLarge, size_t(0)};
         }},
    };
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto [err, kept] = c.call();
        ASSERT_TRUE(err);
        EXPECT_EQ(err, cfsapi::ErrAnswerTooLarge) << err.Error();
        // This spells out the limit in decimal, so a change of kMaxAnswerBodyBytes has to be made
        // here as well.
        EXPECT_NE(err.Error().find("larger than 8388608 bytes"), std::string::npos);
        EXPECT_LE(kept, kLimit);
        if (c.endless) {
            // Read as far as the limit, then the connection was dropped:
            // what the server could push into the sockets meanwhile is all
            // it got rid of. The server counts a piece once its write has
            // returned, which may be after the client read it and stopped.
            EXPECT_TRUE(hvtest::eventually([&] { return produced.load() >= kLimit; }))
                << produced.load();
            // Socket buffers let the server write more than the client reads, so the bound is
            // loose: 64 MiB out of the 256 MiB an unlimited client would have taken.
            EXPECT_LT(produced.load(), 8 * kLimit);
        }
    }
    upool->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
    EXPECT_FALSE(cap.has(kToken));
}

// A body of one byte is counted in HvSize but neither decoded nor kept. Had the "x" been decoded
// as JSON, the 200 case would have become an error with status 500, as happens with the body in
// BodiesThatCannotBeReadOrDecoded.
TEST_F(Engine, AOneByteBodyIsNotRead)
{
    for (int status : {200, 404}) {
        cloudsrv::Fault f;
        f.action = A::Status;
        f.status = status;
        f.body = "x";
        srv->AddFault(f);
        hvtype::CFSRequest r = base();
        r.HvExpectBody = hvtype::ExpectBody::Into<hvtype::CFSListFolderResponse>();
        hvtype::CFSResponse resp = cfsapi::CFSDoRequestEx(r, false, {"/api/v1/fs/", "x"});
        EXPECT_EQ(resp.HvStatus, status);
        EXPECT_EQ(resp.HvSize, 1u);
        EXPECT_FALSE(resp.HvResponse.has_value());
        EXPECT_FALSE(resp.HvResponseBody);
        EXPECT_FALSE(resp.HvError);
    }
}

// A status listed in HvSkipCFSErrors is an outcome the caller is prepared for: the status is
// returned, but no body is kept and no answer record written. The statistics still count the call
// and its 404. The second half sends the same request without the list to show the difference.
TEST_F(Engine, ExpectedStatusesAreNeitherReadNorLoggedButCounted)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    auto &list = cfsapi::cfsAPIList();
    auto &coll = *list.StatsAPIBucketList[0]->statsAPIBMap.at("delete:id");
    // The counters belong to the whole process and other tests add to them, so the test compares
    // against the values at its start and not against fixed numbers.
    const uint64_t count0 = coll.statsAPICount.load(), c404 = coll.statsAPI404Count.load();
    hvtype::CFSRequest r = base("DELETE");
    r.HvAPIName = "delete:id";
    r.HvSkipCFSErrors = {404};
    r.HvExpectBody = hvtype::ExpectBody::Raw();
    hvtype::CFSResponse resp =
        cfsapi::CFSDoRequestEx(r, true, {"/api/v1/fs/ids/file/", "no-such-id"});
    EXPECT_EQ(resp.HvStatus, 404);
    EXPECT_FALSE(resp.HvResponseBody);
    EXPECT_FALSE(resp.HvError);
    EXPECT_EQ(records(cap, "CFS-Response.").size(), 0u);
    EXPECT_EQ(coll.statsAPICount.load(), count0 + 1);
    EXPECT_EQ(coll.statsAPI404Count.load(), c404 + 1);

    // Without the expectation it is an error answer, read and logged.
    r.HvSkipCFSErrors.clear();
    resp = cfsapi::CFSDoRequestEx(r, true, {"/api/v1/fs/ids/file/", "no-such-id"});
    ASSERT_TRUE(resp.HvResponseBody);
    auto answers = records(cap, "CFS-Response.");
    // One record after two calls, since the first call wrote none. Unlike the bare "CFS-Response."
    // of a successful call, the message of an error answer goes on with the response and its body.
    ASSERT_EQ(answers.size(), 1u);
    const std::string msg = answers[0]["message"];
    EXPECT_EQ(msg.rfind("CFS-Response. Response: &{Status:404 Not Found StatusCode:404 ", 0), 0u)
        << msg;
    EXPECT_NE(msg.find(" Response-Body: " + *resp.HvResponseBody), std::string::npos) << msg;
}

// HvExpectHeaders has three states. Unset leaves HvHeaders unset, an empty list gives an empty
// map, and a list gives those of its names the answer has; X-Missing is left out and doesn't
// appear with an empty value. The transaction id is taken from the answer in all three cases,
// asked for or not.
TEST_F(Engine, CopiesOnlyTheExpectedAnswerHeaders)
{
    srv->Route("GET", "/h",
               [](const httplib::Request &, httplib::Response &res, const std::smatch &) {
                   res.set_header("X-Have", "1");
                   res.set_header("ORVANE-HOVREL-TXID", "tx-9");
                   res.set_content("{}", "application/json");
               });
    struct Case {
        std::optional<std::vector<std::string>> expect;
        std::optional<hvutil::StringMap> want;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {std::vector<std::string>{}, hvutil::StringMap{}},
        {std::vector<std::string>{"X-Have", "X-Missing"}, hvutil::StringMap{{"X-Have", "1"}}},
    };
    for (const Case &c : cases) {
        hvtype::CFSRequest r = base();
        r.HvExpectHeaders = c.expect;
        hvtype::CFSResponse resp = cfsapi::CFSDoRequestEx(r, false, {"/h"});
        EXPECT_EQ(resp.HvHeaders, c.want);
        EXPECT_EQ(resp.HvTxId, "tx-9");
        // 36 characters is the length of a UUID in its usual text form.
        EXPECT_EQ(resp.HvCFSReqId.size(), 36u);
    }
}

// Both failures come after a 200 from the server, and both end in status 500 with an error, so the
// caller can't mistake a damaged body for a good answer. The log line keeps the status that was
// really received, as the expected "Status:200 OK" shows.
TEST_F(Engine, BodiesThatCannotBeReadOrDecoded)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    srv->Route("GET", "/notjson",
               [](const httplib::Request &, httplib::Response &res, const std::smatch &) {
                   res.set_content("not json at all", "application/octet-stream");
               });
    srv->Route("GET", "/long",
               [](const httplib::Request &, httplib::Response &res, const std::smatch &) {
                   res.set_content(std::string(100000, 'q'), "application/octet-stream");
               });
    hvtype::CFSRequest r = base();
    r.HvExpectBody = hvtype::ExpectBody::Into<hvtype::CFSListFolderResponse>();
    hvtype::CFSResponse bad = cfsapi::CFSDoRequestEx(r, false, {"/notjson"});
    EXPECT_EQ(bad.HvStatus, 500);
    EXPECT_TRUE(bad.HvError);
    EXPECT_FALSE(bad.HvResponse.has_value());
    EXPECT_NE(
        cap.text().find("Cannot unmarshal response body for method=GET, url=" + srv->BaseURL() +
                        "/notjson, Orvane-Client-Id:[device-1], "
                        "response=&{Status:200 OK"),
        std::string::npos)
        << cap.text();

    cloudsrv::Fault cut;
    cut.action = A::ShortBody;
    // The server declares 100000 bytes and sends 10. The client notices the missing rest as an
    // unexpected end, and HvSize holds the 10 bytes that did arrive.
    cut.body_bytes = 10;
    srv->AddFault(cut);
    r.HvExpectBody = hvtype::ExpectBody::Raw();
    hvtype::CFSResponse shortb = cfsapi::CFSDoRequestEx(r, false, {"/long"});
    EXPECT_EQ(shortb.HvStatus, 500);
    EXPECT_EQ(shortb.HvError, hvhttp::ErrUnexpectedEOF) << shortb.HvError.Error();
    EXPECT_EQ(shortb.HvSize, 10u);
    EXPECT_NE(cap.text().find("Cannot read response body for method=GET"), std::string::npos);
}

// One request with nearly all loggable fields filled in fixes the full set of keys and their order
// for both kinds of record. The later parts cover the range key and a failed call, and the end
// searches the whole output for credentials.
TEST_F(Engine, LogRecordsKeepTheirKeyOrderAndNoSecret)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    srv->Route("POST", "/upload",
               [](const httplib::Request &, httplib::Response &res, const std::smatch &) {
                   res.status = 201;  // (a 200 would honour the Range header)
                   res.set_content(R"({"checksum":"c","group_id":"g","entry_id":"e-new"})",
                                   "application/json");
               });
    hvtype::CFSRequest r = base("POST");
    r.HvReqContext = hvtype::HVGO_CTX_API;
    r.HvAPIName = "upload_file";
    r.HvUserTxId = 77;
    r.HvUserName = "alice";
    r.HvAppName = "Desk";
    r.HvDADeviceId = "da-1";
    r.HvDriveId = "drive-1";
    r.Sregion = 0;
    r.Eregion = 3;
    r.Nregion = 4;
    r.HvOpTime = "Tue, 05 Mar 2024 14:07:09 GMT";
    r.HvHeaders = {{"X-Orvane-Chunk-Num", "2"},
                   {"X-Orvane-Upload-Id", "up-1"},
                   {"X-Orvane-Previous-EntryId", "e-old"},
                   {"X-Orvane-Lock-Token", kLockToken},
                   {"Last-Modified", "Mon, 04 Mar 2024 10:00:00 GMT"},
                   {"X-File-Start-Offset", "0"},
                   {"X-File-End-Offset", "9"},
                   {"X-Orvane-Diff-Sync-Id", "ds-1"},
                   {"X-Orvane-Original-Size", "10"}};
    hvtype::CFSFileSystemReq lock;
    // The lock token goes out in the body as well as in a header, so there are two ways in which
    // it could get into the log.
    lock.Action = "lock";
    lock.LockToken = kLockToken;
    r.HvReqBody = hvtype::JsonBody(lock);
    r.HvExpectBody = hvtype::ExpectBody::Into<hvtype::CFSCreateFileResponse>();
    hvtype::CFSResponse resp = cfsapi::CFSDoRequestEx(r, false, {"/upload"});
    ASSERT_EQ(resp.HvStatus, 201) << resp.ErrorMsg();

    auto reqs = records(cap, "CFS-Request.");
    auto answers = records(cap, "CFS-Response.");
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_EQ(answers.size(), 1u);
    // Both kinds of record begin with these ten keys. The lists are compared as vectors, so a key
    // that is added, dropped or moved fails the test, and a new log field needs an entry here in
    // its exact place.
    const std::vector<std::string> common_head = {
        "asctime",   "level",     "filename", "line",     "cfs_event_name",
        "chunk_num", "upload_id", "utxid",    "username", "tavik_request_id"};
    std::vector<std::string> want_req = common_head;
    for (const char *k :
         {"prev_entryid", "last_modified", "lock_token", "application", "request", "request_method",
          "client_id", "da_device_id", "drive_id", "start_region", "end_region", "total_region",
          "start_offset", "end_offset", "diff_syncid", "message"})
        want_req.push_back(k);
    EXPECT_EQ(keys(reqs[0]), want_req);
    // Compared with the request record, the answer adds the service's request id and the entry id
    // ahead of prev_entryid, and the status, sizes, duration and original size ahead of the
    // message.
    std::vector<std::string> want_ans = common_head;
    for (const char *k :
         {"orvane_request_id", "entryid",      "prev_entryid",     "last_modified", "lock_token",
          "application",       "request",      "request_method",   "client_id",     "da_device_id",
          "drive_id",          "start_region", "end_region",       "total_region",  "start_offset",
          "end_offset",        "diff_syncid",  "http_status_code", "request_size",  "response_size",
          "response_time",     "orig_size",    "message"})
        want_ans.push_back(k);
    EXPECT_EQ(keys(answers[0]), want_ans);
    // The record names the source file of the engine's caller, not the engine's own, so renaming
    // this file means changing this line.
    EXPECT_EQ(answers[0]["filename"], "cfsapi_request_test.cc");
    EXPECT_EQ(answers[0]["entryid"], "e-new");  // from the decoded upload answer
    // A region number of zero is a real value and is logged, not dropped as if it were unset.
    EXPECT_EQ(answers[0]["start_region"], 0);
    EXPECT_EQ(answers[0]["request_size"], resp.HvRequest->HvReqSize);
    EXPECT_GT(resp.HvRequest->HvReqSize, 0);
    EXPECT_EQ(answers[0]["response_size"], resp.HvSize);
    EXPECT_GE(answers[0]["response_time"].get<int64_t>(), 0);
    // The log has a shortened form of the token, the same one that RedactSecret gives.
    EXPECT_EQ(reqs[0]["lock_token"], hvlog::RedactSecret(kLockToken));
    EXPECT_EQ(answers[0]["message"], "CFS-Response.");

    // A ranged request: the range sits between the drive and the regions.
    ASSERT_TRUE(srv->store().PutFile("/r.bin", "0123456789abcdef").status == 201);
    hvtype::CFSRequest g = base();
    g.HvDriveId = "drive-1";
    g.Sregion = 1;
    g.HvHeaders = {{"Range", "bytes=0-9"}};
    g.HvExpectBody = hvtype::ExpectBody::Raw();
    cfsapi::CFSDoRequestEx(g, false, {"api/v1/fs/", "r.bin"});
    auto ranged = records(cap, "CFS-Request.");
    // The capture still holds the upload's record, so the ranged request is the second one, at
    // index 1.
    ASSERT_EQ(ranged.size(), 2u);
    auto rk = keys(ranged[1]);
    // Gives a key's position in the record. A key that is absent yields the number of keys, one
    // past the last position.
    auto at = [&](const char *k) { return std::find(rk.begin(), rk.end(), k) - rk.begin(); };
    EXPECT_EQ(ranged[1]["client_range"], "bytes=0-9");
    EXPECT_EQ(at("client_range"), at("drive_id") + 1);
    EXPECT_EQ(at("start_region"), at("client_range") + 1);

    // A failed call with the basic form, retried, with an error body.
    cloudsrv::Fault f;
    f.action = A::Status;
    f.status = 401;
    f.body = R"({"message":"bad credentials"})";
    srv->AddFault(f);
    cloudsrv::Fault reset;
    reset.action = A::ResetBeforeHeaders;
    srv->AddFault(reset);
    hvtype::CFSRequest b = base();
    b.HvAuthToken.clear();
    b.HvBasicAuth = kBasic;
    b.HvAPIName = "xlm:lock";  // its body is logged, secrets shortened
    b.HvReqBody = hvtype::ReqBody(hvtype::Json{{"password", "SECRET-pw"}, {"token", kToken}});
    b.HvExpectBody = hvtype::ExpectBody::Raw();
    hvtype::CFSResponse failed = cfsapi::CFSDoRequestEx(b, true, {"/api/v1/fs/", "x"});
    EXPECT_EQ(failed.HvStatus, 401);
    // Shortening affects the log text alone; the server still received the credential in full.
    EXPECT_EQ(srv->Requests().back().Header("Authorization"), kBasic);

    // Nothing written anywhere holds a credential.
    std::string all = cap.text() + resp.ErrorMsg() + failed.ErrorMsg();
    // A call that failed without an answer may have no HTTP response to describe, so the pointer
    // is checked before it is used.
    if (failed.HvHttpResponse)
        all += hvhttp::Describe(*failed.HvHttpResponse);
    // The encoded half of the basic form is searched for on its own too, since a log that cut off
    // the scheme name would still give it away. The word oauth_token stands for the OAuth header:
    // finding it would mean that the header had been written out.
    for (const std::string &secret :
         {kToken, std::string("SECRET-pw"), kBasic, std::string("dXNlcjpTRUNSRVQtcHc"), kLockToken,
          std::string("oauth_token")})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

// Walks one folder through its life with the ids the server hands out: create it, fail to create
// it again, list it, look up its file by the listed GroupId, and delete it by its Fid. Each step
// uses results of an earlier one, so a fatal check stops the test before a missing answer is used.
TEST_F(Engine, TheServiceRoutesAnswerInTheClientsForms)
{
    hvtype::CFSRequest r = base("POST");
    r.HvAPIName = "create_folder";
    r.HvReqBody = hvtype::JsonBody(hvtype::CFSFsCreateFolderRequest{"add_folder"});
    r.HvExpectBody = hvtype::ExpectBody::Into<hvtype::CFSFsCreateFolderResponse>();
    cfsapi::cfsMergeHeaders(
        r, {{"Content-Type", "application/json; charset=utf-8"}, {"HV-ReqId", r.HvReqId}});
    hvtype::CFSResponse made = cfsapi::CFSDoRequestEx(r, true, {"/api/v1/fs/", "Team"});
    ASSERT_EQ(made.HvStatus, 201) << made.ErrorMsg();
    const auto *folder = made.Response<hvtype::CFSFsCreateFolderResponse>();
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->Path, "/Team");
    EXPECT_EQ(srv->Requests().back().body, "{\"action\":\"add_folder\"}\n");

    // The name differs from the first in case alone, and the server treats it as the same folder.
    // The conflict arrives as EEXIST in HvOrvaneErr.
    hvtype::CFSResponse again = cfsapi::CFSDoRequestEx(r, true, {"/api/v1/fs/", "team"});
    EXPECT_EQ(again.HvStatus, 409);
    EXPECT_EQ(again.HvOrvaneErr, EEXIST);

    ASSERT_EQ(srv->store().PutFile("/Team/a.txt", "hello").status, 201);
    hvtype::CFSRequest l = base();
    l.HvQueryParams = {
        {"list_content", "true"}, {"include_locks", "false"}, {"include_collaboration", "false"}};
    l.HvExpectBody = hvtype::ExpectBody::Into<hvtype::CFSListFolderResponse>();
    hvtype::CFSResponse listed = cfsapi::CFSDoRequestEx(l, false, {"api/v1/fs/", "Team"});
    ASSERT_EQ(listed.HvStatus, 200) << listed.ErrorMsg();
    const auto *ls = listed.Response<hvtype::CFSListFolderResponse>();
    ASSERT_TRUE(ls);
    EXPECT_EQ(ls->FolderId, folder->Fid);
    ASSERT_EQ(ls->Files.size(), 1u);
    EXPECT_EQ(ls->Files[0].Name, "a.txt");
    EXPECT_EQ(ls->Files[0].Size, 5u);

    hvtype::CFSRequest f = base();
    f.HvAPIName = "list:fs:id";
    f.HvExpectBody = hvtype::ExpectBody::Into<hvtype::CFSListFileResponse>();
    hvtype::CFSResponse file =
        cfsapi::CFSDoRequestEx(f, false, {"api/v1/fs/ids/file/", ls->Files[0].GroupId});
    ASSERT_EQ(file.HvStatus, 200) << file.ErrorMsg();
    EXPECT_EQ(file.Response<hvtype::CFSListFileResponse>()->EntryId, ls->Files[0].EntryId);

    hvtype::CFSRequest d = base("DELETE");
    d.HvAPIName = "delete:id";
    EXPECT_EQ(cfsapi::CFSDoRequestEx(d, true, {"/api/v1/fs/ids/folder/", folder->Fid}).HvStatus,
              200);
    // Deleting the folder by its id took the file inside along with it.
    EXPECT_FALSE(srv->store().Find("/Team/a.txt"));
}

TEST(Engine_Helpers, MergeHeadersKeepsTheCallersValues)
{
    hvtype::CFSRequest r;
    cfsapi::cfsMergeHeaders(r, {});
    EXPECT_TRUE(r.HvHeaders.empty());
    cfsapi::cfsMergeHeaders(r, {{"A", "1"}});
    EXPECT_EQ(r.HvHeaders, (hvutil::StringMap{{"A", "1"}}));
    // The value set first stays: A is still 1 after a merge that offers 2, and just the new name B
    // is added. That lets callers offer defaults without overwriting what has been set.
    cfsapi::cfsMergeHeaders(r, {{"A", "2"}, {"B", "3"}});
    EXPECT_EQ(r.HvHeaders, (hvutil::StringMap{{"A", "1"}, {"B", "3"}}));
    EXPECT_EQ(cfsapi::CFSBuildOauthHeader("T", "2.0"), "oauth oauth_token=T, oauth_version=2.0");

    hvtype::CFSRequest v;
    // A request without an API name gets the placeholder "None" in its place.
    cfsapi::cfsValidateRequest(v);
    EXPECT_EQ(v.HvAPIName, "None");
}

// The host decides between the two shared transports: a "sync-" name gets the sync transport. A
// client set on the request goes before both, as the last check shows with the sync URL still in
// place.
TEST(Engine_Helpers, ChoosesTheClient)
{
    hvtype::CFSRequest r;
    r.HvUrl = "https://acme.example.test";
    EXPECT_EQ(cfsapi::cfsChooseClient(r)->transport(), cfsapi::cfsTransport());
    EXPECT_EQ(cfsapi::cfsChooseClient(r)->Timeout(), std::chrono::seconds(600));
    r.HvUrl = "https://sync-acme.example.test";
    EXPECT_EQ(cfsapi::cfsChooseClient(r)->transport(), cfsapi::cfsSyncTransport());
    auto own = std::make_shared<hvhttp::Client>(cfsapi::cfsTransport(), std::chrono::seconds(1));
    r.HvClient = own;
    EXPECT_EQ(cfsapi::cfsChooseClient(r), own);
}

TEST(Engine_Helpers, ParseURLAndErrorKinds)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    // The port is dropped from host, and first is the part before the first dot. A URL that can't
    // be parsed gives an error, an empty host and a log line, as the second call shows.
    auto [h, err] = cfsapi::CFSParseURL("https://sync-acme.example.test:443/x");
    EXPECT_FALSE(err);
    EXPECT_EQ(h.first, "sync-acme");
    EXPECT_EQ(h.host, "sync-acme.example.test");
    auto [h2, err2] = cfsapi::CFSParseURL("https://bad host/");
    EXPECT_TRUE(err2);
    EXPECT_EQ(h2.host, "");
    EXPECT_NE(cap.text().find("cannot parse URL [https://bad host/]"), std::string::npos);

    // The error kinds are told apart by the tag in the last argument and not by the message. That
    // is why the plain error whose text is "EOF" isn't taken for an end of connection below.
    const hverr::error addr =
        hverr::error::WithErrno(hverr::Kind::Net, 0, "Get \"x\": no such host", "address");
    const hverr::error eof = hverr::error::WithErrno(hverr::Kind::Net, 0, "Get \"x\": EOF", "eof");
    const hverr::error rst =
        hverr::error::WithErrno(hverr::Kind::Net, ECONNRESET, "Get \"x\": reset", "connreset");
    const hverr::error plain = hverr::error::New("EOF");
    EXPECT_TRUE(cfsapi::IsCFSEOFErr(eof));
    EXPECT_FALSE(cfsapi::IsCFSEOFErr(plain));
    EXPECT_FALSE(cfsapi::IsCFSEOFErr(rst));
    EXPECT_TRUE(cfsapi::IsCFSConnRstErr(rst));
    EXPECT_FALSE(cfsapi::IsCFSConnRstErr(eof));
    // IsCFSConnErr also writes to the log, so its lines are counted from here. Three calls add two
    // lines, the first for the address error, where an errno of 0 is logged as "-1".
    const size_t n0 = cap.lines().size();
    EXPECT_TRUE(cfsapi::IsCFSConnErr(addr));
    EXPECT_FALSE(cfsapi::IsCFSConnErr(eof));
    EXPECT_FALSE(cfsapi::IsCFSConnErr(hverr::error()));
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), n0 + 2);
    EXPECT_NE(lines[n0].find("\"level\":\"ERROR\", \"filename\""), std::string::npos);
    EXPECT_NE(lines[n0].find("\"error\":\"-1\""), std::string::npos);
    EXPECT_NE(lines[n0].find("Connection Error"), std::string::npos);
    EXPECT_NE(lines[n0 + 1].find("Connection is ok"), std::string::npos);
}

}  // namespace
