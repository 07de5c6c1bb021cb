// Inside the region-bitmap cache: the records, the lookups with their locks,
// and the storage layer that moves maps and headers to and from a data
// file's attributes. For the code of hvbmap (the cache, region updates and
// queries) and its tests; other callers use hv_bmap.h.
//
// Locks, in the order they are taken (never the other way round):
//   1. bucket lock bmc_rwlk        guards the bucket's ring and count, the
//                                  reference counts (with 2, see below), and
//                                  the keys (eid, inode) of its files
//   2. header lock hdr_lk          guards hdr_cfg, both header copies, the
//                                  map tables (a slot is filled only under
//                                  it held exclusively)
//   3. map locks map_lk            guard map_core, map_pio and map_nio; by
//                                  ascending index, the RMAP map of an index
//                                  before its DMAP map
//   4. handle identity lock        a leaf: held only to copy or change the
//      hdl_idlk                    handle's path and identifiers, with no
//                                  other lock taken under it
// Two bucket locks are held together only by hv_bmap_update_hdl, both
// exclusively, the lower address first. No thread holds the locks of two
// cached files at once.
//
// A reference count changes under its bucket lock held exclusively, or under
// the bucket lock held shared together with the header lock held exclusively
// (a cache hit); so an increment never meets the last decrement.
//
// The handle's path and identifiers change only with the bucket lock (both,
// for a new eid) and the header lock held exclusively, and hdl_idlk. Whoever
// holds the header lock in either mode, or hdl_idlk, may read them.
#pragma once

#include <atomic>

#include "hv_bmap.h"
#include "hv_bmap_format.h"
#include "ov_list.h"
#include "ov_lock.h"
#include "ov_types.h"

#define HV_BMAP_NBUCKETS 65536
// Buckets come in groups of this many, each made the first time a file is
// cached in one of its buckets: most starts of the engine, and every step of
// a recovery run, cache few files or none, and would otherwise set up (and
// tear down) 65536 locks.
#define HV_BMAP_GROUPSZ 256
#define HV_BMAP_NGROUPS (HV_BMAP_NBUCKETS / HV_BMAP_GROUPSZ)

// Modes of hv_bmap_get_file and hv_bmap_get_map.
#define HV_BMAP_LK_SHARED 1
#define HV_BMAP_LK_EXCL 2

struct hv_bmcfile;

// One map in memory.
typedef struct hv_bmcmap {
    struct hv_bmcfile *map_file;
    ov_u32 map_typ;    // HV_BMAP_RMAP or HV_BMAP_DMAP
    ov_u32 map_nio;    // successful writes
    ov_u32 map_pio;    // updates since the last successful write
    ov_u32 map_flags;  // none defined
    ov_u32 map_idx;
    ov_rwlock_t map_lk;
    hv_bitmap_t map_core;
} hv_bmcmap_t;

typedef struct hv_bmchdr {
    hv_bmcfg_t hdr_cfg;
    hv_bmrxattr_t hdr_rxattr;
    hv_bmdxattr_t hdr_dxattr;
    ov_rwlock_t hdr_lk;
    // Bit i: map i changed in memory and not yet written. Changed with atomic
    // OR and AND-NOT: updates of different maps under a shared header lock
    // share the word.
    std::atomic<ov_u64> hdr_rdirty;
    std::atomic<ov_u64> hdr_ddirty;
    // Null where a map is not in memory; the RMAP and DMAP map of an index are
    // in memory together or not at all. Slots from cfg_nmxattr on stay null.
    hv_bmcmap_t *hdr_rmaps[HV_BMAP_MAX_NMAPS];
    hv_bmcmap_t *hdr_dmaps[HV_BMAP_MAX_NMAPS];
} hv_bmchdr_t;

// The handle a caller holds.
typedef struct hv_bmhdl {
    char *hdl_fpath;  // owned
    hv_bmid_t hdl_id;
    ov_u64 hdl_ino;
    std::atomic<int> hdl_dfd;  // -1 when none
    ov_s32 hdl_refcnt;
    mutable ov_lock_t hdl_idlk;
} hv_bmhdl_t;

struct hv_bmcfile_bkt;

// One cached file. The cache owns it, its handle, the path and the maps.
typedef struct hv_bmcfile {
    ov_link bmc_ring;  // its bucket's ring; null links while in no bucket
    struct hv_bmcfile_bkt *bmc_bkt;
    hv_bmchdr_t bmc_hdr;
    hv_bmhdl_t *bmc_hdl;
} hv_bmcfile_t;

typedef struct hv_bmcfile_bkt {
    ov_list<hv_bmcfile_t, &hv_bmcfile_t::bmc_ring> bmc_ring GUARDED_BY(bmc_rwlk);
    ov_rwlock_t bmc_rwlk;
    ov_s32 bmc_count GUARDED_BY(bmc_rwlk);
} hv_bmcfile_bkt_t;

typedef struct hv_bmctx {
    // Null until made; then fixed until the cache is destroyed.
    std::atomic<hv_bmcfile_bkt_t *> bmt_grp[HV_BMAP_NGROUPS];
    ov_u32 bmt_flags;
} hv_bmctx_t;

// Set by hv_bmap_init, cleared by hv_bmap_deinit; no thread uses the cache
// while either runs.
extern hv_bmctx_t *bmctx;

// ---- lookups for region updates and queries ----

