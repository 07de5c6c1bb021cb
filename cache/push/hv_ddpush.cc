// The cloud-log stages of a folder delete, and the helpers the three
// namespace kinds share. Locally the folder already sits in the purgatory;
// its move-out record in the former parent hides it until the cloud has
// confirmed the delete and the parent's next refresh no longer lists it.
#include <cstring>
#include <string>

#include "hv_host.h"
#include "hv_mimo.h"
#include "hv_nslog_int.h"
#include "hv_nspush.h"
#include "hv_upkeep.h"
#include "ov_fault.h"
#include "ov_logging_common.h"

namespace {

// Carries one logged folder delete through three steps: prepush decides whether the cloud must
// hear of it, the push sends the folder's id, and postpush logs the answer before it settles the
// move-out record. The result code is not handed from step to step but read back from the request
// held in hv_api_lctx, so that request must not be reset between the push and the last read. A
// delete that prepush reduces ends there, with its record dropped and its transaction released.
// The helpers for operation info, context and result code serve folder creation too.
constexpr int ANY_FOLDER = HV_LK_DELETED | HV_LK_ORPHANED;

bool deleted(const hv_fbuf_t *fb)
{
    // The mark may sit in either flag word, so both are merged before the test.
    return ((fb->fb_flags.load() | fb->fb_hflags) & HV_FB_DELETED);
}

const hv_log_cmnhdr_t *cmn_of(const hv_txn_t *t)
{
    return reinterpret_cast<const hv_log_cmnhdr_t *>(t->tx_logdata);
}

// The recorded path: a rename made into a delete names its source.
const char *dd_path(const hv_txn_t *t)
{
    // In a transformed record the source path directly follows the header, so rd_slen is not added
    // here as hv_clog_cd_path does to reach the second path.
    const ov_size hdr = (t->tx_flags & HV_TXN_TRANSFORMED) ? HV_LOG_RD_HDRSZ : HV_LOG_DD_HDRSZ;
    return reinterpret_cast<const char *>(t->tx_logdata) + hdr;
}

}  // namespace

// ---- shared ----

void hv_nspush_opinfo(const hv_log_cmnhdr_t *cmn, hv_opinfo_t *oi)
{
    memset(oi, 0, sizeof(*oi));
    // The precision ends the copy after HV_OPINFO_USERNAME_LEN - 1 bytes, so a logged name needs
    // no terminator within that length.
    snprintf(oi->opi_username, sizeof(oi->opi_username), "%.*s", HV_OPINFO_USERNAME_LEN - 1,
             cmn->cmn_oi.oi_username);
    snprintf(oi->opi_appname, sizeof(oi->opi_appname), "%.*s", HV_OPINFO_APPNAME_LEN - 1,
             cmn->cmn_appname);
    oi->opi_time.tv_sec = cmn->cmn_oi.oi_time.tv_sec;
    oi->opi_time.tv_nsec = cmn->cmn_oi.oi_time.tv_nsec;
}

hv_api_ctx_t *hv_nspush_ctx(const hv_txn_t *t)
{
    hv_api_ctx_t *ac = &hv_api_lctx;
    // Clearing the request keeps hv_nspush_rcode from reading the result of an earlier push. The
    // context is shared, so the caller does not own the returned pointer.
    memset(&ac->ctx_cfs.cfs_req, 0, sizeof(ac->ctx_cfs.cfs_req));
    ac->ctx_type = HV_CTX_PUSH;
    ac->ctx_hovrel.hv_utxid = t->tx_oid;
    ac->ctx_hovrel.hv_ctxid = t->tx_id;
    return ac;
}

ov_u32 hv_nspush_rcode(void) { return hv_last_rcode(hv_api_lctx.ctx_cfs.cfs_req); }

// ---- delete folder ----

