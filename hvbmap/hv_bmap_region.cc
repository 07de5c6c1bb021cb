// Region updates and queries over the maps of a cached file.
#include "hv_bmap_region.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "hv_bmap_int.h"
#include "ov_logging_common.h"
#include "ov_platform.h"
#include "ov_sys.h"

namespace {

// One entry of a range's byte list: a whole map (midx -1), or one byte of a
// map with the mask of its region bits inside the range.
struct GsByte {
    ov_s16 fidx;  // map index; -1: unused entry
    ov_s16 midx;  // byte inside the map; -1: the whole map
    ov_u8 val;
};

// Indexed by region number & 7, so the lowest region of a byte is its least significant bit:
// region 10 is bit 2 of byte 1.
const ov_u8 bm_bytes[9] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0xff};
// Holds the pattern that a whole map is compared with. Each user fills it again before its loop,
// because an earlier check on the same thread may have left the opposite pattern. Being per
// thread, it needs no lock and no large buffer on the stack.
thread_local ov_u8 tls_cmpbuf[HV_BMAP_MAPSZ];

// Negative, so it cannot be mistaken for one of the errno values that the same function returns.
// The two single-run wrappers turn it into 0 for their callers.
constexpr int kEndOfRun = -1;  // internal: a run ended

ov_u64 round_up(ov_u64 v, const hv_bmcfg_t &cfg)
{
    // Adding the mask pushes a partly used region over the next boundary, and the low bits are
    // then cleared. With 64K regions 100K becomes 128K, while 128K stays 128K.
    return (v + cfg.cfg_regmask) & ~cfg.cfg_regmask;
}

