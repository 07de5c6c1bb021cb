// The scheduler: the folder cache's background sweeper. Every
// hv_deep_sweep_gap seconds it flushes both journals and walks every folder
// buffer by name bucket, queueing refreshes of folders in use whose list is
// old, and, once per eviction check interval, evictions of folders nobody
// has used for the eviction age. Waking or resuming its pool starts the next
// iteration at once.
#include <atomic>
#include <cerrno>
#include <cstring>

#include "hv_ctx.h"
#include "hv_jcfg.h"
#include "hv_mjournal.h"
#include "hv_pools.h"
#include "hv_tunables.h"
#include "hv_upkeep.h"
#include "ov_logging_common.h"

ov_u32 hv_deep_sweep_gap = 90;

namespace {

constexpr ov_u32 kStopping = OV_TP_ABORT | OV_TP_STOP | OV_TP_DRAIN;

bool never_swept(hv_fbuf_t *fb)
{
    const ov_u32 own = fb->fb_flags.load();
    const ov_u32 all = own | fb->fb_hflags;
    return (own & HV_FB_LOCAL) || (all & HV_FB_NEVER_CLOUD) ||
           (hv_gctx && (fb == hv_gctx->hvt_lf_fb || fb == hv_gctx->hvt_orphan_fb ||
                        fb == hv_gctx->hvt_purge_fb)) ||
           (all & (HV_FB_DELETED | HV_FB_PSEUDO)) || (own & HV_FB_NEVER_REFRESH);
}

// Both journals are flushed through the log runtime, which also takes the
// engine read-only or offline when a flush fails. A command-line engine (and
// the upkeep tests) has no journals: nothing to flush then.
void flush_logs(void)
{
    if (!hv_gctx)
        return;
    if (hv_gctx->hvt_logs[HV_JOURNAL_ULOG]) {
        OV_DEBUG(1, "Flushing ulog");
        (void)hv_mjournal().mj_ulog_idflush(0);
    }
    if (hv_gctx->hvt_logs[HV_JOURNAL_CLOG]) {
        OV_DEBUG(1, "Flushing clog");
        (void)hv_mjournal().mj_clog_idflush(0, 1, nullptr);
    }
}

}  // namespace

void hv_refresh_fbufs_bkt(hv_path_bkt_t *pbkt, int check_eviction, int *scountp,
                          int *icountp) NO_THREAD_SAFETY_ANALYSIS
{
    int scount = 0, icount = 0;
    hv_fbuf_t *head = hv_fbkt_node(pbkt);
    for (hv_fbuf_t *fb = head->hv_pnext; fb != head; fb = fb->hv_pnext) {
        ov_lock(&fb->fb_lock);
        fb->fb_hflags = hv_get_hidden_flags(fb);
        const ov_u32 own = fb->fb_flags.load();
        char a[HV_UUID_STRLEN + 1];
        if (never_swept(fb)) {
            OV_DEBUG(1, "Skipping orphanage/purgatory/local/pseudo-folders/ for CFFL refresh");
        } else if (((own | fb->fb_hflags) & HV_FB_ORPHANED) && !hv_fb_has_mimo(fb)) {
            // An orphan nobody changes waits for the orphanage pass.
        } else {
            const ov_s64 now = hv_upkeep_now();
            bool queued_evict = false;
            if (check_eviction && hv_get_opmode() != HV_OPMODE_RDONLY) {
                hv_ev_delay_info_t d;
                hv_get_ev_delays(&d);
                const ov_u64 released = hv_upkeep_clog_odyrid();
                if (hv_fb_evictable(fb, (ov_u64)now, d.hve_time_delta, released)) {
                    OV_INFO("Scheduled eviction for %s:%s:%llu:%llu:%llu", fb->fb_path,
                            hv_cfs_id_tostr(&fb->fb_fid, a), (unsigned long long)fb->fb_cdtxid,
                            (unsigned long long)fb->fb_sddtxid, (unsigned long long)released);
                    hv_que_fbuf_eviction(fb);
                    icount++;
                    queued_evict = true;
                }
            }
            if (!queued_evict) {
                const bool in_use = hv_fb_has_mimo(fb) ||
                                    now - fb->fb_atime.tv_sec <= (ov_s64)hv_deep_sweep_threshold;
                const ov_s64 age = now - fb->fb_rtime.tv_sec;
                if (in_use && (age > (ov_s64)hv_deep_sweep_threshold ||
                               ((own & HV_FB_DELAYED_REFRESH) && age > HV_DELAYED_REFRESH_AGE))) {
                    OV_DEBUG(1, "Scheduled refresh of %s:%s", fb->fb_path,
                             hv_cfs_id_tostr(&fb->fb_fid, a));
                    fb->fb_flags =
                        (fb->fb_flags.load() & ~HV_FB_DELAYED_REFRESH) | HV_FB_SCHED_REFRESH;
                    hv_que_refresh_byfbuf(fb);
                    scount++;
                }
            }
        }
        fb->fb_hflags = 0;
        ov_unlock(&fb->fb_lock);
    }
    *scountp = scount;
    *icountp = icount;
}

