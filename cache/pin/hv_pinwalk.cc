// Pin walks: a root walk per pinned root on "PIN_ROOT", and the folder walks
// and downloads of its subtree on "PIN_NONROOT". The root walk waits for its
// subtree through the job table and reports progress meanwhile; a folder
// walk does not wait: the table notices when its folder's subtree is done.
//
// A folder is held only while its record is written or its list read; it is
// released before children are queued and before the job table is updated.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "hv_alerts.h"
#include "hv_apictx.h"
#include "hv_cachefile.h"
#include "hv_cffl_api.h"
#include "hv_cffl_sync.h"
#include "hv_ctx.h"
#include "hv_datastat.h"
#include "hv_host.h"
#include "hv_pin.h"
#include "hvclock/hvclock.h"
#include "ov_logging_common.h"
#include "ov_sys.h"
#include "ov_utf8.h"

namespace {

struct IdText {
    char s[HV_UUID_STRLEN + 1];
    explicit IdText(const cfs_id_t *id) { hv_cfs_id_tostr(id, s); }
};

// The folder a job works on: one path per worker thread.
thread_local char t_path[HV_FB_PATHSZ];

constexpr int kWaitSecs = 60;
constexpr int kFetchTries = 6;
constexpr int kFetchRetrySecs = 2;

const char *status_name(int st)
{
    return st == HV_PIN_DL_PROGRESS ? "HV_PIN_DL_PROGRESS" : "HV_PIN_DF_PROGRESS";
}

bool deiniting() { return hv_get_opmode() == HV_OPMODE_DEINITING; }

ov_tpool_t *npool()
{
    hv_pinctx_t *c = hv_pin_ctx();
    return c ? c->pctx_npool : nullptr;
}

const hv_pincrit_t *criteria_of(const hv_pinwarg_t *pwa)
{
    const hv_pfconfig_t *pfc = hv_pin_cur_config();
    OV_ASSERT(pfc && pwa->pwa_idx < pfc->pfc_nfolder);
    return &pfc->pfc_flist[pwa->pwa_idx].pf_criteria;
}

bool in_limits(const hv_pwstat_t *stat, ov_u64 extra)
{
    return hv_pin_pwstat_in_limits(stat, extra);
}

void alert_hs(const char *text)
{
    const ov_alert_t alert = {"PRESEED_STATUS_UPDATE_HS_FAIL", 3, false};
    OV_ALERT(&alert, "%s", text);
    hv_post_alerts("PRESEED_STATUS_UPDATE_HS_FAIL", 0, "ALERT", __LINE__, __FILE_NAME__, "%s",
                   text);
}

ov_s64 now_secs()
{
    return std::chrono::duration_cast<std::chrono::seconds>(hvclock::Now().time_since_epoch())
        .count();
}

// One wait of the root walk on its entry's condition, the entry's lock held:
// until the current second plus `secs`, a signal, or (with the client's
// clock replaced, whose time moves without waking anyone) the count reaching
// zero, looked at every millisecond.
void wait_root(hv_pinhentry_t *root, int secs) NO_THREAD_SAFETY_ANALYSIS
{
    if (!hvclock::SourceInstalled()) {
        ov_timespec now;
        ov_clock_gettime(CLOCK_REALTIME, &now);
        const ov_timespec dl{now.tv_sec + secs, 0};
        ov_cv_timedwait(&root->hent_cv, &root->hent_lk, &dl);
        return;
    }
    const ov_s64 deadline = now_secs() + secs;
    const auto real_end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    while (root->hent_njobs != 0 && now_secs() < deadline &&
           std::chrono::steady_clock::now() < real_end) {
        ov_timespec dl;
        ov_clock_gettime(CLOCK_REALTIME, &dl);
        dl.tv_nsec += 1000000;
        if (dl.tv_nsec >= 1000000000) {
            dl.tv_sec++;
            dl.tv_nsec -= 1000000000;
        }
        if (ov_cv_timedwait(&root->hent_cv, &root->hent_lk, &dl) == 0)
            return;
    }
}

// Looks the folder up by id into the thread's path, reclaiming it once from
// the orphanage. Null when it is gone; `cfp` keeps a list fetched by the
// reclamation.
hv_fbuf_t *lookup(const hv_pinwarg_t *pwa, bool root, cfs_cffl_t **cfp)
{
    const IdText fid(&pwa->pwa_id);
    hv_fbuf_t *fb =
        hv_getfb_byfid(&pwa->pwa_id, 1, t_path, HV_LK_ORPHANED, __FILE_NAME__, __LINE__);
    if (!fb) {
        OV_WARN(root ? "Pinwalk of folder %s:%d aborted as it is deleted"
                     : "Pin walk of folder %s:%d aborted as it is deleted",
                fid.s, pwa->pwa_lvl);
        return nullptr;
    }
    OV_ASSERT(!(fb->fb_flags.load() & HV_FB_LOCAL));
    if (!((fb->fb_flags.load() | fb->fb_hflags) & HV_FB_ORPHANED))
        return fb;
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    OV_DEBUG(1, "Reclaiming parent folder %s:%d from orphanage.", fid.s, pwa->pwa_lvl + 1);
    cfs_cffl_t *cf = nullptr;
    if (hv_create_cffl_byfid(&pwa->pwa_id, &cf) != 0)
        OV_ERROR(0, "Caching by fid during reclamation of %s:%d failed.", fid.s, pwa->pwa_lvl);
    fb = hv_getfb_byfid(&pwa->pwa_id, 1, t_path, HV_LK_ORPHANED, __FILE_NAME__, __LINE__);
    if (fb && ((fb->fb_flags.load() | fb->fb_hflags) & HV_FB_ORPHANED)) {
        OV_ERROR(0, "Pin walk of folder at %s:%s:%d aborted it cannot be recalimed from orphanage.",
                 t_path, fid.s, pwa->pwa_lvl + 1);
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        fb = nullptr;
    }
    if (fb && cfp && !root)
        *cfp = cf;
    else
        hv_free_cffl(&cf);
    return fb;
}

enum class Child { kQueued, kDone, kStop };

// One child of the folder whose path is in the thread's buffer. kDone: not
// queued (already counted); kStop: not queued either, and no further child
// is to be taken.
Child child_step(const hv_pinwarg_t *pwa, const cfs_path_t *cfp, bool root)
{
    hv_pwstat_t *stat = pwa->pwa_stat;
    const IdText fid(&pwa->pwa_id), rid(&pwa->pwa_rootfid), cid(&cfp->mp_id);
    bool draining = false;
    if (cfp->mp_flags & HV_CFP_FILE) {
        int rej = 0;
        if (!hv_pin_check_crit(criteria_of(pwa), cfp->mp_name, cfp->mp_size, &rej)) {
            OV_DEBUG(1,
                     "During pinwalk of folder %s:%d - object %s did not meet criteria, reject "
                     "code: %d",
                     fid.s, pwa->pwa_lvl, cfp->mp_name, rej);
            hv_pws_add(stat->pws_nrej, 1);
            return Child::kDone;
        }
        if (!in_limits(stat, cfp->mp_size)) {
            hv_pin_set_postorder_aborted(pwa->pwa_htbl, &pwa->pwa_rootfid);
            if (root)
                OV_INFO("Aborting session, as preseeding limit is hit for subtree rooted at %s",
                        rid.s);
            else
                OV_INFO("Aborting session, as preseeding limit is hit for subtree %s rooted at %s",
                        fid.s, rid.s);
            // Left out by the limit, as a download that meets it is: no error.
            return Child::kStop;
        }
        if (hv_dcfs_stat(&cfp->mp_id, &cfp->mp_rev) == 0) {
            hv_pws_add(stat->pws_nhit, 1);
            hv_pws_add(stat->pws_nfile, 1);
            hv_pws_add(stat->pws_datasz, cfp->mp_size);
            return Child::kDone;
        }
        if (hv_pin_queue_job(cfp, pwa, 0, &draining) == 0)
            return Child::kQueued;
        hv_pws_add(stat->pws_nerr, 1);
        if (draining) {
            OV_ERROR(0, "Pin walk of folder %s:%s:%d aborted while queueing new job", t_path, fid.s,
                     pwa->pwa_lvl);
            return Child::kStop;
        }
        return Child::kDone;
    }

    int exp_cached = 0;
    hv_fbinfo_t info;
    if (hv_getfbinfo_byfid(&cfp->mp_id, &info, 0)) {
        hv_pws_add(stat->pws_nhit, 1);
    } else {
        const ov_size plen = strlen(t_path);
        const ov_size base = (plen == 1 && t_path[0] == '/') ? 0 : plen;
        if (base + 2 + 2 * strlen(cfp->mp_name) >= sizeof(t_path)) {
            hv_pws_add(stat->pws_nerr, 1);
            hv_pws_add(stat->pws_nfolderr, 1);
            return Child::kDone;
        }
        t_path[base] = '/';
        ov_string_tolower(t_path + base + 1, cfp->mp_name, sizeof(t_path) - base - 1);
        if (hv_pin_pool_stopping(npool())) {
            hv_pws_add(stat->pws_nerr, 1);
            hv_pws_add(stat->pws_nfolderr, 1);
            if (root)
                OV_ERROR(EINVAL, "Caching child folder %s of %s:%d aborted due to deinit", cid.s,
                         t_path, pwa->pwa_lvl + 1);
            else
                OV_ERROR(EINVAL, "Caching child folder at %s:%s:%d aborted due to deinit", t_path,
                         cid.s, pwa->pwa_lvl + 1);
            t_path[plen] = 0;
            return Child::kStop;
        }
        if (root)
            OV_DEBUG(1, "Caching child folder %s:%s:%d", t_path, cid.s, pwa->pwa_lvl + 1);
        else
            OV_DEBUG(1, "Caching child folder at %s:%s:%d", t_path, cid.s, pwa->pwa_lvl + 1);
        int rc = hv_pin_cache_folder(t_path);
        if (rc != 0 && rc != ENOENT)
            OV_ERROR(rc,
                     root ? "Caching child folder %s:%s:%d failed"
                          : "Caching child folder at %s:%s:%d failed",
                     t_path, cid.s, pwa->pwa_lvl + 1);
        t_path[plen] = 0;
        if (rc != 0) {
            hv_pws_add(stat->pws_nerr, 1);
            if (rc != ENOENT)  // a folder that vanished leaves nothing out
                hv_pws_add(stat->pws_nfolderr, 1);
            return Child::kDone;
        }
        exp_cached = 1;
    }
    if (!root)
        hv_pws_add(stat->pws_nfolder, 1);
    if (hv_pin_queue_job(cfp, pwa, exp_cached, &draining) == 0)
        return Child::kQueued;
    if (draining) {
        if (root) {
            OV_ERROR(0, "Pin walk of folder %s aborted while queueing new job", rid.s);
            hv_pws_add(stat->pws_nerr, 1);
            hv_pws_add(stat->pws_nfolderr, 1);
        } else {
            hv_pws_add(stat->pws_nerr, 1);
            hv_pws_add(stat->pws_nfolderr, 1);
            OV_ERROR(0, "Pin walk of folder %s:%s:%d aborted while queueing new job", t_path, fid.s,
                     pwa->pwa_lvl);
        }
        return Child::kStop;
    }
    hv_pws_add(stat->pws_nerr, 1);
    hv_pws_add(stat->pws_nfolderr, 1);
    return Child::kDone;
}

// Takes the children of `cf` until the non-root pool stops or a child says
// stop; the number of children taken and whether any job was queued.
int take_children(const hv_pinwarg_t *pwa, const cfs_cffl_t *cf, bool root, bool *any_queued,
                  bool *pool_stopped)
{
    int taken = 0;
    *any_queued = false;
    *pool_stopped = false;
    for (const cfs_path_t *cfp = hv_get_first_cfp(cf); cfp; cfp = hv_get_next_cfp(cf, cfp)) {
        if (!(cfp->mp_flags & (HV_CFP_DIR | HV_CFP_FILE)))
            continue;
        if (hv_pin_pool_stopping(npool())) {
            *pool_stopped = true;
            break;
        }
        taken++;
        const Child r = child_step(pwa, cfp, root);
        if (r == Child::kQueued) {
            *any_queued = true;
            continue;
        }
        hv_pin_hash_update(pwa->pwa_htbl, &pwa->pwa_id, -1, pwa->pwa_pseq, __FILE_NAME__, __LINE__);
        if (r == Child::kStop)
            break;
    }
    return taken;
}

int nchildren(const cfs_cffl_t *cf) { return (int)(cf->cf_dcount + cf->cf_fcount); }

}  // namespace

