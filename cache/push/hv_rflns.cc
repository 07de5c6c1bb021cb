// The user-log steps of a cloud file renamed to a temporary name: the file
// leaves the cloud namespace, so the renamed name must not share the cloud
// object. Its data is copied (a clone where the file system has one) into
// the local namespace under a new group id; the cloud file itself goes only
// when the rename is pushed. The copy is made on a stage file first and
// renamed into the local namespace in one step, so a crash leaves either no
// copy or a whole one with its recovery record.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "hv_clone.h"
#include "hv_clonesrc.h"
#include "hv_ctx.h"
#include "hv_datadel.h"
#include "hv_datafs.h"
#include "hv_datafs_common.h"
#include "hv_gbupdt.h"
#include "hv_gfl.h"
#include "hv_gidmap.h"
#include "hv_nscreate.h"
#include "hv_nslog_int.h"
#include "hv_rcvry.h"
#include "hv_tunables.h"
#include "ov_fault.h"
#include "ov_logging_common.h"
#include "ov_platform.h"
#include "ov_sys.h"

namespace {

constexpr int GBU_CTX_NEW_IDS = 12;
constexpr ov_u32 CTYP_PARTIAL = 1, CTYP_BFULL = 2, CTYP_FULL = 3;
constexpr int PFSTATE_LOCAL = 1, PFSTATE_CLOUD = 3;

// The answer picks where the file's data is read from: the open writer's copy in the transient
// area, or the copy filed under the cloud ids. hv_log_precommit_cns2lns opens the source by it and
// hv_log_postcommit0_cns2lns builds the source path by it again, so the answer must not change in
// between, or base directory and file name would belong to different copies.
bool smb_busy(const hv_gbuf_t *gb)
{
    return gb != nullptr && gb->gb_smbreaders + gb->gb_smbwriters + gb->gb_rcachecnt > 0;
}

// gbu_curgb counts for something only under a lock context; with gbu_lkctx 0 callers get null,
// which smb_busy takes as not busy.
hv_gbuf_t *own_gb(hv_rflog_t *rf)
{
    return rf->rf_gbulk.gbu_lkctx != 0 ? rf->rf_gbulk.gbu_curgb : nullptr;
}

int parent_state(const hv_fbuf_t *fb)
{
    return fb != nullptr && (fb->fb_flags.load() & HV_FB_LOCAL) ? PFSTATE_LOCAL : PFSTATE_CLOUD;
}

// Each descriptor goes back to -1, so a second call closes nothing and hv_log_rflns_abandon can
// tell a prepared copy from one already made or given up.
void close_fds(hv_rflog_t *rf)
{
    for (int *fd : {&rf->rf_c2l_srcfd, &rf->rf_c2l_dstfd}) {
        if (*fd >= 0)
            ov_close(*fd);
        *fd = -1;
    }
}

std::string join(const char *base, const char *rel) { return std::string(base) + "/" + rel; }

struct Names {
    char sdp[HV_DATAPATH_BUFSZ], ddp[HV_DATAPATH_BUFSZ], stage[HV_DATAPATH_BUFSZ];
};

}  // namespace

void hv_log_rflns_init(hv_logpriv_t *priv)
{
    hv_rflog_t *rf = hv_rflog_of(priv);
    // 0 is a valid descriptor, so -1 has to stand for none; a record left zeroed would make
    // hv_log_rflns_abandon close descriptor 0.
    rf->rf_c2l_srcfd = rf->rf_c2l_dstfd = -1;
    // hv_log_undo_rename_file reads a base that is not null as the sign that a copy was prepared,
    // even with no buffer locked.
    rf->rf_c2l_srcbase = nullptr;
}

