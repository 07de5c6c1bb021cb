// The diff upload's cloud-log stages: pre-push, the push of the dirty
// ranges (or of the whole file when the cloud asks for it), post-push and
// push-done.
//
// The dirty-range list lives from the bitmap query to the end of the pass
// and is freed on every way out; the bitmap handle is released before the
// data moves (the move renames the file it names) or, on the whole-file
// road, as soon as the cloud asked for the whole file.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hv_apictx.h"
#include "hv_bmap_region.h"
#include "hv_dan.h"
#include "hv_datafs_common.h"
#include "hv_datamv.h"
#include "hv_datastat.h"
#include "hv_dufrec.h"
#include "hv_dupush.h"
#include "hv_gbupdt.h"
#include "hv_gfl.h"
#include "hv_host.h"
#include "hv_jpatch.h"
#include "hv_mimo.h"
#include "hv_nsapi.h"
#include "hv_pushcb.h"
#include "hv_rfloc.h"
#include "hv_upkeep.h"
#include "ov_fault.h"
#include "ov_logging_common.h"

namespace {

constexpr ov_size PATHBUF = 5000;
// One buffer per thread, so parallel pushes do not share it. The request points into it, so its
// content has to stay unchanged until the host call returns; the next push on the thread
// overwrites it.
thread_local char tls_path_scratchpad[PATHBUF];

// Tells whether the cloud answered with another parent folder. A missing pointer and a null id
// both mean that it named none, and count as no difference.
bool differs(const cfs_id_t *npfid, const cfs_id_t &pfid)
{
    return npfid != nullptr && !hv_cfs_id_is_null(npfid) && hv_cfs_id_compare(npfid, &pfid) != 0;
}
// A parent that is not cached counts as deleted too, so callers need no separate null check.
// Either flag word may carry the deletion.
bool gone(hv_fbuf_t *fb)
{
    return fb == nullptr || ((fb->fb_flags.load() | fb->fb_hflags) & HV_FB_DELETED) != 0;
}
// Null until the first attempt to push allocates the context.
hv_pd_ctx_t *pd_of(hv_txn_t *t) { return static_cast<hv_pd_ctx_t *>(t->tx_priv); }

// The one or two folders that hold the file's move records. There is no destructor: whoever calls
// lock must reach release on each path, usually through finish or drop_and_finish.
struct Parents {
    hv_fbuf_t *pfb = nullptr, *dpfb = nullptr;
    hv_pair_lock_t rec{};  // the pair lock itself, when the file moved
    hv_pair_lock_t *pr = nullptr;
    cfs_id_t gbgid{};
    void lock(const hv_mimo_t *m, const cfs_id_t &pfid, ov_u64 seqno)
    {
        // Handed over by address together with its storage. What the lookup leaves in pr decides
        // whether release unlocks a pair or puts a single folder.
        pr = &rec;
        hv_getpfbs_bygid(&m->m_cfp->mp_id, &pfid, &pfb, &dpfb, &pr, &gbgid, seqno);
    }
    void release()
    {
        // Safe to repeat, and to call without a lock taken, since the pointers are null in both
        // cases.
        if (pr != nullptr)
            hv_pair_unlock(pr);
        else if (pfb != nullptr)
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
        pfb = dpfb = nullptr;
        pr = nullptr;
    }
};

// The request slots of the attempt kept in the push-done context: the first
// attempt's first slot, and the last filled slot of the latest.
void save_requests(hv_pd_ctx_t *pd)
{
    const hv_cfsreq_t *req = hv_api_lctx.ctx_cfs.cfs_req;
    int last = 0;
    // Stops before the first slot without a result code, or at the end of the array. With results
    // in slots 0 and 1 and none in slot 2, last ends at 1.
    while (last + 1 < HV_NCFSREQ && req[last + 1].req_res.res_rcode != 0)
        last++;
    // A request id already present comes from an earlier attempt and must survive, so only the
    // second entry is replaced. Otherwise the first slot is stored, and the last one too if it is
    // a different slot.
    if (pd->pd_req[0].req_id[0] != '\0') {
        pd->pd_req[1] = req[last];
    } else {
        pd->pd_req[0] = req[0];
        if (last != 0)
            pd->pd_req[1] = req[last];
    }
}

// A move-in left on its folder is the folder refresh's from the moment the
// parents are let go, and so is the transaction's release (see the whole
// upload's push-done): whether this push-done releases is read before.
ov_u32 finish(hv_txn_t *t, Parents &p, const cfs_id_t &pfid, ov_u32 rc)
{
    // Set before the transaction can be released below, as it must not be written to afterwards.
    if (rc == HV_PUSH_PDFAILED)
        t->tx_flags |= HV_TXN_PDFAILED;
    const bool last = t->tx_mcount.load() == 0;
    p.release();
    if (last)
        hv_clog_txdone(t, &pfid, nullptr);
    return rc;
}

// Drops the move record while the parent is still held, and before finish, whose decision to
// release the transaction rests on the number of records left.
ov_u32 drop_and_finish(hv_txn_t *t, Parents &p, const cfs_id_t &pfid, ov_u32 rc)
{
    if (p.pfb != nullptr && t->tx_mvin != nullptr)
        hv_clog_drop_mimo(t, p.pfb, t->tx_mvin);
    return finish(t, p, pfid, rc);
}

// The file in lost+found's block store, its move record dropped.
ov_u32 to_lostfound(hv_txn_t *t, const cfs_id_t &pfid, ov_u32 rc)
{
    // The parents are locked only after the placement, because hv_clog_duf_lf_push takes its own
    // hold on the folder. If the placement fails, the unlocked p gives finish nothing to let go,
    // and the move record is kept.
    Parents p;
    if (hv_clog_duf_lf_push(t) != 0)
        return finish(t, p, pfid, HV_PUSH_PDFAILED);
    t->tx_flags |= HV_TXN_LOSTFOUND;
    p.lock(t->tx_mvin, pfid, hv_gctx->hvt_seqno.load());
    return drop_and_finish(t, p, pfid, rc);
}

// Takes the pointer by reference and clears it, so a later call on another way out cannot put the
// same handle twice.
void put_handle(void *&hdl)
{
    if (hdl != nullptr)
        hv_bmap_put_bcentry(hdl);
    hdl = nullptr;
}

}  // namespace

