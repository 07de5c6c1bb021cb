/*
 * Answers the host program's calls into the engine: queries on journals, folders and pins, pausing
 * and resuming of pools, switches of mode and status, and the limits for lag, eviction and
 * pinning. An entry point that takes a context hands it to hv_xfer_ctx before anything else, then
 * works on hv_gctx and on the pool globals that the start-up fills. Where an engine, journal or
 * pool may be absent, the call tests for it and answers an errno, a default or nothing done. The
 * calls that use hv_gctx untested need an engine that has been started.
 */
#include "hv_privapi.h"

#include <strings.h>

#include <cstring>

#include "hv_fbuf.h"
#include "hv_fileapi.h"
#include "hv_gfl.h"
#include "hv_logrt.h"
#include "hv_pools.h"
#include "hv_rfloc.h"
#include "hv_super_api.h"
#include "hv_tunables.h"
#include "hv_xlm.h"
#include "ov_lock.h"
#include "ov_logging_common.h"
#include "ov_tpool.h"

namespace {

// The text lives inside the object, so IdText(id).s is valid in a log call only because the
// temporary lasts until the end of that full expression. Do not keep the pointer beyond it.
struct IdText {
    char s[HV_UUID_STRLEN + 1];
    explicit IdText(const cfs_id_t *id) { hv_cfs_id_tostr(id, s); }
};

// The pools exist only after the full start-up; a pool that was never made
// has nothing running to pause, so the calls then do nothing.
int pause_pool(ov_tpool_t *tp) { return tp ? ov_tpool_pause(tp) : 0; }
int resume_pool(ov_tpool_t *tp) { return tp ? ov_tpool_resume(tp) : 0; }
// 0 also stands for a pool that was never made, so it does not prove that the pool is running.
int pool_paused(ov_tpool_t *tp) { return tp ? ov_tpool_is_paused(tp) : 0; }

// Slot 0 is the user log and slot 1 the cloud log. Both helpers answer null without an engine,
// which lets callers make a single test for "no engine" and "no journal".
hv_journal_t *ulog() { return hv_gctx ? hv_gctx->hvt_logs[0] : nullptr; }
hv_journal_t *clog() { return hv_gctx ? hv_gctx->hvt_logs[1] : nullptr; }

}  // namespace

int hv_api_get_utxid_status(hv_api_ctx_t *apictx, hv_jprec_t *prec, ov_u64 utxid)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    // A command-line engine has no journals to ask.
    hv_journal_t *j = clog();
    if (j == nullptr)
        return ENXIO;
    // Answers 1 once the journal's result has reached utxid: a result of 120 gives 1 for utxid 100
    // or 120 and 0 for 121. ENXIO above is positive too, so a caller must compare with 1 and not
    // just test for non-zero.
    return hv_journal_gettxid_res(j, prec, utxid) >= utxid ? 1 : 0;
}

// Without a user log *drive_id stays as the caller set it and nothing reports this, so preset it
// if the difference matters.
void hv_api_get_txn_drive_id(hv_api_ctx_t *, ov_u64 txid, cfs_id_t *drive_id)
{
    if (hv_journal_t *j = ulog())
        hv_journal_get_txn_drive_id(j, txid, drive_id);
}

int hv_api_get_puq(hv_api_ctx_t *apictx, ov_u64 *stxid, ov_u64 *etxid, int *count)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    // Read under the queue's own lock, which is what keeps its elements
    // linked, and not under hvt_lock as well: the upload's post-push holds
    // this lock while it may switch to read-only mode, which takes hvt_lock.
    hv_txnq_t *q = &hv_gctx->hvt_putxnq;
    // Both ends and the count are read under one hold of the lock, so they describe the same
    // moment. A queue with one element answers the same id twice, and a missing end is answered as
    // 0.
    ov::LockGuard g(&q->txq_lk);
    hv_txn_t *first = hv_txnq_first_element(q);
    hv_txn_t *last = hv_txnq_last_element(q);
    *stxid = first ? first->tx_oid : 0;
    *etxid = last ? last->tx_oid : 0;
    *count = (int)q->txq_cnt;
    return 0;
}

int hv_api_get_journal_status(hv_api_ctx_t *apictx, hv_jstatus_t *status, const char *name)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    if (name == nullptr)
        return EINVAL;
    // Case is ignored and at most 10 characters are compared, so longer names that agree in their
    // first 10 count as equal, while a shorter prefix of a journal's name does not match. The user
    // log is tried first. Missing journals are skipped, so without an engine every name ends in
    // ENOENT.
    for (hv_journal_t *j : {ulog(), clog()}) {
        if (j && strncasecmp(name, j->joe_name, 10) == 0) {
            hv_journal_get_status(j, status);
            return 0;
        }
    }
    return ENOENT;
}

