// The retry policy's decisions, one attempt at a time.
#include <gtest/gtest.h>

#include "cfsapi/retry.h"
#include "hvclock/hvclock.h"

namespace {

using std::chrono::seconds;
using D = hvclock::Duration;

// Builds a response with just a status and headers. The tests keep the result in a local variable,
// because an Attempt refers to it by pointer.
hvhttp::Response answer(int status, std::vector<std::pair<std::string, std::string>> h = {})
{
    hvhttp::Response r;
    r.StatusCode = status;
    for (auto &[k, v] : h)
        r.Header.Add(k, v);
    return r;
}

// The retry count passed in covers all rules together, while each rule compares it with its own
// limit. After three retries a 503 is spent (limit 3), but a 429 may go on (limit 64). A spent
// rule is still reported as the one that matched; only the 404, which no rule covers, has none.
// Linear waits grow by one step per retry: after two retries the next pause is 3 * 3 = 9 seconds.
TEST(RetryPolicy, TheFirstMatchingRuleDecidesWithOneCountForAll)
{
    cfsapi::RetryPolicy p;
    p.Add(
        {"server error", cfsapi::retry::Status({500, 503}), 3, cfsapi::retry::Linear(seconds(3))});
    // The answer's own Retry-After, when there is one, takes the place of the fixed pause: 5
    // seconds instead of 30.
    p.Add({"rate limited", cfsapi::retry::Status({429}), 64,
           cfsapi::retry::RetryAfterOr(cfsapi::retry::Fixed(seconds(30)))});
    const hvhttp::Response s503 = answer(503), s429 = answer(429),
                           s429h = answer(429, {{"Retry-After", "5"}}), s404 = answer(404);
    struct Case {
        const hvhttp::Response *a;
        int retries;
        bool retry;
        D wait;
        const char *rule;  // null: none matched
    } cases[] = {
        {&s503, 0, true, seconds(3), "server error"},
        {&s503, 2, true, seconds(9), "server error"},
        {&s503, 3, false, D(0), "server error"},
        {&s429, 3, true, seconds(30), "rate limited"},  // the count is shared, the limits are not
        {&s429h, 10, true, seconds(5), "rate limited"},
        {&s429, 64, false, D(0), "rate limited"},
        {&s404, 0, false, D(0), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a->StatusCode << " after " << c.retries);
        auto d = p.Next(cfsapi::Attempt{{}, c.a, true}, c.retries);
        EXPECT_EQ(d.retry, c.retry);
        EXPECT_EQ(d.wait, c.wait);
        if (c.rule) {
            // Must end the test on failure, since the rule is dereferenced on the next line.
            ASSERT_TRUE(d.rule);
            EXPECT_EQ(d.rule->name, c.rule);
        } else {
            EXPECT_FALSE(d.rule);
        }
    }
}

TEST(RetryPolicy, ABodyThatCannotBeSentAgainIsNeverRetried)
{
    cfsapi::RetryPolicy p;
    // This rule accepts any attempt, so the last field of the Attempt is all that separates the
    // two results below.
    p.Add({"any answer", [](const cfsapi::Attempt &) { return true; }, 10, {}});
    const hvhttp::Response a = answer(503);
    EXPECT_TRUE(p.Next(cfsapi::Attempt{{}, &a, true}, 0).retry);
    EXPECT_FALSE(p.Next(cfsapi::Attempt{{}, &a, false}, 0).retry);
}

// This policy looks at neither status nor Retry-After: a 500 and a 429 are both left alone, and so
// is an error that carries no network kind.
TEST(RetryPolicy, TodaysRuleRetriesOnlyABrokenSend)
{
    const cfsapi::RetryPolicy p = cfsapi::RetryPolicy::BrokenConnection();
    const hvhttp::Response s500 = answer(500), s429 = answer(429, {{"Retry-After", "1"}});
    EXPECT_FALSE(p.Next(cfsapi::Attempt{{}, &s500, true}, 0).retry);
    EXPECT_FALSE(p.Next(cfsapi::Attempt{{}, &s429, true}, 0).retry);
    EXPECT_FALSE(
        p.Next(cfsapi::Attempt{hverr::error::New("some other failure"), nullptr, true}, 0).retry);
    // A policy without retries names no rule either, unlike a spent rule, which is still reported.
    EXPECT_FALSE(cfsapi::RetryPolicy::Never().Next(cfsapi::Attempt{{}, &s500, true}, 0).rule);
}

TEST(RetryPolicy, RetryAfterReadsWholeSecondsOnly)
{
    struct Case {
        const char *value;  // null: no header
        // An absent value differs from 0: "0" is a valid header asking for no pause, while a
        // negative, fractional, empty or date value counts as no usable header.
        std::optional<int64_t> want;
    } cases[] = {
        {nullptr, std::nullopt},
        {"7", 7},
        {"0", 0},
        {"-3", std::nullopt},
        {"1.5", std::nullopt},
        {"", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"12x", std::nullopt},
    };
    for (const Case &c : cases) {
        hvhttp::Response r = c.value ? answer(429, {{"Retry-After", c.value}}) : answer(429);
        EXPECT_EQ(cfsapi::retry::RetryAfterSeconds(r), c.want) << (c.value ? c.value : "(none)");
    }
}

// The Retrier keeps the count that the policy tests pass in by hand. Two pauses of 3 and 6 seconds
// add up to 9; the third call is refused and adds neither a retry nor a pause.
TEST(Retrier, SleepsThePausesThroughTheClock)
{
    hvclock::ManualClock clock;
    // Declared after the clock, so it is destroyed first and the clock outlives its use as the
    // time source. The sleeps only move this clock forward, and the test does not really wait.
    hvclock::ScopedSource use(&clock);
    const auto start = clock.Now();
    cfsapi::RetryPolicy p;
    p.Add({"server error", cfsapi::retry::Status({503}), 2, cfsapi::retry::Linear(seconds(3))});
    const hvhttp::Response a = answer(503);
    cfsapi::Retrier r(p);
    EXPECT_TRUE(r.Again(cfsapi::Attempt{{}, &a, true}));
    EXPECT_TRUE(r.Again(cfsapi::Attempt{{}, &a, true}));
    EXPECT_FALSE(r.Again(cfsapi::Attempt{{}, &a, true}));
    EXPECT_EQ(r.Retries(), 2);
    EXPECT_EQ(r.Waited(), seconds(9));
    EXPECT_EQ(clock.Sleeps(), (std::vector<D>{seconds(3), seconds(6)}));
    EXPECT_EQ(clock.Now() - start, seconds(9));
}

// Three kinds of failure wait differently: broken sends and server errors 3 seconds more each
// time, rate limits by a random draw, and cut bodies not at all. A cut body is an attempt with
// both an error and an answer; the same 206 without the error matches no rule.
TEST(RetryPolicy, TheRangedDownloadRules)
{
    hvclock::ManualClock clock;
    hvclock::ScopedSource use(&clock);
    clock.SetRandom([](int64_t n) { return n; });  // the longest wait of each draw
    const cfsapi::RetryPolicy p = cfsapi::RetryPolicy::RangedDownload();
    const hvhttp::Response s200 = answer(200), s206 = answer(206), s500 = answer(500),
                           s502 = answer(502), s504 = answer(504), s404 = answer(404),
                           s429 = answer(429),
                           s429l = answer(429, {{"X-RateLimit-Limit-Second", "90"}});
    // Both this error and the next are of the network kind, yet only the reset is retried. The
    // host that cannot be found matches no rule, nor does the URL that fails to parse.
    const hverr::error reset =
        hverr::error::WithErrno(hverr::Kind::Net, 104, "read: connection reset", "connreset");
    const hverr::error address =
        hverr::error::WithErrno(hverr::Kind::Net, 0, "Get \"x\": no such host", "address");
    const hverr::error built = hverr::error::New("parse \"x\": invalid port");
    struct Case {
        const char *name;
        hverr::error err;
        const hvhttp::Response *a;
        int retries;
        bool retry;
        D wait;
        const char *rule;  // null: none matched
    } cases[] = {
        {"a broken send, first retry", reset, nullptr, 0, true, seconds(3), "send failed"},
        {"a broken send, third retry", reset, nullptr, 2, true, seconds(9), "send failed"},
        {"a broken send, spent", reset, nullptr, 3, false, D(0), "send failed"},
        {"an address", address, nullptr, 0, false, D(0), nullptr},
        {"a request that could not be built", built, nullptr, 0, false, D(0), nullptr},
        {"500", {}, &s500, 0, true, seconds(3), "server error"},
        {"502 after one", {}, &s502, 1, true, seconds(6), "server error"},
        {"504 spent", {}, &s504, 3, false, D(0), "server error"},
        {"429 without headers", {}, &s429, 0, true, seconds(13), "rate limited"},
        {"429 with a limit of 90, after 3 retries",
         {},
         &s429l,
         3,
         true,
         seconds(5),
         "rate limited"},
        {"429 spent", {}, &s429, 64, false, D(0), "rate limited"},
        {"a cut body", hvhttp::ErrUnexpectedEOF, &s206, 0, true, D(0), "body cut"},
        {"a cut body of a 200", hvhttp::ErrUnexpectedEOF, &s200, 2, true, D(0), "body cut"},
        {"a cut body, spent", hvhttp::ErrUnexpectedEOF, &s206, 3, false, D(0), "body cut"},
        {"404", {}, &s404, 0, false, D(0), nullptr},
        {"206", {}, &s206, 0, false, D(0), nullptr},
    };
    // With the longest draw, a 429 without headers counts as a limit of 30 and waits 1 + 360 / 30
    // = 13 seconds; a limit of 90 gives 1 + 4 = 5, whatever the retry count.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto d = p.Next(cfsapi::Attempt{c.err, c.a, true}, c.retries);
        EXPECT_EQ(d.retry, c.retry);
        EXPECT_EQ(d.wait, c.wait);
        if (c.rule) {
            ASSERT_TRUE(d.rule);
            EXPECT_EQ(d.rule->name, c.rule);
        } else {
            EXPECT_FALSE(d.rule);
        }
    }
}

