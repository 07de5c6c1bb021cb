// Transactions and transaction queues; see hv_txn.h for the invariants.
#include "hv_txn.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "hv_mimo_types.h"
#include "ov_logging_common.h"

// Builds a transaction with its two inner queues, or returns null with nothing left allocated. On
// failure priv is untouched and stays the caller's; on success hv_txn_deinit disposes of it.
hv_txn_t *hv_txn_init(void *priv, hv_txn_priv_deinit_t deinit_cb)
{
    auto *t = (hv_txn_t *)calloc(1, sizeof(hv_txn_t));
    if (!t)
        return nullptr;
    // calloc gives only zeroed bytes; placement new starts the lifetime of the atomic objects in
    // them.
    new (&t->tx_mcount) std::atomic<ov_u32>(0);
    new (&t->tx_rtaken) std::atomic<bool>(false);
    t->tx_vainq = hv_txnq_alloc_queue("VAINQ");
    t->tx_pdvainq = hv_txnq_alloc_queue("PDVAINQ");
    if (!t->tx_vainq || !t->tx_pdvainq) {
        // Either pointer may be null here, which hv_txnq_deinit_queue ignores.
        hv_txnq_deinit_queue(t->tx_vainq, 1);
        hv_txnq_deinit_queue(t->tx_pdvainq, 1);
        free(t);
        return nullptr;
    }
    t->tx_vcnt = 1;
    t->tx_gmslot = -1;
    t->tx_priv = priv;
    t->tx_pdeinit_cb = deinit_cb;
    return t;
}

// Without a callback, tx_priv goes to free, so it must then come from malloc or its relatives. The
// transaction must already be off any queue, since its memory is released here.
void hv_txn_deinit(hv_txn_t *txnp) NO_THREAD_SAFETY_ANALYSIS  // its queues are its own by now
{
    if (txnp->tx_priv) {
        if (txnp->tx_pdeinit_cb)
            txnp->tx_pdeinit_cb(txnp->tx_priv);
        else
            free(txnp->tx_priv);
    }
    txnp->tx_priv = nullptr;
    txnp->tx_pdeinit_cb = nullptr;
    for (hv_txnq_t *q : {txnp->tx_vainq, txnp->tx_pdvainq}) {
        // The inner queues must have been drained by now; hv_txnq_deinit_queue would otherwise
        // destroy transactions still waiting in them.
        if (q)
            OV_ASSERT(q->txq_cnt == 0);
        hv_txnq_deinit_queue(q, 1);
    }
    free(txnp->tx_logdata);
    free(txnp);
}

void hv_txn_deinit_cb(void *txnp) { hv_txn_deinit((hv_txn_t *)txnp); }

// Checks the counter against the attached objects that are not marked dropped. With tx_mvin live
// and tx_mvout dropped, live is 1: a count of 1 passes, 0 passes only on a retry, and 2 never
// does.
void hv_validate_txn_mcount(hv_txn_t *txnp, int retry)
{
    ov_u32 live = 0;
    for (hv_mimo_t *m : {txnp->tx_mvin, txnp->tx_mvout})
        if (m && !(m->m_flags & HV_MIMO_DROPPED))
            live++;
    ov_u32 mcount = txnp->tx_mcount.load();
    OV_ASSERT(mcount <= live);
    if (!retry)
        OV_ASSERT(mcount == live);
}

hv_txnq_t *hv_txnq_alloc_queue(const char *name)
{
    auto *q = (hv_txnq_t *)calloc(1, sizeof(hv_txnq_t));
    if (!q) {
        OV_ERROR(ENOMEM, "Transaction queue allocation failed");
        return nullptr;
    }
    hv_txnq_init_queue(q, name);
    return q;
}

// Wipes the whole structure, so it must not be used on a queue that holds transactions or has a
// lock already made. A null name leaves the name empty, and a long one is cut to fit.
void hv_txnq_init_queue(hv_txnq_t *txnq,
                        const char *name) NO_THREAD_SAFETY_ANALYSIS  // not shared yet
{
    memset((void *)txnq, 0, sizeof(*txnq));
    txnq->txq_head.init();
    ov_init_lock(&txnq->txq_lk);
    if (name)
        snprintf(txnq->txq_name, sizeof(txnq->txq_name), "%s", name);
}

// The caller says whether it holds the queue lock already.
static ov_u32 enqueue(hv_txnq_t *txq, hv_txn_t *txnp, int locked, bool at_head)
    NO_THREAD_SAFETY_ANALYSIS  // locks only when the caller does not hold the lock
{
    OV_ASSERT(txnp != nullptr);
    // The links live inside the transaction, so it must leave one queue before it enters another.
    OV_ASSERT(!hv_txn_ring_t::linked(txnp));
    if (!locked)
        ov_lock(&txq->txq_lk);
    if (at_head)
        txq->txq_head.push_front(txnp);
    else
        txq->txq_head.push_back(txnp);
    // Taken under the lock, so the result is the length including this entry, though other threads
    // may change it after the unlock.
    ov_u32 cnt = ++txq->txq_cnt;
    if (!locked)
        ov_unlock(&txq->txq_lk);
    return cnt;
}

