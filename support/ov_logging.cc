/*
 * Turns each log call into one formatted message and writes it to the log stream, which is stdout
 * until ov_init_logging sets ov_logfp. ov_log_call passes its arguments to ov_vlog_call, which
 * picks one of two routes. With a callback installed, and for any level but RAW, it builds a JSON
 * object and prints it through ov_log; otherwise ov_log_msg writes a prefix chosen by level and
 * then the text. Both routes end the process after a FATAL message. The stream, callback and
 * verbosity are plain globals shared by all callers.
 */
#include "ov_logging_common.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>

#include "ov_json.h"

// Indexed by ov_log_level, so the order must follow that enum.
const char *const ov_msg_type[10] = {"INFO", "WARNING", "ERROR", "FATAL", "DEBUG",
                                     "",     "",        "PROF",  "TODO",  "ALERT"};

FILE *ov_logfp = nullptr;
ov_logfunc_t ov_logfunc = nullptr;
ov_s32 ov_debug = 1;

static FILE *log_stream() { return ov_logfp ? ov_logfp : stdout; }

// The first call wins: once ov_logfp is set, a later call returns before changing even the
// callback. A file that cannot be opened falls back to stdout.
void ov_init_logging(const char * /*logger_name*/, const char *logfile, ov_logfunc_t logfunc,
                     const char *mode)
{
    if (ov_logfp)
        return;
    FILE *fp = nullptr;
    if (logfile)
        fp = fopen(logfile, mode ? mode : "a");
    if (!fp)
        fp = stdout;
    if (logfunc)
        ov_logfunc = logfunc;
    // setvbuf with a null buffer lets the C library own a 4 KiB buffer.
    setvbuf(fp, nullptr, _IOLBF, 4096);
    ov_logfp = fp;
}

int ov_deinit_logging(FILE *stream)
{
    OV_ASSERT(stream == ov_logfp);
    int rc = fclose(stream);
    // Cleared so that a later ov_init_logging can open a new log; ov_logfunc stays installed.
    ov_logfp = nullptr;
    return rc;
}

int ov_vlog(const char *fmt, va_list ap) { return vfprintf(log_stream(), fmt, ap); }

int ov_log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = ov_vlog(fmt, ap);
    va_end(ap);
    return n;
}

void ov_log_flush(void)
{
    if (ov_logfp)
        fflush(ov_logfp);
    else
        fflush(nullptr);
}

void ov_log_timestamp(FILE *stream)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char date[32];
    strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &tm);
    // Nanoseconds are cut to whole milliseconds, so 7250000 prints as 007. The last field repeats
    // the year, as tm_year counts from 1900.
    fprintf(stream, "[%s.%03ld %04d] ", date, ts.tv_nsec / 1000000, tm.tm_year + 1900);
}

void ov_log_prefix(FILE *stream, int level, ov_u64 line, const char *file, ov_u64 errnum)
{
    if (level == OV_LOG_RAW)
        return;
    ov_log_timestamp(stream);
    // File names are cut or padded to 12 characters: ov_logging.cc prints as ov_logging.c. An
    // ERROR with errnum 22 starts ERR:022. DEBUG shows the current ov_debug, not the verbosity of
    // the message. ALERT takes the default branch and prints no level name.
    switch (level) {
    case OV_LOG_INFO:
    case OV_LOG_WARNING:
    case OV_LOG_PROF:
        fprintf(stream, "%-7.7s %12.12s:%llu ", ov_msg_type[level], file, (unsigned long long)line);
        break;
    case OV_LOG_ERROR:
        fprintf(stream, "%.3s:%03llu %12.12s:%llu ", ov_msg_type[level], (unsigned long long)errnum,
                file, (unsigned long long)line);
        break;
    case OV_LOG_FATAL:
    case OV_LOG_TODO:
        fprintf(stream, "%-7.7s %llu:%12.12s:%llu ", ov_msg_type[level], (unsigned long long)errnum,
                file, (unsigned long long)line);
        break;
    case OV_LOG_DEBUG:
        fprintf(stream, "%.4s-%02d %12.12s:%llu ", ov_msg_type[level], ov_debug, file,
                (unsigned long long)line);
        break;
    case OV_LOG_STAMP: break;
    default: fprintf(stream, "%12.12s:%llu ", file, (unsigned long long)line); break;
    }
}

