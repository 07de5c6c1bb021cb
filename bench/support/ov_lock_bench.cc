// Uncontended lock and unlock: the engine's mutex against a bare std::mutex,
// with timing off (the default) and on.
#include <mutex>

#include <benchmark/benchmark.h>

#include "ov_lock.h"

// Times one lock and unlock pair per iteration on a lock local to the benchmark, so a single
// thread never waits. ClobberMemory makes the compiler treat memory as changed while the lock is
// held.
static void BM_StdMutex(benchmark::State &state)
{
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        benchmark::ClobberMemory();
        m.unlock();
    }
}
BENCHMARK(BM_StdMutex);

static void BM_OvLock(benchmark::State &state)
{
    ov_prof_level.store((int)state.range(0));
    ov_lock_t l;
    ov_init_lock(&l);
    for (auto _ : state) {
        ov_lock(&l);
        benchmark::ClobberMemory();
        ov_unlock(&l);
    }
    ov_deinit_lock(&l);
    // Set back to 0 so that the rwlock benchmark below doesn't inherit level 3 from the last run.
    ov_prof_level.store(0);
}
BENCHMARK(BM_OvLock)->Arg(0)->Arg(3)->ArgName("prof_level");

static void BM_OvRwlockExcl(benchmark::State &state)
{
    ov_rwlock_t l;
    ov_init_rwlock(&l);
    for (auto _ : state) {
        ov_rwlock_excl(&l);
        benchmark::ClobberMemory();
        ov_rwunlock(&l);
    }
    ov_deinit_rwlock(&l);
}
BENCHMARK(BM_OvRwlockExcl);
