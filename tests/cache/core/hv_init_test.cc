// The engine's full start and stop on a store on tmpfs, against the cloud
// test server: the order of the start's milestones, the instance lock and
// its pid file, the step codes of failing steps, the recovery run, and a
// second start in the same process.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cloudsrv/client_session.h"
#include "hv_bmap.h"
#include "hv_ctx.h"
#include "hv_engine_env.h"
#include "hv_init.h"
#include "hv_logcapture.h"
#include "hv_pin.h"
#include "hv_pools.h"
#include "hv_testhost.h"
#include "hv_testhost_pin.h"
#include "hv_testutil.h"
#include "hv_tunables.h"
#include "ov_tpool.h"

namespace {

using InitTest = hvtest::EngineEnv;

TEST_F(InitTest, StartsReadyAndStopsOnAnEmptyStore)
{
    hv_ctx_t *c = start_ok();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(hv_gctx, c);
    EXPECT_EQ(hv_get_opmode(), HV_OPMODE_READY);
    EXPECT_EQ(hv_inited, 1);

    const std::string text = log_.text();
    size_t at = 0;
    for (const char *milestone : {"Super-block(v3) initialized.", "Starting dirwalk",
                                  "Finished dirwalk", "Starting ulog", "Starting clog"}) {
        size_t pos = text.find(milestone, at);
        ASSERT_NE(pos, std::string::npos) << milestone << " after offset " << at << "\n" << text;
        at = pos;
    }
    EXPECT_EQ(hvtest::read_file(pidfile()), std::to_string(getpid()));

    stop();
    EXPECT_EQ(hv_inited, 0);
    EXPECT_EQ(hv_sched_tpool, nullptr);
    EXPECT_EQ(hv_stage_tpool, nullptr);
    // The pid file outlives the engine.
    EXPECT_EQ(hvtest::read_file(pidfile()), std::to_string(getpid()));
}

TEST_F(InitTest, StartsAgainInTheSameProcess)
{
    ASSERT_NE(start_ok(), nullptr);
    stop();
    // The shut-down gave the store's lock back.
    ASSERT_NE(start_ok(), nullptr);
    EXPECT_EQ(hv_get_opmode(), HV_OPMODE_READY);
    stop();
}

TEST_F(InitTest, StopsWhileOfflineWithPinningPaused)
{
    hv_ctx_t *c = start_ok();
    ASSERT_NE(c, nullptr);
    hv_set_status_offline(HV_SA_HEARTBEAT);
    if (c->hvt_pctx)
        hv_pin_pause_session(c->hvt_pctx);
    stop();
}

// The scheduler and the superblock clock each keep a "SCHEDULER" worker for
// as long as the pool runs: both are running at once, none waits in the
// queue.
TEST_F(InitTest, SchedulerPoolRunsTheSchedulerAndTheClockTogether)
{
    ASSERT_NE(start_ok(), nullptr);
    ASSERT_NE(hv_sched_tpool, nullptr);
    // Workers start as the jobs are taken; a pool of one worker never takes
    // the second job, so the wait has a bound (against a hang, not a speed).
    for (int i = 0; i < 30000 &&
                    (ov_tpool_queued(hv_sched_tpool) != 0 || ov_tpool_workers(hv_sched_tpool) < 2);
         i++)
        usleep(1000);
    EXPECT_EQ(ov_tpool_workers(hv_sched_tpool), 2u);
    EXPECT_EQ(ov_tpool_idle_workers(hv_sched_tpool), 0u);
    EXPECT_EQ(ov_tpool_queued(hv_sched_tpool), 0u);
    stop();
}

TEST_F(InitTest, RecoveryRunReturnsNoEngineAndTheReplayResult)
{
    hv_initarg_t *ia = args();
    ia->in_recovery = 1;
    int code;
    EXPECT_EQ(start(ia, &code), nullptr);
    // Nothing to replay: the replay's result is 0, written over the caller's.
    EXPECT_EQ(code, 0) << log_.text();
    EXPECT_EQ(hv_gctx, nullptr);
    // The run leaves the store free for the engine.
    ASSERT_NE(start_ok(), nullptr);
    stop();
}

// A second engine on a store that one already runs: in a child process, as
// a second engine of one process would share the first one's globals.
using InitDeathTest = InitTest;

TEST_F(InitDeathTest, SecondEngineOnTheStoreGetsStepCode112)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_NE(start_ok(), nullptr);
    const std::string want = "Another instance already running on " + store_;
    EXPECT_EXIT(
        {
            hvtest::LogCapture child_log;
            int code = -1;
            ov_u8 pseed = 0;
            hv_initarg_t *ia = args();
            // The child's start overwrites the first engine's context; it
            // must not come back with one.
            hv_ctx_t *c = hv_init(ia, &code, &pseed);
            hv_free_initarg(ia);
            bool logged = child_log.text().find(want) != std::string::npos;
            _exit(c == nullptr && logged ? code : 1);
        },
        ::testing::ExitedWithCode(HV_INIT_E_INSTANCE), "");
    // The first engine still holds the store, with its own pid in the file.
    EXPECT_EQ(hvtest::read_file(pidfile()), std::to_string(getpid()));
    stop();
}

