// The opcode table, the message checks every request passes before it is
// dispatched, and the connection handlers.
#include <cerrno>
#include <cstring>
#include <pthread.h>

#include "hv_host.h"
#include "hv_posix_path.h"
#include "hvv_handlers.h"
#include "hvv_log.h"
#include "hvv_server.h"
#include "hv_posix.h"
#include "ov_logging_common.h"

// Ties each opcode to its name, context setter, logger and handler in one table indexed by opcode,
// so the order of the rows must match the opcode values. hvv_check_msg tests the header first and
// then the texts that the opcode carries, which is what lets handlers treat payloads and fixed
// fields as C strings. A connect validates the peer, path and user, creates the SMB share, fills
// the connection's handle and the global API context, replies, and only then marks the connection
// as connected. Readdir and fstat have rows in the table but return EINVAL without sending a
// reply, and disconnect just returns 0.
int hvv_op_disconnect(hvv_cinfo_t *, hvv_msg_t *) { return 0; }
int hvv_op_readdir(hvv_cinfo_t *, hvv_msg_t *) { return EINVAL; }
int hvv_op_fstat(hvv_cinfo_t *, hvv_msg_t *) { return EINVAL; }

// Runs a chain of tests in which the first failure sets err and skips the rest, then replies in
// either case, so the client also learns why it was refused. The function returns err, unless the
// reply cannot be sent, when the send error is returned instead.
int hvv_op_connect(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    vfs_handle_t *vh = &ci->cl_vh;
    const hvv_conn_msg_t &c = msg->msg_op.conn;
    const char *path = msg->msg_payload;
    hvv_resp_t resp;
    memset(&resp.resp_op, 0, sizeof(resp.resp_op));
    ov_u64 uid = 0;
    int err = 0;
    cfs_id_t rootid{};
    // Counts the NUL, so "/a" gives 3. The same number serves the limit test, the allocation and
    // the three path copies below, which must agree.
    size_t plen = strlen(path) + 1;
    if (!(ci->cl_vfsctx->vfs_flags.load() & HVV_ENABLED)) {
        err = EACCES;
        OV_ERROR(err, "VFS Server is offline/not-ready.");
    } else if (c.conmsg_pid != vh->vfs_pid) {
        // The client names itself; the socket's credentials say who it is.
        err = EACCES;
        OV_ERROR(err, "Connect names process %d, the peer is process %d", c.conmsg_pid,
                 vh->vfs_pid);
    } else if (plen > HVV_PATH_MAX || c.conmsg_share_path_len >= HVV_PATH_MAX) {
        // The share path becomes the working folder, whose field holds
        // 5000 bytes with the NUL.
        err = ENAMETOOLONG;
        OV_ERROR(err, "Share path of %zu bytes (announced %d) does not fit", plen,
                 c.conmsg_share_path_len);
    } else if (c.conmsg_share_path_len < (ov_s32)plen) {
        // For "/a" an announced length of 2 is refused and 3 passes. A larger announcement passes
        // too, because plen and not the announced length sizes the copies.
        err = EINVAL;
        OV_ERROR(err, "Share path longer than its announced %d bytes", c.conmsg_share_path_len);
    } else if ((err = hv_posix_check_path(path, path)) != 0) {
        // The share path stands in for both the share root and the path under test; hvv_op_chdir
        // later makes the same call with the stored share path as the root.
        OV_ERROR(err, "Malformed share path %.64s", path);
    } else if (hv_host.HvCheckUserCFS_C(c.conmsg_user, &uid) != 0) {
        // Whatever non-zero answer the host gives becomes EPERM. The share is created only after
        // this lookup, so an unknown user never gets as far as SMB.
        err = EPERM;
        OV_ERROR(err, "Could not find user %s in CFS", c.conmsg_user);
    } else if ((err = hv_smb_create_share(vh, path, &rootid)) != 0) {
        OV_ERROR(err, "Could not create SMB share %s for user %s", path, c.conmsg_user);
    }
    // The buffer is obtained before the reply is built, so running out of memory can still be
    // reported to the client as ENOMEM.
    if (!err) {
        resp.resp_op.conn.connresp_stat = vh->vfs_share_stat;
        vh->vfs_share_path = (char *)ov_calloc(1, plen);
        if (!vh->vfs_share_path) {
            err = ENOMEM;
            OV_ERROR(err, "Could allocate %d bytes for connect payload", c.conmsg_share_path_len);
        }
    }
    // Tested a second time because the allocation above may have set err; a refused connect skips
    // all the state below.
    if (!err) {
        hv_api_ctx_t *ctx = hv_api_gctx;
        ctx->ctx_vfs.vfsct_uid = uid;
        ctx->ctx_vfs.vfsct_user = vh->vfs_user;
        ctx->ctx_vfs.vfsct_rhost = vh->vfs_rhost;
        ctx->ctx_vfs.vfsct_vh = vh;
        memcpy(vh->vfs_share_path, path, plen);
        // The current and previous folders both start at the share root, so the previous one is
        // meaningful before the first chdir. The branch on HVV_PATH_MAX above keeps plen within
        // these fields.
        memcpy(vh->vfs_cwd, path, plen);
        memcpy(vh->vfs_prev_cwd, path, plen);
        // Whole fields are copied without looking for their end; hvv_check_msg has already found a
        // NUL inside each of the four, so the copies are terminated as well.
        memcpy(vh->vfs_rhost, c.conmsg_rhost, HVV_FIELD_LEN);
        memcpy(vh->vfs_cache_dir, c.conmsg_cache_dir, HVV_FIELD_LEN);
        memcpy(vh->vfs_share, c.conmsg_share, HVV_FIELD_LEN);
        memcpy(vh->vfs_user, c.conmsg_user, HVV_FIELD_LEN);
        vh->vfs_share_fid = rootid;
        resp.resp_op.conn.connresp_sfid = rootid;
        // The client gets the handle's own address as a number, and with it the id of the thread
        // that ran this connect.
        resp.resp_op.conn.conresp_shandle = (ov_u64)(uintptr_t)vh;
        resp.resp_op.conn.conresp_stid = (ov_u64)pthread_self();
    }
    hvv_init_resp(&resp, msg, (ov_u32)err);
    int rc = hvv_send_response(vh, vh->vfs_fd, msg, &resp, nullptr, 0);
    if (rc) {
        OV_ERROR(rc, "Could not send connect response");
        // A client that got no answer is not connected: the path buffer is released and the return
        // comes before HVV_CL_CONNECTED is set.
        vh->vfs_share_path = (char *)ov_free_safe(vh->vfs_share_path);
        return rc;
    }
    if (err == 0)
        ci->cl_flags |= HVV_CL_CONNECTED;
    return err;
}

