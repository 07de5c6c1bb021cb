/*
 * Drives the profiled mutex, read-write lock, condition variable and scope guards, and checks what
 * they write to the log and to the timing record kept in each lock. A wait above 1000 usec is
 * reported at acquisition and a hold above 1000000 usec at release; the blocking calls measure
 * only with ov_prof_level above 2. That level is one global, so tests that depend on it set it
 * through ProfLevel. Instead of sleeping through a long hold, tests take the lock, move
 * lst_acquired into the past and then release.
 */
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hv_logcapture.h"
#include "ov_lock.h"
#include "ov_sys.h"

namespace {

using hvtest::LogCapture;

// Sets the global level for one scope. The old value is read in the initializer, before the body
// stores the new one, and the destructor restores it even when an ASSERT leaves the test early.
class ProfLevel {
public:
    explicit ProfLevel(int level) : saved_(ov_prof_level.load()) { ov_prof_level.store(level); }
    ~ProfLevel() { ov_prof_level.store(saved_); }

private:
    int saved_;
};

std::string addr(const void *p)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

// Must use the clock that the lock code stamps with, since tests both compare stamps to this value
// and write it into lst_acquired.
ov_timespec raw_now()
{
    ov_timespec ts;
    ov_clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return ts;
}

// Shifts ts by usec, which may be negative, and keeps tv_nsec in 0 to 999999999. For {10,
// 300000000} and -2000000 usec, ns is -1700000000; the division adds -1 to tv_sec and the
// remainder is -700000000, which the last step turns into 300000000 and one second less, giving
// {8, 300000000}.
ov_timespec plus_usec(ov_timespec ts, long long usec, long extra_nsec = 0)
{
    long long ns = (long long)ts.tv_nsec + usec * 1000 + extra_nsec;
    ts.tv_sec += ns / 1000000000;
    ts.tv_nsec = ns % 1000000000;
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000;
        ts.tv_sec--;
    }
    return ts;
}

// Microseconds from a to b, negative when b is earlier. From {1, 900000000} to {2, 100000000} it
// is 1000000 - 800000 = 200000.
long long usec_diff(const ov_timespec &a, const ov_timespec &b)
{
    return ((long long)b.tv_sec - a.tv_sec) * 1000000 + ((long long)b.tv_nsec - a.tv_nsec) / 1000;
}

TEST(LockTiming, AcquisitionThreshold)
{
    // The limit is exclusive: 1000 usec passes in silence and 1001 warns.
    struct Case {
        long long usec;
        long extra_nsec;
        unsigned long long recorded;
        bool warned;
    } cases[] = {
        {0, 0, 0, false},         {1000, 0, 1000, false},
        {1000, 999, 1000, false},  // partial microseconds are dropped
        {1001, 0, 1001, true},    {250000, 0, 250000, true},
        {-5, 0, 0, false},  // never negative
    };
    // One record serves the whole table, so the last case has to overwrite the 250000 before it
    // with 0.
    ov_lock_stat_t st{};
    int object;
    for (const Case &c : cases) {
        LogCapture log;
        ov_timespec start{100, 500000000};
        ov_timespec now = plus_usec(start, c.usec, c.extra_nsec);
        ov_lock_note_acquired(&object, &st, &start, &now);
        EXPECT_EQ(ov_lock_acq_usecs(&st), c.recorded) << c.usec;
        ov_timespec at = ov_lock_acquired_at(&st);
        EXPECT_EQ(at.tv_sec, start.tv_sec);
        EXPECT_EQ(at.tv_nsec, start.tv_nsec);
        std::string line =
            "Lock acqusition " + addr(&object) + " took " + std::to_string(c.recorded) + " usec";
        EXPECT_EQ(log.has(line), c.warned) << c.usec << "\n" << log.text();
    }
}

