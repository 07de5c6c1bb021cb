// The cloud-log stages of a file delete, and the moves of file data into the
// local namespace that the push-done of deletes, renames and uploads share.
//
// A delete leaves a move-out record in the file's folder. A delete made
// void by what followed (the folder gone, the file never uploaded, the same
// name uploaded again) is reduced without a cloud call; one the cloud
// confirmed keeps its record until the folder's next refresh no longer
// lists the file.
#include <cerrno>
#include <cstring>

#include "hv_datadel.h"
#include "hv_datafs.h"
#include "hv_datafs_common.h"
#include "hv_datamv.h"
#include "hv_datastat.h"
#include "hv_gbupdt.h"
#include "hv_gfl.h"
#include "hv_host.h"
#include "hv_mimo.h"
#include "hv_nslog_int.h"
#include "hv_nspush.h"
#include "hv_upkeep.h"
#include "ov_fault.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

constexpr ov_size NOTIFY_PATHSZ = 5000;

bool deleted(const hv_fbuf_t *fb)
{
    return ((fb->fb_flags.load() | fb->fb_hflags) & HV_FB_DELETED);
}

bool from_rename(const hv_txn_t *t)
{
    return (t->tx_flags & (HV_TXN_TRANSFORMED | HV_TXN_RF_CNS2LNS)) != 0;
}

// A file made again under a deleted file's name replaces the cloud file only
// if its upload reaches that name: one never pushed that a later delete or
// rename takes away is reduced or uploaded elsewhere, and the deleted file
// would stay in the cloud.
bool leaves_name(hv_fbuf_t *pfb, hv_mimo_t *mi)
{
    if (mi->m_state != HV_MSTATE_TRANSIENT)
        return false;
    for (hv_mimo_t *n = hv_mimo_find_next(pfb, mi); n != nullptr; n = hv_mimo_find_next(pfb, n))
        if (n->m_flags & (HV_MIMO_DELETE | HV_MIMO_RENAME_OUT))
            return true;
    return false;
}

// The cloud keeps a new version under the spelling its object already has,
// and compares names by ASCII case alone: only a name made again with the
// same bytes can take the deleted file's place. One spelled otherwise (a
// case variant, another form of a non-ASCII letter) needs the delete pushed,
// or the cloud keeps the old name, or the old file beside the new one.
bool same_spelling(const hv_mimo_t *mo, const hv_mimo_t *mi)
{
    return strcmp(mo->m_cfp->mp_name, mi->m_cfp->mp_name) == 0;
}

const hv_log_cmnhdr_t *cmn_of(const hv_txn_t *t)
{
    return reinterpret_cast<const hv_log_cmnhdr_t *>(t->tx_logdata);
}
const hv_log_rfhdr_t *rf_of(const hv_txn_t *t)
{
    return reinterpret_cast<const hv_log_rfhdr_t *>(t->tx_logdata);
}
// The deleted file's path: a rename's source, or the delete's own.
const char *df_path(const hv_txn_t *t)
{
    return reinterpret_cast<const char *>(t->tx_logdata) +
           (from_rename(t) ? HV_LOG_RF_HDRSZ : HV_LOG_DF_HDRSZ);
}
// A rename's target.
const char *rf_dst(const hv_txn_t *t) { return df_path(t) + rf_of(t)->rf_slen; }

// Where the object lives in the local namespace: a rename's target; an
// upload record (the diff upload hands over its own) names it itself.
const char *lns_path(const hv_txn_t *t)
{
    const ov_u32 typ = hv_txn_type(t);
    if (typ == HV_LOG_RENAME_FILE)
        return rf_dst(t);
    if (typ == HV_LOG_DELETE_FILE)
        return df_path(t);
    return reinterpret_cast<const char *>(t->tx_logdata) + sizeof(hv_log_ufhdr_t);
}

void add_lnscnt(int delta) { __atomic_fetch_add(&hv_gctx->hvt_lnscnt, delta, __ATOMIC_SEQ_CST); }

