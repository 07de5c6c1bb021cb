// The five clone operations of each caching type and the routines they share.
// PARTIAL clones live sparse in the block store with region bitmaps, BFULL
// clones whole in dcfs with bitmaps, FULL clones whole without bitmaps; the
// kind-specific differences are kept in small tables of texts and switches so
// that each operation is told once.
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>

#include "hv_bmap_region.h"
#include "hv_clone.h"
#include "hv_ctx.h"
#include "hv_datafs.h"
#include "hv_datastat.h"
#include "hv_rcvry.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

// Carries out copy, move, demote, id update and save of clones for the three caching types. The
// public entries fix the type and call one shared do_ routine per operation. A clone with bitmaps
// has two parts that must agree, the file and the handle that names its path and entry id, so most
// steps here are about changing both in a fixed order and undoing the handle when the file did not
// follow. Files change place by rename between areas, relative to the descriptors in the engine
// context.
std::string in_area(const char *area, const char *dpath) { return std::string(area) + "/" + dpath; }

// A value other than PARTIAL or BFULL reads as "FULL".
const char *kind_name(int kind)
{
    return kind == HV_CTYP_PARTIAL ? "PARTIAL" : kind == HV_CTYP_BFULL ? "BFULL" : "FULL";
}

// ---- copy -------------------------------------------------------------------

int do_copy(int kind, hv_gbuf_t *gb, hv_cloneop_t *cop, int ctx)
{
    // The order is: size the destination, carry the bitmaps over, copy the data, then point the
    // handle at the clone's final path. FULL skips the steps that concern bitmaps.
    const bool bitmaps = kind != HV_CTYP_FULL;
    // Only an upload copy keeps the record of what was written; other clones start with a clean
    // dirty map.
    const bool preserve_dmap = ctx == HV_CLONE_CTX_TRANSIENT;
    const char *src = cop->cop_srcpath, *dst = cop->cop_dstpath;
    ov_stat_t st{};
    if (bitmaps && ov_stat(src, &st) != 0) {
        int err = errno;
        OV_ERROR(err, "Failed to stat file %s", src);
        return err;
    }
    // Setting the size first leaves ranges that are never copied as holes and gives the clone the
    // source's length even when its last region is not resident.
    if (kind == HV_CTYP_PARTIAL && ov_create_dst_before_clone) {
        if (ov_mark_file_sparse(cop->cop_dstfd) != 0) {
            int err = errno;
            OV_ERROR(err, "Could not mark file %s as sparse.", dst);
            return err;
        }
        if (ov_ftruncate(cop->cop_dstfd, (ov_off)st.st_size) != 0) {
            int err = errno;
            OV_ERROR(err, "Failed to create sparse file in staging area during cloning of %s", src);
            return err;
        }
    }
    void *hdl = nullptr;
    bool update_ids = false;
    // When the native copy does not bring extended attributes along, the bitmaps are transferred
    // separately, already under the destination's ids and with the dirty map kept or dropped as
    // asked.
    if (bitmaps && !ov_native_xattr_copy) {
        int rc = hv_bmap_xfer(dst, src, cop->cop_dstbmid, &gb->gb_eid, preserve_dmap, &hdl);
        if (rc != 0)
            OV_FATAL(rc, "Failed to copy bitmap xattrs from %s to %s", src, dst);
    }
    if (ov_native_copy_file(cop->cop_dstfd, cop->cop_srcfd, dst, src) == 0) {
        // Here the attributes came with the data, so the clone carries the source's ids and dirty
        // map. The maps are loaded from the clone, the dirty map is cleared unless it is to be
        // kept, and update_ids has the new ids written at the end.
        if (bitmaps && ov_native_xattr_copy) {
            int rc = hv_bmap_file_reload(dst, &hdl);
            if (rc != 0) {
                OV_ERROR(rc, "Failed to load bitmap handle of %s", dst);
                return rc;
            }
            if (!preserve_dmap && (rc = hv_bmap_reset_dregion(hdl, 0, 0)) != 0) {
                OV_ERROR(rc, "Failed to reset dmap on %s after native copy", dst);
                return rc;
            }
            update_ids = true;
        }
    } else {
        // Read before any other call can change errno. Only EOPNOTSUPP leads to the manual copy;
        // another error, such as ENOSPC, would most likely hit that copy too and is returned.
        int err = errno;
        if (err != EOPNOTSUPP) {
            OV_ERROR(err, "Could not clone %s to %s using native copy", src, dst);
            return err;
        }
        if (kind == HV_CTYP_PARTIAL)
            OV_WARN("Copying partialfile %s to %s as FIOCLONE is not supported", src, dst);
        else if (kind == HV_CTYP_FULL)
            OV_WARN("Copying full file %s to %s manually as native copy is is not supported", src,
                    dst);
        // hv_copy_file_part takes the resident ranges from the handle, and on this path no
        // transfer has produced one yet.
        if (bitmaps && ov_native_xattr_copy && !hdl) {
            int rc = hv_bmap_file_reload(dst, &hdl);
            if (rc != 0) {
                OV_ERROR(rc, "Failed to load bitmap handle of %s", dst);
                return rc;
            }
        }
        int rc;
        // A PARTIAL source has holes that must stay holes, so only resident ranges are copied.
        // BFULL has bitmaps too, but its data is complete and is copied whole like FULL.
        if (kind == HV_CTYP_PARTIAL) {
            rc =
                hv_copy_file_part(cop->cop_dstfd, cop->cop_srcfd, dst, src, gb, preserve_dmap, hdl);
            if (rc != 0)
                OV_ERROR(rc, "Could not copy %s to %s with manual copy", src, dst);
        } else {
            rc = hv_copy_file_full(cop->cop_dstfd, cop->cop_srcfd, dst, src);
            if (rc != 0 && kind == HV_CTYP_BFULL)
                OV_ERROR(rc, "Could not clone %s to %s with manual copy", src, dst);
        }
        if (rc != 0) {
            // The copy is unusable; its handle must not stay cached under the
            // destination's entry id.
            hv_bmap_put_bcentry(hdl);
            return rc;
        }
    }
    // Decides who owns the handle from here on: the file buffer for an SMB open, the cache
    // otherwise. A failure is fatal, since file and maps would then disagree.
    if (bitmaps && hv_clone_bmap_hdl_update(hdl, gb, cop->cop_dstbmid, update_ids, ctx) != 0)
        OV_FATAL(0, "Failed to update bitmap xattrs on %s", dst);
    return 0;
}