namespace {

// The payload text ends inside the message.
bool payload_ends(const hvv_msg_t *m, const char *from)
{
    // hdr_len counts from the start of the message, header included. The test from < end must come
    // first: with hdr_len 100, a text at offset 96 has 4 bytes searched, while one at offset 101
    // would turn the difference into a huge size_t.
    const char *end = (const char *)m + m->msg_hdr.hdr_len;
    return from < end && memchr(from, 0, (size_t)(end - from)) != nullptr;
}

// A field filled to its last byte with no NUL is refused, since string functions would read on
// into whatever follows it.
bool field_ends(const char *f) { return memchr(f, 0, HVV_FIELD_LEN) != nullptr; }

}  // namespace

// clang-format off
hvv_ops_t hvvops[HVV_NOPS] = {
    {HVV_OP_CONNECT, "HVV_OP_CONNECT", hv_set_vfs_ctx, hvv_log_msg_connect, hvv_op_connect},
    {HVV_OP_DISCONNECT, "HVV_OP_DISCONNECT", hv_set_vfs_ctx, hvv_log_msg_chdir, hvv_op_disconnect},
    {HVV_OP_OPENDIR, "HVV_OP_OPENDIR", hv_set_vfs_ctx, hvv_log_msg_fdopendir, hvv_op_fdopendir},
    {HVV_OP_OPENAT, "HVV_OP_OPENAT", hv_set_vfs_ctx, hvv_log_msg_openat, hvv_op_openat},
    {HVV_OP_READDIR, "HVV_OP_READDIR", hv_set_vfs_ctx, nullptr, hvv_op_readdir},
    {HVV_OP_CHDIR, "HVV_OP_CHDIR", hv_set_vfs_ctx, hvv_log_msg_chdir, hvv_op_chdir},
    {HVV_OP_STAT, "HVV_OP_STAT", hv_set_vfs_ctx, hvv_log_msg_stat, hvv_op_stat},
    {HVV_OP_FSTAT, "HVV_OP_FSTAT", hv_set_vfs_ctx, nullptr, hvv_op_fstat},
    {HVV_OP_CLOSEDIR, "HVV_OP_CLOSEDIR", hv_set_vfs_ctx, hvv_log_msg_close, hvv_op_close},
    {HVV_OP_CLOSE, "HVV_OP_CLOSE", hv_set_vfs_ctx, hvv_log_msg_close, hvv_op_close},
    {HVV_OP_MKDIRAT, "HVV_OP_MKDIRAT", hv_set_vfs_ctx, hvv_log_msg_mkdirat, hvv_op_mkdirat},
    {HVV_OP_RENAMEAT, "HVV_OP_RENAMEAT", hv_set_vfs_ctx, hvv_log_msg_renameat, hvv_op_renameat},
    {HVV_OP_UNLINKAT, "HVV_OP_UNLINKAT", hv_set_vfs_ctx, hvv_log_msg_unlinkat, hvv_op_unlinkat},
    {HVV_OP_SETLEASE, "HVV_OP_SETLEASE", hv_set_vfs_ctx, hvv_log_msg_setlease, hvv_op_setlease},
    {HVV_OP_BRL, "HVV_OP_BRL", hv_set_vfs_ctx, hvv_log_msg_brl, hvv_op_brl},
    {HVV_OP_FLOCK, "HVV_OP_FLOCK", hv_set_vfs_ctx, hvv_log_msg_flock, hvv_op_flock},
    {HVV_OP_CACHE_REGION, "HVV_OP_CACHE_REGION", hv_set_vfs_ctx, hvv_log_msg_cache_region, hvv_op_cache_region},
    {HVV_OP_DIRTY_REGION, "HVV_OP_DIRTY_REGION", hv_set_vfs_ctx, hvv_log_msg_dirty_region, hvv_op_dirty_region},
    {HVV_OP_FTRUNCATE, "HVV_OP_FTRUNCATE", hv_set_vfs_ctx, hvv_log_msg_ftruncate, hvv_op_ftruncate},
    {HVV_OP_GET_VERSION, "HVV_OP_GET_VERSION", hv_set_vfs_ctx, hvv_log_msg_get_version, hvv_op_get_version},
    {HVV_OP_SHUTDOWN, "HVV_OP_SHUTDOWN", hv_set_vfs_ctx, hvv_log_msg_shutdown, hvv_op_shutdown},
    {HVV_OP_FSETXATTR, "HVV_OP_FSETXATTR", hv_set_vfs_ctx, hvv_log_msg_fsetxattr, hvv_op_fsetxattr},
    {HVV_OP_FGETXATTR, "HVV_OP_FGETXATTR", hv_set_vfs_ctx, hvv_log_msg_fgetxattr, hvv_op_fgetxattr},
    {HVV_OP_FLISTXATTR, "HVV_OP_FLISTXATTR", hv_set_vfs_ctx, hvv_log_msg_flistxattr, hvv_op_flistxattr},
    {HVV_OP_FREMOVEXATTR, "HVV_OP_FREMOVEXATTR", hv_set_vfs_ctx, hvv_log_msg_fremovexattr, hvv_op_fremovexattr},
};
// clang-format on

