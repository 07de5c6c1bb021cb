// The superblock's bit clock: 8192 slots of 300 seconds from an anchor, a set
// bit meaning the engine was up during that slot; and the two fallback marks
// the recovery program keeps in the header.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "hv_ctx.h"
#include "hv_pools.h"
#include "hv_super_api.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

// The stored times come from disk and may be anything; a span beyond what a
// signed count of seconds holds is clamped to its end, which reads as "the
// window is full" or "before the anchor" as the true span would.
ov_s64 span_of(const hv_sbchdr_t *h)
{
    ov_s64 span;
    if (__builtin_sub_overflow(h->sbch_mtime.tv_sec, h->sbch_batime.tv_sec, &span))
        return h->sbch_mtime.tv_sec > h->sbch_batime.tv_sec ? INT64_MAX : INT64_MIN;
    return span;
}

}  // namespace

void hv_sb_slide_bitclock(hv_sbchdr_t *h)
{
    ov_s64 span = span_of(h);
    if (span < HV_SB_CLOCK_WINDOW)
        return;
    // Each step drops the oldest byte (eight slots) and moves the anchor by
    // exactly their duration, so kept bits keep their slots.
    ov_s64 steps = (span - HV_SB_CLOCK_WINDOW) / HV_SB_BYTE_SECS + 1;
    if (steps >= HV_SB_CLOCK_BYTES) {
        memset(h->sbch_bitclock, 0, HV_SB_CLOCK_BYTES);
    } else {
        memmove(h->sbch_bitclock, h->sbch_bitclock + steps, HV_SB_CLOCK_BYTES - steps);
        memset(h->sbch_bitclock + HV_SB_CLOCK_BYTES - steps, 0, steps);
    }
    h->sbch_batime.tv_sec += steps * HV_SB_BYTE_SECS;
}

void hv_sb_mark_bitclock(hv_sbchdr_t *h)
{
    ov_s64 span = span_of(h);
    if (span >= HV_SB_CLOCK_WINDOW) {
        hv_sb_slide_bitclock(h);
        h->sbch_bitclock[HV_SB_CLOCK_BYTES - 1] |= 1;
        return;
    }
    // A wall clock set back before the anchor marks nothing: a slot outside
    // the clock does not exist.
    if (span < 0)
        return;
    ov_s64 slot = span / HV_SB_SLOT_SECS;
    h->sbch_bitclock[slot / 8] |= (ov_u8)(1u << (slot % 8));
}

ov_u64 hv_sb_do_get_cascaded_downtime(const hv_sbchdr_t *h, int *slidep)
{
    ov_s64 span = span_of(h);
    if (span >= HV_SB_CLOCK_WINDOW) {
        if (slidep)
            *slidep = 1;
        return (ov_u64)HV_SB_CLOCK_WINDOW;
    }
    if (slidep)
        *slidep = 0;
    if (span < 0)
        return 0;
    ov_u64 down = 0;
    for (ov_s64 s = 0; s <= span / HV_SB_SLOT_SECS; s++)
        if (!(h->sbch_bitclock[s / 8] & (1u << (s % 8))))
            down += HV_SB_SLOT_SECS;
    return down;
}

ov_u64 hv_getsb_downtime(const hv_sbchdr_t *h)
{
    return hv_sb_do_get_cascaded_downtime(h, nullptr);
}

ov_u64 hv_sb_get_cascaded_downtime(hv_sbctx_t *sbctx, int *errp)
    NO_THREAD_SAFETY_ANALYSIS  // trades the shared hold for an exclusive try-lock mid-loop
{
    alignas(8) ov_u8 page[HV_SB_PAGESZ];
    ov_rwlock_t *lk = &sbctx->sbc_artlk[HV_SB_HEADER];
    ov_u64 result = ~0ULL;
    int err = 0;
    for (;;) {
        ov_rwlock_shared(lk);
        if ((err = hv_sb_read_page(sbctx, HV_SB_HEADER, page)) != 0) {
            OV_ERROR(err, "pread() failed on super-block header while calculating cascaded "
                          "downtime");
            break;
        }
        int slide = 0;
        result = hv_sb_do_get_cascaded_downtime((hv_sbchdr_t *)page, &slide);
        if (!slide)
            break;
        ov_rwunlock(lk);
        if (ov_rwlock_tryexcl(lk) != 0) {
            OV_DEBUG(1, "EX trylock failed on header while trying to slide bitclock");
            continue;
        }
        if ((err = hv_sb_read_page(sbctx, HV_SB_HEADER, page)) != 0) {
            OV_ERROR(err, "pread() failed on super-block header while calculating cascaded "
                          "downtime");
            break;
        }
        auto *h = (hv_sbchdr_t *)page;
        ov_timespec now;
        ov_clock_gettime(CLOCK_REALTIME, &now);
        h->sbch_mtime = {now.tv_sec, now.tv_nsec};
        hv_sb_slide_bitclock(h);
        h->sbch_bitclock[HV_SB_CLOCK_BYTES - 1] |= 1;
        if ((err = hv_sb_write_page(sbctx, HV_SB_HEADER, page)) != 0) {
            OV_ERROR(err, "pwrite() failed on super-block header while sliding bitclock");
        }
        break;
    }
    ov_rwunlock(lk);
    if (errp)
        *errp = err;
    return result;
}

int hv_sb_get_fallback_txid(ov_u64 *outxidp, ov_u64 *yutxidp)
{
    ov_u8 *page = nullptr;
    int rc = hv_sb_get_hdr(hv_gctx->hvt_sbctx, &page);
    if (rc != 0) {
        OV_ERROR(rc, "Failed to read super-block header while getting fallback progress txid");
        return rc;
    }
    const auto *h = (const hv_sbchdr_t *)page;
    *outxidp = h->sbch_fb_outxid;
    *yutxidp = h->sbch_fb_yutxid;
    free(page);
    return 0;
}

int hv_sb_set_fallback_txid(ov_u64 outxid, ov_u64 yutxid)
{
    return hv_sb_update_hdr(hv_gctx->hvt_sbctx, ~0ULL, outxid, yutxid);
}

void hv_sb_bitclock_updater(void * /*args*/, void * /*stats*/, void * /*priv*/)
{
    ov_tpool_t *tp = hv_sched_tpool;
    OV_INFO("Bitclock updater started");
    ov_timespec now;
    ov_clock_gettime(CLOCK_REALTIME, &now);
    ov_srandom((unsigned)now.tv_sec);
    ov_tpool_lock(tp);
    while (!(ov_tpool_flags_locked(tp) & (OV_TP_ABORT | OV_TP_STOP | OV_TP_DRAIN))) {
        ov_u64 delay = 300;
        if (!(ov_tpool_flags_locked(tp) & OV_TP_PAUSED)) {
            (void)hv_sb_update_hdr(hv_gctx->hvt_sbctx, ~0ULL, 0, 0);
            delay = (ov_u64)(ov_random() % 201 + 100);
        }
        ov_clock_gettime(CLOCK_REALTIME, &now);
        ov_timespec deadline = now;
        deadline.tv_sec += (time_t)delay;
        ov_tpool_wait_locked(tp, &deadline);
    }
    ov_tpool_unlock(tp);
    OV_INFO("Exiting bitclock updater.");
}
