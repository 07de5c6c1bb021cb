// The POSIX close: counts one open of a file or folder down and, for the last
// user of a file's clone in the SMB-transient area, decides what becomes of
// the clone: saved back, demoted to the listing's version or deleted when it
// is clean; journaled as an upload when it is dirty; uploaded straight to the
// cloud when the file left its folder while open; moved to lost+found when
// none of that can be done. A dirty clone whose upload can be neither
// journaled nor moved to lost+found stops the engine: going on would lose
// what the client wrote. Every close that answers an error other than EBADF
// has counted its open down.
#include "hv_posix_close.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "hv_alerts.h"
#include "hv_bmap.h"
#include "hv_bmap_region.h"
#include "hv_cffl_api.h"
#include "hv_cffl_sync.h"
#include "hv_clone.h"
#include "hv_ctx.h"
#include "hv_datadel.h"
#include "hv_datafs.h"
#include "hv_fbuf.h"
#include "hv_gbuf.h"
#include "hv_gbupdt.h"
#include "hv_gfl.h"
#include "hv_gidmap.h"
#include "hv_host.h"
#include "hv_mimo.h"
#include "hv_nscreate.h"
#include "hv_posix.h"
#include "hv_rcvry.h"
#include "hv_rfloc.h"
#include "hv_stat.h"
#include "hv_tunables.h"
#include "hv_uclog.h"
#include "hv_vfso.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

constexpr ov_size kMaxDiffRange = 0x8000000;  // 128 MiB
constexpr ov_u32 kOrphaned = 0x40;
constexpr ov_u32 kGoneParent = 0x810;  // locally deleted or in purgatory
constexpr ov_u32 kCloseWrote = 0x8, kCloseScan = 0x10, kClosePartial = 0x2, kCloseBmaps = 0x4;

thread_local char tls_close_path[HV_GB_PATHSZ];

struct IdText {
    char s[37];
    explicit IdText(const cfs_id_t *id) { hv_cfs_id_tostr(id, s); }
};

bool is_ref(ov_u32 flags) { return flags & HV_O_PREF; }
bool is_psdo(ov_u32 flags) { return flags & HV_O_PSDO; }
bool writes(ov_u32 flags) { return (flags & O_ACCMODE) != 0; }

// Reverses one open exactly; the buffer is held.
void count_down(hv_gbuf_t *gb, ov_u32 flags, ov_u64 seqno)
{
    ov_u32 *c = is_psdo(flags)  ? &gb->gb_smbpsdocnt
                : is_ref(flags) ? &gb->gb_smbprefcnt
                : writes(flags) ? &gb->gb_smbwriters
                                : &gb->gb_smbreaders;
    OV_ASSERT(*c > 0);
    (*c)--;
    hv_dec_gmap_refcnt(&gb->gb_gid, seqno, __FILE_NAME__, __LINE__);
}

void drop_bmhdl(hv_gbuf_t *gb)
{
    if (gb->gb_bmhdl)
        hv_bmap_put_bcentry(gb->gb_bmhdl);
    gb->gb_bmhdl = nullptr;
    gb->gb_flags &= ~HV_GB_BMHDL;
}

void delete_clone(hv_gbuf_t *gb, const char *cname)
{
    drop_bmhdl(gb);
    int rc = hv_smbtransient_del_file(&gb->gb_gid, &gb->gb_eid);
    if (rc)
        OV_ERROR(rc, "Error deleting the clone %s from smbtransient", cname);
}

// The rule of an empty clone: a version the whole-file or block store is
// said to hold is recorded as lost, for it has no bytes.
void mark_lost_if_cached(hv_gbuf_t *gb)
{
    hv_rfloc_t loc = hv_rfloc_getloc(&gb->gb_gid, &gb->gb_eid);
    if (loc != HV_RFLOC_DCFS && loc != HV_RFLOC_BLKFS)
        return;
    hv_rfloc_t lost = HV_RFLOC_OBJECT_LOST;
    int rc = hv_rfloc_updt_val(&gb->gb_gid, &gb->gb_eid, &lost, nullptr, nullptr, __FILE_NAME__,
                               __LINE__);
    if (rc)
        OV_WARN("Failed to set location %s", IdText(&gb->gb_gid).s);
}

