// Background upkeep of the folder cache: stale folders and the refresh queue
// (hv_stale.cc), the orphanage and the purgatory (hv_orphan.cc), eviction of
// folders nobody uses (hv_evict.cc) and the scheduler that sweeps every
// folder buffer and queues the other work (hv_sched.cc).
//
// Workers run on the engine's pools (hv_pools.h): refresh jobs on
// "CFFL_REFRESH", the purgatory processor and purge jobs on "PURGE_FOLDER",
// the orphanage processor on "PURGE_ORPHAN", eviction jobs and the stage
// cleaner on "EVICT_CACHE", the scheduler on "SCHEDULER". A long-running
// worker waits on its pool's worker condition with a deadline, so resuming
// or waking the pool starts its next pass at once, and it returns when the
// pool is aborted, stopped or drained. Jobs carry their own copy of a
// folder's id, never a pointer into its buffer.
#pragma once

#include <sys/stat.h>

#include "hv_ctx.h"
#include "hv_fbuf.h"
#include "hv_mdattr.h"
#include "ov_sys.h"

struct hv_mimo;

// ---- staleness and the refresh queue (buffer held: its fb_lock) ------------

// Whether a refresh may ever be queued for the folder.
bool hv_fb_is_refreshable(hv_fbuf_t *fb);
void hv_fbuf_mark_stale(hv_fbuf_t *fb);
void hv_que_refresh_byfbuf(hv_fbuf_t *fb);
// A refresh of the folder ends: its refresh flags go, and a refresh asked
// for while it ran is queued.
void hv_fbuf_end_refresh(hv_fbuf_t *fb);
// After the push of `m` completed: stale now, or flagged for a delayed refresh.
void hv_fbuf_mark_delref_stale(hv_fbuf_t *fb, struct hv_mimo *m);
// Every ancestor of the folder, from its parent up to the root.
void hv_mark_ancestors_stale(const cfs_id_t *fid);
// Refresh job; `arg` is a heap copy of the folder id (the job frees it),
// `stats` the pool slot's hv_cfstat_t.
void hv_refresh_cffl(void *arg, void *stats, void *priv);

// ---- orphanage and purgatory ----------------------------------------------

#define HV_PURGE_INTERVAL 300
#define HV_ORPHANAGE_INTERVAL 3600
// Reasons hv_can_purge gives.
#define HV_NOPURGE_MIMO 1
#define HV_NOPURGE_MOVE 2
#define HV_NOPURGE_CLOUD 3

// Reads user.orvane.hv.deltxid of the directory at `path`, in either form
// (24 bytes, or the older 8 bytes of del_txid alone, the rest then 0): 0, EINVAL
// for any other size, or the system's error.
int hv_read_delxattr(const char *path, hv_delxattr_t *out);
int hv_orphan_folder(const cfs_id_t *fid, int lkflags);
int hv_move_to_purgatory(const cfs_id_t *fid, const cfs_id_t *pfid);
bool hv_can_purge(hv_fbuf_t *fb, hv_fbuf_t *pfb, int *reason);
int hv_reclaim_folder(const cfs_id_t *fid, const char *src, const char *dst, const char *name);
int hv_purge_folder(const cfs_id_t *fid);
// The pool-job form of hv_purge_folder; `arg` a heap copy of the id.
void hv_purge_folder_job(void *arg, void *stats, void *priv);
int hv_purge_ftw_cb(const char *path, const struct stat *st, int type, struct FTW *pos);
int hv_purge_ftw_noevict_cb(const char *path, const struct stat *st, int type, struct FTW *pos);
int hv_ftw_do_purge(const char *path, const struct stat *st, int type, struct FTW *pos,
                    bool subtree);
int hv_purge_file(const char *path);
// One pass of each processor (what it does after each wait).
void hv_purgatory_scan(void);
void hv_orphanage_scan(void);
void hv_purgatory_processor(void *arg, void *stats, void *priv);
void hv_orphanage_processor(void *arg, void *stats, void *priv);
int hv_orphan_ftw_cb(const char *path, const struct stat *st, int type, struct FTW *pos);

// ---- eviction -------------------------------------------------------------

