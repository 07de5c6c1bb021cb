// The block cache of partly cached files (hv_bcache.h).
//
// What the bitmaps of a partial clone promise, and what every request here
// keeps true:
//   - a region whose RMAP bit is set holds the version's bytes (or bytes
//     written here) over its whole extent below the covered size; a region
//     is never marked resident over a hole that still stands for cloud data;
//   - the covered size only grows with writes; truncation sets it;
//   - a written range is marked dirty before the request returns, so a later
//     diff upload finds it;
//   - no cloud byte fetched for a write or a truncation lands over bytes a
//     write or truncation of the file put in the clone while it was fetched.
#include "hv_bcache.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hv_bmap.h"
#include "hv_clone.h"
#include "hv_ctx.h"
#include "hv_datafs.h"
#include "hv_datastat.h"
#include "hv_extents.h"
#include "hv_host.h"
#include "hv_tunables.h"
#include "ov_fault.h"
#include "ov_lock.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

// A clone made FULL, or one that never had region bitmaps (a whole file
// opened for writing): the region requests have nothing to look up or
// record, and a client that sends them anyway is told to drop its copy of
// the bitmaps.
bool no_bitmaps(const hv_gbuf_t *gb)
{
    return (gb->gb_flags.load() & HV_GB_CLONE_FULLCOPY) || gb->gb_bmhdl == nullptr;
}

struct IdText {
    char s[HV_UUID_STRLEN + 1];
    explicit IdText(const cfs_id_t *id) { hv_cfs_id_tostr(id, s); }
};

// The file buffer of an open clone with its parent folder, held until put()
// or the end of the scope.
class HeldFile {
public:
    ~HeldFile() { put(); }
    bool get(const cfs_id_t *gid, ov_u64 seqno)
    {
        held_ = hv_getgbpfb_bygid(&lk_, gid, seqno, 0, 0, __FILE_NAME__, __LINE__) != nullptr;
        return held_;
    }
    void put()
    {
        if (held_)
            hv_putgbpfb(&lk_);
        held_ = false;
    }
    hv_gbuf_t *gb() const { return lk_.gbp_gb; }

private:
    hv_gbpfb_lock_t lk_{};
    bool held_ = false;
};

ov_u64 align_down(ov_u64 v, ov_u64 regsz) { return v & ~(regsz - 1); }
ov_u64 align_up(ov_u64 v, ov_u64 regsz) { return (v + regsz - 1) & ~(regsz - 1); }

std::string clone_dpath(const hv_gbuf_t *gb)
{
    char d[HV_DATAPATH_BUFSZ];
    return hv_datapath(d, &gb->gb_gid, &gb->gb_eid);
}

std::string clone_path(const hv_gbuf_t *gb)
{
    return std::string(hv_gctx->hvt_smbtransient) + "/" + clone_dpath(gb);
}

int stat_clone(const hv_gbuf_t *gb, ov_statx_t *st)
{
    const std::string d = clone_dpath(gb);
    return ov_fstatx_or_xat(gb->gb_dfd, hv_gctx->hvt_smbtrans_fd, d.c_str(), st);
}

// ---- edge fetches -----------------------------------------------------------------
//
// A write or a truncation that leaves part of a missing region uncovered
// fetches that part's cloud bytes before the region is marked resident. The
// fetch runs with the file and its folder unlocked, as the read path's does,
// so that every other request on the folder goes on meanwhile; the bytes come
// into memory (HvStreamRegion_C, by the bitmaps' cloud ids; at most one
// region per edge) and are placed in the clone only once the file is locked
// again.
// Meanwhile the fetch is listed here under the file's gid with the span of
// regions it will mark resident, and every write or truncation of the file:
//   - records the bytes it put in the clone into each listed fetch whose span
//     they meet: placing skips them, so bytes written meanwhile win over the
//     cloud's;
//   - waits, with no lock of the cache held, for a listed fetch whose span
//     meets the regions it would mark resident itself, and starts over: a
//     second fetch of the same region would lay cloud bytes over the first
//     writer's;
//   - when it lowers the covered size (a truncation down or to zero), marks
//     every listed fetch of the file stale: bytes fetched for the old covered
//     size are dropped and the request starts over.
// A fetch also starts over when the file buffer no longer holds the bitmap
// handle, version or cloud version it was planned for. What is kept is what
// the engine was told of before the bytes were placed: a client that writes
// into a fetched edge and reports it only afterwards still loses the race, as
// it would against a fetch made under the locks. Entries are added and
// removed with the file buffer locked; the list's lock is taken last and
// nothing is locked under it.

using Range = std::pair<ov_u64, ov_u64>;  // [first, second)

bool meets(ov_u64 lo, ov_u64 hi, ov_u64 lo2, ov_u64 hi2) { return lo < hi2 && lo2 < hi; }

