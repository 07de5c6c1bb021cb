#include "standins.h"

#include "hvlog/hvlog.h"

namespace hvrecover {

namespace {
hverr::error notBuilt(const char *name) { return hverr::Errorf("%s: not built yet", name); }
}  // namespace

hverr::error walkFunc(const std::string &, LatestGid &) { return notBuilt(__func__); }

std::shared_ptr<tpool::ORVANEWorker> RecoveryThr(const hvrecinfo::HVRecoveryInfo &)
{
    return std::make_shared<tpool::FuncWorker>(
        [err = notBuilt(__func__)](tpool::ORVANEThreadPool &) { hvlog::Info("%s", err.Error()); });
}

hverr::Result<uint64_t> flushClog(bool) { return {0, notBuilt(__func__)}; }

hverr::Result<uint64_t> flushUlog(uint64_t, bool) { return {0, notBuilt(__func__)}; }

hverr::Result<FallbackWindow> setupFallbackWindow(bool) { return {{}, notBuilt(__func__)}; }

}  // namespace hvrecover
