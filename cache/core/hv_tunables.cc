/*
 * Holds the storage and built-in values of the engine's settings, finds an application's stale
 * period, and passes new worker limits to pools that are already running. The thread updaters do
 * not store the limits they are given, so the minimum and maximum variables keep their old values.
 * Pools defined here are reached through their pointers, the two pinning pools through a table of
 * callbacks and the session in hv_gctx. Where the pool, table or session is missing, an update is
 * dropped without an error.
 */
#include "hv_tunables.h"

#include <cstring>

#include "hv_ctx.h"
#include "hv_pools.h"
#include "ov_tpool.h"

ov_u32 hv_deep_sweep_threshold = 120;
ov_u32 hv_cffl_sync_stale_period = 60;
ov_u32 hv_cffl_sync_prefetch_period = 30;
ov_u32 hv_orphanage_clean_interval = 3600;
ov_u32 hv_alert_suppress_time = 86400;
ov_u32 hv_start_tmin = 1, hv_start_tmax = 4;
ov_u32 hv_cffl_tmin = 4, hv_cffl_tmax = 16;
ov_u32 hv_jio_tmin = 8, hv_jio_tmax = 64;
ov_u32 hv_stage_clean_tmin = 1, hv_stage_clean_tmax = 1;
ov_u32 hv_pu_tmin = 2, hv_pu_tmax = 8;
ov_u32 hv_gflp_tmin = 8, hv_gflp_tmax = 32;
ov_u32 hv_pf_root_tmin = 1, hv_pf_root_tmax = 4;
ov_u32 hv_pf_nonroot_tmin = 4, hv_pf_nonroot_tmax = 8;
bool hv_smb_gfl = true;
bool hv_smb_oplock = false;
ov_u32 hv_smb_gflp_timeout = 0;
ov_s32 hv_bcache_rd_ahead_reg_cnt = 8;
ov_u64 hv_bcache_min_filesize = 1073741824ULL;
ov_u64 hv_bcache_region_size = 4194304ULL;
bool hv_bcache_enabled = false;
bool hv_diffsync_enabled = false;
bool hv_eos_diffsync_enabled = false;
bool hv_xlm_enabled = false;
bool hv_pseudo_close_enabled = false;
bool hv_pseudo_fbuf_enabled = true;
std::atomic<bool> hv_lns_fbuf_enabled{true};
ov_s32 hv_prof_level = 0;
ov_s32 hv_hb_interval = 15;
ov_s32 hv_hb_max_misses = 8;
bool hv_cffl_from_fsc_enabled = false;
bool hv_sns_enabled = false;
bool hv_streaming_data_enabled = false;

// Zeroed entries carry period 0, not the -1 that ends the table, so a lookup walks past all 16.
// Their empty names match nothing, as the lookup refuses an empty name beforehand.
app_stalecf_period_t hv_app_stale_period[HV_APP_STALE_NENTRIES] = {};

ov_tpool_t *hv_pu_tpool = nullptr;
ov_tpool_t *hv_gflp_tpool = nullptr;
ov_tpool_t *hv_jio_tpool = nullptr;

ov_s32 hv_app_stale_period_of(const char *appname)
{
    if (appname == nullptr || appname[0] == '\0')
        return -1;
    for (const app_stalecf_period_t &e : hv_app_stale_period) {
        if (e.app_stale_period == -1)
            break;
        // An entry may fill its 32 bytes with no terminator, and strncmp would then accept a
        // longer name on its first 32 characters. The length test refuses names of 32 characters
        // or more.
        if (strncmp(e.app_name, appname, HV_APP_NAMELEN) == 0 && strlen(appname) < HV_APP_NAMELEN)
            return e.app_stale_period;
    }
    return -1;
}

static void update_pool(ov_tpool_t *tp, ov_u32 min, ov_u32 max)
{
    if (tp != nullptr)
        ov_update_tpool_threads(tp, min, max);
}

void hv_update_pu_threads(ov_u32 min, ov_u32 max) { update_pool(hv_pu_tpool, min, max); }
void hv_update_cffl_threads(ov_u32 min, ov_u32 max) { update_pool(hv_cffl_tpool, min, max); }
void hv_update_jio_threads(ov_u32 min, ov_u32 max) { update_pool(hv_jio_tpool, min, max); }
void hv_update_gflp_threads(ov_u32 min, ov_u32 max) { update_pool(hv_gflp_tpool, min, max); }

std::atomic<const hv_pinpool_ops_t *> hv_pinpool_ops{nullptr};

void hv_update_pf_root_threads(ov_u32 min, ov_u32 max)
{
    // Loaded once, so the pointer tested is the pointer called even if the table is changed
    // meanwhile.
    const hv_pinpool_ops_t *ops = hv_pinpool_ops.load();
    if (hv_gctx != nullptr && hv_gctx->hvt_pctx != nullptr && ops != nullptr)
        ops->ppo_update_root(hv_gctx->hvt_pctx, min, max);
}

void hv_update_pf_nonroot_threads(ov_u32 min, ov_u32 max)
{
    const hv_pinpool_ops_t *ops = hv_pinpool_ops.load();
    if (hv_gctx != nullptr && hv_gctx->hvt_pctx != nullptr && ops != nullptr)
        ops->ppo_update_nonroot(hv_gctx->hvt_pctx, min, max);
}
