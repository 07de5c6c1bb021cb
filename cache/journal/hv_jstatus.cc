// Flushes, the read-only queries and status of a journal, the statistics line
// with its alert, and the shut-down of the journaling system.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "hv_alerts.h"
#include "hv_ctx.h"
#include "hv_jwrite.h"
#include "hv_logrt.h"
#include "hv_tunables.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

ov_u32 read_state(hv_journal_t *j)
{
    ov::ReadGuard sg(&j->joe_statelk);
    return hv_journal_state_locked(j);
}

constexpr int kFlushWaitSecs = 2;
constexpr int kDrainSleepSecs = 5;

ov_timespec drain_deadline()
{
    ov_timespec d{};
    clock_gettime(CLOCK_REALTIME, &d);
    d.tv_sec += kDrainSleepSecs;
    return d;
}

// What the statistics call keeps between calls.
struct StatsMemory {
    ov_u64 oyrid = 0;
    ov_u64 oycid = 0;
    ov_u64 last_alert_secs = 0;
    bool alerted = false;
};
StatsMemory stats_memory;

enum class Sent { Yes, Nothing, Busy };

// Sends the current buffer to I/O when it holds data. With `wait_busy`, a
// buffer is not sent while another write is in flight (Busy): the flush
// waits for that write and sends what gathered meanwhile in one go.
Sent schedule_current(hv_journal_t *j, int sync, bool wait_busy,
                      ov_u64 *yjidp) NO_THREAD_SAFETY_ANALYSIS
{
    ov_lock(&j->joe_curlk);
    *yjidp = j->joe_yjid;
    if (j->joe_curjb != nullptr && j->joe_curjb->jb_len != 0) {
        if (wait_busy) {
            ov::LockGuard ag(&j->joe_actlk);  // a leaf under joe_curlk
            if (j->joe_actcnt != 0) {
                ag.unlock();
                ov_unlock(&j->joe_curlk);
                return Sent::Busy;
            }
        }
        hv_jbuf_schedule_io(j, sync);  // releases joe_curlk
        return Sent::Yes;
    }
    ov_unlock(&j->joe_curlk);
    return Sent::Nothing;
}

// Group commit: while an older buffer is being written, the records of other
// committers gather in the current one; a synchronous flush that waits for
// that write before sending the current buffer lets one write and one sync
// carry all of them instead of one each. 0 when `target` became durable
// meanwhile, EIO when the journal was disabled, EAGAIN to go on (no write in
// flight any more), ETIMEDOUT when the wait's deadline passed.
int await_inflight(hv_journal_t *j, ov_u64 target)
{
    ov::LockGuard tg(&j->joe_txlk);
    for (;;) {
        if (j->joe_ydid >= target)
            return 0;
        if (j->joe_disabled)
            return EIO;
        {
            ov::LockGuard ag(&j->joe_actlk);  // a leaf under joe_txlk
            if (j->joe_actcnt == 0)
                return EAGAIN;
        }
        // The cleanup worker broadcasts once it has taken in a written buffer.
        ov_timespec d{};
        clock_gettime(CLOCK_REALTIME, &d);
        d.tv_sec += kFlushWaitSecs;
        d.tv_nsec = 0;
        if (ov_cv_timedwait(&j->joe_txcv, &j->joe_txlk, &d) == ETIMEDOUT)
            return ETIMEDOUT;
    }
}

ov_u64 youngest_journaled(hv_journal_t *j)
{
    ov::LockGuard cg(&j->joe_curlk);
    return j->joe_yjid;
}

}  // namespace

// ---- flush ----

