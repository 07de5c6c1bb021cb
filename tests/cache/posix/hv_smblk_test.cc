// The SMB clients' local locks: share-mode conflicts and their effect on the
// cloud lock, byte ranges with their releases and splits, leases with their
// breaks, the drops of a closing connection, and the counters.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include "hv_gfl_fixture.h"

using namespace hvgfltest;

namespace {

constexpr ov_u32 R = HV_SMB_ACC_READ, W = HV_SMB_ACC_WRITE, DEL = HV_SMB_ACC_DELETE;
constexpr ov_u32 SR = HV_SMB_SHARE_READ, SW = HV_SMB_SHARE_WRITE, SD = HV_SMB_SHARE_DELETE;
// As a length, kMax means to the end of the file, so off + len wraps in 64 bits: a range at 1000
// with this length sums to 999. Range code must not compare such a sum as a plain end.
constexpr ov_u64 kMax = ~0ULL;

using SmbLock = GflTest;

// The equality operator lets EXPECT_EQ compare whole vectors of ranges.
struct Range {
    ov_u64 off, len;
    bool operator==(const Range &o) const { return off == o.off && len == o.len; }
};

// Collects the shared and exclusive byte ranges in list order and skips the other record types.
// The expected vectors in the tests therefore depend on that order as well as on the values. The
// callers here have a Hold on the file while the list is walked.
std::vector<Range> ranges_of(hv_gfl_t *gfl)
{
    std::vector<Range> out;
    // The list is circular and its head sits inside the gfl. The cast pointer only marks where the
    // walk ends and is never read as a record; an empty list points back to it at once.
    hv_smblk_t *head = reinterpret_cast<hv_smblk_t *>(&gfl->gfl_lkhd);
    for (hv_smblk_t *p = gfl->gfl_lkhd.lk_next; p != head; p = p->lk_next)
        if (p->lk_type == HV_SMBLK_BRL_SHARED || p->lk_type == HV_SMBLK_BRL_EXCL)
            out.push_back({p->lk_off, p->lk_len});
    return out;
}

TEST_F(SmbLock, TheSixShareModeConflictsEachGiveTheirLine)
{
    // Each row breaks exactly one rule, so the logged line shows which check refused it. The first
    // three test the new access against the current sharing mode, the last three the current
    // access against the new sharing mode. In the first, write meets a current mode of SR alone,
    // while the new mode still admits the current reader.
    struct Row {
        ov_u32 cur_amode, cur_shmode, amode, shmode;
        const char *line;
    } rows[] = {
        {R, SR, W, SR | SW,
         "Requested access is write, but the current sharing mode does not allow"},
        {W, SW, R, SR | SW,
         "Requested access is read, but the current sharing mode does not allow"},
        {R, SR | SW, DEL, SR | SW | SD,
         "Requested access is delete, but the current sharing mode does not allow"},
        {W, SR | SW | SD, R, SR,
         "Requested sharing mode doesnt allow write, but there are writers already"},
        {R, SR | SW | SD, W, SW,
         "Requested sharing mode doesnt allow read, but there are readers already"},
        {DEL, SR | SW | SD, R, SR | SW,
         "Requested sharing doesnt allow delete access, but currently there are opens with "
         "delete access mode"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        hvtest::LogCapture cap;
        EXPECT_EQ(hv_check_lock_conflict(r.cur_amode, r.cur_shmode, r.amode, r.shmode), EACCES);
        EXPECT_TRUE(cap.has(r.line)) << cap.text();
    }
    // Both sides share read, write and delete, so no mix of access bits can conflict.
    EXPECT_EQ(hv_check_lock_conflict(R | W, SR | SW | SD, R | W | DEL, SR | SW | SD), 0);
}

TEST_F(SmbLock, ShareModeOpensAreTestedAgainstEveryLiveRecord)
{
    const cfs_id_t g = mkfile("s.txt", 1, 2);
    // A writer that shares all: no cloud request, the state stays none.
    ASSERT_EQ(hv_gfl_flock(&g, 3, R | W, SR | SW, 100, 0, nullptr, nullptr), 0);
    EXPECT_TRUE(srv->Requests().empty());
    // The new open only reads, which the record of fd 3 allows, but it shares read alone while fd
    // 3 has write access. The refusal comes from the new open's own sharing mode.
    EXPECT_EQ(hv_gfl_flock(&g, 4, R, SR, 100, 0, nullptr, nullptr), EACCES);
    EXPECT_TRUE(
        log.has("Requested sharing mode doesnt allow write, but there are writers already"));
    ASSERT_EQ(hv_gfl_funlock(&g, 3, 100, 0, false, nullptr), 0);
    // A protected open takes the lock into use.
    ASSERT_EQ(hv_gfl_flock(&g, 4, R, SR, 100, 0, nullptr, nullptr), 0);
    // One request in total: neither the shared open nor the refused one before it asked the cloud.
    EXPECT_EQ(lock_requests("POST"), 1);
    EXPECT_EQ(hv_gfl_flock(&g, 5, W, SR | SW, 101, 0, nullptr, nullptr), EACCES);
    EXPECT_TRUE(log.has("Requested access is write, but the current sharing mode does not allow"));
    // Soft-released, it no longer conflicts but still counts as protected.
    ASSERT_EQ(hv_gfl_funlock(&g, 4, 100, 0, true, nullptr), 0);
    // The same open was refused just above. It passes now because the soft-released record of fd 4
    // is left out of the conflict test.
    ASSERT_EQ(hv_gfl_flock(&g, 5, W, SR | SW, 101, 0, nullptr, nullptr), 0);
    // The shared open's release leaves the lock in use.
    ASSERT_EQ(hv_gfl_funlock(&g, 5, 101, 0, false, nullptr), 0);
    EXPECT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_state; }), HV_GFL_INUSE);
    // The hard release of the last protected one makes it held, stamped.
    ASSERT_EQ(hv_gfl_funlock(&g, 4, 100, 0, false, nullptr), 0);
    Hold h(g);
    EXPECT_EQ(h.gfl()->gfl_state, HV_GFL_PREFETCHED);
    EXPECT_NE(h.gfl()->gfl_ultime.tv_sec, 0);
    EXPECT_EQ(h.gfl()->gfl_lkhd.lk_count, 0u);
    EXPECT_EQ(h.gfl()->gfl_flockcnt, 0u);
    h.release();
    const hv_smb_lockstat_t s = stats();
    // Three opens were granted, by fds 3, 4 and 5; the two refused ones are not counted. Four
    // release calls give a count of three, because the soft and the hard release of fd 4 count as
    // one.
    EXPECT_EQ(s.flock_lk_count, 3u);
    EXPECT_EQ(s.flock_ulk_count, 3u);
    EXPECT_EQ(s.flock_protected, 1u);
}

