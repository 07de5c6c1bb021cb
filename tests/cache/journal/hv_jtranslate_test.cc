// Record version translation: every old version of every operation type is
// upgraded to the byte image the independent image writer makes of the same
// operation in the current layout, the reader renders the translated record
// as it renders the original, and a longer record takes the sectors the
// writer lays it in.
#include "hv_jtranslate.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hv_ctx.h"
#include "hv_jimage.h"
#include "hv_jlr.h"
#include "hv_jtest_util.h"
#include "hv_logcapture.h"
#include "hv_replay.h"
#include "hv_testutil.h"
#include "ov_fault.h"

namespace {

using hvjimage::Bytes;
using hvjimage::Journal;
using hvjimage::Op;
using hvjimage::test_id;
using hvjtest::S;

struct Version {
    ov_u32 type;
    ov_u32 ver;
};

// Every old version the record formats list. Delta and vain uploads exist
// from version 4 on.
const std::vector<Version> kOld = {
    {HV_LOG_UPLOAD_FILE, 1},       {HV_LOG_UPLOAD_FILE, 2},  {HV_LOG_UPLOAD_FILE, 3},
    {HV_LOG_UPLOAD_FILE, 4},       {HV_LOG_DUPLOAD_FILE, 4}, {HV_LOG_UPLOAD_FILE_VAIN, 4},
    {HV_LOG_DUPLOAD_FILE_VAIN, 4}, {HV_LOG_CREATE_DIR, 1},   {HV_LOG_DELETE_FILE, 1},
    {HV_LOG_DELETE_FILE, 2},       {HV_LOG_DELETE_DIR, 1},   {HV_LOG_RENAME_FILE, 1},
    {HV_LOG_RENAME_FILE, 2},       {HV_LOG_RENAME_FILE, 3},  {HV_LOG_RENAME_DIR, 1},
};

const std::vector<ov_u32> kOpTypes = {
    HV_LOG_UPLOAD_FILE,  HV_LOG_CREATE_DIR,       HV_LOG_DELETE_FILE,
    HV_LOG_DELETE_DIR,   HV_LOG_RENAME_FILE,      HV_LOG_RENAME_DIR,
    HV_LOG_DUPLOAD_FILE, HV_LOG_UPLOAD_FILE_VAIN, HV_LOG_DUPLOAD_FILE_VAIN,
};

bool two_paths(ov_u32 type) { return type == HV_LOG_RENAME_FILE || type == HV_LOG_RENAME_DIR; }

// An operation with a distinct value in every field any layout has.
Op full_op(ov_u32 type, ov_u32 ver)
{
    Op o;
    o.type = type;
    o.version = ver;
    o.origin = 2;
    o.appname = "finder";
    o.drvid = test_id(0xd1);
    o.userid = 501;
    o.username = "ana";
    o.optime = {1700000000, 123456789};
    o.pfid = test_id(1);
    o.dpfid = test_id(2);
    o.gid = test_id(3);
    o.eid = test_id(4);
    o.fid = test_id(5);
    o.altgid = test_id(6);
    o.alteid = test_id(7);
    o.altsize = 999;
    o.dgid = test_id(8);
    o.ngid = test_id(9);
    o.neid = test_id(10);
    o.naltgid = test_id(11);
    o.nalteid = test_id(12);
    o.naltsize = 888;
    for (int i = 0; i < HV_SHA512_LEN; i++)
        o.sha512.sha[i] = (ov_u8)(0xa0 + i);
    o.size = 4242;
    o.state = 2;
    o.ctyp = 1;
    o.count = 3;
    o.pveid = test_id(13);
    o.lktoken = test_id(14);
    o.lmodtime = {1600000000, 5};
    o.path = "/docs/report.txt";
    if (two_paths(type))
        o.dpath = "/archive/2023/report-final.txt";
    return o;
}

// What translating `old` must give, described as a current-version
// operation for the image writer: what the old layout held, the implied
// values for what it lacked, and nothing else.
Op expected_current(const Op &old)
{
    Op n = old;
    const ov_u32 v = old.version;
    n.version = 0;
    n.appname.clear();  // the old common header has no process name
    n.drvid = {};       // nor a drive id
    switch (old.type) {
    case HV_LOG_CREATE_DIR:
    case HV_LOG_DELETE_DIR:
    case HV_LOG_RENAME_DIR: n.origin = 0; break;
    case HV_LOG_DELETE_FILE:
        n.origin = HV_LOG_ORIGIN_UNKNOWN;
        n.altgid = old.gid, n.alteid = old.eid, n.altsize = old.size;
        n.ctyp = HV_LOG_CTYP_FULL;
        if (v < 2)
            n.lktoken = {};
        break;
    case HV_LOG_RENAME_FILE:
        n.origin = HV_LOG_ORIGIN_UNKNOWN;
        n.altgid = old.gid, n.alteid = old.eid, n.altsize = old.size;
        n.ngid = old.gid, n.neid = old.eid;
        n.naltgid = old.gid, n.nalteid = old.eid, n.naltsize = old.size;
        n.ctyp = HV_LOG_CTYP_FULL;
        if (v < 2)
            n.lktoken = {};
        if (v < 3)
            n.dgid = {};
        break;
    default:  // uploads
        n.origin = HV_LOG_ORIGIN_UNKNOWN;
        n.altgid = old.gid, n.alteid = old.eid, n.altsize = old.size;
        n.ctyp = HV_LOG_CTYP_FULL;
        if (v < 2)
            n.pveid = {};
        if (v < 3)
            n.lmodtime = old.optime;
        if (v < 4)
            n.lktoken = {};
        break;
    }
    return n;
}

ov_u32 word(const ov_u8 *p, size_t off)
{
    ov_u32 w;
    memcpy(&w, p + off, sizeof(w));
    return w;
}

// The reader's JSON form of the one record of a user log holding `payload`.
nlohmann::json render(const Bytes &payload, ov_u64 txid)
{
    hvtest::TempDir dir;
    Journal j(HV_JOURNAL_TYPE_ULOG, 16);
    j.set_next_txid(txid);
    j.header().hdr_itxid = txid;
    j.append(payload);
    std::string path = dir / "ulog";
    EXPECT_EQ(j.save(path), 0);
    hv_jlogread_t *jlr = hvj_open(path.c_str(), HV_JOURNAL_TYPE_ULOG);
    EXPECT_NE(jlr, nullptr);
    if (jlr == nullptr)
        return {};
    hv_jlogiter_t *it = hvj_iter_open(jlr, HVJ_ITER_TX_LOGICAL, 0);
    std::string buf(HVJ_BUFSZ, '\0');
    int rc = -1;
    if (it != nullptr && hvj_iter_next(it) != nullptr)
        rc = hvj_get_jrec_json(jlr, buf.data(), buf.size());
    hvj_iter_close(it);
    hvj_close(jlr);
    EXPECT_EQ(rc, 0);
    return rc == 0 ? nlohmann::json::parse(buf.c_str()) : nlohmann::json();
}

class TranslateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ov_init_tpool(), 0);
        ctx_ = hv_ctx_alloc();
        ASSERT_NE(ctx_, nullptr);
        ctx_->hvt_sectsz = S;
        ASSERT_EQ(hv_jctx_create(S), 0);
        journal_ = open_journal("ulog", true);
        ASSERT_NE(journal_, nullptr);
    }
    void TearDown() override
    {
        ov_fault_reset();
        // The context's pools go first: their cleanup workers use the journals.
        hv_jctx_destroy();
        for (hv_journal_t *j : journals_) {
            int fd = j->joe_fd;
            hv_journal_do_deinit(j);
            close(fd);
        }
        for (hv_txn_t *t : txns_)
            hv_txn_deinit(t);
        hv_ctx_free();
        ov_deinit_tpool(OV_TP_DRAIN);
    }

    // A journal of 64 sectors, opened, not started.
    hv_journal_t *open_journal(const char *name, bool ulog)
    {
        int fd = open((dir_ / name).c_str(), O_RDWR | O_CREAT, 0644);
        EXPECT_GE(fd, 0);
        int err = 0, replay = 0;
        hv_jcfg_t cfg = hvjtest::make_cfg(ulog, 64 * S);
        hv_journal_t *j = hv_journal_init(fd, S, &cfg, &replay, &err);
        EXPECT_NE(j, nullptr) << err;
        if (j != nullptr)
            journals_.push_back(j);
        else
            close(fd);
        return j;
    }

    hv_txn_t *new_txn()
    {
        hv_txn_t *t = hv_txn_init(nullptr, nullptr);
        EXPECT_NE(t, nullptr);
        txns_.push_back(t);
        return t;
    }

    // A rebuilt transaction holding `payload`, with the sectors its record
    // took on disk.
    hv_txn_t *txn_of(const Bytes &payload, ov_u64 id = 7)
    {
        hv_txn_t *t = new_txn();
        t->tx_id = t->tx_oid = id;
        t->tx_joe = journal_;
        t->tx_logdata = static_cast<ov_u8 *>(malloc(payload.size()));
        memcpy(t->tx_logdata, payload.data(), payload.size());
        t->tx_loglen = payload.size();
        t->tx_nsect = hvjimage::sector_count(payload);
        return t;
    }

    static Bytes bytes_of(const hv_txn_t *t)
    {
        return Bytes(t->tx_logdata, t->tx_logdata + t->tx_loglen);
    }

    hvtest::TempDir dir_;
    hv_ctx_t *ctx_ = nullptr;
    hv_journal_t *journal_ = nullptr;  // the user log the transactions belong to
    std::vector<hv_journal_t *> journals_;
    std::vector<hv_txn_t *> txns_;
};