// The parent of the move-out and the folder that holds the file, as
// hv_getpfbs_bygid holds them.
struct Parents {
    hv_fbuf_t *pfb = nullptr, *dpfb = nullptr;
    hv_pair_lock_t rec{};  // the pair lock itself, when the file moved
    hv_pair_lock_t *pr = nullptr;
    cfs_id_t gbgid{};
    Parents(const cfs_id_t &gid, const cfs_id_t &pfid)
    {
        pr = &rec;
        hv_getpfbs_bygid(&gid, &pfid, &pfb, &dpfb, &pr, &gbgid, hv_gctx->hvt_seqno.load());
    }
    ~Parents() { release(); }
    Parents(const Parents &) = delete;
    Parents &operator=(const Parents &) = delete;
    hv_fbuf_t *holder() const { return dpfb != nullptr ? dpfb : pfb; }
    void release()
    {
        if (pr != nullptr)
            hv_pair_unlock(pr);
        else if (pfb != nullptr)
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
        pfb = dpfb = nullptr;
        pr = nullptr;
    }
};

// The recovery attribute of the move-in record's object: where it lives in
// the local namespace and which operation put it there.
void build_xattr(const hv_txn_t *t, bool with_source, hv_rcvry_xattr_t *x)
{
    memset(x, 0, sizeof(*x));
    const hv_mimo_t *mi = t->tx_mvin;
    const hv_log_cmnhdr_t *cmn = cmn_of(t);
    x->rcvry_pfid = mi->m_pfid;
    x->rcvry_gid = mi->m_cfp->mp_id;
    x->rcvry_eid = mi->m_cfp->mp_rev;
    x->rcvry_pveid = mi->m_pveid;
    x->rcvry_altgid = mi->m_altgid;
    x->rcvry_alteid = mi->m_alteid;
    x->rcvry_altsize = mi->m_altsize;
    x->rcvry_pfstate = HV_MSTATE_DCFS;
    x->rcvry_gstate = HV_MSTATE_LNS;
    x->rcvry_uid = (ov_u32)cmn->cmn_oi.oi_userid;
    snprintf(x->rcvry_usernm, sizeof(x->rcvry_usernm), "%.*s", (int)sizeof(x->rcvry_usernm) - 1,
             cmn->cmn_oi.oi_username);
    x->rcvry_optime.tv_sec = cmn->cmn_oi.oi_time.tv_sec;
    x->rcvry_optime.tv_nsec = cmn->cmn_oi.oi_time.tv_nsec;
    x->rcvry_lmtime = x->rcvry_optime;
    x->rcvry_path = const_cast<char *>(lns_path(t));
    x->rcvry_txid = t->tx_oid;
    if (with_source && t->tx_mvout != nullptr) {
        x->rcvry_spfid = t->tx_mvout->m_pfid;
        x->rcvry_sgid = t->tx_mvout->m_cfp->mp_id;
        x->rcvry_otxid = t->tx_oid;
    }
}

// At replay the caching type comes back from the object itself.
int replay_ctyp(hv_txn_t *t)
{
    if (!(t->tx_flags & HV_TXN_REPLAYED))
        return 0;
    hv_mimo_t *mi = t->tx_mvin;
    ov_u32 ctyp = 0;
    int rc = hv_lns_get_ctyp(&mi->m_cfp->mp_id, &mi->m_cfp->mp_rev, &ctyp);
    if (rc != 0) {
        OV_ERROR(rc, "Failed to get caching type information, txn - %llu:%llu",
                 (unsigned long long)t->tx_id, (unsigned long long)t->tx_oid);
        return rc;
    }
    mi->m_ctyp = ctyp;
    if (t->tx_mvout != nullptr)
        t->tx_mvout->m_ctyp = ctyp;
    return 0;
}

// The object is in the local namespace and no longer in the full-file store.
bool moved_already(const cfs_id_t &gid, const cfs_id_t &eid)
{
    return hv_lns_stat(&gid, &eid) == 0 && hv_dcfs_stat(&gid, &eid) != 0;
}

struct IdText {
    char g[HV_UUID_STRLEN + 1], e[HV_UUID_STRLEN + 1];
    explicit IdText(const hv_mimo_t *m)
    {
        hv_cfs_id_tostr(&m->m_cfp->mp_id, g);
        hv_cfs_id_tostr(&m->m_cfp->mp_rev, e);
    }
};

}  // namespace

ov_u32 hv_clog_delete_file(hv_txn_t *t)
{
    OV_ASSERT(t->tx_logdata != nullptr && t->tx_mvout != nullptr);
    return hv_clog_do_delete_file(t, false);
}

