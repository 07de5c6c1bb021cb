// The POSIX layer that the message server's handlers drive for SMB clients:
// opens served from clones in the SMB-transient area (an SMB client never
// writes into a cached file in its data area) and the per-file open counts.
#pragma once

#include "hv_clone.h"
#include "hv_datastat.h"
#include "hv_gbuf.h"
#include "hv_id.h"
#include "hv_posix_conn.h"
#include "hv_rcvry.h"
#include "hv_vfso.h"
#include "ov_types.h"

// ---- SMB write-open clones ----------------------------------------------------------------

// A clone of the version (gid, *eid) in the SMB-transient area, opened
// read-write into *srvfd (-1 on failure). A write open (flags & 3) gets a new
// SMB local id in *eid; *pveid receives the version's id either way. `gb` is
// held by the caller for the whole call. When a readable clone of the version
// is open already it becomes the writable clone and *srvfd is gb->gb_dfd;
// only csrc->csrc_ctyp is read then. 0 or an errno.
int hv_smb_clone(int *srvfd, const cfs_id_t *pfid, const cfs_id_t *gid, cfs_id_t *eid,
                 cfs_id_t *pveid, const cfs_id_t *lktoken, hv_gbuf_t *gb, const char *path,
                 ov_u32 pfstate, ov_u32 gstate, int flags, const hv_clonesrc_t *csrc,
                 const ov_timespec *mtime);
// A new clone copied from the clone source through the stage area.
int hv_smb_reflink_clone(int *srvfd, const cfs_id_t *pfid, const cfs_id_t *gid, cfs_id_t *eid,
                         cfs_id_t *pveid, const cfs_id_t *lktoken, hv_gbuf_t *gb, const char *path,
                         const hv_clonesrc_t *csrc, ov_u32 pfstate, ov_u32 gstate, int flags,
                         const ov_timespec *mtime);
// The cached file itself moved into the SMB-transient area as the clone.
int hv_smb_move_clone(int *srvfd, const cfs_id_t *pfid, const cfs_id_t *gid, cfs_id_t *eid,
                      cfs_id_t *pveid, const cfs_id_t *lktoken, hv_gbuf_t *gb, const char *path,
                      const hv_clonesrc_t *csrc, ov_u32 pfstate, ov_u32 gstate, int flags,
                      const ov_timespec *mtime);

// ---- open ----------------------------------------------------------------------------------

// Opens the file or folder at `orig_path`: share-relative when `atfid` is
// null, else a name under the open folder `atfid` (its location state
// `fsostate`). Fills `fso` and `st`; *srvfd receives the clone's descriptor
// for a data open, else -1; *is_psdo is set when a first read-only open was
// made a pseudo open. `pfso` names the pseudo open that HV_O_PSDO2IO
// converts. 0 or an errno.
int hv_posix_openat(vfs_handle_t *vh, hvvfso_t *fso, const char *orig_path, ov_statx_t *st,
                    int *srvfd, const hvv_fso_handle_t *atfid, ov_u32 fsostate, int flags,
                    const hvvfso_t *pfso, bool *is_psdo, const cfs_id_t *drvid,
                    const char *procname);
// The full client path of `name` under the folder `fid` into `at2fp`
// (HVV_PATH_MAX bytes), lower-cased with `canon`. 0, ENOENT for a deleted
// folder, ENAMETOOLONG, or the lookup's error.
int hv_at2fp(const cfs_id_t *fid, const char *name, bool canon, ov_u32 fsostate, char *at2fp);
// The open proper, on a share-relative client path.
int hv_posix_open(vfs_handle_t *vh, hvvfso_t *fso, ov_statx_t *st, int *srvfd,
                  const char *orig_path, int flags, bool refresh, const hvvfso_t *pfso,
                  bool *is_psdo, const cfs_id_t *drvid, const char *procname);

// ---- namespace operations ------------------------------------------------------------------
//
// Each checks the client's path against its share, resolves it, checks the
// folder permission levels and offers the change to the host before the
// namespace operations make and journal it.

struct cfs_cffl;

// Folder permission levels, from fb_perms or a listing entry's mp_perms:
// 1 owner ... 7 none, 0 unset; a bound admits the levels from 0 up to it.

// Fills `rootfid` and vh->vfs_share_stat from the share's root folder,
// caching it first when needed. `path` is the share as the client typed it,
// in any letter case. 0 or an errno.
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

// ---- lost+found push of an SMB file -------------------------------------------------------
//
// A clone that lost its folder while a client had it open, or while its
// upload waited, is moved out of the SMB-transient area into the lost+found
// data areas and listed in the lost+found root folder under its group id.

// `xattr` is the clone's recovery record (read only); `fullpath` the clone's
// path in the SMB-transient area, or null for the data path of the record's
// ids; `is_partial` sends the data to lost+found BLKFS, else DCFS. The data
// always lands under the record's ids. 0 or an errno; on failure nothing is
// moved or listed, and a later start-up's rebuild tries again.
int hv_smb_lf_push(const hv_rcvry_xattr_t *xattr, const char *fullpath, bool is_partial);
