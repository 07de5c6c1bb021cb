// The engine's tunables: process-wide globals with built-in values. They are
// read without locks and meant to be set before the engine starts; the one
// the host may change at run time, hv_lns_fbuf_enabled, is atomic. The
// updaters below change running pools' worker limits, never the tunables.
#pragma once

#include <atomic>

#include "ov_types.h"

extern ov_u32 hv_deep_sweep_threshold;
extern ov_u32 hv_cffl_sync_stale_period;
extern ov_u32 hv_cffl_sync_prefetch_period;
extern ov_u32 hv_orphanage_clean_interval;
extern ov_u32 hv_alert_suppress_time;
extern ov_u32 hv_start_tmin, hv_start_tmax;
extern ov_u32 hv_cffl_tmin, hv_cffl_tmax;
extern ov_u32 hv_jio_tmin, hv_jio_tmax;
extern ov_u32 hv_stage_clean_tmin, hv_stage_clean_tmax;
extern ov_u32 hv_pu_tmin, hv_pu_tmax;
extern ov_u32 hv_gflp_tmin, hv_gflp_tmax;
extern ov_u32 hv_pf_root_tmin, hv_pf_root_tmax;
extern ov_u32 hv_pf_nonroot_tmin, hv_pf_nonroot_tmax;
extern bool hv_smb_gfl;
extern bool hv_smb_oplock;
extern ov_u32 hv_smb_gflp_timeout;
extern ov_s32 hv_bcache_rd_ahead_reg_cnt;
extern ov_u64 hv_bcache_min_filesize;
extern ov_u64 hv_bcache_region_size;
extern bool hv_bcache_enabled;
extern bool hv_diffsync_enabled;
extern bool hv_eos_diffsync_enabled;
extern bool hv_xlm_enabled;
extern bool hv_pseudo_close_enabled;
extern bool hv_pseudo_fbuf_enabled;
// Whether folders under the local namespace get in-memory buffers (and so
// whether ".sb-" folder names count as temporary). The host may change it at
// run time, hence atomic.
extern std::atomic<bool> hv_lns_fbuf_enabled;
// Profiling level of the engine's timing counters: 0 and above collect them.
// Lock timing has its own level (ov_prof_level).
extern ov_s32 hv_prof_level;
extern ov_s32 hv_hb_interval;
extern ov_s32 hv_hb_max_misses;
extern bool hv_cffl_from_fsc_enabled;
extern bool hv_sns_enabled;
extern bool hv_streaming_data_enabled;

#define HV_APP_NAMELEN 32
#define HV_APP_STALE_NENTRIES 16

// Per-application listing stale periods; a period of -1 ends the table.
typedef struct app_stalecf_period {
    char app_name[HV_APP_NAMELEN];
    ov_s32 app_stale_period;
} app_stalecf_period_t;

extern app_stalecf_period_t hv_app_stale_period[HV_APP_STALE_NENTRIES];

// The stale period for application `appname`, or -1 when it has none (an
// empty or null name never has one).
ov_s32 hv_app_stale_period_of(const char *appname);

// Pools whose limits the updaters change; null while the pool does not exist.
struct ov_tpool;
extern struct ov_tpool *hv_pu_tpool;    // "PARALLEL_UPLOAD"
extern struct ov_tpool *hv_gflp_tpool;  // "GFL_PREFETCHER"
extern struct ov_tpool *hv_jio_tpool;   // "JOURNAL_IO", the journal writer's

void hv_update_pu_threads(ov_u32 min, ov_u32 max);
void hv_update_cffl_threads(ov_u32 min, ov_u32 max);
void hv_update_jio_threads(ov_u32 min, ov_u32 max);
void hv_update_gflp_threads(ov_u32 min, ov_u32 max);
void hv_update_pf_root_threads(ov_u32 min, ov_u32 max);
void hv_update_pf_nonroot_threads(ov_u32 min, ov_u32 max);

// Pinning's walk pools belong to a room above this one; the two updaters
// above reach them through this table, which pinning fills when it starts a
// session (hv_pin_reinit_session). Empty until then, when the updaters do
// nothing, as they do without a session.
struct hv_pinctx;
typedef struct hv_pinpool_ops {
    void (*ppo_update_root)(struct hv_pinctx *pctx, unsigned min, unsigned max);
    void (*ppo_update_nonroot)(struct hv_pinctx *pctx, unsigned min, unsigned max);
} hv_pinpool_ops_t;
extern std::atomic<const hv_pinpool_ops_t *> hv_pinpool_ops;
