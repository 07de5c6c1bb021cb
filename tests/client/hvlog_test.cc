/*
 * Checks the logging functions by redirecting their output into a capture and examining the text
 * that was written. JSON records are parsed back and compared by key order and value, while
 * console lines are matched against regular expressions. The alert tests also look at what is
 * passed to a channel. The output descriptor, the debug level and the alert configuration are
 * shared by the whole process, so tests that change the last two put them back.
 */
#include "hvlog/hvlog.h"

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hvalert/hvalert.h"
#include "hvlog/http_log.h"
#include "hvsys/hvsys.h"
#include "hv_logcapture.h"

namespace {

using hvtest::LogCapture;
using json = nlohmann::ordered_json;

// Fits a date and a time with exactly three digits of milliseconds. It checks the form only, since
// the value changes with every run.
const std::regex kTime(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})");

// Returns the keys in the order they were written. That works because json is ordered_json here;
// the plain json type would sort them and hide a wrong order.
std::vector<std::string> keys_of(const json &j)
{
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it)
        k.push_back(it.key());
    return k;
}

// Expects exactly one captured line and returns it parsed. It uses EXPECT because ASSERT cannot be
// used in a function that returns a value, so the empty case needs its own exit: it gives a null
// object instead of indexing a missing line.
json parse_one(const LogCapture &cap)
{
    auto lines = cap.lines();
    EXPECT_EQ(lines.size(), 1u) << cap.text();
    if (lines.empty())
        return json();
    return json::parse(lines[0]);
}

TEST(RecordLine, MessageWithControlCharactersIsOneValidObject)
{
    const std::string msg = "a\nb\tc\x01\x1f \"q\" back\\slash\r\b\f end";
    LogCapture cap(hvlog::SetOutputFd);
    // Holds the number of the next line, so the log call must stay directly below. The same
    // pattern is used in other tests here.
    int line = __LINE__ + 1;
    hvlog::LogInfo("%s", msg);
    // The first line feed is also the last character, so the record has just one. The line feed
    // inside the message must therefore have been escaped.
    EXPECT_EQ(cap.text().find('\n'), cap.text().size() - 1) << "one line";
    json j = parse_one(cap);
    EXPECT_EQ(keys_of(j),
              (std::vector<std::string>{"asctime", "level", "filename", "line", "message"}));
    EXPECT_TRUE(std::regex_match(j["asctime"].get<std::string>(), kTime)) << j["asctime"];
    EXPECT_EQ(j["level"], "INFO");
    EXPECT_EQ(j["filename"], "hvlog_test.cc");
    EXPECT_EQ(j["line"], line);
    EXPECT_EQ(j["message"], msg);
    // Looks at the raw text, because the parsed value no longer shows how the control character
    // was written.
    EXPECT_NE(cap.text().find("\\u0001"), std::string::npos) << cap.text();
}

TEST(RecordLine, EveryTextFieldIsEscaped)
{
    LogCapture cap(hvlog::SetOutputFd);
    // The directory and the file name both contain characters that JSON must escape. Only the part
    // after the last slash becomes the filename, and the backslash does not count as a separator.
    hvlog::CallSite site{"/src/we\"ird\\dir/od\"d\nname.cc", 77};
    hvlog::Alert("reason \"with\" quotes\n", hvlog::HVGO_ALERT_HIGH, false,
                 hvlog::Fmt(std::string_view("m"), site));
    auto lines = cap.lines();
    // No alert configuration is set, so a line about the failed sending comes first and the alert
    // second. Both carry the given call site, not this test's own.
    ASSERT_EQ(lines.size(), 2u) << cap.text();
    for (const auto &l : lines) {
        json j = json::parse(l);
        EXPECT_EQ(j["filename"], "od\"d\nname.cc");
        EXPECT_EQ(j["line"], 77);
    }
    EXPECT_EQ(json::parse(lines[1])["alert_reason"], "reason \"with\" quotes\n");
}

// One row of the table below: the action to run and what its single record must hold. The expected
// keys decide whether "error" and "message" may be present; the two texts are compared only where
// they apply.
struct RecordCase {
    const char *what;
    std::function<void()> log;
    std::string level;
    std::vector<std::string> keys;
    std::string error;  // "" for no "error" key
    std::string message;
};

