// The journal writer against real files: open and start, reservations,
// records read back byte for byte against the independent image writer,
// the wrap at the end of the file, durability and concurrency.
#include "hv_jwrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hv_ctx.h"
#include "hv_jimage.h"
#include "hv_jtest_util.h"
#include "hv_jlr.h"
#include "hv_logcapture.h"
#include "hv_testutil.h"
#include "ov_fault.h"

namespace {

using hvjtest::left_of;
using hvjtest::make_cfg;
using hvjtest::path_payload;
using hvjtest::run_fmtlog;
using hvjtest::S;
// Neither 0 nor 0xdeadbeef, the two other generations the replay test deals with, so a header that
// holds 77 must have taken it from the engine context.
constexpr ov_u64 kHvgen = 77;

// A logdone callback that only empties the queue it is given. It frees nothing, because the
// transactions in it belong to the fixture's `txns_` and are released in TearDown.
void take_all(hv_journal_t *, hv_txnq_t *q, int)
{
    while (hv_txnq_dequeue(q, 0) != nullptr) {
    }
}

// Reads through a descriptor of its own, so a test sees what has reached the file and not the copy
// in `joe_hdr`. If the file can't be read in full, the test gets a failure and the zeroed header.
hv_jhdr_t read_hdr(const std::string &path)
{
    hv_jhdr_t h{};
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, &h, sizeof(h), 0), (ssize_t)sizeof(h));
    close(fd);
    return h;
}

// Sends the current buffer to disk on this thread.
void flush_current(hv_journal_t *j)
{
    // Success leaves `joe_curlk` held. The empty path below has to unlock it, while the other path
    // goes into hv_jbuf_schedule_io with the lock held and does not unlock afterwards. A failed
    // ASSERT here leaves only this helper; the calling test runs on.
    ASSERT_EQ(hv_journal_get_curjb(j, 0), 0);
    if (j->joe_curjb->jb_len == 0) {
        ov_unlock(&j->joe_curlk);
        return;
    }
    hv_jbuf_schedule_io(j, 1);
}

// Waits until every buffer handed to I/O has an outcome.
void wait_written(hv_journal_t *j)
{
    // Polls up to 20000 times with a sleep of 1 ms, so it gives up after 20 seconds at the
    // earliest. The list lock is dropped before each sleep to let the I/O side set the flags. An
    // empty list counts as done, and so does a failed buffer: a caller that needs the data on disk
    // must still check the bytes.
    for (int i = 0; i < 20000; i++) {
        bool done = true;
        {
            ov::LockGuard g(&j->joe_actlk);
            for (hv_jbuf_t &jb : j->joe_actjbq)
                if (!(jb.jb_flags & (HV_JB_WRITTEN | HV_JB_FAILED)))
                    done = false;
        }
        if (done)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "buffers not written";
}

// Owns what a test makes: journals, transactions and payload buffers are noted in the vectors
// below as the helpers create them, and TearDown releases them in a fixed order. Objects made
// without the helpers have to be added to the vectors by the test itself, as the concurrency test
// does with its transactions.
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx_ = hvjtest::start_engine(kHvgen);
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(hv_jctx_create(S), 0);
    }
    void TearDown() override
    {
        // The context's pools go first: their cleanup workers use the journals.
        hv_jctx_destroy();
        for (hv_journal_t *j : journals_)
            hv_journal_do_deinit(j);
        // A written record's payload belongs to its transaction.
        std::set<ov_u8 *> adopted;
        // The pointers have to be gathered before the next loop deinitialises the transactions
        // they are read from. A payload found here goes with its transaction. One that no
        // transaction took, for instance because the add was refused, is freed below, so no buffer
        // is freed twice.
        for (hv_txn_t *t : txns_)
            adopted.insert(t->tx_logdata);
        for (hv_txn_t *t : txns_)
            hv_txn_deinit(t);
        for (ov_u8 *p : payloads_)
            if (!adopted.count(p))
                free(p);
        hv_ctx_free();
        ov_fault_reset();
        ov_deinit_tpool(OV_TP_DRAIN);
    }

    std::string path(const char *name) const { return dir_ / name; }

    // Frees every journal and starts over with a new context.
    void reset_ctx()
    {
        // Same order as in TearDown, pools before journals. Transactions and payloads stay in
        // their vectors until TearDown, so after this call their `tx_joe` must no longer be
        // followed. The files stay on disk too; a test that wants a new one has to unlink it.
        hv_jctx_destroy();
        for (hv_journal_t *j : journals_)
            hv_journal_do_deinit(j);
        journals_.clear();
        ASSERT_EQ(hv_jctx_create(S), 0);
    }

    // `replay` is a local copy whose address goes to hv_journal_init, so a change made there does
    // not reach the caller. The journal comes back opened but not started; until hv_journal_start
    // has run, reservations on it give EIO.
    hv_journal_t *open_journal(const char *name, const hv_jcfg_t &cfg, int replay)
    {
        int fd = open(path(name).c_str(), O_RDWR | O_CREAT, 0644);
        EXPECT_GE(fd, 0);
        int err = 0;
        hv_journal_t *j = hv_journal_init(fd, S, &cfg, &replay, &err);
        EXPECT_NE(j, nullptr) << err;
        if (j != nullptr)
            journals_.push_back(j);
        return j;
    }

    // Opens without replay and starts with last id 1, so the first record added gets id 2.
    // `replayleft` is the number of sectors held back for replay; with the default 0 the whole
    // budget is open to reservations. The header flags are those of a user log even when `cfg`
    // describes a cloud log.
    hv_journal_t *fresh(const char *name, const hv_jcfg_t &cfg, ov_size replayleft = 0)
    {
        hv_journal_t *j = open_journal(name, cfg, 0);
        hv_joestart_t js{};
        js.js_lastid = js.js_lastoid = 1;
        js.js_replayleft = replayleft;
        js.js_txhflags = HV_TXN_ULOG_HEAD;
        hv_journal_start(j, nullptr, &js);
        return j;
    }

    // Appends to `txns_` without a lock, so it is for the test's own thread only.
    hv_txn_t *txn()
    {
        hv_txn_t *t = hv_txn_init(nullptr, nullptr);
        txns_.push_back(t);
        return t;
    }

    // The buffer comes from malloc because TearDown may release it with free. It is noted in
    // `payloads_` before any journal sees it, so it is not lost when the add fails.
    ov_u8 *copy(const std::vector<ov_u8> &b)
    {
        ov_u8 *p = static_cast<ov_u8 *>(malloc(b.size()));
        memcpy(p, b.data(), b.size());
        payloads_.push_back(p);
        return p;
    }

    // Reserves and adds one record of `payload`, laid as the format says.
    ov_u64 add(hv_journal_t *j, const std::vector<ov_u8> &payload)
    {
        // H is the size of the type header at the front of the payload, 0 for a payload without
        // one. Continuation sectors repeat that header, so k * H bytes are reserved on top of the
        // payload. A rename of 448 + 7200 bytes shows why: 7648 bytes would fit two sectors of
        // 4044, but one repeated header makes it 8096, over the 8088 they hold, and a third sector
        // is needed.
        ov_size H = hvjimage::typhdr_size_of(payload);
        ov_u32 k = H == 0 ? 0 : hv_log_calc_ntyphdr(payload.size() - H, H, S);
        hv_txn_t *t = txn();
        int rc = hv_journal_reserve(j, t, payload.size(), (ov_size)k * H, 0);
        // HV_JOURNAL_LOWSPACE is a success with a warning: the sectors have been taken, and the
        // record can be added as after 0.
        EXPECT_TRUE(rc == 0 || rc == HV_JOURNAL_LOWSPACE) << rc;
        ov_u64 id = 0;
        EXPECT_EQ(hv_journal_add(j, t, copy(payload), &id, k, H), 0);
        return id;
    }

    hvtest::TempDir dir_;
    hv_ctx_t *ctx_ = nullptr;
    std::vector<hv_journal_t *> journals_;
    std::vector<hv_txn_t *> txns_;
    // Holds adopted buffers as well as the ones no transaction took; TearDown tells them apart.
    std::vector<ov_u8 *> payloads_;
};

