// The client's clock-and-sleep seam.
#include <ctime>

#include <gtest/gtest.h>

#include "hvclock/hvclock.h"
#include "hvlog/hvlog.h"
#include "hvutil/hvutil.h"

namespace {

using std::chrono::seconds;

TEST(Clock, AManualClockMovesOnlyBySleepsAndIsUndone)
{
    // Read from the real clock before the manual one is installed. The checks after the inner
    // scope compare with it to show that real time is back.
    const auto real_before = hvclock::Clock::now();
    {
        hvclock::ManualClock clock(hvclock::Clock::time_point(seconds(1000)));
        hvclock::ScopedSource use(&clock);
        EXPECT_EQ(hvclock::Now(), hvclock::Clock::time_point(seconds(1000)));
        hvclock::Sleep(seconds(5));  // returns at once
        hvclock::Sleep(hvclock::Duration(0));
        hvclock::Sleep(-seconds(1));  // recorded, no step back
        clock.Advance(seconds(1));
        // 1000 + 5 + 0 + 1 = 1006: the negative sleep is listed below but does not move the clock.
        EXPECT_EQ(hvclock::Now(), hvclock::Clock::time_point(seconds(1006)));
        EXPECT_EQ(clock.Sleeps(),
                  (std::vector<hvclock::Duration>{seconds(5), hvclock::Duration(0), -seconds(1)}));
        // The client's time stamps read the same clock.
        EXPECT_EQ(hvutil::CurTimeInMicroSec(), 1006 * 1000000LL);
        EXPECT_EQ(hvutil::CurTimeInMsec(), 1006 * 1000LL);
        // And so do the log lines.
        clock.Advance(std::chrono::milliseconds(42));
        time_t t = 1006;
        struct tm tm;
        localtime_r(&t, &tm);
        char want[64];
        // The expected text goes through localtime_r, so the check holds in whatever time zone the
        // test runs. The 42 milliseconds are the fraction .042.
        strftime(want, sizeof(want), "%Y-%m-%d %H:%M:%S.042", &tm);
        EXPECT_EQ(hvlog::LogTime(), want);
    }
    EXPECT_GE(hvclock::Now(), real_before);
    EXPECT_GE(hvutil::CurTimeInMicroSec(),
              std::chrono::duration_cast<std::chrono::microseconds>(real_before.time_since_epoch())
                  .count());
}

TEST(Clock, ScopedSourcesNest)
{
    hvclock::ManualClock outer(hvclock::Clock::time_point(seconds(10)));
    hvclock::ManualClock inner(hvclock::Clock::time_point(seconds(20)));
    hvclock::ScopedSource a(&outer);
    {
        hvclock::ScopedSource b(&inner);
        hvclock::Sleep(seconds(1));
        EXPECT_EQ(hvclock::Now(), hvclock::Clock::time_point(seconds(21)));
    }
    hvclock::Sleep(seconds(2));
    // The outer clock shows 10 + 2 = 12. The second slept in the inner scope went to the inner
    // clock alone, and leaving that scope put the outer source back, not the real clock.
    EXPECT_EQ(hvclock::Now(), hvclock::Clock::time_point(seconds(12)));
    EXPECT_EQ(inner.Sleeps().size(), 1u);
    EXPECT_EQ(outer.Sleeps().size(), 1u);
}

TEST(Clock, RandomDrawsGoThroughTheInstalledSource)
{
    // The real generator stays within its bounds.
    for (int i = 0; i < 200; i++) {
        // Both bounds are inclusive, so 12 itself is a valid draw.
        const int64_t v = hvclock::RandomUpTo(12);
        EXPECT_GE(v, 0);
        EXPECT_LE(v, 12);
    }
    EXPECT_EQ(hvclock::RandomUpTo(0), 0);
    EXPECT_EQ(hvclock::RandomUpTo(-3), 0);
    hvclock::ManualClock clock;
    hvclock::ScopedSource use(&clock);
    EXPECT_EQ(hvclock::RandomUpTo(12), 0);  // no function: always 0
    clock.SetRandom([](int64_t n) { return n - 1; });
    EXPECT_EQ(hvclock::RandomUpTo(12), 11);
    clock.SetRandom([](int64_t n) { return n + 5; });  // kept within 0 to n
    EXPECT_EQ(hvclock::RandomUpTo(3), 3);
    EXPECT_EQ(hvclock::RandomUpTo(0), 0);  // nothing to draw: not asked
    // The list holds the upper bounds asked for. The draw made without a function is in it; the
    // last call, with 0, is not.
    EXPECT_EQ(clock.Draws(), (std::vector<int64_t>{12, 12, 3}));
}

}  // namespace