void hv_log_rflns_abandon(hv_logpriv_t *priv)
{
    hv_rflog_t *rf = hv_rflog_of(priv);
    if (rf->rf_c2l_srcfd < 0 && rf->rf_c2l_dstfd < 0)
        return;
    // Descriptors still open: the copy was prepared on the stage and never
    // made, so the staged file is nobody's.
    close_fds(rf);
    // m_dgid alone yields the stage name, so nothing else has to be remembered; a null id means no
    // name was chosen yet. ENOENT is no error, as the source can be open before the stage file
    // exists.
    const hv_mimo_t *o = rf->rf_mvout;
    char stage[HV_DATAPATH_BUFSZ];
    if (o != nullptr && !hv_cfs_id_is_null(&o->m_dgid) &&
        hv_smb_get_clone_stagename(stage, sizeof(stage), &o->m_dgid) == 0 &&
        ov_unlinkat(hv_gctx->hvt_stage_fd, stage, 0) != 0 && errno != ENOENT)
        OV_ERROR(errno, "Deleting %s failed", stage);
}

// Prepares the copy before the rename is committed: both moves get their ids, source and stage
// file are opened, and the descriptors wait in the rename's log state for
// hv_log_postcommit0_cns2lns. On failure an errno comes back, and what was opened or staged by
// then is given up through hv_log_rflns_abandon.
int hv_log_precommit_cns2lns(hv_logpriv_t *priv, hv_mimo_t *look, const cfs_id_t *lnsgid)
{
    hv_rflog_t *rf = hv_rflog_of(priv);
    hv_mimo_t *out = rf->rf_mvout, *in = rf->rf_mvin;
    // The move-out keeps the cloud id in its path record and the new id in m_dgid, while the
    // move-in's path record takes the new id. Both must be set before the paths below are built:
    // the source path comes from the move-out's record, the destination path from the move-in's.
    out->m_dgid = *lnsgid;
    in->m_cfp->mp_id = *lnsgid;
    Names n;
    hv_datapath(n.sdp, &out->m_cfp->mp_id, &out->m_cfp->mp_rev);
    hv_datapath(n.ddp, &in->m_cfp->mp_id, &in->m_cfp->mp_rev);
    int rc = hv_datapath_create_folders(hv_gctx->hvt_lns_fd, n.ddp, -1);
    if (rc != 0) {
        OV_ERROR(rc, "Folder creation for %s in LNS failed", n.ddp);
        return rc;
    }
    if ((rc = hv_smb_get_clone_stagename(n.stage, sizeof(n.stage), lnsgid)) != 0) {
        OV_ERROR(rc, "Cannot generate staging file name");
        return rc;
    }
    const std::string stagepath = join(hv_gctx->hvt_stage, n.stage);
    if (ov_create_dst_before_clone) {
        int fd = ov_openat(hv_gctx->hvt_stage_fd, n.stage, O_RDWR | O_CREAT, 0644);
        if (fd < 0) {
            rc = errno;
            OV_ERROR(rc, "Could not create %s as dst for clone", stagepath.c_str());
            return rc;
        }
        rf->rf_c2l_dstfd = fd;
    }
    // The open writer's own copy is the newest data of the file.
    hv_gbuf_t *gb = own_gb(rf);
    const char *base;
    int basefd;
    ov_u32 ctyp;
    char srcdp[HV_DATAPATH_BUFSZ];
    if (smb_busy(gb)) {
        hv_datapath(srcdp, &gb->gb_gid, &gb->gb_eid);
        base = hv_gctx->hvt_smbtransient;
        basefd = hv_gctx->hvt_smbtrans_fd;
        const ov_u32 f = gb->gb_flags.load();
        // A buffer with HV_GB_BMHDL and HV_GB_CLONE_PARTIAL gives 1, one with HV_GB_BMHDL alone
        // gives 2, and one without HV_GB_BMHDL gives 3 whatever the partial flag says.
        ctyp =
            (f & HV_GB_BMHDL) ? ((f & HV_GB_CLONE_PARTIAL) ? CTYP_PARTIAL : CTYP_BFULL) : CTYP_FULL;
    } else {
        hv_clonesrc_t cs{};
        rc = hv_clone_srcdisp(rf->rf_renlk.re_spfb, rf->rf_spaths.hvp_canon, look, nullptr, &cs,
                              HV_CLONE_CTX_LNS);
        if (rc != 0) {
            OV_ERROR(rc, "Failed to determine source location for clone during CNS2LNS rename");
            hv_log_rflns_abandon(priv);
            return rc;
        }
        memcpy(srcdp, n.sdp, sizeof(srcdp));
        base = cs.csrc_base;
        basefd = cs.csrc_basefd;
        ctyp = cs.csrc_ctyp;
    }
    // Both moves carry the type because the push asks either one: hv_clog_new_cns2lns looks at the
    // move-out, the upload case of hv_clog_rf_prepush at the move-in, and type 1 sends the file
    // through the diff upload.
    out->m_ctyp = in->m_ctyp = ctyp;
    rf->rf_c2l_srcfd = ov_openat(basefd, srcdp, O_RDONLY, 0);
    if (rf->rf_c2l_srcfd < 0) {
        rc = errno;
        OV_ERROR(rc, "Could not open %s/%s as the clone source", base, srcdp);
        hv_log_rflns_abandon(priv);
        return rc;
    }
    rf->rf_ctype = (int)ctyp;
    rf->rf_c2l_srcbase = const_cast<char *>(base);
    if (!ov_create_dst_before_clone) {
        const std::string src = join(base, srcdp);
        if (ov_native_copy_file(-1, rf->rf_c2l_srcfd, stagepath.c_str(), src.c_str()) != 0) {
            rc = errno;
            OV_ERROR(rc, "Could not create clone %s from src %s", stagepath.c_str(), src.c_str());
            hv_log_rflns_abandon(priv);
            return rc;
        }
        int fd = ov_openat(hv_gctx->hvt_stage_fd, n.stage, O_RDWR, 0);
        if (fd < 0) {
            rc = errno;
            OV_ERROR(rc, "Could not open %s clone", stagepath.c_str());
            ov_unlinkat(hv_gctx->hvt_stage_fd, n.stage, 0);
            hv_log_rflns_abandon(priv);
            return rc;
        }
        rf->rf_c2l_dstfd = fd;
    }
    return 0;
}

