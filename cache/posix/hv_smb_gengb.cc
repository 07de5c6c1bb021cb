// The start-up rebuild of the SMB-transient area. It runs before the journal
// replay and before any client connects, on one worker: nothing else touches
// the area or the buffers it makes.
#include <ftw.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hv_apictx.h"
#include "hv_bmap.h"
#include "hv_bmap_int.h"
#include "hv_bmap_region.h"
#include "hv_cffl_api.h"
#include "hv_cffl_sync.h"
#include "hv_ctx.h"
#include "hv_datadel.h"
#include "hv_datafs.h"
#include "hv_datafs_common.h"
#include "hv_datastat.h"
#include "hv_fbuf.h"
#include "hv_gbuf.h"
#include "hv_gfl_int.h"
#include "hv_gidmap.h"
#include "hv_posix.h"
#include "hv_smbgen.h"
#include "hv_smbgen_int.h"
#include "hv_tunables.h"
#include "hv_upkeep.h"
#include "ov_fault.h"
#include "ov_logging_common.h"
#include "ov_sys.h"
#include "ov_utf8.h"

namespace {

// A clone as the walk names it: its full path, its data path inside the
// SMB-transient area and the ids its name carries.
struct Clone {
    char full[HV_GB_PATHSZ];
    char dpath[HV_DATAPATH_BUFSZ];
    cfs_id_t gid, eid;
};

// The data path is built from the ids parsed out of the name, not cut out of the full path, so
// later renames and unlinks go by ids.
void clone_of(Clone *c, const char *fullpath)
{
    snprintf(c->full, sizeof(c->full), "%s", fullpath);
    hv_datafsname2gid(fullpath, &c->gid);
    hv_datafsname2eid(fullpath, &c->eid);
    hv_datapath(c->dpath, &c->gid, &c->eid);
}

bool same(const cfs_id_t *a, const cfs_id_t *b) { return hv_cfs_id_compare(a, b) == 0; }

// The record's LNS state wins over the clone type. Otherwise partial clones belong to the block
// file area, and both bfull and full ones to DCFS. A null record counts as not LNS.
int home_fd(int ctype, const hv_rcvry_xattr_t *x)
{
    hv_ctx_t *c = hv_gctx;
    if (x && x->rcvry_gstate == HV_GB_LNS)
        return c->hvt_lns_fd;
    return ctype == HV_CTYP_PARTIAL ? c->hvt_blkfs_fd : c->hvt_dcfs_fd;
}

const char *home_name(int fd)
{
    hv_ctx_t *c = hv_gctx;
    return fd == c->hvt_lns_fd ? "LNS" : fd == c->hvt_blkfs_fd ? "BLKFS" : "DCFS";
}

// Moves the clone into its home area under the data path of (gid, eid).
int return_home(const Clone *cl, int homefd, const cfs_id_t *gid, const cfs_id_t *eid, char *dst)
{
    // The target path is written before the steps that can fail, so callers can print it in their
    // error messages.
    hv_datapath(dst, gid, eid);
    // The rename does not make missing folders, so those of the target path must exist first.
    int rc = hv_datapath_create_folders(homefd, dst, -1);
    if (rc != 0)
        return rc;
    if (ov_renameat(hv_gctx->hvt_smbtrans_fd, cl->dpath, homefd, dst) != 0)
        return errno;
    return 0;
}

int unlink_clone(const Clone *cl)
{
    return ov_unlinkat(hv_gctx->hvt_smbtrans_fd, cl->dpath, 0) == 0 ? 0 : errno;
}

// 1 (stop the walk) when the stage move fails, else 0.
int stage(const Clone *cl) { return hv_smb_move_stale_clone_to_stage(cl->full) == 0 ? 0 : 1; }

// Deletes a READABLE clone whose content a transient twin already carries.
int drop_twin(const Clone *cl)
{
    OV_INFO("Cleaning up READABLE FULL clone %s as an immutable clone with same name exists.",
            cl->full);
    int rc = unlink_clone(cl);
    if (rc == 0)
        return 0;
    // The unlink error is only logged. The stage move decides the result, so the walk stops only
    // when both ways of getting rid of the clone fail.
    OV_ERROR(rc, "Failed to remove READABLE FULL clone %s, moving to staging instead.", cl->full);
    return stage(cl);
}

// A READABLE clone of another version than its record names.
int drop_other(const Clone *cl)
{
    // The deletion goes by the ids in the clone's name, not by those in its record, since the two
    // differ here.
    int rc = hv_smbtransient_del_file(&cl->gid, &cl->eid);
    if (rc == 0)
        return 0;
    OV_ERROR(rc, "Error deleting clone %s. Moving clone to staging instead.", cl->full);
    return stage(cl);
}

// Equal version ids mean READABLE. A record stamped for a write open carries two different ones,
// the new version and the one it started from.
bool readable(const hv_rcvry_xattr_t *x) { return same(&x->rcvry_eid, &x->rcvry_pveid); }

// Only a stat result of 0 counts as a twin, so an error reads as no twin and the clone is not
// deleted on that account.
bool has_twin(const Clone *cl) { return hv_transient_stat(&cl->gid, &cl->eid, false) == 0; }

// Gives the clone the data path of its bitmap handle's ids when its name says
// otherwise. false when the clone is to be left where it is.
bool realign(Clone *cl, void *bmhdl, const cfs_id_t *hgid, const cfs_id_t *heid, const char *what)
{
    // Only the version id is compared; a difference in the gid alone moves nothing.
    if (same(&cl->eid, heid))
        return true;
    char ndpath[HV_DATAPATH_BUFSZ];
    hv_datapath(ndpath, hgid, heid);
    hv_ctx_t *c = hv_gctx;
    int rc = hv_datapath_create_folders(c->hvt_smbtrans_fd, ndpath, -1);
    if (rc == 0 && ov_renameat(c->hvt_smbtrans_fd, cl->dpath, c->hvt_smbtrans_fd, ndpath) != 0)
        rc = errno;
    if (rc != 0) {
        OV_ERROR(rc, "Rename from smbtrans/%s -> smbtrans/%s failed.", cl->dpath, ndpath);
        return false;
    }
    char nfull[HV_GB_PATHSZ];
    snprintf(nfull, sizeof(nfull), "%s/%s", c->hvt_smbtransient, ndpath);
    // The caller goes on with this struct, so its full path, data path and ids must all follow the
    // rename before the record is read or the clone is moved again.
    clone_of(cl, nfull);
    // The file already has its new name here. If the handle cannot follow, the caller stops and
    // leaves the clone under that name.
    rc = hv_bmap_update_hdl(bmhdl, HV_BMAP_UPDT_PATH, nfull);
    if (rc != 0) {
        OV_ERROR(rc, "Failed to update new path:%s in bmap handle in %s", nfull, what);
        return false;
    }
    return true;
}

void bmap_ids(void *bmhdl, cfs_id_t *gid, cfs_id_t *eid)
{
    const auto *h = static_cast<const hv_bmhdl_t *>(bmhdl);
    // Both ids are copied under one hold of the handle's lock, so they belong together.
    ov::LockGuard g(&h->hdl_idlk);
    *gid = h->hdl_id.bid_gid;
    *eid = h->hdl_id.bid_eid;
}

// The record of the clone, or null when it has none that can be read.
hv_rcvry_xattr_t *record_of(const Clone *cl)
{
    hv_rcvry_xattr_t *x = nullptr;
    // A read error looks the same as a missing record. The callers then send a partial clone home,
    // but delete a bfull or full one.
    if (hv_rcvry_get_xattr(cl->full, &x) != 0)
        return nullptr;
    return x;
}

// The common tail of a WRITABLE clone with data to upload.
void rebuild(const Clone *cl, int ctype, void **bmhdl, hv_rcvry_xattr_t **x)
{
    (*x)->rcvry_ogid = cl->gid;
    // Ownership comes back through x. Null means the record is on the recovery list and a partial
    // or bfull handle belongs to the new buffer; otherwise both stay with the caller, which
    // releases them at its out label. The gid stored above is the key by which hv_smb_do_gentx
    // finds the buffer again.
    hv_smb_do_gengb_addxattr(&cl->gid, &cl->eid, cl->full, ctype, *bmhdl, x);
    if (*x == nullptr && ctype != HV_CTYP_FULL)
        *bmhdl = nullptr;  // the buffer owns it now
}

}  // namespace

