// The journaling start-up running the replay's phases on journal images: what
// it finds in fresh journals, the room it counts in the cloud log for the
// user-log records to move, the stop when they do not fit, and crashes at
// every phase boundary before anything is written.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hv_ctx.h"
#include "hv_host.h"
#include "hv_jimage.h"
#include "hv_jtest_util.h"
#include "hv_logcapture.h"
#include "hv_replay.h"
#include "hv_testutil.h"
#include "ov_fault.h"
#include "replay_test_util.h"

namespace {

using hvjimage::Journal;
using hvjimage::Placed;
using hvjtest::read_bytes;
using hvjtest::S;
using hvreplaytest::op_in;

constexpr ov_u64 kUlogSect = 16;
constexpr ov_u64 kClogSect = 48;

bool has(const std::string &log, const std::string &what)
{
    return log.find(what) != std::string::npos;
}

// A folder rename within folder 1 to "/y", which the fixture makes: its
// reflect finds the folder in place.
hvjimage::Op in_folder(const std::string &path)
{
    hvjimage::Op o = op_in(1, path, HV_LOG_RENAME_DIR);
    o.dpfid = o.pfid;
    o.dpath = "/y";
    return o;
}

class StartupTest : public hvreplaytest::ReplayFixture {
public:
    void SetUp() override
    {
        ReplayFixture::SetUp();
        ctx_->hvt_mdfs_fd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(ctx_->hvt_mdfs_fd, 0);
        hv_journal_default_cfgs(cfgs_);
        cfgs_[HV_JOURNAL_ULOG].jcfg_len = kUlogSect * S;
        cfgs_[HV_JOURNAL_CLOG].jcfg_len = kClogSect * S;
        // The user log's operations here are folder renames whose
        // destination is in place: their reflect changes nothing.
        ASSERT_EQ(::mkdir((dir_ / "y").c_str(), 0700), 0);
    }
    void TearDown() override
    {
        stop();
        cap_.reset();
        ::close(ctx_->hvt_mdfs_fd);
        ReplayFixture::TearDown();
    }
    // The test's log capture. The journals' cleanup workers, which a
    // successful start leaves running, log until stop() ends them: the
    // capture outlives them, as a capture must outlive every thread that
    // writes to it.
    hvtest::LogCapture &capture()
    {
        cap_.emplace();
        return *cap_;
    }
    void stop()
    {
        hv_jctx_destroy();
        for (hv_journal_t *&j : ctx_->hvt_logs) {
            hv_journal_do_deinit(j);
            j = nullptr;
        }
        hv_idmap_deinit(idmap_);
        idmap_ = nullptr;
    }
    int init() { return hv_journaling_system_init(cfgs_, &idmap_); }
    void save(Journal &u, Journal &c)
    {
        ASSERT_EQ(u.save(path("ulog")), 0);
        ASSERT_EQ(c.save(path("clog")), 0);
    }

    hv_jcfg_t cfgs_[HV_JOURNAL_NJOURNALS];
    hv_idmap_t *idmap_ = nullptr;
    std::optional<hvtest::LogCapture> cap_;
};

TEST_F(StartupTest, FreshJournalsStartWithoutAReplayQueue)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, kUlogSect), c(HV_JOURNAL_TYPE_CLOG, kClogSect);
    u.add_op(op_in(1, "/a"));
    c.add_op(op_in(1, "/a"));
    u.header().hdr_gen = 0;
    c.header().hdr_gen = 0;
    save(u, c);
    hvtest::LogCapture &cap = capture();
    ASSERT_EQ(init(), 0);
    std::string log = cap.text();
    EXPECT_TRUE(has(log, "ulog found a fresh journal, nothing to replay")) << log;
    EXPECT_TRUE(has(log, "clog found a fresh journal, nothing to replay")) << log;
    EXPECT_TRUE(has(log, "Nothing to replay for ulog")) << log;
    EXPECT_TRUE(has(log, "Nothing to replay for clog")) << log;
    EXPECT_FALSE(has(log, "build phase")) << log;
    hv_journal_t *cl = ctx_->hvt_logs[HV_JOURNAL_CLOG];
    ASSERT_NE(cl, nullptr);
    ov::LockGuard g(&cl->joe_txlk);
    EXPECT_TRUE(cl->joe_txns.empty());
    EXPECT_EQ(cl->joe_hdr.hdr_gen, 1u);
}

