// Per-area questions about a file version: does it exist (and its inode),
// what is its caching type, and what is its recovery record. One worker per
// question; the wrappers only supply their area.
#pragma once

#include "hv_id.h"
#include "hv_rcvry.h"
#include "ov_types.h"

// Starting value set by hv_datafs_get_ctyp; it remains when the type could not be determined.
#define HV_CTYP_NONE 0
// The file has a bitmap, and the bitmap shows that some of the data is not present.
#define HV_CTYP_PARTIAL 1
// The file has a bitmap, and the bitmap shows nothing missing.
#define HV_CTYP_BFULL 2
// The file has no bitmap xattr at all, which is read as wholly present.
#define HV_CTYP_FULL 3

// Pass null for inump to skip the inode. Set meta only with the transient descriptor.
int hv_data_stat(int fd, const cfs_id_t *id, const cfs_id_t *rev, ov_u64 *inump, bool meta);
// Overwrites *ctyp at the start, so an earlier value does not survive a failure.
int hv_datafs_get_ctyp(int basefd, const char *basepath, const cfs_id_t *gid, const cfs_id_t *eid,
                       ov_u32 *ctyp);
int hv_datafs_get_xattr(const char *parent, const cfs_id_t *id, const cfs_id_t *rev,
                        hv_rcvry_xattr_t **xattrp);
int hv_datafs_update_xattr(const char *parent, const cfs_id_t *id, const cfs_id_t *rev,
                           hv_rcvry_xattr_t *xattr);
// "<area path>/<data path>" into a 384-byte buffer.
char *hv_datafs_fullpath(char *buf, const char *parent, const cfs_id_t *id, const cfs_id_t *rev);

// The plain form asks for existence alone; the _v2 form also stores the inode number, which the
// bitmap lookup takes as an argument.
int hv_dcfs_stat(const cfs_id_t *id, const cfs_id_t *rev);
int hv_dcfs_stat_v2(const cfs_id_t *id, const cfs_id_t *rev, ov_u64 *inump);
int hv_blkfs_stat(const cfs_id_t *id, const cfs_id_t *rev);
int hv_blkfs_stat_v2(const cfs_id_t *id, const cfs_id_t *rev, ov_u64 *inump);
// With meta true, a file that exists but whose recovery xattr cannot be read gives that read's
// error instead of 0.
int hv_transient_stat(const cfs_id_t *id, const cfs_id_t *rev, bool meta);
int hv_transient_stat_v2(const cfs_id_t *id, const cfs_id_t *rev, ov_u64 *inump, bool meta);
int hv_smbtransient_stat(const cfs_id_t *id, const cfs_id_t *rev, ov_u64 *inump);
int hv_lns_stat(const cfs_id_t *id, const cfs_id_t *rev);
// inump is required here, whereas the other _v2 forms accept null.
int hv_lns_stat_v2(const cfs_id_t *id, const cfs_id_t *rev, ov_u64 *inump);
int hv_sns_stat(const cfs_id_t *id, const cfs_id_t *rev);
// cache_fd selects which lost+found area is searched.
int hv_lf_stat(const cfs_id_t *id, const cfs_id_t *rev, int cache_fd);

// These open the bitmap as well as the file's metadata, so they cost more than a stat.
int hv_dcfs_get_ctyp(const cfs_id_t *id, const cfs_id_t *rev, ov_u32 *ctyp);
int hv_transient_get_ctyp(const cfs_id_t *id, const cfs_id_t *rev, ov_u32 *ctyp);
int hv_lns_get_ctyp(const cfs_id_t *id, const cfs_id_t *rev, ov_u32 *ctyp);
int hv_sns_get_ctyp(const cfs_id_t *id, const cfs_id_t *rev, ov_u32 *ctyp);
int hv_lf_dcfs_get_ctyp(const cfs_id_t *id, const cfs_id_t *rev, ov_u32 *ctyp);

// On success the caller owns the record in *xattrp and releases it with hv_rcvry_free_xattr.
int hv_dcfs_get_xattr(const cfs_id_t *id, const cfs_id_t *rev, hv_rcvry_xattr_t **xattrp);
int hv_transient_get_xattr(const cfs_id_t *id, const cfs_id_t *rev, hv_rcvry_xattr_t **xattrp);
int hv_smbtransient_get_xattr(const cfs_id_t *id, const cfs_id_t *rev, hv_rcvry_xattr_t **xattrp);
int hv_blkfs_get_xattr(const cfs_id_t *id, const cfs_id_t *rev, hv_rcvry_xattr_t **xattrp);
int hv_lns_get_xattr(const cfs_id_t *id, const cfs_id_t *rev, hv_rcvry_xattr_t **xattrp);
// The file must already be in the named area, since the record is written through that area's
// path. After a move, use the destination's function.
int hv_dcfs_update_xattr(const cfs_id_t *id, const cfs_id_t *rev, hv_rcvry_xattr_t *xattr);
int hv_transient_update_xattr(const cfs_id_t *id, const cfs_id_t *rev, hv_rcvry_xattr_t *xattr);
int hv_blkfs_update_xattr(const cfs_id_t *id, const cfs_id_t *rev, hv_rcvry_xattr_t *xattr);
int hv_lns_update_xattr(const cfs_id_t *id, const cfs_id_t *rev, hv_rcvry_xattr_t *xattr);
int hv_lf_dcfs_update_xattr(const cfs_id_t *id, const cfs_id_t *rev, hv_rcvry_xattr_t *xattr);
int hv_lf_blkfs_update_xattr(const cfs_id_t *id, const cfs_id_t *rev, hv_rcvry_xattr_t *xattr);
