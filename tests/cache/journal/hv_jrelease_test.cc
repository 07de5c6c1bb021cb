// The journal past its writer: releases and their DONE records, the cleanup
// worker, PUSHDONE and UNDO records with the push-result cache, flushes,
// status, the statistics alert and the shut-down, on small real files read
// back through the dump program where the bytes matter.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hv_ctx.h"
#include "hv_host.h"
#include "hv_jimage.h"
#include "hv_jlr.h"
#include "hv_jtest_util.h"
#include "hv_jwrite.h"
#include "hv_logcapture.h"
#include "hv_mimo.h"
#include "hv_testutil.h"
#include "hv_tunables.h"
#include "ov_fault.h"

namespace {

using hvjtest::left_of;
using hvjtest::make_cfg;
using hvjtest::path_payload;
using hvjtest::run_fmtlog;
using hvjtest::S;

// What the journals' callbacks saw. The callbacks are plain functions, so
// the running test is reached through one global.
struct Seen {
    // Taken by the callbacks for each change, and by a test while it waits on cv. Neither callback
    // may run with it already held by its own thread, since the mutex is not recursive.
    std::mutex mu;
    std::condition_variable cv;
    // Transactions handed to the completion callback (both journals count
    // their ids from 2).
    std::set<hv_txn_t *> logdone;
    // The caller holds mu. The cast only turns the pointer into the set's key type; the
    // transaction itself is not touched.
    bool has(const hv_txn_t *t) { return logdone.count(const_cast<hv_txn_t *>(t)) != 0; }
    std::set<hv_txn_t *> freed;  // released transactions, folded ones included
    ov_u64 nfreed = 0;           // how many (an address may come back)
    // Transactions the tests created, in order of creation. TearDown frees those the journal never
    // gave to free_txn.
    std::vector<hv_txn_t *> owned;
};
// Set in SetUp and cleared as the last step of TearDown, after the thread pool has drained,
// because a callback on a pool thread would otherwise follow a null pointer.
Seen *seen = nullptr;

// Empties the queue and only records what was on it. Nothing is released here, so each test
// decides when and in which order to release.
void take_all(hv_journal_t *, hv_txnq_t *q, int)
{
    while (hv_txn_t *t = hv_txnq_dequeue(q, 0)) {
        std::lock_guard<std::mutex> g(seen->mu);
        seen->logdone.insert(t);
        seen->cv.notify_all();
    }
}

// Handles the folded transactions on tx_vainq first, as they are reachable only through the queue
// of the one that absorbed them. Releasing one transaction with two folded into it therefore adds
// three to nfreed.
void free_txn(hv_txn_t *t)
{
    std::lock_guard<std::mutex> g(seen->mu);
    while (hv_txn_t *f = hv_txnq_dequeue(t->tx_vainq, 0)) {
        seen->freed.insert(f);
        seen->nfreed++;
        // Without this, a wait for a new transaction at the same address would be satisfied at
        // once by the old entry.
        seen->logdone.erase(f);  // its address may come back in a new one
        hv_txn_deinit(f);
    }
    seen->freed.insert(t);
    seen->nfreed++;
    seen->logdone.erase(t);
    hv_txn_deinit(t);
}

// Brings up the thread pool, the engine context and the journal context for each test, and frees
// whatever the test leaves behind. A test that shuts journals down itself must take the freed ones
// out of journals_.
class JournalCoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        seen = &seen_;
        ASSERT_EQ(ov_init_tpool(), 0);
        ctx_ = hv_ctx_alloc();
        ASSERT_NE(ctx_, nullptr);
        ctx_->hvt_sectsz = S;
        ASSERT_EQ(hv_jctx_create(S), 0);
        // The statistics alert compares against a value remembered from the call before, so a test
        // must not inherit one from an earlier test.
        hv_journal_reset_stats_memory();
    }
    void TearDown() override
    {
        // Comes first, so that a fault still armed by a test that stopped early cannot hit the
        // teardown's own I/O.
        ov_fault_reset();
        // The shut-down tests have already destroyed the journal context, which leaves this
        // pointer null.
        if (hvj_gjctx != nullptr)
            hv_jctx_destroy();
        // Deinitialises whatever is still listed, so a journal already freed by a shut-down must
        // not be in the list any more.
        for (hv_journal_t *j : journals_)
            hv_journal_do_deinit(j);
        // Transactions folded into an unreleased one go with it.
        for (hv_txn_t *t : seen_.owned) {
            if (seen_.freed.count(t))
                continue;
            while (hv_txn_t *f = hv_txnq_dequeue(t->tx_vainq, 0)) {
                seen_.freed.insert(f);
                hv_txn_deinit(f);
            }
        }
        // A second pass, because the first has to empty all the fold queues before this one frees
        // their holders. In a single pass a folded transaction could be freed while still linked
        // into the queue of one that comes later in the list.
        for (hv_txn_t *t : seen_.owned)
            if (!seen_.freed.count(t))
                hv_txn_deinit(t);
        hv_ctx_free();
        hv_host_reset();
        ov_deinit_tpool(OV_TP_DRAIN);
        seen = nullptr;
    }

    std::string path(const char *name) const { return dir_ / name; }

    // Journals take their index in start order: a cloud log started alone
    // gets a user log started before it.
    hv_journal_t *start(const char *name, bool ulog, ov_size nsect)
    {
        // The nested call asks for a user log, so it goes only one level deep. Tests reach this
        // journal as journals_[0]; its file name differs from the "ulog" that tests use for their
        // own.
        if (!ulog && journals_.empty())
            start("ulog.first", true, 16);
        int fd = open(path(name).c_str(), O_RDWR | O_CREAT, 0600);
        EXPECT_GE(fd, 0);
        // The length includes the header sector: 64 sectors leave 63 for records.
        hv_jcfg_t cfg = make_cfg(ulog, nsect * S);
        cfg.jcfg_logdone = take_all;
        cfg.jcfg_freetxn = free_txn;
        int replay = 0, err = 0;
        hv_journal_t *j = hv_journal_init(fd, S, &cfg, &replay, &err);
        EXPECT_NE(j, nullptr) << err;
        journals_.push_back(j);
        hv_joestart_t js{};
        // Ids continue from the last one given here, so the first transaction of each journal gets
        // id 2, and a joe_yrid of 1 means that nothing has been released yet.
        js.js_lastid = js.js_lastoid = 1;
        js.js_txhflags = ulog ? HV_TXN_ULOG_HEAD : HV_TXN_CLOG_HEAD;
        hv_journal_start(j, nullptr, &js);
        return j;
    }

    // A transaction of a record of `path`, reserved with its extra sector.
    hv_txn_t *write(hv_journal_t *j, const std::string &p, int extra = 1)
    {
        // The record is only added to the journal's buffer here; a caller that wants it on disk
        // calls durable() or flushes. The list of owned transactions is changed without a lock, so
        // this helper is for one thread at a time.
        std::vector<ov_u8> payload = path_payload(p);
        hv_txn_t *t = hv_txn_init(nullptr, nullptr);
        seen_.owned.push_back(t);
        int rc = hv_journal_reserve(j, t, payload.size(), 0, extra);
        // HV_JOURNAL_LOWSPACE still grants the reservation; it is a warning and not a refusal like
        // EBUSY.
        EXPECT_TRUE(rc == 0 || rc == HV_JOURNAL_LOWSPACE) << rc;
        // hv_journal_add gets a heap copy, and the test keeps no pointer to it.
        ov_u8 *data = static_cast<ov_u8 *>(malloc(payload.size()));
        memcpy(data, payload.data(), payload.size());
        EXPECT_EQ(hv_journal_add(j, t, data, nullptr, 0, 0), 0);
        return t;
    }

    // Makes `last` and everything before it durable and waits until the
    // completion callback has them: only then may a caller release them.
    void durable(hv_journal_t *j, hv_txn_t *last)
    {
        // A failed assertion here ends only this helper, and the calling test goes on with its
        // next statement.
        ASSERT_EQ(hv_journal_flush(j, last->tx_id, 1, nullptr), 0);
        std::unique_lock<std::mutex> l(seen_.mu);
        // The flush speaks for the disk alone, while the callback may still be on its way on
        // another thread, hence the second wait. It drops the mutex while it sleeps, which lets
        // take_all get in.
        seen_.cv.wait(l, [&] { return seen_.has(last); });
    }

    void keep_full(hv_journal_t *j, const std::string &file, int steps);

    hvtest::TempDir dir_;
    hv_ctx_t *ctx_ = nullptr;
    std::vector<hv_journal_t *> journals_;
    Seen seen_;
};

