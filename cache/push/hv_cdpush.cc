// The cloud-log stages of a folder creation. The created folder is cached at
// once under a local id; its push gives it the cloud's id, by renumbering it
// in place, or by moving it to the orphanage and merging its pending changes
// into a folder the cache already holds under that id. A creation whose
// parent ended in lost+found is placed there instead of being pushed.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "hv_cffl_api.h"
#include "hv_fbinsert.h"
#include "hv_fbrec.h"
#include "hv_host.h"
#include "hv_jpatch.h"
#include "hv_mimo.h"
#include "hv_nsapi.h"
#include "hv_nslog_int.h"
#include "hv_nspush.h"
#include "hv_upkeep.h"
#include "ov_fault.h"
#include "ov_logging_common.h"
#include "ov_sys.h"
#include "ov_utf8.h"

namespace {

constexpr int ANY_FOLDER = HV_LK_DELETED | HV_LK_ORPHANED;

struct IdText {
    char s[HV_UUID_STRLEN + 1];
    explicit IdText(const cfs_id_t *id) { hv_cfs_id_tostr(id, s); }
};

ov_u32 all_flags(const hv_fbid_t &snap)
{
    const ov_u64 f = snap.fbi_info.fbin_flags;
    return (ov_u32)f | (ov_u32)(f >> 32);
}
bool deleted(const hv_fbuf_t *fb)
{
    return ((fb->fb_flags.load() | fb->fb_hflags) & HV_FB_DELETED);
}
bool differs(const cfs_id_t *a, const cfs_id_t &b)
{
    return a != nullptr && !hv_cfs_id_is_null(a) && hv_cfs_id_compare(a, &b) != 0;
}

const hv_log_cmnhdr_t *cmn_of(const hv_txn_t *t)
{
    return reinterpret_cast<const hv_log_cmnhdr_t *>(t->tx_logdata);
}

// Whether the folder `fid`'s parent lies inside lost+found.
bool parent_in_lf(const cfs_id_t &fid)
{
    hv_fbid_t ps;
    return hv_getpfbid_byfid(&fid, &ps, ANY_FOLDER) != nullptr &&
           (ps.fbi_info.fbin_flags & HV_FB_NEVER_CLOUD);
}

// Moves `fb` under `to` as `name`; the caller holds a rename lock record
// whose snapshots cover both names.
void relink(hv_fbuf_t *fb, const char *name, hv_fbuf_t *from,
            hv_fbuf_t *to) NO_THREAD_SAFETY_ANALYSIS
{
    hv_fbremove_from_pbkt(fb, fb->fb_pbkt);
    int rc = hv_fbuf_rename_path(fb, nullptr, name);
    OV_ASSERT(rc == 0);
    hv_fbadd2pbkt(fb, fb->fb_pbkt);
    hv_fbuf_set_parent(fb, to);
    if (from != to) {
        hv_nslog_nlink(from, -1);
        hv_nslog_nlink(to, 1);
    }
}

// The folder list `fname` of the metadata folder `dirfd`/`path` holds a
// record of `id`.
int listed(int dirfd, const char *path, const cfs_id_t &id, bool *found)
{
    cfs_cffl_t *cf = nullptr;
    int rc = hv_get_cffl_from_disk(dirfd, path, &cf, HV_CFFL_FILE);
    if (rc == 0)
        *found = hv_cffl_find_byid(cf, &id) != nullptr;
    hv_free_cffl(&cf);
    return rc;
}

// The end of a push-done: the move record let go, the transaction released.
ov_u32 finish(hv_txn_t *t, const cfs_id_t &pfid, hv_fbuf_t *pfb, ov_u32 rc)
{
    if (rc == HV_PUSH_PDFAILED)
        t->tx_flags |= HV_TXN_PDFAILED;
    if (rc == HV_PUSH_LNS) {
        hv_clog_detach_mimo_from_txn(t, pfb, t->tx_mvin, 1);
        if (pfb != nullptr)
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
    } else {
        if (pfb != nullptr)
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
        hv_clog_drop_mimo(t, nullptr, t->tx_mvin);
    }
    hv_clog_txdone(t, &pfid, nullptr);
    return rc;
}

ov_u32 failed(hv_txn_t *t)
{
    t->tx_flags |= HV_TXN_PDFAILED;
    return HV_PUSH_PDFAILED;
}

}  // namespace

