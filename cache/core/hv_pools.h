// Handles of the engine's own thread pools, set by the full start-up and
// cleared when each pool is destroyed; null while the engine runs in
// command-line mode.
#pragma once

#include "ov_tpool.h"

extern ov_tpool_t *hv_ulog_tpool;      // "ULOG_PROCESS": copies the user log into the cloud log
extern ov_tpool_t *hv_clog_tpool;      // "CLOG_PROCESS": the cloud-log push loop
extern ov_tpool_t *hv_cffl_tpool;      // "CFFL_REFRESH": folder refreshes
extern ov_tpool_t *hv_sched_tpool;     // "SCHEDULER": the scheduler and the superblock clock
extern ov_tpool_t *hv_purge_tpool;     // "PURGE_FOLDER": purgatory processor and purge jobs
extern ov_tpool_t *hv_orphan_tpool;    // "PURGE_ORPHAN": the orphanage processor
extern ov_tpool_t *hv_evict_tpool;     // "EVICT_CACHE": eviction jobs
extern ov_tpool_t *hv_stage_tpool;     // "STAGE_CLEANER": the stage cleaner
extern ov_tpool_t *hv_smbgentx_tpool;  // "SMBGENTX": SMB update transactions at start-up

// The two pipeline pools are woken from threads that do not own them (a
// journal's completion, an operation that commits) while the shut-down may
// be destroying them: a handle is read for a wake, and cleared before its
// pool is destroyed, under this lock (taken before the pool's own lock).
extern ov_lock_t hv_pipeline_pool_lock;
// The pool's handle as it stands now.
ov_tpool_t *hv_pipeline_pool(ov_tpool_t *const *handle);
// Wakes the pool's workers waiting on its worker condition; nothing when the
// pool is gone.
void hv_pipeline_pool_wake(ov_tpool_t *const *handle);
// Clears the handle, then destroys the pool (stopping its workers).
void hv_pipeline_pool_destroy(ov_tpool_t **handle);