ov_u64 next_id(hv_journal_t *j)
{
    // The id the next record will take. Comparing it before and after a call shows how many
    // records the call wrote, even those that are still in memory.
    ov::LockGuard g(&j->joe_curlk);
    return j->joe_txid;
}

// The record sector at logical offset `loff`, with its payload.
struct Sector {
    // Everything in the sector behind the record header, not cut to rhdr_len, so bytes past the
    // record's length are included.
    std::vector<ov_u8> payload;
    hv_jrechdr_t h;
};
Sector sector_at(const std::string &file, ov_u64 loff)
{
    std::vector<ov_u8> f = hvjtest::read_bytes(file);
    // Uses the size of the file as the journal's length when it folds the logical offset into the
    // circle, so the file must already have its full size.
    ov_off poff = hv_journal_loff2poff(loff, f.size(), S);
    Sector s{};
    memcpy(&s.h, f.data() + poff, sizeof(s.h));
    s.payload.assign(f.data() + poff + HV_JRECHDR_SIZE, f.data() + poff + S);
    return s;
}

template <class T>
T payload_as(const Sector &s)
{
    // Copied out because the byte vector promises no alignment for T. T must be trivially copyable
    // and fit in one sector behind the record header.
    T v;
    memcpy(&v, s.payload.data(), sizeof(v));
    return v;
}

// ---- release and DONE ----

TEST_F(JournalCoreTest, OutOfOrderReleasesFoldIntoTheOldest)
{
    // The three records take logical sectors 0 to 2 and ids 2 to 4. They reserve no extra sector,
    // so the free count at the end moves by exactly one sector for each.
    hv_journal_t *j = start("clog", false, 64);
    hv_txn_t *t[3];
    for (int i = 0; i < 3; i++)
        t[i] = write(j, "/f" + std::to_string(i), 0);
    durable(j, t[2]);
    ov_size before = left_of(j);
    ov_u64 id = next_id(j);

    // The third: folded into the second, nothing freed, no DONE.
    EXPECT_EQ(hv_journal_release(j, t[2], 0), 0);
    EXPECT_EQ(left_of(j), before);
    EXPECT_EQ(next_id(j), id);
    EXPECT_TRUE(t[2]->tx_flags & HV_TXN_FOLDED);
    EXPECT_EQ(t[1]->tx_vid, t[2]->tx_id);
    // Its own sector and the one it took over from the third.
    EXPECT_EQ(t[1]->tx_nsect, 2u);
    // The second: folded into the first, carrying the third with it.
    EXPECT_EQ(hv_journal_release(j, t[1], 0), 0);
    EXPECT_EQ(left_of(j), before);
    EXPECT_EQ(next_id(j), id);
    EXPECT_EQ(t[0]->tx_vid, t[2]->tx_id);
    EXPECT_EQ(t[0]->tx_vcnt, 3u);
    // The queue is flat: the second and the third both hang directly on the first, while tx_vcnt
    // also counts the first itself.
    EXPECT_EQ(t[0]->tx_vainq->txq_cnt, 2u);
    EXPECT_TRUE(seen_.freed.empty());
    {
        ov::LockGuard g(&j->joe_txlk);
        EXPECT_EQ(j->joe_yrid, 1u);
    }

    // The first: all three sectors back and one DONE for the third.
    ov_u64 voff = t[2]->tx_voff;
    // The id and the offset above are copied now, because the release of the first frees t[2] as
    // well.
    ov_u64 third = t[2]->tx_id;
    EXPECT_EQ(hv_journal_release(j, t[0], 0), 0);
    // The DONE record this release writes does not lower the count.
    EXPECT_EQ(left_of(j), before + 3);
    EXPECT_EQ(next_id(j), id + 1);
    EXPECT_EQ(seen_.freed.size(), 3u);
    EXPECT_EQ(j->joe_refcnt.load(), 0u);
    ASSERT_EQ(hv_journal_flush(j, 0, 1, nullptr), 0);
    {
        ov::LockGuard g(&j->joe_txlk);
        EXPECT_EQ(j->joe_yrid, third);
        EXPECT_EQ(j->joe_yroff, (ov_soff)voff);
        EXPECT_EQ(j->joe_dyrid, third);  // the DONE is on disk
        EXPECT_EQ(j->joe_ydid, id);
    }
    // The DONE follows the three records, so it sits at logical sector 3. It was written by the
    // release, but it can be read from the file only after the flush above.
    Sector s = sector_at(path("clog"), 3 * S);
    EXPECT_EQ(s.h.rhdr_txid, id);
    EXPECT_EQ(s.h.rhdr_otxid, 0u);
    EXPECT_EQ(s.h.rhdr_len, sizeof(hv_log_dhdr_t));
    hv_log_dhdr_t d = payload_as<hv_log_dhdr_t>(s);
    EXPECT_EQ(d.d_cmn.cmn_typ, (ov_u32)HV_LOG_DONE);
    EXPECT_EQ(d.d_cmn.cmn_recver, (ov_u32)HV_LOG_DONE_VERSION);
    EXPECT_EQ(d.d_txid, third);
    EXPECT_EQ(d.d_otxid, third);
    // d_off is the place in the file and d_loff the one in the log. With the third record at
    // logical offset 2 * S and no wrap yet, the file offset is 3 * S, one header sector further.
    EXPECT_EQ((ov_u64)d.d_off, S + voff);
    EXPECT_EQ(d.d_loff, voff);
}

// With id 2 already released, a DONE for id 1 would say less than the journal knows. The call
// succeeds but uses up no id.
TEST_F(JournalCoreTest, DoneForAnOlderIdIsNotWritten)
{
    hv_journal_t *j = start("ulog", true, 64);
    hv_txn_t *t = write(j, "/a");
    durable(j, t);
    ASSERT_EQ(hv_journal_release(j, t, 0), 0);
    ov_u64 id = next_id(j);
    EXPECT_EQ(hv_journal_add_done(j, 1, 1, 0), 0);
    EXPECT_EQ(next_id(j), id);
}

TEST_F(JournalCoreTest, MultiReleaseWritesOneDoneUnlessShuttingDown)
{
    // Both rounds release the same three transactions. The free sectors and the reference count
    // must come back either way; only the DONE record, seen as one more id, depends on the flag.
    for (int deinit : {0, 1}) {
        SCOPED_TRACE(deinit);
        hv_journal_t *j = start(deinit ? "ulog1" : "ulog0", true, 64);
        hv_txnq_t *q = hv_txnq_alloc_queue("RELQ");
        ov_size before = left_of(j);
        hv_txn_t *t[3];
        for (int i = 0; i < 3; i++)
            t[i] = write(j, "/m" + std::to_string(i));
        // Queued by their caller once durable, as the completion hands them on.
        durable(j, t[2]);
        for (hv_txn_t *x : t)
            hv_txnq_enqueue(q, x, 0);
        ov_u64 id = next_id(j);
        EXPECT_EQ(hv_journal_multi_release(j, q, deinit), 0);
        EXPECT_EQ(q->txq_cnt, 0u);
        EXPECT_EQ(left_of(j), before);
        EXPECT_EQ(j->joe_refcnt.load(), 0u);
        EXPECT_EQ(next_id(j), deinit ? id : id + 1);
        // 1 goes with a queue from hv_txnq_alloc_queue; the queue on the stack in the cleanup test
        // is given 0.
        hv_txnq_deinit_queue(q, 1);
        // The journal context is torn down and created anew, since indexes go by start order and
        // the second round's user log has to get the first index again.
        hv_jctx_destroy();
        hv_journal_do_deinit(j);
        journals_.clear();
        ASSERT_EQ(hv_jctx_create(S), 0);
    }
}