// Writes the new folder's empty list under its metadata folder; a folder
// renamed while it was written is written again under its new path.
int hv_clog_cd_write_empty_list(hv_fbuf_t *cfb, const char *name, const cfs_id_t &nfid,
                                const char *path)
{
    cfs_cffl_t *cf = hv_alloc_cffl(name, 1024);
    if (cf == nullptr)
        return ENOMEM;
    cf->cf_fid = nfid;
    cf->cf_perms = cfb->fb_perms;
    const char *rel = path[0] == '/' ? path + 1 : path;
    int rc = hv_write_cffl_at(cf, hv_gctx->hvt_mdfs_fd, rel, HV_CFFL_FILE, hv_cffl_oflags(cf));
    if (rc == ENOENT) {
        char now[HV_FB_PATHSZ];
        if (hv_getfb_canon_path(cfb, now, sizeof(now), nullptr) == 0 &&
            ov_utf8_strcasecmp(now, path) != 0) {
            OV_INFO("Folder path changed from %s to %s while trying to write cffl. Retrying with "
                    "new path",
                    path, now);
            rc = hv_write_cffl_at(cf, hv_gctx->hvt_mdfs_fd, now[0] == '/' ? now + 1 : now,
                                  HV_CFFL_FILE, hv_cffl_oflags(cf));
        }
    }
    hv_free_cffl(&cf);
    return rc;
}

const char *hv_clog_cd_path(const hv_txn_t *t)
{
    const char *data = reinterpret_cast<const char *>(t->tx_logdata);
    if (t->tx_flags & HV_TXN_TRANSFORMED) {
        const auto *rd = reinterpret_cast<const hv_log_rdhdr_t *>(t->tx_logdata);
        return data + HV_LOG_RD_HDRSZ + rd->rd_slen;
    }
    return data + sizeof(hv_log_cdhdr_t);
}

ov_u32 hv_clog_create_folder(hv_txn_t *t)
{
    OV_ASSERT(t->tx_logdata != nullptr && t->tx_mvin != nullptr && t->tx_mcount.load() == 1);
    const auto *h = reinterpret_cast<const hv_log_cdhdr_t *>(t->tx_logdata);
    OV_ASSERT(h->cd_cmn.cmn_typ == HV_LOG_CREATE_DIR && h->cd_count == 1);
    const char *path = hv_clog_cd_path(t);
    OV_ASSERT(strlen(path) + 1 == h->cd_len);
    OV_ASSERT(strcmp(hv_nslog_base(path), t->tx_mvin->m_cfp->mp_name) == 0);
    return hv_clog_do_create_folder(t);
}

ov_u32 hv_clog_do_create_folder(hv_txn_t *t)
{
    cfs_id_t nfid{}, npfid{};
    char cfname[HV_CFNAME_LEN] = {};
    const int o = hv_clog_cd_prepush(t);
    if (o == HV_NSP_REDUCED)
        return HV_PUSH_REDUCED;
    if (OV_CRASH_POINT(HV_CP_PUSH_PREPUSH) != 0)
        return HV_PUSH_RETRY;
    hv_mimo_t *mi = t->tx_mvin;
    switch (o) {
    case HV_NSP_PUSH: hv_clog_cd_push(t, &nfid, &npfid, cfname); break;
    case HV_NSP_LOSTFOUND:
        npfid = mi->m_pfid;
        hv_push_set_local_rcode(HV_PUSH_LOSTFOUND);
        break;
    case HV_NSP_LNS:
        npfid = mi->m_pfid;
        nfid = mi->m_cfp->mp_id;
        hv_push_set_local_rcode(HV_PUSH_LNS);
        break;
    default: OV_ASSERT((0));
    }
    if (OV_CRASH_POINT(HV_CP_PUSH_ANSWER) != 0)
        return HV_PUSH_RETRY;
    return hv_clog_cd_postpush(t, &nfid, &npfid, cfname);
}

