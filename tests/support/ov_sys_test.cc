/*
 * Checks the system layer declared in ov_sys.h: aligned memory, file copying and zeroing, MD5,
 * UUIDs, time arithmetic, path handling and wrappers over file calls. Tests that need files work
 * in a temporary folder of their own, and make_file supplies several of the open descriptors. Two
 * error styles appear: copying and clearing hand back an error number such as EBADF, while the
 * directory and file wrappers return -1 and leave the reason in errno. A caller has to know which
 * style a function follows before testing its result.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hv_testutil.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

// Writes the data first and then opens the file afresh, so the descriptor starts at offset 0. The
// caller closes it.
int make_file(const std::string &path, std::string_view data)
{
    hvtest::write_file(path, data);
    return open(path.c_str(), O_RDWR);
}

TEST(AlignedAlloc, RoundsUpAndAligns)
{
    void *p = ov_aligned_malloc(5000, 4096);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t)p % 4096, 0u);
    // 5000 rounded up to a multiple of 4096 is 8192, so the block has to offer at least that much.
    EXPECT_GE(malloc_usable_size(p), 8192u);
    ov_aligned_free(p);

    auto *z = (unsigned char *)ov_aligned_zmalloc(100, 64);
    ASSERT_NE(z, nullptr);
    // 100 rounds up to 128 at alignment 64. The 28 bytes past the requested size must be zero as
    // well.
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(z[i], 0) << i;
    // Both freeing calls return a pointer, not a status: the aligned one gives back its argument
    // here, the plain one null for null.
    EXPECT_EQ(ov_aligned_free_safe(z), z);
    EXPECT_EQ(ov_free_safe(nullptr), nullptr);
}

TEST(CopyFile, WholeFileEmptyFileAndFailure)
{
    hvtest::TempDir d;
    std::string data(3 << 20, 'x');
    // Marks one byte in every 4093 with a changing value: 0, then 125 at 4093, then 122 at 8186.
    // The step is not a divisor of 4096, so the marks drift within blocks and a misplaced block
    // would show.
    for (size_t i = 0; i < data.size(); i += 4093)
        data[i] = (char)(i & 0x7f);
    int in = make_file(d / "in", data);
    int out = open((d / "out").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(ov_copy_file(out, in), 0);
    EXPECT_EQ(hvtest::read_file(d / "out"), data);

    int empty = make_file(d / "empty", "");
    int out2 = open((d / "out2").c_str(), O_RDWR | O_CREAT, 0600);
    EXPECT_EQ(ov_copy_file(out2, empty), 0);
    EXPECT_EQ(hvtest::read_file(d / "out2"), "");

    int ro = open((d / "in").c_str(), O_RDONLY);
    // The error number is the return value itself; errno is not consulted.
    EXPECT_EQ(ov_copy_file(ro, in), EBADF);  // output not writable
    EXPECT_EQ(ov_copy_file(out, -1), EBADF);
    for (int fd : {in, out, empty, out2, ro})
        close(fd);
}

TEST(ClearExtend, ZerosTheRangeAndPreallocates)
{
    hvtest::TempDir d;
    int fd = make_file(d / "f", std::string(20000, 'a'));
    // Clears bytes 100 to 10099, a range that neither starts nor ends on a 4096 boundary. The
    // checks below split the 20000 bytes into 100 kept, 10000 zeroed and 9900 kept.
    ASSERT_EQ(ov_clear_extend(fd, 100, 10000, 4096, 0), 0);
    std::string got = hvtest::read_file(d / "f");
    ASSERT_EQ(got.size(), 20000u);
    EXPECT_EQ(got.substr(0, 100), std::string(100, 'a'));
    EXPECT_EQ(got.substr(100, 10000), std::string(10000, '\0'));
    EXPECT_EQ(got.substr(10100), std::string(9900, 'a'));
    close(fd);

    int fd2 = open((d / "g").c_str(), O_RDWR | O_CREAT, 0600);
    // With 1 as the last argument, an empty file must also grow to the full 65536 bytes.
    ASSERT_EQ(ov_clear_extend(fd2, 0, 65536, 4096, 1), 0);
    struct stat st;
    fstat(fd2, &st);
    EXPECT_EQ(st.st_size, 65536);
    close(fd2);

    EXPECT_EQ(ov_clear_extend(-1, 0, 10, 4096, 0), EBADF);
}

TEST(Md5, KnownDigest)
{
    unsigned char md[16];
    ov_md5("abc", 3, md);
    const unsigned char want[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                    0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(memcmp(md, want, 16), 0);
}

TEST(Uuid, ParseUnparseNullGenerate)
{
    ov_uuid_t u, back;
    // Upper-case digits are accepted, but unparsing gives lower case. The text buffer holds 36
    // characters and the terminator.
    ASSERT_EQ(ov_uuid_parse("0A1B2C3D-0000-4000-8000-000000000001", u), 0);
    char text[37];
    ov_uuid_unparse(u, text);
    EXPECT_STREQ(text, "0a1b2c3d-0000-4000-8000-000000000001");
    EXPECT_EQ(ov_uuid_parse("not-a-uuid", back), -1);
    // The last group has 11 digits instead of 12, so a string that is one character short is
    // refused.
    EXPECT_EQ(ov_uuid_parse("0a1b2c3d-0000-4000-8000-00000000000", back), -1);
    ov_uuid_t zero = {};
    EXPECT_TRUE(ov_uuid_is_null(zero));
    EXPECT_FALSE(ov_uuid_is_null(u));
    ov_uuid_t g1, g2;
    ov_uuid_generate(g1);
    ov_uuid_generate(g2);
    EXPECT_NE(memcmp(g1, g2, 16), 0);
    for (const unsigned char *g : {g1, g2}) {
        EXPECT_EQ(g[6] >> 4, 4);       // version 4: random
        EXPECT_EQ(g[8] & 0xc0, 0x80);  // the RFC 4122 variant
    }
}

TEST(Time, Conversions)
{
    ov_timespec ts = ov_msec2timespec(1500);
    EXPECT_EQ(ts.tv_sec, 1);
    EXPECT_EQ(ts.tv_nsec, 500000000);
    EXPECT_EQ(ov_timespec2msec(&ts), 1500u);
    EXPECT_EQ(ov_timespec2usec(&ts), 1500000u);
    // Seconds outrank nanoseconds: c is less than a although 999999999 is far more than 5.
    ov_timespec a{1, 5}, b{1, 6}, c{0, 999999999};
    EXPECT_EQ(ov_cmp_timespec(&a, &b), -1);
    EXPECT_EQ(ov_cmp_timespec(&b, &a), 1);
    EXPECT_EQ(ov_cmp_timespec(&a, &a), 0);
    EXPECT_EQ(ov_cmp_timespec(&c, &a), -1);

    ov_timespec now;
    ov_clock_gettime(CLOCK_REALTIME, &now);
    ov_timespec future = now;
    future.tv_sec += 100;
    // A start time in the future counts as 0 elapsed rather than wrapping to a huge unsigned
    // number.
    EXPECT_EQ(ov_get_usec_elapsed(&future), 0u);
    ov_timespec past = now;
    past.tv_sec -= 2;
    EXPECT_GE(ov_get_usec_elapsed(&past), 2000000u);
    ov_timespec raw;
    ov_clock_gettime(CLOCK_MONOTONIC_RAW, &raw);
    EXPECT_LT(ov_get_raw_usec_elapsed(&raw), 60u * 1000000u);
}

TEST(Dirname, ParentOfAbsolutePaths)
{
    const struct {
        // A trailing slash is ignored, the root is its own parent, and a doubled slash loses just
        // its last one, giving "/a/".
        const char *in, *out;
    } cases[] = {{"/a/b", "/a"}, {"/a/b/", "/a"}, {"/a", "/"}, {"/", "/"}, {"/a//b", "/a/"}};
    for (auto &c : cases) {
        // A writable copy keeps the table's literals untouched if the call edits its argument in
        // place.
        std::string s = c.in;
        EXPECT_STREQ(ov_dirname(s.data()), c.out) << c.in;
    }
}

TEST(DirnameDeathTest, RelativePathIsAnAssertion)
{
    std::string s = "a/b";
    EXPECT_DEATH(ov_dirname(s.data()), "Assertion failed");
}

TEST(Misc, SmallWrappers)
{
    EXPECT_EQ(ov_log2(1), 0);
    EXPECT_EQ(ov_log2(4096), 12);
    EXPECT_EQ(ov_log2(1ULL << 40), 40);
    ov_u64 x = 3, y = 9;
    // The expected order follows the values 3 and 9, since the language does not fix how the
    // variables' addresses compare.
    EXPECT_EQ(ov_addrcmp(&x, &y), -1);
    EXPECT_EQ(ov_addrcmp(&y, &x), 1);
    EXPECT_EQ(ov_addrcmp(&x, &x), 0);

    // The formatted string is allocated for the caller, who releases it with ov_free.
    char *s = ov_alloc_sprintf("%s-%d", "id", 42);
    EXPECT_STREQ(s, "id-42");
    ov_free(s);

    EXPECT_GT(ov_get_max_openfiles(), 0);
    hvtest::TempDir d;
    int rw = make_file(d / "f", "x");
    int ro = open((d / "f").c_str(), O_RDONLY);
    // The answer depends on how the descriptor was opened, not on the file: the same file gives 1
    // and 0.
    EXPECT_EQ(ov_fd_is_rdwr(rw), 1);
    EXPECT_EQ(ov_fd_is_rdwr(ro), 0);
    close(rw);
    close(ro);

    char buf[64];
    // Here 1 means success and 0 failure. Only the 13-character prefix is compared, because the
    // file system under the temporary folder varies.
    EXPECT_EQ(ov_getfstype(d.path().c_str(), buf, sizeof(buf)), 1);
    EXPECT_EQ(strncmp(buf, "Linux fstype ", 13), 0);
    EXPECT_EQ(ov_getfstype((d / "nope").c_str(), buf, sizeof(buf)), 0);
}

TEST(Misc, UnimplementedOperationsChangeNothing)
{
    hvtest::TempDir d;
    hvtest::write_file(d / "keep", "k");
    // Cleared first so that the EINVAL below must come from the call.
    errno = 0;
    EXPECT_EQ(ov_rmrf(d.path().c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(hvtest::read_file(d / "keep"), "k");
    EXPECT_EQ(ov_movedir2tmp(d.path().c_str(), "/tmp/x"), -1);
    EXPECT_EQ(ov_ping("127.0.0.1"), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(PassThrough, FilesFoldersAndNames)
{
    hvtest::TempDir d;
    int dfd = ov_open_directory(d.path().c_str(), O_RDONLY);
    ASSERT_GE(dfd, 0);
    ASSERT_EQ(ov_mkdirat(dfd, "sub", 0700), 0);
    EXPECT_EQ(ov_mkdirat(dfd, "sub", 0700), -1);
    EXPECT_EQ(errno, EEXIST);
    int fd = ov_openat(dfd, "sub/f", O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // Writing at offset 10 makes the file 15 bytes long; the truncation below cuts it to the 3
    // that ov_fstatat reports.
    EXPECT_EQ(ov_pwrite(fd, "hello", 5, 10), 5);
    char buf[5];
    EXPECT_EQ(ov_pread(fd, buf, 5, 10), 5);
    EXPECT_EQ(memcmp(buf, "hello", 5), 0);
    EXPECT_EQ(ov_fdatasync(fd), 0);
    EXPECT_EQ(ov_ftruncate(fd, 3), 0);

    ov_stat_t st;
    ASSERT_EQ(ov_fstatat(dfd, "sub/f", &st), 0);
    EXPECT_EQ(st.st_size, 3u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The target is relative to the folder holding the link. ov_fstatat then describes the link
    // itself, while ov_stat follows it to the file.
    ASSERT_EQ(ov_symlinkat("sub/f", dfd, "link"), 0);
    ASSERT_EQ(ov_fstatat(dfd, "link", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(ov_stat((d / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ov_stat_t untouched{};
    untouched.st_size = 77;
    EXPECT_EQ(ov_stat((d / "absent").c_str(), &untouched), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(untouched.st_size, 77u);  // filled only on success

    ASSERT_EQ(ov_linkat(dfd, "sub/f", dfd, "hard", 0), 0);
    ov_statx_t sx;
    // With -1 as the descriptor, the file is found by folder and name. The link count is 2 for
    // "sub/f" and "hard".
    ASSERT_EQ(ov_fstatx_or_xat(-1, dfd, "hard", &sx), 0);
    EXPECT_EQ(sx.st_nlink, 2u);
    ASSERT_EQ(ov_renameat(dfd, "hard", dfd, "hard2"), 0);
    EXPECT_EQ(ov_unlinkat(dfd, "hard2", 0), 0);
    EXPECT_EQ(ov_unlinkat(dfd, "hard2", 0), -1);

    ov_dir_t *dir = ov_opendirat(dfd, "sub");
    ASSERT_NE(dir, nullptr);
    int seen = 0;
    while (ov_dirent_t *e = ov_readdir(dir)) {
        if (strcmp(e->d_name, "f") == 0) {
            seen++;
            EXPECT_EQ(ov_get_dtype(dir, e), DT_REG);
            // The length field stays 0, so names have to be measured or compared as terminated
            // strings.
            EXPECT_EQ(e->d_namlen, 0);
        }
        // The caller owns each entry and must free it before reading the next one into e.
        ov_free(e);
    }
    EXPECT_EQ(seen, 1);
    ov_closedir(dir);
    EXPECT_EQ(ov_opendirat(dfd, "missing"), nullptr);
    EXPECT_EQ(ov_opendirat(dfd, "link"), nullptr);  // a file is not a folder

    EXPECT_EQ(ov_flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(ov_flock(fd, LOCK_UN), 0);
    EXPECT_EQ(ov_close(fd), 0);
    // The second close fails because nothing has opened a file in between and reused the number.
    EXPECT_EQ(ov_close(fd), -1);
    ov_close(dfd);
}

}  // namespace