TEST(LockTiming, HoldThreshold)
{
    struct Case {
        long long usec;
        bool warned;
    } cases[] = {{0, false}, {999999, false}, {1000000, false}, {1000001, true}, {5000000, true}};
    int object;
    for (const Case &c : cases) {
        LogCapture log;
        ov_lock_stat_t st{};
        st.lst_acquired = {200, 0};
        ov_timespec now = plus_usec(st.lst_acquired, c.usec);
        ov_lock_note_release(&object, &st, &now);
        std::string line =
            "Lock held " + addr(&object) + " for " + std::to_string(c.usec) + " usec";
        EXPECT_EQ(log.has(line), c.warned) << c.usec << "\n" << log.text();
        // The bare prefix also catches a warning with a wrong address or duration in the cases
        // that must stay silent.
        EXPECT_EQ(log.has("Lock held"), c.warned);
    }
}

// One lock flavour under test: how to take it exclusively from a helper
// thread, how to take it the timed way, and how to release.
struct Flavour {
    const char *name;
    // The void pointers hide the lock type, so one test body serves the mutex and the read-write
    // lock. What make returns belongs to the caller until it goes to destroy of the same entry.
    std::function<void *()> make;
    std::function<void(void *)> destroy;
    // Implemented with direct pthread calls, so the helper thread leaves the timing record alone
    // and changes to it come from take and give.
    std::function<void(void *)> hold;     // exclusive, untimed
    std::function<void(void *)> release;  // for the holder
    std::function<int(void *)> take;      // the operation under test
    std::function<int(void *)> give;
    std::function<ov_lock_stat_t *(void *)> stat;
};

std::vector<Flavour> flavours()
{
    auto mk = [] {
        auto *l = new ov_lock_t;
        ov_init_lock(l);
        return (void *)l;
    };
    auto mkrw = [] {
        auto *l = new ov_rwlock_t;
        ov_init_rwlock(l);
        return (void *)l;
    };
    auto del = [](void *p) {
        ov_deinit_lock((ov_lock_t *)p);
        delete (ov_lock_t *)p;
    };
    auto delrw = [](void *p) {
        ov_deinit_rwlock((ov_rwlock_t *)p);
        delete (ov_rwlock_t *)p;
    };
    auto hold = [](void *p) { pthread_mutex_lock(&((ov_lock_t *)p)->lck_lock); };
    auto rel = [](void *p) { pthread_mutex_unlock(&((ov_lock_t *)p)->lck_lock); };
    auto holdrw = [](void *p) { pthread_rwlock_wrlock(&((ov_rwlock_t *)p)->lck_lock); };
    auto relrw = [](void *p) { pthread_rwlock_unlock(&((ov_rwlock_t *)p)->lck_lock); };
    auto st = [](void *p) { return &((ov_lock_t *)p)->lck_stat; };
    auto strw = [](void *p) { return &((ov_rwlock_t *)p)->lck_stat; };
    // The two rw entries differ in take alone. Both are held back by holdrw's write lock, since a
    // shared request has to wait for a writer too.
    return {
        {"mutex", mk, del, hold, rel, [](void *p) { return ov_lock((ov_lock_t *)p); },
         [](void *p) { return ov_unlock((ov_lock_t *)p); }, st},
        {"rw-excl", mkrw, delrw, holdrw, relrw,
         [](void *p) { return ov_rwlock_excl((ov_rwlock_t *)p); },
         [](void *p) { return ov_rwunlock((ov_rwlock_t *)p); }, strw},
        {"rw-shared", mkrw, delrw, holdrw, relrw,
         [](void *p) { return ov_rwlock_shared((ov_rwlock_t *)p); },
         [](void *p) { return ov_rwunlock((ov_rwlock_t *)p); }, strw},
    };
}

