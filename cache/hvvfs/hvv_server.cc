// The message server: socket set-up, listener, connections, sending and
// receiving, teardown and shut-down.
//
// Invariants:
//   - vfs_sockfd is the listening socket from hvv_init until the listener (or
//     hvv_deinit, when the listener never ran) closes it and stores -1.
//   - a connection's record is freed by its serving job only after its
//     processor jobs (cl_jobs) have all finished;
//   - nothing is dispatched on a connection before a CONNECT succeeded, and
//     only peers whose user is allowed get a connection at all.
#include "hvv_server.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hv_ctx.h"
#include "hv_dan.h"
#include "hv_gfl.h"
#include "hvv_conv.h"
#include "hvv_log.h"
#include "hv_posix_close.h"
#include "hv_posix.h"
#include "hv_tunables.h"
#include "hv_xlm.h"
#include "ov_logging_common.h"
#include "ov_sys.h"
#include "ov_usock.h"

// Runs the message server on a Unix socket. hvv_zero_ctx, hvv_init and hv_start_vfs_server are
// called in that order; the listener then accepts peers and queues hvv_serve_vfs for each, which
// reads messages one by one, runs the connect itself and queues later requests to a second pool,
// whose threads call the handlers. vfs_state ties the threads together: hvv_deinit sets it to
// exiting, and the listener, the serving jobs and blocked transfers test it and end. The ring
// functions at the end keep a connection's records of open objects, which are guarded by its
// cl_fsolk.
hvv_ctx_t hvv_vfs;
hvv_ctx_t *hvv_vfsp = &hvv_vfs;

namespace {

// Longest single wait in poll, and so about the longest time a blocked transfer takes to notice a
// shut-down.
constexpr int kPollMs = 1000;
constexpr int kRetrySecs = 5;
// How long a connection that is still unconnected after a message is held before it is closed.
constexpr int kUnconnectedWaitMs = 5000;
// Room for descriptors in one recvmsg; the kernel closes those that do not fit.
constexpr int kMaxPassedFds = 8;

ov_u32 state_of(const hvv_ctx_t *ctx) { return ctx->vfs_state.load(std::memory_order_seq_cst); }

// Sleeps up to ms, in short steps, and returns early once the server exits.
void nap(const hvv_ctx_t *ctx, int ms)
{
    // Steps of 100 ms: 5000 takes 50 steps, and 250 is rounded up to 300. The state is tested
    // before each step, so an exiting server does not sleep at all.
    for (int left = ms; left > 0 && state_of(ctx) < HVV_STATE_EXITING; left -= 100)
        usleep(100 * 1000);
}

// Used for the listener and again for each accepted socket, because on Linux accept4 does not pass
// O_NONBLOCK on.
int hvv_setsockopt(int fd)
{
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
        int err = errno;
        OV_ERROR(err, "Could not set keep alive socket option");
        return err;
    }
    // The transfers rely on this: sendmsg and recvmsg must come back with EAGAIN so that
    // wait_ready can watch for a shut-down instead of blocking in the kernel.
    if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        int err = errno;
        OV_ERROR(err, "Could not make socket non-blocking.");
        return err;
    }
    return 0;
}

// Undoes a partly finished hvv_init. Each piece is tested and reset, so it works after whichever
// step failed. The table is freed without destroying bucket locks, since hvv_init creates those
// only after its last step that can fail.
void release_setup(hvv_ctx_t *ctx)
{
    if (ctx->vfs_processors)
        ov_destroy_tpool(ctx->vfs_processors, OV_TP_DRAIN);
    if (ctx->vfs_tpool)
        ov_destroy_tpool(ctx->vfs_tpool, OV_TP_DRAIN);
    ctx->vfs_processors = ctx->vfs_tpool = nullptr;
    ov_free_safe(ctx->vfs_ofsr);
    ctx->vfs_ofsr = nullptr;
    int fd = ctx->vfs_sockfd.exchange(-1);
    if (fd >= 0)
        ov_close(fd);
    if (ctx->vfs_wakefd >= 0)
        ov_close(ctx->vfs_wakefd);
    ctx->vfs_wakefd = -1;
}

// The record comes from ov_calloc and placement new, hence the explicit destructor before ov_free.
// The socket is the caller's to close, and no job may still use the locks.
void free_cinfo(hvv_cinfo_t *ci)
{
    ov_deinit_lock(&ci->cl_vh.vfs_msg_lock);
    ov_deinit_rwlock(&ci->cl_vh.vfs_status_lock);
    ov_deinit_lock(&ci->cl_fsolk);
    ov_deinit_lock(&ci->cl_jlock);
    ov_deinit_cv(&ci->cl_jcv);
    ov_free_safe(ci->cl_vh.vfs_share_path);
    ci->~hvv_cinfo_t();
    ov_free(ci);
}

void close_log(const char *what, const hvv_fsoref_t *fsr)
{
    char id[37], eid[37], pveid[37], pfid[37];
    OV_DEBUG(0, "%s id:%s, eid:%s, pveid:%s, pfid:%s, rdcnt:%d, wrcnt:%d, pcnt:%d, hvflags: %d",
             what, hv_cfs_id_tostr(&fsr->fsr_handle, id), hv_cfs_id_tostr(&fsr->fsr_version, eid),
             hv_cfs_id_tostr(&fsr->fsr_pversion, pveid), hv_cfs_id_tostr(&fsr->fsr_phandle, pfid),
             (int)fsr->fsr_roref, (int)fsr->fsr_wref, (int)fsr->fsr_pref, (int)fsr->fsr_hvflags);
}