int hv_pin_fetch_cffl(hv_fbuf_t *fb, const char *path, cfs_cffl_t **cfp)
{
    ov_clock_gettime(CLOCK_REALTIME, &fb->fb_atime);
    int flags = 0;
    return hv_list_cffl_from_disk(hv_gctx->hvt_mdfs_fd, path, cfp, &flags);
}

int hv_pin_cache_folder(const char *path)
{
    for (int n = 0; n < kFetchTries; n++) {
        hv_fbinfo_t info;
        if (hv_getfbinfo_bypath(path, &info, 0))
            return 0;
        int rc = hv_cache_folder(path);
        if (rc != EAGAIN)
            return rc;
        if (n + 1 < kFetchTries)
            hvclock::Sleep(std::chrono::seconds(kFetchRetrySecs));
    }
    // Another thread has kept caching the folder all along: give up on it
    // without telling the walk to try again.
    return ETIMEDOUT;
}

int hv_pin_queue_job(const cfs_path_t *cfp, const hv_pinwarg_t *parent, int exp_cached,
                     bool *draining)
{
    *draining = false;
    auto *a = (hv_pinwarg_t *)ov_calloc(1, sizeof(hv_pinwarg_t));
    if (!a)
        return ENOMEM;
    a->pwa_id = cfp->mp_id;
    a->pwa_pfid = parent->pwa_id;
    a->pwa_rootfid = parent->pwa_rootfid;
    a->pwa_uid = parent->pwa_uid;
    a->pwa_pseq = parent->pwa_pseq;
    a->pwa_etag = parent->pwa_etag;
    a->pwa_htbl = parent->pwa_htbl;
    a->pwa_stat = parent->pwa_stat;
    a->pwa_lvl = parent->pwa_lvl + 1;
    a->pwa_misc = exp_cached;
    a->pwa_ptyp = parent->pwa_ptyp;
    a->pwa_idx = parent->pwa_idx;
    const bool file = (cfp->mp_flags & HV_CFP_FILE) != 0;
    if (file) {
        a->pwa_rev = cfp->mp_rev;
        a->pwa_efsz = cfp->mp_size;
    }
    if (hv_pin_is_postorder_aborted(parent->pwa_htbl, &parent->pwa_rootfid)) {
        *draining = true;
        ov_free(a);
        return EOVERFLOW;
    }
    ov_tpool_t *tp = npool();
    int rc = tp ? ov_queue_work(tp, nullptr, file ? hv_pin_cache_file : hv_pin_walk_nonroot, a)
                : ESHUTDOWN;
    if (rc != 0) {
        if (!tp || hv_pin_pool_stopping(tp))
            *draining = true;
        ov_free(a);
    }
    return rc;
}

