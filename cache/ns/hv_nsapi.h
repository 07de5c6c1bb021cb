// The client calls on folders: listing a folder by path or by id (with the
// pending changes laid over its cached list and a refresh when its age asks
// for one), the reincarnation of a folder the cloud replaced under a new id,
// and the statistics call. The pinning-configuration calls are pinning's
// (hv_pin.h).
#pragma once

#include "hv_apictx.h"
#include "hv_cffl_api.h"
#include "hv_cffl_sync.h"
#include "hv_fbrec.h"
#include "hv_logrt.h"

// hval_cflags: the path names a file, hval_cfp is its entry.
#define HV_CFLAGS_FILE 0x4

// What a listing is expected to hold. The check reports nothing and changes
// nothing: it only exists for callers that pass one.
typedef struct hv_lverify_obj {
    hv_paths_t obj_name;
    ov_u32 obj_flags;
} hv_lverify_obj_t;
typedef struct hv_lverify {
    ov_s64 lv_fcount;  // -1: any
    ov_s64 lv_dcount;  // -1: any
    hv_lverify_obj_t lv_object;
} hv_lverify_t;

// ---- listing ---------------------------------------------------------------

// Lists the folder (or, for a file or an uncached folder, the object's own
// entry) at `paths`. A failed refresh never fails the listing. 0 or an errno;
// the result holds no list after a failure.
int hv_api_list(const hv_api_ctx_t *apictx, hv_paths_t *paths, hv_api_list_res_t *lsr,
                int list_content, const hv_lverify_t *vfy);
int hv_timed_api_list(hv_api_ctx_t *apictx, hv_paths_t *paths, hv_api_list_res_t *lsr,
                      int list_content, const hv_lverify_t *vfy);
int hv_api_list_fid(const hv_api_ctx_t *apictx, const cfs_id_t *fid, hv_api_list_res_t *lsr,
                    int list_content, const hv_lverify_t *vfy);
// The result for the held folder `pfb` at canonical `path`.
int hv_list_folder(hv_fbuf_t *pfb, hv_api_list_res_t *lsr, const char *path,
                   const hv_lverify_t *vfy);
// The list image of the held folder, temporary names included; null on failure.
int hv_fbuf2list(hv_fbuf_t *fb, cfs_cffl_t **cfflpp);
// The calling application's listing stale period, or -1.
int hv_check_app_stale_period(const hv_api_ctx_t *apictx);
void hv_api_refresh_folder(const hv_api_ctx_t *apictx, hv_paths_t *paths);

// ---- reincarnation -------------------------------------------------------------

// ric_ctx: which kind of push asked for the reincarnation.
#define HV_REINC_CTX_UPLOAD 0
#define HV_REINC_CTX_DUPLOAD 1
#define HV_REINC_CTX_RENAME_FILE 2
#define HV_REINC_CTX_RENAME_DIR 3

#define HV_REINC_PREFIX "_reinc"
#define HV_REINC_NAMESZ 256

typedef struct hv_rinctx {
    cfs_id_t ric_curfid, ric_newfid, ric_spfid;
    hv_fbuf_t *ric_purgedfb;  // owned until it enters the tables
    char ric_stagenm[HV_REINC_NAMESZ];
    char ric_cfflnm[HV_REINC_NAMESZ];
    ov_u64 ric_purgeino;
    ov_u64 ric_hvgen;
    hv_replace_lock_t ric_replk;
    int ric_ctx;
    int ric_flags;
} hv_rinctx_t;

// 0, 2 (the folder is deleted or in purgatory), 17 or 6 (a folder with the
// new id is cached: the hold counts moved to it), 45 (that folder is deleted
// while the current one is not local-only) or the error of a step.
int hv_reinc_folder(const cfs_id_t *curfid, const cfs_id_t *newfid, hv_txn_t *txnp, int ctx);
// Takes back at replay a reincarnation begun in the run of generation
// `prevhvgen`. 0 or an errno.
int hv_logreplay_undo_reinc(const cfs_id_t *curfid, const cfs_id_t *newfid, ov_u64 prevhvgen);
// The name of the folder the transaction's path lies in (HV_CFFL_NAMESZ bytes).
void hv_reinc_get_parent_basenm(hv_txn_t *txnp, char *basenm);

// ---- statistics -------------------------------------------------------------------

typedef struct hv_stats {
    ov_s64 ast_epoch;
    ov_u64 ast_nfbuf;
    hv_cfstat_t ast_cffl;
    hv_txstat_t ast_usertx, ast_cfstx;
} hv_stats_t;

void hv_api_getstats(const hv_api_ctx_t *apictx, hv_stats_t *stats);
void hv_getstats(hv_stats_t *stats);
