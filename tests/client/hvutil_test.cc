/*
 * Checks the helpers of hvutil, and with them cutil's lower-casing and the hvchan channel, through
 * their results and through what they log. Where logging matters, a test creates a LogCapture,
 * makes the call and then reads the captured lines, so the capture has to exist before the call.
 * Most log lines are JSON objects and are read through messages() or parsed in place; the exit
 * helper writes plain text and is compared as such. The files, threads and child process a test
 * needs are created inside that test.
 */
#include "hvutil/hvutil.h"

#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cutil/cutil.h"
#include "hv_testutil.h"
#include "hvchan/chan.h"
#include "hv_logcapture.h"
#include "hvlog/hvlog.h"

namespace {

using hvtest::LogCapture;

// Returns the "message" field of each captured line, or "" for a line that has none. A line that
// is not JSON makes the parser throw, so this suits structured log output only.
std::vector<std::string> messages(const LogCapture &cap)
{
    std::vector<std::string> m;
    for (const auto &l : cap.lines())
        m.push_back(nlohmann::json::parse(l).value("message", ""));
    return m;
}

// Input of the wrong length is logged twice, input of the right length but the wrong form once. A
// misplaced dash gives "invalid UUID format", a bad hex digit "invalid UUID". Upper case is
// accepted, but the bytes turn back into lower case text.
TEST(Uuid, TextToBytesAndBack)
{
    struct {
        const char *what;
        std::string text;
        std::string back;   // "" when refused
        int error_lines;    // logged lines
        std::string error;  // error text when refused
    } cases[] = {
        {"lower case", "00010203-0405-0607-0809-0a0b0c0d0e0f",
         "00010203-0405-0607-0809-0a0b0c0d0e0f", 0, ""},
        {"upper case", "A1B2C3D4-E5F6-4789-ABCD-EF0123456789",
         "a1b2c3d4-e5f6-4789-abcd-ef0123456789", 0, ""},
        {"no dashes, right length", "00010203x0405x0607x0809x0a0b0c0d0e0f", "", 1,
         "invalid UUID format 00010203x0405x0607x0809x0a0b0c0d0e0f"},
        {"36 hex digits", std::string(36, 'a'), "", 1,
         "invalid UUID format " + std::string(36, 'a')},
        {"35 characters", "00010203-0405-0607-0809-0a0b0c0d0e0", "", 2,
         "invalid UUID format 00010203-0405-0607-0809-0a0b0c0d0e0"},
        {"empty", "", "", 2, "invalid UUID format "},
        {"bad hex digit", "0001020g-0405-0607-0809-0a0b0c0d0e0f", "", 1,
         "invalid UUID 0001020g-0405-0607-0809-0a0b0c0d0e0f"},
        {"bad digit in the last byte", "00010203-0405-0607-0809-0a0b0c0d0e0Z", "", 1,
         "invalid UUID 00010203-0405-0607-0809-0a0b0c0d0e0Z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t id[16];
        // A pattern other than zero goes in first, so that the zero bytes expected after a refusal
        // must have been written by the call.
        memset(id, 0x5a, sizeof(id));
        // A new capture for each row makes the line count start from zero.
        LogCapture cap(hvlog::SetOutputFd);
        hverr::error err = hvutil::Str2uuid(c.text, id);
        auto m = messages(cap);
        EXPECT_EQ((int)m.size(), c.error_lines);
        if (c.back.empty()) {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.Error(), c.error);
            for (uint8_t b : id)
                EXPECT_EQ(b, 0);
            for (const auto &l : cap.lines())
                EXPECT_EQ(nlohmann::json::parse(l)["error"], "-1");
            // The count check above does not end the test when it fails, and back() on an empty
            // vector is undefined.
            if (!m.empty()) {
                EXPECT_EQ(m.back(), c.error);
            }
        } else {
            EXPECT_FALSE(err) << err.Error();
            EXPECT_EQ(hvutil::Uuid2str(id), c.back);
        }
    }
    const uint8_t seq[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(hvutil::Uuid2str(seq), "00010203-0405-0607-0809-0a0b0c0d0e0f");
}

TEST(Uuid, NewUUIDIsRandomVersion4)
{
    // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the
    // variant bits of a random UUID.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 64; i++) {
        std::string u = hvutil::NewUUID();
        EXPECT_TRUE(std::regex_match(u, form)) << u;
        seen.insert(u);
    }
    // The set drops duplicates, so a repeated id would leave fewer than 64 entries.
    EXPECT_EQ(seen.size(), 64u);
}

// Takes seconds since 1970 as a double and drops the fraction: 86400.999 still prints midnight of
// 2 January. Negative times work, with -1 giving the last second of 1969. NaN, infinity and values
// beyond the integer range are errors. The long number in the 1e30 row is the exact value of the
// double nearest to 1e30.
TEST(HttpDate, Table)
{
    struct {
        double in;
        std::string out;  // "" for an error
        std::string error_prefix;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT", ""},
        {86400, "Fri, 02 Jan 1970 00:00:00 GMT", ""},
        {86400.999, "Fri, 02 Jan 1970 00:00:00 GMT", ""},
        {1700000000.25, "Tue, 14 Nov 2023 22:13:20 GMT", ""},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT", ""},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT", ""},
        {std::nan(""), "", "Error parsing msec timestamp. Input: "},
        {std::numeric_limits<double>::infinity(), "", "Error parsing msec timestamp. Input: "},
        {1e30, "",
         "Error parsing msec timestamp. Input: 1000000000000000019884624838656.000000. "
         "Error: parsing \"1000000000000000019884624838656\": value out of range"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        auto [text, err] = hvutil::HvGetTimeFormat(c.in);
        if (c.out.empty()) {
            ASSERT_TRUE(err);
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            // The rows for NaN and infinity thus leave the rest of the message open.
            EXPECT_EQ(err.Error().rfind(c.error_prefix, 0), 0u) << err.Error();
        } else {
            EXPECT_FALSE(err) << err.Error();
            EXPECT_EQ(text, c.out);
        }
    }
}

TEST(Times, UnitsAndClocks)
{
    EXPECT_EQ(hvutil::Nano2Microsecond(1999), 1);
    // Division truncates toward zero, so -1999 gives -1 and not -2.
    EXPECT_EQ(hvutil::Nano2Microsecond(-1999), -1);
    EXPECT_EQ(hvutil::Nano2Millisecond(2999999), 2);
    EXPECT_EQ(hvutil::Sec2Duration(3).count(), 3000000000LL);
    // The clocks are read from the coarsest to the finest unit, in this order. Each later reading
    // is then at least as large once it is scaled down, which the two comparisons below rely on;
    // reading them the other way round could fail at a unit boundary.
    int64_t ms = hvutil::CurTimeInMsec(), us = hvutil::CurTimeInMicroSec(),
            ns = hvutil::CurTimeInNanoSec();
    // Guards the unit: the current time in seconds would be far below this bound.
    EXPECT_GT(ms, 1600000000000LL);
    EXPECT_LE(ms, us / 1000);
    EXPECT_LE(us, ns / 1000);
    EXPECT_EQ(hvutil::Min(3, -2), -2);
    EXPECT_EQ(hvutil::Max(3, -2), 3);
    const char raw[] = {1, 2, 3};
    EXPECT_EQ(hvutil::Bytesfromc(raw, 3), (std::vector<uint8_t>{1, 2, 3}));
}

// The compare helpers expect two separate objects: passing the same one twice returns false with a
// warning, even though the contents are equal. Lengths are compared before elements, and the first
// difference is logged with its index or key. A key missing from the second map shows as an empty
// "dstval". Equal inputs log nothing.
TEST(Compare, ListsAndMaps)
{
    // Named objects are needed for the rows that pass one object as both arguments; two braced
    // lists would be two temporaries with different addresses.
    std::vector<int> ints = {1, 2};
    std::vector<std::string> texts = {"a"};
    hvutil::StringMap map = {{"k", "v"}};
    struct {
        const char *what;
        std::function<bool()> cmp;
        bool want;
        std::string warning;  // "" for none; a regex otherwise
    } cases[] = {
        {"two empty int lists", [] { return hvutil::HvCompareDistinctArrayInt({}, {}); }, true, ""},
        {"an int list and itself", [&] { return hvutil::HvCompareDistinctArrayInt(ints, ints); },
         false, "address src 0x[0-9a-f]+ == dst 0x[0-9a-f]+"},
        {"equal int lists",
         [] {
             return hvutil::HvCompareDistinctArrayInt({1, 2}, {1, 2});
         },
         true, ""},
        {"int lists of other lengths",
         [] {
             return hvutil::HvCompareDistinctArrayInt({1}, {1, 2});
         },
         false, "length src 1 != dst 2"},
        {"empty against not empty", [] { return hvutil::HvCompareDistinctArrayInt({}, {1}); },
         false, "length src 0 != dst 1"},
        {"int lists differing",
         [] {
             return hvutil::HvCompareDistinctArrayInt({1, 2}, {1, 3});
         },
         false, "ii 1 src 2 != dst 3"},
        {"text lists differing",
         [] {
             return hvutil::HvCompareDistinctArrayString({"a", "b"}, {"a", "c"});
         },
         false, "ii 1 src b != dst c"},
        {"a text list and itself",
         [&] { return hvutil::HvCompareDistinctArrayString(texts, texts); }, false, "address .*"},
        {"equal maps",
         [] {
             return hvutil::HvCompareDistinctMapsStringString({{"a", "1"}}, {{"a", "1"}});
         },
         true, ""},
        {"a map and itself", [&] { return hvutil::HvCompareDistinctMapsStringString(map, map); },
         false, "address .*"},
        {"map value differs",
         [] {
             return hvutil::HvCompareDistinctMapsStringString({{"a", "1"}}, {{"a", "2"}});
         },
         false, "src\\[a\\] = 1, dstval = 2"},
        {"map key missing",
         [] {
             return hvutil::HvCompareDistinctMapsStringString({{"a", "1"}}, {{"b", "1"}});
         },
         false, "src\\[a\\] = 1, dstval = "},
        {"maps of other sizes",
         [] {
             return hvutil::HvCompareDistinctMapsStringString({{"a", "1"}}, {});
         },
         false, "length src 1 != dst 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture cap(hvlog::SetOutputFd);
        EXPECT_EQ(c.cmp(), c.want);
        auto lines = cap.lines();
        if (c.warning.empty()) {
            EXPECT_TRUE(lines.empty()) << cap.text();
        } else {
            // Stops the test here if there is no line, because lines[0] is read next.
            ASSERT_EQ(lines.size(), 1u);
            auto j = nlohmann::json::parse(lines[0]);
            EXPECT_EQ(j["level"], "WARNING");
            // regex_match must cover the whole message, so the patterns spell it out in full and
            // escape the square brackets.
            EXPECT_TRUE(std::regex_match(j["message"].get<std::string>(), std::regex(c.warning)))
                << j["message"];
        }
    }
    // Copying overwrites "a", adds "b" and leaves "z" alone, which the source does not have.
    hvutil::StringMap dst = {{"a", "old"}, {"z", "keep"}};
    hvutil::HvCopyMap(dst, {{"a", "new"}, {"b", "2"}});
    EXPECT_EQ(dst, (hvutil::StringMap{{"a", "new"}, {"b", "2"}, {"z", "keep"}}));
}

// Removes files and empty folders, and treats a missing path as done, without a log line. A folder
// with content stays, and the failure is only logged, since the call returns nothing that is
// checked here.
TEST(RemoveFile, FilesFoldersAndFailures)
{
    hvtest::TempDir d;
    hvtest::write_file(d / "f", "x");
    mkdir((d / "empty").c_str(), 0700);
    mkdir((d / "full").c_str(), 0700);
    hvtest::write_file(d / "full/x", "x");
    LogCapture cap(hvlog::SetOutputFd);
    hvutil::HvRemoveFile(d / "f");
    hvutil::HvRemoveFile(d / "empty");
    hvutil::HvRemoveFile(d / "missing");
    // This must come before the call on the full folder, which does log; the single message
    // expected further down then belongs to that call.
    EXPECT_EQ(cap.text(), "");
    EXPECT_FALSE(std::filesystem::exists(d / "f"));
    EXPECT_FALSE(std::filesystem::exists(d / "empty"));
    hvutil::HvRemoveFile(d / "full");
    auto m = messages(cap);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], "[remove " + (d / "full") + ": Directory not empty]. Error deleting file " +
                        (d / "full"));
}

