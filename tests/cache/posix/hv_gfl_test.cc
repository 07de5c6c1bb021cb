// The cloud file lock: prefetch (also as the metadata cache asks for it),
// local locks for files the cloud does not have, renewals that fail and are
// retried, the renewer's decisions, the unlock task, the lookups, and the
// alternative lock manager turning it off.
#include <unistd.h>

#include <atomic>
#include <thread>

#include "hv_gfl_fixture.h"

using namespace hvgfltest;

namespace {

// Share mode passed to hv_gfl_flock by the tests that need a lock from the cloud: on a known file
// with no lock yet, an open with it costs exactly one POST.
constexpr ov_u32 kProtected = HV_SMB_SHARE_READ;  // refuses write sharing

// assign() queues the task and tasks_done() waits until gb_holdcnt is back to 0, so the state, the
// token and the server's record are read only after the manager has finished.
TEST_F(GflTest, PrefetchLocksAFileWithAReaderInTheCloud)
{
    ASSERT_EQ(hv_gfl_create_pools(), 0);
    const cfs_id_t g = mkfile("a.txt", 1);
    assign(g, HV_GFL_TASK_PREFETCH);
    ASSERT_TRUE(tasks_done(g));
    // The token is copied into a string because the GFL may be read only while the lookup inside
    // with() holds the buffer.
    const std::string token =
        with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return std::string(l->gfl_token); });
    EXPECT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_state; }), HV_GFL_PREFETCHED);
    EXPECT_EQ(listed(), 1u);
    auto held = srv->locks().Get(text_of(g));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->token, token);
    // The server's own record spans 300 seconds, the lifetime the client asks for; the other tests
    // expect the same figure for local locks.
    EXPECT_EQ(held->etime - held->ctime, 300);
    // The GFL carries the server's times.
    EXPECT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return (int64_t)l->gfl_etime.tv_sec; }),
              held->etime);
    EXPECT_TRUE(log.has("Prefetching the GFL of gid " + text_of(g)));
    // The token reaches the log as a short prefix only.
    EXPECT_TRUE(log.has("Locked file " + text_of(g) + " in cfs with token " + token.substr(0, 8)));
    EXPECT_FALSE(log.has(token)) << log.text();
}

// Two reasons to skip, told apart by the logged numbers: ref.txt has no reader (refcnt 0, state
// 0), while held.txt has a reader but is already locked (refcnt 1, state 1).
TEST_F(GflTest, PrefetchIsSkippedForReferenceOpensAndAHeldLock)
{
    ASSERT_EQ(hv_gfl_create_pools(), 0);
    const cfs_id_t ref = mkfile("ref.txt", 1, 0);
    // Two reference opens and no SMB reader: the log line below still reports an open refcnt of 0,
    // so gb_smbprefcnt does not count as an open here.
    with(ref, [](hv_gbuf_t *gb, hv_gfl_t *) { return gb->gb_smbprefcnt = 2; });
    assign(ref, HV_GFL_TASK_PREFETCH);
    ASSERT_TRUE(tasks_done(ref));
    EXPECT_TRUE(log.has("Skipping the GFL prefetch because the open refcnt: 0, GFL state: 0"));

    const cfs_id_t held = mkfile("held.txt", 2);
    assign(held, HV_GFL_TASK_PREFETCH);
    ASSERT_TRUE(tasks_done(held));
    assign(held, HV_GFL_TASK_PREFETCH);
    ASSERT_TRUE(tasks_done(held));
    EXPECT_TRUE(log.has("Skipping the GFL prefetch because the open refcnt: 1, GFL state: 1"));
    // The count covers both files: the first prefetch of held.txt sent the single POST, and
    // neither its second prefetch nor ref.txt added one.
    EXPECT_EQ(lock_requests("POST"), 1);
    EXPECT_EQ(with(ref, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_state; }), HV_GFL_NONE);
}

