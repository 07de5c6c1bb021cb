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
#include "hv_lkrec.h"
#include "ov_types.h"

struct hv_gbuf;
struct hv_gbpfb_lock;
struct ov_tpool;

// The record (hv_xlm_t), its rings and their constants belong to the
// metadata cache, which makes and frees them with the file buffers
// (hv_lkrec.h).

// hv_xlm_app_lock types
#define HV_XLM_APP_SHARED 2
#define HV_XLM_APP_EXCL 3
#define HV_XLM_APP_UNLOCK 4

// Unlock reply codes (xlmlk_resp)
#define HV_XLM_RESP_FULL 3
#define HV_XLM_RESP_PARTIAL 5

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

// ---- pools ----------------------------------------------------------------------------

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
