// Pinning sessions: the engine's one pinning context and its two pools, the
// start of a session, the rebuild of the last session at engine start, the
// hold that lets one caller at a time prepare a session, abort, pause,
// resume, shut-down and the folder statuses posted to the hybrid service.
//
// Locks: pctx_lock guards configuration, list copy, sequence, hold and
// flags; pctx_statelk the state and the count of root walks. The two are
// never held together. Walks read the configuration without a lock: it is
// replaced or freed only while no walk runs (the hold, abort before set,
// shut-down after draining).
#include <cerrno>
#include <cstring>

#include "hv_alerts.h"
#include "hv_apictx.h"
#include "hv_cffl_sync.h"
#include "hv_ctx.h"
#include "hv_host.h"
#include "hv_pin.h"
#include "hv_tunables.h"
#include "ov_logging_common.h"
#include "ov_sys.h"
#include "ov_utf8.h"

namespace {

// Turns an id into text once, in a buffer the object owns, so that one IdText can serve several
// log calls of a function. The extra byte is for the terminating zero.
struct IdText {
    char s[HV_UUID_STRLEN + 1];
    explicit IdText(const cfs_id_t *id) { hv_cfs_id_tostr(id, s); }
};

// Bounds the loop in collect_folder. A round that finds the folder missing, orphaned or at another
// path caches it by path and looks again; after the third such round the folder counts as failed.
constexpr int kFolderLookups = 3;

hv_pinctx_t *as_ctx(void *p) { return static_cast<hv_pinctx_t *>(p); }

// The finished text goes out as an argument of "%s", never as the format itself, so a percent sign
// in it does no harm.
void post_alert(const char *reason, const char *text)
{
    const ov_alert_t alert = {reason, 3, false};
    OV_ALERT(&alert, "%s", text);
    hv_post_alerts(reason, 0, "ALERT", __LINE__, __FILE_NAME__, "%s", text);
}

ov_u64 request_uid() { return hv_api_gctx ? hv_api_gctx->ctx_client.cl_userid : 0; }

// Takes pctx_statelk itself, so a caller must hold neither that lock nor pctx_lock.
void set_state(hv_pinctx_t *c, ov_u32 state)
{
    ov::LockGuard g(&c->pctx_statelk);
    c->pctx_state = state;
}

// Resets a drained pool so that it takes jobs again.
void rearm(ov_tpool_t *tp) { ov_tpool_rearm(tp); }

// Also takes a half-built context from hv_pin_reinit_session, where one or both pools may still be
// null. The pools go first, because their jobs read the configuration that is freed after them.
void destroy_ctx(hv_pinctx_t *c) NO_THREAD_SAFETY_ANALYSIS
{
    if (c->pctx_npool)
        ov_destroy_tpool(c->pctx_npool, OV_TP_STOP);
    if (c->pctx_rpool)
        ov_destroy_tpool(c->pctx_rpool, OV_TP_STOP);
    hv_pin_free_pfconfig(c->pctx_pfconfig);
    hv_pin_pflc_deinit(c->pctx_pflc);
    ov_deinit_lock(&c->pctx_lock);
    ov_deinit_lock(&c->pctx_statelk);
    ov_free(c);
}

}  // namespace

// Null until start_rebuilt_session publishes the context on the engine, and again after
// hv_pin_deinit_session.
hv_pinctx_t *hv_pin_ctx(void) { return hv_gctx ? hv_gctx->hvt_pctx : nullptr; }

// The pointer is handed out without a lock and is good only as long as the configuration cannot be
// replaced: inside a walk, or while the caller has the hold.
const hv_pfconfig_t *hv_pin_cur_config(void) NO_THREAD_SAFETY_ANALYSIS
{
    hv_pinctx_t *c = hv_pin_ctx();
    return c ? c->pctx_pfconfig : nullptr;
}

// A paused pool does not count as stopping; only abort, stop and drain do. A null pool gives
// false, so a caller that needs a pool must test for it separately.
bool hv_pin_pool_stopping(ov_tpool_t *tp)
{
    return tp && (ov_tpool_flags(tp) & (OV_TP_ABORT | OV_TP_STOP | OV_TP_DRAIN)) != 0;
}

// Called by each root walk as it ends, and by queue_root_walks to take back a walk that could not
// be queued. With two walks counted, the first call leaves 1 and the state as it is; the second
// finds 1, sets DONE and leaves 0. A call at zero changes nothing.
void hv_pin_root_walk_ended(hv_pinctx_t *pctx)
{
    ov::LockGuard g(&pctx->pctx_statelk);
    if (pctx->pctx_witems == 1)
        pctx->pctx_state = HV_PIN_STATE_DONE;
    if (pctx->pctx_witems > 0)
        pctx->pctx_witems--;
}

// ---- limits, flags, state ---------------------------------------------------

void hv_pin_set_pflimits(hv_pfconfig_t *pfc, const hv_pflimits_t *ohsl)
{
    hv_pflimits_t &l = pfc->pfc_limits;
    // An all-zero constraint id means the service supplied no limits. The defaults then get a
    // freshly generated id, so the stored limits do not carry the zero id that marks missing ones.
    if (hv_cfs_id_compare(&ohsl->pfl_cid, &hv_zero_id) == 0) {
        OV_WARN("Failed to get valid constraints from ohs, resorting to defaults");
        ov_uuid_generate(l.pfl_cid.id);
        l.pfl_nfile = HV_PIN_DEF_NFILE;
        l.pfl_datasz = HV_PIN_DEF_DATASZ;
    } else {
        l.pfl_cid = ohsl->pfl_cid;
        l.pfl_nfile = ohsl->pfl_nfile;
        l.pfl_datasz = ohsl->pfl_datasz;
        if (ohsl->pfl_nfolder > HV_PIN_DEF_NFOLDER)
            OV_WARN("Preseeding %llu number of folders not supported, Limiting it to %llu",
                    (unsigned long long)ohsl->pfl_nfolder, (unsigned long long)HV_PIN_DEF_NFOLDER);
    }
    // The folder limit is the default in both cases; a larger figure from the service only causes
    // the warning above, and a smaller one is not taken over either.
    l.pfl_nfolder = HV_PIN_DEF_NFOLDER;
}

