// The control interface's mechanical calls: pool switches, their log lines,
// the DONE lag, journal status and push results, eviction delays, the
// data-location query, status without an engine, pinning limits, and the
// caller's request id on every line.
#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hv_apictx.h"
#include "hv_ctx.h"
#include "hv_gfl.h"
#include "hv_logcapture.h"
#include "hv_pools.h"
#include "hv_privapi.h"
#include "hv_rfloc.h"
#include "hv_tunables.h"
#include "hv_xlm.h"
#include "ov_logging_common.h"
#include "ov_sys.h"
#include "ov_tpool.h"

using nlohmann::json;

namespace {

// A journal carrying only what the calls read.
hv_journal_t *fake_log(const char *name, ov_size maxleft) NO_THREAD_SAFETY_ANALYSIS
{
    // The three locks set up here are the same three that free_log tears down, so a lock added to
    // one function must be added to the other.
    auto *j = new hv_journal_t{};
    ov_init_lock(&j->joe_txlk);
    ov_init_lock(&j->joe_curlk);
    ov_init_lock(&j->joe_actlk);
    snprintf(j->joe_name, sizeof(j->joe_name), "%s", name);
    // This figure matters for the cloud log: SetUp gives it 100, and that becomes the highest DONE
    // lag the interface accepts.
    j->joe_maxleft = maxleft;
    return j;
}
// Null is accepted because some tests free the journals early and clear the slots, after which
// TearDown calls this again on the same slots.
void free_log(hv_journal_t *j)
{
    if (j == nullptr)
        return;
    ov_deinit_lock(&j->joe_txlk);
    ov_deinit_lock(&j->joe_curlk);
    ov_deinit_lock(&j->joe_actlk);
    delete j;
}
// Opted out of the thread-safety analysis because the field is written without taking any of the
// journal's locks.
void set_oycid(hv_journal_t *j, ov_u64 id) NO_THREAD_SAFETY_ANALYSIS { j->joe_oycid = id; }

// Gives each test a fresh engine context with two fake journals in it and a caller context to pass
// to the interface. Pools are not made here; a test creates those it needs through make_pool, and
// TearDown destroys them.
class PrivApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        ov_logfunc = hv_log_prefix;
        ASSERT_EQ(ov_init_tpool(), 0);
        // Has to succeed before the next lines, which store the journals through hv_gctx. A failed
        // assertion leaves SetUp at once, but TearDown still runs.
        ASSERT_NE(hv_ctx_alloc(), nullptr);
        // Slot 0 holds the ulog and slot 1 the clog. Their sizes differ so that a limit taken from
        // the wrong journal shows up: 101 would fit the ulog's 1000 but not the clog's 100.
        hv_gctx->hvt_logs[0] = fake_log("ulog", 1000);
        hv_gctx->hvt_logs[1] = fake_log("clog", 100);
        snprintf(api.ctx_client.cl_reqid, sizeof(api.ctx_client.cl_reqid), "req-59");
        // The lag limit is a global that outlives the test, so its value is kept here and put back
        // in TearDown.
        saved_lag = hv_clog_max_donelag.load();
    }
    // Undoes SetUp from the users down: pools go first, while the context and journals still
    // exist, then the journals, the context and the caller's context, and the thread pool library
    // last.
    void TearDown() override
    {
        // The list holds the addresses of the global handles, not the pools themselves, so each
        // handle can be reset to null and no later test sees a destroyed pool.
        for (ov_tpool_t **h : made) {
            ov_destroy_tpool(*h, OV_TP_STOP);
            *h = nullptr;
        }
        // StatusAndModeNeedAnEngine frees the context itself, so this block relies on hv_gctx
        // being null after hv_ctx_free; otherwise the context would be freed twice.
        if (hv_gctx) {
            free_log(hv_gctx->hvt_logs[0]);
            free_log(hv_gctx->hvt_logs[1]);
            hv_gctx->hvt_logs[0] = hv_gctx->hvt_logs[1] = nullptr;
            // Reached also by tests that never called hv_rfloc_init, so the deinit has to cope
            // with a store that was not set up.
            hv_rfloc_deinit();
            hv_ctx_free();
        }
        hv_clog_max_donelag.store(saved_lag);
        hv_deinit_api_lctx();
        ov_deinit_tpool(OV_TP_DRAIN);
    }
    // A failed assertion here returns only from this helper, not from the test that called it; a
    // caller that must stop has to check HasFatalFailure. The handle is recorded only once the
    // pool exists, so TearDown never gets a null pool from here.
    void make_pool(ov_tpool_t **h, const char *name)
    {
        *h = ov_tpool_create(name, nullptr, nullptr, 0, 0, 1, 1);
        ASSERT_NE(*h, nullptr);
        made.push_back(h);
    }
    // Lines from here on are the interface's own.
    void start_calls() { mark = log.lines().size(); }
    // Every line since start_calls carries the caller's request id.
    void expect_request_ids()
    {
        auto lines = log.lines();
        // Without at least one new line the loop below would check nothing and pass. A test that
        // never calls start_calls leaves mark at 0, so its whole capture is checked.
        ASSERT_GT(lines.size(), mark);
        for (size_t i = mark; i < lines.size(); i++) {
            const std::string &l = lines[i];
            json j = json::parse(l);
            // The empty default turns a missing key into a failed expectation that prints the
            // line, instead of an exception.
            EXPECT_EQ(j.value("tavik_request_id", ""), "req-59") << l;
        }
    }
    // Returns the message of each captured line, including those before start_calls. A line that
    // is not JSON, or has no string under "message", makes this throw and fails the test.
    std::vector<std::string> messages()
    {
        std::vector<std::string> out;
        for (const std::string &l : log.lines())
            out.push_back(json::parse(l)["message"]);
        return out;
    }

    hvtest::LogCapture log;
    hv_api_ctx_t api{};
    std::vector<ov_tpool_t **> made;
    ov_u32 saved_lag = 0;
    // Index into the captured lines, not a count of calls; lines below it come from setup, such as
    // pool creation, and are not checked for the request id.
    size_t mark = 0;
};

