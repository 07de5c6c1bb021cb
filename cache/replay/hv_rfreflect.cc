// The reflect of a file rename: the effects on SMB clones that a stop can
// cut short (the clone's recovery record and the in-memory list of them, the
// file buffer's identity and name, a clone the rename replaced) and, for a
// cloud file renamed to a temporary name that stays local, the copy of its
// data into the local-namespace area under its new ids.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "hv_clone.h"
#include "hv_ctx.h"
#include "hv_datadel.h"
#include "hv_datafs.h"
#include "hv_datastat.h"
#include "hv_fbrec.h"
#include "hv_gbuf.h"
#include "hv_gbupdt.h"
#include "hv_host.h"
#include "hv_id.h"
#include "hv_nscreate.h"
#include "hv_rcvry.h"
#include "hv_reflect.h"
#include "hv_reflect_int.h"
#include "ov_logging_common.h"
#include "ov_platform.h"
#include "ov_sys.h"
#include "ov_utf8.h"

using namespace hvreflect;

namespace {

// Replays a logged file rename in three stages. hv_logreplay_reflect_rf sorts the rename into a
// context number from the two names and from whether a replaced clone is still cached, and hands
// that number to the updates that follow. It then holds the source clone while the recovery record
// and the in-memory list move to the new name. A cloud file renamed to a temporary name goes
// through hv_logreplay_reflect_cns2lns instead of the list update, which builds the copy in the
// stage area and renames it into place. The cached buffer changes last, in
// hv_logreplay_reflect_rf_gbupdt, and only when the earlier stages returned 0.
unsigned long long U(ov_u64 v) { return (unsigned long long)v; }

// Must be called straight after the failed call, before anything else can change errno. A zero
// errno becomes EIO, because callers read 0 as success and would otherwise lose the failure.
int sys_err() { return errno ? errno : EIO; }

// Rename contexts.
constexpr int kPlain = 2, kPlainOverDst = 3, kToLns = 4, kToLnsOverDst = 5, kNameOnly = 11;

// Yields 1 for a folder flagged local and 3 for others, never 0. hv_logreplay_reflect_rf relies on
// that: a dpstate of 0 there means the state is still unknown.
ov_u32 state_of(const hv_fbuf_t *pfb) { return (pfb->fb_flags.load() & HV_FB_LOCAL) ? 1 : 3; }

// Both paths of a rename record, checked; false when either is refused.
bool paths_of(const hv_txn_t *t, const hv_log_rfhdr_t **rfp, const char **sp, const char **dp)
{
    // The two paths lie back to back behind the header, so the second offset depends on the first
    // length: with rf_slen 10 the destination is read at sizeof(*rf) + 10. Each step runs only if
    // the one before gave a pointer. On a false return *rfp may be null, so callers test the
    // result before using it.
    const hv_log_rfhdr_t *rf = rec<hv_log_rfhdr_t>(t);
    *rfp = rf;
    *sp = rf ? path_at(t, sizeof(*rf), rf->rf_slen) : nullptr;
    *dp = *sp ? path_at(t, sizeof(*rf) + rf->rf_slen, rf->rf_dlen) : nullptr;
    return *dp != nullptr;
}

// A cloud-to-local rename of a file no SMB client holds: its data is where
// the record's state puts it, unless a later step already took it.
int reflect_c2l_unopened(hv_txn_t *t, const hv_log_rfhdr_t *rf)
{
    int src_rc;
    // The same choice of place as in hv_logreplay_reflect_cns2lns: states 1 and 2 are looked up in
    // the transient area, others by content type, 1 in blkfs and the rest in dcfs. Change both
    // together, or this test would vouch for a file the copy does not open.
    if (rf->rf_state == 1 || rf->rf_state == 2)
        src_rc = hv_transient_stat(&rf->rf_gid, &rf->rf_eid, false);
    else
        src_rc = rf->rf_ctyp == 1 ? hv_blkfs_stat(&rf->rf_gid, &rf->rf_eid)
                                  : hv_dcfs_stat(&rf->rf_gid, &rf->rf_eid);
    // Missing source data matters only if the local-namespace copy is missing too. When the copy
    // exists, the call below skips the copying and still duplicates the id map entry.
    if (src_rc != 0 && hv_lns_stat(&rf->rf_ngid, &rf->rf_neid) != 0) {
        char g[HV_UUID_STRLEN + 1];
        OV_ERROR(src_rc,
                 "logreplay reflect rf txn - %llu:%llu no data of %s (state %u) to copy into "
                 "the local namespace",
                 U(t->tx_id), U(t->tx_oid), hv_cfs_id_tostr(&rf->rf_gid, g),
                 (unsigned)rf->rf_state);
        // The loss is logged with the lookup's error, but the caller gets 0 and the reflect of
        // this record counts as done.
        return 0;
    }
    // A null clone makes the callee take the ids from the record and rules out its fallback to the
    // SMB area, which needs a held clone.
    int rc = hv_logreplay_reflect_cns2lns(t, rf, nullptr);
    if (rc != 0)
        OV_ERROR(rc, "logreplay reflect rf txn - %llu:%llu CNS2LNS lookup clone creation failed.",
                 U(t->tx_id), U(t->tx_oid));
    return rc;
}

}  // namespace

