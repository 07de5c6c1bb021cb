// The crash driver: runs a step of a test in a child process that ends at
// a named crash point (OV_CRASH_POINT, armed with ov_crash_arm) with _exit,
// as a kill would end it there: nothing after the point runs, no destructor,
// no buffered write of the process reaches its file. The parent then looks
// at what the child left on disk (hv_storecheck.h).
//
// The child starts from a copy of the caller at the fork, with only the
// calling thread: it builds what it needs itself (a store, the journals,
// their workers) in a folder the parent chose.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ov_types.h"

namespace hvtest {

struct CrashRun {
    bool crashed = false;  // ended at the armed point
    int exit_status = -1;  // the child's exit status, when it exited
    int signal = 0;        // the signal that ended it, when one did
};

// The child is a copy of the parent at the fork: a lock that another thread
// of the parent held at that moment (the allocator's, while the cloud test
// server starts or serves a request) stays held in the child for ever. So
// the fork waits, within a bound, until every other thread of the parent has
// been asleep for three looks in a row (/proc/self/task).
bool other_threads_asleep();
// True once they were; false when `max_ms` passed first.
bool settle_before_fork(int max_ms);

// Arms `point` (its `nth` passage) in a child and runs `body` there. A body
// that returns ends the child with its result (0 to 85: the point was not
// reached; the body reports what it saw through that number).
CrashRun run_to_crash(const char *point, const std::function<int()> &body, ov_u64 nth = 1);

// Runs this test program again in a new process with only the tests of
// `filter` (a child role that reads its work from `env`, "NAME=value"
// entries added to this process's environment), and waits for it. A new
// program rather than a fork: it starts with no thread and no held lock of
// the parent's. `log`, when given, receives its standard output and error.
// The child reports as run_to_crash's body does (exit status 86 at an armed
// crash point).
CrashRun run_test_child(const std::string &filter, const std::vector<std::string> &env,
                        const std::string &log = "");

}  // namespace hvtest
