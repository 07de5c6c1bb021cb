// A file buffer following its file to new identities (rename onto an existing
// file, upload completion), marking a version for deletion, and the
// get-or-create lookups of file buffers and pseudo folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hv_bmap.h"
#include "hv_bmap_int.h"
#include "hv_ctx.h"
#include "hv_datafs_common.h"
#include "hv_gbupdt.h"
#include "hv_mcache_fixture.h"
#include "hv_mimo.h"
#include "hv_testhost_file.h"
#include "hv_testutil.h"
#include "ov_utf8.h"

namespace {

// Two different marks feed hv_cfs_id_fill, so gid_of(1) and eid_of(1) are built from different
// inputs although they share the number 1. Tests can then pair a file id and an entry id by
// number.
constexpr ov_u64 kGidMark = 0x4749442d2d2d2d2dULL;  // "GID-----"
constexpr ov_u64 kEidMark = 0x4549442d2d2d2d2dULL;  // "EID-----"

cfs_id_t gid_of(ov_u64 n)
{
    cfs_id_t id;
    hv_cfs_id_fill(&id, kGidMark, n);
    return id;
}

cfs_id_t eid_of(ov_u64 n)
{
    cfs_id_t id;
    hv_cfs_id_fill(&id, kEidMark, n);
    return id;
}

bool same(const cfs_id_t &a, const cfs_id_t &b) { return hv_cfs_id_compare(&a, &b) == 0; }

// Adds up the node counts of the buckets without taking their locks. A test compares the sum
// before and after a call to show that no remap was added.
ov_u64 gmap_nodes()
{
    ov_u64 n = 0;
    for (int i = 0; i < HV_GMAP_NBUCKETS; i++)
        n += hv_gmap[i].gm_count;
    return n;
}

// Looks for the remap of one old gid made at one sequence number; both must match. The bucket
// itself serves as list head, so the walk ends on coming back to it and an empty bucket gives
// nullptr at once. The node is returned with no lock held.
hv_gmnode_t *remap(const cfs_id_t &ogid, ov_u64 seqno)
{
    hv_gmap_bkt_t *b = hv_gmap_hash(&ogid);
    hv_gmnode_t *head = (hv_gmnode_t *)(void *)b;
    for (hv_gmnode_t *n = b->gmn_next; n != head; n = n->gmn_next)
        if (same(n->gmn_ogid, ogid) && n->gmn_push_seqno == seqno)
            return n;
    return nullptr;
}

void clear_gmap()
{
    for (int i = 0; i < HV_GMAP_NBUCKETS; i++) {
        hv_gmap_bkt_t *b = &hv_gmap[i];
        ov::WriteGuard g(&b->gm_rwlock);
        // The first node is removed again and again until the head points to itself. Reading
        // gmn_next afresh each time means no pointer to a removed node is followed. The write lock
        // is held for the whole bucket.
        while (b->gmn_next != (hv_gmnode_t *)(void *)b)
            hv_removegid_from_gmbkt(b, b->gmn_next);
    }
}

std::string dpath_of(const cfs_id_t &g, const cfs_id_t &e)
{
    char d[HV_DATAPATH_BUFSZ];
    // The path is written into the local array, so it has to be copied into the returned string
    // before the array goes out of scope.
    return hv_datapath(d, &g, &e);
}

// The store on tmpfs, which takes the 8 KiB attributes of region bitmaps.
class Gbupdt : public hvmtest::McacheTest {
protected:
    void SetUp() override
    {
        const std::string shm = hvtest::tmpfs_base();
        ASSERT_FALSE(shm.empty()) << "region bitmaps need a tmpfs folder (/dev/shm)";
        ASSERT_EQ(env.start(shm), 0) << log.text();
        ASSERT_EQ(hv_bmap_init(), 0);
        hvtest::use_rcvry_xattrs(host);
        dir = env.add(env.rootfb(), "Dir", 100);
        other = env.add(env.rootfb(), "Other", 101);
        ASSERT_NE(dir, nullptr);
        ASSERT_NE(other, nullptr);
        // Set after the folders are added, so that each test starts from exactly 10. The sequence
        // numbers the tests pick by hand, 3, 5 and 7, then lie in the past, and the first upload
        // completion gets 11.
        hv_gctx->hvt_seqno = 10;
    }
    void TearDown() override
    {
        // What a test left referenced goes, as its last releases would.
        std::vector<std::pair<cfs_id_t, ov_u64>> left;
        // Ids and generations are gathered first and the buffers deleted afterwards, because
        // deleting during the walk would change the list the loop is following.
        for (int i = 0; i < HV_GB_NBUCKETS; i++) {
            hv_gbuf_t *head = hv_gbkt_node(&hv_ghash[i]);
            for (hv_gbuf_t *gb = head->hv_gnext; gb != head; gb = gb->hv_gnext) {
                // Tests set these counts and the cloud lock state by hand and often leave them
                // set, so no matching release would ever bring them down. They are cleared here
                // before hv_gbdel is expected to succeed.
                gb->gb_holdcnt = gb->gb_smbreaders = gb->gb_smbwriters = gb->gb_rcachecnt = 0;
                gb->gb_smbprefcnt = gb->gb_smbpsdocnt = 0;
                gb->gb_gfl->gfl_state = HV_GFL_NONE;
                left.push_back({gb->gb_gid, gb->gb_gen});
            }
        }
        for (auto &[g, gen] : left)
            EXPECT_TRUE(hv_gbdel(&g, gen));
        // Upload completions leave remaps whose reference counts nobody gives back, such as the
        // one with 2 references in the upload completion test.
        clear_gmap();
        hv_bmap_deinit(false);
        McacheTest::TearDown();
    }

