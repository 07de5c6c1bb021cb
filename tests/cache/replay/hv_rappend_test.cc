// The patch and append of the user-log records the replay moves into the
// cloud log, read back byte for byte, with the journal reader and with the
// dump program; the order of the writes and the sync; the failures of the
// write; and a stop right after the append followed by another start.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hv_crashdriver.h"
#include "hv_jimage.h"
#include "hv_jlr.h"
#include "hv_jtest_util.h"
#include "hv_jwrite.h"
#include "hv_logcapture.h"
#include "hv_replay.h"
#include "hv_storecheck.h"
#include "ov_fault.h"
#include "replay_test_util.h"

namespace {

using hvjimage::Journal;
using hvjimage::Placed;
using hvjtest::read_bytes;
using hvjtest::S;
using hvreplaytest::op_in;

bool has(const std::string &log, const std::string &what)
{
    return log.find(what) != std::string::npos;
}

struct Moved {
    ov_u64 id, oid;
    ov_off loff;
    ov_u32 nsect;
    ov_u32 flags;
    hvjimage::Bytes payload;  // as patched
};

class AppendTest : public hvreplaytest::ReplayFixture {
protected:
    void TearDown() override
    {
        release_queue();
        ReplayFixture::TearDown();
    }

    // The phases of the journal start-up up to the attach, for user-log
    // operations only (they need no folder): gather, the build of the user
    // log numbered from the cloud log's next id and offset, REPLAYQ, and the
    // transactions linked onto the cloud log's list as the attach links
    // them. The first moved transaction, or null.
    hv_txn_t *move_ulog()
    {
        if (gather() != 0)
            return nullptr;
        const hv_jdata_t &c = cl();
        ov_soff ysz = 0;
        if (c.jd_ytx_off != -1)
            ysz = (ov_soff)hv_journal_replay_txsectmap_getsect(&c, c.jd_ytx_id) * (ov_soff)S;
        if (c.jd_ytx_id != 0 && c.jd_ytx_id == c.jd_ydtx_id)
            ysz += (ov_soff)S;
        r_->jrc_txid = std::max<ov_u64>(c.jd_ytx_id + 1, cl_->joe_hdr.hdr_itxid);
        r_->jrc_noff = c.jd_ytx_off == -1 ? 0 : (ov_off)(c.jd_ytx_off + ysz);
        ov_u64 sectors = 0;
        for (ov_u64 id = ul().jd_yutx_id; id > ul().jd_cutx_id && id >= ul().jd_outx_id; id--)
            sectors += hv_journal_replay_txsectmap_getsect(&ul(), id);
        r_->jrc_wbufsz = sectors * S;
        const ov_off noff = r_->jrc_noff;
        hv_txnq_t tempq;
        hv_txnq_init_queue(&tempq, "REPLAY_TEMPQ");
        EXPECT_EQ(hv_journal_replay_build_ulog(r_, &tempq), 0);
        r_->jrc_wsz = r_->jrc_noff - noff;
        r_->jrc_noff = noff;
        hv_txn_t *first = nullptr;
        {
            ov::LockGuard dg(&r_->jrc_txnq.txq_lk);
            ov::LockGuard sg(&tempq.txq_lk);
            hv_txnq_append_queue(&r_->jrc_txnq, &tempq);
            ov::LockGuard tg(&cl_->joe_txlk);
            for (hv_txn_t &t : r_->jrc_txnq.txq_head) {
                cl_->joe_txns.push_back(&t);
                t.tx_flags |= HV_TXN_ATTACHED;
                if (first == nullptr)
                    first = &t;
            }
        }
        hv_txnq_deinit_queue(&tempq, 0);
        return first;
    }
    // Takes the transactions off the cloud log's list again before the
    // context frees them.
    void release_queue()
    {
        if (cl_ == nullptr)
            return;
        ov::LockGuard g(&cl_->joe_txlk);
        while (cl_->joe_txns.pop_front() != nullptr) {
        }
    }
    std::vector<Moved> moved()
    {
        std::vector<Moved> out;
        ov::LockGuard g(&r_->jrc_txnq.txq_lk);
        for (hv_txn_t &t : r_->jrc_txnq.txq_head)
            out.push_back({t.tx_id, t.tx_oid, t.tx_off, t.tx_nsect, t.tx_flags,
                           hvjimage::Bytes(t.tx_logdata, t.tx_logdata + t.tx_loglen)});
        return out;
    }
    int patch_and_append(hv_txn_t *first)
    {
        int err = hv_journal_replay_patch(r_, first);
        return err != 0 ? err : hv_journal_replay_append_clog(r_, first);
    }
};

// The sectors of a moved record as the cloud log's own writer lays them.
std::vector<hvjimage::Bytes> expected_sectors(const Moved &m, const hv_jhdr_t &h)
{
    hvjimage::SectorHdr sh;
    sh.magic = h.hdr_rmagic;
    sh.txid = m.id;
    sh.otxid = m.oid;
    sh.gen = h.hdr_gen;
    sh.src = HV_JREC_SRC_REPLAY;
    return hvjimage::lay_record(m.payload, sh);
}

hv_jhdr_t header_of(const std::vector<ov_u8> &file)
{
    hv_jhdr_t h;
    memcpy(&h, file.data(), sizeof(h));
    return h;
}

// Every moved record where its offset says, sector by sector, and the file
// otherwise unchanged.
void expect_in_place(const std::vector<ov_u8> &before, const std::vector<ov_u8> &after,
                     const std::vector<Moved> &ms)
{
    ASSERT_EQ(before.size(), after.size());
    const hv_jhdr_t h = header_of(before);
    const ov_u64 lap = before.size() - S;
    std::vector<ov_u8> model = before;
    for (const Moved &m : ms) {
        SCOPED_TRACE(m.id);
        std::vector<hvjimage::Bytes> secs = expected_sectors(m, h);
        EXPECT_EQ(secs.size(), m.nsect);
        for (ov_size i = 0; i < secs.size(); i++) {
            const ov_u64 p = S + ((ov_u64)m.loff + i * S) % lap;
            std::copy(secs[i].begin(), secs[i].end(), model.begin() + (std::ptrdiff_t)p);
        }
    }
    EXPECT_TRUE(model == after);
}

// Three user-log uploads, one of three sectors, moved into a cloud log whose
// write point is one sector before its end: the run goes on at the data
// start.
TEST_F(AppendTest, MovedRecordsSitWhereTheirOffsetsSayAcrossTheFileEnd)
{
    constexpr ov_u64 kClog = 24;  // 23 data sectors
    Journal u(HV_JOURNAL_TYPE_ULOG, 8), c(HV_JOURNAL_TYPE_CLOG, kClog);
    // The cloud log: 21 sectors of released records, the last DONE at 21.
    Placed last{};
    for (int i = 0; i < 20; i++)
        last = c.add_op(op_in(1, "/c" + std::to_string(i)), {.otxid = (ov_u64)(2 + i)});
    c.add_done(last);
    u.set_next_txid(22);
    u.add_op(op_in(1, "/one"));                        // 22: one sector
    u.add_op(op_in(1, "/" + std::string(9000, 'm')));  // 23: three sectors
    u.add_op(op_in(1, "/two"));                        // 24
    open(u, c);
    const std::vector<ov_u8> before = read_bytes(path("clog"));
    hv_txn_t *first = move_ulog();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->tx_off, 21 * S);
    hvtest::LogCapture cap;
    ASSERT_EQ(patch_and_append(first), 0);
    EXPECT_EQ(r_->jrc_noff, (ov_off)(26 * S));
    std::vector<Moved> ms = moved();
    ASSERT_EQ(ms.size(), 3u);
    EXPECT_EQ(ms[1].nsect, 3u);
    for (const Moved &m : ms) {
        EXPECT_EQ(m.flags &
                      (HV_TXN_LOGDONE | HV_TXN_CLOG_ONDISK | HV_TXN_REPLAYED | HV_TXN_ATTACHED),
                  (ov_u32)(HV_TXN_LOGDONE | HV_TXN_CLOG_ONDISK | HV_TXN_REPLAYED | HV_TXN_ATTACHED))
            << m.id;
        EXPECT_TRUE(
            has(cap.text(), "Patching " + std::to_string(m.id) + ":" + std::to_string(m.oid) + " "))
            << cap.text();
    }
    const std::vector<ov_u8> after = read_bytes(path("clog"));
    expect_in_place(before, after, ms);