int hv_pin_post_stats(const cfs_id_t *etag, const cfs_id_t *fid, char *path,
                      const hv_pwstat_t *stat, int status, bool ohs, cfs_id_t *netag, bool retry)
{
    if (!stat)
        return 0;
    const IdText id(fid);
    hv_fbuf_t *fb = hv_getfb_byfid(fid, 1, path, 0, __FILE_NAME__, __LINE__);
    if (!fb) {
        OV_WARN("Cannot post stats for folder %s:%s.", id.s, path);
        return ENOENT;
    }
    int rc = hv_pin_store_stats(fb, path, stat);
    if (rc != 0) {
        OV_ERROR(rc, "Setting xattr while pushing stats to OHS for %s failed.", path);
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        return rc;
    }
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    if (!ohs)
        return 0;
    cfs_id_t e = *etag;
    rc = hv_host.HvPinPostStats_C(&e, const_cast<hv_pwstat_t *>(stat), id.s, path, status, netag,
                                  retry);
    if (rc != 0)
        OV_ERROR(rc, "Failed to post pin folder stats to OHS for folder at %s:%s.", id.s, path);
    return rc;
}

namespace {

// What a root walk carries from its start to the release of its table.
struct RootWalk {
    explicit RootWalk(hv_pinwarg_t *args)
        : pwa(args), c(hv_pin_ctx()), sb(hv_gctx->hvt_sbctx), fid(&args->pwa_id),
          etag(&args->pwa_etag), start(now_secs()),
          prog(args->pwa_dlpseed ? HV_PIN_DL_PROGRESS : HV_PIN_DF_PROGRESS)
    {}

