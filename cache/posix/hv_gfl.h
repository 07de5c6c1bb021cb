// The cloud file lock (GFL) every file buffer carries, and the SMB clients'
// local locks kept in it: share-mode opens, byte ranges and leases.
//
// The engine holds a file's lock in the cloud (through the host's callbacks
// HvSmbGfLockFile and HvSmbGfUnLockFile) while a local lock needs it: a
// share-mode open that refuses read or write sharing, a byte-range lock or a
// lease. A manager on the "GFL_PREFETCHER" pool prefetches, renews and
// releases it; one renewer job on "GFL_RENEWER" looks at every listed lock
// every 15 seconds.
//
// Locks and rules:
//   - a GFL's fields and its ring of local locks change only while its file
//     buffer is held through a file-buffer lookup (gb_lock with its buckets);
//   - the engine-wide list (hvt_gflhd) changes under gflh_lock, which is
//     taken while the buffer is already held, never the other way round;
//   - no cloud call is made while a buffer is held: the caller sets the
//     in-flight bit, releases the buffer, calls the host, takes the buffer
//     again by gid and clears the bit, waking gb_waiter_cv. Whoever finds the
//     bit set waits there (hv_gfl_wait4cv) or, the manager, queues its task
//     again.
// The renewer's 15-second wait and the retry pauses run on the client's
// clock (hvclock), so tests shorten them by installing a clock source.
#pragma once

#include <csignal>

#include "hv_id.h"
#include "hv_lkrec.h"
#include "ov_types.h"

struct hv_gbuf;
struct hv_gbpfb_lock;
struct hv_paths;
struct ov_tpool;

// The record (hv_gfl_t), its ring of local locks and their constants belong
// to the metadata cache, which makes and frees them with the file buffers
// (hv_lkrec.h).

// SMB2 access mask and share mode bits.
#define HV_SMB_ACC_READ 0x1u
#define HV_SMB_ACC_WRITE 0x2u
#define HV_SMB_ACC_APPEND 0x4u
#define HV_SMB_ACC_EXEC 0x20u
#define HV_SMB_ACC_DELETE 0x10000u
#define HV_SMB_SHARE_READ 1u
#define HV_SMB_SHARE_WRITE 2u
#define HV_SMB_SHARE_DELETE 4u

// Open flag of a reference open (no data descriptor).
#ifndef HV_O_PREF
#define HV_O_PREF 0x1000
#endif

// The signal that asks the SMB server to break a lease; its integer value
// carries the holder's descriptor.
#define HV_GFL_OPLOCK_BREAK_SIGNO (SIGRTMIN + 3)

typedef struct hv_smb_gflin {
    char gfli_gid[HV_GFL_TOKENSZ];
    char gfli_token[HV_GFL_TOKENSZ];
    ov_s32 gfli_timeout;
    ov_u32 gfli_gbstate;
} hv_smb_gflin_t;

typedef struct hv_smb_gflout {
    ov_u64 gflo_owner;
    ov_timespec gflo_ctime;
    ov_timespec gflo_etime;
} hv_smb_gflout_t;

// One cloud lock request and its reply.
typedef struct hv_smb_gflop {
    hv_smb_gflin_t gflop_in;
    hv_smb_gflout_t gflop_out;
} hv_gflop_t;

// One queued manager task; freed by the manager job.
typedef struct hv_gflpref_wi {
    ov_u64 gflp_seqno;  // 0: the engine's current sequence number
    ov_u64 gflp_gbgen;
    ov_u32 gflp_task;
    cfs_id_t gflp_gid;
} hv_gflpref_wi_t;

// Lock operation counters, each changed by an atomic add.
typedef struct hv_smb_lockstat {
    ov_u64 brl_lk_count;
    ov_u64 brl_ulk_count;
    ov_u64 flock_lk_count;
    ov_u64 flock_ulk_count;
    ov_u64 flock_protected;
    ov_u64 lease_count;
    ov_u64 unlease_count;
} hv_smb_lockstat_t;

extern hv_smb_lockstat_t hv_smblock_stat_global;

// "GFL_PREFETCHER" is hv_gflp_tpool (hv_tunables.h); the renewer's pool:
extern struct ov_tpool *hv_gfl_ren_tpool;  // "GFL_RENEWER"

// ---- pools ----------------------------------------------------------------

