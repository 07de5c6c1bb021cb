// The cloud-log stages of a folder rename. A folder that exists only here
// has nothing in the cloud to move: out of a deleted parent it is created
// at its new place, into a deleted parent it simply goes. A cloud folder
// moved into a deleted parent is deleted in the cloud from where it was.
#include <cerrno>
#include <cstring>
#include <string>

#include "hv_host.h"
#include "hv_jpatch.h"
#include "hv_mimo.h"
#include "hv_nsapi.h"
#include "hv_nslog.h"
#include "hv_nslog_int.h"
#include "hv_nspush.h"
#include "hv_renpush.h"
#include "hv_upkeep.h"
#include "ov_fault.h"
#include "ov_logging_common.h"
#include "ov_utf8.h"

namespace {

// Lookups in these stages must also find deleted and orphaned folders, because the choice of what
// to push depends on those states.
constexpr int ANY_FOLDER = HV_LK_DELETED | HV_LK_ORPHANED;

const hv_log_rdhdr_t *rd_of(const hv_txn_t *t)
{
    return reinterpret_cast<const hv_log_rdhdr_t *>(t->tx_logdata);
}
const char *src_of(const hv_txn_t *t)
{
    return reinterpret_cast<const char *>(t->tx_logdata) + HV_LOG_RD_HDRSZ;
}
// The source path follows the header and the destination follows the source. rd_slen includes the
// NUL: for "/a/b" it is 5, so the destination starts 5 bytes after the source.
const char *dst_of(const hv_txn_t *t) { return src_of(t) + rd_of(t)->rd_slen; }

bool same_id(const cfs_id_t &a, const cfs_id_t &b) { return hv_cfs_id_compare(&a, &b) == 0; }

// Locally deleted: the user's own mark or an ancestor's.
bool user_deleted(const hv_fbid_t *s)
{
    // The 64-bit value carries two 32-bit flag words. Folding them together lets the mark count in
    // either half.
    const ov_u64 f = s->fbi_info.fbin_flags;
    return (((ov_u32)f | (ov_u32)(f >> 32)) & HV_FB_USER_DELETED) != 0;
}
bool fb_deleted(const hv_fbuf_t *fb)
{
    // A folder that is not cached counts as deleted, so callers must still expect a null buffer
    // when this answers true.
    return fb == nullptr || ((fb->fb_flags.load() | fb->fb_hflags) & HV_FB_DELETED);
}
bool snap(const cfs_id_t &fid, hv_fbid_t *s)
{
    // Cleared first, so that a failed lookup leaves zeros rather than stack contents in the
    // caller's snapshot.
    memset(s, 0, sizeof(*s));
    return hv_getfbid_byfid(&fid, s, ANY_FOLDER) != nullptr;
}

// A folder deleted inside the folder it was moved into: its delete is given
// up for that folder's, which in the cloud does not hold it.
bool deleted_in_destination(hv_mimo_t *mi)
{
    hv_fbuf_t *dfb = hv_getfb_byfid(&mi->m_pfid, 1, nullptr, ANY_FOLDER, __FILE_NAME__, __LINE__);
    if (dfb == nullptr)
        return false;
    const bool in = hv_mimo_is_deleted(dfb, mi, nullptr);
    hv_putfb(dfb, __FILE_NAME__, __LINE__);
    return in;
}

void raise_cdone(hv_fbuf_t *fb, const hv_txn_t *t)
{
    // The value only rises. With 40 stored, transaction 35 changes nothing and transaction 52
    // makes it 52.
    if (fb->fb_cdonetxid < t->tx_oid)
        fb->fb_cdonetxid = t->tx_oid;
}

// A refused rename leaves its record in `pfid` cancelled until that
// folder's refresh takes it away.
void cancel_on(hv_txn_t *t, hv_mimo_t *m, const cfs_id_t &pfid)
{
    // The flag is set before the lookup, so the record counts as cancelled even when its folder is
    // no longer found.
    m->m_flags |= HV_MIMO_CANCELLED;
    if (hv_fbuf_t *fb = hv_getfb_byfid(&pfid, 1, nullptr, ANY_FOLDER, __FILE_NAME__, __LINE__)) {
        raise_cdone(fb, t);
        hv_fbuf_mark_delref_stale(fb, m);
        hv_putfb(fb, __FILE_NAME__, __LINE__);
    }
}

}  // namespace

