// The POSIX layer's folder and namespace operations, one per message-server
// handler: the share root at connect time, the listing of an open folder,
// stat of a path, folder creation, rename and removal. Each checks the
// client's path against its share, resolves it, checks the folder permission
// levels and offers the change to the host before the namespace operations
// make and journal it.
#pragma once

#include "hv_id.h"
#include "hvv_server.h"
#include "ov_types.h"

struct cfs_cffl;

// Folder permission levels, from fb_perms or a listing entry's mp_perms:
// 1 owner ... 7 none, 0 unset; a bound admits the levels from 0 up to it.

// Fills `rootfid` and vh->vfs_share_stat from the share's root folder,
// caching it first when needed. 0 or an errno.
int hv_smb_create_share(vfs_handle_t *vh, const char *path, cfs_id_t *rootfid);

// The listing of the folder `fid`, which an SMB open must count; a listing
// past the stale period is refreshed first, one past the prefetch period is
// queued for a background refresh. EBADF for a folder no open counts. The
// caller frees the listing with hv_posix_free_cffl.
int hv_posix_fdopendir(vfs_handle_t *vh, const cfs_id_t *fid, struct cfs_cffl **cffl,
                       ov_s32 fsostate);
void hv_posix_free_cffl(struct cfs_cffl **cffl);

// `path` is the canonical full client path.
int hv_posix_stat(vfs_handle_t *vh, const char *path, ov_statx_t *st);
// Overlays size, blocks (4096-byte units) and times of the data object of
// (gid, eid) under `dfd` on `st`. 0 or the stat's errno.
int hv_update_statat(int dfd, const cfs_id_t *gid, const cfs_id_t *eid, ov_statx_t *st);

// A null at-folder takes `path` as the full client path.
int hv_posix_mkdirat(vfs_handle_t *vh, const cfs_id_t *atfid, const char *path, ov_s32 fsostate,
                     const cfs_id_t *drvid, const char *procname);
int hv_posix_mkdir(vfs_handle_t *vh, const char *orig_path, const cfs_id_t *drvid,
                   const char *procname);
int hv_posix_renameat(vfs_handle_t *vh, const cfs_id_t *sfid, ov_s32 sfsostate, const char *src,
                      const cfs_id_t *dfid, ov_s32 dfsostate, const char *dst,
                      const cfs_id_t *drvid, const char *procname);
// `flags` are the client's unlink flags, passed to the host and to hv_delete.
int hv_posix_unlinkat(vfs_handle_t *vh, const cfs_id_t *fid, ov_s32 fsostate, const char *pathname,
                      int flags, const cfs_id_t *drvid, const char *procname);
