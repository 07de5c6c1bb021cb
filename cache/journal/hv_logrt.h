// The log runtime: the two journals run as one pipeline. An operation is
// written ahead to the user log (hv_ulog_*); once durable the journal hands
// it to UTXNQ, the ULOG_PROCESS worker copies batches of committed ones into
// the cloud log and DONE-releases them in the user log once the copies are
// durable; the copies reach CLTXNQ, and the CLOG_PROCESS worker pushes them
// in batches (hv_clog_process), finishing each with PUSHDONE and DONE
// records.
//
// Queues (engine context): UTXNQ, CLTXNQ, PUTXNQ (one parallel upload),
// FREETXNQ (recycled transactions); HV_TXNQ_CLOSED once drained at shut-down,
// after which a late completion releases its transactions at once.
//
// Locks: a queue's lock is a leaf; the workers only try UTXNQ's and CLTXNQ's
// (a busy lock means the next pass). The completion callbacks run on a
// journal's cleanup worker with that journal's shared state lock held.
#pragma once

#include "hv_ctx.h"
#include "hv_jwrite.h"
#include "hv_uclog.h"
#include "ov_tpool.h"
#include "ov_types.h"

struct hv_fbuf;
typedef struct hv_fbuf hv_fbuf_t;

// Transaction flags of the pipeline, besides those of hv_txn.h.
#define HV_TXN_REPLAYED 0x4         // rebuilt from a journal record at start-up
#define HV_TXN_TRANSFORMED 0x8      // a rename made into a delete or an upload
#define HV_TXN_COPIED 0x10          // user log: copied into the cloud log
#define HV_TXN_PUSHDONE 0x10        // cloud log: its PUSHDONE record is written
#define HV_TXN_COMPLETED 0x20       // cloud log: completed
#define HV_TXN_INREPLAY 0x40        // finished only during the replay
#define HV_TXN_REQUEUED 0x800       // put back after a retry result
#define HV_TXN_READY 0x8000         // cloud log: ready to push
#define HV_TXN_PDPARKED 0x40000     // a push-done result waits for its record
#define HV_TXN_NOCOMPLETE 0x80000   // completion must not mark it completed
#define HV_TXN_RF_CNS2LNS 0x100000  // a file rename between the namespaces
#define HV_TXN_CARRYOVER 0x400000   // carried over unchanged from the user log
// Cloud log: retired without a push because a later transaction of another
// kind carries its effect (an upload a later rename pushes in its new
// place). It gets no retirement record: whoever replays the cloud log
// replays the later one as it stands, which needs this one first.
#define HV_TXN_CARRIED 0x4000000

// Push result codes.
#define HV_PUSH_INITIAL 4092
#define HV_PUSH_NOPUSHDONE 4093
#define HV_PUSH_POSTPUSH_FAIL 4094
#define HV_PUSH_RETRY_MIN 0x6000
#define HV_PUSH_RETRY_MAX 0x7fff
#define HV_PUSH_HEARTBEAT 0x6002
static inline bool hv_push_is_retry(ov_u32 rc)
{
    return rc >= HV_PUSH_RETRY_MIN && rc <= HV_PUSH_RETRY_MAX;
}

// Pending-change record flag: released by its folder.
#define HV_MIMO_FB_RELEASED 0x10000u

// A queue past this many transactions wakes the push loop.
#define HV_CLTXNQ_WAKE 512
#define HV_ULOG_MAXBATCH 128
#define HV_CLOG_MAXBATCH 64

// Counters of one worker, in its pool's statistics slot.
typedef struct hv_txstat {
    ov_u64 tx_ntxn;
    ov_u64 tx_mkdir, tx_mkfile, tx_rmfile, tx_rmdir, tx_mvfile, tx_mvdir;
    ov_u64 tx_dufile, tx_uvfile, tx_duvfile;
} hv_txstat_t;
static_assert(sizeof(hv_txstat_t) == 80);

// ---- the operation log context and the operation table ----

#define HV_LOGPRIV_COMMITTED 0x1
#define HV_UNDO_XATTR_FAIL 1
#define HV_UNDO_RENAME_FAIL 2

// What a namespace operation fills for the write-ahead protocol. Owned by
// the operation until it is committed or aborted, then by its transaction
// (tx_priv), which the user-log worker frees.
typedef struct hv_logpriv {
    hv_txn_t *p_txnp;
    ov_u32 p_typ;
    ov_u32 p_flags;  // HV_LOGPRIV_COMMITTED: the user-log worker may copy it
    ov_u8 p_origin;
    int p_err;
    ov_u64 p_fsize;
    cfs_id_t p_drvid;
    char p_procname[32];
    // The operation's own part (locks, paths, pending-change records): an
    // opaque pointer that only the type's own row reads.
    void *p_typdt;
} hv_logpriv_t;