bool hv_txn_is_rd_to_cd(const hv_txn_t *t)
{
    // Recognises what case 5 of the prepush leaves behind: the flag set, the move-out dropped and
    // the move-in kept.
    return hv_txn_type(t) == HV_LOG_RENAME_DIR && (t->tx_flags & HV_TXN_TRANSFORMED) &&
           t->tx_mvout == nullptr && t->tx_mvin != nullptr;
}

void hv_clog_validate_rdrec(hv_txn_t *t)
{
    OV_ASSERT(t->tx_logdata != nullptr && (t->tx_mvout != nullptr || t->tx_mvin != nullptr));
    const hv_log_rdhdr_t *h = rd_of(t);
    OV_ASSERT(h->rd_cmn.cmn_typ == HV_LOG_RENAME_DIR);
    // Three shapes are allowed: a move-in alone for a rename turned into a creation, both records
    // for a plain rename, and a move-out alone for one turned into a deletion. The count of move
    // records must be 1, 2 and 1 to match.
    if (t->tx_mvout == nullptr)
        OV_ASSERT(hv_txn_is_rd_to_cd(t) && t->tx_mcount.load() == 1);
    else if (t->tx_mvin != nullptr)
        OV_ASSERT(!hv_txn_is_rd_to_dd(t) && t->tx_mcount.load() == 2);
    else
        OV_ASSERT(hv_txn_is_rd_to_dd(t) && t->tx_mcount.load() == 1);
    const char *src = src_of(t), *dst = dst_of(t);
    OV_ASSERT(strlen(src) + 1 == h->rd_slen);
    OV_ASSERT(strlen(dst) + 1 == h->rd_dlen);
    if (t->tx_mvout != nullptr)
        OV_ASSERT(ov_utf8_strcasecmp(hv_nslog_base(src), t->tx_mvout->m_cfp->mp_name) == 0);
    if (t->tx_mvin != nullptr)
        OV_ASSERT(ov_utf8_strcasecmp(hv_nslog_base(dst), t->tx_mvin->m_cfp->mp_name) == 0);
}

// Runs the stages in order: prepush decides whether a rename is still wanted, push sends it, and
// postpush applies the answer. A reduced or transformed transaction is finished with here and must
// not reach the push, which needs the move-in.
ov_u32 hv_clog_rename_folder(hv_txn_t *t)
{
    hv_clog_validate_rdrec(t);
    ov_u32 rcode = HV_PUSH_INITIAL;
    cfs_id_t npfid{};
    char name[HV_CFNAME_LEN] = "";
    const int o = hv_clog_rd_prepush(t, &rcode);
    if (o == HV_REN_REDUCED)
        return HV_PUSH_REDUCED;
    if (o == HV_REN_TRANSFORMED)
        return rcode;
    OV_ASSERT(o == HV_REN_PUSH);
    if (OV_CRASH_POINT(HV_CP_PUSH_PREPUSH) != 0)
        return HV_PUSH_RETRY;
    hv_clog_rd_push(t, &npfid, name);
    if (OV_CRASH_POINT(HV_CP_PUSH_ANSWER) != 0)
        return HV_PUSH_RETRY;
    return hv_clog_rd_postpush(t, &npfid, name);
}

// Answers a case number for the prepush: 1 and 6 push the rename, 2 and 7 drop it, 3 turns it into
// a deletion and 5 into a creation. Both move records must be present. A parent that is not cached
// counts as not deleted.
int hv_clog_rd_disposition(hv_txn_t *t, hv_fbid_t *fbid, hv_fbid_t *sfbid, hv_fbid_t *dfbid)
{
    hv_mimo_t *mo = t->tx_mvout, *mi = t->tx_mvin;
    const cfs_id_t fid = mo->m_cfp->mp_id;
    const bool dcached = snap(mi->m_pfid, dfbid);
    const bool scached = snap(mo->m_pfid, sfbid);
    const bool fcached = snap(fid, fbid);
    const bool ddel = dcached && user_deleted(dfbid);
    const bool sdel = scached && user_deleted(sfbid);
    const ov_u32 own = fcached ? (ov_u32)fbid->fbi_info.fbin_flags : 0;
    // The folder's own flag is not enough: the move-out must be transient as well, otherwise the
    // cloud may still have to hear of the move.
    const bool gone_local =
        (own & (HV_FB_DELETED | HV_FB_NEVER_CLOUD)) != 0 && mo->m_state == HV_MSTATE_TRANSIENT;
    if (gone_local || (ddel && sdel))
        return 7;
    if (!ddel && !sdel)
        return 1;
    if (ddel) {
        if (mi->m_state == HV_MSTATE_TRANSIENT)
            return 2;
        // Deleted by the user where its own delete reaches the cloud: nothing
        // to move. Deleted inside the removed destination, the folder is
        // deleted from where the cloud has it.
        if (fcached && user_deleted(fbid) && hv_is_fb_direct_user_deleted(&fid) &&
            !deleted_in_destination(mi))
            return 7;
        return 3;
    }
    // Only the source parent is deleted here. A transient move-in gives 5, as there is nothing in
    // the cloud to rename; any other state gives 6 and the rename is pushed as usual.
    return mi->m_state == HV_MSTATE_TRANSIENT ? 5 : 6;
}

