// Diff sync sessions against the local test server: the requests of a
// session, the regions it sends, its failures, the status polls (waits on a
// manual clock) and the two pools its region jobs use.
#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "cfsapi/cfsapi.h"
#include "destroy_on_read.h"
#include "cfsapi/dsync.h"
#include "hv_logcapture.h"
#include "hv_testutil.h"
#include "hvclock/hvclock.h"
#include "hvlog/hvlog.h"
#include "ov_fault.h"
#include "raw_listener.h"
#include "testing.h"

namespace {

using A = cloudsrv::Fault::Action;
using H = std::vector<std::pair<std::string, std::string>>;

// input() puts this token in the request that each session is built from, so that two tests can
// search the captured log for it and expect no match.
const std::string kToken = "tok-SECRET-77aa";
// Common prefix of a session's paths. The steps append "init", "update/", "status/" or "commit/",
// and in an update the session id follows the step.
const std::string kDSync = "/public-api/v1/fs-content-block/diff-sync/";
constexpr int64_t MiB = 1048576;

// Repeatable binary content. With the default seed the first bytes are 7, 38 and 69, and byte 8
// wraps round to 4 (255 % 251). The sequence repeats after 251 bytes. Two seeds that differ modulo
// 251 give strings that differ at each position, so one stale byte is enough to fail a comparison.
std::string pattern(size_t n, unsigned seed = 7)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 31 + seed) % 251);
    return s;
}

// Each test gets its own server, pools, temporary folder and manual clock. The usual order is
// input(), which stores the cloud version and writes the local file, then run(), then session()
// and version() to see what was sent and what the cloud holds. fault() has to come before run().
class DiffSync : public ::testing::Test {
protected:
    void SetUp() override
    {
        srv = cloudsrv::StartForTest();
        ASSERT_TRUE(srv);
        cfsapi::SetCABundle(srv->CAFile());
        ASSERT_EQ(srv->store().MakeFolder("/Shared").status, 201);
        // A region job runs on syncTp and waits there for its streaming job, which runs on readTp.
        // That is why a session takes two pools and not one.
        syncTp = tpool::OVCreateThreadPool("DIFF_SYNC_THREAD_POOL", 1, 4);
        readTp = tpool::OVCreateThreadPool("DIFF_READ_THREAD_POOL", 1, 4);
        local = dir / "local.bin";
    }
    void TearDown() override
    {
        // A read hook holds a bare pointer to an object in the test's own frame, so it is taken
        // out before the pools are drained.
        ov_fault_reset();
        syncTp->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
        readTp->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
        cfsapi::SetCABundle("");
    }

    // The cloud base version and the local file; the session input for them.
    hvtype::CFSDSyncUploadAPIData input(const std::string &cloudBytes,
                                        const std::string &localBytes,
                                        std::vector<hvtype::HvDirtyRegion> diffs)
    {
        // A first call creates /Shared/f (201), and a later call in the same test adds a version
        // to it (200). The entry id and the file id returned here tie the session to exactly this
        // base version.
        cloudsrv::Change c = srv->store().PutFile("/Shared/f", cloudBytes);
        EXPECT_TRUE(c.status == 200 || c.status == 201);
        hvtest::write_file(local, localBytes);
        hvtype::CFSDSyncUploadAPIData d;
        // The two sizes decide about truncation: a local file smaller than the cloud version makes
        // the session send one more update that cuts the tail.
        d.PrevFSz = (int64_t)cloudBytes.size();
        d.CurrFSz = (int64_t)localBytes.size();
        d.LocalPath = local;
        d.CfsUrl = srv->BaseURL();
        d.CloudPath = "/Shared/f";
        d.PrevEid = c.node.entry_id;
        d.GroupId = c.node.id;
        d.ApiReq.FillRequest(srv->BaseURL(), "POST", kToken, "device-1", "test-");
        // A header entry of the caller's own request. The first test checks that init goes out
        // without it.
        d.ApiReq.HvHeaders["X-Not-Sent"] = "1";
        d.Diffs = std::move(diffs);
        // Remembered for version(), which therefore works only after input() has run.
        gid = c.node.id;
        return d;
    }

