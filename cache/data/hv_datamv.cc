/*
 * Moves a version's file between the areas whose descriptors hv_gctx holds, making the
 * destination's folder levels first because a rename does not create missing parents. The moves
 * into DCFS and BLKFS write an identifier-map marker before the rename, so that
 * hv_is_datafs_mv_done can later weigh marker, source and destination together. Moves that keep
 * the name share move_same_name, and the two from LNS back into the store share lns_mv_to_store.
 * Where an xattr carries the path or identifiers that a move changes, it is rewritten next to the
 * rename, on whichever side of it the file can be addressed.
 */
#include "hv_datamv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "hv_attrfs.h"
#include "hv_bmap.h"
#include "hv_ctx.h"
#include "hv_datafs.h"
#include "hv_datastat.h"
#include "hv_rcvry.h"
#include "ov_fault.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

// The order follows the steps of hv_datafs_mv_file, and crash_before finds an entry by step number
// minus one: crash_before(3) reads entry 2, "datamv.before_transient". Reordering the entries
// changes which step a number stops.
const char *const hv_datafs_mv_crash_points[4] = {"datamv.before_eidmap", "datamv.before_attrs",
                                                  "datamv.before_transient",
                                                  "datamv.before_rename"};

namespace {

// Non-zero when a test stops the move before `step` (1 to 4), as a crash would.
int crash_before(int step) { return OV_CRASH_POINT(hv_datafs_mv_crash_points[step - 1]); }

// One rename between areas after making the destination's folder levels.
int move_one(int sfd, const char *sname, int dfd, const char *dname)
{
    int rc = hv_datapath_create_folders(dfd, dname, -1);
    if (rc)
        return rc;
    if (ov_renameat(sfd, sname, dfd, dname) != 0)
        return errno;
    return 0;
}

}  // namespace

// Drops the second name a moved file still has in the transient area. That name cannot be derived
// from id and rev, so it is read from the file's recovery xattr, which both names reach because
// hard links share one inode. fd and mpath must denote the same area, once as descriptor and once
// as path.
int hv_cleanup_transient_hardlink(int fd, const char *mpath, const cfs_id_t *id,
                                  const cfs_id_t *rev)
{
    char name[HV_DATAPATH_BUFSZ];
    hv_datapath(name, id, rev);
    ov_statx_t st;
    // A count of 2 means exactly one extra name. A count of 1 needs no cleanup, and a higher count
    // or a failed stat is also left alone with result 0.
    if (ov_fstatxat(fd, name, &st) != 0 || st.st_nlink != 2)
        return 0;
    char full[HV_FULLPATH_BUFSZ];
    hv_datafs_fullpath(full, mpath, id, rev);
    hv_rcvry_xattr_t *x = nullptr;
    int rc = hv_rcvry_get_xattr(full, &x);
    if (rc != 0) {
        OV_ERROR(rc, "Get xattr of %s failed. Could not cleanup hardlink in transient", full);
        return rc;
    }
    char other[HV_DATAPATH_BUFSZ];
    hv_datapath(other, &x->rcvry_gid, &x->rcvry_eid);
    if (ov_unlinkat(hv_gctx->hvt_trans_fd, other, 0) != 0) {
        rc = errno;
        OV_ERROR(rc, "Transient area unlinkat() failed at %s", other);
    } else {
        OV_INFO("Unlinked transient link %s", other);
    }
    hv_rcvry_free_xattr(x);
    return rc;
}