// Needs a published context and asserts it, unlike the flag functions below, which accept a
// missing one.
ov_u32 hv_pctx_get_session_state(void)
{
    hv_pinctx_t *c = hv_pin_ctx();
    OV_ASSERT(c != nullptr);
    ov::LockGuard g(&c->pctx_statelk);
    return c->pctx_state;
}

void hv_pctx_set_session_state(void *pctx, ov_u32 state, bool locked) NO_THREAD_SAFETY_ANALYSIS
{
    hv_pinctx_t *c = as_ctx(pctx);
    if (!c)
        return;
    // With `locked` the caller already holds pctx_statelk, so the state is written directly
    // instead of through set_state, which would take the lock again.
    if (locked) {
        c->pctx_state = state;
        return;
    }
    set_state(c, state);
}

ov_u8 hv_pctx_get_flags(void)
{
    hv_pinctx_t *c = hv_pin_ctx();
    if (!c)
        return 0;
    // The flags are read and changed by atomic operations, so these three functions need no lock
    // and walks can call them from their worker threads.
    return c->pctx_flags.load();
}

void hv_pctx_set_flags(ov_u8 bits)
{
    hv_pinctx_t *c = hv_pin_ctx();
    if (!c)
        return;
    // Sets the bits in one atomic step, so two threads setting different bits cannot lose each
    // other's change.
    c->pctx_flags.fetch_or(bits);
}

void hv_pctx_reset_flags(ov_u8 bits)
{
    hv_pinctx_t *c = hv_pin_ctx();
    if (!c)
        return;
    // The complement is computed as an int and cut back to eight bits: for bits = 1 the mask is
    // 0xFE, which clears the lowest bit and keeps the other seven.
    c->pctx_flags.fetch_and((ov_u8)~bits);
}

void hv_pin_validate_session(void * /*pctx*/, ov_u64 /*pseq*/) {}

// ---- the hold, set, abort, pause, shut-down -------------------------------------

int hv_pin_status_session(void *pctx, ov_u64 *pseqp, cfs_id_t *pseedver)
{
    // On 0 the caller has the hold and must give it back with hv_pin_release_session; on an error
    // it has nothing to release. Either output pointer may be null.
    hv_pinctx_t *c = as_ctx(pctx);
    ov::LockGuard g(&c->pctx_lock);
    // A second caller is turned away at once instead of waiting, since a session may take long to
    // prepare.
    if (c->pctx_holdcnt != 0)
        return EBUSY;
    c->pctx_holdcnt = 1;
    ov_u8 *hdr = nullptr;
    int rc = hv_sb_get_hdr(hv_gctx->hvt_sbctx, &hdr);
    if (rc != 0) {
        OV_ERROR(rc, "Failed to read super-block header");
        // The hold is given back here because a caller that gets an error does not call the
        // release.
        c->pctx_holdcnt = 0;
        return rc;
    }
    const auto *h = reinterpret_cast<const hv_sbchdr_t *>(hdr);
    if (pseqp)
        *pseqp = h->sbch_pseq;
    if (pseedver)
        *pseedver = h->sbch_pseedver;
    // The header is a buffer this function must free; the number and the etag have been copied out
    // by now.
    ov_free(hdr);
    return 0;
}

void hv_pin_release_session(void *pctx)
{
    hv_pinctx_t *c = as_ctx(pctx);
    ov::LockGuard g(&c->pctx_lock);
    // The count is cleared without a check of who holds it, so only the caller that got 0 from
    // hv_pin_status_session may come here.
    c->pctx_holdcnt = 0;
}

void hv_pin_set_session(void *pctx, hv_pfconfig_t *pfc, hv_pflc_t *pflc, ov_u64 pseq)
{
    // The context takes over both objects and frees them later; the caller must not. No walk may
    // be running, as walks read the old configuration without a lock.
    hv_pinctx_t *c = as_ctx(pctx);
    ov::LockGuard g(&c->pctx_lock);
    // The pointers are compared first so that passing the object already in place, for instance to
    // change only the sequence number, does not free what is stored again below.
    if (c->pctx_pfconfig != pfc)
        hv_pin_free_pfconfig(c->pctx_pfconfig);
    if (c->pctx_pflc != pflc)
        hv_pin_pflc_deinit(c->pctx_pflc);
    c->pctx_pfconfig = pfc;
    c->pctx_pflc = pflc;
    c->pctx_pseq = pseq;
}

