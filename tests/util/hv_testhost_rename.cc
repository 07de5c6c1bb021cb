/*
 * Carries the engine's file rename to the cloud test server as a move by id. use_cloud_rename
 * stores the server's URL and installs rename_file, which sends the request, classifies and
 * records the answer through the push helpers, and fills the new parent and name only on success.
 */
#include "hv_testhost_rename.h"

#include <cstring>
#include <mutex>

#include "cfsapi/fsops.h"
#include "hv_host.h"
#include "hv_testhost_push.h"

namespace hvtest {

namespace {

std::mutex g_mu;
std::string g_url;

std::string id_text(const cfs_id_t *id)
{
    char t[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(id, t);
    return t;
}

std::string last_name(const std::string &path)
{
    // A path without a slash is its own last name; one that ends in a slash gives an empty name.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void rename_file(struct hv_api_ctx *ctx, struct hv_opinfo *oi, struct hv_rfop *rf,
                 struct hv_dan_params * /*danp*/)
{
    hvtype::CFSRequest req;
    {
        std::lock_guard<std::mutex> g(g_mu);
        // The lock covers only the reading of the URL, not the request that follows.
        req.FillRequest(g_url, "", "tok-testhost", "device-testhost", "testhost-");
    }
    req.HvAPIName = "move:fs:id";
    req.HvUserName =
        std::string(oi->opi_username, strnlen(oi->opi_username, sizeof(oi->opi_username)));
    req.HvAppName = std::string(oi->opi_appname, strnlen(oi->opi_appname, sizeof(oi->opi_appname)));
    std::string pfid;
    hvtype::CFSResponse r =
        cfsapi::CFSMoveFile(req, id_text(&rf->rfi_pfid), id_text(&rf->rfi_gid), rf->rfi_dst, &pfid);
    const auto *a = r.Response<hvtype::CFSRenameFileResponse>();
    const std::string given = a ? last_name(a->Path) : std::string();
    // The cloud's path is compared by last name only, so a different folder part does not count as
    // a rename.
    const bool renamed = !given.empty() && given != last_name(rf->rfi_dst);
    const ov_u32 rc = push_rcode(r, renamed);
    record_request(ctx, r, rc);
    // The slot is already recorded here, so a failed move is still visible to the caller while its
    // outputs stay untouched.
    if (rc != 4096 && rc != 4098)
        return;
    if (rf->rfo_newpfid != nullptr && !pfid.empty()) {
        cfs_id_t id{};
        // An unreadable id leaves the caller's parent as it was.
        if (ov_uuid_parse(pfid.c_str(), id.id) == 0)
            *rf->rfo_newpfid = id;
    }
    if (renamed && rf->rfo_cfname != nullptr)
        snprintf(rf->rfo_cfname, HV_CFNAME_LEN, "%s", given.c_str());
}

}  // namespace

void use_cloud_rename(const std::string &base_url)
{
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_url = base_url;
    }
    hv_host.HvPushRenameFileByIdCFS_C = rename_file;
}

}  // namespace hvtest