int hv_api_get_folder_info(hv_api_ctx_t *apictx, const cfs_id_t *fid, ov_u64 *flags, char *fullpath)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    // The record is on the heap and belongs to this call, so each way out below has to delete it.
    // On ENOENT neither *flags nor fullpath has been written.
    hv_fbid_t *snap = new hv_fbid_t;
    if (!hv_getfbid_byfid(fid, snap, 0)) {
        OV_DEBUG(0, "Fetching folder info for %s failed", IdText(fid).s);
        delete snap;
        return ENOENT;
    }
    *flags = snap->fbi_info.fbin_flags;
    // The caller's buffer must hold HV_FB_PATHSZ bytes; a longer path would be cut to fit, with
    // its terminator.
    snprintf(fullpath, HV_FB_PATHSZ, "%s", snap->fbi_path);
    OV_DEBUG(0, "Fetching folder info for %s:%s, flags: %llx", fullpath, IdText(fid).s,
             (unsigned long long)*flags);
    delete snap;
    return 0;
}

// ---- pools -----------------------------------------------------------------

#define HV_POOL_CALLS(name, pool)                                                                  \
    int hv_api_pause_##name(hv_api_ctx_t *apictx)                                                  \
    {                                                                                              \
        hv_xfer_ctx(apictx, HV_CTX_API);                                                           \
        return pause_pool(pool);                                                                   \
    }                                                                                              \
    int hv_api_resume_##name(hv_api_ctx_t *apictx)                                                 \
    {                                                                                              \
        hv_xfer_ctx(apictx, HV_CTX_API);                                                           \
        return resume_pool(pool);                                                                  \
    }

// Each line defines a pause and a resume call. The pool argument is pasted in as the global's name
// and so is read at the time of each call, which is why a pool made after loading is still found.
HV_POOL_CALLS(ulog, hv_ulog_tpool)
HV_POOL_CALLS(clog, hv_clog_tpool)
HV_POOL_CALLS(scheduler, hv_sched_tpool)
HV_POOL_CALLS(gfl_manager, hv_gflp_tpool)
HV_POOL_CALLS(renewer, hv_gfl_ren_tpool)
HV_POOL_CALLS(xlm_renewer, hv_xlm_renew_tpool)
#undef HV_POOL_CALLS

int hv_api_is_ulog_paused(hv_api_ctx_t *apictx)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    return pool_paused(hv_ulog_tpool);
}

int hv_api_is_clog_paused(hv_api_ctx_t *apictx)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    return pool_paused(hv_clog_tpool);
}

int hv_api_wakeup_scheduler(hv_api_ctx_t *apictx)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    // The wake-up is a plain resume, the same step as hv_api_resume_scheduler with a log line
    // added. It queues no job itself.
    int rc = resume_pool(hv_sched_tpool);
    OV_INFO("Scheduler has woken up.");
    return rc;
}

int hv_api_pause_purgatory(hv_api_ctx_t *apictx)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    // As in the other logging pool calls here, the message is written whatever the outcome, so
    // only rc tells whether the pause worked.
    int rc = pause_pool(hv_purge_tpool);
    OV_INFO("Paused the purgatory processing.");
    return rc;
}

int hv_api_resume_purgatory(hv_api_ctx_t *apictx)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    int rc = resume_pool(hv_purge_tpool);
    OV_INFO("Resumed the purgatory processing.");
    return rc;
}

int hv_api_pause_orphanage(hv_api_ctx_t *apictx)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    int rc = pause_pool(hv_orphan_tpool);
    OV_INFO("Paused orphanage processing.");
    return rc;
}

int hv_api_resume_orphanage(hv_api_ctx_t *apictx)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    int rc = resume_pool(hv_orphan_tpool);
    OV_INFO("Resumed orphanage processing.");
    return rc;
}

void hv_api_pause_pu(hv_api_ctx_t *apictx)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    // This goes through hv_pause_pu and hands no result back, while the resume below acts on the
    // pool directly and returns its code.
    hv_pause_pu();
}

int hv_api_resume_pu(hv_api_ctx_t *apictx)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    int rc = resume_pool(hv_pu_tpool);
    OV_INFO("Resumed the parallel upload threadpool");
    return rc;
}

namespace {

// The folder of an id text, held; ENOENT when it is not cached, EINVAL when
// the text is no id.
int getfb_bytext(const char *fidtext, hv_fbuf_t **fbp)
{
    cfs_id_t fid;
    // On EINVAL *fbp is never written, so callers may look at it only after a 0.
    if (ov_uuid_parse(fidtext, fid.id) != 0)
        return EINVAL;
    *fbp = hv_getfb_byfid(&fid, 0, nullptr, 6, __FILE_NAME__, __LINE__);
    return *fbp ? 0 : ENOENT;
}

}  // namespace

