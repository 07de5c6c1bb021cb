/*
 * Feeds single API calls into the statistics and reads the counters back. Each test works on a
 * list of its own with two buckets. StatsAPIUpdate is expected to count into the first bucket and
 * leave the second at zero. A call goes to the entry of its registered name, while a name that is
 * not registered raises a separate counter, and calls that carry a user are also counted per user.
 * The last test updates one entry from several threads.
 */
#include "hvapistats/apistats.h"

#include <thread>

#include <gtest/gtest.h>

#include "hvconst/hvconst.h"
#include "hv_logcapture.h"
#include "hvlog/hvlog.h"

namespace {

using apistats::StatsAPIList;

// The buckets are assigned by hand after construction. A new list for each test or case keeps
// earlier calls out of the expected numbers.
std::unique_ptr<StatsAPIList> fresh()
{
    auto l = std::make_unique<StatsAPIList>();
    l->StatsAPIBucketList = apistats::StatsInitAPIBucket();
    return l;
}

// Looks the name up with at(), which throws on an unknown one, so a misspelt name fails the test
// instead of adding an empty entry. The reference is valid only while the list lives.
apistats::statsAPICollection &coll(StatsAPIList &l, const std::string &name, int bucket = 0)
{
    return *l.StatsAPIBucketList[(size_t)bucket]->statsAPIBMap.at(name);
}

TEST(ApiStats, BucketsHoldEveryRegisteredNameCleared)
{
    auto l = fresh();
    ASSERT_EQ(l->StatsAPIBucketList.size(), 2u);
    for (const auto &b : l->StatsAPIBucketList) {
        EXPECT_EQ(b->statsAPIBMap.size(), hvconst::HVGO_API_LIST.size());
        // A minimum starts at the largest 64-bit value, so the first call's time can replace it.
        // The maximum starts at 0 for the same reason.
        EXPECT_EQ(b->totalAPIRespMin, ~uint64_t(0));
        const auto &c = *b->statsAPIBMap.at("diff_sync:status");
        EXPECT_EQ(c.statsAPICount.load(), 0u);
        EXPECT_EQ(c.statsAPIRespTime.statsAPIMin.load(), ~uint64_t(0));
        EXPECT_EQ(c.statsAPIRespTime.statsAPIMax.load(), 0u);
    }
    // Pins the order of the names at two places, which the size check above would not notice.
    EXPECT_EQ(hvconst::HVGO_API_LIST.front(), "list:fs");
    EXPECT_EQ(hvconst::HVGO_API_LIST[28], "move_copy_(un)lock:id");
}

TEST(ApiStats, CountsStatusClassesAndGoodCalls)
{
    struct Case {
        int status;
        uint64_t resp_us, wait_us;
        int c2xx, c400, c404, c5xx, good;
    } cases[] = {
        {200, 1000, 0, 1, 0, 0, 0, 1},
        {299, 1000, 0, 1, 0, 0, 0, 1},
        {201, 4999999, 0, 1, 0, 0, 0, 1},
        {204, 5000000, 0, 1, 0, 0, 0, 0},  // not below the threshold
        {404, 10, 0, 0, 0, 1, 0, 1},
        {400, 10, 0, 0, 1, 0, 0, 1},
        {401, 10, 0, 0, 0, 0, 0, 1},  // no class
        {302, 10, 0, 0, 0, 0, 0, 1},  // no class
        {500, 10, 0, 0, 0, 0, 1, 1},
        {599, 10, 0, 0, 0, 0, 1, 1},
        {600, 10, 0, 0, 0, 0, 1, 1},             // 500 or more
        {200, 6000000, 2000000, 1, 0, 0, 0, 1},  // the rate-limit wait is taken off
        {200, 6000000, 0, 1, 0, 0, 0, 0},
        {200, 1000, 2000, 1, 0, 0, 0, 0},  // a wait longer than the call is not good
    };
    // Good depends on time, not on status: the response time less the wait must be below 5000000
    // us. So 6000000 with a wait of 2000000 leaves 4000000 and is good, without the wait it is
    // not, and a quick 500 is good too.
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.status << " " << c.resp_us << " " << c.wait_us);
        auto l = fresh();
        l->StatsAPIUpdate("", "list:fs", "", 0, c.status, c.resp_us, c.wait_us, 7, 3);
        auto &k = coll(*l, "list:fs");
        EXPECT_EQ(k.statsAPICount.load(), 1u);
        EXPECT_EQ(k.statsAPI2xxCount.load(), (uint64_t)c.c2xx);
        EXPECT_EQ(k.statsAPI400Count.load(), (uint64_t)c.c400);
        EXPECT_EQ(k.statsAPI404Count.load(), (uint64_t)c.c404);
        EXPECT_EQ(k.statsAPI5xxCount.load(), (uint64_t)c.c5xx);
        EXPECT_EQ(k.statsAPIGoodCount.load(), (uint64_t)c.good);
        // The wait is not taken off here: the case of 6000000 us with a wait of 2000000 adds the
        // full 6000000.
        EXPECT_EQ(k.statsAPIRespTime.statsAPITotal.load(), c.resp_us);
        // The first value is both the smallest and the largest.
        EXPECT_EQ(k.statsAPIRespTime.statsAPIMin.load(), c.resp_us);
        EXPECT_EQ(k.statsAPIRespTime.statsAPIMax.load(), c.resp_us);
        EXPECT_EQ(k.statsAPIRespSize.statsAPITotal.load(), 7u);
        EXPECT_EQ(k.statsAPIDataSize.statsAPITotal.load(), 3u);
        EXPECT_EQ(coll(*l, "list:fs", 1).statsAPICount.load(), 0u);  // the other bucket
        // Names are matched whole, so a longer name with the same beginning stays at zero.
        EXPECT_EQ(coll(*l, "list:fs:id").statsAPICount.load(), 0u);
    }
}

