// Release of transactions and their DONE records, the DONE lag, and the
// cleanup worker that turns written buffers into durable ids and completion
// callbacks. States, accounting and lock order: hv_jwrite.h.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hv_jwrite.h"
#include "hv_logrt.h"
#include "hv_mimo_types.h"
#include "ov_fault.h"
#include "ov_logging_common.h"
#include "ov_platform.h"

namespace {

// The current wall-clock second plus `secs`, as the cleanup and flush waits
// count their deadlines.
ov_timespec deadline_in(int secs)
{
    ov_timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    ov_timespec d{};
    d.tv_sec = now.tv_sec + secs;
    d.tv_nsec = 0;
    return d;
}

ov_u32 extra_of(const hv_txn_t *t) { return (t->tx_flags & HV_TXN_EXTRASECT) ? 1 : 0; }

bool live_move(const hv_mimo_t *m) { return m != nullptr && !(m->m_flags & HV_MIMO_DROPPED); }

constexpr ov_u32 kStopBits = OV_TP_ABORT | OV_TP_STOP | OV_TP_DRAIN;

// The youngest released transaction, noted under joe_txlk for the DONE
// record written after the lock is given up.
struct Released {
    ov_u64 rid = 0, orid = 0;
    ov_soff roff = 0;
};
Released released_position(hv_journal_t *j) REQUIRES(j->joe_txlk)
{
    return {j->joe_yrid, j->joe_oyrid, j->joe_yroff};
}

// The end of every release: the freed sectors go back to the count, the
// DONE promises (`promises`) no DONE record used go back to the circle
// (`laid`: one did), and the releases are counted last, since a shut-down
// waiting for the count frees the journal.
void settle(hv_journal_t *j, ov_size freed, ov_size promises, bool laid, ov_u64 nreleased)
{
    ov_size unused = promises - (laid && promises != 0 ? 1 : 0);
    if (freed != 0 || unused != 0) {
        ov::LockGuard tg(&j->joe_txlk);
        j->joe_left += freed;
        OV_ASSERT(j->joe_pused >= unused);
        j->joe_pused -= unused;
    }
    hv_journal_put_refs(j, nreleased);
}

// What a released transaction promised of the circle and will not lay goes
// back: its extra sector when no UNDO or PUSHDONE record took it, and its
// DONE promise when it is folded (the one it is folded into writes the
// DONE). The oldest hands its DONE promise to its releaser (`*promises`).
void drop_holds(hv_journal_t *j, hv_txn_t *t, bool folded, ov_size *promises) REQUIRES(j->joe_txlk)
{
    OV_ASSERT(!(t->tx_jhold & HV_TXN_HOLD_REC));
    ov_size back = (t->tx_jhold & HV_TXN_HOLD_META) ? 1 : 0;
    if (t->tx_jhold & HV_TXN_HOLD_DONE) {
        if (folded)
            back++;
        else
            (*promises)++;
    }
    t->tx_jhold = 0;
    OV_ASSERT(j->joe_pused >= back);
    j->joe_pused -= back;
}

// The release step (hv_journal_do_release), handing the DONE promise of the
// oldest over in `*promises`.
ov_size release_step(hv_journal_t *j, hv_txn_t *t, ov_size *promises) REQUIRES(j->joe_txlk);

// A crash test's stop once cloud-log transactions are released and their
// DONE record is written.
void released_point(const hv_journal_t *j, ov_size freed, int deinit)
{
    if (freed != 0 && !deinit && j->joe_idx == HV_JOURNAL_CLOG)
        (void)OV_CRASH_POINT(HV_CP_CLOG_RELEASED);
}

}  // namespace

// ---- release ----

hv_txn_t *hv_journal_get_txn_byid(hv_journal_t *j, ov_u64 id)
{
    if (id <= j->joe_yrid)
        return nullptr;
    for (hv_txn_t &t : j->joe_txns)
        if (t.tx_id == id)
            return &t;
    return nullptr;
}