const char *hvv_opname(ov_u32 opcode)
{
    // The bound makes this usable on an opcode that has not been checked yet.
    return opcode < HVV_NOPS ? hvvops[opcode].op_name : "UNKNOWN";
}

// Gives the size of the opcode's own part of the reply. An opcode missing from the switch reports
// 0, so a handler that starts to return data needs a case here.
ov_u32 hvv_resp_oplen(ov_u32 opcode)
{
    switch (opcode) {
    case HVV_OP_CONNECT: return sizeof(hvv_conn_resp_t);
    case HVV_OP_OPENDIR: return sizeof(hvv_fdopendir_resp_t);
    case HVV_OP_OPENAT: return sizeof(hvv_open_resp_t);
    case HVV_OP_CHDIR: return sizeof(hvv_chdir_resp_t);
    case HVV_OP_STAT: return sizeof(hvv_stat_resp_t);
    case HVV_OP_CACHE_REGION: return sizeof(hvv_cache_region_resp_t);
    case HVV_OP_DIRTY_REGION: return sizeof(hvv_dirty_region_resp_t);
    case HVV_OP_GET_VERSION: return sizeof(hvv_get_version_resp_t);
    default: return 0;
    }
}

bool hvv_hdr_ok(const hvv_msghdr_t *hdr)
{
    // Both length limits are inclusive. The opcode bound keeps later indexing of hvvops inside the
    // table.
    return hdr->hdr_len >= HVV_MSGHDR_SIZE && hdr->hdr_len <= HVV_MSG_MAX &&
           hdr->hdr_opcode < HVV_NOPS;
}

