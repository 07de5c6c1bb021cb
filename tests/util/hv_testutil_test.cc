// The shared test helpers: the log capture over both kinds of writer,
// identifiers from text, and file digests.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "hv_logcapture.h"
#include "hv_testutil.h"
#include "ov_logging_common.h"

namespace {

TEST(LogCapture, EngineLoggerIsCapturedAndPutBack)
{
    FILE *before = ov_logfp;
    {
        hvtest::LogCapture cap;
        EXPECT_NE(ov_logfp, before);
        OV_INFO("first %d", 1);
        OV_INFO("second");
        EXPECT_TRUE(cap.has("first 1"));
        EXPECT_EQ(cap.count("second"), 1u);
        auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[1].find("second"), std::string::npos);
        OV_INFO("third");
        EXPECT_EQ(cap.lines().size(), 3u);  // reading does not stop the capture
    }
    EXPECT_EQ(ov_logfp, before);
}

// A writer of the client's kind: it writes to whatever descriptor it holds.
int sink_fd = -1;
int swap_sink(int fd)
{
    int old = sink_fd;
    sink_fd = fd;
    return old;
}
void sink_write(const char *text) { ASSERT_GT(write(sink_fd, text, strlen(text)), 0); }

TEST(LogCapture, DescriptorWriterIsCapturedAndPutBack)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    sink_fd = p[1];
    {
        hvtest::LogCapture cap(swap_sink);
        EXPECT_NE(sink_fd, p[1]);
        sink_write("{\"message\":\"one\"}\n");
        sink_write("{\"message\":\"two\"}\n");
        EXPECT_EQ(cap.lines(),
                  (std::vector<std::string>{"{\"message\":\"one\"}", "{\"message\":\"two\"}"}));
        EXPECT_TRUE(cap.has("two"));
    }
    EXPECT_EQ(sink_fd, p[1]);
    close(p[0]);
    close(p[1]);
}

TEST(IdFromText, ParsesAUuidText)
{
    cfs_id_t id = hvtest::id_from_text("0a1b2c3d-0000-4000-8000-0000000000ff");
    EXPECT_EQ(id.id[0], 0x0a);
    EXPECT_EQ(id.id[3], 0x3d);
    EXPECT_EQ(id.id[15], 0xff);
    char text[HV_UUID_STRLEN + 1];
    EXPECT_STREQ(hv_cfs_id_tostr(&id, text), "0a1b2c3d-0000-4000-8000-0000000000ff");
}

TEST(IdFromText, ABadTextFailsTheTestAndGivesTheNullId)
{
    // The failure check can only reach a variable that is not local.
    static cfs_id_t id;
    id.id[0] = 1;
    EXPECT_NONFATAL_FAILURE(id = hvtest::id_from_text("not-an-id"), "not an identifier");
    EXPECT_TRUE(hv_cfs_id_is_null(&id));
}

TEST(FileDigest, TellsFilesApartByEveryByteAndByLength)
{
    hvtest::TempDir dir;
    const std::string a = dir.path() + "/a", b = dir.path() + "/b";
    std::string data(300000, 'x');
    hvtest::write_file(a, data);
    hvtest::write_file(b, data);
    const std::string digest = hvtest::file_digest(a);
    EXPECT_EQ(digest.rfind("300000 ", 0), 0u) << digest;
    EXPECT_EQ(hvtest::file_digest(b), digest);
    data[123456] = 'y';
    hvtest::write_file(b, data);
    EXPECT_NE(hvtest::file_digest(b), digest);
    hvtest::write_file(b, std::string(300000, 'x') + '\0');
    EXPECT_NE(hvtest::file_digest(b), digest);
    hvtest::write_file(b, "");
    EXPECT_EQ(hvtest::file_digest(b),
              "0 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hvtest::file_digest(dir.path() + "/none"), "missing");
}

// A death test's child runs the case again from its start and dies without
// its tear-down; the folders it made go with the parent's folder under
// the same root, not left behind on tmpfs at every run.
TEST(TempDirDeathTest, AChildsFoldersGoWithTheParents)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto children = [] {
        int n = 0;
        const std::string mine = "hvtest.child" + std::to_string(getpid()) + ".";
        for (const auto &e :
             std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
            n += e.path().filename().string().starts_with(mine);
        return n;
    };
    {
        hvtest::TempDir parent;
        EXPECT_DEATH(
            {
                hvtest::TempDir child;
                abort();
            },
            "");
        // The child made its own `parent` on the way, then `child`.
        EXPECT_EQ(children(), 2);
    }
    EXPECT_EQ(children(), 0);
}

}  // namespace