void finish_log(hv_gbuf_t *gb, const char *cname, const char *path)
{
    OV_DEBUG(0,
             "hv_posix_close:%s path:%s refcnt:%d pseudo:%d reader:%d writer:%d rcache jobs:%d "
             "gfl state:%d",
             cname, path, (int)gb->gb_smbprefcnt, (int)gb->gb_smbpsdocnt, (int)gb->gb_smbreaders,
             (int)gb->gb_smbwriters, (int)gb->gb_rcachecnt,
             gb->gb_gfl ? (int)gb->gb_gfl->gfl_state : -1);
}

[[noreturn]] void journal_failure(const cfs_id_t *gid, const char *path)
{
    const ov_alert_t alert = {"SMB_CLOSE_FAILED", 1, true};
    IdText g(gid);
    OV_ALERT(&alert, "%s cannot create an upload file txn for gid %s", "hv_posix_close", g.s);
    hv_post_alerts("SMB_CLOSE_FAILED", EIO, "ERROR", __LINE__, __FILE_NAME__,
                   "%s cannot create an upload file txn for gid %s", "hv_posix_close", g.s);
    OV_FATAL(EIO, "Cannot create upload file txn for %s. Exiting hovrel", path);
}

int close_folder(const cfs_id_t *id, ov_s32 fsostate)
{
    hv_fbuf_t *fb = hv_getfb_byfid(id, 0, nullptr, 0, __FILE_NAME__, __LINE__);
    if (!fb && fsostate == 1)
        fb = hv_getfb_byinode(hv_id2ino(id), nullptr, 0, __FILE_NAME__, __LINE__);
    if (!fb) {
        OV_DEBUG(0, "Missing fbuf for %s", IdText(id).s);
        return EBADF;
    }
    OV_ASSERT(fb->fb_smbrefcnt > 0);
    fb->fb_smbrefcnt--;
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    return 0;
}

// Lost+found: the last writer's clone is listed there under its group id.
int to_lost_and_found(const cfs_id_t *id, ov_u64 seqno, ov_u32 flags, const char *path, int err)
{
    OV_ERROR(err, "Could not create UF txn for %s. Moving it to l+f", path);
    hv_gbpfb_lock_t lk{};
    if (!hv_getgbpfb_bygid(&lk, id, seqno, 0, 0, __FILE_NAME__, __LINE__))
        return 0;
    hv_gbuf_t *gb = lk.gbp_gb;
    char cname[HV_DATAPATH_BUFSZ];
    hv_datapath(cname, &gb->gb_gid, &gb->gb_eid);
    if (gb->gb_smbwriters == 0) {
        count_down(gb, flags, seqno);
        OV_INFO("Deleting file %s from smbtransient", cname);
        delete_clone(gb, cname);
        OV_INFO("hv_posix_close:%s, gbuf %s refcnt %d reader %d writer %d gfl state %d", cname,
                IdText(&gb->gb_gid).s, (int)gb->gb_smbprefcnt, (int)gb->gb_smbreaders,
                (int)gb->gb_smbwriters, gb->gb_gfl ? (int)gb->gb_gfl->gfl_state : -1);
        hv_putgbpfb(&lk);
        return 0;
    }
    bool last = writes(flags) && gb->gb_smbwriters == 1;
    count_down(gb, flags, seqno);
    if (!last) {
        hv_putgbpfb(&lk);
        return 0;
    }
    char full[HV_FULLPATH_BUFSZ];
    snprintf(full, sizeof(full), "%s/%s", hv_gctx->hvt_smbtransient, cname);
    // A partial clone lacks the regions never fetched: filed with whole
    // files it would pass for complete, its holes for zeros.
    const bool partial = hv_gb_clone_kind(gb->gb_flags) == 1;
    hv_rcvry_xattr_t *x = nullptr;
    int rc = hv_rcvry_get_xattr(full, &x);
    hv_putgbpfb(&lk);
    if (rc)
        return 0;
    rc = hv_smb_lf_push(x, nullptr, partial);
    if (rc)
        OV_ERROR(rc, "Could not push %s to lost+found", cname);
    hv_rcvry_free_xattr(x);
    return 0;
}

