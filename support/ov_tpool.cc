// Worker pools.
//
// States (tp_state), all changed under tp_lock:
//   CREATING -> CREATED            ov_tpool_do_create
//   CREATED  -> DRAINING           ov_drain_tpool / ov_destroy_tpool while workers live
//   CREATED or DRAINING -> ABORTED ov_destroy_tpool with OV_TP_ABORT (for good)
//
// Invariants under tp_lock:
//   tp_qlen is the number of jobs in the tp_jobq ring;
//   tp_idle_count <= tp_cur_count;
//   tp_cur_count counts every worker from its start attempt to the moment it
//   has returned its slots; the last one to end wakes tp_pool_cv.
//
// A worker's turn, with tp_lock held:
//   abort or stop  -> drop every queued job and end;
//   paused         -> wait an idle period; end if still paused and above the
//                     minimum. A drain overrides the pause: a paused pool is
//                     drained like a running one, queued jobs included;
//   queue empty    -> end when draining and at or below the minimum; else wait
//                     an idle period and end if still empty and above the
//                     minimum;
//   otherwise      -> take the head job, run the init callback, unlock, run
//                     the job, signal its notifier, run the deinit callback.
// After any wait the turn starts again, so flags set during the wait are
// seen before a job is taken.
#include "ov_tpool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "ov_logging_common.h"
#include "ov_platform.h"
#include "ov_sys.h"
#include "ov_tpool_int.h"

ov_tpool_t *ov_thread_pool = nullptr;

static int ov_default_thread_start(pthread_t *thread, void *(*run)(void *), void *arg)
{
    return pthread_create(thread, nullptr, run, arg);
}

ov_thread_start_func_t ov_tpool_thread_start = ov_default_thread_start;

namespace {

// Idle workers wait until this many whole seconds of the real-time clock
// from now, nanoseconds dropped.
ov_timespec whole_second_deadline(int seconds)
{
    ov_timespec ts;
    ov_clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += seconds;
    ts.tv_nsec = 0;
    return ts;
}

constexpr int OV_TP_IDLE_SECS = 2;
constexpr int OV_TP_QUIESCE_SECS = 3;

using jobq_t = decltype(ov_tpool_t::tp_jobq);
using registry_t = ov_list_ref<ov_tpool_t, &ov_tpool_t::tp_link>;

// The registry ring hangs on the anchor's link; anchor lock held.
registry_t registry(ov_tpool_t *anchor) { return registry_t(&anchor->tp_link); }

// The statistics and private areas share one shape under different names.
struct slot_area {
    ov_lock_t *lock;
    ov_u64 *slots;
    char *area;
    ov_u32 size;
    bool is_stat;
};

slot_area stat_area(ov_tpool_t *tp)
{
    return {&tp->tp_stats.ovst_lock, tp->tp_stats.ovst_slots, (char *)tp->tp_stats.ovst_stats,
            tp->tp_stats.ovst_size, true};
}

slot_area priv_area(ov_tpool_t *tp)
{
    return {&tp->tp_priv.ov_lock, tp->tp_priv.ov_slots, (char *)tp->tp_priv.ov_priv,
            tp->tp_priv.ov_size, false};
}

// max_threads is read by the caller under the pool lock; the area's own lock
// is taken here alone.
int get_slot(ov_tpool_t *tp, const slot_area &a, ov_u32 max_threads)
{
    ov_u32 limit = std::min<ov_u32>(max_threads, OV_TP_MAX_SLOTS);
    if (a.area)
        limit = std::min(limit, tp->tp_area_count);
    int slot = -1;
    {
        ov::LockGuard g(a.lock);
        for (ov_u32 s = 0; g.error() == 0 && s < limit; s++) {
            ov_u64 bit = 1ULL << (s % 64);
            if (!(a.slots[s / 64] & bit)) {
                a.slots[s / 64] |= bit;
                slot = (int)s;
                break;
            }
        }
    }
    if (slot < 0) {
        if (a.is_stat)
            OV_WARN("Thread pool [%s] no STAT slots available.", tp->tp_name);
        else
            OV_WARN("Thread pool [%s] no PRIV slots available.", tp->tp_name);
    } else if (a.is_stat) {
        OV_DEBUG(4, "Thread pool [%s] STAT SLOT %d alloted.", tp->tp_name, slot);
    } else {
        OV_DEBUG(4, "Thread pool [%s] PRIV SLOT %d alloted.", tp->tp_name, slot);
    }
    return slot;
}

void put_slot(ov_tpool_t *tp, const slot_area &a, int slot)
{
    if (slot < 0)
        return;
    {
        ov::LockGuard g(a.lock);
        if (g.error() == 0)
            a.slots[slot / 64] &= ~(1ULL << (slot % 64));
    }
    if (a.is_stat)
        OV_DEBUG(4, "Thread pool [%s] STAT SLOT %d freed.", tp->tp_name, slot);
    else
        OV_DEBUG(4, "Thread pool [%s] PRIV SLOT %d freed.", tp->tp_name, slot);
}

void *slot_pointer(const slot_area &a, int slot)
{
    if (slot < 0 || !a.area)
        return nullptr;
    return a.area + (ov_size)slot * a.size;
}

}  // namespace