// Lays a sector header of `id` (and the record type of its payload) at
// sector `at` of the buffer.
void lay(hv_journal_t *j, hv_jbuf_t *jb, ov_u32 at, ov_u64 id, ov_u32 type)
{
    hv_jrechdr_t h{};
    // Magic and generation come from the journal's own header, so that the sector looks like one
    // this journal wrote. Only the header and the record type are filled in.
    h.rhdr_magic = j->joe_hdr.hdr_rmagic;
    h.rhdr_txid = id;
    h.rhdr_gen = j->joe_hdr.hdr_gen;
    memcpy(jb->jb_data + at * S, &h, sizeof(h));
    memcpy(jb->jb_data + at * S + HV_JRECHDR_SIZE, &type, sizeof(type));
}

// Calls the cleanup directly on a buffer laid out by hand. Ids 10 and 13 are transactions and 11
// and 12 meta records between them; in the second case 14 and 15 follow.
TEST_F(JournalCoreTest, CleanupWalksMetaRecordsBetweenTransactions)
{
    hv_journal_t *j = start("ulog", true, 64);
    struct Case {
        ov_u32 trailing;  // meta records after transaction 13
        ov_u64 prev;
    } cases[] = {{0, 13}, {2, 15}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trailing);
        hv_jbuf_t *jb = hv_jbuf_init(j);
        ASSERT_NE(jb, nullptr);
        // The cleanup clears this field, which the check further down relies on, so it is set for
        // each case.
        jb->jb_joe = j;
        hv_txn_t a{}, b{};
        a.tx_id = 10;
        a.tx_nsect = 1;
        b.tx_id = 13;
        b.tx_nsect = 1;
        // The sector in the buffer where this transaction starts, behind 10, 11 and 12.
        b.tx_ssect = 3;
        lay(j, jb, 0, 10, HV_LOG_UPLOAD_FILE);
        lay(j, jb, 1, 11, HV_LOG_UNDO);
        lay(j, jb, 2, 12, HV_LOG_PUSHDONE);
        lay(j, jb, 3, 13, HV_LOG_UPLOAD_FILE);
        for (ov_u32 k = 0; k < c.trailing; k++)
            lay(j, jb, 4 + k, 14 + k, HV_LOG_UNDO);
        jb->jb_len = (4 + c.trailing) * S;
        jb->jb_txns.push_back(&a);
        jb->jb_txns.push_back(&b);
        // Two DONE sectors are accounted to this buffer, and the cleanup gives both back to
        // joe_doneleft.
        jb->jb_donecnt = 2;
        ov_size doneleft = j->joe_doneleft.load();
        hv_txnq_t q;
        hv_txnq_init_queue(&q, "JBCLEANUPQ");
        // The id just before the buffer's first. It returns as the last id walked: 13 when the
        // buffer ends with the transaction, 15 when two meta records trail it.
        ov_u64 prev = 9;
        hv_jbuf_cleanup_buf(jb, &prev, &q);
        EXPECT_EQ(prev, c.prev);
        EXPECT_EQ(hv_txnq_dequeue(&q, 0), &a);
        EXPECT_EQ(hv_txnq_dequeue(&q, 0), &b);
        EXPECT_TRUE(a.tx_flags & HV_TXN_LOGDONE);
        EXPECT_TRUE(jb->jb_txns.empty());
        EXPECT_EQ(jb->jb_joe, nullptr);
        EXPECT_EQ(j->joe_doneleft.load(), doneleft + 2);
        hv_txnq_deinit_queue(&q, 0);
        hv_jbuf_deinit(jb);
    }
}

std::atomic<int> nudges{0};
int nudge_reason = 0;

// Stands in for the engine's nudge: it counts the call and answers with the reason the test has
// chosen. It always reports through lockedp that it holds the lock, and the test expects one
// nudge-done call after it whatever the reason.
int count_nudge(ov_u64, ov_u64, const cfs_id_t *, const cfs_id_t *, int, void *, int *lockedp,
                int *)
{
    nudges++;
    *lockedp = 1;
    return nudge_reason;
}

std::atomic<int> nudge_done{0};
void count_nudgedone(void *) { nudge_done++; }

TEST_F(JournalCoreTest, ForcedReleaseNudgesTheOldestOfTheCloudLog)
{
    struct Donelag {
        ov_u32 lag, max;
    } lags[] = {{28671, 3583}, {32, 1024}};
    // The expected values fit an eighth of the lag, rounded down, with a floor of 1024: 28671 / 8
    // gives 3583, while 32 / 8 would give only 4.
    for (const Donelag &c : lags) {
        hv_clog_max_donelag = c.lag;
        EXPECT_EQ(hv_journal_max_nudges(), c.max) << c.lag;
    }

    hv_journal_t *u = start("ulog", true, 64);
    u->joe_nudge = count_nudge;
    nudges = 0;
    // The user log has a nudge callback too, yet a forced release succeeds without calling it.
    EXPECT_EQ(hv_journal_force_release(u, nullptr), 0);
    EXPECT_EQ(nudges.load(), 0);

    hv_journal_t *j = start("clog", false, 64);
    j->joe_nudge = count_nudge;
    j->joe_nudgedone = count_nudgedone;
    hv_txn_t *t = write(j, "/n");
    durable(j, t);
    // A non-zero reason leaves the transaction alone and writes nothing; 0 releases it, and the
    // DONE takes one id. The releasing case has to come last, because both cases work on the same
    // transaction.
    struct Case {
        int reason;
        bool released;
    } cases[] = {{2, false}, {0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        nudge_reason = c.reason;
        nudges = nudge_done = 0;
        ov_u64 id = next_id(j);
        EXPECT_EQ(hv_journal_force_release(j, nullptr), 0);
        EXPECT_EQ(nudges.load(), 1);
        EXPECT_EQ(nudge_done.load(), 1);
        EXPECT_EQ(seen_.freed.count(t) != 0, c.released);
        EXPECT_EQ(next_id(j), c.released ? id + 1 : id);
    }
}

TEST_F(JournalCoreTest, DonelagCountsCompletedButUnreleasedOperations)
{
    hv_journal_t *j = start("clog", false, 64);
    hv_txn_t *t[3];
    for (int i = 0; i < 3; i++)
        t[i] = write(j, "/l" + std::to_string(i), 0);
    durable(j, t[2]);
    // Folding must not hide an operation from the count: the lag up to t[1] is still 2 although
    // t[1] now hangs on t[0].
    ASSERT_EQ(hv_journal_release(j, t[1], 0), 0);  // folded into t[0]
    struct Case {
        ov_u64 oycid;
        ov_u64 lag;
    } cases[] = {{1, 0}, {t[0]->tx_oid, 1}, {t[1]->tx_oid, 2}, {t[2]->tx_oid, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.oycid);
        {
            ov::LockGuard g(&j->joe_txlk);
            // Set by hand, as no PUSHDONE was written. The lag is then the number of unreleased
            // operations whose tx_oid is not above it.
            j->joe_oycid = c.oycid;
        }
        EXPECT_EQ(hv_journal_get_donelag(j), c.lag);
    }
    EXPECT_EQ(hv_journal_get_donelag(journals_[0]), 0u);  // the user log
}

// ---- PUSHDONE, UNDO and the push-result cache ----

hv_log_phdr_t pushdata(ov_u64 txid, ov_u64 otxid, int nreqs)
{
    hv_log_phdr_t p{};
    p.ph_cmn.cmn_typ = HV_LOG_PUSHDONE;
    p.ph_cmn.cmn_recver = HV_LOG_PUSHDONE_VERSION;
    p.ph_txid = txid;
    p.ph_otxid = otxid;
    p.ph_ptyp = HV_LOG_UPLOAD_FILE;
    for (int i = 0; i < HV_LOG_NREQS; i++) {
        if (i < nreqs)
            snprintf(p.ph_req[i].req_id, sizeof(p.ph_req[i].req_id), "req-%d", i);
        // Entries without a request id get a result as well, each a different one. With two ids
        // the right last code is 201, and code that simply took the final entry would show a
        // higher one.
        p.ph_req[i].req_res.res_rcode = 200 + i;
        p.ph_req[i].req_res.res_status = 10 + i;
    }
    return p;
}

// The ring has 512 slots, but a lookup does not use the slot that will be written next. After 513
// saves, 1000 has been overwritten and 1001 is still in that next slot, which leaves 1002 to 1512,
// or 511 results.
TEST_F(JournalCoreTest, RingKeepsTheNewest511Results)
{
    hv_journal_t *j = start("clog", false, 64);
    {
        ov::LockGuard g(&j->joe_txlk);
        for (ov_u64 i = 0; i < 513; i++) {
            hv_log_phdr_t p = pushdata(100 + i, 1000 + i, 1);
            hv_journal_save_pushdone(j, &p, 5000 + i);
        }
        // Above all the saved otxids, because a lookup for an id beyond the completed one returns
        // before it searches.
        j->joe_oycid = 2000;
        EXPECT_EQ(j->joe_prec[0].jpr_txid, 100u + 512);  // the 513th took slot 0
    }
    struct Case {
        ov_u64 otxid;
        bool found;
    } cases[] = {{1000, false}, {1001, false}, {1002, true}, {1512, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.otxid);
        hv_jprec_t r{};
        // A marker to tell a miss from a hit: a miss must leave it at 77, whereas a hit on 1002
        // replaces it with 5002.
        r.jpr_pdtxid = 77;
        EXPECT_EQ(hv_journal_gettxid_res(j, &r, c.otxid), 2000u);
        EXPECT_EQ(r.jpr_otxid, c.found ? c.otxid : 0u);
        EXPECT_EQ(r.jpr_pdtxid, c.found ? 5000 + c.otxid - 1000 : 77u);
        if (c.found) {
            EXPECT_EQ(r.jpr_pstatus, (ov_u32)HV_JPREC_RECORDED);
        }
    }
    // The mark goes by transaction id while the lookup goes by otxid; 612 and 1512 belong to the
    // same entry.
    hv_journal_mark_process_pushdone(j, 100 + 512, 0);
    hv_jprec_t r{};
    hv_journal_gettxid_res(j, &r, 1512);
    EXPECT_EQ(r.jpr_pstatus, (ov_u32)HV_JPREC_PROCESSED);
    // The user log outside replay does not look (an id it does not hold
    // would be a broken invariant otherwise).
    hv_journal_mark_process_pushdone(journals_[0], 12345, 0);
}

TEST_F(JournalCoreTest, LastResultIsTheLastRequestWithAnId)
{
    hv_journal_t *j = start("clog", false, 64);
    struct Case {
        int nreqs;
        ov_u32 lres;
    } cases[] = {{2, 201}, {1, 200}, {5, 204}};
    // Held for the whole loop, since both the save and the direct reads of the ring need it.
    ov::LockGuard g(&j->joe_txlk);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nreqs);
        hv_log_phdr_t p = pushdata(7, 8, c.nreqs);
        // Worked out before the save, which moves the index on.
        ov_u32 slot = j->joe_precidx % HV_JPREC_NENTRIES;
        hv_journal_save_pushdone(j, &p, 9);
        const hv_jprec_t &e = j->joe_prec[slot];
        EXPECT_EQ(e.jpr_fres.res_rcode, 200u);
        EXPECT_EQ(e.jpr_lres.res_rcode, c.lres);
        // pushdata gives request i the code 200 + i and the status 10 + i, so the two always
        // differ by 190.
        EXPECT_EQ(e.jpr_lres.res_status, c.lres - 190);
        EXPECT_EQ(e.jpr_ptyp, (ov_u32)HV_LOG_UPLOAD_FILE);
    }
}

