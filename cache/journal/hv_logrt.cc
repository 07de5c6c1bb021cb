// The log runtime: queues, the two worker pools, the journals' completion
// and recycling callbacks, the copy of durable user-log operations into the
// cloud log, the flush and DONE wrappers that turn journal failures into
// status changes, and the shut-down drains.
#include "hv_logrt.h"

#include <vector>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "hv_apictx.h"
#include "hv_clogdone.h"
#include "hv_mimo_types.h"
#include "hv_fbrec.h"
#include "hv_jpatch.h"
#include "hv_pools.h"
#include "ov_fault.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

hv_jcfg_t hv_ulog_cfg, hv_clog_cfg;
ov_size hv_log_len_override[HV_JOURNAL_NJOURNALS];

namespace {

std::atomic<ov_s64> last_stats_display{0};

hv_journal_t *ulog() { return hv_gctx->hvt_logs[HV_JOURNAL_ULOG]; }
hv_journal_t *clog() { return hv_gctx->hvt_logs[HV_JOURNAL_CLOG]; }

bool disabled(hv_journal_t *j)
{
    if (j == nullptr)
        return true;
    ov::ReadGuard g(&j->joe_statelk);
    return hv_journal_state_locked(j) == HV_JSTATE_DISABLED;
}

bool deiniting()
{
    ov::LockGuard g(&hv_gctx->hvt_lock);
    return hv_gctx->hvt_health.hvh_opmode == HV_OPMODE_DEINITING;
}

void sleep_seconds(int s)
{
    ov_timespec ts{s, 0};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Real-time deadline `secs` from now.
ov_timespec deadline_in(int secs)
{
    ov_timespec now{};
    ov_clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec += secs;
    return now;
}

// The shut-down's releases of a journal go in the journal's order. A drain
// releases what its queue held, while a completion that finds the queue
// closed releases its own transactions, younger than those; the user log
// frees only its oldest transaction, so such a completion waits for the
// drain's release. The drain takes the lock before it closes the queue: a
// completion that finds the queue closed finds the lock taken.
ov_lock_t shutdown_release_lk[HV_JOURNAL_NJOURNALS] = {{PTHREAD_MUTEX_INITIALIZER, {}},
                                                       {PTHREAD_MUTEX_INITIALIZER, {}}};

ov_lock_t *shutdown_release_lock(const hv_journal_t *j) { return &shutdown_release_lk[j->joe_idx]; }

// Releases a queue of transactions at shut-down: their pending changes go,
// then DONE-release them in their journal with the shut-down flag.
void release_at_shutdown(hv_journal_t *j, hv_txnq_t *q)
{
    hv_log_multidrop_mimo(q);
    (void)hv_log_done(j, q, 1);
}

// The worker pools' shared shape: 0 to go on, 1 to stop, having waited
// `secs` on the pool's worker condition (0: no wait).
enum PoolState { kRun, kPaused, kStop };
PoolState pool_state_locked(ov_tpool_t *tp) REQUIRES(tp)
{
    ov_u32 f = ov_tpool_flags_locked(tp);
    if (f & (OV_TP_ABORT | OV_TP_STOP | OV_TP_DRAIN))
        return kStop;
    return (f & OV_TP_PAUSED) ? kPaused : kRun;
}

void logdone_common(hv_journal_t *j, hv_txnq_t *globq, hv_txnq_t *srcq, int deinit, bool wake_clog)
{
    bool closed;
    ov_u32 cnt;
    {
        ov::LockGuard g(&globq->txq_lk);
        closed = (globq->txq_flags & HV_TXNQ_CLOSED) != 0;
        if (!deinit && !closed) {
            ov::LockGuard sg(&srcq->txq_lk);
            hv_txnq_append_queue(globq, srcq);
        }
        // The count the append left: a worker may empty the queue as soon
        // as its lock is free.
        cnt = globq->txq_cnt;
    }
    bool shut = deinit || closed;
    if (shut) {
        (void)OV_CRASH_POINT(HV_CP_LOG_SHUT_RELEASE);
        ov::LockGuard order(shutdown_release_lock(j));
        release_at_shutdown(j, srcq);
    }
    {
        ov::LockGuard sg(&srcq->txq_lk);
        OV_ASSERT(srcq->txq_cnt == 0);
    }
    OV_ASSERT(shut || cnt != 0);
    if (!shut && wake_clog && cnt > HV_CLTXNQ_WAKE)
        hv_pipeline_pool_wake(&hv_clog_tpool);
}

}  // namespace

// ---- start and stop ----

void hv_log_default_cfgs(hv_jcfg_t cfgs[HV_JOURNAL_NJOURNALS])
{
    hv_journal_default_cfgs(cfgs);
    for (int i = 0; i < HV_JOURNAL_NJOURNALS; i++)
        if (hv_log_len_override[i] != 0)
            cfgs[i].jcfg_len = hv_log_len_override[i];
    cfgs[HV_JOURNAL_ULOG].jcfg_logdone = hv_ulog_logdone;
    cfgs[HV_JOURNAL_ULOG].jcfg_freetxn = hv_log_freetxn;
    cfgs[HV_JOURNAL_CLOG].jcfg_logdone = hv_clog_logdone;
    cfgs[HV_JOURNAL_CLOG].jcfg_nudge = hv_clog_txn_nudge;
    cfgs[HV_JOURNAL_CLOG].jcfg_nudgedone = hv_clog_txn_nudgedone;
    cfgs[HV_JOURNAL_CLOG].jcfg_freetxn = hv_log_freetxn;
    hv_ulog_cfg = cfgs[HV_JOURNAL_ULOG];
    hv_clog_cfg = cfgs[HV_JOURNAL_CLOG];
}

int hv_log_system_init(hv_idmap_t **idmapp, const hv_jcfg_t *cfgs, int recovery)
{
    // The queues are made with the engine context, so that every shut-down
    // path may empty them; a start opens them again.
    hv_ctx_t *c = hv_gctx;
    for (hv_txnq_t *q : {&c->hvt_utxnq, &c->hvt_cltxnq, &c->hvt_putxnq, &c->hvt_freetxnq}) {
        ov::LockGuard g(&q->txq_lk);
        q->txq_flags &= ~HV_TXNQ_CLOSED;
    }
    if (!recovery) {
        ov_tpool_t *up = ov_tpool_create("ULOG_PROCESS", hv_tp_init_job, hv_tp_deinit_job,
                                         sizeof(hv_txstat_t), 0, 1, 1);
        if (up == nullptr) {
            OV_ERROR(EINVAL, "cannot create thread pool for ulog processing");
            return EINVAL;
        }
        ov_tpool_pause(up);
        {
            ov::LockGuard g(&hv_pipeline_pool_lock);
            hv_ulog_tpool = up;
        }
        ov_tpool_t *cp = ov_tpool_create("CLOG_PROCESS", hv_tp_init_job, hv_tp_deinit_job,
                                         sizeof(hv_txstat_t), 0, 1, 1);
        if (cp == nullptr) {
            OV_ERROR(EINVAL, "cannot create thread pool for clog processing");
            hv_log_system_deinit();
            return EINVAL;
        }
        ov_tpool_pause(cp);
        {
            ov::LockGuard g(&hv_pipeline_pool_lock);
            hv_clog_tpool = cp;
        }
    }
    int err = hv_journaling_system_init(cfgs, idmapp);
    if (err != 0) {
        OV_ERROR(err, "Journaling system initialization failed");
        hv_log_system_deinit();
        return err;
    }
    if (!recovery) {
        ov_tpool_resume(hv_pipeline_pool(&hv_clog_tpool));
        ov_tpool_resume(hv_pipeline_pool(&hv_ulog_tpool));
    }
    return 0;
}

void hv_log_system_deinit(void)
{
    hv_ctx_t *c = hv_gctx;
    hv_pipeline_pool_destroy(&hv_ulog_tpool);
    hv_pipeline_pool_destroy(&hv_clog_tpool);
    if (c->hvt_logs[HV_JOURNAL_ULOG] != nullptr) {
        hv_log_drain_ulogq();
        c->hvt_logs[HV_JOURNAL_ULOG] = nullptr;
    }
    if (c->hvt_logs[HV_JOURNAL_CLOG] != nullptr) {
        hv_log_drain_clogq();
        c->hvt_logs[HV_JOURNAL_CLOG] = nullptr;
    }
    if (hvj_gjctx != nullptr)
        hv_journaling_system_deinit();
    // The context frees the queues themselves; here they are emptied.
    for (hv_txnq_t *q : {&c->hvt_utxnq, &c->hvt_cltxnq, &c->hvt_putxnq, &c->hvt_freetxnq}) {
        ov::LockGuard g(&q->txq_lk);
        hv_txnq_empty_queue(q);
    }
}

namespace {

// Closes the queue and releases what it held. A completion that comes after
// the close releases its own transactions (logdone_common), once this
// release has ended.
void drain(hv_journal_t *j, hv_txnq_t *q)
{
    ov::LockGuard order(shutdown_release_lock(j));
    hv_txnq_t tmp;
    hv_txnq_init_queue(&tmp, "DRAINQ");
    {
        ov::LockGuard g(&q->txq_lk);
        ov::LockGuard tg(&tmp.txq_lk);
        hv_txnq_append_queue(&tmp, q);
        q->txq_flags |= HV_TXNQ_CLOSED;
    }
    bool any;
    {
        ov::LockGuard tg(&tmp.txq_lk);
        any = tmp.txq_cnt != 0;
    }
    (void)OV_CRASH_POINT(HV_CP_LOG_DRAIN_CLOSED);
    if (any)
        release_at_shutdown(j, &tmp);
    hv_txnq_deinit_queue(&tmp, 0);
}

}  // namespace

void hv_log_drain_ulogq(void) { drain(ulog(), &hv_gctx->hvt_utxnq); }

void hv_log_drain_clogq(void)
{
    // Uploads a stopped push run left on PUTXNQ are the cloud log's too:
    // released here with the rest, never freed while the journal holds them.
    drain(clog(), &hv_gctx->hvt_putxnq);
    drain(clog(), &hv_gctx->hvt_cltxnq);
}

void hv_log_drain_queues(void)
{
    if (ulog() != nullptr)
        hv_log_drain_ulogq();
    if (clog() != nullptr)
        hv_log_drain_clogq();
}

// ---- completion and recycling ----

void hv_ulog_logdone(hv_journal_t *hdl, hv_txnq_t *srcq, int deinit)
{
    logdone_common(hdl, &hv_gctx->hvt_utxnq, srcq, deinit, false);
}

void hv_clog_logdone(hv_journal_t *hdl, hv_txnq_t *srcq, int deinit)
{
    logdone_common(hdl, &hv_gctx->hvt_cltxnq, srcq, deinit, true);
}

void hv_log_freetxn(hv_txn_t *t)
{
    OV_ASSERT(!hv_txn_jlist_t::linked(t));
    hv_txnq_t *fq = &hv_gctx->hvt_freetxnq;
    ov::LockGuard g(&fq->txq_lk);
    hv_txn_clear_mimos(t);
    {
        ov::LockGuard vg(&t->tx_vainq->txq_lk);
        while (hv_txn_t *f = hv_txnq_dequeue(t->tx_vainq, 1))
            hv_txnq_enqueue(fq, f, 1);
    }
    {
        ov::LockGuard pg(&t->tx_pdvainq->txq_lk);
        OV_ASSERT(t->tx_pdvainq->txq_cnt == 0);
    }
    hv_txnq_enqueue(fq, t, 1);
}

hv_txn_t *hv_log_get_txn(void *priv, hv_txn_priv_deinit_t deinit_cb)
{
    hv_txnq_t *fq = &hv_gctx->hvt_freetxnq;
    hv_txn_t *t;
    {
        ov::LockGuard g(&fq->txq_lk);
        t = fq->txq_head.empty() ? nullptr : hv_txnq_dequeue(fq, 1);
        if (t == nullptr && fq->txq_cnt != 0)
            OV_WARN("Not reclaiming transaction from freeq which has %d transactions",
                    (int)fq->txq_cnt);
        if (t != nullptr)
            OV_DEBUG(2, "Reclaiming from freeq, current freeq count: %d", (int)fq->txq_cnt);
    }
    if (t == nullptr)
        return hv_txn_init(priv, deinit_cb);
    if (t->tx_priv != nullptr) {
        if (t->tx_pdeinit_cb != nullptr)
            t->tx_pdeinit_cb(t->tx_priv);
        else
            free(t->tx_priv);
    }
    hv_txnq_t *vq = t->tx_vainq, *pq = t->tx_pdvainq;
    {
        ov::LockGuard vg(&vq->txq_lk);
        OV_ASSERT(vq->txq_cnt == 0);
    }
    free(t->tx_logdata);
    // Everything but the two sub-queues starts afresh.
    t->tx_qlink = ov_link{};
    t->tx_jlink = ov_link{};
    t->tx_jblink = ov_link{};
    t->tx_mvin = t->tx_mvout = nullptr;
    t->tx_joe = nullptr;
    t->tx_off = t->tx_voff = 0;
    t->tx_id = t->tx_oid = t->tx_vid = t->tx_ovid = 0;
    t->tx_logdata = nullptr;
    t->tx_loglen = 0;
    t->tx_mcount.store(0);
    t->tx_rtaken.store(false);
    t->tx_ssect = t->tx_nsect = t->tx_flags = t->tx_ncnt = t->tx_nrcnt = t->tx_jhold = 0;
    t->tx_vainq = vq;
    t->tx_pdvainq = pq;
    t->tx_vcnt = 1;
    t->tx_gmslot = -1;
    t->tx_priv = priv;
    t->tx_pdeinit_cb = deinit_cb;
    return t;
}

void hv_log_put_txn(hv_txn_t *t) { hv_txnq_enqueue(&hv_gctx->hvt_freetxnq, t, 0); }

// ---- flush and DONE wrappers ----

int hv_ulog_idflush(ov_u64 txid)
{
    hv_journal_t *j = ulog();
    int rc = j ? hv_journal_flush(j, txid, 1, nullptr) : EIO;
    if (rc != 0) {
        OV_ERROR(rc, "Failed to flush transaction:%llu to disk. Switching to read-only mode",
                 (unsigned long long)txid);
        hv_set_opmode_rdonly(HV_OPA_ULOG_ERROR);
    }
    return rc;
}

int hv_clog_idflush(ov_u64 txid, int sync, int *idlep)
{
    hv_journal_t *j = clog();
    int rc = j ? hv_journal_flush(j, txid, sync, idlep) : EIO;
    if (rc != 0) {
        OV_ERROR(rc, "Failed to flush transaction: %llu. Going OFFLINE.", (unsigned long long)txid);
        hv_set_status_offline(HV_SA_CLOG_ERROR);
    }
    return rc;
}

int hv_log_done(hv_journal_t *hdl, hv_txnq_t *txnq, int deinit)
{
    int rc = hv_journal_multi_release(hdl, txnq, deinit);
    if (rc == EIO) {
        if (hdl->joe_idx == HV_JOURNAL_ULOG) {
            OV_ERROR(rc, "Failed to add DONE record to ulog. Switching to read-only mode");
            hv_set_opmode_rdonly(HV_OPA_ULOG_ERROR);
        } else {
            OV_ERROR(rc, "Failed to add DONE record to clog. Going OFFLINE");
            hv_set_status_offline(HV_SA_CLOG_ERROR);
        }
    }
    return rc;
}

int hv_clog_done(hv_txnq_t *txnq)
{
    // Records their folders dropped go with their transactions. The forced
    // release reads the oldest transaction's records under the cloud log's
    // transaction lock, so they leave their transactions under that lock and
    // are freed once no lock is held.
    ov_u32 n = 0;
    hv_journal_t *j = clog();
    std::vector<hv_mimo_t *> dead;
    auto take = [&] {
        ov::LockGuard g(&txnq->txq_lk);
        for (hv_txn_t &t : txnq->txq_head) {
            hv_mimo_t *two[2];
            hv_jmimo_ops->jmo_take_txn_mimos(&t, two);
            for (hv_mimo_t *m : two)
                if (m)
                    dead.push_back(m);
            n++;
        }
    };
    if (j) {
        ov::LockGuard tg(&j->joe_txlk);
        take();
    } else {
        take();
    }
    for (hv_mimo_t *m : dead)
        hv_jmimo_ops->jmo_put(m);
    hv_clog_done_count.fetch_add(n);
    if (j == nullptr) {
        // A command-line engine has no cloud log to release them in: they
        // stay with whoever made them.
        while (hv_txnq_dequeue(txnq, 0) != nullptr) {
        }
        return 0;
    }
    if (deiniting())
        return hv_log_done(j, txnq, 1);
    (void)hv_ulog_idflush(0);
    return hv_log_done(j, txnq, 0);
}

// ---- cloud-log writes ----

int hv_clog_add(hv_txn_t *txnp, ov_u8 *buf, ov_u64 *txidp, const hv_log_typhdr_t *typhdr)
{
    hv_journal_t *j = clog();
    int rc = j ? hv_journal_add(j, txnp, buf, txidp, typhdr->typ_nhdr, typhdr->typ_hdrsz) : EIO;
    if (rc == EIO) {
        OV_ERROR(rc, "IO error while adding clog record. Going OFFLINE.");
        hv_set_status_offline(HV_SA_CLOG_ERROR);
    }
    return rc;
}

int hv_clog_reserve(hv_txn_t **txnpp, const hv_log_typhdr_t *typhdr, ov_size len)
{
    hv_journal_t *j = clog();
    hv_txn_t *t = hv_log_get_txn(nullptr, nullptr);
    if (t == nullptr)
        return ENOMEM;
    for (int retry = 1;; retry++) {
        int rc = j ? hv_journal_reserve(j, t, len, typhdr->typ_hdrsz * typhdr->typ_nhdr, 1) : EIO;
        if (rc == 0) {
            *txnpp = t;
            return 0;
        }
        if (rc == HV_JOURNAL_LOWSPACE) {
            hv_pipeline_pool_wake(&hv_clog_tpool);
            *txnpp = t;
            return 0;
        }
        if (rc == EBUSY) {
            hv_pipeline_pool_wake(&hv_clog_tpool);
            OV_WARN("clog full retrying %d time(s) reservation for %jd bytes after %d seconds",
                    retry, (intmax_t)(len + hv_gctx->hvt_sectsz), 10);
            if (deiniting()) {
                hv_log_put_txn(t);
                return ETIMEDOUT;
            }
            sleep_seconds(10);
            continue;
        }
        hv_log_put_txn(t);
        if (rc == EIO) {
            OV_ERROR(rc, "IO error while making clog reservation. Going OFFLINE.");
            hv_set_status_offline(HV_SA_CLOG_ERROR);
        }
        return rc;
    }
}

// ---- requeue ----

void hv_log_requeue_txns(hv_txnq_t *gtxnq, hv_txnq_t *ltxnq)
{
    ov::LockGuard g(&gtxnq->txq_lk);
    ov::LockGuard l(&ltxnq->txq_lk);
    hv_txnq_prepend_queue(gtxnq, ltxnq);
}

void hv_ulog_requeue_txns(hv_txnq_t *processq)
{
    hv_log_requeue_txns(&hv_gctx->hvt_utxnq, processq);
}

void hv_clog_requeue_txns(hv_txnq_t *processq)
{
    hv_log_requeue_txns(&hv_gctx->hvt_cltxnq, processq);
}

// ---- statistics ----

void hv_ulog_get_stats(ov_u32 type, hv_txstat_t *s)
{
    if (s == nullptr)
        return;
    s->tx_ntxn++;
    switch (type) {
    case HV_LOG_UPLOAD_FILE: s->tx_mkfile++; break;
    case HV_LOG_CREATE_DIR: s->tx_mkdir++; break;
    case HV_LOG_DELETE_FILE: s->tx_rmfile++; break;
    case HV_LOG_DELETE_DIR: s->tx_rmdir++; break;
    case HV_LOG_RENAME_FILE: s->tx_mvfile++; break;
    case HV_LOG_RENAME_DIR: s->tx_mvdir++; break;
    case HV_LOG_DUPLOAD_FILE: s->tx_dufile++; break;
    case HV_LOG_UPLOAD_FILE_VAIN: s->tx_uvfile++; break;
    case HV_LOG_DUPLOAD_FILE_VAIN: s->tx_duvfile++; break;
    default: break;
    }
}

void hv_display_journal_stats(void)
{
    ov_timespec now{};
    ov_clock_gettime(CLOCK_REALTIME, &now);
    ov_s64 last = last_stats_display.load();
    if (now.tv_sec - last < 600 || !last_stats_display.compare_exchange_strong(last, now.tv_sec))
        return;
    for (hv_journal_t *j : {ulog(), clog()})
        if (j != nullptr)
            hv_journal_print_stats(j);
}

// ---- the user-log worker ----

ov_u32 hv_ulog_take_batch(hv_txnq_t *processq, hv_txstat_t *st, bool *more)
{
    hv_txnq_t *uq = &hv_gctx->hvt_utxnq;
    ov_u32 moved = 0;
    *more = false;
    if (ov_trylock(&uq->txq_lk) != 0)
        return 0;
    ov_u32 limit = hv_ulog_batch_limit();
    auto committed = [](hv_txn_t *t) {
        auto *p = static_cast<hv_logpriv_t *>(t->tx_priv);
        return p == nullptr ||
               (__atomic_load_n(&p->p_flags, __ATOMIC_ACQUIRE) & HV_LOGPRIV_COMMITTED);
    };
    while (moved < limit && uq->txq_cnt != 0) {
        hv_txn_t *t = hv_txnq_first_element(uq);
        if (!committed(t))
            break;
        hv_txnq_dequeue(uq, 1);
        hv_ulog_get_stats(hv_txn_type(t), st);
        if (t->tx_priv != nullptr) {
            hv_log_priv_deinit_cb(t->tx_priv);
            t->tx_priv = nullptr;
            t->tx_pdeinit_cb = nullptr;
        }
        hv_txnq_enqueue(processq, t, 0);
        moved++;
    }
    // A full batch with committed ones behind it goes again at once.
    *more = moved == limit && uq->txq_cnt != 0 && committed(hv_txnq_first_element(uq));
    // No room in the cloud log for committed work: only pushes free it, and
    // the push loop may be sleeping out a long retry wait. Without this no
    // copy reaches hv_clog_reserve, whose full reservation would wake it,
    // and writers wait on a full user log until that wait ends.
    bool starved = limit == 0 && uq->txq_cnt != 0 && committed(hv_txnq_first_element(uq));
    ov_unlock(&uq->txq_lk);
    if (starved)
        hv_pipeline_pool_wake(&hv_clog_tpool);
    return moved;
}

ov_u32 hv_ulog_batch_limit(void)
{
    hv_journal_t *j = clog();
    if (j == nullptr)
        return 0;
    ov_size usable;
    {
        ov::LockGuard g(&j->joe_txlk);
        usable = hv_journal_usable(j);
    }
    return (ov_u32)std::min<ov_size>(usable / 2, HV_ULOG_MAXBATCH);
}

int hv_ulog_process(hv_txnq_t *q)
{
    hv_ctx_t *c = hv_gctx;
    hv_journal_t *ul = ulog(), *cl = clog();
    // The copied transactions, and undone ones, in order: only they are
    // DONE-released; a failure sends back only what was not copied.
    hv_txnq_t doneq;
    hv_txnq_init_queue(&doneq, "ULOGDONEQ");
    int rc = 0;
    ov_u64 lastid = 0;
    while (hv_txn_t *t = hv_txnq_dequeue(q, 0)) {
        if (disabled(ul) || disabled(cl)) {
            OV_ERROR(EIO, "ulog process encountered disabled journal");
            hv_txnq_enqueue_head(q, t, 0);
            rc = EIO;
            break;
        }
        if (t->tx_flags & (HV_TXN_UNDONE | HV_TXN_COPIED)) {
            hv_txnq_enqueue(&doneq, t, 0);
            continue;
        }
        ov_u8 *payload = t->tx_logdata;
        t->tx_logdata = nullptr;
        hv_log_typhdr_t typhdr{};
        hv_clog_populate_typhdr(t->tx_loglen, c->hvt_sectsz, payload, &typhdr);
        hv_txn_t *ct = nullptr;
        rc = OV_CRASH_POINT("ulog.process.reserve");
        if (rc == 0)
            rc = hv_clog_reserve(&ct, &typhdr, t->tx_loglen);
        if (rc != 0) {
            t->tx_logdata = payload;
            hv_txnq_enqueue_head(q, t, 0);
            break;
        }
        ct->tx_oid = ct->tx_ovid = t->tx_id;
        ct->tx_flags |= t->tx_flags & HV_TXN_CARRYOVER;
        rc = OV_CRASH_POINT("ulog.process.xfer");
        if (rc == 0)
            rc = hv_txn_xfer2clog(t, ct, payload, nullptr, &typhdr);
        if (rc != 0) {
            t->tx_logdata = payload;
            hv_journal_dereserve(ct);
            hv_log_put_txn(ct);
            hv_txnq_enqueue_head(q, t, 0);
            break;
        }
        // The copy owns the payload now; the pending changes follow it.
        ov_u32 moved = 0;
        for (hv_mimo_t **mp : {&t->tx_mvout, &t->tx_mvin}) {
            hv_mimo_t *m = *mp;
            if (m == nullptr)
                continue;
            if (mp == &t->tx_mvout)
                ct->tx_mvout = m;
            else
                ct->tx_mvin = m;
            m->m_cltxnp = ct;
            *mp = nullptr;
            t->tx_mcount.fetch_sub(1);
            moved++;
        }
        ct->tx_mcount.store(moved);
        {
            // The copy may already be written out: the cloud log's cleanup
            // then marks it under joe_txlk and queues it on CLTXNQ, where the
            // cloud-log worker reads READY under the queue's lock. Marked
            // under both, no mark is lost and the worker sees it whole.
            ov::LockGuard jg(&cl->joe_txlk);
            ov::LockGuard qg(&c->hvt_cltxnq.txq_lk);
            ct->tx_flags |= HV_TXN_READY;
        }
        t->tx_flags |= HV_TXN_COPIED;
        lastid = ct->tx_id;
        hv_txnq_enqueue(&doneq, t, 0);
    }
    bool have_done;
    {
        ov::LockGuard g(&doneq.txq_lk);
        have_done = doneq.txq_cnt != 0;
    }
    int frc = 0;
    if (have_done) {
        frc = lastid != 0 ? hv_clog_idflush(lastid, 1, nullptr) : 0;
        // Copied and durable in the cloud log, not yet released here: a stop
        // now leaves each operation in both journals.
        if (frc == 0)
            frc = OV_CRASH_POINT("ulog.process.copied");
        if (frc == 0)
            frc = hv_log_done(ul, &doneq, 0);
    }
    // What was not copied goes back to the front of UTXNQ in order; copied
    // ones that could not be released go before it, marked, so that they
    // are released later and never copied again.
    if (rc != 0)
        hv_ulog_requeue_txns(q);
    if (frc != 0) {
        hv_ulog_requeue_txns(&doneq);
        if (rc == 0)
            rc = frc;
    }
    hv_txnq_deinit_queue(&doneq, 0);
    return rc;
}

void hv_ulog_flush(void *arg, void *stats, void * /*tppriv*/)
{
    ov_tpool_t *tp = static_cast<ov_tpool_t *>(arg);
    auto *st = static_cast<hv_txstat_t *>(stats);
    hv_txnq_t processq;
    hv_txnq_init_queue(&processq, "ULOGPROCESSQ");
    int paused_cnt = 0;
    for (;;) {
        if (disabled(ulog()) || disabled(clog())) {
            OV_ERROR(EIO, "Exiting ulog flush as either ulog or clog is disabled.");
            break;
        }
        bool wait = true;
        ov_tpool_lock(tp);
        PoolState ps = pool_state_locked(tp);
        if (ps == kStop) {
            OV_INFO("Exiting ulog_flush.");
            ov_tpool_unlock(tp);
            break;
        }
        if (ps == kPaused) {
            if (paused_cnt == 0 || paused_cnt > 300) {
                OV_INFO("Pausing ulog_flush");
                paused_cnt = 0;
            }
            paused_cnt += 5;
            ov_timespec dl = deadline_in(5);
            (void)ov_tpool_wait_locked(tp, &dl);
            ov_tpool_unlock(tp);
            continue;
        }
        ov_tpool_unlock(tp);

        bool more = false;
        ov_u32 moved = hv_ulog_take_batch(&processq, st, &more);
        if (moved != 0) {
            int rc = hv_ulog_process(&processq);
            if (rc == ETIMEDOUT) {
                OV_ERROR(rc, "Pausing ulog_flush due to timeout.");
            } else if (rc != 0) {
                OV_ERROR(rc, "Pausing ulog_flush due to error");
                ov_tpool_pause(tp);
                continue;
            } else if (more) {
                wait = false;
            }
        }
        if (!wait)
            continue;
        ov_tpool_lock(tp);
        if (pool_state_locked(tp) == kStop) {
            OV_INFO("Exiting ulog_flush.");
            ov_tpool_unlock(tp);
            break;
        }
        ov_timespec dl = deadline_in(5);
        (void)ov_tpool_wait_locked(tp, &dl);
        ov_tpool_unlock(tp);
    }
    // Whatever a stopped worker still held goes back for the drain.
    hv_ulog_requeue_txns(&processq);
    hv_txnq_deinit_queue(&processq, 0);
}

// ---- the cloud-log worker ----

ov_u32 hv_get_clog_waittime(ov_u32 rcode)
{
    if ((rcode >= 0x6000 && rcode <= 0x7000) || rcode == HV_PUSH_POSTPUSH_FAIL)
        return 300;
    if (rcode > 0x7000 && rcode <= 0x7fff)
        return 60;
    return 10;
}

int hv_clog_force_release(void)
{
    hv_journal_t *j = clog();
    if (j == nullptr)
        return EIO;
    hv_pair_lock_t lk{};
    int rc = hv_journal_force_release(j, &lk);
    if (rc == EIO) {
        OV_ERROR(rc, "IO error while releasing clog transaction. Going OFFLINE");
        hv_set_status_offline(HV_SA_CLOG_ERROR);
    }
    return rc;
}

ov_u64 hv_clog_get_donelag(void)
{
    hv_journal_t *j = clog();
    return j ? hv_journal_get_donelag(j) : 0;
}

void hv_clog_flush(void *arg, void *stats, void * /*tppriv*/)
{
    hv_ctx_t *c = hv_gctx;
    ov_tpool_t *tp = static_cast<ov_tpool_t *>(arg);
    auto *st = static_cast<hv_txstat_t *>(stats);
    hv_txnq_t processq;
    hv_txnq_init_queue(&processq, "CLOGPROCESSQ");
    ov_u32 prevrc = HV_PUSH_INITIAL, waitrc = HV_PUSH_INITIAL;
    bool pushed = false;
    int paused_cnt = 0;
    for (;;) {
        if (disabled(clog())) {
            OV_ERROR(EIO, "Exiting clog flush as clog is disabled");
            break;
        }
        int push_offline = hv_is_push_offline();
        ov_tpool_lock(tp);
        PoolState ps = pool_state_locked(tp);
        if (ps == kStop) {
            OV_INFO("Exiting clog_flush.");
            ov_tpool_unlock(tp);
            break;
        }
        if (ps == kPaused || hv_push_is_retry(prevrc) || prevrc == HV_PUSH_POSTPUSH_FAIL) {
            if (ps == kPaused) {
                if (paused_cnt == 0 || paused_cnt > 300) {
                    OV_INFO("Pausing clog_flush.");
                    paused_cnt = 0;
                }
                paused_cnt += 10;
            }
            ov_timespec dl = deadline_in((int)hv_get_clog_waittime(waitrc));
            (void)ov_tpool_wait_locked(tp, &dl);
            ov_tpool_unlock(tp);
            prevrc = HV_PUSH_INITIAL;
            if (!hv_is_push_offline())
                continue;
        } else {
            ov_tpool_unlock(tp);
        }

        ov_u32 limit = std::min<ov_u32>(hv_clog_max_donelag.load(), HV_CLOG_MAXBATCH);
        if (pushed && hv_clog_get_donelag() > limit)
            (void)hv_clog_force_release();

        hv_txnq_t *cq = &c->hvt_cltxnq;
        if (ov_trylock(&cq->txq_lk) != 0)
            continue;
        bool idle_path = false, more = false;
        ov_u32 n = 0;
        if (cq->txq_cnt == 0) {
            ov_unlock(&cq->txq_lk);
            int idle = 0;
            int frc = hv_clog_idflush(0, 1, &idle);
            if (frc != 0 || !idle)
                continue;
            OV_DEBUG(2, "clog is idle");
            idle_path = true;
        } else {
            while (cq->txq_cnt != 0 && n < limit) {
                hv_txn_t *t = hv_txnq_first_element(cq);
                if (!(t->tx_flags & HV_TXN_READY))
                    break;
                hv_txnq_dequeue(cq, 1);
                hv_txnq_enqueue(&processq, t, 0);
                n++;
            }
            more = n == limit && cq->txq_cnt != 0;
            ov_unlock(&cq->txq_lk);
        }
        if (!idle_path && n != 0) {
            ov_u32 done = hv_clog_process(&processq, st, &prevrc, push_offline);
            waitrc = prevrc;
            if (done != 0)
                pushed = true;
            if (more || done < n)
                continue;
        }
        if (hv_clog_get_donelag() > 0)
            (void)hv_clog_force_release();
        ov_tpool_lock(tp);
        if (pool_state_locked(tp) == kStop) {
            OV_INFO("Exiting clog_flush.");
            ov_tpool_unlock(tp);
            break;
        }
        ov_timespec dl = deadline_in(10);
        (void)ov_tpool_wait_locked(tp, &dl);
        ov_tpool_unlock(tp);
    }
    hv_clog_requeue_txns(&processq);
    hv_txnq_deinit_queue(&processq, 0);
}
