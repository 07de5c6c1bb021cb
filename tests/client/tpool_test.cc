/*
 * Exercises the thread pool and its channel through their public calls, with real threads and real
 * time. Jobs are held at a Gate so that the number of busy workers is known, and the pool's
 * snapshot is read directly or polled with eventually. A draining destroy waits for the jobs it
 * runs, so a gate has to be opened before it. Jobs refer to the test's own locals, so they must
 * have ended before the test returns, and their counters are atomic because workers write them
 * while the test reads.
 */
#include "tpool/tpool.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "hv_logcapture.h"
#include "hvlog/hvlog.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A gate that jobs wait at until the test opens it.
class Gate {
public:
    // Counts itself under the lock before sleeping, so a count of n proves that n jobs have
    // arrived. It wakes everyone because jobs and the test share one condition variable: a single
    // wake could go to another job and miss the test.
    void Wait()
    {
        std::unique_lock lk(mu_);
        waiting_++;
        cv_.notify_all();
        cv_.wait(lk, [&] { return open_; });
    }
    // The gate stays open for good. A job that comes later passes straight through, since the
    // condition is checked before any sleep.
    void Open()
    {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // Until n jobs wait at the gate (or 5 s pass).
    bool WaitForWaiters(int n)
    {
        std::unique_lock lk(mu_);
        // Returns the condition's value at the deadline, so false means that fewer than n had
        // arrived.
        return cv_.wait_for(lk, 5s, [&] { return waiting_ >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    // Arrivals so far, not jobs held now: it is never lowered, so a second batch is awaited by its
    // running total, as with 1 and then 2 in the first test.
    int waiting_ = 0;
};

// Wraps a callable that has no use for the pool argument. The callable is copied into the work
// item, but whatever it captured by reference must outlive the run.
std::shared_ptr<tpool::ORVANEWorker> job(std::function<void()> fn)
{
    return std::make_shared<tpool::FuncWorker>([fn](tpool::ORVANEThreadPool &) { fn(); });
}

// Polls the pool until `pred` holds for its snapshot or `limit` passes.
template <class Pred>
bool eventually(tpool::ORVANEThreadPool &tp, Pred pred, std::chrono::milliseconds limit = 5000ms)
{
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred(tp.ORVANEThreadPoolInfo()))
            return true;
        std::this_thread::sleep_for(5ms);
    }
    // One more look after the limit, so a condition that came true during the last sleep still
    // counts.
    return pred(tp.ORVANEThreadPoolInfo());
}

TEST(ThreadPool, StartsWorkersOnDemandAndWakesIdleOnes)
{
    // Made before the pool so that it also holds the creation message.
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    auto tp = tpool::OVCreateThreadPool("TEST_POOL", 1, 4);
    EXPECT_EQ(tp->ORVANEThreadPoolInfo().TPCurCount, 0);  // none until work comes

    Gate gate;
    std::atomic<int> ran{0};
    // The call returns an error value that tests false on success.
    EXPECT_FALSE(tp->OVQueueWork(job([&] {
        gate.Wait();
        ran++;
    })));
    ASSERT_TRUE(gate.WaitForWaiters(1));
    EXPECT_EQ(tp->ORVANEThreadPoolInfo().TPCurCount, 1);
    EXPECT_FALSE(tp->OVQueueWork(job([&] {
        gate.Wait();
        ran++;
    })));  // the first is busy
    ASSERT_TRUE(gate.WaitForWaiters(2));
    EXPECT_EQ(tp->ORVANEThreadPoolInfo().TPCurCount, 2);
    gate.Open();
    // Both must be idle before the loop, or its first job could find no idle worker and start a
    // third, breaking the bound of 2.
    ASSERT_TRUE(eventually(*tp, [](const tpool::ORVANETPInfo &i) { return i.TPIdleCount == 2; }));

    // With workers idle, work wakes one of them instead of starting another.
    // (An idle worker above the minimum may end meanwhile: never more than 2.)
    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(tp->OVQueueWork(job([&] { ran++; })));
        // Two gated jobs plus i + 1 from this loop have run: 3 when i is 0, 5 when i is 2. Waiting
        // for all workers to be idle gives the next round an idle one to wake.
        ASSERT_TRUE(eventually(*tp, [&](const tpool::ORVANETPInfo &info) {
            return ran.load() == 3 + i && info.TPIdleCount == info.TPCurCount;
        }));
        EXPECT_LE(tp->ORVANEThreadPoolInfo().TPCurCount, 2);
        EXPECT_GE(tp->ORVANEThreadPoolInfo().TPCurCount, 1);
    }
    tp->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
    EXPECT_EQ(ran.load(), 5);
    // Destruction ends even the worker that the minimum of 1 would keep.
    EXPECT_EQ(tp->ORVANEThreadPoolInfo().TPCurCount, 0);
    const std::string log = cap.text();
    EXPECT_NE(log.find("\"message\":\"Created Thread pool TEST_POOL\""), std::string::npos);
    EXPECT_NE(log.find("\"message\":\"Destroyed Thread pool TEST_POOL\""), std::string::npos);
}

// Jobs queued in a burst while one worker is idle: that worker takes one of
// them, and the others start workers up to the maximum rather than waiting
// behind it (the chunks of an upload are queued this way).
TEST(ThreadPool, ABurstOfJobsStartsWorkersBesideTheIdleOne)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    auto tp = tpool::OVCreateThreadPool("TEST_BURST", 1, 4);
    // An empty job brings the first worker into being; the minimum of 1 then keeps it, idle.
    EXPECT_FALSE(tp->OVQueueWork(job([] {})));
    ASSERT_TRUE(eventually(*tp, [](const tpool::ORVANETPInfo &i) { return i.TPIdleCount == 1; }));

