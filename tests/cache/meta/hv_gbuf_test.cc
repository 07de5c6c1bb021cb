// File buffers: the tables and their insertion rules, the group-id map, the
// lookups that follow a file to its new ids and its new folder, the release
// that gives up the data descriptor and frees the buffer, and many threads
// getting, holding, relinking and releasing a few files at once.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "hv_bmap.h"
#include "hv_ctx.h"
#include "hv_gbuf.h"
#include "hv_gbupdt.h"
#include "hv_mcache_fixture.h"
#include "hv_testutil.h"
#include "ov_logging_common.h"
#include "ov_utf8.h"

namespace {

// The two marks differ, so gid_of(n) and eid_of(n) give different ids for the same n and a test
// can number both identities of a file alike.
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

// Recomputes the expected bucket on its own: the first eight digest bytes read as a little-endian
// number, cut to the low 14 bits, so 0 to 16383. With md[0] = 0x34 and md[1] = 0xf2 the low part
// is 0xf234, and the mask leaves 0x3234.
ov_u64 md5_index(const void *data, size_t len)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data, len, md, &n, EVP_md5(), nullptr), 1);
    ov_u64 v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | md[i];
    return v & 0x3fff;
}

// The count includes ".", ".." and the descriptor that opendir itself holds, so only the
// difference between two calls means anything.
int open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d))
        n++;
    closedir(d);
    return n;
}

// Objects of a pool in use, over all its blocks.
ov_u64 pool_in_use(ov_mpool_t *mp)
{
    // The blocks are locked one after another, not together, so the sum is exact only while nobody
    // takes or returns objects. The tests read it after their threads have been joined.
    ov_u64 n = 0;
    for (ov_u64 i = 0; i < mp->mpl_mbcnt; i++) {
        ov_mblock_t *mb = mp->mpl_mblks[i];
        ov::LockGuard g(&mb->mb_lock);
        n += mb->mb_moacnt;
    }
    return n;
}

ov_u64 gmap_nodes()
{
    ov_u64 n = 0;
    for (int i = 0; i < HV_GMAP_NBUCKETS; i++)
        n += hv_gmap[i].gm_count;
    return n;
}

// A buffer linked in all three tables is counted three times. The tests therefore compare the sum
// with 0 only.
ov_u64 gb_chained()
{
    ov_u64 n = 0;
    for (hv_gbkt_t *t : {hv_ehash, hv_ghash, hv_gphash})
        for (int i = 0; i < HV_GB_NBUCKETS; i++)
            n += t[i].hv_count;
    return n;
}

// The remap of ogid stamped seqno, or null; the bucket is not locked (the
// tests that read it run alone).
hv_gmnode_t *remap(const cfs_id_t &ogid, ov_u64 seqno)
{
    // The chain is a ring that runs through the bucket itself, and an empty bucket points back to
    // itself. The bucket cast to a node serves as the end mark by its address; its other node
    // fields must not be read.
    hv_gmap_bkt_t *b = hv_gmap_hash(&ogid);
    hv_gmnode_t *head = (hv_gmnode_t *)(void *)b;
    for (hv_gmnode_t *n = b->gmn_next; n != head; n = n->gmn_next)
        if (same(n->gmn_ogid, ogid) && n->gmn_push_seqno == seqno)
            return n;
    return nullptr;
}

int add_remap(const cfs_id_t &o, const cfs_id_t &n, ov_u64 seqno, int refcnt, ov_u64 txid = 0,
              int *slot = nullptr)
{
    // The new eid is derived from the stamp, so a test can tell from the eid a lookup returns
    // which hop supplied it: a remap stamped 7 carries eid_of(1007). Adding needs the bucket lock
    // exclusive. The result is 0 on success, and slot, when given, receives the bucket's index.
    hv_gmap_bkt_t *b = hv_gmap_hash(&o);
    ov::WriteGuard g(&b->gm_rwlock);
    cfs_id_t e = eid_of(1000 + seqno);
    return hv_addgid2gmbkt(&o, &n, &e, seqno, txid, refcnt, slot);
}

void clear_gmap()
{
    for (int i = 0; i < HV_GMAP_NBUCKETS; i++) {
        hv_gmap_bkt_t *b = &hv_gmap[i];
        ov::WriteGuard g(&b->gm_rwlock);
        // Takes the first node until the bucket points to itself again, so no removed node is
        // followed. Reference counts are not looked at: remaps that still have references go too.
        while (b->gmn_next != (hv_gmnode_t *)(void *)b)
            hv_removegid_from_gmbkt(b, b->gmn_next);
    }
}

class Gbuf : public hvmtest::McacheTest {
protected:
    // Makes the folders D0, D1 and D2 directly under the root. Canonical paths are in lower case,
    // which is why the tests spell them "/d0", "/d1" and "/d2".
    void SetUp() override
    {
        McacheTest::SetUp();
        for (int i = 0; i < 3; i++) {
            std::string name = "D" + std::to_string(i);
            dirs[i] = env.add(env.rootfb(), name.c_str(), 100 + i);
            ASSERT_NE(dirs[i], nullptr);
        }
    }
    void TearDown() override
    {
        // The hook's argument is a HookLog on the stack of the test body, which has ended by now,
        // so the hook must go before anything else here can trigger a lookup.
        hv_gblookup_set_hook(nullptr, nullptr);
        made.clear();
        clear_gmap();
        McacheTest::TearDown();
    }

    // Builds the form the path lookups expect: the folder's canonical path, a slash and the name
    // in lower case. "ReadMe.TXT" in the first folder gives "/d0/readme.txt".
    static std::string path_in(hv_fbuf_t *pfb, const char *name)
    {
        char p[HV_FB_PATHSZ];
        hv_getfb_canon_path(pfb, p, sizeof(p), nullptr);
        char low[HV_GB_NAMEMAX * 2];
        ov_string_tolower(low, name, sizeof(low));
        return std::string(p) + "/" + low;
    }

