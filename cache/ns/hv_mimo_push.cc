// Push marks and purges of pending changes (hv_mimo.h): re-keying the
// records of a pushed operation, dropping those the cloud now reflects, and
// the clean-up at shut-down. The caller holds the folder; tx_mcount is
// changed only atomically because the cloud-log release reads it.
#include <algorithm>
#include <cstring>

#include "hv_clogdone.h"
#include "hv_logrt.h"
#include "hv_ctx.h"
#include "hv_datadel.h"
#include "hv_datafs.h"
#include "hv_datamv.h"
#include "hv_fbuf.h"
#include "hv_mimo.h"
#include "hv_rfloc.h"
#include "hv_txn.h"
#include "hv_uclog.h"
#include "ov_logging_common.h"
#include "ov_utf8.h"

namespace {

inline hv_mimo_t *chain_head(hv_fbuf_t *fb) { return hv_mimohd_node(&fb->fb_mimo); }

inline bool id_eq(const cfs_id_t *a, const cfs_id_t *b) { return hv_cfs_id_compare(a, b) == 0; }

inline bool named(const hv_mimo_t *m, const char *name)
{
    return ov_utf8_strcasecmp(m->m_cfp->mp_name, name) == 0;
}

bool deiniting()
{
    if (!hv_gctx)
        return false;
    ov::LockGuard g(&hv_gctx->hvt_lock);
    return hv_gctx->hvt_health.hvh_opmode == HV_OPMODE_DEINITING;
}

// A transaction rebuilt by the replay still waits for the cloud-log worker
// while it is queued. The worker takes its batches off CLTXNQ, and puts
// them back, under that queue's lock, and the user log marks what it hands
// over there under it too: read under it, a transaction passing between
// CLTXNQ and a batch is always seen on one of them, never in between. The
// worker (or the replay's pass) takes it off for good under that lock too,
// deciding there who releases it, and marks it taken: from then on it is
// not asked where it is, which PUTXNQ's lock, not this one, would answer.
// Queue locks come after the folder's.
bool replayed_and_queued(hv_txn_t *t)
{
    hv_txnq_t *cq = &hv_gctx->hvt_cltxnq;
    ov::LockGuard g(&cq->txq_lk);
    if (t->tx_rtaken.load())
        return false;
    return (t->tx_flags & HV_TXN_REPLAYED) && hv_txn_ring_t::linked(t);
}

// The clash name goes into the entry's own name room, cut on a character
// boundary should the room be smaller (it has 40 spare bytes for it).
void set_name(hv_mimo_t *m, const char *name)
{
    if (!name)
        return;
    hv_cfp_set_name(m->m_cfp, name);
}

// A work list of one call, on m_next/m_prev with a local sentinel.
struct WorkList {
    hv_mimohd_t hd{};
    WorkList() { hd.m_next = hd.m_prev = hv_mimohd_node(&hd); }
    hv_mimo_t *head() { return hv_mimohd_node(&hd); }
    void push(hv_mimo_t *m)
    {
        hv_mimo_t *h = head();
        m->m_next = h;
        m->m_prev = h->m_prev;
        h->m_prev->m_next = m;
        h->m_prev = m;
        hd.m_count++;
    }
    template <class F>
    void each(F f)
    {
        ov_u32 i = 0;
        for (hv_mimo_t *m = hd.m_next; m != head(); m = m->m_next)
            f(m, i++);
    }
    // Every member's work links back to null.
    ~WorkList()
    {
        for (hv_mimo_t *m = hd.m_next, *n; m != head(); m = n) {
            n = m->m_next;
            m->m_next = m->m_prev = nullptr;
        }
    }
};

void rekey(const cfs_id_t *og, const cfs_id_t *oe, const cfs_id_t *ng, const cfs_id_t *ne)
{
    if (hv_rfloc_updt_key(og, oe, ng, ne, __FILE_NAME__, __LINE__) != 0)
        hv_set_opmode_rdonly(HV_OPA_MEMALLOC_ERROR);
}

void unlink_any(hv_fbuf_t *fb, hv_mimo_t *m)
{
    if (hv_mimo_is_mvin(m))
        hv_mimo_remove_mvin(fb, m);
    else
        hv_mimo_remove_mvout(fb, m);
}

// Cuts the tie between a record and its transaction; true when that was the
// transaction's last linked record.
bool detach_txn(hv_mimo_t *m)
{
    hv_txn_t *t = m->m_cltxnp;
    if (!t)
        return false;
    if (t->tx_mvin == m)
        t->tx_mvin = nullptr;
    if (t->tx_mvout == m)
        t->tx_mvout = nullptr;
    m->m_cltxnp = nullptr;
    return t->tx_mcount.fetch_sub(1) == 1;
}

// Frees a record dropped before its transaction's end, leaving nothing that
// points at it: the records continuing it (a rename's move-in, a later
// version of the file) lose their link, and a transaction still carrying it
// lets it go. That transaction's own completion releases it once nothing is
// left on it. A rename's move-in in another folder is found through the
// transaction only: that folder is not held here.
void free_early(hv_fbuf_t *fb, hv_mimo_t *p)
{
    hv_mimo_t *h = chain_head(fb);
    for (hv_mimo_t *m = h->m_fnext; m != h; m = m->m_fnext)
        if (m->m_from == p)
            m->m_from = nullptr;
    if (hv_txn_t *t = p->m_cltxnp; t != nullptr && t->tx_mvin != nullptr && t->tx_mvin->m_from == p)
        t->tx_mvin->m_from = nullptr;
    unlink_any(fb, p);
    (void)detach_txn(p);
    hv_mimo_put(p);
}

}  // namespace