namespace {

// One iteration; `last_evict` is the wall-clock second of the last
// eviction check.
void sched_iteration(ov_tpool_t *tp, ov_s64 *last_evict)
{
    hv_mjournal().mj_display_stats();
    flush_logs();
    hv_mjournal().mj_display_stats();
    OV_DEBUG(0, "Scanning for stale or idle folders %d:%d:%d", (int)ov_tpool_workers(tp),
             (int)ov_tpool_idle_workers(tp), (int)ov_tpool_queued(tp));
    const ov_s64 now = hv_upkeep_now();
    hv_ev_delay_info_t d;
    hv_get_ev_delays(&d);
    int check_eviction = 0;
    if ((ov_u64)(now - *last_evict) >= d.hve_check_interval) {
        check_eviction = 1;
        *last_evict = now;
    }
    OV_DEBUG(0, "Refreshing buckets, check_eviction: %d iteration: %llu", check_eviction,
             (unsigned long long)hv_gctx->hvt_si);
    int stotal = 0, itotal = 0;
    for (ov_u64 i = 0; i < HV_FB_NBUCKETS; i++) {
        hv_path_bkt_t *b = &hv_phash[i];
        int s = 0, c = 0;
        ov_rwlock_shared(&b->hv_rwlock);
        hv_refresh_fbufs_bkt(b, check_eviction, &s, &c);
        ov_rwunlock(&b->hv_rwlock);
        stotal += s;
        itotal += c;
    }
    OV_DEBUG(0, "Scheduler iteration: %llu - %d stale, %d idle folders found.",
             (unsigned long long)hv_gctx->hvt_si, stotal, itotal);
    // Readers elsewhere (statistics) take it without a lock.
    std::atomic_ref<ov_u64>(hv_gctx->hvt_si).fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void hv_scheduler(void * /*arg*/, void * /*stats*/, void * /*priv*/) NO_THREAD_SAFETY_ANALYSIS
{
    ov_tpool_t *tp = hv_sched_tpool;
    ov_s64 last_evict = 0;
    OV_INFO("Scheduler Started");
    for (;;) {
        if (ov_tpool_lock(tp) != 0)
            return;
        ov_u32 f = ov_tpool_flags_locked(tp);
        if (f & kStopping) {
            ov_tpool_unlock(tp);
            OV_INFO("Exiting Scheduler.");
            return;
        }
        if (f & OV_TP_PAUSED) {
            OV_INFO("Scheduler paused.");
            ov_timespec dl = {(time_t)(hv_upkeep_now() + hv_deep_sweep_gap), 0};
            (void)ov_tpool_wait_locked(tp, &dl);
            ov_tpool_unlock(tp);
            continue;
        }
        ov_tpool_unlock(tp);
        sched_iteration(tp, &last_evict);
        if (ov_tpool_lock(tp) != 0)
            return;
        if (ov_tpool_flags_locked(tp) & kStopping) {
            ov_tpool_unlock(tp);
            OV_INFO("Exiting Scheduler.");
            return;
        }
        ov_timespec dl = {(time_t)(hv_upkeep_now() + hv_deep_sweep_gap), 0};
        (void)ov_tpool_wait_locked(tp, &dl);
        ov_tpool_unlock(tp);
    }
}