typedef struct hv_logsw {
    int (*log_precommit)(hv_logpriv_t *priv);
    ov_size (*log_len)(hv_log_typhdr_t *typhdr, ov_size len, ov_size sectsz);
    void (*log_format)(hv_logpriv_t *priv, ov_u8 *buf);
    int (*log_postcommit_phase0)(hv_logpriv_t *priv, int *undo_reasonp);
    void (*log_postcommit_phase1)(hv_logpriv_t *priv);
    void (*log_unlock)(hv_logpriv_t *priv);
    void (*log_deinit)(hv_logpriv_t *priv, void *p);
    void (*log_undo)(hv_logpriv_t *priv);
    int (*log_save_recvry_info)(hv_logpriv_t *priv, const char *stagename, const char *dpath);
} hv_logsw_t;

// Indexed by record type; the push handlers define it (hv_pushtab.cc).
// Tests may install rows of their own.
extern hv_logsw_t ulogsw[HV_LOG_TYPE_MAX + 1];

// ---- the push-done context ----

struct hv_pduf;
typedef struct hv_pd_ctx {
    struct hv_pduf *pd_save_rec;  // saved results while a finished upload waits
    hv_cfsreq_t pd_req[2];        // PUSHDONE slots 0 and 1; [0] is kept across a retry
} hv_pd_ctx_t;

// ---- log runtime ----

extern hv_jcfg_t hv_ulog_cfg, hv_clog_cfg;
// The built-in configurations with the runtime's callbacks ([0] user log,
// [1] cloud log); also kept in hv_ulog_cfg and hv_clog_cfg.
void hv_log_default_cfgs(hv_jcfg_t cfgs[HV_JOURNAL_NJOURNALS]);
// Journal lengths (bytes, user log first) that hv_log_default_cfgs gives
// instead of the built-in ones; 0 keeps a built-in length. A test sets them
// before the start to make a store whose journals wrap after a few
// operations; a start on that store must set the same lengths.
extern ov_size hv_log_len_override[HV_JOURNAL_NJOURNALS];

int hv_log_system_init(hv_idmap_t **idmapp, const hv_jcfg_t *cfgs, int recovery);
void hv_log_system_deinit(void);
// The worker functions queued once on ULOG_PROCESS and CLOG_PROCESS, each
// with its own pool as `arg`: the shut-down clears the pool's handle before
// it stops the pool, and a worker that starts in between still has a pool
// to wait on and to see stopped.
void hv_ulog_flush(void *arg, void *stats, void *tppriv);
void hv_clog_flush(void *arg, void *stats, void *tppriv);
void hv_ulog_logdone(hv_journal_t *hdl, hv_txnq_t *srcq, int deinit);
void hv_clog_logdone(hv_journal_t *hdl, hv_txnq_t *srcq, int deinit);
void hv_log_freetxn(hv_txn_t *txnp);
hv_txn_t *hv_log_get_txn(void *priv, hv_txn_priv_deinit_t deinit_cb);
void hv_log_put_txn(hv_txn_t *txnp);
int hv_ulog_idflush(ov_u64 txid);
int hv_clog_idflush(ov_u64 txid, int sync, int *idlep);
int hv_log_done(hv_journal_t *hdl, hv_txnq_t *txnq, int deinit);
int hv_clog_done(hv_txnq_t *txnq);
int hv_clog_add(hv_txn_t *txnp, ov_u8 *buf, ov_u64 *txidp, const hv_log_typhdr_t *typhdr);
int hv_clog_reserve(hv_txn_t **txnpp, const hv_log_typhdr_t *typhdr, ov_size len);
void hv_log_requeue_txns(hv_txnq_t *gtxnq, hv_txnq_t *ltxnq);
void hv_ulog_requeue_txns(hv_txnq_t *processq);
void hv_clog_requeue_txns(hv_txnq_t *processq);
// At shut-down: closes the journal's queues and releases what they hold
// there (the cloud log's: PUTXNQ, then CLTXNQ), without DONE records.
void hv_log_drain_ulogq(void);
void hv_log_drain_clogq(void);
// Both drains, each when its journal is open (the engine shut-down's hook).
void hv_log_drain_queues(void);
void hv_ulog_get_stats(ov_u32 type, hv_txstat_t *stats);
void hv_display_journal_stats(void);
// Moves the committed transactions at the front of UTXNQ (at most the batch
// limit, none when its lock is busy) to `processq`, counting them and freeing
// their operation contexts; `*more` when a full batch left committed ones.
ov_u32 hv_ulog_take_batch(hv_txnq_t *processq, hv_txstat_t *st, bool *more);
// Copies a batch of user-log transactions into the cloud log.
int hv_ulog_process(hv_txnq_t *processq);
// How many user-log transactions one copy batch may take: half the cloud
// log's usable sectors (those a reservation may take), at most 128.
ov_u32 hv_ulog_batch_limit(void);
int hv_clog_force_release(void);
ov_u64 hv_clog_get_donelag(void);
ov_u32 hv_get_clog_waittime(ov_u32 rcode);