ov_u32 hv_clog_dupload_file(hv_txn_t *txnp) { return hv_clog_do_dupload_file(txnp); }

int hv_clog_uf_settle_bmap(const cfs_id_t *ogid, const cfs_id_t *oeid, const cfs_id_t *ngid,
                           const cfs_id_t *neid)
{
    // Gives the bitmaps of a transient file the new ids and clears its dirty ranges, so they
    // describe the version the cloud now has. Returns 0 as well when there is no transient file or
    // it has no bitmaps, and an errno value otherwise.
    char full[HV_FULLPATH_BUFSZ];
    hv_datafs_fullpath(full, hv_gctx->hvt_transient, ogid, oeid);
    struct stat st;
    if (::stat(full, &st) != 0)
        return errno == ENOENT ? 0 : errno;
    void *hdl = nullptr;
    int e = hv_bmap_get_bcentry(full, oeid, st.st_ino, true, &hdl);
    if (e == ENOATTR)
        return 0;  // no bitmaps: nothing of an older version is left to name
    if (e != 0) {
        OV_ERROR(e, "Failed to fetch bitmap handle for transient file: %s", full);
        return e;
    }
    // The file's own pair and its cloud pair become the same, since local and cloud content now
    // agree.
    hv_bmid_t ids{*ngid, *neid, *ngid, *neid};
    e = hv_bmap_update_hdl(
        hdl, HV_BMAP_UPDT_GID | HV_BMAP_UPDT_EID | HV_BMAP_UPDT_CGID | HV_BMAP_UPDT_CEID, &ids);
    if (e != 0) {
        char et[HV_UUID_STRLEN + 1];
        OV_ERROR(e, "Failed to update eid %s in bmap hdr of transient file %s",
                 hv_cfs_id_tostr(neid, et), full);
    } else if ((e = hv_bmap_reset_dregion(hdl, 0, 0)) != 0) {
        OV_ERROR(e, "Failed to reset DMAP bits of transient file:%s", full);
    }
    // The handle is put after success and failure alike. An error from the put is reported only if
    // no earlier step failed, so the first cause is the one returned.
    const int pe = hv_bmap_put_bcentry(hdl);
    return e != 0 ? e : pe;
}

