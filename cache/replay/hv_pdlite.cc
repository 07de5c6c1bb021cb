// The light forms of a push that completed before the youngest one: the
// push's result is applied again to in-memory state only (the change
// records' ids, states and caching types, their links to the transaction,
// the group map of a re-identified file, the folders' cloud-done ids). No
// data moves, no folder list is written, no folder is reincarnated.
#include <cstring>

#include "hv_dupush.h"
#include "hv_fbrec.h"
#include "hv_gbuf.h"
#include "hv_gbupdt.h"
#include "hv_mimo.h"
#include "hv_rcnint.h"

using namespace hvrcn;

namespace {

// Brings a completed push's change records and their folders to the state its result code calls
// for. Whole-file and delta entry points share one body for uploads and another for renames
// carried out as uploads; the upload body hands such a rename over when the result is the
// local-namespace one. Records are marked and detached with their folders held, through Parents,
// Pair or a single getpfb, and the folders are let go before the return.
bool is_null(const cfs_id_t &id) { return hv_cfs_id_is_null(&id); }

bool deleted(const hv_fbuf_t *fb)
{
    return ((fb->fb_flags.load() | fb->fb_hflags) & HV_FB_DELETED) != 0;
}

// The move-in's parent and, when the file buffer now sits in another folder,
// that folder too.
struct Parents {
    hv_fbuf_t *pfb = nullptr, *dpfb = nullptr;
    hv_pair_lock_t rec{};  // the pair lock itself, when the file moved
    hv_pair_lock_t *pr = nullptr;
    cfs_id_t gbgid{};
    void lock(const hv_mimo_t *m, const cfs_id_t &pfid)
    {
        // pr goes in pointing at rec and is handed over by address, so its value after the call
        // tells release() which of the two to undo, the pair lock or the single folder.
        pr = &rec;
        hv_getpfbs_bygid(&m->m_cfp->mp_id, &pfid, &pfb, &dpfb, &pr, &gbgid,
                         hv_gctx->hvt_seqno.load());
        OV_ASSERT((pfb));
    }
    hv_fbuf_t *current() const { return dpfb != nullptr ? dpfb : pfb; }
    void release()
    {
        if (pr != nullptr)
            hv_pair_unlock(pr);
        else if (pfb != nullptr)
            putfb(pfb);
        pfb = dpfb = nullptr;
        pr = nullptr;
    }
};

void upload_form(hv_jrctx_t *r, hv_txn_t *t, bool delta)
{
    const ov_u32 rc = rcode_of(t);
    const hv_log_phdr_t *ph = phdr_of(t);
    hv_mimo_t *m = t->tx_mvin;
    OV_ASSERT(m != nullptr);
    const cfs_id_t pfid = m->m_pfid;
    Parents p;
    if (hv_push_to_lostfound(rc)) {
        p.lock(m, pfid);
        t->tx_flags |= HV_TXN_LOSTFOUND;
        raise_cdone(p.pfb, t);
        p.release();
        return;
    }
    // Handed over before any folder is locked, because cns2lns_form takes its own lock on both
    // folders.
    if (rc == HV_PUSH_LNS && hv_txn_is_rf_cns2lns(t)) {
        if (delta)
            hv_logreplay_duf_cns2lns_pdlite(r, t);
        else
            hv_logreplay_uf_cns2lns_pdlite(r, t);
        return;
    }
    if (delta)
        m->m_ctyp = 1;
    if (rc == HV_PUSH_EMPTY_OVER_MVOUT)
        t->tx_flags |= HV_TXN_PUSHBYSTAT;
    p.lock(m, pfid);
    // The local-namespace result ends here for both forms, SNS only for a whole file; a delta with
    // SNS goes on to the group map step below. The file keeps its id and revision, so the record
    // is marked with its own values and then detached.
    if (rc == HV_PUSH_LNS || (!delta && rc == HV_PUSH_SNS)) {
        ov_u32 state = HV_MSTATE_SNS;
        if (rc == HV_PUSH_LNS) {
            t->tx_flags |= HV_TXN_KEPT_LNS;
            state = HV_MSTATE_LNS;
        }
        const cfs_id_t gid = m->m_cfp->mp_id, eid = m->m_cfp->mp_rev;
        hv_mimo_mark_push_file(p.pfb, m, &gid, &eid, state, nullptr, 0);
        raise_cdone(p.pfb, t);
        hv_clog_detach_mimo_from_txn(t, p.pfb, m, 1);
        p.release();
        return;
    }
    const ov_u32 typ = hv_txn_type(t);
    // These flags win over the type: a whole-file push with HV_TXN_RF_CNS2LNS set gets
    // HV_GBU_UPLOAD whatever its type, while with neither flag HV_LOG_UPLOAD_FILE_VAIN gets
    // HV_GBU_VUPLOAD. An unmatched type leaves 0 and fails the assertion.
    const bool as_upload = (t->tx_flags & (HV_TXN_TRANSFORMED | HV_TXN_RF_CNS2LNS)) != 0;
    int ctx = 0;
    if (!delta)
        ctx = as_upload || typ == HV_LOG_UPLOAD_FILE ? HV_GBU_UPLOAD
              : typ == HV_LOG_UPLOAD_FILE_VAIN       ? HV_GBU_VUPLOAD
                                                     : 0;
    else
        ctx = as_upload || typ == HV_LOG_DUPLOAD_FILE ? HV_GBU_DUPLOAD
              : typ == HV_LOG_DUPLOAD_FILE_VAIN       ? HV_GBU_DVUPLOAD
                                                      : 0;
    OV_ASSERT((ctx != 0));
    const char *path = dest_path_of(t);
    if (!delta && (typ == HV_LOG_UPLOAD_FILE || as_upload) && hv_push_cloud_success(rc) &&
        m->m_ctyp == 1)
        t->tx_flags |= HV_TXN_FULLUPLOAD;
    char name[kClashNmSz] = "";
    static thread_local char full[HV_FB_PATHSZ];
    const bool clash = rc == HV_PUSH_SUCCESS_NMCLASH || rc == 4100;
    if (clash) {
        clash_paths(path, rc == HV_PUSH_SUCCESS_NMCLASH ? 1 : 2, name, full);
        m->m_flags |= HV_MIMO_CLASH_NAME;
    }
    // Read before the marking, since the group map call later passes these old ids beside the
    // record's ids as the marking left them.
    const cfs_id_t ogid = m->m_cfp->mp_id, oeid = m->m_cfp->mp_rev;
    // A null id in the PUSHDONE record means no change, and each falls back alone: with ph_id[6]
    // null and ph_id[7] set, the file keeps its id and takes the new revision.
    const cfs_id_t ngid = is_null(ph->ph_id[6]) ? ogid : ph->ph_id[6];
    const cfs_id_t neid = is_null(ph->ph_id[7]) ? oeid : ph->ph_id[7];
    hv_fbuf_t *cur = p.current();
    // The file buffer may sit in another folder than the record: the drop by id and the group map
    // work on that folder, the marking and the cloud-done id on pfb.
    hv_mimo_drop_cnsout_byid(cur, m, &ngid);
    hv_mimo_mark_push_file(p.pfb, m, &ngid, &neid, HV_MSTATE_DCFS, clash ? name : nullptr, 0);
    (void)hv_updtgb_add2gmap(t, cur, &ogid, &oeid, &m->m_cfp->mp_id, &m->m_cfp->mp_rev, nullptr,
                             HV_MSTATE_DCFS, clash ? full : nullptr, ctx);
    raise_cdone(p.pfb, t);
    p.release();
}

// Both folders of a rename, each held.
struct Pair {
    hv_pair_lock_t lk{};
    hv_fbuf_t *sfb = nullptr, *dfb = nullptr;
    bool same = false;
    Pair(const cfs_id_t &s, const cfs_id_t &d)
    {
        // Within one folder a single lock is asked for and dfb is the same buffer as sfb, so
        // callers can use both names either way.
        same = hv_cfs_id_compare(&s, &d) == 0;
        int err = hv_pair_lock_byfid(&s, same ? nullptr : &d, &lk, __FILE_NAME__, __LINE__);
        OV_ASSERT((err == 0 && lk.pr_fb1 != nullptr));
        sfb = lk.pr_fb1;
        dfb = same ? sfb : lk.pr_fb2;
        OV_ASSERT((dfb));
    }
    // The destructor unlocks, so a copy would unlock the same pair twice.
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
    ~Pair() { hv_pair_unlock(&lk); }
};

void cns2lns_form(hv_txn_t *t, bool delta)
{
    hv_mimo_t *out = t->tx_mvout, *in = t->tx_mvin;
    OV_ASSERT(out != nullptr && in != nullptr);
    Pair pr(out->m_pfid, in->m_pfid);
    t->tx_flags |= HV_TXN_KEPT_LNS;
    const cfs_id_t gid = in->m_cfp->mp_id, eid = in->m_cfp->mp_rev;
    hv_mimo_mark_push_file(pr.dfb, in, &gid, &eid, HV_MSTATE_LNS, nullptr, 0);
    if (delta)
        out->m_ctyp = in->m_ctyp = 1;
    else
        out->m_ctyp = in->m_ctyp;
    // A local count of the records still to settle. With 2 records in one deleted folder both are
    // dropped, n reaches 0 and the next block is skipped; with two folders and only the source
    // deleted, n is 1 and just the move-in is detached.
    ov_u32 n = t->tx_mcount.load();
    bool out_gone = false, in_gone = false;
    if (deleted(pr.sfb)) {
        hv_clog_drop_mimo(t, pr.sfb, out);
        out_gone = true;
        n--;
        if (pr.same) {
            hv_clog_drop_mimo(t, pr.dfb, in);
            in_gone = true;
            n--;
        }
    }
    if (n != 0 && !in_gone) {
        if (deleted(pr.dfb)) {
            hv_clog_drop_mimo(t, pr.dfb, in);
            n--;
            if (n != 0 && !out_gone)
                hv_clog_detach_mimo_from_txn(t, pr.sfb, out, 0);
        } else {
            if (!out_gone) {
                if (out->m_state == HV_MSTATE_TRANSIENT)
                    hv_clog_drop_mimo(t, pr.sfb, out);
                else
                    hv_clog_detach_mimo_from_txn(t, pr.sfb, out, 0);
            }
            hv_clog_detach_mimo_from_txn(t, pr.dfb, in, 1);
        }
    }
    raise_cdone(pr.sfb, t);
    raise_cdone(pr.dfb, t);
}

}  // namespace

