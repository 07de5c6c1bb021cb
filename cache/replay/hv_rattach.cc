// The attach phase of the start-up replay: REPLAYQ becomes the cloud log's
// live state before the cloud log starts.
//
// PUSHDONE records are consumed first-come: their results go to the cloud
// log's push-result cache, their id changes to the replay's id map, and each
// hangs on the transaction it completes. A change record whose parent folder
// is known only under an id the cloud has since replaced waits on a temporary
// folder buffer (never entered in the folder cache's tables) until the new id
// is known: at once when the PUSHDONE that names it comes later in the log
// (pass 2), else at the end of the walk (pass 3).
//
// Nothing here writes to a journal file: a stop anywhere in the attach leaves
// both files as they were, and the next start repeats it.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "hv_ctx.h"
#include "hv_fbuf.h"
#include "hv_jtranslate.h"
#include "hv_jwrite.h"
#include "hv_logrt.h"
#include "hv_mimo.h"
#include "hv_mimo_previdx.h"
#include "hv_nsapi.h"
#include "hv_replay.h"
#include "hv_rrebuild.h"
#include "ov_fault.h"
#include "ov_logging_common.h"

namespace {

using ull = unsigned long long;

ov_u32 type_of(const hv_txn_t *t)
{
    ov_u32 typ = 0;
    if (t->tx_loglen >= sizeof(typ))
        memcpy(&typ, t->tx_logdata, sizeof(typ));
    return typ;
}

// Two ids differ unless both are null or both hold the same 16 bytes.
bool differs(const cfs_id_t *a, const cfs_id_t *b) { return hv_cfs_id_compare(a, b) != 0; }

bool is_null(const cfs_id_t &id) { return hv_cfs_id_is_null(&id) != 0; }

hv_journal_t *clog_of(hv_jrctx_t *r) { return r->jrc_jd[HV_JOURNAL_CLOG].jd_joe; }

// Records old -> new; the map was sized by the gather's count of id changes
// in the PUSHDONE records, which bounds every pair recorded here.
void map_put(hv_jrctx_t *r, const cfs_id_t *oldid, const cfs_id_t *newid)
{
    OV_ASSERT(r->jrc_idmap != nullptr && r->jrc_idmap->idm_nfree != 0);
    hv_idmap_put(r->jrc_idmap, oldid, newid);
}

void unlink_from_replayq(hv_jrctx_t *r, hv_txn_t *t)
{
    ov::LockGuard g(&r->jrc_txnq.txq_lk);
    hv_txnq_remove_element(&r->jrc_txnq, t);
}

hv_txn_t *find_in_replayq(hv_jrctx_t *r, ov_u64 txid)
{
    ov::LockGuard g(&r->jrc_txnq.txq_lk);
    return hv_txnq_find_element(&r->jrc_txnq, txid);
}

// The identifier changes of one PUSHDONE; 0 or the reincarnation undo's error.
int take_ids(hv_jrctx_t *r, const hv_log_phdr_t *ph)
{
    const ov_u32 ptyp = ph->ph_ptyp;
    switch (ptyp) {
    case HV_LOG_UPLOAD_FILE:
        for (int slot : {4, 5}) {
            const cfs_id_t *o = &ph->ph_id[slot], *n = &ph->ph_id[slot + 2];
            if (!is_null(*n) && differs(o, n))
                map_put(r, o, n);
        }
        return hv_journal_replay_reinc(r, ph, 0);
    case HV_LOG_CREATE_DIR: {
        const cfs_id_t *o = &ph->ph_id[4], *n = &ph->ph_id[6];
        if (is_null(*n) || !differs(o, n))
            return 0;
        char ot[HV_UUID_STRLEN + 1], nt[HV_UUID_STRLEN + 1];
        OV_DEBUG(1,
                 "Resolving MIMOs as part of local to CFS fid change from %s -> %s, at PUSHDONE "
                 "record of txn - %llu:%llu",
                 hv_cfs_id_tostr(o, ot), hv_cfs_id_tostr(n, nt), (ull)ph->ph_txid,
                 (ull)ph->ph_otxid);
        int err = hv_journal_replay_resolve_mimo(r, o, n);
        return err != 0 ? err : hv_journal_replay_reinc(r, ph, 0);
    }
    case HV_LOG_RENAME_FILE:
    case HV_LOG_RENAME_DIR: return hv_journal_replay_reinc(r, ph, 1);
    default: return 0;
    }
}

// One PUSHDONE transaction of REPLAYQ: cached, its ids taken, then hung on
// the transaction it completes or freed. 0 or an errno.
int take_pushdone(hv_jrctx_t *r, hv_txn_t *pd)
{
    hv_journal_t *clog = clog_of(r);
    const hv_jdata_t &cl = r->jrc_jd[HV_JOURNAL_CLOG];
    hv_log_phdr_t ph{};
    memcpy(&ph, pd->tx_logdata, std::min(sizeof(ph), pd->tx_loglen));
    if (hv_log_pushdone_retired(&ph)) {
        // The transaction is decided again from the journals, as it was
        // before: a retirement depends on what follows it in the logs.
        OV_DEBUG(1, "PUSHDONE txn: %llu retired txn - %llu:%llu without a push; passed over",
                 (ull)pd->tx_id, (ull)ph.ph_txid, (ull)ph.ph_otxid);
        unlink_from_replayq(r, pd);
        pd->tx_nsect = 0;
        hv_txn_deinit(pd);
        return 0;
    }
    {
        ov::LockGuard g(&clog->joe_txlk);
        hv_journal_save_pushdone(clog, &ph, pd->tx_id);
    }
    if (int err = take_ids(r, &ph))
        return err;
    hv_txn_t *pushed = ph.ph_txid > cl.jd_cutx_id ? find_in_replayq(r, ph.ph_txid) : nullptr;
    if (ph.ph_txid > cl.jd_cutx_id && (pushed == nullptr || pushed == pd)) {
        // The pushed transaction precedes its PUSHDONE in the log; one that
        // is not there has nothing to complete.
        OV_WARN("PUSHDONE txn: %llu names txn - %llu:%llu which is not in %s; dropping it",
                (ull)pd->tx_id, (ull)ph.ph_txid, (ull)ph.ph_otxid, r->jrc_txnq.txq_name);
        pushed = nullptr;
    }
    unlink_from_replayq(r, pd);
    pd->tx_nsect = 0;
    if (pushed == nullptr) {
        hv_txn_deinit(pd);
        return 0;
    }
    if (pushed->tx_priv != nullptr) {
        // A second PUSHDONE of one push: the later record stands.
        if (pushed->tx_pdeinit_cb != nullptr)
            pushed->tx_pdeinit_cb(pushed->tx_priv);
        pushed->tx_priv = nullptr;
    }
    pushed->tx_priv = pd;
    pushed->tx_pdeinit_cb = hv_txn_deinit_cb;
    OV_DEBUG(1, "clog user txn - %llu:%llu is covered by PUSHDONE txn: %llu", (ull)pushed->tx_id,
             (ull)pushed->tx_oid, (ull)pd->tx_id);
    pushed->tx_flags |= HV_TXN_PUSHDONE;
    return 0;
}

void link_to_clog(hv_journal_t *clog, hv_txn_t *t)
{
    ov::LockGuard g(&clog->joe_txlk);
    clog->joe_txns.push_back(t);
}

// One operation transaction: rebuilt, linked, its waiting records parked.
int take_op(hv_jrctx_t *r, hv_txn_t *t, ov_u32 *countp)
{
    hv_journal_t *clog = clog_of(r);
    if (int err = hv_log_translate(r, t)) {
        OV_ERROR(err, "Replay attach failed for txn- %llu:%llu translating record version",
                 (ull)t->tx_id, (ull)t->tx_oid);
        return err;
    }
    if (int err = hv_logreplay_mimo_pass1(t))
        return err;
    OV_DEBUG(1, "Attaching txn -%llu:%llu to clog", (ull)t->tx_id, (ull)t->tx_oid);
    link_to_clog(clog, t);
    // Counted before the parking: a failed parking takes it off again.
    (*countp)++;
    t->tx_flags |= HV_TXN_ATTACHED;
    if ((t->tx_mvin != nullptr && (t->tx_mvin->m_flags & HV_MIMO_UNLINKED)) ||
        (t->tx_mvout != nullptr && (t->tx_mvout->m_flags & HV_MIMO_UNLINKED))) {
        if (int err = hv_journal_replay_unresolve_mimo(r, t))
            return err;
    }
    if (t->tx_id < r->jrc_jd[HV_JOURNAL_CLOG].jd_yptx_id)
        t->tx_flags |= HV_TXN_INREPLAY;
    return 0;
}

// Takes every transaction this phase linked off the cloud log's list again,
// in list order.
void detach_all(hv_jrctx_t *r, ov_u32 *countp)
{
    hv_journal_t *clog = clog_of(r);
    std::vector<hv_txn_t *> linked;
    {
        ov::LockGuard g(&clog->joe_txlk);
        for (hv_txn_t &x : clog->joe_txns)
            if (x.tx_flags & HV_TXN_ATTACHED)
                linked.push_back(&x);
    }
    for (hv_txn_t *t : linked) {
        if (t->tx_mcount.load() != 0) {
            int err = hv_logreplay_mimo_pass5(t);
            if (err != 0)
                OV_ERROR(err, "Replay could not unlink the MIMOs of txn - %llu:%llu", (ull)t->tx_id,
                         (ull)t->tx_oid);
        }
        {
            ov::LockGuard g(&clog->joe_txlk);
            hv_txn_jlist_t::remove(t);
        }
        t->tx_flags &= ~HV_TXN_ATTACHED;
        if (*countp != 0)
            (*countp)--;
    }
}

hv_fbuf_t *fbuf_of(hv_fid_bkt_t *b, const cfs_id_t *fid) NO_THREAD_SAFETY_ANALYSIS
{
    return hv_journal_replay_find_fbuf(b, fid);
}

}  // namespace