ov_size hv_journal_do_release(hv_journal_t *j, hv_txn_t *t, int /*deinit*/)
{
    // No DONE record is written for it here: its promise goes back at once.
    ov_size promises = 0;
    ov_size freed = release_step(j, t, &promises);
    j->joe_pused -= promises;
    return freed;
}

namespace {

ov_size release_step(hv_journal_t *j, hv_txn_t *t, ov_size *promises)
{
    OV_ASSERT(t->tx_joe == j);
    OV_ASSERT(hv_txn_jlist_t::linked(t) && !hv_txn_ring_t::linked(t));
    OV_ASSERT(t->tx_mcount.load() == 0 || (t->tx_mvin && (t->tx_mvin->m_flags & HV_MIMO_DROPPED)) ||
              (t->tx_mvout && (t->tx_mvout->m_flags & HV_MIMO_DROPPED)));
    OV_ASSERT(j->joe_txhflags &
              (j->joe_idx == HV_JOURNAL_ULOG ? HV_TXN_ULOG_HEAD : HV_TXN_CLOG_HEAD));
    OV_DEBUG(2, "%s Releasing txn - id: %llu, oid: %llu refcnt: %llu", j->joe_name,
             (unsigned long long)t->tx_id, (unsigned long long)t->tx_oid,
             (unsigned long long)j->joe_refcnt.load());
    if (j->joe_txns.front() == t) {
        ov_size freed = t->tx_nsect + extra_of(t);
        t->tx_nsect = 0;
        OV_ASSERT(j->joe_yrid < t->tx_vid);
        OV_ASSERT(j->joe_oyrid < t->tx_ovid);
        OV_ASSERT(j->joe_yroff < (ov_soff)t->tx_voff);
        j->joe_yrid = t->tx_vid;
        j->joe_oyrid = t->tx_ovid;
        j->joe_yroff = (ov_soff)t->tx_voff;
        j->joe_ycid = std::max(j->joe_ycid, j->joe_yrid);
        j->joe_oycid = std::max(j->joe_oycid, j->joe_oyrid);
        drop_holds(j, t, false, promises);
        hv_txn_jlist_t::remove(t);
        t->tx_flags |= HV_TXN_RELEASED;
        free(t->tx_logdata);
        t->tx_logdata = nullptr;
        if (j->joe_freetxn != nullptr)
            j->joe_freetxn(t);
        return freed;
    }
    // Out of order: only the cloud log pushes in parallel.
    OV_ASSERT(j->joe_idx == HV_JOURNAL_CLOG);
    hv_txn_t *prev = j->joe_txns.prev(t);
    OV_ASSERT(prev != nullptr && !(prev->tx_flags & HV_TXN_RELEASED));
    prev->tx_nsect += t->tx_nsect + extra_of(t);
    t->tx_nsect = 0;
    OV_ASSERT(prev->tx_vid < t->tx_vid && prev->tx_ovid < t->tx_ovid && prev->tx_voff < t->tx_voff);
    prev->tx_vid = t->tx_vid;
    prev->tx_ovid = t->tx_ovid;
    prev->tx_voff = t->tx_voff;
    {
        // Transactions come back from the free list with their queues, so
        // two queues meet here as older and younger in either order over a
        // run: the pair is taken in one order.
        ov::LockPairGuard q(&prev->tx_vainq->txq_lk, &t->tx_vainq->txq_lk);
        hv_txnq_enqueue(prev->tx_vainq, t, 1);
        hv_txnq_append_queue(prev->tx_vainq, t->tx_vainq);
        prev->tx_vcnt += t->tx_vcnt;
        OV_ASSERT(prev->tx_vcnt == prev->tx_vainq->txq_cnt + 1);
    }
    drop_holds(j, t, true, promises);
    hv_txn_jlist_t::remove(t);
    t->tx_flags |= HV_TXN_FOLDED;
    free(t->tx_logdata);
    t->tx_logdata = nullptr;
    return 0;
}

}  // namespace

