/*
 * Checks the thin layer over system calls: how errors are worded, classified and converted, how
 * stat, statfs, getxattr and rename report results, and how a file move falls back from rename to
 * copy. Calls are made on real files in temporary folders, and a failure is read back through its
 * errno. The move tests also capture the log and compare its messages, so the wording there is
 * part of what is pinned. The last tests cover fixed answers that need no system call and the exit
 * codes of a process that ends itself.
 */
#include "hvsys/hvsys.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hv_testutil.h"
#include "hv_logcapture.h"
#include "hvlog/hvlog.h"

namespace {

using hvsys::HvErrno;
using hvtest::LogCapture;

// Errnof formats the message printf-style and keeps the number apart from it. The errno text is
// put in front when Error is called for.
TEST(HvErrno, TextIsTheErrnoTextAColonAndTheMessage)
{
    HvErrno e = hvsys::Errnof(ENOENT, "open %s", "/x");
    EXPECT_EQ(e.Error(), "No such file or directory: open /x");
    EXPECT_EQ(e.Int(), ENOENT);
    // The colon and the space stay even when the message is empty, so the text has one fixed
    // shape.
    EXPECT_EQ((HvErrno{EACCES, ""}.Error()), "Permission denied: ");
    // A number the system has no text for is printed as "errno" and its value.
    EXPECT_EQ((HvErrno{77777, "m"}.Error()), "errno 77777: m");
}

TEST(HvErrno, Classification)
{
    // The flags in a row follow the order of the fields. A number may fall in two groups: EAGAIN
    // is both a timeout and temporary, while EINTR is temporary without being a timeout. ENOTEMPTY
    // counts as "exists", and EIO belongs to no group.
    struct {
        uintptr_t errnum;
        bool permission, exist, notexist, unsupported, timeout, temporary;
    } cases[] = {
        {ENOENT, false, false, true, false, false, false},
        {EACCES, true, false, false, false, false, false},
        {EPERM, true, false, false, false, false, false},
        {EEXIST, false, true, false, false, false, false},
        {ENOTEMPTY, false, true, false, false, false, false},
        {ENOSYS, false, false, false, true, false, false},
        {EOPNOTSUPP, false, false, false, true, false, false},
        {EAGAIN, false, false, false, false, true, true},
        {ETIMEDOUT, false, false, false, false, true, true},
        {EINTR, false, false, false, false, false, true},
        {EMFILE, false, false, false, false, false, true},
        {ENFILE, false, false, false, false, false, true},
        {EIO, false, false, false, false, false, false},
    };
    const hverr::error other = hverr::error::New("some other error");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.errnum);
        HvErrno e{c.errnum, "message plays no part"};
        EXPECT_EQ(e.Is(hverr::ErrPermission), c.permission);
        EXPECT_EQ(e.Is(hverr::ErrExist), c.exist);
        EXPECT_EQ(e.Is(hverr::ErrNotExist), c.notexist);
        EXPECT_EQ(e.Is(hverr::ErrUnsupported), c.unsupported);
        // An error value outside the known groups must not match, whatever the number is.
        EXPECT_FALSE(e.Is(other));
        EXPECT_EQ(e.Timeout(), c.timeout);
        EXPECT_EQ(e.Temporary(), c.temporary);
        // The same through the general error value.
        hverr::error g = e;
        EXPECT_EQ(hverr::Is(g, hverr::ErrNotExist), c.notexist);
        // The conversion to a general error keeps the number, so callers can still branch on errno
        // after it.
        EXPECT_EQ(g.Errno(), (int)c.errnum);
    }
}

TEST(HvErrno, RoundTripThroughAGeneralError)
{
    hverr::error g = hvsys::Errnof(ESHUTDOWN, "pool %s", "P");
    // AsHvErrno recovers the number and the bare message separately. The message comes back as
    // "pool P", without the errno text that Error puts before it.
    auto back = hvsys::AsHvErrno(g);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Errno, (uintptr_t)ESHUTDOWN);
    EXPECT_EQ(back->HvMessage, "pool P");
    EXPECT_EQ(g.Error(), back->Error());
    // An error made from plain text and an empty error both give no value, so the result has to be
    // tested before it is used.
    EXPECT_FALSE(hvsys::AsHvErrno(hverr::error::New("x")).has_value());
    EXPECT_FALSE(hvsys::AsHvErrno(hverr::error()).has_value());
    EXPECT_EQ(hvsys::ERR_TP_SHUTDOWN, (uintptr_t)ESHUTDOWN);
}