    // A new buffer entered into the tables under its folder, as a get-or-
    // create does: the folder locked around the constructor and the commit.
    hv_gbuf_t *mkfile(hv_fbuf_t *pfb, const char *name, const cfs_id_t &gid, const cfs_id_t &eid,
                      ov_u32 state = HV_GB_DCFS, ov_u32 holds = 0)
    {
        // Getting the folder by its fid is what locks it, and hv_putfb below unlocks it. A caller
        // must therefore not hold this folder already.
        hv_fbuf_t *fb = hv_getfb_byfid(&pfb->fb_fid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
        EXPECT_EQ(fb, pfb);
        if (!fb)
            return nullptr;
        hv_gbuf_t *gb = hv_gbnew(name, &gid, &eid, pfb, 0);
        if (gb) {
            // State and holds are set before the commit, because from then on other lookups can
            // find the buffer through the tables.
            gb->gb_state = state;
            gb->gb_holdcnt = holds;
            hv_gbcommit(gb, path_in(pfb, name).c_str());
            made.push_back(gb);
        }
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        return gb;
    }

    // One get and one release of the file: an idle buffer goes.
    static bool release(const cfs_id_t &gid)
    {
        // True means that the gid led to a buffer, not that the buffer was freed: one with a hold
        // outlives the release. A caller that wants it gone has to clear gb_holdcnt first and then
        // check with a lookup.
        hv_gbpfb_lock_t lk{};
        if (!hv_getgbpfb_bygid(&lk, &gid, 0, 0, 0, __FILE_NAME__, __LINE__))
            return false;
        hv_putgbpfb(&lk);
        return true;
    }

    // Moves the buffer of gid from one folder to another, as the identity
    // update of a rename does: both folders held, the buffer's buckets
    // exclusive.
    static void move_file(const cfs_id_t &gid, hv_fbuf_t *from, hv_fbuf_t *to)
    {
        // Locks are taken from the outside in: both folders, then the buckets named by a fresh
        // snapshot, then the buffer. They are let go in the reverse order.
        hv_pair_lock_t pr;
        ASSERT_EQ(0, hv_pair_lock_byfid(&from->fb_fid, &to->fb_fid, &pr, __FILE_NAME__, __LINE__));
        hv_gbid_t old;
        ASSERT_NE(hv_getgbid_bygid(&gid, &old, from, 0, 0), nullptr);
        // The list ends with a null pointer. One identity is enough, since the move changes
        // neither the ids nor the name, and the path table hashes the name alone, so the buffer
        // stays in its chains.
        hv_gbid_t *list[] = {&old, nullptr};
        hv_lock_gb_bkts_bygbid(list);
        int err = -1;
        hv_gbuf_t *gb = hv_try_lockgb_bygid(&old, &err, __FILE_NAME__, __LINE__);
        ASSERT_EQ(err, 0);
        // The parent and the two folder counts must change together while everything is locked. A
        // folder's fb_gbrefcnt is the number of buffers under it: a sole file moved from the first
        // folder to the third turns 1 and 0 into 0 and 1.
        gb->gb_parent = to;
        std::atomic_ref<ov_u32>(from->fb_gbrefcnt).fetch_sub(1);
        std::atomic_ref<ov_u32>(to->fb_gbrefcnt).fetch_add(1);
        ov_unlock(&gb->gb_lock);
        hv_unlock_gb_bkts_bygbid(list);
        hv_pair_unlock(&pr);
    }

    hv_fbuf_t *dirs[3] = {};
    // Plain pointers in order of creation, not owned. An entry dangles once its buffer has been
    // released, so a test may use made[0] only while a hold or a lock keeps that buffer.
    std::vector<hv_gbuf_t *> made;
};

using GbufDeathTest = Gbuf;

// ---- tables -----------------------------------------------------------------------

TEST_F(Gbuf, HashesFoldNamesAndKeyIdsByMd5)
{
    // The hash functions return a bucket address, and subtracting the table's start gives the
    // index. Ids are hashed over their 16 raw bytes, names over their lower-case letters without
    // the closing null, hence 10 for "readme.txt".
    cfs_id_t g = gid_of(7), e = eid_of(7);
    EXPECT_EQ(hv_gid_hash(&g) - hv_ghash, (ptrdiff_t)md5_index(g.id, 16));
    EXPECT_EQ(hv_eid_hash(&e) - hv_ehash, (ptrdiff_t)md5_index(e.id, 16));
    EXPECT_EQ(hv_gdentrycase_hash("ReadMe.TXT") - hv_gphash,
              (ptrdiff_t)md5_index("readme.txt", 10));
    EXPECT_EQ(hv_gdentrycase_hash("ReadMe.TXT"), hv_gdentrycase_hash("README.txt"));

    hv_gbuf_t *gb = mkfile(dirs[0], "ReadMe.TXT", g, e);
    ASSERT_NE(gb, nullptr);
    EXPECT_EQ(gb->gb_inode, hv_id2ino_v2(&g, nullptr));
    EXPECT_EQ(gb->gb_dfd, -1);
    EXPECT_EQ(dirs[0]->fb_gbrefcnt, 1u);
    // Lookups by path take canonical paths; the name in the chain compares
    // whatever its case.
    for (const char *p : {"/d0/readme.txt"}) {
        SCOPED_TRACE(p);
        hv_gbinfo_t info;
        ASSERT_NE(hv_getgbinfo_bypath(p, &info, 0, 0), nullptr);
        EXPECT_TRUE(same(info.gbin_gid, g));
        EXPECT_TRUE(same(info.gbin_pfid, dirs[0]->fb_fid));
    }
    hv_gbinfo_t info;
    // The same name under another folder falls into the same bucket, because the folder is not
    // part of the hash. The miss shows that the chain walk compares the parent as well.
    EXPECT_EQ(hv_getgbinfo_bypath("/d1/readme.txt", &info, 0, 0), nullptr);
    EXPECT_TRUE(release(g));
    EXPECT_EQ(hv_getgbinfo_bygid(&g, &info, 0, 0), nullptr);
    EXPECT_EQ(dirs[0]->fb_gbrefcnt, 0u);
}

TEST_F(Gbuf, GenerationComesFromTheEngineCounter)
{
    // The counter is raised before it is used: from 41 the first buffer gets 42 and the second 43,
    // where the counter then stands.
    hv_gctx->hvt_gbgen = 41;
    hv_gbuf_t *a = mkfile(dirs[0], "a", gid_of(1), eid_of(1));
    hv_gbuf_t *b = mkfile(dirs[0], "b", gid_of(2), eid_of(2));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->gb_gen, 42u);
    EXPECT_EQ(b->gb_gen, 43u);
    EXPECT_EQ(hv_gctx->hvt_gbgen.load(), 43u);
    cfs_id_t g = gid_of(1);
    hv_gbinfo_t info;
    // A generation given to a lookup or to hv_gbdel must match exactly, while 0 accepts whichever
    // is there. Number 43 belongs to the other buffer, so asking for this gid with it finds and
    // deletes nothing.
    EXPECT_EQ(hv_getgbinfo_bygid(&g, &info, 43, 0), nullptr);
    EXPECT_NE(hv_getgbinfo_bygid(&g, &info, 42, 0), nullptr);
    EXPECT_FALSE(hv_gbdel(&g, 43));
    EXPECT_TRUE(hv_gbdel(&g, 42));
    EXPECT_TRUE(release(gid_of(2)));
}

TEST_F(Gbuf, AnOlderCloudVersionUnderTheNameIsSuperseded)
{
    for (ov_u32 state : {HV_GB_UPDATED, HV_GB_DCFS}) {
        SCOPED_TRACE(state);
        // Both names fold to "same.doc", so the second commit meets the first buffer in the path
        // chain. With the older one in either of these states it is marked and the commit goes on;
        // the death test below has states in which the commit aborts instead.
        hv_gbuf_t *old = mkfile(dirs[1], "Same.doc", gid_of(10 + state), eid_of(10 + state), state);
        hv_gbuf_t *nu = mkfile(dirs[1], "same.DOC", gid_of(20 + state), eid_of(20 + state));
        ASSERT_TRUE(old && nu);
        EXPECT_EQ(old->gb_flags.load(), HV_GB_SUPERSEDED);
        EXPECT_EQ(nu->gb_flags.load(), 0u);
        hv_gbinfo_t info;
        // The path now leads to the newer buffer alone, since path lookups pass over a superseded
        // one.
        ASSERT_NE(hv_getgbinfo_bypath("/d1/same.doc", &info, 0, 0), nullptr);
        EXPECT_TRUE(same(info.gbin_gid, gid_of(20 + state)));
        // The superseded one stays reachable by gid and by eid.
        cfs_id_t og = gid_of(10 + state), oe = eid_of(10 + state);
        EXPECT_NE(hv_getgbinfo_bygid(&og, &info, 0, 0), nullptr);
        hv_gbid_t id;
        EXPECT_NE(hv_getgbid_byeid(&oe, &id, nullptr, 0), nullptr);
        // Neither buffer has a hold, so one release frees each. The second round needs that, as it
        // uses the same name again.
        EXPECT_TRUE(release(og));
        EXPECT_TRUE(release(gid_of(20 + state)));
    }
}

TEST_F(GbufDeathTest, ASecondBufferForOneIdentityAborts)
{
    // In this style each death statement runs in a new process that repeats the test from its
    // start, so the setup before the statement must give the same result every time.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_NE(mkfile(dirs[0], "held.txt", gid_of(1), eid_of(1), HV_GB_DCFS, 1), nullptr);
    // a -> gid 1 from sequence number 5, past the current one.
    ASSERT_EQ(0, add_remap(gid_of(50), gid_of(1), 5, 1));
    // Each row collides with the held buffer, whose state is set to oldstate first. The gid row
    // with 50 shows that the check follows remaps: 50 leads to gid 1. A row that collides by eid
    // and by name reports the eid, so that table is checked before the path table. Messages show
    // the canonical path, hence "held.txt" for "HELD.txt".
    struct Case {
        const char *what;
        const char *name;
        cfs_id_t gid, eid;
        ov_u32 oldstate;
        const char *death;
    } cases[] = {
        {"same gid", "other.txt", gid_of(1), eid_of(2), HV_GB_DCFS,
         "gbuf /d0/other.txt already exist in gid hash"},
        {"gid remapped to a present one", "other.txt", gid_of(50), eid_of(2), HV_GB_DCFS,
         "gbuf /d0/other.txt already exist in gid hash"},
        {"same eid", "other.txt", gid_of(2), eid_of(1), HV_GB_DCFS,
         "gbuf /d0/other.txt already exist in eid hash"},
        {"same name, same eid as well", "HELD.txt", gid_of(2), eid_of(1), HV_GB_DCFS,
         "gbuf /d0/held.txt already exist in eid hash"},
        {"same name, older one transient", "HELD.txt", gid_of(2), eid_of(2), HV_GB_TRANSIENT,
         "gbuf /d0/held.txt already exist in path hash"},
        {"same name, older one in LNS", "held.txt", gid_of(2), eid_of(2), HV_GB_LNS,
         "gbuf /d0/held.txt already exist in path hash"},
    };
    // The statement runs in the child, so the state it sets on made[0] never reaches this process.
    // The log is sent to stderr because that is the output a death test matches.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(
            {
                ov_logfp = stderr;
                made[0]->gb_state = c.oldstate;
                mkfile(dirs[0], c.name, c.gid, c.eid);
            },
            c.death);
    }
    // The buffer still has its hold here, and without clearing it the release would leave it in
    // the tables.
    made[0]->gb_holdcnt = 0;
    EXPECT_TRUE(release(gid_of(1)));
}

