// Recording stand-in of the POSIX close.
#include "hvv_standin.h"

#include <cerrno>
#include <mutex>

namespace {

std::mutex mu;
std::vector<hvv_standin::Close> closes_made;
std::function<int(const hvv_standin::Close &)> close_result;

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

namespace hvv_standin {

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
}

}  // namespace hvv_standin
