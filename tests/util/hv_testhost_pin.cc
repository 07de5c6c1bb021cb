/*
 * Keeps a folder's pin record in two extended attributes, the fixed struct in one and a compact
 * payload in the other, and answers the downloads and status posts of a pin run. The callbacks are
 * plain functions that find the test's state through g_host, which the constructor sets and the
 * destructor clears, so the download and post callbacks need a live PinHost. Each of those records
 * its call under mu_ before returning a forced error, so a test can count failed attempts too.
 */
#include "hv_testhost_pin.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cfsapi/download.h"
#include "hv_ctx.h"
#include "hv_host.h"
#include "hv_pin.h"
#include "ov_sys.h"
#include "ov_utf8.h"

namespace hvtest {

namespace {

constexpr const char *kRecName = "user.hovrel.pin";
constexpr const char *kPayloadName = "user.hovrel.pinroot";

PinHost *g_host = nullptr;  // the one installed

// The payload: bounds, statistics, then each list as a count and
// length-prefixed texts. A compact form, so that it fits any file system's
// attribute size.
std::string encode(const hv_pinrdata_t &rd)
{
    std::string b;
    auto put = [&b](const void *p, size_t n) { b.append((const char *)p, n); };
    put(&rd.pr_criteria.pc_minsz, 8);
    put(&rd.pr_criteria.pc_maxsz, 8);
    put(&rd.pr_stat, sizeof(rd.pr_stat));
    // Nothing in the bytes tells the two lists apart, so this order must stay the same as in
    // decode.
    for (const hv_ppatlist_t *l : {&rd.pr_criteria.pc_ipatlist, &rd.pr_criteria.pc_epatlist}) {
        ov_u32 n = l->ppl_len;
        put(&n, 4);
        for (ov_u32 i = 0; i < n; i++) {
            // The length takes one byte, so a pattern has to be shorter than 256 bytes. ".tmp" is
            // stored as 5 bytes: the value 4, then the text.
            ov_u8 len = (ov_u8)l->ppl_list[i].ppat_len;
            put(&len, 1);
            put(l->ppl_list[i].ppat_reg, len);
        }
    }
    return b;
}

// Reads the fields in the order encode wrote them. On false, rd may already be partly filled.
bool decode(const std::string &b, hv_pinrdata_t *rd)
{
    size_t off = 0;
    auto get = [&](void *p, size_t n) {
        if (off + n > b.size())
            return false;
        memcpy(p, b.data() + off, n);
        off += n;
        return true;
    };
    if (!get(&rd->pr_criteria.pc_minsz, 8) || !get(&rd->pr_criteria.pc_maxsz, 8) ||
        !get(&rd->pr_stat, sizeof(rd->pr_stat)))
        return false;
    for (hv_ppatlist_t *l : {&rd->pr_criteria.pc_ipatlist, &rd->pr_criteria.pc_epatlist}) {
        ov_u32 n = 0;
        // The count is checked before it is used as a loop bound over the fixed list.
        if (!get(&n, 4) || n > HV_PIN_NPATTERNS)
            return false;
        l->ppl_len = n;
        for (ov_u32 i = 0; i < n; i++) {
            ov_u8 len = 0;
            if (!get(&len, 1) || len >= HV_PIN_PATTERNSZ)
                return false;
            hv_ppat_t &p = l->ppl_list[i];
            // Clearing the whole entry first leaves zeros after a pattern shorter than its field.
            memset(&p, 0, sizeof(p));
            if (!get(p.ppat_reg, len))
                return false;
            p.ppat_len = len;
            // The payload holds no type, so each pattern comes back with this one.
            p.ppat_typ = HV_PIN_PATTERN_END;
        }
    }
    return true;
}

int set_xattr(const char *fpath, struct hv_pinxattr *x)
{
    // A forced error returns before either attribute is touched, so the old record survives.
    if (int e = g_host ? g_host->set_err.load() : 0)
        return e;
    hv_pinxattr_t fixed = *x;
    // A pointer means nothing once stored, so it is cleared in a copy and the caller's struct
    // stays unchanged.
    fixed.pin_rdata = nullptr;
    if (::setxattr(fpath, kRecName, &fixed, sizeof(fixed), 0) != 0)
        return errno;
    if (x->pin_rdata) {
        const std::string b = encode(*x->pin_rdata);
        if (::setxattr(fpath, kPayloadName, b.data(), b.size(), 0) != 0)
            return errno;
    } else if (::removexattr(fpath, kPayloadName) != 0 && errno != ENODATA) {
        return errno;
    }
    return 0;
}

int get_xattr(const char *fpath, struct hv_pinxattr *x)
{
    // Saved because the assignment to *x below would replace the caller's buffer pointer with the
    // stored null.
    hv_pinrdata_t *rd = x->pin_rdata;
    hv_pinxattr_t fixed{};
    ssize_t n = ::getxattr(fpath, kRecName, &fixed, sizeof(fixed));
    if (n < 0)
        return errno;
    if ((size_t)n != sizeof(fixed))
        return EIO;
    fixed.pin_rdata = rd;
    *x = fixed;
    if (!rd)
        return 0;
    // A payload larger than this buffer makes getxattr fail, and its errno is returned.
    char buf[16384];
    n = ::getxattr(fpath, kPayloadName, buf, sizeof(buf));
    // A record without a payload is valid: the result is 0 and rd keeps what the caller had in it.
    if (n < 0)
        return errno == ENODATA ? 0 : errno;
    return decode(std::string(buf, (size_t)n), rd) ? 0 : EIO;
}

int canon_paths(const char *fpath, struct hv_paths *pp, bool /*validate*/)
{
    const size_t len = strlen(fpath);
    std::vector<char> canon(len * 3 + 8);
    if (!ov_string_tolower_fit(canon.data(), fpath, canon.size()))
        return ENAMETOOLONG;
    pp->hvp_orig = (char *)ov_malloc(len + 1);
    pp->hvp_canon = (char *)ov_malloc(strlen(canon.data()) + 1);
    if (!pp->hvp_orig || !pp->hvp_canon) {
        hv_free_canon(pp);
        return ENOMEM;
    }
    memcpy(pp->hvp_orig, fpath, len + 1);
    strcpy(pp->hvp_canon, canon.data());
    pp->hvp_istmp = false;
    return 0;
}

// Takes the size from the test's size_of, fetches that many bytes from the cloud test server into
// a file in the stage folder, and returns that file's path, allocated with ov_alloc_sprintf.
int download(struct hv_api_ctx * /*ctx*/, struct cfs_id *gid, struct cfs_id *eid, char **stage,
             ov_u64 *size)
{
    char g[HV_UUID_STRLEN + 1], e[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(gid, g);
    hv_cfs_id_tostr(eid, e);
    std::string base;
    PinHost::SizeOf size_of;
    {
        // The lock covers only the bookkeeping and the copies of base_ and size_of_. It is
        // released before size_of runs and data moves, so that function may call PinHost methods
        // and parallel downloads do not wait for each other.
        std::lock_guard<std::mutex> lk(g_host->mu_);
        g_host->dl_.push_back(g);
        auto it = g_host->dl_err_.find(g);
        if (it != g_host->dl_err_.end())
            return it->second;
        base = g_host->base_;
        size_of = g_host->size_of_;
    }
    const int64_t n = size_of(g, e);
    // A negative size means the file does not exist, and no request is made.
    if (n < 0)
        return ENOENT;
    // Both ids are in the name, so another eid of the same gid gets its own file, while a repeated
    // download truncates and rewrites the old one.
    const std::string name = std::string("pin.") + g + "." + e;
    int fd = ov_openat(hv_gctx->hvt_stage_fd, name.c_str(),
                       O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    int rc = 0;
    // An empty file needs no request; the stage file created above is already the right result.
    if (n > 0) {
        hvtype::CFSRequest req;
        req.FillRequest(base, "GET", "tok-testhost", "device-testhost", "testhost-");
        cfsapi::RegionResult r =
            cfsapi::CFSGetRegion(g, e, "pin:download", name, fd, {}, 0, n, std::move(req));
        if (r.status == 404)
            rc = ENOENT;
        else if ((r.status != 200 && r.status != 206) || r.bytes != n)
            rc = EIO;
    }
    ov_close(fd);
    // A failed download leaves no partial file in the stage folder, and *stage and *size are not
    // written.
    if (rc != 0) {
        (void)unlinkat(hv_gctx->hvt_stage_fd, name.c_str(), 0);
        return rc;
    }
    *stage = ov_alloc_sprintf("%s/%s", hv_gctx->hvt_stage, name.c_str());
    *size = (ov_u64)n;
    return *stage ? 0 : ENOMEM;
}

// Picks the etag for a post: a stats post prefers the stats etag, then the general one, and with
// neither set the caller's own etag is echoed. After answer_etag(A) and answer_stats_etag(B), a
// stats post gets B and a multi post gets A.
void answer(const cfs_id_t *etag, cfs_id_t *netag, bool stats)
{
    if (!netag)
        return;
    std::lock_guard<std::mutex> lk(g_host->mu_);
    if (stats && g_host->have_stats_etag_)
        *netag = g_host->stats_etag_;
    else
        *netag = g_host->have_etag_ ? g_host->etag_ : *etag;
}

int post_stats(struct cfs_id *etag, struct hv_pwstat *st, const char *fid, const char *path,
               int status, struct cfs_id *netag, bool retry)
{
    PinHost::StatsPost p;
    p.fid = fid;
    p.path = path ? path : "";
    p.status = status;
    p.retry = retry;
    // The counters are copied as numbers, so later changes by the pin run do not alter what was
    // recorded.
    p.nfile = hv_pws_get(st->pws_nfile);
    p.datasz = hv_pws_get(st->pws_datasz);
    p.nerr = hv_pws_get(st->pws_nerr);
    p.fnfile = hv_pws_get(st->pws_fnfile);
    p.nhit = hv_pws_get(st->pws_nhit);
    p.nrej = hv_pws_get(st->pws_nrej);
    p.nfolder = hv_pws_get(st->pws_nfolder);
    {
        std::lock_guard<std::mutex> lk(g_host->mu_);
        g_host->stats_.push_back(p);
    }
    if (int e = g_host->stats_err.load())
        return e;
    answer(etag, netag, true);
    return 0;
}

int post_multi(struct cfs_id *etag, struct hv_pfolder *folders, int nent, int status,
               struct cfs_id *netag, bool retry)
{
    PinHost::MultiPost p;
    p.status = status;
    p.nent = nent;
    p.retry = retry;
    // Entries with the zero id are left out of fids, while p.nent keeps the full count: three
    // entries with one zero id give nent 3 and two fids.
    for (int i = 0; i < nent; i++) {
        if (hv_cfs_id_compare(&folders[i].pf_fid, &hv_zero_id) == 0)
            continue;
        char t[HV_UUID_STRLEN + 1];
        p.fids.push_back(hv_cfs_id_tostr(&folders[i].pf_fid, t));
    }
    {
        std::lock_guard<std::mutex> lk(g_host->mu_);
        g_host->multi_.push_back(p);
    }
    if (int e = g_host->multi_err.load())
        return e;
    answer(etag, netag, false);
    return 0;
}

}  // namespace

// The members are set in the initializer list, before g_host makes this object reachable from the
// callbacks.
PinHost::PinHost(const std::string &base_url, SizeOf size_of)
    : base_(base_url), size_of_(std::move(size_of))
{
    g_host = this;
    hv_host.HvSetPinXattr = set_xattr;
    hv_host.HvGetPinXattr = get_xattr;
    hv_host.HvPinGetCanonPaths_C = canon_paths;
    hv_host.HvPinDownloadFileCFS_C = download;
    hv_host.HvPinPostStats_C = post_stats;
    hv_host.HvPinPostMultiStatus_C = post_multi;
}

// The entries in hv_host stay as they are, so downloads and posts must have finished before this
// runs.
PinHost::~PinHost() { g_host = nullptr; }

// Stays in force until replaced, and also answers stats posts while no stats etag is set.
void PinHost::answer_etag(const cfs_id_t &etag)
{
    std::lock_guard<std::mutex> lk(mu_);
    have_etag_ = true;
    etag_ = etag;
}

void PinHost::answer_stats_etag(const cfs_id_t &etag)
{
    std::lock_guard<std::mutex> lk(mu_);
    have_stats_etag_ = true;
    stats_etag_ = etag;
}

// gid must be spelled as hv_cfs_id_tostr writes it, because download looks it up by that text. The
// entry applies to each later download of that gid.
void PinHost::fail_download(const std::string &gid, int err)
{
    std::lock_guard<std::mutex> lk(mu_);
    dl_err_[gid] = err;
}

// Returns a copy made under the lock, so a test can inspect it while posts still arrive.
std::vector<PinHost::StatsPost> PinHost::stats_posts() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return stats_;
}

std::vector<PinHost::MultiPost> PinHost::multi_posts() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return multi_;
}

std::vector<std::string> PinHost::downloads() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return dl_;
}

// Forgets only the recorded calls; etags and forced errors stay in force.
void PinHost::clear()
{
    std::lock_guard<std::mutex> lk(mu_);
    stats_.clear();
    multi_.clear();
    dl_.clear();
}

// Reads the attributes directly, so it works without a PinHost. The payload is not decoded, only
// probed with a size query, and a failure of that query counts as no payload.
int ReadPinRecord(const std::string &dir, struct hv_pinxattr *out, bool *has_payload)
{
    hv_pinxattr_t fixed{};
    ssize_t n = ::getxattr(dir.c_str(), kRecName, &fixed, sizeof(fixed));
    if (n < 0)
        return errno;
    fixed.pin_rdata = nullptr;
    *out = fixed;
    if (has_payload)
        *has_payload = ::getxattr(dir.c_str(), kPayloadName, nullptr, 0) >= 0;
    return 0;
}

}  // namespace hvtest
