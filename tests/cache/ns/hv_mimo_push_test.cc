// Push marks and purges of pending changes: re-keying after a push, the
// refresh purge and its reference txid, releases of transactions, the purges
// of shut-down, and the operation's path in its journal record.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "hv_clogdone.h"
#include "hv_clogreplay.h"
#include "hv_logrt.h"
#include "hv_ctx.h"
#include "hv_jimage.h"
#include "hv_mimo.h"
#include "hv_mimo_testutil.h"
#include "hv_rfloc.h"
#include "hv_testhost.h"
#include "hv_uclog.h"
#include "ov_fault.h"
#include "ov_lock.h"

namespace {

using hvmimotest::id;
using hvmimotest::MimoTest;
using hvmimotest::Spec;

// ---- purges ------------------------------------------------------------------

using MimoPurge = MimoTest;

TEST_F(MimoPurge, RefreshSetsTheReferenceTxid)
{
    struct Case {
        const char *what;
        bool mimos;  // two MIMOs with transactions, txids 30 and 40
        ov_u64 reftxid, cdonetxid, dropto;
        ov_u32 removed;
        ov_u64 want;
    } cases[] = {
        {"no MIMOs, reference above the done id", false, 10, 7, 20, 0, 10},
        {"no MIMOs, reference below the done id", false, 5, 7, 20, 0, 7},
        {"no MIMOs, D below the done id", false, 2, 7, 4, 0, 4},
        {"D below every MIMO", true, 5, 7, 20, 0, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.mimos) {
            txn(30, {add({.name = "a", .gid = 1, .txid = 30})});
            txn(40, {add({.name = "b", .gid = 2, .txid = 40})});
        }
        fb->fb_reftxid = c.reftxid;
        fb->fb_cdonetxid = c.cdonetxid;
        EXPECT_EQ(hv_purge_mimo_refresh(fb, c.dropto), c.removed);
        EXPECT_EQ(fb->fb_reftxid, c.want);
        EXPECT_EQ(fb->fb_mimo.m_count, c.mimos ? 2u : 0u);
        drain(fb);
    }
}

TEST_F(MimoPurge, TemporaryFileAtTheHeadStopsARefresh)
{
    hv_mimo_t *tmp = add({.name = "~tmp",
                          .gid = 1,
                          .flags = HV_MIMO_CREATE | HV_MIMO_TMPFILE,
                          .txid = 5,
                          .state = HV_MSTATE_LNS});
    hv_txn_t *t1 = txn(5, {tmp});
    hv_txn_t *t2 = txn(6, {add({.name = "b", .gid = 2, .txid = 6})});
    EXPECT_EQ(hv_purge_mimo_refresh(fb, 100), 0u);
    EXPECT_EQ(fb->fb_mimo.m_count, 2u);
    EXPECT_EQ(fb->fb_reftxid, 100u);

    hv_txnq_t q;
    hv_txnq_init_queue(&q, "RELEASEQ");
    EXPECT_EQ(hv_mimo_clear_list(fb, &q, HV_MIMO_DROP_ALL), 2u);
    EXPECT_EQ(fb->fb_mimo.m_count, 0u);
    // The LNS temporary file is freed at once, and its transaction is not
    // left pointing at it; the other waits for its transaction.
    EXPECT_EQ(t1->tx_mvin, nullptr);
    EXPECT_EQ(t1->tx_mcount.load(), 0u);
    ASSERT_NE(t2->tx_mvin, nullptr);
    EXPECT_TRUE(t2->tx_mvin->m_flags & HV_MIMO_DROPPED);
    EXPECT_EQ(q.txq_cnt, 2u);
    ov_u64 before = hv_clog_done_count.load();
    hv_clog_done(&q);
    EXPECT_EQ(hv_clog_done_count.load() - before, 2u);
    EXPECT_EQ(t2->tx_mvin, nullptr);
    hv_txnq_deinit_queue(&q, 0);
}

// A record without a transaction at the head of the chain, a later one of
// another file behind it. Only a record whose push is known done (the
// move-out the start-up walk makes again for a released rename) lets the
// refresh go on: it goes at once, and the later record's transaction is
// released; the continuation it had loses its link.
TEST_F(MimoPurge, RecordWithoutATransactionStopsARefreshUnlessItsPushIsDone)
{
    struct Case {
        const char *what;
        ov_u32 flags;
        bool passes;
    } cases[] = {
        {"rename-out made again from the list, push done",
         HV_MIMO_RENAME_OUT | HV_MIMO_FROM_LIST | HV_MIMO_LNS_TO_CNS | HV_MIMO_LNS_PUSHED, true},
        {"rename-out made again from the list", HV_MIMO_RENAME_OUT | HV_MIMO_FROM_LIST, false},
        {"delete without a transaction", HV_MIMO_DELETE, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hv_mimo_t *head =
            add({.name = "a", .gid = 1, .flags = c.flags, .txid = 4, .state = HV_MSTATE_DCFS});
        hv_mimo_t *next = add({.name = "a", .gid = 1, .txid = 8});
        next->m_from = head;
        hv_txn_t *tn = txn(8, {next});
        hv_txn_t *tb = txn(9, {add({.name = "b", .gid = 2, .txid = 9})});
        const ov_u64 before = hv_clog_done_count.load();
        EXPECT_EQ(hv_purge_mimo_refresh(fb, 5), c.passes ? 1u : 0u);
        EXPECT_EQ(chain(), c.passes ? "+a +b" : "-a +a +b");
        EXPECT_EQ(next->m_from, c.passes ? nullptr : head);
        next->m_from = nullptr;
        EXPECT_EQ(hv_clog_done_count.load(), before);
        // The next refresh past the later records releases them only when
        // nothing stops it at the head.
        EXPECT_EQ(hv_purge_mimo_refresh(fb, 10), c.passes ? 2u : 0u);
        EXPECT_EQ(hv_clog_done_count.load() - before, c.passes ? 2u : 0u);
        EXPECT_EQ(tn->tx_mcount.load() + tb->tx_mcount.load(), c.passes ? 0u : 2u);
        drain(fb);
    }
}

TEST_F(MimoPurge, LastMimoOfATransactionReleasesItOnce)
{
    // A rename inside the folder: both sides on one transaction.
    hv_mimo_t *out = add(
        {.name = "a", .gid = 1, .flags = HV_MIMO_RENAME_OUT, .txid = 8, .state = HV_MSTATE_DCFS});
    hv_mimo_t *in = add(
        {.name = "b", .gid = 1, .flags = HV_MIMO_RENAME_IN, .txid = 8, .state = HV_MSTATE_DCFS});
    hv_txn_t *t = txn(108, {out, in}, 8);
    hv_mimo_t *later = add({.name = "c", .gid = 3, .txid = 12});
    hv_txn_t *tl = txn(112, {later}, 12);
    ov_debug = 1;
    ov_u64 before = hv_clog_done_count.load();
    EXPECT_EQ(hv_purge_mimo_refresh(fb, 10), 2u);
    ov_debug = 0;
    EXPECT_EQ(hv_clog_done_count.load() - before, 1u);
    EXPECT_EQ(t->tx_mcount.load(), 0u);
    EXPECT_EQ(t->tx_mvin, nullptr);
    EXPECT_EQ(t->tx_mvout, nullptr);
    EXPECT_EQ(fb->fb_reftxid, 8u);
    EXPECT_EQ(chain(), "+c");
    EXPECT_EQ(tl->tx_mcount.load(), 1u);
    std::string text = log.text();
    EXPECT_NE(text.find("Mark the MIMOs of transaction - 108:8 as deferred-free, mcount 1"),
              std::string::npos);
    EXPECT_NE(text.find("Mark the MIMOs of transaction - 108:8 as deferred-free, mcount 0"),
              std::string::npos);
    EXPECT_NE(text.find("Enqueueing clog txn: 108 (pfb: dir:"), std::string::npos);
    EXPECT_NE(text.find("for release due to parent refresh"), std::string::npos);
}

TEST_F(MimoPurge, LnsRecordWithATransactionIsDetachedBeforeItIsFreed)
{
    hv_mimo_t *m =
        add({.name = "l", .gid = 1, .flags = HV_MIMO_CREATE, .txid = 3, .state = HV_MSTATE_LNS});
    hv_txn_t *t = txn(3, {m});
    hv_txnq_t q;
    hv_txnq_init_queue(&q, "RELEASEQ");
    EXPECT_EQ(hv_mimo_clear_list(fb, &q, 5), 1u);
    EXPECT_EQ(t->tx_mvin, nullptr);
    EXPECT_EQ(t->tx_mcount.load(), 0u);
    EXPECT_EQ(q.txq_cnt, 1u);
    hv_clog_done(&q);
    hv_txnq_deinit_queue(&q, 0);
}

TEST_F(MimoPurge, DroppingAMoveInTiesItsSuccessorToTheList)
{
    hv_mimo_t *a = add({.name = "a", .gid = 1, .flags = HV_MIMO_CREATE, .txid = 1});
    a->m_flags |= HV_MIMO_REPLACES_DEL;
    hv_mimo_t *b = add({.name = "a", .gid = 1, .flags = HV_MIMO_DELETE, .txid = 2});
    b->m_from = a;
    txn(1, {a});
    txn(2, {b});
    EXPECT_EQ(hv_purge_mimo_refresh(fb, 1), 1u);
    EXPECT_EQ(b->m_from, nullptr);
    EXPECT_EQ(b->m_flags & (HV_MIMO_FROM_LIST | HV_MIMO_REPLACED_DEL),
              HV_MIMO_FROM_LIST | HV_MIMO_REPLACED_DEL);
}

TEST_F(MimoPurge, ReplayedTransactionStillQueuedStopsTheWalk)
{
    hv_mimo_t *a = add({.name = "a", .gid = 1, .txid = 1});
    hv_txn_t *t = txn(1, {a});
    t->tx_flags |= HV_TXN_REPLAYED;
    hv_txnq_t held;
    hv_txnq_init_queue(&held, "CLOGQ");
    hv_txnq_enqueue(&held, t, 0);
    EXPECT_EQ(hv_purge_mimo_refresh(fb, 10), 0u);
    EXPECT_EQ(hv_txnq_dequeue(&held, 0), t);
    EXPECT_EQ(hv_purge_mimo_refresh(fb, 10), 1u);
    hv_txnq_deinit_queue(&held, 0);
}

// The cloud-log worker takes a batch off CLTXNQ and puts back what it did
// not finish, moving the transactions under that queue's lock. A refresh
// running meanwhile finds a replayed transaction on one queue or the other,
// never between them, and leaves its record alone at every walk.
TEST_F(MimoPurge, ReplayedTransactionPassingBetweenTheCloudLogQueueAndABatchStopsTheWalk)
{
    ASSERT_NE(hv_gctx, nullptr);
    hv_mimo_t *a = add({.name = "a", .gid = 1, .txid = 1});
    hv_txn_t *t = txn(1, {a});
    t->tx_flags |= HV_TXN_REPLAYED;
    hv_txnq_t *cq = &hv_gctx->hvt_cltxnq;
    hv_txnq_enqueue(cq, t, 0);
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        hv_txnq_t batch;
        hv_txnq_init_queue(&batch, "CLOGPROCESSQ");
        while (!stop.load()) {
            {
                ov::LockGuard g(&cq->txq_lk);
                hv_txn_t *x = hv_txnq_dequeue(cq, 1);
                hv_txnq_enqueue(&batch, x, 0);
            }
            hv_clog_requeue_txns(&batch);
        }
        hv_txnq_deinit_queue(&batch, 0);
    });
    // The worker keeps moving it until the last walk is over.
    ov_u32 removed = 0;
    for (int walk = 0; walk < 2000 && removed == 0; walk++) {
        hv_txnq_t q;
        hv_txnq_init_queue(&q, "RELEASEQ");
        {
            ov::LockGuard g(&fb->fb_lock);
            removed = hv_mimo_clear_list(fb, &q, 10);
        }
        // A transaction it took stays the worker's.
        while (hv_txnq_dequeue(&q, 0) != nullptr) {
        }
        hv_txnq_deinit_queue(&q, 0);
    }
    stop = true;
    worker.join();
    EXPECT_EQ(removed, 0u);
    EXPECT_EQ(chain(), "+a");
    EXPECT_EQ(t->tx_mcount.load(), 1u);
    EXPECT_EQ(hv_txnq_dequeue(cq, 0), t);
}

