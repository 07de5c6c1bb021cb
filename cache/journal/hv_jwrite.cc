// Journal open and start, reservations, records into buffers, buffer writes.
// States, buffer life and the reservation accounting: hv_jwrite.h.
#include "hv_jwrite.h"
#include "hv_logrt.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "hv_apictx.h"
#include "hv_ctx.h"
#include "hv_tunables.h"
#include "ov_logging_common.h"
#include "ov_platform.h"
#include "ov_sys.h"

// Turns transactions into checksummed, sector-aligned records in memory buffers and writes those
// to a circular journal file. hv_jctx_create builds the shared pools and the list of free buffers,
// hv_journal_init opens a journal and hv_journal_start makes it usable. A writer first reserves
// sectors, then hv_journal_add copies the record into the current buffer; a full buffer goes
// through hv_jbuf_schedule_io to hv_jbuf_io, which writes, syncs and wakes the cleanup worker.
// Where locks nest, the order is joe_statelk, joe_curlk, joe_txlk. Logical offsets keep growing
// and are mapped to file positions at write time.
hv_jctx_t *hvj_gjctx = nullptr;

// Stays 0 until hv_journal_start stores joe_maxleft here.
std::atomic<ov_u32> hv_clog_max_donelag{0};

namespace {

// Flushes hv_journal_reserve may issue while looking for room; it tests for room once more than
// this, 11 times in all.
constexpr int kReserveFlushes = 10;
// Bounds the retries in hv_journal_get_curjb, where other writers can fill each new buffer before
// the caller locks it.
constexpr int kCurjbPasses = 10;

// Counts the shifts until 1 reaches v, so 4096 gives 12. Values of 0 and 1 give 0, and a size that
// is no power of two rounds up.
ov_u32 log2_of(ov_size v)
{
    ov_u32 s = 0;
    while ((ov_size{1} << s) < v)
        s++;
    return s;
}

// The store generation this start records: read once when the run began, so
// the value does not move with every superblock stamp. 0 when the store has
// no superblock (the header keeps its value then).
bool store_has_super() { return hv_gctx != nullptr && hv_gctx->hvt_sb_version != 0; }
ov_u64 store_hvgen() { return hv_gctx != nullptr ? hv_gctx->hvt_hvgen : 0; }

}  // namespace

// ---- the journaling context ----

int hv_jctx_create(ov_size sectsz)
{
    OV_ASSERT(hvj_gjctx == nullptr);
    hv_jctx_t *jc = new (std::nothrow) hv_jctx_t();
    if (jc == nullptr) {
        OV_ERROR(ENOMEM, "Global journaling context allocation failed.");
        return ENOMEM;
    }
    ov_init_lock(&jc->jc_fjblk);
    ov_init_lock(&jc->jc_joelk);
    hvj_gjctx = jc;
    static const char *const names[HV_JOURNAL_NJOURNALS] = {HV_ULOG_NAME, HV_CLOG_NAME};
    for (int i = 0; i < HV_JOURNAL_NJOURNALS; i++) {
        char pname[16];
        snprintf(pname, sizeof(pname), "%s_%s", "JCLEANUP", names[i]);
        jc->jc_cpool[i] = ov_tpool_create(pname, hv_tp_init_job, hv_tp_deinit_job, 0, 0, 1, 1);
        if (jc->jc_cpool[i] == nullptr) {
            OV_ERROR(ENOMEM, "Cleanup thread pool %s allocation failed", pname);
            hv_jctx_destroy();
            return ENOMEM;
        }
        // Each cleanup pool has a single worker and starts paused. Work queued by hv_journal_start
        // therefore waits until hv_jbuf_io or the end of a resumed start lets the pool run.
        ov_tpool_pause(jc->jc_cpool[i]);
    }
    hv_journaling_deinit_hook = hv_journaling_system_deinit;
    hv_logq_drain_hook = hv_log_drain_queues;
    jc->jc_iopool = ov_tpool_create("JOURNAL_IO", hv_tp_init_job, hv_tp_deinit_job, 0, 0,
                                    hv_jio_tmin, hv_jio_tmax);
    if (jc->jc_iopool == nullptr) {
        OV_ERROR(ENOMEM, "I/O thread pool allocation failed");
        hv_jctx_destroy();
        return ENOMEM;
    }
    hv_jio_tpool = jc->jc_iopool;
    // The journal header is written as one sector, so it has to fit into one.
    OV_ASSERT(sectsz >= HV_JHDR_SIZE);
    return 0;
}

// Tears down in dependency order and accepts a partly built context. The I/O pool is drained
// first, because its jobs still lock and wake the cleanup pools and use the journals' buffers.
void hv_jctx_destroy(void)
{
    hv_jctx_t *jc = hvj_gjctx;
    if (jc == nullptr)
        return;
    if (jc->jc_iopool != nullptr)
        ov_destroy_tpool(jc->jc_iopool, OV_TP_DRAIN);
    hv_jio_tpool = nullptr;
    for (ov_tpool_t *&p : jc->jc_cpool) {
        if (p != nullptr) {
            // A pool may still be paused if its journal never wrote a buffer, so it is resumed
            // before it is destroyed.
            ov_tpool_resume(p);
            ov_destroy_tpool(p, OV_TP_STOP);
        }
        p = nullptr;
    }
    {
        ov::LockGuard g(&jc->jc_fjblk);
        while (hv_jbuf_t *jb = jc->jc_fjbq.pop_front())
            hv_jbuf_deinit(jb);
        jc->jc_fjbcnt = 0;
    }
    ov_deinit_lock(&jc->jc_fjblk);
    ov_deinit_lock(&jc->jc_joelk);
    hvj_gjctx = nullptr;
    delete jc;
}

// ---- open and start ----

