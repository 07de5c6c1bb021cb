// Refreshing a cached folder's list from the cloud. One thread refreshes a
// folder at a time (flag 0x2, fb_refresher); others wait on fb_waiter_cv and
// get EAGAIN, so that a caller sees a list at least as new as its request.
// The folder is held only for short steps: the cloud call, the diff and the
// list replacement run unheld, and every step takes the folder again by id.
#include "hv_cffl_sync.h"

#include <cerrno>
#include <cstring>

#include "hv_cffl_api.h"
#include "hv_cffl_int.h"
#include "hv_fbinsert.h"
#include "hv_host.h"
#include "hv_jwrite.h"
#include "hv_mimo.h"
#include "hv_pools.h"
#include "hv_upkeep.h"
#include "hvclock/hvclock.h"
#include "ov_logging_common.h"

namespace {

constexpr int kAnyFlags = HV_LK_DELETED | HV_LK_ORPHANED;

// The context whose first request record the listing callbacks fill: the
// thread's current one, else its own storage.
hv_api_ctx_t *api_ctx() { return hv_api_gctx ? hv_api_gctx : &hv_api_lctx; }

ov_u32 all_flags(hv_fbuf_t *fb) { return fb->fb_flags.load() | fb->fb_hflags; }

bool is_special(const hv_fbuf_t *fb)
{
    return fb == hv_gctx->hvt_lf_fb || fb == hv_gctx->hvt_orphan_fb || fb == hv_gctx->hvt_purge_fb;
}

// The refresh ends: the refreshing flags go, a refresh asked for meanwhile
// is queued, the waiters and a waiting eviction are woken. The folder is
// released here.
void signal_waiters(hv_fbuf_t *fb)
{
    fb->fb_refresher = pthread_t{};
    fb->fb_flags |= HV_FB_REFRESHED;
    hv_fbuf_end_refresh(fb);
    ov::LockGuard g(&fb->fb_refresh_lock);
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    ov_cv_broadcast(&fb->fb_waiter_cv);
    ov_cv_signal(&fb->fb_evict_cv);
}

// Marks stale the folder holding `path` (canonical, writable).
void mark_parent_stale(char *path)
{
    if (!path || !path[0])
        return;
    if (hv_fbuf_t *p = hv_getpfb_bypath(path, __FILE_NAME__, __LINE__)) {
        hv_fbuf_mark_stale(p);
        hv_putfb(p, __FILE_NAME__, __LINE__);
    }
}

void mark_both_parents_stale(const char *oldpath, const hv_paths_t *paths)
{
    char buf[HV_FB_PATHSZ];
    snprintf(buf, sizeof(buf), "%s", oldpath);
    mark_parent_stale(buf);
    if (paths->hvp_canon) {
        snprintf(buf, sizeof(buf), "%s", paths->hvp_canon);
        mark_parent_stale(buf);
    }
}

const char *last_comp(const char *path)
{
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

int check_path(const char *path)
{
    if (!path || path[0] != '/')
        return EINVAL;
    const ov_size len = strlen(path);
    if (len >= HV_FB_PATHSZ)
        return ENAMETOOLONG;
    if (len == 1)
        return 0;
    for (const char *p = path + 1;;) {
        const char *e = strchr(p, '/');
        const ov_size n = e ? (ov_size)(e - p) : strlen(p);
        if (!hv_plain_name(p, n))
            return EINVAL;
        if (!e)
            return 0;
        p = e + 1;
    }
}

// A listing the host reports done must come with its list: everything after
// it reads the list, as the caching paths do.
int require_list(const cfs_cffl_t *cf, const char *path)
{
    if (cf)
        return 0;
    OV_ERROR(EIO, "The cloud's listing of %s came without a list", path);
    return EIO;
}

}  // namespace

bool hv_plain_name(const char *name, ov_size len)
{
    if (len == 0 || memchr(name, '/', len) || memchr(name, '\0', len))
        return false;
    return !(len == 1 && name[0] == '.') && !(len == 2 && name[0] == '.' && name[1] == '.');
}

int hv_cffl_check_cloud(const cfs_cffl_t *cf, const hv_paths_t *paths, bool root)
{
    if (paths) {
        for (const char *p : {paths->hvp_orig, paths->hvp_canon}) {
            if (!p)
                continue;
            if (int rc = check_path(p)) {
                OV_ERROR(rc, "Refusing the cloud's path %.256s of a folder", p);
                return rc;
            }
        }
    }
    if (!cf)
        return 0;
    const char *why = nullptr;
    if (hv_cffl_check(cf, cf->cf_size, &why) != 0) {
        OV_ERROR(EINVAL, "Refusing the cloud's list: %s", why ? why : "malformed");
        return EINVAL;
    }
    const ov_size nlen = strnlen(cf->cfh_name, HV_CFFL_NAMESZ);
    if (nlen == HV_CFFL_NAMESZ || (!root && !hv_plain_name(cf->cfh_name, nlen))) {
        OV_ERROR(EINVAL, "Refusing the cloud's list of a folder named %.64s", cf->cfh_name);
        return EINVAL;
    }
    for (const cfs_path_t *p = hv_get_first_cfp(cf); p; p = hv_get_next_cfp(cf, p)) {
        if (!hv_plain_name(p->mp_name, strlen(p->mp_name))) {
            OV_ERROR(EINVAL, "Refusing the cloud's list of %.64s: entry named %.64s", cf->cfh_name,
                     p->mp_name);
            return EINVAL;
        }
    }
    return 0;
}

int hv_update_cffl(const char *path, cfs_id_t *fid)
{
    if (hv_cffl_tpool && ov_tpool_is_paused(hv_cffl_tpool)) {
        OV_WARN("Skipping CFFL refresh for %s. hv_cffl_tpool is paused", path);
        return EBUSY;
    }
    cfs_cffl_t *cf = nullptr;
    int rc = hv_update_cffl_sync(path, fid, &cf, &hv_mdstat_global);
    hv_free_cffl(&cf);
    if (rc == 0 || rc == EAGAIN) {
        if (hv_fbuf_t *fb = hv_getfb_bypath(path, __FILE_NAME__, __LINE__))
            hv_putfb(fb, __FILE_NAME__, __LINE__);
        else
            (void)hv_create_cffl_bypath(path);
    }
    return rc;
}

int hv_update_pcffl(char *path, const cfs_id_t *pfid)
{
    char *slash = strrchr(path, '/');
    if (!slash)
        return EINVAL;
    cfs_id_t id = *pfid;
    int rc;
    if (slash == path) {
        const char keep = path[1];
        path[1] = '\0';
        rc = hv_update_cffl(path, &id);
        path[1] = keep;
    } else {
        *slash = '\0';
        rc = hv_update_cffl(path, &id);
        *slash = '/';
    }
    return rc;
}

int hv_cffl_req_cfs(const char *path, const cfs_id_t *fid, cfs_cffl_t **cfp, bool orphaned,
                    hv_paths_t *paths, int *action)
{
    *cfp = nullptr;
    hv_api_ctx_t *ctx = api_ctx();
    ctx->ctx_cfs.cfs_req[0].req_res = hv_cfsreq_res_t{};
    if (hv_cfs_id_compare(fid, &hv_localroot_fid) != 0) {
        cfs_id_t id = *fid;
        int rc = (int)hv_host.HvFSIListByFidCFS_C(ctx, cfp, &id, orphaned, path, paths);
        const ov_u32 rcode = ctx->ctx_cfs.cfs_req[0].req_res.res_rcode;
        if (rcode == HV_CFS_RCODE_GONE) {
            *action = HV_CFFL_DIFF_GONE;
            hv_free_cffl(cfp);
            return 0;
        }
        if (rc == 0)
            rc = require_list(*cfp, path);
        if (rc == 0)
            rc = hv_cffl_check_cloud(*cfp, paths, strcmp(path, "/") == 0);
        if (rc != 0) {
            hv_free_cffl(cfp);
            return rc;
        }
        if (*cfp && hv_cfs_id_compare(&(*cfp)->cf_fid, fid) != 0)
            *action = HV_CFFL_DIFF_NEWFID;
        else if (rcode == HV_CFS_RCODE_MOVED)
            *action = HV_CFFL_DIFF_MOVED;
        return rc;
    }
    OV_ASSERT(strcmp(path, "/") == 0);
    int rc = (int)hv_host.HvFSIListByPathCFS_C(ctx, cfp, "/", nullptr);
    if (rc == 0)
        rc = require_list(*cfp, path);
    if (rc == 0)
        rc = hv_cffl_check_cloud(*cfp, nullptr, true);
    if (rc != 0)
        hv_free_cffl(cfp);
    return rc;
}

int hv_cffl_404_drop_mimo(const char * /*path*/, const cfs_id_t *fid,
                          ov_u64 donetxid) NO_THREAD_SAFETY_ANALYSIS
{
    auto *snap = new hv_fbid_t, *psnap = new hv_fbid_t;
    int rc = 0;
    if (!hv_getfbid_byfid(fid, snap, kAnyFlags) || !hv_getpfbid_byfid(fid, psnap, kAnyFlags)) {
        delete snap;
        delete psnap;
        return ENOENT;
    }
    hv_fbid_t *list[] = {psnap, snap, nullptr};
    hv_lock_bkts_byfbid(list, __FILE_NAME__, __LINE__);
    hv_fbuf_t *pfb = hv_lockfb_byfid(&psnap->fbi_info, __FILE_NAME__, __LINE__);
    hv_fbuf_t *fb = pfb ? hv_lockfb_byfid(&snap->fbi_info, __FILE_NAME__, __LINE__) : nullptr;
    if (pfb && fb) {
        hv_purge_mimo_refresh(fb, donetxid);
        if (fb->fb_reftxid < fb->fb_cdonetxid)
            hv_fbuf_mark_stale(fb);
        hv_fbuf_mark_stale(pfb);
    } else {
        rc = ENOENT;
    }
    for (hv_fbuf_t *b : {fb, pfb}) {
        if (b) {
            b->fb_hflags = 0;
            ov_unlock(&b->fb_lock);
        }
    }
    hv_unlock_bkts_byfbid(list, __FILE_NAME__, __LINE__);
    delete snap;
    delete psnap;
    return rc;
}

namespace {

// What one refresh of a folder carries from its start to the signal to its
// waiters.
struct Refresh {
    char path[HV_FB_PATHSZ];
    cfs_id_t fid;
    char idtext[HV_UUID_STRLEN + 1];
    ov_u64 inode = 0;     // finds the folder again whatever its id became
    ov_u64 donetxid = 0;  // the changes the cloud has, from the folder's view
    bool orphaned = false;
    hv_paths_t paths{};  // the folder's path as the cloud gives it, on a move
    cfs_cffl_t *cf = nullptr;
};

// Another thread refreshes the folder: its result is waited for, and the
// caller looks again (EAGAIN), unless the folder went meanwhile.
int wait_for_other_refresh(Refresh &r, hv_fbuf_t *fb)
{
    OV_DEBUG(2, "Refresh is busy for %s:%s", r.path, r.idtext);
    {
        ov::LockGuard g(&fb->fb_refresh_lock);
        fb->fb_waiters++;
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        ov_cv_wait(&fb->fb_waiter_cv, &fb->fb_refresh_lock);
        fb->fb_waiters--;
        ov_cv_signal(&fb->fb_evict_cv);
    }
    fb = hv_getfb_byfid(&r.fid, 1, nullptr, HV_LK_ORPHANED, __FILE_NAME__, __LINE__);
    if (!fb)
        return ENOENT;
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    OV_DEBUG(2, "Refresh of %s:%s, returning EAGAIN", r.path, r.idtext);
    return EAGAIN;
}

// The folder is found and may be refreshed, and this thread marks itself
// its refresher; what the refresh needs of the folder is noted before it is
// released.
int begin_refresh(Refresh &r)
{
    // Pseudo folders are found too, to be refused as un-refreshable below.
    hv_fbuf_t *fb =
        hv_getfb_byfid(&r.fid, 1, nullptr, kAnyFlags | HV_LK_PSEUDO, __FILE_NAME__, __LINE__);
    if (!fb)
        return ENOENT;
    // The purgatory folder carries the purgatory flag itself: it is refused
    // as un-refreshable, not reported as a deleted folder.
    if (is_special(fb)) {
        OV_WARN("Attempt to refresh un-refreshable folder %s:0x%x", r.idtext, all_flags(fb));
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        return EINVAL;
    }
    if (all_flags(fb) & HV_FB_DELETED) {
        OV_DEBUG(2, "Folder %s:%s is deleted 0x%x, Signaling waiters", r.path, r.idtext,
                 fb->fb_flags.load());
        signal_waiters(fb);
        return ENOENT;
    }
    if (!hv_fb_is_refreshable(fb)) {
        OV_WARN("Attempt to refresh un-refreshable folder %s:0x%x", r.idtext, all_flags(fb));
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        return EINVAL;
    }
    if (fb->fb_flags.load() & HV_FB_REFRESHING)
        return wait_for_other_refresh(r, fb);

    OV_DEBUG(2, "Refreshing %s:%s", r.path, r.idtext);
    r.inode = fb->fb_inode;
    fb->fb_flags |= HV_FB_REFRESHING;
    fb->fb_flags &= ~(HV_FB_REFRESH_QUEUED | HV_FB_REFRESHED);
    fb->fb_refresher = pthread_self();
    if (hv_journal_t *clog = hv_gctx->hvt_logs[1]) {
        const ov_u64 w = clog->joe_replay_oyrid;
        if (w > fb->fb_cdonetxid)
            fb->fb_cdonetxid = w;
    }
    r.donetxid = fb->fb_cdonetxid;
    r.orphaned = all_flags(fb) & HV_FB_ORPHANED;
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    return 0;
}

// The cloud moved the folder: unless the move is a local rename not pushed
// yet, the folder goes to the orphanage, and both parents are refreshed.
// True when this ends the refresh, with its result in *rc.
bool follow_move(Refresh &r, int *rc)
{
    hv_fbuf_t *f = hv_getfb_byfid(&r.fid, 1, nullptr, kAnyFlags, __FILE_NAME__, __LINE__);
    if (!f) {
        *rc = ENOENT;
        return true;
    }
    if (all_flags(f) & HV_FB_DELETED) {
        hv_putfb(f, __FILE_NAME__, __LINE__);
        (void)hv_cffl_404_drop_mimo(r.path, &r.fid, r.donetxid);
        return true;
    }
    const bool was_orphan = all_flags(f) & HV_FB_ORPHANED;
    hv_putfb(f, __FILE_NAME__, __LINE__);
    if (!was_orphan && r.paths.hvp_canon) {
        char np[HV_FB_PATHSZ];
        snprintf(np, sizeof(np), "%s", r.paths.hvp_canon);
        hv_fbuf_t *np_fb = hv_getpfb_bypath(np, __FILE_NAME__, __LINE__);
        // "Any txid": the largest bound, as a bound of 0 matches nothing.
        // The cloud may be ahead of the path the refresh began with (our
        // rename pushed meanwhile) or behind it: still at a name the folder
        // was renamed or moved away from here, not pushed yet.
        bool local = false;
        if (np_fb) {
            const char *seen = last_comp(r.paths.hvp_canon);
            local = hv_is_local_rename(np_fb, &r.fid, last_comp(r.path), seen, ~(ov_u64)0) ||
                    hv_is_local_rename(np_fb, &r.fid, seen, nullptr, ~(ov_u64)0);
            hv_putfb(np_fb, __FILE_NAME__, __LINE__);
        }
        if (local) {
            OV_INFO("Path change on %s:%s happened to due to local rename, orphaning skipped.",
                    r.path, r.idtext);
        } else if ((*rc = hv_orphan_folder(&r.fid, 0)) != 0) {
            OV_ERROR(*rc,
                     "Refresh of folder %s:%s detected path changed, and failed to move to "
                     "orphanage.",
                     r.path, r.idtext);
            return true;
        }
    }
    mark_both_parents_stale(r.path, &r.paths);
    return false;
}

// The cloud gave the folder a new id: its pending changes up to the
// refresh are dropped, the old and the new id go to the orphanage, and both
// parents are refreshed; the list is not applied.
void follow_new_fid(Refresh &r)
{
    char nid[HV_UUID_STRLEN + 1];
    const cfs_id_t newfid = r.cf->cf_fid;
    OV_INFO("Fid change detected during refresh %s -> %s", r.idtext, hv_cfs_id_tostr(&newfid, nid));
    if (hv_fbuf_t *f = hv_getfb_byfid(&r.fid, 1, nullptr, kAnyFlags, __FILE_NAME__, __LINE__)) {
        hv_purge_mimo_refresh(f, r.donetxid);
        if (f->fb_reftxid < f->fb_cdonetxid)
            hv_fbuf_mark_stale(f);
        hv_putfb(f, __FILE_NAME__, __LINE__);
    }
    (void)hv_orphan_folder(&r.fid, 0);
    (void)hv_orphan_folder(&newfid, 0);
    mark_both_parents_stale(r.path, &r.paths);
    hv_free_cffl(&r.cf);
}

// What the cloud's answer says beside the list: the folder gone, moved or
// under a new id. True when this ends the refresh, with its result in *rc.
bool follow_cloud_action(Refresh &r, int action, int *rc)
{
    switch (action) {
    case HV_CFFL_DIFF_GONE:
        (void)hv_cffl_404_drop_mimo(r.path, &r.fid, r.donetxid);
        *rc = ENOENT;
        return true;
    case HV_CFFL_DIFF_MOVED: return follow_move(r, rc);
    case HV_CFFL_DIFF_NEWFID:
        follow_new_fid(r);
        *rc = 0;
        return true;
    default: OV_ASSERT((action == HV_CFFL_DIFF_CONTINUE));
    }
    return false;
}

// The end of every refresh that began: the folder, found again by inode,
// takes the list's permissions and its waiters are signalled; a folder
// deleted or gone meanwhile fails the refresh.
int end_refresh(Refresh &r, int rc)
{
    if (hv_fbuf_t *f = hv_getfb_byinode(r.inode, nullptr, kAnyFlags, __FILE_NAME__, __LINE__)) {
        const ov_u32 fl = all_flags(f);
        if (fl & HV_FB_DELETED) {
            OV_WARN("Folder deleted during cffl-diff fid:%s", r.idtext);
            rc = ENOENT;
        } else if (fl & HV_FB_ORPHANED) {
            OV_WARN("Folder orphan-ed during cffl-diff fid:%s", r.idtext);
        } else if (fl & HV_FB_REINCARNATING) {
            OV_WARN("Folder went under reincarnation during cffl-diff fid:%s", r.idtext);
        }
        if (r.cf) {
            hv_nmlock(&f->fb_nmlock);
            f->fb_perms = r.cf->cf_version == 3 ? r.cf->cf_perms : 0;
            hv_nmunlock(&f->fb_nmlock);
        }
        char cur[HV_UUID_STRLEN + 1];
        OV_DEBUG(2, "signalling waiters of %s:%s 0x%x", r.path, r.idtext, f->fb_flags.load());
        OV_DEBUG(4, "UPDATE CLEAR %s", hv_cfs_id_tostr(&f->fb_fid, cur));
        signal_waiters(f);
    } else {
        OV_WARN("Folder not found during cffl-diff fid:%s", r.idtext);
        OV_WARN("Could not find folder with fid %s", r.idtext);
        rc = ENOENT;
    }
    if (rc != 0)
        hv_free_cffl(&r.cf);
    return rc;
}

// The folder's list from the cloud, applied to the cached folder.
int refresh_from_cloud(Refresh &r, cfs_id_t *fidp, hv_cfstat_t *stats)
{
    int action = HV_CFFL_DIFF_CONTINUE;
    int rc = hv_cffl_req_cfs(r.path, &r.fid, &r.cf, r.orphaned, &r.paths, &action);
    if (rc != 0) {
        OV_ERROR(rc, "Refresh of folder %s:%s failed", r.path, r.idtext);
        return rc;
    }
    hv_api_ctx_t *ctx = api_ctx();
    if (ctx->ctx_host_exit_tspec.tv_sec) {
        hv_prof_t &p = ctx->ctx_prof.hvp_ls.lsp_cfs_resp;
        p.pr_count++;
        p.pr_usec += ov_get_usec_elapsed(&ctx->ctx_host_exit_tspec);
    }
    if (follow_cloud_action(r, action, &rc))
        return rc;
    rc = hv_timed_diff_cffl(&r.fid, r.path, r.cf, 0, stats, r.donetxid);
    if (rc == 0 && hv_cfs_id_compare(&r.fid, &hv_localroot_fid) == 0) {
        OV_ASSERT(strcmp(r.path, "/") == 0);
        hv_fbupdate_rootfid(&r.fid, &r.cf->cf_fid);
        hv_fid_store(fidp, &r.cf->cf_fid);
    }
    return rc;
}

}  // namespace

int hv_update_cffl_sync(const char *path_in, cfs_id_t *fidp, cfs_cffl_t **cfp, hv_cfstat_t *stats)
{
    *cfp = nullptr;
    Refresh r;
    snprintf(r.path, sizeof(r.path), "%s", path_in);
    hv_fid_load(&r.fid, fidp);
    hv_cfs_id_tostr(&r.fid, r.idtext);
    if (const int rc = begin_refresh(r); rc != 0)
        return rc;
    const int rc = end_refresh(r, refresh_from_cloud(r, fidp, stats));
    *cfp = r.cf;
    hv_free_canon(&r.paths);
    return rc;
}

int hv_timed_diff_cffl(const cfs_id_t *fid, const char *path, cfs_cffl_t *cf, int single,
                       hv_cfstat_t *stats, ov_u64 donetxid)
{
    HvCfflTimer timer;
    int rc = hv_diff_cffl(fid, path, cf, single, stats, donetxid);
    timer.add(&hv_ls_prof_t::lsp_diff_cffl);
    return rc;
}

int hv_diff_cffl(const cfs_id_t *fid, const char *path, cfs_cffl_t *cf, int single,
                 hv_cfstat_t *stats, ov_u64 donetxid)
{
    char idtext[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(fid, idtext);
    auto *op = static_cast<hv_cdiff_op_t *>(ov_calloc(1, sizeof(hv_cdiff_op_t)));
    if (!op) {
        OV_ERROR(ENOMEM, "malloc() failed while diffop prepare during refresh of %s:%s", path,
                 idtext);
        return ENOMEM;
    }
    op->cdo_donetxid = donetxid;
    hv_nf_cfp_list_t *nodes = nullptr;
    int count = 0;
    int rc = hv_prepare_diffop(fid, path, cf, op, &nodes, &count, !single);
    if (rc != 0) {
        OV_ERROR(rc, "Failed to prepare CFFL diff processing for %s:%s", path, idtext);
    } else {
        hv_update_mdstats_cffl_diff(stats, op);
        if ((rc = hv_process_diff(op, nodes, count)) != 0)
            OV_ERROR(rc, "CFFL diff processing failed for %s:%s", path, idtext);
    }
    while (nodes) {
        hv_nf_cfp_list_t *n = nodes;
        nodes = n->nfl_next;
        hv_free_nfl_cfp(n);
        ov_free(n);
    }
    ov_free(op);
    return rc;
}

void hv_update_mdstats_cffl_diff(hv_cfstat_t *stats, const hv_cdiff_op_t *op)
{
    if (!stats)
        return;
    const ov_u64 sz = hv_gctx->hvt_sectsz ? hv_gctx->hvt_sectsz : hv_cffl_sectsz();
    auto up = [sz](const cfs_cffl_t *cf) -> ov_u64 {
        return cf ? (cf->cf_size + sz - 1) / sz * sz : 0;
    };
    // Unsigned wrap-around makes a shrinking list subtract.
    stats->st_cffl_size.fetch_add(up(op->cdo_new) - up(op->cdo_old));
}

void hv_get_mdstats(hv_cfstat_t *dst)
{
    if (!dst)
        return;
    dst->st_cfcount = hv_mdstat_global.st_cfcount.load();
    dst->st_nfolder = hv_mdstat_global.st_nfolder.load();
    dst->st_cffl_size = hv_mdstat_global.st_cffl_size.load();
    dst->st_nevicted = hv_mdstat_global.st_nevicted.load();
}

namespace {
void add_worker_counts(void *slot, void *arg)
{
    const auto *w = static_cast<const hv_cfstat_t *>(slot);
    auto *dst = static_cast<hv_cfstat_t *>(arg);
    dst->st_cfcount.fetch_add(w->st_cfcount.load());
    dst->st_nfolder.fetch_add(w->st_nfolder.load());
    dst->st_cffl_size.fetch_add(w->st_cffl_size.load());
}
}  // namespace

void hv_get_perthread_cfstats(hv_cfstat_t *dst)
{
    // Refresh jobs count into their worker's slot; eviction counts only in
    // the global record, so st_nevicted is not summed here.
    if (dst && hv_cffl_tpool)
        ov_tpool_visit_stats(hv_cffl_tpool, add_worker_counts, dst);
}

void hv_debug_update_cffl(ov_u32 rcode, const cfs_id_t *fid)
{
    if (rcode != HV_CFFL_DEBUG_RCODE)
        return;
    hv_fbid_t snap;
    if (!hv_getfbid_byfid(fid, &snap, 0))
        return;
    cfs_id_t id = snap.fbi_info.fbin_fid;
    cfs_cffl_t *cf = nullptr;
    (void)hv_update_cffl_sync(snap.fbi_path, &id, &cf, &hv_mdstat_global);
    // Leaves the refresh in place long enough for a test to look at the
    // store between the refresh and the pause.
    hvclock::Sleep(std::chrono::seconds(10));
    hv_free_cffl(&cf);
    if (hv_cffl_tpool)
        ov_tpool_pause(hv_cffl_tpool);
}

// The calls the upkeep makes on the folder lists (hv_upkeep.h).
const hv_upkeep_listops_t hv_cffl_upkeep_ops = {hv_update_cffl_sync, hv_materialize_cffl,
                                                hv_alloc_cffl, hv_free_cffl};