// Closes every open a record stands for, kind by kind (pseudo, reference,
// read-only, write), each open once: a close that found nothing to close
// (EBADF) keeps its count and the next open is tried all the same.
void close_opens(vfs_handle_t *vh, hvv_fsoref_t *fsr, const ov_u32 flags[4])
{
    ov_u32 *counts[4] = {&fsr->fsr_psdoref, &fsr->fsr_pref, &fsr->fsr_roref, &fsr->fsr_wref};
    char id[37], omsgid[37];
    hv_cfs_id_tostr(&fsr->fsr_handle, id);
    ov_uuid_unparse(fsr->fsr_omsgid.id, omsgid);
    OV_DEBUG(1, "Closing the %d open handles of %s", (int)hvv_fsoref_opens(fsr), id);
    for (int k = 0; k < 4; k++) {
        // n is fixed before the loop because the count falls inside it. With counts 1, 0, 2, 1 the
        // closes use flags[0] once, flags[2] twice and flags[3] once; if one read-only close gets
        // EBADF, fsr_roref ends at 1.
        ov_u32 n = *counts[k];
        for (ov_u32 i = 0; i < n; i++) {
            int rc = hv_posix_close(vh, &fsr->fsr_handle, &fsr->fsr_version, &fsr->fsr_pversion,
                                    &fsr->fsr_phandle, fsr->fsr_isdir != 0, (ov_s32)fsr->fsr_state,
                                    -1, fsr->fsr_seqno, flags[k], fsr->fsr_hvflags, nullptr,
                                    fsr->fsr_procname, omsgid);
            if (rc != EBADF)  // any other error comes after the count-down
                (*counts[k])--;
        }
    }
}

// Takes over an fsr that is already unlinked and frees it, whereas hvv_close_win_fd leaves the
// free to its caller. Locks are dropped before the opens are closed; folders skip that step.
void hvv_close_unix_fd(vfs_handle_t *vh, hvv_fsoref_t *fsr)
{
    if (!fsr->fsr_isdir) {
        char id[37];
        OV_DEBUG(1, "Dropping the locks of %s for client %d", hv_cfs_id_tostr(&fsr->fsr_handle, id),
                 vh->vfs_pid);
        hv_drop_smb_locks(&fsr->fsr_handle, vh->vfs_pid, fsr->fsr_seqno);
        // The alternative manager's locks are the cloud's own: kept, they
        // would go on conflicting and being extended for a client that left.
        if (hv_xlm_enabled)
            hv_xlm_drop_smb_locks(&fsr->fsr_handle, vh->vfs_pid, fsr->fsr_seqno);
    }
    // The slots follow the order of counts in close_opens. fsr_wref mixes O_WRONLY and O_RDWR
    // opens, so the last slot closes both as O_RDWR.
    static const ov_u32 flags[4] = {HV_O_PSDO, HV_O_PREF, O_RDONLY, O_RDWR};
    close_opens(vh, fsr, flags);
    ov_free(fsr);
}

void hvv_close_win_fd(vfs_handle_t *vh, hvv_fsoref_t *fsr)
{
    if (!fsr->fsr_isdir) {
        hv_drop_win_locks(&fsr->fsr_handle, fsr->fsr_seqno);
        if (hv_xlm_enabled)
            hv_xlm_drop_win_locks(&fsr->fsr_handle, fsr->fsr_seqno);
    }
    static const ov_u32 flags[4] = {HV_O_PSDO, 0, 0x21, 6};
    close_opens(vh, fsr, flags);
}

// Closes what a departed client left open. It runs on the serving job after wait_jobs, so no
// processor still points at a record.
void hvv_stop_vfs(hvv_cinfo_t *ci)
{
    hvv_ctx_t *ctx = ci->cl_vfsctx;
    vfs_handle_t *vh = &ci->cl_vh;
    for (int b = 0; b < HVV_OFSR_BUCKETS; b++) {
        hvv_ofsr_t *o = &ctx->vfs_ofsr[b];
        ov::LockGuard g(&o->ofsr_lock);
        // The ring's anchor is viewed as a record so that the links work alike everywhere; nothing
        // but its two links may be used.
        hvv_fsoref_t *head = (hvv_fsoref_t *)&o->ofsr_fsohd;
        for (hvv_fsoref_t *f = head->fsr_next, *next; f != head; f = next) {
            // Read before f is freed below.
            next = f->fsr_next;
            // The buckets hold records of different connections, so those of the others must stay.
            if (f->fsr_vh != vh)
                continue;
            close_log("Closing", f);
            f->fsr_hvflags |= HVV_FSR_TEARDOWN;
            hvv_fsoref_unlink(f);
            hvv_close_win_fd(vh, f);
            ov_free(f);
        }
    }
    ov::LockGuard g(&ci->cl_fsolk);
    hvv_fsoref_t *head = (hvv_fsoref_t *)&ci->cl_fsohd;
    // Goes from the tail, newest record first, and reads the anchor again on each pass because the
    // pass unlinks one record.
    while (head->fsr_prev != head) {
        hvv_fsoref_t *f = head->fsr_prev;
        close_log("Closing", f);
        f->fsr_hvflags |= HVV_FSR_TEARDOWN;
        hvv_fsoref_unlink(f);
        hvv_close_unix_fd(vh, f);
    }
}

// While the server exits the records are let go without closes: the engine
// is going down and the POSIX layer with it.
void free_ring(hvv_cinfo_t *ci)
{
    ov::LockGuard g(&ci->cl_fsolk);
    hvv_fsoref_t *head = (hvv_fsoref_t *)&ci->cl_fsohd;
    while (head->fsr_next != head) {
        hvv_fsoref_t *f = head->fsr_next;
        hvv_fsoref_unlink(f);
        ov_free(f);
    }
}

void job_done(hvv_cinfo_t *ci)
{
    // Once the count reaches 0 the serving job may free ci, so a caller must not touch ci after
    // this returns.
    ov::LockGuard g(&ci->cl_jlock);
    if (--ci->cl_jobs == 0)
        ov_cv_broadcast(&ci->cl_jcv);
}

void wait_jobs(hvv_cinfo_t *ci)
{
    ov::LockGuard g(&ci->cl_jlock);
    if (ci->cl_jobs)
        OV_INFO("Waiting for %u requests of %p to finish", ci->cl_jobs, (void *)ci);
    // The loop guards against spurious wake-ups. Only the serving job raises cl_jobs, and it is
    // the one waiting here, so a 0 stays 0.
    while (ci->cl_jobs)
        ov_cv_wait(&ci->cl_jcv, &ci->cl_jlock);
}

