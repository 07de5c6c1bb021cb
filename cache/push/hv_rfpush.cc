// The cloud-log stages of a file rename. Which cloud operation a logged
// rename becomes is decided only now, against what happened to both parents
// and to the file since: a file that never reached the cloud under its old
// name goes up as an upload under the new one, a cloud file given a
// temporary name leaves the cloud namespace (an upload of its local copy,
// or in the old form a delete), a file that stays in the local namespace
// never reaches the cloud at all.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hv_datastat.h"
#include "hv_dufrec.h"
#include "hv_dupush.h"
#include "hv_fbrec.h"
#include "hv_gfl.h"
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

constexpr int ANY_FOLDER = HV_LK_DELETED | HV_LK_ORPHANED;
constexpr ov_u32 CTYP_PARTIAL = 1;

const hv_log_rfhdr_t *rf_of(const hv_txn_t *t)
{
    return reinterpret_cast<const hv_log_rfhdr_t *>(t->tx_logdata);
}
const char *src_of(const hv_txn_t *t)
{
    return reinterpret_cast<const char *>(t->tx_logdata) + HV_LOG_RF_HDRSZ;
}
// The record is header, source path, destination path. rf_slen counts the source's terminator: for
// a source of "/a/b" it is 5, and the destination starts 5 bytes after the source.
const char *dst_of(const hv_txn_t *t) { return src_of(t) + rf_of(t)->rf_slen; }

bool same_id(const cfs_id_t &a, const cfs_id_t &b) { return hv_cfs_id_compare(&a, &b) == 0; }
bool tmp_name(const hv_mimo_t *m) { return m != nullptr && (m->m_flags & HV_MIMO_TMPFILE); }

// A rename reduced because its destination folder is gone takes the last
// name of a new file whose data waits in the transient area: its upload was
// reduced for the rename to carry it, so once the move-in is dropped no
// record refers to that data any more, and -uploadonly would push it from
// its recovery record under a name the user removed. A later rename that
// took the file on out of that folder carries the data further instead.
// A rename to a temporary name gave the file a copy under a new group id:
// the transient data is then the source's, which the copy replaced, and
// goes whatever becomes of the copy.
void purge_dropped_data(hv_mimo_t *mo, hv_mimo_t *mi)
{
    if (mi == nullptr || mi->m_state != HV_MSTATE_TRANSIENT)
        return;
    if (mo != nullptr && mo->m_state == HV_MSTATE_TRANSIENT &&
        !same_id(mo->m_cfp->mp_id, mi->m_cfp->mp_id)) {
        mo->m_flags |= HV_MIMO_PURGE_DATA;
        return;
    }
    hv_pair_lock_t lk{};
    if (hv_pair_lock_byfid(&mi->m_pfid, nullptr, &lk, __FILE_NAME__, __LINE__) != 0)
        return;
    if (lk.pr_fb1 == nullptr)
        return;
    if (!hv_mimo_is_renamed(lk.pr_fb1, mi, nullptr))
        mi->m_flags |= HV_MIMO_PURGE_DATA;
    hv_pair_unlock(&lk);
}

// Deleted or in the purgatory, its own or an ancestor's mark.
bool snap_deleted(const hv_fbid_t *s)
{
    const ov_u64 f = s->fbi_info.fbin_flags;
    return (((ov_u32)f | (ov_u32)(f >> 32)) & HV_FB_DELETED) != 0;
}
bool fb_deleted(const hv_fbuf_t *fb)
{
    return fb == nullptr || ((fb->fb_flags.load() | fb->fb_hflags) & HV_FB_DELETED);
}
// A parent no longer cached counts as deleted: nothing of it is left to push
// into or out of.
bool parent_deleted(const cfs_id_t &fid, hv_fbid_t *snap)
{
    memset(snap, 0, sizeof(*snap));
    if (hv_getfbid_byfid(&fid, snap, ANY_FOLDER) == nullptr)
        return true;
    return snap_deleted(snap);
}

void raise_cdone(hv_fbuf_t *fb, const hv_txn_t *t)
{
    // The mark can just rise: with fb_cdonetxid at 120, a push of transaction 100 leaves it at
    // 120. The comparison uses tx_oid, not tx_id.
    if (fb->fb_cdonetxid < t->tx_oid)
        fb->fb_cdonetxid = t->tx_oid;
}

struct IdText {
    char s[HV_UUID_STRLEN + 1];
    explicit IdText(const cfs_id_t &id) { hv_cfs_id_tostr(&id, s); }
};

// The rename's own transaction on the pending-upload queue by itself, the
// upload stages run for it, and off the queue again.
ov_u32 upload_alone(hv_txn_t *t, const char *who)
{
    // hv_clog_do_upload_file takes no transaction as an argument and is given its work through
    // this queue, so the queue must hold nothing but this one. The upload may or may not have
    // taken it off, hence the search before the removal; anything still queued at the end fails
    // the assertion.
    hv_txnq_t *q = &hv_gctx->hvt_putxnq;
    hv_txnq_enqueue(q, t, 0);
    const ov_u32 rc = hv_clog_do_upload_file();
    ov::LockGuard g(&q->txq_lk);
    for (hv_txn_t *x = q->txq_cnt ? hv_txnq_first_element(q) : nullptr; x != nullptr;
         x = q->txq_head.next(x)) {
        if (x == t) {
            hv_txnq_remove_element(q, t);
            break;
        }
    }
    if (q->txq_cnt != 0) {
        OV_ERROR(EINVAL, "%s - pending-upload queue holds %u transactions after the upload", who,
                 (unsigned)q->txq_cnt);
        OV_ASSERT(q->txq_cnt == 0);
    }
    return rc;
}

}  // namespace

