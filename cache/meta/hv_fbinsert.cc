// Folder buffers entering and leaving the tables, and their identity changes.
//
// Every inserted buffer satisfies hv_fb_validate; two live buffers never
// share a canonical path, an id or an inode (pseudo folders, which have no
// inode and are not matched by path or id, aside). An id or inode change
// relinks only the chain of that key: the buffer keeps its name, its other
// chains and its pending changes. All of it runs with the buckets involved
// held exclusively and, for a live buffer, its fb_lock held; the identity
// fields themselves are stored under the buffer's name lock, which lookups of
// its descendants take.
#include "hv_fbinsert.h"

#include <cerrno>
#include <cstring>

#include "hv_ctx.h"
#include "ov_logging_common.h"

namespace {

ov_u32 flags_of(const hv_fbuf_t *fb) { return fb->fb_flags.load(std::memory_order_relaxed); }

void set_inode(hv_fbuf_t *fb, ov_u64 inode) NO_THREAD_SAFETY_ANALYSIS
{
    hv_nmlock(&fb->fb_nmlock);
    fb->fb_inode = inode;
    hv_nmunlock(&fb->fb_nmlock);
}

[[noreturn]] void duplicate(const char *fmt, const char *fullpath)
{
    OV_LOG_AT(OV_LOG_ERROR, EEXIST, nullptr, fmt, fullpath);
    ov_log_flush();
    ov_assert_fail("two live folder buffers never share a path, an id or an inode", __func__,
                   __FILE_NAME__, __LINE__);
}

}  // namespace

void hv_fb_validate(hv_fbuf_t *fb)
{
    const ov_u32 flags = flags_of(fb);
    OV_ASSERT((flags & ~0x007fffffu) == 0);
    OV_ASSERT(fb->fb_path != nullptr && fb->fb_path[0] != '\0');
    OV_ASSERT(fb->fb_inode > 0 || ((flags | fb->fb_hflags) & HV_FB_PSEUDO));
    OV_ASSERT(!hv_cfs_id_is_null(&fb->fb_fid));
    if (hv_inited)
        OV_ASSERT(fb->fb_parent != nullptr || strcmp(fb->fb_path, "/") == 0 ||
                  ((flags | fb->fb_hflags) & HV_FB_ORPHANED));
}

void hv_fbadd(hv_fbuf_t *fb, const char *fullpath, bool pathchk)
{
    hv_path_bkt_t *pbkt = fb->fb_pbkt;
    hv_fid_bkt_t *fbkt = fb->fb_fbkt;
    hv_inode_bkt_t *ibkt = hv_inode_hash(fb->fb_inode);
    hv_fb_validate(fb);

    // Deleted and orphaned folders count; pseudo folders do not (a path
    // lookup without HV_LK_PSEUDO and an id lookup without it skip them).
    hv_fbid_t found;
    if (pathchk && hv_getfbid_bypath(fullpath, &found, HV_LK_HELD))
        duplicate("fbuf %s already exist in dentry hash", fullpath);
    if (!hv_cfs_id_is_null(&fb->fb_fid) &&
        hv_getfbid_byfid_locked(&fb->fb_fid, &found, fbkt, HV_LK_DELETED | HV_LK_ORPHANED))
        duplicate("fbuf %s already exist in fid hash", fullpath);
    if (hv_getfbid_byinode(fb->fb_inode, &found, HV_LK_HELD | HV_LK_DELETED | HV_LK_ORPHANED))
        duplicate("fbuf %s already exist in inode hash", fullpath);

    OV_DEBUG(3, "allocating %s to path bucket %p", fb->fb_path, (void *)pbkt);
    hv_fbadd2ibkt(fb, ibkt);
    hv_fbadd2fbkt(fb, fbkt);
    hv_fbadd2pbkt(fb, pbkt);
}

void hv_fbcommit(hv_fbuf_t *fb, const char *fullpath) NO_THREAD_SAFETY_ANALYSIS
{
    OV_ASSERT(hv_inited == 0);
    hv_fb_validate(fb);
    hv_path_bkt_t *pbkt = fb->fb_pbkt;
    hv_fid_bkt_t *fbkt = fb->fb_fbkt;
    hv_inode_bkt_t *ibkt = hv_inode_hash(fb->fb_inode);
    ov_rwlock_excl(&pbkt->hv_rwlock);
    ov_rwlock_excl(&fbkt->hv_rwlock);
    ov_rwlock_excl(&ibkt->hv_rwlock);
    // Committed as a tree of its own: its parent may still be on its way in
    // on another start-up thread.
    hv_fbuf_t *parent = fb->fb_parent;
    hv_fbuf_set_parent(fb, nullptr);
    ov_lock(&fb->fb_lock);
    fb->fb_hflags = 0;
    hv_fbadd(fb, fullpath, false);
    hv_fbuf_set_parent(fb, parent);
    fb->fb_hflags = 0;
    ov_unlock(&fb->fb_lock);
    ov_rwunlock(&pbkt->hv_rwlock);
    ov_rwunlock(&fbkt->hv_rwlock);
    ov_rwunlock(&ibkt->hv_rwlock);
}

