// The control interface's object, folder-refresh and lock queries.
#include <cstdlib>
#include <cstring>

#include "hv_bmap.h"
#include "hv_bmap_region.h"
#include "hv_cffl_api.h"
#include "hv_cffl_sync.h"
#include "hv_datafs_common.h"
#include "hv_datastat.h"
#include "hv_fbuf.h"
#include "hv_gbuf.h"
#include "hv_mimo.h"
#include "hv_privapi.h"
#include "hv_stat.h"
#include "ov_logging_common.h"
#include "ov_platform.h"

namespace {

// Formats an id into its own buffer. Used as a temporary, as in IdText(gid).s, the text lasts only
// to the end of the full expression, so the pointer must not be kept.
struct IdText {
    char s[HV_UUID_STRLEN + 1];
    explicit IdText(const cfs_id_t *id) { hv_cfs_id_tostr(id, s); }
};

// Whether a snapshot of the folder is cached.
bool folder_cached(const cfs_id_t *fid)
{
    hv_fbid_t *snap = new hv_fbid_t;
    bool found = hv_getfbid_byfid(fid, snap, 0) != nullptr;
    delete snap;
    return found;
}

// The region test's types (obm_typ).
constexpr int kObmResident = 1;
// With this type hv_get_object_bmap still reports whether the bitmap is cached and partial, but
// runs no region test and leaves gobj_bmset as it was.
constexpr int kObmSkip = 3;

}  // namespace

// The view is made over cfp, so the flags, id and revision read from cfp below are those in place
// after hv_stat; the parent id and state come from the view. A folder is then looked up among the
// snapshots, a file in one area picked by its state.
int hv_api_get_object(hv_api_ctx_t *apictx, hv_paths_t *paths, cfs_path_t *cfp, cfs_id_t *pfid,
                      int *locp, int *cachedp)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    *cachedp = 0;
    hv_mimo_t view;
    hv_mimo_make(&view, cfp);
    if (int rc = hv_stat(nullptr, paths->hvp_canon, &view, nullptr, false))
        return rc;
    *pfid = view.m_pfid;
    *locp = (int)view.m_state;
    if (cfp->mp_flags & HV_CFP_DIR) {
        *cachedp = folder_cached(&cfp->mp_id) ? 1 : 0;
        return 0;
    }
    // State 3 is looked up in dcfs, any other state in the transient area. hv_api_get_object_v2
    // searches more areas, so the two calls can differ on whether the same file is cached.
    int rc = view.m_state == 3 ? hv_dcfs_stat(&cfp->mp_id, &cfp->mp_rev)
                               : hv_transient_stat(&cfp->mp_id, &cfp->mp_rev, false);
    if (rc == 0)
        *cachedp = 1;
    // ENOENT means that no copy is cached, which is a valid answer: the caller gets 0 with
    // *cachedp still 0.
    return rc == ENOENT ? 0 : rc;
}