static int ov_getstat_slot(ov_tpool_t *tp, ov_u32 max_threads)
{
    return get_slot(tp, stat_area(tp), max_threads);
}
static int ov_getpriv_slot(ov_tpool_t *tp, ov_u32 max_threads)
{
    return get_slot(tp, priv_area(tp), max_threads);
}
static void ov_putstat_slot(ov_tpool_t *tp, int slot) { put_slot(tp, stat_area(tp), slot); }
static void ov_putpriv_slot(ov_tpool_t *tp, int slot) { put_slot(tp, priv_area(tp), slot); }

// Unlinks and frees every queued job without running it, its notifier or the
// deinit callback.
static void ov_tpool_cleanup_jobq(ov_tpool_t *tp) REQUIRES(tp->tp_lock)
{
    while (ov_job_t *job = tp->tp_jobq.pop_front())
        ov_free(job);
    tp->tp_qlen = 0;
}

// Waits one idle period on the worker condition variable, counted as idle.
static void ov_tpool_idle_wait(ov_tpool_t *tp) REQUIRES(tp->tp_lock)
{
    ov_timespec deadline = whole_second_deadline(OV_TP_IDLE_SECS);
    tp->tp_idle_count++;
    ov_cv_timedwait(&tp->tp_worker_cv, &tp->tp_lock, &deadline);
    tp->tp_idle_count--;
}

// Takes the pool lock for a worker, retrying every 5 seconds while the system
// refuses it.
static void ov_tpool_worker_lock(ov_tpool_t *tp) ACQUIRE(tp->tp_lock)
    NO_THREAD_SAFETY_ANALYSIS  // a refused attempt holds nothing; the loop ends holding it
{
    int rc;
    while ((rc = ov_lock(&tp->tp_lock)) != 0) {
        OV_ERROR(rc, "cannot lock thread pool %p:%s", (void *)tp, tp->tp_name);
        sleep(5);
    }
}