// Makes the copy once the rename has a transaction id, in an order that matters: recovery record
// on the stage file, data, rename into the local namespace, then the id maps. Failures set reason
// 5, or 2 for the transient copy's id, and hv_log_undo_rename_file removes the copy for just these
// two.
int hv_log_postcommit0_cns2lns(hv_logpriv_t *priv, ov_u64 txid, int *undo_reasonp)
{
    hv_rflog_t *rf = hv_rflog_of(priv);
    hv_mimo_t *out = rf->rf_mvout, *in = rf->rf_mvin;
    hv_gbuf_t *gb = own_gb(rf);
    const cfs_id_t lnsgid = out->m_dgid;
    Names n;
    if (smb_busy(gb))
        hv_datapath(n.sdp, &gb->gb_gid, &gb->gb_eid);
    else
        hv_datapath(n.sdp, &out->m_cfp->mp_id, &out->m_cfp->mp_rev);
    hv_datapath(n.ddp, &in->m_cfp->mp_id, &in->m_cfp->mp_rev);
    auto fail = [&](int rc, int reason) {
        *undo_reasonp = reason;
        close_fds(rf);
        return rc;
    };
    int rc = hv_smb_get_clone_stagename(n.stage, sizeof(n.stage), &lnsgid);
    if (rc != 0) {
        OV_ERROR(rc, "Cannot generate stage file name");
        return fail(rc, 5);
    }
    const std::string src = join(rf->rf_c2l_srcbase, n.sdp);
    const std::string stage = join(hv_gctx->hvt_stage, n.stage);
    // What the recovery program needs to find the copy's place if the
    // engine never gets to push the rename.
    const cfs_path_t *c = in->m_cfp;
    hv_rcvry_xattr_t x{};
    x.rcvry_pfid = in->m_pfid;
    x.rcvry_spfid = out->m_pfid;
    x.rcvry_sgid = out->m_cfp->mp_id;
    x.rcvry_gid = c->mp_id;
    x.rcvry_eid = c->mp_rev;
    x.rcvry_pveid = in->m_pveid;
    x.rcvry_altgid = in->m_altgid;
    x.rcvry_alteid = in->m_alteid;
    x.rcvry_altsize = c->mp_size;
    x.rcvry_pfstate = (ov_u32)parent_state(rf->rf_renlk.re_dpfb);
    x.rcvry_gstate = HV_MSTATE_LNS;
    x.rcvry_uid = (ov_u32)c->mp_uid;
    snprintf(x.rcvry_usernm, sizeof(x.rcvry_usernm), "%.*s", (int)sizeof(x.rcvry_usernm) - 1,
             c->mp_username);
    x.rcvry_txid = x.rcvry_otxid = txid;
    hv_cftime_t ct;
    memcpy(&ct, &c->mp_cmtime, sizeof(ct));
    x.rcvry_optime.tv_sec = ct.tv_sec;
    x.rcvry_optime.tv_nsec = ct.tv_nsec;
    x.rcvry_lmtime = in->m_lmtime;
    x.rcvry_path = rf->rf_dpaths.hvp_orig;
    if ((rc = hv_rcvry_set_xattr(stage.c_str(), &x)) != 0) {
        OV_ERROR(rc, "Failed to set xattr on staging file %s", stage.c_str());
        return fail(rc, 5);
    }
    hv_bmid_t bmid{};
    bmid.bid_gid = c->mp_id;
    bmid.bid_eid = c->mp_rev;
    hv_cloneop_t cop{};
    cop.cop_dstfd = rf->rf_c2l_dstfd;
    cop.cop_dstpath = stage.c_str();
    cop.cop_dstbmid = &bmid;
    cop.cop_srcfd = rf->rf_c2l_srcfd;
    cop.cop_srcpath = src.c_str();
    cop.cop_ctype = (ov_u32)rf->rf_ctype;
    if ((rc = hv_clone_file(gb, &cop, HV_CLONE_CTX_LNS)) != 0) {
        OV_ERROR(rc, "Failed to clone %s to staging", src.c_str());
        return fail(rc, 5);
    }
    // From here the copy is tracked by name alone: with the descriptors at -1 hv_log_rflns_abandon
    // does nothing, and the undo unlinks the file in the local namespace or on the stage.
    close_fds(rf);
    if (ov_renameat(hv_gctx->hvt_stage_fd, n.stage, hv_gctx->hvt_lns_fd, n.ddp) != 0) {
        rc = errno;
        OV_ERROR(rc, "Renaming %s->%s failed", n.stage, n.ddp);
        return fail(rc, 5);
    }
    if (int e = OV_CRASH_POINT(HV_CP_RF_C2L_COPIED))
        return fail(e, 5);
    rc = hv_eidmap_dup_entry(&out->m_cfp->mp_id, &out->m_cfp->mp_rev, &c->mp_id, &c->mp_rev,
                             __FILE_NAME__, __LINE__);
    // ENOENT means there was no entry to duplicate, which is no failure; another error undoes the
    // rename although the copy is already in place.
    if (rc != 0 && rc != ENOENT) {
        OV_ERROR(rc, "Unexpected error while trying to duplicate EIDMAP entries during CNS2LNS "
                     "rename");
        return fail(rc, 5);
    }
    if (smb_busy(gb)) {
        hv_bmid_t nb{};
        nb.bid_gid = lnsgid;
        if ((rc = hv_clone_update_id(gb, &nb)) != 0) {
            OV_ERROR(rc, "Updating gid on clone failed");
            return fail(rc, 2);
        }
    }
    return 0;
}

