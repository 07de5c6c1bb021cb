// The start-up's push-done completions of the namespace operations: folder
// creation (the local folder takes the cloud's id, or merges into a folder
// already cached under it), file and folder deletes, and file and folder
// renames. The placements they call are the push stages' own; each of them
// recognises a placement an earlier run already made.
#include <cerrno>
#include <cstring>

#include "hv_fbinsert.h"
#include "hv_fbrec.h"
#include "hv_mimo.h"
#include "hv_nslog.h"
#include "hv_nslog_int.h"
#include "hv_nspush.h"
#include "hv_pdapply.h"
#include "hv_pdapply_int.h"
#include "hv_reconcile.h"
#include "hv_renpush.h"
#include "hv_upkeep.h"
#include "ov_logging_common.h"

namespace {

// Finds out from the result code and the folders' present flags how much of a namespace push is
// still undone, and does that part. Cancelled renames and refused creations are settled first.
// Creation and renames then renumber the destination parent, and only after that lock the folders,
// because the locks are taken by id and the renumbering can change the id. Under the locks the
// change records are marked, a rename's records in vanished folders are dropped, and live folders
// get their completed and stale marks. The abandon and drop-both paths are entered with no folder
// held.
constexpr int ANY_FOLDER = HV_LK_DELETED | HV_LK_ORPHANED;

ov_u32 snap_all(const hv_fbid_t *s)
{
    // The snapshot's flag word carries two 32-bit halves; a bit set in either counts, so
    // 0x0000000200000001 gives 3.
    const ov_u64 f = s->fbi_info.fbin_flags;
    return (ov_u32)f | (ov_u32)(f >> 32);
}

bool same_id(const cfs_id_t &a, const cfs_id_t &b) { return hv_cfs_id_compare(&a, &b) == 0; }

// The record, mid-way through a completion, stands for the local-namespace
// side of a rename.
bool lns_side(const hv_mimo_t *m) { return m != nullptr && (m->m_flags & HV_MIMO_TMPFILE); }

const char *rf_src(const hv_txn_t *t)
{
    return reinterpret_cast<const char *>(t->tx_logdata) + HV_LOG_RF_HDRSZ;
}
const char *rf_dst(const hv_txn_t *t)
{
    // The two names lie back to back after the header: with rf_slen 6 the destination starts 6
    // bytes after the source.
    const auto *h = reinterpret_cast<const hv_log_rfhdr_t *>(t->tx_logdata);
    return rf_src(t) + h->rf_slen;
}
const char *rd_dst(const hv_txn_t *t)
{
    const auto *h = reinterpret_cast<const hv_log_rdhdr_t *>(t->tx_logdata);
    return reinterpret_cast<const char *>(t->tx_logdata) + HV_LOG_RD_HDRSZ + h->rd_slen;
}

// Both records of a rename dropped, each from its own folder.
int drop_both(hv_txn_t *t)
{
    // With null passed, each drop takes its record's folder itself, so neither parent may be held
    // here.
    hv_logreplay_rename_drop_mvout(t, nullptr);
    hv_logreplay_rename_drop_mvin(t, nullptr);
    return 0;
}

void drop_one(hv_txn_t *t, hv_mimo_t *m, hv_fbuf_t *fb, bool out)
{
    if (m == nullptr)
        return;
    // Only a folder taken here is put back here; one the caller passed stays held.
    hv_fbuf_t *own = fb == nullptr ? hv_pd_getfb(&m->m_pfid) : nullptr;
    hv_fbuf_t *f = fb != nullptr ? fb : own;
    if (f != nullptr) {
        if (out)
            hv_mimo_remove_mvout(f, m);
        else
            hv_mimo_remove_mvin(f, m);
    }
    m->m_flags |= HV_MIMO_REPLAY_DROPPED;
    hv_pd_putfb(own);
    (void)t;
}

// The abandon path of the kinds the reconcile's unlink serves.
int abandon(hv_txn_t *t)
{
    const int rc = hv_logreplay_mimo_pass5(t);
    return rc == 0 ? 0 : hv_pd_fail(t, rc);
}

}  // namespace

void hv_logreplay_rename_drop_mvout(hv_txn_t *t, hv_fbuf_t *fb)
{
    drop_one(t, t->tx_mvout, fb, true);
}

