/*
 * Carries the engine's pushes to the cloud test server and turns each HTTP answer into a result
 * code. A callback builds a request from the shared base URL and the caller's user and application
 * names, runs the client operation, classifies the answer with push_rcode and stores it with
 * record_request. Output ids and names are filled only after a success code. use_cloud_push
 * installs the folder and delete callbacks, while a CloudUpload installs the upload ones and holds
 * the thread pools they need for as long as it lives.
 */
#include "hv_testhost_push.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "cfsapi/cfsapi.h"
#include "cfsapi/file_upload.h"
#include "cfsapi/fsops.h"
#include "cfsapi/upload.h"
#include "hv_host.h"

namespace hvtest {

namespace {

// Guards the base URL, the pools and the chunk size below.
std::mutex g_mu;
std::string g_base_url;
// The upload's pools and chunk size while a CloudUpload lives.
std::shared_ptr<tpool::ORVANEThreadPool> g_upool, g_cpool;
// Zero or less leaves the choice to the client's own table.
int64_t g_chunk_size = 0;

std::string base_url()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_base_url;
}

std::string id_text(const cfs_id_t *id)
{
    char t[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(id, t);
    return t;
}

void id_from(const std::string &text, cfs_id_t *out)
{
    // Parsed into a local first, so an empty or malformed text leaves *out as it was.
    cfs_id_t id{};
    if (ov_uuid_parse(text.c_str(), id.id) == 0)
        *out = id;
}

hvtype::CFSRequest request(const hv_opinfo *oi, const char *api)
{
    hvtype::CFSRequest req;
    req.FillRequest(base_url(), "", "tok-testhost", "device-testhost", "testhost-");
    req.HvAPIName = api;
    if (oi != nullptr) {
        // strnlen stops at the array's end, so a name that fills the whole field without a
        // terminator is still read correctly.
        req.HvUserName =
            std::string(oi->opi_username, strnlen(oi->opi_username, sizeof(oi->opi_username)));
        req.HvAppName =
            std::string(oi->opi_appname, strnlen(oi->opi_appname, sizeof(oi->opi_appname)));
    }
    return req;
}

std::string last_name(const std::string &path)
{
    // Trailing slashes are skipped: for "/a/b/" end is 3 and the slash before it is at 2, which
    // gives "b". A path of slashes only, or an empty one, gives an empty name.
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return {};
    size_t slash = path.rfind('/', end);
    return path.substr(slash == std::string::npos ? 0 : slash + 1,
                       end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

// The two success codes of push_rcode: done as asked, and done under another name.
bool ok(ov_u32 rc) { return rc == 4096 || rc == 4098; }

void create_folder(struct hv_api_ctx *ctx, struct hv_opinfo *oi, struct hv_cdop *cd)
{
    std::string pfid;
    hvtype::CFSResponse r =
        cfsapi::CFSFsCreateFolder(request(oi, "create:fs:path"), cd->cpath, &pfid);
    const auto *a = r.Response<hvtype::CFSFsCreateFolderResponse>();
    const std::string given = a ? last_name(a->Path) : std::string();
    // An answer without a path counts as not renamed, so a missing name never reports a clash.
    const bool renamed = !given.empty() && given != last_name(cd->cpath);
    ov_u32 rc = push_rcode(r, renamed);
    record_request(ctx, r, rc);
    if (ok(rc)) {
        if (a)
            id_from(a->Fid, &cd->cdop_out.cdo_cfid);
        id_from(pfid, &cd->cdop_out.cdo_pfid);
        if (renamed && cd->cdop_out.cdo_cfname != nullptr)
            snprintf(cd->cdop_out.cdo_cfname, HV_CFNAME_LEN, "%s", given.c_str());
        return;
    }
    // Only a conflict that says the folder exists goes on to the listing; other failures end here
    // with their one slot recorded.
    if (r.HvStatus != 409 || r.HvOrvaneErr != EEXIST)
        return;
    // Pushed before: the folder is there, and its id is the answer.
    hvtype::CFSResponse l = cfsapi::CFSListFolderByPath(request(oi, "list:fs:path"), cd->cpath, 0);
    rc = push_rcode(l);
    // The listing takes a slot of its own, so a repeated create leaves two: the refused create,
    // then the lookup that settles it.
    record_request(ctx, l, rc);
    if (const auto *a = l.Response<hvtype::CFSListFolderResponse>(); ok(rc) && a) {
        id_from(a->FolderId, &cd->cdop_out.cdo_cfid);
        id_from(a->ParentId, &cd->cdop_out.cdo_pfid);
    }
}

void delete_file(struct hv_api_ctx *ctx, struct hv_opinfo *oi, struct hv_dfin *in,
                 struct hv_dan_params * /*danp*/)
{
    hvtype::CFSResponse r =
        cfsapi::CFSDeleteFileById(request(oi, "delete:fs:id"), id_text(in->dfi_id));
    // The 404 is passed as the done status, so deleting an object that is already gone yields
    // 4096.
    record_request(ctx, r, push_rcode(r, false, 404));
}

void delete_folder(struct hv_api_ctx *ctx, struct hv_opinfo *oi, struct cfs_id *fid)
{
    hvtype::CFSResponse r = cfsapi::CFSDeleteFolderById(request(oi, "delete:fs:id"), id_text(fid));
    record_request(ctx, r, push_rcode(r, false, 404));
}

void rename_folder(struct hv_api_ctx *ctx, struct hv_opinfo *oi, struct hv_rdop *rd)
{
    std::string pfid;
    // A move already made is answered like a new one: the object stands
    // where it is asked to go.
    hvtype::CFSResponse r =
        cfsapi::CFSMoveFolder(request(oi, "move:fs:id"), id_text(&rd->rdi_pfid),
                              id_text(&rd->rdi_fid), rd->rdi_src, rd->rdi_dst, &pfid);
    // No rename flag is passed, so a successful folder move is always 4096 here, never 4098.
    ov_u32 rc = push_rcode(r);
    record_request(ctx, r, rc);
    // Without a parent id in the answer the caller's field keeps its value.
    if (ok(rc) && rd->rdo_newpfid != nullptr && !pfid.empty())
        id_from(pfid, rd->rdo_newpfid);
}

int64_t chunk_size_for(int64_t size)
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_chunk_size > 0 ? g_chunk_size : cfsapi::getChunkSize(size);
}

ov_s64 chunk_count(const char *path)
{
    struct stat st;
    if (::stat(path, &st) != 0)
        return 0;
    const int64_t cs = chunk_size_for(st.st_size);
    // Rounds up: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3, and 8 bytes give 2. An empty file
    // gives 0, the same as a path that cannot be examined.
    return cs > 0 ? (st.st_size + cs - 1) / cs : 1;
}

void upload_file(struct hv_api_ctx *ctx, struct hv_opinfo *oi, struct hv_ufop *op)
{
    const hv_ufin_t &in = op->ufop_in;
    hv_ufout_t &out = op->ufop_out;
    std::shared_ptr<tpool::ORVANEThreadPool> upool, cpool;
    {
        // The local copies keep the pools referenced during the transfer, and the lock is released
        // before any network work, since base_url takes it again.
        std::lock_guard<std::mutex> g(g_mu);
        upool = g_upool;
        cpool = g_cpool;
    }
    std::string pfid = id_text(&in.ufi_pfid);
    std::string newpfid;
    hvtype::CFSResponse r;
    // The client's own chunk size decides how the file goes.
    if ((int64_t)in.ufi_size > cfsapi::getChunkSize((int64_t)in.ufi_size)) {
        r = cfsapi::CFSUploadLargeFile(request(oi, "upload:fs:chunk"), in.ufi_cpath, in.ufi_lpath,
                                       (int64_t)in.ufi_size, in.ufi_eid, *cpool, *upool, {},
                                       nullptr);
    } else {
        r = cfsapi::CFSCreateFileById(request(oi, "upload:fs:id"), in.ufi_cpath, in.ufi_lpath, pfid,
                                      &newpfid, *upool);
    }
    const auto *a = r.Response<hvtype::CFSCreateFileResponse>();
    // The client rewrites "path" to the path it asked for; a name the
    // cloud chose arrives as the conflict resolution path.
    const std::string given = a ? last_name(a->ConflictResolutionPath) : std::string();
    const bool renamed = !given.empty() && given != last_name(in.ufi_cpath);
    const ov_u32 rc = push_rcode(r, renamed);
    record_request(ctx, r, rc);
    // A success without a readable answer keeps its recorded code but fills no outputs.
    if (!ok(rc) || a == nullptr)
        return;
    if (out.ufo_newgid != nullptr)
        id_from(a->Group_id, out.ufo_newgid);
    if (out.ufo_neweid != nullptr)
        id_from(a->Entry_id, out.ufo_neweid);
    // Starts from the parent that was asked for and replaces it only when the cloud names another.
    // The chunked way never sets newpfid, so there the asked parent stands.
    if (out.ufo_newpfid != nullptr) {
        *out.ufo_newpfid = in.ufi_pfid;
        if (!newpfid.empty())
            id_from(newpfid, out.ufo_newpfid);
    }
    if (renamed) {
        out.ufo_nmclash = true;
        if (out.ufo_cfname != nullptr)
            snprintf(out.ufo_cfname, HV_CFNAME_LEN, "%s", given.c_str());
    }
}

}  // namespace

// unique_ptr needs the complete type where the constructor and destructor are defined, so this
// must come before them.
struct CloudUpload::Pools {};

// One instance at a time: the destructor takes its pools back from the globals and expects to find
// them there. The URL is shared with use_cloud_push, so the later of the two calls decides the
// server for all push callbacks.
CloudUpload::CloudUpload(const std::string &url, int64_t chunk_size)
    : pools_(std::make_unique<Pools>())
{
    auto up = tpool::OVCreateThreadPool("UPLOAD_THREAD_POOL", 1, 8);
    auto cp = tpool::OVCreateThreadPool("CHUNK_INITIATOR_THREAD_POOL", 1, 4);
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_base_url = url;
        g_upool = up;
        g_cpool = cp;
        g_chunk_size = chunk_size;
    }
    hv_host.HvPushUploadFileCFS_C = upload_file;
    hv_host.HvGetFileChunkCount_C = chunk_count;
}

CloudUpload::~CloudUpload()
{
    std::shared_ptr<tpool::ORVANEThreadPool> up, cp;
    {
        std::lock_guard<std::mutex> g(g_mu);
        // The pools leave the globals under the lock but are drained after it is released, so
        // callbacks that need the mutex are not held up by the drain.
        up.swap(g_upool);
        cp.swap(g_cpool);
        g_chunk_size = 0;
    }
    cp->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
    up->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
}

// The order of the tests decides. A transport error wins over the status, and a done status wins
// over the error classes: a 404 is 4096 when the caller passes 404, and a refusal otherwise.
ov_u32 push_rcode(const hvtype::CFSResponse &r, bool renamed, int done_status)
{
    if (r.HvError)
        return 0x6001;
    const int s = r.HvStatus;
    if (s >= 200 && s < 300)
        return renamed ? 4098 : 4096;
    if (done_status != 0 && s == done_status)
        return 4096;
    // Tested before the service errno, so a 503 that also carries an errno still means try again
    // later.
    if (s == 408 || s == 429 || s >= 500 || s < 200 || (s >= 300 && s < 400))
        return 0x6001;
    // The cap keeps refusals within 0x5001 to 0x5fff, clear of the retry code. An errno of 17
    // becomes 0x5011.
    if (r.HvOrvaneErr > 0)
        return 0x5000 + (ov_u32)(r.HvOrvaneErr < 0xfff ? r.HvOrvaneErr : 0xfff);
    return 0x5000;
}

void record_request(hv_api_ctx_t *ctx, const hvtype::CFSResponse &r, ov_u32 rcode)
{
    hv_cfsreq_t *slots = ctx->ctx_cfs.cfs_req;
    int i = 0;
    // An empty request id marks a free slot. The search stops at the last index, so a full table
    // gives up its last entry.
    while (i < HV_NCFSREQ - 1 && slots[i].req_id[0] != '\0')
        i++;
    hv_cfsreq_t *s = &slots[i];
    memset(s, 0, sizeof(*s));
    std::string id = r.HvCFSReqId;
    if (id.empty() && r.HvRequest)
        id = r.HvRequest->HvReqId;
    // The id must not stay empty, or the slot would look free and the next request would overwrite
    // it.
    snprintf(s->req_id, sizeof(s->req_id), "%s", id.empty() ? "NoAnswer" : id.c_str());
    s->req_res.res_status = (ov_u32)r.HvStatus;
    s->req_res.res_overr = (ov_u32)r.HvOrvaneErr;
    s->req_res.res_rcode = rcode;
}

void use_cloud_push(const std::string &url)
{
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_base_url = url;
    }
    hv_host.HvPushCreateFolderCFS_C = create_folder;
    hv_host.HvPushDelFileByIdCFS_C = delete_file;
    hv_host.HvPushDelFolderByIdCFS_C = delete_folder;
    hv_host.HvPushRenameFolderByIdCFS_C = rename_folder;
}

}  // namespace hvtest
