#include "ov_fault.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <unistd.h>

namespace ov_fault_detail
{
std::atomic<bool> armed{false};
}

namespace
{

struct Rule {
    bool set = false;
    ov_u64 seen = 0;   // calls of the kind since the rule was set
    ov_u64 nth = 0;
    ov_u64 times = 0;  // 0: every call from the nth on
    int err = 0;       // 0 with a short length: a short transfer
    bool is_short = false;
    ov_size bytes = 0;
};

// Guards everything below; never held while a wrapper runs its system call
// or while the callback runs.
std::mutex mu;
Rule rules[OV_FAULT_NKINDS];
std::string crash_point;
int crash_err = 0;
ov_u64 crash_nth = 0, crash_seen = 0;
ov_fault_fn callback = nullptr;
void *callback_arg = nullptr;

void rearm_locked()
{
    bool any = callback != nullptr || !crash_point.empty();
    for (const Rule &r : rules)
        any = any || r.set;
    ov_fault_detail::armed.store(any, std::memory_order_relaxed);
}

} // namespace

void ov_fault_fail(ov_fault_kind kind, ov_u64 nth, int err, ov_u64 times)
{
    std::lock_guard<std::mutex> g(mu);
    rules[kind] = Rule{true, 0, nth, times, err, false, 0};
    rearm_locked();
}

void ov_fault_short(ov_fault_kind kind, ov_u64 nth, ov_size bytes)
{
    std::lock_guard<std::mutex> g(mu);
    rules[kind] = Rule{true, 0, nth, 1, 0, true, bytes};
    rearm_locked();
}

ov_u64 ov_fault_count(ov_fault_kind kind)
{
    std::lock_guard<std::mutex> g(mu);
    return rules[kind].seen;
}

void ov_crash_arm(const char *point, int err, ov_u64 nth)
{
    std::lock_guard<std::mutex> g(mu);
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

void ov_fault_reset(void)
{
    std::lock_guard<std::mutex> g(mu);
    for (Rule &r : rules)
        r = Rule{};
    crash_point.clear();
    crash_err = 0;
    crash_nth = crash_seen = 0;
    callback = nullptr;
    callback_arg = nullptr;
    rearm_locked();
}

ov_fault_verdict_t ov_fault_before(const ov_fault_call_t *call)
{
    ov_fault_verdict_t v{0, call->len};
    ov_fault_fn fn;
    void *arg;
    {
        std::lock_guard<std::mutex> g(mu);
        Rule &r = rules[call->kind];
        r.seen++;
        if (r.set && r.seen >= r.nth && (r.times == 0 || r.seen < r.nth + r.times)) {
            if (r.is_short)
                v.limit = r.bytes < call->len ? r.bytes : call->len;
            else
                v.err = r.err;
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
    int saved = errno;
    call->after = true;
    call->result = result;
    call->err = result < 0 ? saved : 0;
    fn(call, arg);
    errno = saved;
}

int ov_crash_point_slow(const char *point)
{
    int err;
    {
        std::lock_guard<std::mutex> g(mu);
        if (crash_point.empty() || crash_point != point || ++crash_seen < crash_nth)
            return 0;
        err = crash_err;
    }
    if (err == 0)
        _exit(OV_CRASH_EXIT_STATUS);
    return err;
}
