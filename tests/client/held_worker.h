// Keeps a pool's worker busy with a job of its own until released, so that
// the next job queued has to wait for a free worker.
#pragma once

#include <future>
#include <memory>

#include "tpool/tpool.h"

namespace clienttest {

class HeldWorker {
public:
    // Returns once the holding job runs on a worker; `held()` says whether
    // it could be queued at all.
    explicit HeldWorker(tpool::ORVANEThreadPool &pool) : released_(release_.get_future().share())
    {
        std::promise<void> running;
        std::future<void> started = running.get_future();
        held_ = !pool.OVQueueWork(std::make_shared<tpool::FuncWorker>(
            [&running, released = released_](tpool::ORVANEThreadPool &) {
                running.set_value();
                released.wait();
            }));
        if (held_)
            started.wait();
    }
    HeldWorker(const HeldWorker &) = delete;
    HeldWorker &operator=(const HeldWorker &) = delete;
    ~HeldWorker() { release(); }

    bool held() const { return held_; }

    void release()
    {
        if (!done_) {
            release_.set_value();
            done_ = true;
        }
    }

private:
    std::promise<void> release_;
    std::shared_future<void> released_;
    bool held_ = false;
    bool done_ = false;
};

}  // namespace clienttest