void hv_logreplay_rename_drop_mvin(hv_txn_t *t, hv_fbuf_t *fb)
{
    drop_one(t, t->tx_mvin, fb, false);
}

// ---- folder creation ----

int hv_logreplay_cd_pushdone_disp(hv_fbid_t *o, hv_fbid_t *n)
{
    // The order of the tests matters. No folder under the local id is taken to mean that an
    // earlier run already gave it the cloud's id.
    if (o == nullptr)
        return 1;
    const ov_u32 fl = snap_all(o);
    if (fl & HV_FB_ORPHANED) {
        bool in_orphanage = false;
        // The flag alone does not decide: the live folder's parent must be the orphanage. An
        // orphaned folder elsewhere goes on to 8, 3 or 5.
        if (hv_fbuf_t *fb = hv_pd_getfb(&o->fbi_info.fbin_fid)) {
            in_orphanage = fb->fb_parent == hv_gctx->hvt_orphan_fb;
            hv_pd_putfb(fb);
        }
        if (in_orphanage)
            return 2;
    }
    // Only the lower half of the flags is asked. The test comes before the one on n, so such a
    // folder gets 8 whether or not the cloud's id is cached.
    if ((ov_u32)o->fbi_info.fbin_flags & HV_FB_NEVER_REFRESH)
        return 8;
    if (n == nullptr)
        return 3;
    // Both folders are cached from here on. A live old folder gives 4; with HV_FB_DELETED alone
    // set it gives 6, with HV_FB_USER_DELETED as well 7.
    if (fl & HV_FB_ORPHANED)
        return 5;
    if (!(fl & HV_FB_DELETED))
        return 4;
    if (fl & HV_FB_USER_DELETED)
        return 7;
    return 6;
}

namespace {

// Dispositions 2, 4, 5 and 6: the cloud's id is cached already; the local
// folder's pending changes go to it.
int cd_merge(hv_txn_t *t, int disp, const cfs_id_t &pfid, const cfs_id_t &fid, const cfs_id_t &nfid,
             const char *clash)
{
    const hv_pd_idtext o(&fid), n(&nfid);
    // Dispositions 4 and 5 find the old folder outside the orphanage, so it is moved there first,
    // before the merge lock is taken on the three folders.
    if (disp == 4 || disp == 5) {
        OV_INFO("Updating child fid in cd pushdone context: %s -> %s - needs oldfid to be orphaned",
                o.s, n.s);
        const int rc = hv_orphan_folder(&fid, ANY_FOLDER);
        if (rc != 0) {
            OV_ERROR(rc, "Moving %s to orphanage did not succeed from cd pushdone context", n.s);
            return hv_pd_fail(t, rc);
        }
    }
    hv_cdm_lock_t ml;
    const int lrc = hv_cdmerge_lock_byfids(&pfid, &fid, &nfid, &ml, __FILE_NAME__, __LINE__);
    if (lrc != 0)
        return hv_pd_fail(t, lrc);
    hv_fbuf_t *nfb = ml.cdm_ncfbuf;
    if (disp == 6) {
        OV_INFO("Updating child fid in cd pushdone context: %s -> %s finds oldfid already purged",
                o.s, n.s);
    } else {
        if (disp == 2)
            OV_INFO("Updating child fid in cd pushdone context: %s -> %s finds oldfid already "
                    "orphaned",
                    o.s, n.s);
        const ov_u64 merged = hv_mimo_merge(nfb, ml.cdm_ocfbuf);
        nfb->fb_flags.fetch_or(HV_FB_MERGE_SRC);
        // A user-deleted folder has its deletion id raised to cover the merged changes: del_txid
        // 40 with merged 55 becomes 55. A zero del_txid stays zero.
        if ((hv_pd_fbflags(nfb) & HV_FB_USER_DELETED) && nfb->fb_delxattr.del_txid != 0 &&
            nfb->fb_delxattr.del_txid < merged)
            nfb->fb_delxattr.del_txid = merged;
        hv_mimo_mark_push_dir(ml.cdm_pfbuf, t->tx_mvin, &nfid, HV_MSTATE_DCFS, clash, 0);
    }
    hv_mimo_update_pfid(nfb, 0);
    hv_cdmerge_unlock(&ml);
    // The pending changes now belong to the folder under the cloud's id, so the creation's own
    // records end by the abandon path, with the merge lock already given back.
    return abandon(t);
}

}  // namespace

