// Attach passes 4 and 5 of the start-up replay, per record type: each
// change record is squared with an earlier record of its object, with the
// ids the cloud handed out (the replay's id map and the PUSHDONE that covers
// it), and with a push that completed before the youngest one.
#include <cstring>

#include "hv_cffl_sync.h"
#include "hv_datastat.h"
#include "hv_mimo.h"
#include "hv_rcnint.h"
#include "hv_rfloc.h"

using namespace hvrcn;

namespace hvrcn {

void rfloc_failed(int err)
{
    OV_ERROR(err, "Data location update failed during replay; switching to read-only mode");
    hv_set_opmode_rdonly(HV_SA_POSTPUSH_ERROR);
}

const char *dest_path_of(const hv_txn_t *t)
{
    const ov_u8 *d = t->tx_logdata;
    switch (hv_txn_type(t)) {
    case HV_LOG_UPLOAD_FILE:
    case HV_LOG_DUPLOAD_FILE:
    case HV_LOG_UPLOAD_FILE_VAIN:
    case HV_LOG_DUPLOAD_FILE_VAIN:
        return reinterpret_cast<const char *>(d + sizeof(hv_log_ufhdr_t));
    case HV_LOG_CREATE_DIR: return reinterpret_cast<const char *>(d + sizeof(hv_log_cdhdr_t));
    case HV_LOG_RENAME_FILE: {
        const auto *h = reinterpret_cast<const hv_log_rfhdr_t *>(d);
        return reinterpret_cast<const char *>(d + sizeof(*h) + h->rf_slen);
    }
    case HV_LOG_RENAME_DIR: {
        const auto *h = reinterpret_cast<const hv_log_rdhdr_t *>(d);
        return reinterpret_cast<const char *>(d + sizeof(*h) + h->rd_slen);
    }
    default: OV_ASSERT((0)); return nullptr;
    }
}

void clash_paths(const char *path, int ctx, char *name, char *full)
{
    hv_resolve_nameclash(path, name, ctx);
    const char *slash = strrchr(path, '/');
    const size_t dlen = slash != nullptr ? (size_t)(slash - path) : 0;
    snprintf(full, HV_FB_PATHSZ, "%.*s/%s", (int)dlen, path, name);
}

}  // namespace hvrcn