int hv_clog_cd_prepush(hv_txn_t *t)
{
    hv_mimo_t *mi = t->tx_mvin;
    const cfs_id_t fid = mi->m_cfp->mp_id;
    const cfs_id_t pfid = mi->m_pfid;
    const char *path = hv_clog_cd_path(t);
    if (hv_fbuf_t *fb = hv_getfb_byfid(&fid, 1, nullptr, ANY_FOLDER, __FILE_NAME__, __LINE__)) {
        const bool reduce = ((fb->fb_flags.load() | fb->fb_hflags) & HV_FB_USER_DELETED) &&
                            fb->fb_mimo.m_count == 0 &&
                            !(fb->fb_flags.load() & HV_FB_NEVER_REFRESH);
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        if (reduce) {
            OV_DEBUG(1, "create_folder of %s got reduced as its subtree is empty and deleted",
                     path);
            hv_clog_drop_mimo(t, nullptr, mi);
            hv_clog_txdone(t, &pfid, nullptr);
            return HV_NSP_REDUCED;
        }
    }
    if (parent_in_lf(fid)) {
        OV_DEBUG(1,
                 "create_folder of %s is getting moved to lost+found as ancestor is in lost+found",
                 path);
        return HV_NSP_LOSTFOUND;
    }
    return (mi->m_flags & HV_MIMO_TMPFILE) ? HV_NSP_LNS : HV_NSP_PUSH;
}

void hv_clog_cd_push(hv_txn_t *t, cfs_id_t *nfid, cfs_id_t *npfid, char *cfname)
{
    hv_opinfo_t oi;
    hv_nspush_opinfo(cmn_of(t), &oi);
    const cfs_id_t pfid = t->tx_mvin->m_pfid;
    hv_cdop_t op{};
    op.cpath = hv_clog_cd_path(t);
    op.cdop_out.cdo_pfid = pfid;
    op.cdop_out.cdo_cfname = cfname;
    hv_api_ctx_t *ac = hv_nspush_ctx(t);
    hv_host.HvPushCreateFolderCFS_C(ac, &oi, &op);
    *nfid = op.cdop_out.cdo_cfid;
    *npfid = op.cdop_out.cdo_pfid;
    if (differs(npfid, pfid))
        OV_WARN("Parent fid changed from %s to %s", IdText(&pfid).s, IdText(npfid).s);
}

ov_u32 hv_clog_cd_postpush(hv_txn_t *t, const cfs_id_t *nfid, const cfs_id_t *npfid,
                           const char *cfname)
{
    hv_mimo_t *mi = t->tx_mvin;
    const ov_u32 rc = hv_nspush_rcode();
    if (hv_push_is_retry(rc)) {
        OV_WARN("Folder %s could not create in the cloud with rcode %x. Operation will be retried "
                "later.",
                mi->m_cfp->mp_name, rc);
        return rc;
    }
    cfs_id_t ids[8] = {};
    ids[0] = mi->m_pfid;
    ids[2] = *npfid;
    ids[4] = mi->m_cfp->mp_id;
    ids[6] = *nfid;
    const bool barred = hv_push_cloud_success(rc);
    if (barred)
        hv_add_cdpush_barrier(&ids[0], &ids[4], __FILE_NAME__, __LINE__);
    if (hv_clog_mark_pushdone(t, HV_LOG_CREATE_DIR, &cmn_of(t)->cmn_oi, ids) != 0) {
        if (barred)
            hv_del_cdpush_barrier(&ids[0], &ids[4], __FILE_NAME__, __LINE__);
        return HV_PUSH_PDWRITE_FAIL;
    }
    if (OV_CRASH_POINT(HV_CP_PUSH_PUSHDONE) != 0) {
        if (barred)
            hv_del_cdpush_barrier(&ids[0], &ids[4], __FILE_NAME__, __LINE__);
        return HV_PUSH_RETRY;
    }
    bool reinc = false, idupd = false;
    const ov_u64 ctxid = t->tx_id;
    const ov_u32 res = hv_clog_cd_process_pushdone(t, nfid, npfid, &reinc, &idupd, cfname);
    if (barred)
        hv_del_cdpush_barrier(reinc ? &ids[2] : &ids[0], idupd ? &ids[6] : &ids[4], __FILE_NAME__,
                              __LINE__);
    hv_clog_mark_process_pushdone(ctxid);
    return res;
}

