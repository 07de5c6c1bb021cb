// Named pools of worker threads. Every background activity of the engine is
// a job queued on one of them.
//
// A pool starts a worker whenever a job arrives, no worker is idle and fewer
// than the maximum are alive. An idle worker waits until the next whole
// second of the real-time clock plus one more second; it then ends if more
// than the minimum are alive. Pools can be paused, resumed, drained (queued
// work finishes, then every worker ends), stopped (queued work is dropped),
// destroyed and aborted (flagged only, never freed).
//
// Each worker may own one slot of the pool's statistics area and one of its
// private area; every job receives pointers to both. The init callback runs
// before each job (with the pool lock held), the deinit callback after it;
// the engine installs and removes its per-thread call context through them.
//
// Pools other than external ones hang in a process-wide registry so that
// shut-down can destroy every pool at once.
//
// Lock order: pool lock, then a slot area's lock; pool lock, then the
// registry anchor's lock.
#pragma once

#include <pthread.h>

#include "ov_lock.h"
#include "ov_types.h"

// tp_flags
inline constexpr ov_u32 OV_TP_ABORT = 1;      // workers end at their next turn, dropping jobs
inline constexpr ov_u32 OV_TP_STOP = 2;       // the same; given to destroy and drain
inline constexpr ov_u32 OV_TP_DRAIN = 4;      // only the pool's own workers may queue
inline constexpr ov_u32 OV_TP_PAUSED = 8;     // workers take no job
inline constexpr ov_u32 OV_TP_EXTERNAL = 16;  // not in the registry

// tp_state
inline constexpr ov_u32 OV_TP_STATE_CREATING = 0;
inline constexpr ov_u32 OV_TP_STATE_CREATED = 1;
inline constexpr ov_u32 OV_TP_STATE_DRAINING = 2;
inline constexpr ov_u32 OV_TP_STATE_ABORTED = 3;

inline constexpr int OV_TP_MAX_SLOTS = 256;

typedef void (*ov_tpool_init_func_t)(const char *poolname, void *args);
typedef void (*ov_tpool_deinit_func_t)(void *args);
typedef void (*ov_job_func_t)(void *args, void *stats, void *priv);

typedef struct ov_job_notify {
    ov_lock_t jn_lock;
    ov_cv_t jn_cv;
    ov_s32 jn_done GUARDED_BY(jn_lock);  // 0 until the job has run
} ov_job_notify_t;

// The pool itself is private to the pool code (ov_tpool_int.h); users ask it
// through the calls below. As a capability it stands for the pool lock, for
// the calls that hold that lock on behalf of a job.
typedef struct CAPABILITY("thread pool") ov_tpool ov_tpool_t;

// Registry anchor: only its ring link (the registry's sentinel) and tp_lock
// are used.
extern ov_tpool_t *ov_thread_pool;

int ov_init_tpool(void);
void ov_deinit_tpool(ov_u32 flags);

ov_tpool_t *ov_tpool_create(const char *name, ov_tpool_init_func_t init,
                            ov_tpool_deinit_func_t deinit, ov_u32 stats_size, ov_u32 priv_size,
                            ov_u32 min_threads, ov_u32 max_threads);
ov_tpool_t *ov_tpool_create_external(const char *name, ov_tpool_init_func_t init,
                                     ov_tpool_deinit_func_t deinit, ov_u32 stats_size,
                                     ov_u32 priv_size, ov_u32 min_threads, ov_u32 max_threads);

// 0, or an error number: the lock's, the thread name's, EINVAL when the pool
// is draining and the caller is not one of its workers, ENOMEM, or the
// thread start's when no worker is alive to run the job (the job is then not
// queued).
int ov_queue_work(ov_tpool_t *tp, ov_job_notify_t *notify, ov_job_func_t func, void *args);

int ov_tpool_pause(ov_tpool_t *tp);
int ov_tpool_resume(ov_tpool_t *tp);
int ov_tpool_is_paused(ov_tpool_t *tp);
// Pauses the pool and returns once no worker runs a job. The pool stays
// paused until resumed.
void ov_tpool_drain_wait(ov_tpool_t *tp);
// Adds the flags (OV_TP_DRAIN or OV_TP_STOP) and returns when every worker
// has ended. The pool stays allocated.
void ov_drain_tpool(ov_tpool_t *tp, ov_u32 flags);
// After a drain: clears the abort, stop and drain flags and puts the pool
// back in the created state, so that it takes jobs again.
void ov_tpool_rearm(ov_tpool_t *tp);
// Drain or stop, then free; or, with OV_TP_ABORT, only flag the pool.
void ov_destroy_tpool(ov_tpool_t *tp, ov_u32 flags);
int ov_update_tpool_threads(ov_tpool_t *tp, ov_u32 min_threads, ov_u32 max_threads);

// What a pool's users may know of it, each read under the pool lock: its
// flags (OV_TP_*), queued jobs, live workers and idle workers.
ov_u32 ov_tpool_flags(ov_tpool_t *tp);
ov_u32 ov_tpool_queued(ov_tpool_t *tp);
ov_u32 ov_tpool_workers(ov_tpool_t *tp);
ov_u32 ov_tpool_idle_workers(ov_tpool_t *tp);

// Calls fn on every element of the statistics area (one per worker the pool
// was made for), under the pool lock; nothing when the pool has no area.
// The elements are the jobs' own: fn reads them as the jobs write them
// (atomically).
void ov_tpool_visit_stats(ov_tpool_t *tp, void (*fn)(void *slot, void *arg), void *arg);

// A long-running job that acts in step with its own pool (the superblock
// clock stamper) holds the pool lock across each pass and sleeps on the
// pool's worker condition variable, which resume, drain and destroy
// broadcast. ov_tpool_lock returns 0 or the lock's error (then nothing is
// held, though the analysis assumes it is).
int ov_tpool_lock(ov_tpool_t *tp) ACQUIRE(tp);
void ov_tpool_unlock(ov_tpool_t *tp) RELEASE(tp);
ov_u32 ov_tpool_flags_locked(ov_tpool_t *tp) REQUIRES(tp);
// Waits until the real-time deadline or a wake-up; 0, ETIMEDOUT or the
// system error.
int ov_tpool_wait_locked(ov_tpool_t *tp, const ov_timespec *deadline) REQUIRES(tp);
// Wakes every worker waiting on the pool's worker condition variable.
void ov_tpool_wake_locked(ov_tpool_t *tp) REQUIRES(tp);

// One notifier serves one job and one waiter and is never reset. A job
// dropped by stop or abort never signals its notifier.
ov_job_notify_t *ov_job_create_notify(void);
void ov_wait_job_completion(ov_job_notify_t *jn);
void ov_signal_job_completion(ov_job_notify_t *jn);
void ov_job_destroy_notify(ov_job_notify_t *jn);

// How a worker thread is started; tests replace it to make starts fail.
typedef int (*ov_thread_start_func_t)(pthread_t *thread, void *(*run)(void *), void *arg);
extern ov_thread_start_func_t ov_tpool_thread_start;