static void *ov_tpool_worker(void *arg)
{
    ov_tinfo_t *ti = (ov_tinfo_t *)arg;
    ov_tpool_t *tp = ti->ti_tp;

    ov_pthread_setname_np(pthread_self(), tp->tp_name);
    ov_lock(&tp->tp_lock);
    ov_u32 max_threads = tp->tp_max_threads;
    ov_unlock(&tp->tp_lock);
    int sslot = ov_getstat_slot(tp, max_threads);
    int pslot = ov_getpriv_slot(tp, max_threads);
    void *stats = slot_pointer(stat_area(tp), sslot);
    void *priv = slot_pointer(priv_area(tp), pslot);

    for (;;) {
        ov_tpool_worker_lock(tp);

        ov_job_t *job = nullptr;
        bool end = false;
        while (!job && !end) {
            ov_u32 flags = tp->tp_flags;
            if (flags & (OV_TP_ABORT | OV_TP_STOP)) {
                ov_tpool_cleanup_jobq(tp);
                OV_DEBUG(2, "Thread exiting...");
                end = true;
                break;
            }
            bool paused = (flags & OV_TP_PAUSED) && !(flags & OV_TP_DRAIN);
            if (paused) {
                OV_DEBUG(1, "Threadpool [%s] is paused...", tp->tp_name);
                ov_tpool_idle_wait(tp);
                bool still_paused = (tp->tp_flags & OV_TP_PAUSED) && !(tp->tp_flags & OV_TP_DRAIN);
                if (still_paused && tp->tp_cur_count > tp->tp_min_threads)
                    end = true;
                continue;
            }
            if (tp->tp_jobq.empty()) {
                OV_DEBUG(2, "[%s] Job queue is empty, waiting for jobs...", tp->tp_name);
                // A worker above the minimum ends too, without the idle wait
                // after which it would end all the same: while draining, only
                // the pool's own busy workers can queue work, and each runs
                // what it queues. Nothing wakes such a wait, so it held every
                // drain up by a whole idle period.
                if (flags & OV_TP_DRAIN) {
                    if (tp->tp_cur_count <= tp->tp_min_threads)
                        OV_DEBUG(0, "[%s]:Thread exiting... All jobs drained.", tp->tp_name);
                    end = true;
                    break;
                }
                ov_tpool_idle_wait(tp);
                if (tp->tp_jobq.empty()) {
                    if (tp->tp_cur_count > tp->tp_min_threads)
                        end = true;
                    continue;
                }
                // A job arrived; stop or abort may have come with it.
                if (tp->tp_flags & (OV_TP_ABORT | OV_TP_STOP))
                    continue;
                if ((tp->tp_flags & OV_TP_PAUSED) && !(tp->tp_flags & OV_TP_DRAIN)) {
                    OV_DEBUG(0, "Threadpool [%s] is paused...", tp->tp_name);
                    continue;
                }
            }
            job = tp->tp_jobq.pop_front();
            OV_ASSERT(job != nullptr);
            tp->tp_qlen--;
            if (tp->tp_init_func)
                tp->tp_init_func(tp->tp_name, job->job_args);
        }
        if (end)
            break;

        ov_tpool_deinit_func_t deinit = tp->tp_deinit_func;
        ov_unlock(&tp->tp_lock);

        job->job_func(job->job_args, stats, priv);
        if (job->job_notify)
            ov_signal_job_completion(job->job_notify);
        if (deinit)
            deinit(job->job_args);
        ov_free(job);
    }

    // Ending, pool lock held.
    tp->tp_cur_count--;
    ov_putstat_slot(tp, sslot);
    ov_putpriv_slot(tp, pslot);
    OV_DEBUG(2, "[%s] Exiting thread cur_count=%d, idle_count=%d", tp->tp_name, tp->tp_cur_count,
             tp->tp_idle_count);
    // Drain and destroy may both be waiting.
    if (tp->tp_cur_count == 0)
        ov_cv_broadcast(&tp->tp_pool_cv);
    ov_unlock(&tp->tp_lock);
    // The pool may be gone from here on.
    pthread_detach(pthread_self());
    ov_free(ti);
    return nullptr;
}

static int ov_create_thread(ov_tpool_t *tp)
{
    ov_tinfo_t *ti = (ov_tinfo_t *)ov_calloc(1, sizeof(*ti));
    if (!ti)
        return ENOMEM;
    ti->ti_tp = tp;
    // The handle is written by the start call itself, before the worker runs.
    int rc = ov_tpool_thread_start(&ti->ti_ti, ov_tpool_worker, ti);
    if (rc != 0) {
        ov_free(ti);
        return rc;
    }
    return 0;
}

