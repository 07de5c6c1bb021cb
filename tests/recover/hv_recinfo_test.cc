// The recovery record: decoding from every source, the recovery attribute
// reader on real files, and the mapping of cloud paths onto the fallback
// drive.
#include <cerrno>
#include <functional>
#include <string>
#include <sys/xattr.h>
#include <vector>

#include <gtest/gtest.h>

#include "hvlog/hvlog.h"
#include "hvrecinfo.h"
#include "jlr_test_util.h"

namespace {

using hvrecinfo::DecodeRecoveryInfo;
using hvrecinfo::HVRecoveryInfo;

// Cases compare the encoded text because it shows all set fields at once: a record with nothing
// set gives {}, and one with only Gid set gives {"gid":"g"}, so a field filled by mistake shows up
// too.
std::string marshal(const HVRecoveryInfo &r) { return hvtype::Marshal(r); }

// ---- decoding ----

struct DecodeCase {
    const char *name;
    std::string json;
    bool ok;
    // Null in the refused rows, which have no record to inspect. The loop tests it before the
    // call, since calling an empty std::function throws.
    std::function<void(const HVRecoveryInfo &)> check;
};

// Each row is decoded once. Accepted rows run their own check; refused rows must also give a
// record that encodes as {}. The row with text after the object needs this: its gid is readable
// before the error is met, yet it must not be left in the result.
TEST(Decode, Table)
{
    const std::vector<DecodeCase> cases = {
        {"optime number", R"({"optime":1700000000.5})", true,
         [](const HVRecoveryInfo &r) { EXPECT_EQ(r.OpTime.v, 1700000000.5); }},
        {"optime string", R"({"optime":"1700000000.5"})", true,
         [](const HVRecoveryInfo &r) { EXPECT_EQ(r.OpTime.v, 1700000000.5); }},
        {"otxid number", R"({"otxid":42})", true,
         [](const HVRecoveryInfo &r) { EXPECT_EQ(r.UserTxID.v, 42); }},
        {"otxid string", R"({"otxid":"42"})", true,
         [](const HVRecoveryInfo &r) { EXPECT_EQ(r.UserTxID.v, 42); }},
        {"version as a number", R"({"version":5})", false, nullptr},
        {"optime not a number", R"({"optime":"soon"})", false, nullptr},
        {"otxid with a fraction", R"({"otxid":"4.5"})", false, nullptr},
        {"flag as text", R"({"fallback":"true"})", false, nullptr},
        {"keys in any letter case", R"({"OPERATION":"RENAME_FILE","Path":"/b","SpAtH":"/a"})", true,
         [](const HVRecoveryInfo &r) {
             EXPECT_EQ(r.Operation, "RENAME_FILE");
             // The key "path" fills DstPath and "spath" fills SrcPath, whatever their order in the
             // text.
             EXPECT_EQ(r.DstPath, "/b");
             EXPECT_EQ(r.SrcPath, "/a");
         }},
        {"unknown keys ignored", R"({"txid":9,"extra":[1,{"a":null}],"gid":"g"})", true,
         [](const HVRecoveryInfo &r) { EXPECT_EQ(marshal(r), R"({"gid":"g"})"); }},
        {"DONE alone", R"({"operation":"DONE"})", true,
         [](const HVRecoveryInfo &r) { EXPECT_EQ(marshal(r), R"({"operation":"DONE"})"); }},
        {"every field",
         R"({"infosrc":"ulog","drive-id":"d","fallback2local":true,"istempfile":true,"startpath":"/S","driveletter":"/mnt"})",
         true,
         [](const HVRecoveryInfo &r) {
             EXPECT_EQ(r.InfoSrc, "ulog");
             EXPECT_EQ(r.DriveId, "d");
             EXPECT_TRUE(r.FallBack2Local);
             EXPECT_TRUE(r.IsTempFile);
             // Some keys differ from their field names: "startpath" fills CloudStartPath, and
             // "drive-id" with its hyphen fills DriveId.
             EXPECT_EQ(r.CloudStartPath, "/S");
             EXPECT_EQ(r.DriveLetter, "/mnt");
         }},
        {"empty line", "", false, nullptr},
        {"not JSON", "hello", false, nullptr},
        {"not an object", "[1]", false, nullptr},
        {"text after the object", R"({"gid":"g"} x)", false, nullptr},
        // Names keep their bytes.
        {"lone 0xE9", "{\"path\":\"/caf\xE9\"}", true,
         [](const HVRecoveryInfo &r) { EXPECT_EQ(r.DstPath, "/caf\xE9"); }},
        {"stray bytes and valid UTF-8 mixed",
         "{\"path\":\"/\xC3\xA9\xFF\xC3\x28\xED\xA0\x80\xF0\x9F\x98\x80\"}", true,
         [](const HVRecoveryInfo &r) {
             // C3 A9 and F0 9F 98 80 are valid UTF-8. FF alone, C3 followed by the ASCII byte 28,
             // and ED A0 80 (the form of a surrogate) are not. All of them must come out
             // unchanged, with no replacement character.
             EXPECT_EQ(r.DstPath, "/\xC3\xA9\xFF\xC3\x28\xED\xA0\x80\xF0\x9F\x98\x80");
         }},
        {"U+10FFFF written raw", "{\"path\":\"/a\xF4\x8F\xBF\xBF\xE9\"}", true,
         [](const HVRecoveryInfo &r) { EXPECT_EQ(r.DstPath, "/a\xF4\x8F\xBF\xBF\xE9"); }},
        {"U+10FFFF written as an escape", R"({"path":"/a\uDBFF\uDFFF\u00e9"})", true,
         [](const HVRecoveryInfo &r) { EXPECT_EQ(r.DstPath, "/a\xF4\x8F\xBF\xBF\xC3\xA9"); }},
        {"a private-use pair that the text itself holds",
         "{\"path\":\"\xF4\x8F\xBF\xBF\xF4\x8F\xBB\xA9\"}", true,
         [](const HVRecoveryInfo &r) { EXPECT_EQ(r.DstPath, "\xF4\x8F\xBF\xBF\xF4\x8F\xBB\xA9"); }},
        {"escaped quote before a stray byte", "{\"path\":\"\\\"\xE9\"}", true,
         [](const HVRecoveryInfo &r) { EXPECT_EQ(r.DstPath, "\"\xE9"); }},
        {"stray byte outside a string", "{\"path\":\"a\"}\xE9", false, nullptr},
    };
    for (const DecodeCase &c : cases) {
        // The expectations in this loop share their lines across rows, so the trace names the row
        // that failed.
        SCOPED_TRACE(c.name);
        auto [rec, err] = DecodeRecoveryInfo(c.json);
        EXPECT_EQ(!err, c.ok) << err.Error();
        // A row whose outcome is already wrong skips its check, so one failure is not followed by
        // several more from an empty record.
        if (c.ok && !err && c.check)
            c.check(rec);
        if (!c.ok) {
            EXPECT_EQ(marshal(rec), "{}");
        }
    }
}

// Arrays and objects nested `levels` deep (an array holds an array, an
// object holds an object under "x"), the innermost holding 1.
std::string nested(int levels, bool objects)
{
    // Each round adds one opener and its closer, so the two strings always balance: two array
    // levels give [[1]], two object levels give {"x":{"x":1}}, and zero levels give just 1.
    std::string open, close;
    for (int i = 0; i < levels; i++) {
        open += objects ? R"({"x":)" : "[";
        close += objects ? "}" : "]";
    }
    return open + "1" + close;
}

// A record whose arrays or objects nest up to the limit decodes; one level
// more is refused before it is parsed (a parsed tree is walked by recursion),
// and so is the deepest line an input file can hold. Brackets inside strings
// do not count.
TEST(Decode, NestingDepth)
{
    // The sizes derive from the constant, so the cases stay at the edge when the limit changes.
    const int limit = hvrecinfo::kMaxJsonDepth;
    const std::string deepest(32767, '[');  // 65534 bytes with its closers
    // The outer object is a level itself, so limit - 1 levels inside it reach the limit and limit
    // levels pass it by one. In the mixed row the object and its array take two levels: the last
    // sibling then ends exactly at the limit, and only the middle one, 2 + (limit - 1), goes over.
    // In the string row an escaped quote comes before {{{, so the scan must not take it for the
    // end of the string.
    struct Case {
        const char *name;
        std::string json;
        bool ok;
    } cases[] = {
        {"arrays at the limit", R"({"gid":"g","extra":)" + nested(limit - 1, false) + "}", true},
        {"objects at the limit", R"({"gid":"g","extra":)" + nested(limit - 1, true) + "}", true},
        {"arrays one level more", R"({"gid":"g","extra":)" + nested(limit, false) + "}", false},
        {"objects one level more", R"({"gid":"g","extra":)" + nested(limit, true) + "}", false},
        {"mixed one level more",
         R"({"gid":"g","extra":[)" + nested(limit / 2, true) + "," + nested(limit - 1, false) +
             "," + nested(limit - 2, true) + "]}",
         false},
        {"the deepest input line", deepest + std::string(32767, ']'), false},
        {"brackets in a string", R"({"gid":"g","path":")" + std::string(1000, '[') + R"(\"{{{"})",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto [rec, err] = DecodeRecoveryInfo(c.json);
        if (c.ok) {
            EXPECT_FALSE(err) << err.Error();
            // The deep part sits under an unknown key, so Gid shows that the rest of the record
            // was still read.
            EXPECT_EQ(rec.Gid, "g");
        } else {
            // The exact error matters: a parser failing for another reason would also refuse the
            // line.
            EXPECT_EQ(err, hvrecinfo::ErrJsonTooDeep);
            EXPECT_EQ(err.Error(), "json: nested deeper than " + std::to_string(limit) + " levels");
            EXPECT_EQ(marshal(rec), "{}");
        }
    }
    // Closing brackets never open room for more.
    auto [rec, err] = hvrecinfo::ParseJsonBytes("]]]]" + nested(limit + 1, false));
    // A counter that went down to -4 on the four closers would reach only limit - 3 after limit +
    // 1 openers and let the text through to the parser. The depth error shows that the count does
    // not drop below zero.
    EXPECT_EQ(err, hvrecinfo::ErrJsonTooDeep);
}