    Gate gate;
    // The calls follow each other without a pause, so the idle worker may not have taken the first
    // job when the second arrives. A pool that counted that worker as free for every job would
    // start too few, and four jobs would never gather.
    for (int i = 0; i < 4; i++)
        EXPECT_FALSE(tp->OVQueueWork(job([&] { gate.Wait(); })));
    // All four run at once: one on the idle worker, three on new ones.
    EXPECT_TRUE(gate.WaitForWaiters(4));
    EXPECT_EQ(tp->ORVANEThreadPoolInfo().TPCurCount, 4);
    // Reached even if an expectation above failed, as EXPECT carries on; the drain would otherwise
    // wait for the held jobs.
    gate.Open();
    tp->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
}

// Runs three pools side by side so that the idle time is waited for once: one shrinks from 3
// workers to 1, one from 1 to none, one from 3 to 2.
TEST(ThreadPool, IdleWorkersEndAfterAboutTwoSecondsDownToTheMinimum)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    struct Case {
        int min;
        int started;
    } cases[] = {{1, 3}, {0, 1}, {2, 3}};
    std::vector<std::shared_ptr<tpool::ORVANEThreadPool>> pools;
    Gate gate;
    // One gate serves all the pools, so the total to wait for is 3 + 1 + 3 = 7.
    int waiters = 0;
    for (const Case &c : cases) {
        pools.push_back(tpool::OVCreateThreadPool("IDLE", c.min, 4));
        for (int i = 0; i < c.started; i++)
            pools.back()->OVQueueWork(job([&] { gate.Wait(); }));
        waiters += c.started;
    }
    ASSERT_TRUE(gate.WaitForWaiters(waiters));
    gate.Open();
    const auto opened = Clock::now();
    std::this_thread::sleep_for(1s);
    for (size_t i = 0; i < pools.size(); i++)
        EXPECT_EQ(pools[i]->ORVANEThreadPoolInfo().TPCurCount, cases[i].started) << i;
    for (size_t i = 0; i < pools.size(); i++) {
        const int min = cases[i].min;
        EXPECT_TRUE(eventually(*pools[i], [&](const tpool::ORVANETPInfo &info) {
            return info.TPCurCount == min;
        })) << i;
    }
    // The clock was read just after the gate opened, when workers may already have been idle for a
    // moment, hence slightly less than two seconds.
    EXPECT_GE(Clock::now() - opened, 1900ms);
    std::this_thread::sleep_for(300ms);  // and no further
    for (size_t i = 0; i < pools.size(); i++) {
        EXPECT_EQ(pools[i]->ORVANEThreadPoolInfo().TPCurCount, cases[i].min) << i;
        pools[i]->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
    }
}

