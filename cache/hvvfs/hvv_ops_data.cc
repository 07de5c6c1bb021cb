// The data-region and attribute-descriptor handlers. Each works on an object
// the connection holds open; a handle it does not hold is answered EBADF
// before the engine is asked.
#include <cerrno>
#include <cstring>

#include "hv_bcache.h"
#include "hv_fileapi.h"
#include "hv_posix_lk.h"
#include "hv_tunables.h"
#include "hvv_handlers.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

// The largest region streamed in one reply; a larger request is cached
// without streaming, as when the buffer cannot be had.
constexpr ov_u64 kMaxStream = 1ull << 20;

// Holds the handle and version of an object as text for log lines. The buffers live inside the
// struct, so the texts stay valid as long as it does.
struct Ids {
    char gid[37], eid[37];
    explicit Ids(const hvvfso_t &f)
    {
        hv_cfs_id_tostr(&f.fso_handle, gid);
        hv_cfs_id_tostr(&f.fso_version, eid);
    }
};

// Goes through hvv_reply, so replies from these handlers carry the engine's health; without the
// last two arguments no payload is sent.
int send(hvv_cinfo_t *ci, const hvv_msg_t *msg, hvv_resp_t *resp, const void *payload = nullptr,
         ov_size psize = 0)
{
    return hvv_reply(ci, msg, resp, payload, psize);
}

}  // namespace

// Answers in one of two orders. When streaming, the data is read and sent first and the region is
// cached afterwards; otherwise the region is cached first and the reply describes the result.
// Either way the client is sent one reply.
int hvv_op_cache_region(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    const hvv_cache_region_msg_t &m = msg->msg_op.cache_region;
    const hvvfso_t &fso = m.cache_read_fso;
    Ids ids(fso);
    hvv_resp_t resp;
    memset(&resp.resp_op, 0, sizeof(resp.resp_op));
    hvv_cache_region_resp_t &cr = resp.resp_op.cache_region;
    int err = hvv_holds(ci, &fso.fso_handle, fso.fso_seqno) ? 0 : EBADF;
    // Once this succeeds, every path runs on to hv_updtgb_rcachecnt_saveclone at the end. If it
    // fails, or the handle is not held, the early return skips that call.
    if (!err)
        err = hv_updtgb_rcachecnt(&fso.fso_handle, fso.fso_seqno);
    if (err) {
        hvv_init_resp(&resp, msg, (ov_u32)err);
        if (int rc = send(ci, msg, &resp))
            OV_ERROR(rc, "Could not send cache-region response for gid %s, eid %s", ids.gid,
                     ids.eid);
        return err;
    }
    // replied says that a reply has been attempted, streamed that the data also went out without
    // error. Together they decide below whether to cache and whether to answer.
    bool replied = false, streamed = false;
    if (m.cache_read_strm && hv_streaming_data_enabled) {
        // A length of 1048576 still gets a buffer, 1048577 does not. A zero length asks for one
        // byte, so a null result means only too large or out of memory.
        char *buf = m.cache_read_len <= kMaxStream
                        ? (char *)ov_calloc(1, m.cache_read_len ? m.cache_read_len : 1)
                        : nullptr;
        if (!buf) {
            OV_WARN("Failed to allocate memory of size %llu for streaming off-len %llu-%llu, "
                    "error - %d, caching the region now.",
                    (unsigned long long)m.cache_read_len, (unsigned long long)m.cache_read_off,
                    (unsigned long long)m.cache_read_len, ENOMEM);
        } else {
            ov_u64 got = 0;
            err = hv_fstream_region(&fso, m.cache_read_off, m.cache_read_len, buf, &got);
            // The reply gives the count actually read, not the length asked for, and the same
            // count sizes the payload.
            if (!err) {
                cr.cr_soff = m.cache_read_off;
                cr.cr_sz = got;
                cr.cr_stream = 1;
            }
            hvv_init_resp(&resp, msg, (ov_u32)err);
            // A failed read is still answered, with the error and no data. streamed then stays
            // false, so the caching step is skipped and the read error is returned.
            int rc = send(ci, msg, &resp, err ? nullptr : buf, err ? 0 : got);
            ov_free(buf);
            replied = true;
            streamed = !err;
            if (rc) {
                OV_ERROR(rc,
                         "Could not send cache-region response for gid %s, eid %s, stream data "
                         "%llu bytes",
                         ids.gid, ids.eid, (unsigned long long)got);
                streamed = false;
            }
        }
    }
    // Runs in two cases: nothing has been answered yet, or the data went out and the region still
    // has to be cached. A failed read or send leaves replied true and streamed false, and skips
    // it.
    if (!replied || streamed) {
        ov_u64 off = 0, len = 0, fsz = 0;
        bool clear = false;
        // After streaming, this result replaces err and reaches only the caller, because the
        // client already has its reply.
        err = hv_fcache_regions(&fso, m.cache_read_off, m.cache_read_len, m.cache_read_trunc != 0,
                                &off, &len, &fsz, &clear, streamed);
        if (!replied) {
            cr.cr_fsz = fsz;
            cr.cr_clear = clear;
            cr.cr_stream = 0;
            cr.cr_buf = 0;
            // On success the client is told the range that hv_fcache_regions handed back in off
            // and len, which need not be the one requested. On failure both reply fields keep
            // their zeros.
            if (!err) {
                cr.cr_soff = off;
                cr.cr_sz = len;
            }
            hvv_init_resp(&resp, msg, (ov_u32)err);
            if (int rc = send(ci, msg, &resp))
                OV_ERROR(rc, "Could not send cache-region response for gid %s, eid %s", ids.gid,
                         ids.eid);
        }
    }
    hv_updtgb_rcachecnt_saveclone(&fso.fso_handle, fso.fso_seqno);
    return err;
}

