// Where a diff upload's data goes once its outcome is known: from the local
// namespace into the block store (a rename out of the local namespace pushed
// as an upload), into lost+found's block store, or nowhere (a cloud-to-local
// rename keeps its data in the block store and only its local-namespace
// object learns the new state); and the vain diff upload, which completes
// without a request.
//
// The placements are run again by the start-up replay for a transaction cut
// off inside them (HV_TXN_REPLAYED): each first checks whether its move
// already happened, and counts that as done.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hv_apictx.h"
#include "hv_bmap_region.h"
#include "hv_cffl_api.h"
#include "hv_dan.h"
#include "hv_datafs_common.h"
#include "hv_datadel.h"
#include "hv_datamv.h"
#include "hv_datastat.h"
#include "hv_dufrec.h"
#include "hv_c2lpd.h"
#include "hv_dupush.h"
#include "hv_gbupdt.h"
#include "hv_gidmap.h"
#include "hv_mimo.h"
#include "hv_nspush.h"
#include "hv_rfloc.h"
#include "hv_upkeep.h"
#include "ov_fault.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

// Room for a store's root, a slash and a data path; the snprintf calls that use it cut a longer
// path short instead of overrunning the buffer.
constexpr ov_size FULLPATH = 384;

// Renders an id for one log call. Each temporary owns its buffer and lives to the end of the full
// expression, so several ids can appear in the same message without overwriting each other.
struct IdText {
    char s[HV_UUID_STRLEN + 1];
    explicit IdText(const cfs_id_t *id) { hv_cfs_id_tostr(id, s); }
};

}  // namespace

// ---- lost+found ----

