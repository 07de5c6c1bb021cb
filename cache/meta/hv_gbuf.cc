// File buffers: the record, its pool, constructor and destructor, the three
// file tables and their chains, insertion and removal, and the cached data
// descriptor. Locks: see hv_gblookup.cc.
#include "hv_gbuf.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "hv_bmap.h"
#include "hv_bmap_int.h"
#include "hv_datafs_common.h"
#include "hv_ctx.h"
#include "ov_logging_common.h"
#include "ov_sys.h"
#include "ov_utf8.h"

// Each buffer keeps its name in the tail of its own pool object, and the copy in hv_gbuf_alloc
// relies on this bound. A new field in hv_gbuf_t eats into the same space, so the build stops here
// when the object becomes too small.
static_assert(sizeof(hv_gbuf_t) + OV_MOBJ_HDR_SIZE + HV_GB_NAMEMAX <= HV_GBUF_OBJSIZE,
              "a file buffer, its longest name and its pool header must fit one pool object");

// The hash functions index these tables without a null check, so hv_allocate_gb_buckets must have
// succeeded before any buffer is looked up or inserted.
hv_eid_bkt_t *hv_ehash = nullptr;
hv_gid_bkt_t *hv_ghash = nullptr;
hv_gpath_bkt_t *hv_gphash = nullptr;
ov_mpool_t *hv_gbuf_mpool = nullptr;

namespace {

thread_local char tl_fold[HV_GB_PATHSZ];

// The mask picks a bucket evenly only while HV_GB_NBUCKETS is a power of two. With 1024 buckets,
// for example, a hash of 5000 would give 5000 & 1023 = 904.
ov_u64 bucket_of(const void *data, ov_size len)
{
    return hv_md5_low64(data, len) & (HV_GB_NBUCKETS - 1);
}

struct IdText {
    char s[HV_UUID_STRLEN + 1];
    explicit IdText(const cfs_id_t *id) { hv_cfs_id_tostr(id, s); }
};

// Two live buffers for one identity would make a lookup's answer depend on chain order, so
// insertion does not go on. The log is flushed before the assertion so that the message naming the
// table gets out first.
[[noreturn]] void already_exists(const char *table, const char *fullpath)
{
    OV_ERROR(EEXIST, "gbuf %s already exist in %s hash", fullpath, table);
    ov_log_flush();
    OV_ASSERT(!"a second file buffer for one identity");
    __builtin_unreachable();
}

// Same order as the shared lookups: name, gid, eid. The buckets belong to three different tables,
// so no two of them can be the same lock.
void lock3_excl(hv_gbkt_t *p, hv_gbkt_t *g, hv_gbkt_t *e) NO_THREAD_SAFETY_ANALYSIS
{
    ov_rwlock_excl(&p->hv_rwlock);
    ov_rwlock_excl(&g->hv_rwlock);
    ov_rwlock_excl(&e->hv_rwlock);
}

void unlock3(hv_gbkt_t *p, hv_gbkt_t *g, hv_gbkt_t *e) NO_THREAD_SAFETY_ANALYSIS
{
    ov_rwunlock(&p->hv_rwlock);
    ov_rwunlock(&g->hv_rwlock);
    ov_rwunlock(&e->hv_rwlock);
}

// Call with gb_lock held. hv_putgb adds up the same six counts, so a new kind of reference must be
// added in both places, or a buffer still in use could be freed.
ov_u32 ref_total(const hv_gbuf_t *gb)
{
    return gb->gb_smbreaders + gb->gb_smbwriters + gb->gb_rcachecnt + gb->gb_holdcnt +
           gb->gb_smbprefcnt + gb->gb_smbpsdocnt;
}

// The insertion proper, the newest gid of gb already resolved.
void gbadd(hv_gbuf_t *gb, const char *fullpath, const cfs_id_t *newest) NO_THREAD_SAFETY_ANALYSIS
{
    hv_gb_validate(gb);
    // Both ends of a remap are checked. If gid A of this buffer now leads to B, a buffer already
    // listed under either A or B is a duplicate. The finders take no locks, so the caller must
    // hold both gid buckets.
    if (hv_findgb_bygid(newest, 0) ||
        (hv_cfs_id_compare(newest, &gb->gb_gid) != 0 && hv_findgb_bygid(&gb->gb_gid, 0)))
        already_exists("gid", fullpath);
    // The finder passes over buffers marked deleted, so a deleted one with the same eid does not
    // block the insertion.
    if (hv_findgb_byeid(&gb->gb_eid))
        already_exists("eid", fullpath);
    // The parent folder is held by the caller, so its path is compared
    // without its bucket.
    if (hv_gbuf_t *old = hv_findgb_bypath(fullpath, nullptr, HV_LK_HELD)) {
        // A cloud version replaced by a newer one under the same name drops
        // out of name lookups; anything else is a second live buffer.
        if ((old->gb_state != HV_GB_UPDATED && old->gb_state != HV_GB_DCFS) ||
            hv_cfs_id_compare(&old->gb_gid, &gb->gb_gid) == 0 ||
            hv_cfs_id_compare(&old->gb_eid, &gb->gb_eid) == 0)
            already_exists("path", fullpath);
        // Only the mark changes. The old buffer stays in its chains and can still be found by gid,
        // until hv_gbdel unlinks it.
        old->gb_flags |= HV_GB_SUPERSEDED;
    }
    hv_gpath_bkt_t *pb = hv_gdentrycase_hash(gb->gb_path);
    if (ov_debug > 3)
        OV_DEBUG(3, "allocating %s to path bucket %p", fullpath, (void *)pb);
    hv_gbadd2ebkt(gb, hv_eid_hash(&gb->gb_eid));
    hv_gbadd2gbkt(gb, hv_gid_hash(&gb->gb_gid));
    hv_gbadd2pbkt(gb, pb);
    // The generation tells this buffer from a later one with the same gid. hv_putgb copies it
    // before dropping its locks, so that the hv_gbdel that follows cannot hit a successor.
    gb->gb_gen = ++hv_gctx->hvt_gbgen;
}

cfs_id_t newest_gid(const cfs_id_t *gid)
{
    cfs_id_t newest = *gid;
    hv_get_latest_gid_from_gmap(gid, &newest, nullptr, nullptr, hv_gctx->hvt_seqno.load());
    return newest;
}

}  // namespace