// Runs one queued request on a pool thread: sets the thread's call context, logs, calls the
// handler, then frees the message and the job. The handler's return value is not used, as the
// handler has sent the reply itself.
void hvv_msg_processor(void *arg, void * /*stats*/, void * /*priv*/)
{
    hvv_job_t *job = (hvv_job_t *)arg;
    hvv_cinfo_t *ci = job->vfj_cinfo;
    vfs_handle_t *vh = &ci->cl_vh;
    hvv_msg_t *msg = job->vfj_msg;
    const hvv_ops_t *op = &hvvops[msg->msg_hdr.hdr_opcode];
    char drvid[37];
    const char *drv = nullptr;
    if (!hv_cfs_id_is_null(&msg->msg_hdr.hdr_drvid))
        drv = hv_cfs_id_tostr(&msg->msg_hdr.hdr_drvid, drvid);
    op->op_set_request_ctx(&hv_api_lctx, job->vfj_uid, op->op_code, vh->vfs_pid, vh->vfs_user,
                           vh->vfs_rhost, drv);
    hv_api_lctx.ctx_vfs.vfsct_vh = vh;
    if (op->op_log_request)
        op->op_log_request(vh, msg);
    op->op_process_request(ci, msg);
    ov_free(msg);
    ov_free(job);
    // The pool's end hook clears the thread's whole call context next.
    hv_api_lctx.ctx_vfs.vfsct_vh = nullptr;
    // Must come last: vh and the pointer just cleared lie inside ci, which may be gone after this.
    job_done(ci);
}

// Answers a request that is not run, with err.
void refuse(hvv_cinfo_t *ci, const hvv_msg_t *msg, ov_u32 err)
{
    hvv_resp_t resp;
    hvv_init_resp(&resp, msg, err);
    // The op part of resp was never filled, so its length is set to 0 and the header goes out
    // alone.
    resp.resp_hdr.rhdr_len = 0;
    int rc = hvv_send_response(&ci->cl_vh, ci->cl_vh.vfs_fd, msg, &resp, nullptr, 0);
    if (rc) {
        char id[37];
        ov_uuid_unparse(msg->msg_hdr.hdr_id.id, id);
        OV_ERROR(rc, "Failed to send response to message %s", id);
    }
}

// Hands a private copy of the message to the processors, because the serving job reuses its buffer
// for the next one. On success the copy and the job belong to hvv_msg_processor; on failure both
// are freed here and the client gets the error.
void hvv_queue_vfs_job(hvv_cinfo_t *ci, const hvv_msg_t *msg)
{
    ov_u32 len = msg->msg_hdr.hdr_len;
    // Processors read the op area as a whole record and payload texts up to
    // their NUL, so the copy always has the op area and one more zero byte.
    ov_size size = (len > HVV_PAYLOAD_OFF ? len : HVV_PAYLOAD_OFF) + 1;
    hvv_job_t *job = (hvv_job_t *)ov_calloc(1, sizeof(*job));
    hvv_msg_t *copy = job ? (hvv_msg_t *)ov_calloc(1, size) : nullptr;
    int err = ENOMEM;
    if (copy) {
        memcpy(copy, msg, len);
        job->vfj_msg = copy;
        job->vfj_uid = hv_api_gctx ? hv_api_gctx->ctx_vfs.vfsct_uid : 0;
        job->vfj_cinfo = ci;
        {
            ov::LockGuard g(&ci->cl_jlock);
            // Counted before queueing: the processor may finish before ov_queue_work returns, and
            // its job_done would otherwise lower a count that was not yet raised.
            ci->cl_jobs++;
        }
        err = ov_queue_work(ci->cl_vfsctx->vfs_processors, nullptr, hvv_msg_processor, job);
        if (err == 0)
            return;
        // Takes back the count of a job that will never run.
        job_done(ci);
    }
    ov_free_safe(copy);
    ov_free_safe(job);
    refuse(ci, msg, (ov_u32)err);
}

// Decides what happens to one complete message. A refused one does not end the connection here,
// since it was read in full and the next header follows it; the serving loop closes the connection
// if it is still unconnected.
void hvv_process_msg(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    vfs_handle_t *vh = &ci->cl_vh;
    ov_clock_gettime(CLOCK_REALTIME, &vh->vfs_curmsg_ts);
    ov_u32 opcode = msg->msg_hdr.hdr_opcode;
    bool connected = ci->cl_flags.load() & HVV_CL_CONNECTED;
    if (!connected && opcode != HVV_OP_CONNECT) {
        OV_ERROR(EACCES, "Message %s before a connect on %p", hvv_opname(opcode), (void *)ci);
        refuse(ci, msg, EACCES);
        return;
    }
    if (connected && opcode == HVV_OP_CONNECT) {
        // Processors of the connection read its fields while they run: they
        // are set once.
        OV_ERROR(EISCONN, "Second connect on %p", (void *)ci);
        refuse(ci, msg, EISCONN);
        return;
    }
    int bad = hvv_check_msg(msg);
    if (bad) {
        OV_ERROR(bad, "Malformed %s message on %p", hvv_opname(opcode), (void *)ci);
        refuse(ci, msg, (ov_u32)bad);
        return;
    }
    const hvv_ops_t *op = &hvvops[opcode];
    // Connect runs on the serving thread itself, so it has finished before the next message is
    // read and before the loop tests HVV_CL_CONNECTED.
    if (opcode == HVV_OP_CONNECT) {
        op->op_set_request_ctx(&hv_api_lctx, 0, opcode, msg->msg_op.conn.conmsg_pid, nullptr,
                               nullptr, nullptr);
        op->op_log_request(vh, msg);
        op->op_process_request(ci, msg);
        hv_api_lctx.ctx_vfs.vfsct_drvid[0] = '\0';
        return;
    }
    hvv_queue_vfs_job(ci, msg);
}