void hv_pin_abort_session(void *pctx)
{
    hv_pinctx_t *c = as_ctx(pctx);
    if (!c)
        return;
    // The lock stays held while the pools drain, so no job of either pool may take pctx_lock or
    // the drain would never end. The walks' count and state have their own lock, pctx_statelk, for
    // which they do not need this one.
    ov::LockGuard g(&c->pctx_lock);
    // Non-root jobs first: the root walks wait for them. The drain flag
    // overrides a pause, so paused workers wake and end the queued jobs;
    // resuming first would let them start real work in between.
    for (ov_tpool_t *tp : {c->pctx_npool, c->pctx_rpool}) {
        ov_drain_tpool(tp, OV_TP_DRAIN);
        // Lifts a pause left by hv_pin_pause_session, so that it does not hold back the jobs of
        // the next session.
        ov_tpool_resume(tp);
    }
    // Neither pool is rearmed before both are drained: a root walk tells from the non-root pool's
    // flags that it was aborted, and would miss that if the flags were cleared while it still ran.
    rearm(c->pctx_npool);
    rearm(c->pctx_rpool);
    hv_pin_pflc_deinit(c->pctx_pflc);
    hv_pin_free_pfconfig(c->pctx_pfconfig);
    // Cleared because the next hv_pin_set_session frees whatever it finds here, and would
    // otherwise free the same objects twice.
    c->pctx_pflc = nullptr;
    c->pctx_pfconfig = nullptr;
}

void hv_pin_pause_session(struct hv_pinctx *pctx)
{
    // Only the pools are paused. The configuration, the session state and the count of root walks
    // stay as they are, so hv_pin_resume_session has nothing else to restore.
    if (!pctx)
        return;
    ov_tpool_pause(pctx->pctx_npool);
    ov_tpool_pause(pctx->pctx_rpool);
}

void hv_pin_resume_session(struct hv_pinctx *pctx)
{
    if (!pctx)
        return;
    ov_tpool_resume(pctx->pctx_npool);
    ov_tpool_resume(pctx->pctx_rpool);
}

void hv_pin_do_deinit_session(hv_pinctx_t *pctx) NO_THREAD_SAFETY_ANALYSIS
{
    if (!pctx)
        return;
    // Queued jobs are run, not dropped: each sees the drain at its first
    // step and ends, counting itself out of its walk's job table, so that
    // the root walks' waits end; a dropped job would leave its root walk
    // waiting for ever and its argument unfreed. Neither pool is freed
    // before both are drained: root walks read the non-root pool's flags
    // until they end. The drain flag overrides a pause.
    ov_drain_tpool(pctx->pctx_npool, OV_TP_DRAIN);
    ov_drain_tpool(pctx->pctx_rpool, OV_TP_DRAIN);
    destroy_ctx(pctx);
}

int hv_pin_deinit_session(struct hv_pinctx *pctx)
{
    if (!pctx)
        return 0;
    if (hv_gctx && hv_gctx->hvt_pctx == pctx) {
        hv_pin_do_deinit_session(pctx);
        // Cleared only after the drain, because walks that are still ending reach the pools and
        // the configuration through hv_pin_ctx().
        hv_gctx->hvt_pctx = nullptr;
        return 0;
    }
    hv_pin_do_deinit_session(pctx);
    return 0;
}

void hv_pin_update_rpool_session(struct hv_pinctx *pctx, unsigned min, unsigned max)
{
    // A missing context or pool is skipped, since the tunables' updaters call this through
    // pin_pool_ops at times of their own choosing.
    if (pctx && pctx->pctx_rpool)
        ov_update_tpool_threads(pctx->pctx_rpool, min, max);
}

void hv_pin_update_npool_session(struct hv_pinctx *pctx, unsigned min, unsigned max)
{
    if (pctx && pctx->pctx_npool)
        ov_update_tpool_threads(pctx->pctx_npool, min, max);
}

namespace {
// What the tunables' updaters reach pinning's pools by (hv_tunables.h).
const hv_pinpool_ops_t pin_pool_ops = {hv_pin_update_rpool_session, hv_pin_update_npool_session};
}  // namespace

// ---- start resources --------------------------------------------------------------

int hv_pin_begin_alloc_pwargs(hv_pinbres_t *res)
{
    // The spare slot keeps the request above zero bytes: calloc may return null for an empty
    // request, and a session of no folders would then look like a lack of memory.
    res->bres_pwargs =
        (hv_pinwarg_t **)ov_calloc((ov_size)res->bres_nfolder + 1, sizeof(hv_pinwarg_t *));
    // An entry of 1 means that the argument block at the same index belongs to its root walk,
    // which frees it in release_walk.
    res->bres_pwmap = (int *)ov_calloc((ov_size)res->bres_nfolder + 1, sizeof(int));
    if (!res->bres_pwargs || !res->bres_pwmap)
        return ENOMEM;
    for (int i = 0; i < res->bres_nfolder; i++) {
        res->bres_pwargs[i] = (hv_pinwarg_t *)ov_calloc(1, sizeof(hv_pinwarg_t));
        // What was allocated so far stays on `res`; hv_pin_begin_alloc_res frees it all. The
        // arrays are zeroed, so slots not reached are null.
        if (!res->bres_pwargs[i])
            return ENOMEM;
    }
    return 0;
}

int hv_pin_begin_alloc_pxattrs(hv_pinbres_t *res)
{
    res->bres_pxattrs =
        (hv_pinxattr_t **)ov_calloc((ov_size)res->bres_nfolder + 1, sizeof(hv_pinxattr_t *));
    // An entry of 1 means that the record at the same index has gone over to the folder's buffer.
    res->bres_pxmap = (int *)ov_calloc((ov_size)res->bres_nfolder + 1, sizeof(int));
    if (!res->bres_pxattrs || !res->bres_pxmap)
        return ENOMEM;
    for (int i = 0; i < res->bres_nfolder; i++) {
        res->bres_pxattrs[i] = hv_pin_alloc_xattr(true);
        if (!res->bres_pxattrs[i])
            return ENOMEM;
    }
    return 0;
}