// Publishes a transient version under its new identifiers: marker, attributes, then data. With
// mv_needed false the data is not carried over and the source name is simply unlinked. smbtrans
// picks which transient area holds the source. The result of the attribute move is discarded, so
// it cannot stop the data step.
int hv_datafs_mv_file(const cfs_id_t *oldid, const cfs_id_t *oldrev, const cfs_id_t *id,
                      const cfs_id_t *rev, bool mv_needed, bool smbtrans, int dstfd)
{
    // The xattr lookup in the cleanup needs a path, so it is matched to the descriptor here. A
    // descriptor other than that of DCFS is paired with the BLKFS path.
    const char *dstpath = dstfd == hv_gctx->hvt_dcfs_fd ? hv_gctx->hvt_dcfs : hv_gctx->hvt_blkfs;
    if (int stop = crash_before(1))
        return stop;
    // The marker comes before the data step because hv_is_datafs_mv_done answers 0 without it. A
    // stop at point 4 leaves the marker but also the transient file, which that check still
    // reports as not done.
    int rc = hv_eidmap_create_entry(id, oldrev, rev, __FILE_NAME__, __LINE__);
    if (rc)
        return rc;
    if (int stop = crash_before(2))
        return stop;
    (void)hv_attrfs_mv_file(oldid, id);
    if (int stop = crash_before(3))
        return stop;

    char src[HV_DATAPATH_BUFSZ], dst[HV_DATAPATH_BUFSZ];
    hv_datapath(src, oldid, oldrev);
    int sfd = smbtrans ? hv_gctx->hvt_smbtrans_fd : hv_gctx->hvt_trans_fd;
    // No destination folder or name is made on this branch. The data itself goes once no other
    // link or open descriptor holds the inode.
    if (!mv_needed) {
        if (ov_unlinkat(sfd, src, 0) != 0) {
            rc = errno;
            OV_ERROR(rc, "Cannot remove transient path %s", src);
            return rc;
        }
        return 0;
    }
    hv_datapath(dst, id, rev);
    rc = hv_datapath_create_folders(dstfd, dst, -1);
    if (rc) {
        OV_ERROR(rc, "Creating dir path %s for DCFS/BLKFS file failed.", dst);
        return rc;
    }
    if (int stop = crash_before(4))
        return stop;
    // A rename error stays in rc, while the cleanup's own result is dropped, so a leftover
    // transient link does not turn a finished move into a failure.
    if (ov_renameat(sfd, src, dstfd, dst) != 0) {
        rc = errno;
        OV_ERROR(rc, "Renaming transient path %s to DCFS/BLKFS path %s failed", src, dst);
    }
    (void)hv_cleanup_transient_hardlink(dstfd, dstpath, id, rev);
    return rc;
}

// Answers 1 when three things agree: the marker exists, the transient name is gone, and the file's
// presence in the destination equals mv_done. With mv_done false, an absent destination file
// therefore counts as done; with mv_done true it does not.
int hv_is_datafs_mv_done(const cfs_id_t *tid, const cfs_id_t *trev, const cfs_id_t *did,
                         const cfs_id_t *drev, bool mv_done, int dstfd)
{
    if (hv_eidmaps_stat(did, trev, drev) != 0)
        return 0;
    char name[HV_DATAPATH_BUFSZ];
    ov_stat_t st;
    // ENOENT is the one result that proves the source is gone; another stat error is taken as not
    // done.
    if (ov_fstatat(hv_gctx->hvt_trans_fd, hv_datapath(name, tid, trev), &st) == 0 ||
        errno != ENOENT)
        return 0;
    int area = dstfd == hv_gctx->hvt_dcfs_fd ? hv_gctx->hvt_dcfs_fd : hv_gctx->hvt_blkfs_fd;
    bool present = ov_fstatat(area, hv_datapath(name, did, drev), &st) == 0;
    return present == mv_done ? 1 : 0;
}

namespace {

// A move that keeps the version's name: from one area to another.
int move_same_name(int sfd, int dfd, const cfs_id_t *id, const cfs_id_t *rev, const char *what)
{
    char name[HV_DATAPATH_BUFSZ];
    hv_datapath(name, id, rev);
    // One relative name serves both sides because it depends on the identifiers alone. The message
    // below knows two destinations and calls anything but SNS "LNS".
    int rc = move_one(sfd, name, dfd, name);
    if (rc)
        OV_ERROR(rc, "Renaming %s path %s to %s path failed.", what, name,
                 dfd == hv_gctx->hvt_sns_fd ? "SNS" : "LNS");
    return rc;
}

}  // namespace

int hv_sns_mv_file(const cfs_id_t *id, const cfs_id_t *rev)
{
    return move_same_name(hv_gctx->hvt_trans_fd, hv_gctx->hvt_sns_fd, id, rev, "transient");
}

int hv_lns_mv_file(const cfs_id_t *id, const cfs_id_t *rev)
{
    return move_same_name(hv_gctx->hvt_trans_fd, hv_gctx->hvt_lns_fd, id, rev, "transient");
}

int hv_dcfs_mv_file_to_lns_v1(const cfs_id_t *id, const cfs_id_t *rev)
{
    return move_same_name(hv_gctx->hvt_dcfs_fd, hv_gctx->hvt_lns_fd, id, rev, "DCFS");
}

// Unlike the v1 variant, this files the version under new identifiers. It writes no marker, so the
// move leaves no trace for hv_is_datafs_mv_done.
int hv_dcfs_mv_file_to_lns(const cfs_id_t *id, const cfs_id_t *rev, const cfs_id_t *lnsgid,
                           const cfs_id_t *lnseid)
{
    char src[HV_DATAPATH_BUFSZ], dst[HV_DATAPATH_BUFSZ];
    hv_datapath(src, id, rev);
    hv_datapath(dst, lnsgid, lnseid);
    int rc = move_one(hv_gctx->hvt_dcfs_fd, src, hv_gctx->hvt_lns_fd, dst);
    if (rc)
        OV_ERROR(rc, "Renaming DCFS path %s to LNS path %s failed.", src, dst);
    return rc;
}

