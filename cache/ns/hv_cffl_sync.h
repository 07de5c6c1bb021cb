// Folder lists fetched from the cloud: the refresh of a cached folder's list
// (hv_cffl_refresh.cc), its diff against the cached list and the crash-safe
// replacement (hv_cdiff.cc), and the caching of folders the cache does not
// hold yet (hv_cffl_cache.cc).
//
// Road of a refresh: the folder is marked refreshing (0x2), the host lists it
// from the cloud, the new list is staged as "cffl.indiff" in the folder's
// directory, vanished subfolders go to the orphanage, pending changes the
// cloud now reflects are dropped, and "cffl.indiff" is renamed over "cffl". A
// crash in between leaves "cffl.indiff", which the start-up replay applies
// again. A folder directory enters the metadata store only as a complete
// stage directory moved there by one rename.
#pragma once

#include "hv_cdiff.h"
#include "hv_cffl.h"
#include "hv_ctx.h"
#include "hv_fbuf.h"
#include "hv_upkeep.h"

// What the cloud's answer asks of a refresh.
#define HV_CFFL_DIFF_CONTINUE 1  // apply the new list
#define HV_CFFL_DIFF_GONE 2      // result code 0x4002: the folder is gone
#define HV_CFFL_DIFF_MOVED 3     // result code 0x4001: its path changed
#define HV_CFFL_DIFF_NEWFID 4    // the cloud listed another folder id

#define HV_CFS_RCODE_MOVED 0x4001u
#define HV_CFS_RCODE_GONE 0x4002u

// ---- refresh ----------------------------------------------------------------

// 0 or an errno; EBUSY while the refresh pool is paused.
int hv_update_cffl(const char *path, cfs_id_t *fid);
// hv_update_cffl of the parent of `path` (cut at its last "/" for the call).
int hv_update_pcffl(char *path, const cfs_id_t *pfid);
// 0 or an errno (ENOENT, EINVAL, EAGAIN or that of a failed step). On success
// *cfp holds the new list, for the caller to free. A refresh of the root under
// its placeholder id overwrites *fid with the cloud's root id.
int hv_update_cffl_sync(const char *path, cfs_id_t *fid, cfs_cffl_t **cfp, hv_cfstat_t *stats);
int hv_cffl_req_cfs(const char *path, const cfs_id_t *fid, cfs_cffl_t **cfp, bool orphaned,
                    hv_paths_t *paths, int *action);
int hv_cffl_404_drop_mimo(const char *path, const cfs_id_t *fid, ov_u64 donetxid);
int hv_timed_diff_cffl(const cfs_id_t *fid, const char *path, cfs_cffl_t *cf, int single,
                       hv_cfstat_t *stats, ov_u64 donetxid);
int hv_diff_cffl(const cfs_id_t *fid, const char *path, cfs_cffl_t *cf, int single,
                 hv_cfstat_t *stats, ov_u64 donetxid);
// The actions of a diff: a zeroed array the caller frees with ov_free, or null.
hv_cdiff_act_t *hv_cffl_create_diff(hv_nf_cfp_list_t *nodes, hv_cdiff_op_t *op, int *count,
                                    int nnodes);
void hv_update_mdstats_cffl_diff(hv_cfstat_t *stats, const hv_cdiff_op_t *op);
void hv_get_mdstats(hv_cfstat_t *dst);
// Adds every refresh worker's first three counters to `dst`.
void hv_get_perthread_cfstats(hv_cfstat_t *dst);

// Test hook: for result code HV_CFFL_DEBUG_RCODE only, refreshes the folder
// `fid` synchronously, waits 10 seconds (on the client's clock seam), then
// pauses the refresh pool. Any other code does nothing.
#define HV_CFFL_DEBUG_RCODE 0x1000u
void hv_debug_update_cffl(ov_u32 rcode, const cfs_id_t *fid);