// The metadata cache below queues its tasks through the table the engine
// fills as the program loads: the prefetch it asks for runs.
TEST_F(GflTest, TheMetadataCacheQueuesTasksThroughItsTable)
{
    // Checked before any pool exists: the table has to be filled by load time, not by
    // hv_gfl_create_pools.
    ASSERT_NE(hv_gfl_taskops, nullptr);
    ASSERT_EQ(hv_gfl_create_pools(), 0);
    const cfs_id_t g = mkfile("meta.txt", 1);
    {
        // The hold ends with this block, before tasks_done() starts looking the same file up.
        Hold h(g);
        hv_gfl_assign_task(h.gb(), HV_GFL_TASK_PREFETCH, 0);
    }
    ASSERT_TRUE(tasks_done(g));
    EXPECT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_state; }), HV_GFL_PREFETCHED);
    EXPECT_EQ(lock_requests("POST"), 1);
}

// The file is made with known set to false, so the server has no such gid. The request is still
// sent once, and its answer turns the lock into a local one instead of failing the open.
TEST_F(GflTest, AFileTheCloudDoesNotKnowIsLockedLocally)
{
    const cfs_id_t g = mkfile("new.txt", 1, 1, false);
    const time_t before = now_s();
    ASSERT_EQ(hv_gfl_flock(&g, 5, HV_SMB_ACC_READ, kProtected, 100, 0, nullptr, nullptr), 0);
    const time_t after = now_s();
    EXPECT_EQ(lock_requests("POST"), 1);
    EXPECT_TRUE(log.has("Cloud gid " + text_of(g) + " not found. Locked locally"));
    const time_t et = with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_etime.tv_sec; });
    // The expiry is set somewhere between the two clock readings, so it is checked as a range.
    // With before = 1000 and after = 1001, 1300 and 1301 both pass.
    EXPECT_GE(et, before + 300);
    EXPECT_LE(et, after + 300);
    EXPECT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_state; }), HV_GFL_INUSE);
    EXPECT_EQ(listed(), 1u);
}

// Both files are known to the server, so the absence of requests comes from the client's own
// choice: the first row turns cloud locks off, the second leaves them on but gives the buffer the
// transient state.
TEST_F(GflTest, NoRequestWithCloudLocksOffOrForALocalOnlyFile)
{
    struct Case {
        const char *name;
        bool cloud_locks;
        ov_u32 state;
    } cases[] = {{"off.txt", false, HV_GB_DCFS}, {"local.txt", true, HV_GB_TRANSIENT}};
    ov_u64 n = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hv_smb_gfl = c.cloud_locks;
        const cfs_id_t g = mkfile(c.name, n++, 1, true, c.state);
        ASSERT_EQ(hv_gfl_flock(&g, 5, HV_SMB_ACC_READ, kProtected, 100, 0, nullptr, nullptr), 0);
        // A local lock has no server times to carry, so its expiry is its own start plus 300
        // seconds.
        EXPECT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_etime.tv_sec; }),
                  with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_ctime.tv_sec; }) + 300);
        // Giving back the last share mode does not end the lock: it drops from in use to
        // prefetched and can serve the next open.
        ASSERT_EQ(hv_gfl_funlock(&g, 5, 100, 0, false, nullptr), 0);
        EXPECT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_state; }),
                  HV_GFL_PREFETCHED);
        EXPECT_TRUE(log.has("Locked the file " + text_of(g) + " locally"));
    }
    EXPECT_TRUE(srv->Requests().empty());
}

