// The change-record rebuild passes.
#include "hv_rrebuild.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hv_ctx.h"
#include "hv_datastat.h"
#include "hv_fbuf.h"
#include "hv_host.h"
#include "hv_id.h"
#include "hv_mimo.h"
#include "hv_reflect.h"
#include "hv_reflect_int.h"
#include "hv_rfloc.h"
#include "hv_uclog.h"
#include "ov_logging_common.h"
#include "ov_utf8.h"

using namespace hvreflect;

// Turns logged changes back into change entries and hangs them on the move-in or move-out list of
// the folder they happened in. hv_logreplay_mimo_pass1 picks a builder by record type; the builder
// checks the logged paths, fills one entry, or a linked pair for a rename, and looks for the
// parent folder in the cache. An entry without a usable parent is flagged HV_MIMO_UNLINKED and
// stays reachable through its transaction. hv_logreplay_insert_mimo, which passes 2 and 3 call,
// links such an entry later. A transaction's tx_mcount rises only when an entry is tied to a
// folder, so linking and counting belong together.
const char *const hv_logreplay_diag[3] = {
    "MIMO allocation failed for txn: %llu:%llu during replay.",
    "Parent fbuf logged in log record of txn: %llu:%llu not found during replay.",
    "hv_stat() failed on logged path for txn: %llu:%llu during replay.",
};