using Call = std::function<int(hv_api_ctx_t *)>;

TEST_F(PrivApi, EachPoolIsPausedAndResumedByItsCalls)
{
    struct Case {
        ov_tpool_t **pool;
        const char *name;
        Call pause, resume;
        // A nullptr entry becomes an empty std::function, which tests false below, so the query is
        // skipped for that pool.
        Call paused;  // the interface's own test where there is one
    } cases[] = {
        {&hv_ulog_tpool, "ULOG_PROCESS", hv_api_pause_ulog, hv_api_resume_ulog,
         hv_api_is_ulog_paused},
        {&hv_clog_tpool, "CLOG_PROCESS", hv_api_pause_clog, hv_api_resume_clog,
         hv_api_is_clog_paused},
        {&hv_sched_tpool, "SCHEDULER", hv_api_pause_scheduler, hv_api_resume_scheduler, nullptr},
        {&hv_gflp_tpool, "GFL_PREFETCHER", hv_api_pause_gfl_manager, hv_api_resume_gfl_manager,
         nullptr},
        {&hv_gfl_ren_tpool, "GFL_RENEWER", hv_api_pause_renewer, hv_api_resume_renewer, nullptr},
        {&hv_xlm_renew_tpool, "XLM_RENEWER", hv_api_pause_xlm_renewer, hv_api_resume_xlm_renewer,
         nullptr},
        {&hv_purge_tpool, "PURGE_FOLDER", hv_api_pause_purgatory, hv_api_resume_purgatory, nullptr},
        {&hv_orphan_tpool, "PURGE_ORPHAN", hv_api_pause_orphanage, hv_api_resume_orphanage,
         nullptr},
        {&hv_pu_tpool, "PARALLEL_UPLOAD",
         [](hv_api_ctx_t *c) {
             // The 0 is the lambda's own, there to fit the Call signature, so for this pool the
             // check of the paused flag is what tests the call.
             hv_api_pause_pu(c);
             return 0;
         },
         hv_api_resume_pu, nullptr},
        {&hv_cffl_tpool, "CFFL_REFRESH", [](hv_api_ctx_t *c) { return hv_api_pause_cffl(c, ""); },
         [](hv_api_ctx_t *c) { return hv_api_resume_cffl(c, ""); }, nullptr},
    };
    // All pools are made before start_calls, so that lines logged while creating them are not
    // expected to carry the caller's request id.
    for (Case &c : cases)
        make_pool(c.pool, c.name);
    // make_pool can only abort itself, so its failure is picked up here before the loop
    // dereferences a null handle.
    ASSERT_FALSE(HasFatalFailure());
    start_calls();
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.pause(&api), 0);
        EXPECT_EQ(ov_tpool_is_paused(*c.pool), 1);
        if (c.paused) {
            EXPECT_EQ(c.paused(&api), 1);
        }
        EXPECT_EQ(c.resume(&api), 0);
        EXPECT_EQ(ov_tpool_is_paused(*c.pool), 0);
        if (c.paused) {
            EXPECT_EQ(c.paused(&api), 0);
        }
    }
    expect_request_ids();
}

