// Stand-in cloud-log release and user-log first txid (hv_clogdone.h).
#include "hv_clogdone.h"

#include "hv_ctx.h"
#include "hv_jwrite.h"
#include "hv_mimo.h"
#include "hv_txn.h"

std::atomic<ov_u64> hv_clog_done_count{0};
std::atomic<ov_u64> hv_ulog_first_txid_nolog{0};

void hv_clog_done(hv_txnq_t *q)
{
    const int deinit = hv_gctx && [] {
        ov::LockGuard g(&hv_gctx->hvt_lock);
        return hv_gctx->hvt_health.hvh_opmode == HV_OPMODE_DEINITING;
    }();
    while (hv_txn_t *t = hv_txnq_dequeue(q, 0)) {
        hv_clog_done_count.fetch_add(1);
        hv_mimo_free_txn_mimos(t);
        if (t->tx_joe)
            hv_journal_release(t->tx_joe, t, deinit);
    }
}

ov_u64 hv_ulog_first_txid(void)
{
    if (hv_gctx && hv_gctx->hvt_logs[0])
        return hv_gctx->hvt_logs[0]->joe_hdr.hdr_itxid;
    return hv_ulog_first_txid_nolog.load();
}
