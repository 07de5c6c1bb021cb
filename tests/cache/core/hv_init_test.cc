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

class InitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::make_unique<hvtest::TempDir>(hvtest::tmpfs_base());
        store_ = dir_->path() + "/store";
        srv_ = cloudsrv::StartForClient();
        ASSERT_TRUE(srv_);
        host_.use_cloud_listing(srv_->BaseURL());
        host_.use_cloud_fid_lookup(srv_->BaseURL());
        host_->HvPostAlert_C = [](const char *, int, const char *, int, const char *,
                                  const char *) {};
        cloudsrv::CloudServer *s = srv_.get();
        pin_ = std::make_unique<hvtest::PinHost>(
            srv_->BaseURL(), [s](const std::string &g, const std::string &e) -> int64_t {
                auto v = s->store().Version(g, e);
                return v ? (int64_t)v->size() : -1;
            });
    }
    void TearDown() override
    {
        if (hv_gctx)
            stop();
        pin_.reset();
        cfsapi::SetCABundle("");
    }

    // Arguments for a start on `cache` (the test's store unless given).
    hv_initarg_t *args(const std::string &cache = "")
    {
        hv_initarg_t *ia = hv_alloc_initarg();
        ia->in_cache = strdup((cache.empty() ? store_ : cache).c_str());
        ia->in_cfsurl = strdup(srv_->BaseURL().c_str());
        ia->in_wgid = strdup("wgid");
        ia->in_token = strdup("");
        ia->in_vfssock = strdup((dir_->path() + "/vfs.sock").c_str());
        ia->in_dansock = strdup((dir_->path() + "/dan.sock").c_str());
        ia->in_hvdevid = strdup("dev-1");
        ia->in_sectsz = 4096;
        ia->in_pflimits = {{}, HV_PIN_DEF_NFILE, HV_PIN_DEF_DATASZ, HV_PIN_DEF_NFOLDER};
        return ia;
    }
    // A start with the given arguments (freed here); the step code, or -1
    // when the start wrote none.
    hv_ctx_t *start(hv_initarg_t *ia, int *code)
    {
        *code = -1;
        ov_u8 pseed = 0;
        hv_ctx_t *c = hv_init(ia, code, &pseed);
        hv_free_initarg(ia);
        return c;
    }
    hv_ctx_t *start_ok()
    {
        int code;
        hv_ctx_t *c = start(args(), &code);
        EXPECT_NE(c, nullptr) << "step code " << code << "\n" << log_.text();
        EXPECT_EQ(code, -1);
        return c;
    }
    static void stop()
    {
        hv_set_opmode_deiniting(HV_OPA_INIT_DEINIT);
        hv_api_deinit();
        EXPECT_EQ(hv_gctx, nullptr);
    }
    std::string pidfile() const { return store_ + "/" + HV_PID_FILE; }

    hvtest::LogCapture log_;
    std::unique_ptr<hvtest::TempDir> dir_;
    std::string store_;
    std::unique_ptr<cloudsrv::CloudServer> srv_;
    hvtest::TestHost host_;
    std::unique_ptr<hvtest::PinHost> pin_;
};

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