namespace {

// The cloud sent the folder to lost+found (or refused it): the folder goes
// there, under lost+found's own folder or as a root of it.
ov_u32 lostfound_push_done(hv_txn_t *t, const cfs_id_t &fid, const cfs_id_t &pfid, ov_u32 rc)
{
    const bool under_lf = parent_in_lf(fid);
    bool moved = false;
    int err = under_lf ? hv_clog_cd_lf_push(t) : hv_clog_cd_lf_rootpush(t, &moved);
    if (OV_CRASH_POINT(HV_CP_PUSH_INPD) != 0 || err != 0)
        return failed(t);
    if (under_lf || moved)
        t->tx_flags |= HV_TXN_LOSTFOUND;
    return finish(t, pfid, nullptr, rc);
}

// The cloud gave the parent a new id: the cached parent takes it. A parent
// deleted meanwhile keeps its refresh marks as they are (*skip_stale); any
// other failure fails the push-done (*rc). True when this ends the
// push-done, with its result in *res.
bool follow_reincarnation(hv_txn_t *t, cfs_id_t &pfid, const cfs_id_t *npfid, bool *reincdone,
                          ov_u32 *rc, bool *skip_stale, ov_u32 *res)
{
    IdText o(&pfid), n(npfid);
    const int r = hv_reinc_folder(&pfid, npfid, t, 1);
    if (r == 0) {
        OV_DEBUG(1, "Folder reincarnation from %s -> %s successful.", o.s, n.s);
        pfid = *npfid;
        *reincdone = true;
    } else if (r == ENXIO) {
        OV_ERROR(r, "Folder reincarnation from %s -> %s cannot be done as %s is a local folder",
                 o.s, n.s, n.s);
        OV_ASSERT((0));
    } else if (r == EEXIST) {
        // The new parent id is cached already: the created folder and
        // its record stay under the current parent, which its next
        // refresh settles, as the start-up's completion goes on.
        OV_INFO("Folder reincarnation from %s -> %s found %s already deleted", o.s, n.s, o.s);
    } else if (r == ENOTSUP) {
        // The cloud put the folder under a parent the cache holds as
        // deleted: nothing here can take it.
        OV_WARN("Error encountered during reincarnation of folder from %s -> %s, as new fid "
                "%s belongs to folder in purgatory",
                o.s, n.s, n.s);
        *res = finish(t, pfid, nullptr, *rc);
        return true;
    } else {
        hv_fbid_t ps;
        if (hv_getfbid_byfid(&pfid, &ps, ANY_FOLDER) != nullptr &&
            (all_flags(ps) & HV_FB_DELETED)) {
            *skip_stale = true;
        } else {
            OV_ERROR(r,
                     "Error encountered during reincarnation of folder due to fid change "
                     "%s -> %s",
                     o.s, n.s);
            *rc = HV_PUSH_PDFAILED;
        }
    }
    return false;
}

// The folder's cloud id as the push-done settles it.
struct NewFid {
    const cfs_id_t *pfid;  // the parent's id, after any reincarnation
    const cfs_id_t *fid;   // the folder's local id
    const cfs_id_t *nfid;  // the cloud's id for it
    const char *name;      // its name, the cloud's on a clash
    const char *clash;     // the cloud's name on a clash, else null
};

// Not cached under the new id: the folder takes it, with an empty list
// under it, and its move-in is marked pushed. The move-in record stays
// until the parent's refresh lists the folder.
ov_u32 take_new_fid(hv_txn_t *t, const NewFid &f, bool skip_stale, bool *idupdated, ov_u32 rc)
{
    hv_mimo_t *mi = t->tx_mvin;
    const char *path = hv_clog_cd_path(t);
    hv_pcfb_lock_t lk;
    int lrc = OV_CRASH_POINT(HV_CP_CD_LOCK_CHILD);
    if (lrc == 0)
        lrc = hv_pcfb_lock_byfids(f.pfid, f.fid, f.nfid, &lk, __FILE_NAME__, __LINE__);
    if (lrc != 0)
        return failed(t);
    OV_INFO("Updating child fid in cd pushdone context: %s -> %s", IdText(f.fid).s,
            IdText(f.nfid).s);
    hv_fbuf_t *cfb = lk.pcfb_cfbuf, *pfb = lk.pcfb_pfbuf;
    hv_fbupdate_fid(&lk);
    *idupdated = true;
    cfb->fb_flags.fetch_and(~HV_FB_LOCAL);
    int err = hv_clog_cd_write_empty_list(cfb, f.name, *f.nfid, lk.pcfb_lcfbid.fbi_path);
    if (err != 0) {
        OV_ERROR(err, "Failed to initialize cffl for folder %s", path);
        rc = HV_PUSH_PDFAILED;
        hv_mimo_mark_push_dir(pfb, mi, f.nfid, HV_MSTATE_DCFS, f.clash, 1);
        hv_mimo_update_pfid(cfb, 1);
    } else {
        hv_mimo_mark_push_dir(pfb, mi, f.nfid, HV_MSTATE_DCFS, f.clash, 0);
        hv_mimo_update_pfid(cfb, 0);
        cfb->fb_flags.fetch_and(~HV_FB_FID_REPLACED);
        if (pfb->fb_cdonetxid < t->tx_oid)
            pfb->fb_cdonetxid = t->tx_oid;
        if (!skip_stale) {
            hv_fbuf_mark_delref_stale(pfb, mi);
            if (rc != HV_PUSH_SUCCESS)
                hv_fbuf_mark_stale(cfb);
        }
    }
    hv_pcfb_unlock(&lk);
    // The move-in record stays until the parent's refresh lists the
    // folder; it holds the transaction till then.
    if (rc == HV_PUSH_PDFAILED)
        t->tx_flags |= HV_TXN_PDFAILED;
    return rc;
}

// Cached under the new id already: the folder under its local id goes to
// the orphanage and its records merge into the cached one.
ov_u32 merge_into_cached(hv_txn_t *t, const NewFid &f, ov_u32 rc)
{
    hv_mimo_t *mi = t->tx_mvin;
    hv_fbid_t osnap;
    if (hv_getfbid_byfid(f.fid, &osnap, ANY_FOLDER) == nullptr ||
        (all_flags(osnap) & HV_FB_USER_DELETED))
        return finish(t, *f.pfid, nullptr, rc);
    OV_INFO("Moving oldfid %s to orphanage in cd pushdone context, as newfid %s is already cached",
            IdText(f.fid).s, IdText(f.nfid).s);
    if (hv_orphan_folder(f.fid, ANY_FOLDER) != 0) {
        OV_ERROR(EIO, "Moving %s to orphanage did not succeed from cd pushdone context",
                 IdText(f.fid).s);
        return failed(t);
    }
    hv_cdm_lock_t ml;
    int lrc = OV_CRASH_POINT(HV_CP_CD_LOCK_MERGE);
    if (lrc == 0)
        lrc = hv_cdmerge_lock_byfids(f.pfid, f.fid, f.nfid, &ml, __FILE_NAME__, __LINE__);
    if (lrc != 0)
        return failed(t);
    hv_fbuf_t *ofb = ml.cdm_ocfbuf, *nfb = ml.cdm_ncfbuf, *pfb = ml.cdm_pfbuf;
    OV_INFO("Merging %d MIMO(s) of %s into %s in cd pushdone context", (int)ofb->fb_mimo.m_count,
            IdText(f.fid).s, IdText(f.nfid).s);
    const ov_u64 merged = hv_mimo_merge(nfb, ofb);
    nfb->fb_flags.fetch_or(HV_FB_MERGE_SRC);
    if ((deleted(nfb)) && nfb->fb_delxattr.del_txid != 0 && nfb->fb_delxattr.del_txid < merged)
        nfb->fb_delxattr.del_txid = merged;
    hv_mimo_mark_push_dir(pfb, mi, f.nfid, HV_MSTATE_DCFS, f.clash, 0);
    hv_mimo_update_pfid(nfb, 0);
    hv_fbuf_mark_stale(nfb);
    hv_fbuf_mark_stale(pfb);
    // The move-in goes while the parent is held: once it is let go, its
    // refresh may retire a pushed record and release the transaction, which
    // is then no longer this push-done's to release.
    hv_clog_drop_mimo(t, pfb, mi);
    hv_cdmerge_unlock(&ml);
    return finish(t, *f.pfid, nullptr, rc);
}

}  // namespace

