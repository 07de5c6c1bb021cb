// Stale folders and the refresh queue.
//
// A folder is stale when the seconds of its fb_rtime are 0; the refresh job
// then asks the cloud for its list. Flag 0x1 (refresh queued) keeps a folder
// from being queued twice; it is set here and cleared by the update when it
// ends, by the re-queue of a job that met a paused pool, and when the pool
// refuses the job (otherwise the folder would never be refreshed again in
// this run).
#include <cerrno>
#include <cstring>

#include "hv_ctx.h"
#include "hv_fbmimo.h"
#include "hv_mjournal.h"
#include "hv_pools.h"
#include "hv_upkeep.h"
#include "ov_logging_common.h"

namespace {

bool is_special(const hv_fbuf_t *fb)
{
    return hv_gctx && (fb == hv_gctx->hvt_lf_fb || fb == hv_gctx->hvt_orphan_fb ||
                       fb == hv_gctx->hvt_purge_fb);
}

}  // namespace

ov_s64 hv_upkeep_now(void)
{
    ov_timespec ts;
    ov_clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

ov_u64 hv_upkeep_ulog_ytxid(void)
{
    hv_journal_t *j = hv_gctx ? hv_gctx->hvt_logs[0] : nullptr;
    ov_u64 yjid = 0;
    if (j)
        hv_mjournal().mj_get_ytxids(j, &yjid, nullptr);
    return yjid;
}

ov_u64 hv_upkeep_clog_oyrid(void)
{
    hv_journal_t *j = hv_gctx ? hv_gctx->hvt_logs[1] : nullptr;
    return j ? hv_mjournal().mj_get_oyrid(j) : ~0ULL;
}

ov_u64 hv_upkeep_clog_odyrid(void)
{
    hv_journal_t *j = hv_gctx ? hv_gctx->hvt_logs[1] : nullptr;
    return j ? hv_mjournal().mj_get_odyrid(j) : ~0ULL;
}

bool hv_fb_is_refreshable(hv_fbuf_t *fb)
{
    const ov_u32 own = fb->fb_flags.load();
    const ov_u32 all = own | fb->fb_hflags;
    if (own & HV_FB_LOCAL)
        return false;
    if (all & HV_FB_NEVER_CLOUD)
        return false;
    if (is_special(fb))
        return false;
    if (all & (HV_FB_DELETED | HV_FB_PSEUDO))
        return false;
    return !(own & HV_FB_NEVER_REFRESH);
}

void hv_fbuf_mark_stale(hv_fbuf_t *fb)
{
    if (!hv_fb_is_refreshable(fb))
        return;
    hv_nmlock(&fb->fb_nmlock);
    fb->fb_rtime.tv_sec = 0;
    hv_nmunlock(&fb->fb_nmlock);
    hv_que_refresh_byfbuf(fb);
}

void hv_que_refresh_byfbuf(hv_fbuf_t *fb)
{
    char fidstr[HV_UUID_STRLEN + 1];
    const ov_u32 own = fb->fb_flags.load();
    if (!hv_fb_is_refreshable(fb)) {
        OV_WARN("Attempt to queue un-refreshable folder for refresh %s:0x%x",
                hv_cfs_id_tostr(&fb->fb_fid, fidstr), own | fb->fb_hflags);
        return;
    }
    if (own & (HV_FB_REFRESH_QUEUED | HV_FB_REFRESHING)) {
        OV_DEBUG(0, "%s:%s already being updated flag 0x%x", hv_cfs_id_tostr(&fb->fb_fid, fidstr),
                 fb->fb_path, own);
        // A running refresh may have listed the folder before what asks for
        // this one happened (a push finishing during it): its end queues one
        // more. A refresh only queued has not listed yet and sees it.
        if (own & HV_FB_REFRESHING)
            fb->fb_flags |= HV_FB_REFRESH_AGAIN;
        return;
    }
    if (own & HV_FB_EVICT_QUEUED)
        return;
    fb->fb_flags |= HV_FB_REFRESH_QUEUED;
    auto *arg = static_cast<cfs_id_t *>(ov_malloc(sizeof(cfs_id_t)));
    int rc = ENOMEM;
    if (arg) {
        *arg = fb->fb_fid;
        // Once the shut-down began the refresh pool is stopped, not drained:
        // a job queued now would be dropped with its argument.
        rc = hv_cffl_tpool && hv_get_opmode() != HV_OPMODE_DEINITING
                 ? ov_queue_work(hv_cffl_tpool, nullptr, hv_refresh_cffl, arg)
                 : ESHUTDOWN;
    }
    if (rc != 0) {
        // A refused job must not leave the folder marked as queued: no later
        // refresh of it could be queued in this run.
        ov_free(arg);
        fb->fb_flags &= ~HV_FB_REFRESH_QUEUED;
        OV_DEBUG(0, "Refresh of %s:%s not queued: %d", hv_cfs_id_tostr(&fb->fb_fid, fidstr),
                 fb->fb_path, rc);
    }
}

void hv_fbuf_end_refresh(hv_fbuf_t *fb)
{
    const ov_u32 was =
        fb->fb_flags.fetch_and(~(HV_FB_REFRESH_QUEUED | HV_FB_REFRESHING | HV_FB_REFRESH_AGAIN));
    // The folder may have become one never refreshed meanwhile: nothing is
    // owed to it then.
    if ((was & HV_FB_REFRESH_AGAIN) && hv_fb_is_refreshable(fb))
        hv_que_refresh_byfbuf(fb);
}

void hv_fbuf_mark_delref_stale(hv_fbuf_t *fb, hv_mimo_t *m)
{
    const ov_s64 now = hv_upkeep_now();
    hv_journal_t *clog = hv_gctx ? hv_gctx->hvt_logs[1] : nullptr;
    if ((clog && hv_mjournal().mj_is_almost_full(clog, 0)) ||
        !hv_meta_mimo().mm_find_next_difftxid(fb, m) ||
        now - fb->fb_rtime.tv_sec > HV_DELAYED_REFRESH_AGE) {
        hv_fbuf_mark_stale(fb);
        fb->fb_flags &= ~HV_FB_DELAYED_REFRESH;
        return;
    }
    char fidstr[HV_UUID_STRLEN + 1];
    OV_DEBUG(0, "fbuf %s:%s delayed refresh for %llu", fb->fb_path,
             hv_cfs_id_tostr(&fb->fb_fid, fidstr), (unsigned long long)m->m_utxid);
    fb->fb_flags |= HV_FB_DELAYED_REFRESH;
}

void hv_mark_ancestors_stale(const cfs_id_t *fid)
{
    const int flags = HV_LK_DELETED | HV_LK_ORPHANED;
    hv_fbuf_t *fb = hv_getfb_byfid(fid, 1, nullptr, flags, __FILE__, __LINE__);
    if (!fb)
        return;
    // Each parent's id is read under its name lock: an id change of the
    // parent writes it under that lock, not under the child's.
    cfs_id_t next;
    bool up = hv_getfb_parent(fb, &next, nullptr);
    hv_putfb(fb, __FILE__, __LINE__);
    while (up) {
        if (!(fb = hv_getfb_byfid(&next, 1, nullptr, flags, __FILE__, __LINE__)))
            return;
        hv_fbuf_mark_stale(fb);
        up = hv_getfb_parent(fb, &next, nullptr);
        hv_putfb(fb, __FILE__, __LINE__);
    }
}

void hv_refresh_cffl(void *arg, void *stats, void * /*priv*/)
{
    cfs_id_t fid = *static_cast<cfs_id_t *>(arg);
    ov_free(arg);
    char fidstr[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(&fid, fidstr);
    static thread_local char path[HV_FB_PATHSZ];
    path[0] = '\0';
    hv_fbuf_t *fb =
        hv_getfb_byfid(&fid, 1, path, HV_LK_DELETED | HV_LK_ORPHANED, __FILE__, __LINE__);
    if (!fb || ((fb->fb_flags.load() | fb->fb_hflags) & HV_FB_DELETED)) {
        OV_INFO("fid %s:%s deleted while in refresh queue", fidstr, fb ? path : "");
        if (fb)
            hv_putfb(fb, __FILE__, __LINE__);
        return;
    }
    if (!(fb->fb_flags.load() & HV_FB_REFRESH_QUEUED)) {
        hv_putfb(fb, __FILE__, __LINE__);
        return;
    }
    if (hv_cffl_tpool && ov_tpool_is_paused(hv_cffl_tpool)) {
        OV_DEBUG(0, "Re-queueing fbuf for %s as thread pool is paused", path);
        fb->fb_flags &= ~HV_FB_REFRESH_QUEUED;
        hv_que_refresh_byfbuf(fb);
        hv_putfb(fb, __FILE__, __LINE__);
        return;
    }
    OV_DEBUG(0, "[%p] Refreshing %s:%s at %llu, previous: %llu", (void *)pthread_self(), fidstr,
             path, (unsigned long long)fb->fb_cdonetxid, (unsigned long long)fb->fb_reftxid);
    hv_putfb(fb, __FILE__, __LINE__);
    auto *st = static_cast<hv_cfstat_t *>(stats);
    cfs_cffl_t *cf = nullptr;
    const hv_upkeep_listops_t &lists = hv_upkeep_lists();
    (void)lists.ul_update_sync(path, &fid, &cf, st ? st : &hv_mdstat_global);
    lists.ul_free(&cf);
    if (st)
        st->st_cfcount.fetch_add(1);
}