TEST(HvStat, FollowsLinksAndCarriesTheTimes)
{
    hvtest::TempDir d;
    hvtest::write_file(d / "f", "12345");
    // Stat is called on the link but must describe its target. The size 5, the regular-file mode
    // and the inode of f would all differ if the link itself were read.
    ASSERT_EQ(symlink((d / "f").c_str(), (d / "l").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat((d / "f").c_str(), &st), 0);
    auto [s, err] = hvsys::HvStat(d / "l");
    ASSERT_FALSE(err) << err.Error();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Size, 5);
    EXPECT_TRUE(S_ISREG(s->Mode));
    EXPECT_EQ(s->Ino, st.st_ino);
    EXPECT_EQ(s->Mtim.tv_sec, st.st_mtim.tv_sec);
    // The nanoseconds are compared as well as the seconds, so a time cut to whole seconds fails
    // here.
    EXPECT_EQ(s->Mtim.tv_nsec, st.st_mtim.tv_nsec);

    // On failure the optional is empty and the error carries the errno, which makes the optional
    // unusable until the error has been checked.
    auto [none, err2] = hvsys::HvStat(d / "missing");
    EXPECT_FALSE(none.has_value());
    EXPECT_EQ(err2.Errno(), ENOENT);
    EXPECT_TRUE(hverr::Is(err2, hverr::ErrNotExist));

    hvsys::HvStatfs_t fs;
    EXPECT_FALSE(hvsys::HvStatfs(d.path(), fs));
    EXPECT_GT(fs.f_bsize, 0);
    EXPECT_EQ(hvsys::HvStatfs(d / "missing", fs).Errno(), ENOENT);
}

TEST(HvGetxattr, SizeQueryAndRead)
{
    hvtest::TempDir d(hvtest::tmpfs_base());
    hvtest::write_file(d / "f", "");
    const std::string value = "recovery-record";
    ASSERT_EQ(setxattr((d / "f").c_str(), "user.orvane.hv.recovery", value.data(), value.size(), 0),
              0);
    // An empty buffer asks for the size alone, here 15 bytes, so a caller can allocate before
    // reading the value.
    auto [size, err] = hvsys::HvGetxattr(d / "f", "user.orvane.hv.recovery", {});
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(size, (int64_t)value.size());

    std::vector<uint8_t> buf(64, 0);
    auto [n, err2] = hvsys::HvGetxattr(d / "f", "user.orvane.hv.recovery", buf);
    ASSERT_FALSE(err2);
    // The value has no terminator and fills 15 of the 64 bytes, so the string must be built from
    // the returned count.
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), value);

    std::vector<uint8_t> small(3);
    // A buffer of 3 bytes for a 15-byte value is an error, not a shortened read. An absent
    // attribute and an absent file are told apart as ENODATA and ENOENT.
    EXPECT_EQ(hvsys::HvGetxattr(d / "f", "user.orvane.hv.recovery", small).err.Errno(), ERANGE);
    EXPECT_EQ(hvsys::HvGetxattr(d / "f", "user.none", buf).err.Errno(), ENODATA);
    EXPECT_EQ(hvsys::HvGetxattr(d / "missing", "user.x", buf).err.Errno(), ENOENT);
}