int hv_journal_flush(hv_journal_t *j, ov_u64 txid, int sync, int *idlep)
{
    {
        ov::LockGuard cg(&j->joe_curlk);
        ov::LockGuard tg(&j->joe_txlk);
        if (txid != 0 && txid < j->joe_ydid)
            return 0;
        if (j->joe_ydid == j->joe_yjid) {
            if (idlep != nullptr)
                *idlep = 1;
            return 0;
        }
    }
    if (read_state(j) != HV_JSTATE_RUNNING)
        return EIO;
    bool scheduled = false;
    for (;;) {
        bool wait_busy = false;
        if (sync) {
            int arc = await_inflight(j, txid != 0 ? txid : youngest_journaled(j));
            if (arc != EAGAIN && arc != ETIMEDOUT)
                return arc;
            // After a deadline the buffer goes out whatever is in flight.
            wait_busy = arc == EAGAIN;
        }
        ov_u64 yjid = 0;
        Sent sent = schedule_current(j, sync, wait_busy, &yjid);
        if (sent == Sent::Busy)
            continue;
        scheduled |= sent == Sent::Yes;
        if (sync && !scheduled)
            hv_jbuf_force_cleanup(j);
        if (!sync)
            return 0;
        // With no id given, the youngest record at the time the buffer was
        // sent is waited for: it was in that buffer or an earlier one.
        ov_u64 target = txid != 0 ? txid : yjid;
        for (;;) {
            int wrc;
            {
                ov::LockGuard tg(&j->joe_txlk);
                if (j->joe_ydid >= target)
                    return 0;
                if (j->joe_disabled)
                    return EIO;
                ov_timespec d{};
                clock_gettime(CLOCK_REALTIME, &d);
                d.tv_sec += kFlushWaitSecs;
                d.tv_nsec = 0;
                wrc = ov_cv_timedwait(&j->joe_txcv, &j->joe_txlk, &d);
            }
            if (read_state(j) != HV_JSTATE_RUNNING)
                return EIO;
            if (wrc == ETIMEDOUT)
                break;
        }
        hv_jbuf_force_cleanup(j);
    }
}

// ---- queries ----

ov_u64 hv_journal_get_oyrid(hv_journal_t *j)
{
    ov::LockGuard tg(&j->joe_txlk);
    return j->joe_oyrid;
}

ov_u64 hv_journal_get_odyrid(hv_journal_t *j)
{
    ov::LockGuard tg(&j->joe_txlk);
    return j->joe_odyrid;
}

ov_u64 hv_journal_get_oycid(hv_journal_t *j)
{
    ov::LockGuard tg(&j->joe_txlk);
    return j->joe_oycid;
}

ov_u64 hv_journal_get_yutxoid(hv_journal_t *j)
{
    // Written with the record under joe_curlk.
    ov::LockGuard cg(&j->joe_curlk);
    return j->joe_yutxoid;
}

ov_size hv_journal_get_maxleft(hv_journal_t *j)
{
    ov::LockGuard tg(&j->joe_txlk);
    return j->joe_maxleft;
}

ov_size hv_journal_get_left(hv_journal_t *j)
{
    ov::LockGuard tg(&j->joe_txlk);
    return j->joe_left;
}

ov_size hv_journal_get_len(hv_journal_t *j) { return j->joe_hdr.hdr_len; }

void hv_journal_get_ytxids(hv_journal_t *j, ov_u64 *yjid, ov_u64 *txid)
{
    // Asked with no journal during the start-up replay, before the journals
    // start: the user log will start after the id the replay found.
    if (j == nullptr) {
        const hv_jrctx_t *r = hv_gctx != nullptr ? hv_gctx->hvt_rctxp : nullptr;
        if (r == nullptr)
            return;
        ov_u64 a = hv_jreplay_ulog_lastid(r);
        if (yjid != nullptr)
            *yjid = a;
        if (txid != nullptr)
            *txid = a + 1;
        return;
    }
    ov::LockGuard cg(&j->joe_curlk);
    if (yjid != nullptr)
        *yjid = j->joe_yjid;
    if (txid != nullptr)
        *txid = j->joe_txid;
}

void hv_journal_get_txn_drive_id(hv_journal_t *j, ov_u64 txid, cfs_id_t *drive_id)
{
    ov::LockGuard tg(&j->joe_txlk);
    hv_txn_t *t = hv_journal_get_txn_byid(j, txid);
    if (t == nullptr || t->tx_logdata == nullptr || t->tx_loglen < 64)
        return;
    memcpy(drive_id, t->tx_logdata + 48, sizeof(*drive_id));
}

bool hv_journal_is_disabled(hv_journal_t *j)
{
    ov::ReadGuard g(&j->joe_statelk);
    return hv_journal_state_locked(j) == HV_JSTATE_DISABLED;
}