void hv_pin_begin_dealloc_pwargs(hv_pinbres_t *res)
{
    // Frees only what was not handed over: with three folders and a map of 1, 0, 1, just the block
    // at index 1. A missing map means that nothing was handed over yet, so every block is freed.
    if (res->bres_pwargs)
        for (int i = 0; i < res->bres_nfolder; i++)
            if (!res->bres_pwmap || !res->bres_pwmap[i])
                ov_free_safe(res->bres_pwargs[i]);
    ov_free_safe(res->bres_pwargs);
    ov_free_safe(res->bres_pwmap);
    res->bres_pwargs = nullptr;
    res->bres_pwmap = nullptr;
}

void hv_pin_begin_dealloc_pxattrs(hv_pinbres_t *res)
{
    // This map is separate from bres_pwmap because the two can differ: when a walk cannot be
    // queued, its argument block is freed here while the record stays on the folder's buffer.
    if (res->bres_pxattrs)
        for (int i = 0; i < res->bres_nfolder; i++)
            if (!res->bres_pxmap || !res->bres_pxmap[i])
                hv_pin_free_xattr(res->bres_pxattrs[i]);
    ov_free_safe(res->bres_pxattrs);
    ov_free_safe(res->bres_pxmap);
    res->bres_pxattrs = nullptr;
    res->bres_pxmap = nullptr;
}

void hv_pin_begin_dealloc_res(hv_pinbres_t *res)
{
    if (!res)
        return;
    hv_pin_begin_dealloc_pwargs(res);
    hv_pin_begin_dealloc_pxattrs(res);
    ov_free(res);
}

hv_pinbres_t *hv_pin_begin_alloc_res(int nfolder)
{
    auto *res = (hv_pinbres_t *)ov_calloc(1, sizeof(hv_pinbres_t));
    if (!res)
        return nullptr;
    res->bres_nfolder = nfolder;
    // The second step is not tried when the first fails; the release copes with arrays that were
    // never allocated.
    if (hv_pin_begin_alloc_pwargs(res) != 0 || hv_pin_begin_alloc_pxattrs(res) != 0) {
        hv_pin_begin_dealloc_res(res);
        return nullptr;
    }
    return res;
}

// ---- statuses to the hybrid service ------------------------------------------------

int hv_pin_post_multi_status(hv_pfconfig_t *pfc, hv_pflc_t *pflc, int status, int nent,
                             cfs_id_t *netag, bool retry)
{
    // At least one record is requested, so that an empty request is not mistaken for a lack of
    // memory.
    auto *recs = (hv_pfolder_t *)ov_calloc((ov_size)(nent > 0 ? nent : 1), sizeof(hv_pfolder_t));
    if (!recs)
        return ENOMEM;
    int n = 0;
    for (int i = 0; i < pfc->pfc_nfolder && n < nent; i++) {
        hv_pfolder_t *pf = &pfc->pfc_flist[i];
        // Matched by folder id, not by position. A folder without a list entry, or with another
        // status, is left out.
        hv_sbpflist_ent_t *e = hv_pin_pflc_get_entry(pflc, &pf->pf_fid);
        if (!e || e->pfle_status != status)
            continue;
        // The records borrow the configuration's path texts.
        recs[n].pf_fpath = pf->pf_fpath;
        recs[n].pf_fid = pf->pf_fid;
        n++;
    }
    int rc = hv_host.HvPinPostMultiStatus_C(&pfc->pfc_etag, recs, nent, status, netag, retry);
    // Only the array is freed; the path texts in it still belong to the configuration.
    ov_free(recs);
    return rc;
}

// ---- session start -----------------------------------------------------------------

void hv_pin_pwargs_from_fb(hv_pinwarg_t *pwa, hv_fbuf_t *fb, ov_u64 pseq, bool ohs, int idx)
{
    // Builds a root walk's arguments: the folder is its own root and stands at level 1. Without a
    // pin record on the buffer the user id and the pin type stay 0.
    memset(pwa, 0, sizeof(*pwa));
    pwa->pwa_id = fb->fb_fid;
    pwa->pwa_rootfid = fb->fb_fid;
    pwa->pwa_pseq = pseq;
    if (fb->fb_pinxattr) {
        pwa->pwa_uid = fb->fb_pinxattr->pin_userid;
        pwa->pwa_ptyp = (ov_u8)fb->fb_pinxattr->pin_type;
    }
    pwa->pwa_lvl = 1;
    pwa->pwa_misc = 0;
    pwa->pwa_ohs = ohs;
    pwa->pwa_dlpseed = false;
    // The walk and all the jobs of its subtree find their criteria in the configuration's folder
    // list by this index. It is kept in an ov_u8, so it must stay below 256.
    pwa->pwa_idx = (ov_u8)idx;
    // During the rebuild at engine start the context is not published yet and this is null, so
    // rebuild_folder fills in the etag itself.
    const hv_pfconfig_t *pfc = hv_pin_cur_config();
    if (pfc)
        pwa->pwa_etag = pfc->pfc_etag;
}