int hv_clog_rd_prepush(hv_txn_t *t, ov_u32 *rcodep)
{
    hv_mimo_t *mo = t->tx_mvout, *mi = t->tx_mvin;
    const char *src = src_of(t), *dst = dst_of(t);
    if (hv_txn_is_rd_to_cd(t)) {
        // Made a creation by an earlier attempt: from then on the
        // create-folder stages carry it.
        OV_ASSERT(mo == nullptr && t->tx_mcount.load() == 1);
        OV_DEBUG(1, "rename_folder (%s => %s) got transformed to create_folder on dst parent.", src,
                 dst);
        *rcodep = hv_clog_do_create_folder(t);
        return HV_REN_TRANSFORMED;
    }
    // Both parent ids are copied now because the move records may be dropped below, while
    // hv_clog_txdone still needs the ids. Without a move-in the source parent serves for both.
    const cfs_id_t spfid = mo->m_pfid;
    const cfs_id_t dpfid = mi != nullptr ? mi->m_pfid : spfid;
    int disp;
    const bool to_dd = hv_txn_is_rd_to_dd(t);
    // An earlier attempt already turned this rename into a deletion and dropped the move-in, so
    // the disposition, which reads both records, must not run again.
    if (to_dd) {
        OV_ASSERT(mi == nullptr && t->tx_mcount.load() == 1);
        disp = 3;
    } else {
        // The two records can name the folder by different ids. The move-out's id and state are
        // handed to the move-in before the disposition reads the move-in's state.
        if (!same_id(mo->m_cfp->mp_id, mi->m_cfp->mp_id)) {
            if (hv_fbuf_t *dfb =
                    hv_getfb_byfid(&mi->m_pfid, 1, nullptr, ANY_FOLDER, __FILE_NAME__, __LINE__)) {
                hv_mimo_mark_push_dir(dfb, mi, &mo->m_cfp->mp_id, mo->m_state, nullptr, 0);
                hv_putfb(dfb, __FILE_NAME__, __LINE__);
            }
        }
        hv_fbid_t f, s, d;
        disp = hv_clog_rd_disposition(t, &f, &s, &d);
    }
    int res;
    switch (disp) {
    case 1:
    case 6: res = HV_REN_PUSH; break;
    case 2:
    case 7:
        if (disp == 2)
            OV_DEBUG(1,
                     "rename_folder (%s => %s) got reduced as dst parent folder got deleted, and "
                     "renamed folder is local-only.",
                     src, dst);
        else
            OV_DEBUG(1,
                     "rename_folder (%s => %s) txn (%llu:%llu) got reduced as both src and dst "
                     "parent folders got deleted",
                     src, dst, (unsigned long long)t->tx_id, (unsigned long long)t->tx_oid);
        hv_clog_drop_mimo(t, nullptr, mo);
        hv_clog_drop_mimo(t, nullptr, mi);
        res = HV_REN_REDUCED;
        break;
    case 3:
        OV_DEBUG(1, "rename_folder (%s => %s) got transformed to delete_folder on src parent.", src,
                 dst);
        if (!to_dd)
            hv_clog_drop_mimo(t, nullptr, mi);
        // The flag and the missing move-in together tell a later attempt to go on with the
        // deletion. It is set before the delete stages run, so a retry answer from them finds it
        // in place.
        t->tx_flags |= HV_TXN_TRANSFORMED;
        *rcodep = hv_clog_do_delete_folder(t);
        return HV_REN_TRANSFORMED;
    case 5:
        OV_DEBUG(1, "rename_folder (%s => %s) got transformed to create_folder on dst parent.", src,
                 dst);
        // Dropping the move-out leaves the move-in alone in the transaction, the shape
        // hv_txn_is_rd_to_cd tests for, so a retry goes straight to the create-folder stages.
        hv_clog_drop_mimo(t, nullptr, mo);
        t->tx_flags |= HV_TXN_TRANSFORMED;
        *rcodep = hv_clog_do_create_folder(t);
        return HV_REN_TRANSFORMED;
    default: OV_ASSERT(disp != 4 && disp >= 1 && disp <= 7); return HV_REN_PUSH;
    }
    // Reached by the push and reduced cases. Only when no move record is left is the transaction
    // done; a rename still to be pushed has both and stays open.
    if (t->tx_mcount.load() == 0)
        hv_clog_txdone(t, &spfid, &dpfid);
    if (res == HV_REN_REDUCED)
        *rcodep = HV_PUSH_REDUCED;
    return res;
}

