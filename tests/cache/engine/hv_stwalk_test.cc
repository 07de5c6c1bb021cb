// The start's store passes on stores laid down by the image writers: the
// folder walk rebuilding the tree from mdfs, and the stage cleaner.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hv_apictx.h"
#include "hv_cffl_api.h"
#include "hv_cfflimage.h"
#include "hv_ctx.h"
#include "hv_fbuf.h"
#include "hv_gbuf.h"
#include "hv_logcapture.h"
#include "hv_mdattr.h"
#include "hv_mimo.h"
#include "hv_storeimage.h"
#include "hv_super_api.h"
#include "hv_stwalk.h"
#include "hv_testhost.h"
#include "hv_testutil.h"
#include "hvclock/hvclock.h"
#include "ov_mempool.h"
#include "ov_tpool.h"

namespace fs = std::filesystem;

namespace {

// The text form serves both as part of stage file names and as a key that std::set can order. The
// extra byte is for the terminating NUL.
std::string idtext(const cfs_id_t &id)
{
    char b[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(&id, b);
}

// Looks at the entry itself and not at a link's target, which the tests with dangling and outside
// links depend on.
bool exists(const std::string &p)
{
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Makes the parent directories first, so a test can lay down a deep path in one call. An existing
// file is truncated and replaced.
void put(const std::string &path, const std::vector<uint8_t> &bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
}

// The engine as the full start has it when the walk begins: context, pools,
// folder tables; the root folder made but not committed.
class StoreEnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::make_unique<hvtest::TempDir>(hvtest::tmpfs_base());
        root_ = dir_->path() + "/store";
        // The store and its superblock have to be on disk before hv_cli_init opens the root.
        hvstoreimage::make_store(root_);
        hvstoreimage::make_super(root_);
        ASSERT_NE(hv_cli_init(root_.c_str(), "cloud.example", "wgid", "", nullptr), nullptr);
        ASSERT_EQ(ov_init_tpool(), 0);
        ASSERT_EQ(ov_init_mpool(), 0);
        ASSERT_EQ(hv_create_fbuf_mpool(), 0);
        ASSERT_EQ(hv_create_gbuf_mpool(), 0);
        ASSERT_EQ(hv_init_mcache(), 0);
        // Fixed so that the expected total of list sizes can be worked out: each list is rounded
        // up to 4096 bytes.
        hv_gctx->hvt_sectsz = 4096;
        hv_mdstat_global.st_nfolder = 0;
        hv_mdstat_global.st_cffl_size = 0;
        // Deliberately not zero, so that a test can see the walk reset it.
        hv_mdstat_global.st_nevicted = 5;
        hv_gctx->hvt_lnscnt = 0;
        // Stands in for the host's choice of local names: a name must end in .tmp and have
        // something before it. f0.tmp passes, while .tmp alone has only 4 characters and does not.
        host_->HvIsAllowedTmpFile_C = [](const char *p) {
            const std::string s(p);
            return s.size() > 4 && s.compare(s.size() - 4, 4, ".tmp") == 0;
        };
    }
    void TearDown() override
    {
        // The entries come off their folders while the folder tables still exist; the loop after
        // this one takes those down.
        for (auto &[fb, m] : lns_) {
            hv_mimo_remove_mvin(fb, m);
            hv_mimo_put(m);
        }
        // Tries passes 0, 1 and 2 and stops at the first that returns 0. The test of hv_phash
        // skips this when SetUp failed before the tables were made.
        for (int pass = 0; hv_phash && pass < 3; pass++)
            if (hv_deinit_mcache(pass) == 0)
                break;
        hv_api_deinit();
        hv_deinit_api_lctx();
        // The pool pointers are globals, so they are cleared here and the next test does not begin
        // with those of this one.
        hv_fbuf_mpool = nullptr;
        hv_gbuf_mpool = nullptr;
    }

    // rel begins with a slash, as in /shared/Docs.
    std::string md(const std::string &rel) const { return std::string(hv_gctx->hvt_mdfs) + rel; }
    // A cached folder's directory with its list.
    cfs_id_t folder(const std::string &rel, const std::string &name, uint64_t n, uint32_t flags = 0,
                    uint64_t size = 0)
    {
        hvcfflimage::List l;
        l.name = name;
        l.fid = hvcfflimage::cloud_id(n);
        l.flags = flags;
        // n also sets the time, so folder 20 gets 1600000020 and no two folders of different n
        // share one.
        l.cmtime = {1600000000 + (int64_t)n, 0};
        // A size of 0 leaves the list's own default in place.
        if (size)
            l.size = size;
        put(md(rel + "/cffl"), l.image());
        return l.fid;
    }
    // Runs the folder walk to its end on a pool of its own. On return the pool is gone and the
    // tables are at rest, so the tests read them without locks. An ASSERT that fails here returns
    // only from this helper, not from the test.
    void walk()
    {
        root_fb_ = hv_fbnew("/", &hv_localroot_fid, nullptr, 2, 1024, nullptr, nullptr, nullptr, 0);
        ASSERT_NE(root_fb_, nullptr);
        hv_gctx->hvt_root_fb = root_fb_;
        ov_tpool_t *tp = ov_tpool_create("STARTUP", nullptr, nullptr, 0, 0, 1, 4);
        ASSERT_NE(tp, nullptr);
        // The walk's jobs find their pool through the root folder, so this has to be set before
        // the first job is queued.
        root_fb_->fb_reserved = tp;
        // Only the root is queued here. The lambda drops the result of hv_dirwalk to fit the
        // pool's function type.
        ASSERT_EQ(ov_queue_work(
                      tp, nullptr, [](void *a, void *s, void *p) { (void)hv_dirwalk(a, s, p); },
                      root_fb_),
                  0);
        // Draining lets the queued work finish. Without it, the loop below would read lists that
        // jobs are still changing.
        ov_destroy_tpool(tp, OV_TP_DRAIN);
        // Move-ins the walk made, taken off again before the tables end.
        for (hv_fbuf_t *fb : all()) {
            // Only gathers pairs and leaves the lists as they are: removing an entry here would
            // break the step to m_ftnext.
            hv_mimo_t *h = hv_mimohd_node(&fb->fb_mvin);
            for (hv_mimo_t *m = h->m_ftnext; m != h; m = m->m_ftnext)
                lns_.push_back({fb, m});
        }
    }
    // Every committed folder.
    std::vector<hv_fbuf_t *> all()
    {
        // Each bucket is a ring whose head is not a folder, so the inner loop starts behind the
        // head and ends on reaching it again. No lock is taken; call this only when no job is
        // running.
        std::vector<hv_fbuf_t *> out;
        for (ov_u64 i = 0; i < HV_FB_NBUCKETS; i++) {
            hv_fbuf_t *head = hv_fbkt_node(&hv_fhash[i]);
            for (hv_fbuf_t *fb = head->hv_fnext; fb != head; fb = fb->hv_fnext)
                out.push_back(fb);
        }
        return out;
    }
    // Gives null for a folder that was not committed, which several tests expect.
    hv_fbuf_t *byid(const cfs_id_t &id) { return hv_findfb_byfid(&id); }

    hvtest::LogCapture log_;
    hvtest::TestHost host_;
    std::unique_ptr<hvtest::TempDir> dir_;
    std::string root_;
    hv_fbuf_t *root_fb_ = nullptr;
    // Each move-in with the folder whose list holds it; both are needed to remove it.
    std::vector<std::pair<hv_fbuf_t *, hv_mimo_t *>> lns_;
};

using Dirwalk = StoreEnv;

// Puts the deletion record on the directory itself, so the folder must have been laid down before.
void set_del(const std::string &dir, const std::vector<uint8_t> &value)
{
    ASSERT_EQ(::setxattr(dir.c_str(), HV_XATTR_DELTXID, value.data(), value.size(), 0), 0)
        << strerror(errno);
}

// Builds a deletion record of the wanted size. The old form is the bare 8-byte transaction and
// loses userid; any other size copies that many bytes of the struct, so it must not exceed
// sizeof(hv_delxattr_t).
std::vector<uint8_t> delrec(uint64_t txid, uint64_t userid, size_t size = sizeof(hv_delxattr_t))
{
    hv_delxattr_t d{};
    d.xa_ver = 1;
    d.del_txid = txid;
    d.del_userid = userid;
    std::vector<uint8_t> v(size);
    if (size == HV_DELXATTR_OLDSIZE)
        memcpy(v.data(), &txid, 8);
    else
        memcpy(v.data(), &d, size);
    return v;
}

TEST_F(Dirwalk, RebuildsTheTreeAsTheStoreHoldsIt)
{
    const cfs_id_t shared = folder("/shared", "shared", 1);
    // The directory has a capital letter on purpose: the walk must rename it to docs and still
    // keep Docs as the folder's name.
    const cfs_id_t docs = folder("/shared/Docs", "Docs", 2);
    const cfs_id_t tmp = folder("/tmp", "tmp", 3);  // not a root name
    put(md("/junk"), {1, 2, 3});
    fs::create_directories(md("/shared/nolist"));
    const cfs_id_t p1 = folder("/purgatory/p1", "p1", 10);
    // A folder below one without a deletion record; it must stay out of the tables, unlike p3's
    // sub further down.
    const cfs_id_t p1sub = folder("/purgatory/p1/sub", "sub", 11);
    const cfs_id_t p2 = folder("/purgatory/p2", "p2", 12);
    const cfs_id_t p3 = folder("/purgatory/p3", "p3", 13);
    const cfs_id_t p4 = folder("/purgatory/p4", "p4", 14);
    const cfs_id_t p3sub = folder("/purgatory/p3/sub", "sub", 15);
    set_del(md("/purgatory/p2"), delrec(7, 0));
    // The user id is 2^63 - 2, the one that makes the walk flag p3 as HV_FB_PURGATORY where user 0
    // gives HV_FB_USER_DELETED.
    set_del(md("/purgatory/p3"), delrec(8, 9223372036854775806ULL));
    set_del(md("/purgatory/p4"), delrec(9, 0, HV_DELXATTR_OLDSIZE));
    const cfs_id_t l1 = folder("/lost+found/l1", "l1", 20);
    // l1 has a list and a one-byte update beside it, so the update is dropped. l2 below has only
    // an update, holding a full list, which must become its cffl.
    put(md("/lost+found/l1/cffl.indiff"), {0});
    hvcfflimage::List l2;
    l2.name = "l2";
    l2.fid = hvcfflimage::cloud_id(21);
    put(md("/lost+found/l2/cffl.indiff"), l2.image());
    put(md("/shared/" HV_CFFL_TMP_PREFIX "x1"), {1});
    put(md("/shared/Docs/" HV_CFFL_TMP_PREFIX "x2"), {1});
    // The inode number is taken before the walk because the folder's local id is made from it, and
    // afterwards the directory is no longer at this path.
    struct stat nst;
    ASSERT_EQ(::stat(md("/shared/nolist").c_str(), &nst), 0);

    walk();

    EXPECT_EQ(hv_gctx->hvt_root_fb, root_fb_);
    ASSERT_NE(hv_gctx->hvt_purge_fb, nullptr);
    ASSERT_NE(hv_gctx->hvt_orphan_fb, nullptr);
    ASSERT_NE(hv_gctx->hvt_lf_fb, nullptr);
    EXPECT_EQ(hv_gctx->hvt_lf_fb->fb_flags & HV_FB_NEVER_CLOUD, HV_FB_NEVER_CLOUD);
    EXPECT_EQ(hv_mdstat_global.st_nevicted.load(), 0u);

    // The flags are a mask that must be contained in fb_flags, so 0 asks for nothing. With cached
    // false, the folder must be missing and the name is not looked at.
    struct Row {
        const char *what;
        cfs_id_t id;
        bool cached;
        ov_u32 flags;  // expected among fb_flags
        const char *name;
    } rows[] = {
        {"shared", shared, true, 0, "shared"},
        {"Docs takes its list's name", docs, true, 0, "Docs"},
        {"a root folder of another name", tmp, false, 0, nullptr},
        {"purgatory without record", p1, true, HV_FB_PURG_NODEL, "p1"},
        {"not walked below it", p1sub, false, 0, nullptr},
        {"deleted by user 0", p2, true, HV_FB_USER_DELETED, "p2"},
        {"reincarnated", p3, true, HV_FB_PURGATORY, "p3"},
        {"walked below a purged folder", p3sub, true, 0, "sub"},
        {"old 8-byte record", p4, true, HV_FB_USER_DELETED, "p4"},
        {"lost+found folder", l1, true, HV_FB_NEVER_CLOUD, "l1"},
        {"lost+found folder from its update", l2.fid, true, HV_FB_NEVER_CLOUD, "l2"},
    };
    // The check for presence is fatal, so a missing folder is never dereferenced; a folder that is
    // rightly missing ends its row there.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        hv_fbuf_t *fb = byid(r.id);
        ASSERT_EQ(fb != nullptr, r.cached);
        if (!fb)
            continue;
        EXPECT_EQ(fb->fb_flags & r.flags, r.flags);
        EXPECT_STREQ(fb->fb_path, r.name);
    }
    EXPECT_EQ(byid(p2)->fb_delxattr.del_txid, 7u);
    EXPECT_EQ(byid(p4)->fb_delxattr.del_txid, 9u);
    EXPECT_EQ(byid(p4)->fb_delxattr.del_userid, 0u);
    // The mask in the table cannot show that a flag is absent, so it is checked here that p1 has
    // neither deletion flag.
    EXPECT_EQ(byid(p1)->fb_flags & (HV_FB_USER_DELETED | HV_FB_PURGATORY), 0u);