namespace {

// Queues the walks of the handed-over arguments; the number queued.
int queue_root_walks(hv_pinctx_t *c, hv_pinwarg_t **args, int *handed, int n)
{
    int queued = 0;
    for (int i = 0; i < n; i++) {
        if (!handed[i])
            continue;
        {
            // The walk is counted before it is queued. Were it counted afterwards, a short walk
            // could end while the count was still 0, change nothing, and the late increment would
            // leave the count at 1 and the session running for ever.
            ov::LockGuard g(&c->pctx_statelk);
            c->pctx_witems++;
            c->pctx_state = HV_PIN_STATE_RUNNING;
        }
        if (ov_queue_work(c->pctx_rpool, nullptr, hv_pin_walk_root, args[i]) != 0) {
            // Clearing the entry gives the argument block back to the caller to free, and the next
            // line takes the walk out of the count again.
            handed[i] = 0;
            hv_pin_root_walk_ended(c);
            continue;
        }
        queued++;
    }
    return queued;
}

// Step 4 of a session start for folder i: 0 with the folder collected.
int collect_folder(hv_pinctx_t *c, hv_pfconfig_t *pfc, hv_pflc_t *pflc, hv_pinbres_t *res, int i,
                   ov_u64 pseq, bool ohs, bool dl_pseed)
{
    hv_pfolder_t *pf = &pfc->pfc_flist[i];
    // May be null. The folder is then collected with the configuration's pin type, and a failure
    // has no entry to be recorded in.
    hv_sbpflist_ent_t *ent = hv_pin_pflc_get_entry(pflc, &pf->pf_fid);
    const IdText fid(&pf->pf_fid), etag(&pfc->pfc_etag);
    // The canonical path is what the buffer's path is compared with; the original path is what the
    // folder is cached by, with the canonical one as fallback.
    const char *cpath = pf->pf_fpath.hvp_canon ? pf->pf_fpath.hvp_canon : "";
    const char *opath = pf->pf_fpath.hvp_orig ? pf->pf_fpath.hvp_orig : cpath;
    char path[HV_FB_PATHSZ];
    // Records the failure in the list copy, from which hv_pin_begin_session then updates the
    // super-block and the hybrid service.
    auto failed = [&] {
        if (ent)
            ent->pfle_status = HV_PIN_FAILED;
        return ENOENT;
    };
    for (int look = 0; look < kFolderLookups; look++) {
        hv_fbuf_t *fb = hv_getfb_byfid(&pf->pf_fid, 1, path, HV_LK_DELETED | HV_LK_ORPHANED,
                                       __FILE_NAME__, __LINE__);
        if (fb) {
            const ov_u32 fl = fb->fb_flags.load() | fb->fb_hflags;
            // A deleted folder fails at once: caching and looking again is only for folders that
            // may still turn up.
            if (fl & (HV_FB_USER_DELETED | HV_FB_PURGATORY)) {
                hv_putfb(fb, __FILE_NAME__, __LINE__);
                OV_ERROR(ENOENT,
                         "Folder %s:%s not found for pinning session %llu:%s, marking it failed.",
                         fid.s, cpath, (unsigned long long)pseq, etag.s);
                return failed();
            }
            // Caching by path is meant to bring the orphan back into the tree. Its result is
            // ignored because the next lookup shows whether it worked.
            if (fl & HV_FB_ORPHANED) {
                hv_putfb(fb, __FILE_NAME__, __LINE__);
                (void)hv_create_cffl_bypath(opath);
                continue;
            }
            // The id must still lead to the configured path, compared without regard to case. A
            // folder found elsewhere is released and its configured path cached before the next
            // try.
            if (ov_utf8_strcasecmp(path, cpath) == 0) {
                hv_pinxattr_t *rec = res->bres_pxattrs[i];
                // The criteria go into the record before the mark, so that they are part of it
                // when hv_pin_mark_begin_postorder gets it. The rebuild after a restart reads them
                // back from the saved record.
                rec->pin_rdata->pr_criteria = pf->pf_criteria;
                int rc = hv_pin_mark_begin_postorder(fb, rec, path, request_uid(), pseq,
                                                     ent ? ent->pfle_ptyp : (ov_u8)pfc->pfc_typ,
                                                     HV_PIN_MAGIC_ROOT);
                // The map entry is still 0 here, so the record stays with `res` and is freed with
                // it.
                if (rc != 0) {
                    hv_putfb(fb, __FILE_NAME__, __LINE__);
                    OV_ERROR(rc,
                             "Pinning session %llu:%s failed to mark beginning of post-order "
                             "traversal on folder %s:%s",
                             (unsigned long long)pseq, etag.s, fid.s, path);
                    if (ent)
                        ent->pfle_status = HV_PIN_FAILED;
                    return rc;
                }
                // From here on the buffer owns the record, even if the walk is never queued.
                res->bres_pxmap[i] = 1;
                fb->fb_flags.fetch_or(HV_FB_PIN_VISITED);
                hv_pinwarg_t *a = res->bres_pwargs[i];
                memset(a, 0, sizeof(*a));
                a->pwa_id = pf->pf_fid;
                a->pwa_rootfid = pf->pf_fid;
                a->pwa_uid = request_uid();
                a->pwa_pseq = pseq;
                a->pwa_etag = pfc->pfc_etag;
                a->pwa_lvl = 1;
                a->pwa_idx = (ov_u8)i;
                a->pwa_ptyp = (ov_u8)pfc->pfc_typ;
                a->pwa_ohs = ohs;
                a->pwa_dlpseed = dl_pseed;
                hv_putfb(fb, __FILE_NAME__, __LINE__);
                return 0;
            }
            hv_putfb(fb, __FILE_NAME__, __LINE__);
        }
        // An error here ends the search at once; success leads to another lookup, as the folder
        // should now be found by its id.
        int rc = hv_create_cffl_bypath(opath);
        if (rc != 0) {
            OV_ERROR(rc, "Failed to cache folder %s:%s for pinning session %llu:%s", fid.s, cpath,
                     (unsigned long long)pseq, etag.s);
            return failed();
        }
    }
    // A folder that stays orphaned or elsewhere would hold the session for
    // ever: it fails after a few lookups.
    OV_ERROR(ENOENT, "Folder %s:%s not found for pinning session %llu:%s, marking it failed.",
             fid.s, cpath, (unsigned long long)pseq, etag.s);
    (void)c;
    return failed();
}

}  // namespace

