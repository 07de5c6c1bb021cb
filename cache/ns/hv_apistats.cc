// The statistics call: the folder cache's counters, the refresh queue and
// the operations each log pool's workers ran.
#include "hv_cffl_sync.h"
#include "hv_ctx.h"
#include "hv_nsapi.h"
#include "hv_pools.h"
#include "ov_sys.h"
#include "ov_tpool.h"

namespace {

// The first seven counters of every worker slot of a log pool; nothing for a
// pool without statistics.
void add_txstats(ov_tpool_t *tp, hv_txstat_t *dst)
{
    if (!tp)
        return;
    ov_tpool_visit_stats(
        tp,
        [](void *slot, void *arg) {
            const auto *s = static_cast<const hv_txstat_t *>(slot);
            auto *d = static_cast<hv_txstat_t *>(arg);
            d->tx_ntxn += s->tx_ntxn;
            d->tx_mkdir += s->tx_mkdir;
            d->tx_mkfile += s->tx_mkfile;
            d->tx_rmfile += s->tx_rmfile;
            d->tx_rmdir += s->tx_rmdir;
            d->tx_mvfile += s->tx_mvfile;
            d->tx_mvdir += s->tx_mvdir;
        },
        dst);
}

}  // namespace

void hv_getstats(hv_stats_t *st)
{
    st->ast_epoch = 0;
    st->ast_nfbuf = 0;
    st->ast_cffl.st_cfcount = 0;
    st->ast_cffl.st_nfolder = 0;
    st->ast_cffl.st_cffl_size = 0;
    st->ast_cffl.st_nevicted = 0;
    st->ast_usertx = hv_txstat_t{};
    st->ast_cfstx = hv_txstat_t{};
    hv_get_mdstats(&st->ast_cffl);
    hv_get_perthread_cfstats(&st->ast_cffl);
    st->ast_nfbuf = hv_cffl_tpool ? ov_tpool_queued(hv_cffl_tpool) : 0;
    add_txstats(hv_ulog_tpool, &st->ast_usertx);
    add_txstats(hv_clog_tpool, &st->ast_cfstx);
    ov_timespec now{};
    ov_clock_gettime(CLOCK_REALTIME, &now);
    st->ast_epoch = now.tv_sec;
}

void hv_api_getstats(const hv_api_ctx_t *apictx, hv_stats_t *stats)
{
    if (apictx)
        hv_xfer_ctx(apictx, HV_CTX_API);
    hv_getstats(stats);
}