TEST_F(PrivApi, PoolSwitchesLogTheirLines)
{
    make_pool(&hv_sched_tpool, "SCHEDULER");
    make_pool(&hv_purge_tpool, "PURGE_FOLDER");
    make_pool(&hv_orphan_tpool, "PURGE_ORPHAN");
    make_pool(&hv_pu_tpool, "PARALLEL_UPLOAD");
    struct Case {
        Call call;
        const char *line;
    } cases[] = {
        {hv_api_wakeup_scheduler, "Scheduler has woken up."},
        {hv_api_pause_purgatory, "Paused the purgatory processing."},
        {hv_api_resume_purgatory, "Resumed the purgatory processing."},
        {hv_api_pause_orphanage, "Paused orphanage processing."},
        {hv_api_resume_orphanage, "Resumed orphanage processing."},
        {hv_api_resume_pu, "Resumed the parallel upload threadpool"},
    };
    start_calls();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Remembering the count limits the search to lines logged by this call. With 4 messages
        // before it, the search starts at index 4, so an earlier identical line cannot satisfy it.
        const size_t before = messages().size();
        EXPECT_EQ(c.call(&api), 0);
        auto m = messages();
        EXPECT_NE(std::find(m.begin() + (long)before, m.end(), c.line), m.end());
    }
    expect_request_ids();
    // The wake-up resumes a paused scheduler.
    ASSERT_EQ(ov_tpool_pause(hv_sched_tpool), 0);
    EXPECT_EQ(hv_api_wakeup_scheduler(&api), 0);
    EXPECT_EQ(ov_tpool_is_paused(hv_sched_tpool), 0);
}

TEST_F(PrivApi, DoneLagBetween32AndTheCloudLogsRoom)
{
    // Both ends are inclusive: 32 and 100 are accepted, 31 and 101 refused. The 100 is the clog's
    // joe_maxleft from SetUp.
    struct Case {
        ov_u32 limit;
        int rc;
    } cases[] = {{31, EINVAL}, {32, 0}, {100, 0}, {101, EINVAL}, {0, EINVAL}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.limit);
        // 77 is valid but is not among the limits tried, so reading 77 back proves that a refused
        // value left the old one in place.
        hv_clog_max_donelag.store(77);
        EXPECT_EQ(hv_api_set_max_donelag(&api, c.limit), c.rc);
        EXPECT_EQ(hv_api_get_max_donelag(&api), c.rc == 0 ? c.limit : 77u);
    }
}

