// The desktop notification server: listening socket, sender job, queues and
// shut-down; the raising operations are in hv_danev.cc.
//
// Invariants:
//   - the shared queue holds at most danq_max events; an append to a full
//     one drops (and frees) the oldest;
//   - a raiser reads state 2 and appends under the shared side of
//     dan_ctx_lk, so once hv_dan_deinit has set 3 no event reaches the
//     shared queue and it may be freed after the sender stopped;
//   - the sender alone owns the client descriptor and its private queue.
#include "hv_dan.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hv_apictx.h"
#include "ov_logging_common.h"
#include "ov_sys.h"
#include "ov_usock.h"

hv_dan_ctx_t hv_notify = {-1, nullptr, 0, 0, HV_DAN_STATE_ZEROED, {}, nullptr, nullptr, -1};
hv_dan_ctx_t *hv_notifyp = &hv_notify;
ov_u32 hv_dan_send_bound_ms = 10000;
std::atomic<const hv_dan_client_ops_t *> hv_dan_client_ops{nullptr};

namespace {

constexpr int kPollMs = 1000;
constexpr int kRetryMs = 5000;
constexpr int kPauseWaitSecs = 5;

ov_u64 now_ms()
{
    ov_timespec ts;
    ov_clock_gettime(CLOCK_MONOTONIC, &ts);
    return ov_timespec2msec(&ts);
}

void set_state(hv_dan_ctx_t *ctx, ov_u32 st)
{
    ov::WriteGuard g(&ctx->dan_ctx_lk);
    ctx->dan_state = st;
}

// The sender's one way out of state 2: a shut-down that set 3 meanwhile
// keeps it.
void back_to_listening(hv_dan_ctx_t *ctx)
{
    ov::WriteGuard g(&ctx->dan_ctx_lk);
    if (ctx->dan_state == HV_DAN_STATE_CONNECTED)
        ctx->dan_state = HV_DAN_STATE_LISTENING;
}

bool exiting(hv_dan_ctx_t *ctx) { return hv_dan_state(ctx) == HV_DAN_STATE_EXITING; }

// Waits up to ms for a wake-up (an append or the shut-down).
void nap(hv_dan_ctx_t *ctx, int ms)
{
    struct pollfd p = {ctx->dan_wakefd, POLLIN, 0};
    if (poll(&p, 1, ms) > 0)
        ov_wakefd_drain(ctx->dan_wakefd);
}

// While the pool is paused (and not being drained) the sender sends
// nothing; resume, drain and the shut-down wake it.
void wait_while_paused(hv_dan_ctx_t *ctx)
{
    ov_tpool_t *tp = ctx->dan_tpool;
    for (;;) {
        ov_tpool_lock(tp);
        ov_u32 f = ov_tpool_flags_locked(tp);
        bool paused = (f & OV_TP_PAUSED) && !(f & (OV_TP_DRAIN | OV_TP_ABORT | OV_TP_STOP));
        ov_tpool_unlock(tp);
        if (!paused || exiting(ctx))
            return;
        OV_INFO("Pausing DA NOTIFY processor");
        ov_timespec dl;
        ov_clock_gettime(CLOCK_REALTIME, &dl);
        dl.tv_sec += kPauseWaitSecs;
        dl.tv_nsec = 0;
        ov_tpool_lock(tp);
        // Looked at again under the lock the resume takes, so its wake-up
        // is not missed.
        f = ov_tpool_flags_locked(tp);
        if ((f & OV_TP_PAUSED) && !(f & (OV_TP_DRAIN | OV_TP_ABORT | OV_TP_STOP)))
            ov_tpool_wait_locked(tp, &dl);
        ov_tpool_unlock(tp);
    }
}

void free_event(hv_dan_event_t *ev) { ov_free(ev); }

// Takes every event of the shared queue, in order, to the end of mine.
void take_shared(hv_danq_hd_t *shared, hv_danq_hd_t *mine)
{
    ov::LockGuard g(&shared->danq_lock);
    shared->danq_dropping = false;
    while (hv_dan_event_t *ev = hv_dan_dequeue(shared, true))
        hv_dan_enqueue(mine, ev, false);
}

bool queue_empty(hv_danq_hd_t *q)
{
    ov::LockGuard g(&q->danq_lock);
    return q->danq_count == 0;
}

// How serving a client ended: it hung up (its descriptor still open), a send
// found it gone (closed already), or the server stops (closed already).
enum class Served { kHungUp, kGone, kStop };

Served serve(hv_dan_ctx_t *ctx, hv_danq_hd_t *mine, int cfd)
{
    for (;;) {
        wait_while_paused(ctx);
        // The client's data is never read: the poll only tells a hang-up,
        // and it is the idle wait too, ended early by an append.
        struct pollfd p[2] = {{cfd, 0, 0}, {ctx->dan_wakefd, POLLIN, 0}};
        bool idle = queue_empty(mine) && queue_empty(ctx->danq_head);
        int n = poll(p, 2, idle ? kPollMs : 0);
        if (n < 0 && errno != EINTR) {
            OV_ERROR(errno, "Error in OV_POLL");
            return Served::kHungUp;
        }
        if (n > 0 && (p[1].revents & POLLIN))
            ov_wakefd_drain(ctx->dan_wakefd);
        if (n > 0 && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)))
            return Served::kHungUp;
        while (hv_dan_event_t *ev = hv_dan_dequeue(mine, false)) {
            hv_dan_record_t *r = &ev->rec;
            if (ov_debug > 0) {
                char drv[37];
                ov_uuid_unparse(r->dan_drvid, drv);
                const char *path =
                    r->dan_hdr.ev_msg_len > HV_DAN_HDR_SIZE ? (const char *)r->dan_payload : "";
                OV_DEBUG(0, "[DA NOTIFY] FILE %s opcode %d having HDR LEN: %d and driveId: %s",
                         path, (int)r->dan_hdr.ev_opcode, (int)r->dan_hdr.ev_msg_len, drv);
            }
            int rc = hv_dan_sendbytes(ctx, cfd, r, r->dan_hdr.ev_msg_len);
            free_event(ev);
            if (rc == EPIPE || rc == ECONNRESET) {
                OV_ERROR(rc, "DA NOTIFY: Client disconnected");
                ov_close(cfd);
                back_to_listening(ctx);
                return Served::kGone;
            }
        }
        take_shared(ctx->danq_head, mine);
        if (queue_empty(mine) && exiting(ctx)) {
            OV_DEBUG(0, "Exiting DA NOTIFY processor");
            ov_close(cfd);
            return Served::kStop;
        }
    }
}

