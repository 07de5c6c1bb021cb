// The test host's cross-client lock manager: HvXlmOpenLock, HvXlmOpenUnlock,
// HvXlmAppLock, HvXlmAppUnlock and HvXlmExtend ask the cloud test server's
// XLM routes (tests/cloudsrv/xlm_routes.cc) through the client's request
// engine, one attempt each; HvXlmLocalLock, which concerns files the cloud
// does not have, is recorded here and answers 0.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "hv_testhost.h"

namespace hvtest {

// Results: 0 when the server answered 200 (and, for the lock calls, a
// reply that names the lock), ENOENT (2) for 404, the errno of the
// service's error code (EBUSY for "FileLocked"), ECONNRESET when the
// connection was reset or closed before an answer, EIO otherwise.
void UseCloudXlm(TestHost &host, const std::string &base_url);

// The local locks asked for since UseCloudXlm: (path, lifetime) each.
std::vector<std::pair<std::string, int>> XlmLocalLocks();

}  // namespace hvtest
