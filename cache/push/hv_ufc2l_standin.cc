// Stand-in until the upload push-done gets its cloud-to-local step (the
// upload placements' work replaces this file): a cloud file renamed into
// the local namespace keeps both of its move records and its transaction,
// and the push-done answers a failure (4094) rather than completing a
// transaction whose move-out still waits for the step.
#include "hv_push.h"

ov_u32 hv_clog_uf_cns2lns_process_pushdone(hv_txn_t *txnp)
{
    txnp->tx_flags |= HV_TXN_PDFAILED;
    return HV_PUSH_PDFAILED;
}
