// Request, reply and event lines of the message server.
#include "hvv_log.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <string_view>

#include "ov_json.h"
#include "ov_logging_common.h"
#include "ov_platform.h"
#include "ov_sys.h"
#include "ov_utf8.h"

namespace {

// Starting cuts for args_fragment, in bytes before escaping. A rename carries two paths, each cut
// to kRenameCut, so together they start at no more than 4096 bytes.
constexpr size_t kPathCut = 5000;
constexpr size_t kRenameCut = 2048;

bool debug_at(int level) { return ov_debug >= level; }

// Holds the text of an id, 36 characters and the NUL, for use inside one expression. Each
// temporary has its own buffer, so several ids can go into one call, but the pointer s dies with
// the full expression and must not be kept.
struct IdText {
    char s[37];
    explicit IdText(const cfs_id_t &id) { hv_cfs_id_tostr(&id, s); }
    explicit IdText(const hvv_msgid_t &id) { ov_uuid_unparse(id.id, s); }
};

// Appends formatted text whole or not at all, within a fixed capacity.
class Fields {
public:
    // Writes a terminator at once, so cap must be at least 1.
    Fields(char *buf, ov_size cap) : buf_(buf), cap_(cap) { buf_[0] = '\0'; }
    // Returns false when the text does not fit, and the buffer then reads as before the call. With
    // cap 16 and 10 bytes used, room is 6: five characters fit, six do not, since the NUL needs a
    // byte. A later, shorter text may still be added after a refused one.
    bool add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        ov_size room = cap_ - len_;
        int n = vsnprintf(buf_ + len_, room, fmt, ap);
        va_end(ap);
        if (n < 0 || (ov_size)n >= room) {
            // vsnprintf has already written the part that fitted; putting the NUL back at len_
            // removes it.
            buf_[len_] = '\0';
            return false;
        }
        len_ += (ov_size)n;
        return true;
    }
    // Adds the member with its trailing comma and space in one go, so a value that does not fit
    // takes its key with it. A null value is shown as an empty string.
    void str(const char *key, const char *value)
    {
        std::string esc = ov_json_escape(value ? value : "");
        add("\"%s\":\"%s\", ", key, esc.c_str());
    }
    ov_size len() const { return len_; }

private:
    char *buf_;
    ov_size cap_;
    ov_size len_ = 0;
};

// A JSON object's members, escaped, joined by ", ".
class Obj {
public:
    // cut limits the raw bytes of the value, not the escaped ones, so the output may be longer
    // than cut. The key is copied as it stands and must need no escaping. A null value becomes an
    // empty string.
    Obj &str(const char *key, const char *v, size_t cut = SIZE_MAX)
    {
        sep();
        s_ += '"';
        s_ += key;
        s_ += "\":\"";
        std::string_view in(v ? v : "");
        // Reached only for a text longer than cut, so v is not null here and hvv_cut_utf8 may look
        // at the byte just behind the cut.
        if (in.size() > cut)
            in = in.substr(0, hvv_cut_utf8(v, cut));
        ov_json_escape_append(s_, in);
        s_ += '"';
        return *this;
    }
    // The IdText lives until str returns, and str has copied the text by then.
    Obj &id(const char *key, const cfs_id_t &v) { return str(key, IdText(v).s); }
    Obj &mid(const char *key, const hvv_msgid_t &v) { return str(key, IdText(v).s); }
    Obj &num(const char *key, long long v)
    {
        sep();
        s_ += '"';
        s_ += key;
        s_ += "\":" + std::to_string(v);
        return *this;
    }
    // For 64-bit sizes and offsets, whose upper half would come out negative through num.
    Obj &unum(const char *key, unsigned long long v)
    {
        sep();
        s_ += '"';
        s_ += key;
        s_ += "\":" + std::to_string(v);
        return *this;
    }
    // JSON has no hexadecimal numbers, so the value goes out as a string such as "0x1f".
    Obj &hex(const char *key, unsigned v)
    {
        char b[16];
        snprintf(b, sizeof(b), "0x%x", v);
        return str(key, b);
    }
    // obj is inserted unescaped and must already be a complete JSON value, such as the result of
    // body.
    Obj &raw(const char *key, const std::string &obj)
    {
        sep();
        s_ += '"';
        s_ += key;
        s_ += "\":" + obj;
        return *this;
    }
    // Gives a named member without outer braces, ready to be joined into the event line. body
    // gives the bare object instead, to be nested through raw.
    std::string wrap(const char *name) const
    {
        return "\"" + std::string(name) + "\":{" + s_ + "}";
    }
    std::string body() const { return "{" + s_ + "}"; }

private:
    // Runs before a member is added; an empty s_ means it is the first and takes no separator.
    void sep()
    {
        if (!s_.empty())
            s_ += ", ";
    }
    std::string s_;
};

// A text field that may fill its whole field without a terminator.
template <size_t N>
std::string_view field_text(const char (&f)[N])
{
    // The view points into the field itself and has no terminator, so it must not outlive the
    // record or be passed on as a C string.
    return {f, strnlen(f, N)};
}

// The escaped form of the longest start of text that takes at most room
// bytes escaped. The text is cut on a character boundary before it is
// escaped, so no character and no escape is ever split.
std::string escape_within(std::string_view in, size_t room)
{
    // The common case is a text that fits whole and needs no search.
    std::string e = ov_json_escape(in);
    if (e.size() <= room)
        return e;
    // The escaped length grows with the length kept: find the longest cut
    // that fits. Cuts of fewer than room bytes escape to at least as many.
    size_t lo = 0, hi = std::min(in.size(), room);  // lo always fits
    std::string best;                               // the escaped cut at lo
    while (lo < hi) {
        // Rounding up makes mid larger than lo, so that lo = mid always moves on. Take a"b"c with
        // room 5: mid 3 escapes to 4 bytes and fits, mid 4 escapes to 6 and does not, so hi drops
        // to 3 and the result is a\"b.
        size_t mid = lo + (hi - lo + 1) / 2;
        // Both mids that fall inside one character give the same shorter text, so lo may stand a
        // little beyond the bytes that best really holds.
        std::string m = ov_json_escape(in.substr(0, ov_utf8_cut_len(in, mid)));
        if (m.size() <= room) {
            lo = mid;
            best = std::move(m);
        } else {
            hi = mid - 1;
        }
    }
    // Still empty when not even the first character fits.
    return best;
}