TEST_F(StartupTest, AUserLogOfDoneRecordsOnlyRebuildsNothing)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, kUlogSect), c(HV_JOURNAL_TYPE_CLOG, kClogSect);
    u.set_next_txid(20);
    hvjimage::Done d;
    d.txid = 7;
    d.otxid = 7;
    d.off = 9 * S;
    u.add_done(d);  // 20
    save(u, c);
    hvtest::LogCapture &cap = capture();
    ASSERT_EQ(init(), 0);
    std::string log = cap.text();
    EXPECT_TRUE(has(log, "Nothing to replay for ulog")) << log;
    EXPECT_FALSE(has(log, "build phase")) << log;
    // The new generation's ids pass the DONE record's own.
    EXPECT_EQ(ctx_->hvt_logs[HV_JOURNAL_ULOG]->joe_txid, 21u);
}

TEST_F(StartupTest, AUserLogMadeAfreshDoesNotStopTheCloudLogsReplay)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, kUlogSect), c(HV_JOURNAL_TYPE_CLOG, kClogSect);
    c.add_op(op_in(1, "/a"), {.otxid = 40});
    c.add_op(op_in(1, "/b"), {.otxid = 41});
    save(u, c);
    ASSERT_EQ(truncate(path("ulog").c_str(), 0), 0);
    std::vector<ov_u8> cb = read_bytes(path("clog"));
    hvtest::LogCapture &cap = capture();
    // Stopped before the attach, which needs the folder cache.
    ov_crash_arm("replay.built.clog", ECANCELED);
    EXPECT_EQ(init(), ECANCELED);
    ov_fault_reset();
    std::string log = cap.text();
    EXPECT_TRUE(has(log, "ulog found a fresh journal, nothing to replay")) << log;
    EXPECT_TRUE(has(log, "clog replay - gen: 1 - build phase, pass 0")) << log;
    EXPECT_TRUE(has(log, "Building 3 of clog as 3:41")) << log;
    EXPECT_EQ(read_bytes(path("clog")), cb);
}

// A cloud log whose only record in range is the PUSHDONE of a released
// transaction: the attach caches it and attaches nothing, and the cloud log
// starts a new generation without a replay queue.
TEST_F(StartupTest, OnlyPushdonesOfReleasedTransactionsStartWithoutAReplayQueue)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, kUlogSect), c(HV_JOURNAL_TYPE_CLOG, kClogSect);
    Placed a = c.add_op(op_in(1, "/a"), {.otxid = 2});  // 2
    c.add_pushdone_for(a, HV_LOG_UPLOAD_FILE);          // 3
    c.add_done(a);                                      // 4
    save(u, c);
    hvtest::LogCapture &cap = capture();
    ASSERT_EQ(init(), 0);
    const std::string log = cap.text();
    EXPECT_TRUE(has(log, "clog replay - gen: 1 - attach phase, pass 1 and 2")) << log;
    EXPECT_TRUE(has(log, "attach phase, pass 5 skipped.")) << log;
    EXPECT_FALSE(has(log, "Attaching txn")) << log;
    hv_journal_t *cl = ctx_->hvt_logs[HV_JOURNAL_CLOG];
    ASSERT_NE(cl, nullptr);
    ov::LockGuard g(&cl->joe_txlk);
    EXPECT_TRUE(cl->joe_txns.empty());
    EXPECT_EQ(cl->joe_hdr.hdr_gen, 2u);
    ASSERT_EQ(cl->joe_precidx, 1u);
    EXPECT_EQ(cl->joe_prec[0].jpr_txid, 2u);
    EXPECT_EQ(cl->joe_prec[0].jpr_pdtxid, 3u);
}

