// Whole-file uploads pushed in parallel and completed in cloud-log order.
//
// The cloud-log worker gathers a run of upload transactions on PUTXNQ; the
// scheduler starts their pushes as weighted work items on the
// PARALLEL_UPLOAD pool. A finished item applies its own results and those
// parked behind it when its transaction is first on PUTXNQ, else parks its
// results on its predecessor. All completion runs under the PUTXNQ lock,
// so results reach the store strictly in cloud-log order.
//
// Lock order: PUTXNQ, then the batch lock, then a predecessor's parked
// queue, then the local TEMP_PDVAINQ; the batch lock is never held while
// PUTXNQ is taken.
#include <cerrno>
#include <cstdio>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <cstdlib>
#include <cstring>

#include "hv_apictx.h"
#include "hv_dan.h"
#include "hv_datafs_common.h"
#include "hv_gbupdt.h"
#include "hv_gfl.h"
#include "hv_host.h"
#include "hv_mimo.h"
#include "hv_datastat.h"
#include "hv_dufrec.h"
#include "hv_push.h"
#include "hv_pushcb.h"
#include "hv_tunables.h"
#include "ov_fault.h"
#include "ov_logging_common.h"
#include "ov_tpool.h"

namespace {

constexpr ov_u32 PENDING = 4092;
constexpr ov_size PATHBUF = 5000;

thread_local char tls_path_scratchpad[PATHBUF];

// The transactions that took a hold on their parent in the running batch,
// each with the id its parent had then: completion and the end of the batch
// release those holds and no others. Guarded by the PUTXNQ lock.
std::unordered_map<const hv_txn_t *, cfs_id_t> g_held;
// The parents a push-done of the batch gave a new id, old id first: the
// folder was renumbered in place, or its holds went over to the folder
// already cached under the new id. A hold taken under the old id is
// released under the new one. Guarded by the PUTXNQ lock.
std::vector<std::pair<cfs_id_t, cfs_id_t>> g_renumbered;

struct BatchCtx {
    ov_lock_t lock;
    ov_cv_t waitcv;
    ov_u32 tc GUARDED_BY(lock) = 0;
    ov_u32 status GUARDED_BY(lock) = 0;
};

struct WorkItem {
    hv_txn_t *txnp;
    BatchCtx *ctx;
    ov_u32 fchunks;
    ov_u32 rcode;
    ov_u32 tno;
};

// A rename made into an upload carries its rename record: the file's path
// is its destination.
const hv_log_cmnhdr_t *cmn_of(const hv_txn_t *t) { return hv_dufrec_of(t).cmn; }
const char *path_of(const hv_txn_t *t) { return hv_dufrec_of(t).path; }
ov_u64 size_of(const hv_txn_t *t) { return hv_dufrec_of(t).size; }
hv_pd_ctx_t *pd_of(hv_txn_t *t) { return static_cast<hv_pd_ctx_t *>(t->tx_priv); }

bool deiniting() { return hv_get_opmode() == HV_OPMODE_DEINITING; }

bool hold_parent(const cfs_id_t *pfid, int delta)
{
    hv_fbuf_t *fb =
        hv_getfb_byfid(pfid, 1, nullptr, HV_LK_DELETED | HV_LK_ORPHANED, __FILE_NAME__, __LINE__);
    if (fb == nullptr)
        return false;
    if (delta > 0)
        fb->fb_holdcnt++;
    else if (fb->fb_holdcnt > 0)
        fb->fb_holdcnt--;
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    return true;
}

// One hold on `t`'s parent `pfid`, kept in the batch's list.
void take_hold(const hv_txn_t *t, const cfs_id_t &pfid)
{
    if (hold_parent(&pfid, +1))
        g_held[t] = pfid;
}

// Releases the hold `t` took in this batch, if it took one, on the folder
// that carries it now.
void release_hold(const hv_txn_t *t)
{
    auto it = g_held.find(t);
    if (it == g_held.end())
        return;
    cfs_id_t fid = it->second;
    g_held.erase(it);
    // A renumbering is never undone within a batch: one pass in order
    // follows a chain of them.
    for (const auto &[from, to] : g_renumbered)
        if (hv_cfs_id_compare(&from, &fid) == 0)
            fid = to;
    hold_parent(&fid, -1);
}

// Appends `t` and what was parked behind it to its predecessor's parked
// queue.
void park_behind(hv_txnq_t *puq, hv_txn_t *t) REQUIRES(puq->txq_lk)
{
    hv_txn_t *pred = puq->txq_head.prev(t);
    OV_ASSERT(pred != nullptr);
    hv_txnq_remove_element(puq, t);
    t->tx_flags |= HV_TXN_PDPARKED;
    ov::LockGuard pg(&pred->tx_pdvainq->txq_lk);
    hv_txnq_enqueue(pred->tx_pdvainq, t, 1);
    ov::LockGuard og(&t->tx_pdvainq->txq_lk);
    hv_txnq_append_queue(pred->tx_pdvainq, t->tx_pdvainq);
}

hv_pduf_t *save(hv_pd_ctx_t *pd, const cfs_id_t *ngid, const cfs_id_t *neid, const cfs_id_t *npfid,
                const char *name, ov_u32 rcode)
{
    if (pd->pd_save_rec == nullptr)
        pd->pd_save_rec = static_cast<hv_pduf_t *>(calloc(1, sizeof(hv_pduf_t)));
    hv_pduf_t *s = pd->pd_save_rec;
    if (s == nullptr)
        return nullptr;
    s->pduf_rcode = rcode;
    s->pduf_newgid = ngid ? *ngid : cfs_id_t{};
    s->pduf_neweid = neid ? *neid : cfs_id_t{};
    s->pduf_newpfid = npfid ? *npfid : cfs_id_t{};
    snprintf(s->pduf_nmclash, sizeof(s->pduf_nmclash), "%s", name ? name : "");
    return s;
}

void drop_saved(hv_pd_ctx_t *pd)
{
    if (pd != nullptr) {
        free(pd->pd_save_rec);
        pd->pd_save_rec = nullptr;
    }
}

// Post-push of one transaction with its saved results.
ov_u32 postpush_saved(hv_txn_t *t)
{
    hv_pd_ctx_t *pd = pd_of(t);
    OV_ASSERT(pd != nullptr && pd->pd_save_rec != nullptr);
    hv_pduf_t s = *pd->pd_save_rec;
    drop_saved(pd);
    const cfs_id_t pfid = t->tx_mvin->m_pfid;
    bool npcached = false;
    ov_u32 rc = hv_clog_uf_postpush(t, &s.pduf_newgid, &s.pduf_neweid, &s.pduf_newpfid, &npcached,
                                    s.pduf_nmclash[0] ? s.pduf_nmclash : nullptr, s.pduf_rcode);
    if (npcached && !hv_cfs_id_is_null(&s.pduf_newpfid) &&
        hv_cfs_id_compare(&s.pduf_newpfid, &pfid) != 0)
        g_renumbered.emplace_back(pfid, s.pduf_newpfid);
    return rc;
}

// The parked transactions behind `t` in order, after `t` completed:
// reduced ones complete, the others apply their saved results. What is
// left after a failed one goes back to the head of PUTXNQ.
ov_u32 complete_parked(hv_txnq_t *puq, hv_txnq_t *tmp, ov_u32 rc) REQUIRES(puq->txq_lk)
{
    // Each is taken off under the queue's lock and completed outside it:
    // completion takes folder locks, which come before queue locks.
    while (rc != HV_PUSH_PDFAILED) {
        hv_txn_t *p;
        {
            ov::LockGuard tg(&tmp->txq_lk);
            p = tmp->txq_cnt ? hv_txnq_first_element(tmp) : nullptr;
            if (p != nullptr)
                hv_txnq_remove_element(tmp, p);
        }
        if (p == nullptr)
            break;
        p->tx_flags &= ~HV_TXN_PDPARKED;
        const cfs_id_t pfid = p->tx_mvin->m_pfid;
        if (p->tx_flags & HV_TXN_COMPLETED) {
            hv_fbuf_t *fb = hv_getfb_byfid(&pfid, 1, nullptr, HV_LK_DELETED | HV_LK_ORPHANED,
                                           __FILE_NAME__, __LINE__);
            if (fb != nullptr) {
                hv_clog_drop_mimo(p, fb, p->tx_mvin);
                hv_putfb(fb, __FILE_NAME__, __LINE__);
            }
            release_hold(p);
            hv_clog_txdone(p, &pfid, nullptr);
            rc = HV_PUSH_REDUCED;
            continue;
        }
        rc = postpush_saved(p);
        release_hold(p);
    }
    ov::LockGuard tg(&tmp->txq_lk);
    if (tmp->txq_cnt != 0)
        hv_txnq_prepend_queue(puq, tmp);
    return rc;
}

ov_u32 push_one(hv_txn_t *t)
{
    hv_pd_ctx_t *pd = pd_of(t);
    cfs_id_t ngid{}, neid{}, npfid{};
    char name[HV_CFNAME_LEN] = {};
    hv_clog_uf_dopush(t, &ngid, &neid, &npfid, name);
    if (OV_CRASH_POINT(HV_CP_PUSH_ANSWER) != 0)
        return HV_PUSH_RETRY;
    hv_cfsreq_t *req = hv_api_lctx.ctx_cfs.cfs_req;
    ov_u32 rc = hv_last_rcode(req);
    if (hv_push_is_retry(rc)) {
        t->tx_flags |= HV_TXN_REQUEUED;
        if (pd->pd_req[0].req_id[0] == '\0')
            pd->pd_req[0] = req[0];
        OV_WARN("File could not upload to the cloud with rcode %x. Operation will be retried later",
                rc);
        return rc;
    }
    int last = 0;
    while (last + 1 < HV_NCFSREQ && req[last + 1].req_res.res_rcode != 0)
        last++;
    if (pd->pd_req[0].req_id[0] == '\0') {
        pd->pd_req[0] = req[0];
        if (last != 0)
            pd->pd_req[1] = req[last];
    } else {
        pd->pd_req[1] = req[last];
    }
    // Kept until the transaction is first on PUTXNQ.
    while (save(pd, &ngid, &neid, &npfid, name, rc) == nullptr)
        OV_ERROR(ENOMEM, "Cannot allocate space for uf private area.");
    return rc;
}

void uf_push(void *args, void * /*stats*/, void * /*priv*/)
{
    auto *wi = static_cast<WorkItem *>(args);
    hv_txn_t *t = wi->txnp;
    ov_u32 rc;
    (void)OV_CRASH_POINT(HV_CP_UF_ITEM);
    if (t->tx_flags & HV_TXN_PDPARKED) {
        // Pushed before: its saved results wait for their turn.
        rc = pd_of(t)->pd_save_rec ? pd_of(t)->pd_save_rec->pduf_rcode : HV_PUSH_RETRY;
    } else if (deiniting()) {
        // The shut-down began while the item waited for a worker: its upload
        // is left for the next start, as a retry.
        rc = HV_PUSH_RETRY;
    } else {
        rc = push_one(t);
    }
    if (!hv_push_is_retry(rc)) {
        hv_txnq_t *puq = &hv_gctx->hvt_putxnq;
        ov::LockGuard g(&puq->txq_lk);
        if (hv_txnq_first_element(puq) == t) {
            hv_txnq_t tmp;
            hv_txnq_init_queue(&tmp, "TEMP_PDVAINQ");
            {
                ov::LockGuard pg(&t->tx_pdvainq->txq_lk);
                ov::LockGuard tg(&tmp.txq_lk);
                hv_txnq_append_queue(&tmp, t->tx_pdvainq);
            }
            hv_txnq_remove_element(puq, t);
            t->tx_flags &= ~HV_TXN_PDPARKED;
            rc = postpush_saved(t);
            release_hold(t);
            rc = complete_parked(puq, &tmp, rc);
            hv_txnq_deinit_queue(&tmp, 0);
        } else {
            park_behind(puq, t);
        }
    }
    ov::LockGuard bg(&wi->ctx->lock);
    wi->rcode = rc;
    wi->ctx->status |= 1u << wi->tno;
    wi->ctx->tc--;
    ov_cv_signal(&wi->ctx->waitcv);
}

bool is_error(ov_u32 rc) { return hv_push_is_retry(rc) || rc == HV_PUSH_PDFAILED; }

// The transactions of PUTXNQ not yet taken in this batch, in order, while
// a slot and weight are free.
void admit(hv_txnq_t *puq, BatchCtx *ctx, WorkItem *items, std::deque<ov_u32> &freeslots,
           std::unordered_set<const hv_txn_t *> &admitted, ov_u32 &weight, ov_u32 maxent, int &lerr,
           bool &stop, ov_u32 &result)
{
    ov::LockGuard g(&puq->txq_lk);
    hv_txn_t *next = puq->txq_cnt ? hv_txnq_first_element(puq) : nullptr;
    while (next != nullptr) {
        hv_txn_t *t = next;
        next = puq->txq_head.next(t);
        if (admitted.count(t) != 0)
            continue;
        if (lerr != 0 || deiniting() || freeslots.empty() || weight >= maxent)
            break;
        admitted.insert(t);
        hv_mimo_t *cnsout = nullptr;
        const int oc = hv_clog_uf_prepush(t, puq, &cnsout);
        if (oc == HV_UF_REDUCED) {
            result = HV_PUSH_REDUCED;
            continue;
        }
        if (pd_of(t) == nullptr && (t->tx_priv = calloc(1, sizeof(hv_pd_ctx_t))) == nullptr) {
            OV_ERROR(ENOMEM, oc == HV_UF_PUSH
                                 ? "Cannot allocate memory for pushdone context of txn"
                                 : "Cannot allocate memory for pushdone context in upload file");
            lerr = ENOMEM;
            result = HV_PUSH_NOMEM;
            admitted.erase(t);
            break;
        }
        hv_mimo_t *m = t->tx_mvin;
        if (oc == HV_UF_PUSH) {
            take_hold(t, m->m_pfid);
            char dp[HV_DATAPATH_BUFSZ];
            char lpath[PATHBUF];
            snprintf(lpath, sizeof(lpath), "%s/%s", hv_gctx->hvt_transient,
                     hv_datapath(dp, &m->m_cfp->mp_id, &m->m_cfp->mp_rev));
            const ov_u32 slot = freeslots.front();
            freeslots.pop_front();
            WorkItem &wi = items[slot];
            {
                ov::LockGuard bg(&ctx->lock);
                wi = WorkItem{t, ctx, hv_uf_weight(hv_host.HvGetFileChunkCount_C(lpath)), PENDING,
                              slot};
                weight += wi.fchunks;
                ctx->tc++;
            }
            const int qrc = hv_pu_tpool ? ov_queue_work(hv_pu_tpool, nullptr, uf_push, &wi) : ENXIO;
            if (qrc != 0) {
                OV_ERROR(qrc, "Cannot queue upload of txn %llu", (unsigned long long)t->tx_id);
                t->tx_flags |= HV_TXN_REQUEUED;
                ov::LockGuard bg(&ctx->lock);
                wi.rcode = HV_PUSH_RETRY;
                ctx->status |= 1u << slot;
                ctx->tc--;
                stop = true;
                break;
            }
            continue;
        }
        OV_ASSERT(oc == HV_UF_LOCAL_LF || oc == HV_UF_LNS || oc == HV_UF_EMPTY_OVER_MVOUT);
        const ov_u32 code = (t->tx_flags & HV_TXN_PUSHBYSTAT) ? HV_PUSH_EMPTY_OVER_MVOUT
                            : (m->m_flags & HV_MIMO_TMPFILE)  ? HV_PUSH_LNS
                                                              : HV_PUSH_LOSTFOUND;
        if (code != HV_PUSH_LNS)
            hv_dan_uf_progress(t);
        hv_push_set_local_rcode(code);
        hv_pd_ctx_t *pd = pd_of(t);
        hv_pduf_t *sv =
            code == HV_PUSH_EMPTY_OVER_MVOUT && cnsout != nullptr
                ? save(pd, &cnsout->m_cfp->mp_id, &cnsout->m_cfp->mp_rev, nullptr, nullptr, code)
                : save(pd, &m->m_cfp->mp_id, &m->m_cfp->mp_rev, &m->m_pfid, nullptr, code);
        if (sv == nullptr) {
            OV_ERROR(ENOMEM, "Cannot allocate memory for pushdone save records in upload file");
            lerr = ENOMEM;
            result = HV_PUSH_NOMEM;
            admitted.erase(t);
            break;
        }
        if (pd->pd_req[0].req_id[0] == '\0')
            pd->pd_req[0] = hv_api_lctx.ctx_cfs.cfs_req[0];
        if (hv_txnq_first_element(puq) == t) {
            hv_txnq_remove_element(puq, t);
            result = postpush_saved(t);
            if (is_error(result)) {
                stop = true;
                break;
            }
        } else {
            park_behind(puq, t);
            take_hold(t, m->m_pfid);
        }
    }
}

// Everything left goes back to PUTXNQ in order, each transaction followed
// by those parked behind it, all counted as retried.
void end_of_batch(hv_txnq_t *puq)
{
    ov::LockGuard g(&puq->txq_lk);
    // The order first, each queue lock alone; the cleanup after, as it
    // takes folder locks.
    std::vector<hv_txn_t *> order;
    while (puq->txq_cnt != 0) {
        hv_txn_t *t = hv_txnq_first_element(puq);
        hv_txnq_remove_element(puq, t);
        order.push_back(t);
        ov::LockGuard pg(&t->tx_pdvainq->txq_lk);
        while (t->tx_pdvainq->txq_cnt != 0) {
            hv_txn_t *p = hv_txnq_first_element(t->tx_pdvainq);
            hv_txnq_remove_element(t->tx_pdvainq, p);
            order.push_back(p);
        }
    }
    for (hv_txn_t *t : order) {
        if (pd_of(t) != nullptr)
            hv_clog_cleanup_ufctx(t);
        release_hold(t);
        hv_txnq_enqueue(puq, t, 1);
    }
    g_held.clear();
    g_renumbered.clear();
}

}  // namespace

