// The cloud-log replay pass and the completion of the transactions whose push
// finished before the stop.
//
// Vain uploads (11, 12) carry a move-in record and write PUSHDONE records of
// their own push type; they finish as the upload (11) and the delta upload
// (12) whose move-in they carry. A parent folder that the cache no longer
// holds counts as not alive: nothing will refresh it, so its record goes and
// the transaction is released.
#include "hv_clogreplay.h"

#include <cerrno>
#include <vector>

#include "hv_apictx.h"
#include "hv_ctx.h"
#include "hv_fbuf.h"
#include "hv_mimo.h"
#include "hv_push.h"
#include "hv_uclog.h"
#include "hv_upkeep.h"
#include "ov_logging_common.h"

namespace {

constexpr int kAnyFolder = HV_LK_DELETED | HV_LK_ORPHANED;

// The push type of the PUSHDONE transaction a done-pending one holds.
ov_u32 ptyp_of(const hv_txn_t *t)
{
    const auto *pd = static_cast<const hv_txn_t *>(t->tx_priv);
    OV_ASSERT(pd != nullptr && pd->tx_logdata != nullptr);
    return reinterpret_cast<const hv_log_phdr_t *>(pd->tx_logdata)->ph_ptyp;
}

// One record freed, when the replay's pass 5 (or a push-done) took it off its
// folder's lists already; *pfid keeps its parent, *zero tells whether this
// decrement emptied the transaction.
bool free_unlinked(hv_txn_t *t, hv_mimo_t *&slot, cfs_id_t *pfid, bool *zero)
{
    hv_mimo_t *m = slot;
    if (m == nullptr || !(m->m_flags & HV_MIMO_REPLAY_DROPPED))
        return false;
    *pfid = m->m_pfid;
    m->m_cltxnp = nullptr;
    hv_mimo_put(m);
    slot = nullptr;
    if (t->tx_mcount.fetch_sub(1) == 1)
        *zero = true;
    return true;
}

// A parent folder, held, and whether its change records still count.
struct Parent {
    hv_fbuf_t *fb = nullptr;
    cfs_id_t fid{};
    explicit Parent(const cfs_id_t &id) : fid(id)
    {
        fb = hv_getfb_byfid(&fid, 1, nullptr, kAnyFolder, __FILE_NAME__, __LINE__);
    }
    Parent(const Parent &) = delete;
    Parent &operator=(const Parent &) = delete;
    ~Parent() { release(); }
    bool alive() const
    {
        if (fb == nullptr)
            return false;
        const ov_u32 f = fb->fb_flags.load();
        return !((f | fb->fb_hflags) & HV_FB_DELETED) && !(f & HV_FB_LOCAL);
    }
    // The folder's listing is behind the cloud once this transaction's push
    // is its latest completed one.
    void stale_if_last(const hv_txn_t *t)
    {
        if (fb->fb_cdonetxid == t->tx_oid)
            hv_fbuf_mark_stale(fb);
    }
    void release()
    {
        if (fb != nullptr)
            hv_putfb(fb, __FILE_NAME__, __LINE__);
        fb = nullptr;
    }
};

// The record stays for the refresh of a live folder, or goes with a dead one.
// True when the record was dropped.
bool settle(hv_txn_t *t, hv_mimo_t *m)
{
    Parent p(m->m_pfid);
    if (p.alive()) {
        p.stale_if_last(t);
        return false;
    }
    hv_clog_drop_mimo(t, p.fb, m);
    return true;
}

}  // namespace

int hv_clog_classify_txn(hv_txn_t *t)
{
    const ov_u32 f = t->tx_flags;
    if (!(f & HV_TXN_REPLAYED) || !(f & (HV_TXN_PUSHDONE | HV_TXN_COMPLETED)))
        return 3;
    if (!(f & HV_TXN_INREPLAY))
        return 2;
    return t->tx_priv != nullptr ? 1 : 0;
}