int hv_logreplay_cd_pushdone(hv_txn_t *t)
{
    if (t->tx_flags & HV_TXN_TRANSFORMED)
        hv_clog_drop_mimo(t, nullptr, t->tx_mvout);
    hv_mimo_t *mi = t->tx_mvin;
    const char *path = hv_clog_cd_path(t);
    const char *name = hv_nslog_base(path);
    const ov_u32 rc = hv_pd_rcode(t);
    char clash[HV_PD_CLASHSZ] = {};
    if (rc == 4098)
        hv_pd_clash_name(path, clash, 1);
    cfs_id_t pfid = mi->m_pfid;
    const cfs_id_t fid = mi->m_cfp->mp_id;

    // A refused creation goes to lost+found, as the live push-done puts it.
    if (hv_push_to_lostfound(rc)) {
        hv_fbid_t ps;
        // A cached parent flagged HV_FB_NEVER_CLOUD counts as lost+found, and the folder is pushed
        // where it is. Otherwise the root push reports through moved whether it put the folder
        // there, and the transaction is flagged only if it did.
        const bool in_lf = hv_getfbid_byfid(&pfid, &ps, ANY_FOLDER) != nullptr &&
                           (snap_all(&ps) & HV_FB_NEVER_CLOUD);
        bool moved = false;
        const int e = in_lf ? hv_clog_cd_lf_push(t) : hv_clog_cd_lf_rootpush(t, &moved);
        if (e != 0)
            return hv_pd_fail(t, e);
        if (in_lf || moved)
            t->tx_flags |= HV_PD_TXN_LOSTFOUND;
        return abandon(t);
    }

    bool nostale = false;
    const cfs_id_t *npfid = hv_pd_id(t, 2);
    if (npfid != nullptr && !same_id(*npfid, pfid)) {
        int err = 0;
        switch (hv_pd_reinc(t, &pfid, npfid, 1, &err)) {
        case HV_PDR_NEW: pfid = *npfid; break;
        // The current parent id stays in use and the stale marks at the end are left out; the
        // parent's completed mark is still raised.
        case HV_PDR_NOSTALE: nostale = true; break;
        case HV_PDR_ABANDON: return abandon(t);
        case HV_PDR_FAIL: return hv_pd_fail(t, err);
        case HV_PDR_CURRENT: break;
        }
    }
    const char *cl = nullptr;
    if (rc == 4098) {
        mi->m_flags |= HV_MIMO_CLASH_NAME;
        name = clash;
        cl = clash;
    }
    const cfs_id_t *nfidp = hv_pd_id(t, 6);
    OV_ASSERT(nfidp != nullptr);
    const cfs_id_t nfid = *nfidp;
    hv_fbid_t osnap, nsnap;
    hv_fbid_t *op = hv_getfbid_byfid(&fid, &osnap, ANY_FOLDER);
    hv_fbid_t *np = hv_getfbid_byfid(&nfid, &nsnap, ANY_FOLDER);
    const int disp = hv_logreplay_cd_pushdone_disp(op, np);
    const hv_pd_idtext o(&fid), n(&nfid);
    hv_pcfb_lock_t lk;
    int lrc = 0;
    switch (disp) {
    case 1:
        lrc = hv_pcfb_lock_byfids(&pfid, &nfid, &nfid, &lk, __FILE_NAME__, __LINE__);
        if (lrc != 0)
            return hv_pd_fail(t, lrc);
        OV_INFO("Updating child fid in cd pushdone context: %s -> %s - inline update already done",
                o.s, n.s);
        break;
    case 3:
        lrc = hv_pcfb_lock_byfids(&pfid, &fid, &nfid, &lk, __FILE_NAME__, __LINE__);
        if (lrc != 0)
            return hv_pd_fail(t, lrc);
        OV_INFO("Updating child fid in cd pushdone context: %s -> %s", o.s, n.s);
        // The one case that renumbers the folder here. The cloud knows it from now on, hence the
        // clearing of HV_FB_LOCAL.
        hv_fbupdate_fid(&lk);
        lk.pcfb_cfbuf->fb_flags.fetch_and(~HV_FB_LOCAL);
        break;
    case 2:
    case 4:
    case 5:
    case 6: return cd_merge(t, disp, pfid, fid, nfid, cl);
    case 7:
        OV_INFO("Updating child fid %s -> %s, saw that localfid is already user-deleted", o.s, n.s);
        return abandon(t);
    case 8: {
        // The folder keeps its local id: the record is detached without being given the cloud's
        // id, and a cached parent still gets its completed and stale marks.
        t->tx_flags |= HV_PD_TXN_LNS;
        hv_fbuf_t *fb = hv_pd_getfb(&mi->m_pfid);
        hv_clog_detach_mimo_from_txn(t, fb, mi, 1);
        hv_pd_done_to(fb, t);
        if (fb != nullptr)
            hv_fbuf_mark_stale(fb);
        hv_pd_putfb(fb);
        return 0;
    }
    default: ov_log_flush(); OV_ASSERT(!"a folder creation's disposition");
    }
    // Only dispositions 1 and 3 arrive here. For 1 the child may not be cached, hence the null
    // checks on cfb.
    hv_fbuf_t *pfb = lk.pcfb_pfbuf, *cfb = lk.pcfb_cfbuf;
    hv_mimo_mark_push_dir(pfb, mi, &nfid, HV_MSTATE_DCFS, cl, 0);
    if (cfb != nullptr)
        hv_mimo_update_pfid(cfb, 0);
    // The empty list is written only by the run that renumbers. A failure returns with
    // HV_FB_FID_REPLACED not cleared and the parent's completed mark not raised.
    if (disp == 3) {
        const int e = hv_clog_cd_write_empty_list(cfb, name, nfid, lk.pcfb_lcfbid.fbi_path);
        if (e != 0) {
            OV_ERROR(e, "Failed to initialize cffl for folder %s", path);
            hv_pcfb_unlock(&lk);
            return hv_pd_fail(t, e);
        }
    }
    if (cfb != nullptr)
        cfb->fb_flags.fetch_and(~HV_FB_FID_REPLACED);
    hv_pd_done_to(pfb, t);
    if (!nostale) {
        hv_fbuf_mark_stale(pfb);
        if (rc != 4096 && cfb != nullptr)
            hv_fbuf_mark_stale(cfb);
    }
    hv_pcfb_unlock(&lk);
    return 0;
}

