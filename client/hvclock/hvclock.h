// The client's one clock and sleep.
//
// Every wait of the client (retry pauses, rate-limit waits, polls) sleeps
// through Sleep, and its time stamps read Now, so that a test can replace
// both at once: with a ManualClock installed, sleeps return at once, move the
// clock forward and are recorded, and no test depends on real time passing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace hvclock {

using Clock = std::chrono::system_clock;
using Duration = std::chrono::nanoseconds;

// Wall-clock time, from the installed source.
Clock::time_point Now();
// Blocks the calling thread for `d` (nothing for d <= 0), through the
// installed source.
void Sleep(Duration d);
// Whether a replacement source is installed.
bool SourceInstalled();
// A random whole number from 0 to n, both included (0 for n <= 0), drawn
// through the installed source: waits that are spread at random (rate-limit
// waits) take their draw here, so a test decides it like the clock.
int64_t RandomUpTo(int64_t n);

// Waits on `cv` (with `lk` held) until `pred` holds or `d` has passed on the
// installed clock; gives pred(). With the real clock this is cv.wait_for. An
// installed source keeps its own time, which moves without waking anyone, so
// the wait then looks at the condition and at that clock every millisecond
// of real time: a test that moves a manual clock ends the wait soon after.
template <class Pred>
bool WaitFor(std::condition_variable &cv, std::unique_lock<std::mutex> &lk, Duration d, Pred pred)
{
    if (!SourceInstalled())
        return cv.wait_for(lk, d, pred);
    const Clock::time_point deadline = Now() + std::chrono::duration_cast<Clock::duration>(d);
    while (!pred()) {
        if (Now() >= deadline)
            return false;
        cv.wait_for(lk, std::chrono::milliseconds(1));
    }
    return true;
}

// A replacement for the real clock and sleep.
class Source {
public:
    virtual ~Source() = default;
    virtual Clock::time_point Now() = 0;
    virtual void Sleep(Duration d) = 0;
    // The draw of RandomUpTo; by default the real generator's.
    virtual int64_t RandomUpTo(int64_t n);
};

// Installs `s` for the whole process until the returned guard is destroyed,
// which puts the previous source back. Meant for tests: install before the
// threads that sleep start and keep it until they ended.
class ScopedSource {
public:
    explicit ScopedSource(Source *s);
    ~ScopedSource();
    ScopedSource(const ScopedSource &) = delete;
    ScopedSource &operator=(const ScopedSource &) = delete;

private:
    Source *prev_;
};

// A clock that only moves when something sleeps on it: each Sleep adds its
// duration to the time and is recorded. Safe from any thread.
class ManualClock : public Source {
public:
    explicit ManualClock(
        Clock::time_point start = Clock::time_point(std::chrono::seconds(1700000000)))
        : now_(start)
    {}
    Clock::time_point Now() override;
    void Sleep(Duration d) override;
    // Moves the clock without a recorded sleep.
    void Advance(Duration d);
    // Every sleep asked for, in order (also those of zero length).
    std::vector<Duration> Sleeps() const;
    void ClearSleeps();
    // Draws of RandomUpTo come from `fn` (given n, a number from 0 to n);
    // without one a draw is always 0. Every draw is recorded with its n.
    void SetRandom(std::function<int64_t(int64_t n)> fn);
    int64_t RandomUpTo(int64_t n) override;
    // The n of every draw, in order.
    std::vector<int64_t> Draws() const;

private:
    mutable std::mutex mu_;  // guards the members below
    Clock::time_point now_;
    std::vector<Duration> sleeps_;
    std::function<int64_t(int64_t)> random_;
    std::vector<int64_t> draws_;
};

}  // namespace hvclock