// Works from path to data file: stat the path, take over an open file's ids, find the area holding
// the copy, stat that copy for its sizes, then query its bitmap. Each step uses the ids settled
// before it. A folder ends after the snapshot lookup and an uncached file before the sizes, so the
// later fields are not written for them.
int hv_api_get_object_v2(hv_api_ctx_t *apictx, hv_paths_t *paths, const hv_getobmap_t *obmap,
                         hv_getobj_t *gobj)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    cfs_path_t *cfp = &gobj->gobj_cfp;
    hv_mimo_t view;
    hv_mimo_make(&view, cfp);
    if (int rc = hv_stat(nullptr, paths->hvp_canon, &view, nullptr, true))
        return rc;
    gobj->gobj_pfid = view.m_pfid;
    gobj->gobj_islns = view.m_state == 5 ? 1 : 0;
    gobj->gobj_loc = (int)view.m_state;
    if (cfp->mp_flags & HV_CFP_DIR) {
        gobj->gobj_cached = folder_cached(&cfp->mp_id) ? 1 : 0;
        return 0;
    }

    cfs_id_t gid = cfp->mp_id, eid = cfp->mp_rev;
    // A file no one has open is no clone: set here, not left as the caller's
    // memory had it.
    gobj->gobj_clonemode = 0;
    gobj->gobj_clonetyp = 0;
    hv_gbinfo_t *info = new hv_gbinfo_t;
    if (hv_getgbinfo_bypath(paths->hvp_orig, info, 0, 0)) {
        gid = info->gbin_gid;
        eid = info->gbin_eid;
        if (info->gbin_smbwriters || info->gbin_smbreaders) {
            // Mode 2 means that the open file's revision differs from the one the stat gave, mode
            // 1 that they match. The comparison has to come before mp_rev is overwritten.
            if (memcmp(&cfp->mp_rev, &info->gbin_eid, sizeof(cfs_id_t)) != 0) {
                gobj->gobj_clonemode = 2;
                cfp->mp_rev = info->gbin_eid;
            } else {
                gobj->gobj_clonemode = 1;
            }
            // Flag 0x80 wins over 0x20: flags 0xa0 give type 1, 0x20 alone gives 2, and neither
            // gives 3.
            gobj->gobj_clonetyp = (info->gbin_flags & 0x80) ? 1 : (info->gbin_flags & 0x20) ? 2 : 3;
        }
    }
    delete info;

    const char *area = nullptr;
    ov_u64 inum = 0;
    int rc = ENOENT;
    // A clone is sought first in smbtransient. On any error there, area stays null and the switch
    // below sets rc anew, so that error is not reported.
    if (gobj->gobj_clonemode != 0) {
        rc = hv_smbtransient_stat(&gid, &eid, &inum);
        if (rc == 0)
            area = hv_gctx->hvt_smbtransient;
    }
    if (area == nullptr) {
        switch (view.m_state) {
        case 3:
            rc = hv_dcfs_stat_v2(&gid, &eid, &inum);
            if (rc == 0) {
                // Only ENOENT from dcfs leads on to blkfs; another error ends the search. A file
                // missing from both ends with rc 0 and a null area, which the caller sees as
                // success without a cached copy.
                area = hv_gctx->hvt_dcfs;
            } else if (rc == ENOENT) {
                rc = hv_blkfs_stat_v2(&gid, &eid, &inum);
                if (rc == 0)
                    area = hv_gctx->hvt_blkfs;
                else if (rc == ENOENT)
                    rc = 0;
            }
            break;
        case 5:
            // Here ENOENT stays in rc and is returned, while the other two cases turn it into 0.
            rc = hv_lns_stat_v2(&gid, &eid, &inum);
            if (rc == 0)
                area = hv_gctx->hvt_lns;
            break;
        default:
            rc = hv_transient_stat_v2(&gid, &eid, &inum, false);
            if (rc == 0)
                area = hv_gctx->hvt_transient;
            else if (rc == ENOENT)
                rc = 0;
            break;
        }
    }
    if (rc != 0 || area == nullptr)
        return rc;
    gobj->gobj_cached = 1;

    char dpath[HV_DATAPATH_BUFSZ], full[384];
    snprintf(full, sizeof(full), "%s/%s", area, hv_datapath(dpath, &gid, &eid));
    ov_statx_t st;
    if (ov_statx(-1, full, &st) != 0) {
        // Taken before logging, since the log call may change errno.
        rc = errno;
        OV_ERROR(rc, "fstatxat() failed on clone %s", full);
        return rc;
    }
    gobj->gobj_size = st.st_size;
    // This can be far below the size for a sparse file: 1048576 bytes with only 4096 allocated
    // give gobj_size 1048576 and gobj_allocsize 8.
    gobj->gobj_allocsize = st.st_blocks;
    return obmap ? hv_get_object_bmap(full, &eid, inum, obmap, gobj) : 0;
}

// Borrows the bitmap's cache entry, reads it and gives it back. ENOENT from the entry lookup
// counts as success and leaves the bitmap fields untouched; success without a handle sets
// gobj_bmcached and gobj_bmpartial to 0.
int hv_get_object_bmap(const char *fpath, const cfs_id_t *eid, ov_u64 inum,
                       const hv_getobmap_t *obmap, hv_getobj_t *gobj)
{
    void *hdl = nullptr;
    int rc = hv_bmap_get_bcentry(fpath, eid, inum, obmap->obm_loc != 0, &hdl);
    if (rc == ENOENT)
        return 0;
    if (rc != 0)
        return rc;
    gobj->gobj_bmcached = hdl ? 1 : 0;
    gobj->gobj_bmpartial = 0;
    if (hdl) {
        bool partial = false;
        if (hv_bmap_file_partial_v2(hdl, &partial) == 0 && partial)
            gobj->gobj_bmpartial = 1;
        if (obmap->obm_typ != kObmSkip) {
            rc = obmap->obm_typ == kObmResident
                     ? hv_bmap_validate_rregion(hdl, obmap->obm_off, obmap->obm_len, true, true,
                                                &gobj->gobj_bmset)
                     : hv_bmap_validate_dregion(hdl, obmap->obm_off, obmap->obm_len, true, true,
                                                &gobj->gobj_bmset);
        }
        // A region test error waits in rc until the entry is put back; an early return above would
        // leave it held.
        hv_bmap_put_bcentry(hdl);
    }
    return rc;
}