    hv_pinwarg_t *pwa;
    hv_pinctx_t *c;
    hv_sbctx_t *sb;
    const IdText fid, etag;
    const ov_s64 start;
    const int prog;  // the walk's own kind of progress
    cfs_cffl_t *cf = nullptr;
    hv_fbuf_t *fb = nullptr;
    hv_pinhtbl_t *tbl = nullptr;
    hv_pwstat_t *stat = nullptr;
    int status = HV_PIN_FAILED;
    bool skip_mark = false;
    int n = 0;  // the root's children
};

// Where a step of the root walk sends it: on to the next step, to the mark
// of its post-order end, to the final post of its stats, or (the engine
// shutting down) straight to the release.
enum class Next { kGoOn, kMark, kPost, kRelease };

// The root's status in the pinned-folder list says the walk runs, and the
// root's list is read; a leaf is complete at once.
Next open_root(RootWalk &w)
{
    hv_pinwarg_t *pwa = w.pwa;
    if (hv_sb_update_pflist_single(w.sb, &pwa->pwa_id, (ov_u8)w.prog) != 0) {
        OV_ERROR(0, "Pinning folder at %s:%s failed to update status on pflist to %s.", w.fid.s,
                 t_path, status_name(w.prog));
        return Next::kPost;
    }
    if (!(w.fb = lookup(pwa, true, nullptr)))
        return Next::kMark;
    if (hv_pin_fetch_cffl(w.fb, t_path, &w.cf) != 0) {
        OV_ERROR(0, "Pin walk of folder %s:%s:%d aborted as CFFL disk read failed", t_path, w.fid.s,
                 pwa->pwa_lvl);
        return Next::kMark;
    }
    w.n = nchildren(w.cf);
    if (w.n == 0) {
        OV_DEBUG(1, "Pin walk of folder %s:%s:%d ended immediately as it is a leaf node", t_path,
                 w.fid.s, pwa->pwa_lvl);
        w.status = HV_PIN_COMPLETED;
        return Next::kMark;
    }
    hv_putfb(w.fb, __FILE_NAME__, __LINE__);
    w.fb = nullptr;
    return Next::kGoOn;
}

// The job table and the stats the subtree's jobs share, the root entered
// with its children as its count.
Next make_table(RootWalk &w)
{
    hv_pinwarg_t *pwa = w.pwa;
    if (!(w.tbl = hv_pin_hash_init())) {
        OV_ERROR(ENOMEM, "1.Pinwalk of folder %s:%s:%d aborted, due to low memory", t_path, w.fid.s,
                 pwa->pwa_lvl);
        return Next::kMark;
    }
    if (!(w.stat = new (std::nothrow) hv_pwstat_t{})) {
        OV_ERROR(ENOMEM, "2.Pinwalk of folder %s:%s:%d aborted, due to low memory", t_path, w.fid.s,
                 pwa->pwa_lvl);
        return Next::kMark;
    }
    pwa->pwa_htbl = w.tbl;
    pwa->pwa_stat = w.stat;
    if (hv_pin_hash_put(w.tbl, pwa, w.n) != 0) {
        OV_ERROR(ENOMEM, "3.Pinwalk of folder %s:%s:%d aborted, due to low memory", t_path, w.fid.s,
                 pwa->pwa_lvl);
        return Next::kMark;
    }
    return Next::kGoOn;
}

// The root's children queued; those not taken leave the root's count.
Next queue_children(RootWalk &w)
{
    bool queued = false, stopped = false;
    const int taken = take_children(w.pwa, w.cf, true, &queued, &stopped);
    if (stopped && !queued) {
        w.status = HV_PIN_ABORTED;
        return Next::kMark;
    }
    if (w.n - taken > 0)
        hv_pin_hash_update(w.tbl, &w.pwa->pwa_id, -(w.n - taken), w.pwa->pwa_pseq, __FILE_NAME__,
                           __LINE__);
    return Next::kGoOn;
}

// Waits under the root entry's lock until the subtree's jobs are done,
// posting progress every interval; a shut-down, a stopping pool, the
// session's limits or a new configuration on the hybrid service drain the
// jobs instead, and say so in the status. The lock is dropped around
// everything that may block on the pool or the service.
void wait_for_subtree(RootWalk &w) NO_THREAD_SAFETY_ANALYSIS
{
    hv_pinwarg_t *pwa = w.pwa;
    hv_pinctx_t *c = w.c;
    hv_pinhentry_t *root = hv_pin_hash_get(w.tbl, &pwa->pwa_id);
    int interval = kWaitSecs;
    // The walk's own kind of progress, as the list already says.
    w.status = w.prog;
    bool held = true;
    ov_lock(&root->hent_lk);
    while (root->hent_njobs != 0) {
        if (deiniting()) {
            ov_unlock(&root->hent_lk);
            if (ov_tpool_workers(c->pctx_npool) == 0) {
                held = false;
                break;
            }
            interval = 1;
            ov_lock(&root->hent_lk);
            if (root->hent_njobs == 0)
                break;
            wait_root(root, interval);
            continue;
        }
        ov_unlock(&root->hent_lk);
        if (hv_pin_pool_stopping(c->pctx_npool)) {
            ov_lock(&root->hent_lk);
            OV_INFO("Forcibly draining out jobs of pinned subtree rooted at %s, %d jobs left",
                    w.fid.s, root->hent_njobs);
            w.status = HV_PIN_ABORTED;
            interval = 1;
            wait_root(root, interval);
            continue;
        }
        if (!in_limits(w.stat, 0)) {
            hv_pin_set_postorder_aborted(w.tbl, &pwa->pwa_id);
            ov_lock(&root->hent_lk);
            OV_INFO("Aborting session, as preseeding limit is hit for subtree rooted at %s, "
                    "forcibly draining out %d jobs.",
                    w.fid.s, root->hent_njobs);
            w.status = HV_PIN_PARTIAL;
            interval = 1;
            wait_root(root, interval);
            continue;
        }
        ov_lock(&root->hent_lk);
        cfs_id_t netag = pwa->pwa_etag;
        char ppath[HV_FB_PATHSZ];
        if (hv_pin_post_stats(&pwa->pwa_etag, &pwa->pwa_id, ppath, w.stat, w.status, pwa->pwa_ohs,
                              &netag, false) != 0) {
            char text[256];
            snprintf(text, sizeof(text),
                     "Unable to update status for folder %s in the pre-seeding session "
                     "%llu:%s on hybrid serivce",
                     w.fid.s, (unsigned long long)pwa->pwa_pseq, w.etag.s);
            alert_hs(text);
        } else if (pwa->pwa_ohs && hv_cfs_id_compare(&netag, &pwa->pwa_etag) != 0) {
            const IdText n(&netag);
            OV_INFO("Pinning session %llu:%s aborted as hybrid service is hosting new config "
                    "%s for this device",
                    (unsigned long long)pwa->pwa_pseq, w.etag.s, n.s);
            ov_unlock(&root->hent_lk);
            ov_drain_tpool(c->pctx_npool, OV_TP_DRAIN);
            ov_lock(&root->hent_lk);
            w.status = HV_PIN_ABORTED;
            continue;
        }
        wait_root(root, interval);
    }
    if (held)
        ov_unlock(&root->hent_lk);
}

// The walk's end in the log, with its stats.
void log_walk_end(RootWalk &w)
{
    hv_pinwarg_t *pwa = w.pwa;
    const hv_pwstat_t *stat = w.stat;
    // Jobs that found the pool draining ended without work and may have
    // brought the count to zero before the wait looked at the pool: the
    // walk was abandoned all the same.
    if (w.status == w.prog && hv_pin_pool_stopping(w.c->pctx_npool))
        w.status = HV_PIN_ABORTED;
    const ov_s64 end = now_secs();
    OV_INFO("Drained all the jobs of pinned subtree rooted at %s", w.fid.s);
    OV_INFO("Pinning session %llu:%s on folder rooted at %s %s", (unsigned long long)pwa->pwa_pseq,
            w.etag.s, w.fid.s, w.status == HV_PIN_ABORTED ? "aborted." : "completed.");
    OV_INFO("HOVREL Pinning Stats: etag %s, path %s, fid %s, nfolder %llu, nfile %llu, datasz "
            "%llu bytes, nerror %llu, fdatasz %llu bytes, metadata %llu bytes, ncachehit "
            "%llu, skipped %llu, totaltime %lld seconds",
            w.etag.s, t_path, w.fid.s, (unsigned long long)hv_pws_get(stat->pws_nfolder),
            (unsigned long long)hv_pws_get(stat->pws_nfile),
            (unsigned long long)hv_pws_get(stat->pws_datasz),
            (unsigned long long)hv_pws_get(stat->pws_nerr),
            (unsigned long long)hv_pws_get(stat->pws_fdatasz),
            (unsigned long long)hv_pws_get(stat->pws_mdatasz),
            (unsigned long long)hv_pws_get(stat->pws_nhit),
            (unsigned long long)hv_pws_get(stat->pws_npof), (long long)(end - w.start));
}

// The walk's final status from its stats, once the table's entries are
// gone. An aborted walk marks no end of its post-order.
Next settle_status(RootWalk &w)
{
    hv_pinhtbl_t *tbl = w.tbl;
    const hv_pwstat_t *stat = w.stat;
    const bool aborted_mark = hv_pin_is_postorder_aborted(tbl, &w.pwa->pwa_id);
    if (aborted_mark)
        w.status = HV_PIN_PARTIAL;
    for (ov_u32 i = 0; i < tbl->htbl_nbkt; i++)
        if (tbl->htbl_bkt[i].hbkt_head.load() != nullptr) {
            hv_pin_hash_deinit_bkt_entries(&tbl->htbl_bkt[i]);
            tbl->htbl_nfree.fetch_add(1);
        }
    if (deiniting())
        return Next::kRelease;
    if (w.status == HV_PIN_ABORTED) {
        w.skip_mark = true;
    } else if (w.status != HV_PIN_PARTIAL) {
        // A failed folder leaves its whole subtree uncached, as a failed
        // file leaves itself: a walk that cached something besides is
        // partial, so that it runs again while the etag stays the same.
        const ov_u64 nerr = hv_pws_get(stat->pws_nerr), nfile = hv_pws_get(stat->pws_nfile),
                     mdsz = hv_pws_get(stat->pws_mdatasz);
        if (nerr > 0 && nfile == 0 && mdsz == 0)
            w.status = HV_PIN_FAILED;
        else if (hv_pws_get(stat->pws_nfolderr) > 0 || hv_pws_get(stat->pws_fnfile) > 0)
            w.status = HV_PIN_PARTIAL;
        else
            w.status = HV_PIN_COMPLETED;
    }
    return Next::kMark;
}

// The walk itself, from the root's list through the wait for its subtree
// to its final status.
Next walk_subtree(RootWalk &w)
{
    Next next = open_root(w);
    if (next == Next::kGoOn)
        next = make_table(w);
    if (next == Next::kGoOn)
        next = queue_children(w);
    if (next != Next::kGoOn)
        return next;
    wait_for_subtree(w);
    log_walk_end(w);
    return settle_status(w);
}

// The end of the post-order marked on the root (unless the walk was
// aborted), then its status in the pinned-folder list; no status without
// the mark.
void mark_end(RootWalk &w)
{
    hv_pinwarg_t *pwa = w.pwa;
    if (!w.skip_mark) {
        if (!w.fb)
            w.fb = hv_getfb_byfid(&pwa->pwa_id, 1, t_path, 0, __FILE_NAME__, __LINE__);
        if (!w.fb) {
            OV_WARN("Pin walk of folder %s:%s cannot mark end of post-order", w.fid.s, t_path);
            return;
        }
        if (hv_pin_mark_end_postorder(w.fb, t_path, pwa->pwa_pseq, w.stat) != 0)
            return;
    }
    if (hv_sb_update_pflist_single(w.sb, &pwa->pwa_id, (ov_u8)w.status) != 0)
        OV_ERROR(0, "Pinning folder at %s:%s failed to update status on pflist to %s.", w.fid.s,
                 t_path, w.status == HV_PIN_ABORTED ? "aborted." : "completed.");
}

// The final stats posted, retried by the session when the post fails.
void post_final_stats(RootWalk &w)
{
    hv_pinwarg_t *pwa = w.pwa;
    if (w.fb) {
        hv_putfb(w.fb, __FILE_NAME__, __LINE__);
        w.fb = nullptr;
    }
    if (!deiniting() && w.stat) {
        cfs_id_t netag = pwa->pwa_etag;
        char ppath[HV_FB_PATHSZ];
        if (hv_pin_post_stats(&pwa->pwa_etag, &pwa->pwa_id, ppath, w.stat, w.status, pwa->pwa_ohs,
                              &netag, true) != 0)
            hv_pctx_set_flags(1);
    }
}

// Everything the walk held goes, and the session learns the walk ended.
void release_walk(RootWalk &w)
{
    if (w.fb)
        hv_putfb(w.fb, __FILE_NAME__, __LINE__);
    if (w.c)
        hv_pin_root_walk_ended(w.c);
    hv_free_cffl(&w.cf);
    hv_pin_hash_deinit(w.tbl);
    delete w.stat;
    ov_free(w.pwa);
}

}  // namespace

