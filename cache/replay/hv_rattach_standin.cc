// Stand-ins for what the attach phase calls before it is built: the
// reconcile passes (replaced by the reconcile work, which brings
// hv_logreplay_mimo_pass4 and hv_logreplay_mimo_pass5) and the push-done
// application of the last pushed transaction (replaced by the push-done
// replay work, which brings hv_logreplay_pushdone). Each refuses: a start
// with transactions to reconcile stops rather than start the cloud log with
// change records nobody checked against their push state.
#include <cerrno>

#include "hv_replay.h"
#include "ov_logging_common.h"

void hv_logreplay_mimo_pass4(hv_jrctx_t *, hv_txn_t *txnp)
{
    OV_FATAL(ENOSYS, "Replay cannot reconcile txn - %llu:%llu yet", (unsigned long long)txnp->tx_id,
             (unsigned long long)txnp->tx_oid);
}

int hv_logreplay_mimo_pass5(hv_txn_t *txnp)
{
    OV_ERROR(ENOSYS, "Replay cannot unlink the MIMOs of txn - %llu:%llu yet",
             (unsigned long long)txnp->tx_id, (unsigned long long)txnp->tx_oid);
    return ENOSYS;
}

int hv_logreplay_pushdone(hv_txn_t *txnp)
{
    OV_ERROR(ENOSYS, "Replay cannot apply the PUSHDONE of txn - %llu:%llu yet",
             (unsigned long long)txnp->tx_id, (unsigned long long)txnp->tx_oid);
    return ENOSYS;
}
