// Fault injection at the door to the operating system.
//
// The file wrappers of this library (ov_write, ov_fsync, ov_renameat,
// ov_fsetxattr, ov_pread, ...) consult this seam before they call the system,
// so a test can make the engine meet a full disk, a failing device or a crash
// at an exact place without any module keeping a seam of its own:
//
// - a rule fails the Nth call of a kind (counted from when the rule is set)
//   with a chosen errno, or lets a write or read move only part of its bytes;
// - a crash point (OV_CRASH_POINT("name") in the code) either ends the process
//   at once with _exit (a test forks, lets the child run to the point and
//   inspects the disk afterwards) or makes the point report a chosen errno,
//   the caller then stopping as if the process had died there;
// - a test callback sees every call of the kinds below, before it runs (and
//   may fail it) and after it ran (with its result).
//
// While nothing is set the cost of each wrapper is one relaxed atomic load.
// Rules, points and the callback may be set from any thread, and calls that
// run while a test changes them see either the old settings or the new ones.
// A callback (and its argument) must outlive every call that may still be
// using it: clear it only once the calls it watches have returned.
#pragma once

#include <atomic>
#include <cerrno>
#include <sys/types.h>

#include "ov_types.h"

enum ov_fault_kind {
    OV_FAULT_WRITE = 0,     // write, pwrite
    OV_FAULT_SYNC,          // fsync, fdatasync
    OV_FAULT_RENAME,        // rename, renameat, the exchange of two names
    OV_FAULT_XATTR_SET,     // setxattr, fsetxattr
    OV_FAULT_READ,          // read, pread
    OV_FAULT_XATTR_GET,     // getxattr, fgetxattr
    OV_FAULT_XATTR_REMOVE,  // removexattr, fremovexattr
    OV_FAULT_ALLOC,         // ov_malloc, ov_calloc, ov_realloc: rules only, never the callback
    OV_FAULT_NKINDS
};

// One call as the callback sees it. Fields that do not apply are -1 or null.
typedef struct ov_fault_call {
    ov_fault_kind kind;
    bool after;        // false: about to run; true: ran, `result` and `err` hold its outcome
    int fd;            // the descriptor, or the source folder of a rename
    const char *path;  // the path, or the source name of a rename
    const char *name;  // the attribute name, or the target name of a rename
    ov_size len;       // bytes asked for (data and attribute values)
    int flags;         // the xattr flags
    ov_ssize result;   // after: what the call returned
    int err;           // after: errno when it failed
    ov_soff off;       // the file offset of a positioned transfer (pread, pwrite)
} ov_fault_call_t;

// Called before each call of the kinds above (return an errno to fail it with
// that errno, without running it; 0 lets it run) and after each that ran (the
// answer is ignored).
typedef int (*ov_fault_fn)(const ov_fault_call_t *call, void *arg);

// The Nth call of `kind` from now on (1 for the next one) fails with `err`,
// and so do the `times - 1` calls after it (times 0: every call from the Nth
// on). Rules add up, each counting from when it was set; a failure wins over
// a short transfer.
void ov_fault_fail(ov_fault_kind kind, ov_u64 nth, int err, ov_u64 times = 1);
// The Nth call of `kind` (OV_FAULT_WRITE or OV_FAULT_READ) moves at most
// `bytes` bytes and returns that count, as a short transfer does.
void ov_fault_short(ov_fault_kind kind, ov_u64 nth, ov_size bytes);
// How many calls of `kind` passed the seam, while anything was set, since
// the last reset.
ov_u64 ov_fault_count(ov_fault_kind kind);

// Arms the crash point `point`: when reached, the process ends with
// _exit(OV_CRASH_EXIT_STATUS) if `err` is 0, or the point reports `err`.
// Only one point is armed at a time. nth > 1 lets the point pass nth - 1 times.
constexpr int OV_CRASH_EXIT_STATUS = 86;
void ov_crash_arm(const char *point, int err = 0, ov_u64 nth = 1);

void ov_fault_set_callback(ov_fault_fn fn, void *arg);

// Called at every crash point reached, with its name, before the armed point
// is looked at: a test may stop the thread there for a while, or act on the
// rest of the process at that exact place. An errno returned is what the
// point reports (as an armed point would); 0 goes on. The hook (and its
// argument) must outlive every point that may still be calling it.
typedef int (*ov_fault_point_fn)(const char *point, void *arg);
void ov_fault_set_point_hook(ov_fault_point_fn fn, void *arg);

// Clears every rule, the crash point, the callback and the point hook.
void ov_fault_reset(void);

// ---- used by the wrappers and by the code that names crash points ----

namespace ov_fault_detail {
extern std::atomic<bool> armed;
}

inline bool ov_fault_armed(void) { return ov_fault_detail::armed.load(std::memory_order_relaxed); }

// What a wrapper is to do with a call: run it (err 0, limit = len), fail it
// (err), or run it on at most `limit` bytes.
typedef struct ov_fault_verdict {
    int err;
    ov_size limit;
} ov_fault_verdict_t;

ov_fault_verdict_t ov_fault_before(const ov_fault_call_t *call);
void ov_fault_after(ov_fault_call_t *call, ov_ssize result);

// 0 normally; the armed errno (or no return at all) at the armed point.
int ov_crash_point_slow(const char *point);
// The errno a rule of OV_FAULT_ALLOC gives the next allocation, or 0. The
// callback is not asked: callbacks watch file calls, and an allocation it
// did not expect to see must not fail.
int ov_fault_alloc_slow(ov_size size);
#define OV_CRASH_POINT(point) (ov_fault_armed() ? ov_crash_point_slow(point) : 0)

// Runs `op(limit)` (a system call on at most `limit` bytes, returning a count,
// 0 or -1 with errno) under the rules above.
template <class Op>
inline ov_ssize ov_fault_run(ov_fault_call_t call, Op op)
{
    if (!ov_fault_armed())
        return op(call.len);
    ov_fault_verdict_t v = ov_fault_before(&call);
    if (v.err) {
        errno = v.err;
        return -1;
    }
    ov_ssize r = op(v.limit);
    ov_fault_after(&call, r);
    return r;
}

inline ov_fault_call_t ov_fault_call_of(ov_fault_kind kind, int fd, const char *path,
                                        const char *name, ov_size len, int flags, ov_soff off = -1)
{
    return ov_fault_call_t{kind, false, fd, path, name, len, flags, 0, 0, off};
}
