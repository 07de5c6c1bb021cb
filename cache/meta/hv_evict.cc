// Eviction of folders nobody has used for a long time: the folder's directory
// moves to the eviction stage (mdfs/evict_stage/<id>) and its buffer is
// destroyed; the stage cleaner removes the staged directories later. The same
// destruction serves the purge of a purgatory folder (the purge context).
//
// An evicted folder is counted once, by the eviction job; the cleaner only
// takes the size of the lists it removes off st_cffl_size.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hv_ctx.h"
#include "hv_fbinsert.h"
#include "hv_fbmimo.h"
#include "hv_fbrec.h"
#include "hv_pools.h"
#include "hv_upkeep.h"
#include "ov_logging_common.h"

namespace {

typedef char idtext_t[HV_UUID_STRLEN + 1];

// The folder and its parent are held through `lk`; the folder is unlinked
// and freed, and the record forgets it.
void destroy_fbuf(hv_evict_lock_t *lk, int destroy_ctx, const char *path) NO_THREAD_SAFETY_ANALYSIS
{
    hv_fbuf_t *fb = lk->ev_cfb, *pfb = lk->ev_pfb;
    idtext_t a;
    hv_cfs_id_tostr(&fb->fb_fid, a);
    hv_fbuf_set_parent(fb, nullptr);
    hv_fbdel(fb);
    fb->fb_hflags = 0;
    ov_unlock(&fb->fb_lock);
    hv_free_fbuf(fb);
    OV_DEBUG(0, "%s: fbuf freed for fid %s:%s",
             destroy_ctx == HV_DESTROY_FBUF_EVICT_CTX ? "Folder Eviction" : "DELETE", a, path);
    lk->ev_cfb = nullptr;
    pfb->fb_nlink--;
    OV_DEBUG(0, "Decremented nlink of %s:%s to %d", pfb->fb_path, hv_cfs_id_tostr(&pfb->fb_fid, a),
             (int)pfb->fb_nlink);
}

}  // namespace

bool hv_fb_evictable(hv_fbuf_t *fb, ov_u64 now, ov_u64 time_delta, ov_u64 released)
{
    // The parent's name is read under its name lock: a rename of the parent
    // may free it meanwhile.
    bool parent_is_root = false;
    if (!strcmp(fb->fb_path, "/") || !hv_getfb_parent(fb, nullptr, &parent_is_root) ||
        parent_is_root)
        return false;
    if (fb->fb_nlink != 0 || fb->fb_cfatime.tv_sec <= 0)
        return false;
    if (now - (ov_u64)fb->fb_cfatime.tv_sec <= time_delta)
        return false;
    return released >= fb->fb_cdtxid && released >= fb->fb_sddtxid;
}

void hv_que_fbuf_eviction(hv_fbuf_t *fb)
{
    if (fb->fb_flags.load() & HV_FB_EVICT_QUEUED) {
        OV_WARN("fbuf already queued for eviction");
        return;
    }
    fb->fb_flags |= HV_FB_EVICT_QUEUED;
    auto *arg = static_cast<cfs_id_t *>(ov_malloc(sizeof(cfs_id_t)));
    int rc = ENOMEM;
    if (arg) {
        *arg = fb->fb_fid;
        rc = hv_evict_tpool ? ov_queue_work(hv_evict_tpool, nullptr, hv_evict_cache_job, arg)
                            : ESHUTDOWN;
    }
    if (rc != 0) {
        // Not queued: a later sweep may queue it again.
        ov_free(arg);
        fb->fb_flags &= ~HV_FB_EVICT_QUEUED;
    }
}

