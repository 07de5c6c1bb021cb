// Finding and locking folder buffers.
//
// Lock order of the whole metadata cache:
//   1. folder name buckets (hv_phash), exclusive or shared;
//   2. folder id buckets (hv_fhash);
//   3. folder inode buckets (hv_ihash);
//      several buckets of one kind are taken in ascending address order, a
//      bucket shared by several folders once;
//   4. the buffers' fb_lock, only while their buckets are held;
//   5. a buffer's fb_nmlock, and under it the fb_nmlock of its parent, of that
//      one's parent and so on upwards; nothing else is taken under it.
//   6. folder-id barriers (fb_fidbar_lock), only try-locked while the
//      folders' buckets and fb_lock are held and kept after they are
//      released (hv_jpatch.cc); a busy barrier sends its taker back to
//      nothing held.
// Release runs in reverse.
//
// Who takes what:
//   - snapshot lookups (hv_getfbid_*, hv_getfbinfo_*, hv_getpfb*) hold the one
//     bucket of their key shared for their duration;
//   - the gets (hv_getfb_byfid, hv_getfb_byinode, hv_getfb_bypath,
//     hv_getpfb_bypath) take the folder's name, id and inode buckets shared in
//     that order, then fb_lock, and keep all four until hv_putfb;
//     hv_getfbex_bypath takes the three buckets exclusively;
//   - hv_lock_bkts_byfbid takes the buckets of up to six folders exclusively,
//     every name bucket, then every id bucket, then every inode bucket, each
//     group sorted by address and each bucket once; the multi-folder lock
//     records build on it and then take fb_lock with hv_lockfb_byfid;
//   - a walk up the tree (building a full path, comparing a path with a
//     folder's ancestry, collecting inherited flags) holds the name lock of
//     the folder it stands on while it takes the next one up.
//
// What each lock guards:
//   - a bucket's hv_rwlock: its chain and hv_count, and the membership of
//     every buffer in it: a folder's name, id and inode (which pick its
//     buckets) and its place in the tree change only while its buckets are
//     held exclusively, so holding any one of a folder's buckets keeps that
//     folder's own fields that lookups read stable;
//   - fb_lock: the buffer's fields (flags, times, counts, MIMO lists,
//     fb_hflags);
//   - fb_nmlock: what a lookup reads of another folder's ancestors while it
//     holds only that folder's bucket: an ancestor's fb_path (and the heap
//     block it points to), fb_parent, fb_fid, fb_inode; and what a snapshot
//     reads of any folder without its fb_lock: fb_rtime, fb_perms and
//     fb_delxattr. Their writers hold fb_lock and take fb_nmlock around the
//     store (hv_fbuf_rename_path, hv_fbuf_set_parent, hv_fbuf_set_fid);
//     an old heap name is freed after the name lock is released, when no
//     reader can hold it. Holding the lock of a folder while the parent's is
//     taken also keeps the parent alive: a parent is freed only after its
//     last child left it, which takes that child's name lock. fb_flags is
//     atomic: ancestors' flags are read without any lock.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "hv_apictx.h"
#include "hv_fbuf.h"
#include "hv_tunables.h"
#include "ov_logging_common.h"
#include "ov_sys.h"
#include "ov_utf8.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

thread_local char tl_build[HV_FB_PATHSZ];
thread_local char tl_name[HV_FB_PATHSZ];
thread_local char tl_work[HV_FB_PATHSZ];

ov_u32 flags_of(const hv_fbuf_t *fb) { return fb->fb_flags.load(kRelaxed); }

// Calls fn(folder, level) for fb and then each ancestor until fn returns
// false or the chain ends. The caller holds one of fb's buckets or its
// fb_lock, which keeps fb as it is; each ancestor is visited under its name
// lock, and the lock of a folder is held until the lock of its parent is
// taken.
template <class Fn>
void walk_up(hv_fbuf_t *fb, Fn fn) NO_THREAD_SAFETY_ANALYSIS
{
    hv_fbuf_t *cur = fb;
    for (int level = 0;; level++) {
        hv_fbuf_t *up = fn(cur, level) ? cur->fb_parent : nullptr;
        if (up)
            hv_nmlock(&up->fb_nmlock);
        if (level > 0)
            hv_nmunlock(&cur->fb_nmlock);
        if (!up)
            return;
        cur = up;
    }
}