class EdgeFetches {
public:
    EdgeFetches()
    {
        ov_init_lock(&lk_);
        ov_init_cv(&cv_);
    }
    // Records [wlo, whi) as written into the fetches of gid it meets; then
    // the id of a fetch of gid whose span meets [mlo, mhi), or 0.
    ov_u64 note(const cfs_id_t *gid, ov_u64 wlo, ov_u64 whi, ov_u64 mlo, ov_u64 mhi)
    {
        ov::LockGuard g(&lk_);
        ov_u64 busy = 0;
        for (Entry &e : live_) {
            if (hv_cfs_id_compare(&e.gid, gid) != 0)
                continue;
            if (meets(wlo, whi, e.lo, e.hi))
                e.written.emplace_back(wlo, whi);
            if (busy == 0 && meets(mlo, mhi, e.lo, e.hi))
                busy = e.id;
        }
        return busy;
    }
    void make_stale(const cfs_id_t *gid)
    {
        ov::LockGuard g(&lk_);
        for (Entry &e : live_)
            if (hv_cfs_id_compare(&e.gid, gid) == 0)
                e.stale = true;
    }
    ov_u64 begin(const cfs_id_t *gid, ov_u64 lo, ov_u64 hi)
    {
        ov::LockGuard g(&lk_);
        live_.push_back(Entry{next_id_++, *gid, lo, hi, {}, false});
        return live_.back().id;
    }
    // The ranges written meanwhile, or false when the fetch went stale.
    bool written(ov_u64 id, std::vector<Range> *out)
    {
        ov::LockGuard g(&lk_);
        const Entry *e = find_locked(id);
        OV_ASSERT(e != nullptr);
        *out = e->written;
        return !e->stale;
    }
    void end(ov_u64 id)
    {
        ov::LockGuard g(&lk_);
        live_.remove_if([&](const Entry &e) { return e.id == id; });
        ov_cv_broadcast(&cv_);
    }
    // Returns once fetch `id` has ended. The caller holds no lock of the cache.
    void wait_gone(ov_u64 id)
    {
        (void)OV_CRASH_POINT("bcache.edge.wait");
        ov::LockGuard g(&lk_);
        while (find_locked(id) != nullptr)
            ov_cv_wait(&cv_, &lk_);
    }

private:
    struct Entry {
        ov_u64 id;
        cfs_id_t gid;
        ov_u64 lo, hi;  // the span of regions it marks resident
        std::vector<Range> written;
        bool stale;
    };
    const Entry *find_locked(ov_u64 id) REQUIRES(lk_)
    {
        for (const Entry &e : live_)
            if (e.id == id)
                return &e;
        return nullptr;
    }

    ov_lock_t lk_;
    ov_cv_t cv_;
    std::list<Entry> live_ GUARDED_BY(lk_);
    ov_u64 next_id_ GUARDED_BY(lk_) = 1;
};

EdgeFetches &edge_fetches()
{
    static EdgeFetches f;
    return f;
}

// A listed fetch, ended when it goes out of scope; declared after the
// HeldFile whose lock it is ended under.
class ListedFetch {
public:
    ListedFetch() = default;
    ~ListedFetch()
    {
        if (id_)
            edge_fetches().end(id_);
    }
    ListedFetch(const ListedFetch &) = delete;
    ListedFetch &operator=(const ListedFetch &) = delete;
    void begin(const cfs_id_t *gid, ov_u64 lo, ov_u64 hi)
    {
        id_ = edge_fetches().begin(gid, lo, hi);
    }
    ov_u64 id() const { return id_; }

private:
    ov_u64 id_ = 0;
};

// [lo, hi) without the ranges in `minus`, in order.
std::vector<Range> subtract(ov_u64 lo, ov_u64 hi, const std::vector<Range> &minus)
{
    std::vector<Range> out{{lo, hi}};
    for (const Range &m : minus) {
        std::vector<Range> next;
        for (const Range &r : out) {
            if (!meets(r.first, r.second, m.first, m.second)) {
                next.push_back(r);
                continue;
            }
            if (r.first < m.first)
                next.emplace_back(r.first, m.first);
            if (m.second < r.second)
                next.emplace_back(m.second, r.second);
        }
        out = std::move(next);
    }
    return out;
}

struct OvFree {
    void operator()(char *p) const { (void)ov_free(p); }
};

// Cloud bytes [off, off + len) to be placed in the clone.
struct Piece {
    ov_u64 off, len;
    std::unique_ptr<char, OvFree> buf;
};

// What must happen before [off, end) is marked resident on a clone whose
// covered size is fsz: `mark` lists the regions of the range that are not
// resident yet (everything past the covered size counts as such); `pieces`
// are, in the first and last of them, the bytes below fsz that the range does
// not cover, so that no region is marked resident over bytes still only in
// the cloud. Regions strictly inside the range are covered whole.
struct EdgePlan {
    EdgePlan() = default;
    ~EdgePlan()
    {
        if (mark)
            hv_bmrarray_deinit(mark);
    }
    EdgePlan(const EdgePlan &) = delete;
    EdgePlan &operator=(const EdgePlan &) = delete;

    hv_bmrarray_t *mark = nullptr;
    std::vector<Piece> pieces;
};

