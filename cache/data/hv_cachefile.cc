// Caching file data (hv_cachefile.h).
#include "hv_cachefile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "hv_bmap.h"
#include "hv_ctx.h"
#include "hv_datafs.h"
#include "hv_datastat.h"
#include "hv_gbuf_types.h"
#include "hv_host.h"
#include "hv_tunables.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

// Gets a version's data into a local area before an operation uses it. hv_cache_file classes a
// version found in dcfs by whether it has bitmaps; a missing one becomes either a sparse BLKFS
// file or a host download into dcfs. The sparse file is built and given its bitmaps in the stage
// area, then renamed to its data path, so it turns up in BLKFS already sized and mapped.
// hv_dcfs_cache_file places a finished download by the same kind of rename. Failures come back as
// errno values.
struct IdText {
    char s[HV_UUID_STRLEN + 1];
    explicit IdText(const cfs_id_t *id) { hv_cfs_id_tostr(id, s); }
};

}  // namespace

int hv_cache_file(const cfs_id_t *id, const cfs_id_t *rev, ov_size filesz, ov_u32 ckversion,
                  const char *path, ov_u32 *clone_typ)
{
    hv_ctx_t *c = hv_gctx;
    // Cleared first, so a caller that gets an error finds 0 (no caching type) here and not a stale
    // value.
    if (clone_typ)
        *clone_typ = 0;
    ov_u32 ctyp;
    if (hv_dcfs_stat(id, rev) == 0) {
        char dpath[HV_DATAPATH_BUFSZ];
        hv_datapath(dpath, id, rev);
        ov_statx_t st;
        // The inode number is needed for the bitmap lookup below.
        if (ov_fstatxat(c->hvt_dcfs_fd, dpath, &st) != 0)
            return errno;
        char full[HV_FULLPATH_BUFSZ];
        hv_datafs_fullpath(full, c->hvt_dcfs, id, rev);
        void *hdl = nullptr;
        // Used only as a test for bitmaps: ENOATTR means there are none, so the file is FULL and
        // this is no error. On success the handle is put back at once.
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
        // Reached only with both switches on, a size of at least hv_bcache_min_filesize and
        // ckversion 4. No data is fetched here, hence PARTIAL.
        int rc = hv_cache_blkfs_file(id, rev, filesz, path);
        if (rc != 0)
            return rc;
        ctyp = HV_CTYP_PARTIAL;
    } else {
        // Starts at 0 because hv_cache_dcfs_file returns early without writing it when the version
        // has turned up in dcfs since the check above.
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
    // A full cache stays distinguishable for the caller; other host errors are logged with their
    // code and become ENOENT, so EIO is seen as ENOENT.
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
    // A rename does not make missing parent folders, so they must exist before it.
    int rc = hv_datapath_create_folders(c->hvt_dcfs_fd, dpath, -1);
    if (rc != 0)
        return rc;
    // The rename is relative to the stage area's descriptor, so only the last component counts:
    // "/x/stage/f1" gives "f1", and a name without a slash is used whole.
    const char *slash = strrchr(stagepath, '/');
    const char *name = slash ? slash + 1 : stagepath;
    if (ov_renameat(c->hvt_stage_fd, name, c->hvt_dcfs_fd, dpath) != 0) {
        rc = errno;
        OV_ERROR(rc, "Renaming staged path %s to DCFS path %s failed.", stagepath, dpath);
        return rc;
    }
    return 0;
}

// ---- making a BLKFS file ------------------------------------------------------

int hv_get_blkfs_stagename(const cfs_id_t *gid, char *blkfs_stage, int len)
{
    // The generation of this start, read once: a superblock stamp moves the
    // stored one on, and the stage cleaner must never take this run's files.
    const ov_u64 gen = hv_gctx->hvt_hvgen;
    IdText g(gid);
    // A generation of 0 counts as not read; a name built from it would not tell this start's files
    // apart.
    if (gen == 0) {
        OV_ERROR(EINVAL,
                 "Failed to read generation from super-block while constructing stage name for "
                 "blkfs of %s",
                 g.s);
        return EINVAL;
    }
    snprintf(blkfs_stage, (size_t)len, "%s.%s.%lld", "smbopen", g.s, (long long)gen);
    return 0;
}

int hv_cache_blkfs_file(const cfs_id_t *gid, const cfs_id_t *eid, ov_u64 filesz, const char *path)
{
    hv_ctx_t *c = hv_gctx;
    if (hv_blkfs_stat(gid, eid) == 0)
        return 0;
    char stname[HV_BLKFS_STAGENAMESZ];
    int rc = hv_get_blkfs_stagename(gid, stname, sizeof(stname));
    if (rc != 0)
        return rc;
    char stpath[HV_GB_PATHSZ];
    snprintf(stpath, sizeof(stpath), "%s/%s", c->hvt_stage, stname);

    // O_EXCL refuses a name that exists. The name holds the gid but not the eid, so a second
    // version of the same file staged in the same start gets EEXIST until the first has been
    // renamed away.
    int fd = ov_openat(c->hvt_stage_fd, stname, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        rc = errno;
        OV_ERROR(rc, "Could not create %s for block caching", stpath);
        return rc;
    }
    void *hdl = nullptr;
    char dpath[HV_DATAPATH_BUFSZ];
    hv_datapath(dpath, gid, eid);
    // Each step runs only if the one before it succeeded, so rc keeps the first failure and every
    // outcome reaches the shared cleanup below.
    if (ov_mark_file_sparse(fd) != 0) {
        rc = errno;
        OV_ERROR(rc, "Could not mark file %s as sparse.", stpath);
    } else if (ov_ftruncate(fd, (ov_off)filesz) != 0) {
        rc = errno;
        OV_ERROR(rc, "Failed to set size of %s to %jd", stpath, (intmax_t)filesz);
    } else if ((rc = hv_bmap_file_init(stpath, gid, eid, gid, eid, filesz, hv_bcache_region_size,
                                       true, &hdl)) != 0) {
        OV_ERROR(rc, "failed to init bmap for file %s -> %s", stpath, path);
    } else if ((rc = hv_datapath_create_folders(c->hvt_blkfs_fd, dpath, -1)) != 0) {
    } else if (ov_renameat(c->hvt_stage_fd, stname, c->hvt_blkfs_fd, dpath) != 0) {
        rc = errno;
        OV_ERROR(rc, "Renaming %s/%s to %s/%s failed", c->hvt_stage, stname, c->hvt_blkfs, dpath);
    } else {
        OV_INFO("New file cached in BLKFS %s, size %jd", path, (intmax_t)filesz);
    }
    // Null when a step before the bitmap setup failed.
    if (hdl)
        (void)hv_bmap_put_bcentry(hdl);
    ov_close(fd);
    return rc;
}