TEST_F(SmbLock, AProtectedOpenWhoseCloudTakeFailsLeavesNoRecord)
{
    const cfs_id_t g = mkfile("f.txt", 1);
    srv->AddFault(cloudsrv::Fault::Answer("POST", "/api/v1/locks/", 503));
    EXPECT_EQ(hv_gfl_flock(&g, 4, R, SR, 100, 0, nullptr, nullptr), EIO);
    Hold h(g);
    EXPECT_EQ(h.gfl()->gfl_lkhd.lk_count, 0u);
    // The failed take must put back state and flags too, or a later open could believe the cloud
    // lock is held or being taken.
    EXPECT_EQ(h.gfl()->gfl_state, HV_GFL_NONE);
    EXPECT_EQ(h.gfl()->gfl_flags, 0u);
    h.release();
    // Taking the record back out is counted as a release, although the caller never got the lock.
    EXPECT_EQ(stats().flock_ulk_count, 1u);
    // A reset connection is an error of its own (every attempt is reset: the
    // transport sends again once on a reused connection that fails).
    cloudsrv::Fault reset;
    reset.times = -1;
    reset.method = "POST";
    reset.path_prefix = "/api/v1/locks/";
    reset.action = cloudsrv::Fault::Action::ResetBeforeHeaders;
    srv->AddFault(reset);
    EXPECT_EQ(hv_gfl_flock(&g, 4, R, SR, 100, 0, nullptr, nullptr), ECONNRESET);
    srv->ClearFaults();
    EXPECT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_lkhd.lk_count; }), 0u);
    // The same open succeeds once the faults are cleared, so neither failure left anything behind
    // that blocks a retry.
    EXPECT_EQ(hv_gfl_flock(&g, 4, R, SR, 100, 0, nullptr, nullptr), 0);
}

