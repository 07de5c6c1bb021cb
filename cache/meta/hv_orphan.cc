// The orphanage and the purgatory.
//
// A folder missing from its parent's cloud listing moves to the orphanage
// (mdfs/orphanage/<id>); it comes back when it shows up elsewhere, or, once
// the cloud says it is gone, moves on to the purgatory (mdfs/purgatory/<id>),
// where folders the user deleted wait too. A purgatory entry is removed from
// disk once the cloud log has released every transaction up to its deletion.
// Moves run under rename lock records, which hold the folder, both parents
// and their buckets exclusively.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "hv_apictx.h"
#include "hv_ctx.h"
#include "hv_fbinsert.h"
#include "hv_fbmimo.h"
#include "hv_fbrec.h"
#include "hv_host.h"
#include "hv_pools.h"
#include "hv_upkeep.h"
#include "ov_logging_common.h"
#include "ov_platform.h"

namespace {

// One byte over the printed id for the closing nul. The same text is the folder's entry name in
// the orphanage and the purgatory, so two folders both called Docs can wait there side by side.
typedef char idtext_t[HV_UUID_STRLEN + 1];

// Joins the buffer's own flags with the hidden ones. Call it with the buffer locked: the sweep in
// hv_sched.cc fills fb_hflags after taking fb_lock and zeroes it before letting go.
ov_u32 all_flags(const hv_fbuf_t *fb) { return fb->fb_flags.load() | fb->fb_hflags; }

// The relinking every move does once its directory is in place: new name
// (with its name bucket), new parent, and the link counts of both parents.
// `heap` is handed to the buffer for a long name.
void relink(hv_fbuf_t *fb, char *heap, const char *name, hv_fbuf_t *from,
            hv_fbuf_t *to) NO_THREAD_SAFETY_ANALYSIS
{
    idtext_t a;
    // Leave the old name's bucket first. The rename below changes the name and its bucket
    // together, after which fb_pbkt no longer leads to the chain the buffer hangs on.
    hv_fbremove_from_pbkt(fb, fb->fb_pbkt);
    // The record's snapshot of the new name has its bucket held; the name
    // was checked to fit there, so this cannot fail.
    int rc = hv_fbuf_rename_path(fb, heap, name);
    OV_ASSERT(rc == 0);
    hv_fbadd2pbkt(fb, fb->fb_pbkt);
    hv_fbuf_set_parent(fb, to);
    // A rename within one parent leaves the counts alone. Otherwise one link passes over: parents
    // with 5 and 2 links end with 4 and 3.
    if (from != to) {
        from->fb_nlink--;
        OV_DEBUG(0, "Decremented nlink of %s:%s to %d", from->fb_path,
                 hv_cfs_id_tostr(&from->fb_fid, a), (int)from->fb_nlink);
        to->fb_nlink++;
        OV_DEBUG(0, "Incremented nlink of %s:%s to %d", to->fb_path,
                 hv_cfs_id_tostr(&to->fb_fid, a), (int)to->fb_nlink);
    }
}

int set_xattr(int fd, const char *name, const void *value, ov_size size)
{
    // EIO stands in when errno is 0, so a failed call cannot come back as success.
    return ov_fsetxattr(fd, name, value, size, 0) == 0 ? 0 : (errno ? errno : EIO);
}

bool has_mimo(hv_fbuf_t *fb)
{
    // A list is empty when its head's next link points back to the head's own node. One list with
    // an entry, or one count above zero, is enough for true.
    return fb->fb_mimo.m_fnext != hv_mimohd_node(&fb->fb_mimo) ||
           fb->fb_mvout.m_ftnext != hv_mimohd_node(&fb->fb_mvout) ||
           fb->fb_mvin.m_ftnext != hv_mimohd_node(&fb->fb_mvin) || fb->fb_mimo.m_count ||
           fb->fb_mvout.m_count || fb->fb_mvin.m_count;
}

// Long-running processors: wait `secs` on the pool's worker condition unless
// the pool is stopping; the pool's flags afterwards.
ov_u32 pool_wait(ov_tpool_t *tp, ov_u64 secs) NO_THREAD_SAFETY_ANALYSIS
{
    // A pool that cannot be locked is reported as aborted, which makes the processor loop end
    // instead of spinning.
    if (ov_tpool_lock(tp) != 0)
        return OV_TP_ABORT;
    ov_u32 f = ov_tpool_flags_locked(tp);
    // The flags are tested under the pool lock before sleeping, so a stop already requested is not
    // slept through. The deadline is an absolute second: at 1000 with secs 60 the wait ends at
    // 1060 at the latest. The flags are read again afterwards because they can change during the
    // wait.
    if (!(f & (OV_TP_ABORT | OV_TP_STOP | OV_TP_DRAIN))) {
        ov_timespec dl = {(time_t)(hv_upkeep_now() + (ov_s64)secs), 0};
        (void)ov_tpool_wait_locked(tp, &dl);
        f = ov_tpool_flags_locked(tp);
    }
    ov_tpool_unlock(tp);
    return f;
}

bool stopping(ov_u32 f) { return (f & (OV_TP_ABORT | OV_TP_STOP | OV_TP_DRAIN)) != 0; }

}  // namespace

