/*
 * Resets the engine's host callback table when a TestHost is made and when it dies, and can
 * install a folder lookup that asks the cloud test server. The lookup is a plain C callback, so
 * the server's address reaches it through a variable of this file under a lock.
 */
#include "hv_testhost.h"

#include <cerrno>
#include <mutex>

#include "cfsapi/fsops.h"
#include "hv_id.h"

namespace hvtest {

namespace {

std::mutex g_mu;
std::string g_base_url;

int cloud_fid_lookup(struct hv_api_ctx * /*ctx*/, struct cfs_id *fid, struct hv_paths * /*newpath*/,
                     struct cfs_cffl **cffl, ov_s64 /*list_contents*/)
{
    if (cffl)
        *cffl = nullptr;
    std::string base;
    {
        // The address is copied out so that the lock is not held during the request.
        std::lock_guard<std::mutex> g(g_mu);
        base = g_base_url;
    }
    char idtext[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(fid, idtext);
    hvtype::CFSRequest req;
    req.FillRequest(base, "GET", "tok-testhost", "device-testhost", "testhost-");
    req.HvAPIName = "list:fs:id";
    hvtype::CFSResponse resp =
        cfsapi::cfsListByURL(std::move(req), false, false, false,
                             hvtype::ExpectBody::Into<hvtype::CFSListFolderResponse>(),
                             {"api/v1/fs/ids/folder/", idtext});
    if (resp.HvStatus == 404)
        return ENOENT;
    if (resp.HvStatus == 200 && !resp.HvError)
        return 0;
    // Zero would mean that the folder exists, so a request that ended without a status becomes
    // 500.
    return resp.HvStatus ? resp.HvStatus : 500;
}

}  // namespace

TestHost::TestHost() { hv_host_reset(); }
TestHost::~TestHost() { hv_host_reset(); }

void TestHost::use_cloud_fid_lookup(const std::string &base_url)
{
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_base_url = base_url;
    }
    hv_host.HvGetFromCFS_Fid_C = cloud_fid_lookup;
}

}  // namespace hvtest