int hv_api_pause_cffl(hv_api_ctx_t *apictx, const char *fidtext) NO_THREAD_SAFETY_ANALYSIS
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    if (fidtext == nullptr || fidtext[0] == '\0') {
        // Without an id the call concerns the whole refresh pool: it waits in ov_tpool_drain_wait
        // on this thread and then answers 0, as it also does when there is no pool. With an id
        // only that folder's flag is set.
        if (hv_cffl_tpool)
            ov_tpool_drain_wait(hv_cffl_tpool);
        return 0;
    }
    hv_fbuf_t *fb;
    if (int rc = getfb_bytext(fidtext, &fb))
        return rc;
    fb->fb_flags |= HV_FB_PAUSED;
    // Gives back the hold that getfb_bytext took. The early return above needs no such step,
    // because a failed lookup leaves nothing held.
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    return 0;
}

int hv_api_resume_cffl(hv_api_ctx_t *apictx, const char *fidtext) NO_THREAD_SAFETY_ANALYSIS
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    // The two forms do not undo each other: resuming the pool clears no folder's HV_FB_PAUSED, and
    // clearing one folder's flag does not resume the pool.
    if (fidtext == nullptr || fidtext[0] == '\0')
        return resume_pool(hv_cffl_tpool);
    hv_fbuf_t *fb;
    if (int rc = getfb_bytext(fidtext, &fb))
        return rc;
    fb->fb_flags &= ~HV_FB_PAUSED;
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    return 0;
}

// ---- status, mode, limits --------------------------------------------------

int hv_api_set_state(hv_api_ctx_t *apictx, bool ro)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    if (hv_gctx == nullptr)
        return EACCES;
    // The switch is made under the user's reason code, distinct from the HV_OPA_INIT_DEINIT that
    // hv_init passes for its own switches.
    if (ro)
        hv_set_opmode_rdonly(HV_OPA_USER_API);
    else
        hv_set_opmode_ready(HV_OPA_USER_API);
    return 0;
}

int hv_api_set_status(hv_api_ctx_t *apictx, bool offline)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    if (hv_gctx == nullptr)
        return EACCES;
    return offline ? hv_set_status_offline(HV_SA_USER_API)
                   : hv_set_status_online(HV_SA_USER_API, 1);
}

int hv_api_set_max_donelag(hv_api_ctx_t *apictx, ov_u32 limit)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    hv_journal_t *j = clog();
    if (j == nullptr)
        return ENXIO;
    // Both bounds are allowed: if the journal answers 1000, then 32 and 1000 pass while 31 and
    // 1001 give EINVAL. The upper bound is checked only now, against what the journal answers at
    // this moment.
    if (limit < 32 || limit > hv_journal_get_maxleft(j))
        return EINVAL;
    hv_clog_max_donelag.store(limit);
    return 0;
}

ov_u32 hv_api_get_max_donelag(hv_api_ctx_t *apictx)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    // The limit is a global and not part of the journal, so it can be read without an engine,
    // although setting it needs the cloud log.
    return hv_clog_max_donelag.load();
}

int hv_api_list_verify(hv_api_ctx_t *apictx, hv_paths_t *paths, hv_api_list_res_t *lsr,
                       int list_content, ov_s64 numfiles, ov_s64 numfolders)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    // The braces zero the fields not set below. The record lives on this stack frame, so the
    // listing must not keep its address after it returns.
    hv_lverify_t vfy{};
    vfy.lv_fcount = numfiles;
    vfy.lv_dcount = numfolders;
    return hv_api_list(apictx, paths, lsr, list_content, &vfy);
}

ov_u64 hv_api_get_sched_iter(hv_api_ctx_t *apictx)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    return hv_gctx->hvt_si;
}

// cur must index an entry that the result really holds, as it is not checked here. The pointer
// refers to the result's own data, so it must not be freed or outlive it. The same goes for the
// four hv_get_xlm accessors below.
hv_api_smblk_info_t *hv_get_smb_lock(hv_api_gflinfo_res_t *info, int cur)
{
    return &info->agfl_smblk[cur];
}
hv_api_xlm_ol_info_t *hv_get_xlm_ol(hv_api_xlminfo_res_t *info, int cur)
{
    return &info->axlm_ol[cur];
}
hv_api_xlm_al_info_t *hv_get_xlm_al(hv_api_xlminfo_res_t *info, int cur)
{
    return &info->axlm_al[cur];
}
hv_api_xlm_rl_info_t *hv_get_xlm_rl(hv_api_xlminfo_res_t *info, int cur)
{
    return &info->axlm_rl[cur];
}
hv_api_xlm_ll_info_t *hv_get_xlm_ll(hv_api_xlminfo_res_t *info, int cur)
{
    return &info->axlm_ll[cur];
}

