// Recording stand-ins of the POSIX close and the share set-up.
#include "hvv_standin.h"

#include <cerrno>
#include <mutex>

namespace {

std::mutex mu;
std::vector<hvv_standin::Close> closes_made;
std::function<int(const hvv_standin::Close &)> close_result;
hvv_standin::Share share;
std::vector<std::string> shares;

}  // namespace

int hv_posix_close(vfs_handle_t *vh, const cfs_id_t *id, const cfs_id_t * /*eid*/,
                   const cfs_id_t * /*pveid*/, const cfs_id_t * /*pfid*/, int isdir,
                   ov_s32 fsostate, ov_s32 pfsostate, ov_u64 fsoseqno, ov_u32 flags,
                   ov_u32 in_hvflags, const cfs_id_t * /*drvid*/, const char *procname,
                   const char *omsgid)
{
    hvv_standin::Close c{vh,
                         *id,
                         isdir,
                         fsostate,
                         pfsostate,
                         fsoseqno,
                         flags,
                         in_hvflags,
                         procname ? procname : "",
                         omsgid ? omsgid : ""};
    std::lock_guard<std::mutex> g(mu);
    closes_made.push_back(c);
    return close_result ? close_result(c) : ENOSYS;
}

int hv_smb_create_share(vfs_handle_t *vh, const char *share_path, cfs_id_t *rootid)
{
    std::lock_guard<std::mutex> g(mu);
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
    return shares;
}

std::vector<Close> closes()
{
    std::lock_guard<std::mutex> g(mu);
    return closes_made;
}

void set_close_result(std::function<int(const Close &)> fn)
{
    std::lock_guard<std::mutex> g(mu);
    close_result = std::move(fn);
}

void reset()
{
    std::lock_guard<std::mutex> g(mu);
    closes_made.clear();
    close_result = nullptr;
    share = Share{};
    shares.clear();
}

}  // namespace hvv_standin