// The POST counts follow the story: 1 for the first open, 4 for the failing renewal makes 5, and 1
// for the open that takes the lock again makes 6.
TEST_F(GflTest, ARenewalThatFailsFourTimesMarksTheLockAndTheNextOpenTakesItAgain)
{
    ASSERT_EQ(hv_gfl_create_pools(), 0);
    // The manager's waits between attempts go through this clock; with the real one the test would
    // sleep 2 + 4 + 6 = 12 seconds.
    RecordingClock clock;
    hvclock::ScopedSource use(&clock);
    const cfs_id_t g = mkfile("renew.txt", 1);
    ASSERT_EQ(hv_gfl_flock(&g, 5, HV_SMB_ACC_READ, kProtected, 100, 0, nullptr, nullptr), 0);
    ASSERT_EQ(hv_gfl_funlock(&g, 5, 100, 0, false, nullptr), 0);
    // Added after the first open so that the open succeeds. Four 503 answers use up all the
    // attempts of one renewal, leaving the server normal for the open at the end.
    srv->AddFault(cloudsrv::Fault::Answer("POST", "/api/v1/locks/", 503, 4));
    // Closed before the task is queued, so the manager's first sleep blocks until Open() and the
    // check in between surely falls inside the renewal.
    clock.Close();
    assign(g, HV_GFL_TASK_RENEW);
    ASSERT_TRUE(clock.WaitSleeps(1));
    // The file is found while the manager sleeps between attempts.
    {
        Hold h(g);
        EXPECT_TRUE(h.gfl()->gfl_flags & HV_GFL_INFLIGHT);
    }
    clock.Open();
    ASSERT_TRUE(tasks_done(g));
    const auto sleeps = clock.Sleeps();
    // Four attempts have only three pauses between them: after the last failure the manager gives
    // up without sleeping. The pauses grow as 2, 4 and 6 seconds.
    ASSERT_EQ(sleeps.size(), 3u);
    for (int n = 1; n <= 3; n++) {
        EXPECT_EQ(sleeps[n - 1], std::chrono::seconds(2 * n));
        EXPECT_TRUE(log.has("Could not renew the lock of renew.txt with error: " +
                            std::to_string(EIO) + ". Retry Attempt " + std::to_string(n)));
    }
    EXPECT_FALSE(log.has("Retry Attempt 4"));
    EXPECT_TRUE(log.has("Couldn't renew the lock of gid " + text_of(g)));
    EXPECT_EQ(lock_requests("POST"), 5);
    // Compared for equality, not as a bit test, so this also proves that the in-flight flag was
    // cleared when the renewal gave up.
    EXPECT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_flags; }), HV_GFL_RENEW_FAILED);
    EXPECT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_state; }), HV_GFL_PREFETCHED);
    // The next protected open does not trust the unexpired lock.
    ASSERT_EQ(hv_gfl_flock(&g, 6, HV_SMB_ACC_READ, kProtected, 100, 0, nullptr, nullptr), 0);
    EXPECT_EQ(lock_requests("POST"), 6);
    EXPECT_TRUE(log.has("Another attempt to renew lock one more time before erroring out"));
    // A successful retake clears the failure mark; were it left set, later opens would go on
    // distrusting a good lock.
    EXPECT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_flags; }), 0u);
    EXPECT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_state; }), HV_GFL_INUSE);
}

