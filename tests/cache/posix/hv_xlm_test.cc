// The cross-client lock manager: open locks with their local share-mode
// test and the renewal list, app locks and the unlock replies, the failures
// of the cloud calls, and the renewer's batches and local locks.
#include <atomic>
#include <future>
#include <thread>

#include "hv_xlm_fixture.h"

using namespace hvxlmtest;

namespace {

// Takes, releases and renews locks through the manager's calls and checks after each step that the
// local records, the renewal list, the server's tables and the log agree. The first group of tests
// covers open and app locks and what stays behind when the cloud refuses. The second group puts
// the code on a manual clock and mostly calls the renewal pass directly, so that expiry times can
// be checked to the second. Failures come either from faults added to the test server or from
// replaced host calls.
constexpr ov_u32 kRW = HV_SMB_ACC_READ | HV_SMB_ACC_WRITE;
constexpr ov_u32 kShareAll = HV_SMB_SHARE_READ | HV_SMB_SHARE_WRITE;

int occurrences(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}

// An empty ring gives an empty string, since the head's next pointer would then lead to no entry.
std::string first_token(hv_xlm_t *x)
{
    return x->xlm_olhd.olh_count ? x->xlm_olhd.ol_next->ol_token : "";
}

// Follows two opens of one file through conflict, soft release and full release. The renewal list
// holds the file's record, not its locks, so the list's count stays 1 with two opens and drops to
// 0 with the last one.
TEST_F(XlmTest, OpenLocksConflictLocallyAndKeepTheRecordListedWhileOneIsHeld)
{
    const cfs_id_t g = mkxfile("o.txt", 1);
    ASSERT_EQ(hv_xlm_open_lock(&g, 5, kRW, HV_SMB_SHARE_READ, 100, 0, nullptr, nullptr), 0);
    EXPECT_EQ(xlisted(), 1u);
    const std::string token = withx(g, [](hv_gbuf_t *, hv_xlm_t *x) { return first_token(x); });
    auto opens = srv->xlm().Opens(text_of(g));
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens.begin()->first, token);
    EXPECT_EQ(opens.begin()->second.ttl, 60);
    EXPECT_EQ(opens.begin()->second.shmode, (int)HV_SMB_SHARE_READ);

    // A writer while the first refuses write sharing: refused here, never sent.
    EXPECT_EQ(hv_xlm_open_lock(&g, 6, HV_SMB_ACC_WRITE, kShareAll, 101, 0, nullptr, nullptr),
              EACCES);
    // 13 is EACCES, 2 is the write access asked for, and 3 is read and write sharing together.
    EXPECT_TRUE(log.has("Open lock conflict: 13, accmode: 2, shmodeL 3"));
    // Still the one request of the first lock: the local test runs before anything is sent.
    EXPECT_EQ(xlm_requests("POST", "/open"), 1);
    EXPECT_EQ(withx(g, [](hv_gbuf_t *, hv_xlm_t *x) { return x->xlm_olhd.olh_count; }), 1u);

    // Soft-released, the first no longer conflicts.
    ASSERT_EQ(hv_xlm_open_unlock(&g, 5, 100, 0, true, nullptr), 0);
    ASSERT_EQ(hv_xlm_open_lock(&g, 6, HV_SMB_ACC_WRITE, kShareAll, 101, 0, nullptr, nullptr), 0);
    EXPECT_EQ(xlisted(), 1u);
    EXPECT_EQ(srv->xlm().Opens(text_of(g)).size(), 2u);

    // The soft release let the second open in but kept the first lock's record; this full release
    // removes it. The open on fd 6 keeps the file listed.
    ASSERT_EQ(hv_xlm_open_unlock(&g, 5, 100, 0, false, nullptr), 0);
    EXPECT_TRUE(withx(g, [](hv_gbuf_t *, hv_xlm_t *x) { return on_list(x); }));
    EXPECT_FALSE(log.has("Last open unlock, remove from renewer list"));
    ASSERT_EQ(hv_xlm_open_unlock(&g, 6, 101, 0, false, nullptr), 0);
    EXPECT_TRUE(log.has("Last open unlock, remove from renewer list"));
    EXPECT_EQ(xlisted(), 0u);
    EXPECT_TRUE(srv->xlm().Opens(text_of(g)).empty());
    EXPECT_EQ(withx(g, [](hv_gbuf_t *, hv_xlm_t *x) { return x->xlm_flags; }), 0u);
    // The second open found the record listed already and did not add it again.
    EXPECT_EQ(occurrences(log.text(), "First open lock, add to renewer list"), 1);
    // Tokens reach the log as a short prefix only.
    EXPECT_TRUE(log.has("Open lock token: " + token.substr(0, 8)));
    EXPECT_FALSE(log.has(token)) << log.text();
}