bool hv_fb_has_mimo(hv_fbuf_t *fb) { return has_mimo(fb); }

// Waits first and scans second, so nothing is scanned right at start. The interval is asked for
// anew before each wait, and a scan runs only when the flags read after the latest wait show
// neither a stop nor a pause.
void hv_upkeep_processor_loop(ov_tpool_t *tp, ov_u64 (*interval)(void), const char *exiting,
                              const char *pausing, void (*scan)(void))
{
    for (;;) {
        ov_u32 f = pool_wait(tp, interval());
        // A paused pool costs a second wait. Unless that one ends in a stop, the loop begins again
        // with a further wait and a fresh look at the flags, so no scan follows directly on a
        // pause.
        if (!stopping(f) && (f & OV_TP_PAUSED)) {
            OV_INFO("%s", pausing);
            if (!stopping(pool_wait(tp, interval())))
                continue;
            // The second wait's flags were not kept. Whichever stop flag ended it, OV_TP_STOP
            // takes the loop through the exit below.
            f = OV_TP_STOP;
        }
        if (stopping(f)) {
            OV_INFO("%s", exiting);
            return;
        }
        scan();
    }
}

int hv_read_delxattr(const char *path, hv_delxattr_t *out)
{
    // Read into a local first: the caller's record is written only on success, and stays as it was
    // on an error return.
    hv_delxattr_t v = {};
    ov_ssize n = ov_getxattr(path, HV_XATTR_DELTXID, &v, sizeof(v));
    if (n < 0)
        return errno ? errno : EIO;
    // A value of the old size carries the transaction id in its first eight bytes. It is handed
    // back in the current layout with user id 0, so callers deal with one form only.
    if (n == HV_DELXATTR_OLDSIZE) {
        ov_u64 txid;
        memcpy(&txid, &v, sizeof(txid));
        *out = {HV_MDATTR_VERSION, 0, txid, 0};
        return 0;
    }
    if (n != (ov_ssize)sizeof(v))
        return EINVAL;
    *out = v;
    return 0;
}

// ---- orphaning -------------------------------------------------------------