int hv_journal_is_almost_full(hv_journal_t *j, int locked) NO_THREAD_SAFETY_ANALYSIS
{
    if (j->joe_idx == HV_JOURNAL_ULOG)
        return 0;
    if (!locked)
        ov_lock(&j->joe_txlk);
    int full;
    if (j->joe_maxleft == 0)
        full = 1;
    else
        full = hv_journal_usable(j) * 100 / j->joe_maxleft < 25 ? 1 : 0;
    if (!locked)
        ov_unlock(&j->joe_txlk);
    return full;
}

void hv_journal_get_status(hv_journal_t *j, hv_jstatus_t *st)
{
    *st = hv_jstatus_t{};
    ov_u32 state = read_state(j);
    ov_off cleanoff;
    {
        ov::LockGuard ag(&j->joe_actlk);
        cleanoff = j->joe_cleanoff;
    }
    ov::LockGuard cg(&j->joe_curlk);
    ov::LockGuard tg(&j->joe_txlk);
    snprintf(st->js_name, sizeof(st->js_name), "%.10s", j->joe_name);
    st->js_gen = j->joe_hdr.hdr_gen;
    st->js_state = state;
    st->js_refcnt = j->joe_refcnt.load();
    st->js_txid = j->joe_txid;
    st->js_yutxid = j->joe_yutxid;
    st->js_yutxoid = j->joe_yutxoid;
    st->js_startid = j->joe_hdr.hdr_itxid;
    st->js_ydid = j->joe_ydid;
    st->js_yjid = j->joe_yjid;
    st->js_yrid = j->joe_yrid;
    st->js_oyrid = j->joe_oyrid;
    st->js_dyrid = j->joe_dyrid;
    st->js_odyrid = j->joe_odyrid;
    st->js_oycid = j->joe_oycid;
    st->js_ycid = j->joe_ycid;
    st->js_yroff = j->joe_yroff;
    st->js_replay_yrid = j->joe_replay_yrid;
    st->js_replay_oyrid = j->joe_replay_oyrid;
    st->js_off = j->joe_off;
    st->js_cleanoff = cleanoff;
    st->js_dstart = j->joe_dstart;
    st->js_len = j->joe_hdr.hdr_len;
    st->js_uleft = hv_journal_usable(j);
    st->js_dleft = j->joe_doneleft.load();
}

hv_jconfig_t *hv_journal_getconfig(hv_journal_t *j)
{
    if (j == nullptr)
        return nullptr;
    hv_jconfig_t *c = new (std::nothrow) hv_jconfig_t();
    if (c == nullptr)
        return nullptr;
    c->jconf_datalen = j->joe_hdr.hdr_len - (ov_size)j->joe_dstart;
    c->jconf_dstart = j->joe_dstart;
    c->jconf_sectsz = j->joe_iosz;
    c->jconf_sectmask = j->joe_iomask;
    c->jconf_fd = ov_dup(j->joe_fd);
    return c;
}

// ---- statistics ----

void hv_journal_reset_stats_memory(void) { stats_memory = StatsMemory{}; }