// One pool job serves a connection for its whole life, and it owns ci and the socket. Failures
// inside the loop leave through break, so the teardown below runs for each of them and also when
// the buffer could not be allocated.
void hvv_serve_vfs(void *arg, void * /*stats*/, void * /*priv*/)
{
    hvv_cinfo_t *ci = (hvv_cinfo_t *)arg;
    hvv_ctx_t *ctx = ci->cl_vfsctx;
    vfs_handle_t *vh = &ci->cl_vh;
    OV_INFO("Connected to %p", (void *)ci);
    OV_ASSERT(ctx && ctx->vfs_tpool && ctx->vfs_processors);
    OV_INFO("Client connection in use %llu", (unsigned long long)ctx->vfs_ccnt.load());
    ctx->vfs_ccnt++;
    // The extra byte stays zero and ends a text that fills the largest message.
    hvv_msg_t *buf = (hvv_msg_t *)ov_malloc(HVV_MSG_MAX + 1);
    if (!buf) {
        OV_ERROR(ENOMEM, "Not enough memory for new connection");
    } else {
        memset(buf, 0, HVV_MSG_MAX + 1);
        for (;;) {
            if (state_of(ctx) == HVV_STATE_EXITING) {
                OV_INFO("Aborting VFS message processing due to deinit");
                break;
            }
            if (hvv_recvbytes(vh, vh->vfs_fd, nullptr, &buf->msg_hdr, HVV_MSGHDR_SIZE))
                break;
            ov_u32 len = buf->msg_hdr.hdr_len, opcode = buf->msg_hdr.hdr_opcode;
            // This must pass before the length is used: a length below HVV_MSGHDR_SIZE would wrap
            // the subtraction below to a huge count. A bad header ends the connection, because the
            // start of the next message can no longer be found.
            if (!hvv_hdr_ok(&buf->msg_hdr)) {
                OV_ERROR(EPROTO, "Message header out of bounds: opcode %u, length %u on %p", opcode,
                         len, (void *)ci);
                break;
            }
            // Op part and payload are read in one go, as they follow the header without a gap.
            if (hvv_recvbytes(vh, vh->vfs_fd, nullptr, &buf->msg_op, len - HVV_MSGHDR_SIZE))
                break;
            hvv_process_msg(ci, buf);
            // Zero again what this message used: the buffer is all zeros
            // before each message, so op bytes a client leaves out read as 0.
            memset(buf, 0, len);
            // Reached with the flag unset after a failed connect or after another request sent too
            // early. The connection is held for a while and then closed.
            if (!(ci->cl_flags.load() & HVV_CL_CONNECTED)) {
                nap(ctx, kUnconnectedWaitMs);
                break;
            }
        }
    }
    // First step of the teardown: processors still use the ring, the socket and ci. Closing the
    // socket earlier could let a late reply go to a new connection that got the same descriptor
    // number.
    wait_jobs(ci);
    if (state_of(ctx) != HVV_STATE_EXITING)
        hvv_stop_vfs(ci);
    else
        free_ring(ci);
    ov_close(vh->vfs_fd);
    ov_u64 left = --ctx->vfs_ccnt;
    OV_INFO("Disconnected %p. Client connections still in use %d", (void *)ci, (int)left);
    ov_free_safe(buf);
    free_cinfo(ci);
}

// Takes one peer from the listener. Until the job is queued a failure must close fd here; after
// that hvv_serve_vfs owns both fd and ci.
void accept_one(hvv_ctx_t *ctx, int lfd)
{
    struct sockaddr_un addr {};
    socklen_t alen = sizeof(addr);
    int fd = accept4(lfd, (struct sockaddr *)&addr, &alen, SOCK_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        switch (err) {
        case EAGAIN: return;
        // The waiting peer keeps the listening socket readable, so returning at once would make
        // the listener spin. No other peer is accepted during the nap.
        case EMFILE:
            OV_ERROR(err, "too many open files. Retrying in 5 sec");
            nap(ctx, kRetrySecs * 1000);
            return;
        case ENOMEM:
            OV_ERROR(err, "Not enough memory for new connection. Retry in 5 sec");
            nap(ctx, kRetrySecs * 1000);
            return;
        default: OV_ERROR(err, "Server socket could not accept connection"); return;
        }
    }
    int err = hvv_setsockopt(fd);
    if (err) {
        OV_ERROR(err, "Could set socket options.");
        ov_close(fd);
        return;
    }
    ov_u32 uid = 0;
    ov_s32 pid = 0;
    err = ov_usock_peer_cred(fd, &uid, &pid);
    if (err) {
        OV_ERROR(err, "Cannot read the peer credentials of a connection");
        ov_close(fd);
        return;
    }
    // Checked before anything is allocated or read for the peer; a refused one sees its socket
    // closed without a reply.
    if (!hvv_uid_allowed(ctx, uid)) {
        OV_ERROR(EACCES, "Refusing a connection of user %u, process %d", (unsigned)uid, (int)pid);
        ov_close(fd);
        return;
    }
    void *mem = ov_calloc(1, sizeof(hvv_cinfo_t));
    if (!mem) {
        OV_ERROR(ENOMEM, "Not enough memory for new connection");
        ov_close(fd);
        nap(ctx, kRetrySecs * 1000);
        return;
    }
    hvv_cinfo_t *ci = new (mem) hvv_cinfo_t();
    vfs_handle_t *vh = &ci->cl_vh;
    vh->vfs_fd = fd;
    vh->vfs_pid = pid;
    vh->vfs_uid = uid;
    ci->cl_addr = addr;
    ci->cl_vfsctx = ctx;
    vh->vfs_private = ctx;
    vh->vfs_is_exiting = hvv_is_vfs_exiting;
    ov_init_lock(&vh->vfs_msg_lock);
    ov_init_rwlock(&vh->vfs_status_lock);
    ov_init_lock(&ci->cl_fsolk);
    ov_init_lock(&ci->cl_jlock);
    ov_init_cv(&ci->cl_jcv);
    {
        ov::LockGuard g(&ci->cl_fsolk);
        // An empty ring is an anchor that points at itself, which is what the walks and
        // hvv_fsoref_append expect.
        ci->cl_fsohd.fsr_next = ci->cl_fsohd.fsr_prev = (hvv_fsoref_t *)&ci->cl_fsohd;
    }
    if (ov_queue_work(ctx->vfs_tpool, nullptr, hvv_serve_vfs, ci) != 0) {
        ov_close(fd);
        free_cinfo(ci);
    }
}

}  // namespace

