// Mutex, read-write lock and condition variable of the engine.
//
// Each lock carries a small timing record. While the process-wide profiling
// level is above 2, taking a lock measures how long the caller waited and
// releasing it measures how long it was held; slow acquisitions (over 1 ms)
// and long holds (over 1 s) are logged as warnings. At lower levels the
// acquisition and release paths are one system call and one integer
// comparison: no clock is read.
//
// Try-locks and condition-variable wake-ups always stamp the hold start, so a
// hold is measured from the moment the mutex was really taken, whatever the
// level was then.
//
// The timing record is written by the holder only; shared holders of a
// read-write lock may write it together, so every word is stored with a
// relaxed atomic store and the record is an approximation.
#pragma once

#include <atomic>
#include <functional>
#include <pthread.h>

#include "ov_thread_annotations.h"
#include "ov_types.h"

typedef struct ov_lock_stat {
    ov_u64 lst_acq_usecs;      // wait of the latest timed acquisition
    ov_timespec lst_acquired;  // raw monotonic time the current hold began
} ov_lock_stat_t;

// Both lock types are capabilities of the thread-safety analysis: fields name
// the lock that guards them with GUARDED_BY, and the calls below say what they
// take and release.
typedef struct CAPABILITY("mutex") ov_lock {
    pthread_mutex_t lck_lock;
    ov_lock_stat_t lck_stat;
} ov_lock_t;

typedef struct CAPABILITY("rwlock") ov_rwlock {
    pthread_rwlock_t lck_lock;
    ov_lock_stat_t lck_stat;
} ov_rwlock_t;

typedef pthread_cond_t ov_cv_t;

// Timing is on while this is above 2. Read without a lock by every lock
// operation; a change takes effect at each thread's next lock operation.
extern std::atomic<ov_s32> ov_prof_level;

// Waits longer than this are reported at acquisition, holds longer than the
// second one at release (microseconds; the limits themselves are not reported).
inline constexpr ov_u64 OV_LOCK_SLOW_ACQ_USECS = 1000;
inline constexpr ov_u64 OV_LOCK_LONG_HOLD_USECS = 1000000;

void ov_set_profile_level(ov_s32 level);

static inline bool ov_lock_timing_on(void)
{
    return ov_prof_level.load(std::memory_order_relaxed) > 2;
}

// The timed halves, out of line. `start` is the clock reading taken before
// the wait began, `now` the reading after the lock was taken (or at release).
// Both record into the lock's timing record and log the warnings.
void ov_lock_note_acquired(const void *lock, ov_lock_stat_t *st, const ov_timespec *start,
                           const ov_timespec *now);
void ov_lock_note_release(const void *lock, ov_lock_stat_t *st, const ov_timespec *now);
// Stamps the start of a hold with the current raw monotonic time.
void ov_lock_stamp(ov_lock_stat_t *st);
// The hold start as stored (relaxed reads of both words).
ov_timespec ov_lock_acquired_at(const ov_lock_stat_t *st);
ov_u64 ov_lock_acq_usecs(const ov_lock_stat_t *st);

int ov_lock_timed(ov_lock_t *lock) ACQUIRE(lock);
int ov_unlock_timed(ov_lock_t *lock) RELEASE(lock);
int ov_rwlock_excl_timed(ov_rwlock_t *lock) ACQUIRE(lock);
int ov_rwlock_shared_timed(ov_rwlock_t *lock) ACQUIRE_SHARED(lock);
int ov_rwunlock_timed(ov_rwlock_t *lock) RELEASE_GENERIC(lock);

int ov_init_lock(ov_lock_t *lock);
int ov_deinit_lock(ov_lock_t *lock);
int ov_trylock(ov_lock_t *lock) TRY_ACQUIRE(0, lock);

static inline int ov_lock(ov_lock_t *lock) ACQUIRE(lock) NO_THREAD_SAFETY_ANALYSIS
{
    if (__builtin_expect(ov_lock_timing_on(), 0))
        return ov_lock_timed(lock);
    return pthread_mutex_lock(&lock->lck_lock);
}

static inline int ov_unlock(ov_lock_t *lock) RELEASE(lock) NO_THREAD_SAFETY_ANALYSIS
{
    if (__builtin_expect(ov_lock_timing_on(), 0))
        return ov_unlock_timed(lock);
    return pthread_mutex_unlock(&lock->lck_lock);
}

int ov_init_rwlock(ov_rwlock_t *lock);
int ov_deinit_rwlock(ov_rwlock_t *lock);
int ov_rwlock_tryexcl(ov_rwlock_t *lock) TRY_ACQUIRE(0, lock);

static inline int ov_rwlock_excl(ov_rwlock_t *lock) ACQUIRE(lock) NO_THREAD_SAFETY_ANALYSIS
{
    if (__builtin_expect(ov_lock_timing_on(), 0))
        return ov_rwlock_excl_timed(lock);
    return pthread_rwlock_wrlock(&lock->lck_lock);
}

