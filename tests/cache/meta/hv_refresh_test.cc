// Folder lists from the cloud: caching folders along a path, refreshing a
// cached folder's list, the diff of two lists into orphan actions, the
// replay of a refresh a crash interrupted, and clash names. Listings come
// from the project's cloud test server through the test host.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cloudsrv/client_session.h"
#include "hv_cffl_api.h"
#include "hv_cffl_sync.h"
#include "hv_cfflimage.h"
#include "hv_cloudcache_fixture.h"
#include "hv_mimo.h"
#include "hv_pools.h"
#include "hv_testhost.h"
#include "hv_txn.h"
#include "hv_upkeep.h"
#include "hvclock/hvclock.h"
#include "ov_fault.h"
#include "ov_sys.h"

namespace {

namespace fs = std::filesystem;
using namespace hvmtest;

cfs_id_t local_id(ov_u64 n)
{
    cfs_id_t id;
    hv_cfs_create_local_id(&id, n);
    return id;
}

// A list's bytes with cf_atime (offset 112, 16 bytes) blanked.
std::string without_atime(std::string b)
{
    if (b.size() >= 128)
        b.replace(112, 16, 16, '\0');
    return b;
}

class RefreshTest : public CloudCacheTest {
protected:
    void SetUp() override
    {
        pause_refreshes = true;
        CloudCacheTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_NE(hv_gctx->hvt_hvgen, 0u);
    }