hv_journal_t *hv_journal_init(int jfd, ov_size sectsz, const hv_jcfg_t *cfg, const int *replayp,
                              int *errp) NO_THREAD_SAFETY_ANALYSIS
{
    hv_journal_t *j = new (std::nothrow) hv_journal_t();
    ov_u8 *hbuf = static_cast<ov_u8 *>(ov_aligned_zmalloc(sectsz, sectsz));
    if (j == nullptr || hbuf == nullptr) {
        delete j;
        ov_aligned_free(hbuf);
        *errp = ENOMEM;
        return nullptr;
    }
    j->joe_hbuf = hbuf;
    // Rounds the configured length up to whole sectors: 10000 bytes with 4096-byte sectors become
    // 12288.
    ov_size len = (cfg->jcfg_len + sectsz - 1) / sectsz * sectsz;
    bool replay = replayp != nullptr && *replayp;
    if (replay) {
        ov_ssize r = ov_pread_full(jfd, hbuf, sectsz, 0);
        if (r < 0) {
            *errp = errno;
            ov_aligned_free(hbuf);
            delete j;
            return nullptr;
        }
        hv_jhdr_t hdr;
        memcpy(&hdr, hbuf, sizeof(hdr));
        // The header now lives in the local copy; the sector buffer is blanked because
        // hv_journal_start reuses it to write the header.
        memset(hbuf, 0, sectsz);
        // A file shorter than its header sector was never started: it holds
        // no header to use, like one of an old version.
        if (r < (ov_ssize)sectsz || hdr.hdr_ver < HV_JHDR_MIN_VERSION) {
            // Falls through to the fresh path below, which clears the file and builds a new header
            // as if no replay had been asked for.
            replay = false;
        } else {
            // A header of the minimum version is accepted, but its generation field is not relied
            // on and reads as 0.
            if (hdr.hdr_ver == HV_JHDR_MIN_VERSION)
                hdr.hdr_hvgen = 0;
            if (hdr.hdr_itxid < HV_JOURNAL_INITIAL_TXID)
                OV_FATAL(EOPNOTSUPP,
                         "Journaling system initialization failure as the initial transaction-id "
                         "%llu is less than HV_JOURNAL_INITIAL_TXID(%d)",
                         (unsigned long long)hdr.hdr_itxid, (int)HV_JOURNAL_INITIAL_TXID);
            if (cfg->jcfg_len != hdr.hdr_len)
                OV_FATAL(EOPNOTSUPP,
                         "Journaling system initialization failure as %s has different size "
                         "%jd, expected size %jd",
                         cfg->jcfg_name, (intmax_t)cfg->jcfg_len, (intmax_t)hdr.hdr_len);
            j->joe_hdr = hdr;
        }
    }
    if (!replay) {
        ov_stat_t st{};
        // Preallocation is asked for when the size is unknown or differs from the wanted length; a
        // file of the right size is only cleared.
        int prealloc = (ov_fstat(jfd, &st) != 0 || st.st_size != len) ? 1 : 0;
        int rc = ov_clear_extend(jfd, 0, len, cfg->jcfg_bufsz, prealloc);
        if (rc != 0) {
            *errp = rc;
            ov_aligned_free(hbuf);
            delete j;
            return nullptr;
        }
        j->joe_hdr = hv_jhdr_t{};
        j->joe_hdr.hdr_magic = cfg->jcfg_hmagic;
        j->joe_hdr.hdr_rmagic = cfg->jcfg_rmagic;
        if (store_has_super()) {
            j->joe_hdr.hdr_hvgen = store_hvgen();
            // Generation 0 stands for no value, so a store that has a superblock must supply
            // another one before a header is built.
            if (j->joe_hdr.hdr_hvgen == 0) {
                OV_ERROR(EINVAL, "Failed to get hvgen from super-block while initializing journal");
                *errp = EINVAL;
                ov_aligned_free(hbuf);
                delete j;
                return nullptr;
            }
        }
        j->joe_hdr.hdr_len = len;
        j->joe_hdr.hdr_ver = HV_JHDR_VERSION;
    }
    // Locks are set up after the last failure return, which is why the error paths above can
    // delete the journal without deinitialising them.
    ov_init_lock(&j->joe_txlk);
    ov_init_cv(&j->joe_txcv);
    ov_init_lock(&j->joe_curlk);
    ov_init_lock(&j->joe_actlk);
    ov_init_rwlock(&j->joe_statelk);
    j->joe_fd = jfd;
    j->joe_dstart = sectsz;
    j->joe_iosz = sectsz;
    // The shift divides offsets by the sector size in hv_journal_room_at_head and the mask checks
    // sector alignment in hv_journal_add; both need a sector size that is a power of two.
    j->joe_ioshift = log2_of(sectsz);
    j->joe_iomask = (ov_u32)(sectsz - 1);
    j->joe_bufsz = cfg->jcfg_bufsz;
    j->joe_cltime = cfg->jcfg_cltime;
    snprintf(j->joe_name, sizeof(j->joe_name), "%s", cfg->jcfg_name);
    j->joe_logdone = cfg->jcfg_logdone;
    j->joe_nudge = cfg->jcfg_nudge;
    j->joe_nudgedone = cfg->jcfg_nudgedone;
    j->joe_freetxn = cfg->jcfg_freetxn;
    j->joe_state = HV_JSTATE_INIT;
    return j;
}