void hv_logreplay_release(hv_txn_t *t)
{
    cfs_id_t p1{}, p2{};
    bool zero = false;
    switch (hv_txn_type(t)) {
    case HV_LOG_UPLOAD_FILE:
    case HV_LOG_CREATE_DIR:
    case HV_LOG_DUPLOAD_FILE:
    case HV_LOG_UPLOAD_FILE_VAIN:
    case HV_LOG_DUPLOAD_FILE_VAIN: {
        bool freed = free_unlinked(t, t->tx_mvin, &p1, &zero);
        if (t->tx_mcount.load() == 0)
            hv_clog_txdone(t, freed ? &p1 : nullptr, nullptr);
        return;
    }
    case HV_LOG_DELETE_FILE:
    case HV_LOG_DELETE_DIR: {
        bool freed = free_unlinked(t, t->tx_mvout, &p1, &zero);
        if (t->tx_mcount.load() == 0)
            hv_clog_txdone(t, freed ? &p1 : nullptr, nullptr);
        return;
    }
    case HV_LOG_RENAME_FILE:
    case HV_LOG_RENAME_DIR: {
        bool fout = free_unlinked(t, t->tx_mvout, &p1, &zero);
        bool fin = free_unlinked(t, t->tx_mvin, &p2, &zero);
        if (t->tx_flags & HV_TXN_KEPT_LNS) {
            if (t->tx_mcount.load() == 0)
                hv_clog_txdone(t, nullptr, nullptr);
        } else if (zero) {
            hv_clog_txdone(t, fout ? &p1 : nullptr, fin ? &p2 : nullptr);
        }
        return;
    }
    default: OV_ASSERT(0);
    }
}

void hv_logreplay_done_pending_ufcd(hv_txn_t *t)
{
    if ((t->tx_flags & (HV_TXN_TRANSFORMED | HV_TXN_RF_CNS2LNS)) && t->tx_mvout != nullptr)
        hv_clog_drop_mimo(t, nullptr, t->tx_mvout);
    if (t->tx_flags & HV_TXN_KEPT_LNS) {
        hv_clog_txdone(t, nullptr, nullptr);
        return;
    }
    hv_mimo_t *m = t->tx_mvin;
    if (m == nullptr) {
        // Its move-in went with an earlier step (lost+found, the local
        // namespace): nothing waits for a folder.
        hv_clog_txdone(t, nullptr, nullptr);
        return;
    }
    const cfs_id_t pfid = m->m_pfid;
    {
        Parent p(pfid);
        if (!(t->tx_flags & (HV_TXN_LOSTFOUND | HV_TXN_PUSHBYSTAT)) && p.alive()) {
            // The record stays overlaid on the folder until its refresh.
            p.stale_if_last(t);
            return;
        }
        hv_clog_drop_mimo(t, p.fb, m);
    }
    hv_clog_txdone(t, &pfid, nullptr);
}

void hv_logreplay_done_pending_dfdd(hv_txn_t *t)
{
    if (t->tx_flags & HV_TXN_RF_CNS2LNS) {
        hv_logreplay_done_pending_dfdd_lns(t);
        return;
    }
    if (t->tx_flags & HV_TXN_KEPT_LNS) {
        hv_clog_txdone(t, nullptr, nullptr);
        return;
    }
    if ((t->tx_flags & HV_TXN_TRANSFORMED) && t->tx_mvin != nullptr)
        hv_clog_drop_mimo(t, nullptr, t->tx_mvin);
    hv_mimo_t *m = t->tx_mvout;
    if (m == nullptr) {
        hv_clog_txdone(t, nullptr, nullptr);
        return;
    }
    const cfs_id_t pfid = m->m_pfid;
    if (!settle(t, m))
        return;
    hv_clog_txdone(t, &pfid, nullptr);
}

void hv_logreplay_done_pending_dfdd_lns(hv_txn_t *t)
{
    cfs_id_t opfid{}, ipfid{};
    bool out = false, in = false;
    if (hv_mimo_t *m = t->tx_mvout) {
        opfid = m->m_pfid;
        out = true;
        (void)settle(t, m);
    }
    if (hv_mimo_t *m = t->tx_mvin) {
        ipfid = m->m_pfid;
        in = true;
        Parent p(ipfid);
        if (p.alive())
            hv_clog_detach_mimo_from_txn(t, p.fb, m, 1);
        else
            hv_clog_drop_mimo(t, p.fb, m);
    }
    if (t->tx_mcount.load() == 0)
        hv_clog_txdone(t, out ? &opfid : nullptr, in ? &ipfid : nullptr);
}

void hv_logreplay_done_pending_rfrd(hv_txn_t *t)
{
    if (t->tx_flags & HV_TXN_KEPT_LNS) {
        hv_clog_txdone(t, nullptr, nullptr);
        return;
    }
    cfs_id_t opfid{}, ipfid{};
    bool out = false, in = false;
    if (hv_mimo_t *m = t->tx_mvout) {
        opfid = m->m_pfid;
        out = true;
        (void)settle(t, m);
    }
    if (hv_mimo_t *m = t->tx_mvin) {
        ipfid = m->m_pfid;
        in = true;
        (void)settle(t, m);
    }
    if (t->tx_mcount.load() == 0)
        hv_clog_txdone(t, out ? &opfid : nullptr, in ? &ipfid : nullptr);
}