// What the start-up counts for the user-log records it moves, against a hand
// count: the released record [jd_cutx_off, + its sectors) is free room.
TEST_F(StartupTest, CloudLogRoomAndWhereTheMovedRecordsGo)
{
    struct Moved {
        ov_u64 oid, txid;  // the user-log id and the cloud-log id it is rebuilt as
    };
    struct Case {
        const char *what;
        std::function<void(Journal &, Journal &)> write;
        ov_s64 clog_left, need;  // sectors
        std::vector<Moved> moved;
    } cases[] = {
        {"an empty cloud log",
         [](Journal &u, Journal &) {
             for (int i = 0; i < 3; i++)
                 u.add_op(in_folder("/u" + std::to_string(i)));  // 2, 3, 4
         },
         47,
         6,
         {{2, 2}, {3, 3}, {4, 4}}},
        {"a pushed and released record, one unpushed",
         [](Journal &u, Journal &c) {
             for (int i = 0; i < 4; i++)
                 u.add_op(in_folder("/u" + std::to_string(i)));  // 2..5
             Placed a = c.add_op(op_in(1, "/a"), {.otxid = 2});
             c.add_op(op_in(1, std::string(5000, 'b')), {.otxid = 3});  // two sectors
             c.add_pushdone_for(a, HV_LOG_UPLOAD_FILE);                 // 4
             c.add_done(a);                                             // 5, at 4
             // 47 - (4 + 1) + (0 + 1) - 1 unpushed (3)
         },
         42,
         4,
         {{4, 6}, {5, 7}}},
        {"a released record of two sectors",
         [](Journal &u, Journal &c) {
             for (int i = 0; i < 3; i++)
                 u.add_op(in_folder("/u" + std::to_string(i)));  // 2..4
             Placed a = c.add_op(op_in(1, std::string(5000, 'a')), {.otxid = 2});
             c.add_op(op_in(1, "/b"), {.otxid = 3});
             c.add_done(a);  // 4, at 3
             // 47 - (3 + 1) + (0 + 2), nothing unpushed before the youngest
         },
         45,
         2,
         {{4, 5}}},
        {"exactly enough room",
         [](Journal &u, Journal &c) {
             u.set_next_txid(100);
             for (int i = 0; i < 14; i++)
                 u.add_op(in_folder("/u" + std::to_string(i)));  // 100..113
             for (ov_u64 otxid = 2; otxid <= 10; otxid++)
                 c.add_op(op_in(1, "/c"), {.otxid = otxid});  // 2..10, 8 unpushed
             // 47 - (8 + 1) - 8; 14 records of one sector and their PUSHDONEs
         },
         30,
         28,
         {{100, 11}, {113, 24}}},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        Journal u(HV_JOURNAL_TYPE_ULOG, kUlogSect), c(HV_JOURNAL_TYPE_CLOG, kClogSect);
        cs.write(u, c);
        save(u, c);
        std::vector<ov_u8> ub = read_bytes(path("ulog")), cb = read_bytes(path("clog"));
        hvtest::LogCapture cap;
        // Stopped before the attach, which needs the folder cache; the
        // room is counted by then.
        ov_crash_arm("replay.attach.clog", ECANCELED);
        EXPECT_EQ(init(), ECANCELED);
        ov_fault_reset();
        std::string log = cap.text();
        EXPECT_TRUE(has(
            log, "At the end of build ulog clog_left: " + std::to_string(cs.clog_left * (ov_s64)S) +
                     " need: " + std::to_string(cs.need * (ov_s64)S)))
            << log;
        EXPECT_FALSE(has(log, "REPLAY_NOSPACE")) << log;
        for (const Moved &m : cs.moved)
            EXPECT_TRUE(has(log, "Building " + std::to_string(m.oid) + " of ulog as " +
                                     std::to_string(m.txid) + ":" + std::to_string(m.oid)))
                << m.oid << log;
        EXPECT_EQ(read_bytes(path("ulog")), ub);
        EXPECT_EQ(read_bytes(path("clog")), cb);
        stop();
    }
}

