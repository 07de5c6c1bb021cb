// The desktop notification server and its events, through real socket
// clients. Expected records are built here from the published offsets, byte
// by byte, never from the engine's structs.
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hv_ctx.h"
#include "hv_dan.h"
#include "hv_dantestclient.h"
#include "hv_logcapture.h"
#include "hv_testutil.h"

namespace {

using hvtest::DanClient;
using hvtest::DanServer;
using hvtest::Record;
using hvtest::u32_at;
using hvtest::u64_at;

// A record under construction at the published offsets.
struct Golden {
    Record r;
    explicit Golden(size_t len) : r(len, 0) {}
    Golden &u32(size_t off, uint32_t v)
    {
        memcpy(r.data() + off, &v, 4);
        return *this;
    }
    Golden &u64(size_t off, uint64_t v)
    {
        memcpy(r.data() + off, &v, 8);
        return *this;
    }
    Golden &bytes(size_t off, const void *p, size_t n)
    {
        memcpy(r.data() + off, p, n);
        return *this;
    }
    Golden &text(size_t off, const std::string &s) { return bytes(off, s.data(), s.size()); }
};

// The first byte is not zero, so looking at that byte alone tells a record with a drive from one
// without.
const uint8_t kDrv[16] = {0xd0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xdf};

// Counts the events not yet taken over by the sender, under the queue's lock. It must not be
// called after hv_dan_deinit, which leaves danq_head null.
size_t shared_count()
{
    hv_danq_hd_t *q = hv_notifyp->danq_head;
    ov::LockGuard g(&q->danq_lock);
    return q->danq_count;
}

class Dan : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(dan_.rc(), 0);
        ASSERT_TRUE(dan_.connect(client_));
    }
    // The order of the members matters: the log capture exists before the server starts, and on
    // the way out the client closes first, then the server ends, and the capture goes last.
    hvtest::LogCapture log_;
    DanServer dan_;
    DanClient client_;
};

TEST_F(Dan, RecordsAreLaidOutAsPublished)
{
    // A path starts at 400 and ends with a NUL, so these 10 bytes make a record of 400 + 10 + 1 =
    // 411.
    const std::string path10 = "/dir/a.txt";  // 10 bytes
    ASSERT_EQ(path10.size(), 10u);
    // Longer than its field, which runs from 16 to 272 and so holds 256 bytes.
    const std::string email300(300, 'e');
    // Fills its field to the last byte: 8 + 51 = 59, where the user name begins, so no NUL stands
    // between the two.
    const std::string domain51(51, 'd');
    struct Case {
        const char *name;
        // The lambdas refer to the locals above, so they may run only inside this test.
        std::function<void()> raise;
        Golden want;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"upload started",
         [&] { hv_dan_fileupload(kDrv, path10.c_str(), HV_DA_NOTIFY_HOVREL_UPLOAD, 9); },
         Golden(411).u32(0, 0).u32(4, 411).u32(8, 1).bytes(384, kDrv, 16).text(400, path10)});
    // Without a drive the 16 bytes at 384 stay zero. The last argument, 9, appears nowhere in the
    // expected record.
    cases.push_back(
        {"handed to the cloud",
         [&] { hv_dan_fileupload(nullptr, path10.c_str(), HV_DA_NOTIFY_CFS_UPLOAD, 9); },
         Golden(411).u32(0, 1).u32(4, 411).u32(8, 1).text(400, path10)});
    // The size does not fit in 32 bits, so a count cut short on its way would show.
    cases.push_back({"progress",
                     [&] { hv_dan_fupldprogress(kDrv, path10.c_str(), 5000000000ull, 1234, 2); },
                     Golden(411)
                         .u32(0, 2)
                         .u32(4, 411)
                         .u64(8, 5000000000ull)
                         .u64(16, 1234)
                         .u32(24, 2)
                         .bytes(384, kDrv, 16)
                         .text(400, path10)});
    // The collaborator follows the path's NUL, at 400 + 10 + 1 = 411, and has no NUL of its own:
    // five letters make 416.
    cases.push_back({"lock refused",
                     [&] {
                         hv_dan_lkreq_frbdn(kDrv, path10.c_str(), "Ann", "Lee", "ann@x.org", 77,
                                            HV_DA_NOTIFY_RENAME_FILE, "Carol");
                     },
                     Golden(416)
                         .u32(0, 3)
                         .u32(4, 416)
                         .u32(8, 2)
                         .text(16, "ann@x.org")
                         .text(272, "Ann")
                         .text(320, "Lee")
                         .u64(368, 77)
                         .u32(376, 5)
                         .bytes(384, kDrv, 16)
                         .text(400, path10)
                         .text(411, "Carol")});
    // The address is cut to 256 bytes, which leaves no room for a NUL; the first name must still
    // begin at 272. The length is 400 + 2 + 1 = 403.
    cases.push_back({"e-mail that overflows",
                     [&] {
                         hv_dan_lkreq_frbdn(nullptr, "/f", "First", "Last", email300.c_str(), 1,
                                            HV_DA_NOTIFY_OPEN_FILE, nullptr);
                     },
                     Golden(403)
                         .u32(0, 3)
                         .u32(4, 403)
                         .text(16, email300.substr(0, 256))
                         .text(272, "First")
                         .text(320, "Last")
                         .u64(368, 1)
                         .text(400, "/f")});
    // This event has no path, so the record ends at 400 without even a NUL behind it.
    cases.push_back({"unauthorised, full domain",
                     [&] { hv_dan_user_unauth(domain51.c_str(), "user1"); },
                     Golden(400).u32(0, 4).u32(4, 400).text(8, domain51).text(59, "user1")});
    cases.push_back({"conflict copy", [&] { hv_dan_cnflct_cpy(kDrv, path10.c_str()); },
                     Golden(411).u32(0, 5).u32(4, 411).bytes(384, kDrv, 16).text(400, path10)});
    cases.push_back({"access refused",
                     [&] { hv_dan_eaccess(nullptr, path10.c_str(), HV_DAN_OP_DELETE_FILE); },
                     Golden(411).u32(0, 6).u32(4, 411).u32(8, 4).text(400, path10)});
    // One event is raised and read back before the next, so a mismatch belongs to the named case.
    // EXPECT lets the remaining cases run.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.raise();
        Record got = client_.next();
        EXPECT_EQ(got, c.want.r);
    }
}