ov_u32 hv_clog_cd_process_pushdone(hv_txn_t *t, const cfs_id_t *nfid, const cfs_id_t *npfid,
                                   bool *reincdone, bool *idupdated, const char *cfname)
{
    *reincdone = *idupdated = false;
    hv_mimo_t *mi = t->tx_mvin;
    const char *path = hv_clog_cd_path(t);
    const char *name = hv_nslog_base(path);
    ov_u32 rc = hv_nspush_rcode();
    cfs_id_t pfid = mi->m_pfid;
    const cfs_id_t fid = mi->m_cfp->mp_id;

    if (hv_push_cancelled(rc))
        // A refused creation has no cloud id to take: the folder and what
        // was made in it stay reachable in lost+found.
        OV_WARN("Creation of folder %s was refused by the cloud with rcode %x; placing it in "
                "lost+found",
                path, rc);
    if (hv_push_to_lostfound(rc))
        return lostfound_push_done(t, fid, pfid, rc);
    if (rc == HV_PUSH_LNS) {
        t->tx_flags |= HV_TXN_KEPT_LNS;
        hv_fbuf_t *pfb = hv_getfb_byfid(&pfid, 1, nullptr, ANY_FOLDER, __FILE_NAME__, __LINE__);
        return finish(t, pfid, pfb, rc);
    }

    bool skip_stale = false;
    ov_u32 res = rc;
    if (differs(npfid, pfid) &&
        follow_reincarnation(t, pfid, npfid, reincdone, &rc, &skip_stale, &res))
        return res;
    const char *clash = nullptr;
    if (rc == HV_PUSH_SUCCESS_NMCLASH && cfname != nullptr && cfname[0] != '\0') {
        mi->m_flags |= HV_MIMO_CLOUD_NAME;
        name = cfname;
        clash = cfname;
    }
    const NewFid f{&pfid, &fid, nfid, name, clash};
    hv_fbid_t nsnap;
    if (hv_getfbid_byfid(nfid, &nsnap, ANY_FOLDER) == nullptr)
        return take_new_fid(t, f, skip_stale, idupdated, rc);
    return merge_into_cached(t, f, rc);
}