int plan_resident(void *hdl, ov_u64 off, ov_u64 end, ov_u64 fsz, ov_u64 regsz, EdgePlan *plan)
{
    hv_bmrarray_t *arr = plan->mark = hv_bmrarray_init();
    if (!arr)
        return ENOMEM;
    const ov_u64 soff = align_down(off, regsz), eend = align_up(end, regsz);
    const ov_u64 rfsz = align_up(fsz, regsz);
    int rc = 0;
    if (soff < rfsz)
        rc = hv_bmap_get_unset_rranges(hdl, (ov_off)soff, (ov_off)(std::min(eend, rfsz) - 1), arr);
    if (rc == 0 && eend > rfsz)
        rc = hv_bmrarray_do_add_range(arr, (ov_off)std::max(soff, rfsz),
                                      eend - std::max(soff, rfsz), 0);
    if (rc != 0)
        return rc;
    auto listed = [&](ov_u64 region) {
        for (ov_u32 i = 0; i < arr->bmra_cnt; i++) {
            const hv_bmrange_t &r = arr->bmra_arr[i];
            if ((ov_u64)r.bmr_off <= region && region < (ov_u64)r.bmr_off + r.bmr_len)
                return true;
        }
        return false;
    };
    const ov_u64 edges[2] = {soff, align_down(end - 1, regsz)};
    for (int i = 0; i < 2; i++) {
        const ov_u64 rs = edges[i];
        if ((i == 1 && rs == edges[0]) || rs >= fsz || !listed(rs))
            continue;
        const ov_u64 lim = std::min(rs + regsz, fsz);
        if (rs < off)
            plan->pieces.push_back(Piece{rs, std::min(off, lim) - rs, nullptr});
        if (end < lim)
            plan->pieces.push_back(Piece{std::max(end, rs), lim - std::max(end, rs), nullptr});
    }
    return 0;
}

// Fetches the plan's pieces with the file and its folder unlocked, listed in
// `lf` over [lo, hi), and locks them again in hf. 0 with the file locked and
// *restart false: place_pieces may go on. *restart true: the file changed
// under the fetch and the request starts over (locked or not). Otherwise the
// fetch's error, the bitmaps untouched.
int fetch_unlocked(HeldFile &hf, ListedFetch &lf, const cfs_id_t *gid, ov_u64 seqno, ov_u64 lo,
                   ov_u64 hi, EdgePlan &plan, std::vector<Range> *written, bool *restart)
{
    *restart = false;
    hv_gbuf_t *gb = hf.gb();
    void *const hdl = gb->gb_bmhdl;
    const cfs_id_t eid = gb->gb_eid;
    const cfs_id_t cgid = hv_bmap_get_cgid_from_hdl(hdl), ceid = hv_bmap_get_ceid_from_hdl(hdl);
    IdText g(&gb->gb_gid), cg(&cgid), ce(&ceid);
    lf.begin(gid, lo, hi);
    hf.put();
    int rc = 0;
    for (Piece &p : plan.pieces) {
        p.buf.reset(static_cast<char *>(ov_malloc(p.len)));
        if (!p.buf) {
            rc = ENOMEM;
            OV_ERROR(rc, "Failed to allocate memory of size %llu for region edge",
                     (unsigned long long)p.len);
            break;
        }
        ov_u64 got = 0;
        rc = (int)hv_host.HvStreamRegion_C(cg.s, ce.s, p.off, p.len, (ov_u8 *)p.buf.get(), &got);
        if (rc == 0 && got != p.len)
            rc = EIO;
        if (rc != 0) {
            OV_ERROR(rc, "Failed to download off-len:%llu-%zd of file[%s:%s]",
                     (unsigned long long)p.off, (ssize_t)p.len, g.s, ce.s);
            break;
        }
    }
    if (!hf.get(gid, seqno))
        return rc != 0 ? rc : EIO;
    if (rc != 0)
        return rc;
    gb = hf.gb();
    if (!edge_fetches().written(lf.id(), written) || no_bitmaps(gb) || gb->gb_bmhdl != hdl ||
        hv_cfs_id_compare(&gb->gb_eid, &eid) != 0) {
        *restart = true;
        return 0;
    }
    const cfs_id_t ceid2 = hv_bmap_get_ceid_from_hdl(hdl);
    *restart = hv_cfs_id_compare(&ceid2, &ceid) != 0;
    return 0;
}

// Writes the fetched pieces into the clone, except the bytes written
// meanwhile, and makes them durable before any region is marked resident
// over them. The file buffer is locked.
int place_pieces(hv_gbuf_t *gb, const EdgePlan &plan, const std::vector<Range> &written)
{
    int fd = gb->gb_dfd;
    int own = -1;
    if (fd < 0) {
        fd = own =
            ov_openat(hv_gctx->hvt_smbtrans_fd, clone_dpath(gb).c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) {
            int err = errno;
            OV_ERROR(err, "Failed to open clone %s to place region edges", clone_path(gb).c_str());
            return err;
        }
    }
    int rc = 0;
    for (const Piece &p : plan.pieces) {
        for (const Range &r : subtract(p.off, p.off + p.len, written)) {
            if ((rc = ov_pwrite_full(fd, p.buf.get() + (r.first - p.off), r.second - r.first,
                                     (ov_off)r.first)) != 0)
                break;
        }
        if (rc != 0)
            break;
    }
    if (rc == 0 && ov_fdatasync(fd) != 0)
        rc = errno;
    if (rc != 0)
        OV_ERROR(rc, "Failed to write region edges into clone %s", clone_path(gb).c_str());
    if (own >= 0)
        ov_close(own);
    return rc;
}