ov_u32 hv_txnq_enqueue(hv_txnq_t *txq, hv_txn_t *txnp, int locked)
{
    return enqueue(txq, txnp, locked, false);
}

ov_u32 hv_txnq_enqueue_head(hv_txnq_t *txq, hv_txn_t *txnp, int locked)
{
    return enqueue(txq, txnp, locked, true);
}

hv_txn_t *hv_txnq_dequeue(hv_txnq_t *txq, int locked)
    NO_THREAD_SAFETY_ANALYSIS  // locks only when the caller does not hold the lock
{
    if (!locked)
        ov_lock(&txq->txq_lk);
    // Null when the queue is empty, and the count then stays as it is.
    hv_txn_t *t = txq->txq_head.pop_front();
    if (t)
        txq->txq_cnt--;
    if (!locked)
        ov_unlock(&txq->txq_lk);
    return t;
}

// From here to hv_txnq_empty_queue no function takes the queue lock, so the caller must hold it
// while the queue is shared. The transaction returned stays linked.
hv_txn_t *hv_txnq_first_element(hv_txnq_t *txnq) { return txnq->txq_head.front(); }

hv_txn_t *hv_txnq_last_element(hv_txnq_t *txnq) { return txnq->txq_head.back(); }

// Walks from the head and returns the first match, or null.
hv_txn_t *hv_txnq_find_element(hv_txnq_t *txnq, ov_u64 id)
{
    for (hv_txn_t &t : txnq->txq_head)
        if (t.tx_id == id)
            return &t;
    return nullptr;
}

hv_txn_t *hv_txnq_find_otxid(hv_txnq_t *txnq, ov_u64 id)
{
    for (hv_txn_t &t : txnq->txq_head)
        if (t.tx_oid == id)
            return &t;
    return nullptr;
}

// The caller must pass the queue that really holds txnp. The assertion sees only that it is linked
// somewhere, and a wrong queue would have its count lowered.
ov_u32 hv_txnq_remove_element(hv_txnq_t *txnq, hv_txn_t *txnp)
{
    OV_ASSERT(hv_txn_ring_t::linked(txnp) && txnq->txq_cnt > 0);
    hv_txn_ring_t::remove(txnp);
    return --txnq->txq_cnt;
}

// Moves all of srcq behind dstq's entries in their order: 3 and 2 entries give 5, and srcq stays
// usable with count 0.
ov_u32 hv_txnq_append_queue(hv_txnq_t *dstq, hv_txnq_t *srcq)
{
    dstq->txq_head.splice_back(srcq->txq_head);
    dstq->txq_cnt += srcq->txq_cnt;
    srcq->txq_cnt = 0;
    return dstq->txq_cnt;
}

// As the append, but srcq's entries come out ahead of those already in dstq.
ov_u32 hv_txnq_prepend_queue(hv_txnq_t *dstq, hv_txnq_t *srcq)
{
    dstq->txq_head.splice_front(srcq->txq_head);
    dstq->txq_cnt += srcq->txq_cnt;
    srcq->txq_cnt = 0;
    return dstq->txq_cnt;
}

// Moves the front of txnq, up to and including txnp, into the empty splitq. idx must be txnp's
// position counted from 0, as the counts rely on it: with 5 queued and idx 1, splitq gets 2 and 3
// remain. An empty txnq leaves both untouched.
void hv_txnq_split_queue(hv_txnq_t *txnq, hv_txn_t *txnp, ov_u32 idx, hv_txnq_t *splitq)
{
    if (txnq->txq_head.empty())
        return;
    OV_ASSERT(splitq->txq_head.empty() && idx < txnq->txq_cnt);
    // The cut ends at txnp, the transaction at position idx.
    txnq->txq_head.split_through(txnp, splitq->txq_head);
    splitq->txq_cnt = idx + 1;
    txnq->txq_cnt -= idx + 1;
}

ov_u32 hv_txnq_empty_queue(hv_txnq_t *txnq)
{
    ov_u32 n = 0;
    // Each transaction is unlinked before it is destroyed, so the ring never points at freed
    // memory.
    while (hv_txn_t *t = txnq->txq_head.pop_front()) {
        txnq->txq_cnt--;
        hv_txn_deinit(t);
        n++;
    }
    return n;
}

// Destroys whatever is still queued, then the lock. Pass freestruct as 0 for a queue embedded in
// another object, because only one from hv_txnq_alloc_queue may be freed.
void hv_txnq_deinit_queue(hv_txnq_t *txnq,
                          int freestruct) NO_THREAD_SAFETY_ANALYSIS  // no longer shared
{
    if (!txnq)
        return;
    if (!txnq->txq_head.empty())
        hv_txnq_empty_queue(txnq);
    OV_ASSERT(txnq->txq_cnt == 0);
    ov_deinit_lock(&txnq->txq_lk);
    if (freestruct)
        free(txnq);
}

// Asserts that each queued transaction has HV_TXN_LOGDONE set; an empty queue passes.
void hv_txnq_check_logdone(hv_txnq_t *txnq)
{
    for (hv_txn_t &t : txnq->txq_head)
        OV_ASSERT(t.tx_flags & HV_TXN_LOGDONE);
}
