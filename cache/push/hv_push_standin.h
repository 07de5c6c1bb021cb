// Stand-ins for what the push frame calls in work still to come. Each one
// answers an error (an errno, or for a push stage the retry code 0x7fff),
// never a success it did not earn:
//   - the push entries of types 5 and 6 and the vain upload's post-push
//     stage, replaced by the rename stages and the upload push-done:
//     0x7fff, the transaction stays pending;
//   - the upload's placements in lost+found, the local namespace and the
//     SNS store (hv_clog_uf_lf_push, hv_clog_uf_lns_push,
//     hv_clog_uf_sns_push), replaced by the upload placements: ENOSYS, so
//     push-done answers 4094.
#pragma once

#include "hv_logrt.h"

#define HV_PUSH_NOT_BUILT 0x7fff

// ---- post-push of the vain upload ----
ov_u32 hv_clog_ufv_postpush(hv_txn_t *txnp, const cfs_id_t *npfid, const cfs_id_t *ngid,
                            const cfs_id_t *neid, ov_u32 rcode);

// ---- upload placements ----
int hv_clog_uf_lf_push(hv_txn_t *txnp);
int hv_clog_uf_lns_push(hv_txn_t *txnp);
int hv_clog_uf_sns_push(hv_txn_t *txnp);
