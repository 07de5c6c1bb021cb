// The engine context: all process-wide state of the engine, reached through
// the global hv_gctx. Created zero-filled by one of the two start-up forms,
// filled by the subsystem that owns each group of fields, freed by shut-down.
//
// Guarded fields after start-up: hvt_health by hvt_lock; hvt_ev_info by
// hvt_ev_info_lock; moves into lost+found by hvt_lf_lock; hvt_seqno and
// hvt_gbgen by atomic read-modify-write; the transaction queues by their own
// locks.
#pragma once

#include <atomic>

#include "hv_id.h"
#include "hv_rcvry.h"
#include "hv_txn.h"
#include "ov_lock.h"
#include "ov_types.h"

struct hv_fbuf;
typedef struct hv_fbuf hv_fbuf_t;
struct hv_sbctx;
typedef struct hv_sbctx hv_sbctx_t;
struct hv_journal_replay_ctx;
typedef struct hv_journal_replay_ctx hv_jrctx_t;
struct hv_pinctx;
typedef struct hv_pinctx hv_pinctx_t;
struct hv_idmap;
typedef struct hv_idmap hv_idmap_t;
struct hv_dyhsctx;
typedef struct hv_dyhsctx hv_dyhsctx_t;

// Store layout: names under the store root and under mdfs.
#define HV_MDFS "mdfs"
#define HV_DCFS "dcfs"
#define HV_BLKFS "blkfs"
#define HV_ATTRFS "attrfs"
#define HV_LNS "lns"
#define HV_SNS "sns"
#define HV_LOSTFOUND "lost+found"
#define HV_SUPER ".super"
#define HV_SUPERTMP ".super.tmp"
#define HV_PURGATORY "purgatory"
#define HV_ORPHANAGE "orphanage"
#define HV_STAGE "stage"
#define HV_EVICT_STAGE "evict_stage"
#define HV_TRANSIENT "transient"
#define HV_SMBTRANSIENT "smbtransient"
#define HV_EIDMAPS "eidmaps"
#define HV_PID_FILE "hovrel_pid"
// Written into the store root by hvrecover_old before a flush sends its first
// request; the engine refuses to start on a store that holds it.
#define HV_FLUSH_MARK "hvrecover_flushed"
// Every derived path is built in a buffer of this size.
#define HV_CTX_PATHBUF 128

// Status and operating mode.
#define HV_STATUS_ONLINE 0
#define HV_STATUS_OFFLINE 1
#define HV_OPMODE_READY 1
#define HV_OPMODE_DEINITING 2
#define HV_OPMODE_RDONLY 3

// Status actors.
#define HV_SA_HEARTBEAT 1
#define HV_SA_AUTHTOKEN 2
#define HV_SA_CLOG_ERROR 4
#define HV_SA_PUSH_ERROR 8
#define HV_SA_POSTPUSH_ERROR 16
#define HV_SA_USER_API 32
// Mode actors.
#define HV_OPA_INIT_DEINIT 1
#define HV_OPA_ULOG_ERROR 2
#define HV_OPA_USER_API 4
#define HV_OPA_POSTPUSH_ERROR 8
#define HV_OPA_MEMALLOC_ERROR 16

// Desktop-application actions sent with an offline notification.
#define HV_DA_ACTION_NONE 0
#define HV_DA_ACTION_STOP 1
#define HV_DA_ACTION_RESTART 2

typedef struct hv_health {
    ov_s32 hvh_status;
    ov_s32 hvh_opmode;
    ov_s32 hvh_sa;   // status actor bits
    ov_s32 hvh_opa;  // mode actor bits
} hv_health_t;

typedef struct hv_indiff_fb {
    struct hv_indiff_fb *hvf_next;
    cfs_id_t hvf_fid;
} hv_indiff_fb_t;

// The engine-wide renewal list of the alternative lock manager (hv_xlm_t,
// cache/posix): a ring whose head stands in for a record, its lock and
// count. Taken after a file buffer's lock, never before.
struct hv_xlm;
typedef struct hv_xlmhd {
    struct hv_xlm *xlm_next GUARDED_BY(xlmh_lock);
    struct hv_xlm *xlm_prev GUARDED_BY(xlmh_lock);
    ov_lock_t xlmh_lock;
    ov_u32 xlmh_count GUARDED_BY(xlmh_lock);
} hv_xlmhd_t;

