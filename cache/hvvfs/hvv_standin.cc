// Recording stand-in of the share set-up.
#include "hvv_standin.h"

#include <cerrno>
#include <mutex>

namespace {

// Guards both variables below; each function here holds it throughout.
std::mutex mu;
hvv_standin::Share share;
std::vector<std::string> shares;

}  // namespace

int hv_smb_create_share(vfs_handle_t *vh, const char *share_path, cfs_id_t *rootid)
{
    std::lock_guard<std::mutex> g(mu);
    // Recorded before the result is consulted, so failed calls are listed too.
    shares.emplace_back(share_path);
    if (share.result == 0) {
        *rootid = share.rootid;
        vh->vfs_share_stat = share.stat;
    }
    return share.result;
}

namespace hvv_standin {

void set_share(const Share &s)
{
    std::lock_guard<std::mutex> g(mu);
    share = s;
}

std::vector<std::string> shares_created()
{
    std::lock_guard<std::mutex> g(mu);
    // Returns a copy made under the lock; later calls leave it unchanged.
    return shares;
}

void reset()
{
    std::lock_guard<std::mutex> g(mu);
    // Puts the answer back to ENOSYS, not 0.
    share = Share{};
    shares.clear();
}

}  // namespace hvv_standin