namespace {

void rekey(const cfs_id_t &oid, const cfs_id_t &eid, const cfs_id_t &nid)
{
    int err = hv_rfloc_updt_key(&oid, &eid, &nid, &eid, __FILE_NAME__, __LINE__);
    if (err != 0)
        rfloc_failed(err);
}

void set_state(hv_mimo_t *m, ov_u32 state) { m->m_state = state; }

// A temporary file's delete logged before the push that put the file into
// the local namespace (an upload, or a rename onto the temporary name),
// that push released since: the running engine's push marked the delete's
// record as in the local namespace, under the version id the cloud gave
// the file it came from, while the log keeps the state and ids the delete
// saw. The file is in the local namespace under either id, or was, when
// the delete's own push already removed it there. Left as it was logged,
// the delete's push would take the file for one never stored and leave its
// copy in the local namespace, and its push-done would leave the record at
// the head of its folder for a refresh, which passes no temporary file.
bool left_in_lns(hv_jrctx_t *r, hv_txn_t *t, hv_mimo_t *m)
{
    cfs_path_t *c = m->m_cfp;
    if (hv_lns_stat(&c->mp_id, &c->mp_rev) == 0)
        return true;
    if (const cfs_id_t *ne = idmap_get(r, &c->mp_rev);
        ne != nullptr && hv_lns_stat(&c->mp_id, ne) == 0) {
        chains_change(r);
        c->mp_rev = *ne;
        return true;
    }
    return covered(t) && rcode_of(t) == HV_PUSH_LNS;
}

// A file's delete logged before the push of an upload of the file, that
// upload released since: its PUSHDONE (later in the log than the delete)
// gave the running engine's record of the delete the ids the cloud handed
// out, as it gives every later record of the file, while the log keeps the
// ids and state the delete saw. Only the id map still holds them. Left as
// logged, a file never pushed when the delete was made is taken for a
// local-only one: the delete is reduced and the file stays in the cloud.
// A version the cloud took in full is the cloud's (state 3); a record whose
// file alone the cloud knows still has changes of its own (state 2).
void take_pushed_ids(hv_jrctx_t *r, hv_mimo_t *m)
{
    if (m->m_state != HV_MSTATE_TRANSIENT && m->m_state != HV_MSTATE_UPDATED)
        return;
    cfs_path_t *c = m->m_cfp;
    const cfs_id_t *ng = idmap_get(r, &c->mp_id);
    const cfs_id_t *ne = idmap_get(r, &c->mp_rev);
    if (ng == nullptr && ne == nullptr)
        return;
    chains_change(r);
    if (ng != nullptr)
        c->mp_id = m->m_altgid = *ng;
    if (ne == nullptr) {
        set_state(m, HV_MSTATE_UPDATED);
        return;
    }
    c->mp_rev = *ne;
    m->m_altgid = c->mp_id;
    m->m_alteid = c->mp_rev;
    set_state(m, HV_MSTATE_DCFS);
}

void reconcile_upload(hv_jrctx_t *r, hv_txn_t *t, bool delta)
{
    hv_mimo_t *m = t->tx_mvin;
    OV_ASSERT(m != nullptr);
    hv_fbuf_t *fb = getpfb(m->m_pfid);
    hv_mimo_t *prev = find_prev(r, fb, m);
    const hv_log_phdr_t *ph = phdr_of(t);
    cfs_path_t *cfp = m->m_cfp;
    if (prev != nullptr && (prev->m_flags & HV_MIMO_MVIN_MASK)) {
        m->m_from = prev;
        m->m_ctyp = prev->m_ctyp;
        prev->m_flags |= HV_MIMO_SUPERSEDED;
    } else if (m->m_state == HV_MSTATE_UPDATED) {
        m->m_flags |= HV_MIMO_FROM_LIST;
    } else if (!covered(t) || hv_cfs_id_compare(&cfp->mp_id, &ph->ph_id[4]) != 0) {
        const ov_u32 was = m->m_state;
        const cfs_id_t *nid = idmap_get(r, &cfp->mp_id);
        bool settled = false;
        if (nid != nullptr) {
            chains_change(r);
            const cfs_id_t n = *nid;
            if (delta || !reduced(t))
                rekey(cfp->mp_id, cfp->mp_rev, n);
            cfp->mp_id = n;
            settled = true;
        } else if (covered(t)) {
            chains_change(r);
            rekey(cfp->mp_id, cfp->mp_rev, ph->ph_id[4]);
            cfp->mp_id = ph->ph_id[4];
            settled = true;
        }
        if (settled) {
            set_state(m, HV_MSTATE_UPDATED);
            m->m_flags |= HV_MIMO_FROM_LIST;
        }
        if (was == HV_MSTATE_UPDATED_LNS && !(m->m_flags & HV_MIMO_TMPFILE))
            m->m_flags |= HV_MIMO_LNS_TO_CNS;
    }
    putfb(fb);
    if (covered(t) && older(t)) {
        chains_change(r);
        if (delta)
            hv_logreplay_duf_pdlite(r, t);
        else
            hv_logreplay_uf_pdlite(r, t);
    }
}

}  // namespace

void hv_logreplay_reconcile_ufmimo(hv_jrctx_t *r, hv_txn_t *t) { reconcile_upload(r, t, false); }
void hv_logreplay_reconcile_dufmimo(hv_jrctx_t *r, hv_txn_t *t) { reconcile_upload(r, t, true); }

void hv_logreplay_reconcile_cdmimo(hv_jrctx_t *r, hv_txn_t *t)
{
    hv_mimo_t *m = t->tx_mvin;
    if (!covered(t) || m == nullptr)
        return;
    const hv_log_phdr_t *ph = phdr_of(t);
    {
        hv_fbuf_t *self =
            hv_getfb_byfid(&m->m_cfp->mp_id, 1, nullptr, kAnyFolder, __FILE_NAME__, __LINE__);
        if (self != nullptr)
            putfb(self);
        else
            OV_ASSERT((idmap_get(r, &m->m_cfp->mp_id) != nullptr));
    }
    if (!older(t))
        return;
    chains_change(r);
    hv_fbuf_t *fb = getpfb(m->m_pfid);
    const ov_u32 rc = hv_last_rcode(ph->ph_req);
    if (hv_push_to_lostfound(rc)) {
        t->tx_flags |= HV_TXN_LOSTFOUND;
        if (m->m_state == HV_MSTATE_LNS) {
            t->tx_flags |= HV_TXN_KEPT_LNS;
            hv_clog_detach_mimo_from_txn(t, fb, m, 1);
        }
    } else if (rc == HV_PUSH_LNS) {
        t->tx_flags |= HV_TXN_KEPT_LNS;
        hv_clog_detach_mimo_from_txn(t, fb, m, 1);
    } else {
        char name[kClashNmSz] = "";
        if (rc == HV_PUSH_SUCCESS_NMCLASH) {
            static thread_local char full[HV_FB_PATHSZ];
            clash_paths(dest_path_of(t), 1, name, full);
            m->m_flags |= HV_MIMO_CLASH_NAME;
        }
        hv_mimo_mark_push_dir(fb, m, &ph->ph_id[6], HV_MSTATE_DCFS, name, 0);
    }
    raise_cdone(fb, t);
    putfb(fb);
}