int hv_clog_cd_lf_rootpush(hv_txn_t *t, bool *moved)
{
    *moved = false;
    hv_mimo_t *mi = t->tx_mvin;
    const cfs_id_t fid = mi->m_cfp->mp_id;
    const cfs_id_t pfid = mi->m_pfid;
    hv_fbuf_t *lf = hv_gctx->hvt_lf_fb;
    IdText n(&fid);
    const bool replay = (t->tx_flags & HV_TXN_REPLAYED) != 0;
    ov_statx_t st;
    hv_rename_lock_t lk;
    if (replay && ov_fstatxat(hv_gctx->hvt_lf_mdfs_fd, n.s, &st) == 0) {
        // The move happened on disk before the restart; a buffer rebuilt
        // under its old parent follows it, or its path would name a
        // directory that is gone.
        *moved = true;
        if (hv_rename_lock_byfid(&fid, &pfid, &lf->fb_fid, n.s, ANY_FOLDER, &lk, __FILE_NAME__,
                                 __LINE__) == 0) {
            if (lk.re_fb->fb_parent != lf) {
                relink(lk.re_fb, n.s, lk.re_spfb, lk.re_dpfb);
                lk.re_fb->fb_flags.fetch_or(HV_FB_NEVER_CLOUD);
            }
            hv_rename_unlock(&lk);
        }
        return 0;
    }
    int rc = hv_rename_lock_byfid(&fid, &pfid, &lf->fb_fid, n.s, ANY_FOLDER, &lk, __FILE_NAME__,
                                  __LINE__);
    OV_ASSERT(rc == 0);
    hv_fbuf_t *fb = lk.re_fb;
    const char *fpath = lk.re_sfbid.fbi_path;
    if ((fb->fb_flags.load() | fb->fb_hflags) & HV_FB_DELETED) {
        OV_WARN("Folder %s:%s purged while trying to move it to lost+found.", fpath, n.s);
        hv_rename_unlock(&lk);
        return 0;
    }
    bool found = false;
    if (replay && (rc = listed(hv_gctx->hvt_lf_mdfs_fd, "/", fid, &found)) != 0) {
        OV_ERROR(rc, "Cannot read cffl from lost+found");
        hv_rename_unlock(&lk);
        return rc;
    }
    if (!found && (rc = hv_append_cffl_cfp(hv_gctx->hvt_lf_mdfs_fd, mi->m_cfp, 1)) != 0) {
        OV_ERROR(rc, "Failed to append cfp %s to cffl of lost+found root", n.s);
        hv_rename_unlock(&lk);
        return rc;
    }
    if (OV_CRASH_POINT(HV_CP_CD_LFROOT_LISTED) != 0) {
        hv_rename_unlock(&lk);
        return EIO;
    }
    if (ov_renameat(hv_gctx->hvt_mdfs_fd, fpath + 1, hv_gctx->hvt_lf_mdfs_fd, n.s) != 0) {
        rc = errno;
        OV_ERROR(rc, "Failed to rename %s/%s to %s/%s", hv_gctx->hvt_mdfs, fpath,
                 hv_gctx->hvt_lf_mdfs, n.s);
        hv_rename_unlock(&lk);
        return rc;
    }
    *moved = true;
    if (OV_CRASH_POINT(HV_CP_CD_LFROOT_MOVED) != 0) {
        hv_rename_unlock(&lk);
        return EIO;
    }
    relink(fb, n.s, lk.re_spfb, lk.re_dpfb);
    fb->fb_flags.fetch_or(HV_FB_NEVER_CLOUD);
    hv_rename_unlock(&lk);
    return 0;
}

