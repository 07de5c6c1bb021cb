// JSON form of a journal record: one object on one line, fixed to the byte
// (key order, the blanks after some commas, which values are quoted). Tools
// decode it; the recovery program replays operations from it, so only whole
// records that match their digest are ever rendered.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "hv_jlr.h"
#include "hv_jlr_int.h"
#include "ov_sys.h"

namespace {

// The fields the JSON form shows, gathered from any version of a record.
// Fields an old version lacks stay null, as the version translation leaves
// them, except the last-modified time of uploads before version 3, which is
// the operation time there too.
struct OpView {
    ov_u32 type = 0;
    ov_u32 ver = 0;
    std::string_view username;
    ov_s64 userid = 0;
    hv_log_ts_t optime{};
    std::string_view appname;
    cfs_id_t drvid{};
    cfs_id_t pfid{}, spfid{}, gid{}, eid{}, fid{}, pveid{}, lktoken{};
    hv_log_ts_t lmtime{};
    ov_u64 len = 0;   // one-path records
    ov_u64 slen = 0;  // two-path records
    ov_u64 dlen = 0;
};

template <typename T>
T load(const ov_u8 *p)
{
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

std::string_view bounded(const char *s, size_t max) { return {s, strnlen(s, max)}; }

void take_cmn(OpView &v, const ov_u8 *p, bool v2)
{
    // The texts are views into the payload, which outlives the view.
    const size_t oi = v2 ? offsetof(hv_log_cmnhdr_t, cmn_oi) : offsetof(hv_log_cmnhdr_v1_t, cmn_oi);
    const auto o = load<hv_log_oi_t>(p + oi);
    v.username =
        bounded(reinterpret_cast<const char *>(p + oi + offsetof(hv_log_oi_t, oi_username)),
                HV_LOG_USERNAME_LEN);
    v.userid = (ov_s64)o.oi_userid;
    v.optime = o.oi_time;
    if (v2) {
        v.appname =
            bounded(reinterpret_cast<const char *>(p + offsetof(hv_log_cmnhdr_t, cmn_appname)),
                    HV_LOG_APPNAME_LEN);
        v.drvid = load<cfs_id_t>(p + offsetof(hv_log_cmnhdr_t, cmn_drvid));
    }
}

// Fills `v` from the type header of its own version; the caller has checked
// that the payload holds the whole type header.
void take_typhdr(OpView &v, const ov_u8 *p)
{
    switch (v.type) {
    case HV_LOG_UPLOAD_FILE:
    case HV_LOG_DUPLOAD_FILE:
    case HV_LOG_UPLOAD_FILE_VAIN:
    case HV_LOG_DUPLOAD_FILE_VAIN:
        if (v.ver == 5) {
            const auto h = load<hv_log_ufhdr_t>(p);
            take_cmn(v, p, true);
            v.pfid = h.uf_pfid, v.gid = h.uf_gid, v.eid = h.uf_eid, v.len = h.uf_len;
            v.pveid = h.uf_pveid, v.lmtime = h.uf_lmodtime, v.lktoken = h.uf_lktoken;
            break;
        }
        take_cmn(v, p, false);
        {
            const auto h = load<hv_log_ufhdr_v1_t>(p);
            v.pfid = h.uf_pfid, v.gid = h.uf_gid, v.eid = h.uf_eid, v.len = h.uf_len;
            v.lmtime = v.optime;
        }
        if (v.ver >= 2)
            v.pveid = load<hv_log_ufhdr_v2_t>(p).uf_pveid;
        if (v.ver >= 3)
            v.lmtime = load<hv_log_ufhdr_v3_t>(p).uf_lmodtime;
        if (v.ver >= 4)
            v.lktoken = load<hv_log_ufhdr_v4_t>(p).uf_lktoken;
        break;
    case HV_LOG_CREATE_DIR:
        if (v.ver == 2) {
            const auto h = load<hv_log_cdhdr_t>(p);
            take_cmn(v, p, true);
            v.pfid = h.cd_pfid, v.fid = h.cd_fid, v.len = h.cd_len;
        } else {
            const auto h = load<hv_log_cdhdr_v1_t>(p);
            take_cmn(v, p, false);
            v.pfid = h.cd_pfid, v.fid = h.cd_fid, v.len = h.cd_len;
        }
        break;
    case HV_LOG_DELETE_FILE:
        if (v.ver == 3) {
            const auto h = load<hv_log_dfhdr_t>(p);
            take_cmn(v, p, true);
            v.pfid = h.df_pfid, v.gid = h.df_gid, v.eid = h.df_eid, v.len = h.df_len;
        } else {
            // Version 2 only adds a lock token, which the JSON form does not show.
            const auto h = load<hv_log_dfhdr_v1_t>(p);
            take_cmn(v, p, false);
            v.pfid = h.df_pfid, v.gid = h.df_gid, v.eid = h.df_eid, v.len = h.df_len;
        }
        break;
    case HV_LOG_DELETE_DIR:
        if (v.ver == 2) {
            const auto h = load<hv_log_ddhdr_t>(p);
            take_cmn(v, p, true);
            v.pfid = h.dd_pfid, v.fid = h.dd_fid, v.len = h.dd_len;
        } else {
            const auto h = load<hv_log_ddhdr_v1_t>(p);
            take_cmn(v, p, false);
            v.pfid = h.dd_pfid, v.fid = h.dd_fid, v.len = h.dd_len;
        }
        break;
    case HV_LOG_RENAME_FILE:
        if (v.ver == 4) {
            const auto h = load<hv_log_rfhdr_t>(p);
            take_cmn(v, p, true);
            v.spfid = h.rf_spfid, v.pfid = h.rf_dpfid, v.gid = h.rf_gid, v.eid = h.rf_eid;
            v.slen = h.rf_slen, v.dlen = h.rf_dlen;
        } else if (v.ver == 3) {
            const auto h = load<hv_log_rfhdr_v3_t>(p);
            take_cmn(v, p, false);
            v.spfid = h.rf_spfid, v.pfid = h.rf_dpfid, v.gid = h.rf_gid, v.eid = h.rf_eid;
            v.slen = h.rf_slen, v.dlen = h.rf_dlen;
        } else {
            // Version 2 only adds a lock token after the lengths.
            const auto h = load<hv_log_rfhdr_v1_t>(p);
            take_cmn(v, p, false);
            v.spfid = h.rf_spfid, v.pfid = h.rf_dpfid, v.gid = h.rf_gid, v.eid = h.rf_eid;
            v.slen = h.rf_slen, v.dlen = h.rf_dlen;
        }
        break;
    case HV_LOG_RENAME_DIR:
        if (v.ver == 2) {
            const auto h = load<hv_log_rdhdr_t>(p);
            take_cmn(v, p, true);
            v.spfid = h.rd_spfid, v.pfid = h.rd_dpfid, v.fid = h.rd_fid;
            v.slen = h.rd_slen, v.dlen = h.rd_dlen;
        } else {
            const auto h = load<hv_log_rdhdr_v1_t>(p);
            take_cmn(v, p, false);
            v.spfid = h.rd_spfid, v.pfid = h.rd_dpfid, v.fid = h.rd_fid;
            v.slen = h.rd_slen, v.dlen = h.rd_dlen;
        }
        break;
    default: break;
    }
}

void appendf(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &out, const char *fmt, ...)
{
    char tmp[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(tmp, sizeof(tmp), fmt, ap);
    va_end(ap);
    // Every format here expands to far less than the scratch space.
    OV_ASSERT(n >= 0 && (size_t)n < sizeof(tmp));
    out.append(tmp, (size_t)n);
}

// A time as the decimal number of seconds the recovery program reads it as:
// the nanoseconds take nine places, or 5 ns would read as half a second and
// order a record's time after later ones. A field outside 0..999999999 (a
// damaged record) is written as it stands.
std::string time_text(const hv_log_ts_t &t)
{
    char s[48];
    const bool whole = t.tv_nsec >= 0 && t.tv_nsec < 1000000000;
    snprintf(s, sizeof(s), whole ? "%lld.%09lld" : "%lld.%lld", (long long)t.tv_sec,
             (long long)t.tv_nsec);
    return s;
}

// Texts from a record are escaped as narrowly as JSON allows and no further:
// the recovery program acts on the decoded names, so every byte that is not a
// quote, a backslash or a control character must come back exactly as stored,
// including bytes that are not valid UTF-8 (a name on disk need not be).
// Control characters always take the six-character form, never \n or \t.
void escape_append(std::string &out, std::string_view in)
{
    static const char hex[] = "0123456789abcdef";
    for (char ch : in) {
        const auto c = (unsigned char)ch;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += ch;
        }
    }
}

struct Uuid {
    char s[HV_UUID_STRLEN + 1];
    explicit Uuid(const cfs_id_t &id) { hv_cfs_id_tostr(&id, s); }
};

// Writes the object for the payload `p` of `plen` bytes whose sector header
// is `h`; 0 or an HVJ_E* code.
int render(const hv_jlogread_t *jlr, const hv_jrechdr_t &h, const ov_u8 *p, ov_size plen,
           std::string &out)
{
    if (plen < 8)
        return HVJ_EBADREC;
    OpView v;
    memcpy(&v.type, p, 4);
    memcpy(&v.ver, p + 4, 4);
    if (v.type == 0 || v.type > HV_LOG_TYPE_MAX)
        return HVJ_EBADTYPE;
    if (!hv_log_type_is_user(v.type)) {
        appendf(out, "{\"operation\":\"%s\"}", typstring[v.type]);
        return 0;
    }
    int hsz = hv_log_typhdr_size(v.type, v.ver);
    if (hsz <= 0)
        return HVJ_EBADTYPE;
    if (plen < (ov_size)hsz)
        return HVJ_EBADREC;
    take_typhdr(v, p);

    // The paths must lie inside the payload; a length that says otherwise
    // marks a damaged record, not one to cut short.
    const char *dat = reinterpret_cast<const char *>(p + hsz);
    const ov_u64 avail = plen - (ov_size)hsz;
    std::string_view path, spath;
    const bool two = v.type == HV_LOG_RENAME_FILE || v.type == HV_LOG_RENAME_DIR;
    if (two) {
        if (v.slen > avail || v.dlen > avail - v.slen)
            return HVJ_EBADREC;
        spath = bounded(dat, v.slen);
        path = bounded(dat + v.slen, v.dlen);
    } else {
        if (v.len > avail)
            return HVJ_EBADREC;
        path = bounded(dat, v.len);
    }

    const char *infosrc = jlr->jlr_jhdr.hdr_magic == HV_CLOG_HDR_MAGIC ? "clog" : "ulog";
    appendf(out,
            "{\"infosrc\":\"%s\",\"version\":\"%d\", \"operation\":\"%s\",\"offset\":\"0x%llx\","
            "\"txid\":%llu, \"otxid\":%llu,\"username\":\"",
            infosrc, (int)v.ver, typstring[v.type], (unsigned long long)jlr->jlr_rec_poff,
            (unsigned long long)h.rhdr_txid, (unsigned long long)h.rhdr_otxid);
    escape_append(out, v.username);
    appendf(out, "\",\"userid\":\"%lld\", \"optime\":\"%s\",\"processname\":\"",
            (long long)v.userid, time_text(v.optime).c_str());
    escape_append(out, v.appname);
    appendf(out, "\", \"drive-id\":\"%s\",", Uuid(v.drvid).s);

    switch (v.type) {
    case HV_LOG_CREATE_DIR:
    case HV_LOG_DELETE_DIR:
        appendf(out, "\"pfid\":\"%s\",\"fid\":\"%s\", \"path\":\"", Uuid(v.pfid).s, Uuid(v.fid).s);
        break;
    case HV_LOG_DELETE_FILE:
        appendf(out, "\"pfid\":\"%s\",\"gid\":\"%s\", \"eid\":\"%s\",\"path\":\"", Uuid(v.pfid).s,
                Uuid(v.gid).s, Uuid(v.eid).s);
        break;
    case HV_LOG_RENAME_FILE:
        appendf(out, "\"spfid\":\"%s\",\"pfid\":\"%s\", \"gid\":\"%s\",\"eid\":\"%s\",\"spath\":\"",
                Uuid(v.spfid).s, Uuid(v.pfid).s, Uuid(v.gid).s, Uuid(v.eid).s);
        escape_append(out, spath);
        out += "\", \"path\":\"";
        break;
    case HV_LOG_RENAME_DIR:
        appendf(out, "\"spfid\":\"%s\",\"pfid\":\"%s\", \"fid\":\"%s\",\"spath\":\"",
                Uuid(v.spfid).s, Uuid(v.pfid).s, Uuid(v.fid).s);
        escape_append(out, spath);
        out += "\",\"path\":\"";
        break;
    default:  // the four upload types
        appendf(out,
                "\"pfid\":\"%s\",\"gid\":\"%s\", \"eid\":\"%s\",\"preveid\":\"%s\","
                "\"lktoken\":\"%s\", \"lmtime\":\"%s\",\"path\":\"",
                Uuid(v.pfid).s, Uuid(v.gid).s, Uuid(v.eid).s, Uuid(v.pveid).s, Uuid(v.lktoken).s,
                time_text(v.lmtime).c_str());
        break;
    }
    escape_append(out, path);
    out += "\"}";
    return 0;
}

int json_of(hv_jlogread_t *jlr, std::string &out)
{
    hv_jrechdr_t h;
    memcpy(&h, jlr->jlr_buf, sizeof(h));
    if (h.rhdr_seq != 0)
        return HVJ_ENOTSTART;
    if (jlr->jlr_rec_whole)
        return render(jlr, h, jlr->jlr_buf + HV_JRECHDR_SIZE, jlr->jlr_rec_len, out);
    // A sector from a raw or logical walk: join the record here, leaving the
    // reader where it stands.
    std::unique_ptr<ov_u8[]> buf(new (std::nothrow) ov_u8[HVJ_BUFSZ]);
    if (!buf)
        return ENOMEM;
    memcpy(buf.get(), jlr->jlr_buf, HVJ_SECTSZ);
    ov_off next = hvj_next_loff(jlr, jlr->jlr_rec_poff);
    ov_u32 len = 0;
    int saved = hvj_errno;
    int rc = hvj_assemble(jlr, buf.get(), &next, false, &len);
    if (rc)
        return rc;
    hvj_errno = saved;
    return render(jlr, h, buf.get() + HV_JRECHDR_SIZE, len, out);
}

}  // namespace

int hvj_get_jrec_json(hv_jlogread_t *jlr, char *buf, ov_size bufsz)
{
    if (!jlr || !buf)
        return EINVAL;
    if (!hv_jrec_magic_known(jlr->jlr_jrec->rhdr_magic))
        return HVJ_ENOREC;
    memset(buf, 0, bufsz);
    int rc;
    std::string out;
    try {
        out.reserve(1024);
        rc = json_of(jlr, out);
    } catch (const std::bad_alloc &) {
        rc = ENOMEM;
    }
    if (rc == 0 && out.size() >= bufsz)
        rc = HVJ_ENOSPACE;
    if (rc) {
        if (rc != HVJ_ENOTSTART)
            hvj_errno = rc;
        return rc;
    }
    memcpy(buf, out.data(), out.size());
    return 0;
}