int hvv_check_msg(const hvv_msg_t *m)
{
    // Must come first: the switch relies on the opcode, and payload_ends relies on hdr_len to know
    // where the message stops.
    if (!hvv_hdr_ok(&m->msg_hdr))
        return EINVAL;
    switch (m->msg_hdr.hdr_opcode) {
    case HVV_OP_CONNECT: {
        const hvv_conn_msg_t &c = m->msg_op.conn;
        if (!field_ends(c.conmsg_rhost) || !field_ends(c.conmsg_cache_dir) ||
            !field_ends(c.conmsg_share) || !field_ends(c.conmsg_user))
            return EINVAL;
        return payload_ends(m, m->msg_payload) ? 0 : EINVAL;
    }
    // One NUL-ended text is required, though it may be empty. The strlen in hvv_op_chdir depends
    // on this.
    case HVV_OP_OPENAT:
    case HVV_OP_CHDIR:
    case HVV_OP_STAT:
    case HVV_OP_MKDIRAT:
    case HVV_OP_UNLINKAT:
    case HVV_OP_FSETXATTR:
    case HVV_OP_FGETXATTR:
    case HVV_OP_FREMOVEXATTR: return payload_ends(m, m->msg_payload) ? 0 : EINVAL;
    case HVV_OP_RENAMEAT: {
        ov_s32 slen = m->msg_op.renameat.rename_msg_slen;
        // The sign test is needed as well as the bound: -1 cast to unsigned and increased by 1
        // wraps to 0 and would pass the second test.
        if (slen < 0 || (ov_u64)slen + 1 >= (ov_u64)HVV_PAYLOAD_MAX)
            return EINVAL;
        if (!payload_ends(m, m->msg_payload))
            return EINVAL;
        // The second name is taken to start just after the first one's NUL: with slen 5 for
        // "a.txt", the NUL is byte 5 and the new name begins at byte 6. If that start lies at or
        // past the end of the message, payload_ends refuses it.
        return payload_ends(m, m->msg_payload + slen + 1) ? 0 : EINVAL;
    }
    // The remaining opcodes pass on the header test alone.
    default: return 0;
    }
}
