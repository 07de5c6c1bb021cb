/*
 * Runs a test step in a child process and turns the child's wait status into a CrashRun. One path
 * forks the test process, normally once its other threads look asleep, arms a crash point and
 * calls the body; the other spawns the same executable with a gtest filter and a merged
 * environment. Both block until the child has ended. When no child could be made, the result keeps
 * its defaults: not crashed, exit status -1, signal 0.
 */
#include "hv_crashdriver.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "ov_fault.h"

namespace hvtest {

bool other_threads_asleep()
{
    namespace fs = std::filesystem;
    const std::string self = std::to_string(gettid());
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc/self/task", ec)) {
        if (e.path().filename() == self)
            continue;
        std::ifstream f(e.path() / "stat");
        std::string line;
        std::getline(f, line);
        // The thread name before the state letter may itself hold spaces and ')', so the last ')'
        // counts: in "12 (a) b) S 1" it is at index 8 and the state at 10.
        const size_t close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size())
            continue;  // the thread ended meanwhile
        if (line[close + 2] != 'S')
            return false;
    }
    return !ec;
}

bool settle_before_fork(int max_ms)
{
    int calm = 0;
    for (int waited = 0; waited < max_ms && calm < 3; waited++) {
        // One busy look starts the count again; a max_ms below 3 leaves too few looks to succeed.
        calm = other_threads_asleep() ? calm + 1 : 0;
        usleep(1000);
    }
    return calm == 3;
}

namespace {

CrashRun wait_child(pid_t pid)
{
    CrashRun run;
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

}  // namespace

CrashRun run_test_child(const std::string &filter, const std::vector<std::string> &env,
                        const std::string &log)
{
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return {};
    exe[n] = '\0';
    std::string flag = "--gtest_filter=" + filter;
    char *argv[] = {exe, flag.data(), nullptr};
    // The child's own entries first: a name given twice is read from them.
    std::vector<std::string> all = env;
    for (char **e = environ; *e != nullptr; e++) {
        const char *eq = strchr(*e, '=');
        const std::string name(*e, eq ? (size_t)(eq - *e) : strlen(*e));
        bool ours = false;
        // The '=' is part of the comparison, so an own entry "PATHS=x" does not displace an
        // inherited "PATH=y".
        for (const std::string &mine : env)
            ours = ours || mine.compare(0, name.size() + 1, name + "=") == 0;
        if (!ours)
            all.emplace_back(*e);
    }
    std::vector<char *> envp;
    // These pointers lead into the strings of `all`, which must not grow from here on.
    for (std::string &e : all)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!log.empty()) {
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return {};
    return wait_child(pid);
}

CrashRun run_to_crash(const char *point, const std::function<int()> &body, ov_u64 nth)
{
    CrashRun run;
    // Best effort: a parent thread that never sleeps does not stop the run.
    (void)settle_before_fork(10000);
    pid_t pid = fork();
    if (pid < 0)
        return run;
    if (pid == 0) {
        ov_fault_reset();
        ov_crash_arm(point, 0, nth);
        int rc = body();
        // Results outside 0 to 85 become 85, so a body returning 86 does not count as a crash.
        // _exit also keeps stdio buffers copied from the parent from being written twice.
        _exit(rc >= 0 && rc < OV_CRASH_EXIT_STATUS ? rc : OV_CRASH_EXIT_STATUS - 1);
    }
    return wait_child(pid);
}

}  // namespace hvtest
