// Transactions and transaction queues; see hv_txn.h for the invariants.
#include "hv_txn.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "hv_mimo.h"
#include "ov_logging_common.h"

namespace {

void link_empty(hv_txnq_t *q) REQUIRES(q->txq_lk)
{
    q->txq_head.tx_next = &q->txq_head;
    q->txq_head.tx_prev = &q->txq_head;
}

bool ring_empty(hv_txnq_t *q) REQUIRES(q->txq_lk) { return q->txq_head.tx_next == &q->txq_head; }

void insert_between(hv_txn_t *t, hv_txn_t *prev, hv_txn_t *next)
{
    t->tx_prev = prev;
    t->tx_next = next;
    prev->tx_next = t;
    next->tx_prev = t;
}

void unlink(hv_txn_t *t)
{
    t->tx_prev->tx_next = t->tx_next;
    t->tx_next->tx_prev = t->tx_prev;
    t->tx_next = t->tx_prev = nullptr;
}

}  // namespace

hv_txn_t *hv_txn_init(void *priv, hv_txn_priv_deinit_t deinit_cb)
{
    auto *t = (hv_txn_t *)calloc(1, sizeof(hv_txn_t));
    if (!t)
        return nullptr;
    new (&t->tx_mcount) std::atomic<ov_u32>(0);
    t->tx_vainq = hv_txnq_alloc_queue("VAINQ");
    t->tx_pdvainq = hv_txnq_alloc_queue("PDVAINQ");
    if (!t->tx_vainq || !t->tx_pdvainq) {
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
        if (q)
            OV_ASSERT(q->txq_cnt == 0);
        hv_txnq_deinit_queue(q, 1);
    }
    free(txnp->tx_logdata);
    free(txnp);
}

void hv_txn_deinit_cb(void *txnp) { hv_txn_deinit((hv_txn_t *)txnp); }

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

void hv_txnq_init_queue(hv_txnq_t *txnq, const char *name)
    NO_THREAD_SAFETY_ANALYSIS  // not shared yet
{
    memset((void *)txnq, 0, sizeof(*txnq));
    link_empty(txnq);
    ov_init_lock(&txnq->txq_lk);
    if (name)
        snprintf(txnq->txq_name, sizeof(txnq->txq_name), "%s", name);
}

// The caller says whether it holds the queue lock already.
static ov_u32 enqueue(hv_txnq_t *txq, hv_txn_t *txnp, int locked, bool at_head)
    NO_THREAD_SAFETY_ANALYSIS  // locks only when the caller does not hold the lock
{
    OV_ASSERT(txnp != nullptr);
    OV_ASSERT(txnp->tx_next == nullptr && txnp->tx_prev == nullptr);
    if (!locked)
        ov_lock(&txq->txq_lk);
    if (at_head)
        insert_between(txnp, &txq->txq_head, txq->txq_head.tx_next);
    else
        insert_between(txnp, txq->txq_head.tx_prev, &txq->txq_head);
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
    hv_txn_t *t = nullptr;
    if (!ring_empty(txq)) {
        t = txq->txq_head.tx_next;
        unlink(t);
        txq->txq_cnt--;
    }
    if (!locked)
        ov_unlock(&txq->txq_lk);
    return t;
}

hv_txn_t *hv_txnq_first_element(hv_txnq_t *txnq)
{
    return ring_empty(txnq) ? nullptr : txnq->txq_head.tx_next;
}

hv_txn_t *hv_txnq_last_element(hv_txnq_t *txnq)
{
    return ring_empty(txnq) ? nullptr : txnq->txq_head.tx_prev;
}

hv_txn_t *hv_txnq_find_element(hv_txnq_t *txnq, ov_u64 id)
{
    for (hv_txn_t *t = txnq->txq_head.tx_next; t != &txnq->txq_head; t = t->tx_next)
        if (t->tx_id == id)
            return t;
    return nullptr;
}