// Two escaped texts sharing room bytes. When they do not fit together, each
// keeps what it needs up to half the room, and what one leaves goes to the
// other.
void escape_pair(std::string_view a, std::string_view b, size_t room, std::string &ea,
                 std::string &eb)
{
    ea = ov_json_escape(a);
    eb = ov_json_escape(b);
    if (ea.size() + eb.size() <= room)
        return;
    // The inner min keeps the unsigned subtraction from wrapping when b alone exceeds the room.
    // With room 100 and escaped lengths 80 and 60, a gets max(40, 50) = 50. With 90 and 20, b
    // needs only its 20 and a gets 80.
    size_t aroom = room - std::min(room, eb.size());
    aroom = std::min(ea.size(), std::max(aroom, room / 2));
    ea = escape_within(a, aroom);
    // Uses the length a really took, so bytes lost at a's character boundary go to b. a never
    // takes more than room, so this cannot wrap.
    eb = escape_within(b, room - ea.size());
}

// Per-thread fragment buffers.
thread_local char tls_fso_json[HVV_FRAG_MAX];
// Each kind of fragment has a buffer of its own, so an fso and a stat fragment can be held
// together. A second call for the same kind on the same thread overwrites the first result.
thread_local char tls_finfo_json[HVV_FRAG_MAX];
thread_local char tls_stat_json[HVV_FRAG_MAX];
thread_local char tls_dirent_json[HVV_FRAG_MAX];

// The arguments fragment stays within its bound: paths are cut shorter
// until it fits, so the fragment is always whole.
std::string args_fragment(const std::function<Obj(size_t)> &build, size_t cut)
{
    // Each round builds the fragment anew with half the cut: 5000, 2500, 1250 and so on. At cut 0
    // the cut texts are empty and the fragment is returned whatever its size, which ends the loop.
    for (;;) {
        std::string s = build(cut).wrap("vfs_args");
        if (s.size() < HVV_ARGS_MAX || cut == 0)
            return s;
        cut /= 2;
    }
}

// Text that follows the fixed part of the request: a path, a file name or an attribute name,
// depending on the opcode.
const char *payload(const hvv_msg_t *m) { return m->msg_payload; }
// The rename destination; the message checks have made sure it is inside.
const char *rename_dst(const hvv_msg_t *m)
{
    // The source length leaves out its NUL, hence the extra 1: for source "a/b" with length 3 the
    // destination starts at byte 4.
    return m->msg_payload + m->msg_op.renameat.rename_msg_slen + 1;
}

// The arguments fragment of a reply's line, with the object and the stat
// record the line shows beside it.
struct RespArgs {
    // The string is owned, while the two pointers borrow from the request or the reply, so both
    // messages must outlive this record.
    std::string args;
    const hvvfso_t *fso = nullptr;
    const ov_statx_t *st = nullptr;
};

// Connection, open, working-folder, stat and close replies.
bool conn_open_args(ov_u32 opcode, const hvv_msg_t *req, const hvv_resp_t *resp, RespArgs &out)
{
    const hvv_msgop_t &op = req->msg_op;
    const hvv_respop_t &rp = resp->resp_op;
    const hvv_resphdr_t &rh = resp->resp_hdr;
    switch (opcode) {
    case HVV_OP_CONNECT:
        // The user and cache folder come from the request; the share's id is known only from the
        // reply.
        out.args = Obj()
                       .str("vfs_user", op.conn.conmsg_user)
                       .str("cache_dir", op.conn.conmsg_cache_dir)
                       .id("share_fid", rp.conn.connresp_sfid)
                       .wrap("vfs_args");
        return true;
    case HVV_OP_OPENDIR:
        out.args = Obj()
                       .num("fd", op.fdopendir.fdopendir_msg_fd)
                       .id("fid", op.fdopendir.fdopendir_msg_fid)
                       .wrap("vfs_args");
        return true;
    case HVV_OP_OPENAT: {
        const hvv_open_msg_t &o = op.open;
        // Joins what the request asked for with what the reply granted. Only the file name gives
        // way when the fragment is too long; the numbers and ids stay.
        out.args = args_fragment(
            [&](size_t cut) {
                Obj a;
                a.num("fd", o.open_msg_newfd)
                    .num("file_fd", rh.rhdr_fd2xfer)
                    .num("file_ino", (long long)rp.open.open_resp_fsinode)
                    .num("region_shift", rp.open.open_resp_region_shift)
                    .unum("rmap_size", rp.open.open_resp_rmap_size)
                    .unum("dmap_size", rp.open.open_resp_dmap_size)
                    .num("atfd", o.open_msg_atfd)
                    .id("atfid", o.open_msg_atfid)
                    .id("pfso_id", o.open_msg_pfso.fso_handle)
                    .str("filename", payload(req), cut)
                    .hex("flags", (unsigned)o.open_msg_flags)
                    .num("mode", o.open_msg_mode)
                    .unum("pfso_seqno", o.open_msg_pfso.fso_seqno)
                    .hex("resp_hvflags", rp.open.open_resp_hvflags);
                return a;
            },
            kPathCut);
        // Both records come from the reply, so the line shows the opened object rather than the
        // parent named in the request.
        out.fso = &rp.open.open_resp_fso;
        out.st = &rp.open.open_resp_stat;
        return true;
    }
    case HVV_OP_CHDIR:
        out.args = args_fragment([&](size_t cut) { return Obj().str("path", payload(req), cut); },
                                 kPathCut);
        return true;
    case HVV_OP_STAT:
        out.args = args_fragment([&](size_t cut) { return Obj().str("path", payload(req), cut); },
                                 kPathCut);
        // There is no object record for a path lookup, so the stat record stands alone in the
        // line.
        out.st = &rp.stat.stat_stat;
        return true;
    case HVV_OP_CLOSEDIR:
    case HVV_OP_CLOSE:
        // Both close opcodes use the same request block. The object is also the request's own, as
        // it was when the client closed it.
        out.args = Obj()
                       .num("fd", op.close.close_msg_fd)
                       .id("id", op.close.close_msg_fso.fso_handle)
                       .hex("flags", op.close.close_msg_flags)
                       .hex("hvflags", op.close.close_msg_hvflags)
                       .mid("open_msgid", op.close.close_omsgid)
                       .wrap("vfs_args");
        out.fso = &op.close.close_msg_fso;
        return true;
    // false means the opcode belongs to another family; out is left untouched, so log_resp_args
    // can offer it to the next function.
    default: return false;
    }
}