void release_setup(hv_dan_ctx_t *ctx)
{
    if (ctx->dan_tpool)
        ov_destroy_tpool(ctx->dan_tpool, OV_TP_DRAIN);
    ctx->dan_tpool = nullptr;
    hv_dan_deinit_queue(ctx->danq_head);
    ctx->danq_head = nullptr;
    if (ctx->dan_wakefd >= 0)
        ov_close(ctx->dan_wakefd);
    ctx->dan_wakefd = -1;
}

}  // namespace

// ---- queues ----

hv_danq_hd_t *hv_dan_alloc_queue(void)
{
    auto *q = static_cast<hv_danq_hd_t *>(ov_calloc(1, sizeof(hv_danq_hd_t)));
    if (!q) {
        OV_ERROR(ENOMEM, "DA NOTIFY queue allocation failed");
        return nullptr;
    }
    ov_init_lock(&q->danq_lock);
    return q;
}

ov_u32 hv_dan_enqueue(hv_danq_hd_t *q, hv_dan_event_t *ev, bool held) NO_THREAD_SAFETY_ANALYSIS
{
    if (!held)
        ov_lock(&q->danq_lock);
    ov_u32 before = q->danq_count;
    if (q->danq_max && q->danq_count >= q->danq_max) {
        if (!q->danq_dropping)
            OV_DEBUG(0, "[DA NOTIFY] Queue full at %u events, dropping the oldest", q->danq_max);
        q->danq_dropping = true;
        free_event(hv_dan_dequeue(q, true));
    }
    ev->dan_next = nullptr;
    ev->dan_prev = q->dan_prev;
    if (q->dan_prev)
        q->dan_prev->dan_next = ev;
    else
        q->dan_next = ev;
    q->dan_prev = ev;
    q->danq_count++;
    if (!held)
        ov_unlock(&q->danq_lock);
    return before;
}

