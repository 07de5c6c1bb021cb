// The journaling start-up with a scripted replay: what the start-up makes of
// the replay's summaries and queues (the cloud log's room for the user-log
// copies, the ids both journals start from, the resumed cloud log), and how
// a failing phase tears everything down.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hv_alerts.h"
#include "hv_ctx.h"
#include "hv_host.h"
#include "hv_jimage.h"
#include "hv_jreplay_script.h"
#include "hv_jtest_util.h"
#include "hv_logcapture.h"
#include "hv_replay_ops.h"
#include "hv_testutil.h"

namespace {

using hvjtest::left_of;
using hvjtest::path_payload;
using hvjtest::read_bytes;
using hvjtest::S;
constexpr ov_u64 kHvgen = 77;
constexpr ov_u64 kUlogSect = 16;
constexpr ov_u64 kClogSect = 64;

std::vector<hv_txn_t *> taken;
std::string taken_from;

void take_all(hv_journal_t *, hv_txnq_t *q, int)
{
    taken_from = q->txq_name;
    while (hv_txn_t *t = hv_txnq_dequeue(q, 0))
        taken.push_back(t);
}

int open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

class JstartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx_ = hvjtest::start_engine(kHvgen);
        ASSERT_NE(ctx_, nullptr);
        ctx_->hvt_mdfs_fd = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(ctx_->hvt_mdfs_fd, 0);
        hvjscript::reset();
        hv_journal_default_cfgs(cfgs_);
        cfgs_[HV_JOURNAL_ULOG].jcfg_len = kUlogSect * S;
        cfgs_[HV_JOURNAL_CLOG].jcfg_len = kClogSect * S;
        cfgs_[HV_JOURNAL_CLOG].jcfg_logdone = take_all;
        taken.clear();
        taken_from.clear();
    }
    // The test's log capture. A successful start leaves the journals'
    // cleanup workers running, and they log until hv_jctx_destroy() ends
    // them: the capture outlives them.
    hvtest::LogCapture &capture()
    {
        cap_.emplace();
        return *cap_;
    }
    void TearDown() override
    {
        hv_jctx_destroy();
        cap_.reset();
        for (hv_journal_t *&j : ctx_->hvt_logs) {
            hv_journal_do_deinit(j);
            j = nullptr;
        }
        for (hv_txn_t *t : taken)
            hv_txn_deinit(t);
        taken.clear();
        hv_idmap_deinit(idmap_);
        hv_ctx_free();
        hv_host_reset();
        ov_deinit_tpool(OV_TP_DRAIN);
    }

    std::string path(const char *name) const { return dir_ / name; }
    hv_journal_t *ulog() const { return ctx_->hvt_logs[HV_JOURNAL_ULOG]; }
    hv_journal_t *clog() const { return ctx_->hvt_logs[HV_JOURNAL_CLOG]; }
    int init() { return hv_journaling_system_init(cfgs_, &idmap_); }

    // Both files with records: the user log at generation 3 from id 10, the
    // cloud log at generation 5 from id 20. The scripted replay does not
    // read them; the start-up reads their headers.
    void both_files()
    {
        hvjimage::Journal ul(HV_JOURNAL_TYPE_ULOG, kUlogSect);
        ul.header().hdr_gen = 3;
        ul.header().hdr_itxid = 10;
        ul.set_next_txid(10);
        for (int i = 0; i < 3; i++)
            ul.append(path_payload("/u" + std::to_string(i)));
        ASSERT_EQ(ul.save(path("ulog")), 0);
        hvjimage::Journal cl(HV_JOURNAL_TYPE_CLOG, kClogSect);
        cl.header().hdr_gen = 5;
        cl.header().hdr_itxid = 20;
        cl.set_next_txid(20);
        for (int i = 0; i < 6; i++)
            cl.append(path_payload("/c" + std::to_string(i)));
        ASSERT_EQ(cl.save(path("clog")), 0);
    }

    // User-log operations 11 to 13 (1, 2 and 1 sectors) past the released
    // 10 to copy into a cloud log whose youngest record (id 50, one sector)
    // ends at 61 sectors and whose released transaction (id 45, one sector)
    // ends at 21: 63 - 61 + 21 = 23 sectors of room before the PUSHDONE
    // sectors of `unpushed` operations. The copies need 4 + 3 sectors and two
    // are kept spare: they fit with 14 unpushed, not with 15.
    void copies(int unpushed)
    {
        hvjscript::Script &s = hvjscript::script();
        s.ul.jd_cutx_id = 10;
        s.ul.jd_outx_id = 5;
        s.ul.jd_yutx_id = s.ul.jd_yutx_oid = s.ul.jd_ytx_id = 13;
        s.ul_sect = {{11, 1}, {12, 2}, {13, 1}};
        s.ul_build = {11, 12, 13};
        s.cl.jd_ytx_id = 50;
        s.cl.jd_ytx_off = 60 * S;
        s.cl.jd_cutx_id = s.cl.jd_yutx_id = 45;
        s.cl.jd_cutx_oid = 9;
        s.cl.jd_yutx_oid = 9;
        s.cl.jd_cutx_off = 20 * S;
        s.cl_sect = {{45, 1}, {50, 1}};
        s.unpushed = unpushed;
    }

    hvtest::TempDir dir_;
    hv_ctx_t *ctx_ = nullptr;
    hv_jcfg_t cfgs_[HV_JOURNAL_NJOURNALS];
    hv_idmap_t *idmap_ = nullptr;
    std::optional<hvtest::LogCapture> cap_;
};