// ---- shared ----

bool hv_ren_reinc_dest(hv_txn_t *t, const cfs_id_t *npfid, int ctx, const char *what,
                       const cfs_id_t *spfid, cfs_id_t *dpfid, bool *reincarnated, ov_u32 rc,
                       ov_u32 *ret)
{
    if (hv_cfs_id_is_null(npfid) || same_id(*npfid, *dpfid))
        return false;
    const int r = hv_reinc_folder(dpfid, npfid, t, ctx);
    IdText o(*dpfid), n(*npfid);
    // Result 0 alone moves *dpfid to the new id. ENOENT and EEXIST also return false but leave the
    // old id, so the caller goes on to lock and settle the old folder.
    switch (r) {
    case 0:
        OV_DEBUG(1, "Folder reinarnation from from %s -> %s successful.", o.s, n.s);
        *dpfid = *npfid;
        *reincarnated = true;
        return false;
    case ENOENT: return false;
    case EEXIST:
        // The new folder is cached already: the move records stay with
        // the old one, which its next refresh settles.
        OV_INFO("Folder reincarnation from %s -> %s found %s already deleted", o.s, n.s, o.s);
        return false;
    case ENXIO:
        OV_ERROR(r, "Folder reincarnation from %s -> %s cannot be done as %s is a local folder",
                 o.s, n.s, n.s);
        OV_ASSERT(r != ENXIO);
        return false;
    case ENOTSUP:
        // The cloud put the renamed entry into a folder deleted here:
        // nothing of the rename is left to apply locally.
        OV_WARN("Error encountered during reincarnation of folder from %s -> %s, as new fid %s "
                "belongs to folder in purgatory",
                o.s, n.s, n.s);
        hv_clog_drop_mimo(t, nullptr, t->tx_mvin);
        hv_clog_drop_mimo(t, nullptr, t->tx_mvout);
        hv_clog_txdone(t, spfid, dpfid);
        *ret = rc;
        return true;
    default:
        OV_ERROR(r, "Error encountered during reincarnation of %s due to fid change %s -> %s", what,
                 o.s, n.s);
        t->tx_flags |= HV_TXN_PDFAILED;
        *ret = HV_PUSH_PDFAILED;
        return true;
    }
}

// On 0 the caller may hold both buffers, one of them or none, so it has to test rp_sfb and rp_dfb
// for null. On any other result nothing is held.
int hv_ren_lock_parents(const cfs_id_t *spfid, const cfs_id_t *dpfid, hv_renparents_t *rp)
{
    memset(rp, 0, sizeof(*rp));
    // One folder is locked once and both pointers name it, which lets callers spot the case by
    // comparing them.
    const bool same = same_id(*spfid, *dpfid);
    for (;;) {
        int rc = OV_CRASH_POINT(HV_CP_REN_LOCK);
        if (rc == 0)
            rc = hv_pair_lock_byfid(spfid, same ? nullptr : dpfid, &rp->rp_lk, __FILE_NAME__,
                                    __LINE__);
        if (rc == 0) {
            rp->rp_sfb = rp->rp_lk.pr_fb1;
            rp->rp_dfb = same ? rp->rp_sfb : rp->rp_lk.pr_fb2;
            rp->rp_held = true;
            return 0;
        }
        // The pair lock waits out a busy folder itself: what else it
        // answers does not go away by asking again.
        if (rc != ENOENT) {
            IdText s(*spfid), d(*dpfid);
            OV_ERROR(rc, "Cannot lock the parents %s and %s of a rename", s.s, d.s);
            memset(rp, 0, sizeof(*rp));
            return rc;
        }
        // One of them is gone: lock what is left.
        if (hv_pair_lock_byfid(spfid, nullptr, &rp->rp_lk, __FILE_NAME__, __LINE__) == 0) {
            rp->rp_sfb = rp->rp_lk.pr_fb1;
            rp->rp_dfb = same ? rp->rp_sfb : nullptr;
            rp->rp_held = true;
            // With the source locked, the destination is looked up once more: it may have come
            // into the cache between the two lock attempts, and returning without it would take a
            // live folder for a deleted one.
            if (same || hv_getfbid_byfid(dpfid, &rp->rp_lk.pr_snap[1], ANY_FOLDER) == nullptr)
                return 0;
            // The destination came back meanwhile: again with both.
            hv_pair_unlock(&rp->rp_lk);
            rp->rp_held = false;
            continue;
        }
        if (!same && hv_pair_lock_byfid(nullptr, dpfid, &rp->rp_lk, __FILE_NAME__, __LINE__) == 0) {
            rp->rp_sfb = nullptr;
            rp->rp_dfb = rp->rp_lk.pr_fb2;
            rp->rp_held = true;
            if (hv_getfbid_byfid(spfid, &rp->rp_lk.pr_snap[0], ANY_FOLDER) == nullptr)
                return 0;
            hv_pair_unlock(&rp->rp_lk);
            rp->rp_held = false;
            continue;
        }
        // Neither folder could be locked: both pointers stay null and rp_held false, so the later
        // unlock releases nothing.
        return 0;
    }
}