ov_u32 hv_dan_enqueue_head(hv_danq_hd_t *q, hv_dan_event_t *ev, bool held) NO_THREAD_SAFETY_ANALYSIS
{
    if (!held)
        ov_lock(&q->danq_lock);
    ov_u32 before = q->danq_count;
    ev->dan_prev = nullptr;
    ev->dan_next = q->dan_next;
    if (q->dan_next)
        q->dan_next->dan_prev = ev;
    else
        q->dan_prev = ev;
    q->dan_next = ev;
    q->danq_count++;
    if (!held)
        ov_unlock(&q->danq_lock);
    return before;
}

hv_dan_event_t *hv_dan_dequeue(hv_danq_hd_t *q, bool held) NO_THREAD_SAFETY_ANALYSIS
{
    if (!held)
        ov_lock(&q->danq_lock);
    hv_dan_event_t *ev = q->dan_next;
    if (ev) {
        q->dan_next = ev->dan_next;
        if (q->dan_next)
            q->dan_next->dan_prev = nullptr;
        else
            q->dan_prev = nullptr;
        ev->dan_next = ev->dan_prev = nullptr;
        q->danq_count--;
    }
    if (!held)
        ov_unlock(&q->danq_lock);
    return ev;
}

void hv_dan_empty_queue(hv_danq_hd_t *q)
{
    ov::LockGuard g(&q->danq_lock);
    while (hv_dan_event_t *ev = hv_dan_dequeue(q, true))
        free_event(ev);
}

void hv_dan_deinit_queue(hv_danq_hd_t *q)
{
    if (!q)
        return;
    hv_dan_empty_queue(q);
    {
        ov::LockGuard g(&q->danq_lock);
        OV_ASSERT(q->danq_count == 0);
    }
    ov_deinit_lock(&q->danq_lock);
    ov_free(q);
}

// ---- the server ----

ov_u32 hv_dan_state(hv_dan_ctx_t *ctx)
{
    ov::ReadGuard g(&ctx->dan_ctx_lk);
    return ctx->dan_state;
}

int hv_dan_zero_ctx(hv_dan_ctx_t *ctx, const char *sock_path)
{
    set_state(ctx, HV_DAN_STATE_ZEROED);
    ctx->dan_sockfd = -1;
    ctx->dan_tpool = nullptr;
    ctx->danq_head = nullptr;
    ctx->dan_wakefd = -1;
    ctx->dan_sock_dev = 0;
    ctx->dan_sock_ino = 0;
    free(ctx->dan_sock_path);
    ctx->dan_sock_path = strdup(sock_path ? sock_path : "");
    return ctx->dan_sock_path ? 0 : ENOMEM;
}

