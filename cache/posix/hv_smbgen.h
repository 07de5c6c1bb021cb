// What a full start does with what SMB clients left behind: the rebuild of
// the SMB-transient area before the journals are replayed ("GENGB"), the
// pending changes of the local-namespace files after the replay ("GENLNS"),
// and the upload transactions that stand in for the closes that never came
// ("SMBGENTX"). Each job runs once per start on a pool of its own.
#pragma once

#include <sys/stat.h>

#include "hv_id.h"
#include "hv_nsop.h"
#include "hv_rcvry.h"
#include "ov_types.h"

struct FTW;
struct hv_api_ctx;

// Crash points of the start-up work (support/ov_fault.h): after the rebuild
// decided one clone, and before an update transaction is journalled.
#define HV_CP_GENGB_CLONE "smbgen.gengb.clone_done"
#define HV_CP_GENTX_BEFORE_TXN "smbgen.gentx.before_txn"

// ---- SMB-transient rebuild ------------------------------------------------------------------
//
// Every clone is garbage (unlinked), cached data (returned to BLKFS, DCFS or
// LNS), or a file a client was writing: that one gets a file buffer counting
// one writer, its cloud lock held as prefetched, and its recovery record
// listed in hvt_xattrhd for the update transactions.

// The "GENGB" job. 0 or the walk's error; a callback that stopped the walk
// counts as success.
int hv_smb_gengb(void *args, void *stat, void *tppriv);
// The walk callback: 0 goes on, 1 stops the walk.
int hv_smb_do_gengb(const char *fpath, const struct stat *sb, int tflag, struct FTW *ftwbuf);
// The decision for one clone of each kind. They own `bmhdl` and release it
// unless a rebuilt buffer took it; 1 stops the walk (a failed stage move).
int hv_smb_do_gengb_partial(const char *fullpath, void *bmhdl);
int hv_smb_do_gengb_bfull(const char *fullpath, void *bmhdl);
int hv_smb_do_gengb_full(const char *fullpath);
// Rebuilds the buffer of a writable clone (ctype 1 partial, 2 bitmap-full,
// 3 full) under the record's parent, or pushes the clone to lost+found when
// the parent is gone. Returns 0. When the record was listed, *xattrpp is
// cleared and a kind 1 or 2 buffer owns `bmhdl`; otherwise the caller still
// owns both.
int hv_smb_do_gengb_addxattr(const cfs_id_t *gid, const cfs_id_t *eid, const char *fpath, int ctype,
                             void *bmhdl, hv_rcvry_xattr_t **xattrpp);
// Renames a clone to "smbdel.<gid>.<generation>" in the stage area. 0 or an
// errno.
int hv_smb_move_stale_clone_to_stage(const char *fullpath);

// ---- LNS regeneration -----------------------------------------------------------------------

// The "GENLNS" job: the move-in (and, after a rename, the move-out) records
// of every LNS object the replay did not cover. 0 or the walk's error.
int hv_smb_genlns(void *args, void *stat, void *tppriv);
int hv_smb_do_genlns(const char *fpath, const struct stat *sb, int tflag, struct FTW *ftwbuf);

// ---- SMB update transactions ----------------------------------------------------------------

// Job start hook of "SMBGENTX": a message-server call context.
void hv_smb_init_gentx_job(const char *tpname, void *arg);
// The "SMBGENTX" job: every listed record leaves hvt_xattrhd. Returns 0.
int hv_smb_gentx(void *args, void *stat, void *tppriv);
void hv_smb_do_gentx(hv_rcvry_xattr_t *xattr);
// Journals the upload of a rebuilt clone (txtype 1 whole file, 10 delta) with
// upload kind HV_SMB_UPDATE and moves the clone into the transient area.
// `paths` is taken over (left empty) unless the call fails before the record
// is built. 0 or an errno.
int hv_smb_create_file(struct hv_api_ctx *apictx, hv_paths_t *paths, hv_paths_t *cpaths,
                       ov_u64 fsize, hv_rcvry_xattr_t *xattr, bool *isconflict, int txtype);
