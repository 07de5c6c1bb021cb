// The start-up replay's gather and build passes and its reflect driver, on
// journal files laid down by the image writer and opened as the journaling
// start-up opens them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hv_ctx.h"
#include "hv_jimage.h"
#include "hv_jtest_util.h"
#include "hv_logcapture.h"
#include "hv_replay.h"
#include "hv_testutil.h"
#include "hv_uclog.h"
#include "ov_fault.h"
#include "replay_test_util.h"

namespace {

using hvjimage::Journal;
using hvjimage::Op;
using hvjimage::Placed;
using hvjtest::S;
using hvreplaytest::op_in;
using hvreplaytest::ReplayFixture;

// Signed form of the sector size, for sums with the journal's signed offsets, where -1 means that
// there is no offset. A sector is 4096 bytes: the second data sector is physical offset 8192 and
// logical offset 4096, the header sector being the difference.
constexpr ov_s64 kS = (ov_s64)S;

bool has(const std::string &log, const std::string &what)
{
    return log.find(what) != std::string::npos;
}

// The transactions of a queue, in order.
std::vector<hv_txn_t *> txns_of(hv_txnq_t *q)
{
    std::vector<hv_txn_t *> v;
    ov::LockGuard g(&q->txq_lk);
    for (hv_txn_t &t : q->txq_head)
        v.push_back(&t);
    return v;
}

// Enough where a test asks which records a build picked and in what order. tx_oid keeps the id
// found in the user log even when the build gives the transaction a new tx_id.
std::vector<ov_u64> oids_of(hv_txnq_t *q)
{
    std::vector<ov_u64> v;
    for (hv_txn_t *t : txns_of(q))
        v.push_back(t->tx_oid);
    return v;
}

class ReplayTest : public ReplayFixture {};

// ---- gather ----

TEST_F(ReplayTest, FreshJournalsLeaveTheSummariesEmpty)
{
    // Both journals hold a real record, so an empty summary can come only from the zeroed
    // generation below and not from a lack of records.
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 48);
    u.add_op(op_in(1, "/a"));
    c.add_op(op_in(1, "/a"));
    u.header().hdr_gen = 0;
    c.header().hdr_gen = 0;
    open(u, c);
    hvtest::LogCapture cap;
    ASSERT_EQ(gather(), 0);
    EXPECT_TRUE(has(cap.text(), "ulog found a fresh journal, nothing to replay")) << cap.text();
    EXPECT_TRUE(has(cap.text(), "clog found a fresh journal, nothing to replay")) << cap.text();
    for (const hv_jdata_t *jd : {&ul(), &cl()}) {
        EXPECT_EQ(jd->jd_ytx_id, 0u);
        EXPECT_EQ(jd->jd_yutx_id, 0u);
        EXPECT_EQ(jd->jd_outx_id, 0u);
        EXPECT_EQ(jd->jd_cutx_id, 0u);
        // Offsets are reset to -1 and not to 0, because logical offset 0 is a real place: the
        // first data sector.
        EXPECT_EQ(jd->jd_ytx_off, -1);
        EXPECT_EQ(jd->jd_yutx_off, -1);
        EXPECT_EQ(jd->jd_outx_off, -1);
        // ASSERT and not EXPECT: one stale map would otherwise report a failure for each slot.
        for (ov_u64 i = 0; i < jd->jd_sectmapmax; i++)
            ASSERT_EQ(*(const ov_u8 *)&jd->jd_sectmap[i], 0) << i;
    }
    // The map gives a record's physical offset by its id, and -1 stands for an id with no record.
    for (ov_u64 i = 0; i < r_->jrc_txmapmax; i++)
        ASSERT_EQ(r_->jrc_txmap[i], -1) << i;
}