TEST(RecordLine, Levels)
{
    const std::vector<std::string> plain = {"asctime", "level", "filename", "line", "message"};
    const std::vector<std::string> with_err = {"asctime", "level", "filename",
                                               "line",    "error", "message"};
    // Its text is the system's message followed by the formatted context, "No such file or
    // directory: open /x". LogErrorMsg then puts it in brackets before the log message.
    const hvsys::HvErrno enoent = hvsys::Errnof(ENOENT, "open %s", "/x");
    const RecordCase cases[] = {
        {"info", [] { hvlog::LogInfo("n=%d", 1); }, "INFO", plain, "", "n=1"},
        {"warning", [] { hvlog::LogWarn("w %v", true); }, "WARNING", plain, "", "w true"},
        {"error 13", [] { hvlog::LogError(13, "e"); }, "ERROR", with_err, "13", "e"},
        {"error 0 has no error key", [] { hvlog::LogError(0, "e"); }, "ERROR", plain, "", "e"},
        {"error message", [&] { hvlog::LogErrorMsg(enoent, "while %s", "x"); }, "ERROR", with_err,
         "-1", "[No such file or directory: open /x]. while x"},
        {"error message of a general error",
         [] { hvlog::LogErrorMsg(hverr::error::New("bad"), "m"); }, "ERROR", with_err, "-1",
         "[bad]. m"},
        {"debug 1", [] { hvlog::LogDebug(1, "d"); }, "DEBUG-001", plain, "", "d"},
        {"debug 0", [] { hvlog::LogDebug(0, "d"); }, "DEBUG-000", plain, "", "d"},
        {"empty format has no message",
         [] { hvlog::LogInfo(""); },
         "INFO",
         {"asctime", "level", "filename", "line"},
         "",
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each row, so parse_one finds only the line of that row.
        LogCapture cap(hvlog::SetOutputFd);
        c.log();
        json j = parse_one(cap);
        EXPECT_EQ(keys_of(j), c.keys);
        EXPECT_EQ(j["level"], c.level);
        if (!c.error.empty()) {
            // The number is written as text, so error 13 appears as "13".
            EXPECT_EQ(j["error"], c.error);
        }
        // The row with an empty format has no message to compare. A message missing elsewhere is
        // already caught by the comparison of keys.
        if (j.contains("message")) {
            EXPECT_EQ(j["message"], c.message);
        }
    }
}

TEST(RecordLine, DebugAboveTheThresholdIsSilent)
{
    LogCapture cap(hvlog::SetOutputFd);
    // Level 2 lies above the threshold of 1, so nothing at all may be written, not even an empty
    // line.
    hvlog::LogDebug(2, "quiet %d", 2);
    EXPECT_EQ(cap.text(), "");
    hvlog::hvgo_debug_level = 2;
    hvlog::LogDebug(2, "loud");
    // The threshold is a global, so it goes back to 1 before the check and later tests see the
    // usual level.
    hvlog::hvgo_debug_level = 1;
    EXPECT_NE(cap.text().find("DEBUG-002"), std::string::npos);
}

TEST(RecordLine, ConcurrentLinesNeverInterleave)
{
    LogCapture cap(hvlog::SetOutputFd);
    std::vector<std::thread> threads;
    // Long messages make it more likely that a record written in several pieces would be mixed
    // with another thread's.
    const std::string big(3000, 'x');
    // Four threads with 50 records each give the 200 lines expected below. The thread number is
    // captured by value because the loop goes on changing t while the threads run.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; i++)
                hvlog::LogInfo("t%d i%d %s", t, i, big);
        });
    for (auto &th : threads)
        th.join();
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 200u);
    // accept() reports broken JSON as false instead of throwing, so every damaged line is listed.
    for (const auto &l : lines)
        EXPECT_TRUE(json::accept(l)) << l.substr(0, 80);
}

TEST(Alert, WithoutConfigurationTheFailureLineComesFirst)
{
    // Sets the starting state explicitly, so the result does not depend on which tests ran before.
    hvalert::SetHva(nullptr);
    LogCapture cap(hvlog::SetOutputFd);
    hvlog::Alert("DISK_FULL", hvlog::HVGO_ALERT_HIGH, true, "disk %s full", "/c");
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u) << cap.text();
    json first = json::parse(lines[0]);
    EXPECT_EQ(first["level"], "ERROR");
    EXPECT_EQ(first["error"], "-1");
    EXPECT_EQ(first["message"], "[HvAlertConfig not initialized]. Failed to send alert.");
    json second = json::parse(lines[1]);
    // The three alert keys stand between the call site and the message. The level is written as
    // the text "2", the ticket as a real boolean.
    EXPECT_EQ(keys_of(second),
              (std::vector<std::string>{"asctime", "level", "filename", "line", "alert_reason",
                                        "alert_level", "alert_ticket", "message"}));
    EXPECT_EQ(second["level"], "ALERT");
    EXPECT_EQ(second["alert_reason"], "DISK_FULL");
    EXPECT_EQ(second["alert_level"], "2");
    EXPECT_EQ(second["alert_ticket"], true);
    EXPECT_EQ(second["message"], "disk /c full");
}

