// The log runtime on a real store with real journals and folder buffers:
// the write-ahead protocol of one operation, the copy of committed
// operations into the cloud log, the push batches with a scripted
// dispatcher, completion and the nudge, and shut-down.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hv_apictx.h"
#include "hv_fbrec.h"
#include "hv_jimage.h"
#include "hv_jlr.h"
#include "hv_jtest_util.h"
#include "hv_logcapture.h"
#include "hv_logrt.h"
#include "hv_mcache_env.h"
#include "hv_mimo.h"
#include "hv_pools.h"
#include "hv_rfloc.h"
#include "hv_host.h"
#include "ov_fault.h"

namespace {

using hvjtest::run_fmtlog;
using hvjtest::S;

// ---- the test row of the operation table ----

struct Op {
    std::vector<ov_u8> payload;
    std::string ulog_file;
    int unlocks = 0;
    int undos = 0;
    bool durable_at_step = false;
};

ov_size row_len(hv_log_typhdr_t *th, ov_size len, ov_size sectsz)
{
    th->typ_hdrsz = sizeof(hv_log_ufhdr_t);
    th->typ_nhdr = hv_log_calc_ntyphdr(len, th->typ_hdrsz, sectsz);
    return sizeof(hv_log_ufhdr_t) + len;
}
void row_format(hv_logpriv_t *p, ov_u8 *buf)
{
    auto *op = static_cast<Op *>(p->p_typdt);
    memcpy(buf, op->payload.data(), op->payload.size());
}
void row_unlock(hv_logpriv_t *p) { static_cast<Op *>(p->p_typdt)->unlocks++; }
void row_undo(hv_logpriv_t *p) { static_cast<Op *>(p->p_typdt)->undos++; }

// Whether the user log file holds a whole, checked record of id `txid`.
bool record_on_disk(const std::string &file, ov_u64 txid)
{
    hv_jlogread_t *r = hvj_open(file.c_str(), HV_JOURNAL_TYPE_ULOG);
    if (r == nullptr)
        return false;
    bool found = false;
    if (hv_jlogiter_t *it = hvj_iter_open(r, HVJ_ITER_TX_LOGICAL, 0)) {
        while (hv_jrechdr_t *h = hvj_iter_next(it))
            if (h->rhdr_txid == txid)
                found = true;
        hvj_iter_close(it);
    }
    hvj_close(r);
    return found;
}

class LogRtTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hv_host.HvPostAlert_C = [](const char *, int, const char *, int, const char *,
                                   const char *) {};
        // Refreshes queued here run when their pool drains; no cloud answers
        // them, so each ends as a failed listing.
        hv_host.HvFSIListByFidCFS_C = [](hv_api_ctx *, cfs_cffl **, cfs_id *, bool, const char *,
                                         hv_paths *) -> ov_s64 { return EIO; };
        hv_host.HvFSIListByPathCFS_C = [](hv_api_ctx *, cfs_cffl **, const char *,
                                          hv_paths *) -> ov_s64 { return EIO; };
        ASSERT_EQ(env_.start(), 0);
        hv_gctx->hvt_sectsz = S;
        hv_gctx->hvt_sb_version = 1;
        ulogsw[HV_LOG_UPLOAD_FILE] = hv_logsw_t{};
        ulogsw[HV_LOG_UPLOAD_FILE].log_len = row_len;
        ulogsw[HV_LOG_UPLOAD_FILE].log_format = row_format;
        ulogsw[HV_LOG_UPLOAD_FILE].log_unlock = row_unlock;
        ulogsw[HV_LOG_UPLOAD_FILE].log_undo = row_undo;
        ulogsw[HV_LOG_DELETE_FILE] = ulogsw[HV_LOG_UPLOAD_FILE];
    }
    void TearDown() override
    {
        hv_clog_set_dispatcher(nullptr, nullptr);
        ov_fault_reset();
        hv_set_opmode_deiniting(HV_OPA_INIT_DEINIT);
        env_.stop();
        hv_host_reset();
        for (Op *op : ops_)
            delete op;
    }

    // Starts both journals: the user log of `usect` sectors, the cloud log
    // of `csect`; with `workers` the two worker pools run.
    void start(ov_size usect = 32, ov_size csect = 400, bool workers = false)
    {
        hv_jcfg_t cfgs[HV_JOURNAL_NJOURNALS];
        hv_log_default_cfgs(cfgs);
        cfgs[HV_JOURNAL_ULOG].jcfg_len = usect * S;
        cfgs[HV_JOURNAL_CLOG].jcfg_len = csect * S;
        hv_idmap_t *idmap = nullptr;
        ASSERT_EQ(hv_log_system_init(&idmap, cfgs, workers ? 0 : 1), 0);
        ulog_ = hv_gctx->hvt_logs[HV_JOURNAL_ULOG];
        clog_ = hv_gctx->hvt_logs[HV_JOURNAL_CLOG];
        if (workers) {
            ASSERT_EQ(ov_queue_work(hv_ulog_tpool, nullptr, hv_ulog_flush, hv_ulog_tpool), 0);
            ASSERT_EQ(ov_queue_work(hv_clog_tpool, nullptr, hv_clog_flush, hv_clog_tpool), 0);
        }
    }
    // Stops the pipeline and removes both files, for a fresh start.
    void stop_clean()
    {
        hv_log_system_deinit();
        unlink(ulog_file().c_str());
        unlink(clog_file().c_str());
        ov::LockGuard g(&hv_gctx->hvt_lock);
        hv_gctx->hvt_health = hv_health_t{};
    }
    std::string ulog_file() const { return std::string(hv_gctx->hvt_mdfs) + "/" + HV_ULOG_NAME; }
    std::string clog_file() const { return std::string(hv_gctx->hvt_mdfs) + "/" + HV_CLOG_NAME; }

    hv_logpriv_t *new_op(const std::string &path, ov_u32 type = HV_LOG_UPLOAD_FILE)
    {
        auto *op = new Op;
        {
            std::lock_guard<std::mutex> g(ops_mu_);
            ops_.push_back(op);
        }
        hvjimage::Op o;
        o.type = type;
        o.path = path;
        op->payload = hvjimage::op_payload(o);
        auto *p = static_cast<hv_logpriv_t *>(calloc(1, sizeof(hv_logpriv_t)));
        p->p_typ = type;
        p->p_typdt = op;
        return p;
    }
    Op *op_of(hv_logpriv_t *p) { return static_cast<Op *>(p->p_typdt); }

    // Reserve, pre-commit, add and flush: what every operation does before
    // its local step. The record's id.
    ov_u64 write_ahead(hv_logpriv_t *p)
    {
        hv_log_typhdr_t th{};
        Op *op = op_of(p);
        ov_size len = op->payload.size() - sizeof(hv_log_ufhdr_t);
        EXPECT_EQ(hv_ulog_reserve(p, len, &th), 0);
        EXPECT_EQ(hv_ulog_precommit(p), 0);
        ov_u64 id = 0;
        EXPECT_EQ(hv_ulog_add(p, &th, &id), 0);
        EXPECT_EQ(hv_ulog_idflush(id), 0);
        return id;
    }
    // A whole committed operation; its id.
    ov_u64 commit_op(const std::string &path, ov_u32 type = HV_LOG_UPLOAD_FILE)
    {
        hv_logpriv_t *p = new_op(path, type);
        ov_u64 id = write_ahead(p);
        hv_ulog_postcommit_phase1(p);
        return id;
    }
    // Waits until UTXNQ holds `n` transactions (the cleanup worker hands
    // them over once durable).
    void wait_utxnq(ov_u32 n) { wait_q(&hv_gctx->hvt_utxnq, n); }
    void wait_q(hv_txnq_t *q, ov_u32 n)
    {
        for (;;) {
            {
                ov::LockGuard g(&q->txq_lk);
                if (q->txq_cnt >= n)
                    return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Copies everything committed in UTXNQ into the cloud log and waits
    // until the copies reach CLTXNQ.
    void transfer(ov_u32 expect_copies)
    {
        hv_txnq_t q;
        hv_txnq_init_queue(&q, "T");
        bool more = false;
        hv_ulog_take_batch(&q, nullptr, &more);
        ASSERT_EQ(hv_ulog_process(&q), 0);
        hv_txnq_deinit_queue(&q, 0);
        wait_q(&hv_gctx->hvt_cltxnq, expect_copies);
    }
    ov_u32 count(hv_txnq_t *q)
    {
        ov::LockGuard g(&q->txq_lk);
        return q->txq_cnt;
    }
    // Takes the ready front of CLTXNQ as a batch.
    void take_clog(hv_txnq_t *q)
    {
        hv_txnq_t *cq = &hv_gctx->hvt_cltxnq;
        ov::LockGuard g(&cq->txq_lk);
        while (cq->txq_cnt)
            hv_txnq_enqueue(q, hv_txnq_dequeue(cq, 1), 0);
    }
    hv_health_t health()
    {
        ov::LockGuard g(&hv_gctx->hvt_lock);
        return hv_gctx->hvt_health;
    }

    hvtest::LogCapture log_;
    hvmtest::McacheEnv env_;
    std::mutex ops_mu_;
    std::vector<Op *> ops_;
    hv_journal_t *ulog_ = nullptr, *clog_ = nullptr;
};

// ---- write-ahead ----

TEST_F(LogRtTest, RecordIsDurableBeforeTheLocalStepAndPhase1GivesTheExtraSectorBack)
{
    start();
    ov_size before = hvjtest::left_of(ulog_);
    hv_logpriv_t *p = new_op("/a/file");
    ov_u64 id = write_ahead(p);
    ov_size nsect = p->p_txnp->tx_nsect;
    EXPECT_EQ(hvjtest::left_of(ulog_), before - nsect - 1);
    // The local step: the record is on disk already.
    EXPECT_TRUE(record_on_disk(ulog_file(), id));
    EXPECT_EQ(hv_api_lctx.ctx_hovrel.hv_utxid, id);
    hv_ulog_postcommit_phase1(p);
    EXPECT_EQ(hvjtest::left_of(ulog_), before - nsect);
    EXPECT_TRUE(log_.has("postcommit successful, transaction type: 1")) << log_.text();
    EXPECT_EQ(op_of(p)->unlocks, 1);
    EXPECT_TRUE(p->p_flags & HV_LOGPRIV_COMMITTED);
}

TEST_F(LogRtTest, FailingLocalStepGetsOneUndoRecord)
{
    start();
    hv_logpriv_t *p = new_op("/a/undone");
    ov_u64 id = write_ahead(p);
    EXPECT_EQ(hv_ulog_undo(p, HV_UNDO_XATTR_FAIL, 5), 0);
    EXPECT_EQ(op_of(p)->unlocks, 1);
    EXPECT_EQ(op_of(p)->undos, 1);
    EXPECT_TRUE(p->p_flags & HV_LOGPRIV_COMMITTED);
    EXPECT_TRUE(p->p_txnp->tx_flags & HV_TXN_UNDONE);
    std::string out = run_fmtlog({"-j", "0", "-l", ulog_file()}, env_.store() + "/fmt.txt");
    size_t n = 0, pos = 0;
    while ((pos = out.find("undotype", pos)) != std::string::npos) {
        n++;
        pos++;
    }
    EXPECT_EQ(n, 1u) << out;
    EXPECT_NE(out.find("otxid " + std::to_string(id) + " undotype"), std::string::npos) << out;
    EXPECT_NE(out.find("XATTR_FAIL"), std::string::npos) << out;
}

// The journal's state set from outside, for a moment: what a failed buffer
// write or a shut-down leaves.
void set_state(hv_journal_t *j, ov_u32 st) NO_THREAD_SAFETY_ANALYSIS
{
    ov::WriteGuard g(&j->joe_statelk);
    j->joe_state = st;
}

TEST_F(LogRtTest, UndoThatCannotBeWrittenIsInProgressAndReadOnly)
{
    start();
    hv_logpriv_t *p = new_op("/a/failing");
    write_ahead(p);
    // The clean-up worker hands the record over once it is durable: the
    // state set before that would have it release the transaction as at a
    // shut-down, while the undo reads it.
    wait_utxnq(1);
    set_state(ulog_, HV_JSTATE_INACTIVE);
    EXPECT_EQ(hv_ulog_undo(p, HV_UNDO_XATTR_FAIL, 5), EINPROGRESS);
    set_state(ulog_, HV_JSTATE_RUNNING);
    EXPECT_TRUE(log_.has("Failed to write undo record for transaction:")) << log_.text();
    hv_health_t h = health();
    EXPECT_EQ(h.hvh_opmode, HV_OPMODE_RDONLY);
    EXPECT_EQ(h.hvh_opa, HV_OPA_ULOG_ERROR);
    EXPECT_TRUE(p->p_flags & HV_LOGPRIV_COMMITTED);
    EXPECT_EQ(op_of(p)->unlocks, 1);
}

TEST_F(LogRtTest, AbortWhileTheUserLogIsDisabledTouchesNothing)
{
    start();
    hv_logpriv_t *p = new_op("/a/aborted");
    hv_log_typhdr_t th{};
    ASSERT_EQ(hv_ulog_reserve(p, 10, &th), 0);
    ASSERT_EQ(hv_ulog_precommit(p), 0);
    hv_txn_t *t = p->p_txnp;
    ov_size left = hvjtest::left_of(ulog_);
    ov_u64 refs = ulog_->joe_refcnt.load();
    set_state(ulog_, HV_JSTATE_DISABLED);
    hv_log_priv_deinit(p);
    set_state(ulog_, HV_JSTATE_RUNNING);
    EXPECT_EQ(p->p_txnp, t);  // neither cleared nor freed
    EXPECT_EQ(t->tx_priv, p);
    EXPECT_EQ(ulog_->joe_refcnt.load(), refs);
    EXPECT_EQ(hvjtest::left_of(ulog_), left);
    EXPECT_EQ(op_of(p)->unlocks, 1);
    // Running again, the abort gives everything back.
    hv_log_priv_deinit(p);
    EXPECT_EQ(ulog_->joe_refcnt.load(), refs - 1);
    EXPECT_GT(hvjtest::left_of(ulog_), left);
}

// ---- reservations ----

TEST_F(LogRtTest, FullUserLogWhileDeinitialisingTimesOutAtOnce)
{
    start(8, 400);
    std::vector<hv_logpriv_t *> held;
    int rc = 0;
    hv_set_opmode_deiniting(HV_OPA_INIT_DEINIT);
    for (int i = 0; i < 20 && rc == 0; i++) {
        hv_logpriv_t *p = new_op("/full/" + std::to_string(i));
        hv_log_typhdr_t th{};
        rc = hv_ulog_reserve(p, 10, &th);
        if (rc == 0)
            held.push_back(p);
        else
            free(p);
    }
    EXPECT_EQ(rc, ETIMEDOUT);
    EXPECT_EQ(log_.count("ulog full retrying 1 time(s) reservation for"), 1u) << log_.text();
    for (hv_logpriv_t *p : held)
        hv_ulog_dereserve(p), free(p);
}

TEST_F(LogRtTest, FullUserLogRetriesEveryFiveSecondsAndLogsEachRetry)
{
    start(8, 400);
    std::vector<hv_logpriv_t *> held;
    for (int i = 0; i < 20; i++) {
        hv_logpriv_t *p = new_op("/full/" + std::to_string(i));
        hv_log_typhdr_t th{};
        if (!hvjtest::has_room(ulog_, 2)) {
            free(p);
            break;
        }
        ASSERT_EQ(hv_ulog_reserve(p, 10, &th), 0);
        held.push_back(p);
    }
    // The shut-down begins during the first wait.
    std::thread t([&] {
        while (!log_.has("ulog full retrying 1 time(s)"))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        hv_set_opmode_deiniting(HV_OPA_INIT_DEINIT);
    });
    hv_logpriv_t *p = new_op("/full/last");
    hv_log_typhdr_t th{};
    EXPECT_EQ(hv_ulog_reserve(p, 10, &th), ETIMEDOUT);
    t.join();
    free(p);
    std::string expect = "ulog full retrying 2 time(s) reservation for " +
                         std::to_string(sizeof(hv_log_ufhdr_t) + 10 + S) + " bytes after 5 seconds";
    EXPECT_TRUE(log_.has(expect)) << log_.text();
    EXPECT_EQ(log_.count("ulog full retrying"), 2u);
    for (hv_logpriv_t *q : held)
        hv_ulog_dereserve(q), free(q);
}

// A cloud log disabled by a write error takes no more copies until a
// restart, so nothing frees the user log: a reservation that finds it full
// fails at once and the engine goes read-only, where retrying every five
// seconds would hold the client's call for ever.
TEST_F(LogRtTest, FullUserLogBehindADisabledCloudLogFailsInsteadOfWaiting)
{
    start(8, 400);
    std::vector<hv_logpriv_t *> held;
    for (int i = 0; i < 20; i++) {
        if (!hvjtest::has_room(ulog_, 2))
            break;
        hv_logpriv_t *p = new_op("/full/" + std::to_string(i));
        hv_log_typhdr_t th{};
        ASSERT_EQ(hv_ulog_reserve(p, 10, &th), 0);
        held.push_back(p);
    }
    set_state(clog_, HV_JSTATE_DISABLED);
    hv_logpriv_t *p = new_op("/full/last");
    hv_log_typhdr_t th{};
    // Bounded: a reservation that waits is stopped by the shut-down mark.
    std::thread t([&] {
        for (int i = 0; i < 200 && !log_.has("ulog full retrying"); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (log_.has("ulog full retrying"))
            hv_set_opmode_deiniting(HV_OPA_INIT_DEINIT);
    });
    const int rc = hv_ulog_reserve(p, 10, &th);
    t.join();
    set_state(clog_, HV_JSTATE_RUNNING);
    free(p);
    EXPECT_EQ(rc, EIO);
    EXPECT_EQ(log_.count("ulog full retrying"), 0u) << log_.text();
    EXPECT_TRUE(log_.has("ulog full while the clog is disabled. Switching to READONLY mode"))
        << log_.text();
    hv_health_t h = health();
    EXPECT_EQ(h.hvh_opmode, HV_OPMODE_RDONLY);
    EXPECT_EQ(h.hvh_opa, HV_OPA_ULOG_ERROR);
    for (hv_logpriv_t *q : held)
        hv_ulog_dereserve(q), free(q);
}

TEST_F(LogRtTest, FullCloudLogWhileDeinitialisingTimesOutAtOnce)
{
    start(8, 40);
    hv_set_opmode_deiniting(HV_OPA_INIT_DEINIT);
    std::vector<hv_txn_t *> held;
    std::vector<ov_u8> pl = hvjtest::path_payload("/c");
    hv_log_typhdr_t th{};
    hv_clog_populate_typhdr(pl.size(), S, pl.data(), &th);
    int rc = 0;
    while (rc == 0) {
        hv_txn_t *t = nullptr;
        rc = hv_clog_reserve(&t, &th, pl.size());
        if (rc == 0)
            held.push_back(t);
    }
    EXPECT_EQ(rc, ETIMEDOUT);
    EXPECT_TRUE(log_.has("clog full retrying 1 time(s) reservation for " +
                         std::to_string(pl.size() + S) + " bytes after 10 seconds"))
        << log_.text();
    for (hv_txn_t *t : held) {
        hv_journal_dereserve(t);
        hv_log_put_txn(t);
    }
}

// ---- transfer ----

TEST_F(LogRtTest, TransferCopiesWithUserLogIdsAndMovesPendingChanges)
{
    start();
    ov_u64 a = commit_op("/t/a");
    hv_logpriv_t *pb = new_op("/t/b");
    ov_u64 b = write_ahead(pb);
    // The copy is patched under its parent's barrier: the move-in names a
    // cached folder, as every real one does.
    hv_fbuf_t *t = env_.add(env_.rootfb(), "t", 150);
    ASSERT_NE(t, nullptr);
    hv_mimo_t *m = hv_mimo_get(4);
    m->m_flags |= HV_MIMO_CREATE;
    m->m_pfid = t->fb_fid;
    pb->p_txnp->tx_mvin = m;
    pb->p_txnp->tx_mcount.store(1);
    m->m_cltxnp = pb->p_txnp;
    hv_ulog_postcommit_phase1(pb);
    hv_logpriv_t *pc = new_op("/t/undone");
    ov_u64 c = write_ahead(pc);
    ASSERT_EQ(hv_ulog_undo(pc, HV_UNDO_XATTR_FAIL, 1), 0);
    wait_utxnq(3);
    ov_u64 oyrid_before = hv_journal_get_oyrid(ulog_);
    transfer(2);
    // Released in the user log, the undone one with them.
    EXPECT_GE(hv_journal_get_oyrid(ulog_), c);
    EXPECT_LT(oyrid_before, a);
    std::string out = run_fmtlog({"-j", "0", "-l", clog_file()}, env_.store() + "/fmt.txt");
    EXPECT_NE(out.find(" oid " + std::to_string(a) + " gen"), std::string::npos) << out;
    EXPECT_NE(out.find(" oid " + std::to_string(b) + " gen"), std::string::npos) << out;
    EXPECT_EQ(out.find("/t/undone"), std::string::npos) << out;
    // The pending change moved to the copy.
    hv_txnq_t *cq = &hv_gctx->hvt_cltxnq;
    ov::LockGuard g(&cq->txq_lk);
    hv_txn_t *first = hv_txnq_first_element(cq);
    hv_txn_t *second = hv_txnq_last_element(cq);
    EXPECT_EQ(first->tx_oid, a);
    EXPECT_EQ(second->tx_oid, b);
    EXPECT_EQ(second->tx_mvin, m);
    EXPECT_EQ(m->m_cltxnp, second);
    EXPECT_EQ(second->tx_mcount.load(), 1u);
    EXPECT_TRUE(second->tx_flags & HV_TXN_READY);
    // The cloud log gives it back at shut-down.
    second->tx_mvin = nullptr;
    second->tx_mcount.store(0);
    hv_mimo_put(m);
}

// The order the journals' files were written and synced in.
struct IoOrder {
    std::mutex mu;
    int ufd = -1, cfd = -1;
    std::vector<std::string> seq;
};

int note_io(const ov_fault_call_t *call, void *arg)
{
    auto *o = static_cast<IoOrder *>(arg);
    if (!call->after || call->result < 0)
        return 0;
    std::lock_guard<std::mutex> g(o->mu);
    const char *who = call->fd == o->ufd ? "ulog" : call->fd == o->cfd ? "clog" : nullptr;
    if (who == nullptr)
        return 0;
    if (call->kind == OV_FAULT_WRITE)
        o->seq.push_back(std::string(who) + " write");
    else if (call->kind == OV_FAULT_SYNC)
        o->seq.push_back(std::string(who) + " sync");
    return 0;
}

TEST_F(LogRtTest, UserLogDoneComesOnlyAfterTheCopiesAreSynced)
{
    start();
    ov_u64 a = commit_op("/o/a");
    wait_utxnq(1);
    IoOrder io;
    io.ufd = ulog_->joe_fd;
    io.cfd = clog_->joe_fd;
    ov_fault_set_callback(note_io, &io);
    transfer(1);
    ASSERT_EQ(hv_ulog_idflush(0), 0);
    ov_fault_set_callback(nullptr, nullptr);
    EXPECT_GE(hv_journal_get_oyrid(ulog_), a);
    std::lock_guard<std::mutex> g(io.mu);
    auto at = [&](const std::string &what) {
        for (size_t i = 0; i < io.seq.size(); i++)
            if (io.seq[i] == what)
                return (long)i;
        return -1L;
    };
    long csync = at("clog sync"), uwrite = at("ulog write");
    ASSERT_NE(csync, -1);
    ASSERT_NE(uwrite, -1);  // the DONE record
    EXPECT_LT(csync, uwrite);
    std::string out = run_fmtlog({"-j", "0", "-l", ulog_file()}, env_.store() + "/fmt.txt");
    EXPECT_NE(out.find("DONE"), std::string::npos) << out;
}

TEST_F(LogRtTest, CommittedBehindUncommittedWaits)
{
    start();
    hv_logpriv_t *first = new_op("/w/first");
    write_ahead(first);
    commit_op("/w/second");
    wait_utxnq(2);
    hv_txnq_t q;
    hv_txnq_init_queue(&q, "T");
    bool more = false;
    EXPECT_EQ(hv_ulog_take_batch(&q, nullptr, &more), 0u);
    hv_ulog_postcommit_phase1(first);
    EXPECT_EQ(hv_ulog_take_batch(&q, nullptr, &more), 2u);
    EXPECT_EQ(hv_ulog_process(&q), 0);
    hv_txnq_deinit_queue(&q, 0);
}

TEST_F(LogRtTest, BatchLimitIsHalfTheUsableCloudLogSectors)
{
    // A user log of 16 sectors keeps 2 x 15 cloud-log sectors for replay.
    for (auto [usable, limit] : {std::pair<ov_size, ov_u32>{100, 50}, {1000, 128}}) {
        SCOPED_TRACE(usable);
        // What the cloud log keeps besides its usable sectors grows with its
        // size: the size is found by measuring.
        auto usable_at = [&](ov_size n) {
            start(16, n);
            ov::LockGuard g(&clog_->joe_txlk);
            return (ov_size)(clog_->joe_left - clog_->joe_replayleft);
        };
        ov_size n = usable + 40;
        for (int i = 0; i < 8; i++) {
            ov_size u = usable_at(n);
            if (u == usable)
                break;
            stop_clean();
            n = n + usable - u;
        }
        {
            ov::LockGuard g(&clog_->joe_txlk);
            ASSERT_EQ(clog_->joe_left - clog_->joe_replayleft, usable);
        }
        EXPECT_EQ(hv_ulog_batch_limit(), limit);
        stop_clean();
    }
}

// A failure part-way through a batch: the copied prefix is released, the
// rest goes back in order, and nothing is copied twice.
TEST_F(LogRtTest, TransferFailureCopiesNothingTwice)
{
    start();
    std::vector<ov_u64> ids;
    for (int i = 0; i < 5; i++)
        ids.push_back(commit_op("/m/" + std::to_string(i)));
    wait_utxnq(5);
    for (const char *point : {"ulog.process.xfer", "ulog.process.reserve"}) {
        SCOPED_TRACE(point);
        hv_txnq_t q;
        hv_txnq_init_queue(&q, "T");
        bool more = false;
        ov_u32 took = hv_ulog_take_batch(&q, nullptr, &more);
        ov_u32 before = count(&hv_gctx->hvt_cltxnq);
        ov_crash_arm(point, EIO, 3);
        EXPECT_EQ(hv_ulog_process(&q), EIO);
        ov_fault_reset();
        hv_txnq_deinit_queue(&q, 0);
        wait_q(&hv_gctx->hvt_cltxnq, before + 2);
        // The rest is back at the front of UTXNQ, in order, none copied.
        hv_txnq_t *uq = &hv_gctx->hvt_utxnq;
        ov::LockGuard g(&uq->txq_lk);
        EXPECT_EQ(uq->txq_cnt, took - 2);
        ov_u64 prev = 0;
        for (hv_txn_t &t : uq->txq_head) {
            EXPECT_FALSE(t.tx_flags & HV_TXN_COPIED);
            EXPECT_GT(t.tx_id, prev);
            prev = t.tx_id;
        }
    }
    transfer(5);
    std::string out = run_fmtlog({"-j", "0", "-l", clog_file()}, env_.store() + "/fmt.txt");
    for (ov_u64 id : ids) {
        std::string key = " oid " + std::to_string(id) + " gen";
        size_t first = out.find(key);
        EXPECT_NE(first, std::string::npos) << key << out;
        EXPECT_EQ(out.find(key, first + 1), std::string::npos) << key << out;
    }
}

// ---- push batches ----

struct Script {
    std::vector<ov_u32> results;                   // one per call; the last repeats
    std::vector<std::pair<ov_u32, ov_u32>> calls;  // type, PUTXNQ count
    size_t next = 0;
    bool complete = true;                        // finish successful pushes
    std::vector<std::vector<std::string>> reqs;  // request ids the push sets, per call
    hv_txn_t *last = nullptr;
};

ov_u32 scripted(hv_txn_t *t, hv_txnq_t *puq, void *arg)
{
    auto *s = static_cast<Script *>(arg);
    ov_u32 pu;
    {
        ov::LockGuard g(&puq->txq_lk);
        pu = puq->txq_cnt;
    }
    size_t k = s->calls.size();
    s->calls.emplace_back(hv_txn_type(t), pu);
    s->last = t;
    ov_u32 rc = s->results[std::min(s->next++, s->results.size() - 1)];
    if (k < s->reqs.size()) {
        hv_cfs_ctx_t &cfs = hv_api_lctx.ctx_cfs;
        for (size_t i = 0; i < s->reqs[k].size(); i++)
            snprintf(cfs.cfs_req[i].req_id, sizeof(cfs.cfs_req[i].req_id), "%s",
                     s->reqs[k][i].c_str());
    }
    if (hv_push_is_retry(rc) || rc == HV_PUSH_POSTPUSH_FAIL || !s->complete)
        return rc;
    cfs_id_t ids[HV_LOG_NPDIDS]{};
    if (hv_txn_type(t) == HV_LOG_UPLOAD_FILE) {
        while (hv_txn_t *u = hv_txnq_dequeue(puq, 0)) {
            EXPECT_EQ(hv_clog_mark_pushdone(u, HV_LOG_UPLOAD_FILE, nullptr, ids), 0);
            hv_clog_txdone(u, nullptr, nullptr);
        }
    } else {
        EXPECT_EQ(hv_clog_mark_pushdone(t, hv_txn_type(t), nullptr, ids), 0);
        hv_clog_txdone(t, nullptr, nullptr);
    }
    return rc;
}

TEST_F(LogRtTest, WaitTimes)
{
    const std::pair<ov_u32, ov_u32> table[] = {{0x6000, 300}, {0x7000, 300}, {0x7001, 60},
                                               {0x7fff, 60},  {4094, 300},   {0x8000, 10},
                                               {4096, 10},    {0, 10}};
    for (auto [rc, secs] : table)
        EXPECT_EQ(hv_get_clog_waittime(rc), secs) << std::hex << rc;
}

TEST_F(LogRtTest, RetryResultsRequeueTheBatchAndMayGoOffline)
{
    struct Case {
        ov_u32 rc;
        bool offline;
        ov_s32 sa;
        bool rdonly;
    };
    for (Case c : {Case{0x6001, true, HV_SA_PUSH_ERROR, false}, Case{0x7500, false, 0, false},
                   Case{4094, true, HV_SA_POSTPUSH_ERROR, true}}) {
        SCOPED_TRACE(c.rc);
        start();
        ov_u64 a = commit_op("/r/a", HV_LOG_DELETE_FILE);
        commit_op("/r/b", HV_LOG_DELETE_FILE);
        wait_utxnq(2);
        transfer(2);
        Script s;
        s.results = {c.rc};
        hv_clog_set_dispatcher(scripted, &s);
        hv_txnq_t q;
        hv_txnq_init_queue(&q, "B");
        take_clog(&q);
        ov_u32 prev = 0;
        EXPECT_EQ(hv_clog_process(&q, nullptr, &prev, 0), 0u);
        EXPECT_EQ(prev, c.rc);
        hv_txnq_t *cq = &hv_gctx->hvt_cltxnq;
        {
            ov::LockGuard g(&cq->txq_lk);
            EXPECT_EQ(cq->txq_cnt, c.rc == 4094 ? 1u : 2u);
            hv_txn_t *f = hv_txnq_first_element(cq);
            if (c.rc != 4094) {
                EXPECT_EQ(f->tx_oid, a);
                EXPECT_TRUE(f->tx_flags & HV_TXN_REQUEUED);
            }
        }
        hv_health_t h = health();
        EXPECT_EQ(h.hvh_status == HV_STATUS_OFFLINE, c.offline);
        EXPECT_EQ(h.hvh_sa, c.sa);
        EXPECT_EQ(h.hvh_opmode == HV_OPMODE_RDONLY, c.rdonly);
        if (c.rc == 0x6001) {
            EXPECT_TRUE(log_.has("Could not process clog tx id: ")) << log_.text();
            EXPECT_TRUE(log_.has("rcode: 0x6001 Going offline.")) << log_.text();
        }
        hv_txnq_deinit_queue(&q, 0);
        hv_clog_set_dispatcher(nullptr, nullptr);
        // The handler kept the first of a 4094; the drain takes it back.
        if (c.rc == 4094)
            hv_txnq_enqueue_head(&hv_gctx->hvt_cltxnq, s.last, 0);
        hv_set_opmode_deiniting(HV_OPA_INIT_DEINIT);
        stop_clean();
    }
}

TEST_F(LogRtTest, UploadsArePushedTogetherThenTheDelete)
{
    start();
    for (int i = 0; i < 3; i++)
        commit_op("/u/" + std::to_string(i));
    commit_op("/u/del", HV_LOG_DELETE_FILE);
    wait_utxnq(4);
    transfer(4);
    // Each upload carries its push-done context.
    {
        hv_txnq_t *cq = &hv_gctx->hvt_cltxnq;
        ov::LockGuard g(&cq->txq_lk);
        int i = 0;
        for (hv_txn_t &t : cq->txq_head) {
            if (!hv_txn_isuf(&t))
                continue;
            auto *pd = static_cast<hv_pd_ctx_t *>(calloc(1, sizeof(hv_pd_ctx_t)));
            snprintf(pd->pd_req[0].req_id, HV_CFSREQ_IDLEN, "up%d-first", i);
            snprintf(pd->pd_req[1].req_id, HV_CFSREQ_IDLEN, "up%d-last", i);
            t.tx_priv = pd;
            i++;
        }
    }
    Script s;
    s.results = {0};
    hv_clog_set_dispatcher(scripted, &s);
    hv_txnq_t q;
    hv_txnq_init_queue(&q, "B");
    take_clog(&q);
    ov_u32 prev = 0;
    hv_txstat_t st{};
    EXPECT_EQ(hv_clog_process(&q, &st, &prev, 0), 4u);
    ASSERT_EQ(s.calls.size(), 2u);
    EXPECT_EQ(s.calls[0], std::make_pair((ov_u32)HV_LOG_UPLOAD_FILE, 3u));
    EXPECT_EQ(s.calls[1].first, (ov_u32)HV_LOG_DELETE_FILE);
    EXPECT_EQ(st.tx_mkfile, 3u);
    EXPECT_EQ(st.tx_rmfile, 1u);
    EXPECT_EQ(st.tx_ntxn, 4u);
    hv_txnq_deinit_queue(&q, 0);
    std::string out = run_fmtlog({"-j", "0", "-l", clog_file()}, env_.store() + "/fmt.txt");
    EXPECT_NE(out.find("up0-first"), std::string::npos) << out;
    EXPECT_NE(out.find("up2-last"), std::string::npos) << out;
}

TEST_F(LogRtTest, FinishedTransactionsAreOnlyReleased)
{
    start();
    commit_op("/f/a", HV_LOG_DELETE_FILE);
    commit_op("/f/b", HV_LOG_DELETE_FILE);
    wait_utxnq(2);
    transfer(2);
    Script s;
    s.results = {0};
    hv_clog_set_dispatcher(scripted, &s);
    hv_txnq_t q;
    hv_txnq_init_queue(&q, "B");
    take_clog(&q);
    {
        ov::LockGuard g(&q.txq_lk);
        for (hv_txn_t &t : q.txq_head)
            t.tx_flags |= HV_TXN_REPLAYED | HV_TXN_COMPLETED;
    }
    ov_u32 prev = 0;
    EXPECT_EQ(hv_clog_process(&q, nullptr, &prev, 0), 2u);
    EXPECT_TRUE(s.calls.empty());
    EXPECT_EQ(prev, (ov_u32)HV_PUSH_INITIAL);
    EXPECT_EQ(hv_journal_get_oyrid(clog_), hv_journal_get_yutxoid(ulog_));
    hv_txnq_deinit_queue(&q, 0);
}

TEST_F(LogRtTest, RetriedDeleteKeepsItsFirstAndLastRequests)
{
    start();
    commit_op("/d/x", HV_LOG_DELETE_FILE);
    wait_utxnq(1);
    transfer(1);
    Script s;
    s.results = {0x7500, 0};
    s.reqs = {{"req-first"}, {"req-a", "req-b", "req-last"}};
    hv_clog_set_dispatcher(scripted, &s);
    hv_txnq_t q;
    hv_txnq_init_queue(&q, "B");
    for (int attempt = 0; attempt < 2; attempt++) {
        take_clog(&q);
        ov_u32 prev = 0;
        hv_clog_process(&q, nullptr, &prev, 0);
    }
    hv_txnq_deinit_queue(&q, 0);
    EXPECT_EQ(s.calls.size(), 2u);
    std::string out = run_fmtlog({"-j", "0", "-l", clog_file()}, env_.store() + "/fmt.txt");
    size_t f = out.find("req req-first"), l = out.find("req req-last");
    EXPECT_NE(f, std::string::npos) << out;
    EXPECT_NE(l, std::string::npos) << out;
    EXPECT_LT(f, l);
    EXPECT_EQ(out.find("req-a"), std::string::npos) << out;
    EXPECT_EQ(out.find("req-b"), std::string::npos) << out;
}

struct Sleeper {
    std::atomic<bool> waiting{false};
    std::atomic<int> woke{-1};
};

void sleeper_job(void *arg, void *, void *)
{
    auto *s = static_cast<Sleeper *>(arg);
    ov_tpool_t *tp = hv_pipeline_pool(&hv_clog_tpool);
    ov_tpool_lock(tp);
    s->waiting = true;
    ov_timespec dl{};
    ov_clock_gettime(CLOCK_REALTIME, &dl);
    dl.tv_sec += 600;
    s->woke = ov_tpool_wait_locked(tp, &dl);
    ov_tpool_unlock(tp);
}

TEST_F(LogRtTest, ACloudLogQueuePast512WakesThePushLoop)
{
    start();
    ov_tpool_t *tp = ov_tpool_create("CLOG_PROCESS", nullptr, nullptr, 0, 0, 1, 1);
    ASSERT_NE(tp, nullptr);
    {
        ov::LockGuard g(&hv_pipeline_pool_lock);
        hv_clog_tpool = tp;
    }
    Sleeper sl;
    ASSERT_EQ(ov_queue_work(tp, nullptr, sleeper_job, &sl), 0);
    while (!sl.waiting)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    hv_txnq_t src;
    hv_txnq_init_queue(&src, "SRC");
    for (int i = 0; i < HV_CLTXNQ_WAKE + 1; i++)
        hv_txnq_enqueue(&src, hv_txn_init(nullptr, nullptr), 0);
    hv_clog_logdone(clog_, &src, 0);
    EXPECT_EQ(count(&hv_gctx->hvt_cltxnq), (ov_u32)HV_CLTXNQ_WAKE + 1);
    EXPECT_TRUE(hvtest::eventually([&] { return sl.woke.load() != -1; }));
    EXPECT_EQ(sl.woke.load(), 0);  // woken, not timed out
    hv_pipeline_pool_destroy(&hv_clog_tpool);
    {
        hv_txnq_t *cq = &hv_gctx->hvt_cltxnq;
        ov::LockGuard g(&cq->txq_lk);
        hv_txnq_empty_queue(cq);
    }
    hv_txnq_deinit_queue(&src, 0);
}

// A cloud log whose room is held by copies not yet pushed gives the user
// log no batch at all; the push loop may meanwhile sleep out a long retry
// wait after a failed push. The user-log worker that finds committed work
// it cannot copy wakes the push loop, as a full cloud-log reservation does:
// otherwise nothing frees either log until that wait ends, and every
// writer waits on a full user log.
TEST_F(LogRtTest, CommittedWorkThatTheFullCloudLogCannotTakeWakesThePushLoop)
{
    start(16, 64);
    // Reservations that a push would release, until no batch fits.
    std::vector<hv_txn_t *> held;
    while (hv_ulog_batch_limit() != 0) {
        hv_txn_t *t = hv_log_get_txn(nullptr, nullptr);
        ASSERT_NE(t, nullptr);
        int rc = hv_journal_reserve(clog_, t, 100, 0, 0);
        ASSERT_TRUE(rc == 0 || rc == HV_JOURNAL_LOWSPACE) << rc;
        held.push_back(t);
    }
    ASSERT_FALSE(held.empty());

    ov_tpool_t *tp = ov_tpool_create("CLOG_PROCESS", nullptr, nullptr, 0, 0, 1, 1);
    ASSERT_NE(tp, nullptr);
    {
        ov::LockGuard g(&hv_pipeline_pool_lock);
        hv_clog_tpool = tp;
    }
    hv_txnq_t q;
    hv_txnq_init_queue(&q, "T");
    bool more = false;
    // A committed operation the cloud log has no room for.
    Sleeper sl;
    ASSERT_EQ(ov_queue_work(tp, nullptr, sleeper_job, &sl), 0);
    while (!sl.waiting)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    commit_op("/full/a");
    wait_utxnq(1);
    EXPECT_EQ(hv_ulog_take_batch(&q, nullptr, &more), 0u);
    EXPECT_EQ(count(&hv_gctx->hvt_utxnq), 1u);
    EXPECT_TRUE(hvtest::eventually([&] { return sl.woke.load() != -1; }, std::chrono::seconds(10)));
    EXPECT_EQ(sl.woke.load(), 0);  // woken, not timed out
    hv_pipeline_pool_destroy(&hv_clog_tpool);

    // Once the push gives the room back the operation is copied.
    for (hv_txn_t *t : held) {
        hv_journal_dereserve(t);
        hv_log_put_txn(t);
    }
    EXPECT_EQ(hv_ulog_take_batch(&q, nullptr, &more), 1u);
    EXPECT_EQ(hv_ulog_process(&q), 0);
    hv_txnq_deinit_queue(&q, 0);
    wait_q(&hv_gctx->hvt_cltxnq, 1);
}

// A flush's completion hands its transactions to the pipeline's queue, which
// a worker may empty the moment the queue's lock is free: the check that the
// queue took them must not read a count taken after that. Many completions
// against a consumer that keeps the queue empty.
TEST_F(LogRtTest, FlushCompletionWhileAWorkerEmptiesTheQueue)
{
    start();
    hv_txnq_t *cq = &hv_gctx->hvt_cltxnq;
    std::atomic<bool> done{false};
    std::atomic<long> taken{0};
    std::thread worker([&] {
        while (!done.load()) {
            ov::LockGuard g(&cq->txq_lk);
            while (cq->txq_cnt) {
                hv_txn_deinit(hv_txnq_dequeue(cq, 1));
                taken++;
            }
        }
    });
    constexpr int kRounds = 20000;
    for (int i = 0; i < kRounds; i++) {
        hv_txnq_t src;
        hv_txnq_init_queue(&src, "SRC");
        hv_txnq_enqueue(&src, hv_txn_init(nullptr, nullptr), 0);
        hv_clog_logdone(clog_, &src, 0);
        hv_txnq_deinit_queue(&src, 0);
    }
    done = true;
    worker.join();
    ov::LockGuard g(&cq->txq_lk);
    EXPECT_EQ(taken.load() + cq->txq_cnt, kRounds);
    hv_txnq_empty_queue(cq);
}

// ---- completion and the nudge ----

TEST_F(LogRtTest, CompletionRaisesTheFolderDoneIdAndReleases)
{
    start();
    hv_fbuf_t *fb = env_.add(env_.rootfb(), "dir", 100);
    ASSERT_NE(fb, nullptr);
    ov_u64 a = commit_op("/dir/f", HV_LOG_DELETE_FILE);
    wait_utxnq(1);
    transfer(1);
    hv_txnq_t q;
    hv_txnq_init_queue(&q, "B");
    take_clog(&q);
    hv_txn_t *t = hv_txnq_dequeue(&q, 0);
    hv_txnq_deinit_queue(&q, 0);
    hv_clog_txdone(t, &fb->fb_fid, nullptr);
    EXPECT_EQ(fb->fb_cdonetxid, a);
    EXPECT_GE(hv_journal_get_oyrid(clog_), a);
}

hv_mimo_t *mimo_in(hv_fbuf_t *fb, hv_txn_t *t, ov_u64 utxid, ov_u32 flags) NO_THREAD_SAFETY_ANALYSIS
{
    hv_mimo_t *m = hv_mimo_get(4);
    m->m_flags |= flags;
    m->m_utxid = utxid;
    m->m_pfid = fb->fb_fid;
    m->m_cltxnp = t;
    ov::LockGuard g(&fb->fb_lock);
    if (flags & HV_MIMO_MVOUT_MASK) {
        hv_mimo_add_mvout(fb, m);
        t->tx_mvout = m;
    } else {
        hv_mimo_add_mvin(fb, m);
        t->tx_mvin = m;
    }
    t->tx_mcount.fetch_add(1);
    return m;
}

TEST_F(LogRtTest, NudgeOfFoldersBeingRemovedPurgesAndReleases)
{
    start();
    hv_fbuf_t *src = env_.add(env_.rootfb(), "src", 101);
    hv_fbuf_t *dst = env_.add(env_.rootfb(), "dst", 102);
    ov_u64 a = commit_op("/src/f", HV_LOG_DELETE_FILE);
    wait_utxnq(1);
    transfer(1);
    hv_txn_t *t;
    {
        ov::LockGuard g(&hv_gctx->hvt_cltxnq.txq_lk);
        t = hv_txnq_first_element(&hv_gctx->hvt_cltxnq);
    }
    mimo_in(src, t, a, HV_MIMO_DELETE);
    mimo_in(dst, t, a, HV_MIMO_CREATE);
    src->fb_flags.fetch_or(HV_FB_USER_DELETED);
    dst->fb_flags.fetch_or(HV_FB_PURGATORY);
    {
        hv_txnq_t *cq = &hv_gctx->hvt_cltxnq;
        ov::LockGuard g(&cq->txq_lk);
        hv_txnq_remove_element(cq, t);
    }
    // The forced release nudges the oldest transaction: both records are
    // purged, and it is released.
    EXPECT_EQ(hv_clog_force_release(), 0);
    EXPECT_EQ(src->fb_mimo.m_count, 0u);
    EXPECT_EQ(dst->fb_mimo.m_count, 0u);
    EXPECT_GE(hv_journal_get_oyrid(clog_), a);
    EXPECT_TRUE(log_.has("Nudge releasing transaction")) << log_.text();
}

TEST_F(LogRtTest, NudgeOfAnUncachedFolderLocksNothing)
{
    start();
    cfs_id_t gone;
    hv_cfs_create_local_id(&gone, 999);
    hv_pair_lock_t lk{};
    int locked = 0, rq = 0;
    EXPECT_EQ(hv_clog_txn_nudge(2, 2, &gone, nullptr, 0, &lk, &locked, &rq), 1);
    EXPECT_EQ(locked, 0);
    EXPECT_EQ(hv_clog_txn_nudge(2, 2, nullptr, nullptr, 0, &lk, &locked, &rq), 2);
}

TEST_F(LogRtTest, NudgeWithRefreshMarksTheFolderStale)
{
    start();
    // The refresh pool as the engine start makes it: paused, so the queued
    // refresh waits there.
    hv_cffl_tpool =
        ov_tpool_create("CFFL_REFRESH", nullptr, nullptr, sizeof(hv_cfstat_t), 0, 4, 16);
    ASSERT_NE(hv_cffl_tpool, nullptr);
    ov_tpool_pause(hv_cffl_tpool);
    hv_fbuf_t *fb = env_.add(env_.rootfb(), "fresh", 103);
    fb->fb_rtime = {1000, 0};
    fb->fb_cdonetxid = 50;
    fb->fb_flags.fetch_or(HV_FB_DELAYED_REFRESH);
    hv_pair_lock_t lk{};
    int locked = 0, rq = 0;
    EXPECT_EQ(hv_clog_txn_nudge(7, 40, &fb->fb_fid, nullptr, 1, &lk, &locked, &rq), 4);
    hv_clog_txn_nudgedone(&lk);
    EXPECT_EQ(rq, 1);
    EXPECT_FALSE(fb->fb_flags.load() & HV_FB_DELAYED_REFRESH);
    EXPECT_TRUE(fb->fb_flags.load() & HV_FB_REFRESH_QUEUED);
    EXPECT_EQ(fb->fb_rtime.tv_sec, 0);
    EXPECT_EQ(ov_tpool_queued(hv_cffl_tpool), 1u);
    // Without refresh: reason 3 below the done id, nothing queued.
    rq = 0;
    EXPECT_EQ(hv_clog_txn_nudge(7, 60, &fb->fb_fid, nullptr, 1, &lk, &locked, &rq), 3);
    hv_clog_txn_nudgedone(&lk);
    EXPECT_EQ(rq, 0);
    EXPECT_EQ(ov_tpool_queued(hv_cffl_tpool), 1u);
    // The queued refresh runs to its end before the cache goes.
    ov_tpool_resume(hv_cffl_tpool);
    ov_destroy_tpool(hv_cffl_tpool, OV_TP_DRAIN);
    hv_cffl_tpool = nullptr;
    EXPECT_FALSE(fb->fb_flags.load() & HV_FB_REFRESH_QUEUED);
}

// ---- records leaving their transactions ----

// A record of `flags` in `fb` carried by `t` (null: none), named `name`, whose
// entry is a file version of id `inode`.
hv_mimo_t *record(hv_fbuf_t *fb, hv_txn_t *t, ov_u64 utxid, ov_u32 flags, const char *name,
                  ov_u64 inode, bool file = true) NO_THREAD_SAFETY_ANALYSIS
{
    hv_mimo_t *m = hv_mimo_get(strlen(name) + 1);
    m->m_flags |= flags;
    m->m_utxid = utxid;
    m->m_pfid = fb->fb_fid;
    m->m_state = HV_MSTATE_UPDATED;
    m->m_cltxnp = t;
    strcpy(m->m_cfp->mp_name, name);
    m->m_cfp->mp_flags = file ? HV_CFP_FILE : HV_CFP_DIR;
    hv_cfs_create_local_id(&m->m_cfp->mp_id, inode);
    hv_cfs_create_local_id(&m->m_cfp->mp_rev, inode + 1);
    ov::LockGuard g(&fb->fb_lock);
    if (flags & HV_MIMO_MVOUT_MASK) {
        hv_mimo_add_mvout(fb, m);
        if (t)
            t->tx_mvout = m;
    } else {
        hv_mimo_add_mvin(fb, m);
        if (t)
            t->tx_mvin = m;
    }
    if (t)
        t->tx_mcount.fetch_add(1);
    return m;
}

bool on_list(hv_fbuf_t *fb, const hv_mimo_t *m)
{
    hv_mimo_t *h = hv_mimohd_node(&fb->fb_mimo);
    for (hv_mimo_t *p = h->m_fnext; p != h; p = p->m_fnext)
        if (p == m)
            return true;
    return false;
}

// Frees whatever a case left in the folder.
void clear_folder(hv_fbuf_t *fb) NO_THREAD_SAFETY_ANALYSIS
{
    hv_mimo_t *h = hv_mimohd_node(&fb->fb_mimo);
    while (h->m_fnext != h) {
        hv_mimo_t *m = h->m_fnext;
        if (m->m_flags & HV_MIMO_MVOUT_MASK)
            hv_mimo_remove_mvout(fb, m);
        else
            hv_mimo_remove_mvin(fb, m);
        m->m_flags &= ~HV_MIMO_PURGE_DATA;
        hv_mimo_put(m);
    }
}

TEST_F(LogRtTest, DetachPrunesWhatTheRecordMakesObsolete)
{
    start();
    enum Other { kNone, kPaired, kTxnMvin, kPrevName, kOtherName };
    struct Case {
        const char *name;
        ov_u32 mflags;
        ov_u32 txflags;
        Other other;
        int prune;
        ov_u32 freed;
        bool record_kept;  // the detached record stays in the folder
        bool other_kept;   // the second record stays in the folder
    };
    const Case cases[] = {
        {"delete with its pair", HV_MIMO_DELETE, 0, kPaired, 1, 2, false, false},
        {"delete alone", HV_MIMO_DELETE, 0, kNone, 1, 1, false, false},
        {"transformed rename-out with its pair", HV_MIMO_RENAME_OUT, HV_TXN_TRANSFORMED, kPaired, 1,
         2, false, false},
        {"cross-namespace rename-out with its pair", HV_MIMO_RENAME_OUT, HV_TXN_RF_CNS2LNS, kPaired,
         1, 2, false, false},
        {"transformed rename-out alone", HV_MIMO_RENAME_OUT, HV_TXN_TRANSFORMED, kNone, 1, 1, false,
         false},
        {"transformed rename-out whose transaction moves in", HV_MIMO_RENAME_OUT,
         HV_TXN_TRANSFORMED, kTxnMvin, 1, 0, true, true},
        {"plain rename-out with its pair", HV_MIMO_RENAME_OUT, 0, kPaired, 1, 1, true, false},
        {"plain rename-out alone", HV_MIMO_RENAME_OUT, 0, kNone, 1, 0, true, false},
        {"create with its pair", HV_MIMO_CREATE, 0, kPaired, 1, 1, true, false},
        {"create alone", HV_MIMO_CREATE, 0, kNone, 1, 0, true, false},
        {"rename-in after a move-in of its name", HV_MIMO_RENAME_IN, 0, kPrevName, 1, 1, true,
         false},
        {"rename-in after a move-in of another name", HV_MIMO_RENAME_IN, 0, kOtherName, 1, 0, true,
         true},
        {"rename-in with a pair", HV_MIMO_RENAME_IN, 0, kPaired, 1, 0, true, true},
        {"no pruning", HV_MIMO_DELETE, 0, kPaired, 0, 0, true, true},
    };
    ov_u64 inode = 200;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hv_fbuf_t *fb = env_.add(env_.rootfb(), ("prune" + std::to_string(inode)).c_str(), inode);
        ASSERT_NE(fb, nullptr);
        hv_txn_t *t = hv_txn_init(nullptr, nullptr);
        hv_txn_t *t2 = hv_txn_init(nullptr, nullptr);
        t->tx_flags |= c.txflags;
        hv_mimo_t *other = nullptr;
        if (c.other == kPrevName || c.other == kOtherName)
            other = record(fb, t2, 5, HV_MIMO_CREATE, c.other == kPrevName ? "f" : "g", 900);
        hv_mimo_t *m = record(fb, t, 10, c.mflags, "f", 910);
        if (c.other == kPaired) {
            other = record(fb, t2, 11, HV_MIMO_CREATE, "p", 920);
            m->m_from = other;
        } else if (c.other == kTxnMvin) {
            other = record(fb, t2, 11, HV_MIMO_CREATE, "p", 920);
            t->tx_mvin = other;  // the transaction's move-in, not the record's pair
        }
        ov_u32 before = fb->fb_mimo.m_count;
        ov_u32 freed = hv_clog_detach_mimo_from_txn(t, fb, m, c.prune);
        EXPECT_EQ(freed, c.freed);
        EXPECT_EQ(fb->fb_mimo.m_count, before - c.freed);
        EXPECT_EQ(t->tx_mvout, nullptr);
        if (c.mflags & HV_MIMO_MVIN_MASK) {
            EXPECT_EQ(t->tx_mvin, nullptr);
        }
        EXPECT_EQ(t->tx_mcount.load(), 0u);
        if (c.record_kept) {
            EXPECT_TRUE(on_list(fb, m));
            EXPECT_EQ(m->m_cltxnp, nullptr);
        }
        if (other != nullptr) {
            EXPECT_EQ(on_list(fb, other), c.other_kept);
            // A freed record is no longer reachable from its own transaction.
            if (!c.other_kept) {
                EXPECT_EQ(t2->tx_mvin, nullptr);
                EXPECT_EQ(t2->tx_mcount.load(), 0u);
            }
            if (c.other == kPaired && c.record_kept && !c.other_kept) {
                EXPECT_EQ(m->m_from, nullptr);
            }
        }
        if (c.other == kTxnMvin)
            t->tx_mvin = nullptr;
        clear_folder(fb);
        hv_txn_deinit(t);
        hv_txn_deinit(t2);
        inode += 10;
    }
}

TEST_F(LogRtTest, DetachedMoveInDropsItsDataLocation)
{
    start();
    ASSERT_EQ(hv_rfloc_init(), 0);
    hv_fbuf_t *fb = env_.add(env_.rootfb(), "rfl", 300);
    hv_txn_t *t = hv_txn_init(nullptr, nullptr);
    hv_mimo_t *m = record(fb, t, 10, HV_MIMO_CREATE, "f", 310);
    ASSERT_EQ(hv_rfloc_add(&m->m_cfp->mp_id, &m->m_cfp->mp_rev, HV_RFLOC_TRANSIENT, 10,
                           __FILE_NAME__, __LINE__),
              0);
    EXPECT_EQ(hv_clog_detach_mimo_from_txn(t, nullptr, m, 0), 0u);
    EXPECT_EQ(hv_rfloc_getloc(&m->m_cfp->mp_id, &m->m_cfp->mp_rev), HV_RFLOC_INVALID);
    EXPECT_TRUE(on_list(fb, m));
    clear_folder(fb);
    hv_txn_deinit(t);
    hv_rfloc_deinit();
}

TEST_F(LogRtTest, DropFreesTheDataLocationOfAMovedInFileOnly)
{
    start();
    ASSERT_EQ(hv_rfloc_init(), 0);
    struct Case {
        const char *name;
        ov_u32 mflags;
        bool file;
        bool removed;
    };
    const Case cases[] = {
        {"created file", HV_MIMO_CREATE, true, true},
        {"renamed-in file", HV_MIMO_RENAME_IN, true, true},
        {"created folder", HV_MIMO_CREATE, false, false},
        {"deleted file", HV_MIMO_DELETE, true, false},
        {"renamed-out file", HV_MIMO_RENAME_OUT, true, false},
    };
    ov_u64 inode = 400;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hv_fbuf_t *fb = env_.add(env_.rootfb(), ("drop" + std::to_string(inode)).c_str(), inode);
        hv_txn_t *t = hv_txn_init(nullptr, nullptr);
        hv_mimo_t *m = record(fb, t, 10, c.mflags, "f", inode + 1, c.file);
        cfs_id_t gid = m->m_cfp->mp_id, eid = m->m_cfp->mp_rev;
        ASSERT_EQ(hv_rfloc_add(&gid, &eid, HV_RFLOC_TRANSIENT, 10, __FILE_NAME__, __LINE__), 0);
        hv_clog_drop_mimo(t, nullptr, m);
        EXPECT_EQ(fb->fb_mimo.m_count, 0u);
        EXPECT_EQ(t->tx_mcount.load(), 0u);
        EXPECT_EQ(hv_rfloc_getloc(&gid, &eid) == HV_RFLOC_INVALID, c.removed);
        (void)hv_rfloc_remove(&gid, &eid, __FILE_NAME__, __LINE__);
        hv_txn_deinit(t);
        inode += 10;
    }
    hv_rfloc_deinit();
}

// A record dropped while later records of its folder continue it (a
// rename's move-out or a new version that found it by name) leaves none of
// them pointing at it, whether the caller holds the folder or the drop
// locks it; a link between two other records stays.
TEST_F(LogRtTest, ADroppedRecordLeavesNoLaterRecordOfItsFolderPointingAtIt)
{
    start();
    ASSERT_EQ(hv_rfloc_init(), 0);
    struct Case {
        const char *name;
        ov_u32 mflags;
        bool held;  // the caller hands the folder in
    };
    const Case cases[] = {
        {"created file, folder held", HV_MIMO_CREATE, true},
        {"created file, folder locked by the drop", HV_MIMO_CREATE, false},
        {"renamed-in file", HV_MIMO_RENAME_IN, false},
        {"renamed-out file", HV_MIMO_RENAME_OUT, true},
    };
    ov_u64 inode = 600;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hv_fbuf_t *fb = env_.add(env_.rootfb(), ("follow" + std::to_string(inode)).c_str(), inode);
        ASSERT_NE(fb, nullptr);
        hv_txn_t *t = hv_txn_init(nullptr, nullptr);
        hv_txn_t *later = hv_txn_init(nullptr, nullptr);
        hv_mimo_t *m = record(fb, t, 10, c.mflags, "f", inode + 1);
        hv_mimo_t *out = record(fb, later, 11, HV_MIMO_RENAME_OUT, "f", inode + 1);
        hv_mimo_t *in = record(fb, later, 11, HV_MIMO_RENAME_IN, "g", inode + 1);
        hv_mimo_t *ver = record(fb, nullptr, 12, HV_MIMO_CREATE, "f", inode + 3);
        out->m_from = m;
        in->m_from = out;
        ver->m_from = m;
        if (c.held) {
            ov::LockGuard g(&fb->fb_lock);
            hv_clog_drop_mimo(t, fb, m);
        } else {
            hv_clog_drop_mimo(t, nullptr, m);
        }
        EXPECT_EQ(fb->fb_mimo.m_count, 3u);
        EXPECT_EQ(t->tx_mcount.load(), 0u);
        EXPECT_EQ(out->m_from, nullptr);
        EXPECT_EQ(ver->m_from, nullptr);
        EXPECT_EQ(in->m_from, out);
        later->tx_mvin = later->tx_mvout = nullptr;
        clear_folder(fb);
        hv_txn_deinit(t);
        hv_txn_deinit(later);
        inode += 10;
    }
    hv_rfloc_deinit();
}