TEST(ThreadPool, DrainRunsEveryQueuedJobAndThenRefusesWork)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    auto tp = tpool::OVCreateThreadPool("DRAIN_POOL", 1, 2);
    std::atomic<int> ran{0};
    // Ten jobs of 10 ms on at most two workers need about 50 ms, so the queue is normally not
    // empty when the destroy is called.
    for (int i = 0; i < 10; i++)
        ASSERT_FALSE(tp->OVQueueWork(job([&] {
            std::this_thread::sleep_for(10ms);
            ran++;
        })));
    tp->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
    EXPECT_EQ(ran.load(), 10);
    EXPECT_TRUE(tp->OVThreadPoolDestroyed());

    // Counted after the destroy, so that the refused job accounts for exactly one further line.
    const size_t lines_before = cap.lines().size();
    hverr::error err = tp->OVQueueWork(job([&] { ran++; }));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Errno(), ESHUTDOWN);
    const std::string tail = "Preventing queue of work item for destroyed tpool DRAIN_POOL.";
    EXPECT_TRUE(err.Error().ends_with(tail)) << err.Error();
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), lines_before + 1);
    EXPECT_NE(lines.back().find("\"level\":\"ERROR\""), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("\"error\":\"" + std::to_string(ESHUTDOWN) + "\""),
              std::string::npos)
        << lines.back();
    EXPECT_NE(lines.back().find(tail), std::string::npos);
    // Gives a job that was wrongly accepted time to run before the counter is read again.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ran.load(), 10);
    EXPECT_EQ(tp->OVTimedWait(30), 1);  // at once on a destroyed pool
}

TEST(ThreadPool, AbortReturnsAtOnceAndDropsTheQueue)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    // The single worker is held at the gate, so the four later jobs have nothing to run them and
    // stay queued.
    auto tp = tpool::OVCreateThreadPool("ABORT_POOL", 1, 1);
    Gate gate;
    std::atomic<int> first{0}, rest{0};
    tp->OVQueueWork(job([&] {
        gate.Wait();
        first++;
    }));
    ASSERT_TRUE(gate.WaitForWaiters(1));
    for (int i = 0; i < 4; i++)
        tp->OVQueueWork(job([&] { rest++; }));
    tp->OVDestroyThreadPool(tpool::OV_ABORT_TPOOL);  // returns with a job still running
    // The gate is still closed here, so a destroy that waited for the running job could not have
    // returned.
    EXPECT_EQ(first.load(), 0);
    gate.Open();
    // The worker must be gone before the test returns, as its job uses the gate and the counters.
    EXPECT_TRUE(eventually(*tp, [](const tpool::ORVANETPInfo &i) { return i.TPCurCount == 0; }));
    EXPECT_EQ(first.load(), 1);  // the running job finished its run
    EXPECT_EQ(rest.load(), 0);
    // Dropped jobs are not run, but they still show in the queue length.
    EXPECT_EQ(tp->ORVANEThreadPoolInfo().TPJobQLen, 4);
}

TEST(ThreadPool, TimedWaitOfAJobEndsWhenThePoolIsDestroyed)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    auto tp = tpool::OVCreateThreadPool("SWEEP", 1, 1);
    std::atomic<int> sweeps{0};
    std::atomic<int> last{-1};
    tp->OVQueueWork(std::make_shared<tpool::FuncWorker>([&](tpool::ORVANEThreadPool &pool) {
        // A sweep every "hour" until the pool goes away.
        for (;;) {
            sweeps++;
            // A result of 1 reports a destroyed pool. If the wait ends otherwise, the branch below
            // checks the flag and asks again, so either way out leaves 1 in last.
            if (pool.OVTimedWait(3600) == 1) {
                last = 1;
                return;
            }
            if (pool.OVThreadPoolDestroyed()) {
                last = pool.OVTimedWait(3600);
                return;
            }
        }
    }));
    ASSERT_TRUE(eventually(*tp, [&](const tpool::ORVANETPInfo &) { return sweeps.load() == 1; }));
    const auto t0 = Clock::now();
    tp->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
    // Far below the 3600 s asked for, so the destroy must have cut the wait short. The drain has
    // also waited for the job, which makes last final.
    EXPECT_LT(Clock::now() - t0, 10s);
    EXPECT_EQ(last.load(), 1);
}

