// The region-bitmap cache: cached files in 65536 hash buckets (made in
// groups as files are cached), keyed by (entry identifier, inode), each with
// one reference-counted handle.
//
// States of a cached file:
//   private   made by creation or loading, in no bucket (null ring links),
//             reference count 0; only its maker touches it.
//   cached    in the bucket of its handle's eid, reference count >= 1; found
//             by hv_bmap_get_bcentry and hv_bmap_get_file.
//   freed     when the last reference goes (hv_bmap_put_bcentry) or the cache
//             is destroyed; changed maps are written first and a failure of
//             that write is logged and returned.
// Invariants:
//   - (eid, inode) is unique in the cache; a file is in the bucket of its
//     handle's current eid and bmc_bkt names that bucket.
//   - only maps in memory can be marked changed; the RMAP and DMAP maps of an
//     index are in memory together or not at all; map 0 always is.
//   - a map marked changed in hdr_rdirty / hdr_ddirty differs (or may differ)
//     from its attribute: it stays marked until a write and the sync after it
//     both succeeded.
// Locks and their order: see hv_bmap_int.h.
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "hv_bmap_int.h"
#include "ov_logging_common.h"
#include "ov_platform.h"
#include "ov_sys.h"
#include "ov_utf8.h"

hv_bmctx_t *bmctx = nullptr;

