/*
 * Exercises transactions and the linked queues that hold them: creation and teardown, moves
 * between queues, the move-record count, and use from several threads. Queues are built by
 * make_queue and owned through a smart pointer, and ids checks a queue's order, back links and
 * count in one go. A transaction taken off a queue belongs to the test, which must free it or
 * queue it again. The last argument of the enqueue and dequeue calls tells whether the caller
 * already holds the queue's lock.
 */
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hv_mimo.h"
#include "hv_txn.h"

namespace {

// Passing 1 also frees the queue record, which is right for queues from hv_txnq_alloc_queue. A
// queue that lives on the stack has to pass 0.
struct QueueDeleter {
    void operator()(hv_txnq_t *q) const { hv_txnq_deinit_queue(q, 1); }
};
using Queue = std::unique_ptr<hv_txnq_t, QueueDeleter>;

// Ids are assigned by hand and queued at the tail, so the queue's order is the order of the list.
Queue make_queue(const char *name, std::initializer_list<ov_u64> ids = {})
{
    Queue q(hv_txnq_alloc_queue(name));
    for (ov_u64 id : ids) {
        hv_txn_t *t = hv_txn_init(nullptr, nullptr);
        t->tx_id = id;
        hv_txnq_enqueue(q.get(), t, 0);
    }
    return q;
}

// The ids of the queue, walked forward and checked against a backward walk.
std::vector<ov_u64> ids(hv_txnq_t *q)
{
    // Walks without taking the lock, so call it only while no other thread uses the queue. The
    // backward walk inserts at the front, which makes both vectors read head to tail.
    std::vector<ov_u64> fwd, back;
    for (hv_txn_t *t = q->txq_head.front(); t; t = q->txq_head.next(t))
        fwd.push_back(t->tx_id);
    for (hv_txn_t *t = q->txq_head.back(); t; t = q->txq_head.prev(t))
        back.insert(back.begin(), t->tx_id);
    EXPECT_EQ(fwd, back) << "ring links disagree";
    EXPECT_EQ(fwd.size(), q->txq_cnt);
    return fwd;
}

using V = std::vector<ov_u64>;

// A new transaction is on no list, so its three links are null, and it comes with two queues of
// its own.
TEST(Txn, NewTransactionState)
{
    hv_txn_t *t = hv_txn_init(nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->tx_vcnt, 1u);
    EXPECT_EQ(t->tx_gmslot, -1);
    EXPECT_EQ(t->tx_flags, 0u);
    for (const ov_link *l : {&t->tx_qlink, &t->tx_jlink, &t->tx_jblink}) {
        EXPECT_EQ(l->next, nullptr);
        EXPECT_EQ(l->prev, nullptr);
    }
    EXPECT_STREQ(t->tx_vainq->txq_name, "VAINQ");
    EXPECT_STREQ(t->tx_pdvainq->txq_name, "PDVAINQ");
    hv_txn_deinit(t);
}

TEST(Txn, PrivateDataIsFreedByItsCallback)
{
    // Static because a lambda passed as a plain function pointer cannot capture a local. It is
    // reset by hand so that a repeated run in the same process starts from 0.
    static int freed;
    freed = 0;
    hv_txn_t *t = hv_txn_init(malloc(8), [](void *p) {
        freed++;
        free(p);
    });
    t->tx_logdata = (ov_u8 *)malloc(100);
    hv_txn_deinit(t);
    EXPECT_EQ(freed, 1);

    // A transaction can be the private data of another.
    hv_txn_t *inner = hv_txn_init(malloc(4), nullptr);
    hv_txn_t *outer = hv_txn_init(inner, hv_txn_deinit_cb);
    hv_txn_deinit(outer);  // ASan reports a leak if inner survives
}

TEST(TxnQueue, EnqueueDequeueAndFind)
{
    Queue q = make_queue("Q", {1, 2, 3});
    EXPECT_EQ(ids(q.get()), V({1, 2, 3}));
    hv_txn_t *t = hv_txn_init(nullptr, nullptr);
    t->tx_id = 0;
    t->tx_oid = 77;
    // Both enqueue calls return the new length: three queued ids plus this one make 4.
    EXPECT_EQ(hv_txnq_enqueue_head(q.get(), t, 0), 4u);
    EXPECT_EQ(ids(q.get()), V({0, 1, 2, 3}));
    EXPECT_EQ(hv_txnq_find_element(q.get(), 2)->tx_id, 2u);
    EXPECT_EQ(hv_txnq_find_element(q.get(), 9), nullptr);
    EXPECT_EQ(hv_txnq_find_otxid(q.get(), 77), t);
    EXPECT_EQ(hv_txnq_first_element(q.get())->tx_id, 0u);
    EXPECT_EQ(hv_txnq_last_element(q.get())->tx_id, 3u);

    hv_txn_t *d = hv_txnq_dequeue(q.get(), 0);
    EXPECT_EQ(d, t);
    // Dequeuing clears the links, leaving the transaction in the unlinked state a new one has.
    EXPECT_EQ(d->tx_qlink.next, nullptr);
    EXPECT_EQ(d->tx_qlink.prev, nullptr);
    hv_txn_deinit(d);

    // Holding the lock across both calls makes the move from head to tail one step for other
    // threads. Id 1 goes from first to last, giving 2, 3, 1.
    ov_lock(&q->txq_lk);  // the held-lock form must not lock again
    d = hv_txnq_dequeue(q.get(), 1);
    EXPECT_EQ(hv_txnq_enqueue(q.get(), d, 1), 3u);
    ov_unlock(&q->txq_lk);
    EXPECT_EQ(ids(q.get()), V({2, 3, 1}));

    hv_txn_t *mid = hv_txnq_find_element(q.get(), 3);
    // Returns the number left, and the removed transaction is now the caller's to free.
    EXPECT_EQ(hv_txnq_remove_element(q.get(), mid), 2u);
    EXPECT_EQ(ids(q.get()), V({2, 1}));
    hv_txn_deinit(mid);
}

// An empty queue yields null and keeps its count at 0. Joining an empty source leaves the target
// as it was and returns its unchanged length, here 2.
TEST(TxnQueue, EmptyQueueEdges)
{
    Queue q = make_queue("E");
    EXPECT_EQ(hv_txnq_dequeue(q.get(), 0), nullptr);
    EXPECT_EQ(q->txq_cnt, 0u);
    EXPECT_EQ(hv_txnq_first_element(q.get()), nullptr);
    EXPECT_EQ(hv_txnq_last_element(q.get()), nullptr);
    Queue two = make_queue("T", {1, 2});
    EXPECT_EQ(hv_txnq_append_queue(two.get(), q.get()), 2u);
    EXPECT_EQ(hv_txnq_prepend_queue(two.get(), q.get()), 2u);
    EXPECT_EQ(ids(two.get()), V({1, 2}));
    EXPECT_EQ(ids(q.get()), V());
    hv_txnq_deinit_queue(nullptr, 1);
}

// A split moves the head part, up to and including the given element, into the other queue.
// Splitting 1, 2, 3 at index 1 moves 1 and 2 and leaves 3 behind.
TEST(TxnQueue, AppendPrependSplit)
{
    struct Case {
        const char *what;
        V dst, src, want, split_rest, split_head;
        int op;  // 0 append, 1 prepend, 2 split dst at index src[0]
    } cases[] = {
        {"append 3 onto 2", {1, 2}, {3, 4, 5}, {1, 2, 3, 4, 5}, {}, {}, 0},
        {"append onto empty", {}, {3, 4}, {3, 4}, {}, {}, 0},
        {"prepend 2 before 2", {3, 4}, {1, 2}, {1, 2, 3, 4}, {}, {}, 1},
        {"prepend onto empty", {}, {1}, {1}, {}, {}, 1},
        {"split at 0", {1, 2, 3}, {0}, {}, {2, 3}, {1}, 2},
        {"split at 1", {1, 2, 3}, {1}, {}, {3}, {1, 2}, 2},
        {"split at last", {1, 2, 3}, {2}, {}, {}, {1, 2, 3}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Queue dst = make_queue("D");
        for (ov_u64 id : c.dst) {
            hv_txn_t *t = hv_txn_init(nullptr, nullptr);
            t->tx_id = id;
            hv_txnq_enqueue(dst.get(), t, 0);
        }
        if (c.op == 2) {
            Queue split = make_queue("S");
            hv_txn_t *at = dst->txq_head.front();
            for (ov_u64 i = 0; i < c.src[0]; i++)
                at = dst->txq_head.next(at);
            // The number passed is the element's index, that is, how many elements stand before
            // it, and not the size of the part that moves.
            hv_txnq_split_queue(dst.get(), at, (ov_u32)c.src[0], split.get());
            EXPECT_EQ(ids(split.get()), c.split_head);
            EXPECT_EQ(ids(dst.get()), c.split_rest);
            continue;
        }
        Queue src = make_queue("S");
        for (ov_u64 id : c.src) {
            hv_txn_t *t = hv_txn_init(nullptr, nullptr);
            t->tx_id = id;
            hv_txnq_enqueue(src.get(), t, 0);
        }
        ov_u32 n = c.op == 0 ? hv_txnq_append_queue(dst.get(), src.get())
                             : hv_txnq_prepend_queue(dst.get(), src.get());
        EXPECT_EQ(n, c.want.size());
        EXPECT_EQ(ids(dst.get()), c.want);
        EXPECT_EQ(ids(src.get()), V());
        // The emptied source is reusable.
        hv_txn_t *t = hv_txn_init(nullptr, nullptr);
        t->tx_id = 99;
        EXPECT_EQ(hv_txnq_enqueue(src.get(), t, 0), 1u);
        EXPECT_EQ(ids(src.get()), V({99}));
    }
}

TEST(TxnQueue, NameIsCutTo32AndEmptyFreesAll)
{
    // The name has 40 characters, of which the first 32 are kept and terminated.
    Queue q = make_queue("0123456789012345678901234567890123456789", {1, 2, 3});
    EXPECT_STREQ(q->txq_name, "01234567890123456789012345678901");
    EXPECT_EQ(hv_txnq_empty_queue(q.get()), 3u);
    EXPECT_EQ(q->txq_cnt, 0u);
    hv_txnq_t local;
    hv_txnq_init_queue(&local, nullptr);
    EXPECT_STREQ(local.txq_name, "");
    hv_txnq_deinit_queue(&local, 0);  // the record stays the caller's
}

// EXPECT_DEATH runs its statement in a child process, so the abort leaves the parent's queue with
// its one element, ready for normal teardown.
TEST(TxnQueueDeathTest, EnqueueTwiceOrNullAborts)
{
    Queue q = make_queue("Q", {1});
    hv_txn_t *t = hv_txnq_first_element(q.get());
    EXPECT_DEATH(hv_txnq_enqueue(q.get(), t, 0), "Assertion failed");
    EXPECT_DEATH(hv_txnq_enqueue(q.get(), nullptr, 0), "Assertion failed");
}

// One record is live and one is marked dropped, so the live count is 1. With 0 as the second
// argument tx_mcount must match it exactly. With 1 it may be lower, so 0 passes, but 2 still
// aborts.
TEST(TxnMcount, CountsLiveMoveRecords)
{
    hv_mimo_t in{}, out{};
    out.m_flags = HV_MIMO_DROPPED;
    hv_txn_t *t = hv_txn_init(nullptr, nullptr);
    t->tx_mvin = &in;
    t->tx_mvout = &out;
    t->tx_mcount = 1;
    hv_validate_txn_mcount(t, 0);
    t->tx_mcount = 0;
    hv_validate_txn_mcount(t, 1);  // a concurrent drop may lag behind
    EXPECT_DEATH(hv_validate_txn_mcount(t, 0), "Assertion failed");
    t->tx_mcount = 2;
    EXPECT_DEATH(hv_validate_txn_mcount(t, 1), "Assertion failed");
    // Both records are on the stack, so they are detached before the transaction is torn down.
    t->tx_mvin = t->tx_mvout = nullptr;
    hv_txn_deinit(t);
}

TEST(TxnQueue, ProducersAndConsumers)
{
    Queue q = make_queue("MT");
    constexpr int kProducers = 4, kPerProducer = 2000;
    std::atomic<int> consumed{0};
    std::vector<std::thread> threads;
    // Sized before the threads start, and each consumer appends only to its own vector, so no lock
    // is needed for the results.
    std::vector<std::vector<ov_u64>> seen(2);
    for (int p = 0; p < kProducers; p++)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; i++) {
                hv_txn_t *t = hv_txn_init(nullptr, nullptr);
                // Gives each producer its own range: producer 1 uses 2000 to 3999. Together the
                // ids run from 0 to 7999 without a gap, which the final check relies on.
                t->tx_id = (ov_u64)p * kPerProducer + i;
                if (i % 2)
                    hv_txnq_enqueue(q.get(), t, 0);
                else
                    hv_txnq_enqueue_head(q.get(), t, 0);
            }
        });
    for (int c = 0; c < 2; c++)
        threads.emplace_back([&, c] {
            // An empty queue does not mean the end, since producers may still be running, so
            // consumers stop on the total. A lost transaction would therefore show up as a hang.
            while (consumed.load() < kProducers * kPerProducer) {
                hv_txn_t *t = hv_txnq_dequeue(q.get(), 0);
                if (!t) {
                    std::this_thread::yield();
                    continue;
                }
                seen[c].push_back(t->tx_id);
                hv_txn_deinit(t);
                consumed++;
            }
        });
    for (auto &t : threads)
        t.join();
    std::vector<ov_u64> all = seen[0];
    all.insert(all.end(), seen[1].begin(), seen[1].end());
    // Arrival order depends on thread timing and on the mix of head and tail inserts, so the ids
    // are sorted before they are compared with their index.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), (size_t)kProducers * kPerProducer);
    for (size_t i = 0; i < all.size(); i++)
        ASSERT_EQ(all[i], i);  // each exactly once
    EXPECT_EQ(q->txq_cnt, 0u);
}

}  // namespace