void hv_ren_unlock_parents(hv_renparents_t *rp)
{
    if (rp->rp_held)
        hv_pair_unlock(&rp->rp_lk);
    rp->rp_held = false;
    rp->rp_sfb = rp->rp_dfb = nullptr;
}

// ---- rename file ----

bool hv_txn_is_rf_to_df(const hv_txn_t *t)
{
    // Exactly the state the delete case of hv_clog_rf_prepush leaves behind: the flag set, the
    // move-in dropped, the move-out kept.
    return hv_txn_type(t) == HV_LOG_RENAME_FILE && (t->tx_flags & HV_TXN_TRANSFORMED) &&
           t->tx_mvin == nullptr && t->tx_mvout != nullptr;
}

void hv_clog_validate_rfrec(hv_txn_t *t)
{
    OV_ASSERT(t->tx_logdata != nullptr && (t->tx_mvin != nullptr || t->tx_mvout != nullptr));
    const hv_log_rfhdr_t *h = rf_of(t);
    OV_ASSERT(h->rf_cmn.cmn_typ == HV_LOG_RENAME_FILE);
    const hv_mimo_t *mo = t->tx_mvout, *mi = t->tx_mvin;
    // The moves left must match the form: an upload has lost its move-out, a delete its move-in,
    // and either has a count of 1; a plain rename has both and a count of 2.
    if (mo == nullptr)
        OV_ASSERT(hv_txn_is_rf_to_uf(t) && t->tx_mcount.load() == 1);
    else if (mi == nullptr)
        OV_ASSERT(hv_txn_is_rf_to_df(t) && t->tx_mcount.load() == 1);
    else
        OV_ASSERT(!hv_txn_is_rf_to_uf(t) && t->tx_mcount.load() == 2);
    const char *src = src_of(t);
    // Both lengths include the terminator: "/a/bc" has 5 characters and rf_slen 6. dst_of depends
    // on the first length, so that is checked before the destination is touched.
    OV_ASSERT(strlen(src) + 1 == h->rf_slen);
    const char *dst = dst_of(t);
    OV_ASSERT(strlen(dst) + 1 == h->rf_dlen);
    // A move marked as a name clash can bear the name the cloud chose and not the logged one, so
    // it is exempt. The source name is compared without regard to case, the destination name
    // exactly.
    if (mo != nullptr && !(mo->m_flags & HV_MIMO_CLASH_NAME))
        OV_ASSERT(ov_utf8_strcasecmp(hv_nslog_base(src), mo->m_cfp->mp_name) == 0);
    if (mi != nullptr && !(mi->m_flags & HV_MIMO_CLASH_NAME))
        OV_ASSERT(strcmp(hv_nslog_base(dst), mi->m_cfp->mp_name) == 0);
}

// Runs one attempt: pre-push, then the cloud call or the local completion, then post-push. A
// reduced or transformed rename ends after the pre-push, a transformed one with the result of the
// stages that took it over.
ov_u32 hv_clog_rename_file(hv_txn_t *t)
{
    hv_clog_validate_rfrec(t);
    ov_u32 rcode = HV_PUSH_INITIAL;
    cfs_id_t npfid{};
    char name[HV_CFNAME_LEN] = "";
    const int o = hv_clog_rf_prepush(t, &rcode);
    if (o == HV_REN_REDUCED)
        return HV_PUSH_REDUCED;
    if (o == HV_REN_TRANSFORMED)
        return rcode;
    if (OV_CRASH_POINT(HV_CP_PUSH_PREPUSH) != 0)
        return HV_PUSH_RETRY;
    if (o == HV_REN_PUSH) {
        hv_clog_rf_push(t, &npfid, name);
    } else if (o == HV_REN_LNS) {
        // No cloud call is made: the result code is set by hand so that the post-push finds an
        // answer, and naming the parent the move-in already has keeps it from looking for a new
        // folder id.
        hv_push_set_local_rcode(HV_PUSH_LNS);
        npfid = t->tx_mvin->m_pfid;
    }
    if (OV_CRASH_POINT(HV_CP_PUSH_ANSWER) != 0)
        return HV_PUSH_RETRY;
    return hv_clog_rf_postpush(t, &npfid, name);
}

// Answers 1 for both parents present, 7 for both gone, 2 or 3 with the destination gone (or 1 if
// other changes wait there), 4 or 6 with the source gone. hv_clog_rf_prepush turns 2 and 7 into a
// reduction, 3 into a delete, 4 into an upload and 6 into a push or a local completion.
int hv_clog_rf_disposition(hv_txn_t *t, hv_fbid_t *sfbid, hv_fbid_t *dfbid)
{
    hv_mimo_t *mo = t->tx_mvout, *mi = t->tx_mvin;
    const bool ddel = parent_deleted(mi->m_pfid, dfbid);
    const bool sdel = parent_deleted(mo->m_pfid, sfbid);
    const ov_u32 st = mo->m_state;
    const bool cached_or_lns = st == HV_MSTATE_DCFS || st == HV_MSTATE_LNS;
    if (sdel && ddel)
        return 7;
    if (!sdel && !ddel)
        return 1;
    if (ddel) {
        if (!cached_or_lns)
            return 2;
        // Other changes still wait in the destination: the rename goes first.
        ov_u32 n = 0;
        if (hv_fbuf_t *fb =
                hv_getfb_byfid(&mi->m_pfid, 1, nullptr, ANY_FOLDER, __FILE_NAME__, __LINE__)) {
            n = fb->fb_mimo.m_count;
            hv_putfb(fb, __FILE_NAME__, __LINE__);
        }
        // A count of 2 or more means something besides this move-in is waiting, so the rename is
        // handled as if both parents were there; a count of 1, or 0 for a folder not cached, makes
        // it a delete at the source.
        return n >= 2 ? 1 : 3;
    }
    // With the source gone, a file in a state other than DCFS or LNS goes up as an upload, and so
    // does a file that crosses between the local and the cloud namespace in either direction. What
    // is left, a DCFS file or one staying local, gets 6.
    if (!cached_or_lns || (st == HV_MSTATE_LNS && (mi->m_flags & HV_MIMO_LNS_TO_CNS)) ||
        ((mo->m_flags & HV_MIMO_CNS_OUT) && (mi->m_flags & HV_MIMO_MV_TO_LNS)))
        return 4;
    return 6;
}