// The renewer's rows, each on its own file, one pass over all of them.
TEST_F(GflTest, TheRenewerDecidesByStateExpiryAndIdleTime)
{
    // The pass only decides; the renewals and releases it wants are run by the manager's pool,
    // which must exist first.
    ASSERT_EQ(hv_gfl_create_pools(), 0);
    const time_t now = now_s();
    // In use, 120 seconds left is let be and 30 seconds left is renewed, unless a request is
    // already in flight. The two prefetched rows have 200 seconds left, yet are released, because
    // hv_smb_gflp_timeout is 0 from SetUp; idle.txt has no ultime, only a ctime 5 seconds back.
    struct Row {
        const char *name;
        int state;
        time_t etime, ctime, ultime;
        ov_u32 flags;
        // what the pass leaves
        int want_state;
        bool want_listed;
        bool want_release;
        bool want_new_etime;
    } rows[] = {
        {"far.txt", HV_GFL_INUSE, now + 120, now, 0, 0, HV_GFL_INUSE, true, false, false},
        {"near.txt", HV_GFL_INUSE, now + 30, now, 0, 0, HV_GFL_INUSE, true, false, true},
        {"idle.txt", HV_GFL_PREFETCHED, now + 200, now - 5, 0, 0, HV_GFL_NONE, false, true, false},
        {"ended.txt", HV_GFL_PREFETCHED, now + 200, now - 50, now - 1, 0, HV_GFL_NONE, false, true,
         false},
        {"flight.txt", HV_GFL_INUSE, now + 30, now, 0, HV_GFL_INFLIGHT, HV_GFL_INUSE, true, false,
         false},
    };
    // Far from the usual 300 seconds, so an expiry taken from the server's answer cannot be
    // mistaken for one computed locally or left unchanged.
    const int64_t chosen = (int64_t)now + 4000;
    srv->locks().SetNextExpiry(chosen);
    std::vector<cfs_id_t> gids;
    ov_u64 n = 1;
    for (const Row &r : rows) {
        gids.push_back(mkfile(r.name, n++));
        Hold h(gids.back());
        hv_gfl_t *l = h.gfl();
        // State and times are written by hand, without any request, so the POST and DELETE counts
        // at the end belong to the pass alone. The GFL must then be put on the list by hand too.
        l->gfl_state = r.state;
        l->gfl_etime = {r.etime, 0};
        l->gfl_ctime = {r.ctime, 0};
        l->gfl_ultime = {r.ultime, 0};
        l->gfl_flags = r.flags;
        hv_gfl_detail::list_append(l);
    }
    ASSERT_TRUE(hv_gfl_renew_pass());
    for (size_t i = 0; i < gids.size(); i++) {
        const Row &r = rows[i];
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(tasks_done(gids[i]));
        Hold h(gids[i]);
        EXPECT_EQ(h.gfl()->gfl_state, r.want_state);
        EXPECT_EQ(h.gfl()->gfl_next != nullptr, r.want_listed);
        // gfl_cfsultime starts at zero and is set when a lock is released in the cloud, so it
        // separates a release from a lock that was left alone.
        EXPECT_EQ(h.gfl()->gfl_cfsultime.tv_sec != 0, r.want_release);
        EXPECT_EQ(h.gfl()->gfl_etime.tv_sec, r.want_new_etime ? chosen : r.etime);
        // The in-flight flag was set by the test and belongs to no running request, so no task
        // would ever clear it.
        if (r.flags)
            h.gfl()->gfl_flags = 0;
    }
    // One POST for near.txt and two DELETEs for idle.txt and ended.txt; 5 listed files less the 2
    // released leave 3.
    EXPECT_EQ(lock_requests("POST"), 1);
    EXPECT_EQ(lock_requests("DELETE"), 2);
    EXPECT_EQ(listed(), 3u);
    EXPECT_TRUE(log.has("Renewing etime for gfl with path near.txt"));
}

// No pools are created here: the pass drops an expired lock itself, without queueing a task.
TEST_F(GflTest, AHeldLockPastItsExpiryIsDroppedWithoutARequest)
{
    // A long idle limit keeps the idle rule out of the way: the lock is only 10 seconds old, so
    // its expiry one second ago is the sole reason to drop it.
    hv_smb_gflp_timeout = 3600;
    const time_t now = now_s();
    const cfs_id_t g = mkfile("old.txt", 1);
    {
        Hold h(g);
        h.gfl()->gfl_state = HV_GFL_PREFETCHED;
        h.gfl()->gfl_ctime = {now - 10, 0};
        h.gfl()->gfl_etime = {now - 1, 0};
        hv_gfl_detail::list_append(h.gfl());
    }
    ASSERT_TRUE(hv_gfl_renew_pass());
    EXPECT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_state; }), HV_GFL_NONE);
    EXPECT_EQ(listed(), 0u);
    EXPECT_TRUE(srv->Requests().empty());
    // A local lock that needs it takes it again in the cloud.
    ASSERT_EQ(hv_gfl_flock(&g, 5, HV_SMB_ACC_READ, kProtected, 100, 0, nullptr, nullptr), 0);
    // The dropped lock left nothing to reuse, so this open sends the first request of the test.
    EXPECT_EQ(lock_requests("POST"), 1);
}

