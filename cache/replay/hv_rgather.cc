// The gather passes of the start-up replay: one scan of each journal file in
// physical order, reading only sector headers and the record type (and the
// few fields of DONE, PUSHDONE and UNDO records), that sums the journal up
// for the start-up and the build passes.
//
// The scan meets the circle as it lies in the file: records of the newer lap
// first, from the data start on, then what is left of the older lap behind
// them. The wrap point is the first record whose txid does not rise; offsets
// before it get one lap added when they are made logical. A record torn by a
// crash while the youngest user record was written is taken back out of the
// summary, so nothing is rebuilt from a record whose payload never made it.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hv_jwrite.h"
#include "hv_replay.h"
#include "hv_uclog.h"
#include "ov_fault.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

using ull = unsigned long long;

// The multi-sector record being followed and the summary as it was before it.
struct Scan {
    ov_u64 msrtxid = 0;
    ov_u8 msrseq = 0;  // sectors still expected
    hv_jdata_t snap{};
};

// The bytes of a sector the scan reads: its header and the largest payload
// layout it takes fields from.
constexpr ov_size kSeen =
    HV_JRECHDR_SIZE +
    std::max({sizeof(hv_log_phdr_t), sizeof(hv_log_dhdr_v1_t), sizeof(hv_log_undo_hdr_t)});

// Up to `n` payload bytes of the `got` bytes read of a record sector into
// `dst`, the rest zeroed: a meta record's payload is read in place, and a
// sector smaller than the payload's layout must not be read past.
void payload_of(const ov_u8 *sect, ov_size got, void *dst, ov_size n)
{
    ov_size have = got - HV_JRECHDR_SIZE;
    memset(dst, 0, n);
    memcpy(dst, sect + HV_JRECHDR_SIZE, std::min(n, have));
}

ov_u32 type_of(const ov_u8 *sect)
{
    ov_u32 typ;
    memcpy(&typ, sect + HV_JRECHDR_SIZE, sizeof(typ));
    return typ;
}

// The logical offset of the record whose first sector is at file offset p.
ov_soff logical_of(const hv_jdata_t &jd, ov_soff p)
{
    const hv_journal_t *j = jd.jd_joe;
    ov_soff l = p - (ov_soff)j->joe_dstart;
    if (jd.jd_waround_off != 0 && l < (ov_soff)jd.jd_waround_off)
        l += (ov_soff)(j->joe_hdr.hdr_len - j->joe_dstart);
    return l;
}

void make_logical(const hv_jdata_t &jd, ov_soff *off)
{
    if (*off > 0)
        *off = logical_of(jd, *off);
}

// Gather pass 1 runs for a complete cloud-log record that carries a user-log
// record the user log has not released.
bool covers_unreleased(const hv_jrctx_t *r, const hv_jrechdr_t &rh, const Scan &sc)
{
    const hv_jdata_t &ul = r->jrc_jd[HV_JOURNAL_ULOG];
    const hv_jdata_t &cl = r->jrc_jd[HV_JOURNAL_CLOG];
    ov_u64 otxid = rh.rhdr_otxid;
    return ul.jd_yutx_id != 0 && otxid > ul.jd_cutx_id && otxid >= ul.jd_outx_id &&
           (cl.jd_yutx_id != sc.msrtxid || sc.msrseq == 0);
}

void update_nidchg(hv_jdata_t *jd, const hv_log_phdr_t &ph)
{
    auto differ = [&ph](int a, int b) {
        return hv_cfs_id_compare(&ph.ph_id[a], &ph.ph_id[b]) != 0;
    };
    switch (ph.ph_ptyp) {
    case HV_LOG_UPLOAD_FILE: jd->jd_nidchg += 3; break;
    case HV_LOG_CREATE_DIR: jd->jd_nidchg += 2; break;
    case HV_LOG_RENAME_FILE: jd->jd_nidchg += differ(1, 3) ? 1 : 0; break;
    case HV_LOG_RENAME_DIR: jd->jd_nidchg += (differ(1, 3) ? 1 : 0) + (differ(4, 6) ? 1 : 0); break;
    default: break;
    }
}