int hv_orphan_folder(const cfs_id_t *fid, int lkflags)
{
    idtext_t n;
    hv_cfs_id_tostr(fid, n);
    hv_fbid_t *psnap = new hv_fbid_t, *snap = new hv_fbid_t;
    int rc = 0;
    bool found = false;  // past the lookups: every failure from here on is logged
    hv_rename_lock_t *lk = nullptr;
    // The parent's id found here is what the rename lock is given further down. Both lookups fail
    // with ENOENT and only a debug line, because a folder that is not cached leaves nothing to
    // move.
    if (!hv_getpfbid_byfid(fid, psnap, lkflags)) {
        OV_DEBUG(0,
                 "Trying to make folder %s as orphan, but the parent is not "
                 "cached/orphan-ed/deleted, ignoring.",
                 n);
        rc = ENOENT;
        goto out;
    }
    if (!hv_getfbid_byfid(fid, snap, lkflags | HV_LK_PSEUDO)) {
        OV_DEBUG(0,
                 "Trying to make folder %s as orphan, but it is not cached/orphan-ed/deleted, "
                 "ignoring.",
                 n);
        rc = ENOENT;
        goto out;
    }
    found = true;
    // The move opens and renames a real directory, so a pseudo folder is materialized first. Its
    // list entry is named after the last path component: b for /a/b.
    if (snap->fbi_info.fbin_flags & HV_FB_PSEUDO) {
        const char *base = strrchr(snap->fbi_path, '/');
        const hv_upkeep_listops_t &lists = hv_upkeep_lists();
        cfs_cffl_t *cf = lists.ul_alloc(base ? base + 1 : snap->fbi_path, 1024);
        if (!cf) {
            rc = ENOMEM;
        } else {
            cf->cf_fid = *fid;
            cf->cf_perms = 6;
            rc = lists.ul_materialize(cf, snap->fbi_path);
            lists.ul_free(&cf);
        }
        if (rc != 0) {
            OV_ERROR(rc, "Failed to materialize folder being orphaned %s.", snap->fbi_path);
            goto out;
        }
        OV_DEBUG(0, "Pseudo folder %s:%s materialized before orphan-ing", snap->fbi_path, n);
    }
    {
        hv_fbuf_t *orphanage = hv_gctx->hvt_orphan_fb;
        lk = new hv_rename_lock_t;
        // The lookups above held no lock across to this point, so the folder may have changed
        // since. The tests that decide on the move are therefore made on the locked buffer.
        rc = hv_rename_lock_byfid(fid, &psnap->fbi_info.fbin_fid, &orphanage->fb_fid, n,
                                  lkflags | HV_LK_PSEUDO, lk, __FILE__, __LINE__);
        if (rc != 0) {
            delete lk;
            lk = nullptr;
            goto out;
        }
        hv_fbuf_t *fb = lk->re_fb;
        // Points into the lock record's snapshot: after the relinking it still shows the old place
        // for the log lines, and it dies with the record.
        const char *path = lk->re_sfbid.fbi_path;
        const ov_u32 own = fb->fb_flags.load();
        // Only a direct child of the orphanage counts as done, with 0 returned. A folder flagged
        // orphaned under some other parent passes this test and can still be moved to the top
        // level on its own.
        if ((all_flags(fb) & HV_FB_ORPHANED) && fb->fb_parent == orphanage) {
            OV_INFO("Folder %s:%s already in orphanage", path, n);
        } else if (own & HV_FB_REINCARNATING) {
            OV_ERROR(EBUSY, "Folder %s:%s under re-incarnation, not orphan-ed", path, n);
            rc = EBUSY;
        } else if (all_flags(fb) & HV_FB_DELETED) {
            OV_ERROR(ENOENT, "Folder %s:%s is in purgatory, cannot be orphan-ed", path, n);
            rc = ENOENT;
        } else {
            // Cache paths begin with a slash, and an absolute path would make openat() and
            // renameat() ignore the directory descriptor. Skipping one character turns /a/b into
            // a/b, relative to the mdfs root.
            int fd = ov_openat_directory(hv_gctx->hvt_mdfs_fd, path + 1, O_RDONLY);
            if (fd < 0) {
                rc = errno;
                OV_ERROR(rc, "openat() failed at %s while trying to set xattrs.", path + 1);
            } else {
                // The old parent's id and the current journal id go onto the directory before it
                // moves. A folder that reaches the orphanage thus already carries its origin; if
                // this cannot be written, the move is called off.
                hv_oparent_t op = {HV_MDATTR_VERSION, 0, {}, hv_upkeep_ulog_ytxid()};
                memcpy(op.op_pfid, lk->re_spfb->fb_fid.id, 16);
                if ((rc = set_xattr(fd, HV_XATTR_OPARENT, &op, sizeof(op))) != 0)
                    OV_ERROR(rc, "Failed to set oparent xattr on %s", path + 1);
                ov_close(fd);
            }
            if (rc == 0 &&
                ov_renameat(hv_gctx->hvt_mdfs_fd, path + 1, hv_gctx->hvt_orphan_fd, n) != 0) {
                rc = errno;
                OV_ERROR(rc, "Failed to rename %s/%s to %s/%s", hv_gctx->hvt_mdfs, path + 1,
                         hv_gctx->hvt_orphanage, n);
            }
            if (rc == 0) {
                // The cache follows only after the rename on disk has worked, so a failure leaves
                // both at the old place. No heap block is passed because the new name is the short
                // id text.
                relink(fb, nullptr, n, lk->re_spfb, orphanage);
                fb->fb_flags |= HV_FB_ORPHANED;
                OV_INFO("Folder %s:%s orphan-ed successfully", path, n);
            }
        }
        if (rc != 0)
            OV_ERROR(rc, "Could not orphan Folder %s:%s", path, n);
        hv_rename_unlock(lk);
        delete lk;
        lk = nullptr;
        delete psnap;
        delete snap;
        return rc;
    }
out:
    // Reached only with no rename lock held: the branch above that gets the lock cleans up and
    // returns by itself.
    if (rc != 0 && found)
        OV_ERROR(rc, "Could not orphan Folder %s:%s", snap->fbi_path, n);
    delete psnap;
    delete snap;
    return rc;
}