// A range lock whose cloud take fails goes again, and only it: the owner's
// earlier lock of the same range stays held.
TEST_F(SmbLock, ARangeLockWhoseCloudTakeFailsLeavesTheOwnersEarlierLock)
{
    const cfs_id_t g = mkfile("r.txt", 1);
    ASSERT_EQ(hv_gfl_brl(&g, 1, 2, 0, 100, 100, 0, nullptr), 0);
    // The cloud lock's renewal failed: the next take asks the cloud again.
    with(g, [](hv_gbuf_t *, hv_gfl_t *l) {
        l->gfl_flags |= HV_GFL_RENEW_FAILED;
        return 0;
    });
    srv->AddFault(cloudsrv::Fault::Answer("POST", "/api/v1/locks/", 503));
    // The second lock has the same owner, offset and length as the first, and both are shared, so
    // they do not conflict locally. An undo that removed records by matching owner and range would
    // take the earlier lock away as well.
    EXPECT_NE(hv_gfl_brl(&g, 1, 2, 0, 100, 100, 0, nullptr), 0);
    Hold h(g);
    ASSERT_EQ(h.gfl()->gfl_lkhd.lk_count, 1u);
    EXPECT_EQ(h.gfl()->gfl_lkhd.lk_next->lk_off, 0u);
    EXPECT_EQ(h.gfl()->gfl_lkhd.lk_next->lk_len, 100u);
}

TEST_F(SmbLock, ReleasesWithoutARecordChangeNothing)
{
    const cfs_id_t g = mkfile("n.txt", 1);
    ASSERT_EQ(hv_gfl_flock(&g, 4, R, SR, 100, 0, nullptr, nullptr), 0);
    ASSERT_EQ(hv_gfl_lease(&g, 4, 1, 100, 0), 0);
    const hv_smb_lockstat_t before = stats();
    // Releasing something that is not held counts as success. The three calls miss in different
    // ways: an unknown fd for the open, an unknown fd for the lease, then the right fd with the
    // wrong process.
    EXPECT_EQ(hv_gfl_funlock(&g, 9, 100, 0, false, nullptr), 0);
    EXPECT_EQ(hv_gfl_unlease(&g, 9, 2, 100, 0), 0);
    EXPECT_EQ(hv_gfl_unlease(&g, 4, 2, 555, 0), 0);
    const hv_smb_lockstat_t after = stats();
    EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0);
    Hold h(g);
    EXPECT_EQ(h.gfl()->gfl_lkhd.lk_count, 2u);
    EXPECT_EQ(h.gfl()->gfl_pid, 100);
    EXPECT_EQ(h.gfl()->gfl_state, HV_GFL_INUSE);
    h.release();
    // No file was made under this id, so each call fails with EBADF, the release included.
    const cfs_id_t none = gid_of(50);
    EXPECT_EQ(hv_gfl_funlock(&none, 4, 100, 0, false, nullptr), EBADF);
    EXPECT_EQ(hv_gfl_flock(&none, 4, R, SR, 100, 0, nullptr, nullptr), EBADF);
    EXPECT_EQ(hv_gfl_brl(&none, 4, 2, 0, 1, 100, 0, nullptr), EBADF);
    EXPECT_EQ(hv_gfl_lease(&none, 4, 1, 100, 0), EBADF);
}

