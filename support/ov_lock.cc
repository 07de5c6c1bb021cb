/*
 * Wraps pthread mutexes, read-write locks and condition variables, and keeps in each lock the time
 * it was taken and how long that took. The timed calls read the clock around the pthread call and
 * hand both times to ov_lock_note_acquired; the timed unlocks compare the stored stamp with the
 * current time. Either side logs a warning when its limit is exceeded. The statistics are accessed
 * through relaxed atomics because shared holders of one lock may update them at the same time.
 */
#include "ov_lock.h"

#include <atomic>
#include <cstring>

#include "ov_logging_common.h"
#include "ov_sys.h"

std::atomic<ov_s32> ov_prof_level{0};

void ov_set_profile_level(ov_s32 level)
{
    ov_prof_level.store(level, std::memory_order_relaxed);
    OV_INFO("orvane profile level set to %d", level);
}

namespace {

template <typename T>
void store_relaxed(T &word, T value)
{
    std::atomic_ref<T>(word).store(value, std::memory_order_relaxed);
}

template <typename T>
T load_relaxed(const T &word)
{
    // The const_cast only satisfies atomic_ref, which is given a non-const type here; the word is
    // not written.
    return std::atomic_ref<T>(const_cast<T &>(word)).load(std::memory_order_relaxed);
}

void store_time(ov_lock_stat_t *st, const ov_timespec &ts)
{
    store_relaxed(st->lst_acquired.tv_sec, ts.tv_sec);
    store_relaxed(st->lst_acquired.tv_nsec, ts.tv_nsec);
}

ov_timespec raw_now()
{
    ov_timespec now;
    ov_clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return now;
}

// Whole microseconds from a to b, never negative.
ov_u64 usec_between(const ov_timespec &a, const ov_timespec &b)
{
    // The nanosecond part may be negative and is made up by the seconds: from 1 s 999999000 ns to
    // 2 s 1000 ns is 1000000 - 999998 = 2 usec.
    ov_s64 d = ((ov_s64)b.tv_sec - (ov_s64)a.tv_sec) * 1000000 +
               ((ov_s64)b.tv_nsec - (ov_s64)a.tv_nsec) / 1000;
    // Another shared holder may store a stamp later than this caller's `now`; without the clamp
    // the difference would wrap to a huge unsigned value.
    return d < 0 ? 0 : (ov_u64)d;
}

}  // namespace

void ov_lock_stamp(ov_lock_stat_t *st) { store_time(st, raw_now()); }

ov_timespec ov_lock_acquired_at(const ov_lock_stat_t *st)
{
    ov_timespec ts;
    ts.tv_sec = load_relaxed(st->lst_acquired.tv_sec);
    ts.tv_nsec = load_relaxed(st->lst_acquired.tv_nsec);
    return ts;
}

ov_u64 ov_lock_acq_usecs(const ov_lock_stat_t *st) { return load_relaxed(st->lst_acq_usecs); }

void ov_lock_note_acquired(const void *lock, ov_lock_stat_t *st, const ov_timespec *start,
                           const ov_timespec *now)
{
    // The hold counts from the start of the attempt.
    ov_u64 waited = usec_between(*start, *now);
    store_time(st, *start);
    store_relaxed(st->lst_acq_usecs, waited);
    if (waited > OV_LOCK_SLOW_ACQ_USECS)
        OV_WARN("Lock acqusition %p took %llu usec", lock, (unsigned long long)waited);
}

void ov_lock_note_release(const void *lock, ov_lock_stat_t *st, const ov_timespec *now)
{
    // The wait is part of this figure: 300 usec of waiting and 200 of work count as 500. Under a
    // shared lock the stamp is that of whichever holder stored it last.
    ov_u64 held = usec_between(ov_lock_acquired_at(st), *now);
    if (held > OV_LOCK_LONG_HOLD_USECS)
        OV_WARN("Lock held %p for %llu usec", lock, (unsigned long long)held);
}

// The calls below are where the annotated locks meet the system calls the
// analysis knows nothing of: they are the definition of taking and releasing.

int ov_init_lock(ov_lock_t *lock)
{
    // Plain writes, so initialisation must be finished before another thread can reach the lock.
    memset(&lock->lck_stat, 0, sizeof(lock->lck_stat));
    return pthread_mutex_init(&lock->lck_lock, nullptr);
}

int ov_deinit_lock(ov_lock_t *lock) { return pthread_mutex_destroy(&lock->lck_lock); }