TEST_F(LogRtTest, DroppingTheLastRecordOfACurrentListingQueuesARefresh)
{
    start();
    // The refresh pool as the engine start makes it, paused: a queued
    // refresh stays queued while the folder's flags are checked.
    hv_cffl_tpool =
        ov_tpool_create("CFFL_REFRESH", nullptr, nullptr, sizeof(hv_cfstat_t), 0, 4, 16);
    ASSERT_NE(hv_cffl_tpool, nullptr);
    ov_tpool_pause(hv_cffl_tpool);
    struct Case {
        const char *name;
        bool current;
        bool deinit;
        bool last;
        bool queued;
    };
    const Case cases[] = {
        {"last record of a current listing", true, false, true, true},
        {"an earlier record", true, false, false, false},
        {"listing not current", false, false, true, false},
        {"while de-initialising", true, true, true, false},
    };
    ov_u64 inode = 500;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hv_fbuf_t *fb = env_.add(env_.rootfb(), ("cur" + std::to_string(inode)).c_str(), inode);
        if (c.current)
            fb->fb_flags.fetch_or(HV_FB_REFRESHED);
        hv_txn_t *t = hv_txn_init(nullptr, nullptr);
        hv_txn_t *t2 = hv_txn_init(nullptr, nullptr);
        hv_mimo_t *first = record(fb, t, 10, HV_MIMO_DELETE, "a", inode + 1);
        hv_mimo_t *second = record(fb, t2, 11, HV_MIMO_DELETE, "b", inode + 2);
        ov_s32 mode;
        {
            ov::LockGuard g(&hv_gctx->hvt_lock);
            mode = hv_gctx->hvt_health.hvh_opmode;
            if (c.deinit)
                hv_gctx->hvt_health.hvh_opmode = HV_OPMODE_DEINITING;
        }
        if (c.last)
            hv_clog_drop_mimo(t2, fb, second);
        else
            hv_clog_drop_mimo(t, fb, first);
        {
            ov::LockGuard g(&hv_gctx->hvt_lock);
            hv_gctx->hvt_health.hvh_opmode = mode;
        }
        EXPECT_EQ(fb->fb_mimo.m_count, 1u);
        EXPECT_EQ((fb->fb_flags.load() & HV_FB_REFRESH_QUEUED) != 0, c.queued);
        EXPECT_EQ((fb->fb_flags.load() & HV_FB_REFRESHED) != 0, c.current && !c.queued);
        clear_folder(fb);
        hv_txn_deinit(t);
        hv_txn_deinit(t2);
        inode += 10;
    }
    EXPECT_EQ(ov_tpool_queued(hv_cffl_tpool), 1u);  // the one case that queues
    ov_tpool_resume(hv_cffl_tpool);
    ov_destroy_tpool(hv_cffl_tpool, OV_TP_DRAIN);
    hv_cffl_tpool = nullptr;
}