// fetch_unlocked, then place_pieces once the file is locked again. *fsz is
// the covered size read again afterwards: another request may have moved it
// on meanwhile.
int fetch_and_place(HeldFile &hf, ListedFetch &lf, const cfs_id_t *gid, ov_u64 seqno, ov_u64 lo,
                    ov_u64 hi, EdgePlan &plan, std::vector<Range> *written, bool *restart,
                    ov_u64 *fsz)
{
    int rc = fetch_unlocked(hf, lf, gid, seqno, lo, hi, plan, written, restart);
    if (rc != 0 || *restart)
        return rc;
    if ((rc = place_pieces(hf.gb(), plan, *written)) != 0)
        return rc;
    if (hv_bmap_get_file_sz(hf.gb()->gb_bmhdl, fsz) != 0)
        OV_FATAL(0, "Failed to read bmap header for file size rounded upto region size");
    return 0;
}

}  // namespace

// ---- caching regions on demand ------------------------------------------------------

int hv_fcache_regions(const hvvfso_t *fso, ov_u64 in_off, ov_u64 in_len, bool trunc,
                      ov_u64 *out_offp, ov_u64 *out_lenp, ov_u64 *out_fszp, bool *clear_bmap,
                      bool async)
{
    if (clear_bmap)
        *clear_bmap = false;
    hv_bmrarray_t *arr = hv_bmrarray_init();
    if (!arr)
        return ENOMEM;
    HeldFile hf;
    if (!hf.get(&fso->fso_handle, fso->fso_seqno)) {
        IdText g(&fso->fso_handle);
        OV_ERROR(ENOENT,
                 "Failed to find gbuf for gid %s seq %llu while caching regions in off-len "
                 "%llu:%llu",
                 g.s, (unsigned long long)fso->fso_seqno, (unsigned long long)in_off,
                 (unsigned long long)in_len);
        hv_bmrarray_deinit(arr);
        return ENOENT;
    }
    hv_gbuf_t *gb = hf.gb();
    if (no_bitmaps(gb)) {
        for (ov_u64 *p : {out_offp, out_lenp, out_fszp})
            if (p)
                *p = 0;
        if (clear_bmap)
            *clear_bmap = true;
        hv_bmrarray_deinit(arr);
        return 0;
    }
    const std::string cpath = clone_path(gb);
    ov_statx_t st;
    if (stat_clone(gb, &st) != 0)
        OV_FATAL(errno, "Failed to find clone %s during on-demand caching of range %llu:%llu",
                 cpath.c_str(), (unsigned long long)in_off, (unsigned long long)in_len);
    const int dfd = gb->gb_dfd;
    void *hdl = gb->gb_bmhdl;
    IdText g(&gb->gb_gid);
    const cfs_id_t ceid = hv_bmap_get_ceid_from_hdl(hdl);
    if (hv_cfs_id_is_null(&ceid))
        OV_WARN("Cloud entry-id in bmap xattrs of smbtransient clone %s is NULL, will use latest "
                "cloud entry-id for caching regions",
                cpath.c_str());
    IdText e(&ceid);
    ov_u64 regsz = 0;
    int rc = hv_bmap_get_region_sz(hdl, &regsz);
    if (rc != 0) {
        hv_bmrarray_deinit(arr);
        return rc;
    }

    ov_u64 reg_soff = align_down(in_off, regsz), off, len;
    if (st.st_size < reg_soff) {
        if (!trunc) {
            hv_bmrarray_deinit(arr);
            return E2BIG;
        }
        off = reg_soff = align_down(st.st_size, regsz);
        len = regsz;
    } else {
        off = in_off;
        len = in_len + (ov_u64)hv_bcache_rd_ahead_reg_cnt * regsz;
    }
    ov_u64 fsz = 0;
    (void)hv_bmap_get_file_sz(hdl, &fsz);
    if (out_offp)
        *out_offp = off;
    if (out_lenp)
        *out_lenp = len;
    if (out_fszp)
        *out_fszp = fsz;
    const ov_u64 eoff = align_down(off + len - 1, regsz) + regsz - 1;
    OV_DEBUG(0, "hv_fcache_regions: %llu:%llu", (unsigned long long)off, (unsigned long long)len);

    rc = hv_bmap_get_unset_rranges(hdl, (ov_off)reg_soff, (ov_off)eoff, arr);
    if (rc != 0) {
        OV_ERROR(rc,
                 "Failed to read RMAP of clone %s during on-demand caching of range "
                 "%llu:%llu(%llu:%llu)",
                 cpath.c_str(), (unsigned long long)off, (unsigned long long)len,
                 (unsigned long long)reg_soff, (unsigned long long)eoff);
        hv_bmrarray_deinit(arr);
        return rc;
    }
    if (arr->bmra_cnt == 0) {
        hv_bmrarray_deinit(arr);
        return 0;
    }

    // The downloads run without the file's locks, so that other requests on
    // the file go on meanwhile.
    hf.put();
    for (ov_u32 i = 0; i < arr->bmra_cnt; i++) {
        const hv_bmrange_t &r = arr->bmra_arr[i];
        int fd = -1;
        if (!async && (fd = ov_dup(dfd)) < 0) {
            rc = errno;
            OV_ERROR(rc, "Dup of smbtransient fd failed");
            break;
        }
        rc = (int)hv_host.HvDownloadRegion_C(g.s, e.s, fso->fso_seqno, (ov_u64)(ov_s64)fd,
                                             cpath.c_str(), (ov_u64)r.bmr_off,
                                             (unsigned long)r.bmr_len, st.st_size, hdl, async);
        if (rc != 0) {
            OV_ERROR(rc, "Failed to download off-len:%llu-%zd of file[%s:%s]",
                     (unsigned long long)r.bmr_off, (ssize_t)r.bmr_len, g.s, e.s);
            break;
        }
    }
    if (rc == 0) {
        if (!hf.get(&fso->fso_handle, fso->fso_seqno))
            rc = EBADF;
        else
            rc = hv_bmap_set_rregions(hf.gb()->gb_bmhdl, cpath.c_str(), arr);
    }
    hv_bmrarray_deinit(arr);
    return rc;
}

