/*
 * Holds the engine's pool handles and lets other threads wake a pool that may be going away. A
 * wake keeps the handle lock until it is done, so a destroy, which must first clear the handle
 * under that lock, cannot free the pool midway.
 */
#include "hv_pools.h"

#include "ov_lock.h"

ov_tpool_t *hv_ulog_tpool = nullptr;
ov_tpool_t *hv_clog_tpool = nullptr;
ov_tpool_t *hv_cffl_tpool = nullptr;
ov_tpool_t *hv_sched_tpool = nullptr;
ov_tpool_t *hv_purge_tpool = nullptr;
ov_tpool_t *hv_orphan_tpool = nullptr;
ov_tpool_t *hv_evict_tpool = nullptr;
ov_tpool_t *hv_stage_tpool = nullptr;
ov_tpool_t *hv_smbgentx_tpool = nullptr;

ov_lock_t hv_pipeline_pool_lock = {PTHREAD_MUTEX_INITIALIZER, {}};

ov_tpool_t *hv_pipeline_pool(ov_tpool_t *const *handle)
{
    ov::LockGuard g(&hv_pipeline_pool_lock);
    return *handle;
}

void hv_pipeline_pool_wake(ov_tpool_t *const *handle)
{
    ov::LockGuard g(&hv_pipeline_pool_lock);
    ov_tpool_t *tp = *handle;
    if (tp == nullptr)
        return;
    ov_tpool_lock(tp);
    ov_tpool_wake_locked(tp);
    ov_tpool_unlock(tp);
}

void hv_pipeline_pool_destroy(ov_tpool_t **handle)
{
    ov_tpool_t *tp;
    {
        ov::LockGuard g(&hv_pipeline_pool_lock);
        tp = *handle;
        *handle = nullptr;
    }
    // Outside the handle lock, so a worker being stopped can still call a wake without blocking on
    // it.
    if (tp != nullptr)
        ov_destroy_tpool(tp, OV_TP_STOP);
}