// The buffer lookup comes before any cloud call, so all three calls fail with the request log
// still empty.
TEST_F(XlmTest, AFileWithoutABufferGivesEBADF)
{
    const cfs_id_t none = gid_of(77);
    EXPECT_EQ(hv_xlm_open_lock(&none, 1, kRW, kShareAll, 1, 0, nullptr, nullptr), EBADF);
    EXPECT_EQ(hv_xlm_open_unlock(&none, 1, 1, 0, false, nullptr), EBADF);
    EXPECT_EQ(hv_xlm_app_lock(&none, 1, HV_XLM_APP_EXCL, 0, 1, 1, 0), EBADF);
    EXPECT_TRUE(srv->Requests().empty());
}

TEST_F(XlmTest, AFailedOpenLockLeavesNoRecordAndAFailedOpenUnlockKeepsIt)
{
    const cfs_id_t g = mkxfile("f.txt", 1);
    // The fault is used up by one matching request: the same call succeeds further down without
    // the fault being removed. The 503 reaches the caller as EIO, which is the 5 in the log.
    srv->AddFault(cloudsrv::Fault::Answer("POST", "/api/v1/xlm/", 503));
    EXPECT_EQ(hv_xlm_open_lock(&g, 5, kRW, kShareAll, 100, 0, nullptr, nullptr), EIO);
    EXPECT_TRUE(log.has("open:lock failed, error code: 5"));
    EXPECT_EQ(withx(g, [](hv_gbuf_t *, hv_xlm_t *x) { return x->xlm_olhd.olh_count; }), 0u);
    EXPECT_EQ(xlisted(), 0u);

    ASSERT_EQ(hv_xlm_open_lock(&g, 5, kRW, kShareAll, 100, 0, nullptr, nullptr), 0);
    srv->AddFault(cloudsrv::Fault::Answer("DELETE", "/api/v1/xlm/", 503));
    EXPECT_EQ(hv_xlm_open_unlock(&g, 5, 100, 0, false, nullptr), EIO);
    EXPECT_TRUE(log.has("open:unlock failed, error code: 5"));
    // The record has to survive a failed release, because it holds the token that the next try
    // needs; while it stays, the file also stays on the renewal list.
    EXPECT_EQ(withx(g, [](hv_gbuf_t *, hv_xlm_t *x) { return x->xlm_olhd.olh_count; }), 1u);
    EXPECT_EQ(xlisted(), 1u);
    // A failed release must not leave a mark behind either, or the retry could wait for it.
    EXPECT_EQ(withx(g, [](hv_gbuf_t *, hv_xlm_t *x) { return x->xlm_flags; }), 0u);
    // The next release goes through.
    EXPECT_EQ(hv_xlm_open_unlock(&g, 5, 100, 0, false, nullptr), 0);
    EXPECT_EQ(xlisted(), 0u);
    EXPECT_TRUE(srv->xlm().Opens(text_of(g)).empty());
}