#define HV_DESTROY_FBUF_PURGE_CTX 0
#define HV_DESTROY_FBUF_EVICT_CTX 1

void hv_que_fbuf_eviction(hv_fbuf_t *fb);
int hv_evict_cache(const cfs_id_t *fid);
// The pool-job form of hv_evict_cache; `arg` a heap copy of the id.
void hv_evict_cache_job(void *arg, void *stats, void *priv);
// `path`: canonical, relative to the metadata store, beginning with "/".
int hv_evict_fbuf(const char *path, int destroy_ctx, bool *refresh);
// The eviction test shared by the scheduler and the eviction itself (fb_lock
// held; `now` wall-clock seconds).
bool hv_fb_evictable(hv_fbuf_t *fb, ov_u64 now, ov_u64 time_delta, ov_u64 released);
// One pass of the stage cleaner.
void hv_evict_stage_scan(void);
void hv_eviction_processor(void *arg, void *stats, void *priv);
int hv_cleanup_evict_stage(const char *path, const struct stat *st, int type, struct FTW *pos);

// ---- scheduler ------------------------------------------------------------

extern ov_u32 hv_deep_sweep_gap;
#define HV_DELAYED_REFRESH_AGE 60

void hv_scheduler(void *arg, void *stats, void *priv);
void hv_refresh_fbufs_bkt(hv_path_bkt_t *pbkt, int check_eviction, int *scountp, int *icountp)
    REQUIRES_SHARED(pbkt->hv_rwlock);

// ---- shared helpers --------------------------------------------------------

// Whether the folder has any pending change (fb_lock held).
bool hv_fb_has_mimo(hv_fbuf_t *fb);
// The loop of a long-running processor on pool `tp`: it waits on the pool's
// worker condition for `interval()` seconds (or a wake-up), waits again while
// the pool is paused (logging `pausing`), runs `scan` otherwise, and returns
// when the pool stops (logging `exiting`).
struct ov_tpool;
void hv_upkeep_processor_loop(struct ov_tpool *tp, ov_u64 (*interval)(void), const char *exiting,
                              const char *pausing, void (*scan)(void));

// 1 when the last component of `path` is ".DS_Store" in any ASCII case: the
// tree walks of the purge, the orphanage and the store passes skip it.
int hv_skip_nftw_path(const char *path);

// ---- the folder lists as the upkeep reaches them ----------------------------
//
// The folder lists (cache/ns/) sit above the upkeep, which still refreshes a
// folder's list (the refresh job), writes a pseudo folder's list before the
// folder is orphaned and frees the list a cloud lookup answered (the purge
// check). It reaches them through this table: the folder lists'
// hv_cffl_upkeep_ops, which the engine room installs as the program loads,
// before any thread runs (cache/engine/hv_seams.cc).

struct cfs_cffl;
typedef struct hv_upkeep_listops {
    // hv_update_cffl_sync, hv_materialize_cffl, hv_alloc_cffl, hv_free_cffl.
    int (*ul_update_sync)(const char *path, cfs_id_t *fid, struct cfs_cffl **cfp,
                          hv_cfstat_t *stats);
    int (*ul_materialize)(struct cfs_cffl *cf, const char *path);
    struct cfs_cffl *(*ul_alloc)(const char *name, ov_u64 size);
    void (*ul_free)(struct cfs_cffl **cf);
} hv_upkeep_listops_t;

// Null only in a program without the engine room.
extern const hv_upkeep_listops_t *hv_upkeep_listops;
// The table; empty, the caller stops with an assertion (a program linked
// without the engine room), rather than the upkeep skipping the lists.
const hv_upkeep_listops_t &hv_upkeep_lists(void);

// ---- the journals as the upkeep reads them ---------------------------------

// The user log's youngest journaled id (0 without a user log).
ov_u64 hv_upkeep_ulog_ytxid(void);
// The cloud log's youngest released user-log id and its durable form. Without
// a cloud log nothing waits on it: every id counts as released.
ov_u64 hv_upkeep_clog_oyrid(void);
ov_u64 hv_upkeep_clog_odyrid(void);
// The wall clock, seconds.
ov_s64 hv_upkeep_now(void);