// Runs on the start-up thread before anything else uses the journal.
void hv_journal_start(hv_journal_t *j, hv_txnq_t *txnq,
                      const hv_joestart_t *js) NO_THREAD_SAFETY_ANALYSIS
{
    ov_size S = j->joe_iosz;
    ov_size T = j->joe_hdr.hdr_len / S;
    // Splits the file: an eighth is kept for DONE records, one sector is the header and the rest
    // can be reserved. With 1000 sectors that makes 125, 1 and 874.
    j->joe_maxdoneleft = T / 8;
    j->joe_doneleft = j->joe_maxdoneleft;
    j->joe_maxleft = T - j->joe_maxdoneleft - 1;
    ov_size v = j->joe_maxleft * 10 / 100;
    // A tenth of the reservable sectors, held between 1 and 64: 874 sectors give 87, cut to 64,
    // while 9 give 0, raised to 1.
    j->joe_maxvcnt = v == 0 ? 1 : (ov_u32)std::min<ov_size>(v, 64);
    j->joe_replayleft = js->js_replayleft;
    // Sectors of the circle, meaning everything after the header sector. This limits what is
    // physically occupied, while joe_left counts what may still be reserved.
    j->joe_datasect = (j->joe_hdr.hdr_len - (ov_size)j->joe_dstart) / S;
    hv_clog_max_donelag = (ov_u32)j->joe_maxleft;

    bool resumed = txnq != nullptr && txnq->txq_cnt != 0;
    if (!resumed) {
        j->joe_left = j->joe_maxleft;
        j->joe_hdr.hdr_itxid = js->js_lastid + 1;
        j->joe_yrid = j->joe_ycid = j->joe_dyrid = js->js_lastid;
        j->joe_oyrid = j->joe_oycid = j->joe_odyrid = js->js_lastoid;
        j->joe_ydid = j->joe_yjid = js->js_lastid;
        j->joe_txid = j->joe_hdr.hdr_itxid;
        j->joe_yutxid = js->js_lastuid;
        j->joe_yutxoid = js->js_lastuoid;
        j->joe_yroff = -1;
        // A new generation number goes into the header and every new record, so records left from
        // earlier runs no longer match it.
        j->joe_hdr.hdr_gen++;
        // Nothing of an older generation is needed: the circle is free.
        j->joe_ptail = 0;
        j->joe_pused = 0;
    } else {
        OV_ASSERT(txnq->txq_head.front() == j->joe_txns.front());
        // Every queued entry counts as a reference, including entries that share a transaction id,
        // although the loop below charges sectors once per id.
        j->joe_refcnt = txnq->txq_cnt;
        j->joe_ydid = j->joe_yjid = js->js_lastid;
        j->joe_txid = j->joe_yjid + 1;
        j->joe_yutxid = js->js_lastuid;
        j->joe_yutxoid = js->js_lastuoid;
        OV_ASSERT(js->js_lastdone != nullptr && js->js_lastpdone != nullptr);
        j->joe_yrid = j->joe_dyrid = js->js_lastdone->d_txid;
        j->joe_oyrid = j->joe_odyrid = js->js_lastdone->d_otxid;
        j->joe_yroff = js->js_lastdone->d_off;
        // Packed payload: the fields are copied, never bound by reference.
        ov_u64 ph_txid = js->js_lastpdone->ph_txid, ph_otxid = js->js_lastpdone->ph_otxid;
        // The commit position is the further of the last DONE and the last PUSHDONE, so it cannot
        // fall behind the released position.
        j->joe_ycid = std::max<ov_u64>(j->joe_yrid, ph_txid);
        j->joe_oycid = std::max<ov_u64>(j->joe_oyrid, ph_otxid);
        j->joe_cleanoff = j->joe_off = js->js_noff;
        ov_size sum = 0, count = 0;
        const hv_txn_t *prev = nullptr;
        for (hv_txn_t &t : txnq->txq_head) {
            // Entries with the same id sit next to each other and share one record, so only the
            // first is charged and given the holds. Were the others flagged too, their release
            // would give back sectors that were never taken.
            if (prev == nullptr || t.tx_id != prev->tx_id) {
                sum += t.tx_nsect;
                count++;
                // Each keeps an extra sector (counted below) for its PUSHDONE
                // record: flagged so, its release gives that sector back.
                t.tx_flags |= HV_TXN_EXTRASECT;
                t.tx_jhold = HV_TXN_HOLD_META | HV_TXN_HOLD_DONE;
            }
            prev = &t;
        }
        // Needed on the circle: from the record the last DONE released (or,
        // without one, the oldest replayed record) to where writing goes on,
        // and the PUSHDONE and DONE records each replayed transaction may
        // still write.
        ov_soff tail = (ov_soff)js->js_lastdone->d_off;
        ov_soff oldest = (ov_soff)txnq->txq_head.front()->tx_off;
        // A negative offset means no DONE was found, and a DONE beyond the oldest replayed record
        // would leave that record unprotected. Both cases fall back to the oldest record.
        if (tail < 0 || tail > oldest)
            tail = oldest;
        ov_size laid = ((ov_size)j->joe_off - (ov_size)tail) / S;
        if (laid > j->joe_datasect) {
            // Only a file the circle already ran over looks so: what is left
            // of it is kept, and nothing more is laid until it is released.
            OV_WARN("%s resumes with %jd sectors to keep in a circle of %jd", j->joe_name,
                    (intmax_t)laid, (intmax_t)j->joe_datasect);
            // Moves the tail forward until the kept span is exactly the size of the circle, so
            // that hv_journal_room_at_head refuses new records until the tail advances.
            tail = (ov_soff)j->joe_off - (ov_soff)(j->joe_datasect * S);
            laid = j->joe_datasect;
        }
        j->joe_ptail = (ov_off)tail;
        // Two extra sectors per transaction cover its PUSHDONE and DONE. With 10 sectors laid and
        // 3 transactions, 16 are in use; the sum can exceed the circle, which
        // hv_journal_circle_free reports as 0.
        j->joe_pused = laid + 2 * count;
        // Only the records and one extra sector each come off here, as DONE records have their own
        // share in joe_doneleft. From 874, three transactions with 5 record sectors leave 866.
        j->joe_left = j->joe_maxleft - sum - count;
        OV_ASSERT(j->joe_left < j->joe_maxleft);
        OV_ASSERT(j->joe_left + j->joe_doneleft + count + sum + 1 == T);
        // The replay reserve cannot be larger than what is left, or the subtraction in the start
        // messages below would wrap around.
        j->joe_replayleft = std::min(j->joe_replayleft, j->joe_left);
        if (j->joe_replayleft == j->joe_left)
            OV_WARN("Starting clog with zero sectors for new transactions");
        if (j->joe_logdone != nullptr)
            j->joe_logdone(j, txnq, 0);
    }
    // A resumed header may carry an older version; it is rewritten as the current one together
    // with the current store generation.
    j->joe_hdr.hdr_ver = HV_JHDR_VERSION;
    if (store_has_super()) {
        j->joe_hdr.hdr_hvgen = store_hvgen();
        if (j->joe_hdr.hdr_hvgen == 0)
            OV_FATAL(EINVAL, "Failed to get hvgen from super-block while starting journal: %s",
                     j->joe_name);
    }
    // The rest of the sector is zeroed and the header goes out as one full-sector write at offset
    // 0.
    memset(j->joe_hbuf, 0, S);
    memcpy(j->joe_hbuf, &j->joe_hdr, sizeof(j->joe_hdr));
    int wrc = ov_pwrite_full(j->joe_fd, j->joe_hbuf, S, 0);
    if (wrc != 0)
        OV_FATAL(wrc, "Journal header write failed for: %s", j->joe_name);
    // Remembers where the released position stood at start, as joe_yrid itself can move later.
    j->joe_replay_yrid = j->joe_yrid;
    j->joe_replay_oyrid = j->joe_oyrid;
    if (j->joe_hdr.hdr_itxid < HV_JOURNAL_INITIAL_TXID)
        OV_FATAL(EOPNOTSUPP,
                 "Failed to start the journal as the initial transaction-id %llu is less than "
                 "HV_JOURNAL_INITIAL_TXID(%d)",
                 (unsigned long long)j->joe_hdr.hdr_itxid, (int)HV_JOURNAL_INITIAL_TXID);
    j->joe_txhflags |= js->js_txhflags;
    // Needs joe_off in its final state, because the buffer takes its logical offset from it.
    if (hv_jbuf_install_current(j, 1) != 0)
        OV_FATAL(ENOMEM, "Failed to initialize journal buffer for: %s", j->joe_name);
    hv_jctx_t *jc = hvj_gjctx;
    OV_ASSERT(jc != nullptr);
    {
        ov::LockGuard g(&jc->jc_joelk);
        // The index is the start position and also picks the cleanup pool, so journals must be
        // started in the order of the names in hv_jctx_create.
        j->joe_idx = jc->jc_joecnt;
        jc->jc_joeq.push_back(j);
        jc->jc_joecnt++;
    }
    OV_ASSERT(j->joe_idx < HV_JOURNAL_NJOURNALS);
    j->joe_state = HV_JSTATE_RUNNING;
    // The pool is paused: the worker runs once the first buffer of a fresh
    // generation is written, or at the end of a resumed start.
    int qrc = ov_queue_work(jc->jc_cpool[j->joe_idx], nullptr, hv_jbuf_cleanup_list, j);
    if (qrc != 0)
        OV_FATAL(qrc, "Failed to queue the buffer cleanup of: %s", j->joe_name);
    if (j->joe_idx == HV_JOURNAL_ULOG)
        OV_INFO("Starting %s gen: %d hvgen: %llu itxid: %llu left: %jd", j->joe_name,
                (int)j->joe_hdr.hdr_gen, (unsigned long long)j->joe_hdr.hdr_hvgen,
                (unsigned long long)j->joe_txid, (intmax_t)(j->joe_left - j->joe_replayleft));
    else
        OV_INFO("Starting %s gen: %d hvgen: %llu itxid: %llu left: %jd donelag: %d", j->joe_name,
                (int)j->joe_hdr.hdr_gen, (unsigned long long)j->joe_hdr.hdr_hvgen,
                (unsigned long long)j->joe_txid, (intmax_t)(j->joe_left - j->joe_replayleft),
                (int)hv_journal_get_donelag(j));
    // A resumed journal continues past logical offset 0, so hv_jbuf_io would not see a first
    // buffer and would not resume the pool.
    if (resumed)
        ov_tpool_resume(jc->jc_cpool[j->joe_idx]);
}