// ---- streaming ------------------------------------------------------------------

int hv_fstream_region(const hvvfso_t *fso, ov_u64 off, ov_u64 len, char *buf, ov_u64 *buflen)
{
    HeldFile hf;
    if (!hf.get(&fso->fso_handle, fso->fso_seqno)) {
        IdText g(&fso->fso_handle);
        OV_ERROR(ENOENT,
                 "Failed to get gbuf lock for gid %s while doing streaming of off-len %llu-%llu",
                 g.s, (unsigned long long)off, (unsigned long long)len);
        return ENOENT;
    }
    // A clone made FULL holds the whole file and has no bitmaps to ask: the
    // client reads the clone itself.
    if (no_bitmaps(hf.gb()))
        return EEXIST;
    void *hdl = hf.gb()->gb_bmhdl;
    const cfs_id_t cgid = hv_bmap_get_cgid_from_hdl(hdl), ceid = hv_bmap_get_ceid_from_hdl(hdl);
    IdText g(&cgid), e(&ceid);
    ov_u64 fsz = 0;
    int rc = hv_bmap_get_file_sz(hdl, &fsz);
    if (rc != 0)
        OV_FATAL(rc, "Failed to read bmap header for file size");
    if (fsz < off || (fsz == off && len != 0)) {
        OV_ERROR(E2BIG, "file size %zu, off-len: (%llu-%llu) not satisfiable", (size_t)fsz,
                 (unsigned long long)off, (unsigned long long)len);
        return E2BIG;
    }
    int all = 0;
    rc = hv_bmap_validate_rregion(hdl, (ov_off)off, len, false, true, &all);
    hf.put();
    if (rc != 0)
        return rc;
    if (all)
        return EEXIST;
    rc = (int)hv_host.HvStreamRegion_C(g.s, e.s, off, len, (ov_u8 *)buf, buflen);
    if (rc != 0)
        OV_ERROR(rc, "Failed to download off-len:%llu-%llu of file[%s.%s]", (unsigned long long)off,
                 (unsigned long long)len, g.s, e.s);
    return rc;
}

// ---- recording writes and truncations ---------------------------------------------------

