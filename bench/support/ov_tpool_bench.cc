// Queue-to-run latency of an empty job on an idle pool, against the same
// hand-off through a bare mutex, condition variable and queue.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "ov_tpool.h"

namespace {

void mark_done(void *args, void *, void *)
{
    static_cast<std::atomic<bool> *>(args)->store(true, std::memory_order_release);
}

void spin_until(const std::atomic<bool> &flag)
{
    while (!flag.load(std::memory_order_acquire)) {
    }
}

// The smallest worker that can take a job from another thread. With timed
// set it waits with a deadline two seconds ahead, as pool workers do.
class BareWorker {
public:
    explicit BareWorker(bool timed) : timed_(timed), thread_([this] { run(); }) {}
    ~BareWorker()
    {
        {
            std::lock_guard<std::mutex> l(m_);
            quit_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    void queue(std::atomic<bool> *flag)
    {
        {
            std::lock_guard<std::mutex> l(m_);
            jobs_.push_back(flag);
        }
        cv_.notify_one();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            auto ready = [&] { return quit_ || !jobs_.empty(); };
            if (timed_)
                cv_.wait_until(l, std::chrono::system_clock::now() + std::chrono::seconds(2),
                               ready);
            else
                cv_.wait(l, ready);
            if (!ready())
                continue;
            if (quit_)
                return;
            std::atomic<bool> *flag = jobs_.front();
            jobs_.pop_front();
            l.unlock();
            mark_done(flag, nullptr, nullptr);
            l.lock();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::atomic<bool> *> jobs_;
    bool quit_ = false;
    bool timed_;
    std::thread thread_;
};

}  // namespace

static void BM_BareHandOff(benchmark::State &state)
{
    BareWorker w(state.range(0) != 0);
    std::atomic<bool> done;
    for (auto _ : state) {
        done.store(false, std::memory_order_relaxed);
        w.queue(&done);
        spin_until(done);
    }
}
BENCHMARK(BM_BareHandOff)->Arg(0)->Arg(1)->ArgName("timed")->UseRealTime();

static void BM_TpoolQueueToRun(benchmark::State &state)
{
    ov_init_tpool();
    ov_tpool_t *tp = ov_tpool_create("bench", nullptr, nullptr, 0, 0, 1, 1);
    std::atomic<bool> done{false};
    ov_queue_work(tp, nullptr, mark_done, &done);  // start the worker
    spin_until(done);
    for (auto _ : state) {
        done.store(false, std::memory_order_relaxed);
        ov_queue_work(tp, nullptr, mark_done, &done);
        spin_until(done);
    }
    ov_destroy_tpool(tp, OV_TP_STOP);
    ov_deinit_tpool(OV_TP_DRAIN);
}
BENCHMARK(BM_TpoolQueueToRun)->UseRealTime();
