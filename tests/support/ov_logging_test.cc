/*
 * Checks log output in two forms: plain text with a timestamp and level frame, and JSON lines,
 * which appear once ov_logfunc points to a prefix callback such as test_prefix. The in-process
 * tests log through a LogCapture and examine its text. The init and fatal tests run their calls in
 * a child process and then judge the exit status, its stderr or the log file left behind. ov_logfp
 * and ov_logfunc are process-wide, and ov_init_logging leaves an already open stream alone, so
 * those children null ov_logfp before calling it.
 */
#include <cerrno>
#include <cstdio>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hv_logcapture.h"
#include "hv_testutil.h"
#include "ov_json.h"
#include "ov_logging_common.h"

namespace {

using hvtest::LogCapture;

// Regex text, not literal text. It matches for example "[2024-03-05 14:07:09.042 2024] ", with the
// closing space included, so a frame follows directly.
const std::string kStamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \d{4}\] )";

struct PlainCase {
    int level;
    unsigned long long errnum;
    const char *file;
    // Literal text; the test escapes it before using it inside a regex.
    std::string frame;  // what follows the timestamp, before the message
    bool stamped;
};

TEST(PlainLog, EachLevelHasItsFrame)
{
    // The padding follows from a file name right-aligned in 12 columns and cut to 12. "tpool.c"
    // has 7 characters, so 5 of the 9 spaces after INFO belong to the name field and 4 to the
    // level. The long name in the last row fills the field as "a_very_long_" and leaves just those
    // 4.
    auto sp = [](int n) { return std::string(n, ' '); };
    const std::string t = "tpool.c:95 ";
    const PlainCase cases[] = {
        {OV_LOG_INFO, 0, "tpool.c", "INFO" + sp(9) + t, true},
        {OV_LOG_WARNING, 0, "tpool.c", "WARNING" + sp(6) + t, true},
        {OV_LOG_ERROR, 2, "tpool.c", "ERR:002" + sp(6) + t, true},
        {OV_LOG_ERROR, 0, "tpool.c", "ERR:000" + sp(6) + t, true},
        {OV_LOG_ERROR, 110, "tpool.c", "ERR:110" + sp(6) + t, true},
        {OV_LOG_ERROR, 1234, "tpool.c", "ERR:1234" + sp(6) + t, true},
        {OV_LOG_TODO, 12, "tpool.c", "TODO" + sp(4) + "12:" + sp(5) + t, true},
        {OV_LOG_DEBUG, 0, "tpool.c", "DEBU-01" + sp(6) + t, true},
        {OV_LOG_PROF, 0, "tpool.c", "PROF" + sp(9) + t, true},
        {OV_LOG_ALERT, 0, "tpool.c", sp(5) + t, true},
        {OV_LOG_STAMP, 0, "tpool.c", "", true},
        {OV_LOG_RAW, 0, "tpool.c", "", false},
        {OV_LOG_INFO, 0, "a_very_long_source_name.cc", "INFO" + sp(4) + "a_very_long_:95 ", true},
    };
    for (const auto &c : cases) {
        LogCapture cap;
        ov_log_msg(95, c.file, c.level, c.errnum, "hello %d\n", 7);
        // Escaping turns "tpool.c" into "tpool\.c", so the dot matches only a dot. regex_match
        // must consume the whole capture, so stray output before or after the message fails the
        // case too.
        std::string want =
            (c.stamped ? kStamp : std::string()) +
            std::regex_replace(c.frame, std::regex(R"([\[\]\.\*\+\?\(\)])"), R"(\$&)") +
            "hello 7\n";
        EXPECT_TRUE(std::regex_match(cap.text(), std::regex(want)))
            << "level " << c.level << ": got [" << cap.text() << "] want /" << want << "/";
    }
}

TEST(PlainLog, TimestampRepeatsTheYear)
{
    LogCapture cap;
    OV_INFO("x");
    std::smatch m;
    std::string t = cap.text();
    // kStamp accepts four digits in both places; capturing the two groups is what proves that they
    // agree.
    ASSERT_TRUE(std::regex_search(t, m, std::regex(R"(^\[(\d{4})-.* (\d{4})\] INFO)")));
    EXPECT_EQ(m[1], m[2]);
}