static int ov_add_tpool(ov_tpool_t *tp)
{
    ov_tpool_t *anchor = ov_thread_pool;
    if (!anchor)
        return EINVAL;
    ov::LockGuard g(&anchor->tp_lock);
    if (g.error() != 0) {
        OV_ERROR(g.error(), "cannot lock thread pool to add to pool list");
        return g.error();
    }
    registry(anchor).push_back(tp);
    return 0;
}

namespace {

// What creation has made so far, undone in reverse on failure.
struct tpool_parts {
    ov_tpool_t *tp = nullptr;
    bool stats_lock = false, priv_lock = false, pool_lock = false;
    bool worker_cv = false, pool_cv = false;

    void undo()
    {
        if (!tp)
            return;
        if (pool_cv)
            ov_deinit_cv(&tp->tp_pool_cv);
        if (worker_cv)
            ov_deinit_cv(&tp->tp_worker_cv);
        if (pool_lock)
            ov_deinit_lock(&tp->tp_lock);
        if (priv_lock)
            ov_deinit_lock(&tp->tp_priv.ov_lock);
        if (stats_lock)
            ov_deinit_lock(&tp->tp_stats.ovst_lock);
        ov_free(tp->tp_priv.ov_priv);
        ov_free(tp->tp_stats.ovst_stats);
        ov_free(tp);
        tp = nullptr;
    }
};

}  // namespace

static ov_tpool_t *ov_tpool_do_create(
    const char *name, ov_tpool_init_func_t init, ov_tpool_deinit_func_t deinit, ov_u32 stats_size,
    ov_u32 priv_size, ov_u32 min_threads, ov_u32 max_threads,
    int external) NO_THREAD_SAFETY_ANALYSIS  // fills a record no other thread can see yet
{
    tpool_parts p;
    p.tp = (ov_tpool_t *)ov_calloc(1, sizeof(ov_tpool_t));
    if (!p.tp) {
        OV_ERROR(errno, "cannot allocate %zu bytes for creating thread pool", sizeof(ov_tpool_t));
        return nullptr;
    }
    ov_tpool_t *tp = p.tp;
    snprintf(tp->tp_name, sizeof(tp->tp_name), "%s", name ? name : "");

    ov_u64 sbytes = (ov_u64)stats_size * max_threads;
    if (sbytes) {
        tp->tp_stats.ovst_stats = ov_calloc(1, sbytes);
        if (!tp->tp_stats.ovst_stats)
            OV_WARN("cannot allocate %d bytes for thread pool [%s] stats", (int)sbytes,
                    tp->tp_name);
    }
    // The slot maps work without an area too, so the locks always exist.
    int rc = ov_init_lock(&tp->tp_stats.ovst_lock);
    if (rc != 0) {
        OV_ERROR(rc, "cannot initialize thread pool stats lock");
        p.undo();
        return nullptr;
    }
    p.stats_lock = true;

    ov_u64 pbytes = (ov_u64)priv_size * max_threads;
    if (pbytes) {
        tp->tp_priv.ov_priv = ov_calloc(1, pbytes);
        if (!tp->tp_priv.ov_priv)
            OV_WARN("cannot allocate %d bytes for thread pool [%s] tppriv", (int)pbytes,
                    tp->tp_name);
    }
    rc = ov_init_lock(&tp->tp_priv.ov_lock);
    if (rc != 0) {
        OV_ERROR(rc, "cannot initialize thread pool priv lock");
        p.undo();
        return nullptr;
    }
    p.priv_lock = true;

    rc = ov_init_lock(&tp->tp_lock);
    if (rc != 0) {
        OV_ERROR(rc, "cannot initialize thread pool lock");
        p.undo();
        return nullptr;
    }
    p.pool_lock = true;
    rc = ov_init_cv(&tp->tp_worker_cv);
    if (rc == 0) {
        p.worker_cv = true;
        rc = ov_init_cv(&tp->tp_pool_cv);
        p.pool_cv = rc == 0;
    }
    if (rc != 0) {
        OV_ERROR(rc, "cannot initialize thread pool condition variable");
        p.undo();
        return nullptr;
    }

    tp->tp_stats.ovst_size = tp->tp_stats.ovst_stats ? stats_size : 0;
    tp->tp_priv.ov_size = tp->tp_priv.ov_priv ? priv_size : 0;
    tp->tp_area_count = max_threads;
    tp->tp_min_threads = min_threads;
    tp->tp_max_threads = max_threads;
    tp->tp_init_func = init;
    tp->tp_deinit_func = deinit;
    tp->tp_jobq.init();
    tp->tp_state = OV_TP_STATE_CREATED;

    if (external) {
        tp->tp_flags |= OV_TP_EXTERNAL;
    } else {
        rc = ov_add_tpool(tp);
        if (rc != 0) {
            OV_ERROR(rc, "cannot add new thread pool to pool list");
            p.undo();
            return nullptr;
        }
    }
    OV_INFO("Thread pool [%s] created.", tp->tp_name);
    return tp;
}

