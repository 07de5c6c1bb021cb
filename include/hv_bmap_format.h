// Region bitmaps in the extended attributes of a data file. Shared by the
// bitmap storage code, the bitmap cache and the test image writer.
//
// A data file that is cached region by region carries two bitmaps: the
// resident map (RMAP, a bit set when the region's bytes are present in the
// local file) and the dirty map (DMAP, a bit set when the region was changed
// locally and not yet uploaded). Each bitmap is one header attribute and a
// fixed number of map attributes, all set on the data file itself:
//
//   user.orvane.hv.bmap.rmaphdr      104 bytes  hv_bmrxattr_t
//   user.orvane.hv.bmap.dmaphdr      104 bytes  hv_bmdxattr_t
//   user.orvane.hv.bmap.rmap-N      8192 bytes  65536 region bits
//   user.orvane.hv.bmap.dmap-N      8192 bytes  65536 region bits
//
// N runs from 0 to the number of maps minus one, in decimal without leading
// zeros. Every map exists from creation on, zero-filled, whatever the file's
// size. Integers are little-endian. Region r (byte offset >> region shift)
// lives in map r >> 16, byte (r & 0xffff) >> 3, under mask 1 << (r & 7).
//
// The geometry (hv_bmcfg_t) is derived from the region size and never stored.
// A file without the RMAP header is not tracked and counts as fully present.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdio>

#include "hv_id.h"
#include "ov_types.h"

static_assert(std::endian::native == std::endian::little,
              "bitmap headers are stored as they lie in memory");

#define HV_BMAP_RMAPHDR_NAME "user.orvane.hv.bmap.rmaphdr"
#define HV_BMAP_DMAPHDR_NAME "user.orvane.hv.bmap.dmaphdr"
#define HV_BMAP_RMAP_NAME "user.orvane.hv.bmap.rmap"
#define HV_BMAP_DMAP_NAME "user.orvane.hv.bmap.dmap"
#define HV_BMAP_XATTR_NAMESZ 36  // buffer of an attribute name

// "OBS-RMAP" and "OBS-DMAP" read as big-endian numbers; the partial RMAP magic
// has no text. On disk: 50 41 4D 52 2D 53 42 4F, 15 D4 24 D5 C2 C4 24 04 and
// 50 41 4D 44 2D 53 42 4F.
#define HV_BMAP_MAGIC_RMAP 0x4f42532d524d4150ULL
#define HV_BMAP_MAGIC_RMAP_PARTIAL 0x0424C4C2D524D415ULL
#define HV_BMAP_MAGIC_DMAP 0x4f42532d444d4150ULL

#define HV_BMAP_VERSION 3  // every header is written with this version
#define HV_BMAP_MIN_VERSION 1
#define HV_BMAP_STATE_VALID 1

#define HV_BMAP_RMAP 1  // map types
#define HV_BMAP_DMAP 2

inline constexpr ov_size HV_BMAP_HDRSZ = 104;
inline constexpr ov_size HV_BMAP_MAPSZ = 8192;
inline constexpr ov_u32 HV_BMAP_MAP_REGSHIFT = 16;  // 65536 regions per map
inline constexpr ov_u32 HV_BMAP_MAX_NMAPS = 16;
inline constexpr ov_u64 HV_BMAP_MIN_REGSZ = 4096;
inline constexpr ov_u64 HV_BMAP_MAX_REGSZ = 0x800000;      // 8 MiB
inline constexpr ov_u64 HV_BMAP_DEFAULT_REGSZ = 0x400000;  // 4 MiB
inline constexpr ov_u32 HV_BMAP_MAX_FSHIFT = 42;           // 4 TiB
inline constexpr ov_u64 HV_BMAP_MAX_FSZ = 1ULL << HV_BMAP_MAX_FSHIFT;
static_assert(HV_BMAP_MAPSZ * 8 == (1u << HV_BMAP_MAP_REGSHIFT));