// Unlike a failed renewal, which keeps the lock and marks it, a failed unlock leaves no lock and
// no flag behind: the client forgets it whatever the server answered.
TEST_F(GflTest, AnUnlockFailingFourTimesStillEndsTheLockLocally)
{
    ASSERT_EQ(hv_gfl_create_pools(), 0);
    // Never closed, so each retry pause is recorded and returns at once.
    RecordingClock clock;
    hvclock::ScopedSource use(&clock);
    const cfs_id_t g = mkfile("u.txt", 1);
    assign(g, HV_GFL_TASK_PREFETCH);
    ASSERT_TRUE(tasks_done(g));
    ASSERT_EQ(listed(), 1u);
    // Matches only DELETE, and its four answers cover every attempt the unlock makes.
    srv->AddFault(cloudsrv::Fault::Answer("DELETE", "/api/v1/locks/", 503, 4));
    assign(g, HV_GFL_TASK_UNLOCK);
    ASSERT_TRUE(tasks_done(g));
    EXPECT_EQ(lock_requests("DELETE"), 4);
    EXPECT_TRUE(log.has("Could not unlock GFL of u.txt with error: " + std::to_string(EIO) +
                        ". Retry Attempt 3"));
    Hold h(g);
    EXPECT_EQ(h.gfl()->gfl_state, HV_GFL_NONE);
    EXPECT_EQ(h.gfl()->gfl_next, nullptr);
    // The release time is stamped even though no DELETE succeeded.
    EXPECT_NE(h.gfl()->gfl_cfsultime.tv_sec, 0);
    EXPECT_EQ(h.gfl()->gfl_flags, 0u);
    // The buffer is given back before listed() takes the list's lock.
    h.release();
    EXPECT_EQ(listed(), 0u);
}

// One file is led through the states 0 (none), 1 (prefetched) and 2 (in use), and in each one is
// given a task that does not fit it.
TEST_F(GflTest, TasksThatDoNothingButLog)
{
    ASSERT_EQ(hv_gfl_create_pools(), 0);
    const cfs_id_t g = mkfile("t.txt", 1);
    assign(g, HV_GFL_TASK_RENEW);  // state none
    ASSERT_TRUE(tasks_done(g));
    EXPECT_TRUE(log.has("Skipping GFL renewal of task 1 because the GFL state is 0"));
    assign(g, HV_GFL_TASK_PREFETCH);
    ASSERT_TRUE(tasks_done(g));
    assign(g, HV_GFL_TASK_RENEW_EXPIRY);  // held, not in use
    ASSERT_TRUE(tasks_done(g));
    EXPECT_TRUE(
        log.has("Skipping GFL renewal of task 2 because the GFL state is 1, gid is " + text_of(g)));
    ASSERT_EQ(hv_gfl_flock(&g, 5, HV_SMB_ACC_READ, kProtected, 100, 0, nullptr, nullptr), 0);
    assign(g, HV_GFL_TASK_UNLOCK);  // in use
    ASSERT_TRUE(tasks_done(g));
    EXPECT_TRUE(log.has("Skipping the GFL unlock because the GFL state is 2"));
    // Task 1 renews an in-use lock and leaves its expiry.
    const time_t et = with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_etime.tv_sec; });
    // The server would answer with an expiry 999 seconds later, so the equality below shows that
    // task 1 ignores the returned time, which the expiry renewal in the renewer test does take
    // over.
    srv->locks().SetNextExpiry(et + 999);
    assign(g, HV_GFL_TASK_RENEW);
    ASSERT_TRUE(tasks_done(g));
    EXPECT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_etime.tv_sec; }), et);
    // The prefetch and the final renewal make the two POSTs. The skipped tasks sent nothing, and
    // the open reused the prefetched lock.
    EXPECT_EQ(lock_requests("POST"), 2);
    EXPECT_EQ(lock_requests("DELETE"), 0);
}