int hv_smb_move_stale_clone_to_stage(const char *fullpath)
{
    hv_ctx_t *c = hv_gctx;
    // The run's generation, read once at start-up: the stage cleaner keeps
    // this run's own entries.
    const ov_u64 gen = c->hvt_hvgen;
    int rc = 0;
    Clone cl;
    clone_of(&cl, fullpath);
    char gtext[HV_UUID_STRLEN + 1], name[256], spath[385];
    // The stage is flat, so the entry is named by gid and generation instead of a data path: with
    // generation 7 the name is "smbdel.", the gid text and ".7".
    snprintf(name, sizeof(name), "%s.%s.%lld", "smbdel", hv_cfs_id_tostr(&cl.gid, gtext),
             (long long)gen);
    snprintf(spath, sizeof(spath), "%s/%s", c->hvt_stage, name);
    if (ov_renameat(c->hvt_smbtrans_fd, cl.dpath, c->hvt_stage_fd, name) != 0) {
        // errno is saved before the log call, which could change it.
        rc = errno;
        OV_ERROR(rc, "Failed to move clone %s to staging area", fullpath);
        return rc;
    }
    return 0;
}

// Consumes the caller's reference on the handle: it is put at the out label, unless rebuild passed
// it to a buffer and cleared the pointer. The result is 1 only when a move to the stage failed;
// other errors are logged and left in errno, and the walk goes on.
int hv_smb_do_gengb_partial(const char *fullpath, void *bmhdl)
{
    Clone cl;
    clone_of(&cl, fullpath);
    hv_rcvry_xattr_t *x = nullptr;
    int result = 0;
    char dst[HV_DATAPATH_BUFSZ];
    cfs_id_t hgid, heid;
    bmap_ids(bmhdl, &hgid, &heid);
    hv_bmrange_t dr{};
    int rc = 0;
    // realign logs its own failure and rc stays 0, so the clone is skipped without stopping the
    // walk.
    if (!realign(&cl, bmhdl, &hgid, &heid, "gengb_partial"))
        goto out;
    if ((rc = hv_bmap_get_contig_dregion(bmhdl, 0, &dr)) != 0) {
        // Damaged maps: what the clone holds cannot be told, so it stays.
        OV_ERROR(rc, "Failed to get DMAP of file %s in gengb", cl.full);
        goto out;
    }
    // Without a record there is no other version to compare with, so the clone goes home under the
    // ids of its own name.
    if (!(x = record_of(&cl))) {
        rc = return_home(&cl, hv_gctx->hvt_blkfs_fd, &cl.gid, &cl.eid, dst);
        if (rc != 0)
            OV_ERROR(rc, "Failed to move WRITABLE partial clone %s to %s path %s", cl.full, "BLKFS",
                     dst);
        goto out;
    }
    if (readable(x)) {
        // The twin test comes before the version test: once a twin carries the content, it no
        // longer matters which version the record names.
        if (has_twin(&cl)) {
            result = drop_twin(&cl);
        } else if (same(&x->rcvry_eid, &cl.eid)) {
            const int fd = home_fd(HV_CTYP_PARTIAL, x);
            if ((rc = return_home(&cl, fd, &cl.gid, &cl.eid, dst)) != 0) {
                OV_ERROR(rc,
                         "Failed to move READABLE partial clone %s to %s, moving to staging "
                         "instead",
                         cl.full, home_name(fd));
                result = stage(&cl);
            }
        } else {
            result = drop_other(&cl);
        }
    } else if (dr.bmr_len != 0) {
        // A non-zero length means there is data to upload, so the clone stays in the area and gets
        // a buffer for the later update transaction.
        rebuild(&cl, HV_CTYP_PARTIAL, &bmhdl, &x);
    } else if (has_twin(&cl)) {
        OV_INFO("Cleaning up WRITABLE partial clone %s as an immutalbe clone with same name exists",
                cl.full);
        // A failed unlink is only logged here; the clone stays in place and is not staged.
        if ((rc = unlink_clone(&cl)) != 0)
            OV_ERROR(rc, "Removing WRITABLE partial clone file %s failed", cl.full);
    } else {
        const int fd = home_fd(HV_CTYP_PARTIAL, x);
        // Nothing was written, so the content is still that of the version before the write open
        // and must go home under that id. A clone named (G, E2) whose record has rcvry_pveid E1
        // lands at the path of (G, E1).
        if ((rc = return_home(&cl, fd, &cl.gid, &x->rcvry_pveid, dst)) != 0)
            OV_ERROR(rc, "Failed to move WRITABLE partial clone %s to %s path %s", cl.full,
                     home_name(fd), dst);
    }
out:
    hv_rcvry_free_xattr(x);
    hv_bmap_put_bcentry(bmhdl);
    // errno is set last because the two releases above may change it.
    errno = rc;
    return result;
}

