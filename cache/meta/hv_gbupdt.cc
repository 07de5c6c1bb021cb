// A file buffer following its file to new identities (see hv_gbupdt.h).
//
// Locks, in the order of hv_gblookup.cc: the caller holds the source parent
// folder (and, for a rename, the destination parent); the lock set takes the
// file buckets of every snapshot exclusively, then gb_lock of the file, then
// gb_lock of the replaced destination; a gid-map bucket only around the one
// insertion of the remap.
#include "hv_gbupdt.h"

#include <cerrno>
#include <cstring>

#include "hv_apictx.h"
#include "hv_bmap.h"
#include "hv_bmap_region.h"
#include "hv_clone.h"
#include "hv_ctx.h"
#include "hv_datadel.h"
#include "hv_datafs.h"
#include "hv_datafs_common.h"
#include "hv_rcvry.h"
#include "hv_txn.h"
#include "ov_logging_common.h"
#include "ov_sys.h"
#include "ov_utf8.h"

namespace {

// Formats an id for one log call. As a temporary it lasts until the end of the full statement, and
// each instance has its own buffer, so several can appear in one call; the pointer s must not be
// kept beyond that. A null id gives empty text.
struct IdText {
    char s[HV_UUID_STRLEN + 1];
    explicit IdText(const cfs_id_t *id)
    {
        if (id)
            hv_cfs_id_tostr(id, s);
        else
            s[0] = '\0';
    }
};

bool same(const cfs_id_t *a, const cfs_id_t *b) { return hv_cfs_id_compare(a, b) == 0; }

// Returns a pointer into path, not a copy: "/docs/a.txt" gives "a.txt", and a path without a slash
// comes back whole.
const char *last_comp(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Every count that keeps a buffer alive; the cloud lock is not in it and is checked separately.
// Read it with gb_lock held, since the sum is only meaningful while none of the counts can move.
ov_u32 ref_total(const hv_gbuf_t *gb)
{
    return gb->gb_smbreaders + gb->gb_smbwriters + gb->gb_rcachecnt + gb->gb_holdcnt +
           gb->gb_smbprefcnt + gb->gb_smbpsdocnt;
}

// The subset of ref_total that works on the file's data. With one reader and two holds ref_total
// is 3 but this is 1; with the holds alone it is 0, and the clone's bitmap and name are then left
// as they are.
ov_u32 data_use(const hv_gbuf_t *gb)
{
    return gb->gb_smbreaders + gb->gb_smbwriters + gb->gb_rcachecnt;
}

// Decides whether the lock set carries a third snapshot and a second locked buffer, so locking,
// updating and unlocking must all see the same context.
bool is_rename_dst(int ctx)
{
    return ctx == HV_GBU_CTX_RENAME_DST || ctx == HV_GBU_CTX_RENAME_DST_LNS;
}

// The snapshot list of the lock set, null-terminated.
void snap_list(hv_gbupdt_lock_t *lk, hv_gbid_t **list)
{
    // The current and new snapshots can name the same buckets, for example the same gid bucket
    // when only the entry id changes.
    list[0] = &lk->gbu_curgbid;
    list[1] = &lk->gbu_newgbid;
    list[2] = lk->gbu_count == 3 ? &lk->gbu_dstgbid : nullptr;
    list[3] = nullptr;
}

// The cloud lock of a buffer nothing refers to any more leaves the engine's
// list of active cloud locks.
void gfl_unlist(hv_gfl_t *gfl) NO_THREAD_SAFETY_ANALYSIS
{
    // A null gfl_next means the entry is not linked, so a second call changes only the state. A
    // linked entry must have both neighbours, because they are written without a null check. The
    // list lock is taken here while the caller still holds gb_lock of the buffer.
    hv_gflhd_t *hd = &hv_gctx->hvt_gflhd;
    ov::LockGuard g(&hd->gflh_lock);
    if (gfl->gfl_next) {
        gfl->gfl_prev->gfl_next = gfl->gfl_next;
        gfl->gfl_next->gfl_prev = gfl->gfl_prev;
        gfl->gfl_next = gfl->gfl_prev = nullptr;
        hd->gflh_count--;
    }
    gfl->gfl_state = HV_GFL_NONE;
}

}  // namespace

// Works in two phases: snapshots of the current, new and replaced identities are taken without
// keeping buckets, then all their buckets are locked exclusively at once and the buffers are
// looked up again. On 0 the caller owns those buckets and gb_lock of each buffer found, and must
// end with hv_gb_update_unlock. On an error the bucket and buffer locks taken here have been
// released again.
int hv_gb_update_lock(hv_gbupdt_lock_t *lk, const hv_gbupdt_args_t *a, const char *file,
                      int line) NO_THREAD_SAFETY_ANALYSIS
{
    // A trylock that succeeds proves nobody held the folder. One that fails shows only that some
    // thread holds it, not that it is the caller.
    if (ov_trylock(&a->gbua_spfb->fb_lock) == 0) {
        ov_unlock(&a->gbua_spfb->fb_lock);
        OV_ERROR(EINVAL, "gbuf update lock without the source folder held, from %s:%d", file, line);
        ov_log_flush();
        OV_ASSERT(!"the caller holds the source parent folder");
    }
    // Zero stands for the current sequence number; a caller that has just drawn its own number
    // passes it, so that lookup and remap use the same one.
    const ov_u64 seqno = a->gbua_seqno ? a->gbua_seqno : hv_gctx->hvt_seqno.load();
    lk->gbu_count = 0;
    lk->gbu_flags = 0;
    lk->gbu_curgb = lk->gbu_dstgb = nullptr;
    if (!hv_getgbid_bygid(a->gbua_curgid, &lk->gbu_curgbid, a->gbua_spfb, seqno, 0))
        return ENOENT;
    lk->gbu_count = 1;
    const hv_gbinfo_t *ci = &lk->gbu_curgbid.gbi_info;
    // A null or empty new path means the name stays, so the new snapshot is built on the current
    // path.
    const char *npath =
        a->gbua_newpath && a->gbua_newpath[0] ? a->gbua_newpath : lk->gbu_curgbid.gbi_path;
    // Ids that are not changing are filled in from the current snapshot. The new snapshot
    // therefore names the buckets the buffer will move into, and hv_gb_update_ids can move it
    // between tables without taking another bucket lock.
    int rc = hv_build_gbid(npath, a->gbua_newgid ? a->gbua_newgid : &ci->gbin_gid,
                           a->gbua_neweid ? a->gbua_neweid : &ci->gbin_eid, &lk->gbu_newgbid);
    if (rc != 0)
        return rc;
    lk->gbu_count = 2;

    const bool dst = is_rename_dst(a->gbua_ctx);
    if (dst) {
        lk->gbu_dst_seqno = hv_gctx->hvt_seqno.load();
        if (!hv_getgbid_bygid(a->gbua_dstgid, &lk->gbu_dstgbid, a->gbua_dpfb, lk->gbu_dst_seqno,
                              0)) {
            // The destination has no buffer yet, so one is set up with a hold that keeps it from
            // being freed between here and the exclusive locking below. HV_GBU_DST_HELD records
            // that this hold has to be given back.
            hv_gbuf_t *dgb = nullptr;
            rc = hv_sgetgb_bygid(a->gbua_dstgid, a->gbua_dsteid, a->gbua_dpfb, &dgb, npath, true,
                                 lk->gbu_dst_seqno, file, line);
            if (rc != 0)
                return rc;
            // Gives up the shared buckets and gb_lock but not the hold. This has to come before
            // the exclusive locking, which would otherwise wait on buckets this same thread holds.
            hv_putgb(dgb, file, line);
            rc = hv_build_gbid(npath, a->gbua_dstgid, a->gbua_dsteid, &lk->gbu_dstgbid);
            OV_ASSERT(rc == 0);  // npath fitted the new snapshot already
            lk->gbu_flags |= HV_GBU_DST_HELD;
        }
        lk->gbu_count = 3;
    }

    hv_gbid_t *list[4];
    snap_list(lk, list);
    hv_lock_gb_bkts_bygbid(list);
    int err = 0;
    // The snapshot was taken before the buckets were locked, so the buffer is looked up again and
    // must still be in the caller's folder. A different parent is treated like a changed identity.
    hv_gbuf_t *gb = hv_try_lockgb_bygid(&lk->gbu_curgbid, &err, file, line);
    if (gb && gb->gb_parent != a->gbua_spfb) {
        ov_unlock(&gb->gb_lock);
        gb = nullptr;
        err = EAGAIN;
    }
    if (!gb) {
        // A buffer without references may have been freed since its
        // snapshot (hv_gbdel needs no folder): then there is nothing to
        // update. Anything else moved it under the caller's folder lock.
        if (err != ENOENT) {
            OV_ERROR(err, "gbuf %s changed under its locked folder, from %s:%d",
                     IdText(&ci->gbin_gid).s, file, line);
            ov_log_flush();
            OV_ASSERT(!"a file buffer keeps its identity while its folder is held");
        }
        hv_unlock_gb_bkts_bygbid(list);
        // Dropped only after the buckets are unlocked: the release that leaves no reference frees
        // the buffer, and freeing takes those buckets exclusively.
        if (lk->gbu_flags & HV_GBU_DST_HELD)
            hv_release_gb_holds(a->gbua_dstgid, a->gbua_dpfb, lk->gbu_dst_seqno, 0, file, line);
        lk->gbu_flags = 0;
        return ENOENT;
    }
    if (dst) {
        hv_gbuf_t *dgb = hv_try_lockgb_bygid(&lk->gbu_dstgbid, &err, file, line);
        if (!dgb) {
            // Without the destination the source must not be updated either, so everything is
            // undone and the ENOENT or EAGAIN of the second lookup goes to the caller.
            ov_unlock(&gb->gb_lock);
            hv_unlock_gb_bkts_bygbid(list);
            if (lk->gbu_flags & HV_GBU_DST_HELD)
                hv_release_gb_holds(a->gbua_dstgid, a->gbua_dpfb, lk->gbu_dst_seqno, 0, file, line);
            lk->gbu_flags = 0;
            return err;
        }
        lk->gbu_dstgb = dgb;
    }
    lk->gbu_lkctx = (ov_u32)a->gbua_ctx;
    lk->gbu_curgb = gb;
    lk->gbu_spfb = a->gbua_spfb;
    lk->gbu_dpfb = a->gbua_dpfb;
    return 0;
}

// Moves the locked buffer to its new identity one table at a time; a null id or an empty path
// leaves that part alone. It relies on hv_gb_update_lock having been given the same new ids and
// path, since only their buckets are held. The result is that of deleting a replaced destination's
// clone, and by then the identity has already changed.
int hv_gb_update_ids(hv_gbupdt_lock_t *lk, const cfs_id_t *newgid, const cfs_id_t *neweid,
                     const char *path, int ctx) NO_THREAD_SAFETY_ANALYSIS
{
    hv_gbuf_t *gb = lk->gbu_curgb;
    if (ov_debug > 2) {
        OV_DEBUG(2, "Updating the identifiers of gbuf %s:%s -> %s:%s. ctx %d",
                 IdText(&gb->gb_gid).s, IdText(&gb->gb_eid).s, IdText(newgid).s, IdText(neweid).s,
                 ctx);
        if (path)
            OV_DEBUG(2, "Updating the gbuf path %s -> %s. ctx %d", gb->gb_path, last_comp(path),
                     ctx);
    }
    if (newgid && !same(newgid, &gb->gb_gid)) {
        // The bucket is found by hashing the key stored in the buffer, so the buffer has to leave
        // its bucket before the key is overwritten. Reversed, the removal would search the new
        // bucket and leave a stale entry in the old one. The entry id and the name below follow
        // the same order.
        hv_gbremove_from_gbkt(gb, hv_gid_hash(&gb->gb_gid));
        gb->gb_gid = *newgid;
        hv_gbadd2gbkt(gb, hv_gid_hash(&gb->gb_gid));
    }
    if (neweid && !same(neweid, &gb->gb_eid)) {
        hv_gbremove_from_ebkt(gb, hv_eid_hash(&gb->gb_eid));
        gb->gb_eid = *neweid;
        hv_gbadd2ebkt(gb, hv_eid_hash(&gb->gb_eid));
    }
    if (path && path[0]) {
        const char *name = last_comp(path);
        // The name table hashes the folded name, so a change of case alone, "A.txt" to "a.txt",
        // needs no move and leaves gb_path as it was.
        if (ov_utf8_strcasecmp(name, gb->gb_path) != 0) {
            hv_gbremove_from_pbkt(gb, hv_gdentrycase_hash(gb->gb_path));
            strncpy(gb->gb_path, name, HV_GB_NAMEMAX - 1);
            gb->gb_path[HV_GB_NAMEMAX - 1] = '\0';
            hv_gbadd2pbkt(gb, hv_gdentrycase_hash(gb->gb_path));
        }
    }
    if (lk->gbu_dpfb && lk->gbu_dpfb != lk->gbu_spfb) {
        if (ov_debug > 0) {
            OV_DEBUG(0, "Updating the parent of gbuf %s from %s -> %s", IdText(&gb->gb_eid).s,
                     IdText(&lk->gbu_spfb->fb_fid).s, IdText(&lk->gbu_dpfb->fb_fid).s);
        }
        // The name bucket depends on the last path component only, so a move between folders needs
        // no rehash. The folder's count of buffers moves with the parent pointer, keeping
        // fb_gbrefcnt in step with the buffers that name each folder.
        gb->gb_parent = lk->gbu_dpfb;
        std::atomic_ref<ov_u32>(lk->gbu_spfb->fb_gbrefcnt).fetch_sub(1);
        std::atomic_ref<ov_u32>(lk->gbu_dpfb->fb_gbrefcnt).fetch_add(1);
    }
    if (is_rename_dst((int)lk->gbu_lkctx) && lk->gbu_dstgb) {
        hv_gbuf_t *dgb = lk->gbu_dstgb;
        if (ov_debug > 0)
            OV_DEBUG(0, "Updating gbuf, mark for delete %s:%s", IdText(&dgb->gb_gid).s,
                     IdText(&dgb->gb_eid).s);
        // The replaced buffer is only marked here and stays in the tables; hv_gb_update_unlock
        // frees it if nothing refers to it. Both flags after the delete are set whatever its
        // result.
        dgb->gb_flags |= HV_GB_DELETED;
        int rc = hv_smbtransient_del_file(&dgb->gb_gid, &dgb->gb_eid);
        dgb->gb_flags |= HV_GB_DST_CLONE_GONE;
        gb->gb_flags |= HV_GB_REPLACED_DST;
        return rc;
    }
    return 0;
}

// Ends the lock set and frees buffers that have become idle. The snapshots still name the old and
// new buckets, so the same list that locked them unlocks them.
void hv_gb_update_unlock(hv_gbupdt_lock_t *lk) NO_THREAD_SAFETY_ANALYSIS
{
    hv_gbuf_t *gb = lk->gbu_curgb;
    const ov_u32 total = ref_total(gb);
    const bool gb_idle = total == 0 && gb->gb_gfl->gfl_state == HV_GFL_NONE;
    // Copied while gb_lock is held, because after the unlock another thread may free the buffer
    // and gb must not be read. The gid and generation are enough for hv_gbdel to find it again.
    const cfs_id_t gid = gb->gb_gid;
    const ov_u64 gen = gb->gb_gen;

    bool dst_idle = false;
    cfs_id_t dgid{};
    ov_u64 dgen = 0;
    if (is_rename_dst((int)lk->gbu_lkctx) && lk->gbu_dstgb) {
        hv_gbuf_t *dgb = lk->gbu_dstgb;
        if (lk->gbu_flags & HV_GBU_DST_HELD) {
            // The hold is returned by hand, count and gid-map reference together, because this
            // thread already has gb_lock and the buckets; hv_release_gb_holds would have to lock
            // the buffer again.
            dgb->gb_holdcnt--;
            hv_dec_gmap_refcnt(&dgb->gb_gid, lk->gbu_dst_seqno, __FILE_NAME__, __LINE__);
            lk->gbu_flags &= ~HV_GBU_DST_HELD;
        }
        if (ref_total(dgb) == 0) {
            // A replaced destination gives up its cloud lock once nothing refers to it, since
            // hv_gbdel leaves a buffer alone while it has one. The source is treated differently:
            // its cloud lock keeps it cached.
            if (dgb->gb_gfl->gfl_state != HV_GFL_NONE)
                gfl_unlist(dgb->gb_gfl);
            dst_idle = true;
            dgid = dgb->gb_gid;
            dgen = dgb->gb_gen;
        }
        ov_unlock(&dgb->gb_lock);
    }
    ov_unlock(&gb->gb_lock);
    hv_gbid_t *list[4];
    snap_list(lk, list);
    hv_unlock_gb_bkts_bygbid(list);
    // Decided again under the buckets held exclusively, as every release
    // does: another thread may find either buffer from here on.
    if (gb_idle)
        hv_gbdel(&gid, gen);
    if (dst_idle)
        hv_gbdel(&dgid, dgen);
    lk->gbu_curgb = lk->gbu_dstgb = nullptr;
}

// In the HV_CTX_VFS context the answer is true without a lookup and gbid is not filled, so a
// caller must not read gbid on the strength of true alone.
bool hv_gb_update_needed(const cfs_id_t *gid, hv_gbid_t *gbid, hv_fbuf_t *pfb, int flags)
{
    if (hv_api_gctx && hv_api_gctx->ctx_type == HV_CTX_VFS)
        return true;
    return hv_getgbid_bygid(gid, gbid, pfb, hv_gctx->hvt_seqno.load(), flags) != nullptr;
}

// With pfb the caller already holds the parent folder and only the buffer is locked; without it
// the folder and buffer are locked together. The two cases need different releases, which is why
// pfb is tested again at the end.
void hv_gb_mark_for_deletion(const cfs_id_t *gid, const cfs_id_t *eid, hv_fbuf_t *pfb,
                             ov_u32 evict_flag)
{
    const ov_u64 seqno = hv_gctx->hvt_seqno.load();
    hv_gbpfb_lock_t lk{};
    hv_gbuf_t *gb;
    if (pfb) {
        gb = hv_getgb_bygid(gid, pfb, seqno, HV_LK_DELETED | HV_LK_ORPHANED | HV_LK_PSEUDO,
                            __FILE_NAME__, __LINE__);
    } else {
        gb =
            hv_getgbpfb_bygid(&lk, gid, seqno, 0, 0, __FILE_NAME__, __LINE__) ? lk.gbp_gb : nullptr;
    }
    if (!gb)
        return;
    // The gid may by now belong to a buffer with another entry id, that is, another version. The
    // flags and the delete apply only to the version the caller named.
    if (same(&gb->gb_eid, eid)) {
        gb->gb_flags |= evict_flag;
        if (evict_flag & HV_GB_EVICT_DCFS_GONE)
            hv_dcfs_del_file(gid, eid);
    }
    if (pfb)
        hv_putgb(gb, __FILE_NAME__, __LINE__);
    else
        hv_putgbpfb(&lk);
}

namespace {

// The buffer under the update lock by its group id, or, when that is gone,
// by the entry id of the completed version.
int lock_for_update(hv_gbupdt_lock_t *lk, hv_gbupdt_args_t *a, cfs_id_t *lookgid, hv_fbuf_t *pfb,
                    const cfs_id_t *meid)
{
    int rc = hv_gb_update_lock(lk, a, __FILE_NAME__, __LINE__);
    if (rc == ENOENT) {
        if (hv_gbuf_t *byeid = hv_getgb_byeid(meid, pfb, 0, __FILE_NAME__, __LINE__)) {
            *lookgid = byeid->gb_gid;
            // Must be released before the retry, which takes the same buckets exclusively. The
            // retry sees the new id because a->gbua_curgid points at the caller's lookgid. If the
            // buffer goes away in between, the second attempt returns ENOENT as well.
            hv_putgb(byeid, __FILE_NAME__, __LINE__);
            rc = hv_gb_update_lock(lk, a, __FILE_NAME__, __LINE__);
        }
    }
    return rc;
}

// The buffer's state after the upload: local again after a move into the
// local namespace, else cloud-held, with the cloud lock's renewal
// rescheduled.
void settle_state(hv_gbuf_t *gb, int ctx, ov_u64 s)
{
    if (ctx == HV_GBU_C2L_UPLOAD || ctx == HV_GBU_C2L_DUPLOAD || ctx == 12) {
        // Only these two states turn local; a buffer in any other state keeps it.
        if (gb->gb_state == HV_GB_UPDATED || gb->gb_state == HV_GB_DCFS)
            gb->gb_state = HV_GB_LNS;
    } else {
        // HV_GB_UPDATED_LNS steps to HV_GB_UPDATED and so does not count as settled in the cloud;
        // every other state ends as HV_GB_DCFS.
        gb->gb_state = gb->gb_state == HV_GB_UPDATED_LNS ? HV_GB_UPDATED : HV_GB_DCFS;
        const ov_u32 gfls = gb->gb_gfl->gfl_state;
        if (gfls != HV_GFL_NONE)
            hv_gfl_assign_task(
                gb, gfls == HV_GFL_PREFETCHED ? HV_GFL_TASK_RENEW : HV_GFL_TASK_RENEW_EXPIRY, s);
    }
}

// The ids of the buffer's clone before and after the update, with its
// names in the SMB-transient area.
struct CloneIds {
    cfs_id_t ogid, oeid, tgid, teid;
    // Both names are relative to the SMB-transient area; code that needs a full path puts
    // hvt_smbtransient in front.
    char odpath[HV_DATAPATH_BUFSZ], ndpath[HV_DATAPATH_BUFSZ];
};

// A writer's clone keeps a recovery record that names the file: it takes
// the new ids, parent and path.
int restamp_recovery_record(const CloneIds &ids, hv_fbuf_t *pfb, const char *path)
{
    const char *area = hv_gctx->hvt_smbtransient;
    char full[HV_FULLPATH_BUFSZ];
    hv_rcvry_xattr_t *x = nullptr;
    int rc = 0;
    // The record is reached through the clone's old name, so this has to run before rename_clone.
    // snprintf returns the length it needed, so a result equal to the buffer size already means
    // the path was cut.
    if (snprintf(full, sizeof(full), "%s/%s", area, ids.odpath) >= (int)sizeof(full)) {
        rc = ENAMETOOLONG;
        OV_ERROR(rc, "get xattr of %s failed", ids.odpath);
    } else if ((rc = hv_rcvry_get_xattr(full, &x)) != 0) {
        OV_ERROR(rc, "get xattr of %s failed", ids.odpath);
    } else {
        x->rcvry_gid = ids.tgid;
        x->rcvry_eid = ids.teid;
        x->rcvry_pfid = pfb->fb_fid;
        if (x->rcvry_gstate == HV_GB_TRANSIENT)
            x->rcvry_gstate = HV_GB_DCFS;
        if (path) {
            // The new copy is made before the old path is freed, so a failed allocation leaves the
            // record whole in memory. It is then not written back, and the stored record keeps its
            // old contents.
            char *p = strdup(path);
            if (!p) {
                rc = ENOMEM;
                OV_ERROR(rc, "xattr path alloc of %s failed", ids.odpath);
            } else {
                free(x->rcvry_path);
                x->rcvry_path = p;
            }
        }
        if (rc == 0 && (rc = hv_rcvry_set_xattr(full, x)) != 0)
            OV_ERROR(rc, "set xattr of %s failed", ids.odpath);
        hv_rcvry_free_xattr(x);
    }
    return rc;
}

// The clone's bitmap handle follows it to its new name and ids, and to the
// version it now clones.
int move_bitmap_handle(hv_gbuf_t *gb, const CloneIds &ids, const cfs_id_t &ncgid,
                       const cfs_id_t &nceid)
{
    char npath[HV_FULLPATH_BUFSZ];
    snprintf(npath, sizeof(npath), "%s/%s", hv_gctx->hvt_smbtransient, ids.ndpath);
    hv_bmid_t bmid{};
    // The path is updated in every case; each id joins the mask only if it changed, or, for the
    // clone source, if it is not null. Each mask bit is set together with its field in bmid, so no
    // bit announces an unfilled id.
    int mask = HV_BMAP_UPDT_PATH;
    if (!same(&ids.tgid, &ids.ogid))
        mask |= HV_BMAP_UPDT_GID, bmid.bid_gid = ids.tgid;
    if (!same(&ids.teid, &ids.oeid))
        mask |= HV_BMAP_UPDT_EID, bmid.bid_eid = ids.teid;
    if (!hv_cfs_id_is_null(&ncgid))
        mask |= HV_BMAP_UPDT_CGID, bmid.bid_cgid = ncgid;
    if (!hv_cfs_id_is_null(&nceid))
        mask |= HV_BMAP_UPDT_CEID, bmid.bid_ceid = nceid;
    const int rc = mask == HV_BMAP_UPDT_PATH ? hv_bmap_update_hdl(gb->gb_bmhdl, mask, npath)
                                             : hv_bmap_update_hdl(gb->gb_bmhdl, mask, npath, &bmid);
    if (rc != 0)
        OV_ERROR(rc,
                 "Failed to update bitmap handle while transitioning from smbtrans/%s -> "
                 "smbtrans/%s",
                 ids.odpath, ids.ndpath);
    return rc;
}

// The clone renamed to its new ids; only a writer's clone fails the update
// when it cannot be.
int rename_clone(hv_gbuf_t *gb, CloneIds &ids)
{
    const char *area = hv_gctx->hvt_smbtransient;
    int rrc = hv_clone_rename(ids.odpath, ids.ndpath, false);
    if (rrc != 0) {
        OV_ERROR(rrc, "Renaming %s/%s to %s/%s failed. Smbwriters: %d", area, ids.odpath, area,
                 ids.ndpath, gb->gb_smbwriters);
        // Without writers the failure is logged and the update still counts as done.
        if (gb->gb_smbwriters > 0)
            return rrc;
    }
    return 0;
}

}  // namespace

// Carries a cached file over to the ids its upload produced: lock, new ids, state, gid remap,
// recovery record, bitmap handle, clone name. From the remap on, each step runs only if those
// before it succeeded, but nothing is rolled back: an error returned here can leave the buffer
// under its new ids already. The caller holds pfb.
int hv_updtgb_add2gmap(struct hv_txn *txn, hv_fbuf_t *pfb, const cfs_id_t *mgid,
                       const cfs_id_t *meid, const cfs_id_t *newgid, const cfs_id_t *neweid,
                       const cfs_id_t *gbuf_gid, ov_u32 newstate, const char *path,
                       int ctx) NO_THREAD_SAFETY_ANALYSIS
{
    hv_gmap_bkt_t *gmb = hv_gmap_hash(mgid);
    // Drawn before the lookup, so one number serves the buffer lookup, the remap and the
    // rescheduled cloud-lock task.
    const ov_u64 s = ++hv_gctx->hvt_seqno;
    cfs_id_t lookgid = gbuf_gid ? *gbuf_gid : *mgid;

    // The lock set embeds three snapshots, each with a full path buffer, so it is kept off the
    // stack.
    hv_gbupdt_lock_t *lk = static_cast<hv_gbupdt_lock_t *>(ov_malloc(sizeof(*lk)));
    if (!lk) {
        OV_ERROR(ENOMEM, "gbuf update lock failed with %d on gid: %s, seqno: %llu", ENOMEM,
                 IdText(&lookgid).s, (unsigned long long)s);
        return ENOMEM;
    }
    hv_gbupdt_args_t a{};
    a.gbua_spfb = pfb;
    a.gbua_curgid = &lookgid;
    a.gbua_newgid = newgid;
    a.gbua_neweid = neweid;
    a.gbua_newpath = path;
    a.gbua_seqno = s;
    a.gbua_ctx = 1;
    int rc = lock_for_update(lk, &a, &lookgid, pfb, meid);
    if (rc != 0) {
        OV_WARN("gbuf update lock failed with %d on gid: %s, seqno: %llu", rc, IdText(&lookgid).s,
                (unsigned long long)s);
        ov_free(lk);
        return 0;
    }
    hv_gbuf_t *gb = lk->gbu_curgb;
    const ov_u32 total = ref_total(gb);
    // A prefetched cloud lock keeps a buffer alive without any counted reference, so it is the one
    // case where a total of zero is accepted.
    if (total == 0 && gb->gb_gfl->gfl_state != HV_GFL_PREFETCHED) {
        OV_ERROR(EINVAL, "gbuf %s without references at upload completion", IdText(&gb->gb_gid).s);
        ov_log_flush();
        OV_ASSERT(!"a file completing an upload is referenced");
    }

    CloneIds ids;
    ids.ogid = gb->gb_gid;
    ids.oeid = gb->gb_eid;
    hv_datapath(ids.odpath, &ids.ogid, &ids.oeid);
    // Each id changes only if the buffer still has the one that was uploaded. Say G1:E1 was
    // uploaded and became G2:E2. A buffer at G1:E1 goes to G2:E2, while one that has moved on to
    // G1:E3 goes to G2:E3 and keeps its newer entry id.
    ids.tgid = same(&ids.ogid, mgid) ? *newgid : ids.ogid;
    ids.teid = same(&ids.oeid, meid) ? *neweid : ids.oeid;

    const ov_u32 use = data_use(gb);
    const int ckind = hv_gb_clone_kind(gb->gb_flags.load());
    bool bmtrans = false;
    cfs_id_t ncgid{}, nceid{};
    if (use > 0 && (ckind == 1 || ckind == 2) && newstate == HV_GB_DCFS && gb->gb_bmhdl) {
        // The clone's source becomes the version the cloud now holds.
        (void)hv_bmap_get_cgid_from_hdl(gb->gb_bmhdl);
        (void)hv_bmap_get_ceid_from_hdl(gb->gb_bmhdl);
        // Taken from the uploaded version, not from tgid and teid: in the G2:E3 case the clone
        // keeps E3 as its own entry id, but its source is G2:E2.
        ncgid = *newgid;
        nceid = *neweid;
        bmtrans = true;
    }
    if (ov_debug > 2)
        OV_DEBUG(2, "updtgb: %s:%s => %s:%s", IdText(&ids.ogid).s, IdText(&ids.oeid).s,
                 IdText(&ids.tgid).s, IdText(&ids.teid).s);
    hv_datapath(ids.ndpath, &ids.tgid, &ids.teid);
    bool dpchanged = false;
    // If neither id changes, the tables, the path and the clone's name all stay as they are, even
    // when a path was passed.
    if (!same(&ids.tgid, &ids.ogid) || !same(&ids.teid, &ids.oeid)) {
        hv_gb_update_ids(lk, &ids.tgid, &ids.teid, path, ctx);
        dpchanged = true;
    }
    settle_state(gb, ctx, s);

    // References taken under the old gid still have to find the buffer, so the remap is entered
    // with their number; with none it is not needed. The old gid differs from the new one only if
    // it equals mgid, so gmb, hashed from mgid, is the right bucket.
    if (!same(&ids.ogid, &ids.tgid) && total > 0) {
        ov::WriteGuard g(&gmb->gm_rwlock);
        rc = hv_addgid2gmbkt(&ids.ogid, &ids.tgid, &ids.teid, s, 0, (int)total, nullptr);
    }
    if (rc == 0 && (ctx == HV_GBU_C2L_UPLOAD || ctx == HV_GBU_C2L_DUPLOAD) && txn &&
        !(txn->tx_flags & HV_TXN_REPLAYED))
        hv_removegid_bytxid(txn->tx_oid, txn->tx_gmslot);
    if (rc == 0 && gb->gb_smbwriters > 0)
        rc = restamp_recovery_record(ids, pfb, path);
    if (rc == 0 && bmtrans)
        rc = move_bitmap_handle(gb, ids, ncgid, nceid);
    // Comes last because the recovery record above is still addressed by the old name. With no
    // data use there is no rename.
    if (rc == 0 && dpchanged && use > 0)
        rc = rename_clone(gb, ids);
    hv_gb_update_unlock(lk);
    ov_free(lk);
    return rc;
}