// Installed as vfs_is_exiting on each connection, where wait_ready asks it after a poll that timed
// out.
bool hvv_is_vfs_exiting(const vfs_handle_t *vh)
{
    return state_of(vh->vfs_private) >= HVV_STATE_EXITING;
}

bool hvv_uid_allowed(const hvv_ctx_t *ctx, ov_u32 uid)
{
    for (ov_u32 i = 0; i < ctx->vfs_nuids; i++)
        if (ctx->vfs_uids[i] == uid)
            return true;
    return false;
}

namespace {

// The notice server (a room below) asks the engine's server who may connect.
bool engine_uid_allowed(ov_u32 uid) { return hvv_uid_allowed(hvv_vfsp, uid); }
const hv_dan_client_ops_t dan_client_ops = {engine_uid_allowed};

}  // namespace

// Replaces the whole list. More than HVV_MAX_UIDS entries give EINVAL and leave the old list as it
// was; n of 0 leaves nobody allowed.
int hvv_set_allowed_uids(hvv_ctx_t *ctx, const ov_u32 *uids, ov_u32 n)
{
    if (n > HVV_MAX_UIDS)
        return EINVAL;
    memcpy(ctx->vfs_uids, uids, n * sizeof(*uids));
    ctx->vfs_nuids = n;
    hv_dan_client_ops.store(&dan_client_ops);
    return 0;
}

// Must run before hvv_init. The descriptors start at -1 because 0 is a valid one, and the state
// set here tells hvv_deinit that there is nothing but the path to free.
int hvv_zero_ctx(hvv_ctx_t *ctx, const char *sock)
{
    ctx->vfs_sockfd = -1;
    ctx->vfs_sock_path = nullptr;
    ctx->vfs_sock_dev = 0;
    ctx->vfs_sock_ino = 0;
    ctx->vfs_flags = 0;
    ctx->vfs_state = HVV_STATE_ZEROED;
    ctx->vfs_server = pthread_t{};
    ctx->vfs_tpool = ctx->vfs_processors = nullptr;
    ctx->vfs_ofsr = nullptr;
    ctx->vfs_ccnt = 0;
    ctx->vfs_wakefd = -1;
    ctx->vfs_uids[0] = 0;
    ctx->vfs_uids[1] = (ov_u32)geteuid();
    // Root and the server's own user may connect. With effective user 1000 the list is 0 and 1000;
    // when the server runs as root both are 0 and one entry is enough.
    ctx->vfs_nuids = ctx->vfs_uids[1] == 0 ? 1 : 2;
    hv_dan_client_ops.store(&dan_client_ops);
    // A copy owned by ctx and released with free in hvv_deinit. A null sock becomes an empty
    // string, so a null path afterwards means that memory ran out.
    ctx->vfs_sock_path = strdup(sock ? sock : "");
    return ctx->vfs_sock_path ? 0 : ENOMEM;
}

// Each step runs only while err is 0, so the first failure skips the rest and reaches the single
// clean-up below. The early returns above the socket call leave nothing to undo.
int hvv_init(hvv_ctx_t *ctx, int enabled)
{
    const char *path = ctx->vfs_sock_path;
    if (ov_usock_path_fits(path) != 0) {
        OV_ERROR(ENAMETOOLONG, "Could not bind server socket: %s", path ? path : "");
        return ENAMETOOLONG;
    }
    int err = ov_usock_clear_stale(path);
    if (err)
        return err;
    if (ov_sock_init() != 0) {
        OV_ERROR(errno, "Could not init socket library");
        return errno ? errno : EIO;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd <= 0) {
        err = errno;
        OV_ERROR(err, "Could not create socket to accept connections");
        return err;
    }
    ctx->vfs_sockfd = fd;
    err = hvv_setsockopt(fd);
    // The socket file is the owner's alone.
    if (!err) {
        // The device and inode stored here identify the socket file, so that shut-down can pass
        // them on and remove this file but not one another process has put at the same path.
        err = ov_usock_bind_private(fd, path, &ctx->vfs_sock_dev, &ctx->vfs_sock_ino);
        if (err)
            OV_ERROR(err, "Could not bind server socket: %s", path);
    }
    if (!err && listen(fd, 16) != 0) {
        err = errno;
        OV_ERROR(err, "Could not listen on server socket");
    }
    if (!err) {
        // Lets hvv_deinit end the listener's poll without waiting for the timeout.
        ctx->vfs_wakefd = ov_wakefd_open();
        if (ctx->vfs_wakefd < 0)
            err = errno;
    }
    if (!err) {
        ctx->vfs_ofsr = (hvv_ofsr_t *)ov_calloc(HVV_OFSR_BUCKETS, sizeof(hvv_ofsr_t));
        if (!ctx->vfs_ofsr) {
            err = ENOMEM;
            OV_ERROR(err, "Could not allocate mem for server fd table");
        }
    }
    if (!err) {
        // Requests get a pool of their own because a serving job keeps its thread for as long as
        // its client stays. In a shared pool enough idle connections could take each thread and no
        // request would run.
        ctx->vfs_processors =
            ov_tpool_create("HOVREL_VFS", hv_tp_init_job, hv_tp_deinit_job, 0, 0, 64, 1024);
        if (!ctx->vfs_processors) {
            err = EINVAL;
            OV_ERROR(err, "Could not create VFS processors thread pool");
        }
    }
    if (!err) {
        ctx->vfs_tpool =
            ov_tpool_create("HOVREL_VFS", hv_tp_init_job, hv_tp_deinit_job, 0, 0, 64, 1024);
        if (!ctx->vfs_tpool) {
            err = EINVAL;
            OV_ERROR(err, "Could not create VFS server thread pool");
        }
    }
    // The state is still HVV_STATE_ZEROED on this path, so a later hvv_deinit frees the path and
    // does nothing else.
    if (err) {
        if (fd >= 0 && ctx->vfs_sockfd.load() == fd)
            ov_usock_unlink_if_same(path, ctx->vfs_sock_dev, ctx->vfs_sock_ino);
        release_setup(ctx);
        return err;
    }
    for (int b = 0; b < HVV_OFSR_BUCKETS; b++) {
        hvv_ofsr_t *o = &ctx->vfs_ofsr[b];
        ov_init_lock(&o->ofsr_lock);
        ov::LockGuard g(&o->ofsr_lock);
        o->ofsr_fsohd.fsr_next = o->ofsr_fsohd.fsr_prev = (hvv_fsoref_t *)&o->ofsr_fsohd;
    }
    hv_vfs_log_prefix_fn = hvv_log_prefix_ctx;
    if (enabled)
        ctx->vfs_flags |= HVV_ENABLED;
    // Set last: hv_start_vfs_server refuses to start a context that has not reached this state.
    ctx->vfs_state = HVV_STATE_INIT;
    return 0;
}

