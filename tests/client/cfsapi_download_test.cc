// The ranged download against the local test server: the request it sends,
// its retry rules (waits recorded by a manual clock, random draws decided by
// the test), the copy into a file or a buffer, and the disk account.
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cfsapi/cfsapi.h"
#include "cfsapi/download.h"
#include "diskinfo/diskinfo.h"
#include "hv_logcapture.h"
#include "hv_testutil.h"
#include "hvclock/hvclock.h"
#include "hvlog/hvlog.h"
#include "testing.h"

namespace {

using A = cloudsrv::Fault::Action;
using H = std::vector<std::pair<std::string, std::string>>;
using std::chrono::seconds;
using Waits = std::vector<hvclock::Duration>;

// Tells downloads from the other requests in the server's record, and limits most of the faults
// below to them.
const std::string kContent = "/api/v1/fs-content/ids/file/";

// The bytes repeat only every 251 positions, so data copied from a wrong offset differs unless the
// error is a multiple of 251. Another seed gives other content: the first byte is 7 for seed 7 and
// 9 for seed 9.
std::string pattern(size_t n, unsigned seed = 7)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 31 + seed) % 251);
    return s;
}

Waits secs(std::initializer_list<int> s)
{
    Waits w;
    for (int x : s)
        w.push_back(seconds(x));
    return w;
}

// Gives each test a server holding one file of 3000 bytes, an open empty local file, and a manual
// clock in place of the real one, so that waits are recorded and not slept.
class Download : public ::testing::Test {
protected:
    void SetUp() override
    {
        srv = cloudsrv::StartForTest();
        ASSERT_TRUE(srv);
        // The setting is not part of a request but holds for the process, so it is made before the
        // first download and set again in TearDown.
        cfsapi::SetCABundle(srv->CAFile());
        ASSERT_EQ(srv->store().MakeFolder("/Shared").status, 201);
        data = pattern(3000);
        cloudsrv::Change c = srv->store().PutFile("/Shared/f", data);
        ASSERT_EQ(c.status, 201);
        // These ids name the first version. A test that stores the file again still reaches the
        // old bytes through eid.
        gid = c.node.id;
        eid = c.node.entry_id;
        local = dir / "local.bin";
        fd = open(local.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        // The descriptor is still -1 when SetUp stopped at an earlier assertion.
        if (fd >= 0)
            close(fd);
        cfsapi::SetCABundle("");
    }

    hvtype::CFSRequest base()
    {
        hvtype::CFSRequest r;
        r.FillRequest(srv->BaseURL(), "GET", "tok-SECRET-1", "device-1", "test-");
        return r;
    }

    // Downloads into the local file: the buffer is left empty and fd is given. Without an entry id
    // of its own a call asks for the first version.
    cfsapi::RegionResult to_file(int64_t off, int64_t len, const std::string &e = "")
    {
        return cfsapi::CFSGetRegion(gid, e.empty() ? eid : e, "download_region", local, fd, {}, off,
                                    len, base());
    }

    // rfind with position 0 compares only at the start, so this is a prefix test. The result is a
    // copy, in the order of the server's record.
    std::vector<cloudsrv::Recorded> downloads()
    {
        std::vector<cloudsrv::Recorded> out;
        for (auto &r : srv->Requests())
            if (r.path.rfind(kContent, 0) == 0)
                out.push_back(r);
        return out;
    }

    std::unique_ptr<cloudsrv::CloudServer> srv;
    hvtest::TempDir dir;
    std::string data, gid, eid, local;
    int fd = -1;
    // Declared before useClock, so it is destroyed after it: the scoped source never refers to a
    // clock that is gone.
    hvclock::ManualClock clock;
    hvclock::ScopedSource useClock{&clock};
};

TEST_F(Download, TheRequestNamesTheRangeAndTheVersionAndEveryExchangeIsLogged)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    // A later version: the old one is still read by its entry id.
    ASSERT_EQ(srv->store().PutFile("/Shared/f", pattern(3000, 9)).status, 200);
    char one[1];
    // A buffer of one byte and fd -1 select the copy into memory. With kNullEntryId the query has
    // no entry_id, and the server answers with the current version.
    cfsapi::RegionResult r = cfsapi::CFSGetRegion(gid, cfsapi::kNullEntryId, "download_region",
                                                  local, -1, one, 0, 1, base());
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.bytes, 1);
    EXPECT_EQ(one[0], pattern(3000, 9)[0]);  // the current version
    r = to_file(1000, 20);
    EXPECT_EQ(r.status, 206);
    // The local file was empty, so writing 20 bytes at offset 1000 leaves a gap in front that
    // reads as zeros.
    EXPECT_EQ(hvtest::read_file(local), std::string(1000, '\0') + data.substr(1000, 20));

    auto reqs = downloads();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Header("Range"), "bytes=0-0");
    EXPECT_EQ(reqs[0].path, kContent + gid);
    EXPECT_EQ(reqs[0].query.find("entry_id"), std::string::npos);
    // The end of a range is inclusive: 1000 + 20 - 1 = 1019.
    EXPECT_EQ(reqs[1].Header("Range"), "bytes=1000-1019");
    EXPECT_EQ(reqs[1].query, "entry_id=" + eid);
    EXPECT_EQ(cap.count("CFS-Request."), 2u);
    EXPECT_EQ(cap.count("CFS-Response."), 2u);
    // The token from base() must not appear in the logged exchanges.
    EXPECT_FALSE(cap.has("tok-SECRET-1"));
}