// The dump program's standard output for `args`.

// ---- open and start ----

TEST_F(JournalTest, NewUserLogIsZeroFilledAndStartsAtGenerationOne)
{
    hvtest::LogCapture cap;
    hv_jcfg_t cfg = make_cfg(true, HV_ULOG_DEFAULT_LEN);
    hv_journal_t *j = open_journal("ulog", cfg, 0);
    ASSERT_NE(j, nullptr);
    std::vector<ov_u8> before = hvjtest::read_bytes(path("ulog"));
    ASSERT_EQ(before.size(), HV_ULOG_DEFAULT_LEN);
    // Opening only sizes and zeroes the file. The header is written by hv_journal_start, which is
    // why it is read back only after that call.
    EXPECT_EQ(std::count(before.begin(), before.end(), 0), (long)before.size());

    hv_joestart_t js{};
    js.js_lastid = js.js_lastoid = 1;
    js.js_txhflags = HV_TXN_ULOG_HEAD;
    hv_journal_start(j, nullptr, &js);
    hv_jhdr_t h = read_hdr(path("ulog"));
    EXPECT_EQ(h.hdr_magic, HV_ULOG_HDR_MAGIC);
    EXPECT_EQ(h.hdr_rmagic, HV_ULOG_REC_MAGIC);
    EXPECT_EQ(h.hdr_len, HV_ULOG_DEFAULT_LEN);
    EXPECT_EQ(h.hdr_gen, 1u);
    // The first id to be given out, one past `js_lastid`.
    EXPECT_EQ(h.hdr_itxid, 2u);
    EXPECT_EQ(h.hdr_ver, 5);
    EXPECT_EQ(h.hdr_hvgen, kHvgen);
    EXPECT_EQ(j->joe_yrid, 1u);
    // No record has been released yet, so there is no offset to name; -1 keeps this apart from
    // offset 0, which is a valid place for a record.
    EXPECT_EQ(j->joe_yroff, -1);
    EXPECT_EQ(j->joe_txhflags, (ov_u32)HV_TXN_ULOG_HEAD);
    // Of the 256 sectors one is the header and 32 are kept for DONE records, which leaves 223.
    EXPECT_NE(cap.text().find("Starting ulog gen: 1 hvgen: 77 itxid: 2 left: 223"),
              std::string::npos)
        << cap.text();
    EXPECT_EQ(add(j, path_payload("/a")), 2u);
}

