// The journaling start-up as the engine's programs link it, with the replay
// library: what the files are found as decides between creating them and
// replaying them, and a journal that holds records is never started over
// when its replay fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hv_ctx.h"
#include "hv_jimage.h"
#include "hv_jtest_util.h"
#include "hv_logcapture.h"
#include "hv_mimo.h"
#include "hv_push.h"
#include "hv_clogreplay.h"
#include "hv_replay.h"
#include "hv_testutil.h"
#include "ov_fault.h"

namespace {

using hvjtest::left_of;
using hvjtest::path_payload;
using hvjtest::read_bytes;
using hvjtest::S;
constexpr ov_u64 kHvgen = 77;
constexpr ov_u64 kUlogSect = 16;
// The start-up wants the cloud log to be at least three times the user log: 3 * 16 = 48, so 64
// sectors pass.
constexpr ov_u64 kClogSect = 64;

// Copies the bytes out, as a byte vector need not be aligned for the header type. The file must
// hold at least a whole header.
hv_jhdr_t header_of(const std::vector<ov_u8> &file)
{
    hv_jhdr_t h{};
    memcpy(&h, file.data(), sizeof(h));
    return h;
}

// The offset lets a caller skip the header sector; it must not pass the end of the vector.
bool all_zero(const std::vector<ov_u8> &b, size_t from)
{
    return std::all_of(b.begin() + (ptrdiff_t)from, b.end(), [](ov_u8 x) { return x == 0; });
}

// Runs the real start-up against journal files in a temporary folder, which the engine reaches
// through hvt_mdfs_fd. The members are public because the death test's table of lambdas works on
// the fixture from outside the class.
class StandinTest : public ::testing::Test {
public:
    void SetUp() override
    {
        ctx_ = hvjtest::start_engine(kHvgen);
        ASSERT_NE(ctx_, nullptr);
        ctx_->hvt_mdfs_fd = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(ctx_->hvt_mdfs_fd, 0);
        hv_journal_default_cfgs(cfgs_);
    }
    void TearDown() override
    {
        // The journaling system goes first, since its workers use the journals; the journals go
        // before the context that holds their pointers.
        hv_jctx_destroy();
        for (hv_journal_t *&j : ctx_->hvt_logs) {
            hv_journal_do_deinit(j);
            j = nullptr;
        }
        hv_idmap_deinit(idmap_);
        hv_ctx_free();
        ov_fault_reset();
        ov_deinit_tpool(OV_TP_DRAIN);
    }

    // Changes only the lengths of the default configurations. Tests that skip this call get the
    // built-in sizes.
    void small()
    {
        cfgs_[HV_JOURNAL_ULOG].jcfg_len = kUlogSect * S;
        cfgs_[HV_JOURNAL_CLOG].jcfg_len = kClogSect * S;
    }
    std::string path(const char *name) const { return dir_ / name; }
    hv_journal_t *ulog() const { return ctx_->hvt_logs[HV_JOURNAL_ULOG]; }
    hv_journal_t *clog() const { return ctx_->hvt_logs[HV_JOURNAL_CLOG]; }
    // An id map made by a replay ends up in idmap_, which TearDown releases.
    int init() { return hv_journaling_system_init(cfgs_, &idmap_); }

    // Writes a valid journal image with records for "/f0", "/f1" and so on; with a count of 0 it
    // has a header and no records.
    void save(hv_jtype_t kind, ov_u64 nsect, const char *name, int records)
    {
        hvjimage::Journal img(kind, nsect);
        for (int i = 0; i < records; i++)
            img.append(path_payload("/f" + std::to_string(i)));
        ASSERT_EQ(img.save(path(name)), 0);
    }
    // Makes a file of full length whose header was never written, which differs from both a file
    // that does not exist and an empty one.
    void save_zero(const char *name, ov_u64 nsect)
    {
        std::vector<ov_u8> z(nsect * S);
        int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, z.data(), z.size()), (ssize_t)z.size());
        close(fd);
    }

    hvtest::TempDir dir_;
    hv_ctx_t *ctx_ = nullptr;
    hv_jcfg_t cfgs_[HV_JOURNAL_NJOURNALS];
    hv_idmap_t *idmap_ = nullptr;
};

