// The post-push of a whole-file upload (its PUSHDONE record) and its
// push-done: the data placed under the cloud ids, the move-in marked
// pushed, an open file buffer re-identified, the transaction completed or
// left for the parent's refresh.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "hv_apictx.h"
#include "hv_c2lpd.h"
#include "hv_dan.h"
#include "hv_datamv.h"
#include "hv_datastat.h"
#include "hv_dupush.h"
#include "hv_fbrec.h"
#include "hv_gbupdt.h"
#include "hv_host.h"
#include "hv_jpatch.h"
#include "hv_gidmap.h"
#include "hv_mimo.h"
#include "hv_nspush.h"
#include "hv_rcvry.h"
#include "hv_nsapi.h"
#include "hv_dufrec.h"
#include "hv_push.h"
#include "hv_ufplace.h"
#include "hv_pushcb.h"
#include "hv_rfloc.h"
#include "hv_upkeep.h"
#include "ov_fault.h"
#include "ov_logging_common.h"

namespace {

thread_local char tls_newpath[5000];

// The file buffer's completion kind after a move out of the local namespace.
constexpr int kGbuFromLns = 7;

// A rename made into an upload carries its rename record: the file's path
// is its destination.
const hv_log_cmnhdr_t *cmn_of(const hv_txn_t *t) { return hv_dufrec_of(t).cmn; }
const char *path_of(const hv_txn_t *t) { return hv_dufrec_of(t).path; }
ov_u64 size_of(const hv_txn_t *t) { return hv_dufrec_of(t).size; }

bool differs(const cfs_id_t *npfid, const cfs_id_t &pfid)
{
    return npfid != nullptr && !hv_cfs_id_is_null(npfid) && hv_cfs_id_compare(npfid, &pfid) != 0;
}

// The parents of the move-in as hv_getpfbs_bygid holds them.
struct Parents {
    hv_fbuf_t *pfb = nullptr, *dpfb = nullptr;
    hv_pair_lock_t rec{};  // the pair lock itself, when the file moved
    hv_pair_lock_t *pr = nullptr;
    cfs_id_t gbgid{};
    void lock(const hv_mimo_t *m, const cfs_id_t &pfid, ov_u64 seqno)
    {
        pr = &rec;
        hv_getpfbs_bygid(&m->m_cfp->mp_id, &pfid, &pfb, &dpfb, &pr, &gbgid, seqno);
    }
    void release()
    {
        if (pr != nullptr)
            hv_pair_unlock(pr);
        else if (pfb != nullptr)
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
        pfb = dpfb = nullptr;
        pr = nullptr;
    }
    bool gone() const
    {
        return pfb == nullptr || ((pfb->fb_flags.load() | pfb->fb_hflags) & HV_FB_DELETED) != 0;
    }
};

// The end of every push-done: a failure marked, parents released, the
// transaction completed once no move record is left. A move-in the
// push-done leaves on its folder belongs to that folder's refresh from the
// moment the parents are let go: the refresh drops it and releases the
// transaction it empties. So whether this push-done releases the
// transaction is read while the parents are still held, and the transaction
// is not touched after them unless it is this push-done's to release.
ov_u32 finish(hv_txn_t *t, Parents &p, const cfs_id_t &pfid, ov_u32 rc)
{
    if (rc == HV_PUSH_PDFAILED)
        t->tx_flags |= HV_TXN_PDFAILED;
    const bool last = t->tx_mcount.load() == 0;
    p.release();
    (void)OV_CRASH_POINT(HV_CP_PUSH_PARENTS_LET_GO);
    if (last)
        hv_clog_txdone(t, &pfid, nullptr);
    return rc;
}

void drop_mvin(hv_txn_t *t, Parents &p)
{
    if (p.pfb != nullptr && t->tx_mvin != nullptr)
        hv_clog_drop_mimo(t, p.pfb, t->tx_mvin);
}

// Places the file in lost+found and lets the transaction go.
ov_u32 to_lostfound(hv_txn_t *t, const cfs_id_t &pfid, ov_u32 rc)
{
    Parents p;
    // A diff upload pushed whole keeps its partly cached data in blocks.
    int err = (t->tx_flags & HV_TXN_FULLUPLOAD) ? hv_clog_duf_lf_push(t) : hv_clog_uf_lf_push(t);
    if (err != 0)
        return finish(t, p, pfid, HV_PUSH_PDFAILED);
    t->tx_flags |= HV_TXN_LOSTFOUND;
    p.lock(t->tx_mvin, pfid, hv_gctx->hvt_seqno.load());
    drop_mvin(t, p);
    return finish(t, p, pfid, rc);
}

// A later rename of the file to a temporary name gave it a local-namespace
// group whose open buffer may keep an SMB clone; the clone's recovery record
// names the file it came from, which now has the cloud's ids.
int follow_smb_clone(hv_fbuf_t *pfb, hv_mimo_t *m, const cfs_id_t *ngid, const cfs_id_t *npfid)
{
    if (m->m_state != HV_MSTATE_TRANSIENT)
        return 0;
    const hv_mimo_t *out = hv_mimo_get_next_cnsout(pfb, m);
    if (out == nullptr || hv_cfs_id_is_null(&out->m_dgid))
        return 0;
    cfs_id_t dgid = out->m_dgid, neid{};
    ov_u64 fseq = 0;
    (void)hv_get_latest_gid_from_gmap(&out->m_dgid, &dgid, &neid, &fseq, 0);
    hv_gbinfo_t gi;
    if (hv_getgbinfo_bygid(&dgid, &gi, 0, 0) == nullptr)
        return 0;
    char dp[HV_DATAPATH_BUFSZ];
    const std::string path =
        std::string(hv_gctx->hvt_smbtransient) + "/" + hv_datapath(dp, &gi.gbin_gid, &gi.gbin_eid);
    hv_rcvry_xattr_t *x = nullptr;
    int rc = hv_rcvry_get_xattr(path.c_str(), &x);
    if (rc == ENOENT)
        return 0;
    if (rc != 0) {
        OV_ERROR(rc, "get xattr of %s failed", path.c_str());
        return rc;
    }
    x->rcvry_sgid = *ngid;
    x->rcvry_spfid = *npfid;
    x->rcvry_gstate = HV_MSTATE_DCFS;
    rc = hv_rcvry_set_xattr(path.c_str(), x);
    hv_rcvry_free_xattr(x);
    if (rc != 0)
        OV_ERROR(rc, "set xattr of %s failed", path.c_str());
    return rc;
}

}  // namespace

