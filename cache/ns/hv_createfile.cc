// A new version of a file: the UPLOAD_FILE (or DUPLOAD_FILE) record is
// journalled, the staged data moves into the transient store under the
// version's ids, its location is noted, and the pending move-in record shows
// the file in its parent until the cloud has it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hv_cffl_api.h"
#include "hv_cffl_sync.h"
#include "hv_ctx.h"
#include "hv_dan.h"
#include "hv_datadel.h"
#include "hv_datafs.h"
#include "hv_datafs_common.h"
#include "hv_gidmap.h"
#include "hv_host.h"
#include "hv_mimo.h"
#include "hv_nscreate.h"
#include "hv_nsop.h"
#include "hv_rfloc.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

const char *last_component(const char *path)
{
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

bool is_zero(const cfs_id_t *id)
{
    return id == nullptr || hv_cfs_id_compare(id, &hv_zero_id) == 0;
}

bool smb_rdwr(int kind) { return kind == HV_SMB_CREATE_RDWR || kind == HV_SMB_EXCL_CREATE_RDWR; }

// The parent is cached (looked up again after caching it, in every kind of
// request) and is a folder.
int cache_parent(const hv_paths_t *paths, bool vfs)
{
    hv_fbinfo_t pinfo;
    while (hv_getpfbinfo_bypath(paths->hvp_canon, &pinfo, 0) == nullptr) {
        int rc = hv_create_pcffl_bypath(paths->hvp_canon);
        if (rc != 0 && rc != ENOENT) {
            OV_ERROR(rc, "Failed to cache parent of %s", paths->hvp_orig);
            return rc;
        }
        int type = 0;
        rc = hv_parent_type(paths->hvp_canon, &type, vfs);
        if (rc != 0)
            return rc;
        if (type == HV_PTYPE_FILE) {
            OV_INFO("Intermediate object %s is a file", paths->hvp_canon);
            return vfs ? ENOENT : EACCES;
        }
    }
    return 0;
}

}  // namespace

bool hv_is_upload_conflict(const hv_mimo_t *mvin, cfs_id_t *pveid)
{
    cfs_id_t rev, gid;
    memcpy(&rev, &mvin->m_cfp->mp_rev, sizeof(rev));
    memcpy(&gid, &mvin->m_cfp->mp_id, sizeof(gid));
    if (hv_cfs_id_compare(&rev, pveid) == 0)
        return false;
    if (is_zero(pveid) || is_zero(&rev))
        return true;
    if (hv_eidmaps_stat(&gid, pveid, &rev) == 0) {
        *pveid = rev;
        return false;
    }
    return true;
}