// Splits [soff, eoff), both already on region boundaries, into entries that are handled one byte
// or one whole map at a time. Regions 5 to 17 (eoff at region 18) give three entries: byte 0 with
// mask 0xe0, byte 1 with 0xff and byte 2 with 0x03.
int build_gsbytes(ov_u64 soff, ov_u64 eoff, const hv_bmcfg_t &cfg, std::vector<GsByte> &out)
{
    ov_s32 sbit = (ov_s32)(soff >> cfg.cfg_regshift), ebit = (ov_s32)(eoff >> cfg.cfg_regshift);
    // One entry for each byte the range touches; ebit - 1 is the last region inside it. For
    // regions 5 to 17 this is (17 >> 3) - (5 >> 3) + 1 = 3.
    ov_s32 count = ((ebit - 1) >> 3) - (sbit >> 3) + 1;
    try {
        // The count is an upper bound, because a whole map takes one entry in place of its 8192
        // bytes. Entries left over keep fidx -1, which every loop over the list has to skip.
        out.assign(count > 0 ? count : 0, GsByte{-1, -1, 0});
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    size_t cur = 0;
    for (ov_s32 i = sbit; i < ebit;) {
        // Moves on at each byte boundary but the first, so that the single bits of one byte gather
        // in one entry. A step of 8 or 65536 also lands on a byte boundary, so the same test
        // serves all three branches.
        if (i != sbit && (i & 7) == 0)
            cur++;
        GsByte &e = out[cur];
        // A map is taken whole only if it begins here and its last region, i + 65535, is still
        // below ebit. With ebit 65535 the map is listed byte by byte instead.
        if ((i & 0xffff) == 0 && i + 65535 < ebit) {
            e = {(ov_s16)(i >> 16), -1, 0xff};
            i += 65536;
        } else if ((i & 7) == 0 && i + 7 < ebit) {
            e = {(ov_s16)(i >> 16), (ov_s16)((i & 0xffff) >> 3), 0xff};
            i += 8;
        } else {
            e.fidx = (ov_s16)(i >> 16);
            e.midx = (ov_s16)((i & 0xffff) >> 3);
            // Only this branch adds to val, which starts at 0; the other two replace the entry.
            e.val |= bm_bytes[i & 7];
            i += 1;
        }
    }
    return 0;
}

// A cached file held with its bucket and header locks (shared), and the maps
// of a range taken in one mode.
class Held {
public:
    // The early returns in the functions below rely on this to give back the maps and then the
    // file.
    ~Held() { release(); }
    // 0, ENOENT when the handle's file is not cached.
    int file(void *hdl)
    {
        f_ = hv_bmap_get_file(hdl, HV_BMAP_LK_SHARED, __FILE_NAME__, __LINE__);
        return f_ ? 0 : ENOENT;
    }
    hv_bmcfile_t *f() const { return f_; }
    // Points into the cached file, so it is valid only while the file is held. Functions that go
    // on to call maps() copy the configuration, because a failed load releases the file.
    const hv_bmcfg_t &cfg() const { return f_->bmc_hdr.hdr_cfg; }
    ov_u64 covered() const { return f_->bmc_hdr.hdr_rxattr.bmrx_msz; }
    const char *path() const { return f_->bmc_hdl->hdl_fpath; }

    // Takes the maps [smidx, emidx], loading the ones not in memory (which
    // needs the header lock exclusively, so everything taken is let go and
    // the range starts over). On a failed load the file is released too.
    int maps(int maptyp, int mode, int smidx, int emidx)
        NO_THREAD_SAFETY_ANALYSIS  // drops and retakes the header hold of the file it carries
    {
        smidx_ = smidx;
        for (;;) {
            int missing = -1;
            for (int i = smidx; i <= emidx; i++) {
                hv_bmcmap_t *m = hv_bmap_get_map(f_, maptyp, i, mode, __FILE_NAME__, __LINE__);
                if (!m) {
                    missing = i;
                    break;
                }
                // Stored in ascending order starting at smidx, which lets map() find an entry by
                // subtraction.
                maps_.push_back(m);
            }
            if (missing < 0)
                return 0;
            // The maps go back before the header lock does, so that nothing is held under that
            // lock while the loader takes it exclusively.
            drop_maps();
            ov_rwunlock(&f_->bmc_hdr.hdr_lk);
            // Asks for everything from the first missing map to the end of the range, so that
            // several missing maps need not cost one restart each.
            int err = hv_bmap_cache_maps(f_, missing, emidx);
            // Retaken even when the load failed, because release() hands the file back with the
            // shared header hold in place.
            ov_rwlock_shared(&f_->bmc_hdr.hdr_lk);
            if (err) {
                // Logged before release(), since path() reads through the held file.
                OV_ERROR(err, "Failed to cache bitmaps [%d, %d] of %s", missing, emidx, path());
                release();
                return err;
            }
        }
    }
    // The index must lie in the range last given to maps(). With smidx 2, map 3 is maps_[1].
    hv_bmcmap_t *map(int idx) const { return maps_[idx - smidx_]; }
    const std::vector<hv_bmcmap_t *> &all() const { return maps_; }
    // For maps that were already put back one by one: drops the pointers without a second put.
    void forget_maps() { maps_.clear(); }
    void drop_maps()
    {
        for (hv_bmcmap_t *m : maps_)
            hv_bmap_put_map_noflush(m);
        maps_.clear();
    }
    // Leaves f_ null and the list empty, so a further call, such as the destructor after a failed
    // maps(), does nothing.
    void release()
    {
        drop_maps();
        if (f_)
            hv_bmap_put_file(f_);
        f_ = nullptr;
    }

private:
    hv_bmcfile_t *f_ = nullptr;
    std::vector<hv_bmcmap_t *> maps_;
    int smidx_ = 0;
};

const char *maptyp_name(int maptyp) { return maptyp == HV_BMAP_RMAP ? "RMAP" : "DMAP"; }

}  // namespace

// ---- range arrays ----

hv_bmrarray_t *hv_bmrarray_init(void)
{
    auto *a = (hv_bmrarray_t *)calloc(1, sizeof(hv_bmrarray_t));
    if (!a)
        return nullptr;
    a->bmra_arr = (hv_bmrange_t *)calloc(4, sizeof(hv_bmrange_t));
    if (!a->bmra_arr) {
        free(a);
        return nullptr;
    }
    a->bmra_cap = 4;
    return a;
}

// Appends a range, or lengthens the last one when it ends exactly at off and the sum stays within
// max_len; max_len 0 turns merging off. With 64K regions and max_len 128K, regions 0, 1 and 2
// become {0, 128K} and {128K, 64K}. Only the last entry is compared, so merging depends on ranges
// arriving in ascending order.
int hv_bmrarray_do_add_range(hv_bmrarray_t *arr, ov_off off, ov_size len, ov_size max_len)
{
    if (arr->bmra_cnt == arr->bmra_cap) {
        auto *bigger = (hv_bmrange_t *)calloc((size_t)arr->bmra_cap * 2, sizeof(hv_bmrange_t));
        // The old array is still in place here, so running out of memory leaves the caller's list
        // as it was.
        if (!bigger)
            return ENOMEM;
        memcpy(bigger, arr->bmra_arr, arr->bmra_cnt * sizeof(hv_bmrange_t));
        free(arr->bmra_arr);
        arr->bmra_arr = bigger;
        arr->bmra_cap *= 2;
    }
    if (max_len && arr->bmra_cnt) {
        hv_bmrange_t &last = arr->bmra_arr[arr->bmra_cnt - 1];
        if (last.bmr_off + last.bmr_len == off && last.bmr_len + len <= max_len) {
            last.bmr_len += len;
            return 0;
        }
    }
    arr->bmra_arr[arr->bmra_cnt++] = {off, len};
    return 0;
}

