// Folder reincarnation: the cloud answered a push with another id for the
// folder the object went into, so the cloud folder was replaced under us. The
// cached folder keeps its place, name, buffer and pending changes but takes
// the new id and an empty, stale list; its old list goes to the purgatory
// under the old id, marked like a deleted folder, so nothing of it is lost.
//
// Crash safety: the old list is hard-linked into a stage directory (with the
// purgatory attributes) and the empty list is written beside it before
// anything in the metadata store changes; then the empty list is renamed
// over "cffl" and the stage directory into the purgatory. A crash between
// those two renames leaves the stage directory, from which the replay undo
// puts the old list back.
#include <fcntl.h>

#include <cstring>

#include "hv_cffl_int.h"
#include "hv_ctx.h"
#include "hv_fbinsert.h"
#include "hv_mdattr.h"
#include "hv_mimo.h"
#include "hv_nsapi.h"
#include "hv_uclog.h"
#include "hv_upkeep.h"
#include "ov_logging_common.h"
#include "ov_platform.h"

namespace {

typedef char idtext_t[HV_UUID_STRLEN + 1];

// The folder's canonical path while a reincarnation prepares and replaces.
thread_local char t_path[HV_FB_PATHSZ];

// Flags are spread over two fields, so a test that must not miss a bit looks at their union.
ov_u32 all_flags(hv_fbuf_t *fb) { return fb->fb_flags.load() | fb->fb_hflags; }

void put(hv_fbuf_t *fb) { hv_putfb(fb, __FILE_NAME__, __LINE__); }

// A failure that left errno at 0 still has to come back as an error, since callers take 0 for
// success.
int sys_err() { return errno ? errno : EIO; }

// The name depends only on the id and the generation, and hv_logreplay_undo_reinc builds it again
// to find the directory left by a crash. A change of format must therefore keep both sides equal.
// The stage directory uses the old id and the empty list the new one, so the two names differ
// within one run.
void stage_name(char *buf, const cfs_id_t *fid, ov_u64 gen)
{
    idtext_t t;
    snprintf(buf, HV_REINC_NAMESZ, "%s.%s.%llu", HV_REINC_PREFIX, hv_cfs_id_tostr(fid, t),
             (unsigned long long)gen);
}

// Deleted and orphaned folders are found too, so callers test the flags themselves. A buffer that
// is returned must be given back with put().
hv_fbuf_t *getfb(const cfs_id_t *fid)
{
    return hv_getfb_byfid(fid, 1, nullptr, HV_LK_DELETED | HV_LK_ORPHANED, __FILE_NAME__, __LINE__);
}

// The folder's directory under the metadata root, as openat wants it.
const char *md_rel(const char *canon) { return canon[1] ? canon + 1 : "."; }

// The old list into a new stage directory that carries the purgatory's
// attributes; the directory's inode becomes the purgatory entry's.
int prep_purged_folder(hv_rinctx_t *ric, hv_delxattr_t *dx)
{
    const int sfd = hv_gctx->hvt_stage_fd;
    // Only the engine reads the stage: owner-only, as every directory it makes.
    if (ov_mkdirat(sfd, ric->ric_stagenm, 0700) != 0) {
        int rc = sys_err();
        OV_ERROR(rc, "ov_mkdirat() failed while trying to create %s in staging area.",
                 ric->ric_stagenm);
        return rc;
    }
    int rc = 0;
    int dfd = ov_openat_directory(sfd, ric->ric_stagenm, 0);
    if (dfd < 0) {
        rc = sys_err();
        OV_ERROR(rc,
                 "HV_OPENAT() failed while trying to open directory created at %s in staging "
                 "area.",
                 ric->ric_stagenm);
    }
    ov_statx_t st{};
    if (rc == 0 && ov_fstatx(dfd, &st) != 0) {
        rc = sys_err();
        OV_ERROR(rc,
                 "ov_fstatx() failed while trying to get inode number of dir %s created in "
                 "staging area.",
                 ric->ric_stagenm);
    }
    *dx = {HV_MDATTR_VERSION, 0, hv_upkeep_ulog_ytxid(), HV_DEL_USERID_REINCARNATED};
    // From the open onwards each step runs only while rc is 0, so the first error is the one
    // returned and the descriptor is closed in one place.
    if (rc == 0 && ov_fsetxattr(dfd, HV_XATTR_DELTXID, dx, sizeof(*dx), 0) != 0) {
        rc = sys_err();
        OV_ERROR(rc, "Failed to set deltxid xattr on %s in staging area.", ric->ric_stagenm);
    }
    hv_oparent_t op = {HV_MDATTR_VERSION, 0, {}, 0};
    memcpy(op.op_pfid, ric->ric_spfid.id, sizeof(op.op_pfid));
    if (rc == 0 && ov_fsetxattr(dfd, HV_XATTR_OPARENT, &op, sizeof(op), 0) != 0) {
        rc = sys_err();
        OV_ERROR(rc, "Failed to set oparent xattr on %s in staging area.", ric->ric_stagenm);
    }
    if (rc == 0) {
        char src[HV_FB_PATHSZ + 8];
        // The path must be relative: with a leading '/' the call would ignore the directory
        // descriptor. "/Shared/a" is used as "Shared/a", and the root as ".".
        snprintf(src, sizeof(src), "%s/%s", md_rel(t_path), HV_CFFL_FILE);
        // A hard link leaves the folder's own list in place and usable until replace_folder
        // renames the empty one over it. It is the last step, so when an earlier one fails the
        // directory is still empty and the AT_REMOVEDIR below can remove it.
        if (ov_linkat(hv_gctx->hvt_mdfs_fd, src, dfd, HV_CFFL_FILE, 0) != 0) {
            rc = sys_err();
            OV_ERROR(rc,
                     "Failed to set up hard-link with CFFL at %s%s to CFFL in staging area at "
                     "%s/%s",
                     hv_gctx->hvt_mdfs, t_path, hv_gctx->hvt_stage, ric->ric_stagenm);
        }
    }
    if (dfd >= 0)
        ov_close(dfd);
    if (rc != 0) {
        (void)ov_unlinkat(sfd, ric->ric_stagenm, AT_REMOVEDIR);
        return rc;
    }
    // Renaming a directory within its file system keeps its inode number, so the number read in
    // the stage still holds once the directory lies in the purgatory.
    ric->ric_purgeino = st.st_ino;
    return 0;
}

// Removes whatever the context still owns. A non-empty name or a set buffer pointer means it is
// still owned, and replace_folder empties them as it hands things over, so after a success nothing
// is left to do here. After a failed ctx_init this can run twice; the second round finds no files,
// and the results of the unlinks are ignored.
void ctx_deinit(hv_rinctx_t *ric)
{
    if (ric->ric_purgedfb) {
        hv_free_fbuf(ric->ric_purgedfb);
        ric->ric_purgedfb = nullptr;
    }
    const int sfd = hv_gctx->hvt_stage_fd;
    if (ric->ric_stagenm[0]) {
        char p[HV_REINC_NAMESZ + 8];
        // The list goes first, since a directory that still has an entry cannot be removed.
        snprintf(p, sizeof(p), "%s/%s", ric->ric_stagenm, HV_CFFL_FILE);
        (void)ov_unlinkat(sfd, p, 0);
        (void)ov_unlinkat(sfd, ric->ric_stagenm, AT_REMOVEDIR);
    }
    if (ric->ric_cfflnm[0])
        (void)ov_unlinkat(sfd, ric->ric_cfflnm, 0);
}

// With the folder held: the stage directory with the old list, the purgatory
// entry's buffer and the empty list under the new id.
int ctx_init(hv_rinctx_t *ric, hv_fbuf_t *fb, const cfs_id_t *curfid, const cfs_id_t *newfid,
             hv_txn_t *txnp, int ctx)
{
    // Cleared before the first return, because hv_reinc_folder runs ctx_deinit after each failure,
    // including one that happens before anything was made.
    memset(ric, 0, sizeof(*ric));
    ric->ric_hvgen = hv_gctx->hvt_hvgen;
    if (ric->ric_hvgen == 0) {
        OV_ERROR(EINVAL, "Failed to fetch hvgen from super-block");
        return EINVAL;
    }
    ric->ric_curfid = *curfid;
    ric->ric_newfid = *newfid;
    // A folder without a parent records the zero id, which prep_purged_folder then writes into the
    // original-parent attribute.
    if (!hv_getfb_parent(fb, &ric->ric_spfid, nullptr))
        ric->ric_spfid = hv_zero_id;
    ric->ric_ctx = ctx;
    if (int rc = hv_getfb_canon_path(fb, t_path, sizeof(t_path), nullptr); rc != 0)
        return rc;
    stage_name(ric->ric_stagenm, curfid, ric->ric_hvgen);
    hv_delxattr_t dx{};
    if (int rc = prep_purged_folder(ric, &dx); rc != 0) {
        // prep_purged_folder has already removed what it made. If the mkdir itself failed because
        // the name existed, the directory is not this run's, and the empty name keeps ctx_deinit
        // from touching it.
        ric->ric_stagenm[0] = '\0';
        OV_ERROR(rc, "Reincarnation context init - cannot prepare purged folder.");
        return rc;
    }
    idtext_t curtext;
    hv_cfs_id_tostr(curfid, curtext);
    // The purgatory entry is named by the text of the old id and takes the folder's size and
    // times. It belongs to the context until replace_folder adds it to the tables.
    ric->ric_purgedfb =
        hv_fbnew(curtext, curfid, hv_gctx->hvt_purge_fb, ric->ric_purgeino, fb->fb_size,
                 &fb->fb_rtime, &fb->fb_cmtime, &fb->fb_atime, HV_FB_PURGATORY);
    if (!ric->ric_purgedfb) {
        OV_ERROR(ENOMEM, "Reincarnation context init - hv_fbnew() failed.");
        ctx_deinit(ric);
        return ENOMEM;
    }
    ric->ric_purgedfb->fb_delxattr = dx;
    char name[HV_CFFL_NAMESZ];
    // With a transaction the name comes from the destination path in its log record, otherwise
    // from the cached folder itself.
    if (txnp)
        hv_reinc_get_parent_basenm(txnp, name);
    else
        snprintf(name, sizeof(name), "%s", fb->fb_path);
    cfs_cffl_t *cf = hv_alloc_cffl(name, HV_CFFL_HBSIZE);
    int rc = cf ? 0 : ENOMEM;
    if (cf) {
        cf->cf_fid = *newfid;
        stage_name(ric->ric_cfflnm, newfid, ric->ric_hvgen);
        rc = hv_write_cffl_at(cf, hv_gctx->hvt_stage_fd, nullptr, ric->ric_cfflnm,
                              hv_cffl_oflags(cf));
        // The name is kept only for a list that was written, so that ctx_deinit does not unlink
        // one that was not.
        if (rc != 0)
            ric->ric_cfflnm[0] = '\0';
        hv_free_cffl(&cf);
    }
    if (rc != 0) {
        OV_ERROR(rc, "Reincarnation context init - cannot write empty CFFL in staging area");
        ctx_deinit(ric);
    }
    return rc;
}

int replace_folder(hv_rinctx_t *ric)
{
    hv_replace_lock_t *lk = &ric->ric_replk;
    // Takes the locks by id, so the caller must have released the folder before. It also gives the
    // buffers used below: the folder, its parent and the purgatory.
    int rc = hv_replace_lock_byfid(&ric->ric_curfid, &ric->ric_newfid, ric->ric_purgedfb, lk,
                                   __FILE_NAME__, __LINE__);
    if (rc != 0)
        return rc;
    hv_fbuf_t *fb = lk->rp_curfb;
    idtext_t cur, nw;
    hv_cfs_id_tostr(&ric->ric_curfid, cur);
    hv_cfs_id_tostr(&ric->ric_newfid, nw);
    (void)hv_getfb_canon_path(fb, t_path, sizeof(t_path), nullptr);
    const int sfd = hv_gctx->hvt_stage_fd;
    int dfd = ov_openat_directory(hv_gctx->hvt_mdfs_fd, md_rel(t_path), 0);
    if (dfd < 0) {
        rc = sys_err();
        OV_ERROR(rc, "openat() failed at %s during reinarnation of folder from %s -> %s", t_path,
                 cur, nw);
    }
    // The rename replaces the old list in one step, so a reader finds either the old or the empty
    // one. The old list lives on through its hard link in the stage directory.
    if (rc == 0 && ov_renameat(sfd, ric->ric_cfflnm, dfd, HV_CFFL_FILE) != 0) {
        rc = sys_err();
        OV_ERROR(rc, "Failed to rename %s/%s to %s/%s/%s", hv_gctx->hvt_stage, ric->ric_cfflnm,
                 hv_gctx->hvt_mdfs, t_path, HV_CFFL_FILE);
    }
    if (rc == 0 && ov_renameat(sfd, ric->ric_stagenm, hv_gctx->hvt_purge_fd, cur) != 0) {
        rc = sys_err();
        OV_ERROR(rc, "Failed to rename %s/%s to %s/%s", hv_gctx->hvt_stage, ric->ric_stagenm,
                 hv_gctx->hvt_purgatory, cur);
        // The folder would be left with the empty list and its old id: the
        // old list goes back over it.
        char p[HV_REINC_NAMESZ + 8];
        snprintf(p, sizeof(p), "%s/%s", ric->ric_stagenm, HV_CFFL_FILE);
        if (ov_renameat(sfd, p, dfd, HV_CFFL_FILE) != 0)
            OV_ERROR(sys_err(), "Failed to rename %s/%s to %s/%s/%s", hv_gctx->hvt_stage, p,
                     hv_gctx->hvt_mdfs, t_path, HV_CFFL_FILE);
    }
    if (rc == 0) {
        // Both entries have left the stage; the empty names tell ctx_deinit that there is nothing
        // to remove.
        ric->ric_stagenm[0] = '\0';
        ric->ric_cfflnm[0] = '\0';
        // The buffer is taken out before its id changes and added again after, so it is not linked
        // under an id it no longer has. The pending changes follow once the new id is set.
        hv_fbremove_from_fbkt(fb, fb->fb_fbkt);
        hv_fbuf_set_fid(fb, &ric->ric_newfid);
        hv_fbadd2fbkt(fb, fb->fb_fbkt);
        hv_mimo_update_pfid(fb, 0);

        hv_fbuf_t *pfb = lk->rp_spfb;
        // An orphan's directory is named by its id, so it has to be renamed from the old id to the
        // new one, with the cached path following only if that worked. A failure is only logged
        // and rc stays 0, because the lists have already been exchanged.
        if ((all_flags(fb) & HV_FB_ORPHANED) && pfb == hv_gctx->hvt_orphan_fb) {
            if (ov_renameat(hv_gctx->hvt_orphan_fd, cur, hv_gctx->hvt_orphan_fd, nw) == 0) {
                hv_fbremove_from_pbkt(fb, fb->fb_pbkt);
                int nrc = hv_fbuf_rename_path(fb, nullptr, nw);
                OV_ASSERT(nrc == 0);
                hv_fbadd2pbkt(fb, fb->fb_pbkt);
                OV_INFO("Renamed folder %s/%s -> %s/%s", hv_gctx->hvt_orphanage, cur,
                        hv_gctx->hvt_orphanage, nw);
            } else {
                OV_ERROR(sys_err(), "Failed to rename %s/%s to %s/%s", hv_gctx->hvt_orphanage, cur,
                         hv_gctx->hvt_orphanage, nw);
            }
        } else if (pfb) {
            // The parent's list names the folder by its old id.
            hv_fbuf_mark_stale(pfb);
        }

        hv_fbuf_t *dfb = ric->ric_purgedfb;
        hv_fbuf_t *purg = lk->rp_dpfb;
        hv_fbuf_set_parent(dfb, purg);
        // The purgatory directory has gained a subdirectory, and its cached link count has to
        // follow.
        purg->fb_nlink++;
        // This call borrows nw for the purgatory's id, so nw must not be relied on as the new
        // folder's id below.
        OV_DEBUG(2, "Incremented nlink of %s:%s to %d", purg->fb_path,
                 hv_cfs_id_tostr(&purg->fb_fid, nw), (int)purg->fb_nlink);
        dfb->fb_cdonetxid = fb->fb_cdonetxid;
        dfb->fb_reftxid = fb->fb_reftxid;
        dfb->fb_smbrefcnt = fb->fb_smbrefcnt;
        char ppath[HV_FB_PATHSZ];
        (void)hv_getfb_canon_path(purg, ppath, sizeof(ppath), nullptr);
        char full[HV_FB_PATHSZ + HV_UUID_STRLEN + 2];
        // A root path is replaced by an empty string to avoid a double slash: "/" gives "/<id>",
        // and "/p" gives "/p/<id>".
        snprintf(full, sizeof(full), "%s/%s", strcmp(ppath, "/") == 0 ? "" : ppath, cur);
        hv_fbadd(dfb, full, true);
        // The tables have the buffer now. Without this reset ctx_deinit would free it under them.
        ric->ric_purgedfb = nullptr;
    }
    if (dfd >= 0)
        ov_close(dfd);
    hv_replace_unlock(lk);
    return rc;
}

}  // namespace

