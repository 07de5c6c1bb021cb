/*
 * Builds journal images in memory and writes them to files. An operation, done, push-done or undo
 * description becomes a payload: a typed header in the layout of the chosen version, then any path
 * texts. lay_record cuts the payload into sectors, each with its own record header, and
 * Journal::append places them at the next logical offset and hands out transaction ids. The
 * journal header is kept apart and reaches the image only in image() or save(). make_sample uses
 * all this to fill a matching pair of user and cloud logs.
 */
#include "hv_jimage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ov_sys.h"

namespace hvjimage {

namespace {

// The target must be zeroed beforehand, since no NUL is written here. A text longer than cap - 1
// is cut without notice.
void put_text(char *dst, size_t cap, const std::string &s)
{
    size_t n = std::min(s.size(), cap - 1);  // the last byte stays 0
    memcpy(dst, s.data(), n);
}

hv_log_ts_t ts(const Time &t) { return {t.sec, t.nsec}; }

hv_log_oi_t oi(ov_u64 userid, const std::string &username, const Time &t)
{
    hv_log_oi_t o{};
    o.oi_userid = userid;
    put_text(o.oi_username, sizeof(o.oi_username), username);
    o.oi_time = ts(t);
    return o;
}

// The common header of the current operation layouts. It carries origin, application name and
// drive id, which cmn1 has no fields for and so drops from old versions.
hv_log_cmnhdr_t cmn2(const Op &op, ov_u32 ver)
{
    hv_log_cmnhdr_t c{};
    c.cmn_typ = op.type;
    c.cmn_recver = ver;
    c.cmn_origin = op.origin;
    put_text(c.cmn_appname, sizeof(c.cmn_appname), op.appname);
    c.cmn_drvid = op.drvid;
    c.cmn_oi = oi(op.userid, op.username, op.optime);
    return c;
}

// Takes the type and origin info directly, for done, push-done and undo records, which have no Op
// behind them.
hv_log_cmnhdr_v1_t cmn1(ov_u32 type, ov_u32 ver, const hv_log_oi_t &o)
{
    hv_log_cmnhdr_v1_t c{};
    c.cmn_typ = type;
    c.cmn_recver = ver;
    c.cmn_oi = o;
    return c;
}

hv_log_cmnhdr_v1_t cmn1(const Op &op, ov_u32 ver)
{
    return cmn1(op.type, ver, oi(op.userid, op.username, op.optime));
}

// Appends the struct as it lies in memory, so field order, padding and byte order are those of the
// host build.
template <typename T>
void put(Bytes &out, const T &v)
{
    const auto *p = reinterpret_cast<const ov_u8 *>(&v);
    out.insert(out.end(), p, p + sizeof(v));
}

// Upload-shaped old headers share their first fields.
template <typename T>
void fill_uf_old(T &h, const Op &op, ov_u32 ver, ov_u32 len)
{
    h.uf_cmn = cmn1(op, ver);
    h.uf_pfid = op.pfid;
    h.uf_gid = op.gid;
    h.uf_eid = op.eid;
    h.uf_sha512 = op.sha512;
    h.uf_size = op.size;
    h.uf_state = op.state;
    h.uf_len = len;
}

// Fills what the old delete layouts share; a field that only a later one has, such as the lock
// token, is set by the caller after this.
template <typename T>
void fill_df_old(T &h, const Op &op, ov_u32 ver, ov_u32 len)
{
    h.df_cmn = cmn1(op, ver);
    h.df_pfid = op.pfid;
    h.df_gid = op.gid;
    h.df_eid = op.eid;
    h.df_sha512 = op.sha512;
    h.df_size = op.size;
    h.df_state = op.state;
    h.df_len = len;
}

// A rename has two parents: pfid is the source's and dpfid the target's. It also has two text
// lengths in place of one.
template <typename T>
void fill_rf_old(T &h, const Op &op, ov_u32 ver, ov_u32 slen, ov_u32 dlen)
{
    h.rf_cmn = cmn1(op, ver);
    h.rf_spfid = op.pfid;
    h.rf_dpfid = op.dpfid;
    h.rf_gid = op.gid;
    h.rf_eid = op.eid;
    h.rf_sha512 = op.sha512;
    h.rf_size = op.size;
    h.rf_state = op.state;
    h.rf_slen = slen;
    h.rf_dlen = dlen;
}

// Picks the struct by type and version and appends it. Old versions have a branch each; any other
// number takes the current struct but is still written as given, so a test can lay down a version
// the engine does not know. An unknown type appends no header at all.
void put_header(Bytes &out, const Op &op, ov_u32 ver, ov_u32 len, ov_u32 slen, ov_u32 dlen)
{
    switch (op.type) {
    case HV_LOG_UPLOAD_FILE:
    case HV_LOG_DUPLOAD_FILE:
    case HV_LOG_UPLOAD_FILE_VAIN:
    case HV_LOG_DUPLOAD_FILE_VAIN:
        // Each old upload layout adds to the one before: version 2 pveid, 3 the modification time,
        // 4 the lock token. What a layout has no field for is dropped from the Op.
        if (ver == 1) {
            hv_log_ufhdr_v1_t h{};
            fill_uf_old(h, op, ver, len);
            put(out, h);
        } else if (ver == 2) {
            hv_log_ufhdr_v2_t h{};
            fill_uf_old(h, op, ver, len);
            h.uf_pveid = op.pveid;
            put(out, h);
        } else if (ver == 3) {
            hv_log_ufhdr_v3_t h{};
            fill_uf_old(h, op, ver, len);
            h.uf_pveid = op.pveid;
            h.uf_lmodtime = ts(op.lmodtime);
            put(out, h);
        } else if (ver == 4) {
            hv_log_ufhdr_v4_t h{};
            fill_uf_old(h, op, ver, len);
            h.uf_pveid = op.pveid;
            h.uf_lmodtime = ts(op.lmodtime);
            h.uf_lktoken = op.lktoken;
            put(out, h);
        } else {
            // The current layout also has the alternate ids and size and the ctyp field, and it
            // uses the wider common header.
            hv_log_ufhdr_t h{};
            h.uf_cmn = cmn2(op, ver);
            h.uf_pfid = op.pfid;
            h.uf_gid = op.gid;
            h.uf_eid = op.eid;
            h.uf_altgid = op.altgid;
            h.uf_alteid = op.alteid;
            h.uf_altsize = op.altsize;
            h.uf_sha512 = op.sha512;
            h.uf_size = op.size;
            h.uf_state = op.state;
            h.uf_ctyp = op.ctyp;
            h.uf_len = len;
            h.uf_pveid = op.pveid;
            h.uf_lmodtime = ts(op.lmodtime);
            h.uf_lktoken = op.lktoken;
            put(out, h);
        }
        break;
    case HV_LOG_CREATE_DIR:
        if (ver == 1) {
            hv_log_cdhdr_v1_t h{};
            h.cd_cmn = cmn1(op, ver);
            h.cd_pfid = op.pfid;
            h.cd_fid = op.fid;
            h.cd_count = op.count;
            h.cd_len = len;
            put(out, h);
        } else {
            hv_log_cdhdr_t h{};
            h.cd_cmn = cmn2(op, ver);
            h.cd_pfid = op.pfid;
            h.cd_fid = op.fid;
            h.cd_count = op.count;
            h.cd_len = len;
            put(out, h);
        }
        break;
    case HV_LOG_DELETE_FILE:
        // Version 2 adds the lock token to version 1; later numbers take the current layout with
        // the alternate ids.
        if (ver == 1) {
            hv_log_dfhdr_v1_t h{};
            fill_df_old(h, op, ver, len);
            put(out, h);
        } else if (ver == 2) {
            hv_log_dfhdr_v2_t h{};
            fill_df_old(h, op, ver, len);
            h.df_lktoken = op.lktoken;
            put(out, h);
        } else {
            hv_log_dfhdr_t h{};
            h.df_cmn = cmn2(op, ver);
            h.df_pfid = op.pfid;
            h.df_gid = op.gid;
            h.df_eid = op.eid;
            h.df_altgid = op.altgid;
            h.df_alteid = op.alteid;
            h.df_altsize = op.altsize;
            h.df_sha512 = op.sha512;
            h.df_size = op.size;
            h.df_state = op.state;
            h.df_ctyp = op.ctyp;
            h.df_len = len;
            h.df_lktoken = op.lktoken;
            put(out, h);
        }
        break;
    case HV_LOG_DELETE_DIR:
        if (ver == 1) {
            hv_log_ddhdr_v1_t h{};
            h.dd_cmn = cmn1(op, ver);
            h.dd_pfid = op.pfid;
            h.dd_fid = op.fid;
            h.dd_state = op.state;
            h.dd_len = len;
            put(out, h);
        } else {
            hv_log_ddhdr_t h{};
            h.dd_cmn = cmn2(op, ver);
            h.dd_pfid = op.pfid;
            h.dd_fid = op.fid;
            h.dd_state = op.state;
            h.dd_len = len;
            put(out, h);
        }
        break;
    case HV_LOG_RENAME_FILE:
        if (ver == 1) {
            hv_log_rfhdr_v1_t h{};
            fill_rf_old(h, op, ver, slen, dlen);
            put(out, h);
        } else if (ver == 2) {
            hv_log_rfhdr_v2_t h{};
            fill_rf_old(h, op, ver, slen, dlen);
            h.rf_lktoken = op.lktoken;
            put(out, h);
        } else if (ver == 3) {
            // Differs from version 2 in carrying dgid as well.
            hv_log_rfhdr_v3_t h{};
            fill_rf_old(h, op, ver, slen, dlen);
            h.rf_dgid = op.dgid;
            h.rf_lktoken = op.lktoken;
            put(out, h);
        } else {
            hv_log_rfhdr_t h{};
            h.rf_cmn = cmn2(op, ver);
            h.rf_spfid = op.pfid;
            h.rf_dpfid = op.dpfid;
            h.rf_gid = op.gid;
            h.rf_eid = op.eid;
            h.rf_altgid = op.altgid;
            h.rf_alteid = op.alteid;
            h.rf_altsize = op.altsize;
            h.rf_dgid = op.dgid;
            h.rf_ngid = op.ngid;
            h.rf_neid = op.neid;
            h.rf_naltgid = op.naltgid;
            h.rf_nalteid = op.nalteid;
            h.rf_naltsize = op.naltsize;
            h.rf_sha512 = op.sha512;
            h.rf_size = op.size;
            h.rf_state = op.state;
            h.rf_ctyp = op.ctyp;
            h.rf_slen = slen;
            h.rf_dlen = dlen;
            h.rf_lktoken = op.lktoken;
            put(out, h);
        }
        break;
    case HV_LOG_RENAME_DIR:
        if (ver == 1) {
            hv_log_rdhdr_v1_t h{};
            h.rd_cmn = cmn1(op, ver);
            h.rd_spfid = op.pfid;
            h.rd_dpfid = op.dpfid;
            h.rd_fid = op.fid;
            h.rd_state = op.state;
            h.rd_slen = slen;
            h.rd_dlen = dlen;
            put(out, h);
        } else {
            hv_log_rdhdr_t h{};
            h.rd_cmn = cmn2(op, ver);
            h.rd_spfid = op.pfid;
            h.rd_dpfid = op.dpfid;
            h.rd_fid = op.fid;
            h.rd_state = op.state;
            h.rd_slen = slen;
            h.rd_dlen = dlen;
            put(out, h);
        }
        break;
    // With no header written, op_payload still returns the path and its NUL, which makes a record
    // of unknown shape.
    default: break;
    }
}

}  // namespace

cfs_id_t test_id(ov_u64 n)
{
    char text[HV_UUID_STRLEN + 1];
    // The mask keeps n to the 12 hex digits of the last group, so the text always fits its buffer.
    // test_id(0x200) ends in 000000000200, and even n = 0 gives an id that is not null.
    snprintf(text, sizeof(text), "00000000-0000-4000-8000-%012llx",
             (unsigned long long)(n & 0xffffffffffffULL));
    return id_from_text(text);
}

// A text that does not parse gives the null id without any report, so a typing mistake in a test
// shows up only as a null id later.
cfs_id_t id_from_text(const char *text)
{
    cfs_id_t id{};
    if (ov_uuid_parse(text, id.id) != 0)
        memset(&id, 0, sizeof(id));
    return id;
}

Bytes op_payload(const Op &op)
{
    // Version 0 means the engine's current version for this type.
    const ov_u32 ver = op.version ? op.version : hv_log_current_version(op.type);
    const bool two = op.type == HV_LOG_RENAME_FILE || op.type == HV_LOG_RENAME_DIR;
    // Default lengths count the NUL: "/a" gives 3. An explicit length changes only the number in
    // the header, never the text that follows, which lets a test build a record whose header and
    // text disagree.
    const ov_u32 slen = op.slen.value_or((ov_u32)op.path.size() + 1);
    const ov_u32 dlen = op.dlen.value_or((ov_u32)op.dpath.size() + 1);
    const ov_u32 len = op.len.value_or((ov_u32)op.path.size() + 1);
    Bytes out;
    put_header(out, op, ver, len, slen, dlen);
    out.insert(out.end(), op.path.begin(), op.path.end());
    out.push_back(0);
    // The two paths of a rename stand back to back, each with its NUL: "/a" and "/b" add 6 bytes
    // after the header. Other types ignore dpath.
    if (two) {
        out.insert(out.end(), op.dpath.begin(), op.dpath.end());
        out.push_back(0);
    }
    return out;
}

Bytes done_payload(const Done &d)
{
    hv_log_dhdr_t h{};
    h.d_cmn = cmn1(HV_LOG_DONE, d.version, oi(0, "", d.time));
    h.d_txid = d.txid;
    h.d_otxid = d.otxid;
    h.d_off = d.off;
    h.d_loff = d.loff;
    Bytes out;
    put(out, h);
    // Version 1 is made by cutting the current struct short, which works because the old layout is
    // a leading part of it.
    if (d.version == 1)
        out.resize(sizeof(hv_log_dhdr_v1_t));
    return out;
}

Bytes pushdone_payload(const PushDone &p)
{
    hv_log_phdr_t h{};
    h.ph_cmn = cmn1(HV_LOG_PUSHDONE, HV_LOG_PUSHDONE_VERSION, oi(p.userid, p.username, p.time));
    for (int i = 0; i < HV_LOG_NPDIDS; i++)
        h.ph_id[i] = p.ids[i];
    h.ph_txid = p.txid;
    h.ph_otxid = p.otxid;
    h.ph_ptyp = p.ptyp;
    // All request slots are written, used or not; a slot the caller left alone keeps the defaults
    // of PushDone.
    for (int i = 0; i < HV_LOG_NREQS; i++) {
        put_text(h.ph_req[i].req_id, sizeof(h.ph_req[i].req_id), p.req[i].id);
        h.ph_req[i].req_res = {p.req[i].status, p.req[i].overr, p.req[i].rcode};
    }
    Bytes out;
    put(out, h);
    return out;
}

Bytes undo_payload(const Undo &u)
{
    hv_log_undo_hdr_t h{};
    h.ud_cmn = cmn1(HV_LOG_UNDO, HV_LOG_UNDO_VERSION, oi(u.userid, u.username, u.time));
    // The undone operation is named here, in the payload. The record header's otxid is a separate
    // value that append() chooses.
    h.ud_otxid = u.otxid;
    h.ud_err = u.err;
    h.ud_utyp = u.utyp;
    h.ud_reason = u.reason;
    Bytes out;
    put(out, h);
    return out;
}

// Reads the type and version from the first two 32-bit words and asks the engine for the header
// size. A payload under 8 bytes or a pair the engine does not know gives 0, and then no header is
// repeated in later sectors.
ov_size typhdr_size_of(std::span<const ov_u8> payload)
{
    if (payload.size() < 8)
        return 0;
    ov_u32 tv[2];
    memcpy(tv, payload.data(), sizeof(tv));
    int sz = hv_log_typhdr_size(tv[0], tv[1]);
    return sz > 0 ? (ov_size)sz : 0;
}

ov_u32 sector_count(std::span<const ov_u8> payload)
{
    ov_size h = typhdr_size_of(payload);
    // The min keeps the subtraction from wrapping when a payload is shorter than the header its
    // type calls for. The result is at least 1.
    return 1 + hv_log_calc_ntyphdr(payload.size() - std::min(h, payload.size()), h, kSector);
}

// Splits a payload over sectors. The first holds the payload from its start, type header included;
// each later one repeats the type header and then continues where the last stopped. The digest
// covers the whole payload once and is the same in every sector, so it can be checked only after
// the pieces are joined without the repeated headers.
std::vector<Bytes> lay_record(std::span<const ov_u8> payload, const SectorHdr &hdr)
{
    const ov_size h = typhdr_size_of(payload);
    const ov_u32 n = sector_count(payload);
    ov_u8 md5[16];
    ov_md5(payload.data(), payload.size(), md5);

    std::vector<Bytes> sectors;
    ov_size pos = 0;  // payload bytes laid so far
    for (ov_u32 i = 0; i < n; i++) {
        Bytes s(kSector, 0);
        // Data space of one sector after its record header; a later sector loses h bytes of it to
        // the repeated type header.
        ov_size room = HV_JREC_DATASZ;
        ov_size at = HV_JRECHDR_SIZE;
        if (i > 0) {
            memcpy(s.data() + at, payload.data(), h);  // the repeated type header
            at += h;
            room -= h;
        }
        // The last sector takes what is left, and its remaining bytes stay zero.
        ov_size take = std::min(room, payload.size() - pos);
        memcpy(s.data() + at, payload.data() + pos, take);
        pos += take;

        hv_jrechdr_t r{};
        r.rhdr_magic = hdr.magic;
        r.rhdr_txid = hdr.txid;
        r.rhdr_otxid = hdr.otxid;
        r.rhdr_gen = hdr.gen;
        // Counts the repeated type header along with the payload bytes, but not the record header.
        r.rhdr_len = (ov_u32)(at + take - HV_JRECHDR_SIZE);
        r.rhdr_seq = (ov_u8)i;
        // lseq is the number of the last sector, not the count: a record of three has seq 0, 1, 2
        // and lseq 2 in each. Both fields are one byte wide.
        r.rhdr_lseq = (ov_u8)(n - 1);
        r.rhdr_src = hdr.src;
        memcpy(r.rhdr_md5sum, md5, sizeof(md5));
        memcpy(s.data(), &r, sizeof(r));
        sectors.push_back(std::move(s));
    }
    return sectors;
}

// Starts an all-zero image of at least two sectors, even for nsect 0 or 1. A kind other than ULOG
// gets the cloud log's magic numbers.
Journal::Journal(hv_jtype_t kind, ov_u64 nsect)
    : kind_(kind), img_(std::max<ov_u64>(nsect, 2) * kSector, 0)
{
    const bool ulog = kind == HV_JOURNAL_TYPE_ULOG;
    hdr_.hdr_magic = ulog ? HV_ULOG_HDR_MAGIC : HV_CLOG_HDR_MAGIC;
    hdr_.hdr_rmagic = ulog ? HV_ULOG_REC_MAGIC : HV_CLOG_REC_MAGIC;
    hdr_.hdr_len = img_.size();
    hdr_.hdr_gen = 1;
    hdr_.hdr_itxid = HV_JOURNAL_INITIAL_TXID;
    hdr_.hdr_ver = HV_JHDR_VERSION;
}

ov_off Journal::poff_of(ov_u64 loff) const
{
    // Logical offsets only grow as records are added, while the image has a fixed size; the
    // engine's own mapping finds the place in it.
    return hv_journal_loff2poff(loff, img_.size(), kSector);
}

// Lays a payload at the current end of the log and returns where it went, so that later done,
// push-done or undo records can refer to it. Options override single header values to build
// damaged or unusual records.
Placed Journal::append(std::span<const ov_u8> payload, const RecOpt &opt)
{
    ov_u32 type = 0;
    if (payload.size() >= 4)
        memcpy(&type, payload.data(), 4);
    Placed p;
    p.txid = opt.txid.value_or(next_txid_);
    // Without an override, done and push-done records carry 0 and any other record its own txid.
    ov_u64 dflt_otxid = (type == HV_LOG_DONE || type == HV_LOG_PUSHDONE) ? 0 : p.txid;
    p.otxid = opt.otxid.value_or(dflt_otxid);
    p.loff = loff_;
    p.poff = poff_of(loff_);

    SectorHdr sh;
    sh.magic = opt.magic.value_or(hdr_.hdr_rmagic);
    sh.txid = p.txid;
    sh.otxid = p.otxid;
    sh.gen = opt.gen.value_or(hdr_.hdr_gen);
    sh.src = opt.src;
    std::vector<Bytes> sectors = lay_record(payload, sh);
    // Flips the same bit in every sector, so the sectors still agree with each other but no longer
    // with the payload.
    if (opt.bad_md5) {
        for (Bytes &s : sectors)
            s[offsetof(hv_jrechdr_t, rhdr_md5sum)] ^= 0x01;
    }
    for (size_t i = 0; i < sectors.size(); i++) {
        ov_off at = poff_of(loff_);
        p.sectors.push_back(at);
        // Dropped sectors still get a position and still move the log on. With keep = 1, a
        // two-sector record leaves its second place as it was, like a write cut off midway; a
        // negative keep writes them all.
        if (opt.keep < 0 || (int)i < opt.keep)
            memcpy(img_.data() + at, sectors[i].data(), kSector);
        loff_ += kSector;
    }
    // Numbering goes on from an explicit txid: after 50 comes 51.
    next_txid_ = p.txid + 1;
    return p;
}

Placed Journal::add_op(const Op &op, const RecOpt &opt) { return append(op_payload(op), opt); }

// Fills a done record from the placement of the record it releases: its ids and both its physical
// and logical offsets.
Placed Journal::add_done(const Placed &released, const RecOpt &opt, Time t)
{
    Done d;
    d.txid = released.txid;
    d.otxid = released.otxid;
    d.off = (ov_s64)released.poff;
    d.loff = released.loff;
    d.time = t;
    return add_done(d, opt);
}

Placed Journal::add_done(const Done &d, const RecOpt &opt) { return append(done_payload(d), opt); }

Placed Journal::add_pushdone(const PushDone &p, const RecOpt &opt)
{
    return append(pushdone_payload(p), opt);
}

// Copies the ids of the record that was pushed; the request slots keep their defaults for the
// caller to fill.
PushDone pushdone_for(const Placed &done, ov_u32 ptyp, Time t)
{
    PushDone p;
    p.time = t;
    p.txid = done.txid;
    p.otxid = done.otxid;
    p.ptyp = ptyp;
    return p;
}

// Describes a push the server accepted: the first request gets an id made from the txid, such as
// "req-7", and status 200.
Placed Journal::add_pushdone_for(const Placed &pushed, ov_u32 ptyp, Time t)
{
    PushDone p = pushdone_for(pushed, ptyp, t);
    p.req[0].id = "req-" + std::to_string(pushed.txid);
    p.req[0].status = 200;
    return add_pushdone(p);
}

// Marks the record as retired through the first request's rcode; no status or request id is set.
Placed Journal::add_retired(const Placed &retired, ov_u32 type, Time t)
{
    PushDone p = pushdone_for(retired, type, t);
    p.req[0].rcode = HV_LOG_PD_RETIRED;
    return add_pushdone(p);
}

Placed Journal::add_undo(const Undo &u, const RecOpt &opt) { return append(undo_payload(u), opt); }

// Begins a new generation at logical offset 0 while transaction ids run on. Old sectors are not
// erased: they keep their earlier generation number until new records cover them.
void Journal::restart()
{
    hdr_.hdr_gen++;
    hdr_.hdr_itxid = next_txid_;
    loff_ = 0;
}

// A view straight into the image, so writes through it change the journal. The offset is not
// checked and should come from a Placed.
std::span<ov_u8> Journal::sector(ov_off poff) { return {img_.data() + poff, kSector}; }

void Journal::zero_sector(ov_off poff) { memset(img_.data() + poff, 0, kSector); }

const Bytes &Journal::image()
{
    // The header is copied in only now, so changes made through header() show up at the next call,
    // and bytes patched by hand in the header's place are overwritten.
    memcpy(img_.data(), &hdr_, sizeof(hdr_));
    return img_;
}

int Journal::save(const std::string &path)
{
    const Bytes &img = image();
    int fd = ov_creat(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    int err = ov_write_full(fd, img.data(), img.size());
    // A close error is kept only when the write gave none, so the first failure is the one
    // returned.
    if (ov_close(fd) != 0 && !err)
        err = errno;
    return err;
}

// Fills both logs with one short story. The order of the calls fixes the transaction ids, so
// inserting a record shifts the ids of all that follow it in that log.
void make_sample(Journal &u, Journal &c)
{
    const cfs_id_t drive = id_from_text("6f1c2a7e-3b44-4d2a-9e51-0c8d7b2f9a10");
    const cfs_id_t root = test_id(0x100);
    auto op = [&](ov_u32 type, std::string path, ov_s64 sec) {
        Op o;
        o.type = type;
        o.appname = "editor";
        o.drvid = drive;
        o.userid = 1001;
        o.username = "alice";
        o.optime = {sec, 250000000};
        o.pfid = root;
        o.path = std::move(path);
        o.state = 1;  // LOCAL
        o.ctyp = 3;   // FULL
        return o;
    };

    Op mk = op(HV_LOG_CREATE_DIR, "/Projects", 1700000000);
    mk.fid = test_id(0x200);
    Op up = op(HV_LOG_UPLOAD_FILE, "/Projects/plan.txt", 1700000010);
    up.pfid = mk.fid;
    up.gid = test_id(0x300);
    up.eid = test_id(0x301);
    up.altgid = up.gid;
    up.alteid = up.eid;
    up.size = up.altsize = 4096;
    up.lmodtime = {1700000009, 5};
    Op mv = op(HV_LOG_RENAME_FILE, "/Projects/plan.txt", 1700000020);
    mv.pfid = mk.fid;
    mv.dpfid = mk.fid;
    mv.gid = up.gid;
    mv.eid = up.eid;
    mv.dpath = "/Projects/plan-v2.txt";
    mv.size = 4096;
    // A deep path: the record takes two sectors.
    std::string deep = "/Projects/archive";
    // Each step appends the length so far: the 17-character start gets "/level-17", the next
    // "/level-26". Names stay short and distinct while the path grows past 5000 characters.
    while (deep.size() < 5000)
        deep += "/level-" + std::to_string(deep.size());
    deep += "/notes.md";
    Op big = op(HV_LOG_UPLOAD_FILE, deep, 1700000030);
    big.gid = test_id(0x400);
    big.eid = test_id(0x401);
    big.size = 123;
    Op del = op(HV_LOG_DELETE_FILE, "/Projects/old.txt", 1700000040);
    del.gid = test_id(0x500);
    del.eid = test_id(0x501);
    Op rmd = op(HV_LOG_DELETE_DIR, "/Tmp", 1700000050);
    rmd.fid = test_id(0x600);
    Op mvd = op(HV_LOG_RENAME_DIR, "/Projects", 1700000060);
    mvd.fid = mk.fid;
    mvd.dpfid = root;
    mvd.dpath = "/Work";

    // User log: every operation as it happened; the folder delete failed and
    // was undone; the log is released up to the two-sector upload.
    Placed u_mk = u.add_op(mk);
    Placed u_up = u.add_op(up);
    Placed u_mv = u.add_op(mv);
    Placed u_big = u.add_op(big);
    Placed u_del = u.add_op(del);
    Placed u_rmd = u.add_op(rmd);
    Undo undo;
    undo.userid = 1001;
    undo.username = "alice";
    undo.time = {1700000051, 0};
    // Ties the undo to the folder delete by that record's txid, so the delete must be added first.
    undo.otxid = u_rmd.txid;
    undo.err = 13;
    undo.utyp = HV_LOG_DELETE_DIR;
    undo.reason = 2;  // RENAME_FAIL
    u.add_undo(undo);
    Placed u_mvd = u.add_op(mvd);
    u.add_done(u_big, {}, {1700000070, 0});

    // Cloud log: the copies of the user-log operations (user-log ids kept in
    // otxid); the first two pushed and released, the rename pushed only, the
    // rest waiting.
    auto copy = [&](const Op &o, const Placed &from) {
        RecOpt ro;
        // The cloud log numbers its own records, so the ids drift apart: the upload is the second
        // record in the user log but the fourth here, after the folder's create, push-done and
        // done. otxid is what links the copies.
        ro.otxid = from.txid;
        return c.add_op(o, ro);
    };
    Placed c_mk = copy(mk, u_mk);
    c.add_pushdone_for(c_mk, HV_LOG_CREATE_DIR, {1700000001, 0});
    c.add_done(c_mk, {}, {1700000002, 0});
    Placed c_up = copy(up, u_up);
    c.add_pushdone_for(c_up, HV_LOG_UPLOAD_FILE, {1700000011, 0});
    c.add_done(c_up, {}, {1700000012, 0});
    Placed c_mv = copy(mv, u_mv);
    c.add_pushdone_for(c_mv, HV_LOG_RENAME_FILE, {1700000021, 0});
    // The folder delete is not copied, since it was undone in the user log.
    copy(big, u_big);
    copy(del, u_del);
    copy(mvd, u_mvd);
}

// Saves the user log first and then the cloud log. The first error is returned, and a user log
// already written stays in the folder.
int write_sample(const std::string &dir, const SampleOpt &opt)
{
    Journal u(HV_JOURNAL_TYPE_ULOG, opt.ulog_sectors);
    Journal c(HV_JOURNAL_TYPE_CLOG, opt.clog_sectors);
    // Both headers get the same value, and it must be set before save(), which copies the header
    // into the image.
    u.header().hdr_hvgen = 3;
    c.header().hdr_hvgen = 3;
    make_sample(u, c);
    int err = u.save(dir + "/" HV_ULOG_NAME);
    if (!err)
        err = c.save(dir + "/" HV_CLOG_NAME);
    return err;
}

}  // namespace hvjimage