ov_u32 hv_uf_weight(ov_s64 chunks) { return chunks < 3 ? 1 : (ov_u32)(chunks - 2); }

ov_u32 hv_uf_merge_rcode(ov_u32 r, ov_u32 c)
{
    if (!is_error(r))
        return c;
    if (r == HV_PUSH_PDFAILED)
        return r;
    if (is_error(c))
        return c < r ? c : r;
    return r;
}

namespace {

// True, logged, when the upload's data file is not in the transient area.
bool data_lost(const hv_txn_t *t, const hv_mimo_t *m)
{
    const int rc = hv_transient_stat(&m->m_cfp->mp_id, &m->m_cfp->mp_rev, false);
    if (rc != ENOENT)
        return false;
    char dp[HV_DATAPATH_BUFSZ];
    OV_ERROR(rc, "Upload of %s (txn %llu:%llu) lost its data file %s/%s: the upload is given up",
             path_of(t), (unsigned long long)t->tx_id, (unsigned long long)t->tx_oid,
             hv_gctx->hvt_transient, hv_datapath(dp, &m->m_cfp->mp_id, &m->m_cfp->mp_rev));
    return true;
}

}  // namespace

void hv_dan_uf_progress(hv_txn_t *t)
{
    hv_dan_fupldprogress(reinterpret_cast<const ov_u8 *>(&cmn_of(t)->cmn_drvid), path_of(t),
                         size_of(t), 0, HV_DA_NOTIFY_UPLD_ACTIVE);
}