// In all three cases an eighth of the sectors is set aside for DONE records and one sector is the
// header; the rest is open to reservations. With 8 sectors that is 8 - 1 - 1 = 6, with the cloud
// log's 32768 it is 32768 - 4096 - 1 = 28671.
TEST_F(JournalTest, BudgetsFollowTheFileLength)
{
    struct Case {
        bool ulog;
        ov_size len;
        ov_size done, max;
        ov_u32 vcnt;
    } cases[] = {
        {true, HV_ULOG_DEFAULT_LEN, 32, 223, 22},
        {false, HV_CLOG_DEFAULT_LEN, 4096, 28671, 64},
        {true, 8 * S, 1, 6, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        hv_journal_t *j = fresh(c.ulog ? "ulog" : "clog", make_cfg(c.ulog, c.len));
        EXPECT_EQ(j->joe_maxdoneleft, c.done);
        EXPECT_EQ(j->joe_doneleft.load(), c.done);
        EXPECT_EQ(j->joe_maxleft, c.max);
        EXPECT_EQ(left_of(j), c.max);
        EXPECT_EQ(j->joe_maxvcnt, c.vcnt);
        // A global and not a field of the journal: it takes the budget of the journal started
        // last, whether that is a user log or a cloud log.
        EXPECT_EQ(hv_clog_max_donelag.load(), (ov_u32)c.max);
        reset_ctx();
        // The third case is a user log again, of 8 sectors where the first had 256, so the old
        // file must be gone before it is opened.
        unlink(path(c.ulog ? "ulog" : "clog").c_str());
    }
}

TEST_F(JournalTest, ReplayKeepsVersionFourAndRecreatesVersionThree)
{
    struct Case {
        ov_u16 ver;
        // Version 3 is thrown away, so the start counts from generation 1. Version 4 is kept, and
        // the start raises the saved generation 7 to 8.
        ov_u32 want_gen;
        bool zeroed;
    } cases[] = {{3, 1, true}, {4, 8, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ver);
        hvjimage::Journal img(HV_JOURNAL_TYPE_ULOG, 64);
        img.append(path_payload("/old"));
        img.header().hdr_ver = c.ver;
        img.header().hdr_gen = 7;
        img.header().hdr_itxid = 40;
        img.header().hdr_hvgen = 0xdeadbeef;  // ignored in a version-4 header
        ASSERT_EQ(img.save(path("ulog")), 0);
        hv_journal_t *j = open_journal("ulog", make_cfg(true, 64 * S), 1);
        ASSERT_NE(j, nullptr);
        // After the open and before the start: a recreated journal already carries the engine's
        // generation, while a kept version 4 header reads as 0 whatever its bytes held.
        EXPECT_EQ(j->joe_hdr.hdr_hvgen, c.zeroed ? kHvgen : 0u);
        std::vector<ov_u8> data = hvjtest::read_bytes(path("ulog"));
        // The sector after the header held the "/old" record, so its content shows whether the
        // open wiped the records or left them.
        bool zero =
            std::all_of(data.begin() + S, data.begin() + 2 * S, [](ov_u8 b) { return b == 0; });
        EXPECT_EQ(zero, c.zeroed);
        hv_joestart_t js{};
        js.js_lastid = js.js_lastoid = 1;
        hv_journal_start(j, nullptr, &js);
        hv_jhdr_t h = read_hdr(path("ulog"));
        EXPECT_EQ(h.hdr_ver, 5);
        EXPECT_EQ(h.hdr_gen, c.want_gen);
        EXPECT_EQ(h.hdr_hvgen, kHvgen);
        reset_ctx();
    }
}

TEST_F(JournalTest, FileShorterThanItsHeaderIsCreatedAfresh)
{
    // A file cut off inside its header sector, even one holding a whole
    // header, was never started: replay asked or not, it is made anew.
    hvjimage::Journal img(HV_JOURNAL_TYPE_ULOG, 64);
    const hvjimage::Bytes &b = img.image();
    int fd = open(path("ulog").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(write(fd, b.data(), 100), 100);
    close(fd);
    // The configured length of 100 bytes is rounded up to a whole sector, so the new journal is
    // 4096 bytes long and has room for the header alone.
    hv_journal_t *j = open_journal("ulog", make_cfg(true, 100), 1);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->joe_hdr.hdr_len, S);
    // Generation and first id stay 0 until the journal is started, which this test does not do.
    EXPECT_EQ(j->joe_hdr.hdr_gen, 0u);
    EXPECT_EQ(j->joe_hdr.hdr_itxid, 0u);
    std::vector<ov_u8> data = hvjtest::read_bytes(path("ulog"));
    ASSERT_EQ(data.size(), S);
    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](ov_u8 x) { return x == 0; }));
}

using JournalDeathTest = JournalTest;

// EXPECT_DEATH matches what the dying child process prints on stderr, so the log is pointed there
// inside the statement. This changes the child only; the test's own log stays where it was.
TEST_F(JournalDeathTest, BadInitialIdOrLengthIsFatal)
{
    hvjimage::Journal img(HV_JOURNAL_TYPE_ULOG, 64);
    img.header().hdr_itxid = 1;
    ASSERT_EQ(img.save(path("ulog")), 0);
    hv_jcfg_t cfg = make_cfg(true, 64 * S);
    EXPECT_DEATH(
        {
            ov_logfp = stderr;
            open_journal("ulog", cfg, 1);
        },
        "initial transaction-id 1 is less than HV_JOURNAL_INITIAL_TXID\\(2\\)");
    // The id is made valid again so that the length is the only thing wrong. In the message the
    // first number is the configured length, 128 * 4096, and the second is that of the saved file,
    // 64 * 4096.
    img.header().hdr_itxid = 2;
    ASSERT_EQ(img.save(path("ulog")), 0);
    cfg.jcfg_len = 128 * S;
    EXPECT_DEATH(
        {
            ov_logfp = stderr;
            open_journal("ulog", cfg, 1);
        },
        "ulog has different size 524288, expected size 262144");
}

