// The folder tree rebuilt from mdfs at every full start: one job per folder
// on "STARTUP", each committing its folder and queueing one job per
// subfolder. A tree that cannot be rebuilt whole would hide cached data, so
// every failure that would leave a hole ends the process.
//
// Up to four jobs run at once. Each owns its folder and the children it
// creates; what they share (hvt_indiff, the counters) changes only by atomic
// operations.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "hv_alerts.h"
#include "hv_cffl_api.h"
#include "hv_ctx.h"
#include "hv_fbinsert.h"
#include "hv_fbuf.h"
#include "hv_host.h"
#include "hv_mdattr.h"
#include "hv_mimo.h"
#include "hv_stwalk.h"
#include "ov_logging_common.h"
#include "ov_platform.h"
#include "ov_sys.h"
#include "ov_tpool.h"
#include "ov_utf8.h"

#ifndef ENOATTR
#define ENOATTR ENODATA
#endif

namespace {

constexpr const char *kCffl = "cffl";
constexpr const char *kIndiff = "cffl.indiff";

thread_local char __tls_fullpath[HV_FB_PATHSZ];

std::string idtext(const cfs_id_t *id)
{
    char t[HV_UUID_STRLEN + 1];
    return hv_cfs_id_tostr(id, t);
}

bool is_dot(const char *n) { return strcmp(n, ".") == 0 || strcmp(n, "..") == 0; }

// The root's own entries: anything else there is not a folder of the cache.
bool root_name_ok(const char *n)
{
    return strcmp(n, "shared") == 0 || strcmp(n, "private") == 0 || strcmp(n, HV_PURGATORY) == 0 ||
           strcmp(n, HV_ORPHANAGE) == 0 || strcmp(n, HV_LOSTFOUND) == 0;
}

ov_u64 now_ms()
{
    ov_timespec ts;
    ov_clock_gettime(CLOCK_REALTIME, &ts);
    return ov_timespec2msec(&ts);
}

// The canonical path of a folder not yet committed: its ancestors are, and
// nothing renames them while the start walks.
void canon_path(hv_fbuf_t *fb, char *out, ov_u32 *hflags) NO_THREAD_SAFETY_ANALYSIS
{
    if (hv_getfb_canon_path(fb, out, HV_FB_PATHSZ, hflags) != 0)
        OV_FATAL(ENAMETOOLONG, "Cannot open directory [%s]", fb->fb_path);
}

// A folder whose list update was interrupted, for the replay of that update
// once the engine runs. Pushed lock-free: walk jobs on other folders push
// at the same time.
int push_indiff(const cfs_id_t *fid)
{
    auto *n = static_cast<hv_indiff_fb_t *>(ov_calloc(1, sizeof(hv_indiff_fb_t)));
    if (!n)
        return ENOMEM;
    n->hvf_fid = *fid;
    hv_indiff_fb_t **head = &hv_gctx->hvt_indiff;
    n->hvf_next = __atomic_load_n(head, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(head, &n->hvf_next, n, true, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED)) {
    }
    return 0;
}

void queue_walk(ov_tpool_t *tp, hv_fbuf_t *fb, const char *ppath, const char *name)
{
    const int rc = ov_queue_work(
        tp, nullptr, [](void *a, void *s, void *p) { (void)hv_dirwalk(a, s, p); }, fb);
    if (rc != 0)
        OV_FATAL(rc, "dirwalk failed at %s/%s", ppath, name);
}

void count_child(hv_fbuf_t *f)
{
    ov_u32 nlink;
    {
        ov::LockGuard g(&f->fb_lock);
        nlink = ++f->fb_nlink;
    }
    OV_DEBUG(0, "Incremented nlink of %s:%s to %d", f->fb_path, idtext(&f->fb_fid).c_str(),
             (int)nlink);
}

// The lost+found's own tidying of a folder list: a list with its leftover
// update drops the update; a lone update becomes the list. 0 or result 4.
int tidy_lf_list(int dfd, int *errp)
{
    ov_stat_t st;
    if (ov_fstatat(dfd, kCffl, &st) != 0) {
        if (ov_fstatat(dfd, kIndiff, &st) == 0 && ov_renameat(dfd, kIndiff, dfd, kCffl) != 0)
            OV_ERROR(errno, "Failed to rename cffl.indiff to cffl in lost+found");
        return 0;
    }
    if (ov_unlinkat(dfd, kIndiff, 0) != 0 && errno != ENOENT) {
        *errp = errno;
        OV_ERROR(*errp, "Could not remove cffl.indiff from lost+found");
        return HV_DW_FAIL;
    }
    return 0;
}

// Reads the deletion record of a folder in the purgatory. The result to go
// on with: 0, HV_DW_COMMIT without a record, HV_DW_FAIL.
int read_delxattr(int dfd, const char *dirbase, ov_u64 dino, hv_fbuf_t *fb, int *errp)
{
    hv_delxattr_t dx{};
    const ov_ssize n = ov_fgetxattr(dfd, HV_XATTR_DELTXID, &dx, sizeof(dx));
    if (n < 0) {
        if (errno == ENOATTR) {
            OV_WARN("folder %s in purgatory does not have xattr %s set", dirbase, HV_XATTR_DELTXID);
            fb->fb_flags |= HV_FB_PURG_NODEL;
            return HV_DW_COMMIT;
        }
        *errp = errno;
        OV_ERROR(*errp, "Failed to fetch xattr %s for inode: %ld", HV_XATTR_DELTXID, (long)dino);
        return HV_DW_FAIL;
    }
    if (n == HV_DELXATTR_OLDSIZE) {
        ov_u64 txid;
        memcpy(&txid, &dx, sizeof(txid));
        dx = hv_delxattr_t{};
        dx.del_txid = txid;
    }
    fb->fb_delxattr = dx;
    if (dx.del_userid == HV_DEL_USERID_SYSTEM || dx.del_userid == HV_DEL_USERID_REINCARNATED)
        fb->fb_flags |= HV_FB_PURGATORY;
    else
        fb->fb_flags |= HV_FB_USER_DELETED;
    return 0;
}

// A folder without a list cannot be shown: it leaves the tree for the stage
// area, where the stage cleaner of the next start removes it. The result.
int move_to_stage(hv_fbuf_t *fb)
{
    hv_ctx_t *c = hv_gctx;
    char canon[HV_FB_PATHSZ];
    canon_path(fb, canon, nullptr);
    OV_WARN("CFFL missing for directory path: %s, moving cached folder to staging", canon);
    char target[128];
    snprintf(target, sizeof(target), "%s.%s.%lld", "invalid_cache", idtext(&fb->fb_fid).c_str(),
             (long long)now_ms());
    if (ov_renameat(c->hvt_mdfs_fd, canon + 1, c->hvt_stage_fd, target) == 0)
        return HV_DW_MOVED;
    const int err = errno;
    OV_WARN("Renaming %s:%s to %s:%s failed with err : %d", c->hvt_mdfs, canon + 1, c->hvt_stage,
            target, err);
    static const ov_alert_t alert = {"CFFL_NOT_FOUND", 2, false};
    OV_ALERT(&alert, "CFFL not found for inode %ld, folder : %s", (long)fb->fb_inode, canon);
    hv_post_alerts("CFFL_NOT_FOUND", err, "ALERT", __LINE__, __FILE_NAME__,
                   "CFFL not found for inode %ld, folder : %s", (long)fb->fb_inode, canon);
    return HV_DW_WALK;
}

// The pending move-in that shows a local-namespace folder in its parent.
int add_lns_mimo(hv_fbuf_t *pfb, hv_fbuf_t *fb, const cfs_cffl_t *cf, const char *canon, int *errp)
{
    char name[HV_CFFL_NAMESZ];
    snprintf(name, sizeof(name), "%.*s", HV_CFFL_NAMESZ - 1, cf->cfh_name);
    char ppath[HV_FB_PATHSZ];
    canon_path(pfb, ppath, nullptr);
    OV_INFO("Generating LNS MIMO for folder:%s ppath:%s", canon, ppath);
    hv_mimo_t *m = hv_mimo_get(strlen(name) + 1);
    if (!m) {
        *errp = ENOMEM;
        OV_ERROR(ENOMEM, "malloc failure while generating LNS MIMO for %s", canon);
        return HV_DW_FAIL;
    }
    cfs_path_t *cp = m->m_cfp;
    m->m_pfid = pfb->fb_fid;
    cp->mp_id = fb->fb_fid;
    memset(&cp->mp_rev, 0, sizeof(cp->mp_rev));
    strcpy(cp->mp_name, name);
    cp->mp_size = 0;
    cp->mp_cmtime = fb->fb_cmtime;
    cp->mp_flags = 0x801;
    m->m_state = HV_MSTATE_LNS;
    m->m_flags |= HV_MIMO_EXISTING | HV_MIMO_CREATE | HV_MIMO_TMPFILE;
    const cfs_id_t pfid = pfb->fb_fid;
    hv_fbuf_t *held =
        hv_getfb_byfid(&pfid, 1, nullptr, HV_LK_DELETED | HV_LK_ORPHANED, __FILE_NAME__, __LINE__);
    if (!held) {
        // The parent was committed before its children were queued.
        OV_FATAL(ENOENT, "dirwalk failed at %s/%s", ppath, name);
    }
    hv_mimo_insert_mvin(held, m);
    hv_putfb(held, __FILE_NAME__, __LINE__);
    __atomic_fetch_add(&hv_gctx->hvt_lnscnt, 1, __ATOMIC_RELAXED);
    return 0;
}

// A folder of the store's root by its name (the orphanage, the purgatory,
// lost+found).
bool is_special(const hv_fbuf_t *fb, const char *name)
{
    return fb->fb_parent != nullptr && fb->fb_parent->fb_parent == nullptr &&
           strcmp(fb->fb_path, name) == 0;
}

}  // namespace