    cfsapi::DSyncResult run(const hvtype::CFSDSyncUploadAPIData &d)
    {
        // Blocks until the session has ended, so the requests, the log and the stored version can
        // be examined right after it.
        return cfsapi::CFSDoDiffSync(d, *syncTp, *readTp);
    }

    std::vector<cloudsrv::Recorded> session(const std::string &step = "")
    {
        // Keeps the recorded requests whose path starts with the prefix plus `step`, in the order
        // the server got them. Without a step this is the whole session.
        std::vector<cloudsrv::Recorded> out;
        for (auto &r : srv->Requests())
            if (r.path.rfind(kDSync + step, 0) == 0)
                out.push_back(r);
        return out;
    }

    void fault(const std::string &step, int status, std::string body = "", int times = 1,
               H headers = {})
    {
        // Scripts the answer to the next `times` session requests of this step. Later requests
        // reach the server's normal handling again, and several faults for one step are used up in
        // the order they were added. The status polls are matched too, since they are also POSTs.
        cloudsrv::Fault f;
        f.method = "POST";
        f.path_prefix = kDSync + step;
        f.action = A::Status;
        f.status = status;
        f.body = std::move(body);
        f.times = times;
        f.headers = std::move(headers);
        srv->AddFault(f);
    }

    // The bytes the cloud holds now for the file that input() stored. A session that did not
    // commit must leave them equal to the base version.
    std::string version() { return *srv->store().Version(gid, ""); }

    std::unique_ptr<cloudsrv::CloudServer> srv;
    std::shared_ptr<tpool::ORVANEThreadPool> syncTp, readTp;
    hvtest::TempDir dir;
    std::string local, gid;
    hvclock::ManualClock clock;
    // Declared after `clock` on purpose: members are destroyed in reverse order, so the source is
    // uninstalled before the clock it points to goes away.
    hvclock::ScopedSource useClock{&clock};
};

TEST_F(DiffSync, AShorterFileAddsTheTruncateAndTheNewVersionIsTheLocalFile)
{
    const std::string cloud = pattern(250);
    // 250 bytes become 100, with bytes 10 to 19 overwritten. Two updates must result: the region,
    // and a truncate for the old bytes 100 to 249.
    std::string mine = cloud.substr(0, 100);
    for (int i = 10; i < 20; i++)
        mine[i] = 'Z';
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    // Both offsets of a region are inclusive: 10 to 19 is ten bytes.
    cfsapi::DSyncResult r = run(input(cloud, mine, {{false, 10, 19}}));
    ASSERT_FALSE(r.err) << r.err.Error();
    EXPECT_EQ(r.resp.HvStatus, 201);
    // The result carries the last exchange of the session, here the commit, with its parsed
    // answer.
    EXPECT_EQ(r.resp.HvRequest->HvAPIName, "diff_sync:commit");
    const auto *commit = r.resp.Response<hvtype::CFSCommitResp>();
    ASSERT_TRUE(commit);
    EXPECT_EQ(commit->Size, 100);
    EXPECT_EQ(commit->EntryId, srv->store().FindById(gid)->entry_id);
    EXPECT_EQ(version(), mine);

    auto init = session("init");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].Header("X-Source-Path"), "/Shared/f");
    EXPECT_EQ(init[0].Header("X-Orvane-Subdomain"), "127");
    EXPECT_EQ(init[0].Header("Accept"), "application/json; charset=utf-8");
    EXPECT_FALSE(init[0].HasHeader("X-Not-Sent"));
    auto updates = session("update/");
    ASSERT_EQ(updates.size(), 2u);
    // The truncate and the region may arrive in either order, so they are told apart by the
    // truncate header and not by position.
    const cloudsrv::Recorded &trunc =
        updates[0].HasHeader("X-File-Truncate") ? updates[0] : updates[1];
    const cloudsrv::Recorded &region =
        updates[0].HasHeader("X-File-Truncate") ? updates[1] : updates[0];
    EXPECT_EQ(trunc.Header("X-File-Truncate"), "True");
    // The range to drop starts at the new size, 100, and ends at the old size less one, 249. It
    // has a block size of 0 and no body, because nothing is transferred for it.
    EXPECT_EQ(trunc.Header("X-File-Start-Offset"), "100");
    EXPECT_EQ(trunc.Header("X-File-End-Offset"), "249");
    EXPECT_EQ(trunc.Header("X-Block-Size"), "0");
    EXPECT_TRUE(trunc.body.empty());
    EXPECT_EQ(region.body, std::string(10, 'Z'));
    // The region's own headers follow the defaults in this order.
    std::vector<std::string> names = region.HeaderNames();
    std::vector<std::string> own;
    // Drops the headers outside the compared set, so that the check below covers only the order of
    // the Content-Type and X- headers.
    for (const std::string &n : names)
        if (n == "Content-Type" || n.rfind("X-", 0) == 0)
            own.push_back(n);
    EXPECT_EQ(
        own, (std::vector<std::string>{"X-Orvane-Action-Source", "Content-Type",
                                       "X-Orvane-Subdomain", "X-Source-Path", "X-File-Start-Offset",
                                       "X-File-End-Offset", "X-Block-Size"}));
    auto commits = session("commit/");
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].Header("X-Orvane-Plain-Size"), "100");
    EXPECT_TRUE(cap.has("Truncating down file /Shared/f to size 100 on cloud.")) << cap.text();
    // One log line per request: init, two updates and the commit.
    EXPECT_EQ(cap.count("CFS-Request."), 4u);
    EXPECT_FALSE(cap.has(kToken));
}

