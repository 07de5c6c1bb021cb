// A folder made by a client: the staged directory gets its empty list, the
// CREATE_DIR record is journalled, and the directory is moved into the
// metadata store under the folder's canonical path.
#include <cerrno>
#include <cstring>

#include "hv_cffl_api.h"
#include "hv_cffl_sync.h"
#include "hv_ctx.h"
#include "hv_mimo.h"
#include "hv_nscreate.h"
#include "hv_nsop.h"
#include "hv_tunables.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

const char *last_component(const char *path)
{
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

// What a create frees before its precommit: the paths, the record and the
// context.
int give_up(hv_logpriv_t *priv, int rc)
{
    hv_nsop_priv_free(priv);
    return rc;
}

// The parent's list is refreshed first when it is older than the prefetch
// period and the folder is one the cloud refreshes.
void refresh_if_stale(char *canon, const hv_fbinfo_t &pinfo, const ov_timespec &t0)
{
    const ov_u32 d = (ov_u32)(t0.tv_sec - pinfo.fbin_rtime.tv_sec);
    const ov_u32 own = (ov_u32)pinfo.fbin_flags;
    const ov_u32 inherited = (ov_u32)(pinfo.fbin_flags >> 32);
    if (d <= hv_cffl_sync_prefetch_period)
        return;
    if (own & (HV_FB_LOCAL | HV_FB_NEVER_CLOUD | HV_FB_REINCARNATING))
        return;
    if ((own | inherited) & HV_FB_INHERITED)
        return;
    OV_INFO("Create folder %s, stale:%d", canon, (int)d);
    (void)hv_update_pcffl(canon, &pinfo.fbin_fid);
}

}  // namespace

namespace {

// The paths are sound, the operation is allowed on them, and the staged
// directory is one plain name in the stage. The caller's paths go on
// failure.
int check_request(hv_paths_t *inp, const char *tmpname)
{
    int rc = hv_nsop_check_paths(inp);
    if (rc == 0)
        rc = hv_is_op_valid(inp->hvp_canon, HV_LOG_CREATE_DIR, false);
    if (rc != 0) {
        OV_ERROR(rc, "Creation of %s is not allowed", inp->hvp_orig ? inp->hvp_orig : "(null)");
        hv_free_canon(inp);
        return rc;
    }
    // The staged directory is written into and moved from inside the stage
    // directory: its name is one component there.
    if (!tmpname || !hv_plain_name(tmpname, strlen(tmpname))) {
        OV_ERROR(EINVAL, "Refusing the staged directory %.64s of %s", tmpname ? tmpname : "(null)",
                 inp->hvp_orig);
        hv_free_canon(inp);
        return EINVAL;
    }
    return 0;
}

// The new folder's empty list written into the staged directory, local
// and with the parent's permissions (a temporary folder's own: full).
int stage_list(const hv_cdlog_t *cd, const char *tmpname, const cfs_id_t &fid,
               const hv_fbinfo_t &pinfo)
{
    const char *orig = cd->cd_paths.hvp_orig;
    cfs_cffl_t *cf = hv_alloc_cffl(last_component(orig), 1024);
    if (cf == nullptr) {
        OV_ERROR(ENOMEM, "cannot write cffl for %s in staging area %s", orig, tmpname);
        return ENOMEM;
    }
    cf->cf_flags |= HV_CFFL_LOCAL;
    cf->cf_fid = fid;
    if (cd->cd_paths.hvp_istmp) {
        cf->cf_perms = HV_PERM_FULL;
        ov_clock_gettime(CLOCK_REALTIME, &cf->cf_cmtime);
    } else {
        cf->cf_perms = pinfo.fbin_perms;
    }
    const int rc = hv_write_cffl_at(cf, hv_gctx->hvt_stage_fd, tmpname, "cffl", hv_cffl_oflags(cf));
    hv_free_cffl(&cf);
    if (rc != 0)
        OV_ERROR(rc, "cannot write cffl for %s in staging area %s", orig, tmpname);
    return rc;
}

// Room in the user log, and the precommit that takes the parent and makes
// the new folder's buffer. A name that exists answers EACCES.
int reserve_record(hv_logpriv_t *priv, const char *orig, hv_log_typhdr_t *typhdr)
{
    int rc = hv_ulog_reserve(priv, strlen(orig) + 1, typhdr);
    if (rc != 0) {
        OV_ERROR(rc, "%s: ulog Reservation failure.", "hv_mkdir");
        return rc;
    }
    rc = hv_ulog_precommit(priv);
    if (rc != 0) {
        if (rc == EEXIST) {
            OV_INFO("folder %s already exists", orig);
            rc = EACCES;
        } else {
            OV_ERROR(rc, "Precommit failed");
        }
        hv_ulog_dereserve(priv);
    }
    return rc;
}

// The move-in record of the new folder: a transient folder, or a local-only
// one that is never refreshed for a temporary name.
void fill_change_record(hv_cdlog_t *cd, hv_api_ctx_t *apictx, const cfs_id_t &fid)
{
    hv_mimo_t *m = cd->cd_mvin;
    cfs_path_t *c = m->m_cfp;
    hv_cfp_fill_owner_info_ctx(c, apictx);
    ov_timespec now;
    ov_clock_gettime(CLOCK_REALTIME, &now);
    memcpy(&c->mp_cmtime, &now, sizeof(now));
    c->mp_size = 0;
    c->mp_flags |= HV_CFP_DIR;
    memcpy(&c->mp_id, &fid, sizeof(fid));
    hv_cfp_set_name(c, last_component(cd->cd_paths.hvp_orig));
    m->m_pfid = cd->cd_pfb->fb_fid;
    if (cd->cd_paths.hvp_istmp) {
        m->m_state = HV_MSTATE_LNS;
        cd->cd_nfb->fb_flags.fetch_or(HV_FB_NEVER_REFRESH);
        c->mp_flags |= HV_CFP_ST_LNS;
    } else {
        m->m_state = HV_MSTATE_TRANSIENT;
    }
}

// The record added to the user log and made durable; on failure the new
// folder's buffer goes with the record.
int journal_record(hv_logpriv_t *priv, hv_cdlog_t *cd, hv_log_typhdr_t *typhdr, ov_u64 *txid)
{
    int rc = hv_ulog_add(priv, typhdr, txid);
    if (rc != 0)
        OV_ERROR(rc, "Failed to add record to ulog");
    else if ((rc = hv_ulog_idflush(*txid)) != 0)
        OV_ERROR(rc, "Failed to flush record to ulog");
    if (rc != 0) {
        hv_fbuf_t *nfb = cd->cd_nfb;
        hv_log_priv_deinit(priv);
        hv_free_fbuf(nfb);
    }
    return rc;
}

}  // namespace