// ---- move -------------------------------------------------------------------

int do_move(int kind, hv_gbuf_t *gb, hv_moveop_t *mop, int *srvfd)
{
    // The handle is renamed before the file, and the buffer is touched only after the clone is
    // open. A failure in between therefore has just the handle to undo, through give_back.
    hv_ctx_t *c = hv_gctx;
    const bool bitmaps = kind != HV_CTYP_FULL;
    // These full paths serve the bitmap handle and the messages, while the rename uses mop_srcdfd.
    // That descriptor must belong to the same area: BLKFS for PARTIAL, dcfs for the others.
    const std::string src =
        in_area(kind == HV_CTYP_PARTIAL ? c->hvt_blkfs : c->hvt_dcfs, mop->mop_srcpath);
    const std::string clone = in_area(c->hvt_smbtransient, mop->mop_smbtpath);
    void *hdl = nullptr;
    cfs_id_t seid{};
    bool renamed = false;      // the handle names the clone
    bool eid_changed = false;  // and its entry id
    // Until the clone is made and open the handle is not the caller's: a
    // failure hands it back to the cache, named again by the file where its
    // maps still lie when the move did not happen.
    auto give_back = [&](bool moved) {
        if (!bitmaps)
            return;
        // Once the file itself has moved, the clone's name is the right one and the handle goes
        // back unchanged.
        if (renamed && !moved) {
            // The path first: the id goes into the attributes of the file
            // the handle names.
            hv_bmid_t back{};
            back.bid_eid = seid;
            int rc = hv_bmap_update_hdl(hdl, HV_BMAP_UPDT_PATH, src.c_str());
            if (rc == 0 && eid_changed)
                rc = hv_bmap_update_hdl(hdl, HV_BMAP_UPDT_EID, &back);
            if (rc != 0)
                OV_ERROR(rc, "Failed to name the bmap hdl of %s again after a failed move",
                         src.c_str());
        }
        hv_bmap_put_bcentry(hdl);
    };
    if (bitmaps) {
        hv_bmid_t bmid{};
        // Both entry ids are taken from the paths, so the handle will carry the id that the
        // clone's file name shows.
        hv_datafsname2eid(src.c_str(), &seid);
        hv_datafsname2eid(clone.c_str(), &bmid.bid_eid);
        int rc = hv_bmap_get_bcentry(src.c_str(), &seid, mop->mop_srcino, true, &hdl);
        if (rc != 0) {
            // A BFULL file was classed by its bitmaps, so failing to load them is fatal, while for
            // PARTIAL the error goes to the caller.
            if (kind == HV_CTYP_BFULL)
                OV_FATAL(rc, "Failed to load bmap of BFULL file %s", src.c_str());
            OV_ERROR(rc, "Failed to load bmap of PARTIAL file %s", src.c_str());
            return rc;
        }
        // The maps are written through at once, so the dirty map is cleared
        // while the handle still names the file where it lies.
        if (kind == HV_CTYP_BFULL && (rc = hv_bmap_reset_dregion(hdl, 0, 0)) != 0) {
            OV_ERROR(rc, "Failed to reset dmap on %s during clone by move", src.c_str());
            give_back(false);
            return rc;
        }
        // A clone may keep its source's entry id; then only the path is changed, and give_back has
        // no id to restore.
        eid_changed = hv_cfs_id_compare(&seid, &bmid.bid_eid) != 0;
        if (eid_changed)
            rc =
                hv_bmap_update_hdl(hdl, HV_BMAP_UPDT_PATH | HV_BMAP_UPDT_EID, clone.c_str(), &bmid);
        else
            rc = hv_bmap_update_hdl(hdl, HV_BMAP_UPDT_PATH, clone.c_str());
        if (rc != 0) {
            if (kind == HV_CTYP_BFULL)
                OV_FATAL(rc, "Failed to update bmap hdl on BFULL file %s", src.c_str());
            OV_ERROR(rc, "Failed to update bmap hdl on PARTIAL file %s", src.c_str());
            // renamed is still false here, so the handle is put back without trying to undo the
            // name.
            hv_bmap_put_bcentry(hdl);
            return rc;
        }
        renamed = true;
    }
    // hv_clone_add_v2 does not log a failed rename, so the message with both full paths is written
    // here.
    int rc = hv_clone_add_v2(mop->mop_srcdfd, mop->mop_srcpath, mop->mop_smbtpath, false);
    if (rc != 0) {
        if (kind == HV_CTYP_FULL)
            OV_ERROR(rc, "Failed to move immutable FULL file %s to smbtransient clone %s",
                     src.c_str(), clone.c_str());
        else
            OV_ERROR(rc, "Failed to move immutable %s file %s to mutable clone %s", kind_name(kind),
                     src.c_str(), clone.c_str());
        give_back(false);
        return rc;
    }
    if (kind == HV_CTYP_FULL)
        OV_DEBUG(0, "Successfully moved FULL file %s to smbtransient path %s", src.c_str(),
                 clone.c_str());
    else
        OV_DEBUG(0, "Successfully moved %s file %s -> %s", kind_name(kind), src.c_str(),
                 clone.c_str());
    // The clone must be writable before it is opened O_RDWR. The file has already left its data
    // area and is not moved back on failure, hence give_back(true).
    if (ov_fchmodat(c->hvt_smbtrans_fd, mop->mop_smbtpath, 0644, 0) != 0) {
        int err = errno;
        OV_ERROR(err, "Failed to update mode to RDWR on %s clone %s", kind_name(kind),
                 kind == HV_CTYP_PARTIAL ? mop->mop_smbtpath : clone.c_str());
        give_back(true);
        return err;
    }
    int fd = ov_openat(c->hvt_smbtrans_fd, mop->mop_smbtpath, O_RDWR, 0);
    if (fd < 0) {
        int err = errno;
        if (kind == HV_CTYP_FULL)
            OV_ERROR(err, "Failed to open smbtransient FULL clone %s with RDWR flags",
                     mop->mop_smbtpath);
        else
            OV_ERROR(err, "Failed to open %s clone %s", kind_name(kind), clone.c_str());
        give_back(true);
        return err;
    }
    *srvfd = fd;
    // Set only now, so a failed move leaves the buffer as it was. HV_GB_CLONE_MOVED tells
    // hv_clone_save that the cached object itself became the clone and has to be saved or marked
    // lost.
    ov_u32 flags = HV_GB_CLONE_MOVED;
    if (bitmaps) {
        gb->gb_bmhdl = hdl;
        flags |= HV_GB_BMHDL;
    }
    // The flags tell the types apart: PARTIAL has HV_GB_CLONE_PARTIAL, BFULL has HV_GB_CLONE_KIND
    // with HV_GB_BMHDL, and FULL has HV_GB_CLONE_KIND alone.
    flags |= kind == HV_CTYP_PARTIAL ? HV_GB_CLONE_PARTIAL : HV_GB_CLONE_KIND;
    gb->gb_flags |= flags;
    return 0;
}

