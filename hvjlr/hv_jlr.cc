// Journal reader: open, walks, record assembly and the searches.
//
// Invariants:
//  1. jlr_jrec == (hv_jrechdr_t *)jlr_buf, always.
//  2. Every read is one whole 4096-byte sector at a file offset of at most
//     hdr_len - 4096; a read never lands on the header sector through an
//     iterator (offsets below 4096 are raised to 4096, and an iterator that
//     reaches hdr_len steps on to hdr_len + 4096).
//  3. jlr_rec_whole is true only right after a transaction walk assembled the
//     record in jlr_buf and its payload matched rhdr_md5sum; any other read
//     clears it.
//  4. A logical or transaction iterator's current offset only grows and the
//     walk ends once it reaches the end offset, so every walk reads at most
//     one circle of sectors (plus the continuation sectors of the last record).
//  5. hvj_errno is 0 whenever a walk ends because the journal's current
//     contents end (end offset, empty sector, another generation, end of
//     file); otherwise it holds the failure.
#include "hv_jlr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <vector>

#include "hv_jlr_int.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

int hvj_errno = 0;

namespace {

hv_jrechdr_t rechdr_of(const ov_u8 *sector)
{
    hv_jrechdr_t h;
    memcpy(&h, sector, sizeof(h));
    return h;
}

ov_u32 rectype_of(const ov_u8 *sector)
{
    ov_u32 t;
    memcpy(&t, sector + HV_JRECHDR_SIZE, sizeof(t));
    return t;
}

bool is_logical(const hv_jlogiter_t *jit)
{
    return jit->jit_type == HVJ_ITER_REC_LOGICAL || jit->jit_type == HVJ_ITER_TX_LOGICAL;
}

// Validates the header read at open. 0, or the errno with the reason logged.
int hvj_is_valid(hv_jlogread_t *jlr, const struct stat &st, hv_jtype_t jtype)
{
    const hv_jhdr_t &h = jlr->jlr_jhdr;
    if (h.hdr_len != (ov_u64)st.st_size) {
        OV_ERROR(EINVAL, "Invalid journal file");
        return EINVAL;
    }
    if (h.hdr_magic != HV_ULOG_HDR_MAGIC && h.hdr_magic != HV_CLOG_HDR_MAGIC) {
        OV_ERROR(EINVAL, "Invalid journal magic");
        return EINVAL;
    }
    // Headers older than version 4 are not readable: the engine recreates
    // such a file rather than read it.
    if (h.hdr_ver < HV_JHDR_MIN_VERSION) {
        OV_ERROR(EINVAL, "Invalid journal file");
        return EINVAL;
    }
    if (jtype == HV_JOURNAL_TYPE_ULOG && h.hdr_magic != HV_ULOG_HDR_MAGIC) {
        OV_ERROR(EINVAL, "Expected ulog header");
        return EINVAL;
    }
    if (jtype == HV_JOURNAL_TYPE_CLOG && h.hdr_magic != HV_CLOG_HDR_MAGIC) {
        OV_ERROR(EINVAL, "Expected clog header");
        return EINVAL;
    }
    return 0;
}

}  // namespace

int hvj_pread_sector(hv_jlogread_t *jlr, ov_off off, ov_u8 *dst)
{
    if (off > jlr->jlr_jhdr.hdr_len - HVJ_SECTSZ) {
        hvj_errno = 0;
        return HVJ_READ_END;
    }
    ov_ssize n = ov_pread_full(jlr->jlr_fd, dst, HVJ_SECTSZ, off);
    if (n != HVJ_SECTSZ) {
        // A file that shrank under us reads short: that is a failed read.
        int err = n < 0 ? errno : EIO;
        OV_ERROR(err, "Journal type %d read failed at %llu", (int)jlr->jlr_jtype,
                 (unsigned long long)off);
        hvj_errno = err;
        return HVJ_READ_FAILED;
    }
    return HVJ_READ_OK;
}

int hvj_get_sector(hv_jlogread_t *jlr, ov_u8 *dst)
{
    ov_off off = jlr->jlr_poff;
    int rc = hvj_pread_sector(jlr, off, dst);
    if (rc != HVJ_READ_OK)
        return rc;
    jlr->jlr_rec_poff = off;
    jlr->jlr_poff = off + HVJ_SECTSZ;
    return HVJ_READ_OK;
}