// ---- the purgatory ---------------------------------------------------------

bool hv_can_purge(hv_fbuf_t *fb, hv_fbuf_t *pfb, int *reason)
{
    // The tests run from local to remote, so the cloud is asked last. The reason is written only
    // when the answer is false.
    if (has_mimo(fb)) {
        *reason = HV_NOPURGE_MIMO;
        return false;
    }
    const hv_meta_mimoops_t &mimo = hv_meta_mimo();
    // A move that is still pending in the parent and names this folder also keeps it.
    if (mimo.mm_find_mvin_byid(pfb, &fb->fb_fid, 0) ||
        mimo.mm_find_mvout_byid(pfb, &fb->fb_fid, 0)) {
        *reason = HV_NOPURGE_MOVE;
        return false;
    }
    // A folder flagged local is settled here, without a query to the cloud.
    if (fb->fb_flags.load() & HV_FB_LOCAL)
        return true;
    cfs_id_t id = fb->fb_fid;
    hv_paths_t paths = {};
    cfs_cffl_t *cf = nullptr;
    // Only a definite ENOENT from the cloud permits the purge. Success means the folder still
    // exists there, and another error, such as a lost connection, proves nothing, so both keep it.
    int rc = hv_host.HvGetFromCFS_Fid_C(hv_api_gctx, &id, &paths, &cf, 0);
    hv_upkeep_lists().ul_free(&cf);
    hv_free_canon(&paths);
    if (rc == ENOENT)
        return true;
    *reason = HV_NOPURGE_CLOUD;
    return false;
}

