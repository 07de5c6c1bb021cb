// The on-disk form of region bitmaps: geometry, header checks and the exact
// bytes that creation writes.
#include <cstdio>
#include <memory>

#include "bmap_test_util.h"

using namespace bmtest;

namespace {

// One requested region size and the geometry expected from it. In each row partsz is regsz times
// 65536 (one map of 8192 bytes has that many bits), and maxfsz is nmaps times partsz.
struct GeoCase {
    ov_u64 req;
    ov_u64 regsz;
    ov_u32 regshift;
    ov_u64 partsz;
    ov_u64 maxfsz;
    ov_u32 nmaps;
};

TEST(BmapGeometry, DerivedFromRegionSize)
{
    const ov_u64 KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024, TiB = GiB * 1024;
    // For 4 KiB regions one map spans 4 KiB * 65536 = 256 MiB, and 16 maps reach 4 GiB. At 8 MiB a
    // map spans 512 GiB, and the limit of 4 TiB leaves room for 8 maps instead of 16. Requests
    // that are not a valid size are adjusted, not refused: 5000 becomes 8 KiB, 1 becomes 4 KiB and
    // 12 MiB becomes 8 MiB.
    const GeoCase cases[] = {
        {4 * KiB, 4 * KiB, 12, 256 * MiB, 4 * GiB, 16},
        {64 * KiB, 64 * KiB, 16, 4 * GiB, 64 * GiB, 16},
        {1 * MiB, 1 * MiB, 20, 64 * GiB, 1 * TiB, 16},
        {4 * MiB, 4 * MiB, 22, 256 * GiB, 4 * TiB, 16},
        {8 * MiB, 8 * MiB, 23, 512 * GiB, 4 * TiB, 8},
        {5000, 8 * KiB, 13, 512 * MiB, 8 * GiB, 16},     // rounded up to 4 KiB
        {12 * MiB, 8 * MiB, 23, 512 * GiB, 4 * TiB, 8},  // capped
        {1, 4 * KiB, 12, 256 * MiB, 4 * GiB, 16},
    };
    for (const GeoCase &c : cases) {
        SCOPED_TRACE(c.req);
        hv_bmcfg_t g = hv_bmap_cfg(c.req);
        EXPECT_EQ(c.regsz, g.cfg_regsz);
        EXPECT_EQ(c.regsz - 1, g.cfg_regmask);
        EXPECT_EQ(c.regshift, g.cfg_regshift);
        // The 16 is the shift for the 65536 regions of one map, so a byte offset shifted by
        // cfg_partshift gives its map index.
        EXPECT_EQ(c.regshift + 16, g.cfg_partshift);
        EXPECT_EQ(c.partsz, g.cfg_partsz);
        EXPECT_EQ(c.partsz - 1, g.cfg_partmask);
        EXPECT_EQ(c.maxfsz, g.cfg_maxfsz);
        EXPECT_EQ(c.maxfsz - 1, g.cfg_maxfmask);
        EXPECT_EQ(c.nmaps, g.cfg_nmxattr);
        // Ties the map count to the size limit: 4 TiB >> 39 is 8 for the largest regions.
        EXPECT_EQ(c.nmaps, g.cfg_maxfsz >> g.cfg_partshift);
    }
}

TEST(BmapGeometry, RegionBitPosition)
{
    // A region number splits into map (region / 65536), byte (the rest / 8) and a mask with the
    // lowest bit first. Region 65535 is the last bit of map 0, byte 8191 mask 0x80, and 65536
    // starts map 1. Region 15 * 65536 + 10 is bit 2 of byte 1, hence 0x04.
    struct {
        ov_u64 region;
        ov_u32 map, byte;
        ov_u8 mask;
    } cases[] = {{0, 0, 0, 0x01},        {7, 0, 0, 0x80},     {9, 0, 1, 0x02},
                 {65535, 0, 8191, 0x80}, {65536, 1, 0, 0x01}, {15 * 65536 + 10, 15, 1, 0x04}};
    for (auto &c : cases) {
        hv_bmap_bitpos_t p = hv_bmap_region_pos(c.region);
        EXPECT_EQ(c.map, p.bpos_map) << c.region;
        EXPECT_EQ(c.byte, p.bpos_byte) << c.region;
        EXPECT_EQ(c.mask, p.bpos_mask) << c.region;
    }
}

TEST(BmapHeaderCheck, RmapRules)
{
    struct Case {
        const char *what;
        std::function<void(hv_bmrxattr_t &)> spoil;
        bool valid;
    };
    // Each row changes a header that is valid as built. Region sizes must be powers of two from 4
    // KiB to 8 MiB, so 12288 fails although it is a multiple of 4096. A covered size of 0 is
    // valid, and 2^42 is the last one accepted. The required ids grow with the version: gid and
    // eid are needed in the version 3 header, version 2 still needs the ceid but not the cgid, and
    // version 1 needs neither of these two.
    const Case cases[] = {
        {"as written", [](hv_bmrxattr_t &) {}, true},
        {"full magic", [](hv_bmrxattr_t &h) { h.bmrx_magic = HV_BMAP_MAGIC_RMAP; }, true},
        {"dmap magic", [](hv_bmrxattr_t &h) { h.bmrx_magic = HV_BMAP_MAGIC_DMAP; }, false},
        {"version 0", [](hv_bmrxattr_t &h) { h.bmrx_ver = 0; }, false},
        {"version 4", [](hv_bmrxattr_t &h) { h.bmrx_ver = 4; }, false},
        {"state 0", [](hv_bmrxattr_t &h) { h.bmrx_state = 0; }, false},
        {"state 2", [](hv_bmrxattr_t &h) { h.bmrx_state = 2; }, false},
        {"region 12288", [](hv_bmrxattr_t &h) { h.bmrx_regsz = 12288; }, false},
        {"region 2048", [](hv_bmrxattr_t &h) { h.bmrx_regsz = 2048; }, false},
        {"region 16 MiB", [](hv_bmrxattr_t &h) { h.bmrx_regsz = 16 << 20; }, false},
        {"region 8 MiB", [](hv_bmrxattr_t &h) { h.bmrx_regsz = 8 << 20; }, true},
        {"covered 0", [](hv_bmrxattr_t &h) { h.bmrx_msz = 0; }, true},
        {"covered 2^42", [](hv_bmrxattr_t &h) { h.bmrx_msz = 1ULL << 42; }, true},
        {"covered 2^42+1", [](hv_bmrxattr_t &h) { h.bmrx_msz = (1ULL << 42) + 1; }, false},
        {"null gid", [](hv_bmrxattr_t &h) { h.bmrx_gid = null_id(); }, false},
        {"null eid", [](hv_bmrxattr_t &h) { h.bmrx_eid = null_id(); }, false},
        {"v3 null ceid", [](hv_bmrxattr_t &h) { h.bmrx_ceid = null_id(); }, false},
        {"v3 null cgid", [](hv_bmrxattr_t &h) { h.bmrx_cgid = null_id(); }, false},
        {"v2 null cgid",
         [](hv_bmrxattr_t &h) {
             h.bmrx_ver = 2;
             h.bmrx_cgid = null_id();
         },
         true},
        {"v2 null ceid",
         [](hv_bmrxattr_t &h) {
             h.bmrx_ver = 2;
             h.bmrx_ceid = null_id();
         },
         false},
        {"v1 no cloud ids",
         [](hv_bmrxattr_t &h) {
             h.bmrx_ver = 1;
             h.bmrx_ceid = h.bmrx_cgid = null_id();
         },
         true},
    };
    for (const Case &c : cases) {
        // A new image per row keeps one row's damage out of the next.
        Image img(4 << 20, 10 << 20, true);
        c.spoil(img.rhdr);
        EXPECT_EQ(c.valid, hv_bmap_rhdr_valid(&img.rhdr)) << c.what;
    }
}

TEST(BmapHeaderCheck, DmapNeedsItsMagicAndTheGeometry)
{
    hv_bmcfg_t cfg = hv_bmap_cfg(4096);
    Image img(4096, 1 << 20, false);
    EXPECT_TRUE(hv_bmap_dhdr_valid(&img.dhdr, &cfg));
    // 4 KiB regions cover at most 4 GiB, so one byte more fails against this geometry.
    img.dhdr.bmdx_msz = (4ULL << 30) + 1;  // valid alone, beyond 4 KiB regions
    EXPECT_FALSE(hv_bmap_dhdr_valid(&img.dhdr, &cfg));
    // The first image already fails for its size, so the magic is tested on a new one.
    Image img2(4096, 1 << 20, false);
    img2.dhdr.bmdx_magic = HV_BMAP_MAGIC_RMAP;
    EXPECT_FALSE(hv_bmap_dhdr_valid(&img2.dhdr, &cfg));
    // The limit itself still fits. In the next check the size of 1 would fit, but 8192 is not the
    // region size of the geometry.
    EXPECT_TRUE(hv_bmap_hdr_compatible(4096, 4ULL << 30, &cfg));
    EXPECT_FALSE(hv_bmap_hdr_compatible(8192, 1, &cfg));
}

// The header as it must lie on disk, built byte by byte.
std::vector<ov_u8> expected_header(const ov_u8 magic[8], ov_u64 regsz, ov_u64 msz,
                                   const cfs_id_t &gid, const cfs_id_t &eid, const cfs_id_t &ceid,
                                   const cfs_id_t &cgid)
{
    // The parts add up to 8 magic + 8 version and state + 16 sizes + 8 zero bytes + 64 ids = 104
    // bytes. Building them by hand, not from the struct, makes a change of field order or padding
    // show up as a failure.
    std::vector<ov_u8> b;
    b.insert(b.end(), magic, magic + 8);
    for (ov_u8 x : {3, 0, 0, 0, 1, 0, 0, 0})
        b.push_back(x);
    // Shifting puts the lowest byte first whatever the byte order of the host.
    for (ov_u64 v : {regsz, msz})
        for (int i = 0; i < 8; i++)
            b.push_back((ov_u8)(v >> (8 * i)));
    b.resize(b.size() + 8, 0);  // moff, pad
    for (const cfs_id_t *id : {&gid, &eid, &ceid, &cgid})
        b.insert(b.end(), id->id, id->id + 16);
    return b;
}

class BmapGolden : public BmapTest {};

TEST_F(BmapGolden, PartialTenMiBFileWithFourMiBRegions)
{
    std::string p = data_file("golden");
    void *h = nullptr;
    ASSERT_EQ(0, create(p, 10 << 20, 4 << 20, true, &h));

    std::vector<std::string> names = list_bmap_attrs(p);
    // Two headers and 16 maps of each type. The count also rules out duplicates, which the set
    // comparison below would hide.
    EXPECT_EQ(34u, names.size());
    std::set<std::string> want = {HV_BMAP_RMAPHDR_NAME, HV_BMAP_DMAPHDR_NAME};
    for (int i = 0; i < 16; i++) {
        want.insert(map_name(HV_BMAP_RMAP_NAME, i));
        want.insert(map_name(HV_BMAP_DMAP_NAME, i));
    }
    EXPECT_EQ(want, std::set<std::string>(names.begin(), names.end()));

    const ov_u8 partial[8] = {0x15, 0xd4, 0x24, 0xd5, 0xc2, 0xc4, 0x24, 0x04};
    const ov_u8 dmap[8] = {0x50, 0x41, 0x4d, 0x44, 0x2d, 0x53, 0x42, 0x4f};
    // The ceid is id 4 and the cgid id 3, and the header stores the ceid first, so swapped cloud
    // ids would be noticed.
    cfs_id_t g = make_id(1), e = make_id(2), cg = make_id(3), ce = make_id(4);
    EXPECT_EQ(expected_header(partial, 4 << 20, 10 << 20, g, e, ce, cg),
              get_attr(p, HV_BMAP_RMAPHDR_NAME));
    EXPECT_EQ(expected_header(dmap, 4 << 20, 10 << 20, g, e, ce, cg),
              get_attr(p, HV_BMAP_DMAPHDR_NAME));
    // All 16 maps are written in full at creation, though 10 MiB in 4 MiB regions uses just three
    // bits of map 0.
    for (int i = 0; i < 16; i++)
        for (const char *base : {HV_BMAP_RMAP_NAME, HV_BMAP_DMAP_NAME})
            EXPECT_EQ(std::vector<ov_u8>(8192, 0), get_attr(p, map_name(base, i).c_str()))
                << base << i;
    hv_bmap_put_bcentry(h);

    // The same bytes as the attr package's tool sees them.
    std::string cmd = "getfattr -d -m - -e hex '" + p + "' 2>/dev/null";
    // pclose as deleter closes the pipe also when an ASSERT leaves the test early.
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(cmd.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof(buf), pipe.get()))
        out.append(buf, n);
    // The sizes appear lowest byte first: 4 MiB is 0x400000 and prints as 0000400000000000, 10 MiB
    // is 0xa00000 and prints as 0000a00000000000.
    EXPECT_NE(std::string::npos,
              out.find("user.orvane.hv.bmap.rmaphdr=0x15d424d5c2c424040300000001000000"
                       "0000400000000000"
                       "0000a00000000000"))
        << out.substr(0, 600);
    EXPECT_NE(std::string::npos, out.find("user.orvane.hv.bmap.dmaphdr=0x50414d442d53424f"));
}

TEST_F(BmapGolden, FullFileMagicAndEightMiBRegions)
{
    std::string p = data_file("full8");
    void *h = nullptr;
    ASSERT_EQ(0, create(p, 1, 8 << 20, false, &h));
    // 8 MiB regions use 8 maps of each type, so 2 + 8 + 8 attributes.
    EXPECT_EQ(18u, list_bmap_attrs(p).size());
    std::vector<ov_u8> r = get_attr(p, HV_BMAP_RMAPHDR_NAME);
    // Must stop the test on a mismatch, because the next lines read eight bytes from the start of
    // r.
    ASSERT_EQ(104u, r.size());
    const ov_u8 full[8] = {0x50, 0x41, 0x4d, 0x52, 0x2d, 0x53, 0x42, 0x4f};
    EXPECT_EQ(std::vector<ov_u8>(full, full + 8), std::vector<ov_u8>(r.begin(), r.begin() + 8));
    hv_bmap_put_bcentry(h);
}

}  // namespace