TEST_F(JstartTest, NothingToFinishStartsBothAfterTheYoungestIds)
{
    both_files();
    hvjscript::Script &s = hvjscript::script();
    s.ul.jd_ytx_id = 40;
    s.ul.jd_yutx_id = s.ul.jd_yutx_oid = s.ul.jd_cutx_id = 38;
    s.cl.jd_ytx_id = 90;
    s.cl.jd_ytx_off = 10 * S;
    s.cl.jd_yutx_id = s.cl.jd_cutx_id = 88;
    s.cl.jd_yutx_oid = 37;
    s.cl_sect = {{88, 1}, {90, 1}};
    hvtest::LogCapture &cap = capture();
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"init", "gather_ulog", "gather_clog", "deinit"}));
    // Asked during the replay: the user log goes on after id 40.
    EXPECT_EQ(s.ask_yjid, 40u);
    EXPECT_EQ(s.ask_txid, 41u);
    EXPECT_EQ(ulog()->joe_hdr.hdr_gen, 4u);
    EXPECT_EQ(ulog()->joe_hdr.hdr_itxid, 41u);
    EXPECT_EQ(ulog()->joe_yutxid, 38u);
    EXPECT_EQ(clog()->joe_hdr.hdr_gen, 6u);
    EXPECT_EQ(clog()->joe_hdr.hdr_itxid, 91u);
    EXPECT_EQ(clog()->joe_yutxid, 88u);
    EXPECT_EQ(clog()->joe_oyrid, 40u);
    EXPECT_EQ(ctx_->hvt_rctxp, nullptr);
    EXPECT_EQ(idmap_, nullptr);
    std::string log = cap.text();
    EXPECT_NE(log.find("Replay context initialized, rctxp: "), std::string::npos) << log;
    EXPECT_NE(log.find("clog unpushed transactions: 0"), std::string::npos) << log;
    // Without a replay the query leaves its answers alone.
    ov_u64 a = 7, b = 7;
    hv_journal_get_ytxids(nullptr, &a, &b);
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(b, 7u);
}