namespace {

hv_bmhdl_t *as_hdl(void *p) { return static_cast<hv_bmhdl_t *>(p); }

char *copy_path(const char *path)
{
    size_t n = strlen(path) + 1;
    char *p = static_cast<char *>(ov_malloc(n));
    if (p)
        memcpy(p, path, n);
    return p;
}

using bkt_ring_t = decltype(hv_bmcfile_bkt_t::bmc_ring);

void ring_unlink(hv_bmcfile_t *f) REQUIRES(f->bmc_bkt->bmc_rwlk)
{
    bkt_ring_t::remove(f);
    f->bmc_bkt->bmc_count--;
    f->bmc_bkt = nullptr;
}

void ring_push(hv_bmcfile_bkt_t *b, hv_bmcfile_t *f) REQUIRES(b->bmc_rwlk)
{
    b->bmc_ring.push_front(f);
    b->bmc_count++;
    f->bmc_bkt = b;
}

// With the bucket locked in either mode.
hv_bmcfile_t *bkt_find(hv_bmcfile_bkt_t *b, const cfs_id_t *eid, ov_u64 ino)
    REQUIRES_SHARED(b->bmc_rwlk)
{
    for (hv_bmcfile_t &f : b->bmc_ring) {
        if (f.bmc_hdl->hdl_ino == ino && hv_cfs_id_compare(&f.bmc_hdl->hdl_id.bid_eid, eid) == 0)
            return &f;
    }
    return nullptr;
}

bool eid_is(const hv_bmhdl_t *h, const cfs_id_t *eid)
{
    hv_bmid_t ids;
    hv_bmap_hdl_snapshot(h, &ids, nullptr);
    return memcmp(&ids.bid_eid, eid, sizeof(*eid)) == 0;
}

void free_bmcfile(hv_bmcfile_t *f)
{
    if (!f)
        return;
    if (hv_bmhdl_t *h = f->bmc_hdl) {
        ov_free(h->hdl_fpath);
        ov_deinit_lock(&h->hdl_idlk);
        delete h;
    }
    ov_deinit_rwlock(&f->bmc_hdr.hdr_lk);
    for (ov_u32 i = 0; i < HV_BMAP_MAX_NMAPS; i++) {
        hv_bmap_free_map(f->bmc_hdr.hdr_rmaps[i]);
        hv_bmap_free_map(f->bmc_hdr.hdr_dmaps[i]);
    }
    delete f;
}

// A private cached file with a handle holding the path and the given non-null
// identifiers, no reference and no descriptor, and empty maps 0.
hv_bmcfile_t *init_bmcfile(const char *fpath, const cfs_id_t *gid, const cfs_id_t *eid,
                           const cfs_id_t *cgid, const cfs_id_t *ceid)
{
    hv_bmcfile_t *f = new (std::nothrow) hv_bmcfile_t{};
    if (!f)
        return nullptr;
    ov_init_rwlock(&f->bmc_hdr.hdr_lk);
    hv_bmhdl_t *h = new (std::nothrow) hv_bmhdl_t{};
    if (!h) {
        free_bmcfile(f);
        return nullptr;
    }
    ov_init_lock(&h->hdl_idlk);
    h->hdl_dfd.store(-1, std::memory_order_relaxed);
    f->bmc_hdl = h;
    h->hdl_fpath = copy_path(fpath);
    const cfs_id_t *src[] = {gid, eid, cgid, ceid};
    cfs_id_t *dst[] = {&h->hdl_id.bid_gid, &h->hdl_id.bid_eid, &h->hdl_id.bid_cgid,
                       &h->hdl_id.bid_ceid};
    for (int i = 0; i < 4; i++)
        if (src[i] && !hv_cfs_id_is_null(src[i]))
            *dst[i] = *src[i];
    f->bmc_hdr.hdr_rmaps[0] = hv_bmap_alloc_map(f, HV_BMAP_RMAP, 0);
    f->bmc_hdr.hdr_dmaps[0] = hv_bmap_alloc_map(f, HV_BMAP_DMAP, 0);
    if (!h->hdl_fpath || !f->bmc_hdr.hdr_rmaps[0] || !f->bmc_hdr.hdr_dmaps[0]) {
        free_bmcfile(f);
        return nullptr;
    }
    return f;
}

void report_duplicate(const cfs_id_t *eid, ov_u64 ino)
{
    char t[HV_UUID_STRLEN + 1];
    OV_ERROR(EEXIST, "Entry %s:%llu already found in bmap cache", hv_cfs_id_tostr(eid, t),
             (unsigned long long)ino);
}

// Inserts a private file under (eid, ino) and gives it its first reference.
int bkt_add(hv_bmcfile_t *f, const cfs_id_t *eid, ov_u64 ino)
{
    hv_bmcfile_bkt_t *b = hv_bmap_bucket(eid);
    if (!b)
        return ENOMEM;
    ov_rwlock_excl(&b->bmc_rwlk);
    if (bkt_find(b, eid, ino)) {
        ov_rwunlock(&b->bmc_rwlk);
        report_duplicate(eid, ino);
        return EEXIST;
    }
    ring_push(b, f);
    f->bmc_hdl->hdl_refcnt++;
    ov_rwunlock(&b->bmc_rwlk);
    return 0;
}

bool file_dirty(hv_bmcfile_t *f)
{
    return (f->bmc_hdr.hdr_rdirty.load() | f->bmc_hdr.hdr_ddirty.load()) != 0;
}

// Header lock held exclusively: takes every map in memory (RMAP before DMAP
// of each index, ascending), writes the changed RMAP maps and then the changed
// DMAP maps, and releases the maps. Both bitmaps are tried even when the
// first fails; the first error is returned.
int flush_locked(hv_bmcfile_t *f, const char *fname, int lineno)
    NO_THREAD_SAFETY_ANALYSIS  // takes, then releases, every map in memory in two loops
{
    hv_bmchdr_t *hdr = &f->bmc_hdr;
    const int n = (int)hdr->hdr_cfg.cfg_nmxattr;
    for (int i = 0; i < n; i++) {
        if (!hdr->hdr_rmaps[i])
            continue;
        ov_rwlock_excl(&hdr->hdr_rmaps[i]->map_lk);
        ov_rwlock_excl(&hdr->hdr_dmaps[i]->map_lk);
    }
    int err = hv_bmapio_update_rmaps(f, fname, lineno);
    int derr = hv_bmapio_update_dmaps(f, fname, lineno);
    for (int i = n - 1; i >= 0; i--) {
        if (!hdr->hdr_rmaps[i])
            continue;
        ov_rwunlock(&hdr->hdr_dmaps[i]->map_lk);
        ov_rwunlock(&hdr->hdr_rmaps[i]->map_lk);
    }
    return err ? err : derr;
}

// Writes what is still marked changed before a file is freed; logs a failure.
int flush_before_free(hv_bmcfile_t *f)
{
    if (!file_dirty(f))
        return 0;
    ov_rwlock_excl(&f->bmc_hdr.hdr_lk);
    int err = flush_locked(f, __FILE_NAME__, __LINE__);
    if (err != 0)
        OV_ERROR(err,
                 "Failed to write changed bitmaps of %s before releasing them; their "
                 "changes are lost",
                 f->bmc_hdl->hdl_fpath);
    ov_rwunlock(&f->bmc_hdr.hdr_lk);
    return err;
}

// Locks the bucket of the handle's current eid (exclusively or shared) and
// returns it, once the eid is seen unchanged with the bucket held. Null when
// the eid's bucket group was never made: the handle's file is not cached (a
// cached file's bucket, and the one it moves to, are made before it is put
// there).
hv_bmcfile_bkt_t *lock_hdl_bucket(const hv_bmhdl_t *h, bool excl, cfs_id_t *eid, ov_u64 *ino)
    NO_THREAD_SAFETY_ANALYSIS  // returns held the bucket it found, which only it can name
{
    for (;;) {
        hv_bmid_t ids;
        hv_bmap_hdl_snapshot(h, &ids, ino);
        hv_bmcfile_bkt_t *b = hv_bmap_bucket(&ids.bid_eid, false);
        if (!b) {
            if (eid_is(h, &ids.bid_eid))
                return nullptr;
            continue;  // re-identified meanwhile: follow it
        }
        if (excl)
            ov_rwlock_excl(&b->bmc_rwlk);
        else
            ov_rwlock_shared(&b->bmc_rwlk);
        if (eid_is(h, &ids.bid_eid)) {
            *eid = ids.bid_eid;
            return b;
        }
        ov_rwunlock(&b->bmc_rwlk);  // re-identified meanwhile: follow it
    }
}

void report_reload_error(int err, const char *fpath)
{
    if (err == ENXIO)
        OV_ERROR(err, "Detected on-disk bitmap corruption for %s", fpath);
    else if (err != ENOATTR)
        OV_ERROR(err, "Failed to reload bitmap tracking infrastructure for %s", fpath);
}

// Loading reads the attributes once without any lock (so that a file without
// bitmaps or with damaged ones costs no lock, and two loaders of one file
// both read it and the second is told EEXIST), and once more with the bucket
// held exclusively just before the copy is inserted. The second read is what
// is kept: a copy of the same file freed in between wrote its last maps
// under that same bucket lock, and the first read may predate them.
int do_file_reload(const char *fpath, void **hdlp, cfs_id_t *gidp, cfs_id_t *eidp)
{
    if (hdlp)
        *hdlp = nullptr;
    if (!bmctx || !hdlp || !fpath || !*fpath)
        return EINVAL;
    hv_bmcfile_t *f = init_bmcfile(fpath, nullptr, nullptr, nullptr, nullptr);
    if (!f)
        return ENOMEM;
    int err = hv_bmapio_reload(f, __FILE_NAME__, __LINE__);
    if (err != 0) {
        report_reload_error(err, fpath);
        free_bmcfile(f);
        return err;
    }
    hv_bmhdl_t *h = f->bmc_hdl;
    const hv_bmrxattr_t &rx = f->bmc_hdr.hdr_rxattr;
    for (;;) {
        const cfs_id_t eid = rx.bmrx_eid;
        hv_bmcfile_bkt_t *b = hv_bmap_bucket(&eid);
        if (!b) {
            OV_ERROR(ENOMEM, "Failed to add %s to bitmap cache bucket", fpath);
            free_bmcfile(f);
            return ENOMEM;
        }
        ov_rwlock_excl(&b->bmc_rwlk);
        if (bkt_find(b, &eid, h->hdl_ino)) {
            ov_rwunlock(&b->bmc_rwlk);
            report_duplicate(&eid, h->hdl_ino);
            OV_ERROR(EEXIST, "Failed to add %s to bitmap cache bucket", fpath);
            free_bmcfile(f);
            return EEXIST;
        }
        err = hv_bmapio_reload(f, __FILE_NAME__, __LINE__);
        if (err != 0) {
            ov_rwunlock(&b->bmc_rwlk);
            report_reload_error(err, fpath);
            free_bmcfile(f);
            return err;
        }
        if (hv_bmap_bucket(&rx.bmrx_eid) != b) {
            ov_rwunlock(&b->bmc_rwlk);  // re-identified meanwhile: its bucket is another
            continue;
        }
        if (bkt_find(b, &rx.bmrx_eid, h->hdl_ino)) {
            const cfs_id_t now = rx.bmrx_eid;
            ov_rwunlock(&b->bmc_rwlk);
            report_duplicate(&now, h->hdl_ino);
            OV_ERROR(EEXIST, "Failed to add %s to bitmap cache bucket", fpath);
            free_bmcfile(f);
            return EEXIST;
        }
        h->hdl_id.bid_gid = rx.bmrx_gid;
        h->hdl_id.bid_eid = rx.bmrx_eid;
        if (!hv_cfs_id_is_null(&rx.bmrx_cgid))
            h->hdl_id.bid_cgid = rx.bmrx_cgid;
        if (!hv_cfs_id_is_null(&rx.bmrx_ceid))
            h->hdl_id.bid_ceid = rx.bmrx_ceid;
        // Copied out before the file becomes visible to other threads.
        if (gidp)
            *gidp = rx.bmrx_gid;
        if (eidp)
            *eidp = rx.bmrx_eid;
        ring_push(b, f);
        h->hdl_refcnt++;
        ov_rwunlock(&b->bmc_rwlk);
        *hdlp = h;
        return 0;
    }
}

}  // namespace