TEST_F(JournalTest, ResumedCloudLogKeepsReplayedSectors)
{
    hv_journal_t *j = open_journal("clog", make_cfg(false, HV_CLOG_DEFAULT_LEN), 0);
    // make_cfg gives no callbacks, so one is set before the start; the queue of replayed
    // transactions is expected to be empty afterwards.
    j->joe_logdone = take_all;
    j->joe_hdr.hdr_gen = 3;  // as a replayed file's header holds them
    j->joe_hdr.hdr_itxid = 2;
    hv_txnq_t *q = hv_txnq_alloc_queue("REPLAYQ");
    ov_u32 ns[] = {1, 2, 1};
    ov_u64 id = 10;
    // The three records take sectors 4, 5 to 6, and 7, counted from the start of the record area,
    // so writing goes on at 8 * S, the value `js_noff` has below. These figures have to be changed
    // together.
    ov_off off = 4 * S;  // after the record the last DONE released
    for (ov_u32 n : ns) {
        hv_txn_t *t = txn();
        t->tx_id = id++;
        t->tx_nsect = n;
        t->tx_joe = j;
        t->tx_off = t->tx_voff = off;
        off += (ov_off)n * S;
        j->joe_txns.push_back(t);
        hv_txnq_enqueue(q, t, 0);
    }
    hv_log_dhdr_t d{};
    d.d_txid = 9;
    d.d_otxid = 5;
    d.d_off = 3 * S;
    hv_log_phdr_t p{};
    p.ph_txid = 11;
    p.ph_otxid = 6;
    hv_joestart_t js{};
    js.js_lastdone = &d;
    js.js_lastpdone = &p;
    js.js_lastid = 12;
    js.js_lastoid = 7;
    js.js_noff = 8 * S;
    js.js_txhflags = HV_TXN_CLOG_HEAD;
    hv_journal_start(j, q, &js);
    // Four sectors for the records themselves (1 + 2 + 1) and one more for each of the three
    // transactions.
    EXPECT_EQ(left_of(j), j->joe_maxleft - 4 - 3);
    {
        // On the circle: from the released record to where writing goes on,
        // and for each replayed transaction its PUSHDONE and DONE records.
        ov::LockGuard g(&j->joe_txlk);
        EXPECT_EQ(j->joe_ptail, (ov_off)(3 * S));
        // Sectors 3 to 7 make 5, and two more records for each of the three transactions make 6,
        // so 11 sectors are in use.
        EXPECT_EQ(j->joe_pused, 8u - 3 + 2 * 3);
    }
    // One reference for each replayed transaction.
    EXPECT_EQ(j->joe_refcnt.load(), 3u);
    EXPECT_EQ(j->joe_yrid, 9u);
    EXPECT_EQ(j->joe_ycid, 11u);
    EXPECT_EQ(j->joe_yroff, (ov_soff)(3 * S));
    EXPECT_EQ(q->txq_cnt, 0u);
    EXPECT_EQ(j->joe_hdr.hdr_gen, 3u);  // kept as read
    EXPECT_EQ(read_hdr(path("clog")).hdr_gen, 3u);
    // The replayed transactions had ids 10 to 12, and `js_lastid` 12 makes the next one 13.
    EXPECT_EQ(add(j, path_payload("/n")), 13u);
    hv_txnq_deinit_queue(q, 1);
}

// ---- reservations ----

