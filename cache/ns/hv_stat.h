// What an entry of the cache namespace is right now: the record the parent
// folder's list file holds for it with the folder's pending changes applied
// on top; and the small setters and readers of extended attributes.
#pragma once

#include "hv_fbuf.h"
#include "hv_mimo.h"

// pfb: the locked parent or null (then it is locked here); path: canonical,
// writable (restored before return); cfs_path: HV_FB_PATHSZ bytes or null.
// 0, ENOENT, ENXIO (parent not cached, deleted or in purgatory),
// ENAMETOOLONG (cfs_path would not fit) or the error of reading the list.
int hv_stat(hv_fbuf_t *pfb, char *path, hv_mimo_t *mimo, char *cfs_path, bool allow_tmp);
int hv_stat_byid(hv_fbuf_t *pfb, const char *folder_path, const cfs_id_t *oid, hv_mimo_t *mimo);
void hv_fill_root_cfp(hv_fbuf_t *fb, hv_mimo_t *mimo);

int hv_set_xattr(const char *path, const char *key, const void *value, int valsz);
int hv_set_xattr_at(int dirfd, const char *path, const char *key, const void *value, int valsz);
// On success *value is a buffer of maxsize bytes for the caller to free
// (ov_free); on failure nothing is handed out and *numread is the reader's
// result (below 0).
int hv_get_xattr(const char *path, const char *key, void **value, int maxsize, ov_s64 *numread);
int hv_fget_xattr(int fd, const char *key, void **value, ov_u64 maxsize, ov_s64 *valsz);