    hv_fbuf_t *lockdir(hv_fbuf_t *fb)
    {
        // Looks the folder up by its own id to get it locked, and checks that the same buffer
        // comes back. Each call is paired with a hv_putfb.
        hv_fbuf_t *l = hv_getfb_byfid(&fb->fb_fid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
        EXPECT_EQ(l, fb);
        return l;
    }
    static std::string path_in(hv_fbuf_t *pfb, const char *name)
    {
        char p[HV_FB_PATHSZ];
        hv_getfb_canon_path(pfb, p, sizeof(p), nullptr);
        // The folder part is canonical while the name is appended as given. This is how a buffer
        // can store "Name.txt" with its capital.
        return std::string(p) + "/" + name;
    }
    // A buffer under its folder with `holds` holds taken at sequence 10.
    hv_gbuf_t *mkfile(hv_fbuf_t *pfb, const char *name, const cfs_id_t &g, const cfs_id_t &e,
                      ov_u32 holds = 1, ov_u32 state = HV_GB_TRANSIENT)
    {
        hv_fbuf_t *fb = lockdir(pfb);
        hv_gbuf_t *gb = nullptr;
        // Get-or-create without taking a hold (false) and with sequence number 0. The count and
        // state are then written directly, replacing whatever creation gave them.
        EXPECT_EQ(0, hv_sgetgb_bygid(&g, &e, fb, &gb, path_in(pfb, name).c_str(), false, 0,
                                     __FILE_NAME__, __LINE__));
        if (gb) {
            gb->gb_state = state;
            // Set while the buffer is still locked, so that hv_putgb finds it referenced. The
            // pointer returned to the test is not locked; the tests use it just to check that the
            // buffer was made.
            gb->gb_holdcnt = holds;
            hv_putgb(gb, __FILE_NAME__, __LINE__);
        }
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        return gb;
    }
    // A file of `size` bytes in the SMB transient area under (g, e).
    std::string mkclone(const cfs_id_t &g, const cfs_id_t &e, const char *content = "clone")
    {
        const std::string dp = dpath_of(g, e);
        const std::string full = std::string(hv_gctx->hvt_smbtransient) + "/" + dp;
        std::string acc = hv_gctx->hvt_smbtransient;
        // Makes the folders above the file one level at a time: for "a/b/c" it makes "a", then
        // "a/b". The results of mkdir are ignored because a level may be there from an earlier
        // clone; a real failure shows up when open fails.
        for (size_t at = 0; (at = dp.find('/', at)) != std::string::npos; at++)
            ::mkdir((acc + "/" + dp.substr(0, at)).c_str(), 0700);
        int fd = ::open(full.c_str(), O_CREAT | O_RDWR, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ((ssize_t)strlen(content), ::write(fd, content, strlen(content)));
        ::close(fd);
        return full;
    }
    static bool exists(const std::string &p)
    {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0;
    }
    // Counts of the buffer of g under its folder.
    template <typename F>
    void with_file(hv_fbuf_t *pfb, const cfs_id_t &g, F f, ov_u64 seqno = 0)
    {
        // The folder is locked before the buffer and released after it. A sequence number older
        // than a remap lets an outdated gid reach the buffer under its new id; with the default 0
        // the gid has to be the current one.
        hv_fbuf_t *fb = lockdir(pfb);
        hv_gbuf_t *gb = hv_getgb_bygid(&g, fb, seqno, 0, __FILE_NAME__, __LINE__);
        ASSERT_NE(gb, nullptr);
        // Runs with folder and buffer both locked, so f may change counts and flags. What it
        // leaves in them is what the put below sees: clearing the last reference here lets the put
        // drop what the buffer kept.
        f(gb);
        hv_putgb(gb, __FILE_NAME__, __LINE__);
        hv_putfb(fb, __FILE_NAME__, __LINE__);
    }
    // Completes an upload for a file under dir: mg and me are the ids so far, ng and ne the new
    // ones. A bufgid names the gid the buffer is known by when it has already moved on from mg.
    int add2gmap(const cfs_id_t &mg, const cfs_id_t &me, const cfs_id_t &ng, const cfs_id_t &ne,
                 const cfs_id_t *bufgid = nullptr, const char *path = nullptr, int ctx = 3,
                 ov_u32 newstate = HV_GB_DCFS)
    {
        hv_fbuf_t *fb = lockdir(dir);
        int rc = hv_updtgb_add2gmap(nullptr, fb, &mg, &me, &ng, &ne, bufgid, newstate, path, ctx);
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        return rc;
    }

    hvtest::TestHost host;
    hv_fbuf_t *dir = nullptr, *other = nullptr;
};

using GbupdtDeathTest = Gbupdt;

// ---- get-or-create ----------------------------------------------------------------

TEST_F(Gbupdt, AFileAskedTwiceWithAHoldHasTwoHoldsAndTwoMoreReferencesOnEachRemap)
{
    const cfs_id_t g1 = gid_of(1), g2 = gid_of(2), g3 = gid_of(3), e = eid_of(1);
    // The file is known by g1 from sequence 3 on; it moved to g2 at 5 and to
    // g3 at 7, each remap still needed by one reference.
    // Kept by an SMB reference, so that holds are all gb_holdcnt counts.
    ASSERT_NE(mkfile(dir, "f.txt", g3, e, 1), nullptr);
    with_file(dir, g3, [](hv_gbuf_t *gb) {
        gb->gb_holdcnt = 0;
        gb->gb_smbprefcnt = 1;
    });
    // Both remaps are newer than sequence 3, so a lookup of g1 as of 3 crosses g1 to g2 and then
    // g2 to g3. Each node starts with one reference.
    for (auto [o, n, s] : {std::tuple{g1, g2, 5}, std::tuple{g2, g3, 7}}) {
        hv_gmap_bkt_t *b = hv_gmap_hash(&o);
        ov::WriteGuard wg(&b->gm_rwlock);
        ASSERT_EQ(0, hv_addgid2gmbkt(&o, &n, &e, (ov_u64)s, 0, 1, nullptr));
    }
    hv_fbuf_t *fb = lockdir(dir);
    for (int i = 0; i < 2; i++) {
        hv_gbuf_t *gb = nullptr;
        // Each pass takes one hold and adds one reference to both nodes on the way, so two passes
        // bring each node from 1 to 3.
        ASSERT_EQ(
            0, hv_sgetgb_bygid(&g1, &e, fb, &gb, "/dir/f.txt", true, 3, __FILE_NAME__, __LINE__));
        EXPECT_TRUE(same(gb->gb_gid, g3));
        hv_putgb(gb, __FILE_NAME__, __LINE__);
    }
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    with_file(dir, g3, [](hv_gbuf_t *gb) { EXPECT_EQ(gb->gb_holdcnt, 2u); });
    EXPECT_EQ(remap(g1, 5)->gmn_refcnt, 3);
    EXPECT_EQ(remap(g2, 7)->gmn_refcnt, 3);
    // Each hold is given back with the same gid and sequence number.
    fb = lockdir(dir);
    // The release walks the same chain as the lookup did. Passing g3 instead would leave the two
    // remaps with references nobody returns. Two releases bring each node from 3 back to 1.
    hv_release_gb_holds(&g1, fb, 3, 0, __FILE_NAME__, __LINE__);
    hv_release_gb_holds(&g1, fb, 3, 0, __FILE_NAME__, __LINE__);
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    EXPECT_EQ(remap(g1, 5)->gmn_refcnt, 1);
    EXPECT_EQ(remap(g2, 7)->gmn_refcnt, 1);
    with_file(dir, g3, [](hv_gbuf_t *gb) {
        EXPECT_EQ(gb->gb_holdcnt, 0u);
        // Gives back the SMB reference that was set by hand above to keep the buffer while its
        // holds were being counted.
        gb->gb_smbprefcnt = 0;
    });
}

TEST_F(Gbupdt, AMissingFileIsCreatedOnceUnderItsFolderWithTheNameAsGiven)
{
    const cfs_id_t g = gid_of(4), e = eid_of(4);
    hv_fbuf_t *fb = lockdir(dir);
    hv_gbuf_t *gb = nullptr;
    ASSERT_EQ(
        0, hv_sgetgb_bygid(&g, &e, fb, &gb, "/Dir/Report.TXT", true, 0, __FILE_NAME__, __LINE__));
    EXPECT_STREQ(gb->gb_path, "Report.TXT");
    // Creation leaves the state at 0; the transient state other tests start from is written by
    // mkfile.
    EXPECT_EQ(gb->gb_state, 0u);
    EXPECT_EQ(gb->gb_parent, dir);
    EXPECT_EQ(gb->gb_holdcnt, 1u);
    hv_putgb(gb, __FILE_NAME__, __LINE__);
    // Found by its folded name.
    gb = hv_getgb_bypath("/dir/report.txt", fb, 0, __FILE_NAME__, __LINE__);
    ASSERT_NE(gb, nullptr);
    EXPECT_TRUE(same(gb->gb_gid, g));
    hv_putgb(gb, __FILE_NAME__, __LINE__);
    // Uses the gid and sequence number 0 the hold was taken with. It was the one reference, so the
    // buffer is gone once the folder is released.
    hv_release_gb_holds(&g, fb, 0, 0, __FILE_NAME__, __LINE__);
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    hv_gbinfo_t info;
    EXPECT_EQ(hv_getgbinfo_bygid(&g, &info, 0, 0), nullptr) << "the last hold frees it";
}

TEST_F(Gbupdt, APseudoFolderIsMadeUnderItsCachedParentOnly)
{
    cfs_path_t cfp{};
    hv_mimo_t m{};
    hv_mimo_make(&m, &cfp);
    // The time is filled in after hv_mimo_make, so the fb_cmtime check further down relies on m
    // referring to cfp and not to a copy of it.
    cfp.mp_cmtime = {1700000000, 5};
    const cfs_id_t fid = gid_of(50);
    // Both strings are allocated with strdup, the path as given first and the folded one second.
    // hv_free_canon releases them once the lookups that use them are done.
    hv_paths_t orphan{strdup("/Nowhere/Sub"), strdup("/nowhere/sub"), false};
    hv_fbuf_t *fb = nullptr;
    EXPECT_EQ(ENOENT, hv_pgetfb_byfid(&fid, 0, &fb, &orphan, &m, __FILE_NAME__, __LINE__));
    EXPECT_EQ(fb, nullptr);
    hv_fbinfo_t fi;
    // The lookup also admits deleted, orphaned and pseudo folders, so a half-made folder left by
    // the failed call would be found.
    EXPECT_EQ(hv_getfbinfo_byfid(&fid, &fi, HV_LK_DELETED | HV_LK_ORPHANED | HV_LK_PSEUDO),
              nullptr);
    hv_free_canon(&orphan);

    const ov_u32 nlink = dir->fb_nlink;
    hv_paths_t p{strdup("/Dir/Sub"), strdup("/dir/sub"), false};
    ASSERT_EQ(0, hv_pgetfb_byfid(&fid, 0, &fb, &p, &m, __FILE_NAME__, __LINE__));
    ASSERT_NE(fb, nullptr);
    EXPECT_TRUE(fb->fb_flags.load() & HV_FB_PSEUDO);
    EXPECT_STREQ(fb->fb_path, "Sub");
    EXPECT_EQ(fb->fb_parent, dir);
    EXPECT_EQ(fb->fb_cmtime.tv_sec, 1700000000);
    // Kept for comparing addresses after the put, not for access, since the lock is gone by then.
    hv_fbuf_t *first = fb;
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    EXPECT_EQ(dir->fb_nlink, nlink + 1);
    // Asked again, the same buffer; nothing more is counted.
    ASSERT_EQ(0, hv_pgetfb_byfid(&fid, 0, &fb, &p, &m, __FILE_NAME__, __LINE__));
    EXPECT_EQ(fb, first);
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    EXPECT_EQ(dir->fb_nlink, nlink + 1);
    hv_free_canon(&p);
}

// ---- upload completion ------------------------------------------------------------

TEST_F(Gbupdt, UploadCompletionMovesTheBufferAndLeavesARemapForOlderReferences)
{
    const cfs_id_t lg = gid_of(1), le = eid_of(1), cg = gid_of(2), ce = eid_of(2);
    // Two holds, so that the remap must take over a reference total of 2 and not a fixed 1.
    ASSERT_NE(mkfile(dir, "new.txt", lg, le, 2), nullptr);
    // Here it is 10, and the completion stamps its remap with 11. A lookup of the old gid as of 10
    // is older than the remap and therefore follows it to the new ids.
    const ov_u64 before = hv_gctx->hvt_seqno.load();
    ASSERT_EQ(0, add2gmap(lg, le, cg, ce));
    const ov_u64 s = hv_gctx->hvt_seqno.load();
    EXPECT_EQ(s, before + 1);
    hv_gmnode_t *n = remap(lg, s);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->gmn_refcnt, 2) << "the reference total of the buffer";
    EXPECT_TRUE(same(n->gmn_ngid, cg));
    EXPECT_TRUE(same(n->gmn_neid, ce));
    EXPECT_EQ(n->gmn_txid, 0u);
    // A reference made before the completion reaches the buffer's new ids.
    with_file(
        dir, lg,
        [&](hv_gbuf_t *gb) {
            EXPECT_TRUE(same(gb->gb_gid, cg));
            EXPECT_TRUE(same(gb->gb_eid, ce));
            EXPECT_EQ(gb->gb_state, (ov_u32)HV_GB_DCFS);
        },
        before);
    hv_gbinfo_t info;
    // With sequence number 0 no remap is followed, so the old gid finds nothing and the new one
    // finds the buffer.
    EXPECT_EQ(hv_getgbinfo_bygid(&lg, &info, 0, 0), nullptr);
    EXPECT_NE(hv_getgbinfo_bygid(&cg, &info, 0, 0), nullptr);
}

TEST_F(Gbupdt, ABufferAlreadyMovedOnKeepsItsIdsAndGetsNoRemap)
{
    const cfs_id_t lg = gid_of(1), le = eid_of(1), later = gid_of(3), latere = eid_of(3);
    ASSERT_NE(mkfile(dir, "f", later, latere, 1, HV_GB_UPDATED_LNS), nullptr);
    const ov_u64 nodes = gmap_nodes();
    // The upload was for lg, but the buffer is found through bufgid under later ids. Those ids
    // stay, the requested HV_GB_DCFS state is not applied, and no node is added for lg.
    ASSERT_EQ(0, add2gmap(lg, le, gid_of(2), eid_of(2), &later));
    EXPECT_EQ(gmap_nodes(), nodes);
    with_file(dir, later, [&](hv_gbuf_t *gb) {
        EXPECT_TRUE(same(gb->gb_eid, latere));
        EXPECT_EQ(gb->gb_state, (ov_u32)HV_GB_UPDATED) << "4 becomes 2";
    });
}

TEST_F(Gbupdt, AFileWithoutABufferIsFoundByItsEntryIdOrLeftAlone)
{
    const cfs_id_t lg = gid_of(1), le = eid_of(1), other_g = gid_of(7);
    // Known to the caller by another gid: the entry id finds it.
    ASSERT_NE(mkfile(dir, "f", other_g, le, 1), nullptr);
    ASSERT_EQ(0, add2gmap(lg, le, gid_of(2), eid_of(2)));
    // Found again by the gid it had, so just the entry id was replaced by the new one.
    with_file(dir, other_g, [&](hv_gbuf_t *gb) { EXPECT_TRUE(same(gb->gb_eid, eid_of(2))); });
    // Nothing at all: a WARNING and success.
    EXPECT_EQ(0, add2gmap(gid_of(20), eid_of(20), gid_of(21), eid_of(21)));
    // The 2 in the message is ENOENT. It is logged and not returned, because a file with no buffer
    // has nothing to update.
    EXPECT_NE(log.text().find("gbuf update lock failed with 2 on gid: "), std::string::npos);
}

TEST_F(Gbupdt, AReaderOnAPartialCloneFollowsWithItsBitmapHandleAndClone)
{
    const cfs_id_t lg = gid_of(1), le = eid_of(1), cg = gid_of(2), ce = eid_of(2);
    const cfs_id_t srcg = gid_of(9), srce = eid_of(9);
    const std::string oclone = mkclone(lg, le);
    void *hdl = nullptr;
    // The clone file has to exist first, as the bitmap is set up on it. Its source starts as ids
    // 9, so the later check that the source became the new version cannot pass by accident.
    ASSERT_EQ(0, hv_bmap_file_init(oclone.c_str(), &lg, &le, &srcg, &srce, 1 << 20, 0, true, &hdl));
    ASSERT_NE(mkfile(dir, "p.dat", lg, le, 1), nullptr);
    with_file(dir, lg, [&](hv_gbuf_t *gb) {
        // The hold is swapped for a reader, so this is a buffer with readers and no writers. The
        // handle and its flag are set together under the buffer's lock.
        gb->gb_holdcnt = 0;
        gb->gb_smbreaders = 1;
        gb->gb_bmhdl = hdl;
        gb->gb_flags |= HV_GB_BMHDL | HV_GB_CLONE_PARTIAL;
    });
    ASSERT_EQ(0, add2gmap(lg, le, cg, ce, nullptr, "/dir/p.dat"));
    // A clone's path is derived from its ids, so new ids mean a new path and the file has to be
    // renamed along with them.
    const std::string nclone = std::string(hv_gctx->hvt_smbtransient) + "/" + dpath_of(cg, ce);
    EXPECT_FALSE(exists(oclone));
    EXPECT_TRUE(exists(nclone));
    hv_bmid_t ids{};
    hv_bmap_hdl_snapshot(hdl, &ids, nullptr);
    EXPECT_TRUE(same(ids.bid_gid, cg));
    EXPECT_TRUE(same(ids.bid_eid, ce));
    EXPECT_TRUE(same(ids.bid_cgid, cg)) << "the clone's source is the version the cloud holds";
    EXPECT_TRUE(same(ids.bid_ceid, ce));
    {
        const auto *h = static_cast<const hv_bmhdl_t *>(hdl);
        // The path stored in the handle is read under the handle's own id lock.
        ov::LockGuard g(&h->hdl_idlk);
        EXPECT_EQ(nclone, h->hdl_fpath);
    }
    with_file(dir, cg, [&](hv_gbuf_t *gb) {
        hv_debug_validate_gb_bmap(gb);
        gb->gb_smbreaders = 0;  // the release drops the handle
    });
}

TEST_F(Gbupdt, AWriterSeesItsRecoveryRecordFollowTheNewIds)
{
    const cfs_id_t lg = gid_of(1), le = eid_of(1), cg = gid_of(2), ce = eid_of(2);
    const std::string oclone = mkclone(lg, le);
    // The record starts with the old ids, the old state, another path and no parent folder id.
    // Each field checked below must therefore have been rewritten, not just carried along by the
    // rename.
    hv_rcvry_xattr_t rec{};
    rec.rcvry_gid = lg;
    rec.rcvry_eid = le;
    rec.rcvry_gstate = HV_GB_TRANSIENT;
    rec.rcvry_path = const_cast<char *>("/Dir/old.txt");
    ASSERT_EQ(0, hvtest::write_rcvry(oclone, rec));
    ASSERT_NE(mkfile(dir, "w.txt", lg, le, 1), nullptr);
    with_file(dir, lg, [&](hv_gbuf_t *gb) {
        gb->gb_holdcnt = 0;
        gb->gb_smbwriters = 1;
    });
    ASSERT_EQ(0, add2gmap(lg, le, cg, ce, nullptr, "/Dir/w.txt"));
    const std::string nclone = std::string(hv_gctx->hvt_smbtransient) + "/" + dpath_of(cg, ce);
    ASSERT_TRUE(exists(nclone));
    hv_rcvry_xattr_t got{};
    ASSERT_EQ(0, hvtest::read_rcvry(nclone, &got));
    EXPECT_TRUE(same(got.rcvry_gid, cg));
    EXPECT_TRUE(same(got.rcvry_eid, ce));
    EXPECT_TRUE(same(got.rcvry_pfid, dir->fb_fid));
    EXPECT_EQ(got.rcvry_gstate, (ov_u32)HV_GB_DCFS);
    EXPECT_STREQ(got.rcvry_path, "/Dir/w.txt");
    // read_rcvry hands back an allocated path that the caller frees. The path in rec above is a
    // literal and must not be freed.
    free(got.rcvry_path);
    with_file(dir, cg, [&](hv_gbuf_t *gb) { gb->gb_smbwriters = 0; });
}

TEST_F(Gbupdt, AFailedCloneRenameFailsTheCallOnlyForWriters)
{
    struct Case {
        const char *what;
        ov_u32 readers, writers;
    } cases[] = {{"readers only", 1, 0}, {"a writer", 0, 1}};
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const cfs_id_t lg = gid_of(30 + k), le = eid_of(30 + k);
        const cfs_id_t ng = gid_of(40 + k), ne = eid_of(40 + k);
        // The first case uses ids 30 and 40, the second 31 and 41, so the buffer and remap left by
        // one do not meet the other.
        k++;
        ASSERT_NE(mkfile(dir, c.what, lg, le, 1), nullptr);
        // With readers only, no clone is ever made, so the rename fails for lack of a source file.
        with_file(dir, lg, [&](hv_gbuf_t *gb) {
            gb->gb_holdcnt = 0;
            gb->gb_smbreaders = c.readers;
            gb->gb_smbwriters = c.writers;
        });
        if (c.writers) {
            // The writer's clone and record are there; the new name is a
            // folder with something in it, which a file cannot replace.
            const std::string oc = mkclone(lg, le);
            hv_rcvry_xattr_t rec{};
            rec.rcvry_path = const_cast<char *>("/Dir/a writer");
            ASSERT_EQ(0, hvtest::write_rcvry(oc, rec));
            // mkclone is called for the folders it makes above the new path. The file itself is
            // then replaced by a folder of the same name.
            const std::string nc = mkclone(ng, ne);
            ASSERT_EQ(0, ::unlink(nc.c_str()));
            ASSERT_EQ(0, ::mkdir(nc.c_str(), 0700));
            const int fd = ::open((nc + "/x").c_str(), O_CREAT | O_RDWR, 0600);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
        const int rc = add2gmap(lg, le, ng, ne);
        if (c.writers)
            EXPECT_NE(rc, 0);
        else
            EXPECT_EQ(rc, 0) << "a file nobody writes loses nothing with its clone";
        EXPECT_NE(log.text().find("Renaming " + std::string(hv_gctx->hvt_smbtransient) + "/" +
                                  dpath_of(lg, le)),
                  std::string::npos);
        // The buffer keeps its new ids, state and remap all the same.
        with_file(dir, ng, [&](hv_gbuf_t *gb) {
            EXPECT_TRUE(same(gb->gb_eid, ne));
            EXPECT_EQ(gb->gb_state, (ov_u32)HV_GB_DCFS);
            gb->gb_smbreaders = gb->gb_smbwriters = 0;
        });
        // The completion was the last to raise the sequence number, so its remap carries the
        // current value.
        EXPECT_NE(remap(lg, hv_gctx->hvt_seqno.load()), nullptr);
    }
}

TEST_F(GbupdtDeathTest, ABufferWithoutReferencesAtUploadCompletionAborts)
{
    // Kept only by a cloud lock in use, not a prefetched one.
    ASSERT_NE(mkfile(dir, "idle2", gid_of(5), eid_of(5), 1), nullptr);
    // The hold is needed to get through mkfile. It is removed here in the same step that marks the
    // cloud lock in use, so the buffer survives the put with no reference left.
    with_file(dir, gid_of(5), [&](hv_gbuf_t *gb) {
        gb->gb_holdcnt = 0;
        gb->gb_gfl->gfl_state = HV_GFL_INUSE;
    });
    // The call runs in a child process, so the abort and the folder lock taken there do not touch
    // this one. TearDown still finds the buffer and resets its lock state.
    EXPECT_DEATH(add2gmap(gid_of(5), eid_of(5), gid_of(6), eid_of(6)),
                 "a file completing an upload is referenced");
}

// ---- rename onto an existing file ------------------------------------------------------

TEST_F(Gbupdt, ARenameOntoAFileWithoutABufferMarksAndFreesTheDestination)
{
    const cfs_id_t g = gid_of(1), e = eid_of(1), dg = gid_of(2), de = eid_of(2);
    ASSERT_NE(mkfile(dir, "a.txt", g, e, 1), nullptr);
    hv_pair_lock_t pr;
    // A rename between folders needs both parents held, and they are locked by one call. They stay
    // locked until the end of the test, past the release of the lock set.
    ASSERT_EQ(0, hv_pair_lock_byfid(&dir->fb_fid, &other->fb_fid, &pr, __FILE_NAME__, __LINE__));
    hv_gbupdt_args_t a{};
    a.gbua_spfb = dir;
    a.gbua_dpfb = other;
    a.gbua_curgid = &g;
    a.gbua_dstgid = &dg;
    a.gbua_dsteid = &de;
    a.gbua_newpath = "/other/b.txt";
    a.gbua_ctx = HV_GBU_CTX_RENAME_DST;
    auto *lk = new hv_gbupdt_lock_t{};
    ASSERT_EQ(0, hv_gb_update_lock(lk, &a, __FILE_NAME__, __LINE__));
    EXPECT_EQ(lk->gbu_count, 3u);
    EXPECT_TRUE(lk->gbu_flags & HV_GBU_DST_HELD);
    // The destination had no buffer, so locking made one under the other folder. Its single hold
    // is recorded by HV_GBU_DST_HELD and keeps it until the unlock.
    ASSERT_NE(lk->gbu_dstgb, nullptr);
    hv_gbuf_t *dgb = lk->gbu_dstgb;
    EXPECT_EQ(dgb->gb_holdcnt, 1u);
    EXPECT_EQ(dgb->gb_parent, other);
    // The destination's clone is not there: its delete's error comes back.
    EXPECT_EQ(ENOENT,
              hv_gb_update_ids(lk, nullptr, nullptr, "/other/b.txt", HV_GBU_CTX_RENAME_DST));
    EXPECT_EQ(dgb->gb_flags.load() & (HV_GB_DELETED | HV_GB_DST_CLONE_GONE),
              HV_GB_DELETED | HV_GB_DST_CLONE_GONE);
    EXPECT_TRUE(lk->gbu_curgb->gb_flags.load() & HV_GB_REPLACED_DST);
    EXPECT_STREQ(lk->gbu_curgb->gb_path, "b.txt");
    EXPECT_EQ(lk->gbu_curgb->gb_parent, other);
    // Drops the hold on the destination, which is already marked deleted, so the buffer is freed
    // here. From this point dgb must not be used.
    hv_gb_update_unlock(lk);
    delete lk;
    hv_gbinfo_t info;
    EXPECT_EQ(hv_getgbinfo_bygid(&dg, &info, 0, 0), nullptr) << "freed at unlock";
    EXPECT_EQ(other->fb_gbrefcnt, 1u) << "the moved file alone";
    EXPECT_EQ(dir->fb_gbrefcnt, 0u);
    hv_gbuf_t *moved = hv_getgb_bypath("/other/b.txt", other, 0, __FILE_NAME__, __LINE__);
    ASSERT_NE(moved, nullptr);
    EXPECT_TRUE(same(moved->gb_gid, g));
    hv_putgb(moved, __FILE_NAME__, __LINE__);
    hv_pair_unlock(&pr);
}

TEST_F(Gbupdt, ALetterCaseRenameKeepsTheStoredName)
{
    const cfs_id_t g = gid_of(1), e = eid_of(1);
    ASSERT_NE(mkfile(dir, "Name.txt", g, e, 1), nullptr);
    hv_fbuf_t *fb = lockdir(dir);
    hv_gbupdt_args_t a{};
    // No destination folder is given, as the file stays in the one already held.
    a.gbua_spfb = fb;
    a.gbua_curgid = &g;
    a.gbua_newpath = "/dir/name.txt";
    auto *lk = new hv_gbupdt_lock_t{};
    ASSERT_EQ(0, hv_gb_update_lock(lk, &a, __FILE_NAME__, __LINE__));
    EXPECT_EQ(lk->gbu_count, 2u);
    hv_gb_update_ids(lk, nullptr, nullptr, "/dir/name.txt", 1);
    // The new path differs from the stored name in letter case alone, so the name is left as it
    // was.
    EXPECT_STREQ(lk->gbu_curgb->gb_path, "Name.txt");
    hv_gb_update_unlock(lk);
    delete lk;
    const cfs_id_t none = gid_of(99);
    a.gbua_curgid = &none;
    lk = new hv_gbupdt_lock_t{};
    // A failed lock leaves nothing to undo: the set is deleted without hv_gb_update_unlock, and
    // the folder is still the caller's to release.
    EXPECT_EQ(ENOENT, hv_gb_update_lock(lk, &a, __FILE_NAME__, __LINE__));
    delete lk;
    hv_putfb(fb, __FILE_NAME__, __LINE__);
}

TEST_F(GbupdtDeathTest, TheLockSetWantsTheSourceFolderHeld)
{
    const cfs_id_t g = gid_of(1);
    ASSERT_NE(mkfile(dir, "x", g, eid_of(1), 1), nullptr);
    hv_gbupdt_args_t a{};
    // The folder is passed without being locked first, which is the precondition under test.
    a.gbua_spfb = dir;
    a.gbua_curgid = &g;
    hv_gbupdt_lock_t *lk = new hv_gbupdt_lock_t{};
    EXPECT_DEATH(hv_gb_update_lock(lk, &a, __FILE_NAME__, __LINE__),
                 "the caller holds the source parent folder");
    // The abort happens in the child process, so this one still owns its lock set and frees it.
    delete lk;
}

// ---- marking for deletion ---------------------------------------------------------------

TEST_F(Gbupdt, MarkingForDeletionTouchesOnlyTheNamedVersion)
{
    const cfs_id_t g = gid_of(1), e = eid_of(1);
    ASSERT_NE(mkfile(dir, "v", g, e, 1, HV_GB_DCFS), nullptr);
    const cfs_id_t other_e = eid_of(2);
    // The gid matches but the entry id does not, so this is another version of the file and its
    // flags stay 0. With a null folder the call finds the buffer by itself.
    hv_gb_mark_for_deletion(&g, &other_e, nullptr, HV_GB_EVICT_MARK);
    with_file(dir, g, [](hv_gbuf_t *gb) { EXPECT_EQ(gb->gb_flags.load(), 0u); });
    hv_gb_mark_for_deletion(&g, &e, nullptr, HV_GB_EVICT_MARK);
    with_file(dir, g, [](hv_gbuf_t *gb) { EXPECT_EQ(gb->gb_flags.load(), HV_GB_EVICT_MARK); });
    // Under a folder the caller holds.
    hv_fbuf_t *fb = lockdir(dir);
    // The wrong entry id again, now with the folder already held. HV_GB_EVICT_DCFS_GONE must not
    // appear, and the mark set earlier must stay.
    hv_gb_mark_for_deletion(&g, &other_e, fb, HV_GB_EVICT_DCFS_GONE);
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    with_file(dir, g, [](hv_gbuf_t *gb) { EXPECT_EQ(gb->gb_flags.load(), HV_GB_EVICT_MARK); });
}

}  // namespace