// The ring does hold a result for otxid 8, but only ids up to 5 count as completed. The caller
// gets the 5 and a record without a single byte changed.
TEST_F(JournalCoreTest, ResultAboveTheCompletedIdLeavesTheRecord)
{
    hv_journal_t *j = start("clog", false, 64);
    {
        ov::LockGuard g(&j->joe_txlk);
        hv_log_phdr_t p = pushdata(7, 8, 1);
        hv_journal_save_pushdone(j, &p, 9);
        j->joe_oycid = 5;
    }
    hv_jprec_t r;
    // A pattern rather than zeros, so that a call that merely clears the record is noticed too.
    memset(&r, 0xab, sizeof(r));
    hv_jprec_t before = r;
    EXPECT_EQ(hv_journal_gettxid_res(j, &r, 8), 5u);
    EXPECT_EQ(memcmp(&r, &before, sizeof(r)), 0);
}

TEST_F(JournalCoreTest, UndoCarriesItsOwnIdAndPushdoneNone)
{
    hv_journal_t *u = start("ulog", true, 64);
    hv_txn_t *t = write(u, "/u");
    hv_log_undo_hdr_t ud{};
    ud.ud_cmn.cmn_typ = HV_LOG_UNDO;
    ud.ud_cmn.cmn_recver = HV_LOG_UNDO_VERSION;
    ud.ud_otxid = t->tx_id;
    ud.ud_err = EIO;
    ov_u64 uid = 0;
    ASSERT_EQ(hv_journal_add_undo(u, t, &ud, &uid), 0);
    EXPECT_EQ(uid, t->tx_id + 1);
    EXPECT_TRUE(t->tx_flags & HV_TXN_UNDONE);
    // The UNDO is only in memory until this flush. The PUSHDONE further down needs none, because
    // adding it includes the sync.
    ASSERT_EQ(hv_journal_flush(u, uid, 1, nullptr), 0);
    // The second record of the journal, so it lies one sector into the log.
    Sector s = sector_at(path("ulog"), S);
    EXPECT_EQ(s.h.rhdr_txid, uid);
    EXPECT_EQ(s.h.rhdr_otxid, uid);
    EXPECT_EQ(s.h.rhdr_len, sizeof(ud));
    EXPECT_EQ(payload_as<hv_log_undo_hdr_t>(s).ud_otxid, t->tx_id);

    hv_journal_t *c = start("clog", false, 64);
    hv_txn_t *x = write(c, "/p");
    hv_log_phdr_t p = pushdata(x->tx_id, x->tx_oid, 1);
    ASSERT_EQ(hv_journal_add_pushdone(c, x, &p), 0);
    Sector ps = sector_at(path("clog"), S);
    EXPECT_EQ(ps.h.rhdr_txid, x->tx_id + 1);
    EXPECT_EQ(ps.h.rhdr_otxid, 0u);
    EXPECT_EQ(ps.h.rhdr_len, sizeof(p));
    EXPECT_EQ(payload_as<hv_log_phdr_t>(ps).ph_txid, x->tx_id);
}

// Holds back the sync of one descriptor until released.
struct SyncGate {
    // The descriptor whose sync is held; syncs of other files pass, so the user log is not
    // stopped.
    int fd = -1;
    std::mutex mu;
    std::condition_variable cv;
    // held tells the test that the sync has been reached, and open lets it go on. Both are guarded
    // by mu.
    bool held = false, open = false;
};

int hold_sync(const ov_fault_call_t *c, void *arg)
{
    SyncGate *g = static_cast<SyncGate *>(arg);
    // The hook is also called after an operation; only the call before the sync may block, as
    // later the data would already be on disk.
    if (c->after || c->kind != OV_FAULT_SYNC || c->fd != g->fd)
        return 0;
    std::unique_lock<std::mutex> l(g->mu);
    g->held = true;
    g->cv.notify_all();
    // Blocks the thread that syncs. The 0 returned afterwards lets the real sync take place.
    g->cv.wait(l, [g] { return g->open; });
    return 0;
}

TEST_F(JournalCoreTest, CompletedIdsMoveOnlyOnceThePushdoneIsSynced)
{
    hv_journal_t *j = start("clog", false, 64);
    hv_txn_t *t = write(j, "/s");
    durable(j, t);
    ov_u64 ycid0;
    {
        ov::LockGuard g(&j->joe_txlk);
        ycid0 = j->joe_ycid;
    }
    SyncGate gate;
    gate.fd = j->joe_fd;
    // Installed only after durable(), so that the sync of the transaction's own record is not the
    // one held back.
    ov_fault_set_callback(hold_sync, &gate);
    hv_log_phdr_t p = pushdata(t->tx_id, t->tx_oid, 1);
    int rc = -1;
    // Needs its own thread: the call does not return before the gate opens, and it is this thread
    // that opens it.
    std::thread th([&] { rc = hv_journal_add_pushdone(j, t, &p); });
    {
        std::unique_lock<std::mutex> l(gate.mu);
        // From here the PUSHDONE has reached its sync but is not durable. A crash now could lose
        // it, so neither the completed id nor the ring may show it yet.
        gate.cv.wait(l, [&] { return gate.held; });
    }
    {
        ov::LockGuard g(&j->joe_txlk);
        EXPECT_EQ(j->joe_ycid, ycid0);
        EXPECT_EQ(j->joe_precidx, 0u);
    }
    {
        std::lock_guard<std::mutex> l(gate.mu);
        gate.open = true;
    }
    gate.cv.notify_all();
    th.join();
    // Taken out before the gate on the stack goes out of scope.
    ov_fault_set_callback(nullptr, nullptr);
    EXPECT_EQ(rc, 0);
    hv_jprec_t r{};
    EXPECT_EQ(hv_journal_gettxid_res(j, &r, t->tx_oid), t->tx_oid);
    EXPECT_EQ(r.jpr_txid, t->tx_id);
    EXPECT_EQ(r.jpr_pdtxid, t->tx_id + 1);
    ov::LockGuard g(&j->joe_txlk);
    EXPECT_EQ(j->joe_ycid, t->tx_id);
}

