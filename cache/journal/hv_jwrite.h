// The engine's journal: opening and starting a journal file, sector
// reservations, records laid into buffers that are written, synced, into the
// circle of the file (hv_journal.h has the on-disk layout), the release of
// transactions with their DONE records, the PUSHDONE and UNDO records with
// the push-result cache, the cleanup worker that makes records durable in
// order, flushes, status, and the shut-down of the journaling system.
//
// Journal states (joe_state, changed under the exclusive state lock):
//   HV_JSTATE_INIT 1      opened, not started
//   HV_JSTATE_RUNNING 2   reservations, records and flushes accepted
//   HV_JSTATE_INACTIVE 3  shutting down: nothing new, buffers in flight finish
//   HV_JSTATE_DISABLED 4  a buffer write failed: nothing more is written; set
//                         only by the cleanup worker, which then ends; the
//                         shut-down leaves such a journal in place
//
// Buffer states: free (context free list) -> current (joe_curjb, filled under
// joe_curlk) -> active (HV_JB_ACTIVE, in joe_actjbq by increasing jb_off) ->
// HV_JB_WRITTEN or HV_JB_FAILED -> cleaned up by the cleanup worker -> free.
// HV_JB_WRITTEN is set only once every byte of the buffer is written and
// fdatasync has returned, so a record in a written buffer is durable; records
// sharing a buffer share its one sync. A write that fails, makes no progress,
// or a sync that fails, marks the buffer HV_JB_FAILED with its errno, never
// written.
//
// Durability: the cleanup worker (one per journal, alone on its cleanup pool)
// takes the written buffers in logical order from joe_cleanoff on, and only
// then advances joe_ydid (every record up to it is on disk) and hands the
// transactions to the completion callback, oldest first. A failed buffer at
// joe_cleanoff disables the journal: nothing after it is ever reported
// durable, even when later buffers were written. The writer marks a buffer's
// outcome and bumps joe_iogen while holding the cleanup pool's lock, so the
// worker, which compares joe_iogen under that lock before it sleeps, never
// misses a buffer, and the writer touches neither the journal nor the pool
// once it lets go of that lock.
//
// Reservation accounting (sectors, under joe_txlk), two budgets that a
// reservation must both find room in:
//  - the count: joe_left + sectors reserved or holding unreleased records +
//    joe_doneleft + DONE sectors in flight + 1 (header) = sectors of the file;
//    a reservation takes n record sectors plus one extra (HV_TXN_EXTRASECT)
//    for its later meta record, and only while joe_left - joe_replayleft
//    (the cloud log's reserve for the next start-up's replay) covers it. A
//    release gives the sectors back only once the journal's oldest
//    transaction goes; a transaction released out of order (cloud log) is
//    folded into the one before it, which carries its sectors and ids.
//  - the circle: the writer lays sectors one after the other around the data
//    area, so what limits it is where it would come round to a sector still
//    needed. joe_ptail is the logical offset of the oldest such sector: the
//    record of the released transaction named by the youngest DONE record on
//    disk (the start of the generation before any), which the reader and the
//    start-up replay begin from. Every sector from joe_ptail to the writer's
//    head is needed, whatever it holds (records, DONE, PUSHDONE and UNDO
//    records alike); joe_pused counts them plus the sectors promised and not
//    yet laid (tx_jhold: a reservation promises its record, its extra sector
//    and the DONE record its release may write; released one at a time,
//    every transaction writes one, each behind records still needed). It
//    never exceeds the data area (joe_datasect); a reservation takes n + e +
//    1 of it and leaves joe_replayleft free. Sectors come back when a DONE record becomes
//    durable and moves joe_ptail past them, or when a promise is given up
//    unlaid (a release that writes no DONE record, or one for several). Before
//    any sector is laid the writer checks it against joe_ptail again, so a
//    fault in this bookkeeping fails a write (a DONE record is left out: the
//    next one covers it) instead of overwriting a record still needed.
//   joe_refcnt counts reservations made and not yet released or given back.
//
// Ids: joe_yrid <= joe_ycid (released, then completed); joe_ydid <= joe_yjid
// < joe_txid (durable, journaled, next); joe_dyrid <= joe_yrid (what the
// youngest durable DONE record says).
//
// Lock order: state lock (shared) -> joe_curlk -> joe_txlk -> joe_actlk.
// joe_actlk is a leaf: the status, statistics and drain read it under
// joe_txlk, and the writer takes it under the cleanup pool's lock to mark a
// buffer's outcome. The context's free-list lock is a leaf too, taken under
// joe_curlk when a buffer is installed. jc_joelk is held by the shut-down
// across the drain of every journal, above all of these. The cleanup worker
// holds at most one journal lock at a time (the pool's lock alone when it
// sleeps) and the shared state lock while it calls the completion callback,
// which may therefore write and release but must not wait for durability (a
// synchronous flush, or a reservation that finds the journal full). A release counts its
// reservation off joe_refcnt last, under joe_txlk: a shut-down that saw the count reach 0 may free
// the journal.
#pragma once