TEST_F(LogRtTest, WaitForADeletedFolderHandsOverItsSnapshot)
{
    start();
    struct Case {
        const char *name;
        bool own;  // the folder's own flag, else its parent's (the inherited half)
    };
    const Case cases[] = {{"deleted itself", true}, {"parent deleted", false}};
    ov_u64 inode = 600;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hv_fbuf_t *parent = env_.add(env_.rootfb(), ("dd" + std::to_string(inode)).c_str(), inode);
        hv_fbuf_t *fb = env_.add(parent, "child", inode + 1);
        ASSERT_NE(fb, nullptr);
        cfs_id_t fid = fb->fb_fid;
        hv_fbid_t *snap = nullptr;
        std::thread waiter([&] { snap = hv_clog_cd_prepush_wait_dd(&fid); });
        // Not yet deleted: the waiter polls until the flag appears.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        (c.own ? fb : parent)->fb_flags.fetch_or(HV_FB_USER_DELETED);
        waiter.join();
        ASSERT_NE(snap, nullptr);
        EXPECT_EQ(memcmp(&snap->fbi_info.fbin_fid, &fid, sizeof(fid)), 0);
        ov_u64 fl = snap->fbi_info.fbin_flags;
        EXPECT_TRUE((c.own ? (ov_u32)fl : (ov_u32)(fl >> 32)) & HV_FB_USER_DELETED)
            << std::hex << fl;
        ov_free(snap);
        inode += 10;
    }
}

