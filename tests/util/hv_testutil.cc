/*
 * Gives the tests scratch folders, whole-file reads and writes, digests, and ids parsed from text.
 * A scratch folder lives as long as its object; the destructor also sweeps folders whose names
 * carry this process's pid, which death-test children leave behind. Both digests go through
 * OpenSSL and one hex formatter. A bad id text or a file that cannot be mapped is recorded as a
 * test failure, and the helper still returns a value.
 */
#include "hv_testutil.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace hvtest {

TempDir::TempDir(const std::string &base)
{
    std::string root = base;
    if (root.empty()) {
        const char *t = getenv("TMPDIR");
        root = (t && *t) ? t : "/tmp";
    }
    // A death test's child runs the fixture again and dies without its
    // tear-down: its folders carry the parent's pid, and the parent sweeps
    // them when its own folder under the same root goes.
    const std::string child_of = GTEST_FLAG_GET(internal_run_death_test).empty()
                                     ? ""
                                     : "child" + std::to_string(getppid()) + ".";
    std::string tmpl = root + "/hvtest." + child_of + "XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the real folder name from here on.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("cannot make a scratch folder under " + root);
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    const std::filesystem::path root = std::filesystem::path(path_).parent_path();
    // For pid 4711 the prefix is "hvtest.child4711."; the closing dot keeps it from matching the
    // folders of pid 47110.
    const std::string mine = "hvtest.child" + std::to_string(getpid()) + ".";
    std::vector<std::filesystem::path> left;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(mine))
            left.push_back(it->path());
    // Removal waits until the walk is over, since deleting entries under a running directory
    // iterator leaves open what it still reports.
    for (const auto &p : left)
        std::filesystem::remove_all(p, ec);
}

std::string tmpfs_base()
{
    const char *dir = "/dev/shm";
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        ADD_FAILURE() << "no tmpfs folder at /dev/shm: large extended attributes need one";
        return "/tmp";
    }
    return dir;
}

namespace {

std::string hex_of(const unsigned char *d, unsigned n)
{
    std::string out;
    char b[3];
    for (unsigned i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", d[i]);
        out += b;
    }
    return out;
}

}  // namespace

std::string file_digest(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "missing";
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return "missing";
    }
    const size_t size = (size_t)st.st_size;
    // mmap refuses a length of zero, so an empty file is hashed from an empty string instead. The
    // mapping outlives the descriptor closed below.
    void *map = size ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    close(fd);
    if (size && map == MAP_FAILED) {
        ADD_FAILURE() << "cannot map " << path;
        return "unmapped";
    }
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(size ? map : "", size, d, &n, EVP_sha256(), nullptr);
    if (size)
        munmap(map, size);
    return std::to_string(size) + " " + hex_of(d, n);
}

std::string md5_hex(std::string_view s)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    return hex_of(d, n);
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t count_of(std::string_view text, std::string_view needle)
{
    size_t n = 0;
    // Moving on by one character finds overlaps: "aa" occurs twice in "aaa". An empty needle
    // counts size + 1 times.
    for (size_t pos = text.find(needle); pos != std::string_view::npos;
         pos = text.find(needle, pos + 1))
        n++;
    return n;
}

void write_file(const std::string &path, std::string_view data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), (std::streamsize)data.size());
}

cfs_id_t id_from_text(std::string_view text)
{
    cfs_id_t id{};
    const std::string t(text);
    if (ov_uuid_parse(t.c_str(), id.id) != 0) {
        ADD_FAILURE() << "not an identifier: \"" << t << "\"";
        // Drops any bytes the parser may have stored before it gave up.
        id = cfs_id_t{};
    }
    return id;
}

}  // namespace hvtest