// Namespace replies: folder creation, rename, unlink.
bool ns_args(ov_u32 opcode, const hvv_msg_t *req, const hvv_resp_t * /*resp*/, RespArgs &out)
{
    // These lines show the request alone; the outcome is in the errno member that
    // hvv_log_vfs_event adds.
    const hvv_msgop_t &op = req->msg_op;
    switch (opcode) {
    case HVV_OP_MKDIRAT:
        out.args = args_fragment(
            [&](size_t cut) {
                Obj a;
                a.id("atfid", op.mkdirat.mkdir_msg_atfid)
                    .str("path", payload(req), cut)
                    .num("mode", op.mkdirat.mkdir_msg_mode);
                return a;
            },
            kPathCut);
        return true;
    case HVV_OP_RENAMEAT:
        // Both paths get the same cut and shrink together, even when only one of them is long.
        out.args = args_fragment(
            [&](size_t cut) {
                Obj a;
                a.id("src_pfid", op.renameat.rename_msg_sat_fid)
                    .str("src_path", payload(req), cut)
                    .num("src_state", op.renameat.rename_msg_sat_fsostate)
                    .id("dst_pfid", op.renameat.rename_msg_dat_fid)
                    .str("dst_path", rename_dst(req), cut)
                    .num("dst_state", op.renameat.rename_msg_dat_fsostate);
                return a;
            },
            kRenameCut);
        return true;
    case HVV_OP_UNLINKAT:
        out.args = args_fragment(
            [&](size_t cut) {
                Obj a;
                a.id("atfid", op.unlinkat.unlink_msg_atfid)
                    .str("filename", payload(req), cut)
                    .num("atfid_state", op.unlinkat.unlink_msg_atfid_fsostate)
                    .hex("flags", (unsigned)op.unlinkat.unlink_msg_flags);
                return a;
            },
            kPathCut);
        return true;
    default: return false;
    }
}

// Lock replies: leases, byte ranges, share modes.
bool lock_args(ov_u32 opcode, const hvv_msg_t *req, const hvv_resp_t * /*resp*/, RespArgs &out)
{
    const hvv_msgop_t &op = req->msg_op;
    switch (opcode) {
    case HVV_OP_SETLEASE:
        out.args = Obj()
                       .id("id", op.slease.slease_msg_id)
                       .num("lease", op.slease.slease_type)
                       .wrap("vfs_args");
        return true;
    case HVV_OP_BRL:
        // Offset and length are written unsigned, so a range reaching to the top of the 64-bit
        // space does not turn negative.
        out.args = Obj()
                       .id("id", op.brl.brl_msg_id)
                       .num("fd", op.brl.brl_fd)
                       .num("type", op.brl.brl_type)
                       .unum("offset", op.brl.brl_off)
                       .unum("len", op.brl.brl_len)
                       .wrap("vfs_args");
        return true;
    case HVV_OP_FLOCK:
        out.args = Obj()
                       .id("id", op.flock.flock_msg_id)
                       .num("fd", op.flock.flock_fd)
                       .hex("shmode", op.flock.flock_shmode)
                       .hex("accmode", op.flock.flock_accmode)
                       .wrap("vfs_args");
        return true;
    default: return false;
    }
}

// Data-region replies: cached and dirty regions, truncation.
bool region_args(ov_u32 opcode, const hvv_msg_t *req, const hvv_resp_t *resp, RespArgs &out)
{
    const hvv_msgop_t &op = req->msg_op;
    const hvv_respop_t &rp = resp->resp_op;
    switch (opcode) {
    case HVV_OP_CACHE_REGION:
        // The req_ members are the range asked for and the resp_ members the range in the reply;
        // comparing them shows whether the reply widened, moved or shortened it.
        out.args = Obj()
                       .unum("req_coff", op.cache_region.cache_read_off)
                       .unum("req_clen", op.cache_region.cache_read_len)
                       .unum("resp_coff", rp.cache_region.cr_soff)
                       .unum("resp_clen", rp.cache_region.cr_sz)
                       .unum("resp_fsz", rp.cache_region.cr_fsz)
                       .num("resp_streamed", rp.cache_region.cr_stream)
                       .num("clear_bitmap", rp.cache_region.cr_clear)
                       .id("id", op.cache_region.cache_read_fso.fso_handle)
                       .mid("open_msgid", op.cache_region.cache_read_omsgid)
                       .wrap("vfs_args");
        return true;
    case HVV_OP_DIRTY_REGION:
        out.args = Obj()
                       .unum("offset", op.dirty_region.cache_write_off)
                       .unum("len", op.dirty_region.cache_write_len)
                       .id("id", op.dirty_region.cache_write_fso.fso_handle)
                       .mid("open_msgid", op.dirty_region.cache_write_omsgid)
                       .wrap("vfs_args");
        return true;
    case HVV_OP_FTRUNCATE:
        // Shows the new size from the request, which the request line of hvv_log_msg_ftruncate
        // leaves out.
        out.args = Obj()
                       .unum("nfsz", op.ftruncate.cache_trunc_nfsz)
                       .id("id", op.ftruncate.cache_trunc_fso.fso_handle)
                       .mid("open_msgid", op.ftruncate.cache_trunc_omsgid)
                       .wrap("vfs_args");
        return true;
    default: return false;
    }
}