// Frees a journal after the last user has left it. It unlinks transactions from its lists without
// freeing them, passes its buffers to the shared free list, closes the file and destroys the
// locks.
void hv_journal_do_deinit(hv_journal_t *j) NO_THREAD_SAFETY_ANALYSIS
{
    if (j == nullptr)
        return;
    hv_jctx_t *jc = hvj_gjctx;
    // The shut-down unlinks the journal itself, holding jc_joelk throughout;
    // a journal still listed is one that was never drained.
    if (jc != nullptr && hv_journal_list_t::linked(j)) {
        ov::LockGuard g(&jc->jc_joelk);
        // Tested again under the lock, since the first look was made without it and the shut-down
        // may have unlinked the journal in between.
        if (hv_journal_list_t::linked(j)) {
            hv_journal_list_t::remove(j);
            jc->jc_joecnt--;
        }
    }
    // Buffers still held (a journal freed without draining, as tests do) go
    // back to the free list, or are freed when there is no context.
    std::vector<hv_jbuf_t *> held;
    if (j->joe_curjb != nullptr)
        held.push_back(j->joe_curjb);
    j->joe_curjb = nullptr;
    while (j->joe_txns.pop_front() != nullptr) {
    }
    while (hv_jbuf_t *jb = j->joe_actjbq.pop_front())
        held.push_back(jb);
    for (hv_jbuf_t *jb : held) {
        // Recycled buffers must carry no transactions, because hv_jbuf_install_current resets
        // counters and data but not this list.
        while (jb->jb_txns.pop_front() != nullptr) {
        }
        jb->jb_joe = nullptr;
        if (jc != nullptr) {
            ov::LockGuard g(&jc->jc_fjblk);
            jc->jc_fjbq.push_back(jb);
            jc->jc_fjbcnt++;
        } else {
            hv_jbuf_deinit(jb);
        }
    }
    if (j->joe_fd != 0)
        ov_close(j->joe_fd);
    ov_deinit_lock(&j->joe_txlk);
    ov_deinit_cv(&j->joe_txcv);
    ov_deinit_lock(&j->joe_curlk);
    ov_deinit_lock(&j->joe_actlk);
    ov_deinit_rwlock(&j->joe_statelk);
    ov_aligned_free(j->joe_hbuf);
    delete j;
}

// ---- reservations ----

ov_size hv_journal_compute_nsect(hv_journal_t *j, ov_size t)
{
    ov_size S = j->joe_iosz;
    ov_size inner =
        S == HV_JRECHDR_SIZE ? 0 : (t + S - HV_JRECHDR_SIZE - 1) / (S - HV_JRECHDR_SIZE);
    ov_size n = (t + HV_JRECHDR_SIZE * inner + S - 1) / S;
    OV_ASSERT(n != 0);
    return n;
}