int hv_clog_duf_prepush(hv_txn_t *t)
{
    // Decides under the parents' lock what becomes of the upload: pushed, placed in lost+found,
    // kept in the local namespace, or dropped as needless. After HV_DUF_REDUCED the transaction
    // has already been released, so the caller must not use it again.
    hv_mimo_t *m = t->tx_mvin;
    OV_ASSERT(m != nullptr && m->m_cfp != nullptr);
    const cfs_id_t pfid = m->m_pfid;
    Parents p;
    p.lock(m, pfid, hv_gctx->hvt_seqno.load());
    // Without a cached parent there are no later records or folder flags to consult, so the
    // temporary-file flag alone decides.
    if (p.pfb == nullptr)
        return (m->m_flags & HV_MIMO_TMPFILE) ? HV_DUF_LNS : HV_DUF_PUSH;
    const bool ancestor_deleted =
        ((p.pfb->fb_flags.load() | p.pfb->fb_hflags) & HV_FB_USER_DELETED) != 0;
    hv_fbid_t snap;
    bool in_lf = false;
    // The parent is held: its snapshot comes from under that hold, not from
    // a second bucket lock taken out of order.
    if (hv_getfbid_byfid_locked(&pfid, &snap, hv_fid_hash(&pfid),
                                HV_LK_HELD | HV_LK_DELETED | HV_LK_ORPHANED) != nullptr) {
        const ov_u64 fl = snap.fbi_info.fbin_flags;
        // A folder inside lost+found never reaches the cloud under its own id.
        in_lf = (((ov_u32)fl | (ov_u32)(fl >> 32)) & HV_FB_NEVER_CLOUD) != 0;
    }
    hv_mimo_t *x = nullptr;
    // Both questions are answered from the records on the held parent, so they have to be asked
    // before it is released.
    const bool deleted = hv_mimo_is_deleted(p.pfb, m, &x);
    const bool moved_out = hv_mimo_is_moved_out(p.pfb, m, &x);
    const char *name = m->m_cfp->mp_name;
    const bool tmpfile = (m->m_flags & HV_MIMO_TMPFILE) != 0;
    int outcome;
    bool reduce = false;
    // The order of the cases matters. A later delete wins over everything, except for a temporary
    // file. A file that has been moved out escapes both lost+found and the deletion of its old
    // folder: moved out of a user-deleted folder, it reaches the third case and is still pushed.
    if (deleted && !tmpfile) {
        OV_DEBUG(1,
                 "upload_file of %s got reduced as it is a local-only file and got deleted later.",
                 name);
        reduce = true;
    } else if (in_lf && !moved_out) {
        OV_DEBUG(1, "upload_file of %s getting moved to lost+found as ancestor is in lost+found",
                 name);
        outcome = HV_DUF_LOCAL_LF;
    } else if (!ancestor_deleted || moved_out) {
        outcome = tmpfile ? HV_DUF_LNS : HV_DUF_PUSH;
    } else {
        OV_DEBUG(1, "upload_file of %s got reduced as parent got user-deleted", name);
        m->m_flags |= HV_MIMO_PURGE_DATA;
        // The mark goes to the destination folder if the file has one, otherwise to its only
        // parent.
        hv_gb_mark_for_deletion(&m->m_cfp->mp_id, &m->m_cfp->mp_rev,
                                p.dpfb != nullptr ? p.dpfb : p.pfb, 8);
        reduce = true;
    }
    if (reduce) {
        // Same order as at the end of a push-done: the record is dropped under the lock, the
        // parents are let go, and the transaction is released last.
        t->tx_flags |= HV_TXN_COMPLETED;
        hv_clog_drop_mimo(t, p.pfb, m);
        p.release();
        hv_clog_txdone(t, &pfid, nullptr);
        return HV_DUF_REDUCED;
    }
    p.release();
    return outcome;
}