// Follows the partial handler, with the same ownership of the handle and the same meaning of the
// result. It differs in that the record is read first, and a clone without one is deleted, or
// staged if that fails, before its bitmap is looked at.
int hv_smb_do_gengb_bfull(const char *fullpath, void *bmhdl)
{
    Clone cl;
    clone_of(&cl, fullpath);
    int result = 0, rc = 0;
    char dst[HV_DATAPATH_BUFSZ];
    cfs_id_t hgid, heid;
    hv_bmrange_t dr{};
    hv_rcvry_xattr_t *x = record_of(&cl);
    if (!x) {
        OV_INFO("Cleaning up READABLE BFULL clone %s", cl.full);
        if ((rc = unlink_clone(&cl)) != 0) {
            OV_ERROR(rc, "failed to delete READABLE bfull clone %s, moving to staging instead",
                     cl.full);
            result = stage(&cl);
        }
        goto out;
    }
    bmap_ids(bmhdl, &hgid, &heid);
    // The record was read under the old name and stays in use after the move; only the clone's
    // paths and ids change.
    if (!realign(&cl, bmhdl, &hgid, &heid, "gengb"))
        goto out;
    if ((rc = hv_bmap_get_contig_dregion(bmhdl, 0, &dr)) != 0) {
        OV_ERROR(rc, "Failed to get DMAP of file %s in gengb", cl.full);
        goto out;
    }
    if (readable(x)) {
        if (has_twin(&cl)) {
            result = drop_twin(&cl);
        } else if (same(&x->rcvry_eid, &cl.eid)) {
            const int fd = home_fd(HV_CTYP_BFULL, x);
            if ((rc = return_home(&cl, fd, &cl.gid, &cl.eid, dst)) != 0) {
                OV_ERROR(rc,
                         "failed to move READABLE full clone %s to %s,moving to staging instead",
                         cl.full, home_name(fd));
                result = stage(&cl);
            }
        } else {
            result = drop_other(&cl);
        }
    } else if (dr.bmr_len != 0) {
        rebuild(&cl, HV_CTYP_BFULL, &bmhdl, &x);
    } else {
        // As in the partial handler, an unwritten clone returns under the version it was opened
        // from, not under its own name.
        const int fd = home_fd(HV_CTYP_BFULL, x);
        if ((rc = return_home(&cl, fd, &cl.gid, &x->rcvry_pveid, dst)) != 0)
            OV_ERROR(rc, "failed to move WRITABLE bfull clone %s to %s path %s", cl.full,
                     home_name(fd), dst);
    }
out:
    hv_rcvry_free_xattr(x);
    hv_bmap_put_bcentry(bmhdl);
    errno = rc;
    return result;
}

