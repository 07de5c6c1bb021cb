// Finding, locking and releasing file buffers.
//
// Lock order, which every path keeps:
//   1. the parent folder: its buckets and its fb_lock (hv_fblookup.cc), or
//      two folders through the pair record;
//   2. file name buckets (hv_gphash), then file gid buckets (hv_ghash), then
//      file eid buckets (hv_ehash); several of one kind in ascending address
//      order, each once; lookups take them shared, insertion, removal and
//      re-identification exclusively;
//   3. the buffer's gb_lock;
//   4. a bucket of the group-id map (hv_gidmap.h), one at a time, taken
//      around a single insertion or count change.
// A snapshot holds one file bucket shared and, for a moment, the buffer's
// gb_lock; it reads the parent folder under the folder's name lock
// (fb_nmlock), which is taken after all of the above and under which nothing
// else is taken. Release runs in reverse: gb_lock, the name, gid and eid
// buckets, then the folder.
//
// What guards which field of hv_gbuf_t:
//   - the chain links hv_inext/hv_iprev, hv_gnext/hv_gprev, hv_pnext/hv_pprev:
//     the bucket of that table, exclusively for a change;
//   - gb_gid, gb_eid, gb_pveid, gb_path (gb_patharea), gb_parent, gb_inode,
//     gb_state and gb_gen: they change only with the parent folder locked and
//     the buffer's name, gid and eid buckets all held exclusively (old and new
//     ones), so any one of its buckets held, or its parent held, keeps them;
//   - gb_smbprefcnt, gb_smbpsdocnt, gb_smbreaders, gb_smbwriters, gb_holdcnt,
//     gb_rcachecnt, gb_dfd, gb_bmhdl, and the state, token and flags of the
//     gb_gfl record: gb_lock;
//   - gb_flags: written under gb_lock, or with the three buckets exclusive
//     (the superseded mark of an insertion); atomic, because lookups read it
//     under a bucket alone;
//   - gb_waiters and gb_waiter_cv: gb_cvlock;
//   - gb_gfl, gb_xlm and the locks themselves: set before the buffer enters
//     the tables and fixed until it is freed.
// A buffer is freed only by hv_gbdel, which decides under its three buckets
// held exclusively and gb_lock that the buffer has no reference and no cloud
// lock; whoever finds it before that holds a bucket, and whoever takes a
// reference does so under gb_lock, so neither meets freed memory.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "hv_bmap.h"
#include "hv_ctx.h"
#include "hv_gbuf.h"
#include "ov_logging_common.h"
#include "ov_utf8.h"

