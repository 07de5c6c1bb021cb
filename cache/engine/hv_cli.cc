// Command-line start-up (the store, its paths and the superblock, and nothing
// that runs in the background) and the shut-down sequence both start-up forms
// share. Every shut-down step tolerates parts that were never made.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "hv_apictx.h"
#include "hv_bmap.h"
#include "hv_ctx.h"
#include "hv_dan.h"
#include "hv_pin.h"
#include "hv_pools.h"
#include "hv_rfloc.h"
#include "hv_super_api.h"
#include "hv_tunables.h"
#include "ov_logging_common.h"
#include "ov_mempool.h"
#include "ov_sys.h"
#include "ov_tpool.h"

hv_ctx_t *hv_cli_init(const char *cache, const char *cfsurl, const char *wgid, const char *otoken,
                      const char *logfile)
{
    hv_ctx_t *c = hv_ctx_alloc();
    if (!c) {
        errno = ENOMEM;
        return nullptr;
    }
    hv_init_api_lctx("HVRECOVER", HV_CTX_RECOVERY);
    ov_init_logging("HV_LOGGER", logfile, hv_log_prefix, nullptr);

    int rc = hv_init_path_str_ctx(cache);
    if (rc == 0) {
        // A store that was never laid out fails here, before anything is made.
        int fd = ov_open_directory(c->hvt_eidmaps, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            rc = errno;
            OV_ERROR(rc, "cannot open %s", c->hvt_eidmaps);
        } else {
            ov_close(fd);
        }
    }
    if (rc == 0)
        rc = hv_init_mkdir_fd_ctx();
    if (rc == 0)
        rc = hv_init_cfs_ctx(cfsurl, wgid, otoken);
    if (rc == 0) {
        c->hvt_cffl_version = 3;
        c->hvt_sb_version = HV_SB_VERSION;
        ov_u16 ver = 0;
        rc = hv_sb_cli_init(&c->hvt_sbctx, &ver);
        if (rc != 0)
            OV_ERROR(rc, "cannot initialize super-block");
    }
    if (rc == 0)
        c->hvt_hvgen = hv_sb_get_hvgen(c->hvt_sbctx, &rc);
    if (rc != 0) {
        hv_internal_deinit();
        errno = rc;  // the caller's only way to name the cause
        return nullptr;
    }
    return c;
}

const hv_fulldeinit_ops_t *hv_fulldeinit_ops = nullptr;

namespace {

// Frees the transactions a queue still holds; the queue itself stays. One
// still unreleased in a journal is never freed: the journal's list holds it
// (the drains of the journals' queues released every such one before; one
// left here is a fault, logged, and left to the journal).
void empty_queue(hv_txnq_t *q)
{
    ov::LockGuard g(&q->txq_lk);
    while (hv_txn_t *t = q->txq_head.pop_front()) {
        q->txq_cnt--;
        if (t->tx_jlink.next != nullptr) {
            OV_ERROR(EBUSY, "Transaction %llu of %s is still unreleased at shut-down; not freed",
                     (unsigned long long)t->tx_id, q->txq_name);
            continue;
        }
        hv_txn_deinit(t);
    }
}

// Destroys a pool of the engine's (stopping it: queued jobs are dropped),
// then clears its handle: a long-running job reads its own pool's handle
// until the destroy has ended it. Nothing when the pool does not exist.
void destroy_pool(ov_tpool_t **handle)
{
    if (*handle == nullptr)
        return;
    ov_destroy_tpool(*handle, OV_TP_STOP);
    *handle = nullptr;
}

}  // namespace

void hv_api_deinit(void)
{
    if (hv_gctx)
        hv_do_deinit();
}

void hv_internal_deinit(void)
{
    if (!hv_gctx)
        return;
    hv_set_opmode_deiniting(HV_OPA_INIT_DEINIT);
    hv_do_deinit();
}

void hv_do_deinit(void)
{
    OV_DEBUG(1, "De-initing Hovrel");
    hv_ctx_t *c = hv_gctx;
    if (!c)
        return;
    const hv_fulldeinit_ops_t *ops = hv_fulldeinit_ops;
    // The producers stop first: the message server, the purge and upload
    // pools, pinning and the pipeline; then their queues are drained.
    if (ops && ops->fd_stop_vfs)
        ops->fd_stop_vfs();
    destroy_pool(&hv_smbgentx_tpool);
    destroy_pool(&hv_orphan_tpool);
    destroy_pool(&hv_purge_tpool);
    hv_pin_deinit_session(c->hvt_pctx);
    c->hvt_pctx = nullptr;
    // The cloud-log worker stops before the parallel-upload pool: a push run
    // it is in waits for the work items it queued there, which a stopped
    // pool would drop unrun.
    hv_pipeline_pool_destroy(&hv_ulog_tpool);
    hv_pipeline_pool_destroy(&hv_clog_tpool);
    destroy_pool(&hv_pu_tpool);
    if (hv_logq_drain_hook != nullptr)
        hv_logq_drain_hook();
    ov_lock(&c->hvt_lock);
    bool deiniting = c->hvt_health.hvh_opmode == HV_OPMODE_DEINITING;
    ov_unlock(&c->hvt_lock);
    (void)hv_bmap_deinit(deiniting);
    destroy_pool(&hv_sched_tpool);
    if (ops && ops->fd_destroy_lock_pools)
        ops->fd_destroy_lock_pools();
    destroy_pool(&hv_cffl_tpool);
    // Returns at once when the notification server never listened, as in
    // command-line mode.
    hv_dan_deinit(hv_notifyp);
    // Eviction is only flagged here; the registry's drain below frees it.
    if (hv_evict_tpool)
        ov_destroy_tpool(hv_evict_tpool, OV_TP_ABORT);
    for (hv_txnq_t *q : {&c->hvt_utxnq, &c->hvt_cltxnq, &c->hvt_putxnq})
        empty_queue(q);
    hv_inited = 0;
    int kept = 0;
    if (ops && ops->fd_deinit_mcache)
        kept = ops->fd_deinit_mcache(0);
    if (hv_journaling_deinit_hook != nullptr)
        hv_journaling_deinit_hook();
    if (kept != 0 && ops && ops->fd_deinit_mcache)
        (void)ops->fd_deinit_mcache(1);
    ov_deinit_tpool(OV_TP_DRAIN);
    hv_cffl_tpool = hv_sched_tpool = nullptr;
    hv_purge_tpool = hv_orphan_tpool = hv_evict_tpool = nullptr;
    hv_stage_tpool = hv_smbgentx_tpool = hv_pu_tpool = nullptr;
    c->hvt_logs[0] = c->hvt_logs[1] = nullptr;
    empty_queue(&c->hvt_freetxnq);
    hv_sb_deinit(c->hvt_sbctx, 0);
    c->hvt_sbctx = nullptr;
    ov_deinit_mpool();
    hv_rfloc_deinit();
    hv_ctx_free();
    if (ops && ops->fd_release)
        ops->fd_release();
    hv_fulldeinit_ops = nullptr;
}