TEST(ThreadPool, HooksRunAtCreationAndDestruction)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    std::string seen_name;
    std::shared_ptr<void> seen_priv;
    auto tp = tpool::OVCreateThreadPool(
        "HOOKED", 1, 1,
        [&](const std::string &name) {
            seen_name = name;
            return std::make_shared<int>(42);
        },
        [&](std::shared_ptr<void> p) { seen_priv = p; });
    EXPECT_EQ(seen_name, "HOOKED");
    ASSERT_TRUE(tp->Private());
    EXPECT_EQ(*std::static_pointer_cast<int>(tp->Private()), 42);
    tp->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
    // The destroy hook gets the very pointer the creation hook returned, and the pool still holds
    // it afterwards.
    EXPECT_EQ(seen_priv, tp->Private());
}

TEST(ThreadPool, JobsFromManyThreadsAndFromJobs)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    auto tp = tpool::OVCreateThreadPool("BUSY", 1, 4);
    std::atomic<int> ran{0};
    std::vector<std::thread> producers;
    // Four threads queue 50 jobs each and every job queues one child: 4 * 50 * 2 = 400.
    for (int t = 0; t < 4; t++)
        producers.emplace_back([&] {
            for (int i = 0; i < 50; i++)
                tp->OVQueueWork(
                    std::make_shared<tpool::FuncWorker>([&](tpool::ORVANEThreadPool &p) {
                        ran++;
                        // A job may queue more work on its own pool.
                        p.OVQueueWork(job([&] { ran++; }));
                    }));
        });
    for (auto &p : producers)
        p.join();
    // Every first-level job has been queued; drain runs them and their children.
    ASSERT_TRUE(eventually(*tp, [&](const tpool::ORVANETPInfo &) { return ran.load() >= 400; }));
    // Comes after all 400 have run, since a destroyed pool refuses work and a parent running this
    // late might fail to queue its child.
    tp->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
    EXPECT_EQ(ran.load(), 400);
    EXPECT_LE(tp->ORVANEThreadPoolInfo().TPCurCount, 0);
}

// The pair tells three outcomes apart: (true, 0) is a timeout, (false, 1) a signal taken, and
// (false, 0) a destroyed channel.
TEST(Channel, TimedWaitTimesOutOrTakesTheSignal)
{
    auto ch = tpool::ORVANECreateChannel();
    const auto t0 = Clock::now();
    EXPECT_EQ(tpool::ORVANETimedWaitChannel(ch, 0.3), std::make_pair(true, 0));
    EXPECT_GE(Clock::now() - t0, 290ms);

    std::atomic<bool> signalled{false};
    // Signalling blocks until a waiter takes it, so it needs a thread of its own; done here it
    // would never reach the wait below.
    std::thread sender([&] {
        tpool::ORVANESignalChannel(ch);  // returns once the signal is taken
        signalled = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(signalled.load());
    const auto t1 = Clock::now();
    EXPECT_EQ(tpool::ORVANETimedWaitChannel(ch, 30), std::make_pair(false, 1));
    EXPECT_LT(Clock::now() - t1, 10s);
    // The wait can return before the sender has set its flag, so the flag is read after the join.
    sender.join();
    EXPECT_TRUE(signalled.load());

    tpool::ORVANEDestroyChannel(ch);
    const auto t2 = Clock::now();
    EXPECT_EQ(tpool::ORVANETimedWaitChannel(ch, 30), std::make_pair(false, 0));
    EXPECT_LT(Clock::now() - t2, 10s);
}

}  // namespace