ov_tpool_t *ov_tpool_create(const char *name, ov_tpool_init_func_t init,
                            ov_tpool_deinit_func_t deinit, ov_u32 stats_size, ov_u32 priv_size,
                            ov_u32 min_threads, ov_u32 max_threads)
{
    return ov_tpool_do_create(name, init, deinit, stats_size, priv_size, min_threads, max_threads,
                              0);
}

ov_tpool_t *ov_tpool_create_external(const char *name, ov_tpool_init_func_t init,
                                     ov_tpool_deinit_func_t deinit, ov_u32 stats_size,
                                     ov_u32 priv_size, ov_u32 min_threads, ov_u32 max_threads)
{
    return ov_tpool_do_create(name, init, deinit, stats_size, priv_size, min_threads, max_threads,
                              1);
}

int ov_queue_work(ov_tpool_t *tp, ov_job_notify_t *notify, ov_job_func_t func, void *args)
{
    ov::LockGuard g(&tp->tp_lock);
    int rc = g.error();
    if (rc != 0) {
        OV_ERROR(rc, "cannot lock thread pool to queue the job");
        return rc;
    }
    // Only the pool's own workers, which carry its name, may add work to a
    // pool being drained. The caller's name is a system call away, so it is
    // read only when it matters.
    if (tp->tp_flags & OV_TP_DRAIN) {
        char caller[16];
        rc = pthread_getname_np(pthread_self(), caller, sizeof(caller));
        if (rc != 0) {
            OV_ERROR(rc, "cannot get name [%s] for thread %p", tp->tp_name, (void *)pthread_self());
            return rc;
        }
        if (strcmp(caller, tp->tp_name) != 0) {
            OV_ERROR(EINVAL, "[%s]: cannot queue job, the thread pool is being drained/destroyed.",
                     tp->tp_name);
            return EINVAL;
        }
    }
    ov_job_t *job = (ov_job_t *)ov_malloc(sizeof(ov_job_t));
    if (!job) {
        rc = errno ? errno : ENOMEM;
        OV_ERROR(rc, "cannot allocate %zu bytes for queuing a new job", sizeof(ov_job_t));
        return rc;
    }
    job->job_link = ov_link{nullptr, nullptr};
    job->job_notify = notify;
    job->job_func = func;
    job->job_args = args;
    tp->tp_jobq.push_back(job);
    tp->tp_qlen++;

    if (tp->tp_cur_count < tp->tp_max_threads && tp->tp_idle_count == 0) {
        OV_DEBUG(2, "[%s] Creating new Thread: cur_count=%d", tp->tp_name, tp->tp_cur_count);
        tp->tp_cur_count++;
        rc = ov_create_thread(tp);
        if (rc != 0) {
            OV_ERROR(rc, "cannot create thread");
            tp->tp_cur_count--;
            // With no worker alive nobody would ever run the job, yet a later
            // worker could: take it back so the caller's failure stands.
            if (tp->tp_cur_count == 0) {
                jobq_t::remove(job);
                ov_free(job);
                tp->tp_qlen--;
                return rc;
            }
        }
    } else {
        ov_cv_signal(&tp->tp_worker_cv);
    }
    return 0;
}