TEST(LockTiming, ContendedAcquisitionIsReportedOnlyAboveLevelTwo)
{
    for (const Flavour &f : flavours()) {
        for (int level : {0, 2, 3}) {
            SCOPED_TRACE(std::string(f.name) + " level " + std::to_string(level));
            ProfLevel pl(level);
            void *lock = f.make();
            ov_lock_stat_t *st = f.stat(lock);
            st->lst_acquired = {7, 7};
            st->lst_acq_usecs = 7;

            std::atomic<bool> held{false};
            std::thread holder([&] {
                f.hold(lock);
                // Set after the lock is owned, so the main thread, which spins on it, starts its
                // take against a held lock and waits for most of the 50 ms.
                held = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                f.release(lock);
            });
            while (!held)
                std::this_thread::yield();
            LogCapture log;
            // Taken just before the attempt. A stamp made at the end of the wait would lie about
            // 50000 usec after it and fail the 20000 limit below.
            ov_timespec before = raw_now();
            ASSERT_EQ(f.take(lock), 0);
            ASSERT_EQ(f.give(lock), 0);
            holder.join();

            bool warned = log.has("Lock acqusition " + addr(lock) + " took ");
            if (level > 2) {
                EXPECT_TRUE(warned) << log.text();
                EXPECT_GT(ov_lock_acq_usecs(st), 1000u);
                // The hold counts from the start of the attempt.
                ov_timespec at = ov_lock_acquired_at(st);
                EXPECT_GE(usec_diff(before, at), 0);
                EXPECT_LT(usec_diff(before, at), 20000);
            } else {
                EXPECT_FALSE(warned) << log.text();
                // Nothing measured: the record is untouched.
                EXPECT_EQ(st->lst_acquired.tv_sec, 7);
                EXPECT_EQ(st->lst_acquired.tv_nsec, 7);
                EXPECT_EQ(st->lst_acq_usecs, 7u);
            }
            EXPECT_FALSE(log.has("Lock held"));
            f.destroy(lock);
        }
    }
}

TEST(LockTiming, LongHoldIsReportedAtRelease)
{
    ProfLevel pl(3);
    for (const Flavour &f : flavours()) {
        for (long long back_usec : {500000LL, 2000000LL}) {
            SCOPED_TRACE(std::string(f.name) + " " + std::to_string(back_usec));
            void *lock = f.make();
            ASSERT_EQ(f.take(lock), 0);
            // Has to follow take(), which writes its own stamp at level 3. 2000000 usec back is
            // over the limit, 500000 is under it.
            f.stat(lock)->lst_acquired = plus_usec(raw_now(), -back_usec);
            LogCapture log;
            ASSERT_EQ(f.give(lock), 0);
            // Real time is added to the moved start, so the exact duration isn't known and the
            // match stops before it.
            EXPECT_EQ(log.has("Lock held " + addr(lock) + " for "), back_usec > 1000000)
                << log.text();
            f.destroy(lock);
        }
    }
}

TEST(LockTiming, TryLocksStampTheHoldStartAtAnyLevel)
{
    struct Try {
        const char *name;
        bool rw;
    } tries[] = {{"trylock", false}, {"tryexcl", true}};
    for (const Try &t : tries) {
        for (int level : {0, 3}) {
            SCOPED_TRACE(std::string(t.name) + " level " + std::to_string(level));
            ProfLevel pl(level);
            ov_lock_t m;
            ov_rwlock_t rw;
            ov_init_lock(&m);
            ov_init_rwlock(&rw);
            ov_lock_stat_t *st = t.rw ? &rw.lck_stat : &m.lck_stat;
            st->lst_acquired = {1, 0};  // a hold start long past

            LogCapture log;
            ASSERT_EQ(t.rw ? ov_rwlock_tryexcl(&rw) : ov_trylock(&m), 0);
            ov_timespec at = ov_lock_acquired_at(st);
            EXPECT_LT(std::llabs(usec_diff(at, raw_now())), 1000000);

            // Held by us: a second try fails and leaves the stamp alone.
            st->lst_acquired = {2, 0};
            std::thread other(
                [&] { EXPECT_EQ(t.rw ? ov_rwlock_tryexcl(&rw) : ov_trylock(&m), EBUSY); });
            other.join();
            EXPECT_EQ(st->lst_acquired.tv_sec, 2);
            // Puts the real stamp back; with {2, 0} the release at level 3 would report a long
            // hold.
            st->lst_acquired = at;

            ASSERT_EQ(t.rw ? ov_rwunlock(&rw) : ov_unlock(&m), 0);
            EXPECT_FALSE(log.has("Lock held")) << log.text();
            ov_deinit_lock(&m);
            ov_deinit_rwlock(&rw);
        }
    }
}