// The youngest user record was torn: it leaves the summary. DONE records
// read after it still count, also towards the youngest record, so that no id
// of a record that is on disk is handed out again.
void drop_partial(hv_jdata_t *jd, const Scan &sc)
{
    OV_WARN("Found a partial Multi-Sector Record %llu: %d. Restoring the saved journal data",
            (ull)sc.msrtxid, (int)sc.msrseq);
    if (sc.msrtxid == jd->jd_outx_id) {
        OV_INFO("Partial MSR %llu is the only record. Discarding it.", (ull)sc.msrtxid);
        const hv_jdata_t now = *jd;
        *jd = sc.snap;
        if (now.jd_cutx_id > jd->jd_cutx_id) {
            jd->jd_cutx_id = now.jd_cutx_id;
            jd->jd_cutx_oid = now.jd_cutx_oid;
            jd->jd_cutx_off = now.jd_cutx_off;
            if (jd->jd_yutx_id == 0) {
                jd->jd_yutx_id = jd->jd_cutx_id;
                jd->jd_yutx_oid = jd->jd_cutx_oid;
                jd->jd_yutx_off = jd->jd_cutx_off;
            }
        }
        if (now.jd_ydtx_id > jd->jd_ydtx_id) {
            jd->jd_ydtx_id = now.jd_ydtx_id;
            jd->jd_ydtx_off = now.jd_ydtx_off;
        }
        if (jd->jd_ydtx_id > jd->jd_ytx_id) {
            jd->jd_ytx_id = jd->jd_ydtx_id;
            jd->jd_ytx_off = jd->jd_ydtx_off;
        }
        return;
    }
    jd->jd_yutx_id = sc.snap.jd_yutx_id;
    jd->jd_yutx_oid = sc.snap.jd_yutx_oid;
    jd->jd_yutx_off = sc.snap.jd_yutx_off;
    jd->jd_ytx_id = std::max(jd->jd_ydtx_id, jd->jd_yutx_id);
    jd->jd_ytx_off = std::max(jd->jd_ydtx_off, jd->jd_yutx_off);
}

void log_summary(const hv_jdata_t &jd, bool clog)
{
    if (!clog) {
        OV_INFO("Oldest user txid: %llu, Logical offset: %lld", (ull)jd.jd_outx_id,
                (long long)jd.jd_outx_off);
        OV_INFO("Youngest user txid: %llu, Logical offset: %lld", (ull)jd.jd_yutx_id,
                (long long)jd.jd_yutx_off);
        OV_INFO("Youngest DONE record: %llu Logical offset: %lld", (ull)jd.jd_ydtx_id,
                (long long)jd.jd_ydtx_off);
        OV_INFO("Youngest user txid covered by a DONE record: %llu Logical offset: %lld",
                (ull)jd.jd_cutx_id, (long long)jd.jd_cutx_off);
        return;
    }
    OV_INFO("Oldest user txid: %llu Logical offset: %lld", (ull)jd.jd_outx_id,
            (long long)jd.jd_outx_off);
    OV_INFO("Youngest user txid: %llu Logical offset: %lld", (ull)jd.jd_yutx_id,
            (long long)jd.jd_yutx_off);
    OV_INFO("Youngest DONE record: %llu Logical offset: %lld", (ull)jd.jd_ydtx_id,
            (long long)jd.jd_ydtx_off);
    OV_INFO("Youngest user txid covered by DONE - txid: %llu otxid: %llu Logical offset: %lld",
            (ull)jd.jd_cutx_id, (ull)jd.jd_cutx_oid, (long long)jd.jd_cutx_off);
    OV_INFO("Youngest user txid covered by PUSHDONE - txid: %llu otxid: %llu", (ull)jd.jd_yptx_id,
            (ull)jd.jd_yptx_oid);
}

