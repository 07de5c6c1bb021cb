// The engine's private control interface: what the host program and the
// message server call to inspect and steer a running engine (journals,
// objects, folders, file locks, the data-location table, the background
// pools, status and mode, eviction delays, the cloud log's DONE lag and the
// pinning limits). Every hv_api_ call but hv_api_get_txn_drive_id first
// installs the caller's context, so its log lines carry the caller's request
// ids. Results are 0 or an errno unless a call says otherwise.
#pragma once

#include <sys/types.h>

#include "hv_apictx.h"
#include "hv_ctx.h"
#include "hv_id.h"
#include "hv_jwrite.h"
#include "hv_nsapi.h"
#include "hv_pin.h"
#include "ov_types.h"

// ---- result records --------------------------------------------------------

// Input of the object query: a byte range and which regions to test
// (1 resident, 3 none, any other value dirty); obm_loc: load the bitmaps
// when they are not cached.
typedef struct hv_getobmap {
    ov_off obm_off;
    ov_size obm_len;
    int obm_typ;
    int obm_loc;
} hv_getobmap_t;

typedef struct hv_getobj {
    cfs_path_t gobj_cfp;
    cfs_id_t gobj_pfid;
    int gobj_loc;
    int gobj_cached;
    ov_u32 gobj_clonemode;
    ov_u32 gobj_clonetyp;
    int gobj_bmcached;
    int gobj_bmpartial;
    int gobj_bmset;
    ov_u64 gobj_size;
    ov_u64 gobj_allocsize;  // 512-byte blocks
    int gobj_islns;
} hv_getobj_t;

typedef struct hv_api_smblk_info {
    int smb_fd;
    pid_t smb_pid;
    ov_u32 smb_lktype;
    ov_off smb_lkoff;
    ov_u64 smb_lklen;
    ov_u64 smb_lkowner;
} hv_api_smblk_info_t;

typedef struct hv_api_gflinfo_res {
    ov_timespec agfl_ctime, agfl_etime, agfl_ultime;
    int agfl_timeout;
    int agfl_state;
    int agfl_leasecnt, agfl_brlcnt, agfl_flockcnt, agfl_pflockcnt, agfl_lkcnt;
    ov_u32 agfl_flags;
    hv_api_smblk_info_t *agfl_smblk;  // agfl_lkcnt records; the caller frees it
} hv_api_gflinfo_res_t;

typedef struct hv_api_smbrefcnt_res {
    int smb_opath, smb_psdo, smb_readers, smb_writers, smb_holdcnt;
    ov_u32 smb_gbflags;
} hv_api_smbrefcnt_res_t;

#define HV_API_TOKEN_LEN 37
#define HV_API_LLPATH_LEN 5000

typedef struct hv_api_xlm_ol_info {
    int ol_fd, ol_pid, ol_amode, ol_shmode, ol_grant, ol_ttl;
    char ol_token[HV_API_TOKEN_LEN];
} hv_api_xlm_ol_info_t;

typedef struct hv_api_xlm_al_info {
    int al_fd, al_pid, al_grant;
    ov_off al_off;
    ov_u64 al_len;
    char al_token[HV_API_TOKEN_LEN];
} hv_api_xlm_al_info_t;

typedef struct hv_api_xlm_rl_info {
    int rl_fd, rl_pid, rl_grant;
    ov_off rl_off;
    ov_u64 rl_len;
    char rl_token[HV_API_TOKEN_LEN];
} hv_api_xlm_rl_info_t;

typedef struct hv_api_xlm_ll_info {
    int ll_fd, ll_pid;
    char ll_path[HV_API_LLPATH_LEN];
    char ll_token[HV_API_TOKEN_LEN];
} hv_api_xlm_ll_info_t;

// The four arrays are allocated by the engine (null for an empty list) and
// freed by the caller.
typedef struct hv_api_xlminfo_res {
    ov_timespec axlm_etime;
    ov_u32 axlm_olcnt, axlm_alcnt, axlm_rlcnt, axlm_llcnt;
    hv_api_xlm_ol_info_t *axlm_ol;
    hv_api_xlm_al_info_t *axlm_al;
    hv_api_xlm_rl_info_t *axlm_rl;
    hv_api_xlm_ll_info_t *axlm_ll;
} hv_api_xlminfo_res_t;

// ---- journals, queues, folders ---------------------------------------------

// 1 when the push of user-log operation utxid is complete, 0 when not yet,
// ENXIO without a cloud log (a command-line engine).
int hv_api_get_utxid_status(hv_api_ctx_t *apictx, hv_jprec_t *prec, ov_u64 utxid);
// Leaves drive_id as it is without a user log.
void hv_api_get_txn_drive_id(hv_api_ctx_t *apictx, ov_u64 txid, cfs_id_t *drive_id);
int hv_api_get_puq(hv_api_ctx_t *apictx, ov_u64 *stxid, ov_u64 *etxid, int *count);
int hv_api_get_journal_status(hv_api_ctx_t *apictx, hv_jstatus_t *status, const char *name);
// fullpath: HV_FB_PATHSZ bytes.
int hv_api_get_folder_info(hv_api_ctx_t *apictx, const cfs_id_t *fid, ov_u64 *flags,
                           char *fullpath);

// ---- pools -----------------------------------------------------------------

