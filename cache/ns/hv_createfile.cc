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
    return hv_nsop_cache_parent(paths, vfs, vfs ? ENOENT : EACCES, &pinfo);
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

namespace {

// What one upload record carries from its checks to its commit.
struct Upload {
    Upload(hv_api_ctx_t *ctx, hv_paths_t *p, hv_paths_t *cp, char *stage, int k, int tx)
        : apictx(ctx), paths(p), cpaths(cp), stagename(stage), kind(k), txtype(tx),
          vfs(hv_nsop_is_vfs(ctx)), withc(cp != nullptr && cp->hvp_orig != nullptr)
    {}

    hv_api_ctx_t *apictx;
    hv_paths_t *paths;
    hv_paths_t *cpaths;
    char *stagename;
    const int kind;
    const int txtype;
    const bool vfs;    // a message-server client's request
    const bool withc;  // a conflict path was given
    hv_logpriv_t *priv = nullptr;
    hv_uflog_t *uf = nullptr;
    hv_mimo_t *m = nullptr;
    bool istmp = false;
    ov_size reclen = 0;
    cfs_id_t gid{}, leid{}, lsmbeid{};
    hv_log_typhdr_t typhdr{};
    int srcfd = -1;                // where the data comes from
    const char *srcdir = nullptr;  // the same, for the recovery record
    ov_u64 txid = 0;
    cfs_id_t fgid{};  // the file's group id as the record settles it
};

// The paths are sound and the operation is allowed on them.
int check_request(const Upload &u)
{
    int rc = hv_nsop_check_paths(u.paths);
    if (rc == 0 && u.withc)
        rc = hv_nsop_check_paths(u.cpaths);
    if (rc == 0)
        rc = hv_is_op_valid(u.paths->hvp_canon, u.txtype, false);
    if (rc != 0)
        OV_ERROR(rc, "%s file %s is not allowed",
                 u.txtype == HV_LOG_UPLOAD_FILE ? "upload" : "delta upload",
                 u.paths->hvp_orig ? u.paths->hvp_orig : "(null)");
    return rc;
}

// The record's private area, which takes the caller's path pair, and its
// change record, sized for the name the record will carry.
int open_record(Upload &u, ov_u64 seqno, const cfs_id_t *drive_id, const char *procname)
{
    u.priv = hv_nsop_priv_alloc(u.txtype);
    if (u.priv == nullptr) {
        OV_ERROR(ENOMEM, "Log private area memory alloc failure");
        return ENOMEM;
    }
    hv_uflog_t *uf = u.uf = hv_uflog_of(u.priv);
    hv_nsop_fill(u.priv, u.apictx, u.txtype, drive_id, procname);
    uf->uf_seqno = seqno;
    uf->uf_type = u.kind;
    hv_move_paths(&uf->uf_paths, u.paths);
    u.istmp = uf->uf_paths.hvp_istmp;

    const char *recpath = u.withc ? u.cpaths->hvp_orig : uf->uf_paths.hvp_orig;
    const ov_size mlen =
        std::min<ov_size>(strlen(last_component(recpath)) + 1, HV_NSOP_MIMO_NAMEMAX);
    // The record carries the conflict path when the update conflicts and the
    // file's own path otherwise: the room reserved must hold either.
    u.reclen =
        std::max(strlen(uf->uf_paths.hvp_orig), u.withc ? strlen(u.cpaths->hvp_orig) : 0) + 1;
    u.m = hv_mimo_get(mlen);
    if (u.m == nullptr) {
        OV_ERROR(ENOMEM, "Log private area initialization failure");
        hv_move_paths(u.paths, &uf->uf_paths);
        hv_nsop_priv_free(u.priv);
        return ENOMEM;
    }
    uf->uf_mvin = u.m;
    return 0;
}

// The version's ids by the kind of request: local entry ids made from the
// inode and the journal's youngest transaction, and for a read-write SMB
// create a second one for the clone the client writes.
int choose_ids(Upload &u, const cfs_id_t *gidp, const cfs_id_t *pveid, ov_u64 ino)
{
    ov_u64 yjid = 0, ytx = 0;
    if (hv_journal_t *j = hv_gctx->hvt_logs[HV_JOURNAL_ULOG])
        hv_journal_get_ytxids(j, &yjid, &ytx);
    switch (u.kind) {
    case HV_REST_UPLOAD:
        if (const int rc = hv_uftype2gid(u.kind, u.stagename, &u.gid); rc != 0) {
            OV_ERROR(rc, "no group id in stage name %s", u.stagename);
            hv_nsop_priv_free(u.priv);
            return rc;
        }
        hv_cfs_create_local_id(&u.leid, ino);
        break;
    case HV_SMB_CREATE:
    case HV_SMB_EXCL_CREATE:
        u.gid = *gidp;
        hv_cfs_create_local_id_v2(&u.leid, ino, ytx);
        u.lsmbeid = u.leid;
        break;
    case HV_SMB_CREATE_RDWR:
    case HV_SMB_EXCL_CREATE_RDWR:
        u.gid = *gidp;
        hv_cfs_create_local_id_v2(&u.leid, ino, ytx);
        hv_smb_create_local_id_v2(&u.lsmbeid, ino, ytx);
        break;
    default:
        u.gid = *gidp;
        hv_smb_create_local_id_v2(&u.leid, ino, ytx);
        break;
    }
    u.uf->uf_gid = u.gid;
    u.uf->uf_eid = u.leid;
    u.uf->uf_smbeid = u.lsmbeid;
    u.uf->uf_pveid = *pveid;
    return 0;
}

// Room in the user log, and the precommit that takes the parent and the
// file's buffer. EAGAIN is a create that lost a race: the open retries.
int reserve_record(Upload &u)
{
    int rc = hv_ulog_reserve(u.priv, u.reclen, &u.typhdr);
    if (rc != 0) {
        OV_ERROR(rc, "%s: ulog Reservation failure.", "hv_create_file");
        hv_nsop_priv_free(u.priv);
        return rc;
    }
    if ((rc = hv_ulog_precommit(u.priv)) != 0) {
        if (rc == EAGAIN)
            OV_INFO("open with O_CREAT race detected for %s, retrying open",
                    u.uf->uf_paths.hvp_orig);
        else
            OV_ERROR(rc, "Precommit failed");
        hv_ulog_dereserve(u.priv);
        hv_nsop_priv_free(u.priv);
        return rc;
    }
    return 0;
}

// The data's source: the stage, or for an SMB update the writer's clone,
// copied to the stage when readers keep it. Only the last writer uploads.
// True when this ends the request, with its result in *rc.
bool take_update_source(Upload &u, const cfs_id_t *gidp, ov_u64 seqno, int *rc)
{
    hv_uflog_t *uf = u.uf;
    u.srcfd = u.kind == HV_SMB_UPDATE ? hv_gctx->hvt_smbtrans_fd : hv_gctx->hvt_stage_fd;
    u.srcdir = u.kind == HV_SMB_UPDATE ? hv_gctx->hvt_smbtransient : hv_gctx->hvt_stage;
    if (u.kind != HV_SMB_UPDATE)
        return false;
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
        hv_ulog_dereserve(u.priv);
        hv_nsop_priv_free(u.priv);
        *rc = 0;
        return true;
    }
    u.gid = gb->gb_gid;
    u.leid = gb->gb_eid;
    uf->uf_gid = u.gid;
    uf->uf_eid = u.leid;
    hv_datapath(u.stagename, &u.gid, &u.leid);
    if (gb->gb_smbreaders + gb->gb_rcachecnt > 0) {
        // Readers keep the transient copy: the upload takes a clone.
        char smbtpath[HV_DATAPATH_BUFSZ];
        snprintf(smbtpath, sizeof(smbtpath), "%s", u.stagename);
        *rc = hv_smb_get_clone_stagename(u.stagename, HV_DATAPATH_BUFSZ, &u.gid);
        if (*rc != 0)
            OV_ERROR(*rc, "Could not get a clone stage name for %s", uf->uf_paths.hvp_orig);
        else
            *rc = hv_smb_clone_smbtrans(gb, &u.leid, smbtpath, u.stagename);
        if (*rc != 0) {
            // The precommit's holds go through the unlock slot.
            u.priv->p_err = *rc;
            hv_log_priv_deinit(u.priv);
            return true;
        }
        uf->uf_eid = u.leid;
        u.srcfd = hv_gctx->hvt_stage_fd;
        u.srcdir = hv_gctx->hvt_stage;
    }
    return false;
}