int hv_dirwalk_buildfb(const char *dirbase, ov_u64 dino, hv_fbuf_t *pfb, hv_fbuf_t *fb, int dfd,
                       int *errp)
{
    hv_ctx_t *c = hv_gctx;
    hv_mdstat_global.st_nevicted = 0;
    int result = HV_DW_WALK;
    // Other jobs may be publishing the special folders in the context right
    // now: the parent is recognised by its own place and name instead.
    const bool in_purgatory = is_special(pfb, HV_PURGATORY);
    const bool in_orphanage = is_special(pfb, HV_ORPHANAGE);
    if (in_purgatory) {
        const int r = read_delxattr(dfd, dirbase, dino, fb, errp);
        if (r == HV_DW_FAIL)
            return r;
        if (r == HV_DW_COMMIT)
            result = r;
    }
    if (in_orphanage) {
        fb->fb_flags |= HV_FB_ORPHANED;
    } else if ((pfb->fb_flags & HV_FB_NEVER_CLOUD) || is_special(pfb, HV_LOSTFOUND)) {
        fb->fb_flags |= HV_FB_NEVER_CLOUD;
        if (tidy_lf_list(dfd, errp) == HV_DW_FAIL)
            return HV_DW_FAIL;
    }
    fb->fb_reserved = pfb->fb_reserved;

    const int lfd = ov_openat(dfd, kCffl, O_RDONLY | O_CLOEXEC, 0);
    if (lfd < 0) {
        if (errno == ENOENT)
            return move_to_stage(fb);
        *errp = errno;
        return HV_DW_FAIL;
    }
    cfs_cffl_t *cf = hv_fread_cffl(lfd, c->hvt_sectsz, 0);
    if (!cf) {
        *errp = EINVAL;
        OV_ERROR(EINVAL, "CFFL read failed for inode: %ld ", (long)dino);
        ov_close(lfd);
        return HV_DW_FAIL;
    }
    OV_DEBUG(1, "CFFL for %s, ondisk-ver = %lld, builtin ver %d", cf->cfh_name,
             (long long)cf->cf_version, 3);

    hv_fbuf_set_fid(fb, &cf->cf_fid);
    char lname[HV_CFFL_NAMESZ];
    snprintf(lname, sizeof(lname), "%.*s", HV_CFFL_NAMESZ - 1, cf->cfh_name);
    if (!in_purgatory && !in_orphanage && ov_utf8_strcasecmp(lname, dirbase) == 0 &&
        strcmp(lname, fb->fb_path) != 0) {
        const int rc = hv_fbuf_rename_path(fb, nullptr, lname);
        if (rc != 0) {
            *errp = rc;
            result = HV_DW_FAIL;
        }
    }
    fb->fb_rtime = cf->cf_rtime;
    fb->fb_size = cf->cf_size;
    fb->fb_cmtime = cf->cf_cmtime;
    fb->fb_atime = cf->cf_atime;
    fb->fb_cfatime = cf->cf_atime;
    fb->fb_cffl_ver = (ov_u16)cf->cf_version;
    fb->fb_perms = cf->cf_version == 3 ? cf->cf_perms : 0;
    const bool local = (cf->cf_flags & HV_CFFL_LOCAL) != 0;
    if (local)
        fb->fb_flags |= HV_FB_LOCAL;

    ov_u32 hflags = 0;
    char canon[HV_FB_PATHSZ];
    canon_path(fb, canon, &hflags);
    const bool gone = ((fb->fb_flags | hflags) & HV_FB_INHERITED) != 0;
    if (result != HV_DW_FAIL && hv_host.HvIsAllowedTmpFile_C(canon)) {
        fb->fb_flags |= HV_FB_NEVER_REFRESH;
        if (!gone && !(fb->fb_flags & HV_FB_NEVER_CLOUD)) {
            if (add_lns_mimo(pfb, fb, cf, canon, errp) == HV_DW_FAIL)
                result = HV_DW_FAIL;
        }
    }
    if (result != HV_DW_FAIL && !gone) {
        const ov_u64 sect = c->hvt_sectsz ? c->hvt_sectsz : 1;
        hv_mdstat_global.st_cffl_size.fetch_add((cf->cf_size + sect - 1) / sect * sect);
        if (!local) {
            ov_stat_t st;
            if (ov_fstatat(dfd, kIndiff, &st) == 0) {
                if (push_indiff(&fb->fb_fid) != 0) {
                    *errp = ENOMEM;
                    OV_ERROR(ENOMEM, "CFFL indiff alloc failure for %ld", (long)dino);
                    result = HV_DW_FAIL;
                } else {
                    fb->fb_flags |= HV_FB_REFRESH_QUEUED;
                }
            } else if (errno != ENOENT) {
                *errp = errno;
                OV_ERROR(*errp, "CFFL indiff file fstatat failed for %ld", (long)dino);
                result = HV_DW_FAIL;
            }
        }
    }
    ov_close(lfd);
    hv_free_cffl(&cf);
    return result;
}