int hvv_signal_start(const char * /*path*/) { return 0; }

// The listener, which keeps one thread of vfs_tpool until shut-down. It is the only place that
// accepts peers.
void hvv_start(void *arg, void * /*stats*/, void * /*priv*/)
{
    hvv_ctx_t *ctx = (hvv_ctx_t *)arg;
    OV_ASSERT(ctx && ctx->vfs_tpool && ctx->vfs_processors);
    ov_u32 expect = HVV_STATE_INIT;
    // A listener queued just before shut-down finds the server exiting.
    if (!ctx->vfs_state.compare_exchange_strong(expect, HVV_STATE_STARTED))
        return;
    ctx->vfs_server = pthread_self();
    int lfd = ctx->vfs_sockfd.load();
    int err = hvv_signal_start(ctx->vfs_sock_path);
    if (err)
        OV_ERROR(err, "Failed to signal event that hovrel is ready");
    else
        OV_INFO("VFS Server Started...");
    while (!err) {
        // The wake descriptor is neither read nor checked: being readable makes poll return, and
        // the state test below decides what to do.
        struct pollfd p[2] = {{lfd, POLLIN, 0}, {ctx->vfs_wakefd, POLLIN, 0}};
        int n = poll(p, 2, kPollMs);
        if (n < 0) {
            if (errno == EINTR && state_of(ctx) != HVV_STATE_EXITING)
                continue;
            if (errno != EINTR)
                OV_ERROR(errno, "Polling the server socket failed");
            break;
        }
        if (state_of(ctx) == HVV_STATE_EXITING)
            break;
        if (n == 0)
            continue;
        if (p[0].revents & (POLLNVAL | POLLERR))
            break;
        if (p[0].revents & POLLIN)
            accept_one(ctx, lfd);
    }
    // The -1 tells hvv_deinit, which looks after draining this pool, that the socket is closed
    // already. A second close could hit a descriptor reused elsewhere.
    ov_close(lfd);
    ctx->vfs_sockfd = -1;
    OV_INFO("VFS Server has shutdown.");
}

// Success means that the listener is queued, not that it runs yet. A second call before it starts
// queues another listener, which fails the state exchange and returns.
int hv_start_vfs_server(void)
{
    hvv_ctx_t *ctx = hvv_vfsp;
    ov_u32 st = state_of(ctx);
    if (st == HVV_STATE_STARTED)
        return 0;
    if (st != HVV_STATE_INIT)
        return EINVAL;
    int err = ov_queue_work(ctx->vfs_tpool, nullptr, hvv_start, ctx);
    if (err)
        return err;
    OV_INFO("VFS Server started.");
    return 0;
}

// Stops the server from whichever state it is in. A repeated call, or one during shut-down,
// returns at once; a context that never got through hvv_init has only its path freed.
void hvv_deinit(hvv_ctx_t *ctx)
{
    ov_u32 was = state_of(ctx);
    if (was == HVV_STATE_ZEROED || was >= HVV_STATE_EXITING) {
        if (was == HVV_STATE_ZEROED) {
            free(ctx->vfs_sock_path);
            ctx->vfs_sock_path = nullptr;
        }
        return;
    }
    OV_INFO("VFS Server shutting down...");
    // Stored before the wake-up, since the listener tests nothing but the state when its poll
    // returns.
    ctx->vfs_state = HVV_STATE_EXITING;
    if (was == HVV_STATE_STARTED) {
        OV_INFO("VFS Server blocking new connections...");
        int werr = ov_wakefd_signal(ctx->vfs_wakefd);
        if (werr)
            OV_ERROR(werr, "Could not wake the VFS listener");
    }
    // Connections first: a serving job may be handing a request to the
    // processors until it sees the state, and it ends only after its own
    // requests have run, so the processor pool is idle once they are gone.
    if (ctx->vfs_tpool) {
        OV_INFO("VFS Server aborting connections...");
        // Waits for the listener and the serving jobs. A job blocked on a silent client returns
        // from poll within kPollMs, gets ECONNRESET from wait_ready and goes to its teardown.
        ov_destroy_tpool(ctx->vfs_tpool, OV_TP_DRAIN);
        ctx->vfs_tpool = nullptr;
    }
    if (ctx->vfs_processors) {
        OV_INFO("VFS draining processor thread pool...");
        ov_destroy_tpool(ctx->vfs_processors, OV_TP_DRAIN);
        ctx->vfs_processors = nullptr;
    }
    // The listener closes its socket when it ends; one that never ran
    // leaves it to us.
    int fd = ctx->vfs_sockfd.exchange(-1);
    if (fd >= 0)
        ov_close(fd);
    if (ctx->vfs_sock_path)
        ov_usock_unlink_if_same(ctx->vfs_sock_path, ctx->vfs_sock_dev, ctx->vfs_sock_ino);
    if (ctx->vfs_wakefd >= 0)
        ov_close(ctx->vfs_wakefd);
    ctx->vfs_wakefd = -1;
    // Safe to destroy only now: the serving jobs lock the buckets in hvv_stop_vfs, and both pools
    // are gone.
    for (int b = 0; b < HVV_OFSR_BUCKETS; b++)
        ov_deinit_lock(&ctx->vfs_ofsr[b].ofsr_lock);
    ov_free_safe(ctx->vfs_ofsr);
    ctx->vfs_ofsr = nullptr;
    // Cleared only if it is still the function hvv_init stored, so a hook set by someone else
    // survives.
    if (hv_vfs_log_prefix_fn == hvv_log_prefix_ctx)
        hv_vfs_log_prefix_fn = nullptr;
    ctx->vfs_state = HVV_STATE_DEINIT;
    free(ctx->vfs_sock_path);
    ctx->vfs_sock_path = nullptr;
}