// Traces one exclusive lock over bytes 0 to 99. Unlocking 20 bytes at 40 leaves 0 to 39 and 60 to
// 99, that is offset 0 length 40 and offset 60 length 40. The two pieces are then released one at
// a time.
TEST_F(XlmTest, AnUnlockInTheMiddleLeavesTheTwoRangesTheServerReports)
{
    const cfs_id_t g = mkxfile("a.txt", 1);
    ASSERT_EQ(hv_xlm_app_lock(&g, 5, HV_XLM_APP_EXCL, 0, 100, 100, 0), 0);
    auto first = app_locks(g);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first, server_app_locks(g));
    // An exclusive lock is recorded with grant 0, a shared one with grant 1.
    EXPECT_EQ(first[0].grant, 0);
    EXPECT_EQ(xlisted(), 0u);  // app locks alone are not renewed

    ASSERT_EQ(hv_xlm_app_lock(&g, 5, HV_XLM_APP_UNLOCK, 40, 20, 100, 0), 0);
    auto split = app_locks(g);
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0].off, 0u);
    EXPECT_EQ(split[0].len, 40u);
    EXPECT_EQ(split[1].off, 60u);
    EXPECT_EQ(split[1].len, 40u);
    EXPECT_EQ(split, server_app_locks(g));
    // The piece that keeps the old offset still gets a new token, so the local record must take
    // over the token from the reply; a release with the old one would name a lock that was
    // replaced.
    EXPECT_NE(split[0].token, first[0].token);
    EXPECT_TRUE(log.has("App unlock: gid: " + text_of(g) +
                        ", fd: 5, off: 40, len: 20, lock token: " + first[0].token.substr(0, 8)));
    EXPECT_TRUE(
        log.has("Partial app unlock - New app lock #: 1, fd: 5, grant: 0, off: 60, len: 40, "
                "token: " +
                split[1].token.substr(0, 8)));

    // Released whole (answer 3): nothing comes in its place.
    ASSERT_EQ(hv_xlm_app_lock(&g, 5, HV_XLM_APP_UNLOCK, 0, 40, 100, 0), 0);
    EXPECT_TRUE(log.has("Full app unlock, off: 0, len: 40"));
    auto rest = app_locks(g);
    ASSERT_EQ(rest.size(), 1u);
    // Compares the token too: releasing the first piece leaves the second as it was, not issued
    // anew.
    EXPECT_EQ(rest[0], split[1]);
    ASSERT_EQ(hv_xlm_app_lock(&g, 5, HV_XLM_APP_UNLOCK, 60, 40, 100, 0), 0);
    EXPECT_TRUE(app_locks(g).empty());
    EXPECT_TRUE(server_app_locks(g).empty());
    for (const auto &l : split)
        EXPECT_FALSE(log.has(l.token)) << log.text();
}

TEST_F(XlmTest, AnUnlockReleasesTheLockItsRangeFallsInAndNothingElse)
{
    const cfs_id_t g = mkxfile("b.txt", 1);
    ASSERT_EQ(hv_xlm_app_lock(&g, 5, HV_XLM_APP_SHARED, 0, 10, 100, 0), 0);
    ASSERT_EQ(hv_xlm_app_lock(&g, 5, HV_XLM_APP_SHARED, 50, 10, 100, 0), 0);
    const auto both = app_locks(g);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].grant, 1);
    ASSERT_EQ(hv_xlm_app_lock(&g, 5, HV_XLM_APP_UNLOCK, 50, 10, 100, 0), 0);
    // The lock at 0 stays first in the ring with its token unchanged, and the server agrees.
    EXPECT_EQ(app_locks(g), std::vector<Al>{both[0]});
    EXPECT_EQ(server_app_locks(g), std::vector<Al>{both[0]});
    // No lock of this owner there: nothing is sent.
    const int sent = xlm_requests("POST", "/app/unlock");
    // The first call has the right owner but a range with no lock, the second a locked range but
    // another fd. Both count as success, as there is nothing to release.
    EXPECT_EQ(hv_xlm_app_lock(&g, 5, HV_XLM_APP_UNLOCK, 200, 10, 100, 0), 0);
    EXPECT_EQ(hv_xlm_app_lock(&g, 6, HV_XLM_APP_UNLOCK, 0, 10, 100, 0), 0);
    EXPECT_EQ(xlm_requests("POST", "/app/unlock"), sent);
    EXPECT_EQ(app_locks(g), std::vector<Al>{both[0]});
    // 7 is neither shared, exclusive nor unlock, so the type is refused.
    EXPECT_EQ(hv_xlm_app_lock(&g, 5, 7, 0, 10, 100, 0), EINVAL);
}

// An unlock whose range spans several of the owner's locks releases each of
// them, in the cloud as well.
TEST_F(XlmTest, AnUnlockSpanningSeveralLocksReleasesThemAll)
{
    const cfs_id_t g = mkxfile("s.txt", 1);
    ASSERT_EQ(hv_xlm_app_lock(&g, 5, HV_XLM_APP_SHARED, 0, 10, 100, 0), 0);
    ASSERT_EQ(hv_xlm_app_lock(&g, 5, HV_XLM_APP_SHARED, 50, 10, 100, 0), 0);
    ASSERT_EQ(hv_xlm_app_lock(&g, 6, HV_XLM_APP_SHARED, 20, 10, 100, 0), 0);  // another owner's
    const auto all = app_locks(g);
    ASSERT_EQ(all.size(), 3u);
    // The range 0 to 99 covers all three locks. The one at 20 has the same pid, so the fd alone
    // tells that it belongs to another owner.
    ASSERT_EQ(hv_xlm_app_lock(&g, 5, HV_XLM_APP_UNLOCK, 0, 100, 100, 0), 0) << log.text();
    // New locks join the ring at its end, so index 2 is the lock taken last, on fd 6.
    EXPECT_EQ(app_locks(g), std::vector<Al>{all[2]});
    EXPECT_EQ(server_app_locks(g), std::vector<Al>{all[2]});
}