// A user log of 8 sectors has 7 data sectors: one lap is 7 sectors.
TEST_F(ReplayTest, WrapPointAndLogicalOffsets)
{
    const std::string three(9000, 'm');  // a path that makes a three-sector record
    // 9000 bytes of path exceed two sectors (8192) and stay below three (12288). The cases count
    // on exactly three, so a change of record layout stops the test here and not in a puzzling
    // offset mismatch.
    ASSERT_EQ(hvjimage::sector_count(hvjimage::op_payload(op_in(1, three))), 3u);
    struct Want {
        Placed oldest, youngest;
        // Bytes from the first data sector to the point where the newest lap stopped and the older
        // one goes on, or 0 when no record begins ahead of that point.
        ov_u64 waround;
        ov_u64 msr = 0;  // a multi-sector record that must count whole
    };
    struct Case {
        const char *what;
        std::function<Want(Journal &)> write;
    } cases[] = {
        {"never wrapped",
         [](Journal &u) {
             // The first id a journal hands out is 2, so these three are 2, 3 and 4.
             Placed a = u.add_op(op_in(1, "/a"));
             u.add_op(op_in(1, "/b"));
             Placed c = u.add_op(op_in(1, "/c"));
             return Want{a, c, 0};
         }},
        {"wrapped over two records",
         [](Journal &u) {
             std::vector<Placed> p;
             for (int i = 0; i < 9; i++)
                 p.push_back(u.add_op(op_in(1, "/f" + std::to_string(i))));
             // Nine one-sector records in seven data sectors: the eighth and ninth land on sectors
             // 0 and 1. The oldest survivor is p[2], id 4, at sector 2, which is why the wrap
             // point is 2 * S.
             return Want{p[2], p[8], 2 * S};  // ids 2..10; 2 and 3 overwritten
         }},
        {"a record that wraps into the first data sectors",
         [&](Journal &u) {
             std::vector<Placed> p;
             for (int i = 0; i < 6; i++)
                 p.push_back(u.add_op(op_in(1, "/f" + std::to_string(i))));
             Placed m = u.add_op(op_in(1, three));  // last data sector, then the first two
             // Sectors 0 and 1 were taken from p[0] and p[1], so p[2] is the oldest. The wrap
             // point is still 0, since those two sectors hold only the tail of the record and no
             // record starts there.
             return Want{p[2], m, 0, m.txid};
         }},
        {"newer records behind the wrapped record's end",
         [&](Journal &u) {
             std::vector<Placed> p;
             for (int i = 0; i < 6; i++)
                 p.push_back(u.add_op(op_in(1, "/f" + std::to_string(i))));
             Placed m = u.add_op(op_in(1, three));
             Placed n = u.add_op(op_in(1, "/n"));
             // The wrapped record ends in sector 1 and the newer one takes sector 2 from p[2].
             // That leaves p[3], at sector 3, as the oldest, and the wrap point moves to 3 * S.
             return Want{p[3], n, 3 * S, m.txid};
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Journal u(HV_JOURNAL_TYPE_ULOG, 8), cj(HV_JOURNAL_TYPE_CLOG, 24);
        Want w = c.write(u);
        open(u, cj);
        hvtest::LogCapture cap;
        ASSERT_EQ(gather(), 0);
        // In a wrapped record the scan meets the tail at the start of the file before it meets the
        // head in the last sector. That must not be taken for a torn write.
        EXPECT_FALSE(has(cap.text(), "partial")) << cap.text();
        EXPECT_EQ(ul().jd_waround_off, w.waround);
        EXPECT_EQ(ul().jd_outx_id, w.oldest.txid);
        EXPECT_EQ(ul().jd_outx_off, (ov_soff)w.oldest.loff);
        EXPECT_EQ(ul().jd_yutx_id, w.youngest.txid);
        EXPECT_EQ(ul().jd_yutx_off, (ov_soff)w.youngest.loff);
        EXPECT_EQ(ul().jd_ytx_id, w.youngest.txid);
        EXPECT_EQ(ul().jd_ytx_off, (ov_soff)w.youngest.loff);
        // The map holds the physical offset, whereas the summary's offsets compared above are
        // logical.
        EXPECT_EQ(hv_journal_replay_txmap_get(r_, w.youngest.txid), w.youngest.poff);
        if (w.msr != 0) {
            // All three sectors must be credited to the one id, though they lie at both ends of
            // the file.
            EXPECT_EQ(hv_journal_replay_txsectmap_getsect(&ul(), w.msr), 3u);
        }
        close();
    }
}

TEST_F(ReplayTest, ATornYoungestRecordLeavesTheSummary)
{
    const std::string three(9000, 't');
    hvtest::LogCapture cap;
    {
        SCOPED_TRACE("behind other records");
        Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 48);
        Placed a = u.add_op(op_in(1, "/a"));
        Placed b = u.add_op(op_in(1, "/b"));
        // Only the first of the three sectors reaches the journal. The ids are 2, 3 and, for this
        // torn record, 4, the number looked for in the warning.
        u.add_op(op_in(1, three), {.keep = 1});
        open(u, c);
        ASSERT_EQ(gather(), 0);
        EXPECT_TRUE(has(cap.text(), "WARNING") &&
                    has(cap.text(), "Found a partial Multi-Sector Record 4: 2. Restoring the "
                                    "saved journal data"))
            << cap.text();
        // The summary falls back to the record before the torn one. The youngest id of any kind
        // falls back as well, so id 4 counts as unused.
        EXPECT_EQ(ul().jd_yutx_id, b.txid);
        EXPECT_EQ(ul().jd_yutx_off, (ov_soff)b.loff);
        EXPECT_EQ(ul().jd_ytx_id, b.txid);
        EXPECT_EQ(ul().jd_ytx_off, (ov_soff)b.loff);
        EXPECT_EQ(ul().jd_outx_id, a.txid);
        close();
    }
    {
        SCOPED_TRACE("the only record");
        Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 48);
        // With no older record to fall back to, the summary must end up as it is for a fresh
        // journal: ids 0 and offsets -1.
        u.add_op(op_in(1, three), {.keep = 2});
        open(u, c);
        ASSERT_EQ(gather(), 0);
        EXPECT_TRUE(has(cap.text(), "Partial MSR 2 is the only record. Discarding it."))
            << cap.text();
        EXPECT_EQ(ul().jd_outx_id, 0u);
        EXPECT_EQ(ul().jd_yutx_id, 0u);
        EXPECT_EQ(ul().jd_ytx_id, 0u);
        EXPECT_EQ(ul().jd_ytx_off, -1);
        EXPECT_EQ(ul().jd_yutx_off, -1);
        EXPECT_EQ(ul().jd_outx_off, -1);
        close();
    }
    {
        // The sectors the torn record never reached hold the rest of an
        // older record of this generation, so the scan goes on to a DONE
        // record written after it.
        SCOPED_TRACE("a DONE record after it");
        Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 48);
        Placed a = u.add_op(op_in(1, "/a"));
        Placed b = u.add_op(op_in(1, "/b"));
        Placed t = u.add_op(op_in(1, three), {.keep = 1});
        // Sectors 1 and 2 of the torn record get headers of the current generation but of id 99.
        // They keep the scan going and yet cannot complete record 4, whose id they do not carry.
        for (int i = 1; i < 3; i++) {
            hv_jrechdr_t h{};
            h.rhdr_magic = HV_ULOG_REC_MAGIC;
            h.rhdr_txid = 99;
            h.rhdr_gen = 1;
            h.rhdr_seq = (ov_u8)i;
            h.rhdr_lseq = 2;
            memcpy(u.sector(t.sectors[i]).data(), &h, sizeof(h));
        }
        // Ids are now 2 (a), 3 (b), 4 (torn) and 5 (this record). The youngest user record has to
        // drop back from 4 to 3 while the youngest id overall stays 5, so the two must be tracked
        // apart.
        Placed d = u.add_done(a);
        open(u, c);
        ASSERT_EQ(gather(), 0);
        EXPECT_EQ(ul().jd_cutx_id, a.txid);
        EXPECT_EQ(ul().jd_cutx_off, (ov_soff)a.loff);
        EXPECT_EQ(ul().jd_yutx_id, b.txid);
        EXPECT_EQ(ul().jd_ydtx_id, d.txid);
        // The DONE record is on disk: its id is never handed out again.
        EXPECT_EQ(ul().jd_ytx_id, d.txid);
        EXPECT_EQ(ul().jd_ytx_off, (ov_soff)d.loff);
        close();
    }
}