ov_u32 hv_clog_do_delete_file(hv_txn_t *t, bool oc2l)
{
    const int o = hv_clog_df_prepush(t, oc2l);
    if (o == HV_NSP_REDUCED)
        return HV_PUSH_REDUCED;
    if (OV_CRASH_POINT(HV_CP_PUSH_PREPUSH) != 0)
        return HV_PUSH_RETRY;
    if (o == HV_NSP_PUSH)
        hv_clog_df_push(t);
    else if (o == HV_NSP_LNS)
        hv_push_set_local_rcode(HV_PUSH_LNS);
    else
        OV_ASSERT((0));
    if (OV_CRASH_POINT(HV_CP_PUSH_ANSWER) != 0)
        return HV_PUSH_RETRY;
    return hv_clog_df_postpush(t);
}

namespace {

// Whether the file made again under the deleted name has data for its
// upload to carry the delete with. A new file whose data is not in the
// transient area (a create that never placed its file, or whose data was
// lost) is given up at its push (hv_clog_uf_prepush); folded into it, the
// delete would go with it, and the cloud would keep the file the user
// deleted.
bool upload_carries(const hv_mimo_t *mi)
{
    // A rename from a file the cloud holds unchanged is pushed by that
    // file's id, which the cloud refuses onto a name it still holds: it
    // takes nothing's place, and the delete has to go first.
    if (mi->m_flags & HV_MIMO_RENAME_IN) {
        const hv_txn_t *rt = mi->m_cltxnp;
        const hv_mimo_t *src = rt != nullptr && rt->tx_mvin == mi ? rt->tx_mvout : nullptr;
        if ((src != nullptr ? src->m_state : mi->m_state) == HV_MSTATE_DCFS)
            return false;
    }
    if (!(mi->m_flags & HV_MIMO_CREATE) || mi->m_state != HV_MSTATE_TRANSIENT ||
        (mi->m_flags & HV_MIMO_TMPFILE))
        return true;
    return hv_transient_stat(&mi->m_cfp->mp_id, &mi->m_cfp->mp_rev, false) != ENOENT;
}

}  // namespace

int hv_clog_df_prepush(hv_txn_t *t, bool oc2l)
{
    const char *path = df_path(t);
    hv_mimo_t *mo = t->tx_mvout;
    const cfs_id_t pfid = mo->m_pfid;
    const cfs_id_t gid = mo->m_cfp->mp_id, eid = mo->m_cfp->mp_rev;
    Parents p(gid, pfid);
    bool cleanup = true;
    const bool lns = mo->m_state == HV_MSTATE_LNS || mo->m_state == HV_MSTATE_UPDATED_LNS;
    const bool gone = p.pfb == nullptr || deleted(p.pfb);
    // The parent's delete takes the file along only where the cloud holds it
    // in that parent.
    if (gone && (mo->m_flags & HV_MIMO_KEPT_AT_SOURCE) && mo->m_state != HV_MSTATE_TRANSIENT)
        return lns ? HV_NSP_LNS : HV_NSP_PUSH;
    if (gone) {
        OV_DEBUG(1, "delete_file of %s got reduced as parent got deleted", path);
    } else if (mo->m_state == HV_MSTATE_TRANSIENT) {
        OV_DEBUG(1, "delete_file of %s got reduced as file is local-only", path);
    } else {
        hv_mimo_t *mi = hv_mimo_find_next_mvin_byname(p.pfb, mo);
        const bool cloud_copy = mo->m_state == HV_MSTATE_DCFS || mo->m_state == HV_MSTATE_UPDATED;
        const bool sized =
            mo->m_cfp->mp_size != 0 ||
            (mo->m_from != nullptr && (mo->m_from->m_flags & HV_MIMO_REPLACES_DEL)) ||
            (mo->m_flags & HV_MIMO_REPLACED_DEL);
        if (cloud_copy && sized && mi != nullptr &&
            (mi->m_flags & (HV_MIMO_CREATE | HV_MIMO_RENAME_IN)) && !oc2l &&
            !leaves_name(p.pfb, mi) && same_spelling(mo, mi) && upload_carries(mi)) {
            if (mi->m_cfp->mp_size == 0 && mi->m_state != HV_MSTATE_DCFS &&
                mi->m_state != HV_MSTATE_UPDATED)
                mi->m_flags |= HV_MIMO_REPLACES_DEL;
            OV_DEBUG(1, "delete_file of %s got reduced as file is uploaded with same name again",
                     path);
            cleanup = false;
        } else {
            return lns ? HV_NSP_LNS : HV_NSP_PUSH;
        }
    }
    if (cleanup) {
        mo->m_flags |= HV_MIMO_PURGE_DATA;
        hv_gb_mark_for_deletion(&gid, &eid, p.holder(), HV_GB_EVICT_MARK);
    }
    if (p.pfb != nullptr) {
        hv_clog_drop_mimo(t, p.pfb, mo);
        p.release();
    } else {
        hv_clog_drop_mimo(t, nullptr, mo);
    }
    hv_clog_txdone(t, &pfid, nullptr);
    return HV_NSP_REDUCED;
}

