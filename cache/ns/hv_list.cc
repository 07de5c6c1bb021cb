// Listing a folder by path or by id. The answer is the folder's cached list
// with its pending changes laid over it; the folder's refresh age decides
// whether it is served at once, served and refreshed in the background, or
// refreshed first. A refresh that fails never fails a listing: the stale
// content is served.
#include <cstring>

#include "hv_cffl_int.h"
#include "hv_ctx.h"
#include "hv_mimo.h"
#include "hv_nsapi.h"
#include "hv_stat.h"
#include "hv_upkeep.h"
#include "ov_logging_common.h"

namespace {

typedef char idtext_t[HV_UUID_STRLEN + 1];

// Shared by hv_fbuf2list, hv_api_list and hv_api_list_fid on one thread and overwritten by each of
// them, so a pointer to it must not be kept across a call to another.
thread_local char t_path[HV_FB_PATHSZ];
thread_local char t_statpath[HV_FB_PATHSZ];  // the lookup's writable copy

ov_u32 all_flags(hv_fbuf_t *fb) { return fb->fb_flags.load() | fb->fb_hflags; }

bool not_refreshable(hv_fbuf_t *fb) { return all_flags(fb) & HV_FB_NEVER_CLOUD; }

bool is_lf(const hv_fbuf_t *fb) { return fb == hv_gctx->hvt_lf_fb; }

ov_s64 now_sec()
{
    ov_timespec t{};
    ov_clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec;
}

// Seconds since the last refresh, in 32 bits as the periods are.
ov_u32 staleness(hv_fbuf_t *fb, ov_s64 now) { return (ov_u32)(now - fb->fb_rtime.tv_sec); }

void note_cached(bool cached)
{
    if (hv_api_ctx_t *c = hv_api_gctx)
        c->ctx_prof.hvp_ls.lsp_cached = cached ? 1 : 0;
}

void put(hv_fbuf_t *fb) { hv_putfb(fb, __FILE_NAME__, __LINE__); }

// The list the folder's listing starts from: the file alone for a folder the
// cloud never lists and for lost+found, the pending changes alone for a
// local-only folder, else the file with the pending changes over it.
int build_list(hv_fbuf_t *fb, const char *path, cfs_cffl_t **cfp, int *cflags, int tmpfiles)
{
    *cfp = nullptr;
    if (not_refreshable(fb) || is_lf(fb))
        return hv_list_cffl_from_disk(hv_gctx->hvt_mdfs_fd, path, cfp, cflags);
    // *cfp is still null here, which makes hv_apply_mimo start from an empty list that it
    // allocates itself.
    if (fb->fb_flags.load() & HV_FB_LOCAL)
        return hv_apply_mimo(fb, cfp, tmpfiles);
    // Room for the records the pending changes add: the overlay then
    // extends the list in place instead of copying it.
    ov_u64 room = 0;
    hv_mimo_t *ih = hv_mimohd_node(&fb->fb_mvin);
    // Counts superseded and temporary move-ins too, which hv_apply_mimo may leave out, so the room
    // is an upper bound on what it appends.
    for (hv_mimo_t *m = ih->m_ftnext; m != ih; m = m->m_ftnext)
        room += m->m_cfp->mp_reclen;
    int rc = hv_get_cffl_from_disk_room(hv_gctx->hvt_mdfs_fd, path, cfp, HV_CFFL_FILE, room);
    if (rc != 0) {
        OV_ERROR(rc, "Could not read cffl from disk for %s", path);
        return rc;
    }
    *cflags |= HV_CFLAGS_FROM_DISK;
    return hv_apply_mimo(fb, cfp, tmpfiles);
}

const char *last_comp(const char *path)
{
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

void copy_cfp(cfs_path_t *dst, const cfs_path_t *src)
{
    ov_size n = src->mp_reclen;
    // A record length outside the range from the fixed part to the whole struct is not used as a
    // copy size; the struct's size takes its place.
    if (n < HV_CFP_FIXED || n > sizeof(*dst))
        n = sizeof(*dst);
    memset(dst, 0, sizeof(*dst));
    memcpy(dst, src, n);
    dst->mp_name[sizeof(dst->mp_name) - 1] = '\0';
}

}  // namespace

// The value -1 stands for an application without a period of its own; the listing calls then go by
// the global periods.
int hv_check_app_stale_period(const hv_api_ctx_t *apictx)
{
    if (!apictx)
        return -1;
    char name[HV_APP_NAMELEN + 1];
    memcpy(name, apictx->ctx_client.cl_appname, HV_APP_NAMELEN);
    name[HV_APP_NAMELEN] = '\0';
    return hv_app_stale_period_of(name);
}

// Fills the result for a folder the caller holds: path, list, parent id and the folder's own
// entry. On success the list stays in lsr for the caller; on failure it is freed here. Neither a
// missing path nor a missing parent fails the call.
int hv_list_folder(hv_fbuf_t *pfb, hv_api_list_res_t *lsr, const char *path,
                   const hv_lverify_t *vfy)
{
    (void)vfy;  // a verification record checks and reports nothing
    if (hv_getfb_orig_path(pfb, lsr->hval_path, nullptr) != 0)
        lsr->hval_path[0] = '\0';
    ov_clock_gettime(CLOCK_REALTIME, &pfb->fb_atime);
    // build_list starts by nulling the pointer, so a list left in lsr by an earlier call would
    // leak without this.
    hv_free_cffl(&lsr->hval_cffl);
    int rc = build_list(pfb, path, &lsr->hval_cffl, &lsr->hval_cflags, 0);
    if (!hv_getfb_parent(pfb, &lsr->hval_pfid, nullptr) && strcmp(path, "/") != 0)
        OV_WARN("Listing %s found fbuf without parent", path);
    if (rc == 0 && lsr->hval_cffl) {
        lsr->hval_cfp.mp_id = lsr->hval_cffl->cf_fid;
        lsr->hval_cfp.mp_flags |= HV_CFP_DIR;
        lsr->hval_cfp.mp_cmtime = lsr->hval_cffl->cf_cmtime;
    }
    if (hv_api_ctx_t *c = hv_api_gctx)
        OV_DEBUG(2, "Opid %s done with err %d", c->ctx_hovrel.hv_reqid, c->ctx_hovrel.hv_errno);
    if (rc != 0)
        hv_free_cffl(&lsr->hval_cffl);
    return rc;
}

// Builds the list from the cache as it stands, without looking at the refresh age, and keeps
// temporary files in it, which hv_list_folder leaves out. A failing path lookup is reported as
// ENAMETOOLONG whatever its cause.
int hv_fbuf2list(hv_fbuf_t *fb, cfs_cffl_t **cfflpp)
{
    *cfflpp = nullptr;
    if (hv_getfb_canon_path(fb, t_path, sizeof(t_path), nullptr) != 0)
        return ENAMETOOLONG;
    ov_clock_gettime(CLOCK_REALTIME, &fb->fb_atime);
    int cflags = 0;
    int rc = build_list(fb, t_path, cfflpp, &cflags, 1);
    if (rc != 0) {
        OV_ERROR(rc, "Couldn't create listing for fbuf %s", t_path);
        hv_free_cffl(cfflpp);
    }
    return rc;
}

// Runs at most two passes. The first serves a cached folder or looks the object up in its parent;
// when the content is too old or the name is missing, it may refresh once, set refreshed and start
// over. In the second pass refreshed settles both tests that lead back to the top, so a refresh
// that fails or changes nothing cannot loop.
int hv_api_list(const hv_api_ctx_t *apictx, hv_paths_t *paths, hv_api_list_res_t *lsr,
                int list_content, const hv_lverify_t *vfy)
{
    if (apictx)
        hv_xfer_ctx(apictx, HV_CTX_API);
    const char *canon = paths->hvp_canon;
    const char *orig = paths->hvp_orig ? paths->hvp_orig : canon;
    bool refreshed = false;
    for (;;) {
        const ov_s64 now = now_sec();
        if (hv_fbuf_t *fb = hv_getfb_bypath(canon, __FILE_NAME__, __LINE__)) {
            const bool root =
                strcmp(canon, "/") == 0 && hv_cfs_id_compare(&fb->fb_fid, &hv_localroot_fid) != 0;
            // A refresh time ahead of the clock wraps to a huge age: 5 seconds ahead gives
            // 4294967291. Against the global periods that reads as stale, while the signed compare
            // with an application period sees -5 and queues nothing for a p of 0 or more.
            const ov_u32 s = staleness(fb, now);
            const int p = hv_check_app_stale_period(hv_api_gctx);
            const bool local = fb->fb_flags.load() & HV_FB_LOCAL;
            // Queues a background refresh in three cases. With global periods of, say, 60 and 300
            // seconds and no application period, age 100 is queued and served, while age 400 is
            // queued just for the root. An application period replaces both: with p at 30, age 31
            // queues and age 30 does not.
            if ((s > hv_cffl_sync_prefetch_period && s < hv_cffl_sync_stale_period && p == -1) ||
                (root && s >= hv_cffl_sync_stale_period) || (p != -1 && (ov_s32)s > p))
                hv_que_refresh_byfbuf(fb);
            // An application period rules out the inline refresh of a cached folder whatever its
            // age; such a caller gets the cached list and at most a queued refresh.
            if (root || s < hv_cffl_sync_stale_period || refreshed || local ||
                not_refreshable(fb) || is_lf(fb) || p != -1) {
                idtext_t id;
                OV_INFO("Listing %s:%s from %s, stale: %d, retried: %d, islocal: %d, rtime: %lld, "
                        "nlink: %d",
                        canon, hv_cfs_id_tostr(&fb->fb_fid, id), refreshed ? "cfs" : "cache",
                        (int)s, refreshed ? 1 : 0, local ? 1 : 0, (long long)fb->fb_rtime.tv_sec,
                        (int)fb->fb_nlink);
                int rc = hv_list_folder(fb, lsr, canon, vfy);
                put(fb);
                note_cached(!refreshed);
                return rc;
            }
            idtext_t id;
            OV_INFO("Listing %s:%s from cfs refresh inline", canon,
                    hv_cfs_id_tostr(&fb->fb_fid, id));
            // Copied out because fb must not be read once put() has given up the hold.
            cfs_id_t fid = fb->fb_fid;
            put(fb);
            if (int rc = hv_update_cffl(canon, &fid); rc != 0)
                OV_ERROR(rc, "Inline refresh of %s:%s failed, serving the stale content", canon,
                         id);
            refreshed = true;
            continue;
        }

        // Not a cached folder: the object's own entry from its parent's list,
        // caching the parent (and, to list it, the folder) on the way.
        bool fetched = false;
        strncpy(t_path, canon, sizeof(t_path) - 1);
        t_path[sizeof(t_path) - 1] = '\0';
        hv_fbinfo_t info;
        if (!hv_getpfbinfo_bypath(t_path, &info, 0)) {
            note_cached(false);
            if (int rc = hv_create_pcffl_bypath(t_path); rc != 0)
                return rc;
            if (!hv_getpfbinfo_bypath(t_path, &info, 0))
                return ENOENT;
            // The parent's list has just been read, so a name missing from it is final and gets no
            // second refresh below.
            fetched = true;
        }
        const char *base = last_comp(orig);
        // The room is sized by the name as the caller wrote it, NUL included: for /Docs/a.txt that
        // is 6 bytes, plus 40 spare and 1, on top of 368 fixed, which makes 415, raised to 416.
        hv_mimo_t *m = hv_mimo_get(strlen(base) + 1);
        if (!m) {
            OV_ERROR(ENOMEM, "CFP allocation failure.");
            return ENOMEM;
        }
        // From here each return goes through done, which frees the record; the restart at the end
        // of the loop frees it by hand. EAGAIN reaches the caller as ENOENT.
        auto done = [&](int rc) {
            hv_mimo_put(m);
            return rc == EAGAIN ? ENOENT : rc;
        };
        hv_fbuf_t *pfb = hv_getpfb_bypath(t_path, __FILE_NAME__, __LINE__);
        if (!pfb)
            return done(ENOENT);
        snprintf(t_statpath, sizeof(t_statpath), "%s", canon);
        int rc = hv_stat(pfb, t_statpath, m, nullptr, false);
        if (rc == 0) {
            // The parent id comes from the record when the lookup set one and otherwise from pfb,
            // so it has to be read before pfb is released.
            lsr->hval_pfid = hv_cfs_id_is_null(&m->m_pfid) ? pfb->fb_fid : m->m_pfid;
            put(pfb);
            copy_cfp(&lsr->hval_cfp, m->m_cfp);
            const bool dir = m->m_cfp->mp_flags & HV_CFP_DIR;
            if (!dir || !list_content) {
                if (!dir)
                    lsr->hval_cflags |= HV_CFLAGS_FILE;
                OV_INFO("Listing %s from %s", canon, fetched || refreshed ? "cfs" : "cache");
                note_cached(!(fetched || refreshed));
                return done(0);
            }
            note_cached(false);
            if (hv_create_cffl_bypath(canon) != 0)
                return done(ENOENT);
            hv_fbuf_t *fb = hv_getfb_bypath(canon, __FILE_NAME__, __LINE__);
            if (!fb)
                return done(ENOENT);
            OV_INFO("Listing %s from cfs", canon);
            rc = hv_list_folder(fb, lsr, canon, vfy);
            put(fb);
            return done(rc);
        }
        const ov_u32 own = pfb->fb_flags.load(), all = all_flags(pfb);
        // The miss is final for these parents, and after a fetch or refresh already made in this
        // call. Another parent is refreshed once and the lookup repeated. LOCAL, PSEUDO and
        // NEVER_REFRESH are looked for in fb_flags alone, NEVER_CLOUD and DELETED in both flag
        // words.
        if (fetched || (own & HV_FB_LOCAL) || refreshed || (all & HV_FB_NEVER_CLOUD) ||
            pfb == hv_gctx->hvt_lf_fb || pfb == hv_gctx->hvt_orphan_fb ||
            pfb == hv_gctx->hvt_purge_fb || (all & HV_FB_DELETED) || (own & HV_FB_PSEUDO) ||
            (own & HV_FB_NEVER_REFRESH)) {
            put(pfb);
            return done(rc);
        }
        const cfs_id_t pfid = pfb->fb_fid;
        put(pfb);
        hv_mimo_put(m);
        (void)hv_update_pcffl(t_path, &pfid);
        refreshed = true;
    }
}

int hv_timed_api_list(hv_api_ctx_t *apictx, hv_paths_t *paths, hv_api_list_res_t *lsr,
                      int list_content, const hv_lverify_t *vfy)
{
    ov_timespec start{};
    if (ov_prof_level >= 0)
        ov_clock_gettime(CLOCK_MONOTONIC_RAW, &start);
    // A zero stamp means that no exit time was recorded; counting from it would add a meaningless
    // span.
    if (apictx && (apictx->ctx_host_exit_tspec.tv_sec || apictx->ctx_host_exit_tspec.tv_nsec))
        apictx->ctx_prof.hvp_ls.lsp_host_entry +=
            ov_get_raw_usec_elapsed(&apictx->ctx_host_exit_tspec);
    int rc = hv_api_list(apictx, paths, lsr, list_content, vfy);
    if (hv_prof_level >= 0) {
        if (hv_api_ctx_t *c = hv_api_gctx) {
            c->ctx_prof.hvp_ls.lsp_api.pr_usec += ov_get_raw_usec_elapsed(&start);
            c->ctx_prof.hvp_ls.lsp_api.pr_count++;
        }
    }
    if (apictx) {
        hv_xfer_gctx(apictx);
        ov_clock_gettime(CLOCK_MONOTONIC_RAW, &apictx->ctx_engine_exit_tspec);
        hv_ls_prof_t &ls = apictx->ctx_prof.hvp_ls;
        ls.lsp_cfs_resp.pr_count += apictx->ctx_prof.hvp_cfs_resp.pr_count;
        ls.lsp_cfs_resp.pr_usec += apictx->ctx_prof.hvp_cfs_resp.pr_usec;
        ls.lsp_cfs_limit.pr_count += apictx->ctx_prof.hvp_cfs_limit.pr_count;
        ls.lsp_cfs_limit.pr_usec += apictx->ctx_prof.hvp_cfs_limit.pr_usec;
        apictx->ctx_prof.hvp_type = 1;
    }
    return rc;
}

// Lists a folder by id, with at most one inline refresh before the answer. Unlike hv_api_list it
// makes no exception for the root or for local folders.
int hv_api_list_fid(const hv_api_ctx_t *apictx, const cfs_id_t *fid, hv_api_list_res_t *lsr,
                    int list_content, const hv_lverify_t *vfy)
{
    (void)list_content;
    if (apictx)
        hv_xfer_ctx(apictx, HV_CTX_API);
    bool refreshed = false;
    for (;;) {
        hv_fbuf_t *fb = nullptr;
        int rc = hv_getfb_byfid_fetched(fid, 0, lsr->hval_path, HV_LK_DELETED | HV_LK_ORPHANED,
                                        HV_FB_ORPHANED, &fb, __FILE_NAME__, __LINE__);
        if (rc != 0)
            return rc;
        const ov_u32 s = staleness(fb, now_sec());
        const int p = hv_check_app_stale_period(hv_api_gctx);
        if (s > hv_cffl_sync_stale_period && !refreshed && p == -1) {
            cfs_id_t id = fb->fb_fid;
            ov_string_tolower(t_path, lsr->hval_path, sizeof(t_path));
            put(fb);
            (void)hv_update_cffl(t_path, &id);
            refreshed = true;
            continue;
        }
        if ((s > hv_cffl_sync_prefetch_period && s < hv_cffl_sync_stale_period && p == -1) ||
            (p != -1 && (ov_s32)s > p))
            hv_que_refresh_byfbuf(fb);
        // hv_list_folder rewrites lsr->hval_path before it reads the list, so it is given a
        // separate copy of the path.
        ov_string_tolower(t_path, lsr->hval_path, sizeof(t_path));
        rc = hv_list_folder(fb, lsr, t_path, vfy);
        put(fb);
        return rc;
    }
}

// Acts on a folder already in the cache and otherwise returns silently: nothing is fetched here,
// the folder is just marked and queued.
void hv_api_refresh_folder(const hv_api_ctx_t *apictx, hv_paths_t *paths)
{
    if (apictx)
        hv_xfer_ctx(apictx, HV_CTX_API);
    hv_fbuf_t *fb = hv_getfb_bypath(paths->hvp_canon, __FILE_NAME__, __LINE__);
    if (!fb)
        return;
    if (!(fb->fb_flags.load() & HV_FB_LOCAL) && !(all_flags(fb) & HV_FB_INHERITED) &&
        fb != hv_gctx->hvt_orphan_fb && fb != hv_gctx->hvt_purge_fb) {
        OV_DEBUG(2, "RED triggered refresh of [%s]",
                 paths->hvp_orig ? paths->hvp_orig : paths->hvp_canon);
        fb->fb_flags |= HV_FB_SCHED_REFRESH;
        hv_que_refresh_byfbuf(fb);
    }
    put(fb);
}
