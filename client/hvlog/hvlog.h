// Logging of the cloud client and the recovery program.
//
// Every line goes to standard output through one shared writer, which makes
// each line a single write under its own lock, so lines of concurrent tasks
// never interleave. Three forms:
//   - record lines (LogInfo, LogWarn, LogError, LogErrorMsg, LogDebug, Alert):
//     one JSON object per line, every text JSON-escaped;
//   - console lines (Info, Warn, Error, ErrorMsg, Fatal): fixed-width text;
//   - HTTP records (HttpLogMessage::LogHttp, see http_log.h).
// Each line names the call site of the code that called the operation: the
// format argument captures it where it is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "hvfmt/hvfmt.h"
#include "ov_source_location.h"

namespace hvlog {

// A source position: the full path of the file and the line in it.
struct CallSite {
    std::string_view file;
    int line = 0;
    static CallSite From(const ov::source_location &loc)
    {
        return CallSite{loc.file_name(), (int)loc.line()};
    }
};

// A format text and the call site where it was written. Helpers that log on
// behalf of their own caller take a CallSite and pass Fmt(text, site).
struct Fmt {
    std::string_view text;
    CallSite site;
    Fmt(const char *t, ov::source_location loc = ov::source_location::current())
        : text(t), site(CallSite::From(loc))
    {}
    Fmt(const std::string &t, ov::source_location loc = ov::source_location::current())
        : text(t), site(CallSite::From(loc))
    {}
    Fmt(std::string_view t, CallSite s) : text(t), site(s) {}
};

inline constexpr int HVGO_ALERT_SEVERE = 1;
inline constexpr int HVGO_ALERT_HIGH = 2;
inline constexpr int HVGO_ALERT_MEDIUM = 3;
inline constexpr int HVGO_ALERT_LOW = 4;

struct HvgAlert {
    int level = 0;
    bool ticket = false;
    std::string reason;
};

// LogDebug writes only levels up to this; 1 at start.
extern std::atomic<int> hvgo_debug_level;

// The shared writer: appends a line feed when the text has none and writes
// each text in one write call, under its lock. A failed write is lost.
class ovLogger {
public:
    void Print(std::string_view text);
    void Println(std::string_view text);
    template <class... A>
    void Printf(std::string_view fmt, const A &...a)
    {
        Print(hvfmt::Sprintf(fmt, a...));
    }

private:
    std::mutex mu_;  // one line at a time
};
extern ovLogger hvgo_logger;

// Points the shared writer at another descriptor (standard output at start);
// returns the previous one. For tests and for programs that redirect.
int SetOutputFd(int fd);
int OutputFd();

// The log time form: 2024-03-05 14:07:09.042, local time.
std::string LogTime();
// The last element of a slash path.
std::string_view BaseName(std::string_view path);
// A short prefix of a secret, safe to log: at most a quarter of it and never
// more than 4 characters, then "..." (hvredact::Prefix).
std::string RedactSecret(std::string_view secret);

// Work that must be done however the process ends through the client's own
// ways out (Fatal, hvsys::HvExit, hvsys::HvPanic), which skip destructors
// and atexit handlers: the recovery program removes its staging folder here.
// One hook, set at start-up; it runs at most once, on whichever thread ends
// the process first. Null clears it.
void SetExitHook(void (*hook)());
// Runs the hook, if one is set and has not run yet.
void RunExitHook();

namespace detail {
// One record line. `has_msg` false leaves the "message" key out.
void logMsg(const CallSite &site, std::string_view level, int64_t errnum, const HvgAlert *alert,
            bool has_msg, const std::string &msg);
// One console line.
void logCli(const CallSite &site, std::string_view level, const std::string &msg);
[[noreturn]] void fatalExit();
}  // namespace detail

// ---- record lines ----

template <class... A>
void LogInfo(Fmt f, const A &...a)
{
    detail::logMsg(f.site, "INFO", 0, nullptr, !f.text.empty(), hvfmt::Sprintf(f.text, a...));
}

template <class... A>
void LogWarn(Fmt f, const A &...a)
{
    detail::logMsg(f.site, "WARNING", 0, nullptr, !f.text.empty(), hvfmt::Sprintf(f.text, a...));
}

// errnum 0 writes no "error" key.
template <class... A>
void LogError(int64_t errnum, Fmt f, const A &...a)
{
    detail::logMsg(f.site, "ERROR", errnum, nullptr, !f.text.empty(), hvfmt::Sprintf(f.text, a...));
}

// Message "[<error text>]. <message>", error number -1.
template <hvfmt::HasErrorText E, class... A>
void LogErrorMsg(const E &err, Fmt f, const A &...a)
{
    detail::logMsg(f.site, "ERROR", -1, nullptr, true,
                   hvfmt::Sprintf("[%s]. %s", err.Error(), hvfmt::Sprintf(f.text, a...)));
}

// Level text DEBUG-001 style; silent for levels above hvgo_debug_level.
template <class... A>
void LogDebug(int level, Fmt f, const A &...a)
{
    if (level > hvgo_debug_level.load(std::memory_order_relaxed))
        return;
    detail::logMsg(f.site, hvfmt::Sprintf("%s-%03d", "DEBUG", level), 0, nullptr, !f.text.empty(),
                   hvfmt::Sprintf(f.text, a...));
}

// An ALERT record line; the alert is also handed to hvalert::SendAlert, and a
// failed hand-off is logged (before this line) as "Failed to send alert.".
template <class... A>
void Alert(std::string reason, int level, bool ticket, Fmt f, const A &...a)
{
    HvgAlert al{level, ticket, std::move(reason)};
    detail::logMsg(f.site, "ALERT", 0, &al, !f.text.empty(), hvfmt::Sprintf(f.text, a...));
}

// ---- console lines ----

template <class... A>
void Info(Fmt f, const A &...a)
{
    detail::logCli(f.site, "INFO", hvfmt::Sprintf(f.text, a...));
}

template <class... A>
void Warn(Fmt f, const A &...a)
{
    detail::logCli(f.site, "WARNING", hvfmt::Sprintf(f.text, a...));
}

// Level text "ERROR:<errnum>".
template <class... A>
void Error(int64_t errnum, Fmt f, const A &...a)
{
    detail::logCli(f.site, hvfmt::Sprintf("ERROR:%d", errnum), hvfmt::Sprintf(f.text, a...));
}

// Level text "ERROR[<error text>]".
template <hvfmt::HasErrorText E, class... A>
void ErrorMsg(const E &err, Fmt f, const A &...a)
{
    detail::logCli(f.site, hvfmt::Sprintf("ERROR[%s]", err.Error()), hvfmt::Sprintf(f.text, a...));
}

// Writes the console line, flushes standard output to the device and ends the
// process with status 255 at once (no clean-up runs).
template <class... A>
[[noreturn]] void Fatal(Fmt f, const A &...a)
{
    detail::logCli(f.site, "FATAL", hvfmt::Sprintf(f.text, a...));
    detail::fatalExit();
}

// A caller-formatted text, written as it is.
template <class... A>
void LogPrint(std::string_view fmt, const A &...a)
{
    hvgo_logger.Print(hvfmt::Sprintf(fmt, a...));
}

}  // namespace hvlog