void hv_logreplay_reconcile_dfmimo(hv_jrctx_t *r, hv_txn_t *t)
{
    hv_mimo_t *m = t->tx_mvout;
    OV_ASSERT(m != nullptr);
    hv_fbuf_t *fb = getpfb(m->m_pfid);
    if (hv_mimo_t *prev = find_prev(r, fb, m)) {
        m->m_from = prev;
        prev->m_flags |= HV_MIMO_SUPERSEDED;
    } else if (!(m->m_flags & HV_MIMO_TMPFILE)) {
        m->m_flags |= HV_MIMO_FROM_LIST;
        take_pushed_ids(r, m);
    } else if (m->m_state == HV_MSTATE_DCFS || (fb->fb_flags.load() & HV_FB_NEVER_REFRESH) ||
               (m->m_state != HV_MSTATE_LNS && left_in_lns(r, t, m))) {
        set_state(m, HV_MSTATE_LNS);
    }
    putfb(fb);
    if (covered(t) && older(t)) {
        chains_change(r);
        hv_logreplay_df_pdlite(r, t);
    }
}

void hv_logreplay_reconcile_ddmimo(hv_jrctx_t *r, hv_txn_t *t)
{
    hv_mimo_t *m = t->tx_mvout;
    OV_ASSERT(m != nullptr);
    hv_fbuf_t *fb = getpfb(m->m_pfid);
    hv_mimo_t *prev = find_prev(r, fb, m);
    if (prev != nullptr) {
        m->m_from = prev;
        prev->m_flags |= HV_MIMO_SUPERSEDED;
    } else if (m->m_state == HV_MSTATE_TRANSIENT) {
        const auto *dd = reinterpret_cast<const hv_log_ddhdr_t *>(t->tx_logdata);
        ov_u64 ino = 0;
        memcpy(&ino, &dd->dd_fid, sizeof(ino));
        static thread_local hv_fbid_t snap;
        if (hv_getfbid_byinode(ino, &snap, HV_LK_DELETED) != nullptr &&
            !(((ov_u32)snap.fbi_info.fbin_flags | (ov_u32)(snap.fbi_info.fbin_flags >> 32)) &
              HV_FB_DELETED)) {
            chains_change(r);
            m->m_cfp->mp_id = snap.fbi_info.fbin_fid;
            set_state(m, HV_MSTATE_DCFS);
            m->m_flags |= HV_MIMO_FROM_LIST;
        }
    } else if (m->m_state != HV_MSTATE_LNS) {
        m->m_flags |= HV_MIMO_FROM_LIST;
    }
    if (covered(t) || prev != nullptr) {
        if (older(t)) {
            raise_cdone(fb, t);
            if (m->m_state == HV_MSTATE_LNS) {
                chains_change(r);
                hv_clog_detach_mimo_from_txn(t, fb, m, 1);
            }
        }
    } else if (const cfs_id_t *nid = idmap_get(r, &m->m_cfp->mp_id)) {
        chains_change(r);
        m->m_cfp->mp_id = *nid;
        set_state(m, HV_MSTATE_DCFS);
    }
    putfb(fb);
}