// ---- hashes and chains -------------------------------------------------------

hv_eid_bkt_t *hv_eid_hash(const cfs_id_t *eid) { return &hv_ehash[bucket_of(eid->id, 16)]; }

hv_gid_bkt_t *hv_gid_hash(const cfs_id_t *gid) { return &hv_ghash[bucket_of(gid->id, 16)]; }

// Folds case first, so "Report.TXT" and "report.txt" share a bucket. A name that does not fit the
// scratch buffer gives null with ENAMETOOLONG.
hv_gpath_bkt_t *hv_gdentrycase_hash(const char *name)
{
    ov_size n = 0;
    if (!ov_string_tolower_fit(tl_fold, name, sizeof(tl_fold), &n)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return &hv_gphash[bucket_of(tl_fold, n)];
}

// Hashes the bytes as given, so the name must already be lower-cased, as join_path leaves it.
// "Report.TXT" passed here would normally lead to another bucket than the one its buffer sits in.
hv_gpath_bkt_t *hv_gdentry_hash(const char *name)
{
    return &hv_gphash[bucket_of(name, strlen(name))];
}

// Each table has its own pair of links, which lets one buffer sit in three chains at once. The
// pairs named here must match those that hv_init_gb_buckets closes into rings and the finders
// walk.
HV_DEFINE_CHAIN_OPS(hv_gbadd2ebkt, hv_gbremove_from_ebkt, hv_gbuf_t, hv_gbkt_t, hv_gbkt_node,
                    hv_inext, hv_iprev)
HV_DEFINE_CHAIN_OPS(hv_gbadd2gbkt, hv_gbremove_from_gbkt, hv_gbuf_t, hv_gbkt_t, hv_gbkt_node,
                    hv_gnext, hv_gprev)
HV_DEFINE_CHAIN_OPS(hv_gbadd2pbkt, hv_gbremove_from_pbkt, hv_gbuf_t, hv_gbkt_t, hv_gbkt_node,
                    hv_pnext, hv_pprev)

void hv_deallocate_gb_buckets(void)
{
    // Also runs after a partly failed allocation. The reset to null makes hv_init_gb_buckets skip
    // the table.
    for (hv_gbkt_t **t : {&hv_ehash, &hv_ghash, &hv_gphash}) {
        ov_free_safe(*t);
        *t = nullptr;
    }
}

int hv_allocate_gb_buckets(void)
{
    for (hv_gbkt_t **t : {&hv_ehash, &hv_ghash, &hv_gphash}) {
        *t = static_cast<hv_gbkt_t *>(ov_calloc(HV_GB_NBUCKETS, sizeof(hv_gbkt_t)));
        if (!*t) {
            OV_ERROR(errno, "cannot allocate %jd bytes for gbuf hash buckets",
                     (intmax_t)(HV_GB_NBUCKETS * sizeof(hv_gbkt_t)));
            hv_deallocate_gb_buckets();
            return 1;
        }
    }
    return 0;
}

// Nonzero init prepares the buckets, zero tears them down. An empty chain is a ring of the bucket
// alone, which is why the finders stop on coming back to the head. Only the link pair of the
// bucket's own table is set. Teardown does not free buffers that are still chained.
void hv_init_gb_buckets(int init)
{
    for (hv_gbkt_t *table : {hv_ehash, hv_ghash, hv_gphash}) {
        if (!table)
            continue;
        for (ov_u64 i = 0; i < HV_GB_NBUCKETS; i++) {
            hv_gbkt_t *b = &table[i];
            hv_gbuf_t *self = hv_gbkt_node(b);
            if (table == hv_ehash)
                b->hv_inext = b->hv_iprev = self;
            else if (table == hv_ghash)
                b->hv_gnext = b->hv_gprev = self;
            else
                b->hv_pnext = b->hv_pprev = self;
            b->hv_count = 0;
            if (init)
                ov_init_rwlock(&b->hv_rwlock);
            else
                ov_deinit_rwlock(&b->hv_rwlock);
        }
    }
    // The tables go last, because the locks taken down above live inside them.
    if (!init)
        hv_deallocate_gb_buckets();
}

// ---- buffers ---------------------------------------------------------------------

int hv_create_gbuf_mpool(void)
{
    hv_gbuf_mpool = ov_mpool_create(HV_GBUF_MPOOL_NAME, HV_GBUF_MPOOL_MAGIC, HV_GBUF_OBJSIZE,
                                    HV_GBUF_OBJCOUNT, HV_GBUF_BLKCOUNT, 0);
    if (!hv_gbuf_mpool) {
        OV_ERROR(errno, "Cannot create memory pool for gbuf");
        return ENOMEM;
    }
    return 0;
}

hv_gbuf_t *hv_gbuf_alloc(const char *name)
{
    void *obj = hv_gbuf_mpool ? ov_alloc_mobj(hv_gbuf_mpool, __FILE_NAME__, __LINE__) : nullptr;
    if (!obj) {
        OV_ERROR(errno, "cannot allocate %d bytes for gbuf", HV_GBUF_OBJSIZE);
        return nullptr;
    }
    auto *gb = static_cast<hv_gbuf_t *>(obj);
    // The pool hands out raw storage, so the atomic has to be constructed before its first use.
    new (&gb->gb_flags) std::atomic<ov_u32>(0);
    gb->gb_path = gb->gb_patharea;
    // Names are at most 255 bytes; the object has room for 256 with the
    // terminator, and a longer one is cut there rather than overrun it.
    strncpy(gb->gb_path, name, HV_GB_NAMEMAX - 1);
    // Zero is a valid descriptor, which hv_gb_close_dfd would close, so "none" has to be negative.
    gb->gb_dfd = -1;
    // gb_lock is not set up here. hv_gbnew does that before anything can fail, because
    // hv_free_gbuf takes all three down.
    ov_init_lock(&gb->gb_cvlock);
    ov_init_cv(&gb->gb_waiter_cv);
    return gb;
}

// Releases only the record itself. The caller must already have unlinked it and freed gb_gfl and
// gb_xlm.
void hv_free_gbuf(hv_gbuf_t *gb)
{
    ov_deinit_lock(&gb->gb_lock);
    ov_deinit_lock(&gb->gb_cvlock);
    ov_deinit_cv(&gb->gb_waiter_cv);
    ov_free_mobj(hv_gbuf_mpool, gb, __FILE_NAME__, __LINE__);
}

// The new buffer is in no table, so other threads cannot find it until hv_gbcommit or hv_gbadd
// inserts it. Each failure path frees just what was built before it.
hv_gbuf_t *hv_gbnew(const char *name, const cfs_id_t *gid, const cfs_id_t *eid, hv_fbuf_t *pfb,
                    ov_u32 flags)
{
    hv_gbuf_t *gb = hv_gbuf_alloc(name);
    if (!gb)
        return nullptr;
    ov_init_lock(&gb->gb_lock);
    if (!(gb->gb_gfl = hv_gflnew(gb, 0, 300))) {
        hv_free_gbuf(gb);
        return nullptr;
    }
    if (!(gb->gb_xlm = hv_xlmnew(gb))) {
        hv_free_gfl(gb->gb_gfl);
        hv_free_gbuf(gb);
        return nullptr;
    }
    gb->gb_flags |= flags;
    gb->gb_gid = *gid;
    gb->gb_eid = *eid;
    gb->gb_inode = hv_id2ino_v2(gid, nullptr);
    // The parent is counted after the last step that can fail, so the error paths have nothing to
    // give back. hv_gbdel drops this count when it unlinks the buffer.
    gb->gb_parent = pfb;
    // Releases that free a buffer hold no lock of its parent.
    std::atomic_ref<ov_u32>(pfb->fb_gbrefcnt).fetch_add(1);
    return gb;
}

// Takes the bucket locks and gb_lock itself, so the caller holds the parent folder but none of
// them.
void hv_gbcommit(hv_gbuf_t *gb, const char *fullpath) NO_THREAD_SAFETY_ANALYSIS
{
    // A remap that names this gid is followed to the gid it leads to, whose
    // bucket is then taken too, in the order of the gid buckets.
    const cfs_id_t newest = newest_gid(&gb->gb_gid);
    hv_gbkt_t *pb = hv_gdentrycase_hash(gb->gb_path);
    hv_gbkt_t *gbk[2] = {hv_gid_hash(&gb->gb_gid), hv_gid_hash(&newest)};
    // If the buffer's own gid falls in bucket 7 and the newest in bucket 3, bucket 3 is locked
    // first.
    if ((uintptr_t)gbk[1] < (uintptr_t)gbk[0])
        std::swap(gbk[0], gbk[1]);
    hv_gbkt_t *eb = hv_eid_hash(&gb->gb_eid);
    ov_rwlock_excl(&pb->hv_rwlock);
    ov_rwlock_excl(&gbk[0]->hv_rwlock);
    // Both gids often share one bucket, above all when there is no remap. Locking it twice would
    // block this thread on itself.
    if (gbk[1] != gbk[0])
        ov_rwlock_excl(&gbk[1]->hv_rwlock);
    ov_rwlock_excl(&eb->hv_rwlock);
    ov_lock(&gb->gb_lock);
    gbadd(gb, fullpath, &newest);
    ov_unlock(&gb->gb_lock);
    ov_rwunlock(&pb->hv_rwlock);
    ov_rwunlock(&gbk[0]->hv_rwlock);
    if (gbk[1] != gbk[0])
        ov_rwunlock(&gbk[1]->hv_rwlock);
    ov_rwunlock(&eb->hv_rwlock);
}

// For callers that already hold the name and eid buckets, and the gid buckets of both the buffer's
// gid and its newest one, exclusively.
void hv_gbadd(hv_gbuf_t *gb, const char *fullpath)
{
    const cfs_id_t newest = newest_gid(&gb->gb_gid);
    gbadd(gb, fullpath, &newest);
}

// True means the buffer was freed, false that it was not found or is still in use. The caller must
// hold none of its buckets. If the file was dropped as generation 41 and inserted again as 42, a
// call with 41 finds nothing and leaves the new buffer alone.
bool hv_gbdel(const cfs_id_t *gid, ov_u64 gen) NO_THREAD_SAFETY_ANALYSIS
{
    for (;;) {
        // The buckets come from a snapshot; once they are held exclusively
        // the buffer is looked up again and must still sit in them.
        hv_gbinfo_t snap;
        if (!hv_getgbinfo_bygid(gid, &snap, gen, 0))
            return false;
        lock3_excl(snap.gbin_pbkt, snap.gbin_gbkt, snap.gbin_ebkt);
        hv_gbuf_t *gb = hv_findgb_bygid(gid, gen);
        if (!gb) {
            unlock3(snap.gbin_pbkt, snap.gbin_gbkt, snap.gbin_ebkt);
            return false;
        }
        // The name or eid changed between the snapshot and the locks, so unlinking would touch
        // chains whose buckets are not held. The gid needs no test, as the buffer was just found
        // in that bucket.
        if (hv_gdentrycase_hash(gb->gb_path) != snap.gbin_pbkt ||
            hv_eid_hash(&gb->gb_eid) != snap.gbin_ebkt) {
            unlock3(snap.gbin_pbkt, snap.gbin_gbkt, snap.gbin_ebkt);
            continue;
        }
        // Another thread may have found the buffer since its last release
        // and still hold, or have taken, a reference: then its own release
        // decides.
        ov_lock(&gb->gb_lock);
        bool idle = ref_total(gb) == 0 && gb->gb_gfl->gfl_state == HV_GFL_NONE;
        if (idle) {
            hv_gbremove_from_ebkt(gb, snap.gbin_ebkt);
            hv_gbremove_from_gbkt(gb, snap.gbin_gbkt);
            hv_gbremove_from_pbkt(gb, snap.gbin_pbkt);
            std::atomic_ref<ov_u32>(gb->gb_parent->fb_gbrefcnt).fetch_sub(1);
        }
        ov_unlock(&gb->gb_lock);
        unlock3(snap.gbin_pbkt, snap.gbin_gbkt, snap.gbin_ebkt);
        if (!idle)
            return false;
        // Once unlinked under all three buckets the buffer is out of reach of lookups, so it can
        // be freed without them. gb_lock had to be released first, because hv_free_gbuf destroys
        // it.
        hv_free_gfl(gb->gb_gfl);
        hv_free_xlm(gb->gb_xlm);
        hv_free_gbuf(gb);
        return true;
    }
}

hv_gbuf_t *hv_gb_validate(hv_gbuf_t *gb) { return gb; }

int hv_gb_close_dfd(hv_gbuf_t *gb)
{
    if (gb->gb_dfd < 0)
        return 0;
    int rc = ov_close(gb->gb_dfd);
    // Reset even when the close fails, so that the same number is not closed twice.
    gb->gb_dfd = -1;
    return rc;
}

// On EIO, dfd was neither stored nor closed. On success the buffer owns it, but the final
// hv_putgbpfb closes it again unless the buffer has a reader, a writer or an rcache count, so one
// of these must be in place beforehand.
int hv_gb_cache_dfd(const cfs_id_t *gid, ov_u64 seqno, int dfd)
{
    hv_gbpfb_lock_t lk{};
    if (!hv_getgbpfb_bygid(&lk, gid, seqno, 0, 0, __FILE_NAME__, __LINE__))
        return EIO;
    hv_gbuf_t *gb = lk.gbp_gb;
    // The descriptor cached before is closed: replaced alone it would stay
    // open for the life of the process.
    if (gb->gb_dfd >= 0 && gb->gb_dfd != dfd)
        ov_close(gb->gb_dfd);
    gb->gb_dfd = dfd;
    // The map handle is given the new number while gb_lock is still held, since the earlier
    // descriptor may just have been closed.
    if ((gb->gb_flags & HV_GB_BMHDL) && gb->gb_bmhdl)
        hv_bmap_set_dfd(gb->gb_bmhdl, dfd);
    hv_putgbpfb(&lk);
    return 0;
}

// ---- debug checks ------------------------------------------------------------------

void hv_debug_validate_gb_bmap(hv_gbuf_t *gb)
{
    if (!gb->gb_bmhdl)
        return;
    // A handle must agree with its flag, because hv_putgb gives the handle back only when the flag
    // is set.
    OV_ASSERT(gb->gb_flags & HV_GB_BMHDL);
    char dpath[HV_DATAPATH_BUFSZ];
    hv_datapath(dpath, &gb->gb_gid, &gb->gb_eid);
    // The expected path is rebuilt from the buffer's present ids, so a change of identity that did
    // not reach the handle trips the checks below.
    const std::string want = std::string(hv_gctx->hvt_smbtransient) + "/" + dpath;
    const auto *h = static_cast<const hv_bmhdl_t *>(gb->gb_bmhdl);
    ov::LockGuard g(&h->hdl_idlk);
    OV_ASSERT(ov_utf8_strcmp(h->hdl_fpath, want.c_str()) == 0);
    OV_ASSERT(hv_cfs_id_compare(&h->hdl_id.bid_gid, &gb->gb_gid) == 0);
    OV_ASSERT(hv_cfs_id_compare(&h->hdl_id.bid_eid, &gb->gb_eid) == 0);
}

void hv_debug_validate_gb_update(hv_gbuf_t *gb, const cfs_id_t *ngid, const cfs_id_t *neid,
                                 const char *npath) NO_THREAD_SAFETY_ANALYSIS
{
    hv_gbuf_t *other;
    // A clash is only logged here. Null arguments skip their check, and the finders need the
    // matching buckets held by the caller.
    if (ngid && (other = hv_findgb_bygid(ngid, 0)) && other != gb)
        OV_ERROR(EEXIST, "gbuf %s already exist in gid hash", npath ? npath : gb->gb_path);
    if (neid && (other = hv_findgb_byeid(neid)) && other != gb)
        OV_ERROR(EEXIST, "gbuf %s already exist in eid hash", npath ? npath : gb->gb_path);
    // Another buffer with the same name as gb is not reported, while renaming a.txt to the path of
    // a cached b.txt is.
    if (npath && (other = hv_findgb_bypath(npath, nullptr, HV_LK_HELD)) && other != gb &&
        ov_utf8_strcasecmp(other->gb_path, gb->gb_path) != 0)
        OV_ERROR(EEXIST, "gbuf %s already exist in path hash", npath);
}