// The engine-wide list of cloud file locks (hv_gfl_t, cache/posix): a ring
// whose head stands in for a record (its links sit where a record's do), its
// lock and count. Taken after a file buffer's lock, never before.
struct hv_gfl;
typedef struct hv_gflhd {
    struct hv_gfl *gfl_next GUARDED_BY(gflh_lock);
    struct hv_gfl *gfl_prev GUARDED_BY(gflh_lock);
    ov_lock_t gflh_lock;
    ov_u32 gflh_count GUARDED_BY(gflh_lock);
} hv_gflhd_t;

typedef struct hv_version {
    ov_u32 ver_major, ver_minor, ver_sp, ver_hf;
} hv_version_t;

typedef struct hv_ev_delay_info {
    ov_u64 hve_time_delta;
    ov_u64 hve_check_interval;
    ov_u64 hve_clean_interval;
} hv_ev_delay_info_t;

// Counters of the folder cache, changed by atomic adds from any thread.
typedef struct hv_cfstat {
    std::atomic<ov_u64> st_cfcount;    // folder lists refreshed
    std::atomic<ov_u64> st_nfolder;    // cached folders
    std::atomic<ov_u64> st_cffl_size;  // bytes of folder-list files
    std::atomic<ov_u64> st_nevicted;   // folders evicted
} hv_cfstat_t;

extern hv_cfstat_t hv_mdstat_global;

// Eviction settings as the engine start sets them.
#define HV_EV_TIME_DELTA_DEFAULT 7776000ULL
#define HV_EV_CHECK_INTERVAL_DEFAULT 86400ULL
#define HV_EV_CLEAN_INTERVAL_DEFAULT 86400ULL

typedef struct hv_ctx {
    // The store's folders, open from start-up to shut-down; -1 while not open.
    ov_s32 hvt_mdfs_fd, hvt_dcfs_fd, hvt_blkfs_fd, hvt_attrfs_fd, hvt_lns_fd, hvt_sns_fd,
        hvt_purge_fd, hvt_stage_fd, hvt_evict_stage_fd, hvt_orphan_fd, hvt_trans_fd, hvt_eidmap_fd,
        hvt_lf_mdfs_fd, hvt_lf_dcfs_fd, hvt_lf_blkfs_fd, hvt_smbtrans_fd;
    ov_lock_t hvt_lock;  // guards hvt_health
    char *hvt_lf_mdfs, *hvt_lf_dcfs, *hvt_lf_blkfs, *hvt_mdfs, *hvt_dcfs, *hvt_blkfs, *hvt_attrfs,
        *hvt_lns, *hvt_sns, *hvt_purgatory, *hvt_orphanage, *hvt_stage, *hvt_evict_stage,
        *hvt_transient, *hvt_eidmaps, *hvt_lf, *hvt_super, *hvt_supertmp, *hvt_smbtransient;
    char *hvt_cfsurl, *hvt_otoken, *hvt_wgid, *hvt_hvdevid;
    hv_journal_t *hvt_logs[2];  // 0 user log, 1 cloud log
    hv_jrctx_t *hvt_rctxp;
    hv_sbctx_t *hvt_sbctx;
    hv_pinctx_t *hvt_pctx;
    hv_fbuf_t *hvt_root_fb, *hvt_orphan_fb, *hvt_purge_fb, *hvt_lf_fb;
    hv_health_t hvt_health GUARDED_BY(hvt_lock);
    ov_size hvt_sectsz;
    hv_txnq_t hvt_utxnq, hvt_cltxnq, hvt_putxnq, hvt_freetxnq;
    hv_indiff_fb_t *hvt_indiff;
    hv_rcvry_xattrhd_t hvt_xattrhd;
    hv_gflhd_t hvt_gflhd;
    hv_xlmhd_t hvt_xlmhd;
    ov_u64 hvt_generation;
    ov_u64 hvt_si;
    hv_version_t hvt_version;
    ov_s32 hvt_cffl_version, hvt_sb_version;
    ov_lock_t hvt_ev_info_lock;  // guards hvt_ev_info
    hv_ev_delay_info_t hvt_ev_info GUARDED_BY(hvt_ev_info_lock);
    ov_lock_t hvt_lf_lock;  // serialises moves into lost+found
    ov_s32 hvt_snscnt, hvt_snsrcnt, hvt_lnscnt, hvt_lnskcnt, hvt_lnsrcnt;
    std::atomic<ov_u64> hvt_seqno, hvt_gbgen;
    hv_idmap_t *hvt_idmap;
    hv_dyhsctx_t *hvt_rflh;
    // The store generation read from the superblock once per start. Staged
    // file names and the stage cleaner use this value for the whole run,
    // although every header stamp moves the stored one on.
    ov_u64 hvt_hvgen;
} hv_ctx_t;