// ---- the journal form, as the project's reader renders it ----

using hvjimage::Journal;
using hvjimage::Op;
using hvjimage::test_id;

// Each id has its own number, so a value decoded into the wrong field shows as a wrong last digit.
// The tests check only the fields that matter for the type at hand.
Op fullOp(ov_u32 type)
{
    Op o;
    o.type = type;
    o.appname = "cp";
    o.drvid = test_id(1);
    o.userid = 7;
    o.username = "bob";
    // Seconds and nanoseconds: 250000000 ns is a quarter second, so the decoded time is
    // 1700000000.25.
    o.optime = {1700000000, 250000000};
    o.pfid = test_id(2);
    o.dpfid = test_id(3);
    o.gid = test_id(4);
    o.eid = test_id(5);
    o.fid = test_id(6);
    o.pveid = test_id(7);
    o.lktoken = test_id(8);
    o.lmodtime = {1600000000, 500000000};
    // The lone E9 is not valid UTF-8, so this name shows whether the reader or the decoder alters
    // bytes.
    o.path = "/Shared/caf\xE9";
    o.dpath = "/Shared/new";
    return o;
}

// The argument is pasted as text, so it must be a single literal digit: TID(4) ends in
// 000000000004, while two digits would make the last group too long and a variable would paste its
// name.
#define TID(n) "00000000-0000-4000-8000-00000000000" #n