TEST(PlainLog, DebugGateUsesVerbosity)
{
    LogCapture cap;
    ASSERT_EQ(ov_debug, 1);
    OV_DEBUG(0, "shown");
    // With ov_debug at 1, level 0 prints but level 1 is already dropped: the level has to be below
    // the verbosity, not equal to it.
    OV_DEBUG(1, "hidden one");
    OV_DEBUG(2, "hidden two");
    OV_DEBUG(4, "hidden four");
    std::string t = cap.text();
    EXPECT_NE(t.find("shown"), std::string::npos);
    EXPECT_EQ(t.find("hidden"), std::string::npos);
}

TEST(PlainLog, MacroAddsFileAndLine)
{
    LogCapture cap;
    // Must stay directly above the OV_ERROR call, because the expected number is this line plus
    // one.
    int line = __LINE__ + 1;
    OV_ERROR(ENOENT, "missing %s", "x");
    std::string want = "ERR:002 ov_logging_test.cc:" + std::to_string(line) + " missing x\n";
    std::string t = cap.text();
    EXPECT_NE(t.find("ERR:002 "), std::string::npos) << t;
    EXPECT_NE(t.find(":" + std::to_string(line) + " missing x\n"), std::string::npos) << t;
}

TEST(PlainLog, BacktraceIsAWarning)
{
    LogCapture cap;
    ov_log_backtrace();
    EXPECT_NE(cap.text().find("WARNING"), std::string::npos);
    EXPECT_NE(cap.text().find("print_stack_trace UNIMPLEMENTED\n"), std::string::npos);
}

// Builds the members of a JSON object up to the message key, without the opening brace. The logger
// has to supply the braces and the quoted, escaped message, or the parse in the tests below would
// fail. Errno 5 at level ERROR gives "errno": 5 between the line and message members; errno 0
// leaves that key out.
const char *test_prefix(const char *file, const char *level, ov_u64 line, ov_u64 errnum,
                        const ov_alert_t *alert)
{
    // The returned pointer refers to this buffer, so it must outlive the call. It stays valid
    // until the same thread logs again.
    thread_local std::string buf;
    buf = "\"level\": \"" + std::string(level) + "\", \"filename\": \"" + file +
          "\", \"line\": " + std::to_string(line);
    if (errnum)
        buf += ", \"errno\": " + std::to_string(errnum);
    if (alert)
        buf += ", \"alert_reason\": \"" + std::string(alert->al_reason) + "\"";
    buf += ", \"message\": ";
    return buf.c_str();
}

TEST(JsonLog, OneValidObjectPerMessage)
{
    LogCapture cap;
    ov_logfunc = test_prefix;
    const std::string nasty =
        "quote \" backslash \\ newline \n tab \t bell \x07 caf\xc3\xa9 bad \xff end";
    OV_ERROR(EIO, "%s", nasty.c_str());
    std::string t = cap.text();
    // The newline inside the message must come out escaped, leaving the record's own terminator as
    // the single raw one.
    ASSERT_EQ(std::count(t.begin(), t.end(), '\n'), 1) << t;
    auto j = nlohmann::json::parse(t);
    EXPECT_EQ(j["level"], "ERROR");
    EXPECT_EQ(j["errno"], EIO);
    EXPECT_EQ(j["filename"], "ov_logging_test.cc");
    // Parsing undoes the escapes, so the text returns unchanged except for the lone \xff, which is
    // not UTF-8 and becomes U+FFFD (ef bf bd).
    EXPECT_EQ(j["message"],
              "quote \" backslash \\ newline \n tab \t bell \x07 caf\xc3\xa9 bad \xef\xbf\xbd end");
}

TEST(JsonLog, AlertReachesTheCallbackAndRawStaysPlain)
{
    LogCapture cap;
    ov_logfunc = test_prefix;
    ov_alert_t al{"HOVREL_OFFLINE", 2, true};
    OV_ALERT(&al, "gone");
    OV_RAW("raw %s\n", "table");
    std::string t = cap.text();
    // OV_RAW bypasses the callback even while it is set, so the capture holds a JSON line up to
    // the first newline and bare text after it.
    auto nl = t.find('\n');
    auto j = nlohmann::json::parse(t.substr(0, nl));
    EXPECT_EQ(j["alert_reason"], "HOVREL_OFFLINE");
    EXPECT_EQ(j["message"], "gone");
    EXPECT_EQ(t.substr(nl + 1), "raw table\n");
}