// A new entry in the parent, or on a conflict a copy beside the file under
// the conflict path. EEXIST when a conflict has no such path.
int make_new_entry(Upload &u, bool isconflict, const cfs_id_t *drive_id)
{
    hv_uflog_t *uf = u.uf;
    hv_mimo_t *m = u.m;
    cfs_path_t *c = m->m_cfp;
    memcpy(&c->mp_id, &u.gid, sizeof(u.gid));
    if (isconflict) {
        const char *cpath = u.cpaths && u.cpaths->hvp_orig ? u.cpaths->hvp_orig : nullptr;
        if (cpath == nullptr) {
            // Without a conflict path the stale update cannot be kept
            // apart from the newer version: refused, nothing journalled.
            OV_ERROR(EEXIST, "Conflict detected for %s without a conflict path",
                     uf->uf_paths.hvp_orig);
            u.priv->p_err = EEXIST;
            hv_move_paths(u.paths, &uf->uf_paths);
            hv_log_priv_deinit(u.priv);
            return EEXIST;
        }
        // Never taken as things stand: a message-server upload is never
        // a conflict (above). The alert and the desktop notice stay ready
        // for the day it may be.
        if (u.vfs) {
            ov_alert_t alert{"VFS_INTERNAL_CONFLICT", 3, false};
            OV_ALERT(&alert, "Conflict detected. Original path = %s, Conflict path = %s",
                     uf->uf_paths.hvp_orig, cpath);
            hv_post_alerts("VFS_INTERNAL_CONFLICT", 0, "ALERT", __LINE__, __FILE_NAME__,
                           "Conflict detected. Original path = %s, Conflict path = %s",
                           uf->uf_paths.hvp_orig, cpath);
            hv_dan_cnflct_cpy(drive_id ? drive_id->id : nullptr, cpath);
        }
        OV_WARN("Conflict detected. Original path = %s, Conflict path = %s", uf->uf_paths.hvp_orig,
                cpath);
        hv_move_paths(u.paths, &uf->uf_paths);
        hv_move_paths(&uf->uf_paths, u.cpaths);
        // A copy beside the file: it continues no earlier record.
        m->m_flags &= ~HV_MIMO_EXISTING;
        m->m_from = nullptr;
    }
    hv_cfp_set_name(c, last_component(uf->uf_paths.hvp_orig));
    c->mp_flags |= HV_CFP_FILE;
    m->m_pfid = uf->uf_pfb->fb_fid;
    m->m_state = HV_MSTATE_TRANSIENT;
    m->m_pveid = hv_zero_id;
    return 0;
}