TEST(HvRename, DirectoryDestinations)
{
    hvtest::TempDir d;
    hvtest::write_file(d / "a", "A");
    hvtest::write_file(d / "b", "B");
    ASSERT_EQ(mkdir((d / "dir").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((d / "empty").c_str(), 0700), 0);

    EXPECT_FALSE(hvsys::HvRename(d / "a", d / "b"));  // replaces a file
    EXPECT_EQ(hvtest::read_file(d / "b"), "A");
    // A directory as destination gives EEXIST, whether the source is a file or a directory. Plain
    // rename would report EISDIR for this case.
    EXPECT_EQ(hvsys::HvRename(d / "b", d / "dir").Errno(), EEXIST);
    // Plain rename may replace an empty directory with another one. HvRename refuses, so an
    // existing folder is not silently taken over.
    EXPECT_EQ(hvsys::HvRename(d / "dir", d / "empty").Errno(), EEXIST);
    EXPECT_EQ(hvsys::HvRename(d / "dir", d / "dir").Errno(), EEXIST);
    // Another name of the same directory is no clash.
    EXPECT_FALSE(hvsys::HvRename(d / "dir", d.path() + "/./dir"));
    EXPECT_EQ(hvsys::HvRename(d / "missing", d / "x").Errno(), ENOENT);
}

class MoveTest : public ::testing::Test {
protected:
    // Parses each captured line as JSON and takes its message. A line without one yields an empty
    // string, so the count still equals the number of log lines, and a line that is not JSON
    // throws and fails the test.
    std::vector<std::string> messages(const LogCapture &cap)
    {
        std::vector<std::string> m;
        for (const auto &l : cap.lines())
            m.push_back(nlohmann::json::parse(l).value("message", ""));
        return m;
    }
};

TEST_F(MoveTest, RenameOnOneFileSystem)
{
    hvtest::TempDir d;
    hvtest::write_file(d / "src", "data");
    // Capture starts after the files are set up, so the lines counted below come from the move.
    LogCapture cap(hvlog::SetOutputFd);
    EXPECT_FALSE(hvsys::MoveFileAcrossDrive(d / "src", d / "dst"));
    EXPECT_EQ(hvtest::read_file(d / "dst"), "data");
    EXPECT_FALSE(std::filesystem::exists(d / "src"));
    auto m = messages(cap);
    ASSERT_EQ(m.size(), 1u);
    // Searching backwards from position 0 is a test for "starts with". The elapsed time after the
    // colon varies from run to run and is left out of the comparison.
    EXPECT_EQ(m[0].rfind("Time taken to move " + (d / "src") + "->" + (d / "dst") + ":", 0), 0u)
        << m[0];
}

TEST_F(MoveTest, CopyAcrossFileSystemsLeavesTheSource)
{
    hvtest::TempDir a;
    hvtest::TempDir b(hvtest::tmpfs_base());
    struct stat sa, sb;
    ASSERT_EQ(stat(a.path().c_str(), &sa), 0);
    ASSERT_EQ(stat(b.path().c_str(), &sb), 0);
    // With both folders on one device the rename would succeed and the copy path would not run, so
    // the test is skipped instead of failing.
    if (sa.st_dev == sb.st_dev)
        GTEST_SKIP() << "no second file system for a cross-device move";
    // At 3 MiB, a copy through a smaller buffer needs several rounds, and the full comparison
    // below would show a lost or repeated piece.
    std::string data(3 << 20, 'z');
    hvtest::write_file(a / "src", data);
    hvtest::write_file(b / "dst", "old");
    LogCapture cap(hvlog::SetOutputFd);
    EXPECT_FALSE(hvsys::MoveFileAcrossDrive(a / "src", b / "dst"));
    EXPECT_EQ(hvtest::read_file(b / "dst"), data);
    // Unlike a rename, the copy keeps the source, so after a successful move across devices both
    // files exist.
    EXPECT_EQ(hvtest::read_file(a / "src"), data);
    auto m = messages(cap);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], "Moving of " + (a / "src") + ":" + (b / "dst") + " failed with rename " +
                        (a / "src") + " " + (b / "dst") +
                        ": Invalid cross-device link, falling back to copy");
    EXPECT_EQ(m[1].rfind("Time taken to copy ", 0), 0u) << m[1];
    // Nothing is left beside the destination.
    int entries = 0;
    for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator(b.path()))
        entries++;
    // The one entry is dst itself, so a temporary file left by the copy would make this 2.
    EXPECT_EQ(entries, 1);
}

TEST_F(MoveTest, MissingSourceGivesTheOpenError)
{
    hvtest::TempDir d;
    LogCapture cap(hvlog::SetOutputFd);
    hverr::error err = hvsys::MoveFileAcrossDrive(d / "missing", d / "dst");
    EXPECT_EQ(err.Errno(), ENOENT);
    // A general error puts the operation and path first and the errno text last, the reverse of
    // the order HvErrno uses.
    EXPECT_EQ(err.Error(), "open " + (d / "missing") + ": No such file or directory");
    auto m = messages(cap);
    // Two lines mean that the copy was tried after the rename had failed. The fallback is thus not
    // limited to the cross-device error; here the copy stops at opening the source.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1], "[" + err.Error() + "]. Could not open src file " + (d / "missing"));
    EXPECT_FALSE(std::filesystem::exists(d / "dst"));
}

