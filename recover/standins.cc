/*
 * Makes the walk return, and a queued job log, an error naming the function called.
 */
#include "standins.h"

#include "hvlog/hvlog.h"

namespace hvrecover {

namespace {
hverr::error notBuilt(const char *name) { return hverr::Errorf("%s: not built yet", name); }
}  // namespace

hverr::error walkFunc(const std::string &, LatestGid &) { return notBuilt(__func__); }

std::shared_ptr<tpool::ORVANEWorker> RecoveryThr(const hvrecinfo::HVRecoveryInfo &)
{
    // The capture is initialized outside the lambda's body, so __func__ is RecoveryThr here, not
    // operator().
    return std::make_shared<tpool::FuncWorker>(
        [err = notBuilt(__func__)](tpool::ORVANEThreadPool &) { hvlog::Info("%s", err.Error()); });
}

}  // namespace hvrecover