// In both failures the local ring must end up equal to what the server holds: a refused lock
// leaves nothing behind, and a refused unlock takes nothing away.
TEST_F(XlmTest, FailedAppCallsKeepWhatTheCloudHolds)
{
    const cfs_id_t g = mkxfile("c.txt", 1);
    ASSERT_EQ(hv_xlm_app_lock(&g, 5, HV_XLM_APP_EXCL, 0, 100, 100, 0), 0);
    const auto held = app_locks(g);
    // Another owner's range over it: the cloud refuses, the record goes.
    EXPECT_EQ(hv_xlm_app_lock(&g, 6, HV_XLM_APP_SHARED, 50, 100, 101, 0), EBUSY);
    EXPECT_TRUE(log.has("app:lock failed, error code: " + std::to_string(EBUSY)));
    // Bytes 50 to 149 overlap the exclusive 0 to 99. The refused request leaves no entry, and the
    // holder's lock keeps its token.
    EXPECT_EQ(app_locks(g), held);
    // An unlock the cloud does not carry out leaves the lock in place.
    srv->AddFault(
        cloudsrv::Fault::Answer("POST", "/api/v1/xlm/ids/file/" + text_of(g) + "/app/unlock", 503));
    EXPECT_EQ(hv_xlm_app_lock(&g, 5, HV_XLM_APP_UNLOCK, 0, 100, 100, 0), EIO);
    EXPECT_TRUE(log.has("app:unlock failed, error code: 5"));
    EXPECT_EQ(app_locks(g), held);
    EXPECT_EQ(server_app_locks(g), held);
}

// Gives pids 100 and 101 one open lock and one app lock each, then drops either pid 100's locks or
// everyone's. Unlike a single unlock, a drop removes the local records even if the cloud answers
// with an error, because the client that owned them is going away.
TEST_F(XlmTest, ADropReleasesTheLeavingClientsLocksEvenWhenTheCloudRefuses)
{
    struct Case {
        const char *name;
        bool win;     // the table form: every process's locks
        bool refuse;  // the cloud answers the releases with an error
    } cases[] = {{"smb", false, false}, {"smb refused", false, true}, {"win", true, false}};
    ov_u64 n = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file and number, so locks that the server kept after a refused
        // release cannot meet the next case.
        const cfs_id_t g = mkxfile(("d" + std::to_string(n) + ".txt").c_str(), n);
        n++;
        ASSERT_EQ(hv_xlm_open_lock(&g, 5, kRW, HV_SMB_SHARE_READ, 100, 0, nullptr, nullptr), 0);
        ASSERT_EQ(hv_xlm_app_lock(&g, 5, HV_XLM_APP_EXCL, 0, 10, 100, 0), 0);
        ASSERT_EQ(hv_xlm_open_lock(&g, 6, HV_SMB_ACC_READ, kShareAll, 101, 0, nullptr, nullptr), 0);
        ASSERT_EQ(hv_xlm_app_lock(&g, 6, HV_XLM_APP_SHARED, 20, 10, 101, 0), 0);
        if (c.refuse) {
            // One fault for each kind of release: the leaving process has one open lock and one
            // app lock.
            srv->AddFault(cloudsrv::Fault::Answer("DELETE", "/api/v1/xlm/", 503));
            srv->AddFault(cloudsrv::Fault::Answer(
                "POST", "/api/v1/xlm/ids/file/" + text_of(g) + "/app/unlock", 503));
        }
        if (c.win)
            hv_xlm_drop_win_locks(&g, 0);
        else
            hv_xlm_drop_smb_locks(&g, 100, 0);
        // Pid 101 keeps one lock of each kind after the smb form; the win form leaves none.
        const ov_u32 left = c.win ? 0u : 1u;
        EXPECT_EQ(withx(g, [](hv_gbuf_t *, hv_xlm_t *x) { return x->xlm_olhd.olh_count; }), left);
        EXPECT_EQ(withx(g, [](hv_gbuf_t *, hv_xlm_t *x) { return x->xlm_alhd.alh_count; }), left);
        // The remaining open lock keeps the file on the renewal list; with no open left it is
        // taken off.
        EXPECT_EQ(withx(g, [](hv_gbuf_t *, hv_xlm_t *x) { return on_list(x); }), !c.win);
        // After refused releases the server still holds the leaver's locks, so the two sides are
        // compared only when the cloud accepted them.
        if (!c.refuse) {
            EXPECT_EQ(srv->xlm().Opens(text_of(g)).size(), left);
            EXPECT_EQ(server_app_locks(g), app_locks(g));
        } else {
            EXPECT_TRUE(log.has("open:unlock failed, error code: 5"));
            EXPECT_TRUE(log.has("app:unlock failed, error code: 5"));
        }
        if (!c.win) {
            // The process that stays keeps its locks, and its open no longer
            // meets the leaver's share mode.
            EXPECT_EQ(
                hv_xlm_open_lock(&g, 7, HV_SMB_ACC_WRITE, kShareAll, 102, 0, nullptr, nullptr), 0);
            EXPECT_EQ(
                withx(g, [](hv_gbuf_t *, hv_xlm_t *x) { return x->xlm_alhd.al_next->al_pid; }),
                101);
        }
    }
}