// A return of 0 means either that the rename is reflected or that it was parked; only
// HV_TXN_PARKED tells the two apart. The destination is examined before the source because the
// context and the folder state must be settled before the recovery record is written.
int hv_logreplay_reflect_rf(hv_txn_t *t, hs_ctx_t *, ov_u64)
{
    const hv_log_rfhdr_t *rf;
    const char *spath, *dpath;
    if (!paths_of(t, &rf, &spath, &dpath))
        return refuse_path("rf", t);
    hv_ctx_t *c = hv_gctx;
    // True in one direction only: from an ordinary name to a temporary one. Temporary to temporary
    // and temporary to ordinary keep the plain contexts.
    const bool c2l = !hv_host.HvIsAllowedTmpFile_C(spath) && hv_host.HvIsAllowedTmpFile_C(dpath);
    int ctx;
    ov_u32 dpstate = 0;
    cfs_id_t dgid{}, deid{};
    bool have_dst = false;
    // A null destination id means the rename replaced nothing. With an id, the clone must also
    // still be cached to count: a cloud file renamed to a temporary name gets 5 when that clone is
    // found and 4 when it is not.
    if (hv_cfs_id_is_null(&rf->rf_dgid)) {
        OV_DEBUG(0, "logreplay reflect rf txn - %llu: %llu, dest did not exist", U(t->tx_id),
                 U(t->tx_oid));
        ctx = c2l ? kToLns : kPlain;
    } else {
        hv_gbpfb_lock_t lk{};
        if (hv_getgbpfb_bygid(&lk, &rf->rf_dgid, c->hvt_seqno.load(), 0, 0, __FILE_NAME__,
                              __LINE__) != nullptr) {
            hv_gbuf_t *gb = lk.gbp_gb;
            // Copied while the buffer is locked, since gb must not be used after hv_putgbpfb. The
            // copies are what the buffer update at the end receives.
            dgid = gb->gb_gid;
            deid = gb->gb_eid;
            have_dst = true;
            dpstate = state_of(lk.gbp_pfb);
            OV_ASSERT(((gb->gb_smbwriters)));
            hv_putgbpfb(&lk);
            ctx = c2l ? kToLnsOverDst : kPlainOverDst;
        } else {
            OV_DEBUG(0, "logreplay reflect rf txn - %llu: %llu, dest clone did not exist",
                     U(t->tx_id), U(t->tx_oid));
            ctx = c2l ? kToLns : kPlain;
        }
    }
    // The folder is fetched only if the replaced clone gave no state and the rename crosses
    // folders. For a rename inside one folder dpstate stays 0 here and is filled from the source
    // clone's parent further down.
    if (dpstate == 0 && hv_cfs_id_compare(&rf->rf_spfid, &rf->rf_dpfid) != 0) {
        hv_fbuf_t *dpfb = hv_getfb_byfid(&rf->rf_dpfid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
        if (dpfb == nullptr) {
            // The destination folder is not cached. Parking happens before the source clone is
            // locked and before anything is written, so there is nothing to undo.
            t->tx_flags |= HV_TXN_PARKED;
            return 0;
        }
        dpstate = state_of(dpfb);
        hv_putfb(dpfb, __FILE_NAME__, __LINE__);
    }
    hv_gbpfb_lock_t slk{};
    if (hv_getgbpfb_bygid(&slk, &rf->rf_gid, c->hvt_seqno.load(), 0, 0, __FILE_NAME__, __LINE__) ==
        nullptr) {
        OV_DEBUG(0, "logreplay reflect rf txn - %llu: %llu, src clone did not exist", U(t->tx_id),
                 U(t->tx_oid));
        // No clone to follow, but the local-namespace copy is the rename's
        // own effect, not a clone's: a stop between the record and the copy
        // would leave the renamed file naming data nobody made.
        return c2l ? reflect_c2l_unopened(t, rf) : 0;
    }
    hv_gbuf_t *gb = slk.gbp_gb;
    int rc = 0;
    bool gbupdt = false;
    // An entry still listed under the old path shows that this rename has not been reflected yet.
    // Without one a plain rename is skipped whole, buffer update included, which makes a second
    // run harmless. A cloud-to-local rename goes on regardless, as its copy may still have to be
    // made.
    if (hv_rcvry_find_xattr_bypath(&c->hvt_xattrhd, spath) != nullptr || c2l) {
        gbupdt = true;
        if (dpstate == 0)
            dpstate = state_of(slk.gbp_pfb);
        const bool lns = ctx == kToLns || ctx == kToLnsOverDst;
        char g[HV_UUID_STRLEN + 1], e[HV_UUID_STRLEN + 1];
        // The recovery record is updated before the list. If this fails, the list keeps the old
        // path, and the lookup above would find the entry on another run. The new id is passed
        // only for the two local contexts; the others send null because a plain rename leaves the
        // clone's id alone.
        rc = hv_smbtransient_update_xattr(ctx, &gb->gb_gid, &gb->gb_eid,
                                          lns ? &rf->rf_ngid : nullptr, dpath, &rf->rf_dpfid,
                                          (int)dpstate, t->tx_oid, false);
        if (rc != 0) {
            OV_ERROR(rc,
                     "logreplay reflect rf txn - %llu:%llu smbtransient rename for %s.%s failed.",
                     U(t->tx_id), U(t->tx_oid), hv_cfs_id_tostr(&gb->gb_gid, g),
                     hv_cfs_id_tostr(&gb->gb_eid, e));
        } else if (c2l) {
            // The clone is still locked here, and the callee needs that: it reads the clone's ids
            // and may lower its writer count.
            if ((rc = hv_logreplay_reflect_cns2lns(t, rf, gb)) != 0)
                OV_ERROR(
                    rc,
                    "logreplay reflect rf txn - %llu:%llu CNS2LNS lookup clone creation failed.",
                    U(t->tx_id), U(t->tx_oid));
        } else if ((rc = hv_rcvry_update_xattr_bypath(ctx, &c->hvt_xattrhd, spath, dpath,
                                                      &rf->rf_dpfid, nullptr, dpstate,
                                                      t->tx_oid)) != 0) {
            OV_ERROR(
                rc,
                "logreplay reflect rf txn - %llu:%llu updating in-core xattr list failed for %s.%s",
                U(t->tx_id), U(t->tx_oid), hv_cfs_id_tostr(&gb->gb_gid, g),
                hv_cfs_id_tostr(&gb->gb_eid, e));
        }
    } else {
        OV_DEBUG(0, "logreplay reflect rf txn - %llu: %llu, src clone already updatd", U(t->tx_id),
                 U(t->tx_oid));
    }
    // Released before the buffer update, which takes the rename lock and the buffer lock itself.
    // After a failure that update is skipped, so the buffer does not run ahead of the recovery
    // record.
    hv_putgbpfb(&slk);
    if (rc == 0 && gbupdt)
        rc = hv_logreplay_reflect_rf_gbupdt(t, ctx, have_dst ? &dgid : nullptr,
                                            have_dst ? &deid : nullptr);
    return rc;
}

// Picks the source, copies it unless the copy is already there, then duplicates the id map entry.
// A file gets its final name only by the rename at the end of the copy, so one found under the new
// ids is taken as complete. That makes it possible to run this again after a stop at any of these
// steps.
int hv_logreplay_reflect_cns2lns(hv_txn_t *t, const hv_log_rfhdr_t *rf, hv_gbuf_t *gb)
{
    const char *spath, *dpath;
    const hv_log_rfhdr_t *r;
    // The header passed in must be the transaction's own; otherwise the paths would come from one
    // record and the ids from another.
    if (!paths_of(t, &r, &spath, &dpath) || r != rf)
        return refuse_path("rf", t);
    hv_ctx_t *c = hv_gctx;
    // A held clone's ids take precedence over the record's. This eid also names the entry
    // duplicated at the end and, after a fallback, the clone that is deleted.
    cfs_id_t eid = gb ? gb->gb_eid : rf->rf_eid;
    char src[HV_DATAPATH_BUFSZ], dst[HV_DATAPATH_BUFSZ], stage[HV_DATAPATH_BUFSZ + 64];
    hv_datapath(src, gb ? &gb->gb_gid : &rf->rf_gid, &eid);
    hv_datapath(dst, &rf->rf_ngid, &rf->rf_neid);
    int rc = hv_smb_get_clone_stagename(stage, sizeof(stage), &rf->rf_ngid);
    if (rc != 0) {
        OV_ERROR(rc, "Cannot generate stage file name");
        return rc;
    }
    int srcdirfd;
    const char *srcdir;
    bool from_smbtrans = false;
    if (rf->rf_state == 1 || rf->rf_state == 2) {
        srcdirfd = c->hvt_trans_fd;
        srcdir = c->hvt_transient;
    } else {
        // Cloud files in the local namespace are copied from where their
        // data is cached; a record of another state names no other place.
        const bool blk = rf->rf_ctyp == 1;
        srcdirfd = blk ? c->hvt_blkfs_fd : c->hvt_dcfs_fd;
        srcdir = blk ? c->hvt_blkfs : c->hvt_dcfs;
        int src_rc =
            blk ? hv_blkfs_stat(&rf->rf_gid, &rf->rf_eid) : hv_dcfs_stat(&rf->rf_gid, &rf->rf_eid);
        // The fallback needs a held clone to name the file. Without one the record's path is kept,
        // and the open below reports the missing data if a copy is still needed.
        if (src_rc != 0 && gb != nullptr) {
            char g[HV_UUID_STRLEN + 1];
            OV_WARN("File %s (ctyp: %d) not found in dcfs/blkfs, fall back to smbtransient.",
                    hv_cfs_id_tostr(&rf->rf_gid, g), (int)rf->rf_ctyp);
            srcdirfd = c->hvt_smbtrans_fd;
            srcdir = c->hvt_smbtransient;
            from_smbtrans = true;
            eid = gb->gb_eid;
            hv_datapath(src, &gb->gb_gid, &eid);
        } else {
            hv_datapath(src, &rf->rf_gid, &rf->rf_eid);
        }
    }
    if (hv_lns_stat(&rf->rf_ngid, &rf->rf_neid) != 0) {
        int sfd = ov_openat(srcdirfd, src, O_RDONLY, 0);
        if (sfd < 0) {
            rc = sys_err();
            OV_ERROR(rc, "Could not open %s for cloning", src);
            return rc;
        }
        // Without O_EXCL, a stage file already present under this name is opened again instead of
        // failing with EEXIST.
        int dfd = ov_openat(c->hvt_stage_fd, stage, O_CREAT | O_RDWR, 0644);
        if (dfd < 0) {
            rc = sys_err();
            OV_ERROR(rc, "Could not open %s stage file", stage);
            ov_close(sfd);
            return rc;
        }
        const std::string stagefull = std::string(c->hvt_stage) + "/" + stage;
        const std::string srcfull = std::string(srcdir) + "/" + src;
        // The recovery attributes go onto the stage file before the data and before the rename, so
        // the file does not appear under its final name without them having been set.
        hv_rcvry_xattr_t x{};
        x.rcvry_txid = x.rcvry_otxid = t->tx_oid;
        x.rcvry_pfid = rf->rf_dpfid;
        x.rcvry_spfid = rf->rf_spfid;
        x.rcvry_sgid = rf->rf_gid;
        x.rcvry_gid = rf->rf_ngid;
        x.rcvry_eid = rf->rf_neid;
        x.rcvry_altgid = rf->rf_altgid;
        x.rcvry_alteid = rf->rf_alteid;
        x.rcvry_altsize = rf->rf_size;
        // With no clone or no known parent the state is 3, the value state_of gives a folder
        // without the local flag.
        x.rcvry_pfstate = gb != nullptr && gb->gb_parent != nullptr ? state_of(gb->gb_parent) : 3;
        x.rcvry_gstate = 5;
        x.rcvry_uid = (ov_u32)rf->rf_cmn.cmn_oi.oi_userid;
        ov_utf8_copy_cut(x.rcvry_usernm, rf->rf_cmn.cmn_oi.oi_username, HV_RCVRY_USERNM_LEN);
        x.rcvry_path = const_cast<char *>(dpath);
        x.rcvry_optime.tv_sec = x.rcvry_lmtime.tv_sec = rf->rf_cmn.cmn_oi.oi_time.tv_sec;
        x.rcvry_optime.tv_nsec = x.rcvry_lmtime.tv_nsec = rf->rf_cmn.cmn_oi.oi_time.tv_nsec;
        if ((rc = hv_rcvry_set_xattr(stagefull.c_str(), &x)) != 0) {
            OV_ERROR(rc, "Failed to set xattr on staging file %s", stagefull.c_str());
            ov_close(sfd);
            ov_close(dfd);
            return rc;
        }
        hv_bmid_t bmid{};
        bmid.bid_gid = rf->rf_ngid;
        bmid.bid_eid = rf->rf_neid;
        hv_cloneop_t cop{};
        cop.cop_dstfd = dfd;
        cop.cop_dstpath = stagefull.c_str();
        cop.cop_dstbmid = &bmid;
        cop.cop_srcfd = sfd;
        cop.cop_srcpath = srcfull.c_str();
        cop.cop_ctype = rf->rf_ctyp;
        rc = hv_clone_file(gb, &cop, HV_CLONE_CTX_LNS);
        // Both descriptors are closed before the result is tested, so the failure return leaks
        // neither. The rest works by name.
        ov_close(sfd);
        ov_close(dfd);
        if (rc != 0) {
            OV_ERROR(rc, "Failed to clone %s to staging", src);
            return rc;
        }
        // The target folders come first, because a rename into a missing directory fails. If
        // creating them fails, rc holds the reason; if the rename fails, rc is still 0 and errno
        // is used.
        if ((rc = hv_datapath_create_folders(c->hvt_lns_fd, dst, -1)) != 0 ||
            ov_renameat(c->hvt_stage_fd, stage, c->hvt_lns_fd, dst) != 0) {
            rc = rc != 0 ? rc : sys_err();
            OV_ERROR(rc, "Renaming %s->%s failed", stage, dst);
            return rc;
        }
    }
    // The SMB clone is removed only once the local copy stands, so a stop in between leaves at
    // least one of them. This sits outside the copy block so that it also runs when an earlier
    // pass made the copy. from_smbtrans is set only with a non-null gb, which the uses of gb here
    // depend on.
    if (from_smbtrans) {
        hv_rcvry_remove_xattr_bypath(&c->hvt_xattrhd, dpath);
        gb->gb_smbwriters--;
        if ((rc = hv_smbtransient_del_file(&rf->rf_gid, &eid)) != 0) {
            OV_ERROR(rc, "Error deleting the clone %s from smbtrans", src);
            return rc;
        }
    }
    // Runs even if the copy already existed, to cover a stop between the rename and this step.
    // ENOENT just means the old ids had no entry to duplicate.
    rc =
        hv_eidmap_dup_entry(&rf->rf_gid, &eid, &rf->rf_ngid, &rf->rf_neid, __FILE_NAME__, __LINE__);
    if (rc == ENOENT)
        rc = 0;
    if (rc != 0)
        OV_ERROR(
            rc,
            "Unexpected error while trying to duplicate EIDMAP entries during CNS2LNS rename reflect phase");
    return rc;
}

// Gives the cached buffer its new name and, in the two local contexts, its new ids; then marks a
// replaced clone deleted. dgidp and deidp are null when no destination clone was found.
int hv_logreplay_reflect_rf_gbupdt(hv_txn_t *t, int ctx, const cfs_id_t *dgidp,
                                   const cfs_id_t *deidp)
{
    const hv_log_rfhdr_t *rf;
    const char *spath, *dpath;
    if (!paths_of(t, &rf, &spath, &dpath))
        return refuse_path("rf", t);
    char cs[HV_FB_PATHSZ], cd[HV_FB_PATHSZ];
    if (!canon(spath, cs) || !canon(dpath, cd))
        return refuse_path("rf", t);
    char g[HV_UUID_STRLEN + 1];
    hv_rename_lock_t lk;
    // The lock is taken on the folded paths and yields both folder buffers, which the buffer lock
    // needs as arguments. Hence the order: rename lock first, buffer lock second, and the release
    // in reverse.
    int rc = hv_rename_lock_bypath(cs, cd, false, &lk, __FILE_NAME__, __LINE__);
    if (rc != 0) {
        OV_ERROR(rc, "Failed to get rename lock for gid %s src %s dst %s",
                 hv_cfs_id_tostr(&rf->rf_gid, g), cs, cd);
        OV_ASSERT((0));
    }
    hv_gbupdt_args_t a{};
    a.gbua_spfb = lk.re_spfb;
    a.gbua_dpfb = lk.re_dpfb;
    a.gbua_curgid = &rf->rf_gid;
    a.gbua_newgid = &rf->rf_ngid;
    a.gbua_neweid = &rf->rf_neid;
    a.gbua_dstgid = dgidp;
    a.gbua_dsteid = deidp;
    a.gbua_newpath = cd;
    a.gbua_seqno = hv_gctx->hvt_seqno.load();
    a.gbua_ctx = ctx;
    hv_gbupdt_lock_t glk;
    if ((rc = hv_gb_update_lock(&glk, &a, __FILE_NAME__, __LINE__)) != 0) {
        OV_ERROR(rc, "Failed to get gb rename lock for %s src %s dst %s",
                 hv_cfs_id_tostr(&rf->rf_gid, g), cs, cd);
        hv_rename_unlock(&lk);
        return rc;
    }
    // The buffer takes the name as the record spells it, not its folded key.
    if (ctx == kToLns || ctx == kToLnsOverDst)
        hv_gb_update_ids(&glk, &rf->rf_ngid, &rf->rf_neid, dpath, ctx);
    else if (ctx != 0)
        hv_gb_update_ids(&glk, nullptr, nullptr, dpath, kNameOnly);
    hv_gb_update_unlock(&glk);
    hv_rename_unlock(&lk);
    // Done by id after both locks are gone. The clone was cached when the context was chosen but
    // may have left since; that earns a warning, not an error.
    if (ctx == kPlainOverDst || ctx == kToLnsOverDst) {
        hv_gbpfb_lock_t dl{};
        if (hv_getgbpfb_bygid(&dl, &rf->rf_dgid, hv_gctx->hvt_seqno.load(), 0, 0, __FILE_NAME__,
                              __LINE__) != nullptr) {
            OV_ASSERT(((dl.gbp_gb->gb_smbwriters)));
            dl.gbp_gb->gb_flags.fetch_or(HV_GB_DELETED);
            hv_putgbpfb(&dl);
        } else {
            OV_WARN("logreplay reflect rf txn - %llu: %llu, destination clone did not exist",
                    U(t->tx_id), U(t->tx_oid));
        }
    }
    return 0;
}
