#include "standins.h"

#include "hvlog/hvlog.h"

namespace hvrecover {

namespace {
hverr::error notBuilt(const char *name) { return hverr::Errorf("%s: not built yet", name); }
}  // namespace

hverr::Result<uint64_t> flushClog(bool) { return {0, notBuilt(__func__)}; }

hverr::Result<uint64_t> flushUlog(uint64_t, bool) { return {0, notBuilt(__func__)}; }

hverr::Result<FallbackWindow> setupFallbackWindow(bool) { return {{}, notBuilt(__func__)}; }

}  // namespace hvrecover
