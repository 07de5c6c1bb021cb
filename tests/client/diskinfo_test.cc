// The disk-space account: reservations, releases, corrections and
// reconciliations against a scripted file system, and once against a real one.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <sys/statvfs.h>

#include "diskinfo/diskinfo.h"
#include "hv_logcapture.h"
#include "hv_testutil.h"
#include "hvlog/hvlog.h"

namespace {

using diskinfo::DcfsDiskInfo;

// The scripted file system: `bavail` blocks of 1 byte free (nullopt: the
// query fails), 1000000 blocks in all; counts the queries.
struct FakeFs {
    std::optional<uint64_t> bavail;
    int queries = 0;
    // The callback captures this, so a FakeFs has to stay where it was built; a copy would go on
    // reading and counting in the original object.
    diskinfo::ScopedStatfs use{[this](const std::string &, hvsys::HvStatfs_t &st) {
        queries++;
        if (!bavail)
            return hverr::SysError("statfs", "/mnt", EIO);
        st = hvsys::HvStatfs_t{};
        // With both block sizes at 1, block counts equal byte counts, so the tables can state
        // plain byte figures.
        st.f_bsize = 1;
        st.f_frsize = 1;
        st.f_blocks = 1000000;
        st.f_bavail = *bavail;
        return hverr::error{};
    }};
};

struct Figures {
    uint64_t free, reserved, released;
    int64_t reconciled;
};

// Copies the four figures under one lock, so they belong to the same moment. It takes DcfsMutex
// itself: call it only when the lock is not already held.
Figures figures(DcfsDiskInfo &d)
{
    std::lock_guard lk(d.DcfsMutex);
    return {d.DcfsDiskFree, d.DcfsReservedDbg, d.DcfsReleasedDbg, d.DcfsReconciled};
}

TEST(DiskInfo, OperationsTable)
{
    enum Op { Reserve, ReserveNoReconcile, Release, Correct, Reconcile };
    struct Case {
        const char *name;
        uint64_t free0;
        std::optional<uint64_t> fsFree;  // what the file system reports; nullopt: failure
        Op op;
        // Correct takes the reserved amount in a and the amount really used in b. With 500 and
        // 200, the difference of 300 goes back: free 1000 becomes 1300 and released 9 becomes 309,
        // while reserved stays 7. With 0 and 5000, free stops at 0 but released wraps around as an
        // unsigned number.
        uint64_t a, b;  // the operation's arguments
        int err;        // errno of the result, 0 for none, -1 any error
        Figures want;   // starting from reserved 7, released 9, count 0
        int queries;    // file-system queries made
        int reconcilingLines;
    } cases[] = {
        {"reserving all that is free fails",
         1000,
         1000,
         Reserve,
         1000,
         0,
         ENOSPC,
         {1000, 0, 0, 1},
         1,
         1},
        {"one byte less fits", 1000, 1000, Reserve, 999, 0, 0, {1, 1006, 9, 0}, 0, 0},
        {"short without asking to reconcile",
         1000,
         5000,
         ReserveNoReconcile,
         1000,
         0,
         ENOSPC,
         {1000, 7, 9, 0},
         0,
         0},
        {"reconciled figures make it fit",
         1000,
         5000,
         Reserve,
         1500,
         0,
         0,
         {3500, 1500, 0, 1},
         1,
         1},
        {"reconciled once, still short",
         1000,
         1200,
         Reserve,
         1500,
         0,
         ENOSPC,
         {1200, 0, 0, 1},
         1,
         1},
        {"failed query keeps the old figures",
         1000,
         std::nullopt,
         Reserve,
         2000,
         0,
         ENOSPC,
         {1000, 7, 9, 0},
         1,
         1},
        {"release", 1000, 1000, Release, 300, 0, 0, {1300, 7, 309, 0}, 0, 0},
        {"correction to a smaller use", 1000, 1000, Correct, 500, 200, 0, {1300, 7, 309, 0}, 0, 0},
        {"correction above what is free",
         1000,
         1000,
         Correct,
         0,
         5000,
         0,
         {0, 7, uint64_t(9) - 5000, 0},
         0,
         0},
        {"reconcile", 5, 2000, Reconcile, 0, 0, 0, {2000, 0, 0, 1}, 1, 0},
        {"failed reconcile", 5, std::nullopt, Reconcile, 0, 0, -1, {5, 7, 9, 0}, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hvtest::LogCapture cap(hvlog::SetOutputFd);
        // Set up before the DcfsDiskInfo, so queries made by its constructor would count too; the
        // rows expecting 0 queries rely on there being none.
        FakeFs fs{c.fsFree};
        DcfsDiskInfo d("/mnt", 1);
        d.DcfsDiskFree = c.free0;
        // Nonzero, differing start values tell a reset to 0 by a successful reconciliation apart
        // from totals left untouched.
        d.DcfsReservedDbg = 7;
        d.DcfsReleasedDbg = 9;
        hverr::error err;
        switch (c.op) {
        // A request must be strictly smaller than the free figure. Asking for 1500 with 1000 free
        // reconciles first: free becomes 5000 and both totals 0, then the reservation leaves 3500
        // free and 1500 reserved. If the query fails, the result is still ENOSPC, not the EIO of
        // the file system.
        case Reserve: err = d.Reserve(c.a, true); break;
        case ReserveNoReconcile: err = d.Reserve(c.a, false); break;
        case Release: d.Release(c.a); break;
        case Correct: d.CorrectReserve(c.a, c.b); break;
        case Reconcile: err = d.Reconcile(false); break;
        }
        if (c.err == 0)
            EXPECT_FALSE(err) << err.Error();
        else if (c.err > 0)
            EXPECT_EQ(err.Errno(), c.err) << err.Error();
        else
            EXPECT_TRUE(err);
        const Figures f = figures(d);
        EXPECT_EQ(f.free, c.want.free);
        EXPECT_EQ(f.reserved, c.want.reserved);
        EXPECT_EQ(f.released, c.want.released);
        EXPECT_EQ(f.reconciled, c.want.reconciled);
        EXPECT_EQ(fs.queries, c.queries);
        // This line is expected even when the query then fails, but not for a direct Reconcile
        // call.
        EXPECT_EQ(cap.count("Reconciling DcfsDiskInfo due to reservation failure for " +
                            std::to_string(c.a) + " bytes."),
                  (size_t)c.reconcilingLines);
        // The count starts at 0, so it must match the number of success lines; a failed query adds
        // to neither.
        EXPECT_EQ(cap.count("Reconciled DcfsDiskInfo"), (size_t)f.reconciled);
    }
}

TEST(DiskInfo, CorrectionOfAFullStepReservation)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    DcfsDiskInfo d("/mnt", 1);
    // Large enough for the reservation to fit at once, so no reconciliation replaces this figure
    // with that of a real file system.
    d.DcfsDiskFree = 10000000;
    ASSERT_FALSE(d.Reserve(524288, true));
    // Gives back 524288 - 1000 = 523288 bytes, so free goes from 9475712 to 9999000. The reserved
    // total keeps the full step; reserved minus released is the 1000 bytes in use.
    d.CorrectReserve(524288, 1000);
    const Figures f = figures(d);
    EXPECT_EQ(f.free, 10000000u - 1000);
    EXPECT_EQ(f.released, 523288u);
    EXPECT_EQ(f.reserved, 524288u);
}

TEST(DiskInfo, ReconcileLineNamesOldAndNewFigures)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    FakeFs fs{2000};
    DcfsDiskInfo d("/mnt", 1);
    d.DcfsDiskSize = 77;
    d.DcfsDiskFree = 5;
    d.DcfsReservedDbg = 7;
    d.DcfsReleasedDbg = 9;
    ASSERT_FALSE(d.Reconcile(false));
    // The totals in the line are those from before the reset, while the count already includes
    // this reconciliation.
    EXPECT_TRUE(cap.has("Reconciled DcfsDiskInfo Size: 77 => 1000000, Free: 5 => 2000 Count: 1 "
                        "Total Reserved: 7, Total Released: 9"))
        << cap.text();
    {
        std::lock_guard lk(d.DcfsMutex);
        ASSERT_FALSE(d.Reconcile(true));  // the caller holds the lock
    }
    // The inner block has ended and released the mutex, which figures() needs to take.
    EXPECT_EQ(figures(d).reconciled, 2);
}

