// Transient placement, staged clones, second names and deletion
// (hv_datadel.h).
#include "hv_datadel.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "hv_clone.h"
#include "hv_ctx.h"
#include "hv_datamv.h"
#include "hv_datastat.h"
#include "hv_rcvry.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

// Joins an area's folder path and a relative name, for the recovery record calls, which take full
// paths where the other calls here take a folder descriptor.
std::string in_area(const char *area, const char *name) { return std::string(area) + "/" + name; }

}  // namespace

// ---- placement ----------------------------------------------------------------

int hv_xfer2transient(int srcpfd, const char *spath, const cfs_id_t *id, const cfs_id_t *rev,
                      const cfs_id_t *smbrev, hv_uftype_t uftype)
{
    // Works on one of two routes. The plain one is a single rename. The clone one copies the
    // staged file, renames the copy to (id, rev) in the transient area, and only then hands the
    // staged file to hv_clone_add, so the version is in place before its source becomes the SMB
    // clone. The copy is made under hvt_stage_fd but renamed out of srcpfd, so a clone needs
    // srcpfd to be the stage area.
    hv_ctx_t *c = hv_gctx;
    char tname[HV_DATAPATH_BUFSZ];
    hv_datapath(tname, id, rev);
    int rc = hv_datapath_create_folders(c->hvt_trans_fd, tname, -1);
    if (rc != 0)
        return rc;
    // A missing or null smbrev turns even a writable SMB create into a plain rename, since there
    // is then no revision to name the clone by.
    const bool clone = (uftype == HV_SMB_CREATE_RDWR || uftype == HV_SMB_EXCL_CREATE ||
                        uftype == HV_SMB_EXCL_CREATE_RDWR) &&
                       smbrev && !hv_cfs_id_is_null(smbrev);
    char *copy = nullptr;
    char dname[HV_DATAPATH_BUFSZ];
    if (clone) {
        // The name may come back even when the copy failed, so each exit from here on has to free
        // it.
        rc = hv_clone_staged_file(spath, id, rev, &copy);
        if (rc != 0) {
            OV_ERROR(rc, "cloning staged file %s failed", spath);
            ov_free_safe(copy);
            return rc;
        }
        if (ov_renameat(srcpfd, copy, c->hvt_trans_fd, tname) != 0) {
            rc = errno;
            OV_ERROR(rc, "Moving cloned file %s to transient %s failed", copy, tname);
            ov_free_safe(copy);
            return rc;
        }
        // With revisions R and S as rev and smbrev, HV_SMB_EXCL_CREATE names the clone id.R, the
        // same relative name as the transient copy but in another area, while the RDWR kinds name
        // it id.S.
        hv_datapath(dname, id, uftype == HV_SMB_EXCL_CREATE ? rev : smbrev);
        rc = hv_clone_add(spath, dname, false);
    } else {
        // Only the error message below reads dname on this route.
        memcpy(dname, tname, sizeof(dname));
        rc = ov_renameat(srcpfd, spath, c->hvt_trans_fd, tname) == 0 ? 0 : errno;
    }
    if (rc != 0)
        OV_ERROR(rc, "Renaming %s/%s to %s/%s failed.",
                 srcpfd == c->hvt_smbtrans_fd ? c->hvt_smbtransient : c->hvt_stage, spath,
                 clone ? c->hvt_smbtransient : c->hvt_transient, dname);
    ov_free_safe(copy);
    return rc;
}