namespace {

std::atomic<hv_gblookup_hook_t> g_hook{nullptr};
std::atomic<void *> g_hook_arg{nullptr};

thread_local char tl_dir[HV_GB_PATHSZ];
thread_local char tl_fbpath[HV_GB_PATHSZ];

struct IdText {
    char s[HV_UUID_STRLEN + 1];
    explicit IdText(const cfs_id_t *id) { hv_cfs_id_tostr(id, s); }
};

bool same(const cfs_id_t *a, const cfs_id_t *b) { return hv_cfs_id_compare(a, b) == 0; }

// The last component of an absolute path.
const char *last_comp(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

class Hold {
public:
    Hold(hv_gbkt_t *b, int flags) NO_THREAD_SAFETY_ANALYSIS : b_(flags &HV_LK_HELD ? nullptr : b)
    {
        if (b_)
            ov_rwlock_shared(&b_->hv_rwlock);
    }
    ~Hold() NO_THREAD_SAFETY_ANALYSIS
    {
        if (b_)
            ov_rwunlock(&b_->hv_rwlock);
    }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

private:
    hv_gbkt_t *b_;
};

void lock3_shared(hv_gbkt_t *p, hv_gbkt_t *g, hv_gbkt_t *e) NO_THREAD_SAFETY_ANALYSIS
{
    ov_rwlock_shared(&p->hv_rwlock);
    ov_rwlock_shared(&g->hv_rwlock);
    ov_rwlock_shared(&e->hv_rwlock);
}

void unlock3(hv_gbkt_t *p, hv_gbkt_t *g, hv_gbkt_t *e) NO_THREAD_SAFETY_ANALYSIS
{
    ov_rwunlock(&p->hv_rwlock);
    ov_rwunlock(&g->hv_rwlock);
    ov_rwunlock(&e->hv_rwlock);
}

// Whether gb still sits in the buckets of the snapshot.
bool in_buckets(hv_gbuf_t *gb, const hv_gbinfo_t *si)
{
    return hv_gdentrycase_hash(gb->gb_path) == si->gbin_pbkt &&
           hv_gid_hash(&gb->gb_gid) == si->gbin_gbkt && hv_eid_hash(&gb->gb_eid) == si->gbin_ebkt;
}

// The snapshot with the path of the folder it is seen under (pfb when the
// caller gives it, else the buffer's parent), when the visibility rule lets
// it be seen.
hv_gbid_t *id_under(hv_gbuf_t *gb, hv_fbuf_t *pfb, hv_gbid_t *gbid, int flags)
{
    hv_fbuf_t *fb = pfb ? pfb : gb->gb_parent;
    ov_u32 hf = 0;
    if (hv_getfb_canon_path_unheld(fb, tl_fbpath, sizeof(tl_fbpath), &hf, nullptr) != 0) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (!hv_match_gbflags(flags, gb->gb_flags.load(), fb->fb_flags.load() | hf)) {
        errno = ENOENT;
        return nullptr;
    }
    return hv_gb2id(gb, tl_fbpath, gbid);
}

// fbpath + "/" + the lower-cased name into out (size bytes).
bool join_path(char *out, ov_size size, const char *fbpath, const char *name)
{
    ov_size n = strlen(fbpath);
    if (n >= size)
        return false;
    if (out != fbpath)
        memmove(out, fbpath, n + 1);
    if (!(n == 1 && out[0] == '/')) {
        if (n + 1 >= size)
            return false;
        out[n++] = '/';
    }
    return ov_string_tolower_fit(out + n, name, size - n);
}

}  // namespace

void hv_gblookup_set_hook(hv_gblookup_hook_t fn, void *arg)
{
    g_hook_arg.store(arg);
    g_hook.store(fn);
}

// ---- matching and finders ---------------------------------------------------------

bool hv_match_gbflags(int lookup, ov_u32 gbflags, ov_u32 fbflags)
{
    if (gbflags == 0)
        return true;
    if ((lookup & HV_LK_DELETED) && ((gbflags & HV_GB_DELMARKS) || (fbflags & HV_FB_DELETED)))
        return true;
    if ((lookup & HV_LK_ORPHANED) && (fbflags & HV_FB_ORPHANED))
        return true;
    return (fbflags & HV_FB_INHERITED) == 0;
}

bool hv_match_gbgen(ov_u64 lookup_gen, ov_u64 gb_gen)
{
    return lookup_gen == 0 || lookup_gen == gb_gen;
}

hv_gbuf_t *hv_findgb_bygid(const cfs_id_t *gid, ov_u64 gen)
{
    hv_gbuf_t *head = hv_gbkt_node(hv_gid_hash(gid));
    for (hv_gbuf_t *gb = head->hv_gnext; gb != head; gb = gb->hv_gnext)
        if (same(&gb->gb_gid, gid) && hv_match_gbgen(gen, gb->gb_gen))
            return gb;
    return nullptr;
}

hv_gbuf_t *hv_findgb_byeid(const cfs_id_t *eid)
{
    hv_gbuf_t *head = hv_gbkt_node(hv_eid_hash(eid));
    for (hv_gbuf_t *gb = head->hv_inext; gb != head; gb = gb->hv_inext)
        if (same(&gb->gb_eid, eid) && !(gb->gb_flags.load() & HV_GB_DELMARKS))
            return gb;
    return nullptr;
}

// The parent's path is compared under the folders' name locks rather than
// under the parent's name bucket: a folder bucket taken while a file bucket
// is held would reverse the lock order. The name locks guard the same fields,
// so fb_lookup_flags changes nothing here.
hv_gbuf_t *hv_findgb_bypath(const char *fullpath, ov_u32 *hflags, int /*fb_lookup_flags*/)
{
    if (!fullpath || fullpath[0] != '/' || strnlen(fullpath, HV_GB_PATHSZ) >= HV_GB_PATHSZ) {
        errno = ENOENT;
        return nullptr;
    }
    const char *comp = last_comp(fullpath);
    const ov_size dirlen = comp - fullpath > 1 ? (ov_size)(comp - fullpath - 1) : 1;
    memcpy(tl_dir, fullpath, dirlen);
    tl_dir[dirlen] = '\0';
    hv_gbuf_t *head = hv_gbkt_node(hv_gdentry_hash(comp));
    for (hv_gbuf_t *gb = head->hv_pnext; gb != head; gb = gb->hv_pnext) {
        if (gb->gb_flags.load() & (HV_GB_DELMARKS | HV_GB_SUPERSEDED))
            continue;
        if (ov_utf8_strcasecmp(gb->gb_path, comp) != 0)
            continue;
        ov_u32 hidden = 0;
        if (hv_cmp_fbpath_unheld(gb->gb_parent, tl_dir, &hidden)) {
            if (hflags)
                *hflags = hidden;
            return gb;
        }
    }
    errno = ENOENT;
    return nullptr;
}

// ---- snapshots ----------------------------------------------------------------------

hv_gbinfo_t *hv_gb2info_locked(hv_gbuf_t *gb, hv_gbinfo_t *info)
{
    const hv_gfl_t *gfl = gb->gb_gfl;
    info->gbin_lkstate = gfl ? (int)gfl->gfl_state : HV_GFL_NONE;
    memcpy(info->gbin_lktoken, gfl ? gfl->gfl_token : "", gfl ? HV_GFL_TOKENSZ : 1);
    info->gbin_gflflags = gfl ? gfl->gfl_flags : 0;
    info->gbin_gid = gb->gb_gid;
    info->gbin_eid = gb->gb_eid;
    hv_getfb_canon_path_unheld(gb->gb_parent, nullptr, 0, nullptr, &info->gbin_pfid);
    info->gbin_pbkt = hv_gdentrycase_hash(gb->gb_path);
    info->gbin_gbkt = hv_gid_hash(&gb->gb_gid);
    info->gbin_ebkt = hv_eid_hash(&gb->gb_eid);
    info->gbin_flags = gb->gb_flags.load();
    info->gbin_smbwriters = gb->gb_smbwriters;
    info->gbin_smbreaders = gb->gb_smbreaders;
    return info;
}

hv_gbinfo_t *hv_gb2info(hv_gbuf_t *gb, hv_gbinfo_t *info)
{
    ov::LockGuard g(&gb->gb_lock);
    return hv_gb2info_locked(gb, info);
}

hv_gbid_t *hv_gb2id(hv_gbuf_t *gb, const char *fbpath, hv_gbid_t *gbid)
{
    if (!join_path(gbid->gbi_path, sizeof(gbid->gbi_path), fbpath, gb->gb_path)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    hv_gb2info(gb, &gbid->gbi_info);
    return gbid;
}

int hv_build_gbid(const char *path, const cfs_id_t *gid, const cfs_id_t *eid, hv_gbid_t *gbid)
{
    ov_size n = strnlen(path, HV_GB_PATHSZ);
    if (n >= HV_GB_PATHSZ)
        return ENAMETOOLONG;
    memcpy(gbid->gbi_path, path, n + 1);
    hv_gbinfo_t *info = &gbid->gbi_info;
    info->gbin_gid = *gid;
    info->gbin_eid = *eid;
    info->gbin_pbkt = hv_gdentry_hash(last_comp(path));
    info->gbin_gbkt = hv_gid_hash(gid);
    info->gbin_ebkt = hv_eid_hash(eid);
    info->gbin_flags = 0;
    return 0;
}

hv_gbinfo_t *hv_getgbinfo_bygid(const cfs_id_t *gid, hv_gbinfo_t *info, ov_u64 gen, int flags)
{
    Hold hold(hv_gid_hash(gid), flags);
    hv_gbuf_t *gb = hv_findgb_bygid(gid, gen);
    if (!gb) {
        errno = ENOENT;
        return nullptr;
    }
    return hv_gb2info(gb, info);
}

hv_gbinfo_t *hv_getgbinfo_bypath(const char *fullpath, hv_gbinfo_t *info, int gb_flags,
                                 int fb_flags)
{
    if (!fullpath || fullpath[0] != '/') {
        errno = ENOENT;
        return nullptr;
    }
    Hold hold(hv_gdentry_hash(last_comp(fullpath)), gb_flags);
    hv_gbuf_t *gb = hv_findgb_bypath(fullpath, nullptr, fb_flags);
    return gb ? hv_gb2info(gb, info) : nullptr;
}

hv_gbid_t *hv_getgbid_bypath(const char *fullpath, hv_fbuf_t * /*pfb*/, hv_gbid_t *gbid, int flags)
{
    ov_size n = fullpath ? strnlen(fullpath, HV_GB_PATHSZ) : 0;
    if (n >= HV_GB_PATHSZ) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (!hv_getgbinfo_bypath(fullpath, &gbid->gbi_info, flags, HV_LK_HELD))
        return nullptr;
    memcpy(gbid->gbi_path, fullpath, n + 1);
    return gbid;
}

hv_gbid_t *hv_getgbid_byeid(const cfs_id_t *eid, hv_gbid_t *gbid, hv_fbuf_t *pfb, int flags)
{
    Hold hold(hv_eid_hash(eid), flags);
    hv_gbuf_t *gb = hv_findgb_byeid(eid);
    if (!gb) {
        errno = ENOENT;
        return nullptr;
    }
    return id_under(gb, pfb, gbid, flags);
}

hv_gbid_t *hv_getgbid_bygid(const cfs_id_t *gid, hv_gbid_t *gbid, hv_fbuf_t *pfb, ov_u64 seqno,
                            int flags)
{
    cfs_id_t newest = *gid;
    hv_get_latest_gid_from_gmap(gid, &newest, nullptr, nullptr,
                                seqno ? seqno : hv_gctx->hvt_seqno.load());
    Hold hold(hv_gid_hash(&newest), flags);
    hv_gbuf_t *gb = hv_findgb_bygid(&newest, 0);
    if (!gb) {
        errno = ENOENT;
        return nullptr;
    }
    return id_under(gb, pfb, gbid, flags | HV_LK_DELETED | HV_LK_ORPHANED | HV_LK_PSEUDO);
}

// ---- locking lookups ------------------------------------------------------------

hv_gbuf_t *hv_getgb_bygid(const cfs_id_t *gid, hv_fbuf_t *pfb, ov_u64 seqno, int flags,
                          const char * /*file*/, int /*line*/) NO_THREAD_SAFETY_ANALYSIS
{
    const ov_u64 s = seqno ? seqno : hv_gctx->hvt_seqno.load();
    hv_gbid_t snap;
    for (;;) {
        if (!hv_getgbid_bygid(gid, &snap, pfb, s, flags & ~HV_LK_HELD))
            return nullptr;
        hv_gbinfo_t *si = &snap.gbi_info;
        lock3_shared(si->gbin_pbkt, si->gbin_gbkt, si->gbin_ebkt);
        hv_gbuf_t *gb = hv_findgb_bygid(&si->gbin_gid, 0);
        if (!gb) {
            unlock3(si->gbin_pbkt, si->gbin_gbkt, si->gbin_ebkt);
            errno = ENOENT;
            return nullptr;
        }
        if (!in_buckets(gb, si)) {
            unlock3(si->gbin_pbkt, si->gbin_gbkt, si->gbin_ebkt);
            continue;
        }
        ov_lock(&gb->gb_lock);
        return gb;
    }
}

hv_gbuf_t *hv_getgb_byeid(const cfs_id_t *eid, hv_fbuf_t *pfb, int flags, const char * /*file*/,
                          int /*line*/) NO_THREAD_SAFETY_ANALYSIS
{
    hv_gbid_t snap;
    for (;;) {
        if (!hv_getgbid_byeid(eid, &snap, pfb, flags & ~HV_LK_HELD))
            return nullptr;
        hv_gbinfo_t *si = &snap.gbi_info;
        lock3_shared(si->gbin_pbkt, si->gbin_gbkt, si->gbin_ebkt);
        if (!same(&si->gbin_eid, eid)) {
            if (ov_debug > 1)
                OV_DEBUG(1, "hv_getgb_byeid: gid change caught %s --> %s", IdText(&si->gbin_eid).s,
                         IdText(eid).s);
            unlock3(si->gbin_pbkt, si->gbin_gbkt, si->gbin_ebkt);
            continue;
        }
        hv_gbuf_t *gb = hv_findgb_byeid(eid);
        if (!gb) {
            unlock3(si->gbin_pbkt, si->gbin_gbkt, si->gbin_ebkt);
            errno = ENOENT;
            return nullptr;
        }
        if (!in_buckets(gb, si)) {
            unlock3(si->gbin_pbkt, si->gbin_gbkt, si->gbin_ebkt);
            continue;
        }
        ov_lock(&gb->gb_lock);
        return gb;
    }
}

hv_gbuf_t *hv_getgb_bypath(const char *fullpath, hv_fbuf_t * /*pfb*/, int /*flags*/,
                           const char * /*file*/, int /*line*/) NO_THREAD_SAFETY_ANALYSIS
{
    if (!fullpath || fullpath[0] != '/') {
        errno = ENOENT;
        return nullptr;
    }
    hv_gpath_bkt_t *pb = hv_gdentry_hash(last_comp(fullpath));
    ov_rwlock_shared(&pb->hv_rwlock);
    hv_gbuf_t *gb = hv_findgb_bypath(fullpath, nullptr, HV_LK_HELD);
    if (!gb) {
        ov_rwunlock(&pb->hv_rwlock);
        return nullptr;
    }
    // Held from the find on, the name bucket keeps the buffer's ids: they
    // change only with all three buckets held exclusively.
    ov_rwlock_shared(&hv_gid_hash(&gb->gb_gid)->hv_rwlock);
    ov_rwlock_shared(&hv_eid_hash(&gb->gb_eid)->hv_rwlock);
    ov_lock(&gb->gb_lock);
    return gb;
}

hv_gbpfb_lock_t *hv_getgbpfb_bygid(hv_gbpfb_lock_t *lock, const cfs_id_t *gid, ov_u64 seqno,
                                   ov_u64 gen, int flags, const char *file,
                                   int line) NO_THREAD_SAFETY_ANALYSIS
{
    const ov_u64 s = seqno ? seqno : hv_gctx->hvt_seqno.load();
    bool missed_once = false;
    for (;;) {
        cfs_id_t lid = *gid;
        hv_get_latest_gid_from_gmap(&lid, &lid, nullptr, nullptr, s);
        hv_gbinfo_t snap;
        hv_gbinfo_t *found = hv_getgbinfo_bygid(&lid, &snap, gen, flags);
        if (hv_gblookup_hook_t hook = g_hook.load())
            hook(found, g_hook_arg.load());
        if (!found) {
            if (missed_once) {
                if (ov_debug > 2)
                    OV_DEBUG(2, "Failed to find GBUF info by GID");
                return nullptr;
            }
            missed_once = true;
            continue;
        }
        hv_fbuf_t *pfb = hv_getfb_byfid(&snap.gbin_pfid, 1, lock->gbp_pfp,
                                        HV_LK_DELETED | HV_LK_ORPHANED, file, line);
        if (!pfb)
            continue;
        if (!hv_getgbinfo_bygid(&lid, &snap, gen, flags) || !same(&snap.gbin_pfid, &pfb->fb_fid)) {
            // The file moved while the folder was being locked.
            hv_putfb(pfb, file, line);
            continue;
        }
        lock3_shared(snap.gbin_pbkt, snap.gbin_gbkt, snap.gbin_ebkt);
        if (!same(&snap.gbin_gid, &lid)) {
            if (ov_debug > 1)
                OV_DEBUG(1, "hv_getgbpfb_bygid: gid change caught %s --> %s",
                         IdText(&snap.gbin_gid).s, IdText(&lid).s);
            unlock3(snap.gbin_pbkt, snap.gbin_gbkt, snap.gbin_ebkt);
            hv_putfb(pfb, file, line);
            continue;
        }
        hv_gbuf_t *gb = hv_findgb_bygid(&lid, gen);
        if (!gb) {
            unlock3(snap.gbin_pbkt, snap.gbin_gbkt, snap.gbin_ebkt);
            hv_putfb(pfb, file, line);
            return nullptr;
        }
        ov_lock(&gb->gb_lock);
        lock->gbp_gb = gb;
        lock->gbp_pfb = pfb;
        if (lock->gbp_pfp && !join_path(lock->gbp_pfp, HV_GB_PATHSZ, lock->gbp_pfp, gb->gb_path))
            lock->gbp_pfp[0] = '\0';
        return lock;
    }
}

void hv_getpfbs_bygid(const cfs_id_t *gid, const cfs_id_t *pfid, hv_fbuf_t **pfbp,
                      hv_fbuf_t **dpfbp, hv_pair_lock_t **prlockp, cfs_id_t *newgid,
                      ov_u64 seqno) NO_THREAD_SAFETY_ANALYSIS
{
    // The caller's own pair-lock record: the pair lock of a file that moved
    // lives there until the caller lets it go.
    hv_pair_lock_t *prlock = *prlockp;
    OV_ASSERT(prlock != nullptr);
    const ov_u64 s = seqno ? seqno : hv_gctx->hvt_seqno.load();
    cfs_id_t expected = *pfid;
    for (;;) {
        cfs_id_t lid = *gid;
        hv_get_latest_gid_from_gmap(&lid, &lid, nullptr, nullptr, s);
        hv_gbinfo_t snap;
        bool found = hv_getgbinfo_bygid(&lid, &snap, 0, 0) != nullptr;
        if (found && !same(&snap.gbin_pfid, &expected)) {
            const cfs_id_t cur = snap.gbin_pfid;
            int rc = hv_pair_lock_byfid(&expected, &cur, prlock, __FILE_NAME__, __LINE__);
            hv_fbinfo_t einfo;
            if (rc == ENOENT && !hv_getfbinfo_byfid(&expected, &einfo, 0)) {
                // The expected folder is not cached: the file's own folder is
                // locked through the record alone.
                rc = hv_pair_lock_byfid(nullptr, &cur, prlock, __FILE_NAME__, __LINE__);
            }
            if (rc == ENOENT)
                continue;  // the file moved on meanwhile
            OV_ASSERT(rc == 0);
            *pfbp = prlock->pr_fb1;
            *dpfbp = prlock->pr_fb2;
            found = hv_getgbinfo_bygid(&lid, &snap, 0, 0) != nullptr;
            if (!found || (*dpfbp && same(&snap.gbin_pfid, &(*dpfbp)->fb_fid))) {
                *prlockp = prlock;
                break;
            }
            hv_pair_unlock(prlock);
            continue;
        }
        hv_fbuf_t *pfb = hv_getfb_byfid(&expected, 1, nullptr, HV_LK_DELETED | HV_LK_ORPHANED,
                                        __FILE_NAME__, __LINE__);
        found = hv_getgbinfo_bygid(&lid, &snap, 0, 0) != nullptr;
        if (!found || same(&snap.gbin_pfid, &expected)) {
            *pfbp = *dpfbp = pfb;
            *prlockp = nullptr;
            break;
        }
        if (pfb)
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
    }
    if (newgid) {
        cfs_id_t lid = *gid;
        hv_get_latest_gid_from_gmap(&lid, &lid, nullptr, nullptr, s);
        *newgid = lid;
    }
}

hv_gbuf_t *hv_try_lockgb_bygid(hv_gbid_t *gbid, int *err, const char * /*file*/,
                               int /*line*/) NO_THREAD_SAFETY_ANALYSIS
{
    hv_gbinfo_t *si = &gbid->gbi_info;
    hv_gbuf_t *gb = hv_findgb_bygid(&si->gbin_gid, 0);
    if (!gb) {
        *err = ENOENT;
        return nullptr;
    }
    if (hv_gdentrycase_hash(gb->gb_path) != si->gbin_pbkt ||
        hv_eid_hash(&gb->gb_eid) != si->gbin_ebkt) {
        *err = EAGAIN;
        return nullptr;
    }
    ov_lock(&gb->gb_lock);
    *err = 0;
    return gb;
}

namespace {

void gb_bkts(hv_gbid_t **list, bool lock) NO_THREAD_SAFETY_ANALYSIS
{
    hv_gbkt_t *groups[3][HV_GBID_LOCK_MAX];
    int n = 0;
    for (; n < HV_GBID_LOCK_MAX && list[n]; n++) {
        hv_gbid_t *g = list[n];
        groups[0][n] = hv_gdentry_hash(last_comp(g->gbi_path));
        groups[1][n] = hv_gid_hash(&g->gbi_info.gbin_gid);
        groups[2][n] = hv_eid_hash(&g->gbi_info.gbin_eid);
    }
    for (auto &grp : groups) {
        std::sort(grp, grp + n,
                  [](hv_gbkt_t *a, hv_gbkt_t *b) { return (uintptr_t)a < (uintptr_t)b; });
        for (int i = 0; i < n; i++) {
            if (i > 0 && grp[i] == grp[i - 1])
                continue;
            if (lock)
                ov_rwlock_excl(&grp[i]->hv_rwlock);
            else
                ov_rwunlock(&grp[i]->hv_rwlock);
        }
    }
}

}  // namespace

void hv_lock_gb_bkts_bygbid(hv_gbid_t **list) { gb_bkts(list, true); }

void hv_unlock_gb_bkts_bygbid(hv_gbid_t **list) { gb_bkts(list, false); }

// ---- release ------------------------------------------------------------------------

void hv_putgb(hv_gbuf_t *gb, const char * /*file*/, int /*line*/) NO_THREAD_SAFETY_ANALYSIS
{
    hv_gpath_bkt_t *pb = hv_gdentrycase_hash(gb->gb_path);
    hv_gid_bkt_t *gbk = hv_gid_hash(&gb->gb_gid);
    hv_eid_bkt_t *eb = hv_eid_hash(&gb->gb_eid);
    const ov_u32 datause = gb->gb_smbreaders + gb->gb_smbwriters + gb->gb_rcachecnt;
    const ov_u32 refs = datause + gb->gb_holdcnt + gb->gb_smbprefcnt + gb->gb_smbpsdocnt;
    if (datause == 0) {
        hv_gb_close_dfd(gb);
        if (gb->gb_flags.load() & HV_GB_BMHDL) {
            hv_bmap_put_bcentry(gb->gb_bmhdl);
            gb->gb_bmhdl = nullptr;
            gb->gb_flags &= ~HV_GB_BMHDL;
        }
    }
    const bool idle = refs == 0 && gb->gb_gfl->gfl_state == HV_GFL_NONE;
    const cfs_id_t gid = gb->gb_gid;
    const ov_u64 gen = gb->gb_gen;
    ov_unlock(&gb->gb_lock);
    unlock3(pb, gbk, eb);
    // Decided again under the buckets held exclusively: another thread may
    // find the buffer, or release it too, from here on.
    if (idle)
        hv_gbdel(&gid, gen);
}

void hv_putgbpfb(hv_gbpfb_lock_t *lock)
{
    hv_putgb(lock->gbp_gb, __FILE_NAME__, __LINE__);
    hv_putfb(lock->gbp_pfb, __FILE_NAME__, __LINE__);
    lock->gbp_gb = nullptr;
    lock->gbp_pfb = nullptr;
}

void hv_release_gb_holds(const cfs_id_t *gid, hv_fbuf_t *pfb, ov_u64 seqno, int flags,
                         const char *file, int line)
{
    hv_gbuf_t *gb = hv_getgb_bygid(gid, pfb, seqno, flags, file, line);
    if (!gb) {
        OV_ERROR(ENOENT, "No gbuf for %s to release a hold from %s:%d", IdText(gid).s, file, line);
        ov_log_flush();
        OV_ASSERT(gb != nullptr);
    }
    gb->gb_holdcnt--;
    hv_dec_gmap_refcnt(gid, seqno, file, line);
    hv_putgb(gb, file, line);
}