int hv_fdirty_regions_write(const cfs_id_t * /*pfid*/, const cfs_id_t *gid, ov_u64 off, ov_u64 len,
                            ov_u64 fsoseqno, bool *clear_bmap)
{
    if (clear_bmap)
        *clear_bmap = false;
    for (;;) {
        HeldFile hf;
        if (!hf.get(gid, fsoseqno))
            return EIO;
        hv_gbuf_t *gb = hf.gb();
        if (no_bitmaps(gb)) {
            if (clear_bmap)
                *clear_bmap = true;
            return 0;
        }
        void *hdl = gb->gb_bmhdl;
        ov_u64 regsz = 0;
        int rc = hv_bmap_get_region_sz(hdl, &regsz);
        if (rc != 0)
            return rc;
        int all = 0;
        rc = hv_bmap_validate_rregion(hdl, (ov_off)off, len, false, true, &all);
        if (rc != 0 && rc != E2BIG) {
            OV_ERROR(rc, "Failed to validate RMAP for off:%llu, len:%llu", (unsigned long long)off,
                     (unsigned long long)len);
            return rc;
        }
        ov_u64 fsz = 0;
        if (hv_bmap_get_file_sz(hdl, &fsz) != 0)
            OV_FATAL(0, "Failed to read bmap header for file size rounded upto region size");
        const ov_u64 end = off + len;
        const bool fill = len != 0 && (rc == E2BIG || !all || end > fsz);
        const ov_u64 lo = align_down(off, regsz), hi = align_up(end, regsz);
        if (ov_u64 busy = edge_fetches().note(gid, off, end, fill ? lo : 0, fill ? hi : 0)) {
            hf.put();
            edge_fetches().wait_gone(busy);
            continue;
        }
        ListedFetch lf;
        if (fill) {
            // Bytes of partly written regions that are still only in the
            // cloud come in first: a resident bit over a hole would later be
            // read, or uploaded, as zeros.
            const std::string cpath = clone_path(gb);
            EdgePlan plan;
            if ((rc = plan_resident(hdl, off, end, fsz, regsz, &plan)) != 0)
                return rc;
            if (!plan.pieces.empty()) {
                std::vector<Range> written;
                bool restart = false;
                rc = fetch_and_place(hf, lf, gid, fsoseqno, lo, hi, plan, &written, &restart, &fsz);
                if (restart)
                    continue;
                if (rc != 0)
                    return rc;
                gb = hf.gb();
            }
            // The covered size follows the write and never shrinks.
            if (end > fsz && (rc = hv_bmap_update_hdl(hdl, HV_BMAP_UPDT_FSIZE, &end)) != 0) {
                OV_ERROR(rc, "Failed to update bmap xattrs with new filesize:%zd", (ssize_t)end);
                return rc;
            }
            if ((rc = hv_bmap_set_rregions(hdl, cpath.c_str(), plan.mark)) != 0) {
                OV_ERROR(rc, "Failed to set RMAP bit for range %llu:%llu during extending write",
                         (unsigned long long)off, (unsigned long long)len);
                return rc;
            }
        }
        // A write that is not marked dirty would never be uploaded: its
        // failure is the answer, though the clone is still zero-filled to the
        // covered size.
        int drc = hv_bmap_set_dregion(hdl, (ov_off)off, len);
        if (drc != 0)
            OV_ERROR(drc, "Failed to set DMAP bits for range %llu:%llu", (unsigned long long)off,
                     (unsigned long long)len);
        else if ((drc = hv_bmap_fsync(hdl)) != 0)
            OV_ERROR(drc, "Failed to write out the bitmaps after dirtying range %llu:%llu",
                     (unsigned long long)off, (unsigned long long)len);
        rc = hv_fdirty_extending_write(gb, off, len, regsz);
        return drc != 0 ? drc : rc;
    }
}

int hv_fdirty_extending_write(hv_gbuf_t *gb, ov_u64 off, ov_u64 len, ov_u64 iosz)
{
    ov_statx_t st;
    if (stat_clone(gb, &st) != 0)
        OV_FATAL(errno,
                 "HV_FSTATX_OR_XAT() failed on clone %s/%s during dirtying of range %llu:%llu",
                 hv_gctx->hvt_smbtransient, clone_dpath(gb).c_str(), (unsigned long long)off,
                 (unsigned long long)len);
    if (off > st.st_size) {
        const ov_u64 zoff = st.st_size, zlen = off - st.st_size;
        int rc = hv_fdirty_do_zfod_write(gb, gb->gb_dfd, zoff, zlen, iosz);
        if (rc != 0)
            OV_FATAL(
                rc,
                "zfod write for %llu:%zd during extending write %llu:%llu failed on clone %s/%s",
                (unsigned long long)zoff, (ssize_t)zlen, (unsigned long long)off,
                (unsigned long long)len, hv_gctx->hvt_smbtransient, clone_dpath(gb).c_str());
        OV_INFO("Successfully did zero-filled write in range %llu:%jd in extending write context.",
                (unsigned long long)zoff, (intmax_t)zlen);
    }
    return 0;
}

int hv_fdirty_do_zfod_write(hv_gbuf_t * /*gb*/, int fd, ov_u64 off, ov_u64 len, ov_u64 iosz)
{
    int rc = ov_clear_extend(fd, (ov_off)off, (ov_off)len, iosz, 0);
    if (rc != 0) {
        OV_ERROR(rc, "Failed to do zero-filled write in range %llu:%jd", (unsigned long long)off,
                 (intmax_t)len);
        return rc;
    }
    OV_INFO("Successfully did zero-filled write in range %llu:%jd", (unsigned long long)off,
            (intmax_t)len);
    return 0;
}