// Administrative replies: version, shut-down.
bool admin_args(ov_u32 opcode, const hvv_msg_t * /*req*/, const hvv_resp_t *resp, RespArgs &out)
{
    const hvv_respop_t &rp = resp->resp_op;
    switch (opcode) {
    case HVV_OP_GET_VERSION: {
        const ov_get_version_t &g = rp.get_version;
        // Copies a field that may have no terminator into a string that has one. The copy lives to
        // the end of the full expression, long enough for str to escape it.
        auto t = [](const char *f, size_t n) { return std::string(f, strnlen(f, n)); };
// Expands to a call of str and therefore has to follow a dot in the chain below. It reads g and t
// from this scope, hence the #undef after its last use.
#define GV(k, f) str(k, t(g.f, sizeof(g.f)).c_str())
        const ov_hv_args_t &a = g.gv_hv_args;
        // Built first as a bare object, because raw below inserts it unescaped as the value of
        // "hv_args".
        std::string hvargs = Obj()
                                 .str("addr", t(a.sa_addr, sizeof(a.sa_addr)).c_str())
                                 .str("user", t(a.sa_user, sizeof(a.sa_user)).c_str())
                                 .str("cfs", t(a.sa_cfs, sizeof(a.sa_cfs)).c_str())
                                 .str("logfile", t(a.sa_logfile, sizeof(a.sa_logfile)).c_str())
                                 .num("cfver", a.sa_cfver)
                                 .num("recovery", a.sa_recovery)
                                 .num("vfs", a.sa_vfs)
                                 .num("smb", a.sa_smb)
                                 .num("pauseinit", a.sa_pauseinit)
                                 .body();
        out.args = Obj()
                       .GV("version", gv_version)
                       .GV("git_hash", gv_git_hash)
                       .GV("host", gv_host)
                       .GV("mode", gv_mode)
                       .GV("state", gv_state)
                       .GV("status", gv_status)
                       .GV("build_date", gv_build_date)
                       .GV("build_host", gv_build_host)
                       .GV("build_os", gv_build_os)
                       .GV("build_user", gv_build_user)
                       .GV("build_type", gv_build_type)
                       .GV("device_id", gv_device_id)
                       .GV("da_device_id", gv_da_device_id)
                       .num("vfs_enabled", g.gv_vfs_enabled)
                       .num("rest_enabled", g.gv_rest_enabled)
                       .num("authorized", g.gv_authorized)
                       .num("red_connected", g.gv_red_connected)
                       .num("process_id", g.gv_process_id)
                       .raw("hv_args", hvargs)
                       .wrap("vfs_args");
#undef GV
        return true;
    }
    // There is nothing to show, but the empty object keeps the vfs_args member present in the
    // line.
    case HVV_OP_SHUTDOWN: out.args = "\"vfs_args\":{}"; return true;
    default: return false;
    }
}

// Attribute-descriptor replies.
bool xattr_args(ov_u32 opcode, const hvv_msg_t *req, const hvv_resp_t *resp, RespArgs &out)
{
    const hvv_msgop_t &op = req->msg_op;
    const hvv_resphdr_t &rh = resp->resp_hdr;
    switch (opcode) {
    case HVV_OP_FSETXATTR:
    case HVV_OP_FGETXATTR:
    case HVV_OP_FREMOVEXATTR:
        // The three opcodes share one request block, and the attribute name is the payload.
        // Setting an attribute logs its name but not its value.
        out.args = args_fragment(
            [&](size_t cut) {
                Obj a;
                a.id("id", op.fxattr.fxattr_msg_fso.fso_handle)
                    .str("name", payload(req), cut)
                    .num("file_fd", rh.rhdr_fd2xfer);
                return a;
            },
            kPathCut);
        return true;
    case HVV_OP_FLISTXATTR:
        // A listing names no attribute, so there is no text to cut and the fragment is built
        // directly.
        out.args = Obj()
                       .id("id", op.flistxattr.flistxattr_msg_fso.fso_handle)
                       .num("file_fd", rh.rhdr_fd2xfer)
                       .wrap("vfs_args");
        return true;
    default: return false;
    }
}

// One reply's line: its arguments fragment by the opcode's family, in the
// order of the opcode table.
void log_resp_args(vfs_handle_t *vh, const hvv_msg_t *req, const hvv_resp_t *resp)
{
    // The opcode is read from the reply's header, while the arguments are read mostly from the
    // request, so the two must belong together.
    const ov_u32 opcode = resp->resp_hdr.rhdr_opcode;
    RespArgs a;
    // The chain stops at the first family that accepts the opcode. No opcode appears in two
    // families, so the order does not change the result; a new opcode needs a case in just one of
    // them, or its reply gets no event line.
    const bool answered = conn_open_args(opcode, req, resp, a) || ns_args(opcode, req, resp, a) ||
                          lock_args(opcode, req, resp, a) || region_args(opcode, req, resp, a) ||
                          admin_args(opcode, req, resp, a) || xattr_args(opcode, req, resp, a);
    if (!answered)
        return;  // DISCONNECT, READDIR and FSTAT are never answered
    // The file and line passed on are those of this call, so reply lines from all families show
    // the same source position.
    hvv_log_vfs_event(vh, req, resp, a.fso, a.st, nullptr, hvv_opname(opcode), a.args,
                      __FILE_NAME__, __LINE__);
}

}  // namespace

// The result stays valid until the next call on the same thread. It holds only ids and numbers, so
// nothing needs escaping.
const char *hvv_fso2json(const hvvfso_t *f)
{
    snprintf(tls_fso_json, sizeof(tls_fso_json),
             "\"fso\":{\"id\":\"%s\", \"pfid\":\"%s\", \"eid\":\"%s\", \"peid\": \"%s\", "
             "\"fsostate\":%d, \"pfsostate\":%d, \"isdir\":%d, \"fsoseqno\":%llu}",
             IdText(f->fso_handle).s, IdText(f->fso_phandle).s, IdText(f->fso_version).s,
             IdText(f->fso_pversion).s, (int)f->fso_state, (int)f->fso_pstate, (int)f->fso_isdir,
             (unsigned long long)f->fso_seqno);
    return tls_fso_json;
}

const char *hvv_finfo2json(const hvw_fileinfo_t *fi)
{
    // One format used twice, first to measure and then to write, so the measured length cannot
    // drift from the text really written.
    auto write = [fi](char *dst, size_t size, const char *owner, const char *name) {
        return snprintf(dst, size,
                        "\"finfo\":{\"fi_attr\":\"0x%x\", \"fi_ctime\":%llu, \"fi_mtime\":%llu, "
                        "\"fi_atime\":%llu, \"fi_size\":%llu, \"fi_locked\":%d, \"fi_ownid\":%llu, "
                        "\"fi_owner\":\"%s\", \"fi_name\":\"%s\"}",
                        (unsigned)fi->fi_attr, (unsigned long long)fi->fi_ctime,
                        (unsigned long long)fi->fi_mtime, (unsigned long long)fi->fi_atime,
                        (unsigned long long)fi->fi_size, (int)fi->fi_locked,
                        (unsigned long long)fi->fi_ownid, owner, name);
    };
    // With no buffer snprintf only returns the length, here that of everything except the two
    // texts.
    size_t fixed = (size_t)write(nullptr, 0, "", "");
    std::string owner, name;
    // The room is the buffer less the NUL and the fixed part. In a buffer of 1000 bytes with 200
    // fixed, owner and name would share 799 escaped bytes, so the second write is never cut and
    // the JSON stays closed.
    escape_pair(field_text(fi->fi_owner), field_text(fi->fi_name),
                sizeof(tls_finfo_json) - 1 - fixed, owner, name);
    write(tls_finfo_json, sizeof(tls_finfo_json), owner.c_str(), name.c_str());
    return tls_finfo_json;
}

