// Handles of the engine's own thread pools, set by the full start-up and
// cleared when each pool is destroyed; null while the engine runs in
// command-line mode.
#pragma once

#include "ov_tpool.h"

extern ov_tpool_t *hv_clog_tpool;    // "CLOG_PROCESS": the cloud-log push loop
extern ov_tpool_t *hv_cffl_tpool;    // "CFFL_REFRESH": folder refreshes
extern ov_tpool_t *hv_sched_tpool;   // "SCHEDULER": the scheduler and the superblock clock
extern ov_tpool_t *hv_purge_tpool;   // "PURGE_FOLDER": purgatory processor and purge jobs
extern ov_tpool_t *hv_orphan_tpool;  // "PURGE_ORPHAN": the orphanage processor
extern ov_tpool_t *hv_evict_tpool;   // "EVICT_CACHE": eviction jobs and the stage cleaner