void hv_clog_df_push(hv_txn_t *t)
{
    char srcdir[NOTIFY_PATHSZ];
    hv_dan_params_t dan{};
    const hv_log_cmnhdr_t *cmn = cmn_of(t);
    if (from_rename(t)) {
        const char *src = df_path(t), *dst = rf_dst(t);
        dan.filepath = src;
        dan.drive_id = cmn->cmn_recver >= 3 ? &cmn->cmn_drvid : nullptr;
        snprintf(srcdir, sizeof(srcdir), "%s", src);
        char *ss = strrchr(srcdir, '/');
        const char *ds = strrchr(dst, '/');
        bool same = false;
        if (ss != nullptr && ds != nullptr) {
            *ss = '\0';
            same = strlen(srcdir) == (ov_size)(ds - dst) && memcmp(srcdir, dst, ds - dst) == 0;
        }
        dan.op = same ? HV_DA_NOTIFY_RENAME_FILE : HV_DA_NOTIFY_MOVE_FILE;
    } else {
        dan.filepath = df_path(t);
        dan.drive_id = cmn->cmn_recver >= 2 ? &cmn->cmn_drvid : nullptr;
        dan.op = HV_DAN_OP_DELETE_FILE;
    }
    hv_opinfo_t oi;
    hv_nspush_opinfo(cmn, &oi);
    hv_mimo_t *mo = t->tx_mvout;
    cfs_id_t gid = mo->m_cfp->mp_id;
    hv_dfin_t in{};
    in.dfi_id = &gid;
    if (hv_get_gfl_info_byid(&gid, in.dfi_ltokstr) == 0) {
        // No lock state of the file's own: the token the delete saw.
        cfs_id_t ltk;
        memcpy(&ltk, mo->m_ltk, sizeof(ltk));
        memset(in.dfi_ltokstr, 0, sizeof(in.dfi_ltokstr));
        if (!hv_cfs_id_is_null(&ltk))
            hv_cfs_id_tostr(&ltk, in.dfi_ltokstr);
    }
    hv_api_ctx_t *ac = hv_nspush_ctx(t);
    hv_host.HvPushDelFileByIdCFS_C(ac, &oi, &in, &dan);
}

ov_u32 hv_clog_df_postpush(hv_txn_t *t)
{
    return hv_nspush_del_postpush(t, HV_LOG_DELETE_FILE, "File", hv_clog_df_process_pushdone);
}

