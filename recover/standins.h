// Stand-ins for the steps of the recovery program that are still to come.
// Each answers the error "<name>: not built yet"; the issue that builds the
// step replaces its stand-in here:
//   the walks and their jobs: issue 25
#pragma once

#include <map>
#include <memory>
#include <string>

#include "hvauth.h"
#include "hverr/hverr.h"
#include "hvrecinfo.h"
#include "hvreplay.h"
#include "tpool/tpool.h"

namespace hvrecover {

// Issue 25.
using LatestGid = std::map<std::string, hvrecinfo::HVRecoveryInfo>;
hverr::error walkFunc(const std::string &area, LatestGid &latest);
std::shared_ptr<tpool::ORVANEWorker> RecoveryThr(const hvrecinfo::HVRecoveryInfo &rec);

}  // namespace hvrecover
