// Points the engine logger at a scratch file for the life of the object and
// puts back the stream and prefix callback it found. Threads
// that log must have finished before the object dies.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ov_logging_common.h"

namespace hvtest {

class LogCapture {
public:
    LogCapture() : fp_(tmpfile())
    {
        saved_fp_ = ov_logfp;
        saved_func_ = ov_logfunc;
        ov_logfp = fp_;
        ov_logfunc = nullptr;
    }
    ~LogCapture()
    {
        ov_logfp = saved_fp_;
        ov_logfunc = saved_func_;
        fclose(fp_);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::string text()
    {
        fflush(fp_);
        std::string out;
        rewind(fp_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), fp_)) > 0)
            out.append(buf, n);
        fseek(fp_, 0, SEEK_END);
        return out;
    }
    // The captured lines, one element each, without their newlines.
    std::vector<std::string> lines()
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
    bool has(const std::string &needle) { return text().find(needle) != std::string::npos; }
    size_t count(const std::string &needle)
    {
        std::string t = text();
        size_t n = 0;
        for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1))
            n++;
        return n;
    }

private:
    FILE *fp_;
    FILE *saved_fp_;
    ov_logfunc_t saved_func_;
};

// Polls pred every few milliseconds until it holds or the timeout passes.
inline bool eventually(const std::function<bool()> &pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10))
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