// cache_fd is expected to be one of the two lost+found descriptors; it is the rename target and
// also selects the path shown in the message.
int hv_lf_mv_file(const cfs_id_t *id, const cfs_id_t *rev, int cache_fd)
{
    char name[HV_DATAPATH_BUFSZ];
    hv_datapath(name, id, rev);
    int rc = move_one(hv_gctx->hvt_trans_fd, name, cache_fd, name);
    if (rc) {
        const char *lf =
            cache_fd == hv_gctx->hvt_lf_dcfs_fd ? hv_gctx->hvt_lf_dcfs : hv_gctx->hvt_lf_blkfs;
        OV_ERROR(rc, "Renaming transient path %s to lost+found %s/%s path failed.", name, lf, name);
    }
    return rc;
}

namespace {

int lns_mv_to_store(const cfs_id_t *oldid, const cfs_id_t *oldrev, const cfs_id_t *id,
                    const cfs_id_t *rev, int dstfd, const char *what)
{
    // The old pair's marker is carried over to the new pair first. ENOENT is accepted here, while
    // another error stops the move with the file still in LNS.
    int rc = hv_eidmap_dup_entry(oldid, oldrev, id, rev, __FILE_NAME__, __LINE__);
    if (rc != 0 && rc != ENOENT)
        return rc;
    rc = hv_eidmap_create_entry(id, oldrev, rev, __FILE_NAME__, __LINE__);
    if (rc)
        return rc;
    char src[HV_DATAPATH_BUFSZ], dst[HV_DATAPATH_BUFSZ];
    hv_datapath(src, oldid, oldrev);
    hv_datapath(dst, id, rev);
    rc = hv_datapath_create_folders(dstfd, dst, -1);
    if (rc)
        return rc;
    if (ov_renameat(hv_gctx->hvt_lns_fd, src, dstfd, dst) != 0) {
        rc = errno;
        OV_ERROR(rc, "Renaming LNS path %s to %s path %s failed.", src, what, dst);
        return rc;
    }
    return 0;
}

}  // namespace

int hv_lns_mv_file_to_dcfs(const cfs_id_t *oldid, const cfs_id_t *oldrev, const cfs_id_t *id,
                           const cfs_id_t *rev)
{
    return lns_mv_to_store(oldid, oldrev, id, rev, hv_gctx->hvt_dcfs_fd, "DCFS");
}

int hv_lns_mv_file_to_blkfs(const cfs_id_t *oldid, const cfs_id_t *oldrev, const cfs_id_t *id,
                            const cfs_id_t *rev)
{
    return lns_mv_to_store(oldid, oldrev, id, rev, hv_gctx->hvt_blkfs_fd, "BLKFS");
}

// Moves an LNS file to lost+found under the same name and records npath in its recovery xattr.
// npath is copied, so the caller keeps its string.
int hv_lns_mv_file_to_lf(int tdfd, const cfs_id_t *id, const cfs_id_t *rev, const char *npath)
{
    char name[HV_DATAPATH_BUFSZ];
    hv_datapath(name, id, rev);
    int rc = hv_datapath_create_folders(tdfd, name, -1);
    if (rc)
        return rc;
    hv_rcvry_xattr_t *x = nullptr;
    rc = hv_lns_get_xattr(id, rev, &x);
    if (rc) {
        OV_ERROR(rc, "Cannot fetch xattr for LNS file at %s", name);
        return rc;
    }
    // The copy is made before the old path is freed, so on ENOMEM the record is still whole when
    // it is released.
    char *p = strdup(npath);
    if (!p) {
        hv_rcvry_free_xattr(x);
        return ENOMEM;
    }
    free(x->rcvry_path);
    x->rcvry_path = p;
    // The xattr is addressed through the LNS path, so it must be written before the rename takes
    // the file away. If the rename then fails, the file stays in LNS with npath already recorded.
    rc = hv_lns_update_xattr(id, rev, x);
    if (rc) {
        OV_ERROR(rc, "Cannot update xattr for LNS file at %s", name);
    } else if (ov_renameat(hv_gctx->hvt_lns_fd, name, tdfd, name) != 0) {
        rc = errno;
        OV_ERROR(rc, "Renaming LNS path %s to lost+found path failed.", name);
    }
    hv_rcvry_free_xattr(x);
    return rc;
}