// ---- push marks ---------------------------------------------------------------

void hv_mimo_mark_push_file(hv_fbuf_t *fb, hv_mimo_t *a, const cfs_id_t *ngid, const cfs_id_t *neid,
                            ov_u32 state, const char *clash, int nopatch)
{
    const cfs_id_t g = a->m_cfp->mp_id, e = a->m_cfp->mp_rev, ng = *ngid, ne = *neid;
    const bool cns2lns = a->m_from && (a->m_flags & HV_MIMO_RENAME_IN) &&
                         (a->m_flags & HV_MIMO_TMPFILE) &&
                         !id_eq(&a->m_cfp->mp_id, &a->m_from->m_cfp->mp_id);
    const bool cloudname = (a->m_flags & HV_MIMO_CLASH_NAME) != 0;
    // The anchor's name as it was: the clash name replaces it only at the end.
    char aname[HV_CFP_NAMEMAX + 1];
    ov_utf8_copy_cut(aname, a->m_cfp->mp_name, sizeof(aname));
    auto propagate_name = [&](hv_mimo_t *m) {
        if (cloudname && named(m, aname)) {
            m->m_flags |= HV_MIMO_CLASH_NAME;
            set_name(m, clash);
        }
    };

    WorkList idl, gidl, eidl;
    hv_mimo_t *h = chain_head(fb);
    for (hv_mimo_t *m = a->m_fnext; m != h; m = m->m_fnext) {
        if (!hv_cfs_id_is_null(&m->m_dgid) && id_eq(&m->m_dgid, &g))
            m->m_dgid = ng;
        const cfs_path_t *c = m->m_cfp;
        if (id_eq(&c->mp_id, &g) && (id_eq(&c->mp_rev, &e) || id_eq(&c->mp_rev, &ne)))
            idl.push(m);
        else if (id_eq(&c->mp_id, &g))
            gidl.push(m);
        else if (id_eq(&c->mp_rev, &e))
            eidl.push(m);
    }

    idl.each([&](hv_mimo_t *m, ov_u32) {
        cfs_path_t *c = m->m_cfp;
        if (!cns2lns) {
            rekey(&c->mp_id, &c->mp_rev, &ng, &ne);
            c->mp_id = ng;
        } else {
            rekey(&c->mp_id, &c->mp_rev, &c->mp_id, &ne);
        }
        c->mp_rev = ne;
        if (state == HV_MSTATE_DCFS) {
            m->m_altgid = ng;
            m->m_alteid = ne;
        }
        m->m_state = state;
        propagate_name(m);
    });

    gidl.each([&](hv_mimo_t *m, ov_u32 i) {
        cfs_path_t *c = m->m_cfp;
        if (!cns2lns) {
            (void)hv_transient_link_path(&c->mp_id, &c->mp_rev, &ng);
            rekey(&c->mp_id, &c->mp_rev, &ng, &c->mp_rev);
            c->mp_id = ng;
        }
        if (state == HV_MSTATE_DCFS)
            m->m_altgid = ng;
        // The first later version is now based on the pushed one.
        if (i == 0)
            m->m_pveid = ne;
        m->m_state = state - 1;
        propagate_name(m);
        if (nopatch)
            m->m_flags |= HV_MIMO_NO_PATCH;
    });

    eidl.each([&](hv_mimo_t *m, ov_u32) {
        cfs_path_t *c = m->m_cfp;
        if (hv_mimo_is_mvin(m)) {
            (void)hv_lns_rename_file(&c->mp_id, &e, &ng, &ne, state);
            (void)hv_eidmap_create_entry(&c->mp_id, &e, &ne, __FILE_NAME__, __LINE__);
        }
        rekey(&c->mp_id, &e, &c->mp_id, &ne);
        c->mp_rev = ne;
        if (state == HV_MSTATE_DCFS) {
            m->m_altgid = ng;
            m->m_alteid = ne;
        }
        m->m_state = state;
    });

    cfs_path_t *c = a->m_cfp;
    if (!cns2lns) {
        rekey(&g, &e, &ng, &ne);
        c->mp_id = ng;
        c->mp_rev = ne;
        if (cloudname)
            set_name(a, clash);
    } else {
        if (!id_eq(&e, &ne))
            (void)hv_lns_rename_file(&g, &e, &ng, &ne, state);
        rekey(&g, &e, &g, &ne);
        c->mp_rev = ne;
    }
    if (state == HV_MSTATE_DCFS) {
        a->m_altgid = ng;
        a->m_alteid = ne;
    }
    a->m_state = state;
}

