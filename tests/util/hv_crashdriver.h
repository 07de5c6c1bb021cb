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

#include "ov_types.h"

namespace hvtest {

struct CrashRun {
    bool crashed = false;  // ended at the armed point
    int exit_status = -1;  // the child's exit status, when it exited
    int signal = 0;        // the signal that ended it, when one did
};

// Arms `point` (its `nth` passage) in a child and runs `body` there. A body
// that returns ends the child with its result (0 to 85: the point was not
// reached; the body reports what it saw through that number).
CrashRun run_to_crash(const char *point, const std::function<int()> &body, ov_u64 nth = 1);

}  // namespace hvtest