static int ov_tpool_update_flag(ov_tpool_t *tp, ov_u32 flag, bool set)
{
    ov::LockGuard g(&tp->tp_lock);
    if (g.error() != 0) {
        OV_ERROR(g.error(), "cannot lock thread pool to update flag %d", (int)flag);
        return g.error();
    }
    if (set) {
        tp->tp_flags |= flag;
    } else {
        tp->tp_flags &= ~flag;
        ov_cv_broadcast(&tp->tp_worker_cv);
    }
    return 0;
}

int ov_tpool_pause(ov_tpool_t *tp)
{
    OV_INFO("Thread pool [%s] pausing.", tp->tp_name);
    return ov_tpool_update_flag(tp, OV_TP_PAUSED, true);
}

int ov_tpool_resume(ov_tpool_t *tp)
{
    OV_INFO("Thread pool [%s] resuming.", tp->tp_name);
    return ov_tpool_update_flag(tp, OV_TP_PAUSED, false);
}

int ov_tpool_is_paused(ov_tpool_t *tp)
{
    ov::LockGuard g(&tp->tp_lock);
    if (g.error() != 0)
        return 0;
    return (tp->tp_flags & OV_TP_PAUSED) ? 1 : 0;
}

// Each read under the pool lock; 0 when the lock is refused.
ov_u32 ov_tpool_flags(ov_tpool_t *tp)
{
    ov::LockGuard g(&tp->tp_lock);
    return g.error() == 0 ? tp->tp_flags : 0;
}

ov_u32 ov_tpool_queued(ov_tpool_t *tp)
{
    ov::LockGuard g(&tp->tp_lock);
    return g.error() == 0 ? tp->tp_qlen : 0;
}

ov_u32 ov_tpool_workers(ov_tpool_t *tp)
{
    ov::LockGuard g(&tp->tp_lock);
    return g.error() == 0 ? tp->tp_cur_count : 0;
}

ov_u32 ov_tpool_idle_workers(ov_tpool_t *tp)
{
    ov::LockGuard g(&tp->tp_lock);
    return g.error() == 0 ? tp->tp_idle_count : 0;
}

void ov_tpool_visit_stats(ov_tpool_t *tp, void (*fn)(void *slot, void *arg), void *arg)
{
    ov::LockGuard g(&tp->tp_lock);
    if (g.error() != 0 || !tp->tp_stats.ovst_stats)
        return;
    const ov_u32 n = std::min<ov_u32>(tp->tp_area_count, OV_TP_MAX_SLOTS);
    for (ov_u32 s = 0; s < n; s++)
        fn((char *)tp->tp_stats.ovst_stats + (ov_size)s * tp->tp_stats.ovst_size, arg);
}

// The pool as a capability stands for its tp_lock; these five are where the
// one becomes the other.
int ov_tpool_lock(ov_tpool_t *tp) NO_THREAD_SAFETY_ANALYSIS { return ov_lock(&tp->tp_lock); }

void ov_tpool_unlock(ov_tpool_t *tp) NO_THREAD_SAFETY_ANALYSIS { ov_unlock(&tp->tp_lock); }

ov_u32 ov_tpool_flags_locked(ov_tpool_t *tp) NO_THREAD_SAFETY_ANALYSIS { return tp->tp_flags; }

int ov_tpool_wait_locked(ov_tpool_t *tp, const ov_timespec *deadline) NO_THREAD_SAFETY_ANALYSIS
{
    return ov_cv_timedwait(&tp->tp_worker_cv, &tp->tp_lock, deadline);
}