TEST_F(SmbLock, ReleasesTrimSplitAndRemoveTheOwnersRanges)
{
    // Ranges are half-open. In "several", the release covers 5 up to 45: it trims the first lock
    // to 0-5, removes the second and leaves 45-50 of the third. In "apart", the release starts at
    // 10, just where the lock ends, and changes nothing. In "to the end", both lengths are kMax,
    // and what stays is 100 up to 200.
    struct Case {
        const char *name;
        std::vector<Range> locks;
        Range release;
        std::vector<Range> left;
    } cases[] = {
        {"middle", {{0, 100}}, {10, 10}, {{0, 10}, {20, 80}}},
        {"start", {{0, 100}}, {0, 50}, {{50, 50}}},
        {"end", {{0, 100}}, {50, 50}, {{0, 50}}},
        {"whole", {{0, 100}}, {0, 100}, {}},
        {"several", {{0, 10}, {20, 10}, {40, 10}}, {5, 40}, {{0, 5}, {45, 5}}},
        {"apart", {{0, 10}}, {10, 5}, {{0, 10}}},
        {"to the end", {{100, kMax}}, {200, kMax}, {{100, 100}}},
    };
    ov_u64 n = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A file of its own for each case keeps the ranges left by one from meeting the next.
        const cfs_id_t g = mkfile(c.name, n++);
        for (const Range &r : c.locks)
            ASSERT_EQ(hv_gfl_brl(&g, 7, HV_SMBLK_BRL_EXCL, r.off, r.len, 100, 0, nullptr), 0);
        const hv_smb_lockstat_t before = stats();
        ASSERT_EQ(
            hv_gfl_brl(&g, 7, HV_SMBLK_BRL_UNLOCK, c.release.off, c.release.len, 100, 0, nullptr),
            0);
        // The count goes up by one for each unlock call, whether it touches three ranges or none.
        EXPECT_EQ(stats().brl_ulk_count, before.brl_ulk_count + 1);
        Hold h(g);
        EXPECT_EQ(ranges_of(h.gfl()), c.left);
        // A split adds a record, so the counter must follow it: "middle" goes from one range to
        // two.
        EXPECT_EQ(h.gfl()->gfl_brlcnt, c.left.size());
        EXPECT_EQ(h.gfl()->gfl_state, c.left.empty() ? HV_GFL_PREFETCHED : HV_GFL_INUSE);
    }
    EXPECT_TRUE(log.has("Partial unlock resulting in a lock split. First lock off: 0 len: 10 "
                        "Second lock off: 20 len: 80"));
}

TEST_F(SmbLock, RangeConflictsAndOwnership)
{
    const cfs_id_t g = mkfile("b.txt", 1);
    // The steps build on each other in one file, so their order matters. Type 2 is shared, 3
    // exclusive and 4 a release. An exclusive range is refused over a shared one even for the same
    // owner, while one starting at 150, where 50 + 100 ends, is granted. A shared range is
    // released by its process through another fd; an exclusive one needs its own fd, and the call
    // still returns 0 when nothing matches.
    struct Step {
        const char *what;
        int type;
        ov_u64 off, len;
        pid_t pid;
        int fd;
        int want;
    } steps[] = {
        {"shared", 2, 0, 100, 100, 1, 0},
        {"overlapping shared", 2, 50, 100, 200, 1, 0},
        {"exclusive over shared, same owner", 3, 10, 5, 100, 1, EACCES},
        {"touching exclusive", 3, 150, 10, 100, 1, 0},
        {"exclusive to the end", 3, 1000, kMax, 300, 3, 0},
        {"far past the wrapped end", 2, kMax - 10, 5, 400, 4, EACCES},
        {"shared released through another fd", 4, 0, 100, 100, 9, 0},
        {"exclusive not released through another fd", 4, 150, 10, 100, 9, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(hv_gfl_brl(&g, s.fd, s.type, s.off, s.len, s.pid, 0, nullptr), s.want);
    }
    EXPECT_TRUE(log.has("Cannot grant the BRL type: 3 off: 10 len: 5"));
    Hold h(g);
    // 50-150 of pid 200, 150-160 of pid 100 fd 1, 1000- of pid 300.
    EXPECT_EQ(ranges_of(h.gfl()), (std::vector<Range>{{50, 100}, {150, 10}, {1000, kMax}}));
    h.release();
    // Through the fd that took it, the same release now removes the exclusive range, and the count
    // drops from three to two.
    ASSERT_EQ(hv_gfl_brl(&g, 1, 4, 150, 10, 100, 0, nullptr), 0);
    EXPECT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_brlcnt; }), 2u);
}

