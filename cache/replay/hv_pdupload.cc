// The start-up's push-done completions of the uploads: the whole-file
// upload, the diff upload and the two vain ones, and the cloud-to-local
// completion of a rename carried out as an upload. The data leaves the
// transient area under the cloud's ids, its location entry is re-keyed,
// the move-in is marked pushed and the group map learns the id change.
// A move that answers ENOENT was made by an earlier run.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hv_bmap.h"
#include "hv_bmap_region.h"
#include "hv_c2lpd.h"
#include "hv_datafs_common.h"
#include "hv_datamv.h"
#include "hv_datastat.h"
#include "hv_dufrec.h"
#include "hv_dupush.h"
#include "hv_nspush.h"
#include "hv_datafs.h"
#include "hv_gbupdt.h"
#include "hv_gidmap.h"
#include "hv_host.h"
#include "hv_mimo.h"
#include "hv_pdapply.h"
#include "hv_pdapply_int.h"
#include "hv_reconcile.h"
#include "hv_renpush.h"
#include "hv_rcvry.h"
#include "hv_rfloc.h"
#include "hv_ufplace.h"
#include "hv_upkeep.h"
#include "ov_logging_common.h"

namespace {

// Room for a built path with its terminator; snprintf cuts a longer one. transient_handle writes
// up to this many bytes, so the buffer a caller hands it must be at least this large.
constexpr ov_size FULLPATH = 384;

// Holds the clash path that hv_logreplay_uf_pushdone builds and passes to the group map by
// pointer. The next clash handled on the same thread overwrites it.
thread_local char tls_newpath[5000];

// A PUSHDONE slot without an id counts as no change, so callers need no null test of their own.
bool differs(const cfs_id_t *n, const cfs_id_t &cur)
{
    return n != nullptr && hv_cfs_id_compare(n, &cur) != 0;
}

// The parent of the move-in and the folder that holds the file's buffer,
// as hv_getpfbs_bygid hands them out.
struct Parents {
    // After take, hfb equals pfb when the lookup gave no separate folder for the buffer. Both stay
    // null when the parent was not found.
    hv_fbuf_t *pfb = nullptr, *hfb = nullptr;
    hv_pair_lock_t rec{};  // the pair lock itself, when the file moved
    hv_pair_lock_t *pr = nullptr;
    cfs_id_t gbgid{};
    // Looks the file up by the id the move-in holds now, so it has to run before the move-in is
    // marked under the cloud's ids. The parent id is an argument because a renumbering may have
    // replaced the one in m_pfid.
    void take(const hv_mimo_t *m, const cfs_id_t &pfid)
    {
        // Offered to the lookup as storage. Whether pr is still set afterwards tells release if a
        // pair lock or just the parent buffer has to be given back.
        pr = &rec;
        hv_getpfbs_bygid(&m->m_cfp->mp_id, &pfid, &pfb, &hfb, &pr, &gbgid,
                         hv_gctx->hvt_seqno.load());
        if (hfb == nullptr)
            hfb = pfb;
    }
    void release()
    {
        // The pair lock stands for both folders, so pfb is not put separately in that case. A
        // Parents that was never taken, as in to_lostfound, comes through the other branch with a
        // null buffer.
        if (pr != nullptr)
            hv_pair_unlock(pr);
        else
            hv_pd_putfb(pfb);
        pfb = hfb = nullptr;
        pr = nullptr;
    }
    // True both for a parent that was not found and for one that is found but has left the cache.
    // Only in the second case does something remain to be released.
    bool gone() const { return pfb == nullptr || hv_pd_gone(pfb); }
};

int fail(hv_txn_t *t, Parents &p, int err)
{
    p.release();
    return hv_pd_fail(t, err);
}

// The abandon path of types 1 and 10: the reconcile's unlink drops the
// records.
int abandon(hv_txn_t *t, Parents &p)
{
    // The folders are given back first, so the unlink below runs without the locks taken here.
    p.release();
    const int rc = hv_logreplay_mimo_pass5(t);
    return rc == 0 ? 0 : hv_pd_fail(t, rc);
}

// The vain uploads' abandon path: the move-in leaves its folder unless it
// stands in the local namespace.
int abandon_vain(hv_txn_t *t, Parents &p)
{
    // The parent is released and then looked up again by the id in the record, so no lock from
    // take is held across that lookup.
    p.release();
    hv_mimo_t *m = t->tx_mvin;
    if (m != nullptr && m->m_state != HV_MSTATE_LNS) {
        hv_fbuf_t *fb = hv_pd_getfb(&m->m_pfid);
        if (fb != nullptr)
            hv_mimo_remove_mvin(fb, m);
        // Set even when the folder was not found and there was no list to remove the record from.
        m->m_flags |= HV_MIMO_REPLAY_DROPPED;
        hv_pd_putfb(fb);
    }
    return 0;
}

// Complete: the parent raised and marked stale.
int complete(hv_txn_t *t, Parents &p, bool delref)
{
    // All marking happens while the parent is still held, and release comes last. The caller must
    // have ruled out a gone parent, because pfb is used here without a test.
    hv_pd_done_to(p.pfb, t);
    if (delref)
        hv_fbuf_mark_delref_stale(p.pfb, t->tx_mvin);
    else
        hv_fbuf_mark_stale(p.pfb);
    p.release();
    return 0;
}

int rekey(const cfs_id_t &og, const cfs_id_t &oe, const cfs_id_t *ng, const cfs_id_t *ne, int loc)
{
    // Callers pass 3 together with the BLKFS descriptor and 2 together with the DCFS one; the
    // location has to match the area the data was moved to.
    const hv_rfloc_t l = (hv_rfloc_t)loc;
    const int rc =
        hv_rfloc_updt_key_and_val(&og, &oe, ng, ne, &l, nullptr, nullptr, __FILE_NAME__, __LINE__);
    // The data has usually been moved by this point, so an entry left under the old ids would no
    // longer match it. That is why a failure here also changes the operating mode instead of only
    // being returned.
    if (rc != 0)
        hv_set_opmode_rdonly(16);
    return rc;
}

hv_cparam_t cache_query(const hv_dufrec_t &r)
{
    // Zeroed first, so whatever is not filled in below reaches the host as zero. Callers use only
    // bit 0 of the host's answer, as the decision to keep the data cached.
    hv_cparam_t cp{};
    snprintf(cp.cp_path, sizeof(cp.cp_path), "%s", r.path);
    cp.cp_uid = r.cmn->cmn_oi.oi_userid;
    cp.cp_size = r.size;
    cp.cp_op = 1;
    return cp;
}

// An SMB clone of the file made after a later rename out of its folder
// keeps the file's ids in its recovery record: they become the cloud's, and
// the file a cloud file, as the live push-done leaves it. The next start
// rebuilds the clone's buffer in the record's state; left transient, its
// lock would be kept as a local file's and the later move into the local
// namespace would not follow it.
int update_clone_record(hv_fbuf_t *pfb, hv_mimo_t *m, const cfs_id_t *ngid, const cfs_id_t *npfid)
{
    // The state is tested before the move-in is marked pushed. Called after that marking, the
    // function would return here and leave the clone's record untouched.
    if (m->m_state != HV_MSTATE_TRANSIENT)
        return 0;
    hv_mimo_t *later = hv_mimo_get_next_cnsout(pfb, m);
    if (later == nullptr || hv_cfs_id_is_null(&later->m_dgid))
        return 0;
    // The id in the later record may itself have been replaced since, so the group map is asked
    // for the newest one and the recorded id serves when it knows none.
    cfs_id_t latest = later->m_dgid, neid{};
    ov_u64 fseq = 0;
    cfs_id_t ng{};
    if (hv_get_latest_gid_from_gmap(&later->m_dgid, &ng, &neid, &fseq, 1))
        latest = ng;
    hv_gbinfo_t gi;
    if (hv_getgbinfo_bygid(&latest, &gi, 0, 0) == nullptr)
        return 0;
    char dp[HV_DATAPATH_BUFSZ], path[FULLPATH];
    snprintf(path, sizeof(path), "%s/%s", hv_gctx->hvt_smbtransient,
             hv_datapath(dp, &gi.gbin_gid, &gi.gbin_eid));
    hv_rcvry_xattr_t *x = nullptr;
    int rc = hv_rcvry_get_xattr(path, &x);
    // Without a recovery record there is nothing to rewrite, and the completion goes on.
    if (rc == ENOENT)
        return 0;
    if (rc != 0) {
        OV_ERROR(rc, "get xattr of %s failed", path);
        return rc;
    }
    x->rcvry_sgid = *ngid;
    // The parent id is replaced only if the push result names one; otherwise the record keeps what
    // it has.
    if (npfid != nullptr)
        x->rcvry_spfid = *npfid;
    x->rcvry_gstate = HV_MSTATE_DCFS;
    rc = hv_rcvry_set_xattr(path, x);
    if (rc != 0)
        OV_ERROR(rc, "set xattr of %s failed", path);
    // Freed whether or not the write succeeded. The write's error is still returned, and the
    // caller fails the completion on it.
    hv_rcvry_free_xattr(x);
    return rc;
}

// The lost+found placement, kept for 4097 and for an upload the cloud
// refused: its bytes stay reachable there.
int to_lostfound(hv_txn_t *t, ov_u32 rc, bool blocks)
{
    if (hv_pd_cancelled(rc))
        OV_WARN("Upload of %s was refused by the cloud with rcode %x; placing it in lost+found",
                hv_dufrec_of(t).path, rc);
    // The placement is logged before the flag is set and the records are dropped, so a failed
    // placement leaves the transaction with its records and without the flag.
    const int e = blocks ? hv_clog_duf_lf_push(t) : hv_clog_uf_lf_push(t);
    if (e != 0)
        return hv_pd_fail(t, e);
    t->tx_flags |= HV_PD_TXN_LOSTFOUND;
    Parents p;
    return abandon(t, p);
}

// 4101 and 4104 of a whole-file upload: kept in the local namespace or the
// SNS store, the move-in marked there and let go.
int kept_outside(hv_txn_t *t, const cfs_id_t &pfid, ov_u32 state)
{
    hv_mimo_t *m = t->tx_mvin;
    const int e = state == HV_MSTATE_LNS ? hv_clog_uf_lns_push(t) : hv_clog_uf_sns_push(t);
    if (e != 0)
        return hv_pd_fail(t, e);
    // Taken only after the log step succeeded. A missing parent is no error here: the marking is
    // skipped and the call still returns 0.
    Parents p;
    p.take(m, pfid);
    if (state == HV_MSTATE_LNS)
        t->tx_flags |= HV_PD_TXN_LNS;
    if (p.pfb != nullptr) {
        // The file keeps its own ids and only its state changes. They are copied so that the
        // arguments do not point into the record being marked.
        const cfs_id_t g = m->m_cfp->mp_id, r = m->m_cfp->mp_rev;
        hv_mimo_mark_push_file(p.pfb, m, &g, &r, state, nullptr, 0);
        hv_clog_detach_mimo_from_txn(t, p.pfb, m, 1);
    }
    p.release();
    return 0;
}

// The parent's renumbering for the uploads: false with *rcp when the
// completion ends here.
bool upload_reinc(hv_txn_t *t, cfs_id_t *pfid, int failrc, int *rcp)
{
    const cfs_id_t *npfid = hv_pd_id(t, 2);
    if (!differs(npfid, *pfid))
        return true;
    int err = 0;
    switch (hv_pd_reinc(t, pfid, npfid, 0, &err)) {
    // Only the caller's copy of the parent id changes here. The caller then looks the parent up
    // under the new id, so this must come before Parents::take.
    case HV_PDR_NEW: *pfid = *npfid; return true;
    case HV_PDR_ABANDON: {
        Parents p;
        *rcp = abandon(t, p);
        return false;
    }
    // A non-zero failrc replaces the error from hv_pd_reinc. The diff upload passes
    // HV_PUSH_PDFAILED, while the whole-file upload passes 0 and so reports the error itself.
    case HV_PDR_FAIL: *rcp = hv_pd_fail(t, failrc != 0 ? failrc : err); return false;
    default: return true;
    }
}

}  // namespace

