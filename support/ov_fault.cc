/*
 * Holds the fault rules, the armed crash point, the callback and the point hook behind one mutex
 * and answers the wrappers from them. Each setter changes its part and then recomputes `armed`,
 * the flag that sends callers from the inline fast path to the functions here. An armed file call
 * is counted and judged in ov_fault_before, runs unless it was failed, and is reported through
 * ov_fault_after; allocations and crash points have slow paths of their own. Callback and hook
 * pointers are copied under the mutex and called after it is released, so they may use the setters
 * themselves.
 */
#include "ov_fault.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>
#include <unistd.h>

namespace ov_fault_detail {
// Relaxed order is enough because the flag only selects the slow path; the settings themselves are
// read under the mutex.
std::atomic<bool> armed{false};
}

namespace {

// Calls are numbered per kind from 1 since the last reset; a rule covers the
// calls [first, first + times) (times 0: no end).
struct Rule {
    ov_u64 first = 0;
    ov_u64 times = 0;
    int err = 0;
    bool is_short = false;  // then a short transfer of `bytes` rather than a failure
    ov_size bytes = 0;
};

struct Kind {
    ov_u64 seen = 0;
    std::vector<Rule> rules;
};

// Guards everything below. A leaf lock: never held while a wrapper runs its
// system call or while the callback runs, and nothing else is taken under it.
std::mutex mu;
Kind kinds[OV_FAULT_NKINDS];
std::string crash_point;
int crash_err = 0;
ov_u64 crash_nth = 0, crash_seen = 0;
ov_fault_fn callback = nullptr;
void *callback_arg = nullptr;
ov_fault_point_fn point_hook = nullptr;
void *point_arg = nullptr;

// The caller holds `mu`. Rules that have run out stay in their vector, so they keep the flag up
// and the calls counted until a reset.
void rearm_locked()
{
    bool any = callback != nullptr || point_hook != nullptr || !crash_point.empty();
    for (const Kind &k : kinds)
        any = any || !k.rules.empty();
    ov_fault_detail::armed.store(any, std::memory_order_relaxed);
}

}  // namespace

void ov_fault_fail(ov_fault_kind kind, ov_u64 nth, int err, ov_u64 times)
{
    std::lock_guard<std::mutex> g(mu);
    Kind &k = kinds[kind];
    // With 5 calls seen, nth 2 and times 3 give first = 7 and cover calls 7, 8 and 9. An err of 0
    // becomes EIO, since 0 in a verdict means that the call may run.
    k.rules.push_back(Rule{k.seen + (nth ? nth : 1), times, err ? err : EIO, false, 0});
    rearm_locked();
}

void ov_fault_short(ov_fault_kind kind, ov_u64 nth, ov_size bytes)
{
    std::lock_guard<std::mutex> g(mu);
    Kind &k = kinds[kind];
    k.rules.push_back(Rule{k.seen + (nth ? nth : 1), 1, 0, true, bytes});
    rearm_locked();
}

ov_u64 ov_fault_count(ov_fault_kind kind)
{
    std::lock_guard<std::mutex> g(mu);
    return kinds[kind].seen;
}

void ov_crash_arm(const char *point, int err, ov_u64 nth)
{
    std::lock_guard<std::mutex> g(mu);
    // A null or empty name disarms the point.
    crash_point = point ? point : "";
    crash_err = err;
    crash_nth = nth ? nth : 1;
    crash_seen = 0;
    rearm_locked();
}

void ov_fault_set_callback(ov_fault_fn fn, void *arg)
{
    std::lock_guard<std::mutex> g(mu);
    callback = fn;
    callback_arg = arg;
    rearm_locked();
}

void ov_fault_set_point_hook(ov_fault_point_fn fn, void *arg)
{
    std::lock_guard<std::mutex> g(mu);
    point_hook = fn;
    point_arg = arg;
    rearm_locked();
}

void ov_fault_reset(void)
{
    std::lock_guard<std::mutex> g(mu);
    for (Kind &k : kinds)
        k = Kind{};
    crash_point.clear();
    crash_err = 0;
    crash_nth = crash_seen = 0;
    callback = nullptr;
    callback_arg = nullptr;
    point_hook = nullptr;
    point_arg = nullptr;
    rearm_locked();
}

ov_fault_verdict_t ov_fault_before(const ov_fault_call_t *call)
{
    ov_fault_verdict_t v{0, call->len};
    ov_fault_fn fn;
    void *arg;
    {
        std::lock_guard<std::mutex> g(mu);
        Kind &k = kinds[call->kind];
        ov_u64 n = ++k.seen;
        // A failing rule ends the search, while a short one lets it go on, so a failure set later
        // still wins. Of several matching short rules the last one set decides the limit.
        for (const Rule &r : k.rules) {
            if (n < r.first || (r.times != 0 && n >= r.first + r.times))
                continue;
            if (r.is_short) {
                v.limit = r.bytes < call->len ? r.bytes : call->len;
            } else {
                v.err = r.err;
                break;
            }
        }
        fn = callback;
        arg = callback_arg;
    }
    if (v.err == 0 && fn)
        v.err = fn(call, arg);
    return v;
}

void ov_fault_after(ov_fault_call_t *call, ov_ssize result)
{
    ov_fault_fn fn;
    void *arg;
    {
        std::lock_guard<std::mutex> g(mu);
        fn = callback;
        arg = callback_arg;
    }
    if (!fn)
        return;
    // The callback may change errno, which the wrapper's caller still has to read for the real
    // call.
    int saved = errno;
    call->after = true;
    call->result = result;
    call->err = result < 0 ? saved : 0;
    fn(call, arg);
    errno = saved;
}

int ov_fault_alloc_slow(ov_size /*size*/)
{
    std::lock_guard<std::mutex> g(mu);
    Kind &k = kinds[OV_FAULT_ALLOC];
    ov_u64 n = ++k.seen;
    for (const Rule &r : k.rules)
        if (!r.is_short && n >= r.first && (r.times == 0 || n < r.first + r.times))
            return r.err;
    return 0;
}

int ov_crash_point_slow(const char *point)
{
    int err;
    ov_fault_point_fn hook;
    void *hook_arg;
    {
        std::lock_guard<std::mutex> g(mu);
        hook = point_hook;
        hook_arg = point_arg;
    }
    if (hook != nullptr)
        if (int herr = hook(point, hook_arg))
            return herr;
    {
        std::lock_guard<std::mutex> g(mu);
        // The order of the tests matters: only a pass of the armed name raises crash_seen. With
        // nth 3 the first two passes return 0 and the third fires; a point armed with an errno
        // then reports it on later passes too.
        if (crash_point.empty() || crash_point != point || ++crash_seen < crash_nth)
            return 0;
        err = crash_err;
    }
    if (err == 0)
        _exit(OV_CRASH_EXIT_STATUS);
    return err;
}