TEST_F(JournalCoreTest, FailedPushdoneSyncChangesNothing)
{
    hvtest::LogCapture cap;
    hv_journal_t *j = start("clog", false, 64);
    hv_txn_t *t = write(j, "/f");
    durable(j, t);
    ov_u64 ycid0, oycid0;
    {
        ov::LockGuard g(&j->joe_txlk);
        ycid0 = j->joe_ycid;
        oycid0 = j->joe_oycid;
    }
    // Armed after durable(), so the first sync it meets is the one of the PUSHDONE.
    ov_fault_fail(OV_FAULT_SYNC, 1, EIO);
    hv_log_phdr_t p = pushdata(t->tx_id, t->tx_oid, 1);
    EXPECT_EQ(hv_journal_add_pushdone(j, t, &p), EIO);
    // The message names the PUSHDONE's own id, one above the transaction it reports on.
    std::string want = "Failed to flush transaction " + std::to_string(t->tx_id + 1) + " to disk.";
    EXPECT_NE(cap.text().find(want), std::string::npos) << cap.text();
    ov::LockGuard g(&j->joe_txlk);
    EXPECT_EQ(j->joe_ycid, ycid0);
    EXPECT_EQ(j->joe_oycid, oycid0);
    EXPECT_EQ(j->joe_precidx, 0u);
}

// ---- the whole file, through the dump program ----

TEST_F(JournalCoreTest, WrappedJournalOfEveryRecordKindDumps)
{
    // One header sector and 31 for records. Each round writes a transaction, a PUSHDONE, an UNDO
    // and a DONE, so twelve rounds make 48 sectors and go past the end once.
    constexpr ov_size kSectors = 32;
    hv_journal_t *j = start("clog", false, kSectors);
    ov_u64 last_done_txid = 0, last_push_txid = 0, last_undo_otxid = 0;
    ov_u64 last_voff = 0;
    for (int i = 0; i < 12; i++) {
        hv_txn_t *t = write(j, "/w" + std::to_string(i));
        durable(j, t);
        hv_log_phdr_t p = pushdata(t->tx_id, t->tx_oid, 1);
        ASSERT_EQ(hv_journal_add_pushdone(j, t, &p), 0);
        hv_log_undo_hdr_t ud{};
        ud.ud_cmn.cmn_typ = HV_LOG_UNDO;
        ud.ud_cmn.cmn_recver = HV_LOG_UNDO_VERSION;
        ud.ud_otxid = t->tx_id;
        ud.ud_utyp = HV_LOG_UPLOAD_FILE;
        ud.ud_reason = 1;
        ov_u64 uid;
        ASSERT_EQ(hv_journal_add_undo(j, t, &ud, &uid), 0);
        last_done_txid = last_push_txid = last_undo_otxid = t->tx_id;
        last_voff = t->tx_voff;
        ASSERT_EQ(hv_journal_release(j, t, 0), 0);
    }
    // The last DONE is still in memory after its release, and the dump program sees only the file.
    ASSERT_EQ(hv_journal_flush(j, 0, 1, nullptr), 0);
    ov_off off;
    {
        ov::LockGuard g(&j->joe_curlk);
        off = j->joe_off;
    }
    ASSERT_GT(off, (kSectors - 1) * S);  // wrapped
    // The place in the file is the logical offset folded into 31 sectors, plus the header. The
    // last transaction starts at logical sector 44, and 44 % 31 is 13, so its file offset is 14 *
    // S; the logical offset is printed unfolded.
    std::string done = "txid " + std::to_string(last_done_txid) + " otxid " +
                       std::to_string(last_done_txid) + " off " +
                       std::to_string(S + last_voff % ((kSectors - 1) * S)) + " loff " +
                       std::to_string(last_voff);
    std::string push = "txid " + std::to_string(last_push_txid) + " otxid " +
                       std::to_string(last_push_txid) + " pushtype UPLOAD_FILE";
    std::string undo =
        "otxid " + std::to_string(last_undo_otxid) + " undotype UPLOAD_FILE reason XATTR_FAIL";
    // The same lines must appear with -r and without options. The -j mode is only checked for
    // producing output.
    for (std::vector<std::string> opts : {std::vector<std::string>{"-r"}, {}, {"-j", "0"}}) {
        std::string mode = opts.empty() ? "" : opts[0];
        SCOPED_TRACE(mode);
        opts.insert(opts.end(), {"-l", path("clog")});
        std::string out = run_fmtlog(opts, path("out"));
        EXPECT_GT(out.size(), 100u);
        if (mode == "-j")
            continue;
        EXPECT_NE(out.find(done), std::string::npos) << done << "\n" << out;
        EXPECT_NE(out.find(push), std::string::npos) << push;
        EXPECT_NE(out.find(undo), std::string::npos) << undo;
    }
}

// ---- the circle: no unreleased record is ever written over ----

// Every whole record of `file` the reader assembles, by id, with its payload.
std::map<ov_u64, std::vector<ov_u8>> records_of(const std::string &file)
{
    std::map<ov_u64, std::vector<ov_u8>> recs;
    hv_jlogread_t *r = hvj_open(file.c_str(), HV_JOURNAL_TYPE_DETECT);
    EXPECT_NE(r, nullptr) << hvj_errno;
    if (r == nullptr)
        return recs;
    hv_jlogiter_t *it = hvj_iter_open(r, HVJ_ITER_TX_LOGICAL, 0);
    while (hv_jrechdr_t *h = hvj_iter_next(it)) {
        // The reader puts the assembled record behind its header in jlr_buf. It is copied at once,
        // as the next step of the iterator uses the same reader.
        const ov_u8 *pl = r->jlr_buf + HV_JRECHDR_SIZE;
        recs[h->rhdr_txid].assign(pl, pl + r->jlr_rec_len);
    }
    // The iterator returns null at the end and on an error alike; only hvj_errno tells the two
    // apart.
    EXPECT_EQ(hvj_errno, 0);
    hvj_iter_close(it);
    hvj_close(r);
    return recs;
}

// The id of the record the last DONE record on disk released, 0 without one.
ov_u64 released_on_disk(const std::string &file)
{
    hv_jlogread_t *r = hvj_open(file.c_str(), HV_JOURNAL_TYPE_DETECT);
    EXPECT_NE(r, nullptr) << hvj_errno;
    if (r == nullptr)
        return 0;
    hv_jlogiter_t *it = hvj_iter_open(r, HVJ_ITER_REC_LOGICAL, 0);
    ov_off off = 0;
    hv_jrechdr_t *h = it != nullptr ? hvj_get_youngest_released(it, &off) : nullptr;
    // Copied before the iterator and the reader are closed, since the header belongs to them.
    ov_u64 id = h != nullptr ? h->rhdr_txid : 0;
    hvj_iter_close(it);
    hvj_close(r);
    return id;
}

// Everything the circle holds once the journal is quiet: from the oldest
// sector still needed to the writer's head, and the sectors the unreleased
// transactions promised (their meta records and DONE records).
void expect_circle_settled(hv_journal_t *j) NO_THREAD_SAFETY_ANALYSIS
{
    // The log position and the space accounting are under different locks. Both are held together,
    // curlk first, so that the sum is taken from one moment.
    ov::LockGuard cg(&j->joe_curlk);
    ov::LockGuard tg(&j->joe_txlk);
    // joe_off is where the current buffer will start, so the bytes already filled in that buffer
    // are added.
    ov_off head = j->joe_off + (j->joe_curjb != nullptr ? (ov_off)j->joe_curjb->jb_boff : 0);
    ov_size promised = 0;
    for (hv_txn_t &t : j->joe_txns)
        promised +=
            ((t.tx_jhold & HV_TXN_HOLD_META) ? 1 : 0) + ((t.tx_jhold & HV_TXN_HOLD_DONE) ? 1 : 0);
    // With the tail at sector 10, the head at sector 14 and one live transaction that still holds
    // its DONE sector, this is 4 + 1 = 5 sectors.
    EXPECT_EQ(j->joe_pused, (ov_size)(head - j->joe_ptail) / S + promised);
    EXPECT_LE(j->joe_pused, j->joe_datasect);
}

