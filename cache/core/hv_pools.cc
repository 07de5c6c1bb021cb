#include "hv_pools.h"

ov_tpool_t *hv_clog_tpool = nullptr;
ov_tpool_t *hv_cffl_tpool = nullptr;
ov_tpool_t *hv_sched_tpool = nullptr;
ov_tpool_t *hv_purge_tpool = nullptr;
ov_tpool_t *hv_orphan_tpool = nullptr;
ov_tpool_t *hv_evict_tpool = nullptr;