// Shares its buffer with hvv_ovstx2json, so the two results cannot be held together. The mode is
// printed in decimal: a regular file with 0644 shows as 33188.
const char *hvv_st2json(const struct stat *st)
{
    snprintf(tls_stat_json, sizeof(tls_stat_json),
             "\"stat\":{\"st_dev\":%lu, \"st_rdev\":%lu, \"st_ino\":%lld, \"st_mode\":%d, "
             "\"st_nlink\":%lu, \"st_uid\":%d, \"st_gid\":%d, \"st_size\":%lld, "
             "\"st_blksize\":%ld, \"st_blocks\":%lld}",
             (unsigned long)st->st_dev, (unsigned long)st->st_rdev, (long long)st->st_ino,
             (int)st->st_mode, (unsigned long)st->st_nlink, (int)st->st_uid, (int)st->st_gid,
             (long long)st->st_size, (long)st->st_blksize, (long long)st->st_blocks);
    return tls_stat_json;
}

const char *hvv_ovstx2json(const ov_statx_t *ovst)
{
    // Zeroed first, so a field the conversion does not set is printed as 0 rather than as stack
    // contents.
    struct stat st {};
    ov_ovstx2st(ovst, &st);
    return hvv_st2json(&st);
}

const char *hvv_dirent2json(const ov_dirent_t *de)
{
    // Measured and then written as in hvv_finfo2json, but with a single text that gets all the
    // remaining room.
    auto write = [de](char *dst, size_t size, const char *name) {
        return snprintf(dst, size,
                        "\"dirent\":{\"d_name\":\"%s\", \"d_ino\":%llu, \"d_type\":%d, "
                        "\"d_reclen\":%d, \"d_off\":%llu}",
                        name, (unsigned long long)de->d_ino, (int)de->d_type, (int)de->d_reclen,
                        (unsigned long long)de->d_off);
    };
    size_t fixed = (size_t)write(nullptr, 0, "");
    std::string name = escape_within(field_text(de->d_name), sizeof(tls_dirent_json) - 1 - fixed);
    write(tls_dirent_json, sizeof(tls_dirent_json), name.c_str());
    return tls_dirent_json;
}

// Returns how many bytes to keep, at most max, without splitting a character. max must be below
// SIZE_MAX, because max + 1 would wrap to 0.
size_t hvv_cut_utf8(const char *text, size_t max)
{
    // Looking one byte beyond max is enough to tell a text that fits from a longer one, without
    // scanning a long text to its end.
    size_t n = strnlen(text, max + 1);
    if (n <= max)
        return n;
    n = max;
    // Step back over continuation bytes to the start of the cut character.
    size_t k = n;
    // text[k] is the first byte to be dropped. If it starts a character, the cut is already clean.
    // For the bytes 61 c3 a9 and max 2, text[2] is a continuation byte, k steps back to the lead
    // byte at 1, and only the 61 is kept.
    while (k > 0 && ((unsigned char)text[k] & 0xc0) == 0x80)
        k--;
    return k;
}

// Appends at buf, lowers *capacity by the bytes used and returns that number, so the caller can
// advance its pointer. *capacity must be at least 1 on entry. Each member ends in a comma and a
// space, so something has to follow the last one.
int hvv_log_prefix(const vfs_handle_t *vh, ov_size *capacity, char *buf)
{
    Fields f(buf, *capacity);
    f.add("\"vfs_server_handle\":\"%p\", ", (const void *)vh);
    f.add("\"vfs_socket_fd\":%d, ", vh->vfs_fd);
    f.add("\"vfs_samba_pid\":%d, ", vh->vfs_pid);
    f.str("remote_host", vh->vfs_rhost);
    f.str("vfs_share", vh->vfs_share);
    f.str("vfs_user", vh->vfs_user);
    f.str("vfs_share_path", vh->vfs_share_path);
    f.add("\"vfs_peer_handle\":\"%p\", ", vh->vfs_peer_handle);
    f.add("\"vfs_peer_thread\":\"0x%p\", ", (void *)vh->vfs_peer_tid);
    *capacity -= f.len();
    return (int)f.len();
}

// capacity is passed by value, so the caller has to subtract the returned length itself.
int hvv_log_prefix_ctx(char *buf, ov_size capacity, const hv_api_ctx_t *ctx)
{
    const vfs_handle_t *vh = (const vfs_handle_t *)ctx->ctx_vfs.vfsct_vh;
    // Without a connection nothing is written, not even a terminator, so the caller must go by the
    // returned 0.
    if (!vh)
        return 0;
    return hvv_log_prefix(vh, &capacity, buf);
}

// Follows the same contract as hvv_log_prefix: it appends, lowers *capacity and returns the
// length.
int hvv_log_msg_hdr(const hvv_msghdr_t *hdr, ov_size *capacity, char *buf)
{
    Fields f(buf, *capacity);
    f.add("\"vfs_msg_id\":\"%s\", ", IdText(hdr->hdr_id).s);
    *capacity -= f.len();
    return (int)f.len();
}