TEST_F(JournalTest, ReservationsCountSectors)
{
    hv_journal_t *j = fresh("ulog", make_cfg(true, HV_ULOG_DEFAULT_LEN));
    struct Case {
        ov_size payload;
        int extra;
        ov_u32 nsect;
        ov_size taken;
    } cases[] = {
        {3000, 0, 1, 1}, {3000, 1, 1, 2}, {4100, 0, 2, 2}, {4044, 0, 1, 1}, {4045, 0, 2, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        ov_size before = left_of(j);
        hv_txn_t *t = txn();
        ASSERT_EQ(hv_journal_reserve(j, t, c.payload, 0, c.extra), 0);
        EXPECT_EQ(t->tx_nsect, c.nsect);
        EXPECT_EQ(t->tx_loglen, c.payload);
        EXPECT_EQ(t->tx_joe, j);
        EXPECT_EQ(before - left_of(j), c.taken);
        EXPECT_EQ((t->tx_flags & HV_TXN_EXTRASECT) != 0, c.extra != 0);
        // Gives back the record's sectors and the extra one in a single call, so the count returns
        // to where the round began.
        hv_journal_dereserve(t);
        EXPECT_EQ(left_of(j), before);
    }
    EXPECT_EQ(j->joe_refcnt.load(), 0u);
}

TEST_F(JournalTest, ReservationRefusalsAndLowSpace)
{
    hv_journal_t *j = fresh("ulog", make_cfg(true, HV_ULOG_DEFAULT_LEN));
    // Under a quarter (64 of 256 sectors) left: 61441, sectors kept.
    int rc = 0;
    // Takes 7 sectors a time from 223. After 22 rounds 69 are left, still a quarter of the file or
    // more; the 23rd leaves 62 and is the first to report low space. The assertion in the loop
    // holds for that round too, so the sectors are taken in spite of the nonzero result.
    while (rc == 0) {
        ov_size before = left_of(j);
        rc = hv_journal_reserve(j, txn(), 7 * 4044, 0, 0);
        EXPECT_EQ(before - left_of(j), 7u);
    }
    EXPECT_EQ(rc, HV_JOURNAL_LOWSPACE);
    EXPECT_LT(left_of(j), 64u);
    EXPECT_GE(left_of(j) + 7, 64u);

    EXPECT_EQ(hv_journal_reserve(j, txn(), 0, 0, 0), EINVAL);
    EXPECT_EQ(hv_journal_reserve(j, txn(), 8 * 4044, 0, 1), EINVAL);  // 9 sectors with the extra
    // Eight sectors are the most one reservation may take, the extra one included. One byte more,
    // as in the next call, needs a ninth and is refused outright, whereas this one succeeds with
    // the low space warning.
    EXPECT_EQ(hv_journal_reserve(j, txn(), 8 * 4044, 0, 0), HV_JOURNAL_LOWSPACE);
    EXPECT_EQ(hv_journal_reserve(j, txn(), 8 * 4044 + 1, 0, 0), EINVAL);

    hv_journal_t *i = open_journal("clog", make_cfg(false, 8 * S), 0);
    EXPECT_EQ(hv_journal_reserve(i, txn(), 100, 0, 0), EIO);  // not started
}

TEST_F(JournalTest, CloudLogReplayReserveLimitsReservations)
{
    hv_journal_t *j = fresh("clog", make_cfg(false, HV_ULOG_DEFAULT_LEN), 220);
    ASSERT_EQ(left_of(j), 223u);
    // 223 sectors are left and 220 are held for replay, so 3 can be had. Four are refused and
    // nothing is taken; two plus the extra one fit exactly, and after that not even one sector is
    // free.
    EXPECT_EQ(hv_journal_reserve(j, txn(), 4 * 4044, 0, 0), EBUSY);
    EXPECT_EQ(left_of(j), 223u);
    EXPECT_EQ(hv_journal_reserve(j, txn(), 2 * 4044, 0, 1), 0);
    EXPECT_EQ(left_of(j), 220u);
    EXPECT_EQ(hv_journal_reserve(j, txn(), 1, 0, 0), EBUSY);
}

TEST_F(JournalTest, GivingSectorsBack)
{
    hv_journal_t *j = fresh("ulog", make_cfg(true, HV_ULOG_DEFAULT_LEN));
    hv_txn_t *t = txn();
    ASSERT_EQ(hv_journal_reserve(j, t, 5000, 0, 1), 0);
    EXPECT_EQ(left_of(j), 220u);
    hv_journal_dereserve_extra(t);
    // The second call must change nothing. 5000 bytes took two sectors and an extra one, 223 - 3 =
    // 220, and only the extra one comes back, which gives 221.
    hv_journal_dereserve_extra(t);
    EXPECT_EQ(left_of(j), 221u);
    hv_txn_t *u = txn();
    ASSERT_EQ(hv_journal_reserve(j, u, 100, 0, 1), 0);
    EXPECT_EQ(left_of(j), 219u);
    {
        ov::WriteGuard g(&j->joe_statelk);
        // Once the journal is inactive, giving back has no effect on the budget, the transaction
        // or the reference count, and new reservations and adds end in EIO. The two references
        // that remain are those of `t`, which returned only its extra sector, and `u`.
        j->joe_state = HV_JSTATE_INACTIVE;
    }
    hv_journal_dereserve(u);
    hv_journal_dereserve_extra(u);
    EXPECT_EQ(left_of(j), 219u);
    EXPECT_EQ(u->tx_nsect, 1u);
    EXPECT_EQ(j->joe_refcnt.load(), 2u);
    EXPECT_EQ(hv_journal_reserve(j, txn(), 100, 0, 0), EIO);
    // The refused payload is still listed in `payloads_`, so TearDown takes care of it.
    EXPECT_EQ(hv_journal_add(j, u, copy({1, 2, 3}), nullptr, 0, 0), EIO);
}

// ---- round trip against the image writer ----

std::vector<hvjimage::Op> every_op()
{
    std::vector<hvjimage::Op> ops;
    // Walks the type numbers and keeps the operation types, then makes a short and a long record
    // for each version that has a layout. New types or versions are therefore covered as soon as
    // the format functions know them.
    for (ov_u32 type = 1; type <= HV_LOG_TYPE_MAX; type++) {
        if (!hv_log_type_is_user(type))
            continue;
        for (ov_u32 v = 1; v <= hv_log_current_version(type); v++) {
            // Not every type starts at version 1: delta and vain uploads, for example, exist from
            // version 4 on, and the versions before have no header size.
            if (hv_log_typhdr_size(type, v) <= 0)
                continue;
            hvjimage::Op op;
            op.type = type;
            op.version = v;
            op.appname = "app";
            op.username = "user";
            op.userid = 1000 + type;
            op.fid = hvjimage::test_id(type * 10 + v);
            op.pfid = hvjimage::test_id(99);
            op.size = 4096 * type;
            op.path = "/dir/file-" + std::to_string(type) + "-" + std::to_string(v);
            op.dpath = "/dir/to-" + std::to_string(type);
            ops.push_back(op);
            // The same with paths long enough for continuation sectors.
            op.path = "/" + std::string(4500 + 10 * v, 'a' + (char)type);
            // The source path, at 4500 bytes and more, is already longer than the 4044 bytes one
            // sector can carry, so these records cannot fit in one sector.
            op.dpath = "/" + std::string(2000, 'z');
            ops.push_back(op);
        }
    }
    return ops;
}

TEST_F(JournalTest, RecordsMatchTheImageWriterByteForByte)
{
    constexpr ov_u64 kSectors = 256;
    hv_journal_t *j = fresh("ulog", make_cfg(true, kSectors * S));
    hvjimage::Journal img(HV_JOURNAL_TYPE_ULOG, kSectors);
    // Sector 0 is compared too, so the image needs the same generation in its header as the engine
    // writes.
    img.header().hdr_hvgen = kHvgen;
    std::vector<hvjimage::Op> ops = every_op();
    // The largest record the engine makes: a rename with two 4999-byte paths.
    hvjimage::Op big;
    big.type = HV_LOG_RENAME_FILE;
    // 4997 letters, the slash and the closing NUL make 4999 bytes. Two such paths are 9998 bytes;
    // beside a 448-byte header a sector has room for 3596 of them, hence three sectors.
    big.path = "/" + std::string(4997, 'p');
    big.dpath = "/" + std::string(4997, 'q');
    ops.push_back(big);
    ASSERT_EQ(hvjimage::sector_count(hvjimage::op_payload(big)), 3u);
    ov_u32 multi = 0;
    for (const hvjimage::Op &op : ops) {
        std::vector<ov_u8> payload = hvjimage::op_payload(op);
        multi += hvjimage::sector_count(payload) > 1;
        // Both writers get the same payloads in the same order, so ids and offsets have to agree
        // as well as contents.
        hvjimage::Placed p = img.append(payload);
        EXPECT_EQ(add(j, payload), p.txid);
    }
    // Guards the test itself: without enough records of several sectors the comparison would say
    // little about continuation sectors.
    EXPECT_GT(multi, 5u);
    flush_current(j);
    // Looks at all buffers on the active list, not just the one flushed here, so the file is not
    // read while an earlier buffer is still on its way.
    wait_written(j);
    std::vector<ov_u8> got = hvjtest::read_bytes(path("ulog"));
    const hvjimage::Bytes &want = img.image();
    ASSERT_EQ(got.size(), want.size());
    for (ov_u64 s = 0; s < kSectors; s++)
        ASSERT_EQ(memcmp(got.data() + s * S, want.data() + s * S, S), 0) << "sector " << s;

    // And the reader walks the engine's file record by record.
    hv_jlogread_t *r = hvj_open(path("ulog").c_str(), HV_JOURNAL_TYPE_ULOG);
    ASSERT_NE(r, nullptr);
    hv_jlogiter_t *it = hvj_iter_open(r, HVJ_ITER_TX_LOGICAL, 0);
    ASSERT_NE(it, nullptr);
    ov_u64 want_id = 2, n = 0;
    while (hv_jrechdr_t *rec = hvj_iter_next(it)) {
        EXPECT_EQ(rec->rhdr_txid, want_id++);
        n++;
    }
    // The iterator returns null both at the end of the log and on an error; only `hvj_errno` tells
    // the two apart.
    EXPECT_EQ(hvj_errno, 0);
    EXPECT_EQ(n, ops.size());
    hvj_iter_close(it);
    hvj_close(r);

    // The dump program prints the same for both files, in every walk.
    ASSERT_EQ(mkdir(path("img").c_str(), 0700), 0);
    ASSERT_EQ(img.save(path("img") + "/ulog"), 0);
    for (std::vector<std::string> opts : {std::vector<std::string>{"-r"}, {}, {"-j", "0"}}) {
        std::vector<std::string> a = opts, b = opts;
        a.insert(a.end(), {"-l", path("ulog")});
        b.insert(b.end(), {"-l", path("img") + "/ulog"});
        std::string out_a = run_fmtlog(a, path("a.out")), out_b = run_fmtlog(b, path("b.out"));
        // Two empty outputs would also be equal, so a minimum size is asked for first.
        EXPECT_GT(out_a.size(), 1000u);
        EXPECT_EQ(out_a, out_b);
    }
}

TEST_F(JournalTest, FiveSectorRecordIsTooBigForTheReader)
{
    hv_journal_t *j = fresh("ulog", make_cfg(true, 64 * S));
    hvjimage::Journal img(HV_JOURNAL_TYPE_ULOG, 64);
    img.header().hdr_hvgen = kHvgen;
    hvjimage::Op op;
    op.type = HV_LOG_UPLOAD_FILE;
    // With the slash and the NUL the path has 17002 bytes. A sector holds 3668 of them beside the
    // 376-byte upload header, so the record takes five.
    op.path = "/" + std::string(17000, 'x');
    std::vector<ov_u8> payload = hvjimage::op_payload(op);
    ASSERT_EQ(hvjimage::sector_count(payload), 5u);
    img.append(path_payload("/first"));
    img.append(payload);
    add(j, path_payload("/first"));
    add(j, payload);
    flush_current(j);
    wait_written(j);
    // The writer has no trouble with this record: its file equals the image. The limit is the
    // reader's, which gives the first record and then stops with HVJ_ETOOBIG.
    ASSERT_EQ(hvjtest::read_bytes(path("ulog")), img.image());

    hv_jlogread_t *r = hvj_open(path("ulog").c_str(), HV_JOURNAL_TYPE_ULOG);
    ASSERT_NE(r, nullptr);
    hv_jlogiter_t *it = hvj_iter_open(r, HVJ_ITER_TX_LOGICAL, 0);
    ASSERT_NE(it, nullptr);
    hv_jrechdr_t *rec = hvj_iter_next(it);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->rhdr_txid, 2u);
    EXPECT_EQ(hvj_iter_next(it), nullptr);
    EXPECT_EQ(hvj_errno, HVJ_ETOOBIG);
    hvj_iter_close(it);
    hvj_close(r);
}

