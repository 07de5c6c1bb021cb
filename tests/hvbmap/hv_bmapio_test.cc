// Moving bitmaps between the cache and a data file's attributes: loading and
// its damage reports, creation and its clean-up, map and header writes with
// failing writes and syncs, removal and syncing.
#include "bmap_test_util.h"

using namespace bmtest;

namespace {

const ov_u64 MiB = 1 << 20;

// Holds one bitmap file at a time through h_. A test that calls held() must end with release()
// before it takes another.
class BmapIo : public BmapTest {
protected:
    // Cached file of a fresh 10 MiB partial set, held with the header lock
    // exclusive; released by release().
    hv_bmcfile_t *held(const std::string &p, int nmaps_loaded = 1)
    {
        EXPECT_EQ(0, create(p, 10 * MiB, 4 * MiB, true, &h_));
        hv_bmcfile_t *f = hv_bmap_get_file(h_, HV_BMAP_LK_SHARED, __FILE__, __LINE__);
        EXPECT_NE(nullptr, f);
        // The shared lock is dropped before loading maps and the lock is then taken again as
        // exclusive. h_ stays held throughout, and the count given becomes the map range 0 to
        // nmaps_loaded - 1.
        ov_rwunlock(&f->bmc_hdr.hdr_lk);
        EXPECT_EQ(0, hv_bmap_cache_maps(f, 0, nmaps_loaded - 1));
        ov_rwlock_excl(&f->bmc_hdr.hdr_lk);
        return f;
    }
    void release(hv_bmcfile_t *f)
    {
        // Gives up the header lock first. The handle has to go last, because f is still used in
        // between, and the changed flags must be cleared before it goes.
        hv_bmap_put_file(f);
        // What tests left marked changed is not wanted on disk afterwards.
        f->bmc_hdr.hdr_rdirty = 0;
        f->bmc_hdr.hdr_ddirty = 0;
        hv_bmap_put_bcentry(h_);
        h_ = nullptr;
    }
    void *h_ = nullptr;
};

// One kind of damage and how a reload has to report it. spoil works on the image before it is
// written; on_get, where a row has one, makes reading a named attribute fail instead.
struct ReloadCase {
    const char *what;
    std::function<void(Image &)> spoil;
    int err;
    const char *line;  // expected in the log; null: no ERROR line at all
    std::function<int(const char *)> on_get = nullptr;
};

TEST_F(BmapIo, ReloadReportsEachKindOfDamage)
{
    // Damage found on disk is reported as ENXIO, including a missing map or second header. Three
    // results stand apart: a file with no bitmaps at all gives ENOATTR without an error line, a
    // geometry that cannot be served gives EOPNOTSUPP, and a failed read passes its own EIO on.
    // ENOTSUP from a read, however, ends as ENXIO.
    const ReloadCase cases[] = {
        {"no attributes",
         [](Image &i) {
             i.skip = {HV_BMAP_RMAPHDR_NAME, HV_BMAP_DMAPHDR_NAME};
             for (int n = 0; n < 16; n++) {
                 i.skip.insert(map_name(HV_BMAP_RMAP_NAME, n));
                 i.skip.insert(map_name(HV_BMAP_DMAP_NAME, n));
             }
         },
         ENOATTR, nullptr},
        {"short rmap header", [](Image &i) { i.rhdr_size = 100; }, ENXIO,
         "RMAP header size 100 is not equal to expected size: 104"},
        {"long rmap header", [](Image &i) { i.rhdr_size = 200; }, ENXIO,
         "user.orvane.hv.bmap.rmaphdr xattr of file"},
        {"rmap version 4", [](Image &i) { i.rhdr.bmrx_ver = 4; }, ENXIO, "RMAP header is corrupt."},
        {"incompatible",
         [](Image &i) {
             // Both headers change together, so they still agree with each other. 5 GiB is beyond
             // the 4 GiB that 4 KiB regions can cover, which leaves the geometry as the one thing
             // to object to.
             i.rhdr.bmrx_regsz = i.dhdr.bmdx_regsz = 4096;
             i.rhdr.bmrx_msz = i.dhdr.bmdx_msz = 5ULL << 30;
         },
         EOPNOTSUPP,
         "On-disk RMAP header(region sz: 4096) is not compatible with current bitmap "
         "infrastructure (region sz: 4096)"},
        {"dmap header missing", [](Image &i) { i.skip = {HV_BMAP_DMAPHDR_NAME}; }, ENXIO,
         "user.orvane.hv.bmap.dmaphdr xattr of file"},
        {"short dmap header", [](Image &i) { i.dhdr_size = 50; }, ENXIO,
         "DMAP header size 50 is not equal to expected size: 104"},
        {"region sizes differ", [](Image &i) { i.dhdr.bmdx_regsz = 8 * MiB; }, ENXIO,
         "Supported region size written in headers does not match - 8388608 4194304"},
        {"covered sizes differ", [](Image &i) { i.dhdr.bmdx_msz = 11; }, ENXIO,
         "Supported file size written in headers does not match - 11 10485760"},
        {"dmap magic", [](Image &i) { i.dhdr.bmdx_magic = HV_BMAP_MAGIC_RMAP; }, ENXIO,
         "DMAP header is corrupt."},
        {"v1 ceid differs",
         [](Image &i) {
             // Version 1 allows a null ceid, so each header passes alone. The error comes from
             // comparing the two.
             i.rhdr.bmrx_ver = i.dhdr.bmdx_ver = 1;
             i.rhdr.bmrx_ceid = null_id();
         },
         ENXIO, "Group-id and entry-id stored in headers does not match. RMAP - "},
        {"rmap map 0 missing", [](Image &i) { i.skip = {map_name(HV_BMAP_RMAP_NAME, 0)}; }, ENXIO,
         "user.orvane.hv.bmap.rmap-0 xattr of file"},
        {"dmap map 0 missing", [](Image &i) { i.skip = {map_name(HV_BMAP_DMAP_NAME, 0)}; }, ENXIO,
         "user.orvane.hv.bmap.dmap-0 xattr of file"},
        {"read fails", [](Image &) {}, EIO, "Failed to fetch user.orvane.hv.bmap.dmaphdr xattr",
         [](const char *name) { return strcmp(name, HV_BMAP_DMAPHDR_NAME) == 0 ? EIO : 0; }},
        {"read unsupported", [](Image &) {}, ENXIO, "user.orvane.hv.bmap.rmaphdr xattr of file",
         [](const char *name) { return strcmp(name, HV_BMAP_RMAPHDR_NAME) == 0 ? ENOTSUP : 0; }},
    };
    int n = 0;
    for (const ReloadCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string p = data_file("r" + std::to_string(n++));
        Image img(4 * MiB, 10 * MiB, true);
        c.spoil(img);
        // Written before the hooks exist, so a read hook acts on the reload alone.
        img.write(p);
        IoHooks io;
        io.on_get = c.on_get;
        hvtest::LogCapture log;
        // Starts out non-null, so the null check below proves that a failed reload clears the
        // handle.
        void *h = &h;
        EXPECT_EQ(c.err, hv_bmap_file_reload(p.c_str(), &h));
        EXPECT_EQ(nullptr, h);
        EXPECT_EQ(0, cached_files());
        if (!c.line) {
            EXPECT_FALSE(log.has("ERR:")) << log.text();
            continue;
        }
        EXPECT_TRUE(log.has(c.line)) << log.text();
        // ENXIO and the other errors end in different summary lines. EOPNOTSUPP is left out of
        // both checks.
        if (c.err == ENXIO) {
            EXPECT_TRUE(log.has("Detected on-disk bitmap corruption for " + p)) << log.text();
        } else if (c.err != EOPNOTSUPP) {
            EXPECT_TRUE(log.has("Failed to reload bitmap tracking infrastructure for " + p));
        }
    }
}

TEST_F(BmapIo, ReloadTakesIdentityFromTheHeaderAndReadsOnlyMapsZero)
{
    std::string p = data_file("ok");
    Image img(4 * MiB, 10 * MiB, true, 40);
    // Version 2 is the newest that may lack a cgid. Both headers are changed alike, or the reload
    // would find them different.
    img.rhdr.bmrx_ver = img.dhdr.bmdx_ver = 2;  // an older writer: no cloud group id
    img.rhdr.bmrx_cgid = img.dhdr.bmdx_cgid = null_id();
    // Gives the first byte of every map its own value, such as 1 for RMAP 0, so a map loaded into
    // the wrong place would show.
    img.write(p, [](int i, bool r, hv_bitmap_t *m) { m->bp_bits[0] = (ov_u8)(i + (r ? 1 : 100)); });
    // A short map reads as its bytes followed by zeros.
    std::vector<ov_u8> half(4096, 0xff);
    // Replaces DMAP 0 with half a map. Unlike a header of the wrong size, this is accepted.
    ASSERT_EQ(0, ov_setxattr(p.c_str(), HV_BMAP_DMAP_NAME "-0", half.data(), half.size(), 0));

    IoHooks io;
    std::vector<std::string> reads;
    std::mutex mu;
    io.on_get = [&](const char *name) {
        std::lock_guard<std::mutex> g(mu);
        reads.emplace_back(name);
        // 0 lets the real read go ahead; the hook just records the order.
        return 0;
    };
    void *h = nullptr;
    cfs_id_t gid, eid;
    ASSERT_EQ(0, hv_bmap_file_reload_v2(p.c_str(), &h, &gid, &eid));
    EXPECT_EQ(0, memcmp(&gid, &img.rhdr.bmrx_gid, 16));
    EXPECT_EQ(0, memcmp(&eid, &img.rhdr.bmrx_eid, 16));
    EXPECT_EQ(0, memcmp(&H(h)->hdl_id.bid_ceid, &img.rhdr.bmrx_ceid, 16));
    EXPECT_TRUE(hv_cfs_id_is_null(&H(h)->hdl_id.bid_cgid));
    EXPECT_EQ(inode_of(p), H(h)->hdl_ino);
    // Reloading by path leaves the handle without a data descriptor.
    EXPECT_EQ(-1, H(h)->hdl_dfd.load());
    EXPECT_EQ(1, H(h)->hdl_refcnt);
    // Headers and maps 0, in this order (read again under the bucket lock
    // before the copy is inserted), nothing else.
    std::vector<std::string> once = {HV_BMAP_RMAPHDR_NAME, HV_BMAP_DMAPHDR_NAME,
                                     HV_BMAP_RMAP_NAME "-0", HV_BMAP_DMAP_NAME "-0"};
    std::vector<std::string> want = once;
    // The same four reads are expected twice, as the copy is read again before it is inserted.
    want.insert(want.end(), once.begin(), once.end());
    EXPECT_EQ(want, reads);

    hv_bmcfile_t *f = hv_bmap_get_file(h, HV_BMAP_LK_SHARED, __FILE__, __LINE__);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(1, f->bmc_hdr.hdr_rmaps[0]->map_core.bp_bits[0]);
    // Points into the cached map, so it is read before the file is put back.
    const ov_u8 *d = f->bmc_hdr.hdr_dmaps[0]->map_core.bp_bits;
    EXPECT_EQ(0xff, d[0]);
    EXPECT_EQ(0xff, d[4095]);
    EXPECT_EQ(0, d[4096]);
    EXPECT_EQ(0, d[8191]);
    // The other maps stay null until hv_bmap_cache_maps loads them.
    for (int i = 1; i < 16; i++)
        EXPECT_EQ(nullptr, f->bmc_hdr.hdr_rmaps[i]);
    hv_bmap_put_file(f);
    EXPECT_EQ(0, hv_bmap_put_bcentry(h));
}

TEST_F(BmapIo, CreationOnAFileWithBitmapsWritesNothing)
{
    std::string p = data_file("twice");
    // One foreign byte stands in the place of the RMAP header. Creation refuses to replace an
    // existing attribute, and since this header is its first write, nothing else gets written.
    ASSERT_EQ(0, ov_setxattr(p.c_str(), HV_BMAP_RMAPHDR_NAME, "x", 1, 0));
    hvtest::LogCapture log;
    IoHooks io;
    void *h = nullptr;
    EXPECT_EQ(EEXIST, create(p, 10 * MiB, 0, true, &h));
    EXPECT_EQ(nullptr, h);
    // Counts the writes that went through; the refused one is not among them.
    EXPECT_EQ(0u, io.nsets());
    EXPECT_EQ(std::vector<ov_u8>{'x'}, get_attr(p, HV_BMAP_RMAPHDR_NAME));
    EXPECT_EQ(1u, list_bmap_attrs(p).size());
    EXPECT_TRUE(log.has("Unable to set RMAP header xattr user.orvane.hv.bmap.rmaphdr on " + p +
                        " Linux fstype"));
    EXPECT_TRUE(log.has("Failed to initilize bitmap tracking infrastructure for " + p));
}

TEST_F(BmapIo, CreationFailingPartWayRemovesWhatItWrote)
{
    // Failures early, midway, at the last DMAP and, with no name, in the final sync after all
    // attributes are in place.
    struct Case {
        const char *fail_name;  // null: the sync fails
        const char *line;
    } cases[] = {
        {HV_BMAP_RMAP_NAME "-3", "Unable to set RMAP xattr user.orvane.hv.bmap.rmap-3 on "},
        {HV_BMAP_DMAPHDR_NAME, "Unable to set DMAP header xattr user.orvane.hv.bmap.dmaphdr on "},
        {HV_BMAP_DMAP_NAME "-15", "Unable to set DMAP xattr user.orvane.hv.bmap.dmap-15 on "},
        {nullptr, "fsync of "},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fail_name ? c.fail_name : "sync");
        std::string p = data_file("part" + std::to_string(n++));
        IoHooks io;
        // The hook fails a single name with ENOSPC; returning 0 lets the other writes through.
        io.on_set = [&](const char *name, int) {
            return c.fail_name && strcmp(name, c.fail_name) == 0 ? ENOSPC : 0;
        };
        io.on_fsync = [&](int) { return c.fail_name ? 0 : EIO; };
        hvtest::LogCapture log;
        void *h = nullptr;
        EXPECT_EQ(c.fail_name ? ENOSPC : EIO, create(p, 10 * MiB, 0, true, &h));
        EXPECT_EQ(nullptr, h);
        EXPECT_TRUE(io.nsets() > 0);
        // One removal per successful write: the attribute that failed was never written and is not
        // removed.
        EXPECT_EQ(io.nsets(), io.removes.size());
        EXPECT_TRUE(list_bmap_attrs(p).empty());
        EXPECT_EQ(0, cached_files());
        EXPECT_TRUE(log.has(c.line)) << log.text();
    }
}

