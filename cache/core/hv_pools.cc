#include "hv_pools.h"

ov_tpool_t *hv_ulog_tpool = nullptr;
ov_tpool_t *hv_clog_tpool = nullptr;
ov_tpool_t *hv_cffl_tpool = nullptr;
ov_tpool_t *hv_sched_tpool = nullptr;
