// The staging lock that lets runs of hvrecover_old in different tests go
// side by side: how long a run holds it, what a case that holds it alone
// sees, and when the folder of a killed run goes. Other test programs run
// the program meanwhile, so the checks hold whatever their runs do.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hv_recover_proc.h"
#include "hv_storeimage.h"
#include "hv_testutil.h"

namespace {

namespace fs = std::filesystem;
using hvrectest::OnStore;
using hvrectest::Outcome;
using hvrectest::Proc;
using hvrectest::StagingGuard;
namespace staging = hvrectest::staging;

// The folders in `now` that are not in `before`.
std::set<std::string> since(const std::set<std::string> &before, const std::set<std::string> &now)
{
    std::set<std::string> out;
    for (const std::string &d : now)
        if (!before.count(d))
            out.insert(d);
    return out;
}

size_t existing(const std::set<std::string> &dirs)
{
    size_t n = 0;
    for (const std::string &d : dirs)
        n += fs::exists(d) ? 1 : 0;
    return n;
}

// A run over an input file that is a pipe: ready once the program has opened
// it (its staging folder is made by then); closing the pipe ends it with 0.
class WaitingRun {
public:
    WaitingRun(const std::string &store, const std::string &fifo)
    {
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        proc_ = std::make_unique<Proc>(std::vector<std::string>{
            "-path", store, "-user", "bob:pw", "-domain", "acme.example", "-file", fifo});
        for (int i = 0; i < 12000 && fd_ < 0 && proc_->running(); i++) {
            fd_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd_ < 0)
                usleep(10000);
        }
        EXPECT_GE(fd_, 0) << "the program never opened its input";
    }
    ~WaitingRun()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Proc &proc() { return *proc_; }
    Outcome finish()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        return proc_->wait();
    }

private:
    std::unique_ptr<Proc> proc_;
    int fd_ = -1;
};

class StagingLock : public OnStore {
protected:
    StagingLock() : OnStore(Staging::Unwatched) {}
    // A store of its own for each run that is live beside another.
    std::string newStore()
    {
        stores_.push_back(std::make_unique<hvtest::TempDir>());
        hvstoreimage::make_store(stores_.back()->path());
        hvstoreimage::make_super(stores_.back()->path());
        return stores_.back()->path();
    }

private:
    std::vector<std::unique_ptr<hvtest::TempDir>> stores_;
};

// Two runs are live at once, each program holding the lock shared itself:
// it cannot be had alone while they live, shared it can.
TEST_F(StagingLock, RunsHoldItSharedForAsLongAsTheyLive)
{
    WaitingRun a(newStore(), work / "a");
    WaitingRun b(newStore(), work / "b");
    for (const auto &[how, had] :
         {std::pair{LOCK_EX | LOCK_NB, false}, std::pair{LOCK_SH | LOCK_NB, true}}) {
        const int fd = staging::lock(how);
        EXPECT_EQ(fd >= 0, had) << how;
        if (fd >= 0)
            close(fd);
    }
    EXPECT_EQ(a.finish().status, 0);
    EXPECT_EQ(b.finish().status, 0);
}

// While a case holds the lock alone, a run of another case (here another
// thread, which holds nothing) waits: the case sees its own run's folder
// only.
TEST_F(StagingLock, AHoldAloneSeesItsOwnRunsOnly)
{
    const std::string empty = work / "empty.json";
    hvtest::write_file(empty, "");
    const std::string otherStore = newStore();
    std::atomic<bool> started{false};
    std::thread other;
    {
        StagingGuard alone;
        ASSERT_TRUE(alone.locked());
        other = std::thread([&] {
            Proc p({"-path", otherStore, "-user", "bob:pw", "-domain", "acme.example", "-file",
                    empty});
            started = true;
            EXPECT_EQ(p.wait().status, 0);
        });
        usleep(500000);
        EXPECT_FALSE(started);
        {
            WaitingRun mine(newStore(), work / "mine");
            EXPECT_EQ(alone.added().size(), 1u);
            EXPECT_EQ(mine.finish().status, 0);
        }
        EXPECT_TRUE(alone.added().empty());
        EXPECT_FALSE(started);
    }
    other.join();
    EXPECT_TRUE(started);
}

// A killed run leaves its folder; the folders new since it started may be
// other runs' that still live, so they go only once no run is.
TEST_F(StagingLock, AKilledRunsFolderGoesOnceNoRunIsLive)
{
    const std::set<std::string> atStart = staging::folders();
    auto killed = std::make_unique<WaitingRun>(newStore(), work / "killed");
    const std::set<std::string> killedReady = staging::folders();
    // Its own folder is among these, beside any other test's.
    const std::set<std::string> killedMade = since(atStart, killedReady);
    ASSERT_GE(existing(killedMade), 1u);
    WaitingRun live(newStore(), work / "live");
    // The live run's folder is among these, new since the killed one started.
    const std::set<std::string> liveMade = since(killedReady, staging::folders());
    ASSERT_GE(existing(liveMade), 1u);

    ASSERT_EQ(kill(killed->proc().pid(), SIGKILL), 0);
    EXPECT_EQ(killed->finish().status, 1000 + SIGKILL);
    killed.reset();
    // The live run holds the lock: its folder is still there.
    EXPECT_GE(existing(liveMade), 1u);
    EXPECT_GE(existing(killedMade), 1u);

    EXPECT_EQ(live.finish().status, 0);
    staging::Leftovers::get().sweep(/*wait=*/true);
    EXPECT_EQ(existing(killedMade), 0u);
    EXPECT_EQ(existing(liveMade), 0u);
}

}  // namespace