// ---- demote -----------------------------------------------------------------

int do_demote(int kind, hv_gbuf_t *gb, const cfs_id_t *pveid)
{
    // Renames the clone from entry id gb_eid to pveid within the SMB-transient area, after its
    // recovery record and its handle. gb_eid is not changed here, which is why put_back can still
    // take the old id from it.
    hv_ctx_t *c = hv_gctx;
    char opath[HV_DATAPATH_BUFSZ], npath[HV_DATAPATH_BUFSZ];
    hv_datapath(opath, &gb->gb_gid, &gb->gb_eid);
    hv_datapath(npath, &gb->gb_gid, pveid);
    const std::string ofull = in_area(c->hvt_smbtransient, opath);
    // What a failed step must put back: the clone keeps its name, so its
    // recovery record and bitmap handle must name it as before, or the
    // close's upload, which copies it while a reader keeps it, would look
    // for a file that is not there, and a later start-up would find a record
    // that does not match its name. A stop between the steps leaves what it
    // always did.
    std::unique_ptr<hv_rcvry_xattr_t, decltype(&hv_rcvry_free_xattr)> rec(nullptr,
                                                                          hv_rcvry_free_xattr);
    cfs_id_t oeid{}, opveid{};
    bool bmhdl_moved = false;
    // Undoes only what was done: bmhdl_moved stays false for FULL, and rec stays empty for
    // PARTIAL. Its own errors are logged only, so the caller gets the error of the step that
    // failed.
    auto put_back = [&] {
        if (bmhdl_moved) {
            // The path first: the id goes into the attributes of the file
            // the handle names.
            hv_bmid_t back{};
            back.bid_eid = gb->gb_eid;
            int rc = hv_bmap_update_hdl(gb->gb_bmhdl, HV_BMAP_UPDT_PATH, ofull.c_str());
            if (rc == 0)
                rc = hv_bmap_update_hdl(gb->gb_bmhdl, HV_BMAP_UPDT_EID, &back);
            if (rc != 0)
                OV_ERROR(rc, "Failed to name the bmap hdl of %s again after a failed demotion",
                         ofull.c_str());
        }
        if (rec) {
            rec->rcvry_eid = oeid;
            rec->rcvry_pveid = opveid;
            if (int rc = hv_rcvry_set_xattr(ofull.c_str(), rec.get()); rc != 0)
                OV_ERROR(rc, "Failed to restore xattr after a failed clone demotion of %s",
                         ofull.c_str());
        }
    };
    // A PARTIAL clone's recovery record is neither read nor changed by a demotion.
    if (kind != HV_CTYP_PARTIAL) {
        hv_rcvry_xattr_t *x = nullptr;
        int rc = hv_rcvry_get_xattr(ofull.c_str(), &x);
        if (rc != 0) {
            OV_ERROR(rc, "Failed to read xattr during clone demotion of %s", ofull.c_str());
            return rc;
        }
        // Both old ids are kept before they are overwritten, because the same record is written
        // again if a later step fails.
        oeid = x->rcvry_eid;
        opveid = x->rcvry_pveid;
        x->rcvry_eid = *pveid;
        x->rcvry_pveid = *pveid;
        rc = hv_rcvry_set_xattr(ofull.c_str(), x);
        if (rc != 0) {
            // Nothing needs restoring yet, so the record is freed directly and rec stays empty.
            hv_rcvry_free_xattr(x);
            OV_ERROR(rc, "Failed to write xattr during clone demotion of %s", ofull.c_str());
            return rc;
        }
        // From here the record is freed on every return, and put_back will write the old ids into
        // it.
        rec.reset(x);
    }
    if (kind != HV_CTYP_FULL) {
        hv_bmid_t bmid{};
        bmid.bid_eid = *pveid;
        const std::string nfull = in_area(c->hvt_smbtransient, npath);
        int rc = hv_bmap_update_hdl(gb->gb_bmhdl, HV_BMAP_UPDT_PATH | HV_BMAP_UPDT_EID,
                                    nfull.c_str(), &bmid);
        if (rc != 0) {
            OV_ERROR(rc, "Failed to update bitmap handle during clone demotion of %s", opath);
            // bmhdl_moved is still false, so this restores only the recovery record.
            put_back();
            return rc;
        }
        bmhdl_moved = true;
    }
    // The rename comes last: until it succeeds the file has its old name, and putting back the
    // record and the handle is enough to undo the demotion.
    if (ov_renameat(c->hvt_smbtrans_fd, opath, c->hvt_smbtrans_fd, npath) != 0) {
        int err = errno;
        OV_ERROR(err, "Failed to rename %s -> %s during clone demotion", opath, npath);
        put_back();
        return err;
    }
    if (kind == HV_CTYP_FULL)
        OV_INFO("Successfully demoted smbtransient clone %s -> %s", opath, npath);
    return 0;
}

