// The test host's cloud file lock: HvSmbGfLockFile and HvSmbGfUnLockFile ask
// the cloud test server's lock routes (tests/cloudsrv/lock_routes.cc)
// through the client's request engine, one attempt each, and
// HvSmbGetCanonPaths_C answers the path as given with its lower-cased form
// as the canonical one.
#pragma once

#include <string>

#include "hv_testhost.h"
#include "hvtype/hvtype.h"

namespace hvtest {

// Results of the lock callbacks: 0 when the server answered 200, ENOENT (2)
// for 404, the errno of the service's error code (EBUSY for "FileLocked"),
// ECONNRESET when the connection was reset or closed before an answer, EIO
// for any other answer.
void UseCloudLocks(TestHost &host, const std::string &base_url);

// That mapping from one answer of the server's lock routes to an errno,
// shared by every lock callback of the test host.
int lock_answer_errno(const hvtype::CFSResponse &resp);

}  // namespace hvtest