TEST_F(SmbLock, AnExclusiveRangeAtOffsetOneToTheEndConflictsWithAnyLaterRange)
{
    const cfs_id_t g = mkfile("e.txt", 1);
    // 1 + kMax wraps to exactly 0, the edge case where a computed end looks like no end at all.
    // The lock must still cover offset 1 and all that follows.
    ASSERT_EQ(hv_gfl_brl(&g, 1, 3, 1, kMax, 100, 0, nullptr), 0);
    for (ov_u64 off : {(ov_u64)1, (ov_u64)4096, kMax - 1})
        EXPECT_EQ(hv_gfl_brl(&g, 2, 2, off, 1, 200, 0, nullptr), EACCES) << off;
    // Byte 0 lies just before the lock and stays free.
    EXPECT_EQ(hv_gfl_brl(&g, 2, 2, 0, 1, 200, 0, nullptr), 0);
}

TEST_F(SmbLock, LeasesAreRefusedToBusyFilesAndBrokenForOtherOpens)
{
    const cfs_id_t busy = mkfile("busy.txt", 1, 2);
    EXPECT_EQ(hv_gfl_lease(&busy, 3, 1, 100, 0), EACCES);
    EXPECT_TRUE(log.has("Oplock denied for busy.txt"));

    const cfs_id_t g = mkfile("l.txt", 2, 1);
    // The child blocks the break signal and waits for it.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, HV_GFL_OPLOCK_BREAK_SIGNO);
    // The signal is blocked before the fork so that the child inherits the mask. A break sent
    // before the child reaches sigtimedwait then stays pending; unblocked, it could be lost or end
    // the child.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        siginfo_t si;
        // The limit makes the child exit with 1 if no break comes, so that waitpid below cannot
        // hang.
        const struct timespec limit = {60, 0};
        const int sig = sigtimedwait(&set, &si, &limit);
        // The signal must carry 11, the fd the lease was taken with. _exit keeps the child from
        // running the exit handlers and flushing the stdio buffers it copied from the test
        // process.
        _exit(sig == HV_GFL_OPLOCK_BREAK_SIGNO && si.si_value.sival_int == 11 ? 0 : 1);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_EQ(hv_gfl_lease(&g, 11, 1, child, 0), 0);
    EXPECT_EQ(lock_requests("POST"), 1);
    {
        Hold h(g);
        EXPECT_EQ(hv_gfl_lease_cnflct(h.gb(), 0), 1u);
        // An open with HV_O_PREF does not conflict with the lease, so it asks for no break.
        EXPECT_EQ(hv_gfl_lease_cnflct(h.gb(), HV_O_PREF), 0u);
        EXPECT_EQ(hv_gfl_send_oplock_break(h.gb()), 0);
    }
    int status = 0;
    // Besides checking the result, this reaps the child. Until then its pid would still exist as a
    // zombie, and the ESRCH expected below would not come.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The connection of that process ends: no break is asked any more.
    const hv_smb_lockstat_t before = stats();
    hv_drop_smb_locks(&g, child, 0);
    {
        Hold h(g);
        EXPECT_EQ(hv_gfl_lease_cnflct(h.gb(), 0), 0u);
        EXPECT_EQ(h.gfl()->gfl_state, HV_GFL_PREFETCHED);
        // Unlike the hard release of a protected open, the drop makes the lock held without
        // stamping the time.
        EXPECT_EQ(h.gfl()->gfl_ultime.tv_sec, 0);
        // A break to a process that is gone reports its error.
        h.gfl()->gfl_pid = child;
        EXPECT_EQ(hv_gfl_send_oplock_break(h.gb()), ESRCH);
        h.gfl()->gfl_pid = -1;
    }
    EXPECT_TRUE(log.has("Failed to send oplock break signal to smbd process"));
    const hv_smb_lockstat_t after = stats();
    EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0);
    // The lease refused for busy.txt was not counted, and the drop did not lower the count.
    EXPECT_EQ(after.lease_count, 1u);
}