struct CloseArgs {
    vfs_handle_t *vh;
    const cfs_id_t *id, *eid, *pveid;
    ov_u64 seqno;
    ov_u32 flags;
    ov_u32 hvflags;
    const cfs_id_t *drvid;
    const char *procname;
};

// A close whose file cannot be named (its path too long or refused): only a
// dirty last writer needs the name, for its upload, and it goes to
// lost+found instead. Any other open is counted down and the client told;
// a clean clone nobody uses any more is deleted, as when the file left its
// folder. The buffers are held; released.
int close_unnamed(hv_gbpfb_lock_t *lk, const CloseArgs &a, const char *path, int err)
{
    hv_gbuf_t *gb = lk->gbp_gb;
    if (writes(a.flags) && gb->gb_smbwriters == 1 && (gb->gb_flags & HV_GB_UPLOAD_STARTED)) {
        hv_putgbpfb(lk);
        return to_lost_and_found(a.id, a.seqno, a.flags, path, err);
    }
    count_down(gb, a.flags, a.seqno);
    if (gb->gb_smbreaders + gb->gb_smbwriters + gb->gb_rcachecnt == 0 &&
        !(gb->gb_flags & HV_GB_UPLOAD_STARTED)) {
        char cname[HV_DATAPATH_BUFSZ];
        hv_datapath(cname, &gb->gb_gid, &gb->gb_eid);
        delete_clone(gb, cname);
    }
    hv_putgbpfb(lk);
    return err;
}

// The file was not found in its folder's listing: a dirty clone of the last
// writer goes to the cloud directly, under the path the cloud knows it by.
// The cloud calls run with no buffer held, so that the folder's other
// operations do not wait for the upload: what they need is noted first, and
// the deletion marks make every other close of the file only count down
// meanwhile. The buffers are held on entry and released on return; 0 when
// uploaded, 1 when the caller goes to lost+found.
int upload_vanished(hv_gbpfb_lock_t *lk, hv_paths_t *paths, const char *cname)
{
    hv_gbuf_t *gb = lk->gbp_gb;
    const int ctyp = hv_gb_clone_kind(gb->gb_flags);
    gb->gb_flags |= HV_GB_DELMARKS;
    OV_INFO("%s not found during close(), uploading on cfs", paths->hvp_orig);
    const IdText gid(&gb->gb_gid), eid(&gb->gb_eid), pveid(&gb->gb_pveid);
    hv_bmrarray_t *ranges = nullptr;
    int rc = 0;
    if (ctyp == 1)
        rc = gb->gb_bmhdl ? hv_bmap_get_contig_dregions(gb->gb_bmhdl, 0, 0, kMaxDiffRange, &ranges)
                          : EINVAL;
    hv_putgbpfb(lk);

    const char *user = hv_api_gctx ? hv_api_gctx->ctx_vfs.vfsct_user : nullptr;
    char *cpath = hv_host.HvGetFilePathByGid_C(gid.s, user);
    const char *upath = cpath;
    if (!cpath) {
        if (ctyp == 1) {
            OV_INFO("Partial file cannot be pushed as cloud file is deleted for gid %s", gid.s);
            if (ranges)
                hv_bmrarray_deinit(ranges);
            return 1;
        }
        // The case the client typed: the cloud keeps names as they were
        // given, not folded.
        upath = paths->hvp_orig;
        OV_INFO("File path not found on cfs for gid %s, using cannonical path %s for upload", gid.s,
                upath);
    }
    if (ctyp == 1) {
        if (!rc)
            rc = hv_host.HvDUFDirectToCFS_C(upath, cname, user, gid.s, pveid.s, ranges);
        if (ranges)
            hv_bmrarray_deinit(ranges);
    } else {
        rc = hv_host.HvUFDirectToCFS_C(upath, cname, user, eid.s);
    }
    if (rc)
        OV_ERROR(rc, "HvUFDirectToCFS_C failed for path %s, moving the clone to lost and found",
                 upath);
    free(cpath);
    return rc ? 1 : 0;
}

// What a file's close carries from taking its buffers to its end.
struct Close {
    explicit Close(const CloseArgs &args) : a(args) {}

    const CloseArgs &a;
    hv_gbpfb_lock_t lk{};
    hv_gbuf_t *gb = nullptr;
    hv_fbuf_t *pfb = nullptr;
    char *path = tls_close_path;    // the client's path, for the logs and the journal
    char cname[HV_DATAPATH_BUFSZ];  // the clone's name in the SMB-transient area
    hv_paths_t paths{};
    hv_mimo_t *m = nullptr;