void hv_clog_uf_dopush(hv_txn_t *t, cfs_id_t *ngid, cfs_id_t *neid, cfs_id_t *npfid, char *name)
{
    hv_mimo_t *m = t->tx_mvin;
    char dp[HV_DATAPATH_BUFSZ];
    // A rename made into an upload may find its file elsewhere: still in
    // lost+found (a file that never reached the cloud), or in the local
    // namespace (a temporary name given a cloud name).
    const char *area = hv_gctx->hvt_transient;
    if ((t->tx_flags & HV_TXN_AS_UPLOAD) &&
        hv_transient_stat(&m->m_cfp->mp_id, &m->m_cfp->mp_rev, false) != 0)
        area = m->m_state == HV_MSTATE_TRANSIENT || m->m_state == HV_MSTATE_UPDATED
                   ? hv_gctx->hvt_lf_dcfs
                   : hv_gctx->hvt_lns;
    snprintf(tls_path_scratchpad, sizeof(tls_path_scratchpad), "%s/%s", area,
             hv_datapath(dp, &m->m_cfp->mp_id, &m->m_cfp->mp_rev));
    OV_DEBUG(1, "Uploading from %s", tls_path_scratchpad);
    hv_opinfo_t oi{};
    snprintf(oi.opi_username, sizeof(oi.opi_username), "%.*s", HV_OPINFO_USERNAME_LEN - 1,
             cmn_of(t)->cmn_oi.oi_username);
    snprintf(oi.opi_appname, sizeof(oi.opi_appname), "%.*s", HV_OPINFO_APPNAME_LEN - 1,
             cmn_of(t)->cmn_appname);
    oi.opi_time = m->m_lmtime;
    hv_ufop_t op{};
    hv_ufin_t &in = op.ufop_in;
    in.ufi_cpath = path_of(t);
    in.ufi_lpath = tls_path_scratchpad;
    in.ufi_pfid = m->m_pfid;
    in.ufi_drvid = cmn_of(t)->cmn_drvid;
    in.ufi_size = size_of(t);
    in.ufi_txid = t->tx_oid;
    in.ufi_bystat = (t->tx_flags & HV_TXN_PUSHBYSTAT) != 0;
    hv_cfs_id_tostr(&m->m_cfp->mp_id, in.ufi_gid);
    hv_cfs_id_tostr(&m->m_cfp->mp_rev, in.ufi_eid);
    hv_cfs_id_tostr(&m->m_pveid, in.ufi_pveid);
    hv_push_upload_ltoken(in.ufi_cpath, m, in.ufi_ltokstr);
    hv_sha512_t digest;
    memcpy(&digest, &m->m_cfp->mp_checksum.ck_sha512, sizeof(digest));
    hv_sha512_tostr(&digest, in.ufi_sha512);
    // The token is a secret: a prefix names it well enough in the log.
    OV_DEBUG(1, "Sending lock token file %s:%.8s", in.ufi_gid, in.ufi_ltokstr);
    op.ufop_out.ufo_newpfid = npfid;
    op.ufop_out.ufo_newgid = ngid;
    op.ufop_out.ufo_neweid = neid;
    op.ufop_out.ufo_cfname = name;
    hv_api_ctx_t *ac = &hv_api_lctx;
    memset(&ac->ctx_cfs.cfs_req, 0, sizeof(ac->ctx_cfs.cfs_req));
    // A push stage runs on a pool worker whose context is the pool's.
    ac->ctx_type = HV_CTX_PUSH;
    ac->ctx_hovrel.hv_utxid = t->tx_oid;
    ac->ctx_hovrel.hv_ctxid = t->tx_id;
    if (!(t->tx_flags & HV_TXN_REQUEUED) && !(m->m_flags & HV_MIMO_TMPFILE))
        hv_dan_uf_progress(t);
    hv_host.HvPushUploadFileCFS_C(ac, &oi, &op);
    if (!op.ufop_out.ufo_nmclash)
        name[0] = '\0';
    if (deiniting() && hv_push_is_retry(hv_last_rcode(ac->ctx_cfs.cfs_req)))
        hv_dan_fupldprogress(reinterpret_cast<const ov_u8 *>(&cmn_of(t)->cmn_drvid), path_of(t),
                             size_of(t), 0, HV_DA_NOTIFY_UPLD_ERROR);
}