int hv_dan_server_init(hv_dan_ctx_t *ctx)
{
    const char *path = ctx->dan_sock_path;
    OV_INFO("DA NOTIFY: SOCK PATH: %s", path);
    // A path that does not fit is refused rather than cut, and only a
    // stale socket is removed: anything else at the path is not ours.
    int err = ov_usock_path_fits(path);
    if (err) {
        OV_ERROR(err, "Could not bind server socket: %s", path);
        return err;
    }
    err = ov_usock_clear_stale(path);
    if (err)
        return err;
    if (ov_sock_init() != 0) {
        err = errno ? errno : EIO;
        OV_ERROR(err, "Could not init socket library");
        return err;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        OV_ERROR(err, "Could not create da notify socket to accept connections");
        return err;
    }
    if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        err = errno;
        OV_ERROR(err, "Could make socket non-blocking.");
        ov_close(fd);
        return err;
    }
    // Mode 0600: only the owner may connect at all; the peer check below
    // narrows it to the allowed users.
    err = ov_usock_bind_private(fd, path, &ctx->dan_sock_dev, &ctx->dan_sock_ino);
    if (err) {
        OV_ERROR(err, "Could not bind server socket: %s", path);
        ov_close(fd);
        return err;
    }
    if (listen(fd, 10) != 0) {
        err = errno;
        OV_ERROR(err, "Could not listen on server socket");
        ov_close(fd);
        ov_usock_unlink_if_same(path, ctx->dan_sock_dev, ctx->dan_sock_ino);
        return err;
    }
    ctx->dan_sockfd = fd;
    set_state(ctx, HV_DAN_STATE_LISTENING);
    return 0;
}

int hv_dan_init(hv_dan_ctx_t *ctx, const char *sock_path)
{
    int err = hv_dan_zero_ctx(ctx, sock_path);
    if (err) {
        OV_ERROR(err, "Could not initialize DA NOTIFY context");
        return err;
    }
    ctx->dan_tpool =
        ov_tpool_create("HOVREL_DA_NOTIFY", hv_tp_init_job, hv_tp_deinit_job, 0, 0, 1, 1);
    if (!ctx->dan_tpool) {
        OV_ERROR(EINVAL, "Could not create DA NOTIFY server thread pool");
        return EINVAL;
    }
    ctx->danq_head = hv_dan_alloc_queue();
    if (!ctx->danq_head) {
        OV_ERROR(ENOMEM, "Could not create DA NOTIFY danq_head");
        release_setup(ctx);
        return ENOMEM;
    }
    ctx->danq_head->danq_max = HV_DAN_QUEUE_MAX;
    ctx->dan_wakefd = ov_wakefd_open();
    err = ctx->dan_wakefd < 0 ? errno : hv_dan_server_init(ctx);
    if (err) {
        OV_ERROR(err, "Could not start da notify server");
        release_setup(ctx);
        return err;
    }
    err = ov_queue_work(ctx->dan_tpool, nullptr, hv_dan_processor, nullptr);
    if (err) {
        // Nothing will serve the socket: undo it, so the shut-down has no
        // sender to wait for.
        OV_ERROR(err, "Could not start da notify server");
        set_state(ctx, HV_DAN_STATE_ZEROED);
        ov_close(ctx->dan_sockfd);
        ctx->dan_sockfd = -1;
        ov_usock_unlink_if_same(ctx->dan_sock_path, ctx->dan_sock_dev, ctx->dan_sock_ino);
        release_setup(ctx);
        return err;
    }
    OV_INFO("DA NOTIFY thread started");
    return 0;
}

