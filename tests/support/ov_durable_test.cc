/*
 * Checks a file replacement that puts whole content in place through a temporary file and a
 * rename. Each test gets its own temporary folder and a descriptor for it, runs the replacement,
 * then looks at the result on disk. A crash point armed with an errno makes the call stop at a
 * chosen step and return, so the same process can inspect what a crash there would leave.
 */
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hv_testutil.h"
#include "ov_durable.h"
#include "ov_fault.h"

namespace fs = std::filesystem;

namespace {

class Durable : public ::testing::Test {
protected:
    void SetUp() override
    {
        dfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dfd, 0);
    }
    void TearDown() override
    {
        // An armed crash point lives outside the fixture, so without this a test that ended early
        // would pass it on to the next one.
        ov_fault_reset();
        close(dfd);
    }
    ov_durable_res_t replace(const std::string &content, int flags = 0)
    {
        return ov_durable_replace(dfd, "f", content.data(), content.size(), 0600, flags);
    }
    // Names in the folder other than `f`.
    std::vector<std::string> others()
    {
        std::vector<std::string> out;
        for (auto &e : fs::directory_iterator(dir.path()))
            if (e.path().filename() != "f")
                out.push_back(e.path().filename());
        return out;
    }
    hvtest::TempDir dir;
    int dfd = -1;
};

TEST_F(Durable, CreatesAndReplacesWholeWithPrivateMode)
{
    ov_durable_res_t r = replace("first content");
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(hvtest::read_file(dir / "f"), "first content");

    // A longer file replaced by a shorter one leaves nothing of the old tail.
    r = replace("2nd", O_SYNC);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(hvtest::read_file(dir / "f"), "2nd");

    struct stat st;
    ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so one of those being set
    // would fail the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(others().empty());

    EXPECT_EQ(replace("").err, 0);
    EXPECT_EQ(hvtest::read_file(dir / "f"), "");
}

TEST_F(Durable, ReplacesAFileOpenElsewhereWithoutChangingIt)
{
    hvtest::write_file(dir / "f", "old");
    int fd = open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(replace("new").err, 0);
    char buf[8] = {};
    // The descriptor still refers to the old file, whose 3 bytes are read; the zeroed buffer
    // supplies the end of the string.
    EXPECT_EQ(pread(fd, buf, sizeof(buf), 0), 3);
    EXPECT_STREQ(buf, "old");  // the old file itself was never written
    close(fd);
}

TEST_F(Durable, ACrashAfterAnyStepLeavesOldOrNewWhole)
{
    // Letter and length both differ, so a truncated or mixed file equals neither string.
    const std::string old_content(5000, 'o'), new_content(7000, 'n');
    struct Case {
        ov_durable_step step;
        bool new_expected;
    };
    const Case cases[] = {
        {OV_DURABLE_CREATED, false}, {OV_DURABLE_PARTLY_WRITTEN, false},
        {OV_DURABLE_WRITTEN, false}, {OV_DURABLE_SYNCED, false},
        {OV_DURABLE_RENAMED, true},  {OV_DURABLE_DIRSYNCED, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step);
        // A round stopped before the rename may leave a temporary file, which would count against
        // the next round.
        for (auto &e : fs::directory_iterator(dir.path()))
            fs::remove(e.path());
        hvtest::write_file(dir / "f", old_content);
        ov_crash_arm(ov_durable_crash_point(c.step), EINTR);
        ov_durable_res_t r = replace(new_content);
        ov_fault_reset();
        EXPECT_EQ(r.err, EINTR);
        EXPECT_EQ(r.failed, c.step);
        EXPECT_EQ(hvtest::read_file(dir / "f"), c.new_expected ? new_content : old_content);
        // A crash before the rename may leave the temporary file, nothing else.
        EXPECT_LE(others().size(), c.new_expected ? 0u : 1u);
    }
}

// A temporary file left by a replacement tells the name it stands for; a
// name of any other form tells none.
TEST_F(Durable, ATemporaryFileNamesItsTarget)
{
    ov_crash_arm(ov_durable_crash_point(OV_DURABLE_CREATED), EINTR);
    ov_durable_res_t r = ov_durable_replace(dfd, "list.7", "x", 1, 0600, 0, ".pre-");
    ov_fault_reset();
    ASSERT_EQ(r.err, EINTR);
    ASSERT_EQ(others().size(), 1u);
    std::string target;
    EXPECT_TRUE(ov_durable_tmp_target(others()[0].c_str(), ".pre-", &target)) << others()[0];
    EXPECT_EQ(target, "list.7");
    struct Case {
        const char *name;
        const char *prefix;
        const char *target;  // null: none
    } cases[] = {
        {"a.b.12.3.tmp", nullptr, "a.b"},       {".pre-a.12.3.tmp", ".pre-", "a"},
        {"a.12.3.tmp", ".pre-", nullptr},       {".pre-a.12.x.tmp", ".pre-", nullptr},
        {".pre-a.12.3.tmpx", ".pre-", nullptr}, {".pre-.12.3.tmp", ".pre-", nullptr},
        {".pre-a.3.tmp", ".pre-", nullptr},     {"a.12..tmp", nullptr, nullptr},
    };
    // For `a.b.12.3.tmp` the `.tmp` and the two number fields before it come off the end, which
    // leaves `a.b` even though that target has a dot of its own. A number field that is missing,
    // empty or not numeric, or a target that would be empty, gives no match.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The preset text shows that a refused name leaves the output string alone.
        std::string t = "unchanged";
        EXPECT_EQ(ov_durable_tmp_target(c.name, c.prefix, &t), c.target != nullptr);
        EXPECT_EQ(t, c.target ? c.target : "unchanged");
    }
}

TEST_F(Durable, FailuresNameTheStepAndKeepTheOldFile)
{
    // The target is a folder that is not empty: the rename fails.
    fs::create_directory(dir / "f");
    hvtest::write_file(dir / "f/x", "keep");
    ov_durable_res_t r = replace("data");
    EXPECT_NE(r.err, 0);
    EXPECT_EQ(r.failed, OV_DURABLE_RENAMED);
    EXPECT_EQ(hvtest::read_file(dir / "f/x"), "keep");
    EXPECT_TRUE(others().empty()) << "temporary file left behind";

    // No folder to create in.
    r = ov_durable_replace(-1, "f", "x", 1, 0600, 0);
    EXPECT_EQ(r.err, EBADF);
    EXPECT_EQ(r.failed, OV_DURABLE_CREATED);
}

TEST_F(Durable, WorksRelativeToTheCurrentFolder)
{
    // The working folder belongs to the whole process, so it is put back right after the one call
    // that needs it.
    std::string cwd = fs::current_path();
    fs::current_path(dir.path());
    ov_durable_res_t r = ov_durable_replace(AT_FDCWD, "g", "cwd", 3, 0600, 0);
    fs::current_path(cwd);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(hvtest::read_file(dir / "g"), "cwd");
}

}  // namespace