int hv_api_refresh_cffl(hv_api_ctx_t *apictx, const char *path) NO_THREAD_SAFETY_ANALYSIS
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    hv_fbuf_t *fb = hv_getfb_bypath(path, __FILE_NAME__, __LINE__);
    if (fb == nullptr) {
        OV_ERROR(ENOENT, "fbuf not found, trying to cache %s", path);
        if (int rc = hv_create_cffl_bypath(path)) {
            OV_ERROR(rc, "could not cache %s", path);
            return ENOENT;
        }
        // Caching can succeed without leaving a folder buffer (the path is a
        // file's, or the folder was evicted at once): one more look, then
        // give up rather than cache the same path forever.
        fb = hv_getfb_bypath(path, __FILE_NAME__, __LINE__);
        if (fb == nullptr)
            return ENOENT;
    }
    // The id and flags are copied while the buffer is held, because it must not be touched after
    // hv_putfb.
    cfs_id_t fid = fb->fb_fid;
    ov_u32 flags = fb->fb_flags.load();
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    // The order matters when several flags are set: 0x18 holds both 0x10 and 0x8 and gives ENOENT,
    // while 0x8 alone gives EINVAL.
    if (flags & (0x10u | 0x800u))
        return ENOENT;
    if (flags & 0x8u)
        return EINVAL;
    cfs_cffl_t *cf = nullptr;
    int rc = hv_update_cffl_sync(path, &fid, &cf, &hv_mdstat_global);
    if (cf)
        hv_free_cffl(&cf);
    if (rc == EBUSY)
        return EACCES;
    // EAGAIN counts as success, so a 0 from this call does not prove that the refresh was
    // completed.
    if (rc == EAGAIN)
        return 0;
    return rc;
}

// ---- locks -----------------------------------------------------------------

int hv_api_get_gfl_info(hv_api_ctx_t *apictx, hv_api_gflinfo_res_t *gflinfo, const cfs_id_t *gid)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    hv_gbpfb_lock_t lk{};
    // From here lk holds the buffer until hv_putgbpfb, and the locks are copied in between. Later
    // failures therefore set rc and fall through to the release instead of returning.
    if (!hv_getgbpfb_bygid(&lk, gid, hv_gctx->hvt_seqno.load(), 0, 0, __FILE_NAME__, __LINE__)) {
        OV_ERROR(ENOENT, "Cannot find gbuf for the gid %s", IdText(gid).s);
        return ENOENT;
    }
    int rc = 0;
    hv_gfl_t *gfl = lk.gbp_gb->gb_gfl;
    if (gfl == nullptr) {
        OV_ERROR(ENOENT, "There are no smb locks associated with %s", IdText(gid).s);
        rc = ENOENT;
    } else {
        // This count sizes the array, but the walk below stops at the list head, not at n. It must
        // match the ring's length, or records would land past the array.
        ov_u32 n = gfl->gfl_lkhd.lk_count;
        // The extra byte keeps the request above zero for an empty list (n = 0 asks for 1 byte),
        // so null can only mean out of memory. The caller has a block to free even when agfl_lkcnt
        // is 0.
        gflinfo->agfl_smblk =
            static_cast<hv_api_smblk_info_t *>(ov_malloc(n * sizeof(hv_api_smblk_info_t) + 1));
        if (gflinfo->agfl_smblk == nullptr) {
            OV_ERROR(ENOMEM, "Malloc failed to save smb lock info for %s", IdText(gid).s);
            rc = ENOMEM;
        } else {
            gflinfo->agfl_ctime = gfl->gfl_ctime;
            gflinfo->agfl_etime = gfl->gfl_etime;
            gflinfo->agfl_ultime = gfl->gfl_ultime;
            gflinfo->agfl_timeout = gfl->gfl_timeout;
            gflinfo->agfl_leasecnt = (int)gfl->gfl_leasecnt;
            gflinfo->agfl_brlcnt = (int)gfl->gfl_brlcnt;
            gflinfo->agfl_flockcnt = (int)gfl->gfl_flockcnt;
            gflinfo->agfl_lkcnt = (int)n;
            gflinfo->agfl_flags = gfl->gfl_flags;
            gflinfo->agfl_state = gfl->gfl_state;
            // Counted afresh: whatever the caller's record held is not a lock.
            gflinfo->agfl_pflockcnt = 0;
            // The ring closes on its own header, so the header's address, viewed as an element,
            // marks the end. It is compared, never read as a lock.
            hv_smblk_t *head = reinterpret_cast<hv_smblk_t *>(&gfl->gfl_lkhd);
            int i = 0;
            for (hv_smblk_t *l = gfl->gfl_lkhd.lk_next; l != head; l = l->lk_next, i++) {
                hv_api_smblk_info_t *r = &gflinfo->agfl_smblk[i];
                r->smb_pid = l->lk_pid;
                r->smb_fd = l->lk_fd;
                r->smb_lktype = l->lk_type;
                r->smb_lkoff = (ov_off)l->lk_off;
                r->smb_lklen = l->lk_len;
                r->smb_lkowner = l->lk_owner;
                // Counts share-mode entries lacking at least one of the bits 0x1 and 0x2:
                // lk_shmode 0x3 is not counted, while 0x1, 0x2 and 0 are.
                if (l->lk_type == HV_SMBLK_SHMODE &&
                    (!(l->lk_shmode & 0x1) || !(l->lk_shmode & 0x2)))
                    gflinfo->agfl_pflockcnt++;
            }
        }
    }
    hv_putgbpfb(&lk);
    return rc;
}

