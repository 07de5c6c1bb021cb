/*
 * Exercises a pool of worker threads through its public calls and its internal fields: growth on
 * demand, idle exit, pausing, draining, stopping, aborting, slots, notifiers and the registry of
 * pools. A Tasks deque owns the job bodies; queue passes a Task's address to the pool, and a
 * worker calls it through run_task. Gates hold jobs in place so that counters can be read in a
 * known state, and Background runs calls that may block. The TPool fixture sets up the registry
 * before a test and drains it afterwards. Gates and tasks are mostly locals of a test, so its jobs
 * must be over before it returns.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hv_logcapture.h"
#include "ov_sys.h"
#include "ov_tpool.h"
#include "ov_tpool_int.h"  // white-box: reads the pool's fields

namespace {

using hvtest::eventually;
using hvtest::LogCapture;
using namespace std::chrono_literals;

// A one-way latch that holds jobs until a test releases them. Once open it stays open, so jobs
// that start later pass straight through: with 20 jobs on 2 workers, 18 reach it after the
// release. A test that needs two separate holds uses two gates.
class Gate {
public:
    void open()
    {
        // Setting the flag under the mutex closes the gap between a waiter's check of open_ and
        // its sleep; without it the notification could be missed.
        std::lock_guard<std::mutex> l(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> l(m_);
        // The predicate covers both a gate that is already open and a spurious wake-up.
        cv_.wait(l, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A job body; the test keeps it alive for as long as the pool may run it.
struct Task {
    // Receives the worker's statistics and private slots, either of which may be null.
    std::function<void(void *stats, void *priv)> fn;
};

// Adapts the pool's plain function pointer to a std::function. It borrows the Task and never frees
// it, so one Task can be queued many times and even run on several workers at once. Whatever its
// body shares must therefore be atomic or locked.
void run_task(void *args, void *stats, void *priv) { static_cast<Task *>(args)->fn(stats, priv); }

// Tasks in a deque keep their addresses while more are added.
class Tasks {
public:
    Task *add(std::function<void(void *, void *)> fn)
    {
        // The mutex covers only the growth of the deque. Workers read their Task without it, which
        // works because a Task is not changed once add has returned.
        std::lock_guard<std::mutex> l(m_);
        tasks_.push_back(Task{std::move(fn)});
        return &tasks_.back();
    }
    // Chosen for bodies without parameters, since std::function converts only from callables that
    // fit its signature. The wrapper copies fn and ignores both slot pointers.
    Task *add(std::function<void()> fn)
    {
        return add([fn](void *, void *) { fn(); });
    }

private:
    std::mutex m_;
    std::deque<Task> tasks_;
};

// Returns the pool's own result: 0 when the job was accepted, otherwise an error number such as
// EINVAL or EAGAIN.
int queue(ov_tpool_t *tp, Task *t, ov_job_notify_t *jn = nullptr)
{
    return ov_queue_work(tp, jn, run_task, t);
}

// Reads one counter under the pool's lock. The value can be out of date as soon as the lock is
// released, so tests either hold the pool still with a gate or poll with eventually.
ov_u32 field(ov_tpool_t *tp, ov_u32 ov_tpool_t::*f)
{
    ov_lock(&tp->tp_lock);
    ov_u32 v = tp->*f;
    ov_unlock(&tp->tp_lock);
    return v;
}
// What the pool tells its users.
ov_u32 cur(ov_tpool_t *tp) { return ov_tpool_workers(tp); }
ov_u32 idle(ov_tpool_t *tp) { return ov_tpool_idle_workers(tp); }
ov_u32 qlen(ov_tpool_t *tp) { return ov_tpool_queued(tp); }
ov_u32 flags(ov_tpool_t *tp) { return ov_tpool_flags(tp); }
ov_u32 state(ov_tpool_t *tp) { return field(tp, &ov_tpool_t::tp_state); }
// Compares both counters within one hold of the lock; separate calls to cur and idle could mix two
// moments. A pool without workers also counts as idle, as 0 equals 0.
bool all_idle(ov_tpool_t *tp)
{
    ov_lock(&tp->tp_lock);
    bool v = tp->tp_cur_count == tp->tp_idle_count;
    ov_unlock(&tp->tp_lock);
    return v;
}

std::string thread_name()
{
    // Linux limits a thread name to 15 characters plus the terminator.
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    return buf;
}

// Runs a call on its own thread so that a call that never returns fails the
// test instead of hanging it.
class Background {
public:
    explicit Background(std::function<void()> fn) : done_(std::make_shared<std::atomic<bool>>())
    {
        // The thread captures this shared pointer by value, not the object. A detached thread can
        // thus still set its flag after the Background is gone. The flag is set after fn returns,
        // so seeing it true means the call has finished.
        auto done = done_;
        thread_ = std::thread([done, fn] {
            fn();
            *done = true;
        });
    }
    ~Background()
    {
        // The flag is the thread's last act, so a join here is short. Joining an unfinished call
        // could block forever, hence the detach.
        if (*done_)
            thread_.join();
        else
            thread_.detach();  // stuck for good; the test has failed already
    }
    bool done() const { return *done_; }
    // Running out of time does not stop the call; it goes on in its thread.
    bool wait(std::chrono::milliseconds timeout = 10s)
    {
        return eventually([&] { return done(); }, timeout);
    }

private:
    std::shared_ptr<std::atomic<bool>> done_;
    std::thread thread_;
};

// Aborted pools are never freed; a plain global array (no destructor at
// exit) keeps them reachable for the leak checker.
ov_tpool_t *aborted_pools[4];
int n_aborted = 0;

// Set when a drain never returned. TearDown then skips its own drain, which would block on the
// same pool. Nothing sets it back, so later tests in the process skip that step too.
bool hung = false;

class TPool : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ov_init_tpool(), 0); }
    void TearDown() override
    {
        // Undoes a replaced thread starter even when a failed assertion left the test early.
        ov_tpool_thread_start = saved_start_;
        if (!hung)
            ov_deinit_tpool(OV_TP_DRAIN);
    }

private:
    // Taken when the fixture is built, before the test body can replace the hook.
    ov_thread_start_func_t saved_start_ = ov_tpool_thread_start;
};

TEST_F(TPool, WorkersStartOnDemandUpToTheMaximum)
{
    // The four numbers are the size of a statistics slot, the size of a private slot, and the
    // minimum and maximum number of workers.
    ov_tpool_t *tp = ov_tpool_create("ondemand", nullptr, nullptr, 0, 0, 0, 3);
    ASSERT_NE(tp, nullptr);
    EXPECT_EQ(cur(tp), 0u);  // nothing until the first job

    Tasks tasks;
    Gate gate;
    std::atomic<int> running{0}, peak{0}, ran{0};
    std::mutex m;
    std::set<std::string> names;
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(queue(tp, tasks.add([&] {
                      int now = ++running;
                      int p = peak;
                      // Raises peak to now unless it is already as high. A failed exchange reloads
                      // p: with now at 3 and p at 1, another worker storing 2 makes p 2, and the
                      // next try stores 3.
                      while (now > p && !peak.compare_exchange_weak(p, now)) {
                      }
                      {
                          std::lock_guard<std::mutex> l(m);
                          names.insert(thread_name());
                      }
                      gate.wait();
                      running--;
                      ran++;
                  })),
                  0);
    }
    // Read without waiting: a worker counts from the moment its job is queued, not from when its
    // thread first runs. Five jobs against a maximum of 3 leave 2 queued.
    EXPECT_EQ(cur(tp), 3u);
    ASSERT_TRUE(eventually([&] { return running == 3; }));
    EXPECT_EQ(qlen(tp), 2u);
    gate.open();
    ASSERT_TRUE(eventually([&] { return ran == 5; }));
    EXPECT_EQ(peak.load(), 3);
    // A set with a single entry shows that the workers all carry the pool's name.
    EXPECT_EQ(names, std::set<std::string>{"ondemand"});
    ov_destroy_tpool(tp, OV_TP_STOP);
}

TEST_F(TPool, IdleWorkersEndDownToTheMinimum)
{
    ov_tpool_t *keep1 = ov_tpool_create("keep1", nullptr, nullptr, 0, 0, 1, 4);
    ov_tpool_t *keep0 = ov_tpool_create("keep0", nullptr, nullptr, 0, 0, 0, 1);
    ASSERT_TRUE(keep1 && keep0);
    Tasks tasks;
    Gate gate;
    std::atomic<int> started{0}, ran{0};
    Task *blocker = tasks.add([&] {
        started++;
        gate.wait();
        ran++;
    });
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(queue(keep1, blocker), 0);
    ASSERT_EQ(queue(keep0, blocker), 0);
    // Four jobs on keep1 and one on keep0 bring both pools to their maximum.
    ASSERT_TRUE(eventually([&] { return started == 5; }));
    EXPECT_EQ(cur(keep1), 4u);

    auto t0 = std::chrono::steady_clock::now();
    gate.open();
    ASSERT_TRUE(eventually([&] { return ran == 5; }));
    // An idle wait lasts at least one second.
    ov_u32 early1 = cur(keep1), early0 = cur(keep0);
    // The clock is read after the counters, so less than 800 ms here proves that they were sampled
    // within the one-second idle wait. A slow machine skips the check instead of failing it.
    if (std::chrono::steady_clock::now() - t0 < 800ms) {
        EXPECT_EQ(early1, 4u);
        EXPECT_EQ(early0, 1u);
    }
    ASSERT_TRUE(eventually([&] { return cur(keep1) == 1 && cur(keep0) == 0; }, 6s));
    // And no further: the minimum stays.
    EXPECT_EQ(cur(keep1), 1u);

    // The next job starts a new worker.
    std::atomic<bool> again{false};
    // keep0 has no worker left at this point, so queuing has to start one, and it counts at once.
    ASSERT_EQ(queue(keep0, tasks.add([&] { again = true; })), 0);
    EXPECT_EQ(cur(keep0), 1u);
    ASSERT_TRUE(eventually([&] { return again.load(); }));
    ov_destroy_tpool(keep1, OV_TP_STOP);
    ov_destroy_tpool(keep0, OV_TP_STOP);
}

TEST_F(TPool, PauseQuiesceShrinkAndResume)
{
    ov_tpool_t *tp = ov_tpool_create("pausing", nullptr, nullptr, 0, 0, 2, 5);
    ASSERT_NE(tp, nullptr);
    Tasks tasks;
    Gate gate;
    std::atomic<int> started{0};
    Task *blocker = tasks.add([&] {
        started++;
        gate.wait();
    });
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(queue(tp, blocker), 0);
    ASSERT_TRUE(eventually([&] { return started == 5; }));

    LogCapture log;
    // The call pauses the pool and returns when the running jobs are over. It does not empty the
    // queue, which is why the job added below stays behind.
    Background quiesce([&] { ov_tpool_drain_wait(tp); });
    ASSERT_TRUE(eventually([&] { return ov_tpool_is_paused(tp) == 1; }));
    std::atomic<bool> held_back{false};
    ASSERT_EQ(queue(tp, tasks.add([&] { held_back = true; })), 0);
    // Gives a call that wrongly returns early the time to do so before the check.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(quiesce.done());  // five jobs still run

    gate.open();
    ASSERT_TRUE(quiesce.wait());
    EXPECT_TRUE(all_idle(tp));
    // Paused workers above the minimum end; the queued job waits.
    ASSERT_TRUE(eventually([&] { return cur(tp) == 2; }, 6s));
    EXPECT_FALSE(held_back.load());
    EXPECT_EQ(qlen(tp), 1u);

    // Resuming is what releases the held job; a worker from the minimum of 2 is there to take it.
    ASSERT_EQ(ov_tpool_resume(tp), 0);
    EXPECT_EQ(ov_tpool_is_paused(tp), 0);
    ASSERT_TRUE(eventually([&] { return held_back.load(); }));
    EXPECT_TRUE(log.has("Thread pool [pausing] pausing."));
    EXPECT_TRUE(log.has("Thread pool [pausing] resuming."));
    ov_destroy_tpool(tp, OV_TP_STOP);
}

// A drain overrides a pause: queued jobs run and the workers at the minimum
// end, whichever way the drain is asked for.
TEST_F(TPool, DrainingAPausedPoolFinishes)
{
    enum Op { DRAIN, DESTROY, DEINIT };
    struct Case {
        Op op;
        // The cases mix idle and loaded queues, pools at and below their maximum, and all three
        // ways to ask for a drain.
        ov_u32 min, max;
        int queued;
    } cases[] = {
        {DRAIN, 1, 1, 0}, {DRAIN, 1, 2, 3}, {DRAIN, 2, 2, 0}, {DESTROY, 1, 1, 3}, {DEINIT, 1, 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("op " + std::to_string(c.op) + " min " + std::to_string(c.min) + " queued " +
                     std::to_string(c.queued));
        // The DEINIT case removes the registry, so each round sets it up again. Where it still
        // exists, this changes nothing.
        ASSERT_EQ(ov_init_tpool(), 0);
        ov_tpool_t *tp = ov_tpool_create("pausedrain", nullptr, nullptr, 0, 0, c.min, c.max);
        ASSERT_NE(tp, nullptr);
        Tasks tasks;
        Gate gate;
        std::atomic<int> started{0}, ran{0};
        Task *blocker = tasks.add([&] {
            started++;
            gate.wait();
        });
        // One held job per minimum worker starts exactly c.min of them. Once the gate opens they
        // go idle, which gives the state wanted before the pause: workers at the minimum, waiting,
        // with nothing queued.
        for (ov_u32 i = 0; i < c.min; i++)
            ASSERT_EQ(queue(tp, blocker), 0);
        ASSERT_TRUE(eventually([&] { return started == (int)c.min; }));
        gate.open();
        ASSERT_TRUE(eventually([&] { return idle(tp) == c.min; }));

        ASSERT_EQ(ov_tpool_pause(tp), 0);
        for (int i = 0; i < c.queued; i++)
            ASSERT_EQ(queue(tp, tasks.add([&] { ran++; })), 0);

        Background drain([&] {
            if (c.op == DRAIN)
                ov_drain_tpool(tp, OV_TP_DRAIN);
            else if (c.op == DESTROY)
                ov_destroy_tpool(tp, OV_TP_DRAIN);
            else
                ov_deinit_tpool(OV_TP_DRAIN);
        });
        // hung is set before FAIL leaves the test, so that TearDown does not wait on the stuck
        // pool as well.
        if (!drain.wait(5s)) {
            hung = true;
            FAIL() << "the drain did not return";
        }
        EXPECT_EQ(ran.load(), c.queued);
        // Only a plain drain leaves the pool in place. After the other two it is gone, and tp must
        // not be used.
        if (c.op == DRAIN) {
            EXPECT_EQ(cur(tp), 0u);
            EXPECT_EQ(qlen(tp), 0u);
            ov_destroy_tpool(tp, OV_TP_STOP);
        }
    }
}

TEST_F(TPool, DestroyWithStopDropsQueuedJobsAndLetsTheRunningOneFinish)
{
    // Static because lambdas without captures, the kind that convert to plain function pointers,
    // cannot reach locals. They are reset below because statics outlive one run of the test.
    static std::atomic<int> inits{0}, deinits{0};
    inits = deinits = 0;
    auto init = [](const char *, void *) { inits++; };
    auto deinit = [](void *) { deinits++; };
    ov_tpool_t *tp = ov_tpool_create("stopper", init, deinit, 0, 0, 0, 1);
    ASSERT_NE(tp, nullptr);
    Tasks tasks;
    Gate gate;
    std::atomic<bool> started{false}, finished{false};
    std::atomic<int> dropped_ran{0};
    ASSERT_EQ(queue(tp, tasks.add([&] {
                  started = true;
                  gate.wait();
                  finished = true;
              })),
              0);
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    std::vector<ov_job_notify_t *> notes;
    // Each job gets a notifier of its own, so that every dropped job can be checked separately.
    for (int i = 0; i < 10; i++) {
        notes.push_back(ov_job_create_notify());
        ASSERT_EQ(queue(tp, tasks.add([&] { dropped_ran++; }), notes.back()), 0);
    }
    EXPECT_EQ(qlen(tp), 10u);

    Background destroy([&] { ov_destroy_tpool(tp, OV_TP_STOP); });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(destroy.done());  // waits for the running job
    gate.open();
    ASSERT_TRUE(destroy.wait());
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(dropped_ran.load(), 0);
    // The callbacks run around each executed job, so one job run and ten dropped leave both counts
    // at 1.
    EXPECT_EQ(inits.load(), 1);
    EXPECT_EQ(deinits.load(), 1);
    // Waiting on these notifiers would never end, so the test reads the flag instead. It still
    // owns them and frees them once the pool is gone.
    for (ov_job_notify_t *jn : notes) {
        EXPECT_EQ(jn->jn_done, 0);  // dropped jobs never signal
        ov_job_destroy_notify(jn);
    }
}

TEST_F(TPool, DestroyWithDrainRunsEveryQueuedJobFirst)
{
    ov_tpool_t *tp = ov_tpool_create("drainer", nullptr, nullptr, 0, 0, 2, 2);
    ASSERT_NE(tp, nullptr);
    Tasks tasks;
    Gate gate;
    std::atomic<int> ran{0};
    Task *slow = tasks.add([&] {
        gate.wait();
        ran++;
    });
    // Two workers hold one job each at the gate while the other 18 stay queued, so the drain
    // starts with real work left.
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(queue(tp, slow), 0);

    LogCapture log;
    Background destroy([&] { ov_destroy_tpool(tp, OV_TP_DRAIN); });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(destroy.done());
    gate.open();
    ASSERT_TRUE(destroy.wait());
    EXPECT_EQ(ran.load(), 20);
    EXPECT_TRUE(log.has("Destroying thread pool drainer"));
    // One message per worker: both ended through the drained path.
    EXPECT_EQ(log.count("[drainer]:Thread exiting... All jobs drained."), 2u) << log.text();
}

// A worker above the minimum that finds nothing queued during a drain ends
// at once: it never waits an idle period that nothing would cut short.
TEST_F(TPool, DrainEndsASurplusWorkerWithoutAnIdleWait)
{
    ov_tpool_t *tp = ov_tpool_create("surplus", nullptr, nullptr, 0, 0, 0, 2);
    ASSERT_NE(tp, nullptr);
    Tasks tasks;
    Gate first, second;
    ASSERT_EQ(queue(tp, tasks.add([&] { first.wait(); })), 0);
    ASSERT_EQ(queue(tp, tasks.add([&] { second.wait(); })), 0);
    // Both jobs must be off the queue first, so that each worker is held by its own gate.
    ASSERT_TRUE(eventually([&] { return cur(tp) == 2 && qlen(tp) == 0; }));

    Background destroy([&] { ov_destroy_tpool(tp, OV_TP_DRAIN); });
    // The second gate must not open before the drain flag is seen, or its worker could find an
    // empty queue in a normal pool and rightly wait idle.
    ASSERT_TRUE(eventually([&] { return (flags(tp) & OV_TP_DRAIN) != 0; }));
    // The first job still runs, so the pool stays while the second's worker
    // finds the queue empty: it either ends or waits idle.
    second.open();
    // Accepts the right and the wrong outcome alike, so that a worker waiting idle is caught at
    // once by the exact checks below and not by a timeout.
    ASSERT_TRUE(eventually([&] { return cur(tp) == 1 || idle(tp) == 1; }));
    EXPECT_EQ(idle(tp), 0u);
    EXPECT_EQ(cur(tp), 1u);
    first.open();
    ASSERT_TRUE(destroy.wait());
}

TEST_F(TPool, AbortOnlyFlagsThePool)
{
    ov_tpool_t *tp = ov_tpool_create("aborting", nullptr, nullptr, 0, 0, 1, 1);
    ASSERT_NE(tp, nullptr);
    // Stored before any later assertion can leave the test.
    aborted_pools[n_aborted++ % 4] = tp;
    Tasks tasks;
    std::atomic<int> ran{0};
    Task *count = tasks.add([&] { ran++; });
    ASSERT_EQ(queue(tp, count), 0);
    // The minimum of 1 keeps this worker alive and idle, ready to be woken by the job queued after
    // the abort.
    ASSERT_TRUE(eventually([&] { return ran == 1 && idle(tp) == 1; }));

    ov_destroy_tpool(tp, OV_TP_ABORT);  // returns at once
    EXPECT_EQ(state(tp), OV_TP_STATE_ABORTED);
    EXPECT_TRUE(flags(tp) & OV_TP_ABORT);
    // The drain flag must stay clear, which shows that a second destroy leaves an aborted pool as
    // it was.
    ov_destroy_tpool(tp, OV_TP_DRAIN);  // does nothing
    EXPECT_EQ(state(tp), OV_TP_STATE_ABORTED);
    EXPECT_FALSE(flags(tp) & OV_TP_DRAIN);

    // Work is still accepted but never runs; the woken worker ends.
    ASSERT_EQ(queue(tp, count), 0);
    ASSERT_TRUE(eventually([&] { return cur(tp) == 0; }));
    // The entry has left the queue although its body did not run; ran is still 1 from the first
    // job.
    EXPECT_EQ(qlen(tp), 0u);
    EXPECT_EQ(ran.load(), 1);
}

TEST_F(TPool, OnlyOwnWorkersQueueIntoADrainingPool)
{
    // The pool keeps 15 characters, "A" to "O", and the thread name and log text use that
    // shortened form.
    const char *longname = "ABCDEFGHIJKLMNOPQRST";  // 20 characters
    ov_tpool_t *tp = ov_tpool_create(longname, nullptr, nullptr, 0, 0, 1, 1);
    ASSERT_NE(tp, nullptr);
    EXPECT_STREQ(tp->tp_name, "ABCDEFGHIJKLMNO");

    Tasks tasks;
    Gate gate;
    std::atomic<bool> started{false}, inner_ran{false};
    // Starts at -1 so that a 0 can only come from the worker's own call to queue.
    std::atomic<int> inner_rc{-1};
    std::string worker_name;
    Task *inner = tasks.add([&] { inner_ran = true; });
    ASSERT_EQ(queue(tp, tasks.add([&] {
                  // A plain string is enough: it is written before started is set and read after
                  // the pool has been destroyed.
                  worker_name = thread_name();
                  started = true;
                  gate.wait();
                  inner_rc = queue(tp, inner);
              })),
              0);
    ASSERT_TRUE(eventually([&] { return started.load(); }));

    LogCapture log;
    Background destroy([&] { ov_destroy_tpool(tp, OV_TP_DRAIN); });
    // Until the flag is visible the pool would still accept the job queued below.
    ASSERT_TRUE(eventually([&] { return (flags(tp) & OV_TP_DRAIN) != 0; }));
    // The same Task is refused from this thread but accepted from the pool's worker, so a running
    // job can still add follow-up work, and the drain runs that too.
    EXPECT_EQ(queue(tp, inner), EINVAL);
    EXPECT_TRUE(
        log.has("[ABCDEFGHIJKLMNO]: cannot queue job, the thread pool is being drained/destroyed."))
        << log.text();
    gate.open();
    ASSERT_TRUE(destroy.wait());
    EXPECT_EQ(worker_name, "ABCDEFGHIJKLMNO");
    EXPECT_EQ(inner_rc.load(), 0);
    EXPECT_TRUE(inner_ran.load());
}

TEST_F(TPool, SlotsRunOutAfter256Workers)
{
    constexpr int kWorkers = 300;
    ov_tpool_t *tp = ov_tpool_create("slots", nullptr, nullptr, 16, 8, 0, kWorkers);
    ASSERT_NE(tp, nullptr);
    // Kept for address arithmetic only, because the areas' owner is destroyed before the checks
    // run.
    char *stats_area = (char *)tp->tp_stats.ovst_stats;
    char *priv_area = (char *)tp->tp_priv.ov_priv;
    ASSERT_NE(stats_area, nullptr);
    ASSERT_NE(priv_area, nullptr);

    LogCapture log;
    Tasks tasks;
    Gate gate;
    std::mutex m;
    std::vector<void *> stats, privs;
    std::atomic<int> started{0}, done{0};
    Task *job = tasks.add([&](void *s, void *p) {
        {
            std::lock_guard<std::mutex> l(m);
            stats.push_back(s);
            privs.push_back(p);
        }
        started++;
        gate.wait();
        done++;
    });
    // The gate keeps every job running, so no slot is returned early and all 300 workers hold
    // theirs at the same time.
    for (int i = 0; i < kWorkers; i++)
        ASSERT_EQ(queue(tp, job), 0);
    ASSERT_TRUE(eventually([&] { return started == kWorkers; }, 30s));
    gate.open();
    ASSERT_TRUE(eventually([&] { return done == kWorkers; }, 30s));
    ov_destroy_tpool(tp, OV_TP_STOP);

    // Workers without a slot receive null. The other pointers must be distinct and lie on a slot
    // boundary with an index below 256: at size 16, offset 32 is slot 2. An address before the
    // area wraps to a huge unsigned offset and fails the range check.
    auto check = [](const std::vector<void *> &ptrs, char *area, size_t size) {
        std::set<void *> distinct;
        int nulls = 0;
        for (void *p : ptrs) {
            if (!p) {
                nulls++;
                continue;
            }
            EXPECT_TRUE(distinct.insert(p).second);
            size_t off = (char *)p - area;
            EXPECT_EQ(off % size, 0u);
            EXPECT_LT(off / size, 256u);
        }
        EXPECT_EQ(distinct.size(), 256u);
        EXPECT_EQ(nulls, kWorkers - 256);
    };
    check(stats, stats_area, 16);
    check(privs, priv_area, 8);
    // 300 workers less 256 slots leaves 44, each logging once per kind of slot.
    EXPECT_EQ(log.count("Thread pool [slots] no STAT slots available."), 44u);
    EXPECT_EQ(log.count("Thread pool [slots] no PRIV slots available."), 44u);
}

TEST_F(TPool, SlotsAreReturnedWhenWorkersEnd)
{
    // Statistics slots are 32 bytes here. A private size of 0 means no private area at all, so
    // jobs receive null for it.
    ov_tpool_t *tp = ov_tpool_create("reuse", nullptr, nullptr, 32, 0, 0, 2);
    ASSERT_NE(tp, nullptr);
    EXPECT_EQ(tp->tp_priv.ov_priv, nullptr);
    Tasks tasks;
    std::mutex m;
    std::vector<std::pair<void *, void *>> seen;
    Task *job = tasks.add([&](void *s, void *p) {
        std::lock_guard<std::mutex> l(m);
        seen.emplace_back(s, p);
    });
    ASSERT_EQ(queue(tp, job), 0);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> l(m);
        return seen.size() == 1;
    }));
    EXPECT_EQ(seen[0].first, tp->tp_stats.ovst_stats);  // the lowest slot
    EXPECT_EQ(seen[0].second, nullptr);                 // no private area
    ov_lock(&tp->tp_stats.ovst_lock);
    // The first entry reads 1 while the worker, alive in its idle wait, still holds the slot.
    EXPECT_EQ(tp->tp_stats.ovst_slots[0], 1u);
    ov_unlock(&tp->tp_stats.ovst_lock);
    // Ends the worker but keeps the pool, so the slot map can be read once more. Destroying it
    // here would take the map away.
    ov_drain_tpool(tp, OV_TP_STOP);
    ov_lock(&tp->tp_stats.ovst_lock);
    EXPECT_EQ(tp->tp_stats.ovst_slots[0], 0u);
    ov_unlock(&tp->tp_stats.ovst_lock);
    ov_destroy_tpool(tp, OV_TP_STOP);
}

TEST_F(TPool, NotifierTellsTheWaiterTheJobHasRun)
{
    ov_tpool_t *tp = ov_tpool_create("notify", nullptr, nullptr, 0, 0, 0, 2);
    ASSERT_NE(tp, nullptr);
    Tasks tasks;
    for (int round = 0; round < 20; round++) {
        // A fresh notifier each round, because jn_done goes from 0 to 1 and is not set back here.
        ov_job_notify_t *jn = ov_job_create_notify();
        ASSERT_NE(jn, nullptr);
        EXPECT_EQ(jn->jn_done, 0);
        // Deliberately not atomic: only the notifier orders the job's write before the read below.
        // Round 0 must give 1, round 19 must give 20.
        int value = 0;  // written by the job, read after the wait
        ASSERT_EQ(queue(tp, tasks.add([&value, round] {
                      // The short sleep makes it likely that the waiter is already asleep when the
                      // signal comes.
                      std::this_thread::sleep_for(1ms);
                      value = round + 1;
                  }),
                        jn),
                  0);
        ov_wait_job_completion(jn);
        EXPECT_EQ(value, round + 1);
        EXPECT_EQ(jn->jn_done, 1);
        ov_job_destroy_notify(jn);
    }
    // Null notifiers are accepted everywhere.
    ov_wait_job_completion(nullptr);
    ov_signal_job_completion(nullptr);
    ov_job_destroy_notify(nullptr);
    ov_destroy_tpool(tp, OV_TP_STOP);
}

TEST_F(TPool, CallbacksSurroundEveryJob)
{
    static std::mutex m;
    static std::vector<std::string> events;
    events.clear();
    auto init = [](const char *name, void *arg) {
        std::lock_guard<std::mutex> l(m);
        events.push_back(std::string("init ") + name + " " + (arg ? "arg" : "null"));
    };
    auto deinit = [](void *arg) {
        std::lock_guard<std::mutex> l(m);
        events.push_back(std::string("deinit ") + (arg ? "arg" : "null"));
    };
    ov_tpool_t *tp = ov_tpool_create("callbacks", init, deinit, 0, 0, 0, 1);
    ASSERT_NE(tp, nullptr);
    Tasks tasks;
    Task *job = tasks.add([&] {
        std::lock_guard<std::mutex> l(m);
        events.push_back("job");
    });
    for (int i = 0; i < 2; i++) {
        ov_job_notify_t *jn = ov_job_create_notify();
        ASSERT_EQ(queue(tp, job, jn), 0);
        // Waiting here keeps the jobs apart; the second is queued only after the first has run.
        ov_wait_job_completion(jn);
        ov_job_destroy_notify(jn);
    }
    // Events are compared only after the pool is gone, when the worker has ended and its last
    // deinit is recorded.
    ov_destroy_tpool(tp, OV_TP_STOP);
    // The init and deinit entries repeat per job and not per thread: two jobs in a pool of at most
    // one worker give two full rounds.
    std::vector<std::string> want = {"init callbacks arg", "job", "deinit arg",
                                     "init callbacks arg", "job", "deinit arg"};
    EXPECT_EQ(events, want);
}

TEST_F(TPool, MaximumZeroNeverStartsAWorker)
{
    ov_tpool_t *tp = ov_tpool_create("idlepool", nullptr, nullptr, 0, 0, 0, 0);
    ASSERT_NE(tp, nullptr);
    Tasks tasks;
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(queue(tp, tasks.add([&] { ran++; })), 0);
    EXPECT_EQ(cur(tp), 0u);
    EXPECT_EQ(qlen(tp), 3u);
    // With no worker alive the drain returns at once and leaves the three jobs queued, so a
    // drained pool is not always an empty one.
    ov_drain_tpool(tp, OV_TP_DRAIN);  // nothing to wait for
    EXPECT_EQ(qlen(tp), 3u);
    ov_destroy_tpool(tp, OV_TP_DRAIN);  // drops them
    EXPECT_EQ(ran.load(), 0);
}

TEST_F(TPool, RaisedMaximumAppliesToTheNextJobs)
{
    ov_tpool_t *tp = ov_tpool_create("grow", nullptr, nullptr, 0, 0, 0, 1);
    ASSERT_NE(tp, nullptr);
    Tasks tasks;
    Gate gate;
    std::atomic<int> started{0};
    Task *blocker = tasks.add([&] {
        started++;
        gate.wait();
    });
    ASSERT_EQ(queue(tp, blocker), 0);
    // The single worker is held at the gate, so this second job stays queued.
    ASSERT_EQ(queue(tp, blocker), 0);
    EXPECT_EQ(cur(tp), 1u);
    // Raising the maximum does not start workers by itself. Each later job adds one: the count
    // goes from 1 to 2 and then 3, although two jobs are already waiting after the first of them.
    ASSERT_EQ(ov_update_tpool_threads(tp, 0, 3), 0);
    ASSERT_EQ(queue(tp, blocker), 0);
    EXPECT_EQ(cur(tp), 2u);
    ASSERT_EQ(queue(tp, blocker), 0);
    EXPECT_EQ(cur(tp), 3u);
    ASSERT_TRUE(eventually([&] { return started == 3; }));
    gate.open();
    // The fourth job had no worker of its own and runs once an earlier one ends.
    ASSERT_TRUE(eventually([&] { return started == 4; }));
    ov_destroy_tpool(tp, OV_TP_STOP);
}

// Stands in for the thread starter and fails with EAGAIN, without touching its arguments.
int failing_start(pthread_t *, void *(*)(void *), void *) { return EAGAIN; }
const ov_thread_start_func_t real_start = ov_tpool_thread_start;

TEST_F(TPool, FailedWorkerStart)
{
    Tasks tasks;
    // No worker alive: the caller hears of it and the job is gone for good.
    {
        ov_tpool_t *tp = ov_tpool_create("nostart", nullptr, nullptr, 0, 0, 0, 2);
        ASSERT_NE(tp, nullptr);
        std::atomic<bool> ran{false};
        LogCapture log;
        // Swapped in for one call only, then restored before the checks so that later jobs get
        // real threads.
        ov_tpool_thread_start = failing_start;
        // The error and the empty queue belong together: the job was taken back out, so a caller
        // may dispose of it or try again without it running twice.
        EXPECT_EQ(queue(tp, tasks.add([&] { ran = true; })), EAGAIN);
        ov_tpool_thread_start = real_start;
        EXPECT_TRUE(log.has("cannot create thread")) << log.text();
        EXPECT_EQ(cur(tp), 0u);
        EXPECT_EQ(qlen(tp), 0u);
        // A later worker finds nothing of it.
        std::atomic<bool> later{false};
        ASSERT_EQ(queue(tp, tasks.add([&] { later = true; })), 0);
        ASSERT_TRUE(eventually([&] { return later.load(); }));
        ov_destroy_tpool(tp, OV_TP_STOP);
        EXPECT_FALSE(ran.load());
    }
    // A worker alive: the job waits for it and the call succeeds.
    {
        ov_tpool_t *tp = ov_tpool_create("onestart", nullptr, nullptr, 0, 0, 0, 2);
        ASSERT_NE(tp, nullptr);
        Gate gate;
        std::atomic<bool> started{false}, ran{false};
        ASSERT_EQ(queue(tp, tasks.add([&] {
                      started = true;
                      gate.wait();
                  })),
                  0);
        ASSERT_TRUE(eventually([&] { return started.load(); }));
        ov_tpool_thread_start = failing_start;
        // The second worker cannot start, yet the call reports success because the first one will
        // reach the job after the gate opens.
        EXPECT_EQ(queue(tp, tasks.add([&] { ran = true; })), 0);
        ov_tpool_thread_start = real_start;
        EXPECT_EQ(cur(tp), 1u);
        EXPECT_EQ(qlen(tp), 1u);
        gate.open();
        ASSERT_TRUE(eventually([&] { return ran.load(); }));
        ov_destroy_tpool(tp, OV_TP_STOP);
    }
}

TEST_F(TPool, RegistryKeepsPoolsInCreationOrder)
{
    // The registry is a ring of links, and ov_thread_pool is the entry that anchors it.
    ov_tpool_t *anchor = ov_thread_pool;
    ASSERT_NE(anchor, nullptr);
    ASSERT_EQ(ov_init_tpool(), 0);
    EXPECT_EQ(ov_thread_pool, anchor);  // a second init changes nothing

    ov_tpool_t *a = ov_tpool_create("first", nullptr, nullptr, 0, 0, 0, 1);
    ov_tpool_t *ext = ov_tpool_create_external("outside", nullptr, nullptr, 0, 0, 0, 1);
    ov_tpool_t *b = ov_tpool_create("second", nullptr, nullptr, 0, 0, 0, 1);
    ASSERT_TRUE(a && ext && b);
    // The ring runs anchor, a, b and back to the anchor. The external pool stays out of it, with a
    // null link.
    EXPECT_EQ(anchor->tp_link.next, &a->tp_link);
    EXPECT_EQ(a->tp_link.next, &b->tp_link);
    EXPECT_EQ(b->tp_link.next, &anchor->tp_link);
    EXPECT_EQ(anchor->tp_link.prev, &b->tp_link);
    EXPECT_TRUE(ext->tp_flags & OV_TP_EXTERNAL);
    EXPECT_EQ(ext->tp_link.next, nullptr);

    Tasks tasks;
    std::atomic<int> ran{0};
    for (ov_tpool_t *tp : {a, ext, b})
        ASSERT_EQ(queue(tp, tasks.add([&] { ran++; })), 0);
    ASSERT_TRUE(eventually([&] { return ran == 3; }));

    // Removing a joins its neighbours in both directions.
    ov_destroy_tpool(a, OV_TP_STOP);
    EXPECT_EQ(anchor->tp_link.next, &b->tp_link);
    EXPECT_EQ(b->tp_link.prev, &anchor->tp_link);
    ov_deinit_tpool(OV_TP_DRAIN);  // takes b with it, not the external pool
    EXPECT_EQ(ov_thread_pool, nullptr);
    ASSERT_EQ(queue(ext, tasks.add([&] { ran++; })), 0);
    ASSERT_TRUE(eventually([&] { return ran == 4; }));
    // An external pool is not covered by the registry's shutdown, so its creator has to destroy
    // it.
    ov_destroy_tpool(ext, OV_TP_STOP);

    ASSERT_EQ(ov_init_tpool(), 0);
    ASSERT_NE(ov_thread_pool, nullptr);
    // A new registry holds only its anchor, linked to itself.
    EXPECT_EQ(ov_thread_pool->tp_link.next, &ov_thread_pool->tp_link);

    // Without a registry no pool can be registered.
    ov_deinit_tpool(OV_TP_DRAIN);
    LogCapture log;
    EXPECT_EQ(ov_tpool_create("orphan", nullptr, nullptr, 0, 0, 0, 1), nullptr);
    EXPECT_TRUE(log.has("cannot add new thread pool to pool list"));
    // TearDown drains the registry again, so one is put back.
    ASSERT_EQ(ov_init_tpool(), 0);
}

// The queries read the fields they name, nothing else.
TEST_F(TPool, QueriesReadTheirFields)
{
    ov_tpool_t *tp = ov_tpool_create("QUERIES", nullptr, nullptr, 0, 0, 0, 4);
    ASSERT_NE(tp, nullptr);
    // Pairs each field with the query that should report it.
    struct Case {
        ov_u32 ov_tpool_t::*f;
        ov_u32 (*query)(ov_tpool_t *);
    } cases[] = {
        {&ov_tpool_t::tp_cur_count, ov_tpool_workers},
        {&ov_tpool_t::tp_idle_count, ov_tpool_idle_workers},
        {&ov_tpool_t::tp_qlen, ov_tpool_queued},
        {&ov_tpool_t::tp_flags, ov_tpool_flags},
    };
    for (const Case &c : cases) {
        ov_lock(&tp->tp_lock);
        ov_u32 saved = tp->*c.f;
        // A value the pool could not reach by itself, so a query that reads the wrong field is
        // noticed. No job is queued in this test, hence no worker is running that might act on it.
        tp->*c.f = 12345;
        ov_unlock(&tp->tp_lock);
        EXPECT_EQ(c.query(tp), 12345u);
        ov_lock(&tp->tp_lock);
        // Put back before the pool is destroyed, which relies on the true counts and flags.
        tp->*c.f = saved;
        ov_unlock(&tp->tp_lock);
    }
    ov_destroy_tpool(tp, OV_TP_STOP);
}

// A job that holds its own pool's lock between passes (as the superblock
// clock stamper does) sleeps on the worker condition variable: resume wakes it
// at once, and destroy with drain ends it without waiting out its deadline.
TEST_F(TPool, AJobHoldingItsPoolWakesOnResumeAndEndsOnDrain)
{
    ov_tpool_t *tp = ov_tpool_create("HELD", nullptr, nullptr, 0, 0, 0, 1);
    ASSERT_NE(tp, nullptr);
    std::atomic<int> passes{0}, paused_passes{0};
    std::atomic<bool> ended{false};
    Tasks tasks;
    ASSERT_EQ(queue(tp, tasks.add([&] {
                  ASSERT_EQ(ov_tpool_lock(tp), 0);
                  // The flags are tested and the wait begins under the same hold of the lock, so a
                  // change of flags cannot slip in between and leave the job asleep.
                  while (!(ov_tpool_flags_locked(tp) & (OV_TP_ABORT | OV_TP_STOP | OV_TP_DRAIN))) {
                      if (ov_tpool_flags_locked(tp) & OV_TP_PAUSED)
                          paused_passes++;
                      else
                          passes++;
                      ov_timespec deadline;
                      ov_clock_gettime(CLOCK_REALTIME, &deadline);
                      // The deadline is an absolute time 600 seconds ahead, far beyond the test's
                      // limits. Any pass that follows quickly must come from a wake-up.
                      deadline.tv_sec += 600;
                      // Gives up the lock while asleep and holds it again on return, which lets
                      // the queries and the resume below get through.
                      ov_tpool_wait_locked(tp, &deadline);
                  }
                  // The lock must be released before the job returns, since the worker needs it to
                  // go on.
                  ov_tpool_unlock(tp);
                  ended = true;
              })),
              0);
    ASSERT_TRUE(eventually([&] { return passes == 1; }));
    // The job holds the pool lock only between its waits: queries answer.
    EXPECT_EQ(cur(tp), 1u);
    ASSERT_EQ(ov_tpool_pause(tp), 0);
    EXPECT_EQ(paused_passes.load(), 0);  // pausing wakes nobody
    ASSERT_EQ(ov_tpool_resume(tp), 0);   // resuming does: the next pass runs at once
    ASSERT_TRUE(eventually([&] { return passes == 2; }));
    Background destroy([&] { ov_destroy_tpool(tp, OV_TP_DRAIN); });
    // Ten seconds is well short of the 600-second deadline, so running out of time means that the
    // drain woke nobody.
    if (!destroy.wait(10s)) {
        hung = true;
        FAIL() << "destroy waited out the job's deadline";
    }
    EXPECT_TRUE(ended);
    // The drain ends the loop at its flag test, without one more pass.
    EXPECT_EQ(passes.load(), 2);
}

}  // namespace

TEST_F(TPool, ADrainedPoolRearmedTakesJobsAgain)
{
    ov_tpool_t *tp = ov_tpool_create("rearm", nullptr, nullptr, 0, 0, 1, 2);
    ASSERT_NE(tp, nullptr);
    // There is no worker, so this returns at once, but the drain flag stays set and the next job
    // is refused.
    ov_drain_tpool(tp, OV_TP_DRAIN);
    Tasks tasks;
    std::atomic<int> ran{0};
    Task *t = tasks.add([&] { ran++; });
    EXPECT_EQ(queue(tp, t), EINVAL);  // drained: refused
    // Clears the stop, abort and drain flags, after which the same pool accepts jobs and starts
    // workers again.
    ov_tpool_rearm(tp);
    EXPECT_EQ(flags(tp) & (OV_TP_ABORT | OV_TP_STOP | OV_TP_DRAIN), 0u);
    ASSERT_EQ(queue(tp, t), 0);
    ASSERT_TRUE(eventually([&] { return ran.load() == 1; }));
    ov_destroy_tpool(tp, OV_TP_DRAIN);
}