void hv_fbdel(hv_fbuf_t *fb)
{
    hv_fbremove_from_ibkt(fb, hv_inode_hash(fb->fb_inode));
    hv_fbremove_from_fbkt(fb, fb->fb_fbkt);
    hv_fbremove_from_pbkt(fb, fb->fb_pbkt);
}

void hv_fbupdate_fid(hv_pcfb_lock_t *lk)
{
    hv_fbuf_t *fb = lk->pcfb_cfbuf;
    const cfs_id_t *ofid = &lk->pcfb_lcfbid.fbi_info.fbin_fid;
    const cfs_id_t *nfid = &lk->pcfb_ccfbid.fbi_info.fbin_fid;
    if (ov_debug > 3) {
        char a[HV_UUID_STRLEN + 1], b[HV_UUID_STRLEN + 1];
        OV_DEBUG(3, "Changing fid from %s to %s", hv_cfs_id_tostr(ofid, a),
                 hv_cfs_id_tostr(nfid, b));
    }
    hv_fbremove_from_fbkt(fb, hv_fid_hash(ofid));
    hv_fbuf_set_fid(fb, nfid);
    fb->fb_flags |= HV_FB_FID_REPLACED;
    hv_fbadd2fbkt(fb, hv_fid_hash(nfid));
}

void hv_fbupdate_inode(hv_pcfb_lock_t *lk)
{
    hv_fbuf_t *fb = lk->pcfb_cfbuf;
    const ov_u64 oino = lk->pcfb_lcfbid.fbi_info.fbin_inode;
    const ov_u64 nino = lk->pcfb_ccfbid.fbi_info.fbin_inode;
    OV_DEBUG(3, "Changing inode from %llu to %llu", (unsigned long long)oino,
             (unsigned long long)nino);
    hv_fbremove_from_ibkt(fb, hv_inode_hash(oino));
    set_inode(fb, nino);
    hv_fbadd2ibkt(fb, hv_inode_hash(nino));
}

void hv_fbupdate_rootfid(const cfs_id_t *ofid, const cfs_id_t *nfid) NO_THREAD_SAFETY_ANALYSIS
{
    hv_fbid_t cur, next;
    const bool found = hv_getfbid_byfid(ofid, &cur, 0) != nullptr;
    if (!found)
        OV_ERROR(ENOENT, "fbid for root folder not found");
    OV_ASSERT(found);
    hv_build_fbid("/", nfid, cur.fbi_info.fbin_inode, &next);
    hv_fbid_t *list[] = {&cur, &next, nullptr};
    hv_lock_bkts_byfbid(list, __FILE_NAME__, __LINE__);
    hv_fbuf_t *fb = hv_lockfb_byfid(&cur.fbi_info, __FILE_NAME__, __LINE__);
    if (!fb)
        OV_ERROR(ENOENT, "fbuf for root folder not found");
    OV_ASSERT(fb != nullptr);
    // The root's id is not a local one the cloud replaced: no 0x400.
    hv_fbremove_from_fbkt(fb, cur.fbi_info.fbin_fbkt);
    hv_fbuf_set_fid(fb, nfid);
    hv_fbadd2fbkt(fb, next.fbi_info.fbin_fbkt);
    fb->fb_hflags = 0;
    ov_unlock(&fb->fb_lock);
    hv_unlock_bkts_byfbid(list, __FILE_NAME__, __LINE__);
}

int hv_set_ff(const char *path, ov_u32 currsnum)
{
    hv_fbuf_t *fb = hv_getfb_bypath(path, __FILE_NAME__, __LINE__);
    if (!fb) {
        OV_DEBUG(2, "Could not find fbuf for %s", path);
        return ENOENT;
    }
    fb->fb_snum = currsnum;
    fb->fb_flags |= HV_FB_FF;
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    return 0;
}

bool hv_check_ff(const char *path, ov_u32 currsnum)
{
    hv_fbuf_t *fb = hv_getfb_bypath(path, __FILE_NAME__, __LINE__);
    if (!fb) {
        OV_DEBUG(2, "Could not find fbuf for %s", path);
        return false;
    }
    bool marked = (flags_of(fb) & HV_FB_FF) && fb->fb_snum == currsnum;
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    return marked;
}

void hv_fb2stat(const cfs_id_t *rid, ov_statx_t *sbuf, hv_fbuf_t *fb)
{
    constexpr ov_u64 kBlock = 4096;
    sbuf->st_mode = 0x4000 | 0777;
    sbuf->st_blksize = (ov_u32)kBlock;
    sbuf->st_nlink = 2;
    sbuf->st_uid = 0;
    sbuf->st_gid = 0xfffe;
    sbuf->st_ino = hv_id2ino_v2(&fb->fb_fid, rid);
    sbuf->st_size = fb->fb_size;
    sbuf->st_blocks = (fb->fb_size + kBlock - 1) / kBlock * kBlock;
    sbuf->st_mtim = sbuf->st_ctim = fb->fb_cmtime;
    sbuf->st_atim = fb->fb_atime;
    if (flags_of(fb) & HV_FB_LOCAL)
        sbuf->st_rdev = (ov_u32)hv_id2ino(&fb->fb_fid);
    sbuf->st_dev = 0x43000000;
}
