// The test host's file rename: the engine's HvPushRenameFileByIdCFS_C
// carried to the project's cloud test server as a move by id.
#pragma once

#include <string>

namespace hvtest {

// Installs HvPushRenameFileByIdCFS_C against the server at `base_url`: one
// request slot per request, the destination parent the cloud reports and,
// when the cloud kept the file under another name, that name (4098). A
// move already made is answered like a new one. The folder rename is
// use_cloud_push's (hv_testhost_push.h).
void use_cloud_rename(const std::string &base_url);

}  // namespace hvtest