// An operation at a time on a small journal kept full: whenever no room is
// left, the oldest operation is released on its own, so that every release
// writes its own DONE record (in the cloud log each operation has its
// PUSHDONE record too, and some are released out of order first). After
// every step the reader must find every unreleased record whole, and the
// record the last DONE names; the dump program shows them too.
void JournalCoreTest::keep_full(hv_journal_t *j, const std::string &file, int steps)
{
    const bool clog = j->joe_idx == HV_JOURNAL_CLOG;
    // What is needed to check an unreleased operation later: its payload, to compare byte for
    // byte, and its path, to look for in the dump.
    struct Live {
        hv_txn_t *t;
        std::vector<ov_u8> payload;
        std::string path;
    };
    std::deque<Live> live;
    int full = 0, folds = 0;
    ov_u64 released = 0;
    auto operate = [&](int n) -> bool {
        std::string p = "/op" + std::to_string(n);
        std::vector<ov_u8> payload = path_payload(p);
        hv_txn_t *t = hv_txn_init(nullptr, nullptr);
        int rc = hv_journal_reserve(j, t, payload.size(), 0, 1);
        // No room: nothing was reserved, so the transaction is dropped here. It is entered in the
        // owned list only further down, or TearDown would free it a second time.
        if (rc == EBUSY) {
            hv_txn_deinit(t);
            return false;
        }
        EXPECT_TRUE(rc == 0 || rc == HV_JOURNAL_LOWSPACE) << rc;
        seen_.owned.push_back(t);
        ov_u8 *data = static_cast<ov_u8 *>(malloc(payload.size()));
        memcpy(data, payload.data(), payload.size());
        EXPECT_EQ(hv_journal_add(j, t, data, nullptr, 0, 0), 0);
        durable(j, t);
        if (clog) {
            hv_log_phdr_t pd = pushdata(t->tx_id, t->tx_oid, 1);
            EXPECT_EQ(hv_journal_add_pushdone(j, t, &pd), 0);
        } else {
            // No meta record follows in the user log, so the extra sector goes back at once.
            hv_journal_dereserve_extra(t);
        }
        live.push_back({t, payload, p});
        return true;
    };
    for (int step = 0; step < steps; step++) {
        SCOPED_TRACE(step);
        // A step either completes one operation or, when there is no room, only releases; the
        // refused operation is not tried again.
        if (!operate(step)) {
            full++;
            ASSERT_FALSE(live.empty()) << "no room in an empty journal";
            if (clog && live.size() > 2 && full % 3 == 0) {
                // The second first: folded into the oldest, whose release
                // then writes one DONE record for both.
                ASSERT_EQ(hv_journal_release(j, live[1].t, 0), 0);
                live.erase(live.begin() + 1);
                folds++;
            }
            // Read before the release frees the transaction. It covers a folded one as well: if
            // ids 2 and 4 are released together, this is 4.
            released = live.front().t->tx_vid;
            ASSERT_EQ(hv_journal_release(j, live.front().t, 0), 0);
            live.pop_front();
        }
        ASSERT_EQ(hv_journal_flush(j, 0, 1, nullptr), 0);
        std::map<ov_u64, std::vector<ov_u8>> recs = records_of(file);
        for (const Live &l : live) {
            auto it = recs.find(l.t->tx_id);
            ASSERT_TRUE(it != recs.end()) << "unreleased " << l.t->tx_id << " is gone";
            ASSERT_EQ(it->second, l.payload) << "unreleased " << l.t->tx_id << " is overwritten";
        }
        ov_u64 done = released_on_disk(file);
        if (released != 0) {
            ASSERT_NE(done, 0u);
            // The DONE on disk may name an older release but never a newer one. The next check is
            // the strict one: a DONE that reached the oldest live transaction would make a replay
            // skip it.
            ASSERT_LE(done, released);
            ASSERT_TRUE(live.empty() || done < live.front().t->tx_id);
        }
        // The dump is a separate program run, so it is made only at every 64th step and at the
        // last one.
        if (step % 64 == 63 || step == steps - 1) {
            std::string out = run_fmtlog({"-l", file}, path("dump"));
            for (const Live &l : live)
                ASSERT_NE(out.find(" " + l.path + "\n"), std::string::npos)
                    << l.t->tx_id << " " << l.path;
        }
    }
    // Near full all along, and round the circle more than once.
    EXPECT_GT(full, steps / 4);
    if (clog) {
        EXPECT_GT(folds, 0);
    }
    {
        ov::LockGuard g(&j->joe_curlk);
        // joe_off is a logical offset that keeps growing, so twice the data area means two full
        // rounds.
        EXPECT_GT(j->joe_off, (ov_off)(2 * j->joe_datasect * S));
    }
    expect_circle_settled(j);
    while (!live.empty()) {
        ASSERT_EQ(hv_journal_release(j, live.front().t, 0), 0);
        live.pop_front();
    }
    ASSERT_EQ(hv_journal_flush(j, 0, 1, nullptr), 0);
    expect_circle_settled(j);
    // With everything released and flushed, no sector may stay charged to a transaction.
    EXPECT_EQ(left_of(j), j->joe_maxleft);
    EXPECT_EQ(j->joe_refcnt.load(), 0u);
}

TEST_F(JournalCoreTest, SingleReleasesOfAFullUserLogKeepEveryUnreleasedRecord)
{
    // The steps must be enough to go round a user log of the default length more than twice, which
    // keep_full checks at its end.
    keep_full(start("ulog", true, HV_ULOG_DEFAULT_LEN / S), path("ulog"), 768);
}

TEST_F(JournalCoreTest, SingleReleasesOfAFullCloudLogKeepEveryUnreleasedRecord)
{
    // 64 sectors leave 63 for records, so more than 126 sectors have to pass through in these 256
    // steps.
    keep_full(start("clog", false, 64), path("clog"), 256);
}

// ---- flush, status and the statistics alert ----

TEST_F(JournalCoreTest, FlushReturnsAtOnceWhenNothingIsPending)
{
    hv_journal_t *j = start("ulog", true, 64);
    int idle = 0;
    EXPECT_EQ(hv_journal_flush(j, 0, 1, &idle), 0);  // nothing ever written
    EXPECT_EQ(idle, 1);
    hv_txn_t *t = write(j, "/a");
    write(j, "/b");
    durable(j, t);
    // Cleared before the call so that a value left from the one above cannot pass for its answer.
    // A flush for an id that is already durable returns 0 and does not report the journal as idle.
    idle = 0;
    EXPECT_EQ(hv_journal_flush(j, 1, 1, &idle), 0);  // below the durable id
    EXPECT_EQ(idle, 0);
    EXPECT_EQ(hv_journal_flush(j, 0, 1, &idle), 0);
    EXPECT_EQ(idle, 1);
    // Leaves something to write, so that the next flush cannot return early and has to look at the
    // state.
    write(j, "/c");
    {
        ov::WriteGuard g(&j->joe_statelk);
        j->joe_state = HV_JSTATE_INACTIVE;
    }
    EXPECT_EQ(hv_journal_flush(j, 0, 1, nullptr), EIO);
    {
        ov::WriteGuard g(&j->joe_statelk);
        // Put back to running, so that the teardown meets the journal as it was started.
        j->joe_state = HV_JSTATE_RUNNING;
    }
}