void hv_clog_duf_push(hv_txn_t *t, cfs_id_t *ngid, cfs_id_t *neid, cfs_id_t *npfid,
                      const cfs_id_t *cgid, const cfs_id_t *ceid, const hv_bmrarray_t *regions)
{
    // Fills the host's upload request and sends it. Nothing is returned: the new ids are written
    // through the caller's pointers, and the result is read from the request slots of the thread's
    // API context.
    hv_mimo_t *m = t->tx_mvin;
    const hv_dufrec_t r = hv_dufrec_of(t);
    char dp[HV_DATAPATH_BUFSZ];
    hv_datapath(dp, &m->m_cfp->mp_id, &m->m_cfp->mp_rev);
    bool patched = false;
    // The transient area comes first. Only if the file is missing there and the transaction is
    // pushed as an upload is another area used, chosen by the record's state.
    if (hv_transient_stat(&m->m_cfp->mp_id, &m->m_cfp->mp_rev, false) != 0 &&
        (t->tx_flags & HV_TXN_AS_UPLOAD)) {
        const char *area =
            m->m_state == HV_MSTATE_UPDATED ? hv_gctx->hvt_lf_dcfs : hv_gctx->hvt_lns;
        snprintf(tls_path_scratchpad, sizeof(tls_path_scratchpad), "%s/%s", area, dp);
        OV_INFO("Patching the file at %s and then pushing to CFS", tls_path_scratchpad);
        // Remembered because a file outside the transient area is sent through a different host
        // call below.
        patched = true;
    } else {
        snprintf(tls_path_scratchpad, sizeof(tls_path_scratchpad), "%s/%s", hv_gctx->hvt_transient,
                 dp);
        OV_DEBUG(1, "Doing delta_upload from %s", tls_path_scratchpad);
    }
    hv_opinfo_t oi{};
    // The precision limits how many bytes are read as well as written, so a source field that
    // fills its space without a terminator is not overrun.
    snprintf(oi.opi_username, sizeof(oi.opi_username), "%.*s", HV_OPINFO_USERNAME_LEN - 1,
             r.cmn->cmn_oi.oi_username);
    snprintf(oi.opi_appname, sizeof(oi.opi_appname), "%.*s", HV_OPINFO_APPNAME_LEN - 1,
             r.cmn->cmn_appname);
    oi.opi_time = m->m_lmtime;
    hv_ufop_t op{};
    hv_ufin_t &in = op.ufop_in;
    in.ufi_cpath = r.path;
    in.ufi_lpath = tls_path_scratchpad;
    // Without a list the region count and data size stay at zero from the initialisation.
    if (regions != nullptr) {
        in.ufi_regions = regions->bmra_arr;
        in.ufi_nregions = regions->bmra_cnt;
        // Total of the dirty bytes, not the file size: regions of 4096 and 8192 bytes give 12288.
        for (ov_u32 i = 0; i < regions->bmra_cnt; i++)
            in.ufi_dsize += regions->bmra_arr[i].bmr_len;
    }
    in.ufi_pfid = m->m_pfid;
    if (r.drvid != nullptr)
        memcpy(&in.ufi_drvid, r.drvid, sizeof(in.ufi_drvid));
    in.ufi_size = r.size;
    in.ufi_altsize = r.altsize;
    in.ufi_txid = t->tx_oid;
    hv_sha512_t digest;
    memcpy(&digest, &m->m_cfp->mp_checksum.ck_sha512, sizeof(digest));
    hv_sha512_tostr(&digest, in.ufi_sha512);
    hv_cfs_id_tostr(&m->m_cfp->mp_id, in.ufi_gid);
    hv_cfs_id_tostr(&m->m_cfp->mp_rev, in.ufi_eid);
    // With a cloud pair given, that pair is sent as the alternate ids and the previous revision is
    // sent as null. Otherwise the previous revision comes from the move record.
    if (cgid != nullptr && ceid != nullptr) {
        hv_cfs_id_tostr(cgid, in.ufi_altgid);
        hv_cfs_id_tostr(ceid, in.ufi_alteid);
        hv_cfs_id_tostr(&hv_zero_id, in.ufi_pveid);
    } else {
        hv_cfs_id_tostr(&m->m_pveid, in.ufi_pveid);
    }
    hv_push_upload_ltoken(r.path, m, in.ufi_ltokstr);
    // The token is a secret: a prefix names it well enough in the log.
    OV_DEBUG(1, "Sending lock token file %s:%.8s", in.ufi_gid, in.ufi_ltokstr);
    op.ufop_out.ufo_newpfid = npfid;
    op.ufop_out.ufo_newgid = ngid;
    op.ufop_out.ufo_neweid = neid;
    hv_api_ctx_t *ac = &hv_api_lctx;
    // The context is reused by each push of this thread. An answer left in a slot would be taken
    // for this request's by hv_last_rcode and save_requests.
    memset(&ac->ctx_cfs.cfs_req, 0, sizeof(ac->ctx_cfs.cfs_req));
    ac->ctx_hovrel.hv_utxid = t->tx_oid;
    ac->ctx_hovrel.hv_ctxid = t->tx_id;
    ac->ctx_type = HV_CTX_PUSH;
    if (patched)
        hv_host.HvPushDeltaUploadPatchedFileCFS_C(ac, &oi, &op);
    else
        hv_host.HvPushDeltaUploadFileCFS_C(ac, &oi, &op);
    // The cloud wants the whole file. The flag stays on the transaction, so the caller switches
    // roads now and a retried pass skips the dirty ranges.
    if (op.ufop_out.ufo_tupload)
        t->tx_flags |= HV_TXN_FULLUPLOAD;
}