// Finds the name of the folder an object went into by reading the raw log record, whose first four
// bytes are its type. basenm must have room for HV_CFFL_NAMESZ bytes. A record type without a
// destination folder trips the assertion.
void hv_reinc_get_parent_basenm(hv_txn_t *txnp, char *basenm)
{
    const ov_u8 *rec = txnp->tx_logdata;
    ov_u32 typ;
    memcpy(&typ, rec, sizeof(typ));
    const char *path = nullptr;
    ov_u32 slen = 0;
    switch (typ) {
    case HV_LOG_UPLOAD_FILE: path = (const char *)rec + sizeof(hv_log_ufhdr_t); break;
    case HV_LOG_CREATE_DIR: path = (const char *)rec + sizeof(hv_log_cdhdr_t); break;
    case HV_LOG_RENAME_FILE:
        // A rename record holds the source text right after its header and the destination after
        // that, so slen bytes are skipped to reach the destination.
        memcpy(&slen, rec + offsetof(hv_log_rfhdr_t, rf_slen), sizeof(slen));
        path = (const char *)rec + sizeof(hv_log_rfhdr_t) + slen;
        break;
    case HV_LOG_RENAME_DIR:
        memcpy(&slen, rec + offsetof(hv_log_rdhdr_t, rd_slen), sizeof(slen));
        path = (const char *)rec + sizeof(hv_log_rdhdr_t) + slen;
        break;
    default: OV_ASSERT(!"reincarnation for a record without a destination folder");
    }
    // The last component of the path's parent.
    const char *end = strrchr(path, '/');
    const char *start = end;
    // Walks back from the last slash to the one before it. In "/Shared/a/f.txt" end is at 9 and
    // start stops at 8, so n is 1 and the name is "a". In "/x" both stay at 0 and the name is
    // empty.
    while (start && start > path && start[-1] != '/')
        start--;
    ov_size n = end && start ? (ov_size)(end - start) : 0;
    // A longer name is cut to leave room for the terminator.
    if (n >= HV_CFFL_NAMESZ)
        n = HV_CFFL_NAMESZ - 1;
    memcpy(basenm, start ? start : path, n);
    basenm[n] = '\0';
}