// ---- whole-file upload ----

int hv_logreplay_uf_pushdone(hv_txn_t *t)
{
    const ov_u32 rc = hv_pd_rcode(t);
    const cfs_id_t *ngid = hv_pd_id(t, 6), *neid = hv_pd_id(t, 7);
    const bool as_upload = (t->tx_flags & HV_TXN_AS_UPLOAD) != 0;
    // The cloud-to-local case keeps its move-out because cns2lns asserts that both records are
    // present.
    if (as_upload && !hv_txn_is_rf_cns2lns(t))
        hv_clog_rf_drop_replayed_upload_mvout(t);
    const hv_dufrec_t rec = hv_dufrec_of(t);
    // The log data is read as an upload header only for a genuine upload; a rename carried out as
    // one is excluded by the first test. The flag set here later selects the BLKFS descriptor,
    // location 3 and the block form of the lost+found step.
    if (!as_upload && hv_push_cloud_success(rc) &&
        reinterpret_cast<const hv_log_ufhdr_t *>(t->tx_logdata)->uf_ctyp == 1)
        t->tx_flags |= HV_PD_TXN_BLKFS;
    hv_mimo_t *m = t->tx_mvin;
    cfs_id_t pfid = m->m_pfid;

    if (hv_push_to_lostfound(rc))
        return to_lostfound(t, rc, (t->tx_flags & HV_PD_TXN_BLKFS) != 0);
    if (rc == 4101) {
        if (hv_txn_is_rf_cns2lns(t))
            return hv_logreplay_uf_cns2lns_pushdone(t);
        return kept_outside(t, pfid, HV_MSTATE_LNS);
    }
    if (rc == 4104)
        return kept_outside(t, pfid, HV_MSTATE_SNS);
    // Unlike the answers above, 4102 does not return here. It goes on through the renumbering and
    // the parent lookup, and takes its own branch further down.
    if (rc == 4102) {
        t->tx_flags |= HV_PD_TXN_EMPTY;
        m->m_flags |= HV_MIMO_PURGE_DATA;
    }
    // The outcomes that can do without new ids have returned by now; everything below uses both.
    OV_ASSERT(ngid != nullptr && neid != nullptr);
    int res = 0;
    if (!upload_reinc(t, &pfid, 0, &res))
        return res;

    Parents p;
    p.take(m, pfid);
    if (p.pfb == nullptr) {
        // The parent left the cache with its records: nothing to apply.
        return abandon(t, p);
    }
    char clash[HV_PD_CLASHSZ] = {};
    const char *cl = nullptr, *newpath = nullptr;
    if (rc == 4098 || rc == 4100) {
        m->m_flags |= HV_MIMO_CLASH_NAME;
        hv_pd_clash_name(rec.path, clash, rc == 4098 ? 1 : 2);
        // The clash name replaces the last path component. For /a/b/c.txt the slash is at offset
        // 4, so the result is /a/b/ followed by the clash name; for /c.txt the length is 0 and the
        // result is / followed by it.
        const char *slash = strrchr(rec.path, '/');
        const int dirlen = slash ? (int)(slash - rec.path) : 0;
        snprintf(tls_newpath, sizeof(tls_newpath), "%.*s/%s", dirlen, rec.path, clash);
        newpath = tls_newpath;
        cl = clash;
    }
    hv_mimo_drop_cnsout_byid(p.pfb, m, ngid);
    // Has to precede the marking below, because it acts only while the move-in is still transient.
    if (int e = update_clone_record(p.pfb, m, ngid, hv_pd_id(t, 2)); e != 0)
        return fail(t, p, e);

    // Copied because the move-in is marked under the new ids further down, while the group map
    // update after that still needs the old pair.
    const cfs_id_t ogid = m->m_cfp->mp_id, oeid = m->m_cfp->mp_rev;
    bool moved = true, gb_found = true;
    if (rc == 4102) {
        // For 4102 no data is moved and no location entry is re-keyed; only the id map is
        // extended. ENOENT from the duplication is accepted, since there may be no old entry to
        // copy.
        int e = hv_eidmap_dup_entry(&ogid, &oeid, ngid, neid, __FILE_NAME__, __LINE__);
        if (e != 0 && e != ENOENT)
            return fail(t, p, e);
        if ((e = hv_eidmap_create_entry(ngid, &oeid, neid, __FILE_NAME__, __LINE__)) != 0)
            return fail(t, p, e);
        m->m_flags |= HV_MIMO_REPLACES_DEL | HV_MIMO_PURGE_DATA;
        if (t->tx_flags & HV_TXN_RF_CNS2LNS)
            hv_mimo_purge_file(m);
    } else if (t->tx_flags & HV_TXN_RF_CNS2LNS) {
        int e;
        // The source of such a rename is not in the transient area, so the data goes through a log
        // step of its own and neither the move nor the re-key below runs.
        if (t->tx_flags & HV_PD_TXN_BLKFS) {
            m->m_ctyp = 1;
            e = hv_clog_duf_lns_to_blkfs(t, nullptr, ngid, neid);
        } else {
            e = hv_clog_uf_lns_to_dcfs(t, ngid, neid);
        }
        if (e != 0)
            return fail(t, p, e);
    } else {
        hv_cparam_t cp = cache_query(rec);
        const bool keep = (hv_host.HvIsCacheCandidate_C(&cp) & 1) != 0;
        const bool blocks = (t->tx_flags & HV_PD_TXN_BLKFS) != 0;
        if (blocks)
            m->m_ctyp = 1;
        // The bitmap is settled before the move, while the file can still be found under its old
        // ids. Data that is not kept needs no settling.
        if (blocks && keep) {
            if (int e = hv_clog_uf_settle_bmap(&ogid, &oeid, ngid, neid); e != 0)
                return p.gone() ? abandon(t, p) : fail(t, p, e);
        }
        const int dfd = blocks ? hv_gctx->hvt_blkfs_fd : hv_gctx->hvt_dcfs_fd;
        int e = hv_datafs_mv_file(&ogid, &oeid, ngid, neid, keep, false, dfd);
        if (e != 0 && e != ENOENT) {
            OV_ERROR(e, "Failed to move file %s from transient area to %s", rec.path,
                     blocks ? "BLKFS" : "DCFS");
            // With the parent gone the records have no folder left to complete in, so the
            // transaction is abandoned; with the parent present the error is reported.
            return p.gone() ? abandon(t, p) : fail(t, p, e);
        }
        if ((e = rekey(ogid, oeid, ngid, neid, blocks ? 3 : 2)) != 0)
            return fail(t, p, e);
        if (!keep) {
            moved = true;
        } else if (blocks) {
            // An ENOENT from the move was let through above, so the result is checked instead of
            // assumed. Only an answer of 1 counts as moved.
            moved = hv_is_datafs_mv_done(&ogid, &oeid, ngid, neid, true, dfd) == 1;
        } else if (hv_is_datafs_mv_done(&ogid, &oeid, ngid, neid, true, dfd) == 1) {
            ov_u32 ctyp = 0;
            if ((e = hv_dcfs_get_ctyp(ngid, neid, &ctyp)) != 0) {
                OV_ERROR(e, "Failed to get caching info for DCFS file of %s", rec.path);
                return fail(t, p, e);
            }
            m->m_ctyp = ctyp;
            moved = true;
        } else {
            // Without the moved file its caching type cannot be read, so it is derived from the
            // open SMB handles: with a reader or writer present, flag 0x20 gives 2 and its absence
            // gives 3. With none open the type stays as it was.
            moved = false;
            hv_gbinfo_t gi;
            gb_found = hv_getgbinfo_bygid(ngid, &gi, 0, 0) != nullptr;
            if (gb_found && (gi.gbin_smbreaders != 0 || gi.gbin_smbwriters != 0))
                m->m_ctyp = (gi.gbin_flags & 0x20) ? 2 : 3;
        }
    }
    hv_mimo_mark_push_file(p.pfb, m, ngid, neid, HV_MSTATE_DCFS, cl, 0);
    hv_mimo_t *upd = nullptr;
    // Last source for the caching type: with neither the file nor a group entry found, it is taken
    // from a later update of the same file, if there is one.
    if (!moved && !gb_found && hv_mimo_is_updated(p.hfb, m, &upd) && upd != nullptr)
        m->m_ctyp = upd->m_ctyp;
    if (int e = hv_updtgb_add2gmap(t, p.hfb, &ogid, &oeid, ngid, neid, nullptr, HV_MSTATE_DCFS,
                                   newpath, HV_GBU_UPLOAD);
        e != 0)
        return fail(t, p, e);
    if (p.gone() || rc == 4102) {
        // For 4102 with a live parent, the folder is raised first and the records are dropped
        // afterwards. The order matters because abandon releases the parent.
        if (!p.gone())
            hv_pd_done_to(p.pfb, t);
        return abandon(t, p);
    }
    return complete(t, p, false);
}