TEST_F(Download, RetryRules)
{
    const H none;
    struct Step {
        A action;
        int status = 0;
        H headers = {};
    };
    // For a 5xx the waits are 3, 6 and 9 s, and the fourth such answer is returned. For a 429 the
    // cases fit a draw from 0 to 360 / limit, plus 1 s: a limit of 30 draws up to 12 and waits at
    // most 13 s, 180 draws up to 2 and waits at most 3 s, and 400 gives 0, so nothing is drawn. A
    // 429 does not use up a 5xx retry.
    struct Case {
        const char *name;
        std::vector<Step> faults;              // one answer each, in order
        std::function<int64_t(int64_t)> draw;  // the random source; null: 0
        int status;
        Waits waits;
        std::vector<int64_t> draws;  // the n of each draw
        size_t attempts;
    } cases[] = {
        {"503 then 206", {{A::Status, 503}}, nullptr, 206, secs({3}), {}, 2},
        {"503 four times",
         {{A::Status, 503}, {A::Status, 503}, {A::Status, 503}, {A::Status, 503}},
         nullptr,
         503,
         secs({3, 6, 9}),
         {},
         4},
        {"500, 502, 504 then 206",
         {{A::Status, 500}, {A::Status, 502}, {A::Status, 504}},
         nullptr,
         206,
         secs({3, 6, 9}),
         {},
         4},
        {"another status is returned as it comes", {{A::Status, 404}}, nullptr, 404, {}, {}, 1},
        {"429 with a limit of 400 waits 1 s",
         {{A::Status, 429, {{"X-RateLimit-Limit-Second", "400"}}}},
         [](int64_t n) { return n; },
         206,
         secs({1}),
         {},  // nothing to draw from: 0 to 0
         2},
        {"429 without rate headers: the longest draw, 13 s",
         {{A::Status, 429}},
         [](int64_t n) { return n; },
         206,
         secs({13}),
         {12},
         2},
        {"429 without rate headers: the shortest draw, 1 s",
         {{A::Status, 429}},
         nullptr,
         206,
         secs({1}),
         {12},
         2},
        {"Retry-After counts without the limit header",
         {{A::Status, 429, {{"Retry-After", "120"}}}},
         [](int64_t n) { return n; },
         206,
         secs({4}),
         {3},
         2},
        {"the limit header wins over Retry-After",
         {{A::Status, 429, {{"X-RateLimit-Limit-Second", "180"}, {"Retry-After", "1"}}}},
         [](int64_t n) { return n; },
         206,
         secs({3}),
         {2},
         2},
        {"a limit of 0 counts as 30",
         {{A::Status, 429, {{"X-RateLimit-Limit-Second", "0"}}}},
         [](int64_t n) { return n; },
         206,
         secs({13}),
         {12},
         2},
        {"a negative limit counts as 30",
         {{A::Status, 429, {{"X-RateLimit-Limit-Second", "-4"}}}},
         [](int64_t) { return 5; },
         206,
         secs({6}),
         {12},
         2},
        {"an unreadable limit counts as 30",
         {{A::Status, 429, {{"X-RateLimit-Limit-Second", "ten"}}}},
         [](int64_t n) { return n; },
         206,
         secs({13}),
         {12},
         2},
        {"after three 5xx retries a 429 is waited out and the next 5xx returned",
         {{A::Status, 503},
          {A::Status, 503},
          {A::Status, 503},
          {A::Status, 429, {{"X-RateLimit-Limit-Second", "400"}}},
          {A::Status, 503}},
         nullptr,
         503,
         secs({3, 6, 9, 1}),
         {},
         5},
        {"a body cut four times: 408 without pauses",
         {{A::ShortBody}, {A::ShortBody}, {A::ShortBody}, {A::ShortBody}},
         nullptr,
         408,
         Waits(3, hvclock::Duration(0)),
         {},
         4},
        {"a reset before the answer is sent again at once",
         {{A::ResetBeforeHeaders}},
         nullptr,
         206,
         Waits(1, hvclock::Duration(0)),
         {},
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Drops faults that an earlier case did not use up, so they cannot answer this one.
        srv->ClearFaults();
        srv->ClearRequests();
        clock.ClearSleeps();
        hvclock::ManualClock fresh;  // a clean record of draws
        // Takes the place of the fixture's clock for this case only, since the scope ends with the
        // loop body. Sleeps and draws must therefore be read from fresh, not from clock.
        hvclock::ScopedSource use(&fresh);
        fresh.SetRandom(c.draw);
        for (const Step &s : c.faults) {
            cloudsrv::Fault f;
            f.method = "GET";
            f.path_prefix = kContent;
            f.action = s.action;
            f.status = s.status;
            f.headers = s.headers;
            // Set on every fault, though it matters only where the body is cut. When the listed
            // faults are used up, the server answers normally, which is where a final 206 comes
            // from.
            f.body_bytes = 7;
            srv->AddFault(f);
        }
        cfsapi::RegionResult r = to_file(100, 200);
        EXPECT_EQ(r.status, c.status);
        // A retry without a pause is still recorded, as a wait of zero: four cut bodies give three
        // zero waits, not an empty list.
        EXPECT_EQ(fresh.Sleeps(), c.waits);
        EXPECT_EQ(fresh.Draws(), c.draws);
        EXPECT_EQ(downloads().size(), c.attempts);
        if (c.status == 206) {
            EXPECT_EQ(r.bytes, 200);
        }
    }
}

TEST_F(Download, AnAddressThatCannotBeParsedFailsAfterOneAttempt)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    hvtype::CFSRequest r = base();
    // The port is above 65535, the highest there is, so no connection can be tried. The 500 below
    // is made by the client: the server records no request and the clock no wait.
    r.HvUrl = "https://127.0.0.1:99999";
    cfsapi::RegionResult got =
        cfsapi::CFSGetRegion(gid, eid, "download_region", local, fd, {}, 0, 10, r);
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.bytes, 0);
    EXPECT_TRUE(clock.Sleeps().empty());
    EXPECT_TRUE(downloads().empty());
    EXPECT_TRUE(cap.has("Connection Error")) << cap.text();
    EXPECT_TRUE(
        cap.has("Failed to download range:0-9 of file[" + gid + "] from CFS, retries exhausted."))
        << cap.text();
}