TEST_F(DiffSync, ARegionPastTheEndIsCutAtTheLastByte)
{
    const std::string cloud = pattern(1000);
    const std::string mine = cloud.substr(0, 900) + pattern(100, 3);
    // The region claims to end at 5000, but the local file has 1000 bytes. The end offset becomes
    // 999 and the block size 999 - 900 + 1 = 100. The sizes are equal, so no truncate joins the
    // single update.
    cfsapi::DSyncResult r = run(input(cloud, mine, {{false, 900, 5000}}));
    ASSERT_FALSE(r.err) << r.err.Error();
    auto updates = session("update/");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].Header("X-File-Start-Offset"), "900");
    EXPECT_EQ(updates[0].Header("X-File-End-Offset"), "999");
    EXPECT_EQ(updates[0].Header("X-Block-Size"), "100");
    EXPECT_EQ(updates[0].body, mine.substr(900));
    EXPECT_EQ(version(), mine);
}

TEST_F(DiffSync, NoRegionAndEqualSizesSendInitAndCommitOnly)
{
    const std::string cloud = pattern(500);
    // With nothing to transfer the session still runs init and commit, and the commit leaves the
    // content as it was.
    cfsapi::DSyncResult r = run(input(cloud, cloud, {}));
    ASSERT_FALSE(r.err) << r.err.Error();
    auto all = session();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].path, kDSync + "init");
    EXPECT_EQ(all[1].path.rfind(kDSync + "commit/", 0), 0u);
    EXPECT_EQ(version(), cloud);
}

TEST_F(DiffSync, ManyRegionsOfALargeFileOnPoolsOfOneWorkerEach)
{
    // One worker per pool: a region job waiting for its streaming job on the
    // same pool could never go on.
    syncTp->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
    // The pools from SetUp have up to four workers and could hide a job that waits for another on
    // its own pool, so both are replaced.
    readTp->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
    syncTp = tpool::OVCreateThreadPool("DIFF_SYNC_THREAD_POOL", 1, 1);
    readTp = tpool::OVCreateThreadPool("DIFF_READ_THREAD_POOL", 1, 1);
    const std::string cloud = pattern(3 * MiB);
    std::string mine = cloud + pattern(MiB / 2, 5);
    // Overwrites 300000 bytes at each of three offsets. The matching regions end at the offset
    // plus 299999, for instance 5 + 299999 = 300004.
    for (int64_t at : {int64_t(5), MiB, 2 * MiB + 7})
        mine.replace((size_t)at, 300000, pattern(300000, (unsigned)at));
    // The last region covers the half MiB added past the old end. Its stated end, 10 MiB, lies
    // beyond the local file and is cut to 3670015, the last byte of 3.5 MiB.
    cfsapi::DSyncResult r = run(input(cloud, mine,
                                      {{false, 5, 300004},
                                       {false, MiB, MiB + 299999},
                                       {false, 2 * MiB + 7, 2 * MiB + 300006},
                                       {false, 3 * MiB, 10 * MiB}}));
    ASSERT_FALSE(r.err) << r.err.Error();
    EXPECT_EQ(version(), mine);
}

