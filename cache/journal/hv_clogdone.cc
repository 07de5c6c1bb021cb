// The user log's first txid of this generation (hv_clogdone.h).
#include "hv_clogdone.h"

#include "hv_ctx.h"
#include "hv_jwrite.h"

std::atomic<ov_u64> hv_clog_done_count{0};
std::atomic<ov_u64> hv_ulog_first_txid_nolog{0};

ov_u64 hv_ulog_first_txid(void)
{
    if (hv_gctx && hv_gctx->hvt_logs[0])
        return hv_gctx->hvt_logs[0]->joe_hdr.hdr_itxid;
    return hv_ulog_first_txid_nolog.load();
}
