// The patch and append steps of the start-up replay: the user-log operations
// moved into the cloud log are written there, with their ids brought to the
// cloud's current ones, exactly where the build pass numbered them.
//
// The cloud log starts at the offset after them and the user log starts a
// new generation that no longer holds them, so the moved records must be
// durable before either journal starts: the append syncs the cloud log's
// file before it returns. A stop before that sync leaves the user log as it
// was, and the next start moves the same records to the same offsets again.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hv_jpatch.h"
#include "hv_jwrite.h"
#include "hv_replay.h"
#include "ov_fault.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

using ull = unsigned long long;

// The largest single write of the append.
constexpr ov_size kAppendChunk = 32768;

hv_journal_t *clog_of(hv_jrctx_t *r) { return r->jrc_jd[HV_JOURNAL_CLOG].jd_joe; }

// Lays `t` as cloud-log sectors at jrc_wbuf + jrc_wroff.
void lay_out(hv_jrctx_t *r, hv_txn_t *t)
{
    hv_journal_t *clog = clog_of(r);
    const ov_size S = clog->joe_iosz;
    const ov_size c = S - HV_JRECHDR_SIZE;
    const ov_size h = hv_log_gethdrsz(t->tx_logdata);
    ov_size remaining = t->tx_loglen + (ov_size)(t->tx_nsect - 1) * h;
    // The sectors the build counted are all the buffer holds for it.
    OV_ASSERT((ov_size)r->jrc_wroff + (remaining + c - 1) / c * S <= r->jrc_wbufsz);
    ov_u8 md5[16];
    ov_md5(t->tx_logdata, t->tx_loglen, md5);
    ov_u8 seq = 0;
    ov_size repeat = 0;
    const ov_u8 *cursor = t->tx_logdata;
    while (remaining > 0) {
        ov_u8 *pos = r->jrc_wbuf + r->jrc_wroff;
        OV_ASSERT(((uintptr_t)pos & (S - 1)) == 0);
        ov_size n = std::min(remaining, c);
        hv_journal_populate_hdr(t, (ov_u32)n, clog->joe_hdr.hdr_rmagic, clog->joe_hdr.hdr_gen, pos,
                                &seq, md5, HV_JREC_SRC_REPLAY);
        pos += HV_JRECHDR_SIZE;
        memcpy(pos, t->tx_logdata, repeat);
        pos += repeat;
        remaining -= repeat;
        n -= repeat;
        memcpy(pos, cursor, n);
        cursor += n;
        remaining -= n;
        repeat = h;
        r->jrc_wroff += (ov_off)S;
    }
}

}  // namespace

int hv_journal_replay_patch(hv_jrctx_t *r, hv_txn_t *first)
{
    hv_journal_t *clog = clog_of(r);
    for (hv_txn_t *t = first; t != nullptr;) {
        if (int err = hv_patch_txn_replay(t))
            return err;
        lay_out(r, t);
        OV_DEBUG(1, "Patching %llu:%llu (%p) to clog for disk write", (ull)t->tx_id, (ull)t->tx_oid,
                 (void *)t);
        ov::LockGuard g(&clog->joe_txlk);
        t = clog->joe_txns.next(t);
    }
    return 0;
}

int hv_journal_replay_append_clog(hv_jrctx_t *r, hv_txn_t *first)
{
    hv_journal_t *clog = clog_of(r);
    const hv_jdata_t &cl = r->jrc_jd[HV_JOURNAL_CLOG];
    const ov_u64 dstart = clog->joe_dstart;
    const ov_u64 lap = clog->joe_hdr.hdr_len - dstart;
    ov_size left = r->jrc_wsz;
    const ov_u8 *src = r->jrc_wbuf;
    ov_off l = r->jrc_noff;
    OV_ASSERT(cl.jd_ytx_off == -1 || cl.jd_ytx_off < (ov_soff)l);
    while (left > 0) {
        const ov_u64 p = dstart + (ov_u64)l % lap;
        const ov_size n = std::min({left, (ov_size)(clog->joe_hdr.hdr_len - p), kAppendChunk});
        ov_ssize got = ov_pwrite(clog->joe_fd, src, n, (ov_off)p);
        if (got <= 0) {
            // A write that moves nothing would be tried forever.
            int err = got < 0 ? errno : EIO;
            OV_ERROR(err, "Journal replay write failed at %llu while appending records to %s",
                     (ull)p, clog->joe_name);
            return err;
        }
        left -= (ov_size)got;
        src += got;
        l += (ov_off)got;
    }
    if (ov_fdatasync(clog->joe_fd) != 0) {
        int err = errno;
        OV_ERROR(err, "Journal replay sync failed after appending records to %s", clog->joe_name);
        return err;
    }
    r->jrc_noff = l;
    {
        ov::LockGuard g(&clog->joe_txlk);
        for (hv_txn_t *t = first; t != nullptr; t = clog->joe_txns.next(t))
            t->tx_flags |= HV_TXN_LOGDONE | HV_TXN_CLOG_ONDISK;
    }
    return OV_CRASH_POINT("replay.appended.clog");
}
