// The engine's calls that change the cached namespace: a folder made by a
// client (its staged directory moved into the metadata store), a new
// version of a file (its staged data moved into the transient store), and
// deletes and renames of files and folders. Each journals its record,
// publishes its pending records in the folders it changes, and either
// commits or is undone with a recorded reason.
#pragma once

#include "hv_apictx.h"
#include "hv_fbuf.h"
#include "hv_gbuf.h"
#include "hv_mimo.h"
#include "ov_types.h"

// `inp` is moved into the operation (the caller's pair is empty afterwards);
// `tmpname` names the staged directory in the stage directory, `ino` its
// inode. 0 (with the folder's local id in *fidp when given) or an errno.
int hv_mkdir(hv_api_ctx_t *apictx, hv_paths_t *inp, const char *tmpname, ov_u64 ino, cfs_id_t *fidp,
             const cfs_id_t *drive_id, const char *procname);
int hv_api_create_folder(hv_api_ctx_t *apictx, hv_paths_t *inp, const char *tmpname, ov_u64 ino,
                         cfs_id_t *fidp, const cfs_id_t *drvid, const char *procname);

// A new version of a file. `paths` is moved into the operation and handed
// back when the conflict pair `cpaths` replaces it; `stagename` names the
// staged data (for an SMB update the caller's buffer of at least 83 bytes,
// rewritten); `pveid` is the version the client started from (may be the
// null id). 0, with the version's ids in *gidp and *eidp, or an errno. A
// request refused before the operation starts (path, validation, parent)
// leaves `paths` with the caller.
int hv_create_file(hv_api_ctx_t *apictx, hv_paths_t *paths, hv_paths_t *cpaths, char *stagename,
                   const hv_sha512_t *sha512, ov_u64 seqno, ov_u64 fsize, ov_u64 ino,
                   cfs_id_t *gidp, cfs_id_t *eidp, cfs_id_t *pveid, bool *isconflict,
                   const ov_timespec *lmtime, const cfs_id_t *lktoken, int uftype, int txtype,
                   const cfs_id_t *drive_id, const char *procname);
// A file uploaded through the API (a whole-file upload record).
int hv_api_upload_file(hv_api_ctx_t *apictx, hv_paths_t *paths, hv_paths_t *cpaths, char *stagename,
                       const hv_sha512_t *sha512, ov_u64 fsize, ov_u64 ino, cfs_id_t *gidp,
                       cfs_id_t *eidp, cfs_id_t *pveid, bool *isconflict, const ov_timespec *lmtime,
                       const cfs_id_t *lktoken, const cfs_id_t *drive_id, const char *procname);
// Whether an update from base version *pveid conflicts with the pending or
// listed version of `mvin`; a base version pushed and renamed since (an
// EIDMAP marker) is no conflict and *pveid becomes the current version.
bool hv_is_upload_conflict(const hv_mimo_t *mvin, cfs_id_t *pveid);

// The stage-area name "smbopen.<gid>.<generation>" under which a clone of
// the file `gid` is built, written into `stagename` of `size` bytes (66 hold
// it). The generation is the run's, so the stage cleaner leaves this run's
// clones alone. 0, or ENAMETOOLONG when the buffer is too small (nothing is
// written then).
#define HV_SMB_STAGENAME_SZ 66
int hv_smb_get_clone_stagename(char *stagename, ov_size size, const cfs_id_t *gid);

// Clones the SMB transient copy `smbtpath` (relative to the SMB transient
// store; rewritten to the clone's data path on success, so at least
// HV_DATAPATH_BUFSZ bytes) of the file of `gb` into the stage as `stage`,
// under a new SMB entry id returned in *leid. 0 or an errno.
int hv_smb_clone_smbtrans(hv_gbuf_t *gb, cfs_id_t *leid, char *smbtpath, const char *stage);

// ---- deleting and renaming ----------------------------------------------------
//
// Path pairs are moved into the call: the caller's pairs are empty when it
// returns, whatever the result.

// Removes the object at `paths`. `flags` is the POSIX removal flag word:
// through the message server HV_RMFLAG_DIR is required for a folder and
// refused for a file; other callers' flags are ignored. `lktoken` is the
// file's lock token (may be null). 0 or an errno.
#define HV_RMFLAG_DIR 0x80
int hv_delete(hv_api_ctx_t *apictx, hv_paths_t *paths, const cfs_id_t *lktoken, int flags,
              const cfs_id_t *drvid, const char *procname);
int hv_api_delete(hv_api_ctx_t *apictx, hv_paths_t *paths, const cfs_id_t *lktoken,
                  const cfs_id_t *drvid, const char *procname);
// A cached folder: its directory moves into the purgatory under its id.
int hv_delete_folder(hv_api_ctx_t *apictx, hv_paths_t *paths, const cfs_id_t *drive_id,
                     const char *procname);
int hv_delete_file(hv_api_ctx_t *apictx, hv_paths_t *paths, const cfs_id_t *lktoken,
                   const cfs_id_t *drive_id, const char *procname);

// Renames (or moves) the object at `src` to `dst`. *isfile and *sfound are
// set to true by the caller: *isfile is cleared when the source is a
// folder, *sfound when the source cannot be found or cached. `lktoken` is a
// file source's lock token (may be null). 0 or an errno.
int hv_rename(hv_api_ctx_t *apictx, hv_paths_t *src, hv_paths_t *dst, bool *isfile, bool *sfound,
              const cfs_id_t *lktoken, const cfs_id_t *drvid, const char *procname);
int hv_api_rename(hv_api_ctx_t *apictx, hv_paths_t *src, hv_paths_t *dst, bool *isfile,
                  bool *sfound, const cfs_id_t *lktoken, const cfs_id_t *drvid,
                  const char *procname);
// A cached folder: its directory and buffer move to the new path at once.
int hv_rename_folder(hv_api_ctx_t *apictx, hv_paths_t *src, hv_paths_t *dst,
                     const cfs_id_t *drive_id, const char *procname);
int hv_rename_file(hv_api_ctx_t *apictx, hv_paths_t *src, hv_paths_t *dst, const cfs_id_t *lktoken,
                   const cfs_id_t *drive_id, const char *procname);