TEST_F(DiffSync, ARegionAnswered500FailsTheSessionWithoutACommit)
{
    const std::string cloud = pattern(3000);
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    // Only one of the three updates is refused. Which one is left open, since the regions go out
    // in parallel.
    fault("update/", 500, R"({"error":{"statusCode":"500","message":"disk on fire"}})");
    cfsapi::DSyncResult r =
        run(input(cloud, cloud, {{false, 0, 9}, {false, 100, 199}, {false, 2000, 2999}}));
    ASSERT_TRUE(r.err);
    // The session id is whatever follows "update/" in the path. The test on init keeps the index
    // from being used when nothing was sent at all.
    const std::string id = session("init").empty()
                               ? ""
                               : session("update/")[0].path.substr((kDSync + "update/").size());
    // A refused region does not stop the others: two of three are still transferred and counted.
    // The counts must match before a commit is sent.
    EXPECT_EQ(r.err.Error(),
              "Unable to transmit the diffs for " + id + " expected 3 and transferred 2 diffs");
    // No single answer stands for a session that failed among its regions, so the status stays 0
    // and the text is the only result.
    EXPECT_EQ(r.resp.HvStatus, 0);
    EXPECT_TRUE(session("commit/").empty());
    EXPECT_EQ(version(), cloud);
    EXPECT_TRUE(cap.has("CFS returned status code 500 with error and statusCode 500 from "
                        "response body disk on fire"))
        << cap.text();
    EXPECT_TRUE(cap.has("Failed to send diff")) << cap.text();
    EXPECT_TRUE(cap.has("Unable to send block details for Dsync id " + id)) << cap.text();
}

TEST_F(DiffSync, ARegionThatStartsPastTheEndFailsTheSession)
{
    const std::string cloud = pattern(1000);
    // The region starts at 600 in a file of 500 bytes, so no end could be cut to fit. The session
    // fails before it sends any update, even the truncate that the smaller size would call for.
    cfsapi::DSyncResult r = run(input(cloud, cloud.substr(0, 500), {{false, 600, 700}}));
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Error().find("lies outside"), std::string::npos) << r.err.Error();
    EXPECT_TRUE(session("update/").empty());
    EXPECT_TRUE(session("commit/").empty());
}