// ---- cloud-to-local ----

namespace {

// A file renamed from the cloud namespace into the local one, pushed as an
// upload (or diff upload) answered 4101: its data stays where it is and the
// local-namespace object learns its state.
int cns2lns(hv_txn_t *t, bool blocks) NO_THREAD_SAFETY_ANALYSIS
{
    hv_mimo_t *in = t->tx_mvin, *out = t->tx_mvout;
    OV_ASSERT(in != nullptr && out != nullptr);
    const cfs_id_t spfid = out->m_pfid, dpfid = in->m_pfid;
    // When source and destination are one folder, sfb and dfb describe the same one, so the early
    // marking is skipped and the folder is raised once at the end.
    const bool same = hv_cfs_id_compare(&spfid, &dpfid) == 0;
    hv_c2l_locks_t l;
    if (hv_c2l_lock(t, 1, &l) != 0)
        return hv_pd_fail(t, ENOENT);
    hv_fbuf_t *sfb = l.sfb, *dfb = l.dfb;
    // Gives the move-in the source's ids and state before the log step. Done only for a whole-file
    // upload between two different folders.
    if (!blocks && !same)
        hv_mimo_mark_push_file(dfb, in, &out->m_cfp->mp_id, &out->m_cfp->mp_rev, out->m_state,
                               nullptr, 0);
    const char *area = blocks ? "BLKFS" : "DCFS";
    const hv_pd_idtext g(&in->m_cfp->mp_id), e(&in->m_cfp->mp_rev);
    const hv_pd_idtext og(&out->m_cfp->mp_id), oe(&out->m_cfp->mp_rev);
    OV_DEBUG(1, "Updating xattr of LNS object %s.%s for %s object %s.%s txn %llu:%llu", g.s, e.s,
             area, og.s, oe.s, (unsigned long long)t->tx_id, (unsigned long long)t->tx_oid);
    int rc = blocks ? hv_clog_blkfs_to_lns(t) : hv_clog_dcfs_to_lns(t);
    if (rc != 0) {
        OV_ERROR(rc, "Failed to push %s object %s.%s to LNS", area, og.s, oe.s);
    } else {
        const cfs_id_t sg = in->m_cfp->mp_id, se = in->m_cfp->mp_rev;
        hv_mimo_mark_push_file(dfb, in, &sg, &se, HV_MSTATE_LNS, nullptr, 0);
        // Old and new ids are the same pair: the file keeps its identity and the group map learns
        // only the new state.
        rc = hv_updtgb_add2gmap(t, dfb, &sg, &se, &sg, &se, nullptr, HV_MSTATE_LNS, nullptr,
                                blocks ? HV_GBU_C2L_DUPLOAD : HV_GBU_C2L_UPLOAD);
        if (rc == 0) {
            t->tx_flags |= HV_PD_TXN_LNS;
            // Counts the records still attached, so that a dropped one is not touched again. With
            // two records in one gone folder both drops bring it to 0 and the block below is
            // skipped. With only the source folder gone it is 1, and just the move-in is handled.
            int left = (int)t->tx_mcount.load();
            if (hv_pd_gone(sfb)) {
                hv_clog_drop_mimo(t, sfb, out);
                left--;
                if (same) {
                    hv_clog_drop_mimo(t, dfb, in);
                    left--;
                }
            }
            if (left > 0) {
                if (hv_pd_gone(dfb)) {
                    hv_clog_drop_mimo(t, dfb, in);
                    // Above 0 here, the move-out is still attached: with two records and only the
                    // destination gone, dropping the move-in leaves 1 and the move-out is
                    // detached.
                    if (--left > 0)
                        hv_clog_detach_mimo_from_txn(t, sfb, out, 0);
                } else {
                    // A move-out whose folder is gone was dropped, and
                    // freed, just above.
                    if (!hv_pd_gone(sfb)) {
                        if (out->m_state == HV_MSTATE_TRANSIENT)
                            hv_clog_drop_mimo(t, sfb, out);
                        else
                            hv_clog_detach_mimo_from_txn(t, sfb, out, 0);
                    }
                    hv_clog_detach_mimo_from_txn(t, dfb, in, 1);
                }
            }
            hv_pd_done_to(dfb, t);
            if (!same)
                hv_pd_done_to(sfb, t);
        }
    }
    // Both records still exist here, since they are dropped only in the branch where the log step
    // and the map update succeeded.
    if (rc != 0) {
        t->tx_flags |= HV_PD_TXN_FAILED;
        in->m_flags |= HV_MIMO_LNS_PUSHED;
        out->m_flags |= HV_MIMO_LNS_PUSHED;
    }
    hv_c2l_unlock(&l);
    return rc;
}

}  // namespace