// The oldest transaction stays unreleased while every later one completes,
// so the completed-but-unreleased count grows batch by batch.
struct LagScript {
    std::atomic<int> nudges{0};
    std::vector<int> nudges_at;  // per push call: forced releases seen before it
    std::vector<ov_u64> lag_at;
    hv_txn_t *first = nullptr;
};
LagScript *lag_script = nullptr;

int counting_nudge(ov_u64 txid, ov_u64 txoid, const cfs_id_t *p1, const cfs_id_t *p2, int refresh,
                   void *lk, int *locked, int *rq)
{
    lag_script->nudges++;
    return hv_clog_txn_nudge(txid, txoid, p1, p2, refresh, lk, locked, rq);
}

ov_u32 lag_push(hv_txn_t *t, hv_txnq_t *, void *arg)
{
    auto *s = static_cast<LagScript *>(arg);
    s->nudges_at.push_back(s->nudges.load());
    s->lag_at.push_back(hv_clog_get_donelag());
    cfs_id_t ids[HV_LOG_NPDIDS]{};
    EXPECT_EQ(hv_clog_mark_pushdone(t, hv_txn_type(t), nullptr, ids), 0);
    if (s->first == nullptr)
        s->first = t;  // kept by its handler
    else
        hv_clog_txdone(t, nullptr, nullptr);
    return 0;
}