// Job start hook of "GFL_PREFETCHER".
void hv_gfl_init_prefetcher_job(const char *tpname, void *arg);

// The two pools as the full start makes them ("GFL_PREFETCHER" 8 to 32
// workers, "GFL_RENEWER" one worker, paused); 0 or ENOMEM. The renewer job
// is queued on its pool and the pool resumed by hv_gfl_start_renewer.
int hv_gfl_create_pools(void);
int hv_gfl_start_renewer(void);
void hv_gfl_destroy_pools(void);

// ---- background work ----------------------------------------------------------

// Queues `task` for the buffer `gb`, which the caller holds through a
// lookup found under `seqno` (or 0). With hv_xlm_enabled no prefetch is
// queued; the other tasks concern a GFL a lease took, and are. The metadata
// cache reaches it through hv_gfl_taskops (hv_lkrec.h).
void hv_gfl_pref_assign_task(struct hv_gbuf *gb, int task, ov_u64 seqno);
void hv_gfl_manager(void *args, void *stats, void *tppriv);
void hv_gfl_renewer(void *args, void *stats, void *tppriv);
// One pass of the renewer over the listed locks (steps after the wait);
// false when the renewer's pool is stopping.
bool hv_gfl_renew_pass(void);

// ---- requests ----------------------------------------------------------------

int hv_gfl_do_lock(hv_gflop_t *gflop, int renew, cfs_id_t *drive_id);
int hv_gfl_do_unlock(hv_gflop_t *gflop);
void hv_gfl_set_local_lock(hv_gflop_t *gflop, int renew);
// The caller holds the buffer through `lk`; on return it holds it again,
// looked up anew by gid and seqno, after the next end of a request.
void hv_gfl_wait4cv(const cfs_id_t *gid, struct hv_gbpfb_lock *lk, ov_u64 seqno);

// ---- lookups and direct operations --------------------------------------------

int hv_get_gfl_info_bypath(const char *fpath, char *lktoken);
int hv_get_gfl_info_bypath_v2(struct hv_paths *nfcp);
int hv_get_gfl_info_byid(const cfs_id_t *gid, char *lktoken);
void hv_force_gfl_renewal(const cfs_id_t *gid, int gflstate);
// The caller holds `gb` (gb_lock with its buckets).
void hv_gfl_unlock(struct hv_gbuf *gb, bool keep_gfl);

// ---- SMB local locks -------------------------------------------------------------

int hv_check_lock_conflict(ov_u32 cur_amode, ov_u32 cur_shmode, ov_u32 accmode, ov_u32 shmode);
int hv_gfl_flock(const cfs_id_t *gid, int fd, ov_u32 accmode, ov_u32 shmode, pid_t pid,
                 ov_u64 fsoseqno, struct hv_gbpfb_lock *lgbpfblkp, cfs_id_t *drive_id);
int hv_gfl_funlock(const cfs_id_t *gid, int fd, pid_t pid, ov_u64 seqno, bool soft,
                   struct hv_gbpfb_lock *lgbpfblkp);
int hv_gfl_brl(const cfs_id_t *gid, int fd, int type, ov_u64 off, ov_u64 len, pid_t pid,
               ov_u64 fsoseqno, cfs_id_t *drive_id);
int hv_gfl_lease(const cfs_id_t *gid, int fd, int lease, pid_t pid, ov_u64 fsoseqno);
int hv_gfl_unlease(const cfs_id_t *gid, int fd, int lease, pid_t pid, ov_u64 fsoseqno);
// The caller holds gb.
ov_u32 hv_gfl_lease_cnflct(struct hv_gbuf *gb, int oflags);
int hv_gfl_send_oplock_break(struct hv_gbuf *gb);
void hv_drop_win_locks(const cfs_id_t *gid, ov_u64 fsoseqno);
void hv_drop_smb_locks(const cfs_id_t *gid, pid_t pid, ov_u64 fsoseqno);
void hv_drop_win_brl_locks(struct hv_gbuf *gb, ov_u64 fsoseqno, pid_t pid, int fd);

void hv_getsmblockstats(hv_smb_lockstat_t *stats);
struct hv_api_ctx;
void hv_api_getsmblockstats(struct hv_api_ctx *apictx, hv_smb_lockstat_t *stats);
void hv_api_rstsmblockstats(struct hv_api_ctx *apictx);
