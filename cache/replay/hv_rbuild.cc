// The build passes of the start-up replay and the reflect driver.
//
// A build pass reads a journal sector by sector along its logical offsets,
// from right after the released transaction to the end of the youngest user
// record, and turns every record but DONE records back into a transaction
// that owns its joined payload. A payload whose digest does not match the
// one the journal wrote stops the engine: starting without the record would
// lose an operation, starting with it would invent one; the line names the
// transaction so that it can be looked at with the dump program.
//
// The user-log pass also brings each payload to the current record version
// and numbers the transactions as the cloud log's next ones, in log order,
// only after the whole range is read, so that an UNDO record met on the way
// takes its transaction out before it gets an id and leaves no gap.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "hv_jtranslate.h"
#include "hv_jwrite.h"
#include "hv_reflect.h"
#include "hv_replay.h"
#include "hv_uclog.h"
#include "ov_fault.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

using ull = unsigned long long;

// [start, start + left): from right after the released transaction (or the
// oldest user record) to the end of the youngest user record. That record
// takes one sector at least: an UNDO record has no slot of its own in the
// sector map, and one that closes the range must still be read.
void range_of(const hv_jdata_t &jd, ov_size S, ov_off *startp, ov_soff *leftp)
{
    ov_soff start;
    if (jd.jd_cutx_id != 0)
        start = jd.jd_cutx_off +
                (ov_soff)hv_journal_replay_txsectmap_getsect(&jd, jd.jd_cutx_id) * (ov_soff)S;
    else
        start = jd.jd_outx_off;
    ov_soff ysect = std::max<ov_soff>(hv_journal_replay_txsectmap_getsect(&jd, jd.jd_yutx_id), 1);
    *startp = (ov_off)start;
    *leftp = jd.jd_yutx_off + ysect * (ov_soff)S - start;
}

void drop_undone(hv_txnq_t *q, ov_u64 otxid)
{
    hv_txn_t *t;
    {
        ov::LockGuard g(&q->txq_lk);
        t = hv_txnq_find_otxid(q, otxid);
        if (t != nullptr)
            hv_txnq_remove_element(q, t);
    }
    if (t != nullptr)
        hv_txn_deinit(t);
}

void enqueue(hv_txnq_t *q, hv_txn_t *t) { hv_txnq_enqueue(q, t, 0); }

bool digest_matches(const hv_txn_t *t, const ov_u8 *last_sect)
{
    hv_jrechdr_t rh;
    memcpy(&rh, last_sect, sizeof(rh));
    ov_u8 md5[16];
    ov_md5(t->tx_logdata, t->tx_loglen, md5);
    return memcmp(md5, rh.rhdr_md5sum, sizeof(md5)) == 0;
}

