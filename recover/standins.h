// Stand-ins for the steps of the recovery program that are still to come.
// Each answers the error "<name>: not built yet"; the issue that builds the
// step replaces its stand-in here:
//   the walks and their jobs, the flushes and the fallback window: issue 25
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
hverr::Result<uint64_t> flushClog(bool fallback);
hverr::Result<uint64_t> flushUlog(uint64_t lastId, bool fallback);
// The fallback window set-up; `walk` tells whether a new window was made,
// `finished` whether the stored one is done.
struct FallbackWindow {
    bool walk = false;
    bool finished = false;
};
hverr::Result<FallbackWindow> setupFallbackWindow(bool reset);

}  // namespace hvrecover