void hv_clog_validate_ddrec(hv_txn_t *t)
{
    OV_ASSERT(t->tx_logdata != nullptr && t->tx_mvout != nullptr);
    OV_ASSERT(t->tx_mcount.load() == 1);
    const auto *h = reinterpret_cast<const hv_log_ddhdr_t *>(t->tx_logdata);
    OV_ASSERT(h->dd_cmn.cmn_typ == HV_LOG_DELETE_DIR);
    const char *path = dd_path(t);
    // dd_len counts the terminator: "/a/b" is recorded as 5.
    OV_ASSERT(strlen(path) + 1 == h->dd_len);
    OV_ASSERT(strcmp(hv_nslog_base(path), t->tx_mvout->m_cfp->mp_name) == 0);
}

ov_u32 hv_clog_delete_folder(hv_txn_t *t)
{
    hv_clog_validate_ddrec(t);
    return hv_clog_do_delete_folder(t);
}

ov_u32 hv_clog_do_delete_folder(hv_txn_t *t)
{
    const int o = hv_clog_dd_prepush(t);
    // Prepush has already released the transaction here, so t must not be touched again.
    if (o == HV_NSP_REDUCED)
        return HV_PUSH_REDUCED;
    if (OV_CRASH_POINT(HV_CP_PUSH_PREPUSH) != 0)
        return HV_PUSH_RETRY;
    // The LNS case sends nothing; setting a local code lets postpush handle it like an answer from
    // the cloud.
    if (o == HV_NSP_PUSH)
        hv_clog_dd_push(t);
    else if (o == HV_NSP_LNS)
        hv_push_set_local_rcode(HV_PUSH_LNS);
    else
        OV_ASSERT((0));
    if (OV_CRASH_POINT(HV_CP_PUSH_ANSWER) != 0)
        return HV_PUSH_RETRY;
    return hv_clog_dd_postpush(t);
}

int hv_clog_dd_prepush(hv_txn_t *t)
{
    const char *path = dd_path(t);
    hv_mimo_t *mo = t->tx_mvout;
    const cfs_id_t pfid = mo->m_pfid;
    bool ancestor_deleted = false;
    hv_fbid_t snap;
    if (hv_getfbid_byfid(&pfid, &snap, ANY_FOLDER) != nullptr) {
        const ov_u64 f = snap.fbi_info.fbin_flags;
        // The snapshot packs two 32-bit flag words into one value; folding them finds a bit in
        // either half, so 0x4 and 0x400000000 both give 0x4.
        if (((ov_u32)f | (ov_u32)(f >> 32)) & HV_FB_DELETED) {
            ancestor_deleted = true;
            OV_DEBUG(1, "delete_folder of %s got reduced as one of ancestors got deleted", path);
        }
    }
    const cfs_id_t fid = mo->m_cfp->mp_id;
    // A rename made into a delete may have its folder among the orphans, so that lookup is wider.
    const int lk = (t->tx_flags & HV_TXN_TRANSFORMED) ? ANY_FOLDER : HV_LK_DELETED;
    std::string name = mo->m_cfp->mp_name;
    bool local = false;
    if (hv_fbuf_t *fb = hv_getfb_byfid(&fid, 1, nullptr, lk, __FILE_NAME__, __LINE__)) {
        name = fb->fb_path;
        const ov_u32 f = fb->fb_flags.load();
        local = (f & HV_FB_LOCAL) != 0;
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        // This comes before the reduction test, so such a folder takes the LNS route even when it
        // is local or its parent is deleted.
        if (f & HV_FB_NEVER_REFRESH)
            return HV_NSP_LNS;
    }
    if (!ancestor_deleted && !local)
        return HV_NSP_PUSH;
    if (ancestor_deleted)
        OV_DEBUG(1, "delete_folder of %s got reduced as one of the ancestors got deleted",
                 name.c_str());
    else
        OV_DEBUG(1, "delete_folder of %s got reduced as folder is local-only", name.c_str());
    // The record goes before the transaction is released; pfid is a copy, so it does not depend on
    // mo.
    hv_clog_drop_mimo(t, nullptr, mo);
    hv_clog_txdone(t, &pfid, nullptr);
    return HV_NSP_REDUCED;
}