    // The directory took the canonical name, the buffer the list's.
    EXPECT_TRUE(exists(md("/shared/docs/cffl")));
    EXPECT_FALSE(exists(md("/shared/Docs")));
    EXPECT_TRUE(log_.has("Converted non-canonical path Docs to canonical docs"));

    // The folder without a list went to stage.
    EXPECT_FALSE(exists(md("/shared/nolist")));
    cfs_id_t lid;
    hv_cfs_create_local_id(&lid, nst.st_ino);
    EXPECT_EQ(byid(lid), nullptr);
    bool staged = false;
    // The staged name is invalid_cache, the local id and a number the test cannot know, so the
    // stage is searched for the prefix.
    const std::string prefix = "invalid_cache." + idtext(lid) + ".";
    for (const auto &e : fs::directory_iterator(std::string(hv_gctx->hvt_stage))) {
        const std::string n = e.path().filename();
        // After the prefix there must be at least one character, and digits only.
        if (n.rfind(prefix, 0) == 0 && n.size() > prefix.size() &&
            n.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
            staged = true;
    }
    EXPECT_TRUE(staged);
    EXPECT_TRUE(log_.has("CFFL missing for directory path: /shared/nolist, moving cached folder "
                         "to staging"));

    EXPECT_TRUE(log_.has("folder p1 in purgatory does not have xattr user.orvane.hv.deltxid set"));
    EXPECT_FALSE(exists(md("/lost+found/l1/cffl.indiff")));
    EXPECT_TRUE(exists(md("/lost+found/l2/cffl")));
    EXPECT_FALSE(exists(md("/lost+found/l2/cffl.indiff")));
    EXPECT_FALSE(exists(md("/shared/" HV_CFFL_TMP_PREFIX "x1")));
    // The leftover lay in Docs, so it is looked for under the directory's new name.
    EXPECT_FALSE(exists(md("/shared/docs/" HV_CFFL_TMP_PREFIX "x2")));
    EXPECT_TRUE(exists(md("/junk")));

    // Walked: the root, the three special folders, shared, Docs, p2, p3 and
    // its sub, p4, l1 and l2 (p1 is committed without a walk).
    EXPECT_EQ(hv_mdstat_global.st_nfolder.load(), 12u);
    // l1 and l2 had updates waiting, yet folders of lost+found are not queued for a refresh.
    EXPECT_EQ(hv_gctx->hvt_indiff, nullptr);
}

// A link named lost+found below the root leads out of the store: it is not
// followed, so nothing outside is renamed or moved, and nothing there enters
// the tree. The store's own lost+found, at the root, is walked as before.
TEST_F(Dirwalk, ALostFoundLinkBelowTheRootIsNotFollowed)
{
    folder("/shared", "shared", 1);
    const cfs_id_t l1 = folder("/lost+found/l1", "l1", 20);
    // The outside tree holds one bait for each thing a walk would change: Inner would be renamed
    // to inner, nolist would be moved to stage, and both lists would enter the tables.
    const std::string out = dir_->path() + "/outside";
    hvcfflimage::List ol;
    ol.name = "outside";
    ol.fid = hvcfflimage::cloud_id(30);
    put(out + "/cffl", ol.image());
    hvcfflimage::List inner;
    inner.name = "Inner";
    inner.fid = hvcfflimage::cloud_id(31);
    put(out + "/Inner/cffl", inner.image());
    fs::create_directories(out + "/nolist");
    ASSERT_EQ(::symlink(out.c_str(), md("/shared/lost+found").c_str()), 0) << strerror(errno);

    walk();

    EXPECT_EQ(byid(ol.fid), nullptr);
    EXPECT_EQ(byid(inner.fid), nullptr);
    EXPECT_TRUE(exists(out + "/Inner/cffl"));
    EXPECT_FALSE(exists(out + "/inner"));
    EXPECT_TRUE(exists(out + "/nolist"));
    EXPECT_TRUE(fs::is_symlink(md("/shared/lost+found")));
    // Shows that the walk did run and did not merely stop at the link.
    ASSERT_NE(byid(l1), nullptr);
    EXPECT_EQ(byid(l1)->fb_flags & HV_FB_NEVER_CLOUD, HV_FB_NEVER_CLOUD);
}

// Many folders with an interrupted list update, walked by four jobs: every
// one reaches hvt_indiff, and every local-namespace folder is counted.
TEST_F(Dirwalk, FourJobsLoseNoFolder)
{
    // 12 folders with 30 below each give 360 with an update. With shared and the 12 themselves
    // that makes 373 lists, or 1527808 bytes at 4096 each.
    constexpr int kTop = 12, kEach = 30;
    folder("/shared", "shared", 1);
    std::set<std::string> want;
    int nlns = 0;
    for (int i = 0; i < kTop; i++) {
        const std::string t = "/shared/t" + std::to_string(i);
        folder(t, "t" + std::to_string(i), 100 + i);
        for (int j = 0; j < kEach; j++) {
            // One in three, so 10 of each 30 and 120 in all, gets a .tmp name, which the host hook
            // of the fixture accepts as local.
            const bool lns = j % 3 == 0;
            const std::string name = "f" + std::to_string(j) + (lns ? ".tmp" : "");
            // j stays below 100, so the ids of two parents cannot meet: parent 3 uses 1300 to
            // 1329. The parents have 100 to 111.
            const cfs_id_t id = folder(t + "/" + name, name, 1000 + i * 100 + j);
            put(md(t + "/" + name + "/cffl.indiff"), {0});
            want.insert(idtext(id));
            nlns += lns;
        }
    }
    walk();
    std::set<std::string> got;
    size_t n = 0;
    // Entries are counted apart from the set. A folder queued twice would leave got equal to want,
    // and only n would show it.
    for (hv_indiff_fb_t *x = hv_gctx->hvt_indiff; x; x = x->hvf_next, n++) {
        got.insert(idtext(x->hvf_fid));
        EXPECT_EQ(byid(x->hvf_fid)->fb_flags & HV_FB_REFRESH_QUEUED, HV_FB_REFRESH_QUEUED);
    }
    EXPECT_EQ(n, want.size());
    EXPECT_EQ(got, want);
    EXPECT_EQ(hv_gctx->hvt_lnscnt, nlns);
    EXPECT_EQ((int)lns_.size(), nlns);
    for (auto &[fb, m] : lns_) {
        EXPECT_EQ(m->m_state, (ov_u32)HV_MSTATE_LNS);
        EXPECT_EQ(m->m_flags & 0x80802u, 0x80802u);
        EXPECT_EQ(m->m_cfp->mp_flags, 0x801u);
        // The move-in holds the id of the local child, whose parent must be the very folder the
        // move-in hangs on.
        hv_fbuf_t *child = byid(m->m_cfp->mp_id);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->fb_parent, fb);
        EXPECT_EQ(child->fb_flags & HV_FB_NEVER_REFRESH, HV_FB_NEVER_REFRESH);
    }
    // Each list's size counts rounded up to the sector size.
    EXPECT_EQ(hv_mdstat_global.st_cffl_size.load(), (1u + kTop + kTop * kEach) * 4096u);
}