// Handles clones without a bitmap. No map can tell whether anything was written, so the size, the
// record and the version in the name decide.
int hv_smb_do_gengb_full(const char *fullpath)
{
    Clone cl;
    clone_of(&cl, fullpath);
    int result = 0, rc = 0;
    char dst[HV_DATAPATH_BUFSZ];
    hv_rcvry_xattr_t *x = nullptr;
    ov_statx_t st{};
    void *nobm = nullptr;
    if (ov_fstatxat(hv_gctx->hvt_smbtrans_fd, cl.dpath, &st) != 0) {
        rc = errno;
        OV_ERROR(rc, "fstat() failed on clone %s while generating gbuf in gengb_full", cl.full);
        goto out;
    }
    // The size is tested before the record is read, so an empty clone is removed whatever its
    // record says.
    if (st.st_size == 0) {
        OV_INFO("Cleaning up 0-sized FULL clone %s", cl.full);
        if ((rc = unlink_clone(&cl)) != 0) {
            OV_ERROR(rc, "Failed to delete READABLE full clone %s, moving to staging instead",
                     cl.full);
            result = stage(&cl);
        }
        goto out;
    }
    if (!(x = record_of(&cl))) {
        OV_INFO("Cleaning up READABLE full clone %s", cl.full);
        if ((rc = unlink_clone(&cl)) != 0) {
            OV_ERROR(rc, "Failed to delete READABLE FULL clone %s, moving to staging instead",
                     cl.full);
            result = stage(&cl);
        }
        goto out;
    }
    // Take a write record with rcvry_eid E2 and rcvry_pveid E1: a clone named E1 passes the next
    // test and goes home, while one named E2 falls through to rebuild and is uploaded whole.
    if (readable(x) && has_twin(&cl)) {
        result = drop_twin(&cl);
    } else if ((readable(x) && same(&x->rcvry_eid, &cl.eid)) ||
               (!readable(x) && same(&x->rcvry_pveid, &cl.eid))) {
        // The second form: the record was stamped for a write open but the
        // clone never got its new name, so it still holds the old version.
        const int fd = home_fd(HV_CTYP_FULL, x);
        if ((rc = return_home(&cl, fd, &cl.gid, &cl.eid, dst)) != 0) {
            OV_ERROR(rc, "Failed to move FULL clone %s to %s, moving to staging instead", cl.full,
                     home_name(fd));
            result = stage(&cl);
        }
    } else if (readable(x)) {
        result = drop_other(&cl);
    } else {
        // nobm is null and stays so, as a full clone has no handle to give to the buffer.
        rebuild(&cl, HV_CTYP_FULL, &nobm, &x);
    }
out:
    hv_rcvry_free_xattr(x);
    errno = rc;
    return result;
}