hv_jrechdr_t *hvj_get_record(hv_jlogread_t *jlr)
{
    jlr->jlr_rec_whole = false;
    jlr->jlr_rec_len = 0;
    if (hvj_get_sector(jlr, jlr->jlr_buf) != HVJ_READ_OK)
        return nullptr;
    return jlr->jlr_jrec;
}

bool hvj_is_rec_empty(const hv_jrechdr_t *rec) { return hv_jrec_is_empty(rec); }

ov_off hvj_next_loff(const hv_jlogread_t *jlr, ov_off loff)
{
    loff += HVJ_SECTSZ;
    if (loff == jlr->jlr_jhdr.hdr_len)
        loff += HVJ_SECTSZ;
    return loff;
}

int hvj_txheader_size(ov_u32 type, ov_u32 ver) { return hv_log_typhdr_size(type, ver); }

int hvj_check_digest(const hv_jlogread_t *jlr, const hv_jrechdr_t &first, const ov_u8 *payload,
                     ov_size len, ov_off poff)
{
    ov_u8 md[16];
    ov_md5(payload, len, md);
    if (memcmp(md, first.rhdr_md5sum, sizeof(md)) != 0) {
        OV_ERROR(HVJ_EBADREC, "Journal type %d record %llu at %llu does not match its digest",
                 (int)jlr->jlr_jtype, (unsigned long long)first.rhdr_txid,
                 (unsigned long long)poff);
        return HVJ_EBADREC;
    }
    return 0;
}

int hvj_assemble(hv_jlogread_t *jlr, ov_u8 *buf, ov_off *next, bool move_reader, ov_u32 *paylen)
{
    const hv_jrechdr_t first = rechdr_of(buf);
    ov_size len = first.rhdr_len;
    if (len > HV_JREC_DATASZ)
        return HVJ_ETORN;
    if (first.rhdr_lseq > 0) {
        if (len < 8)
            return HVJ_ETORN;
        ov_u32 tv[2];
        memcpy(tv, buf + HV_JRECHDR_SIZE, sizeof(tv));
        int h = hvj_txheader_size(tv[0], tv[1]);
        if (h <= 0)
            return HVJ_EBADTYPE;  // unknown, or a one-sector kind claiming more
        const ov_size hsz = (ov_size)h;
        if (len < hsz)
            return HVJ_ETORN;
        alignas(8) ov_u8 sect[HVJ_SECTSZ];
        for (unsigned i = 1; i <= first.rhdr_lseq; i++) {
            ov_off poff = *next % jlr->jlr_jhdr.hdr_len;
            int rc;
            if (move_reader) {
                jlr->jlr_poff = poff;
                rc = hvj_get_sector(jlr, sect);
            } else {
                rc = hvj_pread_sector(jlr, poff, sect);
            }
            if (rc == HVJ_READ_FAILED)
                return hvj_errno;
            if (rc == HVJ_READ_END)
                return HVJ_ETORN;
            *next = hvj_next_loff(jlr, *next);
            const hv_jrechdr_t c = rechdr_of(sect);
            // Each continuation repeats the type header and carries the same
            // id, generation and count; anything else means the record was
            // torn by a crash or overwritten.
            if (hv_jrec_is_empty(sect) || c.rhdr_magic != first.rhdr_magic ||
                c.rhdr_txid != first.rhdr_txid || c.rhdr_gen != first.rhdr_gen || c.rhdr_seq != i ||
                c.rhdr_lseq != first.rhdr_lseq || rectype_of(sect) != tv[0] || c.rhdr_len < hsz ||
                c.rhdr_len > HV_JREC_DATASZ)
                return HVJ_ETORN;
            ov_size add = c.rhdr_len - hsz;
            if (HV_JRECHDR_SIZE + len + add > HVJ_BUFSZ) {
                OV_ERROR(HVJ_ETOOBIG, "Journal type %d record %llu is larger than %d bytes",
                         (int)jlr->jlr_jtype, (unsigned long long)first.rhdr_txid,
                         HVJ_BUFSZ - HV_JRECHDR_SIZE);
                return HVJ_ETOOBIG;
            }
            memcpy(buf + HV_JRECHDR_SIZE + len, sect + HV_JRECHDR_SIZE + hsz, add);
            len += add;
        }
    }
    int rc = hvj_check_digest(jlr, first, buf + HV_JRECHDR_SIZE, len, jlr->jlr_rec_poff);
    if (rc)
        return rc;
    memset(buf + HV_JRECHDR_SIZE + len, 0, HVJ_BUFSZ - HV_JRECHDR_SIZE - len);
    *paylen = (ov_u32)len;
    return 0;
}