TEST(ApiStats, TracksTotalsMinimaAndMaxima)
{
    auto l = fresh();
    // The smallest and largest values are neither first nor last. The sizes are two and three
    // times the time, so mixed-up arguments would show: 2 * 100 = 200 and 3 * 900 = 2700.
    for (uint64_t t : {300u, 100u, 900u, 500u})
        l->StatsAPIUpdate("", "upload_file", "", 0, 200, t, 0, t * 2, t * 3);
    auto &k = coll(*l, "upload_file");
    EXPECT_EQ(k.statsAPICount.load(), 4u);
    EXPECT_EQ(k.statsAPIRespTime.statsAPITotal.load(), 1800u);
    EXPECT_EQ(k.statsAPIRespTime.statsAPIMin.load(), 100u);
    EXPECT_EQ(k.statsAPIRespTime.statsAPIMax.load(), 900u);
    EXPECT_EQ(k.statsAPIRespSize.statsAPIMin.load(), 200u);
    EXPECT_EQ(k.statsAPIDataSize.statsAPIMax.load(), 2700u);
}

TEST(ApiStats, UnregisteredNamesAndUsers)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    auto l = fresh();
    struct Case {
        std::string api, path;
        uint64_t unregistered;  // after this call
        size_t lines;
    } cases[] = {
        {"no:such:api", "/api/x", 1, 1},
        {"None", "", 2, 2},
        {"no:such:api", "/hovrel/private/stats", 2, 2},  // counted nowhere, no line
        {"list:fs", "/api/y", 2, 2},
    };
    // The list and the log capture are shared by all cases, so both expected numbers run on. Where
    // they stay at 2, the call added nothing.
    for (const Case &c : cases) {
        l->StatsAPIUpdate("", c.api, c.path, 0, 200, 1, 0, 0, 0);
        EXPECT_EQ(l->UnregisteredAPICalls.load(), c.unregistered) << c.api << " " << c.path;
        EXPECT_EQ(cap.lines().size(), c.lines) << c.api << " " << c.path;
    }
    EXPECT_NE(cap.lines()[0].find("\"message\":\"/api/x request not registered no:such:api\""),
              std::string::npos)
        << cap.lines()[0];

    l->StatsAPIUpdate("alice", "list:fs", "", 3, 200, 1, 0, 0, 0);
    l->StatsAPIUpdate("alice", "no:such:api", "/p", 7, 200, 1, 0, 0, 0);
    l->StatsAPIUpdate("bob", "list:fs", "", 2, 200, 1, 0, 0, 0);
    l->StatsAPIUpdate("", "list:fs", "", 99, 200, 1, 0, 0, 0);  // no user: nothing per user
    auto &b = *l->StatsAPIBucketList[0];
    // The call with the unregistered name counts for alice as well.
    EXPECT_EQ(b.userCounter.at("alice"), 2);
    EXPECT_EQ(b.userCounter.at("bob"), 1);
    EXPECT_EQ(b.userCounter.size(), 2u);
    // The highest value given with a user is 7. The 99 came without one and is left out.
    EXPECT_EQ(b.maxInflightReq, 7u);
}

TEST(ApiStats, ConcurrentUpdatesLoseNoCount)
{
    auto l = fresh();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; i++)
                l->StatsAPIUpdate(t % 2 ? "u" : "", "delete:id", "", 1, 200, 10 + (uint64_t)i, 0, 1,
                                  1);
        });
    for (auto &th : threads)
        th.join();
    // Read after the joins. All four threads hit this one entry, 4 * 1000 calls, while only
    // threads 1 and 3 pass a user, which makes 2000 for "u".
    auto &k = coll(*l, "delete:id");
    EXPECT_EQ(k.statsAPICount.load(), 4000u);
    EXPECT_EQ(k.statsAPI2xxCount.load(), 4000u);
    EXPECT_EQ(k.statsAPIRespSize.statsAPITotal.load(), 4000u);
    EXPECT_EQ(l->StatsAPIBucketList[0]->userCounter.at("u"), 2000);
}

}  // namespace
