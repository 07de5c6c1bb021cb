// The process-wide logger.
//
// Every line is written by the thread that logs it; there is no lock, queue or
// background thread. With a prefix callback installed (the engine installs its
// own) a line is one JSON object; otherwise it is a plain line whose frame
// depends on the level. A FATAL line is flushed and then ends the process.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "ov_types.h"

enum ov_log_level {
    OV_LOG_INFO = 0,
    OV_LOG_WARNING = 1,
    OV_LOG_ERROR = 2,
    OV_LOG_FATAL = 3,
    OV_LOG_DEBUG = 4,
    OV_LOG_STAMP = 5,  // timestamp and message only
    OV_LOG_RAW = 6,    // message only: dump printers write tables with it
    OV_LOG_PROF = 7,
    OV_LOG_TODO = 8,
    OV_LOG_ALERT = 9,
};

extern const char *const ov_msg_type[10];

typedef struct ov_alert {
    const char *al_reason;
    ov_s32 al_level;
    bool al_ticket;
} ov_alert_t;

// Returns the prefix text of a JSON-style line; the callback's side owns it and
// the logger only reads it while it writes the line.
typedef const char *(*ov_logfunc_t)(const char *file, const char *level, ov_u64 line, ov_u64 errnum,
                                    const ov_alert_t *alert);

extern FILE *ov_logfp;
extern ov_logfunc_t ov_logfunc;
extern ov_s32 ov_debug;

void ov_init_logging(const char *logger_name, const char *logfile, ov_logfunc_t logfunc,
                     const char *mode);
int ov_deinit_logging(FILE *stream);
int ov_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int ov_vlog(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));
int ov_log_msg(ov_u64 line, const char *file, int level, ov_u64 errnum, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void ov_log_prefix(FILE *stream, int level, ov_u64 line, const char *file, ov_u64 errnum);
void ov_log_timestamp(FILE *stream);
void ov_log_flush(void);
void ov_log_backtrace(void);

// The one call form behind the macros below. The DEBUG gate is in the macro,
// so a message below the verbosity is never formatted.
void ov_log_call(const char *func, const char *file, ov_u64 line, int level, ov_u64 errnum,
                 const ov_alert_t *alert, const char *fmt, ...)
    __attribute__((format(printf, 7, 8)));
void ov_vlog_call(const char *func, const char *file, ov_u64 line, int level, ov_u64 errnum,
                  const ov_alert_t *alert, const char *fmt, va_list ap)
    __attribute__((format(printf, 7, 0)));

[[noreturn]] void ov_fatal_abort(const char *func, const char *file, ov_u64 line);
[[noreturn]] void ov_assert_fail(const char *cond, const char *func, const char *file, ov_u64 line);

#define OV_LOG_AT(level, errnum, alert, fmt, ...)                                                  \
    ov_log_call(__func__, __FILE_NAME__, __LINE__, (level), (ov_u64)(errnum), (alert),             \
                fmt __VA_OPT__(, ) __VA_ARGS__)

#define OV_INFO(fmt, ...) OV_LOG_AT(OV_LOG_INFO, 0, nullptr, fmt __VA_OPT__(, ) __VA_ARGS__)
#define OV_WARN(fmt, ...) OV_LOG_AT(OV_LOG_WARNING, 0, nullptr, fmt __VA_OPT__(, ) __VA_ARGS__)
#define OV_ERROR(err, fmt, ...)                                                                    \
    OV_LOG_AT(OV_LOG_ERROR, err, nullptr, fmt __VA_OPT__(, ) __VA_ARGS__)
#define OV_PROF(fmt, ...) OV_LOG_AT(OV_LOG_PROF, 0, nullptr, fmt __VA_OPT__(, ) __VA_ARGS__)
#define OV_TODO(err, fmt, ...) OV_LOG_AT(OV_LOG_TODO, err, nullptr, fmt __VA_OPT__(, ) __VA_ARGS__)
#define OV_ALERT(alert, fmt, ...) OV_LOG_AT(OV_LOG_ALERT, 0, alert, fmt __VA_OPT__(, ) __VA_ARGS__)
#define OV_RAW(fmt, ...) OV_LOG_AT(OV_LOG_RAW, 0, nullptr, fmt __VA_OPT__(, ) __VA_ARGS__)
#define OV_STAMP(fmt, ...) OV_LOG_AT(OV_LOG_STAMP, 0, nullptr, fmt __VA_OPT__(, ) __VA_ARGS__)
#define OV_FATAL(err, fmt, ...)                                                                    \
    do {                                                                                           \
        OV_LOG_AT(OV_LOG_FATAL, err, nullptr, fmt __VA_OPT__(, ) __VA_ARGS__);                     \
        ov_fatal_abort(__func__, __FILE_NAME__, __LINE__);                                         \
    } while (0)
#define OV_DEBUG(verbosity, fmt, ...)                                                              \
    do {                                                                                           \
        if (ov_debug > (verbosity))                                                                \
            OV_LOG_AT(OV_LOG_DEBUG, 0, nullptr, fmt __VA_OPT__(, ) __VA_ARGS__);                   \
    } while (0)

// A false invariant flushes the log first, so the lines that led to it are on
// disk, tests the condition once more and only then aborts.
#define OV_ASSERT(cond)                                                                            \
    do {                                                                                           \
        if (__builtin_expect(!(cond), 0)) {                                                        \
            ov_log_flush();                                                                        \
            if (!(cond))                                                                           \
                ov_assert_fail(#cond, __func__, __FILE_NAME__, __LINE__);                          \
        }                                                                                          \
    } while (0)