// Every old version becomes, byte for byte, the current record of the same
// operation with the implied values, grows by the difference of the header
// sizes, says so in one line, and renders in the reader as the original did.
TEST_F(TranslateTest, EveryOldVersionBecomesTheCurrentRecord)
{
    for (const Version &c : kOld) {
        SCOPED_TRACE(std::string(typstring[c.type]) + " version " + std::to_string(c.ver));
        const Op old = full_op(c.type, c.ver);
        const Bytes before = hvjimage::op_payload(old);
        const Bytes want = hvjimage::op_payload(expected_current(old));
        const int oldsz = hv_log_typhdr_size(c.type, c.ver);
        const int newsz = hv_log_typhdr_size(c.type, hv_log_current_version(c.type));
        ASSERT_GT(newsz, oldsz);

        hv_txn_t *t = txn_of(before, 40 + c.ver);
        hv_jrctx_t rctx{};
        rctx.jrc_wsz = 5 * S;
        rctx.jrc_wbufsz = 9 * S;
        hvtest::LogCapture cap;
        ASSERT_EQ(hv_log_translate(&rctx, t), 0);

        EXPECT_EQ(word(t->tx_logdata, 0), c.type);
        EXPECT_EQ(word(t->tx_logdata, 4), hv_log_current_version(c.type));
        EXPECT_EQ(t->tx_loglen, before.size() + (ov_size)(newsz - oldsz));
        EXPECT_EQ(bytes_of(t), want);
        // These short records fit one sector before and after.
        EXPECT_EQ(t->tx_nsect, 1u);
        EXPECT_EQ(rctx.jrc_wsz, 5 * S);
        EXPECT_EQ(rctx.jrc_wbufsz, 9 * S);
        EXPECT_EQ(cap.lines().size(), 1u) << cap.text();
        EXPECT_EQ(
            cap.count("Txid: " + std::to_string(40 + c.ver) +
                      ", extra sectors: 0, additional loglen: " + std::to_string(newsz - oldsz)),
            1u)
            << cap.text();

        // The reader renders each version from its own layout: everything but
        // the version must agree.
        nlohmann::json was = render(before, 9);
        nlohmann::json now = render(bytes_of(t), 9);
        ASSERT_TRUE(was.is_object() && now.is_object());
        EXPECT_EQ(was["version"], std::to_string(c.ver));
        EXPECT_EQ(now["version"], std::to_string(hv_log_current_version(c.type)));
        was.erase("version");
        now.erase("version");
        EXPECT_EQ(now, was);
    }
}