void ov_tpool_wake_locked(ov_tpool_t *tp) NO_THREAD_SAFETY_ANALYSIS
{
    ov_cv_broadcast(&tp->tp_worker_cv);
}

void ov_tpool_drain_wait(ov_tpool_t *tp)
{
    ov_tpool_pause(tp);
    ov::LockGuard g(&tp->tp_lock);
    if (g.error() != 0)
        return;
    // Nobody signals when a worker turns idle; each round ends at its deadline
    // or on a wake-up meant for a worker.
    while (tp->tp_cur_count != tp->tp_idle_count) {
        ov_timespec deadline = whole_second_deadline(OV_TP_QUIESCE_SECS);
        ov_cv_timedwait(&tp->tp_worker_cv, &tp->tp_lock, &deadline);
    }
}

void ov_drain_tpool(ov_tpool_t *tp, ov_u32 flags)
{
    ov::LockGuard g(&tp->tp_lock);
    if (g.error() != 0) {
        OV_ERROR(g.error(), "cannot lock thread pool %p:%s", (void *)tp, tp->tp_name);
        return;
    }
    if (tp->tp_state != OV_TP_STATE_DRAINING) {
        tp->tp_flags |= flags;
        OV_INFO("Draining thread pool %s", tp->tp_name);
        ov_cv_broadcast(&tp->tp_worker_cv);
        while (tp->tp_cur_count != 0) {
            tp->tp_state = OV_TP_STATE_DRAINING;
            ov_cv_wait(&tp->tp_pool_cv, &tp->tp_lock);
        }
    }
}

void ov_tpool_rearm(ov_tpool_t *tp)
{
    if (!tp)
        return;
    ov::LockGuard g(&tp->tp_lock);
    if (g.error() != 0 || tp->tp_state == OV_TP_STATE_ABORTED)
        return;
    tp->tp_flags &= ~(OV_TP_ABORT | OV_TP_STOP | OV_TP_DRAIN);
    tp->tp_state = OV_TP_STATE_CREATED;
}

void ov_destroy_tpool(ov_tpool_t *tp, ov_u32 flags)
{
    if (!tp)
        return;
    ov::LockGuard g(&tp->tp_lock);
    if (g.error() != 0) {
        OV_ERROR(g.error(), "cannot lock thread pool %p:%s", (void *)tp, tp->tp_name);
        return;
    }
    if (tp->tp_state == OV_TP_STATE_ABORTED)
        return;
    // Without stop or drain the workers at the minimum would wait for work
    // for ever and the destroy with them: let queued work finish.
    if (!(flags & (OV_TP_ABORT | OV_TP_STOP | OV_TP_DRAIN)))
        flags |= OV_TP_DRAIN;
    tp->tp_flags |= flags;
    if (flags & OV_TP_ABORT) {
        OV_DEBUG(0, "Aborting thread pool %s", tp->tp_name);
        tp->tp_state = OV_TP_STATE_ABORTED;
        return;
    }
    OV_INFO("Destroying thread pool %s", tp->tp_name);
    ov_cv_broadcast(&tp->tp_worker_cv);
    while (tp->tp_cur_count != 0) {
        tp->tp_state = OV_TP_STATE_DRAINING;
        ov_cv_wait(&tp->tp_pool_cv, &tp->tp_lock);
    }
    if (!(tp->tp_flags & OV_TP_EXTERNAL) && ov_thread_pool) {
        ov_tpool_t *anchor = ov_thread_pool;
        ov_lock(&anchor->tp_lock);
        if (registry_t::linked(tp))
            registry_t::remove(tp);
        ov_unlock(&anchor->tp_lock);
    }
    // Jobs left only when no worker could run them (a maximum of 0).
    ov_tpool_cleanup_jobq(tp);
    g.unlock();

    ov_deinit_cv(&tp->tp_worker_cv);
    ov_deinit_cv(&tp->tp_pool_cv);
    ov_deinit_lock(&tp->tp_lock);
    ov_deinit_lock(&tp->tp_stats.ovst_lock);
    ov_deinit_lock(&tp->tp_priv.ov_lock);
    ov_free(tp->tp_stats.ovst_stats);
    ov_free(tp->tp_priv.ov_priv);
    ov_free(tp);
}

