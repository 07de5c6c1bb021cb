// Small helpers shared by the tests: private scratch folders, file I/O and
// identifiers written as text.
#pragma once

#include <string>
#include <string_view>

#include "hv_id.h"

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
// The size and SHA-256 digest of a file, as "<size> <hex>", or "missing".
// Read from a mapping by the crypto library, so that comparing a large file
// (a 128 MiB journal) before and after does not copy it through the
// sanitizers' checked copies.
std::string file_digest(const std::string &path);
// How often `needle` occurs in `text` (overlapping occurrences count).
size_t count_of(std::string_view text, std::string_view needle);
void write_file(const std::string &path, std::string_view data);

// The MD5 digest of `s` as 32 lower-case hex digits, worked out apart from
// the engine's own digest code, for the names the engine derives from one.
std::string md5_hex(std::string_view s);

// The identifier that a UUID text names. A text that is not one fails the
// calling test and gives the null identifier.
cfs_id_t id_from_text(std::string_view text);

}  // namespace hvtest