// The type follows from the move-out's state and whether the new name is temporary. Transient
// gives 3, or 6 when temporary; updated 4, or 7 when temporary with data in lost+found; DCFS 5, or
// 8 when temporary. A local file gives 2 for a normal new name, 9 when it goes from a normal to a
// temporary name with data in lost+found, and 1 otherwise.
int hv_clog_rf_prepush_rftype(hv_mimo_t *mo, hv_mimo_t *mi)
{
    const bool dtmp = tmp_name(mi), stmp = tmp_name(mo);
    auto in_lf = [mo] {
        const int fd =
            mo->m_ctyp == CTYP_PARTIAL ? hv_gctx->hvt_lf_blkfs_fd : hv_gctx->hvt_lf_dcfs_fd;
        if (hv_lf_stat(&mo->m_cfp->mp_id, &mo->m_cfp->mp_rev, fd) != 0)
            return false;
        mo->m_flags |= HV_MIMO_DATA_IN_LF;
        return true;
    };
    switch (mo->m_state) {
    case HV_MSTATE_TRANSIENT:
        if (!dtmp)
            return 3;
        in_lf();
        return 6;
    case HV_MSTATE_UPDATED: return dtmp && in_lf() ? 7 : 4;
    case HV_MSTATE_DCFS: return dtmp ? 8 : 5;
    case HV_MSTATE_LNS:
        if (!dtmp)
            return 2;
        if (stmp)
            return 1;
        return in_lf() ? 9 : 1;
    default: return 0;
    }
}

// txflag is set before the stages run, so a retried transaction still shows what it became. The
// move-out's caching type has to be read before the move-out is dropped.
int hv_clog_rf_transform_to_upload(hv_txn_t *t, ov_u32 txflag, ov_u32 *rcodep)
{
    t->tx_flags |= txflag;
    hv_mimo_t *mo = t->tx_mvout, *mi = t->tx_mvin;
    const char *src = src_of(t), *dst = dst_of(t);
    if (mo != nullptr && mo->m_ctyp == CTYP_PARTIAL) {
        OV_DEBUG(1, "rename_file(%s => %s) got transformed to dupload_file on dst parent.", src,
                 dst);
        hv_clog_drop_mimo(t, nullptr, mo);
        *rcodep = hv_clog_do_dupload_file(t);
        return HV_REN_TRANSFORMED;
    }
    OV_DEBUG(1, "rename_file(%s => %s) got transformed to upload_file on dst parent.", src, dst);
    hv_clog_drop_mimo(t, nullptr, mo);
    mi->m_from = nullptr;
    *rcodep = upload_alone(t, __func__);
    return HV_REN_TRANSFORMED;
}

// The old form has no copy under a group id of its own to upload, so the file is deleted in the
// cloud; the true passed here sets it apart from the delete after a lost destination, which passes
// false.
int hv_clog_old_cns2lns(hv_txn_t *t, ov_u32 *rcodep)
{
    *rcodep = hv_clog_do_delete_file(t, true);
    return HV_REN_TRANSFORMED;
}

int hv_clog_new_cns2lns(hv_txn_t *t, ov_u32 *rcodep)
{
    // The move-out stays: the upload's cloud-to-local completion takes the
    // file out of the source parent.
    if (t->tx_mvout->m_ctyp == CTYP_PARTIAL) {
        *rcodep = hv_clog_do_dupload_file(t);
        return HV_REN_TRANSFORMED;
    }
    OV_DEBUG(1, "rename_file(%s => %s) got transformed to upload_file on dst parent.", src_of(t),
             dst_of(t));
    *rcodep = upload_alone(t, __func__);
    return HV_REN_TRANSFORMED;
}

void hv_clog_rf_drop_lns_origin(hv_mimo_t *mo)
{
    // m_from is cleared at the end, so a second call does nothing. The reference is given back
    // even when the source folder is not cached and there is no list to unlink from.
    hv_mimo_t *pred = mo->m_from;
    if (pred == nullptr)
        return;
    if (hv_fbuf_t *sfb =
            hv_getfb_byfid(&mo->m_pfid, 1, nullptr, ANY_FOLDER, __FILE_NAME__, __LINE__)) {
        hv_mimo_remove_mvin(sfb, pred);
        hv_putfb(sfb, __FILE_NAME__, __LINE__);
    }
    hv_mimo_put(pred);
    mo->m_from = nullptr;
}