void hv_journal_print_stats(hv_journal_t *j)
{
    ov_timespec now{};
    ov_clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    ov_u64 oyrid, oycid;
    {
        ov::LockGuard cg(&j->joe_curlk);
        ov::LockGuard tg(&j->joe_txlk);
        ov_off cleanoff;
        {
            ov::LockGuard ag(&j->joe_actlk);
            cleanoff = j->joe_cleanoff;
        }
        OV_INFO("HOVREL Journal %s Stats: gen %u, startid %llu, txid %llu, yutxid %llu, yutxoid "
                "%llu, ydid %llu, yjid %llu, yrid %llu, oyrid %llu, dyrid %llu, odyrid %llu, yroff "
                "0x%llx, ycid %llu, oycid %llu, cleanoff 0x%llx, off 0x%llx, dstart 0x%llx, "
                "left(sect) %jd, doneleft(sect) %jd, refcnt %llu",
                j->joe_name, (unsigned)j->joe_hdr.hdr_gen, (unsigned long long)j->joe_hdr.hdr_itxid,
                (unsigned long long)j->joe_txid, (unsigned long long)j->joe_yutxid,
                (unsigned long long)j->joe_yutxoid, (unsigned long long)j->joe_ydid,
                (unsigned long long)j->joe_yjid, (unsigned long long)j->joe_yrid,
                (unsigned long long)j->joe_oyrid, (unsigned long long)j->joe_dyrid,
                (unsigned long long)j->joe_odyrid, (unsigned long long)j->joe_yroff,
                (unsigned long long)j->joe_ycid, (unsigned long long)j->joe_oycid,
                (unsigned long long)cleanoff, (unsigned long long)j->joe_off,
                (unsigned long long)j->joe_dstart, (intmax_t)hv_journal_usable(j),
                (intmax_t)j->joe_doneleft.load(), (unsigned long long)j->joe_refcnt.load());
        oyrid = j->joe_oyrid;
        oycid = j->joe_oycid;
    }
    if (j->joe_idx != HV_JOURNAL_CLOG)
        return;
    StatsMemory &m = stats_memory;
    ov_u64 secs = (ov_u64)now.tv_sec;
    bool quiet = m.alerted && secs - m.last_alert_secs <= hv_alert_suppress_time;
    if (oyrid != oycid && m.oyrid != 0 && m.oycid != 0 && oyrid < oycid && oyrid == m.oyrid &&
        m.oyrid < m.oycid && !quiet) {
        ov_alert_t alert{"UNRELEASED_TX", 2, true};
        OV_ALERT(&alert, "%s transactions are not getting released: oyrid %llu, oycid %llu",
                 j->joe_name, (unsigned long long)oyrid, (unsigned long long)oycid);
        hv_post_alerts("UNRELEASED_TX", 0, "ALERT", __LINE__, __FILE_NAME__,
                       "%s transactions are not getting released: oyrid %llu, oycid %llu",
                       j->joe_name, (unsigned long long)oyrid, (unsigned long long)oycid);
        m.last_alert_secs = secs;
        m.alerted = true;
    }
    m.oyrid = oyrid;
    m.oycid = oycid;
}

// ---- shut-down ----

void hv_journal_deinit_curjb(hv_journal_t *j) NO_THREAD_SAFETY_ANALYSIS
{
    ov_lock(&j->joe_curlk);
    hv_jbuf_t *jb = j->joe_curjb;
    if (jb != nullptr && jb->jb_len != 0) {
        hv_jbuf_schedule_io(j, 1);  // releases joe_curlk
        if (read_state(j) == HV_JSTATE_DISABLED)
            OV_ERROR(EIO, "Failed to flush transaction to disk.");
        return;
    }
    if (jb != nullptr) {
        j->joe_curjb = nullptr;
        jb->jb_joe = nullptr;
        hv_jbuf_deinit(jb);
    }
    ov_unlock(&j->joe_curlk);
}

void hv_journal_do_drain(hv_journal_t *j)
{
    if (read_state(j) > HV_JSTATE_INIT) {
        hv_journal_deinit_curjb(j);
        // The cleanup worker, still running, recycles the buffers in flight
        // and broadcasts joe_txcv when it has; the callers release what they
        // still hold, and the last release broadcasts it too. Both are
        // tested under joe_txlk, so no wake-up is missed and the 5-second
        // wait is only a backstop.
        // A journal disabled by that write (or one in flight) keeps its
        // buffers and transactions for ever: its worker has ended. The
        // shut-down then leaves it in place instead of waiting without end.
        while (read_state(j) != HV_JSTATE_DISABLED && hv_jbuf_force_cleanup(j) != 0) {
            ov::LockGuard tg(&j->joe_txlk);
            bool active;
            {
                ov::LockGuard ag(&j->joe_actlk);
                active = j->joe_actcnt != 0;
            }
            if (active) {
                ov_timespec d = drain_deadline();
                ov_cv_timedwait(&j->joe_txcv, &j->joe_txlk, &d);
            }
        }
        ov::LockGuard tg(&j->joe_txlk);
        // A release counts its reservation only once it has finished with
        // the journal, so the list may already be empty while the count is
        // not: it is not asserted here.
        while (j->joe_refcnt.load() != 0 && !j->joe_disabled) {
            ov_timespec d = drain_deadline();
            ov_cv_timedwait(&j->joe_txcv, &j->joe_txlk, &d);
        }
        if (j->joe_disabled)
            return;
    }
    ov::LockGuard cg(&j->joe_curlk);
    OV_ASSERT(j->joe_curjb == nullptr);
    {
        ov::LockGuard ag(&j->joe_actlk);
        OV_ASSERT(j->joe_actjbq.empty());
    }
    ov::LockGuard tg(&j->joe_txlk);
    OV_ASSERT(j->joe_txns.empty());
}