int hv_journal_release(hv_journal_t *j, hv_txn_t *t, int deinit)
{
    ov_size freed, promises = 0;
    Released r;
    {
        ov::LockGuard tg(&j->joe_txlk);
        OV_ASSERT(!j->joe_txns.empty());
        freed = release_step(j, t, &promises);
        r = released_position(j);
    }
    int rc = 0;
    bool laid = false;
    if (freed != 0 && r.rid >= j->joe_hdr.hdr_itxid) {
        rc = hv_journal_add_done_promised(j, r.rid, r.orid, (ov_off)r.roff, promises != 0, &laid);
        if (rc != 0)
            OV_ERROR(rc,
                     "Error while adding DONE record to %s rid = %llu, orid = %llu, rid_off = %llu",
                     j->joe_name, (unsigned long long)r.rid, (unsigned long long)r.orid,
                     (unsigned long long)r.roff);
    }
    released_point(j, freed, deinit);
    settle(j, freed, promises, laid, 1);
    return rc;
}

int hv_journal_multi_release(hv_journal_t *j, hv_txnq_t *q, int deinit)
{
    ov_size freed = 0, promises = 0;
    ov_u32 n = 0;
    Released r;
    {
        ov::LockGuard tg(&j->joe_txlk);
        OV_ASSERT(!j->joe_txns.empty());
        while (hv_txn_t *t = hv_txnq_dequeue(q, 0)) {
            freed += release_step(j, t, &promises);
            n++;
        }
        r = released_position(j);
    }
    int rc = 0;
    bool laid = false;
    if (!deinit && freed != 0 && r.rid >= j->joe_hdr.hdr_itxid) {
        rc = hv_journal_add_done_promised(j, r.rid, r.orid, (ov_off)r.roff, promises != 0, &laid);
        if (rc != 0)
            OV_ERROR(rc,
                     "Error while adding DONE record to %s. rid = %llu orid = %llu rid_off = %llu.",
                     j->joe_name, (unsigned long long)r.rid, (unsigned long long)r.orid,
                     (unsigned long long)r.roff);
    }
    released_point(j, freed, deinit);
    settle(j, freed, promises, laid, n);
    return rc;
}

ov_u32 hv_journal_max_nudges(void)
{
    return std::max<ov_u32>(hv_clog_max_donelag.load() / 8, 1024);
}

