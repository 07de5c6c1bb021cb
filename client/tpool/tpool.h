// Named worker pools of the client and the recovery program, and the one-shot
// rendezvous with which a caller waits for a job to start.
//
// A pool is created without workers. Queuing a job starts a worker when none
// is idle (an idle worker that a posted token has already woken counts as
// busy) and fewer than the maximum are alive; otherwise it posts one wake-up
// token. A worker with nothing to do waits for a token for up to 2
// seconds and then ends if more than the minimum are alive. Destruction sets
// a flag that never clears: drain runs every queued job before the workers
// end (and the destroyer waits for them), abort drops the queue and returns
// at once.
//
// States and invariants (all under tp_lock):
//   0 <= tp_idle_count <= tp_cur_count <= tp_max_threads (tp_cur_count may
//       briefly exceed the maximum only if the maximum is below 1);
//   tp_wgroup counts exactly the workers alive (tp_cur_count);
//   wake-up tokens never exceed tp_max_threads, so posting never blocks;
//   once a bit of OV_DESTROY_MAP is set, no job enters the queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "hverr/hverr.h"
#include "hvchan/chan.h"

namespace tpool {

inline constexpr int OV_DRAIN_TPOOL = 1;
inline constexpr int OV_ABORT_TPOOL = 2;
inline constexpr int OV_PAUSE_TPOOL = 4;
inline constexpr int OV_DESTROY_MAP = OV_DRAIN_TPOOL | OV_ABORT_TPOOL;

class ORVANEThreadPool;
using ORVANEThreadPoolInit = std::function<std::shared_ptr<void>(const std::string &name)>;
using ORVANEThreadPoolDeInit = std::function<void(std::shared_ptr<void> priv)>;

// A job: one operation, run by a worker with the pool it runs on.
class ORVANEWorker {
public:
    virtual ~ORVANEWorker() = default;
    virtual void WorkerFunction(ORVANEThreadPool &pool) = 0;
};

// A job made of a callable, for callers that need no job type of their own.
class FuncWorker : public ORVANEWorker {
public:
    explicit FuncWorker(std::function<void(ORVANEThreadPool &)> fn) : fn_(std::move(fn)) {}
    void WorkerFunction(ORVANEThreadPool &pool) override { fn_(pool); }

private:
    std::function<void(ORVANEThreadPool &)> fn_;
};

// The wake-up signal of a pool's idle workers: a bounded count of tokens.
// Every operation is called with the pool's tp_lock held, which guards the
// tokens; Wait releases it while waiting.
class ORVANECond {
public:
    ORVANECond(ORVANEThreadPool *tp, int capacity) : tpc_tp(tp), capacity_(capacity) {}

    // True when the duration ran out without a token. A closed signal ends
    // the wait at once, as a wake-up.
    bool ORVANECondWait(std::unique_lock<std::mutex> &held, std::chrono::nanoseconds d);
    // The same, with `d` measured on the client's clock (hvclock), so that a
    // test's manual clock decides when a job's periodic wait runs out.
    bool ORVANECondWaitOnClock(std::unique_lock<std::mutex> &held, std::chrono::nanoseconds d);
    // One token, only if there is room; never waits.
    void ORVANECondSignal();
    // One token per live worker of the pool, each only if there is room.
    void ORVANECondBroadcast();
    void ORVANECondDestroy();
    // Tokens posted and not yet taken: idle workers already woken for a job.
    int Pending() const { return tokens_; }

    ORVANEThreadPool *const tpc_tp;

private:
    const int capacity_;
    int tokens_ = 0;       // guarded by the pool's tp_lock
    bool closed_ = false;  // guarded by the pool's tp_lock
    std::condition_variable cv_;
};

// A snapshot of a pool.
struct ORVANETPInfo {
    std::string TPName;
    int TPIdleCount = 0;
    int TPCurCount = 0;
    int TPJobQLen = 0;
};

class ORVANEThreadPool : public std::enable_shared_from_this<ORVANEThreadPool> {
public:
    // Use OVCreateThreadPool.
    ORVANEThreadPool(std::string name, int min, int max, ORVANEThreadPoolInit init,
                     ORVANEThreadPoolDeInit deinit);
    ORVANEThreadPool(const ORVANEThreadPool &) = delete;
    ORVANEThreadPool &operator=(const ORVANEThreadPool &) = delete;