// Whether the `len` bytes at `name` are one plain component of a store path:
// not empty, no "/" or NUL, not "." or "..".
bool hv_plain_name(const char *name, ov_size len);

// A list or a path from the cloud that may become a store path: every name
// one plain component (no "/", not "." or "..", not empty), the list walkable
// within its size. 0, EINVAL, or ENAMETOOLONG for a path of 5000 bytes or more.
int hv_cffl_check_cloud(const cfs_cffl_t *cf, const hv_paths_t *paths, bool root);

// ---- diff application and start-up replay ------------------------------------

int hv_prepare_diffop(const cfs_id_t *fid, const char *path, cfs_cffl_t *cf, hv_cdiff_op_t *op,
                      hv_nf_cfp_list_t **head, int *count, int readold);
int hv_process_diff(hv_cdiff_op_t *op, hv_nf_cfp_list_t *nodes, int count);
hv_nf_cfp_list_t *hv_nf_cfp_list_node(const cfs_path_t *cfp);
void hv_free_nfl_cfp(hv_nf_cfp_list_t *node);
void hv_replay_diff(void);
void hv_indiff_fid_done(hv_indiff_fb_t *node);

// Clash names: `out` of at least HV_NMCLASH_OUTSZ bytes gets the last
// component of `fullpath`, cut on a character boundary, the suffix of row
// `idx` and the MD5 digest of `fullpath` in hex, at most 245 bytes in all.
#define HV_NMCLASH_MAX 245
#define HV_NMCLASH_OUTSZ 246
typedef struct hv_nmclash {
    int nc_typ;
    const char *nc_sfx;
    ov_size nc_sfxlen;
} hv_nmclash_t;
extern const hv_nmclash_t nameclashes[4];
void hv_resolve_nameclash(const char *fullpath, char *out, int idx);

// The folder lists' calls the upkeep makes, for its table (hv_upkeep.h).
extern const hv_upkeep_listops_t hv_cffl_upkeep_ops;

// ---- caching from the cloud -----------------------------------------------------

// 0 or an errno (EAGAIN once another thread that was caching or
// materialising the same folder has finished: the caller looks again).
int hv_cache_folder(const char *path);
int hv_materialize_folder(const char *path, const cfs_id_t *fid);
// 0, EAGAIN (already materialised, or another thread that was caching or
// materialising it has finished), ENOENT, ENOMEM or an errno.
int hv_materialize_cffl(cfs_cffl_t *cf, const char *path);
int hv_create_cffl_bypath(const char *path);
int hv_create_pcffl_bypath(char *path);
int hv_create_cffl_byfid(const cfs_id_t *fid, cfs_cffl_t **cfp);
// The folder `fid`, held as hv_getfb_byfid returns it (canon, path, flags),
// cached from the cloud by id while it is missing or carries one of the
// `unusable` flags. A fetch may leave it orphaned again (the cloud moved it
// meanwhile), so after HV_FETCH_PASSES fetches the answer is ENOENT; a
// folder whose path needs HV_FB_PATHSZ bytes or more gives ENAMETOOLONG, with
// no fetch; else 0 with *fbp, or the error of a fetch.
#define HV_FETCH_PASSES 3
int hv_getfb_byfid_fetched(const cfs_id_t *fid, int canon, char *path, int flags, ov_u32 unusable,
                           hv_fbuf_t **fbp, const char *file, int line);
// The folder by id, fetched from the cloud when it is not cached (or only
// orphaned or pseudo), its list refreshed by age; locked as hv_getfb_byfid
// returns it. fullpath: 5000 bytes or null.
int hv_sgetfb_byfid(const cfs_id_t *fid, hv_fbuf_t **fb, bool canon, char *fullpath, int flags,
                    bool refresh, const char *file, int line);
// The folder at `path`, cached from the cloud when it is missing.
int hv_sgetfb_bypath(const char *path, hv_fbuf_t **fb, const char *file, int line);
