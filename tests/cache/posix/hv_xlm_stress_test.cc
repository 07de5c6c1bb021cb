// Many threads take and give back open locks and app locks on a few files,
// cloud and local-only, while the renewer runs against a slow server and
// the clock races ahead: nothing deadlocks, and at the end no lock is left,
// no record is listed, marked or held.
#include <atomic>
#include <random>
#include <thread>

#include "hv_xlm_fixture.h"

using namespace hvxlmtest;

namespace {

constexpr int kThreads = 6;
constexpr int kIters = 80;
constexpr int kFiles = 3;

using XlmStress = XlmTest;

TEST_F(XlmStress, LocksComeAndGoWhileTheRenewerRuns)
{
    hvclock::ManualClock clock(hvclock::Clock::now());
    hvclock::ScopedSource use(&clock);
    cloudsrv::Fault slow;
    slow.path_prefix = "/api/v1/xlm/";
    slow.times = -1;
    slow.delay = std::chrono::milliseconds(2);
    srv->AddFault(slow);
    std::vector<cfs_id_t> gids;
    for (int i = 0; i < kFiles; i++)
        gids.push_back(mkxfile(("f" + std::to_string(i)).c_str(), (ov_u64)i + 1,
                               i == 2 ? HV_GB_TRANSIENT : HV_GB_DCFS));
    // One request before the threads: first requests arriving at once at
    // the test server draw a ThreadSanitizer report from inside its HTTP
    // library, which is not built with the sanitizer.
    ASSERT_EQ(
        hv_xlm_open_lock(&gids[0], 0, HV_SMB_ACC_READ, HV_SMB_SHARE_READ, 999, 0, nullptr, nullptr),
        0);
    ASSERT_EQ(hv_xlm_open_unlock(&gids[0], 0, 999, 0, false, nullptr), 0);
    ASSERT_EQ(hv_xlm_create_pool(), 0);
    ASSERT_EQ(hv_xlm_start_renewer(), 0);

    ClockTicker ticker(clock, std::chrono::seconds(7));
    const unsigned seed = (unsigned)std::random_device{}();
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            std::mt19937 rnd(seed + (unsigned)t);
            const pid_t pid = 1000 + t;
            for (int i = 0; i < kIters; i++) {
                const cfs_id_t &g = gids[rnd() % kFiles];
                const int fd = (int)(rnd() % 4);
                if (rnd() % 3 != 0) {
                    const ov_u32 sh =
                        rnd() % 2 ? HV_SMB_SHARE_READ : HV_SMB_SHARE_READ | HV_SMB_SHARE_WRITE;
                    if (hv_xlm_open_lock(&g, fd, HV_SMB_ACC_READ, sh, pid, 0, nullptr, nullptr) ==
                        0) {
                        granted++;
                        if (rnd() % 2)
                            hv_xlm_open_unlock(&g, fd, pid, 0, true, nullptr);
                        hv_xlm_open_unlock(&g, fd, pid, 0, false, nullptr);
                    }
                } else {
                    const ov_u64 off = rnd() % 200, len = 1 + rnd() % 50;
                    const int type = rnd() % 2 ? HV_XLM_APP_SHARED : HV_XLM_APP_EXCL;
                    if (hv_xlm_app_lock(&g, fd, type, off, len, pid, 0) == 0) {
                        granted++;
                        hv_xlm_app_lock(&g, fd, HV_XLM_APP_UNLOCK, off, len, pid, 0);
                    }
                }
            }
        });
    }
    for (auto &th : threads)
        th.join();
    hv_xlm_destroy_pool();
    ticker.stop();
    EXPECT_GT(granted.load(), 0) << "seed " << seed;
    for (const cfs_id_t &g : gids) {
        Hold h(g);
        hv_xlm_t *x = h.gb()->gb_xlm;
        EXPECT_EQ(x->xlm_olhd.olh_count, 0u) << "seed " << seed;
        EXPECT_EQ(x->xlm_alhd.alh_count, 0u) << "seed " << seed;
        EXPECT_EQ(x->xlm_flags, 0u);
        EXPECT_EQ(h.gb()->gb_holdcnt, 0u);
        EXPECT_FALSE(on_list(x));
        EXPECT_TRUE(srv->xlm().Opens(text_of(g)).empty());
        EXPECT_TRUE(srv->xlm().Apps(text_of(g)).empty());
    }
    EXPECT_EQ(xlisted(), 0u);
}

}  // namespace