int gather(hv_jrctx_t *r, int idx)
{
    hv_jdata_t *jd = &r->jrc_jd[idx];
    hv_journal_t *j = jd->jd_joe;
    const bool clog = idx == HV_JOURNAL_CLOG;
    const ov_u32 gen = j->joe_hdr.hdr_gen;
    OV_INFO("%s replay - gen: %d hvgen: %llu - gather phase, pass 0", j->joe_name, (int)gen,
            (ull)j->joe_hdr.hdr_hvgen);
    if (gen == 0) {
        OV_DEBUG(1, "%s found a fresh journal, nothing to replay", j->joe_name);
        return 0;
    }
    const ov_size S = j->joe_iosz;
    const ov_u64 len = j->joe_hdr.hdr_len;
    const ov_off dstart = j->joe_dstart;
    ov_u8 *sect = r->jrc_rbuf;
    // Only a sector's header and the fixed fields of a meta record are
    // looked at: copying whole sectors out of a full log cost as much as the
    // scan itself.
    const ov_size want = std::min<ov_size>(S, kSeen);
    int err = 0;
    Scan sc;
    sc.snap = *jd;
    for (ov_off p = dstart; p < len; p += S) {
        ov_ssize n = ov_pread_full(j->joe_fd, sect, want, p);
        if (n != (ov_ssize)want) {
            err = n < 0 ? errno : EIO;
            OV_ERROR(err, "Journal %s read failed at %llu", j->joe_name, (ull)p);
            break;
        }
        const hv_jrechdr_t *rhp = reinterpret_cast<const hv_jrechdr_t *>(sect);
        hv_jrechdr_t rh;
        memcpy(&rh, sect, sizeof(rh));
        if (rh.rhdr_gen != gen)
            break;  // the end of this generation's records
        const ov_u64 txid = rh.rhdr_txid;

        if (rh.rhdr_seq != 0) {
            if (p == dstart) {
                // The rest of a record that wrapped from the end of the file.
                sc.msrtxid = txid;
                sc.msrseq = rh.rhdr_lseq;
            } else if (txid == sc.msrtxid && sc.msrseq != 0) {
                sc.msrseq--;
                if (clog && sc.msrseq == 0 && covers_unreleased(r, rh, sc))
                    hv_journal_replay_gather_ulog2(r, rhp);
            }
            continue;
        }

        if (rh.rhdr_lseq != 0 && (sc.msrtxid == 0 || sc.msrtxid < txid)) {
            if (!clog) {
                OV_INFO("Found first sector of MSR of %llu. Prev: %llu", (ull)txid,
                        (ull)sc.msrtxid);
                OV_INFO("jd_ytxid %llu", (ull)jd->jd_ytx_id);
            }
            sc.snap = *jd;
            sc.msrtxid = txid;
            sc.msrseq = rh.rhdr_lseq;
        } else if (txid == sc.msrtxid) {
            // The head of the record whose rest was met at the data start.
            sc.snap = *jd;
            if (sc.msrseq != 0)
                sc.msrseq--;
        }

        const ov_u32 typ = type_of(sect);
        hv_journal_replay_txsectmap_put(jd, rhp);
        if (!clog && typ != HV_LOG_DONE && typ != HV_LOG_PUSHDONE && typ != HV_LOG_UNDO)
            hv_journal_replay_txmap_put(r, txid, (ov_soff)p);

        if (typ == HV_LOG_DONE) {
            hv_log_dhdr_v1_t d;
            payload_of(sect, want, &d, sizeof(d));
            if (jd->jd_cutx_id < d.d_txid) {
                jd->jd_cutx_id = d.d_txid;
                jd->jd_cutx_oid = d.d_otxid;
                jd->jd_cutx_off = d.d_off;
                if (jd->jd_yutx_id == 0) {
                    jd->jd_yutx_id = jd->jd_cutx_id;
                    jd->jd_yutx_oid = jd->jd_cutx_oid;
                    jd->jd_yutx_off = jd->jd_cutx_off;
                }
            }
            if (jd->jd_ydtx_id < txid) {
                jd->jd_ydtx_id = txid;
                jd->jd_ydtx_off = (ov_soff)p;
            }
        } else if (typ == HV_LOG_PUSHDONE) {
            // The user log never holds one: its journal writes none.
            OV_ASSERT(clog);
            hv_log_phdr_t ph;
            payload_of(sect, want, &ph, sizeof(ph));
            // A retired transaction was not pushed: it says nothing of the
            // order of pushes, nor of ids.
            if (!hv_log_pushdone_retired(&ph)) {
                if (jd->jd_yptx_id == 0 || jd->jd_yptx_id < ph.ph_txid) {
                    jd->jd_yptx_id = ph.ph_txid;
                    jd->jd_yptx_oid = ph.ph_otxid;
                }
                update_nidchg(jd, ph);
            }
            if (jd->jd_outx_id == 0 || jd->jd_outx_id > txid) {
                jd->jd_outx_id = txid;
                jd->jd_outx_off = (ov_soff)p;
            }
            if (jd->jd_yutx_id < txid) {
                jd->jd_yutx_id = txid;
                jd->jd_yutx_off = (ov_soff)p;
            }
        } else {
            if (jd->jd_outx_id == 0 || jd->jd_outx_id > txid) {
                jd->jd_outx_id = txid;
                jd->jd_outx_oid = rh.rhdr_otxid;
                jd->jd_outx_off = (ov_soff)p;
            }
            if (jd->jd_yutx_id < txid) {
                jd->jd_yutx_id = txid;
                jd->jd_yutx_oid = rh.rhdr_otxid;
                jd->jd_yutx_off = (ov_soff)p;
            }
            if (clog && covers_unreleased(r, rh, sc))
                hv_journal_replay_gather_ulog2(r, rhp);
        }

        if (jd->jd_ytx_id == 0 || jd->jd_ytx_id < txid) {
            jd->jd_ytx_id = txid;
            jd->jd_ytx_off = (ov_soff)p;
        } else if (jd->jd_waround_off == 0) {
            jd->jd_waround_off = p - dstart;
        }
    }

    if (sc.msrtxid != 0 && sc.msrtxid == jd->jd_yutx_id && sc.msrseq != 0)
        drop_partial(jd, sc);
    // A journal with no record at all has nothing to convert. One whose
    // records are all DONE records still has offsets, its youngest record's
    // above all, where the start-up appends behind it: they are made logical
    // like any other's.
    if (jd->jd_ytx_id == 0)
        return err;
    for (ov_soff *off :
         {&jd->jd_outx_off, &jd->jd_yutx_off, &jd->jd_ytx_off, &jd->jd_ydtx_off, &jd->jd_cutx_off})
        make_logical(*jd, off);
    log_summary(*jd, clog);
    return err;
}

}  // namespace

