/*
 * Answers per-area questions about a version by building its name from the two identifiers and
 * asking the file system or the file's xattrs. Existence checks go through an area descriptor,
 * while xattr and bitmap calls need a full path, so hv_datafs_get_ctyp takes both forms of the
 * same area. The public wrappers read their area from hv_gctx at call time, so the context must be
 * set up before they are used. Results are 0 or an error number, with ENOENT for a missing file.
 */
#include "hv_datastat.h"

#include <cerrno>
#include <cstdio>

#include "hv_bmap.h"
#include "hv_bmap_region.h"
#include "hv_ctx.h"
#include "hv_datafs.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

// Returns buf so that the call can be nested as an argument. The size is fixed at
// HV_FULLPATH_BUFSZ rather than passed in, so a smaller buffer would be overrun; a longer path is
// cut to fit.
char *hv_datafs_fullpath(char *buf, const char *parent, const cfs_id_t *id, const cfs_id_t *rev)
{
    char name[HV_DATAPATH_BUFSZ];
    snprintf(buf, HV_FULLPATH_BUFSZ, "%s/%s", parent, hv_datapath(name, id, rev));
    return buf;
}

// Stats a version in the area of fd. inump may be null when the inode is not wanted. meta
// additionally requires a readable recovery xattr, and that lookup uses the transient path
// whatever fd is, so meta belongs with the transient descriptor; the other wrappers pass false.
int hv_data_stat(int fd, const cfs_id_t *id, const cfs_id_t *rev, ov_u64 *inump, bool meta)
{
    char name[HV_DATAPATH_BUFSZ];
    hv_datapath(name, id, rev);
    ov_statx_t st;
    if (ov_fstatxat(fd, name, &st) != 0)
        return errno;
    if (inump)
        *inump = st.st_ino;
    if (!meta)
        return 0;
    char full[HV_FULLPATH_BUFSZ];
    // The null out pointer asks for the result code alone; no record is handed back to free.
    return hv_rcvry_get_xattr(hv_datafs_fullpath(full, hv_gctx->hvt_transient, id, rev), nullptr);
}

namespace {

// Existence only, for areas whose callers need neither the inode nor the xattr check.
int plain_stat(int fd, const cfs_id_t *id, const cfs_id_t *rev)
{
    char name[HV_DATAPATH_BUFSZ];
    ov_stat_t st;
    return ov_fstatat(fd, hv_datapath(name, id, rev), &st) == 0 ? 0 : errno;
}

}  // namespace

int hv_dcfs_stat(const cfs_id_t *id, const cfs_id_t *rev)
{
    return hv_data_stat(hv_gctx->hvt_dcfs_fd, id, rev, nullptr, false);
}
int hv_dcfs_stat_v2(const cfs_id_t *id, const cfs_id_t *rev, ov_u64 *inump)
{
    return hv_data_stat(hv_gctx->hvt_dcfs_fd, id, rev, inump, false);
}
int hv_blkfs_stat(const cfs_id_t *id, const cfs_id_t *rev)
{
    return hv_data_stat(hv_gctx->hvt_blkfs_fd, id, rev, nullptr, false);
}
int hv_blkfs_stat_v2(const cfs_id_t *id, const cfs_id_t *rev, ov_u64 *inump)
{
    return hv_data_stat(hv_gctx->hvt_blkfs_fd, id, rev, inump, false);
}
int hv_transient_stat(const cfs_id_t *id, const cfs_id_t *rev, bool meta)
{
    return hv_data_stat(hv_gctx->hvt_trans_fd, id, rev, nullptr, meta);
}
int hv_transient_stat_v2(const cfs_id_t *id, const cfs_id_t *rev, ov_u64 *inump, bool meta)
{
    return hv_data_stat(hv_gctx->hvt_trans_fd, id, rev, inump, meta);
}
int hv_smbtransient_stat(const cfs_id_t *id, const cfs_id_t *rev, ov_u64 *inump)
{
    return hv_data_stat(hv_gctx->hvt_smbtrans_fd, id, rev, inump, false);
}
int hv_lns_stat(const cfs_id_t *id, const cfs_id_t *rev)
{
    return plain_stat(hv_gctx->hvt_lns_fd, id, rev);
}
// Unlike hv_data_stat, this writes through inump unconditionally, so it must not be null. It stays
// unwritten when the stat fails.
int hv_lns_stat_v2(const cfs_id_t *id, const cfs_id_t *rev, ov_u64 *inump)
{
    char name[HV_DATAPATH_BUFSZ];
    ov_statx_t st;
    if (ov_fstatxat(hv_gctx->hvt_lns_fd, hv_datapath(name, id, rev), &st) != 0)
        return errno;
    *inump = st.st_ino;
    return 0;
}
int hv_sns_stat(const cfs_id_t *id, const cfs_id_t *rev)
{
    return plain_stat(hv_gctx->hvt_sns_fd, id, rev);
}
int hv_lf_stat(const cfs_id_t *id, const cfs_id_t *rev, int cache_fd)
{
    return plain_stat(cache_fd, id, rev);
}