void hv_mimo_mark_push_dir(hv_fbuf_t *fb, hv_mimo_t *a, const cfs_id_t *ngid, ov_u32 state,
                           const char *clash, int nopatch)
{
    const cfs_id_t g = a->m_cfp->mp_id;
    const bool cloudname = (a->m_flags & HV_MIMO_CLASH_NAME) != 0;
    if (cloudname)
        set_name(a, clash);
    WorkList wl;
    hv_mimo_t *h = chain_head(fb);
    for (hv_mimo_t *m = a->m_fnext; m != h; m = m->m_fnext)
        if (id_eq(&m->m_cfp->mp_id, &g))
            wl.push(m);
    wl.each([&](hv_mimo_t *m, ov_u32) {
        // A rename carries a name of its own choosing, not the clash name.
        if (cloudname && !(m->m_flags & (HV_MIMO_RENAME_IN | HV_MIMO_RENAME_OUT))) {
            m->m_flags |= HV_MIMO_CLASH_NAME;
            set_name(m, clash);
        }
        m->m_cfp->mp_id = *ngid;
        m->m_state = state;
        if (nopatch)
            m->m_flags |= HV_MIMO_NO_PATCH;
    });
    a->m_cfp->mp_id = *ngid;
    if (cloudname)
        set_name(a, clash);
    a->m_state = state;
}

void hv_mimo_update_pfid(hv_fbuf_t *fb, int nopatch)
{
    hv_mimo_t *h = chain_head(fb);
    for (hv_mimo_t *m = h->m_fnext; m != h; m = m->m_fnext) {
        m->m_pfid = fb->fb_fid;
        if (nopatch)
            m->m_flags |= HV_MIMO_NO_PATCH;
    }
}

// ---- purges -------------------------------------------------------------------

void hv_purge_mimo_txid(hv_fbuf_t *fb, ov_u64 txid)
{
    hv_mimo_t *h = chain_head(fb);
    hv_mimo_t *m = h->m_fnext;
    while (m != h && m->m_utxid < txid)
        m = m->m_fnext;
    if (m == h || m->m_utxid != txid)
        return;
    free_early(fb, m);
}

void hv_mimo_adjust_flags(hv_fbuf_t *fb, hv_mimo_t *m)
{
    hv_mimo_t *n = hv_mimo_find_next(fb, m);
    if (!n)
        return;
    n->m_from = nullptr;
    n->m_flags |= HV_MIMO_FROM_LIST;
    if (m->m_flags & HV_MIMO_REPLACES_DEL)
        n->m_flags |= HV_MIMO_REPLACED_DEL;
}