// ---- group-id map ---------------------------------------------------------------------

TEST_F(Gbuf, GidMapResolvesReferencesByTheirSequenceNumber)
{
    const cfs_id_t a = gid_of(1), b = gid_of(2), c = gid_of(3), d = gid_of(4), e = gid_of(5);
    struct Remap {
        cfs_id_t from, to;
        ov_u64 seqno;
    };
    // A reference follows the oldest remap stamped later than itself and then goes on with that
    // stamp as its own. From a at 4: 5 is later, so on to b at 5; 7 is later, so on to c, and
    // fseqno is 7. At 5 the first hop no longer counts as later. With a to b at 5 and a to d at 9,
    // a reference made at 6 skips the first and lands on d.
    struct Case {
        const char *what;
        std::vector<Remap> remaps;
        cfs_id_t ref;
        ov_u64 refseq;
        bool followed;
        cfs_id_t newest;
        ov_u64 fseqno;
    } cases[] = {
        {"made before both hops", {{a, b, 5}, {b, c, 7}}, a, 4, true, c, 7},
        {"made at the first hop's stamp", {{a, b, 5}, {b, c, 7}}, a, 5, false, {}, 0},
        {"made between the hops, on b", {{a, b, 5}, {b, c, 7}}, b, 6, true, c, 7},
        {"two remaps of a: the older first, then on from b",
         {{a, b, 5}, {a, d, 9}, {b, e, 7}},
         a,
         3,
         true,
         e,
         7},
        {"two remaps of a, made between them", {{a, b, 5}, {a, d, 9}}, a, 6, true, d, 9},
        {"no remap", {}, a, 0, false, {}, 0},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        // The rows share the same few gids, so remaps left from one row would be followed in the
        // next.
        clear_gmap();
        for (const Remap &r : cs.remaps)
            ASSERT_EQ(0, add_remap(r.from, r.to, r.seqno, 1));
        cfs_id_t out, oute;
        // The fill patterns show that a lookup which follows no remap writes to none of its three
        // outputs.
        memset(&out, 0xab, sizeof(out));
        memset(&oute, 0xab, sizeof(oute));
        ov_u64 fseq = 0xabab;
        EXPECT_EQ(cs.followed, hv_get_latest_gid_from_gmap(&cs.ref, &out, &oute, &fseq, cs.refseq));
        if (cs.followed) {
            EXPECT_TRUE(same(out, cs.newest));
            EXPECT_EQ(fseq, cs.fseqno);
            // The eid returned must be that of the last hop followed, which add_remap derived from
            // its stamp.
            EXPECT_TRUE(same(oute, eid_of(1000 + cs.fseqno)));
        } else {
            cfs_id_t untouched;
            memset(&untouched, 0xab, sizeof(untouched));
            EXPECT_TRUE(same(out, untouched));
            EXPECT_TRUE(same(oute, untouched));
            EXPECT_EQ(fseq, 0xababu);
        }
    }
    // The next hop alone: the oldest remap after the stamp.
    clear_gmap();
    ASSERT_EQ(0, add_remap(a, b, 5, 3));
    ASSERT_EQ(0, add_remap(a, d, 9, 1));
    cfs_id_t n{}, ne{};
    // The stamp is both input and output, so repeated calls walk the remaps of a in order: 3 leads
    // to the one stamped 5, 5 to the one stamped 9, and after 9 there is none. The count returned
    // is that of the hop taken.
    ov_u64 s = 3;
    int ref = 0;
    ASSERT_TRUE(hv_get_next_gid_from_gmap(&a, &n, &ne, &s, &ref, 0));
    EXPECT_TRUE(same(n, b));
    EXPECT_EQ(s, 5u);
    EXPECT_EQ(ref, 3);
    ASSERT_TRUE(hv_get_next_gid_from_gmap(&a, &n, &ne, &s, &ref, 0));
    EXPECT_TRUE(same(n, d));
    EXPECT_FALSE(hv_get_next_gid_from_gmap(&a, &n, &ne, &s, &ref, 0));
}

TEST_F(Gbuf, GidMapCountsFollowTheChainAndFreeAtZero)
{
    const cfs_id_t a = gid_of(1), b = gid_of(2), c = gid_of(3);
    // The counts through this test, for a to b and b to c: 1 and 3 at first, 2 and 4 after the
    // increment from a, 2 and 3 after the decrement from b, 1 and 2 after the next one from a,
    // then 0 and 1. A node that reaches 0 is freed.
    ASSERT_EQ(0, add_remap(a, b, 5, 1));
    ASSERT_EQ(0, add_remap(b, c, 7, 3));
    hv_inc_gmap_refcnt(&a, 4, __FILE_NAME__, __LINE__);
    EXPECT_EQ(remap(a, 5)->gmn_refcnt, 2);
    EXPECT_EQ(remap(b, 7)->gmn_refcnt, 4);
    // A reference made on b after the first hop touches only the second.
    hv_dec_gmap_refcnt(&b, 6, __FILE_NAME__, __LINE__);
    EXPECT_EQ(remap(a, 5)->gmn_refcnt, 2);
    EXPECT_EQ(remap(b, 7)->gmn_refcnt, 3);
    hv_dec_gmap_refcnt(&a, 4, __FILE_NAME__, __LINE__);
    // The debug level is raised for this one call, so that the message about the deleted entry is
    // written and can be counted below.
    ov_debug = 3;
    hv_dec_gmap_refcnt(&a, 4, __FILE_NAME__, __LINE__);
    ov_debug = 1;
    // The first node went at 1 -> 0 and the walk still went on to b -> c.
    EXPECT_EQ(remap(a, 5), nullptr);
    ASSERT_NE(remap(b, 7), nullptr);
    EXPECT_EQ(remap(b, 7)->gmn_refcnt, 1);
    char at[HV_UUID_STRLEN + 1];
    EXPECT_EQ(hvtest::count_of(log.text(),
                               std::string("Deleting gmap entry for ") + hv_cfs_id_tostr(&a, at)),
              1u);
    // Past the last hop nothing is touched.
    hv_dec_gmap_refcnt(&c, 0, __FILE_NAME__, __LINE__);
    EXPECT_EQ(remap(b, 7)->gmn_refcnt, 1);
}

TEST_F(Gbuf, RemoveByTxidTakesTheOldestNodeOfThatTxidOnly)
{
    const cfs_id_t a = gid_of(1), b = gid_of(2), d = gid_of(4);
    int slot1 = -1, slot2 = -1;
    // The remaps all start from a and so share one bucket. The slot reported when a remap is added
    // is what hv_removegid_bytxid later needs to find that bucket again.
    ASSERT_EQ(0, add_remap(a, b, 5, 2, 77, &slot1));
    ASSERT_EQ(0, add_remap(a, d, 9, 1, 77, &slot2));
    // Another txid with a stamp between the other two: a removal that went by stamp alone would
    // take this one before the node stamped 9.
    ASSERT_EQ(0, add_remap(a, gid_of(6), 8, 1, 78));
    EXPECT_EQ(slot1, slot2);
    EXPECT_EQ(slot1, (int)(hv_gmap_hash(&a) - hv_gmap));
    struct Step {
        bool found;
        int ab, ad;  // counts after the step, -1 once removed
    } steps[] = {{true, 1, 1}, {true, -1, 1}, {true, -1, -1}, {false, -1, -1}};
    // Each call gives back one reference, not a whole node. The node stamped 5 has two, so it goes
    // from 2 to 1 and then away; the third call takes the node stamped 9, and the fourth finds
    // nothing left under txid 77.
    for (const Step &st : steps) {
        EXPECT_EQ(st.found, hv_removegid_bytxid(77, slot1));
        hv_gmnode_t *ab = remap(a, 5), *ad = remap(a, 9);
        EXPECT_EQ(st.ab, ab ? ab->gmn_refcnt : -1);
        EXPECT_EQ(st.ad, ad ? ad->gmn_refcnt : -1);
        ASSERT_NE(remap(a, 8), nullptr);
        EXPECT_EQ(remap(a, 8)->gmn_refcnt, 1);
    }
}

// ---- lookups -------------------------------------------------------------------------

struct HookLog {
    int snapshots = 0;
    int misses = 0;
    std::function<void(int)> on_snapshot;
};

// Runs inside the lookup, once for each snapshot it takes, with a null snapshot for a miss. The
// count is raised first, so on_snapshot sees 1 for the first snapshot.
void count_hook(const hv_gbinfo_t *snap, void *arg)
{
    auto *h = static_cast<HookLog *>(arg);
    h->snapshots++;
    h->misses += snap == nullptr;
    if (h->on_snapshot)
        h->on_snapshot(h->snapshots);
}

