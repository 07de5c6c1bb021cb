// Clones that SMB opens are served from. A client never writes into the
// cached data of a file: it gets a clone in the SMB-transient area, readable
// under the version's own ids or writable under a new SMB local id. Every
// clone carries a recovery record, so that after a crash the start-up
// rebuild knows whose clone it was; a record whose eid differs from its
// pveid is a writable clone.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hv_apictx.h"
#include "hv_bmap.h"
#include "hv_ctx.h"
#include "hv_datafs_common.h"
#include "hv_jwrite.h"
#include "hv_nscreate.h"
#include "hv_posix.h"
#include "hv_rcvry.h"
#include "ov_logging_common.h"
#include "ov_platform.h"
#include "ov_sys.h"

namespace {

// Room for an area directory, a slash and a data path with the terminator; join() refuses whatever
// does not fit.
constexpr ov_size CLONE_PATHSZ = 384;

// The access mode sits in the low two bits: O_RDONLY is 0, O_WRONLY 1 and O_RDWR 2. So O_RDWR |
// O_CREAT gives 2 and counts as writing, while O_RDONLY | O_CREAT gives 0 and does not.
bool write_open(int flags) { return (flags & 3) != 0; }

ov_u64 youngest_ulog_jid()
{
    // Starts at 0 so that the result is defined even if the call leaves it alone. The result is
    // mixed into new local ids next to an inode number.
    ov_u64 yjid = 0;
    hv_journal_get_ytxids(hv_gctx->hvt_logs[HV_JOURNAL_ULOG], &yjid, nullptr);
    return yjid;
}

void close_fd(int *fd)
{
    // A descriptor that was never opened is still -1 and is skipped, and resetting it to -1 makes
    // a second call harmless. The failure path of the reflink clone relies on both.
    if (*fd >= 0)
        ov_close(*fd);
    *fd = -1;
}

// The record already on the file, or a zeroed one when it has none.
int read_rcvry(const char *fullpath, hv_rcvry_xattr_t **xp, const char *errfmt)
{
    *xp = nullptr;
    // On success the caller owns *xp and releases it with hv_rcvry_free_xattr. `errfmt` is used as
    // a format with the path as its one argument, so it must hold exactly one %s.
    int rc = hv_rcvry_get_xattr(fullpath, xp);
    if (rc == ENOATTR) {
        *xp = (hv_rcvry_xattr_t *)calloc(1, sizeof(hv_rcvry_xattr_t));
        // The zeroed record has a null rcvry_path, which fill_rcvry can pass to free() like a path
        // read from disk.
        if (*xp == nullptr) {
            OV_ERROR(ENOMEM, "Failed to allocate memory for recvry xattr");
            return ENOMEM;
        }
        return 0;
    }
    if (rc != 0)
        OV_ERROR(rc, errfmt, fullpath);
    return rc;
}

// Borrowed pointers only, read when fill_rcvry runs and not when the struct is built. The callers
// point eid and pveid at their in/out arguments, so those must hold their final values before
// fill_rcvry is called.
struct Owner {
    const cfs_id_t *pfid, *gid, *eid, *pveid, *lktoken;
    ov_u32 pfstate, gstate;
    const char *path;
};

// The fields an open sets; the others keep what the record held.
int fill_rcvry(hv_rcvry_xattr_t *x, const Owner &o)
{
    x->rcvry_pfid = *o.pfid;
    x->rcvry_gid = *o.gid;
    x->rcvry_eid = *o.eid;
    x->rcvry_pveid = *o.pveid;
    // An open without a lock token overwrites the token of an earlier open with the zero id.
    x->rcvry_lktoken = o.lktoken ? *o.lktoken : hv_zero_id;
    ov_timespec now;
    ov_clock_gettime(CLOCK_REALTIME, &now);
    x->rcvry_optime = now;
    x->rcvry_lmtime = now;
    x->rcvry_pfstate = o.pfstate;
    x->rcvry_gstate = o.gstate;
    // A thread without a message-server context falls back to its local one, so uid and user name
    // come from the same source.
    const hv_api_ctx_t *ctx = hv_api_gctx ? hv_api_gctx : &hv_api_lctx;
    x->rcvry_uid = (ov_u32)ctx->ctx_vfs.vfsct_uid;
    // The whole field is cleared first because the record may hold a longer name from an earlier
    // owner, whose tail would otherwise be stored behind the new one.
    memset(x->rcvry_usernm, 0, sizeof(x->rcvry_usernm));
    if (ctx->ctx_vfs.vfsct_user)
        snprintf(x->rcvry_usernm, sizeof(x->rcvry_usernm), "%s", ctx->ctx_vfs.vfsct_user);
    // The new path is copied before the old one is freed, so running out of memory leaves the
    // record with a valid path that its owner can still free. A null path is stored as an empty
    // string.
    char *p = strdup(o.path ? o.path : "");
    if (p == nullptr) {
        OV_ERROR(ENOMEM, "Could not allocate memory for xattr path");
        return ENOMEM;
    }
    free(x->rcvry_path);
    x->rcvry_path = p;
    return 0;
}

// Records in the buffer what sort of clone it now has. make_writable reads these flags later:
// HV_GB_BMHDL decides whether a bitmap handle has to follow the rename, HV_GB_CLONE_PARTIAL
// whether the mode is changed.
void set_clone_kind(hv_gbuf_t *gb, ov_u32 ctyp)
{
    switch (ctyp) {
    case HV_CTYP_PARTIAL: gb->gb_flags |= HV_GB_CLONE_PARTIAL | HV_GB_BMHDL; break;
    case HV_CTYP_BFULL: gb->gb_flags |= HV_GB_CLONE_KIND | HV_GB_BMHDL; break;
    case HV_CTYP_FULL: gb->gb_flags |= HV_GB_CLONE_KIND; break;
    default: OV_FATAL(0, "Invalid clone type %u", (unsigned)ctyp);
    }
}

// snprintf returns the length the full text needs, without the terminator. A result of 383 just
// fits the 384 bytes; 384 means the last character was cut off, and the path must not be used.
bool join(char *buf, const char *area, const char *name)
{
    const int n = snprintf(buf, CLONE_PATHSZ, "%s/%s", area, name);
    return n >= 0 && (ov_size)n < CLONE_PATHSZ;
}

// The readable clone of the version that is open already becomes the
// writable clone: a new entry id, its record restamped, its name moved.
int make_writable(int *srvfd, const Owner &base, cfs_id_t *eid, cfs_id_t *pveid, hv_gbuf_t *gb,
                  char *dpath, const ov_statx_t &st)
{
    // Works in a fixed order: new id, record, bitmap handle, rename, mode. The file keeps its
    // inode throughout, so no data is copied.
    hv_ctx_t *c = hv_gctx;
    char opath[CLONE_PATHSZ], nfull[CLONE_PATHSZ];
    if (!join(opath, c->hvt_smbtransient, dpath))
        return ENAMETOOLONG;
    hv_rcvry_xattr_t *x = nullptr;
    int rc = read_rcvry(opath, &x, "Failed to get xattr of %s");
    if (rc != 0)
        return rc;
    *pveid = *eid;
    // The old id was saved in *pveid just before, because this call overwrites *eid. The two now
    // differ, which is what marks the record as that of a writable clone.
    hv_smb_create_local_id_v2(eid, (ov_u64)st.st_ino, youngest_ulog_jid());
    Owner o = base;
    o.eid = eid;
    o.pveid = pveid;
    rc = fill_rcvry(x, o);
    // The record is stamped while the file still has its old name, so the clone cannot appear
    // under the new name with a record that names the old id.
    if (rc == 0 && (rc = hv_rcvry_set_xattr(opath, x)) != 0)
        OV_ERROR(rc, "Failed to stamp recovery xattr while making clone at %s/%s writeable",
                 c->hvt_smbtransient, dpath);
    hv_rcvry_free_xattr(x);
    if (rc != 0)
        return rc;
    char npath[HV_DATAPATH_BUFSZ];
    hv_datapath(npath, base.gid, eid);
    if (!join(nfull, c->hvt_smbtransient, npath))
        return ENAMETOOLONG;
    // Only partial and bitmap-full clones have a bitmap handle. It is told the new path and entry
    // id; the group id stays the same, so bmid carries the eid alone.
    if (gb->gb_flags & HV_GB_BMHDL) {
        hv_bmid_t bmid{};
        bmid.bid_eid = *eid;
        rc = hv_bmap_update_hdl(gb->gb_bmhdl, HV_BMAP_UPDT_PATH | HV_BMAP_UPDT_EID, nfull, &bmid);
        if (rc != 0) {
            OV_ERROR(rc, "Failed to update bitmap handle while making clone at %s/%s writeable.",
                     c->hvt_smbtransient, dpath);
            return rc;
        }
    }
    // A rename leaves open descriptors valid, so the client can be served from the buffer's gb_dfd
    // afterwards without opening the file again.
    if ((rc = hv_clone_rename(dpath, npath, true)) != 0) {
        OV_ERROR(rc, "Renaming %s/%s to %s/%s failed.", c->hvt_smbtransient, dpath,
                 c->hvt_smbtransient, npath);
        return rc;
    }
    // A partial clone keeps the mode it has; the other kinds become writable for their owner here,
    // under the new name.
    if (!(gb->gb_flags & HV_GB_CLONE_PARTIAL) &&
        ov_fchmodat(c->hvt_smbtrans_fd, npath, 0644, 0) != 0)
        return errno;
    OV_INFO("Readable clone %s/%s became writeable clone %s/%s", c->hvt_smbtransient, dpath,
            c->hvt_smbtransient, npath);
    *srvfd = gb->gb_dfd;
    return 0;
}

}  // namespace