int hv_journal_multi_deinit(hv_jctx_t *jc)
{
    int freed = 0;
    bool disabled = false;
    hv_journal_t *j = jc->jc_joeq.front();
    while (j != nullptr) {
        hv_journal_t *next = jc->jc_joeq.next(j);
        {
            ov::WriteGuard wg(&j->joe_statelk);
            if (j->joe_state == HV_JSTATE_DISABLED) {
                disabled = true;
                j = next;
                continue;
            }
            j->joe_state = HV_JSTATE_INACTIVE;
        }
        hv_journal_list_t::remove(j);
        jc->jc_joecnt--;
        hv_journal_do_drain(j);
        if (read_state(j) == HV_JSTATE_DISABLED) {
            // Its last buffer failed while draining: left like any other
            // disabled journal.
            jc->jc_joeq.push_back(j);
            jc->jc_joecnt++;
            disabled = true;
            j = next;
            continue;
        }
        ov_u32 idx = j->joe_idx;
        ov_destroy_tpool(jc->jc_cpool[idx], OV_TP_STOP);
        jc->jc_cpool[idx] = nullptr;
        hv_journal_do_deinit(j);
        freed++;
        j = next;
    }
    return disabled ? -1 : freed;
}

void hv_jbuf_multi_deinit(hv_jctx_t *jc)
{
    while (hv_jbuf_t *jb = jc->jc_fjbq.pop_front()) {
        jc->jc_fjbcnt--;
        hv_jbuf_deinit(jb);
    }
}

void hv_jctx_deinit(void) NO_THREAD_SAFETY_ANALYSIS
{
    hv_jctx_t *jc = hvj_gjctx;
    if (jc == nullptr)
        return;
    ov_lock(&jc->jc_joelk);
    if (!jc->jc_joeq.empty())
        hv_journal_multi_deinit(jc);
    ov_unlock(&jc->jc_joelk);
    ov_deinit_lock(&jc->jc_joelk);
    ov_lock(&jc->jc_fjblk);
    if (!jc->jc_fjbq.empty())
        hv_jbuf_multi_deinit(jc);
    ov_unlock(&jc->jc_fjblk);
    ov_deinit_lock(&jc->jc_fjblk);
    ov_destroy_tpool(jc->jc_iopool, OV_TP_STOP);
    jc->jc_iopool = nullptr;
    hv_jio_tpool = nullptr;
    for (ov_tpool_t *&p : jc->jc_cpool) {
        if (p != nullptr) {
            ov_tpool_resume(p);
            ov_destroy_tpool(p, OV_TP_STOP);
        }
        p = nullptr;
    }
    hvj_gjctx = nullptr;
    delete jc;
}

void hv_journaling_system_deinit(void)
{
    hv_ctx_t *c = hv_gctx;
    if (c != nullptr) {
        for (hv_journal_t *j : c->hvt_logs)
            if (j != nullptr && read_state(j) == HV_JSTATE_DISABLED)
                return;
    }
    if (hvj_gjctx == nullptr)
        return;
    hv_jctx_deinit();
    if (c != nullptr)
        c->hvt_logs[0] = c->hvt_logs[1] = nullptr;
}

// The calls the metadata cache makes on the journals (hv_mjournal.h).
const hv_mjournal_ops_t hv_journal_mjournal_ops = {
    hv_journal_get_ytxids,  hv_journal_get_oyrid, hv_journal_get_odyrid, hv_journal_is_almost_full,
    hv_journal_is_disabled, hv_ulog_idflush,      hv_clog_idflush,       hv_display_journal_stats,
};
