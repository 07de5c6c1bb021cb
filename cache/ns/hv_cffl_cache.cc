// Caching folders from the cloud. A folder's directory is built complete in
// the staging area (its list inside) and moved into the metadata store by one
// rename, so the store never holds a folder directory without a list. The
// stage name is unique per folder id and run. A second thread caching or
// materialising the same folder waits until the first has moved or removed
// its stage, then answers EAGAIN: its caller retries and finds the folder in
// the tables, however long the first thread's disk took.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "hv_alerts.h"
#include "hv_cffl_api.h"
#include "hv_cffl_int.h"
#include "hv_cffl_sync.h"
#include "hv_fbinsert.h"
#include "hv_host.h"
#include "hv_upkeep.h"
#include "hvclock/hvclock.h"
#include "ov_logging_common.h"

namespace {

constexpr int kAnyFlags = HV_LK_DELETED | HV_LK_ORPHANED;
constexpr mode_t kStageMode = 0700;  // stage directories are the owner's alone
using idtext_t = char[HV_UUID_STRLEN + 1];
constexpr ov_size HV_STAGE_NAMESZ = 96;  // prefix, id text, generation

// The context whose first request record the listing callbacks fill: the
// thread's current one, else its own storage.
hv_api_ctx_t *api_ctx() { return hv_api_gctx ? hv_api_gctx : &hv_api_lctx; }

const char *last_comp(const char *path)
{
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

ov_timespec now_real()
{
    ov_timespec ts;
    ov_clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

void add_latency(hv_api_ctx_t *ctx)
{
    if (!ctx->ctx_host_exit_tspec.tv_sec)
        return;
    hv_prof_t &p = ctx->ctx_prof.hvp_ls.lsp_cfs_resp;
    p.pr_count++;
    p.pr_usec += ov_get_usec_elapsed(&ctx->ctx_host_exit_tspec);
}

// "<prefix>.<id text>.<generation>" in `buf`.
void stage_name(char *buf, ov_size sz, const char *prefix, const cfs_id_t *fid)
{
    idtext_t id;
    snprintf(buf, sz, "%s.%s.%llu", prefix, hv_cfs_id_tostr(fid, id),
             (unsigned long long)hv_gctx->hvt_hvgen);
}

void clean_stage(const char *s, const char *f)
{
    (void)ov_unlinkat(hv_gctx->hvt_stage_fd, f, 0);
    (void)ov_unlinkat(hv_gctx->hvt_stage_fd, s, AT_REMOVEDIR);
}

// The folders whose stage directory a thread of this process holds, by id.
// The stage name alone would only tell a second caller to come back later,
// with no way to know when: a fixed pause loses the race to a slow disk and
// gives up. A claim lasts from before the stage is made until it has been
// moved into place or removed; its holder takes no other claim and no lock of
// the folder cache is held while one is waited for (the holder needs them).
class StageClaims {
public:
    StageClaims()
    {
        ov_init_lock(&lk_);
        ov_init_cv(&cv_);
    }
    // True with `fid` claimed; false, having waited, when another thread
    // held it (`met` is called before the wait).
    template <class Met>
    bool claim(const cfs_id_t &fid, Met met)
    {
        ov::LockGuard g(&lk_);
        if (!held_locked(fid)) {
            held_.push_back(fid);
            return true;
        }
        met();
        do {
            ov_cv_wait(&cv_, &lk_);
        } while (held_locked(fid));
        return false;
    }
    void release(const cfs_id_t &fid)
    {
        ov::LockGuard g(&lk_);
        auto it = std::find_if(held_.begin(), held_.end(),
                               [&](const cfs_id_t &h) { return hv_cfs_id_compare(&h, &fid) == 0; });
        OV_ASSERT(it != held_.end());
        held_.erase(it);
        ov_cv_broadcast(&cv_);
    }

private:
    bool held_locked(const cfs_id_t &fid) REQUIRES(lk_)
    {
        return std::any_of(held_.begin(), held_.end(),
                           [&](const cfs_id_t &h) { return hv_cfs_id_compare(&h, &fid) == 0; });
    }
    ov_lock_t lk_;
    ov_cv_t cv_;
    std::vector<cfs_id_t> held_ GUARDED_BY(lk_);  // a handful at most: one per caching thread
};

StageClaims &stage_claims()
{
    static StageClaims *claims = new StageClaims;  // never destroyed: threads may outlive exit
    return *claims;
}

// One claim, given back at release() or at the end of the scope.
class StageClaim {
public:
    template <class Met>
    StageClaim(const cfs_id_t &fid, Met met) : fid_(fid), held_(stage_claims().claim(fid, met))
    {}
    ~StageClaim() { release(); }
    StageClaim(const StageClaim &) = delete;
    StageClaim &operator=(const StageClaim &) = delete;
    bool held() const { return held_; }
    void release()
    {
        if (held_)
            stage_claims().release(fid_);
        held_ = false;
    }

private:
    const cfs_id_t fid_;
    bool held_;
};

// The fb_lock a lookup of the lock protocol took (hv_lockfb_byfid).
void unlock_buf(hv_fbuf_t *fb) NO_THREAD_SAFETY_ANALYSIS
{
    fb->fb_hflags = 0;
    ov_unlock(&fb->fb_lock);
}

struct CacheStep {
    int rc = 0;
    bool retry = false;
    bool reclaim = false;
    bool firstdiff = false;
    bool force_orphan = false;
    // The stage directory became the folder's: its name is free again and
    // may already be another caller's, so it is not cleaned up after.
    bool stage_moved = false;
    ov_u64 inode = 0;
    char oldpath[HV_FB_PATHSZ] = "";
    cfs_id_t oldfid{};
};

// Steps 7 to 12 of caching: under the buckets of parent and child and the
// parent's lock, the id is looked for and the buffer inserted.
void insert_locked(const char *canon, const char *orig, const char *stage, cfs_cffl_t *cf,
                   ov_u64 ino, CacheStep *st)
{
    auto *ps = new hv_fbid_t, *cs = new hv_fbid_t, *os = new hv_fbid_t;
    char pbuf[HV_FB_PATHSZ];
    snprintf(pbuf, sizeof(pbuf), "%s", canon);
    hv_fbid_t *list[] = {ps, cs, nullptr};
    hv_fbuf_t *pfb = nullptr;
    bool locked = false;
    if (!hv_getpfbid_bypath(pbuf, ps, 0) || hv_build_fbid(canon, &cf->cf_fid, ino, cs) != 0) {
        st->rc = ENOENT;
        goto out;
    }
    hv_lock_bkts_byfbid(list, __FILE_NAME__, __LINE__);
    locked = true;
    pfb = hv_lockfb_byfid(&ps->fbi_info, __FILE_NAME__, __LINE__);
    if (!pfb || (pfb->fb_flags.load() | pfb->fb_hflags) & HV_FB_DELETED) {
        st->rc = ENOENT;
        goto out;
    }
    if (hv_getfbid_byfid_locked(&cf->cf_fid, os, cs->fbi_info.fbin_fbkt, kAnyFlags)) {
        const ov_u64 fl = os->fbi_info.fbin_flags;
        const ov_u32 all = (ov_u32)fl | (ov_u32)(fl >> 32);
        if (all & HV_FB_DELETED) {
            st->rc = ENOENT;
            if (hv_upkeep_clog_oyrid() >= os->fbi_info.fbin_deltxid) {
                unlock_buf(pfb);
                pfb = nullptr;
                hv_unlock_bkts_byfbid(list, __FILE_NAME__, __LINE__);
                locked = false;
                OV_DEBUG(1, "Purging %s", os->fbi_path);
                auto *ev = new hv_evict_lock_t;
                if (hv_evict_fbuf_lock(ev, os->fbi_path, __FILE_NAME__, __LINE__) != 0) {
                    OV_ERROR(ENOENT, "Purging %s but could not get fbuf", os->fbi_path);
                    st->retry = true;
                } else if (ev->ev_cfb->fb_flags.load() & HV_FB_PURGE_QUEUED) {
                    hv_evict_fbuf_unlock(ev, __FILE_NAME__, __LINE__);
                    st->rc = 0;
                } else {
                    ev->ev_cfb->fb_flags |= HV_FB_PURGE_QUEUED;
                    hv_evict_fbuf_unlock(ev, __FILE_NAME__, __LINE__);
                    st->rc = hv_purge_folder(&cf->cf_fid);
                    st->retry = true;
                }
                delete ev;
            }
        } else if (all & HV_FB_ORPHANED) {
            st->reclaim = st->firstdiff = true;
            snprintf(st->oldpath, sizeof(st->oldpath), "%s", os->fbi_path);
        } else if (strcmp(os->fbi_path, canon) != 0) {
            hv_que_refresh_byfbuf(pfb);
            st->rc = ENOENT;
            OV_WARN("Caching folder %s aborted because same fid is at %s in hovrel", canon,
                    os->fbi_path);
            unlock_buf(pfb);
            pfb = nullptr;
            hv_unlock_bkts_byfbid(list, __FILE_NAME__, __LINE__);
            locked = false;
            if (hv_fbuf_t *ofb =
                    hv_getfb_byfid(&cf->cf_fid, 1, nullptr, kAnyFlags, __FILE_NAME__, __LINE__)) {
                if (++ofb->fb_cerrcnt > 3) {
                    ofb->fb_cerrcnt = 0;
                    st->force_orphan = true;
                    st->oldfid = cf->cf_fid;
                    snprintf(st->oldpath, sizeof(st->oldpath), "%s", os->fbi_path);
                }
                hv_putfb(ofb, __FILE_NAME__, __LINE__);
            }
        } else {
            st->rc = EEXIST;
        }
        goto out;
    }
    {
        hv_fbuf_t *nfb = hv_fbnew(last_comp(orig), &cf->cf_fid, nullptr, ino, cf->cf_size,
                                  &cf->cf_rtime, &cf->cf_cmtime, &cf->cf_atime, 0);
        if (!nfb) {
            st->rc = ENOMEM;
            goto out;
        }
        if (ov_renameat(hv_gctx->hvt_stage_fd, stage, hv_gctx->hvt_mdfs_fd, canon + 1) != 0) {
            st->rc = errno;
            OV_ERROR(st->rc, "could not rename %s/%s to %s/%s", hv_gctx->hvt_stage, stage,
                     hv_gctx->hvt_mdfs, canon + 1);
            hv_free_fbuf(nfb);
            goto out;
        }
        st->stage_moved = true;
        hv_mdstat_global.st_nfolder.fetch_add(1);
        hv_mdstat_global.st_cfcount.fetch_add(1);
        ov::LockGuard g(&nfb->fb_lock);
        hv_fbuf_set_parent(nfb, pfb);
        nfb->fb_hflags = hv_get_hidden_flags(nfb);
        st->inode = nfb->fb_inode;
        // No refresh may start before the first diff has written "cffl".
        nfb->fb_flags |= HV_FB_REFRESH_QUEUED | HV_FB_REFRESHING;
        nfb->fb_perms = cf->cf_version == 3 ? cf->cf_perms : 0;
        pfb->fb_nlink++;
        idtext_t pid;
        OV_DEBUG(2, "Incremented nlink of %s:%s to %d", pfb->fb_path,
                 hv_cfs_id_tostr(&pfb->fb_fid, pid), pfb->fb_nlink);
        hv_fbadd(nfb, canon, true);
        nfb->fb_hflags = 0;
        st->firstdiff = true;
        st->rc = 0;
    }
out:
    if (pfb)
        unlock_buf(pfb);
    if (locked)
        hv_unlock_bkts_byfbid(list, __FILE_NAME__, __LINE__);
    delete ps;
    delete cs;
    delete os;
}

// The first diff of a newly cached or reclaimed folder, with the refresh
// flags held from the insertion (or set here) until it ends.
int first_diff(const char *path, cfs_cffl_t *cf, CacheStep *st)
{
    const cfs_id_t fid = cf->cf_fid;
    idtext_t id;
    hv_cfs_id_tostr(&fid, id);
    if (st->reclaim) {
        hv_fbuf_t *fb = hv_getfb_byfid(&fid, 1, nullptr, kAnyFlags, __FILE_NAME__, __LINE__);
        if (!fb)
            return ENOENT;
        if (fb->fb_flags.load() & (HV_FB_REFRESH_QUEUED | HV_FB_REFRESHING)) {
            hv_putfb(fb, __FILE_NAME__, __LINE__);
            return 0;
        }
        fb->fb_flags |= HV_FB_REFRESH_QUEUED | HV_FB_REFRESHING;
        st->inode = fb->fb_inode;
        hv_putfb(fb, __FILE_NAME__, __LINE__);
    }
    const int drc = hv_timed_diff_cffl(&fid, path, cf, !st->reclaim, &hv_mdstat_global, 0);
    if (drc != 0)
        OV_WARN("cffl diff of %s:%s failed while caching with error:%d, queuing it for refresh", id,
                path, drc);
    hv_fbuf_t *fb = hv_getfb_byinode(st->inode, nullptr, kAnyFlags, __FILE_NAME__, __LINE__);
    if (!fb)
        return ENOENT;
    if (drc != 0 && !st->reclaim) {
        // The folder opens to operations now, and the journals will name it
        // as their parent; the start-up walk drops a folder without "cffl"
        // as one never cached, and the replay would find no parent for them.
        // The list it was cached with is what the first diff would have
        // made "cffl"; the queued refresh brings it up to date. A reclaimed
        // folder keeps its old list.
        const int krc = hv_keep_cached_cffl(fb);
        if (krc != 0)
            OV_ERROR(krc, "folder %s:%s has no list on disk after its first diff failed", id, path);
    }
    hv_fbuf_end_refresh(fb);
    if (drc != 0)
        hv_que_refresh_byfbuf(fb);
    ov::LockGuard g(&fb->fb_refresh_lock);
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    ov_cv_broadcast(&fb->fb_waiter_cv);
    ov_cv_signal(&fb->fb_evict_cv);
    return 0;
}

}  // namespace

int hv_cache_folder(const char *path)
{
    int rc = 0;
    for (int attempt = 0;; attempt++) {
        hv_api_ctx_t *ctx = api_ctx();
        hv_paths_t paths{};
        cfs_cffl_t *cf = nullptr;
        rc = (int)hv_host.HvFSIListByPathCFS_C(ctx, &cf, path, &paths);
        add_latency(ctx);
        if (rc == 0 && (!cf || !paths.hvp_canon || !paths.hvp_orig))
            rc = EINVAL;
        if (rc == 0)
            rc = hv_cffl_check_cloud(cf, &paths, strcmp(paths.hvp_canon, "/") == 0);
        if (rc != 0) {
            OV_ERROR(rc, "cannot get folder listing from CFS for %s", path);
            hv_free_cffl(&cf);
            hv_free_canon(&paths);
            return rc;
        }
        StageClaim claim(cf->cf_fid,
                         [&] { OV_DEBUG(1, "Race detected while caching folder %s", path); });
        if (!claim.held()) {
            // Another thread had it in its stage and has finished with it.
            hv_free_canon(&paths);
            hv_free_cffl(&cf);
            return EAGAIN;
        }
        CacheStep st;
        char stage[HV_STAGE_NAMESZ], file[HV_STAGE_NAMESZ + 16];
        bool made = false;
        if (hv_gctx->hvt_hvgen == 0) {
            OV_ERROR(EINVAL, "Failed to get hvgen from super-block");
            st.rc = EINVAL;
            goto done;
        }
        stage_name(stage, sizeof(stage), "_cache_cffl", &cf->cf_fid);
        snprintf(file, sizeof(file), "%s/%s", stage, HV_CFFL_INDIFF);
        if (ov_mkdirat(hv_gctx->hvt_stage_fd, stage, kStageMode) != 0) {
            st.rc = errno;
            if (st.rc == EEXIST) {
                OV_DEBUG(1, "Race detected while caching folder %s", path);
                st.rc = EAGAIN;
            }
            goto done;
        }
        made = true;
        {
            ov_statx_t sx;
            if (ov_fstatx_or_xat(-1, hv_gctx->hvt_stage_fd, stage, &sx) != 0) {
                st.rc = errno;
                goto done;
            }
            cf->cf_atime = now_real();
            if ((st.rc = hv_write_cffl_at(cf, hv_gctx->hvt_stage_fd, stage, HV_CFFL_INDIFF,
                                          hv_cffl_oflags(cf))) != 0)
                goto done;
            insert_locked(paths.hvp_canon, paths.hvp_orig, stage, cf, sx.st_ino, &st);
        }
    done:
        if (made && !st.stage_moved)
            clean_stage(stage, file);
        if (st.force_orphan) {
            // The stale holder has this id: its orphaning may materialise
            // it, which claims the id again.
            claim.release();
            if (hv_orphan_folder(&st.oldfid, kAnyFlags) != 0) {
                idtext_t oid;
                hv_cfs_id_tostr(&st.oldfid, oid);
                const ov_alert_t alert = {"FORCEFUL_ORPHAN_FAILED", 2, true};
                OV_ALERT(&alert, "Failed to forcibly orphan the folder %s:%s while caching %s",
                         last_comp(st.oldpath), oid, paths.hvp_canon);
                hv_post_alerts("FORCEFUL_ORPHAN_FAILED", 0, "ALERT", __LINE__, __FILE_NAME__,
                               "Failed to forcibly orphan the folder %s:%s while caching %s",
                               last_comp(st.oldpath), oid, paths.hvp_canon);
                st.rc = ENOENT;
            } else {
                st.rc = 0;
            }
        }
        if (st.reclaim) {
            int r = hv_reclaim_folder(&cf->cf_fid, st.oldpath, paths.hvp_canon,
                                      last_comp(paths.hvp_orig));
            if (r != 0) {
                st.rc = r;
                st.firstdiff = false;
            } else {
                hv_mark_ancestors_stale(&cf->cf_fid);
                OV_INFO("Reclaimed folder %s from orphanage to %s", st.oldpath, paths.hvp_orig);
            }
        }
        // From here on a second caller finds the folder in its place.
        claim.release();
        if (st.firstdiff) {
            int r = first_diff(path, cf, &st);
            if (r != 0)
                st.rc = r;
        }
        if (st.rc == EEXIST)
            st.rc = 0;
        rc = st.rc;
        hv_free_canon(&paths);
        hv_free_cffl(&cf);
        if (!st.retry || attempt >= 3)
            return rc;
        hvclock::Sleep(std::chrono::seconds(1));
    }
}

int hv_materialize_cffl(cfs_cffl_t *cf, const char *path)
{
    if (hv_gctx->hvt_hvgen == 0) {
        OV_ERROR(EINVAL, "Failed to fetch hvgen from super-block");
        return EINVAL;
    }
    StageClaim claim(cf->cf_fid,
                     [&] { OV_DEBUG(1, "Race detected while materializing %s", path); });
    if (!claim.held()) {
        // Another thread had it in its stage and has finished with it: the
        // caller looks again whether it is still listed only.
        return EAGAIN;
    }
    char stage[HV_STAGE_NAMESZ], file[HV_STAGE_NAMESZ + 16];
    stage_name(stage, sizeof(stage), "_pseudofb", &cf->cf_fid);
    if (ov_mkdirat(hv_gctx->hvt_stage_fd, stage, kStageMode) != 0) {
        int err = errno;
        OV_ERROR(err, "ov_mkdirat() failed while trying to create %s in staging area", stage);
        return err;
    }
    snprintf(file, sizeof(file), "%s/%s", stage, HV_CFFL_FILE);
    int rc = 0;
    bool moved = false;  // as in caching: a moved stage's name may be another caller's now
    ov_statx_t sx;
    auto *lk = new hv_pcfb_lock_t;
    auto *ps = new hv_fbid_t, *cs = new hv_fbid_t;
    char pbuf[HV_FB_PATHSZ];
    snprintf(pbuf, sizeof(pbuf), "%s", path);
    if (ov_fstatx_or_xat(-1, hv_gctx->hvt_stage_fd, stage, &sx) != 0) {
        rc = errno;
        goto out;
    }
    cf->cf_atime = now_real();
    if ((rc = hv_write_cffl_at(cf, hv_gctx->hvt_stage_fd, stage, HV_CFFL_FILE,
                               hv_cffl_oflags(cf))) != 0) {
        OV_ERROR(rc, "cannot write cffl for %s in staging area %s", path, file);
        goto out;
    }
    if (!hv_getpfbid_bypath(pbuf, ps, 0) || !hv_getfbid_byfid(&cf->cf_fid, cs, HV_LK_PSEUDO)) {
        rc = ENOENT;
        goto out;
    }
    if ((rc = hv_pcfb_lock_byinodes(&ps->fbi_info.fbin_fid, &cf->cf_fid, sx.st_ino, lk,
                                    __FILE_NAME__, __LINE__)) != 0) {
        OV_ERROR(rc, "Race detected while materializing %s", path);
        goto out;
    }
    {
        hv_fbuf_t *fb = lk->pcfb_cfbuf;
        if ((fb->fb_flags.load() | fb->fb_hflags) & HV_FB_PSEUDO) {
            if (ov_renameat(hv_gctx->hvt_stage_fd, stage, hv_gctx->hvt_mdfs_fd, path + 1) != 0) {
                rc = errno;
                OV_ERROR(rc, "could not rename %s/%s to %s/%s", hv_gctx->hvt_stage, stage,
                         hv_gctx->hvt_mdfs, path + 1);
            } else {
                moved = true;
                hv_mdstat_global.st_nfolder.fetch_add(1);
                hv_mdstat_global.st_cfcount.fetch_add(1);
                hv_fbupdate_inode(lk);
                hv_nmlock(&fb->fb_nmlock);
                fb->fb_rtime = cf->cf_rtime;
                fb->fb_perms = cf->cf_version == 3 ? cf->cf_perms : 0;
                hv_nmunlock(&fb->fb_nmlock);
                fb->fb_flags &= ~HV_FB_PSEUDO;
            }
        } else {
            rc = EAGAIN;
            OV_INFO("Folder %s already materialized", path);
        }
        hv_pcfb_unlock(lk);
    }
out:
    if (!moved)
        clean_stage(stage, file);
    delete lk;
    delete ps;
    delete cs;
    return rc;
}

int hv_materialize_folder(const char *path, const cfs_id_t *fid)
{
    hv_api_ctx_t *ctx = api_ctx();
    cfs_cffl_t *cf = nullptr;
    bool orphan = false;
    int rc = (int)hv_host.HvFSIListByPathCFS_C(ctx, &cf, path, nullptr);
    if (rc == 0 && cf)
        rc = hv_cffl_check_cloud(cf, nullptr, false);
    if (rc != 0 || !cf) {
        OV_ERROR(rc, "Cannot get folder listing from CFS for %s", path);
        hv_free_cffl(&cf);
        orphan = true;
    } else if (hv_cfs_id_compare(&cf->cf_fid, fid) != 0) {
        OV_WARN("Folder ID change detected on CFS while materialization of folder %s", path);
        hv_free_cffl(&cf);
        orphan = true;
    }
    if (!cf) {
        if (!(cf = hv_alloc_cffl(last_comp(path), 1024)))
            return ENOMEM;
        cf->cf_fid = *fid;
        cf->cf_perms = HV_PERM_NAV;
    }
    rc = hv_materialize_cffl(cf, path);
    if (rc != 0) {
        OV_ERROR(rc, "Failed to materialize folder %s", path);
    } else if (orphan && (rc = hv_orphan_folder(fid, 0)) != 0) {
        OV_ERROR(rc, "Failed to move %s to orphanage", path);
    }
    hv_free_cffl(&cf);
    return rc;
}

int hv_create_cffl_bypath(const char *path)
{
    const ov_size len = strlen(path);
    if (len >= HV_FB_PATHSZ || path[0] != '/')
        return len >= HV_FB_PATHSZ ? ENAMETOOLONG : EINVAL;
    char *copy = static_cast<char *>(ov_malloc(len + 1));
    if (!copy) {
        OV_ERROR(ENOMEM, "Failed to allocate memory to copy %s", path);
        return ENOMEM;
    }
    memcpy(copy, path, len + 1);
    int rc = 0;
    hv_fbinfo_t info;
    if (!hv_getfbinfo_bypath("/", &info, 0))
        rc = hv_cache_folder("/");
    for (ov_size end = 1; rc == 0 && end <= len;) {
        const char *s = strchr(path + end, '/');
        ov_size cut = s ? (ov_size)(s - path) : len;
        if (cut == end) {  // a doubled or trailing "/"
            end++;
            continue;
        }
        const char keep = copy[cut];
        copy[cut] = '\0';
        bool stop = false;
        for (int attempt = 0; attempt < 3; attempt++) {
            rc = 0;
            if (hv_getfbinfo_bypath(copy, &info, HV_LK_PSEUDO)) {
                const ov_u32 own = (ov_u32)info.fbin_flags;
                const ov_u32 all = own | (ov_u32)(info.fbin_flags >> 32);
                if (all & HV_FB_PSEUDO) {
                    hv_fbuf_t *fb =
                        hv_getfb_byfid(&info.fbin_fid, 1, nullptr, kAnyFlags | HV_LK_PSEUDO,
                                       __FILE_NAME__, __LINE__);
                    if (!fb) {
                        rc = ENOENT;
                        continue;
                    }
                    const bool still = (fb->fb_flags.load() | fb->fb_hflags) & HV_FB_PSEUDO;
                    const cfs_id_t id = fb->fb_fid;
                    hv_putfb(fb, __FILE_NAME__, __LINE__);
                    if (!still) {
                        rc = EAGAIN;
                        continue;
                    }
                    rc = hv_materialize_folder(copy, &id);
                    if (rc == EAGAIN) {
                        OV_INFO("Failed to materialize folder %s, retrying: %d", copy, attempt);
                        continue;
                    }
                    if (rc != 0)
                        stop = true;
                    break;
                }
                if (own & HV_FB_LOCAL) {
                    stop = true;  // nothing below a local-only folder is in the cloud
                    break;
                }
                if (hv_fbuf_t *fb = hv_getfb_byfid(&info.fbin_fid, 1, nullptr, HV_LK_ORPHANED,
                                                   __FILE_NAME__, __LINE__)) {
                    fb->fb_atime = now_real();
                    hv_putfb(fb, __FILE_NAME__, __LINE__);
                }
                break;
            }
            rc = hv_cache_folder(copy);
            if (rc == EAGAIN) {
                hvclock::Sleep(std::chrono::seconds(1));
                OV_DEBUG(1, "Race detected while creating cffl for %s", copy);
                continue;
            }
            if (rc != 0)
                stop = true;
            break;
        }
        copy[cut] = keep;
        if (stop || rc != 0)
            break;
        end = cut + 1;
    }
    ov_free(copy);
    return rc;
}

int hv_create_pcffl_bypath(char *path)
{
    char *slash = strrchr(path, '/');
    if (!slash)
        return EINVAL;
    char *cut = slash == path ? slash + 1 : slash;
    const char keep = *cut;
    *cut = '\0';
    int rc = hv_create_cffl_bypath(path);
    *cut = keep;
    return rc;
}

int hv_create_cffl_byfid(const cfs_id_t *fid, cfs_cffl_t **cfp)
{
    *cfp = nullptr;
    hv_paths_t paths{};
    cfs_id_t id = *fid;
    int rc = (int)hv_host.HvFSIListByFidCFS_C(api_ctx(), cfp, &id, true, nullptr, &paths);
    if (rc == 0 && (!paths.hvp_canon || !*cfp))
        rc = ENOENT;
    if (rc == 0)
        rc = hv_cffl_check_cloud(*cfp, &paths, false);
    if (rc == 0)
        rc = hv_create_cffl_bypath(paths.hvp_canon);
    if (rc != 0)
        hv_free_cffl(cfp);
    hv_free_canon(&paths);
    return rc;
}

int hv_getfb_byfid_fetched(const cfs_id_t *fid, int canon, char *path, int flags, ov_u32 unusable,
                           hv_fbuf_t **fbp, const char *file, int line)
{
    *fbp = nullptr;
    for (int fetches = 0;; fetches++) {
        hv_fbuf_t *fb = hv_getfb_byfid(fid, canon, path, flags, file, line);
        // Cached, but too deep for a path: no fetch makes it shorter.
        if (!fb && errno == ENAMETOOLONG)
            return ENAMETOOLONG;
        if (fb && !((fb->fb_flags.load() | fb->fb_hflags) & unusable)) {
            *fbp = fb;
            return 0;
        }
        if (fb)
            hv_putfb(fb, file, line);
        if (fetches == HV_FETCH_PASSES)
            return ENOENT;
        cfs_cffl_t *cf = nullptr;
        int rc = hv_create_cffl_byfid(fid, &cf);
        hv_free_cffl(&cf);
        if (rc != 0)
            return rc;
    }
}