TEST_F(DiffSync, InitFailures)
{
    const std::string cloud = pattern(100);
    struct Case {
        const char *name;
        int status;
        std::string body;
        H headers;
        std::string err;
    } cases[] = {
        {"an error answer",
         404,
         R"({"error":{"statusCode":"404","message":"gone"}})",
         {},
         "CFS returned status code 404 with error and statusCode 404 from response body gone"},
        {"200 without a session id", 200, "{}", {}, "DSync Id not received in response"},
        {"200 with an empty session id",
         200,
         "{}",
         {{"X-Orvane-Diff-Sync-Id", ""}},
         "DSync Id not received in response"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hvtest::LogCapture cap(hvlog::SetOutputFd);
        // The count of session requests below must cover this case alone.
        srv->ClearRequests();
        // An absent id header and one present without a value must both be refused. Otherwise the
        // later steps would have no id to put in their paths.
        fault("init", c.status, c.body, 1, c.headers);
        cfsapi::DSyncResult r = run(input(cloud, cloud, {{false, 0, 9}}));
        ASSERT_TRUE(r.err);
        EXPECT_EQ(r.err.Error(), c.err);
        // The status is that of the init answer, so it can be 200 for a session that failed.
        // Callers have to look at `err` first.
        EXPECT_EQ(r.resp.HvStatus, c.status);
        // Only init went out: neither a region nor a commit follows without a session id.
        EXPECT_EQ(session().size(), 1u);
        EXPECT_TRUE(cap.has("Unable to initiate DSync session for file path /Shared/f"));
    }
}

TEST_F(DiffSync, ACommitOneByteOffIsAFailure)
{
    const std::string cloud = pattern(100);
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    // The service accepts the commit but reports 101 bytes where the local file has 100. The size
    // in the answer is compared with the local size, and any difference makes the session fail.
    fault("commit/", 201, R"({"size":101,"checksum":"c","entryId":"e-1"})");
    cfsapi::DSyncResult r = run(input(cloud, cloud, {}));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Error(), "File size diff found.");
    // The answer is handed back with the error, its status and parsed body intact, so a caller can
    // still see what the service stored.
    EXPECT_EQ(r.resp.HvStatus, 201);
    const auto *commit = r.resp.Response<hvtype::CFSCommitResp>();
    ASSERT_TRUE(commit);
    EXPECT_EQ(commit->Size, 101);
    EXPECT_TRUE(cap.has(" Expected: 100 Received: 101")) << cap.text();
}

TEST_F(DiffSync, ACommitRefused)
{
    const std::string cloud = pattern(100);
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    // A refusal with no body. The error text is the one constructDiffSyncErr gives for an empty
    // body, and the status of the commit is passed on.
    fault("commit/", 409, "");
    cfsapi::DSyncResult r = run(input(cloud, cloud, {}));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Error(), "CFS returned status code 409. No response body recieved.");
    EXPECT_EQ(r.resp.HvStatus, 409);
    EXPECT_TRUE(cap.has("Unable to commit DSync session for dsync id")) << cap.text();
}

