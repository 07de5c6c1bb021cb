// The engine's journal writer: opening and starting a journal file, sector
// reservations, and records laid into buffers that are written, synced, into
// the circle of the file (hv_journal.h has the on-disk layout).
//
// Journal states (joe_state, changed under the exclusive state lock):
//   HV_JSTATE_INIT 1      opened, not started
//   HV_JSTATE_RUNNING 2   reservations, records and flushes accepted
//   HV_JSTATE_INACTIVE 3  shutting down: nothing new, buffers in flight finish
//   HV_JSTATE_DISABLED 4  a buffer write failed: nothing more is written
//
// Buffer states: free (context free list) -> current (joe_curjb, filled under
// joe_curlk) -> active (HV_JB_ACTIVE, in joe_actjbq by increasing jb_off) ->
// HV_JB_WRITTEN or HV_JB_FAILED -> cleaned up -> free. HV_JB_WRITTEN is set
// only once every byte of the buffer is written and fdatasync has returned,
// so a record in a written buffer is durable; records sharing a buffer share
// its one sync. A write that fails, makes no progress, or a sync that fails,
// marks the buffer HV_JB_FAILED with its errno, never written.
//
// Reservation accounting (sectors, under joe_txlk):
//   joe_left + sectors reserved or holding unreleased records + joe_doneleft
//   + DONE sectors in flight + 1 (header) = sectors of the file;
//   a reservation takes n record sectors plus one extra (HV_TXN_EXTRASECT)
//   for its later meta record, and only while joe_left - joe_replayleft
//   (the cloud log's reserve for the next start-up's replay) covers it.
//   joe_refcnt counts reservations made and not yet released or given back.
//
// Lock order: state lock (shared) -> joe_curlk -> joe_txlk. joe_actlk and the
// context's free-list lock are leaves, except that the free-list lock may be
// taken under joe_curlk (installing a buffer).
#pragma once

#include <atomic>

#include "hv_journal.h"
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

#define HV_JOURNAL_ULOG 0
#define HV_JOURNAL_CLOG 1
#define HV_JOURNAL_NJOURNALS 2

// Success, with under a quarter of the journal's sectors left free.
#define HV_JOURNAL_LOWSPACE 61441

#define HV_JB_WRITTEN 0x1
#define HV_JB_FAILED 0x2
#define HV_JB_ACTIVE 0x4

#define HV_JOURNAL_NAMELEN 11
#define HV_JPREC_NENTRIES 512

typedef void (*hv_jlogdone_fn)(hv_journal_t *journal, hv_txnq_t *txnq, int inactive);
typedef int (*hv_jnudge_fn)(ov_u64 txid, ov_u64 otxid, const cfs_id_t *mvin, const cfs_id_t *mvout,
                            int refresh, void *lkctx, int *lockedp, int *requeuedp);
typedef void (*hv_jnudgedone_fn)(void *lkctx);
typedef void (*hv_jfreetxn_fn)(hv_txn_t *txn);

typedef struct hv_jcfg {
    ov_size jcfg_len;
    ov_size jcfg_bufsz;
    ov_u64 jcfg_hmagic;
    ov_u64 jcfg_rmagic;
    const char *jcfg_name;
    int jcfg_cltime;
    hv_jlogdone_fn jcfg_logdone;
    hv_jnudge_fn jcfg_nudge;
    hv_jnudgedone_fn jcfg_nudgedone;
    hv_jfreetxn_fn jcfg_freetxn;
} hv_jcfg_t;

// One cached push result (filled by the push-result cache).
typedef struct hv_jprec {
    ov_u64 pr_txid;
    ov_u64 pr_otxid;
} hv_jprec_t;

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
    hv_jprec_t joe_prec[HV_JPREC_NENTRIES];
    ov_u32 joe_precidx;
    hv_jlogdone_fn joe_logdone;
    hv_jnudge_fn joe_nudge;
    hv_jnudgedone_fn joe_nudgedone;
    hv_jfreetxn_fn joe_freetxn;
    ov_u8 *joe_hbuf;  // one zeroed, sector-aligned sector for the header
    hv_jhdr_t joe_hdr;
    ov_off joe_cleanoff;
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
    char joe_name[HV_JOURNAL_NAMELEN + 1];
    int joe_fd;
    int joe_cltime;
    ov_rwlock_t joe_statelk;
    ov_u32 joe_state GUARDED_BY(joe_statelk);
    ov_u32 joe_maxvcnt;
    std::atomic<ov_u64> joe_refcnt;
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

extern hv_jctx_t *hvj_gjctx;
extern std::atomic<ov_u32> hv_clog_max_donelag;

// The journaling context and its pools: the two cleanup pools (one worker,
// paused) and the journal I/O pool. 0 or ENOMEM; sets hvj_gjctx.
int hv_jctx_create(ov_size sectsz);
// Stops the pools and frees the free buffers and the context. Journals must
// have been freed first (hv_journal_do_deinit).
void hv_jctx_destroy(void);

hv_journal_t *hv_journal_init(int jfd, ov_size sectsz, const hv_jcfg_t *cfg, const int *replayp,
                              int *errp);
void hv_journal_start(hv_journal_t *hdl, hv_txnq_t *txnq, const hv_joestart_t *js);
void hv_journal_do_deinit(hv_journal_t *journal);

ov_size hv_journal_compute_nsect(hv_journal_t *journal, ov_size totpayloadsz);
int hv_journal_reserve(hv_journal_t *journal, hv_txn_t *txnp, ov_size payloadsz, ov_size ntyphdrsz,
                       int extrasect);
void hv_journal_dereserve(hv_txn_t *txn);
void hv_journal_dereserve_extra(hv_txn_t *txn);
int hv_journal_add(hv_journal_t *journal, hv_txn_t *txn, ov_u8 *payload, ov_u64 *txidp,
                   ov_u32 typnhdr, ov_size typhdrsz);
int hv_journal_get_curjb(hv_journal_t *journal, ov_u32 nsect) TRY_ACQUIRE(0, journal->joe_curlk);
void hv_journal_populate_hdr(hv_txn_t *txn, ov_u32 len, ov_u64 magic, ov_u32 gen, void *addr,
                             ov_u8 *seqp, const ov_u8 *md5sum, ov_u8 src);
void hv_jbuf_schedule_io(hv_journal_t *journal, int sync) RELEASE(journal->joe_curlk);
void hv_jbuf_io(void *args, void *stats, void *tppriv);
int hv_jbuf_install_current(hv_journal_t *journal, int init) REQUIRES(journal->joe_curlk);
hv_jbuf_t *hv_jbuf_init(hv_journal_t *journal);
void hv_jbuf_deinit(hv_jbuf_t *jb);