int hv_journal_replay_attach_clog(hv_jrctx_t *r, ov_u32 *countp)
{
    hv_journal_t *clog = clog_of(r);
    const hv_jdata_t &cl = r->jrc_jd[HV_JOURNAL_CLOG];
    const int gen = (int)clog->joe_hdr.hdr_gen;
    *countp = 0;
    if (int err = OV_CRASH_POINT("replay.attach.clog"))
        return err;
    OV_INFO("%s replay - gen: %d - attach phase, pass 0", clog->joe_name, gen);
    if (cl.jd_nidchg != 0 && r->jrc_idmap == nullptr) {
        r->jrc_idmap = hv_idmap_init(cl.jd_nidchg);
        if (r->jrc_idmap == nullptr) {
            OV_ERROR(ENOMEM, "IDMAP<old fid, new fid> allocation failure during replay.");
            return ENOMEM;
        }
    }

    OV_INFO("%s replay - gen: %d - attach phase, pass 1 and 2", clog->joe_name, gen);
    int err = 0;
    hv_txn_t *t;
    {
        ov::LockGuard g(&r->jrc_txnq.txq_lk);
        t = r->jrc_txnq.txq_head.empty() ? nullptr : hv_txnq_first_element(&r->jrc_txnq);
    }
    while (t != nullptr && err == 0) {
        hv_txn_t *next;
        {
            ov::LockGuard g(&r->jrc_txnq.txq_lk);
            next = r->jrc_txnq.txq_head.next(t);
        }
        if (type_of(t) == HV_LOG_PUSHDONE)
            err = take_pushdone(r, t);
        else
            err = take_op(r, t, countp);
        t = next;
    }
    hv_txn_t *last = nullptr;
    if (err == 0) {
        hv_journal_replay_resolve_all(r);
        err = hv_journal_replay_reconcile_mimos(r, &last);
    }
    if (err == 0)
        err = OV_CRASH_POINT("replay.attached.clog");
    if (err != 0) {
        detach_all(r, countp);
        *countp = 0;
        return err;
    }
    if (last != nullptr) {
        if (int perr = hv_logreplay_pushdone(last))
            OV_FATAL(perr,
                     "Replay encountered error while trying to process PUSHDONE of last pushed "
                     "txn - %llu:%llu",
                     (ull)last->tx_id, (ull)last->tx_oid);
        // Applied, not yet marked: the next start runs the completion again.
        (void)OV_CRASH_POINT(HV_CP_REPLAY_PDAPPLIED);
        hv_journal_mark_process_pushdone(clog, last->tx_id, 1);
    }
    return 0;
}

