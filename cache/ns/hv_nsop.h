// What every change of the cached namespace shares: the check of a path
// against the fixed top level, the operation log context with the part of
// each operation type, the origin of a request, the parent-type probe, the
// stage names that carry a group id, alerts, and the wait for a folder that
// is being reincarnated.
//
// An operation validates, fills its context, gets its pending-change
// records, reserves user-log room, precommits (its row takes the locks),
// journals and flushes its record, applies its local effect and then
// commits or is undone. Before the precommit the operation frees what it
// made; from the precommit until the record is durable hv_log_priv_deinit
// does; afterwards only commit or undo end it.
#pragma once

#include "hv_alerts.h"
#include "hv_apictx.h"
#include "hv_datafs.h"
#include "hv_fbrec.h"
#include "hv_fbuf.h"
#include "hv_gbupdt.h"
#include "hv_logrt.h"
#include "hv_mimo.h"
#include "ov_types.h"

// The top-level folders.
#define HV_NS_SHARED "/Shared"
#define HV_NS_PRIVATE "/Private"

// A canonical path this long or longer is refused.
#define HV_NS_PATHMAX 5000

// Type field of the create-folder, delete and rename-file parts.
#define HV_NSOP_REST 1
#define HV_NSOP_VFS 2

// Record origins (cmn_origin).
#define HV_ORIGIN_REST 1
#define HV_ORIGIN_SMB 2
#define HV_ORIGIN_HVWIN 3

// The longest entry name a pending-change record of an upload is sized for.
#define HV_NSOP_MIMO_NAMEMAX 245

// The parent-type probe's answers.
#define HV_PTYPE_FOLDER 1
#define HV_PTYPE_FILE 2

// Upload file: what the namespace operation fills before the upload's steps
// (cache/push/) run; the context's p_typdt points at it. The upload kinds
// (hv_uftype_t) are the data store's (hv_datafs.h).
typedef struct hv_uflog {
    int uf_type;  // hv_uftype_t
    ov_u64 uf_seqno;
    cfs_id_t uf_gid;
    cfs_id_t uf_eid;
    cfs_id_t uf_smbeid;
    cfs_id_t uf_pveid;
    hv_paths_t uf_paths;
    hv_fbuf_t *uf_pfb;  // held from precommit to unlock
    hv_gbuf_t *uf_gb;   // SMB kinds: held from precommit to unlock
    // A create's buffer, made by precommit, carries a transaction hold until
    // the create counts its open, which takes the hold over; unlock drops a
    // hold no open took (the create failed).
    bool uf_gbhold;
    hv_mimo_t *uf_mvin;  // owned here until postcommit
} hv_uflog_t;

static inline hv_uflog_t *hv_uflog_of(hv_logpriv_t *priv)
{
    return static_cast<hv_uflog_t *>(priv->p_typdt);
}

// Create folder.
typedef struct hv_cdlog {
    int cd_type;
    hv_mkdir_lock_t cd_mkdlk;
    hv_fbinfo_t cd_nfbi;  // id, inode and permissions of the new folder
    hv_fbuf_t *cd_nfb;    // made by the precommit; the tables own it after commit
    hv_fbuf_t *cd_pfb;    // held through cd_mkdlk
    hv_paths_t cd_paths;
    hv_mimo_t *cd_mvin;  // owned here until postcommit
} hv_cdlog_t;

// Delete file.
typedef struct hv_dflog {
    int df_type;
    hv_fbuf_t *df_pfb;
    hv_gbuf_t *df_gb;
    hv_paths_t df_paths;
    hv_mimo_t *df_mvout;
} hv_dflog_t;

// Delete folder.
typedef struct hv_ddlog {
    int dd_type;
    hv_rename_lock_t dd_renlk;
    hv_paths_t dd_paths;
    hv_mimo_t *dd_mvout;
} hv_ddlog_t;

// Rename file.
typedef struct hv_rflog {
    int rf_type;
    int rf_c2l_srcfd;
    int rf_c2l_dstfd;
    char *rf_c2l_srcbase;
    int rf_ctype;
    hv_rename_lock_t rf_renlk;
    hv_gbupdt_lock_t rf_gbulk;
    hv_paths_t rf_spaths;
    hv_paths_t rf_dpaths;
    hv_mimo_t *rf_mvout;
    hv_mimo_t *rf_mvin;
} hv_rflog_t;

// Rename folder.
typedef struct hv_rdlog {
    hv_rename_lock_t rd_renlk;
    hv_paths_t rd_spaths;
    hv_paths_t rd_dpaths;
    hv_mimo_t *rd_mvout;
    hv_mimo_t *rd_mvin;
} hv_rdlog_t;

// A context and its type's part in one zero-filled allocation, which the
// context's release frees whole; p_typdt points at the part.
typedef struct hv_nsoppriv {
    hv_logpriv_t np_priv;
    union {
        hv_uflog_t np_uf;
        hv_cdlog_t np_cd;
        hv_dflog_t np_df;
        hv_ddlog_t np_dd;
        hv_rflog_t np_rf;
        hv_rdlog_t np_rd;
    };
} hv_nsoppriv_t;

