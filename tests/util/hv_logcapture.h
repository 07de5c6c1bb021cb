// The one log capture of the tests: points a log writer at a scratch file for
// the life of the object, reads back what it wrote, and puts back what it
// found. Two writers exist:
//   - the engine logger (LogCapture cap;): its stream ov_logfp and its
//     prefix callback, which is set aside so that lines are plain;
//   - a writer that writes to a descriptor and is redirected by a function
//     that installs one and returns the one it replaces, as the client's
//     output sink is (LogCapture cap(hvlog::SetOutputFd);).
// Threads that log must have finished before the object dies.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "hv_testutil.h"
#include "ov_logging_common.h"

namespace hvtest {

class LogCapture {
public:
    using SwapFd = int (*)(int fd);

    LogCapture() : fp_(tmpfile())
    {
        saved_fp_ = ov_logfp;
        saved_func_ = ov_logfunc;
        ov_logfp = fp_;
        ov_logfunc = nullptr;
    }
    explicit LogCapture(SwapFd swap_fd) : fp_(tmpfile()), swap_fd_(swap_fd)
    {
        saved_fd_ = swap_fd_(fileno(fp_));
    }
    ~LogCapture()
    {
        if (swap_fd_) {
            swap_fd_(saved_fd_);
        } else {
            ov_logfp = saved_fp_;
            ov_logfunc = saved_func_;
        }
        fclose(fp_);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Everything written so far.
    std::string text() const
    {
        fflush(fp_);
        std::string out;
        char buf[4096];
        ssize_t n;
        off_t off = 0;
        while ((n = pread(fileno(fp_), buf, sizeof(buf), off)) > 0) {
            out.append(buf, (size_t)n);
            off += n;
        }
        return out;
    }
    // The captured lines, one element each, without their newlines.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        std::string t = text();
        for (size_t pos = 0; pos < t.size();) {
            size_t nl = t.find('\n', pos);
            if (nl == std::string::npos)
                nl = t.size();
            out.push_back(t.substr(pos, nl - pos));
            pos = nl + 1;
        }
        return out;
    }
    bool has(const std::string &needle) const { return text().find(needle) != std::string::npos; }
    size_t count(const std::string &needle) const { return count_of(text(), needle); }

private:
    FILE *fp_;
    SwapFd swap_fd_ = nullptr;
    int saved_fd_ = -1;
    FILE *saved_fp_ = nullptr;
    ov_logfunc_t saved_func_ = nullptr;
};

// Polls pred every few milliseconds until it holds or the timeout passes.
// The default is generous: a sanitizer build on a loaded two-core machine
// runs many times slower than a quiet one, and a passing test never waits
// it out.
inline bool eventually(const std::function<bool()> &pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace hvtest