int hv_logreplay_uf_cns2lns_pushdone(hv_txn_t *t) { return cns2lns(t, false); }

int hv_logreplay_duf_cns2lns_pushdone(hv_txn_t *t) { return cns2lns(t, true); }

// ---- diff upload ----

namespace {

// The transient file's bitmap handle; ENOENT once an earlier run moved it.
int transient_handle(const hv_mimo_t *m, const char *path, char *tpath, void **hdl)
{
    char dp[HV_DATAPATH_BUFSZ];
    snprintf(tpath, FULLPATH, "%s/%s", hv_gctx->hvt_transient,
             hv_datapath(dp, &m->m_cfp->mp_id, &m->m_cfp->mp_rev));
    const int rc =
        hv_bmap_get_bcentry(tpath, &m->m_cfp->mp_rev, hv_id2ino(&m->m_cfp->mp_rev), true, hdl);
    if (rc != 0 && rc != ENOENT)
        OV_ERROR(rc, "Failed to get bmap cache handle for file %s", path);
    return rc;
}

// The handle, released once on every way out.
struct Handle {
    void *h = nullptr;
    ~Handle() { put(); }
    void put()
    {
        if (h != nullptr)
            hv_bmap_put_bcentry(h);
        // Cleared so that an early put followed by the destructor gives the handle back once.
        h = nullptr;
    }
};

// Marks the move-in pushed under the new ids and tells the group map.
int mark_and_map(hv_txn_t *t, Parents &p, const cfs_id_t *ngid, const cfs_id_t *neid,
                 const char *path, int ctx)
{
    hv_mimo_t *m = t->tx_mvin;
    // Taken before the marking, which puts the new ids on the move-in; the group map needs the old
    // pair as well.
    const cfs_id_t og = m->m_cfp->mp_id, oe = m->m_cfp->mp_rev;
    hv_mimo_mark_push_file(p.pfb, m, ngid, neid, HV_MSTATE_DCFS, nullptr, 0);
    // The diff upload updates the map through the folder holding the buffer, the vain uploads
    // through the parent. The two differ only when the file has moved since.
    return hv_updtgb_add2gmap(t, ctx == HV_GBU_DUPLOAD ? p.hfb : p.pfb, &og, &oe, ngid, neid,
                              nullptr, HV_MSTATE_DCFS, path, ctx);
}

}  // namespace

