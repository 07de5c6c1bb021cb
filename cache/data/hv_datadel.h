// Transient placement of new versions, the copy an SMB create needs, the
// recovery record of a renamed SMB clone, second names, and deletion of a
// version from an area.
//
// A new version is written in the stage area and, once its upload record is
// in the user log, placed in the transient area where it waits for its push.
// An SMB create that keeps the file open for writing places a copy there and
// turns the staged file itself into the writable SMB clone.
//
// All return 0 or an errno value; every failing step logs one ERROR line and
// nothing done before it is undone. No locks are taken here.
#pragma once

#include "hv_datafs.h"
#include "hv_id.h"
#include "ov_types.h"

// Places the staged file spath (a name under srcpfd: the stage area, or the
// SMB-transient area for an SMB update) in the transient area as (id, rev).
// The writable SMB creates (HV_SMB_CREATE_RDWR, HV_SMB_EXCL_CREATE,
// HV_SMB_EXCL_CREATE_RDWR) with a non-null smbrev place a copy and keep the
// staged file as the SMB clone: (id, rev) for HV_SMB_EXCL_CREATE, (id,
// smbrev) for the RDWR kinds. Every other kind is a plain rename.
int hv_xfer2transient(int srcpfd, const char *spath, const cfs_id_t *id, const cfs_id_t *rev,
                      const cfs_id_t *smbrev, hv_uftype_t uftype);
// Copies the staged file spath into a new stage file
// "smbopendup.<gid>.<generation>" whose recovery record names entry rev and
// no previous entry, synced with its record. *dpathp receives the new name
// whenever it was made (the caller frees it with ov_free_safe, after a
// failure too).
int hv_clone_staged_file(const char *spath, const cfs_id_t *id, const cfs_id_t *rev, char **dpathp);
// Updates the recovery record of SMB clone (id, rev) after its file was
// renamed to path under folder *dpfidp (state dpstate). In the rename lock
// contexts 4 and 5 the clone takes the local-namespace group lnsgid (or
// gives it back when undo is set).
int hv_smbtransient_update_xattr(int ctx, const cfs_id_t *id, const cfs_id_t *rev,
                                 const cfs_id_t *lnsgid, const char *path, const cfs_id_t *dpfidp,
                                 int dpstate, ov_u64 txnoid, bool undo);

// Gives transient file (oldid, oldrev) the second name (newid, oldrev); 0
// also when the ids are equal or the name exists.
int hv_transient_link_path(const cfs_id_t *oldid, const cfs_id_t *oldrev, const cfs_id_t *newid);
// Gives LNS file (id, oldrev) the second name (id, newrev).
int hv_lns_link_path(const cfs_id_t *id, const cfs_id_t *oldrev, const cfs_id_t *newrev);

// Each unlinks version (id, rev) in its area. The transient one first
// removes the file's second transient name.
int hv_dcfs_del_file(const cfs_id_t *id, const cfs_id_t *rev);
int hv_lns_del_file(const cfs_id_t *id, const cfs_id_t *rev);
int hv_blkfs_del_file(const cfs_id_t *id, const cfs_id_t *rev);
int hv_transient_del_file(const cfs_id_t *id, const cfs_id_t *rev);
int hv_smbtransient_del_file(const cfs_id_t *id, const cfs_id_t *rev);