// The shut-down clears a worker pool's handle before it stops the pool. A
// flush whose worker starts in between waits on the pool it was queued on
// and ends when that pool stops; it once looked the pool up by its cleared
// handle and locked a null pool.
TEST_F(LogRtTest, AFlushStartedAfterItsPoolsHandleWasClearedEndsWithItsPool)
{
    start(32, 400, false);
    ASSERT_EQ(hv_pipeline_pool(&hv_ulog_tpool), nullptr);
    ASSERT_EQ(hv_pipeline_pool(&hv_clog_tpool), nullptr);
    struct Worker {
        const char *pool;
        ov_job_func_t flush;
    } workers[] = {{"ULOG_PROCESS", hv_ulog_flush}, {"CLOG_PROCESS", hv_clog_flush}};
    for (const Worker &w : workers) {
        SCOPED_TRACE(w.pool);
        ov_tpool_t *tp = ov_tpool_create(w.pool, nullptr, nullptr, sizeof(hv_txstat_t), 0, 1, 1);
        ASSERT_NE(tp, nullptr);
        ASSERT_EQ(ov_queue_work(tp, nullptr, w.flush, tp), 0);
        // Taken off the queue by the pool's one worker: the flush runs.
        EXPECT_TRUE(hvtest::eventually(
            [&] { return ov_tpool_queued(tp) == 0 && ov_tpool_idle_workers(tp) == 0; }));
        ov_destroy_tpool(tp, OV_TP_STOP);
    }
}