    // The journal reader walks the records whole, each checked against its
    // digest, the long one joined across the file's end.
    hv_jlogread_t *jlr = hvj_open(path("clog").c_str(), HV_JOURNAL_TYPE_CLOG);
    ASSERT_NE(jlr, nullptr);
    hv_jlogiter_t *it = hvj_iter_open(jlr, HVJ_ITER_TX_LOGICAL, 0);
    ASSERT_NE(it, nullptr);
    std::vector<std::pair<ov_u64, hvjimage::Bytes>> walked;
    while (hv_jrechdr_t *rh = hvj_iter_next(it)) {
        if (rh->rhdr_txid >= ms[0].id)
            walked.push_back(
                {rh->rhdr_txid, hvjimage::Bytes(rh->rhdr_data, rh->rhdr_data + jlr->jlr_rec_len)});
    }
    EXPECT_EQ(hvj_errno, 0);
    hvj_iter_close(it);
    hvj_close(jlr);
    ASSERT_EQ(walked.size(), ms.size());
    for (ov_size i = 0; i < ms.size(); i++) {
        EXPECT_EQ(walked[i].first, ms[i].id);
        EXPECT_TRUE(walked[i].second == ms[i].payload) << ms[i].id;
    }

    // The dump program prints each sector of them as written by the replay
    // (source 2) under the cloud-log id and the user-log id.
    std::string out = hvjtest::run_fmtlog({"-l", path("clog")}, path("dump.txt"));
    for (const Moved &m : ms) {
        for (ov_u32 seq = 0; seq < m.nsect; seq++) {
            const std::string head =
                " id " + std::to_string(m.id) + " oid " + std::to_string(m.oid) + " gen 1 ";
            const std::string tail =
                " seq " + std::to_string(seq) + "/" + std::to_string(m.nsect - 1) + " src 2\n";
            ov_size at = out.find(head);
            bool found = false;
            for (; at != std::string::npos && !found; at = out.find(head, at + 1)) {
                ov_size eol = out.find('\n', at);
                found = out.compare(eol + 1 - tail.size(), tail.size(), tail) == 0;
            }
            EXPECT_TRUE(found) << m.id << " " << seq << "\n" << out;
        }
    }
}