ov_u32 hv_clog_uf_cns2lns_process_pushdone(hv_txn_t *t)
{
    return hv_clog_c2l_process_pushdone(t, hv_clog_dcfs_to_lns, "DCFS", HV_GBU_C2L_UPLOAD);
}

ov_u32 hv_clog_uf_postpush(hv_txn_t *t, const cfs_id_t *ngid, const cfs_id_t *neid,
                           const cfs_id_t *npfid, bool *npcached, const char *name, ov_u32 rc)
{
    hv_mimo_t *m = t->tx_mvin;
    OV_ASSERT(m != nullptr && m->m_cfp != nullptr);
    if (hv_push_is_retry(rc)) {
        OV_WARN(
            "File %s could not upload to the cloud with rcode %x. Operation will be retried later.",
            m->m_cfp->mp_name, rc);
        return rc;
    }
    cfs_id_t ids[8] = {};
    ids[0] = m->m_pfid;
    const bool moved = differs(npfid, m->m_pfid);
    if (moved)
        ids[2] = *npfid;
    ids[4] = hv_txn_is_rf_cns2lns(t) && t->tx_mvout ? t->tx_mvout->m_cfp->mp_id : m->m_cfp->mp_id;
    ids[5] = m->m_cfp->mp_rev;
    if (ngid)
        ids[6] = *ngid;
    if (neid)
        ids[7] = *neid;
    cfs_id_t barrier = m->m_pfid;
    const bool barred = hv_push_cloud_success(rc) && moved;
    if (barred)
        hv_add_ufpush_barrier(&barrier, __FILE_NAME__, __LINE__);
    const ov_u32 typ = hv_txn_type(t);
    // A rename made into an upload, and a diff upload the cloud took whole,
    // complete as uploads.
    const ov_u32 ptyp =
        typ == HV_LOG_UPLOAD_FILE || typ == HV_LOG_RENAME_FILE || (t->tx_flags & HV_TXN_FULLUPLOAD)
            ? (ov_u32)HV_LOG_UPLOAD_FILE
            : typ;
    if (hv_clog_mark_pushdone(t, ptyp, &cmn_of(t)->cmn_oi, ids) != 0) {
        if (barred)
            hv_del_ufpush_barrier(&barrier, __FILE_NAME__, __LINE__);
        return HV_PUSH_PDWRITE_FAIL;
    }
    if (OV_CRASH_POINT(HV_CP_PUSH_PUSHDONE) != 0)
        return HV_PUSH_RETRY;
    bool reinc = false;
    const ov_u64 ctxid = t->tx_id;
    ov_u32 res = hv_clog_uf_process_pushdone(t, ngid, neid, npfid, npcached, &reinc, name, rc);
    if (barred)
        hv_del_ufpush_barrier(reinc ? npfid : &barrier, __FILE_NAME__, __LINE__);
    hv_clog_mark_process_pushdone(ctxid);
    return res;
}

