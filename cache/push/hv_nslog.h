// The user-log steps of the delete and rename operations (rows 3 to 6 of
// the operation table): each operation's part of the log context, filled by
// the namespace operation before the reservation, and the steps the
// user-log protocol runs on it. Precommit takes the locks and looks the
// names up into the pending-change records, postcommit hands those records
// to the folders and the transaction, unlock lets the locks go, deinit frees
// what the context still owns.
#pragma once

#include "hv_nslog_rows.h"
#include "hv_nsop.h"

// Record header sizes of the four types.
#define HV_LOG_DF_HDRSZ 344
#define HV_LOG_DD_HDRSZ 192
#define HV_LOG_RF_HDRSZ 448
#define HV_LOG_RD_HDRSZ 216

// The rename contexts of a file rename (gbu_lkctx).
#define HV_RF_CTX_NEW 2
#define HV_RF_CTX_OVER 3
#define HV_RF_CTX_C2L_NEW 4
#define HV_RF_CTX_C2L_OVER 5

// ---- a cloud file renamed to a temporary name (hv_rflns.cc) ----

// Marks the copy's descriptors unset; the first step of the precommit.
void hv_log_rflns_init(hv_logpriv_t *priv);
// Closes the descriptors of a copy prepared and never made, and removes
// its stage file.
void hv_log_rflns_abandon(hv_logpriv_t *priv);
// Records the new group id and prepares the copy: the stage file and the
// clone source, opened. 0 or an errno; nothing is left open on an errno.
int hv_log_precommit_cns2lns(hv_logpriv_t *priv, hv_mimo_t *look, const cfs_id_t *lnsgid);
// Makes the copy: its recovery record, the data, the rename into the local
// namespace, the entry-map markers, the open clone's new group id. On an
// errno *undo_reasonp says how far it got (5 no copy, 2 copy made).
int hv_log_postcommit0_cns2lns(hv_logpriv_t *priv, ov_u64 txid, int *undo_reasonp);
// The SMB-transient clones of an open file and of a replaced one follow the
// rename (undo reasons 4 and 3).
int hv_log_postcommit0_smbclones(hv_logpriv_t *priv, int *undo_reasonp);
// The file buffer and the group-id map follow the file to its new group id.
void hv_log_postcommit_cns2lns(hv_logpriv_t *priv);
// Takes back what a failed phase 0 left (by p_err); stops the engine when
// that cannot be done.
void hv_log_undo_rename_file(hv_logpriv_t *priv);

// Crash point of phase 0: the copy is in the local namespace.
#define HV_CP_RF_C2L_COPIED "rf.c2l.after_copy"
// Crash point of a file delete's phase 1: the record is durable and its
// move-out published, the file's SMB-transient copy not yet removed.
#define HV_CP_DF_SMB_KEPT "df.smb.before_del"