TEST_F(BmapIo, CreationCleanUpKeepsAttributesItDidNotWrite)
{
    std::string p = data_file("leftover");
    const std::string stale = map_name(HV_BMAP_RMAP_NAME, 3);
    // Creation gets as far as RMAP 3 and then meets this older attribute. The clean-up must take
    // back the earlier writes but not this one, so it cannot simply remove every bitmap name.
    ASSERT_EQ(0, ov_setxattr(p.c_str(), stale.c_str(), "old", 3, 0));
    void *h = nullptr;
    hvtest::LogCapture log;
    EXPECT_EQ(EEXIST, create(p, 10 * MiB, 0, true, &h));
    EXPECT_EQ(std::vector<std::string>{stale}, list_bmap_attrs(p));
}

TEST_F(BmapIo, BulkWriteWithNothingChangedStillSyncsOnce)
{
    // Four maps are loaded and none is marked changed.
    hv_bmcfile_t *f = held(data_file("bulk0"), 4);
    IoHooks io;
    EXPECT_EQ(0, hv_bmapio_update_rmaps(f, __FILE__, __LINE__));
    EXPECT_EQ(0u, io.nsets());
    EXPECT_EQ(1u, io.nfsyncs());
    release(f);
}

TEST_F(BmapIo, BulkWriteFailureLeavesUnsyncedMapsChanged)
{
    std::string p = data_file("bulk");
    hv_bmcfile_t *f = held(p, 5);
    hv_bmchdr_t *hdr = &f->bmc_hdr;
    // Changes maps 0 to 3 and leaves the loaded map 4 alone, so a write count of 4 also shows that
    // it was skipped. Each map gets its own byte value and its own starting map_pio.
    for (int i = 0; i < 4; i++) {
        hdr->hdr_rmaps[i]->map_core.bp_bits[7] = (ov_u8)(0x10 + i);
        hdr->hdr_rmaps[i]->map_pio = 5 + i;
        hv_bmap_mark_dirty(hdr->hdr_rmaps[i]);
    }
    // One bit per map index, 0 to 3.
    const ov_u64 all = 0xf;

    {  // the third changed map fails: nothing later is written, nothing synced
        IoHooks io;
        io.on_set = [](const char *name, int flags) {
            // Map updates replace an existing attribute and must not create one.
            EXPECT_EQ(XATTR_REPLACE, flags);
            return strcmp(name, HV_BMAP_RMAP_NAME "-2") == 0 ? EIO : 0;
        };
        hvtest::LogCapture log;
        EXPECT_EQ(EIO, hv_bmapio_update_rmaps(f, __FILE__, __LINE__));
        // RMAP 0 and 1 were written before RMAP 2 failed. They stay marked all the same, because
        // without a sync their writes may not be on disk.
        EXPECT_EQ(2u, io.nsets());
        EXPECT_EQ(0u, io.nfsyncs());
        EXPECT_EQ(all, hdr->hdr_rdirty.load());
        for (int i = 0; i < 4; i++)
            EXPECT_EQ((ov_u32)(6 + i), hdr->hdr_rmaps[i]->map_pio) << i;
        EXPECT_TRUE(log.has("Failed to flush RMAP user.orvane.hv.bmap.rmap-2 of file " + p));
    }
    {  // every write succeeds but the sync fails
        IoHooks io;
        io.on_fsync = [](int) { return EIO; };
        EXPECT_EQ(EIO, hv_bmapio_update_rmaps(f, __FILE__, __LINE__));
        // All four are written again, including the two that got through in the first attempt.
        EXPECT_EQ(4u, io.nsets());
        EXPECT_EQ(all, hdr->hdr_rdirty.load());
    }
    {
        IoHooks io;
        EXPECT_EQ(0, hv_bmapio_update_rmaps(f, __FILE__, __LINE__));
        EXPECT_EQ(4u, io.nsets());
        EXPECT_EQ(1u, io.nfsyncs());
        // Only now, with writes and sync both done, are the marks and the counts cleared.
        EXPECT_EQ(0u, hdr->hdr_rdirty.load());
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(0u, hdr->hdr_rmaps[i]->map_pio);
            EXPECT_EQ(0x10 + i, get_attr(p, map_name(HV_BMAP_RMAP_NAME, i).c_str())[7]);
        }
    }
    release(f);
}