void hv_push_upload_ltoken(const char *cpath, const hv_mimo_t *m, char *ltokstr)
{
    static_assert(HV_LTOKSTR_LEN == HV_GFL_TOKENSZ);
    char tok[HV_GFL_TOKENSZ] = {};
    memset(ltokstr, 0, HV_LTOKSTR_LEN);
    if (hv_get_gfl_info_bypath(cpath, tok) != 0) {
        snprintf(ltokstr, HV_LTOKSTR_LEN, "%s", tok);
        return;
    }
    cfs_id_t ltk;
    memcpy(&ltk, m->m_ltk, sizeof(ltk));
    if (!hv_cfs_id_is_null(&ltk))
        hv_cfs_id_tostr(&ltk, ltokstr);
}

void hv_clog_cleanup_ufctx(hv_txn_t *t)
{
    t->tx_flags |= HV_TXN_REQUEUED;
    if (deiniting())
        drop_saved(pd_of(t));
}

namespace {

// A file made again under the name of a cloud file that a rename to a
// temporary name took out of the cloud namespace (a save keeping a backup)
// is that cloud file's new version: only its upload takes the old one out
// of the cloud. A later rename does not carry it: carried, it would go up
// as a new file under the rename's name and the cloud would keep the file
// the user moved away.
bool replaces_cloud_file(hv_fbuf_t *pfb, hv_mimo_t *m)
{
    return hv_mimo_get_prev_cnsout_byname(pfb, m) != nullptr;
}

}  // namespace

