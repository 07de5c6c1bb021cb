// Marking and asking the region bitmaps of a cached file through its handle:
// set and clear resident and dirty regions, list them, find runs and gaps,
// check a range, copy all maps out. Byte ranges are widened to whole regions.
//
// Lock order as in hv_bmap_int.h: the file (bucket shared, header shared),
// then the maps of the range in ascending index, the RMAP map of an index
// before its DMAP map; updates take maps exclusively, queries shared.
#pragma once

#include "hv_bmap.h"
#include "ov_types.h"

typedef struct hv_bmrange {
    ov_off bmr_off;
    ov_size bmr_len;  // 0: empty
} hv_bmrange_t;

typedef struct hv_bmrarray {
    hv_bmrange_t *bmra_arr;
    ov_u32 bmra_cap;  // starts at 4, doubles
    ov_u32 bmra_cnt;
} hv_bmrarray_t;

// A flat copy of all maps of a file: every RMAP map, then every DMAP map.
typedef struct hv_bcache {
    ov_s32 hvb_rshift;
    ov_s32 hvb_size;
    bool hvb_partial;
    ov_u8 *hvb_maps;  // the caller's; freed with ov_free
} hv_bcache_t;

typedef int (*hv_bmap_vfunc_t)(void *hdl, ov_off off, ov_size len, bool stype, bool set,
                               int *resultp);

// Range arrays.
hv_bmrarray_t *hv_bmrarray_init(void);
int hv_bmrarray_add_range(hv_bmrarray_t *arr, ov_off off, ov_size len, bool coalesce);
int hv_bmrarray_do_add_range(hv_bmrarray_t *arr, ov_off off, ov_size len, ov_size max_len);
void hv_bmrarray_deinit(hv_bmrarray_t *arr);

// Updates.
int hv_bmap_do_update_region(void *hdl, bool update, ov_off off, ov_size len, int maptyp);
int hv_bmap_set_rregion(void *hdl, ov_off off, ov_size len);
int hv_bmap_reset_rregion(void *hdl, ov_off off, ov_size len);
int hv_bmap_set_dregion(void *hdl, ov_off off, ov_size len);
int hv_bmap_reset_dregion(void *hdl, ov_off off, ov_size len);
int hv_bmap_set_rregions(void *hdl, const char *smbtfpath, const hv_bmrarray_t *rarray);

// Lists: *rangesp receives a new array owned by the caller.
int hv_bmap_do_get_regions(void *hdl, ov_off off, ov_size len, ov_size max_len,
                           hv_bmrarray_t **rangesp, int maptyp);
int hv_bmap_get_all_rregions(void *hdl, hv_bmrarray_t **rarrayp);
int hv_bmap_get_rregions(void *hdl, ov_off off, ov_size len, hv_bmrarray_t **rarrayp);
int hv_bmap_get_contig_rregions(void *hdl, ov_off off, ov_size len, ov_size max_len,
                                hv_bmrarray_t **rarrayp);
int hv_bmap_get_all_dregions(void *hdl, hv_bmrarray_t **rarrayp);
int hv_bmap_get_dregions(void *hdl, ov_off off, ov_size len, hv_bmrarray_t **rarrayp);
int hv_bmap_get_contig_dregions(void *hdl, ov_off off, ov_size len, ov_size max_len,
                                hv_bmrarray_t **rarrayp);

// The first run of set regions at or after off.
int hv_bmap_do_get_contig_regions(void *hdl, ov_off off, hv_bmrange_t *rangep, int maptyp);
int hv_bmap_get_contig_rregion(void *hdl, ov_off off, hv_bmrange_t *rangep);
int hv_bmap_get_contig_dregion(void *hdl, ov_off off, hv_bmrange_t *rangep);

// Checks: *resultp is 1 when every region bit of the range equals set.
int hv_bmap_do_validate_region(void *hdl, ov_off off, ov_size len, bool stype, bool set,
                               int *resultp, int maptyp);
int hv_bmap_validate_rregion(void *hdl, ov_off off, ov_size len, bool stype, bool set,
                             int *resultp);
int hv_bmap_validate_dregion(void *hdl, ov_off off, ov_size len, bool stype, bool set,
                             int *resultp);

// Appends the not-resident byte ranges of [soff, eoff] (both inclusive).
int hv_bmap_get_unset_rranges(void *hdl, ov_off soff, ov_off eoff, hv_bmrarray_t *rarray);
int hv_bmap_copy_maps(void *hdl, hv_bcache_t *bcache);

// Getters.
int hv_bmap_get_file_sz(void *hdl, ov_u64 *fsz);
int hv_bmap_get_region_sz(void *hdl, ov_u64 *regsz);
int hv_bmap_file_getconfig(void *hdl, hv_bmcfg_t *config);
int hv_bmap_file_partial_v2(void *hdl, bool *partial);
int hv_bmap_file_partial(const char *fpath, const cfs_id_t *src_eid, bool *partial);
// The handle's cloud identifiers, copied under its identity lock.
cfs_id_t hv_bmap_get_cgid_from_hdl(void *hdl);
cfs_id_t hv_bmap_get_ceid_from_hdl(void *hdl);
// Copies the handle's clone-source group and entry ids out (each pointer
// optional).
void hv_get_bmid_from_bmaphdl(void *hdl, cfs_id_t *gid, cfs_id_t *eid);