int hv_clone_staged_file(const char *spath, const cfs_id_t *id, const cfs_id_t *rev, char **dpathp)
{
    // Each step runs only if the one before it worked, and all of them meet at the cleanup at the
    // end with the first error in rc. A failure after the create leaves the unfinished copy in the
    // stage area; the next call for the same id in this generation unlinks it.
    hv_ctx_t *c = hv_gctx;
    int sfd = ov_openat(c->hvt_stage_fd, spath, O_RDONLY | O_CLOEXEC, 0);
    if (sfd < 0) {
        int err = errno;
        OV_ERROR(err, "Could not open %s as source for copy", spath);
        return err;
    }
    int rc = 0, dfd = -1;
    char *name = nullptr;
    hv_rcvry_xattr_t *x = nullptr;
    // The copy is named with the generation of this start, which the stage
    // cleaner leaves alone until a later start.
    if (c->hvt_hvgen == 0) {
        // Generation 0 counts as not yet known, and a copy named with it would not carry the
        // generation of this start.
        rc = EINVAL;
        OV_ERROR(rc, "Failed to fetch hvgen while cloning staged file %s", spath);
    } else if (!(name = (char *)ov_malloc(HV_DATAPATH_BUFSZ + 64))) {
        rc = ENOMEM;
        OV_ERROR(rc, "malloc failure while cloning staged file: %s", spath);
    } else {
        // The name holds the id and the generation but not rev, so two copies for one id within
        // one start share it. The unlink clears such an earlier copy, which would otherwise make
        // the O_EXCL create fail with EEXIST.
        hv_stage_smbopendup_name(name, HV_DATAPATH_BUFSZ + 64, id);
        (void)ov_unlinkat(c->hvt_stage_fd, name, 0);
        dfd = ov_openat(c->hvt_stage_fd, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (dfd < 0) {
            rc = errno;
            OV_ERROR(rc, "Could not open %s as destination for clone", name);
        } else if ((rc = ov_copy_file(dfd, sfd)) != 0) {
            OV_ERROR(rc, "Could not copy staging file %s -> %s", spath, name);
        } else {
            const std::string src = in_area(c->hvt_stage, spath);
            const std::string dst = in_area(c->hvt_stage, name);
            if ((rc = hv_rcvry_get_xattr(src.c_str(), &x)) != 0) {
                OV_ERROR(rc, "get xattr of %s failed", src.c_str());
            } else {
                // Only the entry and previous entry change; the other fields of the source's
                // record go over to the copy as they are.
                x->rcvry_eid = *rev;
                memset(&x->rcvry_pveid, 0, sizeof(x->rcvry_pveid));
                // Set before the fsync, so that one sync covers both the data and the record.
                if ((rc = hv_rcvry_set_xattr(dst.c_str(), x)) != 0) {
                    OV_ERROR(rc, "setting xattr on %s failed", dst.c_str());
                } else if (ov_fsync(dfd) != 0) {
                    // The caller's rename publishes the copy for an upload
                    // whose record is already durable: its bytes and record
                    // must be on disk before its name is.
                    rc = errno;
                    OV_ERROR(rc, "Could not sync the copy %s", dst.c_str());
                }
            }
        }
    }
    if (dfd >= 0)
        ov_close(dfd);
    ov_close(sfd);
    hv_rcvry_free_xattr(x);
    *dpathp = name;
    return rc;
}

int hv_smbtransient_update_xattr(int ctx, const cfs_id_t *id, const cfs_id_t *rev,
                                 const cfs_id_t *lnsgid, const char *path, const cfs_id_t *dpfidp,
                                 int dpstate, ov_u64 txnoid, bool undo)
{
    // Reads the record, changes it in memory and writes it back in one call at the end, so an
    // error on the way leaves the stored record as it was. The clone's own file name (id, rev)
    // doesn't change.
    char dname[HV_DATAPATH_BUFSZ];
    hv_datapath(dname, id, rev);
    const std::string full = in_area(hv_gctx->hvt_smbtransient, dname);
    hv_rcvry_xattr_t *x = nullptr;
    int rc = hv_rcvry_get_xattr(full.c_str(), &x);
    if (rc != 0) {
        OV_ERROR(rc, "Renaming the clone - get xattr of %s failed", full.c_str());
        return rc;
    }
    OV_DEBUG(0, "Updating xattr path of clone: %s from %s -> %s", dname,
             x->rcvry_path ? x->rcvry_path : "", path);
    // The new path is duplicated before the old one is freed, so the record never holds a dangling
    // pointer if memory runs out.
    char *npath = strdup(path);
    if (!npath) {
        OV_ERROR(ENOMEM, "Failed to allocate memory for path %s", path);
        hv_rcvry_free_xattr(x);
        return ENOMEM;
    }
    free(x->rcvry_path);
    x->rcvry_path = npath;
    // Order matters: the old folder and group are saved before they are overwritten, the group
    // just below and rcvry_pfid further down. With group G and lnsgid L, the record ends with
    // rcvry_sgid G and rcvry_gid L. Undo takes the group from id and clears the saved fields
    // without reading them, so the caller must pass the folder to return to in dpfidp.
    if (ctx == 4 || ctx == 5) {
        if (!undo) {
            x->rcvry_spfid = x->rcvry_pfid;
            x->rcvry_sgid = x->rcvry_gid;
            x->rcvry_gid = *lnsgid;
            x->rcvry_otxid = txnoid;
        } else {
            memset(&x->rcvry_spfid, 0, sizeof(x->rcvry_spfid));
            memset(&x->rcvry_sgid, 0, sizeof(x->rcvry_sgid));
            x->rcvry_gid = *id;
            x->rcvry_otxid = 0;
        }
    }
    char o[HV_UUID_STRLEN + 1], n[HV_UUID_STRLEN + 1];
    OV_INFO("Updating xattr pfid of clone: %s from %s -> %s", dname,
            hv_cfs_id_tostr(&x->rcvry_pfid, o), hv_cfs_id_tostr(dpfidp, n));
    x->rcvry_pfid = *dpfidp;
    x->rcvry_pfstate = (ov_u32)dpstate;
    rc = hv_rcvry_set_xattr(full.c_str(), x);
    if (rc != 0)
        OV_ERROR(rc, "set xattr of %s failed", full.c_str());
    hv_rcvry_free_xattr(x);
    return rc;
}

// ---- second names ----------------------------------------------------------------

namespace {

// Makes the folders for nname, then the link, both relative to fd. An nname that already exists
// counts as success, so a repeated call returns 0. failmsg must have two %s, for the old and the
// new name.
int link_in(int fd, const char *oname, const char *nname, const char *failmsg)
{
    int rc = hv_datapath_create_folders(fd, nname, -1);
    if (rc != 0)
        return rc;
    if (ov_linkat(fd, oname, fd, nname, 0) != 0 && errno != EEXIST) {
        rc = errno;
        OV_ERROR(rc, failmsg, oname, nname);
        return rc;
    }
    return 0;
}

}  // namespace

int hv_transient_link_path(const cfs_id_t *oldid, const cfs_id_t *oldrev, const cfs_id_t *newid)
{
    // Equal ids give the same name twice, so there is nothing to link.
    if (hv_cfs_id_compare(oldid, newid) == 0)
        return 0;
    int fd = hv_gctx->hvt_trans_fd;
    char oname[HV_DATAPATH_BUFSZ], nname[HV_DATAPATH_BUFSZ];
    hv_datapath(oname, oldid, oldrev);
    // Only the id part changes: file A.R gets the second name B.R, in the leaf folder of B.
    hv_datapath(nname, newid, oldrev);
    ov_stat_t st;
    // An existing name ends the call early, with no folder work and no log line. One that appears
    // after this check is still accepted by link_in.
    if (ov_fstatat(fd, nname, &st) == 0)
        return 0;
    int rc = link_in(fd, oname, nname, "Creating hardlink within transient area %s to %s failed.");
    if (rc == 0)
        OV_INFO("Created hard link between %s and %s", oname, nname);
    return rc;
}

int hv_lns_link_path(const cfs_id_t *id, const cfs_id_t *oldrev, const cfs_id_t *newrev)
{
    // Here the id stays and the revision changes, so both names lie in the same leaf folder, which
    // depends on the id alone.
    if (hv_cfs_id_compare(oldrev, newrev) == 0)
        return 0;
    char oname[HV_DATAPATH_BUFSZ], nname[HV_DATAPATH_BUFSZ];
    hv_datapath(oname, id, oldrev);
    hv_datapath(nname, id, newrev);
    return link_in(hv_gctx->hvt_lns_fd, oname, nname,
                   "Creating hardlink within LNS area %s to %s failed.");
}

// ---- deletion --------------------------------------------------------------------

namespace {

// Removes one name and leaves its leaf folder in place. A file that is already gone is an error
// too: ENOENT is logged and returned, and a caller that expects it must allow for it. failmsg must
// have one %s.
int unlink_in(int fd, const cfs_id_t *id, const cfs_id_t *rev, const char *failmsg)
{
    char name[HV_DATAPATH_BUFSZ];
    hv_datapath(name, id, rev);
    if (ov_unlinkat(fd, name, 0) != 0) {
        int err = errno;
        OV_ERROR(err, failmsg, name);
        return err;
    }
    return 0;
}

}  // namespace

int hv_dcfs_del_file(const cfs_id_t *id, const cfs_id_t *rev)
{
    return unlink_in(hv_gctx->hvt_dcfs_fd, id, rev, "DCFS unlinkat() failed on %s");
}

int hv_lns_del_file(const cfs_id_t *id, const cfs_id_t *rev)
{
    // A second name made by hv_lns_link_path is a separate link, so the file's data stays until
    // that name is unlinked as well.
    return unlink_in(hv_gctx->hvt_lns_fd, id, rev, "LNS unlinkat() failed on %s");
}

int hv_blkfs_del_file(const cfs_id_t *id, const cfs_id_t *rev)
{
    return unlink_in(hv_gctx->hvt_blkfs_fd, id, rev, "BLKFS unlinkat() failed on %s");
}

int hv_smbtransient_del_file(const cfs_id_t *id, const cfs_id_t *rev)
{
    return unlink_in(hv_gctx->hvt_smbtrans_fd, id, rev,
                     "smbtransient area unlinkat() failed at %s");
}

int hv_transient_del_file(const cfs_id_t *id, const cfs_id_t *rev)
{
    // The result of removing the second name is dropped, so a failure there doesn't stop the
    // unlink of (id, rev), and the return value speaks for that unlink alone.
    hv_ctx_t *c = hv_gctx;
    (void)hv_cleanup_transient_hardlink(c->hvt_trans_fd, c->hvt_transient, id, rev);
    return unlink_in(c->hvt_trans_fd, id, rev, "Transient area unlinkat() failed at %s");
}
