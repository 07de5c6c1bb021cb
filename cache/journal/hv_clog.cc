// The cloud-log push loop's batch, the PUSHDONE record with its request
// results, completion, the nudge that makes the oldest transaction
// releasable, pending-change records leaving their transactions, and the
// predicates and small waits the push handlers use.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "hv_apictx.h"
#include "hv_fbrec.h"
#include "hv_fbuf.h"
#include "hv_logrt.h"
#include "hv_mimo_types.h"
#include "hv_pools.h"
#include "hv_mdattr.h"
#include "hv_replay_ops.h"
#include "hv_rfloc.h"
#include "hv_upkeep.h"
#include "ov_platform.h"
#include "ov_fault.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

const hv_clog_push_ops_t *hv_clog_push_ops = nullptr;
const hv_jmimo_ops_t *hv_jmimo_ops = nullptr;

namespace {

hv_journal_t *clog() { return hv_gctx->hvt_logs[HV_JOURNAL_CLOG]; }

bool deiniting()
{
    ov::LockGuard g(&hv_gctx->hvt_lock);
    return hv_gctx->hvt_health.hvh_opmode == HV_OPMODE_DEINITING;
}

bool clog_disabled()
{
    hv_journal_t *j = clog();
    if (j == nullptr)
        return true;
    ov::ReadGuard g(&j->joe_statelk);
    return hv_journal_state_locked(j) == HV_JSTATE_DISABLED;
}

void sleep_seconds(int s)
{
    ov_timespec ts{s, 0};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool req_empty(const hv_cfsreq_t &r) { return r.req_id[0] == '\0'; }

hv_txn_t *first_of(hv_txnq_t *q)
{
    ov::LockGuard g(&q->txq_lk);
    return q->txq_cnt ? hv_txnq_first_element(q) : nullptr;
}

ov_u32 count_of(hv_txnq_t *q)
{
    ov::LockGuard g(&q->txq_lk);
    return q->txq_cnt;
}

// Moves every transaction of PUTXNQ (`src`) in front of the worker's batch
// (`dst`). The two locks are never held together: PUTXNQ's comes after the
// folders' in the lock order (the upload scheduler looks folders up under
// it), and a batch's lock is taken under the cloud-log queue's.
void prepend(hv_txnq_t *dst, hv_txnq_t *src)
{
    hv_txnq_t moved;
    hv_txnq_init_queue(&moved, "MOVEDQ");
    {
        ov::LockGuard sg(&src->txq_lk);
        ov::LockGuard mg(&moved.txq_lk);
        hv_txnq_append_queue(&moved, src);
    }
    {
        ov::LockGuard dg(&dst->txq_lk);
        ov::LockGuard mg(&moved.txq_lk);
        hv_txnq_prepend_queue(dst, &moved);
    }
    hv_txnq_deinit_queue(&moved, 0);
}

}  // namespace

ov_u32 hv_txn_type(const hv_txn_t *t)
{
    if (t->tx_logdata == nullptr || t->tx_loglen < sizeof(ov_u32))
        return 0;
    ov_u32 typ;
    memcpy(&typ, t->tx_logdata, sizeof(typ));
    return typ;
}

// ---- the batch ----

ov_u32 hv_clog_process(hv_txnq_t *q, hv_txstat_t *cfstx, ov_u32 *prevrcode, int push_offline)
{
    hv_ctx_t *c = hv_gctx;
    hv_txnq_t *puq = &c->hvt_putxnq;
    ov_u32 rc = HV_PUSH_INITIAL, n = 0;
    bool offline = push_offline != 0;
    hv_txn_t *last = nullptr;
    OV_DEBUG(2, "Processing %d clog txns", (int)count_of(q));
    while (count_of(q) != 0 && !deiniting()) {
        if (clog_disabled()) {
            OV_ERROR(EIO, "Exiting clog process as clog is disabled");
            break;
        }
        int cls = 3;
        hv_logreplay_claim_t claim;
        hv_txn_t *t = hv_replay_ops->ro_take(q, false, &cls, &claim);
        last = t;
        if (cls == 2) {
            hv_replay_ops->ro_release_claimed(t, &claim);
            if (cfstx)
                cfstx->tx_ntxn++;
            n++;
            continue;
        }
        OV_ASSERT(cls == 3);
        if (hv_txn_isuf(t)) {
            hv_txnq_enqueue(puq, t, 0);
            (void)OV_CRASH_POINT(HV_CP_CLOG_RUN_GATHERED);
            hv_txn_t *next = first_of(q);
            if (next != nullptr && hv_txn_isuf(next) && hv_replay_ops->ro_classify_txn(next) == 3 &&
                !(next->tx_flags & HV_TXN_REQUEUED) && !(t->tx_flags & HV_TXN_REQUEUED))
                continue;
        }
        // The call context of the push.
        hv_api_ctx_t *ac = &hv_api_lctx;
        hv_cfs_ctx_t &cfs = ac->ctx_cfs;
        if (t->tx_flags & HV_TXN_REQUEUED) {
            auto *pd = static_cast<hv_pd_ctx_t *>(t->tx_priv);
            if ((hv_txn_isuf(t) || hv_txn_is_rf_to_uf(t)) && pd != nullptr) {
                cfs.cfs_freq = pd->pd_req[0];
            } else if (req_empty(cfs.cfs_freq)) {
                cfs.cfs_freq = cfs.cfs_req[0];
            }
            memset(cfs.cfs_uri, 0, sizeof(cfs.cfs_uri));
            memset(cfs.cfs_req, 0, sizeof(cfs.cfs_req));
        } else {
            memset(&cfs, 0, sizeof(cfs));
        }
        ac->ctx_hovrel.hv_utxid = t->tx_oid;
        ac->ctx_hovrel.hv_ctxid = t->tx_id;
        ac->ctx_type = HV_CTX_PUSH;

        // The push may release the transaction, and its payload with it.
        bool upload = hv_txn_isuf(t);
        const ov_u64 tid = t->tx_id, toid = t->tx_oid;
        ov_u32 pu_before = count_of(puq);
        rc = hv_clog_push_ops->cpo_process(t, cfstx);
        ov_u32 pu_after = count_of(puq);

        if (hv_push_is_retry(rc) || count_of(puq) != 0) {
            if (count_of(puq) != 0) {
                prepend(q, puq);
            } else {
                t->tx_flags |= HV_TXN_REQUEUED;
                hv_txnq_enqueue_head(q, t, 0);
            }
            hv_clog_requeue_txns(q);
            break;
        }
        if (rc == HV_PUSH_POSTPUSH_FAIL || rc == HV_PUSH_NOPUSHDONE) {
            hv_clog_requeue_txns(q);
            break;
        }
        if (offline) {
            if (hv_set_status_online(HV_SA_PUSH_ERROR, 1) == 0) {
                OV_INFO("Processed clog tx id: %llu, oid: %llu. Gone online.",
                        (unsigned long long)tid, (unsigned long long)toid);
                offline = false;
            } else {
                OV_INFO("Processed clog tx id: %llu, oid: %llu. hovrel is still offline.",
                        (unsigned long long)tid, (unsigned long long)toid);
            }
        }
        // An upload call finishes every upload it took off PUTXNQ.
        n += upload ? pu_before - pu_after : 1;
    }
    // A walk of a run of uploads that a shut-down (or a disabled journal)
    // cut short leaves the run on PUTXNQ, where nothing would push or
    // release it: it goes back in front of the batch, in order, and leaves
    // with the batch.
    if (count_of(puq) != 0)
        prepend(q, puq);
    *prevrcode = rc;
    if (!deiniting()) {
        if ((hv_push_is_retry(rc) || rc == HV_PUSH_POSTPUSH_FAIL) && rc <= 0x7000 &&
            last != nullptr) {
            OV_WARN("Could not process clog tx id: %llu, oid: %llu, rcode: 0x%04x Going offline.",
                    (unsigned long long)last->tx_id, (unsigned long long)last->tx_oid,
                    (unsigned)rc);
            ov_s32 actor = rc == HV_PUSH_POSTPUSH_FAIL ? HV_SA_POSTPUSH_ERROR
                           : rc == HV_PUSH_HEARTBEAT   ? HV_SA_HEARTBEAT
                                                       : HV_SA_PUSH_ERROR;
            hv_set_status_offline(actor);
            if (rc == HV_PUSH_POSTPUSH_FAIL)
                hv_set_opmode_rdonly(HV_OPA_POSTPUSH_ERROR);
        }
    } else if (count_of(q) != 0) {
        hv_log_multidrop_mimo(q);
        (void)hv_log_done(clog(), q, 1);
    }
    return n;
}

// ---- PUSHDONE ----

// A PUSHDONE record of `t` with push type `ptyp`, stamped now; ids and
// request slots empty.
static hv_log_phdr_t pushdone_of(const hv_txn_t *t, ov_u32 ptyp, const hv_log_oi_t *oi)
{
    hv_log_phdr_t p{};
    p.ph_cmn.cmn_typ = HV_LOG_PUSHDONE;
    p.ph_cmn.cmn_recver = HV_LOG_PUSHDONE_VERSION;
    if (oi != nullptr)
        p.ph_cmn.cmn_oi = *oi;
    ov_timespec now{};
    ov_clock_gettime(CLOCK_REALTIME, &now);
    p.ph_cmn.cmn_oi.oi_time.tv_sec = now.tv_sec;
    p.ph_cmn.cmn_oi.oi_time.tv_nsec = now.tv_nsec;
    p.ph_txid = t->tx_id;
    p.ph_otxid = t->tx_oid;
    p.ph_ptyp = ptyp;
    return p;
}

int hv_clog_mark_pushdone(hv_txn_t *t, ov_u32 ptyp, const hv_log_oi_t *oi, const cfs_id_t *ids)
{
    hv_log_phdr_t p = pushdone_of(t, ptyp, oi);
    if (ids != nullptr)
        memcpy(p.ph_id, ids, sizeof(p.ph_id));

    hv_cfs_ctx_t &cfs = hv_api_lctx.ctx_cfs;
    static_assert(HV_NCFSREQ == HV_LOG_NREQS);
    if (ptyp == HV_LOG_UPLOAD_FILE) {
        memset(cfs.cfs_req, 0, sizeof(cfs.cfs_req));
        if (auto *pd = static_cast<hv_pd_ctx_t *>(t->tx_priv)) {
            cfs.cfs_req[0] = pd->pd_req[0];
            cfs.cfs_req[1] = pd->pd_req[1];
        }
    } else if (t->tx_flags & HV_TXN_REQUEUED) {
        int i = 1;
        while (i < HV_NCFSREQ && !req_empty(cfs.cfs_req[i]))
            i++;
        int lastslot = i - 1;  // 0 when slot 1 is empty
        cfs.cfs_req[1] = cfs.cfs_req[lastslot];
        cfs.cfs_req[0] = cfs.cfs_freq;
        for (int k = 2; k < HV_NCFSREQ; k++)
            memset(&cfs.cfs_req[k], 0, sizeof(cfs.cfs_req[k]));
    }
    memcpy(p.ph_req, cfs.cfs_req, sizeof(p.ph_req));

    hv_journal_t *j = clog();
    int rc = j ? hv_journal_add_pushdone(j, t, &p) : EIO;
    if (rc != 0) {
        OV_ERROR(rc, "Error while adding PUSHDONE record. Going OFFLINE.");
        hv_set_status_offline(HV_SA_CLOG_ERROR);
        return rc;
    }
    t->tx_flags = (t->tx_flags & ~HV_TXN_PDPARKED) | HV_TXN_PUSHDONE;
    return 0;
}

void hv_clog_mark_process_pushdone(ov_u64 txid)
{
    if (hv_journal_t *j = clog())
        hv_journal_mark_process_pushdone(j, txid, 0);
    (void)OV_CRASH_POINT(HV_CP_CLOG_PDMARKED);
}

// ---- completion ----

// The record of a transaction retired without a push (see
// hv_log_pushdone_retired). Without it a later replay of the cloud log
// cannot tell the transaction from one still waiting for its push, and
// sends what the engine decided not to send. A failure leaves the
// transaction as unsettled on disk as it was before such records existed.
static void mark_retired(hv_txn_t *t)
{
    const ov_u32 typ = hv_txn_type(t);
    if (!hv_log_type_is_user(typ))
        return;
    hv_log_phdr_t p = pushdone_of(t, typ, nullptr);
    p.ph_req[0].req_res.res_rcode = HV_LOG_PD_RETIRED;
    hv_journal_t *j = clog();
    if (int rc = j ? hv_journal_add_pushdone(j, t, &p) : EIO)
        OV_ERROR(rc, "Could not record clog txn %llu:%llu as retired without a push",
                 (unsigned long long)t->tx_id, (unsigned long long)t->tx_oid);
}

void hv_clog_txdone(hv_txn_t *t, const cfs_id_t *pfid1, const cfs_id_t *pfid2)
{
    (void)hv_ulog_idflush(t->tx_oid);
    if (!(t->tx_flags & (HV_TXN_PUSHDONE | HV_TXN_CARRIED)))
        mark_retired(t);
    if (!(t->tx_flags & HV_TXN_NOCOMPLETE)) {
        // The journal's cleanup reads the flags under joe_txlk while a
        // folder refresh releases what its purge dropped.
        if (hv_journal_t *j = clog()) {
            ov::LockGuard g(&j->joe_txlk);
            t->tx_flags |= HV_TXN_COMPLETED;
        } else {
            t->tx_flags |= HV_TXN_COMPLETED;
        }
    }
    if (pfid2 != nullptr && pfid1 != nullptr && memcmp(pfid1, pfid2, sizeof(*pfid1)) == 0)
        pfid2 = nullptr;
    for (const cfs_id_t *fid : {pfid1, pfid2}) {
        if (fid == nullptr)
            continue;
        hv_pair_lock_t lk{};
        if (hv_pair_lock_byfid(fid, nullptr, &lk, __FILE_NAME__, __LINE__) != 0 ||
            lk.pr_fb1 == nullptr)
            continue;
        hv_fbuf_t *fb = lk.pr_fb1;
        if (fb->fb_cdonetxid < t->tx_oid)
            fb->fb_cdonetxid = t->tx_oid;
        hv_pair_unlock(&lk);
    }
    hv_journal_t *j = clog();
    int rc = j ? hv_journal_release(j, t, deiniting() ? 1 : 0) : EIO;
    if (rc == EIO) {
        OV_ERROR(rc, "IO error while releasing clog transaction. Going OFFLINE.");
        hv_set_status_offline(HV_SA_CLOG_ERROR);
    }
}

// ---- nudge ----

int hv_clog_txn_nudge(ov_u64 /*txid*/, ov_u64 txoid, const cfs_id_t *pfid1, const cfs_id_t *pfid2,
                      int refresh, void *lkp, int *locked, int *rqueued)
{
    if (pfid1 == nullptr && pfid2 == nullptr)
        return 2;
    auto *lk = static_cast<hv_pair_lock_t *>(lkp);
    if (hv_pair_lock_byfid(pfid1, pfid2, lk, __FILE_NAME__, __LINE__) != 0)
        return 1;
    *locked = 1;
    int reason = 1;
    int given = 0, purged = 0;
    for (hv_fbuf_t *fb : {lk->pr_fb1, lk->pr_fb2}) {
        if (fb == nullptr)
            continue;
        given++;
        ov_u32 flags = fb->fb_flags.load() | fb->fb_hflags;
        if (flags & (HV_FB_USER_DELETED | HV_FB_PURGATORY)) {
            hv_journal_t *j = clog();
            ov::LockGuard tg(&j->joe_txlk);
            hv_jmimo_ops->jmo_purge_txid(fb, txoid);
            purged++;
            continue;
        }
        reason = 3;
        if (fb->fb_cdonetxid >= txoid) {
            reason = 4;
            if (refresh) {
                fb->fb_flags.fetch_and(~HV_FB_DELAYED_REFRESH);
                hv_fbuf_mark_stale(fb);
                *rqueued = 1;
            }
        }
    }
    if (given != 0 && purged == given)
        return 0;
    return reason;
}

void hv_clog_txn_nudgedone(void *lk) { hv_pair_unlock(static_cast<hv_pair_lock_t *>(lk)); }

// ---- pending-change records ----

namespace {

// A rename's move-in continues its move-out. Once the move-out leaves the
// transaction without it, freed now or kept on its folder to be freed by
// whatever comes later (a CNS-out the next upload of the name drops), the
// move-in, perhaps in another folder, must no longer point at it.
void part_from_mvin(hv_txn_t *t, const hv_mimo_t *out)
{
    if (t->tx_mvin != nullptr && t->tx_mvin->m_from == out)
        t->tx_mvin->m_from = nullptr;
}

}  // namespace

bool hv_log_drop_mimo(hv_txn_t *t, hv_fbuf_t *fb, hv_mimo_t *m)
{
    if (m == nullptr)
        return false;
    hv_pair_lock_t lk{};
    bool own = false;
    if (fb == nullptr) {
        if (hv_pair_lock_byfid(&m->m_pfid, nullptr, &lk, __FILE_NAME__, __LINE__) == 0 &&
            lk.pr_fb1 != nullptr) {
            fb = lk.pr_fb1;
            own = true;
        }
    }
    bool mvout = (m->m_flags & HV_MIMO_MVOUT_MASK) != 0;
    if (mvout)
        part_from_mvin(t, m);
    if (fb != nullptr) {
        // a refused upload drops its move-in while a rename of the file,
        // pushed after, still looks there for its local-namespace origin
        hv_mimo_part_followers(&fb->fb_mimo, m);
        if (mvout)
            hv_jmimo_ops->jmo_remove_mvout(fb, m);
        else
            hv_jmimo_ops->jmo_remove_mvin(fb, m);
    }
    if (mvout && t->tx_mvout == m)
        t->tx_mvout = nullptr;
    else if (!mvout && t->tx_mvin == m)
        t->tx_mvin = nullptr;
    bool emptied = false;
    if (t->tx_mcount.load() != 0)
        emptied = t->tx_mcount.fetch_sub(1) == 1;
    m->m_cltxnp = nullptr;
    hv_jmimo_ops->jmo_put(m);
    if (own)
        hv_pair_unlock(&lk);
    return emptied;
}

namespace {

// A file that moved in holds a data-location reference through its entry;
// once the record leaves its transaction the reference must go with it.
void drop_rfloc(const hv_mimo_t *m)
{
    if (m->m_cfp != nullptr && (m->m_cfp->mp_flags & HV_CFP_FILE) &&
        (m->m_flags & (HV_MIMO_CREATE | HV_MIMO_RENAME_IN)))
        (void)hv_rfloc_remove(&m->m_cfp->mp_id, &m->m_cfp->mp_rev, __FILE_NAME__, __LINE__);
}

// Takes a record off the folder's lists, and off a transaction that still
// carries it, so that nothing points at it once it is freed.
void unlink_record(hv_fbuf_t *fb, hv_mimo_t *m) NO_THREAD_SAFETY_ANALYSIS
{
    if (m->m_flags & HV_MIMO_MVOUT_MASK)
        hv_jmimo_ops->jmo_remove_mvout(fb, m);
    else
        hv_jmimo_ops->jmo_remove_mvin(fb, m);
    if (hv_txn_t *o = m->m_cltxnp) {
        if (o->tx_mvin == m)
            o->tx_mvin = nullptr;
        if (o->tx_mvout == m)
            o->tx_mvout = nullptr;
        if (o->tx_mcount.load() != 0)
            o->tx_mcount.fetch_sub(1);
        m->m_cltxnp = nullptr;
    }
}

// The folder a record belongs to: the caller's, or locked here by the
// record's parent id (null when it is not cached).
struct RecordFolder {
    hv_pair_lock_t lk{};
    bool own = false;
    hv_fbuf_t *fb = nullptr;
    RecordFolder(hv_fbuf_t *given, const hv_mimo_t *m)
    {
        fb = given;
        if (fb == nullptr &&
            hv_pair_lock_byfid(&m->m_pfid, nullptr, &lk, __FILE_NAME__, __LINE__) == 0 &&
            lk.pr_fb1 != nullptr) {
            fb = lk.pr_fb1;
            own = true;
        }
    }
    ~RecordFolder()
    {
        if (own)
            hv_pair_unlock(&lk);
    }
    RecordFolder(const RecordFolder &) = delete;
    RecordFolder &operator=(const RecordFolder &) = delete;
};

}  // namespace

bool hv_clog_drop_mimo(hv_txn_t *t, hv_fbuf_t *fb, hv_mimo_t *m)
{
    if (m == nullptr)
        return false;
    if (hv_mimo_is_mvin(m))
        drop_rfloc(m);
    {
        RecordFolder rf(fb, m);
        // Without its last pending change the folder's listing no longer
        // shows what the cloud holds: fetch it again.
        if (rf.fb != nullptr && !deiniting() && (rf.fb->fb_flags.load() & HV_FB_REFRESHED) &&
            rf.fb->fb_mimo.m_fprev == m) {
            hv_fbuf_mark_stale(rf.fb);
            rf.fb->fb_flags.fetch_and(~HV_FB_REFRESHED);
        }
    }
    return hv_log_drop_mimo(t, fb, m);
}

ov_u32 hv_clog_detach_mimo_from_txn(hv_txn_t *t, hv_fbuf_t *fb, hv_mimo_t *m, int prune,
                                    bool *emptied)
{
    if (m == nullptr)
        return 0;
    RecordFolder rf(fb, m);
    fb = rf.fb;
    if (m->m_flags & HV_MIMO_MVOUT_MASK) {
        if (t->tx_mvout == m)
            t->tx_mvout = nullptr;
        if (!prune)
            part_from_mvin(t, m);
    } else {
        if (t->tx_mvin == m)
            t->tx_mvin = nullptr;
        drop_rfloc(m);
    }
    if (t->tx_mcount.load() != 0 && t->tx_mcount.fetch_sub(1) == 1 && emptied != nullptr)
        *emptied = true;
    m->m_cltxnp = nullptr;
    if (!prune || fb == nullptr)
        return 0;

    const ov_u32 f = m->m_flags;
    const bool transformed = (t->tx_flags & (HV_TXN_TRANSFORMED | HV_TXN_RF_CNS2LNS)) != 0;
    if ((f & HV_MIMO_DELETE) ||
        ((f & HV_MIMO_RENAME_OUT) && transformed && t->tx_mvin == nullptr)) {
        hv_mimo_t *pair = m->m_from;
        ov_u32 freed = 1;
        unlink_record(fb, m);
        hv_jmimo_ops->jmo_put(m);
        if (pair != nullptr) {
            unlink_record(fb, pair);
            hv_jmimo_ops->jmo_put(pair);
            freed++;
        }
        return freed;
    }
    if (f & (HV_MIMO_CREATE | HV_MIMO_RENAME_OUT)) {
        hv_mimo_t *pair = m->m_from;
        if (pair == nullptr)
            return 0;
        m->m_from = nullptr;
        unlink_record(fb, pair);
        hv_jmimo_ops->jmo_put(pair);
        return 1;
    }
    if (f & HV_MIMO_RENAME_IN) {
        hv_mimo_t *prev = hv_jmimo_ops->jmo_find_prev_mvin_byname(fb, m, m->m_cfp->mp_name);
        if (prev == nullptr)
            return 0;
        unlink_record(fb, prev);
        prev->m_flags |= HV_MIMO_PURGE_DATA;
        hv_jmimo_ops->jmo_put(prev);
        return 1;
    }
    return 0;
}

// The queue is the caller's own (a worker's batch, a drained queue, a
// journal's completion list): its lock, a leaf, is not held while folders
// are locked.
void hv_log_multidrop_mimo(hv_txnq_t *q) NO_THREAD_SAFETY_ANALYSIS
{
    for (hv_txn_t &t : q->txq_head) {
        hv_log_drop_mimo(&t, nullptr, t.tx_mvin);
        hv_log_drop_mimo(&t, nullptr, t.tx_mvout);
    }
}

void hv_txn_clear_mimos(hv_txn_t *t)
{
    if (!(t->tx_joe != nullptr && t->tx_joe->joe_idx == HV_JOURNAL_CLOG))
        return;
    auto clear = [](hv_txn_t *x) {
        for (hv_mimo_t **mp : {&x->tx_mvin, &x->tx_mvout}) {
            if (*mp == nullptr)
                continue;
            (*mp)->m_cltxnp = nullptr;
            hv_jmimo_ops->jmo_put(*mp);
            *mp = nullptr;
        }
        x->tx_mcount.store(0);
    };
    clear(t);
    ov::LockGuard vg(&t->tx_vainq->txq_lk);
    for (hv_txn_t &f : t->tx_vainq->txq_head)
        clear(&f);
}

// ---- predicates ----

bool hv_txn_isuf(const hv_txn_t *t) { return hv_txn_type(t) == HV_LOG_UPLOAD_FILE; }

bool hv_txn_is_vain(const hv_txn_t *t)
{
    ov_u32 ty = hv_txn_type(t);
    return ty == HV_LOG_UPLOAD_FILE_VAIN || ty == HV_LOG_DUPLOAD_FILE_VAIN;
}

bool hv_txn_is_duf(const hv_txn_t *t)
{
    ov_u32 ty = hv_txn_type(t);
    return ty == HV_LOG_DUPLOAD_FILE || ty == HV_LOG_DUPLOAD_FILE_VAIN;
}

bool hv_txn_is_on_files(const hv_txn_t *t)
{
    switch (hv_txn_type(t)) {
    case HV_LOG_UPLOAD_FILE:
    case HV_LOG_DELETE_FILE:
    case HV_LOG_RENAME_FILE:
    case HV_LOG_DUPLOAD_FILE:
    case HV_LOG_UPLOAD_FILE_VAIN:
    case HV_LOG_DUPLOAD_FILE_VAIN: return true;
    default: return false;
    }
}

bool hv_txn_is_rd_to_dd(const hv_txn_t *t)
{
    return hv_txn_type(t) == HV_LOG_RENAME_DIR && (t->tx_flags & HV_TXN_TRANSFORMED) &&
           t->tx_mvin == nullptr;
}

bool hv_txn_is_rf_to_uf(const hv_txn_t *t)
{
    return hv_txn_type(t) == HV_LOG_RENAME_FILE &&
           (t->tx_flags & (HV_TXN_TRANSFORMED | HV_TXN_RF_CNS2LNS)) && t->tx_mvout == nullptr;
}

bool hv_txn_is_rf_cns2lns(const hv_txn_t *t)
{
    if (hv_txn_type(t) != HV_LOG_RENAME_FILE || !(t->tx_flags & HV_TXN_RF_CNS2LNS) ||
        t->tx_mvin == nullptr || t->tx_mvout == nullptr)
        return false;
    const hv_mimo_t *in = t->tx_mvin, *out = t->tx_mvout;
    if (!(in->m_flags & 0x400000u) || !(out->m_flags & 0x1000000u))
        return false;
    if (out->m_state == HV_MSTATE_UPDATED_LNS)
        return false;
    return out->m_state != HV_MSTATE_LNS || (out->m_flags & 0x40000000u);
}

// ---- waits ----

void hv_wait4pdvainq(hv_txnq_t *puq, hv_txn_t *t)
{
    for (;;) {
        {
            ov::LockGuard g(&t->tx_pdvainq->txq_lk);
            if (t->tx_pdvainq->txq_cnt != 0)
                return;
        }
        ov_unlock(&puq->txq_lk);
        sleep_seconds(1);
        ov_lock(&puq->txq_lk);
    }
}

void hv_clog_wait_for_txn_to_release(hv_txn_t *t)
{
    for (;;) {
        {
            hv_journal_t *j = clog();
            ov::LockGuard tg(&j->joe_txlk);
            if (t->tx_flags & HV_TXN_RELEASED)
                return;
        }
        (void)hv_clog_force_release();
        sleep_seconds(2);
    }
}

void hv_clog_txn_wait_reuse(hv_txn_t *t, ov_u64 saved_txid)
{
    while (__atomic_load_n(&t->tx_oid, __ATOMIC_ACQUIRE) == saved_txid)
        sleep_seconds(1);
}

hv_fbid_t *hv_clog_cd_prepush_wait_dd(const cfs_id_t *fid)
{
    auto *snap = static_cast<hv_fbid_t *>(ov_malloc(sizeof(hv_fbid_t)));
    OV_ASSERT(snap != nullptr);
    for (;;) {
        if (hv_getfbid_byfid(fid, snap, HV_LK_DELETED | HV_LK_ORPHANED) != nullptr) {
            ov_u64 fl = snap->fbi_info.fbin_flags;
            if (((ov_u32)fl | (ov_u32)(fl >> 32)) & HV_FB_USER_DELETED)
                return snap;
        }
        sleep_seconds(2);
    }
}

void hv_clog_validate_deltxid(const char *path, ov_u64 txid)
{
    while (*path == '/')
        path++;
    std::string full = std::string(hv_gctx->hvt_mdfs) + "/" + path;
    hv_delxattr_t xa{};
    OV_ASSERT(hv_read_delxattr(full.c_str(), &xa) == 0);
    OV_ASSERT(xa.del_txid == txid);
}
