// Many threads take and give back share modes, byte ranges and leases on a
// few files, and queue the manager's tasks, while the manager and the
// renewer run against a slow server and the clock races ahead: nothing
// deadlocks, and at the end no record is left, every count is 0 and the
// list holds exactly the locks that are held or in use.
#include <atomic>
#include <random>
#include <thread>

#include "hv_gfl_fixture.h"

using namespace hvgfltest;

namespace {

constexpr int kThreads = 6;
constexpr int kIters = 250;
constexpr int kFiles = 3;

using GflStress = GflTest;

TEST_F(GflStress, LocksComeAndGoWhileTheManagerAndTheRenewerRun)
{
    hvclock::ManualClock clock(hvclock::Clock::now());
    hvclock::ScopedSource use(&clock);
    hv_smb_gflp_timeout = 20;
    cloudsrv::Fault slow;
    slow.path_prefix = "/api/v1/locks/";
    slow.times = -1;
    slow.delay = std::chrono::milliseconds(2);
    srv->AddFault(slow);
    ASSERT_EQ(hv_gfl_create_pools(), 0);
    std::vector<cfs_id_t> gids;
    for (int i = 0; i < kFiles; i++)
        gids.push_back(mkfile(("f" + std::to_string(i)).c_str(), (ov_u64)i + 1, 1, i != 2));
    // One request before the threads: first requests arriving at once at
    // the test server draw a ThreadSanitizer report from inside its HTTP
    // library, which is not built with the sanitizer.
    ASSERT_EQ(
        hv_gfl_flock(&gids[0], 0, HV_SMB_ACC_READ, HV_SMB_SHARE_READ, 999, 0, nullptr, nullptr), 0);
    ASSERT_EQ(hv_gfl_funlock(&gids[0], 0, 999, 0, false, nullptr), 0);
    ASSERT_EQ(hv_gfl_start_renewer(), 0);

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
                switch (rnd() % 5) {
                case 0: {
                    const ov_u32 sh =
                        rnd() % 2 ? HV_SMB_SHARE_READ : HV_SMB_SHARE_READ | HV_SMB_SHARE_WRITE;
                    if (hv_gfl_flock(&g, fd, HV_SMB_ACC_READ, sh, pid, 0, nullptr, nullptr) == 0) {
                        granted++;
                        if (rnd() % 2)
                            hv_gfl_funlock(&g, fd, pid, 0, true, nullptr);
                        hv_gfl_funlock(&g, fd, pid, 0, false, nullptr);
                    }
                    break;
                }
                case 1: {
                    const ov_u64 off = rnd() % 200, len = 1 + rnd() % 50;
                    const int type = rnd() % 2 ? HV_SMBLK_BRL_SHARED : HV_SMBLK_BRL_EXCL;
                    if (hv_gfl_brl(&g, fd, type, off, len, pid, 0, nullptr) == 0) {
                        granted++;
                        hv_gfl_brl(&g, fd, HV_SMBLK_BRL_UNLOCK, off, len, pid, 0, nullptr);
                    }
                    break;
                }
                case 2:
                    if (hv_gfl_lease(&g, fd, 1, pid, 0) == 0) {
                        granted++;
                        hv_gfl_unlease(&g, fd, 2, pid, 0);
                    }
                    break;
                case 3: {
                    Hold h(g);
                    hv_gfl_pref_assign_task(h.gb(), (int)(rnd() % 4), 0);
                    break;
                }
                default:
                    if (hv_gfl_brl(&g, fd, HV_SMBLK_BRL_SHARED, 0, 10, pid, 0, nullptr) == 0) {
                        granted++;
                        hv_drop_smb_locks(&g, pid, 0);
                    }
                    break;
                }
            }
        });
    }
    for (auto &th : threads)
        th.join();
    hv_gfl_destroy_pools();
    ticker.stop();
    EXPECT_GT(granted.load(), 0) << "seed " << seed;

    ov_u32 held = 0;
    for (const cfs_id_t &g : gids) {
        Hold h(g);
        hv_gfl_t *l = h.gfl();
        EXPECT_EQ(l->gfl_lkhd.lk_count, 0u) << "seed " << seed;
        EXPECT_EQ(l->gfl_brlcnt + l->gfl_leasecnt + l->gfl_flockcnt, 0u);
        EXPECT_EQ(l->gfl_lkhd.lk_next, reinterpret_cast<hv_smblk_t *>(&l->gfl_lkhd));
        EXPECT_EQ(l->gfl_pid, -1);
        EXPECT_EQ(l->gfl_flags & HV_GFL_INFLIGHT, 0u);
        EXPECT_EQ(h.gb()->gb_holdcnt, 0u);
        EXPECT_EQ(l->gfl_next != nullptr, l->gfl_state != HV_GFL_NONE);
        held += l->gfl_state != HV_GFL_NONE;
    }
    EXPECT_EQ(listed(), held);
}

}  // namespace