int hv_bmrarray_add_range(hv_bmrarray_t *arr, ov_off off, ov_size len, bool coalesce)
{
    // Coalescing is merging with a cap of HV_BMAP_MAX_FSZ; without it each call adds its own
    // entry.
    return hv_bmrarray_do_add_range(arr, off, len, coalesce ? HV_BMAP_MAX_FSZ : 0);
}

void hv_bmrarray_deinit(hv_bmrarray_t *arr)
{
    if (!arr)
        return;
    free(arr->bmra_arr);
    free(arr);
}

// ---- updates ----

int hv_bmap_do_update_region(void *hdl, bool update, ov_off off, ov_size len, int maptyp)
{
    if (!hdl)
        return EINVAL;
    Held h;
    if (h.file(hdl))
        return ENOENT;
    const hv_bmcfg_t cfg = h.cfg();
    // Rounded up so that a range may run to the end of a partly used last region: 100K covered
    // with 64K regions accepts ranges up to 128K.
    const ov_u64 limit = round_up(h.covered(), cfg);
    // A file with no covered bytes has no regions to change, so this succeeds before off and len
    // are looked at.
    if (h.covered() == 0)
        return 0;
    if (off == 0 && len == 0)
        len = limit;
    if (off > limit || off + len > limit)
        return E2BIG;
    // The start goes down and the end goes up. With 64K regions, 10 bytes at 70K become [64K,
    // 128K), and a clear drops the bit of that whole region.
    ov_u64 soff = off & ~cfg.cfg_regmask, eoff = round_up(off + len, cfg);
    if (eoff <= soff)
        return 0;
    // eoff is exclusive. Using eoff - 1 keeps a range that ends on a map boundary from taking the
    // next map as well.
    int smidx = (int)(soff >> cfg.cfg_partshift), emidx = (int)((eoff - 1) >> cfg.cfg_partshift);
    std::vector<GsByte> bytes;
    // Built before any map is locked, so a failed allocation returns with no map taken.
    int rc = build_gsbytes(soff, eoff, cfg, bytes);
    if (rc)
        return rc;
    if ((rc = h.maps(maptyp, HV_BMAP_LK_EXCL, smidx, emidx)) != 0)
        return rc;
    for (const GsByte &e : bytes) {
        if (e.fidx < 0)
            continue;
        ov_u8 *bits = h.map(e.fidx)->map_core.bp_bits;
        if (e.midx < 0)
            memset(bits, update ? 0xff : 0, HV_BMAP_MAPSZ);
        else if (update)
            bits[e.midx] |= e.val;
        else
            bits[e.midx] &= (ov_u8)~e.val;
    }
    // Each map in [smidx, emidx] holds at least one region of the range, so all of them are
    // marked, before the first one is written.
    for (hv_bmcmap_t *m : h.all())
        hv_bmap_mark_dirty(m);
    // Each touched map is written before the call returns; a failed write
    // leaves the map marked changed for the next flush, and the caller is
    // told: a dirty bit that never reaches the disk is a lost change.
    int first_err = 0;
    for (hv_bmcmap_t *m : h.all()) {
        // Read while the map is still held, for the log line that follows the put.
        int idx = (int)m->map_idx;
        int err = hv_bmap_put_map(m, false, __FILE_NAME__, __LINE__);
        if (err) {
            OV_ERROR(err, "Failed to flush %s: %d of file %s to disk", maptyp_name(maptyp), idx,
                     h.path());
            // The loop goes on after a failure so that the other maps are still written and put
            // back; the caller gets the first error.
            if (!first_err)
                first_err = err;
        }
    }
    // The puts above already ended the hold on each map. Without this the destructor would put
    // them a second time.
    h.forget_maps();
    return first_err;
}