int hv_journal_replay_reinc(hv_jrctx_t *r, const hv_log_phdr_t *ph, int pair)
{
    const hv_jdata_t &cl = r->jrc_jd[HV_JOURNAL_CLOG];
    const cfs_id_t *o = &ph->ph_id[pair], *n = &ph->ph_id[pair + 2];
    if (ph->ph_txid < cl.jd_yptx_id || ph->ph_txid <= cl.jd_cutx_id || is_null(*n) ||
        !differs(o, n))
        return 0;
    char ot[HV_UUID_STRLEN + 1], nt[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(o, ot);
    hv_cfs_id_tostr(n, nt);
    OV_DEBUG(1, "Reincarnation of folder from %s -> %s in PUSHDONE record of txn - %llu, %llu", ot,
             nt, (ull)ph->ph_txid, (ull)ph->ph_otxid);
    int err = hv_logreplay_undo_reinc(o, n, clog_of(r)->joe_hdr.hdr_hvgen);
    if (err != 0) {
        OV_ERROR(err,
                 "Replay reinc undo of %s -> %s failed while processing PUSHDONE record of txn - "
                 "%llu:%llu",
                 ot, nt, (ull)ph->ph_txid, (ull)ph->ph_otxid);
        return err;
    }
    // The folder keeps its old id: what waits under it goes on unchanged.
    return hv_journal_replay_resolve_mimo(r, o, o);
}

int hv_journal_replay_resolve_mimo(hv_jrctx_t *r, const cfs_id_t *oldid,
                                   const cfs_id_t *newid) NO_THREAD_SAFETY_ANALYSIS
{
    if (r->jrc_idmap == nullptr) {
        // The gather counted no id change, yet a reincarnation keeps one.
        r->jrc_idmap = hv_idmap_init(1);
        if (r->jrc_idmap == nullptr) {
            OV_ERROR(ENOMEM, "IDMAP<old fid, new fid> allocation failure during replay.");
            return ENOMEM;
        }
    }
    if (r->jrc_idmap->idm_nfree == 0) {
        OV_ERROR(ENOSPC, "IDMAP<old fid, new fid> is full during replay.");
        return ENOSPC;
    }
    hv_idmap_put(r->jrc_idmap, oldid, newid);
    hv_fid_bkt_t *b = hv_journal_replay_fid_hash(r, oldid);
    ov_rwlock_excl(&b->hv_rwlock);
    hv_fbuf_t *fb = fbuf_of(b, oldid);
    if (fb != nullptr) {
        hv_journal_replay_resolve_fbuf(r, fb, hv_logreplay_mimo_pass2);
        fb->fb_flags.fetch_or(HV_FB_REPLAY_RESOLVED);
        fb->fb_hflags = 0;
        ov_unlock(&fb->fb_lock);
        ov_rwunlock(&b->hv_rwlock);
        return 0;
    }
    fb = hv_journal_replay_fbnew();
    if (fb == nullptr) {
        ov_rwunlock(&b->hv_rwlock);
        return ENOMEM;
    }
    hv_fbuf_set_fid(fb, oldid);
    fb->fb_flags.fetch_or(HV_FB_REPLAY_RESOLVED);
    hv_journal_replay_fbadd2fbkt(fb, b);
    fb->fb_hflags = 0;
    ov_unlock(&fb->fb_lock);
    ov_rwunlock(&b->hv_rwlock);
    char idt[HV_UUID_STRLEN + 1];
    OV_DEBUG(1, "Added temporary fbuf with fid: %s to replay context fid bucket-1",
             hv_cfs_id_tostr(oldid, idt));
    return 0;
}

int hv_journal_replay_unresolve_mimo(hv_jrctx_t *r, hv_txn_t *t)
{
    OV_DEBUG(1, "clog txn - %llu:%llu has unresolved MIMOs", (ull)t->tx_id, (ull)t->tx_oid);
    for (hv_mimo_t *m : {t->tx_mvout, t->tx_mvin}) {
        if (m == nullptr || !(m->m_flags & HV_MIMO_UNLINKED))
            continue;
        // A rename of a folder within one parent has one record for both.
        if (m == t->tx_mvin && m == t->tx_mvout)
            continue;
        if (int err = hv_journal_replay_add_mimo(r, m))
            return err;
    }
    return 0;
}

int hv_journal_replay_add_mimo(hv_jrctx_t *r, hv_mimo_t *m) NO_THREAD_SAFETY_ANALYSIS
{
    hv_fid_bkt_t *b = hv_journal_replay_fid_hash(r, &m->m_pfid);
    ov_rwlock_excl(&b->hv_rwlock);
    hv_fbuf_t *fb = fbuf_of(b, &m->m_pfid);
    if (fb == nullptr) {
        fb = hv_journal_replay_fbnew();
        if (fb == nullptr) {
            ov_rwunlock(&b->hv_rwlock);
            return ENOMEM;
        }
        hv_fbuf_set_fid(fb, &m->m_pfid);
        hv_journal_replay_fbadd2fbkt(fb, b);
        char idt[HV_UUID_STRLEN + 1];
        OV_DEBUG(1, "Added temporary fbuf with fid: %s to replay context fid bucket",
                 hv_cfs_id_tostr(&m->m_pfid, idt));
    }
    if (hv_mimo_is_mvin(m))
        hv_mimo_add_mvin(fb, m);
    else
        hv_mimo_add_mvout(fb, m);
    fb->fb_hflags = 0;
    ov_unlock(&fb->fb_lock);
    ov_rwunlock(&b->hv_rwlock);
    return 0;
}

void hv_journal_replay_resolve_all(hv_jrctx_t *r) NO_THREAD_SAFETY_ANALYSIS
{
    hv_journal_t *clog = clog_of(r);
    OV_INFO("%s replay - gen: %d - attach phase, pass 3", clog->joe_name,
            (int)clog->joe_hdr.hdr_gen);
    for (hv_fid_bkt_t &b : r->jrc_fidbkt) {
        if (b.hv_count == 0)
            continue;
        hv_fbuf_t *head = reinterpret_cast<hv_fbuf_t *>(&b);
        for (hv_fbuf_t *fb = b.hv_fnext, *next; fb != head; fb = next) {
            next = fb->hv_fnext;
            ov_lock(&fb->fb_lock);
            if (fb->fb_mimo.m_count != 0)
                hv_journal_replay_resolve_fbuf(r, fb, hv_logreplay_mimo_pass3);
            ov_unlock(&fb->fb_lock);
        }
    }
}

int hv_journal_replay_reconcile_mimos(hv_jrctx_t *r, hv_txn_t **lastp)
{
    hv_journal_t *clog = clog_of(r);
    const int gen = (int)clog->joe_hdr.hdr_gen;
    *lastp = nullptr;
    OV_INFO("%s replay - gen: %d - attach phase, pass 4", clog->joe_name, gen);
    std::vector<hv_txn_t *> txns;
    {
        ov::LockGuard g(&clog->joe_txlk);
        for (hv_txn_t &t : clog->joe_txns)
            txns.push_back(&t);
    }
    // Each record looks for the earlier record of its object in its folder;
    // walking the chain for each would cost the square of a folder's length.
    hv_mimo_previdx previdx;
    r->jrc_previdx = &previdx;
    int reduced = 0;
    for (hv_txn_t *t : txns) {
        const ov_u32 f = t->tx_flags;
        if ((f & HV_TXN_INREPLAY) && !(f & HV_TXN_PUSHDONE)) {
            OV_DEBUG(1, "Replay found a reduced txn (%p) - %llu:%llu", (void *)t, (ull)t->tx_id,
                     (ull)t->tx_oid);
            t->tx_flags |= HV_TXN_COMPLETED;
            reduced++;
        } else if ((f & HV_TXN_PUSHDONE) && !(f & HV_TXN_INREPLAY)) {
            OV_ASSERT(*lastp == nullptr);
            *lastp = t;
        }
        hv_logreplay_mimo_pass4(r, t);
        t->tx_flags |= HV_TXN_RECONCILED;
    }
    r->jrc_previdx = nullptr;
    if (reduced == 0) {
        OV_INFO("%s replay - gen: %d - attach phase, pass 5 skipped.", clog->joe_name, gen);
        return 0;
    }
    OV_INFO("%s replay - gen: %d - attach phase, pass 5", clog->joe_name, gen);
    for (hv_txn_t *t : txns) {
        if (!(t->tx_flags & HV_TXN_COMPLETED))
            continue;
        if (int err = hv_logreplay_mimo_pass5(t)) {
            OV_ERROR(err, "Replay could not unlink the MIMOs of reduced txn - %llu:%llu",
                     (ull)t->tx_id, (ull)t->tx_oid);
            return err;
        }
    }
    return 0;
}

hv_fid_bkt_t *hv_journal_replay_fid_hash(hv_jrctx_t *r, const cfs_id_t *fid)
{
    return &r->jrc_fidbkt[hv_md5_low64(fid, sizeof(*fid)) % HV_JREPLAY_NFIDBKT];
}

hv_fbuf_t *hv_journal_replay_find_fbuf(hv_fid_bkt_t *b,
                                       const cfs_id_t *fid) NO_THREAD_SAFETY_ANALYSIS
{
    hv_fbuf_t *head = reinterpret_cast<hv_fbuf_t *>(b);
    for (hv_fbuf_t *fb = b->hv_fnext; fb != head; fb = fb->hv_fnext) {
        if (differs(&fb->fb_fid, fid))
            continue;
        ov_lock(&fb->fb_lock);
        fb->fb_hflags = hv_get_hidden_flags(fb);
        return fb;
    }
    return nullptr;
}

hv_fbuf_t *hv_journal_replay_fbnew(void) NO_THREAD_SAFETY_ANALYSIS
{
    static const cfs_id_t none{};
    hv_fbuf_t *fb = hv_fbnew("", &none, nullptr, 0, 0, nullptr, nullptr, nullptr, 0);
    if (fb == nullptr) {
        OV_ERROR(ENOMEM, "Cannot allocate space for fbuf");
        return nullptr;
    }
    fb->hv_fnext = fb->hv_fprev = fb;
    fb->hv_inext = fb->hv_iprev = fb;
    fb->hv_pnext = fb->hv_pprev = fb;
    fb->fb_flags.fetch_or(HV_FB_REPLAY_TEMP);
    ov_lock(&fb->fb_lock);
    fb->fb_hflags = hv_get_hidden_flags(fb);
    return fb;
}

void hv_journal_replay_fbadd2fbkt(hv_fbuf_t *fb, hv_fid_bkt_t *b) { hv_fbadd2fbkt(fb, b); }

void hv_journal_replay_fbremove_from_fbkt(hv_fbuf_t *fb, hv_fid_bkt_t *b)
{
    hv_fbremove_from_fbkt(fb, b);
}

void hv_journal_replay_resolve_fbuf(hv_jrctx_t *r, hv_fbuf_t *fb, void (*fn)(hv_mimo_t *))
{
    const cfs_id_t *nid = hv_idmap_get(r->jrc_idmap, &fb->fb_fid, HV_IDMAP_MUST_EXIST);
    hv_mimo_t *head = hv_mimohd_node(&fb->fb_mimo);
    for (hv_mimo_t *m = head->m_fnext, *next; m != head; m = next) {
        next = m->m_fnext;
        hv_cfs_id_copy(&m->m_pfid, nid);
        if (hv_mimo_is_mvin(m))
            hv_mimo_remove_mvin(fb, m);
        else
            hv_mimo_remove_mvout(fb, m);
        fn(m);
    }
}