void hv_logreplay_diag_print(int code, const hv_txn_t *t)
{
    // The code indexes a table of three messages, so 0 to 2 are the valid values.
    OV_ASSERT(code >= 0 && code < 3);
    char text[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format comes from the table, which the compiler cannot check here. Each message must
    // therefore take exactly two %llu, transaction id first; longer text is cut to the buffer.
    snprintf(text, sizeof(text), hv_logreplay_diag[code], (unsigned long long)t->tx_id,
             (unsigned long long)t->tx_oid);
#pragma GCC diagnostic pop
    OV_WARN("%s txid:%llu, otxid:%llu", text, (unsigned long long)t->tx_id,
            (unsigned long long)t->tx_oid);
}

namespace {

unsigned long long U(ov_u64 v) { return (unsigned long long)v; }

// A record of `name` for transaction `t`, its entry filled from the common
// header; null after diagnostic 0.
hv_mimo_t *make(const hv_txn_t *t, const hv_log_cmnhdr_t *cmn, const char *name)
{
    // One byte more than the name, for its terminator.
    hv_mimo_t *m = hv_mimo_get(strlen(name) + 1);
    if (m == nullptr) {
        hv_logreplay_diag_print(HV_LOGREPLAY_DIAG_NOMEM, t);
        return nullptr;
    }
    cfs_path_t *c = m->m_cfp;
    c->mp_uid = (ov_u32)cmn->cmn_oi.oi_userid;
    ov_utf8_copy_cut(c->mp_username, cmn->cmn_oi.oi_username, HV_LOG_USERNAME_LEN);
    c->mp_cmtime.tv_sec = cmn->cmn_oi.oi_time.tv_sec;
    c->mp_cmtime.tv_nsec = cmn->cmn_oi.oi_time.tv_nsec;
    // The room for the name is the record length less the fixed part, so mp_reclen must already be
    // right when this runs; a longer name is cut.
    ov_utf8_copy_cut(c->mp_name, name, c->mp_reclen - HV_CFP_FIXED);
    m->m_utxid = t->tx_oid;
    // The way back from entry to transaction. hv_logreplay_insert_mimo uses it to clear the parked
    // flag and to count the entry, long after the builder has returned.
    m->m_cltxnp = const_cast<hv_txn_t *>(t);
    return m;
}

// A folder whose changes are not attached to it: a local-only folder that
// is orphaned, or deleted or in the purgatory without a delete transaction.
bool passthru(const hv_fbuf_t *fb)
{
    // A folder without the local flag is never passed over. A local one in the purgatory with
    // del_txid 0 is, while the same folder with del_txid 42 still takes its changes.
    const ov_u32 f = fb->fb_flags.load();
    if (!(f & HV_FB_LOCAL))
        return false;
    const ov_u32 all = f | fb->fb_hflags;
    const hv_ctx_t *c = hv_gctx;
    return ((all & HV_FB_ORPHANED) && fb->fb_parent == c->hvt_orphan_fb) ||
           ((all & HV_FB_DELETED) && fb->fb_parent == c->hvt_purge_fb &&
            fb->fb_delxattr.del_txid == 0);
}

// The cached parent folder of `m`, held; null when the record is parked.
hv_fbuf_t *parent_of(const hv_txn_t *t, hv_mimo_t *m)
{
    // Deleted and orphaned folders are asked for as well, since some of them still take changes;
    // passthru then rules out the others.
    hv_fbuf_t *fb = hv_getfb_byfid(&m->m_pfid, 1, nullptr, HV_LK_DELETED | HV_LK_ORPHANED,
                                   __FILE_NAME__, __LINE__);
    if (fb != nullptr && passthru(fb)) {
        char idt[HV_UUID_STRLEN + 1];
        OV_DEBUG(1, "Found passthru fbuf %s while trying to resolve MIMO(s) of txn - %llu:%llu",
                 hv_cfs_id_tostr(&m->m_pfid, idt), U(t->tx_id), U(t->tx_oid));
        // The hold is given back before the pointer is cleared, so callers release the folder only
        // when they get a non-null one. A miss and a passed-over folder look the same to them.
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        fb = nullptr;
    }
    if (fb == nullptr)
        m->m_flags |= HV_MIMO_UNLINKED;
    return fb;
}

// Attaches `m` to its parent's move-in or move-out list, or parks it.
void attach(hv_txn_t *t, hv_mimo_t *m, bool mvin)
{
    // A parked entry is not counted here; hv_logreplay_insert_mimo counts it when it finds its
    // folder. Counting it in both places would give the transaction one entry too many.
    hv_fbuf_t *fb = parent_of(t, m);
    if (fb == nullptr)
        return;
    if (mvin)
        hv_mimo_add_mvin(fb, m);
    else
        hv_mimo_add_mvout(fb, m);
    hv_putfb(fb, __FILE_NAME__, __LINE__);
    t->tx_mcount.fetch_add(1);
}

bool is_tmp(const char *path) { return hv_host.HvIsAllowedTmpFile_C(path); }

// The data location of a new version; a failure stops the engine's writes.
int register_loc(const hv_txn_t *t, const hv_mimo_t *m, hv_rfloc_t loc)
{
    // The code is passed on as well as acted upon, because the callers stand at different points:
    // build_uf still owns an unlinked entry and frees it, while build_rf has already linked both
    // of its entries and only returns the code.
    int rc =
        hv_rfloc_add(&m->m_cfp->mp_id, &m->m_cfp->mp_rev, loc, t->tx_oid, __FILE_NAME__, __LINE__);
    if (rc != 0)
        hv_set_opmode_rdonly(HV_OPA_MEMALLOC_ERROR);
    return rc;
}

int build_uf(hv_txn_t *t, ov_u32 typ)
{
    const hv_log_ufhdr_t *uf = rec<hv_log_ufhdr_t>(t);
    const char *path = uf ? path_at(t, sizeof(*uf), uf->uf_len) : nullptr;
    if (path == nullptr)
        return refuse_path("uf", t);
    hv_mimo_t *m = make(t, &uf->uf_cmn, base_of(path));
    if (m == nullptr)
        return ENOMEM;
    cfs_path_t *c = m->m_cfp;
    m->m_pfid = uf->uf_pfid;
    c->mp_id = uf->uf_gid;
    c->mp_rev = uf->uf_eid;
    m->m_altgid = uf->uf_altgid;
    m->m_alteid = uf->uf_alteid;
    m->m_altsize = uf->uf_altsize;
    c->mp_size = uf->uf_size;
    memcpy(&c->mp_checksum.ck_sha512, &uf->uf_sha512, sizeof(uf->uf_sha512));
    c->mp_flags = HV_CFP_FILE;
    // State and content type are taken from the record as they stand.
    m->m_state = uf->uf_state;
    m->m_ctyp = uf->uf_ctyp;
    m->m_pveid = uf->uf_pveid;
    m->m_lmtime.tv_sec = uf->uf_lmodtime.tv_sec;
    m->m_lmtime.tv_nsec = uf->uf_lmodtime.tv_nsec;
    memcpy(m->m_ltk, &uf->uf_lktoken, sizeof(m->m_ltk));
    // HV_MIMO_CREATE does more than describe the change: if the entry is parked, it is what later
    // sends it to the move-in list.
    m->m_flags |= HV_MIMO_CREATE;
    if (is_tmp(path))
        m->m_flags |= HV_MIMO_TMPFILE;
    if (typ == HV_LOG_UPLOAD_FILE_VAIN || typ == HV_LOG_DUPLOAD_FILE_VAIN)
        m->m_flags |= HV_MIMO_VAIN;
    // Registered before the entry is attached, so on failure it can be freed without taking it off
    // a folder's list.
    int rc = register_loc(t, m, HV_RFLOC_TRANSIENT);
    if (rc != 0) {
        hv_mimo_put(m);
        return rc;
    }
    attach(t, m, true);
    // Set even when the entry was parked, so the transaction can still reach it.
    t->tx_mvin = m;
    return 0;
}

int build_cd(hv_txn_t *t)
{
    const hv_log_cdhdr_t *cd = rec<hv_log_cdhdr_t>(t);
    const char *path = cd ? path_at(t, sizeof(*cd), cd->cd_len) : nullptr;
    if (path == nullptr)
        return refuse_path("cd", t);
    const char *name = base_of(path);
    hv_mimo_t *m = make(t, &cd->cd_cmn, name);
    if (m == nullptr)
        return ENOMEM;
    cfs_path_t *c = m->m_cfp;
    m->m_pfid = cd->cd_pfid;
    c->mp_id = cd->cd_fid;
    c->mp_flags = HV_CFP_DIR;
    m->m_state = HV_MSTATE_TRANSIENT;
    m->m_flags |= HV_MIMO_CREATE;
    // If the folder is already cached, its name follows the record when only the case differs:
    // "docs" becomes "Docs", but a folder now called "Old" is left alone.
    if (hv_fbuf_t *fb = hv_getfb_byfid(&cd->cd_fid, 1, nullptr, HV_LK_DELETED | HV_LK_ORPHANED,
                                       __FILE_NAME__, __LINE__)) {
        if (ov_utf8_strcasecmp(fb->fb_path, name) == 0 && strcmp(fb->fb_path, name) != 0)
            hv_fbuf_rename_path(fb, nullptr, name);
        // Only ever raised: with a record of 9, a stored 7 becomes 9 and a stored 12 stays.
        if (fb->fb_cdtxid < t->tx_oid)
            fb->fb_cdtxid = t->tx_oid;
        hv_putfb(fb, __FILE_NAME__, __LINE__);
    }
    // A temporary name makes this a local-namespace folder. The state set above is replaced, and
    // the entry, its path and the transaction are all marked.
    if (is_tmp(path)) {
        m->m_state = HV_MSTATE_LNS;
        m->m_flags |= HV_MIMO_EXISTING | HV_MIMO_TMPFILE;
        c->mp_flags |= HV_CFP_ST_LNS;
        t->tx_flags |= HV_TXN_LNS;
    }
    // Not done through attach, because an entry for the same folder may already be on the parent's
    // list and has to be looked for while the parent is held.
    hv_fbuf_t *pfb = parent_of(t, m);
    if (pfb == nullptr) {
        t->tx_mvin = m;
        return 0;
    }
    // Looked for only in the local-namespace state; other folders get an entry of their own.
    hv_mimo_t *earlier =
        m->m_state == HV_MSTATE_LNS ? hv_mimo_find_mvin_byid(pfb, &cd->cd_fid, 0) : nullptr;
    if (earlier != nullptr) {
        // The folder's first record stands for this transaction too.
        t->tx_flags |= HV_TXN_LNS;
        // The earlier entry takes over this record's user, time and transaction, and the new one
        // is freed. From then on m means the earlier entry, so that tx_mvin does not point at
        // freed memory.
        earlier->m_cfp->mp_uid = c->mp_uid;
        memcpy(earlier->m_cfp->mp_username, c->mp_username, sizeof(c->mp_username));
        earlier->m_cfp->mp_cmtime = c->mp_cmtime;
        earlier->m_utxid = t->tx_oid;
        earlier->m_cltxnp = t;
        hv_mimo_put(m);
        m = earlier;
    } else {
        hv_mimo_add_mvin(pfb, m);
        hv_gctx->hvt_lnscnt++;
    }
    hv_putfb(pfb, __FILE_NAME__, __LINE__);
    // Counted in both cases, as this transaction now depends on the merged entry just as it would
    // on a new one.
    t->tx_mcount.fetch_add(1);
    t->tx_mvin = m;
    return 0;
}

// A delete makes no new version, so no data location is registered. The ids, size and checksum
// describe the version that went away.
int build_df(hv_txn_t *t)
{
    const hv_log_dfhdr_t *df = rec<hv_log_dfhdr_t>(t);
    const char *path = df ? path_at(t, sizeof(*df), df->df_len) : nullptr;
    if (path == nullptr)
        return refuse_path("df", t);
    hv_mimo_t *m = make(t, &df->df_cmn, base_of(path));
    if (m == nullptr)
        return ENOMEM;
    cfs_path_t *c = m->m_cfp;
    m->m_pfid = df->df_pfid;
    c->mp_id = df->df_gid;
    c->mp_rev = df->df_eid;
    m->m_altgid = df->df_altgid;
    m->m_alteid = df->df_alteid;
    m->m_altsize = df->df_altsize;
    c->mp_size = df->df_size;
    memcpy(&c->mp_checksum.ck_sha512, &df->df_sha512, sizeof(df->df_sha512));
    c->mp_flags = HV_CFP_FILE;
    m->m_state = df->df_state;
    m->m_ctyp = df->df_ctyp;
    memcpy(m->m_ltk, &df->df_lktoken, sizeof(m->m_ltk));
    // Neither a create nor a rename-in flag, so hv_logreplay_insert_mimo puts a parked delete on
    // the move-out list.
    m->m_flags |= HV_MIMO_DELETE;
    if (is_tmp(path))
        m->m_flags |= HV_MIMO_TMPFILE;
    attach(t, m, false);
    t->tx_mvout = m;
    return 0;
}

int build_dd(hv_txn_t *t)
{
    const hv_log_ddhdr_t *dd = rec<hv_log_ddhdr_t>(t);
    const char *path = dd ? path_at(t, sizeof(*dd), dd->dd_len) : nullptr;
    if (path == nullptr)
        return refuse_path("dd", t);
    hv_mimo_t *m = make(t, &dd->dd_cmn, base_of(path));
    if (m == nullptr)
        return ENOMEM;
    cfs_path_t *c = m->m_cfp;
    m->m_pfid = dd->dd_pfid;
    c->mp_id = dd->dd_fid;
    c->mp_flags = HV_CFP_DIR;
    m->m_state = dd->dd_state;
    m->m_flags |= HV_MIMO_DELETE;
    // For a temporary name the logged state is overridden by the local-namespace one. The folder
    // itself, if still cached, is also marked never to be refreshed.
    if (is_tmp(path)) {
        m->m_state = HV_MSTATE_LNS;
        m->m_flags |= HV_MIMO_EXISTING | HV_MIMO_TMPFILE;
        c->mp_flags |= HV_CFP_ST_LNS;
        t->tx_flags |= HV_TXN_LNS;
        if (hv_fbuf_t *fb = hv_getfb_byfid(&dd->dd_fid, 1, nullptr, HV_LK_DELETED | HV_LK_ORPHANED,
                                           __FILE_NAME__, __LINE__)) {
            fb->fb_flags.fetch_or(HV_FB_NEVER_REFRESH);
            hv_putfb(fb, __FILE_NAME__, __LINE__);
        }
    }
    // Spelled out instead of calling attach, because the parent's youngest subfolder-delete id has
    // to be raised while the parent is held. Like the create id it never goes down.
    if (hv_fbuf_t *pfb = parent_of(t, m)) {
        if (pfb->fb_sddtxid < t->tx_oid)
            pfb->fb_sddtxid = t->tx_oid;
        hv_mimo_add_mvout(pfb, m);
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
        t->tx_mcount.fetch_add(1);
    }
    t->tx_mvout = m;
    return 0;
}

int build_rd(hv_txn_t *t)
{
    const hv_log_rdhdr_t *rd = rec<hv_log_rdhdr_t>(t);
    const char *sp = rd ? path_at(t, sizeof(*rd), rd->rd_slen) : nullptr;
    const char *dp = sp ? path_at(t, sizeof(*rd) + rd->rd_slen, rd->rd_dlen) : nullptr;
    if (dp == nullptr)
        return refuse_path("rd", t);
    // Both entries are allocated before either is filled or linked, so if the second fails,
    // freeing the first undoes everything.
    hv_mimo_t *out = make(t, &rd->rd_cmn, base_of(sp));
    if (out == nullptr)
        return ENOMEM;
    const char *dname = base_of(dp);
    hv_mimo_t *in = make(t, &rd->rd_cmn, dname);
    if (in == nullptr) {
        hv_mimo_put(out);
        return ENOMEM;
    }
    out->m_pfid = rd->rd_spfid;
    out->m_cfp->mp_id = rd->rd_fid;
    out->m_cfp->mp_flags = HV_CFP_DIR;
    out->m_state = rd->rd_state;
    out->m_flags |= HV_MIMO_RENAME_OUT;
    // The fixed part is copied whole, and with it the record length of the source name. That
    // length is recomputed at once: going from a 3-letter name to a 12-letter one, the copied
    // value would cut the new name short.
    memcpy(in->m_cfp, out->m_cfp, HV_CFP_FIXED);
    in->m_cfp->mp_reclen = hv_cfp_reclen(strlen(dname));
    ov_utf8_copy_cut(in->m_cfp->mp_name, dname, in->m_cfp->mp_reclen - HV_CFP_FIXED);
    in->m_pfid = rd->rd_dpfid;
    in->m_state = out->m_state;
    // Ties the arrival to the departure, so the pair can be recognised as one rename although the
    // halves may sit in different folders.
    in->m_from = out;
    in->m_flags |= HV_MIMO_RENAME_IN;
    if (hv_fbuf_t *fb = hv_getfb_byfid(&rd->rd_fid, 1, nullptr, HV_LK_DELETED | HV_LK_ORPHANED,
                                       __FILE_NAME__, __LINE__)) {
        if (ov_utf8_strcasecmp(fb->fb_path, dname) == 0 && strcmp(fb->fb_path, dname) != 0)
            hv_fbuf_rename_path(fb, nullptr, dname);
        hv_putfb(fb, __FILE_NAME__, __LINE__);
    }
    // Each half finds its own parent. One may be linked while the other is parked, so this adds 0,
    // 1 or 2 to the transaction's count.
    attach(t, out, false);
    attach(t, in, true);
    t->tx_mvout = out;
    t->tx_mvin = in;
    return 0;
}

int build_rf(hv_txn_t *t)
{
    const hv_log_rfhdr_t *rf = rec<hv_log_rfhdr_t>(t);
    const char *sp = rf ? path_at(t, sizeof(*rf), rf->rf_slen) : nullptr;
    const char *dp = sp ? path_at(t, sizeof(*rf) + rf->rf_slen, rf->rf_dlen) : nullptr;
    if (dp == nullptr)
        return refuse_path("rf", t);
    hv_mimo_t *out = make(t, &rf->rf_cmn, base_of(sp));
    if (out == nullptr)
        return ENOMEM;
    const char *dname = base_of(dp);
    hv_mimo_t *in = make(t, &rf->rf_cmn, dname);
    if (in == nullptr) {
        hv_mimo_put(out);
        return ENOMEM;
    }
    cfs_path_t *oc = out->m_cfp;
    out->m_pfid = rf->rf_spfid;
    oc->mp_id = rf->rf_gid;
    oc->mp_rev = rf->rf_eid;
    out->m_altgid = rf->rf_altgid;
    out->m_alteid = rf->rf_alteid;
    out->m_altsize = rf->rf_altsize;
    oc->mp_flags = HV_CFP_FILE;
    oc->mp_size = rf->rf_size;
    memcpy(&oc->mp_checksum.ck_sha512, &rf->rf_sha512, sizeof(rf->rf_sha512));
    out->m_state = rf->rf_state;
    out->m_ctyp = rf->rf_ctyp;
    memcpy(out->m_ltk, &rf->rf_lktoken, sizeof(out->m_ltk));
    out->m_flags |= HV_MIMO_RENAME_OUT;
    const bool stmp = is_tmp(sp), dtmp = is_tmp(dp);
    if (stmp)
        out->m_flags |= HV_MIMO_TMPFILE;

    cfs_path_t *ic = in->m_cfp;
    // Saved across the copy of the fixed part, which would otherwise replace it with the source
    // entry's length and give the name below the wrong limit.
    const ov_u64 reclen = ic->mp_reclen;
    memcpy(ic, oc, HV_CFP_FIXED);
    ic->mp_reclen = reclen;
    // The ids just copied belong to the old version; the renamed file carries new ones. Size and
    // checksum stay as copied, since a rename does not change the content.
    ic->mp_id = rf->rf_ngid;
    ic->mp_rev = rf->rf_neid;
    ov_utf8_copy_cut(ic->mp_name, dname, reclen - HV_CFP_FIXED);
    in->m_dgid = rf->rf_dgid;
    in->m_pfid = rf->rf_dpfid;
    in->m_altgid = rf->rf_naltgid;
    in->m_alteid = rf->rf_nalteid;
    in->m_altsize = rf->rf_naltsize;
    in->m_state = out->m_state;
    in->m_ctyp = out->m_ctyp;
    if (dtmp)
        in->m_flags |= HV_MIMO_TMPFILE;
    out->m_lmtime.tv_sec = in->m_lmtime.tv_sec = rf->rf_cmn.cmn_oi.oi_time.tv_sec;
    out->m_lmtime.tv_nsec = in->m_lmtime.tv_nsec = rf->rf_cmn.cmn_oi.oi_time.tv_nsec;
    // Only a change of kind is marked. Temporary to ordinary flags the arriving entry; ordinary to
    // temporary flags both. If both names are of the same kind, neither branch applies.
    if (stmp && !dtmp) {
        in->m_flags |= HV_MIMO_LNS_TO_CNS;
    } else if (!stmp && dtmp) {
        in->m_flags |= HV_MIMO_MV_TO_LNS;
        out->m_flags |= HV_MIMO_CNS_OUT;
        // Content type 1 is looked up in the blkfs directory and others in the dcfs one, under the
        // old ids, since the departing version is the one in question.
        const int lffd = out->m_ctyp == 1 ? hv_gctx->hvt_lf_blkfs_fd : hv_gctx->hvt_lf_dcfs_fd;
        if (hv_lf_stat(&oc->mp_id, &oc->mp_rev, lffd) == 0)
            out->m_flags |= HV_MIMO_LNS_TMP_OUT;
    }
    in->m_flags |= HV_MIMO_RENAME_IN;
    in->m_from = out;
    attach(t, out, false);
    attach(t, in, true);
    t->tx_mvout = out;
    t->tx_mvin = in;
    // Has to follow the state and flag settings above, because the location is worked out from the
    // finished entry. On failure both entries stay linked and the transaction still points to
    // them.
    return register_loc(t, in, hv_rfloc_get_loc_from_mimo(in));
}

}  // namespace

int hv_logreplay_mimo_pass1(hv_txn_t *t)
{
    OV_ASSERT(t->tx_loglen >= sizeof(hv_log_cmnhdr_t));
    ov_u32 typ;
    // Copied out byte by byte because the log data need not be aligned for a direct read; the
    // assertion above guarantees that the bytes are there.
    memcpy(&typ, t->tx_logdata, sizeof(typ));
    switch (typ) {
    case HV_LOG_UPLOAD_FILE:
    case HV_LOG_DUPLOAD_FILE:
    case HV_LOG_UPLOAD_FILE_VAIN:
    case HV_LOG_DUPLOAD_FILE_VAIN: return build_uf(t, typ);
    case HV_LOG_CREATE_DIR: return build_cd(t);
    case HV_LOG_DELETE_FILE: return build_df(t);
    case HV_LOG_DELETE_DIR: return build_dd(t);
    case HV_LOG_RENAME_FILE: return build_rf(t);
    case HV_LOG_RENAME_DIR: return build_rd(t);
    default: OV_ASSERT((0));
    }
    return 0;
}

// Gives a parked entry its place. The parent must be cached by now, as a miss is asserted against
// and not parked again; nor is the folder put through passthru as in the first pass.
void hv_logreplay_insert_mimo(hv_mimo_t *m)
{
    hv_fbuf_t *fb = hv_getfb_byfid(&m->m_pfid, 1, nullptr, HV_LK_DELETED | HV_LK_ORPHANED,
                                   __FILE_NAME__, __LINE__);
    OV_ASSERT(fb != nullptr);
    // The entry's own flags choose the list: creates and rename arrivals move in, deletes and
    // rename departures move out.
    if (m->m_flags & (HV_MIMO_RENAME_IN | HV_MIMO_CREATE))
        hv_mimo_insert_mvin(fb, m);
    else
        hv_mimo_insert_mvout(fb, m);
    m->m_flags &= ~HV_MIMO_UNLINKED;
    // Makes up for what attach left undone when the entry was parked: the transaction gets its
    // count and is no longer marked as waiting.
    if (m->m_cltxnp != nullptr) {
        m->m_cltxnp->tx_flags &= ~HV_TXN_PARKED;
        m->m_cltxnp->tx_mcount.fetch_add(1);
    }
    hv_putfb(fb, __FILE_NAME__, __LINE__);
}

void hv_logreplay_mimo_pass2(hv_mimo_t *m) { hv_logreplay_insert_mimo(m); }

void hv_logreplay_mimo_pass3(hv_mimo_t *m) { hv_logreplay_insert_mimo(m); }