int hv_bmap_set_rregion(void *hdl, ov_off off, ov_size len)
{
    return hv_bmap_do_update_region(hdl, true, off, len, HV_BMAP_RMAP);
}
int hv_bmap_reset_rregion(void *hdl, ov_off off, ov_size len)
{
    return hv_bmap_do_update_region(hdl, false, off, len, HV_BMAP_RMAP);
}
int hv_bmap_set_dregion(void *hdl, ov_off off, ov_size len)
{
    return hv_bmap_do_update_region(hdl, true, off, len, HV_BMAP_DMAP);
}
int hv_bmap_reset_dregion(void *hdl, ov_off off, ov_size len)
{
    return hv_bmap_do_update_region(hdl, false, off, len, HV_BMAP_DMAP);
}

int hv_bmap_set_rregions(void *hdl, const char *smbtfpath, const hv_bmrarray_t *rarray)
{
    {
        // This hold only checks that the file is cached, so that an uncached file gives ENOENT
        // even with an empty list. Its scope ends before hv_bmap_set_rregion takes locks of its
        // own.
        Held h;
        if (!hdl || h.file(hdl))
            return ENOENT;
    }
    if (!rarray || rarray->bmra_cnt == 0)
        return 0;
    hv_bmrarray_t *merged = hv_bmrarray_init();
    if (!merged)
        return ENOMEM;
    int rc = 0;
    for (ov_u32 i = 0; i < rarray->bmra_cnt && rc == 0; i++) {
        const hv_bmrange_t &r = rarray->bmra_arr[i];
        // Each update writes its maps out, so joining neighbours saves writes: {0, 64K} and {64K,
        // 64K} become one call for {0, 128K}. Only entries that follow each other in the list are
        // joined.
        if (merged->bmra_cnt) {
            hv_bmrange_t &last = merged->bmra_arr[merged->bmra_cnt - 1];
            if (last.bmr_off + last.bmr_len == r.bmr_off) {
                last.bmr_len += r.bmr_len;
                continue;
            }
        }
        rc = hv_bmrarray_do_add_range(merged, r.bmr_off, r.bmr_len, 0);
    }
    // Stops at the first failure; ranges set before it stay set.
    for (ov_u32 i = 0; i < merged->bmra_cnt && rc == 0; i++) {
        const hv_bmrange_t &r = merged->bmra_arr[i];
        rc = hv_bmap_set_rregion(hdl, r.bmr_off, r.bmr_len);
        if (rc)
            OV_ERROR(rc, "Failed to set bit for range: %llu-%zd in file:%s",
                     (unsigned long long)r.bmr_off, (ssize_t)r.bmr_len, smbtfpath);
    }
    hv_bmrarray_deinit(merged);
    return rc;
}

// ---- lists ----

int hv_bmap_do_get_regions(void *hdl, ov_off off, ov_size len, ov_size max_len,
                           hv_bmrarray_t **rangesp, int maptyp)
{
    *rangesp = nullptr;
    if (!hdl)
        return EINVAL;
    Held h;
    if (h.file(hdl))
        return ENOENT;
    const hv_bmcfg_t cfg = h.cfg();
    // The limit here is the covered size itself, not rounded up as for updates. With 100K covered,
    // asking for [0, 128K) gives E2BIG.
    const ov_u64 msz = h.covered();
    if (off == 0 && len == 0)
        len = msz;
    if (off > msz || off + len > msz)
        return E2BIG;
    hv_bmrarray_t *arr = hv_bmrarray_init();
    if (!arr)
        return ENOMEM;
    ov_u64 soff = off & ~cfg.cfg_regmask, eoff = round_up(off + len, cfg);
    // An empty range still gives the caller an array, with no entries, which has to be freed like
    // any other.
    if (msz == 0 || eoff <= soff) {
        *rangesp = arr;
        return 0;
    }
    int smidx = (int)(soff >> cfg.cfg_partshift), emidx = (int)((eoff - 1) >> cfg.cfg_partshift);
    std::vector<GsByte> bytes;
    int rc = build_gsbytes(soff, eoff, cfg, bytes);
    if (rc == 0)
        rc = h.maps(maptyp, HV_BMAP_LK_SHARED, smidx, emidx);
    if (rc) {
        hv_bmrarray_deinit(arr);
        return rc;
    }
    // Turns a bit position back into a byte offset. With region shift 16 and map shift 32, bit 3
    // of byte 2 in map 1 is 4G + 19 * 64K. The length is a full region, even for a last region
    // that the file only partly fills.
    auto add_bit = [&](int fidx, int byte, int bit) {
        ov_u64 o =
            ((ov_u64)fidx << cfg.cfg_partshift) + ((ov_u64)(byte * 8 + bit) << cfg.cfg_regshift);
        return hv_bmrarray_do_add_range(arr, o, cfg.cfg_regsz, max_len);
    };
    for (const GsByte &e : bytes) {
        if (e.fidx < 0 || rc)
            continue;
        const ov_u8 *bits = h.map(e.fidx)->map_core.bp_bits;
        // A whole map is scanned as all its bytes with mask 0xff and a single byte as a span of
        // one, so one loop serves both kinds of entry.
        int from = e.midx < 0 ? 0 : e.midx, to = e.midx < 0 ? (int)HV_BMAP_MAPSZ : e.midx + 1;
        ov_u8 mask = e.midx < 0 ? 0xff : e.val;
        for (int b = from; b < to && rc == 0; b++) {
            ov_u8 v = bits[b] & mask;
            // Testing v first skips a byte with no wanted bits at once.
            for (int bit = 0; v && bit < 8 && rc == 0; bit++)
                if (v & (1u << bit))
                    rc = add_bit(e.fidx, b, bit);
        }
    }
    if (rc) {
        hv_bmrarray_deinit(arr);
        return rc;
    }
    *rangesp = arr;
    return 0;
}