// A finished replayed upload whose move-in still lies on its folder is the
// folder refresh's to release once the replay has taken it off CLTXNQ: the
// replay decides that when it takes it, and leaves it alone from then on. A
// refresh right after the take (here, in the replay's own thread at the
// point after it) releases it, and it is released once.
TEST_F(MimoPurge, ARefreshRightAfterTheReplayTookAFinishedUploadReleasesItAlone)
{
    ASSERT_NE(hv_gctx, nullptr);
    hv_mimo_t *m = add({.name = "f", .gid = 1, .txid = 1, .state = HV_MSTATE_DCFS});
    hv_txn_t *t = txn(1, {m});
    // Pushed before the stop, its PUSHDONE found by the replay.
    t->tx_flags |= HV_TXN_REPLAYED | HV_TXN_PUSHDONE;
    auto *rec = static_cast<hv_log_ufhdr_t *>(calloc(1, sizeof(hv_log_ufhdr_t)));
    ASSERT_NE(rec, nullptr);
    rec->uf_cmn.cmn_typ = HV_LOG_UPLOAD_FILE;
    t->tx_logdata = reinterpret_cast<ov_u8 *>(rec);
    t->tx_loglen = sizeof(*rec);
    hv_txnq_t *cq = &hv_gctx->hvt_cltxnq;
    hv_txnq_enqueue(cq, t, 0);
    // While it waits there, a refresh leaves its record alone.
    EXPECT_EQ(hv_purge_mimo_refresh(fb, 10), 0u);
    struct Seen {
        hv_fbuf_t *fb;
        ov_u32 purged = 0;
    } seen{fb};
    ov_fault_set_point_hook(
        [](const char *point, void *arg) {
            if (strcmp(point, HV_CP_REPLAY_CLAIMED) == 0) {
                auto *s = static_cast<Seen *>(arg);
                ov::LockGuard g(&s->fb->fb_lock);
                s->purged += hv_purge_mimo_refresh(s->fb, 10);
            }
            return 0;
        },
        &seen);
    const ov_u64 before = hv_clog_done_count.load();
    // The replay's own pass, as in recovery.
    EXPECT_EQ(hv_clog_process_replay(1), 0);
    ov_fault_reset();
    EXPECT_EQ(seen.purged, 1u);
    EXPECT_EQ(hv_clog_done_count.load() - before, 1u);
    // Not released a second time by the replay.
    EXPECT_FALSE(t->tx_flags & HV_TXN_COMPLETED);
    EXPECT_TRUE(t->tx_rtaken.load());
    ov::LockGuard g(&cq->txq_lk);
    EXPECT_EQ(cq->txq_cnt, 0u);
}