// Every record the journal holds, rendered and decoded.
std::vector<HVRecoveryInfo> decodeAll(Journal &j)
{
    jlrtest::Opened o(j);
    // Declared after the opened journal, so it is destroyed before the journal it walks.
    jlrtest::Iter it(o.get(), HVJ_ITER_REC_LOGICAL);
    std::vector<HVRecoveryInfo> out;
    // If no iterator could be made the result is empty, which the callers catch by asserting the
    // number of records.
    while (it.get() && hvj_iter_next(it.get())) {
        int rc = 0;
        std::string text = jlrtest::json(o.get(), &rc);
        EXPECT_EQ(rc, 0);
        auto [rec, err] = DecodeRecoveryInfo(text);
        EXPECT_FALSE(err) << err.Error() << " in " << text;
        // Kept even when decoding failed, so that an index in the result still matches the
        // record's place in the journal.
        out.push_back(rec);
    }
    return out;
}

TEST(JournalForm, EveryOperationDecodes)
{
    struct Case {
        ov_u32 type;
        const char *op;
    };
    const Case cases[] = {
        {HV_LOG_UPLOAD_FILE, "UPLOAD_FILE"},  {HV_LOG_DUPLOAD_FILE, "DUPLOAD_FILE"},
        {HV_LOG_CREATE_DIR, "CREATE_FOLDER"}, {HV_LOG_DELETE_DIR, "DELETE_FOLDER"},
        {HV_LOG_DELETE_FILE, "DELETE_FILE"},  {HV_LOG_RENAME_FILE, "RENAME_FILE"},
        {HV_LOG_RENAME_DIR, "RENAME_FOLDER"},
    };
    for (const Case &c : cases) {
        for (hv_jtype_t kind : {HV_JOURNAL_TYPE_ULOG, HV_JOURNAL_TYPE_CLOG}) {
            SCOPED_TRACE(c.op);
            // A fresh journal for each type and kind, so exactly one record is expected.
            Journal j(kind, 8);
            j.add_op(fullOp(c.type));
            std::vector<HVRecoveryInfo> recs = decodeAll(j);
            ASSERT_EQ(recs.size(), 1u);
            const HVRecoveryInfo &r = recs[0];
            EXPECT_EQ(r.Operation, c.op);
            EXPECT_EQ(r.InfoSrc, kind == HV_JOURNAL_TYPE_ULOG ? "ulog" : "clog");
            EXPECT_EQ(r.Username, "bob");
            // The journal holds the user id as a number, but the record keeps it as text.
            EXPECT_EQ(r.UserId, "7");
            EXPECT_DOUBLE_EQ(r.OpTime.v, 1700000000.25);
            // The operation sets no transaction id itself, so the test can only ask for a positive
            // one.
            EXPECT_GT(r.UserTxID.v, 0);
            EXPECT_FALSE(r.Version.empty());
            // Searching backwards from position 0 can match only at the start, so this tests for
            // the prefix 0x.
            EXPECT_EQ(r.Offset.rfind("0x", 0), 0u);
            EXPECT_EQ(r.ProcessName, "cp");
            EXPECT_EQ(r.DriveId, TID(1));
            // Only renames have two names. Their path and pfid become the source and their dpath
            // and dpfid the destination; for every other type here path and pfid describe the
            // destination.
            const bool rename = c.type == HV_LOG_RENAME_FILE || c.type == HV_LOG_RENAME_DIR;
            // Names keep their stored bytes through the reader and the decoder.
            EXPECT_EQ(rename ? r.SrcPath : r.DstPath, "/Shared/caf\xE9");
            if (rename) {
                EXPECT_EQ(r.DstPath, "/Shared/new");
                EXPECT_EQ(r.SrcParentFid, TID(2));
                EXPECT_EQ(r.DstParentFid, TID(3));
            } else {
                EXPECT_EQ(r.DstParentFid, TID(2));
            }
            // Content ids, lock token and modification time are checked for the two upload types
            // only, and Fid for the three folder types only.
            if (c.type == HV_LOG_UPLOAD_FILE || c.type == HV_LOG_DUPLOAD_FILE) {
                EXPECT_EQ(r.Gid, TID(4));
                EXPECT_EQ(r.Eid, TID(5));
                EXPECT_EQ(r.PrevEid, TID(7));
                EXPECT_EQ(r.LockToken, TID(8));
                EXPECT_DOUBLE_EQ(r.LmTime.v, 1600000000.5);
            }
            if (c.type == HV_LOG_CREATE_DIR || c.type == HV_LOG_DELETE_DIR ||
                c.type == HV_LOG_RENAME_DIR) {
                EXPECT_EQ(r.Fid, TID(6));
            }
        }
    }
}