TEST_F(Download, ACutBodyIsWrittenAgainFromTheOffset)
{
    // Two cut attempts (7 and 300 body bytes), then a whole one.
    for (size_t cut : {size_t(7), size_t(300)}) {
        cloudsrv::Fault f;
        f.path_prefix = kContent;
        f.action = A::ShortBody;
        f.body_bytes = cut;
        srv->AddFault(f);
    }
    // Filled with a byte to compare against, so a write outside 500 to 1499 would show.
    hvtest::write_file(local, std::string(2000, 'x'));
    cfsapi::RegionResult r = to_file(500, 1000);
    EXPECT_EQ(r.status, 206);
    // Only the last attempt counts: 1000, not 7 + 300 + 1000. The copy starts again at offset 500
    // each time, so what the cut attempts wrote is overwritten.
    EXPECT_EQ(r.bytes, 1000);
    EXPECT_EQ(downloads().size(), 3u);
    EXPECT_EQ(hvtest::read_file(local),
              std::string(500, 'x') + data.substr(500, 1000) + std::string(500, 'x'));
}

// Answers of the service that do not match the range: the whole version
// with 200, or a range that ends early.
TEST_F(Download, AnswersOtherThanTheRange)
{
    // Atomic because the route handler reads it on a thread of the server while the test changes
    // it between cases.
    std::atomic<int> mode{0};  // 0: 200 with the whole version; n > 0: 206 with n bytes
    srv->Route("GET", "/api/v1/fs-content/ids/file/([^/]+)",
               [&](const httplib::Request &, httplib::Response &res, const std::smatch &) {
                   // Shared and captured by value below, since the content provider runs after
                   // this handler has returned.
                   auto body = std::make_shared<std::string>(data);
                   const int m = mode.load();
                   if (m > 0)
                       body->resize((size_t)m);
                   res.status = m > 0 ? 206 : 200;
                   // A chunked body: the inner server does not cut it to the range.
                   res.set_chunked_content_provider("application/octet-stream",
                                                    [body](size_t, httplib::DataSink &sink) {
                                                        sink.write(body->data(), body->size());
                                                        sink.done();
                                                        return true;
                                                    });
               });
    // With mode 400 the server sends 400 of the 1000 bytes asked for, each time. That is retried
    // like a cut body, so after four attempts the result is 408, and bytes is the 400 of one
    // attempt, not a sum.
    struct Case {
        const char *name;
        int mode;
        bool buffer;
        int status;
        int64_t bytes;
        size_t attempts;
    } cases[] = {
        {"200: the range is taken from the whole version, file", 0, false, 200, 1000, 1},
        {"200: the range is taken from the whole version, buffer", 0, true, 200, 1000, 1},
        {"a body that ends early, file", 400, false, 408, 400, 4},
        {"a body that ends early, buffer", 400, true, 408, 400, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hvtest::LogCapture cap(hvlog::SetOutputFd);
        mode = c.mode;
        srv->ClearRequests();
        clock.ClearSleeps();
        hvtest::write_file(local, std::string(3000, 'x'));
        // 200 bytes longer than the region, and the whole of it is handed over, so the length
        // asked for must bound the copy, not the size of the buffer.
        std::string buf(1200, 'y');
        cfsapi::RegionResult r =
            c.buffer
                ? cfsapi::CFSGetRegion(gid, eid, "download_region", local, -1,
                                       std::span<char>(buf.data(), buf.size()), 500, 1000, base())
                : to_file(500, 1000);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.bytes, c.bytes);
        EXPECT_EQ(downloads().size(), c.attempts);
        // Answers that end early are retried at once, so any wait recorded here is zero.
        for (auto w : clock.Sleeps())
            EXPECT_EQ(w.count(), 0);
        if (c.status != 200) {
            EXPECT_TRUE(cap.has(c.buffer ? "Copied only 400 bytes to buffer"
                                         : "Copied only 400 bytes at offset:500 of file:"))
                << cap.text();
        }
        if (c.buffer) {
            // Nothing past the range, whatever came.
            EXPECT_EQ(buf.substr(1000), std::string(200, 'y'));
            if (c.status == 200) {
                EXPECT_EQ(buf.substr(0, 1000), data.substr(500, 1000));
            }
            // The path is passed for a buffer download too, but the file must stay as it was.
            EXPECT_EQ(hvtest::read_file(local), std::string(3000, 'x'));
        } else {
            // The bytes before 500 and from 1500 on must be untouched in each file case. The
            // region itself is compared only when it came whole.
            const std::string got = hvtest::read_file(local);
            EXPECT_EQ(got.substr(0, 500), std::string(500, 'x'));
            EXPECT_EQ(got.substr(1500), std::string(1500, 'x'));
            if (c.status == 200) {
                EXPECT_EQ(got.substr(500, 1000), data.substr(500, 1000));
            }
        }
    }
}