ov_u32 hv_clog_df_process_pushdone(hv_txn_t *t)
{
    if (t->tx_flags & HV_TXN_RF_CNS2LNS)
        return hv_clog_df_lns_process_pushdone(t);
    hv_mimo_t *mo = t->tx_mvout;
    const cfs_id_t pfid = mo->m_pfid;
    ov_u32 rc = hv_nspush_rcode();
    hv_fbuf_t *pfb =
        hv_getfb_byfid(&pfid, 1, nullptr, HV_LK_DELETED | HV_LK_ORPHANED, __FILE_NAME__, __LINE__);
    const bool lnstmp = mo->m_state == HV_MSTATE_LNS && (mo->m_flags & HV_MIMO_TMPFILE);
    if (pfb == nullptr || deleted(pfb) || lnstmp) {
        if (mo->m_state == HV_MSTATE_LNS) {
            int err = hv_clog_df_lns_push(t);
            if (err != 0) {
                IdText n(mo);
                OV_ERROR(err, "Failed to remove LNS object %s.%s", n.g, n.e);
                rc = HV_PUSH_PDFAILED;
                t->tx_flags |= HV_TXN_PDFAILED;
                mo->m_flags |= HV_MIMO_LNS_PUSHED;
            }
            hv_clog_detach_mimo_from_txn(t, pfb, mo, 1);
            if (pfb != nullptr)
                hv_putfb(pfb, __FILE_NAME__, __LINE__);
        } else {
            if (pfb != nullptr)
                hv_putfb(pfb, __FILE_NAME__, __LINE__);
            hv_clog_drop_mimo(t, nullptr, mo);
        }
        hv_clog_txdone(t, &pfid, nullptr);
        return rc;
    }
    hv_fbuf_mark_delref_stale(pfb, mo);
    if (mo->m_state == HV_MSTATE_LNS)
        mo->m_state = HV_MSTATE_DCFS;
    if (hv_push_cancelled(rc)) {
        hv_clog_drop_mimo(t, pfb, mo);
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
        hv_clog_txdone(t, &pfid, nullptr);
        return rc;
    }
    if (pfb->fb_cdonetxid < t->tx_oid)
        pfb->fb_cdonetxid = t->tx_oid;
    hv_putfb(pfb, __FILE_NAME__, __LINE__);
    return rc;
}

ov_u32 hv_clog_df_lns_process_pushdone(hv_txn_t *t)
{
    hv_mimo_t *mo = t->tx_mvout, *mi = t->tx_mvin;
    OV_ASSERT(mo != nullptr);
    const cfs_id_t spfid = mo->m_pfid;
    const cfs_id_t dpfid = mi != nullptr ? mi->m_pfid : spfid;
    ov_u32 rc = hv_nspush_rcode();
    // Both parents at once; one that is not cached is null in the record.
    hv_pair_lock_t lk{};
    const bool locked = hv_pair_lock_byfid(&spfid, &dpfid, &lk, __FILE_NAME__, __LINE__) == 0;
    if (!locked)
        lk = hv_pair_lock_t{};
    hv_fbuf_t *sfb = lk.pr_fb1;
    hv_fbuf_t *dfb = hv_cfs_id_compare(&spfid, &dpfid) == 0 ? sfb : lk.pr_fb2;
    const ov_u32 count = t->tx_mcount.load();
    const IdText outid(mo);
    // A source folder that is not cached is not locked here: its record
    // goes once the locks are let go.
    const bool drop_later = sfb == nullptr;
    if (sfb != nullptr && deleted(sfb)) {
        hv_clog_drop_mimo(t, sfb, mo);
        if (dfb == sfb && mi != nullptr) {
            hv_clog_drop_mimo(t, dfb, mi);
            mi = nullptr;
        }
    }
    const bool dst_live = dfb != nullptr && !deleted(dfb);
    if (count != 0 && dst_live && mi != nullptr) {
        const IdText &n = outid;
        OV_DEBUG(1, "Moving DCFS object %s.%s to LNS as part of txn %llu:%llu", n.g, n.e,
                 (unsigned long long)t->tx_id, (unsigned long long)t->tx_oid);
        int err = hv_clog_df_dcfs_to_lns(t);
        if (err != 0) {
            OV_ERROR(err, "Failed to push DCFS object %s.%s to LNS", n.g, n.e);
            rc = HV_PUSH_PDFAILED;
            t->tx_flags |= HV_TXN_PDFAILED;
            if (t->tx_mvout != nullptr)
                t->tx_mvout->m_flags |= HV_MIMO_LNS_PUSHED;
            mi->m_flags |= HV_MIMO_LNS_PUSHED;
        } else {
            t->tx_flags |= HV_TXN_KEPT_LNS;
            hv_mimo_mark_push_file(dfb, mi, &mi->m_cfp->mp_id, &mi->m_cfp->mp_rev, HV_MSTATE_LNS,
                                   nullptr, 0);
        }
        if (t->tx_mvin != nullptr)
            hv_clog_detach_mimo_from_txn(t, dfb, t->tx_mvin, 1);
    } else if (count != 0 && !dst_live && mi != nullptr) {
        hv_clog_drop_mimo(t, dfb, mi);
    }
    for (hv_fbuf_t *fb : {dfb, sfb}) {
        if (fb != nullptr && fb->fb_cdonetxid < t->tx_oid)
            fb->fb_cdonetxid = t->tx_oid;
        if (fb == sfb && dfb == sfb)
            break;
    }
    if (sfb != nullptr)
        hv_fbuf_mark_stale(sfb);
    // The move-out record still holds the transaction after a move, unless
    // its folder was gone: then nothing would ever release it but this. A
    // record left on a folder is that folder's refresh's from the moment the
    // folder is let go, and so is the release it brings: whether this
    // push-done releases is read before.
    bool last = t->tx_mcount.load() == 0;
    if (locked)
        hv_pair_unlock(&lk);
    if (drop_later) {
        // On no cached folder: no refresh sees it.
        hv_clog_drop_mimo(t, nullptr, mo);
        last = t->tx_mcount.load() == 0;
    }
    if (last)
        hv_clog_txdone(t, &spfid, &dpfid);
    return rc;
}

