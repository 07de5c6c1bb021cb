// A channel between tasks: a queue of values with a fixed capacity.
//
// Send waits while the queue is full; with capacity 0 it waits until a
// receiver has taken the value (a hand-over). Receive waits for a value.
// After Close, Send refuses and Receive drains what is left, then reports
// the end. All members may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace hvchan {

template <class T>
class Chan {
public:
    explicit Chan(size_t capacity = 0) : cap_(capacity) {}
    Chan(const Chan &) = delete;
    Chan &operator=(const Chan &) = delete;

    // false when the channel is closed (the value is dropped).
    bool Send(T v)
    {
        std::unique_lock lk(mu_);
        if (cap_ > 0)
            can_send_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
        if (closed_)
            return false;
        q_.push_back(std::move(v));
        const uint64_t ticket = ++sent_;
        can_recv_.notify_one();
        if (cap_ == 0)
            taken_cv_.wait(lk, [&] { return taken_ >= ticket || closed_; });
        return cap_ > 0 || taken_ >= ticket;
    }

    // The next value, or nothing once the channel is closed and empty.
    std::optional<T> Receive()
    {
        std::unique_lock lk(mu_);
        can_recv_.wait(lk, [&] { return closed_ || !q_.empty(); });
        return take_locked();
    }

    // Like Receive, but gives up after `timeout`. `timed_out` is true only
    // when the time ran out; a closed, empty channel gives no value at once.
    struct Timed {
        std::optional<T> value;
        bool timed_out = false;
    };
    Timed ReceiveFor(std::chrono::nanoseconds timeout)
    {
        std::unique_lock lk(mu_);
        if (!can_recv_.wait_for(lk, timeout, [&] { return closed_ || !q_.empty(); }))
            return Timed{std::nullopt, true};
        return Timed{take_locked(), false};
    }

    // Like ReceiveFor, with the wait left to `wait(cv, lock, ready)`, which
    // waits on `cv` (the lock held) until ready() holds or its time ran out
    // and gives ready(): a caller's clock decides when the time is up.
    template <class Wait>
    Timed ReceiveWith(Wait &&wait)
    {
        std::unique_lock lk(mu_);
        if (!wait(can_recv_, lk, [&] { return closed_ || !q_.empty(); }))
            return Timed{std::nullopt, true};
        return Timed{take_locked(), false};
    }

    void Close()
    {
        std::lock_guard lk(mu_);
        closed_ = true;
        can_send_.notify_all();
        can_recv_.notify_all();
        taken_cv_.notify_all();
    }

private:
    // The front value, if any; mu_ held.
    std::optional<T> take_locked()
    {
        if (q_.empty())
            return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        taken_++;
        can_send_.notify_one();
        taken_cv_.notify_all();
        return v;
    }

    const size_t cap_;
    std::mutex mu_;  // guards everything below
    std::condition_variable can_send_, can_recv_, taken_cv_;
    std::deque<T> q_;
    uint64_t sent_ = 0, taken_ = 0;
    bool closed_ = false;
};

}  // namespace hvchan