int hv_logreplay_duf_pushdone(hv_txn_t *t)
{
    const ov_u32 rc = hv_pd_rcode(t);
    const cfs_id_t *ngid = hv_pd_id(t, 6), *neid = hv_pd_id(t, 7);
    const hv_dufrec_t rec = hv_dufrec_of(t);
    hv_mimo_t *m = t->tx_mvin;
    cfs_id_t pfid = m->m_pfid;
    char tpath[FULLPATH];
    Handle h;
    Parents p;
    // The probe decides the whole path: a handle means the data still waits in the transient area,
    // ENOENT that only records and group map are left to do, and any other error ends the
    // completion before a lock is taken.
    const int hrc = transient_handle(m, rec.path, tpath, &h.h);
    if (hrc != 0 && hrc != ENOENT)
        return hv_pd_fail(t, hrc);
    if (hrc == ENOENT) {
        // An earlier run moved the data; the records still take the ids.
        // Lost+found and local-namespace outcomes have their own steps.
        if (hv_push_to_lostfound(rc))
            return to_lostfound(t, rc, true);
        if (rc == 4101)
            return hv_logreplay_duf_cns2lns_pushdone(t);
        p.take(m, pfid);
        if (p.pfb == nullptr)
            return abandon(t, p);
    } else {
        if (hv_push_to_lostfound(rc)) {
            // Given back before the hand-over, not at the end of the scope, so the called step
            // runs without the handle held.
            h.put();
            return to_lostfound(t, rc, true);
        }
        if (rc == 4101) {
            h.put();
            return hv_logreplay_duf_cns2lns_pushdone(t);
        }
        int res = 0;
        if (!upload_reinc(t, &pfid, HV_PUSH_PDFAILED, &res))
            return res;
        p.take(m, pfid);
        if (p.pfb == nullptr)
            return abandon(t, p);
        hv_mimo_drop_cnsout_byid(p.pfb, m, ngid);
        const cfs_id_t ogid = m->m_cfp->mp_id, oeid = m->m_cfp->mp_rev;
        if (t->tx_flags & HV_TXN_RF_CNS2LNS) {
            if (int e = hv_clog_duf_lns_to_blkfs(t, nullptr, ngid, neid); e != 0)
                return fail(t, p, e);
        } else {
            hv_cparam_t cp = cache_query(rec);
            const bool keep = (hv_host.HvIsCacheCandidate_C(&cp) & 1) != 0;
            if (keep) {
                // The bitmap is reset and given the new ids before the move, while the handle on
                // the transient file is open. The moved file then already carries the ids it is
                // stored under. Data that is not kept skips both steps.
                if (int e = hv_bmap_reset_dregion(h.h, 0, 0); e != 0) {
                    OV_ERROR(e, "Failed to reset DMAP bits of transient file:%s", rec.path);
                    h.put();
                    return p.gone() ? abandon(t, p) : fail(t, p, e);
                }
                hv_bmid_t ids{};
                ids.bid_eid = *neid;
                ids.bid_cgid = *ngid;
                ids.bid_ceid = *neid;
                if (int e = hv_bmap_update_hdl(
                        h.h, HV_BMAP_UPDT_EID | HV_BMAP_UPDT_CGID | HV_BMAP_UPDT_CEID, &ids);
                    e != 0) {
                    hv_pd_idtext ne(neid);
                    OV_ERROR(e, "Failed to update eid %s in bmap xattr of transient file %s", ne.s,
                             rec.path);
                    h.put();
                    return p.gone() ? abandon(t, p) : fail(t, p, e);
                }
            }
            // The handle was obtained for the transient path, so it is returned before the file
            // leaves that path.
            h.put();
            int e = hv_datafs_mv_file(&ogid, &oeid, ngid, neid, keep, false, hv_gctx->hvt_blkfs_fd);
            if (e != 0 && e != ENOENT) {
                OV_ERROR(e, "Failed to move file %s from transient area to BLKFS", rec.path);
                return p.gone() ? abandon(t, p) : fail(t, p, e);
            }
            if ((e = rekey(ogid, oeid, ngid, neid, 3)) != 0)
                return fail(t, p, e);
        }
    }
    // Needed for the rename branch, which arrives with the handle still held; after a move it has
    // nothing left to do.
    h.put();
    if (int e = mark_and_map(t, p, ngid, neid, rec.path, HV_GBU_DUPLOAD); e != 0)
        return fail(t, p, e);
    if (p.gone())
        return abandon(t, p);
    return complete(t, p, false);
}

