/*
 * Answers the engine's two delta upload callbacks by running the client's own transfer code
 * against the cloud test server. delta looks up the file's current version and then either runs a
 * diff session or asks for a whole upload. patched fills the unchanged parts of the local file
 * from another version and hands it to HvPushUploadFileCFS_C, which must therefore be installed
 * too. CloudDelta sets up the address, the thread pools and the switches they share at file scope
 * under one lock.
 */
#include "hv_testhost_delta.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "cfsapi/download.h"
#include "cfsapi/dsync.h"
#include "cfsapi/fsops.h"
#include "hv_bmap_region.h"
#include "hv_host.h"
#include "hv_pushcb.h"
#include "hv_testhost_push.h"

namespace hvtest {

namespace {

std::mutex g_mu;
std::string g_url;
std::shared_ptr<tpool::ORVANEThreadPool> g_dsync, g_dread;
bool g_whole = false;
std::string g_regions;
int g_calls = 0;

// Takes g_mu itself, so it must not be called with the lock held: a std::mutex cannot be locked
// twice by one thread.
hvtype::CFSRequest request(const hv_opinfo *oi, const char *api)
{
    std::string url;
    {
        std::lock_guard<std::mutex> g(g_mu);
        url = g_url;
    }
    hvtype::CFSRequest req;
    req.FillRequest(url, "", "tok-testhost", "device-testhost", "testhost-");
    req.HvAPIName = api;
    // The length is bounded by the field's size, so a name that fills it without a closing NUL is
    // read correctly. Without an opinfo the user name is left unset.
    if (oi != nullptr)
        req.HvUserName =
            std::string(oi->opi_username, strnlen(oi->opi_username, sizeof(oi->opi_username)));
    return req;
}

void id_from(const std::string &text, cfs_id_t *out)
{
    // Parsing goes into a local id, so text that is no uuid leaves the caller's id untouched; a
    // null target is accepted.
    cfs_id_t id{};
    if (out != nullptr && ov_uuid_parse(text.c_str(), id.id) == 0)
        *out = id;
}

// The offered ranges, widened to whole regions by the bitmaps, cut to the
// file's size; end inclusive.
std::vector<hvtype::HvDirtyRegion> regions_of(const hv_ufin_t &in)
{
    std::vector<hvtype::HvDirtyRegion> out;
    const auto *r = static_cast<const hv_bmrange_t *>(in.ufi_regions);
    for (ov_u32 i = 0; i < in.ufi_nregions; i++) {
        const int64_t s = r[i].bmr_off;
        // With a size of 10000, offset 8192 and length 4096, the end is min(12288, 10000) - 1 =
        // 9999. A range that starts at or past the file's end, or has no length, gets an end below
        // its start and is dropped.
        const int64_t e = std::min<int64_t>(s + (int64_t)r[i].bmr_len, (int64_t)in.ufi_size) - 1;
        if (e >= s)
            out.push_back({false, s, e});
    }
    return out;
}

void delta(struct hv_api_ctx *ctx, struct hv_opinfo *oi, struct hv_ufop *op)
{
    const hv_ufin_t &in = op->ufop_in;
    hv_ufout_t &out = op->ufop_out;
    std::vector<hvtype::HvDirtyRegion> regs = regions_of(in);
    bool whole;
    std::shared_ptr<tpool::ORVANEThreadPool> ds, dr;
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_calls++;
        // Calls and ranges are recorded before the decision below, so a test sees them also when
        // the whole file is asked for. Two ranges read like "0-4095 8192-9999".
        g_regions.clear();
        for (const auto &d : regs)
            g_regions += (g_regions.empty() ? "" : " ") + std::to_string(d.StartOff) + "-" +
                         std::to_string(d.EndOff);
        // The switch and the pools are copied so that the lock is free during the transfer; the
        // copies also keep the pool objects alive.
        whole = g_whole;
        ds = g_dsync;
        dr = g_dread;
    }
    hvtype::CFSResponse list = cfsapi::CFSListFileById(request(oi, "list:fs:id"), in.ufi_gid, 0);
    const auto *meta = list.Response<hvtype::CFSListFileResponse>();
    // A base version that is no longer the cloud's current one cannot take
    // a diff: the cloud wants the whole file.
    if (whole || list.HvStatus != 200 || meta == nullptr || meta->EntryId != in.ufi_pveid) {
        // A failed lookup and want_whole(true) end here as well as an outdated base version; no
        // diff session is started.
        record_request(ctx, list, 0x5000);
        out.ufo_tupload = true;
        return;
    }
    hvtype::CFSDSyncUploadAPIData data;
    data.LocalPath = in.ufi_lpath;
    data.CloudPath = in.ufi_cpath;
    data.PrevEid = in.ufi_pveid;
    data.GroupId = in.ufi_gid;
    data.ApiReq = request(oi, "diff_sync");
    data.CfsUrl = data.ApiReq.HvUrl;
    data.Diffs = regs;
    // The base size is the one the server reports for the version just matched, while the new size
    // comes from the engine.
    data.PrevFSz = meta->Size;
    data.CurrFSz = (int64_t)in.ufi_size;
    auto [resp, err] = cfsapi::CFSDoDiffSync(data, *ds, *dr);
    // A refusal the service answered is decided by its status; only a
    // session that failed without one is a transfer error.
    if (err && !resp.HvError && resp.HvStatus < 400)
        resp.HvError = err;
    const ov_u32 rc = push_rcode(resp);
    record_request(ctx, resp, rc);
    // Only this code lets the new ids out; with any other the caller's id fields are not written
    // here.
    if (rc != 4096)
        return;
    // The new entry id is taken from whichever of the two response types the session ended with.
    std::string eid;
    if (const auto *c = resp.Response<hvtype::CFSCommitResp>())
        eid = c->EntryId;
    else if (const auto *s = resp.Response<hvtype::CFSDSyncStatusResp>())
        eid = s->Success.EntryId;
    // The group id and parent are those that came in; a diff gives the file a new entry id only.
    id_from(in.ufi_gid, out.ufo_newgid);
    id_from(eid, out.ufo_neweid);
    if (out.ufo_newpfid != nullptr)
        *out.ufo_newpfid = in.ufi_pfid;
}

// The unchanged ranges come from the clone source's version, then the file
// goes whole.
void patched(struct hv_api_ctx *ctx, struct hv_opinfo *oi, struct hv_ufop *op)
{
    const hv_ufin_t &in = op->ufop_in;
    std::vector<hvtype::HvDirtyRegion> regs = regions_of(in);
    // The loop below moves through the file in one direction, so the ranges must be in order of
    // their start.
    std::sort(regs.begin(), regs.end(),
              [](const auto &a, const auto &b) { return a.StartOff < b.StartOff; });
    // Only bytes that both the source version and the new file have can be fetched; what lies
    // beyond the source's size is left as the local file has it.
    const int64_t base = std::min<int64_t>((int64_t)in.ufi_altsize, (int64_t)in.ufi_size);
    // Opened without truncation, because the dirty bytes already in the file must stay.
    const int fd = ::open(in.ufi_lpath, O_WRONLY);
    if (fd < 0)
        return;
    int64_t at = 0;
    bool ok = true;
    // After the first failure the remaining gaps are skipped, and an empty gap costs no request.
    auto fill = [&](int64_t from, int64_t to) {
        if (!ok || to <= from)
            return;
        cfsapi::RegionResult r =
            cfsapi::CFSGetRegion(in.ufi_altgid, in.ufi_alteid, "download:fs:id", in.ufi_cpath, fd,
                                 {}, from, to - from, request(oi, "download:fs:id"));
        // A short answer counts as a failure, as it would leave a hole in the file about to be
        // uploaded.
        ok = (r.status == 200 || r.status == 206) && r.bytes == to - from;
    };
    // With a base of 12288 and one dirty range 4096-8191, the loop fetches 0 to 4096 and moves on
    // to 8192; the last fill fetches 8192 to 12288.
    for (const auto &d : regs) {
        fill(at, std::min(d.StartOff, base));
        // The maximum keeps the position from moving back when a range lies inside an earlier one.
        at = std::max(at, d.EndOff + 1);
    }
    fill(at, base);
    ::close(fd);
    if (!ok)
        return;
    // The regions are cleared in a copy, so the caller's request keeps its own, while the id
    // pointers in the copy still lead to the caller's fields.
    hv_ufop_t whole = *op;
    whole.ufop_in.ufi_regions = nullptr;
    whole.ufop_in.ufi_nregions = 0;
    hv_host.HvPushUploadFileCFS_C(ctx, oi, &whole);
}

}  // namespace