int hv_bmap_get_all_rregions(void *hdl, hv_bmrarray_t **rarrayp)
{
    // Zero off and len select the whole file, and max_len 0 gives one entry for each set region.
    return hv_bmap_do_get_regions(hdl, 0, 0, 0, rarrayp, HV_BMAP_RMAP);
}
int hv_bmap_get_rregions(void *hdl, ov_off off, ov_size len, hv_bmrarray_t **rarrayp)
{
    return hv_bmap_do_get_regions(hdl, off, len, 0, rarrayp, HV_BMAP_RMAP);
}
int hv_bmap_get_contig_rregions(void *hdl, ov_off off, ov_size len, ov_size max_len,
                                hv_bmrarray_t **rarrayp)
{
    return hv_bmap_do_get_regions(hdl, off, len, max_len, rarrayp, HV_BMAP_RMAP);
}
int hv_bmap_get_all_dregions(void *hdl, hv_bmrarray_t **rarrayp)
{
    return hv_bmap_do_get_regions(hdl, 0, 0, 0, rarrayp, HV_BMAP_DMAP);
}
int hv_bmap_get_dregions(void *hdl, ov_off off, ov_size len, hv_bmrarray_t **rarrayp)
{
    return hv_bmap_do_get_regions(hdl, off, len, 0, rarrayp, HV_BMAP_DMAP);
}
int hv_bmap_get_contig_dregions(void *hdl, ov_off off, ov_size len, ov_size max_len,
                                hv_bmrarray_t **rarrayp)
{
    return hv_bmap_do_get_regions(hdl, off, len, max_len, rarrayp, HV_BMAP_DMAP);
}

// ---- runs ----

