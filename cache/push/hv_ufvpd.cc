// The vain upload (type 11): the cloud already holds these bytes, so its
// push-done only moves the transient data into the full-file store under
// the file's own group id and its previous entry id and lets the parent's
// next refresh retire the move-in.
#include <cerrno>

#include "hv_dan.h"
#include "hv_datafs.h"
#include "hv_datamv.h"
#include "hv_gbupdt.h"
#include "hv_mimo.h"
#include "hv_push.h"
#include "hv_rfloc.h"
#include "hv_ufplace.h"
#include "hv_upkeep.h"
#include "ov_fault.h"
#include "ov_logging_common.h"

namespace {

const hv_log_ufhdr_t *record_of(const hv_txn_t *t)
{
    return reinterpret_cast<const hv_log_ufhdr_t *>(t->tx_logdata);
}
const char *path_of(const hv_txn_t *t)
{
    return reinterpret_cast<const char *>(t->tx_logdata) + sizeof(hv_log_ufhdr_t);
}

}  // namespace

ov_u32 hv_clog_ufv_postpush(hv_txn_t *t, const cfs_id_t *npfid, const cfs_id_t *ngid,
                            const cfs_id_t *neid, ov_u32 rc)
{
    hv_mimo_t *m = t->tx_mvin;
    OV_ASSERT(m != nullptr && m->m_cfp != nullptr);
    cfs_id_t ids[8] = {};
    ids[0] = m->m_pfid;
    ids[4] = m->m_cfp->mp_id;
    ids[5] = m->m_cfp->mp_rev;
    ids[6] = *ngid;
    ids[7] = *neid;
    if (hv_clog_mark_pushdone(t, hv_txn_type(t), &record_of(t)->uf_cmn.cmn_oi, ids) != 0)
        return HV_PUSH_PDWRITE_FAIL;
    if (OV_CRASH_POINT(HV_CP_PUSH_PUSHDONE) != 0)
        return HV_PUSH_RETRY;
    const ov_u64 ctxid = t->tx_id;
    const ov_u32 res = hv_clog_ufv_process_pushdone(t, npfid, ngid, neid, rc);
    hv_clog_mark_process_pushdone(ctxid);
    return res;
}

ov_u32 hv_clog_ufv_process_pushdone(hv_txn_t *t, const cfs_id_t * /*npfid*/, const cfs_id_t *ngid,
                                    const cfs_id_t *neid, ov_u32 rc)
{
    hv_mimo_t *m = t->tx_mvin;
    const hv_log_ufhdr_t *h = record_of(t);
    const cfs_id_t pfid = m->m_pfid;
    const cfs_id_t ogid = m->m_cfp->mp_id, oeid = m->m_cfp->mp_rev;
    hv_fbuf_t *pfb = nullptr, *dpfb = nullptr;
    hv_pair_lock_t prec{};  // the pair lock itself, when the file moved
    hv_pair_lock_t *pr = &prec;
    cfs_id_t gbgid{};
    hv_getpfbs_bygid(&ogid, &pfid, &pfb, &dpfb, &pr, &gbgid, hv_gctx->hvt_seqno.load());
    auto release = [&] {
        if (pr != nullptr)
            hv_pair_unlock(pr);
        else if (pfb != nullptr)
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
        pfb = nullptr;
        pr = nullptr;
    };
    auto gone = [&] { return ((pfb->fb_flags.load() | pfb->fb_hflags) & HV_FB_DELETED) != 0; };
    auto drop = [&] {
        m->m_flags |= HV_MIMO_PURGE_DATA;
        hv_clog_drop_mimo(t, pfb, m);
    };
    // Whether this push-done releases is read before the parent is let go:
    // a record left on it is its refresh's from then on.
    auto finish = [&](ov_u32 r) {
        if (r == HV_PUSH_PDFAILED)
            t->tx_flags |= HV_TXN_PDFAILED;
        const bool last = t->tx_mcount.load() == 0;
        release();
        if (last)
            hv_clog_txdone(t, &pfid, nullptr);
        return r;
    };
    if (pfb == nullptr) {
        // The parent left the cache: nothing here shows the file any more.
        drop();
        return finish(rc);
    }
    hv_dan_fileupload(reinterpret_cast<const ov_u8 *>(&h->uf_cmn.cmn_drvid), path_of(t),
                      HV_DA_NOTIFY_CFS_UPLOAD, t->tx_oid);
    int r = hv_datafs_mv_file(&ogid, &oeid, ngid, neid, true, false, hv_gctx->hvt_dcfs_fd);
    if (r != 0 && !((t->tx_flags & HV_TXN_REPLAYED) && r == ENOENT)) {
        OV_ERROR(r, "Failed to move file %s from transient area to DCFS", path_of(t));
        if (gone()) {
            drop();
            return finish(rc);
        }
        return finish(HV_PUSH_PDFAILED);
    }
    const hv_rfloc_t loc = HV_RFLOC_DCFS;
    if (hv_rfloc_updt_key_and_val(&ogid, &oeid, ngid, neid, &loc, nullptr, nullptr, __FILE_NAME__,
                                  __LINE__) != 0) {
        hv_set_opmode_rdonly(16);
        return finish(rc);
    }
    hv_mimo_mark_push_file(pfb, m, ngid, neid, HV_MSTATE_DCFS, nullptr, 0);
    const cfs_id_t bgid = hv_cfs_id_is_null(&gbgid) ? ogid : gbgid;
    if (hv_updtgb_add2gmap(t, dpfb, &ogid, &oeid, ngid, neid, &bgid, HV_MSTATE_DCFS, path_of(t),
                           HV_GBU_VUPLOAD) != 0)
        return finish(HV_PUSH_PDFAILED);
    if (gone()) {
        drop();
        return finish(rc);
    }
    if (pfb->fb_cdonetxid < t->tx_oid)
        pfb->fb_cdonetxid = t->tx_oid;
    hv_fbuf_mark_delref_stale(pfb, m);
    release();
    return rc;
}
