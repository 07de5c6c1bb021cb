// The engine's tunables: built-in values, the pool updaters, the
// per-application stale periods and the one switch the host sets at run time.
#include "hv_tunables.h"

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "hv_ctx.h"
#include "hv_pools.h"
#include "ov_tpool.h"
#include "ov_tpool_int.h"  // to read the pool's limits

namespace {

// Checks the tunables as plain globals, first for their initial values and then through the
// functions that act on them. The pool updaters are called with no pool, with a live pool and with
// a context that lacks pinning, to show that new limits go to the running pool while the tunables
// keep their values. The stale-period lookup is driven by editing the global table directly, and
// the folder-buffer switch is flipped while another thread reads it. These globals outlive a
// single test, so the tests that change them put the earlier or built-in state back before they
// end.
TEST(Tunables, BuiltInValues)
{
    struct Case {
        const char *name;
        // One wide signed type lets tunables of different integer types, and the loaded value of
        // the atomic, share a single table and comparison.
        long long got, want;
    } cases[] = {
        {"hv_deep_sweep_threshold", hv_deep_sweep_threshold, 120},
        {"hv_cffl_sync_stale_period", hv_cffl_sync_stale_period, 60},
        {"hv_cffl_sync_prefetch_period", hv_cffl_sync_prefetch_period, 30},
        {"hv_orphanage_clean_interval", hv_orphanage_clean_interval, 3600},
        {"hv_alert_suppress_time", hv_alert_suppress_time, 86400},
        {"hv_start_tmin", hv_start_tmin, 1},
        {"hv_start_tmax", hv_start_tmax, 4},
        {"hv_cffl_tmin", hv_cffl_tmin, 4},
        {"hv_cffl_tmax", hv_cffl_tmax, 16},
        {"hv_jio_tmin", hv_jio_tmin, 8},
        {"hv_jio_tmax", hv_jio_tmax, 64},
        {"hv_stage_clean_tmin", hv_stage_clean_tmin, 1},
        {"hv_stage_clean_tmax", hv_stage_clean_tmax, 1},
        {"hv_pu_tmin", hv_pu_tmin, 2},
        {"hv_pu_tmax", hv_pu_tmax, 8},
        {"hv_gflp_tmin", hv_gflp_tmin, 8},
        {"hv_gflp_tmax", hv_gflp_tmax, 32},
        {"hv_pf_root_tmin", hv_pf_root_tmin, 1},
        {"hv_pf_root_tmax", hv_pf_root_tmax, 4},
        {"hv_pf_nonroot_tmin", hv_pf_nonroot_tmin, 4},
        {"hv_pf_nonroot_tmax", hv_pf_nonroot_tmax, 8},
        {"hv_smb_gfl", hv_smb_gfl, 1},
        {"hv_smb_oplock", hv_smb_oplock, 0},
        {"hv_smb_gflp_timeout", hv_smb_gflp_timeout, 0},
        {"hv_bcache_rd_ahead_reg_cnt", hv_bcache_rd_ahead_reg_cnt, 8},
        {"hv_bcache_min_filesize", (long long)hv_bcache_min_filesize, 1073741824LL},
        {"hv_bcache_region_size", (long long)hv_bcache_region_size, 4194304LL},
        {"hv_bcache_enabled", hv_bcache_enabled, 0},
        {"hv_diffsync_enabled", hv_diffsync_enabled, 0},
        {"hv_eos_diffsync_enabled", hv_eos_diffsync_enabled, 0},
        {"hv_xlm_enabled", hv_xlm_enabled, 0},
        {"hv_pseudo_close_enabled", hv_pseudo_close_enabled, 0},
        {"hv_pseudo_fbuf_enabled", hv_pseudo_fbuf_enabled, 1},
        {"hv_lns_fbuf_enabled", hv_lns_fbuf_enabled.load(), 1},
        {"hv_prof_level", hv_prof_level, 0},
        {"hv_hb_interval", hv_hb_interval, 15},
        {"hv_hb_max_misses", hv_hb_max_misses, 8},
        {"hv_cffl_from_fsc_enabled", hv_cffl_from_fsc_enabled, 0},
        {"hv_sns_enabled", hv_sns_enabled, 0},
        {"hv_streaming_data_enabled", hv_streaming_data_enabled, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
    // An unused entry has an empty name and a period of 0, not -1, so it does not by itself mark
    // the end of the table.
    for (const app_stalecf_period_t &e : hv_app_stale_period) {
        EXPECT_EQ(e.app_name[0], '\0');
        EXPECT_EQ(e.app_stale_period, 0);
    }
}

TEST(Tunables, UpdatersChangeRunningPoolsOnly)
{
    // No pool and no engine context: nothing happens.
    ASSERT_EQ(hv_cffl_tpool, nullptr);
    // These checks are fatal because the calls below are meant to run with nothing to act on; a
    // leftover pool or context would make them test something else.
    ASSERT_EQ(hv_gctx, nullptr);
    hv_update_pu_threads(1, 2);
    hv_update_cffl_threads(1, 2);
    hv_update_jio_threads(1, 2);
    hv_update_gflp_threads(1, 2);
    hv_update_pf_root_threads(1, 2);
    hv_update_pf_nonroot_threads(1, 2);

    ASSERT_EQ(ov_init_tpool(), 0);
    ov_tpool_t *tp = ov_tpool_create("CFFL_REFRESH", nullptr, nullptr, 0, 0, 1, 1);
    ASSERT_NE(tp, nullptr);
    // The updater finds its pool through this global, so the pool has to be published here before
    // the call.
    hv_cffl_tpool = tp;
    hv_update_cffl_threads(3, 6);
    // The limits are fields of the shared pool structure, so they are read under its lock.
    ov_tpool_lock(tp);
    EXPECT_EQ(tp->tp_min_threads, 3u);
    EXPECT_EQ(tp->tp_max_threads, 6u);
    ov_tpool_unlock(tp);
    // The pool went from 1 and 1 to 3 and 6, yet the tunables still hold 4 and 16: the updater
    // does not write its arguments back.
    EXPECT_EQ(hv_cffl_tmin, 4u);
    EXPECT_EQ(hv_cffl_tmax, 16u);
    // Cleared before the pool is destroyed, so that the global never points to a dead pool.
    hv_cffl_tpool = nullptr;
    ov_destroy_tpool(tp, OV_TP_STOP);
    ov_deinit_tpool(OV_TP_DRAIN);

    ASSERT_NE(hv_ctx_alloc(), nullptr);  // no pinning context yet
    hv_update_pf_root_threads(2, 3);
    hv_update_pf_nonroot_threads(2, 3);
    EXPECT_EQ(hv_pf_root_tmin, 1u);
    EXPECT_EQ(hv_pf_nonroot_tmax, 8u);
    hv_ctx_free();
}

TEST(Tunables, ApplicationStalePeriods)
{
    // Unused entries have empty names too, so a bare string comparison would match one and return
    // 0; the expected -1 shows that an empty name counts as not found.
    EXPECT_EQ(hv_app_stale_period_of(""), -1);
    EXPECT_EQ(hv_app_stale_period_of(nullptr), -1);
    EXPECT_EQ(hv_app_stale_period_of("Finder"), -1);
    app_stalecf_period_t saved[HV_APP_STALE_NENTRIES];
    memcpy(saved, hv_app_stale_period, sizeof(saved));
    snprintf(hv_app_stale_period[0].app_name, HV_APP_NAMELEN, "%s", "Finder");
    hv_app_stale_period[0].app_stale_period = 5;
    // Entry 1 keeps its empty name; the negative period alone stops the search, which is why
    // "Later" in entry 2 is not found below.
    hv_app_stale_period[1].app_stale_period = -1;  // ends the table
    snprintf(hv_app_stale_period[2].app_name, HV_APP_NAMELEN, "%s", "Later");
    hv_app_stale_period[2].app_stale_period = 9;
    EXPECT_EQ(hv_app_stale_period_of("Finder"), 5);
    // A prefix of a stored name is no match.
    EXPECT_EQ(hv_app_stale_period_of("Find"), -1);
    EXPECT_EQ(hv_app_stale_period_of("Later"), -1);
    EXPECT_EQ(hv_app_stale_period_of(""), -1);
    memcpy(hv_app_stale_period, saved, sizeof(saved));
}

TEST(Tunables, HostMaySetFolderBufferSwitchWhileReaders)
{
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        long n = 0;
        while (!stop.load())
            n += hv_lns_fbuf_enabled.load() ? 1 : 0;
        EXPECT_GE(n, 0);
    });
    for (int i = 0; i < 1000; i++)
        hv_lns_fbuf_enabled.store(i % 2 == 0);
    // The loop's last pass, i = 999, stores false, so this store brings back the built-in value of
    // 1.
    hv_lns_fbuf_enabled.store(true);
    stop.store(true);
    // The reader holds stop by reference, so it must be joined before that variable goes out of
    // scope.
    reader.join();
    EXPECT_TRUE(hv_lns_fbuf_enabled.load());
}

}  // namespace