TEST(Alert, WithAChannelTheAlertIsHandedOn)
{
    auto cfg = std::make_shared<hvalert::HvAlertConfig>();
    // Room for one element lets the alert be stored before anyone receives. This matters because
    // the same thread sends first and receives afterwards.
    cfg->HvAlertChan = std::make_shared<hvchan::Chan<hvalert::HvAlertInfo>>(1);
    hvalert::SetHva(cfg);
    LogCapture cap(hvlog::SetOutputFd);
    int line = __LINE__ + 1;
    hvlog::Alert("R", hvlog::HVGO_ALERT_LOW, false, "m \"%d\"\n", 5);
    // Removes the shared configuration before any assertion can leave the test early. The local
    // pointer still keeps the channel alive for Receive().
    hvalert::SetHva(nullptr);
    auto got = cfg->HvAlertChan->Receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Alertname, "R");
    // The channel gets the full path from __FILE__, unlike the JSON record, which shows only the
    // last part. Module joins the same path with the line number.
    EXPECT_EQ(got->Filename, __FILE__);
    EXPECT_EQ(got->Module, std::string(__FILE__) + ":" + std::to_string(line));
    EXPECT_EQ(got->Level, "ALERT");
    EXPECT_EQ(got->Lineno, line);
    EXPECT_EQ(got->Errno, 0);
    // The text is passed on formatted but not escaped: the quotes and the final line feed stay as
    // they are.
    EXPECT_EQ(got->AlertMsg, "m \"5\"\n");
    auto lines = cap.lines();
    // A single line means that the alert was handed on; otherwise the failure line would stand
    // before it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::parse(lines[0])["alert_ticket"], false);
}

// Puts the bracketed time before the given pattern. The argument is itself a regular expression,
// so dots and brackets that are meant literally must be escaped by the caller.
std::string console_re(const std::string &frame_and_msg)
{
    return R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )" + frame_and_msg;
}