TEST_F(ReplayTest, SectorMapUndoneTransactionsAndTheUnpushedCount)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 48);
    Placed a = u.add_op(op_in(1, "/a"));
    Placed b = u.add_op(op_in(1, std::string(5000, 'b')));  // two sectors
    Placed d = u.add_op(op_in(1, "/d"));
    hvjimage::Undo un;
    // The undo names b as its target and is a record in its own right, with its own place between
    // d and e.
    un.otxid = b.txid;
    u.add_undo(un);
    Placed e = u.add_op(op_in(1, "/e"));
    open(u, c);
    ASSERT_EQ(gather(), 0);
    const hv_jrecinfo_t *ri = hv_jdata_slot(&ul(), b.txid);
    // The undo clears b's sector count, so b's two sectors no longer count towards the replay, and
    // takes away its unpushed mark. ri_utx is what tells this slot from one that never held a
    // record.
    EXPECT_EQ(ri->ri_nsect, 0u);
    EXPECT_EQ(ri->ri_unpushed, 0u);
    EXPECT_EQ(ri->ri_utx, 1u);
    for (ov_u64 id : {a.txid, d.txid, e.txid}) {
        EXPECT_EQ(hv_journal_replay_txsectmap_getsect(&ul(), id), 1u) << id;
        EXPECT_EQ(hv_jdata_slot(&ul(), id)->ri_unpushed, 1u) << id;
    }
    EXPECT_EQ(ul().jd_yutx_id, e.txid);
    // Three slots carry the unpushed mark, yet the count is 2, because the youngest user
    // transaction is left out of it.
    EXPECT_EQ(hv_journal_replay_get_unpushed(&ul()), 2);  // a and d; never the youngest

    // The build drops the undone transaction before it numbers the others.
    r_->jrc_txid = 40;
    // Starting values that differ from the ids and offsets in the journal, so that a build which
    // kept the old ones would fail. The buffer size covers the three survivors at one sector each.
    r_->jrc_noff = 7 * S;
    r_->jrc_wbufsz = 3 * S;
    hv_txnq_t q;
    hv_txnq_init_queue(&q, "REPLAY_TEMPQ");
    ASSERT_EQ(hv_journal_replay_build_ulog(r_, &q), 0);
    std::vector<hv_txn_t *> t = txns_of(&q);
    ASSERT_EQ(t.size(), 3u);
    // The original ids have a gap where b and the undo record were. The new ids must have none:
    // 40, 41 and 42, at sectors 7, 8 and 9.
    const ov_u64 oids[] = {a.txid, d.txid, e.txid};
    for (size_t i = 0; i < t.size(); i++) {
        EXPECT_EQ(t[i]->tx_oid, oids[i]);
        EXPECT_EQ(t[i]->tx_id, 40 + i);
        EXPECT_EQ(t[i]->tx_vid, 40 + i);
        EXPECT_EQ(t[i]->tx_off, (7 + i) * S);
    }
    // Both counters are left one past the last transaction, 40 + 3 and 7 + 3 sectors, ready for
    // whatever is numbered next.
    EXPECT_EQ(r_->jrc_txid, 43u);
    EXPECT_EQ(r_->jrc_noff, 10 * S);
    hv_txnq_deinit_queue(&q, 0);
}