void hv_clog_rd_push(hv_txn_t *t, cfs_id_t *npfid, char *cfname)
{
    hv_opinfo_t oi;
    hv_nspush_opinfo(&rd_of(t)->rd_cmn, &oi);
    hv_mimo_t *mi = t->tx_mvin;
    *npfid = mi->m_pfid;
    // Id, parent and destination come from the move-in and the log record. The outputs point
    // straight at the caller's variables, and the result code is not returned but read from the
    // call context in postpush.
    hv_rdop_t op{};
    op.rdi_pfid = mi->m_pfid;
    op.rdi_fid = mi->m_cfp->mp_id;
    op.rdi_src = src_of(t);
    op.rdi_dst = dst_of(t);
    op.rdo_newpfid = npfid;
    op.rdo_cfname = cfname;
    hv_api_ctx_t *ac = hv_nspush_ctx(t);
    hv_host.HvPushRenameFolderByIdCFS_C(ac, &oi, &op);
}

ov_u32 hv_clog_rd_postpush(hv_txn_t *t, const cfs_id_t *npfid, const char *cfname)
{
    hv_mimo_t *mo = t->tx_mvout, *mi = t->tx_mvin;
    const ov_u32 rc = hv_nspush_rcode();
    // Leaves before anything is recorded or changed, so the next attempt starts from the same move
    // records.
    if (hv_push_is_retry(rc)) {
        OV_WARN("Folder %s could not rename to %s in the cloud with rcode %x. Operation will be "
                "retried later.",
                mo->m_cfp->mp_name, mi->m_cfp->mp_name, rc);
        return rc;
    }
    // The push-done record takes ids by slot: 0 the source parent, 1 the destination parent, 3 the
    // parent the cloud reported, 4 the folder. The other slots stay zero.
    cfs_id_t ids[8] = {};
    ids[0] = mo->m_pfid;
    ids[1] = mi->m_pfid;
    ids[3] = *npfid;
    ids[4] = mo->m_cfp->mp_id;
    // Copies, like the name below, because processing the push-done may drop both move records
    // while the barrier must still be taken away by the same values.
    const cfs_id_t fid = ids[4], spfid = ids[0], dpfid = ids[1];
    const std::string name = mi->m_cfp->mp_name;
    const char *newname = name.c_str();
    // A barrier is needed only when the cloud put the folder elsewhere. If the move-in says parent
    // A and the cloud reports B, it is raised; for A or a null id it is not.
    const bool barrier =
        hv_push_cloud_success(rc) && !hv_cfs_id_is_null(npfid) && !same_id(*npfid, mi->m_pfid);
    if (barrier)
        hv_add_rdpush_barrier(&fid, &spfid, &dpfid, newname, __FILE_NAME__, __LINE__);
    // The push-done is recorded before any local change. If that fails, the barrier is taken back
    // and the move records stay as they were.
    if (hv_clog_mark_pushdone(t, HV_LOG_RENAME_DIR, &rd_of(t)->rd_cmn.cmn_oi, ids) != 0) {
        if (barrier)
            hv_del_rdpush_barrier(&fid, &spfid, &dpfid, newname, __FILE_NAME__, __LINE__);
        return HV_PUSH_PDWRITE_FAIL;
    }
    if (OV_CRASH_POINT(HV_CP_PUSH_PUSHDONE) != 0)
        return HV_PUSH_RETRY;
    // Saved because processing may end the transaction, and the final mark needs its id after
    // that.
    const ov_u64 ctxid = t->tx_id;
    bool reinc = false;
    const ov_u32 res = hv_clog_rd_process_pushdone(t, npfid, &reinc, cfname);
    // When the destination parent was reincarnated, the barrier has to be removed under the parent
    // the cloud reported, not the one it was added with.
    if (barrier)
        hv_del_rdpush_barrier(&fid, &spfid, reinc ? npfid : &dpfid, newname, __FILE_NAME__,
                              __LINE__);
    hv_clog_mark_process_pushdone(ctxid);
    return res;
}