int hv_log_postcommit0_smbclones(hv_logpriv_t *priv, int *undo_reasonp)
{
    hv_rflog_t *rf = hv_rflog_of(priv);
    hv_gbupdt_lock_t *g = &rf->rf_gbulk;
    const int ctx = (int)g->gbu_lkctx;
    if (ctx == 0)
        return 0;
    hv_gbuf_t *gb = g->gbu_curgb, *dgb = g->gbu_dstgb;
    int rc;
    // An overwriting rename first removes the transient copy of the file being replaced. rc gets
    // its value in the condition's last part, so it is read only after the delete was tried.
    if ((ctx == HV_RF_CTX_OVER || ctx == HV_RF_CTX_C2L_OVER) && smb_busy(dgb) &&
        (rc = hv_smbtransient_del_file(&dgb->gb_gid, &dgb->gb_eid)) != 0) {
        OV_ERROR(rc, "Unlinking destination clone failed.");
        *undo_reasonp = 4;
        return rc;
    }
    if (smb_busy(gb)) {
        const bool c2l = ctx == HV_RF_CTX_C2L_NEW || ctx == HV_RF_CTX_C2L_OVER;
        const hv_fbuf_t *dpfb = rf->rf_renlk.re_dpfb;
        rc = hv_smbtransient_update_xattr(
            ctx, &gb->gb_gid, &gb->gb_eid, c2l ? &rf->rf_mvout->m_dgid : nullptr,
            rf->rf_dpaths.hvp_orig, &dpfb->fb_fid, parent_state(dpfb), priv->p_txnp->tx_id, false);
        if (rc != 0) {
            OV_ERROR(rc, "Failed to update the xattr on smbtrans clone");
            *undo_reasonp = 3;
            return rc;
        }
    }
    return 0;
}