TEST_F(ReplayTest, AnUndoRecordThatClosesTheRangeIsRead)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 48);
    Placed a = u.add_op(op_in(1, "/a"));
    Placed b = u.add_op(op_in(1, "/b"));
    hvjimage::Undo un;
    un.otxid = b.txid;
    // Here the undo is the last record, so it is itself the end of the range that the build walks.
    // In the test above an ordinary record came after it.
    Placed x = u.add_undo(un);
    open(u, c);
    ASSERT_EQ(gather(), 0);
    EXPECT_EQ(ul().jd_yutx_id, x.txid);
    // Room for one sector is enough: b is undone, and the undo record yields no transaction of its
    // own.
    r_->jrc_wbufsz = S;
    hv_txnq_t q;
    hv_txnq_init_queue(&q, "REPLAY_TEMPQ");
    ASSERT_EQ(hv_journal_replay_build_ulog(r_, &q), 0);
    EXPECT_EQ(oids_of(&q), std::vector<ov_u64>{a.txid});
    hv_txnq_deinit_queue(&q, 0);
}

TEST_F(ReplayTest, AUserLogOfDoneRecordsOnlyHasNoUserRecord)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 48);
    // The journal's own ids start at 20, well away from the released ids 7 and 8, so a mix-up of
    // the two shows.
    u.set_next_txid(20);
    hvjimage::Done d;
    d.txid = 7;
    d.otxid = 7;
    // A DONE record stores a physical offset. The summary takes off the header sector: sector 10
    // of the second record, 40960, becomes 36864.
    d.off = 9 * S;
    Placed d1 = u.add_done(d);
    d.txid = 8;
    d.off = 10 * S;
    u.add_done(d);
    open(u, c);
    ASSERT_EQ(gather(), 0);
    // With no user record in the log there is no oldest one. The youngest takes its id from the
    // first DONE record, while the released point follows the last one, id 8.
    EXPECT_EQ(ul().jd_outx_id, 0u);
    EXPECT_EQ(ul().jd_cutx_id, 8u);
    EXPECT_EQ(ul().jd_yutx_id, 7u);  // from the first released point
    // Offsets are logical, as every journal's are.
    EXPECT_EQ(ul().jd_cutx_off, 10 * kS - (ov_soff)u.poff_of(0));
    // The second DONE record lies one sector after the first and has id 21, the one after 20.
    EXPECT_EQ(ul().jd_ydtx_off, (ov_soff)d1.loff + kS);
    EXPECT_EQ(ul().jd_ydtx_id, 21u);
}

TEST_F(ReplayTest, TheCloudLogMovesTheUserLogsReleasedPoint)
{
    struct Case {
        const char *what;
        bool wrapped;     // the record of otxid 26 lies before 24 and 25 in the file
        ov_u64 covering;  // its cloud-log txid
    } cases[] = {{"in log order", false, 4}, {"wrapped", true, 9}};
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        // No DONE record is written to the user log. Its released point can only come from the
        // cloud log, whose records carry the user-log id they were made from.
        Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 8);
        u.set_next_txid(20);
        std::vector<Placed> up;
        for (int i = 0; i < 8; i++)
            up.push_back(u.add_op(op_in(1, "/u" + std::to_string(i))));  // ids 20..27
        if (cs.wrapped) {
            // Older cloud-log records of user-log ids the user log no longer holds.
            for (ov_u64 otxid = 10; otxid < 15; otxid++)
                c.add_op(op_in(1, "/old"), {.otxid = otxid});
        }
        // The highest of these, 26, is the answer. It is the last of the three written, so it has
        // cloud-log id 4 in the plain case and id 9 after the five older records.
        for (ov_u64 otxid : {24, 25, 26})
            c.add_op(op_in(1, "/c"), {.otxid = otxid});
        open(u, c);
        hvtest::LogCapture cap;
        ASSERT_EQ(gather(), 0);
        EXPECT_EQ(ul().jd_cutx_id, 26u);
        EXPECT_EQ(ul().jd_cutx_oid, 26u);
        // User-log ids begin at 20, so id 26 is up[6]. The offset must be the one in the user log
        // and not that of the covering cloud-log record.
        EXPECT_EQ(ul().jd_cutx_off, (ov_soff)up[6].loff);
        EXPECT_TRUE(has(cap.text(), "ulog replay - gen: 1 - gather phase, pass 1")) << cap.text();
        EXPECT_TRUE(has(cap.text(),
                        "clog replay - 26 of ulog is covered by " + std::to_string(cs.covering)))
            << cap.text();
        // Eight records in seven data sectors: id 9 lands on sector 0 over id 2, so the wrap point
        // is one sector in. A scan in file order therefore meets otxid 26 first and must not let
        // 24 or 25 replace it.
        EXPECT_EQ(cl().jd_waround_off, cs.wrapped ? S : 0u);
        close();
    }
}

