/*
 * Runs queued jobs on detached threads started on demand, and lets two threads meet over an
 * unbuffered channel. OVQueueWork appends to tp_jobq, then either starts a thread in
 * ORVANEThreadPoolWorker or posts a token that ends an idle worker's wait. Tokens are only hints:
 * a worker looks at tp_jobq itself both before and after it waits. OVDestroyThreadPool sets a flag
 * that OVQueueWork, OVTimedWait and the workers check under tp_lock.
 */
#include "tpool/tpool.h"

#include <system_error>
#include <thread>

#include "hvclock/hvclock.h"
#include "hvlog/hvlog.h"
#include "hvsys/hvsys.h"

namespace tpool {
namespace {

// How long an idle worker waits for work before it reconsiders.
constexpr std::chrono::seconds kIdleWait{2};

std::chrono::nanoseconds seconds_to_ns(double s)
{
    // The negated test also catches NaN, which becomes zero like negative values; 0.25 gives
    // 250,000,000 ns.
    if (!(s > 0))
        return std::chrono::nanoseconds(0);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

}  // namespace

// ---- ORVANECond ----

bool ORVANECond::ORVANECondWait(std::unique_lock<std::mutex> &held, std::chrono::nanoseconds d)
{
    // A destroyed pool also ends the wait: its workers and the jobs waiting
    // in OVTimedWait must all look at the pool again.
    const bool woken =
        cv_.wait_for(held, d, [&] { return tokens_ > 0 || closed_ || tpc_tp->destroyed_locked(); });
    if (!woken)
        return true;
    // A closed or destroyed pool ends the wait without a token, so the count must be tested to
    // keep it from going below zero.
    if (tokens_ > 0)
        tokens_--;
    return false;
}

bool ORVANECond::ORVANECondWaitOnClock(std::unique_lock<std::mutex> &held,
                                       std::chrono::nanoseconds d)
{
    const bool woken = hvclock::WaitFor(
        cv_, held, d, [&] { return tokens_ > 0 || closed_ || tpc_tp->destroyed_locked(); });
    if (!woken)
        return true;
    if (tokens_ > 0)
        tokens_--;
    return false;
}

void ORVANECond::ORVANECondSignal()
{
    // Dropping a token at capacity loses no job, because a worker checks the queue before it
    // waits.
    if (closed_ || tokens_ >= capacity_)
        return;
    tokens_++;
    cv_.notify_one();
}

void ORVANECond::ORVANECondBroadcast()
{
    for (int i = 0; i < tpc_tp->tp_cur_count; i++)
        ORVANECondSignal();
    // Jobs waiting in OVTimedWait are not counted as workers: wake every
    // waiter, so that each looks at the pool's state again.
    cv_.notify_all();
}

void ORVANECond::ORVANECondDestroy()
{
    closed_ = true;
    cv_.notify_all();
}

// ---- the pool ----

ORVANEThreadPool::ORVANEThreadPool(std::string name, int min, int max, ORVANEThreadPoolInit init,
                                   ORVANEThreadPoolDeInit deinit)
    : tp_min_threads(min), tp_max_threads(max), tp_worker_cv(this, max), tp_name(std::move(name)),
      tp_init_func(std::move(init)), tp_deinit_func(std::move(deinit))
{}

std::shared_ptr<ORVANEThreadPool> OVCreateThreadPool(const std::string &name, int min, int max,
                                                     ORVANEThreadPoolInit init,
                                                     ORVANEThreadPoolDeInit deinit)
{
    auto tp = std::make_shared<ORVANEThreadPool>(name, min, max, init, deinit);
    // No worker exists yet, so tp_private is set before any job can read it and needs no lock.
    if (tp->tp_init_func)
        tp->tp_private = tp->tp_init_func(name);
    hvlog::LogInfo("Created Thread pool %s", name);
    return tp;
}

hverr::error ORVANEThreadPool::OVQueueWork(std::shared_ptr<ORVANEWorker> job)
{
    std::unique_lock lk(tp_lock);
    if (destroyed_locked()) {
        hvsys::HvErrno err =
            hvsys::Errnof(hvsys::ERR_TP_SHUTDOWN,
                          "Preventing queue of work item for destroyed tpool %s.", tp_name);
        hvlog::LogError(err.Int(), "%s", err.Error());
        return err;
    }
    tp_jobq.push_back(std::move(job));
    // An idle worker that a token already woke is spoken for: jobs queued in
    // a burst before it runs start new workers (up to the maximum) instead of
    // queueing behind it.
    if (tp_cur_count < tp_max_threads && tp_idle_count <= tp_worker_cv.Pending()) {
        // Two workers alive, one idle and one token pending: 1 <= 1 starts a third if the maximum
        // allows. With no token pending, 1 <= 0 fails and the idle worker is signalled instead.
        // The counts rise before the thread runs, so the next caller already sees this worker.
        tp_cur_count++;
        tp_wgroup++;
        try {
            // The thread is detached, so its shared pointer is what keeps the pool alive until the
            // worker ends.
            std::thread(ORVANEThreadPoolWorker, shared_from_this()).detach();
        } catch (const std::system_error &e) {
            // No task could be started: take the job back rather than leave it
            // waiting for a worker that may never come.
            tp_cur_count--;
            tp_wgroup--;
            // tp_lock has been held since the push, so the last entry is still this job.
            tp_jobq.pop_back();
            hvsys::HvErrno err =
                hvsys::Errnof(hvsys::ERR_TP_CREATE, "Unable to start a worker for tpool %s: %s",
                              tp_name, e.what());
            hvlog::LogError(err.Int(), "%s", err.Error());
            if (tp_wgroup == 0)
                tp_wgroup_cv.notify_all();
            return err;
        }
    } else {
        tp_worker_cv.ORVANECondSignal();
    }
    return {};
}

void ORVANEThreadPool::ORVANEThreadPoolWorker(std::shared_ptr<ORVANEThreadPool> tp)
{
    // As a local, the lock is released before the parameter tp, which may hold the last reference
    // to the pool and its mutex.
    std::unique_lock lk(tp->tp_lock);
    for (;;) {
        if (tp->tp_flags.load() & OV_ABORT_TPOOL)
            break;
        if (tp->tp_jobq.empty()) {
            // When draining, workers above the minimum leave through the second exit below, since
            // their wait returns at once. With three alive and a minimum of one, two leave there
            // and the last one here.
            if ((tp->tp_flags.load() & OV_DRAIN_TPOOL) && tp->tp_cur_count <= tp->tp_min_threads)
                break;
            tp->tp_idle_count++;
            tp->tp_worker_cv.ORVANECondWait(lk, kIdleWait);
            tp->tp_idle_count--;
            if (tp->tp_jobq.empty()) {
                // The lock stays held from this test to the decrement after the loop, so two
                // workers timing out together cannot both leave and undercut the minimum.
                if (tp->tp_cur_count > tp->tp_min_threads)
                    break;
                continue;
            }
        }
        std::shared_ptr<ORVANEWorker> job = std::move(tp->tp_jobq.front());
        tp->tp_jobq.pop_front();
        // The job runs unlocked so that it can call OVQueueWork or OVTimedWait on its own pool,
        // which take tp_lock.
        lk.unlock();
        job->WorkerFunction(*tp);
        job.reset();  // the job's resources go before the next turn
        lk.lock();
    }
    tp->tp_cur_count--;
    if (--tp->tp_wgroup == 0)
        tp->tp_wgroup_cv.notify_all();
}

void ORVANEThreadPool::OVDestroyThreadPool(int flag)
{
    {
        std::unique_lock lk(tp_lock);
        // Bits accumulate, so an abort issued while a drain is waiting makes the workers leave the
        // remaining jobs unrun.
        tp_flags.store(tp_flags.load() | flag);
        tp_worker_cv.ORVANECondBroadcast();
        if (!(tp_flags.load() & OV_ABORT_TPOOL)) {
            tp_wgroup_cv.wait(lk, [&] { return tp_wgroup == 0; });
            tp_worker_cv.ORVANECondDestroy();
        }
    }
    if (tp_deinit_func)
        tp_deinit_func(tp_private);
    hvlog::LogInfo("Destroyed Thread pool %s", tp_name);
}

bool ORVANEThreadPool::OVThreadPoolDestroyed() const
{
    return (tp_flags.load() & OV_DESTROY_MAP) != 0;
}

int ORVANEThreadPool::OVTimedWait(double seconds)
{
    std::unique_lock lk(tp_lock);
    if (destroyed_locked())
        return 1;
    tp_worker_cv.ORVANECondWaitOnClock(lk, seconds_to_ns(seconds));
    // Zero covers a wake-up, a timeout and a destruction during the wait alike; a job learns of
    // the latter from its next call or OVThreadPoolDestroyed.
    return 0;
}

ORVANETPInfo ORVANEThreadPool::ORVANEThreadPoolInfo()
{
    std::lock_guard lk(tp_lock);
    return ORVANETPInfo{tp_name, tp_idle_count, tp_cur_count, (int)tp_jobq.size()};
}

// ---- the rendezvous ----

ORVANEChan ORVANECreateChannel() { return ORVANEChan{std::make_shared<hvchan::Chan<int>>(0)}; }

bool ORVANESignalChannel(const ORVANEChan &ch) { return ch.evChan->Send(1); }

std::pair<bool, int> ORVANETimedWaitChannel(const ORVANEChan &ch, double seconds)
{
    const std::chrono::nanoseconds d = seconds_to_ns(seconds);
    auto got = ch.evChan->ReceiveWith(
        [d](std::condition_variable &cv, std::unique_lock<std::mutex> &lk, const auto &ready) {
            return hvclock::WaitFor(cv, lk, d, ready);
        });
    if (got.timed_out)
        return {true, 0};
    // A taken signal carries 1, while a closed channel has no value and yields 0.
    return {false, got.value.value_or(0)};
}

void ORVANEDestroyChannel(const ORVANEChan &ch) { ch.evChan->Close(); }

}  // namespace tpool