// ---- deletes ----

int hv_logreplay_df_pushdone(hv_txn_t *t)
{
    if (t->tx_flags & HV_TXN_RF_CNS2LNS)
        return hv_logreplay_df_lns_pushdone(t);
    hv_mimo_t *mo = t->tx_mvout;
    mo->m_ctyp = 3;
    const ov_u32 rc = hv_pd_rcode(t);
    hv_fbuf_t *pfb = hv_pd_getfb(&mo->m_pfid);
    if (pfb == nullptr) {
        OV_ERROR(ENOENT, "Parent %s of deleted file %s is not cached", hv_pd_idtext(&mo->m_pfid).s,
                 mo->m_cfp->mp_name);
        // Flushed first, so that the message is not lost if the assertion stops the process.
        ov_log_flush();
        OV_ASSERT(!"the parent of a replayed file delete is cached");
    }
    // A record in the local namespace that also carries HV_MIMO_TMPFILE skips the ordinary path
    // even when the parent is live.
    const bool lns_record = mo->m_state == HV_MSTATE_LNS && lns_side(mo);
    if (!hv_pd_gone(pfb) && !lns_record) {
        hv_fbuf_mark_stale(pfb);
        if (mo->m_state == HV_MSTATE_LNS)
            mo->m_state = HV_MSTATE_DCFS;
        // The stale mark and the state change apply to a cancelled delete too; the completed mark
        // does not, and the cancelled delete is abandoned once the folder is put back.
        if (!hv_pd_cancelled(rc)) {
            hv_pd_done_to(pfb, t);
            hv_pd_putfb(pfb);
            return 0;
        }
        hv_pd_putfb(pfb);
        return abandon(t);
    }
    // Reached with a vanished parent or with a record that stands for the local side. The local
    // object is removed before the record is detached, so a failure leaves the record linked.
    if (mo->m_state == HV_MSTATE_LNS) {
        t->tx_flags |= HV_PD_TXN_LNS;
        const int e = hv_clog_df_lns_push(t);
        if (e != 0) {
            OV_ERROR(e, "Failed to remove LNS object %s.%s", hv_pd_idtext(&mo->m_cfp->mp_id).s,
                     hv_pd_idtext(&mo->m_cfp->mp_rev).s);
            hv_pd_putfb(pfb);
            return hv_pd_fail(t, e);
        }
        hv_clog_detach_mimo_from_txn(t, pfb, mo, 1);
        hv_pd_putfb(pfb);
        return 0;
    }
    hv_pd_putfb(pfb);
    return abandon(t);
}

