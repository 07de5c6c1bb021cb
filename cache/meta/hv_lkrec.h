// The two lock records every file buffer carries: the cloud file lock
// (hv_gfl_t) with the ring of its SMB local locks, and the record of the
// alternative lock manager (hv_xlm_t) with its rings. The metadata cache
// makes and frees them with their buffers; the lock managers above it
// (cache/posix/hv_gfl.h, hv_xlm.h) fill and use them. Locks and rules: see
// those headers.
#pragma once

#include <sys/types.h>

#include "ov_types.h"

struct hv_gbuf;

// ---- the cloud file lock ------------------------------------------------------

#define HV_GFL_TOKENSZ 37   // 36-character UUID text and its terminator
#define HV_GFL_TIMEOUT 300  // seconds, the lifetime every request asks for

// gfl_state
#define HV_GFL_NONE 0
#define HV_GFL_PREFETCHED 1  // held in the cloud, no local lock needs it
#define HV_GFL_INUSE 2

// gfl_flags
#define HV_GFL_INFLIGHT 0x1u      // a cloud request runs; the buffer is released meanwhile
#define HV_GFL_RENEW_FAILED 0x2u  // the last renewal failed

// Manager tasks
#define HV_GFL_TASK_PREFETCH 0
#define HV_GFL_TASK_RENEW 1
#define HV_GFL_TASK_RENEW_EXPIRY 2
#define HV_GFL_TASK_UNLOCK 3

// lk_type
#define HV_SMBLK_LEASE 1
#define HV_SMBLK_BRL_SHARED 2
#define HV_SMBLK_BRL_EXCL 3
#define HV_SMBLK_BRL_UNLOCK 4  // a request type only
#define HV_SMBLK_SHMODE 5

// lk_flags
#define HV_SMBLK_SOFTREL 0x1u

// One local lock, in the ring of its file's GFL.
typedef struct hv_smblk {
    struct hv_smblk *lk_next, *lk_prev;
    ov_s32 lk_pid;
    ov_s32 lk_fd;
    ov_u32 lk_type;
    ov_u32 lk_amode;
    ov_u32 lk_shmode;
    ov_u32 lk_flags;
    ov_u64 lk_off;
    ov_u64 lk_len;  // [lk_off, lk_off + lk_len), the end saturated at 2^64 - 1
    ov_u64 lk_owner;
} hv_smblk_t;

// The ring's head: its links sit where a record's do.
typedef struct hv_smblkhd {
    hv_smblk_t *lk_next, *lk_prev;
    ov_u32 lk_count;
} hv_smblkhd_t;

typedef struct hv_gfl {
    struct hv_gfl *gfl_next, *gfl_prev;  // engine-wide list; null while not listed
    struct hv_gbuf *gfl_gb;
    hv_smblkhd_t gfl_lkhd;
    ov_timespec gfl_ctime;
    ov_timespec gfl_etime;
    ov_timespec gfl_ultime;     // the last local lock that needed it ended
    ov_timespec gfl_cfsultime;  // the manager released it in the cloud
    ov_s32 gfl_pid;             // lease holder, -1 for none
    ov_s32 gfl_fd;
    ov_s32 gfl_timeout;
    ov_s32 gfl_state;
    char gfl_token[HV_GFL_TOKENSZ];
    ov_u32 gfl_brlcnt, gfl_leasecnt, gfl_flockcnt;
    ov_u32 gfl_flags;
} hv_gfl_t;

// ---- the cross-client lock manager ------------------------------------------------

#define HV_XLM_TOKENSZ 37     // 36-character UUID text and its terminator
#define HV_XLM_OL_TTL 60      // seconds an open lock lives in the cloud
#define HV_XLM_LOCAL_TTL 300  // seconds of a local-only file's timed lock
#define HV_XLM_RENEW_STEP 60  // seconds each renewal adds to the expiry
#define HV_XLM_PATHSZ 5000

// xlm_flags
#define HV_XLM_BUSY 0x1u      // the release of the file's last open lock runs
#define HV_XLM_RENEWING 0x2u  // picked by the renewer, its pass not done

// ol_flags
#define HV_XLM_OL_SOFTREL 0x1u

typedef struct hv_xlm_ol {
    struct hv_xlm_ol *ol_next, *ol_prev;
    ov_s32 ol_fd;
    pid_t ol_pid;
    ov_s32 ol_amode;
    ov_s32 ol_shmode;
    ov_s32 ol_grant;
    ov_s32 ol_ttl;
    char ol_token[HV_XLM_TOKENSZ];
    ov_u32 ol_flags;
} hv_xlm_ol_t;

typedef struct hv_xlm_al {
    struct hv_xlm_al *al_next, *al_prev;
    ov_s32 al_fd;
    pid_t al_pid;
    ov_s32 al_grant;
    ov_u64 al_off;
    ov_u64 al_len;
    char al_token[HV_XLM_TOKENSZ];
} hv_xlm_al_t;

// Records of two rings that nothing fills; they exist with every record.
typedef struct hv_xlm_rl {
    struct hv_xlm_rl *rl_next, *rl_prev;
    ov_s32 rl_fd;
    pid_t rl_pid;
    ov_s32 rl_grant;
    ov_u64 rl_off;
    ov_u64 rl_len;
    char rl_token[HV_XLM_TOKENSZ];
} hv_xlm_rl_t;

