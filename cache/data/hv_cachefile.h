// Making sure a version's data is cached locally before an operation works on
// it: whole in dcfs, or, for a large file when block caching is on, as a
// sparse partly cached file in BLKFS. Fetching a missing version is the host
// program's work (HvDownloadAllRegions_C); a finished download is placed into
// dcfs by hv_dcfs_cache_file.
//
// All return 0 or an errno value.
#pragma once

#include "hv_id.h"
#include "ov_types.h"

// Ensures version (id, rev) is cached and stores its caching type (1
// PARTIAL, 2 BFULL, 3 FULL) in *clone_typ when given. filesz is the
// version's size, ckversion the checksum version of its folder entry, path
// its name for messages and the host. ENOSPC when the cache had no room,
// ENOENT when the host could not fetch the version.
int hv_cache_file(const cfs_id_t *id, const cfs_id_t *rev, ov_size filesz, ov_u32 ckversion,
                  const char *path, ov_u32 *clone_typ);
// Asks the host for the version unless it is in dcfs; *blkdwnldp tells
// whether the host fetched it region by region (and is left alone when the
// version was there already).
int hv_cache_dcfs_file(const cfs_id_t *id, const cfs_id_t *rev, ov_size filesz, const char *path,
                       int *blkdwnldp);
// Moves the finished download stagepath (its last component, a name in the
// stage area) into dcfs as version (id, rev).
int hv_dcfs_cache_file(const cfs_id_t *id, const cfs_id_t *rev, const char *stagepath);

#define HV_BLKFS_STAGENAMESZ 256

// "smbopen.<gid>.<generation of this start>" into blkfs_stage (len bytes).
int hv_get_blkfs_stagename(const cfs_id_t *gid, char *blkfs_stage, int len);
// Makes the sparse BLKFS file of version (gid, eid) with fresh partial
// bitmaps unless it exists; path names the file in messages.
int hv_cache_blkfs_file(const cfs_id_t *gid, const cfs_id_t *eid, ov_u64 filesz, const char *path);