TEST_F(MimoPurge, TxidRemovesOnlyTheMoveOutOfARenameInOneFolder)
{
    hv_mimo_t *out = add({.name = "a", .gid = 1, .flags = HV_MIMO_RENAME_OUT, .txid = 4});
    hv_mimo_t *in = add({.name = "b", .gid = 1, .flags = HV_MIMO_RENAME_IN, .txid = 4});
    hv_txn_t *t = txn(4, {out, in});
    hv_purge_mimo_txid(fb, 3);
    EXPECT_EQ(chain(), "-a +b");
    hv_purge_mimo_txid(fb, 4);
    EXPECT_EQ(chain(), "+b");
    EXPECT_EQ(t->tx_mvout, nullptr);
    EXPECT_EQ(t->tx_mvin, in);
    EXPECT_EQ(t->tx_mcount.load(), 1u);
}

TEST_F(MimoPurge, HistoricAndPostPushErrorPurges)
{
    add({.name = "old", .gid = 1, .txid = 3});
    add({.name = "new", .gid = 2, .txid = 30});
    hv_ulog_first_txid_nolog = 10;
    EXPECT_EQ(hv_purge_mimo_historic_lns(fb), 1u);
    hv_ulog_first_txid_nolog = 0;
    EXPECT_EQ(chain(), "+new");
    drain(fb);

    // Removed: no transaction but LNS-pushed; a transaction marked to drop.
    // Skipped: another transaction. Stops: no transaction and not pushed.
    hv_mimo_t *p = add({.name = "p", .gid = 1, .txid = 1});
    p->m_flags |= HV_MIMO_LNS_PUSHED;
    hv_mimo_t *d = add({.name = "d", .gid = 2, .txid = 2});
    hv_txn_t *td = txn(2, {d});
    td->tx_flags |= HV_TXN_PPERR_DROP;
    hv_mimo_t *k = add({.name = "k", .gid = 3, .txid = 3});
    txn(3, {k});
    add({.name = "s", .gid = 4, .txid = 4});
    add({.name = "x", .gid = 5, .txid = 5});
    hv_mimo_t *x = hv_mimohd_node(&fb->fb_mimo)->m_fprev;
    hv_txn_t *tx = txn(5, {x});
    tx->tx_flags |= HV_TXN_PPERR_DROP;
    ov_u64 before = hv_clog_done_count.load();
    EXPECT_EQ(hv_purge_mimo_postpush_err(fb), 2u);
    EXPECT_EQ(chain(), "+k +s +x");
    EXPECT_EQ(td->tx_mvin, nullptr);
    EXPECT_EQ(hv_clog_done_count.load() - before, 1u);
}

