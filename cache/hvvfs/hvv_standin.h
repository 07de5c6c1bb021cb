// Stand-ins for what the message server calls in subsystems that are not
// built yet. Each records its calls so that tests can see what the server
// asked for, and claims no work it did not do.
//
//  - hv_smb_create_share: replaced by the POSIX namespace work
//    (cache/posix/).
#pragma once

#include <cerrno>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "hv_id.h"
#include "hvv_server.h"

namespace hvv_standin {
void reset();
}  // namespace hvv_standin

// Share set-up of CONNECT, replaced by the POSIX namespace work
// (cache/posix/): answers what a test set, ENOSYS unless set; on 0 it copies
// the test's root id and stat record.
int hv_smb_create_share(vfs_handle_t *vh, const char *share_path, cfs_id_t *rootid);

namespace hvv_standin {
struct Share {
    int result = ENOSYS;
    cfs_id_t rootid{};
    ov_statx_t stat{};
};
void set_share(const Share &s);
std::vector<std::string> shares_created();
}  // namespace hvv_standin