int hv_clog_duf_lf_push(hv_txn_t *t)
{
    // Places the file in two steps: its entry is first added to the listing of the right
    // lost+found folder, then its data is moved to lost+found's block store. A cut between the two
    // leaves an entry without moved data, which the replay branch below recognises and completes.
    // Returns 0 or an errno value.
    hv_mimo_t *m = t->tx_mvin;
    const cfs_id_t gid = m->m_cfp->mp_id, eid = m->m_cfp->mp_rev;
    // Held to the end of the function, so that the check for an existing entry, the append and the
    // move form one unit towards other holders of this lock.
    ov::LockGuard lfg(&hv_gctx->hvt_lf_lock);
    char ppath[HV_FB_PATHSZ];
    // The parent may itself be deleted or orphaned by now, hence the two extra lookup flags. The
    // hold taken here has to be given back on every return, which the lambda below does once the
    // folder is open.
    hv_fbuf_t *pfb = hv_getfb_byfid(&m->m_pfid, 1, ppath, HV_LK_DELETED | HV_LK_ORPHANED,
                                    __FILE_NAME__, __LINE__);
    if (pfb == nullptr) {
        OV_ERROR(ENOENT, "Parent %s of %s is not cached", IdText(&m->m_pfid).s, m->m_cfp->mp_name);
        ov_log_flush();
        OV_ASSERT(!"the parent of a lost+found placement is cached");
    }
    hv_fbid_t snap;
    bool inside = false;
    if (hv_getfbid_byfid_locked(&m->m_pfid, &snap, hv_fid_hash(&m->m_pfid),
                                HV_LK_HELD | HV_LK_DELETED | HV_LK_ORPHANED) != nullptr) {
        // The 64-bit value carries two 32-bit flag words. Folding them together finds the flag in
        // either one: a bit set only in the upper half still makes the test true.
        const ov_u64 fl = snap.fbi_info.fbin_flags;
        inside = (((ov_u32)fl | (ov_u32)(fl >> 32)) & HV_FB_NEVER_CLOUD) != 0;
    }
    // The shared descriptor of the lost+found root is the default. It is replaced when the parent
    // is a folder inside lost+found, and then has to be closed again, which is what opened
    // records.
    int dirfd = hv_gctx->hvt_lf_mdfs_fd;
    bool opened = false;
    int rc = 0;
    if (inside) {
        // openat ignores its directory descriptor for an absolute path, so "/a/b" has to become
        // "a/b" to be resolved below hvt_mdfs_fd.
        const char *rel = ppath[0] == '/' ? ppath + 1 : ppath;
        dirfd = ov_openat(hv_gctx->hvt_mdfs_fd, rel, O_RDONLY | O_DIRECTORY, 0);
        if (dirfd < 0) {
            rc = errno;
            OV_ERROR(rc, "Cannot open folder %s for writing cffl", ppath);
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
            return rc;
        }
        opened = true;
    }
    char dp[HV_DATAPATH_BUFSZ];
    hv_datapath(dp, &gid, &eid);
    bool listed = false;
    // Common way out from here on. It closes a folder opened above but leaves the shared root
    // descriptor open, and gives back the hold on the parent.
    auto done = [&](int r) {
        if (opened)
            ov_close(dirfd);
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
        return r;
    };
    if (t->tx_flags & HV_TXN_REPLAYED) {
        // Data already in lost+found's block store proves the listing as well, because the entry
        // is written before the move. Nothing remains to be done.
        if (hv_lf_stat(&gid, &eid, hv_gctx->hvt_lf_blkfs_fd) == 0) {
            OV_DEBUG(
                1,
                "Transaction %lld:%lld from replay already moved the file: %s to lost+found BLKFS",
                (long long)t->tx_id, (long long)t->tx_oid, dp);
            return done(0);
        }
        cfs_cffl_t *cf = nullptr;
        if ((rc = hv_get_cffl_from_disk(dirfd, "/", &cf, HV_CFFL_FILE)) != 0) {
            OV_ERROR(rc, "Cannot read cffl from path %s in l+f", inside ? ppath : "/");
            return done(rc);
        }
        // The cut may have come after the append. Finding the id in the listing skips a second
        // append, which would list the file twice.
        listed = hv_cffl_find_byid(cf, &gid) != nullptr;
        hv_free_cffl(&cf);
    }
    // The root of lost+found names each file by its id.
    if (!listed && (rc = hv_append_cffl_cfp(dirfd, m->m_cfp, inside ? 0 : 1)) != 0) {
        OV_ERROR(rc, "Failed to append CFP: %s to CFFL of lost+found root", IdText(&gid).s);
        return done(rc);
    }
    if (OV_CRASH_POINT(HV_CP_DUF_LF_LIST) != 0)
        return done(EIO);
    const hv_dufrec_t r = hv_dufrec_of(t);
    // A local-namespace file pushed as an upload has its data in a different place from an
    // ordinary diff upload, so each has its own mover.
    if (t->tx_flags & HV_TXN_AS_UPLOAD)
        rc = hv_lns_mv_file_to_lf_blkfs(&gid, &eid, r.path);
    else
        rc = hv_lf_mv_file(&gid, &eid, hv_gctx->hvt_lf_blkfs_fd);
    // Sent whether or not the move worked: the upload has ended in an error for the user in both
    // cases.
    hv_dan_fupldprogress(r.drvid, r.path, r.size, r.size, HV_DA_NOTIFY_UPLD_ERROR);
    if (rc != 0)
        OV_ERROR(rc, "Failed to move file %s to lost+found's BLKFS", m->m_cfp->mp_name);
    return done(rc);
}

// ---- local namespace to block store ----