// The record lives with the buffer, so freeing the buffer while an open lock is held must also
// unlink the record from the global list.
TEST_F(XlmTest, ABufferDroppedWithAnOpenLockLeavesTheRenewalList)
{
    const cfs_id_t g = mkxfile("gone.txt", 1);
    ASSERT_EQ(hv_xlm_open_lock(&g, 5, kRW, kShareAll, 100, 0, nullptr, nullptr), 0);
    ASSERT_EQ(xlisted(), 1u);
    // The release that leaves no reference frees the buffer.
    withx(g, [](hv_gbuf_t *gb, hv_xlm_t *) { return gb->gb_smbreaders = 0; });
    hv_gbinfo_t info;
    ASSERT_EQ(hv_getgbinfo_bygid(&g, &info, 0, 0), nullptr);
    // The file is gone, so teardown has nothing to empty for it.
    files.clear();
    EXPECT_EQ(xlisted(), 0u);
    // A pass over the list would run into the freed record if it were still linked.
    EXPECT_TRUE(hv_xlm_renew_pass());
}

// A reply list without the token of the new lock cannot be released later.
int empty_app_lock(struct hv_api_ctx *, struct hv_xlmop *op)
{
    // The call reports success and hands over an allocated list, but with a count of zero. The
    // manager has to go by the count and turn this into an error.
    op->xlmop_lkout.xlmlk_num = 0;
    op->xlmop_lkout.xlmlk_locks = hv_xlm_lk_alloc(1);
    return 0;
}

TEST_F(XlmTest, AnAppLockAnsweredWithoutALockFails)
{
    const cfs_id_t g = mkxfile("e.txt", 1);
    // Replaces the call that SetUp pointed at the test server, so the lock request never gets
    // there.
    host->HvXlmAppLock = empty_app_lock;
    EXPECT_EQ(hv_xlm_app_lock(&g, 5, HV_XLM_APP_EXCL, 0, 100, 100, 0), EIO);
    EXPECT_TRUE(app_locks(g).empty());
}

// ---- the renewer ----

class XlmRenewTest : public XlmTest {
protected:
    // The manual clock takes over only after the base fixture is up, and it stands still until a
    // test advances it.
    void SetUp() override
    {
        XlmTest::SetUp();
        use_ = std::make_unique<hvclock::ScopedSource>(&clock);
    }
    void TearDown() override
    {
        // The pool has to end while the manual clock is still in place, since a renewer job may be
        // waiting on it. The base teardown destroys the pool once more, which must do no harm.
        hv_xlm_destroy_pool();
        use_.reset();
        XlmTest::TearDown();
    }
    time_t etime(const cfs_id_t &g)
    {
        return withx(g, [](hv_gbuf_t *, hv_xlm_t *x) { return x->xlm_etime.tv_sec; });
    }
    // A failed ASSERT in here returns from this helper only; the calling test goes on.
    void open(const cfs_id_t &g)
    {
        ASSERT_EQ(hv_xlm_open_lock(&g, 5, HV_SMB_ACC_READ, kShareAll, 100, 0, nullptr, nullptr), 0);
    }
    // After a pass or release no mark and no extra hold may remain on the buffer, or a later
    // release would wait or the buffer could not be freed.
    void settle(const cfs_id_t &g)
    {
        withx(g, [](hv_gbuf_t *gb, hv_xlm_t *x) {
            EXPECT_EQ(x->xlm_flags, 0u);
            EXPECT_EQ(gb->gb_holdcnt, 0u);
            return 0;
        });
    }
    std::vector<std::vector<std::string>> extends() { return srv->xlm().Extends(); }

