// Folder buffers: the record, its pool and constructor, its name, the hashes
// of the three tables, their chains, and the start and end of the folder
// cache.
#include "hv_fbuf.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

// The MD5 functions are marked deprecated in favour of digest contexts; see
// hv_md5_low64 for why they are used.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include "hv_ctx.h"
#include "hv_fbmimo.h"
#include "hv_gbuf.h"
#include "hv_mjournal.h"
#include "hv_lkrec.h"
#include "hv_pin_types.h"
#include "ov_logging_common.h"
#include "ov_sys.h"
#include "ov_utf8.h"

// Filled by the engine room as the program loads (hv_fbmimo.h).
const hv_meta_mimoops_t *hv_meta_mimo_ops = nullptr;

const hv_meta_mimoops_t &hv_meta_mimo(void)
{
    OV_ASSERT(hv_meta_mimo_ops != nullptr);
    return *hv_meta_mimo_ops;
}

static_assert(sizeof(hv_fbuf_t) + OV_MOBJ_HDR_SIZE <= HV_FBUF_OBJSIZE,
              "a folder buffer and its pool header must fit one pool object");

hv_inode_bkt_t *hv_ihash = nullptr;
hv_fid_bkt_t *hv_fhash = nullptr;
hv_path_bkt_t *hv_phash = nullptr;
cfs_id_t hv_zero_id;
cfs_id_t hv_localroot_fid;
hv_sha512_t hv_empty_sha512;
ov_mpool_t *hv_fbuf_mpool = nullptr;

// MD5 of a bucket key: OpenSSL's MD5 functions keep their whole state in a
// context on the stack, so that a lookup allocates nothing. (Its digest
// contexts would be kept per thread, but OpenSSL 3.0 makes a new provider
// context at every start of a digest.)
ov_u64 hv_md5_low64(const void *data, ov_size len)
{
    MD5_CTX ctx;
    unsigned char md[MD5_DIGEST_LENGTH];
    MD5_Init(&ctx);
    MD5_Update(&ctx, data, len);
    MD5_Final(md, &ctx);
    ov_u64 v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | md[i];
    return v;
}

namespace {

constexpr ov_size kTableBytes = sizeof(hv_fbkt_t) * HV_FB_NBUCKETS;

thread_local char tl_fold[HV_FB_PATHSZ];

ov_u64 bucket_of(const void *data, ov_size len) { return hv_md5_low64(data, len) % HV_FB_NBUCKETS; }

void make_ring(hv_mimohd_t *hd, bool chain)
{
    hv_mimo_t *self = hv_mimohd_node(hd);
    if (chain)
        hd->m_fnext = hd->m_fprev = self;
    else
        hd->m_ftnext = hd->m_ftprev = self;
    hd->m_count = 0;
}

bool journal_disabled(hv_journal_t *j) { return j != nullptr && hv_mjournal().mj_is_disabled(j); }

}  // namespace

// ---- hashes -----------------------------------------------------------------

hv_inode_bkt_t *hv_inode_hash(ov_u64 ino) { return &hv_ihash[ino & (HV_FB_NBUCKETS - 1)]; }

// A lookup by folder id hashes the id several times, and a run of lookups
// keeps coming back to a few folders: the bucket numbers of the ids hashed
// lately are kept per thread. The id is copied once, so that an id changing
// under the caller cannot leave a number beside the wrong id.
namespace {

struct FidMemo {
    ov_u8 id[sizeof(cfs_id_t::id)];
    ov_u64 bkt;
    bool used;
};
constexpr unsigned kFidMemoBits = 6;
thread_local FidMemo tl_fidmemo[1u << kFidMemoBits];

}  // namespace

hv_fid_bkt_t *hv_fid_hash(const cfs_id_t *fid)
{
    ov_u8 id[sizeof(fid->id)];
    memcpy(id, fid->id, sizeof(id));
    ov_u64 a, b;
    memcpy(&a, id, 8);
    memcpy(&b, id + 8, 8);
    FidMemo &e = tl_fidmemo[((a ^ b) * 0x9E3779B97F4A7C15ull) >> (64 - kFidMemoBits)];
    if (!e.used || memcmp(e.id, id, sizeof(id)) != 0) {
        e.bkt = bucket_of(id, sizeof(id));
        memcpy(e.id, id, sizeof(id));
        e.used = true;
    }
    return &hv_fhash[e.bkt];
}