int hv_move_to_purgatory(const cfs_id_t *fid, const cfs_id_t *pfid)
{
    idtext_t n;
    hv_cfs_id_tostr(fid, n);
    hv_fbinfo_t info;
    // The flags sit in two 32-bit halves, and a flag in either one counts: 0x10 and 0x1000000000
    // both fold to 0x10.
    if (!hv_getfbinfo_byfid(fid, &info, HV_LK_ORPHANED) ||
        !(((info.fbin_flags & 0xffffffffu) | (info.fbin_flags >> 32)) & HV_FB_ORPHANED)) {
        OV_DEBUG(0,
                 "Moving the folder: %s to purgatory failed as it is not cached or has been "
                 "reclaimed.",
                 n);
        return ENOENT;
    }
    hv_fbuf_t *purg = hv_gctx->hvt_purge_fb;
    auto *lk = new hv_rename_lock_t;
    // The check above was made before this lock was held. The folder can be reclaimed, deleted or
    // given another parent in between, so the chain below asks again on the locked buffer.
    int rc = hv_rename_lock_byfid(fid, pfid, &purg->fb_fid, n, 0, lk, __FILE__, __LINE__);
    if (rc != 0) {
        OV_ERROR(rc, "Could not get rename lock for %s", n);
        delete lk;
        return rc;
    }
    hv_fbuf_t *fb = lk->re_fb;
    const char *path = lk->re_sfbid.fbi_path;
    const ov_u32 own = fb->fb_flags.load();
    int reason = 0;
    if (own & HV_FB_USER_DELETED) {
        OV_DEBUG(0, "Folder %s:%s has been deleted locally by user.", path, n);
        rc = ENOENT;
    } else if (own & HV_FB_REINCARNATING) {
        OV_DEBUG(0, "Folder %s:%s undergoing re-incarnation, cannot move to purgatory", path, n);
        rc = EBUSY;
    } else if (!(all_flags(fb) & HV_FB_ORPHANED)) {
        OV_DEBUG(0, "Folder %s:%s reclaimed, cannot move it to purgatory", path, n);
        rc = ENOENT;
    } else if (fb->fb_parent != lk->re_spfb) {
        // The pending moves are looked up in the parent the caller named. If the folder hangs
        // elsewhere by now, that answer would be about the wrong parent.
        OV_DEBUG(0, "Parent of folder %s:%s has changed, cannot move it to purgatory", path, n);
        rc = ENOENT;
    } else if (!hv_can_purge(fb, lk->re_spfb, &reason)) {
        OV_DEBUG(0, "Cannot move folder %s:%s to purgatory for reason %d", path, n, reason);
        rc = ENOTEMPTY;
    } else {
        int fd = ov_openat_directory(hv_gctx->hvt_mdfs_fd, path + 1, O_RDONLY);
        if (fd < 0) {
            rc = errno;
            OV_ERROR(rc, "openat() failed at %s while trying to set xattrs.", path + 1);
        } else {
            const ov_u64 y = hv_upkeep_ulog_ytxid();
            // Stamps the deletion with the youngest journaled id. hv_purgatory_scan leaves the
            // folder alone while the released id is lower: stamped 500, it waits at 499 and may go
            // at 500.
            hv_delxattr_t dx = {HV_MDATTR_VERSION, 0, y, HV_DEL_USERID_SYSTEM};
            // The cached copy, written under the name lock, is what the purgatory scan compares.
            // The attribute set next keeps the same record with the directory.
            hv_nmlock(&fb->fb_nmlock);
            fb->fb_delxattr = dx;
            hv_nmunlock(&fb->fb_nmlock);
            if ((rc = set_xattr(fd, HV_XATTR_DELTXID, &dx, sizeof(dx))) != 0) {
                OV_ERROR(rc, "Failed to set deltxid xattr on %s", path + 1);
            } else {
                hv_oparent_t op = {HV_MDATTR_VERSION, 0, {}, y};
                memcpy(op.op_pfid, pfid->id, 16);
                // Unlike the deletion stamp, the old parent is not essential here: a failure is
                // logged and the move goes on.
                if (set_xattr(fd, HV_XATTR_OPARENT, &op, sizeof(op)) != 0)
                    OV_DEBUG(0, "Failed to set oparent xattr on %s", path + 1);
            }
            ov_close(fd);
        }
        if (rc == 0 && ov_renameat(hv_gctx->hvt_mdfs_fd, path + 1, hv_gctx->hvt_purge_fd, n) != 0) {
            rc = errno;
            OV_ERROR(rc, "Failed to rename %s/%s to %s/%s", hv_gctx->hvt_mdfs, path + 1,
                     hv_gctx->hvt_purgatory, n);
        }
        if (rc == 0) {
            relink(fb, nullptr, n, lk->re_spfb, purg);
            // Both flags change in a single store, so a reader without the lock does not see the
            // folder in neither place or in both.
            fb->fb_flags = (fb->fb_flags.load() | HV_FB_PURGATORY) & ~HV_FB_ORPHANED;
        }
    }
    hv_rename_unlock(lk);
    delete lk;
    return rc;
}

// ---- reclaiming ------------------------------------------------------------