int hv_clog_uf_prepush(hv_txn_t *t, hv_txnq_t *puq, hv_mimo_t **cnsout)
{
    hv_mimo_t *m = t->tx_mvin;
    OV_ASSERT(m != nullptr && m->m_cfp != nullptr);
    *cnsout = nullptr;
    hv_dan_fileupload(reinterpret_cast<const ov_u8 *>(&cmn_of(t)->cmn_drvid), path_of(t),
                      HV_DA_NOTIFY_HOVREL_UPLOAD, t->tx_oid);
    const cfs_id_t pfid = m->m_pfid;
    hv_fbuf_t *pfb = nullptr, *dpfb = nullptr;
    hv_pair_lock_t prec{};  // the pair lock itself, when the file moved
    hv_pair_lock_t *pr = &prec;
    cfs_id_t newgid{};
    hv_getpfbs_bygid(&m->m_cfp->mp_id, &pfid, &pfb, &dpfb, &pr, &newgid, hv_gctx->hvt_seqno.load());
    auto release = [&] {
        if (pr != nullptr)
            hv_pair_unlock(pr);
        else if (pfb != nullptr)
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
    };
    // Reduced in an earlier batch, parked behind an upload that was then
    // retried, and put back on PUTXNQ by the end of that batch: the decision
    // and its effects stand, and the transaction completes as reduced,
    // behind its predecessors. Weighed again, its parked mark (which
    // otherwise says "pushed before") would skip the reductions below and
    // send it to a push that has no results to wait for, retried for ever.
    const bool reduced_before = (t->tx_flags & HV_TXN_COMPLETED) != 0;
    if (reduced_before)
        t->tx_flags &= ~HV_TXN_PDPARKED;
    // A reduced upload completes now, unless an upload before it in the
    // batch holds its folder: then it waits parked behind its predecessor.
    auto complete_reduced = [&] {
        t->tx_flags |= HV_TXN_COMPLETED;
        if (pfb == nullptr || pfb->fb_holdcnt == 0) {
            hv_txnq_remove_element(puq, t);
            if (pfb != nullptr)
                hv_clog_drop_mimo(t, pfb, m);
            release();
            hv_clog_txdone(t, &pfid, nullptr);
            return HV_UF_REDUCED;
        }
        park_behind(puq, t);
        pfb->fb_holdcnt++;
        g_held[t] = pfb->fb_fid;
        release();
        return HV_UF_REDUCED;
    };
    if (reduced_before)
        return complete_reduced();
    if (pfb == nullptr)
        return HV_UF_PUSH;
    const bool parked = (t->tx_flags & HV_TXN_PDPARKED) != 0;
    const bool deleted = ((pfb->fb_flags.load() | pfb->fb_hflags) & HV_FB_USER_DELETED) != 0;
    hv_mimo_t *x = nullptr, *ren = nullptr, *upd = nullptr;
    const bool moved_out = hv_mimo_is_moved_out(pfb, m, &x);
    const bool renamed = hv_mimo_is_renamed(pfb, m, &ren);
    const bool updated = hv_mimo_is_updated(pfb, m, &upd);
    const ov_u32 local = HV_MIMO_TMPFILE | HV_MIMO_LNS_TO_CNS;
    const char *name = m->m_cfp->mp_name;
    bool reduce = false;
    if (((pfb->fb_flags.load() | pfb->fb_hflags) & HV_FB_NEVER_CLOUD) && !moved_out) {
        OV_DEBUG(1, "upload_file of %s getting moved to lost+found as ancestor is in lost+found",
                 name);
        release();
        return HV_UF_LOCAL_LF;
    }
    if (deleted && !moved_out) {
        OV_DEBUG(1, "upload_file of %s got reduced as parent got user-deleted", name);
        reduce = true;
    } else if (updated && !renamed && !(m->m_flags & local) && !parked) {
        upd->m_pveid = m->m_pveid;
        OV_DEBUG(1, "upload_file of %s got reduced as it got newer upload.", name);
        reduce = true;
    } else if (renamed && m->m_state == HV_MSTATE_TRANSIENT && !(m->m_flags & local) &&
               !(ren->m_flags & (HV_MIMO_TMPFILE | HV_MIMO_CNS_OUT)) && !parked &&
               !replaces_cloud_file(pfb, m)) {
        OV_DEBUG(1,
                 "upload_file of %s got reduced as it is a local-only file and got renamed later.",
                 name);
        m->m_flags &= ~HV_MIMO_PURGE_DATA;
        t->tx_flags |= HV_TXN_CARRIED;
        reduce = true;
        ren = nullptr;
    }
    // Data that is gone can never be pushed: such an upload is retired like
    // a reduced one (its change record dropped, a retirement PUSHDONE
    // written), so that neither a later run nor a flush sends it again,
    // instead of being tried for ever. A local-namespace file is not pushed,
    // a rename made into an upload reads elsewhere, and a parked one was
    // pushed already.
    if (!reduce && !(m->m_flags & HV_MIMO_TMPFILE) && !(t->tx_flags & HV_TXN_AS_UPLOAD) &&
        !parked && data_lost(t, m))
        reduce = true;
    if (reduce) {
        if (ren != nullptr || !renamed) {
            m->m_flags |= HV_MIMO_PURGE_DATA;
            hv_gb_mark_for_deletion(&m->m_cfp->mp_id, &m->m_cfp->mp_rev, pfb, 8);
        }
        return complete_reduced();
    }
    int outcome = HV_UF_PUSH;
    const bool empty = m->m_cfp->mp_size == 0;
    const bool lns = (m->m_flags & HV_MIMO_TMPFILE) != 0;
    // Pushed with a look at the name's earlier cloud entry: a file taken out
    // of the local namespace under a cloud name, one that replaced a deleted
    // cloud file, and an empty one the replay rebuilt.
    const bool out_of_lns =
        (t->tx_flags & HV_TXN_RF_CNS2LNS) && !parked && !hv_txn_is_rf_cns2lns(t) && !lns;
    if (out_of_lns || (m->m_flags & HV_MIMO_REPLACES_DEL) ||
        ((t->tx_flags & HV_TXN_REPLAYED) && empty && !lns)) {
        hv_mimo_t *prev = hv_mimo_get_prev_cnsout_byname(pfb, m);
        if (prev != nullptr)
            m->m_pveid = prev->m_cfp->mp_rev;
        if (empty) {
            t->tx_flags |= HV_TXN_PUSHBYSTAT;
            if (prev != nullptr) {
                *cnsout = prev;
                outcome = HV_UF_EMPTY_OVER_MVOUT;
            }
        }
    } else if (lns) {
        outcome = HV_UF_LNS;
    } else {
        if (hv_mimo_t *prev = hv_mimo_get_prev_cnsout_byname(pfb, m))
            m->m_pveid = prev->m_cfp->mp_rev;
    }
    release();
    return outcome;
}