// Looks for a clone under the version's own ids in the SMB-transient area. If there is one it is
// turned into the writable clone; if not, one is made from `csrc`. `flags`, `csrc` and `mtime`
// matter only in the second case. On success *eid is the id of the clone and *pveid the id *eid
// had on entry.
int hv_smb_clone(int *srvfd, const cfs_id_t *pfid, const cfs_id_t *gid, cfs_id_t *eid,
                 cfs_id_t *pveid, const cfs_id_t *lktoken, hv_gbuf_t *gb, const char *path,
                 ov_u32 pfstate, ov_u32 gstate, int flags, const hv_clonesrc_t *csrc,
                 const ov_timespec *mtime)
{
    *srvfd = -1;
    char dpath[HV_DATAPATH_BUFSZ];
    hv_datapath(dpath, gid, eid);
    ov_statx_t st;
    if (ov_fstatxat(hv_gctx->hvt_smbtrans_fd, dpath, &st) != 0) {
        const int err = errno;
        // Only ENOENT means that there is no clone yet. After another error the state of the name
        // is unknown, and cloning over it could replace a file that is in use.
        if (err != ENOENT) {
            OV_ERROR(err, "Cannot stat %s/%s", hv_gctx->hvt_smbtransient, dpath);
            return err;
        }
        // The move strategy takes the cached file itself out of its area; with other strategies
        // the cached file stays and a copy is made.
        if (csrc->csrc_stratg.strat_val == HV_CSTRAT_MOVE)
            return hv_smb_move_clone(srvfd, pfid, gid, eid, pveid, lktoken, gb, path, csrc, pfstate,
                                     gstate, flags, mtime);
        return hv_smb_reflink_clone(srvfd, pfid, gid, eid, pveid, lktoken, gb, path, csrc, pfstate,
                                    gstate, flags, mtime);
    }
    const Owner base{pfid, gid, eid, pveid, lktoken, pfstate, gstate, path};
    return make_writable(srvfd, base, eid, pveid, gb, dpath, st);
}