// The upload-file record this engine writes.
int hv_get_ufrec_ver(void) { return 5; }

void hv_set_ev_delays(const hv_ev_delay_info_t *in)
{
    // The whole record is replaced under the lock, so a reader that takes the same lock never sees
    // intervals from two different settings.
    ov::LockGuard g(&hv_gctx->hvt_ev_info_lock);
    hv_gctx->hvt_ev_info = *in;
}

void hv_api_set_ev_delays(hv_api_ctx_t *apictx, const hv_ev_delay_info_t *in)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    OV_INFO("Set eviction intervals to: %d, %d, %d", (int)in->hve_check_interval,
            (int)in->hve_time_delta, (int)in->hve_clean_interval);
    // The delays must be stored before the resume; the other way round, woken work could still
    // read the old ones.
    hv_set_ev_delays(in);
    // Waiting eviction work wakes on a resume and reads the new delays.
    resume_pool(hv_evict_tpool);
}

void hv_api_pin_pause_session(hv_api_ctx_t *apictx)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    // The start-up opens a pinning session only for a superblock of version 2 or later, so the
    // context passed on can be null even with a running engine.
    hv_pin_pause_session(hv_gctx ? hv_gctx->hvt_pctx : nullptr);
}

void hv_api_pin_resume_session(hv_api_ctx_t *apictx)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    hv_pin_resume_session(hv_gctx ? hv_gctx->hvt_pctx : nullptr);
}

int hv_api_get_pflist_entries(hv_api_ctx_t *apictx, hv_pflc_t **lcpp)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    return hv_sb_pflc_from_pflist(hv_gctx->hvt_sbctx, lcpp);
}

int hv_api_get_pseed_version(hv_api_ctx_t *apictx, cfs_id_t *idp)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    return hv_sb_get_pseed_version(hv_gctx->hvt_sbctx, idp);
}

int hv_api_get_rfloc_entry(hv_api_ctx_t *apictx, const cfs_id_t *gid, const cfs_id_t *eid,
                           ov_u32 *refcntp, ov_u64 *txidp, int *locp)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    // hv_rfloc_getinfo takes the transaction id before the reference count, the reverse of this
    // call's own order. Whatever code it fails with, the caller gets ENOENT.
    if (hv_rfloc_getinfo(gid, eid, txidp, refcntp, locp) != 0) {
        OV_ERROR(ENOENT, "Cannot find entry in rfloc kvstore for gid '%s', eid '%s'", IdText(gid).s,
                 IdText(eid).s);
        return ENOENT;
    }
    return 0;
}

// The limits a session starts with when no pinning configuration exists.
#define HV_PFL_DEFAULT_NFILE 10000ULL
// 50 times 2^30 is 53,687,091,200, which does not fit in 32 bits, so the ULL suffix is needed for
// the shift.
#define HV_PFL_DEFAULT_DATASZ (50ULL << 30)
#define HV_PFL_DEFAULT_NFOLDER 10ULL

int hv_api_get_pflimits(hv_api_ctx_t *apictx, hv_pflimits_t *out)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    if (hv_pinctx_t *pctx = hv_gctx ? hv_gctx->hvt_pctx : nullptr) {
        ov::LockGuard g(&pctx->pctx_lock);
        if (pctx->pctx_pfconfig) {
            *out = pctx->pctx_pfconfig->pfc_limits;
            return 0;
        }
    }
    // Reached without an engine, without a pinning context or without a configuration. The id is
    // generated anew and stored nowhere, so two such calls answer the same limits under different
    // ids.
    ov_uuid_generate(out->pfl_cid.id);
    out->pfl_nfile = HV_PFL_DEFAULT_NFILE;
    out->pfl_datasz = HV_PFL_DEFAULT_DATASZ;
    out->pfl_nfolder = HV_PFL_DEFAULT_NFOLDER;
    return 0;
}

int hv_api_set_pflimits(hv_api_ctx_t *apictx, const hv_pflimits_t *in)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    if (hv_pinctx_t *pctx = hv_gctx ? hv_gctx->hvt_pctx : nullptr) {
        ov::LockGuard g(&pctx->pctx_lock);
        if (pctx->pctx_pfconfig) {
            // The fields change under the lock that hv_api_get_pflimits copies under, so a reader
            // gets the old set or the new one, never a mix. Without a configuration nothing is
            // stored, and the answer is still 0.
            hv_pflimits_t *l = &pctx->pctx_pfconfig->pfc_limits;
            l->pfl_nfile = in->pfl_nfile;
            l->pfl_datasz = in->pfl_datasz;
            l->pfl_nfolder = in->pfl_nfolder;
            l->pfl_cid = in->pfl_cid;
        }
    }
    return 0;
}