// ---- update id --------------------------------------------------------------

int do_update_id(int kind, hv_gbuf_t *gb, const hv_bmid_t *bmid)
{
    // A null id in bmid means "keep the present one". With only bid_eid set, the clone goes from
    // (gb_gid, gb_eid) to (gb_gid, bid_eid).
    const cfs_id_t *ngid = hv_cfs_id_is_null(&bmid->bid_gid) ? &gb->gb_gid : &bmid->bid_gid;
    const cfs_id_t *neid = hv_cfs_id_is_null(&bmid->bid_eid) ? &gb->gb_eid : &bmid->bid_eid;
    char opath[HV_DATAPATH_BUFSZ], npath[HV_DATAPATH_BUFSZ];
    hv_datapath(opath, &gb->gb_gid, &gb->gb_eid);
    hv_datapath(npath, ngid, neid);
    if (kind != HV_CTYP_FULL) {
        // The gid and eid shape the file name as well as the maps; the cgid and ceid go only to
        // the maps. A request with just those two gives npath equal to opath.
        int flags = 0;
        if (!hv_cfs_id_is_null(&bmid->bid_gid))
            flags |= HV_BMAP_UPDT_GID;
        if (!hv_cfs_id_is_null(&bmid->bid_eid))
            flags |= HV_BMAP_UPDT_EID;
        if (!hv_cfs_id_is_null(&bmid->bid_cgid))
            flags |= HV_BMAP_UPDT_CGID;
        if (!hv_cfs_id_is_null(&bmid->bid_ceid))
            flags |= HV_BMAP_UPDT_CEID;
        const std::string nfull = in_area(hv_gctx->hvt_smbtransient, npath);
        // bmid is passed only when at least one id flag is set; otherwise the handle gets the path
        // alone.
        int rc =
            flags ? hv_bmap_update_hdl(gb->gb_bmhdl, HV_BMAP_UPDT_PATH | flags, nfull.c_str(), bmid)
                  : hv_bmap_update_hdl(gb->gb_bmhdl, HV_BMAP_UPDT_PATH, nfull.c_str());
        // Returning here leaves the file under its old name, as the rename has not run yet.
        if (rc != 0) {
            OV_ERROR(rc,
                     "Failed to update bitmap handle while transitioning from smbtrans/%s -> "
                     "smbtrans/%s",
                     opath, npath);
            return rc;
        }
    }
    // The buffer's own ids are left as they are. For FULL this rename is the whole operation.
    return hv_clone_rename(opath, npath, false);
}