TEST_F(ReplayTest, PushdoneRecordsOfTheCloudLog)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 48);
    Placed a = c.add_op(op_in(1, "/a"));
    Placed b = c.add_op(op_in(1, "/b", HV_LOG_CREATE_DIR));
    hvjimage::PushDone pa;
    pa.txid = a.txid;
    pa.otxid = a.otxid;
    pa.ptyp = HV_LOG_UPLOAD_FILE;
    Placed pda = c.add_pushdone(pa);
    hvjimage::PushDone pb;
    pb.txid = b.txid;
    pb.otxid = b.otxid;
    pb.ptyp = HV_LOG_RENAME_DIR;
    pb.ids[1] = hvjimage::test_id(1);
    pb.ids[3] = hvjimage::test_id(2);
    pb.ids[4] = hvjimage::test_id(3);
    // The same id as slot 4, so the four filled slots name only three different ids.
    pb.ids[6] = hvjimage::test_id(3);
    c.add_pushdone(pb);
    // A younger transaction retired without a push: no push and no id
    // change, though its record is the youngest.
    Placed r = c.add_op(op_in(1, "/r"));
    Placed pdr = c.add_retired(r, HV_LOG_UPLOAD_FILE);
    open(u, c);
    ASSERT_EQ(gather(), 0);
    // The last push is b's. The retired transaction is younger but must not move this, while the
    // youngest record below does move to its PUSHDONE record.
    EXPECT_EQ(cl().jd_yptx_id, b.txid);
    EXPECT_EQ(cl().jd_yptx_oid, b.otxid);
    EXPECT_EQ(cl().jd_nidchg, 3u + 1u);
    EXPECT_EQ(cl().jd_yutx_id, pdr.txid);
    EXPECT_EQ(cl().jd_yutx_off, (ov_soff)pdr.loff);
    const hv_jrecinfo_t *ri = hv_jdata_slot(&cl(), pda.txid);
    // The PUSHDONE record counts in the sector map because it occupies space, but it carries
    // neither mark, as it is not itself something to push.
    EXPECT_EQ(ri->ri_nsect, 1u);
    EXPECT_EQ(ri->ri_unpushed, 0u);
    EXPECT_EQ(ri->ri_utx, 0u);
}

// ---- build ----

TEST_F(ReplayTest, RebuiltPayloadsAreTheRecordsPayloads)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, 32), c(HV_JOURNAL_TYPE_CLOG, 96);
    Op rename = op_in(1, "/from/here", HV_LOG_RENAME_FILE);
    rename.dpfid = hvjimage::test_id(2);
    // Fills the second path of a rename, so the payload that has to be joined across sectors is
    // not only a long source path.
    rename.dpath = "/to/" + std::string(6000, 'r');
    const std::vector<Op> ops = {
        op_in(1, "/small"),
        op_in(1, std::string(9000, 'm')),
        op_in(1, "/dir", HV_LOG_CREATE_DIR),
        rename,
        op_in(1, "/gone", HV_LOG_DELETE_FILE),
    };
    ov_u32 sectors = 0;
    for (const Op &o : ops) {
        u.add_op(o);
        // The records are summed as laid out on disk, and the build is given exactly that much
        // buffer.
        sectors += hvjimage::sector_count(hvjimage::op_payload(o));
    }
    open(u, c);
    ASSERT_EQ(gather(), 0);
    r_->jrc_txid = 100;
    r_->jrc_wbufsz = sectors * S;
    hv_txnq_t q;
    hv_txnq_init_queue(&q, "REPLAY_TEMPQ");
    ASSERT_EQ(hv_journal_replay_build_ulog(r_, &q), 0);
    std::vector<hv_txn_t *> t = txns_of(&q);
    ASSERT_EQ(t.size(), ops.size());
    for (size_t i = 0; i < ops.size(); i++) {
        SCOPED_TRACE(i);
        hvjimage::Bytes want = hvjimage::op_payload(ops[i]);
        // The length check must stop the test on a mismatch, since memcmp would otherwise read
        // past the shorter payload.
        ASSERT_EQ(t[i]->tx_loglen, want.size());
        EXPECT_EQ(memcmp(t[i]->tx_logdata, want.data(), want.size()), 0);
        EXPECT_EQ(t[i]->tx_nsect, hvjimage::sector_count(want));
        // Transactions rebuilt from the user log carry the cloud log's jd_joe and not the one of
        // the log they were read from.
        EXPECT_EQ(t[i]->tx_joe, cl().jd_joe);
        EXPECT_EQ(t[i]->tx_flags & HV_TXN_REPLAYED, (ov_u32)HV_TXN_REPLAYED);
    }
    // After a successful build the write buffer is there for the caller. A build that fails leaves
    // it null, as the failed-read test checks.
    EXPECT_NE(r_->jrc_wbuf, nullptr);
    hv_txnq_deinit_queue(&q, 0);
}