    // The path pair and the change record of the lookup go.
    void drop_lookup()
    {
        hv_free_canon(&paths);
        hv_mimo_put(m);
    }
};

// Whether the close wrote: said by the client, or for an implicit close read
// from the dirty map. A written clone is marked for upload.
void note_writes(Close &c)
{
    hv_gbuf_t *gb = c.gb;
    ov_u32 hvflags = c.a.hvflags;
    if (gb->gb_flags & HV_GB_CLONE_FULLCOPY)
        hvflags &= ~(kCloseBmaps | kClosePartial);
    if (hvflags & kCloseWrote) {
        gb->gb_flags |= HV_GB_UPLOAD_STARTED;
    } else if (hvflags & kCloseScan) {
        // An implicit close (the client left without one): only the dirty
        // map can tell whether it wrote. A write open whose clone has no map,
        // or whose map cannot be read, may have written through its
        // descriptor: it counts as dirty, for a clean verdict would delete
        // the bytes or save them as the listed version the cloud never got.
        int clean = 1;
        bool known =
            gb->gb_bmhdl && hv_bmap_validate_dregion(gb->gb_bmhdl, 0, 0, true, false, &clean) == 0;
        if (known && !clean) {
            hvflags |= kCloseWrote;
            gb->gb_flags |= HV_GB_UPLOAD_STARTED;
            OV_DEBUG(0, "hv_posix_close - Implicit close() of clone %s.%s detected a dirty DMAP.",
                     IdText(&gb->gb_gid).s, IdText(&gb->gb_eid).s);
        } else if (!known && writes(c.a.flags)) {
            hvflags |= kCloseWrote;
            gb->gb_flags |= HV_GB_UPLOAD_STARTED;
            OV_INFO("Implicit close() of writable clone %s.%s without a dirty map: uploading it",
                    IdText(&gb->gb_gid).s, IdText(&gb->gb_eid).s);
        }
    }
}

// The last data open lets the file's cloud lock go, unless the lock's idle
// timer does it later.
void unlock_gfl_if_last(Close &c)
{
    hv_gbuf_t *gb = c.gb;
    if (!is_ref(c.a.flags) && gb->gb_smbreaders + gb->gb_smbwriters + gb->gb_smbpsdocnt == 1 &&
        (hv_smb_gflp_timeout == 0 || (gb->gb_flags & HV_GB_DELETED))) {
        OV_DEBUG(0, "Last closer unlocking the GFL %s lc %d", IdText(&gb->gb_gid).s,
                 (int)(gb->gb_smbreaders + gb->gb_smbwriters + gb->gb_smbpsdocnt));
        hv_gfl_pref_assign_task(gb, 3, hv_gctx->hvt_seqno.load());
    }
}

// The file's path from its folder's and its own name, and its clone's name.
// ENAMETOOLONG, with the name alone as the path, when it cannot be built.
int name_file(Close &c)
{
    hv_gbuf_t *gb = c.gb;
    char *path = c.path;
    const char *base = strrchr(gb->gb_path, '/') ? strrchr(gb->gb_path, '/') + 1 : gb->gb_path;
    int perr = hv_getfb_orig_path(c.pfb, path, nullptr);
    size_t plen = strlen(path);
    if (perr || plen + 1 + strlen(base) >= HV_GB_PATHSZ) {
        // An ancestor renamed to a longer name can get here; the name alone
        // serves the logs.
        OV_ERROR(perr ? perr : ENAMETOOLONG, "Path of %s too long to close it by", base);
        snprintf(path, HV_GB_PATHSZ, "%s", base);
        perr = ENAMETOOLONG;
    } else {
        snprintf(path + plen, HV_GB_PATHSZ - plen, "%s%s", plen > 1 || path[0] != '/' ? "/" : "",
                 base);
    }
    hv_datapath(c.cname, &gb->gb_gid, &gb->gb_eid);
    return perr;
}