// ---- the wrap and durability, through the support layer's fault seam ----

struct IoLog {
    // Calls on other descriptors are ignored, so I/O elsewhere in the process does not disturb the
    // counts.
    int fd = -1;
    std::mutex mu;
    std::vector<std::pair<ov_fault_kind, ov_size>> calls;  // before each call
    // One entry for each sync, taken before it runs: whether a buffer on the active list was
    // already marked written. Stays empty while `j` is null.
    std::vector<bool> written_at_sync;
    hv_journal_t *j = nullptr;
};

int record_io(const ov_fault_call_t *c, void *arg)
{
    IoLog *log = static_cast<IoLog *>(arg);
    // The hook is told of a call before and after it is made; only the first is recorded, or each
    // call would be counted twice. Returning 0 lets the call go ahead as usual.
    if (c->after || c->fd != log->fd)
        return 0;
    std::lock_guard<std::mutex> g(log->mu);
    log->calls.emplace_back(c->kind, c->len);
    if (c->kind == OV_FAULT_SYNC && log->j != nullptr) {
        bool any = false;
        ov::LockGuard g(&log->j->joe_actlk);
        for (hv_jbuf_t &jb : log->j->joe_actjbq)
            any |= (jb.jb_flags & HV_JB_WRITTEN) != 0;
        log->written_at_sync.push_back(any);
    }
    return 0;
}