int hv_journal_force_release(hv_journal_t *j, void *prlockp)
{
    if (j->joe_idx == HV_JOURNAL_ULOG)
        return 0;
    ov_u64 id, oid;
    cfs_id_t mvin{}, mvout{};
    bool has_in = false, has_out = false;
    int refresh;
    {
        ov::LockGuard tg(&j->joe_txlk);
        if (j->joe_txns.empty() || j->joe_nudge == nullptr)
            return 0;
        hv_txn_t *t = j->joe_txns.front();
        ov_u32 max_nudges = hv_journal_max_nudges();
        if (live_move(t->tx_mvin)) {
            mvin = t->tx_mvin->m_pfid;
            has_in = true;
        }
        if (live_move(t->tx_mvout)) {
            mvout = t->tx_mvout->m_pfid;
            has_out = true;
        }
        id = t->tx_id;
        oid = t->tx_oid;
        refresh = (t->tx_vcnt >= j->joe_maxvcnt || t->tx_ncnt >= max_nudges / 2 ||
                   hv_journal_is_almost_full(j, 1))
                      ? 1
                      : 0;
        t->tx_ncnt++;
    }
    int locked = 0, requeued = 0;
    int reason = j->joe_nudge(id, oid, has_in ? &mvin : nullptr, has_out ? &mvout : nullptr,
                              refresh, prlockp, &locked, &requeued);
    ov_size freed = 0, promises = 0;
    bool released = false;
    Released r;
    {
        ov::LockGuard tg(&j->joe_txlk);
        hv_txn_t *t = hv_journal_get_txn_byid(j, id);
        if (reason == 2 || t == nullptr || t->tx_mcount.load() != 0) {
            if (t != nullptr) {
                if (requeued)
                    t->tx_nrcnt++;
                if (reason == 1) {
                    if (t->tx_ncnt % 16 == 0)
                        OV_WARN("Nudge release transaction - id: %llu, oid: %llu, vcnt: %d, "
                                "ineffective, after %d retries",
                                (unsigned long long)t->tx_id, (unsigned long long)t->tx_oid,
                                (int)t->tx_vcnt, (int)t->tx_ncnt);
                    else
                        OV_DEBUG(2,
                                 "Nudge release transaction - id: %llu, oid: %llu, vcnt: %d, "
                                 "ineffective, after %d retries",
                                 (unsigned long long)t->tx_id, (unsigned long long)t->tx_oid,
                                 (int)t->tx_vcnt, (int)t->tx_ncnt);
                }
            }
        } else {
            OV_INFO("Nudge releasing transaction - id: %llu, oid: %llu, vid: %llu, ovid: %llu, "
                    "vcnt: %d, refresh: %d after %d retries",
                    (unsigned long long)t->tx_id, (unsigned long long)t->tx_oid,
                    (unsigned long long)t->tx_vid, (unsigned long long)t->tx_ovid, (int)t->tx_vcnt,
                    refresh, (int)t->tx_ncnt);
            freed = release_step(j, t, &promises);
            released = true;
            r = released_position(j);
        }
    }
    if (locked && j->joe_nudgedone != nullptr)
        j->joe_nudgedone(prlockp);
    int rc = 0;
    if (released) {
        bool laid = false;
        rc = hv_journal_add_done_promised(j, r.rid, r.orid, (ov_off)r.roff, promises != 0, &laid);
        if (rc != 0)
            OV_ERROR(rc,
                     "Error while adding DONE record to %s. yrid = %llu oyrid = %llu yroff = %llu.",
                     j->joe_name, (unsigned long long)r.rid, (unsigned long long)r.orid,
                     (unsigned long long)r.roff);
        settle(j, freed, promises, laid, 1);
    }
    return rc;
}

// ---- the DONE record ----

int hv_journal_add_done(hv_journal_t *j, ov_u64 doneid, ov_u64 odoneid, ov_off doneid_off)
{
    bool laid = false;
    return hv_journal_add_done_promised(j, doneid, odoneid, doneid_off, false, &laid);
}

int hv_journal_add_done_promised(hv_journal_t *j, ov_u64 doneid, ov_u64 odoneid, ov_off doneid_off,
                                 bool promised, bool *laid)
{
    *laid = false;
    ov::ReadGuard sg(&j->joe_statelk);
    if (int rc = hv_journal_get_metabuf(j))
        return rc;
    {
        // A later release happened meanwhile and writes its own DONE.
        ov::LockGuard tg(&j->joe_txlk);
        if (doneid < j->joe_yrid) {
            tg.unlock();
            ov_unlock(&j->joe_curlk);
            return 0;
        }
    }
    if (hv_journal_claim_meta(j, nullptr, promised) != 0) {
        // Only a DONE record no release promised finds no room. Left out, it
        // is covered by the next one; until then a start-up replays a little
        // more, but nothing still needed is written over.
        hv_journal_log_noroom(j, 1);
        OV_WARN("%s DONE record of %llu left out; a later one covers it", j->joe_name,
                (unsigned long long)doneid);
        ov_unlock(&j->joe_curlk);
        return 0;
    }
    *laid = true;
    hv_log_dhdr_t d{};
    d.d_cmn.cmn_typ = HV_LOG_DONE;
    d.d_cmn.cmn_recver = HV_LOG_DONE_VERSION;
    ov_timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    d.d_cmn.cmn_oi.oi_time.tv_sec = now.tv_sec;
    d.d_cmn.cmn_oi.oi_time.tv_nsec = now.tv_nsec;
    d.d_txid = doneid;
    d.d_otxid = odoneid;
    d.d_off = hv_journal_loff2poff((ov_u64)doneid_off, j->joe_hdr.hdr_len, (ov_u64)j->joe_dstart);
    d.d_loff = (ov_u64)doneid_off;
    (void)hv_journal_lay_meta(j, &d, (ov_u32)sizeof(d), false);
    j->joe_curjb->jb_donecnt++;
    j->joe_doneleft.fetch_sub(1);
    ov_unlock(&j->joe_curlk);
    return 0;
}

