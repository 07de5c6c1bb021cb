// Helpers of the start-up jobs of the SMB work.
#include <cstdio>
#include <cstring>

#include "hv_apictx.h"
#include "hv_smbgen_int.h"
#include "ov_sys.h"

namespace hv_smbgen_detail {

namespace {
// Deleted and orphaned folders are accepted, so that a caller can tell a parent that is gone from
// one that is not cached.
constexpr int kLookup = HV_LK_DELETED | HV_LK_ORPHANED;
// The user name the context borrows must outlive the record it came from.
thread_local char t_user[HV_RCVRY_USERNM_LEN];
}  // namespace

hv_fbuf_t *parent_of(const hv_rcvry_xattr_t *x)
{
    hv_fbuf_t *fb = hv_getfb_byfid(&x->rcvry_pfid, 1, nullptr, kLookup, __FILE_NAME__, __LINE__);
    // The inode lookup is tried only for state 1; with another state a miss by id is final.
    if (!fb && x->rcvry_pfstate == 1)
        fb = hv_getfb_byinode(hv_id2ino(&x->rcvry_pfid), nullptr, kLookup, __FILE_NAME__, __LINE__);
    return fb;
}

bool orphaned(hv_fbuf_t *fb)
{
    return ((fb->fb_flags.load() | fb->fb_hflags) & HV_FB_ORPHANED) != 0;
}

bool gone(hv_fbuf_t *fb)
{
    return ((fb->fb_flags.load() | fb->fb_hflags) &
            (HV_FB_ORPHANED | HV_FB_USER_DELETED | HV_FB_PURGATORY)) != 0;
}

void set_call_ctx(const hv_rcvry_xattr_t *x)
{
    hv_api_ctx_t *ctx = hv_api_gctx;
    if (!ctx)
        return;
    // The context keeps just the pointer, so the name is copied to storage that lives as long as
    // the thread. The next call on the thread overwrites it.
    snprintf(t_user, sizeof(t_user), "%s", x->rcvry_usernm);
    ctx->ctx_vfs.vfsct_uid = x->rcvry_uid;
    ctx->ctx_vfs.vfsct_user = t_user;
    ov_uuid_t u;
    ov_uuid_generate(u);
    cfs_id_t id;
    // The uuid's bytes are put into an id only to get their text form.
    memcpy(id.id, u, sizeof(id.id));
    char text[HV_UUID_STRLEN + 1];
    snprintf(ctx->ctx_vfs.vfsct_reqid, sizeof(ctx->ctx_vfs.vfsct_reqid), "%s#%s", "SMB",
             hv_cfs_id_tostr(&id, text));
}

}  // namespace hv_smbgen_detail