int hv_fdirty_regions_truncate(const cfs_id_t * /*pfid*/, const cfs_id_t *gid, ov_u64 newsz,
                               ov_u64 fsoseqno)
{
    for (;;) {
        HeldFile hf;
        if (!hf.get(gid, fsoseqno))
            return EIO;
        hv_gbuf_t *gb = hf.gb();
        // A clone made FULL has no bitmaps left to record anything in; a later
        // truncation of it is the file's own business.
        if (no_bitmaps(gb))
            return 0;
        if (newsz == 0) {
            edge_fetches().make_stale(gid);
            if (hv_clone_convert_type(gb, HV_CTYP_FULL) != 0)
                OV_FATAL(0, "Failed to convert the zero file to a full file");
            return 0;
        }
        void *hdl = gb->gb_bmhdl;
        ov_u64 regsz = 0, fsz = 0;
        if (hv_bmap_get_region_sz(hdl, &regsz) != 0 || hv_bmap_get_file_sz(hdl, &fsz) != 0)
            OV_FATAL(0, "Failed to read bmap header for rounded-up file size");
        const ov_u64 r_fsz = align_up(fsz, regsz);
        int rc;
        if (newsz < fsz) {
            edge_fetches().make_stale(gid);
            rc = hv_bmap_update_hdl(hdl, HV_BMAP_UPDT_FSIZE, &newsz);
            if (rc != 0)
                OV_ERROR(rc,
                         "Failed to update bmap xattrs with new filesize: %zu for truncate-down",
                         (size_t)newsz);
            return rc;
        }
        ov_statx_t st;
        if (stat_clone(gb, &st) != 0)
            OV_FATAL(errno,
                     "HV_FSTATX_OR_XAT() failed on clone %s/%s during truncate to new size: %zu",
                     hv_gctx->hvt_smbtransient, clone_dpath(gb).c_str(), (size_t)newsz);
        const std::string cpath = clone_path(gb);
        const ov_u64 zoff = st.st_size;
        // The old last region's cloud bytes come in before the size moves past
        // them, so that it is never marked resident over them.
        const bool fill = zoff < newsz && align_up(newsz, regsz) > r_fsz;
        const ov_u64 lo = align_down(zoff, regsz), hi = align_up(newsz, regsz);
        if (ov_u64 busy = edge_fetches().note(gid, zoff, std::max(zoff, newsz), fill ? lo : 0,
                                              fill ? hi : 0)) {
            hf.put();
            edge_fetches().wait_gone(busy);
            continue;
        }
        ListedFetch lf;
        EdgePlan plan;
        std::vector<Range> written;
        if (fill) {
            if ((rc = plan_resident(hdl, zoff, newsz, fsz, regsz, &plan)) != 0)
                return rc;
            if (!plan.pieces.empty()) {
                bool restart = false;
                // A write past the new size meanwhile came after this
                // truncation: the covered size read again stands.
                rc = fetch_and_place(hf, lf, gid, fsoseqno, lo, hi, plan, &written, &restart, &fsz);
                if (restart)
                    continue;
                if (rc != 0)
                    return rc;
                gb = hf.gb();
            }
        }
        const ov_u64 nfsz = std::max(newsz, fsz);
        if (hv_bmap_update_hdl(hdl, HV_BMAP_UPDT_FSIZE, &nfsz) != 0)
            OV_FATAL(0, "Failed to update file size in bitmap headers");
        if (zoff >= newsz)
            return 0;
        const ov_u64 zlen = newsz - zoff;
        if (fill && (rc = hv_bmap_set_rregions(hdl, cpath.c_str(), plan.mark)) != 0) {
            OV_ERROR(rc, "Failed to set RMAP bits for range %llu:%jd during truncate-up",
                     (unsigned long long)zoff, (intmax_t)zlen);
            return rc;
        }
        int drc = hv_bmap_set_dregion(hdl, (ov_off)zoff, zlen);
        if (drc != 0)
            OV_ERROR(drc, "Failed to set DMAP bits for range %llu:%jd during truncate-up",
                     (unsigned long long)zoff, (intmax_t)zlen);
        else if ((drc = hv_bmap_fsync(hdl)) != 0)
            OV_ERROR(drc, "Failed to write out the bitmaps after truncate-up to %jd",
                     (intmax_t)newsz);
        // Bytes written into the range while the edge was fetched stay.
        for (const Range &r : subtract(zoff, newsz, written)) {
            rc = hv_fdirty_do_zfod_write(gb, gb->gb_dfd, r.first, r.second - r.first, regsz);
            if (rc != 0)
                OV_FATAL(rc,
                         "Failed to do zfod write in range %llu:%jd during ftruncate() to %jd "
                         "failed on clone %s",
                         (unsigned long long)zoff, (intmax_t)zlen, (intmax_t)newsz, cpath.c_str());
        }
        return drc;
    }
}

// ---- the client's copy of the bitmaps ----------------------------------------------------

int hv_fcopy_maps(const hvvfso_t *fso, hv_bcache_t *bc)
{
    HeldFile hf;
    if (!hf.get(&fso->fso_handle, fso->fso_seqno))
        return EBADF;
    hv_gbuf_t *gb = hf.gb();
    if (!(gb->gb_flags.load() & HV_GB_BMHDL))
        return 0;
    int rc = hv_bmap_copy_maps(gb->gb_bmhdl, bc);
    if (rc != 0)
        OV_ERROR(rc, "Failed to copy bitmaps for client");
    return rc;
}

// ---- debugging checks -------------------------------------------------------------------

namespace {

ov_u64 now_sec()
{
    ov_timespec t;
    ov_clock_gettime(CLOCK_MONOTONIC_RAW, &t);
    return (ov_u64)t.tv_sec;
}

}  // namespace