// Derives the caching type from the file's block bitmap: no bitmap gives FULL, a bitmap with parts
// missing gives PARTIAL, and a bitmap that is complete gives BFULL. basefd and basepath must name
// the same area. The type starts as NONE and keeps that value if the stat, the bitmap lookup or
// the partial check fails.
int hv_datafs_get_ctyp(int basefd, const char *basepath, const cfs_id_t *gid, const cfs_id_t *eid,
                       ov_u32 *ctyp)
{
    *ctyp = HV_CTYP_NONE;
    char name[HV_DATAPATH_BUFSZ], full[HV_FULLPATH_BUFSZ];
    hv_datapath(name, gid, eid);
    hv_datafs_fullpath(full, basepath, gid, eid);
    ov_statx_t st;
    if (ov_fstatxat(basefd, name, &st) != 0) {
        int err = errno;
        OV_ERROR(err, "fstat() failed while trying to get caching type information on %s", full);
        return err;
    }
    void *hdl = nullptr;
    int rc = hv_bmap_get_bcentry(full, eid, st.st_ino, true, &hdl);
    // ENOATTR is an answer rather than a failure: the file has no bitmap. No handle was obtained,
    // so none is released.
    if (rc == ENOATTR) {
        *ctyp = HV_CTYP_FULL;
        return 0;
    }
    if (rc != 0) {
        OV_ERROR(rc, "Unexpected error while trying to get caching information on %s", full);
        return rc;
    }
    bool partial = false;
    rc = hv_bmap_file_partial_v2(hdl, &partial);
    if (rc == 0)
        *ctyp = partial ? HV_CTYP_PARTIAL : HV_CTYP_BFULL;
    // From here the handle must be released on success and failure alike. The first error is
    // returned, so a failed release can come back with the type already set.
    int prc = hv_bmap_put_bcentry(hdl);
    return rc ? rc : prc;
}

int hv_dcfs_get_ctyp(const cfs_id_t *id, const cfs_id_t *rev, ov_u32 *ctyp)
{
    return hv_datafs_get_ctyp(hv_gctx->hvt_dcfs_fd, hv_gctx->hvt_dcfs, id, rev, ctyp);
}
int hv_transient_get_ctyp(const cfs_id_t *id, const cfs_id_t *rev, ov_u32 *ctyp)
{
    return hv_datafs_get_ctyp(hv_gctx->hvt_trans_fd, hv_gctx->hvt_transient, id, rev, ctyp);
}
int hv_lns_get_ctyp(const cfs_id_t *id, const cfs_id_t *rev, ov_u32 *ctyp)
{
    return hv_datafs_get_ctyp(hv_gctx->hvt_lns_fd, hv_gctx->hvt_lns, id, rev, ctyp);
}
int hv_sns_get_ctyp(const cfs_id_t *id, const cfs_id_t *rev, ov_u32 *ctyp)
{
    return hv_datafs_get_ctyp(hv_gctx->hvt_sns_fd, hv_gctx->hvt_sns, id, rev, ctyp);
}
int hv_lf_dcfs_get_ctyp(const cfs_id_t *id, const cfs_id_t *rev, ov_u32 *ctyp)
{
    return hv_datafs_get_ctyp(hv_gctx->hvt_lf_dcfs_fd, hv_gctx->hvt_lf_dcfs, id, rev, ctyp);
}

// Forms the full path and leaves the result of the read to hv_rcvry_get_xattr. A record obtained
// this way is released with hv_rcvry_free_xattr.
int hv_datafs_get_xattr(const char *parent, const cfs_id_t *id, const cfs_id_t *rev,
                        hv_rcvry_xattr_t **xattrp)
{
    char full[HV_FULLPATH_BUFSZ];
    return hv_rcvry_get_xattr(hv_datafs_fullpath(full, parent, id, rev), xattrp);
}

int hv_datafs_update_xattr(const char *parent, const cfs_id_t *id, const cfs_id_t *rev,
                           hv_rcvry_xattr_t *xattr)
{
    char full[HV_FULLPATH_BUFSZ];
    return hv_rcvry_set_xattr(hv_datafs_fullpath(full, parent, id, rev), xattr);
}

// field is pasted as a member of hv_gctx, so it has to be one of the area path strings, not a
// descriptor.
#define HV_AREA_XATTR_GET(fn, field)                                                               \
    int fn(const cfs_id_t *id, const cfs_id_t *rev, hv_rcvry_xattr_t **xattrp)                     \
    {                                                                                              \
        return hv_datafs_get_xattr(hv_gctx->field, id, rev, xattrp);                               \
    }
#define HV_AREA_XATTR_SET(fn, field)                                                               \
    int fn(const cfs_id_t *id, const cfs_id_t *rev, hv_rcvry_xattr_t *xattr)                       \
    {                                                                                              \
        return hv_datafs_update_xattr(hv_gctx->field, id, rev, xattr);                             \
    }

// The two lists differ: the SMB transient area has a reader but no writer here, and the lost+found
// areas have writers but no reader.
HV_AREA_XATTR_GET(hv_dcfs_get_xattr, hvt_dcfs)
HV_AREA_XATTR_GET(hv_transient_get_xattr, hvt_transient)
HV_AREA_XATTR_GET(hv_smbtransient_get_xattr, hvt_smbtransient)
HV_AREA_XATTR_GET(hv_blkfs_get_xattr, hvt_blkfs)
HV_AREA_XATTR_GET(hv_lns_get_xattr, hvt_lns)
HV_AREA_XATTR_SET(hv_dcfs_update_xattr, hvt_dcfs)
HV_AREA_XATTR_SET(hv_transient_update_xattr, hvt_transient)
HV_AREA_XATTR_SET(hv_blkfs_update_xattr, hvt_blkfs)
HV_AREA_XATTR_SET(hv_lns_update_xattr, hvt_lns)
HV_AREA_XATTR_SET(hv_lf_dcfs_update_xattr, hvt_lf_dcfs)
HV_AREA_XATTR_SET(hv_lf_blkfs_update_xattr, hvt_lf_blkfs)
