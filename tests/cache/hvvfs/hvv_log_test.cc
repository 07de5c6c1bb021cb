// The JSON fragments of the event lines, the parts an event line carries,
// the folder listing line and the token update's lines, called directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "hv_apictx.h"
#include "hv_logcapture.h"
#include "hvv_log.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

using nlohmann::ordered_json;

// An id of 16 consecutive byte values from `first`.
cfs_id_t seq_id(ov_u8 first)
{
    cfs_id_t id{};
    for (int i = 0; i < 16; i++)
        id.id[i] = (ov_u8)(first + i);
    return id;
}

// A fragment is an object member: it parses once put between braces.
ordered_json parse_fragment(const char *frag)
{
    // parse() throws on malformed text, which fails the calling test, so no caller checks for
    // errors. The ordered type keeps members in the order they were written.
    return ordered_json::parse("{" + std::string(frag) + "}");
}

// Sets the global ov_debug for one scope and puts the old level back at its end, also when a fatal
// assertion returns early. The tests open an inner block for it, so that the level is back before
// they check the log.
class DebugLevel {
public:
    explicit DebugLevel(ov_s32 level) : saved_(ov_debug) { ov_debug = level; }
    ~DebugLevel() { ov_debug = saved_; }

private:
    ov_s32 saved_;
};

hvw_fileinfo_t finfo(const std::string &owner, const std::string &name)
{
    hvw_fileinfo_t fi{};
    fi.fi_attr = 0x21;
    fi.fi_ctime = 1;
    fi.fi_mtime = 2;
    fi.fi_atime = 3;
    fi.fi_size = 4096;
    fi.fi_locked = 1;
    fi.fi_ownid = 1000;
    // Copies at most the size of the field. A shorter text is ended by the zeros of fi{}, but one
    // that fills the field has no terminator, which is a case the tests use on purpose.
    memcpy(fi.fi_owner, owner.data(), std::min(owner.size(), sizeof(fi.fi_owner)));
    memcpy(fi.fi_name, name.data(), std::min(name.size(), sizeof(fi.fi_name)));
    return fi;
}

ov_dirent_t dirent(const std::string &name)
{
    ov_dirent_t de{};
    // Unlike the texts in finfo(), the name keeps a zero in its last byte, so d_name is a
    // terminated string at any length.
    memcpy(de.d_name, name.data(), std::min(name.size(), sizeof(de.d_name) - 1));
    de.d_ino = 12;
    de.d_type = 8;
    de.d_reclen = 32;
    de.d_off = 5;
    return de;
}

TEST(HvvLogTest, HandleFragment)
{
    hvvfso_t f{};
    f.fso_handle = seq_id(0x00);
    f.fso_phandle = seq_id(0x10);
    f.fso_version = seq_id(0x20);
    f.fso_pversion = seq_id(0x30);
    // The state is stored unsigned but has to be printed signed: the expected text shows -1.
    f.fso_state = (ov_u32)HVV_FSO_UNKNOWN;
    f.fso_pstate = 3;
    // The largest value tells an unsigned print from a signed one, which would give -1.
    f.fso_seqno = UINT64_MAX;
    const char *s = hvv_fso2json(&f);
    // The ids are written byte by byte in memory order, grouped 4-2-2-2-6. The comparison is exact
    // down to the blank after "peid":, which the other ids do not have.
    EXPECT_STREQ(s, "\"fso\":{\"id\":\"00010203-0405-0607-0809-0a0b0c0d0e0f\", "
                    "\"pfid\":\"10111213-1415-1617-1819-1a1b1c1d1e1f\", "
                    "\"eid\":\"20212223-2425-2627-2829-2a2b2c2d2e2f\", "
                    "\"peid\": \"30313233-3435-3637-3839-3a3b3c3d3e3f\", \"fsostate\":-1, "
                    "\"pfsostate\":3, \"isdir\":0, \"fsoseqno\":18446744073709551615}");
    EXPECT_EQ(parse_fragment(s)["fso"]["fsoseqno"], UINT64_MAX);
}