int build(hv_jrctx_t *r, hv_txnq_t *q, int idx)
{
    const bool ulog = idx == HV_JOURNAL_ULOG;
    const hv_jdata_t &jd = r->jrc_jd[idx];
    hv_journal_t *j = jd.jd_joe;
    hv_journal_t *clog = r->jrc_jd[HV_JOURNAL_CLOG].jd_joe;
    const ov_size S = j->joe_iosz;
    ov_u8 *sect = r->jrc_rbuf;
    OV_INFO("%s replay - gen: %d - build phase, pass 0", j->joe_name, (int)j->joe_hdr.hdr_gen);
    ov_off loff;
    ov_soff left;
    range_of(jd, S, &loff, &left);
    OV_DEBUG(1, "%s replaying atmost %jd sectors", j->joe_name, (intmax_t)(left / (ov_soff)S));

    int err = 0;
    bool pushdone_seen = false;
    hv_txn_t *t = nullptr;
    while (left > 0) {
        if ((err = hv_journal_replay_lread(j, sect, S, loff)) != 0)
            break;
        hv_jrechdr_t rh;
        memcpy(&rh, sect, sizeof(rh));
        ov_u32 typ;
        memcpy(&typ, sect + HV_JRECHDR_SIZE, sizeof(typ));
        if (typ == HV_LOG_DONE) {
            OV_DEBUG(1, "Skipping DONE record %llu in build phase of %s", (ull)rh.rhdr_txid,
                     j->joe_name);
            loff += S;
            left -= (ov_soff)S;
            continue;
        }
        if (ulog && typ == HV_LOG_UNDO) {
            hv_log_undo_hdr_t u{};
            memcpy(&u, sect + HV_JRECHDR_SIZE, std::min(sizeof(u), S - HV_JRECHDR_SIZE));
            drop_undone(q, u.ud_otxid);
            loff += S;
            left -= (ov_soff)S;
            continue;
        }
        if (!ulog && typ == HV_LOG_PUSHDONE && !pushdone_seen) {
            hv_log_phdr_t ph{};
            memcpy(&ph, sect + HV_JRECHDR_SIZE, std::min(sizeof(ph), S - HV_JRECHDR_SIZE));
            OV_INFO("Oldest PUSHDONE record in scope for replay is %llu of txn %llu:%llu",
                    (ull)rh.rhdr_txid, (ull)ph.ph_txid, (ull)ph.ph_otxid);
            pushdone_seen = true;
        }
        t = hv_txn_init(nullptr, nullptr);
        if (t == nullptr)
            OV_FATAL(ENOMEM, "txn structure alloc failed during build phase of %s", j->joe_name);
        if (!ulog) {
            t->tx_id = t->tx_vid = rh.rhdr_txid;
            t->tx_off = t->tx_voff = loff;
        }
        t->tx_oid = t->tx_ovid = rh.rhdr_otxid;
        t->tx_nsect = (ov_u32)rh.rhdr_lseq + 1;
        if ((err = hv_journal_extract_payload(t, j, sect, &loff, &left)) != 0) {
            if (ulog)
                OV_ERROR(err, "Journal %s read failed at logical offset: %llu", j->joe_name,
                         (ull)loff);
            else
                OV_ERROR(err, "Journal %s read failed at %llu", j->joe_name, (ull)loff);
            break;
        }
        if (!digest_matches(t, sect)) {
            hv_jrechdr_t last;
            memcpy(&last, sect, sizeof(last));
            OV_FATAL(
                EINVAL,
                "Invalid log record found during build phase of %s, txid %llu, otxid %llu seq %u",
                j->joe_name, (ull)rh.rhdr_txid, (ull)rh.rhdr_otxid, (unsigned)last.rhdr_seq);
        }
        t->tx_joe = clog;
        if (ulog) {
            t->tx_flags |= HV_TXN_REPLAYED;
            if ((err = hv_log_translate(r, t)) != 0) {
                OV_ERROR(err, "Translating record version failed for %llu:%llu", (ull)t->tx_id,
                         (ull)t->tx_oid);
                break;
            }
            hv_set_cmnhdr_null_terminators(t);
        } else {
            t->tx_flags |= HV_TXN_CLOG_ONDISK | HV_TXN_REPLAYED | HV_TXN_LOGDONE;
            if (typ == HV_LOG_PUSHDONE) {
                OV_DEBUG(1, "Building temporay PUSHDONE txn %llu on %s", (ull)t->tx_id,
                         j->joe_name);
            } else {
                OV_DEBUG(1, "Building %llu of %s as %llu:%llu(%p)", (ull)rh.rhdr_txid, j->joe_name,
                         (ull)t->tx_id, (ull)t->tx_oid, (void *)t);
                hv_set_cmnhdr_null_terminators(t);
            }
        }
        enqueue(q, t);
        t = nullptr;
    }
    if (err != 0) {
        if (t != nullptr)
            hv_txn_deinit(t);
        return err;
    }
    if (!ulog)
        return 0;

    r->jrc_wbuf = static_cast<ov_u8 *>(ov_aligned_zmalloc(std::max(r->jrc_wbufsz, S), S));
    if (r->jrc_wbuf == nullptr) {
        OV_ERROR(ENOMEM, "Journal I/O buffer allocation failed");
        return ENOMEM;
    }
    ov::LockGuard g(&q->txq_lk);
    for (hv_txn_t &x : q->txq_head) {
        x.tx_id = x.tx_vid = r->jrc_txid++;
        x.tx_off = x.tx_voff = r->jrc_noff;
        r->jrc_noff += (ov_off)x.tx_nsect * S;
        OV_DEBUG(1, "Building %llu of %s as %llu:%llu(%p)", (ull)x.tx_oid, j->joe_name,
                 (ull)x.tx_id, (ull)x.tx_oid, (void *)&x);
    }
    return 0;
}

}  // namespace

int hv_journal_replay_lread(hv_journal_t *j, void *buf, ov_size n, ov_off loff)
{
    const ov_u64 lap = j->joe_hdr.hdr_len - j->joe_dstart;
    const ov_off poff = j->joe_dstart + loff % lap;
    ov_ssize got = ov_pread_full(j->joe_fd, buf, n, poff);
    if (got == (ov_ssize)n)
        return 0;
    int err = got < 0 ? errno : EIO;
    OV_ERROR(err, "Journal %s read failed at poff: %llu, loff: %llu", j->joe_name,
             (unsigned long long)poff, (unsigned long long)loff);
    return err;
}