    // Declared before the source that points to it, so that it is destroyed after it.
    hvclock::ManualClock clock{hvclock::Clock::now()};
    std::unique_ptr<hvclock::ScopedSource> use_;
};

// A lock taken at second t expires at t + 60 and is renewed once less than 60 seconds remain. At t
// exactly 60 remain, so nothing happens; at t + 1 there are 59, and the expiry moves to t + 120.
// At t + 60 again 60 remain, and at t + 61 the next renewal moves it to t + 180. Each renewal adds
// a minute to the old expiry, not to the current time.
TEST_F(XlmRenewTest, OneBatchPerPassForCloudFilesAndATimedLockForLocalOnes)
{
    const time_t t = now_s();
    const cfs_id_t a = mkxfile("a.txt", 1);
    const cfs_id_t b = mkxfile("b.txt", 2, HV_GB_UPDATED);
    const cfs_id_t l = mkxfile("L.txt", 3, HV_GB_TRANSIENT);
    const cfs_id_t app = mkxfile("app.txt", 4);
    open(a);
    open(b);
    open(l);
    ASSERT_EQ(hv_xlm_app_lock(&app, 5, HV_XLM_APP_EXCL, 0, 1, 100, 0), 0);
    EXPECT_EQ(etime(a), t + 60);

    ASSERT_TRUE(hv_xlm_renew_pass());  // the second the locks were taken
    EXPECT_TRUE(extends().empty());
    EXPECT_TRUE(hvtest::XlmLocalLocks().empty());

    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(hv_xlm_renew_pass());
    using V = std::vector<std::string>;
    // Both cloud files, one of them in the updated state, go out in a single request; the local
    // file and the file with only an app lock are not in it.
    ASSERT_EQ(extends(), std::vector<V>{(V{text_of(a), text_of(b)})});
    // The file was made as L.txt, but its local lock is taken under the lower-case path.
    const std::vector<std::pair<std::string, int>> one{{"/d/l.txt", 300}};
    EXPECT_EQ(hvtest::XlmLocalLocks(), one);
    for (const cfs_id_t &g : {a, b, l}) {
        EXPECT_EQ(etime(g), t + 120);
        settle(g);
    }
    EXPECT_TRUE(log.has("XLM Renewer - Cloud file: " + text_of(a)));
    EXPECT_TRUE(log.has("XLM Renewer - Local file: " + text_of(l)));

    // Not again until the expiry is less than a minute away.
    clock.Advance(std::chrono::seconds(59));  // second t + 60
    ASSERT_TRUE(hv_xlm_renew_pass());
    EXPECT_EQ(extends().size(), 1u);
    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(hv_xlm_renew_pass());
    ASSERT_EQ(extends().size(), 2u);
    EXPECT_EQ(extends()[1], (V{text_of(a), text_of(b)}));
    EXPECT_EQ(hvtest::XlmLocalLocks().size(), 2u);
    EXPECT_EQ(etime(a), t + 180);
    // The file with only an app lock was never asked for.
    for (const auto &batch : extends())
        for (const auto &g : batch)
            EXPECT_NE(g, text_of(app));
}

// Moves the local file into the cloud while the pass asks the cloud for the
// others: the pass has picked it as local.
cfs_id_t g_moving;
// Stands in for the cloud's renewal call and changes the other file's state in the middle of the
// pass. The pass therefore has to look at the state again before it takes the local lock.
int moving_extend(struct hv_api_ctx *, struct cfs_id *, int)
{
    Hold h(g_moving);
    h.gb()->gb_state = HV_GB_DCFS;
    return EIO;  // only logged
}