int hv_clog_duf_lns_to_blkfs(hv_txn_t *t, void *bmhdl, const cfs_id_t *ngid, const cfs_id_t *neid)
{
    // Changes the file's own metadata to the new ids while it still carries the old name, then
    // renames it and updates the location table. Up to the rename a replay finds the file under
    // the old ids and can repeat every step; after it, the missing old name shows that the move
    // took place.
    hv_mimo_t *m = t->tx_mvin;
    const cfs_id_t ogid = m->m_cfp->mp_id, oeid = m->m_cfp->mp_rev;
    OV_INFO("Moving LNS object %s.%s to BLKFS %s.%s as part of txn - %llu:%llu", IdText(&ogid).s,
            IdText(&oeid).s, IdText(ngid).s, IdText(neid).s, (unsigned long long)t->tx_id,
            (unsigned long long)t->tx_oid);
    char odp[HV_DATAPATH_BUFSZ], ndp[HV_DATAPATH_BUFSZ];
    hv_datapath(odp, &ogid, &oeid);
    hv_datapath(ndp, ngid, neid);
    ov_u64 ino = 0;
    int rc = hv_lns_stat_v2(&ogid, &oeid, &ino);
    // ENOENT is let through because on a replay it can mean success; every other error ends the
    // placement before anything is changed.
    if (rc != 0 && rc != ENOENT)
        return rc;
    if (rc == ENOENT && (t->tx_flags & HV_TXN_REPLAYED)) {
        // The look into the block store selects the message and nothing else. With no file left in
        // the local namespace there is nothing to move, so both cases return 0.
        if (hv_blkfs_stat(ngid, neid) == ENOENT)
            OV_WARN(
                "Partial LNS file %s of transformed LNS2CNS rename %llu:%llu neither in LNS nor in BLKFS",
                ndp, (unsigned long long)t->tx_id, (unsigned long long)t->tx_oid);
        else
            OV_INFO("Transaction %llu:%llu from replay already moved the LNS: file %s to BLKFS: %s",
                    (unsigned long long)t->tx_id, (unsigned long long)t->tx_oid, odp, ndp);
        return 0;
    }
    char lpath[FULLPATH];
    snprintf(lpath, sizeof(lpath), "%s/%s", hv_gctx->hvt_lns, odp);
    hv_rcvry_xattr_t *x = nullptr;
    void *own = nullptr;
    // Releases what this function acquired. A handle passed in as bmhdl is not put here; it stays
    // the caller's to release.
    auto done = [&](int r) {
        if (own != nullptr)
            hv_bmap_put_bcentry(own);
        if (x != nullptr)
            hv_rcvry_free_xattr(x);
        return r;
    };
    if ((rc = hv_lns_get_xattr(&ogid, &oeid, &x)) != 0) {
        OV_ERROR(rc, "Cannot fetch xattr for LNS file at %s", lpath);
        return done(rc);
    }
    const hv_dufrec_t r = hv_dufrec_of(t);
    // The attributes need a heap copy of their own, since the old path is released with free. It
    // is made before that free, so a failed strdup leaves the structure intact for the cleanup.
    char *np = strdup(r.path);
    if (np == nullptr)
        return done(ENOMEM);
    free(x->rcvry_path);
    x->rcvry_path = np;
    // From here the attributes describe the file as it will be after the rename, though they are
    // written through the old ids, the name it still has.
    x->rcvry_gid = *ngid;
    x->rcvry_eid = *neid;
    x->rcvry_pfid = m->m_pfid;
    x->rcvry_gstate = HV_MSTATE_DCFS;
    x->rcvry_txid = t->tx_oid;
    if ((rc = hv_lns_update_xattr(&ogid, &oeid, x)) != 0) {
        OV_ERROR(rc, "Cannot update xattr for LNS file at %s", lpath);
        return done(rc);
    }
    if (OV_CRASH_POINT(HV_CP_DUF_L2B_XATTR) != 0)
        return done(EIO);
    void *hdl = bmhdl;
    // Without a handle from the caller one is fetched here, using the inode number that the stat
    // above returned.
    if (hdl == nullptr) {
        if ((rc = hv_bmap_get_bcentry(lpath, &oeid, ino, true, &own)) != 0) {
            OV_ERROR(rc, "Failed to fetch bitmap handle for LNS file: %s", lpath);
            return done(rc);
        }
        hdl = own;
    }
    // The order is gid, eid, cloud gid, cloud eid. Both pairs get the new ids, because the cloud
    // now holds exactly this version.
    const hv_bmid_t ids{*ngid, *neid, *ngid, *neid};
    if (hv_bmap_update_hdl(
            hdl, HV_BMAP_UPDT_GID | HV_BMAP_UPDT_EID | HV_BMAP_UPDT_CGID | HV_BMAP_UPDT_CEID,
            &ids) != 0) {
        OV_ERROR(EPERM, "Failed to update IDs in bitmap header xattr of LNS file: %s", lpath);
        return done(EPERM);
    }
    if (OV_CRASH_POINT(HV_CP_DUF_L2B_BMAP) != 0)
        return done(EIO);
    if ((rc = hv_lns_mv_file_to_blkfs(&ogid, &oeid, ngid, neid)) != 0) {
        OV_ERROR(rc, "Cannot move LNS file: %s to BLKFS: %s", odp, ndp);
        return done(rc);
    }
    // Lowered after the rename has succeeded, so a failed move does not change the count of
    // local-namespace files.
    __atomic_fetch_sub(&hv_gctx->hvt_lnscnt, 1, __ATOMIC_SEQ_CST);
    // The value 3 goes with data in the block store, as in the vain diff upload below, where 2
    // goes with the full-file store.
    const hv_rfloc_t loc = (hv_rfloc_t)3;
    if ((rc = hv_rfloc_updt_key_and_val(&ogid, &oeid, ngid, neid, &loc, nullptr, nullptr,
                                        __FILE_NAME__, __LINE__)) != 0)
        hv_set_opmode_rdonly(16);
    return done(rc);
}