TEST(ConsoleLine, Frames)
{
    const hvlog::CallSite site{"/a/b/tool.go", 42};
    const hvlog::CallSite longname{"/a/abcdefghijklmno", 7};  // 15 characters
    // Ties a format to a chosen call site, so the expected file and line do not depend on where
    // this test stands.
    auto F = [](const char *t, hvlog::CallSite s) { return hvlog::Fmt(std::string_view(t), s); };
    auto sp = [](int n) { return std::string(n, ' '); };
    struct {
        const char *what;
        std::function<void()> log;
        // The spaces follow from the columns: the level is padded to seven, one space follows, and
        // the file name is set right in twelve. INFO with tool.go gives 3 + 1 + 5 = 9 spaces,
        // WARNING gives 0 + 1 + 5 = 6. A longer level such as ERROR:13 gets no padding of its own
        // and also ends up with 6. The name cut to twelve characters leaves INFO with 3 + 1 = 4.
        std::string want;  // regex after the time
    } cases[] = {
        {"info pads to seven", [&] { hvlog::Info(F("hi %d", site), 1); },
         "INFO" + sp(9) + R"(tool\.go:42 hi 1\n)"},
        {"warning", [&] { hvlog::Warn(F("w", site)); }, "WARNING" + sp(6) + R"(tool\.go:42 w\n)"},
        {"error with its number", [&] { hvlog::Error(13, F("denied", site)); },
         "ERROR:13" + sp(6) + R"(tool\.go:42 denied\n)"},
        {"error with an error text",
         [&] { hvlog::ErrorMsg(hverr::error::New("bad thing"), F("m", site)); },
         R"(ERROR\[bad thing\])" + sp(6) + R"(tool\.go:42 m\n)"},
        {"long file name cut to twelve", [&] { hvlog::Info(F("x", longname)); },
         "INFO" + sp(4) + R"(abcdefghijkl:7 x\n)"},
        {"message not escaped", [&] { hvlog::Info(F("a\"b\nc", site)); },
         "INFO" + sp(9) + "tool\\.go:42 a\"b\nc\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture cap(hvlog::SetOutputFd);
        c.log();
        // regex_match must cover the whole captured text, so extra output before or after the line
        // fails too.
        EXPECT_TRUE(std::regex_match(cap.text(), std::regex(console_re(c.want)))) << cap.text();
    }
}

TEST(ConsoleLine, CallSiteIsTheCaller)
{
    LogCapture cap(hvlog::SetOutputFd);
    int line = __LINE__ + 1;
    hvlog::Info("here");
    // The name of this source file has 13 characters and the console column takes twelve, so the
    // last "c" is cut off.
    EXPECT_NE(cap.text().find("hvlog_test.c:" + std::to_string(line) + " here"), std::string::npos)
        << cap.text();
}

TEST(ConsoleLineDeathTest, FatalEndsWithStatus255AfterItsLine)
{
    LogCapture cap(hvlog::SetOutputFd);
    // The statement runs in a child process, because it ends the program. The empty pattern
    // accepts whatever the child prints to stderr; its log line goes to the capture instead and is
    // checked below from the parent.
    EXPECT_EXIT(hvlog::Fatal("stopping %s", "now"), ::testing::ExitedWithCode(255), "");
    EXPECT_NE(cap.text().find("FATAL   "), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find(" stopping now\n"), std::string::npos) << cap.text();
}

TEST(Writer, PrintAddsOnlyAMissingLineFeed)
{
    LogCapture cap(hvlog::SetOutputFd);
    // The four methods and LogPrint share one rule seen in the result: "a" gains a line feed,
    // while "b\n" keeps its own and gets no second one.
    hvlog::hvgo_logger.Print("a");
    hvlog::hvgo_logger.Print("b\n");
    hvlog::hvgo_logger.Println("c");
    hvlog::hvgo_logger.Printf("%d-%s", 1, "d");
    hvlog::LogPrint("raw %s", "text");
    EXPECT_EQ(cap.text(), "a\nb\nc\n1-d\nraw text\n");
}

TEST(HttpRecord, OnlyAMessage)
{
    hvlog::HttpLogMessage m;
    // Of the three fields set here only this one reaches the record. Level and ASCTime are
    // replaced, and "yesterday" would not fit the time pattern.
    m.Message = "CFS-Request.";
    m.Level = "DEBUG";  // always written as INFO
    m.ASCTime = "yesterday";
    LogCapture cap(hvlog::SetOutputFd);
    int line = __LINE__ + 1;
    m.LogHttp();
    json j = parse_one(cap);
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"asctime", "level", "filename", "line",
                                                    "request", "request_method", "message"}));
    EXPECT_TRUE(std::regex_match(j["asctime"].get<std::string>(), kTime));
    EXPECT_EQ(j["level"], "INFO");
    EXPECT_EQ(j["filename"], "hvlog_test.cc");
    EXPECT_EQ(j["line"], line);
    // The request and its method are written even when empty, while the other unset fields are
    // left out.
    EXPECT_EQ(j["request"], "");
    EXPECT_EQ(j["request_method"], "");
    EXPECT_EQ(j["message"], "CFS-Request.");
}