TEST_F(MimoPurge, EndOfTheCachePurgesWhatTheCloudHasDone)
{
    hv_mimo_t *a = add({.name = "a", .gid = 1, .txid = 4, .state = HV_MSTATE_DCFS});
    hv_txn_t *t = txn(4, {a});
    fb->fb_cdonetxid = 4;
    ov_u64 before = hv_clog_done_count.load();
    EXPECT_EQ(stop(1), 0);
    fb = nullptr;  // freed by the end of the cache
    EXPECT_EQ(hv_clog_done_count.load() - before, 1u);
    EXPECT_EQ(t->tx_mvin, nullptr);
}

TEST_F(MimoPurge, CnsOutDrops)
{
    hv_mimo_t *c1 = add({.name = "a", .gid = 1, .flags = HV_MIMO_RENAME_OUT, .txid = 1});
    c1->m_flags |= HV_MIMO_CNS_OUT;
    c1->m_state = HV_MSTATE_DCFS;
    add({.name = "a", .gid = 1, .flags = HV_MIMO_DELETE, .txid = 2});
    hv_mimo_t *in = add({.name = "a", .gid = 1, .flags = HV_MIMO_RENAME_IN, .txid = 3});
    EXPECT_EQ(hv_mimo_get_prev_cnsout_byname(fb, in), c1);
    EXPECT_EQ(hv_mimo_get_next_cnsout(fb, hv_mimohd_node(&fb->fb_mimo)->m_fnext), nullptr);
    const cfs_id_t g1 = id(1);
    hv_mimo_drop_cnsout_byid(fb, in, &g1);
    EXPECT_EQ(chain(), "-a +a");
    hv_mimo_drop_cnsout_byid(fb, in, &g1);
    EXPECT_EQ(chain(), "-a +a");

    hv_mimo_t *c2 = add({.name = "A", .gid = 7, .flags = HV_MIMO_RENAME_OUT, .txid = 4});
    c2->m_flags |= HV_MIMO_CNS_OUT;
    hv_mimo_t *in2 = add({.name = "a", .gid = 8, .flags = HV_MIMO_CREATE, .txid = 5});
    hv_mimo_drop_cnsout_byname(fb, in2);
    EXPECT_EQ(chain(), "-a +a +a");
}