TEST(HvvLogTest, StatFragments)
{
    // All numbers are decimal here, while the fields below are set in other bases: 0x43000000 is
    // 1124073472, 0xaa is 170, octal 0100644 is 33188 and 0xfffe is 65534. Both records are filled
    // alike, so one text serves for both.
    const char *want = "\"stat\":{\"st_dev\":1124073472, \"st_rdev\":170, \"st_ino\":9, "
                       "\"st_mode\":33188, \"st_nlink\":1, \"st_uid\":501, \"st_gid\":65534, "
                       "\"st_size\":4097, \"st_blksize\":4096, \"st_blocks\":16}";
    struct stat st {};
    st.st_dev = 0x43000000;
    st.st_rdev = 0xaa;
    st.st_ino = 9;
    st.st_mode = 0100644;
    st.st_nlink = 1;
    st.st_uid = 501;
    st.st_gid = 0xfffe;
    st.st_size = 4097;
    st.st_blksize = 4096;
    st.st_blocks = 16;
    EXPECT_STREQ(hvv_st2json(&st), want);

    // The portable record goes through the system's: the engine's device
    // number and a small rdev come out unchanged.
    ov_statx_t sx{};
    sx.st_dev = 0x43000000;
    sx.st_rdev = 0xaa;
    sx.st_ino = 9;
    sx.st_mode = 0100644;
    sx.st_nlink = 1;
    sx.st_uid = 501;
    sx.st_gid = 0xfffe;
    sx.st_size = 4097;
    sx.st_blksize = 4096;
    sx.st_blocks = 16;
    EXPECT_STREQ(hvv_ovstx2json(&sx), want);
    EXPECT_EQ(parse_fragment(want)["stat"]["st_gid"], 65534);
}

TEST(HvvLogTest, FileInformationFragment)
{
    hvw_fileinfo_t fi = finfo("bob", "report.docx");
    const char *s = hvv_finfo2json(&fi);
    // JSON has no hexadecimal numbers, so the attributes stand as the quoted string "0x21" while
    // the other numbers are bare.
    EXPECT_STREQ(s, "\"finfo\":{\"fi_attr\":\"0x21\", \"fi_ctime\":1, \"fi_mtime\":2, "
                    "\"fi_atime\":3, \"fi_size\":4096, \"fi_locked\":1, \"fi_ownid\":1000, "
                    "\"fi_owner\":\"bob\", \"fi_name\":\"report.docx\"}");
    EXPECT_EQ(parse_fragment(s)["finfo"]["fi_name"], "report.docx");
}

TEST(HvvLogTest, DirectoryEntryFragment)
{
    ov_dirent_t de = dirent("a.txt");
    const char *s = hvv_dirent2json(&de);
    EXPECT_STREQ(s, "\"dirent\":{\"d_name\":\"a.txt\", \"d_ino\":12, \"d_type\":8, "
                    "\"d_reclen\":32, \"d_off\":5}");
    EXPECT_EQ(parse_fragment(s)["dirent"]["d_ino"], 12);
}