// ---- cloud-to-local push-done ----

ov_u32 hv_clog_duf_cns2lns_process_pushdone(hv_txn_t *t)
{
    // The push-done steps are shared; this caller supplies the mover as a callback, the name of
    // the source store for messages and the context for the global map update.
    return hv_clog_c2l_process_pushdone(t, hv_clog_blkfs_to_lns, "BLKFS", HV_GBU_C2L_DUPLOAD);
}

// ---- vain diff upload ----

ov_u32 hv_clog_dufv_postpush(hv_txn_t *t, const cfs_id_t * /*npfid*/, const cfs_id_t *ngid,
                             const cfs_id_t *neid, ov_u32 rc)
{
    // No request was sent, so the push-done record is written straight from the ids passed in. The
    // processing follows only once that record exists, which lets a replay pick up an interrupted
    // placement.
    hv_mimo_t *m = t->tx_mvin;
    OV_ASSERT(m != nullptr && m->m_cfp != nullptr);
    cfs_id_t ids[8] = {};
    // Slot 0 is the parent, 4 and 5 the old file id and revision, 6 and 7 the new ones. The
    // remaining slots stay null; a vain upload reports no new parent.
    ids[0] = m->m_pfid;
    ids[4] = m->m_cfp->mp_id;
    ids[5] = m->m_cfp->mp_rev;
    ids[6] = *ngid;
    ids[7] = *neid;
    const hv_dufrec_t r = hv_dufrec_of(t);
    if (hv_clog_mark_pushdone(t, hv_txn_type(t), &r.cmn->cmn_oi, ids) != 0)
        return HV_PUSH_PDWRITE_FAIL;
    if (OV_CRASH_POINT(HV_CP_PUSH_PUSHDONE) != 0)
        return HV_PUSH_RETRY;
    // Read beforehand because the processing may release the transaction, after which t must not
    // be touched.
    const ov_u64 ctxid = t->tx_id;
    const ov_u32 res = hv_clog_dufv_process_pushdone(t, ngid, neid, rc);
    hv_clog_mark_process_pushdone(ctxid);
    return res;
}

