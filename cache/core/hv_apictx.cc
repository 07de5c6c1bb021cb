// The per-thread call context and the engine's log-line prefix.
#include "hv_apictx.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "hv_tlock.h"
#include "ov_json.h"
#include "ov_logging_common.h"
#include "ov_platform.h"
#include "ov_sys.h"

// Keeps a context per thread and turns it into the opening JSON elements of log lines. An
// operation or pool job sets the context up, may hand it over by copying, and clears it at the
// end; hv_log_prefix reads whatever hv_api_gctx points to at that moment. That pointer may refer
// to the thread's own storage or to a caller's context, which must then outlive its use. Prefix
// text goes through PrefixWriter, which bounds each element to the buffer.
thread_local hv_api_ctx_t hv_api_lctx;
thread_local hv_api_ctx_t *hv_api_gctx = nullptr;
hv_vfs_log_prefix_t hv_vfs_log_prefix_fn = nullptr;

namespace {

// "<prefix>#<uuid>" into dst.
void make_reqid(char *dst, size_t dstsz, const char *prefix)
{
    ov_uuid_t uu;
    // A UUID in text form is 36 characters plus the terminator.
    char text[37];
    ov_uuid_generate(uu);
    ov_uuid_unparse(uu, text);
    snprintf(dst, dstsz, "%s#%s", prefix, text);
}

}  // namespace

// Discards whatever the thread's own context held. An opname of "push" on thread 812 gives the
// request id "push-812#<uuid>", stored in the part that hv_log_prefix reads for this ctx_type.
void hv_init_api_lctx(const char *opname, ov_s32 ctx_type)
{
    hv_api_gctx = &hv_api_lctx;
    memset(&hv_api_lctx, 0, sizeof(hv_api_lctx));
    char opid[64];
    snprintf(opid, sizeof(opid), "%s-%jd", opname, (intmax_t)ov_gettid());
    if (ctx_type == HV_CTX_VFS)
        make_reqid(hv_api_lctx.ctx_vfs.vfsct_reqid, HV_REQID_LEN, opid);
    else
        make_reqid(hv_api_lctx.ctx_hovrel.hv_reqid, HV_REQID_LEN, opid);
    hv_api_lctx.ctx_type = ctx_type;
}

void hv_deinit_api_lctx(void)
{
    memset(&hv_api_lctx, 0, sizeof(hv_api_lctx));
    hv_api_gctx = nullptr;
}

// Adopts a copy of another context under a new type. The copy is shallow: vfsct_user and
// vfsct_rhost still point at the connection's strings, which must outlive the use here.
void hv_xfer_ctx(const hv_api_ctx_t *ctx, ov_s32 type)
{
    // memcpy must not be given overlapping source and destination.
    if (ctx != &hv_api_lctx)
        memcpy(&hv_api_lctx, ctx, sizeof(hv_api_lctx));
    hv_api_gctx = &hv_api_lctx;
    hv_api_lctx.ctx_type = type;
}

// The opposite direction of hv_xfer_ctx: saves the current context into the caller's storage, and
// needs one to be set.
void hv_xfer_gctx(hv_api_ctx_t *ctx)
{
    OV_ASSERT(hv_api_gctx != nullptr);
    if (ctx != hv_api_gctx)
        memcpy(ctx, hv_api_gctx, sizeof(*ctx));
}

void hv_tp_init_job(const char *tpname, void * /*arg*/)
{
    hv_init_api_lctx(tpname, HV_CTX_TPOOL);
    hv_tlock_init();
}

void hv_tp_deinit_job(void * /*arg*/)
{
    // Reverse order of hv_tp_init_job, so the context is still in place while hv_tlock_deinit
    // runs.
    hv_tlock_deinit();
    hv_deinit_api_lctx();
}

// The array must have HV_NCFSREQ entries, filled from the front. Codes 500, 503, 200, 0 stop the
// loop at i = 3 and return 200; with no request made the result is 0.
ov_u32 hv_last_rcode(const hv_cfsreq_t *requests)
{
    int i = 1;
    while (i < HV_NCFSREQ && requests[i].req_res.res_rcode != 0)
        i++;
    return requests[i - 1].req_res.res_rcode;
}

// Only drvid is copied; user and rhost are kept as pointers. The connection handle comes out null,
// so it has to be set after this call.
void hv_set_vfs_ctx(hv_api_ctx_t *ctx, ov_u64 uid, ov_u32 opcode, ov_s64 cpid, const char *user,
                    const char *rhost, const char *drvid)
{
    OV_ASSERT(opcode <= HV_VFS_MAX_OPCODE);
    hv_api_gctx = ctx;
    memset(ctx, 0, sizeof(*ctx));
    ctx->ctx_type = HV_CTX_VFS;
    ctx->ctx_vfs.vfsct_uid = uid;
    ctx->ctx_vfs.vfsct_cpid = cpid;
    ctx->ctx_vfs.vfsct_user = user;
    ctx->ctx_vfs.vfsct_rhost = rhost;
    if (drvid)
        snprintf(ctx->ctx_vfs.vfsct_drvid, sizeof(ctx->ctx_vfs.vfsct_drvid), "%s", drvid);
    ctx->ctx_hovrel.hv_utxid = 0;
    ctx->ctx_vfs.vfsct_opcode = opcode;
    make_reqid(ctx->ctx_vfs.vfsct_reqid, HV_REQID_LEN, "SMB");
}

