// Get-or-create lookups of file buffers and pseudo folder buffers: the plain
// lookups of hv_gblookup.cc and hv_fblookup.cc, and on a miss the buffer is
// made and the lookup repeated, so the caller always leaves with what the
// plain lookup returns.
#include <cerrno>
#include <cstring>

#include "hv_ctx.h"
#include "hv_fbinsert.h"
#include "hv_gbupdt.h"
#include "ov_logging_common.h"
#include "ov_sys.h"
#include "ov_utf8.h"

namespace {

const char *last_comp(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void unlock_held_fb(hv_fbuf_t *fb) NO_THREAD_SAFETY_ANALYSIS
{
    fb->fb_hflags = 0;
    ov_unlock(&fb->fb_lock);
}

}  // namespace

int hv_sgetgb_bygid(const cfs_id_t *gid, const cfs_id_t *eid, hv_fbuf_t *pfb, hv_gbuf_t **gbp,
                    const char *orig_path, bool hold, ov_u64 seqno, const char *file, int line)
{
    *gbp = nullptr;
    bool created = false;
    for (;;) {
        hv_gbuf_t *gb = hv_getgb_bygid(gid, pfb, seqno, 0, file, line);
        if (gb) {
            if (hold) {
                gb->gb_holdcnt++;
                hv_inc_gmap_refcnt(gid, seqno, file, line);
            }
            *gbp = gb;
            return 0;
        }
        if (created)
            return ENOENT;
        // The tables key names by their folded form; the buffer keeps the
        // name as given.
        char canon[HV_GB_PATHSZ];
        if (!ov_string_tolower_fit(canon, orig_path, sizeof(canon)))
            return ENAMETOOLONG;
        gb = hv_gbnew(last_comp(orig_path), gid, eid, pfb, 0);
        if (!gb)
            return ENOMEM;
        hv_gbcommit(gb, canon);
        created = true;
    }
}

int hv_pgetfb_byfid(const cfs_id_t *fid, int /*ostate*/, hv_fbuf_t **fbp, const hv_paths_t *paths,
                    const hv_mimo_t *mimo, const char *file, int line) NO_THREAD_SAFETY_ANALYSIS
{
    const int lkflags = HV_LK_DELETED | HV_LK_ORPHANED | HV_LK_PSEUDO;
    *fbp = nullptr;
    for (int pass = 0;; pass++) {
        if (hv_fbuf_t *fb = hv_getfb_byfid(fid, 1, nullptr, lkflags, file, line)) {
            *fbp = fb;
            return 0;
        }
        if (pass == 2)
            return ENOENT;
        const char *name = last_comp(paths->hvp_orig);
        // The buffer of an empty list: its header block, changed when the
        // entry was, read now.
        ov_timespec atime;
        ov_clock_gettime(CLOCK_REALTIME, &atime);
        const ov_timespec cmtime = mimo->m_cfp->mp_cmtime;  // a packed member, copied out

        char canon[HV_FB_PATHSZ];
        if (strnlen(paths->hvp_canon, sizeof(canon)) >= sizeof(canon))
            return ENAMETOOLONG;
        strcpy(canon, paths->hvp_canon);
        hv_fbid_t psnap, nsnap;
        if (!hv_getpfbid_bypath(canon, &psnap, 0))
            return ENOENT;
        if (hv_build_fbid(paths->hvp_canon, fid, 0, &nsnap) != 0)
            return ENAMETOOLONG;
        hv_fbid_t *list[] = {&psnap, &nsnap, nullptr};
        hv_lock_bkts_byfbid(list, file, line);
        hv_fbuf_t *pfb = hv_lockfb_byfid(&psnap.fbi_info, file, line);
        if (!pfb) {
            hv_unlock_bkts_byfbid(list, file, line);
            return ENOENT;
        }
        hv_fbid_t found;
        if (!hv_getfbid_byfid_locked(fid, &found, hv_fid_hash(fid), lkflags | HV_LK_HELD)) {
            hv_fbuf_t *nfb = hv_fbnew(name, fid, nullptr, 0, HV_CFFL_HBSIZE, nullptr, &cmtime,
                                      &atime, HV_FB_PSEUDO);
            if (!nfb) {
                unlock_held_fb(pfb);
                hv_unlock_bkts_byfbid(list, file, line);
                return ENOMEM;
            }
            ov_lock(&nfb->fb_lock);
            hv_fbuf_set_parent(nfb, pfb);
            nfb->fb_hflags = hv_get_hidden_flags(nfb);
            pfb->fb_nlink++;
            if (ov_debug > 2)
                OV_DEBUG(2, "Incremented nlink of %s:%s to %d", pfb->fb_path,
                         hv_cfs_id_tostr(&pfb->fb_fid, canon), pfb->fb_nlink);
            hv_fbadd(nfb, paths->hvp_canon, true);
            unlock_held_fb(nfb);
        }
        unlock_held_fb(pfb);
        hv_unlock_bkts_byfbid(list, file, line);
    }
}