TEST_F(JstartTest, CloudLogResumesWithTheReplayQueue)
{
    both_files();
    hvjscript::Script &s = hvjscript::script();
    s.ul.jd_ytx_id = s.ul.jd_yutx_id = s.ul.jd_yutx_oid = s.ul.jd_cutx_id = 50;
    s.cl.jd_cutx_id = 84;
    s.cl.jd_cutx_oid = 42;
    s.cl.jd_cutx_off = 30 * S;
    s.cl.jd_yutx_id = 87;
    s.cl.jd_yutx_oid = 43;
    s.cl.jd_ytx_id = 88;
    s.cl.jd_ytx_off = 35 * S;
    s.cl.jd_yptx_id = 85;
    s.cl.jd_yptx_oid = 42;
    s.cl_sect = {{84, 1}, {85, 1}, {86, 2}, {87, 1}, {88, 1}};
    s.cl_build = {85, 86, 87};
    s.unpushed = 2;
    s.make_idmap = true;
    hvtest::LogCapture &cap = capture();
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"init", "gather_ulog", "gather_clog", "build_clog",
                                                 "attach", "deinit"}));
    hv_journal_t *cl = clog();
    EXPECT_EQ(cl->joe_hdr.hdr_gen, 5u);  // kept
    EXPECT_EQ(cl->joe_hdr.hdr_itxid, 20u);
    EXPECT_EQ(cl->joe_txid, 89u);
    EXPECT_EQ(cl->joe_refcnt.load(), 3u);
    EXPECT_EQ(left_of(cl), cl->joe_maxleft - 4 - 3);
    EXPECT_EQ(cl->joe_yrid, 84u);
    EXPECT_EQ(cl->joe_oyrid, 42u);
    EXPECT_EQ(cl->joe_yroff, (ov_soff)(30 * S));
    EXPECT_EQ(cl->joe_ycid, 85u);
    EXPECT_EQ(cl->joe_off, 36 * S);  // after the youngest record
    EXPECT_EQ(cl->joe_yutxid, 87u);
    EXPECT_EQ(cl->joe_replayleft, 2 * left_of(ulog()));
    EXPECT_EQ(s.replayq_name, "REPLAYQ");
    EXPECT_EQ(taken_from, "REPLAYQ");
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0]->tx_id, 85u);
    EXPECT_EQ(taken[2]->tx_id, 87u);
    EXPECT_EQ(cl->joe_txns.front(), taken[0]);
    // The id map is the caller's now, the replay's context is gone.
    EXPECT_NE(idmap_, nullptr);
    EXPECT_EQ(idmap_, s.idmap);
    EXPECT_EQ(ctx_->hvt_rctxp, nullptr);
    EXPECT_EQ(ulog()->joe_hdr.hdr_itxid, 51u);
    std::string log = cap.text();
    EXPECT_NE(log.find("clog unpushed transactions: 2"), std::string::npos) << log;
    EXPECT_NE(log.find("Starting clog gen: 5 hvgen: 77 itxid: 89"), std::string::npos) << log;
}

struct Alert {
    std::string reason, level, msg;
};
std::vector<Alert> posted;

TEST_F(JstartTest, UserLogCopiesFitTheCloudLog)
{
    both_files();
    copies(14);
    posted.clear();
    hv_host.HvPostAlert_C = [](const char *reason, int, const char *level, int, const char *,
                               const char *msg) {
        posted.push_back({reason, level, msg});
    };
    ASSERT_EQ(init(), 0);
    hvjscript::Script &s = hvjscript::script();
    EXPECT_EQ(s.calls,
              (std::vector<std::string>{"init", "gather_ulog", "gather_clog", "build_ulog",
                                        "reflect_ulog", "attach", "patch", "append", "deinit"}));
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(s.wbufsz, 4 * S);
    EXPECT_EQ(s.noff_at_build, 61 * S);
    EXPECT_EQ(s.wsz, 4 * S);
    ASSERT_NE(s.first, nullptr);
    EXPECT_EQ(s.first->tx_id, 51u);
    EXPECT_EQ(s.first->tx_oid, 11u);
    hv_journal_t *cl = clog();
    EXPECT_EQ(cl->joe_hdr.hdr_gen, 5u);
    EXPECT_EQ(cl->joe_off, 61 * S);  // the append writes from here
    EXPECT_EQ(cl->joe_txid, 54u);
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0], s.first);
    EXPECT_EQ(ulog()->joe_hdr.hdr_itxid, 14u);
}

TEST_F(JstartTest, WithNothingReleasedTheCopiesStartAtTheOldestOperation)
{
    both_files();
    copies(14);
    hvjscript::Script &s = hvjscript::script();
    s.ul.jd_cutx_id = 0;
    s.ul.jd_outx_id = 11;
    s.ul_sect[10] = 5;  // older than the oldest: not counted
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(s.wbufsz, 4 * S);
    ASSERT_NE(s.first, nullptr);
    EXPECT_EQ(s.first->tx_oid, 11u);
}

TEST_F(JstartTest, UserLogCopiesThatDoNotFitStopTheStartUpWithNothingWritten)
{
    both_files();
    copies(15);
    std::vector<ov_u8> ul = read_bytes(path("ulog")), cl = read_bytes(path("clog"));
    EXPECT_DEATH(
        {
            ov_logfp = stderr;
            hv_host.HvPostAlert_C = [](const char *reason, int, const char *level, int,
                                       const char *, const char *msg) {
                fprintf(stderr, "posted %s %s %s\n", reason, level, msg);
            };
            init();
        },
        "Replay cannot find enough space to append transactions to clog. clog_left: 32768 "
        "reserve: 28672.*posted REPLAY_NOSPACE ALERT Replay cannot find enough space to append "
        "transactions to clog. clog_left: 32768 reserve: 28672.*Failed to startup due to lack "
        "of space in clog");
    EXPECT_EQ(read_bytes(path("ulog")), ul);
    EXPECT_EQ(read_bytes(path("clog")), cl);
}