// RMAP header. The DMAP header has the same layout.
typedef struct hv_bmrxattr {
    ov_u64 bmrx_magic;
    ov_u32 bmrx_ver;
    ov_u32 bmrx_state;
    ov_u64 bmrx_regsz;  // region size in bytes
    ov_u64 bmrx_msz;    // covered size: the file size the bitmaps describe
    ov_u32 bmrx_moff;   // written as 0, never read
    ov_u32 bmrx_pad;
    cfs_id_t bmrx_gid;
    cfs_id_t bmrx_eid;
    cfs_id_t bmrx_ceid;  // cloud entry id comes before the cloud group id
    cfs_id_t bmrx_cgid;
} hv_bmrxattr_t;

typedef struct hv_bmdxattr {
    ov_u64 bmdx_magic;
    ov_u32 bmdx_ver;
    ov_u32 bmdx_state;
    ov_u64 bmdx_regsz;
    ov_u64 bmdx_msz;
    ov_u32 bmdx_moff;
    ov_u32 bmd_pad;
    cfs_id_t bmdx_gid;
    cfs_id_t bmdx_eid;
    cfs_id_t bmdx_ceid;
    cfs_id_t bmdx_cgid;
} hv_bmdxattr_t;

static_assert(sizeof(hv_bmrxattr_t) == HV_BMAP_HDRSZ);
static_assert(offsetof(hv_bmrxattr_t, bmrx_magic) == 0);
static_assert(offsetof(hv_bmrxattr_t, bmrx_ver) == 8);
static_assert(offsetof(hv_bmrxattr_t, bmrx_state) == 12);
static_assert(offsetof(hv_bmrxattr_t, bmrx_regsz) == 16);
static_assert(offsetof(hv_bmrxattr_t, bmrx_msz) == 24);
static_assert(offsetof(hv_bmrxattr_t, bmrx_moff) == 32);
static_assert(offsetof(hv_bmrxattr_t, bmrx_pad) == 36);
static_assert(offsetof(hv_bmrxattr_t, bmrx_gid) == 40);
static_assert(offsetof(hv_bmrxattr_t, bmrx_eid) == 56);
static_assert(offsetof(hv_bmrxattr_t, bmrx_ceid) == 72);
static_assert(offsetof(hv_bmrxattr_t, bmrx_cgid) == 88);

static_assert(sizeof(hv_bmdxattr_t) == HV_BMAP_HDRSZ);
static_assert(offsetof(hv_bmdxattr_t, bmdx_magic) == 0);
static_assert(offsetof(hv_bmdxattr_t, bmdx_ver) == 8);
static_assert(offsetof(hv_bmdxattr_t, bmdx_state) == 12);
static_assert(offsetof(hv_bmdxattr_t, bmdx_regsz) == 16);
static_assert(offsetof(hv_bmdxattr_t, bmdx_msz) == 24);
static_assert(offsetof(hv_bmdxattr_t, bmdx_moff) == 32);
static_assert(offsetof(hv_bmdxattr_t, bmd_pad) == 36);
static_assert(offsetof(hv_bmdxattr_t, bmdx_gid) == 40);
static_assert(offsetof(hv_bmdxattr_t, bmdx_eid) == 56);
static_assert(offsetof(hv_bmdxattr_t, bmdx_ceid) == 72);
static_assert(offsetof(hv_bmdxattr_t, bmdx_cgid) == 88);

// One map attribute.
typedef struct hv_bitmap {
    ov_u8 bp_bits[HV_BMAP_MAPSZ];
} hv_bitmap_t;
static_assert(sizeof(hv_bitmap_t) == HV_BMAP_MAPSZ);

// Geometry of one region size.
typedef struct hv_bmcfg {
    ov_u64 cfg_regsz;
    ov_u64 cfg_regmask;
    ov_u32 cfg_regshift;
    ov_u64 cfg_partsz;  // bytes one map spans
    ov_u64 cfg_partmask;
    ov_u32 cfg_partshift;
    ov_u64 cfg_maxfsz;  // largest covered size
    ov_u64 cfg_maxfmask;
    ov_u64 cfg_maxfshift;
    ov_u32 cfg_nmxattr;  // maps per bitmap
} hv_bmcfg_t;