TEST(LockTiming, ConditionWaitRestartsTheHold)
{
    ProfLevel pl(3);
    ov_lock_t m;
    ov_cv_t cv;
    ov_init_lock(&m);
    ov_init_cv(&cv);

    // A timed wait that runs out.
    ASSERT_EQ(ov_lock(&m), 0);
    m.lck_stat.lst_acquired = plus_usec(raw_now(), -3000000);
    ov_timespec deadline;
    // The deadline is an absolute time on the realtime clock, while the stamps use the raw
    // monotonic one; the two can't be mixed.
    ov_clock_gettime(CLOCK_REALTIME, &deadline);
    deadline = plus_usec(deadline, 20000);
    EXPECT_EQ(ov_cv_timedwait(&cv, &m, &deadline), ETIMEDOUT);
    // The start was 3 s back, so a value within 0.5 s of now shows that the wait set a new one.
    EXPECT_LT(std::llabs(usec_diff(ov_lock_acquired_at(&m.lck_stat), raw_now())), 500000);
    {
        LogCapture log;
        ASSERT_EQ(ov_unlock(&m), 0);
        EXPECT_FALSE(log.has("Lock held")) << log.text();
    }

    // A plain wait woken by another thread.
    bool ready = false;
    ASSERT_EQ(ov_lock(&m), 0);
    m.lck_stat.lst_acquired = plus_usec(raw_now(), -3000000);
    // The waker can't get m until ov_cv_wait() lets go of it, so ready is still false at the first
    // test and at least one wait takes place. The loop covers a wakeup without a signal.
    std::thread waker([&] {
        ov_lock(&m);
        ready = true;
        ov_cv_signal(&cv);
        ov_unlock(&m);
    });
    while (!ready)
        ASSERT_EQ(ov_cv_wait(&cv, &m), 0);
    EXPECT_LT(std::llabs(usec_diff(ov_lock_acquired_at(&m.lck_stat), raw_now())), 500000);
    {
        LogCapture log;
        ASSERT_EQ(ov_unlock(&m), 0);
        EXPECT_FALSE(log.has("Lock held")) << log.text();
    }
    waker.join();

    // Without a wait the same hold is reported.
    ASSERT_EQ(ov_lock(&m), 0);
    // The control case: it shows that the silence above comes from the wait and not from a lost
    // report.
    m.lck_stat.lst_acquired = plus_usec(raw_now(), -3000000);
    {
        LogCapture log;
        ASSERT_EQ(ov_unlock(&m), 0);
        EXPECT_TRUE(log.has("Lock held")) << log.text();
    }
    ov_deinit_cv(&cv);
    ov_deinit_lock(&m);
}

TEST(LockTiming, SettingTheLevelIsLogged)
{
    ProfLevel pl(0);
    LogCapture log;
    ov_set_profile_level(3);
    EXPECT_EQ(ov_prof_level.load(), 3);
    EXPECT_TRUE(log.has("orvane profile level set to 3")) << log.text();
}