// Reports the write to the engine and passes its clear flag back. The flag starts false, so a
// handle that is not held is answered with EBADF and no clear. A failed send is logged but does
// not change the return value.
int hvv_op_dirty_region(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    const hvv_dirty_region_msg_t &m = msg->msg_op.dirty_region;
    const hvvfso_t &fso = m.cache_write_fso;
    hvv_resp_t resp;
    memset(&resp.resp_op, 0, sizeof(resp.resp_op));
    bool clear = false;
    int err = hvv_holds(ci, &fso.fso_handle, fso.fso_seqno) ? 0 : EBADF;
    if (!err)
        err = hv_fdirty_regions_write(&fso.fso_phandle, &fso.fso_handle, m.cache_write_off,
                                      m.cache_write_len, fso.fso_seqno, &clear);
    resp.resp_op.dirty_region.dr_clear = clear;
    hvv_init_resp(&resp, msg, (ov_u32)err);
    if (int rc = send(ci, msg, &resp)) {
        // The ids are turned into text only here, so the usual path does not pay for the
        // conversion.
        Ids ids(fso);
        OV_ERROR(rc, "Could not send dirty-region response for gid %s, eid %s", ids.gid, ids.eid);
    }
    return err;
}

// Takes just the new file size, and its reply carries a status with no data of its own:
// hvv_resp_oplen gives 0 for this opcode.
int hvv_op_ftruncate(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    const hvv_ftruncate_msg_t &m = msg->msg_op.ftruncate;
    const hvvfso_t &fso = m.cache_trunc_fso;
    hvv_resp_t resp;
    memset(&resp.resp_op, 0, sizeof(resp.resp_op));
    int err = hvv_holds(ci, &fso.fso_handle, fso.fso_seqno) ? 0 : EBADF;
    if (!err)
        err = hv_fdirty_regions_truncate(&fso.fso_phandle, &fso.fso_handle, m.cache_trunc_nfsz,
                                         fso.fso_seqno);
    hvv_init_resp(&resp, msg, (ov_u32)err);
    if (int rc = send(ci, msg, &resp)) {
        Ids ids(fso);
        OV_ERROR(rc, "Could not send ftruncate response for gid %s, eid %s", ids.gid, ids.eid);
    }
    return err;
}