// The full path of the folder `base` levels above fb (0: fb itself) into out
// (len bytes), lower-cased when canon; that folder's inherited flags ORed into
// *hflags; at_base(folder) called under the folder's name lock. 0, or
// ENAMETOOLONG with out empty, or ENOENT when the chain is shorter than base.
template <class AtBase>
int build_path_from(hv_fbuf_t *fb, int base, char *out, ov_size len, bool canon, ov_u32 *hflags,
                    AtBase at_base)
{
    const ov_size cap = std::min<ov_size>(len, sizeof(tl_build));
    if (cap == 0)
        return ENAMETOOLONG;
    // Written from the end of the scratch buffer towards its start: the walk
    // meets the folder first and the root last.
    ov_size pos = cap - 1;
    tl_build[pos] = '\0';
    ov_u32 hf = 0;
    int rc = ENOENT;
    walk_up(fb, [&](hv_fbuf_t *cur, int level) {
        if (level < base)
            return true;
        if (level == base) {
            at_base(cur);
            rc = 0;
        } else {
            hf |= flags_of(cur) & HV_FB_INHERITED;
        }
        const char *name = cur->fb_path;
        ov_size n;
        if (canon) {
            if (!ov_string_tolower_fit(tl_name, name, pos + 1, &n)) {
                rc = ENAMETOOLONG;
                return false;
            }
            name = tl_name;
        } else {
            n = strlen(name);
        }
        // A folder above another ends with "/" unless it is the root "/",
        // whose name is the separator.
        bool sep = level > base && !(cur->fb_parent == nullptr && strcmp(name, "/") == 0);
        if (n + sep > pos) {
            rc = ENAMETOOLONG;
            return false;
        }
        if (sep)
            tl_build[--pos] = '/';
        pos -= n;
        memcpy(tl_build + pos, name, n);
        return true;
    });
    if (rc != 0) {
        out[0] = '\0';
        return rc;
    }
    if (hflags)
        *hflags |= hf;
    memcpy(out, tl_build + pos, cap - pos);
    return 0;
}

int build_path(hv_fbuf_t *fb, char *out, ov_size len, bool canon, ov_u32 *hflags)
{
    return build_path_from(fb, 0, out, len, canon, hflags, [](hv_fbuf_t *) {});
}

// The last component of an absolute path ("/" for "/").
const char *last_comp(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (!slash)
        return path;
    if (slash == path && slash[1] == '\0')
        return path;
    return slash + 1;
}