// Shared holders write the timing record together; the lock itself must
// still keep writers out.
TEST(RwLock, SharedHoldersAndWritersUnderProfiling)
{
    ProfLevel pl(3);
    ov_rwlock_t rw;
    ov_init_rwlock(&rw);
    // Plain variables guarded by rw alone. The writer raises a first and b second, so a reader let
    // in between sees them differ by one.
    long a = 0, b = 0;
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; i++) {
                ov_rwlock_shared(&rw);
                if (a != b)
                    torn++;
                ov_rwunlock(&rw);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; i++) {
            ov_rwlock_excl(&rw);
            a++;
            b++;
            ov_rwunlock(&rw);
        }
    });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(a, 2000);
    ov_deinit_rwlock(&rw);
}

// Whether another thread could take the lock exclusively at this moment.
bool free_for_other_thread(ov_lock_t *l)
{
    bool got = false;
    std::thread([&] {
        if (ov_trylock(l) == 0) {
            got = true;
            ov_unlock(l);
        }
    }).join();
    return got;
}

// An exclusive try fails against a reader as well as a writer, so this overload also detects a
// lock held by a ReadGuard.
bool free_for_other_thread(ov_rwlock_t *l)
{
    bool got = false;
    std::thread([&] {
        if (ov_rwlock_tryexcl(l) == 0) {
            got = true;
            ov_rwunlock(l);
        }
    }).join();
    return got;
}

// Each guard holds its lock to the end of its scope, or until unlock(), and
// releases it exactly once.
template <typename Guard, typename Lock>
void check_guard_scope(Lock *l)
{
    {
        Guard g(l);
        EXPECT_EQ(g.error(), 0);
        EXPECT_FALSE(free_for_other_thread(l));
    }
    EXPECT_TRUE(free_for_other_thread(l));
    {
        Guard g(l);
        g.unlock();
        EXPECT_TRUE(free_for_other_thread(l));
        // The destructor makes a third attempt at the end of the scope. Unlocking a pthread lock
        // that isn't held is undefined, so the guard has to remember that it already let go.
        g.unlock();  // a second early release does nothing
    }
    // Released once only: the lock is still usable in both ways.
    EXPECT_TRUE(free_for_other_thread(l));
    {
        Guard g(l);
        EXPECT_FALSE(free_for_other_thread(l));
    }
    EXPECT_TRUE(free_for_other_thread(l));
}

TEST(LockGuards, HoldToTheEndOfTheScopeOrAnEarlyUnlock)
{
    ov_lock_t m;
    ASSERT_EQ(ov_init_lock(&m), 0);
    {
        SCOPED_TRACE("LockGuard");
        check_guard_scope<ov::LockGuard>(&m);
    }
    ov_deinit_lock(&m);

    ov_rwlock_t rw;
    ASSERT_EQ(ov_init_rwlock(&rw), 0);
    {
        SCOPED_TRACE("WriteGuard");
        check_guard_scope<ov::WriteGuard>(&rw);
    }
    {
        SCOPED_TRACE("ReadGuard");
        check_guard_scope<ov::ReadGuard>(&rw);
    }
    ov_deinit_rwlock(&rw);
}

// Two threads, one after the other, hold the same two locks named in
// opposite orders, as two transactions reused from the free list fold into
// each other: the pair is taken in one order, so ThreadSanitizer's lock
// graph has no cycle, and both are free again after each hold.
TEST(LockGuards, APairIsTakenInOneOrderWhateverTheOrderOfItsNames)
{
    ov_lock_t a, b;
    ASSERT_EQ(ov_init_lock(&a), 0);
    ASSERT_EQ(ov_init_lock(&b), 0);
    auto hold = [](ov_lock_t *x, ov_lock_t *y) {
        ov::LockPairGuard g(x, y);
        EXPECT_FALSE(free_for_other_thread(x));
        EXPECT_FALSE(free_for_other_thread(y));
    };
    // Joined before the next thread starts, so the two holds can't deadlock even with a wrong
    // order. A plain run checks the hold and the release; the order shows under ThreadSanitizer.
    std::thread(hold, &a, &b).join();
    std::thread(hold, &b, &a).join();
    EXPECT_TRUE(free_for_other_thread(&a));
    EXPECT_TRUE(free_for_other_thread(&b));
    ov_deinit_lock(&a);
    ov_deinit_lock(&b);
}

