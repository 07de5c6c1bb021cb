// The whole engine for a test: a store on tmpfs, the cloud test server on
// 127.0.0.1, the one test host pointed at it, and hv_init/hv_api_deinit as
// a host program calls them. Restart and crash tests start the engine on
// the same store again (in this process or a child of run_to_crash) and
// wait for both journals to release everything they hold.
//
// Header-only: the test links hvcache (hv_init) and hvtesthost; the test
// host library itself does not link the full engine.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cloudsrv/client_session.h"
#include "hv_ctx.h"
#include "hv_init.h"
#include "hv_jwrite.h"
#include "hv_logcapture.h"
#include "hv_pin.h"
#include "hv_pools.h"
#include "hv_testhost.h"
#include "hv_testhost_pin.h"
#include "hv_testutil.h"
#include "ov_lock.h"

namespace hvtest {

// Arguments for a start on `store` against the cloud at `url`, with the
// engine's sockets in `dir`; the caller frees them (hv_free_initarg).
inline hv_initarg_t *engine_args(const std::string &store, const std::string &url,
                                 const std::string &dir)
{
    hv_initarg_t *ia = hv_alloc_initarg();
    ia->in_cache = strdup(store.c_str());
    ia->in_cfsurl = strdup(url.c_str());
    ia->in_wgid = strdup("wgid");
    ia->in_token = strdup("");
    ia->in_vfssock = strdup((dir + "/vfs.sock").c_str());
    ia->in_dansock = strdup((dir + "/dan.sock").c_str());
    ia->in_hvdevid = strdup("dev-1");
    ia->in_sectsz = 4096;
    ia->in_pflimits = {{}, HV_PIN_DEF_NFILE, HV_PIN_DEF_DATASZ, HV_PIN_DEF_NFOLDER};
    return ia;
}

// Makes a file (with `bytes`) or, given none, a folder in the running
// engine's stage area; its inode, or 0 when it cannot be made.
inline ov_u64 stage(const std::string &name, const std::string *bytes)
{
    const std::string p = std::string(hv_gctx->hvt_stage) + "/" + name;
    if (bytes == nullptr) {
        if (::mkdir(p.c_str(), 0700) != 0)
            return 0;
    } else {
        write_file(p, *bytes);
    }
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// True once neither journal of the running engine holds an unreleased
// transaction: every operation has been copied to the cloud log and pushed
// (or given up), within `ms` milliseconds. A bound against a hang, not a
// speed goal.
inline bool journals_idle(int ms = 60000)
{
    for (int waited = 0; waited < ms; waited += 2) {
        bool idle = true;
        for (hv_journal_t *j : hv_gctx->hvt_logs) {
            if (!j)
                continue;
            ov::LockGuard g(&j->joe_txlk);
            idle = idle && j->joe_txns.empty();
        }
        if (idle)
            return true;
        usleep(2000);
    }
    return false;
}

// True while a journal holds transactions no worker will take any more: a
// write error disables a journal, and then the user log's worker stops
// copying (either journal disabled) and the cloud log's stops pushing (the
// cloud log disabled).
inline bool journals_stuck()
{
    hv_journal_t *ul = hv_gctx->hvt_logs[HV_JOURNAL_ULOG], *cl = hv_gctx->hvt_logs[HV_JOURNAL_CLOG];
    auto holds = [](hv_journal_t *j) {
        ov::LockGuard g(&j->joe_txlk);
        return !j->joe_txns.empty();
    };
    const bool cl_off = cl && hv_journal_is_disabled(cl);
    const bool ul_off = ul && hv_journal_is_disabled(ul);
    return (cl_off && holds(cl)) || ((ul_off || cl_off) && ul && holds(ul));
}

// As journals_idle, but each round (of `round_ms`) first wakes the journal
// workers, which otherwise look for work only every few seconds, and runs
// `nudge` (a folder refresh, say) when given; at most `rounds` rounds. False
// early once the journals have been stuck for 20 rounds in a row: waiting
// longer for them only costs time.
inline bool journals_idle_waking(int rounds, int round_ms,
                                 const std::function<void()> &nudge = nullptr)
{
    int stuck = 0;
    for (int r = 0; r < rounds; r++) {
        hv_pipeline_pool_wake(&hv_ulog_tpool);
        hv_pipeline_pool_wake(&hv_clog_tpool);
        if (nudge)
            nudge();
        if (journals_idle(round_ms))
            return true;
        stuck = journals_stuck() ? stuck + 1 : 0;
        if (stuck >= 20)
            return false;
    }
    return false;
}

class EngineEnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::make_unique<TempDir>(tmpfs_base());
        store_ = dir_->path() + "/store";
        srv_ = cloudsrv::StartForClient();
        ASSERT_TRUE(srv_);
        host_.use_cloud_listing(srv_->BaseURL());
        host_.use_cloud_fid_lookup(srv_->BaseURL());
        host_->HvPostAlert_C = [](const char *, int, const char *, int, const char *,
                                  const char *) {};
        cloudsrv::CloudServer *s = srv_.get();
        pin_ = std::make_unique<PinHost>(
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
        return engine_args(cache.empty() ? store_ : cache, srv_->BaseURL(), dir_->path());
    }
    // A start with the given arguments (freed here); the step code, or -1
    // when the start wrote none.
    static hv_ctx_t *start(hv_initarg_t *ia, int *code)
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

    LogCapture log_;
    std::unique_ptr<TempDir> dir_;
    std::string store_;
    std::unique_ptr<cloudsrv::CloudServer> srv_;
    TestHost host_;
    std::unique_ptr<PinHost> pin_;
};

}  // namespace hvtest
