/*
 * Gives the program its time, sleeps and random numbers through one switchable source. Each free
 * function loads the installed pointer once and uses that source, or the real clock, sleep and
 * generator when it is null. ScopedSource swaps the pointer for its lifetime, and ManualClock is a
 * source whose time moves only when told.
 */
#include "hvclock/hvclock.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

namespace hvclock {
namespace {

// Null: the real clock and sleep.
std::atomic<Source *> installed{nullptr};

}  // namespace

Clock::time_point Now()
{
    if (Source *s = installed.load(std::memory_order_acquire))
        return s->Now();
    return Clock::now();
}

void Sleep(Duration d)
{
    if (Source *s = installed.load(std::memory_order_acquire)) {
        s->Sleep(d);
        return;
    }
    if (d.count() > 0)
        std::this_thread::sleep_for(d);
}

int64_t RandomUpTo(int64_t n)
{
    if (n <= 0)
        return 0;
    // The source's answer is forced into 0..n, so callers can rely on the range whatever it
    // returns.
    if (Source *s = installed.load(std::memory_order_acquire))
        return std::clamp<int64_t>(s->RandomUpTo(n), 0, n);
    // One generator per thread, seeded from the time and the thread.
    thread_local std::mt19937_64 gen(
        (uint64_t)Clock::now().time_since_epoch().count() ^
        (uint64_t)std::hash<std::thread::id>()(std::this_thread::get_id()));
    return std::uniform_int_distribution<int64_t>(0, n)(gen);
}

int64_t Source::RandomUpTo(int64_t n)
{
    thread_local std::mt19937_64 gen((uint64_t)Clock::now().time_since_epoch().count());
    return std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(0, n))(gen);
}

bool SourceInstalled() { return installed.load(std::memory_order_acquire) != nullptr; }

// Remembers the source it displaced, so nested scopes must end in reverse order to restore the
// right one.
ScopedSource::ScopedSource(Source *s) : prev_(installed.exchange(s, std::memory_order_acq_rel)) {}

ScopedSource::~ScopedSource() { installed.store(prev_, std::memory_order_release); }

Clock::time_point ManualClock::Now()
{
    std::lock_guard lk(mu_);
    return now_;
}

// Returns at once: the sleep is logged and the time moved forward by it. Zero or negative sleeps
// are logged but do not move the time.
void ManualClock::Sleep(Duration d)
{
    std::lock_guard lk(mu_);
    sleeps_.push_back(d);
    if (d.count() > 0)
        now_ += std::chrono::duration_cast<Clock::duration>(d);
}

void ManualClock::Advance(Duration d)
{
    std::lock_guard lk(mu_);
    now_ += std::chrono::duration_cast<Clock::duration>(d);
}

std::vector<Duration> ManualClock::Sleeps() const
{
    std::lock_guard lk(mu_);
    return sleeps_;
}

void ManualClock::ClearSleeps()
{
    std::lock_guard lk(mu_);
    sleeps_.clear();
}

}  // namespace hvclock

namespace hvclock {

void ManualClock::SetRandom(std::function<int64_t(int64_t n)> fn)
{
    std::lock_guard lk(mu_);
    random_ = std::move(fn);
}

int64_t ManualClock::RandomUpTo(int64_t n)
{
    std::lock_guard lk(mu_);
    draws_.push_back(n);
    // Runs with mu_ held, so the function must not call back into this clock. Without one, every
    // draw is 0.
    return random_ ? random_(n) : 0;
}

std::vector<int64_t> ManualClock::Draws() const
{
    std::lock_guard lk(mu_);
    return draws_;
}

}  // namespace hvclock
