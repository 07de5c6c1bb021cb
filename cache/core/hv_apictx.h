// The per-thread call context: what kind of work a thread does, on whose
// behalf, and what the cloud answered. The log prefix reads it to tag every
// line; push handlers read the request results from it.
//
// Two thread-local variables carry it: hv_api_lctx, storage each thread owns,
// and hv_api_gctx, the context the thread currently uses (its own storage, or
// one owned by a message-server connection). No locks: each thread touches
// only its own.
#pragma once

#include "hv_uclog.h"
#include "ov_types.h"

#define HV_CTX_API 1
#define HV_CTX_HOVREL 2
#define HV_CTX_TPOOL 3
#define HV_CTX_PUSH 4
#define HV_CTX_RECOVERY 5
#define HV_CTX_VFS 6

#define HV_REQID_LEN 256
#define HV_URI_LEN 4096
#define HV_UUIDSTR_LEN 37
#define HV_NCFSREQ 5
#define HV_VFS_MAX_OPCODE 24

typedef struct hv_prof {
    ov_u64 pr_count;
    ov_u64 pr_usec;
} hv_prof_t;

typedef struct hv_ls_prof {
    int lsp_cached;
    ov_u64 lsp_host_entry, lsp_host_exit, lsp_engine_exit;
    hv_prof_t lsp_api, lsp_fb_bypath, lsp_fb_byfid, lsp_fb_byinode, lsp_apply_mimo, lsp_cfs_resp,
        lsp_cfs_limit, lsp_diff_cffl, lsp_mv_cffl, lsp_mv_indiff, lsp_read_cffl, lsp_write_cffl,
        lsp_fsync_cffl;
} hv_ls_prof_t;

typedef struct hv_api_prof {
    hv_ls_prof_t hvp_ls;
    hv_prof_t hvp_cfs_resp;
    hv_prof_t hvp_cfs_limit;
    ov_s32 hvp_type;
} hv_api_prof_t;

// hv_cfsreq_t, one cloud request with its result, is the record push-done
// journal records carry (hv_uclog.h).

typedef struct hv_client_ctx {
    ov_s32 cl_exp_error;
    char cl_uri[HV_URI_LEN];
    char cl_reqid[HV_REQID_LEN];
    char cl_id[HV_UUIDSTR_LEN];
    char cl_auth[HV_UUIDSTR_LEN];
    ov_u64 cl_userid;
    char cl_username[64];
    char cl_appname[32];
} hv_client_ctx_t;

typedef struct hv_hovrel_ctx {
    char hv_reqid[HV_REQID_LEN];
    ov_s32 hv_errno;
    ov_u64 hv_utxid;
    ov_u64 hv_ctxid;
} hv_hovrel_ctx_t;

typedef struct hv_vfs_ctx {
    ov_u32 vfsct_opcode;
    ov_u32 vfsct_flags;
    ov_u64 vfsct_uid;
    const char *vfsct_user;   // borrowed from the connection
    const char *vfsct_rhost;  // borrowed from the connection
    ov_s64 vfsct_cpid;
    void *vfsct_vh;  // the message-server connection handle
    const char *vfsct_da_devid;
    char vfsct_drvid[HV_UUIDSTR_LEN];
    char vfsct_reqid[HV_REQID_LEN];
} hv_vfs_ctx_t;

typedef struct hv_cfs_ctx {
    char cfs_uri[HV_URI_LEN];
    hv_cfsreq_t cfs_freq;
    hv_cfsreq_t cfs_req[HV_NCFSREQ];
} hv_cfs_ctx_t;

typedef struct hv_api_ctx {
    ov_s32 ctx_type;
    ov_timespec ctx_host_entry_tspec, ctx_host_exit_tspec, ctx_engine_exit_tspec;
    hv_client_ctx_t ctx_client;
    hv_hovrel_ctx_t ctx_hovrel;
    hv_vfs_ctx_t ctx_vfs;
    hv_cfs_ctx_t ctx_cfs;
    hv_api_prof_t ctx_prof;
} hv_api_ctx_t;

extern thread_local hv_api_ctx_t hv_api_lctx;
extern thread_local hv_api_ctx_t *hv_api_gctx;

void hv_init_api_lctx(const char *opname, ov_s32 ctx_type);
void hv_deinit_api_lctx(void);
void hv_xfer_ctx(const hv_api_ctx_t *ctx, ov_s32 type);
void hv_xfer_gctx(hv_api_ctx_t *ctx);
void hv_tp_init_job(const char *tpname, void *arg);
void hv_tp_deinit_job(void *arg);
ov_u32 hv_last_rcode(const hv_cfsreq_t *requests);
void hv_set_vfs_ctx(hv_api_ctx_t *ctx, ov_u64 uid, ov_u32 opcode, ov_s64 cpid, const char *user,
                    const char *rhost, const char *drvid);

// The engine's prefix callback of the logger, and its context-free part.
const char *hv_log_prefix(const char *file, const char *level, ov_u64 line, ov_u64 err,
                          const struct ov_alert *alert);
int hv_common_log_prefix(char *lbuf, ov_size *capacity, const char *file, const char *level,
                         ov_u64 line, ov_u64 err, const struct ov_alert *alert);

// The message server's own prefix writer for kind-6 contexts with a
// connection handle; null until the message server installs it.
typedef int (*hv_vfs_log_prefix_t)(char *buf, ov_size capacity, const hv_api_ctx_t *ctx);
extern hv_vfs_log_prefix_t hv_vfs_log_prefix_fn;