// The requested size is rounded up to a multiple of 4096 and capped at 8 MiB.
// Only powers of two are ever stored; others get the shift of the largest
// power of two below them.
constexpr hv_bmcfg_t hv_bmap_cfg(ov_u64 regsz)
{
    hv_bmcfg_t c{};
    c.cfg_regsz = (regsz + HV_BMAP_MIN_REGSZ - 1) & ~(HV_BMAP_MIN_REGSZ - 1);
    if (c.cfg_regsz >= HV_BMAP_MAX_REGSZ)
        c.cfg_regsz = HV_BMAP_MAX_REGSZ;
    c.cfg_regmask = c.cfg_regsz - 1;
    c.cfg_regshift = c.cfg_regsz ? (ov_u32)(std::bit_width(c.cfg_regsz) - 1) : 0;
    c.cfg_partshift = c.cfg_regshift + HV_BMAP_MAP_REGSHIFT;
    c.cfg_partsz = 1ULL << c.cfg_partshift;
    c.cfg_partmask = c.cfg_partsz - 1;
    c.cfg_maxfshift = c.cfg_regshift > 22 ? HV_BMAP_MAX_FSHIFT : c.cfg_regshift + 20;
    c.cfg_maxfsz = 1ULL << c.cfg_maxfshift;
    c.cfg_maxfmask = c.cfg_maxfsz - 1;
    c.cfg_nmxattr = 1u << (c.cfg_maxfshift - c.cfg_partshift);
    return c;
}

static_assert(hv_bmap_cfg(4096).cfg_nmxattr == 16 && hv_bmap_cfg(4096).cfg_maxfsz == 1ULL << 32);
static_assert(hv_bmap_cfg(65536).cfg_partsz == 1ULL << 32);
static_assert(hv_bmap_cfg(HV_BMAP_DEFAULT_REGSZ).cfg_nmxattr == 16);
static_assert(hv_bmap_cfg(HV_BMAP_DEFAULT_REGSZ).cfg_maxfsz == HV_BMAP_MAX_FSZ);
static_assert(hv_bmap_cfg(HV_BMAP_MAX_REGSZ).cfg_nmxattr == 8);
static_assert(hv_bmap_cfg(HV_BMAP_MAX_REGSZ).cfg_partsz == 1ULL << 39);
static_assert(hv_bmap_cfg(5000).cfg_regsz == 8192);
static_assert(hv_bmap_cfg(12ULL << 20).cfg_regsz == HV_BMAP_MAX_REGSZ);

constexpr bool hv_bmap_regsz_valid(ov_u64 regsz)
{
    return regsz >= HV_BMAP_MIN_REGSZ && regsz <= HV_BMAP_MAX_REGSZ && std::has_single_bit(regsz);
}

// Where a region's bit lives.
typedef struct hv_bmap_bitpos {
    ov_u32 bpos_map;   // map index
    ov_u32 bpos_byte;  // byte inside the map
    ov_u8 bpos_mask;
} hv_bmap_bitpos_t;

constexpr hv_bmap_bitpos_t hv_bmap_region_pos(ov_u64 region)
{
    return hv_bmap_bitpos_t{(ov_u32)(region >> HV_BMAP_MAP_REGSHIFT),
                            (ov_u32)((region & 0xffff) >> 3), (ov_u8)(1u << (region & 7))};
}

static_assert(hv_bmap_region_pos(9).bpos_map == 0 && hv_bmap_region_pos(9).bpos_byte == 1 &&
              hv_bmap_region_pos(9).bpos_mask == 0x02);
static_assert(hv_bmap_region_pos(65536).bpos_map == 1 && hv_bmap_region_pos(65536).bpos_byte == 0 &&
              hv_bmap_region_pos(65536).bpos_mask == 0x01);

// Name of map `idx` of a bitmap whose base name is HV_BMAP_RMAP_NAME or
// HV_BMAP_DMAP_NAME; buf holds HV_BMAP_XATTR_NAMESZ bytes.
static inline char *hv_bmap_map_name(char *buf, const char *base, int idx)
{
    snprintf(buf, HV_BMAP_XATTR_NAMESZ, "%s-%d", base, idx);
    return buf;
}
static_assert(sizeof(HV_BMAP_RMAP_NAME "-15") <= HV_BMAP_XATTR_NAMESZ);
static_assert(sizeof(HV_BMAP_RMAPHDR_NAME) == 28);  // the longest name: 27 characters