// The closes that need no look at the listing: a deleted file, a file
// evicted or whose folder went, an open without a clone of its own, and a
// file that cannot be named. True when the close ends here, with its
// result in *rc.
bool close_without_lookup(Close &c, int perr, int *rc)
{
    hv_gbuf_t *gb = c.gb;
    const CloseArgs &a = c.a;
    if (gb->gb_flags & HV_GB_DELETED) {
        count_down(gb, a.flags, a.seqno);
        hv_putgbpfb(&c.lk);
        *rc = 0;
        return true;
    }
    if ((gb->gb_flags & HV_GB_EVICT_MARK) || ((c.pfb->fb_flags | c.pfb->fb_hflags) & kGoneParent)) {
        hv_putgbpfb(&c.lk);
        *rc = to_lost_and_found(a.id, a.seqno, a.flags, c.path, 0);
        return true;
    }
    if (is_ref(a.flags) || is_psdo(a.flags)) {
        count_down(gb, a.flags, a.seqno);
        finish_log(gb, c.cname, c.path);
        hv_putgbpfb(&c.lk);
        *rc = 0;
        return true;
    }
    if (perr) {
        *rc = close_unnamed(&c.lk, a, c.path, perr);
        return true;
    }
    return false;
}

// The path pair and a change record for the listing's entry. True when the
// close ends here (as a file that cannot be named), with its result in *rc.
bool prepare_lookup(Close &c, int *rc)
{
    const CloseArgs &a = c.a;
    const char *user = a.vh ? a.vh->vfs_user : nullptr;
    if (hv_host.HvSmbGetCanonPaths_C(c.path, (ov_s64)strlen(c.path), &c.paths, nullptr, user,
                                     user ? (ov_s64)strlen(user) : 0, false) != 0) {
        OV_ERROR(EINVAL, "cannot convert path [%s] to canonical", c.path);
        *rc = close_unnamed(&c.lk, a, c.path, EINVAL);
        return true;
    }
    const char *slash = strrchr(c.paths.hvp_orig, '/');
    c.m = hv_mimo_get(strlen(slash ? slash + 1 : c.paths.hvp_orig) + 1);
    if (!c.m) {
        OV_ERROR(ENOMEM, "MIMO allocation failure during close() of clone %s", c.cname);
        hv_free_canon(&c.paths);
        *rc = close_unnamed(&c.lk, a, c.path, ENOMEM);
        return true;
    }
    return false;
}

// Whether the folder's listing still has the file under this name.
bool in_listing(Close &c)
{
    c.m->m_flags |= HV_MIMO_LOOKUP;
    const int serr = hv_stat(c.pfb, c.paths.hvp_canon, c.m, nullptr, true);
    return !serr && hv_cfs_id_compare(&c.m->m_cfp->mp_id, &c.gb->gb_gid) == 0;
}

// The file left its folder while open: a dirty last writer's clone goes to
// the cloud directly (or to lost+found), any other close counts down and
// deletes a clone nobody uses any more.
int close_vanished(Close &c)
{
    const CloseArgs &a = c.a;
    OV_INFO("%s not found during close()", c.path);
    if (writes(a.flags) && c.gb->gb_smbwriters <= 1 && (c.gb->gb_flags & HV_GB_UPLOAD_STARTED)) {
        const bool lf = upload_vanished(&c.lk, &c.paths, c.cname) != 0;
        c.lk = hv_gbpfb_lock_t{};
        if (lf || !hv_getgbpfb_bygid(&c.lk, a.id, a.seqno, 0, 0, __FILE_NAME__, __LINE__)) {
            // The writer's count keeps the buffer: only lost+found
            // gets here.
            c.drop_lookup();
            return lf ? to_lost_and_found(a.id, a.seqno, a.flags, c.path, 0) : 0;
        }
        c.gb = c.lk.gbp_gb;
    }
    hv_gbuf_t *gb = c.gb;
    count_down(gb, a.flags, a.seqno);
    if (gb->gb_smbreaders + gb->gb_smbwriters + gb->gb_rcachecnt == 0)
        hv_smbtransient_del_file(&gb->gb_gid, &gb->gb_eid);
    hv_putgbpfb(&c.lk);
    c.drop_lookup();
    return 0;
}