void hv_pin_walk_root(void *args, void * /*stats*/, void * /*priv*/)
{
    RootWalk w(static_cast<hv_pinwarg_t *>(args));
    OV_INFO("Pinning session %llu:%s on folder rooted at %s:%d started",
            (unsigned long long)w.pwa->pwa_pseq, w.etag.s, w.fid.s, w.pwa->pwa_lvl);
    t_path[0] = 0;
    const Next next = walk_subtree(w);
    if (next == Next::kMark)
        mark_end(w);
    if (next != Next::kRelease)
        post_final_stats(w);
    release_walk(w);
}

void hv_pin_walk_nonroot(void *args, void * /*stats*/, void * /*priv*/)
{
    auto *pwa = static_cast<hv_pinwarg_t *>(args);
    hv_pwstat_t *stat = pwa->pwa_stat;
    const IdText fid(&pwa->pwa_id);
    OV_INFO("%s:%s:%d", "hv_pin_walk_nonroot", fid.s, pwa->pwa_lvl);
    cfs_cffl_t *cf = nullptr;
    hv_fbuf_t *fb = nullptr;
    t_path[0] = 0;

    if (hv_pin_pool_stopping(npool())) {
        OV_DEBUG(1, "Pin walk of %s:%d aborted", fid.s, pwa->pwa_lvl);
        goto out;
    }
    if (hv_pin_is_postorder_aborted(pwa->pwa_htbl, &pwa->pwa_rootfid))
        goto out;
    if (!(fb = lookup(pwa, false, &cf)))
        goto out;
    {
        int err = 0;
        const ov_u64 pseq = hv_sb_get_pseq(hv_gctx->hvt_sbctx, &err);
        if (err != 0) {
            OV_ERROR(err, "Pin walk of folder at %s:%s:%d aborted as super-block read failed",
                     t_path, fid.s, pwa->pwa_lvl);
            goto out;
        }
        pwa->pwa_pseq = pseq;
        hv_pinxattr_t *old = fb->fb_pinxattr;
        if (old && old->pin_pseq > 2 && old->pin_pseq == pseq && old->pin_end.vt_ts.tv_sec > 0) {
            hv_pws_add(stat->pws_npof, 1);
            OV_INFO("Skipping the population of folder at %s:%s:%d as its pseq is current", t_path,
                    fid.s, pwa->pwa_lvl);
            goto out;
        }
        hv_pinxattr_t *rec = old ? old : hv_pin_alloc_xattr(false);
        if (!rec) {
            OV_ERROR(ENOMEM, "Pinning folder at %s:%s:%d encountered memory allocation failure",
                     t_path, fid.s, pwa->pwa_lvl);
            goto out;
        }
        if (hv_pin_mark_begin_postorder(fb, rec, t_path, pwa->pwa_uid, pseq, pwa->pwa_ptyp,
                                        HV_PIN_MAGIC_INNO) != 0) {
            if (rec != old)
                hv_pin_free_xattr(rec);
            hv_pws_add(stat->pws_nerr, 1);
            hv_pws_add(stat->pws_nfolderr, 1);
            OV_ERROR(0, "Pinning folder at %s:%s:%d failed to mark begin of post-order traveral",
                     t_path, fid.s, pwa->pwa_lvl);
            goto out;
        }
        if (!cf && hv_pin_fetch_cffl(fb, t_path, &cf) != 0) {
            hv_pws_add(stat->pws_nerr, 1);
            hv_pws_add(stat->pws_nfolderr, 1);
            OV_ERROR(0, "Pin walk of folder at %s:%s:%d aborted as CFFL disk read failed", t_path,
                     fid.s, pwa->pwa_lvl);
            goto out;
        }
        if (pwa->pwa_misc) {
            const ov_u64 ss = hv_gctx->hvt_sectsz ? hv_gctx->hvt_sectsz : 4096;
            hv_pws_add(stat->pws_mdatasz, (cf->cf_size + ss - 1) / ss * ss);
        }
        const int n = nchildren(cf);
        if (n == 0) {
            OV_DEBUG(1, "Pin walk of folder %s:%s:%d ended immediately as it is a leaf node",
                     t_path, fid.s, pwa->pwa_lvl);
            int rc = hv_pin_mark_end_postorder(fb, t_path, pseq, nullptr);
            if (rc == ENOENT) {
                OV_WARN("Pin walk of folder %s:%s:%d cannot mark end of post-order", t_path, fid.s,
                        pwa->pwa_lvl);
            } else if (rc != 0) {
                OV_ERROR(rc,
                         "Pinning folder at %s:%s:%d failed to mark end of post-order traversal",
                         t_path, fid.s, pwa->pwa_lvl);
                hv_pws_add(stat->pws_nerr, 1);
            }
            goto out;
        }
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        fb = nullptr;
        if (hv_pin_hash_put(pwa->pwa_htbl, pwa, n) != 0) {
            OV_ERROR(ENOMEM, "Pinwalk of folder %s:%s:%d aborted, due to low memory", t_path, fid.s,
                     pwa->pwa_lvl);
            goto out;
        }
        bool queued = false, stopped = false;
        const int taken = take_children(pwa, cf, false, &queued, &stopped);
        if (n - taken > 0)
            hv_pin_hash_update(pwa->pwa_htbl, &pwa->pwa_id, -(n - taken), pwa->pwa_pseq,
                               __FILE_NAME__, __LINE__);
        hv_free_cffl(&cf);
        ov_free(pwa);
        return;
    }

out:
    if (fb)
        hv_putfb(fb, __FILE_NAME__, __LINE__);
    hv_pin_hash_update(pwa->pwa_htbl, &pwa->pwa_pfid, -1, pwa->pwa_pseq, __FILE_NAME__, __LINE__);
    hv_free_cffl(&cf);
    ov_free(pwa);
}