void hv_logreplay_uf_pdlite(hv_jrctx_t *r, hv_txn_t *t) { upload_form(r, t, false); }
void hv_logreplay_duf_pdlite(hv_jrctx_t *r, hv_txn_t *t) { upload_form(r, t, true); }
void hv_logreplay_uf_cns2lns_pdlite(hv_jrctx_t *, hv_txn_t *t) { cns2lns_form(t, false); }
void hv_logreplay_duf_cns2lns_pdlite(hv_jrctx_t *, hv_txn_t *t) { cns2lns_form(t, true); }

void hv_logreplay_df_pdlite(hv_jrctx_t *, hv_txn_t *t)
{
    if (t->tx_flags & HV_TXN_RF_CNS2LNS) {
        hv_logreplay_df_lns_pdlite(t);
        return;
    }
    hv_mimo_t *m = t->tx_mvout;
    OV_ASSERT(m != nullptr);
    m->m_ctyp = HV_LOG_CTYP_FULL;
    hv_fbuf_t *fb = getpfb(m->m_pfid);
    if (rcode_of(t) == HV_PUSH_LNS) {
        t->tx_flags |= HV_TXN_KEPT_LNS;
        raise_cdone(fb, t);
        hv_clog_detach_mimo_from_txn(t, fb, m, 1);
    } else {
        // On this path the record stays linked to the transaction; only a local-namespace state is
        // turned back, others are left.
        if (m->m_state == HV_MSTATE_LNS)
            m->m_state = HV_MSTATE_DCFS;
        raise_cdone(fb, t);
    }
    putfb(fb);
}

