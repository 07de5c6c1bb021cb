// The cloud file lock: its record, the requests that take, renew and release
// it through the host, the manager's tasks, the renewer, and the lookups the
// push handlers and the POSIX layer use. Locks and rules: see hv_gfl.h.
#include "hv_gfl.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "hv_apictx.h"
#include "hv_ctx.h"
#include "hv_gbuf.h"
#include "hv_gfl_int.h"
#include "hv_host.h"
#include "hv_tunables.h"
#include "hvclock/hvclock.h"
#include "hv_tlock.h"
#include "ov_logging_common.h"
#include "ov_sys.h"
#include "ov_tpool.h"

// Takes, renews and releases the cloud lock of a file buffer and keeps the buffer's lock record in
// step. take_into_use and the manager's tasks share one path: build_request copies the inputs
// while the buffer is held, the in-flight bit is set, the buffer is released for the host call,
// and retake and end_request close the request. Held locks are linked in hvt_gflhd; the renewer
// goes through that list once a period and queues tasks that hv_gfl_manager runs on the prefetcher
// pool. The pools must exist before hv_gfl_start_renewer is called.
static_assert(offsetof(hv_gflhd_t, gfl_next) == offsetof(hv_gfl_t, gfl_next));
// The list head is linked into the ring as if it were a record, so both link fields must sit at
// the same offsets in the two types.
static_assert(offsetof(hv_gflhd_t, gfl_prev) == offsetof(hv_gfl_t, gfl_prev));

ov_tpool_t *hv_gfl_ren_tpool = nullptr;

namespace {

// The base of the retry pauses.
constexpr int kRetries = 3;

void renew_sleep(int secs) { hvclock::Sleep(std::chrono::seconds(secs)); }

}  // namespace