namespace {

// These overloads hide the differently named link fields from copy_ring. They stand before the
// template so that its body can find them; a new list type needs one too.
hv_xlm_ol_t *next_of(hv_xlm_ol_t *e) { return e->ol_next; }
hv_xlm_al_t *next_of(hv_xlm_al_t *e) { return e->al_next; }
hv_xlm_rl_t *next_of(hv_xlm_rl_t *e) { return e->rl_next; }
hv_xlm_ll_t *next_of(hv_xlm_ll_t *e) { return e->ll_next; }

// One record per element of a ring whose head stands in for an element, in
// ring order; ENOMEM with its ERROR line. Nothing for an empty ring.
template <typename Out, typename In, typename Fill>
int copy_ring(void *hd, In *first, ov_u32 count, Out **outp, const char *what, Fill fill)
{
    *outp = nullptr;
    if (count == 0)
        return 0;
    *outp = static_cast<Out *>(ov_calloc(count, sizeof(Out)));
    if (*outp == nullptr) {
        OV_ERROR(ENOMEM, "Malloc failed for %s", what);
        return ENOMEM;
    }
    In *head = static_cast<In *>(hd);
    ov_u32 i = 0;
    // Both limits are needed: the head ends the ring, and count keeps the writes inside the array.
    // With count 3 and two elements, the third record stays zeroed by ov_calloc.
    for (In *e = first; e != head && i < count; e = next_of(e), i++)
        fill(&(*outp)[i], e);
    return 0;
}

// The token text, cut at 36 characters.
void copy_token(char *dst, const char *src) { snprintf(dst, HV_API_TOKEN_LEN, "%.36s", src); }

}  // namespace