int ov_lock_timed(ov_lock_t *lock) NO_THREAD_SAFETY_ANALYSIS
{
    ov_timespec start = raw_now();
    int rc = pthread_mutex_lock(&lock->lck_lock);
    if (rc != 0)
        return rc;
    ov_timespec now = raw_now();
    // Runs only once the lock is held; a failed attempt leaves the statistics of the current
    // holder alone.
    ov_lock_note_acquired(lock, &lock->lck_stat, &start, &now);
    return 0;
}

int ov_unlock_timed(ov_lock_t *lock) NO_THREAD_SAFETY_ANALYSIS
{
    ov_timespec now = raw_now();
    // Must come before the unlock: afterwards the next owner may already have replaced the stamp.
    ov_lock_note_release(lock, &lock->lck_stat, &now);
    return pthread_mutex_unlock(&lock->lck_lock);
}

int ov_trylock(ov_lock_t *lock) NO_THREAD_SAFETY_ANALYSIS
{
    int rc = pthread_mutex_trylock(&lock->lck_lock);
    // An attempt that does not wait has no waiting time to record, so lst_acq_usecs keeps the
    // value of an earlier timed acquisition.
    if (rc == 0)
        ov_lock_stamp(&lock->lck_stat);
    return rc;
}

int ov_init_rwlock(ov_rwlock_t *lock)
{
    memset(&lock->lck_stat, 0, sizeof(lock->lck_stat));
    return pthread_rwlock_init(&lock->lck_lock, nullptr);
}

int ov_deinit_rwlock(ov_rwlock_t *lock) { return pthread_rwlock_destroy(&lock->lck_lock); }

int ov_rwlock_excl_timed(ov_rwlock_t *lock) NO_THREAD_SAFETY_ANALYSIS
{
    ov_timespec start = raw_now();
    int rc = pthread_rwlock_wrlock(&lock->lck_lock);
    if (rc != 0)
        return rc;
    ov_timespec now = raw_now();
    ov_lock_note_acquired(lock, &lock->lck_stat, &start, &now);
    return 0;
}

int ov_rwlock_shared_timed(ov_rwlock_t *lock) NO_THREAD_SAFETY_ANALYSIS
{
    ov_timespec start = raw_now();
    int rc = pthread_rwlock_rdlock(&lock->lck_lock);
    if (rc != 0)
        return rc;
    ov_timespec now = raw_now();
    ov_lock_note_acquired(lock, &lock->lck_stat, &start, &now);
    return 0;
}

// Serves exclusive and shared holders alike, as pthread_rwlock_unlock does.
int ov_rwunlock_timed(ov_rwlock_t *lock) NO_THREAD_SAFETY_ANALYSIS
{
    ov_timespec now = raw_now();
    ov_lock_note_release(lock, &lock->lck_stat, &now);
    return pthread_rwlock_unlock(&lock->lck_lock);
}

int ov_rwlock_tryexcl(ov_rwlock_t *lock) NO_THREAD_SAFETY_ANALYSIS
{
    int rc = pthread_rwlock_trywrlock(&lock->lck_lock);
    if (rc == 0)
        ov_lock_stamp(&lock->lck_stat);
    return rc;
}

int ov_init_cv(ov_cv_t *cv) { return pthread_cond_init(cv, nullptr); }
int ov_deinit_cv(ov_cv_t *cv) { return pthread_cond_destroy(cv); }
int ov_cv_signal(ov_cv_t *cv) { return pthread_cond_signal(cv); }
int ov_cv_broadcast(ov_cv_t *cv) { return pthread_cond_broadcast(cv); }

int ov_cv_wait(ov_cv_t *cv, ov_lock_t *lock)
{
    int rc = pthread_cond_wait(cv, &lock->lck_lock);
    // The wait gave up the mutex and took it again, so the hold starts afresh here; otherwise the
    // time asleep would count as holding at the next timed unlock.
    ov_lock_stamp(&lock->lck_stat);
    return rc;
}

// The condition variable is created with default attributes, so `deadline` is an absolute
// CLOCK_REALTIME time, not one on the raw monotonic clock of the stamps. The mutex is held again
// after a timeout too, hence the stamp whatever rc says.
int ov_cv_timedwait(ov_cv_t *cv, ov_lock_t *lock, const ov_timespec *deadline)
{
    int rc = pthread_cond_timedwait(cv, &lock->lck_lock, deadline);
    ov_lock_stamp(&lock->lck_stat);
    return rc;
}