int hv_bmap_do_get_contig_regions(void *hdl, ov_off off, hv_bmrange_t *rangep, int maptyp)
{
    if (!hdl || !rangep)
        return EINVAL;
    Held h;
    if (h.file(hdl))
        return ENOENT;
    const hv_bmcfg_t cfg = h.cfg();
    const ov_u64 msz = h.covered();
    // Returns without writing *rangep; the wrappers have already emptied it.
    if (msz == 0)
        return 0;
    if (off >= msz)
        return E2BIG;
    // Rounding the start down means a run can begin before off: with region 1 set and off at 70K,
    // bmr_off is 64K. The end is the end of the file, so the maps from off onwards are all taken,
    // even if the run turns out short.
    ov_u64 soff = off & ~cfg.cfg_regmask, eoff = round_up(msz, cfg);
    int smidx = (int)(soff >> cfg.cfg_partshift), emidx = (int)((eoff - 1) >> cfg.cfg_partshift);
    std::vector<GsByte> bytes;
    int rc = build_gsbytes(soff, eoff, cfg, bytes);
    if (rc == 0)
        rc = h.maps(maptyp, HV_BMAP_LK_SHARED, smidx, emidx);
    if (rc)
        return rc;

    hv_bmrange_t run{0, 0};
    // The first regions added fix the start and later ones only lengthen the run. This holds
    // because the scan stops at the first clear region after the run began.
    auto add = [&](ov_u64 region, ov_u64 nregions) {
        if (run.bmr_len == 0)
            run.bmr_off = region << cfg.cfg_regshift;
        run.bmr_len += nregions << cfg.cfg_regshift;
    };
    // Scans the bits of `mask` in one byte; false when the run ended.
    auto scan_byte = [&](ov_u64 first_region, ov_u8 value, ov_u8 mask) {
        if ((value & mask) == mask && mask == 0xff) {
            add(first_region, 8);
            return true;
        }
        // Bits outside the mask neither extend nor end the run, and clear bits before it are
        // passed over. For value 0x38 with mask 0xff, bits 3, 4 and 5 are added and bit 6 returns
        // false.
        for (int bit = 0; bit < 8; bit++) {
            if (!(mask & (1u << bit)))
                continue;
            if (value & (1u << bit))
                add(first_region + bit, 1);
            else if (run.bmr_len)
                return false;
        }
        return true;
    };
    memset(tls_cmpbuf, 0xff, sizeof(tls_cmpbuf));
    bool ended = false;
    for (const GsByte &e : bytes) {
        if (e.fidx < 0 || ended)
            continue;
        const ov_u8 *bits = h.map(e.fidx)->map_core.bp_bits;
        ov_u64 map_region = (ov_u64)e.fidx << HV_BMAP_MAP_REGSHIFT;
        if (e.midx < 0) {
            if (memcmp(bits, tls_cmpbuf, HV_BMAP_MAPSZ) == 0) {
                add(map_region, 1ULL << HV_BMAP_MAP_REGSHIFT);
                continue;
            }
            for (int b = 0; b < (int)HV_BMAP_MAPSZ && !ended; b++)
                ended = !scan_byte(map_region + (ov_u64)b * 8, bits[b], 0xff);
        } else {
            ended = !scan_byte(map_region + (ov_u64)e.midx * 8, bits[e.midx], e.val);
        }
    }
    *rangep = run;
    // 0 means that the scan reached the end of the file; the run may then be empty.
    return ended ? kEndOfRun : 0;
}

int hv_bmap_get_contig_rregion(void *hdl, ov_off off, hv_bmrange_t *rangep)
{
    if (!hdl || !rangep)
        return EINVAL;
    *rangep = {0, 0};
    int rc = hv_bmap_do_get_contig_regions(hdl, off, rangep, HV_BMAP_RMAP);
    // An offset at or past the covered size is reported as an empty range with 0. The dirty
    // counterpart passes E2BIG on instead.
    return (rc == kEndOfRun || rc == E2BIG) ? 0 : rc;
}

int hv_bmap_get_contig_dregion(void *hdl, ov_off off, hv_bmrange_t *rangep)
{
    if (!hdl || !rangep)
        return EINVAL;
    *rangep = {0, 0};
    int rc = hv_bmap_do_get_contig_regions(hdl, off, rangep, HV_BMAP_DMAP);
    return rc == kEndOfRun ? 0 : rc;
}

// ---- checks ----

int hv_bmap_do_validate_region(void *hdl, ov_off off, ov_size len, bool /*stype*/, bool set,
                               int *resultp, int maptyp)
{
    if (!hdl)
        return EINVAL;
    Held h;
    if (h.file(hdl))
        return ENOENT;
    const hv_bmcfg_t cfg = h.cfg();
    // With no regions, nothing can contradict the expected state, so the result is 1 whatever
    // range was asked for.
    if (h.covered() == 0) {
        if (resultp)
            *resultp = 1;
        return 0;
    }
    const ov_u64 limit = round_up(h.covered(), cfg);
    if (off == 0 && len == 0)
        len = limit;
    if (off > limit || off + len > limit)
        return E2BIG;
    ov_u64 soff = off & ~cfg.cfg_regmask, eoff = round_up(off + len, cfg);
    int result = 1;
    if (eoff > soff) {
        int smidx = (int)(soff >> cfg.cfg_partshift);
        int emidx = (int)((eoff - 1) >> cfg.cfg_partshift);
        std::vector<GsByte> bytes;
        int rc = build_gsbytes(soff, eoff, cfg, bytes);
        if (rc == 0)
            rc = h.maps(maptyp, HV_BMAP_LK_SHARED, smidx, emidx);
        if (rc)
            return rc;
        memset(tls_cmpbuf, set ? 0xff : 0, sizeof(tls_cmpbuf));
        const char *name = maptyp_name(maptyp);
        for (const GsByte &e : bytes) {
            if (e.fidx < 0)
                continue;
            const ov_u8 *bits = h.map(e.fidx)->map_core.bp_bits;
            if (e.midx < 0) {
                if (memcmp(bits, tls_cmpbuf, HV_BMAP_MAPSZ) != 0) {
                    if (set)
                        OV_DEBUG(1, "%s: %d of file %s expected to be all set", name, e.fidx,
                                 h.path());
                    else
                        OV_DEBUG(1, "%s: %d of file %s expected to be all clear", name, e.fidx,
                                 h.path());
                    // A mismatch is an answer and not an error: *resultp becomes 0 while the
                    // function still returns 0.
                    result = 0;
                    break;
                }
            } else if ((bits[e.midx] & e.val) != (set ? e.val : 0)) {
                // Only the masked bits count. With mask 0xe0 and set true, a map byte 0xf0 matches
                // and 0x60 does not.
                OV_DEBUG(1, "%s: %d of file %s bytenum: %d expected byte: %x byte in the map: %x",
                         name, e.fidx, h.path(), e.midx, e.val, bits[e.midx]);
                result = 0;
                break;
            }
        }
    }
    if (resultp)
        *resultp = result;
    return 0;
}