// Copies the open, app, region and local lists in that order while the buffer is held. Each copy
// runs only if those before it succeeded, and rc carries the first failure past the rest to the
// shared release. Arrays already copied by then still belong to the caller.
int hv_api_get_xlm_info(hv_api_ctx_t *apictx, hv_api_xlminfo_res_t *xi, const cfs_id_t *gid)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    hv_gbpfb_lock_t lk{};
    if (!hv_getgbpfb_bygid(&lk, gid, hv_gctx->hvt_seqno.load(), 0, 0, __FILE_NAME__, __LINE__)) {
        OV_ERROR(ENOENT, "Cannot find gbuf for the gid %s", IdText(gid).s);
        return ENOENT;
    }
    hv_xlm_t *x = lk.gbp_gb->gb_xlm;
    if (x == nullptr) {
        OV_ERROR(ENOENT, "There are no xlm locks associated with %s", IdText(gid).s);
        hv_putgbpfb(&lk);
        return ENOENT;
    }
    xi->axlm_etime = x->xlm_etime;
    xi->axlm_olcnt = x->xlm_olhd.olh_count;
    int rc = copy_ring(&x->xlm_olhd, x->xlm_olhd.ol_next, xi->axlm_olcnt, &xi->axlm_ol, "open lock",
                       [](hv_api_xlm_ol_info_t *o, hv_xlm_ol_t *e) {
                           o->ol_fd = e->ol_fd;
                           o->ol_pid = (int)e->ol_pid;
                           o->ol_amode = e->ol_amode;
                           o->ol_shmode = e->ol_shmode;
                           o->ol_grant = e->ol_grant;
                           o->ol_ttl = e->ol_ttl;
                           // The 36 characters and the terminator exactly fill the 37 bytes of
                           // HV_API_TOKEN_LEN; change the two together.
                           copy_token(o->ol_token, e->ol_token);
                       });
    if (rc == 0) {
        xi->axlm_alcnt = x->xlm_alhd.alh_count;
        rc = copy_ring(&x->xlm_alhd, x->xlm_alhd.al_next, xi->axlm_alcnt, &xi->axlm_al, "app lock",
                       [](hv_api_xlm_al_info_t *o, hv_xlm_al_t *e) {
                           o->al_fd = e->al_fd;
                           o->al_pid = (int)e->al_pid;
                           o->al_grant = e->al_grant;
                           o->al_off = (ov_off)e->al_off;
                           o->al_len = e->al_len;
                           copy_token(o->al_token, e->al_token);
                       });
    }
    if (rc == 0) {
        xi->axlm_rlcnt = x->xlm_rlhd.rlh_count;
        rc = copy_ring(&x->xlm_rlhd, x->xlm_rlhd.rl_next, xi->axlm_rlcnt, &xi->axlm_rl,
                       "region lock", [](hv_api_xlm_rl_info_t *o, hv_xlm_rl_t *e) {
                           o->rl_fd = e->rl_fd;
                           o->rl_pid = (int)e->rl_pid;
                           o->rl_grant = e->rl_grant;
                           o->rl_off = (ov_off)e->rl_off;
                           o->rl_len = e->rl_len;
                           copy_token(o->rl_token, e->rl_token);
                       });
    }
    if (rc == 0) {
        xi->axlm_llcnt = x->xlm_llhd.llh_count;
        rc = copy_ring(&x->xlm_llhd, x->xlm_llhd.ll_next, xi->axlm_llcnt, &xi->axlm_ll,
                       "local lock", [](hv_api_xlm_ll_info_t *o, hv_xlm_ll_t *e) {
                           o->ll_fd = e->ll_fd;
                           o->ll_pid = (int)e->ll_pid;
                           // The precision is tied to HV_API_LLPATH_LEN: 4999 characters and the
                           // terminator make 5000. A longer path is cut.
                           snprintf(o->ll_path, HV_API_LLPATH_LEN, "%.4999s", e->ll_path);
                           copy_token(o->ll_token, e->ll_token);
                       });
    }
    hv_putgbpfb(&lk);
    return rc;
}

// For a folder only smb_opath is written and pid is not used. A file is reached through its
// parent, so pid must name a folder whose buffer can be found, or the result is ENOENT even if the
// file itself is open.
int hv_api_get_smbrefcnt(hv_api_ctx_t *apictx, hv_api_smbrefcnt_res_t *smbref, const cfs_id_t *id,
                         const cfs_id_t *pid, bool isdir) NO_THREAD_SAFETY_ANALYSIS
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    if (isdir) {
        hv_fbuf_t *fb = hv_getfb_byfid(id, 0, nullptr, 6, __FILE_NAME__, __LINE__);
        if (fb == nullptr)
            return ENOENT;
        smbref->smb_opath = (int)fb->fb_smbrefcnt;
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        return 0;
    }
    hv_fbuf_t *pfb = hv_getfb_byfid(pid, 0, nullptr, 6, __FILE_NAME__, __LINE__);
    if (pfb == nullptr)
        return ENOENT;
    hv_gbuf_t *gb = hv_getgb_bygid(id, pfb, 0, 0, __FILE_NAME__, __LINE__);
    if (gb == nullptr) {
        // The parent is already held here, so this exit has to release it.
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
        return ENOENT;
    }
    smbref->smb_opath = (int)gb->gb_smbprefcnt;
    smbref->smb_psdo = (int)gb->gb_smbpsdocnt;
    smbref->smb_readers = (int)gb->gb_smbreaders;
    smbref->smb_writers = (int)gb->gb_smbwriters;
    smbref->smb_holdcnt = (int)gb->gb_holdcnt;
    smbref->smb_gbflags = gb->gb_flags.load();
    // Released in reverse order of taking, the file before its parent, and only after the last
    // counter has been read.
    hv_putgb(gb, __FILE_NAME__, __LINE__);
    hv_putfb(pfb, __FILE_NAME__, __LINE__);
    return 0;
}