ov_u32 hv_clog_upload_file(hv_txn_t * /*unused*/) { return hv_clog_do_upload_file(); }

ov_u32 hv_clog_do_upload_file(void)
{
    ov_u32 result = PENDING;
    hv_txnq_t *puq = &hv_gctx->hvt_putxnq;
    BatchCtx ctx;
    ov_init_lock(&ctx.lock);
    ov_init_cv(&ctx.waitcv);
    WorkItem items[HV_UF_MAXSLOTS];
    const ov_u32 maxent = hv_pu_tmax == 0               ? 1
                          : hv_pu_tmax < HV_UF_MAXSLOTS ? hv_pu_tmax
                                                        : HV_UF_MAXSLOTS;
    std::deque<ov_u32> freeslots;
    for (ov_u32 i = 0; i < maxent; i++)
        freeslots.push_back(i);
    std::unordered_set<const hv_txn_t *> admitted;
    ov_u32 weight = 0;
    int lerr = 0;
    bool stop = false;
    for (;;) {
        if (!stop && !deiniting())
            admit(puq, &ctx, items, freeslots, admitted, weight, maxent, lerr, stop, result);
        // Wait for a finished slot.
        ov_u32 done = 0, inflight = 0;
        {
            ov::LockGuard bg(&ctx.lock);
            while (ctx.status == 0 && ctx.tc > 0) {
                ov_timespec dl{};
                ov_clock_gettime(CLOCK_REALTIME, &dl);
                dl.tv_sec += 5;
                dl.tv_nsec = 0;
                int w = ov_cv_timedwait(&ctx.waitcv, &ctx.lock, &dl);
                if (w != 0 && w != ETIMEDOUT) {
                    lerr = w;
                    OV_ERROR(w, "Error in waiting for parallel upload to finish");
                }
            }
            done = ctx.status;
            ctx.status = 0;
            if (done != 0)
                lerr = 0;
            inflight = ctx.tc;
        }
        // Harvest, lowest slot first.
        for (ov_u32 slot = 0; slot < HV_UF_MAXSLOTS; slot++) {
            if (!(done & (1u << slot)))
                continue;
            weight -= items[slot].fchunks;
            result = hv_uf_merge_rcode(result, items[slot].rcode);
            if (is_error(items[slot].rcode))
                stop = true;
            if (!deiniting())
                freeslots.push_front(slot);
        }
        bool remain = false;
        {
            ov::LockGuard g(&puq->txq_lk);
            for (hv_txn_t *t = puq->txq_cnt ? hv_txnq_first_element(puq) : nullptr; t != nullptr;
                 t = puq->txq_head.next(t))
                if (admitted.count(t) == 0) {
                    remain = true;
                    break;
                }
        }
        if (!deiniting() && remain && lerr == 0 && !stop && !is_error(result))
            continue;
        if (inflight == 0)
            break;
    }
    end_of_batch(puq);
    ov_deinit_cv(&ctx.waitcv);
    ov_deinit_lock(&ctx.lock);
    return result;
}
