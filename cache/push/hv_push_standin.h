// Stand-ins for what the push frame calls in work still to come. Each one
// answers an error (an errno, or for a push stage the retry code 0x7fff),
// never a success it did not earn:
//   - the push entries of types 2 to 6 and 10 and the vain diff upload's
//     post-push stage, replaced by the diff-upload push-done and the other
//     kinds' stages: 0x7fff, the transaction stays pending.
#pragma once

#include "hv_logrt.h"

#define HV_PUSH_NOT_BUILT 0x7fff

// ---- post-push of the vain diff upload ----
ov_u32 hv_clog_dufv_postpush(hv_txn_t *txnp, const cfs_id_t *npfid, const cfs_id_t *ngid,
                             const cfs_id_t *neid, ov_u32 rcode);