void hv_clog_rf_drop_replayed_upload_mvout(hv_txn_t *t)
{
    hv_mimo_t *out = t->tx_mvout, *in = t->tx_mvin;
    if (out == nullptr)
        return;
    // Left, that record (a temporary name's) would stay at the head of its
    // folder and stop every refresh from releasing what follows.
    if (out->m_state == HV_MSTATE_LNS && in != nullptr && !(in->m_flags & HV_MIMO_TMPFILE))
        hv_clog_rf_drop_lns_origin(out);
    hv_clog_drop_mimo(t, nullptr, out);
}

int hv_clog_rf_prepush_subcases(hv_txn_t *t, hv_fbid_t * /*sfbid*/, hv_fbid_t * /*dfbid*/,
                                bool oldstyle, ov_u32 *rcodep)
{
    hv_mimo_t *mo = t->tx_mvout, *mi = t->tx_mvin;
    const int type = hv_clog_rf_prepush_rftype(mo, mi);
    switch (type) {
    case 1: return HV_REN_LNS;
    case 2: {
        hv_fbuf_t *dfb =
            hv_getfb_byfid(&mi->m_pfid, 1, nullptr, ANY_FOLDER, __FILE_NAME__, __LINE__);
        OV_ASSERT(dfb != nullptr);
        hv_putfb(dfb, __FILE_NAME__, __LINE__);
        // This has to come before the transformation, which drops the move-out that leads to the
        // record.
        hv_clog_rf_drop_lns_origin(mo);
        return hv_clog_rf_transform_to_upload(t, HV_TXN_RF_CNS2LNS, rcodep);
    }
    case 3:
    case 4: return hv_clog_rf_transform_to_upload(t, HV_TXN_TRANSFORMED, rcodep);
    case 5: return HV_REN_PUSH;
    case 6: return hv_clog_rf_transform_to_upload(t, HV_TXN_RF_CNS2LNS, rcodep);
    case 7:
    case 8:
    case 9:
        OV_DEBUG(1, "rename_file CNS to LNS (%s => %s)", src_of(t), dst_of(t));
        // Set before the stages start: on a later attempt the upload case of hv_clog_rf_prepush
        // reads it when it decides whether the move-out stays.
        t->tx_flags |= HV_TXN_RF_CNS2LNS;
        return oldstyle ? hv_clog_old_cns2lns(t, rcodep) : hv_clog_new_cns2lns(t, rcodep);
    default:
        OV_ERROR(EINVAL, "rename_file (%s => %s) of a file in state %u", src_of(t), dst_of(t),
                 mo->m_state);
        OV_ASSERT(type != 0);
        return HV_REN_PUSH;
    }
}

int hv_clog_rf_prepush(hv_txn_t *t, ov_u32 *rcodep)
{
    hv_mimo_t *mo = t->tx_mvout, *mi = t->tx_mvin;
    hv_fbid_t ssnap{}, dsnap{};
    bool oldstyle = false;
    int disp;
    // An earlier attempt may have changed the transaction's form and dropped a move, so these two
    // forms skip the look at the parents, which needs both moves.
    if (hv_txn_is_rf_to_uf(t)) {
        OV_ASSERT(mo == nullptr);
        disp = 4;
    } else if (hv_txn_is_rf_to_df(t)) {
        // Made a delete by an earlier attempt: its move-in is gone already.
        disp = 3;
    } else {
        // hv_log_precommit_cns2lns gives the move-in a group id of its own; a normal name turned
        // temporary with the same id on both sides was logged without such a copy.
        oldstyle = !tmp_name(mo) && tmp_name(mi) && same_id(mo->m_cfp->mp_id, mi->m_cfp->mp_id);
        // The file may have moved on since the rename was logged. The move-in takes the move-out's
        // ids and state before the disposition is worked out; for a clash its present name is
        // passed along.
        if (mo->m_state != mi->m_state) {
            if (hv_fbuf_t *dfb =
                    hv_getfb_byfid(&mi->m_pfid, 1, nullptr, ANY_FOLDER, __FILE_NAME__, __LINE__)) {
                hv_mimo_mark_push_file(
                    dfb, mi, &mo->m_cfp->mp_id, &mo->m_cfp->mp_rev, mo->m_state,
                    (mi->m_flags & HV_MIMO_CLASH_NAME) ? mi->m_cfp->mp_name : nullptr, 0);
                hv_putfb(dfb, __FILE_NAME__, __LINE__);
            }
        }
        disp = hv_clog_rf_disposition(t, &ssnap, &dsnap);
    }
    const char *src = src_of(t), *dst = dst_of(t);
    switch (disp) {
    case 1: return hv_clog_rf_prepush_subcases(t, &ssnap, &dsnap, oldstyle, rcodep);
    case 2:
    case 7: {
        if (disp == 2)
            OV_DEBUG(1,
                     "rename_file (%s => %s) got reduced as dst parent got removed and file is "
                     "local-only.",
                     src, dst);
        else
            OV_DEBUG(1, "rename_file (%s => %s) got reduced as both src and dst parent got deleted",
                     src, dst);
        const cfs_id_t spfid = mo->m_pfid, dpfid = mi->m_pfid;
        purge_dropped_data(mo, mi);
        hv_clog_drop_mimo(t, nullptr, mo);
        hv_clog_drop_mimo(t, nullptr, mi);
        hv_clog_txdone(t, &spfid, &dpfid);
        *rcodep = HV_PUSH_REDUCED;
        return HV_REN_REDUCED;
    }
    case 3:
        OV_DEBUG(1, "rename_file(%s => %s) got transformed to delete_file on src parent.", src,
                 dst);
        if (mi != nullptr)
            hv_clog_drop_mimo(t, nullptr, mi);
        // Flag set and move-in gone are what hv_txn_is_rf_to_df tests, so a retry of the delete
        // comes straight back to this case.
        t->tx_flags |= HV_TXN_TRANSFORMED;
        *rcodep = hv_clog_do_delete_file(t, false);
        return HV_REN_TRANSFORMED;
    case 4: {
        OV_DEBUG(1, "rename_file(%s => %s) got transformed to upload_file on dst parent.", src,
                 dst);
        // Whether the move-out survives depends on the move: a local file entering the cloud's
        // namespace loses it, a cloud file leaving it (HV_MIMO_CNS_OUT) keeps it, and any other
        // file loses it and is marked HV_TXN_TRANSFORMED. In the retry of an upload there is no
        // move-out left to drop.
        bool keep_out = hv_txn_is_rf_to_uf(t);
        if (!(t->tx_flags & HV_TXN_RF_CNS2LNS)) {
            if (mi->m_flags & HV_MIMO_LNS_TO_CNS) {
                t->tx_flags |= HV_TXN_RF_CNS2LNS;
            } else if (mo != nullptr && (mo->m_flags & HV_MIMO_CNS_OUT)) {
                t->tx_flags |= HV_TXN_RF_CNS2LNS;
                keep_out = true;
            } else {
                t->tx_flags |= HV_TXN_TRANSFORMED;
            }
        } else if (mo != nullptr && (mo->m_flags & HV_MIMO_CNS_OUT)) {
            keep_out = true;
        }
        if (!keep_out && mo != nullptr)
            hv_clog_drop_mimo(t, nullptr, mo);
        if (mi->m_ctyp == CTYP_PARTIAL)
            *rcodep = hv_clog_do_dupload_file(t);
        else
            *rcodep = upload_alone(t, __func__);
        return HV_REN_TRANSFORMED;
    }
    case 6: return mo->m_state == HV_MSTATE_LNS ? HV_REN_LNS : HV_REN_PUSH;
    default: OV_ASSERT(disp != 5 && disp >= 1 && disp <= 7); return HV_REN_PUSH;
    }
}