int hv_logreplay_df_lns_pushdone(hv_txn_t *t)
{
    hv_mimo_t *mo = t->tx_mvout, *mi = t->tx_mvin;
    if (mo != nullptr)
        mo->m_ctyp = 3;
    if (mi != nullptr)
        mi->m_ctyp = 3;
    // One record may be missing, though not both; its folder id then falls back to the other's,
    // which makes same true.
    const cfs_id_t spfid = mo != nullptr ? mo->m_pfid : mi->m_pfid;
    const cfs_id_t dpfid = mi != nullptr ? mi->m_pfid : spfid;
    hv_renparents_t rp;
    if (int e = hv_ren_lock_parents(&spfid, &dpfid, &rp); e != 0)
        return hv_pd_fail(t, e);
    const bool same = same_id(spfid, dpfid);
    // Counts the records left after the drops. With 2 records in one vanished folder both go and
    // the work ends; with two folders and only the source gone, 1 is left and the destination is
    // still done.
    int left = (int)t->tx_mcount.load();
    if (rp.rp_sfb == nullptr || hv_pd_gone(rp.rp_sfb)) {
        hv_logreplay_rename_drop_mvout(t, rp.rp_sfb);
        left--;
        if (same) {
            hv_logreplay_rename_drop_mvin(t, rp.rp_dfb);
            left--;
        }
    }
    if (left <= 0) {
        hv_ren_unlock_parents(&rp);
        return 0;
    }
    if (rp.rp_dfb == nullptr || hv_pd_gone(rp.rp_dfb)) {
        hv_logreplay_rename_drop_mvin(t, rp.rp_dfb);
        hv_ren_unlock_parents(&rp);
        return 0;
    }
    int e = hv_clog_df_dcfs_to_lns(t);
    // ENOENT is no failure: an earlier run may have moved the object already.
    if (e != 0 && e != ENOENT) {
        OV_ERROR(e, "Failed to push DCFS object %s.%s To LNS", hv_pd_idtext(&mo->m_cfp->mp_id).s,
                 hv_pd_idtext(&mo->m_cfp->mp_rev).s);
        // A failure does not return here: the records are flagged, the move-in is still detached
        // and the completed marks are still raised, then the errno goes back.
        t->tx_flags |= HV_PD_TXN_FAILED;
        mo->m_flags |= HV_MIMO_LNS_PUSHED;
        if (mi != nullptr)
            mi->m_flags |= HV_MIMO_LNS_PUSHED;
    } else {
        e = 0;
        t->tx_flags |= HV_PD_TXN_LNS;
        if (mi != nullptr)
            hv_mimo_mark_push_file(rp.rp_dfb, mi, &mi->m_cfp->mp_id, &mi->m_cfp->mp_rev,
                                   HV_MSTATE_LNS, nullptr, 0);
    }
    if (t->tx_mvin != nullptr)
        hv_clog_detach_mimo_from_txn(t, rp.rp_dfb, t->tx_mvin, 1);
    hv_pd_done_to(rp.rp_dfb, t);
    hv_pd_done_to(rp.rp_sfb, t);
    hv_ren_unlock_parents(&rp);
    return e;
}