TEST_F(BmapIo, SingleMapWriteIsCleanOnlyAfterItsSync)
{
    std::string p = data_file("one");
    hv_bmcfile_t *f = held(p);
    hv_bmcmap_t *m = f->bmc_hdr.hdr_dmaps[0];
    m->map_core.bp_bits[100] = 0x42;
    hv_bmap_mark_dirty(m);
    // Three attempts on the same change: the write fails, the sync fails, both succeed. The map is
    // marked once, before the loop, so each retry depends on the failed one having left the mark
    // in place.
    struct {
        int set_err, sync_err;
    } steps[] = {{ENOSPC, 0}, {0, EIO}, {0, 0}};
    for (auto &s : steps) {
        IoHooks io;
        io.on_set = [&](const char *, int) { return s.set_err; };
        io.on_fsync = [&](int) { return s.sync_err; };
        hvtest::LogCapture log;
        int want = s.set_err ? s.set_err : s.sync_err;
        EXPECT_EQ(want, hv_bmapio_update_dmap(m, __FILE__, __LINE__));
        // Bit 0 stands for DMAP 0. It stays set after either kind of failure.
        EXPECT_EQ(want ? 1u : 0u, f->bmc_hdr.hdr_ddirty.load());
        EXPECT_EQ(want ? 1u : 0u, m->map_pio);
        if (s.set_err) {
            EXPECT_TRUE(log.has("Failed to update DMAP user.orvane.hv.bmap.dmap-0 of file " + p));
        }
    }
    EXPECT_EQ(0x42, get_attr(p, HV_BMAP_DMAP_NAME "-0")[100]);
    // map_nio counts by write, not by sync: the second attempt counts although its sync failed,
    // the first does not.
    EXPECT_EQ(2u, m->map_nio);  // the two writes that reached the file
    release(f);
}