int hv_dan_start(hv_dan_ctx_t *ctx)
{
    for (;;) {
        if (exiting(ctx)) {
            OV_DEBUG(0, "Exiting... Stopping DAN");
            return -1;
        }
        struct pollfd p[2] = {{ctx->dan_sockfd, POLLIN, 0}, {ctx->dan_wakefd, POLLIN, 0}};
        int n = poll(p, 2, kPollMs);
        if (n < 0) {
            OV_DEBUG(1, "Error in OV_POLL");
            continue;
        }
        if (n == 0) {
            OV_DEBUG(1, "OV_POLL Timeout, retrying");
            continue;
        }
        if (p[1].revents & POLLIN)
            ov_wakefd_drain(ctx->dan_wakefd);
        if (!(p[0].revents & POLLIN)) {
            if (!(p[1].revents & POLLIN))
                OV_DEBUG(1, "POLLIN not received in OV_POLL revents");
            continue;
        }
        int cfd = accept4(ctx->dan_sockfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0) {
            int err = errno;
            if (err == EMFILE || err == ENFILE || err == ENOMEM) {
                OV_ERROR(err, "Not enough memory or too many open files. Retrying in 5 sec");
                nap(ctx, kRetryMs);
                continue;
            }
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED)
                continue;
            OV_ERROR(err, "Server socket could not accept connection");
            return -1;
        }
        // Every event names files and lock owners: only the users the
        // message server allows may have them.
        ov_u32 uid = 0;
        ov_s32 pid = 0;
        int err = ov_usock_peer_cred(cfd, &uid, &pid);
        const hv_dan_client_ops_t *ops = hv_dan_client_ops.load();
        if (err || ops == nullptr || !ops->dco_uid_allowed(uid)) {
            OV_ERROR(err ? err : EACCES, "DA NOTIFY: refusing a client of user %u, process %d",
                     (unsigned)uid, (int)pid);
            ov_close(cfd);
            continue;
        }
        if (fcntl(cfd, F_SETFL, O_NONBLOCK) != 0) {
            OV_ERROR(errno, "Error making socket non-blocking.");
            ov_close(cfd);
            return -1;
        }
        // Logged before the state says so: whoever waits for state 2 finds
        // the line written.
        OV_INFO("DA NOTIFY connected to client with fd: %d", cfd);
        {
            ov::WriteGuard g(&ctx->dan_ctx_lk);
            if (ctx->dan_state == HV_DAN_STATE_LISTENING) {
                ctx->dan_state = HV_DAN_STATE_CONNECTED;
                return cfd;
            }
        }
        ov_close(cfd);
    }
}

int hv_dan_sendbytes(hv_dan_ctx_t *ctx, int fd, const void *buf, size_t len)
{
    if (len == 0)
        return 0;
    hv_dan_debug_dump_msg(buf, len);
    const ov_u8 *p = static_cast<const ov_u8 *>(buf);
    ov_u64 last = now_ms();
    while (len > 0) {
        ov_u64 idle = now_ms() - last;
        if (idle >= hv_dan_send_bound_ms) {
            // A client that neither reads nor leaves would hold every later
            // event and the shut-down: it counts as gone.
            OV_ERROR(ETIMEDOUT, "DA NOTIFY: client read nothing for %u ms",
                     (unsigned)hv_dan_send_bound_ms);
            return ECONNRESET;
        }
        int wait = (int)std::min<ov_u64>(kPollMs, hv_dan_send_bound_ms - idle);
        struct pollfd pf[2] = {{fd, POLLOUT, 0}, {ctx->dan_wakefd, POLLIN, 0}};
        int n = poll(pf, 2, wait);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            OV_ERROR(errno, "Error in OV_POLL");
            return ECONNRESET;
        }
        if (pf[1].revents & POLLIN)
            ov_wakefd_drain(ctx->dan_wakefd);
        if (pf[0].revents & (POLLHUP | POLLERR | POLLNVAL))
            return ECONNRESET;
        if (!(pf[0].revents & POLLOUT)) {
            if (exiting(ctx))
                return ECONNRESET;
            continue;
        }
        ssize_t s = send(fd, p, len, MSG_NOSIGNAL);
        if (s < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return errno;
        }
        p += s;
        len -= (size_t)s;
        last = now_ms();
    }
    return 0;
}