TEST_F(JstartTest, EmptyUserLogBesideACloudLogWithRecords)
{
    both_files();
    int fd = open(path("ulog").c_str(), O_RDWR | O_TRUNC);
    ASSERT_GE(fd, 0);
    close(fd);
    std::vector<ov_u8> before = read_bytes(path("clog"));
    hvjscript::Script &s = hvjscript::script();
    s.cl.jd_ytx_id = s.cl.jd_yutx_id = s.cl.jd_cutx_id = 30;
    s.cl.jd_ytx_off = 5 * S;
    s.cl.jd_yutx_oid = 57;
    s.cl_sect = {{30, 1}};
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"init", "gather_ulog", "gather_clog", "deinit"}));
    // The user log is made afresh; its ids pass every one the cloud log holds.
    EXPECT_EQ(read_bytes(path("ulog")).size(), kUlogSect * S);
    EXPECT_EQ(ulog()->joe_hdr.hdr_gen, 1u);
    EXPECT_EQ(ulog()->joe_txid, 58u);
    // The cloud log's records are where they were: only its header changed.
    std::vector<ov_u8> after = read_bytes(path("clog"));
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(std::equal(after.begin() + S, after.end(), before.begin() + S));
    EXPECT_EQ(clog()->joe_hdr.hdr_gen, 6u);
    EXPECT_EQ(clog()->joe_hdr.hdr_itxid, 31u);
}

TEST_F(JstartTest, AFailingPhaseTearsTheJournalingSystemDown)
{
    struct Case {
        const char *phase;
        int err;
        const char *line;  // null: the phase's own
    } cases[] = {
        {"init", ENOMEM, nullptr},
        {"gather_ulog", EIO, nullptr},
        {"gather_clog", EIO, nullptr},
        {"build_ulog", ENOMEM, nullptr},
        {"reflect_ulog", EINVAL, nullptr},
        {"attach", EIO, "Failed to attach transactions to clog."},
        {"patch", EINVAL, "Journal replay failed while patching clog records"},
        {"append", EIO, "Journal replay failed while appending ulog transactions to clog"},
    };
    both_files();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.phase);
        hvjscript::reset();
        copies(14);
        hvjscript::Script &s = hvjscript::script();
        s.make_idmap = true;
        s.fail_at = c.phase;
        s.err = c.err;
        hvtest::LogCapture cap;
        int fds = open_fds();
        EXPECT_EQ(init(), c.err);
        EXPECT_EQ(s.calls.back(), std::string(c.phase) == "init" ? "init" : "deinit");
        if (c.line != nullptr) {
            EXPECT_NE(cap.text().find(c.line), std::string::npos) << cap.text();
        }
        EXPECT_EQ(hvj_gjctx, nullptr);
        EXPECT_EQ(ulog(), nullptr);
        EXPECT_EQ(clog(), nullptr);
        EXPECT_EQ(ctx_->hvt_rctxp, nullptr);
        EXPECT_EQ(idmap_, nullptr);
        EXPECT_EQ(open_fds(), fds);
    }
}

// A program whose replay did not fill the journal's table must not start
// the journals: neither the replay nor the cloud log could run. The start
// says so and leaves the files as they were.
TEST_F(JstartTest, WithoutTheReplayTableTheStartFailsAndTouchesNothing)
{
    both_files();
    const std::vector<ov_u8> ul_before = read_bytes(path("ulog"));
    const std::vector<ov_u8> cl_before = read_bytes(path("clog"));
    const hv_replay_ops_t *ops = hv_replay_ops;
    ASSERT_NE(ops, nullptr) << "the scripted replay fills the table as the test loads";
    hv_replay_ops = nullptr;
    hvtest::LogCapture cap;
    int fds = open_fds();
    const int err = init();
    hv_replay_ops = ops;
    EXPECT_EQ(err, ENOSYS);
    EXPECT_NE(cap.text().find("the replay (hv_replay_ops) is not linked in"), std::string::npos)
        << cap.text();
    EXPECT_TRUE(hvjscript::script().calls.empty());
    EXPECT_EQ(hvj_gjctx, nullptr);
    EXPECT_EQ(ulog(), nullptr);
    EXPECT_EQ(clog(), nullptr);
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(read_bytes(path("ulog")), ul_before);
    EXPECT_EQ(read_bytes(path("clog")), cl_before);
}

}  // namespace