#include <atomic>

#include "hv_jcfg.h"
#include "hv_journal.h"
#include "hv_mjournal.h"
#include "hv_jreplay.h"
#include "hv_txn.h"
#include "hv_uclog.h"
#include "ov_list.h"
#include "ov_lock.h"
#include "ov_tpool.h"
#include "ov_types.h"

#define HV_JSTATE_INIT 1
#define HV_JSTATE_RUNNING 2
#define HV_JSTATE_INACTIVE 3
#define HV_JSTATE_DISABLED 4

// HV_JOURNAL_ULOG, HV_JOURNAL_CLOG: the journals' places (hv_jcfg.h).

// Success, with under a quarter of the journal's sectors left free.
#define HV_JOURNAL_LOWSPACE 61441

#define HV_JB_WRITTEN 0x1
#define HV_JB_FAILED 0x2
#define HV_JB_ACTIVE 0x4

#define HV_JOURNAL_NAMELEN 11
// Buffer size of both journals, also the chunk a new file is zero-filled in.
#define HV_JOURNAL_DEFAULT_BUFSZ 32768
#define HV_JPREC_NENTRIES 512

struct hv_idmap;
typedef struct hv_idmap hv_idmap_t;

// jpr_pstatus
#define HV_JPREC_RECORDED 2
#define HV_JPREC_PROCESSED 3

// One cached push result: what a PUSHDONE record said of a pushed transaction.
typedef struct hv_jprec {
    ov_u64 jpr_txid;    // the pushed transaction (ph_txid)
    ov_u64 jpr_otxid;   // its user-log id (ph_otxid)
    ov_u64 jpr_pdtxid;  // the PUSHDONE record's own id
    ov_u32 jpr_ptyp;
    ov_u32 jpr_pstatus;
    hv_cfsreq_res_t jpr_fres;  // the first request's result
    hv_cfsreq_res_t jpr_lres;  // the last request's that has a request id
} hv_jprec_t;

// A snapshot of one journal (hv_journal_get_status).
typedef struct hv_jstatus {
    char js_name[HV_JOURNAL_NAMELEN];
    ov_u32 js_gen;
    ov_u32 js_state;
    ov_u64 js_refcnt;
    ov_u64 js_txid;
    ov_u64 js_yutxid, js_yutxoid;
    ov_u64 js_startid;
    ov_u64 js_ydid, js_yjid;
    ov_u64 js_yrid, js_oyrid;
    ov_u64 js_dyrid, js_odyrid;
    ov_u64 js_oycid, js_ycid;
    ov_off js_yroff;
    ov_u64 js_replay_yrid, js_replay_oyrid;
    ov_off js_off, js_cleanoff, js_dstart;
    ov_size js_len;
    ov_size js_uleft;
    ov_size js_dleft;
} hv_jstatus_t;

// A journal's geometry for code outside the journal; jconf_fd is a duplicate
// of the journal's descriptor that the receiver closes.
typedef struct hv_jconfig {
    ov_size jconf_datalen;
    ov_off jconf_dstart;
    ov_size jconf_sectsz;
    ov_u32 jconf_sectmask;
    int jconf_fd;
} hv_jconfig_t;

typedef ov_list<hv_txn_t, &hv_txn_t::tx_jlink> hv_txn_jlist_t;
typedef ov_list<hv_txn_t, &hv_txn_t::tx_jblink> hv_txn_jblist_t;