// ---- the DONE lag ----

ov_u64 hv_journal_do_get_donelag(hv_journal_t *j)
    NO_THREAD_SAFETY_ANALYSIS  // the fold queues belong to the list under joe_txlk
{
    ov_u64 lag = 0;
    ov_u64 c = j->joe_oycid;
    for (hv_txn_t &t : j->joe_txns) {
        if (t.tx_oid <= c && t.tx_ovid <= c) {
            lag += t.tx_vcnt;
            continue;
        }
        if (t.tx_oid <= c)
            lag++;
        for (hv_txn_t &f : t.tx_vainq->txq_head) {
            if (f.tx_oid > c)
                break;
            lag++;
        }
        break;
    }
    return lag;
}

ov_u64 hv_journal_get_donelag(hv_journal_t *j)
{
    if (j->joe_idx == HV_JOURNAL_ULOG)
        return 0;
    ov::LockGuard tg(&j->joe_txlk);
    return hv_journal_do_get_donelag(j);
}

// ---- buffer cleanup ----

void hv_jbuf_update_metarecs(hv_jbuf_t *jb, ov_u32 start, ov_u32 numsect, ov_u64 previd)
{
    hv_journal_t *j = jb->jb_joe;
    ov_size S = j->joe_iosz;
    for (ov_u32 i = 0; i < numsect; i++) {
        const ov_u8 *sec = jb->jb_data + (ov_size)(start + i) * S;
        hv_jrechdr_t h;
        memcpy(&h, sec, sizeof(h));
        OV_ASSERT(h.rhdr_magic == j->joe_hdr.hdr_rmagic);
        OV_ASSERT(h.rhdr_txid == previd + 1);
        hv_log_cmnhdr_v1_t cmn;
        memcpy(&cmn, sec + HV_JRECHDR_SIZE, sizeof(cmn));
        if (cmn.cmn_typ == HV_LOG_DONE) {
            hv_log_dhdr_t d;
            memcpy(&d, sec + HV_JRECHDR_SIZE, sizeof(d));
            ov_u64 txid;
            ov_off off;
            {
                ov::LockGuard cg(&j->joe_curlk);
                txid = j->joe_txid;
                off = j->joe_off;
            }
            ov::LockGuard tg(&j->joe_txlk);
            OV_ASSERT(j->joe_yrid >= d.d_txid);
            OV_ASSERT(j->joe_oyrid >= d.d_otxid);
            OV_ASSERT(txid > d.d_txid);
            OV_ASSERT(j->joe_ydid >= d.d_txid);
            OV_ASSERT((ov_u64)off > d.d_loff);
            OV_ASSERT(j->joe_dyrid <= d.d_txid);
            OV_ASSERT(j->joe_odyrid <= d.d_otxid);
            j->joe_dyrid = d.d_txid;
            j->joe_odyrid = d.d_otxid;
            // Durable, with everything before it: a start-up now begins at the
            // record it names, and the sectors before that are free.
            if ((ov_off)d.d_loff > j->joe_ptail) {
                ov_size passed = ((ov_size)d.d_loff - (ov_size)j->joe_ptail) >> j->joe_ioshift;
                OV_ASSERT(j->joe_pused >= passed);
                j->joe_pused -= passed;
                j->joe_ptail = (ov_off)d.d_loff;
            }
        }
        previd = h.rhdr_txid;
    }
}