// ---- stage cleaner --------------------------------------------------------------------------

class StageCleaner : public StoreEnv {
protected:
    std::string st(const std::string &n) const { return std::string(hv_gctx->hvt_stage) + "/" + n; }
    void file(const std::string &n) { put(st(n), {1}); }
    int run(ov_tpool_t *tp = nullptr) { return hv_stage_cleaner(tp, nullptr, nullptr); }
    std::string gen(ov_u64 g) const { return std::to_string(g); }
};

TEST_F(StageCleaner, KeepsThisRunAndRemovesLeftovers)
{
    const ov_u64 g = hv_gctx->hvt_hvgen;
    // With a generation of 0, g - 1 would wrap round and no longer stand for an earlier run.
    ASSERT_NE(g, 0u);
    const std::string id = idtext(hvcfflimage::cloud_id(5));
    // Expected fate of each stage entry. A generation counts only behind certain prefixes:
    // blk_download.1 and the invalid_cache folder end in other numbers and stay all the same.
    struct Row {
        std::string name;
        bool dir;
        bool stays;
    } rows[] = {
        {"cffl." + id + "." + gen(g), false, true},
        {"cffl." + id + "." + gen(g - 1), false, false},
        {"smbopen." + id + "." + gen(g - 1), true, false},
        {"smbopen." + id + "." + gen(g), true, true},
        {"chunked_upload_dir." + gen(g - 1), true, false},
        {"blk_download_1", false, true},
        {"blk_download.1", false, true},
        {"nodot", false, true},
        {"invalid_cache." + id + ".1700000000123", true, false},
        // A folder list still being written to a stage name of this run, and
        // one an earlier run left half written.
        {HV_CFFL_TMP_PREFIX "cffl." + id + "." + gen(g) + ".4242.7.tmp", false, true},
        {HV_CFFL_TMP_PREFIX "cffl." + id + "." + gen(g - 1) + ".4242.7.tmp", false, false},
    };
    for (const Row &r : rows) {
        if (r.dir) {
            // Stale directories are filled at two depths, so a removal that does not go down into
            // them would fail.
            fs::create_directories(st(r.name + "/a/b"));
            put(st(r.name + "/a/b/f"), {1});
            put(st(r.name + "/f"), {1});
        } else {
            file(r.name);
        }
    }
    EXPECT_EQ(run(), 0);
    for (const Row &r : rows)
        EXPECT_EQ(exists(st(r.name)), r.stays) << r.name;
    EXPECT_TRUE(log_.has("No . in staging directory entry nodot"));
}