ov_u32 hv_mimo_clear_list(hv_fbuf_t *fb, hv_txnq_t *q, ov_u64 dropto)
{
    const bool all = dropto == HV_MIMO_DROP_ALL;
    const bool deinit = deiniting();
    char fidtext[37];
    hv_cfs_id_tostr(&fb->fb_fid, fidtext);
    auto enqueue = [&](hv_txn_t *t) {
        OV_DEBUG(0, "Enqueueing clog txn: %llu (pfb: %s:%s) for release due to %s",
                 (unsigned long long)t->tx_id, fb->fb_path, fidtext,
                 deinit ? "deinit" : "parent refresh");
        hv_txnq_enqueue(q, t, 0);
    };
    ov_u32 count = 0;
    hv_mimo_t *h = chain_head(fb);
    for (hv_mimo_t *m = h->m_fnext; m != h && m->m_utxid <= dropto; m = h->m_fnext) {
        hv_txn_t *t = m->m_cltxnp;
        // A record without a transaction waits for the end of the cache,
        // unless its push is known done (a move-out the start-up walk made
        // again for a released rename): nothing else would ever take it.
        const bool waits = !t && !(m->m_flags & HV_MIMO_LNS_PUSHED);
        if (!all && !deinit &&
            ((m->m_flags & HV_MIMO_TMPFILE) || m->m_state == HV_MSTATE_SNS || waits))
            break;
        if (t && replayed_and_queued(t))
            break;
        if (hv_mimo_is_mvin(m)) {
            if (!all)
                hv_mimo_adjust_flags(fb, m);
            hv_mimo_remove_mvin(fb, m);
        } else {
            hv_mimo_remove_mvout(fb, m);
        }
        if ((m->m_state == HV_MSTATE_LNS && !(m->m_flags & HV_MIMO_LNS_TO_CNS)) || !t) {
            // Freed now: its transaction must not keep pointing at it, and
            // must still reach its release when this was its last record;
            // nor may a later record of the folder that continues it.
            hv_mimo_part_followers(&fb->fb_mimo, m);
            if (detach_txn(m))
                enqueue(t);
            hv_mimo_put(m);
        } else {
            if (hv_mimo_is_mvin(m) && (m->m_cfp->mp_flags & HV_CFP_FILE) &&
                (m->m_flags & (HV_MIMO_CREATE | HV_MIMO_RENAME_IN)))
                (void)hv_rfloc_remove(&m->m_cfp->mp_id, &m->m_cfp->mp_rev, __FILE_NAME__, __LINE__);
            m->m_flags |= HV_MIMO_DROPPED;
            ov_u32 left = t->tx_mcount.fetch_sub(1) - 1;
            OV_DEBUG(0, "Mark the MIMOs of transaction - %llu:%llu as deferred-free, mcount %d",
                     (unsigned long long)t->tx_id, (unsigned long long)t->tx_oid, (int)left);
            if (left == 0)
                enqueue(t);
        }
        count++;
    }
    return count;
}

ov_u32 hv_purge_mimo_refresh(hv_fbuf_t *fb, ov_u64 dropto)
{
    hv_txnq_t q;
    hv_txnq_init_queue(&q, "RELEASEQ");
    ov_u32 count = hv_mimo_clear_list(fb, &q, dropto);
    ov_u64 oid = 0;
    ov_u32 queued;
    {
        ov::LockGuard g(&q.txq_lk);
        queued = q.txq_cnt;
        if (queued > 0)
            oid = hv_txnq_last_element(&q)->tx_oid;
    }
    if (queued > 0) {
        hv_clog_done(&q);
        fb->fb_reftxid = oid;
    } else if (fb->fb_mimo.m_count == 0 && fb->fb_mvin.m_count == 0 && fb->fb_mvout.m_count == 0) {
        fb->fb_reftxid = std::max(fb->fb_reftxid, std::min(dropto, fb->fb_cdonetxid));
    } else {
        fb->fb_reftxid = dropto;
    }
    hv_txnq_deinit_queue(&q, 0);
    return count;
}

ov_u32 hv_purge_mimo_historic_lns(hv_fbuf_t *fb)
{
    const ov_u64 first = hv_ulog_first_txid();
    ov_u32 count = 0;
    hv_mimo_t *h = chain_head(fb);
    for (hv_mimo_t *m = h->m_fnext, *n; m != h; m = n) {
        n = m->m_fnext;
        if (m->m_utxid >= first)
            continue;
        unlink_any(fb, m);
        hv_mimo_put(m);
        count++;
    }
    return count;
}

ov_u32 hv_purge_mimo_postpush_err(hv_fbuf_t *fb)
{
    hv_txnq_t q;
    hv_txnq_init_queue(&q, "PERR_RELEASEQ");
    ov_u32 count = 0;
    hv_mimo_t *h = chain_head(fb);
    for (hv_mimo_t *m = h->m_fnext, *n; m != h; m = n) {
        n = m->m_fnext;
        hv_txn_t *t = m->m_cltxnp;
        if (!t && !(m->m_flags & HV_MIMO_LNS_PUSHED))
            break;
        if (t && !(t->tx_flags & HV_TXN_PPERR_DROP))
            continue;
        unlink_any(fb, m);
        if (detach_txn(m)) {
            OV_DEBUG(0,
                     "Enqueueing clog txn: %llu for release either due to deinit or after CFFL "
                     "refresh of parent folder.",
                     (unsigned long long)t->tx_id);
            hv_txnq_enqueue(&q, t, 0);
        }
        hv_mimo_put(m);
        count++;
    }
    bool queued;
    {
        ov::LockGuard g(&q.txq_lk);
        queued = q.txq_cnt > 0;
    }
    if (queued)
        hv_clog_done(&q);
    hv_txnq_deinit_queue(&q, 0);
    return count;
}