int hv_reclaim_folder(const cfs_id_t *fid, const char *src, const char *dst, const char *name)
{
    (void)fid;
    auto *lk = new hv_rename_lock_t;
    int rc = hv_rename_lock_bypath(src, dst, true, lk, __FILE__, __LINE__);
    if (rc != 0) {
        delete lk;
        return rc;
    }
    const ov_size len = strlen(name);
    char *block = nullptr;
    // The block is allocated before the disk is touched, so running out of memory changes nothing.
    // A name of exactly HV_FB_NAMEAREA bytes needs none; one byte more takes HV_FB_NAMEAREA + 2,
    // nul included.
    if (len >= HV_FB_NAMEAREA + 1) {
        if (!(block = static_cast<char *>(ov_malloc(len + 1)))) {
            OV_ERROR(ENOMEM, "cannot allocate %jd bytes to move out folder %s", (intmax_t)(len + 1),
                     name);
            hv_rename_unlock(lk);
            delete lk;
            return ENOMEM;
        }
        memcpy(block, name, len + 1);
    }
    if (ov_renameat(hv_gctx->hvt_mdfs_fd, src + 1, hv_gctx->hvt_mdfs_fd, dst + 1) != 0) {
        rc = errno;
        OV_ERROR(rc, "Failed to rename %s to %s", src, dst);
    } else {
        hv_fbuf_t *fb = lk->re_fb;
        // Noted before the flag is cleared below, as it decides whether the old parent's list is
        // queued for a refresh. A folder coming out of the orphanage skips that.
        const bool orphaned = fb->fb_flags.load() & HV_FB_ORPHANED;
        relink(fb, block, name, lk->re_spfb, lk->re_dpfb);
        // The buffer has the block now. Clearing the pointer keeps the ov_free() at the end from
        // releasing a name in use; after a failed rename it still frees the block.
        block = nullptr;
        if (!orphaned)
            hv_que_refresh_byfbuf(lk->re_spfb);
        fb->fb_flags &= ~HV_FB_ORPHANED;
    }
    hv_rename_unlock(lk);
    delete lk;
    ov_free(block);
    return rc;
}

// ---- purging ---------------------------------------------------------------

int hv_purge_file(const char *path)
{
    OV_DEBUG(0, "Removing %s", path);
    return ov_unlink(path) == 0 ? 0 : errno;
}

int hv_ftw_do_purge(const char *path, const struct stat * /*st*/, int type, struct FTW *pos,
                    bool subtree)
{
    const bool dir = type == FTW_DP || type == FTW_D || type == FTW_DNR;
    // The result of the unlink is dropped: a file that stays behind makes the rmdir() of its
    // folder fail, and that stops the walk.
    if (!dir) {
        // ".DS_Store" goes too: a folder that keeps one can never be removed,
        // and its purge would be retried for ever.
        (void)hv_purge_file(path);
        return 0;
    }
    const ov_size mlen = strlen(hv_gctx->hvt_mdfs);
    if (!hv_skip_nftw_path(path) && (pos->level == 0 || subtree)) {
        // Cuts the mdfs root off to get the cache's path: with the root /m/mdfs,
        // /m/mdfs/purgatory/x becomes /purgatory/x.
        const char *rel = path + mlen;
        OV_DEBUG(0, "Evicting fbuf for path %s", rel);
        // The buffer goes before the directory. If it cannot be evicted, the nonzero return ends
        // the walk with this directory still on disk.
        if (hv_evict_fbuf(rel, HV_DESTROY_FBUF_PURGE_CTX, nullptr) != 0)
            return 1;
    }
    OV_DEBUG(0, "Removing %s", path);
    if (ov_rmdir(path) != 0) {
        OV_DEBUG(0, "rmdir() of %s failed with %d", path, errno);
        return 1;
    }
    return 0;
}

int hv_purge_ftw_cb(const char *path, const struct stat *st, int type, struct FTW *pos)
{
    return hv_ftw_do_purge(path, st, type, pos, true);
}

// The walk passes its callback no argument of the caller's, so the choice is made by picking a
// function. This one evicts only the buffer of the folder the walk started from.
int hv_purge_ftw_noevict_cb(const char *path, const struct stat *st, int type, struct FTW *pos)
{
    return hv_ftw_do_purge(path, st, type, pos, false);
}

