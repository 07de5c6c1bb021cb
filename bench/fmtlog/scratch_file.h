// A scratch file under $TMPDIR (or /tmp) removed when the object dies.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace fmtbench {

class ScratchFile {
public:
    explicit ScratchFile(const std::string &stem)
    {
        const char *tmp = getenv("TMPDIR");
        path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
        int fd = mkstemp(path_.data());
        if (fd >= 0)
            close(fd);
    }
    ~ScratchFile() { unlink(path_.c_str()); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

}  // namespace fmtbench