TEST_F(JournalCoreTest, AlmostFullBelowAQuarterOfTheCloudLog)
{
    // A circle larger than the budgets of the table.
    hv_journal_t *j = start("clog", false, 1024);
    // The replay share is taken off before the comparison: 349 - 100 = 249 is below a quarter of
    // 1000, and 350 - 100 = 250 is not. A journal without any budget counts as full although 0 is
    // not below 0.
    struct Case {
        ov_size maxleft, left, replayleft;
        int full;
    } cases[] = {{1000, 349, 100, 1}, {1000, 350, 100, 0}, {0, 0, 0, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.left);
        ov::LockGuard g(&j->joe_txlk);
        // The real budgets are put back after each case, as the journal is still to be torn down
        // with them.
        ov_size ml = j->joe_maxleft, l = j->joe_left, rl = j->joe_replayleft;
        j->joe_maxleft = c.maxleft;
        j->joe_left = c.left;
        j->joe_replayleft = c.replayleft;
        EXPECT_EQ(hv_journal_is_almost_full(j, 1), c.full);
        j->joe_maxleft = ml;
        j->joe_left = l;
        j->joe_replayleft = rl;
    }
    ov::LockGuard g(&journals_[0]->joe_txlk);
    journals_[0]->joe_left = 0;
    EXPECT_EQ(hv_journal_is_almost_full(journals_[0], 1), 0);  // never the user log
}

TEST_F(JournalCoreTest, StatusAndGeometry)
{
    hv_journal_t *j = start("clog", false, 64);
    hv_txn_t *t = write(j, "/s");
    durable(j, t);
    hv_jstatus_t st;
    hv_journal_get_status(j, &st);
    EXPECT_STREQ(st.js_name, "clog");
    EXPECT_EQ(st.js_state, (ov_u32)HV_JSTATE_RUNNING);
    EXPECT_EQ(st.js_txid, 3u);
    EXPECT_EQ(st.js_ydid, 2u);
    EXPECT_EQ(st.js_yjid, 2u);
    EXPECT_EQ(st.js_refcnt, 1u);
    EXPECT_EQ(st.js_startid, 2u);
    EXPECT_EQ(st.js_cleanoff, (ov_off)S);
    EXPECT_EQ(st.js_len, 64 * S);
    // Of the 63 data sectors 8 are kept for DONE records, which leaves 55. The unreleased
    // transaction holds two of them, one for its record and one reserved as extra.
    EXPECT_EQ(st.js_uleft, 55u - 2);
    EXPECT_EQ(st.js_dleft, 8u);
    hv_jconfig_t *c = hv_journal_getconfig(j);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->jconf_datalen, 63 * S);
    EXPECT_EQ(c->jconf_sectmask, S - 1);
    EXPECT_GT(c->jconf_fd, 0);
    // The configuration carries a descriptor of its own, so the caller closes it and deletes the
    // structure without disturbing the journal.
    EXPECT_NE(c->jconf_fd, j->joe_fd);
    close(c->jconf_fd);
    delete c;
    EXPECT_EQ(hv_journal_getconfig(nullptr), nullptr);
    // Values that no journal here would give, so an untouched output can be told from a written
    // one.
    ov_u64 yjid = 5, txid = 6;
    hv_journal_get_ytxids(nullptr, &yjid, &txid);  // the replay's answer is not here
    EXPECT_EQ(yjid, 5u);
    EXPECT_EQ(txid, 6u);
    hv_journal_get_ytxids(j, &yjid, &txid);
    EXPECT_EQ(yjid, 2u);
    EXPECT_EQ(txid, 3u);
}

struct Alert {
    std::string reason, level, msg;
};
// Global because the alert hook is a plain function pointer, and the lambda assigned to it can
// capture nothing.
std::vector<Alert> posted;

TEST_F(JournalCoreTest, UnreleasedTransactionsAlertOnceInItsWindow)
{
    posted.clear();
    hv_host.HvPostAlert_C = [](const char *reason, int, const char *level, int, const char *,
                               const char *msg) {
        posted.push_back({reason, level, msg});
    };
    ov_u32 saved = hv_alert_suppress_time;
    hv_alert_suppress_time = 600;
    hv_journal_t *j = start("clog", false, 64);
    // Sets the released and the completed id directly, in place of real operations that get stuck.
    auto ids = [&](ov_u64 oyrid, ov_u64 oycid) {
        ov::LockGuard g(&j->joe_txlk);
        j->joe_oyrid = oyrid;
        j->joe_oycid = oycid;
    };
    hvtest::LogCapture cap;
    const std::string line = "clog transactions are not getting released: oyrid 5, oycid 9";
    ids(5, 9);
    hv_journal_print_stats(j);  // nothing remembered yet
    EXPECT_TRUE(posted.empty());
    ids(9, 9);
    hv_journal_print_stats(j);  // equal: nothing
    EXPECT_TRUE(posted.empty());
    ids(5, 9);
    hv_journal_print_stats(j);  // the remembered oyrid was 9
    EXPECT_TRUE(posted.empty());
    // The alert needs two calls in a row with the same oyrid below oycid, which means that
    // completions went ahead while releases stood still. One such reading may be ordinary lag.
    hv_journal_print_stats(j);  // the same oyrid twice, below oycid
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].reason, "UNRELEASED_TX");
    EXPECT_EQ(posted[0].level, "ALERT");
    EXPECT_EQ(posted[0].msg, line);
    EXPECT_NE(cap.text().find(line), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find("HOVREL Journal clog Stats: gen 1, startid 2"), std::string::npos);
    hv_journal_print_stats(j);  // within the suppression time
    EXPECT_EQ(posted.size(), 1u);
    hv_journal_print_stats(journals_[0]);  // the user log never alerts
    EXPECT_EQ(posted.size(), 1u);
    // The setting is global and would otherwise carry over into later tests.
    hv_alert_suppress_time = saved;
}

// ---- a failed write and the shut-down ----

// Sends the current buffer to disk on this thread.
void write_current(hv_journal_t *j)
{
    // Used with an armed write fault: because the write happens in this call, the caller knows
    // which buffer the fault hits.
    ASSERT_EQ(hv_journal_get_curjb(j, 0), 0);
    hv_jbuf_schedule_io(j, 1);
}

TEST_F(JournalCoreTest, FailedWriteDisablesTheJournalAndShutDownLeavesIt)
{
    hvtest::LogCapture cap;
    hv_journal_t *u = start("ulog", true, 64);
    hv_journal_t *j = start("clog", false, 64);
    hv_txn_t *first = write(j, "/1");
    durable(j, first);
    // The worker waits, paused, while a failed buffer is followed by a
    // written one.
    ov_tpool_t *cp = hvj_gjctx->jc_cpool[j->joe_idx];
    // Holds completions back until both buffers have been written, so that the worker meets the
    // failed one and the good one behind it in a fixed order.
    ov_tpool_pause(cp);
    hv_txn_t *failed = write(j, "/2");
    ov_fault_fail(OV_FAULT_WRITE, 1, EIO);
    write_current(j);
    // Disarmed before the next write, so /3 does reach the disk.
    ov_fault_reset();
    hv_txn_t *later = write(j, "/3");
    write_current(j);
    int rc = -1;
    // On its own thread, because the flush can end only after the paused worker has been resumed
    // below.
    std::thread flusher([&] { rc = hv_journal_flush(j, later->tx_id, 1, nullptr); });
    ov_tpool_resume(cp);
    flusher.join();
    EXPECT_EQ(rc, EIO);
    // The worker marks the journal disabled before it logs so, and a flush
    // that comes in between already answers EIO.
    EXPECT_TRUE(hvtest::eventually([&] { return cap.has("Disabled the journal clog"); }))
        << cap.text();
    {
        std::lock_guard<std::mutex> g(seen_.mu);
        EXPECT_FALSE(seen_.has(failed));
        // Its write succeeded, but a record behind a gap cannot be replayed, so it must not be
        // reported as complete either.
        EXPECT_FALSE(seen_.has(later));
    }
    hv_txn_t *x = hv_txn_init(nullptr, nullptr);
    seen_.owned.push_back(x);
    EXPECT_EQ(hv_journal_reserve(j, x, 100, 0, 0), EIO);

    // While the engine context names the disabled journal nothing happens.
    ctx_->hvt_logs[0] = u;
    ctx_->hvt_logs[1] = j;
    hv_journaling_system_deinit();
    EXPECT_NE(hvj_gjctx, nullptr);
    {
        ov::ReadGuard g(&u->joe_statelk);
        EXPECT_EQ(u->joe_state, (ov_u32)HV_JSTATE_RUNNING);
    }
    // Through the log runtime, which clears them first: the user log is
    // freed, the pools and the context go, the disabled journal stays.
    ctx_->hvt_logs[0] = ctx_->hvt_logs[1] = nullptr;
    hv_journaling_system_deinit();
    EXPECT_EQ(hvj_gjctx, nullptr);
    // The user log was started first and is therefore at the front. The disabled journal stays in
    // the list for TearDown to free.
    journals_.erase(journals_.begin());  // the user log is gone
    ov::ReadGuard g(&j->joe_statelk);
    EXPECT_EQ(j->joe_state, (ov_u32)HV_JSTATE_DISABLED);
}