TEST(HvvLogTest, TextsAreEscaped)
{
    struct Case {
        const char *name;
        std::string text;
        const char *escaped;  // as it stands in the fragment
        // What a parser gives back. It equals the text unless that is broken UTF-8: the byte ff
        // can never occur in it, and c3 needs a second byte. Either one is replaced by U+FFFD,
        // whose own bytes are ef bf bd.
        std::string parsed;
    } cases[] = {
        {"quote", "say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
        {"newline", "a\nb", "a\\nb", "a\nb"},
        {"backslash", "a\\b", "a\\\\b", "a\\b"},
        {"control", "a\x01", "a\\u0001", "a\x01"},
        {"invalid UTF-8", "x\xffy", "x\\ufffdy", "x\xef\xbf\xbdy"},
        {"cut character", "x\xc3", "x\\ufffd", "x\xef\xbf\xbd"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Owner and name get the same text, so both fields have to pass through the escaping.
        hvw_fileinfo_t fi = finfo(c.text, c.text);
        std::string s = hvv_finfo2json(&fi);
        // The quotes around the escaped text are part of the search, so anything added before or
        // after it fails.
        EXPECT_NE(s.find("\"fi_owner\":\"" + std::string(c.escaped) + "\""), std::string::npos)
            << s;
        auto j = parse_fragment(s.c_str());
        EXPECT_EQ(j["finfo"]["fi_owner"], c.parsed);
        EXPECT_EQ(j["finfo"]["fi_name"], c.parsed);

        ov_dirent_t de = dirent(c.text);
        std::string d = hvv_dirent2json(&de);
        EXPECT_NE(d.find(c.escaped), std::string::npos) << d;
        EXPECT_EQ(parse_fragment(d.c_str())["dirent"]["d_name"], c.parsed);
    }
}

std::string repeat(const std::string &s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++)
        out += s;
    return out;
}

// Whether `got` is a cut of `full`. A character split by the cut would come
// out as U+FFFD, which no text here holds, so a prefix is a clean cut.
bool cut_of(const std::string &got, const std::string &full)
{
    // The strict size test keeps an uncut text from passing as a cut. An empty string would pass,
    // so a cut that is too short has to be caught by a lower bound on the length.
    return got.size() < full.size() && full.compare(0, got.size(), got) == 0;
}

TEST(HvvLogTest, FragmentsStayWithinTheirBuffers)
{
    const std::string e_acute = "\xc3\xa9";
    struct Case {
        const char *name;
        std::string owner, name_text;
        // Which of the two texts the fragment has to shorten. Escaping decides it: 127 quotes grow
        // to 254 bytes, 127 control characters to 762 and 255 quotes to 510.
        bool owner_cut, name_cut;
    } cases[] = {
        // Quotes take two bytes each once escaped; the name shares the rest.
        {"quotes and accents", std::string(127, '"'), repeat(e_acute, 127), true, true},
        // Control characters take six: never split inside an escape.
        {"control characters", std::string(127, '\x01'), "n", true, false},
        // A short owner keeps all it has, the name gets the rest.
        {"short owner", "bob", std::string(255, '"'), false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hvw_fileinfo_t fi = finfo(c.owner, c.name_text);
        std::string s = hvv_finfo2json(&fi);
        // Strictly less, which leaves a byte for the terminator.
        EXPECT_LT(s.size(), (size_t)HVV_FRAG_MAX) << s;
        auto j = parse_fragment(s.c_str());  // throws on broken JSON or split characters
        std::string owner = j["finfo"]["fi_owner"], name = j["finfo"]["fi_name"];
        if (c.owner_cut)
            EXPECT_TRUE(cut_of(owner, c.owner)) << owner.size();
        else
            EXPECT_EQ(owner, c.owner);
        if (c.name_cut)
            EXPECT_TRUE(cut_of(name, c.name_text)) << name.size();
        else
            EXPECT_EQ(name, c.name_text);
        EXPECT_EQ(j["finfo"]["fi_ownid"], 1000);  // the fields after the texts stay
        // Cut no shorter than needed: less than one escape is left unused.
        EXPECT_GE(s.size(), (size_t)HVV_FRAG_MAX - 7);
    }

    // A name that fills its field to the last byte is taken whole, no further.
    hvw_fileinfo_t full = finfo("", std::string(HVW_FI_NAMESZ, 'n'));
    auto j = parse_fragment(hvv_finfo2json(&full));
    EXPECT_EQ(j["finfo"]["fi_name"], std::string(HVW_FI_NAMESZ, 'n'));

    // After the single x each two-byte character starts at an odd offset. A cut between characters
    // therefore has an odd length, 1 + 2k, and an even length would mean half a character.
    std::string long_name = "x" + repeat(e_acute, 500);
    ov_dirent_t de = dirent(long_name);
    std::string d = hvv_dirent2json(&de);
    EXPECT_LT(d.size(), (size_t)HVV_FRAG_MAX);
    auto dj = parse_fragment(d.c_str());
    std::string got = dj["dirent"]["d_name"];
    // Does not use cut_of, so a name that comes through whole is accepted as well.
    EXPECT_TRUE(got.size() % 2 == 1 && long_name.compare(0, got.size(), got) == 0) << got.size();
    EXPECT_GT(got.size(), 300u);
    EXPECT_EQ(dj["dirent"]["d_off"], 5);
}

// ---- event lines ------------------------------------------------------------------

struct EventFixture {
    // The inputs of the logging calls. Each test makes its own fixture, because some of them
    // change the response or the request.
    std::unique_ptr<vfs_handle_t> vh = std::make_unique<vfs_handle_t>();
    std::unique_ptr<hvv_msg_t> req = std::make_unique<hvv_msg_t>();
    hvv_resp_t resp{};
    hvvfso_t fso{};
    ov_statx_t st{};
    hvw_fileinfo_t fi = finfo("carol", "locked.txt");
    EventFixture()
    {
        strcpy(vh->vfs_user, "alice");
        vh->vfs_pid = 4242;
        ov_clock_gettime(CLOCK_REALTIME, &vh->vfs_curmsg_ts);
        req->msg_hdr.hdr_id.id[0] = 1;
        // A transaction number other than 0 is what makes the event line appear; tests set it to 0
        // to see the line left out.
        resp.resp_hdr.rhdr_utxid = 7;
        fso.fso_handle = seq_id(0x40);
        st.st_size = 10;
    }
};

// Picks the event lines out of the captured log and parses each as a whole, so an event line with
// anything around its JSON object throws. Other log lines are skipped.
std::vector<ordered_json> event_lines(const hvtest::LogCapture &cap)
{
    std::vector<ordered_json> out;
    for (const std::string &l : cap.lines())
        if (l.find("\"vfs_event_name\"") != std::string::npos)
            out.push_back(ordered_json::parse(l));
    return out;
}

TEST(HvvLogTest, EventLineCarriesTheGivenParts)
{
    struct Case {
        // Which parts the call is given; the others are passed as null.
        bool fso, st, fi;
        std::vector<std::string> extra;  // members after the arguments
    } cases[] = {
        {false, false, false, {}},
        {true, false, false, {"fso"}},
        {false, true, false, {"stat"}},
        {false, false, true, {"finfo"}},
        {true, true, false, {"fso", "stat"}},
        {true, false, true, {"fso", "finfo"}},
        {true, true, true, {"fso", "stat"}},  // a stat goes before file information
        {false, true, true, {}},              // without the handle neither is shown
    };
    EventFixture f;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fso << c.st << c.fi);
        // A new capture for each case, so that the count of one line below covers this call alone.
        hvtest::LogCapture cap;
        hvv_log_vfs_event(f.vh.get(), f.req.get(), &f.resp, c.fso ? &f.fso : nullptr,
                          c.st ? &f.st : nullptr, c.fi ? &f.fi : nullptr, "HVV_OP_CLOSE",
                          "\"vfs_args\":{\"fd\":3}", __FILE_NAME__, __LINE__);
        auto ev = event_lines(cap);
        ASSERT_EQ(ev.size(), 1u);
        std::vector<std::string> keys;
        for (auto it = ev[0].begin(); it != ev[0].end(); ++it)
            keys.push_back(it.key());
        auto args = std::find(keys.begin(), keys.end(), "vfs_args");
        // Has to be fatal: without vfs_args, args + 1 would lie past the end of the list.
        ASSERT_NE(args, keys.end());
        // Compares everything behind the arguments, so a missing part, an extra one or a changed
        // order fails.
        EXPECT_EQ(std::vector<std::string>(args + 1, keys.end()), c.extra);
        EXPECT_EQ(ev[0]["utxid"], 7);
        if (c.fi && c.fso && !c.st) {
            EXPECT_EQ(ev[0]["finfo"]["fi_owner"], "carol");
        }
    }

    // No transaction, no line.
    hvtest::LogCapture cap;
    f.resp.resp_hdr.rhdr_utxid = 0;
    hvv_log_vfs_event(f.vh.get(), f.req.get(), &f.resp, &f.fso, nullptr, &f.fi, "HVV_OP_CLOSE",
                      "\"vfs_args\":{}", __FILE_NAME__, __LINE__);
    // The whole log has to be empty, not just free of event lines.
    EXPECT_EQ(cap.text(), "");
}

