// Lexical resolution of names against an open folder: the cases of the
// resolver's description, "." anywhere, empty names, and results that must
// fit the caller's buffer.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hvv_realpath.h"

namespace {

// One row of the resolver table. A row with want set expects success and leaves err at 0; a row
// with a null want expects a null return, errno equal to err and an emptied output buffer.
struct Case {
    const char *base;
    bool canon;
    const char *path;
    const char *want;  // null: fails with err
    int err;
};

TEST(HvvRealpath, ResolvesNamesLexically)
{
    // Taking "../../x/../y" under "/a": the first ".." removes a, the second stays at the root, x
    // is added and taken away again, and y remains, giving "/y".
    const Case cases[] = {
        {"/a", false, "b/../c", "/a/c", 0},
        {"/a", false, "../../x", "/x", 0},
        {"/a", false, "..", "/", 0},
        {"/a", false, "/z", "/z", 0},
        {"/", false, "x/", "/x", 0},
        {"/Shared", true, "Docs/Q1", "/shared/docs/q1", 0},
        {"/Shared", false, "Docs/Q1", "/Shared/Docs/Q1", 0},
        {"/", false, "/", "/", 0},
        {"/", false, ".", "/", 0},
        {"/", false, "..", "/", 0},
        // "." is dropped wherever it stands; under the root it makes no "//".
        {"/", false, "./x", "/x", 0},
        {"/a", false, "./b/./c/.", "/a/b/c", 0},
        {"/a", false, ".", "/a", 0},
        {"/a/", false, "b//c", "/a/b/c", 0},
        {"/a", false, "b/..", "/a", 0},
        {"/", false, "x/..", "/", 0},
        {"/a/b", false, "../../../..", "/", 0},
        {"/a", false, "../../x/../y", "/y", 0},
        {"/A", true, "/Z/Ä", "/z/ä", 0},
        {"/a", false, "", nullptr, EINVAL},
        {"/", false, "", nullptr, EINVAL},
        {"", false, "x", nullptr, EINVAL},
        {"rel", false, "x", nullptr, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.path);
        // The buffer starts with text in it, so the check for an empty string on failure passes
        // only if the resolver itself clears the output.
        char out[HVV_PATH_MAX] = "junk";
        errno = 0;
        char *r = hvv_realpath(c.base, c.canon, c.path, out, sizeof(out));
        if (c.want) {
            ASSERT_EQ(r, out);
            EXPECT_STREQ(out, c.want);
        } else {
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(errno, c.err);
            EXPECT_STREQ(out, "");
        }
    }
}

TEST(HvvRealpath, NeverWritesMoreThanItsSize)
{
    // The sizes count the terminator. "/ab/cd" is six characters, so seven bytes pass and six
    // fail. "/ab" with "../x" passes in four bytes, just enough for the base and its terminator,
    // though the result is shorter.
    struct Size {
        const char *base, *path;
        size_t size;
        const char *want;
    } sizes[] = {
        {"/ab", "cd", 7, "/ab/cd"},   {"/ab", "cd", 6, nullptr}, {"/ab", "../x", 4, "/x"},
        {"/ab", "..", 4, "/"},        {"/", "x/..", 3, "/"},     {"/", "..", 1, nullptr},
        {"/abcdef", "x", 4, nullptr},
    };
    for (const Size &s : sizes) {
        SCOPED_TRACE(std::string(s.base) + " + " + s.path + " in " + std::to_string(s.size));
        char out[16];
        memset(out, 'Z', sizeof(out));
        errno = 0;
        char *r = hvv_realpath(s.base, false, s.path, out, s.size);
        if (s.want) {
            ASSERT_EQ(r, out);
            EXPECT_STREQ(out, s.want);
        } else {
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(errno, ENAMETOOLONG);
        }
        // This runs after failures too, so a resolver that overruns and then reports ENAMETOOLONG
        // is still caught. The largest size is 7, which leaves at least nine guard bytes.
        for (size_t i = s.size; i < sizeof(out); i++)
            EXPECT_EQ(out[i], 'Z') << "byte " << i;
    }
    // A name that does not fit the thread's 5000-byte copy.
    const std::string longname(HVV_PATH_MAX, 'n');
    char out[HVV_PATH_MAX];
    errno = 0;
    EXPECT_EQ(hvv_realpath("/", false, longname.c_str(), out, sizeof(out)), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(HvvRealpath, ThreadsKeepTheirOwnScratch)
{
    std::vector<std::thread> ts;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; t++)
        ts.emplace_back([t, &bad] {
            // The thread number is part of both strings, so scratch shared between threads would
            // surface as another thread's digit. Thread 2 resolves "N2/./x/../Y" under "/Base" to
            // "/base/n2/y".
            const std::string name = "N" + std::to_string(t) + "/./x/../Y";
            const std::string want = "/base/n" + std::to_string(t) + "/y";
            for (int i = 0; i < 2000; i++) {
                char out[64];
                if (!hvv_realpath("/Base", true, name.c_str(), out, sizeof(out)) || want != out)
                    bad++;
            }
        });
    // The threads only count mismatches in the atomic; the expectation runs here, after the joins,
    // when no thread can still add to it. A thread left unjoined would end the process when the
    // vector is destroyed.
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