TEST(JournalForm, MarkersDecodeToTheOperationAlone)
{
    Journal j(HV_JOURNAL_TYPE_ULOG, 16);
    auto up = j.add_op(fullOp(HV_LOG_UPLOAD_FILE));
    // The markers follow the upload they refer to, and the undo names it by its transaction id, so
    // the journal yields four records in this order.
    j.add_done(up);
    j.add_pushdone_for(up, HV_LOG_UPLOAD_FILE);
    hvjimage::Undo u;
    u.otxid = up.otxid;
    j.add_undo(u);
    std::vector<HVRecoveryInfo> recs = decodeAll(j);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].Operation, "UPLOAD_FILE");
    for (size_t i = 1; i < 4; i++) {
        // The expected record takes its operation from the decoded one, so this comparison judges
        // all other fields: any that is set makes the texts differ. The names themselves are
        // checked after the loop.
        HVRecoveryInfo want;
        want.Operation = recs[i].Operation;
        EXPECT_EQ(marshal(recs[i]), marshal(want));
    }
    EXPECT_EQ(recs[1].Operation, "DONE");
    EXPECT_EQ(recs[2].Operation, "PUSHDONE");
    EXPECT_EQ(recs[3].Operation, "UNDO");
}

// ---- the recovery attribute ----