// One journal buffer. jb_flags and jb_err are set by the writer under its
// journal's joe_actlk; the fill fields belong to whoever holds joe_curlk
// while the buffer is current.
typedef struct hv_jbuf {
    ov_link jb_link;          // the context's free list or the journal's active list
    hv_txn_jblist_t jb_txns;  // transactions whose records it holds, in id order
    hv_journal_t *jb_joe;     // null while free
    ov_u8 *jb_data;           // jb_alen bytes, sector-aligned
    ov_off jb_off;            // logical offset of its first sector
    ov_off jb_boff;
    ov_size jb_len;
    ov_size jb_alen;
    ov_u32 jb_donecnt;
    ov_u32 jb_left;  // sectors still free
    ov_u32 jb_flags;
    ov_u32 jb_err;
} hv_jbuf_t;

typedef ov_list<hv_jbuf_t, &hv_jbuf_t::jb_link> hv_jbuf_list_t;

struct hv_journal {
    ov_link joe_link;  // the context's list of started journals
    ov_u32 joe_idx;
    hv_txn_jlist_t joe_txns GUARDED_BY(joe_txlk);  // unreleased transactions, oldest first
    ov_u32 joe_txhflags;  // HV_TXN_ULOG_HEAD or HV_TXN_CLOG_HEAD: the list head's flags
    ov_lock_t joe_txlk;
    ov_cv_t joe_txcv;
    hv_jbuf_t *joe_curjb GUARDED_BY(joe_curlk);
    ov_lock_t joe_curlk;
    hv_jbuf_list_t joe_actjbq GUARDED_BY(joe_actlk);
    ov_lock_t joe_actlk;
    ov_u32 joe_actcnt GUARDED_BY(joe_actlk);
    ov_u64 joe_txid GUARDED_BY(joe_curlk);
    ov_u64 joe_yutxid GUARDED_BY(joe_curlk);
    ov_u64 joe_yutxoid GUARDED_BY(joe_curlk);
    ov_u64 joe_ydid GUARDED_BY(joe_txlk);
    ov_u64 joe_yjid GUARDED_BY(joe_curlk);
    ov_u64 joe_yrid GUARDED_BY(joe_txlk);
    ov_u64 joe_oyrid GUARDED_BY(joe_txlk);
    ov_u64 joe_dyrid GUARDED_BY(joe_txlk);
    ov_u64 joe_odyrid GUARDED_BY(joe_txlk);
    ov_soff joe_yroff GUARDED_BY(joe_txlk);
    ov_u64 joe_replay_yrid, joe_replay_oyrid;
    ov_u64 joe_ycid GUARDED_BY(joe_txlk);
    ov_u64 joe_oycid GUARDED_BY(joe_txlk);
    hv_jprec_t joe_prec[HV_JPREC_NENTRIES] GUARDED_BY(joe_txlk);
    ov_u32 joe_precidx GUARDED_BY(joe_txlk);  // entries ever put in
    hv_jlogdone_fn joe_logdone;
    hv_jnudge_fn joe_nudge;
    hv_jnudgedone_fn joe_nudgedone;
    hv_jfreetxn_fn joe_freetxn;
    ov_u8 *joe_hbuf;  // one zeroed, sector-aligned sector for the header
    hv_jhdr_t joe_hdr;
    ov_off joe_cleanoff GUARDED_BY(joe_actlk);
    ov_off joe_off GUARDED_BY(joe_curlk);  // where the next buffer begins
    ov_off joe_dstart;
    ov_size joe_iosz;
    ov_u32 joe_ioshift;
    ov_u32 joe_iomask;
    ov_size joe_bufsz;
    ov_size joe_maxleft;
    ov_size joe_left GUARDED_BY(joe_txlk);
    ov_size joe_maxdoneleft;
    std::atomic<ov_size> joe_doneleft;
    ov_size joe_replayleft;
    ov_size joe_datasect;                    // sectors of the data area: the circle
    ov_off joe_ptail GUARDED_BY(joe_txlk);   // oldest sector still needed (logical)
    ov_size joe_pused GUARDED_BY(joe_txlk);  // needed from joe_ptail on, plus promised
    char joe_name[HV_JOURNAL_NAMELEN + 1];
    int joe_fd;
    int joe_cltime;
    ov_rwlock_t joe_statelk;
    ov_u32 joe_state GUARDED_BY(joe_statelk);
    ov_u32 joe_maxvcnt;
    std::atomic<ov_u64> joe_refcnt;
    std::atomic<ov_u64> joe_iogen;  // buffer outcomes marked, bumped under the cleanup pool's lock
    bool joe_disabled GUARDED_BY(joe_txlk);  // set with HV_JSTATE_DISABLED, for waiters on joe_txcv
};