// Returns 0 once the folder has the new id. ENOENT means the current folder is not cached or is
// deleted. ENOTSUP, ENXIO and EEXIST come from the case where the new id is cached already and no
// list is replaced. After other errors the stage is cleaned up and the folder is looked up under
// its old id to clear its flag.
int hv_reinc_folder(const cfs_id_t *curfid, const cfs_id_t *newfid, hv_txn_t *txnp, int ctx)
{
    hv_rinctx_t ric;
    idtext_t cur, nw;
    hv_cfs_id_tostr(curfid, cur);
    hv_cfs_id_tostr(newfid, nw);
    OV_INFO("Reincarnation of folder from %s -> %s, ctx: %d, rictx: %p", cur, nw, ctx,
            (void *)&ric);

    hv_fbinfo_t info;
    if (hv_getfbinfo_byfid(newfid, &info, HV_LK_DELETED | HV_LK_ORPHANED)) {
        OV_INFO("Reincarnation of folder from %s -> %s found %s already cached", cur, nw, nw);
        hv_pair_lock_t pl;
        int rc = hv_pair_lock_byfid(curfid, newfid, &pl, __FILE_NAME__, __LINE__);
        // The cached folder may have been evicted or purged since its lookup:
        // then it is not cached any more.
        if (rc == 0 && (!pl.pr_fb1 || !pl.pr_fb2)) {
            hv_pair_unlock(&pl);
            rc = ENOENT;
        }
        OV_ASSERT(rc == 0 || rc == ENOENT);
        // With ENOENT one of the two folders has gone, and control falls through to the ordinary
        // path, which looks up the current folder again.
        if (rc == 0) {
            hv_fbuf_t *cfb = pl.pr_fb1, *nfb = pl.pr_fb2;
            const bool local = cfb->fb_flags.load() & HV_FB_LOCAL;
            const bool cdel = all_flags(cfb) & HV_FB_DELETED;
            // Refused before any count is moved, so both folders stay as they were.
            if ((all_flags(nfb) & HV_FB_DELETED) && !local) {
                hv_pair_unlock(&pl);
                return ENOTSUP;
            }
            // The counts move rather than being copied: holds of 2 on the current folder and 1 on
            // the new one become 0 and 3. Leaving the old values would count the same holds twice.
            nfb->fb_holdcnt += cfb->fb_holdcnt;
            nfb->fb_smbrefcnt += cfb->fb_smbrefcnt;
            cfb->fb_holdcnt = 0;
            cfb->fb_smbrefcnt = 0;
            hv_pair_unlock(&pl);
            // Only the values read under the lock are used here, as the buffers may change once
            // the pair is unlocked. ENXIO marks a current folder that is local and not deleted;
            // otherwise the answer is EEXIST.
            return local && !cdel ? ENXIO : EEXIST;
        }
    }

    hv_fbuf_t *fb = getfb(curfid);
    if (!fb)
        return ENOENT;
    if (all_flags(fb) & HV_FB_DELETED) {
        put(fb);
        return ENOENT;
    }
    // Set while the folder is held and left on after put(), so it also covers the gap before
    // replace_folder locks the folder again. Each way out below has to clear it.
    fb->fb_flags |= HV_FB_REINCARNATING;
    if (!hv_gctx->hvt_rctxp)
        (void)hv_purge_mimo_refresh(fb, fb->fb_cdonetxid);
    int rc = ctx_init(&ric, fb, curfid, newfid, txnp, ctx);
    if (rc != 0) {
        OV_ERROR(rc, "Context init failed for folder reincarnation from %s -> %s", cur, nw);
        put(fb);
    } else {
        // Released first because replace_folder locks the same folder by its id.
        put(fb);
        rc = replace_folder(&ric);
        if (rc != 0)
            OV_ERROR(rc, "Replace folder failed during folder reincarnation from %s -> %s", cur,
                     nw);
    }
    if (rc == 0) {
        // After a success the folder is found by its new id; the old one now belongs to the
        // purgatory entry. The list just installed is empty, so it is marked stale rather than
        // taken for the folder's real content.
        if (hv_fbuf_t *f = getfb(newfid)) {
            f->fb_flags &= ~HV_FB_REINCARNATING;
            hv_fbuf_mark_stale(f);
            put(f);
        }
        ctx_deinit(&ric);
        return 0;
    }
    // The stage is cleaned before the flag is cleared. Another attempt in the same generation
    // would use the same stage name, and its mkdir would fail on a leftover directory.
    ctx_deinit(&ric);
    if (hv_fbuf_t *f = getfb(curfid)) {
        f->fb_flags &= ~HV_FB_REINCARNATING;
        put(f);
    }
    return rc;
}