// Takes one transaction through pre-push, push and post-push, and returns the code that decides
// its fate. A diff push may turn into a whole-file push midway; HV_TXN_FULLUPLOAD records that and
// also selects the post-push at the end.
ov_u32 hv_clog_do_dupload_file(hv_txn_t *t)
{
    cfs_id_t ngid{}, neid{}, npfid{};
    ov_u32 rc = HV_PUSH_INITIAL;
    const int oc = hv_clog_duf_prepush(t);
    if (OV_CRASH_POINT(HV_CP_PUSH_PREPUSH) != 0)
        return HV_PUSH_RETRY;
    OV_ASSERT(oc >= HV_DUF_REDUCED && oc <= HV_DUF_LNS);
    // Pre-push has released the transaction, so t is not touched any more.
    if (oc == HV_DUF_REDUCED)
        return HV_PUSH_REDUCED;
    hv_mimo_t *m = t->tx_mvin;
    hv_bmrarray_t *regions = nullptr;
    void *hdl = nullptr;
    char cfname[HV_CFNAME_LEN] = {};
    if (oc == HV_DUF_PUSH) {
        char dp[HV_DATAPATH_BUFSZ];
        hv_datapath(dp, &m->m_cfp->mp_id, &m->m_cfp->mp_rev);
        const char *area = m->m_state == HV_MSTATE_LNS ? hv_gctx->hvt_lns : hv_gctx->hvt_transient;
        char full[PATHBUF];
        snprintf(full, sizeof(full), "%s/%s", area, dp);
        // A retried transaction keeps the context of its first attempt. A new one is zeroed, and
        // the empty request id in its first entry tells save_requests that nothing is stored yet.
        if (pd_of(t) == nullptr) {
            t->tx_priv = calloc(1, sizeof(hv_pd_ctx_t));
            t->tx_pdeinit_cb = nullptr;
        }
        if (pd_of(t) == nullptr) {
            OV_ERROR(ENOMEM, "Cannot allocate memory for pushdone context of txn");
            rc = HV_PUSH_NOMEM;
            hv_push_set_local_rcode(rc);
            npfid = m->m_pfid;
            // No memory: the pass ends here and the transaction is retried.
            return rc;
        }
        hv_pd_ctx_t *pd = pd_of(t);
        // Skipped when an earlier pass already learned that the whole file is wanted; rc then
        // still holds HV_PUSH_INITIAL on the way into the whole-file branch.
        if (!(t->tx_flags & HV_TXN_FULLUPLOAD)) {
            ov_u64 ino;
            // The inode number is normally computed from the revision id without touching the
            // file. For transactions with these flags it is read from the file itself.
            if (t->tx_flags & (HV_TXN_STATINODE | HV_TXN_RF_CNS2LNS)) {
                struct stat st;
                if (::stat(full, &st) != 0) {
                    OV_ERROR(errno, "Failed to stat file:%s while doing clog dupload", full);
                    ov_log_flush();
                    OV_ASSERT(!"the data file of a diff upload exists");
                }
                ino = st.st_ino;
            } else {
                ino = hv_id2ino(&m->m_cfp->mp_rev);
            }
            char gt[HV_UUID_STRLEN + 1];
            hv_cfs_id_tostr(&m->m_cfp->mp_id, gt);
            int e = hv_bmap_get_bcentry(full, &m->m_cfp->mp_rev, ino, true, &hdl);
            if (e != 0) {
                OV_ERROR(e, "Failed to get bitmap cache handle for gid %s.", gt);
                ov_log_flush();
                OV_ASSERT(!"a diff upload has its bitmaps");
            }
            e = hv_bmap_get_contig_dregions(hdl, 0, 0, HV_DUF_MAX_REGION, &regions);
            if (e != 0) {
                OV_ERROR(e, "Failed to fetch dirty region list for gid %s.", gt);
                ov_log_flush();
                OV_ASSERT(!"the dirty regions of a diff upload can be read");
            }
            cfs_id_t cg{}, ce{};
            // The bitmap header of such a file holds the cloud ids its dirty ranges relate to.
            // They go out as the alternate pair, as the move record carries the file's own ids.
            const bool clone = (t->tx_flags & HV_TXN_RF_CNS2LNS) != 0;
            if (clone) {
                cg = hv_bmap_get_cgid_from_hdl(hdl);
                ce = hv_bmap_get_ceid_from_hdl(hdl);
            }
            hv_clog_duf_push(t, &ngid, &neid, &npfid, clone ? &cg : nullptr, clone ? &ce : nullptr,
                             regions);
            rc = hv_last_rcode(hv_api_lctx.ctx_cfs.cfs_req);
            if (OV_CRASH_POINT(HV_CP_PUSH_ANSWER) != 0) {
                hv_bmrarray_deinit(regions);
                put_handle(hdl);
                return HV_PUSH_RETRY;
            }
        }
        if (t->tx_flags & HV_TXN_FULLUPLOAD) {
            put_handle(hdl);
            // If the request already succeeded, the file is not sent a second time and only the
            // bookkeeping below remains.
            if (!hv_push_cloud_success(rc)) {
                // Everything the diff attempt left behind is cleared, slots, saved requests and
                // returned ids, so that the whole-file push counts as a first attempt and its
                // answers are not mixed with the refused one's.
                memset(&hv_api_lctx.ctx_cfs.cfs_req, 0, sizeof(hv_api_lctx.ctx_cfs.cfs_req));
                memset(pd->pd_req, 0, sizeof(pd->pd_req));
                ngid = neid = npfid = cfs_id_t{};
                hv_clog_uf_dopush(t, &ngid, &neid, &npfid, cfname);
                rc = hv_last_rcode(hv_api_lctx.ctx_cfs.cfs_req);
                // Leaves before post-push, so no push-done is written and the transaction can run
                // again. The first request is saved if the context has none.
                if (hv_push_is_retry(rc)) {
                    t->tx_flags |= HV_TXN_REQUEUED;
                    if (pd->pd_req[0].req_id[0] == '\0')
                        pd->pd_req[0] = hv_api_lctx.ctx_cfs.cfs_req[0];
                    OV_WARN(
                        "File could not upload to the cloud with rcode %x. Operation will be retried later",
                        rc);
                    hv_bmrarray_deinit(regions);
                    return rc;
                }
            }
            save_requests(pd);
        }
        hv_bmrarray_deinit(regions);
        regions = nullptr;
    } else {
        // No request is sent on these two roads; a local result code stands in for the cloud's
        // answer and steers the push-done.
        if (oc == HV_DUF_LOCAL_LF) {
            rc = HV_PUSH_LOSTFOUND;
            const hv_dufrec_t r = hv_dufrec_of(t);
            hv_dan_fupldprogress(r.drvid, r.path, r.size, 0, HV_DA_NOTIFY_UPLD_ACTIVE);
        } else {
            // The file stays as it is, so its present ids serve as the new ones.
            ngid = m->m_cfp->mp_id;
            neid = m->m_cfp->mp_rev;
            rc = HV_PUSH_LNS;
        }
        // Reporting the present parent as the new one keeps the push-done from changing the
        // folder's id.
        npfid = m->m_pfid;
        hv_push_set_local_rcode(rc);
    }
    if (t->tx_flags & HV_TXN_FULLUPLOAD) {
        bool npcached = false;
        return hv_clog_uf_postpush(t, &ngid, &neid, &npfid, &npcached, cfname[0] ? cfname : nullptr,
                                   rc);
    }
    const ov_u32 res = hv_clog_duf_postpush(t, &ngid, &neid, &npfid, hdl, rc);
    // On a retry post-push returns before it takes over the bitmap handle, so it is put here.
    if (hv_push_is_retry(rc))
        put_handle(hdl);
    return res;
}