// A failing coded step writes its code and leaves no engine behind.
TEST_F(InitTest, FailingStepsWriteTheirCodes)
{
    struct Case {
        const char *what;
        int code;
        void (*arrange)(const std::string &store);
        std::string cache_suffix;
    };
    const Case cases[] = {
        {"store not creatable", HV_INIT_E_MKSTORE, nullptr, "/absent/store"},
        {"store locked by another holder", HV_INIT_E_INSTANCE,
         [](const std::string &store) { ASSERT_EQ(hv_check_instance(store.c_str()), 0); }, ""},
        {"mdfs is a file", HV_INIT_E_LAYOUT,
         [](const std::string &store) { hvtest::write_file(store + "/mdfs", "x"); }, ""},
        {"superblock folder is a file", HV_INIT_E_SUPER,
         [](const std::string &store) { hvtest::write_file(store + "/.super", "x"); }, ""},
        {"bitmap cache already made", HV_INIT_E_BMAP,
         [](const std::string &) { ASSERT_EQ(hv_bmap_init(), 0); }, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        hvtest::TempDir d(hvtest::tmpfs_base());
        const std::string store = d.path() + "/store";
        ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
        if (k.arrange)
            k.arrange(store);
        int code;
        EXPECT_EQ(start(args(store + k.cache_suffix), &code), nullptr);
        EXPECT_EQ(code, k.code) << log_.text();
        EXPECT_EQ(hv_gctx, nullptr);
        hv_release_instance();
        // A later start on a sound store is not hindered by the failure.
        (void)hv_bmap_deinit(false);
    }
}

// The pid file is rewritten whole by the lock's holder: a shorter pid leaves
// no digits of a longer one behind. The lock is given back on release and
// the file stays.
TEST_F(InitTest, InstanceLockTruncatesThePidFile)
{
    ASSERT_EQ(::mkdir(store_.c_str(), 0700), 0);
    hvtest::write_file(pidfile(), "99999999999");
    ASSERT_EQ(hv_check_instance(store_.c_str()), 0);
    EXPECT_EQ(hvtest::read_file(pidfile()), std::to_string(getpid()));
    // Held: a second take fails with the lock's error and says so.
    EXPECT_EQ(hv_check_instance(store_.c_str()), EWOULDBLOCK);
    EXPECT_NE(log_.text().find("Another instance already running on " + store_), std::string::npos);
    hv_release_instance();
    EXPECT_EQ(hv_check_instance(store_.c_str()), 0);
    hv_release_instance();
    EXPECT_EQ(hvtest::read_file(pidfile()), std::to_string(getpid()));
}

}  // namespace