int hv_purge_folder(const cfs_id_t *fid)
{
    idtext_t n;
    hv_cfs_id_tostr(fid, n);
    auto *snap = new hv_fbid_t;
    if (!hv_getfbid_byfid(fid, snap, HV_LK_DELETED)) {
        OV_WARN("errno:%d, Could not find fbid for fid %s", ENOENT, n);
        delete snap;
        return ENOENT;
    }
    ov_nftw_func_t cb =
        (snap->fbi_info.fbin_flags & HV_FB_PURG_NODEL) ? hv_purge_ftw_noevict_cb : hv_purge_ftw_cb;
    char *full = ov_alloc_sprintf("%s%s", hv_gctx->hvt_mdfs, snap->fbi_path);
    delete snap;
    if (!full)
        return ENOMEM;
    OV_DEBUG(0, "Purging %s", full);
    // Depth first, so a folder comes after its contents and rmdir() can find it empty.
    int rc = ov_nftw_depth(full, cb, 32);
    int err = 0;
    // -1 is the walk's own error, with errno set; the callbacks stop it with 1.
    if (rc == -1) {
        err = errno ? errno : EIO;
        OV_WARN("errno:%d, Purging of %s failed", err, full);
    } else if (rc != 0) {
        // Stopped by the walk (a subfolder still referenced or not removed).
        err = ENOTEMPTY;
    }
    if (err != 0) {
        // What is left goes back to the purgatory processor, which queues it
        // again on a later pass; a flag left set would keep it for the run.
        hv_fbuf_t *fb = hv_getfb_byfid(fid, 1, nullptr, HV_LK_DELETED, __FILE__, __LINE__);
        if (fb) {
            fb->fb_flags &= ~HV_FB_PURGE_QUEUED;
            hv_putfb(fb, __FILE__, __LINE__);
        }
    }
    ov_free(full);
    return err;
}

void hv_purge_folder_job(void *arg, void * /*stats*/, void * /*priv*/)
{
    // The job owns the id that the scan allocated. The result can be dropped, since a failed purge
    // clears the queued flag itself.
    cfs_id_t fid = *static_cast<cfs_id_t *>(arg);
    ov_free(arg);
    (void)hv_purge_folder(&fid);
}

namespace {

// One pass over the entries of a store folder (purgatory or orphanage).
template <class Fn>
void scan_dir(int dirfd, const char *dupmsg, const char *openmsg, const char *readmsg, Fn fn)
{
    // Closing the stream closes its descriptor too, so it gets a duplicate and the store's own
    // stays open for later moves and passes.
    int fd = ov_dup(dirfd);
    if (fd < 0) {
        OV_ERROR(errno, "%s", dupmsg);
        return;
    }
    ov_dir_t *d = ov_fdopendir(fd);
    if (!d) {
        OV_ERROR(errno, "%s", openmsg);
        ov_close(fd);
        return;
    }
    // A duplicate shares its read position with the original. Without the rewind, the second pass
    // would start where the first ended and find nothing.
    ov_rewinddir(d);
    for (;;) {
        // A null entry means either the end or an error, and only errno tells them apart.
        errno = 0;
        ov_dirent_t *e = ov_readdir(d);
        if (!e) {
            if (errno != 0)
                OV_ERROR(errno, "%s", readmsg);
            break;
        }
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            fn(e->d_name);
        // Each entry is freed after use, so the callback must not keep the name.
        free(e);
    }
    ov_closedir(d);
}

}  // namespace

void hv_purgatory_scan(void)
{
    // Read once, so the whole pass measures against one id. Whatever is released meanwhile waits
    // for the next pass.
    const ov_u64 r = hv_upkeep_clog_oyrid();
    scan_dir(
        hv_gctx->hvt_purge_fd, "Dup of purgatory fd failed", "Open of purgatory dir stream failed.",
        "Purge thread readdir error", [&](const char *name) {
            char *path = ov_alloc_sprintf("/%s/%s", HV_PURGATORY, name);
            if (!path)
                return;
            hv_evict_lock_t *lk = new hv_evict_lock_t;
            if (hv_evict_fbuf_lock(lk, path, __FILE__, __LINE__) != 0) {
                delete lk;
                ov_free(path);
                return;
            }
            hv_fbuf_t *fb = lk->ev_cfb;
            // Not yet released, already queued or still referenced: each leaves the entry for a
            // later pass.
            bool skip = r < fb->fb_delxattr.del_txid ||
                        (fb->fb_flags.load() & HV_FB_PURGE_QUEUED) || fb->fb_smbrefcnt ||
                        fb->fb_gbrefcnt;
            cfs_id_t *arg = nullptr;
            if (!skip) {
                // Set while the eviction lock is held, so a later pass sees the flag and does not
                // queue the folder twice.
                fb->fb_flags |= HV_FB_PURGE_QUEUED;
                if ((arg = static_cast<cfs_id_t *>(ov_malloc(sizeof(cfs_id_t)))))
                    *arg = fb->fb_fid;
            }
            // Copied because the buffer may not be touched after the unlock, and a queued job may
            // already have freed its argument.
            cfs_id_t id = fb->fb_fid;
            hv_evict_fbuf_unlock(lk, __FILE__, __LINE__);
            delete lk;
            ov_free(path);
            if (skip)
                return;
            OV_INFO("Enqueue folder %s for delete", name);
            if (!arg || !hv_purge_tpool ||
                ov_queue_work(hv_purge_tpool, nullptr, hv_purge_folder_job, arg) != 0) {
                // Not queued: the next pass tries again.
                ov_free(arg);
                hv_fbuf_t *g = hv_getfb_byfid(&id, 1, nullptr, HV_LK_DELETED, __FILE__, __LINE__);
                if (g) {
                    g->fb_flags &= ~HV_FB_PURGE_QUEUED;
                    hv_putfb(g, __FILE__, __LINE__);
                }
            }
        });
}