// ---- save -------------------------------------------------------------------

int do_save(int kind, hv_fbuf_t *fb, hv_gbuf_t *gb, hv_mimo_t *lmimop, unsigned flags, bool *savedp)
{
    hv_ctx_t *c = hv_gctx;
    *savedp = false;
    int dstfd;
    const char *dstname;
    // Returning 0 with *savedp false means "not saved", which is no error. With m_utxid 8, an
    // fb_cdonetxid of 7 is too early and the clone stays where it is; 8 lets it go to its data
    // area.
    if (gb->gb_state == HV_GB_DCFS) {
        // Not yet completed by the cloud, or a temporary LNS entry: the data
        // area must not receive a version the cloud does not know.
        if ((lmimop->m_flags & HV_MIMO_TMPFILE) || fb->fb_cdonetxid < lmimop->m_utxid)
            return 0;
        if (kind == HV_CTYP_PARTIAL)
            dstfd = c->hvt_blkfs_fd, dstname = "BLKFS";
        else
            dstfd = c->hvt_dcfs_fd, dstname = "DCFS";
    } else if (gb->gb_state == HV_GB_LNS) {
        // Only clones with bitmaps are saved into the local namespace.
        if (kind == HV_CTYP_FULL)
            return 0;
        dstfd = c->hvt_lns_fd, dstname = "LNS";
    } else {
        OV_FATAL(0, "Cannot save the clone of a file in state %u", gb->gb_state);
    }
    char dpath[HV_DATAPATH_BUFSZ];
    // Either of the two low flag bits selects the folder entry's revision: flags 2 uses mp_rev,
    // flags 4 uses gb_eid. The same path names source and target, so the clone must already lie
    // under that id.
    hv_datapath(dpath, &gb->gb_gid, (flags & 3) ? &lmimop->m_cfp->mp_rev : &gb->gb_eid);
    if (kind == HV_CTYP_PARTIAL)
        OV_INFO("Saving the partial READABLE clone %s in %s.", dpath, dstname);
    else if (kind == HV_CTYP_BFULL)
        OV_INFO("Saving the non-empty BFULL READABLE clone %s in %s.", dpath, dstname);
    else
        OV_INFO("Saving the FULL READABLE clone %s in %s", dpath, dstname);
    // No folders are made here, so those of dpath must already exist in the target area.
    if (ov_renameat(c->hvt_smbtrans_fd, dpath, dstfd, dpath) != 0) {
        int err = errno;
        OV_ERROR(err, "Failed to do rename while saving %s clone %s",
                 kind == HV_CTYP_PARTIAL ? "partial"
                 : kind == HV_CTYP_BFULL ? "bfull"
                                         : "full",
                 dpath);
        // *savedp is still false, so for a moved clone hv_clone_save goes on to check whether the
        // version must be marked lost.
        return err;
    }
    *savedp = true;
    return 0;
}

}  // namespace

