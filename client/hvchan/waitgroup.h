// A completion group: a count of outstanding tasks that one task can wait to
// reach zero. Add raises it before a task is handed out; the task lowers it
// once, with Done, on every way out. Lowering below zero is a caller's error;
// here it is ignored.
#pragma once

#include <condition_variable>
#include <mutex>

namespace hvchan {

class WaitGroup {
public:
    WaitGroup() = default;
    WaitGroup(const WaitGroup &) = delete;
    WaitGroup &operator=(const WaitGroup &) = delete;

    void Add(int n)
    {
        std::lock_guard lk(mu_);
        count_ += n;
        if (count_ <= 0) {
            count_ = 0;
            zero_.notify_all();
        }
    }
    void Done() { Add(-1); }
    // Returns once the count is zero.
    void Wait()
    {
        std::unique_lock lk(mu_);
        zero_.wait(lk, [&] { return count_ == 0; });
    }
    int Count() const
    {
        std::lock_guard lk(mu_);
        return count_;
    }

private:
    mutable std::mutex mu_;  // guards count_
    std::condition_variable zero_;
    int count_ = 0;
};

}  // namespace hvchan
