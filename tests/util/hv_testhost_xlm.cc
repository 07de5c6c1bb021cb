/*
 * Carries the engine's lock callbacks to the cloud test server as JSON requests. UseCloudXlm
 * stores the URL and installs the callbacks; those that talk to the server build their request
 * through xlm_request, let lock_answer_errno turn a refusal into an errno, and only then read the
 * reply's body. A reply that lacks what the operation needs becomes EIO. Local locks send nothing:
 * they are kept in a list that XlmLocalLocks returns.
 */
#include "hv_testhost_xlm.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "cfsapi/cfsapi.h"
#include "hv_id.h"
#include "hv_testhost_locks.h"
#include "hv_xlm.h"

namespace hvtest {

namespace {

std::mutex g_mu;  // guards the two below
std::string g_base_url;
std::vector<std::pair<std::string, int>> g_local;

std::string base_url()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_base_url;
}

hvtype::CFSResponse xlm_request(const char *method, const char *api, std::vector<std::string> path,
                                const hvtype::Json *body,
                                std::vector<std::pair<std::string, std::string>> query = {})
{
    hvtype::CFSRequest req;
    req.FillRequest(base_url(), method, "tok-testhost", "device-testhost", "testhost-");
    req.HvAPIName = api;
    req.HvSkipCFSErrors = {404, 409};
    req.HvExpectBody = hvtype::ExpectBody::Into<hvtype::Json>();
    // Requests without a body, such as the open unlock, carry no content type either.
    if (body) {
        req.HvHeaders = {{"Content-Type", "application/json"}};
        req.HvReqBody = hvtype::ReqBody(*body);
    }
    for (auto &q : query)
        req.HvQueryParams[q.first] = q.second;
    return cfsapi::CFSDoRequestEx(std::move(req), cfsapi::RetryPolicy::Never(), path);
}

// Cuts the text to HV_XLM_TOKENSZ - 1 characters and always terminates it, so each destination
// must hold at least HV_XLM_TOKENSZ bytes.
void copy_text(char *dst, const std::string &s) { snprintf(dst, HV_XLM_TOKENSZ, "%s", s.c_str()); }

// The reply's lock list into out; false when it is not a list of locks.
bool save_locks(const hvtype::Json &j, hv_xlm_lk_out_t *out)
{
    // An empty list is refused as well, so the allocation below is made for at least one lock.
    if (!j.contains("locks") || !j["locks"].is_array() || j["locks"].empty())
        return false;
    const hvtype::Json &arr = j["locks"];
    hv_xlm_locks_t *list = hv_xlm_lk_alloc((int)arr.size());
    if (!list)
        return false;
    int i = 0;
    for (const hvtype::Json &e : arr) {
        // Starts zeroed, and a field missing from the reply falls back to an empty text or 0.
        hv_xlm_locks_t lk{};
        copy_text(lk.xlmlk_clntid, e.value("client_id", ""));
        copy_text(lk.xlmlk_gid, e.value("gid", ""));
        copy_text(lk.xlmlk_token, e.value("token", ""));
        lk.xlmlk_type = e.value("type", 0);
        lk.xlmlk_amode = e.value("amode", 0);
        lk.xlmlk_shmode = e.value("shmode", 0);
        lk.xlmlk_grant = e.value("grant", 0);
        // The 64-bit default sets the type that is read. With a plain 0 the value would be read as
        // an int, and an offset such as 4294967296 would not fit.
        lk.xlmlk_off = e.value("offset", (uint64_t)0);
        lk.xlmlk_len = e.value("length", (uint64_t)0);
        hv_xlm_save_lock_resp(list, i++, lk);
    }
    // out is written only once the list is complete, so a false return leaves it unchanged. From
    // here on the list belongs to whoever holds out.
    out->xlmlk_locks = list;
    out->xlmlk_num = i;
    return true;
}

std::string gid_text(const struct cfs_id *gid)
{
    char s[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(gid, s);
    return s;
}

int open_lock(struct hv_api_ctx *, struct hv_xlmop *op, struct cfs_id *)
{
    const hvtype::Json body{{"amode", op->xlmop_olkin.olkin_amode},
                            {"shmode", op->xlmop_olkin.olkin_shmode},
                            {"grant", op->xlmop_olkin.olkin_grant},
                            {"ttl", op->xlmop_olkin.olkin_ttl}};
    hvtype::CFSResponse resp = xlm_request(
        "POST", "xlm:openlock",
        {"api/v1/xlm/ids/file/", std::string(op->xlmop_olkin.olkin_gid) + "/open"}, &body);
    if (int rc = lock_answer_errno(resp))
        return rc;
    const hvtype::Json *j = resp.Response<hvtype::Json>();
    // A granted open lock must come with its token, which the later unlock sends back; without one
    // the open is reported as failed.
    if (!j || !j->is_object() || !(*j).contains("token") || !(*j)["token"].is_string())
        return EIO;
    copy_text(op->xlmop_olkout.olkout_token, (*j)["token"].get<std::string>());
    return 0;
}

int open_unlock(struct hv_api_ctx *, struct cfs_id *gid, const char *token)
{
    // The token travels in the query, since this request has no body.
    return lock_answer_errno(xlm_request("DELETE", "xlm:openunlock",
                                         {"api/v1/xlm/ids/file/", gid_text(gid) + "/open"}, nullptr,
                                         {{"token", token}}));
}

int app_lock(struct hv_api_ctx *, struct hv_xlmop *op)
{
    const hvtype::Json body{{"grant", op->xlmop_alkin.alkin_grant},
                            {"offset", op->xlmop_alkin.alkin_off},
                            {"length", op->xlmop_alkin.alkin_len}};
    hvtype::CFSResponse resp = xlm_request(
        "POST", "xlm:applock",
        {"api/v1/xlm/ids/file/", std::string(op->xlmop_alkin.alkin_gid) + "/app"}, &body);
    if (int rc = lock_answer_errno(resp))
        return rc;
    const hvtype::Json *j = resp.Response<hvtype::Json>();
    // The lock list is required here: a granted application lock without one is answered with EIO.
    if (!j || !j->is_object() || !save_locks(*j, &op->xlmop_lkout))
        return EIO;
    return 0;
}

int app_unlock(struct hv_api_ctx *, struct hv_xlmop *op)
{
    const hvtype::Json body{{"token", op->xlmop_aunlkin.aunlkin_token},
                            {"offset", op->xlmop_aunlkin.aunlkin_off},
                            {"length", op->xlmop_aunlkin.aunlkin_len}};
    hvtype::CFSResponse resp = xlm_request(
        "POST", "xlm:appunlock",
        {"api/v1/xlm/ids/file/", std::string(op->xlmop_aunlkin.aunlkin_gid) + "/app/unlock"},
        &body);
    if (int rc = lock_answer_errno(resp))
        return rc;
    const hvtype::Json *j = resp.Response<hvtype::Json>();
    if (!j || !j->is_object())
        return EIO;
    // Stored before the list is looked at, so the caller sees the response kind even when the call
    // then ends in EIO. A reply without the field counts as 0.
    op->xlmop_lkout.xlmlk_resp = j->value("resp", 0);
    // Only a partial unlock needs the list of locks. For other kinds the list fields of the output
    // are left alone.
    if (op->xlmop_lkout.xlmlk_resp == HV_XLM_RESP_PARTIAL && !save_locks(*j, &op->xlmop_lkout))
        return EIO;
    return 0;
}

int extend(struct hv_api_ctx *, struct cfs_id *idlist, int cnt)
{
    // Made an array explicitly, so that a count of 0 sends an empty list and not a JSON null.
    hvtype::Json ids = hvtype::Json::array();
    for (int i = 0; i < cnt; i++)
        ids.push_back(gid_text(hv_xlm_get_gid_by_idx(idlist, i)));
    const hvtype::Json body{{"ids", ids}};
    return lock_answer_errno(xlm_request("POST", "xlm:extend", {"api/v1/xlm/extend"}, &body));
}

int local_lock(struct hv_api_ctx *, const char *path, int ttl)
{
    std::lock_guard<std::mutex> g(g_mu);
    // Only records the request, with a null path kept as an empty text, and always grants it.
    g_local.emplace_back(path ? path : "", ttl);
    return 0;
}

}  // namespace

void UseCloudXlm(TestHost &host, const std::string &url)
{
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_base_url = url;
        // Each install starts with an empty list, so a test does not see the local locks of an
        // earlier one.
        g_local.clear();
    }
    host->HvXlmOpenLock = open_lock;
    host->HvXlmOpenUnlock = open_unlock;
    host->HvXlmAppLock = app_lock;
    host->HvXlmAppUnlock = app_unlock;
    host->HvXlmExtend = extend;
    host->HvXlmLocalLock = local_lock;
}

std::vector<std::pair<std::string, int>> XlmLocalLocks()
{
    std::lock_guard<std::mutex> g(g_mu);
    // Returns a copy made under the lock; the recorded entries stay until the next install.
    return g_local;
}

}  // namespace hvtest
