// Transactions and transaction queues.
//
// A transaction is the in-memory form of one logged operation. It can sit, at
// the same time, in one queue (tx_qlink), in its journal's list of
// unreleased transactions (tx_jlink) and in the list of the journal buffer
// that holds its record (tx_jblink); each is an ov_list link (ov_list.h).
//
// A queue is a named, locked, intrusive ring with a sentinel head.
// Invariants (asserted where they are relied on):
//   - a transaction is in at most one queue; one in none has null queue links;
//   - txq_cnt equals the number of transactions in the ring;
//   - an empty ring's head points at itself both ways.
// Only enqueue, enqueue-at-head and dequeue take txq_lk, and only when their
// `locked` argument is 0; every other queue operation relies on its caller.
#pragma once

#include <atomic>

#include "ov_list.h"
#include "ov_lock.h"
#include "ov_types.h"

struct hv_mimo;
typedef struct hv_mimo hv_mimo_t;
struct hv_journal;
typedef struct hv_journal hv_journal_t;
struct hv_txnq;

#define HV_TXN_LOGDONE 0x1
#define HV_TXN_EXTRASECT 0x2
#define HV_TXN_REPLAYED 0x4  // rebuilt from the cloud log by journal replay
#define HV_TXN_RELEASED 0x100
#define HV_TXN_FOLDED 0x200
#define HV_TXN_UNDONE 0x400
#define HV_TXN_PPERR_DROP 0x2000  // its MIMOs go after a post-push error
#define HV_TXN_ULOG_HEAD 0x10000
#define HV_TXN_CLOG_HEAD 0x20000

// tx_jhold: sectors of the journal's circle a reservation promised and that
// are not laid yet (the journal's joe_pused counts them): the record itself,
// the extra sector for its UNDO or PUSHDONE record, and the DONE record its
// release may write. Changed under the journal's joe_txlk.
#define HV_TXN_HOLD_REC 0x1
#define HV_TXN_HOLD_META 0x2
#define HV_TXN_HOLD_DONE 0x4

#define HV_TXNQ_NAMELEN 32
#define HV_TXNQ_CLOSED 0x1

typedef void (*hv_txn_priv_deinit_t)(void *priv);

typedef struct hv_txn {
    ov_link tx_qlink;   // the queue it is in
    ov_link tx_jlink;   // its journal's unreleased transactions, oldest first
    ov_link tx_jblink;  // the journal buffer that holds its record
    hv_mimo_t *tx_mvin, *tx_mvout;
    void *tx_priv;
    hv_txn_priv_deinit_t tx_pdeinit_cb;
    hv_journal_t *tx_joe;
    ov_off tx_off;
    ov_u64 tx_id;
    ov_u64 tx_oid;
    struct hv_txnq *tx_vainq, *tx_pdvainq;
    ov_u64 tx_vid, tx_ovid;
    ov_off tx_voff;
    ov_u32 tx_vcnt;
    ov_u8 *tx_logdata;
    ov_size tx_loglen;
    std::atomic<ov_u32> tx_mcount;
    // A replayed cloud-log transaction taken off CLTXNQ, or off the
    // cloud-log worker's batch, for good (hv_logreplay_take, under CLTXNQ's
    // lock): from then on a folder refresh no longer waits for it.
    std::atomic<bool> tx_rtaken;
    ov_u32 tx_ssect;
    ov_u32 tx_nsect;
    ov_u32 tx_flags;
    ov_u32 tx_ncnt;
    ov_u32 tx_nrcnt;
    int tx_gmslot;
    ov_u32 tx_jhold;  // HV_TXN_HOLD_* bits
} hv_txn_t;

typedef ov_list<hv_txn_t, &hv_txn_t::tx_qlink> hv_txn_ring_t;

typedef struct hv_txnq {
    hv_txn_ring_t txq_head GUARDED_BY(txq_lk);  // sentinel
    char txq_name[HV_TXNQ_NAMELEN + 1];
    ov_lock_t txq_lk;  // guards the ring and the count; a leaf lock
    ov_u32 txq_cnt GUARDED_BY(txq_lk);
    ov_u32 txq_flags;
} hv_txnq_t;

hv_txn_t *hv_txn_init(void *priv, hv_txn_priv_deinit_t deinit_cb);
void hv_txn_deinit(hv_txn_t *txnp);
void hv_txn_deinit_cb(void *txnp);
void hv_validate_txn_mcount(hv_txn_t *txnp, int retry);

hv_txnq_t *hv_txnq_alloc_queue(const char *name);
void hv_txnq_init_queue(hv_txnq_t *txnq, const char *name);
ov_u32 hv_txnq_enqueue(hv_txnq_t *txq, hv_txn_t *txnp, int locked);
ov_u32 hv_txnq_enqueue_head(hv_txnq_t *txq, hv_txn_t *txnp, int locked);
hv_txn_t *hv_txnq_dequeue(hv_txnq_t *txq, int locked);
hv_txn_t *hv_txnq_first_element(hv_txnq_t *txnq) REQUIRES(txnq->txq_lk);
hv_txn_t *hv_txnq_last_element(hv_txnq_t *txnq) REQUIRES(txnq->txq_lk);
hv_txn_t *hv_txnq_find_element(hv_txnq_t *txnq, ov_u64 id) REQUIRES(txnq->txq_lk);
hv_txn_t *hv_txnq_find_otxid(hv_txnq_t *txnq, ov_u64 id) REQUIRES(txnq->txq_lk);
ov_u32 hv_txnq_remove_element(hv_txnq_t *txnq, hv_txn_t *txnp) REQUIRES(txnq->txq_lk);
ov_u32 hv_txnq_append_queue(hv_txnq_t *dstq, hv_txnq_t *srcq) REQUIRES(dstq->txq_lk, srcq->txq_lk);
ov_u32 hv_txnq_prepend_queue(hv_txnq_t *dstq, hv_txnq_t *srcq) REQUIRES(dstq->txq_lk, srcq->txq_lk);
void hv_txnq_split_queue(hv_txnq_t *txnq, hv_txn_t *txnp, ov_u32 idx, hv_txnq_t *splitq)
    REQUIRES(txnq->txq_lk, splitq->txq_lk);
ov_u32 hv_txnq_empty_queue(hv_txnq_t *txnq) REQUIRES(txnq->txq_lk);
void hv_txnq_deinit_queue(hv_txnq_t *txnq, int freestruct);
void hv_txnq_check_logdone(hv_txnq_t *txnq) REQUIRES(txnq->txq_lk);
