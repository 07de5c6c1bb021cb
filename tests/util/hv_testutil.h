// Small helpers shared by the tests: private scratch folders and file I/O.
#pragma once

#include <string>
#include <string_view>
#include <cstdio>
#include <vector>

namespace hvtest {

// A private folder removed with everything in it when the object dies.
class TempDir {
public:
    // base "" picks $TMPDIR or /tmp.
    explicit TempDir(const std::string &base = "");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

// A folder on tmpfs, where 8 KiB extended attributes work. Fails the calling
// test (not a skip) when none can be made.
std::string tmpfs_base();

std::string read_file(const std::string &path);

// Points the engine logger at a scratch stream for the life of the object and
// puts back the stream and prefix callback it found.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string text();
    // The captured lines, one element each, without their newlines.
    std::vector<std::string> lines();

private:
    FILE *fp_;
    FILE *saved_fp_;
    void *saved_func_;
};
void write_file(const std::string &path, std::string_view data);

}  // namespace hvtest