// Promises room for a record before it is built, flushing and retrying while there is none.
// Returns 0 or HV_JOURNAL_LOWSPACE on success, EINVAL for an empty or oversized record, EIO when
// the journal is not running, EBUSY when flushing did not help, or the flush error.
int hv_journal_reserve(hv_journal_t *j, hv_txn_t *txnp, ov_size payloadsz, ov_size ntyphdrsz,
                       int extrasect)
{
    if (payloadsz == 0)
        return EINVAL;
    for (int attempt = 0; attempt <= kReserveFlushes; attempt++) {
        ov::ReadGuard sg(&j->joe_statelk);
        if (hv_journal_state_locked(j) != HV_JSTATE_RUNNING)
            return EIO;
        ov_size n = hv_journal_compute_nsect(j, payloadsz + ntyphdrsz);
        ov_size e = extrasect ? 1 : 0;
        // hv_journal_add lays a record in one buffer without splitting it, so a larger one could
        // never be placed.
        if (n + e > j->joe_bufsz / j->joe_iosz)
            return EINVAL;
        {
            ov::LockGuard tg(&j->joe_txlk);
            // The circle must hold the record, its extra sector and the DONE
            // record of its release besides everything still needed.
            ov_size circle = hv_journal_circle_free(j);
            // Both accounts must have room beyond the replay reserve. The comparisons come before
            // the subtractions because the values are unsigned and would wrap.
            if (j->joe_left > j->joe_replayleft && j->joe_left - j->joe_replayleft >= n + e &&
                circle > j->joe_replayleft && circle - j->joe_replayleft >= n + e + 1) {
                // A transaction that still holds sectors must be dereserved first, or its earlier
                // promise would be lost from joe_pused.
                OV_ASSERT(txnp->tx_jhold == 0);
                if (e)
                    txnp->tx_flags |= HV_TXN_EXTRASECT;
                j->joe_left -= n;
                if (txnp->tx_flags & HV_TXN_EXTRASECT)
                    j->joe_left -= 1;
                txnp->tx_jhold = HV_TXN_HOLD_REC | HV_TXN_HOLD_DONE | (e ? HV_TXN_HOLD_META : 0);
                // For 3 record sectors and an extra one, joe_left drops by 4 but joe_pused grows
                // by 5, because the DONE sector is counted on the circle only. The holds noted
                // above say which of these are still promises.
                j->joe_pused += n + e + 1;
                txnp->tx_nsect = (ov_u32)n;
                txnp->tx_joe = j;
                txnp->tx_loglen = payloadsz;
                // Computed before the unlock, as both inputs change under joe_txlk.
                ov_size left = std::min(j->joe_left, hv_journal_circle_free(j));
                tg.unlock();
                // Each reservation holds one reference until hv_journal_dereserve or
                // hv_journal_put_refs drops it; the shut-down waits for the count to reach 0.
                j->joe_refcnt.fetch_add(1);
                // Low space means less than a quarter of the file, so below 250 sectors out of
                // 1000. The reservation still stands.
                return left < (j->joe_hdr.hdr_len / j->joe_iosz) / 4 ? HV_JOURNAL_LOWSPACE : 0;
            }
        }
        if (attempt == kReserveFlushes)
            break;
        // No room: make the written records durable so that their callers
        // can release them. The state lock is not held across the flush, so a
        // cleanup worker that disables the journal never waits for us.
        sg.unlock();
        int frc = hv_journal_flush(j, 0, 1, nullptr);
        if (frc != 0) {
            OV_ERROR(frc, "Failed to flush transaction to disk");
            return frc;
        }
    }
    return EBUSY;
}

// Gives back a whole reservation and its reference. When the journal is not running it changes
// nothing, neither the accounts nor the count.
void hv_journal_dereserve(hv_txn_t *txn)
{
    hv_journal_t *j = txn->tx_joe;
    OV_ASSERT(j != nullptr);
    ov::ReadGuard sg(&j->joe_statelk);
    if (hv_journal_state_locked(j) != HV_JSTATE_RUNNING)
        return;
    {
        ov::LockGuard tg(&j->joe_txlk);
        j->joe_left += txn->tx_nsect + ((txn->tx_flags & HV_TXN_EXTRASECT) ? 1 : 0);
        // Only promises not yet used leave the circle. For 3 record sectors and an extra one that
        // is 5 before hv_journal_add, but 2 afterwards, since the laid record still occupies its
        // place.
        ov_size promised = ((txn->tx_jhold & HV_TXN_HOLD_REC) ? txn->tx_nsect : 0) +
                           ((txn->tx_jhold & HV_TXN_HOLD_META) ? 1 : 0) +
                           ((txn->tx_jhold & HV_TXN_HOLD_DONE) ? 1 : 0);
        OV_ASSERT(j->joe_pused >= promised);
        j->joe_pused -= promised;
        txn->tx_jhold = 0;
        txn->tx_nsect = 0;
    }
    // Called after the block above has released joe_txlk, which this function takes itself.
    hv_journal_put_refs(j, 1);
}

void hv_journal_put_refs(hv_journal_t *j, ov_u64 n)
{
    if (n == 0)
        return;
    // Under joe_txlk, where the shut-down tests the count: once it sees 0 it
    // may free the journal, so nothing here touches it after the unlock.
    ov::LockGuard tg(&j->joe_txlk);
    // fetch_sub returns the earlier value, so equality means the count has just reached 0.
    if (j->joe_refcnt.fetch_sub(n) == n)
        ov_cv_broadcast(&j->joe_txcv);
}

// Returns the extra sector alone once it is not needed. Flag and hold are cleared as they are
// honoured, so a second call gives nothing back twice. Unlike hv_journal_dereserve it also works
// in a disabled journal and stops only at an inactive one.
void hv_journal_dereserve_extra(hv_txn_t *txn)
{
    hv_journal_t *j = txn->tx_joe;
    OV_ASSERT(j != nullptr);
    ov::ReadGuard sg(&j->joe_statelk);
    if (hv_journal_state_locked(j) == HV_JSTATE_INACTIVE)
        return;
    ov::LockGuard tg(&j->joe_txlk);
    if (txn->tx_flags & HV_TXN_EXTRASECT) {
        j->joe_left += 1;
        txn->tx_flags &= ~HV_TXN_EXTRASECT;
    }
    // On the circle the sector is free again only while no UNDO record was
    // laid in it.
    if (txn->tx_jhold & HV_TXN_HOLD_META) {
        OV_ASSERT(j->joe_pused >= 1);
        j->joe_pused -= 1;
        txn->tx_jhold &= ~HV_TXN_HOLD_META;
    }
}

// ---- the circle ----

ov_size hv_journal_circle_free(hv_journal_t *j)
{
    return j->joe_pused < j->joe_datasect ? j->joe_datasect - j->joe_pused : 0;
}

// What a new reservation could draw on: the tighter of the two accounts, less the replay reserve,
// and 0 instead of a wrapped value.
ov_size hv_journal_usable(hv_journal_t *j)
{
    ov_size left = std::min(j->joe_left, hv_journal_circle_free(j));
    return left > j->joe_replayleft ? left - j->joe_replayleft : 0;
}