// ---- the token update ---------------------------------------------------------------

TEST(HvvLogTest, TokenUpdateLogsItsLengthOnly)
{
    const std::string token = "s3cr3t-t0ken-ABCDEFGHIJ";
    EventFixture f;
    f.req->msg_op.updatetoken.ut_len = (ov_s32)token.size();
    // The terminator is copied along, but ut_len leaves it out: 24 bytes are written and the
    // length is 23, the number expected in the line.
    memcpy(f.req->msg_payload, token.c_str(), token.size() + 1);
    struct Case {
        ov_s32 level;
        bool line;
    } cases[] = {{1, false}, {2, true}, {3, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        hvtest::LogCapture cap;
        {
            DebugLevel d(c.level);
            hvv_log_msg_update_token(f.vh.get(), f.req.get());
        }
        EXPECT_EQ(cap.has("Message: update_token(len 23)"), c.line);
        // Looks for the beginning of the token only, so a shortened token in the log would be
        // found too.
        EXPECT_FALSE(cap.has("s3cr3t"));
    }

    hvtest::LogCapture cap;
    {
        DebugLevel d(3);
        f.resp.resp_hdr.rhdr_utxid = 9;
        hvv_log_resp_update_token(f.vh.get(), f.req.get(), &f.resp);
        f.resp.resp_hdr.rhdr_utxid = 0;  // an ordinary token update writes no transaction
        // The second call differs only in its transaction number of 0. Together the two calls have
        // to leave one event line, the one for number 9.
        hvv_log_resp_update_token(f.vh.get(), f.req.get(), &f.resp);
    }
    auto ev = event_lines(cap);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["vfs_event_name"], "HVV_OP_UPDATETOKEN");
    // The arguments stay an empty object, so not even the length gets into the event line.
    EXPECT_EQ(ev[0]["vfs_args"], ordered_json::object());
    EXPECT_FALSE(cap.has("s3cr3t"));
}