TEST_F(DiffSync, StatusPollsAfterA202)
{
    const std::string cloud = pattern(100);
    const std::string progress = R"({"id":"s","status":"IN_PROGRESS"})";
    // The first poll goes out at once and a wait comes before each further one, so two answers in
    // progress mean two waits and three polls. The eleventh answer in progress ends the polling
    // after ten waits. A failure found in a poll's content is reported as 500 although the poll
    // itself got 200, except for INVALID, which keeps the 200.
    struct Case {
        const char *name;
        std::vector<std::string> answers;  // status answers, in order (200 each)
        std::string err;                   // "" success
        int status;
        size_t waits;  // 15 s each
        size_t polls;
    } cases[] = {
        {"complete after two polls in progress",
         {progress, progress, R"({"id":"s","status":"COMPLETE","success":{"entryId":"e-9"}})"},
         "",
         200,
         2,
         3},
        {"in progress eleven times", std::vector<std::string>(11, progress),
         "Unable to get dsync status after 10 retries", 500, 10, 11},
        {"complete without an entry id",
         {R"({"id":"s","status":"COMPLETE","success":{"entryId":""}})"},
         "Empty eid received",
         500,
         0,
         1},
        {"an error code",
         {R"({"id":"s","status":"FAILED","error":{"code":"E17","message":"boom"}})"},
         "Diff sync failed: err code E17 and message boom",
         500,
         0,
         1},
        {"invalid",
         {R"({"id":"s","status":"INVALID"})"},
         "DSync Id not valid for polling",
         200,
         0,
         1},
        {"any other status counts as complete",
         {R"({"id":"s","status":"DONE","success":{"entryId":"e-3"}})"},
         "",
         200,
         0,
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        srv->ClearRequests();
        // An answer left over from the case before would be taken by the polls of this one.
        srv->ClearFaults();
        // A new clock for each case, so that Sleeps() holds only the waits of this session.
        hvclock::ManualClock fresh;
        hvclock::ScopedSource use(&fresh);
        // A 202 means the commit was taken but not finished, and this is what starts the polling.
        fault("commit/", 202, "");
        // One single-use fault per answer, so that the polls receive them in the listed order.
        for (const std::string &a : c.answers)
            fault("status/", 200, a);
        cfsapi::DSyncResult r = run(input(cloud, cloud, {}));
        EXPECT_EQ(r.err ? r.err.Error() : std::string(), c.err);
        EXPECT_EQ(r.resp.HvStatus, c.status);
        // Compares the whole list, so that both the number of waits and the length of each are
        // checked.
        EXPECT_EQ(fresh.Sleeps(),
                  std::vector<hvclock::Duration>(c.waits, std::chrono::seconds(15)));
        EXPECT_EQ(session("status/").size(), c.polls);
        ASSERT_TRUE(r.resp.HvRequest);
        EXPECT_EQ(r.resp.HvRequest->HvAPIName, "diff_sync:status");
        const auto *st = r.resp.Response<hvtype::CFSDSyncStatusResp>();
        ASSERT_TRUE(st);
        if (c.err.empty()) {
            EXPECT_FALSE(st->Success.EntryId.empty());
        }
    }
}

TEST_F(DiffSync, APollThatFailsIsReturnedAsItCame)
{
    const std::string cloud = pattern(100);
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    fault("commit/", 202, "");
    // The poll itself fails here. Its 503 takes the place of the commit's 202 in the result.
    fault("status/", 503, R"({"code":"BUSY"})");
    cfsapi::DSyncResult r = run(input(cloud, cloud, {}));
    EXPECT_EQ(r.resp.HvStatus, 503);
    EXPECT_TRUE(cap.has("Status : 503 CFSStatusDeltaSync for")) << cap.text();
}

// A body reader whose read fails.
struct FailingBody : hvhttp::ReadCloser {
    hvhttp::ReadResult Read(std::span<char>) override
    {
        // No bytes and an error: the text must turn up in the message as the reason the body could
        // not be parsed.
        return {0, hverr::error::New("connection lost")};
    }
    void Close() override {}
};

TEST(DiffSyncErr, TheFiveTexts)
{
    // An empty `want` marks the cases whose message ends in the JSON parser's own words; for them
    // only the fixed start is compared. The numeric statusCode is among them because the field has
    // to be a string: 400 fails to parse where "400" is accepted.
    struct Case {
        const char *name;
        bool answer;
        std::shared_ptr<hvhttp::ReadCloser> body;
        std::string want;
    } cases[] = {
        {"no answer", false, nullptr, "CFS returned status code 400. Response body is nil."},
        {"a body that cannot be read", true, std::make_shared<FailingBody>(),
         "CFS returned status code 400. Failed to parse response with error connection lost."},
        {"an empty body", true, std::make_shared<hvhttp::BytesReader>(""),
         "CFS returned status code 400. No response body recieved."},
        {"a numeric statusCode", true,
         std::make_shared<hvhttp::BytesReader>(R"({"error":{"statusCode":400,"message":"m"}})"),
         ""},
        {"not JSON", true, std::make_shared<hvhttp::BytesReader>("<html>"), ""},
        {"the service's error", true,
         std::make_shared<hvhttp::BytesReader>(
             R"({"error":{"statusCode":"400","message":"bad block"}})"),
         "CFS returned status code 400 with error and statusCode 400 from response body bad "
         "block"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hvtype::CFSResponse resp;
        resp.HvStatus = 400;
        // Without an answer HvHttpResponse stays null, which is the "body is nil" case.
        if (c.answer) {
            resp.HvHttpResponse = std::make_shared<hvhttp::Response>();
            resp.HvHttpResponse->StatusCode = 400;
            resp.HvHttpResponse->Body = c.body;
        }
        const std::string got = cfsapi::constructDiffSyncErr(resp).Error();
        if (c.want.empty()) {
            EXPECT_EQ(got.rfind("CFS returned status code 400. Failed to parse response with "
                                "error ",
                                0),
                      0u)
                << got;
        } else {
            EXPECT_EQ(got, c.want);
        }
    }
}

using clienttest::destroy_on_second_read;
using clienttest::DestroyOnRead;

TEST_F(DiffSync, ADiffReadPoolShutDownMidRegionGives410AndTheRegionIsNotCounted)
{
    const std::string cloud = pattern(MiB);
    const std::string mine = pattern(MiB, 4);
    hvtype::CFSDSyncUploadAPIData d = input(cloud, mine, {{false, 0, MiB - 1}});
    // CFSSendBlockDetail is called directly here, without the init that would supply a session id.
    d.DSyncId = "sid";
    {
        // Holds a bare pointer to the pool, so the hook is reset and this scope closed before
        // readTp is replaced below. The pool is shut down at the second read, when part of the
        // region is already on its way.
        DestroyOnRead stop{readTp.get()};
        ov_fault_set_callback(destroy_on_second_read, &stop);
        hvtype::CFSResponse resp = cfsapi::CFSSendBlockDetail(d, 0, MiB - 1, MiB, *readTp);
        ov_fault_reset();
        EXPECT_EQ(resp.HvStatus, 410);
    }
    // The first half left its pool destroyed, and the full session needs a live one to get as far
    // as the second read.
    readTp = tpool::OVCreateThreadPool("DIFF_READ_THREAD_POOL", 1, 4);
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    DestroyOnRead stop{readTp.get()};
    ov_fault_set_callback(destroy_on_second_read, &stop);
    cfsapi::DSyncResult r = run(d);
    ov_fault_reset();
    ASSERT_TRUE(r.err);
    // The broken region is not counted, 0 of 1, and this keeps the commit from publishing a
    // half-written version.
    EXPECT_NE(r.err.Error().find("expected 1 and transferred 0 diffs"), std::string::npos)
        << r.err.Error();
    EXPECT_TRUE(session("commit/").empty());
    EXPECT_EQ(version(), cloud);
}

TEST_F(DiffSync, ARegionJobThatCannotBeQueuedGives410AndLogsNoSecret)
{
    const std::string cloud = pattern(100);
    // Destroyed before the session starts, so init succeeds and queueing the first region job is
    // what fails.
    syncTp->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    cfsapi::DSyncResult r = run(input(cloud, cloud, {{false, 0, 9}}));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.resp.HvStatus, 410);
    EXPECT_TRUE(cap.has("Could not queue diffsync work item &cfsapi.CFSDSyncQueueWI{"))
        << cap.text();
    EXPECT_TRUE(cap.has("CloudPath:"));
    // The log line prints the work item with its fields, and the request inside it holds the
    // token, which must be left out.
    EXPECT_FALSE(cap.has(kToken));
    // Puts a live pool back for TearDown.
    syncTp = tpool::OVCreateThreadPool("DIFF_SYNC_THREAD_POOL", 1, 4);
}

TEST_F(DiffSync, ARegionAnsweredBeforeItWentOutWholeIsNotSent)
{
    // A service that answers 200 after the request head, without reading the
    // region's bytes.
    hvclienttest::RawListener early("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    // The region is large so that the answer can arrive while bytes are still to be sent. The
    // sizes are equal and no regions are listed, because the range is passed to the call directly.
    hvtype::CFSDSyncUploadAPIData d = input(pattern(4 * MiB), pattern(4 * MiB, 2), {});
    // Only the service address is redirected; the local file and the other fields stay as input()
    // made them.
    d.CfsUrl = "http://127.0.0.1:" + std::to_string(early.port());
    d.DSyncId = "sid";
    hvtype::CFSResponse resp = cfsapi::CFSSendBlockDetail(d, 0, 4 * MiB - 1, 4 * MiB, *readTp);
    // The response is handed over with its body open, and whoever receives it has to close it.
    if (resp.HvHttpResponse && resp.HvHttpResponse->Body)
        resp.HvHttpResponse->Body->Close();
    // The service said 200, but the region did not go out whole, so the result is a 500 with an
    // error. Counting it as transferred would let a commit go through with bytes lacking. One
    // request head shows that the call did not repeat the region.
    EXPECT_EQ(resp.HvStatus, 500);
    EXPECT_TRUE(resp.HvError);
    EXPECT_EQ(early.heads().size(), 1u);
}

}  // namespace