TEST_F(JournalCoreTest, ShutDownDrainsBusyJournals)
{
    hv_journal_t *u = start("ulog", true, 64);
    hv_journal_t *c = start("clog", false, 64);
    std::vector<hv_txn_t *> ut, ct;
    for (int i = 0; i < 6; i++) {
        ut.push_back(write(u, "/u" + std::to_string(i)));
        ct.push_back(write(c, "/c" + std::to_string(i)));
        if (i == 2) {  // some buffers in flight, the rest left current
            // Starts the writes without waiting for them.
            ASSERT_EQ(hv_journal_flush(u, 0, 0, nullptr), 0);
            ASSERT_EQ(hv_journal_flush(c, 0, 0, nullptr), 0);
        }
    }
    // The callers: each transaction is released once its record is durable,
    // the cloud log's newest first (they fold).
    std::thread callers([&] {
        // The lock is given up on return, before the release. Holding it across the release would
        // deadlock, since free_txn takes the same mutex.
        auto wait_for = [&](hv_txn_t *t) {
            std::unique_lock<std::mutex> l(seen_.mu);
            seen_.cv.wait(l, [&] { return seen_.has(t); });
        };
        for (hv_txn_t *t : ut) {
            wait_for(t);
            hv_journal_release(u, t, 0);
        }
        wait_for(ct.back());
        // From the back each one folds into its older neighbour, and only the last call, for
        // ct[0], releases all six.
        for (auto it = ct.rbegin(); it != ct.rend(); ++it)
            hv_journal_release(c, *it, 0);
    });
    ctx_->hvt_logs[0] = u;
    ctx_->hvt_logs[1] = c;
    // Waits until the callers have released everything, which is why they run on a thread of their
    // own.
    hv_journaling_system_deinit();
    callers.join();
    EXPECT_EQ(hvj_gjctx, nullptr);
    EXPECT_EQ(ctx_->hvt_logs[0], nullptr);
    EXPECT_EQ(ctx_->hvt_logs[1], nullptr);
    journals_.clear();
    // Six from each journal. The counter is used, not the size of the set, because an address
    // could come twice.
    EXPECT_EQ(seen_.nfreed, 12u);
}

// Reservers, writers, releasers and flushers at once on the cloud log.
TEST_F(JournalCoreTest, ConcurrentReserversReleasersAndFlushers)
{
    // Large enough that no thread is refused: 120 operations with a record, an extra sector and a
    // DONE each take at most 360 of 1023 sectors, even if none were released. The reservation
    // check below depends on this.
    hv_journal_t *c = start("clog", false, 1024);
    constexpr int kThreads = 4, kEach = 30;
    std::atomic<bool> stop{false};
    std::thread flusher([&] {
        // Runs waiting and non-waiting flushes along with the status readers, so their locking is
        // exercised against the writers throughout.
        while (!stop.load()) {
            int idle = 0;
            EXPECT_EQ(hv_journal_flush(c, 0, 0, &idle), 0);
            EXPECT_EQ(hv_journal_flush(c, 0, 1, &idle), 0);
            hv_jstatus_t st;
            hv_journal_get_status(c, &st);
            hv_journal_get_donelag(c);
        }
    });
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; t++) {
        th.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                std::vector<ov_u8> payload =
                    path_payload("/t" + std::to_string(t) + "/" + std::to_string(i));
                hv_txn_t *x = hv_txn_init(nullptr, nullptr);
                {
                    // Four threads append to the list here, so unlike in write() the mutex is
                    // needed.
                    std::lock_guard<std::mutex> g(seen_.mu);
                    seen_.owned.push_back(x);
                }
                int rc = hv_journal_reserve(c, x, payload.size(), 0, 1);
                ASSERT_TRUE(rc == 0 || rc == HV_JOURNAL_LOWSPACE) << rc;
                ov_u8 *p = static_cast<ov_u8 *>(malloc(payload.size()));
                memcpy(p, payload.data(), payload.size());
                ASSERT_EQ(hv_journal_add(c, x, p, nullptr, 0, 0), 0);
                ov_u64 id = x->tx_id;
                ASSERT_EQ(hv_journal_flush(c, id, 1, nullptr), 0);
                {
                    std::unique_lock<std::mutex> l(seen_.mu);
                    seen_.cv.wait(l, [&] { return seen_.has(x); });
                }
                // No PUSHDONE or UNDO follows in this test, so the extra sector is returned before
                // the release.
                hv_journal_dereserve_extra(x);
                hv_journal_release(c, x, 0);
            }
        });
    }
    for (std::thread &t : th)
        t.join();
    // Only after the workers have joined, so that the flusher is active for as long as they are.
    stop = true;
    flusher.join();
    EXPECT_EQ(c->joe_refcnt.load(), 0u);
    EXPECT_EQ(hv_journal_get_left(c), c->joe_maxleft);
    // The last DONE records may still be in memory, and the accounting is compared only once they
    // are written.
    ASSERT_EQ(hv_journal_flush(c, 0, 1, nullptr), 0);
    expect_circle_settled(c);
    EXPECT_EQ(seen_.nfreed, (ov_u64)(kThreads * kEach));
    hv_journaling_system_deinit();
    EXPECT_EQ(hvj_gjctx, nullptr);
    journals_.clear();
}

// The engine's shut-down shuts the journaling system down with everything else.
TEST_F(JournalCoreTest, EngineShutDownShutsTheJournals)
{
    hv_journal_t *u = start("ulog", true, 64);
    hv_journal_t *c = start("clog", false, 64);
    hv_txn_t *t = write(c, "/e");
    durable(c, t);
    ASSERT_EQ(hv_journal_release(c, t, 0), 0);
    write(u, "/not-yet-written");  // still current: written by the drain
    // The transaction that write() has just created is the last one entered.
    hv_txn_t *pending = seen_.owned.back();
    std::thread caller([&] {
        std::unique_lock<std::mutex> l(seen_.mu);
        seen_.cv.wait(l, [&] { return seen_.has(pending); });
        // Has to come before the release: free_txn locks the same mutex, and this thread would
        // wait for itself.
        l.unlock();
        hv_journal_release(u, pending, 0);
    });
    ctx_->hvt_logs[0] = u;
    ctx_->hvt_logs[1] = c;
    hv_do_deinit();
    caller.join();
    EXPECT_EQ(hvj_gjctx, nullptr);
    EXPECT_EQ(hv_gctx, nullptr);
    journals_.clear();
    // The one released before the shut-down and the one the drain had to write first.
    EXPECT_EQ(seen_.nfreed, 2u);
}

// A busy journal whose last buffer fails while the shut-down drains it is
// left in place, disabled, instead of being waited for without end.
TEST_F(JournalCoreTest, ShutDownLeavesAJournalThatFailsWhileDraining)
{
    hvtest::LogCapture cap;
    hv_journal_t *u = start("ulog", true, 64);
    hv_journal_t *c = start("clog", false, 64);
    write(c, "/never-durable");
    // The only buffer with anything in it belongs to the cloud log, so the first write of the
    // drain is the one that fails.
    ov_fault_fail(OV_FAULT_WRITE, 1, EIO);
    hv_journaling_system_deinit();
    EXPECT_EQ(hvj_gjctx, nullptr);
    // The user log drained cleanly and was freed. The cloud log stays listed, as TearDown still
    // has to free it.
    journals_.erase(std::find(journals_.begin(), journals_.end(), u));
    {
        ov::ReadGuard g(&c->joe_statelk);
        EXPECT_EQ(c->joe_state, (ov_u32)HV_JSTATE_DISABLED);
    }
    EXPECT_NE(cap.text().find("Disabled the journal clog"), std::string::npos) << cap.text();
    // The transaction never became durable, so nobody released it and its reference remains. A
    // shut-down that waited for zero would not return.
    EXPECT_EQ(c->joe_refcnt.load(), 1u);
}

}  // namespace