TEST_F(Dan, StatusRecordHasNoPathAndAZeroDrive)
{
    const uint8_t dev[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    // The second in which the event is stamped cannot be known beforehand, so it is held between
    // two readings and then put into the expected record.
    time_t before = time(nullptr);
    hv_dan_hv_status(dev, HV_DA_NOTIFY_OFFLINE, HV_DA_NOTIFY_HV_STOP);
    Record got = client_.next();
    time_t after = time(nullptr);
    ASSERT_EQ(got.size(), 400u);
    uint64_t mtime = u64_at(got, 8);
    EXPECT_GE((time_t)mtime, before);
    EXPECT_LE((time_t)mtime, after);
    Golden want(400);
    // The device goes to offset 16 here, and the drive field at 384 stays zero.
    want.u32(0, 7).u32(4, 400).u64(8, mtime).bytes(16, dev, 16).u32(32, 1).u32(36, 1);
    EXPECT_EQ(got, want.r);
}

TEST_F(Dan, UploadEventsOfThePushFrameArriveInOrder)
{
    // The order raised is opcode 0, 2, 2, 1, and the records must come in that order; only the
    // first carries a drive.
    hv_dan_fileupload(kDrv, "/a/b.txt", HV_DA_NOTIFY_HOVREL_UPLOAD, 7);
    hv_dan_fupldprogress(nullptr, "/a/b.txt", 100, 0, HV_DA_NOTIFY_UPLD_ACTIVE);
    hv_dan_fupldprogress(nullptr, "/a/b.txt", 100, 100, HV_DA_NOTIFY_UPLD_FINISHED);
    hv_dan_fileupload(nullptr, "/a/b.txt", HV_DA_NOTIFY_CFS_UPLOAD, 7);
    struct Want {
        uint32_t opcode;
        bool drive;
        uint64_t uploaded;
        uint32_t state;
    } want[] = {{0, true, 0, 0}, {2, false, 0, 0}, {2, false, 100, 1}, {1, false, 0, 0}};
    for (const Want &w : want) {
        Record r = client_.next();
        // 400 + 8 + 1 for the path /a/b.txt.
        ASSERT_EQ(r.size(), 409u);
        EXPECT_EQ(u32_at(r, 0), w.opcode);
        EXPECT_EQ(r[384] == 0xd0, w.drive);
        EXPECT_STREQ((const char *)r.data() + 400, "/a/b.txt");
        if (w.opcode == 2) {
            EXPECT_EQ(u64_at(r, 8), 100u);
            EXPECT_EQ(u64_at(r, 16), w.uploaded);
            EXPECT_EQ(u32_at(r, 24), w.state);
        }
    }
    // Four events give four records and no further one.
    EXPECT_FALSE(client_.readable());
}

TEST_F(Dan, ManyEventsArriveInTheOrderRaised)
{
    // Far fewer than the queue's bound, so none may be dropped, even if the sender is slower than
    // this loop.
    for (int i = 0; i < 500; i++)
        hv_dan_cnflct_cpy(nullptr, ("/copy/" + std::to_string(i)).c_str());
    for (int i = 0; i < 500; i++) {
        Record r = client_.next();
        ASSERT_FALSE(r.empty());
        ASSERT_STREQ((const char *)r.data() + 400, ("/copy/" + std::to_string(i)).c_str());
    }
}

TEST_F(Dan, SocketFileIsTheOwnersAlone)
{
    struct stat st;
    ASSERT_EQ(lstat(dan_.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask also takes in the set-id and sticky bits, so these must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Fills the socket: the sender then waits in a send. The events are moved
// to its own queue while the pool is paused, so none is left in the shared
// queue once the send blocks.
void pause_sender(const hvtest::LogCapture &log)
{
    size_t seen = log.count("Pausing DA NOTIFY processor");
    ov_tpool_pause(hv_notifyp->dan_tpool);
    ASSERT_TRUE(
        hvtest::eventually([&] { return log.count("Pausing DA NOTIFY processor") > seen; }));
}

// The tag comes first in each path so that a test can recognise the events. With the 4000 x's a
// record takes about 4400 bytes, so 2000 of them come to nearly 9 MB for a client that does not
// read.
void flood(const hvtest::LogCapture &log, int n, const std::string &tag)
{
    pause_sender(log);
    std::string big(4000, 'x');
    for (int i = 0; i < n; i++)
        hv_dan_cnflct_cpy(nullptr, (tag + std::to_string(i) + big).c_str());
    ov_tpool_resume(hv_notifyp->dan_tpool);
    // Until the shared queue is empty the sender has not taken the events over, and a test would
    // not find it in the state it wants.
    ASSERT_TRUE(hvtest::eventually([] { return shared_count() == 0; }));
}

TEST_F(Dan, PausedPoolHoldsEventsUntilResumed)
{
    pause_sender(log_);
    for (int i = 0; i < 3; i++)
        hv_dan_cnflct_cpy(nullptr, ("/p/" + std::to_string(i)).c_str());
    // With the sender paused the events can only collect here, so the count is exact.
    EXPECT_EQ(shared_count(), 3u);
    EXPECT_FALSE(client_.readable());
    ov_tpool_resume(hv_notifyp->dan_tpool);
    for (int i = 0; i < 3; i++) {
        Record r = client_.next();
        ASSERT_FALSE(r.empty());
        EXPECT_STREQ((const char *)r.data() + 400, ("/p/" + std::to_string(i)).c_str());
    }
}

TEST_F(Dan, ClientThatLeavesLosesItsQueueAndTheNextGetsOnlyLaterEvents)
{
    flood(log_, 2000, "/old/");
    Record first = client_.next();
    ASSERT_FALSE(first.empty());
    // Only the first 6 characters are compared, since the padding follows the number.
    EXPECT_EQ(std::string((const char *)first.data() + 400, 6), "/old/0");
    client_.close_fd();
    ASSERT_TRUE(hvtest::eventually([] { return DanServer::state() == HV_DAN_STATE_LISTENING; }));
    std::string t = log_.text();
    EXPECT_NE(t.find("DA NOTIFY: Client disconnected"), std::string::npos) << t.substr(0, 2000);
    // The peer is gone with data unread, so the send may fail with ECONNRESET (104) or with EPIPE
    // (32); either is right.
    EXPECT_TRUE(t.find("ERR:104") != std::string::npos || t.find("ERR:032") != std::string::npos);

    DanClient next;
    ASSERT_TRUE(dan_.connect(next));
    hv_dan_cnflct_cpy(nullptr, "/new");
    Record r = next.next();
    ASSERT_FALSE(r.empty());
    // The first record is already the new event: nothing of the 2000 old ones passes to the next
    // client.
    EXPECT_STREQ((const char *)r.data() + 400, "/new");
}

TEST_F(Dan, FullSharedQueueDropsTheOldest)
{
    pause_sender(log_);
    // With 50 more than the bound, events 0 to 49 are dropped and the client first reads /q/50.
    const int extra = 50;
    for (int i = 0; i < HV_DAN_QUEUE_MAX + extra; i++)
        hv_dan_cnflct_cpy(nullptr, ("/q/" + std::to_string(i)).c_str());
    EXPECT_EQ(shared_count(), (size_t)HV_DAN_QUEUE_MAX);
    ov_tpool_resume(hv_notifyp->dan_tpool);
    for (int i = extra; i < HV_DAN_QUEUE_MAX + extra; i++) {
        Record r = client_.next();
        ASSERT_FALSE(r.empty());
        ASSERT_STREQ((const char *)r.data() + 400, ("/q/" + std::to_string(i)).c_str());
    }
}

TEST_F(Dan, ClientThatNeverReadsDoesNotHoldTheShutDown)
{
    flood(log_, 2000, "/stuck/");
    // Copied beforehand, as it is needed after the server has been taken down.
    std::string path = dan_.path();
    auto t0 = std::chrono::steady_clock::now();
    hv_dan_deinit(hv_notifyp);
    auto took = std::chrono::steady_clock::now() - t0;
    // The shut-down may wait for the send in progress, but no longer than the send bound plus a
    // second for the rest.
    EXPECT_LT(took, std::chrono::milliseconds(hv_dan_send_bound_ms + 1000));
    EXPECT_EQ(DanServer::state(), (ov_u32)HV_DAN_STATE_STOPPED);
    EXPECT_EQ(hv_notifyp->dan_tpool, nullptr);
    EXPECT_EQ(hv_notifyp->danq_head, nullptr);
    struct stat st;
    EXPECT_NE(lstat(path.c_str(), &st), 0);  // the socket file is gone
}

// Tests that start their own server, with settings the sender reads.
class DanOwn : public ::testing::Test {
protected:
    // Both settings are globals, so they are put back here even when a test ends early on a failed
    // ASSERT.
    void TearDown() override
    {
        ov_debug = 0;
        hv_dan_send_bound_ms = 10000;
    }
    hvtest::LogCapture log_;
};

TEST_F(DanOwn, WithoutAClientAnEventIsDroppedQuietly)
{
    for (int level : {0, 2}) {
        SCOPED_TRACE(level);
        ov_debug = level;
        // A capture for each level, so the lines of one turn do not count in the other.
        hvtest::LogCapture cap;
        {
            DanServer dan;
            ASSERT_EQ(dan.rc(), 0);
            hv_dan_fileupload(kDrv, "/x", HV_DA_NOTIFY_HOVREL_UPLOAD, 1);
            hv_dan_hv_status(kDrv, HV_DA_NOTIFY_ONLINE, HV_DA_NOTIFY_HV_NONE);
            // The events are dropped when raised; they do not wait in the queue for a client to
            // come.
            EXPECT_EQ(shared_count(), 0u);
        }
        // Counted after the server's scope has ended. Two events give two lines at level 2 and
        // none at level 0.
        EXPECT_EQ(cap.count("[DA NOTIFY] No client connected, dropping the event"),
                  level >= 2 ? 2u : 0u);
        ov_debug = 0;
    }
}

TEST_F(DanOwn, QueueFullIsLoggedOncePerBurst)
{
    ov_debug = 1;
    DanServer dan;
    ASSERT_EQ(dan.rc(), 0);
    DanClient c;
    ASSERT_TRUE(dan.connect(c));
    pause_sender(log_);
    // 20 events too many mean 20 drops, but only the one line checked below. The pause keeps the
    // sender from making room in between.
    for (int i = 0; i < HV_DAN_QUEUE_MAX + 20; i++)
        hv_dan_cnflct_cpy(nullptr, "/q");
    EXPECT_EQ(log_.count("Queue full at 10000 events, dropping the oldest"), 1u);
    ov_tpool_resume(hv_notifyp->dan_tpool);
}

TEST_F(DanOwn, ClientThatStopsReadingCountsAsGoneAfterTheSendBound)
{
    // Set before the server exists, so its sender works with 300 ms from the start.
    hv_dan_send_bound_ms = 300;
    DanServer dan;
    ASSERT_EQ(dan.rc(), 0);
    DanClient c;
    ASSERT_TRUE(dan.connect(c));
    flood(log_, 2000, "/slow/");
    ASSERT_TRUE(hvtest::eventually([] { return DanServer::state() == HV_DAN_STATE_LISTENING; }));
    EXPECT_TRUE(log_.has("DA NOTIFY: client read nothing for 300 ms"));
    EXPECT_TRUE(log_.has("DA NOTIFY: Client disconnected"));
    // What the socket held is readable, then the stream ends.
    while (!c.next().empty()) {
    }
}

TEST_F(DanOwn, PeerOfAnotherUserIsClosedAtOnce)
{
    // The server is told to expect a user one above the present one, which makes the test's own
    // connection a foreign one.
    DanServer dan((ov_u32)geteuid() + 1);
    ASSERT_EQ(dan.rc(), 0);
    DanClient c(dan.path());
    EXPECT_TRUE(c.closed_by_server());
    EXPECT_TRUE(hvtest::eventually([&] { return log_.has("refusing a client of user"); }));
    // A refused peer does not take up the place: the server goes on listening.
    EXPECT_EQ(DanServer::state(), (ov_u32)HV_DAN_STATE_LISTENING);
}

TEST_F(DanOwn, EveryPeerIsClosedWhileTheMessageServerHasNotSetItsUsers)
{
    DanServer dan;  // sets the users, which fills the client table
    ASSERT_EQ(dan.rc(), 0);
    // Takes the table away in one atomic step and keeps the pointer, to be put back below.
    const hv_dan_client_ops_t *filled = hv_dan_client_ops.exchange(nullptr);
    ASSERT_NE(filled, nullptr);
    {
        // In a scope of its own, so the refused connection is closed before the table returns.
        DanClient c(dan.path());
        EXPECT_TRUE(c.closed_by_server());
        EXPECT_TRUE(hvtest::eventually([&] { return log_.has("refusing a client of user"); }));
        EXPECT_EQ(DanServer::state(), (ov_u32)HV_DAN_STATE_LISTENING);
    }
    hv_dan_client_ops.store(filled);
    DanClient c;
    // The same server accepts a client once the table is back, so the refusals left nothing
    // behind.
    EXPECT_TRUE(dan.connect(c));
}

TEST_F(DanOwn, SocketPathsThatCannotBeUsed)
{
    // No DanServer is made in this test, so the thread pools are set up by hand.
    ov_init_tpool();
    hvtest::TempDir dir;
    struct sockaddr_un sa;
    std::string too_long = dir.path() + "/" + std::string(sizeof(sa.sun_path), 'l');
    // Cut to exactly the size of sun_path, the smallest length that no longer fits with its NUL.
    too_long.resize(sizeof(sa.sun_path));  // no room left for the NUL
    EXPECT_EQ(hv_dan_init(hv_notifyp, too_long.c_str()), ENAMETOOLONG);
    EXPECT_EQ(DanServer::state(), (ov_u32)HV_DAN_STATE_ZEROED);
    // A failed start is still followed by a shut-down, which must lead to the stopped state from
    // where init can be called again.
    hv_dan_deinit(hv_notifyp);
    EXPECT_EQ(DanServer::state(), (ov_u32)HV_DAN_STATE_STOPPED);

    std::string plain = dir / "plain";
    std::ofstream(plain) << "keep me";
    // An ordinary file at the path is refused and, as the reading below shows, left with its
    // content.
    EXPECT_EQ(hv_dan_init(hv_notifyp, plain.c_str()), EEXIST);
    hv_dan_deinit(hv_notifyp);
    std::ifstream in(plain);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep me");

    // A socket nobody listens on is left over from an earlier run: replaced.
    std::string stale = dir / "stale.sock";
    {
        // bind makes the file, and closing the descriptor does not remove it, which leaves a
        // socket file without a listener.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", stale.c_str());
        ASSERT_EQ(bind(fd, (struct sockaddr *)&a, sizeof(a)), 0);
        close(fd);
    }
    ASSERT_EQ(hv_dan_init(hv_notifyp, stale.c_str()), 0);
    hv_dan_deinit(hv_notifyp);
}

TEST_F(DanOwn, ShutDownLeavesASocketFileThatIsNoLongerItsOwn)
{
    DanServer dan;
    ASSERT_EQ(dan.rc(), 0);
    // Someone replaced the file meanwhile: not ours to remove.
    ASSERT_EQ(unlink(dan.path().c_str()), 0);
    // A different socket bound to the same path, so the name alone cannot tell the server that the
    // file is not its own.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", dan.path().c_str());
    ASSERT_EQ(bind(fd, (struct sockaddr *)&a, sizeof(a)), 0);
    hv_dan_deinit(hv_notifyp);
    struct stat st;
    EXPECT_EQ(lstat(dan.path().c_str(), &st), 0);
    close(fd);
}

TEST(DanNeverStarted, ShutDownReturnsAtOnce)
{
    // A context in its zeroed state, with no pool, no queue and no sockets for the shut-down to
    // wait for.
    hv_dan_ctx_t ctx = {-1, nullptr, 0, 0, HV_DAN_STATE_ZEROED, {}, nullptr, nullptr, -1};
    hv_dan_deinit(&ctx);
    EXPECT_EQ(hv_dan_state(&ctx), (ov_u32)HV_DAN_STATE_STOPPED);
    // The engine's own shut-down, as the command-line start leaves it.
    ASSERT_TRUE(hv_ctx_alloc());
    hv_internal_deinit();
    EXPECT_EQ(hv_gctx, nullptr);
    EXPECT_EQ(hv_dan_state(hv_notifyp), (ov_u32)HV_DAN_STATE_STOPPED);
}

// Raisers on many threads while clients come and go: every event is freed
// once (the leak check of the sanitizer build), the shared queue stays
// within its bound and whatever a client reads is a whole record.
TEST(DanStress, RaisersWhileClientsComeAndGo)
{
    // Made first and so destroyed last; the threads below reach it through hv_notifyp and are
    // joined before it goes.
    DanServer dan;
    ASSERT_EQ(dan.rc(), 0);
    std::atomic<bool> stop{false};
    std::atomic<size_t> worst{0};
    std::vector<std::thread> raisers;
    // Each thread goes through four kinds of event in turn, so records with a path, without one
    // and with a collaborator behind the path are mixed.
    for (int t = 0; t < 4; t++)
        raisers.emplace_back([t, &stop] {
            std::string path = "/t" + std::to_string(t) + "/f";
            for (int i = 0; !stop.load(); i++) {
                switch (i % 4) {
                case 0: hv_dan_fileupload(kDrv, path.c_str(), HV_DA_NOTIFY_HOVREL_UPLOAD, i); break;
                case 1: hv_dan_fupldprogress(kDrv, path.c_str(), 10, 5, 0); break;
                case 2:
                    hv_dan_lkreq_frbdn(kDrv, path.c_str(), "a", "b", "c", 1, 0, "collab");
                    break;
                default: hv_dan_hv_status(kDrv, i & 1, 0); break;
                }
            }
        });
    // Watches the length of the shared queue. This thread alone writes worst, so a plain load and
    // store is enough to keep the highest value.
    std::thread sampler([&] {
        while (!stop.load()) {
            size_t n = shared_count();
            size_t w = worst.load();
            if (n > w)
                worst.store(n);
            std::this_thread::yield();
        }
    });
    size_t records = 0;
    for (int round = 0; round < 100; round++) {
        DanClient c;
        // A new client may come while the server is still done with the last one; such a round is
        // skipped and not counted as a failure.
        if (!c.connect_to(dan.path()))
            continue;
        for (int k = 0; k < 20; k++) {
            Record r = c.next();
            // An empty record means that nothing more came, so the round ends and the next client
            // tries.
            if (r.empty())
                break;
            uint32_t op = u32_at(r, 0);
            if (op == HV_DA_NOTIFY_HV_STATUS) {
                // The status record is the only kind raised here that has no path, hence exactly
                // 400 bytes; the others must be longer.
                ASSERT_EQ(r.size(), 400u);
            } else {
                ASSERT_LT(op, (uint32_t)HV_DA_NOTIFY_LK_ERR_INFO + 1);
                ASSERT_GT(r.size(), 400u);
                ASSERT_EQ(std::string((const char *)r.data() + 400, 2), "/t");
                if (op == HV_DA_NOTIFY_LK_ERR_INFO) {
                    // The collaborator is the last text and has no NUL, so the final 6 bytes must
                    // be its letters. A record cut short or run into the next would fail here.
                    ASSERT_EQ(std::string(r.end() - 6, r.end()), "collab");
                }
            }
            records++;
        }
    }
    // Raisers and sampler end before the server does: shared_count() reads a queue that the
    // shut-down takes away.
    stop = true;
    for (auto &t : raisers)
        t.join();
    sampler.join();
    // Rounds may be skipped, so this makes sure that at least one client really read something.
    EXPECT_GT(records, 0u);
    EXPECT_LE(worst.load(), (size_t)HV_DAN_QUEUE_MAX);
}

}  // namespace
