/*
 * Marks byte ranges of bitmap-tracked files as resident (RMAP) or dirty (DMAP) and checks what can
 * be read back: range lists, contiguous runs, gaps, yes/no answers, a flat copy and the raw
 * attribute bytes. A test gets its handle from Region::make, which creates the file with its
 * bitmaps; the fixture keeps the handle and releases it in TearDown. Arrays returned by the calls
 * go into Ranges, which frees them at the end of the scope. Updates work on whole regions, so a
 * range touching part of a region marks all of it. The last test drives the same calls with random
 * ranges and compares them with a plain vector of bits.
 */
#include <random>
#include <vector>

#include "bmap_test_util.h"
#include "hv_bmap_region.h"

namespace bmtest {
namespace {

constexpr ov_u64 KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

// Owns one range array and frees it when the test ends, also after a failed ASSERT. It must not be
// copied, since both copies would free the same array.
struct Ranges {
    hv_bmrarray_t *a = nullptr;
    ~Ranges() { hv_bmrarray_deinit(a); }
    // The ranges as (offset, length) pairs for comparing; no array gives an empty list.
    std::vector<std::pair<ov_u64, ov_u64>> v() const
    {
        std::vector<std::pair<ov_u64, ov_u64>> out;
        for (ov_u32 i = 0; a && i < a->bmra_cnt; i++)
            out.push_back({a->bmra_arr[i].bmr_off, a->bmra_arr[i].bmr_len});
        return out;
    }
};
using RV = std::vector<std::pair<ov_u64, ov_u64>>;

class Region : public BmapTest {
protected:
    // Each call makes a new file, f0, f1 and so on. The fixture owns the returned handle, so a
    // test must not put it itself.
    void *make(ov_u64 size, ov_u64 regsz, bool partial = true)
    {
        void *h = nullptr;
        std::string p = data_file("f" + std::to_string(n_++));
        EXPECT_EQ(create(p, size, regsz, partial, &h), 0);
        handles_.push_back(h);
        return h;
    }
    // Handles go back before the base class tears down.
    void TearDown() override
    {
        for (void *h : handles_)
            hv_bmap_put_bcentry(h);
        BmapTest::TearDown();
    }
    int n_ = 0;
    std::vector<void *> handles_;
};

TEST_F(Region, LimitsOfUpdatesAndLists)
{
    // 5000 bytes in 4 KiB regions are two regions, ending at 8192 once rounded. Updates are
    // checked against that rounded end, lists against the covered size: 4096 + 904 = 5000 passes,
    // 4096 + 1000 does not. The rows share the file and depend on their order, because the list
    // that succeeds finds the region set by the first row.
    void *h = make(5000, 4096);
    struct Case {
        const char *what;
        int (*op)(void *);
        int want;
    } cases[] = {
        {"set to the rounded end", [](void *h) { return hv_bmap_set_rregion(h, 4096, 4096); }, 0},
        {"set past it", [](void *h) { return hv_bmap_set_rregion(h, 4096, 4097); }, E2BIG},
        {"set beyond", [](void *h) { return hv_bmap_set_dregion(h, 8193, 0); }, E2BIG},
        {"list past the covered size",
         [](void *h) {
             // Left unset on purpose of the check below: a refused call must itself write null
             // here.
             hv_bmrarray_t *a;
             int rc = hv_bmap_get_rregions(h, 4096, 1000, &a);
             EXPECT_EQ(a, nullptr);
             return rc;
         },
         E2BIG},
        {"list to the covered size",
         [](void *h) {
             hv_bmrarray_t *a;
             int rc = hv_bmap_get_rregions(h, 4096, 904, &a);
             EXPECT_EQ(a->bmra_cnt, 1u);
             EXPECT_EQ(a->bmra_arr[0].bmr_off, 4096u);
             hv_bmrarray_deinit(a);
             return rc;
         },
         0},
        {"null handle", [](void *) { return hv_bmap_set_rregion(nullptr, 0, 1); }, EINVAL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.op(h), c.want) << c.what;
}

TEST_F(Region, RegionsFiveToTwentyGiveTheMasksOnDisk)
{
    void *h = make(64 * MiB, 4096);
    // Regions 5 to 20 take bits 5-7 of byte 0 (0xe0), all of byte 1 (0xff) and bits 16-20, the low
    // five of byte 2 (0x1f). The attribute is read right after the call, so the update has to
    // reach the file before it returns.
    ASSERT_EQ(hv_bmap_set_rregion(h, 5 * 4096, 16 * 4096), 0);
    auto map0 = get_attr(H(h)->hdl_fpath, map_name(HV_BMAP_RMAP_NAME, 0).c_str());
    ASSERT_EQ(map0.size(), HV_BMAP_MAPSZ);
    EXPECT_EQ(map0[0], 0xe0);
    EXPECT_EQ(map0[1], 0xff);
    EXPECT_EQ(map0[2], 0x1f);
    EXPECT_EQ(map0[3], 0x00);
    // A single byte in the middle of a region marks the whole region.
    ASSERT_EQ(hv_bmap_set_dregion(h, 100, 1), 0);
    auto d0 = get_attr(H(h)->hdl_fpath, map_name(HV_BMAP_DMAP_NAME, 0).c_str());
    EXPECT_EQ(d0[0], 0x01);
}

TEST_F(Region, MissingRangesAndDirtyRuns)
{
    void *h = make(10 * MiB, 4 * MiB);
    ASSERT_EQ(hv_bmap_set_rregion(h, 4 * MiB, 4 * MiB), 0);
    Ranges r;
    r.a = hv_bmrarray_init();
    // The end offset is inclusive, hence the - 1. The last gap is cut at the covered size: region
    // 2 starts at 8 MiB and just 2 MiB of it exist.
    ASSERT_EQ(hv_bmap_get_unset_rranges(h, 0, 10 * MiB - 1, r.a), 0);
    EXPECT_EQ(r.v(), (RV{{0, 4 * MiB}, {8 * MiB, 2 * MiB}}));

    Ranges from100;
    from100.a = hv_bmrarray_init();
    ASSERT_EQ(hv_bmap_get_unset_rranges(h, 100, 10 * MiB - 1, from100.a), 0);
    // A start inside a gap shortens it from the front; it is not moved down to the region start.
    EXPECT_EQ(from100.v()[0], (std::pair<ov_u64, ov_u64>{100, 4 * MiB - 100}));

    void *g = make(4 * MiB + 1, 4 * MiB);
    ASSERT_EQ(hv_bmap_set_rregion(g, 0, 4 * MiB), 0);
    Ranges tail;
    tail.a = hv_bmrarray_init();
    // With an inclusive end of 4 MiB the range takes in the one byte of the second region.
    ASSERT_EQ(hv_bmap_get_unset_rranges(g, 0, 4 * MiB, tail.a), 0);
    EXPECT_EQ(tail.v(), (RV{{4 * MiB, 1}}));

    // Dirty regions 0, 1 and 3.
    void *d = make(64 * MiB, 4 * MiB);
    ASSERT_EQ(hv_bmap_set_dregion(d, 0, 8 * MiB), 0);
    ASSERT_EQ(hv_bmap_set_dregion(d, 12 * MiB, 4 * MiB), 0);
    hv_bmrange_t run;
    ASSERT_EQ(hv_bmap_get_contig_dregion(d, 0, &run), 0);
    EXPECT_EQ(run.bmr_off, 0u);
    EXPECT_EQ(run.bmr_len, 8 * MiB);
    // Region 2 is clear, so the search goes on to the next dirty run at 12 MiB.
    ASSERT_EQ(hv_bmap_get_contig_dregion(d, 8 * MiB, &run), 0);
    EXPECT_EQ(run.bmr_off, 12 * MiB);
    EXPECT_EQ(run.bmr_len, 4 * MiB);
    // The two types differ at the covered size: the DMAP search refuses the offset, while the RMAP
    // search succeeds with an empty run.
    EXPECT_EQ(hv_bmap_get_contig_dregion(d, 64 * MiB, &run), E2BIG);
    EXPECT_EQ(hv_bmap_get_contig_rregion(d, 64 * MiB, &run), 0);
    EXPECT_EQ(run.bmr_len, 0u);
}

TEST_F(Region, RunsCrossMapBoundaries)
{
    // 4 KiB regions: a map spans 256 MiB.
    void *h = make(1 * GiB, 4096);
    // Marks regions 65534 to 65537, the last two of map 0 and the first two of map 1. They must
    // come back as one run.
    ASSERT_EQ(hv_bmap_set_dregion(h, 256 * MiB - 8192, 16384), 0);
    hv_bmrange_t run;
    ASSERT_EQ(hv_bmap_get_contig_dregion(h, 0, &run), 0);
    EXPECT_EQ(run.bmr_off, 256 * MiB - 8192);
    EXPECT_EQ(run.bmr_len, 16384u);

    // A wholly set map is taken in one step.
    void *big = make(300 * GiB, 4 * MiB, false);
    // Length 0 means up to the end of the file.
    ASSERT_EQ(hv_bmap_set_rregion(big, 0, 0), 0);
    ASSERT_EQ(hv_bmap_get_contig_rregion(big, 0, &run), 0);
    EXPECT_EQ(run.bmr_off, 0u);
    EXPECT_EQ(run.bmr_len, 300 * GiB);
}

TEST_F(Region, ListsMergeUpToTheirLimit)
{
    const ov_u64 rs = 4 * MiB;
    void *h = make(64 * MiB, rs);
    ASSERT_EQ(hv_bmap_set_rregion(h, 0, 2 * rs), 0);
    Ranges a, b, c;
    // The last number limits the length of a merged range. With a limit of one region the two
    // neighbours stay apart, with two they become one range.
    ASSERT_EQ(hv_bmap_get_contig_rregions(h, 0, 0, rs, &a.a), 0);
    EXPECT_EQ(a.v().size(), 2u);
    ASSERT_EQ(hv_bmap_get_contig_rregions(h, 0, 0, 2 * rs, &b.a), 0);
    EXPECT_EQ(b.v(), (RV{{0, 2 * rs}}));
    ASSERT_EQ(hv_bmap_get_all_rregions(h, &c.a), 0);
    EXPECT_EQ(c.v(), (RV{{0, rs}, {rs, rs}}));
}

TEST_F(Region, ChecksAndClears)
{
    const ov_u64 rs = 4 * MiB;
    void *h = make(64 * MiB, rs);
    int res = -1;
    ASSERT_EQ(hv_bmap_set_rregion(h, 0, 0), 0);
    // The last flag is the bit value that every region in the range must have; res is 1 if they
    // all do. One cleared region is enough to turn the answer to 0.
    ASSERT_EQ(hv_bmap_validate_rregion(h, 0, 0, false, true, &res), 0);
    EXPECT_EQ(res, 1);
    ASSERT_EQ(hv_bmap_reset_rregion(h, 0, rs), 0);
    ASSERT_EQ(hv_bmap_validate_rregion(h, 0, 0, false, true, &res), 0);
    EXPECT_EQ(res, 0);
    ASSERT_EQ(hv_bmap_validate_rregion(h, 0, rs, false, false, &res), 0);
    EXPECT_EQ(res, 1);
    ASSERT_EQ(hv_bmap_validate_dregion(h, 0, 0, false, false, &res), 0);
    EXPECT_EQ(res, 1);

    // A file whose covered size became 0: nothing to mark, everything holds.
    void *empty = make(rs, rs);
    ov_u64 zero = 0;
    ASSERT_EQ(hv_bmap_update_hdl(empty, HV_BMAP_UPDT_FSIZE, &zero), 0);
    ASSERT_EQ(hv_bmap_set_dregion(empty, 0, 0), 0);
    ASSERT_EQ(hv_bmap_validate_dregion(empty, 0, 0, false, false, &res), 0);
    EXPECT_EQ(res, 1);
    ASSERT_EQ(hv_bmap_validate_rregion(empty, 0, 0, false, true, &res), 0);
    EXPECT_EQ(res, 1);
}

TEST_F(Region, SetManyRangesAndArrays)
{
    const ov_u64 rs = 4 * MiB;
    void *h = make(64 * MiB, rs);
    Ranges in;
    in.a = hv_bmrarray_init();
    EXPECT_EQ(hv_bmap_set_rregions(h, "f", in.a), 0);  // empty: nothing
    // The false keeps touching ranges as separate entries, so the count below is 3. The listing
    // merges them again.
    hv_bmrarray_add_range(in.a, 0, rs, false);
    hv_bmrarray_add_range(in.a, rs, rs, false);
    hv_bmrarray_add_range(in.a, 5 * rs, rs, false);
    EXPECT_EQ(in.a->bmra_cnt, 3u);
    ASSERT_EQ(hv_bmap_set_rregions(h, "f", in.a), 0);
    Ranges all;
    ASSERT_EQ(hv_bmap_get_contig_rregions(h, 0, 0, 64 * MiB, &all.a), 0);
    EXPECT_EQ(all.v(), (RV{{0, 2 * rs}, {5 * rs, rs}}));

    Ranges g;
    g.a = hv_bmrarray_init();
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(hv_bmrarray_add_range(g.a, (ov_u64)i * 10, 1, false), 0);
    // Capacity runs ahead of the count: five entries sit in room for eight.
    EXPECT_EQ(g.a->bmra_cap, 8u);
    Ranges m;
    m.a = hv_bmrarray_init();
    hv_bmrarray_add_range(m.a, 0, rs, true);
    hv_bmrarray_add_range(m.a, rs, rs, true);
    EXPECT_EQ(m.v(), (RV{{0, 2 * rs}}));
}

TEST_F(Region, GettersAndFlatCopy)
{
    void *h = make(10 * MiB, 4 * MiB);
    ov_u64 v = 1;
    ASSERT_EQ(hv_bmap_get_file_sz(h, &v), 0);
    EXPECT_EQ(v, 10 * MiB);
    ASSERT_EQ(hv_bmap_get_region_sz(h, &v), 0);
    EXPECT_EQ(v, 4 * MiB);
    bool partial = false;
    ASSERT_EQ(hv_bmap_file_partial_v2(h, &partial), 0);
    EXPECT_TRUE(partial);
    cfs_id_t cg = hv_bmap_get_cgid_from_hdl(h), want = make_id(3);
    EXPECT_EQ(hv_cfs_id_compare(&cg, &want), 0);

    ASSERT_EQ(hv_bmap_set_dregion(h, 4 * MiB, 1), 0);
    hv_bcache_t bc{};
    ASSERT_EQ(hv_bmap_copy_maps(h, &bc), 0);
    // 32 maps of 8192 bytes, the 16 RMAPs first, so the DMAPs start at byte 131072.
    EXPECT_EQ(bc.hvb_size, 262144);
    EXPECT_EQ(bc.hvb_rshift, 22);
    EXPECT_TRUE(bc.hvb_partial);
    EXPECT_EQ(bc.hvb_maps[16 * HV_BMAP_MAPSZ], 0x02);  // DMAP map 0, region 1
    // The copied buffer belongs to the caller.
    ov_free(bc.hvb_maps);

    std::string plain = data_file("plain");
    cfs_id_t e = make_id(9);
    // A file without bitmaps is no error. partial is still true from above, so the call has to
    // write false.
    EXPECT_EQ(hv_bmap_file_partial(plain.c_str(), &e, &partial), 0);
    EXPECT_FALSE(partial);
}

TEST_F(Region, FailedMapWriteIsReported)
{
    void *h = make(10 * MiB, 4 * MiB);
    IoHooks hooks;
    hooks.on_set = [](const char *name, int) { return strstr(name, "dmap-0") ? EIO : 0; };
    EXPECT_EQ(hv_bmap_set_dregion(h, 0, 1), EIO);
    hooks.on_set = nullptr;
    // The bit stays marked changed in memory and reaches the disk with the
    // next flush.
    EXPECT_EQ(hv_bmap_fsync(h), 0);
    auto d0 = get_attr(H(h)->hdl_fpath, map_name(HV_BMAP_DMAP_NAME, 0).c_str());
    EXPECT_EQ(d0[0], 0x01);
}

// Random set/clear sequences against a plain model of bits.
TEST_F(Region, MatchesAModelOfBits)
{
    // 196708 regions fill three maps and 100 bits of the fourth. The size below ends 17 bytes
    // short of a region border, so the last region is a partial one.
    const ov_u64 rs = 4096, nreg = 3 * 65536 + 100;  // four maps
    void *h = make(nreg * rs - 17, rs);
    unsigned seed = std::random_device{}();
    // Prints the seed with a failure, so that the sequence can be run again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<bool> model[2] = {std::vector<bool>(nreg), std::vector<bool>(nreg)};
    for (int step = 0; step < 60; step++) {
        int typ = rng() % 2;
        bool set = rng() % 3 != 0;
        ov_u64 first = rng() % nreg;
        // Every seventh step may cover up to 131072 regions and so cross maps; the others stay at
        // 300 or fewer.
        ov_u64 count = 1 + rng() % (step % 7 == 0 ? 2 * 65536 : 300);
        count = std::min(count, nreg - first);
        ov_u64 off = first * rs + rng() % rs;  // unaligned start widens down
        // The end stays on a region border whatever the start. With first 2, count 3 and off 8197,
        // len is 5 * 4096 - 8197 = 12283, which still touches regions 2 to 4.
        ov_u64 len = (first + count) * rs - off;
        int rc = typ ? hv_bmap_do_update_region(h, set, off, len, HV_BMAP_DMAP)
                     : hv_bmap_do_update_region(h, set, off, len, HV_BMAP_RMAP);
        ASSERT_EQ(rc, 0);
        for (ov_u64 r = first; r < first + count; r++)
            model[typ][r] = set;
    }
    for (int typ = 0; typ < 2; typ++) {
        Ranges all;
        // With a limit of 0 nothing is merged, and each entry is one whole region.
        ASSERT_EQ(hv_bmap_do_get_regions(h, 0, 0, 0, &all.a, typ ? HV_BMAP_DMAP : HV_BMAP_RMAP), 0);
        std::vector<bool> got(nreg);
        for (auto [o, l] : all.v()) {
            ASSERT_EQ(l, rs);
            got[o / rs] = true;
        }
        ASSERT_EQ(got, model[typ]) << "map type " << typ;
    }
    // Gaps and runs agree with the model too.
    Ranges gaps;
    gaps.a = hv_bmrarray_init();
    ASSERT_EQ(hv_bmap_get_unset_rranges(h, 0, nreg * rs - 1, gaps.a), 0);
    std::vector<bool> resident(nreg, true);
    for (auto [o, l] : gaps.v())
        for (ov_u64 r = o / rs; r < (o + l + rs - 1) / rs; r++)
            resident[r] = false;
    EXPECT_EQ(resident, model[0]);
}

}  // namespace
}  // namespace bmtest
