/*
 * Formats record lines and console lines and sends both through one locked writer to a descriptor
 * that can be swapped while the program runs. Record lines are assembled by hand as JSON text,
 * with the texts escaped on the way in. An alert is handed on while its line is still being built.
 * The exit hook sits in an atomic slot that is emptied as it is read, which is what limits it to
 * one run.
 */
#include "hvlog/hvlog.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "hvalert/hvalert.h"
#include "hvclock/hvclock.h"
#include "hvplatformsettings/hvplatformsettings.h"
#include "hvredact/hvredact.h"
#include "ov_json.h"

namespace hvlog {

std::atomic<int> hvgo_debug_level{1};
ovLogger hvgo_logger;

namespace {

// Print loads this once per line, so a swap during printing never splits a line between two
// descriptors.
std::atomic<int> out_fd{STDOUT_FILENO};

// Carries on after a partial write: if 60 of 100 bytes go out, the next call starts at byte 60
// with 40 left.
void write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            // A signal came before any byte was written, so the same range is tried again.
            if (errno == EINTR)
                continue;
            return;  // lost, as the writer promises
        }
        p += w;
        n -= (size_t)w;
    }
}

}  // namespace

int SetOutputFd(int fd) { return out_fd.exchange(fd); }

namespace {
std::atomic<void (*)()> exit_hook{nullptr};
}

void SetExitHook(void (*hook)()) { exit_hook.store(hook); }

void RunExitHook()
{
    // The exchange gives the hook to one caller only. A hook that itself reaches an exit path
    // finds null here and does not start again.
    if (void (*hook)() = exit_hook.exchange(nullptr))
        hook();
}
int OutputFd() { return out_fd.load(); }

void ovLogger::Print(std::string_view text)
{
    // The line is completed before the lock is taken, so the lock covers little more than the
    // write. An empty text becomes a bare line feed.
    std::string line(text);
    if (line.empty() || line.back() != '\n')
        line += '\n';
    std::lock_guard lk(mu_);
    write_all(out_fd.load(), line.data(), line.size());
}

void ovLogger::Println(std::string_view text)
{
    std::string line(text);
    // Added even if the text already ends in one, unlike in Print, so such a text is followed by
    // an empty line.
    line += '\n';
    Print(line);
}

std::string LogTime()
{
    // The client's clock, so that a test's clock also stamps its lines.
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(hvclock::Now().time_since_epoch())
            .count();
    struct timespec ts;
    // 1709647629042000000 ns splits into 1709647629 s and 42000000 ns, and the latter prints as
    // ".042".
    ts.tv_sec = (time_t)(ns / 1000000000);
    ts.tv_nsec = (long)(ns % 1000000000);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char buf[96];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d.%03ld", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000);
    return buf;
}

std::string_view BaseName(std::string_view path)
{
    // "a/b.cc" gives "b.cc", and a path ending in a slash gives an empty name. The result points
    // into `path` and must not outlive it.
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string RedactSecret(std::string_view secret) { return hvredact::Prefix(secret); }

namespace detail {

void logMsg(const CallSite &site, std::string_view level, int64_t errnum, const HvgAlert *alert,
            bool has_msg, const std::string &msg)
{
    std::string line = "{\"asctime\":\"";
    ov_json_escape_append(line, LogTime());
    line += "\", \"level\":\"";
    ov_json_escape_append(line, level);
    line += "\", \"filename\":\"";
    ov_json_escape_append(line, BaseName(site.file));
    line += "\", \"line\":";
    line += std::to_string(site.line);
    if (errnum != 0) {
        line += ", \"error\":\"";
        // The number is written as a JSON string, as is the alert level below, while "line" and
        // "alert_ticket" are bare values.
        line += std::to_string(errnum);
        line += '"';
    }
    if (alert) {
        line += ", \"alert_reason\":\"";
        ov_json_escape_append(line, alert->reason);
        line += "\", \"alert_level\":\"";
        line += std::to_string(alert->level);
        line += "\", \"alert_ticket\":";
        line += alert->ticket ? "true" : "false";
        if (hvplatformsettings::USE_HVDA_ACTION_SOURCE) {
            std::string file(site.file);
            hverr::error err =
                hvalert::SendAlert(alert->reason, hvfmt::Sprintf("%s:%d", file, site.line), file,
                                   std::string(level), site.line, (int)errnum, msg);
            // LogErrorMsg passes no alert, so a failed hand-off cannot set off another one.
            if (err)
                LogErrorMsg(err, Fmt(std::string_view("Failed to send alert."), site));
        }
    }
    // Callers set this from the format text, not from the result: "%s" with an empty argument
    // still writes an empty "message".
    if (has_msg) {
        line += ", \"message\":\"";
        ov_json_escape_append(line, msg);
        line += '"';
    }
    line += '}';
    hvgo_logger.Println(line);
}

void logCli(const CallSite &site, std::string_view level, const std::string &msg)
{
    // The file name is padded and cut to 12 characters: "http_log.cc" gets one leading space,
    // "hvplatformsettings.h" becomes "hvplatformse".
    hvgo_logger.Printf("[%s] %-7s %12.12s:%d %s", LogTime(), level, BaseName(site.file), site.line,
                       msg);
}

[[noreturn]] void fatalExit()
{
    RunExitHook();
    fflush(stdout);
    fsync(out_fd.load());  // to the device; fails harmlessly on pipes and terminals
    _exit(255);
}

}  // namespace detail
}  // namespace hvlog