// ---- user-log write-ahead protocol ----

// Crash points of the protocol (ov_crash_arm): once the record is added,
// once the caller's local effect is done (entering phase 0), and once
// phase 1 has committed.
#define HV_CP_ULOG_ADDED "ulog.after_add"
#define HV_CP_ULOG_LOCAL "ulog.after_local"
#define HV_CP_ULOG_PHASE1 "ulog.after_phase1"
// Crash points of the cloud log's completion: once a push's recorded result
// is marked processed, and once transactions are released with their DONE
// record written.
#define HV_CP_CLOG_PDMARKED "clog.after_pdmarked"
#define HV_CP_CLOG_RELEASED "clog.after_release"
// An upload moved onto PUTXNQ while the cloud-log worker gathers a run.
#define HV_CP_CLOG_RUN_GATHERED "clog.run.gathered"
// The shut-down's drain of a queue once it has closed the queue, before it
// releases what the queue held; a completion at shut-down (its queue closed
// or its journal stopping) before it releases its own transactions.
#define HV_CP_LOG_DRAIN_CLOSED "log.drain.closed"
#define HV_CP_LOG_SHUT_RELEASE "log.shutdown.release"

int hv_ulog_reserve(hv_logpriv_t *priv, ov_size len, hv_log_typhdr_t *typhdr);
int hv_ulog_precommit(hv_logpriv_t *priv);
int hv_ulog_add(hv_logpriv_t *priv, const hv_log_typhdr_t *typhdr, ov_u64 *txidp);
int hv_ulog_postcommit_phase0(hv_logpriv_t *priv, int *undo_reasonp);
void hv_ulog_postcommit_phase1(hv_logpriv_t *priv);
int hv_ulog_undo(hv_logpriv_t *priv, int reason, int operr);
void hv_ulog_dereserve(hv_logpriv_t *priv);
void hv_log_priv_deinit(hv_logpriv_t *priv);
void hv_log_priv_deinit_cb(void *priv);
int hv_ulog_save_recvry_info(hv_logpriv_t *priv, const char *stagename, const char *dpath);

// ---- cloud-log push loop and completion ----

ov_u32 hv_clog_process(hv_txnq_t *processq, hv_txstat_t *cfstx, ov_u32 *prevrcode,
                       int push_offline);
int hv_clog_mark_pushdone(hv_txn_t *txnp, ov_u32 ptyp, const hv_log_oi_t *oi, const cfs_id_t *ids);
void hv_clog_mark_process_pushdone(ov_u64 txid);
void hv_clog_txdone(hv_txn_t *txnp, const cfs_id_t *pfid1, const cfs_id_t *pfid2);
int hv_clog_txn_nudge(ov_u64 txid, ov_u64 txoid, const cfs_id_t *pfid1, const cfs_id_t *pfid2,
                      int refresh, void *lk, int *locked, int *rqueued);
void hv_clog_txn_nudgedone(void *lk);
// Both answer whether this drop took the transaction's last record, which
// makes its release the caller's.
bool hv_log_drop_mimo(hv_txn_t *txnp, hv_fbuf_t *fb, hv_mimo_t *mimo);
bool hv_clog_drop_mimo(hv_txn_t *txnp, hv_fbuf_t *fb, hv_mimo_t *mimo);
// Takes a record off its transaction, the record staying in its folder;
// with `prune` also what the record makes obsolete there. The number of
// records freed; *emptied (when given) as the drops above answer.
ov_u32 hv_clog_detach_mimo_from_txn(hv_txn_t *txnp, hv_fbuf_t *fb, hv_mimo_t *mimo, int prune,
                                    bool *emptied = nullptr);
void hv_log_multidrop_mimo(hv_txnq_t *txnq);
void hv_txn_clear_mimos(hv_txn_t *txnp);
bool hv_txn_isuf(const hv_txn_t *t);
bool hv_txn_is_vain(const hv_txn_t *t);
bool hv_txn_is_duf(const hv_txn_t *t);
bool hv_txn_is_on_files(const hv_txn_t *t);
bool hv_txn_is_rd_to_dd(const hv_txn_t *t);
bool hv_txn_is_rf_to_uf(const hv_txn_t *t);
bool hv_txn_is_rf_cns2lns(const hv_txn_t *t);
// The record type of a transaction's payload (0 without one).
ov_u32 hv_txn_type(const hv_txn_t *t);
void hv_wait4pdvainq(hv_txnq_t *pu_txnq, hv_txn_t *txnp) REQUIRES(pu_txnq->txq_lk);
void hv_clog_wait_for_txn_to_release(hv_txn_t *txnp);
void hv_clog_txn_wait_reuse(hv_txn_t *txnp, ov_u64 saved_txid);
// Waits until the folder is marked deleted; the snapshot is the caller's
// (ov_free).
struct hv_fbid *hv_clog_cd_prepush_wait_dd(const cfs_id_t *fid);
// Aborts unless the deleted folder at `path` (under the metadata directory)
// records `txid` as its deleting transaction.
void hv_clog_validate_deltxid(const char *path, ov_u64 txid);

