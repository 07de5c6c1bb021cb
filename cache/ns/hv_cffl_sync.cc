// STAND-IN for the folder-list refresh and caching code (see hv_cffl_sync.h).
#include "hv_cffl_sync.h"

#include <cerrno>

#include "hv_fbuf.h"

int hv_update_cffl_sync(const char * /*path*/, cfs_id_t *fid, cfs_cffl_t **cfp,
                        hv_cfstat_t * /*stats*/)
{
    if (cfp)
        *cfp = nullptr;
    // A folder that is gone meanwhile has nothing left to clear.
    cfs_id_t id;
    hv_fid_load(&id, fid);
    hv_fbuf_t *fb =
        hv_getfb_byfid(&id, 1, nullptr, HV_LK_DELETED | HV_LK_ORPHANED, __FILE__, __LINE__);
    if (!fb)
        return ENOENT;
    fb->fb_flags &= ~(HV_FB_REFRESH_QUEUED | HV_FB_REFRESHING);
    ov_cv_broadcast(&fb->fb_waiter_cv);
    hv_putfb(fb, __FILE__, __LINE__);
    return 0;
}

int hv_materialize_cffl(cfs_cffl_t * /*cf*/, const char * /*path*/) { return ENOTSUP; }