TEST_F(BmapIo, HeaderRewriteWithOnlyAMagic)
{
    std::string p = data_file("hdr");
    hv_bmcfile_t *f = held(p);
    std::vector<ov_u8> dbefore = get_attr(p, HV_BMAP_DMAPHDR_NAME);
    IoHooks io;
    const ov_u64 magic = HV_BMAP_MAGIC_RMAP;
    // A null argument leaves that field as it is, so just the magic changes here, from partial to
    // full.
    EXPECT_EQ(0, hv_bmapio_update_xattr(f, nullptr, nullptr, nullptr, nullptr, nullptr, &magic,
                                        __FILE__, __LINE__));
    EXPECT_EQ(1u, io.count_sets(HV_BMAP_RMAPHDR_NAME));
    // Both headers are rewritten even when one of them does not change, with a single sync for the
    // pair.
    EXPECT_EQ(1u, io.count_sets(HV_BMAP_DMAPHDR_NAME));
    EXPECT_EQ(1u, io.nfsyncs());
    std::vector<ov_u8> r = get_attr(p, HV_BMAP_RMAPHDR_NAME);
    ov_u64 got;
    memcpy(&got, r.data(), 8);
    EXPECT_EQ(HV_BMAP_MAGIC_RMAP, got);
    // The magic given applies to the RMAP header; the DMAP header keeps its own and comes back
    // byte for byte the same.
    EXPECT_EQ(dbefore, get_attr(p, HV_BMAP_DMAPHDR_NAME));

    // Fails the second of the two headers, so the error has to be passed on after the RMAP header
    // was written.
    io.on_set = [](const char *name, int) {
        return strcmp(name, HV_BMAP_DMAPHDR_NAME) == 0 ? EIO : 0;
    };
    const ov_u64 size = 5;
    hvtest::LogCapture log;
    EXPECT_EQ(EIO, hv_bmapio_update_xattr(f, nullptr, nullptr, nullptr, nullptr, &size, nullptr,
                                          __FILE__, __LINE__));
    EXPECT_TRUE(log.has("Failed to update DMAPHDR user.orvane.hv.bmap.dmaphdr on file " + p));
    release(f);
}