// A cloud log resumed at logical offset `noff` with one replayed record.
hv_journal_t *resumed_at(JournalTest *, hv_journal_t *j, hv_txn_t *t, ov_off noff)
{
    // Lays out the sectors just before `noff`: the released record at noff - 2 * S and the
    // replayed one, id 2, at noff - S. The next record added gets id 3 and goes to `noff`. `t`
    // stays with the caller's fixture.
    hv_txnq_t *q = hv_txnq_alloc_queue("REPLAYQ");
    t->tx_id = 2;
    t->tx_nsect = 1;
    t->tx_joe = j;
    t->tx_off = t->tx_voff = noff - S;  // the record writing continues after
    j->joe_txns.push_back(t);
    hv_txnq_enqueue(q, t, 0);
    j->joe_logdone = take_all;
    j->joe_hdr.hdr_gen = 1;
    j->joe_hdr.hdr_itxid = 2;
    hv_log_dhdr_t d{};
    d.d_off = noff - 2 * S;
    hv_log_phdr_t p{};
    hv_joestart_t js{};
    js.js_lastdone = &d;
    js.js_lastpdone = &p;
    js.js_lastid = 2;
    js.js_noff = noff;
    hv_journal_start(j, q, &js);
    hv_txnq_deinit_queue(q, 1);
    return j;
}

TEST_F(JournalTest, BufferAtTheLastSectorWrapsInThreeWrites)
{
    constexpr ov_u64 kSectors = 64;
    hv_journal_t *j = open_journal("ulog", make_cfg(true, kSectors * S), 0);
    // Record offsets leave out the header sector, so 62 * S is byte 63 * S of the file, its last
    // sector. The first record fills it and the second has to wrap to S, just behind the header.
    resumed_at(this, j, txn(), (kSectors - 2) * S);  // file offset len - S
    std::vector<ov_u64> ids;
    for (int i = 0; i < 8; i++)
        ids.push_back(add(j, path_payload("/w" + std::to_string(i))));
    IoLog log;
    log.fd = j->joe_fd;
    // `log` is a local variable, so the callback has to be removed before the test ends. The calls
    // can be checked right after flush_current because it does the I/O on this thread.
    ov_fault_set_callback(record_io, &log);
    flush_current(j);
    ov_fault_set_callback(nullptr, nullptr);
    // One sector at the end of the file, the sector at S by itself, then the six remaining ones in
    // one go, 6 * 4096 = 24576, and a single sync for all of them. The log keeps lengths but no
    // offsets, so the placement is checked from the file below.
    ASSERT_EQ(log.calls.size(), 4u);
    EXPECT_EQ(log.calls[0], std::make_pair(OV_FAULT_WRITE, (ov_size)4096));
    EXPECT_EQ(log.calls[1], std::make_pair(OV_FAULT_WRITE, (ov_size)4096));
    EXPECT_EQ(log.calls[2], std::make_pair(OV_FAULT_WRITE, (ov_size)24576));
    EXPECT_EQ(log.calls[3].first, OV_FAULT_SYNC);
    std::vector<ov_u8> f = hvjtest::read_bytes(path("ulog"));
    auto id_at = [&](ov_off poff) {
        hv_jrechdr_t h;
        memcpy(&h, f.data() + poff, sizeof(h));
        return (ov_u64)h.rhdr_txid;
    };
    EXPECT_EQ(id_at(kSectors * S - S), ids[0]);
    EXPECT_EQ(id_at(S), ids[1]);
    for (int i = 2; i < 8; i++)
        EXPECT_EQ(id_at((ov_off)i * S), ids[i]);
}

TEST_F(JournalTest, BufferIsSyncedOnceBeforeItCountsAsWritten)
{
    hv_journal_t *j = fresh("ulog", make_cfg(true, 64 * S));
    for (int i = 0; i < 3; i++)
        add(j, path_payload("/d" + std::to_string(i)));
    IoLog log;
    log.fd = j->joe_fd;
    log.j = j;
    ov_fault_set_callback(record_io, &log);
    flush_current(j);
    ov_fault_set_callback(nullptr, nullptr);
    // Three records in one buffer: the sector at S alone, the rest, one sync.
    ASSERT_EQ(log.calls.size(), 3u);
    EXPECT_EQ(log.calls[0].first, OV_FAULT_WRITE);
    EXPECT_EQ(log.calls[1].first, OV_FAULT_WRITE);
    EXPECT_EQ(log.calls[2].first, OV_FAULT_SYNC);
    ASSERT_EQ(log.written_at_sync.size(), 1u);
    EXPECT_FALSE(log.written_at_sync[0]);
    // The cleanup worker then finds the buffer written and makes all three
    // durable at once.
    ASSERT_EQ(hv_journal_flush(j, 4, 1, nullptr), 0);
    ov::LockGuard g(&j->joe_txlk);
    EXPECT_EQ(j->joe_ydid, 4u);
    for (hv_txn_t &t : j->joe_txns)
        EXPECT_TRUE(t.tx_flags & HV_TXN_LOGDONE);
}

