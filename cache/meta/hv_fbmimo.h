// The change records as the metadata cache reaches them. Their operations
// belong to the folder lists (cache/ns/hv_mimo.h), a room above this one;
// the record's type is the core's (hv_mimo_types.h). The cache still drops
// the records that no longer matter before it releases or evicts a folder
// (hv_fbuf.cc, hv_evict.cc), and the upkeep asks whether a folder is named
// by a pending move (hv_orphan.cc) or waits on a later transaction
// (hv_stale.cc). It reaches them through this table: the folder lists'
// hv_ns_meta_mimo_ops, which the engine room installs as the program loads,
// before any thread runs (cache/engine/hv_seams.cc).
#pragma once

#include "hv_mimo_types.h"
#include "ov_types.h"

struct hv_fbuf;

typedef struct hv_meta_mimoops {
    // hv_purge_mimo_refresh, hv_purge_mimo_postpush_err,
    // hv_purge_mimo_historic_lns (the folder held).
    ov_u32 (*mm_purge_refresh)(struct hv_fbuf *fb, ov_u64 dropto);
    ov_u32 (*mm_purge_postpush_err)(struct hv_fbuf *fb);
    ov_u32 (*mm_purge_historic_lns)(struct hv_fbuf *fb);
    // hv_mimo_find_mvin_byid, hv_mimo_find_mvout_byid,
    // hv_mimo_find_next_difftxid (read only, the folder held).
    hv_mimo_t *(*mm_find_mvin_byid)(struct hv_fbuf *fb, const cfs_id_t *id, ov_u64 bound);
    hv_mimo_t *(*mm_find_mvout_byid)(struct hv_fbuf *fb, const cfs_id_t *id, ov_u64 bound);
    hv_mimo_t *(*mm_find_next_difftxid)(struct hv_fbuf *fb, hv_mimo_t *m);
} hv_meta_mimoops_t;

// Null only in a program without the engine room.
extern const hv_meta_mimoops_t *hv_meta_mimo_ops;
// The table; empty, the caller stops with an assertion (a program linked
// without the engine room), rather than the cache keeping records it should
// drop.
const hv_meta_mimoops_t &hv_meta_mimo(void);