int ov_update_tpool_threads(ov_tpool_t *tp, ov_u32 min_threads, ov_u32 max_threads)
{
    ov::LockGuard g(&tp->tp_lock);
    if (g.error() != 0)
        return g.error();
    tp->tp_min_threads = min_threads;
    tp->tp_max_threads = max_threads;
    return 0;
}

int ov_init_tpool(void)
{
    if (ov_thread_pool)
        return 0;
    ov_tpool_t *anchor = (ov_tpool_t *)ov_calloc(1, sizeof(ov_tpool_t));
    if (!anchor) {
        int err = errno ? errno : ENOMEM;
        OV_ERROR(err, "can not allocate %zu bytes for thread pool", sizeof(ov_tpool_t));
        return err;
    }
    int rc = ov_init_lock(&anchor->tp_lock);
    if (rc != 0) {
        ov_free(anchor);
        OV_ERROR(rc, "can not initialize thread pool lock");
        return rc;
    }
    registry(anchor).init();
    ov_thread_pool = anchor;
    return 0;
}

void ov_deinit_tpool(ov_u32 flags)
{
    ov_tpool_t *anchor = ov_thread_pool;
    if (!anchor)
        return;
    ov_lock(&anchor->tp_lock);
    ov_tpool_t *tp = registry(anchor).front();
    ov_unlock(&anchor->tp_lock);
    while (tp) {
        // Destroy unlinks and frees the pool (an abort leaves it linked).
        ov_lock(&anchor->tp_lock);
        ov_tpool_t *next = registry(anchor).next(tp);
        ov_unlock(&anchor->tp_lock);
        ov_destroy_tpool(tp, flags);
        tp = next;
    }
    // Pools left aborted keep their links; detach them from the anchor.
    ov_lock(&anchor->tp_lock);
    while (registry(anchor).pop_front()) {
    }
    ov_unlock(&anchor->tp_lock);
    ov_deinit_lock(&anchor->tp_lock);
    ov_free(anchor);
    ov_thread_pool = nullptr;
}

ov_job_notify_t *ov_job_create_notify(void)
{
    ov_job_notify_t *jn = (ov_job_notify_t *)ov_calloc(1, sizeof(ov_job_notify_t));
    if (!jn)
        return nullptr;
    int rc = ov_init_lock(&jn->jn_lock);
    if (rc != 0) {
        OV_ERROR(rc, "cannot initialize lock");
        ov_free(jn);
        return nullptr;
    }
    rc = ov_init_cv(&jn->jn_cv);
    if (rc != 0) {
        OV_ERROR(rc, "cannot initialize condition variable");
        ov_deinit_lock(&jn->jn_lock);
        ov_free(jn);
        return nullptr;
    }
    return jn;
}

void ov_wait_job_completion(ov_job_notify_t *jn)
{
    if (!jn)
        return;
    ov_lock(&jn->jn_lock);
    while (!jn->jn_done)
        ov_cv_wait(&jn->jn_cv, &jn->jn_lock);
    ov_unlock(&jn->jn_lock);
}

void ov_signal_job_completion(ov_job_notify_t *jn)
{
    if (!jn)
        return;
    ov_lock(&jn->jn_lock);
    jn->jn_done = 1;
    ov_cv_signal(&jn->jn_cv);
    ov_unlock(&jn->jn_lock);
}

void ov_job_destroy_notify(ov_job_notify_t *jn)
{
    if (!jn)
        return;
    ov_deinit_cv(&jn->jn_cv);
    ov_deinit_lock(&jn->jn_lock);
    ov_free(jn);
}
