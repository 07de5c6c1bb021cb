/*
 * Turns lock and unlock calls into requests to the cloud test server and the answers into errno
 * values. Both callbacks build their request in lock_request and judge the answer with
 * lock_answer_errno; only a successful lock goes on to copy the owner and times out of the JSON
 * body. The base URL is a mutex-guarded global, because the callbacks receive no host object, and
 * UseCloudLocks sets it before installing them.
 */
#include "hv_testhost_locks.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "cfsapi/cfsapi.h"
#include "hv_fbuf.h"
#include "hv_gfl.h"
#include "ov_sys.h"
#include "ov_utf8.h"

namespace hvtest {

// The order decides the result: a 404 is ENOENT whatever error came with it, a 200 that carries an
// error is not a success, and the service's own errno wins over the connection checks.
int lock_answer_errno(const hvtype::CFSResponse &resp)
{
    if (resp.HvStatus == 404)
        return ENOENT;
    if (resp.HvStatus == 200 && !resp.HvError)
        return 0;
    if (resp.HvOrvaneErr)
        return resp.HvOrvaneErr;
    if (resp.HvError &&
        (cfsapi::IsCFSConnRstErr(resp.HvError) || cfsapi::IsCFSEOFErr(resp.HvError)))
        return ECONNRESET;
    return EIO;
}

namespace {

std::mutex g_mu;
std::string g_base_url;

std::string base_url()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_base_url;
}

// A POST carries token, timeout and state as a JSON body; any other method sends just the token,
// as a query parameter.
hvtype::CFSResponse lock_request(const char *method, const hv_smb_gflop *op, const char *api)
{
    hvtype::CFSRequest req;
    req.FillRequest(base_url(), method, "tok-testhost", "device-testhost", "testhost-");
    req.HvAPIName = api;
    req.HvSkipCFSErrors = {404, 409};
    req.HvExpectBody = hvtype::ExpectBody::Into<hvtype::Json>();
    if (strcmp(method, "POST") == 0) {
        req.HvHeaders = {{"Content-Type", "application/json"}};
        req.HvReqBody = hvtype::ReqBody(hvtype::Json{{"token", op->gflop_in.gfli_token},
                                                     {"timeout", op->gflop_in.gfli_timeout},
                                                     {"state", op->gflop_in.gfli_gbstate}});
    } else {
        req.HvQueryParams = {{"token", op->gflop_in.gfli_token}};
    }
    // With no retry, a reset connection reaches lock_answer_errno instead of being hidden by a
    // second attempt.
    return cfsapi::CFSDoRequestEx(std::move(req), cfsapi::RetryPolicy::Never(),
                                  {"api/v1/locks/ids/file/", op->gflop_in.gfli_gid});
}

ov_timespec ts_of(const hvtype::Json &j, const char *sec, const char *nsec)
{
    ov_timespec ts{};
    ts.tv_sec = (time_t)j.value(sec, (int64_t)0);
    ts.tv_nsec = (long)j.value(nsec, (int64_t)0);
    return ts;
}

int cloud_lock(struct hv_api_ctx * /*apictx*/, struct hv_smb_gflop *op, struct cfs_id * /*drive*/)
{
    hvtype::CFSResponse resp = lock_request("POST", op, "lock:file");
    const int rc = lock_answer_errno(resp);
    if (rc != 0)
        return rc;
    const hvtype::Json *j = resp.Response<hvtype::Json>();
    // The output fields are written only after this check, so a failed lock leaves gflop_out as it
    // was.
    if (!j || !j->is_object())
        return EIO;
    op->gflop_out.gflo_owner = j->value("owner", (uint64_t)0);
    op->gflop_out.gflo_ctime = ts_of(*j, "created", "created_nsec");
    op->gflop_out.gflo_etime = ts_of(*j, "expires", "expires_nsec");
    return 0;
}

int cloud_unlock(struct hv_api_ctx * /*apictx*/, struct hv_smb_gflop *op)
{
    return lock_answer_errno(lock_request("DELETE", op, "unlock:file"));
}

char *dup_text(const std::string &s)
{
    auto *p = static_cast<char *>(ov_malloc(s.size() + 1));
    if (p)
        memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// The length argument is ignored, so path must be NUL-terminated; conflict is not written.
int canon_paths(const char *path, ov_s64 /*len*/, struct hv_paths *nfc,
                struct hv_paths * /*conflict*/, const char * /*user*/, ov_s64 /*userlen*/,
                bool /*validate*/)
{
    if (!path || path[0] != '/')
        return EINVAL;
    std::string lower(strlen(path) * 4 + 1, '\0');
    ov_size n = 0;
    if (!ov_string_tolower_fit(lower.data(), path, lower.size(), &n))
        return ENAMETOOLONG;
    // Drops the unused tail of the buffer, which dup_text would otherwise copy too, as it goes by
    // size().
    lower.resize(n);
    nfc->hvp_orig = dup_text(path);
    nfc->hvp_canon = dup_text(lower);
    nfc->hvp_istmp = false;
    if (!nfc->hvp_orig || !nfc->hvp_canon) {
        hv_free_canon(nfc);
        return ENOMEM;
    }
    return 0;
}

}  // namespace

void UseCloudLocks(TestHost &host, const std::string &url)
{
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_base_url = url;
    }
    host->HvSmbGfLockFile = cloud_lock;
    host->HvSmbGfUnLockFile = cloud_unlock;
    // use_smb_canon_paths fills this same slot, so whichever is installed last takes effect.
    host->HvSmbGetCanonPaths_C = canon_paths;
}

}  // namespace hvtest