int hv_clog_df_lns_push(hv_txn_t *t)
{
    hv_mimo_t *mo = t->tx_mvout;
    IdText n(mo);
    OV_INFO("Removing LNS object %s:%s for txn- %llu:%llu", n.g, n.e, (unsigned long long)t->tx_id,
            (unsigned long long)t->tx_oid);
    int rc = hv_lns_del_file(&mo->m_cfp->mp_id, &mo->m_cfp->mp_rev);
    if (rc == ENOENT && (t->tx_flags & HV_TXN_REPLAYED))
        return 0;
    if (rc == 0 && (rc = OV_CRASH_POINT(HV_CP_DF_LNS_REMOVED)) != 0)
        return rc;
    if (rc == 0)
        add_lnscnt(-1);
    return rc;
}

int hv_clog_df_dcfs_to_lns(hv_txn_t *t)
{
    hv_mimo_t *mi = t->tx_mvin;
    IdText n(mi);
    OV_INFO("Moving the object %s:%s from DCFS to LNS as part of transformed CNS->LNS rename "
            "transaction - %llu:%llu",
            n.g, n.e, (unsigned long long)t->tx_id, (unsigned long long)t->tx_oid);
    // A replay finds the object already moved when only the count was left.
    if ((t->tx_flags & HV_TXN_REPLAYED) && moved_already(mi->m_cfp->mp_id, mi->m_cfp->mp_rev))
        return 0;
    hv_rcvry_xattr_t x;
    build_xattr(t, false, &x);
    int rc = hv_dcfs_update_xattr(&mi->m_cfp->mp_id, &mi->m_cfp->mp_rev, &x);
    if (rc != 0) {
        OV_ERROR(rc,
                 "Failed to set xattr on DCFS object %s.%s as part of DCFS to LNS push, txn- "
                 "%llu:%llu",
                 n.g, n.e, (unsigned long long)t->tx_id, (unsigned long long)t->tx_oid);
        return rc;
    }
    if ((rc = OV_CRASH_POINT(HV_CP_DF_D2L_XATTR)) != 0)
        return rc;
    rc = hv_dcfs_mv_file_to_lns_v1(&mi->m_cfp->mp_id, &mi->m_cfp->mp_rev);
    if (rc == 0)
        rc = OV_CRASH_POINT(HV_CP_DF_D2L_MOVED);
    if (rc == 0)
        add_lnscnt(1);
    return rc;
}

int hv_clog_blkfs_to_lns(hv_txn_t *t)
{
    hv_mimo_t *mi = t->tx_mvin;
    IdText n(mi);
    OV_INFO("Updating the xattr of LNS object %s:%s as part of CNS->LNS transaction - %llu:%llu",
            n.g, n.e, (unsigned long long)t->tx_id, (unsigned long long)t->tx_oid);
    hv_rcvry_xattr_t x;
    build_xattr(t, true, &x);
    int rc = hv_lns_update_xattr(&mi->m_cfp->mp_id, &mi->m_cfp->mp_rev, &x);
    if (rc != 0) {
        OV_ERROR(rc, "Failed to update xattr on LNS object %s.%s CNS2LNS txn- %llu:%llu", n.g, n.e,
                 (unsigned long long)t->tx_id, (unsigned long long)t->tx_oid);
        return rc;
    }
    if ((rc = OV_CRASH_POINT(HV_CP_B2L_XATTR)) != 0)
        return rc;
    if ((rc = replay_ctyp(t)) != 0)
        return rc;
    add_lnscnt(1);
    return 0;
}

