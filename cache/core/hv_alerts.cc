#include "hv_alerts.h"

#include <cstdarg>
#include <cstdio>

#include "hv_host.h"

void hv_post_alerts(const char *reason, int /*err*/, const char *level, int line, const char *file,
                    const char *fmt, ...)
{
    char msg[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    // The host is told no error number: an alert stands by its text.
    hv_host.HvPostAlert_C(reason, 0, level, line, file, msg);
}
