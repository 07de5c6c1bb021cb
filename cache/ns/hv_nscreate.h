// The engine's calls that add to the cached namespace: a folder made by a
// client (its staged directory moved into the metadata store) and a new
// version of a file (its staged data moved into the transient store). Both
// journal their record, publish a pending move-in record in the parent, and
// either commit or are undone with a recorded reason.
#pragma once

#include "hv_apictx.h"
#include "hv_fbuf.h"
#include "hv_mimo.h"
#include "ov_types.h"

// `inp` is moved into the operation (the caller's pair is empty afterwards);
// `tmpname` names the staged directory in the stage directory, `ino` its
// inode. 0 (with the folder's local id in *fidp when given) or an errno.
int hv_mkdir(hv_api_ctx_t *apictx, hv_paths_t *inp, const char *tmpname, ov_u64 ino, cfs_id_t *fidp,
             const cfs_id_t *drive_id, const char *procname);
int hv_api_create_folder(hv_api_ctx_t *apictx, hv_paths_t *inp, const char *tmpname, ov_u64 ino,
                         cfs_id_t *fidp, const cfs_id_t *drvid, const char *procname);