void hv_clog_dd_push(hv_txn_t *t)
{
    hv_opinfo_t oi;
    hv_nspush_opinfo(cmn_of(t), &oi);
    cfs_id_t fid = t->tx_mvout->m_cfp->mp_id;
    hv_api_ctx_t *ac = hv_nspush_ctx(t);
    hv_host.HvPushDelFolderByIdCFS_C(ac, &oi, &fid);
}

ov_u32 hv_nspush_del_postpush(hv_txn_t *t, ov_u32 typ, const char *kind,
                              ov_u32 (*process)(hv_txn_t *))
{
    hv_mimo_t *mo = t->tx_mvout;
    const ov_u32 rc = hv_nspush_rcode();
    // Leaving before anything is logged or dropped keeps the transaction whole for the next
    // attempt.
    if (hv_push_is_retry(rc)) {
        OV_WARN("%s %s could not delete in the cloud with rcode %x. Operation will be retried "
                "later.",
                kind, mo->m_cfp->mp_name, rc);
        return rc;
    }
    // Slots 0 and 4 hold the parent and the deleted item, and slot 5 a file's revision; the slots
    // a creation fills with new ids, 2 and 6, stay zero.
    cfs_id_t ids[8] = {};
    ids[0] = mo->m_pfid;
    ids[4] = mo->m_cfp->mp_id;
    if (typ == HV_LOG_DELETE_FILE)
        ids[5] = mo->m_cfp->mp_rev;
    // The answer is logged before local state changes, so a failed write leaves the move-out
    // record in place.
    if (hv_clog_mark_pushdone(t, typ, &cmn_of(t)->cmn_oi, ids) != 0)
        return HV_PUSH_PDWRITE_FAIL;
    if (OV_CRASH_POINT(HV_CP_PUSH_PUSHDONE) != 0)
        return HV_PUSH_RETRY;
    // The id is saved first because process may release the transaction.
    const ov_u64 ctxid = t->tx_id;
    const ov_u32 res = process(t);
    hv_clog_mark_process_pushdone(ctxid);
    return res;
}

ov_u32 hv_clog_dd_postpush(hv_txn_t *t)
{
    return hv_nspush_del_postpush(t, HV_LOG_DELETE_DIR, "Folder", hv_clog_dd_process_pushdone);
}

ov_u32 hv_clog_dd_process_pushdone(hv_txn_t *t)
{
    const ov_u32 rc = hv_nspush_rcode();
    hv_mimo_t *mo = t->tx_mvout;
    const cfs_id_t pfid = mo->m_pfid;
    hv_fbuf_t *pfb = hv_getfb_byfid(&pfid, 1, nullptr, ANY_FOLDER, __FILE_NAME__, __LINE__);
    // The null test must precede deleted(), which reads through the pointer.
    if (hv_push_cancelled(rc) || pfb == nullptr || deleted(pfb)) {
        // The folder stays in the purgatory: only the pending delete goes.
        if (pfb != nullptr)
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
        hv_clog_drop_mimo(t, nullptr, mo);
        hv_clog_txdone(t, &pfid, nullptr);
    } else if (rc == HV_PUSH_LNS) {
        t->tx_flags |= HV_TXN_KEPT_LNS;
        // The parent is still held while its record is dropped, and let go before the transaction
        // is released.
        hv_clog_drop_mimo(t, pfb, mo);
        __atomic_fetch_sub(&hv_gctx->hvt_lnscnt, 1, __ATOMIC_SEQ_CST);
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
        hv_clog_txdone(t, &pfid, nullptr);
    } else {
        // The parent's next refresh retires the record and completes the
        // transaction.
        if (pfb->fb_cdonetxid < t->tx_oid)
            pfb->fb_cdonetxid = t->tx_oid;
        // Neither the record nor the transaction is released on this path, since the record must
        // go on hiding the folder. The mark above only rises: with tx_oid 42, 40 becomes 42 but 45
        // stays.
        hv_fbuf_mark_delref_stale(pfb, mo);
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
    }
    return rc;
}