void hv_debug_validate_holes(int srcfd, const char *srcpath, int dstfd, const char *dstpath)
{
    const ov_u64 t0 = now_sec();
    ov_stat_t sst, dst;
    if (ov_fstat(srcfd, &sst) != 0) {
        OV_ERROR(errno, "fstatxat() failed at %s while verifying extents", srcpath);
        return;
    }
    if (ov_fstat(dstfd, &dst) != 0) {
        OV_ERROR(errno, "fstatxat() failed at %s while verifying extents", dstpath);
        return;
    }
    if (sst.st_size == 0)
        return;
    hv_bmrarray_t *sa = nullptr, *da = nullptr;
    int rc = hv_mac_get_extent_info(srcfd, srcpath, 0, (ov_size)sst.st_size, &sa, true);
    if (rc != 0) {
        OV_ERROR(rc, "Failed to get extents for %s", srcpath);
        return;
    }
    rc = hv_mac_get_extent_info(dstfd, dstpath, 0, (ov_size)dst.st_size, &da, true);
    if (rc != 0) {
        OV_ERROR(rc, "Failed to get extents for %s", dstpath);
        hv_bmrarray_deinit(sa);
        return;
    }
    for (ov_u32 i = 0; i < sa->bmra_cnt && i < da->bmra_cnt; i++) {
        const hv_bmrange_t &s = sa->bmra_arr[i], &d = da->bmra_arr[i];
        OV_DEBUG(0, "Comparing extent in src %llu -> %llu and extent in dest %llu -> %llu",
                 (unsigned long long)s.bmr_off, (unsigned long long)(s.bmr_off + s.bmr_len),
                 (unsigned long long)d.bmr_off, (unsigned long long)(d.bmr_off + d.bmr_len));
    }
    hv_bmrarray_deinit(sa);
    hv_bmrarray_deinit(da);
    const ov_u64 secs = now_sec() - t0;
    if (secs > 1)
        OV_WARN("Hole Validation of src %s against dst %s took %llu s", srcpath, dstpath,
                (unsigned long long)secs);
}

void hv_debug_validate_extents(hv_gbuf_t *gb, const char *tpath)
{
    const ov_u64 t0 = now_sec();
    ov_stat_t st;
    if (ov_stat(tpath, &st) != 0) {
        OV_ERROR(errno, "fstatxat() failed at %s while verifying extents", tpath);
        return;
    }
    int fd = ov_open(tpath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        OV_ERROR(errno, "Failed to open file while getting extent list for %s", tpath);
        return;
    }
    hv_bmrarray_t *rr = nullptr, *ex = nullptr;
    int rc = hv_bmap_get_all_rregions(gb->gb_bmhdl, &rr);
    if (rc != 0)
        OV_ERROR(rc, "Failed to get list of regions which are populated for %s", tpath);
    else if ((rc = hv_mac_get_extent_info(fd, tpath, 0, (ov_size)st.st_size, &ex, true)) != 0)
        OV_ERROR(rc, "Failed to get extents for %s", tpath);
    ov_close(fd);
    const ov_u64 fsz = (ov_u64)st.st_size;
    for (ov_u32 i = 0; rc == 0 && i < rr->bmra_cnt && fsz > 0; i++) {
        const ov_u64 s = (ov_u64)rr->bmra_arr[i].bmr_off;
        if (s >= fsz)
            break;
        const ov_u64 e = std::min<ov_u64>(s + rr->bmra_arr[i].bmr_len - 1, fsz - 1);
        ov_u64 p = s;
        while (p <= e) {
            const hv_bmrange_t *hit = nullptr;
            for (ov_u32 j = 0; j < ex->bmra_cnt && !hit; j++) {
                const hv_bmrange_t &x = ex->bmra_arr[j];
                if ((ov_u64)x.bmr_off <= p && p < (ov_u64)x.bmr_off + x.bmr_len)
                    hit = &x;
            }
            if (!hit) {
                OV_ERROR(ENXIO, "Range %llu - %llu is not covered by any extent on %s(%jd)",
                         (unsigned long long)s, (unsigned long long)e, tpath, (intmax_t)fsz);
                OV_ERROR(ENXIO, "Extent information on %s", tpath);
                for (ov_u32 j = 0; j < ex->bmra_cnt; j++)
                    OV_ERROR(ENXIO, "%d. %llu - %llu", (int)j,
                             (unsigned long long)ex->bmra_arr[j].bmr_off,
                             (unsigned long long)(ex->bmra_arr[j].bmr_off +
                                                  ex->bmra_arr[j].bmr_len - 1));
                rc = ENXIO;
                break;
            }
            p = (ov_u64)hit->bmr_off + hit->bmr_len;
        }
    }
    hv_bmrarray_deinit(rr);
    hv_bmrarray_deinit(ex);
    const ov_u64 secs = now_sec() - t0;
    if (secs > 1)
        OV_WARN("Extent Validation on %s took %llu s", tpath, (unsigned long long)secs);
}