// Checks the physical limit: the span from the oldest needed sector to the end of the new record
// must fit the circle, or the record would overwrite the tail. With 4096-byte sectors, a tail at
// 40960 and a head at 81920, 3 more sectors make a span of 13. Needs joe_curlk for the buffer and
// joe_txlk for the tail.
bool hv_journal_room_at_head(hv_journal_t *j, ov_size nsect)
{
    const hv_jbuf_t *jb = j->joe_curjb;
    OV_ASSERT(jb != nullptr);
    ov_off head = jb->jb_off + jb->jb_boff;
    OV_ASSERT(head >= j->joe_ptail);
    return ((ov_size)(head - j->joe_ptail) >> j->joe_ioshift) + nsect <= j->joe_datasect;
}

// Takes joe_txlk itself, so the caller must have let it go, but must still hold joe_curlk to keep
// the current buffer in place.
void hv_journal_log_noroom(hv_journal_t *j, ov_size nsect)
{
    const hv_jbuf_t *jb = j->joe_curjb;
    ov_off tail;
    {
        ov::LockGuard tg(&j->joe_txlk);
        tail = j->joe_ptail;
    }
    OV_ERROR(ENOSPC,
             "%s has no room for %jd sector(s) at logical offset %llu: the oldest sector still "
             "needed is at %llu",
             j->joe_name, (intmax_t)nsect, (unsigned long long)(jb->jb_off + jb->jb_boff),
             (unsigned long long)tail);
}

// Accounts for the one sector of a journal-made record before it is laid, with joe_curlk held. A
// given transaction's own hold overrides the promised argument.
int hv_journal_claim_meta(hv_journal_t *j, hv_txn_t *txnp, bool promised)
{
    ov::LockGuard tg(&j->joe_txlk);
    // Tested before the hold is touched, so a refusal leaves the promise intact.
    if (!hv_journal_room_at_head(j, 1))
        return ENOSPC;
    if (txnp != nullptr) {
        promised = (txnp->tx_jhold & HV_TXN_HOLD_META) != 0;
        // The hold is used up here; otherwise hv_journal_dereserve_extra would later free a sector
        // that now contains a record.
        txnp->tx_jhold &= ~HV_TXN_HOLD_META;
    }
    if (promised)
        return 0;
    // A record no reservation promised: only a sector nobody holds.
    if (hv_journal_circle_free(j) == 0)
        return ENOSPC;
    j->joe_pused += 1;
    return 0;
}

// ---- records ----

hv_jbuf_t *hv_jbuf_init(hv_journal_t *j)
{
    hv_jbuf_t *jb = new (std::nothrow) hv_jbuf_t();
    if (jb == nullptr) {
        OV_ERROR(ENOMEM, "Journal buffer head allocation failed");
        return nullptr;
    }
    // Aligned to the sector size, which hv_journal_add asserts for each sector it fills.
    jb->jb_data = static_cast<ov_u8 *>(ov_aligned_zmalloc(j->joe_bufsz, j->joe_iosz));
    if (jb->jb_data == nullptr) {
        OV_ERROR(ENOMEM, "Journal buffer allocation failed");
        delete jb;
        return nullptr;
    }
    jb->jb_alen = j->joe_bufsz;
    return jb;
}

void hv_jbuf_deinit(hv_jbuf_t *jb)
{
    if (jb == nullptr)
        return;
    ov_aligned_free(jb->jb_data);
    delete jb;
}

// Makes a recycled or new buffer the current one. Apart from the start-up call, the caller holds
// joe_curlk and joe_curjb is null.
int hv_jbuf_install_current(hv_journal_t *j, int /*init*/)
{
    hv_jctx_t *jc = hvj_gjctx;
    hv_jbuf_t *jb = nullptr;
    {
        ov::LockGuard g(&jc->jc_fjblk);
        jb = jc->jc_fjbq.pop_front();
        if (jb != nullptr)
            jc->jc_fjbcnt--;
    }
    if (jb != nullptr) {
        jb->jb_boff = 0;
        jb->jb_len = 0;
        jb->jb_flags = 0;
        jb->jb_err = 0;
        jb->jb_donecnt = 0;
        // Records need not fill their last sector, so old bytes would otherwise be written out
        // behind the new ones.
        memset(jb->jb_data, 0, jb->jb_alen);
    } else {
        jb = hv_jbuf_init(j);
        if (jb == nullptr)
            return ENOMEM;
    }
    // Buffers follow each other without gaps, because hv_jbuf_schedule_io advances joe_off by the
    // bytes used before the next buffer is installed.
    jb->jb_off = j->joe_off;
    jb->jb_left = (ov_u32)(jb->jb_alen / j->joe_iosz);
    jb->jb_joe = j;
    j->joe_curjb = jb;
    return 0;
}

// Returns 0 with joe_curlk held and a current buffer that has nsect sectors left; on errors the
// lock is free. A request larger than a whole buffer would send an empty one to hv_jbuf_io, which
// asserts against that, so callers must stay within the limit hv_journal_reserve checks.
int hv_journal_get_curjb(hv_journal_t *j, ov_u32 nsect) NO_THREAD_SAFETY_ANALYSIS
{
    for (int pass = 0; pass < kCurjbPasses; pass++) {
        ov_lock(&j->joe_curlk);
        if (j->joe_curjb == nullptr && hv_jbuf_install_current(j, 0) != 0) {
            ov_unlock(&j->joe_curlk);
            return ENOMEM;
        }
        if (j->joe_curjb->jb_left >= nsect)
            return 0;
        // Detaches the buffer and drops joe_curlk, so the next pass locks again and installs a new
        // one.
        hv_jbuf_schedule_io(j, 0);
        // The caller holds the state lock shared, so the state is read as is.
        if (j->joe_state == HV_JSTATE_DISABLED) {
            OV_ERROR(EIO, "Failed to flush transaction to disk.");
            return EIO;
        }
    }
    return EBUSY;
}

// Prepares one sector for a record the journal makes itself. The caller holds the state lock, and
// on success must release joe_curlk after laying the record.
int hv_journal_get_metabuf(hv_journal_t *j) NO_THREAD_SAFETY_ANALYSIS  // curlk on success
{
    if (hv_journal_state_locked(j) != HV_JSTATE_RUNNING)
        return EIO;
    int rc = hv_journal_get_curjb(j, 1);
    if (rc != 0)
        OV_ERROR(rc, "Journal buffer get failed.");
    return rc;
}