TEST_F(LogRtTest, ADoneLagAboveTheBatchLimitForcesARelease)
{
    start(64, 400, false);
    constexpr ov_u32 kLimit = 4, kOps = 3 * kLimit;
    for (ov_u32 i = 0; i < kOps; i++)
        commit_op("/lag/" + std::to_string(i), HV_LOG_DELETE_FILE);
    wait_utxnq(kOps);
    transfer(kOps);
    ASSERT_EQ(count(&hv_gctx->hvt_cltxnq), kOps);

    ov_u32 saved_lag = hv_clog_max_donelag.load();
    hv_clog_max_donelag = kLimit;
    LagScript s;
    lag_script = &s;
    {
        ov::LockGuard g(&clog_->joe_txlk);
        clog_->joe_nudge = counting_nudge;
    }
    hv_clog_set_dispatcher(lag_push, &s);
    ov_tpool_t *tp = ov_tpool_create("CLOG_PROCESS", nullptr, nullptr, 0, 0, 1, 1);
    ASSERT_NE(tp, nullptr);
    {
        ov::LockGuard g(&hv_pipeline_pool_lock);
        hv_clog_tpool = tp;
    }
    ASSERT_EQ(ov_queue_work(tp, nullptr, hv_clog_flush, tp), 0);
    EXPECT_TRUE(hvtest::eventually([&] { return count(&hv_gctx->hvt_cltxnq) == 0; }));
    hv_pipeline_pool_destroy(&hv_clog_tpool);
    hv_clog_max_donelag = saved_lag;

    // Batches of kLimit: after the first the lag is below the limit and the
    // next batch follows without a forced release; after the second it is
    // above, and a release is forced before the third.
    ASSERT_EQ(s.nudges_at.size(), (size_t)kOps);
    EXPECT_LE(s.lag_at[kLimit], (ov_u64)kLimit);
    EXPECT_EQ(s.nudges_at[kLimit], 0);
    EXPECT_GT(s.lag_at[2 * kLimit - 1], (ov_u64)kLimit - 1);
    EXPECT_GE(s.nudges_at[2 * kLimit], 1);
    // Its handler finishes the oldest at last, so that the shut-down drains.
    ASSERT_NE(s.first, nullptr);
    hv_clog_txdone(s.first, nullptr, nullptr);
    {
        ov::LockGuard g(&clog_->joe_txlk);
        clog_->joe_nudge = hv_clog_txn_nudge;
    }
    lag_script = nullptr;
}