// ---- the table's entries ----------------------------------------------------

int hv_clone_copy_partial_file(hv_gbuf_t *gb, hv_cloneop_t *cop, int ctx)
{
    // This and the fourteen entries after it only fix the type; they exist so that each cell of
    // clonesw has a function of the right signature.
    return do_copy(HV_CTYP_PARTIAL, gb, cop, ctx);
}
int hv_clone_copy_bfull_file(hv_gbuf_t *gb, hv_cloneop_t *cop, int ctx)
{
    return do_copy(HV_CTYP_BFULL, gb, cop, ctx);
}
int hv_clone_copy_full_file(hv_gbuf_t *gb, hv_cloneop_t *cop, int ctx)
{
    return do_copy(HV_CTYP_FULL, gb, cop, ctx);
}
int hv_clone_mv_partial_file(hv_gbuf_t *gb, hv_moveop_t *mop, int *srvfd)
{
    return do_move(HV_CTYP_PARTIAL, gb, mop, srvfd);
}
int hv_clone_mv_bfull_file(hv_gbuf_t *gb, hv_moveop_t *mop, int *srvfd)
{
    return do_move(HV_CTYP_BFULL, gb, mop, srvfd);
}
int hv_clone_mv_full_file(hv_gbuf_t *gb, hv_moveop_t *mop, int *srvfd)
{
    return do_move(HV_CTYP_FULL, gb, mop, srvfd);
}
int hv_clone_partial_demote(hv_gbuf_t *gb, const cfs_id_t *pveid)
{
    // Touches the bitmap handle but no recovery record.
    return do_demote(HV_CTYP_PARTIAL, gb, pveid);
}
int hv_clone_bfull_demote(hv_gbuf_t *gb, const cfs_id_t *pveid)
{
    return do_demote(HV_CTYP_BFULL, gb, pveid);
}
int hv_clone_full_demote(hv_gbuf_t *gb, const cfs_id_t *pveid)
{
    // Touches the recovery record but no bitmap handle.
    return do_demote(HV_CTYP_FULL, gb, pveid);
}
int hv_clone_partial_update_id(hv_gbuf_t *gb, const hv_bmid_t *bmid)
{
    return do_update_id(HV_CTYP_PARTIAL, gb, bmid);
}
int hv_clone_bfull_update_id(hv_gbuf_t *gb, const hv_bmid_t *bmid)
{
    return do_update_id(HV_CTYP_BFULL, gb, bmid);
}
int hv_clone_full_update_id(hv_gbuf_t *gb, const hv_bmid_t *bmid)
{
    return do_update_id(HV_CTYP_FULL, gb, bmid);
}
int hv_clone_partial_save(hv_fbuf_t *fb, hv_gbuf_t *gb, hv_mimo_t *lmimop, unsigned flags,
                          bool *savedp)
{
    return do_save(HV_CTYP_PARTIAL, fb, gb, lmimop, flags, savedp);
}
int hv_clone_bfull_save(hv_fbuf_t *fb, hv_gbuf_t *gb, hv_mimo_t *lmimop, unsigned flags,
                        bool *savedp)
{
    return do_save(HV_CTYP_BFULL, fb, gb, lmimop, flags, savedp);
}
int hv_clone_full_save(hv_fbuf_t *fb, hv_gbuf_t *gb, hv_mimo_t *lmimop, unsigned flags,
                       bool *savedp)
{
    return do_save(HV_CTYP_FULL, fb, gb, lmimop, flags, savedp);
}

// ---- shared routines --------------------------------------------------------

