// The region-bitmap cache's start and stop, which every start of the engine
// and every step of a recovery run pays, with no file cached and with one
// lookup of a file that is not cached.
#include <cerrno>

#include <benchmark/benchmark.h>

#include "hv_bmap.h"

static void BM_BmapStartStop(benchmark::State &state)
{
    for (auto _ : state) {
        if (hv_bmap_init() != 0)
            state.SkipWithError("hv_bmap_init failed");
        hv_bmap_deinit(false);
    }
}
BENCHMARK(BM_BmapStartStop)->Unit(benchmark::kMicrosecond);

static void BM_BmapStartLookupStop(benchmark::State &state)
{
    cfs_id_t eid{};
    eid.id[0] = 0x5a;
    for (auto _ : state) {
        if (hv_bmap_init() != 0)
            state.SkipWithError("hv_bmap_init failed");
        void *h = nullptr;
        if (hv_bmap_get_bcentry("/nonexistent", &eid, 1, false, &h) != ENOENT)
            state.SkipWithError("a file was found in an empty cache");
        hv_bmap_deinit(false);
    }
}
BENCHMARK(BM_BmapStartLookupStop)->Unit(benchmark::kMicrosecond);