TEST_F(PrivApi, JournalStatusByName)
{
    // "CLOG" finds the journal named "clog", so case does not matter, and the status reports the
    // journal's own spelling. An unknown name and a null one give different errors, and both leave
    // js_name empty.
    struct Case {
        const char *name;
        int rc;
        const char *js_name;
    } cases[] = {
        {"CLOG", 0, "clog"}, {"ulog", 0, "ulog"}, {"x", ENOENT, ""}, {nullptr, EINVAL, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        hv_jstatus_t st{};
        EXPECT_EQ(hv_api_get_journal_status(&api, &st, c.name), c.rc);
        EXPECT_STREQ(st.js_name, c.js_name);
    }
}

TEST_F(PrivApi, PushResultIsCompleteUpToTheOldestCompletedId)
{
    set_oycid(hv_gctx->hvt_logs[1], 10);
    hv_jprec_t prec{};
    // The return value is the answer here, 1 for complete and 0 for not yet. With the oldest
    // completed id at 10, ids 9 and 10 are complete and 11 is not.
    EXPECT_EQ(hv_api_get_utxid_status(&api, &prec, 9), 1);
    EXPECT_EQ(hv_api_get_utxid_status(&api, &prec, 10), 1);
    EXPECT_EQ(hv_api_get_utxid_status(&api, &prec, 11), 0);
}

// A command-line engine has no journals: the journal queries answer with an
// error, or leave the caller's value, instead of reading through null.
TEST_F(PrivApi, JournalQueriesWithoutJournalsAnswerWithAnError)
{
    free_log(hv_gctx->hvt_logs[0]);
    free_log(hv_gctx->hvt_logs[1]);
    // The slots must be cleared after freeing, both to create the state under test and to keep
    // TearDown from freeing the journals again.
    hv_gctx->hvt_logs[0] = hv_gctx->hvt_logs[1] = nullptr;
    hv_jprec_t prec{};
    prec.jpr_txid = 5;
    EXPECT_EQ(hv_api_get_utxid_status(&api, &prec, 1), ENXIO);
    EXPECT_EQ(prec.jpr_txid, 5u);
    hv_clog_max_donelag.store(77);
    // 40 lies within the range accepted when a clog exists, so the error comes from the absent
    // journal and not from the value.
    EXPECT_EQ(hv_api_set_max_donelag(&api, 40), ENXIO);
    EXPECT_EQ(hv_api_get_max_donelag(&api), 77u);
    cfs_id_t drive;
    // A recognisable fill, since the call's result is not used: unchanged bytes are the evidence
    // that the caller's value was left alone.
    memset(&drive, 0x5a, sizeof(drive));
    hv_api_get_txn_drive_id(&api, 3, &drive);
    for (ov_u8 b : drive.id)
        EXPECT_EQ(b, 0x5a);
}

TEST_F(PrivApi, EvictionDelaysAreSetLoggedAndWakeTheEvictionPool)
{
    make_pool(&hv_evict_tpool, "EVICT_CACHE");
    // Paused on purpose, so that finding the pool running at the end shows that setting the delays
    // resumed it.
    ASSERT_EQ(ov_tpool_pause(hv_evict_tpool), 0);
    start_calls();
    EXPECT_EQ(hv_get_ufrec_ver(), 5);
    hv_ev_delay_info_t in{};
    in.hve_time_delta = 11;
    in.hve_check_interval = 22;
    in.hve_clean_interval = 33;
    hv_api_set_ev_delays(&api, &in);
    hv_ev_delay_info_t out{};
    hv_get_ev_delays(&out);
    EXPECT_EQ(out.hve_time_delta, 11u);
    EXPECT_EQ(out.hve_check_interval, 22u);
    EXPECT_EQ(out.hve_clean_interval, 33u);
    auto m = messages();
    // The line lists the check interval first, then the time delta, then the clean interval, which
    // is not the order they are set above. Three different values make a swap visible.
    EXPECT_NE(std::find(m.begin(), m.end(), "Set eviction intervals to: 22, 11, 33"), m.end());
    EXPECT_EQ(ov_tpool_is_paused(hv_evict_tpool), 0);
    expect_request_ids();
}

TEST_F(PrivApi, AVersionWithoutALocationEntryIsNotFound)
{
    ASSERT_EQ(hv_rfloc_init(), 0);
    cfs_id_t g{}, e{};
    g.id[0] = 1;
    e.id[0] = 2;
    ov_u32 ref = 0;
    ov_u64 txid = 0;
    int loc = 0;
    EXPECT_EQ(hv_api_get_rfloc_entry(&api, &g, &e, &ref, &txid, &loc), ENOENT);
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // Takes the last line, so the error must be the final thing the failed lookup logs.
    json j = json::parse(lines.back());
    // Two buffers are needed because both ids are formatted within one expression; a shared one
    // could be overwritten before it was used.
    char gt[HV_UUID_STRLEN + 1], et[HV_UUID_STRLEN + 1];
    EXPECT_EQ(j["message"], std::string("Cannot find entry in rfloc kvstore for gid '") +
                                hv_cfs_id_tostr(&g, gt) + "', eid '" + hv_cfs_id_tostr(&e, et) +
                                "'");
    EXPECT_EQ(j["level"], "ERROR");
    EXPECT_EQ(j["errno"], ENOENT);
    expect_request_ids();

    // Adding the same pair of ids makes the identical query succeed, which shows that the ENOENT
    // above came from the missing entry alone.
    ASSERT_EQ(hv_rfloc_add(&g, &e, HV_RFLOC_DCFS, 42, __FILE__, __LINE__), 0);
    EXPECT_EQ(hv_api_get_rfloc_entry(&api, &g, &e, &ref, &txid, &loc), 0);
    EXPECT_EQ(txid, 42u);
    EXPECT_EQ(loc, (int)HV_RFLOC_DCFS);
}

TEST_F(PrivApi, StatusAndModeNeedAnEngine)
{
    free_log(hv_gctx->hvt_logs[0]);
    free_log(hv_gctx->hvt_logs[1]);
    hv_gctx->hvt_logs[0] = hv_gctx->hvt_logs[1] = nullptr;
    // The journals are freed first because they are reached through hv_gctx, which is gone after
    // this call.
    hv_ctx_free();
    EXPECT_EQ(hv_api_set_status(&api, true), EACCES);
    EXPECT_EQ(hv_api_set_status(&api, false), EACCES);
    EXPECT_EQ(hv_api_set_state(&api, true), EACCES);
}

TEST_F(PrivApi, ReadOnlyStateIsSwitchedForTheUser)
{
    EXPECT_EQ(hv_api_set_state(&api, true), 0);
    EXPECT_EQ(hv_get_opmode(), HV_OPMODE_RDONLY);
    EXPECT_EQ(hv_api_set_state(&api, false), 0);
    EXPECT_EQ(hv_get_opmode(), HV_OPMODE_READY);
}

TEST_F(PrivApi, PinningLimitsWithoutPinningAreTheDefaults)
{
    hv_pflimits_t a{}, b{};
    EXPECT_EQ(hv_api_get_pflimits(&api, &a), 0);
    EXPECT_EQ(hv_api_get_pflimits(&api, &b), 0);
    EXPECT_EQ(a.pfl_nfile, 10000u);
    // 50 GiB: 50 * 1024 * 1024 * 1024 bytes.
    EXPECT_EQ(a.pfl_datasz, 53687091200ULL);
    EXPECT_EQ(a.pfl_nfolder, 10u);
    EXPECT_FALSE(ov_uuid_is_null(a.pfl_cid.id));
    EXPECT_NE(hv_cfs_id_compare(&a.pfl_cid, &b.pfl_cid), 0) << "a fresh id on each call";
    // Setting them without pinning changes nothing.
    hv_pflimits_t in{};
    in.pfl_nfile = 1;
    EXPECT_EQ(hv_api_set_pflimits(&api, &in), 0);
    EXPECT_EQ(hv_api_get_pflimits(&api, &a), 0);
    EXPECT_EQ(a.pfl_nfile, 10000u);
}

TEST_F(PrivApi, PinningLimitsComeFromTheConfigurationInForce) NO_THREAD_SAFETY_ANALYSIS
{
    // Zeroed memory leaves pctx_pfconfig null, which is the first case tested: pinning is present
    // but has no configuration.
    auto *pctx = (hv_pinctx_t *)ov_calloc(1, sizeof(hv_pinctx_t));
    ASSERT_NE(pctx, nullptr);
    ov_init_lock(&pctx->pctx_lock);
    hv_gctx->hvt_pctx = pctx;
    hv_pflimits_t in{};
    in.pfl_nfile = 1;
    EXPECT_EQ(hv_api_set_pflimits(&api, &in), 0) << "no configuration: nothing to set";
    hv_pflimits_t out{};
    EXPECT_EQ(hv_api_get_pflimits(&api, &out), 0);
    EXPECT_EQ(out.pfl_nfile, 10000u) << "no configuration: the defaults";

    pctx->pctx_pfconfig = hv_pin_alloc_pfconfig(1);
    ASSERT_NE(pctx->pctx_pfconfig, nullptr);
    // Sets a known id, so the comparison at the end can tell the stored id from the fresh one
    // handed out with the defaults.
    in.pfl_cid.id[3] = 7;
    in.pfl_nfile = 5;
    in.pfl_datasz = 6;
    in.pfl_nfolder = 7;
    EXPECT_EQ(hv_api_set_pflimits(&api, &in), 0);
    EXPECT_EQ(pctx->pctx_pfconfig->pfc_limits.pfl_nfile, 5u);
    EXPECT_EQ(hv_api_get_pflimits(&api, &out), 0);
    EXPECT_EQ(out.pfl_nfile, 5u);
    EXPECT_EQ(out.pfl_datasz, 6u);
    EXPECT_EQ(out.pfl_nfolder, 7u);
    EXPECT_EQ(hv_cfs_id_compare(&out.pfl_cid, &in.pfl_cid), 0);

    hv_pin_free_pfconfig(pctx->pctx_pfconfig);
    // The context is detached before its memory is released, so hv_ctx_free in TearDown does not
    // meet a dangling pointer.
    hv_gctx->hvt_pctx = nullptr;
    ov_deinit_lock(&pctx->pctx_lock);
    ov_free(pctx);
}

TEST_F(PrivApi, PutQueueEndsAndCountUnderTheQueuesLock) NO_THREAD_SAFETY_ANALYSIS
{
    // Nonzero starting values show that an empty queue writes zeros to all three outputs instead
    // of leaving them untouched.
    ov_u64 s = 9, e = 9;
    int n = 9;
    EXPECT_EQ(hv_api_get_puq(&api, &s, &e, &n), 0);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(e, 0u);
    EXPECT_EQ(n, 0);
    hv_txn_t *a = hv_txn_init(nullptr, nullptr), *b = hv_txn_init(nullptr, nullptr);
    a->tx_oid = 5;
    b->tx_oid = 8;
    hv_txnq_enqueue(&hv_gctx->hvt_putxnq, a, 0);
    hv_txnq_enqueue(&hv_gctx->hvt_putxnq, b, 0);
    // hvt_lock held by someone else does not hold the query up.
    ov::LockGuard g(&hv_gctx->hvt_lock);
    // The start is the id of the first queued transaction and the end that of the last, so the ids
    // 5 and 8 give 5, 8 and a count of 2, not the width of the range.
    EXPECT_EQ(hv_api_get_puq(&api, &s, &e, &n), 0);
    EXPECT_EQ(s, 5u);
    EXPECT_EQ(e, 8u);
    EXPECT_EQ(n, 2);
    // The test owns the transactions, so it empties the queue and frees them before TearDown frees
    // the context that holds the queue.
    while (hv_txn_t *t = hv_txnq_dequeue(&hv_gctx->hvt_putxnq, 0))
        hv_txn_deinit(t);
}

// Each call installs the caller's context first, so whatever it logs names
// the caller; the drive-id query alone leaves the thread's context alone.
TEST_F(PrivApi, EveryCallInstallsTheCallersContext)
{
    ASSERT_EQ(hv_rfloc_init(), 0);
    struct Case {
        const char *name;
        Call call;
    } cases[] = {
        {"get_utxid_status",
         [](hv_api_ctx_t *c) {
             hv_jprec_t p{};
             return hv_api_get_utxid_status(c, &p, 1);
         }},
        {"get_puq",
         [](hv_api_ctx_t *c) {
             ov_u64 s, e;
             int n;
             return hv_api_get_puq(c, &s, &e, &n);
         }},
        {"get_journal_status",
         [](hv_api_ctx_t *c) {
             hv_jstatus_t st;
             return hv_api_get_journal_status(c, &st, "x");
         }},
        {"pause_ulog", hv_api_pause_ulog},
        {"resume_ulog", hv_api_resume_ulog},
        {"is_ulog_paused", hv_api_is_ulog_paused},
        {"pause_clog", hv_api_pause_clog},
        {"resume_clog", hv_api_resume_clog},
        {"is_clog_paused", hv_api_is_clog_paused},
        {"pause_scheduler", hv_api_pause_scheduler},
        {"resume_scheduler", hv_api_resume_scheduler},
        {"wakeup_scheduler", hv_api_wakeup_scheduler},
        {"pause_gfl_manager", hv_api_pause_gfl_manager},
        {"resume_gfl_manager", hv_api_resume_gfl_manager},
        {"pause_renewer", hv_api_pause_renewer},
        {"resume_renewer", hv_api_resume_renewer},
        {"pause_xlm_renewer", hv_api_pause_xlm_renewer},
        {"resume_xlm_renewer", hv_api_resume_xlm_renewer},
        {"pause_purgatory", hv_api_pause_purgatory},
        {"resume_purgatory", hv_api_resume_purgatory},
        {"pause_orphanage", hv_api_pause_orphanage},
        {"resume_orphanage", hv_api_resume_orphanage},
        {"pause_pu",
         [](hv_api_ctx_t *c) {
             hv_api_pause_pu(c);
             return 0;
         }},
        {"resume_pu", hv_api_resume_pu},
        {"pause_cffl", [](hv_api_ctx_t *c) { return hv_api_pause_cffl(c, ""); }},
        {"resume_cffl", [](hv_api_ctx_t *c) { return hv_api_resume_cffl(c, ""); }},
        {"set_state", [](hv_api_ctx_t *c) { return hv_api_set_state(c, false); }},
        {"set_max_donelag", [](hv_api_ctx_t *c) { return hv_api_set_max_donelag(c, 31); }},
        {"get_max_donelag", [](hv_api_ctx_t *c) { return (int)hv_api_get_max_donelag(c); }},
        {"get_sched_iter", [](hv_api_ctx_t *c) { return (int)hv_api_get_sched_iter(c); }},
        {"set_ev_delays",
         [](hv_api_ctx_t *c) {
             hv_ev_delay_info_t d{};
             hv_api_set_ev_delays(c, &d);
             return 0;
         }},
        {"pin_pause_session",
         [](hv_api_ctx_t *c) {
             hv_api_pin_pause_session(c);
             return 0;
         }},
        {"pin_resume_session",
         [](hv_api_ctx_t *c) {
             hv_api_pin_resume_session(c);
             return 0;
         }},
        {"get_rfloc_entry",
         [](hv_api_ctx_t *c) {
             cfs_id_t g{}, e{};
             ov_u32 r;
             ov_u64 t;
             int l;
             return hv_api_get_rfloc_entry(c, &g, &e, &r, &t, &l);
         }},
        {"get_pflimits",
         [](hv_api_ctx_t *c) {
             hv_pflimits_t l;
             return hv_api_get_pflimits(c, &l);
         }},
        {"set_pflimits",
         [](hv_api_ctx_t *c) {
             hv_pflimits_t l{};
             return hv_api_set_pflimits(c, &l);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the context left by the previous entry, which carries the same request id and
        // would otherwise let a call that installs nothing pass.
        hv_deinit_api_lctx();
        // The result is ignored on purpose. Some entries fail, such as a lag of 31 or the journal
        // name "x", and the context must be installed even then.
        c.call(&api);
        // Fatal, because the next line dereferences the pointer.
        ASSERT_NE(hv_api_gctx, nullptr);
        EXPECT_STREQ(hv_api_gctx->ctx_client.cl_reqid, "req-59");
    }
    // Starts from no context again, so a null pointer after the query shows that it installed
    // none.
    hv_deinit_api_lctx();
    cfs_id_t drive;
    hv_api_get_txn_drive_id(&api, 1, &drive);
    EXPECT_EQ(hv_api_gctx, nullptr);
}

}  // namespace