bool path_ok(const char *path)
{
    if (!path || path[0] != '/') {
        errno = ENOENT;
        return false;
    }
    if (strnlen(path, HV_FB_PATHSZ) >= HV_FB_PATHSZ) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// Whether fb's ancestry spells the canonical path; its ancestors' inherited
// flags into *hidden. The path is cut from its end, level by level, in a
// copy.
bool cmp_fbpath(hv_fbuf_t *fb, const char *path, ov_u32 *hidden)
{
    ov_size end = strlen(path);
    memcpy(tl_work, path, end + 1);
    bool match = true;
    ov_u32 hf = 0;
    walk_up(fb, [&](hv_fbuf_t *cur, int level) {
        if (level > 0)
            hf |= flags_of(cur) & HV_FB_INHERITED;
        // The last component of tl_work[0, end): "/" when that is "/".
        ov_size start = end;
        while (start > 0 && tl_work[start - 1] != '/')
            start--;
        const bool root = end == 1 && tl_work[0] == '/';
        if (ov_utf8_strcasecmp(root ? tl_work : tl_work + start, cur->fb_path) != 0) {
            match = false;
            return false;
        }
        // Up one level: "/" above a top-level path and above "/".
        if (start <= 1) {
            end = 1;
            tl_work[1] = '\0';
        } else {
            end = start - 1;
            tl_work[end] = '\0';
        }
        if (!cur->fb_parent) {
            match = end == 1 && tl_work[0] == '/';
            return false;
        }
        return true;
    });
    if (hidden)
        *hidden = hf;
    return match;
}

// The snapshot of fb, whose name lock the caller holds: the times,
// permissions and deletion record change under fb_lock, which a snapshot does
// not take, and their writers take the name lock as well.
void fill_info_locked(hv_fbuf_t *fb, hv_fbinfo_t *info, ov_u32 hflags)
{
    hv_cfs_id_copy(&info->fbin_fid, &fb->fb_fid);
    info->fbin_inode = fb->fb_inode;
    info->fbin_pbkt = fb->fb_pbkt;
    info->fbin_fbkt = fb->fb_fbkt;
    info->fbin_ibkt = hv_inode_hash(fb->fb_inode);
    info->fbin_rtime = fb->fb_rtime;
    info->fbin_deltxid = fb->fb_delxattr.del_txid;
    info->fbin_flags = (ov_u64)flags_of(fb) | ((ov_u64)hflags << 32);
    info->fbin_perms = fb->fb_perms;
}

void fill_info(hv_fbuf_t *fb, hv_fbinfo_t *info, ov_u32 hflags) NO_THREAD_SAFETY_ANALYSIS
{
    hv_nmlock(&fb->fb_nmlock);
    fill_info_locked(fb, info, hflags);
    hv_nmunlock(&fb->fb_nmlock);
}

// Adds a lookup's time to a counter of the calling thread's context.
class Prof {
public:
    explicit Prof(hv_prof_t hv_ls_prof_t::*counter) : counter_(counter)
    {
        if (hv_prof_level > 0 && ov_prof_level.load(kRelaxed) > 0) {
            ov_clock_gettime(CLOCK_MONOTONIC_RAW, &start_);
            timed_ = true;
        }
    }
    ~Prof()
    {
        hv_api_ctx_t *ctx = hv_api_gctx;
        if (hv_prof_level <= 0 || !ctx)
            return;
        hv_prof_t &p = ctx->ctx_prof.hvp_ls.*counter_;
        p.pr_count++;
        if (timed_)
            p.pr_usec += ov_get_raw_usec_elapsed(&start_);
    }
    Prof(const Prof &) = delete;
    Prof &operator=(const Prof &) = delete;

private:
    hv_prof_t hv_ls_prof_t::*counter_;
    ov_timespec start_{};
    bool timed_ = false;
};

void lock3_shared(hv_fbkt_t *p, hv_fbkt_t *f, hv_fbkt_t *i) NO_THREAD_SAFETY_ANALYSIS
{
    ov_rwlock_shared(&p->hv_rwlock);
    ov_rwlock_shared(&f->hv_rwlock);
    ov_rwlock_shared(&i->hv_rwlock);
}

void unlock3(hv_fbkt_t *p, hv_fbkt_t *f, hv_fbkt_t *i) NO_THREAD_SAFETY_ANALYSIS
{
    ov_rwunlock(&p->hv_rwlock);
    ov_rwunlock(&f->hv_rwlock);
    ov_rwunlock(&i->hv_rwlock);
}

void lockfb(hv_fbuf_t *fb, ov_u32 hflags) NO_THREAD_SAFETY_ANALYSIS
{
    ov_lock(&fb->fb_lock);
    fb->fb_hflags = hflags;
}

// The fb_lock of a buffer whose buckets the caller holds exclusively: every
// other holder of it holds one of those buckets, so it is free. It is taken
// by a try first, which the lock-order checker of the sanitizer does not
// order: a lock record takes its buffers in its own order (folder before
// parent, parent before child), safe only because none of them can wait.
void lockfb_held(hv_fbuf_t *fb, ov_u32 hflags) NO_THREAD_SAFETY_ANALYSIS
{
    if (ov_trylock(&fb->fb_lock) != 0)
        ov_lock(&fb->fb_lock);
    fb->fb_hflags = hflags;
}

void unlockfb(hv_fbuf_t *fb) NO_THREAD_SAFETY_ANALYSIS
{
    fb->fb_hflags = 0;
    ov_unlock(&fb->fb_lock);
}

class BucketHold {
public:
    BucketHold(hv_fbkt_t *b, int flags) NO_THREAD_SAFETY_ANALYSIS
        : b_(flags &HV_LK_HELD ? nullptr : b)
    {
        if (b_)
            ov_rwlock_shared(&b_->hv_rwlock);
    }
    ~BucketHold() NO_THREAD_SAFETY_ANALYSIS
    {
        if (b_)
            ov_rwunlock(&b_->hv_rwlock);
    }
    BucketHold(const BucketHold &) = delete;
    BucketHold &operator=(const BucketHold &) = delete;

private:
    hv_fbkt_t *b_;
};

// Cuts a path at its last "/" for the parent-by-path lookups and puts it back.
class ParentCut {
public:
    explicit ParentCut(char *path)
    {
        char *slash = strrchr(path, '/');
        if (slash && slash != path) {
            cut_ = slash;
            *slash = '\0';
        } else if (slash == path && path[1] != '\0') {
            // A top-level path: its parent is the root.
            cut_ = path + 1;
            saved_ = path[1];
            path[1] = '\0';
        }
    }
    ~ParentCut()
    {
        if (cut_)
            *cut_ = saved_;
    }
    ParentCut(const ParentCut &) = delete;
    ParentCut &operator=(const ParentCut &) = delete;

private:
    char *cut_ = nullptr;
    char saved_ = '/';
};

}  // namespace

// ---- matching and finders -----------------------------------------------------------

