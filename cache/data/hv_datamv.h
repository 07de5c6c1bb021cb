// Moving a file version's data between areas. Every move is one renameat
// between two area descriptors, so the data is never copied and a reader sees
// it in exactly one area. Moves that change a version's identifiers first
// leave an identifier-map marker, which lets a restarted engine tell that a
// move already happened (hv_is_datafs_mv_done).
#pragma once

#include "hv_id.h"
#include "ov_types.h"

int hv_datafs_mv_file(const cfs_id_t *oldid, const cfs_id_t *oldrev, const cfs_id_t *id,
                      const cfs_id_t *rev, bool mv_needed, bool smbtrans, int dstfd);
int hv_cleanup_transient_hardlink(int fd, const char *mpath, const cfs_id_t *id,
                                  const cfs_id_t *rev);
int hv_is_datafs_mv_done(const cfs_id_t *tid, const cfs_id_t *trev, const cfs_id_t *did,
                         const cfs_id_t *drev, bool mv_done, int dstfd);

int hv_sns_mv_file(const cfs_id_t *id, const cfs_id_t *rev);
int hv_lns_mv_file(const cfs_id_t *id, const cfs_id_t *rev);
int hv_dcfs_mv_file_to_lns_v1(const cfs_id_t *id, const cfs_id_t *rev);
int hv_dcfs_mv_file_to_lns(const cfs_id_t *id, const cfs_id_t *rev, const cfs_id_t *lnsgid,
                           const cfs_id_t *lnseid);
int hv_lf_mv_file(const cfs_id_t *id, const cfs_id_t *rev, int cache_fd);
int hv_lns_mv_file_to_dcfs(const cfs_id_t *oldid, const cfs_id_t *oldrev, const cfs_id_t *id,
                           const cfs_id_t *rev);
int hv_lns_mv_file_to_blkfs(const cfs_id_t *oldid, const cfs_id_t *oldrev, const cfs_id_t *id,
                            const cfs_id_t *rev);
int hv_lns_mv_file_to_lf(int tdfd, const cfs_id_t *id, const cfs_id_t *rev, const char *npath);
int hv_lns_mv_file_to_lf_dcfs(const cfs_id_t *id, const cfs_id_t *rev, const char *npath);
int hv_lns_mv_file_to_lf_blkfs(const cfs_id_t *id, const cfs_id_t *rev, const char *npath);
int hv_lns_rename_file(const cfs_id_t *oldid, const cfs_id_t *oldrev, const cfs_id_t *newid,
                       const cfs_id_t *newrev, ov_u32 upstate);

// The crash points (ov_fault.h) before each of the four steps of a move, in
// order. Armed with an errno, the move stops there (as a crash would) and
// returns that errno.
extern const char *const hv_datafs_mv_crash_points[4];