int hv_evict_cache(const cfs_id_t *fid)
{
    idtext_t n;
    hv_cfs_id_tostr(fid, n);
    auto *path = new char[HV_FB_PATHSZ];
    path[0] = '\0';
    hv_fbuf_t *fb = hv_getfb_byfid(fid, 1, path, HV_LK_ORPHANED, __FILE__, __LINE__);
    if (!fb) {
        OV_INFO("Eviction of folder %s aborted, as it is deleted", n);
        delete[] path;
        return 0;
    }
    if ((fb->fb_flags.load() | fb->fb_hflags) & HV_FB_ORPHANED) {
        OV_INFO("Eviction of folder %s aborted, as it is orphaned", n);
        fb->fb_flags &= ~HV_FB_EVICT_QUEUED;
        hv_putfb(fb, __FILE__, __LINE__);
        delete[] path;
        return 0;
    }
    hv_putfb(fb, __FILE__, __LINE__);
    bool refresh = false;
    int rc = hv_evict_fbuf(path, HV_DESTROY_FBUF_EVICT_CTX, &refresh);
    if (rc != 0) {
        if ((fb = hv_getfb_byfid(fid, 1, nullptr, HV_LK_ORPHANED, __FILE__, __LINE__))) {
            fb->fb_flags &= ~HV_FB_EVICT_QUEUED;
            if (refresh)
                hv_que_refresh_byfbuf(fb);
            hv_putfb(fb, __FILE__, __LINE__);
        }
        OV_WARN("Failed to evict fbuf for %s:%s", path, n);
    } else {
        hv_mdstat_global.st_nfolder.fetch_sub(1);
        hv_mdstat_global.st_nevicted.fetch_add(1);
    }
    delete[] path;
    return rc;
}

void hv_evict_cache_job(void *arg, void * /*stats*/, void * /*priv*/)
{
    cfs_id_t fid = *static_cast<cfs_id_t *>(arg);
    ov_free(arg);
    (void)hv_evict_cache(&fid);
}

int hv_evict_fbuf(const char *path, int destroy_ctx, bool *refresh) NO_THREAD_SAFETY_ANALYSIS
{
    auto *lk = new hv_evict_lock_t;
    int err = hv_evict_fbuf_lock(lk, path, __FILE__, __LINE__);
    if (err != 0) {
        // Every folder directory below the purgatory has a buffer.
        OV_ASSERT((destroy_ctx != HV_DESTROY_FBUF_PURGE_CTX));
        OV_WARN("Purging %s but could not get fbuf for parent and self", path);
        delete lk;
        return err;
    }
    hv_fbuf_t *fb = lk->ev_cfb;
    idtext_t n;
    hv_cfs_id_tostr(&fb->fb_fid, n);
    int rc = 0;
    if (fb->fb_smbrefcnt || fb->fb_gbrefcnt) {
        if (refresh)
            *refresh = true;
        rc = EINVAL;
        OV_DEBUG(0, "Failed to evict fbuf %s:%s as it has smb open refcnt", path, n);
    } else if (destroy_ctx == HV_DESTROY_FBUF_PURGE_CTX) {
        // Waiters and a running refresh leave before the buffer goes; they
        // need its locks, so the record is let go meanwhile.
        ov_lock(&fb->fb_refresh_lock);
        hv_evict_fbuf_unlock(lk, __FILE__, __LINE__);
        ov_cv_broadcast(&fb->fb_waiter_cv);
        while (fb->fb_waiters || (fb->fb_flags.load() & HV_FB_REFRESHING))
            ov_cv_wait(&fb->fb_evict_cv, &fb->fb_refresh_lock);
        ov_unlock(&fb->fb_refresh_lock);
        err = hv_evict_fbuf_lock(lk, path, __FILE__, __LINE__);
        OV_ASSERT((err == 0));
        fb = lk->ev_cfb;
        (void)hv_meta_mimo().mm_purge_refresh(fb, HV_MIMO_DROP_ALL);
        if (fb->fb_nlink != 0) {
            rc = EINVAL;
            OV_DEBUG(0, "Failed to evict fbuf %s:%s as nlink count is not zero %d", path, n,
                     (int)fb->fb_nlink);
        } else {
            destroy_fbuf(lk, destroy_ctx, path);
        }
    } else {
        const ov_u64 released = hv_upkeep_clog_odyrid();
        hv_ev_delay_info_t d;
        hv_get_ev_delays(&d);
        const ov_s64 now = hv_upkeep_now();
        if (hv_fb_has_mimo(fb)) {
            if (refresh)
                *refresh = true;
            rc = EINVAL;
            OV_DEBUG(0, "Failed to evict fbuf %s:%s as MIMO count is not zero", path, n);
        } else if (released < fb->fb_cdonetxid) {
            rc = EINVAL;
            OV_DEBUG(0, "Failed to evict fbuf %s:%s as there are unreleased txns %llu:%llu", path,
                     n, (unsigned long long)fb->fb_cdonetxid, (unsigned long long)released);
        } else if (!hv_fb_evictable(fb, (ov_u64)now, d.hve_time_delta, released)) {
            rc = EINVAL;
            OV_DEBUG(0, "Failed eviction of %s:%s nlink %d cfatime: %lld now: %lld", path, n,
                     (int)fb->fb_nlink, (long long)fb->fb_cfatime.tv_sec, (long long)now);
        } else if (ov_renameat(hv_gctx->hvt_mdfs_fd, path + 1, hv_gctx->hvt_evict_stage_fd, n) !=
                   0) {
            rc = errno ? errno : EIO;
            OV_ERROR(rc, "Failed to move %s:%s to eviction staging area", path, n);
        } else {
            OV_INFO("Evicted folder %s:%s from MDFS.", path, n);
            destroy_fbuf(lk, destroy_ctx, path);
        }
    }
    hv_evict_fbuf_unlock(lk, __FILE__, __LINE__);
    delete lk;
    return rc;
}