// ---- small pieces shared with the storage layer and region operations ----

namespace {

hv_bmcfile_bkt_t *make_group() NO_THREAD_SAFETY_ANALYSIS  // not shared until published
{
    hv_bmcfile_bkt_t *g = new (std::nothrow) hv_bmcfile_bkt_t[HV_BMAP_GROUPSZ]();
    if (!g)
        return nullptr;
    for (ov_u32 i = 0; i < HV_BMAP_GROUPSZ; i++)
        ov_init_rwlock(&g[i].bmc_rwlk);
    return g;
}

void free_group(hv_bmcfile_bkt_t *g)
{
    for (ov_u32 i = 0; i < HV_BMAP_GROUPSZ; i++)
        ov_deinit_rwlock(&g[i].bmc_rwlk);
    delete[] g;
}

}  // namespace

hv_bmcfile_bkt_t *hv_bmap_bucket(const cfs_id_t *eid, bool make)
{
    unsigned char md[16];
    ov_md5(eid->id, sizeof(eid->id), md);
    ov_u64 v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | md[i];
    const ov_u32 n = ov_u32(v % HV_BMAP_NBUCKETS);
    std::atomic<hv_bmcfile_bkt_t *> &slot = bmctx->bmt_grp[n / HV_BMAP_GROUPSZ];
    hv_bmcfile_bkt_t *g = slot.load(std::memory_order_acquire);
    if (!g && make) {
        hv_bmcfile_bkt_t *fresh = make_group();
        if (!fresh) {
            OV_ERROR(ENOMEM, "Failed to make a group of bitmap cache buckets");
            return nullptr;
        }
        // Two threads may make one group at once: the first one published
        // is the group, the other is dropped unused.
        if (slot.compare_exchange_strong(g, fresh, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
            g = fresh;
        else
            free_group(fresh);
    }
    return g ? &g[n % HV_BMAP_GROUPSZ] : nullptr;
}

hv_bmcmap_t *hv_bmap_alloc_map(hv_bmcfile_t *file, ov_u32 maptyp, ov_u32 idx)
{
    hv_bmcmap_t *m = new (std::nothrow) hv_bmcmap_t{};
    if (!m)
        return nullptr;
    m->map_file = file;
    m->map_typ = maptyp;
    m->map_idx = idx;
    if (ov_init_rwlock(&m->map_lk) != 0) {
        delete m;
        return nullptr;
    }
    return m;
}

void hv_bmap_free_map(hv_bmcmap_t *map)
{
    if (!map)
        return;
    ov_deinit_rwlock(&map->map_lk);
    delete map;
}

void hv_bmap_hdl_snapshot(const void *bmhdl, hv_bmid_t *ids, ov_u64 *ino)
{
    const hv_bmhdl_t *h = static_cast<const hv_bmhdl_t *>(bmhdl);
    ov_lock(&h->hdl_idlk);
    if (ids)
        *ids = h->hdl_id;
    if (ino)
        *ino = h->hdl_ino;
    ov_unlock(&h->hdl_idlk);
}

void hv_bmap_mark_dirty(hv_bmcmap_t *map)
{
    hv_bmchdr_t *hdr = &map->map_file->bmc_hdr;
    std::atomic<ov_u64> &w = map->map_typ == HV_BMAP_RMAP ? hdr->hdr_rdirty : hdr->hdr_ddirty;
    w.fetch_or(1ULL << map->map_idx);
    map->map_pio++;
}

// ---- cache ----

int hv_bmap_init(void) NO_THREAD_SAFETY_ANALYSIS  // the buckets are not shared until bmctx is set
{
    if (bmctx)
        return EEXIST;
    hv_bmctx_t *ctx = new (std::nothrow) hv_bmctx_t{};
    if (!ctx) {
        OV_ERROR(ENOMEM, "1.Failed to initialize bitmap tracking infrastructure.");
        return ENOMEM;
    }
    bmctx = ctx;  // the bucket groups are made as files are cached
    return 0;
}

int hv_bmap_deinit(bool /*restart_ctx*/)
    NO_THREAD_SAFETY_ANALYSIS  // no thread uses the cache while it is torn down
{
    if (!bmctx)
        return 0;
    int first = 0;
    for (std::atomic<hv_bmcfile_bkt_t *> &slot : bmctx->bmt_grp) {
        hv_bmcfile_bkt_t *g = slot.load(std::memory_order_acquire);
        if (!g)
            continue;
        for (ov_u32 i = 0; i < HV_BMAP_GROUPSZ; i++) {
            while (hv_bmcfile_t *f = g[i].bmc_ring.front()) {
                int err = flush_before_free(f);
                if (err != 0 && first == 0)
                    first = err;
                ring_unlink(f);
                free_bmcfile(f);
            }
        }
        free_group(g);
    }
    delete bmctx;
    bmctx = nullptr;
    return first;
}

int hv_bmap_file_init(const char *fpath, const cfs_id_t *gid, const cfs_id_t *eid,
                      const cfs_id_t *cgid, const cfs_id_t *ceid, ov_u64 reqsz, ov_u64 regionsz,
                      bool partial, void **hdlp)
{
    if (hdlp)
        *hdlp = nullptr;
    if (!bmctx || reqsz == 0 || !hdlp)
        return EINVAL;
    if (regionsz == 0)
        regionsz = HV_BMAP_DEFAULT_REGSZ;
    if (!hv_bmap_regsz_valid(regionsz) || !fpath || !*fpath || !gid || !eid ||
        hv_cfs_id_is_null(gid) || hv_cfs_id_is_null(eid))
        return EINVAL;
    hv_bmcfg_t cfg = hv_bmap_cfg(regionsz);
    if (reqsz > cfg.cfg_maxfsz)
        return E2BIG;
    hv_bmcfile_t *f = init_bmcfile(fpath, gid, eid, cgid, ceid);
    if (!f)
        return ENOMEM;
    f->bmc_hdr.hdr_cfg = cfg;
    int err = hv_bmapio_init(f, reqsz, partial);
    if (err != 0) {
        OV_ERROR(err, "Failed to initilize bitmap tracking infrastructure for %s", fpath);
        free_bmcfile(f);
        return err;
    }
    err = bkt_add(f, eid, f->bmc_hdl->hdl_ino);
    if (err != 0) {
        OV_ERROR(err, "Failed to add %s bitmap cache bucket", fpath);
        // The set was written by this call: leave the file as it was found.
        hv_bmapio_remove_xattr(f);
        free_bmcfile(f);
        return err;
    }
    *hdlp = f->bmc_hdl;
    return 0;
}

int hv_bmap_file_reload(const char *fpath, void **hdlp)
{
    return do_file_reload(fpath, hdlp, nullptr, nullptr);
}

int hv_bmap_file_reload_v2(const char *fpath, void **hdlp, cfs_id_t *gidp, cfs_id_t *eidp)
{
    return do_file_reload(fpath, hdlp, gidp, eidp);
}

int hv_bmap_get_bcentry(const char *fpath, const cfs_id_t *eid, ov_u64 inum, bool force,
                        void **hdlp)
{
    if (hdlp)
        *hdlp = nullptr;
    if (!bmctx || !eid || !hdlp)
        return EINVAL;
    if (hv_bmcfile_bkt_t *b = hv_bmap_bucket(eid, false)) {
        ov_rwlock_shared(&b->bmc_rwlk);
        if (hv_bmcfile_t *f = bkt_find(b, eid, inum)) {
            ov_rwlock_excl(&f->bmc_hdr.hdr_lk);
            OV_ASSERT(f->bmc_hdl->hdl_refcnt > 0);
            f->bmc_hdl->hdl_refcnt++;
            ov_rwunlock(&f->bmc_hdr.hdr_lk);
            ov_rwunlock(&b->bmc_rwlk);
            *hdlp = f->bmc_hdl;
            return 0;
        }
        ov_rwunlock(&b->bmc_rwlk);
    }
    if (!force)
        return ENOENT;
    return do_file_reload(fpath, hdlp, nullptr, nullptr);
}

int hv_bmap_put_bcentry(void *hdl)
    NO_THREAD_SAFETY_ANALYSIS  // releases the bucket lock_hdl_bucket returned held
{
    hv_bmhdl_t *h = as_hdl(hdl);
    if (!h || !bmctx)
        return 0;
    cfs_id_t eid;
    ov_u64 ino;
    hv_bmcfile_bkt_t *b = lock_hdl_bucket(h, true, &eid, &ino);
    if (!b)
        return 0;
    hv_bmcfile_t *f = bkt_find(b, &eid, ino);
    if (!f) {
        ov_rwunlock(&b->bmc_rwlk);
        return 0;
    }
    OV_ASSERT(f->bmc_hdl == h && h->hdl_refcnt > 0);
    if (h->hdl_refcnt > 1) {
        h->hdl_refcnt--;
        ov_rwunlock(&b->bmc_rwlk);
        return 0;
    }
    // The last reference. With the bucket held exclusively no one can take a
    // new one or be inside the file, so its changed maps are written now.
    int err = flush_before_free(f);
    h->hdl_refcnt--;
    ring_unlink(f);
    ov_rwunlock(&b->bmc_rwlk);
    free_bmcfile(f);
    return err;
}

hv_bmcfile_t *hv_bmap_get_file(void *bmhdl, int mode, const char * /*filenm*/, int /*lineno*/)
    NO_THREAD_SAFETY_ANALYSIS  // returns the file with its bucket and header held
{
    hv_bmhdl_t *h = as_hdl(bmhdl);
    if (!h || !bmctx)
        return nullptr;
    cfs_id_t eid;
    ov_u64 ino;
    hv_bmcfile_bkt_t *b = lock_hdl_bucket(h, false, &eid, &ino);
    if (!b)
        return nullptr;
    hv_bmcfile_t *f = bkt_find(b, &eid, ino);
    if (!f) {
        ov_rwunlock(&b->bmc_rwlk);
        return nullptr;
    }
    if (mode == HV_BMAP_LK_EXCL)
        ov_rwlock_excl(&f->bmc_hdr.hdr_lk);
    else
        ov_rwlock_shared(&f->bmc_hdr.hdr_lk);
    return f;
}

void hv_bmap_put_file(hv_bmcfile_t *file)
    NO_THREAD_SAFETY_ANALYSIS  // releases what hv_bmap_get_file returned held
{
    hv_bmcfile_bkt_t *b = file->bmc_bkt;
    ov_rwunlock(&file->bmc_hdr.hdr_lk);
    ov_rwunlock(&b->bmc_rwlk);
}

hv_bmcmap_t *hv_bmap_get_map(hv_bmcfile_t *file, int maptyp, int idx, int mode,
                             const char * /*filenm*/, int /*lineno*/)
    NO_THREAD_SAFETY_ANALYSIS  // returns the map (and its RMAP twin) held in the mode asked for
{
    hv_bmchdr_t *hdr = &file->bmc_hdr;
    OV_ASSERT(idx >= 0 && idx < (int)hdr->hdr_cfg.cfg_nmxattr);
    OV_ASSERT(maptyp == HV_BMAP_RMAP || maptyp == HV_BMAP_DMAP);
    hv_bmcmap_t *rm = hdr->hdr_rmaps[idx];
    if (!rm)
        return nullptr;
    auto take = [mode](hv_bmcmap_t *m) NO_THREAD_SAFETY_ANALYSIS {
        if (mode == HV_BMAP_LK_SHARED)
            ov_rwlock_shared(&m->map_lk);
        else
            ov_rwlock_excl(&m->map_lk);
    };
    take(rm);
    if (maptyp == HV_BMAP_RMAP)
        return rm;
    hv_bmcmap_t *dm = hdr->hdr_dmaps[idx];
    OV_ASSERT(dm != nullptr);
    take(dm);
    return dm;
}

void hv_bmap_put_map_noflush(hv_bmcmap_t *map)
    NO_THREAD_SAFETY_ANALYSIS  // releases what hv_bmap_get_map returned held
{
    ov_rwunlock(&map->map_lk);
    if (map->map_typ == HV_BMAP_DMAP)
        ov_rwunlock(&map->map_file->bmc_hdr.hdr_rmaps[map->map_idx]->map_lk);
}

int hv_bmap_put_map(hv_bmcmap_t *map, bool force_flush, const char *filenm, int lineno)
{
    hv_bmchdr_t *hdr = &map->map_file->bmc_hdr;
    const bool r = map->map_typ == HV_BMAP_RMAP;
    ov_u64 word = (r ? hdr->hdr_rdirty : hdr->hdr_ddirty).load();
    int err = 0;
    if (force_flush || (word & (1ULL << map->map_idx)))
        err = r ? hv_bmapio_update_rmap(map, filenm, lineno)
                : hv_bmapio_update_dmap(map, filenm, lineno);
    hv_bmap_put_map_noflush(map);
    return err;
}

int hv_bmap_cache_maps(hv_bmcfile_t *file, int smidx, int emidx)
{
    hv_bmchdr_t *hdr = &file->bmc_hdr;
    ov_rwlock_excl(&hdr->hdr_lk);
    int i = smidx;
    while (i <= emidx && hdr->hdr_rmaps[i])
        i++;
    int err = 0;
    if (i <= emidx)
        err = hv_bmapio_read_maps(file, i, emidx, __FILE_NAME__, __LINE__);
    ov_rwunlock(&hdr->hdr_lk);
    return err;
}

int hv_bmap_update_hdl(void *sbmhdl, int updt_flags, ...)
    NO_THREAD_SAFETY_ANALYSIS  // one or two buckets, chosen and ordered at run time
{
    hv_bmhdl_t *h = as_hdl(sbmhdl);
    if (!h || updt_flags == 0 || (updt_flags & ~HV_BMAP_UPDT_ALL) || !bmctx)
        return EINVAL;

    const char *npath = nullptr;
    const hv_bmid_t *bmid = nullptr;
    const ov_u64 *nfsize = nullptr, *nmagic = nullptr;
    va_list ap;
    va_start(ap, updt_flags);
    if (updt_flags & HV_BMAP_UPDT_PATH)
        npath = va_arg(ap, const char *);
    if (updt_flags & (HV_BMAP_UPDT_GID | HV_BMAP_UPDT_EID | HV_BMAP_UPDT_CGID | HV_BMAP_UPDT_CEID))
        bmid = va_arg(ap, const hv_bmid_t *);
    if (updt_flags & HV_BMAP_UPDT_FSIZE)
        nfsize = va_arg(ap, const ov_u64 *);
    if (updt_flags & HV_BMAP_UPDT_MAGIC)
        nmagic = va_arg(ap, const ov_u64 *);
    va_end(ap);

    if ((updt_flags & HV_BMAP_UPDT_PATH) && (!npath || !*npath))
        return EINVAL;
    if ((updt_flags & HV_BMAP_UPDT_FSIZE) && !nfsize)
        return EINVAL;
    // Any other magic would leave a header that no reader accepts.
    if ((updt_flags & HV_BMAP_UPDT_MAGIC) &&
        (!nmagic || (*nmagic != HV_BMAP_MAGIC_RMAP && *nmagic != HV_BMAP_MAGIC_RMAP_PARTIAL)))
        return EINVAL;
    auto pick = [&](int flag, const cfs_id_t *id) -> const cfs_id_t * {
        return (updt_flags & flag) && bmid && !hv_cfs_id_is_null(id) ? id : nullptr;
    };
    const cfs_id_t *ngid = bmid ? pick(HV_BMAP_UPDT_GID, &bmid->bid_gid) : nullptr;
    const cfs_id_t *neid = bmid ? pick(HV_BMAP_UPDT_EID, &bmid->bid_eid) : nullptr;
    const cfs_id_t *ncgid = bmid ? pick(HV_BMAP_UPDT_CGID, &bmid->bid_cgid) : nullptr;
    const cfs_id_t *nceid = bmid ? pick(HV_BMAP_UPDT_CEID, &bmid->bid_ceid) : nullptr;
    char t[HV_UUID_STRLEN + 1];
    if (ngid && nceid && hv_cfs_id_compare(ngid, nceid) == 0) {
        OV_ERROR(EINVAL,
                 "Trying to update bitmap handle with invalid combination, gid and ceid are "
                 "same: %s",
                 hv_cfs_id_tostr(ngid, t));
        return EINVAL;
    }
    if (neid && ncgid && hv_cfs_id_compare(neid, ncgid) == 0) {
        OV_ERROR(EINVAL,
                 "Trying to update bitmap handle with invalid combination, eid and cgid are "
                 "same: %s",
                 hv_cfs_id_tostr(neid, t));
        return EINVAL;
    }

    char *pathcopy = nullptr;
    if (npath && !(pathcopy = copy_path(npath)))
        return ENOMEM;

    // Buckets: the current eid's, and with a new eid also the new one's, both
    // exclusively in address order; else the current one shared.
    hv_bmcfile_bkt_t *b1, *b2;
    cfs_id_t eid;
    ov_u64 ino;
    for (;;) {
        hv_bmid_t ids;
        hv_bmap_hdl_snapshot(h, &ids, &ino);
        eid = ids.bid_eid;
        b1 = hv_bmap_bucket(&eid, false);
        if (!b1) {
            if (!eid_is(h, &eid))
                continue;  // re-identified meanwhile: follow it
            ov_free(pathcopy);
            return ENOENT;  // never cached: its group was never made
        }
        b2 = neid ? hv_bmap_bucket(neid) : b1;
        if (!b2) {
            ov_free(pathcopy);
            return ENOMEM;
        }
        if (!neid) {
            ov_rwlock_shared(&b1->bmc_rwlk);
        } else if (b1 == b2) {
            ov_rwlock_excl(&b1->bmc_rwlk);
        } else {
            hv_bmcfile_bkt_t *lo = b1 < b2 ? b1 : b2, *hi = b1 < b2 ? b2 : b1;
            ov_rwlock_excl(&lo->bmc_rwlk);
            ov_rwlock_excl(&hi->bmc_rwlk);
        }
        if (eid_is(h, &eid))
            break;
        if (b2 != b1)
            ov_rwunlock(&b2->bmc_rwlk);
        ov_rwunlock(&b1->bmc_rwlk);
    }
    auto unlock_buckets = [&]() NO_THREAD_SAFETY_ANALYSIS {
        if (b2 != b1)
            ov_rwunlock(&b2->bmc_rwlk);
        ov_rwunlock(&b1->bmc_rwlk);
    };

    hv_bmcfile_t *f = bkt_find(b1, &eid, ino);
    if (!f) {
        unlock_buckets();
        ov_free(pathcopy);
        return ENOENT;
    }
    // The new key must not be taken by another cached file.
    if (neid) {
        hv_bmcfile_t *other = bkt_find(b2, neid, ino);
        if (other && other != f) {
            unlock_buckets();
            ov_free(pathcopy);
            report_duplicate(neid, ino);
            return EEXIST;
        }
    }
    hv_bmchdr_t *hdr = &f->bmc_hdr;
    ov_rwlock_excl(&hdr->hdr_lk);
    int err = 0;
    if (nfsize && *nfsize > hdr->hdr_cfg.cfg_maxfsz)
        err = E2BIG;
    if (err == 0 && pathcopy && ov_utf8_strcmp(pathcopy, h->hdl_fpath) == 0)
        OV_WARN("BMAP hdl update called with same path: %s", pathcopy);
    if (err == 0 && (updt_flags & ~HV_BMAP_UPDT_PATH))
        err = hv_bmapio_update_xattr(f, ngid, neid, ncgid, nceid, nfsize, nmagic, __FILE_NAME__,
                                     __LINE__);
    if (err == 0) {
        ov_lock(&h->hdl_idlk);
        if (pathcopy)
            std::swap(pathcopy, h->hdl_fpath);  // pathcopy now holds the old path
        if (ngid)
            h->hdl_id.bid_gid = *ngid;
        if (neid)
            h->hdl_id.bid_eid = *neid;
        if (ncgid)
            h->hdl_id.bid_cgid = *ncgid;
        if (nceid)
            h->hdl_id.bid_ceid = *nceid;
        ov_unlock(&h->hdl_idlk);
        if (neid && b1 != b2) {
            ring_unlink(f);
            ring_push(b2, f);
        }
    }
    ov_rwunlock(&hdr->hdr_lk);
    unlock_buckets();
    ov_free(pathcopy);
    return err;
}

namespace {

// Creates the bitmaps of fpath from the source handle's. The source's maps
// are copied while its locks are held and written to the destination after
// they were released, so no thread holds two files' locks at once.
int file_do_init_from_hdl(const char *fpath, const hv_bmid_t *dbmid, void *shdl, bool copy_dmap,
                          void **dhdlp)
    NO_THREAD_SAFETY_ANALYSIS  // carries the source file hv_bmap_get_file returned held
{
    *dhdlp = nullptr;
    if (!shdl || !dbmid)
        return EINVAL;
    hv_bmcfile_t *sf = hv_bmap_get_file(shdl, HV_BMAP_LK_SHARED, __FILE_NAME__, __LINE__);
    if (!sf)
        return ENOENT;
    hv_bmchdr_t *sh = &sf->bmc_hdr;
    const int nmx = (int)sh->hdr_cfg.cfg_nmxattr;
    const ov_u64 regsz = sh->hdr_cfg.cfg_regsz;
    const ov_u64 msz = sh->hdr_rxattr.bmrx_msz;
    cfs_id_t ceid = sh->hdr_rxattr.bmrx_ceid, cgid = sh->hdr_rxattr.bmrx_cgid;
    if (!hv_cfs_id_is_null(&dbmid->bid_cgid))
        cgid = dbmid->bid_cgid;
    if (!hv_cfs_id_is_null(&dbmid->bid_ceid))
        ceid = dbmid->bid_ceid;
    const std::string spath = sf->bmc_hdl->hdl_fpath;
    ov_rwunlock(&sh->hdr_lk);  // the bucket stays held

    int err = hv_bmap_cache_maps(sf, 0, nmx - 1);
    if (err != 0) {
        OV_ERROR(err, "Failed to cache bitmaps [%d, %d] of %s", 0, nmx - 1, spath.c_str());
        ov_rwunlock(&sf->bmc_bkt->bmc_rwlk);
        return err;
    }
    std::unique_ptr<hv_bitmap_t[]> snap(new (std::nothrow) hv_bitmap_t[2 * nmx]);
    if (!snap) {
        ov_rwunlock(&sf->bmc_bkt->bmc_rwlk);
        return ENOMEM;
    }
    ov_rwlock_shared(&sh->hdr_lk);
    const bool partial = sh->hdr_rxattr.bmrx_magic == HV_BMAP_MAGIC_RMAP_PARTIAL;
    for (int i = 0; i < nmx; i++) {
        hv_bmcmap_t *dm =
            hv_bmap_get_map(sf, HV_BMAP_DMAP, i, HV_BMAP_LK_SHARED, __FILE_NAME__, __LINE__);
        OV_ASSERT(dm != nullptr);
        snap[i] = sh->hdr_rmaps[i]->map_core;
        snap[nmx + i] = dm->map_core;
        hv_bmap_put_map_noflush(dm);
    }
    hv_bmap_put_file(sf);

    void *dhdl = nullptr;
    err = hv_bmap_file_init(fpath, &dbmid->bid_gid, &dbmid->bid_eid, &cgid, &ceid, msz, regsz,
                            partial, &dhdl);
    if (err != 0) {
        OV_ERROR(err, "Failed to init bmap of file: %s", fpath);
        return err;
    }
    hv_bmcfile_t *df = hv_bmap_get_file(dhdl, HV_BMAP_LK_EXCL, __FILE_NAME__, __LINE__);
    if (!df) {
        hv_bmap_put_bcentry(dhdl);
        return ENOENT;
    }
    hv_bmchdr_t *dh = &df->bmc_hdr;
    for (int i = 0; i < nmx && err == 0; i++) {
        if (!dh->hdr_rmaps[i]) {
            dh->hdr_rmaps[i] = hv_bmap_alloc_map(df, HV_BMAP_RMAP, (ov_u32)i);
            dh->hdr_dmaps[i] = hv_bmap_alloc_map(df, HV_BMAP_DMAP, (ov_u32)i);
            if (!dh->hdr_rmaps[i] || !dh->hdr_dmaps[i]) {
                hv_bmap_free_map(dh->hdr_rmaps[i]);
                hv_bmap_free_map(dh->hdr_dmaps[i]);
                dh->hdr_rmaps[i] = dh->hdr_dmaps[i] = nullptr;
                err = ENOMEM;
                break;
            }
        }
        // The header lock held exclusively keeps everyone out of the maps.
        dh->hdr_rmaps[i]->map_core = snap[i];
        if (copy_dmap)
            dh->hdr_dmaps[i]->map_core = snap[nmx + i];
        hv_bmap_mark_dirty(dh->hdr_rmaps[i]);
        hv_bmap_mark_dirty(dh->hdr_dmaps[i]);
    }
    if (err == 0)
        err = flush_locked(df, __FILE_NAME__, __LINE__);
    hv_bmap_put_file(df);
    if (err != 0) {
        // The copied bits did not reach the file: leave no bitmaps that
        // claim less than the source (a dirty region lost would never be
        // uploaded).
        hv_bmap_remove(&dhdl);
        return err;
    }
    *dhdlp = dhdl;
    return 0;
}

}  // namespace

int hv_bmap_xfer(const char *dst, const char *src, const hv_bmid_t *dbmid, const cfs_id_t *seid,
                 bool copy_dmap, void **hdlp)
{
    if (hdlp)
        *hdlp = nullptr;
    if (!dst || !src || !dbmid || !seid)
        return EINVAL;
    ov_statx_t st;
    if (ov_statx(-1, src, &st) != 0) {
        int err = errno ? errno : EIO;
        OV_ERROR(err, "Failed to stat file:%s", src);
        return err;
    }
    void *shdl = nullptr;
    int err = hv_bmap_get_bcentry(src, seid, st.st_ino, true, &shdl);
    if (err != 0) {
        OV_ERROR(err, "Failed to reload bmap of file %s", src);
        return err;
    }
    void *dhdl = nullptr;
    err = file_do_init_from_hdl(dst, dbmid, shdl, copy_dmap, &dhdl);
    if (err != 0)
        OV_ERROR(err, "Failed to init bmap of file %s", dst);
    else if (hdlp)
        *hdlp = dhdl;
    else
        err = hv_bmap_put_bcentry(dhdl);
    hv_bmap_put_bcentry(shdl);  // a failure to write the source is logged there
    return err;
}

int hv_bmap_remove(void **hdl)
{
    if (!hdl || !*hdl)
        return EINVAL;
    hv_bmcfile_t *f = hv_bmap_get_file(*hdl, HV_BMAP_LK_EXCL, __FILE_NAME__, __LINE__);
    if (!f)
        return ENOENT;
    int err = hv_bmapio_remove_xattr(f);
    if (err == 0 || err == ENOATTR) {
        // The attributes are gone: changes not yet written have nowhere to go.
        f->bmc_hdr.hdr_rdirty.store(0);
        f->bmc_hdr.hdr_ddirty.store(0);
    }
    hv_bmap_put_file(f);
    int perr = hv_bmap_put_bcentry(*hdl);
    *hdl = nullptr;
    return err ? err : perr;
}

int hv_bmap_fsync(void *hdl)
{
    if (!hdl)
        return EINVAL;
    hv_bmcfile_t *f = hv_bmap_get_file(hdl, HV_BMAP_LK_EXCL, __FILE_NAME__, __LINE__);
    if (!f)
        return ENOENT;
    int err = flush_locked(f, __FILE_NAME__, __LINE__);
    hv_bmap_put_file(f);
    return err;
}

void hv_bmap_set_dfd(void *hdl, int dfd)
{
    if (hv_bmhdl_t *h = as_hdl(hdl))
        h->hdl_dfd.store(dfd, std::memory_order_relaxed);
}