TEST_F(Gbuf, AnAbsentGidIsGivenUpAfterTwoSnapshots)
{
    // A single miss is not final, since an update may be moving the file to new ids at that
    // moment. The lookup tries a second snapshot and then returns null, with one message for both
    // misses.
    HookLog hl;
    hv_gblookup_set_hook(count_hook, &hl);
    ov_debug = 3;
    hv_gbpfb_lock_t lk{};
    cfs_id_t g = gid_of(99);
    EXPECT_EQ(hv_getgbpfb_bygid(&lk, &g, 0, 0, 0, __FILE_NAME__, __LINE__), nullptr);
    ov_debug = 1;
    EXPECT_EQ(hl.snapshots, 2);
    EXPECT_EQ(hl.misses, 2);
    EXPECT_EQ(hvtest::count_of(log.text(), "Failed to find GBUF info by GID"), 1u);
    // Caching a descriptor looks the file up by gid as well, and EIO reports that there is no
    // buffer to take it.
    EXPECT_EQ(EIO, hv_gb_cache_dfd(&g, 0, 12345));
}

TEST_F(Gbuf, AFileMovedBeforeItsFolderIsLockedIsFoundUnderItsNewFolder)
{
    const cfs_id_t g = gid_of(1);
    ASSERT_NE(mkfile(dirs[0], "Moving.bin", g, eid_of(1), HV_GB_DCFS, 1), nullptr);
    HookLog hl;
    // The file is moved right after the first snapshot, which still names the old folder. The
    // lookup locks that folder, finds the buffer has another parent, lets go and starts again,
    // which makes two snapshots. The hook takes folder and bucket locks itself, so it can only
    // work where the lookup holds none of them.
    hl.on_snapshot = [&](int n) {
        if (n == 1)
            move_file(g, dirs[0], dirs[2]);
    };
    hv_gblookup_set_hook(count_hook, &hl);
    char path[HV_GB_PATHSZ];
    hv_gbpfb_lock_t lk{};
    // With gbp_pfp set, the lookup also writes the file's canonical path into the caller's buffer,
    // which must have room for HV_GB_PATHSZ bytes.
    lk.gbp_pfp = path;
    ASSERT_NE(hv_getgbpfb_bygid(&lk, &g, 0, 0, 0, __FILE_NAME__, __LINE__), nullptr);
    hv_gblookup_set_hook(nullptr, nullptr);
    EXPECT_EQ(hl.snapshots, 2);
    EXPECT_EQ(lk.gbp_pfb, dirs[2]);
    EXPECT_EQ(lk.gbp_gb, made[0]);
    EXPECT_STREQ(path, "/d2/moving.bin");
    // The folder it was locked in first was let go again.
    EXPECT_EQ(ov_trylock(&dirs[0]->fb_lock), 0);
    ov_unlock(&dirs[0]->fb_lock);
    // The folder now found stays locked until hv_putgbpfb. The lock is not recursive, so even this
    // thread gets EBUSY.
    EXPECT_EQ(ov_trylock(&dirs[2]->fb_lock), EBUSY);
    EXPECT_EQ(dirs[0]->fb_gbrefcnt, 0u);
    EXPECT_EQ(dirs[2]->fb_gbrefcnt, 1u);
    // The hold is dropped while the buffer is still locked, so the put that follows sees an idle
    // buffer and frees it, and the folder's count falls to 0.
    lk.gbp_gb->gb_holdcnt--;
    hv_putgbpfb(&lk);
    EXPECT_EQ(dirs[2]->fb_gbrefcnt, 0u);
}

TEST_F(Gbuf, ARemappedGidReachesTheBufferUnderItsCurrentParent)
{
    const cfs_id_t old = gid_of(1), nu = gid_of(2);
    // The file was made in /d0 at 4, then got gid 2 at 5 and moved to /d1.
    hv_gctx->hvt_seqno = 5;
    ASSERT_EQ(0, add_remap(old, nu, 5, 1));
    ASSERT_NE(mkfile(dirs[1], "Renamed.txt", nu, eid_of(2), HV_GB_DCFS, 1), nullptr);
    char path[HV_GB_PATHSZ];
    hv_gbpfb_lock_t lk{};
    lk.gbp_pfp = path;
    // The reference is from 4 and the remap from 5, so the lookup goes on from gid 1 to gid 2 and
    // takes the folder from the buffer it finds there.
    ASSERT_NE(hv_getgbpfb_bygid(&lk, &old, 4, 0, 0, __FILE_NAME__, __LINE__), nullptr);
    EXPECT_EQ(lk.gbp_gb, made[0]);
    EXPECT_EQ(lk.gbp_pfb, dirs[1]);
    EXPECT_STREQ(path, "/d1/renamed.txt");
    hv_putgbpfb(&lk);
    // The same through a snapshot under the folder, and a get under it.
    hv_fbuf_t *pfb = hv_getfb_byfid(&dirs[1]->fb_fid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
    ASSERT_EQ(pfb, dirs[1]);
    hv_gbid_t id;
    ASSERT_NE(hv_getgbid_bygid(&old, &id, pfb, 4, 0), nullptr);
    EXPECT_STREQ(id.gbi_path, "/d1/renamed.txt");
    EXPECT_TRUE(same(id.gbi_info.gbin_gid, nu));
    hv_gbuf_t *gb = hv_getgb_bygid(&old, pfb, 4, 0, __FILE_NAME__, __LINE__);
    EXPECT_EQ(gb, made[0]);
    if (gb)
        hv_putgb(gb, __FILE_NAME__, __LINE__);
    // A reference made at the remap's own stamp does not follow it.
    EXPECT_EQ(hv_getgbid_bygid(&old, &id, pfb, 5, 0), nullptr);
    // The hold taken at 4 on the old gid is given back through the remap.
    hv_release_gb_holds(&old, pfb, 4, 0, __FILE_NAME__, __LINE__);
    EXPECT_EQ(remap(old, 5), nullptr);
    hv_putfb(pfb, __FILE_NAME__, __LINE__);
    hv_gbinfo_t info;
    EXPECT_EQ(hv_getgbinfo_bygid(&nu, &info, 0, 0), nullptr);
}

TEST_F(Gbuf, MarkedBuffersAreSkippedByEidAndPathButFoundByGid)
{
    // A superseded buffer is passed over by path, where the newer file must be found, yet still
    // answers to its eid. The other marks hide a buffer from both lookups, and the gid finds it
    // with any of the marks.
    struct Case {
        ov_u32 flag;
        bool by_eid, by_path;
    } cases[] = {
        {0, true, true},
        {HV_GB_DELETED, false, false},
        {HV_GB_EVICT_MARK, false, false},
        {HV_GB_EVICT_DCFS_GONE, false, false},
        {HV_GB_SUPERSEDED, true, false},
    };
    ov_u64 n = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flag);
        const cfs_id_t g = gid_of(n), e = eid_of(n);
        n++;
        hv_gbuf_t *gb = mkfile(dirs[0], "marked", g, e, HV_GB_DCFS, 1);
        ASSERT_NE(gb, nullptr);
        gb->gb_flags |= c.flag;
        hv_fbuf_t *pfb = hv_getfb_byfid(&dirs[0]->fb_fid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
        hv_gbid_t id;
        hv_gbinfo_t info;
        // Each key is tried twice, as an unlocked snapshot and as a get that returns the locked
        // buffer, since both must apply the same marks.
        EXPECT_EQ(c.by_eid, hv_getgbid_byeid(&e, &id, pfb, 0) != nullptr);
        hv_gbuf_t *got = hv_getgb_byeid(&e, pfb, 0, __FILE_NAME__, __LINE__);
        EXPECT_EQ(c.by_eid, got == gb);
        if (got)
            hv_putgb(got, __FILE_NAME__, __LINE__);
        EXPECT_EQ(c.by_path, hv_getgbinfo_bypath("/d0/marked", &info, 0, 0) != nullptr);
        got = hv_getgb_bypath("/d0/marked", pfb, 0, __FILE_NAME__, __LINE__);
        EXPECT_EQ(c.by_path, got == gb);
        if (got)
            hv_putgb(got, __FILE_NAME__, __LINE__);
        ASSERT_NE(hv_getgbid_bygid(&g, &id, pfb, 0, 0), nullptr);
        EXPECT_STREQ(id.gbi_path, "/d0/marked");
        got = hv_getgb_bygid(&g, pfb, 0, 0, __FILE_NAME__, __LINE__);
        ASSERT_EQ(got, gb);
        // Done with it: marks go too, so the next case may take the name.
        got->gb_holdcnt = 0;
        got->gb_flags |= HV_GB_DELETED;
        hv_putgb(got, __FILE_NAME__, __LINE__);
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
        EXPECT_EQ(hv_getgbinfo_bygid(&g, &info, 0, 0), nullptr);
    }
}