void hv_clog_rd_drop_mimo(hv_txn_t *t, ov_u32 rc)
{
    t->tx_flags |= HV_TXN_COMPLETED;
    hv_mimo_t *mo = t->tx_mvout, *mi = t->tx_mvin;
    if (mo != nullptr) {
        OV_WARN("Folder %s could not be renamed to %s in the cloud with rcode %x. Dropping "
                "operation.",
                mo->m_cfp->mp_name, mi->m_cfp->mp_name, rc);
        cancel_on(t, mo, mo->m_pfid);
    } else {
        OV_WARN("Folder could not be renamed to %s in the cloud with rcode %x. Dropping operation.",
                mi->m_cfp->mp_name, rc);
    }
    // In a rename within one folder, the call for the move-out has already handled that folder, so
    // the move-in needs only its flag.
    if (mo == nullptr || !same_id(mo->m_pfid, mi->m_pfid))
        cancel_on(t, mi, mi->m_pfid);
    else
        mi->m_flags |= HV_MIMO_CANCELLED;
}

ov_u32 hv_clog_rd_process_pushdone(hv_txn_t *t, const cfs_id_t *npfid, bool *reincarnated,
                                   const char *cfname)
{
    *reincarnated = false;
    const ov_u32 rc = hv_nspush_rcode();
    if (hv_push_cancelled(rc)) {
        hv_clog_rd_drop_mimo(t, rc);
        return rc;
    }
    hv_mimo_t *mo = t->tx_mvout, *mi = t->tx_mvin;
    // Copied before the records can be dropped. The destination id is not const because
    // hv_ren_reinc_dest gets its address and may change it.
    const cfs_id_t spfid = mo->m_pfid;
    cfs_id_t dpfid = mi->m_pfid;
    ov_u32 ret = 0;
    if (hv_ren_reinc_dest(t, npfid, 3, "parent folder", &spfid, &dpfid, reincarnated, rc, &ret))
        return ret;
    if (OV_CRASH_POINT(HV_CP_PUSH_INPD) != 0)
        return HV_PUSH_RETRY;
    hv_renparents_t rp;
    // Without the parents' locks nothing is touched: the transaction is flagged and keeps both
    // move records.
    if (hv_ren_lock_parents(&spfid, &dpfid, &rp) != 0) {
        t->tx_flags |= HV_TXN_PDFAILED;
        return HV_PUSH_PDFAILED;
    }
    hv_fbuf_t *sfb = rp.rp_sfb, *dfb = rp.rp_dfb;
    if (rc == HV_PUSH_SUCCESS_NMCLASH && dfb != nullptr) {
        mi->m_flags |= HV_MIMO_CLASH_NAME;
        hv_mimo_mark_push_dir(dfb, mi, &mo->m_cfp->mp_id, mo->m_state, cfname, 0);
    }
    // Drops are tallied in this local copy. Two records in one deleted folder go 2, 1, 0 and end
    // the transaction; if either record stays, it does not end here.
    ov_u32 count = t->tx_mcount.load();
    if (fb_deleted(sfb)) {
        hv_clog_drop_mimo(t, sfb, mo);
        count--;
        if (sfb != nullptr && sfb == dfb) {
            hv_clog_drop_mimo(t, dfb, mi);
            // Cleared so that the destination step below cannot drop the same record a second
            // time.
            mi = nullptr;
            count--;
        }
    } else {
        raise_cdone(sfb, t);
        hv_fbuf_mark_delref_stale(sfb, mo);
    }
    if (count > 0 && mi != nullptr) {
        if (fb_deleted(dfb)) {
            hv_clog_drop_mimo(t, dfb, mi);
            count--;
        } else if (dfb != sfb) {
            // Reached only for a separate destination folder; with a shared parent the source
            // branch has already raised the value.
            raise_cdone(dfb, t);
            hv_fbuf_mark_delref_stale(dfb, mi);
        }
    }
    hv_ren_unlock_parents(&rp);
    // Ends the transaction only after the parents are unlocked, using the copied ids because both
    // records are gone.
    if (count == 0)
        hv_clog_txdone(t, &spfid, &dpfid);
    return rc;
}