int hv_journal_extract_payload(hv_txn_t *t, hv_journal_t *j, ov_u8 *sect, ov_off *loffp,
                               ov_soff *leftp)
{
    const ov_size S = j->joe_iosz;
    const ov_size c = S - HV_JRECHDR_SIZE;
    ov_u32 tv[2];
    memcpy(tv, sect + HV_JRECHDR_SIZE, sizeof(tv));
    // A type never written has no header to repeat; its digest tells.
    const int hs = hv_log_typhdr_size(tv[0], tv[1]);
    const ov_size h = hs > 0 ? (ov_size)hs : 0;
    const ov_u32 nsect = t->tx_nsect;
    ov_u32 len0;
    memcpy(&len0, sect + offsetof(hv_jrechdr_t, rhdr_len), sizeof(len0));
    // Sized for what the sectors can carry: the first one's bytes, the
    // others' at most whole. A sector's worth for every record instead
    // faulted in a fresh page per record on a full log.
    const ov_size cap = std::min<ov_size>(len0, c) + (ov_size)(nsect - 1) * (c > h ? c - h : 0);
    t->tx_logdata = static_cast<ov_u8 *>(ov_calloc(1, std::max<ov_size>(cap, 1)));
    if (t->tx_logdata == nullptr)
        OV_FATAL(ENOMEM, "txn logdata alloc failed during build phase of %s", j->joe_name);
    t->tx_loglen = 0;
    for (ov_u32 i = 0; i < nsect; i++) {
        if (i != 0) {
            if (int err = hv_journal_replay_lread(j, sect, S, *loffp))
                return err;
        }
        ov_u32 len;
        memcpy(&len, sect + offsetof(hv_jrechdr_t, rhdr_len), sizeof(len));
        const ov_size n = std::min<ov_size>(len, c);
        if (i == 0) {
            memcpy(t->tx_logdata, sect + HV_JRECHDR_SIZE, n);
            t->tx_loglen += n;
        } else if (n > h) {
            memcpy(t->tx_logdata + t->tx_loglen, sect + HV_JRECHDR_SIZE + h, n - h);
            t->tx_loglen += n - h;
        }
        *loffp += S;
        *leftp -= (ov_soff)S;
    }
    return 0;
}

void hv_set_cmnhdr_null_terminators(hv_txn_t *t)
{
    OV_ASSERT(t->tx_loglen >= sizeof(hv_log_cmnhdr_t));
    ov_u32 tv[2];
    memcpy(tv, t->tx_logdata, sizeof(tv));
    ov_u32 from = 0;
    switch (tv[0]) {
    case HV_LOG_UPLOAD_FILE:
    case HV_LOG_DUPLOAD_FILE:
    case HV_LOG_UPLOAD_FILE_VAIN:
    case HV_LOG_DUPLOAD_FILE_VAIN: from = 5; break;
    case HV_LOG_CREATE_DIR:
    case HV_LOG_DELETE_DIR:
    case HV_LOG_RENAME_DIR: from = 2; break;
    case HV_LOG_DELETE_FILE: from = 3; break;
    case HV_LOG_RENAME_FILE: from = 4; break;
    default: OV_ASSERT(0);
    }
    if (tv[1] < from)
        return;
    hv_log_cmnhdr_t *cmn = reinterpret_cast<hv_log_cmnhdr_t *>(t->tx_logdata);
    cmn->cmn_appname[HV_LOG_APPNAME_LEN - 1] = '\0';
    cmn->cmn_oi.oi_username[HV_LOG_USERNAME_LEN - 1] = '\0';
}

int hv_journal_replay_build_ulog(hv_jrctx_t *r, hv_txnq_t *q)
{
    int err = build(r, q, HV_JOURNAL_ULOG);
    if (err == 0)
        err = OV_CRASH_POINT("replay.built.ulog");
    return err;
}

int hv_journal_replay_build_clog(hv_jrctx_t *r, hv_txnq_t *q)
{
    int err = build(r, q, HV_JOURNAL_CLOG);
    if (err == 0)
        err = OV_CRASH_POINT("replay.built.clog");
    return err;
}

int hv_journal_replay_reflect_ulog(hv_jrctx_t *r, hv_txnq_t *q)
{
    const hv_jdata_t &ul = r->jrc_jd[HV_JOURNAL_ULOG];
    const hv_journal_t *uj = ul.jd_joe;
    OV_INFO("%s replay - gen: %d - reflect phase", uj->joe_name, (int)uj->joe_hdr.hdr_gen);
    std::vector<hv_txn_t *> txns;
    {
        ov::LockGuard g(&q->txq_lk);
        ov_u64 n = std::min<ov_u64>(q->txq_cnt, uj->joe_hdr.hdr_len >> uj->joe_ioshift);
        ov_u64 skip = q->txq_cnt - n;
        for (hv_txn_t &t : q->txq_head) {
            if (skip != 0) {
                skip--;
                continue;
            }
            txns.push_back(&t);
        }
    }
    hs_ctx_t *hs = hv_hash_init(sizeof(cfs_id_t), (ov_u32)(2 * txns.size()));
    if (hs == nullptr)
        return ENOMEM;
    for (hv_txn_t *t : txns)
        hv_logreplay_reflect_pass0(t, hs);
    int err = 0;
    hv_hash_iter_init(hs);
    while (const void *key = hv_hash_getnext(hs)) {
        hv_txn_t *t = static_cast<hv_txn_t *>(hv_hash_get(hs, key));
        if (t->tx_flags & HV_TXN_REFLECTED)
            continue;
        err = hv_logreplay_reflect_pass1(t, hs, uj->joe_hdr.hdr_hvgen, ul.jd_ytx_id + 1);
        if (err != 0)
            break;
        t->tx_flags |= HV_TXN_REFLECTED;
    }
    hv_hash_deinit(hs);
    if (err == 0)
        err = OV_CRASH_POINT("replay.reflected.ulog");
    return err;
}