void hv_jbuf_cleanup_buf(hv_jbuf_t *jb, ov_u64 *prev_txidp, hv_txnq_t *tempq)
{
    hv_journal_t *j = jb->jb_joe;
    ov_size S = j->joe_iosz;
    ov_u32 nsect = (ov_u32)(jb->jb_len / S);
    ov_u64 prev = *prev_txidp;
    ov_u32 pos = 0;
    hv_txn_jblist_t done;
    while (hv_txn_t *t = jb->jb_txns.front()) {
        if (t->tx_id > prev + 1) {
            ov_u32 n = (ov_u32)(t->tx_id - prev - 1);
            hv_jbuf_update_metarecs(jb, pos, n, prev);
            pos += n;
            prev = t->tx_id - 1;
        }
        OV_ASSERT(t->tx_id == prev + 1 && t->tx_ssect == pos);
        jb->jb_txns.pop_front();
        done.push_back(t);
        // The record's own sector count: a fold may since have grown tx_nsect.
        hv_jrechdr_t h;
        memcpy(&h, jb->jb_data + (ov_size)pos * S, sizeof(h));
        pos += (ov_u32)h.rhdr_lseq + 1;
        prev = t->tx_id;
    }
    if (pos < nsect) {
        hv_jbuf_update_metarecs(jb, pos, nsect - pos, prev);
        prev += nsect - pos;
    }
    if (!done.empty()) {
        // Flags change under joe_txlk: the callers still hold the transactions.
        ov::LockGuard tg(&j->joe_txlk);
        for (hv_txn_t &t : done)
            t.tx_flags |= HV_TXN_LOGDONE;
    }
    while (hv_txn_t *t = done.pop_front())
        hv_txnq_enqueue(tempq, t, 0);
    j->joe_doneleft.fetch_add(jb->jb_donecnt);
    jb->jb_donecnt = 0;
    jb->jb_joe = nullptr;
    *prev_txidp = prev;
}

ov_u32 hv_jbuf_force_cleanup(hv_journal_t *j)
{
    ov_tpool_t *cp = hvj_gjctx->jc_cpool[j->joe_idx];
    OV_ASSERT(cp != nullptr && ov_tpool_workers(cp) <= 1);
    ov_u32 n;
    {
        ov::LockGuard ag(&j->joe_actlk);
        n = j->joe_actcnt;
    }
    if (n != 0) {
        ov_tpool_lock(cp);
        ov_tpool_wake_locked(cp);
        ov_tpool_unlock(cp);
    }
    return n;
}

namespace {

// Under the pool's lock: true when the worker is to end.
bool told_to_stop(ov_tpool_t *cp, const char *name) REQUIRES(cp)
{
    if (ov_tpool_flags_locked(cp) & kStopBits) {
        OV_INFO("%s: Exiting jbuf cleanup", name);
        return true;
    }
    return false;
}

void disable(hv_journal_t *j, ov_u32 err)
{
    {
        ov::WriteGuard wg(&j->joe_statelk);
        j->joe_state = HV_JSTATE_DISABLED;
    }
    OV_ERROR((int)err, "Disabled the journal %s", j->joe_name);
    // Flushes waiting for ids that will never be durable learn it now.
    ov::LockGuard tg(&j->joe_txlk);
    j->joe_disabled = true;
    ov_cv_broadcast(&j->joe_txcv);
}

}  // namespace