struct Account {
    uint64_t free;
    uint64_t reserved;
    uint64_t released;
};

// Copies the three numbers under the account's mutex, so they belong to the same moment.
Account account(diskinfo::DcfsDiskInfo &d)
{
    std::lock_guard lk(d.DcfsMutex);
    return {d.DcfsDiskFree, d.DcfsReservedDbg, d.DcfsReleasedDbg};
}

TEST_F(Download, TheDiskAccountReservesEachStepAndGetsBackWhatFailed)
{
    constexpr int64_t Step = cfsapi::kRegionCopyStep;
    const std::string big = pattern(2 * Step + 100, 3);
    cloudsrv::Change c = srv->store().PutFile("/Shared/big", big);
    ASSERT_EQ(c.status, 201);
    // Stands in for the real disk before the account is made. Blocks of one byte make the free
    // space a plain number of bytes, and the numbers do not depend on the machine.
    diskinfo::ScopedStatfs fs([](const std::string &, hvsys::HvStatfs_t &st) {
        st = hvsys::HvStatfs_t{};
        st.f_bsize = st.f_frsize = 1;
        st.f_blocks = st.f_bavail = 100000000;
        return hverr::error{};
    });
    // The account is a global that the download code uses, so the test puts its own in place and
    // gives the old one back at the end.
    auto saved = diskinfo::G_diskinfo;
    diskinfo::G_diskinfo = std::make_shared<diskinfo::DcfsDiskInfo>("/", 4096);
    ASSERT_FALSE(diskinfo::G_diskinfo->Reconcile(false));
    diskinfo::DcfsDiskInfo &d = *diskinfo::G_diskinfo;
    const uint64_t free0 = account(d).free;

    // Three steps: two whole ones and a short one of 100 bytes.
    cfsapi::RegionResult r = cfsapi::CFSGetRegion(c.node.id, c.node.entry_id, "download_region",
                                                  local, fd, {}, 0, (int64_t)big.size(), base());
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(hvtest::read_file(local), big);
    Account a = account(d);
    // Each step reserves a full Step before the copy and gives back what it did not fill: 3 * Step
    // reserved, Step - 100 released, which leaves 2 * Step + 100, the size of the file.
    EXPECT_EQ(a.free, free0 - big.size());
    EXPECT_EQ(a.reserved, 3u * Step);
    EXPECT_EQ(a.released, (uint64_t)Step - 100);

    // Cut after the first step, four times: every written byte comes back.
    for (int i = 0; i < 4; i++) {
        cloudsrv::Fault f;
        f.path_prefix = kContent;
        f.action = A::ShortBody;
        // The cut falls 10 bytes into the second step, so both a full step and a partly filled one
        // have to be given back.
        f.body_bytes = Step + 10;
        srv->AddFault(f);
    }
    r = cfsapi::CFSGetRegion(c.node.id, c.node.entry_id, "download_region", local, fd, {}, 0,
                             (int64_t)big.size(), base());
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(r.bytes, Step + 10);
    // Compared with the state after the first download, not with free0: the four failed attempts
    // together change nothing, though bytes still reports Step + 10.
    EXPECT_EQ(account(d).free, a.free);
    diskinfo::G_diskinfo = saved;
}