bool hv_match_fbflags(int lkflags, ov_u32 flags)
{
    if (flags == 0 || !(flags & (HV_FB_PSEUDO | HV_FB_INHERITED)))
        return true;
    if ((flags & HV_FB_DELETED) && (lkflags & HV_LK_DELETED))
        return true;
    if ((flags & HV_FB_ORPHANED) && (lkflags & HV_LK_ORPHANED))
        return true;
    return (flags & HV_FB_PSEUDO) && (lkflags & HV_LK_PSEUDO);
}

hv_fbuf_t *hv_findfb_byfid(const cfs_id_t *fid)
{
    hv_fbuf_t *head = hv_fbkt_node(hv_fid_hash(fid));
    for (hv_fbuf_t *fb = head->hv_fnext; fb != head; fb = fb->hv_fnext)
        if (hv_cfs_id_compare(&fb->fb_fid, fid) == 0)
            return fb;
    return nullptr;
}

hv_fbuf_t *hv_findfb_byinode(ov_u64 inode)
{
    hv_fbuf_t *head = hv_fbkt_node(hv_inode_hash(inode));
    for (hv_fbuf_t *fb = head->hv_inext; fb != head; fb = fb->hv_inext)
        if (fb->fb_inode == inode && !(flags_of(fb) & HV_FB_PSEUDO))
            return fb;
    return nullptr;
}

hv_fbuf_t *hv_findfb_bypath(const char *fullpath, ov_u32 *hflags)
{
    if (!path_ok(fullpath))
        return nullptr;
    const char *comp = last_comp(fullpath);
    hv_fbuf_t *head = hv_fbkt_node(hv_dentry_hash(comp));
    for (hv_fbuf_t *fb = head->hv_pnext; fb != head; fb = fb->hv_pnext) {
        if (ov_utf8_strcasecmp(fb->fb_path, comp) != 0)
            continue;
        ov_u32 hidden = 0;
        if (cmp_fbpath(fb, fullpath, &hidden)) {
            if (hflags)
                *hflags = hidden;
            return fb;
        }
    }
    errno = ENOENT;
    return nullptr;
}

bool hv_cmp_fbpath_unheld(hv_fbuf_t *fb, const char *path, ov_u32 *hidden) NO_THREAD_SAFETY_ANALYSIS
{
    if (!path_ok(path))
        return false;
    hv_nmlock(&fb->fb_nmlock);
    bool match = cmp_fbpath(fb, path, hidden);
    hv_nmunlock(&fb->fb_nmlock);
    return match;
}

int hv_getfb_canon_path_unheld(hv_fbuf_t *fb, char *path, ov_size len, ov_u32 *hflags,
                               cfs_id_t *fid) NO_THREAD_SAFETY_ANALYSIS
{
    hv_nmlock(&fb->fb_nmlock);
    if (fid)
        hv_cfs_id_copy(fid, &fb->fb_fid);
    if (hflags)
        *hflags = 0;
    int rc = 0;
    if (path)
        rc = build_path(fb, path, len, true, hflags);
    else if (hflags)
        *hflags = hv_get_hidden_flags(fb);
    hv_nmunlock(&fb->fb_nmlock);
    return rc;
}

// ---- path operations ------------------------------------------------------------------

int hv_getfb_orig_path(hv_fbuf_t *fb, char *path, ov_u32 *hflags)
{
    path[0] = '\0';
    if (hflags)
        *hflags = 0;
    return build_path(fb, path, HV_FB_PATHSZ, false, hflags);
}

int hv_getfb_canon_path(hv_fbuf_t *fb, char *path, ov_size len, ov_u32 *hflags)
{
    if (hflags)
        *hflags = 0;
    return build_path(fb, path, len, true, hflags);
}

ov_u64 hv_getfb_deltxid(hv_fbuf_t *fb)
{
    ov_u64 txid = 0;
    walk_up(fb, [&](hv_fbuf_t *cur, int) {
        txid = cur->fb_delxattr.del_txid;
        return txid == 0;
    });
    return txid;
}

bool hv_getfb_parent(const hv_fbuf_t *fb, cfs_id_t *pfid, bool *is_root)
{
    hv_fbuf_t *up = fb->fb_parent;
    if (!up)
        return false;
    hv_nmlock(&up->fb_nmlock);
    if (pfid)
        hv_cfs_id_copy(pfid, &up->fb_fid);
    if (is_root)
        *is_root = up->fb_parent == nullptr && strcmp(up->fb_path, "/") == 0;
    hv_nmunlock(&up->fb_nmlock);
    return true;
}

ov_u32 hv_get_hidden_flags(hv_fbuf_t *fb)
{
    if (flags_of(fb) & HV_FB_REPLAY_MASK)
        return 0;
    ov_u32 hf = 0;
    walk_up(fb, [&](hv_fbuf_t *cur, int level) {
        if (level > 0)
            hf |= flags_of(cur) & HV_FB_INHERITED;
        return true;
    });
    return hf;
}