namespace {

// Pushed into the local namespace: the move-in is marked there and detached
// (the transaction keeps its local copy), and the transaction is done.
ov_u32 lns_push_done(hv_txn_t *t, cfs_id_t &pfid, ov_u32 rc)
{
    hv_mimo_t *m = t->tx_mvin;
    Parents p;
    if (hv_clog_uf_lns_push(t) != 0)
        return finish(t, p, pfid, HV_PUSH_PDFAILED);
    t->tx_flags |= HV_TXN_KEPT_LNS;
    p.lock(m, pfid, hv_gctx->hvt_seqno.load());
    if (p.pfb != nullptr) {
        hv_mimo_mark_push_file(p.pfb, m, &m->m_cfp->mp_id, &m->m_cfp->mp_rev, HV_MSTATE_LNS,
                               nullptr, 0);
        hv_clog_detach_mimo_from_txn(t, p.pfb, m, 1);
    }
    OV_DEBUG(1, "Finished detach MIMO on %llu:%llu", (unsigned long long)t->tx_oid,
             (unsigned long long)t->tx_id);
    p.release();
    hv_clog_txdone(t, &pfid, nullptr);
    return rc;
}

// Pushed into the stage namespace: as for the local one, without keeping a
// copy.
ov_u32 sns_push_done(hv_txn_t *t, cfs_id_t &pfid, ov_u32 rc)
{
    hv_mimo_t *m = t->tx_mvin;
    Parents p;
    if (hv_clog_uf_sns_push(t) != 0)
        return finish(t, p, pfid, HV_PUSH_PDFAILED);
    p.lock(m, pfid, hv_gctx->hvt_seqno.load());
    if (p.pfb != nullptr) {
        hv_mimo_mark_push_file(p.pfb, m, &m->m_cfp->mp_id, &m->m_cfp->mp_rev, HV_MSTATE_SNS,
                               nullptr, 0);
        OV_INFO("Finished mimo mark push on %llu:%llu", (unsigned long long)t->tx_oid,
                (unsigned long long)t->tx_id);
        hv_clog_detach_mimo_from_txn(t, p.pfb, m, 0);
    }
    OV_DEBUG(1, "Finished detach MIMO on %llu:%llu", (unsigned long long)t->tx_oid,
             (unsigned long long)t->tx_id);
    p.release();
    hv_clog_txdone(t, &pfid, nullptr);
    return rc;
}

// The cloud gave the parent a new id: the cached folder takes it, and the
// push-done goes on under it. True when this ends the push-done, with its
// result in *res.
bool follow_reincarnation(hv_txn_t *t, Parents &p, cfs_id_t &pfid, const cfs_id_t *npfid,
                          bool *npcached, bool *reincarnated, ov_u32 rc, ov_u32 *res)
{
    hv_mimo_t *m = t->tx_mvin;
    int r = hv_reinc_folder(&pfid, npfid, t, 0);
    char o[HV_UUID_STRLEN + 1], n[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(&pfid, o);
    hv_cfs_id_tostr(npfid, n);
    switch (r) {
    case 0:
        OV_DEBUG(1, "Folder reincarnation from %s -> %s successful.", o, n);
        pfid = *npfid;
        *reincarnated = true;
        *npcached = true;
        break;
    case ENOENT:
        OV_INFO("Folder reincarnation from %s -> %s found %s already in cache", o, n, n);
        break;
    case EEXIST:
        OV_INFO("Folder reincarnation from %s -> %s found %s already deleted", o, n, n);
        *npcached = true;
        break;
    case ENOTSUP:
        OV_WARN(
            "Error encountered during reincarnation of folder from %s -> %s, as new fid %s belongs to folder in purgatory",
            o, n, n);
        p.lock(m, pfid, hv_gctx->hvt_seqno.load());
        drop_mvin(t, p);
        *res = finish(t, p, pfid, rc);
        return true;
    case ENXIO:
        OV_ERROR(r, "Folder reincarnation from %s -> %s cannot be done as %s is a local folder", o,
                 n, n);
        OV_ASSERT(false);
        break;
    default:
        OV_ERROR(r, "Error encountered during reincarnation of folder due to fid change %s -> %s",
                 o, n);
        t->tx_flags |= HV_TXN_PDFAILED;
        *res = HV_PUSH_PDFAILED;
        return true;
    }
    return false;
}

// The uploaded data's new place: left where it is for an upload made from
// a rename out of lost+found, kept under the new ids for an empty file over
// a moved-out one, moved out of the local namespace for a temporary name
// given a cloud name, else moved from the transient area to the whole-file
// or block store with its location. *gbctx is the file buffer's completion
// kind. True when this ends the push-done, with its result in *res.
bool settle_data(hv_txn_t *t, Parents &p, const cfs_id_t &pfid, const cfs_id_t &ogid,
                 const cfs_id_t &oeid, const cfs_id_t *ngid, const cfs_id_t *neid, ov_u32 rc,
                 int *gbctx, ov_u32 *res)
{
    hv_mimo_t *m = t->tx_mvin;
    if ((t->tx_flags & HV_TXN_TRANSFORMED) && hv_transient_stat(&ogid, &oeid, false) != 0) {
        OV_INFO("Rename transformed upload from L+F for file %s. Skipping DCFS move", path_of(t));
    } else if (rc == HV_PUSH_EMPTY_OVER_MVOUT) {
        int r = hv_eidmap_dup_entry(&ogid, &oeid, ngid, neid, __FILE_NAME__, __LINE__);
        if (r == 0 || r == ENOENT)
            r = hv_eidmap_create_entry(ngid, &oeid, neid, __FILE_NAME__, __LINE__);
        if (r != 0) {
            *res = finish(t, p, pfid, HV_PUSH_PDFAILED);
            return true;
        }
        m->m_flags |= HV_MIMO_REPLACES_DEL | HV_MIMO_PURGE_DATA;
        // Taken out of the local namespace: its copy there has no use left.
        if (t->tx_flags & HV_TXN_RF_CNS2LNS)
            hv_mimo_purge_file(m);
    } else if (t->tx_flags & HV_TXN_RF_CNS2LNS) {
        // A temporary name given a cloud name: the data leaves the local
        // namespace, a partly cached file for the block store.
        const int r = (t->tx_flags & HV_TXN_FULLUPLOAD)
                          ? hv_clog_duf_lns_to_blkfs(t, nullptr, ngid, neid)
                          : hv_clog_uf_lns_to_dcfs(t, ngid, neid);
        if (r != 0) {
            *res = finish(t, p, pfid, HV_PUSH_PDFAILED);
            return true;
        }
        *gbctx = kGbuFromLns;
    } else {
        hv_cparam_t cp{};
        snprintf(cp.cp_path, sizeof(cp.cp_path), "%s", path_of(t));
        cp.cp_uid = cmn_of(t)->cmn_oi.oi_userid;
        cp.cp_size = size_of(t);
        cp.cp_op = 1;
        const bool keep = hv_host.HvIsCacheCandidate_C(&cp);
        const bool blocks = (t->tx_flags & HV_TXN_FULLUPLOAD) != 0;
        if (blocks && keep && ngid != nullptr && neid != nullptr) {
            if (hv_clog_uf_settle_bmap(&ogid, &oeid, ngid, neid) != 0) {
                if (p.gone()) {
                    drop_mvin(t, p);
                    *res = finish(t, p, pfid, rc);
                    return true;
                }
                *res = finish(t, p, pfid, HV_PUSH_PDFAILED);
                return true;
            }
        }
        int r = hv_datafs_mv_file(&ogid, &oeid, ngid, neid, keep, false,
                                  blocks ? hv_gctx->hvt_blkfs_fd : hv_gctx->hvt_dcfs_fd);
        if (OV_CRASH_POINT(HV_CP_PUSH_INPD) != 0) {
            *res = finish(t, p, pfid, HV_PUSH_PDFAILED);
            return true;
        }
        if (r != 0 && !((t->tx_flags & HV_TXN_REPLAYED) && r == ENOENT)) {
            OV_ERROR(r, "Failed to move file %s from transient area to DCFS/BLKFS", path_of(t));
            if (p.gone()) {
                drop_mvin(t, p);
                *res = finish(t, p, pfid, rc);
                return true;
            }
            *res = finish(t, p, pfid, HV_PUSH_PDFAILED);
            return true;
        }
        const hv_rfloc_t loc = (hv_rfloc_t)(blocks ? 3 : 2);
        if (hv_rfloc_updt_key_and_val(&ogid, &oeid, ngid, neid, &loc, nullptr, nullptr,
                                      __FILE_NAME__, __LINE__) != 0) {
            hv_set_opmode_rdonly(16);
            *res = finish(t, p, pfid, rc);
            return true;
        }
    }
    return false;
}

}  // namespace

ov_u32 hv_clog_uf_process_pushdone(hv_txn_t *t, const cfs_id_t *ngid, const cfs_id_t *neid,
                                   const cfs_id_t *npfid, bool *npcached, bool *reincarnated,
                                   const char *name, ov_u32 rc)
{
    *reincarnated = false;
    hv_mimo_t *m = t->tx_mvin;
    cfs_id_t pfid = m->m_pfid;
    Parents p;
    if (hv_push_to_lostfound(rc)) {
        if (hv_push_cancelled(rc))
            OV_WARN("Upload of %s was refused by the cloud with rcode %x; placing it in lost+found",
                    path_of(t), rc);
        return to_lostfound(t, pfid, rc);
    }
    if (rc == HV_PUSH_LNS && hv_txn_is_rf_cns2lns(t))
        return hv_clog_uf_cns2lns_process_pushdone(t);
    if (rc == HV_PUSH_LNS)
        return lns_push_done(t, pfid, rc);
    if (rc == HV_PUSH_SNS)
        return sns_push_done(t, pfid, rc);
    // A cloud result.
    ov_u32 res = rc;
    if (differs(npfid, pfid) &&
        follow_reincarnation(t, p, pfid, npfid, npcached, reincarnated, rc, &res))
        return res;
    const ov_u8 *drv = reinterpret_cast<const ov_u8 *>(&cmn_of(t)->cmn_drvid);
    hv_dan_fupldprogress(drv, path_of(t), size_of(t), size_of(t), HV_DA_NOTIFY_UPLD_FINISHED);
    hv_dan_fileupload(drv, path_of(t), HV_DA_NOTIFY_CFS_UPLOAD, t->tx_oid);
    p.lock(m, pfid, (t->tx_flags & HV_TXN_RF_CNS2LNS) ? 1 : hv_gctx->hvt_seqno.load());
    if (p.pfb == nullptr) {
        // The parent left the cache: nothing here shows the file any more,
        // and the cloud holds it. Its staged copy goes with its record.
        m->m_flags |= HV_MIMO_PURGE_DATA;
        hv_clog_drop_mimo(t, nullptr, m);
        return finish(t, p, pfid, rc);
    }
    const cfs_id_t ogid = m->m_cfp->mp_id, oeid = m->m_cfp->mp_rev;
    const char *newpath = path_of(t);
    const char *clash = nullptr;
    if ((rc == HV_PUSH_SUCCESS_NMCLASH || rc == 4100) && name != nullptr && name[0] != '\0') {
        m->m_flags |= HV_MIMO_CLASH_NAME;
        const char *slash = strrchr(newpath, '/');
        const int dirlen = slash ? (int)(slash - newpath) : 0;
        snprintf(tls_newpath, sizeof(tls_newpath), "%.*s/%s", dirlen, newpath, name);
        newpath = tls_newpath;
        clash = name;
    }
    if (ngid != nullptr)
        hv_mimo_drop_cnsout_byid(p.pfb, m, ngid);
    if (ngid != nullptr &&
        follow_smb_clone(p.pfb, m, ngid, differs(npfid, pfid) ? npfid : &pfid) != 0)
        return finish(t, p, pfid, HV_PUSH_PDFAILED);
    int gbctx = HV_GBU_UPLOAD;
    if (settle_data(t, p, pfid, ogid, oeid, ngid, neid, rc, &gbctx, &res))
        return res;
    hv_mimo_mark_push_file(p.pfb, m, ngid, neid, HV_MSTATE_DCFS, clash, 0);
    const cfs_id_t gbgid = hv_cfs_id_is_null(&p.gbgid) ? ogid : p.gbgid;
    if (hv_updtgb_add2gmap(t, p.dpfb, &ogid, &oeid, ngid, neid, &gbgid, HV_MSTATE_DCFS, newpath,
                           gbctx) != 0)
        return finish(t, p, pfid, HV_PUSH_PDFAILED);
    if (p.gone()) {
        drop_mvin(t, p);
        return finish(t, p, pfid, rc);
    }
    if (p.pfb->fb_cdonetxid < t->tx_oid)
        p.pfb->fb_cdonetxid = t->tx_oid;
    hv_fbuf_mark_delref_stale(p.pfb, m);
    // The move-in stays on the folder until its refresh retires it.
    return finish(t, p, pfid, rc);
}