// ---- CNS-out move-outs ------------------------------------------------------------

void hv_mimo_drop_cnsout_byid(hv_fbuf_t *fb, hv_mimo_t *m, const cfs_id_t *id)
{
    hv_mimo_t *h = chain_head(fb);
    hv_mimo_t *p = hv_mimo_find_prev_mvout_byid(fb, m, id);
    while (p && !(p->m_flags & HV_MIMO_CNS_OUT))
        p = p->m_fprev == h ? nullptr : hv_mimo_find_prev_mvout_byid(fb, p->m_fprev, id);
    if (!p)
        return;
    free_early(fb, p);
}

void hv_mimo_drop_cnsout_byname(hv_fbuf_t *fb, hv_mimo_t *m)
{
    const char *name = m->m_cfp->mp_name;
    hv_mimo_t *p = hv_mimo_find_prev_mvout_byname(fb, m, name);
    while (p && !(p->m_flags & HV_MIMO_CNS_OUT))
        p = hv_mimo_find_prev_mvout_byname(fb, p, name);
    if (!p)
        return;
    free_early(fb, p);
}

hv_mimo_t *hv_mimo_get_next_cnsout(hv_fbuf_t *fb, hv_mimo_t *m)
{
    hv_mimo_t *p = hv_mimo_find_next_mvout(fb, m);
    while (p && !(p->m_flags & HV_MIMO_CNS_OUT))
        p = hv_mimo_find_next_mvout(fb, p);
    return p;
}

hv_mimo_t *hv_mimo_get_prev_cnsout_byname(hv_fbuf_t *fb, hv_mimo_t *m)
{
    const char *name = m->m_cfp->mp_name;
    hv_mimo_t *p = hv_mimo_find_prev_mvout_byname(fb, m, name);
    while (p && !((p->m_flags & HV_MIMO_CNS_OUT) && p->m_state == HV_MSTATE_DCFS))
        p = hv_mimo_find_prev_mvout_byname(fb, p, name);
    return p;
}

// ---- the operation's path ---------------------------------------------------------

const char *hv_get_path_from_mimo(const hv_mimo_t *m)
{
    if (!m) {
        OV_INFO("Mimo is NULL !!");
        return nullptr;
    }
    const hv_txn_t *t = m->m_cltxnp;
    if (!t || !t->tx_logdata)
        return nullptr;
    const ov_u8 *rec = t->tx_logdata;
    ov_u32 typ;
    memcpy(&typ, rec, sizeof(typ));
    ov_u32 slen = 0;
    switch (typ) {
    case HV_LOG_UPLOAD_FILE: return (const char *)rec + sizeof(hv_log_ufhdr_t);
    case HV_LOG_CREATE_DIR: return (const char *)rec + sizeof(hv_log_cdhdr_t);
    case HV_LOG_DELETE_FILE: return (const char *)rec + sizeof(hv_log_dfhdr_t);
    case HV_LOG_DELETE_DIR: return (const char *)rec + sizeof(hv_log_ddhdr_t);
    case HV_LOG_RENAME_FILE:
        // A move-in is the destination, which follows the source path.
        if (hv_mimo_is_mvin(m))
            memcpy(&slen, rec + offsetof(hv_log_rfhdr_t, rf_slen), sizeof(slen));
        return (const char *)rec + sizeof(hv_log_rfhdr_t) + slen;
    case HV_LOG_RENAME_DIR:
        if (hv_mimo_is_mvin(m))
            memcpy(&slen, rec + offsetof(hv_log_rdhdr_t, rd_slen), sizeof(slen));
        return (const char *)rec + sizeof(hv_log_rdhdr_t) + slen;
    default: OV_ASSERT(typ >= HV_LOG_UPLOAD_FILE && typ <= HV_LOG_RENAME_DIR); return nullptr;
    }
}

// The calls the metadata cache makes on the records (hv_fbmimo.h).
const hv_meta_mimoops_t hv_ns_meta_mimo_ops = {
    hv_purge_mimo_refresh,  hv_purge_mimo_postpush_err, hv_purge_mimo_historic_lns,
    hv_mimo_find_mvin_byid, hv_mimo_find_mvout_byid,    hv_mimo_find_next_difftxid,
};