// A DONE or PUSHDONE record the searches can rely on: one sector, its fixed
// fields whole, its digest, and for a DONE record an offset that
// names a data sector. A damaged one gets one ERROR line naming where it lies
// and HVJ_EBADREC; the searches pass over it and keep what older markers
// said, so a replay repeats more, never less.
int hvj_check_marker(const hv_jlogread_t *jlr, ov_u32 type)
{
    const hv_jrechdr_t h = rechdr_of(jlr->jlr_buf);
    const ov_size minlen = type == HV_LOG_DONE ? sizeof(hv_log_dhdr_v1_t) : sizeof(hv_log_phdr_t);
    const char *what = nullptr;
    if (h.rhdr_lseq != 0 || h.rhdr_len > HV_JREC_DATASZ || h.rhdr_len < minlen) {
        what = "is malformed";
    } else {
        ov_u8 md[16];
        ov_md5(jlr->jlr_buf + HV_JRECHDR_SIZE, h.rhdr_len, md);
        if (memcmp(md, h.rhdr_md5sum, sizeof(md)) != 0)
            what = "does not match its digest";
    }
    if (!what && type == HV_LOG_DONE) {
        hv_log_dhdr_v1_t d;
        memcpy(&d, jlr->jlr_buf + HV_JRECHDR_SIZE, sizeof(d));
        if (d.d_off < HVJ_SECTSZ || (ov_u64)d.d_off > jlr->jlr_jhdr.hdr_len - HVJ_SECTSZ ||
            d.d_off % HVJ_SECTSZ != 0)
            what = "names no data sector";
    }
    if (!what)
        return 0;
    OV_ERROR(HVJ_EBADREC, "Journal type %d %s record %llu at %llu %s; passed over",
             (int)jlr->jlr_jtype, typstring[type], (unsigned long long)h.rhdr_txid,
             (unsigned long long)jlr->jlr_rec_poff, what);
    return HVJ_EBADREC;
}