TEST(JsonEscape, BufferForm)
{
    char buf[8];
    // The result is the escaped length without the terminator: three characters in, four out. When
    // the text does not fit, the result is -1 and the buffer keeps a terminated prefix, here 7
    // characters plus the null.
    EXPECT_EQ(ov_json_escape_buf(buf, sizeof(buf), "a\"b"), 4);
    EXPECT_STREQ(buf, "a\\\"b");
    EXPECT_EQ(ov_json_escape_buf(buf, sizeof(buf), "0123456789"), -1);
    EXPECT_STREQ(buf, "0123456");
    // A cut result never ends inside a character.
    EXPECT_EQ(ov_json_escape_buf(buf, sizeof(buf), "abcde\xE2\x82\xAC"), -1);
    // Five letters and the three-byte character need 8 bytes where 7 are free, so the character is
    // dropped whole.
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(ov_json_escape("\x01\x1f"), "\\u0001\\u001f");
    // Overlong and surrogate encodings are not UTF-8.
    EXPECT_EQ(ov_json_escape("\xc0\xaf"), "\\ufffd\\ufffd");
    // Each rejected byte gets its own replacement, hence three for this three-byte surrogate.
    EXPECT_EQ(ov_json_escape("\xed\xa0\x80"), "\\ufffd\\ufffd\\ufffd");
    EXPECT_EQ(ov_json_escape("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

TEST(Logging, InitIsOnceAndFallsBackToStdout)
{
    // Run in a child so the process-wide stream of the other tests is untouched.
    hvtest::TempDir dir;
    std::string first = dir / "first.log", second = dir / "second.log";
    // The second init must change neither the stream nor the callback. The exit code reports the
    // callback, and the two files read by the parent report the stream.
    EXPECT_EXIT(
        {
            ov_logfp = nullptr;
            ov_logfunc = nullptr;
            ov_init_logging("HV_LOGGER", first.c_str(), nullptr, nullptr);
            ov_init_logging("HV_LOGGER", second.c_str(), test_prefix, nullptr);
            OV_INFO("into the first");
            fflush(ov_logfp);
            exit(ov_logfunc == nullptr ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_NE(hvtest::read_file(first).find("into the first"), std::string::npos);
    EXPECT_TRUE(hvtest::read_file(second).empty());

    EXPECT_EXIT(
        {
            ov_logfp = nullptr;
            ov_init_logging("HV_LOGGER", (dir.path() + "/missing/dir/x.log").c_str(), nullptr,
                            nullptr);
            exit(ov_logfp == stdout ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(LoggingDeathTest, FatalFlushesThenAborts)
{
    hvtest::TempDir dir;
    std::string path = dir / "fatal.log";
    EXPECT_DEATH(
        {
            ov_logfp = nullptr;
            ov_init_logging("HV_LOGGER", path.c_str(), nullptr, nullptr);
            setvbuf(ov_logfp, nullptr, _IOFBF, 1 << 16);  // only the flush can save the line
            OV_FATAL(12, "out of %s", "memory");
        },
        "");
    std::string t = hvtest::read_file(path);
    // The file name is cut to 12 characters here as well.
    EXPECT_NE(t.find("FATAL   12:ov_logging_t"), std::string::npos) << t;
    EXPECT_NE(t.find("out of memory"), std::string::npos) << t;

    std::string jpath = dir / "fatal.json";
    EXPECT_DEATH(
        {
            ov_logfp = nullptr;
            ov_init_logging("HV_LOGGER", jpath.c_str(), test_prefix, nullptr);
            setvbuf(ov_logfp, nullptr, _IOFBF, 1 << 16);
            OV_FATAL(5, "disk gone");
        },
        "fatal error in");
    // parse rejects trailing text, so the file must hold exactly one JSON value; the "fatal error
    // in" text matched above goes to stderr instead.
    auto j = nlohmann::json::parse(hvtest::read_file(jpath));
    EXPECT_EQ(j["level"], "FATAL");
    EXPECT_EQ(j["message"], "disk gone");
}

TEST(LoggingDeathTest, AssertionReportsConditionAndPlace)
{
    int x = 1;
    EXPECT_DEATH(
        OV_ASSERT(x == 2),
        R"(Assertion failed: \(x == 2\), function TestBody, file ov_logging_test.cc, line [0-9]+)");
    OV_ASSERT(x == 1);  // a true one does nothing
}

}  // namespace