int hv_dirwalk(void *args, void * /*stat*/, void * /*tppriv*/)
{
    hv_ctx_t *c = hv_gctx;
    auto *f = static_cast<hv_fbuf_t *>(args);
    char *path = __tls_fullpath;
    int fd;
    if (f->fb_parent) {
        canon_path(f, path, nullptr);
        fd = ov_openat_directory(c->hvt_mdfs_fd, path + 1, O_RDONLY | O_CLOEXEC);
    } else {
        snprintf(path, HV_FB_PATHSZ, "/");
        fd = ov_dup(c->hvt_mdfs_fd);
    }
    ov_dir_t *d = fd >= 0 ? ov_fdopendir(fd) : nullptr;
    if (!d)
        OV_FATAL(errno, "Cannot open directory [%s]", path);
    OV_DEBUG(1, "hv_dirwalk: fb=%p, fb_path=%s, fb_parent=%p, parent_path=%s", (void *)f,
             f->fb_path, (void *)f->fb_parent, f->fb_parent ? f->fb_parent->fb_path : "NULL");
    hv_fbcommit(f, path);
    const bool is_root = f->fb_parent == nullptr;
    if (f->fb_parent && f->fb_parent->fb_parent == nullptr) {
        if (strcmp(f->fb_path, HV_ORPHANAGE) == 0)
            c->hvt_orphan_fb = f;
        else if (strcmp(f->fb_path, HV_PURGATORY) == 0)
            c->hvt_purge_fb = f;
        else if (strcmp(f->fb_path, HV_LOSTFOUND) == 0)
            c->hvt_lf_fb = f;
    }
    const ov_u64 nfolders = ++hv_mdstat_global.st_nfolder;
    if (nfolders % 100000 == 0)
        OV_INFO("fbuf_count=%lld, fbuf_mem=%lld", (long long)nfolders,
                (long long)(nfolders * 1024));
    auto *tp = static_cast<ov_tpool_t *>(f->fb_reserved);
    // The path of this folder for the messages of its children: the
    // thread-local buffer is taken again by the jobs this one runs inline.
    std::string fpath(path);

    for (;;) {
        errno = 0;
        ov_dirent_t *e = ov_readdir(d);
        if (!e) {
            if (errno != 0)
                OV_FATAL(errno, "Failed to readdir: %s", fpath.c_str());
            break;
        }
        const char *name = e->d_name;
        const ov_u8 type = ov_get_dtype(d, e);
        // What an interrupted replacement of the folder list left behind:
        // the list itself is whole (the rename is the commit), so the
        // temporary copy is only litter.
        if (type == DT_REG && strncmp(name, HV_CFFL_TMP_PREFIX, strlen(HV_CFFL_TMP_PREFIX)) == 0) {
            if (ov_unlinkat(fd, name, 0) != 0 && errno != ENOENT)
                OV_ERROR(errno, "Failed to remove %s/%s", fpath.c_str(), name);
            free(e);
            continue;
        }
        // The store's own lost+found may be a link to another file system,
        // and is followed; a link of that name anywhere else is no folder of
        // the store and would lead the walk (which renames and moves what it
        // meets) outside it.
        const bool special_link = is_root && type == DT_LNK && strcmp(name, HV_LOSTFOUND) == 0;
        if (is_dot(name) || (type != DT_DIR && !special_link) || (is_root && !root_name_ok(name))) {
            free(e);
            continue;
        }
        bool special = false;
        ov_u32 sflags = 0;
        if (is_root && (strcmp(name, HV_ORPHANAGE) == 0 || strcmp(name, HV_PURGATORY) == 0)) {
            special = true;
        } else if (is_root && strcmp(name, HV_LOSTFOUND) == 0) {
            special = true;
            sflags = HV_FB_NEVER_CLOUD;
        }
        char cname[HV_FB_PATHSZ];
        snprintf(cname, sizeof(cname), "%s", name);
        if (!special && !ov_is_strlower(name)) {
            OV_WARN("Non-java-canonical path in mdfs %s", name);
            ov_string_tolower(cname, name, sizeof(cname));
            if (ov_renameat(fd, name, fd, cname) != 0)
                OV_FATAL(errno, "Failed to rename %s/%s to %s", fpath.c_str(), name, cname);
            OV_INFO("Converted non-canonical path %s to canonical %s", name, cname);
        }
        const ov_u64 ino = e->d_ino;
        free(e);
        cfs_id_t lid;
        hv_cfs_create_local_id(&lid, ino);
        hv_fbuf_t *child = hv_fbnew(cname, &lid, f, ino, 1024, nullptr, nullptr, nullptr, sflags);
        if (!child)
            OV_FATAL(ENOMEM, "fbuf alloc failed for %s/%s", fpath.c_str(), cname);
        if (special) {
            child->fb_reserved = f->fb_reserved;
            count_child(f);
            queue_walk(tp, child, fpath.c_str(), cname);
            continue;
        }
        const int dfd = ov_openat_directory(fd, cname, O_RDONLY | O_CLOEXEC);
        if (dfd < 0)
            OV_FATAL(errno, "Open failed for %s/%s", fpath.c_str(), cname);
        int err = 0;
        const int r = hv_dirwalk_buildfb(cname, ino, f, child, dfd, &err);
        ov_close(dfd);
        switch (r) {
        case HV_DW_WALK:
            count_child(f);
            queue_walk(static_cast<ov_tpool_t *>(child->fb_reserved), child, fpath.c_str(), cname);
            break;
        case HV_DW_MOVED: hv_free_fbuf(child); break;
        case HV_DW_COMMIT: {
            char cpath[HV_FB_PATHSZ];
            canon_path(child, cpath, nullptr);
            count_child(f);
            hv_fbcommit(child, cpath);
            break;
        }
        default: OV_FATAL(err, "dirwalk failed at %s/%s", fpath.c_str(), cname);
        }
    }
    ov_closedir(d);
    return 0;
}
