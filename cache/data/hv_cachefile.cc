// Caching file data (hv_cachefile.h).
#include "hv_cachefile.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "hv_bcache.h"
#include "hv_bmap.h"
#include "hv_ctx.h"
#include "hv_datafs.h"
#include "hv_datastat.h"
#include "hv_host.h"
#include "hv_tunables.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

int hv_cache_file(const cfs_id_t *id, const cfs_id_t *rev, ov_size filesz, ov_u32 ckversion,
                  const char *path, ov_u32 *clone_typ)
{
    hv_ctx_t *c = hv_gctx;
    if (clone_typ)
        *clone_typ = 0;
    ov_u32 ctyp;
    if (hv_dcfs_stat(id, rev) == 0) {
        char dpath[HV_DATAPATH_BUFSZ];
        hv_datapath(dpath, id, rev);
        ov_statx_t st;
        if (ov_fstatxat(c->hvt_dcfs_fd, dpath, &st) != 0)
            return errno;
        char full[HV_FULLPATH_BUFSZ];
        hv_datafs_fullpath(full, c->hvt_dcfs, id, rev);
        void *hdl = nullptr;
        int rc = hv_bmap_get_bcentry(full, rev, st.st_ino, true, &hdl);
        if (rc == ENOATTR) {
            ctyp = HV_CTYP_FULL;
        } else if (rc != 0) {
            OV_ERROR(rc, "Failed to verify the existence of bitmap handle on %s", full);
            return rc;
        } else {
            // A dcfs file with bitmaps is always complete.
            ctyp = HV_CTYP_BFULL;
            (void)hv_bmap_put_bcentry(hdl);
        }
    } else if (hv_eos_diffsync_enabled && hv_bcache_enabled &&
               (ov_u64)filesz >= hv_bcache_min_filesize && ckversion == 4) {
        int rc = hv_cache_blkfs_file(id, rev, filesz, path);
        if (rc != 0)
            return rc;
        ctyp = HV_CTYP_PARTIAL;
    } else {
        int blkdwnld = 0;
        int rc = hv_cache_dcfs_file(id, rev, filesz, path, &blkdwnld);
        if (rc != 0)
            return rc;
        ctyp = blkdwnld ? HV_CTYP_BFULL : HV_CTYP_FULL;
    }
    if (clone_typ)
        *clone_typ = ctyp;
    return 0;
}

int hv_cache_dcfs_file(const cfs_id_t *id, const cfs_id_t *rev, ov_size filesz, const char *path,
                       int *blkdwnldp)
{
    if (hv_dcfs_stat(id, rev) == 0)
        return 0;
    char g[HV_UUID_STRLEN + 1], e[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(id, g);
    hv_cfs_id_tostr(rev, e);
    const ov_s64 rc = hv_host.HvDownloadAllRegions_C(g, e, filesz, path, blkdwnldp);
    if (rc == 0)
        return 0;
    if (rc == ENOSPC)
        return ENOSPC;
    OV_ERROR((int)rc, "File %s not found on CFS %s:%s", path, g, e);
    return ENOENT;
}

int hv_dcfs_cache_file(const cfs_id_t *id, const cfs_id_t *rev, const char *stagepath)
{
    hv_ctx_t *c = hv_gctx;
    char dpath[HV_DATAPATH_BUFSZ];
    hv_datapath(dpath, id, rev);
    int rc = hv_datapath_create_folders(c->hvt_dcfs_fd, dpath, -1);
    if (rc != 0)
        return rc;
    const char *slash = strrchr(stagepath, '/');
    const char *name = slash ? slash + 1 : stagepath;
    if (ov_renameat(c->hvt_stage_fd, name, c->hvt_dcfs_fd, dpath) != 0) {
        rc = errno;
        OV_ERROR(rc, "Renaming staged path %s to DCFS path %s failed.", stagepath, dpath);
        return rc;
    }
    return 0;
}