// A client saved a cloud file keeping the old version under a temporary name:
// the rename's move-out stays on the folder as a CNS-out, its move-in (in this
// folder or another) continues it, and the upload of the new version, which
// the cloud stores under the old file's id, drops the CNS-out, before or
// after the rename's cloud-to-local completion let both records go. Nothing
// may keep pointing at the freed record: the start-up walk reads the
// move-in's link, and the rename's push its transaction's move-out.
TEST_F(MimoPurge, DroppedCnsOutLeavesNoLinkToIt)
{
    struct Row {
        const char *what;
        bool completed;     // the rename's completion detached both records first
        bool other_folder;  // the move-in lies in another folder
    };
    const Row rows[] = {
        {"rename pending, move-in here", false, false},
        {"rename pending, move-in elsewhere", false, true},
        {"rename completed, move-in here", true, false},
        {"rename completed, move-in elsewhere", true, true},
    };
    hv_fbuf_t *other = env.add(env.rootfb(), "other", 101);
    ASSERT_NE(other, nullptr);
    folders.push_back(other);
    ov_u64 txid = 10, gid = 50;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        hv_fbuf_t *dfb = r.other_folder ? other : fb;
        hv_mimo_t *out = add({.name = "Doc.docx",
                              .gid = gid,
                              .flags = HV_MIMO_RENAME_OUT | HV_MIMO_CNS_OUT,
                              .txid = txid,
                              .state = HV_MSTATE_DCFS});
        hv_mimo_t *in = add({.name = "~$Doc.docx",
                             .gid = gid + 1,
                             .flags = HV_MIMO_RENAME_IN | HV_MIMO_MV_TO_LNS | HV_MIMO_TMPFILE,
                             .txid = txid,
                             .state = HV_MSTATE_LNS},
                            dfb);
        in->m_from = out;
        hv_txn_t *t = txn(txid, {out, in});
        t->tx_flags |= HV_TXN_RF_CNS2LNS;
        if (r.completed) {
            // As the cloud-to-local completion leaves them: the move-out kept
            // on its folder, the move-in pruned.
            EXPECT_EQ(hv_clog_detach_mimo_from_txn(t, fb, out, 0), 0u);
            EXPECT_EQ(hv_clog_detach_mimo_from_txn(t, dfb, in, 1), 0u);
        }
        hv_mimo_t *save = add({.name = "Doc.docx", .gid = gid + 2, .txid = txid + 1});
        const cfs_id_t cloud = id(gid);
        hv_mimo_drop_cnsout_byid(fb, save, &cloud);
        EXPECT_EQ(hv_mimo_find_mvout_bytxid(fb, txid), nullptr);
        EXPECT_EQ(in->m_from, nullptr);
        EXPECT_EQ(t->tx_mvout, nullptr);
        EXPECT_EQ(t->tx_mvin, r.completed ? nullptr : in);
        EXPECT_EQ(t->tx_mcount.load(), r.completed ? 0u : 1u);
        drain(fb);
        drain(other);
        txid += 2;
        gid += 3;
    }
}