void hvv_log_vfs_event(vfs_handle_t *vh, const hvv_msg_t *req, const hvv_resp_t *resp,
                       const hvvfso_t *fso, const ov_statx_t *st, const hvw_fileinfo_t *finfo,
                       const char *event, const std::string &args, const char *file, int line)
{
    // Taken before any formatting, so the response time does not include the cost of building the
    // line.
    ov_u64 usec = ov_get_usec_elapsed(&vh->vfs_curmsg_ts);
    // Callers may pass a null reply or one without a transaction id; neither produces a line.
    if (!resp || resp->resp_hdr.rhdr_utxid == 0)
        return;
    const char *fsoj = fso ? hvv_fso2json(fso) : nullptr;
    const char *fij = finfo ? hvv_finfo2json(finfo) : nullptr;
    const char *stj = st ? hvv_ovstx2json(st) : nullptr;
    // At most two records go into the line, the object first. With all three given, the file
    // information is dropped; a stat and a file information without an object are both left out.
    const char *extra[2] = {nullptr, nullptr};
    if (fsoj && stj) {
        extra[0] = fsoj;
        extra[1] = stj;
    } else if (fsoj && fij) {
        extra[0] = fsoj;
        extra[1] = fij;
    } else if (!!fsoj + !!stj + !!fij == 1) {
        // Each !! turns a pointer into 0 or 1, so the sum counts the fragments, and this branch
        // takes a record that stands alone.
        extra[0] = fsoj ? fsoj : stj ? stj : fij;
    }
    static thread_local char tls_smb_json[HVV_PREFIX_MAX];
    char *p = tls_smb_json;
    // From here p + len is the first free byte and cap the room behind it. Each step passes cap by
    // address and adds its result to len, so the order of these calls is also the order of the
    // members.
    ov_size cap = sizeof(tls_smb_json);
    ov_size len = (ov_size)hv_common_log_prefix(p, &cap, file, "DEBUG", (ov_u64)line, 0, nullptr);
    len += (ov_size)hvv_log_prefix(vh, &cap, p + len);
    len += (ov_size)hvv_log_msg_hdr(&req->msg_hdr, &cap, p + len);
    const hvv_resphdr_t &rh = resp->resp_hdr;
    // Continues right behind the prefix in the same buffer. len needs no update afterwards,
    // because the line is read back from p up to the terminator.
    Fields tail(p + len, cap);
    tail.add("\"vfs_response_time\":%llu, ", (unsigned long long)usec);
    tail.add("\"utxid\":%llu, ", (unsigned long long)rh.rhdr_utxid);
    tail.add("\"vfs_event_name\":\"%s\", ", event);
    // Added as one piece, so the nested object is either complete or absent, never left open.
    tail.add("\"vfs_health\":{\"offline\":%d, \"opmode\":%d, \"offline_actors\":\"0x%x\", "
             "\"opmode_actors\":\"0x%x\"}, ",
             rh.rhdr_health.hvh_status, rh.rhdr_health.hvh_opmode, (unsigned)rh.rhdr_health.hvh_sa,
             (unsigned)rh.rhdr_health.hvh_opa);
    // The last member of the buffer has no trailing comma; the separator is added where args is
    // joined.
    tail.add("\"vfs_errno\":%d", (int)rh.rhdr_errno);
    // The whole line is assembled in a string, so the arguments and records are not bound by
    // HVV_PREFIX_MAX. args must be a complete named member, as wrap returns it.
    std::string line_out = "{" + std::string(p) + ", " + args;
    for (const char *x : extra)
        if (x)
            line_out += std::string(", ") + x;
    line_out += "}\n";
    // Passed through "%s", because a path in the line may contain percent signs.
    OV_RAW("%s", line_out.c_str());
}

// Writes up to two lines: a short header line when the debug level allows it, and the event line,
// which depends on the transaction id and not on that level.
void hvv_log_resp(vfs_handle_t *vh, const hvv_msg_t *req, const hvv_resp_t *resp)
{
    const hvv_resphdr_t &rh = resp->resp_hdr;
    // Testing the level first avoids formatting the id for a line that would not be printed.
    if (debug_at(HVV_DBG_RESPHDR))
        OV_DEBUG(HVV_DBG_RESPHDR - 1, "id %s, opcode %d, len %d, errno %d", IdText(rh.rhdr_id).s,
                 (int)rh.rhdr_opcode, (int)rh.rhdr_len, (int)rh.rhdr_errno);
    if (rh.rhdr_utxid == 0)
        return;  // only transactional replies make an event line
    log_resp_args(vh, req, resp);
}

// No opcode leads to the token update, so log_resp_args has no case for it. The event name is
// therefore fixed here and the arguments are left empty.
void hvv_log_resp_update_token(vfs_handle_t *vh, const hvv_msg_t *req, const hvv_resp_t *resp)
{
    hvv_log_vfs_event(vh, req, resp, nullptr, nullptr, nullptr, "HVV_OP_UPDATETOKEN",
                      "\"vfs_args\":{}", __FILE_NAME__, __LINE__);
}

void hvv_log_cffl_header(vfs_handle_t *, const cfs_cffl_t *cf)
{
    if (!cf || !debug_at(HVV_DBG_REQUEST))
        return;
    // Keeps the raw time beside its text, because the line below prints both. The text lives as
    // long as the Stamp, which has to outlast the log call.
    struct Stamp {
        ov_timespec ts;
        char text[80];
        explicit Stamp(const hv_cftime_t &t) : ts(t) { ov_strftime(&ts, text); }
    };
    ov_timespec now;
    ov_clock_gettime(CLOCK_REALTIME, &now);
    Stamp cur(now), rt(cf->cf_rtime), bt(cf->cf_btime), mt(cf->cf_cmtime);
    // The name may fill its field without a terminator, so it is copied into a string before it
    // goes to %s.
    std::string name(field_text(cf->cfh_name));
    // The ids are padded to 37 columns, one more than their 36 characters, which leaves a space
    // behind each.
    OV_DEBUG(HVV_DBG_REQUEST - 1,
             "Version:%lld Header-Block-Size:%u Size:%llu Dirs:%d Files:%d Name:%s Fid:%-37.37s "
             "Rev: %-37.37s Current time: %lld.%lld (%s) Last Refresh time: %lld.%lld (%s) CFS "
             "Create Time: %lld.%lld (%s) CFS mtime: %lld.%lld (%s) State: %s",
             (long long)cf->cf_version, (unsigned)cf->cf_hbsize, (unsigned long long)cf->cf_size,
             (int)cf->cf_dcount, (int)cf->cf_fcount, name.c_str(), IdText(cf->cf_fid).s,
             IdText(cf->cf_rev).s, (long long)cur.ts.tv_sec, (long long)cur.ts.tv_nsec, cur.text,
             (long long)rt.ts.tv_sec, (long long)rt.ts.tv_nsec, rt.text, (long long)bt.ts.tv_sec,
             (long long)bt.ts.tv_nsec, bt.text, (long long)mt.ts.tv_sec, (long long)mt.ts.tv_nsec,
             mt.text, (cf->cf_flags & HV_CFFL_LOCAL) ? "local" : "cloud");
}