void hv_dan_debug_dump_msg(const void *buf, size_t len)
{
    if (ov_debug < 2)
        return;
    const ov_u8 *p = static_cast<const ov_u8 *>(buf);
    OV_RAW("%0*d --- Begin --- %0*d", 20, 0, 20, 0);
    for (size_t off = 0; off < len; off += 32) {
        char hex[32 * 3 + 8 + 1], chr[32 * 2 + 8 + 1];
        size_t h = 0, c = 0;
        for (size_t i = 0; i < 32 && off + i < len; i++) {
            ov_u8 b = p[off + i];
            if (i % 4 == 0) {
                hex[h++] = ' ';
                chr[c++] = ' ';
            }
            h += (size_t)snprintf(hex + h, sizeof(hex) - h, "%02x", b);
            c += (size_t)snprintf(chr + c, sizeof(chr) - c, " %c", isprint(b) ? b : ' ');
        }
        hex[h] = chr[c] = '\0';
        OV_RAW("%s", hex);
        OV_RAW("%s", chr);
    }
    OV_RAW("%0*d --- End --- %0*d", 20, 0, 20, 0);
}

void hv_dan_processor(void * /*args*/, void * /*stats*/, void * /*priv*/)
{
    hv_dan_ctx_t *ctx = hv_notifyp;
    OV_INFO("DA NOTIFY processor started");
    hv_danq_hd_t *mine = hv_dan_alloc_queue();
    while (mine) {
        // Events left from an earlier client are not for the next one.
        hv_dan_empty_queue(mine);
        ov_u32 st = hv_dan_state(ctx);
        if (st != HV_DAN_STATE_LISTENING) {
            if (st != HV_DAN_STATE_EXITING)
                OV_ERROR(-1, "DA NOTIFY Processor init failed");
            break;
        }
        int cfd = hv_dan_start(ctx);
        if (cfd < 0) {
            if (exiting(ctx))
                break;
            OV_ERROR(errno, "DA NOTIFY Processor error accepting connection, retrying");
            nap(ctx, kPollMs);
            continue;
        }
        Served how = serve(ctx, mine, cfd);
        if (how == Served::kStop)
            break;
        if (how == Served::kGone)
            continue;
        OV_ERROR(ECONNRESET, "DA NOTIFY: client connection hungup");
        ov_close(cfd);
        if (exiting(ctx))
            break;
        back_to_listening(ctx);
    }
    hv_dan_deinit_queue(mine);
    set_state(ctx, HV_DAN_STATE_STOPPED);
    OV_INFO("DA NOTIFY processor stopped");
}

void hv_dan_deinit(hv_dan_ctx_t *ctx)
{
    OV_INFO("DA NOTIFY Server shutting down...");
    ov_u32 was;
    {
        ov::WriteGuard g(&ctx->dan_ctx_lk);
        was = ctx->dan_state;
        if (was == HV_DAN_STATE_ZEROED || was == HV_DAN_STATE_STOPPED)
            ctx->dan_state = HV_DAN_STATE_STOPPED;
        else
            ctx->dan_state = HV_DAN_STATE_EXITING;
    }
    if (was == HV_DAN_STATE_ZEROED || was == HV_DAN_STATE_STOPPED) {
        // Never listened (or already shut down): no sender to wait for; a
        // start that failed has released all but the path.
        free(ctx->dan_sock_path);
        ctx->dan_sock_path = nullptr;
        return;
    }
    ov_wakefd_signal(ctx->dan_wakefd);
    ov_tpool_lock(ctx->dan_tpool);
    ov_tpool_wake_locked(ctx->dan_tpool);
    ov_tpool_unlock(ctx->dan_tpool);
    for (int i = 0; hv_dan_state(ctx) != HV_DAN_STATE_STOPPED; i++) {
        if (i % 100 == 0)
            OV_DEBUG(0, "Waiting for dan processor to exit");
        usleep(10 * 1000);
    }
    ov_close(ctx->dan_sockfd);
    ctx->dan_sockfd = -1;
    ov_usock_unlink_if_same(ctx->dan_sock_path, ctx->dan_sock_dev, ctx->dan_sock_ino);
    release_setup(ctx);
    free(ctx->dan_sock_path);
    ctx->dan_sock_path = nullptr;
    OV_INFO("DA NOTIFY deinited");
}
