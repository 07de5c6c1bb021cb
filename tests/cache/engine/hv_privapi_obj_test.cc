// The control interface on a real store: object queries over folder lists
// and data files in each area, folder refresh decisions, the per-folder
// refresh pause, and the lock queries over a file buffer's lock records.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "hv_bmap.h"
#include "hv_bmap_region.h"
#include "hv_datafs_common.h"
#include "hv_gbuf.h"
#include "hv_mimo_testutil.h"
#include "hv_pools.h"
#include "hv_privapi.h"
#include "hv_testhost_file.h"
#include "hv_testutil.h"
#include "ov_fault.h"
#include "ov_sys.h"
#include "ov_tpool.h"

namespace {

using hvmimotest::id;
using hvmimotest::MimoTest;
using hvmimotest::Spec;

// The id is formatted into a stack buffer and copied into the returned string before that buffer
// goes away, so callers can keep the result or compare two of them in one expression.
std::string text(const cfs_id_t &i)
{
    char b[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(&i, b);
}

// Mode "wb" empties a file that already exists, so a second put on one path leaves only the new
// bytes. The parent folder must be there already. The ASSERTs return from this helper alone: after
// a failure the calling test goes on.
void put(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
}

// A path pair whose strings the object owns.
struct Paths {
    // p holds raw pointers into these two strings. The object must outlive the call it is passed
    // to and must not be copied, since a copy's p would still point at the first object's strings.
    // Both strings get the same text, so tests pass paths already in lower case.
    std::string orig, canon;
    hv_paths_t p{};
    explicit Paths(const std::string &path) : orig(path), canon(path)
    {
        p.hvp_orig = orig.data();
        p.hvp_canon = canon.data();
    }
};

// Fixture with one folder, Mixed, whose list on disk names a file and two subfolders, none of
// which has a buffer at first. Tests add what they need: a folder buffer with env.add, an open
// file with mkfile, stored data with data_file. Whether something counts as cached then depends on
// which of these a test made.
class PrivApiObj : public MimoTest {
protected:
    void SetUp() override
    {
        MimoTest::SetUp();
        // A fatal failure inside the base SetUp only returns from that function, so it has to be
        // asked for here before env is used.
        ASSERT_FALSE(HasFatalFailure());
        mixed = env.add(env.rootfb(), "Mixed", 200, 0, nullptr, true);
        ASSERT_NE(mixed, nullptr);
        folders.push_back(mixed);
        // The ids in this list are the ones the tests rely on: A.txt is file 1, Sub is folder 2
        // and Gone is folder 3. Gone never gets a folder buffer in these tests, which makes it the
        // listed but uncached case.
        hvcfflimage::List l;
        l.name = "Mixed";
        l.records = {hvcfflimage::file("A.txt", 1), hvcfflimage::dir("Sub", 2),
                     hvcfflimage::dir("Gone", 3)};
        // The version listed for A.txt. A data file for it is only found when it is stored under
        // this same id, which is why the tests pass id(11) as the version.
        l.records[0].rev = id(11);
        auto img = l.image();
        put(std::string(hv_gctx->hvt_mdfs) + "/mixed/cffl", std::string(img.begin(), img.end()));
        hvtest::use_rcvry_xattrs(host);
        hvtest::use_smb_canon_paths(host);
    }
    void TearDown() override
    {
        // Faults go first, so that the clean-up below does not run into one that a test armed and,
        // ended early by an ASSERT, did not reset.
        ov_fault_reset();
        // The test's buffers, idle again, go.
        for (auto &[gb, gid] : made) {
            // The hold from mkfile and the SMB counts a test set by hand would mark the buffer as
            // in use. They are cleared so that the delete is expected to succeed, and this happens
            // before the base class takes the engine state down.
            gb->gb_holdcnt = 0;
            gb->gb_smbprefcnt = gb->gb_smbpsdocnt = gb->gb_smbreaders = gb->gb_smbwriters = 0;
            EXPECT_TRUE(hv_gbdel(&gid, gb->gb_gen));
        }
        MimoTest::TearDown();
    }
    // Stores bytes where the engine looks for version e of file g in the given area, and returns
    // the full path so the test can unlink it.
    std::string data_file(const char *area, const cfs_id_t &g, const cfs_id_t &e,
                          const std::string &bytes = "data")
    {
        // hv_datapath gives a path relative to the area. Each slash in it ends one parent folder:
        // for "a/b/c" the loop makes "a", then "a/b", and put writes "c". The at++ steps past the
        // slash just found. The results of mkdir are ignored because a parent may exist from an
        // earlier call; a real failure shows up in put.
        char d[HV_DATAPATH_BUFSZ];
        const std::string dp = hv_datapath(d, &g, &e);
        for (size_t at = 0; (at = dp.find('/', at)) != std::string::npos; at++)
            ::mkdir((std::string(area) + "/" + dp.substr(0, at)).c_str(), 0700);
        const std::string full = std::string(area) + "/" + dp;
        put(full, bytes);
        return full;
    }
    // Makes a committed file buffer under pfb and records it in made for TearDown. The folder is
    // looked up by its id and put back around the creation, so that reference does not outlast the
    // call. Returns null when hv_gbnew fails, which callers must check.
    hv_gbuf_t *mkfile(hv_fbuf_t *pfb, const char *name, const char *path, const cfs_id_t &gid,
                      const cfs_id_t &eid)
    {
        hv_fbuf_t *fb = hv_getfb_byfid(&pfb->fb_fid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
        EXPECT_EQ(fb, pfb);
        hv_gbuf_t *gb = hv_gbnew(name, &gid, &eid, pfb, 0);
        if (gb) {
            gb->gb_state = HV_GB_DCFS;
            gb->gb_holdcnt = 1;  // kept until the test lets it go
            hv_gbcommit(gb, path);
            made.push_back({gb, gid});
        }
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        return gb;
    }
    // The record is cleared before each query, so a value left from an earlier call cannot satisfy
    // a check. A test about stale contents has to call the interface directly.
    int object(const std::string &path, hv_getobj_t *g, const hv_getobmap_t *bm = nullptr)
    {
        Paths p(path);
        *g = hv_getobj_t{};
        return hv_api_get_object_v2(&api, &p.p, bm, g);
    }

    hvtest::TestHost host;
    hv_fbuf_t *mixed = nullptr;
    hv_api_ctx_t api{};
    std::vector<std::pair<hv_gbuf_t *, cfs_id_t>> made;
};

// ---- folders -----------------------------------------------------------------

TEST_F(PrivApiObj, ACachedFolderIsFoundAndAnUncachedOneIsNot)
{
    // The same id the list gives Sub, so the buffer and the list entry are one folder. Gone has an
    // entry but no buffer: its query succeeds with gobj_cached 0, it does not fail with ENOENT.
    const cfs_id_t sub = id(2);
    ASSERT_NE(env.add(mixed, "Sub", 300, 0, &sub), nullptr);
    hv_getobj_t g;
    ASSERT_EQ(object("/mixed/sub", &g), 0);
    EXPECT_EQ(g.gobj_cached, 1);
    EXPECT_EQ(hv_cfs_id_compare(&g.gobj_pfid, &mixed->fb_fid), 0);
    ASSERT_EQ(object("/mixed/gone", &g), 0);
    EXPECT_EQ(g.gobj_cached, 0);

    Paths p("/mixed/sub");
    cfs_path_t cfp{};
    cfs_id_t pfid{};
    // Neither -1 is a value expected below, so the checks prove that the call wrote both results.
    int loc = -1, cached = -1;
    ASSERT_EQ(hv_api_get_object(&api, &p.p, &cfp, &pfid, &loc, &cached), 0);
    EXPECT_EQ(cached, 1);
    EXPECT_EQ(loc, HV_MSTATE_DCFS);

    // Starts at 1 so that the 0 expected below must come from the call.
    ov_u64 flags = 1;
    std::vector<char> path(HV_FB_PATHSZ);
    ASSERT_EQ(hv_api_get_folder_info(&api, &sub, &flags, path.data()), 0);
    EXPECT_STREQ(path.data(), "/mixed/sub");
    EXPECT_EQ(flags, 0u);
    // Being listed in the parent is not enough here: the query by folder id finds only folders
    // that have a buffer.
    const cfs_id_t gone = id(3);
    EXPECT_EQ(hv_api_get_folder_info(&api, &gone, &flags, path.data()), ENOENT);
}

// ---- files in each area ----------------------------------------------------------

TEST_F(PrivApiObj, AFileReportsItsAreaSizeAndAllocation)
{
    const cfs_id_t g = hvcfflimage::cloud_id(1), e = id(11);
    // Moved-in files of the other states, each with its own version.
    add({"T.bin", 41, 42, HV_MIMO_CREATE, 1, HV_MSTATE_TRANSIENT}, mixed);
    add({"L.bin", 51, 52, HV_MIMO_CREATE, 2, HV_MSTATE_LNS}, mixed);
    // Stored data for A.txt is found in either of two areas, and both report the DCFS state.
    // Missing data is no error for the DCFS and transient files, which answer 0 with cached 0, but
    // the LNS file then answers ENOENT.
    struct Case {
        const char *path;
        const char *area;  // null: nothing stored
        cfs_id_t gid, eid;
        int rc, cached, loc;
    } cases[] = {
        {"/mixed/a.txt", hv_gctx->hvt_dcfs, g, e, 0, 1, HV_MSTATE_DCFS},
        {"/mixed/a.txt", hv_gctx->hvt_blkfs, g, e, 0, 1, HV_MSTATE_DCFS},
        {"/mixed/a.txt", nullptr, g, e, 0, 0, HV_MSTATE_DCFS},
        {"/mixed/t.bin", hv_gctx->hvt_transient, id(41), id(42), 0, 1, HV_MSTATE_TRANSIENT},
        {"/mixed/t.bin", nullptr, id(41), id(42), 0, 0, HV_MSTATE_TRANSIENT},
        {"/mixed/l.bin", hv_gctx->hvt_lns, id(51), id(52), 0, 1, HV_MSTATE_LNS},
        {"/mixed/l.bin", nullptr, id(51), id(52), ENOENT, 0, HV_MSTATE_LNS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + (c.area ? c.area : "nowhere"));
        std::string full;
        if (c.area)
            full = data_file(c.area, c.gid, c.eid, std::string(5000, 'x'));
        hv_getobj_t o;
        EXPECT_EQ(object(c.path, &o), c.rc);
        EXPECT_EQ(o.gobj_cached, c.cached);
        if (c.rc == 0) {
            EXPECT_EQ(o.gobj_loc, c.loc);
            EXPECT_EQ(o.gobj_islns, c.loc == HV_MSTATE_LNS ? 1 : 0);
            EXPECT_EQ(o.gobj_size, c.cached ? 5000u : 0u);
            EXPECT_EQ(o.gobj_allocsize > 0, c.cached == 1);
        }
        // Each row must start with nothing stored. The file of the first row, if left behind,
        // would satisfy the second row without its own area being searched, and would make the
        // third row report cached data.
        if (!full.empty())
            ::unlink(full.c_str());
    }
}

// A file no one has open is no clone, whatever the caller's record held:
// its data is looked for where its state says, not in the SMB-transient area.
TEST_F(PrivApiObj, AFileNoOneHasOpenIsNoCloneWhateverTheCallersRecordHeld)
{
    // The two files differ in size, 5000 against 100 bytes, so gobj_size tells which area was
    // read.
    const cfs_id_t g = hvcfflimage::cloud_id(1), e = id(11);
    const std::string whole = data_file(hv_gctx->hvt_dcfs, g, e, std::string(5000, 'x'));
    const std::string clone = data_file(hv_gctx->hvt_smbtransient, g, e, std::string(100, 'c'));
    Paths p("/mixed/a.txt");
    hv_getobj_t o;
    // Fills every field, the clone ones included, with nonzero junk. The object helper would clear
    // the record again, so the call below is made directly.
    memset(static_cast<void *>(&o), 0xA5, sizeof(o));
    ASSERT_EQ(hv_api_get_object_v2(&api, &p.p, nullptr, &o), 0);
    EXPECT_EQ(o.gobj_clonemode, 0u);
    EXPECT_EQ(o.gobj_clonetyp, 0u);
    EXPECT_EQ(o.gobj_cached, 1);
    EXPECT_EQ(o.gobj_size, 5000u);
    ::unlink(whole.c_str());
    ::unlink(clone.c_str());
}

TEST_F(PrivApiObj, FirstFormLooksInTheWholeFileAreaOrTheTransientArea)
{
    const cfs_id_t g = hvcfflimage::cloud_id(1), e = id(11);
    Paths p("/mixed/a.txt");
    cfs_path_t cfp{};
    cfs_id_t pfid{};
    int loc = -1, cached = -1;
    // A.txt is listed but has no data yet: the call succeeds and writes 0 over the -1 in cached.
    // The next call differs only by the data file stored in between. ENOENT is left for a name the
    // list does not have.
    ASSERT_EQ(hv_api_get_object(&api, &p.p, &cfp, &pfid, &loc, &cached), 0);
    EXPECT_EQ(cached, 0);
    EXPECT_EQ(loc, HV_MSTATE_DCFS);
    data_file(hv_gctx->hvt_dcfs, g, e);
    ASSERT_EQ(hv_api_get_object(&api, &p.p, &cfp, &pfid, &loc, &cached), 0);
    EXPECT_EQ(cached, 1);
    EXPECT_EQ(hv_cfs_id_compare(&pfid, &mixed->fb_fid), 0);
    Paths none("/mixed/nothing");
    EXPECT_EQ(hv_api_get_object(&api, &none.p, &cfp, &pfid, &loc, &cached), ENOENT);
}

TEST_F(PrivApiObj, AFileOpenBySmbUnderAnotherVersionIsTheOpenClone)
{
    const cfs_id_t g = hvcfflimage::cloud_id(1), listed = id(11), open_eid = id(99);
    // mode is 2 when the open version differs from the listed one and 1 when they are the same.
    // typ is 3 with a writer, 1 with a reader and flag 0x80, and 2 with flag 0x20, even though
    // that row has two readers.
    struct Case {
        cfs_id_t open;
        ov_u32 writers, readers, gbflags;
        ov_u32 mode, typ;
        cfs_id_t rev;
    } cases[] = {
        {open_eid, 1, 0, 0, 2, 3, open_eid},     // another version open for writing
        {listed, 0, 1, 0x80, 1, 1, listed},      // the listed version open for reading
        {open_eid, 0, 2, 0x20, 2, 2, open_eid},  // bitmap handle held
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        hv_gbuf_t *gb = mkfile(mixed, "A.txt", "/mixed/a.txt", g, c.open);
        ASSERT_NE(gb, nullptr);
        gb->gb_smbwriters = c.writers;
        gb->gb_smbreaders = c.readers;
        // The bits are added to those the buffer already has, and the fetch_and below takes away
        // just these again.
        gb->gb_flags.fetch_or(c.gbflags);
        const std::string clone = data_file(hv_gctx->hvt_smbtransient, g, c.open, "open clone");
        hv_getobj_t o;
        ASSERT_EQ(object("/mixed/a.txt", &o), 0);
        EXPECT_EQ(o.gobj_clonemode, c.mode);
        EXPECT_EQ(o.gobj_clonetyp, c.typ);
        EXPECT_EQ(text(o.gobj_cfp.mp_rev), text(c.rev));
        EXPECT_EQ(o.gobj_cached, 1);
        // The length of "open clone", so the size was read from the SMB-transient area.
        EXPECT_EQ(o.gobj_size, 10u);
        ::unlink(clone.c_str());
        gb->gb_flags.fetch_and(~c.gbflags);
        // The next row makes a new buffer for the same gid, so this one has to go first. Its entry
        // in made is dropped after the delete, or TearDown would write to a buffer that no longer
        // exists.
        gb->gb_holdcnt = gb->gb_smbreaders = gb->gb_smbwriters = 0;
        EXPECT_TRUE(hv_gbdel(&g, gb->gb_gen));
        made.pop_back();
    }
}

// ---- region bitmaps --------------------------------------------------------------

TEST_F(PrivApiObj, TheRegionTestFollowsTheRequestedType)
{
    const std::string shm = hvtest::tmpfs_base();
    ASSERT_FALSE(shm.empty()) << "region bitmaps need a tmpfs folder (/dev/shm)";
    hvtest::TempDir dir(shm);
    const std::string data = dir.path() + "/data";
    put(data, "x");
    ASSERT_EQ(0, hv_bmap_init());
    const cfs_id_t g = id(121), e = id(122);
    void *hdl = nullptr;
    ASSERT_EQ(0, hv_bmap_file_init(data.c_str(), &g, &e, &g, &e, 8 << 20, 0, true, &hdl))
        << "the folder under " << shm << " must take 8 KiB extended attributes";
    ov_u64 rsz = 0;
    ASSERT_EQ(0, hv_bmap_get_region_sz(hdl, &rsz));
    // The rows reach up to two regions from the start of the file, so both must fit in the 8 MiB
    // the bitmaps were made for.
    ASSERT_GE(8u << 20, 2 * rsz);
    // Region 0 is marked resident and region 1 dirty. A range of one region can then pass in one
    // bitmap only, and the range of both, offset 0 with length 2 * rsz, fails either test because
    // one of its halves is not set.
    ASSERT_EQ(0, hv_bmap_set_rregion(hdl, 0, rsz));
    ASSERT_EQ(0, hv_bmap_set_dregion(hdl, rsz, rsz));
    struct stat st;
    ASSERT_EQ(0, ::stat(data.c_str(), &st));

    struct Case {
        const char *what;
        int typ;
        ov_off off;
        ov_size len;
        int bmset;  // -1: left as it was
    } cases[] = {
        {"resident, set", 1, 0, rsz, 1},
        {"resident, past the set part", 1, 0, 2 * rsz, 0},
        {"dirty, set", 2, (ov_off)rsz, rsz, 1},
        {"dirty, before the set part", 2, 0, 2 * rsz, 0},
        {"any other type tests the dirty regions", 0, (ov_off)rsz, rsz, 1},
        {"no region test", 3, 0, rsz, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hv_getobmap_t bm{c.off, c.len, c.typ, 0};
        hv_getobj_t o{};
        // The -1 shows whether a field was written at all: with type 3 gobj_bmset must keep it,
        // while gobj_bmpartial is filled in for every row.
        o.gobj_bmset = -1;
        o.gobj_bmpartial = -1;
        EXPECT_EQ(hv_get_object_bmap(data.c_str(), &e, st.st_ino, &bm, &o), 0);
        EXPECT_EQ(o.gobj_bmcached, 1);
        EXPECT_EQ(o.gobj_bmpartial, 1);
        EXPECT_EQ(o.gobj_bmset, c.bmset);
    }
    // Bitmaps that are not cached, and not to be loaded: nothing changes.
    const cfs_id_t other = id(123);
    hv_getobmap_t bm{0, rsz, 1, 0};
    hv_getobj_t o{};
    o.gobj_bmcached = o.gobj_bmset = -1;
    EXPECT_EQ(hv_get_object_bmap(data.c_str(), &other, st.st_ino, &bm, &o), 0);
    EXPECT_EQ(o.gobj_bmcached, -1);
    EXPECT_EQ(o.gobj_bmset, -1);
    // Gives back the reference that hv_bmap_file_init handed out in hdl, before the bitmap cache
    // itself is taken down.
    EXPECT_EQ(0, hv_bmap_put_bcentry(hdl));
    hv_bmap_deinit(false);
}

// ---- refresh decisions ------------------------------------------------------------

TEST_F(PrivApiObj, FoldersThatAreNotRefreshed)
{
    // A folder in purgatory or deleted by the user answers as if it did not exist, though its
    // buffer does. A local folder is found but has nothing to refresh from, so the request itself
    // is invalid.
    struct Case {
        const char *name;
        ov_u32 flags;
        int rc;
    } cases[] = {
        {"Purg", HV_FB_PURGATORY, ENOENT},
        {"Del", HV_FB_USER_DELETED, ENOENT},
        {"Local", HV_FB_LOCAL, EINVAL},
    };
    ov_u64 inode = 700;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(env.add(mixed, c.name, inode++, c.flags), nullptr);
        std::string path = "/mixed/" + std::string(c.name);
        // Folders are looked up by their lower-case path: "Purg" is asked for as "/mixed/purg".
        for (char &ch : path)
            ch = (char)tolower(ch);
        EXPECT_EQ(hv_api_refresh_cffl(&api, path.c_str()), c.rc);
    }
}

// A refresh that meets one already running waits for it and then answers
// EAGAIN: the caller sees a list at least as new as its request, so success.
TEST_F(PrivApiObj, ARefreshThatWaitedForAnotherSucceeds) NO_THREAD_SAFETY_ANALYSIS
{
    // No refresh really runs. The flag alone makes the caller believe in one, and it stays set
    // until the loop below clears it.
    mixed->fb_flags.fetch_or(HV_FB_REFRESHING);
    std::atomic<int> rc{-1};
    std::thread caller([&] { rc = hv_api_refresh_cffl(&api, "/mixed"); });
    for (;;) {
        // The guard lives for one pass, so the lock is free between polls and the caller can
        // register as a waiter. Once it has, the flag is cleared and the broadcast sent under the
        // same lock, so the waiter cannot miss the change.
        ov::LockGuard g(&mixed->fb_refresh_lock);
        if (mixed->fb_waiters > 0) {
            mixed->fb_flags.fetch_and(~HV_FB_REFRESHING);
            ov_cv_broadcast(&mixed->fb_waiter_cv);
            break;
        }
    }
    caller.join();
    EXPECT_EQ(rc.load(), 0);
}

// Caching a path below a local-only folder succeeds without making a folder
// buffer for it: the refresh looks once more and gives up instead of caching
// the same path forever.
TEST_F(PrivApiObj, APathCachingNeverTurnsIntoAFolderIsNotFoundAfterOneRetry)
{
    ASSERT_NE(env.add(mixed, "Loc", 900, HV_FB_LOCAL), nullptr);
    EXPECT_EQ(hv_api_refresh_cffl(&api, "/mixed/loc/below"), ENOENT);
    const std::string t = log.text();
    size_t n = 0;
    // Counts the attempts by their log line. Exactly one is expected; a refresh that kept caching
    // the same path would log it again each time.
    for (size_t at = 0;
         (at = t.find("fbuf not found, trying to cache /mixed/loc/below", at)) != std::string::npos;
         at++)
        n++;
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(t.find("could not cache"), std::string::npos);
}

TEST_F(PrivApiObj, PausingOneFoldersRefreshSetsAndClearsItsFlag)
{
    const std::string fid = text(mixed->fb_fid);
    EXPECT_EQ(hv_api_pause_cffl(&api, fid.c_str()), 0);
    EXPECT_TRUE(mixed->fb_flags.load() & HV_FB_PAUSED);
    EXPECT_EQ(hv_api_resume_cffl(&api, fid.c_str()), 0);
    EXPECT_FALSE(mixed->fb_flags.load() & HV_FB_PAUSED);
    // An id in the right format that belongs to no folder, so ENOENT comes from the lookup and not
    // from parsing.
    const std::string unknown = text(id(777));
    EXPECT_EQ(hv_api_pause_cffl(&api, unknown.c_str()), ENOENT);
    EXPECT_EQ(hv_api_resume_cffl(&api, unknown.c_str()), ENOENT);
}

TEST_F(PrivApiObj, PausingTheRefreshPoolWaitsForTheRunningRefresh)
{
    ASSERT_EQ(ov_init_tpool(), 0);
    hv_cffl_tpool = ov_tpool_create("CFFL_REFRESH", nullptr, nullptr, 0, 0, 1, 1);
    ASSERT_NE(hv_cffl_tpool, nullptr);
    // started tells the test that the job runs, release lets it end, and done is the last thing it
    // sets. The gate is on this function's stack, so the job must have ended before the test
    // returns.
    struct Gate {
        std::atomic<int> started{0}, release{0}, done{0};
    } gate;
    ASSERT_EQ(ov_queue_work(
                  hv_cffl_tpool, nullptr,
                  [](void *a, void *, void *) {
                      auto *g = static_cast<Gate *>(a);
                      g->started = 1;
                      while (!g->release.load())
                          std::this_thread::yield();
                      g->done = 1;
                  },
                  &gate),
              0);
    // Without this wait the pause could come while the job is still queued, and there would be no
    // running refresh to wait for.
    while (!gate.started.load())
        std::this_thread::yield();
    // The pause blocks the test's own thread until the job ends, so the release has to come from
    // another one.
    std::thread releaser([&] {
        // Lets the refresh end only once the pause is under way.
        while (!ov_tpool_is_paused(hv_cffl_tpool))
            std::this_thread::yield();
        gate.release = 1;
    });
    EXPECT_EQ(hv_api_pause_cffl(&api, ""), 0);
    // done is read straight after the pause returns. A pause that did not wait could come back
    // with it still 0.
    EXPECT_EQ(gate.done.load(), 1) << "the pause returned while a refresh ran";
    releaser.join();
    EXPECT_EQ(hv_api_resume_cffl(&api, ""), 0);
    EXPECT_EQ(ov_tpool_is_paused(hv_cffl_tpool), 0);
    ov_destroy_tpool(hv_cffl_tpool, OV_TP_STOP);
    // The pool was made by this test, so the global is cleared with it and nothing later can reach
    // a destroyed pool.
    hv_cffl_tpool = nullptr;
}

// ---- lock queries -------------------------------------------------------------------

TEST_F(PrivApiObj, SmbLocksAreCopiedAndPartialShareModesCounted)
{
    const cfs_id_t g = id(61);
    hv_gbuf_t *gb = mkfile(mixed, "Locked", "/mixed/locked", g, id(62));
    ASSERT_NE(gb, nullptr);
    hv_gfl_t *gfl = gb->gb_gfl;
    ASSERT_NE(gfl, nullptr);
    struct L {
        ov_u32 type, shmode;
    } specs[] = {{HV_SMBLK_SHMODE, 0x3},
                 {HV_SMBLK_SHMODE, 0x1},
                 {HV_SMBLK_BRL_EXCL, 0},
                 {HV_SMBLK_SHMODE, 0x2}};
    // The list is a ring in which the head takes the place of a record, hence the cast. Each new
    // record goes in just before the head, that is at the tail, so the order of the list is the
    // order of specs and the checks below can compare by index.
    hv_smblk_t *head = reinterpret_cast<hv_smblk_t *>(&gfl->gfl_lkhd);
    int n = 0;
    for (const L &s : specs) {
        auto *lk = static_cast<hv_smblk_t *>(ov_calloc(1, sizeof(hv_smblk_t)));
        lk->lk_type = s.type;
        lk->lk_shmode = s.shmode;
        lk->lk_pid = 100 + n;
        lk->lk_fd = 10 + n;
        lk->lk_off = 1000u * n;
        lk->lk_len = 7 + n;
        lk->lk_owner = 0xabc0 + n;
        lk->lk_prev = head->lk_prev;
        lk->lk_next = head;
        head->lk_prev->lk_next = lk;
        head->lk_prev = lk;
        // Linking a record does not count it: the counter has to be raised by hand to match the
        // ring.
        gfl->gfl_lkhd.lk_count++;
        n++;
    }
    gfl->gfl_leasecnt = 1;
    gfl->gfl_brlcnt = 2;
    gfl->gfl_flockcnt = 3;
    gfl->gfl_ctime.tv_sec = 11;
    gfl->gfl_etime.tv_sec = 12;

    hv_api_gflinfo_res_t info{};
    info.agfl_pflockcnt = 40;  // what the caller's record held counts for nothing
    ASSERT_EQ(hv_api_get_gfl_info(&api, &info, &g), 0);
    EXPECT_EQ(info.agfl_lkcnt, 4);
    // Of the three share-mode records, 0x1 and 0x2 count as partial and 0x3 does not; the
    // byte-range lock is left out. The result is 2, not 42, so the caller's 40 was replaced and
    // not added to.
    EXPECT_EQ(info.agfl_pflockcnt, 2);
    EXPECT_EQ(info.agfl_leasecnt, 1);
    EXPECT_EQ(info.agfl_brlcnt, 2);
    EXPECT_EQ(info.agfl_flockcnt, 3);
    EXPECT_EQ(info.agfl_timeout, 300);
    EXPECT_EQ(info.agfl_ctime.tv_sec, 11);
    EXPECT_EQ(info.agfl_etime.tv_sec, 12);
    // Every value depends on the index, so a copy in the wrong order or slot shows. Record 2, for
    // example, has pid 102, fd 12, offset 2000, length 9 and owner 0xabc2.
    for (int i = 0; i < 4; i++) {
        const hv_api_smblk_info_t *r = hv_get_smb_lock(&info, i);
        EXPECT_EQ(r->smb_pid, 100 + i);
        EXPECT_EQ(r->smb_fd, 10 + i);
        EXPECT_EQ(r->smb_lktype, specs[i].type);
        EXPECT_EQ(r->smb_lkoff, 1000 * i);
        EXPECT_EQ(r->smb_lklen, 7u + i);
        EXPECT_EQ(r->smb_lkowner, 0xabc0u + i);
    }
    // The array of copied locks was allocated by the query and is the caller's to free.
    ov_free(info.agfl_smblk);

    // Fails the first allocation from here on, which is the array for the lock copies.
    ov_fault_fail(OV_FAULT_ALLOC, 1, ENOMEM);
    hv_api_gflinfo_res_t none{};
    EXPECT_EQ(hv_api_get_gfl_info(&api, &none, &g), ENOMEM);
    ov_fault_reset();
    EXPECT_NE(log.text().find("Malloc failed to save smb lock info for " + text(g)),
              std::string::npos);

    // No buffer of that gid: the lookup's ERROR.
    const cfs_id_t other = id(63);
    EXPECT_EQ(hv_api_get_gfl_info(&api, &none, &other), ENOENT);
    EXPECT_NE(log.text().find("Cannot find gbuf for the gid " + text(other)), std::string::npos);
}

TEST_F(PrivApiObj, NoLockRecordIsNotFound)
{
    const cfs_id_t g = id(71);
    hv_gbuf_t *gb = mkfile(mixed, "Bare", "/mixed/bare", g, id(72));
    ASSERT_NE(gb, nullptr);
    // Both pointers are kept and put back at the end, so that the buffer owns its lock records
    // again when TearDown deletes it.
    hv_gfl_t *gfl = gb->gb_gfl;
    hv_xlm_t *xlm = gb->gb_xlm;
    gb->gb_gfl = nullptr;
    gb->gb_xlm = nullptr;
    hv_api_gflinfo_res_t gi{};
    hv_api_xlminfo_res_t xi{};
    EXPECT_EQ(hv_api_get_gfl_info(&api, &gi, &g), ENOENT);
    EXPECT_EQ(hv_api_get_xlm_info(&api, &xi, &g), ENOENT);
    EXPECT_NE(log.text().find("There are no smb locks associated with " + text(g)),
              std::string::npos);
    EXPECT_NE(log.text().find("There are no xlm locks associated with " + text(g)),
              std::string::npos);
    gb->gb_gfl = gfl;
    gb->gb_xlm = xlm;
}

TEST_F(PrivApiObj, LockManagerListsAreCopiedWithTokensCut)
{
    const cfs_id_t g = id(81);
    hv_gbuf_t *gb = mkfile(mixed, "Xlm", "/mixed/xlm", g, id(82));
    ASSERT_NE(gb, nullptr);
    hv_xlm_t *x = gb->gb_xlm;
    ASSERT_NE(x, nullptr);
    // Longer than the 36 characters that the copy keeps, so the cut can be seen.
    const std::string longtok(50, 't');
    // One open lock, two application locks, no region lock, one local lock.
    auto *ol = static_cast<hv_xlm_ol_t *>(ov_calloc(1, sizeof(hv_xlm_ol_t)));
    ol->ol_fd = 3;
    ol->ol_pid = 33;
    ol->ol_amode = 1;
    ol->ol_shmode = 2;
    ol->ol_grant = 1;
    ol->ol_ttl = 60;
    snprintf(ol->ol_token, sizeof(ol->ol_token), "%s", longtok.c_str());
    hv_xlm_ol_t *olh = reinterpret_cast<hv_xlm_ol_t *>(&x->xlm_olhd);
    ol->ol_next = olh;
    // The old tail has to be read from the head before the head's ol_prev is overwritten two lines
    // below, or the new record would lose its link to the rest of the ring.
    ol->ol_prev = olh->ol_prev;
    olh->ol_prev->ol_next = ol;
    olh->ol_prev = ol;
    x->xlm_olhd.olh_count = 1;
    hv_xlm_al_t *alh = reinterpret_cast<hv_xlm_al_t *>(&x->xlm_alhd);
    for (int i = 0; i < 2; i++) {
        auto *al = static_cast<hv_xlm_al_t *>(ov_calloc(1, sizeof(hv_xlm_al_t)));
        al->al_fd = 4 + i;
        al->al_pid = 44;
        al->al_off = 100u * i;
        al->al_len = 10;
        snprintf(al->al_token, sizeof(al->al_token), "al-%d", i);
        al->al_next = alh;
        al->al_prev = alh->al_prev;
        alh->al_prev->al_next = al;
        alh->al_prev = al;
    }
    x->xlm_alhd.alh_count = 2;
    // This record is on the stack, unlike the allocated ones above, so it must be off the list
    // before the test returns.
    hv_xlm_ll_t ll{};
    ll.ll_fd = 9;
    ll.ll_pid = 99;
    snprintf(ll.ll_path, sizeof(ll.ll_path), "/mixed/xlm");
    snprintf(ll.ll_token, sizeof(ll.ll_token), "ll");
    hv_xlm_ll_t *llh = reinterpret_cast<hv_xlm_ll_t *>(&x->xlm_llhd);
    // As the only element, it has the head on both sides, and the head points back at it both
    // ways.
    ll.ll_next = ll.ll_prev = llh;
    llh->ll_next = llh->ll_prev = &ll;
    x->xlm_llhd.llh_count = 1;
    x->xlm_etime.tv_sec = 1234;

    hv_api_xlminfo_res_t xi{};
    ASSERT_EQ(hv_api_get_xlm_info(&api, &xi, &g), 0);
    EXPECT_EQ(xi.axlm_etime.tv_sec, 1234);
    EXPECT_EQ(xi.axlm_olcnt, 1u);
    EXPECT_EQ(xi.axlm_alcnt, 2u);
    EXPECT_EQ(xi.axlm_rlcnt, 0u);
    EXPECT_EQ(xi.axlm_llcnt, 1u);
    // An empty list gives a null array, so only the other three are freed below.
    EXPECT_EQ(xi.axlm_rl, nullptr);
    EXPECT_EQ(hv_get_xlm_ol(&xi, 0)->ol_pid, 33);
    EXPECT_EQ(hv_get_xlm_ol(&xi, 0)->ol_ttl, 60);
    EXPECT_EQ(std::string(hv_get_xlm_ol(&xi, 0)->ol_token), longtok.substr(0, 36));
    EXPECT_EQ(hv_get_xlm_al(&xi, 1)->al_fd, 5);
    EXPECT_EQ(hv_get_xlm_al(&xi, 1)->al_off, 100);
    EXPECT_STREQ(hv_get_xlm_al(&xi, 1)->al_token, "al-1");
    EXPECT_STREQ(hv_get_xlm_ll(&xi, 0)->ll_path, "/mixed/xlm");
    EXPECT_EQ(hv_get_xlm_ll(&xi, 0)->ll_pid, 99);
    ov_free(xi.axlm_ol);
    ov_free(xi.axlm_al);
    ov_free(xi.axlm_ll);

    // The second allocation (the application locks) fails: 12, and the
    // sequence stops there.
    ov_fault_fail(OV_FAULT_ALLOC, 2, ENOMEM);
    hv_api_xlminfo_res_t bad{};
    EXPECT_EQ(hv_api_get_xlm_info(&api, &bad, &g), ENOMEM);
    ov_fault_reset();
    EXPECT_NE(log.text().find("Malloc failed for app lock"), std::string::npos);
    // The open locks were copied before the failure, so their array is still the caller's to free.
    // The local lock count stays 0 although one such lock is linked, which shows that its list was
    // not reached.
    EXPECT_EQ(bad.axlm_al, nullptr);
    EXPECT_EQ(bad.axlm_llcnt, 0u);
    ov_free(bad.axlm_ol);

    llh->ll_next = llh->ll_prev = llh;  // the local lock is the test's own
    x->xlm_llhd.llh_count = 0;
}

TEST_F(PrivApiObj, SmbReferenceCountsOfAFolderAndAFile)
{
    const cfs_id_t g = id(91);
    hv_gbuf_t *gb = mkfile(mixed, "Counted", "/mixed/counted", g, id(92));
    ASSERT_NE(gb, nullptr);
    // All the counts differ, so two fields mixed up in the result would be noticed. The hold count
    // of 1 checked below is the one mkfile set.
    gb->gb_smbprefcnt = 2;
    gb->gb_smbpsdocnt = 3;
    gb->gb_smbreaders = 4;
    gb->gb_smbwriters = 5;
    mixed->fb_smbrefcnt = 6;
    hv_api_smbrefcnt_res_t r{};
    // The last argument chooses the kind of query: false asks for a file by its gid, with the id
    // of its folder; true asks for a folder, whose own id then comes first and whose parent is
    // null.
    ASSERT_EQ(hv_api_get_smbrefcnt(&api, &r, &g, &mixed->fb_fid, false), 0);
    EXPECT_EQ(r.smb_opath, 2);
    EXPECT_EQ(r.smb_psdo, 3);
    EXPECT_EQ(r.smb_readers, 4);
    EXPECT_EQ(r.smb_writers, 5);
    EXPECT_EQ(r.smb_holdcnt, 1);
    hv_api_smbrefcnt_res_t d{};
    // A marker in a field that a folder query does not fill.
    d.smb_psdo = 77;
    ASSERT_EQ(hv_api_get_smbrefcnt(&api, &d, &mixed->fb_fid, nullptr, true), 0);
    EXPECT_EQ(d.smb_opath, 6);
    EXPECT_EQ(d.smb_psdo, 77) << "the other fields are left alone";
    const cfs_id_t other = id(93);
    EXPECT_EQ(hv_api_get_smbrefcnt(&api, &r, &other, &mixed->fb_fid, false), ENOENT);
    EXPECT_EQ(hv_api_get_smbrefcnt(&api, &r, &other, nullptr, true), ENOENT);
    mixed->fb_smbrefcnt = 0;
    mixed->fb_smbrefcnt = 0;
    gb->gb_smbprefcnt = gb->gb_smbpsdocnt = gb->gb_smbreaders = gb->gb_smbwriters = 0;
}

}  // namespace