int hv_logreplay_dd_pushdone(hv_txn_t *t)
{
    const ov_u32 rc = hv_pd_rcode(t);
    hv_mimo_t *mo = t->tx_mvout;
    hv_fbuf_t *pfb = hv_pd_getfb(&mo->m_pfid);
    // Unlike in the file delete, an uncached parent is an expected case here and ends on the
    // abandon path.
    if (hv_pd_cancelled(rc) || pfb == nullptr || hv_pd_gone(pfb)) {
        hv_pd_putfb(pfb);
        return abandon(t);
    }
    hv_pd_done_to(pfb, t);
    if (mo->m_state == HV_MSTATE_LNS) {
        hv_clog_detach_mimo_from_txn(t, pfb, mo, 1);
        __atomic_fetch_sub(&hv_gctx->hvt_lnscnt, 1, __ATOMIC_SEQ_CST);
    }
    hv_fbuf_mark_stale(pfb);
    hv_pd_putfb(pfb);
    return 0;
}

// ---- renames ----

namespace {

// Renumbers the destination parent for a rename; false with *rcp set when
// the completion ends here.
bool ren_reinc(hv_txn_t *t, int ctx, int *rcp)
{
    // Entry 3 is the destination parent's cloud id; null or equal to the present one leaves
    // nothing to renumber.
    const cfs_id_t *ndpfid = &hv_pd_rec(t)->ph_id[3];
    hv_mimo_t *mi = t->tx_mvin;
    if (mi == nullptr || hv_cfs_id_is_null(ndpfid) || same_id(mi->m_pfid, *ndpfid))
        return true;
    const cfs_id_t cur = mi->m_pfid;
    int err = 0;
    switch (hv_pd_reinc(t, &cur, ndpfid, ctx, &err)) {
    case HV_PDR_FAIL: *rcp = hv_pd_fail(t, err); return false;
    case HV_PDR_ABANDON: *rcp = drop_both(t); return false;
    // HV_PDR_NOSTALE counts as going on, so unlike the creation, renames still mark their folders
    // stale.
    default: return true;
    }
}

const cfs_id_t &src_fid(const hv_txn_t *t)
{
    // With one record left, this and dst_fid both give its folder, so the caller sees a rename
    // within one folder. They read the ids as the records hold them now, so the calls belong after
    // the renumbering.
    return t->tx_mvout != nullptr ? t->tx_mvout->m_pfid : t->tx_mvin->m_pfid;
}
const cfs_id_t &dst_fid(const hv_txn_t *t)
{
    return t->tx_mvin != nullptr ? t->tx_mvin->m_pfid : t->tx_mvout->m_pfid;
}

}  // namespace

