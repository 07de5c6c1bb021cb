// The choice of the area a clone is made from: the pending change of the
// file decides whether its bytes come from the transient area, the local
// namespace, dcfs or BLKFS, and a version not cached yet is cached first.
#include "hv_clonesrc.h"

#include "hv_cachefile.h"
#include "hv_ctx.h"
#include "hv_datafs_common.h"
#include "hv_datastat.h"
#include "hv_mimo.h"
#include "hv_rfloc.h"
#include "ov_logging_common.h"

namespace {

// The values index choice_names, so both must keep the same order.
enum Choice { C_TRANSIENT, C_LNS, C_DCFS, C_BLKFS };

const char *const choice_names[] = {"transient", "LNS", "DCFS", "BLKFS"};

// Narrows the change's type to one the chosen area can have. With HV_CTYP_NONE, for example, the
// transient area, LNS and DCFS all give HV_CTYP_BFULL, while BLKFS gives HV_CTYP_PARTIAL whatever
// came in.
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

// Sources in the transient area and LNS are copied, those in DCFS and BLKFS use the move strategy.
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
    // Set after the switch, because each braced assignment above replaces the whole struct and
    // would wipe the type.
    csrc->csrc_ctyp = choice_ctyp(c, ctyp);
}

}  // namespace

// The tests run from the most specific to the most general and the first match wins, so their
// order is part of the rule. On an error return csrc is left untouched.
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

    // Through typp the caller picks whether the type reported by caching replaces ctyp or goes to
    // a throwaway variable.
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
    // A rename-in newer than the folder's cdonetxid goes by the recorded location first. With no
    // usable location, chosen stays false and the flags and state below decide.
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
    // All three flags must be set together; a change with only one or two of them falls through to
    // the state tests.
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
        // Past this branch the state is known to be HV_MSTATE_DCFS.
        c = C_LNS;
    } else if (lmimop->m_utxid == cdonetxid) {
        loc = hv_rfloc_getloc(gid, eid);
        // A lost object is cached again even when the change names a type, and so is a change of
        // type HV_CTYP_NONE. HV_RFLOC_INVALID does not count as lost here.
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
        // If ctyp is HV_CTYP_FULL and caching reports HV_CTYP_PARTIAL, the source is still DCFS.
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