typedef ov_list<hv_journal_t, &hv_journal_t::joe_link> hv_journal_list_t;

typedef struct hv_jctx {
    ov_tpool_t *jc_iopool;                        // "JOURNAL_IO"
    ov_tpool_t *jc_cpool[HV_JOURNAL_NJOURNALS];   // cleanup, one worker each
    hv_jbuf_list_t jc_fjbq GUARDED_BY(jc_fjblk);  // free buffers of both journals
    ov_lock_t jc_fjblk;
    ov_u32 jc_fjbcnt GUARDED_BY(jc_fjblk);
    hv_journal_list_t jc_joeq GUARDED_BY(jc_joelk);  // started journals, in start order
    ov_lock_t jc_joelk;
    ov_u32 jc_joecnt GUARDED_BY(jc_joelk);
} hv_jctx_t;

typedef struct hv_joestart {
    const hv_log_dhdr_t *js_lastdone;   // resumed start: d_txid, d_otxid, d_off (logical)
    const hv_log_phdr_t *js_lastpdone;  // resumed start: ph_txid, ph_otxid
    ov_u64 js_lastid, js_lastoid;
    ov_u64 js_lastuid, js_lastuoid;
    ov_off js_noff;
    ov_size js_replayleft;
    ov_u32 js_txhflags;
} hv_joestart_t;

// The two configurations with their built-in values (lengths, buffer size,
// magics, names, cleanup waits) and no callbacks: [0] user log, [1] cloud log.
void hv_journal_default_cfgs(hv_jcfg_t cfgs[HV_JOURNAL_NJOURNALS]);

// Brings both journals up at the engine's full start: the context and its
// pools, the files in mdfs (created, or replayed), both journals started.
// 0 with *idmapp the replay's old-to-new id map (null without a replay), or
// an errno with the journaling system torn down. `cfgs` is [0] user log,
// [1] cloud log; a file's size replaces its length for this start only.
int hv_journaling_system_init(const hv_jcfg_t *cfgs, hv_idmap_t **idmapp);
// During the start-up replay: the youngest user-log id, the one the user log
// starts after.
ov_u64 hv_jreplay_ulog_lastid(const hv_jrctx_t *rctxp);

extern hv_jctx_t *hvj_gjctx;
extern std::atomic<ov_u32> hv_clog_max_donelag;

// The journaling context and its pools: the two cleanup pools (one worker,
// paused) and the journal I/O pool. 0 or ENOMEM; sets hvj_gjctx.
int hv_jctx_create(ov_size sectsz);
// Stops the pools (the cleanup workers with them) and frees the free buffers
// and the context, without draining anything: for a start-up that failed and
// for tests. A started journal is freed (hv_journal_do_deinit) only after
// this, once its cleanup worker is gone; hv_jctx_deinit is the orderly way.
void hv_jctx_destroy(void);

hv_journal_t *hv_journal_init(int jfd, ov_size sectsz, const hv_jcfg_t *cfg, const int *replayp,
                              int *errp);
void hv_journal_start(hv_journal_t *hdl, hv_txnq_t *txnq, const hv_joestart_t *js);
void hv_journal_do_deinit(hv_journal_t *journal);

ov_size hv_journal_compute_nsect(hv_journal_t *journal, ov_size totpayloadsz);
int hv_journal_reserve(hv_journal_t *journal, hv_txn_t *txnp, ov_size payloadsz, ov_size ntyphdrsz,
                       int extrasect);