namespace {

// One attribute request: the descriptor of the object's attribute store is
// passed, and the server's copy closed whatever became of the reply.
int xattr_reply(hvv_cinfo_t *ci, hvv_msg_t *msg, int err, int fd, const char *what,
                const char *name)
{
    hvv_resp_t resp;
    memset(&resp.resp_op, 0, sizeof(resp.resp_op));
    hvv_init_resp(&resp, msg, (ov_u32)err);
    // Set after hvv_init_resp so that it stays in the header; -1 means that no descriptor goes
    // with the reply.
    resp.resp_hdr.rhdr_fd2xfer = fd;
    int rc = send(ci, msg, &resp);
    if (rc)
        OV_ERROR(rc, "Could not send %s response for %s", what, name);
    if (fd != -1)
        ov_close(fd);
    // A failed send outranks err here, unlike in the region handlers above, which log it and
    // return err.
    return rc ? rc : err;
}

// Finds the attribute store through an open object. create is handed to the lookup, and list makes
// a missing store acceptable.
int fxattr(hvv_cinfo_t *ci, hvv_msg_t *msg, const hvvfso_t &fso, bool create, bool list,
           const char *what)
{
    int fd = -1;
    int err = hvv_holds(ci, &fso.fso_handle, fso.fso_seqno) ? 0 : EBADF;
    if (!err)
        err = hv_get_xattrfd_byfso(&ci->cl_vh, &fso, &fd, create);
    // An object without attributes has an empty list, which is no error: the client gets status 0
    // and no descriptor. For the other requests ENODATA is passed on unchanged.
    if (list && err == ENODATA) {
        err = 0;
        fd = -1;
    }
    char id[37];
    return xattr_reply(ci, msg, err, fd, what, hv_cfs_id_tostr(&fso.fso_handle, id));
}

// The counterpart of fxattr for requests that name their object by path. There is no handle in the
// message, so hvv_holds is not consulted, and the path itself serves as the name in the log.
int pathxattr(hvv_cinfo_t *ci, hvv_msg_t *msg, bool create, bool list, const char *what)
{
    int fd = -1;
    const char *path = msg->msg_payload;
    int err = hv_get_xattrfd_bypath(&ci->cl_vh, path, &fd, create);
    if (list && err == ENODATA) {
        err = 0;
        fd = -1;
    }
    return xattr_reply(ci, msg, err, fd, what, path);
}

}  // namespace

// Of the requests on an open object, only this one passes create as true.
int hvv_op_fsetxattr(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    return fxattr(ci, msg, msg->msg_op.fxattr.fxattr_msg_fso, true, false, "fsetxattr");
}

int hvv_op_fgetxattr(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    return fxattr(ci, msg, msg->msg_op.fxattr.fxattr_msg_fso, false, false, "fgetxattr");
}

// Its object sits in a message member of its own, flistxattr, and not in the fxattr member that
// the other three read.
int hvv_op_flistxattr(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    return fxattr(ci, msg, msg->msg_op.flistxattr.flistxattr_msg_fso, false, true, "flistxattr");
}

// Nothing is removed here: the client is passed the descriptor just as for fgetxattr, and the two
// handlers differ only in the name logged.
int hvv_op_fremovexattr(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    return fxattr(ci, msg, msg->msg_op.fxattr.fxattr_msg_fso, false, false, "fremovexattr");
}

// Passes create as true, which the other three path requests do not.
int hvv_op_setxattr(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    return pathxattr(ci, msg, true, false, "setxattr");
}

int hvv_op_getxattr(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    return pathxattr(ci, msg, false, false, "getxattr");
}

int hvv_op_listxattr(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    return pathxattr(ci, msg, false, true, "listxattr");
}

// An object without a store is answered with ENODATA, since only listing turns that into success.
int hvv_op_removexattr(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    return pathxattr(ci, msg, false, false, "removexattr");
}