// ---- the delete-attribute check ----

class DelTxidTest : public LogRtTest {
protected:
    // A folder under the metadata directory carrying `value` as its
    // deletion record.
    void make(const char *name, const void *value, size_t len)
    {
        std::string dir = std::string(hv_gctx->hvt_mdfs) + "/" + name;
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << strerror(errno);
        if (len != 0) {
            ASSERT_EQ(setxattr(dir.c_str(), HV_XATTR_DELTXID, value, len, 0), 0) << strerror(errno);
        }
    }
};

TEST_F(DelTxidTest, BothFormsOfTheRecordPass)
{
    hv_delxattr_t xa{};
    xa.xa_ver = 1;
    xa.del_txid = 4242;
    xa.del_userid = 7;
    make("gone24", &xa, sizeof(xa));
    ov_u64 old = 5151;
    make("gone8", &old, sizeof(old));
    hv_clog_validate_deltxid("/gone24", 4242);
    hv_clog_validate_deltxid("/gone8", 5151);
}

TEST_F(DelTxidTest, AMismatchIsAnAssertion)
{
    hv_delxattr_t xa{};
    xa.xa_ver = 1;
    xa.del_txid = 4242;
    make("bad24", &xa, sizeof(xa));
    ov_u64 old = 5151;
    make("bad8", &old, sizeof(old));
    ov_u32 odd = 9;
    make("bad4", &odd, sizeof(odd));
    make("bare", nullptr, 0);
    EXPECT_DEATH(hv_clog_validate_deltxid("/bad24", 4243), "del_txid == txid");
    EXPECT_DEATH(hv_clog_validate_deltxid("/bad8", 4242), "del_txid == txid");
    EXPECT_DEATH(hv_clog_validate_deltxid("/bad4", 9), "hv_read_delxattr");
    EXPECT_DEATH(hv_clog_validate_deltxid("/bare", 1), "hv_read_delxattr");
    EXPECT_DEATH(hv_clog_validate_deltxid("/missing", 1), "hv_read_delxattr");
}

