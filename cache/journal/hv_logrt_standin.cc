// Stand-ins for what the pipeline calls in subsystems still to come, each
// as small as the pipeline needs:
//   - the classification and release of a finished cloud-log transaction,
//     replaced by the journal replay;

#include "hv_fbuf.h"
#include "hv_logrt.h"
#include "ov_logging_common.h"

int hv_clog_classify_txn(hv_txn_t *t)
{
    ov_u32 f = t->tx_flags;
    bool replayed = f & HV_TXN_REPLAYED;
    bool finished = f & (HV_TXN_PUSHDONE | HV_TXN_COMPLETED);
    if (replayed && finished && !(f & HV_TXN_INREPLAY))
        return 2;
    if (replayed && finished)
        return t->tx_priv != nullptr ? 1 : 0;
    return 3;
}

void hv_logreplay_release(hv_txn_t *t)
{
    // Without pending-change records to release (the replay brings those),
    // a finished transaction is completed as it stands.
    if (t->tx_mcount.load() == 0)
        hv_clog_txdone(t, nullptr, nullptr);
}