void hv_logreplay_reconcile_rfmimo(hv_jrctx_t *r, hv_txn_t *t)
{
    hv_mimo_t *out = t->tx_mvout, *in = t->tx_mvin;
    OV_ASSERT(out != nullptr && in != nullptr);
    const hv_log_phdr_t *ph = phdr_of(t);
    const bool red = reduced(t);
    hv_fbuf_t *sfb = getpfb(out->m_pfid);
    cfs_path_t *ocfp = out->m_cfp;
    if (hv_mimo_t *prev = find_prev(r, sfb, out)) {
        out->m_from = prev;
        out->m_lmtime = prev->m_lmtime;
        prev->m_flags |= HV_MIMO_SUPERSEDED;
        if (covered(t) && !red && ph->ph_ptyp != HV_LOG_RENAME_FILE)
            t->tx_flags |= HV_TXN_TRANSFORMED;
    } else if (out->m_state == HV_MSTATE_DCFS || red) {
        if (!red && ph != nullptr &&
            (ph->ph_ptyp == HV_LOG_DELETE_FILE || ph->ph_ptyp == HV_LOG_UPLOAD_FILE ||
             ph->ph_ptyp == HV_LOG_DUPLOAD_FILE))
            t->tx_flags |= ((out->m_flags | in->m_flags) & HV_MIMO_TMPFILE) ? HV_TXN_RF_CNS2LNS
                                                                            : HV_TXN_TRANSFORMED;
        if (out->m_flags & HV_MIMO_TMPFILE)
            set_state(out, HV_MSTATE_LNS);
        else
            out->m_flags |= HV_MIMO_FROM_LIST;
    } else if (ph != nullptr) {
        if (ph->ph_ptyp == HV_LOG_UPLOAD_FILE)
            t->tx_flags |= HV_TXN_TRANSFORMED;
    } else {
        const cfs_id_t *ngid = idmap_get(r, &ocfp->mp_id);
        const cfs_id_t *neid = ngid != nullptr ? nullptr : idmap_get(r, &ocfp->mp_rev);
        if (ngid != nullptr) {
            chains_change(r);
            const cfs_id_t g = *ngid;
            const cfs_id_t *e = idmap_get(r, &ocfp->mp_rev);
            OV_ASSERT((e != nullptr));
            ocfp->mp_id = out->m_altgid = g;
            ocfp->mp_rev = out->m_alteid = *e;
            set_state(out, HV_MSTATE_DCFS);
        } else if (neid != nullptr) {
            ocfp->mp_rev = out->m_alteid = *neid;
            set_state(out, HV_MSTATE_DCFS);
        } else {
            if ((out->m_flags & HV_MIMO_TMPFILE) && out->m_state != HV_MSTATE_LNS)
                set_state(out, HV_MSTATE_LNS);
            t->tx_flags |= HV_TXN_TRANSFORMED;
        }
    }
    putfb(sfb);
    in->m_lmtime = out->m_lmtime;
    if (in->m_flags & (HV_MIMO_MV_TO_LNS | HV_MIMO_LNS_TO_CNS)) {
        t->tx_flags &= ~HV_TXN_TRANSFORMED;
        t->tx_flags |= HV_TXN_RF_CNS2LNS;
    }
    hv_fbuf_t *dfb = getpfb(in->m_pfid);
    if (in->m_state != out->m_state) {
        chains_change(r);
        hv_mimo_mark_push_file(dfb, in, &ocfp->mp_id, &ocfp->mp_rev, out->m_state, nullptr, 0);
        hv_rfloc_t loc = hv_rfloc_get_loc_from_mimo(out);
        int err = hv_rfloc_updt_val(&in->m_cfp->mp_id, &in->m_cfp->mp_rev, &loc, nullptr, nullptr,
                                    __FILE_NAME__, __LINE__);
        if (err != 0)
            rfloc_failed(err);
    }
    if (hv_mimo_t *pin = hv_mimo_find_prev_mvin_byname(dfb, in, in->m_cfp->mp_name))
        pin->m_flags |= HV_MIMO_SUPERSEDED;
    putfb(dfb);
    if (!covered(t) || !older(t))
        return;
    chains_change(r);
    switch (ph->ph_ptyp) {
    case HV_LOG_UPLOAD_FILE: hv_logreplay_uf_pdlite(r, t); break;
    case HV_LOG_DELETE_FILE: hv_logreplay_df_pdlite(r, t); break;
    case HV_LOG_RENAME_FILE: hv_logreplay_rf_pdlite(r, t); break;
    case HV_LOG_DUPLOAD_FILE: hv_logreplay_duf_pdlite(r, t); break;
    default: OV_ASSERT((0));
    }
}

