#include "hvclock/hvclock.h"

#include <atomic>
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

bool SourceInstalled() { return installed.load(std::memory_order_acquire) != nullptr; }

ScopedSource::ScopedSource(Source *s) : prev_(installed.exchange(s, std::memory_order_acq_rel)) {}

ScopedSource::~ScopedSource() { installed.store(prev_, std::memory_order_release); }

Clock::time_point ManualClock::Now()
{
    std::lock_guard lk(mu_);
    return now_;
}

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
