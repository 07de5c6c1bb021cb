// The JSON form of a record: the exact text for every type and version, the
// escaping of texts, and that only whole records that match their digest are
// rendered.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jlr_test_util.h"
#include "hv_testutil.h"

namespace {

using hvjimage::Journal;
using hvjimage::Op;
using hvjimage::Placed;
using hvjimage::test_id;
using jlrtest::Iter;
using jlrtest::json;
using jlrtest::Opened;

// Builds an operation whose fields all hold different values, so that a renderer reading the wrong
// field changes the text. The ids run from test id 1 to 8, and `lmodtime` differs from `optime`,
// which is how the table below can tell which of the two was printed. A `ver` of 0 comes out as
// the type's newest version: the tests below expect "5" for an upload and "2" for a folder
// creation.
Op base(ov_u32 type, ov_u32 ver)
{
    Op o;
    o.type = type;
    o.version = ver;
    o.appname = "cp";
    o.drvid = test_id(1);
    o.userid = 7;
    o.username = "bob";
    o.optime = {12, 5};
    o.pfid = test_id(2);
    o.dpfid = test_id(3);
    o.gid = test_id(4);
    o.eid = test_id(5);
    o.fid = test_id(6);
    o.pveid = test_id(7);
    o.lktoken = test_id(8);
    o.lmodtime = {20, 500000000};
    o.path = "/p";
    o.dpath = "/q";
    return o;
}

// The first record of a one-record journal, rendered.
std::string render_one(const Op &op, hv_jtype_t kind, int *rc = nullptr)
{
    // The journal has to hold the record before `Opened` reads it, and the iterator has to step
    // before `json` is called, because rendering takes the record the reader currently stands on.
    Journal j(kind, 4);
    j.add_op(op);
    Opened o(j);
    Iter it(o.get(), HVJ_ITER_REC_LOGICAL);
    // The fallback text is not JSON, so a caller that compares it fails and a caller that parses
    // it gets an exception. `rc` keeps the caller's value on this path.
    if (!it.get() || !hvj_iter_next(it.get()))
        return "no record";
    return json(o.get(), rc);
}

// These are macros rather than functions so that the ids join the neighbouring string literals at
// compile time. The argument is turned into text as written, so it must be a single literal digit:
// eleven zeros and one digit fill the last group of twelve.
#define ID(n) "00000000-0000-4000-8000-00000000000" #n
#define NULLID "00000000-0000-0000-0000-000000000000"
// The members that every operation record starts with, for the first record of a `render_one`
// journal: offset 0x1000 and transaction 2, which is also its own `otxid`. The spaces after some
// of the commas and not others belong to the expected text, since the comparison is byte for byte.
// The time {12, 5} prints as 12.000000005.
#define HEAD(ver, op)                                                                              \
    "{\"infosrc\":\"ulog\",\"version\":\"" ver "\", \"operation\":\"" op                           \
    "\",\"offset\":\"0x1000\",\"txid\":2, \"otxid\":2,\"username\":\"bob\",\"userid\":\"7\", "     \
    "\"optime\":\"12.000000005\","
// Expected where the version carries a program name and drive id. In the table this is the newest
// version of each type, such as 5 for an upload or 2 for a folder creation.
#define CMN2 "\"processname\":\"cp\", \"drive-id\":\"" ID(1) "\","
// Expected for the older versions. `base` still sets "cp" and test id 1, but the text must show an
// empty name and the null id, so values the version has no room for do not leak into the output.
#define CMN1 "\"processname\":\"\", \"drive-id\":\"" NULLID "\","

// Pins the full text for each type and version pair. Uploads gain members with their version:
// `preveid` is null in version 1 and set from 2, and `lktoken` is null up to 3 and set from 4.
// File operations name their object by `gid` and `eid`, folder operations by `fid`. In a rename,
// `spfid` and `spath` come from `pfid` and `path`, while the printed `pfid` and `path` are the
// destination, taken from `dpfid` and `dpath`.
TEST(JsonForm, EveryOperationTypeAndVersion)
{
    struct Case {
        ov_u32 type, ver;
        const char *want;
    } cases[] = {
        {1, 5,
         HEAD("5", "UPLOAD_FILE") CMN2
         "\"pfid\":\"" ID(2) "\",\"gid\":\"" ID(4) "\", \"eid\":\"" ID(5) "\",\"preveid\":\"" ID(
             7) "\",\"lktoken\":\"" ID(8) "\", \"lmtime\":\"20.500000000\","
                                          "\"path\":\"/p\"}"},
        {11, 5,
         HEAD("5", "UPLOAD_FILE_VAIN") CMN2
         "\"pfid\":\"" ID(2) "\",\"gid\":\"" ID(4) "\", \"eid\":\"" ID(5) "\",\"preveid\":\"" ID(
             7) "\",\"lktoken\":\"" ID(8) "\", "
                                          "\"lmtime\":\"20.500000000\","
                                          "\"path\":\"/p\"}"},
        {12, 4,
         HEAD("4", "DUPLOAD_FILE_VAIN") CMN1
         "\"pfid\":\"" ID(2) "\",\"gid\":\"" ID(4) "\", \"eid\":\"" ID(5) "\",\"preveid\":\"" ID(
             7) "\",\"lktoken\":\"" ID(8) "\", "
                                          "\"lmtime\":\"20.500000000\","
                                          "\"path\":\"/p\"}"},
        {10, 3,
         HEAD("3", "DUPLOAD_FILE") CMN1
         "\"pfid\":\"" ID(2) "\",\"gid\":\"" ID(4) "\", \"eid\":\"" ID(5) "\",\"preveid\":\"" ID(
             7) "\",\"lktoken\":\"" NULLID "\", "
                "\"lmtime\":\"20.500000000\",\"path\":\"/p\"}"},
        // Before version 3 the last-modified time is the operation time.
        {1, 2,
         HEAD("2", "UPLOAD_FILE") CMN1 "\"pfid\":\"" ID(2) "\",\"gid\":\"" ID(
             4) "\", \"eid\":\"" ID(5) "\",\"preveid\":\"" ID(7) "\",\"lktoken\":\"" NULLID
                                                                 "\", \"lmtime\":\"12.000000005\","
                                                                 "\"path\":\"/p\"}"},
        {1, 1,
         HEAD("1", "UPLOAD_FILE") CMN1 "\"pfid\":\"" ID(2) "\",\"gid\":\"" ID(
             4) "\", \"eid\":\"" ID(5) "\",\"preveid\":\"" NULLID "\",\"lktoken\":\"" NULLID
                                       "\", \"lmtime\":\"12.000000005\","
                                       "\"path\":\"/p\"}"},
        {2, 2,
         HEAD("2", "CREATE_FOLDER") CMN2
         "\"pfid\":\"" ID(2) "\",\"fid\":\"" ID(6) "\", \"path\":\"/p\"}"},
        {2, 1,
         HEAD("1", "CREATE_FOLDER") CMN1
         "\"pfid\":\"" ID(2) "\",\"fid\":\"" ID(6) "\", \"path\":\"/p\"}"},
        {3, 3,
         HEAD("3", "DELETE_FILE") CMN2
         "\"pfid\":\"" ID(2) "\",\"gid\":\"" ID(4) "\", \"eid\":\"" ID(5) "\",\"path\":\"/p\"}"},
        {3, 2,
         HEAD("2", "DELETE_FILE") CMN1
         "\"pfid\":\"" ID(2) "\",\"gid\":\"" ID(4) "\", \"eid\":\"" ID(5) "\",\"path\":\"/p\"}"},
        {3, 1,
         HEAD("1", "DELETE_FILE") CMN1
         "\"pfid\":\"" ID(2) "\",\"gid\":\"" ID(4) "\", \"eid\":\"" ID(5) "\",\"path\":\"/p\"}"},
        {4, 2,
         HEAD("2", "DELETE_FOLDER") CMN2
         "\"pfid\":\"" ID(2) "\",\"fid\":\"" ID(6) "\", \"path\":\"/p\"}"},
        {4, 1,
         HEAD("1", "DELETE_FOLDER") CMN1
         "\"pfid\":\"" ID(2) "\",\"fid\":\"" ID(6) "\", \"path\":\"/p\"}"},
        {5, 4,
         HEAD("4", "RENAME_FILE") CMN2
         "\"spfid\":\"" ID(2) "\",\"pfid\":\"" ID(3) "\", \"gid\":\"" ID(4) "\",\"eid\":\"" ID(
             5) "\",\"spath\":\"/p\", \"path\":\"/q\"}"},
        {5, 3,
         HEAD("3", "RENAME_FILE") CMN1
         "\"spfid\":\"" ID(2) "\",\"pfid\":\"" ID(3) "\", \"gid\":\"" ID(4) "\",\"eid\":\"" ID(
             5) "\",\"spath\":\"/p\", \"path\":\"/q\"}"},
        {5, 2,
         HEAD("2", "RENAME_FILE") CMN1
         "\"spfid\":\"" ID(2) "\",\"pfid\":\"" ID(3) "\", \"gid\":\"" ID(4) "\",\"eid\":\"" ID(
             5) "\",\"spath\":\"/p\", \"path\":\"/q\"}"},
        {5, 1,
         HEAD("1", "RENAME_FILE") CMN1
         "\"spfid\":\"" ID(2) "\",\"pfid\":\"" ID(3) "\", \"gid\":\"" ID(4) "\",\"eid\":\"" ID(
             5) "\",\"spath\":\"/p\", \"path\":\"/q\"}"},
        {6, 2,
         HEAD("2", "RENAME_FOLDER") CMN2 "\"spfid\":\"" ID(2) "\",\"pfid\":\"" ID(
             3) "\", \"fid\":\"" ID(6) "\",\"spath\":\"/p\",\"path\":\"/q\"}"},
        {6, 1,
         HEAD("1", "RENAME_FOLDER") CMN1 "\"spfid\":\"" ID(2) "\",\"pfid\":\"" ID(
             3) "\", \"fid\":\"" ID(6) "\",\"spath\":\"/p\",\"path\":\"/q\"}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " version " << c.ver);
        // Starts at a value that is not success, so the check for 0 also fails when no record was
        // found and `rc` was never written.
        int rc = -1;
        std::string got = render_one(base(c.type, c.ver), HV_JOURNAL_TYPE_ULOG, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(got, c.want);
        // The comparison above only shows that two texts agree; this also shows that the agreed
        // text is well-formed JSON, despite being assembled by hand in the table.
        EXPECT_TRUE(nlohmann::json::accept(got));
    }
}

// Uses a different `txid` and `otxid` (812 and 407), which the `HEAD` text cannot tell apart
// because both are 2 there. It also covers a record that does not sit at the journal's usual first
// offset.
TEST(JsonForm, CurrentUploadInTheCloudLog)
{
    Op op = base(HV_LOG_UPLOAD_FILE, 0);
    op.username = "alice";
    op.userid = 1001;
    op.optime = {1700000010, 250000000};
    op.appname = "editor";
    op.drvid = hvtest::id_from_text("6f1c2a7e-3b44-4d2a-9e51-0c8d7b2f9a10");
    op.path = "/Projects/plan.txt";
    Journal j(HV_JOURNAL_TYPE_CLOG, 8);
    // The generation's first record, written where a resumed start left off.
    j.header().hdr_itxid = 812;
    // The record goes into the sector after this offset: 2 * 4096 is 0x2000, and the expected text
    // shows 0x3000.
    j.set_loff(2 * 4096);
    j.add_op(op, {.txid = 812, .otxid = 407});
    Opened o(j);
    Iter it(o.get(), HVJ_ITER_TX_LOGICAL);
    ASSERT_NE(hvj_iter_next(it.get()), nullptr);
    EXPECT_EQ(
        json(o.get()),
        "{\"infosrc\":\"clog\",\"version\":\"5\", \"operation\":\"UPLOAD_FILE\","
        "\"offset\":\"0x3000\",\"txid\":812, \"otxid\":407,\"username\":\"alice\","
        "\"userid\":\"1001\", \"optime\":\"1700000010.250000000\",\"processname\":\"editor\", "
        "\"drive-id\":\"6f1c2a7e-3b44-4d2a-9e51-0c8d7b2f9a10\","
        "\"pfid\":\"" ID(2) "\",\"gid\":\"" ID(4) "\", \"eid\":\"" ID(
            5) "\","
               "\"preveid\":\"" ID(7) "\",\"lktoken\":\"" ID(8) "\", \"lmtime\":\"20.500000000\","
                                                                "\"path\":\"/Projects/plan.txt\"}");
}

// Push-done, done and undo records render as the operation name alone, without the offset,
// transaction or user members. The upload comes first because the other three refer to its
// placement or transaction id; its own text, `got[0]`, is left to the table test.
TEST(JsonForm, MetaRecordsAreOneKeyObjects)
{
    Journal j(HV_JOURNAL_TYPE_ULOG, 8);
    Placed a = j.add_op(base(1, 0));
    j.add_pushdone_for(a, 1);
    j.add_done(a);
    hvjimage::Undo u;
    u.otxid = a.txid;
    j.add_undo(u);
    Opened o(j);
    Iter it(o.get(), HVJ_ITER_REC_LOGICAL);
    std::vector<std::string> got;
    while (hvj_iter_next(it.get()))
        got.push_back(json(o.get()));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1], "{\"operation\":\"PUSHDONE\"}");
    EXPECT_EQ(got[2], "{\"operation\":\"DONE\"}");
    EXPECT_EQ(got[3], "{\"operation\":\"UNDO\"}");
}

// Each journal gets a record bearing the other kind's magic. The record must still render, and
// `infosrc` must name the kind of the journal, not the kind the record's magic suggests.
TEST(JsonForm, InfosrcFollowsTheJournalHeader)
{
    Op op = base(HV_LOG_CREATE_DIR, 0);
    auto infosrc = [](Journal &j) {
        Opened o(j);
        Iter it(o.get(), HVJ_ITER_REC_LOGICAL);
        hvj_iter_next(it.get());
        return nlohmann::json::parse(json(o.get()))["infosrc"].get<std::string>();
    };
    Journal u(HV_JOURNAL_TYPE_ULOG, 4);
    u.add_op(op, {.magic = HV_CLOG_REC_MAGIC});
    EXPECT_EQ(infosrc(u), "ulog");
    Journal c(HV_JOURNAL_TYPE_CLOG, 4);
    c.add_op(op, {.magic = HV_ULOG_REC_MAGIC});
    EXPECT_EQ(infosrc(c), "clog");
}

// Seconds and nanoseconds are printed as two separate numbers with a point between them. Nine
// places is a minimum width: 5 becomes 000000005, while 1000000000 keeps its ten digits and does
// not carry into the seconds. A negative count is written without padding, as in "12.-1".
TEST(JsonForm, TimesAsSecondsPointNanoseconds)
{
    struct Case {
        ov_s64 sec, nsec;
        const char *want;
    } cases[] = {
        // The nanoseconds take nine places, so that the text reads as the
        // time's decimal number of seconds: 5 ns is no half second.
        {12, 5, "12.000000005"},
        {12, 87463553, "12.087463553"},
        {12, 500000000, "12.500000000"},
        {0, 0, "0.000000000"},
        {-3, 7, "-3.000000007"},
        // A damaged field is written as it stands.
        {12, 1000000000, "12.1000000000"},
        {12, -1, "12.-1"},
    };
    for (const Case &c : cases) {
        // Version 0 gives the newest upload form, which has a last-modified time of its own. An
        // older form would print the operation time for `lmtime` and the second check would prove
        // nothing.
        Op op = base(HV_LOG_UPLOAD_FILE, 0);
        op.optime = {c.sec, c.nsec};
        op.lmodtime = {c.sec, c.nsec};
        auto got = nlohmann::json::parse(render_one(op, HV_JOURNAL_TYPE_CLOG));
        EXPECT_EQ(got["optime"], c.want);
        EXPECT_EQ(got["lmtime"], c.want);
    }
}

TEST(JsonForm, TextsRoundTripThroughAParser)
{
    // Mixes quote, backslash, newline, tab, two-byte and three-byte UTF-8 and the control byte
    // 0x01. It must stay valid UTF-8, because the nlohmann parser rejects anything else; stray
    // bytes are tested by comparing raw text in the next test.
    const std::string odd = "/a\"b\\c\nd\te/\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/\x01x";
    Op up = base(HV_LOG_UPLOAD_FILE, 0);
    up.path = odd;
    up.username = "o\"brien\\";
    up.appname = "a\nb";
    auto got = nlohmann::json::parse(render_one(up, HV_JOURNAL_TYPE_CLOG));
    EXPECT_EQ(got["path"], odd);
    EXPECT_EQ(got["username"], "o\"brien\\");
    EXPECT_EQ(got["processname"], "a\nb");

    // A rename carries two texts, so the source must come back under `spath` and the destination
    // under `path`. The added "2" keeps them apart.
    Op mv = base(HV_LOG_RENAME_FILE, 0);
    mv.path = odd;
    mv.dpath = odd + "2";
    got = nlohmann::json::parse(render_one(mv, HV_JOURNAL_TYPE_CLOG));
    EXPECT_EQ(got["spath"], odd);
    EXPECT_EQ(got["path"], odd + "2");
}

// The recovery program acts on the decoded names, so a name's bytes must come
// back as stored: control characters take the six-character form, quote and
// backslash get a backslash, and any other byte is copied, even one that is
// not valid UTF-8 (here 0xE9 standing alone, a Latin-1 name).
TEST(JsonForm, TextsEscapedByteForByte)
{
    struct Case {
        std::string in, want;
    } cases[] = {
        {"/a\tb", "/a\\u0009b"},
        {"/\n\r\b\f", "/\\u000a\\u000d\\u0008\\u000c"},
        {"/\x01\x1f", "/\\u0001\\u001f"},
        {"/q\"b\\", "/q\\\"b\\\\"},
        {"/caf\xe9", "/caf\xe9"},
        {"/\xc3\xa9\xe6\x97\xa5", "/\xc3\xa9\xe6\x97\xa5"},
        {"/\xc0\xaf\xed\xa0\x80\xff\x7f", "/\xc0\xaf\xed\xa0\x80\xff\x7f"},
        {"/t\t\"\\\xe9", "/t\\u0009\\\"\\\\\xe9"},
    };
    for (const Case &c : cases) {
        Op op = base(HV_LOG_CREATE_DIR, 0);
        op.path = c.in;
        std::string got = render_one(op, HV_JOURNAL_TYPE_ULOG);
        // Compared as text and not parsed, since a parser would refuse the lone 0xE9 and the other
        // malformed sequences.
        EXPECT_EQ(got, HEAD("2", "CREATE_FOLDER") CMN2
                           "\"pfid\":\"" ID(2) "\",\"fid\":\"" ID(6) "\", \"path\":\"" +
                           c.want + "\"}")
            << c.want;
    }

    // The same holds for both paths of a rename and for the user and program names.
    Op mv = base(HV_LOG_RENAME_DIR, 0);
    mv.path = "/s\t\xe9";
    mv.dpath = "/d\"\xe9";
    mv.username = "b\\\xe9";
    mv.appname = "c\x1b\xe9";
    std::string got = render_one(mv, HV_JOURNAL_TYPE_ULOG);
    EXPECT_NE(got.find("\"username\":\"b\\\\\xe9\""), std::string::npos) << got;
    EXPECT_NE(got.find("\"processname\":\"c\\u001b\xe9\""), std::string::npos) << got;
    EXPECT_NE(got.find("\"spath\":\"/s\\u0009\xe9\""), std::string::npos) << got;
    // The quote before `path` keeps this from matching inside `spath`, and the closing brace shows
    // that the destination path is the last member.
    EXPECT_NE(got.find("\"path\":\"/d\\\"\xe9\"}"), std::string::npos) << got;
}

// Covers both ends of the fixed-size name fields: a name too long to store, which is cut to leave
// room for a NUL, and a stored field with no NUL at all.
TEST(JsonForm, TextsStopAtTheirLimits)
{
    Op op = base(HV_LOG_DELETE_FILE, 0);
    op.username = std::string(100, 'u');  // stored as 63 and a NUL
    op.appname = std::string(100, 'a');   // 31 and a NUL
    auto got = nlohmann::json::parse(render_one(op, HV_JOURNAL_TYPE_ULOG));
    EXPECT_EQ(got["username"], std::string(63, 'u'));
    EXPECT_EQ(got["processname"], std::string(31, 'a'));

    // A name filling its whole field, without a NUL, ends at the field.
    Journal j(HV_JOURNAL_TYPE_ULOG, 4);
    // `add_op` cuts names so that a NUL remains, so the full fields have to be written straight
    // into the payload bytes, and before `append` stores them as a record.
    hvjimage::Bytes p = hvjimage::op_payload(base(HV_LOG_DELETE_DIR, 0));
    memset(p.data() + 64 + 8, 'n', 64);  // oi_username
    memset(p.data() + 16, 'x', 32);      // cmn_appname
    j.append(p);
    Opened o(j);
    Iter it(o.get(), HVJ_ITER_REC_LOGICAL);
    ASSERT_NE(hvj_iter_next(it.get()), nullptr);
    got = nlohmann::json::parse(json(o.get()));
    EXPECT_EQ(got["username"], std::string(64, 'n'));
    EXPECT_EQ(got["processname"], std::string(32, 'x'));
    // The drive id still reads correctly, so filling both names to the last byte did not spill
    // into it.
    EXPECT_EQ(got["drive-id"], ID(1));
}

// A multi-sector record renders once, whole, from its first sector in either
// walk; its continuation sectors are not records of their own.
TEST(JsonForm, MultiSectorRecordRendersOnce)
{
    // Each component carries the path's length so far, giving /deep/d5/d8/d11 and so on. No two
    // components are alike, so a sector that was dropped, repeated or read out of order would
    // change the text.
    std::string path = "/deep";
    while (path.size() < 6000)
        path += "/d" + std::to_string(path.size());
    Journal j(HV_JOURNAL_TYPE_CLOG, 16);
    // Takes the sector at 0x1000, which puts the four sectors of the big record at 0x2000 to
    // 0x5000.
    j.add_op(base(HV_LOG_CREATE_DIR, 0));
    Op big = base(HV_LOG_RENAME_FILE, 0);
    big.path = path;
    big.dpath = path + "/moved";
    Placed b = j.add_op(big);
    ASSERT_EQ(b.sectors.size(), 4u);
    j.add_op(base(HV_LOG_DELETE_DIR, 0));
    Opened o(j);

    Iter lit(o.get(), HVJ_ITER_REC_LOGICAL);
    std::vector<int> codes;
    std::vector<std::string> texts;
    while (hv_jrechdr_t *r = hvj_iter_next(lit.get())) {
        // Saved before rendering, which has to gather the following sectors of a long record; `r`
        // is checked against it afterwards.
        ov_u8 seq = r->rhdr_seq;
        hvj_errno = 0;
        int rc = -1;
        // Filled with a byte that is neither NUL nor part of the text, so that a buffer the call
        // left alone can be told from one it cleared.
        std::string buf(HVJ_BUFSZ, '\x7f');
        rc = hvj_get_jrec_json(o.get(), buf.data(), buf.size());
        codes.push_back(rc);
        texts.push_back(rc ? std::string() : std::string(buf.c_str()));
        if (rc) {
            EXPECT_EQ(buf, std::string(HVJ_BUFSZ, '\0'));  // never a fragment
        }
        // Holds for continuation sectors too: `HVJ_ENOTSTART` is returned but does not set
        // `hvj_errno`, so a caller can skip such a sector and go on.
        EXPECT_EQ(hvj_errno, 0);
        // Rendering left the reader on the sector it stood on.
        EXPECT_EQ(r->rhdr_seq, seq);
    }
    // The first folder record, the start of the rename, its three continuation sectors, then the
    // folder deletion.
    EXPECT_EQ(codes, (std::vector<int>{0, 0, HVJ_ENOTSTART, HVJ_ENOTSTART, HVJ_ENOTSTART, 0}));
    auto logical = nlohmann::json::parse(texts[1]);
    EXPECT_EQ(logical["spath"], path);
    EXPECT_EQ(logical["path"], path + "/moved");
    EXPECT_EQ(logical["offset"], "0x2000");

    // The transaction walk counts whole transactions, so two steps reach the rename. Its last
    // sector is 0x2000 + 3 * 0x1000 = 0x5000. Once the offset is set to that of the first sector,
    // all other members must equal those from the record walk.
    Iter tit(o.get(), HVJ_ITER_TX_LOGICAL);
    ASSERT_NE(hvj_iter_next(tit.get()), nullptr);
    ASSERT_NE(hvj_iter_next(tit.get()), nullptr);
    auto whole = nlohmann::json::parse(json(o.get()));
    EXPECT_EQ(whole["offset"], "0x5000");  // a transaction shows its last sector
    whole["offset"] = "0x2000";
    EXPECT_EQ(whole, logical);
}

// Each case builds one damaged record and names the code that refuses it. Whatever the reason, the
// call must clear the caller's buffer and leave the same code in `hvj_errno`.
TEST(JsonForm, OnlyValidRecordsRender)
{
    struct Case {
        const char *name;
        std::function<void(Journal &)> build;
        int rc;
    } cases[] = {
        {"digest mismatch", [](Journal &j) { j.add_op(base(1, 0), {.bad_md5 = true}); },
         HVJ_EBADREC},
        {"torn",
         [](Journal &j) {
             // A path of 5000 bytes cannot fit in one 4096-byte sector, so keeping a single sector
             // leaves the record incomplete.
             Op o = base(1, 0);
             o.path = std::string(5000, 'p');
             j.add_op(o, {.keep = 1});
         },
         HVJ_ETORN},
        {"type 0",
         [](Journal &j) {
             // Patches the type in the finished payload, so the rest is still a well-formed
             // upload. 0 and 13 lie just outside the types the table test uses, which run from 1
             // to 12.
             hvjimage::Bytes p = hvjimage::op_payload(base(1, 0));
             p[0] = 0;
             j.append(p);
         },
         HVJ_EBADTYPE},
        {"type 13",
         [](Journal &j) {
             hvjimage::Bytes p = hvjimage::op_payload(base(1, 0));
             p[0] = 13;
             j.append(p);
         },
         HVJ_EBADTYPE},
        {"version never written", [](Journal &j) { j.add_op(base(HV_LOG_DELETE_DIR, 3)); },
         HVJ_EBADTYPE},
        {"path longer than the record",
         [](Journal &j) {
             Op o = base(HV_LOG_DELETE_FILE, 0);
             // Overrides the stored path length. "/p" with a NUL takes 3 bytes, so 4 claims more
             // than is there.
             o.len = 4;
             j.add_op(o);
         },
         HVJ_EBADREC},
        {"paths longer than the record",
         [](Journal &j) {
             Op o = base(HV_LOG_RENAME_DIR, 0);
             // Close to the top of 32 bits: adding 16 or more to it in 32-bit arithmetic wraps
             // round to a small number, which a check on the sum alone would accept.
             o.slen = 0xfffffff0u;
             j.add_op(o);
         },
         HVJ_EBADREC},
        {"shorter than its type header",
         [](Journal &j) {
             hvjimage::Bytes p = hvjimage::op_payload(base(1, 0));
             p.resize(300);
             j.append(p);
         },
         HVJ_EBADREC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Journal j(HV_JOURNAL_TYPE_ULOG, 8);
        c.build(j);
        Opened o(j);
        Iter it(o.get(), HVJ_ITER_REC_LOGICAL);
        ASSERT_NE(hvj_iter_next(it.get()), nullptr);
        hvj_errno = 0;
        // Even a valid record's text would not fit in 64 bytes, yet each case expects its own code
        // and not `HVJ_ENOSPACE`: the record is judged before the room for it.
        std::string buf(64, '\x7f');
        EXPECT_EQ(hvj_get_jrec_json(o.get(), buf.data(), buf.size()), c.rc);
        EXPECT_EQ(buf, std::string(64, '\0'));
        EXPECT_EQ(hvj_errno, c.rc);
    }
}

// Having no record is treated apart from having a bad one. `HVJ_ENOREC` leaves the buffer as it
// was and does not set `hvj_errno`, where the codes in the previous test clear the one and set the
// other.
TEST(JsonForm, NoRecordMagic)
{
    Journal j(HV_JOURNAL_TYPE_ULOG, 4);
    j.add_op(base(1, 0), {.magic = 0});
    Opened o(j);
    std::string buf(64, '\x7f');
    // Nothing read yet: the buffer holds no record.
    EXPECT_EQ(hvj_get_jrec_json(o.get(), buf.data(), buf.size()), HVJ_ENOREC);
    Iter it(o.get(), HVJ_ITER_REC_RAW, 0);
    ASSERT_NE(hvj_iter_next(it.get()), nullptr);
    hvj_errno = 0;
    EXPECT_EQ(hvj_get_jrec_json(o.get(), buf.data(), buf.size()), HVJ_ENOREC);
    EXPECT_EQ(buf, std::string(64, '\x7f'));
    EXPECT_EQ(hvj_errno, 0);
    // The reader still stands on a sector without a record, so getting `EINVAL` and not
    // `HVJ_ENOREC` shows that the arguments are checked first.
    EXPECT_EQ(hvj_get_jrec_json(o.get(), nullptr, 10), EINVAL);
}

TEST(JsonForm, BoundedByTheCallersBuffer)
{
    Journal j(HV_JOURNAL_TYPE_ULOG, 4);
    j.add_op(base(HV_LOG_CREATE_DIR, 0));
    Opened o(j);
    Iter it(o.get(), HVJ_ITER_REC_LOGICAL);
    ASSERT_NE(hvj_iter_next(it.get()), nullptr);
    std::string full = json(o.get());
    ASSERT_FALSE(full.empty());

    // Exactly enough: the text plus one byte for the NUL, which the comparison below includes.
    std::string fits(full.size() + 1, '\x7f');
    EXPECT_EQ(hvj_get_jrec_json(o.get(), fits.data(), fits.size()), 0);
    EXPECT_EQ(fits, full + '\0');

    // One byte short, with room for the text but not its NUL. The call must fail and clear the
    // whole buffer instead of returning a cut text.
    std::string small(full.size(), '\x7f');
    hvj_errno = 0;
    EXPECT_EQ(hvj_get_jrec_json(o.get(), small.data(), small.size()), HVJ_ENOSPACE);
    EXPECT_EQ(small, std::string(full.size(), '\0'));
    EXPECT_EQ(hvj_errno, HVJ_ENOSPACE);
}

// The sample store, read the way the recovery program reads the cloud log:
// from the oldest unpushed record on, skipping what is not a record start.
TEST(JsonForm, SampleCloudLogFromTheOldestUnpushed)
{
    hvtest::TempDir d;
    ASSERT_EQ(hvjimage::write_sample(d.path()), 0);
    hv_jlogread_t *jlr = hvj_open((d / "clog").c_str(), HV_JOURNAL_TYPE_CLOG);
    ASSERT_NE(jlr, nullptr);
    hv_jlogiter_t *jit = hvj_iter_open(jlr, HVJ_ITER_REC_LOGICAL, 0);
    ASSERT_NE(jit, nullptr);
    std::vector<std::string> ops;
    std::vector<ov_u64> otxids;
    // The first call both places the iterator and returns the record found there, so the loop
    // steps on only after handling it.
    for (hv_jrechdr_t *r = hvj_get_oldest_unpushed(jit); r; r = hvj_iter_next(jit)) {
        int rc = 0;
        std::string text = json(jlr, &rc);
        // The first upload's path is over 5000 bytes and so runs past one sector; its continuation
        // sectors turn up in this walk and are passed over. Any other code ends the test.
        if (rc == HVJ_ENOTSTART)
            continue;
        ASSERT_EQ(rc, 0);
        auto obj = nlohmann::json::parse(text);
        ops.push_back(obj["operation"]);
        otxids.push_back(obj["otxid"]);
        if (ops.size() == 1) {
            EXPECT_GT(obj["path"].get<std::string>().size(), 5000u);
        }
    }
    // A null from the iterator can mean the end or an error; 0 here shows that the walk ran to its
    // end.
    EXPECT_EQ(hvj_errno, 0);
    EXPECT_EQ(ops, (std::vector<std::string>{"UPLOAD_FILE", "DELETE_FILE", "RENAME_FOLDER"}));
    EXPECT_EQ(otxids, (std::vector<ov_u64>{5, 6, 9}));
    // These are plain handles with no wrapper to release them, and the iterator is closed before
    // the reader it was opened on.
    hvj_iter_close(jit);

    ov_u64 pushed = 0;
    EXPECT_EQ(hvj_get_youngest_pushed(jlr, &pushed), 0);
    // Agrees with the walk above: the youngest pushed transaction is 4, and the oldest unpushed
    // one is 5.
    EXPECT_EQ(pushed, 4u);
    hvj_close(jlr);
}

}  // namespace
