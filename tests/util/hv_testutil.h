// Small helpers shared by the tests: private scratch folders and file I/O.
#pragma once

#include <string>
#include <string_view>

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
void write_file(const std::string &path, std::string_view data);

}  // namespace hvtest