// EXPECT_EXIT runs the call in a child process, because the macro ends the process with code 2
// after writing the panic text to stderr. The parent then reads the place and the formatted
// message from the capture.
TEST(ExitDeathTest, HvgoExitWritesThePlaceAndPanics)
{
    LogCapture cap(hvlog::SetOutputFd);
    // Called outside the macro: compilers differ on the line of a call written
    // in a macro argument that spans lines.
    int line = __LINE__ + 1;
    // Has to stay on the line right after the declaration of line, which is computed as __LINE__ +
    // 1; anything put between them breaks the expected text.
    auto exit_here = [] { hvutil::HVGO_EXIT("bad state %d", 7); };
    EXPECT_EXIT(exit_here(), ::testing::ExitedWithCode(2), "panic: Exiting Hovrel\\.");
    EXPECT_EQ(cap.text(), std::string(__FILE__) + ":" + std::to_string(line) + " bad state 7\n");
}

TEST(JavaToLower, Table)
{
    struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"/Shared/ABC.TXT", "/shared/abc.txt"},
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},
        {"\xE2\x84\xAA", "k"},
        {"\xE1\x8E\xA0", "\xE1\x8E\xA0"},
        {std::string("AB\0CD", 5), "ab"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cutil::JavaToLower(c.in), c.out);
    // Longer than the usual buffer: still whole, never the end of the process.
    std::string big;
    // 4000 letters of two bytes make 8000 bytes of input and, at three bytes each, 12000 bytes of
    // output, so a buffer sized from the input would be too small.
    for (int i = 0; i < 4000; i++)
        big += "\xC4\xB0";
    std::string want;
    for (int i = 0; i < 4000; i++)
        want += "i\xCC\x87";
    EXPECT_EQ(cutil::JavaToLower(big), want);
}

TEST(Chan, HandOverAndCapacity)
{
    hvchan::Chan<int> unbuffered;
    std::atomic<bool> sent{false};
    std::thread t([&] {
        EXPECT_TRUE(unbuffered.Send(7));
        sent = true;
    });
    // Gives the thread time to reach Send. A slow start cannot fail the check below, since sent is
    // then still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(sent.load()) << "a send without buffer waits for its receiver";
    EXPECT_EQ(unbuffered.Receive(), 7);
    // Joining first ensures that the store to sent has happened before it is read.
    t.join();
    EXPECT_TRUE(sent.load());

    // With room for two values both sends return although nobody is receiving; a third send before
    // Close would block this thread for good.
    hvchan::Chan<int> buffered(2);
    EXPECT_TRUE(buffered.Send(1));
    EXPECT_TRUE(buffered.Send(2));
    // Closing refuses new values but keeps the stored ones: 1 and 2 still come out in order, and
    // only then does Receive report the end with nullopt.
    buffered.Close();
    EXPECT_FALSE(buffered.Send(3));
    EXPECT_EQ(buffered.Receive(), 1);
    EXPECT_EQ(buffered.Receive(), 2);
    EXPECT_EQ(buffered.Receive(), std::nullopt);
}

}  // namespace