hv_jlogread_t *hvj_open(const char *jfile, hv_jtype_t jtype)
{
    OV_ASSERT(jtype == HV_JOURNAL_TYPE_DETECT || jtype == HV_JOURNAL_TYPE_ULOG ||
              jtype == HV_JOURNAL_TYPE_CLOG);
    auto *jlr = static_cast<hv_jlogread_t *>(ov_calloc(1, sizeof(hv_jlogread_t)));
    if (!jlr) {
        hvj_errno = ENOMEM;
        OV_ERROR(ENOMEM, "Journal record reader allocation failed");
        return nullptr;
    }
    jlr->jlr_fd = -1;
    int err = 0;
    struct stat st;
    // Non-blocking, so that a FIFO given by mistake is refused instead of
    // waiting for a writer.
    jlr->jlr_fd = ov_open(jfile, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (jlr->jlr_fd < 0) {
        err = errno;
        OV_ERROR(err, "Journal file %s open failed", jfile);
        goto fail;
    }
    if (fstat(jlr->jlr_fd, &st) != 0) {
        err = errno;
        OV_ERROR(err, "Journal file %s stat failed", jfile);
        goto fail;
    }
    if (!S_ISREG(st.st_mode) || st.st_size < HVJ_SECTSZ) {
        err = EINVAL;
        OV_ERROR(err, "Invalid journal file");
        goto fail;
    }
    {
        if (ov_pread_full(jlr->jlr_fd, jlr->jlr_buf, HVJ_SECTSZ, 0) != HVJ_SECTSZ) {
            err = ENXIO;
            OV_ERROR(err, "Journal %s read failed at %llu", jfile, 0ULL);
            goto fail;
        }
    }
    memcpy(&jlr->jlr_jhdr, jlr->jlr_buf, sizeof(jlr->jlr_jhdr));
    err = hvj_is_valid(jlr, st, jtype);
    if (err)
        goto fail;
    if (jlr->jlr_jhdr.hdr_ver < HV_JHDR_VERSION)
        jlr->jlr_jhdr.hdr_hvgen = 0;  // written before the field existed
    jlr->jlr_jtype =
        jlr->jlr_jhdr.hdr_magic == HV_ULOG_HDR_MAGIC ? HV_JOURNAL_TYPE_ULOG : HV_JOURNAL_TYPE_CLOG;
    jlr->jlr_jrec = reinterpret_cast<hv_jrechdr_t *>(jlr->jlr_buf);
    memset(jlr->jlr_buf, 0, sizeof(jlr->jlr_buf));
    jlr->jlr_rec_poff = ~(ov_off)0;
    jlr->jlr_poff = HVJ_SECTSZ;
    return jlr;

fail:
    hvj_errno = err;
    if (jlr->jlr_fd >= 0)
        ov_close(jlr->jlr_fd);
    ov_free(jlr);
    return nullptr;
}

void hvj_close(hv_jlogread_t *jlr)
{
    if (!jlr)
        return;
    if (jlr->jlr_fd >= 0)
        ov_close(jlr->jlr_fd);
    ov_free(jlr);
}

// The oldest record of the current generation: where the ids of record
// starts stop rising in file order. Only first sectors count: a continuation
// sector of a record cut by the wrap carries an id from before the drop. A
// journal written exactly up to its last sector has no drop; its oldest
// record is then its first record start. 1 found, 0 none (hvj_errno 0), -1
// failed.
int hvj_getfirst_lrec(hv_jlogread_t *jlr, ov_off *first)
{
    alignas(8) ov_u8 sect[HVJ_SECTSZ];
    ov_u64 a = jlr->jlr_jhdr.hdr_itxid;
    bool have_start = false, foreign_before = false;
    ov_off first_start = 0;
    ov_u64 first_txid = 0;
    jlr->jlr_poff = HVJ_SECTSZ;
    for (;;) {
        ov_off off = jlr->jlr_poff;
        int rc = hvj_get_sector(jlr, sect);
        if (rc == HVJ_READ_FAILED)
            return -1;
        if (rc == HVJ_READ_END)
            break;
        const hv_jrechdr_t h = rechdr_of(sect);
        if (hv_jrec_is_empty(sect) || h.rhdr_gen != jlr->jlr_jhdr.hdr_gen) {
            foreign_before = foreign_before || !have_start;
            continue;
        }
        if (h.rhdr_seq != 0)
            continue;
        if (!have_start) {
            have_start = true;
            first_start = off;
            first_txid = h.rhdr_txid;
        }
        if (h.rhdr_txid > a) {
            a = h.rhdr_txid;
            continue;
        }
        *first = off;
        return 1;
    }
    hvj_errno = 0;
    if (!have_start)
        return 0;
    // The ids never fell, so the circle never came round: the generation's
    // first record opens its records. Missing behind sectors of no record of
    // this generation, it never reached the disk while later buffers did (a
    // buffer write that failed, or a crash while buffers were written side by
    // side): the journal disabled itself there, nothing behind that hole was
    // ever durable, and the engine's start-up ends its records there too.
    if (foreign_before && first_txid != jlr->jlr_jhdr.hdr_itxid)
        return 0;
    *first = first_start;
    return 1;
}

hv_jlogiter_t *hvj_iter_open(hv_jlogread_t *jlr, hvj_iter_type itype, ov_off offset)
{
    if (!jlr)
        return nullptr;
    OV_ASSERT(itype == HVJ_ITER_REC_RAW || itype == HVJ_ITER_REC_LOGICAL ||
              itype == HVJ_ITER_TX_LOGICAL);
    ov_off start;
    ov_off end;
    if (itype == HVJ_ITER_REC_RAW) {
        start = offset <= HVJ_SECTSZ ? HVJ_SECTSZ : offset;
        end = jlr->jlr_jhdr.hdr_len;
    } else {
        int rc = hvj_getfirst_lrec(jlr, &start);
        if (rc <= 0)
            return nullptr;
        end = start + jlr->jlr_jhdr.hdr_len;
    }
    auto *jit = static_cast<hv_jlogiter_t *>(ov_calloc(1, sizeof(hv_jlogiter_t)));
    if (!jit) {
        hvj_errno = ENOMEM;
        OV_ERROR(ENOMEM, "Journal iterator allocation failed");
        return nullptr;
    }
    jit->jit_log = jlr;
    jit->jit_type = itype;
    jit->jit_start_loff = start;
    jit->jit_cur_loff = start;
    jit->jit_end_loff = end;
    return jit;
}

void hvj_iter_close(hv_jlogiter_t *jit) { ov_free(jit); }

hv_jrechdr_t *hvj_iter_next(hv_jlogiter_t *jit)
{
    if (!jit)
        return nullptr;
    hv_jlogread_t *jlr = jit->jit_log;
    const hv_jhdr_t &jh = jlr->jlr_jhdr;
    for (;;) {
        if (jit->jit_cur_loff >= jit->jit_end_loff) {
            hvj_errno = 0;
            return nullptr;
        }
        jlr->jlr_poff = jit->jit_cur_loff % jh.hdr_len;
        hv_jrechdr_t *rec = hvj_get_record(jlr);
        if (!rec)
            return nullptr;  // end of file (hvj_errno 0) or a failed read
        if (hvj_is_rec_empty(rec)) {
            hvj_errno = 0;
            return nullptr;
        }
        jit->jit_cur_loff = hvj_next_loff(jlr, jit->jit_cur_loff);
        if (jit->jit_type == HVJ_ITER_REC_RAW)
            return rec;
        if (rec->rhdr_gen != jh.hdr_gen) {
            hvj_errno = 0;
            return nullptr;
        }
        if (jit->jit_type == HVJ_ITER_REC_LOGICAL)
            return rec;
        // A record start is always seq 0; a continuation met here belongs to
        // a record whose first sectors the circle has overwritten.
        if (rec->rhdr_seq != 0)
            continue;
        ov_u32 len = 0;
        int rc = hvj_assemble(jlr, jlr->jlr_buf, &jit->jit_cur_loff, true, &len);
        if (rc) {
            hvj_errno = rc;
            return nullptr;
        }
        jlr->jlr_rec_whole = true;
        jlr->jlr_rec_len = len;
        return rec;
    }
}

void hvj_iter_seek(hv_jlogiter_t *jit, ov_off offset)
{
    if (!jit || offset > jit->jit_end_loff)
        return;
    if (offset < HVJ_SECTSZ)
        offset = HVJ_SECTSZ;  // sector 0 is the header, never a record
    if (is_logical(jit) && offset < jit->jit_start_loff) {
        // A file offset before the start lies in the circle's later part:
        // the walk goes on from there to the same end, never round again
        // over the records before the start.
        offset += jit->jit_log->jlr_jhdr.hdr_len;
        if (offset > jit->jit_end_loff)
            return;
    }
    jit->jit_cur_loff = offset;
}

hv_jrechdr_t *hvj_get_youngest_released(hv_jlogiter_t *jit, ov_off *offset)
{
    OV_ASSERT(jit && jit->jit_type == HVJ_ITER_REC_LOGICAL &&
              jit->jit_cur_loff == jit->jit_start_loff);
    hv_jlogread_t *jlr = jit->jit_log;
    bool seen = false;
    ov_off target = jit->jit_start_loff;
    while (hv_jrechdr_t *rec = hvj_iter_next(jit)) {
        if (rec->rhdr_seq != 0 || rectype_of(jlr->jlr_buf) != HV_LOG_DONE)
            continue;
        if (hvj_check_marker(jlr, HV_LOG_DONE))
            continue;  // an older DONE, or none, answers instead
        hv_log_dhdr_v1_t d;
        memcpy(&d, jlr->jlr_buf + HV_JRECHDR_SIZE, sizeof(d));
        seen = true;
        target = (ov_off)d.d_off;
    }
    if (hvj_errno)
        return nullptr;
    if (offset)
        *offset = target;
    hvj_iter_seek(jit, target);
    if (!seen)
        return nullptr;
    return hvj_iter_next(jit);
}

// The PUSHDONE the reader stands on settles a transaction the engine retired
// without a push: no mark of how far the pushes went, which the searches
// below take from the PUSHDONE records of pushes alone.
static bool pushdone_retired(const hv_jlogread_t *jlr)
{
    hv_log_phdr_t p;
    memcpy(&p, jlr->jlr_buf + HV_JRECHDR_SIZE, sizeof(p));
    return hv_log_pushdone_retired(&p);
}

hv_jrechdr_t *hvj_get_oldest_unpushed(hv_jlogiter_t *jit)
{
    OV_ASSERT(jit && jit->jit_type == HVJ_ITER_REC_LOGICAL &&
              jit->jit_cur_loff == jit->jit_start_loff);
    hv_jlogread_t *jlr = jit->jit_log;
    if (!hvj_get_youngest_released(jit, nullptr) && hvj_errno)
        return nullptr;

    std::vector<hvj_recinfo_t> recs;
    try {
        recs.reserve(jlr->jlr_jhdr.hdr_len / HVJ_SECTSZ);
    } catch (const std::bad_alloc &) {
        hvj_errno = ENOMEM;
        OV_ERROR(ENOMEM, "not enough memory for record info");
        return nullptr;
    }
    ov_u64 pushed = 0;
    for (;;) {
        ov_off at = jit->jit_cur_loff;
        hv_jrechdr_t *rec = hvj_iter_next(jit);
        if (!rec)
            break;
        // Only record starts: the search answers with a whole record.
        if (rec->rhdr_seq != 0)
            continue;
        ov_u32 type = rectype_of(jlr->jlr_buf);
        if (type == HV_LOG_PUSHDONE) {
            if (hvj_check_marker(jlr, HV_LOG_PUSHDONE) || pushdone_retired(jlr))
                continue;  // what older PUSHDONE records said stands
            memcpy(&pushed, jlr->jlr_buf + HV_JRECHDR_SIZE + offsetof(hv_log_phdr_t, ph_otxid),
                   sizeof(pushed));
            continue;
        }
        if (type == HV_LOG_DONE)
            continue;
        if (recs.size() < recs.capacity())
            recs.push_back({rec->rhdr_txid, rec->rhdr_otxid, at});
    }
    if (hvj_errno)
        return nullptr;
    // Every listed record covered by a PUSHDONE: nothing is left to push, and
    // answering with the last one would have it pushed a second time.
    for (const hvj_recinfo_t &ri : recs) {
        if (ri.rec_otxid > pushed) {
            hvj_iter_seek(jit, ri.rec_off);
            return hvj_iter_next(jit);
        }
    }
    return nullptr;
}

// The youngest record start of a user transaction in one journal.
static hv_jrechdr_t *hvj_find_youngest_usertx(hv_jlogread_t *jlr)
{
    hv_jlogiter_t *jit = hvj_iter_open(jlr, HVJ_ITER_REC_LOGICAL, 0);
    if (!jit)
        return nullptr;
    bool seen = false;
    ov_off last = 0;
    for (;;) {
        ov_off at = jit->jit_cur_loff;
        hv_jrechdr_t *rec = hvj_iter_next(jit);
        if (!rec)
            break;
        if (rec->rhdr_seq == 0 && hv_log_type_is_user(rectype_of(jlr->jlr_buf))) {
            seen = true;
            last = at;
        }
    }
    hv_jrechdr_t *rec = nullptr;
    if (hvj_errno == 0 && seen) {
        hvj_iter_seek(jit, last);
        rec = hvj_iter_next(jit);
    }
    hvj_iter_close(jit);
    return rec;
}

hv_jrechdr_t *hvj_get_youngest_usertx(hv_jlogread_t *ulogj, hv_jlogread_t *clogj)
{
    if (!ulogj || !clogj || ulogj->jlr_jtype != HV_JOURNAL_TYPE_ULOG ||
        clogj->jlr_jtype != HV_JOURNAL_TYPE_CLOG) {
        hvj_errno = EINVAL;
        return nullptr;
    }
    hv_jrechdr_t *rec = hvj_find_youngest_usertx(ulogj);
    if (rec || hvj_errno)
        return rec;
    return hvj_find_youngest_usertx(clogj);
}

int hvj_get_youngest_pushed(hv_jlogread_t *clogj, ov_u64 *utxid)
{
    if (utxid)
        *utxid = 0;
    if (!clogj || !utxid || clogj->jlr_jtype != HV_JOURNAL_TYPE_CLOG)
        return EINVAL;
    hv_jlogiter_t *jit = hvj_iter_open(clogj, HVJ_ITER_REC_LOGICAL, 0);
    if (!jit)
        return hvj_errno;
    // Without a usable DONE record nothing is known to be pushed: 0, and the
    // replay starts from the beginning.
    hv_jrechdr_t *rec = hvj_get_youngest_released(jit, nullptr);
    if (!rec) {
        hvj_iter_close(jit);
        return hvj_errno;
    }
    ov_u64 id = rec->rhdr_otxid;
    while ((rec = hvj_iter_next(jit))) {
        if (rec->rhdr_seq != 0 || rectype_of(clogj->jlr_buf) != HV_LOG_PUSHDONE)
            continue;
        if (hvj_check_marker(clogj, HV_LOG_PUSHDONE) || pushdone_retired(clogj))
            continue;
        memcpy(&id, clogj->jlr_buf + HV_JRECHDR_SIZE + offsetof(hv_log_phdr_t, ph_otxid),
               sizeof(id));
    }
    if (hvj_errno == 0)
        *utxid = id;
    hvj_iter_close(jit);
    return hvj_errno;
}