int hv_clog_cd_lf_push(hv_txn_t *t)
{
    hv_mimo_t *mi = t->tx_mvin;
    const cfs_id_t fid = mi->m_cfp->mp_id;
    const cfs_id_t pfid = mi->m_pfid;
    ov::LockGuard lfg(&hv_gctx->hvt_lf_lock);
    hv_pcfb_lock_t lk;
    int rc = hv_pcfb_lock_byfids(&pfid, &fid, &fid, &lk, __FILE_NAME__, __LINE__);
    if (rc != 0) {
        OV_ERROR(rc,
                 "Failed to obtain PCFB lock while pushing folder created by txn - %llu:%llu to "
                 "lost+found",
                 (unsigned long long)t->tx_id, (unsigned long long)t->tx_oid);
        return rc;
    }
    lk.pcfb_cfbuf->fb_flags.fetch_or(HV_FB_NEVER_CLOUD);
    if ((rc = OV_CRASH_POINT(HV_CP_CD_LF_FLAGGED)) != 0) {
        hv_pcfb_unlock(&lk);
        return rc;
    }
    const char *ppath = lk.pcfb_pfbid.fbi_path;
    const char *rel = ppath[1] != '\0' ? ppath + 1 : ".";
    int fd = ov_openat_directory(hv_gctx->hvt_mdfs_fd, rel, O_RDONLY);
    bool found = false;
    if (fd < 0) {
        rc = errno;
        OV_ERROR(rc, "Cannot open folder %s for writing cffl", ppath);
    } else if ((t->tx_flags & HV_TXN_REPLAYED) &&
               (rc = listed(hv_gctx->hvt_mdfs_fd, ppath, fid, &found)) != 0) {
        OV_ERROR(rc, "Cannot read cffl at path %s", ppath);
    } else if (!found && (rc = hv_append_cffl_cfp(fd, mi->m_cfp, 0)) != 0) {
        OV_ERROR(rc, "Failed to write cfp in cffl of folder %s", ppath);
    } else {
        rc = OV_CRASH_POINT(HV_CP_CD_LF_LISTED);
    }
    if (fd >= 0)
        ov_close(fd);
    hv_pcfb_unlock(&lk);
    return rc;
}