char *hv_dirname(char *path) { return ov_dirname(path); }

// ---- snapshots ------------------------------------------------------------------------

hv_fbid_t *hv_getfbid_byfid_stable(const cfs_id_t *fid, hv_fbid_t *fbid, int flags)
{
    BucketHold hold(hv_fid_hash(fid), flags);
    hv_fbuf_t *fb = hv_findfb_byfid(fid);
    if (!fb) {
        errno = ENOENT;
        return nullptr;
    }
    ov_u32 hf = 0;
    if (build_path(fb, fbid->fbi_path, HV_FB_PATHSZ, true, &hf) != 0) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (!hv_match_fbflags(flags, flags_of(fb) | hf)) {
        errno = ENOENT;
        return nullptr;
    }
    fill_info(fb, &fbid->fbi_info, hf);
    return fbid;
}

namespace {

// The plain form: the lookup on a copy of the caller's id, again while the
// caller's id changes under it.
template <class T, class Stable>
T *retry_on_fid_change(const cfs_id_t *fid, Stable stable)
{
    for (;;) {
        cfs_id_t copy, now;
        hv_fid_load(&copy, fid);
        T *res = stable(&copy);
        int err = errno;
        hv_fid_load(&now, fid);
        if (hv_cfs_id_compare(&copy, &now) == 0) {
            errno = err;
            return res;
        }
        OV_INFO("fid change detected during fbuf lookup, retrying.");
    }
}

template <class T, class Stable>
T *locked_on_copy(const cfs_id_t *fid, hv_fid_bkt_t *fbkt, Stable stable)
{
    cfs_id_t copy;
    hv_fid_load(&copy, fid);
    OV_ASSERT(fbkt == hv_fid_hash(&copy));
    OV_ASSERT(hv_cfs_id_compare(&copy, fid) == 0);
    return stable(&copy);
}

}  // namespace

hv_fbid_t *hv_getfbid_byfid(const cfs_id_t *fid, hv_fbid_t *fbid, int flags)
{
    return retry_on_fid_change<hv_fbid_t>(
        fid, [&](const cfs_id_t *c) { return hv_getfbid_byfid_stable(c, fbid, flags); });
}

hv_fbid_t *hv_getfbid_byfid_locked(const cfs_id_t *fid, hv_fbid_t *fbid, hv_fid_bkt_t *fbkt,
                                   int flags)
{
    return locked_on_copy<hv_fbid_t>(fid, fbkt, [&](const cfs_id_t *c) {
        return hv_getfbid_byfid_stable(c, fbid, flags | HV_LK_HELD);
    });
}

hv_fbid_t *hv_getpfbid_byfid_stable(const cfs_id_t *fid, hv_fbid_t *fbid, int flags)
{
    BucketHold hold(hv_fid_hash(fid), flags);
    hv_fbuf_t *fb = hv_findfb_byfid(fid);
    if (!fb || !fb->fb_parent) {
        errno = ENOENT;
        return nullptr;
    }
    // The parent is read under its name lock, taken while the child's is held.
    ov_u32 hf = 0;
    int rc = build_path_from(fb, 1, fbid->fbi_path, HV_FB_PATHSZ, true, &hf,
                             [&](hv_fbuf_t *p) { fill_info_locked(p, &fbid->fbi_info, 0); });
    if (rc != 0) {
        errno = rc;
        return nullptr;
    }
    if (!hv_match_fbflags(flags, (ov_u32)fbid->fbi_info.fbin_flags | hf)) {
        errno = ENOENT;
        return nullptr;
    }
    fbid->fbi_info.fbin_flags |= (ov_u64)hf << 32;
    return fbid;
}

hv_fbid_t *hv_getpfbid_byfid(const cfs_id_t *fid, hv_fbid_t *fbid, int flags)
{
    return retry_on_fid_change<hv_fbid_t>(
        fid, [&](const cfs_id_t *c) { return hv_getpfbid_byfid_stable(c, fbid, flags); });
}

hv_fbid_t *hv_getpfbid_byfid_locked(const cfs_id_t *fid, hv_fbid_t *fbid, hv_fid_bkt_t *fbkt,
                                    int flags)
{
    return locked_on_copy<hv_fbid_t>(fid, fbkt, [&](const cfs_id_t *c) {
        return hv_getpfbid_byfid_stable(c, fbid, flags | HV_LK_HELD);
    });
}

hv_fbinfo_t *hv_getfbinfo_byfid_stable(const cfs_id_t *fid, hv_fbinfo_t *info, int flags)
{
    BucketHold hold(hv_fid_hash(fid), flags);
    hv_fbuf_t *fb = hv_findfb_byfid(fid);
    if (!fb) {
        errno = ENOENT;
        return nullptr;
    }
    fill_info(fb, info, hv_get_hidden_flags(fb));
    return info;
}