// A read-only close: the last user of a clean clone saves it as the file's
// cached data, or deletes it.
int close_reader(Close &c, bool dirty)
{
    hv_gbuf_t *gb = c.gb;
    const CloseArgs &a = c.a;
    count_down(gb, a.flags, a.seqno);
    if (gb->gb_smbwriters + gb->gb_smbreaders + gb->gb_rcachecnt > 0 || dirty) {
        finish_log(gb, c.cname, c.path);
        hv_putgbpfb(&c.lk);
        c.drop_lookup();
        return 0;
    }
    ov_statx_t st;
    if (ov_fstatxat(hv_gctx->hvt_smbtrans_fd, c.cname, &st) != 0) {
        // A clean clone: nothing to journal, and the count is down.
        const int err = errno;
        OV_ERROR(err, "fstat() failed on clone %s during last close", c.cname);
        delete_clone(gb, c.cname);
        hv_putgbpfb(&c.lk);
        c.drop_lookup();
        return err;
    }
    bool saved = false;
    if (st.st_size == 0) {
        mark_lost_if_cached(gb);
    } else if (gb->gb_state == HV_GB_DCFS || gb->gb_state == HV_GB_LNS) {
        if (hv_clone_save(c.pfb, gb, c.m, (unsigned)a.flags, &saved) != 0)
            OV_WARN("Failed to save the clone %s", c.cname);
    }
    if (!saved) {
        OV_INFO("Deleting clone %s, size %llu, access mode %d", c.cname,
                (unsigned long long)st.st_size, (int)(a.flags & O_ACCMODE));
        delete_clone(gb, c.cname);
    }
    finish_log(gb, c.cname, c.path);
    hv_putgbpfb(&c.lk);
    c.drop_lookup();
    return 0;
}

// The last writer's folder was orphaned: its list is cached again and the
// close starts over, once; a second time, or a folder gone from the cloud,
// sends the clone to lost+found. True when the close ends here, with its
// result in *rc.
bool recache_orphaned_parent(Close &c, bool retried, int *rc)
{
    const CloseArgs &a = c.a;
    c.drop_lookup();
    if (retried) {
        hv_putgbpfb(&c.lk);
        *rc = to_lost_and_found(a.id, a.seqno, a.flags, c.path, 0);
        return true;
    }
    cfs_id_t pfid = c.pfb->fb_fid;
    hv_putgbpfb(&c.lk);
    cfs_cffl_t *cf = nullptr;
    const int crc = hv_create_cffl_byfid(&pfid, &cf);
    hv_free_cffl(&cf);
    if (crc) {
        OV_ERROR(crc, "Cannot cache the parent folder %s", IdText(&pfid).s);
        if (crc == ENOENT) {
            *rc = to_lost_and_found(a.id, a.seqno, a.flags, c.path, crc);
            return true;
        }
        journal_failure(a.id, c.path);
    }
    return false;
}

// The unwritten clone of a last writer nobody else reads: kept to be saved
// as the file's cached data, or deleted. True when that ends the close
// (nothing else holds the buffer).
bool drop_clean_clone(Close &c, const ov_statx_t &st, bool *save, bool *deleted)
{
    hv_gbuf_t *gb = c.gb;
    if (gb->gb_smbreaders == 0 && gb->gb_rcachecnt == 0) {
        if (gb->gb_state == HV_GB_DCFS || gb->gb_state == HV_GB_LNS) {
            if (st.st_size > 0)
                *save = true;
            else
                mark_lost_if_cached(gb);
        } else if (st.st_size == 0) {
            mark_lost_if_cached(gb);
        }
        if (!*save) {
            delete_clone(gb, c.cname);
            *deleted = true;
            bool held = gb->gb_holdcnt || gb->gb_smbprefcnt || gb->gb_smbpsdocnt ||
                        (gb->gb_gfl && gb->gb_gfl->gfl_state == HV_GFL_PREFETCHED);
            if (!held) {
                count_down(gb, c.a.flags, c.a.seqno);
                hv_putgbpfb(&c.lk);
                c.drop_lookup();
                return true;
            }
        }
    } else if (gb->gb_rcachecnt) {
        OV_INFO("hv_posix_close of non-dirty clone with region cache refcnt %u, demoting the "
                "clone %s.",
                (unsigned)gb->gb_rcachecnt, c.cname);
    }
    return false;
}