int hv_journal_replay_gather_ulog(hv_jrctx_t *r)
{
    int err = gather(r, HV_JOURNAL_ULOG);
    if (err == 0)
        err = OV_CRASH_POINT("replay.gathered.ulog");
    return err;
}

int hv_journal_replay_gather_clog(hv_jrctx_t *r)
{
    int err = gather(r, HV_JOURNAL_CLOG);
    if (err == 0)
        err = OV_CRASH_POINT("replay.gathered.clog");
    return err;
}

void hv_journal_replay_gather_ulog2(hv_jrctx_t *r, const hv_jrechdr_t *rh)
{
    hv_jdata_t &ul = r->jrc_jd[HV_JOURNAL_ULOG];
    const hv_journal_t *uj = ul.jd_joe;
    const hv_journal_t *cj = r->jrc_jd[HV_JOURNAL_CLOG].jd_joe;
    const ov_u64 otxid = rh->rhdr_otxid;
    const ov_u64 txid = rh->rhdr_txid;
    OV_INFO("%s replay - gen: %d - gather phase, pass 1", uj->joe_name, (int)uj->joe_hdr.hdr_gen);
    OV_DEBUG(1, "%s replay - %llu of %s is covered by %llu", cj->joe_name, (ull)otxid, uj->joe_name,
             (ull)txid);
    ov_soff off = hv_journal_replay_txmap_get(r, otxid);
    make_logical(ul, &off);
    ul.jd_cutx_id = otxid;
    ul.jd_cutx_oid = otxid;
    ul.jd_cutx_off = off;
}

void hv_journal_replay_txsectmap_put(hv_jdata_t *jd, const hv_jrechdr_t *rh)
{
    ov_u32 typ;
    memcpy(&typ, rh->rhdr_data, sizeof(typ));
    const ov_u8 nsect = (ov_u8)((rh->rhdr_lseq + 1) & 0x3f);
    switch (typ) {
    case HV_LOG_DONE: return;
    case HV_LOG_PUSHDONE: *hv_jdata_slot(jd, rh->rhdr_txid) = {nsect, 0, 0}; return;
    case HV_LOG_UNDO: {
        ov_u64 undone;
        memcpy(&undone, rh->rhdr_data + offsetof(hv_log_undo_hdr_t, ud_otxid), sizeof(undone));
        *hv_jdata_slot(jd, undone) = {0, 0, 1};
        return;
    }
    default: *hv_jdata_slot(jd, rh->rhdr_txid) = {nsect, 1, 1}; return;
    }
}

void hv_journal_replay_txmap_put(hv_jrctx_t *r, ov_u64 txid, ov_soff poff)
{
    r->jrc_txmap[txid % r->jrc_txmapmax] = poff;
}

ov_soff hv_journal_replay_txmap_get(const hv_jrctx_t *r, ov_u64 txid)
{
    return r->jrc_txmap[txid % r->jrc_txmapmax];
}