hv_fbinfo_t *hv_getfbinfo_byfid(const cfs_id_t *fid, hv_fbinfo_t *info, int flags)
{
    return retry_on_fid_change<hv_fbinfo_t>(
        fid, [&](const cfs_id_t *c) { return hv_getfbinfo_byfid_stable(c, info, flags); });
}

hv_fbinfo_t *hv_getfbinfo_byfid_locked(const cfs_id_t *fid, hv_fbinfo_t *info, hv_fid_bkt_t *fbkt,
                                       int flags)
{
    return locked_on_copy<hv_fbinfo_t>(fid, fbkt, [&](const cfs_id_t *c) {
        return hv_getfbinfo_byfid_stable(c, info, flags | HV_LK_HELD);
    });
}

hv_fbid_t *hv_getfbid_byinode(ov_u64 inode, hv_fbid_t *fbid, int flags)
{
    BucketHold hold(hv_inode_hash(inode), flags);
    hv_fbuf_t *fb = hv_findfb_byinode(inode);
    if (!fb) {
        errno = ENOENT;
        return nullptr;
    }
    ov_u32 hf = 0;
    if (build_path(fb, fbid->fbi_path, HV_FB_PATHSZ, true, &hf) != 0) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (!hv_match_fbflags(flags, flags_of(fb) | hf)) {
        errno = ENOENT;
        return nullptr;
    }
    fill_info(fb, &fbid->fbi_info, hf);
    return fbid;
}

hv_fbinfo_t *hv_getfbinfo_bypath(const char *fullpath, hv_fbinfo_t *info, int flags)
{
    if (!path_ok(fullpath))
        return nullptr;
    BucketHold hold(hv_dentry_hash(last_comp(fullpath)), flags);
    ov_u32 hf = 0;
    hv_fbuf_t *fb = hv_findfb_bypath(fullpath, &hf);
    if (!fb || ((flags_of(fb) & HV_FB_PSEUDO) && !(flags & HV_LK_PSEUDO))) {
        errno = ENOENT;
        return nullptr;
    }
    fill_info(fb, info, hf);
    return info;
}

hv_fbid_t *hv_getfbid_bypath(const char *fullpath, hv_fbid_t *fbid, int flags)
{
    if (!hv_getfbinfo_bypath(fullpath, &fbid->fbi_info, flags))
        return nullptr;
    memcpy(fbid->fbi_path, fullpath, strlen(fullpath) + 1);
    return fbid;
}

hv_fbinfo_t *hv_getpfbinfo_bypath(char *fullpath, hv_fbinfo_t *info, int flags)
{
    if (!path_ok(fullpath))
        return nullptr;
    ParentCut cut(fullpath);
    return hv_getfbinfo_bypath(fullpath, info, flags);
}

hv_fbid_t *hv_getpfbid_bypath(char *fullpath, hv_fbid_t *fbid, int flags)
{
    if (!path_ok(fullpath))
        return nullptr;
    ParentCut cut(fullpath);
    return hv_getfbid_bypath(fullpath, fbid, flags);
}

int hv_build_fbid(const char *path, const cfs_id_t *fid, ov_u64 inode, hv_fbid_t *fbid)
{
    if (!path_ok(path))
        return errno;
    hv_fbinfo_t *info = &fbid->fbi_info;
    info->fbin_inode = inode;
    hv_cfs_id_copy(&info->fbin_fid, fid);
    memcpy(fbid->fbi_path, path, strlen(path) + 1);
    info->fbin_pbkt = hv_dentry_hash(last_comp(path));
    info->fbin_fbkt = hv_fid_hash(fid);
    info->fbin_ibkt = hv_inode_hash(inode);
    info->fbin_flags = 0;
    return 0;
}

// ---- get and put ---------------------------------------------------------------------

