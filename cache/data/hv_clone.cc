// The clone table, its dispatchers and the choice of the area a clone is made
// from.
#include "hv_clone.h"

#include <cerrno>

#include "hv_cachefile.h"
#include "hv_ctx.h"
#include "hv_datafs_common.h"
#include "hv_datastat.h"
#include "hv_rfloc.h"
#include "ov_logging_common.h"

const hv_cstrat_t hv_cstrats[4] = {
    {HV_CSTRAT_INVALID, "invalid"},
    {HV_CSTRAT_MOVE, "move"},
    {HV_CSTRAT_COPY, "copy"},
    {HV_CSTRAT_PROMOTION, "promotion"},
};

const hv_clonesw_t clonesw[4] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr},
    {hv_clone_copy_partial_file, hv_clone_mv_partial_file, hv_clone_partial_demote,
     hv_clone_partial_update_id, hv_clone_partial_save},
    {hv_clone_copy_bfull_file, hv_clone_mv_bfull_file, hv_clone_bfull_demote,
     hv_clone_bfull_update_id, hv_clone_bfull_save},
    {hv_clone_copy_full_file, hv_clone_mv_full_file, hv_clone_full_demote, hv_clone_full_update_id,
     hv_clone_full_save},
};

int hv_clone_file(hv_gbuf_t *gb, hv_cloneop_t *cop, int ctx)
{
    return clonesw[cop->cop_ctype].csw_do_clone(gb, cop, ctx);
}

int hv_clone_file_v2(hv_gbuf_t *gb, hv_moveop_t *mop, int *srvfd)
{
    return clonesw[mop->mop_ctype].csw_do_clone_v2(gb, mop, srvfd);
}

int hv_clone_demote(hv_gbuf_t *gb, const cfs_id_t *pveid)
{
    return clonesw[hv_gb_clone_kind(gb->gb_flags)].csw_do_demote(gb, pveid);
}

int hv_clone_update_id(hv_gbuf_t *gb, const hv_bmid_t *bmid)
{
    return clonesw[hv_gb_clone_kind(gb->gb_flags)].csw_do_update_id(gb, bmid);
}

int hv_clone_save(hv_fbuf_t *fb, hv_gbuf_t *gb, hv_mimo_t *lmimop, unsigned flags, bool *savedp)
{
    *savedp = false;
    const hv_clonesw_t &row = clonesw[hv_gb_clone_kind(gb->gb_flags)];
    if (!row.csw_do_save)
        return 0;
    int rc = row.csw_do_save(fb, gb, lmimop, flags, savedp);
    if (*savedp || !(gb->gb_flags & HV_GB_CLONE_MOVED))
        return rc;
    // The cached object became the clone and did not go back: its old place
    // holds nothing any more.
    const cfs_id_t *gid = &lmimop->m_cfp->mp_id, *eid = &lmimop->m_cfp->mp_rev;
    hv_rfloc_t loc = hv_rfloc_getloc(gid, eid);
    if (loc != HV_RFLOC_DCFS && loc != HV_RFLOC_BLKFS)
        return rc;
    hv_rfloc_t lost = HV_RFLOC_OBJECT_LOST;
    int urc = hv_rfloc_updt_val(gid, eid, &lost, nullptr, nullptr, __FILE_NAME__, __LINE__);
    if (urc != 0) {
        char dpath[HV_DATAPATH_BUFSZ];
        OV_WARN("Failed to set location %s", hv_datapath(dpath, gid, eid));
    }
    // A failed save stays a failure whatever the marking gave.
    return rc != 0 ? rc : urc;
}

namespace {

enum Choice { C_TRANSIENT, C_LNS, C_DCFS, C_BLKFS };

const char *const choice_names[] = {"transient", "LNS", "DCFS", "BLKFS"};

ov_u32 choice_ctyp(Choice c, ov_u32 ctyp)
{
    switch (c) {
    case C_TRANSIENT:
    case C_LNS: return ctyp == HV_CTYP_PARTIAL || ctyp == HV_CTYP_FULL ? ctyp : HV_CTYP_BFULL;
    case C_DCFS: return ctyp == HV_CTYP_FULL ? HV_CTYP_FULL : HV_CTYP_BFULL;
    case C_BLKFS: return HV_CTYP_PARTIAL;
    }
    return HV_CTYP_NONE;
}

void fill_csrc(hv_clonesrc_t *csrc, Choice c, ov_u32 ctyp)
{
    hv_ctx_t *ctx = hv_gctx;
    switch (c) {
    case C_TRANSIENT:
        *csrc = {ctx->hvt_transient, ctx->hvt_trans_fd, 0, "transient", hv_cstrats[HV_CSTRAT_COPY]};
        break;
    case C_LNS:
        *csrc = {ctx->hvt_lns, ctx->hvt_lns_fd, 0, "lns", hv_cstrats[HV_CSTRAT_COPY]};
        break;
    case C_DCFS:
        *csrc = {ctx->hvt_dcfs, ctx->hvt_dcfs_fd, 0, "dcfs", hv_cstrats[HV_CSTRAT_MOVE]};
        break;
    case C_BLKFS:
        *csrc = {ctx->hvt_blkfs, ctx->hvt_blkfs_fd, 0, "blkfs", hv_cstrats[HV_CSTRAT_MOVE]};
        break;
    }
    csrc->csrc_ctyp = choice_ctyp(c, ctyp);
}

}  // namespace