int hv_create_file(hv_api_ctx_t *apictx, hv_paths_t *paths, hv_paths_t *cpaths, char *stagename,
                   const hv_sha512_t *sha512, ov_u64 seqno, ov_u64 fsize, ov_u64 ino,
                   cfs_id_t *gidp, cfs_id_t *eidp, cfs_id_t *pveid, bool *isconflict,
                   const ov_timespec *lmtime, const cfs_id_t *lktoken, int uftype, int txtype,
                   const cfs_id_t *drive_id, const char *procname)
{
    OV_ASSERT(uftype >= HV_REST_UPLOAD && uftype <= HV_SMB_UPDATE);
    const int kind = uftype;
    const bool vfs = hv_nsop_is_vfs(apictx);
    const bool withc = cpaths != nullptr && cpaths->hvp_orig != nullptr;
    *isconflict = false;
    int rc = hv_nsop_check_paths(paths);
    if (rc == 0 && withc)
        rc = hv_nsop_check_paths(cpaths);
    if (rc == 0)
        rc = hv_is_op_valid(paths->hvp_canon, txtype, false);
    if (rc != 0) {
        OV_ERROR(rc, "%s file %s is not allowed",
                 txtype == HV_LOG_UPLOAD_FILE ? "upload" : "delta upload",
                 paths->hvp_orig ? paths->hvp_orig : "(null)");
        return rc;
    }
    if ((rc = cache_parent(paths, vfs)) != 0)
        return rc;

    hv_logpriv_t *priv = hv_nsop_priv_alloc(txtype);
    if (priv == nullptr) {
        OV_ERROR(ENOMEM, "Log private area memory alloc failure");
        return ENOMEM;
    }
    hv_uflog_t *uf = hv_uflog_of(priv);
    hv_nsop_fill(priv, apictx, txtype, drive_id, procname);
    uf->uf_seqno = seqno;
    uf->uf_type = kind;
    hv_move_paths(&uf->uf_paths, paths);
    const bool istmp = uf->uf_paths.hvp_istmp;

    const char *recpath = withc ? cpaths->hvp_orig : uf->uf_paths.hvp_orig;
    const ov_size mlen =
        std::min<ov_size>(strlen(last_component(recpath)) + 1, HV_NSOP_MIMO_NAMEMAX);
    // The record carries the conflict path when the update conflicts and the
    // file's own path otherwise: the room reserved must hold either.
    const ov_size reclen =
        std::max(strlen(uf->uf_paths.hvp_orig), withc ? strlen(cpaths->hvp_orig) : 0) + 1;
    hv_mimo_t *m = hv_mimo_get(mlen);
    if (m == nullptr) {
        OV_ERROR(ENOMEM, "Log private area initialization failure");
        hv_move_paths(paths, &uf->uf_paths);
        hv_nsop_priv_free(priv);
        return ENOMEM;
    }
    uf->uf_mvin = m;

    ov_u64 yjid = 0, ytx = 0;
    if (hv_journal_t *j = hv_gctx->hvt_logs[HV_JOURNAL_ULOG])
        hv_journal_get_ytxids(j, &yjid, &ytx);
    cfs_id_t gid{}, leid{}, lsmbeid{};
    switch (kind) {
    case HV_REST_UPLOAD:
        if ((rc = hv_uftype2gid(kind, stagename, &gid)) != 0) {
            OV_ERROR(rc, "no group id in stage name %s", stagename);
            hv_nsop_priv_free(priv);
            return rc;
        }
        hv_cfs_create_local_id(&leid, ino);
        break;
    case HV_SMB_CREATE:
    case HV_SMB_EXCL_CREATE:
        gid = *gidp;
        hv_cfs_create_local_id_v2(&leid, ino, ytx);
        lsmbeid = leid;
        break;
    case HV_SMB_CREATE_RDWR:
    case HV_SMB_EXCL_CREATE_RDWR:
        gid = *gidp;
        hv_cfs_create_local_id_v2(&leid, ino, ytx);
        hv_smb_create_local_id_v2(&lsmbeid, ino, ytx);
        break;
    default:
        gid = *gidp;
        hv_smb_create_local_id_v2(&leid, ino, ytx);
        break;
    }
    uf->uf_gid = gid;
    uf->uf_eid = leid;
    uf->uf_smbeid = lsmbeid;
    uf->uf_pveid = *pveid;

    hv_log_typhdr_t typhdr{};
    if ((rc = hv_ulog_reserve(priv, reclen, &typhdr)) != 0) {
        OV_ERROR(rc, "%s: ulog Reservation failure.", "hv_create_file");
        hv_nsop_priv_free(priv);
        return rc;
    }
    if ((rc = hv_ulog_precommit(priv)) != 0) {
        if (rc == EAGAIN)
            OV_INFO("open with O_CREAT race detected for %s, retrying open", uf->uf_paths.hvp_orig);
        else
            OV_ERROR(rc, "Precommit failed");
        hv_ulog_dereserve(priv);
        hv_nsop_priv_free(priv);
        return rc;
    }

    int srcfd = kind == HV_SMB_UPDATE ? hv_gctx->hvt_smbtrans_fd : hv_gctx->hvt_stage_fd;
    const char *srcdir = kind == HV_SMB_UPDATE ? hv_gctx->hvt_smbtransient : hv_gctx->hvt_stage;
    if (kind == HV_SMB_UPDATE) {
        hv_gbuf_t *gb = uf->uf_gb;
        OV_ASSERT(gb != nullptr);
        if (gb->gb_smbwriters > 1) {
            // Another handle still writes: its close uploads.
            gb->gb_smbwriters--;
            hv_dec_gmap_refcnt(gidp, seqno, __FILE_NAME__, __LINE__);
            OV_DEBUG(0, "Not last write close for %s, seqno %llu skipping upload %d",
                     uf->uf_paths.hvp_orig, (unsigned long long)seqno, (int)gb->gb_smbwriters);
            hv_putgb(gb, __FILE_NAME__, __LINE__);
            uf->uf_gb = nullptr;
            hv_putfb(uf->uf_pfb, __FILE_NAME__, __LINE__);
            uf->uf_pfb = nullptr;
            hv_ulog_dereserve(priv);
            hv_nsop_priv_free(priv);
            return 0;
        }
        gid = gb->gb_gid;
        leid = gb->gb_eid;
        uf->uf_gid = gid;
        uf->uf_eid = leid;
        hv_datapath(stagename, &gid, &leid);
        if (gb->gb_smbreaders + gb->gb_rcachecnt > 0) {
            // Readers keep the transient copy: the upload takes a clone.
            char smbtpath[HV_DATAPATH_BUFSZ];
            snprintf(smbtpath, sizeof(smbtpath), "%s", stagename);
            rc = hv_smb_get_clone_stagename(stagename, HV_DATAPATH_BUFSZ, &gid);
            if (rc != 0)
                OV_ERROR(rc, "Could not get a clone stage name for %s", uf->uf_paths.hvp_orig);
            else
                rc = hv_smb_clone_smbtrans(gb, &leid, smbtpath, stagename);
            if (rc != 0) {
                // The precommit's holds go through the unlock slot.
                priv->p_err = rc;
                hv_log_priv_deinit(priv);
                return rc;
            }
            uf->uf_eid = leid;
            srcfd = hv_gctx->hvt_stage_fd;
            srcdir = hv_gctx->hvt_stage;
        }
    }

    cfs_path_t *c = m->m_cfp;
    if (!is_zero(pveid) && (m->m_flags & HV_MIMO_EXISTING) && m->m_state != HV_MSTATE_UPDATED_LNS &&
        m->m_state != HV_MSTATE_LNS && !hv_host.HvIsAllowedTmpFileBasenm_C(c->mp_name)) {
        *isconflict = hv_is_upload_conflict(m, pveid);
        // A message-server client keeps its own versions: never a conflict.
        if (vfs)
            *isconflict = false;
    }
    hv_cfp_fill_owner_info_ctx(c, apictx);
    ov_timespec now;
    ov_clock_gettime(CLOCK_REALTIME, &now);
    memcpy(&c->mp_cmtime, &now, sizeof(now));
    m->m_lmtime = lmtime ? *lmtime : now;
    c->mp_size = fsize;
    memcpy(&c->mp_checksum.ck_sha512, sha512, sizeof(*sha512));
    memcpy(&c->mp_rev, &leid, sizeof(leid));

    if ((m->m_flags & HV_MIMO_EXISTING) && !*isconflict) {
        memcpy(&gid, &c->mp_id, sizeof(gid));
        m->m_pveid = *pveid;
    } else {
        memcpy(&c->mp_id, &gid, sizeof(gid));
        if (*isconflict) {
            const char *cpath = cpaths && cpaths->hvp_orig ? cpaths->hvp_orig : nullptr;
            if (cpath == nullptr) {
                // Without a conflict path the stale update cannot be kept
                // apart from the newer version: refused, nothing journalled.
                OV_ERROR(EEXIST, "Conflict detected for %s without a conflict path",
                         uf->uf_paths.hvp_orig);
                priv->p_err = EEXIST;
                hv_move_paths(paths, &uf->uf_paths);
                hv_log_priv_deinit(priv);
                return EEXIST;
            }
            // Never taken as things stand: a message-server upload is never
            // a conflict (above). The alert and the desktop notice stay ready
            // for the day it may be.
            if (vfs) {
                ov_alert_t alert{"VFS_INTERNAL_CONFLICT", 3, false};
                OV_ALERT(&alert, "Conflict detected. Original path = %s, Conflict path = %s",
                         uf->uf_paths.hvp_orig, cpath);
                hv_post_alerts("VFS_INTERNAL_CONFLICT", 0, "ALERT", __LINE__, __FILE_NAME__,
                               "Conflict detected. Original path = %s, Conflict path = %s",
                               uf->uf_paths.hvp_orig, cpath);
                hv_dan_cnflct_cpy(drive_id ? drive_id->id : nullptr, cpath);
            }
            OV_WARN("Conflict detected. Original path = %s, Conflict path = %s",
                    uf->uf_paths.hvp_orig, cpath);
            hv_move_paths(paths, &uf->uf_paths);
            hv_move_paths(&uf->uf_paths, cpaths);
            // A copy beside the file: it continues no earlier record.
            m->m_flags &= ~HV_MIMO_EXISTING;
            m->m_from = nullptr;
        }
        hv_cfp_set_name(c, last_component(uf->uf_paths.hvp_orig));
        c->mp_flags |= HV_CFP_FILE;
        m->m_pfid = uf->uf_pfb->fb_fid;
        m->m_state = HV_MSTATE_TRANSIENT;
        m->m_pveid = hv_zero_id;
    }
    if (lktoken != nullptr)
        memcpy(m->m_ltk, lktoken, sizeof(m->m_ltk));
    if (istmp)
        m->m_flags |= HV_MIMO_TMPFILE;
    if (!(m->m_flags & HV_MIMO_ALT_SET)) {
        memcpy(&m->m_altgid, &c->mp_id, sizeof(cfs_id_t));
        memcpy(&m->m_alteid, &c->mp_rev, sizeof(cfs_id_t));
        m->m_altsize = c->mp_size;
    }
    if (smb_rdwr(kind)) {
        memcpy(&c->mp_rev, &leid, sizeof(leid));
        m->m_pveid = hv_zero_id;
    }
    {
        char g[HV_UUID_STRLEN + 1], e[HV_UUID_STRLEN + 1], p[HV_UUID_STRLEN + 1];
        OV_DEBUG(0, "%s:%s:%d:%d gid:%s eid:%s pveid:%s", __func__, uf->uf_paths.hvp_orig, kind,
                 txtype, hv_cfs_id_tostr(&uf->uf_gid, g), hv_cfs_id_tostr(&uf->uf_eid, e),
                 hv_cfs_id_tostr(&uf->uf_pveid, p));
    }

    ov_u64 txid = 0;
    rc = hv_ulog_add(priv, &typhdr, &txid);
    if (rc != 0)
        OV_ERROR(rc, "Failed to add upload file record to ulog");
    else if ((rc = hv_ulog_idflush(txid)) != 0)
        OV_ERROR(rc, "Failed to flush upload file record to ulog");
    if (rc != 0) {
        priv->p_err = rc;
        hv_log_priv_deinit(priv);
        return rc;
    }

    if (smb_rdwr(kind)) {
        m->m_pveid = leid;
        m->m_alteid = leid;
        memcpy(&c->mp_rev, &lsmbeid, sizeof(lsmbeid));
    }
    rc = hv_ulog_save_recvry_info(priv, stagename, srcdir);
    if (smb_rdwr(kind)) {
        memcpy(&c->mp_rev, &leid, sizeof(leid));
        m->m_pveid = hv_zero_id;
    }
    if (rc != 0) {
        OV_ERROR(rc, "Failed to stamp recovery xattr on staged file: %s", stagename);
        priv->p_err = rc;
        int urc = hv_ulog_undo(priv, HV_UNDO_XATTR_FAIL, rc);
        return urc != 0 ? urc : rc;
    }
    cfs_id_t fgid, frev;
    memcpy(&fgid, &c->mp_id, sizeof(fgid));
    memcpy(&frev, &c->mp_rev, sizeof(frev));
    rc = hv_xfer2transient(srcfd, stagename, &fgid, &leid, is_zero(&lsmbeid) ? nullptr : &lsmbeid,
                           (hv_uftype_t)kind);
    if (rc != 0) {
        OV_ERROR(rc, "Move from stage to transient failed.");
        priv->p_err = rc;
        int urc = hv_ulog_undo(priv, HV_UNDO_RENAME_FAIL, rc);
        return urc != 0 ? urc : rc;
    }
    rc = hv_rfloc_add(&fgid, &frev, HV_RFLOC_TRANSIENT, txid, __FILE_NAME__, __LINE__);
    if (rc != 0) {
        // The engine stops taking changes; this one is undone so that its
        // locks go and the caller's error matches the journal.
        hv_set_opmode_rdonly(HV_OPA_MEMALLOC_ERROR);
        priv->p_err = rc;
        int urc = hv_ulog_undo(priv, HV_UNDO_RENAME_FAIL, rc);
        return urc != 0 ? urc : rc;
    }
    if (hv_gbuf_t *gb = uf->uf_gb) {
        // A read-only create that is not exclusive keeps no clone in the
        // SMB-transient area, so it cannot count as a reader (readers share
        // that clone, and unlock settles it): it is a pseudo open, as any
        // first read-only open is, until the client converts it.
        if (kind == HV_SMB_CREATE)
            gb->gb_smbpsdocnt++;
        else if (kind == HV_SMB_EXCL_CREATE)
            gb->gb_smbreaders++;
        else if (smb_rdwr(kind))
            gb->gb_smbwriters++;
        else if (kind == HV_SMB_UPDATE) {
            gb->gb_smbwriters--;
            hv_dec_gmap_refcnt(gidp, seqno, __FILE_NAME__, __LINE__);
        }
        // The open just counted takes over the hold (and its gid-map
        // references) that precommit took on the new buffer; its close
        // gives them back.
        if (uf->uf_gbhold) {
            OV_ASSERT(gb->gb_holdcnt > 0);
            gb->gb_holdcnt--;
            uf->uf_gbhold = false;
        }
    }
    if (apictx != nullptr)
        apictx->ctx_hovrel.hv_utxid = txid;
    hv_ulog_postcommit_phase1(priv);
    *gidp = fgid;
    if (smb_rdwr(kind)) {
        *eidp = lsmbeid;
        *pveid = leid;
    } else {
        *eidp = leid;
    }
    return 0;
}

int hv_api_upload_file(hv_api_ctx_t *apictx, hv_paths_t *paths, hv_paths_t *cpaths, char *stagename,
                       const hv_sha512_t *sha512, ov_u64 fsize, ov_u64 ino, cfs_id_t *gidp,
                       cfs_id_t *eidp, cfs_id_t *pveid, bool *isconflict, const ov_timespec *lmtime,
                       const cfs_id_t *lktoken, const cfs_id_t *drive_id, const char *procname)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    return hv_create_file(apictx, paths, cpaths, stagename, sha512, 0, fsize, ino, gidp, eidp,
                          pveid, isconflict, lmtime, lktoken, HV_REST_UPLOAD, HV_LOG_UPLOAD_FILE,
                          drive_id, procname);
}