hv_txn_t *hv_txnq_find_otxid(hv_txnq_t *txnq, ov_u64 id)
{
    for (hv_txn_t *t = txnq->txq_head.tx_next; t != &txnq->txq_head; t = t->tx_next)
        if (t->tx_oid == id)
            return t;
    return nullptr;
}

ov_u32 hv_txnq_remove_element(hv_txnq_t *txnq, hv_txn_t *txnp)
{
    OV_ASSERT(txnp->tx_next != nullptr && txnq->txq_cnt > 0);
    unlink(txnp);
    return --txnq->txq_cnt;
}

ov_u32 hv_txnq_append_queue(hv_txnq_t *dstq, hv_txnq_t *srcq)
{
    if (ring_empty(srcq))
        return dstq->txq_cnt;
    hv_txn_t *first = srcq->txq_head.tx_next, *last = srcq->txq_head.tx_prev;
    hv_txn_t *tail = dstq->txq_head.tx_prev;
    tail->tx_next = first;
    first->tx_prev = tail;
    last->tx_next = &dstq->txq_head;
    dstq->txq_head.tx_prev = last;
    dstq->txq_cnt += srcq->txq_cnt;
    srcq->txq_cnt = 0;
    link_empty(srcq);
    return dstq->txq_cnt;
}

ov_u32 hv_txnq_prepend_queue(hv_txnq_t *dstq, hv_txnq_t *srcq)
{
    if (ring_empty(srcq))
        return dstq->txq_cnt;
    hv_txn_t *first = srcq->txq_head.tx_next, *last = srcq->txq_head.tx_prev;
    hv_txn_t *head = dstq->txq_head.tx_next;
    last->tx_next = head;
    head->tx_prev = last;
    first->tx_prev = &dstq->txq_head;
    dstq->txq_head.tx_next = first;
    dstq->txq_cnt += srcq->txq_cnt;
    srcq->txq_cnt = 0;
    link_empty(srcq);
    return dstq->txq_cnt;
}

void hv_txnq_split_queue(hv_txnq_t *txnq, hv_txn_t *txnp, ov_u32 idx, hv_txnq_t *splitq)
{
    if (ring_empty(txnq))
        return;
    OV_ASSERT(ring_empty(splitq) && idx < txnq->txq_cnt);
    hv_txn_t *first = txnq->txq_head.tx_next;
    hv_txn_t *rest = txnp->tx_next;
    // The cut ends at txnp, the transaction at position idx.
    splitq->txq_head.tx_next = first;
    first->tx_prev = &splitq->txq_head;
    splitq->txq_head.tx_prev = txnp;
    txnp->tx_next = &splitq->txq_head;
    splitq->txq_cnt = idx + 1;
    txnq->txq_head.tx_next = rest;
    rest->tx_prev = &txnq->txq_head;
    txnq->txq_cnt -= idx + 1;
}

ov_u32 hv_txnq_empty_queue(hv_txnq_t *txnq)
{
    ov_u32 n = 0;
    while (!ring_empty(txnq)) {
        hv_txn_t *t = txnq->txq_head.tx_next;
        unlink(t);
        txnq->txq_cnt--;
        hv_txn_deinit(t);
        n++;
    }
    return n;
}

void hv_txnq_deinit_queue(hv_txnq_t *txnq, int freestruct)
    NO_THREAD_SAFETY_ANALYSIS  // no longer shared
{
    if (!txnq)
        return;
    if (!ring_empty(txnq))
        hv_txnq_empty_queue(txnq);
    OV_ASSERT(txnq->txq_cnt == 0);
    ov_deinit_lock(&txnq->txq_lk);
    if (freestruct)
        free(txnq);
}

void hv_txnq_check_logdone(hv_txnq_t *txnq)
{
    for (hv_txn_t *t = txnq->txq_head.tx_next; t != &txnq->txq_head; t = t->tx_next)
        OV_ASSERT(t->tx_flags & HV_TXN_LOGDONE);
}