hv_fbuf_t *hv_getfb_byfid(const cfs_id_t *fid, int canon, char *fullpath, int flags,
                          const char * /*file*/, int /*line*/) NO_THREAD_SAFETY_ANALYSIS
{
    Prof prof(&hv_ls_prof_t::lsp_fb_byfid);
    hv_fbid_t snap;
    for (;;) {
        if (!hv_getfbid_byfid(fid, &snap, flags))
            return nullptr;
        hv_fbinfo_t *si = &snap.fbi_info;
        lock3_shared(si->fbin_pbkt, si->fbin_fbkt, si->fbin_ibkt);
        cfs_id_t now;
        hv_fid_load(&now, fid);
        if (hv_cfs_id_compare(&si->fbin_fid, &now) != 0) {
            if (ov_debug > 1) {
                char a[HV_UUID_STRLEN + 1], b[HV_UUID_STRLEN + 1];
                OV_DEBUG(1, "hv_getfb_byfid: fid change caught %s --> %s",
                         hv_cfs_id_tostr(&si->fbin_fid, a), hv_cfs_id_tostr(&now, b));
            }
            unlock3(si->fbin_pbkt, si->fbin_fbkt, si->fbin_ibkt);
            continue;
        }
        hv_fbuf_t *fb = hv_findfb_byfid(&si->fbin_fid);
        if (!fb) {
            unlock3(si->fbin_pbkt, si->fbin_fbkt, si->fbin_ibkt);
            errno = ENOENT;
            return nullptr;
        }
        if (ov_utf8_strcasecmp(fb->fb_path, last_comp(snap.fbi_path)) != 0 ||
            hv_inode_hash(fb->fb_inode) != si->fbin_ibkt) {
            unlock3(si->fbin_pbkt, si->fbin_fbkt, si->fbin_ibkt);
            continue;
        }
        ov_u32 hf = 0;
        int rc = fullpath ? build_path(fb, fullpath, HV_FB_PATHSZ, canon != 0, &hf)
                          : (hf = hv_get_hidden_flags(fb), 0);
        if (rc != 0) {
            unlock3(si->fbin_pbkt, si->fbin_fbkt, si->fbin_ibkt);
            errno = rc;
            return nullptr;
        }
        lockfb(fb, hf);
        return fb;
    }
}

hv_fbuf_t *hv_getfb_byinode(ov_u64 inode, char *fullpath, int flags, const char * /*file*/,
                            int /*line*/) NO_THREAD_SAFETY_ANALYSIS
{
    Prof prof(&hv_ls_prof_t::lsp_fb_byinode);
    hv_fbid_t snap;
    for (;;) {
        if (!hv_getfbid_byinode(inode, &snap, flags))
            return nullptr;
        hv_fbinfo_t *si = &snap.fbi_info;
        lock3_shared(si->fbin_pbkt, si->fbin_fbkt, si->fbin_ibkt);
        hv_fbuf_t *fb = hv_findfb_byinode(si->fbin_inode);
        if (!fb) {
            unlock3(si->fbin_pbkt, si->fbin_fbkt, si->fbin_ibkt);
            errno = ENOENT;
            return nullptr;
        }
        if (hv_cfs_id_compare(&fb->fb_fid, &si->fbin_fid) != 0 ||
            ov_utf8_strcasecmp(fb->fb_path, last_comp(snap.fbi_path)) != 0) {
            unlock3(si->fbin_pbkt, si->fbin_fbkt, si->fbin_ibkt);
            continue;
        }
        ov_u32 hf = 0;
        int rc = fullpath ? build_path(fb, fullpath, HV_FB_PATHSZ, true, &hf)
                          : (hf = hv_get_hidden_flags(fb), 0);
        if (rc != 0) {
            unlock3(si->fbin_pbkt, si->fbin_fbkt, si->fbin_ibkt);
            errno = rc;
            return nullptr;
        }
        lockfb(fb, hf);
        return fb;
    }
}

namespace {

void take_bucket(hv_fbkt_t *b, bool excl) NO_THREAD_SAFETY_ANALYSIS
{
    if (excl)
        ov_rwlock_excl(&b->hv_rwlock);
    else
        ov_rwlock_shared(&b->hv_rwlock);
}

hv_fbuf_t *getfb_bypath(const char *fullpath, bool excl) NO_THREAD_SAFETY_ANALYSIS
{
    if (!path_ok(fullpath))
        return nullptr;
    auto take = [excl](hv_fbkt_t *b) { take_bucket(b, excl); };
    hv_path_bkt_t *pb = hv_dentry_hash(last_comp(fullpath));
    take(pb);
    ov_u32 hf = 0;
    hv_fbuf_t *fb = hv_findfb_bypath(fullpath, &hf);
    if (!fb || (!excl && (flags_of(fb) & HV_FB_PSEUDO))) {
        ov_rwunlock(&pb->hv_rwlock);
        errno = ENOENT;
        return nullptr;
    }
    // Renames, id and inode changes hold the name bucket exclusively: held
    // from the find on, it keeps the buffer as found.
    take(fb->fb_fbkt);
    take(hv_inode_hash(fb->fb_inode));
    lockfb(fb, hf);
    return fb;
}

}  // namespace

hv_fbuf_t *hv_getfb_bypath(const char *fullpath, const char * /*file*/, int /*line*/)
{
    Prof prof(&hv_ls_prof_t::lsp_fb_bypath);
    return getfb_bypath(fullpath, false);
}

