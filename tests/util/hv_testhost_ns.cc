/*
 * Classifies temporary names by prefix or suffix, and collects posted alerts in a mutex-guarded
 * list until a test takes them.
 */
#include "hv_testhost_ns.h"

#include <cstring>
#include <mutex>

namespace hvtest {

namespace {

std::mutex g_mu;
std::vector<PostedAlert> g_alerts;

bool ends_with(const char *s, const char *tail)
{
    size_t n = strlen(s), t = strlen(tail);
    // The length test comes first, or s + n - t could point before the start of a short name.
    return n >= t && strcmp(s + n - t, tail) == 0;
}

}  // namespace

void use_ns_answers(TestHost &host)
{
    host->HvIsAllowedTmpFileBasenm_C = [](const char *name) {
        return name != nullptr && (strncmp(name, "~$", 2) == 0 || ends_with(name, ".tmp"));
    };
    host->HvPostAlert_C = [](const char *reason, int num, const char *level, int, const char *,
                             const char *msg) {
        std::lock_guard<std::mutex> g(g_mu);
        g_alerts.push_back({reason ? reason : "", level ? level : "", msg ? msg : "", num});
    };
}

std::vector<PostedAlert> TakeAlerts()
{
    std::lock_guard<std::mutex> g(g_mu);
    // Moving the vector out leaves it empty, so the next call returns only alerts posted since.
    return std::move(g_alerts);
}

}  // namespace hvtest