TEST_F(MoveTest, FailedCopyKeepsTheOldDestinationWhole)
{
    hvtest::TempDir d;
    ASSERT_EQ(mkdir((d / "srcdir").c_str(), 0700), 0);  // renames onto a file fail, reads fail
    hvtest::write_file(d / "dst", "old content");
    LogCapture cap(hvlog::SetOutputFd);
    hverr::error err = hvsys::MoveFileAcrossDrive(d / "srcdir", d / "dst");
    EXPECT_TRUE(err);
    // The copy has to succeed in full before the destination is replaced. Writing straight into
    // dst would have emptied it before the read failed.
    EXPECT_EQ(hvtest::read_file(d / "dst"), "old content");
    auto m = messages(cap);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_NE(m[1].find("Could not copy " + (d / "srcdir") + " to " + (d / "dst")),
              std::string::npos)
        << m[1];
    int entries = 0;
    for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator(d.path()))
        entries++;
    // The two entries are srcdir and dst.
    EXPECT_EQ(entries, 2) << "no temporary file left";
}

TEST_F(MoveTest, DestinationThatCannotBeCreated)
{
    hvtest::TempDir d;
    hvtest::write_file(d / "src", "x");
    // The missing parent folder makes both the rename and the creation of the destination fail
    // with ENOENT, while the source can be opened.
    const std::string dst = d / "no-such-folder/dst";
    LogCapture cap(hvlog::SetOutputFd);
    hverr::error err = hvsys::MoveFileAcrossDrive(d / "src", dst);
    EXPECT_EQ(err.Errno(), ENOENT);
    auto m = messages(cap);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1], "[" + err.Error() + "]. Could not create dst file " + dst);
    EXPECT_EQ(hvtest::read_file(d / "src"), "x");
}

TEST(FallbackDrive, FixedAnswers)
{
    EXPECT_EQ(hvsys::SetupFallbackOp("d", "p", "e", "t").Error(), "Unsupported on unix");
    LogCapture cap(hvlog::SetOutputFd);
    auto [token, errnum] = hvsys::DecryptAccessToken("secret-token");
    EXPECT_EQ(token, "");
    EXPECT_EQ(errnum, ENOSYS);
    EXPECT_NE(cap.text().find("DecryptAccessToken UNIMPLEMENTED"), std::string::npos);
    // The log names the function but must not contain the token passed to it.
    EXPECT_EQ(cap.text().find("secret-token"), std::string::npos);
    auto [info, text] = hvsys::GetHVDADrvInfo("dom", "user", "Z:", "/Shared");
    EXPECT_EQ(info.DriveLetter, "Z:");
    EXPECT_EQ(info.CloudStartPath, "/Shared");
    EXPECT_EQ(text, "");
    // A cache path that is given comes back unchanged, and an empty one is refused with an error.
    EXPECT_EQ(hvsys::GetHVDACachePath("d", "u", "/c").value, "/c");
    EXPECT_EQ(hvsys::GetHVDACachePath("d", "u", "").err.Error(), "Cache path can not be empty");
}

// Googletest runs suites whose names end in DeathTest before the others, which keeps the forked
// children away from threads started by other tests.
TEST(ProcessEndDeathTest, ExitAndPanic)
{
    LogCapture cap(hvlog::SetOutputFd);
    // The statement runs in a child process. Exit codes keep the low 8 bits, so -1 is seen as 255.
    EXPECT_EXIT(
        {
            hvlog::LogInfo("before exit");
            hvsys::HvExit(-1);
        },
        ::testing::ExitedWithCode(255), "");
    // The child wrote this line into the parent's capture, so it must have left the process before
    // the exit.
    EXPECT_NE(cap.text().find("before exit"), std::string::npos);
    EXPECT_EXIT(hvsys::HvExit(3), ::testing::ExitedWithCode(3), "");
    // The expected text is a regular expression matched against stderr, hence the escaped dot.
    EXPECT_EXIT(hvsys::HvPanic("Exiting Hovrel."), ::testing::ExitedWithCode(2),
                "panic: Exiting Hovrel\\.");
}

}  // namespace