// Builds the clone in the stage area and moves it to its final name as the last step that can
// fail, so that a clone with missing data or without a record is not visible in the SMB-transient
// area. The caller gets the open stage descriptor, which stays valid over the move.
int hv_smb_reflink_clone(int *srvfd, const cfs_id_t *pfid, const cfs_id_t *gid, cfs_id_t *eid,
                         cfs_id_t *pveid, const cfs_id_t *lktoken, hv_gbuf_t *gb, const char *path,
                         const hv_clonesrc_t *csrc, ov_u32 pfstate, ov_u32 gstate, int flags,
                         const ov_timespec *mtime)
{
    hv_ctx_t *c = hv_gctx;
    *srvfd = -1;
    char dpath[HV_DATAPATH_BUFSZ];
    hv_datapath(dpath, gid, eid);
    // Opened before there is anything to clean up, which is why this failure returns directly
    // while later ones go through `fail`.
    int srcfd = ov_openat(csrc->csrc_basefd, dpath, O_RDONLY, 0);
    if (srcfd < 0) {
        const int err = errno;
        OV_ERROR(err, "Could not open %s/%s as source for clone", csrc->csrc_base, dpath);
        return err;
    }
    int dstfd = -1;
    bool staged = false;  // the stage file is ours to remove on failure
    hv_rcvry_xattr_t *x = nullptr;
    char stage[HV_SMB_STAGENAME_SZ], srcpath[CLONE_PATHSZ], stagepath[CLONE_PATHSZ];
    // A copy, because *eid still has to name the source version until the clone and its record are
    // at hand. For a read-only open it stays equal to *eid.
    cfs_id_t deid = *eid;
    int rc = hv_smb_get_clone_stagename(stage, sizeof(stage), gid);
    if (rc != 0) {
        OV_ERROR(rc, "Failed to manifest staging name for %s", dpath);
        goto fail;
    }
    if (!join(srcpath, csrc->csrc_base, dpath) || !join(stagepath, c->hvt_stage, stage)) {
        rc = ENAMETOOLONG;
        OV_ERROR(rc, "Could not create clone %s/%s from src %s/%s", c->hvt_stage, stage,
                 csrc->csrc_base, dpath);
        goto fail;
    }
    // A stage file an earlier failed clone of this file left behind would be
    // opened without truncation, and its extra bytes would reach the client.
    if (ov_unlinkat(c->hvt_stage_fd, stage, 0) != 0 && errno != ENOENT) {
        rc = errno;
        OV_ERROR(rc, "Cannot remove leftover staging file %s/%s", c->hvt_stage, stage);
        goto fail;
    }
    // Without ov_create_dst_before_clone the copy is made by path here and itself creates the
    // stage file, which the open below then finds. Otherwise that open creates an empty file for
    // hv_clone_file.
    if (!ov_create_dst_before_clone) {
        if (ov_native_copy_file(-1, -1, stagepath, srcpath) != 0) {
            rc = errno;
            OV_ERROR(rc, "Could not create clone %s from src %s", stagepath, srcpath);
            goto fail;
        }
        staged = true;
    }
    // O_CREAT serves both cases. O_TRUNC must not be added: it would empty the copy that was just
    // made by path.
    dstfd = ov_openat(c->hvt_stage_fd, stage, O_RDWR | O_CREAT, 0644);
    if (dstfd < 0) {
        rc = errno;
        OV_ERROR(rc, "Cannot open staging file %s in the staging area for clone with flag %d",
                 stage, flags);
        goto fail;
    }
    // Set here as well, since this open may be what created the stage file.
    staged = true;
    {
        // The block scopes keep `st`, and further down `bmid`, `cop` and `o`, out of reach of the
        // jumps to `fail`: C++ forbids a goto past an initialised variable in the same scope.
        ov_statx_t st;
        if (ov_fstatx(dstfd, &st) != 0) {
            rc = errno;
            OV_ERROR(rc, "fstat() failed on %s/%s after cloning", c->hvt_stage, stage);
            goto fail;
        }
        // The new id is built from the clone's own inode number, so the stage file has to exist
        // first. The move to the final name does not change the inode.
        if (write_open(flags))
            hv_smb_create_local_id_v2(&deid, (ov_u64)st.st_ino, youngest_ulog_jid());
    }
    {
        hv_bmid_t bmid{};
        bmid.bid_gid = gb->gb_gid;
        bmid.bid_eid = deid;
        hv_cloneop_t cop{};
        cop.cop_dstfd = dstfd;
        cop.cop_dstpath = stagepath;
        cop.cop_dstbmid = &bmid;
        cop.cop_srcfd = srcfd;
        cop.cop_srcpath = srcpath;
        cop.cop_ctype = csrc->csrc_ctyp;
        if ((rc = hv_clone_file(gb, &cop, HV_CLONE_CTX_SMB)) != 0)
            goto fail;
    }
    // Done after the data was copied, since writing would move the time again. A failure costs
    // only the right time stamp, so the open goes on.
    if (ov_set_mtime(dstfd, mtime->tv_sec, mtime->tv_nsec) != 0)
        OV_WARN("ov_set_mtime() failed on %s/%s after cloning", c->hvt_stage, stage);
    // The record is read from the source file, so the fields that fill_rcvry leaves alone carry
    // over from there to the clone.
    if ((rc = read_rcvry(srcpath, &x, "Failed to get recvry xattr of %s")) != 0)
        goto fail;
    *pveid = *eid;
    *eid = deid;
    {
        // A write open now has the source id in pveid and the new one in eid; a read-only open has
        // the same id in both, which makes the record that of a readable clone.
        const Owner o{pfid, gid, eid, pveid, lktoken, pfstate, gstate, path};
        if ((rc = fill_rcvry(x, o)) != 0)
            goto fail;
    }
    // From here dpath names the clone instead of the source, both for hv_clone_add and for the
    // unlink at `fail`.
    hv_datapath(dpath, gid, &deid);
    if ((rc = hv_rcvry_set_xattr(stagepath, x)) != 0) {
        OV_ERROR(rc, "Failed to stamp recovery xattr while cloning %s/%s", c->hvt_stage, stage);
        goto fail;
    }
    // Comes after the record was stamped on the stage file, so a start-up that finds the clone in
    // the SMB-transient area also finds whose it is.
    if ((rc = hv_clone_add(stage, dpath, false)) != 0) {
        OV_ERROR(rc, "rename from stage/%s -> dstfd/%s failed", stage, dpath);
        goto fail;
    }
    set_clone_kind(gb, csrc->csrc_ctyp);
    hv_rcvry_free_xattr(x);
    close_fd(&srcfd);
    *srvfd = dstfd;
    return 0;

fail:
    hv_rcvry_free_xattr(x);
    close_fd(&srcfd);
    close_fd(&dstfd);
    (void)ov_unlinkat(c->hvt_smbtrans_fd, dpath, 0);
    // Nothing of a failed clone stays behind, in the stage area either.
    if (staged)
        (void)ov_unlinkat(c->hvt_stage_fd, stage, 0);
    return rc;
}

