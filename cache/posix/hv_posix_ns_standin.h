// Calls of neighbouring work that is not in the tree yet, answered by
// stand-ins in hv_posix_ns_standin.cc that claim nothing (ENOSYS):
//
//  - hv_rename, hv_delete: replaced by the namespace deleting and renaming
//    work (cache/ns/).
//
// Delete this header and its .cc when they land, and include theirs.
#pragma once

#include "hv_apictx.h"
#include "hv_fbuf.h"
#include "hv_id.h"
#include "hv_posix.h"
#include "ov_types.h"

// Both take the path pairs over. 0 or an errno.
int hv_rename(hv_api_ctx_t *apictx, hv_paths_t *src, hv_paths_t *dst, bool *isfile, bool *found,
              const cfs_id_t *lktoken, const cfs_id_t *drvid, const char *procname);
int hv_delete(hv_api_ctx_t *apictx, hv_paths_t *paths, const cfs_id_t *lktoken, int flags,
              const cfs_id_t *drvid, const char *procname);