TEST(HttpRecord, EveryFieldInItsOrder)
{
    // Sets a value for every key that the list below expects. Several keys differ from the member
    // names, for example EventType becomes "event_name", Uri "request" and Mid2HTime
    // "mid2handler_time", so a renamed member must not change the written key.
    hvlog::HttpLogMessage m;
    m.EventType = "e";
    m.CfsEventType = "c";
    m.ChunkNum = "1";
    m.UploadId = "u";
    m.Utxid = 9;
    m.Username = "n";
    m.TavikRequestId = "t";
    m.HovrelRequestId = "h";
    m.OrvaneRequestId = "o";
    m.EntryId = "ei";
    m.PrevEntryId = "pe";
    m.LastModified = "lm";
    m.LkToken = "0123456789abcdefghij";
    m.Appname = "app";
    m.Uri = "https://h/a?b=<c>&d";
    m.RequestMethod = "GET";
    m.SrcPath = "s";
    m.TargetPath = "tp";
    m.ClientId = "ci";
    m.DADeviceId = "dd";
    m.DriveId = "dr";
    m.ActionSource = "as";
    m.ClientIp = "ip";
    m.UserAgent = "ua";
    m.FileRange = "r";
    // Zero is a real value here and must be written; only a number that was never set is left out,
    // as the next test shows.
    m.Sregion = 0;
    m.Eregion = 5;
    m.Nregion = 6;
    m.Soffset = "so";
    m.Eoffset = "eo";
    m.DSyncId = "ds";
    m.ExpStatus = 200;
    m.Status = 201;
    m.RequestSize = 0;
    m.ResponseSize = 10;
    m.ResponseTime = 11;
    m.Mid2HTime = 12;
    m.TaskCount = 3;
    m.ErrorMsg = "em";
    m.Cksum = "ck";
    m.OrigSize = "os";
    // The token lies inside a nested object, so redaction has to reach into the request and not
    // only the record's own lock_token. The path beside it must stay readable.
    m.XlmRequest = json{{"path", "/p"}, {"lock_token", "abcdefghijklmnopqrstuvwxyz"}};
    m.LsProf = hvcontext::ListRespTime{};
    m.Message = "msg";
    LogCapture cap(hvlog::SetOutputFd);
    m.LogHttp();
    // The raw text is kept for the checks on escaping and secrets. Parsing would turn an escaped
    // "<" back into the plain character and hide the difference.
    const std::string text = cap.text();
    json j = parse_one(cap);
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"asctime",
                                                    "level",
                                                    "filename",
                                                    "line",
                                                    "event_name",
                                                    "cfs_event_name",
                                                    "chunk_num",
                                                    "upload_id",
                                                    "utxid",
                                                    "username",
                                                    "tavik_request_id",
                                                    "hovrel_request_id",
                                                    "orvane_request_id",
                                                    "entryid",
                                                    "prev_entryid",
                                                    "last_modified",
                                                    "lock_token",
                                                    "application",
                                                    "request",
                                                    "request_method",
                                                    "source_path",
                                                    "target_path",
                                                    "client_id",
                                                    "da_device_id",
                                                    "drive_id",
                                                    "client_action_source",
                                                    "client_ip_address",
                                                    "user_agent",
                                                    "client_range",
                                                    "start_region",
                                                    "end_region",
                                                    "total_region",
                                                    "start_offset",
                                                    "end_offset",
                                                    "diff_syncid",
                                                    "expected_http_status_code",
                                                    "http_status_code",
                                                    "request_size",
                                                    "response_size",
                                                    "response_time",
                                                    "mid2handler_time",
                                                    "running_tasks",
                                                    "error_msg",
                                                    "checksum",
                                                    "orig_size",
                                                    "xlm_request",
                                                    "list_prof",
                                                    "message"}));
    EXPECT_EQ(j["start_region"], 0);
    EXPECT_EQ(j["request_size"], 0);
    EXPECT_EQ(j["utxid"], 9);
    // No HTML escaping.
    EXPECT_NE(text.find("https://h/a?b=<c>&d"), std::string::npos) << text;
    // Secrets appear only as a short prefix.
    EXPECT_EQ(j["lock_token"], "0123...");
    // Searches the whole record, so the token may not appear through another field either.
    EXPECT_EQ(text.find("0123456789"), std::string::npos);
    EXPECT_EQ(j["xlm_request"]["lock_token"], "abcd...");
    EXPECT_EQ(j["xlm_request"]["path"], "/p");
    EXPECT_EQ(text.find("abcdefghijklmnop"), std::string::npos);
    // A default object still writes all 23 keys, with zero counts and times, so the size of the
    // list does not depend on which steps were measured.
    EXPECT_EQ(keys_of(j["list_prof"]).size(), 23u);
    EXPECT_EQ(keys_of(j["list_prof"])[0], "cached");
    EXPECT_EQ(j["list_prof"]["mv_indiff_cffl"], (json{{"count", 0}, {"usec", 0}}));
}

TEST(HttpRecord, AbsentReferencesAreLeftOutAndBadBytesReplaced)
{
    hvlog::HttpLogMessage m;
    // The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, the three bytes EF BF BD, so
    // the record stays valid JSON and the text around it survives.
    m.Message = std::string("bad \xFF byte");
    LogCapture cap(hvlog::SetOutputFd);
    // Passing a call site overrides the default, which is the place of the call as in the tests
    // above.
    m.LogHttp(hvlog::CallSite{"/x/caller.go", 3});
    json j = parse_one(cap);
    EXPECT_FALSE(j.contains("start_region"));
    EXPECT_FALSE(j.contains("request_size"));
    EXPECT_EQ(j["filename"], "caller.go");
    EXPECT_EQ(j["line"], 3);
    EXPECT_EQ(j["message"], "bad \xEF\xBF\xBD byte");
}

TEST(Redaction, ShortPrefixOnly)
{
    // The results fit a prefix of a quarter of the length, at most four characters. Three letters
    // give none, eight give two, and 26 would give six but stop at four. The last row has four
    // characters of two bytes each and keeps one whole character, never half of one. Empty input
    // stays empty, without dots.
    struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"abc", "..."},
        {"abcdefgh", "ab..."},
        {"abcdefghijklmnopqrstuvwxyz", "abcd..."},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9..."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hvlog::RedactSecret(c.in), c.out) << c.in;
}

}  // namespace
