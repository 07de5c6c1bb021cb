// The block cache of partly cached files.
//
// A large version can live in BLKFS as a sparse file of its full size whose
// regions are fetched on demand; its region bitmaps say which regions are
// resident (RMAP) and which were written here (DMAP). The requests below
// serve an SMB client working on an open PARTIAL (or BFULL) clone in the
// SMB-transient area, whose bitmap handle the file buffer holds: fetching the
// regions around a range, streaming a range without caching it, recording a
// write or a truncation, and copying the bitmaps out.
//
// Every request finds the file with its parent folder locked
// (hv_getgbpfb_bygid, by the handle's group id and sequence number) and holds
// both to the end, except while cloud bytes are fetched: caching lets them go
// while the host downloads, and a write or truncation that must first fetch
// the cloud bytes around its range does so unlocked, into memory, and places
// them once it holds the file again (hv_bcache.cc says how it keeps bytes
// written meanwhile). A clone converted to FULL (gb_flags 0x400) has no bitmaps any
// more: caching and writes then only tell the client to drop its copy of the
// bitmaps, streaming answers EEXIST (the clone holds everything) and a
// truncation records nothing.
//
// All return 0 or an errno value.
#pragma once

#include "hv_bmap_region.h"
#include "hv_gbuf.h"
#include "hv_id.h"
#include "hv_vfso.h"
#include "ov_types.h"

// Fetches the missing regions of the window around [in_off, in_off + in_len)
// (read-ahead added) and marks them resident. The outputs may be null.
int hv_fcache_regions(const hvvfso_t *fso, ov_u64 in_off, ov_u64 in_len, bool trunc,
                      ov_u64 *out_offp, ov_u64 *out_lenp, ov_u64 *out_fszp, bool *clear_bmap,
                      bool async);
// Fills buf (len bytes) with [off, off + len) of the cloud version; EEXIST
// when the clone holds the whole range already.
int hv_fstream_region(const hvvfso_t *fso, ov_u64 off, ov_u64 len, char *buf, ov_u64 *buflen);
// Records a write of [off, off + len) on the clone. pfid is not consulted.
int hv_fdirty_regions_write(const cfs_id_t *pfid, const cfs_id_t *gid, ov_u64 off, ov_u64 len,
                            ov_u64 fsoseqno, bool *clear_bmap);
// Records a truncation of the clone to newsz. pfid is not consulted.
int hv_fdirty_regions_truncate(const cfs_id_t *pfid, const cfs_id_t *gid, ov_u64 newsz,
                               ov_u64 fsoseqno);
// Zero-fills the gap between the clone's end and off. The file buffer is
// locked by the caller.
int hv_fdirty_extending_write(hv_gbuf_t *gb, ov_u64 off, ov_u64 len, ov_u64 iosz);
int hv_fdirty_do_zfod_write(hv_gbuf_t *gb, int fd, ov_u64 off, ov_u64 len, ov_u64 iosz);
// Copies the clone's bitmaps for the client; bc is left alone when the
// clone has none.
int hv_fcopy_maps(const hvvfso_t *fso, hv_bcache_t *bc);

// Debugging checks of what the file system stores against the bitmaps.
void hv_debug_validate_holes(int srcfd, const char *srcpath, int dstfd, const char *dstpath);
void hv_debug_validate_extents(hv_gbuf_t *gb, const char *tpath);