int hv_clone_srcdisp(hv_fbuf_t *spfb, const char *fpath, hv_mimo_t *lmimop, bool *dldonep,
                     hv_clonesrc_t *csrc, int ctx)
{
    const cfs_path_t *cfp = lmimop->m_cfp;
    const cfs_id_t *gid = &cfp->mp_id, *eid = &cfp->mp_rev;
    const ov_u64 cdonetxid = spfb->fb_cdonetxid;
    ov_u32 ctyp = lmimop->m_ctyp;
    int loc = HV_RFLOC_INVALID;
    if (dldonep)
        *dldonep = false;

    auto cache = [&](ov_u32 *typp) {
        int rc = hv_cache_file(gid, eid, cfp->mp_size, cfp->mp_checksum.ck_version, fpath, typp);
        if (rc != 0) {
            OV_ERROR(rc, "Failed to cache the file %s", fpath);
            return rc;
        }
        if (dldonep)
            *dldonep = true;
        return 0;
    };

    Choice c;
    bool chosen = false;
    const ov_u32 mflags = lmimop->m_flags, state = lmimop->m_state;
    if ((mflags & HV_MIMO_RENAME_IN) && lmimop->m_utxid > cdonetxid) {
        loc = hv_rfloc_getloc(gid, eid);
        switch (loc) {
        case HV_RFLOC_TRANSIENT: c = C_TRANSIENT, chosen = true; break;
        case HV_RFLOC_DCFS: c = C_DCFS, chosen = true; break;
        case HV_RFLOC_BLKFS: c = C_BLKFS, chosen = true; break;
        case HV_RFLOC_LNS: c = C_LNS, chosen = true; break;
        case HV_RFLOC_INVALID:
        case HV_RFLOC_OBJECT_LOST: break;
        default: OV_FATAL(0, "Invalid data location %d for pending moved-in file %s", loc, fpath);
        }
    }
    const ov_u32 lnsflags = HV_MIMO_TMPFILE | HV_MIMO_MV_TO_LNS | HV_MIMO_RENAME_IN;
    if (chosen) {
    } else if ((mflags & lnsflags) == lnsflags) {
        c = C_LNS;
    } else if (state == HV_MSTATE_TRANSIENT || state == HV_MSTATE_UPDATED ||
               state == HV_MSTATE_UPDATED_LNS) {
        c = C_TRANSIENT;
    } else if (mflags & HV_MIMO_FROM_LIST) {
        int rc = cache(&ctyp);
        if (rc != 0)
            return rc;
        c = ctyp == HV_CTYP_PARTIAL ? C_BLKFS : C_DCFS;
    } else if (state != HV_MSTATE_DCFS) {
        c = C_LNS;
    } else if (lmimop->m_utxid == cdonetxid) {
        loc = hv_rfloc_getloc(gid, eid);
        if (loc != HV_RFLOC_OBJECT_LOST && ctyp == HV_CTYP_PARTIAL) {
            c = C_BLKFS;
        } else if (loc != HV_RFLOC_OBJECT_LOST && ctyp != HV_CTYP_NONE) {
            c = C_DCFS;
        } else {
            int rc = cache(&ctyp);
            if (rc != 0)
                return rc;
            c = ctyp == HV_CTYP_PARTIAL ? C_BLKFS : C_DCFS;
        }
    } else if (hv_mimo_find_divergence(spfb, eid)) {
        c = C_LNS;
    } else {
        // The change's own type decides; caching's report is not taken.
        ov_u32 cached = HV_CTYP_NONE;
        int rc = cache(&cached);
        if (rc != 0)
            return rc;
        c = ctyp == HV_CTYP_PARTIAL ? C_BLKFS : C_DCFS;
    }

    OV_DEBUG(1,
             "Clone source for %s: %s, type: %d, state: %d, utxid: %llu, cdonetxid: %llu, ctx: "
             "%d, loc_ht: %d",
             cfp->mp_name, choice_names[c], (int)ctyp, (int)state,
             (unsigned long long)lmimop->m_utxid, (unsigned long long)cdonetxid, ctx, loc);
    fill_csrc(csrc, c, ctyp);
    return 0;
}