// ---- reached in the rooms above ----

// The push handlers (cache/push) push one cloud-log transaction by its record
// type (an upload: the whole of PUTXNQ) and count it (hv_clog_do_process,
// hv_push.h). They fill this table as their objects load, before any thread
// runs; hv_journaling_system_init refuses to start (ENOSYS) without it.
typedef struct hv_clog_push_ops {
    ov_u32 (*cpo_process)(hv_txn_t *txnp, hv_txstat_t *stats);
} hv_clog_push_ops_t;
extern const hv_clog_push_ops_t *hv_clog_push_ops;

// The folder lists (cache/ns) own the change records' operations
// (hv_mimo.h): the release of a cloud-log transaction frees its records and
// takes them off their folders' lists, drops a folder's records of a
// transaction and an earlier move-in the record makes obsolete, and the
// patch marks the records a folder creation's push settled. The folder lists
// fill this table as their objects load, before any thread runs;
// hv_journaling_system_init refuses to start (ENOSYS) without it.
typedef struct hv_jmimo_ops {
    void (*jmo_put)(hv_mimo_t *m);                               // hv_mimo_put
    void (*jmo_take_txn_mimos)(hv_txn_t *t, hv_mimo_t *out[2]);  // hv_mimo_take_txn_mimos
    void (*jmo_remove_mvout)(hv_fbuf_t *fb, hv_mimo_t *m);       // hv_mimo_remove_mvout
    void (*jmo_remove_mvin)(hv_fbuf_t *fb, hv_mimo_t *m);        // hv_mimo_remove_mvin
    hv_mimo_t *(*jmo_find_prev_mvin_byname)(hv_fbuf_t *fb, hv_mimo_t *m,
                                            const char *name);  // hv_mimo_find_prev_mvin_byname
    void (*jmo_mark_push_dir)(hv_fbuf_t *fb, hv_mimo_t *anchor, const cfs_id_t *ngid, ov_u32 state,
                              const char *clash, int nopatch);  // hv_mimo_mark_push_dir
    void (*jmo_purge_txid)(hv_fbuf_t *fb, ov_u64 txid);         // hv_purge_mimo_txid
} hv_jmimo_ops_t;
extern const hv_jmimo_ops_t *hv_jmimo_ops;
// What of the tables above and of the replay's (hv_replay_ops.h) a program
// left unfilled, as a phrase for a message ("the replay (hv_replay_ops) is");
// null when all are filled.
const char *hv_journal_missing_ops(void);
// Test seam: one function in place of every push entry (null: the entries
// again); hv_clog_set_entry (hv_push.h) scripts a single type.
typedef ov_u32 (*hv_clog_dispatch_fn)(hv_txn_t *txnp, hv_txnq_t *putxnq, void *arg);
void hv_clog_set_dispatcher(hv_clog_dispatch_fn fn, void *arg);
// Who releases a finished replayed transaction is decided where it leaves
// its queue. A folder refresh leaves the change records of a replayed
// transaction alone while the transaction waits in CLTXNQ or in a batch the
// cloud-log worker took off it, and reads that under CLTXNQ's lock. Once it
// left them, the refresh drops the records still on folders and releases the
// transaction whose last record it drops. So the transaction is taken off its
// queue, classified, and relieved of the records only its releaser sees
// (those pass 5 took off their folders), all under CLTXNQ's lock: whether
// those were its last records (`c_release`) is then exact, and a releaser
// that is not to release it touches it no more.
typedef struct hv_logreplay_claim {
    hv_mimo_t *c_dead[2];  // records taken off it, to free
    cfs_id_t c_pfid[2];    // their folders, for the completion
    bool c_has[2];
    bool c_release;  // the releaser releases the transaction
} hv_logreplay_claim_t;
// The replay (hv_clogreplay.h) takes, classifies and releases; the cloud-log
// worker reaches it through hv_replay_ops (hv_replay_ops.h).
// A finished replayed transaction has left its queue and who releases it is
// decided; a folder refresh may run here.
#define HV_CP_REPLAY_CLAIMED "replay.claimed"