void hv_journal_dereserve(hv_txn_t *txn);
// Counts `n` reservations as released or given back; the last one wakes a
// shut-down waiting on joe_txcv.
void hv_journal_put_refs(hv_journal_t *journal, ov_u64 n);
void hv_journal_dereserve_extra(hv_txn_t *txn);
int hv_journal_add(hv_journal_t *journal, hv_txn_t *txn, ov_u8 *payload, ov_u64 *txidp,
                   ov_u32 typnhdr, ov_size typhdrsz);
int hv_journal_get_curjb(hv_journal_t *journal, ov_u32 nsect) TRY_ACQUIRE(0, journal->joe_curlk);

// The journal's state, read under the state lock the caller holds.
inline ov_u32 hv_journal_state_locked(hv_journal_t *journal) REQUIRES_SHARED(journal->joe_statelk)
{
    return journal->joe_state;
}
// With the shared state lock held: the current buffer with room for one meta
// record (DONE, PUSHDONE, UNDO), joe_curlk then held; EIO when the journal is
// not running, or the logged error of getting a buffer.
int hv_journal_get_metabuf(hv_journal_t *journal) REQUIRES_SHARED(journal->joe_statelk)
    TRY_ACQUIRE(0, journal->joe_curlk);
// Lays one single-sector meta record with this payload at the current
// buffer's fill position and gives its id; rhdr_otxid is the id itself when
// `own_otxid` (UNDO), else 0.
ov_u64 hv_journal_lay_meta(hv_journal_t *journal, const void *payload, ov_u32 len, bool own_otxid)
    REQUIRES(journal->joe_curlk);
// With joe_txlk held: sectors of the circle neither needed nor promised.
ov_size hv_journal_circle_free(hv_journal_t *journal) REQUIRES(journal->joe_txlk);
// With joe_txlk held: the sectors a new reservation may take, the smaller of
// the count and the circle, less the cloud log's replay reserve.
ov_size hv_journal_usable(hv_journal_t *journal) REQUIRES(journal->joe_txlk);
// With joe_curlk and joe_txlk held: whether `nsect` more sectors laid at the
// current buffer's fill position stay clear of joe_ptail.
bool hv_journal_room_at_head(hv_journal_t *journal, ov_size nsect)
    REQUIRES(journal->joe_curlk, journal->joe_txlk);
// With joe_curlk held: logs that `nsect` sectors have no room at the head.
void hv_journal_log_noroom(hv_journal_t *journal, ov_size nsect) REQUIRES(journal->joe_curlk);
// With joe_curlk held, before a meta record is laid: its sector of the
// circle. It is the one `txnp` promised for its UNDO or PUSHDONE record, or
// with a null `txnp` a DONE record's that its release holds (`promised`);
// else a free one is taken. ENOSPC when there is none or the sector at the
// head is still needed.
int hv_journal_claim_meta(hv_journal_t *journal, hv_txn_t *txnp, bool promised)
    REQUIRES(journal->joe_curlk);
// A DONE record (hv_journal_add_done) whose release holds the DONE promise of
// a transaction it released (`promised`); `*laid` tells whether a record was
// laid, which uses that promise up.
int hv_journal_add_done_promised(hv_journal_t *journal, ov_u64 doneid, ov_u64 odoneid,
                                 ov_off doneid_off, bool promised, bool *laid);
void hv_journal_populate_hdr(hv_txn_t *txn, ov_u32 len, ov_u64 magic, ov_u32 gen, void *addr,
                             ov_u8 *seqp, const ov_u8 *md5sum, ov_u8 src);
void hv_jbuf_schedule_io(hv_journal_t *journal, int sync) RELEASE(journal->joe_curlk);
void hv_jbuf_io(void *args, void *stats, void *tppriv);
int hv_jbuf_install_current(hv_journal_t *journal, int init) REQUIRES(journal->joe_curlk);
hv_jbuf_t *hv_jbuf_init(hv_journal_t *journal);
void hv_jbuf_deinit(hv_jbuf_t *jb);

// ---- release, DONE records and buffer cleanup ----

int hv_journal_release(hv_journal_t *journal, hv_txn_t *txn, int deinit);
int hv_journal_multi_release(hv_journal_t *journal, hv_txnq_t *txnq, int deinit);
int hv_journal_force_release(hv_journal_t *journal, void *prlockp);
ov_size hv_journal_do_release(hv_journal_t *journal, hv_txn_t *txn, int deinit)
    REQUIRES(journal->joe_txlk);