struct CloudDelta::Pools {};

CloudDelta::CloudDelta(const std::string &url) : pools_(std::make_unique<Pools>())
{
    auto ds = tpool::OVCreateThreadPool("DIFF_SYNC_THREAD_POOL", 1, 4);
    auto dr = tpool::OVCreateThreadPool("DIFF_READ_THREAD_POOL", 1, 4);
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_url = url;
        g_dsync = ds;
        g_dread = dr;
        g_whole = false;
        g_regions.clear();
        g_calls = 0;
    }
    // Installed last, when the address and pools the callbacks need are in place.
    hv_host.HvPushDeltaUploadFileCFS_C = delta;
    hv_host.HvPushDeltaUploadPatchedFileCFS_C = patched;
}

CloudDelta::~CloudDelta()
{
    std::shared_ptr<tpool::ORVANEThreadPool> ds, dr;
    {
        std::lock_guard<std::mutex> g(g_mu);
        ds.swap(g_dsync);
        dr.swap(g_dread);
    }
    // Draining waits for work, so it runs after the lock is released. The globals are null from
    // the swap on, and delta dereferences its pools, so the engine must make no more delta calls
    // by then.
    ds->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
    dr->OVDestroyThreadPool(tpool::OV_DRAIN_TPOOL);
}

void CloudDelta::want_whole(bool on)
{
    std::lock_guard<std::mutex> g(g_mu);
    // Stays in force for later calls until it is switched off or a new CloudDelta is made.
    g_whole = on;
}

std::string CloudDelta::last_regions() const
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_regions;
}

int CloudDelta::calls() const
{
    std::lock_guard<std::mutex> g(g_mu);
    // Counts calls of delta; patched does not add to it.
    return g_calls;
}

}  // namespace hvtest
