// Record printers: the journal header line, the sector header line and the
// lines of every record type and version, each at the file offset of the
// field it shows. Field positions come from the layouts in hv_uclog.h.
//
// Everything is read from the one sector given, with memcpy (the layouts are
// packed and the payload is only 4-byte aligned). Lengths in a sector are
// data, not trusted: a path never prints bytes beyond the sector.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "hv_fmtlog.h"
#include "hv_journal.h"
#include "hv_uclog.h"

using hvfmt::Out;

namespace {

constexpr size_t kPayload = HV_JREC_DATASZ;  // payload bytes a sector can hold

template <typename T>
T ld(const ov_u8 *p)
{
    // Copying into a local lets a field be read at any alignment. The bytes are taken in the
    // host's order, and T has to be a plain type that memcpy may fill.
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

template <size_t N>
const char *name_of(const char *const (&table)[N], ov_u64 v)
{
    // The value comes from the sector and may be anything; the remainder keeps the index inside
    // the table. An out-of-range number therefore prints some valid name: with 5 entries, 7 shows
    // entry 2. N is deduced from the array, so a plain pointer does not compile here.
    return table[v % N];
}

// One sector's payload being printed.
struct Sec {
    // A reference to the caller's buffer: every printer of the sector appends to the same text,
    // and a Sec must not outlive that buffer.
    Out &out;
    const ov_u8 *pl;  // payload: the sector's bytes after its header
    ov_u64 P;         // file offset of the payload
    ov_u32 seq;       // the sector's number within its record

    // These readers check no bounds. Their callers pass positions built from layout offsets and
    // fixed indexes, not from lengths found in the sector.
    ov_u32 u32(size_t pos) const { return ld<ov_u32>(pl + pos); }
    ov_u64 u64(size_t pos) const { return ld<ov_u64>(pl + pos); }
    ov_u8 u8(size_t pos) const { return pl[pos]; }

    // Starts a line by writing the file offset of payload position `pos`. It returns the shared
    // output, so the rest of the line can be chained on or added by later statements; the caller
    // ends the line with nl().
    Out &at(size_t pos) { return out.off(P + pos); }
    // "<label> %s" with the identifier at `pos`.
    void id(size_t pos, const char *label) { at(pos).lit(label).ch(' ').uuid(pl + pos).nl(); }
    void checksum(size_t pos) { at(pos).lit("checksum ").sha512(pl + pos).nl(); }
    void lmtime(size_t pos)
    {
        const auto t = ld<hv_log_ts_t>(pl + pos);
        at(pos).lit("lmtime ").ts(t.tv_sec, t.tv_nsec).nl();
    }
    // "<label> %s" with the text at `pos`, never beyond the sector.
    void path(size_t pos, const char *label)
    {
        // Runs to the first NUL or to the end of the payload, whichever comes first; no recorded
        // length is consulted.
        at(pos).lit(label).ch(' ').text(pl + pos, kPayload - pos).nl();
    }
    // "<label> %.*s" with `n` bytes at `pos` (offset shown at `off`).
    void path_n(ov_u64 off, size_t pos, const char *label, ov_u64 n)
    {
        // `off` and `pos` are separate because a damaged length can put the shown offset far
        // beyond the sector, while `pos` decides what is read.
        out.off(P + off).lit(label).ch(' ');
        // Testing `pos` first keeps the subtraction from wrapping round. With `pos` at or past the
        // end, the line still prints with its label and no text.
        if (pos < kPayload)
            out.text(pl + pos, n < kPayload - pos ? (size_t)n : kPayload - pos);
        out.nl();
    }
    // state() and ctyp() add to a line already begun and write no offset themselves, so at() has
    // to come first.
    Out &state(ov_u32 v) { return out.lit("state ").lit(name_of(statestring, v)); }
    Out &ctyp(ov_u8 v) { return out.lit("ctyp ").lit(name_of(ctypstring, v)); }
};

// ---- common headers ----

// Version 2: current operation records.
void print_cmnhdr_uf(Sec &s)
{
    const auto c = ld<hv_log_cmnhdr_t>(s.pl);
    // The names are printed straight from the payload, bounded by their field widths, since they
    // may fill the field without a NUL. Numbers come from the copy `c`.
    const size_t oi = offsetof(hv_log_cmnhdr_t, cmn_oi);
    s.at(0)
        .lit("type ")
        .lit(name_of(typstring, c.cmn_typ))
        .lit(" recver ")
        .dec(c.cmn_recver)
        .lit(" user ")
        .sdec((ov_s64)c.cmn_oi.oi_userid)
        .ch(':')
        .text(s.pl + oi + offsetof(hv_log_oi_t, oi_username), HV_LOG_USERNAME_LEN)
        .lit(" origin ")
        .lit(name_of(originstring, c.cmn_origin))
        .lit(" procname ")
        .text(s.pl + offsetof(hv_log_cmnhdr_t, cmn_appname), HV_LOG_APPNAME_LEN)
        .nl();
    s.id(offsetof(hv_log_cmnhdr_t, cmn_drvid), "drive-id");
    // The time lies inside the nested struct, so its file offset is the sum of both offsets.
    s.at(oi + offsetof(hv_log_oi_t, oi_time))
        .lit("ts ")
        .ts(c.cmn_oi.oi_time.tv_sec, c.cmn_oi.oi_time.tv_nsec)
        .nl();
}

void print_ts_v1(Sec &s)
{
    // Shared by the version 1 operation header and by the DONE, UNDO and PUSHDONE records, which
    // all keep their time at this place.
    const auto c = ld<hv_log_cmnhdr_v1_t>(s.pl);
    s.at(offsetof(hv_log_cmnhdr_v1_t, cmn_oi) + offsetof(hv_log_oi_t, oi_time))
        .lit("ts ")
        .ts(c.cmn_oi.oi_time.tv_sec, c.cmn_oi.oi_time.tv_nsec)
        .nl();
}

// Version 1: older operation records.
void print_cmnhdr_nonuf(Sec &s)
{
    const auto c = ld<hv_log_cmnhdr_v1_t>(s.pl);
    s.at(0)
        .lit("type ")
        .lit(name_of(typstring, c.cmn_typ))
        .lit(" recver ")
        .dec(c.cmn_recver)
        .lit(" user ")
        .sdec((ov_s64)c.cmn_oi.oi_userid)
        .ch(':')
        .text(s.pl + offsetof(hv_log_cmnhdr_v1_t, cmn_oi) + offsetof(hv_log_oi_t, oi_username),
              HV_LOG_USERNAME_LEN)
        .nl();
    print_ts_v1(s);
}

// PUSHDONE records are read with the version 1 header whatever version number they carry.
void print_cmnhdr_pushdone(Sec &s) { print_cmnhdr_nonuf(s); }

void print_cmnhdr_done_undo(Sec &s)
{
    // Same layout as the version 1 operation header, but the line leaves out the user.
    const auto c = ld<hv_log_cmnhdr_v1_t>(s.pl);
    s.at(0).lit("type ").lit(name_of(typstring, c.cmn_typ)).lit(" recver ").dec(c.cmn_recver).nl();
    print_ts_v1(s);
}

// Whether an operation record of this type and version starts with the
// version 2 common header.
bool has_cmnhdr_v2(ov_u32 type, ov_u32 ver)
{
    // Each threshold equals the highest version print_op() has a printer for, so a version added
    // there needs a decision here as well. For example, delete-file 2 is read with the version 1
    // header and delete-file 3 with version 2. Higher, unknown versions are read with the version
    // 2 header too.
    switch (type) {
    case HV_LOG_CREATE_DIR:
    case HV_LOG_DELETE_DIR:
    case HV_LOG_RENAME_DIR: return ver >= 2;
    case HV_LOG_DELETE_FILE: return ver >= 3;
    case HV_LOG_RENAME_FILE: return ver >= 4;
    default: return ver >= 5;  // the upload types
    }
}

// ---- paths that may span sectors ----

// The path data of this sector starts at payload position `h` (the type
// header's size); `l1` is the (source) path length, `l2` the destination
// path length of a two-path record.
void print_msr_paths(Sec &s, size_t h, ov_u32 l1, ov_u32 l2, bool two)
{
    // The path bytes one sector can carry after its type header. Signed 64-bit values hold the sum
    // of two 32-bit lengths and the product with the sector number without wrapping.
    const ov_s64 q = (ov_s64)(kPayload - h);
    const ov_s64 L1 = l1, L2 = l2;
    // `rel` counts from the start of this sector's path data and moves the shown offset and the
    // read position together. path_n() cuts the text again at the end of the sector.
    auto line = [&](ov_s64 rel, const char *label, ov_s64 n) {
        s.path_n(h + (ov_u64)rel, h + (size_t)rel, label, (ov_u64)(n < 0 ? 0 : n));
    };
    // Example with q = 100, L1 = 150, L2 = 80 and two paths: sector 0 prints 100 bytes of srcpath;
    // sector 1 prints 50 bytes of srcpath-cont, then 50 bytes of dstpath; sector 2 has f = 200 and
    // prints the last 30 bytes as dstpath-cont.
    if (s.seq == 0) {
        line(0, two ? "srcpath" : "fullpath", std::min(q, L1));
        if (two && L1 < q)
            line(L1, "dstpath", std::min(q - L1, L2));
        return;
    }
    // Holds because each sector of the record repeats the type header and so has the same room q
    // for path bytes.
    const ov_s64 f = q * s.seq;  // path bytes carried by the earlier sectors
    if (f < L1) {
        const ov_s64 r = std::min(L1 - f, q);
        line(0, two ? "srcpath-cont" : "fullpath-cont", r);
        if (two && r < q)
            line(r, "dstpath", std::min(q - r, L2));
    } else if (two && f == L1) {
        // The source ended exactly with the sector before, which had no room left to begin the
        // destination. It starts here, hence the label without "-cont": with q = 100 and L1 = 100,
        // this is sector 1.
        line(0, "dstpath", std::min(L2, q));
    } else if (two && L1 + L2 > f) {
        line(0, "dstpath-cont", std::min(L1 + L2 - f, q));
    }
    // Otherwise the lengths leave nothing for this sector: no path line.
}

// ---- type parts ----

// The fields the upload (and delete-file) versions 1 to 4 share, up to the
// file size line.
template <typename T>
void print_uf_v1_fields(Sec &s)
{
    // T only supplies the field offsets, so any layout with these uf_ names can use this. The
    // printers of the later versions add their extra fields after it.
    s.id(offsetof(T, uf_pfid), "pfid");
    s.id(offsetof(T, uf_gid), "gid");
    s.id(offsetof(T, uf_eid), "entry-id");
    s.checksum(offsetof(T, uf_sha512));
    // One line shows three fields but carries only the offset of the size. The state and the path
    // length are added to it, wherever they lie.
    s.at(offsetof(T, uf_size)).lit("filesize ").dec(s.u64(offsetof(T, uf_size))).ch(' ');
    s.state(s.u32(offsetof(T, uf_state)))
        .lit(" pathlen ")
        .sdec((ov_s32)s.u32(offsetof(T, uf_len)))
        .nl();
}

void print_ufhdr_v1(Sec &s)
{
    // In versions 1 to 3 the path length is printed but does not limit the path, which ends at a
    // NUL or at the end of the sector.
    print_uf_v1_fields<hv_log_ufhdr_v1_t>(s);
    s.path(sizeof(hv_log_ufhdr_v1_t), "fullpath");
}

void print_ufhdr_v2(Sec &s)
{
    print_uf_v1_fields<hv_log_ufhdr_v2_t>(s);
    s.id(offsetof(hv_log_ufhdr_v2_t, uf_pveid), "preveid");
    s.path(sizeof(hv_log_ufhdr_v2_t), "fullpath");
}

void print_ufhdr_v3(Sec &s)
{
    print_uf_v1_fields<hv_log_ufhdr_v3_t>(s);
    s.id(offsetof(hv_log_ufhdr_v3_t, uf_pveid), "preveid");
    s.lmtime(offsetof(hv_log_ufhdr_v3_t, uf_lmodtime));
    s.path(sizeof(hv_log_ufhdr_v3_t), "fullpath");
}

void print_ufhdr_v4(Sec &s)
{
    using T = hv_log_ufhdr_v4_t;
    print_uf_v1_fields<T>(s);
    s.id(offsetof(T, uf_pveid), "preveid");
    s.lmtime(offsetof(T, uf_lmodtime));
    s.id(offsetof(T, uf_lktoken), "lktoken");
    // From this version on the recorded length and the sector number decide which part of the path
    // is shown. A single path passes 0 and false for the destination.
    print_msr_paths(s, sizeof(T), s.u32(offsetof(T, uf_len)), 0, false);
}

// The fields the current upload and delete-file versions share, from the
// parent to the file size line.
template <typename T, size_t kPfid, size_t kAltgid, size_t kAlteid, size_t kAltsize, size_t kSha,
          size_t kSize, size_t kState, size_t kCtyp, size_t kLen>
void print_alt_fields(Sec &s)
{
    // The offsets come as template arguments because the upload and delete-file layouts name the
    // same fields with different prefixes.
    s.id(kPfid, "pfid");
    // The group and entry ids are reached by fixed steps of 16 bytes from the parent id; the
    // callers assert at compile time that their layout has them there.
    s.id(kPfid + 16, "gid");
    s.id(kPfid + 32, "entry-id");
    s.id(kAltgid, "altgid");
    s.at(kAlteid).lit("alteid ").uuid(s.pl + kAlteid).lit(" altsize ").dec(s.u64(kAltsize)).nl();
    s.checksum(kSha);
    s.at(kSize).lit("filesize ").dec(s.u64(kSize)).ch(' ');
    s.state(s.u32(kState)).ch(' ');
    // The length prints as a signed number, so a damaged 4294967295 shows as -1, while
    // print_msr_paths() takes the same field as unsigned.
    s.ctyp(s.u8(kCtyp)).lit(" pathlen ").sdec((ov_s32)s.u32(kLen)).nl();
}

void print_ufhdr_v5(Sec &s)
{
    using T = hv_log_ufhdr_t;
    // Guards the fixed steps in print_alt_fields(): a layout change that moved these ids would
    // otherwise print the wrong bytes under their labels.
    static_assert(offsetof(T, uf_gid) == offsetof(T, uf_pfid) + 16 &&
                  offsetof(T, uf_eid) == offsetof(T, uf_pfid) + 32);
    print_alt_fields<T, offsetof(T, uf_pfid), offsetof(T, uf_altgid), offsetof(T, uf_alteid),
                     offsetof(T, uf_altsize), offsetof(T, uf_sha512), offsetof(T, uf_size),
                     offsetof(T, uf_state), offsetof(T, uf_ctyp), offsetof(T, uf_len)>(s);
    s.id(offsetof(T, uf_pveid), "preveid");
    s.lmtime(offsetof(T, uf_lmodtime));
    s.id(offsetof(T, uf_lktoken), "lktoken");
    print_msr_paths(s, sizeof(T), s.u32(offsetof(T, uf_len)), 0, false);
}

template <typename T>
void print_cd_fields(Sec &s)
{
    s.id(offsetof(T, cd_pfid), "pfid");
    s.id(offsetof(T, cd_fid), "fid");
    // The count is 16 bits wide, which Sec has no reader for, so it is loaded directly.
    s.at(offsetof(T, cd_count)).lit("count ").sdec(ld<ov_u16>(s.pl + offsetof(T, cd_count))).nl();
    s.at(offsetof(T, cd_len)).lit("pathlen ").sdec((ov_s32)s.u32(offsetof(T, cd_len))).nl();
    print_msr_paths(s, sizeof(T), s.u32(offsetof(T, cd_len)), 0, false);
}

void print_cdhdr_v1(Sec &s) { print_cd_fields<hv_log_cdhdr_v1_t>(s); }
void print_cdhdr_v2(Sec &s) { print_cd_fields<hv_log_cdhdr_t>(s); }

// Delete file 1 has the layout of upload 1.
void print_dfhdr_v1(Sec &s)
{
    // Equal sizes put the path at the same position, and the equal offset of the length shows that
    // the fields before it have not shifted. Both are needed to reuse the upload printer.
    static_assert(sizeof(hv_log_dfhdr_v1_t) == sizeof(hv_log_ufhdr_v1_t) &&
                  offsetof(hv_log_dfhdr_v1_t, df_len) == offsetof(hv_log_ufhdr_v1_t, uf_len));
    print_ufhdr_v1(s);
}

void print_dfhdr_v2(Sec &s)
{
    static_assert(offsetof(hv_log_dfhdr_v2_t, df_len) == offsetof(hv_log_ufhdr_v1_t, uf_len));
    // The fields up to the path length are read through the upload 1 layout. The token and the
    // start of the path come from this record's own layout, which differs from there on.
    print_uf_v1_fields<hv_log_ufhdr_v1_t>(s);
    s.id(offsetof(hv_log_dfhdr_v2_t, df_lktoken), "lktoken");
    s.path(sizeof(hv_log_dfhdr_v2_t), "fullpath");
}

void print_dfhdr_v3(Sec &s)
{
    using T = hv_log_dfhdr_t;
    static_assert(offsetof(T, df_gid) == offsetof(T, df_pfid) + 16 &&
                  offsetof(T, df_eid) == offsetof(T, df_pfid) + 32);
    print_alt_fields<T, offsetof(T, df_pfid), offsetof(T, df_altgid), offsetof(T, df_alteid),
                     offsetof(T, df_altsize), offsetof(T, df_sha512), offsetof(T, df_size),
                     offsetof(T, df_state), offsetof(T, df_ctyp), offsetof(T, df_len)>(s);
    s.id(offsetof(T, df_lktoken), "lktoken");
    print_msr_paths(s, sizeof(T), s.u32(offsetof(T, df_len)), 0, false);
}

// The state line sits where the path length is.
template <typename T>
void print_dd_fields(Sec &s)
{
    s.id(offsetof(T, dd_pfid), "pfid");
    s.id(offsetof(T, dd_fid), "fid");
    // Only starts the line; state() on the next statement continues it.
    s.at(offsetof(T, dd_len));
    s.state(s.u32(offsetof(T, dd_state)))
        .lit(" pathlen ")
        .sdec((ov_s32)s.u32(offsetof(T, dd_len)))
        .nl();
    print_msr_paths(s, sizeof(T), s.u32(offsetof(T, dd_len)), 0, false);
}

void print_ddhdr_v1(Sec &s) { print_dd_fields<hv_log_ddhdr_v1_t>(s); }
void print_ddhdr_v2(Sec &s) { print_dd_fields<hv_log_ddhdr_t>(s); }

// "filesize %llu state %s [ctyp %s ]spathlen %d dpathlen %d" of a rename.
template <typename T>
void print_rf_size_line(Sec &s, bool with_ctyp)
{
    s.at(offsetof(T, rf_size)).lit("filesize ").dec(s.u64(offsetof(T, rf_size))).ch(' ');
    s.state(s.u32(offsetof(T, rf_state))).ch(' ');
    // Layouts without rf_ctyp drop this block at compile time, since its offset could not be
    // formed for them. For those that have the field, `with_ctyp` decides at run time.
    if constexpr (requires(T t) { t.rf_ctyp; }) {
        if (with_ctyp)
            s.ctyp(s.u8(offsetof(T, rf_ctyp))).ch(' ');
    }
    s.out.lit("spathlen ")
        .sdec((ov_s32)s.u32(offsetof(T, rf_slen)))
        .lit(" dpathlen ")
        .sdec((ov_s32)s.u32(offsetof(T, rf_dlen)))
        .nl();
}

template <typename T>
void print_rf_v1_fields(Sec &s)
{
    // Serves versions 1 and 2, whose lines are the same up to the size line; version 3 has one
    // more id before the checksum and so lists its fields itself.
    s.id(offsetof(T, rf_spfid), "spfid");
    s.id(offsetof(T, rf_dpfid), "dpfid");
    s.id(offsetof(T, rf_gid), "gid");
    s.id(offsetof(T, rf_eid), "entry-id");
    s.checksum(offsetof(T, rf_sha512));
    print_rf_size_line<T>(s, false);
}

void print_rfhdr_v1(Sec &s)
{
    using T = hv_log_rfhdr_v1_t;
    print_rf_v1_fields<T>(s);
    // Widened to 64 bits so that adding the header size to a damaged length near 4294967295 does
    // not wrap round to a small position.
    const ov_u64 slen = s.u32(offsetof(T, rf_slen)), dlen = s.u32(offsetof(T, rf_dlen));
    const size_t h = sizeof(T);
    s.path_n(h, h, "srcpath", slen);
    // The destination follows the source's bytes; only what lies in this
    // sector prints.
    s.path_n(h + slen, slen < kPayload - h ? h + (size_t)slen : kPayload, "dstpath", dlen);
}

void print_rfhdr_v2(Sec &s)
{
    using T = hv_log_rfhdr_v2_t;
    print_rf_v1_fields<T>(s);
    s.id(offsetof(T, rf_lktoken), "lktoken");
    print_msr_paths(s, sizeof(T), s.u32(offsetof(T, rf_slen)), s.u32(offsetof(T, rf_dlen)), true);
}

void print_rfhdr_v3(Sec &s)
{
    using T = hv_log_rfhdr_v3_t;
    s.id(offsetof(T, rf_spfid), "spfid");
    s.id(offsetof(T, rf_dpfid), "dpfid");
    s.id(offsetof(T, rf_gid), "gid");
    s.id(offsetof(T, rf_eid), "entry-id");
    s.id(offsetof(T, rf_dgid), "dgid");
    s.checksum(offsetof(T, rf_sha512));
    print_rf_size_line<T>(s, false);
    s.id(offsetof(T, rf_lktoken), "lktoken");
    print_msr_paths(s, sizeof(T), s.u32(offsetof(T, rf_slen)), s.u32(offsetof(T, rf_dlen)), true);
}

void print_rfhdr_v4(Sec &s)
{
    using T = hv_log_rfhdr_t;
    s.id(offsetof(T, rf_spfid), "spfid");
    s.id(offsetof(T, rf_dpfid), "dpfid");
    s.id(offsetof(T, rf_gid), "gid");
    s.id(offsetof(T, rf_eid), "entry-id");
    s.id(offsetof(T, rf_altgid), "altgid");
    // Two fields on one line, at the offset of the id, as in print_alt_fields(). The "nalteid"
    // line below has the same form.
    s.at(offsetof(T, rf_alteid))
        .lit("alteid ")
        .uuid(s.pl + offsetof(T, rf_alteid))
        .lit(" altsize ")
        .dec(s.u64(offsetof(T, rf_altsize)))
        .nl();
    s.id(offsetof(T, rf_dgid), "dgid");
    s.id(offsetof(T, rf_ngid), "ngid");
    s.id(offsetof(T, rf_neid), "neid");
    s.id(offsetof(T, rf_naltgid), "naltgid");
    s.at(offsetof(T, rf_nalteid))
        .lit("nalteid ")
        .uuid(s.pl + offsetof(T, rf_nalteid))
        .lit(" naltsize ")
        .dec(s.u64(offsetof(T, rf_naltsize)))
        .nl();
    s.checksum(offsetof(T, rf_sha512));
    // The only rename version that asks for the ctyp text on its size line.
    print_rf_size_line<T>(s, true);
    s.id(offsetof(T, rf_lktoken), "lktoken");
    print_msr_paths(s, sizeof(T), s.u32(offsetof(T, rf_slen)), s.u32(offsetof(T, rf_dlen)), true);
}

template <typename T>
void print_rd_fields(Sec &s)
{
    s.id(offsetof(T, rd_spfid), "spfid");
    s.id(offsetof(T, rd_dpfid), "dpfid");
    s.id(offsetof(T, rd_fid), "fid");
    // Writes the offset that the state, spathlen and dpathlen below share; without it the line
    // would begin with "state".
    s.at(offsetof(T, rd_state));
    s.state(s.u32(offsetof(T, rd_state)))
        .lit(" spathlen ")
        .sdec((ov_s32)s.u32(offsetof(T, rd_slen)))
        .lit(" dpathlen ")
        .sdec((ov_s32)s.u32(offsetof(T, rd_dlen)))
        .nl();
    print_msr_paths(s, sizeof(T), s.u32(offsetof(T, rd_slen)), s.u32(offsetof(T, rd_dlen)), true);
}

void print_rdhdr_v1(Sec &s) { print_rd_fields<hv_log_rdhdr_v1_t>(s); }
void print_rdhdr_v2(Sec &s) { print_rd_fields<hv_log_rdhdr_t>(s); }

void print_pushdone(Sec &s)
{
    using T = hv_log_phdr_t;
    // The ids form one array whose slots have fixed roles, as the labels below show: 0 and 1 hold
    // the parents, 2 and 3 the new parents, 4 and 5 the old ids, 6 and 7 the new ones. Each push
    // type prints just the slots that apply to it.
    const size_t ids = offsetof(T, ph_id);
    auto id = [&](const char *label, int i) {
        const size_t pos = ids + sizeof(cfs_id_t) * (size_t)i;
        s.at(pos).lit(label);
        // Pads the label to 12 characters, and one more blank follows. "pfid" gets 9 blanks in
        // all; "new parent-fid" is already longer than 12 and gets just the one.
        for (size_t n = strlen(label); n < 12; n++)
            s.out.ch(' ');
        s.out.ch(' ').uuid(s.pl + pos).nl();
    };
    // An all-zero slot counts as not set and gives no line. Slots printed through id() appear even
    // when they are zero.
    auto id_if_set = [&](const char *label, int i) {
        static const ov_u8 zero[sizeof(cfs_id_t)] = {};
        if (memcmp(s.pl + ids + sizeof(cfs_id_t) * (size_t)i, zero, sizeof(zero)) != 0)
            id(label, i);
    };
    // The type of the operation that was pushed, not of this record. It selects the id lines and
    // is named again as "pushtype" below.
    const ov_u32 ptyp = s.u32(offsetof(T, ph_ptyp));
    switch (ptyp) {
    case HV_LOG_UPLOAD_FILE:
    case HV_LOG_DUPLOAD_FILE:
    case HV_LOG_UPLOAD_FILE_VAIN:
    case HV_LOG_DUPLOAD_FILE_VAIN:
        id("pfid", 0);
        id_if_set("new parent-fid", 2);
        id("old gid", 4);
        id("old entry-id", 5);
        id("new gid", 6);
        id("new entry-id", 7);
        break;
    case HV_LOG_CREATE_DIR:
        id("pfid", 0);
        id_if_set("new parent-fid", 2);
        id("old fid", 4);
        id("new fid", 6);
        break;
    case HV_LOG_DELETE_FILE:
        id("pfid", 0);
        id("gid", 4);
        id("entry-id", 5);
        break;
    case HV_LOG_DELETE_DIR:
        id("pfid", 0);
        id("fid", 4);
        break;
    case HV_LOG_RENAME_FILE:
        id("spfid", 0);
        id("dpfid", 1);
        id("new dpfid", 3);
        id("gid", 4);
        id("entry-id", 5);
        break;
    case HV_LOG_RENAME_DIR:
        id("spfid", 0);
        id("dpfid", 1);
        id("new dpfid", 3);
        id("fid", 4);
        id("new fid", 6);
        break;
    // An unknown type costs only the id lines; the transaction line and the requests below still
    // print.
    default: s.at(0).lit("Invalid push type").nl(); break;
    }
    s.at(offsetof(T, ph_txid))
        .lit("txid ")
        .dec(s.u64(offsetof(T, ph_txid)))
        .lit(" otxid ")
        .dec(s.u64(offsetof(T, ph_otxid)))
        .lit(" pushtype ")
        .lit(name_of(typstring, ptyp))
        .nl();
    for (size_t i = 0; i < HV_LOG_NREQS; i++) {
        const size_t pos = offsetof(T, ph_req) + sizeof(hv_cfsreq_t) * i;
        const ov_u8 *req = s.pl + pos;
        const auto res = ld<hv_cfsreq_res_t>(req + offsetof(hv_cfsreq_t, req_res));
        // A first byte of 0 means the entry has no request id. If its rcode is 0 as well, the
        // entry is unused and the list ends there, even if later entries hold data. With an rcode
        // set it prints as "None" and the loop goes on.
        const bool no_id = req[0] == 0;
        if (no_id && res.res_rcode == 0)
            break;
        s.at(pos).lit("req ");
        if (no_id)
            s.out.lit("None");
        else
            s.out.text(req, HV_CFSREQ_IDLEN);
        // Status and overr print as signed decimals, rcode as %#x does: 0 stays "0", 255 becomes
        // "0xff".
        s.out.lit(" status ")
            .sdec((ov_s32)res.res_status)
            .lit(" overr ")
            .sdec((ov_s32)res.res_overr)
            .lit(" rcode ")
            .althex(res.res_rcode)
            .nl();
    }
}

void print_done(Sec &s, ov_u32 ver)
{
    using T = hv_log_dhdr_t;
    s.at(0)
        .lit("txid ")
        .dec(s.u64(offsetof(T, d_txid)))
        .lit(" otxid ")
        .dec(s.u64(offsetof(T, d_otxid)))
        .lit(" off ")
        .dec(s.u64(offsetof(T, d_off)));
    // Only version 1 leaves out the loff part; any other number, an unknown one included, prints
    // it.
    if (ver != 1)
        s.out.lit(" loff ").dec(s.u64(offsetof(T, d_loff)));
    s.out.nl();
}

void print_undo(Sec &s)
{
    using T = hv_log_undo_hdr_t;
    s.at(0)
        .lit("otxid ")
        .dec(s.u64(offsetof(T, ud_otxid)))
        .lit(" undotype ")
        .lit(name_of(typstring, s.u32(offsetof(T, ud_utyp))))
        .lit(" reason ")
        .lit(name_of(reasonstring, s.u32(offsetof(T, ud_reason))))
        .nl();
}

// The type part of an operation record; false for a version never written.
bool print_op(Sec &s, ov_u32 type, ov_u32 ver)
{
    using Printer = void (*)(Sec &);
    // Each table is indexed by version minus 1, so its entries stay in version order, and the
    // upper bound given to pick() below must match the table's length.
    static const Printer uf[] = {print_ufhdr_v1, print_ufhdr_v2, print_ufhdr_v3, print_ufhdr_v4,
                                 print_ufhdr_v5};
    static const Printer cd[] = {print_cdhdr_v1, print_cdhdr_v2};
    static const Printer df[] = {print_dfhdr_v1, print_dfhdr_v2, print_dfhdr_v3};
    static const Printer dd[] = {print_ddhdr_v1, print_ddhdr_v2};
    static const Printer rf[] = {print_rfhdr_v1, print_rfhdr_v2, print_rfhdr_v3, print_rfhdr_v4};
    static const Printer rd[] = {print_rdhdr_v1, print_rdhdr_v2};
    auto pick = [ver](const Printer *tab, ov_u32 first, ov_u32 last) -> Printer {
        // The range test comes before the indexing: version 0, or one above `last`, gives null
        // instead of reading outside the table. `first` can exclude versions that the table does
        // hold.
        return ver >= first && ver <= last ? tab[ver - 1] : nullptr;
    };
    Printer p = nullptr;
    switch (type) {
    case HV_LOG_UPLOAD_FILE: p = pick(uf, 1, 5); break;
    // The later upload kinds were added with upload version 4.
    case HV_LOG_DUPLOAD_FILE:
    // They share the upload table, but versions 1 to 3 count as unknown for them: type
    // HV_LOG_DUPLOAD_FILE with version 3 ends in a false return.
    case HV_LOG_UPLOAD_FILE_VAIN:
    case HV_LOG_DUPLOAD_FILE_VAIN: p = pick(uf, 4, 5); break;
    case HV_LOG_CREATE_DIR: p = pick(cd, 1, 2); break;
    case HV_LOG_DELETE_FILE: p = pick(df, 1, 3); break;
    case HV_LOG_DELETE_DIR: p = pick(dd, 1, 2); break;
    case HV_LOG_RENAME_FILE: p = pick(rf, 1, 4); break;
    case HV_LOG_RENAME_DIR: p = pick(rd, 1, 2); break;
    default: break;
    }
    // Nothing has been printed at this point, so the caller can write its own line in place of the
    // type part.
    if (!p)
        return false;
    p(s);
    return true;
}

void print_payload(Sec &s)
{
    // Type and version are read before any layout is chosen, because the choice depends on both of
    // them.
    const ov_u32 type = s.u32(0);
    const ov_u32 ver = s.u32(4);
    // Without a valid type no layout can be picked, so one line with the first table name is all
    // that prints for the payload. Type 0 ends here too.
    if (type < 1 || type > HV_LOG_TYPE_MAX) {
        s.at(0).lit("type ").lit(typstring[0]).nl();
        return;
    }
    // These three kinds have their own headers and leave early, so has_cmnhdr_v2() and print_op()
    // see only the remaining types.
    switch (type) {
    case HV_LOG_DONE:
        print_cmnhdr_done_undo(s);
        print_done(s, ver);
        return;
    case HV_LOG_UNDO:
        print_cmnhdr_done_undo(s);
        print_undo(s);
        return;
    case HV_LOG_PUSHDONE:
        print_cmnhdr_pushdone(s);
        print_pushdone(s);
        return;
    default: break;
    }
    if (has_cmnhdr_v2(type, ver))
        print_cmnhdr_uf(s);
    else
        print_cmnhdr_nonuf(s);
    // The common header is already out by now, so a record of an unknown version still shows it,
    // followed by this line.
    if (!print_op(s, type, ver))
        s.at(0).lit("unknown record version ").dec(ver).nl();
}

// The sector header line. DONE, PUSHDONE and UNDO have no user-log id of
// their own to show.
void print_type_header(Out &out, const ov_u8 *sector, ov_u64 poff)
{
    const auto h = ld<hv_jrechdr_t>(sector);
    // The record type is the first word of the payload, not part of the sector header, yet it is
    // needed here to decide on the oid text.
    const ov_u32 type = ld<ov_u32>(sector + HV_JRECHDR_SIZE);
    out.off(poff).lit("Magic ").hexup(h.rhdr_magic).lit(" id ").dec(h.rhdr_txid).ch(' ');
    if (type != HV_LOG_PUSHDONE && type != HV_LOG_DONE && type != HV_LOG_UNDO)
        out.lit("oid ").dec(h.rhdr_otxid).ch(' ');
    // The digest is loaded as two 64-bit numbers in the host's byte order and printed without
    // leading zeros. The text can thus be shorter than 32 digits and need not follow the order of
    // the digest's bytes.
    out.lit("gen ")
        .sdec((ov_s32)h.rhdr_gen)
        .lit(" md5 ")
        .hex(ld<ov_u64>(h.rhdr_md5sum))
        .ch('-')
        .hex(ld<ov_u64>(h.rhdr_md5sum + 8))
        .lit(" len ")
        .sdec((ov_s32)h.rhdr_len)
        .lit(" seq ")
        .sdec(h.rhdr_seq)
        .ch('/')
        .sdec(h.rhdr_lseq)
        .lit(" src ")
        .sdec(h.rhdr_src)
        .nl();
}

}  // namespace

void print_header(Out &out, const hv_jlogread_t *jlr)
{
    // Works on a copy of the header the reader holds. The generation goes through a 32-bit signed
    // value, so one with its top bit set prints as negative.
    const hv_jhdr_t h = jlr->jlr_jhdr;
    out.off(0)
        .lit("Magic ")
        .hexup(h.hdr_magic)
        .lit(" Rmagic ")
        .hexup(h.hdr_rmagic)
        .lit(" len ")
        .sdec((ov_s64)h.hdr_len)
        .lit(" hvgen ")
        .dec(h.hdr_hvgen)
        .lit(" gen ")
        .sdec((ov_s32)h.hdr_gen)
        .lit(" itxid ")
        .dec(h.hdr_itxid)
        .lit(" ver ")
        .sdec(h.hdr_ver)
        .nl();
}

void print_sector_at(Out &out, const ov_u8 *sector, ov_u64 poff)
{
    print_type_header(out, sector, poff);
    // The initialisers follow the member order of Sec: output, payload start, file offset of the
    // payload, sector number. Payload pointer and file offset both advance by the header size,
    // which keeps every printed offset in step with the bytes read. The sector number is a single
    // byte.
    Sec s{out, sector + HV_JRECHDR_SIZE, poff + HV_JRECHDR_SIZE,
          sector[offsetof(hv_jrechdr_t, rhdr_seq)]};
    print_payload(s);
}

void print_sector(Out &out, const hv_jlogread_t *jlr)
{
    // Takes the buffer and the offset together from the reader, so both must still belong to the
    // same sector: call it before the reader moves on.
    print_sector_at(out, jlr->jlr_buf, jlr->jlr_rec_poff);
}