// Current versions, and the three record types without a type header to
// upgrade are not reached: the first come back untouched and silent.
TEST_F(TranslateTest, CurrentVersionsComeBackUnchangedAndSilent)
{
    for (ov_u32 type : kOpTypes) {
        SCOPED_TRACE(typstring[type]);
        const Bytes before = hvjimage::op_payload(full_op(type, 0));
        hv_txn_t *t = txn_of(before);
        const ov_u8 *data = t->tx_logdata;
        hv_jrctx_t rctx{};
        rctx.jrc_wsz = rctx.jrc_wbufsz = 3 * S;
        hvtest::LogCapture cap;
        EXPECT_EQ(hv_log_translate(&rctx, t), 0);
        EXPECT_EQ(t->tx_logdata, data);
        EXPECT_EQ(bytes_of(t), before);
        EXPECT_EQ(t->tx_nsect, 1u);
        EXPECT_EQ(rctx.jrc_wsz, 3 * S);
        EXPECT_EQ(rctx.jrc_wbufsz, 3 * S);
        EXPECT_EQ(cap.text(), "");
    }
}

TEST_F(TranslateTest, UploadVersionOneOfAThousandPathBytesKeepsOneSector)
{
    Op o = full_op(HV_LOG_UPLOAD_FILE, 1);
    o.path = "/" + std::string(998, 'p');  // 1000 bytes with the NUL
    hv_txn_t *t = txn_of(hvjimage::op_payload(o), 12345678901ULL);
    ASSERT_EQ(t->tx_loglen, 224u + 1000u);
    hvtest::LogCapture cap;
    ASSERT_EQ(hv_log_translate(nullptr, t), 0);
    EXPECT_EQ(t->tx_loglen, 376u + 1000u);
    EXPECT_EQ(t->tx_nsect, 1u);
    EXPECT_EQ(cap.count("Txid: 12345678901, extra sectors: 0, additional loglen: 152"), 1u)
        << cap.text();
    EXPECT_EQ(memcmp(t->tx_logdata + 376, o.path.c_str(), 1000), 0);
}