int hv_bmap_validate_rregion(void *hdl, ov_off off, ov_size len, bool stype, bool set, int *resultp)
{
    return hv_bmap_do_validate_region(hdl, off, len, stype, set, resultp, HV_BMAP_RMAP);
}

int hv_bmap_validate_dregion(void *hdl, ov_off off, ov_size len, bool stype, bool set, int *resultp)
{
    return hv_bmap_do_validate_region(hdl, off, len, stype, set, resultp, HV_BMAP_DMAP);
}

// ---- gaps ----

int hv_bmap_get_unset_rranges(void *hdl, ov_off soff, ov_off eoff, hv_bmrarray_t *rarray)
{
    ov_u64 msz, regsz;
    {
        // The hold ends with this scope because hv_bmap_get_contig_rregion takes the locks itself
        // for each run.
        Held h;
        if (!hdl || h.file(hdl))
            return ENOENT;
        msz = h.covered();
        regsz = h.cfg().cfg_regsz;
    }
    ov_u64 rounded = (msz + regsz - 1) & ~(regsz - 1);
    ov_u64 end = std::min<ov_u64>(eoff, rounded - 1);
    ov_u64 pos = soff;
    // Walks from run to run and adds what lies between. With 64K regions, a 256K file and only
    // region 1 set, the first pass adds {0, 64K} and moves pos to 128K; the second finds no run
    // and adds {128K, 128K}.
    while (pos <= end) {
        hv_bmrange_t run;
        int rc = hv_bmap_get_contig_rregion(hdl, pos, &run);
        if (rc)
            return rc;
        if (run.bmr_len && run.bmr_off <= pos && run.bmr_off + run.bmr_len - 1 >= end)
            return 0;
        // No set region is left up to end, so the rest is one gap. The + 1 is there because end is
        // inclusive.
        if (run.bmr_len == 0 || run.bmr_off > end)
            return hv_bmrarray_do_add_range(rarray, pos, end - pos + 1, 0);
        if (run.bmr_off > pos && (rc = hv_bmrarray_do_add_range(rarray, pos, run.bmr_off - pos, 0)))
            return rc;
        pos = run.bmr_off + run.bmr_len;
    }
    return 0;
}

// ---- flat copy ----

int hv_bmap_copy_maps(void *hdl, hv_bcache_t *bcache)
{
    // Cleared first so that each failing return leaves no buffer pointer behind.
    bcache->hvb_maps = nullptr;
    Held h;
    if (!hdl || h.file(hdl))
        return ENOENT;
    const hv_bmcfg_t cfg = h.cfg();
    const int nmaps = (int)cfg.cfg_nmxattr;
    // One bit for each region of a map, times the maps, twice for the two bitmaps. With shifts 32
    // and 16 and 3 maps that is 8192 * 3 * 2 = 49152 bytes.
    const ov_size size = ((ov_size)1 << (cfg.cfg_partshift - cfg.cfg_regshift - 3)) * nmaps * 2;
    auto *buf = (ov_u8 *)calloc(1, size);
    if (!buf)
        return ENOMEM;
    int rc = h.maps(HV_BMAP_RMAP, HV_BMAP_LK_SHARED, 0, nmaps - 1);
    if (rc == 0) {
        for (int i = 0; i < nmaps; i++)
            memcpy(buf + (size_t)i * HV_BMAP_MAPSZ, h.map(i)->map_core.bp_bits, HV_BMAP_MAPSZ);
        // maps() appends to the list and map() counts from its front, so the RMAP maps have to be
        // gone before the DMAP maps are taken.
        h.drop_maps();
        rc = h.maps(HV_BMAP_DMAP, HV_BMAP_LK_SHARED, 0, nmaps - 1);
    }
    if (rc == 0) {
        for (int i = 0; i < nmaps; i++)
            memcpy(buf + (size_t)(nmaps + i) * HV_BMAP_MAPSZ, h.map(i)->map_core.bp_bits,
                   HV_BMAP_MAPSZ);
        bcache->hvb_partial = h.f()->bmc_hdr.hdr_rxattr.bmrx_magic == HV_BMAP_MAGIC_RMAP_PARTIAL;
        bcache->hvb_maps = buf;
        bcache->hvb_size = (ov_s32)size;
        bcache->hvb_rshift = (ov_s32)cfg.cfg_regshift;
        return 0;
    }
    // A failed load has already been logged and has released the file, and path() may be used only
    // while f() is set.
    if (h.f())
        OV_ERROR(rc, "Failed to read bitmaps of %s", h.path());
    free(buf);
    bcache->hvb_size = 0;
    bcache->hvb_rshift = 0;
    return rc;
}

