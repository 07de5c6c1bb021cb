// Get-or-create lookups of folders: a folder that is not cached (or only
// orphaned or listed) is fetched from the cloud and looked up again; one
// found by id has its list refreshed by its age, synchronously when the
// caller asks and the list is stale, else in the background once it is past
// the prefetch period. Fetches and refreshes run with no folder held.
#include <cerrno>
#include <cstring>

#include "hv_cffl_api.h"
#include "hv_cffl_sync.h"
#include "hv_ctx.h"
#include "hv_gbupdt.h"
#include "hv_tunables.h"
#include "hv_upkeep.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

int hv_sgetfb_byfid(const cfs_id_t *fid, hv_fbuf_t **fbp, bool canon, char *fullpath, int flags,
                    bool refresh, const char *file, int line)
{
    *fbp = nullptr;
    char path[HV_FB_PATHSZ];
    bool refreshed = false;
    for (;;) {
        hv_fbuf_t *fb = nullptr;
        int rc = hv_getfb_byfid_fetched(fid, canon ? 1 : 0, path, flags,
                                        HV_FB_ORPHANED | HV_FB_PSEUDO, &fb, file, line);
        if (rc != 0)
            return rc;
        ov_timespec now;
        ov_clock_gettime(CLOCK_REALTIME, &now);
        const ov_s64 age = now.tv_sec - fb->fb_rtime.tv_sec;
        if (refresh && age > (ov_s64)hv_cffl_sync_stale_period && !refreshed) {
            cfs_id_t id = fb->fb_fid;
            char cpath[HV_FB_PATHSZ];
            if (hv_getfb_canon_path(fb, cpath, sizeof(cpath), nullptr) != 0) {
                hv_putfb(fb, file, line);
                return ENAMETOOLONG;
            }
            hv_putfb(fb, file, line);
            hv_update_cffl(cpath, &id);
            refreshed = true;
            continue;
        }
        if (age > (ov_s64)hv_cffl_sync_prefetch_period && age < (ov_s64)hv_cffl_sync_stale_period)
            hv_que_refresh_byfbuf(fb);
        if (fullpath)
            memcpy(fullpath, path, strnlen(path, HV_FB_PATHSZ - 1) + 1);
        *fbp = fb;
        return 0;
    }
}

int hv_sgetfb_bypath(const char *path, hv_fbuf_t **fbp, const char *file, int line)
{
    if (ov_debug > 2)
        OV_DEBUG(2, "%s(%s) from %s:%d", "hv_sgetfb_bypath", path, file, line);
    *fbp = hv_getfb_bypath(path, file, line);
    if (*fbp)
        return 0;
    int rc = hv_create_cffl_bypath(path);
    if (rc != 0) {
        if (ov_debug > 1)
            OV_DEBUG(1, "no folder for path %s", path);
        return rc;
    }
    *fbp = hv_getfb_bypath(path, file, line);
    return *fbp ? 0 : ENOENT;
}