TEST(RateLimit, WaitoutAddsToTheRetryAccount)
{
    hvclock::ManualClock clock;
    hvclock::ScopedSource use(&clock);
    // Returns the upper bound, so each wait is the longest possible: the limit 60 draws 6 and
    // waits 7 s, and 90 draws 4 and waits 5 s.
    clock.SetRandom([](int64_t n) { return n; });
    hvtype::CFSResponse resp;
    resp.HvStatus = 429;
    resp.HvHeaders = hvutil::StringMap{{"X-RateLimit-Limit-Second", "60"}};
    hvtype::CFSRetryInfo info;
    cfsapi::WaitoutFSIRateLimit(resp, info);
    // Without the header map the second call has to find Retry-After in the HTTP response itself.
    resp.HvHeaders.reset();
    resp.HvHttpResponse = std::make_shared<hvhttp::Response>();
    resp.HvHttpResponse->Header.Add("Retry-After", "90");
    cfsapi::WaitoutFSIRateLimit(resp, info);
    // The same info went through both calls, so the count and the seconds add up and do not start
    // again.
    EXPECT_EQ(info.HvRetryCount, 2u);
    EXPECT_EQ(info.HvWaitSeconds, 7u + 5u);
    EXPECT_EQ(clock.Sleeps(), secs({7, 5}));
    EXPECT_EQ(clock.Draws(), (std::vector<int64_t>{6, 4}));
}

}  // namespace