namespace hv_gfl_detail {

ov_timespec now_ts()
{
    // Splits the clock's time into whole seconds and the rest: 12.345 s gives tv_sec 12 and
    // tv_nsec 345000000.
    const auto d = hvclock::Now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    ov_timespec ts;
    ts.tv_sec = (time_t)s.count();
    ts.tv_nsec = (long)std::chrono::duration_cast<std::chrono::nanoseconds>(d - s).count();
    return ts;
}

// Cuts the token to its first kTokenPrefix characters, so that logs carry a part of it and not the
// whole. The token must be null-terminated, since snprintf reads it to its end even when it cuts
// the output.
const char *token_prefix(const char *token, char out[kTokenPrefix + 1])
{
    snprintf(out, kTokenPrefix + 1, "%s", token);
    return out;
}

void list_append(hv_gfl_t *gfl) NO_THREAD_SAFETY_ANALYSIS
{
    hv_gflhd_t *hd = &hv_gctx->hvt_gflhd;
    ov::LockGuard g(&hd->gflh_lock);
    // A non-null gfl_next means the record is already listed, so a second append changes nothing
    // and the count stays right.
    if (gfl->gfl_next)
        return;
    // Inserts before the head, which is the tail of the ring. With head and A linked, appending B
    // gives A.next = B, B.prev = A, B.next = head and head.prev = B. An empty ring needs no
    // special case as long as the head points to itself.
    hv_gfl_t *head = hv_gfl_list_head();
    gfl->gfl_next = head;
    gfl->gfl_prev = head->gfl_prev;
    head->gfl_prev->gfl_next = gfl;
    head->gfl_prev = gfl;
    hd->gflh_count++;
}

void list_remove(hv_gfl_t *gfl) NO_THREAD_SAFETY_ANALYSIS
{
    hv_gflhd_t *hd = &hv_gctx->hvt_gflhd;
    ov::LockGuard g(&hd->gflh_lock);
    if (!gfl->gfl_next)
        return;
    gfl->gfl_prev->gfl_next = gfl->gfl_next;
    gfl->gfl_next->gfl_prev = gfl->gfl_prev;
    // Null links mark the record as unlisted; list_append and the test above both rely on it.
    gfl->gfl_next = gfl->gfl_prev = nullptr;
    hd->gflh_count--;
}

// Copies everything a request needs out of the buffer, so the host call can run after the buffer
// is released. The caller must hold the buffer. The reply part starts zeroed.
void build_request(hv_gbuf_t *gb, hv_gflop_t *op)
{
    memset(op, 0, sizeof(*op));
    char gid[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(&gb->gb_gid, gid);
    snprintf(op->gflop_in.gfli_gid, sizeof(op->gflop_in.gfli_gid), "%s", gid);
    memcpy(op->gflop_in.gfli_token, gb->gb_gfl->gfl_token, HV_GFL_TOKENSZ);
    op->gflop_in.gfli_timeout = HV_GFL_TIMEOUT;
    op->gflop_in.gfli_gbstate = gb->gb_state;
}

void retake(hv_gbpfb_lock_t *lk, const cfs_id_t *gid, ov_u64 seqno)
{
    // The caller's open or the task's hold keeps the buffer alive.
    hv_gbpfb_lock_t *got = hv_getgbpfb_bygid(lk, gid, seqno, 0, 0, __FILE_NAME__, __LINE__);
    // Pointers to the buffer or its record read before the release are stale from here on; callers
    // read them again through lk.
    OV_ASSERT(got != nullptr);
}

// Call with the buffer held. The bit is cleared before the broadcast, so a woken waiter that takes
// the buffer again finds the request ended.
void end_request(hv_gbuf_t *gb)
{
    gb->gb_gfl->gfl_flags &= ~HV_GFL_INFLIGHT;
    ov::LockGuard g(&gb->gb_cvlock);
    ov_cv_broadcast(&gb->gb_waiter_cv);
}

// Makes the lock held for a local lock of the given kind, with a host call only when the record
// cannot serve. Enter and leave with the buffer held through lk; it may be released in between. On
// failure the host's error is returned and the record is not marked in use.
int take_into_use(hv_gbpfb_lock_t *lk, const cfs_id_t *gid, ov_u64 seqno, int kind,
                  cfs_id_t *drive_id)
{
    hv_gfl_t *gfl = lk->gbp_gb->gb_gfl;
    const ov_timespec now = now_ts();
    // With this at zero, a renewer pass no longer counts idle time from the last use.
    gfl->gfl_ultime = ov_timespec{};
    // A loop and not a single test: another thread may start its own request between the wake-up
    // and our turn with the buffer.
    while (gfl->gfl_flags & HV_GFL_INFLIGHT) {
        hv_gfl_wait4cv(gid, lk, seqno);
        gfl = lk->gbp_gb->gb_gfl;
    }
    // A lease skips these shortcuts and sends a request even when the lock is already in use.
    if (kind != kTakeLease) {
        // After a failed renewal the in-use state alone is not relied on: control falls through to
        // a fresh request, and its success clears the flag.
        if (gfl->gfl_flags & HV_GFL_RENEW_FAILED) {
            OV_DEBUG(kind == kTakeFlock ? 0 : 2,
                     "Another attempt to renew lock one more time before erroring out");
        } else if (gfl->gfl_state == HV_GFL_INUSE) {
            return 0;
        } else if (gfl->gfl_state == HV_GFL_PREFETCHED) {
            // Whole seconds are compared, and an expiry equal to now counts as expired: with now
            // 1000, 1001 is still usable and 1000 is not.
            if (gfl->gfl_etime.tv_sec > now.tv_sec) {
                gfl->gfl_state = HV_GFL_INUSE;
                return 0;
            }
            // An expired prefetched lock goes back to none, so that the request below lists it
            // again if it succeeds and leaves it unlisted if it fails.
            list_remove(gfl);
            gfl->gfl_state = HV_GFL_NONE;
        }
    }
    hv_gbuf_t *gb = lk->gbp_gb;
    hv_gflop_t op;
    build_request(gb, &op);
    gfl->gfl_flags |= HV_GFL_INFLIGHT;
    hv_putgbpfb(lk);
    const int rc = hv_gfl_do_lock(&op, 0, drive_id);
    retake(lk, gid, seqno);
    gb = lk->gbp_gb;
    gfl = gb->gb_gfl;
    if (rc == 0) {
        gfl->gfl_ctime = op.gflop_out.gflo_ctime;
        gfl->gfl_etime = op.gflop_out.gflo_etime;
        // The old state must be tested before it is overwritten below; a record that was
        // prefetched or in use is on the list already.
        if (gfl->gfl_state == HV_GFL_NONE)
            list_append(gfl);
        gfl->gfl_flags &= ~HV_GFL_RENEW_FAILED;
        gfl->gfl_state = HV_GFL_INUSE;
    }
    end_request(gb);
    return rc;
}

}  // namespace hv_gfl_detail

using namespace hv_gfl_detail;

// ---- pools -------------------------------------------------------------------------

void hv_gfl_init_prefetcher_job(const char *tpname, void * /*arg*/)
{
    hv_init_api_lctx(tpname, HV_CTX_VFS);
    hv_tlock_init();
}

int hv_gfl_create_pools(void)
{
    hv_gflp_tpool = ov_tpool_create("GFL_PREFETCHER", hv_gfl_init_prefetcher_job, hv_tp_deinit_job,
                                    0, 0, hv_gflp_tmin, hv_gflp_tmax);
    if (!hv_gflp_tpool)
        return ENOMEM;
    hv_gfl_ren_tpool = ov_tpool_create("GFL_RENEWER", hv_tp_init_job, hv_tp_deinit_job, 0, 0, 1, 1);
    if (!hv_gfl_ren_tpool) {
        // Both pools or neither: the first is taken down again, and its pointer cleared because
        // hv_gfl_pref_assign_task tests it before queueing.
        ov_destroy_tpool(hv_gflp_tpool, OV_TP_STOP);
        hv_gflp_tpool = nullptr;
        return ENOMEM;
    }
    // Paused, so that the renewer does not run until hv_gfl_start_renewer has queued its job and
    // resumed the pool.
    ov_tpool_pause(hv_gfl_ren_tpool);
    return 0;
}

int hv_gfl_start_renewer(void)
{
    if (!hv_gfl_ren_tpool)
        return EINVAL;
    int rc = ov_queue_work(hv_gfl_ren_tpool, nullptr, hv_gfl_renewer, nullptr);
    if (rc == 0)
        rc = ov_tpool_resume(hv_gfl_ren_tpool);
    return rc;
}

void hv_gfl_destroy_pools(void)
{
    // The renewer goes first because its passes queue tasks on the prefetcher pool.
    if (hv_gfl_ren_tpool) {
        ov_destroy_tpool(hv_gfl_ren_tpool, OV_TP_STOP);
        hv_gfl_ren_tpool = nullptr;
    }
    if (hv_gflp_tpool) {
        ov_destroy_tpool(hv_gflp_tpool, OV_TP_DRAIN);
        hv_gflp_tpool = nullptr;
    }
}

// ---- requests ----------------------------------------------------------------------

namespace {

bool in_cloud(const hv_gflop_t *op)
{
    // The cloud is asked only with hv_smb_gfl on and the buffer in one of these two states;
    // otherwise the lock is purely local. The state is the one copied by build_request, so no
    // buffer is needed here.
    return hv_smb_gfl &&
           (op->gflop_in.gfli_gbstate == HV_GB_UPDATED || op->gflop_in.gfli_gbstate == HV_GB_DCFS);
}

}  // namespace

void hv_gfl_set_local_lock(hv_gflop_t *op, int renew)
{
    const ov_timespec now = now_ts();
    // A renewal leaves the creation time and owner in the reply untouched; the renewal task reads
    // only the expiry from it.
    if (!renew) {
        op->gflop_out.gflo_ctime = now;
        op->gflop_out.gflo_owner = hv_api_gctx ? hv_api_gctx->ctx_vfs.vfsct_uid : 0;
    }
    op->gflop_out.gflo_etime = now;
    // The expiry is the request's timeout counted from now: at 1000 with a timeout of 300 it
    // becomes 1300.
    op->gflop_out.gflo_etime.tv_sec += op->gflop_in.gfli_timeout;
}

// Returns 0 for a lock taken in the cloud or only locally, so callers cannot tell the two apart by
// the result. Call it without the buffer held, as it may wait on the host.
int hv_gfl_do_lock(hv_gflop_t *op, int renew, cfs_id_t *drive_id)
{
    if (in_cloud(op)) {
        const int rc = hv_host.HvSmbGfLockFile(hv_api_gctx, op, drive_id);
        if (rc == 0) {
            char tp[kTokenPrefix + 1];
            OV_DEBUG(2, "Locked file %s in cfs with token %s", op->gflop_in.gfli_gid,
                     token_prefix(op->gflop_in.gfli_token, tp));
            return 0;
        }
        // ENOENT means the cloud does not know the file, so the lock is granted locally. Other
        // errors go to the caller, who decides on a retry.
        if (rc != ENOENT)
            return rc;
        hv_gfl_set_local_lock(op, renew);
        OV_DEBUG(1, "Cloud gid %s not found. Locked locally", op->gflop_in.gfli_gid);
        return 0;
    }
    hv_gfl_set_local_lock(op, renew);
    OV_DEBUG(2, "Locked the file %s locally", op->gflop_in.gfli_gid);
    return 0;
}

int hv_gfl_do_unlock(hv_gflop_t *op)
{
    if (in_cloud(op)) {
        const int rc = hv_host.HvSmbGfUnLockFile(hv_api_gctx, op);
        // Nothing is there to release, so this counts as success and also ends the retry loop in
        // unlock_task.
        if (rc == ENOENT) {
            OV_INFO("File gid %s not found to unlock", op->gflop_in.gfli_gid);
            return 0;
        }
        return rc;
    }
    OV_DEBUG(2, "Unlocked the file %s locally", op->gflop_in.gfli_gid);
    return 0;
}

void hv_gfl_wait4cv(const cfs_id_t *gid, struct hv_gbpfb_lock *lk, ov_u64 seqno)
{
    hv_gbuf_t *gb = lk->gbp_gb;
    {
        ov::LockGuard g(&gb->gb_cvlock);
        gb->gb_waiters++;
        // Released under gb_cvlock: the end of the request takes the buffer,
        // clears the bit and then needs gb_cvlock to wake us, so the wake-up
        // cannot pass between the release and the wait.
        hv_putgbpfb(lk);
        ov_cv_wait(&gb->gb_waiter_cv, &gb->gb_cvlock);
        gb->gb_waiters--;
    }
    // The buffer is taken only after gb_cvlock is dropped. end_request locks gb_cvlock while
    // holding the buffer, so taking them here in the opposite order could deadlock.
    retake(lk, gid, seqno);
}

// ---- manager ----------------------------------------------------------------------------

namespace {

// With the alternative manager on, share modes and byte ranges never take a
// GFL, so no prefetch is wanted; a lease still does (leases always use the
// GFL), and its lock is renewed and released in the cloud like any other:
// dropped, those tasks would leave it unrenewed while held and never
// released after.
bool task_runs(int task) { return !hv_xlm_enabled || task != HV_GFL_TASK_PREFETCH; }

}  // namespace

void hv_gfl_pref_assign_task(struct hv_gbuf *gb, int task, ov_u64 seqno)
{
    if (!task_runs(task))
        return;
    auto *wi = static_cast<hv_gflpref_wi_t *>(ov_calloc(1, sizeof(hv_gflpref_wi_t)));
    if (!wi)
        OV_FATAL(ENOMEM, "Cannot allocate memory for assigning work to the theh prefetcher tpool");
    // The hold and the map reference are taken before queueing, because a worker may start the
    // task at once. The manager gives them back through drop_hold.
    gb->gb_holdcnt++;
    hv_inc_gmap_refcnt(&gb->gb_gid, seqno, __FILE_NAME__, __LINE__);
    wi->gflp_task = (ov_u32)task;
    wi->gflp_gid = gb->gb_gid;
    wi->gflp_seqno = seqno;
    wi->gflp_gbgen = gb->gb_gen;
    // A missing pool gives ENXIO and takes the same way back as a failed queueing, only without
    // the error line.
    const int rc =
        hv_gflp_tpool ? ov_queue_work(hv_gflp_tpool, nullptr, hv_gfl_manager, wi) : ENXIO;
    if (rc != 0) {
        // No prefetcher to run it (an engine started without its pools, or
        // one shutting down): the hold goes back at once, as the task would
        // have given it back at its end.
        if (hv_gflp_tpool)
            OV_ERROR(rc, "Cannot queue GFL task %d", task);
        gb->gb_holdcnt--;
        hv_dec_gmap_refcnt(&wi->gflp_gid, seqno, __FILE_NAME__, __LINE__);
        ov_free_safe(wi);
    }
}

namespace {

// Undoes the two counts taken in hv_gfl_pref_assign_task. Call it with the buffer held.
void drop_hold(hv_gbuf_t *gb, const hv_gflpref_wi_t *wi, ov_u64 seqno)
{
    gb->gb_holdcnt--;
    hv_dec_gmap_refcnt(&wi->gflp_gid, seqno, __FILE_NAME__, __LINE__);
}

// Holds an id's text for the length of one log call. Each temporary has its own array, so two ids
// can appear in the same call, and it lives until the call returns.
struct Text {
    char s[HV_UUID_STRLEN + 1];
    explicit Text(const cfs_id_t *id) { hv_cfs_id_tostr(id, s); }
};

// Task 1 or 2 with the buffer held through lk; the request runs released.
void renew(hv_gbpfb_lock_t *lk, const hv_gflpref_wi_t *wi, ov_u64 seq)
{
    hv_gbuf_t *gb = lk->gbp_gb;
    hv_gfl_t *gfl = gb->gb_gfl;
    const int task = (int)wi->gflp_task;
    OV_DEBUG(0, "Renewing GFL of gid %s eid %s gflstate %d", Text(&gb->gb_gid).s,
             Text(&gb->gb_eid).s, gfl->gfl_state);
    // The path is copied because the retry warnings are written while the buffer is released.
    char name[HV_GB_NAMEMAX];
    snprintf(name, sizeof(name), "%s", gb->gb_path);
    hv_gflop_t op;
    build_request(gb, &op);
    gfl->gfl_flags |= HV_GFL_INFLIGHT;
    hv_putgbpfb(lk);
    // The pauses run with the buffer released, so that lookups of the file
    // never wait for them.
    int rc = 0;
    // Up to four attempts, with pauses of 2, 4 and 6 seconds between them, so a failing renewal
    // spends 12 seconds pausing. The last failure leaves the loop without a pause.
    for (int n = 0;;) {
        rc = hv_gfl_do_lock(&op, 1, nullptr);
        if (rc == 0 || n == kRetries)
            break;
        n++;
        renew_sleep(2 * n);
        OV_WARN("Could not renew the lock of %s with error: %d. Retry Attempt %d", name, rc, n);
    }
    retake(lk, &wi->gflp_gid, seq);
    gb = lk->gbp_gb;
    gfl = gb->gb_gfl;
    if (rc == 0) {
        if (task == HV_GFL_TASK_RENEW_EXPIRY) {
            OV_DEBUG(0, "Renewing etime for gfl with path %s gid %s and eid %s, from %ld to %ld",
                     gb->gb_path, Text(&gb->gb_gid).s, Text(&gb->gb_eid).s,
                     (long)gfl->gfl_etime.tv_sec, (long)op.gflop_out.gflo_etime.tv_sec);
            gfl->gfl_etime = op.gflop_out.gflo_etime;
        }
        gfl->gfl_flags &= ~HV_GFL_RENEW_FAILED;
    } else {
        OV_ERROR(rc, "Couldn't renew the lock of gid %s", op.gflop_in.gfli_gid);
        // The state and expiry stay as they are; the flag makes the next take_into_use ask again.
        // The in-flight bit is still set here and is cleared by end_request in the manager.
        gfl->gfl_flags |= HV_GFL_RENEW_FAILED;
    }
}

// Releases a prefetched lock, with the same four attempts and pauses as renew. Enter and leave
// with the buffer held through lk.
void unlock_task(hv_gbpfb_lock_t *lk, const hv_gflpref_wi_t *wi, ov_u64 seq)
{
    hv_gbuf_t *gb = lk->gbp_gb;
    hv_gfl_t *gfl = gb->gb_gfl;
    OV_DEBUG(2, "Unlock GFL of gid %s", Text(&gb->gb_gid).s);
    char name[HV_GB_NAMEMAX];
    snprintf(name, sizeof(name), "%s", gb->gb_path);
    hv_gflop_t op;
    build_request(gb, &op);
    gfl->gfl_flags |= HV_GFL_INFLIGHT;
    hv_putgbpfb(lk);
    for (int n = 0;;) {
        const int rc = hv_gfl_do_unlock(&op);
        if (rc == 0 || n == kRetries)
            break;
        n++;
        renew_sleep(2 * n);
        OV_WARN("Could not unlock GFL of %s with error: %d. Retry Attempt %d", name, rc, n);
    }
    retake(lk, &wi->gflp_gid, seq);
    gfl = lk->gbp_gb->gb_gfl;
    // The local state goes whatever the cloud said; a lock left there lapses
    // at its expiry.
    gfl->gfl_cfsultime = now_ts();
    list_remove(gfl);
    gfl->gfl_state = HV_GFL_NONE;
    // The bit is cleared here, but waiters are woken only when the manager reaches end_request.
    gfl->gfl_flags &= ~(HV_GFL_INFLIGHT | HV_GFL_RENEW_FAILED);
}

}  // namespace

void hv_gfl_manager(void *args, void * /*stats*/, void * /*tppriv*/)
{
    auto *wi = static_cast<hv_gflpref_wi_t *>(args);
    // A task queued with sequence number 0 takes the engine's current one when it runs, not when
    // it was queued.
    const ov_u64 seq = wi->gflp_seqno ? wi->gflp_seqno : hv_gctx->hvt_seqno.load();
    const int task = (int)wi->gflp_task;
    hv_gbpfb_lock_t lk{};
    if (!hv_getgbpfb_bygid(&lk, &wi->gflp_gid, seq, wi->gflp_gbgen, 0, __FILE_NAME__, __LINE__)) {
        OV_INFO("Cannot find the gbuf for gid %s. Task %d", Text(&wi->gflp_gid).s, task);
        ov_free_safe(wi);
        return;
    }
    hv_gbuf_t *gb = lk.gbp_gb;
    hv_gfl_t *gfl = gb->gb_gfl;
    // The same test ran at queueing; a task fails it here when hv_xlm_enabled was turned on in
    // between.
    if (!task_runs(task)) {
        // The task's hold goes with it: kept, it would keep the buffer for
        // the life of the process.
        drop_hold(gb, wi, seq);
        hv_putgbpfb(&lk);
        ov_free_safe(wi);
        return;
    }
    // The task goes to the back of the queue, so the worker does not block on another request. The
    // old hold is dropped and a new one taken while the buffer stays held, since the new task
    // needs its own.
    if (gfl->gfl_flags & HV_GFL_INFLIGHT) {
        drop_hold(gb, wi, seq);
        hv_gfl_pref_assign_task(gb, task, seq);
        hv_putgbpfb(&lk);
        ov_free_safe(wi);
        return;
    }
    switch (task) {
    case HV_GFL_TASK_PREFETCH: {
        const ov_u32 opens = gb->gb_smbreaders + gb->gb_smbwriters + gb->gb_smbpsdocnt;
        // A prefetch is pointless once the lock is held or the last SMB open has gone, and both
        // may have happened while the task was queued.
        if (gfl->gfl_state != HV_GFL_NONE || opens == 0) {
            OV_DEBUG(2, "Skipping the GFL prefetch because the open refcnt: %d, GFL state: %d",
                     (int)opens, gfl->gfl_state);
            break;
        }
        OV_DEBUG(2, "Prefetching the GFL of gid %s", Text(&gb->gb_gid).s);
        hv_gflop_t op;
        build_request(gb, &op);
        gfl->gfl_flags |= HV_GFL_INFLIGHT;
        gfl->gfl_ultime = ov_timespec{};
        hv_putgbpfb(&lk);
        // One attempt without retries: if it fails the state stays none, and a later local lock
        // makes its own request through take_into_use.
        const int rc = hv_gfl_do_lock(&op, 0, nullptr);
        retake(&lk, &wi->gflp_gid, seq);
        gb = lk.gbp_gb;
        gfl = gb->gb_gfl;
        // A local lock may have taken it meanwhile; only a GFL still in
        // state none becomes held.
        if (rc == 0 && gfl->gfl_state == HV_GFL_NONE) {
            gfl->gfl_ctime = op.gflop_out.gflo_ctime;
            gfl->gfl_etime = op.gflop_out.gflo_etime;
            gfl->gfl_state = HV_GFL_PREFETCHED;
            list_append(gfl);
        }
        break;
    }
    case HV_GFL_TASK_RENEW_EXPIRY:
        if (gfl->gfl_state != HV_GFL_INUSE) {
            OV_DEBUG(0,
                     "Skipping GFL renewal of task %d because the GFL state is %d, gid is %s, and "
                     "eid is %s and path is %s",
                     task, gfl->gfl_state, Text(&gb->gb_gid).s, Text(&gb->gb_eid).s, gb->gb_path);
            break;
        }
        renew(&lk, wi, seq);
        break;
    case HV_GFL_TASK_RENEW:
        // Unlike the expiry task above, this one also accepts a prefetched lock.
        if (gfl->gfl_state == HV_GFL_NONE) {
            OV_DEBUG(0, "Skipping GFL renewal of task %d because the GFL state is %d", task,
                     gfl->gfl_state);
            break;
        }
        renew(&lk, wi, seq);
        break;
    case HV_GFL_TASK_UNLOCK:
        // A local lock may have taken the GFL into use since the renewer queued this task; it must
        // then stay held.
        if (gfl->gfl_state != HV_GFL_PREFETCHED) {
            OV_DEBUG(2, "Skipping the GFL unlock because the GFL state is %d", gfl->gfl_state);
            break;
        }
        unlock_task(&lk, wi, seq);
        break;
    default: OV_FATAL(EINVAL, "Unknown GFL task %d", task);
    }
    // The buffer was released and taken again during a request, so the pointer is read anew. The
    // hold may be dropped now because lk still holds the buffer.
    gb = lk.gbp_gb;
    drop_hold(gb, wi, seq);
    // Also runs for a skipped task, where the bit was not set; waiters then get an extra wake-up,
    // which the loop in take_into_use tolerates.
    end_request(gb);
    hv_putgbpfb(&lk);
    ov_free_safe(wi);
}

// ---- renewer -------------------------------------------------------------------------------

namespace hv_gfl_detail {

// An installed clock source keeps its own time, which moves without waking
// anyone: the wait then looks at it every millisecond.
void period_wait(ov_tpool_t *tp)
{
    const ov_timespec start = now_ts();
    const time_t deadline = start.tv_sec + kRenewPeriodSecs;
    if (!hvclock::SourceInstalled()) {
        // The nanoseconds are dropped, so the wait may be up to a second short: a 15-second period
        // begun at 100.7 ends at 115.0.
        const ov_timespec dl{deadline, 0};
        ov_tpool_wait_locked(tp, &dl);
        return;
    }
    while (now_ts().tv_sec < deadline) {
        // The short wait runs on the real clock, since the pool's timed wait does not follow the
        // installed source. The carry keeps tv_nsec below one second: 999500000 + 1000000 becomes
        // one more second and 500000.
        ov_timespec dl;
        ov_clock_gettime(CLOCK_REALTIME, &dl);
        dl.tv_nsec += 1000000;
        if (dl.tv_nsec >= 1000000000) {
            dl.tv_sec++;
            dl.tv_nsec -= 1000000000;
        }
        // Zero means the pool was signalled before the timeout; the renewer then looks at the
        // flags itself.
        if (ov_tpool_wait_locked(tp, &dl) == 0 || (ov_tpool_flags_locked(tp) & kStopping))
            return;
    }
}

bool stopping(ov_tpool_t *tp) { return tp && (ov_tpool_flags(tp) & kStopping); }

}  // namespace hv_gfl_detail

bool hv_gfl_renew_pass(void) NO_THREAD_SAFETY_ANALYSIS
{
    hv_gflhd_t *hd = &hv_gctx->hvt_gflhd;
    cfs_id_t *gids = nullptr;
    ov_u32 n = 0;
    {
        // Only the gids are collected under gflh_lock. The buffers are taken after it is released,
        // because the lock order is buffer first, list second.
        ov::LockGuard g(&hd->gflh_lock);
        n = hd->gflh_count;
        if (n == 0)
            return true;
        gids = static_cast<cfs_id_t *>(ov_calloc(n, sizeof(cfs_id_t)));
        if (!gids) {
            OV_ERROR(ENOMEM, "Cannot allocate memory for generating a list of gid for GFL renewal");
            // Out of memory skips this pass only; true keeps the renewer running, and the next
            // period tries again.
            return true;
        }
        ov_u32 i = 0;
        for (hv_gfl_t *gfl = hd->gfl_next; gfl != hv_gfl_list_head() && i < n; gfl = gfl->gfl_next)
            gids[i++] = gfl->gfl_gb->gb_gid;
        n = i;
    }
    const time_t now = now_ts().tv_sec;
    // A lock in use is renewed once 60 seconds or less remain: with now 1000, an expiry of 1061 is
    // left alone and 1060 is renewed. At one pass every 15 seconds, that leaves about four chances
    // before it lapses.
    const time_t nxt = now + 60;
    const time_t idle = (time_t)hv_smb_gflp_timeout;
    for (ov_u32 i = 0; i < n; i++) {
        if (stopping(hv_gfl_ren_tpool)) {
            ov_free_safe(gids);
            return false;
        }
        hv_gbpfb_lock_t lk{};
        // The file may have left the cache since its gid was copied. The state is also read afresh
        // below, as the copy says nothing about it.
        if (!hv_getgbpfb_bygid(&lk, &gids[i], 0, 0, 0, __FILE_NAME__, __LINE__))
            continue;
        hv_gbuf_t *gb = lk.gbp_gb;
        hv_gfl_t *gfl = gb->gb_gfl;
        const ov_u64 seq = hv_gctx->hvt_seqno.load();
        const time_t ul = gfl->gfl_ultime.tv_sec;
        if (gfl->gfl_flags & HV_GFL_INFLIGHT || gfl->gfl_state == HV_GFL_NONE) {
            // another request runs, or nothing is held
        } else if (gfl->gfl_state == HV_GFL_INUSE && gfl->gfl_etime.tv_sec > nxt) {
            // far from its expiry
        } else if ((ul > 0 && now >= ul + idle) ||
                   (ul == 0 && gfl->gfl_state == HV_GFL_PREFETCHED &&
                    now >= gfl->gfl_ctime.tv_sec + idle)) {
            // Idle time counts from the last use or, for a prefetched lock with none recorded,
            // from its creation. With a timeout of 30, one created at 100 is released by a pass at
            // 130 or later.
            hv_gfl_pref_assign_task(gb, HV_GFL_TASK_UNLOCK, seq);
        } else if (gfl->gfl_state == HV_GFL_INUSE) {
            hv_gfl_pref_assign_task(gb, HV_GFL_TASK_RENEW_EXPIRY, seq);
        } else if (gfl->gfl_etime.tv_sec > now) {
            // held and still valid
        } else {
            // Not in use and expired: the record is dropped locally, with no call to the host.
            list_remove(gfl);
            gfl->gfl_state = HV_GFL_NONE;
        }
        hv_putgbpfb(&lk);
    }
    ov_free_safe(gids);
    return true;
}

void hv_gfl_renewer(void * /*args*/, void * /*stats*/, void * /*tppriv*/)
{
    ov_tpool_t *tp = hv_gfl_ren_tpool;
    for (;;) {
        ov_tpool_lock(tp);
        for (;;) {
            // The pool's lock is held on entry and needed by the timed wait; the flags are then
            // read under the same lock.
            period_wait(tp);
            const ov_u32 flags = ov_tpool_flags_locked(tp);
            if (flags & kStopping) {
                ov_tpool_unlock(tp);
                return;
            }
            if (!(flags & OV_TP_PAUSED))
                break;
            // A paused renewer waits another period before it looks again, and makes no pass
            // meanwhile.
            OV_INFO("GFL renewer paused.");
        }
        // Released before the pass, which reads the pool's flags itself and may take long over
        // many buffers.
        ov_tpool_unlock(tp);
        if (!hv_gfl_renew_pass())
            return;
    }
}

// ---- lookups and direct operations ---------------------------------------------------

int hv_get_gfl_info_bypath(const char *fpath, char *lktoken)
{
    // Returns the lock state, or 0 when the path cannot be converted or the file has no buffer. In
    // both those cases lktoken is left unwritten.
    hv_paths_t p{};
    const int rc =
        hv_host.HvSmbGetCanonPaths_C(fpath, (ov_s64)strlen(fpath), &p, nullptr, nullptr, 0, true);
    if (rc != 0) {
        OV_ERROR(rc, "cannot convert path [%s] to canonical", fpath);
        return 0;
    }
    hv_gbinfo_t info;
    const bool found = hv_getgbinfo_bypath(p.hvp_orig, &info, 0, 0) != nullptr;
    hv_free_canon(&p);
    if (!found)
        return 0;
    if (lktoken)
        memcpy(lktoken, info.gbin_lktoken, HV_GFL_TOKENSZ);
    char tp[kTokenPrefix + 1];
    OV_DEBUG(2, "Got lock state %d for %s with lock token %s", info.gbin_lkstate, fpath,
             token_prefix(info.gbin_lktoken, tp));
    return info.gbin_lkstate;
}

// Consumes the caller's canonical paths: they are freed whether or not the file is found, so the
// caller must not use or free them afterwards.
int hv_get_gfl_info_bypath_v2(struct hv_paths *nfcp)
{
    hv_gbinfo_t info;
    const bool found = nfcp->hvp_orig && hv_getgbinfo_bypath(nfcp->hvp_orig, &info, 0, 0);
    if (found)
        OV_DEBUG(2, "Got lock state %d for %s", info.gbin_lkstate, nfcp->hvp_orig);
    hv_free_canon(nfcp);
    return found ? info.gbin_lkstate : 0;
}

int hv_get_gfl_info_byid(const cfs_id_t *gid, char *lktoken)
{
    hv_gbinfo_t info;
    if (!hv_getgbinfo_bygid(gid, &info, 0, 0))
        return 0;
    if (lktoken)
        memcpy(lktoken, info.gbin_lktoken, HV_GFL_TOKENSZ);
    char tp[kTokenPrefix + 1];
    OV_DEBUG(2, "Got lock state %d for gid %s with lock token %s", info.gbin_lkstate, Text(gid).s,
             token_prefix(info.gbin_lktoken, tp));
    return info.gbin_lkstate;
}

void hv_force_gfl_renewal(const cfs_id_t *gid, int gflstate)
{
    // The expiry task skips a lock that is not in use, so a prefetched one needs the plain
    // renewal. The state is the caller's view; the manager checks the real one when the task runs.
    const int task = gflstate == HV_GFL_PREFETCHED ? HV_GFL_TASK_RENEW : HV_GFL_TASK_RENEW_EXPIRY;
    hv_gbpfb_lock_t lk{};
    if (!hv_getgbpfb_bygid(&lk, gid, 0, 0, 0, __FILE_NAME__, __LINE__))
        return;
    hv_gfl_pref_assign_task(lk.gbp_gb, task, 0);
    hv_putgbpfb(&lk);
}

void hv_gfl_unlock(struct hv_gbuf *gb, bool keep_gfl)
{
    hv_gflop_t op;
    build_request(gb, &op);
    (void)hv_gfl_do_unlock(&op);
    // With keep_gfl the record stays listed and keeps its state, so renewer passes go on looking
    // at it.
    if (keep_gfl)
        return;
    list_remove(gb->gb_gfl);
    gb->gb_gfl->gfl_state = HV_GFL_NONE;
}