// Arguments of the change record that come from the caller.
struct Version {
    cfs_id_t *pveid;
    ov_u64 fsize;
    const hv_sha512_t *sha512;
    const ov_timespec *lmtime;
    const cfs_id_t *lktoken;
};

// The change record of the new version: a conflict with a newer version
// told apart, the version's times, size, digest and ids, continuing the
// existing entry or making a new one.
int fill_change_record(Upload &u, const Version &v, bool *isconflict, const cfs_id_t *drive_id)
{
    hv_mimo_t *m = u.m;
    cfs_path_t *c = m->m_cfp;
    if (!is_zero(v.pveid) && (m->m_flags & HV_MIMO_EXISTING) &&
        m->m_state != HV_MSTATE_UPDATED_LNS && m->m_state != HV_MSTATE_LNS &&
        !hv_host.HvIsAllowedTmpFileBasenm_C(c->mp_name)) {
        *isconflict = hv_is_upload_conflict(m, v.pveid);
        // A message-server client keeps its own versions: never a conflict.
        if (u.vfs)
            *isconflict = false;
    }
    hv_cfp_fill_owner_info_ctx(c, u.apictx);
    ov_timespec now;
    ov_clock_gettime(CLOCK_REALTIME, &now);
    memcpy(&c->mp_cmtime, &now, sizeof(now));
    m->m_lmtime = v.lmtime ? *v.lmtime : now;
    c->mp_size = v.fsize;
    memcpy(&c->mp_checksum.ck_sha512, v.sha512, sizeof(*v.sha512));
    memcpy(&c->mp_rev, &u.leid, sizeof(u.leid));

    if ((m->m_flags & HV_MIMO_EXISTING) && !*isconflict) {
        memcpy(&u.gid, &c->mp_id, sizeof(u.gid));
        m->m_pveid = *v.pveid;
    } else if (const int rc = make_new_entry(u, *isconflict, drive_id); rc != 0) {
        return rc;
    }
    if (v.lktoken != nullptr)
        memcpy(m->m_ltk, v.lktoken, sizeof(m->m_ltk));
    if (u.istmp)
        m->m_flags |= HV_MIMO_TMPFILE;
    if (!(m->m_flags & HV_MIMO_ALT_SET)) {
        memcpy(&m->m_altgid, &c->mp_id, sizeof(cfs_id_t));
        memcpy(&m->m_alteid, &c->mp_rev, sizeof(cfs_id_t));
        m->m_altsize = c->mp_size;
    }
    if (smb_rdwr(u.kind)) {
        memcpy(&c->mp_rev, &u.leid, sizeof(u.leid));
        m->m_pveid = hv_zero_id;
    }
    char g[HV_UUID_STRLEN + 1], e[HV_UUID_STRLEN + 1], p[HV_UUID_STRLEN + 1];
    OV_DEBUG(0, "%s:%s:%d:%d gid:%s eid:%s pveid:%s", "hv_create_file", u.uf->uf_paths.hvp_orig,
             u.kind, u.txtype, hv_cfs_id_tostr(&u.uf->uf_gid, g), hv_cfs_id_tostr(&u.uf->uf_eid, e),
             hv_cfs_id_tostr(&u.uf->uf_pveid, p));
    return 0;
}

