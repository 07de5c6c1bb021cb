/*
 * Decides whether a call is sent again and how long to pause first. A policy holds rules in order,
 * each pairing a match closure with a retry limit and a wait closure, which the functions in the
 * retry namespace build. Retrier::Again holds one call's running count, hands it to Next with the
 * attempt, then sleeps the pause Next chose. Rule order matters, since the first match settles the
 * outcome.
 */
#include "cfsapi/retry.h"

#include <algorithm>
#include <charconv>

namespace cfsapi {

RetryPolicy RetryPolicy::Never() { return RetryPolicy(); }

RetryPolicy RetryPolicy::BrokenConnection()
{
    RetryPolicy p;
    p.Add({"connection dropped", retry::ConnectionDropped(), 3, retry::NoPause()});
    return p;
}

RetryPolicy RetryPolicy::RangedDownload()
{
    using namespace std::chrono_literals;
    RetryPolicy p;
    // The count is shared, so after three rate-limit waits a 503 is final: 3 < 3 fails. A 503
    // whose body was also cut meets "server error" before "body cut", so it waits instead of going
    // again at once.
    p.Add({"send failed", retry::SendFailedNotAddress(), 3, retry::Linear(3s)});
    p.Add({"rate limited", retry::Status({429}), 64, retry::RateLimit()});
    p.Add({"server error", retry::Status({500, 502, 503, 504}), 3, retry::Linear(3s)});
    p.Add({"body cut", retry::BodyCut(), 3, retry::NoPause()});
    return p;
}

RetryPolicy &RetryPolicy::Add(Rule r)
{
    rules_.push_back(std::move(r));
    return *this;
}

RetryPolicy::Decision RetryPolicy::Next(const Attempt &a, int retries) const
{
    for (const Rule &r : rules_) {
        // An empty Match is skipped, since calling an empty std::function throws.
        if (!r.matches || !r.matches(a))
            continue;
        Decision d;
        // Points into rules_, so a later Add, which may reallocate the vector, or the end of the
        // policy leaves it dangling.
        d.rule = &r;
        d.retry = a.replayable && retries < r.max_retries;
        if (d.retry && r.wait)
            d.wait = std::max(hvclock::Duration(0), r.wait(retries + 1, a));
        // Returns even when the limit is spent; later rules get no say.
        return d;
    }
    return Decision{};
}

namespace retry {

RetryPolicy::Match ConnectionDropped()
{
    return [](const Attempt &a) {
        if (!a.err || a.answer)
            return false;
        const hvhttp::NetCause c = hvhttp::CauseOf(a.err);
        return c == hvhttp::NetCause::EOF_ || c == hvhttp::NetCause::ConnReset;
    };
}

RetryPolicy::Match SendFailedNotAddress()
{
    // Only a send that went out counts: a request that could not be built
    // (its URL does not parse) would fail the same way again.
    return [](const Attempt &a) {
        const hvhttp::NetCause c = hvhttp::CauseOf(a.err);
        return a.err && !a.answer && c != hvhttp::NetCause::None && c != hvhttp::NetCause::Address;
    };
}

RetryPolicy::Match BodyCut()
{
    return [](const Attempt &a) { return a.answer && hverr::Is(a.err, hvhttp::ErrUnexpectedEOF); };
}

RetryPolicy::Match Status(std::initializer_list<int> statuses)
{
    // Copied into a vector because the initializer_list's backing array is gone by the time the
    // closure runs.
    std::vector<int> s(statuses);
    return [s](const Attempt &a) {
        return a.answer && std::find(s.begin(), s.end(), a.answer->StatusCode) != s.end();
    };
}

RetryPolicy::Wait NoPause()
{
    return [](int, const Attempt &) { return hvclock::Duration(0); };
}

RetryPolicy::Wait Fixed(hvclock::Duration d)
{
    return [d](int, const Attempt &) { return d; };
}

RetryPolicy::Wait Linear(hvclock::Duration step)
{
    return [step](int n, const Attempt &) { return step * n; };
}

RetryPolicy::Wait RetryAfterOr(RetryPolicy::Wait otherwise)
{
    return [otherwise = std::move(otherwise)](int n, const Attempt &a) {
        if (a.answer)
            if (auto s = RetryAfterSeconds(*a.answer))
                return hvclock::Duration(std::chrono::seconds(*s));
        // Also reached when Retry-After holds an HTTP date, which does not read as a whole number.
        return otherwise ? otherwise(n, a) : hvclock::Duration(0);
    };
}

RetryPolicy::Wait RateLimit()
{
    return [](int, const Attempt &a) {
        const int64_t limit = a.answer
                                  ? RateLimitOf(a.answer->Header.Get("X-RateLimit-Limit-Second"),
                                                a.answer->Header.Get("Retry-After"))
                                  : 30;
        return hvclock::Duration(std::chrono::seconds(RateLimitWaitSeconds(limit)));
    };
}

namespace {
// A decimal integer (sign allowed) and nothing else.
std::optional<int64_t> decimal(const std::string &v)
{
    int64_t x = 0;
    const char *b = v.data(), *e = v.data() + v.size();
    // from_chars accepts a leading minus but not a plus.
    if (b != e && *b == '+')
        b++;
    auto r = std::from_chars(b, e, x);
    // b == e catches "" and a lone "+"; the r.ptr test refuses trailing text such as "30s".
    if (b == e || r.ec != std::errc() || r.ptr != e)
        return std::nullopt;
    return x;
}
}  // namespace

int64_t RateLimitOf(const std::string &limitSecond, const std::string &retryAfter)
{
    // An unreadable limitSecond does not fall back to retryAfter: "abc" with "5" gives 30.
    const std::string &v = !limitSecond.empty() ? limitSecond : retryAfter;
    return decimal(v).value_or(30);
}

int64_t RateLimitWaitSeconds(int64_t limit)
{
    if (limit <= 0)
        limit = 30;  // a limit of nothing per second would divide by 0
    // A limit of 100 gives 360 / 100 = 3, so 1 to 4 s.
    return hvclock::RandomUpTo(360 / limit) + 1;
}

std::optional<int64_t> RetryAfterSeconds(const hvhttp::Response &answer)
{
    const std::string v = answer.Header.Get("Retry-After");
    int64_t s = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), s);
    if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || s < 0)
        return std::nullopt;
    return s;
}

}  // namespace retry

bool Retrier::Again(const Attempt &a)
{
    const RetryPolicy::Decision d = policy_.Next(a, retries_);
    // Stored before the early return, so LastRule also names the rule that refused a retry.
    last_ = d.rule;
    if (!d.retry)
        return false;
    retries_++;
    hvclock::Sleep(d.wait);
    // Adds the pause asked for, not the time measured.
    waited_ += d.wait;
    return true;
}

}  // namespace cfsapi