// ---- vain uploads ----

int hv_logreplay_ufv_pushdone(hv_txn_t *t)
{
    const cfs_id_t *ngid = hv_pd_id(t, 6), *neid = hv_pd_id(t, 7);
    const hv_dufrec_t rec = hv_dufrec_of(t);
    hv_mimo_t *m = t->tx_mvin;
    Parents p;
    p.take(m, m->m_pfid);
    if (p.pfb == nullptr)
        return abandon_vain(t, p);
    const cfs_id_t ogid = m->m_cfp->mp_id, oeid = m->m_cfp->mp_rev;
    // The cloud's answer code is not consulted and the host is not asked: a vain upload keeps its
    // data, and a whole file goes to DCFS.
    int e = hv_datafs_mv_file(&ogid, &oeid, ngid, neid, true, false, hv_gctx->hvt_dcfs_fd);
    if (e != 0 && e != ENOENT) {
        OV_ERROR(e, "Failed to move file %s from transient area to DCFS", rec.path);
        return p.gone() ? abandon_vain(t, p) : fail(t, p, e);
    }
    if ((e = rekey(ogid, oeid, ngid, neid, 2)) != 0)
        return fail(t, p, e);
    if ((e = mark_and_map(t, p, ngid, neid, rec.path, HV_GBU_VUPLOAD)) != 0)
        return fail(t, p, e);
    // Tested again after the marking, because a parent that was found may still be one that has
    // left the cache.
    if (p.gone())
        return abandon_vain(t, p);
    return complete(t, p, false);
}