// The record added to the user log and made durable.
int journal_record(Upload &u)
{
    int rc = hv_ulog_add(u.priv, &u.typhdr, &u.txid);
    if (rc != 0)
        OV_ERROR(rc, "Failed to add upload file record to ulog");
    else if ((rc = hv_ulog_idflush(u.txid)) != 0)
        OV_ERROR(rc, "Failed to flush upload file record to ulog");
    if (rc != 0) {
        u.priv->p_err = rc;
        hv_log_priv_deinit(u.priv);
    }
    return rc;
}

// The journalled record's data: its recovery record stamped on the staged
// file (a read-write create's under the clone's id), the file moved into
// the transient store, and its location noted. A failure undoes the
// record.
int place_data(Upload &u)
{
    hv_mimo_t *m = u.m;
    cfs_path_t *c = m->m_cfp;
    if (smb_rdwr(u.kind)) {
        m->m_pveid = u.leid;
        m->m_alteid = u.leid;
        memcpy(&c->mp_rev, &u.lsmbeid, sizeof(u.lsmbeid));
    }
    int rc = hv_ulog_save_recvry_info(u.priv, u.stagename, u.srcdir);
    if (smb_rdwr(u.kind)) {
        memcpy(&c->mp_rev, &u.leid, sizeof(u.leid));
        m->m_pveid = hv_zero_id;
    }
    if (rc != 0) {
        OV_ERROR(rc, "Failed to stamp recovery xattr on staged file: %s", u.stagename);
        u.priv->p_err = rc;
        int urc = hv_ulog_undo(u.priv, HV_UNDO_XATTR_FAIL, rc);
        return urc != 0 ? urc : rc;
    }
    cfs_id_t frev;
    memcpy(&u.fgid, &c->mp_id, sizeof(u.fgid));
    memcpy(&frev, &c->mp_rev, sizeof(frev));
    rc = hv_xfer2transient(u.srcfd, u.stagename, &u.fgid, &u.leid,
                           is_zero(&u.lsmbeid) ? nullptr : &u.lsmbeid, (hv_uftype_t)u.kind);
    if (rc != 0) {
        OV_ERROR(rc, "Move from stage to transient failed.");
        u.priv->p_err = rc;
        int urc = hv_ulog_undo(u.priv, HV_UNDO_RENAME_FAIL, rc);
        return urc != 0 ? urc : rc;
    }
    rc = hv_rfloc_add(&u.fgid, &frev, HV_RFLOC_TRANSIENT, u.txid, __FILE_NAME__, __LINE__);
    if (rc != 0) {
        // The engine stops taking changes; this one is undone so that its
        // locks go and the caller's error matches the journal.
        hv_set_opmode_rdonly(HV_OPA_MEMALLOC_ERROR);
        u.priv->p_err = rc;
        int urc = hv_ulog_undo(u.priv, HV_UNDO_RENAME_FAIL, rc);
        return urc != 0 ? urc : rc;
    }
    return 0;
}