int hv_clog_dcfs_to_lns(hv_txn_t *t)
{
    hv_mimo_t *mi = t->tx_mvin, *mo = t->tx_mvout;
    IdText n(mi);
    OV_INFO("Updating the xattr of LNS objet %s:%s as part of transformed CNS->LNS rename "
            "transaction - %llu:%llu",
            n.g, n.e, (unsigned long long)t->tx_id, (unsigned long long)t->tx_oid);
    hv_rcvry_xattr_t x;
    build_xattr(t, true, &x);
    int rc;
    if (mo->m_state != HV_MSTATE_LNS || (mo->m_flags & HV_MIMO_TMPFILE)) {
        rc = hv_lns_update_xattr(&mi->m_cfp->mp_id, &mi->m_cfp->mp_rev, &x);
        if (rc != 0) {
            OV_ERROR(rc,
                     "Failed to update xattr on LNS object %s.%s as part of DCFS to LNS push, "
                     "txn- %llu:%llu",
                     n.g, n.e, (unsigned long long)t->tx_id, (unsigned long long)t->tx_oid);
            return rc;
        }
        if ((rc = OV_CRASH_POINT(HV_CP_D2L_XATTR)) != 0)
            return rc;
    } else {
        // The data still lies in lost+found, unless a replay finds it moved.
        IdText o(mo);
        if ((t->tx_flags & HV_TXN_REPLAYED) &&
            hv_lns_stat(&mi->m_cfp->mp_id, &mi->m_cfp->mp_rev) == 0 &&
            hv_lf_stat(&mo->m_cfp->mp_id, &mo->m_cfp->mp_rev,
                       mo->m_ctyp == HV_CTYP_PARTIAL ? hv_gctx->hvt_lf_blkfs_fd
                                                     : hv_gctx->hvt_lf_dcfs_fd) != 0)
            return replay_ctyp(t);
        const bool blk = mo->m_ctyp == HV_CTYP_PARTIAL;
        rc = blk ? hv_lf_blkfs_update_xattr(&mo->m_cfp->mp_id, &mo->m_cfp->mp_rev, &x)
                 : hv_lf_dcfs_update_xattr(&mo->m_cfp->mp_id, &mo->m_cfp->mp_rev, &x);
        if (rc != 0) {
            OV_ERROR(rc, "Failed to update xattr on LF objects %s.%s as part of %llu:%llu", o.g,
                     o.e, (unsigned long long)t->tx_id, (unsigned long long)t->tx_oid);
            return rc;
        }
        if ((rc = OV_CRASH_POINT(HV_CP_D2L_XATTR)) != 0)
            return rc;
        char src[HV_DATAPATH_BUFSZ], dst[HV_DATAPATH_BUFSZ];
        hv_datapath(src, &mo->m_cfp->mp_id, &mo->m_cfp->mp_rev);
        hv_datapath(dst, &mi->m_cfp->mp_id, &mi->m_cfp->mp_rev);
        const int sfd = blk ? hv_gctx->hvt_lf_blkfs_fd : hv_gctx->hvt_lf_dcfs_fd;
        const char *spath = blk ? hv_gctx->hvt_lf_blkfs : hv_gctx->hvt_lf_dcfs;
        rc = hv_datapath_create_folders(hv_gctx->hvt_lns_fd, dst, -1);
        if (rc == 0 && ov_renameat(sfd, src, hv_gctx->hvt_lns_fd, dst) != 0)
            rc = errno;
        if (rc != 0) {
            OV_ERROR(rc, "Cannot rename %s/%s -> %s/%s as part of txn %llu:%llu", spath, src,
                     hv_gctx->hvt_lns, dst, (unsigned long long)t->tx_id,
                     (unsigned long long)t->tx_oid);
            return rc;
        }
        if ((rc = OV_CRASH_POINT(HV_CP_D2L_MOVED)) != 0)
            return rc;
    }
    if ((rc = replay_ctyp(t)) != 0)
        return rc;
    add_lnscnt(1);
    return 0;
}