TEST_F(Gbuf, VisibilityRulesApplyInTheirOrder)
{
    // The rows fix the order of the rules. A file without flags is visible whatever its folder's
    // state. A bitmap flag in a deleted folder needs the deleted lookup bit, and in an orphaned
    // folder the orphan bit; the other bit does not help. A flagged file in a live folder is
    // visible to a plain lookup, but purgatory hides it.
    struct Case {
        const char *what;
        int lookup;
        ov_u32 gbflags, fbflags;
        bool visible;
    } cases[] = {
        {"rule 1: no file flags, even in a purged folder", 0, 0, HV_FB_PURGATORY, true},
        {"rule 1: no file flags in an orphaned folder", 0, 0, HV_FB_ORPHANED, true},
        {"deleted file, deleted lookup", HV_LK_DELETED, HV_GB_DELETED, 0, true},
        {"bitmap flag in a deleted folder, deleted lookup", HV_LK_DELETED, HV_GB_BMHDL,
         HV_FB_USER_DELETED, true},
        {"bitmap flag in a deleted folder", 0, HV_GB_BMHDL, HV_FB_USER_DELETED, false},
        {"bitmap flag in an orphaned folder, orphan lookup", HV_LK_ORPHANED, HV_GB_BMHDL,
         HV_FB_ORPHANED, true},
        {"bitmap flag in an orphaned folder, deleted lookup", HV_LK_DELETED, HV_GB_BMHDL,
         HV_FB_ORPHANED, false},
        {"rule 4: marked file in a live folder", 0, HV_GB_DELETED, HV_FB_LOCAL, true},
        {"rule 4: purgatory hides", 0, HV_GB_SUPERSEDED, HV_FB_PURGATORY, false},
        {"every bit of a by-gid lookup", HV_LK_DELETED | HV_LK_ORPHANED | 0x10, HV_GB_BMHDL,
         HV_FB_PURGATORY | HV_FB_ORPHANED, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.visible, hv_match_gbflags(c.lookup, c.gbflags, c.fbflags)) << c.what;
    // The first argument is the generation asked for, and 0 matches every buffer.
    EXPECT_TRUE(hv_match_gbgen(0, 17));
    EXPECT_TRUE(hv_match_gbgen(17, 17));
    EXPECT_FALSE(hv_match_gbgen(16, 17));
}

TEST_F(Gbuf, ParentsOfAMovedFileAreHeldTogether)
{
    const cfs_id_t g = gid_of(1);
    ASSERT_NE(mkfile(dirs[0], "pair.txt", g, eid_of(1), HV_GB_DCFS, 1), nullptr);
    // The caller names the folder in which it believes the file to be. That folder comes back as
    // pfb and the one the file is really in as dpfb, both locked. When they are the same there is
    // one lock only, and prp is set to null.
    struct Case {
        const char *what;
        hv_fbuf_t *expected, *now;
    } cases[] = {
        {"where expected", dirs[0], dirs[0]},
        {"moved", dirs[0], dirs[1]},
        {"moved back", dirs[1], dirs[0]},
    };
    hv_fbuf_t *at = dirs[0];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.now != at) {
            move_file(g, at, c.now);
            at = c.now;
        }
        hv_pair_lock_t pr;
        hv_pair_lock_t *prp = &pr;
        hv_fbuf_t *pfb = nullptr, *dpfb = nullptr;
        cfs_id_t ng{};
        hv_getpfbs_bygid(&g, &c.expected->fb_fid, &pfb, &dpfb, &prp, &ng, 0);
        EXPECT_TRUE(same(ng, g));
        EXPECT_EQ(pfb, c.expected);
        EXPECT_EQ(dpfb, c.now);
        for (hv_fbuf_t *fb : {c.expected, c.now})
            EXPECT_EQ(ov_trylock(&fb->fb_lock), EBUSY);
        // A null prp is the sign for how to unlock: a single hv_putfb, or hv_pair_unlock for two
        // folders. The trylocks below check that either way leaves both free.
        if (c.expected == c.now) {
            EXPECT_EQ(prp, nullptr);
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
        } else {
            ASSERT_EQ(prp, &pr);
            hv_pair_unlock(prp);
        }
        for (hv_fbuf_t *fb : {c.expected, c.now}) {
            EXPECT_EQ(ov_trylock(&fb->fb_lock), 0);
            ov_unlock(&fb->fb_lock);
        }
    }
    // A hold released under the folder found this way.
    hv_pair_lock_t pr;
    hv_pair_lock_t *prp = &pr;
    hv_fbuf_t *pfb = nullptr, *dpfb = nullptr;
    // The file is back in the first folder, so asking with the third one gives a pair. The hold
    // must be released under dpfb, the real parent; it is the last one, so the buffer goes.
    hv_getpfbs_bygid(&g, &dirs[2]->fb_fid, &pfb, &dpfb, &prp, nullptr, 0);
    ASSERT_EQ(dpfb, dirs[0]);
    hv_release_gb_holds(&g, dpfb, 0, 0, __FILE_NAME__, __LINE__);
    hv_pair_unlock(prp);
    hv_gbinfo_t info;
    EXPECT_EQ(hv_getgbinfo_bygid(&g, &info, 0, 0), nullptr);
}

// ---- release ---------------------------------------------------------------------------