// Both paths of a rename survive the move byte for byte, whatever bytes
// they hold: the source at 448, the destination right after it.
TEST_F(TranslateTest, RenameFileVersionOneKeepsBothPaths)
{
    Op o = full_op(HV_LOG_RENAME_FILE, 1);
    o.path.clear();
    for (int i = 1; i < 256; i++)
        o.path.push_back((char)i);
    o.dpath = "/dst/" + std::string(300, '\xe9');
    const Bytes before = hvjimage::op_payload(o);
    hv_txn_t *t = txn_of(before);
    ASSERT_EQ(hv_log_translate(nullptr, t), 0);

    hv_log_rfhdr_t h;
    memcpy(&h, t->tx_logdata, sizeof(h));
    const ov_u32 slen = h.rf_slen, dlen = h.rf_dlen;
    ASSERT_EQ(slen, 256u);
    ASSERT_EQ(dlen, (ov_u32)o.dpath.size() + 1);
    ASSERT_EQ(t->tx_loglen, 448u + slen + dlen);
    EXPECT_EQ(Bytes(t->tx_logdata + 448, t->tx_logdata + 448 + slen),
              Bytes(before.begin() + 244, before.begin() + 244 + slen));
    EXPECT_EQ(Bytes(t->tx_logdata + 448 + slen, t->tx_logdata + 448 + slen + dlen),
              Bytes(before.begin() + 244 + slen, before.end()));
    EXPECT_EQ(t->tx_logdata[448 + slen - 1], 0);
    EXPECT_EQ(t->tx_logdata[448 + slen + dlen - 1], 0);
}

