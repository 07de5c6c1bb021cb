// Renames and moves. A renamed file only changes records: a move-out in
// its old folder and a move-in in its new one. A renamed folder also moves
// its metadata directory and its buffer to the new path at once, while the
// rename lock holds the folder and both parents.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hv_cffl_api.h"
#include "hv_cffl_sync.h"
#include "hv_ctx.h"
#include "hv_mimo.h"
#include "hv_nscreate.h"
#include "hv_nsop.h"
#include "hv_stat.h"
#include "ov_logging_common.h"
#include "ov_sys.h"
#include "ov_thread_annotations.h"
#include "ov_utf8.h"

namespace {

const char *base_of(const char *path)
{
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

int give_up(hv_logpriv_t *priv, int rc)
{
    hv_nsop_priv_free(priv);
    return rc;
}

int refuse(hv_paths_t *src, hv_paths_t *dst, int rc)
{
    hv_free_canon(src);
    hv_free_canon(dst);
    return rc;
}

const char *text_of(const hv_paths_t *p)
{
    return p != nullptr && p->hvp_orig != nullptr ? p->hvp_orig : "(null)";
}

// Both pairs checked, and the rename allowed from the source and to the
// destination; the refusal's number otherwise.
int validate(hv_paths_t *src, hv_paths_t *dst, int op)
{
    int rc = hv_nsop_check_paths(src);
    if (rc == 0)
        rc = hv_is_op_valid(src->hvp_canon, op, false);
    if (rc != 0) {
        OV_ERROR(rc, "Rename of %s is not allowed", text_of(src));
        return rc;
    }
    rc = hv_nsop_check_paths(dst);
    if (rc == 0)
        rc = hv_is_op_valid(dst->hvp_canon, op, true);
    if (rc != 0)
        OV_ERROR(rc, "Rename to %s is not allowed", text_of(dst));
    return rc;
}

// The folder's buffer follows its directory to the new name and parent.
// The rename lock holds every bucket and buffer touched; the parents' link
// counts are the postcommit's.
void relink(hv_fbuf_t *fb, char *heap, const char *name, hv_fbuf_t *to) NO_THREAD_SAFETY_ANALYSIS
{
    hv_fbremove_from_pbkt(fb, fb->fb_pbkt);
    // The record's snapshot of the new name has its bucket held and a long
    // name has its block: nothing can fail here.
    int rc = hv_fbuf_rename_path(fb, heap, name);
    OV_ASSERT(rc == 0);
    hv_fbadd2pbkt(fb, fb->fb_pbkt);
    hv_fbuf_set_parent(fb, to);
}

// A file may not land directly in the root or a top-level folder.
bool file_dest_ok(const char *orig)
{
    const char *slash = strrchr(orig, '/');
    if (orig[0] != '/' || slash == nullptr || slash == orig)
        return false;
    std::string parent(orig, (ov_size)(slash - orig));
    return ov_utf8_strcasecmp(parent.c_str(), HV_NS_SHARED) != 0 &&
           ov_utf8_strcasecmp(parent.c_str(), HV_NS_PRIVATE) != 0;
}

}  // namespace

int hv_rename_folder(hv_api_ctx_t *apictx, hv_paths_t *src, hv_paths_t *dst,
                     const cfs_id_t *drive_id, const char *procname)
{
    int rc = validate(src, dst, HV_LOG_RENAME_DIR);
    if (rc != 0)
        return refuse(src, dst, rc);
    hv_logpriv_t *priv = hv_nsop_priv_alloc(HV_LOG_RENAME_DIR);
    if (priv == nullptr) {
        OV_ERROR(ENOMEM, "Log private area memory allocation failure");
        return refuse(src, dst, ENOMEM);
    }
    hv_rdlog_t *rd = hv_rdlog_of(priv);
    (void)hv_nsop_fill(priv, apictx, HV_LOG_RENAME_DIR, drive_id, procname);
    hv_move_paths(&rd->rd_spaths, src);
    hv_move_paths(&rd->rd_dpaths, dst);
    const char *sorig = rd->rd_spaths.hvp_orig, *dorig = rd->rd_dpaths.hvp_orig;
    const char *dname = base_of(dorig);
    if ((rd->rd_mvin = hv_mimo_get(strlen(dname) + 1)) == nullptr ||
        (rd->rd_mvout = hv_mimo_get(strlen(base_of(sorig)) + 1)) == nullptr) {
        OV_ERROR(ENOMEM, "Log private area initialization failure");
        return give_up(priv, ENOMEM);
    }
    hv_log_typhdr_t typhdr{};
    if ((rc = hv_ulog_reserve(priv, strlen(sorig) + strlen(dorig) + 2, &typhdr)) != 0) {
        OV_ERROR(rc, "%s: ulog Reservation failure.", __func__);
        return give_up(priv, rc);
    }
    if ((rc = hv_nsop_precommit_reinc(priv, sorig)) != 0) {
        OV_ERROR(rc, "Precommit failed");
        hv_ulog_dereserve(priv);
        return give_up(priv, rc);
    }
    hv_nsop_stamp(rd->rd_mvout->m_cfp, apictx);
    hv_nsop_stamp(rd->rd_mvin->m_cfp, apictx);

    // A name too long for the buffer gets its block before the record is
    // written, so that nothing can fail once the directory has moved.
    char *heap = nullptr;
    const ov_size dlen = strlen(dname);
    if (dlen >= HV_FB_NAMEAREA && (heap = static_cast<char *>(malloc(dlen + 1))) == nullptr) {
        OV_ERROR(ENOMEM, "Memory alloc failed");
        hv_log_priv_deinit(priv);
        return ENOMEM;
    }
    ov_u64 txid = 0;
    if ((rc = hv_nsop_journal(priv, &typhdr, &txid)) != 0) {
        free(heap);
        return rc;
    }
    const char *srel = rd->rd_spaths.hvp_canon + 1, *drel = rd->rd_dpaths.hvp_canon + 1;
    if (ov_renameat(hv_gctx->hvt_mdfs_fd, srel, hv_gctx->hvt_mdfs_fd, drel) != 0) {
        rc = errno ? errno : EIO;
        OV_ERROR(rc, "Failed to rename %s/%s to %s/%s", hv_gctx->hvt_mdfs, srel, hv_gctx->hvt_mdfs,
                 drel);
        free(heap);
        int urc = hv_ulog_undo(priv, HV_UNDO_RENAME_FAIL, rc);
        return urc != 0 ? urc : rc;
    }
    hv_rename_lock_t *lk = &rd->rd_renlk;
    relink(lk->re_fb, heap, dname, lk->re_dpfb);
    hv_ulog_postcommit_phase1(priv);
    hv_nsop_set_utxid(apictx, txid);
    return 0;
}

int hv_rename_file(hv_api_ctx_t *apictx, hv_paths_t *src, hv_paths_t *dst, const cfs_id_t *lktoken,
                   const cfs_id_t *drive_id, const char *procname)
{
    int rc = validate(src, dst, HV_LOG_RENAME_FILE);
    if (rc != 0)
        return refuse(src, dst, rc);
    hv_logpriv_t *priv = hv_nsop_priv_alloc(HV_LOG_RENAME_FILE);
    if (priv == nullptr) {
        OV_ERROR(ENOMEM, "Log private area memory allocation failure");
        return refuse(src, dst, ENOMEM);
    }
    hv_rflog_t *rf = hv_rflog_of(priv);
    rf->rf_type = hv_nsop_fill(priv, apictx, HV_LOG_RENAME_FILE, drive_id, procname);
    hv_move_paths(&rf->rf_spaths, src);
    hv_move_paths(&rf->rf_dpaths, dst);
    const char *sorig = rf->rf_spaths.hvp_orig, *dorig = rf->rf_dpaths.hvp_orig;
    if ((rf->rf_mvin = hv_mimo_get(strlen(base_of(dorig)) + 1)) == nullptr ||
        (rf->rf_mvout = hv_mimo_get(strlen(base_of(sorig)) + 1)) == nullptr) {
        OV_ERROR(ENOMEM, "Log private area initialization failure");
        return give_up(priv, ENOMEM);
    }
    hv_log_typhdr_t typhdr{};
    if ((rc = hv_ulog_reserve(priv, strlen(sorig) + strlen(dorig) + 2, &typhdr)) != 0) {
        OV_ERROR(rc, "%s: ulog Reservation failure.", __func__);
        return give_up(priv, rc);
    }
    if ((rc = hv_ulog_precommit(priv)) != 0) {
        OV_ERROR(rc, "Precommit failed");
        hv_ulog_dereserve(priv);
        return give_up(priv, rc);
    }
    if (lktoken != nullptr)
        memcpy(rf->rf_mvout->m_ltk, lktoken, sizeof(rf->rf_mvout->m_ltk));
    hv_nsop_stamp(rf->rf_mvout->m_cfp, apictx);
    hv_nsop_stamp(rf->rf_mvin->m_cfp, apictx);
    ov_u64 txid = 0;
    if ((rc = hv_nsop_journal(priv, &typhdr, &txid)) != 0)
        return rc;
    // The commit's first phase makes the rename's local effects in every
    // context: a file an engine caller renames to a temporary name leaves
    // the cloud namespace as well, and its push, the upload's and the
    // journal's replay all expect the copy in the local namespace.
    int reason = 0;
    if ((rc = hv_ulog_postcommit_phase0(priv, &reason)) != 0) {
        priv->p_err = reason;
        int urc = hv_ulog_undo(priv, reason, rc);
        return urc != 0 ? urc : rc;
    }
    hv_ulog_postcommit_phase1(priv);
    hv_nsop_set_utxid(apictx, txid);
    return 0;
}

int hv_rename(hv_api_ctx_t *apictx, hv_paths_t *src, hv_paths_t *dst, bool *isfile, bool *sfound,
              const cfs_id_t *lktoken, const cfs_id_t *drvid, const char *procname)
{
    int rc = hv_nsop_check_paths(src);
    if (rc != 0) {
        OV_ERROR(rc, "Rename of %s is not allowed", text_of(src));
        return refuse(src, dst, rc);
    }
    if ((rc = hv_nsop_check_paths(dst)) != 0) {
        OV_ERROR(rc, "Rename to %s is not allowed", text_of(dst));
        return refuse(src, dst, rc);
    }
    OV_DEBUG(1, "%s:%s:%s", __func__, src->hvp_orig, dst->hvp_orig);
    if (ov_utf8_strcmp(src->hvp_orig, dst->hvp_orig) == 0)
        return refuse(src, dst, 0);
    const bool vfs = hv_nsop_is_vfs(apictx);
    hv_fbinfo_t info;
    if (hv_getpfbinfo_bypath(dst->hvp_canon, &info, 0) == nullptr &&
        (rc = hv_create_pcffl_bypath(dst->hvp_canon)) != 0) {
        OV_ERROR(rc, "Failed to cache parent of %s", dst->hvp_orig);
        return refuse(src, dst, rc);
    }
    if (hv_getfbinfo_bypath(src->hvp_canon, &info, 0) != nullptr) {
        *isfile = false;
        return hv_rename_folder(apictx, src, dst, drvid, procname);
    }
    if (hv_getpfbinfo_bypath(src->hvp_canon, &info, 0) == nullptr &&
        (rc = hv_create_pcffl_bypath(src->hvp_canon)) != 0) {
        *sfound = false;
        OV_ERROR(rc, "Failed to cache parent of %s", src->hvp_orig);
        return refuse(src, dst, rc);
    }
    cfs_path_t cfp{};
    hv_mimo_t rec{};
    hv_mimo_make(&rec, &cfp);
    if ((rc = hv_stat(nullptr, src->hvp_canon, &rec, nullptr, vfs)) != 0) {
        *sfound = false;
        OV_ERROR(rc, "hv_stat() call failed for %s", src->hvp_canon);
        return refuse(src, dst, rc);
    }
    if (!(cfp.mp_flags & HV_CFP_FILE)) {
        *isfile = false;
        if ((rc = hv_create_cffl_bypath(src->hvp_canon)) != 0) {
            *sfound = false;
            OV_ERROR(rc, "Failed to cache source folder %s", src->hvp_orig);
            return refuse(src, dst, rc);
        }
        return hv_rename_folder(apictx, src, dst, drvid, procname);
    }
    if (!file_dest_ok(dst->hvp_orig)) {
        OV_ERROR(EINVAL, "Invalid destination path:%s", dst->hvp_orig);
        return refuse(src, dst, EINVAL);
    }
    return hv_rename_file(apictx, src, dst, lktoken, drvid, procname);
}

int hv_api_rename(hv_api_ctx_t *apictx, hv_paths_t *src, hv_paths_t *dst, bool *isfile,
                  bool *sfound, const cfs_id_t *lktoken, const cfs_id_t *drvid,
                  const char *procname)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    return hv_rename(apictx, src, dst, isfile, sfound, lktoken, drvid, procname);
}