[[noreturn]] void ov_fatal_abort(const char *func, const char *file, ov_u64 line)
{
    // Flushed first because abort need not write out stdio buffers.
    ov_log_flush();
    fprintf(stderr, "fatal error in %s at %s:%llu, aborting\n", func ? func : "?", file,
            (unsigned long long)line);
    fflush(stderr);
    abort();
}

[[noreturn]] void ov_assert_fail(const char *cond, const char *func, const char *file, ov_u64 line)
{
    fprintf(stderr, "Assertion failed: (%s), function %s, file %s, line %llu.\n", cond, func, file,
            (unsigned long long)line);
    fflush(stderr);
    abort();
}

static int ov_vlog_msg(ov_u64 line, const char *file, int level, ov_u64 errnum, const char *fmt,
                       va_list ap)
{
    FILE *fp = log_stream();
    ov_log_prefix(fp, level, line, file, errnum);
    int n = vfprintf(fp, fmt, ap);
    if (level == OV_LOG_FATAL)
        ov_fatal_abort(nullptr, file, line);
    return n;
}

int ov_log_msg(ov_u64 line, const char *file, int level, ov_u64 errnum, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = ov_vlog_msg(line, file, level, errnum, fmt, ap);
    va_end(ap);
    return n;
}

// Formats into a stack buffer, falling back to the heap for long messages.
static std::string vformat(const char *fmt, va_list ap)
{
    char small[1024];
    va_list ap2;
    // vsnprintf consumes its argument list, so the first pass uses a copy and leaves ap intact for
    // the second.
    va_copy(ap2, ap);
    int n = vsnprintf(small, sizeof(small), fmt, ap2);
    va_end(ap2);
    if (n < 0)
        return std::string();
    if ((size_t)n < sizeof(small))
        return std::string(small, n);
    // One extra byte holds the terminator: a 1024-character message misses the stack buffer, gets
    // 1025 bytes here and is resized back to 1024.
    std::string s((size_t)n + 1, '\0');
    vsnprintf(s.data(), s.size(), fmt, ap);
    s.resize(n);
    return s;
}

void ov_vlog_call(const char *func, const char *file, ov_u64 line, int level, ov_u64 errnum,
                  const ov_alert_t *alert, const char *fmt, va_list ap)
{
    if (ov_logfunc && level != OV_LOG_RAW) {
        const char *lvl = (level >= 0 && level < 10) ? ov_msg_type[level] : "";
        const char *prefix = ov_logfunc(file, lvl, line, errnum, alert);
        std::string out = "{";
        // The prefix must end where the message's string value begins: "line":7,"msg": with the
        // text hi gives {"line":7,"msg":"hi"}.
        out += prefix ? prefix : "";
        out += '"';
        ov_json_escape_append(out, vformat(fmt, ap));
        out += "\"}\n";
        ov_log("%s", out.c_str());
        // This route bypasses ov_vlog_msg, so it must end the process itself.
        if (level == OV_LOG_FATAL)
            ov_fatal_abort(func, file, line);
        return;
    }
    // The plain form carries the same words; the message format gains the
    // newline. Raw output is written exactly as given: printers build
    // multi-line tables from pieces.
    std::string msg = vformat(fmt, ap);
    if (level != OV_LOG_RAW)
        msg += '\n';
    // The text is already formatted; passing it through %s keeps a percent sign in it from being
    // read as a conversion. The alert is dropped here, as only the callback receives it.
    ov_log_msg(line, file, level, errnum, "%s", msg.c_str());
}

void ov_log_call(const char *func, const char *file, ov_u64 line, int level, ov_u64 errnum,
                 const ov_alert_t *alert, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ov_vlog_call(func, file, line, level, errnum, alert, fmt, ap);
    va_end(ap);
}

void ov_log_backtrace(void) { OV_WARN("print_stack_trace UNIMPLEMENTED"); }