TEST_F(TranslateTest, OldUploadsTakeTheirOwnIdsAsAlternatesAndAreCachedWhole)
{
    for (ov_u32 ver = 1; ver <= 4; ver++) {
        SCOPED_TRACE(ver);
        Op o = full_op(HV_LOG_UPLOAD_FILE, ver);
        hv_txn_t *t = txn_of(hvjimage::op_payload(o));
        ASSERT_EQ(hv_log_translate(nullptr, t), 0);
        hv_log_ufhdr_t h;
        memcpy(&h, t->tx_logdata, sizeof(h));
        EXPECT_EQ(memcmp(&h.uf_altgid, &o.gid, sizeof(cfs_id_t)), 0);
        EXPECT_EQ(memcmp(&h.uf_alteid, &o.eid, sizeof(cfs_id_t)), 0);
        EXPECT_EQ((ov_u64)h.uf_altsize, o.size);
        EXPECT_EQ(h.uf_ctyp, HV_LOG_CTYP_FULL);
        EXPECT_STREQ(ctypstring[h.uf_ctyp], "FULL");
        EXPECT_EQ(h.uf_cmn.cmn_origin, HV_LOG_ORIGIN_UNKNOWN);
    }
}

// A payload pushed over a sector boundary takes a sector more, on the
// transaction and, with a replay context, in both of its byte counts.
TEST_F(TranslateTest, LongerRecordRaisesSectorsAndTheReplayCounts)
{
    struct Case {
        const char *name;
        bool with_ctx;
    };
    for (Case c : {Case{"with a replay context", true}, Case{"without one", false}}) {
        SCOPED_TRACE(c.name);
        Op o = full_op(HV_LOG_UPLOAD_FILE, 1);
        o.path = "/" + std::string(3798, 'q');  // 224 + 3800 fits 4044, 376 + 3800 does not
        Bytes before = hvjimage::op_payload(o);
        hv_txn_t *t = txn_of(before, 77);
        ASSERT_EQ(t->tx_nsect, 1u);
        hv_jrctx_t rctx{};
        rctx.jrc_wsz = 2 * S;
        rctx.jrc_wbufsz = 4 * S;
        hvtest::LogCapture cap;
        ASSERT_EQ(hv_log_translate(c.with_ctx ? &rctx : nullptr, t), 0);
        EXPECT_EQ(t->tx_nsect, 2u);
        EXPECT_EQ(t->tx_nsect, hvjimage::sector_count(bytes_of(t)));
        EXPECT_EQ(rctx.jrc_wsz, (c.with_ctx ? 3 : 2) * S);
        EXPECT_EQ(rctx.jrc_wbufsz, (c.with_ctx ? 5 : 4) * S);
        EXPECT_EQ(cap.count("Txid: 77, extra sectors: 1, additional loglen: 152"), 1u)
            << cap.text();
    }
}

// A rename of version 1 with two 3600-byte paths takes two sectors as it
// was written (244 + 7200 bytes, one repeated 244-byte header). Its
// current form has 448 + 7200 bytes: dividing that by 4044 says two
// sectors, but every continuation sector repeats the 448-byte header, so
// the record needs three, which is what the writer reserves for it.
TEST_F(TranslateTest, RenameWithTwoLongPathsCountsTheRepeatedHeaders)
{
    Op o = full_op(HV_LOG_RENAME_FILE, 1);
    o.path = "/" + std::string(3598, 's');
    o.dpath = "/" + std::string(3598, 'd');
    Bytes before = hvjimage::op_payload(o);
    ASSERT_EQ(before.size(), 244u + 7200u);
    hv_txn_t *t = txn_of(before, 90);
    ASSERT_EQ(t->tx_nsect, 2u);
    hv_jrctx_t rctx{};
    hvtest::LogCapture cap;
    ASSERT_EQ(hv_log_translate(&rctx, t), 0);
    ASSERT_EQ(t->tx_loglen, 448u + 7200u);
    EXPECT_EQ((t->tx_loglen + S - 53) / (S - 52), 2u);  // the count without the repeats
    EXPECT_EQ(t->tx_nsect, 3u);
    EXPECT_EQ(rctx.jrc_wsz, S);
    EXPECT_EQ(rctx.jrc_wbufsz, S);
    EXPECT_EQ(cap.count("Txid: 90, extra sectors: 1, additional loglen: 204"), 1u) << cap.text();

    // The image writer lays the translated record in three sectors, and the
    // engine's writer reserves three for it.
    const Bytes after = bytes_of(t);
    EXPECT_EQ(hvjimage::sector_count(after), 3u);
    hv_journal_t *clog = open_journal("clog", false);
    ASSERT_NE(clog, nullptr);
    hv_joestart_t js{};
    js.js_lastid = js.js_lastoid = 1;
    js.js_txhflags = HV_TXN_CLOG_HEAD;
    hv_journal_start(clog, nullptr, &js);
    hv_log_typhdr_t typ;
    hv_clog_populate_typhdr(after.size(), S, after.data(), &typ);
    hv_txn_t *r = new_txn();
    int rc = hv_journal_reserve(clog, r, after.size(), (ov_size)typ.typ_nhdr * typ.typ_hdrsz, 0);
    EXPECT_TRUE(rc == 0 || rc == HV_JOURNAL_LOWSPACE) << rc;
    EXPECT_EQ(r->tx_nsect, t->tx_nsect);
    hv_journal_dereserve(r);

    // The paths are intact in the longer record.
    EXPECT_EQ(Bytes(after.begin() + 448, after.end()), Bytes(before.begin() + 244, before.end()));
}

