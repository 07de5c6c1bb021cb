// The clone table and its dispatchers.
#include "hv_clone.h"

#include <cerrno>

#include "hv_ctx.h"
#include "hv_datafs_common.h"
#include "hv_datastat.h"
#include "hv_rfloc.h"
#include "ov_logging_common.h"

// Sends each clone operation to the routine for the file's caching type through the table clonesw.
// Copy and move take the type from the request; demote, id update and save derive it from the
// buffer's clone flags. hv_clone_save also records the loss of a cached object that was moved out
// and not put back.
const hv_cstrat_t hv_cstrats[4] = {
    {HV_CSTRAT_INVALID, "invalid"},
    {HV_CSTRAT_MOVE, "move"},
    {HV_CSTRAT_COPY, "copy"},
    {HV_CSTRAT_PROMOTION, "promotion"},
};

// The row index is the caching type, so the order must follow the HV_CTYP values. Row 0 is empty
// and only hv_clone_save tests for that; the other dispatchers need a type from 1 to 3.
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
    // A buffer without a clone has nothing to save: the result is 0 with *savedp false.
    if (!row.csw_do_save)
        return 0;
    int rc = row.csw_do_save(fb, gb, lmimop, flags, savedp);
    if (*savedp || !(gb->gb_flags & HV_GB_CLONE_MOVED))
        return rc;
    // The cached object became the clone and did not go back: its old place
    // holds nothing any more.
    const cfs_id_t *gid = &lmimop->m_cfp->mp_id, *eid = &lmimop->m_cfp->mp_rev;
    // Only a version still recorded in DCFS or BLKFS is marked lost; another location does not
    // name the place the clone was taken from.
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