// The moved records are durable before anything else is written: every
// write of the append, then the sync of the cloud log.
struct Seen {
    int fd;
    std::vector<std::string> calls;
};

int watch(const ov_fault_call_t *call, void *arg)
{
    Seen *s = static_cast<Seen *>(arg);
    if (!call->after || call->fd != s->fd)
        return 0;
    if (call->kind == OV_FAULT_WRITE)
        s->calls.push_back("write " + std::to_string(call->off) + " " +
                           std::to_string(call->result));
    else if (call->kind == OV_FAULT_SYNC)
        s->calls.push_back("sync");
    return 0;
}

TEST_F(AppendTest, TheCloudLogIsSyncedAfterTheLastWriteOfTheAppend)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, 32), c(HV_JOURNAL_TYPE_CLOG, 128);
    for (int i = 0; i < 9; i++)
        u.add_op(op_in(1, "/" + std::string(4500 + i, 'a')));  // two sectors each
    open(u, c);
    hv_txn_t *first = move_ulog();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(r_->jrc_wsz, 18 * S);
    Seen seen{cl_->joe_fd, {}};
    ov_fault_set_callback(watch, &seen);
    ASSERT_EQ(patch_and_append(first), 0);
    ov_fault_reset();
    // 72 KiB in writes of at most 32 KiB, then the sync.
    const std::vector<std::string> want = {"write 4096 32768", "write 36864 32768",
                                           "write 69632 8192", "sync"};
    EXPECT_EQ(seen.calls, want);
}