// Writes a single-sector record at the head and returns its id. It checks nothing: joe_curlk must
// be held, a sector must be free in the buffer and accounted for, and the payload must fit behind
// the record header. Sequence fields stay 0, as there is just one sector.
ov_u64 hv_journal_lay_meta(hv_journal_t *j, const void *payload, ov_u32 len, bool own_otxid)
{
    ov_size S = j->joe_iosz;
    hv_jbuf_t *jb = j->joe_curjb;
    ov_u64 id = j->joe_txid++;
    hv_jrechdr_t h{};
    h.rhdr_magic = j->joe_hdr.hdr_rmagic;
    h.rhdr_txid = id;
    h.rhdr_otxid = own_otxid ? id : 0;
    h.rhdr_gen = j->joe_hdr.hdr_gen;
    h.rhdr_len = len;
    h.rhdr_src = HV_JREC_SRC_JOURNAL;
    ov_md5(payload, len, h.rhdr_md5sum);
    ov_u8 *sec = jb->jb_data + jb->jb_boff;
    memcpy(sec, &h, sizeof(h));
    memcpy(sec + HV_JRECHDR_SIZE, payload, len);
    jb->jb_boff += S;
    jb->jb_len += S;
    jb->jb_left--;
    // Only the last journaled id moves; joe_yutxid follows the transactions laid by
    // hv_journal_add.
    j->joe_yjid = id;
    return id;
}

// Fills the header of one sector, building it locally and copying it so that addr needs no
// particular alignment. The sequence number advances through seqp, so a record of 3 sectors is
// numbered 0, 1, 2 and each sector names 2 as the last.
void hv_journal_populate_hdr(hv_txn_t *txn, ov_u32 len, ov_u64 magic, ov_u32 gen, void *addr,
                             ov_u8 *seqp, const ov_u8 *md5sum, ov_u8 src)
{
    hv_jrechdr_t h{};
    h.rhdr_magic = magic;
    h.rhdr_txid = txn->tx_id;
    // A transaction without an origin id starts its own chain. The id is stored in the
    // transaction, so the later sectors of the record and joe_yutxoid get the same value.
    if (txn->tx_oid == 0) {
        txn->tx_oid = txn->tx_id;
        txn->tx_ovid = txn->tx_id;
    }
    h.rhdr_otxid = txn->tx_oid;
    h.rhdr_gen = gen;
    h.rhdr_len = len;
    h.rhdr_seq = (*seqp)++;
    h.rhdr_lseq = (ov_u8)(txn->tx_nsect - 1);
    h.rhdr_src = src;
    memcpy(h.rhdr_md5sum, md5sum, sizeof(h.rhdr_md5sum));
    memcpy(addr, &h, sizeof(h));
}

// Lays a reserved transaction into the current buffer and queues it; durability comes later, when
// the buffer is written and synced. The transaction must not be on any list, and its reservation
// must cover the payload.
int hv_journal_add(hv_journal_t *j, hv_txn_t *txn, ov_u8 *payload, ov_u64 *txidp, ov_u32 typnhdr,
                   ov_size typhdrsz)
{
    ov_size S = j->joe_iosz;
    OV_ASSERT(txn->tx_qlink.next == nullptr && txn->tx_jlink.next == nullptr &&
              txn->tx_jblink.next == nullptr);
    OV_ASSERT((ov_size)txn->tx_nsect * S >= (txn->tx_loglen + S - 1) / S * S);
    ov::ReadGuard sg(&j->joe_statelk);
    if (hv_journal_state_locked(j) != HV_JSTATE_RUNNING)
        return EIO;
    int rc = hv_journal_get_curjb(j, txn->tx_nsect);
    if (rc != 0) {
        OV_ERROR(rc, "Journal buffer get failed.");
        return rc;
    }
    {
        // The record is laid where its reservation promised room; one that
        // promised none takes free sectors.
        ov::LockGuard tg(&j->joe_txlk);
        bool ok = hv_journal_room_at_head(j, txn->tx_nsect);
        if (ok && (txn->tx_jhold & HV_TXN_HOLD_REC))
            txn->tx_jhold &= ~HV_TXN_HOLD_REC;
        else if (ok && hv_journal_circle_free(j) >= txn->tx_nsect)
            j->joe_pused += txn->tx_nsect;
        else
            ok = false;
        if (!ok) {
            // hv_journal_log_noroom locks joe_txlk again, so it is released first; joe_curlk goes
            // last because the message reads the current buffer.
            tg.unlock();
            hv_journal_log_noroom(j, txn->tx_nsect);
            ov_unlock(&j->joe_curlk);
            return ENOSPC;
        }
    }
    hv_jbuf_t *jb = j->joe_curjb;
    txn->tx_ssect = (ov_u32)(jb->jb_boff / S);
    txn->tx_off = txn->tx_voff = jb->jb_off + jb->jb_boff;
    // Ids are handed out under joe_curlk together with the space, so they rise in the same order
    // as the offsets.
    txn->tx_id = j->joe_txid++;
    txn->tx_vid = txn->tx_id;

    ov_u8 md5[16];
    // The checksum covers the payload alone, not the repeated type headers, and the same value
    // goes into every sector.
    ov_md5(payload, txn->tx_loglen, md5);
    // Each sector after the first repeats the type header, so typnhdr has to be one less than the
    // sector count. If 4000 bytes fit per sector, 9000 payload bytes with two 40-byte repeats
    // total 9080 and are laid as 4000, 4000 and 1080.
    ov_size total = txn->tx_loglen + (ov_size)typnhdr * typhdrsz;
    ov_size per = S - HV_JRECHDR_SIZE;
    ov_size pos = 0;  // payload bytes laid so far
    ov_u8 seq = 0;
    for (ov_u32 s = 0; s < txn->tx_nsect; s++) {
        ov_u8 *sec = jb->jb_data + jb->jb_boff + (ov_size)s * S;
        OV_ASSERT(((uintptr_t)sec & j->joe_iomask) == 0);
        ov_size len = std::min(total, per);
        total -= len;
        hv_journal_populate_hdr(txn, (ov_u32)len, j->joe_hdr.hdr_rmagic, j->joe_hdr.hdr_gen, sec,
                                &seq, md5, HV_JREC_SRC_JOURNAL);
        ov_u8 *dst = sec + HV_JRECHDR_SIZE;
        ov_size take = len;
        if (s != 0) {
            // The type header is the start of the payload, copied again at the front of each later
            // sector. In the example above these sectors then take 3960 and 1040 new bytes, which
            // brings pos to 9000.
            memcpy(dst, payload, typhdrsz);
            dst += typhdrsz;
            take -= typhdrsz;
        }
        memcpy(dst, payload + pos, take);
        pos += take;
    }
    OV_ASSERT(pos == txn->tx_loglen);
    jb->jb_boff += (ov_size)txn->tx_nsect * S;
    jb->jb_len += (ov_size)txn->tx_nsect * S;
    jb->jb_left -= txn->tx_nsect;
    j->joe_yjid = j->joe_yutxid = txn->tx_id;
    j->joe_yutxoid = txn->tx_oid;
    // Only the pointer is kept here; the sectors already have their own copy of the bytes.
    txn->tx_logdata = payload;
    if (txidp != nullptr)
        *txidp = txn->tx_id;
    jb->jb_txns.push_back(txn);
    {
        ov::LockGuard tg(&j->joe_txlk);
        // Queued while joe_curlk is still held, which keeps joe_txns in id order when several
        // writers add at once.
        j->joe_txns.push_back(txn);
    }
    ov_unlock(&j->joe_curlk);
    return 0;
}