// The walk's callback: a non-zero return stops the walk, so a file that cannot be examined is
// logged and skipped with 0. The bitmap picks the handler: none means full, otherwise partial or
// bfull.
int hv_smb_do_gengb(const char *fpath, const struct stat *sb, int tflag, struct FTW * /*ftwbuf*/)
{
    // The type flag is tested before the mode because nftw leaves the stat data undefined for
    // entries it could not stat.
    if (hv_skip_nftw_path(fpath) || tflag != FTW_F || !S_ISREG(sb->st_mode))
        return 0;
    if (!(sb->st_mode & S_IWUSR)) {
        OV_INFO("Cleaning up READONLY clone %s", fpath);
        (void)ov_unlink(fpath);
        return 0;
    }
    void *bmhdl = nullptr;
    int rc = hv_bmap_file_reload(fpath, &bmhdl);
    // ENOATTR is not a failure here: it marks a clone stored without a bitmap.
    if (rc == ENOATTR) {
        rc = hv_smb_do_gengb_full(fpath);
        (void)OV_CRASH_POINT(HV_CP_GENGB_CLONE);
        return rc;
    }
    if (rc != 0) {
        OV_ERROR(rc, "Failed to load bmap of %s in gengb", fpath);
        return 0;
    }
    bool partial = false;
    if ((rc = hv_bmap_file_partial_v2(bmhdl, &partial)) != 0) {
        OV_ERROR(rc, "Failed to check if clone %s is partial", fpath);
        // No handler will take the handle on this path, so it is put here.
        hv_bmap_put_bcentry(bmhdl);
        return 0;
    }
    rc = partial ? hv_smb_do_gengb_partial(fpath, bmhdl) : hv_smb_do_gengb_bfull(fpath, bmhdl);
    (void)OV_CRASH_POINT(HV_CP_GENGB_CLONE);
    return rc;
}