// Back to the listing's version: the clone becomes a readable clone of it
// (or is saved as its cached data), under the update lock. True when that
// ends the close; false when the clone cannot be demoted and goes through
// the journal as *txtype.
bool demote_to_listed(Close &c, bool save, bool deleted, int *txtype)
{
    hv_gbuf_t *gb = c.gb;
    hv_fbuf_t *pfb = c.pfb;
    cfs_id_t rev = c.m->m_cfp->mp_rev;
    cfs_id_t gid = gb->gb_gid;
    bool novain = c.m->m_state == HV_GB_TRANSIENT && c.m->m_cfp->mp_size == 0;
    bool hadbm = gb->gb_bmhdl != nullptr;
    c.lk.gbp_gb = nullptr;
    hv_putgb(gb, __FILE_NAME__, __LINE__);
    hv_gbupdt_lock_t ulk{};
    hv_gbupdt_args_t ua{};
    ua.gbua_spfb = pfb;
    ua.gbua_curgid = &gid;
    ua.gbua_newgid = &gid;
    ua.gbua_neweid = &rev;
    ua.gbua_newpath = c.paths.hvp_orig;
    ua.gbua_seqno = hv_gctx->hvt_seqno.load();
    ua.gbua_ctx = 1;
    int urc = hv_gb_update_lock(&ulk, &ua, __FILE_NAME__, __LINE__);
    OV_ASSERT(urc == 0);
    gb = ulk.gbu_curgb;
    if (!deleted && hv_clone_demote(gb, &rev) != 0) {
        // The clone stays under its own version and goes through the
        // journal instead. Unwritten, it has no dirty region: a diff
        // upload of it carries no byte, so only a vain one (which ends
        // here, filing the clone as the version it came from) may be a
        // diff. A listed version that is a pending local one of size
        // zero has nothing in the cloud to diff against or to file the
        // clone as: the whole clone goes up.
        if (novain) {
            *txtype = HV_LOG_UPLOAD_FILE;
        } else if (hadbm) {
            *txtype = HV_LOG_DUPLOAD_FILE_VAIN;
            // The vain diff reads the clone's bitmaps from the disk.
            if (gb->gb_bmhdl)
                hv_bmap_fsync(gb->gb_bmhdl);
        } else {
            *txtype = HV_LOG_UPLOAD_FILE_VAIN;
        }
        hv_gb_update_unlock(&ulk);
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
        return false;
    }
    if (save) {
        bool saved = false;
        if (hv_clone_save(pfb, gb, c.m, (unsigned)c.a.flags, &saved) != 0)
            OV_ERROR(EIO, "Failed to save the clone %s", c.cname);
        if (!saved) {
            char rname[HV_DATAPATH_BUFSZ];
            hv_datapath(rname, &gid, &rev);
            if (int rc = hv_smbtransient_del_file(&gid, &rev))
                OV_ERROR(rc, "Error deleting the clone %s from smbtransient", rname);
            drop_bmhdl(gb);
        }
    }
    hv_gb_update_ids(&ulk, &gid, &rev, c.paths.hvp_orig, 1);
    count_down(gb, c.a.flags, c.a.seqno);
    hv_gb_update_unlock(&ulk);
    hv_putfb(pfb, __FILE_NAME__, __LINE__);
    c.drop_lookup();
    return true;
}

// The clone's upload journaled as an update of the file; a journal that
// cannot take it stops the engine.
int journal_upload(Close &c, const ov_statx_t &st, const cfs_id_t &lktoken, int txtype)
{
    const CloseArgs &a = c.a;
    ov_timespec now;
    ov_clock_gettime(CLOCK_REALTIME, &now);
    bool conflict = false;
    cfs_id_t gid = *a.id, eid = *a.eid, pveid = *a.pveid;
    char stage[HV_DATAPATH_BUFSZ];
    memcpy(stage, c.cname, sizeof(stage));
    int rc = hv_create_file(hv_api_gctx, &c.paths, nullptr, stage, &hv_empty_sha512, a.seqno,
                            (ov_u64)st.st_size, (ov_u64)st.st_ino, &gid, &eid, &pveid, &conflict,
                            &now, &lktoken, HV_SMB_UPDATE, txtype, a.drvid, a.procname);
    c.drop_lookup();
    if (rc)
        journal_failure(a.id, c.path);
    return 0;
}