// The payload cannot grow: one ERROR line with the errno, and the
// transaction and the replay context stay exactly as they were.
TEST_F(TranslateTest, FailedReallocationKeepsThePayload)
{
    Op o = full_op(HV_LOG_RENAME_FILE, 2);
    o.path = "/" + std::string(3598, 's');
    o.dpath = "/" + std::string(3598, 'd');
    const Bytes before = hvjimage::op_payload(o);
    hv_txn_t *t = txn_of(before, 31);
    const ov_u8 *data = t->tx_logdata;
    const ov_u32 nsect = t->tx_nsect;
    hv_jrctx_t rctx{};
    rctx.jrc_wsz = rctx.jrc_wbufsz = 8 * S;
    hvtest::LogCapture cap;
    ov_fault_fail(OV_FAULT_ALLOC, 1, ENOMEM, 0);  // every allocation from now on
    EXPECT_EQ(hv_log_translate(&rctx, t), ENOMEM);
    ov_fault_reset();
    EXPECT_EQ(cap.count("Failed to reallocate memory for logdata"), 1u) << cap.text();
    EXPECT_EQ(cap.count("ERR:012"), 1u) << cap.text();  // ENOMEM
    EXPECT_EQ(cap.count("Txid:"), 0u) << cap.text();
    EXPECT_EQ(t->tx_logdata, data);
    EXPECT_EQ(bytes_of(t), before);
    EXPECT_EQ(t->tx_nsect, nsect);
    EXPECT_EQ(rctx.jrc_wsz, 8 * S);
    EXPECT_EQ(rctx.jrc_wbufsz, 8 * S);

    // Once memory is there again the same transaction translates.
    ASSERT_EQ(hv_log_translate(&rctx, t), 0);
    EXPECT_EQ(bytes_of(t), hvjimage::op_payload(expected_current(o)));
    EXPECT_EQ(t->tx_nsect, 3u);
}

using TranslateDeathTest = TranslateTest;

TEST_F(TranslateDeathTest, OnlyOperationRecordsOfKnownVersionsAreTranslated)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    hvjimage::Done d;
    hv_txn_t *done = txn_of(hvjimage::done_payload(d));
    EXPECT_DEATH(hv_log_translate(nullptr, done), "hv_log_type_is_user\\(type\\)");

    Bytes unknown = hvjimage::op_payload(full_op(HV_LOG_RENAME_FILE, 0));
    const ov_u32 five = 5;
    memcpy(unknown.data() + 4, &five, sizeof(five));
    hv_txn_t *t = txn_of(unknown);
    EXPECT_DEATH(hv_log_translate(nullptr, t), "ver == HV_LOG_RF_VERSION");
}

}  // namespace