TEST_F(GflTest, TheRenewerJobRunsAPassOnceItsPeriodHasPassed)
{
    // The renewer waits on this clock, which moves only when the test advances it.
    hvclock::ManualClock clock(hvclock::Clock::now());
    hvclock::ScopedSource use(&clock);
    ASSERT_EQ(hv_gfl_create_pools(), 0);
    const cfs_id_t g = mkfile("r.txt", 1);
    {
        Hold h(g);
        h.gfl()->gfl_state = HV_GFL_PREFETCHED;
        h.gfl()->gfl_ctime = {now_s(), 0};
        // Far from expiry, so the DELETE expected below can come only from the idle rule.
        h.gfl()->gfl_etime = {now_s() + 300, 0};
        hv_gfl_detail::list_append(h.gfl());
    }
    ASSERT_EQ(hv_gfl_start_renewer(), 0);
    // Real time, not the manual clock: it gives the renewer's thread a chance to run a pass too
    // early, which the next check would catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(lock_requests("DELETE"), 0);  // the period has not passed
    // The renewer's period counts from when its wait began, which a loaded
    // machine may put after any one move of the clock: the clock moves a
    // period on at every look until the pass has run.
    const auto period_on = [&] { clock.Advance(std::chrono::seconds(16)); };
    ASSERT_TRUE(hvtest::eventually([&] {
        period_on();
        return lock_requests("DELETE") == 1;
    }));
    ASSERT_TRUE(tasks_done(g));
    EXPECT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_state; }), HV_GFL_NONE);
    // The loop may have moved the clock several periods on, so further passes can have run; the
    // lock is off the list by then and is not sent again.
    EXPECT_EQ(lock_requests("DELETE"), 1);  // a released lock is not released again
    // Paused, it only says so.
    ov_tpool_pause(hv_gfl_ren_tpool);
    ASSERT_TRUE(hvtest::eventually([&] {
        period_on();
        return log.has("GFL renewer paused.");
    }));
    // The renewer must be stopped while the clock it waits on still exists: clock is a local and
    // is gone before TearDown destroys the pools.
    hv_gfl_destroy_pools();
}

// The file is made as Look.TXT and found as /d/look.txt, because mkfile commits it under its
// lower-case name.
TEST_F(GflTest, LookupsGiveStateAndTokenOfAFoundFileOnly)
{
    const cfs_id_t g = mkfile("Look.TXT", 1);
    char tok[HV_GFL_TOKENSZ] = "";
    EXPECT_EQ(hv_get_gfl_info_bypath("/d/look.txt", tok), HV_GFL_NONE);
    const std::string token =
        with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return std::string(l->gfl_token); });
    EXPECT_EQ(std::string(tok), token);  // copied whatever the state
    ASSERT_EQ(hv_gfl_flock(&g, 5, HV_SMB_ACC_READ, kProtected, 100, 0, nullptr, nullptr), 0);
    char tok2[HV_GFL_TOKENSZ] = "";
    EXPECT_EQ(hv_get_gfl_info_bypath("/d/look.txt", tok2), HV_GFL_INUSE);
    EXPECT_EQ(hv_get_gfl_info_byid(&g, tok2), HV_GFL_INUSE);
    // The token was there before the lock was taken and is unchanged by it: locking uses the
    // file's token instead of drawing a new one.
    EXPECT_EQ(std::string(tok2), token);
    const cfs_id_t none = gid_of(77);
    // Zero is also the value of HV_GFL_NONE, so the result alone does not tell a missing file from
    // an unlocked one. The token pointer may be null.
    EXPECT_EQ(hv_get_gfl_info_byid(&none, nullptr), 0);
    EXPECT_EQ(hv_get_gfl_info_bypath("/d/missing.txt", nullptr), 0);
    EXPECT_EQ(hv_get_gfl_info_bypath("relative", nullptr), 0);
    EXPECT_TRUE(log.has("cannot convert path [relative] to canonical"));
    hv_paths_t p{};
    // 11 is the length of "/d/look.txt". The paths filled in here are handed to the lookup below,
    // which frees them, so the test must not free them again.
    ASSERT_EQ(host->HvSmbGetCanonPaths_C("/d/look.txt", 11, &p, nullptr, nullptr, 0, true), 0);
    EXPECT_EQ(hv_get_gfl_info_bypath_v2(&p), HV_GFL_INUSE);
    EXPECT_EQ(p.hvp_orig, nullptr);  // freed in every case
    EXPECT_FALSE(log.has(token)) << log.text();
}