extern hv_ctx_t *hv_gctx;
extern ov_s32 hv_inited;

extern const char *const hv_build_const_version;
extern const char *const hv_build_const_build_type;
extern const char *const hv_build_const_build_os;
extern const char *const hv_build_const_build_date;
extern const char *const hv_build_const_git_hash;
extern const char *const hv_build_const_build_host;
extern const char *const hv_build_const_build_user;

// Store layout and cloud strings; each returns 0 or an errno.
int hv_init_path_str_ctx(const char *cache);
int hv_init_mkdir_fd_ctx(void);
int hv_init_cfs_ctx(const char *cfsurl, const char *wgid, const char *otoken);

// Allocates a zero-filled context with its locks and queues ready, and
// publishes it; null when memory is short.
hv_ctx_t *hv_ctx_alloc(void);
// Releases what the context owns (strings, descriptors, queues, locks) and
// frees it; hv_gctx is null afterwards. Tolerates parts never created.
void hv_ctx_free(void);

// Command-line start-up and the shut-down shared by both start-up forms.
// hv_cli_init gives null with errno set to the cause when the store cannot
// be started.
hv_ctx_t *hv_cli_init(const char *cache, const char *cfsurl, const char *wgid, const char *otoken,
                      const char *logfile);
void hv_api_deinit(void);
void hv_internal_deinit(void);
void hv_do_deinit(void);
// The journaling system's shut-down, set by the journal library when it makes
// its context: the core library does not link the journal library.
extern void (*hv_journaling_deinit_hook)(void);
// The shut-down drains of the user-log and cloud-log queues, set the same way.
extern void (*hv_logq_drain_hook)(void);
// The full engine's own shut-down steps, which the core library cannot take
// itself (it does not link the message server, the lock managers or the
// folder cache). The full start installs them and the shut-down clears them;
// any member may be null.
typedef struct hv_fulldeinit_ops {
    void (*fd_stop_vfs)(void);            // the message server
    void (*fd_destroy_lock_pools)(void);  // renewers and the lock prefetcher
    int (*fd_deinit_mcache)(int force);   // folder buffers; how many are kept
    void (*fd_release)(void);             // last: what the start holds for the process
} hv_fulldeinit_ops_t;
extern const hv_fulldeinit_ops_t *hv_fulldeinit_ops;

// A copy of the eviction settings, taken under their lock.
void hv_get_ev_delays(hv_ev_delay_info_t *out);
// The operating mode (HV_OPMODE_*), read under hvt_lock.
ov_s32 hv_get_opmode(void);

// Status and operating mode.
extern const char *const hv_sa_names[6];
extern const char *const hv_opa_names[5];
int hv_set_status(ov_s32 new_status, ov_s32 actor, int log_online_failure);
int hv_set_status_offline(ov_s32 actor);
int hv_set_status_online(ov_s32 actor, int log_failure);
void hv_set_opmode(ov_s32 value, ov_s32 actor);
void hv_set_opmode_ready(ov_s32 actor);
void hv_set_opmode_rdonly(ov_s32 actor);
void hv_set_opmode_deiniting(ov_s32 actor);
int hv_get_da_offline_action(ov_s32 actor);
int hv_is_ready_for_requests(void);
int hv_is_push_offline(void);
int hv_is_token_expired(void);
void hv_log_online_fail_msg(ov_s32 actor_map, ov_s32 cur_actor);
