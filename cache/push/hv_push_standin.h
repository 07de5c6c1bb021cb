// Stand-ins for what the push frame calls in work still to come. Each one
// answers an error (an errno, or for a push stage the retry code 0x7fff),
// never a success it did not earn:
//   - the user-log steps of rows 2 to 6 of the operation table, replaced by
//     the create-folder, delete-file, delete-folder, rename-file and
//     rename-folder handlers: precommit refuses with ENOSYS, so nothing after
//     it runs; len sizes the record as its type's header and path need;
//   - the push entries of types 1 to 6 and 10 and the vain uploads'
//     post-push stages, replaced by the upload pipeline, the upload and
//     diff-upload push-done and the other kinds' stages: 0x7fff, the
//     transaction stays pending;
//   - the upload's placements in lost+found, the local namespace and the
//     SNS store (hv_clog_uf_lf_push, hv_clog_uf_lns_push,
//     hv_clog_uf_sns_push), replaced by the upload placements: ENOSYS, so
//     push-done answers 4094;
//   - the folder reincarnation hv_reinc_folder, replaced by the namespace
//     work on reincarnated folders: ENOSYS, so a push that reports another
//     parent fails its push-done with 4094.
#pragma once

#include "hv_logrt.h"

#define HV_PUSH_NOT_BUILT 0x7fff

// ---- rows 2 to 6 ----
#define HV_PUSH_STANDIN_ROW(kind)                                                                  \
    int hv_log_precommit_##kind(hv_logpriv_t *priv);                                               \
    ov_size hv_log_len_##kind(hv_log_typhdr_t *typhdr, ov_size len, ov_size sectsz);               \
    void hv_log_format_##kind(hv_logpriv_t *priv, ov_u8 *buf);                                     \
    void hv_log_postcommit_##kind(hv_logpriv_t *priv);                                             \
    void hv_log_unlock_##kind(hv_logpriv_t *priv);                                                 \
    void hv_log_deinit_##kind(hv_logpriv_t *priv, void *p);
HV_PUSH_STANDIN_ROW(create_folder)
HV_PUSH_STANDIN_ROW(delete_file)
HV_PUSH_STANDIN_ROW(delete_folder)
HV_PUSH_STANDIN_ROW(rename_file)
HV_PUSH_STANDIN_ROW(rename_folder)
#undef HV_PUSH_STANDIN_ROW
int hv_log_postcommit0_rename_file(hv_logpriv_t *priv, int *undo_reasonp);
void hv_log_undo_create_folder(hv_logpriv_t *priv);

// ---- post-push of the vain uploads ----
ov_u32 hv_clog_ufv_postpush(hv_txn_t *txnp, const cfs_id_t *npfid, const cfs_id_t *ngid,
                            const cfs_id_t *neid, ov_u32 rcode);
ov_u32 hv_clog_dufv_postpush(hv_txn_t *txnp, const cfs_id_t *npfid, const cfs_id_t *ngid,
                             const cfs_id_t *neid, ov_u32 rcode);

// ---- upload placements and reincarnation ----
int hv_clog_uf_lf_push(hv_txn_t *txnp);
int hv_clog_uf_lns_push(hv_txn_t *txnp);
int hv_clog_uf_sns_push(hv_txn_t *txnp);
// 0 reincarnated, ENOENT already cached, EEXIST already deleted, EL2HLT in
// purgatory, ENXIO a local folder, or another error.
int hv_reinc_folder(const cfs_id_t *ofid, const cfs_id_t *nfid, hv_txn_t *txnp, int mode);