int hv_clone_rename(char *opath, char *npath, bool validate)
{
    hv_ctx_t *c = hv_gctx;
    int nexp = -1;
    if (validate) {
        // With validate, the texts are compared up to their last dot: "a/b.1" and "a/b.2" give 1,
        // "a/b.1" and "a/c.1" give 0. The dots are cut out in place, which is why both texts must
        // be writable.
        char *od = strrchr(opath, '.'), *nd = strrchr(npath, '.');
        if (od)
            *od = '\0';
        if (nd)
            *nd = '\0';
        nexp = strcmp(opath, npath) == 0 ? 1 : 0;
        // Put back before the paths are used for the folders and the rename.
        if (od)
            *od = '.';
        if (nd)
            *nd = '.';
    }
    int rc = hv_datapath_create_folders(c->hvt_smbtrans_fd, npath, nexp);
    if (rc != 0) {
        OV_ERROR(rc, "Creating dir %s in smbtransient failed", npath);
        return rc;
    }
    if (ov_renameat(c->hvt_smbtrans_fd, opath, c->hvt_smbtrans_fd, npath) != 0) {
        int err = errno;
        OV_ERROR(err, "Clone rename %s -> %s failed.", opath, npath);
        return err;
    }
    return 0;
}

int hv_clone_add(const char *stagepath, const char *npath, bool validate)
{
    hv_ctx_t *c = hv_gctx;
    // There is no earlier clone path to compare with, so validate gives 0 here and never the 1
    // that hv_clone_rename can pass.
    int rc = hv_datapath_create_folders(c->hvt_smbtrans_fd, npath, validate ? 0 : -1);
    if (rc != 0) {
        OV_ERROR(rc, "Creating dir %s in smbtransient failed", npath);
        return rc;
    }
    // stagepath is taken relative to the stage area's descriptor.
    if (ov_renameat(c->hvt_stage_fd, stagepath, c->hvt_smbtrans_fd, npath) != 0) {
        int err = errno;
        OV_ERROR(err, "Clone add %s failed. Stage path: %s", npath, stagepath);
        return err;
    }
    return 0;
}

int hv_clone_add_v2(int srcdfd, const char *srcpath, const char *npath, bool validate)
{
    hv_ctx_t *c = hv_gctx;
    int rc = hv_datapath_create_folders(c->hvt_smbtrans_fd, npath, validate ? 0 : -1);
    if (rc != 0) {
        OV_ERROR(rc, "Failed to create dir %s in smbtransient", npath);
        return rc;
    }
    // Works from any directory descriptor, but a rename cannot cross file systems, so the source
    // must share one with the SMB-transient area. The error is returned without a message; do_move
    // logs it.
    if (ov_renameat(srcdfd, srcpath, c->hvt_smbtrans_fd, npath) != 0)
        return errno;
    return 0;
}

int hv_clone_convert_type(hv_gbuf_t *gb, int newctyp)
{
    // Bitmaps can be dropped from a clone but not made up afterwards, so FULL is the only target.
    if (newctyp != HV_CTYP_FULL)
        return EINVAL;
    int rc = hv_bmap_remove(&gb->gb_bmhdl);
    // The flags change even when the removal failed; rc reports that. Without HV_GB_BMHDL,
    // HV_GB_CLONE_KIND stands for a FULL clone, as do_move sets it.
    gb->gb_flags &= ~(HV_GB_BMHDL | HV_GB_CLONE_PARTIAL);
    gb->gb_flags |= HV_GB_CLONE_KIND | HV_GB_CLONE_FULLCOPY;
    return rc;
}

int hv_copy_file_full(int dstfd, int srcfd, const char * /*dstpath*/, const char * /*srcpath*/)
{
    // The paths are not needed for the copy; do_copy has them for its own messages.
    return ov_copy_file(dstfd, srcfd);
}