TEST_F(BmapIo, RemovalOfMissingOrHalfSets)
{
    std::string p = data_file("rm");
    hv_bmcfile_t *f = held(p);
    // The RMAP header decides whether there is a set at all. Without it removal stops at once with
    // ENOATTR and leaves the other 33 attributes alone.
    ASSERT_EQ(0, ov_removexattr(p.c_str(), HV_BMAP_RMAPHDR_NAME));
    {
        hvtest::LogCapture log;
        EXPECT_EQ(ENOATTR, hv_bmapio_remove_xattr(f));
        EXPECT_EQ(33u, list_bmap_attrs(p).size());
        EXPECT_TRUE(log.has("Failed to remove RMAPHDR user.orvane.hv.bmap.rmaphdr on file " + p));
    }
    // A set missing members in the middle is still removed whole.
    ASSERT_EQ(0, ov_setxattr(p.c_str(), HV_BMAP_RMAPHDR_NAME, "x", 1, 0));
    ASSERT_EQ(0, ov_removexattr(p.c_str(), HV_BMAP_RMAP_NAME "-5"));
    ASSERT_EQ(0, ov_removexattr(p.c_str(), HV_BMAP_DMAPHDR_NAME));
    EXPECT_EQ(0, hv_bmapio_remove_xattr(f));
    EXPECT_TRUE(list_bmap_attrs(p).empty());
    // Any other failure stops the removal.
    Image(4 * MiB, 10 * MiB, true).write(p);
    IoHooks io;
    io.on_remove = [](const char *name) {
        return strcmp(name, HV_BMAP_DMAP_NAME "-2") == 0 ? EACCES : 0;
    };
    hvtest::LogCapture log;
    EXPECT_EQ(EACCES, hv_bmapio_remove_xattr(f));
    EXPECT_TRUE(log.has("Unable to remove DMAP xattr user.orvane.hv.bmap.dmap-2 on " + p));
    // Removal runs through the RMAP header, the RMAPs, the DMAP header and then the DMAPs. DMAP 0
    // and 1 are gone when it stops, which leaves 2 to 15, 14 in all.
    EXPECT_EQ(14u, list_bmap_attrs(p).size());
    release(f);
}