// ---- the listing line -------------------------------------------------------------

std::unique_ptr<cfs_cffl_t> listing(const char *name, ov_u32 flags)
{
    auto cf = std::make_unique<cfs_cffl_t>();
    cf->cf_version = 3;
    cf->cf_hbsize = 1024;
    cf->cf_size = 2048;
    cf->cf_dcount = 2;
    cf->cf_fcount = 5;
    // The flags decide the last word of the line: HV_CFFL_LOCAL gives "State: local", and 0 gives
    // "State: cloud".
    cf->cf_flags = flags;
    cf->cf_fid = seq_id(0x00);
    cf->cf_rev = seq_id(0x10);
    // Seconds and nanoseconds. The line prints the second number without padding, so {1700000000,
    // 5} reads 1700000000.5 although it means five nanoseconds, and the date beside it still ends
    // in .000.
    cf->cf_rtime = {1700000000, 5};
    cf->cf_btime = {1600000000, 0};
    cf->cf_cmtime = {1650000000, 123};
    snprintf(cf->cfh_name, sizeof(cf->cfh_name), "%s", name);
    return cf;
}

TEST(HvvLogTest, ListingLine)
{
    EventFixture f;
    auto cf = listing("Q1", HV_CFFL_LOCAL);
    ov_timespec before, after;
    hvtest::LogCapture cap;
    // The line contains the current time, which no fixed text can match. The clock is read before
    // and after the call, and the logged second has to lie between the two, both ends included.
    ov_clock_gettime(CLOCK_REALTIME, &before);
    {
        DebugLevel d(2);
        hvv_log_cffl_header(f.vh.get(), cf.get());
    }
    ov_clock_gettime(CLOCK_REALTIME, &after);
    std::string text = cap.text();
    const std::string head = "Version:3 Header-Block-Size:1024 Size:2048 Dirs:2 Files:5 Name:Q1 "
                             "Fid:00010203-0405-0607-0809-0a0b0c0d0e0f  "
                             "Rev: 10111213-1415-1617-1819-1a1b1c1d1e1f  Current time: ";
    const std::string tail =
        " Last Refresh time: 1700000000.5 (Tue Nov 14 2023 22:13:20.000 +0000) CFS Create Time: "
        "1600000000.0 (Sun Sep 13 2020 12:26:40.000 +0000) CFS mtime: 1650000000.123 (Fri Apr "
        "15 2022 05:20:00.000 +0000) State: local\n";
    size_t at = text.find(head);
    ASSERT_NE(at, std::string::npos) << text;
    std::smatch m;
    std::string rest = text.substr(at + head.size());
    // Matches the current time directly behind the head: seconds, nanoseconds and a date in
    // brackets, whose content is not checked. The matches point into rest, so rest must not change
    // while m is in use.
    ASSERT_TRUE(std::regex_search(rest, m, std::regex(R"(^(\d+)\.(\d+) \(([^)]*)\))"))) << rest;
    long long sec = std::stoll(m[1]);
    EXPECT_GE(sec, (long long)before.tv_sec);
    EXPECT_LE(sec, (long long)after.tv_sec);
    // What follows the time has to equal the tail up to the newline, so nothing may come after it.
    EXPECT_EQ(rest.substr(m.length(0)), tail);

    struct Case {
        const char *name;
        ov_s32 level;
        // False passes a null listing, which has to be accepted and leave the log empty even at
        // level 2.
        bool with_listing;
        const char *want;  // null: no line
    } cases[] = {
        {"below level 2", 1, true, nullptr},
        {"no listing", 2, false, nullptr},
        {"cloud folder", 3, true, "State: cloud"},
    };
    auto cloud = listing("Q1", 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hvtest::LogCapture cap2;
        {
            DebugLevel d(c.level);
            hvv_log_cffl_header(f.vh.get(), c.with_listing ? cloud.get() : nullptr);
        }
        if (c.want)
            EXPECT_TRUE(cap2.has(c.want)) << cap2.text();
        else
            EXPECT_EQ(cap2.text(), "");
    }
}