void hv_jbuf_cleanup_list(void *args, void * /*stats*/, void * /*tppriv*/)
{
    hv_journal_t *j = static_cast<hv_journal_t *>(args);
    hv_jctx_t *jc = hvj_gjctx;
    ov_tpool_t *cp = jc->jc_cpool[j->joe_idx];
    OV_ASSERT(ov_tpool_workers(cp) == 1);
    char pname[32];
    snprintf(pname, sizeof(pname), "%s_%s", "JCLEANUP", j->joe_name);
    ov_u64 prev;
    {
        ov::LockGuard tg(&j->joe_txlk);
        prev = j->joe_ydid != 0 ? j->joe_ydid : j->joe_hdr.hdr_itxid - 1;
    }
    hv_txnq_t tempq;
    hv_txnq_init_queue(&tempq, "JBCLEANUPQ");
    for (;;) {
        ov_u64 gen = j->joe_iogen.load();
        ov_tpool_lock(cp);
        if (told_to_stop(cp, pname)) {
            ov_tpool_unlock(cp);
            break;
        }
        if (ov_tpool_flags_locked(cp) & OV_TP_PAUSED) {
            OV_INFO("%s: Pausing jbuf cleanup", pname);
            ov_timespec d = deadline_in(j->joe_cltime);
            ov_tpool_wait_locked(cp, &d);
            ov_tpool_unlock(cp);
            continue;
        }
        ov_tpool_unlock(cp);

        hv_jbuf_list_t fin;
        ov_u32 remain = 0;
        bool failed = false;
        ov_u32 ferr = 0;
        {
            ov::LockGuard ag(&j->joe_actlk);
            ov_off off = j->joe_cleanoff;
            ov_u32 n = 0;
            while (hv_jbuf_t *jb = j->joe_actjbq.front()) {
                if (jb->jb_off != off)
                    break;
                if (!(jb->jb_flags & HV_JB_WRITTEN)) {
                    if (jb->jb_flags & HV_JB_FAILED) {
                        failed = true;
                        ferr = jb->jb_err;
                    }
                    break;
                }
                hv_jbuf_list_t::remove(jb);
                fin.push_back(jb);
                off += (ov_off)jb->jb_len;
                n++;
            }
            j->joe_cleanoff = off;
            j->joe_actcnt -= n;
            remain = j->joe_actcnt;
        }
        // The buffers before a failed one are on disk: they are completed
        // like any others before the journal is disabled.
        bool any = !fin.empty();
        while (hv_jbuf_t *jb = fin.pop_front()) {
            jb->jb_flags &= ~HV_JB_ACTIVE;
            hv_jbuf_cleanup_buf(jb, &prev, &tempq);
            ov::LockGuard fg(&jc->jc_fjblk);
            jc->jc_fjbq.push_back(jb);
            jc->jc_fjbcnt++;
        }
        if (any) {
            ov::LockGuard tg(&j->joe_txlk);
            j->joe_ydid = prev;
            ov_cv_broadcast(&j->joe_txcv);
        }
        bool have;
        {
            ov::LockGuard qg(&tempq.txq_lk);
            have = tempq.txq_cnt != 0;
        }
        if (have) {
            ov::ReadGuard sg(&j->joe_statelk);
            int inactive = hv_journal_state_locked(j) == HV_JSTATE_INACTIVE ? 1 : 0;
            if (j->joe_logdone != nullptr)
                j->joe_logdone(j, &tempq, inactive);
            else  // a journal without a completion callback keeps no queue
                while (hv_txnq_dequeue(&tempq, 0) != nullptr) {
                }
            ov::LockGuard qg(&tempq.txq_lk);
            OV_ASSERT(tempq.txq_cnt == 0);
        }
        if (failed) {
            disable(j, ferr);
            break;
        }
        if (any && remain != 0)
            continue;
        ov_tpool_lock(cp);
        if (told_to_stop(cp, pname)) {
            ov_tpool_unlock(cp);
            break;
        }
        // A buffer marked since this scan began bumped joe_iogen under the
        // pool's lock: look again instead of sleeping through it.
        if (j->joe_iogen.load() == gen) {
            ov_timespec d = deadline_in(j->joe_cltime);
            ov_tpool_wait_locked(cp, &d);
        }
        ov_tpool_unlock(cp);
    }
    hv_txnq_deinit_queue(&tempq, 0);
}