// Null when memory is short.
hv_logpriv_t *hv_nsop_priv_alloc(ov_u32 typ);
// Frees a context that never reached its precommit, with its paths and
// records (the type's release slot).
void hv_nsop_priv_free(hv_logpriv_t *priv);

static inline hv_cdlog_t *hv_cdlog_of(hv_logpriv_t *priv)
{
    return static_cast<hv_cdlog_t *>(priv->p_typdt);
}
static inline hv_dflog_t *hv_dflog_of(hv_logpriv_t *priv)
{
    return static_cast<hv_dflog_t *>(priv->p_typdt);
}
static inline hv_ddlog_t *hv_ddlog_of(hv_logpriv_t *priv)
{
    return static_cast<hv_ddlog_t *>(priv->p_typdt);
}
static inline hv_rflog_t *hv_rflog_of(hv_logpriv_t *priv)
{
    return static_cast<hv_rflog_t *>(priv->p_typdt);
}
static inline hv_rdlog_t *hv_rdlog_of(hv_logpriv_t *priv)
{
    return static_cast<hv_rdlog_t *>(priv->p_typdt);
}

static inline bool hv_nsop_is_vfs(const hv_api_ctx_t *ctx)
{
    return ctx != nullptr && ctx->ctx_type == HV_CTX_VFS;
}

// Stores the process name (31 characters at most), the drive id, the type
// and the origin of the request; returns the type field of the parts that
// have one (HV_NSOP_VFS through the message server, else HV_NSOP_REST).
int hv_nsop_fill(hv_logpriv_t *priv, const hv_api_ctx_t *ctx, ov_u32 typ, const cfs_id_t *drvid,
                 const char *procname);
ov_u8 hv_nsop_origin(const hv_api_ctx_t *ctx);

// A client's path pair before validation: EINVAL for a path that is not
// absolute or has ".", ".." or empty components, ENAMETOOLONG for a
// canonical path of HV_NS_PATHMAX bytes or more; 0 otherwise.
int hv_nsop_check_paths(const hv_paths_t *paths);

// 0 when operation `op` (a record type) is allowed on canonical `path`;
// `dst` says the path is a rename destination. `path` is cut in place while
// it is examined and restored before return.
int hv_is_op_valid(char *path, int op, bool dst);

// Looks up the parent of canonical `path` (restored before return): *type
// HV_PTYPE_FILE or HV_PTYPE_FOLDER; the lookup's error unchanged.
int hv_parent_type(char *path, int *type, bool allow_tmp);

// Makes sure the parent of `paths`' canonical path is cached, and gives its
// folder info in *pinfo. Each pass caches the parent path from the cloud
// (an error other than ENOENT ends it: ERROR "Failed to cache parent of %s")
// and probes what the parent is: a lookup error ends it with that error, a
// file with `file_rc` (INFO "Intermediate object %s is a file"). A parent
// its own parent lists as a folder but that is still not cached (the cloud
// answers 404 for it, a stale holder of its id, a delete of it not yet
// pushed) is tried again, 1 second apart on the clock seam, for
// HV_NSOP_PARENT_PASSES passes in all: then ENOENT with that ERROR. The
// passes let the caching orphan a stale holder of the id, which it does on
// its fourth block.
#define HV_NSOP_PARENT_PASSES 5
int hv_nsop_cache_parent(const hv_paths_t *paths, bool allow_tmp, int file_rc, hv_fbinfo_t *pinfo);

// The group id a stage name carries ("<prefix>.<gid text>.<generation>", or
// "chunked_upload.<gid text>.<generation>"). 0 or EINVAL; `stagename` is
// restored before return.
int hv_stagename2gid(const char *prefix, char *stagename, cfs_id_t *gid);
int hv_uftype2gid(int uftype, char *stagename, cfs_id_t *gid);

// Runs the precommit again while the folder is being reincarnated (EAGAIN),
// waiting 2 seconds (on the clock seam) between attempts; after HV_NSOP_REINC_WAITS waits EINVAL.
// Any other answer is returned as is.
#define HV_NSOP_REINC_WAITS 11
int hv_nsop_precommit_reinc(hv_logpriv_t *priv, const char *path);

// The request's transaction id, in the thread's context and the caller's.
void hv_nsop_set_utxid(hv_api_ctx_t *apictx, ov_u64 txid);
// The record's owner (from the request) and change time (now).
void hv_nsop_stamp(cfs_path_t *cfp, const hv_api_ctx_t *apictx);
// Appends the record and makes it durable; on failure the context is given
// back (its locks with it).
int hv_nsop_journal(hv_logpriv_t *priv, const hv_log_typhdr_t *typhdr, ov_u64 *txid);
