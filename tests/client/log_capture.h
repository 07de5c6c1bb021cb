// Points the client's log writer at a scratch file for one test.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "hvlog/hvlog.h"

namespace hvclienttest {

class LogCapture {
public:
    LogCapture() : fp_(tmpfile()) { saved_ = hvlog::SetOutputFd(fileno(fp_)); }
    ~LogCapture()
    {
        // The old descriptor goes back before the file is closed, so the log writer is not left
        // pointing at a closed one.
        hvlog::SetOutputFd(saved_);
        fclose(fp_);
    }
    // A copy would restore the descriptor and close the file a second time.
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::string text() const
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        off_t off = 0;
        // pread uses its own offset and leaves the file position alone, so reading in mid-test
        // does not disturb later log writes.
        while ((n = pread(fileno(fp_), buf, sizeof(buf), off)) > 0) {
            out.append(buf, (size_t)n);
            off += n;
        }
        return out;
    }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> v;
        std::istringstream in(text());
        for (std::string l; std::getline(in, l);)
            v.push_back(l);
        return v;
    }

private:
    FILE *fp_;
    int saved_;
};

}  // namespace hvclienttest