void hv_logreplay_reconcile_rdmimo(hv_jrctx_t *r, hv_txn_t *t)
{
    hv_mimo_t *out = t->tx_mvout, *in = t->tx_mvin;
    OV_ASSERT(out != nullptr && in != nullptr);
    hv_fbuf_t *sfb = getpfb(out->m_pfid);
    {
        hv_fbuf_t *self =
            hv_getfb_byfid(&out->m_cfp->mp_id, 1, nullptr, kAnyFolder, __FILE_NAME__, __LINE__);
        if (self != nullptr) {
            putfb(self);
        } else {
            const cfs_id_t *nid = idmap_get(r, &out->m_cfp->mp_id);
            OV_ASSERT((nid != nullptr));
            chains_change(r);
            hv_mimo_mark_push_dir(sfb, out, nid, HV_MSTATE_DCFS, nullptr, 0);
        }
    }
    if (hv_mimo_t *prev = find_prev(r, sfb, out)) {
        out->m_from = prev;
        prev->m_flags |= HV_MIMO_SUPERSEDED;
        if (out->m_state == HV_MSTATE_DCFS)
            out->m_flags |= HV_MIMO_PUSHED_DIR_OUT;
    } else if (out->m_state != HV_MSTATE_TRANSIENT) {
        out->m_flags |= HV_MIMO_FROM_LIST;
    }
    putfb(sfb);
    hv_fbuf_t *dfb = getpfb(in->m_pfid);
    if (hv_cfs_id_compare(&in->m_cfp->mp_id, &out->m_cfp->mp_id) != 0) {
        chains_change(r);
        hv_mimo_mark_push_dir(dfb, in, &out->m_cfp->mp_id, out->m_state, nullptr, 0);
    }
    if (covered(t) && older(t)) {
        chains_change(r);
        char name[kClashNmSz] = "";
        if (rcode_of(t) == HV_PUSH_SUCCESS_NMCLASH) {
            static thread_local char full[HV_FB_PATHSZ];
            clash_paths(dest_path_of(t), 1, name, full);
            in->m_flags |= HV_MIMO_CLASH_NAME;
        }
        hv_mimo_mark_push_dir(dfb, in, &in->m_cfp->mp_id, in->m_state, name, 0);
        raise_cdone(dfb, t);
        putfb(dfb);
        hv_fbuf_t *s2 = getpfb(out->m_pfid);
        raise_cdone(s2, t);
        putfb(s2);
        return;
    }
    putfb(dfb);
}

void hv_logreplay_mimo_pass4(hv_jrctx_t *r, hv_txn_t *t)
{
    switch (hv_txn_type(t)) {
    case HV_LOG_UPLOAD_FILE:
    case HV_LOG_UPLOAD_FILE_VAIN: hv_logreplay_reconcile_ufmimo(r, t); break;
    case HV_LOG_DUPLOAD_FILE:
    case HV_LOG_DUPLOAD_FILE_VAIN: hv_logreplay_reconcile_dufmimo(r, t); break;
    case HV_LOG_CREATE_DIR: hv_logreplay_reconcile_cdmimo(r, t); break;
    case HV_LOG_DELETE_FILE: hv_logreplay_reconcile_dfmimo(r, t); break;
    case HV_LOG_DELETE_DIR: hv_logreplay_reconcile_ddmimo(r, t); break;
    case HV_LOG_RENAME_FILE: hv_logreplay_reconcile_rfmimo(r, t); break;
    case HV_LOG_RENAME_DIR: hv_logreplay_reconcile_rdmimo(r, t); break;
    default: OV_ASSERT((0));
    }
}

namespace {

void unlink_rec(hv_mimo_t *m)
{
    if (m == nullptr)
        return;
    hv_fbuf_t *fb = hv_getfb_byfid(&m->m_pfid, 1, nullptr, kAnyFolder, __FILE_NAME__, __LINE__);
    if (fb != nullptr) {
        if (hv_mimo_is_mvin(m))
            hv_mimo_remove_mvin(fb, m);
        else
            hv_mimo_remove_mvout(fb, m);
        putfb(fb);
    }
    m->m_flags |= HV_MIMO_REPLAY_DROPPED;
}

}  // namespace

int hv_logreplay_mimo_pass5(hv_txn_t *t)
{
    switch (hv_txn_type(t)) {
    case HV_LOG_UPLOAD_FILE:
    case HV_LOG_CREATE_DIR:
    case HV_LOG_DUPLOAD_FILE:
    case HV_LOG_UPLOAD_FILE_VAIN:
    case HV_LOG_DUPLOAD_FILE_VAIN:
        if (t->tx_mvin != nullptr && t->tx_mvin->m_state != HV_MSTATE_LNS)
            unlink_rec(t->tx_mvin);
        break;
    case HV_LOG_DELETE_FILE:
    case HV_LOG_DELETE_DIR: unlink_rec(t->tx_mvout); break;
    case HV_LOG_RENAME_FILE:
    case HV_LOG_RENAME_DIR:
        unlink_rec(t->tx_mvout);
        unlink_rec(t->tx_mvin);
        break;
    default: OV_ASSERT((0));
    }
    return 0;
}