int hv_lns_mv_file_to_lf_dcfs(const cfs_id_t *id, const cfs_id_t *rev, const char *npath)
{
    return hv_lns_mv_file_to_lf(hv_gctx->hvt_lf_dcfs_fd, id, rev, npath);
}

int hv_lns_mv_file_to_lf_blkfs(const cfs_id_t *id, const cfs_id_t *rev, const char *npath)
{
    return hv_lns_mv_file_to_lf(hv_gctx->hvt_lf_blkfs_fd, id, rev, npath);
}

// Gives an LNS file a new entry identifier. The file name keeps oldid; newid goes only into the
// xattrs. Equal revisions return 0 at once, even when newid differs from oldid.
int hv_lns_rename_file(const cfs_id_t *oldid, const cfs_id_t *oldrev, const cfs_id_t *newid,
                       const cfs_id_t *newrev, ov_u32 upstate)
{
    if (hv_cfs_id_compare(oldrev, newrev) == 0)
        return 0;
    char oname[HV_DATAPATH_BUFSZ], nname[HV_DATAPATH_BUFSZ];
    hv_datapath(oname, oldid, oldrev);
    hv_datapath(nname, oldid, newrev);
    int lfd = hv_gctx->hvt_lns_fd;
    int rc = hv_datapath_create_folders(lfd, nname, -1);
    if (rc)
        return rc;
    ov_statx_t st;
    if (ov_fstatxat(lfd, oname, &st) != 0) {
        rc = errno;
        OV_ERROR(rc, "Cannot stat on LNS file: %s", oname);
        return rc;
    }
    char ofull[HV_FULLPATH_BUFSZ], nfull[HV_FULLPATH_BUFSZ];
    hv_datafs_fullpath(ofull, hv_gctx->hvt_lns, oldid, oldrev);
    hv_datafs_fullpath(nfull, hv_gctx->hvt_lns, oldid, newrev);
    void *hdl = nullptr;
    // The inode from the stat above is part of the lookup. ENOATTR means the file carries no
    // bitmap, so there is no header to update and the rename goes ahead.
    rc = hv_bmap_get_bcentry(ofull, oldrev, st.st_ino, true, &hdl);
    if (rc == ENOATTR) {
        hdl = nullptr;
    } else if (rc != 0) {
        OV_ERROR(rc, "Failed to fetch bitmap handle for LNS file: %s", ofull);
        return rc;
    } else {
        hv_bmid_t ids{};
        hv_cfs_id_copy(&ids.bid_eid, newrev);
        int flags = HV_BMAP_UPDT_PATH | HV_BMAP_UPDT_EID;
        if (upstate == 3) {
            flags |= HV_BMAP_UPDT_CGID | HV_BMAP_UPDT_CEID;
            hv_cfs_id_copy(&ids.bid_cgid, newid);
            hv_cfs_id_copy(&ids.bid_ceid, newrev);
        }
        // The header receives the new path before the file has it, so a failure here returns with
        // the file still under its old name.
        rc = hv_bmap_update_hdl(hdl, flags, (const char *)nfull, (const hv_bmid_t *)&ids);
        if (rc) {
            OV_ERROR(rc, "Failed to update path and IDs on bitmap header xattr on LNS file: %s",
                     ofull);
            hv_bmap_put_bcentry(hdl);
            return rc;
        }
    }
    if (ov_renameat(lfd, oname, lfd, nname) != 0) {
        rc = errno;
        OV_ERROR(rc, "Renaming LNS path %s to %s failed.", oname, nname);
        hv_bmap_put_bcentry(hdl);
        return rc;
    }
    // This record is reached through the new path and so has to follow the rename. rcvry_gid is
    // left alone because the name still uses oldid. A failed read is returned although the file
    // has already been renamed.
    hv_rcvry_xattr_t *x = nullptr;
    rc = hv_rcvry_get_xattr(nfull, &x);
    if (rc == 0) {
        hv_cfs_id_copy(&x->rcvry_eid, newrev);
        hv_cfs_id_copy(&x->rcvry_altgid, newid);
        hv_cfs_id_copy(&x->rcvry_alteid, newrev);
        rc = hv_rcvry_set_xattr(nfull, x);
        if (rc)
            OV_ERROR(rc, "Cannot update eid on xattr for LNS file %s", nname);
        hv_rcvry_free_xattr(x);
    }
    // The handle is released whatever the xattr step returned, and the earlier error wins over one
    // from the release.
    int prc = hv_bmap_put_bcentry(hdl);
    return rc ? rc : prc;
}