int hv_pin_begin_session(void *pctx, bool ohs, bool dl_pseed,
                         bool update_pflist) NO_THREAD_SAFETY_ANALYSIS
{
    // The caller must have the hold and have set a configuration, which is used below without a
    // null test.
    hv_pinctx_t *c = as_ctx(pctx);
    // The hold keeps configuration and list copy in place while no walk runs.
    hv_pfconfig_t *pfc = c->pctx_pfconfig;
    hv_pflc_t *pflc = c->pctx_pflc;
    const ov_u64 pseq = c->pctx_pseq;
    const IdText etag(&pfc->pfc_etag);
    const int nf = pfc->pfc_nfolder;
    int collected = 0;
    int rc = 0;

    hv_pinbres_t *res = hv_pin_begin_alloc_res(nf);
    if (!res) {
        OV_ERROR(ENOMEM, "Resource allocation failed while starting pinning session: %llu:%s",
                 (unsigned long long)pseq, etag.s);
    } else if ((rc = hv_sb_mark_pin_session(hv_gctx->hvt_sbctx, pseq, pfc, pflc, dl_pseed,
                                            update_pflist)) != 0) {
        OV_ERROR(rc, "Failed to mark pinning session %llu:%s on super-block",
                 (unsigned long long)pseq, etag.s);
    } else {
        bool changed = false;
        if (ohs) {
            cfs_id_t netag{};
            // The service answers with the etag it hosts now. If that is no longer this session's
            // etag, no folder is collected and no walk starts. A post that fails only raises an
            // alert and the session goes on.
            int prc = hv_pin_post_multi_status(pfc, pflc, HV_PIN_INIT, nf, &netag, false);
            if (prc != 0) {
                char text[256];
                snprintf(text, sizeof(text),
                         "Unable to set INIT status for pre-seeding config %llu:%s on hybrid "
                         "serivce",
                         (unsigned long long)pseq, etag.s);
                post_alert("PRESEED_STATUS_UPDATE_HS_FAIL", text);
            } else if (hv_cfs_id_compare(&netag, &pfc->pfc_etag) != 0) {
                const IdText n(&netag);
                OV_ERROR(0, "Pre-seed config has changed %s -> %s even before work started.",
                         etag.s, n.s);
                changed = true;
            }
        }
        if (!changed) {
            for (int i = 0; i < nf; i++)
                if (collect_folder(c, pfc, pflc, res, i, pseq, ohs, dl_pseed) == 0) {
                    res->bres_pwmap[i] = 1;
                    collected++;
                }
            if (collected < nf) {
                char text[256];
                // Writes the failures that collect_folder noted in the list copy back to the
                // super-block.
                if (hv_sb_update_pflist_all(hv_gctx->hvt_sbctx, pflc) != 0) {
                    snprintf(text, sizeof(text),
                             "Unable to update status for some folders in the pre-seeding config "
                             "%s on super-block",
                             etag.s);
                    post_alert("PRESEED_STATUS_UPDATE_SB_FAIL", text);
                }
                if (ohs) {
                    cfs_id_t netag{};
                    // The number of failed folders: with five configured and three collected, two.
                    int prc = hv_pin_post_multi_status(pfc, pflc, HV_PIN_FAILED, nf - collected,
                                                       &netag, true);
                    if (prc != 0) {
                        snprintf(text, sizeof(text),
                                 "Unable to update status for some folders in the pre-seeding "
                                 "config %s on hybrid serivce",
                                 etag.s);
                        post_alert("PRESEED_STATUS_UPDATE_HS_FAIL", text);
                        // The same flag that a root walk sets when the post of its final stats
                        // fails.
                        c->pctx_flags.fetch_or(1);
                    } else if (hv_cfs_id_compare(&netag, &pfc->pfc_etag) != 0) {
                        const IdText n(&netag);
                        OV_ERROR(0,
                                 "Pre-seed config has changed %s -> %s even before work started.",
                                 etag.s, n.s);
                        // Emptying the map takes the walks back: none is queued, and the release
                        // below frees all argument blocks. The records already on the buffers stay
                        // there.
                        for (int i = 0; i < nf; i++)
                            res->bres_pwmap[i] = 0;
                        collected = 0;
                    }
                }
            }
        }
    }
    // Whichever step failed, the caller sees EAGAIN, since `collected` is then still 0; the
    // precise error is only logged.
    rc = collected == 0 ? EAGAIN : 0;
    if (res) {
        // Zero when nothing was collected or no walk could be queued. One queued walk is enough
        // for the session to count as started.
        if (queue_root_walks(c, res->bres_pwargs, res->bres_pwmap, nf) == 0)
            rc = EAGAIN;
        // Must follow the queueing, because the map only then says which argument blocks now
        // belong to walks.
        hv_pin_begin_dealloc_res(res);
    }
    // With no walk queued, none will end and set the state, so it is done here. Otherwise the last
    // root walk does it.
    if (rc != 0)
        set_state(c, HV_PIN_STATE_DONE);
    return rc;
}

// ---- start-up rebuild ----------------------------------------------------------------