// Prints each row as two lines, the bytes in hexadecimal and below them the same bytes as
// characters. A count of 0 gives just the two marker lines.
void hvv_debug_dump_msg(const void *buf, ov_size count)
{
    if (!debug_at(HVV_DBG_REQUEST))
        return;
    const unsigned char *b = (const unsigned char *)buf;
    // A width of 20 with zero padding turns the value 0 into a bar of twenty zeros on each side.
    OV_RAW("%0*d --- Begin --- %0*d\n", 20, 0, 20, 0);
    for (ov_size off = 0; off < count; off += 32) {
        // The last row may be short: 40 bytes give one row of 32 and one of 8.
        ov_size n = count - off < 32 ? count - off : 32;
        std::string hex, chr;
        for (ov_size i = 0; i < n; i++) {
            char h[4];
            snprintf(h, sizeof(h), "%02x", b[off + i]);
            // Both lines get the gap after every fourth byte, which keeps the columns aligned.
            if (i && i % 4 == 0) {
                hex += ' ';
                chr += ' ';
            }
            hex += h;
            // A character takes two columns, a space and itself, to match its two hexadecimal
            // digits: 41 stands above " A". Bytes outside 0x20 to 0x7e show as a space, so control
            // characters never reach the log.
            chr += ' ';
            chr += (b[off + i] >= 0x20 && b[off + i] < 0x7f) ? (char)b[off + i] : ' ';
        }
        OV_RAW("%s\n%s\n", hex.c_str(), chr.c_str());
    }
    OV_RAW("%0*d --- End --- %0*d\n", 20, 0, 20, 0);
}

// ---- request lines ---------------------------------------------------------------

#define HVV_REQ_LOG(fmt, ...)                                                                      \
    do {                                                                                           \
        if (debug_at(HVV_DBG_REQUEST))                                                             \
            OV_DEBUG(HVV_DBG_REQUEST - 1, fmt __VA_OPT__(, ) __VA_ARGS__);                         \
    } while (0)

void hvv_log_msg_connect(vfs_handle_t *, const hvv_msg_t *m)
{
    const hvv_conn_msg_t &c = m->msg_op.conn;
    // The payload is the share's path; the other values come from the connect block.
    HVV_REQ_LOG("Message: connect(share_path %s, user %s, cache_dir %s, share_name %s, "
                "remote_host %s, remote_pid %d)",
                payload(m), c.conmsg_user, c.conmsg_cache_dir, c.conmsg_share, c.conmsg_rhost,
                c.conmsg_pid);
}

void hvv_log_msg_chdir(vfs_handle_t *, const hvv_msg_t *m)
{
    HVV_REQ_LOG("Message: chdir(path %s)", payload(m));
}

void hvv_log_msg_fdopendir(vfs_handle_t *, const hvv_msg_t *m)
{
    const hvv_fdopendir_msg_t &o = m->msg_op.fdopendir;
    // The folder is named by its id alone, as the request's path is not logged here.
    HVV_REQ_LOG("Message: fdopendir(fd %d, fid %s), fsostate %d", o.fdopendir_msg_fd,
                IdText(o.fdopendir_msg_fid).s, o.fdopendir_msg_fsostate);
}

void hvv_log_msg_openat(vfs_handle_t *, const hvv_msg_t *m)
{
    const hvv_open_msg_t &o = m->msg_op.open;
    // The parent appears twice, as atfid and as the pfso record, whose sequence number the reply's
    // line repeats under pfso_seqno.
    HVV_REQ_LOG("Message: openat(atfid %s, fname %s, flags 0x%x, mode %d, pfso_id %s, pfso_seqno "
                "%llu, fsostate %d)",
                IdText(o.open_msg_atfid).s, payload(m), (unsigned)o.open_msg_flags, o.open_msg_mode,
                IdText(o.open_msg_pfso.fso_handle).s, (unsigned long long)o.open_msg_pfso.fso_seqno,
                o.open_msg_atfid_fsostate);
}

void hvv_log_msg_stat(vfs_handle_t *, const hvv_msg_t *m)
{
    HVV_REQ_LOG("Message: stat(path %s)", payload(m));
}

void hvv_log_msg_close(vfs_handle_t *, const hvv_msg_t *m)
{
    const hvv_close_msg_t &c = m->msg_op.close;
    // Serves both close opcodes, which share a request block; the header's opcode picks the word.
    HVV_REQ_LOG("Message: %s(fd %d, id %s, eid %s, pfid %s) fsostate %d",
                m->msg_hdr.hdr_opcode == HVV_OP_CLOSE ? "close" : "closedir", c.close_msg_fd,
                IdText(c.close_msg_fso.fso_handle).s, IdText(c.close_msg_fso.fso_version).s,
                IdText(c.close_msg_fso.fso_phandle).s, (ov_s32)c.close_msg_fso.fso_state);
}

void hvv_log_msg_mkdirat(vfs_handle_t *, const hvv_msg_t *m)
{
    const hvv_mkdirat_msg_t &o = m->msg_op.mkdirat;
    // The mode is hexadecimal here but decimal in the reply's line: 0755 shows as 0x1ed here and
    // as 493 there.
    HVV_REQ_LOG("Message: mkdirat(atfid %s, fname %s, mode 0x%x fsostate %d)",
                IdText(o.mkdir_msg_atfid).s, payload(m), (unsigned)o.mkdir_msg_mode,
                o.mkdir_msg_atfid_fsostate);
}

void hvv_log_msg_renameat(vfs_handle_t *, const hvv_msg_t *m)
{
    const hvv_renameat_msg_t &o = m->msg_op.renameat;
    // rename_dst relies on the lengths in the message, so this may run only after the message
    // checks have passed.
    HVV_REQ_LOG("Message: renameat(sfid %s, sfsostate %d, src %s, slen %d, dfid %s, dfsostate "
                "%d, dst %s, dlen %d)",
                IdText(o.rename_msg_sat_fid).s, o.rename_msg_sat_fsostate, payload(m),
                o.rename_msg_slen, IdText(o.rename_msg_dat_fid).s, o.rename_msg_dat_fsostate,
                rename_dst(m), o.rename_msg_dlen);
}