// Copies the health under its lock; without an engine context the result is all zeros.
hv_health_t hvv_get_health(void)
{
    hv_health_t h{};
    if (hv_gctx) {
        ov_lock(&hv_gctx->hvt_lock);
        h = hv_gctx->hvt_health;
        ov_unlock(&hv_gctx->hvt_lock);
    }
    return h;
}

// Fills the header and leaves resp_op alone, so callers may set result fields before or after it
// but header fields only after it.
void hvv_init_resp(hvv_resp_t *resp, const hvv_msg_t *req, ov_u32 err)
{
    memset(&resp->resp_hdr, 0, sizeof(resp->resp_hdr));
    resp->resp_hdr.rhdr_id = req->msg_hdr.hdr_id;
    resp->resp_hdr.rhdr_opcode = req->msg_hdr.hdr_opcode;
    resp->resp_hdr.rhdr_len = hvv_resp_oplen(req->msg_hdr.hdr_opcode);
    resp->resp_hdr.rhdr_errno = err;
    resp->resp_hdr.rhdr_fd2xfer = -1;
    resp->resp_hdr.rhdr_health = hvv_get_health();
}

// One wait of a blocked transfer on the connection's socket for `events`
// (POLLIN or POLLOUT): 0 to try the transfer again (ready, timed out while
// the connection goes on, or interrupted), else the error that ends it. A
// hang-up with data still to read lets the read take it first.
static int wait_ready(vfs_handle_t *vh, int sock, short events)
{
    struct pollfd pf = {sock, events, 0};
    int r = poll(&pf, 1, kPollMs);
    if (r < 0)
        return errno == EINTR ? 0 : ECONNRESET;
    if (r == 0)
        return vh && vh->vfs_is_exiting && vh->vfs_is_exiting(vh) ? ECONNRESET : 0;
    if (pf.revents & POLLNVAL)
        return EBADF;
    // With POLLIN asked for, POLLIN and POLLHUP together give 0 and the read takes what is left.
    // POLLHUP alone, or while waiting to write, gives ECONNRESET.
    if ((pf.revents & (POLLHUP | POLLERR)) && !(pf.revents & POLLIN & events))
        return ECONNRESET;
    return 0;
}

static int send_iov(vfs_handle_t *vh, int sock, int fd, struct iovec *iov, int niov);

int hvv_send_response(vfs_handle_t *vh, int sock, const hvv_msg_t *req, hvv_resp_t *resp,
                      const void *payload, ov_size psize)
{
    // Only a positive number is passed on; -1 from hvv_init_resp means no descriptor.
    int fd = resp->resp_hdr.rhdr_fd2xfer > 0 ? resp->resp_hdr.rhdr_fd2xfer : -1;
    hvv_log_resp(vh, req, resp);
    // Header, op part and payload leave in one go where the socket takes
    // them: the client gets the whole reply with one wake-up.
    ov_size hlen = HVV_RESPHDR_SIZE + resp->resp_hdr.rhdr_len;
    if (!payload)
        psize = 0;
    hvv_debug_dump_msg(resp, hlen);
    if (psize)
        hvv_debug_dump_msg(payload, psize);
    struct iovec iov[2] = {{resp, hlen}, {(void *)payload, psize}};
    // Processors and the serving job reply on the same socket, so the lock is held until the whole
    // reply is out. Otherwise a partial send would let another reply cut into it.
    ov::LockGuard g(&vh->vfs_msg_lock);
    return send_iov(vh, sock, fd, iov, 2);
}

// Both directions try the transfer first and poll only when the socket is
// not ready: a reply usually goes out at once. A descriptor rides on the
// first bytes that leave.
static int send_iov(vfs_handle_t *vh, int sock, int fd, struct iovec *iov, int niov)
{
    // Cleared after the first successful send, or the client would get a new copy of the
    // descriptor with each further piece.
    bool pass = fd >= 0;
    while (niov > 0) {
        // A reply without payload has an empty second entry; it is dropped here so that sendmsg is
        // never called with nothing to send.
        if (iov->iov_len == 0) {
            iov++;
            niov--;
            continue;
        }
        struct msghdr mh {};
        mh.msg_iov = iov;
        mh.msg_iovlen = (size_t)niov;
        union {
            char b[CMSG_SPACE(sizeof(int))];
            struct cmsghdr align;
        } ctl;
        if (pass) {
            memset(&ctl, 0, sizeof(ctl));
            mh.msg_control = ctl.b;
            mh.msg_controllen = sizeof(ctl.b);
            struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(c), &fd, sizeof(int));
        }
        // MSG_NOSIGNAL turns a vanished client into EPIPE, reported as ECONNRESET, instead of a
        // SIGPIPE that would end the process.
        ssize_t n = sendmsg(sock, &mh, MSG_NOSIGNAL);
        if (n > 0) {
            pass = false;
            size_t left = (size_t)n;
            // Steps over what was sent, changing the caller's iov. With entries of 100 and 50
            // bytes and n of 120, the first is finished and the second moves on by 20, with 30
            // left.
            while (niov > 0 && left >= iov->iov_len) {
                left -= iov->iov_len;
                iov++;
                niov--;
            }
            if (niov > 0) {
                iov->iov_base = (char *)iov->iov_base + left;
                iov->iov_len -= left;
            }
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return errno == EPIPE ? ECONNRESET : errno;
        if (int rc = wait_ready(vh, sock, POLLOUT))
            return rc;
    }
    return 0;
}

