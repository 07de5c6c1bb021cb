/*
 * Runs the platform wrappers against real files, mostly in temporary directories, and compares
 * their results with plain system calls or known contents. The wrappers do not share one error
 * convention: many return -1 and set errno, ov_fallocate returns 1 or 0, and ov_set_mtime returns
 * the error number itself. The tests are independent of each other, except that
 * ov_create_dst_before_clone is process-wide and has to be put back after a change.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hv_testutil.h"
#include "ov_platform.h"
#include "ov_sys.h"

namespace {

// Returns a read-write descriptor that the caller must close, or -1 if the open fails.
int make_file(const std::string &path, std::string_view data)
{
    hvtest::write_file(path, data);
    return open(path.c_str(), O_RDWR);
}

TEST(Sendfile, CopiesExactlyTheCountAndAdvances)
{
    hvtest::TempDir d;
    std::string data;
    // The pattern repeats after 26 bytes and 5000 % 26 is 8, so a copy taken from the start
    // instead of offset 5000 would show up as different text.
    for (int i = 0; i < 10000; i++)
        data += (char)('a' + i % 26);
    int in = make_file(d / "in", data);
    int out = open((d / "out").c_str(), O_RDWR | O_CREAT, 0600);

    ov_off off = 0;
    EXPECT_EQ(ov_sendfile(out, in, &off, 100), 100);
    EXPECT_EQ(off, 100u);
    EXPECT_EQ(hvtest::read_file(d / "out"), data.substr(0, 100));

    // The copy lands at the same offset in the output.
    off = 5000;
    // Only 5000 bytes remain after the offset, so the call returns that shorter count and leaves
    // the offset at the end of the input.
    EXPECT_EQ(ov_sendfile(out, in, &off, 100000), 5000);
    EXPECT_EQ(off, 10000u);
    std::string got = hvtest::read_file(d / "out");
    EXPECT_EQ(got.substr(5000), data.substr(5000));

    off = 10000;
    EXPECT_EQ(ov_sendfile(out, in, &off, 10), 0);  // at the end of the input
    off = 7;
    EXPECT_EQ(ov_sendfile(out, -1, &off, 10), -1);
    // A failed copy leaves the offset as it was.
    EXPECT_EQ(off, 7u);
    close(in);
    close(out);
}

TEST(Extents, ListsEveryRunAndGrowsTheList)
{
    hvtest::TempDir d(hvtest::tmpfs_base());
    int fd = open((d / "sparse").c_str(), O_RDWR | O_CREAT, 0600);
    const off_t page = 4096;
    const std::string block(page, 'x');
    // Writes pages 0, 2, 4 and so on up to 398, with a hole after each, so neighbouring runs
    // cannot merge and 200 separate ones remain.
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(pwrite(fd, block.data(), page, (off_t)i * 2 * page), page);
    // The call allocates the list and the caller releases it with ov_free, which has to happen
    // before the pointer is reused below.
    ov_extent_info_t *list = nullptr;
    ASSERT_EQ(ov_get_extents(fd, 0, 400 * page, &list), 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->ei_count, 200u);
    for (ov_u32 i = 0; i < list->ei_count; i++) {
        // The offset reported here is the position within the file: run 3 starts at 3 * 2 * 4096 =
        // 24576.
        EXPECT_EQ(list->ei_extents[i].l2p_devoffset, (ov_s64)i * 2 * page);
        EXPECT_EQ(list->ei_extents[i].l2p_contigbytes, page);
        EXPECT_EQ(list->ei_extents[i].l2p_flags, 0u);
    }
    ov_free(list);

    // A run that crosses the range's end is cut there.
    ASSERT_EQ(ov_get_extents(fd, 0, 100, &list), 0);
    ASSERT_EQ(list->ei_count, 1u);
    EXPECT_EQ(list->ei_extents[0].l2p_contigbytes, 100);
    ov_free(list);

    // A hole holds no data.
    ASSERT_EQ(ov_get_extents(fd, page, page, &list), 0);
    // Finding no run is still a success, and the empty list must be freed like any other.
    EXPECT_EQ(list->ei_count, 0u);
    ov_free(list);
    EXPECT_EQ(ov_file_has_no_extent_in_range(fd, page, page), 1);
    EXPECT_EQ(ov_file_has_no_extent_in_range(fd, 0, page), 0);
    EXPECT_EQ(ov_file_has_no_extent_in_range(fd, 1000 * page, page), 1);  // beyond the end
    close(fd);
}

TEST(Renameat2, ExchangesTwoNames)
{
    hvtest::TempDir d;
    hvtest::write_file(d / "a", "AAA");
    hvtest::write_file(d / "b", "B");
    int dfd = open(d.path().c_str(), O_RDONLY | O_DIRECTORY);
    // The flags are 0, yet the names are swapped and both contents survive; an ordinary rename
    // would have replaced "b".
    ASSERT_EQ(ov_renameat2(dfd, "a", dfd, "b", 0), 0);
    EXPECT_EQ(hvtest::read_file(d / "a"), "B");
    EXPECT_EQ(hvtest::read_file(d / "b"), "AAA");
    // An exchange needs both names. A missing one gives ENOENT and leaves the other file in place.
    EXPECT_EQ(ov_renameat2(dfd, "a", dfd, "absent", 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(hvtest::read_file(d / "a"), "B");
    close(dfd);
}

TEST(Fallocate, SizesTheFile)
{
    hvtest::TempDir d;
    int fd = make_file(d / "f", "0123456789");
    // Returns 1 for success, unlike the system call's 0. The file grows from 10 to 4096 bytes and
    // keeps its contents.
    EXPECT_EQ(ov_fallocate(fd, 0, 0, 4096), 1);
    struct stat st;
    fstat(fd, &st);
    EXPECT_EQ(st.st_size, 4096);
    EXPECT_EQ(hvtest::read_file(d / "f").substr(0, 10), "0123456789");
    close(fd);
    EXPECT_EQ(ov_fallocate(-1, 0, 0, 4096), 0);
}

TEST(Strftime, UtcWithMilliseconds)
{
    char buf[65];
    // Nanoseconds are shown as milliseconds: 500000000 becomes .500 and, below, 42000000 becomes
    // .042.
    ov_timespec ts{0, 500000000};
    ov_strftime(&ts, buf);
    EXPECT_STREQ(buf, "Thu Jan 01 1970 00:00:00.500 +0000");
    ov_timespec ts2{1709647629, 42000000};
    ov_strftime(&ts2, buf);
    EXPECT_STREQ(buf, "Tue Mar 05 2024 14:07:09.042 +0000");
    ov_timespec far{INT64_MAX, 7000000};  // no calendar year holds it
    ov_strftime(&far, buf);
    // When the seconds cannot be turned into a calendar date, the raw number is printed in its
    // place.
    EXPECT_STREQ(buf, "9223372036854775807.007 +0000");
}

TEST(Xattr, LargeValuesAndMissingAttribute)
{
    hvtest::TempDir d(hvtest::tmpfs_base());
    int fd = make_file(d / "f", "x");
    std::string big(8192, '\0');
    // Multiplying by 7 runs through all 256 byte values, zero included, so the value survives only
    // if it is handled by length and not as a string.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 7);
    ASSERT_EQ(ov_fsetxattr(fd, "user.orvane.hv.test", big.data(), big.size(), 0), 0)
        << strerror(errno);
    std::string back(8192, '\0');
    // A null buffer of size 0 asks for the value's size.
    EXPECT_EQ(ov_fgetxattr(fd, "user.orvane.hv.test", nullptr, 0), 8192);
    EXPECT_EQ(ov_fgetxattr(fd, "user.orvane.hv.test", back.data(), back.size()), 8192);
    EXPECT_EQ(back, big);
    EXPECT_EQ(ov_getxattr((d / "f").c_str(), "user.orvane.hv.test", back.data(), back.size()),
              8192);
    // XATTR_CREATE refuses to replace an existing attribute, hence EEXIST.
    EXPECT_EQ(ov_setxattr((d / "f").c_str(), "user.orvane.hv.test", "v", 1, XATTR_CREATE), -1);
    EXPECT_EQ(errno, EEXIST);

    char names[256];
    ov_ssize n = ov_flistxattr(fd, names, sizeof(names));
    // Names are listed with their terminating null, which is counted in n.
    EXPECT_EQ(std::string(names, n), std::string("user.orvane.hv.test") + '\0');
    EXPECT_EQ(ov_listxattr((d / "f").c_str(), nullptr, 0), n);

    errno = 0;
    EXPECT_EQ(ov_fgetxattr(fd, "user.orvane.hv.absent", back.data(), back.size()), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(ov_fremovexattr(fd, "user.orvane.hv.test"), 0);
    // The attribute was removed through the descriptor, so the lookup by path must find it gone as
    // well.
    EXPECT_EQ(ov_removexattr((d / "f").c_str(), "user.orvane.hv.test"), -1);
    EXPECT_EQ(errno, ENODATA);
    close(fd);
}

TEST(NativeCopy, RefusedWhileDestinationsAreMadeByHand)
{
    hvtest::TempDir d;
    hvtest::write_file(d / "src", "source data");
    hvtest::write_file(d / "dst", "old");
    EXPECT_EQ(is_native_xattr_copy_supported(d.path().c_str()), 0);
    ASSERT_EQ(ov_create_dst_before_clone, 1);
    errno = 0;
    // While the flag is 1 the call is refused with EOPNOTSUPP, even though the destination is
    // absent and the source is readable.
    EXPECT_EQ(ov_native_copy_file(-1, -1, (d / "new").c_str(), (d / "src").c_str()), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);

    ov_create_dst_before_clone = 0;
    // An existing destination yields 0 but is left untouched; the copy takes place only for the
    // new name below.
    EXPECT_EQ(ov_native_copy_file(-1, -1, (d / "dst").c_str(), (d / "src").c_str()), 0);
    EXPECT_EQ(hvtest::read_file(d / "dst"), "old");
    EXPECT_EQ(ov_native_copy_file(-1, -1, (d / "new").c_str(), (d / "src").c_str()), 0);
    EXPECT_EQ(hvtest::read_file(d / "new"), "source data");
    // Restores the value asserted at the start, so that tests running later in this process see
    // it.
    ov_create_dst_before_clone = 1;
}

TEST(Stat, ExtendedRecordAndConversions)
{
    hvtest::TempDir d;
    int fd = make_file(d / "f", "12345");
    ov_statx_t sx;
    ASSERT_EQ(ov_fstatx(fd, &sx), 0);
    struct stat st;
    fstat(fd, &st);
    EXPECT_EQ(sx.st_ino, st.st_ino);
    EXPECT_EQ(sx.st_size, 5u);
    EXPECT_EQ(sx.st_nlink, 1u);
    EXPECT_EQ(sx.st_uid, st.st_uid);
    ov_statx_t sx2;
    ASSERT_EQ(ov_statx(-1, (d / "f").c_str(), &sx2), 0);
    // The device number must agree whether the record was read by descriptor, by path or converted
    // from struct stat, and must survive the conversion back.
    EXPECT_EQ(sx2.st_dev, sx.st_dev);
    ov_statx_t sx3;
    ov_st2ovstx(&st, &sx3);
    EXPECT_EQ(sx3.st_dev, sx.st_dev);
    struct stat back {};
    ov_ovstx2st(&sx, &back);
    EXPECT_EQ(back.st_dev, st.st_dev);
    EXPECT_EQ(back.st_ino, st.st_ino);
    ov_stat_t os;
    ASSERT_EQ(ov_fstat(fd, &os), 0);
    EXPECT_EQ(os.st_size, 5u);
    // An empty path means the descriptor itself.
    EXPECT_EQ(ov_fstatxat(fd, "", &sx2), 0);
    EXPECT_EQ(ov_fstatxat(-1, (d / "absent").c_str(), &sx2), -1);

    ASSERT_EQ(ov_set_mtime(fd, 1000, 42), 0);
    fstat(fd, &st);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 42);
    // The error arrives as the return value, not as -1 with errno.
    EXPECT_EQ(ov_set_mtime(-1, 1, 1), EBADF);
    close(fd);
}

TEST(Threads, IdAndName)
{
    EXPECT_EQ(ov_gettid(), (ov_u64)gettid());
    // Linux limits a thread name to 15 characters plus the terminator, and pthread_setname_np
    // fails on a longer one. The wrapper therefore has to shorten it first.
    ov_pthread_setname_np(pthread_self(), "A_VERY_LONG_POOL_NAME_INDEED");
    char name[32];
    pthread_getname_np(pthread_self(), name, sizeof(name));
    EXPECT_STREQ(name, "A_VERY_LONG_POO");
}

}  // namespace
