// The cloud-log stages of file and folder renames. A rename is held as a
// move-out in the source parent and a move-in in the destination; the
// pre-push looks at both parents (the disposition) and, for a file, at the
// file's state and names (the rename type), and then pushes a rename by id,
// keeps it in the local namespace, reduces it, or hands the transaction to
// another kind's stages: a file delete, a whole-file or diff upload, a
// folder delete or a folder creation. Those stages read the rename record
// for as long as the transaction lives.
#pragma once

#include "hv_logrt.h"
#include "hv_push.h"

// Pre-push outcomes of the renames.
#define HV_REN_REDUCED 0
#define HV_REN_PUSH 1
#define HV_REN_LNS 3
#define HV_REN_TRANSFORMED 4

// Move flag: the renamed file's data was found in a lost+found data area.
#define HV_MIMO_DATA_IN_LF HV_MIMO_LNS_TMP_OUT

// Folder flag: a folder of the local namespace.
#define HV_FB_IN_LNS HV_FB_NEVER_REFRESH

// Crash points of the local-namespace completion (the replay runs the
// completion again): the recovery attribute read, written with the new
// path, the caching type taken.
#define HV_CP_RF_LNS_FETCHED "rf.lns.after_fetch"
#define HV_CP_RF_LNS_XATTR "rf.lns.after_xattr"
#define HV_CP_RF_LNS_CTYP "rf.lns.after_ctyp"

// ---- rename file (type 5) ----

// A file rename whose pre-push made it a delete of the file on its source
// parent: its move-in is gone, and every later attempt of the transaction
// goes straight to the delete-file stages.
bool hv_txn_is_rf_to_df(const hv_txn_t *txnp);

int hv_clog_rf_prepush(hv_txn_t *txnp, ov_u32 *rcodep);
// 1 to 7; the snapshots of both parents as they were looked at.
int hv_clog_rf_disposition(hv_txn_t *txnp, hv_fbid_t *sfbid, hv_fbid_t *dfbid);
// 1 to 9, 0 for a state the stages do not know.
int hv_clog_rf_prepush_rftype(hv_mimo_t *mvout, hv_mimo_t *mvin);
int hv_clog_rf_prepush_subcases(hv_txn_t *txnp, hv_fbid_t *sfbid, hv_fbid_t *dfbid, bool oldstyle,
                                ov_u32 *rcodep);
int hv_clog_rf_transform_to_upload(hv_txn_t *txnp, ov_u32 txflag, ov_u32 *rcodep);
// A rename out of the local namespace into the cloud's, pushed as an upload:
// the record the file came into the local namespace with (the move-out's
// predecessor) is of no use to the upload that takes it out, and goes.
void hv_clog_rf_drop_lns_origin(hv_mimo_t *mvout);
// The start-up replay's end of a rename pushed as an upload, whose pre-push
// ran before the restart: its move-out goes, and for a rename out of the
// local namespace the record the replay made again as its predecessor goes
// with it, as the pre-push had dropped it.
void hv_clog_rf_drop_replayed_upload_mvout(hv_txn_t *txnp);
int hv_clog_new_cns2lns(hv_txn_t *txnp, ov_u32 *rcodep);
int hv_clog_old_cns2lns(hv_txn_t *txnp, ov_u32 *rcodep);
void hv_clog_rf_push(hv_txn_t *txnp, cfs_id_t *npfid, char *cfname);
ov_u32 hv_clog_rf_postpush(hv_txn_t *txnp, const cfs_id_t *npfid, const char *cfname);
ov_u32 hv_clog_rf_process_pushdone(hv_txn_t *txnp, const cfs_id_t *npfid, bool *reincarnated,
                                   const char *cfname);
void hv_clog_rf_drop_mimo(hv_txn_t *txnp);
// The recovery attribute and caching type of the file kept in the local
// namespace; the start-up replay calls it again. 0 or an errno.
int hv_clog_rf_lns_push(hv_txn_t *txnp);
// Aborts when the transaction is not a well-formed file rename.
void hv_clog_validate_rfrec(hv_txn_t *txnp);

// ---- rename folder (type 6) ----

// A folder rename whose pre-push made it a creation of the folder on its
// destination parent: its move-out is gone, and every later attempt goes
// straight to the create-folder stages.
bool hv_txn_is_rd_to_cd(const hv_txn_t *txnp);

int hv_clog_rd_prepush(hv_txn_t *txnp, ov_u32 *rcodep);
int hv_clog_rd_disposition(hv_txn_t *txnp, hv_fbid_t *fbid, hv_fbid_t *sfbid, hv_fbid_t *dfbid);
void hv_clog_rd_push(hv_txn_t *txnp, cfs_id_t *npfid, char *cfname);
ov_u32 hv_clog_rd_postpush(hv_txn_t *txnp, const cfs_id_t *npfid, const char *cfname);
ov_u32 hv_clog_rd_process_pushdone(hv_txn_t *txnp, const cfs_id_t *npfid, bool *reincarnated,
                                   const char *cfname);
void hv_clog_rd_drop_mimo(hv_txn_t *txnp, ov_u32 rcode);
// Aborts when the transaction is not a well-formed folder rename.
void hv_clog_validate_rdrec(hv_txn_t *txnp);

// ---- shared by both kinds ----

// Both parents of a rename locked: buckets in address order, then the
// source's buffer, then the destination's. A parent no longer cached is
// null; `dfb` is `sfb` when both are one folder. 0, or the error of a lock
// that cannot be had (nothing is held then): the push-done fails with it.
typedef struct hv_renparents {
    hv_pair_lock_t rp_lk;
    hv_fbuf_t *rp_sfb, *rp_dfb;
    bool rp_held;
} hv_renparents_t;
int hv_ren_lock_parents(const cfs_id_t *spfid, const cfs_id_t *dpfid, hv_renparents_t *rp);
// Crash point (ov_fault.h) of each attempt to lock both parents: armed with
// an errno, that attempt fails with it.
#define HV_CP_REN_LOCK "ren.lock_parents"
void hv_ren_unlock_parents(hv_renparents_t *rp);

// The destination parent taken to the id the cloud gave it (`npfid`), as
// the push-done of either kind needs it; `ctx` goes to the reincarnation,
// `what` names the parent in the failure message. True when the push-done
// ends here with `*ret`: the cloud put the entry into a folder deleted
// here (the moves dropped, `*ret` is `rc`), or the reincarnation failed
// (`*ret` is HV_PUSH_PDFAILED). Otherwise `*dpfid` is the id to go on with.
bool hv_ren_reinc_dest(hv_txn_t *txnp, const cfs_id_t *npfid, int ctx, const char *what,
                       const cfs_id_t *spfid, cfs_id_t *dpfid, bool *reincarnated, ov_u32 rc,
                       ov_u32 *ret);