class Xattr : public ::testing::Test {
protected:
    void SetUp() override
    {
        file = dir / "data";
        hvtest::write_file(file, "x");
    }
    void set(std::string_view value)
    {
        // Flags of 0 create the attribute or replace it, so a test can call this repeatedly. The
        // size is passed along, so NUL bytes inside the value are stored too. A failed assertion
        // leaves only this helper, not the calling test.
        ASSERT_EQ(
            setxattr(file.c_str(), hvrecinfo::kRecoveryXattrName, value.data(), value.size(), 0), 0)
            << strerror(errno);
    }
    hvtest::TempDir dir{hvtest::tmpfs_base()};
    std::string file;
    // Built before SetUp runs, so it captures the log of the whole test.
    hvtest::LogCapture log{hvlog::SetOutputFd};
};

TEST_F(Xattr, NulBytesAroundTheObjectAreCut)
{
    // The optime must be present and not zero, or the reader would refuse the record whatever the
    // padding.
    const std::string obj = R"({"optime":"1700000000.5","gid":"g","path":"/a"})";
    for (const std::string &v : {obj + std::string(100, '\0'), std::string(7, '\0') + obj,
                                 std::string(3, '\0') + obj + std::string(3, '\0')}) {
        set(v);
        hvrecinfo::XattrResult r = hvrecinfo::GetRecoveryXattr(file);
        ASSERT_FALSE(r.err) << r.err->Error();
        EXPECT_EQ(r.value.Gid, "g");
        EXPECT_EQ(r.value.DstPath, "/a");
        // The text names no source, and the reader does not fill one in.
        EXPECT_EQ(r.value.InfoSrc, "");
    }
}

// Zero as number or text and a missing optime are refused, but a negative time is accepted and so
// is -0.0. The rule is therefore neither "greater than zero" nor a plain numeric comparison with
// zero, which -0.0 would equal.
TEST_F(Xattr, OptimeDecidesValidity)
{
    struct Case {
        const char *value;
        bool ok;
    };
    const Case cases[] = {{"{}", false},
                          {R"({"optime":"0"})", false},
                          {R"({"optime":0})", false},
                          {R"({"optime":"-1"})", true},
                          {R"({"optime":"1.5"})", true},
                          {R"({"optime":-0.0})", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        set(c.value);
        hvrecinfo::XattrResult r = hvrecinfo::GetRecoveryXattr(file);
        EXPECT_EQ(!r.err, c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.err->Reason, "Invalid or missing Optime");
            // There is no underlying error here, and the message prints that as <nil>.
            EXPECT_FALSE(r.err->Inner);
            EXPECT_EQ(r.err->Error(), "Xattr reason Invalid or missing Optime, error: <nil>");
        }
    }
    EXPECT_TRUE(log.has("Invalid or missing OpTime"));
    EXPECT_TRUE(log.has("Path: " + file));
}