// Does not take vfs_msg_lock, so senders that share a socket must keep their own order. With count
// 0 nothing is sent, not even fd.
int hvv_sendbytes(vfs_handle_t *vh, int sock, int fd, const void *buf, ov_size count)
{
    if (count == 0)
        return 0;
    hvv_debug_dump_msg(buf, count);
    struct iovec iov = {(void *)buf, count};
    return send_iov(vh, sock, fd, &iov, 1);
}

// Reads exactly count bytes or fails; after an error buf may be partly filled, and *fd may already
// hold a descriptor that the caller must close.
int hvv_recvbytes(vfs_handle_t *vh, int sock, int *fd, void *buf, ov_size count)
{
    if (fd)
        *fd = -1;
    if (count == 0)
        return 0;
    char *p = (char *)buf;
    ov_size left = count;
    while (left > 0) {
        struct iovec iov = {p, left};
        struct msghdr mh {};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        union {
            char b[CMSG_SPACE(sizeof(int) * kMaxPassedFds)];
            struct cmsghdr align;
        } ctl;
        mh.msg_control = ctl.b;
        mh.msg_controllen = sizeof(ctl.b);
        ssize_t n = recvmsg(sock, &mh, MSG_CMSG_CLOEXEC);
        if (n > 0) {
            // No request passes a descriptor: one asked for is handed out,
            // every other is closed so that a client cannot fill our table.
            for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                    continue;
                // The control length less its header, in units of int: 12 bytes of data are 3
                // descriptors.
                int nfd = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
                for (int i = 0; i < nfd; i++) {
                    int got;
                    memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                    if (fd && *fd < 0)
                        *fd = got;
                    else
                        ov_close(got);
                }
            }
            p += n;
            left -= (ov_size)n;
            continue;
        }
        // The peer closed its end. This is an error even between messages, and it is how the
        // serving loop learns that a client left.
        if (n == 0)
            return ECONNRESET;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return errno;
        if (int rc = wait_ready(vh, sock, POLLIN))
            return rc;
    }
    hvv_debug_dump_msg(buf, count);
    return 0;
}

// ---- open-object rings --------------------------------------------------------

ov_u32 hv_ofsr_hash(const cfs_id_t *id)
{
    unsigned char d[16];
    ov_md5(id->id, 16, d);
    ov_u64 v = 0;
    // Reads the first 8 digest bytes with the lowest first, so the result does not depend on the
    // machine's byte order: a digest starting 01 02 and then six zero bytes gives 513 before the
    // modulo.
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | d[i];
    return (ov_u32)(v % HVV_OFSR_BUCKETS);
}

// The caller must hold cl_fsolk, and the result stays valid only under that lock or while fsr_busy
// is raised. Handle and seqno must both match.
hvv_fsoref_t *hvv_find_fsoref(hvv_cinfo_t *ci, const cfs_id_t *id, ov_u64 seqno)
{
    hvv_fsoref_t *head = (hvv_fsoref_t *)&ci->cl_fsohd;
    for (hvv_fsoref_t *f = head->fsr_next; f != head; f = f->fsr_next)
        if (hv_cfs_id_compare(&f->fsr_handle, id) == 0 && f->fsr_seqno == seqno)
            return f;
    return nullptr;
}

// Adds at the tail, which teardown relies on for its newest-first order. The caller holds
// cl_fsolk, and the ring owns fsr from here on.
void hvv_fsoref_append(hvv_cinfo_t *ci, hvv_fsoref_t *fsr)
{
    hvv_fsoref_t *head = (hvv_fsoref_t *)&ci->cl_fsohd;
    fsr->fsr_vh = &ci->cl_vh;
    fsr->fsr_next = head;
    fsr->fsr_prev = head->fsr_prev;
    head->fsr_prev->fsr_next = fsr;
    // Comes last, because the line above still needs the old tail.
    head->fsr_prev = fsr;
}

void hvv_fsoref_unlink(hvv_fsoref_t *fsr)
{
    fsr->fsr_prev->fsr_next = fsr->fsr_next;
    fsr->fsr_next->fsr_prev = fsr->fsr_prev;
    // Linking the record to itself makes a second unlink harmless. The record is not freed here.
    fsr->fsr_next = fsr->fsr_prev = fsr;
}

// The sum over the four kinds; a record at 0 stands for no open and may be dropped once it is not
// busy.
ov_u32 hvv_fsoref_opens(const hvv_fsoref_t *fsr)
{
    return fsr->fsr_pref + fsr->fsr_psdoref + fsr->fsr_roref + fsr->fsr_wref;
}

// Copies the identity and state, and leaves counts, flags, process name and links as they are, so
// it can update a record that is on a ring. It changes the lookup key, so such a caller holds
// cl_fsolk.
void hv_fso2fsr(hvv_fsoref_t *fsr, const hvvfso_t *fso)
{
    fsr->fsr_isdir = fso->fso_isdir;
    fsr->fsr_state = fso->fso_state;
    hv_cfs_id_copy(&fsr->fsr_handle, &fso->fso_handle);
    hv_cfs_id_copy(&fsr->fsr_phandle, &fso->fso_phandle);
    hv_cfs_id_copy(&fsr->fsr_version, &fso->fso_version);
    hv_cfs_id_copy(&fsr->fsr_pversion, &fso->fso_pversion);
    fsr->fsr_seqno = fso->fso_seqno;
}