// ---- log prefix ----------------------------------------------------------

namespace {

constexpr size_t kPrefixLen = 1024;
constexpr char kMessageKey[] = "\"message\":";
// Reused by each hv_log_prefix call on the thread, so a returned prefix is valid only until the
// next one.
thread_local char __tls_log_prefix[kPrefixLen];

// Appends whole elements only, and always keeps room for the message key, so
// that a prefix too long for its buffer loses its last optional elements but
// still makes a valid line.
class PrefixWriter {
public:
    PrefixWriter(char *buf, size_t cap) : buf_(buf), cap_(cap) { buf_[0] = '\0'; }

    void raw(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        size_t room = cap_ - len_;
        if (room <= sizeof(kMessageKey))
            return;
        // The key takes 10 characters, 11 bytes with its terminator. An empty 1024-byte buffer
        // thus offers 1014, an element fills at most 1013, and the 11 bytes finish() needs remain.
        room -= sizeof(kMessageKey) - 1;  // reserve the key, keep the terminator
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf_ + len_, room, fmt, ap);
        va_end(ap);
        // vsnprintf returns the full length wanted, so n equal to room already means a cut. len_
        // stays put, and a later, shorter element can still fit.
        if (n < 0 || (size_t)n >= room)
            buf_[len_] = '\0';  // does not fit whole: leave it out
        else
            len_ += (size_t)n;
    }
    // "key":"<escaped text>",<blank>
    void str(const char *key, const char *value)
    {
        char esc[768];
        if (ov_json_escape_buf(esc, sizeof(esc), value ? value : "") < 0)
            return;
        raw("\"%s\":\"%s\", ", key, esc);
    }
    void finish()
    {
        size_t room = cap_ - len_;
        snprintf(buf_ + len_, room, "%s", kMessageKey);
        len_ += strlen(buf_ + len_);
    }
    size_t len() const { return len_; }

private:
    char *buf_;
    size_t cap_;
    size_t len_ = 0;
};

void common_elements(PrefixWriter &w, const char *file, const char *level, ov_u64 line, ov_u64 err,
                     const ov_alert_t *alert)
{
    ov_timespec ts;
    ov_clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char when[32];
    strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &tm);
    // Milliseconds padded to three digits: 45000000 ns prints as .045.
    w.raw("\"asctime\":\"%s.%3.03ld\", ", when, ts.tv_nsec / 1000000);
    w.str("level", level);
    w.str("filename", file);
    w.raw("\"line\":%d, ", (int)line);
    if (err)
        w.raw("\"errno\":%d, ", (int)err);
    if (alert) {
        w.raw("\"alert_level\":%d, ", alert->al_level);
        w.str("alert_reason", alert->al_reason);
        w.raw("\"alert_ticket\":%s, ", alert->al_ticket ? "true" : "false");
    }
}

}  // namespace

// Leaves out the message key, so the caller can append more elements at the returned length,
// within the reduced capacity.
int hv_common_log_prefix(char *lbuf, ov_size *capacity, const char *file, const char *level,
                         ov_u64 line, ov_u64 err, const ov_alert_t *alert)
{
    PrefixWriter w(lbuf, *capacity);
    common_elements(w, file, level, line, err, alert);
    *capacity -= w.len();
    return (int)w.len();
}

const char *hv_log_prefix(const char *file, const char *level, ov_u64 line, ov_u64 err,
                          const ov_alert_t *alert)
{
    PrefixWriter w(__tls_log_prefix, kPrefixLen);
    common_elements(w, file, level, line, err, alert);
    const hv_api_ctx_t *c = hv_api_gctx;
    if (c) {
        if (c->ctx_hovrel.hv_utxid)
            w.raw("\"utxid\":%llu, ", (unsigned long long)c->ctx_hovrel.hv_utxid);
        if (c->ctx_hovrel.hv_ctxid)
            w.raw("\"ctxid\":%llu, ", (unsigned long long)c->ctx_hovrel.hv_ctxid);
        const char *reqid =
            c->ctx_type == HV_CTX_VFS ? c->ctx_vfs.vfsct_reqid : c->ctx_hovrel.hv_reqid;
        if (c->ctx_type == HV_CTX_VFS && c->ctx_vfs.vfsct_vh && hv_vfs_log_prefix_fn) {
            char vfs[512];
            // The callback's text goes in unescaped and as one element, so it must already be
            // valid JSON members with the trailing comma.
            if (hv_vfs_log_prefix_fn(vfs, sizeof(vfs), c) > 0)
                w.raw("%s", vfs);
        } else {
            if (reqid[0])
                w.str("hovrel_request_id", reqid);
            if (c->ctx_client.cl_userid)
                w.raw("\"userid\":%llu, ", (unsigned long long)c->ctx_client.cl_userid);
            if (c->ctx_client.cl_username[0])
                w.str("username", c->ctx_client.cl_username);
            if (c->ctx_client.cl_reqid[0])
                w.str("tavik_request_id", c->ctx_client.cl_reqid);
        }
    }
    w.finish();
    return __tls_log_prefix;
}