int hv_logreplay_dufv_pushdone(hv_txn_t *t)
{
    const cfs_id_t *ngid = hv_pd_id(t, 6), *neid = hv_pd_id(t, 7);
    const hv_dufrec_t rec = hv_dufrec_of(t);
    hv_mimo_t *m = t->tx_mvin;
    char tpath[FULLPATH];
    Handle h;
    Parents p;
    const int hrc = transient_handle(m, rec.path, tpath, &h.h);
    if (hrc != 0 && hrc != ENOENT)
        return hv_pd_fail(t, hrc);
    if (hrc == 0) {
        // The bitmap chooses the area: a partial file goes to BLKFS with location 3, a complete
        // one to DCFS with location 2. It must be read before the move, while the handle is open.
        bool partial = false;
        if (int e = hv_bmap_file_partial_v2(h.h, &partial); e != 0) {
            OV_ERROR(e, "Failed to read bitmap metdata of file %s from %s", rec.path, tpath);
            h.put();
            return hv_pd_fail(t, e);
        }
        h.put();
        p.take(m, m->m_pfid);
        if (p.pfb == nullptr)
            return abandon_vain(t, p);
        const cfs_id_t ogid = m->m_cfp->mp_id, oeid = m->m_cfp->mp_rev;
        int e = hv_datafs_mv_file(&ogid, &oeid, ngid, neid, true, false,
                                  partial ? hv_gctx->hvt_blkfs_fd : hv_gctx->hvt_dcfs_fd);
        if (e != 0 && e != ENOENT) {
            OV_ERROR(e, "Failed to move file %s from transient area to DCFS/BLKFS", rec.path);
            return p.gone() ? abandon_vain(t, p) : fail(t, p, e);
        }
        if ((e = rekey(ogid, oeid, ngid, neid, partial ? 3 : 2)) != 0)
            return fail(t, p, e);
    } else {
        // The transient file is no longer there, so the bitmap check, the move and the re-key are
        // passed over and only the move-in and the group map are brought up to date.
        p.take(m, m->m_pfid);
        if (p.pfb == nullptr)
            return abandon_vain(t, p);
    }
    if (int e = mark_and_map(t, p, ngid, neid, rec.path, HV_GBU_DVUPLOAD); e != 0)
        return fail(t, p, e);
    if (p.gone())
        return abandon_vain(t, p);
    // The one completion that passes true, so the parent is marked through
    // hv_fbuf_mark_delref_stale with the move-in instead of the plain stale mark.
    return complete(t, p, true);
}