// A direct release asks the cloud once, with the usual lifetime.
ov_s32 g_unlock_timeout = -1;
// Stands in for the host's unlock route: it records the lifetime it was given and reports failure,
// so the test sees what a release does when the cloud refuses it.
int capture_unlock(struct hv_api_ctx *, struct hv_smb_gflop *op)
{
    g_unlock_timeout = op->gflop_in.gfli_timeout;
    return EIO;
}

TEST_F(GflTest, ADirectReleaseSendsTheLifetimeAndEndsTheLockUnlessKept)
{
    const cfs_id_t g = mkfile("d.txt", 1);
    ASSERT_EQ(hv_gfl_flock(&g, 5, HV_SMB_ACC_READ, kProtected, 100, 0, nullptr, nullptr), 0);
    // Replaced after the open, which takes its lock through the test server as usual.
    host->HvSmbGfUnLockFile = capture_unlock;
    {
        Hold h(g);
        // The second argument is the keep flag: with true the request goes out but the lock stays
        // in use; with false it ends locally, despite the EIO and although a share mode is still
        // recorded.
        hv_gfl_unlock(h.gb(), true);
        EXPECT_EQ(h.gfl()->gfl_state, HV_GFL_INUSE);
        EXPECT_EQ(g_unlock_timeout, 300);
        hv_gfl_unlock(h.gb(), false);
        EXPECT_EQ(h.gfl()->gfl_state, HV_GFL_NONE);
    }
    EXPECT_EQ(listed(), 0u);
}

// Share modes and byte ranges then take no GFL: no prefetch is wanted. (A
// lease still takes one, and its other tasks run: see the teardown tests.)
TEST_F(GflTest, WithTheAlternativeManagerNoPrefetchRuns)
{
    ASSERT_EQ(hv_gfl_create_pools(), 0);
    const cfs_id_t g = mkfile("x.txt", 1);
    hv_xlm_enabled = true;
    assign(g, HV_GFL_TASK_PREFETCH);
    // A queued task would hold the buffer; with the alternative manager on, the prefetch leaves no
    // hold behind.
    EXPECT_EQ(with(g, [](hv_gbuf_t *gb, hv_gfl_t *) { return gb->gb_holdcnt; }), 0u);
    // A job queued before: it gives its buffer back and does nothing else.
    auto *wi = static_cast<hv_gflpref_wi_t *>(ov_calloc(1, sizeof(hv_gflpref_wi_t)));
    ASSERT_NE(wi, nullptr);
    {
        Hold h(g);
        // Does by hand what queueing a job does: the manager gives back one buffer hold and one
        // gmap reference, so both must be taken first or the counts would go below zero.
        h.gb()->gb_holdcnt++;
        hv_inc_gmap_refcnt(&g, 0, __FILE_NAME__, __LINE__);
        wi->gflp_gid = g;
        wi->gflp_gbgen = h.gb()->gb_gen;
        wi->gflp_task = HV_GFL_TASK_PREFETCH;
    }
    // Runs on the test's own thread, so the job is over on return and no wait is needed. The
    // manager takes over wi, which the test does not free.
    hv_gfl_manager(wi, nullptr, nullptr);
    EXPECT_EQ(with(g, [](hv_gbuf_t *gb, hv_gfl_t *) { return gb->gb_holdcnt; }), 0u);
    EXPECT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_state; }), HV_GFL_NONE);
    EXPECT_TRUE(srv->Requests().empty());
}

// No file with this gid was ever made, so there is no buffer to take a hold on and the job carries
// only the gid and the task. The manager must end it at the failed lookup, logging the task
// number.
TEST_F(GflTest, AJobForAFileThatIsGoneIsDropped)
{
    auto *wi = static_cast<hv_gflpref_wi_t *>(ov_calloc(1, sizeof(hv_gflpref_wi_t)));
    ASSERT_NE(wi, nullptr);
    wi->gflp_gid = gid_of(99);
    wi->gflp_task = HV_GFL_TASK_RENEW;
    hv_gfl_manager(wi, nullptr, nullptr);
    EXPECT_TRUE(log.has("Cannot find the gbuf for gid " + text_of(gid_of(99)) + ". Task 1"));
}

}  // namespace
