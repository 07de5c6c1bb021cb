// Alerts raised by the engine, handed to the host's alert sink.
#pragma once

void hv_post_alerts(const char *reason, int err, const char *level, int line, const char *file,
                    const char *fmt, ...) __attribute__((format(printf, 6, 7)));