// ---- buffer writes ----

void hv_jbuf_schedule_io(hv_journal_t *j, int sync) NO_THREAD_SAFETY_ANALYSIS
{
    hv_jbuf_t *jb = j->joe_curjb;
    OV_ASSERT(jb != nullptr && jb->jb_joe == j);
    j->joe_curjb = nullptr;
    // Advanced before the unlock, so the next buffer starts where this one ends.
    j->joe_off += jb->jb_len;
    ov_unlock(&j->joe_curlk);
    {
        ov::LockGuard ag(&j->joe_actlk);
        // Two writers can arrive here in the opposite order of their buffers, since joe_curlk is
        // already free. Inserting by offset keeps the active list in logical order.
        hv_jbuf_t *pos = nullptr;
        for (hv_jbuf_t &a : j->joe_actjbq) {
            if (a.jb_off > jb->jb_off) {
                pos = &a;
                break;
            }
        }
        if (pos != nullptr)
            hv_jbuf_list_t::insert_before(pos, jb);
        else
            j->joe_actjbq.push_back(jb);
        j->joe_actcnt++;
        jb->jb_flags |= HV_JB_ACTIVE;
    }
    // If queueing fails the write happens here and now, so the buffer is not left on the active
    // list without an outcome.
    if (sync || ov_queue_work(hvj_gjctx->jc_iopool, nullptr, hv_jbuf_io, jb) != 0)
        hv_jbuf_io(jb, nullptr, nullptr);
}

// Writes one buffer, splitting it where the circle ends, syncs the file, records success or
// failure in the flags and wakes the cleanup worker. Errors are not returned; they travel in
// jb_err.
void hv_jbuf_io(void *args, void * /*stats*/, void * /*tppriv*/)
{
    hv_jbuf_t *jb = static_cast<hv_jbuf_t *>(args);
    hv_journal_t *j = jb->jb_joe;
    ov_size S = j->joe_iosz;
    ov_off D = j->joe_dstart;
    ov_u64 hlen = j->joe_hdr.hdr_len;
    OV_ASSERT(jb->jb_len >= S);
    ov_off off = jb->jb_off;
    ov_off first_poff = hv_journal_loff2poff(off, hlen, D);
    ov_off P = first_poff;
    ov_size done = 0;
    int err = 0;
    while (done < jb->jb_len) {
        ov_size left = jb->jb_len - done;
        // The first sector of the circle is written alone, and other writes stop at the end of the
        // file. In a 40960-byte file with 4096-byte sectors, 20480 bytes from position 32768 go
        // out as 8192, then 4096 at the start of the circle, then 8192.
        ov_size wlen = P == D ? S : std::min<ov_size>(left, hlen - P);
        OV_ASSERT(wlen <= hlen - 2 * S);
        OV_DEBUG(2, "%s off: %llu poff: %llu len: %jd", j->joe_name, (unsigned long long)off,
                 (unsigned long long)P, (intmax_t)wlen);
        ov_ssize r = ov_pwrite(j->joe_fd, jb->jb_data + done, wlen, P);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        if (r == 0) {  // no progress: never loop on it
            err = EIO;
            break;
        }
        off += (ov_off)r;
        done += (ov_size)r;
        // Mapped again after each write, which handles both a short write and the return to the
        // start of the circle.
        P = hv_journal_loff2poff(off, hlen, D);
    }
    // Read now, because the buffer may be gone once its outcome is marked and the pool lock
    // released.
    bool first_of_generation = jb->jb_off == 0;
    // The records are durable only once synced; a failed sync fails the
    // buffer like a failed write.
    if (err == 0 && ov_fdatasync(j->joe_fd) != 0)
        err = errno != 0 ? errno : EIO;
    hv_jctx_t *jc = hvj_gjctx;
    ov_tpool_t *cp = jc->jc_cpool[j->joe_idx];
    OV_ASSERT(ov_tpool_workers(cp) <= 1);
    if (first_of_generation)
        ov_tpool_resume(cp);
    // The outcome is marked under the cleanup pool's lock: the worker cannot
    // decide to sleep between the mark and the wake-up, and once the lock is
    // let go the buffer, the journal and even the pool may be gone (the
    // shut-down frees them as soon as the worker has recycled the buffer).
    ov_tpool_lock(cp);
    {
        ov::LockGuard ag(&j->joe_actlk);
        if (err != 0) {
            jb->jb_err = (ov_u32)err;
            jb->jb_flags |= HV_JB_FAILED;
            OV_ERROR(err, "%s Journal buffer flush at off: %llu failed", j->joe_name,
                     (unsigned long long)first_poff);
        } else {
            jb->jb_flags |= HV_JB_WRITTEN;
        }
    }
    // Counted before the wake-up and still under the pool lock, as the journal may be freed once
    // that lock is released.
    j->joe_iogen.fetch_add(1);
    ov_tpool_wake_locked(cp);
    ov_tpool_unlock(cp);
}