// Chunk files are judged by their birth (or, where the file system keeps
// none, their change) against the clock the engine reads.
TEST_F(StageCleaner, ChunkFilesStayForADay)
{
    // The file is new each time and the clock is moved ahead instead: 23 hours is within the day,
    // 25 is past it. blk_download.e shows that the day does not apply to other prefixes.
    struct Row {
        const char *name;
        int hours;
        bool stays;
    } rows[] = {
        {"chunked_upload.a", 23, true},
        {"chunked_upload.b", 25, false},
        {"attr.cfs_chunked_upload.c", 25, false},
        {"attr.chunked_upload.d", 23, true},
        {"blk_download.e", 25, true},
    };
    for (const Row &r : rows) {
        file(r.name);
        // The time is read before the manual clock becomes the source. Both end with the loop
        // turn, so the hours of one row do not add to the next.
        hvclock::ManualClock clock(hvclock::Clock::now() + std::chrono::hours(r.hours));
        hvclock::ScopedSource src(&clock);
        EXPECT_EQ(run(), 0);
        EXPECT_EQ(exists(st(r.name)), r.stays) << r.name;
        ::unlink(st(r.name).c_str());
    }
}

TEST_F(StageCleaner, ALinkInAStaleDirectoryStopsOnlyThatDirectory)
{
    const ov_u64 g = hv_gctx->hvt_hvgen;
    const std::string bad = "smbopen.x." + gen(g - 1);
    fs::create_directories(st(bad + "/sub"));
    // The link points nowhere, so only a check that does not follow links can tell that it is
    // still there.
    ASSERT_EQ(::symlink("/nonexistent", st(bad + "/sub/link").c_str()), 0);
    // A second leftover, from yet another generation, must go although the first one failed.
    const std::string good = "cffl.y." + gen(g - 2);
    file(good);
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(exists(st(bad + "/sub/link")));
    EXPECT_FALSE(exists(st(good)));
    EXPECT_TRUE(log_.has("Cannot delete staging directory " + st(bad + "/sub/link") + "."));
}

