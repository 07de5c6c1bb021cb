// When the client sends a call again, and after what pause.
//
// A RetryPolicy is a list of rules. After each attempt the first rule that
// matches the outcome decides: the call is made again while its retry count
// (one count for all rules of the call) is below the rule's limit, after the
// rule's pause; no matching rule, or a spent limit, ends the call with that
// outcome. Every pause goes through hvclock::Sleep.
//
// A policy only ever repeats a request exactly as it was: an attempt whose
// body cannot be produced a second time (a streamed body read from a pipe)
// is never repeated, whatever the rules say. Resends that change the request
// are the caller's own logic, not a policy.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "hvclock/hvclock.h"
#include "hverr/hverr.h"
#include "hvhttp/hvhttp.h"

namespace cfsapi {

// What one attempt gave, as the rules see it.
struct Attempt {
    hverr::error err;                          // the send (or the read the caller did) failed
    const hvhttp::Response *answer = nullptr;  // the answer, when one came
    bool replayable = true;                    // the same request can be sent again

    int Status() const { return answer ? answer->StatusCode : 0; }
};

class RetryPolicy {
public:
    using Match = std::function<bool(const Attempt &)>;
    // The pause before retry number n (counted from 1).
    using Wait = std::function<hvclock::Duration(int n, const Attempt &)>;

    struct Rule {
        std::string name;  // names the rule in log lines
        Match matches;
        int max_retries = 0;  // retried while the call's retry count is below this
        Wait wait;            // empty: no pause
    };

    struct Decision {
        bool retry = false;
        hvclock::Duration wait{0};
        const Rule *rule = nullptr;  // the rule that decided; null when none matched
    };

    // One attempt; nothing is sent twice.
    static RetryPolicy Never();
    // The request engine's rule for callers that allow a resend: a send that
    // failed because the connection was closed or reset before an answer
    // arrived is sent again at once, at most 3 times (4 attempts). Answers,
    // whatever their status, are final.
    static RetryPolicy BrokenConnection();
    // The ranged download's rules, one count for all of them (so at most 4
    // attempts for send errors, 5xx answers and cut bodies together, and up
    // to 64 rate-limit waits, all counted):
    //   "send failed"   no answer, for a cause other than an address that
    //                   cannot be parsed or resolved: 3 retries after 3, 6, 9 s
    //   "rate limited"  429: 64 retries, each after the rate-limit wait
    //   "server error"  500, 502, 503, 504: 3 retries after 3, 6, 9 s
    //   "body cut"      the body ended before the range was complete: 3
    //                   retries at once
    static RetryPolicy RangedDownload();

    RetryPolicy &Add(Rule r);
    const std::vector<Rule> &Rules() const { return rules_; }

    // The decision after an attempt, `retries` retries having been made.
    Decision Next(const Attempt &a, int retries) const;

private:
    std::vector<Rule> rules_;
};

// The building blocks of rules.
namespace retry {

// The send failed on a connection that was closed or reset before an answer.
RetryPolicy::Match ConnectionDropped();
// The send failed without an answer, for a network cause other than an
// address that cannot be parsed or resolved (a request that could not even
// be built is no send failure).
RetryPolicy::Match SendFailedNotAddress();
// An answer whose body ended before the bytes the caller needed
// (hvhttp::ErrUnexpectedEOF as the attempt's error).
RetryPolicy::Match BodyCut();
// An answer with one of these statuses.
RetryPolicy::Match Status(std::initializer_list<int> statuses);

RetryPolicy::Wait NoPause();
RetryPolicy::Wait Fixed(hvclock::Duration d);
// step × n: step, 2 step, 3 step ...
RetryPolicy::Wait Linear(hvclock::Duration step);
// The answer's "Retry-After" in whole seconds when it has a readable one,
// else `otherwise`.
RetryPolicy::Wait RetryAfterOr(RetryPolicy::Wait otherwise);

// The rate-limit wait of a 429 answer: RateLimitWaitSeconds of its limit.
RetryPolicy::Wait RateLimit();

// The limit of a rate-limited answer: "X-RateLimit-Limit-Second" when it is
// there (not empty), read as a decimal integer, else 30; without it
// "Retry-After" read the same way, else 30.
int64_t RateLimitOf(const std::string &limitSecond, const std::string &retryAfter);
// The wait for a limit, in seconds: 1 plus a random whole number from 0 to
// 360 / limit (integer division), drawn through hvclock::RandomUpTo; so 1 to
// 13 s at 30, always 1 s above 360. A limit of 0 or less counts as 30.
int64_t RateLimitWaitSeconds(int64_t limit);

// "Retry-After" as a whole number of seconds (0 or more), if the answer has
// one that reads as such.
std::optional<int64_t> RetryAfterSeconds(const hvhttp::Response &answer);

}  // namespace retry

// One call's run through a policy: counts the retries, sleeps the pauses and
// adds them up.
class Retrier {
public:
    explicit Retrier(const RetryPolicy &policy) : policy_(policy) {}
    // After an attempt: true when another is to be made; the pause has then
    // been slept.
    bool Again(const Attempt &a);
    int Retries() const { return retries_; }
    hvclock::Duration Waited() const { return waited_; }
    // The rule behind the last decision, or null.
    const RetryPolicy::Rule *LastRule() const { return last_; }

private:
    const RetryPolicy &policy_;
    int retries_ = 0;
    hvclock::Duration waited_{0};
    const RetryPolicy::Rule *last_ = nullptr;
};

}  // namespace cfsapi