int hv_mkdir(hv_api_ctx_t *apictx, hv_paths_t *inp, const char *tmpname, ov_u64 ino, cfs_id_t *fidp,
             const cfs_id_t *drive_id, const char *procname)
{
    int rc = check_request(inp, tmpname);
    if (rc != 0)
        return rc;
    OV_DEBUG(0, "%s:%s", __func__, inp->hvp_orig);
    hv_logpriv_t *priv = hv_nsop_priv_alloc(HV_LOG_CREATE_DIR);
    if (priv == nullptr) {
        OV_ERROR(ENOMEM, "Log private area memory allocation failure");
        hv_free_canon(inp);
        return ENOMEM;
    }
    hv_cdlog_t *cd = hv_cdlog_of(priv);
    cd->cd_type = hv_nsop_fill(priv, apictx, HV_LOG_CREATE_DIR, drive_id, procname);
    hv_move_paths(&cd->cd_paths, inp);
    char *canon = cd->cd_paths.hvp_canon;
    const char *orig = cd->cd_paths.hvp_orig;
    ov_timespec t0;
    ov_clock_gettime(CLOCK_REALTIME, &t0);

    // Through the message server too the parent just cached is looked up
    // again and the folder made: the client asked for it once.
    hv_fbinfo_t pinfo;
    if ((rc = hv_nsop_cache_parent(&cd->cd_paths, false, EACCES, &pinfo)) != 0)
        return give_up(priv, rc);
    refresh_if_stale(canon, pinfo, t0);

    cfs_id_t fid;
    hv_cfs_create_local_id(&fid, ino);
    if ((rc = stage_list(cd, tmpname, fid, pinfo)) != 0)
        return give_up(priv, rc);
    hv_mimo_t *m = hv_mimo_get(strlen(orig) + 1);
    if (m == nullptr) {
        OV_ERROR(ENOMEM, "Log private area initialization failure");
        return give_up(priv, ENOMEM);
    }
    cd->cd_mvin = m;
    cd->cd_nfbi.fbin_inode = ino;
    cd->cd_nfbi.fbin_perms = pinfo.fbin_perms;
    cd->cd_nfbi.fbin_fid = fid;

    hv_log_typhdr_t typhdr{};
    if ((rc = reserve_record(priv, orig, &typhdr)) != 0)
        return give_up(priv, rc);
    fill_change_record(cd, apictx, fid);
    ov_u64 txid = 0;
    if ((rc = journal_record(priv, cd, &typhdr, &txid)) != 0)
        return rc;

    const char *rel = canon[0] == '/' ? canon + 1 : canon;
    if (ov_renameat(hv_gctx->hvt_stage_fd, tmpname, hv_gctx->hvt_mdfs_fd, rel) != 0) {
        rc = errno;
        OV_ERROR(rc, "MDFS rename failure %s/%s to %s/%s", hv_gctx->hvt_stage, tmpname,
                 hv_gctx->hvt_mdfs, rel);
        int urc = hv_ulog_undo(priv, HV_UNDO_RENAME_FAIL, rc);
        return urc != 0 ? urc : rc;
    }
    if (fidp != nullptr)
        *fidp = fid;
    hv_ulog_postcommit_phase1(priv);
    if (hv_api_gctx != nullptr)
        hv_api_gctx->ctx_hovrel.hv_utxid = txid;
    if (apictx != nullptr)
        apictx->ctx_hovrel.hv_utxid = txid;
    hv_mdstat_global.st_nfolder.fetch_add(1);
    return 0;
}

int hv_api_create_folder(hv_api_ctx_t *apictx, hv_paths_t *inp, const char *tmpname, ov_u64 ino,
                         cfs_id_t *fidp, const cfs_id_t *drvid, const char *procname)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    return hv_mkdir(apictx, inp, tmpname, ino, fidp, drvid, procname);
}
