// The region-bitmap cache and its handles: what callers outside hvbmap use.
//
// A caller gets a reference-counted handle for a data file by creating its
// bitmaps (hv_bmap_file_init), by loading them from the file's attributes
// (hv_bmap_file_reload, hv_bmap_get_bcentry with force) or by copying them
// from another file (hv_bmap_xfer), and gives the reference back with
// hv_bmap_put_bcentry. Handles are opaque (void *). Every operation returns 0
// or an errno value: ENOATTR (ENODATA here) for a file without bitmaps,
// ENXIO for damaged bitmaps, EOPNOTSUPP for a header this geometry cannot
// serve.
#pragma once

#include "hv_bmap_format.h"
#include "hv_id.h"
#include "ov_types.h"

#ifndef ENOATTR
#define ENOATTR ENODATA
#endif

// The identity of a bitmap-tracked data file and of the cloud version whose
// data it holds.
typedef struct hv_bmid {
    cfs_id_t bid_gid;
    cfs_id_t bid_eid;
    cfs_id_t bid_cgid;
    cfs_id_t bid_ceid;
} hv_bmid_t;

// hv_bmap_update_hdl flags. The variable arguments follow in this order, each
// only when one of its flags is set: the new path (const char *, for 0x01);
// one const hv_bmid_t * for any of 0x02..0x10 (its non-null identifiers whose
// flags are set are the new values); const ov_u64 * new covered size (0x20);
// const ov_u64 * new RMAP magic (0x40).
#define HV_BMAP_UPDT_PATH 0x01
#define HV_BMAP_UPDT_GID 0x02
#define HV_BMAP_UPDT_EID 0x04
#define HV_BMAP_UPDT_CGID 0x08
#define HV_BMAP_UPDT_CEID 0x10
#define HV_BMAP_UPDT_FSIZE 0x20
#define HV_BMAP_UPDT_MAGIC 0x40
#define HV_BMAP_UPDT_ALL 0x7f

// Creates the cache. ENOMEM when memory is short. Called once, before any
// other bitmap call.
int hv_bmap_init(void);
// Flushes the changed maps of every cached file, then frees every cached file
// (whatever its references), the buckets and the cache. Nothing without a
// cache. Returns 0, or the first flush error (each failure is logged).
// restart_ctx is not consulted.
int hv_bmap_deinit(bool restart_ctx);

// Creates the bitmap attributes of the data file at fpath (every map zero)
// and returns a handle with one reference. regionsz 0 means 4 MiB. On failure
// nothing is cached and nothing this call wrote stays on the file.
int hv_bmap_file_init(const char *fpath, const cfs_id_t *gid, const cfs_id_t *eid,
                      const cfs_id_t *cgid, const cfs_id_t *ceid, ov_u64 reqsz, ov_u64 regionsz,
                      bool partial, void **hdlp);
// Loads the bitmaps from the file's attributes; the cached file is keyed by
// the eid stored in its header. EEXIST when that file is cached already.
int hv_bmap_file_reload(const char *fpath, void **hdlp);
// The same; also copies the header's gid and eid out (each pointer optional).
int hv_bmap_file_reload_v2(const char *fpath, void **hdlp, cfs_id_t *gidp, cfs_id_t *eidp);
// Takes a reference on the cached file (eid, inum). When it is not cached and
// force is true, loads it from fpath; else ENOENT with *hdlp null.
int hv_bmap_get_bcentry(const char *fpath, const cfs_id_t *eid, ov_u64 inum, bool force,
                        void **hdlp);
// Releases one reference; the last one writes any map still marked changed
// and frees the cached file. Returns 0 or the error of that write (logged;
// the file is freed all the same). Nothing for a null handle.
int hv_bmap_put_bcentry(void *hdl);
// Changes the handle's path, identifiers, covered size or RMAP magic; see the
// flags above. Identifiers, covered size and magic are written to both
// headers on disk before the handle takes them.
int hv_bmap_update_hdl(void *sbmhdl, int updt_flags, ...);
// Creates the bitmaps of dst from those of src (cached under seid, or loaded):
// dbmid's gid and eid, the source's cloud identifiers unless dbmid gives
// others, the source's sizes and partial magic, the source's resident bits
// and, with copy_dmap, its dirty bits. The handle goes to *hdlp when hdlp is
// given, else it is released.
int hv_bmap_xfer(const char *dst, const char *src, const hv_bmid_t *dbmid, const cfs_id_t *seid,
                 bool copy_dmap, void **hdlp);
// Removes the file's bitmap attributes, drops the changes not yet written and
// releases the caller's reference (whatever the removal gave); *hdl becomes
// null. Returns the removal's result.
int hv_bmap_remove(void **hdl);
// Writes every changed map of the file and syncs it. Returns the first write
// or sync error; the maps that were not written stay marked changed.
int hv_bmap_fsync(void *hdl);
// Records the data file's open descriptor (-1: none), used for syncing.
void hv_bmap_set_dfd(void *hdl, int dfd);