TEST_F(ReplayTest, TheRangeStartsAfterTheReleasedTransaction)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, 32), c(HV_JOURNAL_TYPE_CLOG, 96);
    Placed big = u.add_op(op_in(1, std::string(9000, 'm')));  // three sectors
    Placed b = u.add_op(op_in(1, "/b"));
    u.add_done(big);
    Placed e = u.add_op(op_in(1, "/e"));
    open(u, c);
    ASSERT_EQ(gather(), 0);
    EXPECT_EQ(ul().jd_cutx_id, big.txid);
    // The released point is the start of the three-sector record, so the build has to step over
    // all of its sectors. Stepping over one would put it in the middle of that record.
    EXPECT_EQ(ul().jd_cutx_off, (ov_soff)big.loff);
    // The range is sectors 3 to 5: b, the DONE record and e. That is the limit of 3 in the log
    // line, but only two of them become transactions and need buffer space.
    r_->jrc_wbufsz = 2 * S;
    hv_txnq_t q;
    hv_txnq_init_queue(&q, "REPLAY_TEMPQ");
    hvtest::LogCapture cap;
    ASSERT_EQ(hv_journal_replay_build_ulog(r_, &q), 0);
    EXPECT_EQ(oids_of(&q), (std::vector<ov_u64>{b.txid, e.txid}));
    EXPECT_TRUE(has(cap.text(), "Skipping DONE record 4 in build phase of ulog")) << cap.text();
    EXPECT_TRUE(has(cap.text(), "ulog replaying atmost 3 sectors")) << cap.text();
    hv_txnq_deinit_queue(&q, 0);
}

TEST_F(ReplayTest, CloudLogPushdoneRecordsBecomeTransactions)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 48);
    // The otxids 30 to 32 are set apart from the cloud log's own ids, which start at 2, so that
    // tx_id and tx_oid cannot be confused.
    Placed a = c.add_op(op_in(1, "/a"), {.otxid = 30});
    Placed b = c.add_op(op_in(1, "/b"), {.otxid = 31});
    Placed pd = c.add_pushdone_for(a, HV_LOG_UPLOAD_FILE);
    c.add_done(a);
    Placed e = c.add_op(op_in(1, "/e"), {.otxid = 32});
    open(u, c);
    ASSERT_EQ(gather(), 0);
    hv_txnq_t q;
    hv_txnq_init_queue(&q, "REPLAY_TEMPQ");
    hvtest::LogCapture cap;
    // Unlike the user-log build, this one keeps ids and offsets as they are on disk, so no
    // starting id, offset or buffer size is set first.
    ASSERT_EQ(hv_journal_replay_build_clog(r_, &q), 0);
    EXPECT_TRUE(has(cap.text(), "Oldest PUSHDONE record in scope for replay is 4 of txn 2:30"))
        << cap.text();
    std::vector<hv_txn_t *> t = txns_of(&q);
    // Record 2 is released and the DONE record is skipped. The PUSHDONE record stays although its
    // transaction is released, because the record itself lies after the released point.
    const Placed want[] = {b, pd, e};
    ASSERT_EQ(t.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(t[i]->tx_id, want[i].txid);
        EXPECT_EQ(t[i]->tx_oid, want[i].otxid);
        EXPECT_EQ(t[i]->tx_off, want[i].loff);
        // Comparing with the whole mask requires each of its bits. A test for non-zero would pass
        // with just one.
        EXPECT_EQ(t[i]->tx_flags & 0x8005u, 0x8005u);
    }
    hvjimage::PushDone p;
    p.txid = a.txid;
    p.otxid = a.otxid;
    p.ptyp = HV_LOG_UPLOAD_FILE;
    // Repeats the request id that the image writer derives from the pushed transaction, "req-2"
    // here, since the payloads are compared byte by byte.
    p.req[0].id = "req-" + std::to_string(a.txid);
    p.req[0].status = 200;
    hvjimage::Bytes pp = hvjimage::pushdone_payload(p);
    ASSERT_EQ(t[1]->tx_loglen, pp.size());
    EXPECT_EQ(memcmp(t[1]->tx_logdata, pp.data(), pp.size()), 0);
    hv_txnq_deinit_queue(&q, 0);
}