// Runs after the commit, so failures are logged and not undone. The order counts: the cloud lock
// is released while the buffer still carries the old group id, then the buffer moves to the new
// one, then the old id is mapped to the copy.
void hv_log_postcommit_cns2lns(hv_logpriv_t *priv)
{
    hv_rflog_t *rf = hv_rflog_of(priv);
    hv_mimo_t *out = rf->rf_mvout != nullptr ? rf->rf_mvout : priv->p_txnp->tx_mvout;
    hv_gbupdt_lock_t *g = &rf->rf_gbulk;
    hv_gbuf_t *gb = g->gbu_lkctx != 0 ? g->gbu_curgb : nullptr;
    const cfs_id_t ogid = out->m_cfp->mp_id, eid = out->m_cfp->mp_rev, lnsgid = out->m_dgid;
    // The alternative manager keeps its own locks, but a lease still holds
    // the cloud file lock; it goes with the old group id.
    if (gb != nullptr && (out->m_state == HV_MSTATE_UPDATED || out->m_state == HV_MSTATE_DCFS) &&
        (!hv_xlm_enabled || gb->gb_gfl->gfl_state != HV_GFL_NONE))
        hv_gfl_unlock(gb, true);
    // fetch_add returns the old value: a counter at 41 becomes 42, and seq is 42 too.
    const ov_u64 seq = hv_gctx->hvt_seqno.fetch_add(1) + 1;
    if (gb != nullptr) {
        int rc = hv_gb_update_ids(g, &lnsgid, &eid, rf->rf_dpaths.hvp_orig, GBU_CTX_NEW_IDS);
        if (rc != 0)
            OV_ERROR(rc, "Failed to move gbuf of %s to %s", rf->rf_spaths.hvp_canon,
                     rf->rf_dpaths.hvp_canon);
    }
    // One plus the buffer's use counts: two readers and one hold give 1 + 2 + 1 = 4, and no buffer
    // gives 1.
    int refcnt = 1;
    if (gb != nullptr)
        refcnt += (int)(gb->gb_smbprefcnt + gb->gb_smbpsdocnt + gb->gb_smbreaders +
                        gb->gb_smbwriters + gb->gb_holdcnt + gb->gb_rcachecnt);
    hv_gmap_bkt_t *b = hv_gmap_hash(&ogid);
    ov::WriteGuard wg(&b->gm_rwlock);
    int rc = hv_addgid2gmbkt(&ogid, &lnsgid, &eid, seq, priv->p_txnp->tx_id, refcnt,
                             &priv->p_txnp->tx_gmslot);
    if (rc != 0)
        OV_ERROR(rc, "Failed to map the group id of %s to its local copy", rf->rf_spaths.hvp_canon);
}

