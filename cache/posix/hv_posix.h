// The POSIX layer that the message server's handlers drive for SMB clients:
// opens served from clones in the SMB-transient area (an SMB client never
// writes into a cached file in its data area) and the per-file open counts.
#pragma once

#include "hv_clone.h"
#include "hv_datastat.h"
#include "hv_gbuf.h"
#include "hv_id.h"
#include "hv_vfso.h"
#include "hvv_msg.h"
#include "hvv_server.h"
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