TEST(HvvLogTest, ListingLineInJsonForm)
{
    EventFixture f;
    // The name holds a quote, a newline and a byte that is not UTF-8, each of which would spoil a
    // JSON line if written as it is.
    auto cf = listing("Q \"1\"\nx\xff", 0);
    hvtest::LogCapture cap;
    ov_logfunc = hv_log_prefix;
    {
        DebugLevel d(2);
        hvv_log_cffl_header(f.vh.get(), cf.get());
    }
    // Reset by hand, unlike the debug level, so no fatal assertion may stand between setting the
    // function and this line; the later tests would inherit it.
    ov_logfunc = nullptr;
    auto lines = cap.lines();
    // The newline in the name must not split the entry in two.
    ASSERT_EQ(lines.size(), 1u);
    auto j = ordered_json::parse(lines[0]);
    bool found = false;
    // Searches every string member, so the test does not depend on the key under which the text is
    // logged. After parsing, the quote and the newline are back and the bad byte is U+FFFD.
    for (auto &[k, v] : j.items())
        if (v.is_string() &&
            v.get<std::string>().find("Name:Q \"1\"\nx\xef\xbf\xbd Fid:") != std::string::npos)
            found = true;
    EXPECT_TRUE(found) << lines[0];
}

}  // namespace