TEST_F(ReplayTest, AnOldRecordVersionIsTranslatedAndMayTakeMoreSectors)
{
    const int h1 = hv_log_typhdr_size(HV_LOG_UPLOAD_FILE, 1);
    const int h5 = hv_log_typhdr_size(HV_LOG_UPLOAD_FILE, HV_LOG_UF_VERSION);
    ASSERT_LT(h1, h5);
    // The path is sized so that the record just fits one sector with the version 1 header. The
    // longer current header then has to push it into a second.
    Op old = op_in(1, "/" + std::string(HV_JREC_DATASZ - h1 - 2, 'o'));
    old.version = 1;
    ASSERT_EQ(hvjimage::sector_count(hvjimage::op_payload(old)), 1u);
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 48);
    u.add_op(old);
    open(u, c);
    ASSERT_EQ(gather(), 0);
    // Sized for the record as it lies on disk, one sector, so the build has to enlarge it once the
    // translation is known.
    r_->jrc_wbufsz = S;
    r_->jrc_wsz = 0;
    r_->jrc_noff = 0;
    hv_txnq_t q;
    hv_txnq_init_queue(&q, "REPLAY_TEMPQ");
    ASSERT_EQ(hv_journal_replay_build_ulog(r_, &q), 0);
    std::vector<hv_txn_t *> t = txns_of(&q);
    ASSERT_EQ(t.size(), 1u);
    // Copied out because the payload is a plain byte buffer, with no promise of the header's
    // alignment.
    hv_log_cmnhdr_t cmn;
    memcpy(&cmn, t[0]->tx_logdata, sizeof(cmn));
    EXPECT_EQ(cmn.cmn_recver, (ov_u32)HV_LOG_UF_VERSION);
    // Only the header grows. The path behind it must move as a whole, with nothing lost or added.
    EXPECT_EQ(t[0]->tx_loglen, hvjimage::op_payload(old).size() + (h5 - h1));
    EXPECT_EQ(t[0]->tx_nsect, 2u);
    // The one extra sector shows in three places: the buffer goes from 1 to 2 sectors, jrc_wsz
    // gains 1, and the next free offset advances by 2 and not by 1.
    EXPECT_EQ(r_->jrc_wbufsz, 2 * S);
    EXPECT_EQ(r_->jrc_wsz, S);
    EXPECT_EQ(r_->jrc_noff, 2 * S);
    hv_txnq_deinit_queue(&q, 0);
}

using ReplayDeathTest = ReplayTest;

// The alias gives the test a suite name ending in DeathTest, which gtest runs before other suites.
TEST_F(ReplayDeathTest, ARecordWhoseDigestDoesNotMatchStopsTheEngine)
{
    struct Case {
        const char *what;
        bool clog;
        const char *death;
    } cases[] = {
        {"user log", false,
         "Invalid log record found during build phase of ulog, txid 3, otxid 3 seq 2"},
        {"cloud log", true,
         "Invalid log record found during build phase of clog, txid 3, otxid 40 seq 2"},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 48);
        Journal &j = cs.clog ? c : u;
        j.add_op(op_in(1, "/a"), {.otxid = cs.clog ? 39 : 2});
        // Three sectors with a wrong digest. The digest covers the whole record, so the message
        // names seq 2, the last sector counted from 0.
        j.add_op(op_in(1, std::string(9000, 'x')), {.otxid = cs.clog ? 40 : 3, .bad_md5 = true});
        open(u, c);
        // The gather accepts the record: the digest is checked in the build.
        ASSERT_EQ(gather(), 0);
        r_->jrc_wbufsz = 4 * S;
        hv_txnq_t q;
        hv_txnq_init_queue(&q, "REPLAY_TEMPQ");
        // The statement runs in a child process and is matched against its stderr, hence the log
        // is redirected there first. The parent's queue stays empty and is still the parent's to
        // release.
        EXPECT_DEATH(
            {
                ov_logfp = stderr;
                if (cs.clog)
                    hv_journal_replay_build_clog(r_, &q);
                else
                    hv_journal_replay_build_ulog(r_, &q);
            },
            cs.death);
        hv_txnq_deinit_queue(&q, 0);
        close();
    }
}

TEST_F(ReplayTest, AFailedReadEndsAPassWithItsError)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 48);
    Placed a = u.add_op(op_in(1, "/a"));
    Placed b = u.add_op(op_in(1, std::string(9000, 'b')));  // three sectors
    u.add_op(op_in(1, "/c"));
    {
        SCOPED_TRACE("gather");
        open(u, c);
        hvtest::LogCapture cap;
        // The scan's fifth sector is c's: what came before still counts.
        ov_fault_fail(OV_FAULT_READ, 5, EIO);
        // The pass is called directly, so its own error code is seen. Data sector 5 starts at 5 *
        // 4096 = 20480, the offset in the message.
        EXPECT_EQ(hv_journal_replay_gather_ulog(r_), EIO);
        ov_fault_reset();
        EXPECT_TRUE(has(cap.text(), "Journal ulog read failed at 20480")) << cap.text();
        EXPECT_EQ(ul().jd_outx_id, a.txid);
        EXPECT_EQ(ul().jd_yutx_id, b.txid);
        EXPECT_EQ(ul().jd_yutx_off, (ov_soff)b.loff);  // made logical
        close();
    }
    struct Case {
        const char *what;
        // Counted from the moment the fault is set, after the gather, so only the build's reads
        // count: a is read 1, and b's sectors are reads 2 to 4.
        ov_u64 nth;
        const char *line;
    } cases[] = {
        {"a record's first sector", 2, "Journal ulog read failed at poff: 8192, loff: 4096"},
        {"a record's second sector", 3, "Journal ulog read failed at logical offset: 8192"},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        open(u, c);
        ASSERT_EQ(gather(), 0);
        r_->jrc_wbufsz = 5 * S;
        hv_txnq_t q;
        hv_txnq_init_queue(&q, "REPLAY_TEMPQ");
        hvtest::LogCapture cap;
        ov_fault_fail(OV_FAULT_READ, cs.nth, EIO);
        EXPECT_EQ(hv_journal_replay_build_ulog(r_, &q), EIO);
        // Disarmed before the checks and the clean-up, so the fault cannot reach a later read.
        ov_fault_reset();
        EXPECT_TRUE(has(cap.text(), cs.line)) << cap.text();
        EXPECT_EQ(oids_of(&q), std::vector<ov_u64>{a.txid});  // kept for the caller to free
        // The partial queue survives the error but the write buffer does not, so the caller has
        // only the queue to clean up.
        EXPECT_EQ(r_->jrc_wbuf, nullptr);
        hv_txnq_deinit_queue(&q, 0);
        close();
    }
}