TEST_F(BmapIo, SyncByDescriptorOrByPath)
{
    std::string p = data_file("sync");
    IoHooks io;
    hvtest::LogCapture log;
    // Descriptor 0 is a descriptor like any other: put the data file there.
    int saved0 = dup(0), fd = open(p.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // From here until the second dup2 standard input is the data file. The result is kept in rc0
    // and checked after the restore, so a failed check cannot leave descriptor 0 replaced.
    ASSERT_EQ(0, dup2(fd, 0));
    int rc0 = hv_bmapio_fsync(0, p.c_str());
    dup2(saved0, 0);
    close(saved0);
    close(fd);
    EXPECT_EQ(0, rc0);
    // The sync went to descriptor 0 itself, so 0 is not taken to mean that there is no descriptor.
    EXPECT_EQ(std::vector<int>{0}, io.fsyncs);
    EXPECT_FALSE(log.has("fsyncing by path"));

    // -1 means no descriptor: the file is synced through its path, and the log says so.
    EXPECT_EQ(0, hv_bmapio_fsync(-1, p.c_str()));
    EXPECT_EQ(2u, io.nfsyncs());
    EXPECT_TRUE(log.has("Data stream fd not present. fsyncing by path " + p + "."));

    EXPECT_EQ(ENOENT, hv_bmapio_fsync(-1, (p + ".gone").c_str()));
    EXPECT_TRUE(log.has("Failed to fsync " + p + ".gone"));

    io.on_fsync = [](int) { return EIO; };
    // A failed sync gives the same error by descriptor and by path.
    EXPECT_EQ(EIO, hv_bmapio_fsync(3, p.c_str()));
    EXPECT_EQ(EIO, hv_bmapio_fsync(-1, p.c_str()));
}

}  // namespace