TEST_F(SmbLock, DropsRemoveRecordsWithoutCounting)
{
    const cfs_id_t g = mkfile("w.txt", 1);
    ASSERT_EQ(hv_gfl_flock(&g, 1, R, SR, 100, 0, nullptr, nullptr), 0);
    ASSERT_EQ(hv_gfl_brl(&g, 1, 3, 0, 10, 100, 0, nullptr), 0);
    ASSERT_EQ(hv_gfl_brl(&g, 2, 3, 20, 10, 100, 0, nullptr), 0);
    ASSERT_EQ(hv_gfl_brl(&g, 5, 2, 40, 10, 200, 0, nullptr), 0);
    ASSERT_EQ(hv_gfl_lease(&g, 5, 1, 200, 0), 0);
    const hv_smb_lockstat_t before = stats();
    {
        Hold h(g);
        // Matches process and fd together: only the range at 0 goes. The one at 20 has the same
        // process but fd 2, and the one at 40 belongs to process 200.
        hv_drop_win_brl_locks(h.gb(), 0, 100, 1);
        EXPECT_EQ(ranges_of(h.gfl()), (std::vector<Range>{{20, 10}, {40, 10}}));
    }
    // The other process's records stay, and keep the lock in use.
    hv_drop_smb_locks(&g, 100, 0);
    EXPECT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_state; }), HV_GFL_INUSE);
    // What remains is the range and the lease of process 200.
    EXPECT_EQ(with(g, [](hv_gbuf_t *, hv_gfl_t *l) { return l->gfl_lkhd.lk_count; }), 2u);
    // Takes no process, and clears the records whoever owns them.
    hv_drop_win_locks(&g, 0);
    Hold h(g);
    EXPECT_EQ(h.gfl()->gfl_lkhd.lk_count, 0u);
    EXPECT_EQ(h.gfl()->gfl_brlcnt + h.gfl()->gfl_leasecnt + h.gfl()->gfl_flockcnt, 0u);
    EXPECT_EQ(h.gfl()->gfl_pid, -1);
    EXPECT_EQ(h.gfl()->gfl_fd, -1);
    EXPECT_EQ(h.gfl()->gfl_state, HV_GFL_PREFETCHED);
    h.release();
    const hv_smb_lockstat_t after = stats();
    EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0);
}

TEST_F(SmbLock, TheCounterCallsInstallTheCallersContext)
{
    const cfs_id_t g = mkfile("c.txt", 1);
    ASSERT_EQ(hv_gfl_brl(&g, 1, 2, 0, 10, 100, 0, nullptr), 0);
    hv_api_ctx_t c{};
    // A marker value, so that the context found installed below can be recognised as this one.
    c.ctx_vfs.vfsct_uid = 42;
    hv_smb_lockstat_t s;
    hv_api_getsmblockstats(&c, &s);
    EXPECT_EQ(s.brl_lk_count, 1u);
    EXPECT_EQ(hv_api_gctx->ctx_vfs.vfsct_uid, 42u);
    hv_api_rstsmblockstats(&c);
    // Read through the call without a context, which shows that the reset cleared the same
    // counters.
    hv_getsmblockstats(&s);
    EXPECT_EQ(s.brl_lk_count, 0u);
}

}  // namespace