// A cloud log whose records are all DONE records (what it held besides them
// is gone) is summed up in logical offsets as any other: the user-log
// records moved into it go right behind its youngest record, not one data
// start further, where the next start's scan, which stops at the first
// sector not of its generation, would never reach them.
TEST_F(StartupTest, ACloudLogOfDoneRecordsOnlyTakesTheMovedRecordsRightBehindItsYoungest)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, kUlogSect), c(HV_JOURNAL_TYPE_CLOG, kClogSect);
    u.add_op(in_folder("/u0"));  // 2
    u.add_op(in_folder("/u1"));  // 3
    c.set_next_txid(10);
    Placed last;
    ov_u64 released_loff = 0;
    for (ov_u64 i = 0; i < 3; i++) {
        // Each releases a record of the lap before, since written over.
        hvjimage::Done d;
        d.txid = d.otxid = 7 + i;
        d.loff = (kClogSect - 6 + i) * S;
        d.off = c.poff_of(d.loff);
        released_loff = d.loff;
        last = c.add_done(d);  // 10, 11, 12
    }
    save(u, c);
    struct Seen {
        ov_soff ytx = 0, cutx = 0, noff = 0;
        std::vector<ov_u64> moved;
    } seen;
    // Stopped before the attach, which needs the folder cache; where the
    // moved records go is settled by then.
    ov_fault_set_point_hook(
        [](const char *point, void *arg) {
            if (strcmp(point, "replay.attach.clog") != 0)
                return 0;
            auto *s = static_cast<Seen *>(arg);
            hv_jrctx_t *r = hv_gctx->hvt_rctxp;
            const hv_jdata_t &cl = r->jrc_jd[HV_JOURNAL_CLOG];
            s->ytx = cl.jd_ytx_off;
            s->cutx = cl.jd_cutx_off;
            s->noff = (ov_soff)r->jrc_noff;
            ov::LockGuard g(&r->jrc_txnq.txq_lk);
            for (hv_txn_t &t : r->jrc_txnq.txq_head)
                s->moved.push_back(t.tx_off);
            return ECANCELED;
        },
        &seen);
    EXPECT_EQ(init(), ECANCELED);
    ov_fault_reset();
    EXPECT_EQ(seen.ytx, (ov_soff)last.loff);
    EXPECT_EQ(seen.cutx, (ov_soff)released_loff);
    EXPECT_EQ(seen.moved, (std::vector<ov_u64>{last.loff + S, last.loff + 2 * S}));
    // The append starts at the first of them.
    EXPECT_EQ(seen.noff, (ov_soff)(last.loff + S));
}

using StartupDeathTest = StartupTest;

TEST_F(StartupDeathTest, MovedRecordsThatDoNotFitStopTheStartUpWithNothingWritten)
{
    struct Case {
        const char *what;
        int clog_ops, ulog_ops;
        const char *left_and_need;
    } cases[] = {
        // 47 - 40 - 39 unpushed
        {"no room at all", 40, 2, "clog_left: -131072 reserve: 16384"},
        // 47 - 9 - 8 unpushed = 30 sectors; 15 records need 30 and 2 are kept
        {"one sector short", 9, 15, "clog_left: 122880 reserve: 122880"},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        Journal u(HV_JOURNAL_TYPE_ULOG, kUlogSect), c(HV_JOURNAL_TYPE_CLOG, kClogSect);
        u.set_next_txid(200);
        for (int i = 0; i < cs.ulog_ops; i++)
            u.add_op(in_folder("/u" + std::to_string(i)));
        for (int i = 0; i < cs.clog_ops; i++)
            c.add_op(op_in(1, "/c"), {.otxid = (ov_u64)(2 + i)});
        save(u, c);
        std::vector<ov_u8> ub = read_bytes(path("ulog")), cb = read_bytes(path("clog"));
        const std::string msg =
            std::string("Replay cannot find enough space to append transactions "
                        "to clog. ") +
            cs.left_and_need;
        EXPECT_DEATH(
            {
                ov_logfp = stderr;
                hv_host.HvPostAlert_C = [](const char *reason, int, const char *level, int,
                                           const char *, const char *text) {
                    fprintf(stderr, "posted %s %s %s\n", reason, level, text);
                };
                init();
            },
            msg + ".*posted REPLAY_NOSPACE ALERT " + msg +
                ".*Failed to startup due to lack of space in clog");
        EXPECT_EQ(read_bytes(path("ulog")), ub);
        EXPECT_EQ(read_bytes(path("clog")), cb);
    }
}