// ---- push marks ------------------------------------------------------------------

using MimoPush = MimoTest;

TEST_F(MimoPush, PushedStateGivesLaterVersionsTheUpdatedState)
{
    hv_mimo_t *a = add({.name = "f", .gid = 1, .eid = 10, .flags = HV_MIMO_CREATE, .txid = 1});
    hv_mimo_t *same =
        add({.name = "f", .gid = 1, .eid = 10, .flags = HV_MIMO_RENAME_OUT, .txid = 2});
    hv_mimo_t *v2 = add({.name = "f", .gid = 1, .eid = 20, .flags = HV_MIMO_CREATE, .txid = 3});
    hv_mimo_t *v3 = add({.name = "f", .gid = 1, .eid = 30, .flags = HV_MIMO_CREATE, .txid = 4});
    hv_mimo_t *other = add({.name = "o", .gid = 2, .eid = 40, .txid = 5});
    other->m_dgid = id(1);
    const cfs_id_t ng = id(100), ne = id(101);
    hv_mimo_mark_push_file(fb, a, &ng, &ne, HV_MSTATE_DCFS, nullptr, 1);
    for (hv_mimo_t *m : {a, same}) {
        EXPECT_EQ(hv_cfs_id_compare(&m->m_cfp->mp_id, &ng), 0);
        EXPECT_EQ(hv_cfs_id_compare(&m->m_cfp->mp_rev, &ne), 0);
        EXPECT_EQ(hv_cfs_id_compare(&m->m_altgid, &ng), 0);
        EXPECT_EQ(hv_cfs_id_compare(&m->m_alteid, &ne), 0);
        EXPECT_EQ(m->m_state, (ov_u32)HV_MSTATE_DCFS);
    }
    const cfs_id_t e20 = id(20), e30 = id(30);
    for (hv_mimo_t *m : {v2, v3}) {
        EXPECT_EQ(m->m_state, (ov_u32)HV_MSTATE_UPDATED);
        EXPECT_EQ(hv_cfs_id_compare(&m->m_cfp->mp_id, &ng), 0);
        EXPECT_EQ(hv_cfs_id_compare(&m->m_altgid, &ng), 0);
        EXPECT_TRUE(m->m_flags & HV_MIMO_NO_PATCH);
    }
    EXPECT_EQ(hv_cfs_id_compare(&v2->m_cfp->mp_rev, &e20), 0);
    EXPECT_EQ(hv_cfs_id_compare(&v3->m_cfp->mp_rev, &e30), 0);
    EXPECT_EQ(hv_cfs_id_compare(&v2->m_pveid, &ne), 0);
    EXPECT_TRUE(hv_cfs_id_is_null(&v3->m_pveid));
    EXPECT_EQ(hv_cfs_id_compare(&other->m_dgid, &ng), 0);
    EXPECT_EQ(other->m_state, (ov_u32)HV_MSTATE_TRANSIENT);
    for (hv_mimo_t *m = hv_mimohd_node(&fb->fb_mimo)->m_fnext; m != hv_mimohd_node(&fb->fb_mimo);
         m = m->m_fnext)
        EXPECT_EQ(m->m_next, nullptr);
}