TEST_F(Gbuf, TheLastDataUserClosesTheDescriptorAndDropsTheBitmaps)
{
    const std::string shm = hvtest::tmpfs_base();
    ASSERT_FALSE(shm.empty()) << "region bitmaps need a tmpfs folder (/dev/shm)";
    hvtest::TempDir dir(shm);
    const std::string data = dir.path() + "/data";
    int made_fd = ::open(data.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(made_fd, 0);
    ::close(made_fd);
    ASSERT_EQ(0, hv_bmap_init());
    const cfs_id_t g = gid_of(1), e = eid_of(1);
    void *hdl = nullptr;
    ASSERT_EQ(0, hv_bmap_file_init(data.c_str(), &g, &e, &g, &e, 1 << 20, 0, true, &hdl))
        << "the folder under " << shm << " must take 8 KiB extended attributes";
    struct stat st;
    ASSERT_EQ(0, ::stat(data.c_str(), &st));

    hv_gbuf_t *gb = mkfile(dirs[0], "open.dat", g, e, HV_GB_DCFS, 1);
    ASSERT_NE(gb, nullptr);
    {
        // Two data users, an SMB reader and a read-cache job, plus the bitmap handle, all set
        // under the buffer's lock. The hold from mkfile is separate: it keeps the buffer, not the
        // descriptor.
        hv_gbpfb_lock_t lk{};
        ASSERT_NE(hv_getgbpfb_bygid(&lk, &g, 0, 0, 0, __FILE_NAME__, __LINE__), nullptr);
        gb->gb_smbreaders = 1;
        gb->gb_rcachecnt = 1;
        gb->gb_bmhdl = hdl;
        gb->gb_flags |= HV_GB_BMHDL;
        hv_putgbpfb(&lk);
    }
    // Measured after the bitmaps are set up, so that descriptors opened for them do not enter the
    // differences below.
    const int before = open_fds();
    int dfd = ::open(data.c_str(), O_RDONLY);
    ASSERT_GE(dfd, 0);
    // From here on the buffer owns the descriptor and closes it, so the test must not.
    ASSERT_EQ(0, hv_gb_cache_dfd(&g, 0, dfd));
    EXPECT_EQ(gb->gb_dfd, dfd);
    // A reopen replaces the descriptor and closes the one cached before.
    int dfd2 = ::open(data.c_str(), O_RDONLY);
    ASSERT_GE(dfd2, 0);
    ASSERT_EQ(0, hv_gb_cache_dfd(&g, 0, dfd2));
    EXPECT_EQ(gb->gb_dfd, dfd2);
    EXPECT_EQ(fcntl(dfd, F_GETFD), -1);
    EXPECT_EQ(open_fds(), before + 1);
    // Caching the number that is already cached must not close it. F_GETFD gives 0 for an open
    // descriptor without the close-on-exec flag, and -1 for a closed one.
    ASSERT_EQ(0, hv_gb_cache_dfd(&g, 0, dfd2));
    EXPECT_EQ(fcntl(dfd2, F_GETFD), 0);

    // Each step lowers one counter and releases the buffer. After the first, the reader still
    // counts 1, so descriptor and bitmaps stay. After the second both are 0, and the release
    // closes the descriptor and drops the bitmaps even though gb_holdcnt is still 1.
    struct Step {
        const char *what;
        ov_u32 hv_gbuf_t::*counter;
        int fds;  // open descriptors after the release, over `before`
        bool bitmaps;
    } steps[] = {
        {"a reader left", &hv_gbuf_t::gb_rcachecnt, 1, true},
        {"readers, writers and read-cache jobs at 0, a hold left", &hv_gbuf_t::gb_smbreaders, 0,
         false},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        hv_gbpfb_lock_t lk{};
        ASSERT_NE(hv_getgbpfb_bygid(&lk, &g, 0, 0, 0, __FILE_NAME__, __LINE__), nullptr);
        (gb->*s.counter)--;
        hv_putgbpfb(&lk);
        EXPECT_EQ(open_fds(), before + s.fds);
        EXPECT_EQ(gb->gb_dfd, s.fds ? dfd2 : -1);
        EXPECT_EQ(s.bitmaps, (gb->gb_flags.load() & HV_GB_BMHDL) != 0);
        // Asks the bitmap cache itself and not just the buffer's flag. A successful get takes a
        // handle of its own, which has to be put back, or the check would keep the entry in use.
        void *h = nullptr;
        EXPECT_EQ(s.bitmaps ? 0 : ENOENT,
                  hv_bmap_get_bcentry(data.c_str(), &e, st.st_ino, false, &h));
        if (h)
            hv_bmap_put_bcentry(h);
    }
    EXPECT_EQ(gb->gb_holdcnt, 1u);
    hv_gbinfo_t info;
    EXPECT_NE(hv_getgbinfo_bygid(&g, &info, 0, 0), nullptr);
    // Asked directly, removal leaves a buffer that a hold still keeps.
    EXPECT_FALSE(hv_gbdel(&g, 0));
    EXPECT_NE(hv_getgbinfo_bygid(&g, &info, 0, 0), nullptr);
    {
        hv_gbpfb_lock_t lk{};
        ASSERT_NE(hv_getgbpfb_bygid(&lk, &g, 0, 0, 0, __FILE_NAME__, __LINE__), nullptr);
        // Closing again without a descriptor.
        EXPECT_EQ(hv_gb_close_dfd(gb), 0);
        EXPECT_EQ(gb->gb_dfd, -1);
        // Cleared under the lock, so that this put finds neither data users nor holds and removes
        // the buffer.
        gb->gb_holdcnt = 0;
        hv_putgbpfb(&lk);
    }
    EXPECT_EQ(hv_getgbinfo_bygid(&g, &info, 0, 0), nullptr);
    hv_bmap_deinit(false);
}

TEST_F(Gbuf, APrefetchedCloudLockKeepsTheBufferPastItsLastRelease)
{
    const cfs_id_t g = gid_of(1);
    hv_gbuf_t *gb = mkfile(dirs[0], "locked", g, eid_of(1));
    ASSERT_NE(gb, nullptr);
    EXPECT_EQ(strlen(gb->gb_gfl->gfl_token), (size_t)HV_UUID_STRLEN);
    EXPECT_EQ(gb->gb_gfl->gfl_timeout, 300);
    hv_gbpfb_lock_t lk{};
    ASSERT_NE(hv_getgbpfb_bygid(&lk, &g, 0, 0, 0, __FILE_NAME__, __LINE__), nullptr);
    // The buffer has no hold at all in this test, so the prefetched lock is the one thing that can
    // keep it.
    gb->gb_gfl->gfl_state = HV_GFL_PREFETCHED;
    hv_gbinfo_t info;
    ASSERT_NE(hv_gb2info_locked(gb, &info), nullptr);
    EXPECT_EQ(info.gbin_lkstate, HV_GFL_PREFETCHED);
    EXPECT_STREQ(info.gbin_lktoken, gb->gb_gfl->gfl_token);
    // The prefetch task's hold comes and goes, with its gid-map counts,
    // when there is no prefetcher pool to run it.
    hv_gctx->hvt_seqno = 3;
    ASSERT_EQ(0, add_remap(gid_of(7), g, 4, 1));
    hv_gfl_assign_task(gb, HV_GFL_TASK_PREFETCH, 0);
    // Whatever the task took has been given back: no hold is left, and the remap to this gid still
    // has its one reference.
    EXPECT_EQ(gb->gb_holdcnt, 0u);
    EXPECT_EQ(remap(gid_of(7), 4)->gmn_refcnt, 1);
    hv_putgbpfb(&lk);
    ASSERT_NE(hv_getgbinfo_bygid(&g, &info, 0, 0), nullptr);
    // Direct removal obeys the same rule as the last release. Only after the lock state is back to
    // none does a put free the buffer.
    EXPECT_FALSE(hv_gbdel(&g, 0));
    ASSERT_NE(hv_getgbpfb_bygid(&lk, &g, 0, 0, 0, __FILE_NAME__, __LINE__), nullptr);
    gb->gb_gfl->gfl_state = HV_GFL_NONE;
    hv_putgbpfb(&lk);
    EXPECT_EQ(hv_getgbinfo_bygid(&g, &info, 0, 0), nullptr);
}

// ---- many threads --------------------------------------------------------------------

// Eight threads over nine files in three folders: they create a file when
// it has no buffer, take holds on it and give them back under the folder the
// file is in, relink it to new ids under its folder as the identity update
// after an upload does, and look it up by the ids of their holds, which must
// always reach it. At the end every hold is given back: every buffer has
// gone back to its pool, every remap has gone, every chain is empty.
TEST_F(Gbuf, ManyThreadsGetHoldRelinkAndRelease)
{
    constexpr int kThreads = 8, kOps = 1500, kFiles = 9;
    struct Slot {
        hv_fbuf_t *pfb;
        std::string name, path;
    };
    std::vector<Slot> slots;
    // Each folder gets three of the nine files, so threads meet both on the same file and on
    // different files under one folder lock.
    for (int i = 0; i < kFiles; i++) {
        std::string name = "File" + std::to_string(i);
        slots.push_back({dirs[i % 3], name, path_in(dirs[i % 3], name.c_str())});
    }
    // Sequence number 0 asks the lookups for the current one: references
    // are made from 1 on.
    hv_gctx->hvt_seqno = 1;
    std::atomic<ov_u64> next_id{1000};
    std::atomic<int> failures{0}, relinks{0}, creates{0}, gaveup{0};
    // A reference is the gid together with the sequence number at which it was taken. The pair has
    // to be kept as it was, since lookups need both to follow the remaps made since.
    struct Hold {
        cfs_id_t gid;
        ov_u64 seqno;
        int slot;
    };

    auto take_or_create = [&](int i, std::vector<Hold> &holds) {
        Slot &s = slots[i];
        hv_fbuf_t *pfb = hv_getfb_byfid(&s.pfb->fb_fid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
        if (pfb != s.pfb) {
            failures++;
            return;
        }
        if (hv_gbuf_t *gb = hv_getgb_bypath(s.path.c_str(), pfb, 0, __FILE_NAME__, __LINE__)) {
            // Read while the folder is locked. A relink of this file needs the same folder, so its
            // next remap gets a stamp above this number and the reference will follow it.
            const ov_u64 seq = hv_gctx->hvt_seqno.load();
            gb->gb_holdcnt++;
            // The gid is the buffer's current one, so there is no remap from it yet to be counted.
            // The next relink takes this hold into account through gb_holdcnt.
            hv_inc_gmap_refcnt(&gb->gb_gid, seq, __FILE_NAME__, __LINE__);
            holds.push_back({gb->gb_gid, seq, i});
            hv_putgb(gb, __FILE_NAME__, __LINE__);
        } else {
            const ov_u64 n = next_id++;
            cfs_id_t g = gid_of(n), e = eid_of(n);
            hv_gbuf_t *nb = hv_gbnew(s.name.c_str(), &g, &e, pfb, 0);
            if (!nb) {
                failures++;
            } else {
                // Holds and state are complete before the commit. The one hold belongs to this
                // thread, so the new buffer is not idle when the folder is let go.
                nb->gb_state = HV_GB_TRANSIENT;
                nb->gb_holdcnt = 1;
                holds.push_back({g, hv_gctx->hvt_seqno.load(), i});
                hv_gbcommit(nb, s.path.c_str());
                creates++;
            }
        }
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
    };

    auto release_hold = [&](std::vector<Hold> &holds, size_t k) {
        // Copied first, because the erase destroys the element.
        Hold h = holds[k];
        holds.erase(holds.begin() + (ptrdiff_t)k);
        hv_pair_lock_t pr;
        hv_pair_lock_t *prp = &pr;
        hv_fbuf_t *pfb = nullptr, *dpfb = nullptr;
        // The hold may be several relinks old, and its sequence number leads through them to the
        // buffer. No file changes its folder in this test, so one folder must come back and prp
        // must be null.
        hv_getpfbs_bygid(&h.gid, &slots[h.slot].pfb->fb_fid, &pfb, &dpfb, &prp, nullptr, h.seqno);
        if (dpfb != slots[h.slot].pfb || prp != nullptr)
            failures++;
        // Gives back the hold and one reference on each remap between the hold's gid and the
        // current one. That is how the remaps have all gone by the end.
        if (dpfb)
            hv_release_gb_holds(&h.gid, dpfb, h.seqno, 0, __FILE_NAME__, __LINE__);
        if (prp)
            hv_pair_unlock(prp);
        else if (pfb)
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
    };

    auto find_held = [&](const Hold &h) {
        hv_gbpfb_lock_t lk{};
        char path[HV_GB_PATHSZ];
        lk.gbp_pfp = path;
        if (!hv_getgbpfb_bygid(&lk, &h.gid, h.seqno, 0, 0, __FILE_NAME__, __LINE__)) {
            // It gives up after its second snapshot misses, which two
            // relinks between its passes can cause. Under its folder, which
            // a relink needs too, the file is found.
            gaveup++;
            hv_fbuf_t *pfb =
                hv_getfb_byfid(&slots[h.slot].pfb->fb_fid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
            hv_gbuf_t *gb = hv_getgb_bygid(&h.gid, pfb, h.seqno, 0, __FILE_NAME__, __LINE__);
            if (!gb || gb->gb_holdcnt == 0)
                failures++;
            if (gb)
                hv_putgb(gb, __FILE_NAME__, __LINE__);
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
            return;
        }
        // The thread calling this owns a hold on the file, so the buffer must exist with a count
        // of at least 1, and folder and path must still be those of the slot.
        if (lk.gbp_pfb != slots[h.slot].pfb || lk.gbp_gb->gb_holdcnt == 0 ||
            slots[h.slot].path != path)
            failures++;
        hv_putgbpfb(&lk);
    };

    // New ids for the file under its folder: the buffer's old and new
    // buckets exclusive, a remap for the references it has.
    auto relink = [&](int i) {
        Slot &s = slots[i];
        hv_fbuf_t *pfb = hv_getfb_byfid(&s.pfb->fb_fid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
        if (pfb != s.pfb) {
            failures++;
            return;
        }
        // The snapshot gives the present ids, and hv_build_gbid makes the same kind of record for
        // the new ones. Both go into one null-ended list, so that one call locks the buckets of
        // both identities.
        hv_gbid_t oldid, newid;
        if (!hv_getgbid_bypath(s.path.c_str(), pfb, &oldid, 0)) {
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
            return;
        }
        const ov_u64 n = next_id++;
        const cfs_id_t ng = gid_of(n), ne = eid_of(n);
        hv_build_gbid(s.path.c_str(), &ng, &ne, &newid);
        hv_gbid_t *list[] = {&oldid, &newid, nullptr};
        hv_lock_gb_bkts_bygbid(list);
        int err = 0;
        hv_gbuf_t *gb = hv_try_lockgb_bygid(&oldid, &err, __FILE_NAME__, __LINE__);
        if (gb) {
            // The old gid is copied because the remap below needs it after the buffer's own has
            // been overwritten.
            const cfs_id_t og = gb->gb_gid;
            // Every hold that exists now will pass through this remap when it is given back,
            // whichever earlier gid it was taken on, so the count starts at the number of holds.
            const ov_u32 refs = gb->gb_holdcnt;
            // The buffer must leave its chains before its ids change, since the buckets are found
            // by hashing those ids.
            hv_gbremove_from_gbkt(gb, hv_gid_hash(&og));
            hv_gbremove_from_ebkt(gb, hv_eid_hash(&gb->gb_eid));
            gb->gb_gid = ng;
            gb->gb_eid = ne;
            hv_gbadd2gbkt(gb, hv_gid_hash(&ng));
            hv_gbadd2ebkt(gb, hv_eid_hash(&ne));
            // Raised before use, so the stamp is above that of every reference to the old gid. A
            // hold taken at 1 follows a remap stamped 2, while a hold taken afterwards has the new
            // gid and a number of at least 2.
            const ov_u64 seq = ++hv_gctx->hvt_seqno;
            // Without holds nobody has the old gid to look up, and a remap with no reference would
            // have no release to free it.
            if (refs > 0 && add_remap(og, ng, seq, (int)refs) != 0)
                failures++;
            ov_unlock(&gb->gb_lock);
            relinks++;
        }
        hv_unlock_gb_bkts_bygbid(list);
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            // Fixed seeds give each thread the same choice of operations on every run; how the
            // threads interleave still varies.
            std::mt19937 rng(1234 + t);
            std::vector<Hold> holds;
            for (int op = 0; op < kOps; op++) {
                const int i = (int)(rng() % kFiles);
                // Out of ten draws, three take or create, two release one hold, two look a file
                // up, one relinks, and two give back all holds one time in four. Those last ones
                // let buffers become idle, so files are created again during the run.
                switch (rng() % 10) {
                case 0:
                case 1:
                case 2: take_or_create(i, holds); break;
                case 3:
                case 4:
                    if (!holds.empty())
                        release_hold(holds, rng() % holds.size());
                    break;
                case 5:
                case 6:
                    if (!holds.empty())
                        find_held(holds[rng() % holds.size()]);
                    break;
                case 7: relink(i); break;
                default:
                    // A last release: every hold this thread has.
                    if (rng() % 4 == 0)
                        while (!holds.empty())
                            release_hold(holds, holds.size() - 1);
                    break;
                }
            }
            while (!holds.empty())
                release_hold(holds, 0);
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(relinks.load(), 0);
    EXPECT_LT(gaveup.load(), relinks.load());
    // More creations than files means that some buffers were freed and made anew while the threads
    // ran.
    EXPECT_GT(creates.load(), kFiles);
    // A buffer relinked with no reference is left for its next release.
    for (const Slot &s : slots) {
        hv_fbuf_t *pfb = hv_getfb_byfid(&s.pfb->fb_fid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
        if (hv_gbuf_t *gb = hv_getgb_bypath(s.path.c_str(), pfb, 0, __FILE_NAME__, __LINE__)) {
            EXPECT_EQ(gb->gb_holdcnt, 0u);
            hv_putgb(gb, __FILE_NAME__, __LINE__);
        }
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
    }
    // With the threads joined the counts are final. A leaked buffer, chain entry or remap
    // reference shows up here as a number above 0.
    EXPECT_EQ(pool_in_use(hv_gbuf_mpool), 0u);
    EXPECT_EQ(gb_chained(), 0u);
    EXPECT_EQ(gmap_nodes(), 0u);
    for (hv_fbuf_t *d : dirs)
        EXPECT_EQ(d->fb_gbrefcnt, 0u);
}

// Two threads move their files through new ids (upload completions) and new
// names (renames in place) under their folders, while four threads look the
// files up by the gid they had at the start and by the newest gid one of the
// movers published. A lookup from before every move must reach the file
// under its folder with its hold; it may give up only after two misses in a
// row, and then the file is found under its folder.
TEST_F(Gbuf, IdentityUpdatesRaceWithFileLookups)
{
    constexpr int kMovers = 2, kReaders = 4, kMoves = 300;
    hv_gctx->hvt_seqno = 1;
    struct File {
        hv_fbuf_t *pfb;
        cfs_id_t first;
        // Guards the next two fields, which must be read as a pair: a gid with the number of
        // another moment could miss a remap.
        std::mutex mu;
        cfs_id_t newest;
        ov_u64 newest_seqno;  // a reference to `newest` made then
    } files[kMovers];
    for (int i = 0; i < kMovers; i++) {
        files[i].pfb = dirs[i];
        files[i].first = files[i].newest = gid_of(1 + i);
        files[i].newest_seqno = 1;
        // The single hold stays on the file for the whole run. It keeps the buffer from being
        // freed, and it gives the readers an exact count of 1 to check.
        ASSERT_NE(mkfile(dirs[i], ("Start" + std::to_string(i)).c_str(), gid_of(1 + i),
                         eid_of(1 + i), HV_GB_TRANSIENT, 1),
                  nullptr);
    }
    std::atomic<int> failures{0}, gaveup{0}, found{0};
    std::atomic<bool> done{false};

    auto mover = [&](int i) {
        File &f = files[i];
        cfs_id_t g = f.first, e = eid_of(1 + i);
        char canon[HV_FB_PATHSZ];
        hv_getfb_canon_path(f.pfb, canon, sizeof(canon), nullptr);
        for (int k = 0; k < kMoves; k++) {
            hv_fbuf_t *pfb = hv_getfb_byfid(&f.pfb->fb_fid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
            if (pfb != f.pfb) {
                failures++;
                return;
            }
            // Moves 2, 5, 8 and so on are renames and the others change the ids. The last move,
            // 299, is a rename, which the check of the final name relies on: kMoves has to stay a
            // multiple of three.
            if (k % 3 == 2) {
                const std::string np = std::string(canon) + "/name" + std::to_string(k);
                hv_gbupdt_args_t a{};
                a.gbua_spfb = pfb;
                a.gbua_curgid = &g;
                a.gbua_newpath = np.c_str();
                auto *lk = new hv_gbupdt_lock_t{};
                if (hv_gb_update_lock(lk, &a, __FILE_NAME__, __LINE__) != 0) {
                    failures++;
                } else {
                    // Null ids leave gid and eid as they are, so only the name changes and no new
                    // gid is published.
                    hv_gb_update_ids(lk, nullptr, nullptr, np.c_str(), 2);
                    hv_gb_update_unlock(lk);
                }
                delete lk;
            } else {
                // The first mover uses 100 to 399 and the second 1100 to 1399, so the new ids meet
                // neither each other nor the starting ids 1 and 2.
                const ov_u64 n = 100 + (ov_u64)i * 1000 + (ov_u64)k;
                const cfs_id_t ng = gid_of(n), ne = eid_of(n);
                if (hv_updtgb_add2gmap(nullptr, pfb, &g, &e, &ng, &ne, nullptr, HV_GB_DCFS, nullptr,
                                       3) != 0)
                    failures++;
                g = ng;
                e = ne;
                // Published while the folder is still locked, so this mover's next remap gets a
                // later stamp and a reader's reference made from the pair will follow it.
                std::lock_guard<std::mutex> l(f.mu);
                f.newest = g;
                f.newest_seqno = hv_gctx->hvt_seqno.load();
            }
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
        }
    };
    auto reader = [&](int t) {
        std::mt19937 rng(77 + t);
        while (!done.load()) {
            File &f = files[rng() % kMovers];
            cfs_id_t g = f.first;
            // Together with the first gid this is a reference from before every move. Two moves in
            // three change the ids, so late in the run it is followed over up to 200 remaps.
            ov_u64 seqno = 1;
            if (rng() % 2) {
                std::lock_guard<std::mutex> l(f.mu);
                g = f.newest;
                seqno = f.newest_seqno;
            }
            hv_gbpfb_lock_t lk{};
            char path[HV_GB_PATHSZ];
            lk.gbp_pfp = path;
            if (!hv_getgbpfb_bygid(&lk, &g, seqno, 0, 0, __FILE_NAME__, __LINE__)) {
                gaveup++;
                // With the folder locked the mover cannot change this file, so a single get must
                // succeed, and a null buffer counts as a failure.
                hv_fbuf_t *pfb =
                    hv_getfb_byfid(&f.pfb->fb_fid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
                hv_gbuf_t *gb = hv_getgb_bygid(&g, pfb, seqno, 0, __FILE_NAME__, __LINE__);
                if (!gb || gb->gb_holdcnt != 1)
                    failures++;
                if (gb)
                    hv_putgb(gb, __FILE_NAME__, __LINE__);
                hv_putfb(pfb, __FILE_NAME__, __LINE__);
                continue;
            }
            // The state tells whether the ids and the rest were changed as one step: transient
            // while the gid is still the first one, HV_GB_DCFS as soon as it differs. A mix of the
            // two would mean that the lookup saw a half-made update.
            if (lk.gbp_pfb != f.pfb || lk.gbp_gb->gb_holdcnt != 1 ||
                lk.gbp_gb->gb_state != (ov_u32)(hv_cfs_id_compare(&lk.gbp_gb->gb_gid, &f.first)
                                                    ? HV_GB_DCFS
                                                    : HV_GB_TRANSIENT))
                failures++;
            found++;
            hv_putgbpfb(&lk);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kReaders; t++)
        threads.emplace_back(reader, t);
    std::vector<std::thread> movers;
    for (int i = 0; i < kMovers; i++)
        movers.emplace_back(mover, i);
    // The movers are joined before the readers are told to stop, so lookups run alongside the
    // updates until the last one.
    for (auto &m : movers)
        m.join();
    done = true;
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(found.load(), 0);
    for (File &f : files) {
        hv_gbpfb_lock_t lk{};
        ASSERT_NE(hv_getgbpfb_bygid(&lk, &f.first, 1, 0, 0, __FILE_NAME__, __LINE__), nullptr);
        EXPECT_EQ(hv_cfs_id_compare(&lk.gbp_gb->gb_gid, &f.newest), 0);
        EXPECT_EQ(lk.gbp_gb->gb_path, "name" + std::to_string(kMoves - 1));
        // Set to 0 directly and not through hv_release_gb_holds, so the remaps keep their
        // references. The group-id map is therefore not expected to be empty here; clear_gmap
        // empties it in TearDown.
        lk.gbp_gb->gb_holdcnt = 0;
        hv_putgbpfb(&lk);
    }
    EXPECT_EQ(pool_in_use(hv_gbuf_mpool), 0u);
    EXPECT_EQ(gb_chained(), 0u);
}

}  // namespace

namespace {

// ---- debug checks ------------------------------------------------------------------

TEST_F(Gbuf, TheUpdateCheckNamesEveryIdentityAnotherBufferOwns)
{
    hv_gbuf_t *a = mkfile(dirs[0], "a.txt", gid_of(1), eid_of(1), HV_GB_DCFS, 1);
    hv_gbuf_t *b = mkfile(dirs[0], "B.txt", gid_of(2), eid_of(2), HV_GB_DCFS, 1);
    ASSERT_TRUE(a && b);
    const cfs_id_t g2 = gid_of(2), e2 = eid_of(2), g3 = gid_of(3), e3 = eid_of(3);
    // All three identities given belong to the other buffer, so one message for each table is
    // expected. The next two calls must add none: free ids and a free name, then a buffer's own.
    hv_debug_validate_gb_update(a, &g2, &e2, "/d0/b.txt");
    hv_debug_validate_gb_update(a, &g3, &e3, "/d0/c.txt");
    // A buffer may take its own identity, and its own name in other letters.
    hv_debug_validate_gb_update(b, &g2, &e2, "/d0/b.txt");
    const std::string text = log.text();
    for (const char *table : {"gid", "eid", "path"})
        EXPECT_EQ(hvtest::count_of(text, std::string("gbuf /d0/b.txt already exist in ") + table +
                                             " hash"),
                  1u)
            << table;
    EXPECT_EQ(hvtest::count_of(text, "already exist"), 3u);
    // The check only writes to the log; it marks neither buffer as superseded, as a commit might.
    EXPECT_EQ(a->gb_flags.load() | b->gb_flags.load(), 0u);
    a->gb_holdcnt = b->gb_holdcnt = 0;
    EXPECT_TRUE(release(gid_of(1)));
    EXPECT_TRUE(release(gid_of(2)));
}

TEST_F(GbufDeathTest, TheBitmapCheckWantsTheHandleOfTheClone)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string shm = hvtest::tmpfs_base();
    ASSERT_FALSE(shm.empty()) << "region bitmaps need a tmpfs folder (/dev/shm)";
    hvtest::TempDir dir(shm);
    const std::string data = dir.path() + "/elsewhere";
    int fd = ::open(data.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(0, hv_bmap_init());
    const cfs_id_t g = gid_of(1), e = eid_of(1);
    void *hdl = nullptr;
    ASSERT_EQ(0, hv_bmap_file_init(data.c_str(), &g, &e, &g, &e, 1 << 20, 0, true, &hdl));
    hv_gbuf_t *gb = mkfile(dirs[0], "clone", g, e, HV_GB_DCFS, 1);
    ASSERT_NE(gb, nullptr);
    // The handle is set without its flag, which the first death statement expects to be caught.
    // With the flag added that assertion passes, and the check goes on to the handle's path, which
    // is "elsewhere" and not the file of this buffer.
    gb->gb_bmhdl = hdl;
    EXPECT_DEATH(
        {
            ov_logfp = stderr;
            hv_debug_validate_gb_bmap(gb);
        },
        "Assertion failed.*HV_GB_BMHDL");
    gb->gb_flags |= HV_GB_BMHDL;
    EXPECT_DEATH(
        {
            ov_logfp = stderr;
            hv_debug_validate_gb_bmap(gb);
        },
        "Assertion failed.*hdl_fpath");
    // The aborts happened in child processes, so here the buffer still has its hold, which must go
    // before the release can free it.
    gb->gb_holdcnt = 0;
    EXPECT_TRUE(release(g));
    hv_bmap_deinit(false);
}

}  // namespace
