// The bitmap cache: creation rules, references, concurrent loads, handle
// updates, flushing (and its failures), removal and copies between files.
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "bmap_test_util.h"

using namespace bmtest;

namespace {

// These units keep the size cases readable: with 4 MiB regions, a 10 MiB file spans three regions,
// the last one half used.
const ov_u64 KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024, TiB = GiB * 1024;

// Reads eight bytes straight from the stored attribute, bypassing the cache, so a test sees what
// really reached the disk. An attribute that is absent or shorter than off + 8 gives 0; memcpy is
// used because the offset need not be aligned. The tests below read the magic at 0, the region
// size at 16 and the file size at 24.
ov_u64 header_u64(const std::string &p, const char *name, size_t off)
{
    std::vector<ov_u8> b = get_attr(p, name);
    ov_u64 v = 0;
    if (b.size() >= off + 8)
        memcpy(&v, &b[off], 8);
    return v;
}

// Same approach for a 16-byte id; a short or absent attribute gives the all-zero id. The offsets
// used below are 40 for the gid, 56 for the eid, 72 for the ceid and 88 for the cgid, in both
// headers where both are checked.
cfs_id_t header_id(const std::string &p, const char *name, size_t off)
{
    std::vector<ov_u8> b = get_attr(p, name);
    cfs_id_t id{};
    if (b.size() >= off + 16)
        memcpy(&id, &b[off], 16);
    return id;
}

bool same(const cfs_id_t &a, const cfs_id_t &b) { return memcmp(&a, &b, 16) == 0; }

// The text is built in a local buffer with room for the terminator; returning std::string copies
// it out before the buffer goes away.
std::string uuid(const cfs_id_t &id)
{
    char t[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(&id, t);
}

// The helpers look at a bitmap from both sides: touch and dirty go through the cached handle,
// disk_byte through the stored attribute. Comparing the two shows whether a change is still only
// in memory or has been written.
class BmapCache : public BmapTest {
protected:
    // Changes byte `byte` of map `idx` of one bitmap in memory and marks it
    // changed, loading the map first when needed.
    void touch(void *h, ov_u32 typ, int idx, int byte, ov_u8 val)
    {
        hv_bmcfile_t *f = hv_bmap_get_file(h, HV_BMAP_LK_SHARED, __FILE__, __LINE__);
        ASSERT_NE(nullptr, f);
        // The file comes back with its header lock held. That lock is dropped around
        // hv_bmap_cache_maps and taken again afterwards, because the map lookup and
        // hv_bmap_put_file below expect it held, and put_file releases it.
        ov_rwunlock(&f->bmc_hdr.hdr_lk);
        ASSERT_EQ(0, hv_bmap_cache_maps(f, idx, idx));
        ov_rwlock_shared(&f->bmc_hdr.hdr_lk);
        hv_bmcmap_t *m = hv_bmap_get_map(f, (int)typ, idx, HV_BMAP_LK_EXCL, __FILE__, __LINE__);
        ASSERT_NE(nullptr, m);
        m->map_core.bp_bits[byte] = val;
        hv_bmap_mark_dirty(m);
        // Releasing without a flush leaves the change in memory only, so each test decides which
        // later call has to write it.
        hv_bmap_put_map_noflush(m);
        hv_bmap_put_file(f);
    }
    // Returns the word of changed maps, one bit per map index: a change to map 0 gives 1, to map 2
    // gives 4, to map 3 gives 8. Any type other than HV_BMAP_RMAP reads the DMAP word.
    static ov_u64 dirty(void *h, ov_u32 typ)
    {
        hv_bmcfile_t *f = hv_bmap_get_file(h, HV_BMAP_LK_SHARED, __FILE__, __LINE__);
        EXPECT_NE(nullptr, f);
        ov_u64 w =
            typ == HV_BMAP_RMAP ? f->bmc_hdr.hdr_rdirty.load() : f->bmc_hdr.hdr_ddirty.load();
        hv_bmap_put_file(f);
        return w;
    }
    static ov_u8 disk_byte(const std::string &p, const char *base, int idx, int byte)
    {
        std::vector<ov_u8> b = get_attr(p, map_name(base, idx).c_str());
        // 0xee stands for "no such byte". No test here writes that value, so a missing or short
        // attribute cannot pass for a stored 0 or for an expected byte.
        return b.size() > (size_t)byte ? b[byte] : 0xee;
    }
    // An entry identifier whose bucket is (or is not) the bucket of `eid`.
    static cfs_id_t eid_in_bucket(const cfs_id_t &eid, bool same_bucket)
    {
        hv_bmcfile_bkt_t *b = hv_bmap_bucket(&eid);
        // Tries ids from 1000 upwards, well above those the tests use themselves, until one hashes
        // as wanted. The loop has no bound, since a suitable id turns up sooner or later.
        for (ov_u64 n = 1000;; n++) {
            cfs_id_t c = make_id(n);
            if ((hv_bmap_bucket(&c) == b) == same_bucket && !same(c, eid))
                return c;
        }
    }
};

// A plain TEST, without the fixture, so no cache has been set up when these calls run.
TEST(BmapCacheLife, NothingWithoutACache)
{
    EXPECT_EQ(0, hv_bmap_deinit(false));
    // The handle starts as a non-null dummy, here and in later tests. A null afterwards then
    // proves that the failing call cleared the output, rather than leaving it as it was.
    void *h = &h;
    cfs_id_t id = make_id(1);
    EXPECT_EQ(EINVAL, hv_bmap_file_init("/nonexistent", &id, &id, &id, &id, 1, 0, true, &h));
    EXPECT_EQ(nullptr, h);
    EXPECT_EQ(0, hv_bmap_put_bcentry(nullptr));
}

TEST_F(BmapCache, CreationRules)
{
    // Each row gives the inputs, the expected error and the region size expected in the stored
    // header. The two differ in the first row, where 0 selects the 4 MiB default. Accepted sizes
    // are powers of two from 4 KiB to 8 MiB: 12288 is a multiple of 4 KiB but still refused. The
    // E2BIG rows pass the limit on regions: 4 GiB / 4 KiB is 1,048,576 and fits, 5 GiB needs
    // 1,310,720, and 4 TiB + 1 at 4 MiB needs 1,048,577.
    struct Case {
        const char *what;
        ov_u64 size, regsz;
        bool null_gid, null_eid;
        int err;
        ov_u64 cfg_regsz;
    } cases[] = {
        {"default region size", 10 * MiB, 0, false, false, 0, 4 * MiB},
        {"4 KiB regions, 4 GiB", 4 * GiB, 4 * KiB, false, false, 0, 4 * KiB},
        {"8 MiB regions, 4 TiB", 4 * TiB, 8 * MiB, false, false, 0, 8 * MiB},
        {"region 6000", 10 * MiB, 6000, false, false, EINVAL, 0},
        {"region 12288", 10 * MiB, 12288, false, false, EINVAL, 0},
        {"region 2 KiB", 10 * MiB, 2 * KiB, false, false, EINVAL, 0},
        {"region 16 MiB", 10 * MiB, 16 * MiB, false, false, EINVAL, 0},
        {"size 0", 0, 0, false, false, EINVAL, 0},
        {"4 KiB regions, 5 GiB", 5 * GiB, 4 * KiB, false, false, E2BIG, 0},
        {"4 MiB regions, 4 TiB + 1", 4 * TiB + 1, 4 * MiB, false, false, E2BIG, 0},
        {"null gid", 10 * MiB, 0, true, false, EINVAL, 0},
        {"null eid", 10 * MiB, 0, false, true, EINVAL, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh file per row, so attributes left by an earlier success cannot hide a creation
        // that wrote nothing, or fail the check that a refusal left none.
        std::string p = data_file("c" + std::to_string(n++));
        cfs_id_t g = c.null_gid ? null_id() : make_id(1), e = c.null_eid ? null_id() : make_id(2),
                 cg = make_id(3), ce = make_id(4);
        void *h = &h;
        EXPECT_EQ(c.err, hv_bmap_file_init(p.c_str(), &g, &e, &cg, &ce, c.size, c.regsz, true, &h));
        if (c.err) {
            EXPECT_EQ(nullptr, h);
            EXPECT_TRUE(list_bmap_attrs(p).empty());
            continue;
        }
        ASSERT_NE(nullptr, h);
        // The region size is read from one header and the file size from the other, so a creation
        // that filled in just one of them would be noticed.
        EXPECT_EQ(c.cfg_regsz, header_u64(p, HV_BMAP_RMAPHDR_NAME, 16));
        EXPECT_EQ(c.size, header_u64(p, HV_BMAP_DMAPHDR_NAME, 24));
        EXPECT_EQ(inode_of(p), H(h)->hdl_ino);
        EXPECT_EQ(p, H(h)->hdl_fpath);
        EXPECT_EQ(0, hv_bmap_put_bcentry(h));
    }
    void *h = nullptr;
    cfs_id_t g = make_id(1);
    EXPECT_EQ(EINVAL, hv_bmap_file_init("", &g, &g, &g, &g, 1, 0, true, &h));
    // Zero entries here covers the whole table: refused creations registered nothing, and accepted
    // ones went with their single reference.
    EXPECT_EQ(0, cached_files());
}

TEST_F(BmapCache, ReferencesComeAndGo)
{
    std::string p = data_file("refs");
    Image img(4 * MiB, 10 * MiB, true, 7);
    img.write(p);
    const cfs_id_t eid = img.rhdr.bmrx_eid;
    const ov_u64 ino = inode_of(p);

    void *h = &h;
    // With the load flag false the call only looks in the cache, so a file with valid bitmaps on
    // disk still gives ENOENT. The same call with true reads them in.
    EXPECT_EQ(ENOENT, hv_bmap_get_bcentry(p.c_str(), &eid, ino, false, &h));
    EXPECT_EQ(nullptr, h);
    ASSERT_EQ(0, hv_bmap_get_bcentry(p.c_str(), &eid, ino, true, &h));
    void *h2 = nullptr;
    ASSERT_EQ(0, hv_bmap_get_bcentry(p.c_str(), &eid, ino, false, &h2));
    // A second lookup hands out the same handle and counts a reference on it. Every successful get
    // therefore needs its own put, and the entry goes with the last one.
    EXPECT_EQ(h, h2);
    EXPECT_EQ(2, H(h)->hdl_refcnt);
    EXPECT_EQ(1, cached_files());
    EXPECT_EQ(1, hv_bmap_bucket(&eid)->bmc_count);
    EXPECT_EQ(0, hv_bmap_put_bcentry(h2));
    EXPECT_EQ(1, H(h)->hdl_refcnt);
    EXPECT_EQ(0, hv_bmap_put_bcentry(h));
    EXPECT_EQ(0, cached_files());
    EXPECT_EQ(ENOENT, hv_bmap_get_bcentry(p.c_str(), &eid, ino, false, &h));

    // Another inode with the same entry id is another entry.
    std::string q = data_file("refs2");
    img.write(q);
    void *hp = nullptr, *hq = nullptr;
    ASSERT_EQ(0, hv_bmap_get_bcentry(p.c_str(), &eid, ino, true, &hp));
    // The entry id alone is not the key: both files carry the same eid and land in the same
    // bucket, and the inode number tells them apart.
    ASSERT_EQ(0, hv_bmap_get_bcentry(q.c_str(), &eid, inode_of(q), true, &hq));
    EXPECT_NE(hp, hq);
    EXPECT_EQ(2, hv_bmap_bucket(&eid)->bmc_count);
    // Loading a file that is cached already is refused.
    void *again = &again;
    hvtest::LogCapture log;
    // A reload always means a new entry, unlike hv_bmap_get_bcentry, which would share the
    // existing one. The refusal takes no reference on the cached entry either: one put each for hp
    // and hq below empties the cache.
    EXPECT_EQ(EEXIST, hv_bmap_file_reload(q.c_str(), &again));
    EXPECT_EQ(nullptr, again);
    EXPECT_TRUE(log.has("Failed to add " + q + " to bitmap cache bucket"));
    EXPECT_EQ(0, hv_bmap_put_bcentry(hp));
    EXPECT_EQ(0, hv_bmap_put_bcentry(hq));
    EXPECT_EQ(0, cached_files());
}

// A latch that lets the first `n` callers through only together.
class Gate {
public:
    explicit Gate(int n) : n_(n) {}
    // The caller that brings the count to zero wakes the rest; the count then stays at or below
    // zero, so later callers pass straight through. The ten-second limit turns a partner that
    // never arrives into a failed check instead of a hang.
    void arrive()
    {
        std::unique_lock<std::mutex> g(mu_);
        if (--n_ <= 0)
            cv_.notify_all();
        else
            cv_.wait_for(g, std::chrono::seconds(10), [&] { return n_ <= 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int n_;
};

// A start of the cache sets up no bucket: a lookup of a file never cached
// makes none either, and caching one makes only its group.
TEST_F(BmapCache, BucketGroupsAreMadeOnlyForFilesCached)
{
    // Counts the group slots that have been filled in, reading the cache's table directly because
    // the handle calls do not show it.
    auto groups = [] {
        int n = 0;
        for (const auto &slot : bmctx->bmt_grp)
            n += slot.load() != nullptr;
        return n;
    };
    EXPECT_EQ(0, groups());
    std::string p = data_file("groups");
    Image img(4 * MiB, 10 * MiB, true, 9);
    img.write(p);
    const cfs_id_t eid = img.rhdr.bmrx_eid;
    const ov_u64 ino = inode_of(p);
    void *h = &h;
    EXPECT_EQ(ENOENT, hv_bmap_get_bcentry(p.c_str(), &eid, ino, false, &h));
    EXPECT_EQ(0, groups());
    ASSERT_EQ(0, hv_bmap_get_bcentry(p.c_str(), &eid, ino, true, &h));
    EXPECT_EQ(1, groups());
    EXPECT_EQ(0, hv_bmap_put_bcentry(h));
    EXPECT_EQ(0, cached_files());
    EXPECT_EQ(ENOENT, hv_bmap_get_bcentry(p.c_str(), &eid, ino, false, &h));
    EXPECT_EQ(1, groups());  // kept until the cache goes
}

TEST_F(BmapCache, TwoLoadersOfOneFileLeaveOneEntry)
{
    std::string p = data_file("race");
    Image img(4 * MiB, 10 * MiB, true, 20);
    img.write(p);
    const cfs_id_t eid = img.rhdr.bmrx_eid;
    const ov_u64 ino = inode_of(p);

    // Both threads must miss the cache before either registers its copy.
    Gate gate(2);
    IoHooks io;
    // The RMAP header is read only after the lookup has missed, so holding both threads at that
    // read ensures neither finds the other's entry. Without the gate one thread could finish first
    // and the other would simply share its entry, with no clash to test.
    io.on_get = [&](const char *name) {
        if (strcmp(name, HV_BMAP_RMAPHDR_NAME) == 0)
            gate.arrive();
        return 0;
    };
    hvtest::LogCapture log;
    int rc[2];
    void *hd[2] = {nullptr, nullptr};
    std::thread t0([&] { rc[0] = hv_bmap_get_bcentry(p.c_str(), &eid, ino, true, &hd[0]); });
    std::thread t1([&] { rc[1] = hv_bmap_get_bcentry(p.c_str(), &eid, ino, true, &hd[1]); });
    t0.join();
    t1.join();

    // Either thread may win, so the checks are written in terms of the winner. If both calls
    // succeeded, thread 0 would count as the winner and the EEXIST check on the other would fail.
    int winner = rc[0] == 0 ? 0 : 1;
    EXPECT_EQ(0, rc[winner]);
    EXPECT_EQ(EEXIST, rc[1 - winner]);
    EXPECT_EQ(nullptr, hd[1 - winner]);
    EXPECT_EQ(1, cached_files());
    // One reference, not two: the loser dropped its own copy and left the winner's count alone.
    EXPECT_EQ(1, H(hd[winner])->hdl_refcnt);
    char line[128];
    snprintf(line, sizeof(line), "Entry %s:%llu already found in bmap cache", uuid(eid).c_str(),
             (unsigned long long)ino);
    EXPECT_TRUE(log.has(line)) << log.text();
    EXPECT_EQ(0, hv_bmap_put_bcentry(hd[winner]));
    EXPECT_EQ(0, cached_files());
}

TEST_F(BmapCache, ALoadOverlappingAFreedCopyKeepsThatCopysWrites)
{
    std::string p = data_file("stale");
    Image img(4 * MiB, 10 * MiB, true, 20);
    img.write(p);
    const cfs_id_t eid = img.rhdr.bmrx_eid;
    const ov_u64 ino = inode_of(p);

    // The loader stops after its first read of map 0 of the RMAP...
    std::mutex mu;
    std::condition_variable cv;
    bool paused = false, go = false;
    std::thread::id loader;
    IoHooks io;
    // This hook runs on both threads. The id check lets the main thread's own load pass, and
    // `paused` makes the loader stop just once. Waiting on the condition variable releases `mu`,
    // which the main thread's reads also need on their way through this hook.
    io.on_get = [&](const char *name) {
        std::unique_lock<std::mutex> g(mu);
        if (std::this_thread::get_id() == loader && !paused &&
            strcmp(name, HV_BMAP_DMAP_NAME "-0") == 0) {
            paused = true;
            cv.notify_all();
            cv.wait_for(g, std::chrono::seconds(10), [&] { return go; });
        }
        return 0;
    };
    void *hl = nullptr;
    int rc = -1;
    std::thread t([&] {
        {
            // The id is stored under the mutex before the load starts, so the hook already
            // recognises this thread at its first read.
            std::lock_guard<std::mutex> g(mu);
            loader = std::this_thread::get_id();
        }
        rc = hv_bmap_get_bcentry(p.c_str(), &eid, ino, true, &hl);
    });
    {
        std::unique_lock<std::mutex> g(mu);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return paused; }));
    }
    // ...while another copy is loaded, changed, written and freed.
    void *h = nullptr;
    ASSERT_EQ(0, hv_bmap_get_bcentry(p.c_str(), &eid, ino, true, &h));
    // Byte 5 changes on disk after the loader has read map 0, and the copy that wrote it is freed
    // before the loader resumes. What the loader read first is now out of date.
    touch(h, HV_BMAP_RMAP, 0, 5, 0x20);
    EXPECT_EQ(0, hv_bmap_fsync(h));
    EXPECT_EQ(0, hv_bmap_put_bcentry(h));
    {
        std::lock_guard<std::mutex> g(mu);
        go = true;
        cv.notify_all();
    }
    t.join();
    // The load succeeds here, where the previous test gets EEXIST, because the other copy has
    // already left the cache by the time the loader registers its own.
    ASSERT_EQ(0, rc);
    // The loader's copy holds the bit: a later write of map 0 keeps it.
    touch(hl, HV_BMAP_RMAP, 0, 6, 0x01);
    EXPECT_EQ(0, hv_bmap_fsync(hl));
    EXPECT_EQ(0x20, disk_byte(p, HV_BMAP_RMAP_NAME, 0, 5));
    EXPECT_EQ(0x01, disk_byte(p, HV_BMAP_RMAP_NAME, 0, 6));
    EXPECT_EQ(0, hv_bmap_put_bcentry(hl));
}

TEST_F(BmapCache, UpdateRefusesBadArguments)
{
    std::string p = data_file("upd");
    void *h = nullptr;
    ASSERT_EQ(0, create(p, 10 * MiB, 0, true, &h));
    // Snapshots of the stored header and of the ids in memory, compared at the end so that one
    // check covers all the refusals in between.
    const std::vector<ov_u8> rbefore = get_attr(p, HV_BMAP_RMAPHDR_NAME);
    const hv_bmid_t before = H(h)->hdl_id;

    // No flag at all and a flag outside the known set are both errors, not updates that do
    // nothing.
    EXPECT_EQ(EINVAL, hv_bmap_update_hdl(h, 0));
    EXPECT_EQ(EINVAL, hv_bmap_update_hdl(h, 0x80));
    EXPECT_EQ(EINVAL, hv_bmap_update_hdl(nullptr, HV_BMAP_UPDT_PATH, "x"));
    EXPECT_EQ(EINVAL, hv_bmap_update_hdl(h, HV_BMAP_UPDT_PATH, ""));
    const ov_u64 bad_magic = HV_BMAP_MAGIC_DMAP;
    EXPECT_EQ(EINVAL, hv_bmap_update_hdl(h, HV_BMAP_UPDT_MAGIC, &bad_magic));
    // The file uses the default 4 MiB regions, so 4 TiB is exactly 1,048,576 regions and one more
    // byte needs another, the same limit that applies at creation.
    const ov_u64 too_big = 4 * TiB + 1;
    EXPECT_EQ(E2BIG, hv_bmap_update_hdl(h, HV_BMAP_UPDT_FSIZE, &too_big));

    // Ids are listed as gid, eid, cgid, ceid, and the null ones are not part of the update. Each
    // row gives one id to two fields: 50 as both eid and cgid, 60 as both gid and ceid. The log
    // line has to name the clashing pair and the shared id.
    struct {
        int flags;
        hv_bmid_t ids;
        const char *line;
        cfs_id_t shown;
    } clashes[] = {
        {0x1c,
         {null_id(), make_id(50), make_id(50), make_id(51)},
         "eid and cgid are same: ",
         make_id(50)},
        {0x12,
         {make_id(60), null_id(), null_id(), make_id(60)},
         "gid and ceid are same: ",
         make_id(60)},
    };
    for (auto &c : clashes) {
        // A new capture for each row, so that the line logged for the first clash cannot satisfy
        // the second.
        hvtest::LogCapture log;
        EXPECT_EQ(EINVAL, hv_bmap_update_hdl(h, c.flags, &c.ids));
        EXPECT_TRUE(log.has(std::string("Trying to update bitmap handle with invalid "
                                        "combination, ") +
                            c.line + uuid(c.shown)))
            << log.text();
    }
    EXPECT_EQ(rbefore, get_attr(p, HV_BMAP_RMAPHDR_NAME));
    EXPECT_EQ(0, memcmp(&before, &H(h)->hdl_id, sizeof(before)));
    EXPECT_EQ(0, hv_bmap_put_bcentry(h));
}

TEST_F(BmapCache, UpdateMovesTheEntryWithItsEid)
{
    // Moving within a bucket and moving between buckets are separate cases: in the first, the
    // entry must neither be lost nor be counted twice.
    for (bool same_bucket : {false, true}) {
        SCOPED_TRACE(same_bucket ? "same bucket" : "other bucket");
        std::string p = data_file(same_bucket ? "mv1" : "mv2");
        void *h = nullptr;
        ASSERT_EQ(0, create(p, 10 * MiB, 0, true, &h));
        const cfs_id_t old_eid = make_id(2);
        hv_bmid_t ids{null_id(), eid_in_bucket(old_eid, same_bucket), make_id(70), make_id(71)};
        const ov_u64 ino = inode_of(p);

        // 0x1c covers the eid, cgid and ceid. The null gid in `ids` is therefore ignored, and the
        // gid given at creation, make_id(1), must survive.
        ASSERT_EQ(0, hv_bmap_update_hdl(h, 0x1c, &ids));
        EXPECT_TRUE(same(ids.bid_eid, H(h)->hdl_id.bid_eid));
        EXPECT_TRUE(same(ids.bid_cgid, H(h)->hdl_id.bid_cgid));
        EXPECT_TRUE(same(ids.bid_ceid, H(h)->hdl_id.bid_ceid));
        EXPECT_TRUE(same(make_id(1), H(h)->hdl_id.bid_gid));
        for (const char *hdr : {HV_BMAP_RMAPHDR_NAME, HV_BMAP_DMAPHDR_NAME}) {
            EXPECT_TRUE(same(ids.bid_eid, header_id(p, hdr, 56)));
            EXPECT_TRUE(same(ids.bid_ceid, header_id(p, hdr, 72)));
            EXPECT_TRUE(same(ids.bid_cgid, header_id(p, hdr, 88)));
        }
        EXPECT_EQ(1, hv_bmap_bucket(&ids.bid_eid)->bmc_count);
        // When the new eid hashes to the old bucket this is the same counter as on the line above,
        // hence 1. Otherwise the old bucket must have been left empty.
        EXPECT_EQ(same_bucket ? 1 : 0, hv_bmap_bucket(&old_eid)->bmc_count);
        void *x = nullptr;
        EXPECT_EQ(ENOENT, hv_bmap_get_bcentry(p.c_str(), &old_eid, ino, false, &x));
        ASSERT_EQ(0, hv_bmap_get_bcentry(p.c_str(), &ids.bid_eid, ino, false, &x));
        // The handle's address does not change when its entry is rehashed, so pointers that
        // callers already hold stay valid.
        EXPECT_EQ(h, x);
        // The handle still reaches its file after the move.
        hv_bmcfile_t *f = hv_bmap_get_file(h, HV_BMAP_LK_SHARED, __FILE__, __LINE__);
        ASSERT_NE(nullptr, f);
        // The file's link to its bucket has to follow the move; the new bucket's count alone would
        // not reveal a stale link.
        EXPECT_EQ(hv_bmap_bucket(&ids.bid_eid), f->bmc_bkt);
        hv_bmap_put_file(f);
        EXPECT_EQ(0, hv_bmap_put_bcentry(x));
        EXPECT_EQ(0, hv_bmap_put_bcentry(h));
        EXPECT_EQ(0, cached_files());
    }
}

TEST_F(BmapCache, UpdateOfPathSizeAndMagic)
{
    std::string p = data_file("path");
    void *h = nullptr;
    ASSERT_EQ(0, create(p, 10 * MiB, 0, true, &h));
    {
        hvtest::LogCapture log;
        // Giving the current path is accepted as a harmless update and merely logged.
        EXPECT_EQ(0, hv_bmap_update_hdl(h, HV_BMAP_UPDT_PATH, p.c_str()));
        EXPECT_TRUE(log.has("BMAP hdl update called with same path: " + p));
    }
    // A caller moving the file updates the handle first (the headers are
    // rewritten where the file still is) and renames after.
    std::string q = dir_ / "path.renamed";
    const ov_u64 size = 20 * MiB, magic = HV_BMAP_MAGIC_RMAP;
    // The extra arguments are passed as path, size, magic, with size and magic given by address.
    ASSERT_EQ(0, hv_bmap_update_hdl(h, HV_BMAP_UPDT_PATH | HV_BMAP_UPDT_FSIZE | HV_BMAP_UPDT_MAGIC,
                                    q.c_str(), &size, &magic));
    EXPECT_EQ(q, H(h)->hdl_fpath);
    ASSERT_EQ(0, rename(p.c_str(), q.c_str()));
    EXPECT_EQ(size, header_u64(q, HV_BMAP_RMAPHDR_NAME, 24));
    EXPECT_EQ(size, header_u64(q, HV_BMAP_DMAPHDR_NAME, 24));
    // The size goes into both headers but the magic belongs to the RMAP alone, so the DMAP header
    // must still have its own.
    EXPECT_EQ(HV_BMAP_MAGIC_RMAP, header_u64(q, HV_BMAP_RMAPHDR_NAME, 0));
    EXPECT_EQ(HV_BMAP_MAGIC_DMAP, header_u64(q, HV_BMAP_DMAPHDR_NAME, 0));
    // Later writes go to the new path.
    touch(h, HV_BMAP_DMAP, 0, 3, 0x81);
    EXPECT_EQ(0, hv_bmap_fsync(h));
    EXPECT_EQ(0x81, disk_byte(q, HV_BMAP_DMAP_NAME, 0, 3));
    EXPECT_EQ(0, hv_bmap_put_bcentry(h));

    void *r = nullptr;
    // The last reference is gone, so this load reads everything back from the renamed file and
    // shows that the stored headers can be loaded, not just that the cached ones were right.
    ASSERT_EQ(0, hv_bmap_file_reload(q.c_str(), &r));
    hv_bmcfile_t *f = hv_bmap_get_file(r, HV_BMAP_LK_SHARED, __FILE__, __LINE__);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(HV_BMAP_MAGIC_RMAP, f->bmc_hdr.hdr_rxattr.bmrx_magic);
    EXPECT_EQ(size, f->bmc_hdr.hdr_rxattr.bmrx_msz);
    hv_bmap_put_file(f);
    EXPECT_EQ(0, hv_bmap_put_bcentry(r));
}

TEST_F(BmapCache, FailedUpdateKeepsTheHandle)
{
    std::string p = data_file("updfail");
    void *h = nullptr;
    ASSERT_EQ(0, create(p, 10 * MiB, 0, true, &h));
    const hv_bmid_t before = H(h)->hdl_id;
    const std::vector<ov_u8> rhdr = get_attr(p, HV_BMAP_RMAPHDR_NAME);
    const std::vector<ov_u8> dhdr = get_attr(p, HV_BMAP_DMAPHDR_NAME);
    hv_bmid_t ids{null_id(), make_id(90), null_id(), null_id()};
    // The resident header is written first: its attribute and the cached
    // header must both keep the old ids when the second write fails.
    IoHooks io;
    // Only writes of the DMAP header fail. The RMAP header can still be written, which is what
    // allows its old contents to be put back.
    io.on_set = [](const char *name, int) {
        return strcmp(name, HV_BMAP_DMAPHDR_NAME) == 0 ? ENOSPC : 0;
    };
    hvtest::LogCapture log;
    EXPECT_EQ(ENOSPC,
              hv_bmap_update_hdl(h, HV_BMAP_UPDT_EID | HV_BMAP_UPDT_PATH, "/elsewhere", &ids));
    EXPECT_EQ(0, memcmp(&before, &H(h)->hdl_id, sizeof(before)));
    EXPECT_EQ(p, H(h)->hdl_fpath);
    EXPECT_EQ(rhdr, get_attr(p, HV_BMAP_RMAPHDR_NAME));
    EXPECT_EQ(dhdr, get_attr(p, HV_BMAP_DMAPHDR_NAME));
    {
        hv_bmcfile_t *f = hv_bmap_get_file(h, HV_BMAP_LK_SHARED, __FILE__, __LINE__);
        ASSERT_NE(nullptr, f);
        EXPECT_EQ(0, hv_cfs_id_compare(&f->bmc_hdr.hdr_rxattr.bmrx_eid, &before.bid_eid));
        EXPECT_EQ(0, hv_cfs_id_compare(&f->bmc_hdr.hdr_dxattr.bmdx_eid, &before.bid_eid));
        hv_bmap_put_file(f);
    }
    void *x = nullptr;
    // The entry must still be found under its old eid, which shows that the failed update did not
    // leave it in another bucket.
    ASSERT_EQ(0, hv_bmap_get_bcentry(p.c_str(), &before.bid_eid, inode_of(p), false, &x));
    EXPECT_EQ(0, hv_bmap_put_bcentry(x));
    EXPECT_EQ(0, hv_bmap_put_bcentry(h));
}

TEST_F(BmapCache, FlushReportsFailuresAndKeepsMapsChanged)
{
    std::string p = data_file("flush");
    void *h = nullptr;
    ASSERT_EQ(0, create(p, 10 * MiB, 0, true, &h));
    // One change in each bitmap, in maps with different indexes, so the words read 1 << 0 = 1 for
    // the RMAP and 1 << 2 = 4 for the DMAP, and a failure in one can be told from the other.
    touch(h, HV_BMAP_RMAP, 0, 1, 0x11);
    touch(h, HV_BMAP_DMAP, 2, 2, 0x22);
    ASSERT_EQ(1u, dirty(h, HV_BMAP_RMAP));
    ASSERT_EQ(4u, dirty(h, HV_BMAP_DMAP));
    {
        IoHooks io;
        io.on_set = [](const char *name, int) {
            return strcmp(name, HV_BMAP_DMAP_NAME "-2") == 0 ? EIO : 0;
        };
        hvtest::LogCapture log;
        EXPECT_EQ(EIO, hv_bmap_fsync(h));
        EXPECT_EQ(0u, dirty(h, HV_BMAP_RMAP));  // the resident map still went out
        EXPECT_EQ(4u, dirty(h, HV_BMAP_DMAP));
        EXPECT_EQ(0x11, disk_byte(p, HV_BMAP_RMAP_NAME, 0, 1));
        EXPECT_EQ(0, disk_byte(p, HV_BMAP_DMAP_NAME, 2, 2));
        EXPECT_TRUE(log.has("Failed to flush DMAP user.orvane.hv.bmap.dmap-2 of file " + p));
    }
    {
        IoHooks io;
        // Here no attribute write is made to fail, only the sync. The map must still count as
        // changed, because data that was written but not synced may not survive a crash; the next
        // flush has to try again.
        io.on_fsync = [](int) { return EIO; };
        EXPECT_EQ(EIO, hv_bmap_fsync(h));
        EXPECT_EQ(4u, dirty(h, HV_BMAP_DMAP));
    }
    // The descriptor recorded for the handle is the one synced.
    int fd = open(p.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    hv_bmap_set_dfd(h, fd);
    {
        IoHooks io;
        EXPECT_EQ(0, hv_bmap_fsync(h));
        EXPECT_EQ(0u, dirty(h, HV_BMAP_DMAP));
        EXPECT_EQ(0x22, disk_byte(p, HV_BMAP_DMAP_NAME, 2, 2));
        // A successful flush syncs twice, both times on the caller's descriptor and not on one it
        // opened itself.
        EXPECT_EQ((std::vector<int>{fd, fd}), io.fsyncs);
    }
    // The descriptor belongs to the test. It is taken off the handle before it is closed, so the
    // handle does not keep a number that may be reused for another file.
    hv_bmap_set_dfd(h, -1);
    close(fd);
    EXPECT_EQ(EINVAL, hv_bmap_fsync(nullptr));
    EXPECT_EQ(0, hv_bmap_put_bcentry(h));
}

TEST_F(BmapCache, LastReleaseWritesWhatIsStillChanged)
{
    // The value is both what the write hook returns and what the last put must return: 0 for the
    // normal case, EIO for the failing one.
    for (int fail : {0, EIO}) {
        SCOPED_TRACE(fail);
        std::string p = data_file(fail ? "last-fail" : "last");
        void *h = nullptr;
        ASSERT_EQ(0, create(p, 10 * MiB, 0, true, &h));
        void *h2 = nullptr;
        ASSERT_EQ(0,
                  hv_bmap_get_bcentry(p.c_str(), &H(h)->hdl_id.bid_eid, inode_of(p), false, &h2));
        touch(h, HV_BMAP_DMAP, 1, 9, 0x09);
        IoHooks io;
        io.on_set = [&](const char *, int) { return fail; };
        hvtest::LogCapture log;
        EXPECT_EQ(0, hv_bmap_put_bcentry(h2));  // not the last: nothing written
        EXPECT_EQ(0u, io.nsets());
        // The last put passes on the write error but frees the entry all the same. The caller must
        // not retry it, and in the failing case the change is lost: the byte on disk stays 0.
        EXPECT_EQ(fail, hv_bmap_put_bcentry(h));
        EXPECT_EQ(0, cached_files());
        EXPECT_EQ(fail ? 0 : 0x09, disk_byte(p, HV_BMAP_DMAP_NAME, 1, 9));
        EXPECT_EQ(fail != 0, log.has("Failed to write changed bitmaps of " + p));
    }
}

TEST_F(BmapCache, DestroyingTheCacheWritesChangedMapsFirst)
{
    std::string p = data_file("deinit"), q = data_file("deinit2");
    void *h = nullptr, *hq = nullptr;
    ASSERT_EQ(0, create(p, 10 * MiB, 0, true, &h));
    ASSERT_EQ(0, create(q, 10 * MiB, 0, true, &hq, 30));
    touch(h, HV_BMAP_DMAP, 0, 0, 0x01);
    // After this call h and hq point to freed entries and must not be used or released; h is given
    // a new value by the reload below.
    EXPECT_EQ(0, hv_bmap_deinit(false));  // both still referenced: freed all the same
    EXPECT_EQ(nullptr, bmctx);
    EXPECT_EQ(0x01, disk_byte(p, HV_BMAP_DMAP_NAME, 0, 0));

    // Destroying the cache also removed its context, so it has to be set up again before anything
    // can be loaded.
    ASSERT_EQ(0, hv_bmap_init());
    ASSERT_EQ(0, hv_bmap_file_reload(p.c_str(), &h));
    touch(h, HV_BMAP_DMAP, 0, 0, 0x03);
    IoHooks io;
    io.on_fsync = [](int) { return EIO; };
    hvtest::LogCapture log;
    EXPECT_EQ(EIO, hv_bmap_deinit(false));
    EXPECT_TRUE(log.has("Failed to write changed bitmaps of " + p));
}

TEST_F(BmapCache, RemovalReleasesTheReferenceWhateverItGives)
{
    std::string p = data_file("remove");
    void *h = nullptr;
    ASSERT_EQ(0, create(p, 10 * MiB, 0, true, &h));
    touch(h, HV_BMAP_DMAP, 0, 0, 0xff);  // changes with nowhere to go after removal
    {
        IoHooks io;
        // Removal takes the address of the handle so that it can clear it. No attribute is set on
        // the way, as changed maps are dropped rather than written just before being deleted.
        EXPECT_EQ(0, hv_bmap_remove(&h));
        EXPECT_EQ(0u, io.nsets());
    }
    EXPECT_EQ(nullptr, h);
    EXPECT_TRUE(list_bmap_attrs(p).empty());
    EXPECT_EQ(0, cached_files());

    ASSERT_EQ(0, create(p, 10 * MiB, 0, true, &h));
    // Deleting one header behind the cache's back makes the removal fail halfway. The reference is
    // released even so, and the null handle makes a second attempt fail with EINVAL instead of
    // releasing it twice.
    ASSERT_EQ(0, removexattr(p.c_str(), HV_BMAP_RMAPHDR_NAME));
    hvtest::LogCapture log;
    EXPECT_EQ(ENOATTR, hv_bmap_remove(&h));
    EXPECT_EQ(nullptr, h);
    EXPECT_EQ(0, cached_files());
    EXPECT_EQ(EINVAL, hv_bmap_remove(&h));
}

TEST_F(BmapCache, MapsAreReadOnFirstUseAndAMissingOneIsDamage)
{
    std::string p = data_file("lazy");
    Image img(4 * MiB, 10 * MiB, true, 80);
    // Leaves DMAP 5 off the disk while its RMAP counterpart is there, so loading that pair must
    // fail.
    img.skip = {map_name(HV_BMAP_DMAP_NAME, 5)};
    // Map i has its mark at byte i, 0xa0 in the RMAP and 0x0a in the DMAP, so a map read into the
    // wrong slot or the wrong bitmap would show.
    img.write(p, [](int i, bool r, hv_bitmap_t *m) { m->bp_bits[i] = r ? 0xa0 : 0x0a; });
    void *h = nullptr;
    ASSERT_EQ(0, hv_bmap_file_reload(p.c_str(), &h));
    hv_bmcfile_t *f = hv_bmap_get_file(h, HV_BMAP_LK_SHARED, __FILE__, __LINE__);
    ASSERT_NE(nullptr, f);
    // The lookup does not load anything itself: a map not yet read gives null, and the caller has
    // to cache it first.
    EXPECT_EQ(nullptr, hv_bmap_get_map(f, HV_BMAP_RMAP, 3, HV_BMAP_LK_SHARED, __FILE__, __LINE__));
    ov_rwunlock(&f->bmc_hdr.hdr_lk);
    EXPECT_EQ(0, hv_bmap_cache_maps(f, 2, 4));
    hvtest::LogCapture log;
    // The range is inclusive and starts with map 4, which is already cached; it fails at map 5.
    EXPECT_EQ(ENXIO, hv_bmap_cache_maps(f, 4, 6));
    EXPECT_TRUE(log.has("Unable to read DMAP xattr user.orvane.hv.bmap.dmap-5 on " + p));
    ov_rwlock_shared(&f->bmc_hdr.hdr_lk);
    for (int i = 0; i < 16; i++) {
        // Map 0 came with the load itself, and 2 to 4 with the first range. For map 5 neither half
        // is kept, although its RMAP was on disk, so a pair is either wholly cached or not at all.
        bool in = i == 0 || (i >= 2 && i <= 4);
        EXPECT_EQ(in, f->bmc_hdr.hdr_rmaps[i] != nullptr) << i;
        EXPECT_EQ(in, f->bmc_hdr.hdr_dmaps[i] != nullptr) << i;
    }
    hv_bmcmap_t *d = hv_bmap_get_map(f, HV_BMAP_DMAP, 3, HV_BMAP_LK_EXCL, __FILE__, __LINE__);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(0x0a, d->map_core.bp_bits[3]);
    EXPECT_EQ(0xa0, f->bmc_hdr.hdr_rmaps[3]->map_core.bp_bits[3]);
    d->map_core.bp_bits[3] = 0x0b;
    hv_bmap_mark_dirty(d);
    {
        IoHooks io;
        io.on_set = [](const char *, int) { return EROFS; };
        hvtest::LogCapture l2;
        // Unlike the noflush variant, this put tries to write the changed map at once. On failure
        // it still releases the map, as the next lookup shows, but leaves bit 3 set (1 << 3 = 8).
        EXPECT_EQ(EROFS, hv_bmap_put_map(d, false, __FILE__, __LINE__));
    }
    EXPECT_EQ(8u, f->bmc_hdr.hdr_ddirty.load());
    // Nothing is changed this time: the put writes the map because it is still marked from the
    // failed attempt, so the earlier change is not lost.
    d = hv_bmap_get_map(f, HV_BMAP_DMAP, 3, HV_BMAP_LK_EXCL, __FILE__, __LINE__);
    EXPECT_EQ(0, hv_bmap_put_map(d, false, __FILE__, __LINE__));
    EXPECT_EQ(0u, f->bmc_hdr.hdr_ddirty.load());
    hv_bmap_put_file(f);
    EXPECT_EQ(0x0b, disk_byte(p, HV_BMAP_DMAP_NAME, 3, 3));
    EXPECT_EQ(0, hv_bmap_put_bcentry(h));
}

// Adds a source file whose bitmaps exist on disk only, so the transfer has to load it by itself.
class BmapXfer : public BmapCache {
protected:
    // A source set on disk, not cached: resident bytes in maps 0 and 3, a
    // dirty byte in map 0.
    Image source(const std::string &p, bool partial = true)
    {
        Image img(4 * MiB, 10 * MiB, partial, 100);
        img.write(p, [](int i, bool r, hv_bitmap_t *m) {
            // Gives 0x30 in map 0 and 0x33 in map 3. Different values, with unmarked maps between
            // them, show that each map was copied to its own index.
            if (r && (i == 0 || i == 3))
                m->bp_bits[10] = (ov_u8)(0x30 + i);
            if (!r && i == 0)
                m->bp_bits[11] = 0x77;
        });
        return img;
    }
};

TEST_F(BmapXfer, CopiesResidentBitsAndOnRequestDirtyBits)
{
    for (bool copy_dmap : {false, true}) {
        SCOPED_TRACE(copy_dmap);
        std::string src = data_file(copy_dmap ? "s1" : "s0"),
                    dst = data_file(copy_dmap ? "d1" : "d0");
        Image img = source(src);
        // A null id asks for the source's value. The cgid is null in both rounds and must come
        // from the source; the ceid does so only in the round without the DMAP, and is 203 in the
        // other.
        hv_bmid_t dbmid{make_id(200), make_id(201), null_id(),
                        copy_dmap ? make_id(203) : null_id()};
        void *h = nullptr;
        ASSERT_EQ(
            0, hv_bmap_xfer(dst.c_str(), src.c_str(), &dbmid, &img.rhdr.bmrx_eid, copy_dmap, &h));
        ASSERT_NE(nullptr, h);
        // The full set is written whether or not the dirty bits are copied: two headers plus 16
        // maps for each bitmap, 34 in all.
        EXPECT_EQ(34u, list_bmap_attrs(dst).size());
        EXPECT_EQ(0x30, disk_byte(dst, HV_BMAP_RMAP_NAME, 0, 10));
        EXPECT_EQ(0x33, disk_byte(dst, HV_BMAP_RMAP_NAME, 3, 10));
        EXPECT_EQ(copy_dmap ? 0x77 : 0, disk_byte(dst, HV_BMAP_DMAP_NAME, 0, 11));
        EXPECT_EQ(10 * MiB, header_u64(dst, HV_BMAP_RMAPHDR_NAME, 24));
        EXPECT_EQ(4 * MiB, header_u64(dst, HV_BMAP_DMAPHDR_NAME, 16));
        EXPECT_EQ(HV_BMAP_MAGIC_RMAP_PARTIAL, header_u64(dst, HV_BMAP_RMAPHDR_NAME, 0));
        EXPECT_TRUE(same(dbmid.bid_gid, header_id(dst, HV_BMAP_RMAPHDR_NAME, 40)));
        EXPECT_TRUE(same(dbmid.bid_eid, header_id(dst, HV_BMAP_RMAPHDR_NAME, 56)));
        EXPECT_TRUE(same(copy_dmap ? dbmid.bid_ceid : img.rhdr.bmrx_ceid,
                         header_id(dst, HV_BMAP_DMAPHDR_NAME, 72)));
        EXPECT_TRUE(same(img.rhdr.bmrx_cgid, header_id(dst, HV_BMAP_DMAPHDR_NAME, 88)));
        // Both words are clear because the copied maps were already written out by the transfer;
        // nothing is left for the last put to flush.
        EXPECT_EQ(0u, dirty(h, HV_BMAP_RMAP));
        EXPECT_EQ(0u, dirty(h, HV_BMAP_DMAP));
        EXPECT_EQ(1, cached_files());  // the source went with its only reference
        EXPECT_EQ(0, hv_bmap_put_bcentry(h));
    }
}

TEST_F(BmapXfer, FailuresLeaveNoDestination)
{
    std::string src = data_file("src"), dst = data_file("dst");
    Image img = source(src, false);
    hv_bmid_t dbmid{make_id(200), make_id(201), null_id(), null_id()};
    {
        IoHooks io;
        io.on_set = [](const char *name, int flags) {
            // XATTR_REPLACE succeeds only on an attribute that already exists, so this spares the
            // creation of the destination and fails the later rewrite of map 3 with the copied
            // bits. By then a full set is on disk, and all of it must be removed again.
            return flags == XATTR_REPLACE && strcmp(name, HV_BMAP_RMAP_NAME "-3") == 0 ? EIO : 0;
        };
        hvtest::LogCapture log;
        void *h = &h;
        EXPECT_EQ(EIO,
                  hv_bmap_xfer(dst.c_str(), src.c_str(), &dbmid, &img.rhdr.bmrx_eid, true, &h));
        EXPECT_EQ(nullptr, h);
        EXPECT_TRUE(log.has("Failed to init bmap of file " + dst));
    }
    EXPECT_TRUE(list_bmap_attrs(dst).empty());
    EXPECT_EQ(0, cached_files());

    hvtest::LogCapture log;
    void *h = nullptr;
    EXPECT_EQ(ENOENT, hv_bmap_xfer(dst.c_str(), (src + ".gone").c_str(), &dbmid, &img.rhdr.bmrx_eid,
                                   true, &h));
    EXPECT_TRUE(log.has("Failed to stat file:" + src + ".gone"));
    std::string plain = data_file("plain");
    // A file that exists but has no bitmaps gets past the stat and fails in the load, so it gives
    // another error and another log line than the missing file above.
    EXPECT_EQ(ENOATTR,
              hv_bmap_xfer(dst.c_str(), plain.c_str(), &dbmid, &img.rhdr.bmrx_eid, true, &h));
    EXPECT_TRUE(log.has("Failed to reload bmap of file " + plain));
    // Without a place for the handle, the destination's reference is released.
    ASSERT_EQ(0,
              hv_bmap_xfer(dst.c_str(), src.c_str(), &dbmid, &img.rhdr.bmrx_eid, false, nullptr));
    EXPECT_EQ(0, cached_files());
    // The copy itself must have been made even though no handle was returned. The source was built
    // as not partial here, so the plain RMAP magic is expected.
    EXPECT_EQ(HV_BMAP_MAGIC_RMAP, header_u64(dst, HV_BMAP_RMAPHDR_NAME, 0));
}

}  // namespace
