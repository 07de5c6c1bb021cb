// Folder buffers, the three tables and the lookups: hashes and names, the
// matching rule, ordered bucket locking, the end of the cache, and lookups
// racing with id changes and renames.
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "hv_fbuf.h"
#include "hv_mcache_fixture.h"
#include "ov_logging_common.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' allocation hooks (declared here: not every compiler
// ships the header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *));
// Defined when the compiler announces the address or thread sanitizer. Without it the heap block
// check in HashesAndNames and the whole of GetsAllocateNothing are not built, as both read what
// the hooks record.
#define HV_TEST_MALLOC_HOOKS 1
#endif

namespace {

using hvmtest::McacheTest;

// The expected bucket, worked out apart from the code under test. The first eight digest bytes are
// read as a little-endian number and the low 14 bits kept, so a digest that starts 34 12 gives
// 0x1234, and one that starts ff ff gives 0x3fff, the last of 16384 buckets.
ov_u64 md5_bucket(const void *data, size_t len)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data, len, md, &n, EVP_md5(), nullptr), 1);
    ov_u64 v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | md[i];
    return v & 0x3fff;
}

#ifdef HV_TEST_MALLOC_HOOKS
// Allocations of the calling thread, and whether one watched block was freed.
thread_local ov_u64 tl_mallocs = 0;
// Atomic because the free hook runs in whichever thread frees a block, while the test thread sets
// and reads these two. Null means that no block is watched.
std::atomic<const volatile void *> watched{nullptr};
std::atomic<bool> watched_freed{false};

// The counter is thread-local, so allocations made by other threads do not disturb a test that
// compares its own count before and after.
void on_malloc(const volatile void *, size_t) { tl_mallocs++; }
void on_free(const volatile void *p)
{
    // The null check comes first because watched is null while nothing is watched; free(nullptr)
    // would otherwise count as a match.
    if (p && p == watched.load())
        watched_freed = true;
}

void install_hooks()
{
    // The initializer of a function-local static runs once per process, so several tests can call
    // this without registering the hooks again, which would count each allocation twice.
    static bool done = [] {
        __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
        return true;
    }();
    (void)done;
}
#endif