// The superblock's own generation moves on with every stamp; the names of
// this run carry the one read at the start, and only that one counts.
TEST_F(StageCleaner, JudgesByTheRunsGenerationNotTheSuperblocks)
{
    int err = 0;
    const ov_u64 sbgen = hv_sb_get_hvgen(hv_gctx->hvt_sbctx, &err);
    ASSERT_NE(sbgen, 0u);
    for (ov_u64 stamps : {1u, 7u, 1000u}) {
        SCOPED_TRACE(stamps);
        // As if the superblock had been stamped since the start read it.
        hv_gctx->hvt_hvgen = sbgen - stamps;
        const std::string mine = "cffl.z." + gen(hv_gctx->hvt_hvgen);
        const std::string sbs = "cffl.w." + gen(sbgen);
        file(mine);
        file(sbs);
        EXPECT_EQ(run(), 0);
        EXPECT_TRUE(exists(st(mine)));
        // This name carries a higher generation than the run and is removed too, so the rule is
        // equality and not age.
        EXPECT_FALSE(exists(st(sbs)));
        ::unlink(st(mine).c_str());
    }
}

TEST_F(StageCleaner, StopsWhenItsPoolStops)
{
    file("cffl.q." + gen(hv_gctx->hvt_hvgen - 1));
    ov_tpool_t *tp = ov_tpool_create("STAGE_CLEANER", nullptr, nullptr, 0, 0, 1, 1);
    ASSERT_NE(tp, nullptr);
    // The pool is stopped before the cleaner starts, so the leftover, which would otherwise be
    // removed, must still be there afterwards.
    ov_drain_tpool(tp, OV_TP_STOP);
    EXPECT_EQ(run(tp), 0);
    EXPECT_TRUE(log_.has("Exiting Stage Cleaner."));
    EXPECT_TRUE(exists(st("cffl.q." + gen(hv_gctx->hvt_hvgen - 1))));
    ov_destroy_tpool(tp, OV_TP_STOP);
}

}  // namespace