TEST_F(StandinTest, EmptyMetadataFolderWithTheBuiltInConfigurations)
{
    // Pins the mask so that the 0644 checked below does not depend on the shell that runs the
    // test.
    mode_t old = umask(022);
    hvtest::LogCapture cap;
    ASSERT_EQ(init(), 0);
    umask(old);
    struct Want {
        const char *name;
        ov_u64 len;
        hv_journal_t *j;
    } wants[] = {{"ulog", 1048576, ulog()}, {"clog", 134217728, clog()}};
    for (const Want &w : wants) {
        SCOPED_TRACE(w.name);
        ASSERT_NE(w.j, nullptr);
        std::vector<ov_u8> b = read_bytes(path(w.name));
        ASSERT_EQ(b.size(), w.len);
        // Everything past the header sector must be zero, so that old bytes cannot be taken for
        // records.
        EXPECT_TRUE(all_zero(b, S));
        hv_jhdr_t h = header_of(b);
        EXPECT_EQ(h.hdr_gen, 1u);
        EXPECT_EQ(h.hdr_itxid, 2u);
        EXPECT_EQ(h.hdr_len, w.len);
        EXPECT_EQ(h.hdr_hvgen, kHvgen);
        EXPECT_EQ(w.j->joe_txid, 2u);
        struct stat st;
        ASSERT_EQ(stat(path(w.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
    EXPECT_EQ(left_of(ulog()), 223u);
    // The cloud log keeps twice the user log's room for replay: 2 * 223 = 446 sectors.
    EXPECT_EQ(clog()->joe_replayleft, 446u);
    EXPECT_EQ(ctx_->hvt_rctxp, nullptr);
    EXPECT_EQ(idmap_, nullptr);
    std::string log = cap.text();
    EXPECT_NE(log.find("Starting ulog gen: 1 hvgen: 77 itxid: 2 left: 223"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Starting clog gen: 1 hvgen: 77 itxid: 2 left: 28225 donelag: 0"),
              std::string::npos)
        << log;
    // Newly created files need no replay, so not even a context is made. Files that exist but are
    // all zero do get one, as HeadersNeverWrittenAreCreatedAfresh shows.
    EXPECT_EQ(log.find("Replay context initialized"), std::string::npos) << log;
}

using StandinDeathTest = StandinTest;

TEST_F(StandinDeathTest, FilesTheStartUpCannotGoOnWith)
{
    struct Case {
        const char *what;
        std::function<void(StandinTest *)> make;
        const char *death;
    } cases[] = {
        {"only the cloud log",
         [](StandinTest *t) { t->save(HV_JOURNAL_TYPE_CLOG, kClogSect, "clog", 1); },
         "Journaling system initialization failure, as only clog file exists"},
        {"only the user log",
         [](StandinTest *t) { t->save(HV_JOURNAL_TYPE_ULOG, kUlogSect, "ulog", 0); },
         "Journaling system initialization failure, as only ulog file exists"},
        {"a cloud log of two user logs",
         [](StandinTest *t) {
             // With sectors of 4096 bytes these are 1 MiB and 2 MiB, short of the 3 MiB needed.
             // The sizes come from the files, as the configurations here are still the built-in
             // ones.
             t->save(HV_JOURNAL_TYPE_ULOG, 256, "ulog", 0);
             t->save(HV_JOURNAL_TYPE_CLOG, 512, "clog", 0);
         },
         "clog:2097152 must be at least thrice the size of ulog:1048576"},
        {"a metadata folder that is a file",
         [](StandinTest *t) {
             // Lookups relative to a plain file fail, which makes fstatat() report an error other
             // than a name not found. The descriptor is not put back, so a case added after this
             // one would fail the same way.
             close(t->ctx_->hvt_mdfs_fd);
             t->save_zero("plain", 1);
             t->ctx_->hvt_mdfs_fd = open(t->path("plain").c_str(), O_RDONLY | O_CLOEXEC);
         },
         "fstatat\\(\\) on ulog failed while initialising the journaling system"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.make(this);
        // The block runs in a child process, so neither the exit nor the changed log stream
        // reaches this one. The log must go to stderr because that is where the expected text is
        // looked for, as a regular expression.
        EXPECT_DEATH(
            {
                ov_logfp = stderr;
                init();
            },
            c.death);
        // Each case must see only its own files; a name the case did not make is simply not there
        // to remove.
        unlink(path("ulog").c_str());
        unlink(path("clog").c_str());
    }
}

TEST_F(StandinTest, HeadersNeverWrittenAreCreatedAfresh)
{
    small();
    // Both files must exist, as the start-up stops when it finds just one of them.
    save_zero("ulog", kUlogSect);
    save_zero("clog", kClogSect);
    hvtest::LogCapture cap;
    ASSERT_EQ(init(), 0);
    for (const char *name : {"ulog", "clog"}) {
        SCOPED_TRACE(name);
        hv_jhdr_t h = header_of(read_bytes(path(name)));
        EXPECT_EQ(h.hdr_gen, 1u);
        EXPECT_EQ(h.hdr_itxid, 2u);
    }
    // The replay context was made, as the log shows, and must be gone again once the start-up
    // returns.
    EXPECT_EQ(ctx_->hvt_rctxp, nullptr);
    std::string log = cap.text();
    EXPECT_NE(log.find("Replay context initialized"), std::string::npos) << log;
}

TEST_F(StandinTest, AJournalWithRecordsIsKeptForAReplay)
{
    struct Case {
        const char *what;
        bool empty_ulog;
    } cases[] = {{"both with records", false}, {"an empty user log", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        small();
        save(HV_JOURNAL_TYPE_ULOG, kUlogSect, "ulog", 2);
        if (c.empty_ulog) {
            // Leaves an existing file of length 0, so the start-up does not take this for a folder
            // with only a cloud log.
            ASSERT_EQ(truncate(path("ulog").c_str(), 0), 0);
        }
        save(HV_JOURNAL_TYPE_CLOG, kClogSect, "clog", 3);
        // Taken after the image is written and compared after the failed start, so a change to any
        // byte, the header included, is caught.
        std::vector<ov_u8> before = read_bytes(path("clog"));
        hvtest::LogCapture cap;
        // An attach that fails: the start-up stops and keeps the files.
        ov_crash_arm("replay.attach.clog", ECANCELED);
        // The error of the attach must come back unchanged. A start-up that made the journals
        // afresh instead would return 0 and lose the records.
        EXPECT_EQ(init(), ECANCELED);
        ov_fault_reset();
        EXPECT_NE(cap.text().find("Failed to attach transactions to clog."), std::string::npos)
            << cap.text();
        EXPECT_EQ(read_bytes(path("clog")), before);
        // A failed start must leave nothing behind; the next case also starts from this state in
        // the same fixture.
        EXPECT_EQ(hvj_gjctx, nullptr);
        EXPECT_EQ(ulog(), nullptr);
        EXPECT_EQ(clog(), nullptr);
        EXPECT_EQ(ctx_->hvt_rctxp, nullptr);
    }
}

TEST_F(StandinTest, AJournalThatCannotBeOpenedFailsTheStartUp)
{
    small();
    // A directory passes the check that both names exist, but opening it for writing fails with
    // EISDIR.
    ASSERT_EQ(mkdir(path("ulog").c_str(), 0700), 0);
    save(HV_JOURNAL_TYPE_CLOG, kClogSect, "clog", 0);
    hvtest::LogCapture cap;
    EXPECT_EQ(init(), EISDIR);
    EXPECT_NE(cap.text().find("Journal initialization failed during openat()"), std::string::npos)
        << cap.text();
    EXPECT_EQ(hvj_gjctx, nullptr);
}

// What the metadata folder's syncs were asked, and whether to fail them.
struct FolderSyncs {
    int fd;
    // The error to give the folder's sync, or 0 to let it go ahead.
    int fail;
    int seen = 0;
};

int watch_folder_sync(const ov_fault_call_t *call, void *arg)
{
    FolderSyncs *f = static_cast<FolderSyncs *>(arg);
    // Only the call made before the folder's sync counts. Syncs of the journal files have another
    // descriptor, and counting the call made afterwards too would count one sync twice.
    if (call->kind != OV_FAULT_SYNC || call->after || call->fd != f->fd)
        return 0;
    f->seen++;
    return f->fail;
}

TEST_F(StandinTest, NewJournalNamesAreSyncedIntoTheirFolder)
{
    struct Case {
        const char *what;
        bool files;  // both exist already
        int fail;
        // Creating two files takes a single folder sync, as one sync covers both new names; when
        // both files exist no name is new and none is wanted.
        int want_rc, want_syncs;
    } cases[] = {
        {"created", false, 0, 0, 1},
        {"created, the sync fails", false, EIO, EIO, 1},
        {"both there", true, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        small();
        // The case before leaves its journals in the folder, even when its sync failed, and they
        // would turn a creation into a start with existing files.
        unlink(path("ulog").c_str());
        unlink(path("clog").c_str());
        if (c.files) {
            save_zero("ulog", kUlogSect);
            save_zero("clog", kClogSect);
        }
        // The hook keeps a pointer to this local, so it is taken off again before the end of the
        // loop body.
        FolderSyncs f{ctx_->hvt_mdfs_fd, c.fail};
        ov_fault_set_callback(watch_folder_sync, &f);
        hvtest::LogCapture cap;
        EXPECT_EQ(init(), c.want_rc);
        ov_fault_set_callback(nullptr, nullptr);
        EXPECT_EQ(f.seen, c.want_syncs);
        if (c.fail != 0) {
            EXPECT_NE(cap.text().find("Failed to sync the metadata folder"), std::string::npos)
                << cap.text();
            EXPECT_EQ(hvj_gjctx, nullptr);
        }
        // Does by hand what TearDown does after a test, because the next case starts the system
        // again with the same context.
        hv_jctx_destroy();
        for (hv_journal_t *&j : ctx_->hvt_logs) {
            hv_journal_do_deinit(j);
            j = nullptr;
        }
    }
}

// The context the start-up owns while the replay runs.
TEST_F(StandinTest, ReplayContextOfTwoJournals)
{
    small();
    ASSERT_EQ(init(), 0);  // two new journals to make a context for
    hv_jrctx_t *r = nullptr;
    ASSERT_EQ(hv_journal_replay_init(&r, ulog(), clog(), S), 0);
    ASSERT_NE(r, nullptr);
    // In the order of the journal indexes, so that sect[i] belongs to hvt_logs[i].
    const ov_u64 sect[] = {kUlogSect, kClogSect};
    for (int i = 0; i < HV_JOURNAL_NJOURNALS; i++) {
        const hv_jdata_t &jd = r->jrc_jd[i];
        EXPECT_EQ(jd.jd_joe, ctx_->hvt_logs[i]);
        // Two slots per sector: 32 for the user log and 128 for the cloud log.
        EXPECT_EQ(jd.jd_sectmapmax, 2 * sect[i]);
        EXPECT_EQ(jd.jd_ytx_off, -1);
        EXPECT_EQ(jd.jd_cutx_off, -1);
        EXPECT_EQ(jd.jd_ydtx_off, -1);
        EXPECT_EQ(jd.jd_outx_off, -1);
        EXPECT_EQ(jd.jd_yutx_off, -1);
    }
    // The transaction map is sized by the user log alone, 2 * 16 = 32 entries; checking the first
    // and the last shows that the fill with -1 covers its whole length.
    EXPECT_EQ(r->jrc_txmapmax, 2 * kUlogSect);
    EXPECT_EQ(r->jrc_txmap[0], -1);
    EXPECT_EQ(r->jrc_txmap[2 * kUlogSect - 1], -1);
    EXPECT_STREQ(r->jrc_txnq.txq_name, "REPLAYQ");
    EXPECT_EQ(r->jrc_rbufsz, S);
    EXPECT_EQ(r->jrc_idmap, nullptr);

    // The sector-map lookups: ids 5 to 9 of a cloud log, 7 pushed by a
    // PUSHDONE; unpushed counts from past the released 5 up to the youngest 9.
    hv_jdata_t &cl = r->jrc_jd[HV_JOURNAL_CLOG];
    for (ov_u64 id = 5; id <= 9; id++) {
        hv_jrecinfo_t *ri = hv_jdata_slot(&cl, id);
        ri->ri_nsect = id == 6 ? 3 : 1;
        ri->ri_utx = 1;
        ri->ri_unpushed = id != 7;
    }
    cl.jd_cutx_id = 5;
    cl.jd_outx_id = 5;
    cl.jd_yutx_id = 9;
    EXPECT_EQ(hv_journal_replay_txsectmap_getsect(&cl, 6), 3u);
    // Ids wrap around the map: 6 + 128 = 134 falls on the slot of 6 and so reads the same 3
    // sectors.
    EXPECT_EQ(hv_journal_replay_txsectmap_getsect(&cl, 6 + cl.jd_sectmapmax), 3u);
    EXPECT_EQ(hv_journal_replay_txsectmap_getsect(&cl, 11), 0u);
    // Ids 6, 8 and 9 are all marked unpushed, yet the answer is 2: the youngest, 9, is not
    // counted.
    EXPECT_EQ(hv_journal_replay_get_unpushed(&cl), 2);  // 6 and 8
    cl.jd_yptx_id = 8;
    EXPECT_EQ(hv_journal_replay_get_unpushed(&cl), 1);

    // Installed by hand, as the start-up would do it, so that deinit has a global pointer to
    // clear; left set, it would point at freed memory.
    ctx_->hvt_rctxp = r;
    hv_journal_replay_deinit(r);
    EXPECT_EQ(ctx_->hvt_rctxp, nullptr);
}

// Every program that starts the journals links the replay as this test does
// (hvcache); the replay's objects fill the journal's table as the program
// loads, each entry with the replay's own function.
TEST(ReplayOpsTest, TheReplayFillsTheJournalsTableAsTheProgramLoads)
{
    const hv_replay_ops_t *ops = hv_replay_ops;
    ASSERT_NE(ops, nullptr);
    // Several entries share one signature, the two gathers for instance, so the compiler would
    // accept them swapped; comparing addresses catches that.
    EXPECT_EQ(ops->ro_init, &hv_journal_replay_init);
    EXPECT_EQ(ops->ro_gather_ulog, &hv_journal_replay_gather_ulog);
    EXPECT_EQ(ops->ro_gather_clog, &hv_journal_replay_gather_clog);
    EXPECT_EQ(ops->ro_get_unpushed, &hv_journal_replay_get_unpushed);
    EXPECT_EQ(ops->ro_txsectmap_getsect, &hv_journal_replay_txsectmap_getsect);
    EXPECT_EQ(ops->ro_build_ulog, &hv_journal_replay_build_ulog);
    EXPECT_EQ(ops->ro_reflect_ulog, &hv_journal_replay_reflect_ulog);
    EXPECT_EQ(ops->ro_build_clog, &hv_journal_replay_build_clog);
    EXPECT_EQ(ops->ro_attach_clog, &hv_journal_replay_attach_clog);
    EXPECT_EQ(ops->ro_patch, &hv_journal_replay_patch);
    EXPECT_EQ(ops->ro_append_clog, &hv_journal_replay_append_clog);
    EXPECT_EQ(ops->ro_deinit, &hv_journal_replay_deinit);
    EXPECT_EQ(ops->ro_take, &hv_logreplay_take);
    EXPECT_EQ(ops->ro_classify_txn, &hv_clog_classify_txn);
    EXPECT_EQ(ops->ro_release_claimed, &hv_logreplay_release_claimed);
}

// The push handlers and the folder lists fill the journal's other two tables
// the same way, in every program that links the engine.
TEST(ReplayOpsTest, ThePushHandlersAndTheFolderListsFillTheJournalsTables)
{
    ASSERT_NE(hv_clog_push_ops, nullptr);
    EXPECT_EQ(hv_clog_push_ops->cpo_process, &hv_clog_do_process);
    const hv_jmimo_ops_t *m = hv_jmimo_ops;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->jmo_put, &hv_mimo_put);
    EXPECT_EQ(m->jmo_take_txn_mimos, &hv_mimo_take_txn_mimos);
    EXPECT_EQ(m->jmo_remove_mvout, &hv_mimo_remove_mvout);
    EXPECT_EQ(m->jmo_remove_mvin, &hv_mimo_remove_mvin);
    EXPECT_EQ(m->jmo_find_prev_mvin_byname, &hv_mimo_find_prev_mvin_byname);
    EXPECT_EQ(m->jmo_mark_push_dir, &hv_mimo_mark_push_dir);
    EXPECT_EQ(m->jmo_purge_txid, &hv_purge_mimo_txid);
    // Null means that no table is left unfilled; otherwise the start-up would refuse to run.
    EXPECT_EQ(hv_journal_missing_ops(), nullptr);
}

}  // namespace