hv_fbuf_t *hv_getpfb_bypath(char *fullpath, const char * /*file*/, int /*line*/)
{
    Prof prof(&hv_ls_prof_t::lsp_fb_bypath);
    if (!path_ok(fullpath))
        return nullptr;
    ParentCut cut(fullpath);
    return getfb_bypath(fullpath, false);
}

hv_fbuf_t *hv_getfbex_bypath(const char *fullpath, const char * /*file*/, int /*line*/)
{
    return getfb_bypath(fullpath, true);
}

void hv_putfb(hv_fbuf_t *fb, const char * /*file*/, int /*line*/) NO_THREAD_SAFETY_ANALYSIS
{
    // The buckets are those of the buffer as it is: it cannot change while
    // they are held.
    hv_path_bkt_t *pb = fb->fb_pbkt;
    hv_fid_bkt_t *fbk = fb->fb_fbkt;
    hv_inode_bkt_t *ib = hv_inode_hash(fb->fb_inode);
    unlockfb(fb);
    unlock3(pb, fbk, ib);
}

// ---- locking with the buckets held ------------------------------------------------

hv_fbuf_t *hv_try_lockfb_byfid(hv_fbinfo_t *fbinfo, int *err, const char * /*file*/, int /*line*/)
{
    hv_fbuf_t *fb = hv_findfb_byfid(&fbinfo->fbin_fid);
    if (!fb) {
        *err = ENOENT;
        return nullptr;
    }
    if (fb->fb_pbkt != fbinfo->fbin_pbkt || hv_inode_hash(fb->fb_inode) != fbinfo->fbin_ibkt) {
        *err = EAGAIN;
        return nullptr;
    }
    lockfb_held(fb, hv_get_hidden_flags(fb));
    *err = 0;
    return fb;
}

hv_fbuf_t *hv_lockfb_byfid(hv_fbinfo_t *fbinfo, const char *file, int line)
{
    int err = 0;
    return hv_try_lockfb_byfid(fbinfo, &err, file, line);
}

hv_fbuf_t *hv_lockfb_bypath(const char *fullpath, const char * /*file*/, int /*line*/)
{
    ov_u32 hf = 0;
    hv_fbuf_t *fb = hv_findfb_bypath(fullpath, &hf);
    if (fb)
        lockfb_held(fb, hf);
    return fb;
}

namespace {

void bkts_byfbid(hv_fbid_t **list, bool lock) NO_THREAD_SAFETY_ANALYSIS
{
    hv_fbkt_t *groups[3][HV_FBID_LOCK_MAX];
    int n = 0;
    for (; n < HV_FBID_LOCK_MAX && list[n]; n++) {
        hv_fbid_t *f = list[n];
        groups[0][n] = hv_dentry_hash(last_comp(f->fbi_path));
        groups[1][n] = hv_fid_hash(&f->fbi_info.fbin_fid);
        groups[2][n] = hv_inode_hash(f->fbi_info.fbin_inode);
    }
    if (n == 0)
        return;
    for (auto &g : groups) {
        std::sort(g, g + n, [](hv_fbkt_t *a, hv_fbkt_t *b) { return (uintptr_t)a < (uintptr_t)b; });
        for (int i = 0; i < n; i++) {
            if (i > 0 && g[i] == g[i - 1])
                continue;
            if (lock)
                ov_rwlock_excl(&g[i]->hv_rwlock);
            else
                ov_rwunlock(&g[i]->hv_rwlock);
        }
    }
}

}  // namespace

void hv_lock_bkts_byfbid(hv_fbid_t **list, const char * /*file*/, int /*line*/)
{
    bkts_byfbid(list, true);
}

void hv_unlock_bkts_byfbid(hv_fbid_t **list, const char * /*file*/, int /*line*/)
{
    bkts_byfbid(list, false);
}

// ---- small queries ----------------------------------------------------------------

bool hv_is_folder_local(const char *fullpath)
{
    hv_fbuf_t *fb = hv_getfb_bypath(fullpath, __FILE_NAME__, __LINE__);
    if (!fb)
        return false;
    bool local = flags_of(fb) & HV_FB_LOCAL;
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    return local;
}

bool hv_is_fb_direct_user_deleted(const cfs_id_t *fid)
{
    hv_fbuf_t *fb =
        hv_getfb_byfid(fid, 1, nullptr, HV_LK_DELETED | HV_LK_ORPHANED, __FILE_NAME__, __LINE__);
    if (!fb)
        return false;
    bool deleted = flags_of(fb) & HV_FB_USER_DELETED;
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    return deleted;
}