ov_u32 hv_clog_duf_postpush(hv_txn_t *t, const cfs_id_t *ngid, const cfs_id_t *neid,
                            const cfs_id_t *npfid, void *hdl, ov_u32 rc)
{
    // Turns the push's answer into a durable push-done record and then processes it. A retry code
    // returns at once, with nothing written and the handle still the caller's; on the normal road
    // the processing releases the handle.
    hv_mimo_t *m = t->tx_mvin;
    OV_ASSERT(m != nullptr && m->m_cfp != nullptr);
    if (hv_push_is_retry(rc)) {
        t->tx_flags |= HV_TXN_REQUEUED;
        OV_WARN(
            "File %s could not upload to the cloud with rcode %x. Operation will be retried later.",
            m->m_cfp->mp_name, rc);
        return rc;
    }
    const hv_dufrec_t r = hv_dufrec_of(t);
    hv_dan_fupldprogress(r.drvid, r.path, r.size, r.size, HV_DA_NOTIFY_UPLD_FINISHED);
    cfs_id_t ids[8] = {};
    ids[0] = m->m_pfid;
    // Slot 2 names a new parent only if the cloud changed it. For parent A answered with A, or
    // with a null id, it stays null.
    const bool moved = differs(npfid, m->m_pfid);
    if (moved)
        ids[2] = *npfid;
    // For a cloud-to-local rename whose parent did not change, the old file id comes from the
    // move-out record, if there is one; otherwise it is the move-in's.
    ids[4] = !moved && hv_txn_is_rf_cns2lns(t) && t->tx_mvout ? t->tx_mvout->m_cfp->mp_id
                                                              : m->m_cfp->mp_id;
    ids[5] = m->m_cfp->mp_rev;
    if (ngid)
        ids[6] = *ngid;
    if (neid)
        ids[7] = *neid;
    // Raised on the old parent id before the record is written, and only when a successful push
    // brought a new parent, to cover the time in which the folder changes its id. It is taken down
    // after the processing, or at once if the record cannot be written.
    cfs_id_t barrier = m->m_pfid;
    const bool barred = hv_push_cloud_success(rc) && moved;
    if (barred)
        hv_add_ufpush_barrier(&barrier, __FILE_NAME__, __LINE__);
    const ov_u32 typ = hv_txn_type(t);
    // A rename carried out as a diff upload is recorded as a diff upload; other types are kept.
    const ov_u32 ptyp =
        typ == HV_LOG_DUPLOAD_FILE || typ == HV_LOG_RENAME_FILE || hv_txn_is_rf_cns2lns(t)
            ? (ov_u32)HV_LOG_DUPLOAD_FILE
            : typ;
    if (hv_clog_mark_pushdone(t, ptyp, &r.cmn->cmn_oi, ids) != 0) {
        if (barred)
            hv_del_ufpush_barrier(&barrier, __FILE_NAME__, __LINE__);
        // The processing, which would have put the handle, is not reached on this road.
        if (hdl != nullptr)
            hv_bmap_put_bcentry(hdl);
        return HV_PUSH_PDWRITE_FAIL;
    }
    if (OV_CRASH_POINT(HV_CP_PUSH_PUSHDONE) != 0)
        return HV_PUSH_RETRY;
    bool reinc = false;
    // Saved now, since the processing may release the transaction.
    const ov_u64 ctxid = t->tx_id;
    // A local copy that turns a missing pointer into a null id, which the processing reads as no
    // change of parent.
    cfs_id_t np = npfid ? *npfid : cfs_id_t{};
    const ov_u32 res = hv_clog_duf_process_pushdone(t, ngid, neid, &np, &reinc, hdl, rc);
    // The barrier has to be removed under the id the folder ends up with. If A became B, it is B;
    // if the change did not take place, because B was already cached for example, it is still A.
    if (barred)
        hv_del_ufpush_barrier(reinc ? &np : &barrier, __FILE_NAME__, __LINE__);
    hv_clog_mark_process_pushdone(ctxid);
    return res;
}