int hv_api_pause_ulog(hv_api_ctx_t *apictx);
int hv_api_resume_ulog(hv_api_ctx_t *apictx);
int hv_api_is_ulog_paused(hv_api_ctx_t *apictx);
int hv_api_pause_clog(hv_api_ctx_t *apictx);
int hv_api_resume_clog(hv_api_ctx_t *apictx);
int hv_api_is_clog_paused(hv_api_ctx_t *apictx);
int hv_api_pause_scheduler(hv_api_ctx_t *apictx);
int hv_api_resume_scheduler(hv_api_ctx_t *apictx);
int hv_api_wakeup_scheduler(hv_api_ctx_t *apictx);
int hv_api_pause_gfl_manager(hv_api_ctx_t *apictx);
int hv_api_resume_gfl_manager(hv_api_ctx_t *apictx);
int hv_api_pause_renewer(hv_api_ctx_t *apictx);
int hv_api_resume_renewer(hv_api_ctx_t *apictx);
int hv_api_pause_xlm_renewer(hv_api_ctx_t *apictx);
int hv_api_resume_xlm_renewer(hv_api_ctx_t *apictx);
int hv_api_pause_purgatory(hv_api_ctx_t *apictx);
int hv_api_resume_purgatory(hv_api_ctx_t *apictx);
int hv_api_pause_orphanage(hv_api_ctx_t *apictx);
int hv_api_resume_orphanage(hv_api_ctx_t *apictx);
void hv_api_pause_pu(hv_api_ctx_t *apictx);
int hv_api_resume_pu(hv_api_ctx_t *apictx);
// An empty text: the whole folder-refresh pool (pause waits until no refresh
// runs); else the folder of that id (its 0x4000 flag).
int hv_api_pause_cffl(hv_api_ctx_t *apictx, const char *fidtext);
int hv_api_resume_cffl(hv_api_ctx_t *apictx, const char *fidtext);

// ---- status, mode, limits --------------------------------------------------

int hv_api_set_state(hv_api_ctx_t *apictx, bool ro);
int hv_api_set_status(hv_api_ctx_t *apictx, bool offline);
int hv_api_set_max_donelag(hv_api_ctx_t *apictx, ov_u32 limit);
ov_u32 hv_api_get_max_donelag(hv_api_ctx_t *apictx);
int hv_api_list_verify(hv_api_ctx_t *apictx, hv_paths_t *paths, hv_api_list_res_t *lsr,
                       int list_content, ov_s64 numfiles, ov_s64 numfolders);
ov_u64 hv_api_get_sched_iter(hv_api_ctx_t *apictx);
int hv_get_ufrec_ver(void);
void hv_set_ev_delays(const hv_ev_delay_info_t *in);
void hv_api_set_ev_delays(hv_api_ctx_t *apictx, const hv_ev_delay_info_t *in);
void hv_api_pin_pause_session(hv_api_ctx_t *apictx);
void hv_api_pin_resume_session(hv_api_ctx_t *apictx);
int hv_api_get_pflist_entries(hv_api_ctx_t *apictx, hv_pflc_t **lcpp);
int hv_api_get_pseed_version(hv_api_ctx_t *apictx, cfs_id_t *idp);
int hv_api_get_rfloc_entry(hv_api_ctx_t *apictx, const cfs_id_t *gid, const cfs_id_t *eid,
                           ov_u32 *refcntp, ov_u64 *txidp, int *locp);
int hv_api_get_pflimits(hv_api_ctx_t *apictx, hv_pflimits_t *out);
int hv_api_set_pflimits(hv_api_ctx_t *apictx, const hv_pflimits_t *in);

// ---- objects, folders, locks -----------------------------------------------

int hv_api_get_object(hv_api_ctx_t *apictx, hv_paths_t *paths, cfs_path_t *cfp, cfs_id_t *pfid,
                      int *locp, int *cachedp);
int hv_api_get_object_v2(hv_api_ctx_t *apictx, hv_paths_t *paths, const hv_getobmap_t *obmap,
                         hv_getobj_t *gobj);
int hv_get_object_bmap(const char *fpath, const cfs_id_t *eid, ov_u64 inum,
                       const hv_getobmap_t *obmap, hv_getobj_t *gobj);
int hv_api_refresh_cffl(hv_api_ctx_t *apictx, const char *path);
int hv_api_get_gfl_info(hv_api_ctx_t *apictx, hv_api_gflinfo_res_t *gflinfo, const cfs_id_t *gid);
int hv_api_get_xlm_info(hv_api_ctx_t *apictx, hv_api_xlminfo_res_t *xlminfo, const cfs_id_t *gid);
int hv_api_get_smbrefcnt(hv_api_ctx_t *apictx, hv_api_smbrefcnt_res_t *smbref, const cfs_id_t *id,
                         const cfs_id_t *pid, bool isdir);

// Entry cur of a result array.
hv_api_smblk_info_t *hv_get_smb_lock(hv_api_gflinfo_res_t *info, int cur);
hv_api_xlm_ol_info_t *hv_get_xlm_ol(hv_api_xlminfo_res_t *info, int cur);
hv_api_xlm_al_info_t *hv_get_xlm_al(hv_api_xlminfo_res_t *info, int cur);
hv_api_xlm_rl_info_t *hv_get_xlm_rl(hv_api_xlminfo_res_t *info, int cur);
hv_api_xlm_ll_info_t *hv_get_xlm_ll(hv_api_xlminfo_res_t *info, int cur);
