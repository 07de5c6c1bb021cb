// Stand-in for what the attach phase calls before it is built: the push-done
// application of the last pushed transaction (replaced by the push-done
// replay work, which brings hv_logreplay_pushdone). It refuses: a start
// with a pushed transaction to complete stops rather than start the cloud
// log with change records nobody checked against their push state.
#include <cerrno>

#include "hv_replay.h"
#include "ov_logging_common.h"

int hv_logreplay_pushdone(hv_txn_t *txnp)
{
    OV_ERROR(ENOSYS, "Replay cannot apply the PUSHDONE of txn - %llu:%llu yet",
             (unsigned long long)txnp->tx_id, (unsigned long long)txnp->tx_oid);
    return ENOSYS;
}