// ---- getters ----

namespace {

// Reads one value of the handle's cached file under its locks: ENOENT when
// the file is not cached, and then *out keeps the value it was given.
template <typename T, typename Get>
int read_cached(void *hdl, T *out, Get get)
{
    Held h;
    if (!hdl || h.file(hdl))
        return ENOENT;
    *out = get(h);
    return 0;
}

}  // namespace

int hv_bmap_get_file_sz(void *hdl, ov_u64 *fsz)
{
    *fsz = 0;
    return read_cached(hdl, fsz, [](const Held &h) { return h.covered(); });
}

int hv_bmap_get_region_sz(void *hdl, ov_u64 *regsz)
{
    *regsz = 0;
    return read_cached(hdl, regsz, [](const Held &h) { return h.cfg().cfg_regsz; });
}

int hv_bmap_file_getconfig(void *hdl, hv_bmcfg_t *config)
{
    if (!hdl || !config)
        return EINVAL;
    return read_cached(hdl, config, [](const Held &h) { return h.cfg(); });
}

int hv_bmap_file_partial_v2(void *hdl, bool *partial)
{
    *partial = false;
    return read_cached(hdl, partial, [](const Held &h) {
        return h.f()->bmc_hdr.hdr_rxattr.bmrx_magic == HV_BMAP_MAGIC_RMAP_PARTIAL;
    });
}

int hv_bmap_file_partial(const char *fpath, const cfs_id_t *src_eid, bool *partial)
{
    *partial = false;
    ov_statx_t st;
    if (ov_statx(-1, fpath, &st) != 0) {
        // Saved before logging, which may change errno.
        int err = errno;
        OV_ERROR(err, "statx() failed on %s while checking if the file is partial", fpath);
        return err;
    }
    void *hdl = nullptr;
    int rc = hv_bmap_get_bcentry(fpath, src_eid, st.st_ino, true, &hdl);
    // No bitmaps on the file means that it is not tracked, so *partial stays false and the call
    // succeeds.
    if (rc == ENOATTR)
        return 0;
    if (rc) {
        OV_ERROR(rc, "Failed to load bitmap of file:%s", fpath);
        return rc;
    }
    rc = hv_bmap_file_partial_v2(hdl, partial);
    // The entry is given back even if the question failed; that earlier error is the one returned.
    int prc = hv_bmap_put_bcentry(hdl);
    return rc ? rc : prc;
}

cfs_id_t hv_bmap_get_cgid_from_hdl(void *hdl)
{
    hv_bmid_t ids{};
    hv_bmap_hdl_snapshot(hdl, &ids, nullptr);
    return ids.bid_cgid;
}

cfs_id_t hv_bmap_get_ceid_from_hdl(void *hdl)
{
    hv_bmid_t ids{};
    hv_bmap_hdl_snapshot(hdl, &ids, nullptr);
    return ids.bid_ceid;
}

void hv_get_bmid_from_bmaphdl(void *hdl, cfs_id_t *gid, cfs_id_t *eid)
{
    const cfs_id_t g = hv_bmap_get_cgid_from_hdl(hdl);
    const cfs_id_t e = hv_bmap_get_ceid_from_hdl(hdl);
    hv_cfs_id_copy(gid, &g);
    hv_cfs_id_copy(eid, &e);
}