TEST_F(JournalTest, FailedWritesAndSyncsFailTheBuffer)
{
    struct Case {
        const char *name;
        void (*arm)();
        int err;
    } cases[] = {
        {"write fails", [] { ov_fault_fail(OV_FAULT_WRITE, 1, EIO); }, EIO},
        {"short write then fails",
         [] {
             // The second write stops after 1000 bytes, so the writer has to issue a third for the
             // rest, and that one fails. In the case after this, a write that moves 0 bytes must
             // end in EIO and not be repeated for ever.
             ov_fault_short(OV_FAULT_WRITE, 2, 1000);
             ov_fault_fail(OV_FAULT_WRITE, 3, ENOSPC);
         },
         ENOSPC},
        {"no progress", [] { ov_fault_short(OV_FAULT_WRITE, 2, 0); }, EIO},
        {"sync fails", [] { ov_fault_fail(OV_FAULT_SYNC, 1, EIO); }, EIO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hvtest::LogCapture cap;
        hv_journal_t *j = fresh("ulog", make_cfg(true, 64 * S));
        add(j, path_payload("/a"));
        add(j, path_payload("/b"));
        // Armed only now because the faults count calls from here on: the writes that create and
        // start the journal would otherwise use them up. The first write is then the sector at S
        // and the second the rest of the buffer.
        c.arm();
        flush_current(j);
        ov_fault_reset();
        {
            ov::LockGuard g(&j->joe_actlk);
            hv_jbuf_t *jb = j->joe_actjbq.front();
            ASSERT_NE(jb, nullptr);
            EXPECT_TRUE(jb->jb_flags & HV_JB_FAILED);
            // A buffer that failed must not be marked written as well, or its records would pass
            // for durable. This holds for a failed sync too, although the data was written by
            // then.
            EXPECT_FALSE(jb->jb_flags & HV_JB_WRITTEN);
            EXPECT_EQ(jb->jb_err, (ov_u32)c.err);
        }
        EXPECT_NE(cap.text().find("ulog Journal buffer flush at off: 4096 failed"),
                  std::string::npos)
            << cap.text();
        reset_ctx();
    }
}

// ---- concurrency ----

TEST_F(JournalTest, ConcurrentWritersGetConsecutiveIds)
{
    hv_journal_t *j = fresh("ulog", make_cfg(true, HV_ULOG_DEFAULT_LEN));
    // As many unreleased operations as the circle holds with the DONE record
    // each one's release may write.
    constexpr int kThreads = 4, kEach = 30;
    std::vector<std::vector<hv_txn_t *>> mine(kThreads);
    std::vector<std::vector<ov_u8 *>> bufs(kThreads);
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; t++) {
        th.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                std::vector<ov_u8> payload =
                    path_payload("/t" + std::to_string(t) + "/" + std::to_string(i));
                // Made directly and not with the fixture's helpers, since those append to shared
                // vectors without a lock. Each thread touches only its own entry of `mine` and
                // `bufs`.
                hv_txn_t *x = hv_txn_init(nullptr, nullptr);
                int rc = hv_journal_reserve(j, x, payload.size(), 0, 1);
                EXPECT_TRUE(rc == 0 || rc == HV_JOURNAL_LOWSPACE) << rc;
                ov_u8 *p = static_cast<ov_u8 *>(malloc(payload.size()));
                memcpy(p, payload.data(), payload.size());
                EXPECT_EQ(hv_journal_add(j, x, p, nullptr, 0, 0), 0);
                hv_journal_dereserve_extra(x);
                mine[t].push_back(x);
                bufs[t].push_back(p);
            }
        });
    }
    for (std::thread &t : th)
        t.join();
    flush_current(j);
    wait_written(j);
    std::vector<ov_u8> f = hvjtest::read_bytes(path("ulog"));
    std::map<ov_u64, hv_txn_t *> byid;
    for (int t = 0; t < kThreads; t++) {
        for (hv_txn_t *x : mine[t]) {
            byid[x->tx_id] = x;
            hv_jrechdr_t h;
            memcpy(&h, f.data() + hv_journal_loff2poff(x->tx_off, f.size(), S), sizeof(h));
            EXPECT_EQ(h.rhdr_txid, x->tx_id);
            // The 52 bytes skipped are the record header; the payload follows it. These payloads
            // are short, so one sector holds each in one piece.
            EXPECT_EQ(memcmp(f.data() + hv_journal_loff2poff(x->tx_off, f.size(), S) + 52,
                             x->tx_logdata, x->tx_loglen),
                      0);
            // From here on TearDown releases the transaction together with its payload.
            txns_.push_back(x);
        }
    }
    ASSERT_EQ(byid.size(), (size_t)(kThreads * kEach));
    EXPECT_EQ(byid.begin()->first, 2u);
    // Which thread gets which id is open, but 120 different ids from 2 to 121 leave no gap.
    EXPECT_EQ(byid.rbegin()->first, (ov_u64)(1 + kThreads * kEach));
    EXPECT_EQ(left_of(j), 223u - kThreads * kEach);
    {
        ov::LockGuard g(&j->joe_txlk);
        // The journal's list has to be in id order even though the threads raced to add to it.
        ov_u64 want = 2;
        for (hv_txn_t &x : j->joe_txns)
            EXPECT_EQ(x.tx_id, want++);
    }
    hv_jlogread_t *r = hvj_open(path("ulog").c_str(), HV_JOURNAL_TYPE_ULOG);
    ASSERT_NE(r, nullptr);
    hv_jlogiter_t *it = hvj_iter_open(r, HVJ_ITER_TX_LOGICAL, 0);
    ASSERT_NE(it, nullptr);
    ov_u64 want = 2;
    while (hv_jrechdr_t *rec = hvj_iter_next(it)) {
        ov_u64 id = rec->rhdr_txid;
        EXPECT_EQ(id, want++);
        // The reader gives the offset in the file, the transaction one without the header sector,
        // so they differ by S. That simple difference holds because 120 records do not wrap.
        EXPECT_EQ((ov_off)(r->jlr_rec_poff - S), byid[id]->tx_off);
    }
    EXPECT_EQ(want, (ov_u64)(2 + kThreads * kEach));
    hvj_iter_close(it);
    hvj_close(r);
}

}  // namespace