void hv_clog_rf_push(hv_txn_t *t, cfs_id_t *npfid, char *cfname)
{
    const hv_log_cmnhdr_t *cmn = &rf_of(t)->rf_cmn;
    hv_mimo_t *mo = t->tx_mvout, *mi = t->tx_mvin;
    hv_opinfo_t oi;
    hv_nspush_opinfo(cmn, &oi);
    *npfid = mi->m_pfid;
    hv_rfop_t op{};
    op.rfi_pfid = mi->m_pfid;
    op.rfi_gid = mi->m_cfp->mp_id;
    op.rfi_dst = dst_of(t);
    op.rfo_newpfid = npfid;
    op.rfo_cfname = cfname;
    cfs_id_t gid = mo->m_cfp->mp_id;
    // A nonzero result means the file has a cloud lock of its own: its token goes with the rename,
    // and the lock is renewed after the call.
    const int gfl = hv_get_gfl_info_byid(&gid, op.rfi_ltokstr);
    if (gfl == 0) {
        // No cloud lock of the file's own: the token the rename saw.
        cfs_id_t ltk;
        memcpy(&ltk, mo->m_ltk, sizeof(ltk));
        memset(op.rfi_ltokstr, 0, sizeof(op.rfi_ltokstr));
        if (!hv_cfs_id_is_null(&ltk))
            hv_cfs_id_tostr(&ltk, op.rfi_ltokstr);
    }
    // The token is a secret: a prefix names it well enough in the log.
    OV_DEBUG(1, "Sending lock token rename file %s:%.8s", mo->m_cfp->mp_name, op.rfi_ltokstr);
    const char *src = src_of(t), *dst = dst_of(t);
    hv_dan_params_t dan{};
    dan.filepath = src;
    dan.drive_id = cmn->cmn_recver >= 3 ? &cmn->cmn_drvid : nullptr;
    const char *ss = strrchr(src, '/'), *ds = strrchr(dst, '/');
    // Same length and same bytes up to the last slash: "/a/x" to "/a/y" compares "/a" with "/a"
    // and is a rename, while "/a/x" to "/ab/x" differs in length, 2 against 3, and is a move. The
    // length test goes first to keep memcmp inside both strings.
    const bool same_dir =
        ss != nullptr && ds != nullptr && ss - src == ds - dst && memcmp(src, dst, ss - src) == 0;
    dan.op = same_dir ? HV_DA_NOTIFY_RENAME_FILE : HV_DA_NOTIFY_MOVE_FILE;
    hv_api_ctx_t *ac = hv_nspush_ctx(t);
    hv_host.HvPushRenameFileByIdCFS_C(ac, &oi, &op, &dan);
    if (gfl != 0)
        hv_force_gfl_renewal(&gid, gfl);
}

