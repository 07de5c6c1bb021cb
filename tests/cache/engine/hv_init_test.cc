// The engine's full start and stop on a store on tmpfs, against the cloud
// test server: the order of the start's milestones, the instance lock and
// its pid file, the step codes of failing steps, the recovery run, and a
// second start in the same process.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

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
#include "ov_fault.h"
#include "ov_tpool.h"

namespace {

using InitTest = hvtest::EngineEnv;

// The file a descriptor names, "" when it names none.
std::string fd_path(int fd)
{
    char link[64], buf[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// What happens to a store the moment the start has locked it (the pid's
// write is the first write after the lock): it is moved away, and with
// `link_to` set another folder takes its name through a link.
struct StoreSwap {
    std::string store;
    const char *link_to = nullptr;
    std::atomic<bool> done{false};
};
StoreSwap g_swap;

int swap_store_once_locked(const ov_fault_call_t *call, void *)
{
    if (call->after || call->kind != OV_FAULT_WRITE || g_swap.done.load())
        return 0;
    if (!ends_with(fd_path(call->fd), std::string("/") + HV_PID_FILE))
        return 0;
    g_swap.done = true;
    EXPECT_EQ(::rename(g_swap.store.c_str(), (g_swap.store + ".gone").c_str()), 0);
    if (g_swap.link_to) {
        EXPECT_EQ(::symlink(g_swap.link_to, g_swap.store.c_str()), 0);
    }
    return 0;
}

void swap_store(const std::string &store, const char *link_to)
{
    g_swap.store = store;
    g_swap.link_to = link_to;
    g_swap.done = false;
    ov_fault_set_callback(swap_store_once_locked, nullptr);
}

// Reads of the superblock's pinned-folder list fail on the starting thread
// once the folder tree is up: the list cannot be read back when pinning
// starts.
std::thread::id g_start_thread;

int fail_pflist_reads_after_walk(const ov_fault_call_t *call, void *)
{
    if (call->after || call->kind != OV_FAULT_READ ||
        std::this_thread::get_id() != g_start_thread || hv_inited != 1)
        return 0;
    return ends_with(fd_path(call->fd), "/.super/pflist") ? EIO : 0;
}

// The sockets of a failing start live beside its store.
std::string beside(const std::string &store, const char *name)
{
    return store.substr(0, store.rfind('/')) + "/" + name;
}

// A locale the environment names but the system does not have.
std::string g_saved_lc_all;
bool g_had_lc_all = false;

void use_unknown_locale(const std::string &)
{
    const char *v = getenv("LC_ALL");
    g_had_lc_all = v != nullptr;
    g_saved_lc_all = v ? v : "";
    ASSERT_EQ(setenv("LC_ALL", "xx_XX.no-such-charset", 1), 0);
}

void restore_locale()
{
    if (g_had_lc_all)
        setenv("LC_ALL", g_saved_lc_all.c_str(), 1);
    else
        unsetenv("LC_ALL");
}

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
    hvtest::LogCapture again;
    ASSERT_NE(start_ok(), nullptr);
    EXPECT_EQ(hv_get_opmode(), HV_OPMODE_READY);
    // The second start counts its own tree (the root and its three special
    // folders), not the first one's as well.
    EXPECT_NE(again.text().find("folder count=4, fbuf_mem=4096, cffl_size=0"), std::string::npos)
        << again.text();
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

// A failing coded step writes its code and leaves no engine behind: no
// context, no pools, no socket of its servers; a start on a sound store
// afterwards comes up ready.
TEST_F(InitTest, FailingStepsWriteTheirCodes)
{
    struct Case {
        const char *what;
        int code;
        void (*arrange)(const std::string &store);
        std::string cache_suffix;
        void (*undo)();
    };
    const Case cases[] = {
        {"store not creatable", HV_INIT_E_MKSTORE, nullptr, "/absent/store", nullptr},
        {"store locked by another holder", HV_INIT_E_INSTANCE,
         [](const std::string &store) { ASSERT_EQ(hv_check_instance(store.c_str()), 0); }, "",
         nullptr},
        {"store moved away once locked", HV_INIT_E_STAT,
         [](const std::string &store) { swap_store(store, nullptr); }, "", ov_fault_reset},
        {"store replaced by a folder whose mode cannot change", HV_INIT_E_CHMOD,
         [](const std::string &store) { swap_store(store, "/proc/self"); }, "", ov_fault_reset},
        {"locale of the environment unknown", HV_INIT_E_LOCALE, use_unknown_locale, "",
         restore_locale},
        {"mdfs is a file", HV_INIT_E_LAYOUT,
         [](const std::string &store) { hvtest::write_file(store + "/mdfs", "x"); }, "", nullptr},
        {"superblock folder is a file", HV_INIT_E_SUPER,
         [](const std::string &store) { hvtest::write_file(store + "/.super", "x"); }, "", nullptr},
        {"bitmap cache already made", HV_INIT_E_BMAP,
         [](const std::string &) { ASSERT_EQ(hv_bmap_init(), 0); }, "", nullptr},
        {"a file where the message server's socket goes", HV_INIT_E_VFS,
         [](const std::string &store) { hvtest::write_file(beside(store, "vfs.sock"), "x"); }, "",
         nullptr},
        {"a file where the notification socket goes", HV_INIT_E_DAN,
         [](const std::string &store) { hvtest::write_file(beside(store, "dan.sock"), "x"); }, "",
         nullptr},
        {"pinned-folder list unreadable", HV_INIT_E_PIN,
         [](const std::string &) {
             g_start_thread = std::this_thread::get_id();
             ov_fault_set_callback(fail_pflist_reads_after_walk, nullptr);
         },
         "", ov_fault_reset},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        hvtest::TempDir d(hvtest::tmpfs_base());
        const std::string store = d.path() + "/store";
        ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
        if (k.arrange)
            k.arrange(store);
        hv_initarg_t *ia = args(store + k.cache_suffix);
        for (auto [field, name] :
             {std::pair{&ia->in_vfssock, "vfs.sock"}, std::pair{&ia->in_dansock, "dan.sock"}}) {
            free(*field);
            *field = strdup(beside(store, name).c_str());
        }
        int code;
        EXPECT_EQ(start(ia, &code), nullptr);
        if (k.undo)
            k.undo();
        EXPECT_EQ(code, k.code) << log_.text();
        EXPECT_EQ(hv_gctx, nullptr);
        EXPECT_EQ(hv_inited, 0);
        for (ov_tpool_t *tp : {hv_cffl_tpool, hv_pu_tpool, hv_purge_tpool, hv_sched_tpool,
                               hv_stage_tpool, hv_orphan_tpool, hv_evict_tpool, hv_smbgentx_tpool,
                               hv_pipeline_pool(&hv_ulog_tpool), hv_pipeline_pool(&hv_clog_tpool)})
            EXPECT_EQ(tp, nullptr);
        for (const char *name : {"vfs.sock", "dan.sock"}) {
            struct stat st {};
            if (::lstat(beside(store, name).c_str(), &st) == 0) {
                EXPECT_FALSE(S_ISSOCK(st.st_mode)) << name;
            }
        }
        hv_release_instance();
        (void)hv_bmap_deinit(false);
        // A later start on a sound store is not hindered by the failure.
        ASSERT_NE(start_ok(), nullptr);
        EXPECT_EQ(hv_get_opmode(), HV_OPMODE_READY);
        stop();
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

// Every entry under `root` with its kind, size and change times: a start
// that writes anything there (the pid file, the superblock, a journal's
// header, a folder list) changes one of them.
std::map<std::string, std::string> tree_state(const std::string &root)
{
    std::map<std::string, std::string> m;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0)
            continue;
        m[e.path().string()] =
            std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
            std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    }
    return m;
}

// A store hvrecover_old has flushed is refused before anything of it is
// written, with one line naming the mark; without the mark it starts again.
TEST_F(InitTest, RefusesAStoreAFlushMarkedAndLeavesItAsItWas)
{
    ASSERT_NE(start_ok(), nullptr);
    stop();
    const std::string mark = store_ + "/" + HV_FLUSH_MARK;
    hvtest::write_file(mark, "flushed by hvrecover_old -flush (pid 1) at 2026-01-01T00:00:00Z\n");
    const auto before = tree_state(store_);
    hvtest::LogCapture refused;

    int code;
    errno = 0;
    EXPECT_EQ(start(args(), &code), nullptr);
    EXPECT_EQ(errno, EUCLEAN);
    EXPECT_EQ(code, HV_INIT_E_FLUSHED);
    EXPECT_EQ(hv_gctx, nullptr);
    EXPECT_EQ(hv_inited, 0);
    const std::string text = refused.text();
    EXPECT_EQ(hvtest::count_of(text, "The store was flushed by hvrecover_old (" + mark +
                                         "): reset the store before the engine uses it"),
              1u)
        << text;
    EXPECT_EQ(text.find("Starting ulog"), std::string::npos) << text;
    EXPECT_EQ(tree_state(store_), before);
    EXPECT_EQ(hv_check_flush_mark(store_.c_str()), EUCLEAN);

    ASSERT_EQ(::unlink(mark.c_str()), 0);
    EXPECT_EQ(hv_check_flush_mark(store_.c_str()), 0);
    ASSERT_NE(start_ok(), nullptr);
    stop();
}

}  // namespace