// Makes the buffer for a clone with data to upload and lists its record, or sends the clone to
// lost+found when its parent or path cannot be used. Both outcomes return 0; the caller tells them
// apart by whether *xattrpp was cleared.
int hv_smb_do_gengb_addxattr(const cfs_id_t *gid, const cfs_id_t *eid, const char *fpath, int ctype,
                             void *bmhdl, hv_rcvry_xattr_t **xattrpp)
{
    OV_ASSERT(ctype >= HV_CTYP_PARTIAL && ctype <= HV_CTYP_FULL);
    hv_rcvry_xattr_t *x = *xattrpp;
    hv_ctx_t *c = hv_gctx;
    const char *rpath = x->rcvry_path ? x->rcvry_path : "";
    // The name is what follows the last slash: "/a/b.txt" gives "b.txt", and a path without a
    // slash is taken whole.
    const char *slash = strrchr(rpath, '/');
    const char *name = slash ? slash + 1 : rpath;
    char ptext[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(&x->rcvry_pfid, ptext);
    hv_fbuf_t *pfb = nullptr;
    // Runs at most twice. An orphaned parent is reclaimed in the first pass and looked up afresh
    // in the second, which takes what it finds and so cannot loop.
    for (int pass = 0;; pass++) {
        pfb = hv_smbgen_detail::parent_of(x);
        if (!pfb) {
            const std::string dir(rpath, slash ? (size_t)(slash - rpath) : 0);
            OV_ERROR(ENOENT, "Failed to get parent fbuf at %s:%s while populating gbuf of %s",
                     dir.c_str(), ptext, name);
            goto lf;
        }
        if (pass == 0 && hv_smbgen_detail::orphaned(pfb)) {
            // The reference is dropped before the reclaim, since the next pass takes a new one.
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
            cfs_cffl_t *cf = nullptr;
            const int rc = hv_create_cffl_byfid(&x->rcvry_pfid, &cf);
            hv_free_cffl(&cf);
            if (rc != 0) {
                OV_INFO("SMBGENGB: Could not reclaim parent of %s from the orphanage. Moving the "
                        "file to l+f",
                        rpath);
                goto lf;
            }
            continue;
        }
        break;
    }
    if (hv_smbgen_detail::gone(pfb)) {
        OV_INFO("SMBGENGB: Parent of %s got deleted after it was opened. Moving the file to l+f",
                rpath);
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
        goto lf;
    }
    {
        // The inner block ends before the lf label because C++ forbids the jumps above to pass
        // initialised variables that are still in scope there.
        char opath[HV_FB_PATHSZ], fullp[HV_GB_PATHSZ];
        if (hv_getfb_orig_path(pfb, opath, nullptr) != 0) {
            OV_ERROR(ENAMETOOLONG, "Failed to get parent fbuf at %s:%s while populating gbuf of %s",
                     rpath, ptext, name);
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
            goto lf;
        }
        // The slash is added only when the parent path lacks one: "/" and "b.txt" give "/b.txt",
        // "/a" and "b.txt" give "/a/b.txt".
        snprintf(fullp, sizeof(fullp), "%s%s%s", opath,
                 opath[0] && opath[strlen(opath) - 1] == '/' ? "" : "/", name);
        char canon[HV_GB_PATHSZ];
        if (!ov_string_tolower_fit(canon, fullp, sizeof(canon))) {
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
            goto lf;
        }
        hv_gbuf_t *gb = hv_gbnew(name, gid, eid, pfb, 0);
        if (!gb) {
            OV_ERROR(ENOMEM, "Failed to get parent fbuf at %s:%s while populating gbuf of %s",
                     rpath, ptext, name);
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
            goto lf;
        }
        gb->gb_state = x->rcvry_gstate;
        // The recorded state is overridden when the clone's gid is not the recorded one and the
        // record has no rcvry_sgid.
        if (!same(gid, &x->rcvry_gid) && hv_cfs_id_is_null(&x->rcvry_sgid))
            gb->gb_state = HV_GB_TRANSIENT;
        gb->gb_pveid = x->rcvry_pveid;
        hv_gbcommit(gb, canon);
        // Read after the commit, because the lookup below and the one in hv_smb_do_gentx must both
        // find the new buffer at this number.
        x->rcvry_seqno = c->hvt_seqno.load();
        gb = hv_getgb_bygid(gid, pfb, x->rcvry_seqno, 0, __FILE_NAME__, __LINE__);
        OV_ASSERT(gb != nullptr);
        hv_smbgen_detail::set_call_ctx(x);
        // Without hv_xlm_enabled the lock token is held on the buffer itself; hv_smb_do_gentx
        // unlocks it under the same condition.
        if (!hv_xlm_enabled) {
            hv_gfl_t *gfl = gb->gb_gfl;
            gfl->gfl_state = HV_GFL_PREFETCHED;
            hv_cfs_id_tostr(&x->rcvry_lktoken, gfl->gfl_token);
            hv_gfl_detail::list_append(gfl);
        }
        // This count keeps the buffer after its reference is put below, until the update
        // transaction has run or failed.
        gb->gb_smbwriters++;
        // The writer's reference along the gid map, which the update
        // transaction gives back with the writer.
        hv_inc_gmap_refcnt(gid, x->rcvry_seqno, __FILE_NAME__, __LINE__);
        // The list owns the record from here on. Clearing the caller's pointer keeps it from
        // freeing a listed record.
        hv_rcvry_add_xattr(&c->hvt_xattrhd, x);
        *xattrpp = nullptr;
        if (ctype == HV_CTYP_PARTIAL)
            gb->gb_flags.fetch_or(HV_GB_CLONE_PARTIAL | HV_GB_BMHDL);
        else if (ctype == HV_CTYP_BFULL)
            gb->gb_flags.fetch_or(HV_GB_CLONE_KIND | HV_GB_BMHDL);
        else
            gb->gb_flags.fetch_or(HV_GB_CLONE_KIND);
        // This condition must match the one in rebuild: if they disagreed, the handle would be put
        // while the buffer still uses it, or never be put.
        if (ctype != HV_CTYP_FULL)
            gb->gb_bmhdl = bmhdl;
        char gt[HV_UUID_STRLEN + 1], et[HV_UUID_STRLEN + 1];
        OV_DEBUG(1, "Generated gbuf %s:%s", hv_cfs_id_tostr(gid, gt), hv_cfs_id_tostr(eid, et));
        hv_putgb(gb, __FILE_NAME__, __LINE__);
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
        return 0;
    }
// The record never reached the list on these paths, so the caller still owns and frees it, along
// with the handle.
lf:
    (void)hv_smb_lf_push(x, fpath, ctype == HV_CTYP_PARTIAL);
    return 0;
}

int hv_smb_gengb(void * /*args*/, void * /*stat*/, void * /*tppriv*/)
{
    hv_ctx_t *c = hv_gctx;
    // The list must be ready before the walk, whose callback appends a record for each rebuilt
    // clone.
    hv_rcvry_list_init(&c->hvt_xattrhd);
    const int rc = ov_nftw_depth(c->hvt_smbtransient, hv_smb_do_gengb, 32);
    if (rc < 0) {
        const int err = errno;
        OV_ERROR(err, "nftw() failed on smbtransient while generatng gbufs");
        // The fallback to EIO keeps a failed walk from returning 0 when errno was not set.
        return err ? err : EIO;
    }
    return 0;
}