int hv_journal_add_done(hv_journal_t *journal, ov_u64 doneid, ov_u64 odoneid, ov_off doneid_off);
hv_txn_t *hv_journal_get_txn_byid(hv_journal_t *journal, ov_u64 id) REQUIRES(journal->joe_txlk);
ov_u64 hv_journal_get_donelag(hv_journal_t *journal);
ov_u64 hv_journal_do_get_donelag(hv_journal_t *journal) REQUIRES(journal->joe_txlk);
// The larger of hv_clog_max_donelag / 8 and 1024: the nudges of one
// transaction after which a nudge asks for a refresh (at half of it).
ov_u32 hv_journal_max_nudges(void);
void hv_jbuf_cleanup_list(void *args, void *stats, void *tppriv);
void hv_jbuf_cleanup_buf(hv_jbuf_t *jb, ov_u64 *prev_txidp, hv_txnq_t *tempq);
void hv_jbuf_update_metarecs(hv_jbuf_t *jb, ov_u32 start, ov_u32 numsect, ov_u64 previd);
ov_u32 hv_jbuf_force_cleanup(hv_journal_t *journal);

// ---- PUSHDONE and UNDO records, the push-result cache ----

int hv_journal_add_pushdone(hv_journal_t *journal, hv_txn_t *txnp, const hv_log_phdr_t *pushdata);
int hv_journal_add_undo(hv_journal_t *journal, hv_txn_t *txnp, const hv_log_undo_hdr_t *undodata,
                        ov_u64 *undo_txid);
void hv_journal_save_pushdone(hv_journal_t *journal, const hv_log_phdr_t *pushdata, ov_u64 txid)
    REQUIRES(journal->joe_txlk);
void hv_journal_mark_process_pushdone(hv_journal_t *journal, ov_u64 txid, int in_replay);
ov_u64 hv_journal_gettxid_res(hv_journal_t *journal, hv_jprec_t *prec, ov_u64 txid);

// ---- flush, queries, status, shut-down ----

int hv_journal_flush(hv_journal_t *journal, ov_u64 txid, int sync, int *idlep);
ov_u64 hv_journal_get_oyrid(hv_journal_t *journal);
ov_u64 hv_journal_get_odyrid(hv_journal_t *journal);
ov_u64 hv_journal_get_oycid(hv_journal_t *journal);
ov_u64 hv_journal_get_yutxoid(hv_journal_t *journal);
ov_size hv_journal_get_maxleft(hv_journal_t *journal);
ov_size hv_journal_get_left(hv_journal_t *journal);
ov_size hv_journal_get_len(hv_journal_t *journal);
void hv_journal_get_ytxids(hv_journal_t *journal, ov_u64 *yjid, ov_u64 *txid);
void hv_journal_get_txn_drive_id(hv_journal_t *journal, ov_u64 txid, cfs_id_t *drive_id);
int hv_journal_is_almost_full(hv_journal_t *journal, int locked);
// Whether the journal was disabled (HV_JSTATE_DISABLED).
bool hv_journal_is_disabled(hv_journal_t *journal);
// The journals' calls the metadata cache makes, for its table (hv_mjournal.h).
extern const hv_mjournal_ops_t hv_journal_mjournal_ops;
void hv_journal_get_status(hv_journal_t *journal, hv_jstatus_t *status);
hv_jconfig_t *hv_journal_getconfig(hv_journal_t *journal);
void hv_journal_print_stats(hv_journal_t *journal);
// Forgets what the statistics call remembered between calls (tests).
void hv_journal_reset_stats_memory(void);
void hv_journaling_system_deinit(void);
void hv_jctx_deinit(void);
int hv_journal_multi_deinit(hv_jctx_t *ctx) REQUIRES(ctx->jc_joelk);
void hv_jbuf_multi_deinit(hv_jctx_t *ctx) REQUIRES(ctx->jc_fjblk);
void hv_journal_do_drain(hv_journal_t *journal);
void hv_journal_deinit_curjb(hv_journal_t *journal);
