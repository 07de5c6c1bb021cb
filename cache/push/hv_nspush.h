// The cloud-log stages of folder creations, file deletes and folder deletes:
// each kind's pre-push decision, its push through the host's callback, the
// post-push that writes the PUSHDONE record and the push-done that applies
// the outcome to the cache. A folder or file rename that its pre-push made
// into one of these kinds runs the same stages with its rename record.
//
// Also here: the lost+found placements of a created folder and the moves of
// file data into the local namespace that the push-done of deletes, renames
// and uploads share; the start-up replay calls them again for transactions
// flagged HV_TXN_REPLAYED, and each then first checks whether its move
// already happened.
#pragma once

#include "hv_apictx.h"
#include "hv_logrt.h"
#include "hv_push.h"

// Pre-push outcomes of these kinds.
#define HV_NSP_REDUCED 0
#define HV_NSP_PUSH 1
#define HV_NSP_LOSTFOUND 2
#define HV_NSP_LNS 3

// Move flag: a created folder or a file took the name the cloud gave it.
#define HV_MIMO_CLOUD_NAME HV_MIMO_CLASH_NAME

// Move-out flag: a file delete whose file the cloud never let into this
// folder (the rename that brought it here was cancelled); the cloud keeps
// the file where that rename found it.
#define HV_MIMO_KEPT_AT_SOURCE HV_MIMO_CANCELLED

// Crash points between the steps of the placements and moves below (see
// HV_CP_PUSH_* in hv_push.h for the stages around them).
#define HV_CP_CD_LFROOT_LISTED "cd.lfroot.listed"  // in lost+found's list, not yet moved
#define HV_CP_CD_LFROOT_MOVED "cd.lfroot.moved"    // moved on disk, the buffer not yet
#define HV_CP_CD_LF_FLAGGED "cd.lf.flagged"        // flagged, not yet listed
#define HV_CP_CD_LF_LISTED "cd.lf.listed"          // listed in its parent's list
#define HV_CP_DF_LNS_REMOVED "df.lns.removed"      // copy removed, not yet counted
#define HV_CP_DF_D2L_XATTR "df.dcfs2lns.xattr"     // attribute written, not yet moved
#define HV_CP_DF_D2L_MOVED "df.dcfs2lns.moved"     // moved, not yet counted
#define HV_CP_B2L_XATTR "blkfs2lns.xattr"          // attribute written, not yet counted
#define HV_CP_D2L_XATTR "dcfs2lns.xattr"           // attribute written, not yet moved/counted
#define HV_CP_D2L_MOVED "dcfs2lns.moved"           // moved out of lost+found, not yet counted
// Before the create push-done locks the parent with the folder it renumbers,
// and the parent with both folders of a merge. Armed with an errno, a point
// stands for a lock that fails: the folders it finds gone from the cache
// while their ids stayed.
#define HV_CP_CD_LOCK_CHILD "cd.lock_child"
#define HV_CP_CD_LOCK_MERGE "cd.lock_merge"

// ---- shared by the three kinds ----

// The operation information of a record's common header.
void hv_nspush_opinfo(const hv_log_cmnhdr_t *cmn, hv_opinfo_t *oi);
// The calling thread's call context, its request slots cleared and its
// transaction ids those of `t`, ready for a push callback.
hv_api_ctx_t *hv_nspush_ctx(const hv_txn_t *t);
// The result code of the last request of this thread's push.
ov_u32 hv_nspush_rcode(void);
// The post-push both deletes share: a retry code leaves the transaction
// queued; otherwise the push-done is written (the parent, the entry's id
// and, for a file, its revision) and `process` runs. `kind` names the
// entry ("File", "Folder") in the retry message.
ov_u32 hv_nspush_del_postpush(hv_txn_t *t, ov_u32 typ, const char *kind,
                              ov_u32 (*process)(hv_txn_t *));

// ---- create folder (type 2) ----

ov_u32 hv_clog_do_create_folder(hv_txn_t *txnp);
int hv_clog_cd_prepush(hv_txn_t *txnp);
void hv_clog_cd_push(hv_txn_t *txnp, cfs_id_t *nfid, cfs_id_t *npfid, char *cfname);
ov_u32 hv_clog_cd_postpush(hv_txn_t *txnp, const cfs_id_t *nfid, const cfs_id_t *npfid,
                           const char *cfname);
ov_u32 hv_clog_cd_process_pushdone(hv_txn_t *txnp, const cfs_id_t *nfid, const cfs_id_t *npfid,
                                   bool *reincdone, bool *idupdated, const char *cfname);
// Into the root of lost+found under the folder's id text; *moved false when
// the folder was purged meanwhile. 0 or an errno.
int hv_clog_cd_lf_rootpush(hv_txn_t *txnp, bool *moved);
// Listed in the folder list of its parent, which is inside lost+found.
int hv_clog_cd_lf_push(hv_txn_t *txnp);
// The path a create-folder transaction names (a rename made into a
// creation: its destination).
const char *hv_clog_cd_path(const hv_txn_t *txnp);
// The empty folder list of the folder `cfb` (locked) renumbered to `nfid`,
// written under its metadata folder at canonical `path`. 0 or an errno.
int hv_clog_cd_write_empty_list(hv_fbuf_t *cfb, const char *name, const cfs_id_t &nfid,
                                const char *path);

// ---- delete file (type 3) ----

ov_u32 hv_clog_do_delete_file(hv_txn_t *txnp, bool oc2l);
int hv_clog_df_prepush(hv_txn_t *txnp, bool oc2l);
void hv_clog_df_push(hv_txn_t *txnp);
ov_u32 hv_clog_df_postpush(hv_txn_t *txnp);
ov_u32 hv_clog_df_process_pushdone(hv_txn_t *txnp);
ov_u32 hv_clog_df_lns_process_pushdone(hv_txn_t *txnp);
// Removes the local-namespace copy of the deleted file. 0 or an errno.
int hv_clog_df_lns_push(hv_txn_t *txnp);
// The full-file-store object of the move-in record into the local
// namespace, its recovery attribute written first. 0 or an errno.
int hv_clog_df_dcfs_to_lns(hv_txn_t *txnp);
// The recovery attribute of a local-namespace object whose data stays in
// the block store. 0 or an errno.
int hv_clog_blkfs_to_lns(hv_txn_t *txnp);
// The same for data from the full-file store, or still in lost+found (then
// moved into the local namespace). 0 or an errno.
int hv_clog_dcfs_to_lns(hv_txn_t *txnp);

// ---- delete folder (type 4) ----

ov_u32 hv_clog_do_delete_folder(hv_txn_t *txnp);
int hv_clog_dd_prepush(hv_txn_t *txnp);
void hv_clog_dd_push(hv_txn_t *txnp);
ov_u32 hv_clog_dd_postpush(hv_txn_t *txnp);
ov_u32 hv_clog_dd_process_pushdone(hv_txn_t *txnp);
// Aborts when the transaction is not a well-formed folder delete.
void hv_clog_validate_ddrec(hv_txn_t *txnp);