// Moves the file out of the transient area into the block store if it is partly cached, or the
// full-file store if complete, then updates the location table, the move record and the global map
// in that order. Every early exit goes through finish or purge_drop, so the parents are let go and
// the transaction released where due.
ov_u32 hv_clog_dufv_process_pushdone(hv_txn_t *t, const cfs_id_t *ngid, const cfs_id_t *neid,
                                     ov_u32 rc)
{
    hv_mimo_t *m = t->tx_mvin;
    const cfs_id_t ogid = m->m_cfp->mp_id, oeid = m->m_cfp->mp_rev;
    const cfs_id_t pfid = m->m_pfid;
    const hv_dufrec_t r = hv_dufrec_of(t);
    char dp[HV_DATAPATH_BUFSZ], full[FULLPATH];
    hv_datapath(dp, &ogid, &oeid);
    snprintf(full, sizeof(full), "%s/%s", hv_gctx->hvt_transient, dp);
    hv_fbuf_t *pfb = nullptr, *dpfb = nullptr;
    hv_pair_lock_t prec{};  // the pair lock itself, when the file moved
    hv_pair_lock_t *pr = nullptr;
    // A pair lock covers both folders and replaces the single hold, so exactly one of the two is
    // undone. Clearing the pointers makes a second call do nothing.
    auto release = [&] {
        if (pr != nullptr)
            hv_pair_unlock(pr);
        else if (pfb != nullptr)
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
        pfb = nullptr;
        pr = nullptr;
    };
    // Whether this push-done releases is read before the parents are let
    // go: a record left on a folder is its refresh's from then on.
    auto finish = [&](ov_u32 code) {
        if (code == HV_PUSH_PDFAILED)
            t->tx_flags |= HV_TXN_PDFAILED;
        // A count of zero means no move record is left on a folder to carry the transaction, so it
        // has to be released here.
        const bool last = t->tx_mcount.load() == 0;
        release();
        if (last)
            hv_clog_txdone(t, &pfid, nullptr);
        return code;
    };
    // For a file whose parent was deleted. The record is dropped before finish runs, since finish
    // reads the count of remaining records.
    auto purge_drop = [&](ov_u32 code) {
        m->m_flags |= HV_MIMO_PURGE_DATA;
        if (pfb != nullptr)
            hv_clog_drop_mimo(t, pfb, m);
        return finish(code);
    };
    bool partial = false;
    bool replay_gone = false;
    void *hdl = nullptr;
    int e = hv_bmap_get_bcentry(full, &oeid, hv_id2ino(&oeid), true, &hdl);
    if (e == ENOENT && (t->tx_flags & HV_TXN_REPLAYED)) {
        // Moved before the restart: the data is where the location table
        // says it is.
        replay_gone = true;
        // The transient file can no longer be asked how complete it is, so its presence in the
        // block store under the new ids answers instead.
        partial = hv_blkfs_stat(ngid, neid) == 0;
    } else if (e != 0) {
        OV_ERROR(e, "Failed to get bitmap cache handle for gid %s.", IdText(&ogid).s);
        ov_log_flush();
        OV_ASSERT(!"a vain diff upload has its bitmaps");
    } else {
        e = hv_bmap_file_partial_v2(hdl, &partial);
        hv_bmap_put_bcentry(hdl);
        if (e != 0) {
            OV_ERROR(e, "Failed to read bitmap metdata of file %s from %s", r.path, full);
            // The parents are not locked yet, so finish has only the transaction to deal with.
            return finish(HV_PUSH_PDFAILED);
        }
    }
    cfs_id_t gbgid{};
    // Passed in pointing at local storage and by address: if it is still set after the call,
    // release undoes a pair lock, otherwise the plain hold on pfb.
    pr = &prec;
    hv_getpfbs_bygid(&ogid, &pfid, &pfb, &dpfb, &pr, &gbgid, hv_gctx->hvt_seqno.load());
    const bool gone =
        pfb != nullptr && ((pfb->fb_flags.load() | pfb->fb_hflags) & HV_FB_DELETED) != 0;
    // Store and location value must agree. A fully cached file goes to hvt_dcfs_fd with value 2,
    // one with holes to hvt_blkfs_fd with value 3.
    const int dst = partial ? hv_gctx->hvt_blkfs_fd : hv_gctx->hvt_dcfs_fd;
    const hv_rfloc_t loc = (hv_rfloc_t)(partial ? 3 : 2);
    e = replay_gone ? 0 : hv_datafs_mv_file(&ogid, &oeid, ngid, neid, true, false, dst);
    if (OV_CRASH_POINT(HV_CP_PUSH_INPD) != 0)
        return finish(HV_PUSH_PDFAILED);
    // On a replay a missing source means that the move was done before the cut. On a first run the
    // same ENOENT is a failure.
    if (e != 0 && !(e == ENOENT && (t->tx_flags & HV_TXN_REPLAYED))) {
        OV_ERROR(e, "Failed to move file %s from transient area to DCFS/BLKFS", r.path);
        if (gone)
            return purge_drop(rc);
        return finish(HV_PUSH_PDFAILED);
    }
    if (hv_rfloc_updt_key_and_val(&ogid, &oeid, ngid, neid, &loc, nullptr, nullptr, __FILE_NAME__,
                                  __LINE__) != 0) {
        hv_set_opmode_rdonly(16);
        return finish(rc);
    }
    if (pfb != nullptr) {
        hv_mimo_mark_push_file(pfb, m, ngid, neid, HV_MSTATE_DCFS, nullptr, 0);
        // A failure here is only noted in rc, so that a deleted parent is still dealt with below
        // before the push-done ends as failed.
        if (hv_updtgb_add2gmap(t, dpfb, &ogid, &oeid, ngid, neid, nullptr, HV_MSTATE_DCFS, r.path,
                               HV_GBU_DVUPLOAD) != 0)
            rc = HV_PUSH_PDFAILED;
    }
    if (gone) {
        // The purge of a dropped record takes a state-3 file from the
        // full-file store; a partly cached one was just placed in the block
        // store, and would stay there with nothing naming it.
        if (partial)
            (void)hv_blkfs_del_file(ngid, neid);
        return purge_drop(rc);
    }
    if (rc == HV_PUSH_PDFAILED || pfb == nullptr)
        return finish(rc);
    // Only ever raised: with 90 stored, a transaction 85 finishing late leaves it at 90.
    if (pfb->fb_cdonetxid < t->tx_oid)
        pfb->fb_cdonetxid = t->tx_oid;
    hv_fbuf_mark_delref_stale(pfb, m);
    release();
    return rc;
}