// Takes back what the post-commit steps did on disk. A copy whose descriptors are still open is
// dropped by hv_log_rflns_abandon for any reason code; the rest runs for reasons 2 and 5, the ones
// hv_log_postcommit0_cns2lns gives.
void hv_log_undo_rename_file(hv_logpriv_t *priv)
{
    hv_rflog_t *rf = hv_rflog_of(priv);
    const int reason = priv->p_err;
    hv_log_rflns_abandon(priv);
    if (reason != 2 && reason != 5)
        return;
    hv_mimo_t *out = rf->rf_mvout, *in = rf->rf_mvin;
    bool failed = false;
    // A copy can exist when a new group id was assigned and either the lock context is a
    // cloud-to-local one or a source base was recorded, which covers renames without a buffer.
    if (out != nullptr && in != nullptr && !hv_cfs_id_is_null(&out->m_dgid) &&
        (rf->rf_gbulk.gbu_lkctx == HV_RF_CTX_C2L_NEW ||
         rf->rf_gbulk.gbu_lkctx == HV_RF_CTX_C2L_OVER || rf->rf_c2l_srcbase != nullptr)) {
        Names n;
        hv_datapath(n.ddp, &in->m_cfp->mp_id, &in->m_cfp->mp_rev);
        const bool staged = hv_smb_get_clone_stagename(n.stage, sizeof(n.stage), &out->m_dgid) == 0;
        // The rename did not happen: no copy of it may stay behind, neither
        // in the local namespace nor half made on the stage.
        if (ov_unlinkat(hv_gctx->hvt_lns_fd, n.ddp, 0) != 0 && errno != ENOENT) {
            // If the file cannot be deleted from the local namespace, moving it to the stage under
            // its stage name is enough to take it out of there. The undo counts as failed when
            // that is impossible too.
            if (!staged ||
                ov_renameat(hv_gctx->hvt_lns_fd, n.ddp, hv_gctx->hvt_stage_fd, n.stage) != 0) {
                OV_ERROR(errno, "Deleting %s failed", n.ddp);
                failed = true;
            }
        } else if (staged && ov_unlinkat(hv_gctx->hvt_stage_fd, n.stage, 0) != 0 &&
                   errno != ENOENT) {
            OV_ERROR(errno, "Deleting %s failed", n.stage);
            failed = true;
        }
    }
    hv_gbuf_t *gb = own_gb(rf);
    if (!failed && smb_busy(gb)) {
        const hv_fbuf_t *spfb = rf->rf_renlk.re_spfb;
        int rc = hv_smbtransient_update_xattr((int)rf->rf_gbulk.gbu_lkctx, &gb->gb_gid, &gb->gb_eid,
                                              nullptr, rf->rf_spaths.hvp_orig, &spfb->fb_fid,
                                              parent_state(spfb), 0, true);
        if (rc != 0) {
            OV_ERROR(rc, "Resetting xattr failed on smbtrans file");
            failed = true;
        }
    }
    // Going on would leave the disk showing a rename that was undone, so the process stops
    // instead.
    if (failed)
        OV_FATAL(0, "Exiting HV as it cannot undo mdfs operations of RF txn");
}