    // Queues the job. On a destroyed pool: the HvErrno ERR_TP_SHUTDOWN
    // "Preventing queue of work item for destroyed tpool <name>.", one ERROR
    // line, and the job is not queued.
    hverr::error OVQueueWork(std::shared_ptr<ORVANEWorker> job);
    // flag: OV_DRAIN_TPOOL (waits for every worker) or OV_ABORT_TPOOL (does
    // not wait; jobs not yet taken never run). Must not be called with drain
    // from a job of this pool.
    void OVDestroyThreadPool(int flag);
    bool OVThreadPoolDestroyed() const;
    // For a job waiting on its own pool: 1 at once when the pool is
    // destroyed, otherwise waits up to `seconds` for a wake-up and gives 0.
    // The seconds pass on the client's clock (hvclock).
    int OVTimedWait(double seconds);
    ORVANETPInfo ORVANEThreadPoolInfo();

    const std::string &Name() const { return tp_name; }
    const std::shared_ptr<void> &Private() const { return tp_private; }

private:
    friend class ORVANECond;
    friend std::shared_ptr<ORVANEThreadPool>
    OVCreateThreadPool(const std::string &, int, int, ORVANEThreadPoolInit, ORVANEThreadPoolDeInit);
    static void ORVANEThreadPoolWorker(std::shared_ptr<ORVANEThreadPool> tp);
    bool destroyed_locked() const { return (tp_flags.load() & OV_DESTROY_MAP) != 0; }

    const int tp_min_threads;
    const int tp_max_threads;
    int tp_idle_count = 0;         // guarded by tp_lock
    int tp_cur_count = 0;          // guarded by tp_lock
    std::atomic<int> tp_flags{0};  // written under tp_lock, read atomically
    std::mutex tp_lock;            // guards the counts, the queue and the tokens
    ORVANECond tp_worker_cv;
    const std::string tp_name;
    std::deque<std::shared_ptr<ORVANEWorker>> tp_jobq;  // guarded by tp_lock
    int tp_wgroup = 0;                                  // live workers, guarded by tp_lock
    std::condition_variable tp_wgroup_cv;               // signalled when tp_wgroup reaches 0
    std::shared_ptr<void> tp_private;
    ORVANEThreadPoolInit tp_init_func;
    ORVANEThreadPoolDeInit tp_deinit_func;
};

// A new pool with no worker yet; runs the init hook and logs
// "Created Thread pool <name>".
std::shared_ptr<ORVANEThreadPool> OVCreateThreadPool(const std::string &name, int min, int max,
                                                     ORVANEThreadPoolInit init = nullptr,
                                                     ORVANEThreadPoolDeInit deinit = nullptr);

// The rendezvous: a channel without buffer space, so that the signaller waits
// until the waiter has taken the signal.
struct ORVANEChan {
    std::shared_ptr<hvchan::Chan<int>> evChan;
};

ORVANEChan ORVANECreateChannel();
// Sends 1 and waits until it is taken or the channel is closed; true when
// it was taken. A waiter that gave up closes the channel, so a signal that
// comes too late returns false (and its sender knows nobody waits for it).
bool ORVANESignalChannel(const ORVANEChan &ch);
// (true, 0) when the seconds passed without a signal, (false, value) when one
// was taken, (false, 0) at once on a closed channel. The seconds pass on the
// client's clock (hvclock).
std::pair<bool, int> ORVANETimedWaitChannel(const ORVANEChan &ch, double seconds);
void ORVANEDestroyChannel(const ORVANEChan &ch);

}  // namespace tpool