    std::vector<std::string> stage() const
    {
        std::vector<std::string> out;
        for (auto &e : fs::directory_iterator(hv_gctx->hvt_stage))
            out.push_back(e.path().filename());
        return out;
    }
    int refresh(const char *path, cfs_id_t *id)
    {
        cfs_cffl_t *cf = nullptr;
        int rc = hv_update_cffl_sync(path, id, &cf, &hv_mdstat_global);
        hv_free_cffl(&cf);
        return rc;
    }
    bool in_orphanage(const cfs_id_t &id)
    {
        hv_fbuf_t *fb = byid(id);
        return fb && fb->fb_parent == orphan && (fb->fb_flags & HV_FB_ORPHANED);
    }
};

// ---- caching ------------------------------------------------------------------

TEST_F(RefreshTest, CachingAPathCachesEachFolderFromItsOwnListing)
{
    mkdirs({"/a", "/a/b", "/a/b/c"});
    srv->ClearRequests();
    ASSERT_EQ(hv_create_cffl_bypath("/a/b/c"), 0) << log.text();
    EXPECT_EQ(listings(), 3u);
    for (const char *p : {"/a", "/a/b", "/a/b/c"}) {
        SCOPED_TRACE(p);
        EXPECT_TRUE(exists(md(std::string(p) + "/cffl")));
        EXPECT_FALSE(exists(md(std::string(p) + "/cffl.indiff")));
        hv_fbuf_t *fb = byid(cloud(p));
        ASSERT_NE(fb, nullptr);
        EXPECT_FALSE(fb->fb_flags & (HV_FB_REFRESH_QUEUED | HV_FB_REFRESHING));
        EXPECT_EQ(without_atime(slurp(md(std::string(p) + "/cffl"))),
                  without_atime(hvtest::LastListing(idtext(cloud(p)))));
    }
    EXPECT_EQ(byid(cloud("/a/b"))->fb_parent, byid(cloud("/a")));
    EXPECT_TRUE(stage().empty());
    struct stat st;
    ASSERT_EQ(::stat(md("/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The root under its placeholder id lists by path and takes the cloud's id.
    cfs_id_t id = hv_localroot_fid;
    ASSERT_EQ(refresh("/", &id), 0) << log.text();
    const cfs_id_t rid = parse(srv->store().RootId());
    EXPECT_EQ(hv_cfs_id_compare(&id, &rid), 0);
    EXPECT_EQ(byid(rid), root);
    EXPECT_EQ(byid(hv_localroot_fid), nullptr);
    EXPECT_TRUE(exists(md("/cffl")));
}

// A newly cached folder whose first diff could not persist its list opens
// to operations all the same, with a refresh queued: it keeps the list it was
// cached with as its "cffl", so that the start-up walk finds it (a folder
// without one is taken for a caching never finished and dropped, with the
// journals' records under it). At every step the persist can stop at.
TEST_F(RefreshTest, AFolderWhoseFirstDiffFailedKeepsTheListItWasCachedWith)
{
    const char *points[] = {"cffl.staged", "cffl.indiff.renamed", "cffl.finalized"};
    int n = 0;
    for (const char *point : points) {
        SCOPED_TRACE(point);
        const std::string p = "/first" + std::to_string(n++);
        mkdirs({p.c_str()});
        ov_crash_arm(point, EIO);
        EXPECT_EQ(hv_create_cffl_bypath(p.c_str()), 0) << log.text();
        ov_fault_reset();
        EXPECT_TRUE(log.has("failed while caching with error:5, queuing it for refresh"));
        hv_fbuf_t *fb = byid(cloud(p));
        ASSERT_NE(fb, nullptr);
        EXPECT_EQ(fb, hv_findfb_bypath(p.c_str(), nullptr));
        EXPECT_FALSE(fb->fb_flags & HV_FB_REFRESHING);
        ASSERT_TRUE(exists(md(p + "/cffl")));
        EXPECT_FALSE(exists(md(p + "/cffl.indiff")));
        EXPECT_EQ(without_atime(slurp(md(p + "/cffl"))),
                  without_atime(hvtest::LastListing(idtext(cloud(p)))));
    }
}

// The caching threads of the tests below: the fault seam's callback acts
// on their calls only.
thread_local bool caching_thread = false;

TEST_F(RefreshTest, TwoThreadsCachingOneFolderMakeOneBuffer)
{
    mkdirs({"/x"});
    // The thread that makes the stage directory first writes its list only
    // once the other has met that directory, so that they always meet there.
    struct Meet {
        hvtest::LogCapture *log;
        std::atomic<bool> held{false};
    } meet{&log};
    ov_fault_set_callback(
        [](const ov_fault_call_t *c, void *arg) -> int {
            auto *m = static_cast<Meet *>(arg);
            if (caching_thread && !c->after && c->kind == OV_FAULT_WRITE && !m->held.exchange(true))
                hvtest::eventually(
                    [m] { return m->log->count("Race detected while caching folder /x") >= 1; });
            return 0;
        },
        &meet);
    int rc[2] = {-1, -1};
    auto cache = [](int *out) {
        caching_thread = true;
        *out = hv_create_cffl_bypath("/x");
    };
    std::thread t1(cache, &rc[0]);
    std::thread t2(cache, &rc[1]);
    t1.join();
    t2.join();
    ov_fault_reset();
    EXPECT_EQ(rc[0], 0);
    EXPECT_EQ(rc[1], 0);
    EXPECT_EQ(log.count("Race detected while caching folder /x"), 1u) << log.text();
    hv_fbuf_t *fb = byid(cloud("/x"));
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb, hv_findfb_bypath("/x", nullptr));
    EXPECT_EQ(root->fb_nlink, 4u);  // orphanage, purgatory, lost+found, x
    EXPECT_TRUE(stage().empty());
}

// Two threads cache `path` along its walk while the thread that holds the
// folder's stage is slow to write its list, as on a busy disk: it waits at
// its first write until the other thread has returned, and for `arrive` then
// `slow` at most. The clock seam makes the walk's pauses instant, so a caller
// that only paused between attempts would run out of them meanwhile. Gives
// both results.
struct SlowStage {
    hvtest::LogCapture *log;
    const char *arrival;  // logged once the other thread met the stage, or null
    std::atomic<bool> held{false};
    std::atomic<int> returned{0};
    static int on_call(const ov_fault_call_t *c, void *arg)
    {
        auto *s = static_cast<SlowStage *>(arg);
        if (!caching_thread || c->after || c->kind != OV_FAULT_WRITE || s->held.exchange(true))
            return 0;
        if (s->arrival)
            hvtest::eventually([s] { return s->log->count(s->arrival) >= 1; });
        hvtest::eventually([s] { return s->returned.load() >= 1; },
                           std::chrono::milliseconds(1500));
        return 0;
    }
};

std::array<int, 2> two_slow_callers(hvtest::LogCapture &log, const char *path, const char *arrival)
{
    SlowStage slow{&log, arrival};
    ov_fault_set_callback(SlowStage::on_call, &slow);
    std::array<int, 2> rc{-1, -1};
    auto cache = [&](int i) {
        caching_thread = true;
        rc[i] = hv_create_cffl_bypath(path);
        slow.returned++;
    };
    std::thread t1(cache, 0), t2(cache, 1);
    t1.join();
    t2.join();
    ov_fault_reset();
    return rc;
}

TEST_F(RefreshTest, ASecondCallerWaitsForAFirstOneWithASlowDisk)
{
    mkdirs({"/y"});
    hvclock::ManualClock clock;
    hvclock::ScopedSource src(&clock);
    const auto rc = two_slow_callers(log, "/y", "Race detected while caching folder /y");
    EXPECT_EQ(rc, (std::array<int, 2>{0, 0})) << log.text();
    // The second caller met the first once, and tried again once it had
    // finished: no stage of its own, one pause of its walk.
    EXPECT_EQ(log.count("Race detected while caching folder /y"), 1u);
    EXPECT_EQ(clock.Sleeps().size(), 1u);
    hv_fbuf_t *fb = byid(cloud("/y"));
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb, hv_findfb_bypath("/y", nullptr));
    EXPECT_TRUE(stage().empty());
}

TEST_F(RefreshTest, TwoThreadsMaterialisingOneFolderBothSucceed)
{
    mkdirs({"/pm"});
    const cfs_id_t pid = cloud("/pm");
    hv_fbuf_t *p = env.add(root, "pm", 33, HV_FB_PSEUDO, &pid);
    hvclock::ManualClock clock;
    hvclock::ScopedSource src(&clock);
    const auto rc = two_slow_callers(log, "/pm", nullptr);
    EXPECT_EQ(rc, (std::array<int, 2>{0, 0})) << log.text();
    EXPECT_FALSE(p->fb_flags & HV_FB_PSEUDO);
    EXPECT_TRUE(exists(md("/pm/cffl")));
    EXPECT_EQ(byid(pid), p);
    EXPECT_TRUE(stage().empty());
}

// Once a caller's stage directory became the folder, its name is free: a
// second caller may make it again at once (it listed the folder before the
// first one's buffer existed, or found it still pseudo) and write its list
// there. The first caller's clean-up must not take that directory from
// under it. The callback does what the second caller does in that window.
struct SecondCaller {
    const char *prefix;  // the stage directory's name up to the id
    const char *file;    // the list it writes there
    std::string dir;     // the directory it made
    static int on_call(const ov_fault_call_t *c, void *arg)
    {
        auto *s = static_cast<SecondCaller *>(arg);
        if (caching_thread && c->after && c->kind == OV_FAULT_RENAME && c->result == 0 && c->path &&
            std::string(c->path).rfind(s->prefix, 0) == 0 && s->dir.empty()) {
            s->dir = std::string(hv_gctx->hvt_stage) + "/" + c->path;
            if (::mkdir(s->dir.c_str(), 0700) == 0)
                std::ofstream(s->dir + "/" + s->file) << "second";
        }
        return 0;
    }
};

TEST_F(RefreshTest, AStageNameTakenAgainAfterTheMoveIsNotCleanedUpByTheFirstCaller)
{
    mkdirs({"/y", "/p", "/p/q"});
    const cfs_id_t pid = cloud("/p");
    env.add(root, "p", 30, HV_FB_PSEUDO, &pid);
    struct Case {
        const char *what, *prefix, *file, *path;
    } const cases[] = {
        {"caching a folder", "_cache_cffl.", HV_CFFL_INDIFF, "/y"},
        {"materialising a pseudo folder", "_pseudofb.", HV_CFFL_FILE, "/p/q"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        SecondCaller second{k.prefix, k.file, {}};
        ov_fault_set_callback(&SecondCaller::on_call, &second);
        caching_thread = true;
        const int rc = hv_create_cffl_bypath(k.path);
        caching_thread = false;
        ov_fault_reset();
        ASSERT_EQ(rc, 0) << log.text();
        ASSERT_FALSE(second.dir.empty());
        EXPECT_EQ(slurp(second.dir + "/" + k.file), "second");
        fs::remove_all(second.dir);
        EXPECT_NE(byid(cloud(k.path)), nullptr);
    }
}

TEST_F(RefreshTest, PseudoFolderIsMaterialisedWithTheCloudsList)
{
    mkdirs({"/p", "/p/q"});
    const cfs_id_t pid = cloud("/p");
    hv_fbuf_t *p = env.add(root, "p", 30, HV_FB_PSEUDO, &pid);
    ASSERT_EQ(hv_create_cffl_bypath("/p/q"), 0) << log.text();
    EXPECT_FALSE(p->fb_flags & HV_FB_PSEUDO);
    EXPECT_NE(p->fb_inode, 30u);
    EXPECT_TRUE(exists(md("/p/cffl")));
    EXPECT_NE(byid(cloud("/p/q")), nullptr);
    EXPECT_EQ(p->fb_perms, 1);
}

TEST_F(RefreshTest, PseudoFolderTheCloudDoesNotListIsOrphanedWithAnEmptyNavList)
{
    // One the cloud lists under another id, one it does not list at all.
    mkdirs({"/m"});
    const cfs_id_t mid = local_id(31), gid = cloud("/m");
    (void)gid;
    const cfs_id_t nid = parse(cloudsrv::NewId());
    hv_fbuf_t *m = env.add(root, "m", 31, HV_FB_PSEUDO, &mid);
    hv_fbuf_t *n = env.add(root, "n", 32, HV_FB_PSEUDO, &nid);
    for (auto [fb, path] : {std::pair{m, "/m"}, std::pair{n, "/n"}}) {
        SCOPED_TRACE(path);
        const cfs_id_t id = fb->fb_fid;
        EXPECT_EQ(hv_materialize_folder(path, &id), 0) << log.text();
        EXPECT_FALSE(fb->fb_flags & HV_FB_PSEUDO);
        EXPECT_TRUE(in_orphanage(id));
        EXPECT_EQ(fb->fb_perms, HV_PERM_NAV);
        EXPECT_TRUE(exists(md("/orphanage/" + idtext(id) + "/cffl")));
    }
    EXPECT_TRUE(log.has("Folder ID change detected on CFS while materialization of folder /m"));
    EXPECT_TRUE(log.has("Cannot get folder listing from CFS for /n"));
}

TEST_F(RefreshTest, FolderInTheOrphanageIsReclaimedAndDiffedWithItsOldList)
{
    mkdirs({"/r", "/r/s"});
    const cfs_id_t rid = cloud("/r"), sid = cloud("/r/s");
    // It was orphaned with a subfolder the cloud has since removed.
    hv_fbuf_t *r = env.add(orphan, idtext(rid).c_str(), 40, HV_FB_ORPHANED, &rid, true);
    const cfs_id_t gone = parse(cloudsrv::NewId());
    hv_fbuf_t *g = env.add(r, "gone", 41, 0, &gone, true);
    ASSERT_NE(g, nullptr);
    hvcfflimage::List old;
    old.fid = rid;
    old.name = "r";
    hvcfflimage::Record rec = hvcfflimage::dir("gone", 1);
    rec.id = gone;
    old.records = {rec};
    const auto bytes = old.image();
    std::ofstream(md("/orphanage/" + idtext(rid) + "/cffl"), std::ios::binary)
        .write((const char *)bytes.data(), (std::streamsize)bytes.size());

    ASSERT_EQ(hv_create_cffl_bypath("/r/s"), 0) << log.text();
    EXPECT_EQ(r->fb_parent, root);
    EXPECT_FALSE(r->fb_flags & HV_FB_ORPHANED);
    EXPECT_TRUE(log.has("Reclaimed folder /orphanage/" + idtext(rid) + " from orphanage to /r"));
    EXPECT_TRUE(exists(md("/r/cffl")));
    EXPECT_EQ(without_atime(slurp(md("/r/cffl"))), without_atime(hvtest::LastListing(idtext(rid))));
    EXPECT_TRUE(in_orphanage(gone));  // the diff with the old list
    EXPECT_NE(byid(sid), nullptr);
}

// ---- refresh ------------------------------------------------------------------

TEST_F(RefreshTest, RefreshOrphansAVanishedSubfolderAndStoresTheListing)
{
    mkdirs({"/f", "/f/x", "/f/y"});
    ASSERT_EQ(hv_create_cffl_bypath("/f/x"), 0) << log.text();
    cfs_id_t fid = cloud("/f");
    const cfs_id_t xid = cloud("/f/x");
    hv_fbuf_t *f = byid(fid);
    ASSERT_NE(f, nullptr);
    const std::string before = slurp(md("/f/cffl"));
    ASSERT_EQ(srv->store().Remove(idtext(xid), true), 200);
    f->fb_flags |= HV_FB_SCHED_REFRESH;  // the scheduler asked: no use of the folder

    ASSERT_EQ(refresh("/f", &fid), 0) << log.text();
    EXPECT_TRUE(in_orphanage(xid));
    EXPECT_TRUE(log.has("Cannot get status for folder:" + idtext(xid) + " from CFS"));
    const std::string after = slurp(md("/f/cffl"));
    EXPECT_EQ(without_atime(after), without_atime(hvtest::LastListing(idtext(fid))));
    EXPECT_EQ(after.substr(112, 16), before.substr(112, 16));  // cf_atime kept
    EXPECT_FALSE(exists(md("/f/cffl.indiff")));
    EXPECT_FALSE(f->fb_flags & (HV_FB_REFRESHING | HV_FB_SCHED_REFRESH));
    EXPECT_TRUE(f->fb_flags & HV_FB_REFRESHED);
}

TEST_F(RefreshTest, PathChangeExplainedByAPendingLocalRenameIsNotOrphaned)
{
    mkdirs({"/g", "/h", "/m2"});
    ASSERT_EQ(hv_create_cffl_bypath("/g"), 0);
    ASSERT_EQ(hv_create_cffl_bypath("/h"), 0);
    ASSERT_EQ(hv_create_cffl_bypath("/m2"), 0);
    cfs_id_t gid = cloud("/g"), hid = cloud("/h"), mid = cloud("/m2");
    ASSERT_EQ(srv->store().MoveTo(idtext(gid), true, "/g2").status, 200);
    ASSERT_EQ(srv->store().MoveTo(idtext(hid), true, "/h2").status, 200);
    mimo(root, HV_MIMO_RENAME_OUT, "g", gid, 7);
    mimo(root, HV_MIMO_RENAME_IN, "g2", gid, 7);
    // Renamed here from m to m2, the cloud not told yet: it still lists m.
    ASSERT_EQ(srv->store().MoveTo(idtext(mid), true, "/m").status, 200);
    mimo(root, HV_MIMO_RENAME_OUT, "m", mid, 8);
    mimo(root, HV_MIMO_RENAME_IN, "m2", mid, 8);

    ASSERT_EQ(refresh("/g", &gid), 0) << log.text();
    EXPECT_TRUE(log.has("Path change on /g:" + idtext(gid) +
                        " happened to due to local rename, orphaning skipped."));
    EXPECT_EQ(byid(gid)->fb_parent, root);

    ASSERT_EQ(refresh("/m2", &mid), 0) << log.text();
    EXPECT_TRUE(log.has("Path change on /m2:" + idtext(mid) +
                        " happened to due to local rename, orphaning skipped."))
        << log.text();
    EXPECT_EQ(byid(mid)->fb_parent, root);

    ASSERT_EQ(refresh("/h", &hid), 0) << log.text();
    EXPECT_TRUE(in_orphanage(hid));
}

// The cloud behind the local renames: it still shows a name the folder was
// renamed away from here, in the same parent or in another one.
TEST_F(RefreshTest, PathOfACloudBehindThePendingLocalRenamesIsNotOrphaned)
{
    mkdirs({"/old2", "/a", "/b", "/b/y", "/c", "/c/z"});
    for (const char *p : {"/old2", "/a", "/b/y", "/c/z"})
        ASSERT_EQ(hv_create_cffl_bypath(p), 0) << p;
    cfs_id_t oid = cloud("/old2"), yid = cloud("/b/y"), zid = cloud("/c/z");
    ASSERT_EQ(srv->store().MoveTo(idtext(oid), true, "/sub").status, 200);
    ASSERT_EQ(srv->store().MoveTo(idtext(yid), true, "/a/x").status, 200);
    ASSERT_EQ(srv->store().MoveTo(idtext(zid), true, "/a/w").status, 200);
    // Created as sub0, renamed to sub (pushed) and then to OLD2 (not yet).
    mimo(root, HV_MIMO_CREATE, "sub0", oid, 2);
    mimo(root, HV_MIMO_RENAME_OUT, "sub0", oid, 4);
    mimo(root, HV_MIMO_RENAME_IN, "sub", oid, 4);
    mimo(root, HV_MIMO_RENAME_OUT, "sub", oid, 8);
    mimo(root, HV_MIMO_RENAME_IN, "OLD2", oid, 8);
    hv_fbuf_t *a = byid(cloud("/a")), *b = byid(cloud("/b"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    mimo(a, HV_MIMO_RENAME_OUT, "x", yid, 9);
    mimo(b, HV_MIMO_RENAME_IN, "y", yid, 9);

    ASSERT_EQ(refresh("/old2", &oid), 0) << log.text();
    EXPECT_FALSE(in_orphanage(oid));
    EXPECT_EQ(byid(oid)->fb_parent, root);
    ASSERT_EQ(refresh("/b/y", &yid), 0) << log.text();
    EXPECT_FALSE(in_orphanage(yid));
    EXPECT_EQ(byid(yid)->fb_parent, b);
    EXPECT_EQ(log.count("orphaning skipped"), 2u);
    // No pending rename away from the cloud's name: the cloud's own move.
    ASSERT_EQ(refresh("/c/z", &zid), 0) << log.text();
    EXPECT_TRUE(in_orphanage(zid));
}

TEST_F(RefreshTest, FolderGoneFromTheCloudDropsItsConfirmedChanges)
{
    mkdirs({"/d"});
    ASSERT_EQ(hv_create_cffl_bypath("/d"), 0);
    cfs_id_t did = cloud("/d");
    hv_fbuf_t *d = byid(did);
    // A change the cloud log has done (its transaction still carries
    // another record elsewhere) and a later one.
    hv_mimo_t *done = mimo(d, HV_MIMO_CREATE, "done", local_id(50), 5);
    hv_txn_t *t = hv_txn_init(nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    t->tx_id = t->tx_oid = 1;
    t->tx_mvin = done;
    done->m_cltxnp = t;
    t->tx_mcount.fetch_add(2);
    hv_mimo_t *later = mimo(d, HV_MIMO_CREATE, "later", local_id(51), 20);
    d->fb_cdonetxid = 10;
    ASSERT_EQ(srv->store().Remove(idtext(did), true), 200);
    EXPECT_EQ(refresh("/d", &did), ENOENT);
    EXPECT_EQ(d->fb_mvin.m_count, 1u);
    EXPECT_EQ(d->fb_mvin.m_ftnext, later);
    EXPECT_TRUE(done->m_flags & HV_MIMO_DROPPED);  // its transaction's now
    EXPECT_EQ(root->fb_rtime.tv_sec, 0);           // the parent is stale
    mimos.erase(std::find(mimos.begin(), mimos.end(), done));
    hv_mimo_free_txn_mimos(t);
    hv_txn_deinit(t);
    EXPECT_TRUE(exists(md("/d/cffl")));
    EXPECT_FALSE(d->fb_flags & HV_FB_REFRESHING);
}

TEST_F(RefreshTest, IdChangeOrphansTheFolder)
{
    mkdirs({"/e"});
    ASSERT_EQ(hv_create_cffl_bypath("/e"), 0);
    cfs_id_t eid = cloud("/e");
    std::string nid;
    ASSERT_EQ(srv->store().ReplaceFolderId("/e", &nid), 200);
    const cfs_id_t old = eid;
    ASSERT_EQ(refresh("/e", &eid), 0) << log.text();
    EXPECT_TRUE(log.has("Fid change detected during refresh " + idtext(old) + " -> " + nid));
    EXPECT_TRUE(in_orphanage(old));
    EXPECT_EQ(byid(parse(nid)), nullptr);
}

TEST_F(RefreshTest, SecondRefreshWaitsForTheFirstThenGetsEagain)
{
    mkdirs({"/w"});
    ASSERT_EQ(hv_create_cffl_bypath("/w"), 0);
    cfs_id_t wid = cloud("/w");
    hv_fbuf_t *w = byid(wid);
    w->fb_flags |= HV_FB_REFRESHING;  // another thread's refresh
    std::atomic<int> rc{-1};
    std::thread waiter([&] {
        cfs_id_t id = wid;
        rc = refresh("/w", &id);
    });
    ASSERT_TRUE(hvtest::eventually([&] {
        ov::LockGuard g(&w->fb_refresh_lock);
        return w->fb_waiters == 1;
    }));
    EXPECT_EQ(rc.load(), -1);
    {
        // The other refresh ends as a refresh ends.
        hv_fbuf_t *h = hv_getfb_byfid(&wid, 1, nullptr, 0x6, __FILE__, __LINE__);
        ASSERT_EQ(h, w);
        h->fb_flags &= ~HV_FB_REFRESHING;
        ov::LockGuard g(&w->fb_refresh_lock);
        hv_putfb(h, __FILE__, __LINE__);
        ov_cv_broadcast(&w->fb_waiter_cv);
    }
    waiter.join();
    EXPECT_EQ(rc.load(), EAGAIN);
    EXPECT_EQ(w->fb_waiters, 0u);
}

// A refresh asked for while the folder is being refreshed (a push finishing
// meanwhile, say) is not lost: it is queued once the running refresh ends,
// and that one asks for no other when nothing changed meanwhile. Without it
// the folder's pending records would wait for the scheduler's next sweep.
TEST_F(RefreshTest, ARefreshAskedForDuringARefreshIsQueuedWhenItEnds)
{
    struct Case {
        const char *what;
        void (*during)(hv_fbuf_t *fb);  // the folder held, on the first listing only
        bool again;
    };
    const Case cases[] = {
        {"nothing", [](hv_fbuf_t *) {}, false},
        {"a push of the folder done", [](hv_fbuf_t *fb) { fb->fb_cdonetxid += 5; }, true},
        {"the folder marked stale", [](hv_fbuf_t *fb) { hv_fbuf_mark_stale(fb); }, true},
        {"marked stale, then never to be refreshed",
         [](hv_fbuf_t *fb) {
             hv_fbuf_mark_stale(fb);
             fb->fb_flags |= HV_FB_NEVER_REFRESH;
         },
         false},
    };
    static const Case *current;
    static cfs_id_t target;
    static std::atomic<int> calls;
    static decltype(hv_host.HvFSIListByFidCFS_C) real;
    real = hv_host.HvFSIListByFidCFS_C;
    hv_host.HvFSIListByFidCFS_C = [](hv_api_ctx *ctx, cfs_cffl **cf, cfs_id *fid, bool o,
                                     const char *p, hv_paths *pp) -> ov_s64 {
        if (hv_cfs_id_compare(fid, &target) == 0 && calls++ == 0) {
            hv_fbuf_t *fb = hv_getfb_byfid(&target, 1, nullptr, 0x6, __FILE__, __LINE__);
            EXPECT_NE(fb, nullptr);
            if (fb) {
                current->during(fb);
                hv_putfb(fb, __FILE__, __LINE__);
            }
        }
        return real(ctx, cf, fid, o, p, pp);
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = "/r" + std::to_string(n++);
        mkdirs({path.c_str()});
        ASSERT_EQ(hv_create_cffl_bypath(path.c_str()), 0);
        cfs_id_t id = cloud(path);
        hv_fbuf_t *fb = byid(id);
        ASSERT_NE(fb, nullptr);
        current = &c;
        target = id;
        calls = 0;
        const size_t warned = log.count("Attempt to queue un-refreshable folder");
        ASSERT_EQ(refresh(path.c_str(), &id), 0) << log.text();
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ((fb->fb_flags.load() & HV_FB_REFRESH_QUEUED) != 0, c.again);
        EXPECT_FALSE(fb->fb_flags.load() & HV_FB_REFRESHING);
        EXPECT_EQ(log.count("Attempt to queue un-refreshable folder"), warned);

        // The queued refresh runs, and asks for no further one.
        ov_tpool_resume(hv_cffl_tpool);
        EXPECT_TRUE(hvtest::eventually([&] {
            return calls.load() == (c.again ? 2 : 1) && ov_tpool_queued(hv_cffl_tpool) == 0 &&
                   !(fb->fb_flags.load() & (HV_FB_REFRESH_QUEUED | HV_FB_REFRESHING));
        })) << calls.load();
        ov_tpool_drain_wait(hv_cffl_tpool);
        EXPECT_EQ(calls.load(), c.again ? 2 : 1);
        EXPECT_FALSE(fb->fb_flags.load() & (HV_FB_REFRESH_QUEUED | HV_FB_REFRESHING));
    }
    hv_host.HvFSIListByFidCFS_C = real;
}

TEST_F(RefreshTest, UnrefreshableFoldersGiveEinvalWithoutAskingTheCloud)
{
    const cfs_id_t a = parse(cloudsrv::NewId()), b = parse(cloudsrv::NewId());
    hv_fbuf_t *local = env.add(root, "local", 60, HV_FB_LOCAL, nullptr, true);
    hv_fbuf_t *pseudo = env.add(root, "pseudo", 61, HV_FB_PSEUDO, &a);
    hv_fbuf_t *tmp = env.add(root, "tmp", 62, HV_FB_NEVER_REFRESH, &b, true);
    hv_fbuf_t *nc = env.add(root, "nc", 63, HV_FB_NEVER_CLOUD, nullptr, true);
    srv->ClearRequests();
    for (hv_fbuf_t *fb : {lf, orphan, purg, local, pseudo, tmp, nc}) {
        SCOPED_TRACE(fb->fb_path);
        char path[HV_FB_PATHSZ];
        hv_getfb_canon_path(fb, path, sizeof(path), nullptr);
        cfs_id_t id = fb->fb_fid;
        const size_t n = log.count("Attempt to refresh un-refreshable folder");
        EXPECT_EQ(refresh(path, &id), EINVAL);
        EXPECT_EQ(log.count("Attempt to refresh un-refreshable folder"), n + 1);
    }
    EXPECT_TRUE(srv->Requests().empty());
}

TEST_F(RefreshTest, ListingWithAStorePathOutsideTheFolderIsRefused)
{
    mkdirs({"/v"});
    ASSERT_EQ(hv_create_cffl_bypath("/v"), 0);
    cfs_id_t vid = cloud("/v");
    // The host hands back names no store path may hold.
    static std::string bad;
    static decltype(hv_host.HvFSIListByFidCFS_C) real;
    real = hv_host.HvFSIListByFidCFS_C;
    hv_host.HvFSIListByFidCFS_C = [](hv_api_ctx *ctx, cfs_cffl **cf, cfs_id *fid, bool o,
                                     const char *p, hv_paths *pp) -> ov_s64 {
        ov_s64 rc = real(ctx, cf, fid, o, p, pp);
        if (rc == 0 && *cf) {
            cfs_path_t *e = hv_get_first_cfp(*cf);
            snprintf(e->mp_name, 4, "%s", bad.c_str());
        }
        return rc;
    };
    ASSERT_EQ(srv->store().MakeFolder("/v/abc").status, 201);
    for (const char *name : {"..", ".", "a/b"}) {
        SCOPED_TRACE(name);
        bad = name;
        EXPECT_EQ(refresh("/v", &vid), EINVAL);
        EXPECT_FALSE(exists(md("/v/cffl.indiff")));
    }
    hv_host.HvFSIListByFidCFS_C = real;
    // A path of 5000 bytes or more from the cloud.
    hv_paths_t pp{};
    pp.hvp_orig = pp.hvp_canon = const_cast<char *>("");
    std::string longp;
    while (longp.size() < 5000)
        longp += "/abcdefgh";
    pp.hvp_orig = pp.hvp_canon = longp.data();
    EXPECT_EQ(hv_cffl_check_cloud(nullptr, &pp, false), ENAMETOOLONG);
    std::string dots = "/a/../b";
    pp.hvp_orig = pp.hvp_canon = dots.data();
    EXPECT_EQ(hv_cffl_check_cloud(nullptr, &pp, false), EINVAL);
}

// A host that reports a listing done but hands back no list: the refresh
// fails with EIO before anything reads the list, whatever result code came
// with it, and the folder is left as it was, ready for the next refresh.
TEST_F(RefreshTest, AListingDoneWithoutAListIsRefused)
{
    mkdirs({"/w"});
    ASSERT_EQ(hv_create_cffl_bypath("/w"), 0);
    const std::string before = slurp(md("/w/cffl"));
    static ov_u32 rcode;
    hvtest::TestHost empty;
    empty->HvFSIListByFidCFS_C = [](hv_api_ctx *ctx, cfs_cffl **cf, cfs_id *, bool, const char *,
                                    hv_paths *) -> ov_s64 {
        *cf = nullptr;
        ctx->ctx_cfs.cfs_req[0].req_res.res_rcode = rcode;
        return 0;
    };
    empty->HvFSIListByPathCFS_C = [](hv_api_ctx *, cfs_cffl **cf, const char *,
                                     hv_paths *) -> ov_s64 {
        *cf = nullptr;
        return 0;
    };
    for (ov_u32 code : {0u, (ov_u32)HV_CFS_RCODE_MOVED}) {
        SCOPED_TRACE(code);
        rcode = code;
        cfs_id_t id = cloud("/w");
        EXPECT_EQ(refresh("/w", &id), EIO);
        EXPECT_EQ(slurp(md("/w/cffl")), before);
        EXPECT_FALSE(exists(md("/w/cffl.indiff")));
        hv_fbuf_t *fb = byid(cloud("/w"));
        ASSERT_NE(fb, nullptr);
        EXPECT_EQ(fb->fb_parent, root) << "not orphaned";
        EXPECT_FALSE(fb->fb_flags & (HV_FB_REFRESHING | HV_FB_ORPHANED));
    }
    // The root under its placeholder id, listed by path.
    cfs_id_t id = hv_localroot_fid;
    EXPECT_EQ(refresh("/", &id), EIO);
    EXPECT_EQ(hv_cfs_id_compare(&id, &hv_localroot_fid), 0);
    EXPECT_EQ(log.count("came without a list"), 3u);
}

// ---- diff actions -------------------------------------------------------------

struct Rec {
    const char *name;
    int id;
    bool file = false;
    ov_u32 flags = 0;
};
struct Pending {
    ov_u32 flags;
    const char *name;
    int id;
    ov_u64 txid = 10;  // the diff's done txid is 100
};
struct DiffCase {
    const char *what;
    std::vector<Rec> old, nw;
    std::vector<Pending> pending;
    std::vector<Rec> created;  // subfolders created here whose creation is done
    std::vector<std::pair<const char *, int>> want;  // cda_cfp name, cda_id (0: null)
};

TEST_F(RefreshTest, DiffActions)
{
    const std::vector<DiffCase> cases = {
        {"renamed in the cloud", {{"sub", 1}}, {{"sub2", 1}}, {}, {}, {{"sub", 0}}},
        {"the same rename pending locally",
         {{"sub", 1}},
         {{"sub2", 1}},
         {{HV_MIMO_RENAME_OUT, "sub", 1}, {HV_MIMO_RENAME_IN, "sub2", 1}},
         {},
         {}},
        {"the same rename here, pushed after the done txid was taken",
         {{"sub", 1}},
         {{"sub2", 1}},
         {{HV_MIMO_RENAME_OUT, "sub", 1, 150}, {HV_MIMO_RENAME_IN, "sub2", 1, 150}},
         {},
         {}},
        {"moved away here, pushed after the done txid was taken",
         {{"sub", 1}},
         {},
         {{HV_MIMO_RENAME_OUT, "sub", 1, 150}},
         {},
         {}},
        {"renamed here after the done txid, otherwise in the cloud",
         {{"sub", 1}},
         {{"theirs", 1}},
         {{HV_MIMO_RENAME_OUT, "sub", 1, 150}, {HV_MIMO_RENAME_IN, "sub2", 1, 150}},
         {},
         {{"sub", 0}}},
        {"name now held by another id",
         {{"x", 1}},
         {{"x", 2}},
         {{HV_MIMO_DELETE, "x", 1}},
         {},
         {{"x", 1}}},
        {"created here and renamed twice before the cloud listed it",
         {},
         {{"OLD2", 1}},
         {{HV_MIMO_CREATE, "sub0", 1, 2},
          {HV_MIMO_RENAME_OUT, "sub0", 1, 4},
          {HV_MIMO_RENAME_IN, "sub", 1, 4},
          {HV_MIMO_RENAME_OUT, "sub", 1, 8},
          {HV_MIMO_RENAME_IN, "OLD2", 1, 8}},
         {},
         {}},
        {"created here, renamed, then renamed in the cloud",
         {},
         {{"theirs", 1}},
         {{HV_MIMO_CREATE, "sub0", 1, 2},
          {HV_MIMO_RENAME_OUT, "sub0", 1, 4},
          {HV_MIMO_RENAME_IN, "sub", 1, 4}},
         {},
         {{"theirs", 0}}},
        {"created here and renamed after the txid the cloud has done",
         {},
         {{"sub0", 1}},
         {{HV_MIMO_CREATE, "sub0", 1, 2},
          {HV_MIMO_RENAME_OUT, "sub0", 1, 150},
          {HV_MIMO_RENAME_IN, "sub", 1, 150}},
         {},
         {}},
        {"created here, renamed, listed after pushes the done txid does not count",
         {},
         {{"OLD2", 1}},
         {{HV_MIMO_CREATE, "sub0", 1, 2},
          {HV_MIMO_RENAME_OUT, "sub0", 1, 150},
          {HV_MIMO_RENAME_IN, "sub", 1, 150},
          {HV_MIMO_RENAME_OUT, "sub", 1, 160},
          {HV_MIMO_RENAME_IN, "OLD2", 1, 160}},
         {},
         {}},
        {"created here under a name a cancelled rename would give",
         {},
         {{"sub", 1}},
         {{HV_MIMO_CREATE, "sub0", 1, 2},
          {HV_MIMO_RENAME_OUT | HV_MIMO_CANCELLED, "sub0", 1, 4},
          {HV_MIMO_RENAME_IN | HV_MIMO_CANCELLED, "sub", 1, 4}},
         {},
         {{"sub", 0}}},
        {"local folder done but not listed", {}, {}, {}, {{"mine", 3}}, {{"mine", 0}}},
        {"local folder kept in the LNS", {}, {}, {}, {{"mine", 3, false, HV_CFP_ST_LNS}}, {}},
        {"local folder listed", {}, {{"mine", 3}}, {}, {{"mine", 3}}, {}},
        {"made here, renamed in the cloud",
         {},
         {{"sub2", 3}},
         {{HV_MIMO_CREATE, "sub", 3}},
         {},
         {{"sub2", 0}}},
        {"made here, then renamed here, both taken by the cloud",
         {},
         {{"Docs", 3}},
         {{HV_MIMO_CREATE, "suB", 3, 2},
          {HV_MIMO_RENAME_OUT, "suB", 3, 5},
          {HV_MIMO_RENAME_IN, "Docs", 3, 5}},
         {},
         {}},
        {"made here, then renamed here twice, all taken by the cloud",
         {},
         {{"c", 3}},
         {{HV_MIMO_CREATE, "a", 3, 2},
          {HV_MIMO_RENAME_OUT, "a", 3, 5},
          {HV_MIMO_RENAME_IN, "b", 3, 5},
          {HV_MIMO_RENAME_OUT, "b", 3, 7},
          {HV_MIMO_RENAME_IN, "c", 3, 7}},
         {},
         {}},
        {"made here, renamed here after what the cloud took",
         {},
         {{"sub", 3}},
         {{HV_MIMO_CREATE, "sub", 3, 2},
          {HV_MIMO_RENAME_OUT, "sub", 3, 200},
          {HV_MIMO_RENAME_IN, "Docs", 3, 200}},
         {},
         {}},
        {"made and renamed here, renamed otherwise in the cloud",
         {},
         {{"other", 3}},
         {{HV_MIMO_CREATE, "suB", 3, 2},
          {HV_MIMO_RENAME_OUT, "suB", 3, 5},
          {HV_MIMO_RENAME_IN, "Docs", 3, 5}},
         {},
         {{"other", 0}}},
        {"files never",
         {{"f", 4, true}, {"g", 5, true}},
         {{"g2", 5, true}, {"h", 6, true}},
         {},
         {},
         {}},
    };
    hv_fbuf_t *f = env.add(root, "df", 70, 0, nullptr, true);
    f->fb_cdonetxid = 100;
    auto id = [](int n) { return hvcfflimage::cloud_id(900 + (ov_u64)n); };
    auto list = [&](const std::vector<Rec> &recs) {
        hvcfflimage::List l;
        l.fid = f->fb_fid;
        l.name = "df";
        for (const Rec &r : recs) {
            hvcfflimage::Record x =
                r.file ? hvcfflimage::file(r.name, (ov_u64)r.id) : hvcfflimage::dir(r.name, 0);
            x.id = id(r.id);
            l.records.push_back(x);
        }
        const auto b = l.image();
        cfs_cffl_t *cf = hv_alloc_cffl("df", b.size());
        memcpy(cf, b.data(), b.size());
        return cf;
    };
    for (const DiffCase &c : cases) {
        SCOPED_TRACE(c.what);
        hv_cdiff_op_t op{};
        op.cdo_fid = f->fb_fid;
        op.cdo_donetxid = 100;
        op.cdo_path = const_cast<char *>("/df");
        op.cdo_new = list(c.nw);
        op.cdo_old = c.old.empty() && c.created.empty() ? nullptr : list(c.old);
        size_t first = mimos.size();
        for (const Pending &p : c.pending)
            mimo(f, p.flags, p.name, id(p.id), p.txid);
        hv_nf_cfp_list_t *nodes = nullptr;
        for (const Rec &r : c.created) {
            cfs_path_t e{};
            e.mp_flags = HV_CFP_DIR | r.flags;
            e.mp_id = id(r.id);
            strcpy(e.mp_name, r.name);
            e.mp_reclen = sizeof(e);
            hv_nf_cfp_list_t *n = hv_nf_cfp_list_node(&e);
            ASSERT_NE(n, nullptr);
            n->nfl_next = nodes;
            nodes = n;
        }
        int count = -1;
        hv_cdiff_act_t *acts = hv_cffl_create_diff(nodes, &op, &count, (int)c.created.size());
        ASSERT_NE(acts, nullptr);
        ASSERT_EQ(count, (int)c.want.size()) << log.text();
        for (int i = 0; i < count; i++) {
            EXPECT_EQ(acts[i].cda_action, (ov_u32)HV_CDA_ORPHAN);
            ASSERT_NE(acts[i].cda_cfp, nullptr);
            EXPECT_STREQ(acts[i].cda_cfp->mp_name, c.want[i].first);
            const cfs_id_t want = c.want[i].second ? id(c.want[i].second) : cfs_id_t{};
            EXPECT_EQ(hv_cfs_id_compare(&acts[i].cda_id, &want), 0);
        }
        ov_free(acts);
        while (nodes) {
            hv_nf_cfp_list_t *n = nodes;
            nodes = n->nfl_next;
            hv_free_nfl_cfp(n);
            ov_free(n);
        }
        hv_free_cffl(&op.cdo_new);
        hv_free_cffl(&op.cdo_old);
        for (size_t i = first; i < mimos.size(); i++) {
            hv_mimo_t *m = mimos[i];
            ov::LockGuard g(&f->fb_lock);
            if (m->m_flags & HV_MIMO_MVIN_MASK)
                hv_mimo_remove_mvin(f, m);
            else
                hv_mimo_remove_mvout(f, m);
            hv_mimo_put(m);
        }
        mimos.resize(first);
    }
}

// ---- start-up replay ----------------------------------------------------------

TEST_F(RefreshTest, RefreshStoppedAfterTheIndiffIsFinishedByTheStartupReplay)
{
    mkdirs({"/k", "/k/z"});
    ASSERT_EQ(hv_create_cffl_bypath("/k/z"), 0);
    cfs_id_t kid = cloud("/k");
    const cfs_id_t zid = cloud("/k/z");
    ASSERT_EQ(srv->store().Remove(idtext(zid), true), 200);
    ASSERT_EQ(srv->store().MakeFolder("/k/new").status, 201);
    const std::string old = slurp(md("/k/cffl"));

    ov_crash_arm("cffl.indiff.renamed", EIO);
    EXPECT_EQ(refresh("/k", &kid), EIO);
    ov_fault_reset();
    ASSERT_TRUE(exists(md("/k/cffl.indiff")));
    EXPECT_EQ(slurp(md("/k/cffl")), old);
    EXPECT_FALSE(in_orphanage(zid));

    // The start-up walk's list: this folder and one without a buffer.
    const cfs_id_t lost = parse(cloudsrv::NewId());
    for (const cfs_id_t &id : {lost, kid}) {
        auto *n = static_cast<hv_indiff_fb_t *>(malloc(sizeof(hv_indiff_fb_t)));
        n->hvf_fid = id;
        n->hvf_next = hv_gctx->hvt_indiff;
        hv_gctx->hvt_indiff = n;
    }
    hv_replay_diff();
    EXPECT_TRUE(log.has("Executing pending diff sessions from previous run ..."));
    EXPECT_TRUE(log.has("Diff sessions pending from previous run finished."));
    EXPECT_TRUE(log.has("cannot find fbuf for " + idtext(lost)));
    EXPECT_EQ(hv_gctx->hvt_indiff, nullptr);
    EXPECT_FALSE(exists(md("/k/cffl.indiff")));
    EXPECT_EQ(slurp(md("/k/cffl")), hvtest::LastListing(idtext(kid)));
    EXPECT_TRUE(in_orphanage(zid));
    EXPECT_TRUE(ov_tpool_is_paused(hv_cffl_tpool));
}

// ---- statistics and the test hook ----------------------------------------------

TEST_F(RefreshTest, RefreshWorkersCountsAreAddedToTheCallersRecord)
{
    mkdirs({"/s", "/t"});
    ASSERT_EQ(hv_create_cffl_bypath("/s"), 0);
    ASSERT_EQ(hv_create_cffl_bypath("/t"), 0);
    ov_tpool_resume(hv_cffl_tpool);
    for (const char *p : {"/s", "/t"}) {
        hv_fbuf_t *fb = byid(cloud(p));
        ASSERT_NE(fb, nullptr);
        hv_que_refresh_byfbuf(fb);
    }
    auto counted = [] {
        hv_cfstat_t sum{};
        hv_get_perthread_cfstats(&sum);
        return sum.st_cfcount.load();
    };
    ASSERT_TRUE(hvtest::eventually([&] { return counted() == 2; })) << counted();
    // The caller's own counts stay, the workers' are added; the global
    // record is not the workers'.
    hv_cfstat_t dst{};
    dst.st_cfcount = 5;
    dst.st_nevicted = 7;
    hv_get_perthread_cfstats(&dst);
    EXPECT_EQ(dst.st_cfcount.load(), 7u);
    EXPECT_EQ(dst.st_nevicted.load(), 7u);
    hv_get_perthread_cfstats(nullptr);  // nothing to fill
}

// Once the shut-down began the refresh pool is stopped, dropping what it
// holds: a refresh is then not queued, and the folder is not left marked
// as queued.
TEST_F(RefreshTest, NoRefreshIsQueuedOnceTheShutDownBegan)
{
    mkdirs({"/q"});
    ASSERT_EQ(hv_create_cffl_bypath("/q"), 0);
    hv_fbuf_t *fb = byid(cloud("/q"));
    ASSERT_NE(fb, nullptr);
    ov_tpool_pause(hv_cffl_tpool);
    hv_set_opmode_deiniting(HV_OPA_INIT_DEINIT);
    hv_que_refresh_byfbuf(fb);
    EXPECT_EQ(fb->fb_flags.load() & HV_FB_REFRESH_QUEUED, 0u);
}

TEST_F(RefreshTest, DebugHookRefreshesWaitsAndPausesTheRefreshPool)
{
    mkdirs({"/h"});
    ASSERT_EQ(hv_create_cffl_bypath("/h"), 0);
    const cfs_id_t hid = cloud("/h");
    ov_tpool_resume(hv_cffl_tpool);
    hvclock::ManualClock clock;
    hvclock::ScopedSource use(&clock);

    srv->ClearRequests();
    hv_debug_update_cffl(0x1001, &hid);  // any other code does nothing
    EXPECT_EQ(listings(), 0u);
    EXPECT_TRUE(clock.Sleeps().empty());
    EXPECT_FALSE(ov_tpool_is_paused(hv_cffl_tpool));

    hv_debug_update_cffl(HV_CFFL_DEBUG_RCODE, &hid);
    EXPECT_EQ(listings(), 1u);
    ASSERT_EQ(clock.Sleeps().size(), 1u);
    EXPECT_EQ(clock.Sleeps()[0], std::chrono::seconds(10));
    EXPECT_TRUE(ov_tpool_is_paused(hv_cffl_tpool));

    // A folder the cache does not hold is not refreshed.
    clock.ClearSleeps();
    srv->ClearRequests();
    const cfs_id_t unknown = parse("0badc0de-0000-4000-8000-000000000001");
    hv_debug_update_cffl(HV_CFFL_DEBUG_RCODE, &unknown);
    EXPECT_EQ(listings(), 0u);
    EXPECT_TRUE(clock.Sleeps().empty());
}

// ---- clash names ----------------------------------------------------------------

TEST(NameClash, NamesAreCutInBytesOnACharacterBoundary)
{
    auto md5hex = [](const std::string &s) {
        unsigned char d[16];
        ov_md5(s.data(), s.size(), d);
        char h[33];
        for (int i = 0; i < 16; i++)
            snprintf(h + 2 * i, 3, "%02x", d[i]);
        return std::string(h);
    };
    const std::string ascii(300, 'n');
    std::string wide;  // 3-byte characters
    while (wide.size() < 300)
        wide += "\xe2\x82\xac";
    struct Case {
        std::string name;
        int row;
        std::string want_name;
        const char *sfx;
    };
    const std::vector<Case> cases = {
        {ascii, 1, ascii.substr(0, 205), ".exists."},
        {ascii, 2, ascii.substr(0, 205), ".locked."},
        {"report.txt", 0, "report.txt", ""},
        {"report.txt", 3, "report.txt", ".merged."},
        {wide, 1, wide.substr(0, 204), ".exists."},
        // Row 0 has no suffix, but the digits keep their room.
        {ascii, 0, ascii.substr(0, 213), ""},
        {wide, 0, wide.substr(0, 213), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.row);
        const std::string full = "/dir/" + c.name;
        char out[HV_NMCLASH_OUTSZ];
        memset(out, 'Z', sizeof(out));
        hv_resolve_nameclash(full.c_str(), out, c.row);
        EXPECT_EQ(std::string(out), c.want_name + c.sfx + md5hex(full));
        EXPECT_LE(strlen(out), 245u);
    }
    char out[HV_NMCLASH_OUTSZ];
    hv_resolve_nameclash(("/d/" + ascii).c_str(), out, 1);
    EXPECT_EQ(strlen(out), 245u);
    hv_resolve_nameclash(("/d/" + ascii).c_str(), out, 0);
    EXPECT_EQ(strlen(out), 245u);
    // Two long names that share their first 245 bytes still get two names.
    char other[HV_NMCLASH_OUTSZ];
    hv_resolve_nameclash(("/d/" + ascii + "x").c_str(), other, 0);
    EXPECT_STRNE(out, other);
}

}  // namespace