// The limit header wins over Retry-After, and 30 applies when neither is given. A limit that
// cannot be read also gives 30 and does not fall back: "x" with "5" is 30, not 5. Zero and
// negative numbers pass through here and are dealt with only when the wait is computed.
TEST(RetryPolicy, TheRateLimitOfAnAnswer)
{
    struct Case {
        const char *limit, *retryAfter;
        int64_t want;
    } cases[] = {
        {"400", "", 400}, {"", "120", 120}, {"180", "1", 180}, {"", "", 30},    {"x", "5", 30},
        {"", "soon", 30}, {"0", "", 0},     {"-4", "", -4},    {"+12", "", 12}, {"1.5", "", 30},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cfsapi::retry::RateLimitOf(c.limit, c.retryAfter), c.want)
            << c.limit << " / " << c.retryAfter;

    hvclock::ManualClock clock;
    hvclock::ScopedSource use(&clock);
    // Returning the bound itself makes the draw predictable. The division is in whole numbers, so
    // a limit of 361 adds nothing and waits 1 second, while 360 adds one and waits 2.
    clock.SetRandom([](int64_t n) { return n; });
    // 1 + 360 / limit at the longest draw; 0 or less counts as 30.
    for (auto [limit, want] : std::vector<std::pair<int64_t, int64_t>>{
             {30, 13}, {400, 1}, {361, 1}, {360, 2}, {1, 361}, {0, 13}, {-7, 13}})
        EXPECT_EQ(cfsapi::retry::RateLimitWaitSeconds(limit), want) << limit;
    clock.SetRandom(nullptr);
    // With the random function taken away the draw adds nothing, which leaves the fixed 1 second.
    EXPECT_EQ(cfsapi::retry::RateLimitWaitSeconds(30), 1);
}

}  // namespace