// A summary as the next start would compare it: every field but the pointers,
// the sector map and (for the user log) the txid map.
std::string summary_of(const hv_jrctx_t *r)
{
    std::string out;
    for (int i = 0; i < HV_JOURNAL_NJOURNALS; i++) {
        const hv_jdata_t &jd = r->jrc_jd[i];
        char line[512];
        snprintf(line, sizeof(line),
                 "%d cutx %llu %llu %lld yptx %llu %llu yutx %llu %llu %lld outx %llu %llu %lld "
                 "ydtx %llu %lld ytx %llu %lld nidchg %u wrap %llu\n",
                 i, (unsigned long long)jd.jd_cutx_id, (unsigned long long)jd.jd_cutx_oid,
                 (long long)jd.jd_cutx_off, (unsigned long long)jd.jd_yptx_id,
                 (unsigned long long)jd.jd_yptx_oid, (unsigned long long)jd.jd_yutx_id,
                 (unsigned long long)jd.jd_yutx_oid, (long long)jd.jd_yutx_off,
                 (unsigned long long)jd.jd_outx_id, (unsigned long long)jd.jd_outx_oid,
                 (long long)jd.jd_outx_off, (unsigned long long)jd.jd_ydtx_id,
                 (long long)jd.jd_ydtx_off, (unsigned long long)jd.jd_ytx_id,
                 (long long)jd.jd_ytx_off, (unsigned)jd.jd_nidchg,
                 (unsigned long long)jd.jd_waround_off);
        out += line;
        out.append(reinterpret_cast<const char *>(jd.jd_sectmap), jd.jd_sectmapmax);
    }
    out.append(reinterpret_cast<const char *>(r->jrc_txmap), r->jrc_txmapmax * sizeof(ov_soff));
    return out;
}

TEST_F(StartupDeathTest, ACrashAtAnyPhaseBoundaryLeavesBothJournalsAsTheyWere)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, kUlogSect), c(HV_JOURNAL_TYPE_CLOG, kClogSect);
    for (int i = 0; i < 4; i++)
        u.add_op(in_folder("/u" + std::to_string(i)));
    Placed a = c.add_op(op_in(1, "/a"), {.otxid = 2});
    c.add_op(op_in(1, std::string(5000, 'b')), {.otxid = 3});
    c.add_pushdone_for(a, HV_LOG_UPLOAD_FILE);
    c.add_done(a);
    save(u, c);
    const std::vector<ov_u8> ub = read_bytes(path("ulog")), cb = read_bytes(path("clog"));
    open_files(u.length(), c.length());
    ASSERT_EQ(gather(), 0);
    const std::string before = summary_of(r_);
    close();

    for (const char *point : {"replay.gathered.ulog", "replay.gathered.clog", "replay.built.ulog",
                              "replay.reflected.ulog", "replay.built.clog", "replay.attach.clog"}) {
        SCOPED_TRACE(point);
        EXPECT_EXIT(
            {
                ov_crash_arm(point);
                init();
                fprintf(stderr, "went past %s\n", point);
                _exit(0);
            },
            ::testing::ExitedWithCode(OV_CRASH_EXIT_STATUS), "");
        EXPECT_EQ(read_bytes(path("ulog")), ub);
        EXPECT_EQ(read_bytes(path("clog")), cb);
        open_files(u.length(), c.length());
        ASSERT_EQ(gather(), 0);
        EXPECT_EQ(summary_of(r_), before);
        close();
    }
}

}  // namespace