int hv_cleanup_evict_stage(const char *path, const struct stat *st, int type, struct FTW * /*pos*/)
{
    // ".DS_Store" goes as well: a staged folder that keeps one is never removed.
    if (type == FTW_DP || type == FTW_D || type == FTW_DNR) {
        (void)ov_rmdir(path);
        return 0;
    }
    const char *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    if (!strcmp(base, "cffl") && type == FTW_F && st)
        hv_mdstat_global.st_cffl_size.fetch_sub((ov_u64)st->st_size);
    (void)hv_purge_file(path);
    return 0;
}

void hv_evict_stage_scan(void)
{
    int fd = ov_dup(hv_gctx->hvt_evict_stage_fd);
    if (fd < 0) {
        OV_ERROR(errno, "Dup of eviction stage fd failed");
        return;
    }
    ov_dir_t *d = ov_fdopendir(fd);
    if (!d) {
        OV_ERROR(errno, "Open of eviction stage dir stream failed.");
        ov_close(fd);
        return;
    }
    ov_rewinddir(d);
    for (;;) {
        errno = 0;
        ov_dirent_t *e = ov_readdir(d);
        if (!e) {
            if (errno != 0)
                OV_ERROR(errno, "Eviction thread readdir error");
            break;
        }
        char *path = nullptr;
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            path = ov_alloc_sprintf("%s/%s", hv_gctx->hvt_evict_stage, e->d_name);
        free(e);
        if (!path)
            continue;
        if (ov_nftw_depth(path, hv_cleanup_evict_stage, 32) != 0)
            OV_WARN("errno:%d, failed to cleanup %s", errno, path);
        ov_free(path);
    }
    ov_closedir(d);
}

void hv_eviction_processor(void * /*arg*/, void * /*stats*/, void * /*priv*/)
{
    // The cleaning interval is read again before every wait: it can be changed.
    hv_upkeep_processor_loop(
        hv_evict_tpool,
        [] {
            hv_ev_delay_info_t d;
            hv_get_ev_delays(&d);
            return (ov_u64)d.hve_clean_interval;
        },
        "Exiting eviction processor.", "Pausing eviction processor", hv_evict_stage_scan);
}