TEST_F(AppendTest, AFailedWriteOrSyncIsTheAppendsResult)
{
    struct Case {
        const char *what;
        std::function<void()> arm;
        int err;
        const char *line;
    } cases[] = {
        {"a failing write", [] { ov_fault_fail(OV_FAULT_WRITE, 1, ENOSPC); }, ENOSPC,
         "Journal replay write failed at 4096 while appending records to clog"},
        {"a write that moves nothing",
         [] {
             ov_fault_short(OV_FAULT_WRITE, 1, 2048);
             ov_fault_short(OV_FAULT_WRITE, 2, 0);
         },
         EIO, "Journal replay write failed at 6144 while appending records to clog"},
        {"a failing sync", [] { ov_fault_fail(OV_FAULT_SYNC, 1, EIO); }, EIO,
         "Journal replay sync failed after appending records to clog"},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 64);
        u.add_op(op_in(1, "/a"));
        open(u, c);
        hv_txn_t *first = move_ulog();
        ASSERT_NE(first, nullptr);
        const ov_off noff = r_->jrc_noff;
        ASSERT_EQ(hv_journal_replay_patch(r_, first), 0);
        hvtest::LogCapture cap;
        cs.arm();
        EXPECT_EQ(hv_journal_replay_append_clog(r_, first), cs.err);
        ov_fault_reset();
        EXPECT_TRUE(has(cap.text(), cs.line)) << cap.text();
        EXPECT_EQ(r_->jrc_noff, noff);
        EXPECT_EQ(first->tx_flags & HV_TXN_CLOG_ONDISK, 0u);
        release_queue();
        close();
    }
}

// A stop right after the append, before either journal starts: the next
// start finds the moved records in the cloud log and moves nothing again.
TEST_F(AppendTest, AStopAfterTheAppendMovesNothingTwice)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, 16), c(HV_JOURNAL_TYPE_CLOG, 64);
    Placed pushed = c.add_op(op_in(1, "/c"), {.otxid = 2});
    c.add_pushdone_for(pushed, HV_LOG_UPLOAD_FILE);
    c.add_done(pushed);
    u.set_next_txid(3);
    u.add_op(op_in(1, "/a"));
    u.add_op(op_in(1, "/" + std::string(5000, 'b')));
    ASSERT_EQ(::mkdir(path("mdfs").c_str(), 0700), 0);
    ASSERT_EQ(u.save(path("mdfs/" HV_ULOG_NAME)), 0);
    ASSERT_EQ(c.save(path("mdfs/" HV_CLOG_NAME)), 0);
    const std::vector<ov_u8> ub = read_bytes(path("mdfs/" HV_ULOG_NAME));
    auto run = [&]() -> int {
        ::unlink(path("ulog").c_str());
        ::unlink(path("clog").c_str());
        if (::link(path("mdfs/" HV_ULOG_NAME).c_str(), path("ulog").c_str()) != 0 ||
            ::link(path("mdfs/" HV_CLOG_NAME).c_str(), path("clog").c_str()) != 0)
            return 1;
        open_files(u.length(), c.length());
        hv_txn_t *first = move_ulog();
        if (first == nullptr)
            return 2;
        return patch_and_append(first) == 0 ? 3 : 4;
    };
    hvtest::CrashRun cr = hvtest::run_to_crash("replay.appended.clog", run);
    ASSERT_TRUE(cr.crashed) << cr.exit_status << " " << cr.signal;
    const std::vector<ov_u8> once = read_bytes(path("mdfs/" HV_CLOG_NAME));
    EXPECT_EQ(read_bytes(path("mdfs/" HV_ULOG_NAME)), ub);

    // Two starts after the stop: the cloud log holds both, the user log's
    // released point moves past them and nothing is moved or written.
    for (int start = 0; start < 2; start++) {
        SCOPED_TRACE(start);
        ::unlink(path("ulog").c_str());
        ::unlink(path("clog").c_str());
        ASSERT_EQ(::link(path("mdfs/" HV_ULOG_NAME).c_str(), path("ulog").c_str()), 0);
        ASSERT_EQ(::link(path("mdfs/" HV_CLOG_NAME).c_str(), path("clog").c_str()), 0);
        open_files(u.length(), c.length());
        EXPECT_EQ(move_ulog(), nullptr);
        EXPECT_EQ(ul().jd_cutx_id, 4u);
        EXPECT_EQ(ul().jd_cutx_id, ul().jd_yutx_id);
        EXPECT_EQ(cl().jd_yutx_oid, 4u);
        EXPECT_EQ(r_->jrc_wsz, 0u);
        close();
        EXPECT_EQ(read_bytes(path("mdfs/" HV_CLOG_NAME)), once);
    }
    hvtest::StoreReport rep = hvtest::check_store(dir_.path());
    EXPECT_TRUE(rep.of("journal").empty()) << rep.text();
}

}  // namespace