TEST_F(MimoPush, ClashNameReachesOnlyTheAnchorsName)
{
    hv_mimo_t *a = add({.name = "a.txt", .gid = 1, .eid = 10, .flags = HV_MIMO_CREATE, .txid = 1});
    a->m_flags |= HV_MIMO_CLASH_NAME;
    hv_mimo_t *up = add({.name = "A.TXT", .gid = 1, .eid = 20, .flags = HV_MIMO_CREATE, .txid = 2});
    hv_mimo_t *ren =
        add({.name = "b.txt", .gid = 1, .eid = 20, .flags = HV_MIMO_RENAME_IN, .txid = 3});
    const cfs_id_t ng = id(100), ne = id(101);
    hv_mimo_mark_push_file(fb, a, &ng, &ne, HV_MSTATE_DCFS, "a (1).txt", 0);
    EXPECT_STREQ(a->m_cfp->mp_name, "a (1).txt");
    EXPECT_STREQ(up->m_cfp->mp_name, "a (1).txt");
    EXPECT_TRUE(up->m_flags & HV_MIMO_CLASH_NAME);
    EXPECT_STREQ(ren->m_cfp->mp_name, "b.txt");
    EXPECT_FALSE(ren->m_flags & HV_MIMO_CLASH_NAME);
    EXPECT_FALSE(up->m_flags & HV_MIMO_NO_PATCH);
}

TEST_F(MimoPush, FolderPushLeavesRenamesTheirNames)
{
    Spec d{.name = "d", .gid = 1, .flags = HV_MIMO_CREATE, .txid = 1, .cfpflags = HV_CFP_DIR};
    hv_mimo_t *a = add(d);
    a->m_flags |= HV_MIMO_CLASH_NAME;
    d.flags = HV_MIMO_RENAME_OUT, d.txid = 2;
    hv_mimo_t *ro = add(d);
    d.name = "e", d.flags = HV_MIMO_RENAME_IN, d.txid = 2;
    hv_mimo_t *ri = add(d);
    d.name = "d", d.flags = HV_MIMO_DELETE, d.txid = 3;
    hv_mimo_t *del = add(d);
    const cfs_id_t ng = id(100);
    hv_mimo_mark_push_dir(fb, a, &ng, HV_MSTATE_DCFS, "d (2)", 1);
    EXPECT_STREQ(a->m_cfp->mp_name, "d (2)");
    EXPECT_STREQ(ro->m_cfp->mp_name, "d");
    EXPECT_STREQ(ri->m_cfp->mp_name, "e");
    EXPECT_STREQ(del->m_cfp->mp_name, "d (2)");
    for (hv_mimo_t *m : {a, ro, ri, del}) {
        EXPECT_EQ(hv_cfs_id_compare(&m->m_cfp->mp_id, &ng), 0);
        EXPECT_EQ(m->m_state, (ov_u32)HV_MSTATE_DCFS);
    }
    EXPECT_TRUE(del->m_flags & HV_MIMO_NO_PATCH);
    EXPECT_FALSE(a->m_flags & HV_MIMO_NO_PATCH);

    for (hv_mimo_t *m : {a, ro, ri, del})
        m->m_pfid = id(77);
    hv_mimo_update_pfid(fb, 1);
    for (hv_mimo_t *m : {a, ro, ri, del}) {
        EXPECT_EQ(hv_cfs_id_compare(&m->m_pfid, &fb->fb_fid), 0);
        EXPECT_TRUE(m->m_flags & HV_MIMO_NO_PATCH);
    }
}

TEST_F(MimoPush, FailingReKeySwitchesToReadOnlyAndGoesOn)
{
    hv_mimo_t *a = add({.name = "f", .gid = 1, .eid = 10, .flags = HV_MIMO_CREATE, .txid = 1});
    hv_mimo_t *b = add({.name = "f", .gid = 1, .eid = 10, .flags = HV_MIMO_DELETE, .txid = 2});
    hv_mimo_t *c = add({.name = "f", .gid = 1, .eid = 20, .flags = HV_MIMO_CREATE, .txid = 3});
    hvtest::TestHost host;
    int alerts = 0;
    static int *alertsp;
    alertsp = &alerts;
    host->HvPostAlert_C = [](const char *reason, int, const char *, int, const char *,
                             const char *) {
        *alertsp += std::string(reason) == "HOVREL_READONLY";
    };
    ov_crash_arm(HV_RFLOC_CRASH_UPDT_KEY, ENOMEM);
    const cfs_id_t ng = id(100), ne = id(101);
    hv_mimo_mark_push_file(fb, a, &ng, &ne, HV_MSTATE_DCFS, nullptr, 0);
    ov_fault_reset();
    EXPECT_GE(alerts, 1);
    EXPECT_NE(log.text().find("Hovrel is set to READONLY by actor memalloc_error"),
              std::string::npos);
    {
        ov::LockGuard g(&hv_gctx->hvt_lock);
        EXPECT_EQ(hv_gctx->hvt_health.hvh_opmode, HV_OPMODE_RDONLY);
    }
    for (hv_mimo_t *m : {a, b, c})
        EXPECT_EQ(hv_cfs_id_compare(&m->m_cfp->mp_id, &ng), 0);
    EXPECT_EQ(c->m_state, (ov_u32)HV_MSTATE_UPDATED);
}