TEST_F(McacheTest, HashesAndNames)
{
    std::string abc = "ABC", lower = "abc";
    // The lengths sit on either side of the inline limit: a name of 158 bytes stays in
    // fb_patharea, one of 159 goes to the heap.
    std::string n158(158, 'n'), n159(159, 'h');
    hv_fbuf_t *fb = env.add(env.rootfb(), "Name", 40);
    ASSERT_NE(fb, nullptr);
    // Different seconds show which argument ends up in which field: the cases below expect 100
    // from t1 in fb_rtime and 300 from t3 in both fb_atime and fb_cfatime.
    ov_timespec t1{100, 1}, t2{200, 2}, t3{300, 3};
    hv_fbuf_t *local =
        hv_fbnew("local", &hv_zero_id, env.rootfb(), 41, 7, &t1, &t2, &t3, HV_FB_LOCAL);
    ASSERT_NE(local, nullptr);
    char *heapname = nullptr;

    // The cases are steps and must stay in this order: the renames change fb, and the cases after
    // each one look at its result. got is a closure so that it runs in the loop below, whereas
    // want is computed when the array is built. For inodes the bucket is the low 14 bits: 0x12345
    // gives 0x2345, and 16384 wraps to 0.
    struct Case {
        const char *what;
        std::function<ov_u64()> got;
        ov_u64 want;
    } cases[] = {
        {"inode 0x12345", [] { return hv_fbkt_index(hv_ihash, hv_inode_hash(0x12345)); }, 0x2345},
        {"inode 16384", [] { return hv_fbkt_index(hv_ihash, hv_inode_hash(16384)); }, 0},
        {"zero id", [] { return hv_fbkt_index(hv_fhash, hv_fid_hash(&hv_zero_id)); },
         md5_bucket(hv_zero_id.id, 16)},
        {"root id", [] { return hv_fbkt_index(hv_fhash, hv_fid_hash(&hv_localroot_fid)); },
         md5_bucket(std::string(16, 'X').data(), 16)},
        {"name as written", [&] { return hv_fbkt_index(hv_phash, hv_dentry_hash("ABC")); },
         md5_bucket(abc.data(), 3)},
        {"folded name", [&] { return hv_fbkt_index(hv_phash, hv_dentrycase_hash("ABC")); },
         hv_fbkt_index(hv_phash, hv_dentry_hash("abc"))},
        {"158 bytes: rename",
         [&] { return (ov_u64)hv_fbuf_rename_path(fb, nullptr, n158.c_str()); }, 0},
        {"158 bytes: inline", [&] { return (ov_u64)(fb->fb_path == fb->fb_patharea); }, 1},
        {"158 bytes: no heap flag", [&] { return (ov_u64)(fb->fb_flags & HV_FB_HEAPNAME); }, 0},
        {"159 bytes: rename",
         [&] { return (ov_u64)hv_fbuf_rename_path(fb, nullptr, n159.c_str()); }, 0},
        {"159 bytes: on the heap",
         [&] {
             // Kept for the later rename to a short name, which has to free exactly this block.
             // The first comparison below is between addresses, the second between contents,
             // because n159 is a std::string.
             heapname = fb->fb_path;
             return (ov_u64)(fb->fb_path != fb->fb_patharea && fb->fb_path == n159);
         },
         1},
        {"159 bytes: heap flag", [&] { return (ov_u64)(fb->fb_flags & HV_FB_HEAPNAME); }, 0x4},
        {"10 bytes: rename",
         [&] {
#ifdef HV_TEST_MALLOC_HOOKS
             // The watch is armed right before the rename, with the flag cleared after the address
             // is set, so that a free recorded earlier cannot satisfy the "heap block freed" case.
             install_hooks();
             watched = heapname;
             watched_freed = false;
#endif
             return (ov_u64)hv_fbuf_rename_path(fb, nullptr, "short_name");
         },
         0},
        {"10 bytes: inline",
         [&] {
             // Both halves are needed: the address shows that the name moved back inline, the
             // contents that it was copied there whole.
             return (ov_u64)(fb->fb_path == fb->fb_patharea &&
                             strcmp(fb->fb_path, "short_name") == 0);
         },
         1},
        {"10 bytes: no heap flag", [&] { return (ov_u64)(fb->fb_flags & HV_FB_HEAPNAME); }, 0},
#ifdef HV_TEST_MALLOC_HOOKS
        {"10 bytes: heap block freed", [&] { return (ov_u64)watched_freed.load(); }, 1},
#endif
        {"local: cmtime",
         [&] { return (ov_u64)(local->fb_cmtime.tv_sec + local->fb_cmtime.tv_nsec); }, 0},
        {"local: rtime", [&] { return (ov_u64)local->fb_rtime.tv_sec; }, 100},
        {"local: atime", [&] { return (ov_u64)local->fb_atime.tv_sec; }, 300},
        {"local: cfatime", [&] { return (ov_u64)local->fb_cfatime.tv_sec; }, 300},
        {"local: txids",
         [&] {
             return local->fb_cdonetxid + local->fb_reftxid + local->fb_cdtxid + local->fb_sddtxid;
         },
         4},
        {"local: flags", [&] { return (ov_u64)local->fb_flags.load(); }, HV_FB_LOCAL},
        {"local: list version", [&] { return (ov_u64)local->fb_cffl_ver; }, 3},
        {"local: empty MIMO ring",
         [&] { return (ov_u64)(local->fb_mvin.m_ftnext == hv_mimohd_node(&local->fb_mvin)); }, 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.got(), c.want) << c.what;
#ifdef HV_TEST_MALLOC_HOOKS
    // Ends the watch, since the allocator may hand out the same address again and a later free of
    // it would set the flag.
    watched = nullptr;
#endif
    // The name as written lands elsewhere than its folded form here.
    EXPECT_NE(hv_dentry_hash("ABC"), hv_dentry_hash("abc"));
    // This folder came straight from hv_fbnew and not through env.add, so the test frees it
    // itself.
    hv_free_fbuf(local);
}

// An id's bucket stays the MD5 bucket of its bytes however the ids asked
// before it share the remembered numbers: ids whose halves are swapped, ids
// one byte apart, more ids than are remembered, each asked again later, and
// in a second thread.
TEST_F(McacheTest, IdBucketsAskedAgainAndInTurn)
{
    std::vector<cfs_id_t> ids;
    // Byte k of a is (i * 7 + k * 13) mod 256, so i = 256 yields the same bytes as i = 0. The last
    // 44 of the 300 triples therefore repeat earlier ids within one round.
    for (int i = 0; i < 300; i++) {
        cfs_id_t a{}, b{};
        for (int k = 0; k < 16; k++)
            a.id[k] = (ov_u8)(i * 7 + k * 13);
        // Swapping the halves keeps the same bytes, and the same XOR of the two halves, while the
        // MD5 differs; a memory keyed on such a mix has to compare the full id before it answers.
        memcpy(b.id, a.id + 8, 8);  // halves swapped
        memcpy(b.id + 8, a.id, 8);
        cfs_id_t c = a;
        c.id[15] ^= 1;
        ids.insert(ids.end(), {a, b, c});
    }
    auto check = [&ids] {
        for (int round = 0; round < 3; round++)
            for (size_t i = 0; i < ids.size(); i++) {
                // 37 shares no factor with the 900 ids, so each round visits every entry once, in
                // the order 0, 37, 74 and so on. The round number shifts the start by one.
                const cfs_id_t &id = ids[(i * 37 + (size_t)round) % ids.size()];
                EXPECT_EQ(hv_fbkt_index(hv_fhash, hv_fid_hash(&id)), md5_bucket(id.id, 16))
                    << "round " << round << " id " << i;
            }
    };
    check();
    // Started after the first check has returned, so the two do not run at once. The join has to
    // come before ids, captured by reference, goes out of scope.
    std::thread other(check);
    other.join();
}

TEST_F(McacheTest, FbufAndPoolHeaderFitOneObject)
{
    // A new field in hv_fbuf_t counts against this limit together with the pool's header, so
    // growth that no longer fits one pool object shows up here.
    EXPECT_LE(sizeof(hv_fbuf_t) + OV_MOBJ_HDR_SIZE, (size_t)HV_FBUF_OBJSIZE);
}

// The matching rule by id, by inode and by path.
TEST_F(McacheTest, MatchingByIdInodeAndPath)
{
    hv_fbuf_t *root = env.rootfb();
    struct F {
        const char *name;
        ov_u64 inode;
        ov_u32 flags;
    } folders[] = {
        {"plain", 10, 0},
        {"deleted", 11, HV_FB_USER_DELETED},
        {"purg", 12, HV_FB_PURGATORY},
        {"orphan", 13, HV_FB_ORPHANED},
        {"pseudo", 0, HV_FB_PSEUDO},
    };
    std::vector<hv_fbuf_t *> fbs;
    for (auto &f : folders) {
        cfs_id_t id;
        // The vector grows by one on each pass, which gives the folders the distinct local ids 100
        // to 104.
        hv_cfs_create_local_id(&id, 100 + fbs.size());
        fbs.push_back(env.add(root, f.name, f.inode, f.flags, &id));
        ASSERT_NE(fbs.back(), nullptr);
    }
    // The folder is added without flags of its own, so whatever the lookups report as deleted for
    // it comes from its parent.
    hv_fbuf_t *under = env.add(fbs[1], "child", 14);  // inherits "deleted"

    // The cases show that 0x6 lets id and inode lookups return deleted and orphaned folders, and
    // those below a deleted one, while a path lookup finds them with no flags at all. Pseudo
    // folders need 0x10, and by inode the one here, with inode 0, is not found even with 0x16.
    enum By { ID, INODE, PATH };
    struct Case {
        hv_fbuf_t *fb;
        const char *path;
        By by;
        int flags;
        bool found;
    } cases[] = {
        {fbs[0], "/plain", ID, 0, true},         {fbs[1], "/deleted", ID, 0, false},
        {fbs[2], "/purg", ID, 0, false},         {fbs[3], "/orphan", ID, 0, false},
        {fbs[4], "/pseudo", ID, 0, false},       {under, "/deleted/child", ID, 0, false},
        {fbs[1], "/deleted", ID, 0x6, true},     {fbs[2], "/purg", ID, 0x6, true},
        {fbs[3], "/orphan", ID, 0x6, true},      {under, "/deleted/child", ID, 0x6, true},
        {fbs[4], "/pseudo", ID, 0x6, false},     {fbs[4], "/pseudo", ID, 0x10, true},
        {fbs[0], "/plain", INODE, 0, true},      {fbs[1], "/deleted", INODE, 0, false},
        {fbs[3], "/orphan", INODE, 0, false},    {under, "/deleted/child", INODE, 0, false},
        {fbs[1], "/deleted", INODE, 0x6, true},  {fbs[3], "/orphan", INODE, 0x6, true},
        {fbs[4], "/pseudo", INODE, 0x16, false}, {fbs[0], "/plain", PATH, 0, true},
        {fbs[1], "/deleted", PATH, 0, true},     {fbs[2], "/purg", PATH, 0, true},
        {fbs[3], "/orphan", PATH, 0, true},      {under, "/deleted/child", PATH, 0, true},
        {fbs[4], "/pseudo", PATH, 0, false},     {fbs[4], "/pseudo", PATH, 0x10, true},
    };
    for (auto &c : cases) {
        // A fresh, zeroed snapshot for each case keeps the result of an earlier lookup from
        // passing for this one's.
        hv_fbid_t snap{};
        hv_fbid_t *res = nullptr;
        if (c.by == ID)
            res = hv_getfbid_byfid(&c.fb->fb_fid, &snap, c.flags);
        else if (c.by == INODE)
            res = hv_getfbid_byinode(c.fb->fb_inode, &snap, c.flags);
        else
            res = hv_getfbid_bypath(c.path, &snap, c.flags);
        SCOPED_TRACE(std::string(c.path) + " by " + std::to_string(c.by) + " flags " +
                     std::to_string(c.flags));
        EXPECT_EQ(res != nullptr, c.found);
        // The snapshot is examined after a hit alone. However the folder was searched for, it has
        // to carry the same id and the same canonical path.
        if (res) {
            EXPECT_EQ(hv_cfs_id_compare(&snap.fbi_info.fbin_fid, &c.fb->fb_fid), 0);
            EXPECT_STREQ(snap.fbi_path, c.path);
        }
    }
    // The inherited flags sit in the high word.
    hv_fbid_t snap;
    ASSERT_NE(hv_getfbid_byfid(&under->fb_fid, &snap, 0x6), nullptr);
    EXPECT_EQ(snap.fbi_info.fbin_flags >> 32, HV_FB_USER_DELETED);

    // A pseudo folder is not got by path; the others are, with their flags.
    EXPECT_EQ(hv_getfb_bypath("/pseudo", __FILE__, __LINE__), nullptr);
    hv_fbuf_t *got = hv_getfb_bypath("/deleted/child", __FILE__, __LINE__);
    ASSERT_EQ(got, under);
    // The inherited flags are in fb_hflags while the folder is held, and hv_putfb sets them back
    // to 0. Code that needs them has to read them before the put.
    EXPECT_EQ(got->fb_hflags, HV_FB_USER_DELETED);
    hv_putfb(got, __FILE__, __LINE__);
    EXPECT_EQ(under->fb_hflags, 0u);
}

TEST_F(McacheTest, ParentsAndDirnames)
{
    // Added as "A" but looked up as "/a" below, because paths are matched in their lower-cased
    // form.
    hv_fbuf_t *a = env.add(env.rootfb(), "A", 20);
    env.add(a, "b", 21);
    struct Case {
        const char *path;
        const char *parent;
    } cases[] = {{"/a", "/"}, {"/", "/"}, {"/a/b", "/a"}};
    for (auto &c : cases) {
        // The lookup gets a writable copy because it changes the string while it works and
        // restores it before returning. The root is its own parent when asked by path, yet has
        // none when asked by id.
        char path[HV_FB_PATHSZ];
        strcpy(path, c.path);
        hv_fbid_t snap;
        ASSERT_NE(hv_getpfbid_bypath(path, &snap, 0), nullptr) << c.path;
        EXPECT_STREQ(snap.fbi_path, c.parent);
        EXPECT_STREQ(path, c.path) << "the path is put back";
    }
    hv_fbid_t snap;
    ASSERT_NE(hv_getpfbid_byfid(&a->fb_fid, &snap, 0), nullptr);
    EXPECT_EQ(hv_cfs_id_compare(&snap.fbi_info.fbin_fid, &hv_localroot_fid), 0);
    EXPECT_STREQ(snap.fbi_path, "/");
    EXPECT_EQ(hv_getpfbid_byfid(&hv_localroot_fid, &snap, 0), nullptr) << "the root has none";

    struct D {
        const char *in, *out;
    } dirs[] = {{"/a/b", "/a"}, {"/a/b/", "/a"}, {"/a", "/"}, {"/", "/"}};
    // A trailing slash does not count as a level: "/a/b/" gives "/a" just as "/a/b" does. The root
    // stays "/".
    for (auto &d : dirs) {
        char p[16];
        strcpy(p, d.in);
        EXPECT_STREQ(hv_dirname(p), d.out) << d.in;
    }
}

using McacheDeathTest = McacheTest;

// EXPECT_DEATH makes the call in a child process, so the failed assertion does not end the test
// program. GoogleTest runs suites whose names end in DeathTest before the others, hence the alias.
TEST_F(McacheDeathTest, DirnameOfARelativePathDies)
{
    char rel[] = "a/b";
    EXPECT_DEATH(hv_dirname(rel), "Assertion failed");
}

// Another thread's try of each bucket: true when it could take it.
bool others_can_take(hv_fbkt_t *b, bool excl)
{
    bool took = false;
    std::thread t([&] {
        // The try calls return at once instead of waiting. A shared try fails while a writer holds
        // the lock, so its failure shows an exclusive hold; an exclusive try fails on readers too,
        // so its success shows that nobody holds the lock.
        int rc = excl ? pthread_rwlock_trywrlock(&b->hv_rwlock.lck_lock)
                      : pthread_rwlock_tryrdlock(&b->hv_rwlock.lck_lock);
        took = rc == 0;
        // The lock is given back by the thread that took it, and not touched if the try failed.
        // took is read after the join, which orders the two threads.
        if (took)
            pthread_rwlock_unlock(&b->hv_rwlock.lck_lock);
    });
    t.join();
    return took;
}

TEST_F(McacheTest, LockBucketsOfTwoSnapshotsOfOneFolder)
{
    hv_fbuf_t *fb = env.add(env.rootfb(), "twice", 30);
    // Both snapshots describe the same folder, one got by id and one by path, so the list names
    // six buckets of which three are distinct. Each must be locked once: a second exclusive lock
    // by the same thread could not succeed.
    hv_fbid_t s1, s2;
    ASSERT_NE(hv_getfbid_byfid(&fb->fb_fid, &s1, 0), nullptr);
    ASSERT_NE(hv_getfbid_bypath("/twice", &s2, 0), nullptr);
    // The list ends at the null entry; there is no separate count.
    hv_fbid_t *list[] = {&s1, &s2, nullptr};
    hv_fbkt_t *bkts[] = {s1.fbi_info.fbin_pbkt, s1.fbi_info.fbin_fbkt, s1.fbi_info.fbin_ibkt};
    hv_lock_bkts_byfbid(list, __FILE__, __LINE__);
    for (hv_fbkt_t *b : bkts)
        EXPECT_FALSE(others_can_take(b, false)) << "held exclusively";
    // With the buckets held, the folder is locked by its snapshot.
    int err = -1;
    hv_fbuf_t *locked = hv_try_lockfb_byfid(&s1.fbi_info, &err, __FILE__, __LINE__);
    ASSERT_EQ(locked, fb);
    EXPECT_EQ(err, 0);
    // The folder is let go by hand: fb_hflags returns to 0 while the lock is still held, so the
    // next holder does not start with flags left from this one.
    fb->fb_hflags = 0;
    ov_unlock(&fb->fb_lock);
    hv_unlock_bkts_byfbid(list, __FILE__, __LINE__);
    // Released once each: a second release would leave a bucket that no one
    // can take exclusively.
    for (hv_fbkt_t *b : bkts)
        EXPECT_TRUE(others_can_take(b, true));
}

TEST_F(McacheTest, TryLockReportsRemovalAndNewInode)
{
    hv_fbuf_t *fb = env.add(env.rootfb(), "moving", 31);
    hv_fbid_t s;
    // Taken while the inode is still 31. The rest of the test depends on this snapshot growing
    // stale.
    ASSERT_NE(hv_getfbid_byfid(&fb->fb_fid, &s, 0), nullptr);
    hv_fbid_t *list[] = {&s, nullptr};
    int err = -1;

    // A new inode in another bucket.
    hv_lock_bkts_byfbid(list, __FILE__, __LINE__);
    // Inodes 31 and 32 fall into buckets 31 and 32. The old one is already held through the list,
    // the new one is not, so it is locked separately around the insertion.
    hv_inode_bkt_t *ib = hv_inode_hash(fb->fb_inode), *nb = hv_inode_hash(31 + 1);
    hv_fbremove_from_ibkt(fb, ib);
    fb->fb_inode = 32;
    ov_rwlock_excl(&nb->hv_rwlock);
    hv_fbadd2ibkt(fb, nb);
    ov_rwunlock(&nb->hv_rwlock);
    // The folder is still in the id table but no longer in the inode bucket the snapshot names.
    // EAGAIN tells the caller to take a new snapshot and try again, as opposed to ENOENT below,
    // where the id is not found at all.
    EXPECT_EQ(hv_try_lockfb_byfid(&s.fbi_info, &err, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(err, EAGAIN);
    hv_unlock_bkts_byfbid(list, __FILE__, __LINE__);

    cfs_id_t gone;
    hv_cfs_create_local_id(&gone, 999);
    hv_fbid_t g;
    // A snapshot can be built from a path, an id and an inode with no such folder in the cache,
    // which gives buckets to lock for an id that was not added.
    hv_build_fbid("/gone", &gone, 999, &g);
    hv_fbid_t *glist[] = {&g, nullptr};
    hv_lock_bkts_byfbid(glist, __FILE__, __LINE__);
    EXPECT_EQ(hv_try_lockfb_byfid(&g.fbi_info, &err, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(err, ENOENT);
    hv_unlock_bkts_byfbid(glist, __FILE__, __LINE__);
}

// Deep and long paths: lookups fail with ENAMETOOLONG and the process goes on.
TEST_F(McacheTest, PathsThatDoNotFitFailTheLookup)
{
    // 25 levels of 80 capital dotted I's: 4025 bytes as stored, 6025 lower-cased.
    std::string dotted;
    // The letter takes two bytes in UTF-8, and three once lower-cased to an i and a combining dot.
    // With its slash a level is thus 161 bytes as stored and 241 lower-cased.
    for (int i = 0; i < 80; i++)
        dotted += "\xC4\xB0";
    hv_fbuf_t *fb = env.rootfb(), *fits = nullptr;
    for (int i = 0; i < 25; i++) {
        fb = env.add(fb, dotted.c_str(), 1000 + i);
        // The deepest level that fits: one more would bring the lower-cased path to 21 * 241 =
        // 5061 bytes, past the 5000 of the buffer.
        if (i == 19)
            fits = fb;  // 20 levels: 4820 bytes lower-cased
    }
    ASSERT_NE(fb, nullptr);
    char path[HV_FB_PATHSZ];
    EXPECT_EQ(hv_getfb_orig_path(fb, path, nullptr), 0) << "fits as stored";
    EXPECT_EQ(strlen(path), 25u * 161);
    EXPECT_EQ(hv_getfb_canon_path(fb, path, sizeof(path), nullptr), ENAMETOOLONG);
    // After a failure the buffer holds an empty string and not a cut-off path that could be taken
    // for another folder's.
    EXPECT_STREQ(path, "");
    hv_fbid_t snap;
    // errno is cleared before each call so that a value left by the previous failure cannot pass
    // for this one's.
    errno = 0;
    EXPECT_EQ(hv_getfbid_byfid(&fb->fb_fid, &snap, 0), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    EXPECT_EQ(hv_getfb_byfid(&fb->fb_fid, 1, path, 0, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    EXPECT_EQ(hv_getfb_byinode(fb->fb_inode, path, 0, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // The snapshot behind a get holds the canonical path: without a path
    // asked for, the get fails as well.
    errno = 0;
    EXPECT_EQ(hv_getfb_byfid(&fb->fb_fid, 1, nullptr, 0, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // Higher up the path fits.
    ASSERT_NE(hv_getfbid_byfid(&fits->fb_fid, &snap, 0), nullptr);
    EXPECT_EQ(strlen(snap.fbi_path), 20u * 241);
    hv_fbuf_t *got = hv_getfb_bypath(snap.fbi_path, __FILE__, __LINE__);
    EXPECT_EQ(got, fits);
    // EXPECT_EQ lets the test go on after a mismatch, so the put is guarded against a null folder.
    if (got)
        hv_putfb(got, __FILE__, __LINE__);

    // Entry points refuse paths of 5000 bytes or more.
    std::string longpath = "/" + std::string(HV_FB_PATHSZ, 'x');
    errno = 0;
    EXPECT_EQ(hv_getfb_bypath(longpath.c_str(), __FILE__, __LINE__), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    EXPECT_EQ(hv_getfbid_bypath(longpath.c_str(), &snap, 0), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // Unlike the lookups, which return null and set errno, this call returns the error itself.
    EXPECT_EQ(hv_build_fbid(longpath.c_str(), &hv_zero_id, 5, &snap), ENAMETOOLONG);
    // A single name of 3400 + 1000 * 2 = 5400 bytes as written, which would grow to 6400 when
    // folded.
    std::string fold(3400, 'x');
    for (int i = 0; i < 1000; i++)
        fold += "\xC4\xB0";
    errno = 0;
    EXPECT_EQ(hv_dentrycase_hash(fold.c_str()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

#ifdef HV_TEST_MALLOC_HOOKS
TEST_F(McacheTest, GetsAllocateNothing)
{
    install_hooks();
    hv_fbuf_t *fb = env.rootfb();
    std::string path;
    for (int i = 0; i < 8; i++) {
        std::string name = "Level" + std::to_string(i);
        fb = env.add(fb, name.c_str(), 500 + i);
        path += "/level" + std::to_string(i);
    }
    char out[HV_FB_PATHSZ];
    // One round gets the same folder by path, by id and by inode, and puts it back before the next
    // get. The ASSERT macros leave just the lambda when they fail.
    auto round = [&] {
        hv_fbuf_t *a = hv_getfb_bypath(path.c_str(), __FILE__, __LINE__);
        ASSERT_EQ(a, fb);
        hv_putfb(a, __FILE__, __LINE__);
        hv_fbuf_t *b = hv_getfb_byfid(&fb->fb_fid, 1, out, 0, __FILE__, __LINE__);
        ASSERT_EQ(b, fb);
        hv_putfb(b, __FILE__, __LINE__);
        hv_fbuf_t *c = hv_getfb_byinode(fb->fb_inode, out, 0, __FILE__, __LINE__);
        ASSERT_EQ(c, fb);
        hv_putfb(c, __FILE__, __LINE__);
    };
    round();  // the thread's scratch buffers are touched first here
    // Counted after the warm-up round, so one-time allocations are left out. The 100 rounds then
    // make 300 gets, which together may not add a single allocation.
    ov_u64 before = tl_mallocs;
    for (int i = 0; i < 100; i++)
        round();
    EXPECT_EQ(tl_mallocs, before);
    EXPECT_STREQ(out, path.c_str());
}
#endif

TEST_F(McacheTest, EndKeepsFoldersWithPendingChangesAndTheirAncestors)
{
    hv_fbuf_t *a = env.add(env.rootfb(), "a", 50);
    hv_fbuf_t *busy = env.add(a, "busy", 51);
    env.add(env.rootfb(), "free", 52);
    // The count alone stands for a pending change; nothing is queued. It keeps busy in the cache,
    // and a with it, because the path of busy runs through a.
    busy->fb_mimo.m_count = 1;
    const ov_s32 saved_debug = ov_debug;
    ov_debug = 3;  // pass 0 dumps the cache
    EXPECT_EQ(hv_deinit_mcache(0), 1);
    ov_debug = saved_debug;
    EXPECT_TRUE(log.has("-----------fbuf-dump-------------"));
    EXPECT_TRUE(log.has("fullpath=/a/busy"));
    // The three tables have to outlive the first pass, as the folders that were kept are still
    // reached through them.
    EXPECT_NE(hv_phash, nullptr);
    EXPECT_NE(hv_fhash, nullptr);
    EXPECT_NE(hv_ihash, nullptr);
    // The busy folder is still found, with its ancestors and its flags.
    hv_fbuf_t *got = hv_getfb_bypath("/a/busy", __FILE__, __LINE__);
    EXPECT_EQ(got, busy);
    if (got)
        hv_putfb(got, __FILE__, __LINE__);
    EXPECT_EQ(hv_getfb_bypath("/free", __FILE__, __LINE__), nullptr);
    // With nothing pending any more, the second pass can drop the remaining folders. It returns 0,
    // and the table pointers become null.
    busy->fb_mimo.m_count = 0;
    EXPECT_EQ(hv_deinit_mcache(1), 0);
    EXPECT_EQ(hv_phash, nullptr);
    EXPECT_EQ(hv_fhash, nullptr);
    EXPECT_EQ(hv_ihash, nullptr);
    EXPECT_TRUE(log.has("Deiniting fbuf infrastructure (pass 1)"));
}

// ---- races ------------------------------------------------------------------------

// Gives the folder a new id and a new name as an identity change does: its
// buckets, old and new, held exclusively, and the caller-owned id patched
// before they are released.
void change_identity(hv_fbuf_t *fb, const std::string &parent, const std::string &name,
                     const cfs_id_t &fid, cfs_id_t *shared) NO_THREAD_SAFETY_ANALYSIS
{
    hv_fbid_t so, sn;
    cfs_id_t cur;
    hv_fid_load(&cur, shared);
    ASSERT_NE(hv_getfbid_byfid(&cur, &so, 0), nullptr);
    std::string newpath = parent + "/" + name;
    // The new snapshot's path must be in the lower-cased form that lookups use, or it would name
    // the wrong path bucket. The cast is needed because tolower is undefined for negative char
    // values.
    for (char &ch : newpath)
        ch = (char)tolower((unsigned char)ch);
    // The inode is unchanged, so both snapshots name the same inode bucket, and the folder can
    // stay in that table throughout.
    ASSERT_EQ(hv_build_fbid(newpath.c_str(), &fid, fb->fb_inode, &sn), 0);
    hv_fbid_t *list[] = {&so, &sn, nullptr};
    // Old and new buckets are taken in one call, which leaves their order to the locking code. Two
    // separate calls could deadlock against another thread that takes the same buckets the other
    // way round.
    hv_lock_bkts_byfbid(list, __FILE__, __LINE__);
    ASSERT_EQ(hv_lockfb_byfid(&so.fbi_info, __FILE__, __LINE__), fb);
    // The folder leaves the id and path tables through its old buckets before its id and name
    // change, and enters the new ones afterwards. Readers cannot see the gap, because all these
    // buckets are held exclusively.
    hv_fbremove_from_fbkt(fb, so.fbi_info.fbin_fbkt);
    hv_fbremove_from_pbkt(fb, so.fbi_info.fbin_pbkt);
    hv_fbuf_set_fid(fb, &fid);
    ASSERT_EQ(hv_fbuf_rename_path(fb, nullptr, name.c_str()), 0);
    hv_fbadd2fbkt(fb, sn.fbi_info.fbin_fbkt);
    hv_fbadd2pbkt(fb, sn.fbi_info.fbin_pbkt);
    if (shared)
        hv_fid_store(shared, &fid);
    fb->fb_hflags = 0;
    ov_unlock(&fb->fb_lock);
    hv_unlock_bkts_byfbid(list, __FILE__, __LINE__);
}

// Folds byte by byte, which is enough for the ASCII names used in the races.
std::string lower(std::string s)
{
    for (char &ch : s)
        ch = (char)tolower((unsigned char)ch);
    return s;
}

TEST_F(McacheTest, GetsByACallerOwnedIdFollowIdAndNameChanges)
{
    const ov_s32 saved_debug = ov_debug;
    ov_debug = 2;
    hv_fbuf_t *fb = env.add(env.rootfb(), "T0", 60);
    cfs_id_t shared = fb->fb_fid;
    std::atomic<bool> readers_done{false};
    std::atomic<int> bad{0};
    int changes = 0;

    auto has_retry = [&] {
        return log.has("fid change detected during fbuf lookup, retrying.") ||
               log.has("hv_getfb_byfid: fid change caught");
    };
    // The first round runs in any case. More follow, up to 50, until the log shows that a reader
    // met a change in mid-lookup, since one round may pass without such a meeting.
    for (int round = 0; round < 50 && (round == 0 || !has_retry()); round++) {
        readers_done = false;
        std::vector<std::thread> readers;
        // The last of the eight readers to finish sets readers_done, so the main thread keeps
        // changing the folder for as long as any reader is at work.
        std::atomic<int> running{8};
        for (int t = 0; t < 8; t++)
            readers.emplace_back([&] {
                char path[HV_FB_PATHSZ];
                for (int i = 0; i < 300; i++) {
                    hv_fbuf_t *got = hv_getfb_byfid(&shared, 1, path, 0, __FILE__, __LINE__);
                    // Null counts as bad too: the folder is in the cache throughout, so a get that
                    // meets a change has to retry and not report a miss. Nothing is put back on
                    // this path.
                    if (got != fb) {
                        bad++;
                        continue;
                    }
                    cfs_id_t now;
                    hv_fid_load(&now, &shared);
                    // Id, shared copy and name can be compared while the folder is held, because
                    // change_identity needs the folder's lock to alter them and stores the shared
                    // id before giving it up. The path must match the name that goes with that id,
                    // not the one before.
                    if (hv_cfs_id_compare(&got->fb_fid, &now) != 0 ||
                        std::string(path) != "/" + lower(got->fb_path))
                        bad++;
                    hv_putfb(got, __FILE__, __LINE__);
                }
                if (--running == 0)
                    readers_done = true;
            });
        while (!readers_done) {
            // Not reset between rounds, so each change brings an id and a name not used before:
            // T1, then the 200 n's ending in 2, then T3.
            changes++;
            // Short names and names on the heap in turn.
            std::string name = changes % 2
                                   ? "T" + std::to_string(changes)
                                   : "Long" + std::string(200, 'n') + std::to_string(changes);
            cfs_id_t fid;
            hv_cfs_create_local_id(&fid, 100000 + changes);
            change_identity(fb, "", name, fid, &shared);
        }
        for (auto &t : readers)
            t.join();
    }
    ov_debug = saved_debug;
    EXPECT_EQ(bad.load(), 0);
    // Without this, a run in which the readers finished before the first change would pass with
    // nothing tested.
    EXPECT_GT(changes, 0);
    EXPECT_TRUE(has_retry()) << "after " << changes << " changes";
}

// Lookups below a folder that is renamed meanwhile read its name (inline or on
// the heap, the old block freed by the rename) and its place in the tree.
TEST_F(McacheTest, LookupsBelowARenamedAncestor)
{
    hv_fbuf_t *x = env.add(env.rootfb(), "x", 70);
    hv_fbuf_t *y = env.add(x, "Y", 71);
    hv_fbuf_t *z = env.add(y, "z", 72);
    cfs_id_t xid = x->fb_fid;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, found_bypath{0};
    // At 301 bytes the name needs the heap, so each switch between it and "x" allocates or frees a
    // block that readers may be about to read.
    const std::string longname = "X" + std::string(300, 'l');
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&, t] {
            char path[HV_FB_PATHSZ];
            hv_fbid_t snap;
            for (int i = 0; i < 2000; i++) {
                if (t % 2 == 0) {
                    // z itself is not moved, so finding it by id must succeed at all times. Its
                    // path may show the old or the new name of x, but whole, not a mix of both.
                    if (!hv_getfbid_byfid(&z->fb_fid, &snap, 0)) {
                        bad++;
                        continue;
                    }
                    std::string p = snap.fbi_path;
                    if (p != "/x/y/z" && p != "/" + lower(longname) + "/y/z")
                        bad++;
                } else {
                    hv_fbuf_t *got = hv_getfb_bypath(i % 2 ? "/x/y/z" : "/x/y", __FILE__, __LINE__);
                    // A miss is no error here: while x has the long name, "/x/y" and "/x/y/z" do
                    // not exist. If a folder is found, it has to be the right one.
                    if (got) {
                        found_bypath++;
                        if (got != (i % 2 ? z : y))
                            bad++;
                        // The path is thrown away; the call is made to walk up through the names
                        // of the ancestors while x may be renamed.
                        hv_getfb_orig_path(got, path, nullptr);
                        hv_putfb(got, __FILE__, __LINE__);
                    }
                }
            }
        });
    std::thread renamer([&] {
        // The first pass renames "x" to "x", so the old and new snapshots then name the same
        // buckets, and the locking has to cope with the repeats. After that the long and short
        // names take turns.
        for (int i = 0; !stop; i++) {
            cfs_id_t same;
            // The id stays the same, so this race is about the name alone. It is copied out
            // because change_identity writes to xid while it still reads the new id through a
            // reference.
            hv_fid_load(&same, &xid);
            change_identity(x, "", i % 2 ? longname : "x", same, &xid);
        }
    });
    for (auto &t : readers)
        t.join();
    // Set after the readers are done, so that renames go on during all of their lookups; the
    // renamer sees it at its next pass and ends.
    stop = true;
    renamer.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