int hv_copy_file_part(int outfd, int infd, const char *outpath, const char *inpath,
                      hv_gbuf_t * /*gb*/, bool /*preserve_dmap*/, void *hdl)
{
    // Both paths are printed in messages below, so null is refused before anything is copied.
    if (!outpath || !inpath)
        return EINVAL;
    ov_timespec t0, t1;
    // This clock is not shifted by changes to the system time, so the duration stays meaningful.
    ov_clock_gettime(CLOCK_MONOTONIC_RAW, &t0);
    // Regions are whole; the last one may reach past the end of the file.
    ov_u64 fsz = 0;
    int rc = hv_bmap_get_file_sz(hdl, &fsz);
    hv_bmrange_t r{0, 0};
    if (rc == 0 && (rc = hv_bmap_get_contig_rregion(hdl, 0, &r)) != 0)
        OV_ERROR(rc, "Failed to fetch contiguous range set in RMAP of file:%s from offset %llu",
                 outpath, 0ULL);
    // A range of length 0 ends the walk. With 1 MiB regions, a size of 2.5 MiB and regions 0 and 2
    // resident, it copies 0 to 1 MiB and 2 to 2.5 MiB and leaves the middle a hole.
    while (rc == 0 && r.bmr_len != 0) {
        ov_off off = r.bmr_off;
        ov_off end = r.bmr_off + (ov_off)r.bmr_len;
        // In that example the last range ends at 3 MiB; without the cut the source would seem to
        // end too early and give EIO.
        if (end > (ov_off)fsz)
            end = (ov_off)fsz;
        // Only the output needs positioning, as the input is read at off, which ov_sendfile moves
        // forward.
        if (ov_lseek(outfd, off, SEEK_SET) < 0) {
            rc = errno;
            break;
        }
        // A call may send less than asked; off has advanced by then, so the next turn asks for the
        // rest.
        while (off < end) {
            ov_size left = (ov_size)(end - off);
            OV_DEBUG(0, "Writing at offset: %llu, len: %zu to file: %s", (unsigned long long)off,
                     left, outpath);
            ov_ssize n = ov_sendfile(outfd, infd, &off, left);
            if (n < 0) {
                rc = errno;
                break;
            }
            // The source has no more data; off is still below end, which the check after the loop
            // turns into an error.
            if (n == 0)
                break;
        }
        if (rc == 0 && off < end) {
            // The source ends inside a resident range: a hole left here would
            // be read back, or uploaded, as zeros.
            rc = EIO;
            OV_ERROR(rc, "Source %s ended at %llu inside resident range %llu:%zu", inpath,
                     (unsigned long long)off, (unsigned long long)r.bmr_off, r.bmr_len);
        }
        if (rc != 0)
            break;
        // Uses the uncut end of the range. The cut end (2.5 MiB in the example) still lies inside
        // the last region, so the lookup could find that region again and never finish.
        ov_off next = r.bmr_off + (ov_off)r.bmr_len;
        if ((rc = hv_bmap_get_contig_rregion(hdl, next, &r)) != 0)
            OV_ERROR(rc, "Failed to fetch contiguous range set in RMAP of file:%s from offset:%llu",
                     outpath, (unsigned long long)next);
    }
    ov_clock_gettime(CLOCK_MONOTONIC_RAW, &t1);
    // Nanoseconds are ignored: 10.9 s to 12.1 s counts as 2 and warns, although only 1.2 s went
    // by.
    ov_u64 secs = (ov_u64)(t1.tv_sec - t0.tv_sec);
    if (secs > 1)
        OV_WARN("Part Copy of %s to %s took %llu s", inpath, outpath, (unsigned long long)secs);
    return rc;
}

int hv_clone_bmap_hdl_update(void *hdl, hv_gbuf_t *gb, const hv_bmid_t *dbmid, bool update_ids,
                             int ctx)
{
    hv_ctx_t *c = hv_gctx;
    if (ctx > HV_CLONE_CTX_LNS)
        OV_FATAL(0, "Invalid clone context %d", ctx);
    // The caller wants the handle left as it is, so it goes back to the cache under its present
    // name.
    if (ctx == HV_CLONE_CTX_NOUPDT) {
        hv_bmap_put_bcentry(hdl);
        return 0;
    }
    char dpath[HV_DATAPATH_BUFSZ];
    // The gid comes from the buffer and the eid from the clone's ids, since the clone may have
    // another entry id than the buffer.
    hv_datapath(dpath, &gb->gb_gid, &dbmid->bid_eid);
    const char *area = ctx == HV_CLONE_CTX_SMB         ? c->hvt_smbtransient
                       : ctx == HV_CLONE_CTX_TRANSIENT ? c->hvt_transient
                                                       : c->hvt_lns;
    const std::string path = in_area(area, dpath);
    // The ids are written only after a native copy that brought the source's attributes along; a
    // separate transfer has set them already.
    int rc = update_ids
                 ? hv_bmap_update_hdl(hdl, HV_BMAP_UPDT_PATH | HV_BMAP_UPDT_GID | HV_BMAP_UPDT_EID,
                                      path.c_str(), dbmid)
                 : hv_bmap_update_hdl(hdl, HV_BMAP_UPDT_PATH, path.c_str());
    // An SMB open keeps the handle in the buffer for as long as the clone is in use. In the other
    // contexts it goes back to the cache whether or not the update worked, so the caller must not
    // use it again.
    if (ctx == HV_CLONE_CTX_SMB) {
        if (rc == 0)
            gb->gb_bmhdl = hdl;
    } else {
        hv_bmap_put_bcentry(hdl);
    }
    return rc;
}
