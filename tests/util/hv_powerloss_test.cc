// The power cut: what a sync covers survives, what it does not is dropped or
// kept to a sector prefix, and nothing written after the cut reaches the file.
#include "hv_powerloss.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "hv_testutil.h"
#include "ov_sys.h"

namespace {

constexpr ov_size S = 4096;

std::string sectors(char c, int n) { return std::string((size_t)n * S, c); }

class PowerLossTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fd_ = open((dir_ / "f").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override
    {
        ov_fault_reset();
        close(fd_);
    }
    int put(const std::string &data, ov_off off)
    {
        return ov_pwrite_full(fd_, data.data(), data.size(), off);
    }
    std::string contents() { return hvtest::read_file(dir_ / "f"); }

    hvtest::TempDir dir_;
    int fd_ = -1;
};

TEST_F(PowerLossTest, SyncedWritesSurviveAndUnsyncedOnesKeepASectorPrefix)
{
    std::set<int> kept_counts;
    for (std::uint64_t seed = 0; seed < 40; seed++) {
        SCOPED_TRACE(seed);
        ASSERT_EQ(ftruncate(fd_, 0), 0);
        hvtest::PowerLoss pl(seed, S);
        pl.install();
        ASSERT_EQ(put(sectors('a', 2), 0), 0);
        ASSERT_EQ(ov_fdatasync(fd_), 0);
        ASSERT_EQ(put(sectors('b', 3), S), 0);  // over the synced second sector
        EXPECT_EQ(pl.unsynced(), 1u);
        pl.cut();
        EXPECT_TRUE(pl.is_cut());
        std::string f = contents();
        ASSERT_GE(f.size(), S);
        EXPECT_EQ(f.substr(0, S), sectors('a', 1));
        // The second sector is b (kept) or a (dropped); after it, b sectors
        // end at the cut and only zeros follow.
        int kept = 0;
        std::string before[] = {sectors('a', 1), std::string(S, 0), std::string(S, 0)};
        bool cut_seen = false;
        for (int i = 0; i < 3; i++) {
            std::string s = f.size() >= (i + 2) * S ? f.substr((i + 1) * S, S) : std::string(S, 0);
            if (!cut_seen && s == sectors('b', 1)) {
                kept++;
                continue;
            }
            cut_seen = true;
            EXPECT_EQ(s, before[i]) << "sector " << i + 1;
        }
        kept_counts.insert(kept);
        EXPECT_EQ(pl.dropped() + pl.partial(), kept == 3 ? 0u : 1u);
        // Nothing reaches the file after the cut.
        EXPECT_EQ(put("c", 0), EIO);
        EXPECT_EQ(ov_fdatasync(fd_), -1);
        EXPECT_EQ(contents(), f);
    }
    EXPECT_EQ(kept_counts, (std::set<int>{0, 1, 2, 3}));
}

TEST_F(PowerLossTest, OverlappingUnsyncedWritesLeaveOneOfTheirStates)
{
    for (std::uint64_t seed = 0; seed < 20; seed++) {
        SCOPED_TRACE(seed);
        ASSERT_EQ(ftruncate(fd_, 0), 0);
        hvtest::PowerLoss pl(seed, S);
        pl.install();
        ASSERT_EQ(put(sectors('a', 2), 0), 0);
        ASSERT_EQ(ov_fdatasync(fd_), 0);
        ASSERT_EQ(put(sectors('b', 2), 0), 0);
        ASSERT_EQ(put(sectors('c', 1), S), 0);
        pl.cut();
        std::string f = contents();
        ASSERT_EQ(f.size(), 2 * S);
        EXPECT_TRUE(f.substr(0, S) == sectors('a', 1) || f.substr(0, S) == sectors('b', 1));
        std::string s1 = f.substr(S, S);
        EXPECT_TRUE(s1 == sectors('a', 1) || s1 == sectors('b', 1) || s1 == sectors('c', 1));
    }
}

TEST_F(PowerLossTest, TheNthCallNeverRunsAndAFailedSyncCoversNothing)
{
    hvtest::PowerLoss pl(7, S);
    pl.install();
    ASSERT_EQ(put(sectors('a', 1), 0), 0);
    ov_fault_fail(OV_FAULT_SYNC, 1, EIO);
    EXPECT_EQ(ov_fdatasync(fd_), -1);
    EXPECT_EQ(pl.unsynced(), 1u);
    pl.cut_at(2);
    ASSERT_EQ(ov_fdatasync(fd_), 0);  // the first call from now on runs
    EXPECT_EQ(pl.unsynced(), 0u);
    EXPECT_EQ(put(sectors('b', 1), 0), EIO);  // the second is the cut
    EXPECT_TRUE(pl.is_cut());
    EXPECT_EQ(contents(), sectors('a', 1));
}

TEST_F(PowerLossTest, ACutWithAnExitStatusEndsTheProcess)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        hvtest::PowerLoss pl(3, S);
        pl.install();
        ov_pwrite_full(fd_, sectors('a', 1).data(), S, 0);
        ov_fdatasync(fd_);
        // Every sector of this write either is dropped or all of it stays.
        ov_pwrite_full(fd_, sectors('b', 1).data(), S, 0);
        pl.cut_at(1, 86);
        ov_pwrite_full(fd_, sectors('c', 1).data(), S, S);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 86);
    std::string f = contents();
    EXPECT_TRUE(f == sectors('a', 1) || f == sectors('b', 1));
}

}  // namespace
