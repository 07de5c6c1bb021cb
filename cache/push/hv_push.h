// The operation push handlers' frame: the operation table that drives the
// user-log steps of every record type (ulogsw, hv_logrt.h declares it), the
// cloud-log dispatch by record type with its counters, the vain uploads,
// and the user-log steps shared by the four upload types.
//
// A push stage reports one 32-bit result code (HV_PUSH_* of hv_logrt.h and
// below); a stage that decides without a cloud call writes its code into
// request slot 0 of the thread's call context with the request id "None",
// and the post-push reads the outcome of the last filled slot.
#pragma once

#include "hv_datafs.h"
#include "hv_fbuf.h"
#include "hv_gbuf.h"
#include "hv_logrt.h"
#include "hv_mimo.h"
#include "hv_nsop.h"
#include "hv_pushcb.h"
#include "ov_types.h"

// Result codes besides those of hv_logrt.h.
#define HV_PUSH_PDFAILED 4094  // push-done failed: the engine goes offline
#define HV_PUSH_REDUCED 4095
static_assert(HV_PUSH_REDUCED == HV_LOG_PD_RETIRED);
#define HV_PUSH_SUCCESS 4096
#define HV_PUSH_LOSTFOUND 4097
#define HV_PUSH_SUCCESS_NMCLASH 4098
#define HV_PUSH_LNS 4101
#define HV_PUSH_EMPTY_OVER_MVOUT 4102
#define HV_PUSH_CANCEL_MIN 0x5000
#define HV_PUSH_CANCEL_MAX 0x5fff
#define HV_PUSH_SNS 4104
#define HV_PUSH_NOMEM 0x6000  // out of memory: try again later
#define HV_PUSH_RETRY 0x6001  // the cloud did not answer in full: try again later
#define HV_PUSH_PDWRITE_FAIL 4093

// The results by which the cloud holds the object under the ids it answered
// (4098 and 4100 under another name), and the range of its refusals.
inline bool hv_push_cloud_success(ov_u32 rc)
{
    return rc == HV_PUSH_SUCCESS || rc == HV_PUSH_SUCCESS_NMCLASH || rc == 4099 || rc == 4100 ||
           rc == 4103;
}
inline bool hv_push_cancelled(ov_u32 rc)
{
    return rc >= HV_PUSH_CANCEL_MIN && rc <= HV_PUSH_CANCEL_MAX;
}
// The results whose completion places what the push carried in lost+found:
// 4097, and a refusal, which leaves no cloud ids to take. One rule for the
// live push-done of uploads and folder creations, the start-up's and its
// light form for older transactions.
inline bool hv_push_to_lostfound(ov_u32 rc)
{
    return rc == HV_PUSH_LOSTFOUND || hv_push_cancelled(rc);
}

// Transaction flags of the upload pipeline.
#define HV_TXN_LOSTFOUND 0x1000     // placed in lost+found
#define HV_TXN_PDFAILED 0x2000      // push-done failed (4094)
#define HV_TXN_KEPT_LNS 0x80000     // kept in the local namespace
#define HV_TXN_PUSHBYSTAT 0x800000  // an empty file pushed for its entry only

// ---- the upload's part of the operation log context ----

// The part itself (hv_uflog_t) is the namespace operations' (hv_nsop.h),
// which fill it before the upload's steps run.

// The header of an upload record.
#define HV_LOG_UF_HDRSZ 376

int hv_log_precommit_upload_file(hv_logpriv_t *priv);
ov_size hv_log_len_upload_file(hv_log_typhdr_t *typhdr, ov_size len, ov_size sectsz);
void hv_log_format_upload_file(hv_logpriv_t *priv, ov_u8 *buf);
void hv_log_postcommit_upload_file(hv_logpriv_t *priv);
void hv_log_unlock_upload_file(hv_logpriv_t *priv);
void hv_log_deinit_upload_file(hv_logpriv_t *priv, void *p);
int hv_log_save_recvry_info_upload_file(hv_logpriv_t *priv, const char *stagename,
                                        const char *dpath);

// ---- cloud-log dispatch ----

// One push entry: takes the transaction, gives the result code. The upload
// entry works on PUTXNQ and ignores its argument.
typedef ov_u32 (*hv_clog_entry_fn)(hv_txn_t *txnp);

ov_u32 hv_clog_upload_file(hv_txn_t *unused);
ov_u32 hv_clog_create_folder(hv_txn_t *txnp);
ov_u32 hv_clog_delete_file(hv_txn_t *txnp);
ov_u32 hv_clog_delete_folder(hv_txn_t *txnp);
ov_u32 hv_clog_rename_file(hv_txn_t *txnp);
ov_u32 hv_clog_rename_folder(hv_txn_t *txnp);
ov_u32 hv_clog_dupload_file(hv_txn_t *txnp);
ov_u32 hv_clog_uploadv_file(hv_txn_t *txnp);
ov_u32 hv_clog_duploadv_file(hv_txn_t *txnp);