// The last writer's close: a dirty clone is journaled as an upload (a diff
// for a partial clone with sized bitmaps), a clean one goes back to the
// listed version, saved or deleted.
int close_last_writer(Close &c, bool dirty)
{
    hv_gbuf_t *gb = c.gb;
    ov_statx_t st;
    if (ov_fstatxat(hv_gctx->hvt_smbtrans_fd, c.cname, &st) != 0) {
        OV_ERROR(errno, "fstat() failed on clone %s while generating transaction during last close",
                 c.cname);
        hv_putgbpfb(&c.lk);
        journal_failure(c.a.id, c.path);
    }
    OV_DEBUG(0,
             "hv_posix_close:%s, path:%s refcnt:%d pseudo:%d reader:%d writer:%d rcache jobs:%d "
             "gfl state:%d",
             c.cname, c.path, (int)gb->gb_smbprefcnt, (int)gb->gb_smbpsdocnt,
             (int)gb->gb_smbreaders, (int)gb->gb_smbwriters, (int)gb->gb_rcachecnt,
             gb->gb_gfl ? (int)gb->gb_gfl->gfl_state : -1);
    cfs_id_t lktoken{};
    if (gb->gb_gfl && gb->gb_gfl->gfl_token[0])
        ov_uuid_parse(gb->gb_gfl->gfl_token, lktoken.id);

    int txtype = HV_LOG_UPLOAD_FILE;
    if (dirty) {
        if (gb->gb_flags & HV_GB_CLONE_PARTIAL) {
            ov_u64 bsz = 0;
            if (gb->gb_state != HV_GB_LNS && gb->gb_bmhdl &&
                hv_bmap_get_file_sz(gb->gb_bmhdl, &bsz) == 0 && bsz != 0) {
                txtype = HV_LOG_DUPLOAD_FILE;
                hv_bmap_fsync(gb->gb_bmhdl);
            }
            // A partial clone whose bitmaps record no size has nothing to
            // diff against: the whole clone is uploaded.
        }
        hv_putgbpfb(&c.lk);
    } else {
        bool save = false, deleted = false;
        if (drop_clean_clone(c, st, &save, &deleted) || demote_to_listed(c, save, deleted, &txtype))
            return 0;
    }
    return journal_upload(c, st, lktoken, txtype);
}

int close_file(const CloseArgs &a)
{
    for (bool retried = false;; retried = true) {
        Close c(a);
        if (!hv_getgbpfb_bygid(&c.lk, a.id, a.seqno, 0, 0, __FILE_NAME__, __LINE__))
            return EBADF;
        c.gb = c.lk.gbp_gb;
        c.pfb = c.lk.gbp_pfb;
        note_writes(c);
        unlock_gfl_if_last(c);
        const int perr = name_file(c);
        int rc = 0;
        if (close_without_lookup(c, perr, &rc) || prepare_lookup(c, &rc))
            return rc;
        if (!in_listing(c))
            return close_vanished(c);
        c.gb->gb_state = c.m->m_state;
        const bool dirty = c.gb->gb_flags & HV_GB_UPLOAD_STARTED;
        if (!writes(a.flags))
            return close_reader(c, dirty);
        if (c.gb->gb_smbwriters >= 2) {
            count_down(c.gb, a.flags, a.seqno);
            hv_putgbpfb(&c.lk);
            c.drop_lookup();
            return 0;
        }
        if (!((c.pfb->fb_flags | c.pfb->fb_hflags) & kOrphaned))
            return close_last_writer(c, dirty);
        if (recache_orphaned_parent(c, retried, &rc))
            return rc;
    }
}

}  // namespace

int hv_posix_close(vfs_handle_t *vh, const cfs_id_t *id, const cfs_id_t *eid, const cfs_id_t *pveid,
                   const cfs_id_t * /*pfid*/, int isdir, ov_s32 fsostate, ov_s32 /*pfsostate*/,
                   ov_u64 fsoseqno, ov_u32 flags, ov_u32 in_hvflags, const cfs_id_t *drvid,
                   const char *procname, const char * /*omsgid*/)
{
    if (isdir)
        return close_folder(id, fsostate);
    CloseArgs a{vh, id, eid, pveid, fsoseqno, flags, in_hvflags, drvid, procname};
    return close_file(a);
}