// The handle's cached file with its bucket lock held shared and its header
// lock held in `mode`; null (nothing held) when it is not cached.
hv_bmcfile_t *hv_bmap_get_file(void *bmhdl, int mode, const char *filenm, int lineno);
// Releases the header lock, then the bucket lock.
void hv_bmap_put_file(hv_bmcfile_t *file);
// With the file held: null when the maps of idx are not in memory; else takes
// the RMAP map of idx (shared for mode 1, exclusively otherwise) and, for a
// DMAP request, then the DMAP map in the same mode, and returns the map asked
// for.
hv_bmcmap_t *hv_bmap_get_map(hv_bmcfile_t *file, int maptyp, int idx, int mode, const char *filenm,
                             int lineno);
// Releases a map (for a DMAP map also the RMAP map of its index).
void hv_bmap_put_map_noflush(hv_bmcmap_t *map);
// With the map held exclusively: writes it when it is marked changed (or
// always with force_flush), then releases it like the former. Returns 0 or
// the write or sync error; a failed map stays marked changed.
int hv_bmap_put_map(hv_bmcmap_t *map, bool force_flush, const char *filenm, int lineno);
// With the bucket lock held and the header lock not held: takes the header
// lock exclusively and reads the maps of [smidx, emidx] that are not in
// memory. 0 or the read's error (ENXIO for a map attribute that is missing).
int hv_bmap_cache_maps(hv_bmcfile_t *file, int smidx, int emidx)
    REQUIRES_SHARED(file->bmc_bkt->bmc_rwlk) EXCLUDES(file->bmc_hdr.hdr_lk);
// Marks map `map` changed in its file's dirty word (the map is held
// exclusively) and counts one update.
void hv_bmap_mark_dirty(hv_bmcmap_t *map);

// Copies the handle's identifiers (and inode) under its identity lock; either
// output may be null.
void hv_bmap_hdl_snapshot(const void *bmhdl, hv_bmid_t *ids, ov_u64 *ino);

// The bucket of an entry identifier. Its group is made when missing unless
// `make` is false; null then says that no file was ever cached in the group
// (or, with `make`, that there was no memory for it).
hv_bmcfile_bkt_t *hv_bmap_bucket(const cfs_id_t *eid, bool make = true);

// An empty map object of `file` (all bits clear, no lock held), or null when
// memory is short; and its release.
hv_bmcmap_t *hv_bmap_alloc_map(hv_bmcfile_t *file, ov_u32 maptyp, ov_u32 idx);
void hv_bmap_free_map(hv_bmcmap_t *map);

// ---- storage of the attributes ----

// The attribute and sync calls go through the support wrappers, where tests
// fail them through the fault seam (ov_fault.h).

// Header checks on headers read from disk.
bool hv_bmap_rhdr_valid(const hv_bmrxattr_t *h);
bool hv_bmap_dhdr_valid(const hv_bmdxattr_t *h, const hv_bmcfg_t *cfg);
bool hv_bmap_hdr_compatible(ov_u64 regsz, ov_u64 msz, const hv_bmcfg_t *cfg);

// A new cached file, not yet in a bucket: writes both headers and every map,
// create-only, and records the inode. On failure removes what it wrote.
int hv_bmapio_init(hv_bmcfile_t *file, ov_u64 reqsz, bool partial);
// A new cached file, not yet in a bucket: reads and checks both headers, reads
// map 0 of each bitmap, records the inode.
int hv_bmapio_reload(hv_bmcfile_t *file, const char *fname, int lineno);
// Header lock exclusive: reads the maps of [smidx, emidx] not in memory.
int hv_bmapio_read_maps(hv_bmcfile_t *file, int smidx, int emidx, const char *filenm, int lineno);
// Reads the missing maps of the range, then copies its RMAP maps and after
// them its DMAP maps into dstbuf (allocsz bytes, enough for all of them).
int hv_bmapio_copy_maps(hv_bmcfile_t *file, int smidx, int emidx, void *dstbuf, ov_size allocsz,
                        const char *filenm, int lineno);
// Header lock exclusive, or every map of the file held exclusively: writes
// every changed map of one bitmap, replace-only, then syncs once. On a failed
// write or sync the maps not durably written stay marked changed.
int hv_bmapio_update_rmaps(hv_bmcfile_t *file, const char *fname, int lineno);
int hv_bmapio_update_dmaps(hv_bmcfile_t *file, const char *fname, int lineno);
// The map held exclusively: writes it, replace-only, and syncs.
int hv_bmapio_update_rmap(hv_bmcmap_t *map, const char *fname, int lineno);
int hv_bmapio_update_dmap(hv_bmcmap_t *map, const char *fname, int lineno);
// Header lock exclusive: puts the given values (null: unchanged) into the
// in-memory headers and rewrites both, replace-only, then syncs.
int hv_bmapio_update_xattr(hv_bmcfile_t *file, const cfs_id_t *ngid, const cfs_id_t *neid,
                           const cfs_id_t *ncgid, const cfs_id_t *nceid, const ov_u64 *nfsize,
                           const ov_u64 *nmagic, const char *fname, int lineno);
// Header lock held: removes every bitmap attribute of the file.
int hv_bmapio_remove_xattr(hv_bmcfile_t *file);
// Syncs the data file: the descriptor when it is 0 or more, else by path.
int hv_bmapio_fsync(int dfd, const char *fpath);