// A transaction folding into one that shares its queue names one lock
// twice; the guard must not wait on itself. The hold runs on its own thread
// so that a guard that does wait fails this case instead of hanging it.
TEST(LockGuards, APairNamingOneLockTwiceTakesItOnce)
{
    // Static because a detached thread may still use it after the test has returned; the promise
    // is shared for the same reason.
    static ov_lock_t a;
    ASSERT_EQ(ov_init_lock(&a), 0);
    auto held = std::make_shared<std::promise<bool>>();
    std::future<bool> done = held->get_future();
    std::thread t([held] {
        ov::LockPairGuard g(&a, &a);
        held->set_value(!free_for_other_thread(&a));
    });
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Joining would hang on the stuck thread, and destroying a joinable std::thread ends the
        // process.
        t.detach();
        FAIL() << "the guard waits on the lock it holds";
    }
    // The promise is set inside the guard's scope, so done can be ready while a is still held.
    // Joining first makes sure the guard has released it before the probe below.
    t.join();
    EXPECT_TRUE(done.get());
    EXPECT_TRUE(free_for_other_thread(&a));
    ov_deinit_lock(&a);
}

TEST(LockGuards, ReadGuardsShareAndKeepWritersOut)
{
    ov_rwlock_t rw;
    ASSERT_EQ(ov_init_rwlock(&rw), 0);
    ov::ReadGuard mine(&rw);
    bool shared = false;
    // theirs goes out of scope before join() returns, so the failed probe below is due to mine
    // alone.
    std::thread([&] {
        ov::ReadGuard theirs(&rw);
        shared = theirs.error() == 0;
    }).join();
    EXPECT_TRUE(shared);
    EXPECT_FALSE(free_for_other_thread(&rw));
    mine.unlock();
    EXPECT_TRUE(free_for_other_thread(&rw));
    ov_deinit_rwlock(&rw);
}

// Guards take and release through the timed calls: a slow acquisition and a
// long hold are reported as for the plain calls.
TEST(LockGuards, AreTimedLikeThePlainCalls)
{
    ProfLevel pl(3);
    ov_lock_t m;
    ASSERT_EQ(ov_init_lock(&m), 0);
    std::atomic<bool> held{false};
    std::thread holder([&] {
        ov_lock(&m);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ov_unlock(&m);
    });
    while (!held)
        std::this_thread::yield();
    LogCapture log;
    {
        ov::LockGuard g(&m);
        EXPECT_TRUE(log.has("Lock acqusition " + addr(&m) + " took ")) << log.text();
        // g's destructor releases at the closing brace and finds a start 2 s back.
        m.lck_stat.lst_acquired = plus_usec(raw_now(), -2000000);
    }
    holder.join();
    EXPECT_TRUE(log.has("Lock held " + addr(&m) + " for ")) << log.text();
    ov_deinit_lock(&m);

    ov_rwlock_t rw;
    ASSERT_EQ(ov_init_rwlock(&rw), 0);
    for (bool excl : {false, true}) {
        SCOPED_TRACE(excl ? "WriteGuard" : "ReadGuard");
        // A fresh capture per guard, since both rounds log the same address and the first report
        // would satisfy the second check.
        LogCapture hold_log;
        if (excl) {
            ov::WriteGuard g(&rw);
            rw.lck_stat.lst_acquired = plus_usec(raw_now(), -2000000);
        } else {
            ov::ReadGuard g(&rw);
            rw.lck_stat.lst_acquired = plus_usec(raw_now(), -2000000);
        }
        EXPECT_TRUE(hold_log.has("Lock held " + addr(&rw) + " for ")) << hold_log.text();
    }
    ov_deinit_rwlock(&rw);
}

}  // namespace