void hvv_log_msg_unlinkat(vfs_handle_t *, const hvv_msg_t *m)
{
    const hvv_unlinkat_msg_t &o = m->msg_op.unlinkat;
    // fname is relative to the folder atfid. The flags are in hexadecimal here and in the reply's
    // line, so the two can be compared directly.
    HVV_REQ_LOG("Message: unlinkat(atfid %s, fname %s, fsostate %d flags 0x%x)",
                IdText(o.unlink_msg_atfid).s, payload(m), o.unlink_msg_atfid_fsostate,
                (unsigned)o.unlink_msg_flags);
}

void hvv_log_msg_setlease(vfs_handle_t *, const hvv_msg_t *m)
{
    const hvv_slease_msg_t &o = m->msg_op.slease;
    // The id and the sequence number together identify the open object, so both are shown; the
    // reply's line leaves the sequence number out.
    HVV_REQ_LOG("Message: setlease(id %s, fd %d, lease %d, seqno %llu)", IdText(o.slease_msg_id).s,
                o.slease_fd, o.slease_type, (unsigned long long)o.slease_fso.fso_seqno);
}

void hvv_log_msg_brl(vfs_handle_t *, const hvv_msg_t *m)
{
    const hvv_brl_msg_t &o = m->msg_op.brl;
    // Offset and length are printed unsigned, as in the reply's line.
    HVV_REQ_LOG("Message: brl(id %s, fd %d, type %d, off %llu, len %llu, seqno %llu)",
                IdText(o.brl_msg_id).s, o.brl_fd, o.brl_type, (unsigned long long)o.brl_off,
                (unsigned long long)o.brl_len, (unsigned long long)o.brl_fso.fso_seqno);
}

void hvv_log_msg_flock(vfs_handle_t *, const hvv_msg_t *m)
{
    const hvv_flock_msg_t &o = m->msg_op.flock;
    // Share and access modes are printed in hexadecimal, so that single bits can be read off.
    HVV_REQ_LOG("Message: flock(id %s, fd %d, shmode 0x%x, accmode 0x%x, seqno %llu)",
                IdText(o.flock_msg_id).s, o.flock_fd, o.flock_shmode, o.flock_accmode,
                (unsigned long long)o.flock_fso.fso_seqno);
}

void hvv_log_msg_cache_region(vfs_handle_t *, const hvv_msg_t *m)
{
    const hvv_cache_region_msg_t &o = m->msg_op.cache_region;
    // The name comes from the opcode in the header, so it matches the event name of the reply's
    // line.
    HVV_REQ_LOG("Message: %s(id %s, eid %s, pfid %s off %llu len %llu trunc %d stream %d)",
                hvv_opname(m->msg_hdr.hdr_opcode), IdText(o.cache_read_fso.fso_handle).s,
                IdText(o.cache_read_fso.fso_version).s, IdText(o.cache_read_fso.fso_phandle).s,
                (unsigned long long)o.cache_read_off, (unsigned long long)o.cache_read_len,
                o.cache_read_trunc, o.cache_read_strm);
}

void hvv_log_msg_dirty_region(vfs_handle_t *, const hvv_msg_t *m)
{
    const hvvfso_t &f = m->msg_op.dirty_region.cache_write_fso;
    // Shows only the ids; the offset and length of the range appear in the reply's line.
    HVV_REQ_LOG("Message: %s(id %s, eid %s, pfid %s)", hvv_opname(m->msg_hdr.hdr_opcode),
                IdText(f.fso_handle).s, IdText(f.fso_version).s, IdText(f.fso_phandle).s);
}

void hvv_log_msg_ftruncate(vfs_handle_t *, const hvv_msg_t *m)
{
    const hvvfso_t &f = m->msg_op.ftruncate.cache_trunc_fso;
    // The new size is not shown here; the reply's line has it as nfsz.
    HVV_REQ_LOG("Message: %s(id %s, eid %s, pfid %s)", hvv_opname(m->msg_hdr.hdr_opcode),
                IdText(f.fso_handle).s, IdText(f.fso_version).s, IdText(f.fso_phandle).s);
}

void hvv_log_msg_get_version(vfs_handle_t *, const hvv_msg_t *)
{
    HVV_REQ_LOG("Message: get_version");
}

void hvv_log_msg_shutdown(vfs_handle_t *, const hvv_msg_t *) { HVV_REQ_LOG("Message: shutdown"); }

void hvv_log_msg_fsetxattr(vfs_handle_t *, const hvv_msg_t *m)
{
    // Also prints the removal request, so the operation's name must come from the header and not
    // be fixed in the text.
    HVV_REQ_LOG("Message: %s(idstr %s, name %s)", hvv_opname(m->msg_hdr.hdr_opcode),
                IdText(m->msg_op.fxattr.fxattr_msg_fso.fso_handle).s, payload(m));
}

void hvv_log_msg_fgetxattr(vfs_handle_t *, const hvv_msg_t *m)
{
    HVV_REQ_LOG("Message: %s(id %s, name %s)", hvv_opname(m->msg_hdr.hdr_opcode),
                IdText(m->msg_op.fxattr.fxattr_msg_fso.fso_handle).s, payload(m));
}

void hvv_log_msg_flistxattr(vfs_handle_t *, const hvv_msg_t *m)
{
    HVV_REQ_LOG("Message: %s(id %s)", hvv_opname(m->msg_hdr.hdr_opcode),
                IdText(m->msg_op.flistxattr.flistxattr_msg_fso.fso_handle).s);
}

void hvv_log_msg_fremovexattr(vfs_handle_t *vh, const hvv_msg_t *m)
{
    // The request blocks are the same, and the called function takes the name from the opcode, so
    // the line still names the removal.
    hvv_log_msg_fsetxattr(vh, m);
}

void hvv_log_msg_update_token(vfs_handle_t *, const hvv_msg_t *m)
{
    // Only the token's length is logged; its text stays out of the log.
    HVV_REQ_LOG("Message: update_token(len %d)", m->msg_op.updatetoken.ut_len);
}
