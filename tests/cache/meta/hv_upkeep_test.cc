// The upkeep workers of the folder cache: the refresh queue, the orphanage
// and the purgatory, eviction and the scheduler. Pools are made with the
// engine's sizes; processors and the scheduler are driven by waking their
// pool, and ages are set through the buffers' times and the eviction delays.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cloudsrv/client_session.h"
#include "hv_cffl_api.h"
#include "hv_fbinsert.h"
#include "hv_fbmimo.h"
#include "hv_fbrec.h"
#include "hv_jwrite.h"
#include "hv_mcache_fixture.h"
#include "hv_mimo.h"
#include "hv_mjournal.h"
#include "hv_nsapi.h"
#include "hvv_conv.h"
#include "hv_pools.h"
#include "hv_testhost.h"
#include "hv_upkeep.h"
#include "ov_logging_common.h"

namespace {

using hvmtest::McacheTest;
using hvtest::eventually;

cfs_id_t local_id(ov_u64 n)
{
    cfs_id_t id;
    hv_cfs_create_local_id(&id, n);
    return id;
}

// The text is copied into the returned string before the local buffer goes out of scope; the extra
// byte is for the terminating NUL.
std::string idtext(const cfs_id_t &id)
{
    char b[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(&id, b);
}

bool exists(const std::string &p)
{
    // With lstat a dangling symlink still counts as present. A failure of another kind, such as an
    // unsearchable parent directory, also reads as absent.
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Reads up to 64 bytes, enough for the 32-byte and 24-byte records compared below. A missing
// attribute, or one too long for the buffer, comes back as an empty vector, so a comparison with
// the expected bytes fails instead of crashing.
std::vector<ov_u8> xattr_of(const std::string &p, const char *name)
{
    std::vector<ov_u8> v(64);
    ssize_t n = ::getxattr(p.c_str(), name, v.data(), v.size());
    v.resize(n < 0 ? 0 : (size_t)n);
    return v;
}

// Least significant byte first, whatever the host's order: 4242 is 0x1092 and gives 0x92, 0x10 and
// six zero bytes.
std::vector<ov_u8> le64(ov_u64 x)
{
    std::vector<ov_u8> v;
    for (int i = 0; i < 8; i++)
        v.push_back((ov_u8)(x >> (8 * i)));
    return v;
}

// A journal object carrying only the ids and room the upkeep reads.
hv_journal_t *fake_log(ov_u32 idx) NO_THREAD_SAFETY_ANALYSIS
{
    // The empty braces value-initialise the object, so fields not set below don't hold leftover
    // heap contents.
    auto *j = new hv_journal_t{};
    // These three locks are the ones free_log takes down again; a lock added here needs its
    // counterpart there.
    ov_init_lock(&j->joe_txlk);
    ov_init_lock(&j->joe_curlk);
    ov_init_lock(&j->joe_actlk);
    j->joe_idx = idx;
    j->joe_maxleft = 100;
    j->joe_left = 100;
    j->joe_datasect = 127;  // an empty circle larger than the budget
    return j;
}
// Must run after the pools are destroyed and the global log table is cleared, since upkeep workers
// read the ids through that table.
void free_log(hv_journal_t *j)
{
    ov_deinit_lock(&j->joe_txlk);
    ov_deinit_lock(&j->joe_curlk);
    ov_deinit_lock(&j->joe_actlk);
    delete j;
}
// Moves both released ids together under the transaction lock, so a test can raise or lower what
// the purgatory scan sees as released while workers run.
void set_released(hv_journal_t *j, ov_u64 r) NO_THREAD_SAFETY_ANALYSIS
{
    ov::LockGuard g(&j->joe_txlk);
    j->joe_oyrid = r;
    j->joe_odyrid = r;
}
// Sets the id that the upkeep reads as the user log's latest; orphaning and the move to the
// purgatory write it into their extended attributes.
void set_journaled(hv_journal_t *j, ov_u64 y) NO_THREAD_SAFETY_ANALYSIS
{
    ov::LockGuard g(&j->joe_curlk);
    j->joe_yjid = y;
    j->joe_ydid = y;
}

// Waking needs the pool's lock, and nothing is woken if the lock can't be had. Callers that wait
// for an effect repeat the wake inside eventually() instead of relying on a single one.
void wake(ov_tpool_t *tp) NO_THREAD_SAFETY_ANALYSIS
{
    if (ov_tpool_lock(tp) == 0) {
        ov_tpool_wake_locked(tp);
        ov_tpool_unlock(tp);
    }
}

// Takes the upkeep's own clock, so ages built from it are measured on the same scale as the
// workers' comparisons.
ov_s64 now_s() { return hv_upkeep_now(); }

// The scheduler's iteration counter, which only the scheduler writes.
ov_u64 iterations() { return std::atomic_ref<ov_u64>(hv_gctx->hvt_si).load(); }

class UpkeepTest : public McacheTest {
protected:
    void SetUp() override
    {
        McacheTest::SetUp();
        // The level is a process-wide global, so TearDown has to put it back for the tests that
        // follow.
        saved_debug = ov_debug;
        ov_debug = 2;
        // The refreshes these tests queue run when the pools drain; no cloud
        // answers them here, so each ends as a failed listing.
        hv_host.HvFSIListByFidCFS_C = [](hv_api_ctx *, cfs_cffl **, cfs_id *, bool, const char *,
                                         hv_paths *) -> ov_s64 { return EIO; };
        hv_host.HvFSIListByPathCFS_C = [](hv_api_ctx *, cfs_cffl **, const char *,
                                          hv_paths *) -> ov_s64 { return EIO; };
        root = env.rootfb();
        // The assignment inside the argument yields oid itself, so the call gets the id's address
        // and the fixture keeps the value for hv_move_to_purgatory later.
        orphan = env.add(root, "orphanage", 3, 0, &(oid = local_id(3)));
        purg = env.add(root, "purgatory", 4, HV_FB_PURGATORY, &(gid = local_id(4)));
        lf = env.add(root, "lost+found", 5);
        // The workers find the special folders through these globals, so they are set before any
        // pool exists.
        hv_gctx->hvt_orphan_fb = orphan;
        hv_gctx->hvt_purge_fb = purg;
        hv_gctx->hvt_lf_fb = lf;
        p = mk(root, "p", 10);
        f = mk(p, "f", 12);
        ulog = fake_log(HV_JOURNAL_ULOG);
        clog = fake_log(HV_JOURNAL_CLOG);
        // The user log stands at 4242 and the change log has released up to 1000000. A deletion
        // recorded at 4242 therefore counts as released unless a test lowers the second value.
        set_journaled(ulog, 4242);
        set_released(clog, 1000000);
        hv_gctx->hvt_logs[0] = ulog;
        hv_gctx->hvt_logs[1] = clog;
        {
            // The mode is shared with the workers and changed under hvt_lock. In the read-only
            // mode a sweep schedules no evictions, so READY is the starting point.
            ov::LockGuard g(&hv_gctx->hvt_lock);
            hv_gctx->hvt_health.hvh_opmode = HV_OPMODE_READY;
        }
        // The engine start's pools and sizes.
        hv_cffl_tpool =
            ov_tpool_create("CFFL_REFRESH", nullptr, nullptr, sizeof(hv_cfstat_t), 0, 4, 16);
        // While paused, the pool keeps its jobs queued, which lets tests check ov_tpool_queued and
        // the queued flag without racing the job that clears it.
        ov_tpool_pause(hv_cffl_tpool);
        hv_purge_tpool = ov_tpool_create("PURGE_FOLDER", nullptr, nullptr, 0, 0, 2, 2);
        ov_tpool_pause(hv_purge_tpool);
        hv_orphan_tpool = ov_tpool_create("PURGE_ORPHAN", nullptr, nullptr, 0, 0, 1, 1);
        ov_tpool_pause(hv_orphan_tpool);
        // Left running, as is the scheduler's pool, so work queued here can start at once. Tests
        // that count eviction jobs or read the queued flag after a sweep pause it first.
        hv_evict_tpool = ov_tpool_create("EVICT_CACHE", nullptr, nullptr, 0, 0, 1, 4);
        hv_sched_tpool = ov_tpool_create("SCHEDULER", nullptr, nullptr, 0, 0, 1, 1);
        ASSERT_TRUE(hv_cffl_tpool && hv_purge_tpool && hv_orphan_tpool && hv_evict_tpool &&
                    hv_sched_tpool);
        // Baselines taken after the tree is built, because the counters are global and the tests
        // compare differences from them.
        nfolder0 = hv_mdstat_global.st_nfolder.load();
        nevicted0 = hv_mdstat_global.st_nevicted.load();
    }

    // The order matters: the pools end first, since their jobs use the buffers, change records and
    // logs; then the records go, then the logs, and the base fixture last.
    void TearDown() override
    {
        // Queued work runs to its end, so no job's id copy is dropped.
        for (ov_tpool_t **tp : {&hv_sched_tpool, &hv_evict_tpool, &hv_orphan_tpool, &hv_purge_tpool,
                                &hv_cffl_tpool}) {
            // A SetUp that stops at a failed assertion still leads here, so a pool may be missing.
            if (!*tp)
                continue;
            // Several pools are still paused at this point, and a paused pool would not work off
            // its queue for the drain.
            ov_tpool_resume(*tp);
            ov_destroy_tpool(*tp, OV_TP_DRAIN);
            *tp = nullptr;
        }
        for (hv_mimo_t *m : mimos) {
            // The test may have evicted or purged the folder. Then there is no list to unlink the
            // record from, and just its reference is dropped.
            hv_fbuf_t *fb = hv_findfb_byfid(&m->m_pfid);
            if (fb)
                hv_mimo_remove_mvin(fb, m);
            hv_mimo_put(m);
        }
        // Cleared before the objects are freed, so the global table never holds dangling pointers.
        hv_gctx->hvt_logs[0] = hv_gctx->hvt_logs[1] = nullptr;
        free_log(ulog);
        free_log(clog);
        ov_debug = saved_debug;
        McacheTest::TearDown();
    }

    // Creates a folder whose directory also exists under the metadata root; tests write files into
    // it and check where it moves. Without an explicit id the choice is left to env.add.
    hv_fbuf_t *mk(hv_fbuf_t *parent, const char *name, ov_u64 inode, ov_u32 flags = 0,
                  const cfs_id_t *fid = nullptr)
    {
        return env.add(parent, name, inode, flags, fid, true);
    }

    // The relative path must begin with a slash, as it is appended directly to the root.
    std::string md(const std::string &rel) const { return std::string(hv_gctx->hvt_mdfs) + rel; }

    // The folder held as the engine holds it for the marking calls.
    hv_fbuf_t *get(hv_fbuf_t *fb)
    {
        // Looks the buffer up by a copy of its id, the way a caller without a pointer would. A get
        // must be matched by a put, or the folder stays referenced.
        cfs_id_t id = fb->fb_fid;
        return hv_getfb_byfid(&id, 1, nullptr, 0x16, __FILE__, __LINE__);
    }
    void put(hv_fbuf_t *fb) { hv_putfb(fb, __FILE__, __LINE__); }

    // Hangs a pending create with the given transaction id on the folder. The record is remembered
    // in mimos so TearDown can unlink and release it.
    hv_mimo_t *add_mimo(hv_fbuf_t *fb, ov_u64 txid)
    {
        hv_mimo_t *m = hv_mimo_get(2);
        strcpy(m->m_cfp->mp_name, "m");
        m->m_flags |= HV_MIMO_CREATE;
        m->m_utxid = txid;
        // TearDown finds the folder again through this id, not through a kept pointer, because the
        // buffer may be gone by then.
        m->m_pfid = fb->fb_fid;
        hv_mimo_insert_mvin(fb, m);
        mimos.push_back(m);
        return m;
    }

    hv_fbuf_t *root = nullptr, *orphan = nullptr, *purg = nullptr, *lf = nullptr, *p = nullptr,
              *f = nullptr;
    cfs_id_t oid, gid;
    hv_journal_t *ulog = nullptr, *clog = nullptr;
    std::vector<hv_mimo_t *> mimos;
    hvtest::TestHost cloudless;  // puts the host table back after each test
    ov_u64 nfolder0 = 0, nevicted0 = 0;
    ov_s32 saved_debug = 0;
};

// ---- refresh queue ---------------------------------------------------------

// The upkeep reaches the journals, the folder lists and their change
// records, rooms above it, through the tables the engine room fills as the
// program loads (hv_mjournal.h, hv_upkeep.h, hv_fbmimo.h).
TEST_F(UpkeepTest, JournalsAndListsAreReachedThroughTheTablesTheEngineFills)
{
    // Fatal assertions, because the calls below go through these tables and would crash on an
    // unfilled one.
    ASSERT_EQ(hv_upkeep_listops, &hv_cffl_upkeep_ops);
    ASSERT_EQ(hv_mjournal_ops, &hv_journal_mjournal_ops);
    ASSERT_EQ(hv_meta_mimo_ops, &hv_ns_meta_mimo_ops);
    EXPECT_EQ(hv_upkeep_ulog_ytxid(), 4242u);
    EXPECT_EQ(hv_upkeep_clog_oyrid(), 1000000u);
    EXPECT_EQ(hv_upkeep_clog_odyrid(), 1000000u);
    // Changing the log after the first reads shows that the id is fetched at each call and not
    // remembered.
    set_released(clog, 7);
    EXPECT_EQ(hv_upkeep_clog_oyrid(), 7u);
}

// Covers both ways a folder can be barred from refresh: lost+found and the orphanage carry no flag
// here and are known by being the special folders, while the others also carry a flag.
TEST_F(UpkeepTest, UnrefreshableFoldersAreNeverQueued)
{
    hv_fbuf_t *local = mk(root, "local", 20, HV_FB_LOCAL);
    hv_fbuf_t *pseudo = mk(root, "pseudo", 21, HV_FB_PSEUDO);
    hv_fbuf_t *never = mk(root, "never", 22, HV_FB_NEVER_REFRESH);
    for (hv_fbuf_t *fb : {lf, orphan, purg, local, pseudo, never}) {
        SCOPED_TRACE(fb->fb_path);
        // A non-zero time, since marking a folder stale sets it to 0 and would otherwise leave no
        // trace.
        fb->fb_rtime = {1000, 0};
        hv_fbuf_t *h = get(fb);
        ASSERT_EQ(h, fb);
        // All six folders log the same text, so the count is compared before and after. The
        // marking and the explicit queueing together add one message.
        size_t before = log.count("Attempt to queue un-refreshable folder for refresh");
        hv_fbuf_mark_stale(h);
        hv_que_refresh_byfbuf(h);
        put(h);
        EXPECT_EQ(log.count("Attempt to queue un-refreshable folder for refresh"), before + 1);
        EXPECT_EQ(fb->fb_rtime.tv_sec, 1000);
        EXPECT_FALSE(fb->fb_flags & HV_FB_REFRESH_QUEUED);
    }
    EXPECT_EQ(ov_tpool_queued(hv_cffl_tpool), 0u);
}

TEST_F(UpkeepTest, SecondQueueingLogsAlreadyBeingUpdated)
{
    hv_fbuf_t *h = get(f);
    // Marking the folder stale already queues its refresh, so the explicit call below is the
    // second attempt. It finds the flag set, logs, and adds no job: one stays queued.
    hv_fbuf_mark_stale(h);
    hv_que_refresh_byfbuf(h);
    put(h);
    EXPECT_EQ(f->fb_rtime.tv_sec, 0);
    EXPECT_TRUE(f->fb_flags & HV_FB_REFRESH_QUEUED);
    EXPECT_TRUE(log.has(idtext(f->fb_fid) + ":f already being updated flag 0x1"));
    EXPECT_EQ(ov_tpool_queued(hv_cffl_tpool), 1u);
    // The job runs once the pool does; the update ends by clearing the flag.
    ov_tpool_resume(hv_cffl_tpool);
    // The flag is cleared on a pool thread, so the check polls an atomic load instead of reading
    // once.
    EXPECT_TRUE(eventually([&] { return !(f->fb_flags.load() & HV_FB_REFRESH_QUEUED); }));
}

TEST_F(UpkeepTest, RefusedRefreshDoesNotLeaveTheFolderQueued)
{
    ov_tpool_t *pool = hv_cffl_tpool;
    // Without a pool the job can't be queued. The flag must then be taken back, or later attempts
    // would see the folder as already being updated and it would never be refreshed.
    hv_cffl_tpool = nullptr;
    hv_fbuf_t *h = get(f);
    hv_que_refresh_byfbuf(h);
    put(h);
    // Restored before anything else, as the second attempt and TearDown both reach the pool
    // through this global.
    hv_cffl_tpool = pool;
    EXPECT_FALSE(f->fb_flags & HV_FB_REFRESH_QUEUED);
    // The same folder is accepted once the pool is back, which proves that the refusal left
    // nothing behind.
    h = get(f);
    hv_que_refresh_byfbuf(h);
    put(h);
    EXPECT_TRUE(f->fb_flags & HV_FB_REFRESH_QUEUED);
    EXPECT_EQ(ov_tpool_queued(hv_cffl_tpool), 1u);
}

// Completes change 5 while change 7 is still pending on the folder. With a list 61 seconds old the
// folder is marked stale and queued at once; at 59 seconds the refresh is put off through the
// delayed flag, and the time stays as it was.
TEST_F(UpkeepTest, PushCompletionMarksStaleOrDelays)
{
    hv_mimo_t *m = add_mimo(f, 5);
    add_mimo(f, 7);  // a newer pending change
    struct Case {
        ov_s64 age;
        bool stale;
    } cases[] = {{61, true}, {59, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.age);
        f->fb_rtime = {now_s() - c.age, 0};
        // The first case leaves the folder queued, and the paused pool won't clear that. Without
        // this reset the second case would fail on a leftover flag.
        f->fb_flags &= ~(HV_FB_REFRESH_QUEUED | HV_FB_DELAYED_REFRESH);
        hv_fbuf_t *h = get(f);
        hv_fbuf_mark_delref_stale(h, m);
        put(h);
        EXPECT_EQ(f->fb_rtime.tv_sec == 0, c.stale);
        EXPECT_EQ((f->fb_flags & HV_FB_REFRESH_QUEUED) != 0, c.stale);
        EXPECT_EQ((f->fb_flags & HV_FB_DELAYED_REFRESH) != 0, !c.stale);
    }
}

// The walk starts at the parent of the given folder, so the folder itself keeps its time.
TEST_F(UpkeepTest, AncestorsMarkedStaleUpToTheRoot)
{
    hv_fbuf_t *g = mk(f, "g", 13);
    for (hv_fbuf_t *fb : {root, p, f, g})
        fb->fb_rtime = {1000, 0};
    // The root has no ancestors: no time changes and nothing is queued.
    hv_mark_ancestors_stale(&root->fb_fid);
    for (hv_fbuf_t *fb : {root, p, f, g})
        EXPECT_EQ(fb->fb_rtime.tv_sec, 1000) << fb->fb_path;
    EXPECT_EQ(ov_tpool_queued(hv_cffl_tpool), 0u);
    // From /p/f/g the walk resets f, p and the root to 0 and leaves g at 1000.
    hv_mark_ancestors_stale(&g->fb_fid);
    EXPECT_EQ(g->fb_rtime.tv_sec, 1000);
    for (hv_fbuf_t *fb : {root, p, f})
        EXPECT_EQ(fb->fb_rtime.tv_sec, 0) << fb->fb_path;
}

TEST_F(UpkeepTest, RefreshJobOfDeletedFolderOnlyLogs)
{
    cfs_id_t gone = local_id(999);
    // The job gets its id as an ov_malloc'ed copy and the test does not free it afterwards. Here
    // the job function is called directly, so its messages are there when it returns.
    auto *arg = static_cast<cfs_id_t *>(ov_malloc(sizeof(cfs_id_t)));
    *arg = gone;
    hv_refresh_cffl(arg, nullptr, nullptr);
    EXPECT_TRUE(log.has("fid " + idtext(gone) + ": deleted while in refresh queue"));

    // This time the buffer still exists but is marked deleted, so the message carries its path as
    // well. The first case had no buffer and could name just the id.
    hv_fbuf_t *d = mk(root, "d", 30, HV_FB_USER_DELETED | HV_FB_REFRESH_QUEUED);
    arg = static_cast<cfs_id_t *>(ov_malloc(sizeof(cfs_id_t)));
    *arg = d->fb_fid;
    hv_refresh_cffl(arg, nullptr, nullptr);
    EXPECT_TRUE(log.has("fid " + idtext(d->fb_fid) + ":/d deleted while in refresh queue"));
    // The job returns early for a deleted folder, without the flag clearing that ends a normal
    // update.
    EXPECT_TRUE(d->fb_flags & HV_FB_REFRESH_QUEUED);
}

// ---- orphanage -------------------------------------------------------------

TEST_F(UpkeepTest, OrphaningMovesTheDirectoryAndRecordsTheParent)
{
    // Taken before the move because the folder is named by its id text inside the orphanage, and
    // the same text appears in the log messages.
    const std::string n = idtext(f->fb_fid);
    const ov_u32 pn = p->fb_nlink, on = orphan->fb_nlink;
    ASSERT_EQ(hv_orphan_folder(&f->fb_fid, 0), 0) << log.text();
    EXPECT_FALSE(exists(md("/p/f")));
    const std::string dir = md("/orphanage/" + n);
    ASSERT_TRUE(exists(dir));
    // The expected record is 32 bytes: a leading 1 padded to eight bytes, the 16 bytes of the old
    // parent's id, then the user log's id 4242 in little-endian order.
    std::vector<ov_u8> want = {1, 0, 0, 0, 0, 0, 0, 0};
    want.insert(want.end(), p->fb_fid.id, p->fb_fid.id + 16);
    auto y = le64(4242);
    want.insert(want.end(), y.begin(), y.end());
    EXPECT_EQ(xattr_of(dir, HV_XATTR_OPARENT), want);
    EXPECT_TRUE(f->fb_flags & HV_FB_ORPHANED);
    // The name is now the id text, so two orphans that shared a name don't collide in the
    // orphanage.
    EXPECT_STREQ(f->fb_path, n.c_str());
    EXPECT_EQ(f->fb_parent, orphan);
    EXPECT_EQ(p->fb_nlink, pn - 1);
    EXPECT_EQ(orphan->fb_nlink, on + 1);
    EXPECT_TRUE(log.has("Folder /p/f:" + n + " orphan-ed successfully"));

    // Orphaning a folder twice succeeds without doing anything: it logs, and the orphanage's link
    // count does not rise again.
    ASSERT_EQ(hv_orphan_folder(&f->fb_fid, HV_LK_ORPHANED), 0);
    EXPECT_TRUE(log.has("Folder /orphanage/" + n + ":" + n + " already in orphanage"));
    EXPECT_EQ(orphan->fb_nlink, on + 1);

    // Reclaimed under a long name, which the buffer keeps on the heap.
    const std::string longname(170, 'r');
    ASSERT_EQ(hv_reclaim_folder(&f->fb_fid, ("/orphanage/" + n).c_str(), ("/p/" + longname).c_str(),
                                longname.c_str()),
              0)
        << log.text();
    EXPECT_TRUE(f->fb_flags & HV_FB_HEAPNAME);
    EXPECT_EQ(std::string(f->fb_path), longname);
    // The path no longer points into the buffer's built-in name area, which confirms that the 170
    // characters live in a separate block.
    EXPECT_NE(f->fb_path, f->fb_patharea);
    EXPECT_FALSE(f->fb_flags & HV_FB_ORPHANED);
    EXPECT_EQ(f->fb_parent, p);
    EXPECT_TRUE(exists(md("/p/" + longname)));
    // Orphaning took one link from p and reclaiming gave it back, so the count is where it
    // started.
    EXPECT_EQ(p->fb_nlink, pn);
}

// A pseudo folder has to be given a real directory before it can be orphaned. If that step fails,
// its error is returned and the folder stays under its parent, in memory and on disk.
TEST_F(UpkeepTest, PseudoFolderThatCannotBeMaterialisedStays)
{
    hv_fbuf_t *ps = mk(p, "ps", 40, HV_FB_PSEUDO);
    // A directory in the way that the staged folder cannot replace.
    std::ofstream(md("/p/ps/in-the-way")) << "x";
    // A directory can't be renamed over one that isn't empty; the file written above is what
    // brings about ENOTEMPTY.
    EXPECT_EQ(hv_orphan_folder(&ps->fb_fid, 0), ENOTEMPTY);
    EXPECT_TRUE(log.has("Failed to materialize folder being orphaned /p/ps."));
    EXPECT_EQ(ps->fb_parent, p);
    EXPECT_TRUE(exists(md("/p/ps")));
}

// ---- purgatory -------------------------------------------------------------

class PurgatoryTest : public UpkeepTest {
protected:
    void SetUp() override
    {
        // The base SetUp assigns host table entries of its own, so the lookup through the test
        // server is installed after it.
        UpkeepTest::SetUp();
        srv = cloudsrv::StartForClient();
        ASSERT_TRUE(srv);
        host.use_cloud_fid_lookup(srv->BaseURL());
    }
    // The base TearDown drains the pools, and those jobs may still ask the cloud about a folder,
    // so the server has to outlive it.
    void TearDown() override
    {
        UpkeepTest::TearDown();
        srv.reset();
    }
    hvtest::TestHost host;
    std::unique_ptr<cloudsrv::CloudServer> srv;
};

TEST_F(PurgatoryTest, OrphanGoneFromTheCloudMovesToThePurgatory)
{
    const std::string n = idtext(f->fb_fid);
    ASSERT_EQ(hv_orphan_folder(&f->fb_fid, 0), 0);
    // Raised after the orphaning, so the deletion record must show the id current at the move and
    // not the earlier 4242. Its eight bytes all differ, which would expose a wrong byte order.
    set_journaled(ulog, 0x0102030405060708ULL);
    ASSERT_EQ(hv_move_to_purgatory(&f->fb_fid, &oid), 0) << log.text();
    const std::string dir = md("/purgatory/" + n);
    ASSERT_TRUE(exists(dir));
    // The expected record is 24 bytes: a leading 1 padded to eight bytes, the log's id, and the
    // largest signed 64-bit value in the last eight.
    std::vector<ov_u8> want = {1, 0, 0, 0, 0, 0, 0, 0};
    auto y = le64(0x0102030405060708ULL);
    want.insert(want.end(), y.begin(), y.end());
    auto u = le64(0x7fffffffffffffffULL);
    want.insert(want.end(), u.begin(), u.end());
    EXPECT_EQ(xattr_of(dir, HV_XATTR_DELTXID), want);
    EXPECT_TRUE(f->fb_flags & HV_FB_PURGATORY);
    EXPECT_FALSE(f->fb_flags & HV_FB_ORPHANED);
    EXPECT_EQ(f->fb_parent, purg);
    // The copy kept in the buffer has to agree with the attribute on disk.
    EXPECT_EQ(f->fb_delxattr.del_txid, 0x0102030405060708ULL);
}

TEST_F(PurgatoryTest, OrphanTheCloudStillHasStays)
{
    auto made = srv->store().MakeFolder("/keep");
    ASSERT_EQ(made.status, 201);
    cfs_id_t kid;
    // The local folder takes the id the server gave out, so that the lookup by id finds the
    // cloud's folder.
    ASSERT_EQ(ov_uuid_parse(made.node.id.c_str(), kid.id), 0) << made.node.id;
    hv_fbuf_t *k = mk(p, "keep", 50, 0, &kid);
    ASSERT_EQ(hv_orphan_folder(&kid, 0), 0);
    // The refused move leaves both the buffer's parent and the directory unchanged.
    EXPECT_EQ(hv_move_to_purgatory(&kid, &oid), ENOTEMPTY);
    EXPECT_TRUE(log.has("to purgatory for reason 3"));
    EXPECT_EQ(k->fb_parent, orphan);
    EXPECT_TRUE(exists(md("/orphanage/" + idtext(kid))));
    // The orphanage pass leaves it too and says so.
    hv_orphanage_scan();
    EXPECT_TRUE(log.has("Folders of " + idtext(kid) + " still in orphanage"));
}

TEST_F(PurgatoryTest, ProcessorWaitsForReleaseAndReferencesThenPurges)
{
    // Two conditions hold a purge back, and they are tried one at a time: the deletion's id must
    // have been released by the change log, and no SMB reference may remain.
    const std::string n = idtext(f->fb_fid);
    hv_fbuf_t *sub = mk(f, "sub", 14);
    const std::string sn = idtext(sub->fb_fid);
    // Their ids, kept here: once purged, the buffers are gone.
    const cfs_id_t fid = f->fb_fid, sid = sub->fb_fid;
    // Both directories hold a leftover file, so the purge has to clear contents and can't just
    // remove empty directories.
    std::ofstream(md("/p/f/sub/.DS_Store")) << "x";
    std::ofstream(md("/p/f/cffl")) << "list";
    ASSERT_EQ(hv_orphan_folder(&f->fb_fid, 0), 0);
    // The orphanage pass moves the subfolder first, then the folder.
    hv_orphanage_scan();
    ASSERT_TRUE(exists(md("/purgatory/" + n))) << log.text();
    ASSERT_TRUE(exists(md("/purgatory/" + sn)));

    // The deletion was recorded at 4242, so a released id of 4241 falls one short and nothing is
    // queued.
    set_released(clog, 4241);  // below the deletion's id
    hv_purgatory_scan();
    EXPECT_FALSE(log.has("Enqueue folder " + n + " for delete"));
    // Reaching the deletion's own id is enough for the release condition; from here the reference
    // alone blocks the purge.
    set_released(clog, 4242);
    f->fb_smbrefcnt = 1;
    hv_purgatory_scan();
    EXPECT_FALSE(log.has("Enqueue folder " + n + " for delete"));
    f->fb_smbrefcnt = 0;

    // The processor itself, woken through its pool.
    ASSERT_EQ(ov_queue_work(hv_purge_tpool, nullptr, hv_purgatory_processor, nullptr), 0);
    ov_tpool_resume(hv_purge_tpool);
    EXPECT_TRUE(eventually([&] {
        wake(hv_purge_tpool);
        return !exists(md("/purgatory/" + n)) && !exists(md("/purgatory/" + sn));
    })) << log.text();
    EXPECT_TRUE(log.has("Enqueue folder " + n + " for delete"));
    hv_fbinfo_t info;
    // The directories go before the buffers are known to be gone, so this is a second wait. It
    // looks up the saved id copies, as the buffers can't be read any more.
    EXPECT_TRUE(eventually([&] {
        return !hv_getfbinfo_byfid(&fid, &info, 0x6) && !hv_getfbinfo_byfid(&sid, &info, 0x6);
    }));
}

// A purge whose walk stops (a subfolder still referenced) gives its folder
// back to the purgatory processor, which queues it again once the reference
// is gone.
TEST_F(PurgatoryTest, APurgeStoppedByItsWalkIsQueuedAgainLater)
{
    const std::string n = idtext(f->fb_fid);
    hv_fbuf_t *sub = mk(f, "sub", 14);
    const cfs_id_t fid = f->fb_fid;
    ASSERT_EQ(hv_orphan_folder(&f->fb_fid, 0), 0);
    // Moves f directly and not by an orphanage pass, which would take the subfolder out first.
    // Here sub stays inside f, where the purge's walk meets it.
    ASSERT_EQ(hv_move_to_purgatory(&f->fb_fid, &oid), 0) << log.text();
    ASSERT_TRUE(exists(md("/purgatory/" + n + "/sub")));
    sub->fb_smbrefcnt = 1;
    // The purge as its job runs it, the folder marked as the processor marks
    // it when it queues the job.
    f->fb_flags |= HV_FB_PURGE_QUEUED;
    EXPECT_EQ(hv_purge_folder(&fid), ENOTEMPTY);
    EXPECT_TRUE(exists(md("/purgatory/" + n + "/sub")));
    // The stopped purge has to clear this flag itself. If it stayed set, the scan would take the
    // folder as already queued and never try again.
    EXPECT_FALSE(f->fb_flags & HV_FB_PURGE_QUEUED);
    sub->fb_smbrefcnt = 0;
    // The released id is still 1000000, above the deletion's 4242, so with the reference gone
    // nothing holds the folder back.
    hv_purgatory_scan();
    EXPECT_EQ(log.count("Enqueue folder " + n + " for delete"), 1u);
    EXPECT_TRUE(f->fb_flags & HV_FB_PURGE_QUEUED);
    // The queued purge finishes the job.
    ov_tpool_resume(hv_purge_tpool);
    EXPECT_TRUE(eventually([&] { return !exists(md("/purgatory/" + n)); })) << log.text();
}

TEST_F(PurgatoryTest, OrphanageProcessorMovesOrphansWhenWoken)
{
    const std::string n = idtext(f->fb_fid);
    ASSERT_EQ(hv_orphan_folder(&f->fb_fid, 0), 0);
    ASSERT_EQ(ov_queue_work(hv_orphan_tpool, nullptr, hv_orphanage_processor, nullptr), 0);
    ov_tpool_resume(hv_orphan_tpool);
    const std::string moved = "Moved folder /orphanage/" + n + ":" + n + " to purgatory";
    // The processor works when woken, so the wake is repeated until its message shows up.
    EXPECT_TRUE(eventually([&] {
        wake(hv_orphan_tpool);
        return log.has(moved);
    })) << log.text();
    EXPECT_TRUE(exists(md("/purgatory/" + n)));
    EXPECT_TRUE(log.has("Starting the ORPHANAGE processor."));
    // Paused, it only says so.
    ov_tpool_pause(hv_orphan_tpool);
    EXPECT_TRUE(eventually([&] {
        wake(hv_orphan_tpool);
        return log.has("Pausing orphanage processor");
    }));
}

using UpkeepDeathTest = UpkeepTest;

// In the purge context a missing buffer breaks an invariant, so the process aborts instead of
// returning an error. The expected text is a regular expression, hence the escaped parentheses.
// GoogleTest runs suites whose names end in DeathTest ahead of the others.
TEST_F(UpkeepDeathTest, PurgeOfAFolderWithoutBufferIsFatal)
{
    EXPECT_DEATH(hv_evict_fbuf("/purgatory/none", HV_DESTROY_FBUF_PURGE_CTX, nullptr),
                 "\\(\\(destroy_ctx != HV_DESTROY_FBUF_PURGE_CTX\\)\\)");
}

TEST_F(UpkeepTest, DeltxidOfEightBytesIsTheOlderForm)
{
    const std::string dir = md("/p/f");
    hv_delxattr_t dx;
    ov_u64 old = 77;
    // The older form holds the transaction id alone, so the reader has to supply 0 for the user
    // id.
    ASSERT_EQ(::setxattr(dir.c_str(), HV_XATTR_DELTXID, &old, 8, 0), 0);
    ASSERT_EQ(hv_read_delxattr(dir.c_str(), &dx), 0);
    EXPECT_EQ(dx.del_txid, 77u);
    EXPECT_EQ(dx.del_userid, 0u);
    // The full form, with a leading 1, then transaction id 88 and user id 99. Setting it with
    // flags 0 replaces the older value.
    hv_delxattr_t full = {1, 0, 88, 99};
    ASSERT_EQ(::setxattr(dir.c_str(), HV_XATTR_DELTXID, &full, sizeof(full), 0), 0);
    ASSERT_EQ(hv_read_delxattr(dir.c_str(), &dx), 0);
    EXPECT_EQ(dx.del_txid, 88u);
    EXPECT_EQ(dx.del_userid, 99u);
    // Twelve bytes match neither form, and the reader rejects them instead of using a partial
    // record.
    ASSERT_EQ(::setxattr(dir.c_str(), HV_XATTR_DELTXID, &full, 12, 0), 0);
    EXPECT_EQ(hv_read_delxattr(dir.c_str(), &dx), EINVAL);
}

// ---- eviction --------------------------------------------------------------

TEST_F(UpkeepTest, OldUnusedFolderIsEvictedOnce)
{
    const std::string n = idtext(f->fb_fid);
    // A copy, because the buffer and its id are gone once the eviction succeeds.
    cfs_id_t id = f->fb_fid;
    // The limit is 7776000 seconds, which is 90 days of 86400 seconds; this folder is one second
    // past it.
    f->fb_cfatime = {now_s() - 7776001, 0};
    ASSERT_EQ(hv_evict_cache(&id), 0) << log.text();
    EXPECT_TRUE(log.has("Evicted folder /p/f:" + n + " from MDFS."));
    // Eviction renames the directory into the stage and leaves the deleting to the stage cleaner.
    // The counters already change here.
    EXPECT_TRUE(exists(md("/evict_stage/" + n)));
    EXPECT_FALSE(exists(md("/p/f")));
    hv_fbinfo_t info;
    EXPECT_EQ(hv_getfbinfo_byfid(&id, &info, 0x6), nullptr);
    EXPECT_EQ(hv_mdstat_global.st_nfolder.load(), nfolder0 - 1);
    EXPECT_EQ(hv_mdstat_global.st_nevicted.load(), nevicted0 + 1);
    // The evicted folder was the sole child of p, so its link count drops to zero.
    EXPECT_EQ(p->fb_nlink, 0u);
}

// One case for each reason to refuse: f is 1000 seconds too young, top lies directly under the
// root, withsub has a subfolder, smb is open and mimo has a pending change. The last two also get
// a refresh queued.
TEST_F(UpkeepTest, EvictionRefusals)
{
    hv_fbuf_t *top = mk(root, "top", 60);
    hv_fbuf_t *withsub = mk(p, "withsub", 61);
    mk(withsub, "child", 62);
    hv_fbuf_t *smb = mk(p, "smb", 63);
    smb->fb_smbrefcnt = 1;
    hv_fbuf_t *mimo = mk(p, "mimo", 64);
    add_mimo(mimo, 3);
    struct Case {
        hv_fbuf_t *fb;
        ov_s64 age;
        bool refresh;
    } cases[] = {{f, 7775000, false},
                 {top, 7776001, false},
                 {withsub, 7776001, false},
                 {smb, 7776001, true},
                 {mimo, 7776001, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fb->fb_path);
        c.fb->fb_cfatime = {now_s() - c.age, 0};
        // Set as if the job had been queued normally. A refusal must clear it, or the folder could
        // not be queued for eviction again.
        c.fb->fb_flags |= HV_FB_EVICT_QUEUED;
        cfs_id_t id = c.fb->fb_fid;
        EXPECT_EQ(hv_evict_cache(&id), EINVAL);
        hv_fbinfo_t info;
        EXPECT_NE(hv_getfbinfo_byfid(&id, &info, 0x6), nullptr);
        EXPECT_FALSE(c.fb->fb_flags & HV_FB_EVICT_QUEUED);
        EXPECT_EQ((c.fb->fb_flags & HV_FB_REFRESH_QUEUED) != 0, c.refresh);
    }
    EXPECT_TRUE(log.has("as MIMO count is not zero"));
    EXPECT_TRUE(log.has("as it has smb open refcnt"));
    EXPECT_EQ(hv_mdstat_global.st_nevicted.load(), nevicted0);
}

TEST_F(UpkeepTest, EvictionAgeBoundary)
{
    // The check takes the time as an argument, so a fixed value tests the exact boundary without
    // the clock moving.
    const ov_s64 now = 100000000;
    hv_fbuf_t *h = get(f);
    // An age of exactly 7776000 seconds is not enough; one second more is.
    h->fb_cfatime = {now - 7776000, 0};
    EXPECT_FALSE(hv_fb_evictable(h, now, 7776000, 1));
    h->fb_cfatime = {now - 7776001, 0};
    EXPECT_TRUE(hv_fb_evictable(h, now, 7776000, 1));
    // The last argument is compared with the folder's own transaction id: with 5 on the folder, 4
    // refuses the eviction and 5 allows it.
    h->fb_cdtxid = 5;
    EXPECT_FALSE(hv_fb_evictable(h, now, 7776000, 4));
    EXPECT_TRUE(hv_fb_evictable(h, now, 7776000, 5));
    // An access time in the future counts as older than any age.
    h->fb_cfatime = {now + 10, 0};
    EXPECT_TRUE(hv_fb_evictable(h, now, 7776000, 5));
    put(h);
}

TEST_F(UpkeepTest, QueueingEvictionTwiceQueuesOneJob)
{
    // Paused so that the first job can't run and clear the flag before the second call.
    ov_tpool_pause(hv_evict_tpool);
    hv_fbuf_t *h = get(f);
    hv_que_fbuf_eviction(h);
    hv_que_fbuf_eviction(h);
    put(h);
    EXPECT_EQ(log.count("fbuf already queued for eviction"), 1u);
    EXPECT_EQ(ov_tpool_queued(hv_evict_tpool), 1u);
    // A refresh is not queued over a queued eviction.
    h = get(f);
    hv_que_refresh_byfbuf(h);
    put(h);
    EXPECT_FALSE(f->fb_flags & HV_FB_REFRESH_QUEUED);
}

TEST_F(UpkeepTest, StageCleanerRemovesStagedFoldersAndTheirListSize)
{
    // Put into the stage by hand, without a folder buffer, so what the test sees is the cleaner's
    // work alone.
    const std::string staged = md("/evict_stage/x");
    ASSERT_EQ(::mkdir(staged.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((staged + "/inner").c_str(), 0700), 0);
    // The list file is 1000 bytes long, and its size has to come off the global total: 5000
    // becomes 4000.
    std::ofstream(staged + "/cffl") << std::string(1000, 'c');
    std::ofstream(staged + "/.DS_Store") << "x";
    std::ofstream(staged + "/inner/.DS_Store") << "x";
    hv_mdstat_global.st_cffl_size.store(5000);
    const ov_u64 nf = hv_mdstat_global.st_nfolder.load();
    ASSERT_EQ(ov_queue_work(hv_evict_tpool, nullptr, hv_eviction_processor, nullptr), 0);
    EXPECT_TRUE(eventually([&] {
        wake(hv_evict_tpool);
        return !exists(staged);
    }));
    EXPECT_EQ(hv_mdstat_global.st_cffl_size.load(), 4000u);
    // Neither counter moves, because eviction already accounts for a folder when it is staged;
    // counting again here would count it twice.
    EXPECT_EQ(hv_mdstat_global.st_nfolder.load(), nf);
    EXPECT_EQ(hv_mdstat_global.st_nevicted.load(), nevicted0);
}

// ---- scheduler -------------------------------------------------------------

class SchedulerTest : public UpkeepTest {
protected:
    // A folder takes a new name in its parent, as a rename by id moves its
    // buffer; the rename record holds every bucket and buffer touched.
    static void relink(hv_fbuf_t *fb, const char *name) NO_THREAD_SAFETY_ANALYSIS
    {
        // The buffer leaves its bucket before the name changes and goes back afterwards, so nobody
        // walking the bucket meets it with its name half changed. The caller must hold the rename
        // record.
        hv_fbremove_from_pbkt(fb, fb->fb_pbkt);
        ASSERT_EQ(hv_fbuf_rename_path(fb, nullptr, name), 0);
        hv_fbadd2pbkt(fb, fb->fb_pbkt);
    }
    // One sweep of the bucket of `fb`, as an iteration sweeps it.
    std::pair<int, int> sweep(hv_fbuf_t *fb, int check_eviction)
    {
        // Returns the number of refreshes scheduled and then the number of evictions. The bucket
        // lock is held shared for the whole sweep, as the chain must not change under it.
        hv_path_bkt_t *b = fb->fb_pbkt;
        int s = 0, i = 0;
        ov_rwlock_shared(&b->hv_rwlock);
        hv_refresh_fbufs_bkt(b, check_eviction, &s, &i);
        ov_rwunlock(&b->hv_rwlock);
        return {s, i};
    }
};

TEST_F(SchedulerTest, RefreshOfFoldersInUse)
{
    const ov_s64 now = now_s();
    // Used 100 seconds ago with a list 121 seconds old: recent enough in use and old enough in
    // content to be refreshed.
    f->fb_atime = {now - 100, 0};
    f->fb_rtime = {now - 121, 0};
    EXPECT_EQ(sweep(f, 0).first, 1);
    EXPECT_TRUE(f->fb_flags & HV_FB_SCHED_REFRESH);
    EXPECT_TRUE(f->fb_flags & HV_FB_REFRESH_QUEUED);

    // The list is far older here, but the last use was 121 seconds ago, so the folder counts as
    // idle and is left alone.
    hv_fbuf_t *idle = mk(p, "idle", 70);
    idle->fb_atime = {now - 121, 0};
    idle->fb_rtime = {1, 0};
    EXPECT_EQ(sweep(idle, 0).first, 0);
    EXPECT_FALSE(idle->fb_flags & HV_FB_REFRESH_QUEUED);

    // Not used for 1000 seconds, so normal use gives no reason to refresh. With a list 61 seconds
    // old, it is the delayed flag that makes the difference; the sweep acts on it and clears it.
    hv_fbuf_t *busy = mk(p, "busy", 71);
    add_mimo(busy, 9);
    busy->fb_atime = {now - 1000, 0};
    busy->fb_rtime = {now - 61, 0};
    EXPECT_EQ(sweep(busy, 0).first, 0);
    busy->fb_flags |= HV_FB_DELAYED_REFRESH;
    EXPECT_EQ(sweep(busy, 0).first, 1);
    EXPECT_FALSE(busy->fb_flags & HV_FB_DELAYED_REFRESH);
    EXPECT_TRUE(busy->fb_flags & HV_FB_REFRESH_QUEUED);
}

TEST_F(SchedulerTest, EvictionOnlyWhenCheckedAndWritable)
{
    // Old enough to evict from the start, so the results below depend just on the check argument
    // and the engine's mode.
    f->fb_cfatime = {now_s() - 7776001, 0};
    f->fb_atime = {1, 0};
    EXPECT_EQ(sweep(f, 0).second, 0);
    {
        ov::LockGuard g(&hv_gctx->hvt_lock);
        hv_gctx->hvt_health.hvh_opmode = HV_OPMODE_RDONLY;
    }
    EXPECT_EQ(sweep(f, 1).second, 0);
    {
        ov::LockGuard g(&hv_gctx->hvt_lock);
        hv_gctx->hvt_health.hvh_opmode = HV_OPMODE_READY;
    }
    // Holds the job back so that the queued flag can still be read after the sweep.
    ov_tpool_pause(hv_evict_tpool);
    EXPECT_EQ(sweep(f, 1).second, 1);
    EXPECT_TRUE(f->fb_flags & HV_FB_EVICT_QUEUED);
    EXPECT_TRUE(log.has("Scheduled eviction for f:" + idtext(f->fb_fid)));
}

TEST_F(SchedulerTest, IterationsPausesAndEvictionChecks)
{
    {
        ov::LockGuard g(&hv_gctx->hvt_ev_info_lock);
        // Set so long that just the first iteration is due for an eviction check; the second must
        // report 0.
        hv_gctx->hvt_ev_info.hve_check_interval = 1000000;
    }
    const ov_u64 si0 = iterations();
    ASSERT_EQ(ov_queue_work(hv_sched_tpool, nullptr, hv_scheduler, nullptr), 0);
    // An iteration logs the counter as it stood at its start, so the first one carries the value
    // read before queueing.
    ASSERT_TRUE(eventually([&] { return log.has("Scheduler iteration: " + std::to_string(si0)); }));
    EXPECT_TRUE(log.has("Refreshing buckets, check_eviction: 1 iteration: " + std::to_string(si0)));
    const std::string second = "Scheduler iteration: " + std::to_string(si0 + 1);
    ASSERT_TRUE(eventually([&] {
        wake(hv_sched_tpool);
        return log.has(second);
    }));
    EXPECT_TRUE(
        log.has("Refreshing buckets, check_eviction: 0 iteration: " + std::to_string(si0 + 1)));

    ov_tpool_pause(hv_sched_tpool);
    ASSERT_TRUE(eventually([&] {
        wake(hv_sched_tpool);
        return log.has("Scheduler paused.");
    }));
    // Read once the scheduler has reported the pause, so the value can't move because of an
    // iteration still under way.
    const ov_u64 paused_at = iterations();
    wake(hv_sched_tpool);
    // The second message proves that the scheduler came round again; the unchanged counter then
    // shows that it did no iteration.
    ASSERT_TRUE(eventually([&] { return log.count("Scheduler paused.") >= 2; }));
    EXPECT_EQ(iterations(), paused_at);
    {
        ov::LockGuard g(&hv_gctx->hvt_ev_info_lock);
        // An interval of 0 makes the eviction check due at once, so the first iteration after the
        // pause reports 1.
        hv_gctx->hvt_ev_info.hve_check_interval = 0;
    }
    ov_tpool_resume(hv_sched_tpool);
    EXPECT_TRUE(eventually([&] { return iterations() > paused_at; }));
    EXPECT_TRUE(
        log.has("Refreshing buckets, check_eviction: 1 iteration: " + std::to_string(paused_at)));
}

// The scheduler sweeps, with eviction checks, the subfolders of a folder that
// another thread keeps renaming between two long names (each in a heap block
// the rename frees) and giving new ids, while others mark the subfolders'
// ancestors stale, describe them to message-server clients and list them:
// every read of the parent's name or id is one its writers exclude.
TEST_F(SchedulerTest, SweepsBesideRenamesAndIdChangesOfAParent)
{
    const std::string names[2] = {std::string(200, 'a'), std::string(200, 'b')};
    const cfs_id_t ids[2] = {local_id(80), local_id(81)};
    hv_fbuf_t *mid = mk(p, names[0].c_str(), 80, 0, &ids[0]);
    ASSERT_NE(mid, nullptr);
    std::vector<cfs_id_t> kids;
    const ov_s64 now = now_s();
    for (int i = 0; i < 8; i++) {
        hv_fbuf_t *k = mk(mid, ("k" + std::to_string(i)).c_str(), 90 + i);
        ASSERT_NE(k, nullptr);
        // Used and refreshed just now, so their ages alone give the sweeps no reason to queue
        // refreshes.
        k->fb_atime = k->fb_rtime = {now, 0};
        kids.push_back(k->fb_fid);
    }
    {
        ov::LockGuard g(&hv_gctx->hvt_ev_info_lock);
        hv_gctx->hvt_ev_info.hve_check_interval = 0;  // every iteration checks eviction
    }
    const ov_u64 si0 = iterations();
    ASSERT_EQ(ov_queue_work(hv_sched_tpool, nullptr, hv_scheduler, nullptr), 0);
    std::atomic<bool> done{false};
    std::atomic<int> renames{0}, id_changes{0};
    std::vector<std::thread> ts;
    ts.emplace_back([&] {
        const cfs_id_t pid = p->fb_fid;
        // Tracks which of the two ids the folder has now. It moves on after a successful id change
        // and not otherwise, so the next lookup uses an id that exists.
        int cur = 0;
        // Long enough for the scheduler to sweep many times meanwhile.
        for (int k = 0; k < 2000 && (k < 200 || iterations() < si0 + 20); k++) {
            const int next = 1 - cur;
            if (k % 2 == 0) {
                // Alternates the target name: round 0 takes names[1], round 2 takes names[0], and
                // so on.
                const char *to = names[(k / 2 + 1) % 2].c_str();
                hv_rename_lock_t lk;
                if (hv_rename_lock_byfid(&ids[cur], &pid, &pid, to, 0, &lk, __FILE__, __LINE__) ==
                    0) {
                    // The name may change only while the rename record is held; if the lock is
                    // refused, the round is skipped and not counted.
                    relink(lk.re_fb, to);
                    hv_rename_unlock(&lk);
                    renames++;
                }
            } else {
                hv_pcfb_lock_t lk;
                if (hv_pcfb_lock_byfids(&pid, &ids[cur], &ids[next], &lk, __FILE__, __LINE__) ==
                    0) {
                    // The new id becomes visible under the parent and child lock, before the
                    // record is released and cur follows.
                    hv_fbupdate_fid(&lk);
                    hv_pcfb_unlock(&lk);
                    cur = next;
                    id_changes++;
                }
            }
        }
        // Ends the three other threads, which loop for as long as the renaming goes on.
        done = true;
    });
    ts.emplace_back([&] {
        while (!done)
            wake(hv_sched_tpool);
    });
    ts.emplace_back([&] {
        for (size_t k = 0; !done; k++)
            hv_mark_ancestors_stale(&kids[k % kids.size()]);
    });
    ts.emplace_back([&] {
        for (size_t k = 0; !done; k++) {
            // The lookup may come back empty during the changes; then the thread goes on to the
            // next subfolder.
            hv_fbuf_t *h =
                hv_getfb_byfid(&kids[k % kids.size()], 1, nullptr, 0x6, __FILE__, __LINE__);
            if (!h)
                continue;
            hvvfso_t fso{};
            hv_fb2fso(&fso, h);
            hv_api_list_res_t lsr{};
            (void)hv_list_folder(h, &lsr, "/p/k", nullptr);
            // The list is released in each round and the reference given back last, since both
            // calls above use the buffer.
            hv_free_cffl(&lsr.hval_cffl);
            hv_putfb(h, __FILE__, __LINE__);
        }
    });
    // The counts are read after the joins, when no thread changes them any longer.
    for (auto &th : ts)
        th.join();
    EXPECT_GE(renames.load(), 100);
    EXPECT_GE(id_changes.load(), 100);
    EXPECT_GE(iterations(), si0 + 1);
    // Whatever the sweeps saw between two renames, they must not have queued the parent for
    // eviction.
    EXPECT_FALSE(mid->fb_flags & HV_FB_EVICT_QUEUED);
}

// ---- beside concurrent lookups and lock records -----------------------------

TEST_F(UpkeepTest, WorkersRunBesideLookupsAndLockRecords)
{
    std::vector<hv_fbuf_t *> folders;
    for (int i = 0; i < 16; i++)
        folders.push_back(mk(p, ("c" + std::to_string(i)).c_str(), 100 + i));
    for (hv_fbuf_t *fb : folders) {
        // In use now but with a very old list, so the sweeps have refreshes to schedule.
        fb->fb_atime = {now_s(), 0};
        fb->fb_rtime = {1, 0};
    }
    // Unlike in most tests here, the refresh jobs run alongside and update the same buffers.
    ov_tpool_resume(hv_cffl_tpool);
    ASSERT_EQ(ov_queue_work(hv_sched_tpool, nullptr, hv_scheduler, nullptr), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; t++)
        ts.emplace_back([&, t] {
            for (int k = 0; k < 300; k++) {
                // The offset sets the three threads on neighbouring folders, so they keep crossing
                // on the same 16 buffers.
                hv_fbuf_t *fb = folders[(k + t) % folders.size()];
                cfs_id_t id = fb->fb_fid;
                hv_fbuf_t *h = hv_getfb_byfid(&id, 1, nullptr, 0x6, __FILE__, __LINE__);
                if (h) {
                    // Snapshots read the refresh time under the name lock.
                    hv_nmlock(&h->fb_nmlock);
                    // Makes the folder look long unrefreshed again, so later sweeps still find
                    // work after a job has updated it.
                    h->fb_rtime = {1, 0};
                    hv_nmunlock(&h->fb_nmlock);
                    h->fb_atime = {now_s(), 0};
                    hv_putfb(h, __FILE__, __LINE__);
                }
                hv_rename_lock_t *lk = new hv_rename_lock_t;
                cfs_id_t pid = p->fb_fid;
                // The target is the folder's present name: the aim is to take and release the lock
                // record beside the workers, and nothing is renamed.
                if (hv_rename_lock_byfid(&id, &pid, &pid, fb->fb_path, 0, lk, __FILE__, __LINE__) ==
                    0)
                    hv_rename_unlock(lk);
                delete lk;
                hv_mark_ancestors_stale(&id);
            }
        });
    ts.emplace_back([&] {
        for (int k = 0; k < 50 && !stop; k++)
            wake(hv_sched_tpool);
    });
    for (auto &th : ts)
        th.join();
    stop = true;
    // At least one sweep must have scheduled a refresh in spite of the contention; further wakes
    // cover the case that none has by now.
    EXPECT_TRUE(eventually([&] {
        wake(hv_sched_tpool);
        return log.has("Scheduled refresh of");
    }));
}

}  // namespace