// ---- reflect driver ----

// A rebuilt transaction of `op` with id `id`.
hv_txn_t *rebuilt(ov_u64 id, const Op &op)
{
    hv_txn_t *t = hv_txn_init(nullptr, nullptr);
    hvjimage::Bytes p = hvjimage::op_payload(op);
    // The transaction needs a heap copy of its own, because the local payload is gone when this
    // function returns.
    t->tx_logdata = static_cast<ov_u8 *>(malloc(p.size()));
    memcpy(t->tx_logdata, p.data(), p.size());
    t->tx_loglen = p.size();
    t->tx_id = t->tx_oid = id;
    return t;
}

Op rename_op(ov_u64 from, ov_u64 to, const std::string &path = "/x")
{
    // With two different folders the one transaction belongs to both, which is what the driver's
    // per-folder choice has to cope with. With the same folder twice it belongs to one.
    Op o = op_in(from, path, HV_LOG_RENAME_DIR);
    o.dpfid = hvjimage::test_id(to);
    o.dpath = "/y";
    return o;
}

// An operation in folder `p` alone: a folder rename within it, whose
// reflect finds its destination "/y" in place and changes nothing.
Op in_folder(ov_u64 p, const std::string &path) { return rename_op(p, p, path); }

// The driver hands a transaction to reflect pass 1 and marks it (0x4000)
// only when it is the newest of one of its folders among the last
// transactions the user log can hold.
TEST_F(ReplayTest, TheReflectDriverReflectsTheNewestTransactionOfEachFolderOnce)
{
    struct Case {
        const char *what;
        std::vector<Op> ops;        // ids 1, 2, ... in queue order
        // In the first case ids 3 to 6 are in reach. 6 is the newest in folder 11, 5 in folder 12
        // and 4 in folder 10. 3 is superseded by 4, and 2 and 1 are out of reach, though 1 is the
        // newest of folder 13.
        std::vector<ov_u64> pass1;  // ids reflected
    } cases[] = {
        // A user log of 4 sectors: only the last 4 of 6 are considered; the
        // first, alone in its folder, is not.
        {"a queue longer than the user log",
         {in_folder(13, "/a"), in_folder(11, "/b"), in_folder(10, "/c"), rename_op(10, 11),
          in_folder(12, "/d"), in_folder(11, "/e")},
         {4, 5, 6}},
        {"a rename newest in both folders", {in_folder(10, "/a"), rename_op(10, 11)}, {2}},
        {"a rename within one folder", {rename_op(10, 10), in_folder(11, "/b")}, {1, 2}},
        {"three operations of one folder",
         {in_folder(10, "/a"), in_folder(10, "/b"), in_folder(10, "/c")},
         {3}},
    };
    // The destination "/y" has to exist under the directory opened next, or the reflect would have
    // work to do.
    const std::string y = dir_ / "y";
    ASSERT_EQ(::mkdir(y.c_str(), 0700), 0);
    ctx_->hvt_mdfs_fd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(ctx_->hvt_mdfs_fd, 0);
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        // The reach is the file's 4 sectors, header included, and not its 3 data sectors.
        Journal u(HV_JOURNAL_TYPE_ULOG, 4), c(HV_JOURNAL_TYPE_CLOG, 12);
        u.header().hdr_hvgen = 55;
        // Gives the gather a record to summarise. The queue handed to the driver is made by hand
        // below and does not contain it.
        u.add_op(op_in(1, "/z"));
        open(u, c);
        ASSERT_EQ(gather(), 0);
        hv_txnq_t q;
        hv_txnq_init_queue(&q, "REPLAY_TEMPQ");
        for (size_t i = 0; i < cs.ops.size(); i++)
            hv_txnq_enqueue(&q, rebuilt(i + 1, cs.ops[i]), 0);
        hvtest::LogCapture cap;
        ASSERT_EQ(hv_journal_replay_reflect_ulog(r_, &q), 0);
        EXPECT_TRUE(has(cap.text(), "ulog replay - gen: 1 - reflect phase")) << cap.text();
        std::vector<ov_u64> p1;
        for (hv_txn_t *t : txns_of(&q))
            if (t->tx_flags & 0x4000)
                p1.push_back(t->tx_id);
        // The ids were collected in queue order, so the comparison covers which transactions were
        // marked and not the order in which the driver visited them.
        EXPECT_EQ(p1, cs.pass1);
        hv_txnq_deinit_queue(&q, 0);
        close();
    }
    ::close(ctx_->hvt_mdfs_fd);
    // The descriptor is closed, so the context must not go on holding its number.
    ctx_->hvt_mdfs_fd = 0;
}

}  // namespace