void hv_pin_cache_file(void *args, void * /*stats*/, void * /*priv*/)
{
    auto *pwa = static_cast<hv_pinwarg_t *>(args);
    hv_pwstat_t *stat = pwa->pwa_stat;
    const IdText gid(&pwa->pwa_id), pid(&pwa->pwa_pfid), etag(&pwa->pwa_etag);
    char *stage = nullptr;
    ov_u64 size = pwa->pwa_efsz;
    bool cached = false, failed = false;
    OV_DEBUG(1, "%s:%s:%d", "hv_pin_cache_file", gid.s, pwa->pwa_lvl);

    if (hv_pin_pool_stopping(npool())) {
        OV_DEBUG(1, "Downloading of file %s as part of pinning folder at %s aborted", gid.s, pid.s);
    } else if (hv_pin_is_postorder_aborted(pwa->pwa_htbl, &pwa->pwa_rootfid)) {
        // the limit was hit elsewhere in the subtree
    } else if (!in_limits(stat, pwa->pwa_efsz)) {
        OV_INFO("Not caching the file %s as we have reached the preseeding limit for %llu:%s, "
                "level %d",
                gid.s, (unsigned long long)pwa->pwa_pseq, etag.s, pwa->pwa_lvl);
        hv_pin_set_postorder_aborted(pwa->pwa_htbl, &pwa->pwa_rootfid);
    } else if (hv_dcfs_stat(&pwa->pwa_id, &pwa->pwa_rev) == 0) {
        hv_pws_add(stat->pws_nhit, 1);
        cached = true;
    } else {
        ov_u64 dlsize = 0;
        int rc = hv_host.HvPinDownloadFileCFS_C(hv_api_gctx, &pwa->pwa_id, &pwa->pwa_rev, &stage,
                                                &dlsize);
        if (rc == ENOENT) {
            OV_ERROR(rc, "Failed to download file %s as part of pinning folder at %s", gid.s,
                     pid.s);
            hv_pws_add(stat->pws_nerr, 1);
        } else if (rc != 0) {
            OV_ERROR(rc, "Failed to cache file %s as part of pinning folder at %s", gid.s, pid.s);
            failed = true;
        } else if (!in_limits(stat, dlsize)) {
            hv_pin_set_postorder_aborted(pwa->pwa_htbl, &pwa->pwa_rootfid);
            (void)hv_dcfs_cache_file(&pwa->pwa_id, &pwa->pwa_rev, stage);
        } else if ((rc = hv_dcfs_cache_file(&pwa->pwa_id, &pwa->pwa_rev, stage)) != 0) {
            OV_ERROR(rc, "Moving downloaded file %s to DCFS failed as part of pinning folder at %s",
                     gid.s, pid.s);
            failed = true;
        } else {
            size = dlsize;
            cached = true;
        }
    }
    if (cached) {
        hv_pws_add(stat->pws_nfile, 1);
        hv_pws_add(stat->pws_datasz, size);
    } else if (failed) {
        hv_pws_add(stat->pws_nerr, 1);
        hv_pws_add(stat->pws_fnfile, 1);
        hv_pws_add(stat->pws_fdatasz, pwa->pwa_efsz);
    }
    hv_pin_hash_update(pwa->pwa_htbl, &pwa->pwa_pfid, -1, pwa->pwa_pseq, __FILE_NAME__, __LINE__);
    ov_free_safe(stage);
    ov_free(pwa);
}