// Makes the clone without copying: the cached file gets the new record and mode where it lies, and
// hv_clone_file_v2 then moves it into the SMB-transient area and supplies the descriptor. A
// read-only open keeps the version's ids and name, a write open gets a new entry id.
int hv_smb_move_clone(int *srvfd, const cfs_id_t *pfid, const cfs_id_t *gid, cfs_id_t *eid,
                      cfs_id_t *pveid, const cfs_id_t *lktoken, hv_gbuf_t *gb, const char *path,
                      const hv_clonesrc_t *csrc, ov_u32 pfstate, ov_u32 gstate, int flags,
                      const ov_timespec *mtime)
{
    hv_ctx_t *c = hv_gctx;
    *srvfd = -1;
    char dpath[HV_DATAPATH_BUFSZ], npath[HV_DATAPATH_BUFSZ], srcpath[CLONE_PATHSZ];
    hv_datapath(dpath, gid, eid);
    memcpy(npath, dpath, sizeof(npath));
    if (!join(srcpath, csrc->csrc_base, dpath))
        return ENAMETOOLONG;
    ov_statx_t st;
    if (ov_fstatxat(-1, srcpath, &st) != 0) {
        const int err = errno;
        OV_ERROR(err, "fstat() failed on cached file %s", srcpath);
        return err;
    }
    hv_rcvry_xattr_t *x = nullptr;
    int rc = hv_rcvry_get_xattr(srcpath, &x);
    // Remembers whether x came from disk, since a zeroed record also has an eid that differs from
    // *eid.
    const bool had_record = rc == 0;
    if (rc == ENOATTR) {
        x = (hv_rcvry_xattr_t *)calloc(1, sizeof(hv_rcvry_xattr_t));
        if (x == nullptr) {
            OV_ERROR(ENOMEM, "Failed to allocate memory for rcvry xattr");
            return ENOMEM;
        }
    } else if (rc != 0) {
        OV_ERROR(rc, "get xattr of %s failed", srcpath);
        return rc;
    }
    *pveid = *eid;
    if (write_open(flags)) {
        // A record naming another id than the cached version passes that id on to the new one.
        // With version A and a record for B, B is handed over; with a record for A, or none, null
        // is. This must precede fill_rcvry, which overwrites rcvry_eid.
        const bool chained = had_record && hv_cfs_id_compare(&x->rcvry_eid, eid) != 0;
        cfs_id_t neid;
        hv_smb_create_local_id_v3(&neid, (ov_u64)st.st_ino, chained ? &x->rcvry_eid : nullptr);
        hv_datapath(npath, gid, &neid);
        *eid = neid;
    }
    const Owner o{pfid, gid, eid, pveid, lktoken, pfstate, gstate, path};
    rc = fill_rcvry(x, o);
    // Set on this path only; a reflink clone keeps the value its source's record held.
    x->rcvry_otxid = 1;
    // From here each step runs only while rc is 0, so the first error is the one returned and the
    // record is still freed at the end.
    if (rc == 0 && ov_fchmodat(csrc->csrc_basefd, dpath, 0644, 0) != 0) {
        rc = errno;
        OV_ERROR(rc, "Failed to update file %s mode to WRITABLE during clone by move", srcpath);
    }
    // Stamped before the move, so the file arrives in the SMB-transient area with its record
    // already in place.
    if (rc == 0 && (rc = hv_rcvry_set_xattr(srcpath, x)) != 0)
        OV_ERROR(rc, "Failed to stamp recovery xattr on file %s", srcpath);
    if (rc == 0) {
        // Both paths are relative: npath to the SMB-transient area, dpath to the source area
        // behind csrc_basefd.
        hv_moveop_t mop{};
        mop.mop_smbtpath = npath;
        mop.mop_srcdfd = csrc->csrc_basefd;
        mop.mop_srcpath = dpath;
        mop.mop_srcino = (ov_u64)st.st_ino;
        mop.mop_ctype = csrc->csrc_ctyp;
        rc = hv_clone_file_v2(gb, &mop, srvfd);
    }
    if (rc == 0 && ov_set_mtime(*srvfd, mtime->tv_sec, mtime->tv_nsec) != 0)
        OV_WARN("ov_set_mtime() failed on %s/%s after cloning", c->hvt_smbtransient, npath);
    // Removes only what may lie under the new name; the source name is not unlinked here.
    if (rc != 0)
        (void)ov_unlinkat(c->hvt_smbtrans_fd, npath, 0);
    hv_rcvry_free_xattr(x);
    return rc;
}
