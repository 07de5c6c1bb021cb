#include "hv_crashdriver.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "ov_fault.h"

namespace hvtest {

CrashRun run_to_crash(const char *point, const std::function<int()> &body, ov_u64 nth)
{
    CrashRun run;
    pid_t pid = fork();
    if (pid < 0)
        return run;
    if (pid == 0) {
        ov_fault_reset();
        ov_crash_arm(point, 0, nth);
        int rc = body();
        _exit(rc >= 0 && rc < OV_CRASH_EXIT_STATUS ? rc : OV_CRASH_EXIT_STATUS - 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        run.exit_status = WEXITSTATUS(status);
        run.crashed = run.exit_status == OV_CRASH_EXIT_STATUS;
    } else if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
    return run;
}

}  // namespace hvtest