// Applies the outcome to the cache. Lost+found and local-namespace results branch off first; then
// the parent folder takes its new id if it has one, the data is moved, and the location table,
// move record and global map follow. It owns hdl and puts it before the parents are let go.
ov_u32 hv_clog_duf_process_pushdone(hv_txn_t *t, const cfs_id_t *ngid, const cfs_id_t *neid,
                                    const cfs_id_t *npfid, bool *reincarnated, void *hdl, ov_u32 rc)
{
    *reincarnated = false;
    hv_mimo_t *m = t->tx_mvin;
    const hv_dufrec_t r = hv_dufrec_of(t);
    // Describes the file for the later question to the host whether its data is worth keeping in
    // the cache.
    hv_cparam_t cp{};
    snprintf(cp.cp_path, sizeof(cp.cp_path), "%s", r.path);
    cp.cp_uid = r.cmn->cmn_oi.oi_userid;
    cp.cp_size = r.size;
    cp.cp_op = 1;
    cfs_id_t pfid = m->m_pfid;
    Parents p;
    // Covers a refusal by the cloud as well as files that pre-push already sent to lost+found.
    if (hv_push_to_lostfound(rc)) {
        if (hv_push_cancelled(rc))
            OV_WARN("Diff upload of %s was refused by the cloud with rcode %x; placing it in "
                    "lost+found",
                    r.path, rc);
        put_handle(hdl);
        return to_lostfound(t, pfid, rc);
    }
    if (rc == HV_PUSH_LNS) {
        put_handle(hdl);
        return hv_clog_duf_cns2lns_process_pushdone(t);
    }
    if (differs(npfid, pfid)) {
        // Done before the parents are locked. On success pfid switches to the new id, so that the
        // lock below finds the folder under it; for a folder already cached or deleted the old id
        // is kept and the push-done goes on.
        int e = hv_reinc_folder(&pfid, npfid, t, 0);
        char o[HV_UUID_STRLEN + 1], n[HV_UUID_STRLEN + 1];
        hv_cfs_id_tostr(&pfid, o);
        hv_cfs_id_tostr(npfid, n);
        switch (e) {
        case 0:
            OV_DEBUG(1, "Folder reincarnation from %s -> %s successful.", o, n);
            pfid = *npfid;
            *reincarnated = true;
            break;
        case ENOENT:
            OV_INFO("Folder reincarnation from %s -> %s found %s already in cache", o, n, n);
            break;
        case EEXIST:
            OV_INFO("Folder reincarnation from %s -> %s found %s already deleted", o, n, o);
            break;
        case ENOTSUP:
            OV_WARN(
                "Error encountered during reincarnation of folder from %s -> %s, as new fid %s belongs to folder in purgatory",
                o, n, n);
            put_handle(hdl);
            // The new parent cannot be used, so the file's record is dropped from the old one. The
            // push keeps the cloud's code, as the upload itself is not in doubt.
            p.lock(m, pfid, hv_gctx->hvt_seqno.load());
            return drop_and_finish(t, p, pfid, rc);
        case ENXIO:
            OV_ERROR(e, "Folder reincarnation from %s -> %s cannot be done as %s is a local folder",
                     o, n, n);
            ov_log_flush();
            OV_ASSERT(!"a cloud folder is reincarnated");
            break;
        default:
            OV_ERROR(e,
                     "Error encountered during reincarnation of folder due to fid change %s -> %s",
                     o, n);
            put_handle(hdl);
            t->tx_flags |= HV_TXN_PDFAILED;
            return HV_PUSH_PDFAILED;
        }
    }
    p.lock(m, pfid, (t->tx_flags & HV_TXN_RF_CNS2LNS) ? 1 : hv_gctx->hvt_seqno.load());
    OV_ASSERT(p.pfb != nullptr);
    if (ngid != nullptr)
        hv_mimo_drop_cnsout_byid(p.pfb, m, ngid);
    // Copied because the move record is marked with the new ids further down, while the global map
    // update after that still needs the old pair.
    const cfs_id_t ogid = m->m_cfp->mp_id, oeid = m->m_cfp->mp_rev;
    int gbctx;
    // The two roads differ in where the data lies. A cloud-to-local rename takes it from the local
    // namespace, with the handle still open because the bitmap header is rewritten there; other
    // diff uploads take it from the transient area.
    if (t->tx_flags & HV_TXN_RF_CNS2LNS) {
        const int e = hv_clog_duf_lns_to_blkfs(t, hdl, ngid, neid);
        put_handle(hdl);
        if (e != 0)
            return finish(t, p, pfid, HV_PUSH_PDFAILED);
        gbctx = 8;
    } else {
        // The host decides whether the data stays cached. Only then do the bitmaps matter, so a
        // file that is not kept skips their update.
        const bool keep = hv_host.HvIsCacheCandidate_C(&cp);
        if (keep && hdl != nullptr) {
            char dp[HV_DATAPATH_BUFSZ];
            hv_datapath(dp, &ogid, &oeid);
            // The first id is a placeholder: without HV_BMAP_UPDT_GID in the flags it is not meant
            // to be written. The revision and the cloud pair are set to the new ids.
            hv_bmid_t ids{hv_zero_id, *neid, *ngid, *neid};
            int e = hv_bmap_update_hdl(
                hdl, HV_BMAP_UPDT_EID | HV_BMAP_UPDT_CGID | HV_BMAP_UPDT_CEID, &ids);
            if (e != 0) {
                char et[HV_UUID_STRLEN + 1];
                OV_ERROR(e, "Failed to update eid %s in bmap hdr of transient file %s",
                         hv_cfs_id_tostr(neid, et), dp);
            } else if ((e = hv_bmap_reset_dregion(hdl, 0, 0)) != 0) {
                OV_ERROR(e, "Failed to reset DMAP bits of transient file:%s", dp);
            }
            if (e != 0) {
                put_handle(hdl);
                // With the parent deleted the data is not needed any more, so the failure is not
                // passed on and the record is simply dropped.
                if (gone(p.pfb))
                    return drop_and_finish(t, p, pfid, rc);
                return finish(t, p, pfid, HV_PUSH_PDFAILED);
            }
        }
        put_handle(hdl);
        int e = hv_datafs_mv_file(&ogid, &oeid, ngid, neid, keep, false, hv_gctx->hvt_blkfs_fd);
        if (OV_CRASH_POINT(HV_CP_PUSH_INPD) != 0)
            return finish(t, p, pfid, HV_PUSH_PDFAILED);
        // A missing source is accepted on a replay only, where it means that the move was
        // completed before the restart.
        if (e != 0 && !((t->tx_flags & HV_TXN_REPLAYED) && e == ENOENT)) {
            OV_ERROR(e, "Failed to move file %s from transient area to DCFS/BLKFS", r.path);
            if (gone(p.pfb))
                return drop_and_finish(t, p, pfid, rc);
            return finish(t, p, pfid, HV_PUSH_PDFAILED);
        }
        const hv_rfloc_t loc = (hv_rfloc_t)3;
        if (hv_rfloc_updt_key_and_val(&ogid, &oeid, ngid, neid, &loc, nullptr, nullptr,
                                      __FILE_NAME__, __LINE__) != 0) {
            // The data has moved but the table does not know it, so the cache goes read-only; the
            // push still reports the cloud's code.
            hv_set_opmode_rdonly(16);
            return finish(t, p, pfid, rc);
        }
        gbctx = HV_GBU_DUPLOAD;
    }
    hv_mimo_mark_push_file(p.pfb, m, ngid, neid, HV_MSTATE_DCFS, nullptr, 0);
    // The lookup may have supplied a group id of its own; if it is null, the old file id is used.
    // It reaches the global map only on the cloud-to-local road.
    const cfs_id_t gbgid = hv_cfs_id_is_null(&p.gbgid) ? ogid : p.gbgid;
    if (hv_updtgb_add2gmap(t, p.dpfb, &ogid, &oeid, ngid, neid, gbctx == 8 ? &gbgid : nullptr,
                           HV_MSTATE_DCFS, r.path, gbctx) != 0)
        return finish(t, p, pfid, HV_PUSH_PDFAILED);
    // Checked after the map update, so the global map knows the new ids even when the record of a
    // deleted folder is dropped.
    if (gone(p.pfb))
        return drop_and_finish(t, p, pfid, rc);
    // Raised but never lowered, so transactions that finish out of order leave the highest id in
    // place.
    if (p.pfb->fb_cdonetxid < t->tx_oid)
        p.pfb->fb_cdonetxid = t->tx_oid;
    hv_fbuf_mark_delref_stale(p.pfb, m);
    // The record normally stays on the folder, so the count is not zero and finish just lets the
    // parents go.
    return finish(t, p, pfid, rc);
}