TEST(DiskInfo, ReconcilesAgainstTheRealFileSystem)
{
    hvtest::LogCapture cap(hvlog::SetOutputFd);
    hvtest::TempDir dir;
    struct statvfs before {};
    ASSERT_EQ(statvfs(dir.path().c_str(), &before), 0);
    DcfsDiskInfo d(dir.path(), before.f_frsize);
    ASSERT_FALSE(d.Reconcile(false));
    struct statvfs after {};
    ASSERT_EQ(statvfs(dir.path().c_str(), &after), 0);
    // Held to the end of the test, so the fields are read directly instead of through figures().
    std::lock_guard lk(d.DcfsMutex);
    EXPECT_EQ(d.DcfsDiskSize, (uint64_t)before.f_blocks * before.f_frsize);
    // Other processes write and delete meanwhile (tests running beside this
    // one), so free space may even go down and back up between the two looks:
    // the figure lies near them. The margin stays far below what mistaking
    // blocks for bytes or counting the root-reserved blocks would give.
    const uint64_t margin = 256ull << 20;
    const uint64_t lo = std::min(before.f_bavail, after.f_bavail) * before.f_frsize;
    const uint64_t hi = std::max(before.f_bavail, after.f_bavail) * before.f_frsize + margin;
    // The margin is added on this side because lo - margin would wrap to a huge unsigned value
    // with less than 256 MiB free.
    EXPECT_GE(d.DcfsDiskFree + margin, lo);
    EXPECT_LE(d.DcfsDiskFree, hi);
    EXPECT_EQ(d.DcfsReconciled, 1);
}

}  // namespace