TEST_F(MimoPush, ReKeyMovesTheDataLocationRecord)
{
    hv_mimo_t *a = add({.name = "f", .gid = 1, .eid = 10, .flags = HV_MIMO_CREATE, .txid = 1});
    ASSERT_EQ(hv_rfloc_init(), 0);
    const cfs_id_t g = id(1), e = id(10), ng = id(100), ne = id(101);
    ASSERT_EQ(hv_rfloc_add(&g, &e, HV_RFLOC_TRANSIENT, 1, __FILE__, __LINE__), 0);
    hv_mimo_mark_push_file(fb, a, &ng, &ne, HV_MSTATE_DCFS, nullptr, 0);
    EXPECT_EQ(hv_rfloc_getloc(&ng, &ne), HV_RFLOC_TRANSIENT);
    EXPECT_EQ(hv_rfloc_getloc(&g, &e), HV_RFLOC_INVALID);
    {
        ov::LockGuard lg(&hv_gctx->hvt_lock);
        EXPECT_NE(hv_gctx->hvt_health.hvh_opmode, HV_OPMODE_RDONLY);
    }
}

// ---- the operation's path ---------------------------------------------------------

TEST_F(MimoPush, PathFromTheJournalRecord)
{
    struct Case {
        ov_u32 type;
        ov_u32 flags;
        size_t off;
        const char *want;
    } cases[] = {
        {HV_LOG_UPLOAD_FILE, HV_MIMO_CREATE, 376, "/d/src"},
        {HV_LOG_CREATE_DIR, HV_MIMO_CREATE, 200, "/d/src"},
        {HV_LOG_DELETE_FILE, HV_MIMO_DELETE, 344, "/d/src"},
        {HV_LOG_DELETE_DIR, HV_MIMO_DELETE, 192, "/d/src"},
        {HV_LOG_RENAME_FILE, HV_MIMO_RENAME_OUT, 448, "/d/src"},
        {HV_LOG_RENAME_DIR, HV_MIMO_RENAME_OUT, 216, "/d/src"},
        {HV_LOG_RENAME_FILE, HV_MIMO_RENAME_IN, 448 + 7, "/e/destination"},
        {HV_LOG_RENAME_DIR, HV_MIMO_RENAME_IN, 216 + 7, "/e/destination"},
    };
    for (const Case &c : cases) {
        hvjimage::Op op;
        op.type = c.type;
        op.path = "/d/src";
        if (c.type == HV_LOG_RENAME_FILE || c.type == HV_LOG_RENAME_DIR)
            op.dpath = "/e/destination";
        hvjimage::Bytes rec = hvjimage::op_payload(op);
        hv_mimo_t *m = make({.name = "x", .flags = c.flags});
        hv_txn_t *t = txn(1, {m});
        t->tx_logdata = (ov_u8 *)malloc(rec.size());
        memcpy(t->tx_logdata, rec.data(), rec.size());
        const char *p = hv_get_path_from_mimo(m);
        ASSERT_NE(p, nullptr) << c.type;
        EXPECT_EQ((size_t)(p - (const char *)t->tx_logdata), c.off) << c.type;
        EXPECT_STREQ(p, c.want) << c.type;
        m->m_flags |= HV_MIMO_DROPPED;  // freed with its transaction
    }
    EXPECT_EQ(hv_get_path_from_mimo(nullptr), nullptr);
    EXPECT_NE(log.text().find("Mimo is NULL !!"), std::string::npos);
    hv_mimo_t *bare = make({.name = "y"});
    EXPECT_EQ(hv_get_path_from_mimo(bare), nullptr);
    hv_mimo_put(bare);
}

}  // namespace
