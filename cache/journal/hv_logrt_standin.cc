// Stand-ins for what the pipeline calls in subsystems still to come, each
// as small as the pipeline needs:
//   - the push dispatch (hv_clog_do_process), replaced by the operation push
//     handlers: a dispatcher a test scripts;
//   - the classification and release of a finished cloud-log transaction,
//     replaced by the journal replay;

#include "hv_fbuf.h"
#include "hv_logrt.h"
#include "ov_logging_common.h"

namespace {

std::atomic<hv_clog_dispatch_fn> dispatch_fn{nullptr};
std::atomic<void *> dispatch_arg{nullptr};

ov_u32 queued(hv_txnq_t *q)
{
    ov::LockGuard g(&q->txq_lk);
    return q->txq_cnt;
}

}  // namespace

void hv_clog_set_dispatcher(hv_clog_dispatch_fn fn, void *arg)
{
    dispatch_arg.store(arg);
    dispatch_fn.store(fn);
}

ov_u32 hv_clog_do_process(hv_txn_t *t, hv_txstat_t *stats)
{
    hv_clog_dispatch_fn fn = dispatch_fn.load();
    hv_txnq_t *puq = &hv_gctx->hvt_putxnq;
    ov_u32 type = hv_txn_type(t);
    if (fn == nullptr)
        return 0x7fff;
    if (type == HV_LOG_UPLOAD_FILE) {
        ov_u32 before = queued(puq);
        ov_u32 rc = fn(t, puq, dispatch_arg.load());
        ov_u32 after = queued(puq);
        if (stats != nullptr && before > after) {
            stats->tx_mkfile += before - after;
            stats->tx_ntxn += before - after;
        }
        return rc;
    }
    switch (type) {
    case HV_LOG_CREATE_DIR:
    case HV_LOG_DELETE_FILE:
    case HV_LOG_DELETE_DIR:
    case HV_LOG_RENAME_FILE:
    case HV_LOG_RENAME_DIR:
    case HV_LOG_DUPLOAD_FILE:
    case HV_LOG_UPLOAD_FILE_VAIN:
    case HV_LOG_DUPLOAD_FILE_VAIN: break;
    default: return 0;
    }
    ov_u32 rc = fn(t, puq, dispatch_arg.load());
    if (!hv_push_is_retry(rc))
        hv_ulog_get_stats(type, stats);
    return rc;
}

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