int hv_logreplay_rf_pushdone(hv_txn_t *t)
{
    const ov_u32 rc = hv_pd_rcode(t);
    if (hv_pd_cancelled(rc)) {
        OV_WARN("rename_file(%s => %s) got cancelled with rcode %x, dropping MIMOs.", rf_src(t),
                rf_dst(t), rc);
        return drop_both(t);
    }
    char clash[HV_PD_CLASHSZ] = {};
    if (rc == 4098)
        hv_pd_clash_name(rf_dst(t), clash, 1);
    int res = 0;
    if (!ren_reinc(t, 2, &res))
        return res;
    hv_mimo_t *mo = t->tx_mvout, *mi = t->tx_mvin;
    const cfs_id_t spfid = src_fid(t), dpfid = dst_fid(t);
    const bool same = same_id(spfid, dpfid);
    hv_renparents_t rp;
    if (int e = hv_ren_lock_parents(&spfid, &dpfid, &rp); e != 0)
        return hv_pd_fail(t, e);
    hv_fbuf_t *sfb = rp.rp_sfb, *dfb = rp.rp_dfb;
    if (rc == 4098 && mi != nullptr && mo != nullptr && dfb != nullptr) {
        mi->m_flags |= HV_MIMO_CLASH_NAME;
        hv_mimo_mark_push_file(dfb, mi, &mo->m_cfp->mp_id, &mo->m_cfp->mp_rev, HV_MSTATE_DCFS,
                               clash, 0);
    }
    if (rc == 4101) {
        t->tx_flags |= HV_PD_TXN_LNS;
        if (mi != nullptr)
            mi->m_state = HV_MSTATE_LNS;
        if (lns_side(mo))
            mo->m_state = HV_MSTATE_LNS;
        const int e = hv_clog_rf_lns_push(t);
        if (e != 0) {
            hv_ren_unlock_parents(&rp);
            return hv_pd_fail(t, e);
        }
        if (sfb != nullptr && (sfb->fb_flags.load() & HV_FB_NEVER_REFRESH) && t->tx_mvout)
            hv_clog_drop_mimo(t, sfb, t->tx_mvout);
        // The transaction's pointers are read again instead of mo and mi, so a change that the
        // push or the drop made to them counts.
        if (t->tx_mvout != nullptr)
            hv_clog_detach_mimo_from_txn(t, sfb, t->tx_mvout, 1);
        if (t->tx_mvin != nullptr)
            hv_clog_detach_mimo_from_txn(t, dfb, t->tx_mvin, 1);
        hv_ren_unlock_parents(&rp);
        return 0;
    }
    if (mo != nullptr && mi != nullptr)
        mi->m_ctyp = mo->m_ctyp;
    // Dropped records are counted off: 1 record with a vanished source leaves 0 and the
    // destination step is skipped, 2 records in different folders leave 1 and it runs.
    int left = (int)t->tx_mcount.load();
    bool smarked = false;
    if (sfb == nullptr || hv_pd_gone(sfb)) {
        hv_logreplay_rename_drop_mvout(t, sfb);
        left--;
        if (same) {
            hv_logreplay_rename_drop_mvin(t, dfb);
            left--;
        }
    } else if (!lns_side(mo)) {
        hv_pd_done_to(sfb, t);
        hv_fbuf_mark_stale(sfb);
        smarked = true;
    }
    if (left > 0) {
        if (dfb == nullptr || hv_pd_gone(dfb)) {
            hv_logreplay_rename_drop_mvin(t, dfb);
        } else if (!lns_side(mi)) {
            // Within one folder the source branch has usually made both marks already. It has not
            // when the move-out stands for the local side, so then they are made here.
            if (!(same && smarked)) {
                hv_pd_done_to(dfb, t);
                hv_fbuf_mark_stale(dfb);
            }
            // The local-side move-out was passed over in the source step; it goes once the live
            // destination has its marks.
            if (lns_side(mo) && t->tx_mvout != nullptr)
                hv_clog_drop_mimo(t, sfb, t->tx_mvout);
        }
    }
    hv_ren_unlock_parents(&rp);
    return 0;
}

int hv_logreplay_rd_pushdone(hv_txn_t *t)
{
    const ov_u32 rc = hv_pd_rcode(t);
    if (hv_pd_cancelled(rc))
        return drop_both(t);
    int res = 0;
    if (!ren_reinc(t, 3, &res))
        return res;
    char clash[HV_PD_CLASHSZ] = {};
    if (rc == 4098)
        hv_pd_clash_name(rd_dst(t), clash, 1);
    hv_mimo_t *mo = t->tx_mvout, *mi = t->tx_mvin;
    const cfs_id_t spfid = src_fid(t), dpfid = dst_fid(t);
    const bool same = same_id(spfid, dpfid);
    hv_renparents_t rp;
    if (int e = hv_ren_lock_parents(&spfid, &dpfid, &rp); e != 0)
        return hv_pd_fail(t, e);
    hv_fbuf_t *sfb = rp.rp_sfb, *dfb = rp.rp_dfb;
    if (rc == 4098 && mi != nullptr && mo != nullptr && dfb != nullptr) {
        mi->m_flags |= HV_MIMO_CLASH_NAME;
        hv_mimo_mark_push_dir(dfb, mi, &mo->m_cfp->mp_id, HV_MSTATE_DCFS, clash, 0);
    }
    int left = (int)t->tx_mcount.load();
    if (sfb == nullptr || hv_pd_gone(sfb)) {
        hv_logreplay_rename_drop_mvout(t, sfb);
        left--;
        if (same) {
            hv_logreplay_rename_drop_mvin(t, dfb);
            left--;
        }
    } else {
        hv_pd_done_to(sfb, t);
        hv_fbuf_mark_stale(sfb);
    }
    if (left > 0) {
        if (dfb == nullptr || hv_pd_gone(dfb)) {
            hv_logreplay_rename_drop_mvin(t, dfb);
        } else if (!same) {
            hv_pd_done_to(dfb, t);
            hv_fbuf_mark_stale(dfb);
        }
    }
    hv_ren_unlock_parents(&rp);
    return 0;
}