// An SMB request's open counted on the file's buffer (an update's close
// counted down), taking over the precommit's hold.
void count_smb_open(Upload &u, const cfs_id_t *gidp, ov_u64 seqno)
{
    hv_gbuf_t *gb = u.uf->uf_gb;
    if (gb == nullptr)
        return;
    // A read-only create that is not exclusive keeps no clone in the
    // SMB-transient area, so it cannot count as a reader (readers share
    // that clone, and unlock settles it): it is a pseudo open, as any
    // first read-only open is, until the client converts it.
    if (u.kind == HV_SMB_CREATE)
        gb->gb_smbpsdocnt++;
    else if (u.kind == HV_SMB_EXCL_CREATE)
        gb->gb_smbreaders++;
    else if (smb_rdwr(u.kind))
        gb->gb_smbwriters++;
    else if (u.kind == HV_SMB_UPDATE) {
        gb->gb_smbwriters--;
        hv_dec_gmap_refcnt(gidp, seqno, __FILE_NAME__, __LINE__);
    }
    // The open just counted takes over the hold (and its gid-map
    // references) that precommit took on the new buffer; its close
    // gives them back.
    if (u.uf->uf_gbhold) {
        OV_ASSERT(gb->gb_holdcnt > 0);
        gb->gb_holdcnt--;
        u.uf->uf_gbhold = false;
    }
}

}  // namespace

int hv_create_file(hv_api_ctx_t *apictx, hv_paths_t *paths, hv_paths_t *cpaths, char *stagename,
                   const hv_sha512_t *sha512, ov_u64 seqno, ov_u64 fsize, ov_u64 ino,
                   cfs_id_t *gidp, cfs_id_t *eidp, cfs_id_t *pveid, bool *isconflict,
                   const ov_timespec *lmtime, const cfs_id_t *lktoken, int uftype, int txtype,
                   const cfs_id_t *drive_id, const char *procname)
{
    OV_ASSERT(uftype >= HV_REST_UPLOAD && uftype <= HV_SMB_UPDATE);
    Upload u(apictx, paths, cpaths, stagename, uftype, txtype);
    *isconflict = false;
    int rc = check_request(u);
    if (rc == 0)
        rc = cache_parent(paths, u.vfs);
    if (rc == 0)
        rc = open_record(u, seqno, drive_id, procname);
    if (rc == 0)
        rc = choose_ids(u, gidp, pveid, ino);
    if (rc == 0)
        rc = reserve_record(u);
    if (rc != 0 || take_update_source(u, gidp, seqno, &rc))
        return rc;
    const Version v{pveid, fsize, sha512, lmtime, lktoken};
    if ((rc = fill_change_record(u, v, isconflict, drive_id)) != 0 ||
        (rc = journal_record(u)) != 0 || (rc = place_data(u)) != 0)
        return rc;
    count_smb_open(u, gidp, seqno);
    if (apictx != nullptr)
        apictx->ctx_hovrel.hv_utxid = u.txid;
    hv_ulog_postcommit_phase1(u.priv);
    *gidp = u.fgid;
    if (smb_rdwr(u.kind)) {
        *eidp = u.lsmbeid;
        *pveid = u.leid;
    } else {
        *eidp = u.leid;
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