namespace {

// The session's two pools: the root walks and their subtrees'.
int create_pools(hv_pinctx_t *c)
{
    // Two pools, because a root walk occupies its worker while it waits for its subtree. In a
    // shared pool the root walks could take every worker and wait for jobs that none is left to
    // run.
    c->pctx_rpool = ov_tpool_create("PIN_ROOT", hv_tp_init_job, hv_tp_deinit_job, 0, 0, 1, 4);
    if (!c->pctx_rpool) {
        OV_ERROR(EINVAL, "cannot create thread pool for pinned folder roots");
        return EINVAL;
    }
    c->pctx_npool = ov_tpool_create("PIN_NONROOT", hv_tp_init_job, hv_tp_deinit_job, 0, 0, 1, 64);
    if (!c->pctx_npool) {
        // The root pool is left on the context; the caller's destroy_ctx frees it.
        OV_ERROR(EINVAL, "cannot create thread pool for pinned folders non-roots");
        return EINVAL;
    }
    return 0;
}

// What one pinned folder of the list gives the rebuilt session.
enum class Rebuilt {
    kHandled,  // gone, orphaned, without saved criteria, or done in this session
    kWalk,     // its root walk is to run again
    kStop,     // the rebuild stops here
};

// The session number and etag from the superblock's header; a session of
// the test etag posts nothing to the hybrid service. The context is not
// shared yet.
int read_session_header(hv_pinctx_t *c, hv_pfconfig_t *pfc, bool *ohs) NO_THREAD_SAFETY_ANALYSIS
{
    ov_u8 *hdr = nullptr;
    if (const int rc = hv_sb_get_hdr(hv_gctx->hvt_sbctx, &hdr); rc != 0) {
        OV_ERROR(rc, "Failed to read super-block header while reconstructing pre-seeding session");
        return rc;
    }
    const auto *h = reinterpret_cast<const hv_sbchdr_t *>(hdr);
    c->pctx_pseq = h->sbch_pseq;
    pfc->pfc_etag = h->sbch_pseedver;
    ov_free(hdr);
    if (hv_etag_is_preseed_pyqa(&pfc->pfc_etag))
        *ohs = false;
    return 0;
}

// One folder of the list: its path and saved criteria read back into the
// configuration and onto its buffer, and the arguments of its root walk
// when the session has not finished it. *rc as the rebuild's result. The
// context is not shared yet.
Rebuilt rebuild_folder(hv_pinctx_t *c, const hv_sbpflist_ent_t *e, hv_pfconfig_t *pfc, int i,
                       const IdText &etag, bool ohs, int *rc,
                       hv_pinwarg_t **argp) NO_THREAD_SAFETY_ANALYSIS
{
    char path[HV_FB_PATHSZ];
    hv_pfolder_t *pf = &pfc->pfc_flist[i];
    // Set before any early return, so that even a folder without a walk keeps its id at the list's
    // index.
    pf->pf_fid = e->pfle_id;
    const IdText fid(&e->pfle_id);
    hv_fbuf_t *fb = hv_getfb_byfid(&e->pfle_id, 0, path, HV_LK_ORPHANED, __FILE_NAME__, __LINE__);
    if (!fb)
        return Rebuilt::kHandled;
    if ((fb->fb_flags.load() | fb->fb_hflags) & HV_FB_ORPHANED) {
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        return Rebuilt::kHandled;
    }
    *rc = hv_host.HvPinGetCanonPaths_C(path, &pf->pf_fpath, true);
    if (*rc != 0) {
        OV_ERROR(*rc, "1.Failed to reconstruct pre-seed config for folder %s:%s", fid.s, path);
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        return Rebuilt::kStop;
    }
    hv_pinxattr_t *rec = hv_pin_alloc_xattr(true);
    if (!rec) {
        *rc = ENOMEM;
        OV_ERROR(*rc, "2.Failed to reconstruct pre-seed config for folder %s:%s", fid.s, path);
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        return Rebuilt::kStop;
    }
    int grc = hv_pin_get_xattr(pf->pf_fpath.hvp_canon, rec);
    if (grc == ENODATA) {
        OV_WARN("4.Pre-seeding criteria for folder %s of session %llu:%s not saved, "
                "ignoring it",
                fid.s, (unsigned long long)c->pctx_pseq, etag.s);
        hv_pin_free_xattr(rec);
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        return Rebuilt::kHandled;
    }
    if (grc != 0) {
        *rc = grc;
        OV_ERROR(*rc, "3.Failed to reconstruct pre-seed config for folder %s:%s", fid.s, path);
        hv_pin_free_xattr(rec);
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        return Rebuilt::kStop;
    }
    if (rec->pin_rdata)
        pf->pf_criteria = rec->pin_rdata->pr_criteria;
    // The buffer's former record is replaced and freed, unless it is the same one. From here the
    // buffer owns `rec`, and the returns below must not free it.
    if (fb->fb_pinxattr != rec)
        hv_pin_free_xattr(fb->fb_pinxattr);
    fb->fb_pinxattr = rec;
    fb->fb_flags.fetch_or(HV_FB_PIN_VISITED);
    // Finished in this very session, so no walk is owed; path, criteria and record have been
    // restored all the same. Any other status, or an entry with another session number, leads to a
    // walk.
    if (e->pfle_pseq == c->pctx_pseq &&
        (e->pfle_status == HV_PIN_COMPLETED || e->pfle_status == HV_PIN_PARTIAL)) {
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        return Rebuilt::kHandled;
    }
    auto *a = (hv_pinwarg_t *)ov_calloc(1, sizeof(hv_pinwarg_t));
    if (!a) {
        OV_ERROR(ENOMEM, "1.Low memory issue while reconstructing a pinning session: %llu:%s",
                 (unsigned long long)c->pctx_pseq, etag.s);
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        return Rebuilt::kStop;
    }
    hv_pin_pwargs_from_fb(a, fb, c->pctx_pseq, ohs, i);
    // hv_pin_pwargs_from_fb could not set the etag, as the context with its configuration is not
    // published yet.
    a->pwa_etag = pfc->pfc_etag;
    *argp = a;
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    return Rebuilt::kWalk;
}

// The configuration of the last session rebuilt from the pinned-folder
// list, in list order up to the first entry of an older session, with the
// root walks still to run. On failure nothing of it is kept. The context is
// not shared yet.
int rebuild_config(hv_pinctx_t *c, const hv_pflc_t *lc, bool ohs, hv_pfconfig_t **pfcp,
                   hv_pinwarg_t ***argsp, int *nargsp) NO_THREAD_SAFETY_ANALYSIS
{
    const int n = lc->plc_nent;
    hv_pfconfig_t *pfc = hv_pin_alloc_pfconfig(n);
    if (!pfc) {
        OV_ERROR(ENOMEM, "Low memory issue while trying to reconstruct pre-seed config");
        return ENOMEM;
    }
    // Must come before the loop, which compares each entry with the session number read here. It
    // may also turn off `ohs`, which is this function's own copy.
    int rc = read_session_header(c, pfc, &ohs);
    if (rc != 0) {
        hv_pin_free_pfconfig(pfc);
        return rc;
    }
    auto **args = (hv_pinwarg_t **)ov_calloc((ov_size)n, sizeof(hv_pinwarg_t *));
    if (!args) {
        OV_ERROR(ENOMEM, "Low memory issue while trying to allocate memory for argument structure");
        hv_pin_free_pfconfig(pfc);
        return ENOMEM;
    }
    OV_INFO("Reconstructing last ran pre-seeding session: reading xattrs");
    const IdText etag(&pfc->pfc_etag);
    int nargs = 0, handled = 0;
    for (int i = 0; i < n; i++) {
        const hv_sbpflist_ent_t *e = &lc->plc_entries[i];
        // With session number 7 and entries of sessions 7, 7 and 6, the loop ends at the third.
        // For session numbers up to 2 no entry is cut off by its age.
        if (c->pctx_pseq > 2 && e->pfle_pseq < c->pctx_pseq)
            break;
        hv_pinwarg_t *a = nullptr;
        const Rebuilt r = rebuild_folder(c, e, pfc, i, etag, ohs, &rc, &a);
        if (r == Rebuilt::kStop)
            break;
        if (r == Rebuilt::kHandled)
            handled++;
        else
            args[nargs++] = a;
    }
    if (rc != 0) {
        for (int i = 0; i < nargs; i++)
            ov_free(args[i]);
        ov_free(args);
        hv_pin_free_pfconfig(pfc);
        return rc;
    }
    // True only if the loop went through the whole list and found no walk to run; a stop at an
    // older entry leaves `handled` below n.
    if (handled > 0 && handled == n)
        c->pctx_flags.fetch_or(1);
    *pfcp = pfc;
    *argsp = args;
    *nargsp = nargs;
    return 0;
}

// The rebuilt session published on the engine, and the walks it still owes
// queued; a session with nothing to walk is done.
void start_rebuilt_session(hv_pinctx_t *c, hv_pfconfig_t *pfc, hv_pinwarg_t **args, int nargs,
                           hv_pflimits_t limits, void **pctxp) NO_THREAD_SAFETY_ANALYSIS
{
    // Null when the pinned-folder list was empty; the context is then published without a
    // configuration.
    if (pfc)
        hv_pin_set_pflimits(pfc, &limits);
    // The configuration is in place before the context is published, and the context before any
    // walk is queued, because walks find both through hv_pin_ctx().
    c->pctx_pfconfig = pfc;
    *pctxp = c;
    hv_gctx->hvt_pctx = c;
    hv_pinpool_ops.store(&pin_pool_ops);
    int queued = 0;
    if (nargs > 0) {
        // All blocks start as handed over, and queue_root_walks clears those it cannot queue. If
        // the map itself cannot be allocated, nothing is queued and every block is freed below.
        int *handed = (int *)ov_calloc((ov_size)nargs, sizeof(int));
        for (int i = 0; handed && i < nargs; i++)
            handed[i] = 1;
        queued = handed ? queue_root_walks(c, args, handed, nargs) : 0;
        for (int i = 0; i < nargs; i++)
            if (!handed || !handed[i])
                ov_free(args[i]);
        ov_free_safe(handed);
    }
    ov_free_safe(args);
    if (queued == 0)
        set_state(c, HV_PIN_STATE_DONE);
}

}  // namespace

