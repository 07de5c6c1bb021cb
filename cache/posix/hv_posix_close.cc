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

int close_file(const CloseArgs &a)
{
    bool retried = false;
restart:
    hv_gbpfb_lock_t lk{};
    if (!hv_getgbpfb_bygid(&lk, a.id, a.seqno, 0, 0, __FILE_NAME__, __LINE__))
        return EBADF;
    hv_gbuf_t *gb = lk.gbp_gb;
    hv_fbuf_t *pfb = lk.gbp_pfb;
    ov_u32 hvflags = a.hvflags;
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
        } else if (!known && writes(a.flags)) {
            hvflags |= kCloseWrote;
            gb->gb_flags |= HV_GB_UPLOAD_STARTED;
            OV_INFO("Implicit close() of writable clone %s.%s without a dirty map: uploading it",
                    IdText(&gb->gb_gid).s, IdText(&gb->gb_eid).s);
        }
    }
    if (!is_ref(a.flags) && gb->gb_smbreaders + gb->gb_smbwriters + gb->gb_smbpsdocnt == 1 &&
        (hv_smb_gflp_timeout == 0 || (gb->gb_flags & HV_GB_DELETED))) {
        OV_DEBUG(0, "Last closer unlocking the GFL %s lc %d", IdText(&gb->gb_gid).s,
                 (int)(gb->gb_smbreaders + gb->gb_smbwriters + gb->gb_smbpsdocnt));
        hv_gfl_pref_assign_task(gb, 3, hv_gctx->hvt_seqno.load());
    }
    char *path = tls_close_path;
    const char *base = strrchr(gb->gb_path, '/') ? strrchr(gb->gb_path, '/') + 1 : gb->gb_path;
    int perr = hv_getfb_orig_path(pfb, path, nullptr);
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
    char cname[HV_DATAPATH_BUFSZ];
    hv_datapath(cname, &gb->gb_gid, &gb->gb_eid);

    if (gb->gb_flags & HV_GB_DELETED) {
        count_down(gb, a.flags, a.seqno);
        hv_putgbpfb(&lk);
        return 0;
    }
    if ((gb->gb_flags & HV_GB_EVICT_MARK) || ((pfb->fb_flags | pfb->fb_hflags) & kGoneParent)) {
        hv_putgbpfb(&lk);
        return to_lost_and_found(a.id, a.seqno, a.flags, path, 0);
    }
    if (is_ref(a.flags) || is_psdo(a.flags)) {
        count_down(gb, a.flags, a.seqno);
        finish_log(gb, cname, path);
        hv_putgbpfb(&lk);
        return 0;
    }
    if (perr)
        return close_unnamed(&lk, a, path, perr);
    hv_paths_t paths{};
    const char *user = a.vh ? a.vh->vfs_user : nullptr;
    if (hv_host.HvSmbGetCanonPaths_C(path, (ov_s64)strlen(path), &paths, nullptr, user,
                                     user ? (ov_s64)strlen(user) : 0, false) != 0) {
        OV_ERROR(EINVAL, "cannot convert path [%s] to canonical", path);
        return close_unnamed(&lk, a, path, EINVAL);
    }
    const char *slash = strrchr(paths.hvp_orig, '/');
    hv_mimo_t *m = hv_mimo_get(strlen(slash ? slash + 1 : paths.hvp_orig) + 1);
    if (!m) {
        OV_ERROR(ENOMEM, "MIMO allocation failure during close() of clone %s", cname);
        hv_free_canon(&paths);
        return close_unnamed(&lk, a, path, ENOMEM);
    }
    m->m_flags |= HV_MIMO_LOOKUP;
    int serr = hv_stat(pfb, paths.hvp_canon, m, nullptr, true);
    if (serr || hv_cfs_id_compare(&m->m_cfp->mp_id, &gb->gb_gid) != 0) {
        OV_INFO("%s not found during close()", path);
        if (writes(a.flags) && gb->gb_smbwriters <= 1 && (gb->gb_flags & HV_GB_UPLOAD_STARTED)) {
            const bool lf = upload_vanished(&lk, &paths, cname) != 0;
            lk = hv_gbpfb_lock_t{};
            if (lf || !hv_getgbpfb_bygid(&lk, a.id, a.seqno, 0, 0, __FILE_NAME__, __LINE__)) {
                // The writer's count keeps the buffer: only lost+found
                // gets here.
                hv_free_canon(&paths);
                hv_mimo_put(m);
                return lf ? to_lost_and_found(a.id, a.seqno, a.flags, path, 0) : 0;
            }
            gb = lk.gbp_gb;
        }
        count_down(gb, a.flags, a.seqno);
        if (gb->gb_smbreaders + gb->gb_smbwriters + gb->gb_rcachecnt == 0)
            hv_smbtransient_del_file(&gb->gb_gid, &gb->gb_eid);
        hv_putgbpfb(&lk);
        hv_free_canon(&paths);
        hv_mimo_put(m);
        return 0;
    }
    gb->gb_state = m->m_state;
    bool dirty = gb->gb_flags & HV_GB_UPLOAD_STARTED;

    if (!writes(a.flags)) {
        count_down(gb, a.flags, a.seqno);
        if (gb->gb_smbwriters + gb->gb_smbreaders + gb->gb_rcachecnt > 0 || dirty) {
            finish_log(gb, cname, path);
            hv_putgbpfb(&lk);
            hv_free_canon(&paths);
            hv_mimo_put(m);
            return 0;
        }
        ov_statx_t st;
        if (ov_fstatxat(hv_gctx->hvt_smbtrans_fd, cname, &st) != 0) {
            // A clean clone: nothing to journal, and the count is down.
            const int err = errno;
            OV_ERROR(err, "fstat() failed on clone %s during last close", cname);
            delete_clone(gb, cname);
            hv_putgbpfb(&lk);
            hv_free_canon(&paths);
            hv_mimo_put(m);
            return err;
        }
        bool saved = false;
        if (st.st_size == 0) {
            mark_lost_if_cached(gb);
        } else if (gb->gb_state == HV_GB_DCFS || gb->gb_state == HV_GB_LNS) {
            if (hv_clone_save(pfb, gb, m, (unsigned)a.flags, &saved) != 0)
                OV_WARN("Failed to save the clone %s", cname);
        }
        if (!saved) {
            OV_INFO("Deleting clone %s, size %llu, access mode %d", cname,
                    (unsigned long long)st.st_size, (int)(a.flags & O_ACCMODE));
            delete_clone(gb, cname);
        }
        finish_log(gb, cname, path);
        hv_putgbpfb(&lk);
        hv_free_canon(&paths);
        hv_mimo_put(m);
        return 0;
    }

    if (gb->gb_smbwriters >= 2) {
        count_down(gb, a.flags, a.seqno);
        hv_putgbpfb(&lk);
        hv_free_canon(&paths);
        hv_mimo_put(m);
        return 0;
    }
    if ((pfb->fb_flags | pfb->fb_hflags) & kOrphaned) {
        hv_free_canon(&paths);
        hv_mimo_put(m);
        if (retried) {
            hv_putgbpfb(&lk);
            return to_lost_and_found(a.id, a.seqno, a.flags, path, 0);
        }
        cfs_id_t pfid = pfb->fb_fid;
        hv_putgbpfb(&lk);
        cfs_cffl_t *cf = nullptr;
        int rc = hv_create_cffl_byfid(&pfid, &cf);
        hv_free_cffl(&cf);
        if (rc) {
            OV_ERROR(rc, "Cannot cache the parent folder %s", IdText(&pfid).s);
            if (rc == ENOENT)
                return to_lost_and_found(a.id, a.seqno, a.flags, path, rc);
            journal_failure(a.id, path);
        }
        retried = true;
        goto restart;
    }
    ov_statx_t st;
    if (ov_fstatxat(hv_gctx->hvt_smbtrans_fd, cname, &st) != 0) {
        OV_ERROR(errno, "fstat() failed on clone %s while generating transaction during last close",
                 cname);
        hv_putgbpfb(&lk);
        journal_failure(a.id, path);
    }
    OV_DEBUG(0,
             "hv_posix_close:%s, path:%s refcnt:%d pseudo:%d reader:%d writer:%d rcache jobs:%d "
             "gfl state:%d",
             cname, path, (int)gb->gb_smbprefcnt, (int)gb->gb_smbpsdocnt, (int)gb->gb_smbreaders,
             (int)gb->gb_smbwriters, (int)gb->gb_rcachecnt,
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
        hv_putgbpfb(&lk);
    } else {
        bool save = false, deleted = false;
        if (gb->gb_smbreaders == 0 && gb->gb_rcachecnt == 0) {
            if (gb->gb_state == HV_GB_DCFS || gb->gb_state == HV_GB_LNS) {
                if (st.st_size > 0)
                    save = true;
                else
                    mark_lost_if_cached(gb);
            } else if (st.st_size == 0) {
                mark_lost_if_cached(gb);
            }
            if (!save) {
                delete_clone(gb, cname);
                deleted = true;
                bool held = gb->gb_holdcnt || gb->gb_smbprefcnt || gb->gb_smbpsdocnt ||
                            (gb->gb_gfl && gb->gb_gfl->gfl_state == HV_GFL_PREFETCHED);
                if (!held) {
                    count_down(gb, a.flags, a.seqno);
                    hv_putgbpfb(&lk);
                    hv_free_canon(&paths);
                    hv_mimo_put(m);
                    return 0;
                }
            }
        } else if (gb->gb_rcachecnt) {
            OV_INFO("hv_posix_close of non-dirty clone with region cache refcnt %u, demoting the "
                    "clone %s.",
                    (unsigned)gb->gb_rcachecnt, cname);
        }
        // Back to the listing's version: the clone becomes a readable clone
        // of it (or is saved as its cached data).
        cfs_id_t rev = m->m_cfp->mp_rev;
        cfs_id_t gid = gb->gb_gid;
        bool novain = m->m_state == HV_GB_TRANSIENT && m->m_cfp->mp_size == 0;
        bool hadbm = gb->gb_bmhdl != nullptr;
        lk.gbp_gb = nullptr;
        hv_putgb(gb, __FILE_NAME__, __LINE__);
        hv_gbupdt_lock_t ulk{};
        hv_gbupdt_args_t ua{};
        ua.gbua_spfb = pfb;
        ua.gbua_curgid = &gid;
        ua.gbua_newgid = &gid;
        ua.gbua_neweid = &rev;
        ua.gbua_newpath = paths.hvp_orig;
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
                txtype = HV_LOG_UPLOAD_FILE;
            } else if (hadbm) {
                txtype = HV_LOG_DUPLOAD_FILE_VAIN;
                // The vain diff reads the clone's bitmaps from the disk.
                if (gb->gb_bmhdl)
                    hv_bmap_fsync(gb->gb_bmhdl);
            } else {
                txtype = HV_LOG_UPLOAD_FILE_VAIN;
            }
            hv_gb_update_unlock(&ulk);
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
            goto journal;
        }
        if (save) {
            bool saved = false;
            if (hv_clone_save(pfb, gb, m, (unsigned)a.flags, &saved) != 0)
                OV_ERROR(EIO, "Failed to save the clone %s", cname);
            if (!saved) {
                char rname[HV_DATAPATH_BUFSZ];
                hv_datapath(rname, &gid, &rev);
                if (int rc = hv_smbtransient_del_file(&gid, &rev))
                    OV_ERROR(rc, "Error deleting the clone %s from smbtransient", rname);
                drop_bmhdl(gb);
            }
        }
        hv_gb_update_ids(&ulk, &gid, &rev, paths.hvp_orig, 1);
        count_down(gb, a.flags, a.seqno);
        hv_gb_update_unlock(&ulk);
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
        hv_free_canon(&paths);
        hv_mimo_put(m);
        return 0;
    }
journal : {
    ov_timespec now;
    ov_clock_gettime(CLOCK_REALTIME, &now);
    bool conflict = false;
    cfs_id_t gid = *a.id, eid = *a.eid, pveid = *a.pveid;
    char stage[HV_DATAPATH_BUFSZ];
    memcpy(stage, cname, sizeof(stage));
    int rc = hv_create_file(hv_api_gctx, &paths, nullptr, stage, &hv_empty_sha512, a.seqno,
                            (ov_u64)st.st_size, (ov_u64)st.st_ino, &gid, &eid, &pveid, &conflict,
                            &now, &lktoken, HV_SMB_UPDATE, txtype, a.drvid, a.procname);
    hv_free_canon(&paths);
    hv_mimo_put(m);
    if (rc)
        journal_failure(a.id, path);
    return 0;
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
