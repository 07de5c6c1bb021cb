// The listing callbacks of the test host: a folder of the cloud test server
// listed with its content and turned into a folder list. The first cloud
// request record of the call's context carries the result code the engine
// reads: 0x4002 when the server does not know the id, 0x4001 when the
// folder's path is not the one asked.
#include <strings.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "cfsapi/fsops.h"
#include "hv_apictx.h"
#include "hv_cffl_api.h"
#include "hv_cfflimage.h"
#include "hv_fbuf.h"
#include "hv_testhost.h"
#include "hvtype/jsoncodec.h"
#include "ov_sys.h"
#include "ov_utf8.h"

namespace hvtest {

namespace {

std::mutex g_mu;  // guards the two below
std::string g_base;
// Keyed by the text form of the folder id. Each list that to_cffl completes replaces the entry for
// its folder.
std::map<std::string, std::string> g_last;

// Returns a copy, so the mutex is not held while a request runs.
std::string base_url()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_base;
}

bool parse_id(const hvtype::Json &j, const char *key, cfs_id_t *out)
{
    if (!j.contains(key) || !j[key].is_string())
        return false;
    return ov_uuid_parse(j[key].get<std::string>().c_str(), out->id) == 0;
}

// A missing or non-numeric member reads as 0, so only the ids and is_folder can make to_cffl
// refuse a record.
int64_t num(const hvtype::Json &j, const char *key)
{
    return j.contains(key) && j[key].is_number() ? j[key].get<int64_t>() : 0;
}

std::string text(const hvtype::Json &j, const char *key)
{
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// timegm takes the fields as UTC, which fits the literal GMT in the format: "Thu, 01 Jan 1970
// 00:01:00 GMT" gives 60. Text that does not parse gives 0.
int64_t http_time(const std::string &s)
{
    struct tm tm {};
    if (!strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm))
        return 0;
    return (int64_t)timegm(&tm);
}

// Two digits make one byte: "0aff" sets byte 0 to 10 and byte 1 to 255. Bytes beyond the text keep
// their value, which is why the caller zeroes the array first.
void hex_to(const std::string &hex, std::array<uint8_t, 64> *out)
{
    for (size_t i = 0; i < 64 && 2 * i + 1 < hex.size(); i++)
        (*out)[i] = (uint8_t)std::stoi(hex.substr(2 * i, 2), nullptr, 16);
}

// The folder record as a list; EINVAL for a record that is not a folder or
// names an id that is no id.
int to_cffl(const hvtype::Json &j, cfs_cffl_t **out)
{
    if (!j.is_object() || !j.value("is_folder", false))
        return EINVAL;
    hvcfflimage::List l;
    if (!parse_id(j, "folder_id", &l.fid))
        return EINVAL;
    ov_timespec now;
    ov_clock_gettime(CLOCK_REALTIME, &now);
    l.name = text(j, "name");
    l.perms = (uint8_t)num(j, "permissions");
    l.btime = {num(j, "created"), 0};
    l.cmtime = {num(j, "lastModified"), 0};
    l.rtime = l.atime = {now.tv_sec, now.tv_nsec};
    if (j.contains("folders") && j["folders"].is_array()) {
        for (const auto &f : j["folders"]) {
            hvcfflimage::Record r = hvcfflimage::dir(text(f, "name"), 1);
            if (!parse_id(f, "folder_id", &r.id))
                return EINVAL;
            r.cmtime = {num(f, "lastModified"), 0};
            l.records.push_back(r);
        }
    }
    if (j.contains("files") && j["files"].is_array()) {
        for (const auto &f : j["files"]) {
            hvcfflimage::Record r = hvcfflimage::file(text(f, "name"), 1, (uint64_t)num(f, "size"));
            if (!parse_id(f, "group_id", &r.id) || !parse_id(f, "entry_id", &r.rev))
                return EINVAL;
            r.cmtime = r.btime = {http_time(text(f, "last_modified")), 0};
            r.sha = {};
            hex_to(text(f, "checksum"), &r.sha);
            l.records.push_back(r);
        }
    }
    // The image is built before the allocation because its length decides how much to allocate.
    // All ids have been parsed by now, so the earlier EINVAL returns have nothing to free.
    const hvcfflimage::Bytes bytes = l.image();
    cfs_cffl_t *cf = hv_alloc_cffl(l.name.c_str(), bytes.size());
    if (!cf)
        return ENOMEM;
    memcpy(cf, bytes.data(), bytes.size());
    char idtext[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(&l.fid, idtext);
    {
        // Reached only once the list is complete, so a refused record leaves the previous listing
        // of that folder in place.
        std::lock_guard<std::mutex> g(g_mu);
        g_last[idtext] = std::string(bytes.begin(), bytes.end());
    }
    *out = cf;
    return 0;
}

// Lower-casing can change the UTF-8 length of a character, hence three bytes of room per input
// byte plus some slack.
int canon_of(const std::string &path, std::string *out)
{
    std::vector<char> buf(path.size() * 3 + 8);
    if (!ov_string_tolower_fit(buf.data(), path.c_str(), buf.size()))
        return ENAMETOOLONG;
    *out = buf.data();
    return 0;
}

// A null pp means the caller wants no paths and counts as success. When one of the two allocations
// fails, the other is left in pp for the caller to release, which both listing callbacks do with
// hv_free_canon.
int fill_paths(const std::string &path, struct hv_paths *pp)
{
    if (!pp)
        return 0;
    std::string canon;
    if (int rc = canon_of(path, &canon))
        return rc;
    pp->hvp_orig = static_cast<char *>(ov_malloc(path.size() + 1));
    pp->hvp_canon = static_cast<char *>(ov_malloc(canon.size() + 1));
    if (!pp->hvp_orig || !pp->hvp_canon)
        return ENOMEM;
    memcpy(pp->hvp_orig, path.c_str(), path.size() + 1);
    memcpy(pp->hvp_canon, canon.c_str(), canon.size() + 1);
    pp->hvp_istmp = false;
    return 0;
}

// Both listing callbacks send their request through here and differ only in the URL components
// they pass.
hvtype::CFSResponse list(const std::vector<std::string> &components)
{
    hvtype::CFSRequest req;
    req.FillRequest(base_url(), "GET", "tok-testhost", "device-testhost", "testhost-");
    req.HvAPIName = "list:fs";
    return cfsapi::cfsListByURL(std::move(req), true, false, false,
                                hvtype::ExpectBody::Into<hvtype::Json>(), components);
}

// Overwrites the status and code on each call, so the last call wins; list_by_fid relies on that.
// Without a context nothing is recorded.
void set_result(struct hv_api_ctx *ctx, int status, ov_u32 rcode)
{
    if (!ctx)
        return;
    hv_cfsreq_t &r = ctx->ctx_cfs.cfs_req[0];
    snprintf(r.req_id, sizeof(r.req_id), "testhost-list");
    r.req_res.res_status = (ov_u32)status;
    r.req_res.res_rcode = rcode;
}

ov_s64 list_by_path(struct hv_api_ctx *ctx, struct cfs_cffl **cffl, const char *path,
                    struct hv_paths *newpath)
{
    *cffl = nullptr;
    // The route prefix already ends in a slash, so the leading one is dropped: "/a/b" is requested
    // as "api/v1/fs/" and "a/b".
    const std::string rel = path[0] == '/' ? path + 1 : path;
    hvtype::CFSResponse resp = list({"api/v1/fs/", rel});
    set_result(ctx, resp.HvStatus, 0);
    if (resp.HvStatus == 404)
        return ENOENT;
    const hvtype::Json *j = resp.Response<hvtype::Json>();
    // The HTTP status itself is the error value: 503 returns 503, and no status at all returns
    // 500. A 200 whose body could not be used returns 200, which is still nonzero and so still a
    // failure.
    if (resp.HvStatus != 200 || resp.HvError || !j)
        return resp.HvStatus ? resp.HvStatus : 500;
    if (int rc = to_cffl(*j, cffl))
        return rc;
    // The list already exists at this point, so it has to be released along with any path that was
    // allocated.
    if (int rc = fill_paths(text(*j, "path"), newpath)) {
        hv_free_cffl(cffl);
        hv_free_canon(newpath);
        return rc;
    }
    return 0;
}

// An unknown id is not an error return here, unlike in list_by_path: the result is 0 with a null
// list, and only the code in the context tells the caller why.
ov_s64 list_by_fid(struct hv_api_ctx *ctx, struct cfs_cffl **cffl, struct cfs_id *fid,
                   bool /*orphan*/, const char *path, struct hv_paths *newpath)
{
    *cffl = nullptr;
    char idtext[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(fid, idtext);
    hvtype::CFSResponse resp = list({"api/v1/fs/ids/folder/", idtext});
    if (resp.HvStatus == 404) {
        set_result(ctx, 404, 0x4002);
        return 0;
    }
    set_result(ctx, resp.HvStatus, 0);
    const hvtype::Json *j = resp.Response<hvtype::Json>();
    if (resp.HvStatus != 200 || resp.HvError || !j)
        return resp.HvStatus ? resp.HvStatus : 500;
    if (int rc = to_cffl(*j, cffl))
        return rc;
    const std::string now = text(*j, "path");
    if (int rc = fill_paths(now, newpath)) {
        hv_free_cffl(cffl);
        hv_free_canon(newpath);
        return rc;
    }
    std::string asked, seen;
    // Canonical forms are compared, so a difference in case alone is no mismatch. On a mismatch
    // the list and the current path are still returned with 0, and the code set here replaces the
    // 0 recorded above. A null path skips the check.
    if (path && canon_of(path, &asked) == 0 && canon_of(now, &seen) == 0 && asked != seen)
        set_result(ctx, 200, 0x4001);
    return 0;
}

}  // namespace

// The base goes into a global because the callbacks are plain functions with no host argument, and
// it is set before they are installed. Listings kept from earlier calls are not cleared.
void TestHost::use_cloud_listing(const std::string &base)
{
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_base = base;
    }
    hv_host.HvFSIListByPathCFS_C = list_by_path;
    hv_host.HvFSIListByFidCFS_C = list_by_fid;
}

// Returns a copy of the image bytes, or an empty string if that folder has not been listed. The id
// must be spelled as hv_cfs_id_tostr writes it, since that text is the key.
std::string LastListing(const std::string &fid_text)
{
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_last.find(fid_text);
    return it == g_last.end() ? std::string() : it->second;
}

}  // namespace hvtest