TEST_F(Xattr, ReadFailures)
{
    hvrecinfo::XattrResult none = hvrecinfo::GetRecoveryXattr(file);
    ASSERT_TRUE(none.err);
    EXPECT_EQ(none.err->Reason, "Getxattr error");
    // No attribute has been set yet, so the system call itself fails, and its errno must stay
    // reachable through both Inner and Unwrap.
    EXPECT_EQ(none.err->Inner.Errno(), ENODATA);
    EXPECT_EQ(none.err->Unwrap().Errno(), ENODATA);
    EXPECT_EQ(none.err->Error(), "Xattr reason Getxattr error, error: " + none.err->Inner.Error());
    EXPECT_TRUE(log.has("Getxattr for path " + file));

    set(std::string(8192, ' ') + "{}");
    hvrecinfo::XattrResult big = hvrecinfo::GetRecoveryXattr(file);
    ASSERT_TRUE(big.err);
    EXPECT_EQ(big.err->Reason, "Getxattr error");
    // The value is 8192 spaces plus two characters, 8194 bytes, more than the reader's buffer
    // holds.
    EXPECT_EQ(big.err->Inner.Errno(), ERANGE);

    // Exactly the buffer's size still fits.
    std::string fits = R"({"optime":1})";
    // The object takes 12 bytes, so 8180 spaces follow; JSON allows white space after the object.
    fits += std::string(8192 - fits.size(), ' ');
    set(fits);
    EXPECT_FALSE(hvrecinfo::GetRecoveryXattr(file).err);

    // The explicit length keeps the three NUL bytes, which a plain literal would lose at the first
    // one. Once they are cut, nothing is left to parse.
    for (std::string_view bad : {std::string_view("\0\0\0", 3), std::string_view("not json")}) {
        set(bad);
        hvrecinfo::XattrResult r = hvrecinfo::GetRecoveryXattr(file);
        ASSERT_TRUE(r.err);
        EXPECT_EQ(r.err->Reason, "Unmarshal error");
        EXPECT_TRUE(r.err->Inner);
    }
    EXPECT_TRUE(log.has("Unmarshal for " + file));
}

// ---- the fallback drive ----

TEST(DriveRelPath, Table)
{
    struct Case {
        const char *drive, *start, *cloud, *want;
    };
    // The start path is taken off the front of the cloud path and the rest is put under the drive;
    // a start path that does not match leaves the cloud path whole. Comparing text alone would
    // turn /Shared/a under /Sh into ared/a. Repeated and trailing slashes vanish, and dot
    // components in the drive are resolved: /Volumes/./F/../G becomes /Volumes/G.
    const Case cases[] = {
        {"/Volumes/F", "/", "/Shared/a.txt", "/Volumes/F/Shared/a.txt"},
        {"/Volumes/F", "/Shared", "/Shared/a.txt", "/Volumes/F/a.txt"},
        {"/Volumes/F", "/Other", "/Shared/a.txt", "/Volumes/F/Shared/a.txt"},
        // Only a whole component is a start path.
        {"/Sh", "/Sh", "/Shared/a", "/Sh/Shared/a"},
        {"/Volumes/F", "/Sh", "/Shared/a", "/Volumes/F/Shared/a"},
        {"/Volumes/F", "/Shared", "/Shared", "/Volumes/F"},
        {"/Volumes/F", "/Shared/", "/Shared/a", "/Volumes/F/a"},
        {"/Volumes/F/", "/", "//Shared//a/", "/Volumes/F/Shared/a"},
        {"/Volumes/./F/../G", "/", "/a", "/Volumes/G/a"},
    };
    for (const Case &c : cases) {
        auto [got, err] = hvrecinfo::getDriveRelPath(c.drive, c.start, c.cloud);
        EXPECT_FALSE(err) << err.Error();
        EXPECT_EQ(got, c.want) << c.drive << " " << c.start << " " << c.cloud;
    }
}

// A cloud path from outside never leads out of the drive folder.
TEST(DriveRelPath, EscapesAreRefused)
{
    // Dot components in the cloud path are refused, not resolved, so even /Shared/./a fails
    // although it would stay inside. The last path has length 4 to carry its NUL byte, where a C
    // call would see only /a.
    for (std::string_view cloud :
         {std::string_view("/../etc/passwd"), std::string_view("/Shared/../../x"),
          std::string_view("/Shared/./a"), std::string_view(".."), std::string_view("/a\0b", 4)}) {
        auto [got, err] = hvrecinfo::getDriveRelPath("/Volumes/F", "/", cloud);
        EXPECT_TRUE(err) << cloud;
        // No partly built path comes with the error.
        EXPECT_EQ(got, "");
    }
    // Names that merely hold dots are names.
    auto [got, err] = hvrecinfo::getDriveRelPath("/Volumes/F", "/", "/a/..b/.c/...");
    EXPECT_FALSE(err);
    EXPECT_EQ(got, "/Volumes/F/a/..b/.c/...");
}

}  // namespace