static inline int ov_rwlock_shared(ov_rwlock_t *lock) ACQUIRE_SHARED(lock) NO_THREAD_SAFETY_ANALYSIS
{
    if (__builtin_expect(ov_lock_timing_on(), 0))
        return ov_rwlock_shared_timed(lock);
    return pthread_rwlock_rdlock(&lock->lck_lock);
}

static inline int ov_rwunlock(ov_rwlock_t *lock) RELEASE_GENERIC(lock) NO_THREAD_SAFETY_ANALYSIS
{
    if (__builtin_expect(ov_lock_timing_on(), 0))
        return ov_rwunlock_timed(lock);
    return pthread_rwlock_unlock(&lock->lck_lock);
}

int ov_init_cv(ov_cv_t *cv);
int ov_deinit_cv(ov_cv_t *cv);
int ov_cv_signal(ov_cv_t *cv);
int ov_cv_broadcast(ov_cv_t *cv);
// Both waits stamp the lock's hold start once the mutex is held again. The
// deadline is on the real-time clock (default condition attributes). Return 0,
// ETIMEDOUT or the error of the system call.
int ov_cv_wait(ov_cv_t *cv, ov_lock_t *lock) REQUIRES(lock);
int ov_cv_timedwait(ov_cv_t *cv, ov_lock_t *lock, const ov_timespec *deadline) REQUIRES(lock);

namespace ov {

// Scoped holds of the locks above, through the same calls (so timing and
// its warnings are unchanged). A guard whose acquisition failed holds
// nothing: error() returns the system error and the destructor releases
// nothing. unlock() ends the hold early; the destructor then does nothing.
class SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(ov_lock_t *lock) ACQUIRE(lock) : lock_(lock), rc_(ov_lock(lock)) {}
    ~LockGuard() RELEASE() { unlock(); }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

    int error() const { return rc_; }
    void unlock() RELEASE()
    {
        if (rc_ == 0 && lock_ != nullptr)
            ov_unlock(lock_);
        lock_ = nullptr;
    }

private:
    ov_lock_t *lock_;
    int rc_;
};

// Two locks held together, taken lower address first whatever the order of
// the arguments: where the same two locks can meet in either role (objects
// reused from a free list), every holder then takes them in one order. One
// lock given twice is taken once: the locks do not nest, and a second take
// would wait on its own holder for ever.
class SCOPED_CAPABILITY LockPairGuard {
public:
    LockPairGuard(ov_lock_t *a, ov_lock_t *b) ACQUIRE(a, b) NO_THREAD_SAFETY_ANALYSIS
        : first_(std::less<>()(b, a) ? b : a),
          second_(a == b                ? nullptr
                  : std::less<>()(b, a) ? a
                                        : b)
    {
        ov_lock(first_);
        if (second_ != nullptr)
            ov_lock(second_);
    }
    ~LockPairGuard() RELEASE() NO_THREAD_SAFETY_ANALYSIS
    {
        if (second_ != nullptr)
            ov_unlock(second_);
        ov_unlock(first_);
    }
    LockPairGuard(const LockPairGuard &) = delete;
    LockPairGuard &operator=(const LockPairGuard &) = delete;

private:
    ov_lock_t *first_, *second_;
};

class SCOPED_CAPABILITY ReadGuard {
public:
    explicit ReadGuard(ov_rwlock_t *lock) ACQUIRE_SHARED(lock)
        : lock_(lock), rc_(ov_rwlock_shared(lock))
    {}
    ~ReadGuard() RELEASE() { unlock(); }
    ReadGuard(const ReadGuard &) = delete;
    ReadGuard &operator=(const ReadGuard &) = delete;

    int error() const { return rc_; }
    void unlock() RELEASE()
    {
        if (rc_ == 0 && lock_ != nullptr)
            ov_rwunlock(lock_);
        lock_ = nullptr;
    }

private:
    ov_rwlock_t *lock_;
    int rc_;
};

class SCOPED_CAPABILITY WriteGuard {
public:
    explicit WriteGuard(ov_rwlock_t *lock) ACQUIRE(lock) : lock_(lock), rc_(ov_rwlock_excl(lock)) {}
    ~WriteGuard() RELEASE() { unlock(); }
    WriteGuard(const WriteGuard &) = delete;
    WriteGuard &operator=(const WriteGuard &) = delete;

    int error() const { return rc_; }
    void unlock() RELEASE()
    {
        if (rc_ == 0 && lock_ != nullptr)
            ov_rwunlock(lock_);
        lock_ = nullptr;
    }

private:
    ov_rwlock_t *lock_;
    int rc_;
};

}  // namespace ov