hv_path_bkt_t *hv_dentry_hash(const char *name) { return &hv_phash[bucket_of(name, strlen(name))]; }

hv_path_bkt_t *hv_dentrycase_hash(const char *name)
{
    ov_size n = 0;
    if (!ov_string_tolower_fit(tl_fold, name, sizeof(tl_fold), &n)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return &hv_phash[bucket_of(tl_fold, n)];
}

ov_u64 hv_fbkt_index(const hv_fbkt_t *table, const hv_fbkt_t *bkt) { return (ov_u64)(bkt - table); }

// ---- chains -------------------------------------------------------------------

HV_DEFINE_CHAIN_OPS(hv_fbadd2ibkt, hv_fbremove_from_ibkt, hv_fbuf_t, hv_fbkt_t, hv_fbkt_node,
                    hv_inext, hv_iprev)
HV_DEFINE_CHAIN_OPS(hv_fbadd2fbkt, hv_fbremove_from_fbkt, hv_fbuf_t, hv_fbkt_t, hv_fbkt_node,
                    hv_fnext, hv_fprev)
HV_DEFINE_CHAIN_OPS(hv_fbadd2pbkt, hv_fbremove_from_pbkt, hv_fbuf_t, hv_fbkt_t, hv_fbkt_node,
                    hv_pnext, hv_pprev)

// ---- buffers ----------------------------------------------------------------

int hv_create_fbuf_mpool(void)
{
    hv_fbuf_mpool = ov_mpool_create(HV_FBUF_MPOOL_NAME, HV_FBUF_MPOOL_MAGIC, HV_FBUF_OBJSIZE,
                                    HV_FBUF_OBJCOUNT, HV_FBUF_BLKCOUNT, 0);
    return hv_fbuf_mpool ? 0 : ENOMEM;
}

hv_fbuf_t *hv_fbuf_alloc(const char *newname)
{
    void *obj = hv_fbuf_mpool ? ov_alloc_mobj(hv_fbuf_mpool, __FILE_NAME__, __LINE__) : nullptr;
    if (!obj) {
        OV_ERROR(errno, "cannot allocate %d bytes for fbuf", HV_FBUF_OBJSIZE);
        return nullptr;
    }
    auto *fb = static_cast<hv_fbuf_t *>(obj);
    new (&fb->fb_flags) std::atomic<ov_u32>(0);
    hv_nmlock_init(&fb->fb_nmlock);
    fb->fb_path = fb->fb_patharea;
    if (hv_fbuf_rename_path(fb, nullptr, newname) != 0) {
        hv_nmlock_destroy(&fb->fb_nmlock);
        ov_free_mobj(hv_fbuf_mpool, fb, __FILE_NAME__, __LINE__);
        return nullptr;
    }
    return fb;
}

hv_fbuf_t *hv_fbnew(const char *basename, const cfs_id_t *fid, hv_fbuf_t *pfb, ov_u64 inode,
                    ov_u64 size, const ov_timespec *rtime, const ov_timespec *cmtime,
                    const ov_timespec *atime, ov_u32 flags)
{
    hv_fbuf_t *fb = hv_fbuf_alloc(basename);
    if (!fb)
        return nullptr;
    fb->fb_flags |= flags;
    hv_fbuf_set_fid(fb, fid);
    if (rtime)
        fb->fb_rtime = *rtime;
    // A folder made here has no time of the cloud's yet.
    if (cmtime && !(flags & HV_FB_LOCAL))
        fb->fb_cmtime = *cmtime;
    if (atime)
        fb->fb_atime = fb->fb_cfatime = *atime;
    fb->fb_parent = pfb;
    fb->fb_inode = inode;
    fb->fb_size = size;
    ov_init_lock(&fb->fb_lock);
    ov_init_lock(&fb->fb_fidbar_lock);
    ov_init_lock(&fb->fb_refresh_lock);
    ov_init_cv(&fb->fb_waiter_cv);
    ov_init_cv(&fb->fb_evict_cv);
    fb->fb_cdonetxid = fb->fb_reftxid = fb->fb_cdtxid = fb->fb_sddtxid = 1;
    make_ring(&fb->fb_mimo, true);
    make_ring(&fb->fb_mvout, false);
    make_ring(&fb->fb_mvin, false);
    fb->fb_snum = 0;
    fb->fb_cffl_ver = 3;
    return fb;
}

int hv_fbuf_rename_path(hv_fbuf_t *fb, char *heap, const char *name)
{
    const ov_size len = strlen(name);
    char *old = nullptr;
    char *block = nullptr;
    hv_path_bkt_t *pbkt = nullptr;
    if (hv_phash && !(pbkt = hv_dentrycase_hash(name))) {
        OV_ERROR(ENAMETOOLONG, "fbuf name too long to fold for fbuf with inode: %llu",
                 (unsigned long long)fb->fb_inode);
        return ENAMETOOLONG;
    }
    if (len >= HV_FB_NAMEAREA) {
        block = heap ? heap : static_cast<char *>(ov_malloc(len + 1));
        if (!block) {
            int err = errno ? errno : ENOMEM;
            OV_ERROR(err,
                     "fbuf patharea memory alloc failure for fbuf with inode: %llu for new "
                     "size: %jd",
                     (unsigned long long)fb->fb_inode, (intmax_t)len);
            return err;
        }
        if (block != heap)
            memcpy(block, name, len + 1);
    }
    // Descendants' lookups read the name under the name lock only: the old
    // heap block is freed once no reader can still be in it.
    hv_nmlock(&fb->fb_nmlock);
    fb->fb_pbkt = pbkt;
    if (fb->fb_flags & HV_FB_HEAPNAME)
        old = fb->fb_path;
    if (block) {
        if (block == heap && heap != name)
            memmove(block, name, len + 1);
        fb->fb_path = block;
        fb->fb_flags |= HV_FB_HEAPNAME;
    } else {
        fb->fb_path = fb->fb_patharea;
        fb->fb_flags &= ~HV_FB_HEAPNAME;
        memmove(fb->fb_patharea, name, len + 1);
    }
    hv_nmunlock(&fb->fb_nmlock);
    if (old && old != fb->fb_path)
        ov_free(old);
    return 0;
}

void hv_fbuf_set_parent(hv_fbuf_t *fb, hv_fbuf_t *parent)
{
    hv_nmlock(&fb->fb_nmlock);
    fb->fb_parent = parent;
    hv_nmunlock(&fb->fb_nmlock);
}

void hv_fbuf_set_fid(hv_fbuf_t *fb, const cfs_id_t *fid)
{
    hv_fid_bkt_t *fbkt = hv_fhash ? hv_fid_hash(fid) : nullptr;
    hv_nmlock(&fb->fb_nmlock);
    hv_cfs_id_copy(&fb->fb_fid, fid);
    fb->fb_fbkt = fbkt;
    hv_nmunlock(&fb->fb_nmlock);
}

void hv_free_fbuf(hv_fbuf_t *fb)
{
    ov_deinit_cv(&fb->fb_waiter_cv);
    ov_deinit_cv(&fb->fb_evict_cv);
    ov_deinit_lock(&fb->fb_refresh_lock);
    ov_deinit_lock(&fb->fb_fidbar_lock);
    ov_deinit_lock(&fb->fb_lock);
    // A lookup of a descendant may still be reading this buffer's name; it
    // holds the name lock while it does.
    hv_nmlock(&fb->fb_nmlock);
    hv_nmunlock(&fb->fb_nmlock);
    hv_nmlock_destroy(&fb->fb_nmlock);
    if (fb->fb_flags & HV_FB_HEAPNAME) {
        if (fb->fb_path == fb->fb_patharea)
            OV_FATAL(0, "((fb->fb_path != fb->fb_patharea))");
        ov_free(fb->fb_path);
    }
    fb->fb_path = nullptr;
    hv_pin_free_xattr(fb->fb_pinxattr);
    fb->fb_pinxattr = nullptr;
    ov_free_mobj(hv_fbuf_mpool, fb, __FILE_NAME__, __LINE__);
}

void hv_free_canon(hv_paths_t *paths)
{
    ov_free_safe(paths->hvp_orig);
    ov_free_safe(paths->hvp_canon);
    *paths = hv_paths_t{};
}

void hv_move_paths(hv_paths_t *dst, hv_paths_t *src)
{
    *dst = *src;
    *src = hv_paths_t{};
}

// ---- start and end ------------------------------------------------------------

void hv_deallocate_fbuckets(void)
{
    for (hv_fbkt_t **t : {&hv_ihash, &hv_fhash, &hv_phash}) {
        ov_free_safe(*t);
        *t = nullptr;
    }
}

int hv_allocate_buckets(void)
{
    const struct {
        hv_fbkt_t **table;
        const char *msg;
    } tables[] = {
        {&hv_ihash, "cannot allocate %jd bytes for inode hash buckets"},
        {&hv_fhash, "cannot allocate %jd bytes for fid hash buckets"},
        {&hv_phash, "cannot allocate %jd bytes for path hash buckets"},
    };
    for (const auto &t : tables) {
        *t.table = static_cast<hv_fbkt_t *>(ov_calloc(HV_FB_NBUCKETS, sizeof(hv_fbkt_t)));
        if (!*t.table) {
            OV_ERROR(errno, t.msg, (intmax_t)kTableBytes);
            hv_deallocate_fbuckets();
            return 1;
        }
    }
    if (hv_allocate_gb_buckets() != 0) {
        hv_deallocate_fbuckets();
        return 1;
    }
    if (hv_allocate_gmap_buckets() != 0) {
        hv_deallocate_gb_buckets();
        hv_deallocate_fbuckets();
        return 1;
    }
    return 0;
}

int hv_init_buckets(int init)
{
    if (init && hv_allocate_buckets() != 0)
        return 1;
    for (hv_fbkt_t *table : {hv_ihash, hv_fhash, hv_phash}) {
        if (!table)
            continue;
        for (ov_u64 i = 0; i < HV_FB_NBUCKETS; i++) {
            hv_fbkt_t *b = &table[i];
            hv_fbuf_t *self = hv_fbkt_node(b);
            if (table == hv_ihash)
                b->hv_inext = b->hv_iprev = self;
            else if (table == hv_fhash)
                b->hv_fnext = b->hv_fprev = self;
            else
                b->hv_pnext = b->hv_pprev = self;
            b->hv_count = 0;
            if (init)
                ov_init_rwlock(&b->hv_rwlock);
            else
                ov_deinit_rwlock(&b->hv_rwlock);
        }
    }
    hv_init_gb_buckets(init);
    hv_init_gmap_buckets(init);
    hv_init_gflh();
    hv_init_xlmh();
    if (!init)
        hv_deallocate_fbuckets();
    return 0;
}

int hv_init_mcache(void)
{
    ov_sha512("", 0, hv_empty_sha512.sha);
    memset(&hv_zero_id, 0, sizeof(hv_zero_id));
    memset(&hv_localroot_fid, 0x58, sizeof(hv_localroot_fid));
    return hv_init_buckets(1);
}

int hv_deinit_mcache(int passno)
{
    OV_INFO("Deiniting fbuf infrastructure (pass %d)", passno);
    if (hv_gctx &&
        (journal_disabled(hv_gctx->hvt_logs[0]) || journal_disabled(hv_gctx->hvt_logs[1])))
        return 0;
    if (!hv_phash)
        return 0;
    if (passno == 0)
        hv_mcache_walk();
    // Children go before their parents: a folder kept for its pending changes
    // keeps every folder above it, whose flags its inherited flags are read
    // from. Each sweep frees the folders no subfolder of which is left.
    int pending = 0;
    ov_u64 left = 0;
    for (bool progress = true; progress;) {
        progress = false;
        pending = 0;
        left = 0;
        for (ov_u64 i = 0; i < HV_FB_NBUCKETS; i++) {
            hv_path_bkt_t *pb = &hv_phash[i];
            ov::ReadGuard g(&pb->hv_rwlock);
            hv_fbuf_t *head = hv_fbkt_node(pb);
            for (hv_fbuf_t *fb = head->hv_pnext, *next; fb != head; fb = next) {
                next = fb->hv_pnext;
                ov_lock(&fb->fb_lock);
                fb->fb_hflags = hv_get_hidden_flags(fb);
                // Pending changes that no longer matter go first: those the
                // cloud has done, those failed after push, and historic ones
                // of the local namespace. What is left keeps its folder.
                if (passno == 0) {
                    const hv_meta_mimoops_t &mimo = hv_meta_mimo();
                    mimo.mm_purge_refresh(fb, fb->fb_cdonetxid);
                    mimo.mm_purge_postpush_err(fb);
                    mimo.mm_purge_historic_lns(fb);
                }
                const bool busy = fb->fb_mimo.m_count > 0;
                const bool parent = fb->fb_nlink > 0;
                fb->fb_hflags = 0;
                ov_unlock(&fb->fb_lock);
                if (busy || parent) {
                    pending += busy;
                    left++;
                    continue;
                }
                // No other engine thread uses the cache now: the shared hold
                // of the name bucket is enough to unlink from all three chains.
                hv_fbremove_from_pbkt(fb, pb);
                hv_fbremove_from_ibkt(fb, hv_inode_hash(fb->fb_inode));
                hv_fbremove_from_fbkt(fb, hv_fid_hash(&fb->fb_fid));
                if (fb->fb_parent)
                    fb->fb_parent->fb_nlink--;
                OV_ASSERT(fb->fb_path != nullptr);
                hv_free_fbuf(fb);
                progress = true;
            }
        }
    }
    if (left == 0)
        hv_init_buckets(0);
    // Folders kept with no pending change below them would mean a wrong
    // subfolder count: they are reported too, so that the tables stay.
    return pending > 0 ? pending : (int)left;
}

// ---- debug ------------------------------------------------------------------------

void hv_dump_fbuf(int debug, hv_path_bkt_t *pbkt, hv_fbuf_t *fb)
{
    if (ov_debug < debug)
        return;
    char path[HV_FB_PATHSZ];
    ov_u32 hflags = 0;
    if (hv_getfb_orig_path(fb, path, &hflags) != 0)
        snprintf(path, sizeof(path), "%s", "(too long)");
    char id[HV_UUID_STRLEN + 1];
    OV_DEBUG(-1, "-----------fbuf-dump-------------");
    OV_DEBUG(-1, "fbuf %p, parent %p", (void *)fb, (void *)fb->fb_parent);
    OV_DEBUG(-1, "path bucket %d:%p", pbkt ? (int)hv_fbkt_index(hv_phash, pbkt) : -1, (void *)pbkt);
    OV_DEBUG(-1, "fullpath=%s", path);
    OV_DEBUG(-1, "inode=%llu, fid=%s", (unsigned long long)fb->fb_inode,
             hv_cfs_id_tostr(&fb->fb_fid, id));
    OV_DEBUG(-1, "path=%s", fb->fb_path);
    OV_DEBUG(-1, "flags=0x%x, hflags=0x%x", fb->fb_flags.load(), hflags);
    OV_DEBUG(-1, "inode chain: next=%p, prev=%p", (void *)fb->hv_inext, (void *)fb->hv_iprev);
    OV_DEBUG(-1, "fid   chain: next=%p, prev=%p", (void *)fb->hv_fnext, (void *)fb->hv_fprev);
    OV_DEBUG(-1, "path  chain: next=%p, prev=%p", (void *)fb->hv_pnext, (void *)fb->hv_pprev);
    OV_DEBUG(-1, "move-in  list %p", (void *)&fb->fb_mvin);
    OV_DEBUG(-1, "move-out list %p", (void *)&fb->fb_mvout);
    OV_DEBUG(-1, "atime=%lld.%ld, mtime=%lld.%ld, rtime=%lld.%ld", (long long)fb->fb_atime.tv_sec,
             fb->fb_atime.tv_nsec, (long long)fb->fb_cmtime.tv_sec, fb->fb_cmtime.tv_nsec,
             (long long)fb->fb_rtime.tv_sec, fb->fb_rtime.tv_nsec);
}

void hv_mcache_walk(void) NO_THREAD_SAFETY_ANALYSIS
{
    if (!hv_phash || ov_debug < 2)
        return;
    for (ov_u64 i = 0; i < HV_FB_NBUCKETS; i++) {
        hv_fbuf_t *head = hv_fbkt_node(&hv_phash[i]);
        for (hv_fbuf_t *fb = head->hv_pnext; fb != head; fb = fb->hv_pnext)
            hv_dump_fbuf(2, &hv_phash[i], fb);
    }
}