// Puts the old list and id back after a crash between the two renames. At least one of the two ids
// must be cached, and if the old one is, nothing is changed and 0 is returned.
int hv_logreplay_undo_reinc(const cfs_id_t *curfid, const cfs_id_t *newfid, ov_u64 prevhvgen)
{
    idtext_t cur, nw;
    hv_cfs_id_tostr(curfid, cur);
    hv_cfs_id_tostr(newfid, nw);
    hv_fbinfo_t ci, ni;
    const bool has_cur = hv_getfbinfo_byfid(curfid, &ci, HV_LK_DELETED | HV_LK_ORPHANED);
    const bool has_new = hv_getfbinfo_byfid(newfid, &ni, HV_LK_DELETED | HV_LK_ORPHANED);
    OV_ASSERT(has_cur || has_new);
    if (has_cur)
        return 0;
    char stagenm[HV_REINC_NAMESZ];
    // The generation must be that of the run that made the directory, since it is part of the
    // name; another generation would look for a different one.
    stage_name(stagenm, curfid, prevhvgen);
    const int sfd = hv_gctx->hvt_stage_fd;
    ov_stat_t st;
    if (ov_fstatat(sfd, stagenm, &st) != 0) {
        int rc = sys_err();
        OV_ERROR(rc, "Reincarnation replay - cannot find directory %s in staging area", stagenm);
        OV_ERROR(rc, "Logreplay reincarnation from %s -> %s cannot find CFFL in staging area", cur,
                 nw);
        return rc;
    }
    hv_fbid_t pi;
    // The lock below takes parent and child together, so the parent's id is looked up first,
    // through the new id the folder still has.
    if (!hv_getpfbid_byfid(newfid, &pi, HV_LK_DELETED | HV_LK_ORPHANED))
        return ENOENT;
    hv_pcfb_lock_t lk;
    int rc =
        hv_pcfb_lock_byfids(&pi.fbi_info.fbin_fid, newfid, curfid, &lk, __FILE_NAME__, __LINE__);
    if (rc != 0)
        return rc;
    char path[HV_FB_PATHSZ];
    (void)hv_getfb_canon_path(lk.pcfb_cfbuf, path, sizeof(path), nullptr);
    // Stays -1 when the stage directory cannot be opened, so the shared cleanup closes only what
    // was opened.
    int dfd = -1;
    int sdfd = ov_openat_directory(sfd, stagenm, 0);
    if (sdfd < 0) {
        rc = sys_err();
        OV_ERROR(rc, "openat() failed at %s/%s during replay reincarnation of folder from %s -> %s",
                 hv_gctx->hvt_stage, stagenm, cur, nw);
    } else if ((dfd = ov_openat_directory(hv_gctx->hvt_mdfs_fd, md_rel(path), 0)) < 0) {
        rc = sys_err();
        OV_ERROR(rc, "openat() failed at %s/%s during replay reincarnation of folder from %s -> %s",
                 hv_gctx->hvt_mdfs, path, cur, nw);
    } else if (ov_renameat(sdfd, HV_CFFL_FILE, dfd, HV_CFFL_FILE) != 0) {
        rc = sys_err();
        OV_ERROR(rc,
                 "Move of CFFL from %s/%s to %s/%s failed during replay reincarnation of folder "
                 "from %s -> %s",
                 hv_gctx->hvt_stage, stagenm, hv_gctx->hvt_mdfs, path, cur, nw);
    } else {
        // The cached id goes back only after the old list is in place, so a failed open or rename
        // leaves the new id with the list it had.
        hv_fbupdate_fid(&lk);
    }
    hv_pcfb_unlock(&lk);
    if (dfd >= 0)
        ov_close(dfd);
    if (sdfd >= 0)
        ov_close(sdfd);
    return rc;
}