// Records the cloud's answer and then applies it. A retry answer returns before anything is
// written, so the next attempt finds the moves as they were.
ov_u32 hv_clog_rf_postpush(hv_txn_t *t, const cfs_id_t *npfid, const char *cfname)
{
    hv_mimo_t *mo = t->tx_mvout, *mi = t->tx_mvin;
    const ov_u32 rc = hv_nspush_rcode();
    if (hv_push_is_retry(rc)) {
        OV_WARN("File %s could not rename to %s in the cloud with rcode %x. Operation will be "
                "retried later.",
                mo->m_cfp->mp_name, mi->m_cfp->mp_name, rc);
        return rc;
    }
    cfs_id_t ids[8] = {};
    ids[0] = mo->m_pfid;
    ids[1] = mi->m_pfid;
    ids[3] = *npfid;
    ids[4] = mi->m_cfp->mp_id;
    ids[5] = mi->m_cfp->mp_rev;
    const cfs_id_t spfid = ids[0], dpfid = ids[1];
    // The barrier is needed when the cloud succeeded but put the file under another parent id than
    // the move-in's; it stands from before the push-done record until the answer has been applied
    // to the folders.
    const bool barrier =
        hv_push_cloud_success(rc) && !hv_cfs_id_is_null(npfid) && !same_id(*npfid, mi->m_pfid);
    if (barrier)
        hv_add_rfpush_barrier(&spfid, &dpfid, __FILE_NAME__, __LINE__);
    // The answer is written down before the folders change. If that fails, the barrier is taken
    // away and the answer is not applied.
    if (hv_clog_mark_pushdone(t, HV_LOG_RENAME_FILE, &rf_of(t)->rf_cmn.cmn_oi, ids) != 0) {
        if (barrier)
            hv_del_rfpush_barrier(&spfid, &dpfid, __FILE_NAME__, __LINE__);
        return HV_PUSH_PDWRITE_FAIL;
    }
    if (OV_CRASH_POINT(HV_CP_PUSH_PUSHDONE) != 0)
        return HV_PUSH_RETRY;
    const ov_u64 ctxid = t->tx_id;
    bool reinc = false;
    const ov_u32 res = hv_clog_rf_process_pushdone(t, npfid, &reinc, cfname);
    // The barrier was set on the old destination id; after a reincarnation the folder goes by the
    // new one, so the removal names that.
    if (barrier)
        hv_del_rfpush_barrier(&spfid, reinc ? npfid : &dpfid, __FILE_NAME__, __LINE__);
    hv_clog_mark_process_pushdone(ctxid);
    return res;
}

namespace {

// A delete of the file in the destination after the cancelled rename: the
// cloud never moved the file there, so the destination's own delete does
// not take it along, and the file's delete must reach it where it is.
void keep_delete_at_source(hv_mimo_t *mi)
{
    hv_pair_lock_t lk{};
    if (hv_pair_lock_byfid(&mi->m_pfid, nullptr, &lk, __FILE_NAME__, __LINE__) != 0)
        return;
    if (lk.pr_fb1 == nullptr)
        return;
    hv_mimo_t *del = nullptr;
    if (hv_mimo_is_deleted(lk.pr_fb1, mi, &del))
        del->m_flags |= HV_MIMO_KEPT_AT_SOURCE;
    hv_pair_unlock(&lk);
}

}  // namespace

void hv_clog_rf_drop_mimo(hv_txn_t *t)
{
    hv_mimo_t *mo = t->tx_mvout, *mi = t->tx_mvin;
    // Needs a move-in; the move-out may be gone already, as for a rename turned upload, and the
    // source id then falls back to the destination's. The ids are read before the drops.
    const cfs_id_t dpfid = mi->m_pfid;
    const cfs_id_t spfid = mo != nullptr ? mo->m_pfid : dpfid;
    if (mo != nullptr)
        keep_delete_at_source(mi);
    hv_clog_drop_mimo(t, nullptr, mi);
    if (t->tx_mcount.load() == 0) {
        hv_clog_txdone(t, &dpfid, nullptr);
        return;
    }
    hv_clog_drop_mimo(t, nullptr, t->tx_mvout);
    hv_clog_txdone(t, &dpfid, &spfid);
}