// ---- shut-down ----

TEST_F(LogRtTest, LateCompletionAfterTheDrainIsReleasedAtOnce)
{
    start();
    hv_log_drain_ulogq();
    ov_u64 id = commit_op("/late/a");
    for (int i = 0; i < 2000 && hv_journal_get_oyrid(ulog_) < id; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(hv_journal_get_oyrid(ulog_), id);
    EXPECT_EQ(count(&hv_gctx->hvt_utxnq), 0u);
}

// A completion that finds the user log's queue closed releases its own
// transactions, younger than those the drain took, and the user log frees
// only its oldest: the late release waits until the drain's has ended. Here
// the drain stops once it has closed the queue, until a younger operation's
// completion is about to release it.
TEST_F(LogRtTest, ACompletionAfterTheCloseReleasesAfterTheDrain)
{
    start();
    const ov_u64 first = commit_op("/drain/a");
    wait_utxnq(1);
    struct Race {
        std::function<ov_u64()> commit;
        std::thread late;
        std::atomic<ov_u64> id{0};
        std::atomic<bool> reached{false};
    } race;
    race.commit = [this] { return commit_op("/drain/b"); };
    ov_fault_set_point_hook(
        [](const char *point, void *arg) -> int {
            auto *r = static_cast<Race *>(arg);
            if (strcmp(point, HV_CP_LOG_SHUT_RELEASE) == 0) {
                r->reached = true;
            } else if (strcmp(point, HV_CP_LOG_DRAIN_CLOSED) == 0) {
                r->late = std::thread([r] { r->id = r->commit(); });
                EXPECT_TRUE(hvtest::eventually([r] { return r->reached.load(); }));
                // Time for a late release that does not wait to run ahead.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return 0;
        },
        &race);
    hv_log_drain_ulogq();
    race.late.join();
    EXPECT_GT(race.id.load(), first);
    EXPECT_TRUE(hvtest::eventually([&] { return hv_journal_get_oyrid(ulog_) >= race.id.load(); }));
    ov_fault_set_point_hook(nullptr, nullptr);
    EXPECT_EQ(count(&hv_gctx->hvt_utxnq), 0u);
}

// Both workers running while operations come from several threads: every
// operation reaches the cloud log and is pushed.
TEST_F(LogRtTest, ConcurrentOperationsWithBothWorkers)
{
    Script s;
    s.results = {0};
    hv_clog_set_dispatcher(scripted, &s);
    start(64, 600, true);
    constexpr int kThreads = 4, kOps = 10;
    std::vector<std::thread> th;
    for (int i = 0; i < kThreads; i++)
        th.emplace_back([&, i] {
            for (int k = 0; k < kOps; k++)
                commit_op("/c/" + std::to_string(i) + "/" + std::to_string(k), HV_LOG_DELETE_FILE);
        });
    for (std::thread &t : th)
        t.join();
    ov_u64 last = hv_journal_get_yutxoid(ulog_);
    for (int i = 0; i < 30000 && hv_journal_get_oycid(clog_) < last; i++) {
        if (i % 500 == 0)
            hv_pipeline_pool_wake(&hv_clog_tpool);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GE(hv_journal_get_oycid(clog_), last);
}

// ---- records patched on their way into the cloud log ----

std::string id_text(const cfs_id_t &id)
{
    char b[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(&id, b);
}

ov_size dd_row_len(hv_log_typhdr_t *th, ov_size len, ov_size sectsz)
{
    th->typ_hdrsz = sizeof(hv_log_ddhdr_t);
    th->typ_nhdr = hv_log_calc_ntyphdr(len, th->typ_hdrsz, sectsz);
    return sizeof(hv_log_ddhdr_t) + len;
}

class LogRtPatchTest : public LogRtTest {
protected:
    // An operation whose record is `o`, written ahead and committed with its
    // pending change; the record's id.
    ov_u64 commit_with(const hvjimage::Op &o, hv_mimo_t *m, bool mvin)
    {
        hv_logpriv_t *p = new_op(o.path, o.type);
        Op *op = op_of(p);
        op->payload = hvjimage::op_payload(o);
        hv_log_typhdr_t th{};
        ov_size len = op->payload.size() - hv_log_gethdrsz(op->payload.data());
        EXPECT_EQ(hv_ulog_reserve(p, len, &th), 0);
        EXPECT_EQ(hv_ulog_precommit(p), 0);
        ov_u64 id = 0;
        EXPECT_EQ(hv_ulog_add(p, &th, &id), 0);
        EXPECT_EQ(hv_ulog_idflush(id), 0);
        m->m_utxid = id;
        (mvin ? p->p_txnp->tx_mvin : p->p_txnp->tx_mvout) = m;
        p->p_txnp->tx_mcount.store(1);
        m->m_cltxnp = p->p_txnp;
        hv_ulog_postcommit_phase1(p);
        return id;
    }
    // The copy's pending change goes back to the test, off its folder.
    void take_back(hv_fbuf_t *fb, hv_mimo_t *m)
    {
        {
            hv_txnq_t *cq = &hv_gctx->hvt_cltxnq;
            ov::LockGuard g(&cq->txq_lk);
            hv_txn_t *t = hv_txnq_first_element(cq);
            ASSERT_TRUE(t->tx_mvin == m || t->tx_mvout == m);
            t->tx_mvin = t->tx_mvout = nullptr;
            t->tx_mcount.store(0);
        }
        if (hv_mimo_is_mvin(m))
            hv_mimo_remove_mvin(fb, m);
        else
            hv_mimo_remove_mvout(fb, m);
        hv_mimo_put(m);
    }
};

TEST_F(LogRtPatchTest, UploadLoggedUnderALocalFolderIdReachesTheCloudLogWithItsCloudId)
{
    start();
    cfs_id_t local;
    hv_cfs_create_local_id(&local, 200);
    const cfs_id_t cloud = hvjimage::test_id(0x777);
    // The folder's push gave the folder and its pending changes the cloud
    // id after the upload was logged under the local one.
    hv_fbuf_t *d = env_.add(env_.rootfb(), "d", 200, 0, &cloud);
    ASSERT_NE(d, nullptr);
    hv_mimo_t *m = hv_mimo_get(2);
    strcpy(m->m_cfp->mp_name, "f");
    m->m_flags |= HV_MIMO_CREATE;
    m->m_pfid = cloud;
    m->m_cfp->mp_id = hvjimage::test_id(0x10);
    m->m_state = 1;
    hvjimage::Op o;
    o.type = HV_LOG_UPLOAD_FILE;
    o.pfid = local;
    o.gid = hvjimage::test_id(0x10);
    o.state = 1;
    o.path = "/d/f";
    commit_with(o, m, true);
    hv_mimo_insert_mvin(d, m);
    wait_utxnq(1);
    transfer(1);
    std::string out = run_fmtlog({"-j", "0", "-l", clog_file()}, env_.store() + "/fmt.txt");
    EXPECT_NE(out.find("pfid " + id_text(cloud)), std::string::npos) << out;
    EXPECT_EQ(out.find(id_text(local)), std::string::npos) << out;
    // The user log keeps what was logged.
    out = run_fmtlog({"-j", "0", "-l", ulog_file()}, env_.store() + "/fmtu.txt");
    EXPECT_NE(out.find("pfid " + id_text(local)), std::string::npos) << out;
    take_back(d, m);
}

TEST_F(LogRtPatchTest, DeleteFolderLoggedUnderALocalIdGetsItsCloudIdAndCurrentParent)
{
    ulogsw[HV_LOG_DELETE_DIR] = ulogsw[HV_LOG_UPLOAD_FILE];
    ulogsw[HV_LOG_DELETE_DIR].log_len = dd_row_len;
    start();
    cfs_id_t lparent, lfolder;
    hv_cfs_create_local_id(&lparent, 400);
    hv_cfs_create_local_id(&lfolder, 401);
    const cfs_id_t cparent = hvjimage::test_id(0x400), cfolder = hvjimage::test_id(0x401);
    // Both folders pushed since: the parent's push reached the delete's
    // pending change, the folder's own push did not; the user-log variant
    // of the barrier finds the folder through its local id's inode.
    hv_fbuf_t *p = env_.add(env_.rootfb(), "p", 400, 0, &cparent);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(env_.add(p, "f", 401, 0, &cfolder), nullptr);
    hv_mimo_t *m = hv_mimo_get(2);
    strcpy(m->m_cfp->mp_name, "f");
    m->m_flags |= HV_MIMO_DELETE;
    m->m_pfid = cparent;
    m->m_cfp->mp_id = lfolder;
    m->m_cfp->mp_flags = 1;
    m->m_state = 1;
    hvjimage::Op o;
    o.type = HV_LOG_DELETE_DIR;
    o.pfid = lparent;
    o.fid = lfolder;
    o.state = 1;
    o.path = "/p/f";
    commit_with(o, m, false);
    hv_mimo_insert_mvout(p, m);
    wait_utxnq(1);
    transfer(1);
    std::string out = run_fmtlog({"-j", "0", "-l", clog_file()}, env_.store() + "/fmt.txt");
    EXPECT_NE(out.find("pfid " + id_text(cparent)), std::string::npos) << out;
    EXPECT_NE(out.find(" fid " + id_text(cfolder)), std::string::npos) << out;
    EXPECT_EQ(out.find(id_text(lparent)), std::string::npos) << out;
    EXPECT_EQ(out.find(id_text(lfolder)), std::string::npos) << out;
    EXPECT_EQ(hv_cfs_id_compare(&m->m_cfp->mp_id, &cfolder), 0);
    take_back(p, m);
}

}  // namespace
