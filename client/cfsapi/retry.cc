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

RetryPolicy &RetryPolicy::Add(Rule r)
{
    rules_.push_back(std::move(r));
    return *this;
}

RetryPolicy::Decision RetryPolicy::Next(const Attempt &a, int retries) const
{
    for (const Rule &r : rules_) {
        if (!r.matches || !r.matches(a))
            continue;
        Decision d;
        d.rule = &r;
        d.retry = a.replayable && retries < r.max_retries;
        if (d.retry && r.wait)
            d.wait = std::max(hvclock::Duration(0), r.wait(retries + 1, a));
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

RetryPolicy::Match Status(std::initializer_list<int> statuses)
{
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
        return otherwise ? otherwise(n, a) : hvclock::Duration(0);
    };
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
    last_ = d.rule;
    if (!d.retry)
        return false;
    retries_++;
    hvclock::Sleep(d.wait);
    waited_ += d.wait;
    return true;
}

}  // namespace cfsapi
