// Runs a program as a child of the benchmark and measures it alone: its wall
// time and its own CPU time (from wait4), and its peak resident memory (the
// high-water mark of its own address space, read while it runs). The
// rusage's ru_maxrss would not do: exec keeps in it the high-water mark of
// the address space it replaces, here the benchmark's own (its in-process
// test server, the journal images it wrote).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace hvbench {

struct ChildRun {
    int status = -1;    // the exit status, or -1
    double wall = 0;    // seconds
    double cpu = 0;     // user + system seconds of the child
    long peak_kib = 0;  // VmHWM, read every few milliseconds
};

// The VmHWM line of a /proc status file in KiB; 0 once the process is gone.
inline long peak_of(const std::string &status)
{
    std::ifstream in(status);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return atol(line.c_str() + 6);
    return 0;
}

inline double seconds(const timeval &t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

// Runs `args` with its output going to `log`; the settings in `extraEnv`
// replace those of the environment.
inline ChildRun run_child(const std::vector<std::string> &args,
                          const std::vector<std::string> &extraEnv, const std::string &log)
{
    std::vector<std::string> a = args;
    std::vector<char *> argv;
    for (auto &s : a)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++) {
        const std::string kv = *e;
        bool replaced = false;
        for (const std::string &x : extraEnv)
            replaced = replaced || kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1);
        if (!replaced)
            envs.push_back(kv);
    }
    envs.insert(envs.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char *> envp;
    for (auto &s : envs)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    ChildRun r;
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return r;
    int st = 0;
    struct rusage ru {};
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    for (;;) {
        const pid_t w = wait4(pid, &st, WNOHANG, &ru);
        if (w == pid)
            break;
        if (w != 0)
            return r;
        r.peak_kib = std::max(r.peak_kib, peak_of(status));
        usleep(5000);
    }
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// min, median and max of the values (each 0 when there are none).
struct Spread {
    double min = 0, median = 0, max = 0;
};
inline Spread spread(std::vector<double> v)
{
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

inline std::string tmpfs_base()
{
    for (const char *d : {"/dev/shm", "/run/shm"})
        if (access(d, W_OK) == 0)
            return d;
    return "/tmp";
}

}  // namespace hvbench
