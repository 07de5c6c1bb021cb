// The cross-client lock manager (XLM), the alternative to the cloud file
// lock when the tunable hv_xlm_enabled is on: every SMB open and every
// byte-range lock is a lock of its own in the cloud, named by the token the
// cloud returns. Share modes are tested locally first; byte ranges are left
// to the cloud. One renewer job on "XLM_RENEWER" extends, every 15 seconds,
// the locks of the files whose expiry comes within a minute: cloud files in
// one batched request, local-only files through a timed local lock each.
//
// Every file buffer carries one record (hv_xlm_t); it is on the engine-wide
// renewal list (hvt_xlmhd) exactly while it holds at least one open lock.
//
// Locks and rules:
//   - a record's rings, counts, expiry and flags change only while its file
//     buffer is held through a file-buffer lookup;
//   - the list links and xlmh_count change under xlmh_lock, taken while the
//     buffer is already held, never the other way round. The renewer copies
//     the listed gids under xlmh_lock, lets it go, and only then takes each
//     buffer and asks the cloud;
//   - HvXlmOpenLock and HvXlmAppLock run with the buffer released (the
//     record they are for already sits in its ring); the unlock callbacks run
//     with it held;
//   - HV_XLM_BUSY marks the release of a file's last open lock, and
//     HV_XLM_RENEWING a record the renewer picked; the release of the last
//     open lock waits on gb_waiter_cv while either is set, and the renewer
//     passes over a record while either is set.
// The renewer's wait runs on the client's clock (hvclock), so tests shorten
// it by installing a clock source.
#pragma once

#include <sys/types.h>

#include "hv_id.h"
#include "ov_types.h"

struct hv_gbuf;
struct hv_gbpfb_lock;
struct ov_tpool;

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

// hv_xlm_app_lock types
#define HV_XLM_APP_SHARED 2
#define HV_XLM_APP_EXCL 3
#define HV_XLM_APP_UNLOCK 4

// Unlock reply codes (xlmlk_resp)
#define HV_XLM_RESP_FULL 3
#define HV_XLM_RESP_PARTIAL 5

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

// ---- the callbacks' request and reply bundle ----------------------------------------------

typedef struct hv_xlm_olk_in {
    char olkin_gid[HV_XLM_TOKENSZ];
    ov_s32 olkin_amode;
    ov_s32 olkin_shmode;
    ov_s32 olkin_grant;
    ov_s32 olkin_ttl;
} hv_xlm_olk_in_t;

typedef struct hv_xlm_olk_out {
    char olkout_token[HV_XLM_TOKENSZ];
} hv_xlm_olk_out_t;

typedef struct hv_xlm_alk_in {
    char alkin_gid[HV_XLM_TOKENSZ];
    ov_s32 alkin_grant;
    ov_u64 alkin_off;
    ov_u64 alkin_len;
} hv_xlm_alk_in_t;

typedef struct hv_xlm_aunlk_in {
    char aunlkin_gid[HV_XLM_TOKENSZ];
    char aunlkin_token[HV_XLM_TOKENSZ];
    ov_u64 aunlkin_off;
    ov_u64 aunlkin_len;
} hv_xlm_aunlk_in_t;

typedef struct hv_xlm_locks {
    char xlmlk_clntid[HV_XLM_TOKENSZ];
    char xlmlk_gid[HV_XLM_TOKENSZ];
    char xlmlk_token[HV_XLM_TOKENSZ];
    ov_s32 xlmlk_type;
    ov_s32 xlmlk_amode;
    ov_s32 xlmlk_shmode;
    ov_s32 xlmlk_grant;
    ov_u64 xlmlk_off;
    ov_u64 xlmlk_len;
} hv_xlm_locks_t;

typedef struct hv_xlm_lk_out {
    ov_s32 xlmlk_resp;
    ov_s32 xlmlk_num;
    hv_xlm_locks_t *xlmlk_locks;  // made with hv_xlm_lk_alloc; the engine frees it
} hv_xlm_lk_out_t;

typedef struct hv_xlmop {
    hv_xlm_olk_in_t xlmop_olkin;
    hv_xlm_olk_out_t xlmop_olkout;
    hv_xlm_alk_in_t xlmop_alkin;
    hv_xlm_aunlk_in_t xlmop_aunlkin;
    hv_xlm_lk_out_t xlmop_lkout;
} hv_xlmop_t;

extern struct ov_tpool *hv_xlm_renew_tpool;  // "XLM_RENEWER"

// ---- records ----------------------------------------------------------------------------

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

// The renewer's pool ("XLM_RENEWER", one worker, paused); 0 or ENOMEM. The
// start queues the job and resumes the pool.
int hv_xlm_create_pool(void);
int hv_xlm_start_renewer(void);
void hv_xlm_destroy_pool(void);

// ---- locks --------------------------------------------------------------------------------

// 0, EBADF (no buffer), EACCES (share-mode conflict), ENOMEM, or the
// callback's error.
int hv_xlm_open_lock(const cfs_id_t *gid, int fd, ov_u32 accmode, ov_u32 shmode, pid_t pid,
                     ov_u64 fsoseqno, struct hv_gbpfb_lock *lgbpfblkp, cfs_id_t *drive_id);
int hv_xlm_open_unlock(const cfs_id_t *gid, int fd, pid_t pid, ov_u64 seqno, bool soft,
                       struct hv_gbpfb_lock *lgbpfblkp);
// type 2 shared, 3 exclusive, 4 release; EINVAL for another type.
int hv_xlm_app_lock(const cfs_id_t *gid, int fd, int type, ov_u64 off, ov_u64 len, pid_t pid,
                    ov_u64 fsoseqno);
// A connection's teardown: releases in the cloud, and forgets, the open
// locks and app locks of process `pid` (the smb form) or of every process
// (the win form) on the file; its client is gone, so a release the cloud
// refuses still ends the local record, and the lock lapses at its expiry
// once nothing renews it. Nothing when the file has no buffer.
void hv_xlm_drop_smb_locks(const cfs_id_t *gid, pid_t pid, ov_u64 fsoseqno);
void hv_xlm_drop_win_locks(const cfs_id_t *gid, ov_u64 fsoseqno);
// Applies the reply to an unlock of [off, off + len) by (pid, fd) to the
// record (buffer held): code 5 adds the ranges still locked, in reply order.
// Frees the reply's list in every case. 0, or ENOMEM with the ring unchanged.
int hv_xlm_update_al_resp(hv_xlm_t *xlm, int fd, pid_t pid, ov_u64 off, ov_u64 len,
                          hv_xlm_lk_out_t *out);

void hv_xlm_renewer(void *args, void *stats, void *tppriv);
// One pass of the renewer (the steps after its wait); false when its pool
// is stopping.
bool hv_xlm_renew_pass(void);

// ---- for the callbacks' implementations -----------------------------------------------------

hv_xlm_locks_t *hv_xlm_lk_alloc(int num);
void hv_xlm_save_lock_resp(hv_xlm_locks_t *xlm_locks, int idx, hv_xlm_locks_t lk);
void hv_xlm_lk_free(hv_xlm_locks_t *xlm_locks);
cfs_id_t *hv_xlm_get_gid_by_idx(cfs_id_t *idlist, int idx);