typedef struct hv_xlm_ll {
    struct hv_xlm_ll *ll_next, *ll_prev;
    ov_s32 ll_fd;
    pid_t ll_pid;
    char ll_path[HV_XLM_PATHSZ];
    char ll_token[HV_XLM_TOKENSZ];
} hv_xlm_ll_t;

// Ring heads: their links sit where a record's do.
typedef struct hv_xlm_olhd {
    hv_xlm_ol_t *ol_next, *ol_prev;
    ov_u32 olh_count;
} hv_xlm_olhd_t;

typedef struct hv_xlm_alhd {
    hv_xlm_al_t *al_next, *al_prev;
    ov_u32 alh_count;
} hv_xlm_alhd_t;

typedef struct hv_xlm_rlhd {
    hv_xlm_rl_t *rl_next, *rl_prev;
    ov_u32 rlh_count;
} hv_xlm_rlhd_t;

typedef struct hv_xlm_llhd {
    hv_xlm_ll_t *ll_next, *ll_prev;
    ov_u32 llh_count;
} hv_xlm_llhd_t;

typedef struct hv_xlm {
    struct hv_xlm *xlm_next, *xlm_prev;  // renewal list; null while not listed
    hv_xlm_olhd_t xlm_olhd;
    hv_xlm_alhd_t xlm_alhd;
    hv_xlm_rlhd_t xlm_rlhd;
    hv_xlm_llhd_t xlm_llhd;
    struct hv_gbuf *xlm_gb;
    ov_timespec xlm_etime;
    ov_u32 xlm_flags;
} hv_xlm_t;

// ---- ring heads seen as records ---------------------------------------------------
//
// A ring's head has its links where a record has them (hv_lkrec.cc checks
// the layouts), so a walk stops when it comes back to its head.
inline hv_smblk_t *hv_smblk_ring(hv_gfl_t *gfl)
{
    return reinterpret_cast<hv_smblk_t *>(&gfl->gfl_lkhd);
}
inline hv_xlm_ol_t *hv_xlm_ol_ring(hv_xlm_t *x)
{
    return reinterpret_cast<hv_xlm_ol_t *>(&x->xlm_olhd);
}
inline hv_xlm_al_t *hv_xlm_al_ring(hv_xlm_t *x)
{
    return reinterpret_cast<hv_xlm_al_t *>(&x->xlm_alhd);
}
inline hv_xlm_rl_t *hv_xlm_rl_ring(hv_xlm_t *x)
{
    return reinterpret_cast<hv_xlm_rl_t *>(&x->xlm_rlhd);
}
inline hv_xlm_ll_t *hv_xlm_ll_ring(hv_xlm_t *x)
{
    return reinterpret_cast<hv_xlm_ll_t *>(&x->xlm_llhd);
}
// The engine-wide lists' heads (hvt_gflhd, hvt_xlmhd).
hv_gfl_t *hv_gfl_list_head(void);
hv_xlm_t *hv_xlm_list_head(void);

// ---- records (hv_lkrec.cc) -----------------------------------------------------------

// Null after the ERROR "cannot allocate space for gfl".
hv_gfl_t *hv_gflnew(struct hv_gbuf *gb, ov_u32 flags, ov_s32 timeout);
// Frees the record and any local lock left in its ring; neither unlists it
// nor releases a cloud lock.
void hv_free_gfl(hv_gfl_t *gfl);
// Makes hvt_gflhd empty with its lock: called at the folder cache's set-up
// and again at its tear-down, which only makes the lock anew.
void hv_init_gflh(void);

// A record with four empty rings, set as gb_xlm of gb; null after the ERROR
// "cannot allocate space for hv_xlm_t".
hv_xlm_t *hv_xlmnew(struct hv_gbuf *gb);
// Frees the record and any lock left in its rings, and takes it off the
// renewal list if it is still there (a buffer dropped with an open lock that
// was never released); asks the cloud nothing.
void hv_free_xlm(hv_xlm_t *xlm);
// Makes hvt_xlmhd empty with its lock: called at the folder cache's set-up
// and again at its tear-down, which only makes the lock anew.
void hv_init_xlmh(void);
// Takes the record off the renewal list (hvt_xlmhd), the caller holding its
// buffer; nothing when it is not listed.
void hv_xlm_unlist(hv_xlm_t *xlm);

// ---- the manager's tasks ------------------------------------------------------------

// The cloud file lock's manager sits in the POSIX room above; the metadata
// cache queues its tasks through this table, filled with
// hv_gfl_pref_assign_task by the engine room as the program loads, before
// any thread runs (cache/engine/hv_seams.cc).
typedef struct hv_gfl_taskops {
    void (*gt_assign)(struct hv_gbuf *gb, int task, ov_u64 seqno);
} hv_gfl_taskops_t;

// Null only in a program without the engine room.
extern const hv_gfl_taskops_t *hv_gfl_taskops;
// Queues `task` for `gb` (held by the caller, found under `seqno` or 0)
// through the table. Without one nothing is queued and the buffer's hold is
// unchanged, as with a manager whose pool does not exist yet.
void hv_gfl_assign_task(struct hv_gbuf *gb, int task, ov_u64 seqno);