void hv_purgatory_processor(void * /*arg*/, void * /*stats*/, void * /*priv*/)
{
    hv_upkeep_processor_loop(
        hv_purge_tpool, [] { return (ov_u64)HV_PURGE_INTERVAL; }, "Exiting purgatory processor.",
        "Pausing purgatory processor", hv_purgatory_scan);
}

// ---- the orphanage pass ----------------------------------------------------

int hv_orphan_ftw_cb(const char *path, const struct stat * /*st*/, int type, struct FTW * /*pos*/)
{
    // Directories are reported after their contents, so the deepest folders move first. Files and
    // unreadable directories are passed over.
    if (hv_skip_nftw_path(path) || type != FTW_DP)
        return 0;
    const char *rel = path + strlen(hv_gctx->hvt_mdfs);
    hv_fbid_t *snap = new hv_fbid_t, *psnap = new hv_fbid_t;
    // A return of 2 ends the walk of this tree. The folders above the one that could not move,
    // visited later, therefore stay in the orphanage with it.
    int ret = 0;
    idtext_t n;
    if (!hv_getfbid_bypath(rel, snap, HV_LK_ORPHANED)) {
        OV_DEBUG(0, "fbid lookup for path %s failed.", rel);
        ret = 2;
    } else if (!hv_getpfbid_byfid(&snap->fbi_info.fbin_fid, psnap, HV_LK_ORPHANED)) {
        OV_DEBUG(0, "Parent fbid lookup for %s:%s failed.", rel,
                 hv_cfs_id_tostr(&snap->fbi_info.fbin_fid, n));
        ret = 2;
    } else if (hv_move_to_purgatory(&snap->fbi_info.fbin_fid, &psnap->fbi_info.fbin_fid) != 0) {
        ret = 2;
    } else {
        OV_INFO("Moved folder %s:%s to purgatory", rel,
                hv_cfs_id_tostr(&snap->fbi_info.fbin_fid, n));
    }
    delete snap;
    delete psnap;
    return ret;
}

void hv_orphanage_scan(void)
{
    scan_dir(hv_gctx->hvt_orphan_fd, "Dup of orphanage fd failed",
             "Open of orphanage dir stream failed.", "Orphanage thread readdir error",
             [&](const char *name) {
                 char *path = ov_alloc_sprintf("%s/%s", hv_gctx->hvt_orphanage, name);
                 if (!path)
                     return;
                 OV_DEBUG(0, "Orphanage processing %s", path);
                 // Each entry gets a walk of its own, so a tree that stops early does not hold up
                 // the others.
                 if (ov_nftw_depth(path, hv_orphan_ftw_cb, 32) != 0)
                     OV_DEBUG(0, "Folders of %s still in orphanage", name);
                 ov_free(path);
             });
}

void hv_orphanage_processor(void * /*arg*/, void * /*stats*/, void * /*priv*/)
{
    OV_INFO("Starting the ORPHANAGE processor.");
    hv_upkeep_processor_loop(
        hv_orphan_tpool, [] { return (ov_u64)HV_ORPHANAGE_INTERVAL; },
        "Exiting orphanage processor.", "Pausing orphanage processor", hv_orphanage_scan);
}