// Applies the cloud's answer to both folders: first a new destination id, then the locks, then a
// name clash, the local completion or the ordinary settling of the moves. The result is the answer
// itself unless a local step fails.
ov_u32 hv_clog_rf_process_pushdone(hv_txn_t *t, const cfs_id_t *npfid, bool *reincarnated,
                                   const char *cfname)
{
    *reincarnated = false;
    ov_u32 rc = hv_nspush_rcode();
    hv_mimo_t *mo = t->tx_mvout, *mi = t->tx_mvin;
    const char *src = src_of(t), *dst = dst_of(t);
    if (hv_push_cancelled(rc)) {
        OV_WARN("rename_file(%s => %s) got cancelled with rcode %x, dropping MIMOs.", src, dst, rc);
        hv_clog_rf_drop_mimo(t);
        return rc;
    }
    const cfs_id_t spfid = mo->m_pfid;
    cfs_id_t dpfid = mi->m_pfid;
    ov_u32 ret = 0;
    if (hv_ren_reinc_dest(t, npfid, 2, "folder", &spfid, &dpfid, reincarnated, rc, &ret))
        return ret;
    if (OV_CRASH_POINT(HV_CP_PUSH_INPD) != 0)
        return HV_PUSH_RETRY;
    hv_renparents_t rp;
    if (hv_ren_lock_parents(&spfid, &dpfid, &rp) != 0) {
        t->tx_flags |= HV_TXN_PDFAILED;
        return HV_PUSH_PDFAILED;
    }
    hv_fbuf_t *sfb = rp.rp_sfb, *dfb = rp.rp_dfb;
    if (rc == HV_PUSH_SUCCESS_NMCLASH && dfb != nullptr) {
        mi->m_flags |= HV_MIMO_CLASH_NAME;
        hv_mimo_mark_push_file(dfb, mi, &mo->m_cfp->mp_id, &mo->m_cfp->mp_rev, mo->m_state, cfname,
                               0);
    }
    if (rc == HV_PUSH_LNS) {
        t->tx_flags |= HV_TXN_KEPT_LNS;
        const int err = hv_clog_rf_lns_push(t);
        if (err != 0) {
            t->tx_flags |= HV_TXN_PDFAILED;
            hv_ren_unlock_parents(&rp);
            return HV_PUSH_PDFAILED;
        }
        if (sfb != nullptr && (sfb->fb_flags.load() & HV_FB_IN_LNS))
            hv_clog_drop_mimo(t, sfb, mo);
        // The moves are read from the transaction again, because the drop above may have taken the
        // move-out off it.
        if (t->tx_mvout != nullptr && sfb != nullptr)
            hv_clog_detach_mimo_from_txn(t, sfb, t->tx_mvout, 1);
        if (t->tx_mvin != nullptr && dfb != nullptr)
            hv_clog_detach_mimo_from_txn(t, dfb, t->tx_mvin, 1);
        hv_ren_unlock_parents(&rp);
        hv_clog_txdone(t, &spfid, &dpfid);
        return HV_PUSH_LNS;
    }
    // count follows the moves still on the transaction; hv_clog_txdone is called below just when
    // it reaches 0. When source and destination are one deleted folder, both moves go here and
    // count runs 2, 1, 0.
    ov_u32 count = t->tx_mcount.load();
    bool smarked = false;
    if (fb_deleted(sfb)) {
        hv_clog_drop_mimo(t, sfb, mo);
        mo = nullptr;
        count--;
        if (sfb != nullptr && sfb == dfb) {
            hv_clog_drop_mimo(t, dfb, mi);
            mi = nullptr;
            count--;
        }
    } else if (!tmp_name(mo)) {
        raise_cdone(sfb, t);
        hv_fbuf_mark_delref_stale(sfb, mo);
        smarked = true;
    }
    if (count > 0 && mi != nullptr) {
        if (fb_deleted(dfb)) {
            hv_clog_drop_mimo(t, dfb, mi);
            count--;
        } else if (!tmp_name(mi)) {
            // The move-out of a temporary name was not marked above, so it is dropped here once
            // the destination is known to be there; count goes from 2 to 1 and the transaction is
            // not ended here.
            if (mo != nullptr && tmp_name(mo)) {
                hv_clog_drop_mimo(t, sfb, mo);
                count--;
            }
            hv_mimo_drop_cnsout_byname(dfb, mi);
            if (!(dfb == sfb && smarked)) {
                raise_cdone(dfb, t);
                hv_fbuf_mark_delref_stale(dfb, mi);
            }
        }
    }
    hv_ren_unlock_parents(&rp);
    if (count == 0)
        hv_clog_txdone(t, &spfid, &dpfid);
    return rc;
}

// Reads the recovery attribute, changes path, parent and transaction id, writes it back and then
// takes the caching type. Each run for a transaction sets the same values, so the replay can
// repeat it wherever the last run stopped.
int hv_clog_rf_lns_push(hv_txn_t *t)
{
    hv_mimo_t *mo = t->tx_mvout, *mi = t->tx_mvin;
    const cfs_id_t gid = mo->m_cfp->mp_id, eid = mo->m_cfp->mp_rev;
    IdText g(gid), e(eid);
    const auto tid = (unsigned long long)t->tx_id, oid = (unsigned long long)t->tx_oid;
    OV_INFO("Updating xattr of LNS object %s.%s during rename txn - %llu:%llu", g.s, e.s, tid, oid);
    hv_rcvry_xattr_t *x = nullptr;
    int rc = hv_lns_get_xattr(&gid, &eid, &x);
    if (rc != 0) {
        OV_ERROR(rc,
                 "Failed to fetch recovery xattr while updating LNS object %s.%s during rename "
                 "txn - %llu:%llu",
                 g.s, e.s, tid, oid);
        return rc;
    }
    if (int e = OV_CRASH_POINT(HV_CP_RF_LNS_FETCHED); e != 0) {
        hv_rcvry_free_xattr(x);
        return e;
    }
    // The new path is allocated before the old one is freed, so that running out of memory leaves
    // the record whole for hv_rcvry_free_xattr.
    char *path = strdup(dst_of(t));
    if (path == nullptr) {
        hv_rcvry_free_xattr(x);
        return ENOMEM;
    }
    free(x->rcvry_path);
    x->rcvry_path = path;
    x->rcvry_pfid = mi->m_pfid;
    x->rcvry_txid = t->tx_oid;
    rc = hv_lns_update_xattr(&gid, &eid, x);
    hv_rcvry_free_xattr(x);
    if (rc != 0) {
        OV_ERROR(rc, "Updating xattr on LNS object %s.%s failed during rename txn - %llu:%llu", g.s,
                 e.s, tid, oid);
        return rc;
    }
    if (int e = OV_CRASH_POINT(HV_CP_RF_LNS_XATTR); e != 0)
        return e;
    ov_u32 ctyp = 0;
    rc = hv_lns_get_ctyp(&gid, &eid, &ctyp);
    if (rc != 0) {
        OV_ERROR(rc,
                 "Failed to get caching information on LNS object %s.%s during rename txn - "
                 "%llu:%llu",
                 g.s, e.s, tid, oid);
        return rc;
    }
    mo->m_ctyp = mi->m_ctyp = ctyp;
    return OV_CRASH_POINT(HV_CP_RF_LNS_CTYP);
}