int hv_pin_reinit_session(void **pctxp, hv_pflimits_t limits, bool ohs)
{
    auto *c = (hv_pinctx_t *)ov_calloc(1, sizeof(hv_pinctx_t));
    if (!c)
        return ENOMEM;
    // The locks come before the pools, since destroy_ctx releases them on every failure that
    // follows.
    ov_init_lock(&c->pctx_lock);
    ov_init_lock(&c->pctx_statelk);
    int rc = create_pools(c);
    if (rc != 0) {
        destroy_ctx(c);
        return rc;
    }

    OV_INFO("Reconstructing last ran pre-seeding session: reading super-block");
    hv_pflc_t *lc = nullptr;
    rc = hv_sb_pflc_from_pflist(hv_gctx->hvt_sbctx, &lc);
    if (rc != 0) {
        OV_ERROR(rc, "cannot read pflist entries from super-block");
        destroy_ctx(c);
        return rc;
    }
    hv_pfconfig_t *pfc = nullptr;
    hv_pinwarg_t **args = nullptr;
    int nargs = 0;
    // An empty list is no failure: the engine still gets its context and pools, ready for a first
    // session.
    if (lc->plc_nent == 0)
        OV_INFO("Found empty pflist.");
    else if ((rc = rebuild_config(c, lc, ohs, &pfc, &args, &nargs)) != 0) {
        hv_pin_pflc_deinit(lc);
        destroy_ctx(c);
        return rc;
    }
    start_rebuilt_session(c, pfc, args, nargs, limits, pctxp);
    // The list was needed only for the rebuild; the context does not keep it, and its own list
    // copy stays null until hv_pin_set_session.
    hv_pin_pflc_deinit(lc);
    return 0;
}