TEST_F(XlmRenewTest, ALocalFileThatReachesTheCloudMovesToTheBatch)
{
    const time_t t = now_s();
    const cfs_id_t c = mkxfile("c.txt", 1);
    const cfs_id_t l = mkxfile("l.txt", 2, HV_GB_TRANSIENT);
    open(c);
    open(l);
    g_moving = l;
    host->HvXlmExtend = moving_extend;
    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(hv_xlm_renew_pass());
    EXPECT_TRUE(log.has("Failed to renew XLM locks"));
    EXPECT_TRUE(log.has("The gid: " + text_of(l) + " is in transition to cloud"));
    EXPECT_TRUE(hvtest::XlmLocalLocks().empty());
    EXPECT_EQ(etime(c), t + 120);  // moved on although the request failed
    // The file that changed sides was not renewed at all, so its expiry stays and it is still due.
    EXPECT_EQ(etime(l), t + 60);
    settle(l);
    // The next pass takes it with the cloud files.
    hvtest::UseCloudXlm(host, srv->BaseURL());
    // The clock has not moved: 59 seconds remain for the moved file, so it is due, while the other
    // one already runs to t + 120 and stays out of the batch.
    ASSERT_TRUE(hv_xlm_renew_pass());
    ASSERT_EQ(extends().size(), 1u);
    EXPECT_EQ(extends()[0], std::vector<std::string>{text_of(l)});
    EXPECT_EQ(etime(l), t + 120);
    EXPECT_TRUE(hvtest::XlmLocalLocks().empty());
}

TEST_F(XlmRenewTest, APickedRecordMakesTheLastReleaseWaitAndABusyOneIsPassedOver)
{
    const cfs_id_t g = mkxfile("w.txt", 1);
    open(g);
    // Set by hand, the mark makes the record look as if another pass had picked it. The pass below
    // must skip it and still report success.
    withx(g, [](hv_gbuf_t *, hv_xlm_t *x) { return x->xlm_flags |= HV_XLM_RENEWING; });
    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(hv_xlm_renew_pass());
    EXPECT_TRUE(log.has("XLM in progress, skip renewal on this gid: " + text_of(g)));
    EXPECT_TRUE(extends().empty());

    // The release blocks while the mark is set, so it needs its own thread. Until the mark is
    // cleared the checks must not leave the test early: the future's destructor waits for the
    // release, which would then never finish.
    auto done = std::async(std::launch::async,
                           [&] { return hv_xlm_open_unlock(&g, 5, 100, 0, false, nullptr); });
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // The server still has the lock, so the release waits before it sends its request, not after.
    EXPECT_FALSE(srv->xlm().Opens(text_of(g)).empty());
    {
        Hold h(g);
        // The mark goes before the broadcast, so that the woken release finds it cleared and does
        // not wait again.
        h.gb()->gb_xlm->xlm_flags &= ~HV_XLM_RENEWING;
        ov::LockGuard lk(&h.gb()->gb_cvlock);
        ov_cv_broadcast(&h.gb()->gb_waiter_cv);
    }
    EXPECT_EQ(done.get(), 0);
    EXPECT_EQ(xlisted(), 0u);
    settle(g);
}

TEST_F(XlmRenewTest, TheRenewerJobRunsAPassOnceItsPeriodHasPassed)
{
    const cfs_id_t g = mkxfile("r.txt", 1);
    open(g);
    ASSERT_EQ(hv_xlm_create_pool(), 0);
    ASSERT_EQ(hv_xlm_start_renewer(), 0);
    // The job may begin its wait after any one move of the clock.
    ASSERT_TRUE(hvtest::eventually([&] {
        // One move might come before the job starts waiting and be lost to it, so the clock moves
        // on with every try. Any of these moves also makes the lock due for renewal.
        clock.Advance(std::chrono::seconds(16));
        return !extends().empty();
    }));
    // Only the first batch is checked, as the repeated moves may have led to more than one pass.
    EXPECT_EQ(extends()[0], std::vector<std::string>{text_of(g)});
    ov_tpool_pause(hv_xlm_renew_tpool);
    // The paused job also needs the clock to move before it wakes and reports the pause, so the
    // log is awaited in the same way.
    ASSERT_TRUE(hvtest::eventually([&] {
        clock.Advance(std::chrono::seconds(16));
        return log.has("XLM renewer paused.");
    }));
    hv_xlm_destroy_pool();
    // Checked once the pool is gone, when no pass can still be holding the buffer or marking the
    // record.
    settle(g);
}

}  // namespace
