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
#include "hv_renpush.h"
#include "hv_uclog.h"
#include "hv_upkeep.h"
#include "ov_fault.h"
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

// One record that pass 5 (or a push-done) already took off its folder's
// lists, taken off the transaction into the claim; *zero tells whether this
// decrement emptied the transaction. Only the releaser sees such a record:
// no folder lists it any more.
bool claim_unlinked(hv_txn_t *t, hv_mimo_t *&slot, hv_logreplay_claim_t *c, int i, bool *zero)
{
    hv_mimo_t *m = slot;
    if (m == nullptr || !(m->m_flags & HV_MIMO_REPLAY_DROPPED))
        return false;
    c->c_pfid[i] = m->m_pfid;
    c->c_has[i] = true;
    c->c_dead[i] = m;
    m->m_cltxnp = nullptr;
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
// True when the record was dropped; *emptied when that drop took the
// transaction's last record, which makes its release the caller's (a kept
// record is its folder refresh's, and so is the release it brings).
bool settle(hv_txn_t *t, hv_mimo_t *m, bool *emptied)
{
    Parent p(m->m_pfid);
    if (p.alive()) {
        p.stale_if_last(t);
        return false;
    }
    if (hv_clog_drop_mimo(t, p.fb, m))
        *emptied = true;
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

void hv_logreplay_claim(hv_txn_t *t, hv_logreplay_claim_t *c)
{
    *c = hv_logreplay_claim_t{};
    bool zero = false;
    switch (hv_txn_type(t)) {
    case HV_LOG_UPLOAD_FILE:
    case HV_LOG_CREATE_DIR:
    case HV_LOG_DUPLOAD_FILE:
    case HV_LOG_UPLOAD_FILE_VAIN:
    case HV_LOG_DUPLOAD_FILE_VAIN:
        (void)claim_unlinked(t, t->tx_mvin, c, 0, &zero);
        c->c_release = t->tx_mcount.load() == 0;
        return;
    case HV_LOG_DELETE_FILE:
    case HV_LOG_DELETE_DIR:
        (void)claim_unlinked(t, t->tx_mvout, c, 0, &zero);
        c->c_release = t->tx_mcount.load() == 0;
        return;
    case HV_LOG_RENAME_FILE:
    case HV_LOG_RENAME_DIR:
        (void)claim_unlinked(t, t->tx_mvout, c, 0, &zero);
        (void)claim_unlinked(t, t->tx_mvin, c, 1, &zero);
        if (t->tx_flags & HV_TXN_KEPT_LNS) {
            c->c_release = t->tx_mcount.load() == 0;
            c->c_has[0] = c->c_has[1] = false;
        } else {
            c->c_release = zero;
        }
        return;
    default: OV_ASSERT(0);
    }
}

void hv_logreplay_release_claimed(hv_txn_t *t, hv_logreplay_claim_t *c)
{
    (void)OV_CRASH_POINT(HV_CP_REPLAY_CLAIMED);
    for (hv_mimo_t *&m : c->c_dead) {
        if (m != nullptr)
            hv_mimo_put(m);
        m = nullptr;
    }
    if (c->c_release)
        hv_clog_txdone(t, c->c_has[0] ? &c->c_pfid[0] : nullptr,
                       c->c_has[1] ? &c->c_pfid[1] : nullptr);
}

namespace {

// The head of `from` and its class; the head taken off unless it is to stay.
hv_txn_t *take_head(hv_txnq_t *from, bool finished_only, int *cls, hv_logreplay_claim_t *c)
    REQUIRES(from->txq_lk)
{
    if (from->txq_cnt == 0)
        return nullptr;
    hv_txn_t *t = hv_txnq_first_element(from);
    *cls = hv_clog_classify_txn(t);
    if (finished_only && *cls >= 2)
        return t;
    (void)hv_txnq_dequeue(from, 1);
    if (*cls == 0 || *cls == 2)
        hv_logreplay_claim(t, c);
    t->tx_rtaken.store(true);
    return t;
}

}  // namespace

hv_txn_t *hv_logreplay_take(hv_txnq_t *q, bool finished_only, int *cls, hv_logreplay_claim_t *c)
{
    hv_txnq_t *cq = &hv_gctx->hvt_cltxnq;
    *c = hv_logreplay_claim_t{};
    ov::LockGuard g(&cq->txq_lk);
    if (q == cq)
        return take_head(cq, finished_only, cls, c);
    ov::LockGuard qg(&q->txq_lk);
    return take_head(q, finished_only, cls, c);
}

void hv_logreplay_drop_lns_origin(hv_txn_t *t)
{
    // The push's pre-push, which drops the local namespace's record of a
    // file it uploads out of there, ran before the restart: done here
    // instead, or that record, a temporary name's, would stay at the head of
    // its folder and stop every refresh from releasing what follows.
    hv_mimo_t *out = t->tx_mvout, *in = t->tx_mvin;
    if (out != nullptr && out->m_state == HV_MSTATE_LNS && in != nullptr &&
        !(in->m_flags & HV_MIMO_TMPFILE))
        hv_clog_rf_drop_lns_origin(out);
}

void hv_logreplay_done_pending_ufcd(hv_txn_t *t)
{
    if ((t->tx_flags & (HV_TXN_TRANSFORMED | HV_TXN_RF_CNS2LNS)) && t->tx_mvout != nullptr) {
        hv_logreplay_drop_lns_origin(t);
        hv_clog_drop_mimo(t, nullptr, t->tx_mvout);
    }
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
    bool emptied = false;
    if (!settle(t, m, &emptied))
        return;
    hv_clog_txdone(t, &pfid, nullptr);
}

void hv_logreplay_done_pending_dfdd_lns(hv_txn_t *t)
{
    cfs_id_t opfid{}, ipfid{};
    hv_mimo_t *mo = t->tx_mvout, *mi = t->tx_mvin;
    const bool out = mo != nullptr, in = mi != nullptr;
    // Released here when it holds no record, or when a drop here took its
    // last one; a record kept on a live folder leaves the release to that
    // folder's refresh, and the transaction is not looked at again.
    bool emptied = !out && !in;
    if (out) {
        opfid = mo->m_pfid;
        (void)settle(t, mo, &emptied);
    }
    if (in) {
        ipfid = mi->m_pfid;
        Parent p(ipfid);
        if (p.alive()) {
            (void)hv_clog_detach_mimo_from_txn(t, p.fb, mi, 1, &emptied);
        } else if (hv_clog_drop_mimo(t, p.fb, mi)) {
            emptied = true;
        }
    }
    if (emptied)
        hv_clog_txdone(t, out ? &opfid : nullptr, in ? &ipfid : nullptr);
}

void hv_logreplay_done_pending_rfrd(hv_txn_t *t)
{
    if (t->tx_flags & HV_TXN_KEPT_LNS) {
        hv_clog_txdone(t, nullptr, nullptr);
        return;
    }
    cfs_id_t opfid{}, ipfid{};
    hv_mimo_t *mo = t->tx_mvout, *mi = t->tx_mvin;
    const bool out = mo != nullptr, in = mi != nullptr;
    // As in the local-namespace form above: released here only when it holds
    // no record or a drop here took its last one.
    bool emptied = !out && !in;
    if (out) {
        opfid = mo->m_pfid;
        (void)settle(t, mo, &emptied);
    }
    if (in) {
        ipfid = mi->m_pfid;
        (void)settle(t, mi, &emptied);
    }
    if (emptied)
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
        int cls = 3;
        hv_logreplay_claim_t claim;
        hv_txn_t *t = hv_logreplay_take(q, !recover, &cls, &claim);
        if (t == nullptr)
            break;
        if (cls >= 2 && !recover)
            return 0;  // the cloud-log worker goes on from here
        if (cls == 0) {
            hv_logreplay_release_claimed(t, &claim);
            continue;
        }
        if (cls == 1) {
            hv_logreplay_done_pending(t);
            continue;
        }
        if (cls == 2) {
            hv_logreplay_release_claimed(t, &claim);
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
