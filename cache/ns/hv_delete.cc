// Deletes. A deleted file only leaves a DELETE_FILE record and a move-out
// record in its folder until the cloud log deletes it in the cloud. A
// deleted folder leaves the live namespace at once: its directory moves
// into the purgatory under its id, marked with its former parent and the
// delete's transaction, and its buffer follows it there.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "hv_cffl_api.h"
#include "hv_cffl_sync.h"
#include "hv_ctx.h"
#include "hv_mdattr.h"
#include "hv_mimo.h"
#include "hv_nscreate.h"
#include "hv_nsop.h"
#include "hv_stat.h"
#include "ov_logging_common.h"
#include "ov_platform.h"
#include "ov_sys.h"
#include "ov_thread_annotations.h"

namespace {

// Returns a pointer into path itself, not a copy, so it lives only as long as path does.
// "/docs/old" gives "old", a path without a slash is returned whole, and one ending in a slash
// gives an empty string.
const char *base_of(const char *path)
{
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

// For failures up to and including the precommit: frees the private area and hands rc back, so an
// exit is one statement. A reservation already made has to be given back before this call.
int give_up(hv_logpriv_t *priv, int rc)
{
    hv_nsop_priv_free(priv);
    return rc;
}

// Falls back to EIO when errno is 0, so a failed call can't be returned as success. It has to run
// straight after the failing call, since the logging and closing that follow may change errno.
int sys_err() { return errno ? errno : EIO; }

// The folder's buffer goes where its directory went: under the purgatory,
// named by its id. The rename lock holds every bucket and buffer touched;
// the parents' link counts are the postcommit's.
void to_purgatory(hv_fbuf_t *fb, hv_fbuf_t *purg, const char *name) NO_THREAD_SAFETY_ANALYSIS
{
    // The buffer leaves its bucket list before its path changes and is added again only after the
    // rename, each time through the fb_pbkt of that moment.
    hv_fbremove_from_pbkt(fb, fb->fb_pbkt);
    // The record's snapshot of the new name has its bucket held; an id text
    // always fits the buffer.
    int rc = hv_fbuf_rename_path(fb, nullptr, name);
    OV_ASSERT(rc == 0);
    hv_fbadd2pbkt(fb, fb->fb_pbkt);
    hv_fbuf_set_parent(fb, purg);
    fb->fb_flags.fetch_or(HV_FB_USER_DELETED);
}

void set_delxattr(hv_fbuf_t *fb, const hv_delxattr_t &dx)
{
    // The lock covers the whole struct copy, so a reader holding fb_nmlock sees the version,
    // transaction and user of one delete together.
    hv_nmlock(&fb->fb_nmlock);
    fb->fb_delxattr = dx;
    hv_nmunlock(&fb->fb_nmlock);
}

}  // namespace

// Takes over paths in every case: it frees them on the early exits and otherwise moves them into
// the log area. The order is reserve, precommit, former-parent attribute, journal, delete mark,
// directory rename, buffer move, postcommit. What has to be cleaned up on failure depends on how
// far that sequence got.
int hv_delete_folder(hv_api_ctx_t *apictx, hv_paths_t *paths, const cfs_id_t *drive_id,
                     const char *procname)
{
    int rc = hv_nsop_check_paths(paths);
    // Asked only when the path check passed, so the canonical path is not used before it has been
    // checked.
    if (rc == 0)
        rc = hv_is_op_valid(paths->hvp_canon, HV_LOG_DELETE_DIR, false);
    if (rc != 0) {
        OV_ERROR(rc, "Delete of %s is not allowed", paths->hvp_orig ? paths->hvp_orig : "(null)");
        hv_free_canon(paths);
        return rc;
    }
    hv_logpriv_t *priv = hv_nsop_priv_alloc(HV_LOG_DELETE_DIR);
    if (priv == nullptr) {
        OV_ERROR(ENOMEM, "Log private area memory allocation failure");
        hv_free_canon(paths);
        return ENOMEM;
    }
    hv_ddlog_t *dd = hv_ddlog_of(priv);
    dd->dd_type = hv_nsop_fill(priv, apictx, HV_LOG_DELETE_DIR, drive_id, procname);
    // From here the strings are read from dd_paths, and the failure exits release priv instead of
    // calling hv_free_canon on paths.
    hv_move_paths(&dd->dd_paths, paths);
    const char *orig = dd->dd_paths.hvp_orig;
    const char *canon = dd->dd_paths.hvp_canon;

    // Sized for the last component and its terminator: "/docs/old" asks for 3 + 1 = 4 bytes.
    if ((dd->dd_mvout = hv_mimo_get(strlen(base_of(orig)) + 1)) == nullptr) {
        OV_ERROR(ENOMEM, "MIMO allocation failure");
        return give_up(priv, ENOMEM);
    }
    hv_log_typhdr_t typhdr{};
    if ((rc = hv_ulog_reserve(priv, strlen(orig) + 1, &typhdr)) != 0) {
        OV_ERROR(rc, "%s: ulog Reservation failure.", __func__);
        return give_up(priv, rc);
    }
    // The log space is already reserved at this point, so a failed precommit must return it before
    // priv is freed.
    if ((rc = hv_nsop_precommit_reinc(priv, orig)) != 0) {
        OV_ERROR(rc, "Precommit failed");
        hv_ulog_dereserve(priv);
        return give_up(priv, rc);
    }
    // The lock's buffers and its new path are read only after the precommit returned 0.
    hv_rename_lock_t *lk = &dd->dd_renlk;
    hv_fbuf_t *fb = lk->re_fb;
    hv_nsop_stamp(dd->dd_mvout->m_cfp, apictx);

    // Skips the leading slash: an openat-style call ignores its directory descriptor for an
    // absolute path. "/docs/old" becomes "docs/old", resolved below hvt_mdfs_fd.
    const char *rel = canon + 1;
    int fd = ov_openat_directory(hv_gctx->hvt_mdfs_fd, rel, O_RDONLY);
    if (fd < 0) {
        rc = sys_err();
        OV_ERROR(rc, "open failed");
        // The precommit has succeeded, so this exit and the next use hv_log_priv_deinit in place
        // of the dereserve and give_up pair.
        hv_log_priv_deinit(priv);
        return rc;
    }
    // The former parent's id is put on the directory before anything is journaled, so a failure
    // here needs no undo of a log record.
    hv_oparent_t op{};
    op.xa_ver = HV_MDATTR_VERSION;
    memcpy(op.op_pfid, lk->re_spfb->fb_fid.id, sizeof(op.op_pfid));
    if (ov_fsetxattr(fd, HV_XATTR_OPARENT, &op, sizeof(op), 0) != 0) {
        rc = sys_err();
        OV_ERROR(rc, "Failed to set oparent fid xattr on %s", canon);
        ov_close(fd);
        hv_log_priv_deinit(priv);
        return rc;
    }
    ov_u64 txid = 0;
    // If journaling fails, only the descriptor is still released here; priv is not touched again.
    // Once it succeeds, later failures have to go through hv_ulog_undo.
    if ((rc = hv_nsop_journal(priv, &typhdr, &txid)) != 0) {
        ov_close(fd);
        return rc;
    }

    // Kept so that both failure paths below can put the buffer's earlier mark back.
    const hv_delxattr_t before = fb->fb_delxattr;
    // The mark needs the transaction id, which exists only after the journal step, so it can't be
    // written together with the parent attribute. Without a context the user id is 0.
    const hv_delxattr_t dx = {HV_MDATTR_VERSION, 0, txid,
                              apictx != nullptr ? apictx->ctx_client.cl_userid : 0};
    set_delxattr(fb, dx);
    if (ov_fsetxattr(fd, HV_XATTR_DELTXID, &dx, sizeof(dx), 0) != 0) {
        rc = sys_err();
        OV_ERROR(rc, "Failed to set delayed txid xattr on %s", canon);
        // The folder stays live: it keeps no mark of a delete that did not
        // happen.
        set_delxattr(fb, before);
        // A failed undo takes precedence over the first error: with rc 28 and urc 0 the caller
        // gets 28, with urc 5 it gets 5.
        int urc = hv_ulog_undo(priv, HV_UNDO_XATTR_FAIL, rc);
        ov_close(fd);
        return urc != 0 ? urc : rc;
    }
    ov_close(fd);

    // The same last component of the lock's new path names both the directory in the purgatory and
    // the buffer, which keeps the two in step.
    const char *name = base_of(lk->re_dfbid.fbi_path);
    if (ov_renameat(hv_gctx->hvt_mdfs_fd, rel, hv_gctx->hvt_purge_fd, name) != 0) {
        rc = sys_err();
        OV_ERROR(rc, "Failed to rename %s/%s to %s/%s", hv_gctx->hvt_mdfs, rel,
                 hv_gctx->hvt_purgatory, name);
        set_delxattr(fb, before);
        int urc = hv_ulog_undo(priv, HV_UNDO_RENAME_FAIL, rc);
        return urc != 0 ? urc : rc;
    }
    // Runs only after the directory rename succeeded; moving the buffer earlier would part it from
    // its directory if the rename failed.
    to_purgatory(fb, lk->re_dpfb, name);
    hv_ulog_postcommit_phase1(priv);
    hv_nsop_set_utxid(apictx, txid);
    return 0;
}

// Follows the folder's sequence without attributes or a rename, and takes over paths in the same
// way. No step after the journal returns an error, so there is no undo path.
int hv_delete_file(hv_api_ctx_t *apictx, hv_paths_t *paths, const cfs_id_t *lktoken,
                   const cfs_id_t *drive_id, const char *procname)
{
    int rc = hv_nsop_check_paths(paths);
    if (rc != 0) {
        OV_ERROR(rc, "Delete of %s is not allowed", paths->hvp_orig ? paths->hvp_orig : "(null)");
        hv_free_canon(paths);
        return rc;
    }
    hv_logpriv_t *priv = hv_nsop_priv_alloc(HV_LOG_DELETE_FILE);
    if (priv == nullptr) {
        OV_ERROR(ENOMEM, "Log private area memory allocation failure");
        hv_free_canon(paths);
        return ENOMEM;
    }
    hv_dflog_t *df = hv_dflog_of(priv);
    df->df_type = hv_nsop_fill(priv, apictx, HV_LOG_DELETE_FILE, drive_id, procname);
    hv_move_paths(&df->df_paths, paths);
    const char *orig = df->df_paths.hvp_orig;
    if ((df->df_mvout = hv_mimo_get(strlen(base_of(orig)) + 1)) == nullptr) {
        OV_ERROR(ENOMEM, "Log private area initialization failure");
        return give_up(priv, ENOMEM);
    }
    hv_log_typhdr_t typhdr{};
    if ((rc = hv_ulog_reserve(priv, strlen(orig) + 1, &typhdr)) != 0) {
        OV_ERROR(rc, "%s: ulog Reservation failure.", __func__);
        return give_up(priv, rc);
    }
    if ((rc = hv_ulog_precommit(priv)) != 0) {
        OV_ERROR(rc, "Precommit failed");
        hv_ulog_dereserve(priv);
        return give_up(priv, rc);
    }
    // The temp-file flag, the lock token and the stamp all have to be in the move-out record
    // before hv_nsop_journal is called.
    hv_mimo_t *m = df->df_mvout;
    if (df->df_paths.hvp_istmp)
        m->m_flags |= HV_MIMO_TMPFILE;
    if (lktoken != nullptr)
        memcpy(m->m_ltk, lktoken, sizeof(m->m_ltk));
    hv_nsop_stamp(m->m_cfp, apictx);
    ov_u64 txid = 0;
    if ((rc = hv_nsop_journal(priv, &typhdr, &txid)) != 0)
        return rc;
    hv_ulog_postcommit_phase1(priv);
    hv_nsop_set_utxid(apictx, txid);
    return 0;
}

// Finds out whether the path is a folder or a file and passes paths on to the matching delete, or
// frees them on its own errors. For a VFS caller HV_RMFLAG_DIR must agree with the type found; for
// others it is ignored. A folder with flags 0 is EINVAL for VFS but is deleted for an API caller.
int hv_delete(hv_api_ctx_t *apictx, hv_paths_t *paths, const cfs_id_t *lktoken, int flags,
              const cfs_id_t *drvid, const char *procname)
{
    int rc = hv_nsop_check_paths(paths);
    if (rc != 0) {
        OV_ERROR(rc, "Delete of %s is not allowed", paths->hvp_orig ? paths->hvp_orig : "(null)");
        hv_free_canon(paths);
        return rc;
    }
    OV_DEBUG(1, "%s:%s", __func__, paths->hvp_orig);
    const bool vfs = hv_nsop_is_vfs(apictx);
    char *canon = paths->hvp_canon;
    hv_fbinfo_t info;
    // A hit means the path is a folder that is already cached, so the stat below is not needed.
    if (hv_getfbinfo_bypath(canon, &info, 0) != nullptr) {
        if (vfs && !(flags & HV_RMFLAG_DIR)) {
            OV_ERROR(EINVAL, "Invalid flag 0x%x for removedir %s", (unsigned)flags, canon);
            hv_free_canon(paths);
            return EINVAL;
        }
        return hv_delete_folder(apictx, paths, drvid, procname);
    }
    // The parent is cached only if it is not yet, because the hv_stat below looks the name up
    // next. When the parent is found, the second operand is skipped and rc stays 0.
    if (hv_getpfbinfo_bypath(canon, &info, 0) == nullptr &&
        (rc = hv_create_pcffl_bypath(canon)) != 0) {
        OV_ERROR(rc, "Failed to cache parent of %s", paths->hvp_orig);
        hv_free_canon(paths);
        return rc;
    }
    cfs_path_t cfp{};
    hv_mimo_t rec{};
    hv_mimo_make(&rec, &cfp);
    if ((rc = hv_stat(nullptr, canon, &rec, nullptr, vfs)) != 0) {
        OV_ERROR(rc, "hv_stat() on %s failed while trying to determine type of object", canon);
        hv_free_canon(paths);
        return rc;
    }
    // The type is read from cfp, which hv_mimo_make tied to rec before the stat filled it.
    if (cfp.mp_flags & HV_CFP_DIR) {
        // The folder was known only as an entry so far; hv_delete_folder works on a folder buffer,
        // so one is created first.
        if ((rc = hv_create_cffl_bypath(canon)) != 0) {
            OV_ERROR(rc, "Failed to cache %s", paths->hvp_orig);
            hv_free_canon(paths);
            return rc;
        }
        if (vfs && !(flags & HV_RMFLAG_DIR)) {
            OV_ERROR(EINVAL, "Invalid flag 0x%x for removedir %s", (unsigned)flags, canon);
            hv_free_canon(paths);
            return EINVAL;
        }
        return hv_delete_folder(apictx, paths, drvid, procname);
    }
    if (vfs && (flags & HV_RMFLAG_DIR)) {
        OV_ERROR(EINVAL, "Invalid flag 0x%x for remove file %s", (unsigned)flags, canon);
        hv_free_canon(paths);
        return EINVAL;
    }
    return hv_delete_file(apictx, paths, lktoken, drvid, procname);
}

// Passes flags 0, so HV_RMFLAG_DIR is not set, and the type check in hv_delete matters only if
// hv_nsop_is_vfs holds for the context.
int hv_api_delete(hv_api_ctx_t *apictx, hv_paths_t *paths, const cfs_id_t *lktoken,
                  const cfs_id_t *drvid, const char *procname)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    return hv_delete(apictx, paths, lktoken, 0, drvid, procname);
}