// The vain uploads' run stages: complete as accepted under the file's own
// group id and its previous entry id, without a cloud call.
ov_u32 hv_clog_do_uploadv_file(hv_txn_t *txnp);
ov_u32 hv_clog_do_duploadv_file(hv_txn_t *txnp);

// Pushes one cloud-log transaction by its record type (an upload: the whole
// of PUTXNQ) and counts it. The cloud-log worker reaches it through the
// journal's table hv_clog_push_ops (hv_logrt.h), filled by hv_pushops.cc.
ov_u32 hv_clog_do_process(hv_txn_t *txnp, hv_txstat_t *stats);

// Test seam: replaces the entry of one record type (null puts the built-in
// one back). The dispatch still counts as for the built-in entry.
void hv_clog_set_entry(ov_u32 type, hv_clog_entry_fn fn);

// Writes a local outcome into request slot 0 of the calling thread's call
// context: the slot cleared, request id "None", result code `rcode`.
void hv_push_set_local_rcode(ov_u32 rcode);

// ---- crash points of the push frame ----
//
// Named places where a crash test stops the process (ov_crash_arm), besides
// the user-log protocol's (HV_CP_ULOG_*, hv_logrt.h): after prepush, after
// the callback's answer, after the PUSHDONE, inside push-done and after
// completion. Each stage that reaches one of these places names it.
#define HV_CP_PUSH_PREPUSH "push.after_prepush"
#define HV_CP_PUSH_ANSWER "push.after_answer"
#define HV_CP_PUSH_PUSHDONE "push.after_pushdone"
#define HV_CP_PUSH_INPD "push.inside_pushdone"
#define HV_CP_PUSH_DONE "push.after_done"
// A push-done has let its parents go and not yet released its transaction:
// a folder refresh may run here.
#define HV_CP_PUSH_PARENTS_LET_GO "push.parents_let_go"
// A whole-file upload's work item, started on its worker, before anything.
#define HV_CP_UF_ITEM "push.uf.item"

// An operation log context with its upload part, in one allocation that the
// context's release frees whole (p_typdt points at ufp_uf).
typedef struct hv_uflogpriv {
    hv_logpriv_t ufp_priv;
    hv_uflog_t ufp_uf;
} hv_uflogpriv_t;
hv_uflogpriv_t *hv_uflog_priv_alloc(void);

// ---- the upload pipeline ----

// Saved results of an upload whose completion waits for its predecessor.
typedef struct hv_pduf {
    char pduf_nmclash[HV_CFNAME_LEN];
    ov_u32 pduf_rcode;
    cfs_id_t pduf_neweid, pduf_newgid, pduf_newpfid;
} hv_pduf_t;

// Prepush outcomes.
#define HV_UF_REDUCED 0
#define HV_UF_PUSH 1
#define HV_UF_LOCAL_LF 2
#define HV_UF_LNS 3
#define HV_UF_EMPTY_OVER_MVOUT 5

#define HV_UF_MAXSLOTS 32

// Weight of a file of `chunks` upload chunks in the batch budget.
ov_u32 hv_uf_weight(ov_s64 chunks);
// A work item's code merged into the batch result: 4094 wins, then the
// smallest retry code, else the latest code.
ov_u32 hv_uf_merge_rcode(ov_u32 batch, ov_u32 item);

ov_u32 hv_clog_do_upload_file(void);
int hv_clog_uf_prepush(hv_txn_t *txnp, hv_txnq_t *putxnq, hv_mimo_t **cnsout)
    REQUIRES(putxnq->txq_lk);
void hv_clog_uf_dopush(hv_txn_t *txnp, cfs_id_t *ngid, cfs_id_t *neid, cfs_id_t *npfid, char *name);
// The lock token an upload of the file at the cloud path `cpath` sends
// (HV_LTOKSTR_LEN bytes): the token of the file's cloud lock when the lock
// manager holds one, else the one the operation saw (the move-in's).
void hv_push_upload_ltoken(const char *cpath, const hv_mimo_t *m, char *ltokstr);
ov_u32 hv_clog_uf_postpush(hv_txn_t *txnp, const cfs_id_t *ngid, const cfs_id_t *neid,
                           const cfs_id_t *npfid, bool *npcached, const char *name, ov_u32 rcode);
ov_u32 hv_clog_uf_process_pushdone(hv_txn_t *txnp, const cfs_id_t *ngid, const cfs_id_t *neid,
                                   const cfs_id_t *npfid, bool *npcached, bool *reincarnated,
                                   const char *name, ov_u32 rcode);
// Push-done of a cloud file renamed into the local namespace and carried
// out as an upload of its copy (result 4101): 4101, or 4094 on failure.
ov_u32 hv_clog_uf_cns2lns_process_pushdone(hv_txn_t *txnp);
void hv_dan_uf_progress(hv_txn_t *txnp);
void hv_clog_cleanup_ufctx(hv_txn_t *txnp);