void hv_logreplay_df_lns_pdlite(hv_txn_t *t)
{
    hv_mimo_t *out = t->tx_mvout, *in = t->tx_mvin;
    OV_ASSERT(out != nullptr && in != nullptr);
    out->m_ctyp = in->m_ctyp = HV_LOG_CTYP_FULL;
    // Unlike cns2lns_form, this form has no special case for deleted folders, and only the move-in
    // is detached; the move-out keeps its link.
    Pair pr(out->m_pfid, in->m_pfid);
    const cfs_id_t gid = in->m_cfp->mp_id, eid = in->m_cfp->mp_rev;
    hv_mimo_mark_push_file(pr.dfb, in, &gid, &eid, HV_MSTATE_LNS, nullptr, 0);
    raise_cdone(pr.sfb, t);
    raise_cdone(pr.dfb, t);
    hv_clog_detach_mimo_from_txn(t, pr.dfb, in, 1);
}

void hv_logreplay_rf_pdlite(hv_jrctx_t *, hv_txn_t *t)
{
    hv_mimo_t *out = t->tx_mvout, *in = t->tx_mvin;
    if (rcode_of(t) == HV_PUSH_LNS) {
        if (in != nullptr && out != nullptr)
            in->m_ctyp = out->m_ctyp;
        t->tx_flags |= HV_TXN_KEPT_LNS;
        // On this result either record may be missing, and each folder is taken and put back on
        // its own. The other results need both records.
        for (hv_mimo_t *m : {out, in}) {
            if (m == nullptr)
                continue;
            hv_fbuf_t *fb = getpfb(m->m_pfid);
            raise_cdone(fb, t);
            hv_clog_detach_mimo_from_txn(t, fb, m, 1);
            putfb(fb);
        }
        return;
    }
    OV_ASSERT(out != nullptr && in != nullptr);
    hv_fbuf_t *dfb = getpfb(in->m_pfid);
    char name[kClashNmSz] = "";
    const bool clash = rcode_of(t) == HV_PUSH_SUCCESS_NMCLASH;
    if (clash) {
        static thread_local char full[HV_FB_PATHSZ];
        clash_paths(dest_path_of(t), 1, name, full);
        in->m_flags |= HV_MIMO_CLASH_NAME;
    }
    // A rename does not change the file's identity, so the move-in takes the id, revision and
    // state of the move-out.
    const cfs_id_t gid = out->m_cfp->mp_id, eid = out->m_cfp->mp_rev;
    hv_mimo_mark_push_file(dfb, in, &gid, &eid, out->m_state, clash ? name : nullptr, 0);
    raise_cdone(dfb, t);
    // Put back before the source is taken, so one folder is held at a time and a rename within a
    // single folder takes it twice in turn.
    putfb(dfb);
    hv_fbuf_t *sfb = getpfb(out->m_pfid);
    raise_cdone(sfb, t);
    putfb(sfb);
}