void hv_logreplay_done_pending(hv_txn_t *t)
{
    switch (ptyp_of(t)) {
    case HV_LOG_UPLOAD_FILE:
    case HV_LOG_CREATE_DIR:
    case HV_LOG_DUPLOAD_FILE:
    case HV_LOG_UPLOAD_FILE_VAIN:
    case HV_LOG_DUPLOAD_FILE_VAIN: hv_logreplay_done_pending_ufcd(t); return;
    case HV_LOG_DELETE_FILE:
    case HV_LOG_DELETE_DIR: hv_logreplay_done_pending_dfdd(t); return;
    case HV_LOG_RENAME_FILE:
    case HV_LOG_RENAME_DIR: hv_logreplay_done_pending_rfrd(t); return;
    default: OV_ASSERT(0);
    }
}

int hv_clog_process_replay(int recovery)
{
    const bool recover = (recovery & 1) != 0;
    hv_ctx_t *c = hv_gctx;
    hv_txnq_t *q = &c->hvt_cltxnq, *puq = &c->hvt_putxnq;
    hv_txstat_t st{};
    int result = 0;
    for (;;) {
        hv_txn_t *t = nullptr;
        {
            ov::LockGuard g(&q->txq_lk);
            t = q->txq_cnt ? hv_txnq_first_element(q) : nullptr;
        }
        if (t == nullptr)
            break;
        const int cls = hv_clog_classify_txn(t);
        if (cls >= 2 && !recover)
            return 0;  // the cloud-log worker goes on from here
        (void)hv_txnq_dequeue(q, 0);
        if (cls == 0) {
            hv_logreplay_release(t);
            continue;
        }
        if (cls == 1) {
            hv_logreplay_done_pending(t);
            continue;
        }
        if (cls == 2) {
            hv_logreplay_release(t);
            st.tx_ntxn++;
            continue;
        }
        hv_api_ctx_t *ac = &hv_api_lctx;
        memset(&ac->ctx_cfs, 0, sizeof(ac->ctx_cfs));
        ac->ctx_type = HV_CTX_PUSH;
        ac->ctx_hovrel.hv_utxid = t->tx_oid;
        ac->ctx_hovrel.hv_ctxid = t->tx_id;
        const bool upload = hv_txn_isuf(t);
        const ov_u64 tid = t->tx_id, toid = t->tx_oid;
        if (upload)
            hv_txnq_enqueue(puq, t, 0);
        // The push handler counts what it pushed, per kind and in the total.
        const ov_u32 rc = hv_clog_do_process(t, &st);
        if (hv_push_is_retry(rc) || rc == HV_PUSH_POSTPUSH_FAIL) {
            if (upload) {
                // Through a queue of this call's own: the upload workers take
                // the journal's locks while they hold PUTXNQ, and the
                // journal's cleanup takes CLTXNQ under its own, so PUTXNQ is
                // never held together with CLTXNQ. Nor with the private
                // queue: the requeue holds CLTXNQ while it takes that one.
                std::vector<hv_txn_t *> held;
                {
                    ov::LockGuard pg(&puq->txq_lk);
                    while (hv_txn_t *x = hv_txnq_dequeue(puq, 1))
                        held.push_back(x);
                }
                hv_txnq_t back;
                hv_txnq_init_queue(&back, "REPLAY_PUTBACK");
                for (hv_txn_t *x : held)
                    hv_txnq_enqueue(&back, x, 0);
                hv_clog_requeue_txns(&back);
                hv_txnq_deinit_queue(&back, 0);
            } else {
                hv_txnq_enqueue_head(q, t, 0);
            }
            result = EINVAL;
            OV_ERROR(EINVAL,
                     "Pushdone processing failed after txn - %llu:%llu got rcode: 0x%04x. Exiting "
                     "clog replay",
                     (unsigned long long)tid, (unsigned long long)toid, (unsigned)rc);
            break;
        }
    }
    OV_INFO("Clog Replay Txn Stats: Total: %llu mkdir: %llu mkfile: %llu rmfile: %llu rmdir: %llu "
            "mvfile: %llu mvdir: %llu",
            (unsigned long long)st.tx_ntxn, (unsigned long long)st.tx_mkdir,
            (unsigned long long)st.tx_mkfile, (unsigned long long)st.tx_rmfile,
            (unsigned long long)st.tx_rmdir, (unsigned long long)st.tx_mvfile,
            (unsigned long long)st.tx_mvdir);
    return result;
}
