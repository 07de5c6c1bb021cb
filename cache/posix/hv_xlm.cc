// The cross-client lock manager: its record, open locks, application
// byte-range locks, the unlock replies, and the renewer. Locks and rules: see
// hv_xlm.h.
#include "hv_xlm.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "hv_apictx.h"
#include "hv_ctx.h"
#include "hv_gbuf.h"
#include "hv_gfl_int.h"
#include "hv_host.h"
#include "ov_logging_common.h"
#include "ov_sys.h"
#include "ov_tpool.h"

// Records, for each cached file, the open locks and byte-range locks its descriptors hold in the
// cloud, and passes every lock and unlock on to host callbacks. A new lock is linked into its
// file's ring first, the buffer is let go for the callback, and once the buffer is retaken the
// record gets its token or is removed. Unlocks instead keep the buffer during the callback. Files
// with a granted open lock sit on one global list, from which a pool job periodically picks those
// close to expiry and renews them. The BUSY and RENEWING marks keep a renewal and the release of a
// file's last open lock apart, with waiters woken through the buffer's condition variable. The
// pool has to be created before the renewer is started.
static_assert(offsetof(hv_xlmhd_t, xlm_next) == offsetof(hv_xlm_t, xlm_next));
static_assert(offsetof(hv_xlmhd_t, xlm_prev) == offsetof(hv_xlm_t, xlm_prev));
// Each ring is circular and its head is handled as if it were a node, so the links must sit at the
// same offset in head and node. Moving a field in only one of the two structs breaks the build
// here instead of corrupting a ring.
static_assert(offsetof(hv_xlm_olhd_t, ol_prev) == offsetof(hv_xlm_ol_t, ol_prev));
static_assert(offsetof(hv_xlm_alhd_t, al_prev) == offsetof(hv_xlm_al_t, al_prev));
static_assert(offsetof(hv_xlm_rlhd_t, rl_prev) == offsetof(hv_xlm_rl_t, rl_prev));
static_assert(offsetof(hv_xlm_llhd_t, ll_prev) == offsetof(hv_xlm_ll_t, ll_prev));

ov_tpool_t *hv_xlm_renew_tpool = nullptr;

using hv_gfl_detail::Held;
using hv_gfl_detail::kTokenPrefix;
using hv_gfl_detail::now_ts;
using hv_gfl_detail::retake;
using hv_gfl_detail::token_prefix;

namespace {

// gb_flags: the file is on its way to the cloud.
constexpr ov_u32 kGbToCloud = 0x200u;
// Either mark makes a renewal pass skip the file and makes the release of its last open lock wait.
constexpr ov_u32 kInProgress = HV_XLM_BUSY | HV_XLM_RENEWING;

// Used as a temporary inside a log call: the text lives until the end of the full expression, so
// .s must not be kept beyond it.
struct Text {
    char s[HV_UUID_STRLEN + 1];
    explicit Text(const cfs_id_t *id) { hv_cfs_id_tostr(id, s); }
};

// Log lines show at most kTokenPrefix characters of a lock token, never the whole one.
struct Tok {
    char s[kTokenPrefix + 1];
    explicit Tok(const char *token) { token_prefix(token, s); }
};

// ---- the renewal list (the record's buffer held) ----

bool listed(hv_xlm_t *xlm) NO_THREAD_SAFETY_ANALYSIS
{
    ov::LockGuard g(&hv_gctx->hvt_xlmhd.xlmh_lock);
    // Null means off the list. A linked record always has a successor, since the last one points
    // back to the head.
    return xlm->xlm_next != nullptr;
}

// Callers hold the file's buffer and take the list lock under it. That order is fixed: taking a
// buffer while holding the list lock could deadlock against this path.
void list_append(hv_xlm_t *xlm) NO_THREAD_SAFETY_ANALYSIS
{
    hv_xlmhd_t *hd = &hv_gctx->hvt_xlmhd;
    ov::LockGuard g(&hd->xlmh_lock);
    // Appending twice is harmless: a second insertion would cut the ring and count the record
    // twice.
    if (xlm->xlm_next)
        return;
    hv_xlm_t *head = hv_xlm_list_head();
    xlm->xlm_next = head;
    xlm->xlm_prev = head->xlm_prev;
    head->xlm_prev->xlm_next = xlm;
    head->xlm_prev = xlm;
    // The renewal pass sizes its arrays from this count, so it changes under the same lock as the
    // links.
    hd->xlmh_count++;
}

// ---- rings ----

void ol_add(hv_xlm_t *xlm, hv_xlm_ol_t *ol)
{
    hv_xlm_ol_t *head = hv_xlm_ol_ring(xlm);
    // Inserting before the head means inserting at the tail: head, A becomes head, A, B, and B
    // points back to the head. In an empty ring the head is its own neighbour, so no special case
    // is needed.
    ol->ol_next = head;
    ol->ol_prev = head->ol_prev;
    head->ol_prev->ol_next = ol;
    head->ol_prev = ol;
    xlm->xlm_olhd.olh_count++;
}

// Unlinks and frees ol. A record left without open locks leaves the
// renewal list whatever path removed the last one.
void ol_remove(hv_xlm_t *xlm, hv_xlm_ol_t *ol)
{
    ol->ol_prev->ol_next = ol->ol_next;
    ol->ol_next->ol_prev = ol->ol_prev;
    xlm->xlm_olhd.olh_count--;
    ov_free_safe(ol);
    // Tested after the decrement, so removing one of two locks leaves the file listed and removing
    // the last takes it off. This is also reached when a first open lock fails before its file was
    // ever listed.
    if (xlm->xlm_olhd.olh_count == 0)
        hv_xlm_unlist(xlm);
}

// Compares addresses and never reads through ol, so it may be given a pointer whose record was
// freed while the buffer was let go.
bool ol_in_ring(hv_xlm_t *xlm, const hv_xlm_ol_t *ol)
{
    for (hv_xlm_ol_t *p = xlm->xlm_olhd.ol_next; p != hv_xlm_ol_ring(xlm); p = p->ol_next)
        if (p == ol)
            return true;
    return false;
}

// Does not touch the renewal list: only open locks decide whether a file is renewed.
void al_add(hv_xlm_t *xlm, hv_xlm_al_t *al)
{
    hv_xlm_al_t *head = hv_xlm_al_ring(xlm);
    al->al_next = head;
    al->al_prev = head->al_prev;
    head->al_prev->al_next = al;
    head->al_prev = al;
    xlm->xlm_alhd.alh_count++;
}

// Frees al, so a caller walking the ring must have read al_next beforehand.
void al_remove(hv_xlm_t *xlm, hv_xlm_al_t *al)
{
    al->al_prev->al_next = al->al_next;
    al->al_next->al_prev = al->al_prev;
    xlm->xlm_alhd.alh_count--;
    ov_free_safe(al);
}

// Like ol_in_ring, it does not read through al, which may already be gone.
bool al_in_ring(hv_xlm_t *xlm, const hv_xlm_al_t *al)
{
    for (hv_xlm_al_t *p = xlm->xlm_alhd.al_next; p != hv_xlm_al_ring(xlm); p = p->al_next)
        if (p == al)
            return true;
    return false;
}

// Frees a chain of app-lock records that is not a ring (null-ended).
void hv_xlm_free_app_lk(hv_xlm_al_t *al)
{
    while (al) {
        hv_xlm_al_t *next = al->al_next;
        ov_free_safe(al);
        al = next;
    }
}

// The end of [off, off + len), saturated at 2^64 - 1.
ov_u64 range_end(ov_u64 off, ov_u64 len) { return len > ~0ULL - off ? ~0ULL : off + len; }

bool overlaps(const hv_xlm_al_t *al, ov_u64 off, ov_u64 len)
{
    // An equal start counts as a match even if one of the lengths is zero, which the half-open
    // test below would miss.
    if (al->al_off == off)
        return true;
    // Ends are exclusive. A lock at 100 of length 50 ends at 150: a request at 149 of length 1
    // meets it (100 < 150 and 149 < 150), one at 150 does not (150 < 150 fails).
    return al->al_off < range_end(off, len) && off < range_end(al->al_off, al->al_len);
}

// Wakes all waiters rather than one. The waits in this file sit in loops that test the marks
// again, so an early wake-up does no harm.
void wake(hv_gbuf_t *gb)
{
    ov::LockGuard g(&gb->gb_cvlock);
    ov_cv_broadcast(&gb->gb_waiter_cv);
}

void gid_text(const hv_gbuf_t *gb, char out[HV_XLM_TOKENSZ])
{
    char s[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(&gb->gb_gid, s);
    snprintf(out, HV_XLM_TOKENSZ, "%s", s);
}

// src must be null-terminated. Longer text is cut to HV_XLM_TOKENSZ - 1 characters, and dst always
// ends in a null.
void copy_token(char dst[HV_XLM_TOKENSZ], const char *src)
{
    snprintf(dst, HV_XLM_TOKENSZ, "%s", src);
}

}  // namespace

// ---- pools -------------------------------------------------------------------------------

int hv_xlm_create_pool(void)
{
    hv_xlm_renew_tpool =
        ov_tpool_create("XLM_RENEWER", hv_tp_init_job, hv_tp_deinit_job, 0, 0, 1, 1);
    if (!hv_xlm_renew_tpool)
        return ENOMEM;
    // Left paused until hv_xlm_start_renewer has queued the job and resumes the pool.
    ov_tpool_pause(hv_xlm_renew_tpool);
    return 0;
}

// Needs hv_xlm_create_pool first, otherwise EINVAL. If queuing the job fails, the pool stays
// paused and that error is returned.
int hv_xlm_start_renewer(void)
{
    if (!hv_xlm_renew_tpool)
        return EINVAL;
    int rc = ov_queue_work(hv_xlm_renew_tpool, nullptr, hv_xlm_renewer, nullptr);
    if (rc == 0)
        rc = ov_tpool_resume(hv_xlm_renew_tpool);
    return rc;
}

void hv_xlm_destroy_pool(void)
{
    if (hv_xlm_renew_tpool) {
        ov_destroy_tpool(hv_xlm_renew_tpool, OV_TP_STOP);
        // Cleared only after the destroy call, because a renewal pass reads this pointer for its
        // stop check. A second destroy then does nothing.
        hv_xlm_renew_tpool = nullptr;
    }
}

// ---- open locks ------------------------------------------------------------------------------

int hv_xlm_open_lock(const cfs_id_t *gid, int fd, ov_u32 accmode, ov_u32 shmode, pid_t pid,
                     ov_u64 fsoseqno, struct hv_gbpfb_lock *lgbpfblkp, cfs_id_t *drive_id)
{
    OV_DEBUG(2, "Open lock fd: %d, accmode: %u, shmode: %u, gid: %s", fd, accmode, shmode,
             Text(gid).s);
    Held h(gid, fsoseqno, lgbpfblkp);
    if (!h.ok())
        return EBADF;
    hv_xlm_t *xlm = h.xlm();
    // The new open is tested against every record, including those still waiting for the cloud's
    // answer. Soft-released ones no longer block anyone. The first conflict ends the request
    // before anything is allocated or sent.
    for (hv_xlm_ol_t *p = xlm->xlm_olhd.ol_next; p != hv_xlm_ol_ring(xlm); p = p->ol_next) {
        if (p->ol_flags & HV_XLM_OL_SOFTREL)
            continue;
        if (int rc = hv_check_lock_conflict((ov_u32)p->ol_amode, (ov_u32)p->ol_shmode, accmode,
                                            shmode)) {
            OV_ERROR(rc, "Open lock conflict: %d, accmode: %u, shmodeL %u", rc, accmode, shmode);
            return rc;
        }
    }
    auto *ol = static_cast<hv_xlm_ol_t *>(ov_calloc(1, sizeof(hv_xlm_ol_t)));
    if (!ol) {
        OV_ERROR(ENOMEM, "cannot allocate space for hv_xlm_ol_t");
        return ENOMEM;
    }
    ol->ol_fd = fd;
    ol->ol_pid = pid;
    ol->ol_amode = (ov_s32)accmode;
    ol->ol_shmode = (ov_s32)shmode;
    ol->ol_grant = 0;
    ol->ol_ttl = HV_XLM_OL_TTL;
    // The token is still empty at this point, which tells drop_locks that the request is under way
    // and that the record is not its to remove.
    ol_add(xlm, ol);

    hv_xlmop_t op{};
    gid_text(h.gb(), op.xlmop_olkin.olkin_gid);
    op.xlmop_olkin.olkin_amode = (ov_s32)accmode;
    op.xlmop_olkin.olkin_shmode = (ov_s32)shmode;
    op.xlmop_olkin.olkin_grant = 0;
    op.xlmop_olkin.olkin_ttl = HV_XLM_OL_TTL;
    // The record already in the ring makes opens that come meanwhile test
    // against this one.
    hv_putgbpfb(h.lk());
    int rc = hv_host.HvXlmOpenLock(hv_api_gctx, &op, drive_id);
    // The buffer was free during the call, so the record pointer is fetched again and ol must not
    // be read until the ring confirms it is still there.
    retake(h.lk(), gid, fsoseqno);
    xlm = h.xlm();
    const bool kept = ol_in_ring(xlm, ol);
    if (rc == 0) {
        if (kept) {
            // The lifetime is counted from the arrival of the answer. need2renew compares this
            // time with the clock to decide when the file is due.
            xlm->xlm_etime = now_ts();
            xlm->xlm_etime.tv_sec += HV_XLM_OL_TTL;
            copy_token(ol->ol_token, op.xlmop_olkout.olkout_token);
            OV_DEBUG(2, "Open lock token: %s", Tok(ol->ol_token).s);
            // A file is listed only once a lock has been granted, so the renewer never picks one
            // whose first open is still undecided.
            if (!listed(xlm)) {
                OV_DEBUG(2, "First open lock, add to renewer list");
                list_append(xlm);
            }
        }
    } else {
        OV_ERROR(rc, "open:lock failed, error code: %d", rc);
        // Takes back the record added before the call. If it was the only one, ol_remove also
        // handles the renewal list.
        if (kept)
            ol_remove(xlm, ol);
    }
    return rc;
}

int hv_xlm_open_unlock(const cfs_id_t *gid, int fd, pid_t pid, ov_u64 seqno, bool soft,
                       struct hv_gbpfb_lock *lgbpfblkp)
{
    OV_DEBUG(2, "Open unlock: gid: %s, fd: %d, soft: %d", Text(gid).s, fd, (int)soft);
    Held h(gid, seqno, lgbpfblkp);
    if (!h.ok())
        return EBADF;
    bool marked = false;
    if (!soft) {
        // Only the last open lock matters here, since its removal ends the file's renewal. The
        // wait can let other requests in, so the count and marks are read afresh through h on each
        // turn.
        while (h.xlm()->xlm_olhd.olh_count == 1 && (h.xlm()->xlm_flags & kInProgress))
            hv_gfl_wait4cv(gid, h.lk(), seqno);
        if (h.xlm()->xlm_olhd.olh_count == 1) {
            // While this is set, renewal passes leave the file alone and other releases of its
            // last lock wait.
            h.xlm()->xlm_flags |= HV_XLM_BUSY;
            marked = true;
        }
    }
    hv_xlm_t *xlm = h.xlm();
    hv_xlm_ol_t *ol = nullptr;
    for (hv_xlm_ol_t *p = xlm->xlm_olhd.ol_next; p != hv_xlm_ol_ring(xlm) && !ol; p = p->ol_next)
        if (p->ol_pid == pid && p->ol_fd == fd)
            ol = p;
    int rc = 0;
    if (!ol) {
        // The POSIX layer releases only what it took: nothing to do.
    } else if (soft) {
        // A soft release sends nothing to the cloud: the record keeps its token and the file stays
        // listed. Only the conflict test in hv_xlm_open_lock ignores it from now on, and a later
        // hard release of the same pid and fd still finds it.
        ol->ol_flags |= HV_XLM_OL_SOFTREL;
    } else {
        cfs_id_t g = h.gb()->gb_gid;
        rc = hv_host.HvXlmOpenUnlock(hv_api_gctx, &g, ol->ol_token);
        if (rc == 0) {
            // Read before ol_remove, which lowers the count and frees the record.
            const bool last = xlm->xlm_olhd.olh_count == 1;
            if (last)
                OV_DEBUG(2, "Last open unlock, remove from renewer list");
            ol_remove(xlm, ol);
        } else {
            // The open is still locked in the cloud: the record stays.
            OV_ERROR(rc, "open:unlock failed, error code: %d", rc);
        }
    }
    // Reached on every outcome, including no matching record and a failed cloud call. A mark left
    // behind would block later releases and stop renewal of this file.
    if (marked) {
        xlm->xlm_flags &= ~HV_XLM_BUSY;
        wake(h.gb());
    }
    return rc;
}

// ---- application locks -------------------------------------------------------------------------

int hv_xlm_update_al_resp(hv_xlm_t *xlm, int fd, pid_t pid, ov_u64 off, ov_u64 len,
                          hv_xlm_lk_out_t *out)
{
    // Adds whatever pieces are left of a lock after an unlock. The old record is not touched here:
    // app_unlock removes it afterwards. A full answer adds nothing and returns 0.
    int rc = 0;
    if (out->xlmlk_resp == HV_XLM_RESP_FULL) {
        OV_DEBUG(2, "Full app unlock, off: %llu, len: %llu", (unsigned long long)off,
                 (unsigned long long)len);
    } else if (out->xlmlk_resp == HV_XLM_RESP_PARTIAL) {
        // If unlocking 40 to 60 of a lock over 0 to 100 is answered with the pieces 0 to 40 and 60
        // to 100, num is 2 and the ring gains two records. A count without an array is taken as
        // zero.
        const int num = out->xlmlk_locks ? out->xlmlk_num : 0;
        // The pieces are first gathered in a private chain, so the ring receives all of them or,
        // if an allocation fails, none.
        hv_xlm_al_t *first = nullptr, *last = nullptr;
        for (int i = 0; i < num; i++) {
            auto *al = static_cast<hv_xlm_al_t *>(ov_calloc(1, sizeof(hv_xlm_al_t)));
            if (!al) {
                OV_ERROR(ENOMEM, "cannot allocate space for hv_xlm_al_t");
                hv_xlm_free_app_lk(first);
                first = nullptr;
                rc = ENOMEM;
                break;
            }
            const hv_xlm_locks_t &e = out->xlmlk_locks[i];
            al->al_fd = fd;
            al->al_pid = pid;
            al->al_grant = e.xlmlk_grant;
            al->al_off = e.xlmlk_off;
            al->al_len = e.xlmlk_len;
            copy_token(al->al_token, e.xlmlk_token);
            OV_DEBUG(2,
                     "Partial app unlock - New app lock #: %d, fd: %d, grant: %d, off: %llu, len: "
                     "%llu, token: %s",
                     i, fd, al->al_grant, (unsigned long long)al->al_off,
                     (unsigned long long)al->al_len, Tok(al->al_token).s);
            if (last)
                last->al_next = al;
            else
                first = al;
            last = al;
        }
        while (first) {
            // al_add overwrites al_next, so the rest of the chain has to be saved first.
            hv_xlm_al_t *next = first->al_next;
            al_add(xlm, first);
            first = next;
        }
    }
    // This function takes over the reply's array and frees it whatever the result. Clearing the
    // pointer and count keeps the caller from using it again.
    hv_xlm_lk_free(out->xlmlk_locks);
    out->xlmlk_locks = nullptr;
    out->xlmlk_num = 0;
    return rc;
}

namespace {

int app_unlock(Held &h, int fd, ov_u64 off, ov_u64 len, pid_t pid)
{
    hv_xlm_t *xlm = h.xlm();
    // Every lock the request's range meets, each released by its own token:
    // another range's token would release the wrong lock in the cloud, and
    // stopping at the first would keep the others held. They are noted
    // before any is released, since a partial answer lists new pieces.
    std::vector<hv_xlm_al_t *> hit;
    // With locks over 0 to 50 and 50 to 100, a request at 40 of length 20 ends at 60 and meets
    // both (0 < 60 and 40 < 50, then 50 < 60 and 40 < 100), so two unlocks are sent.
    for (hv_xlm_al_t *p = xlm->xlm_alhd.al_next; p != hv_xlm_al_ring(xlm); p = p->al_next)
        if (p->al_pid == pid && p->al_fd == fd && overlaps(p, off, len))
            hit.push_back(p);
    char gid[HV_XLM_TOKENSZ];
    gid_text(h.gb(), gid);
    // Unlocking a range on which nothing is held counts as success and sends nothing.
    if (hit.empty()) {
        OV_DEBUG(2, "App unlock: gid: %s, fd: %d, off: %llu, len: %llu, no lock held", gid, fd,
                 (unsigned long long)off, (unsigned long long)len);
        return 0;
    }
    int result = 0;
    for (hv_xlm_al_t *al : hit) {
        OV_DEBUG(2, "App unlock: gid: %s, fd: %d, off: %llu, len: %llu, lock token: %s", gid, fd,
                 (unsigned long long)off, (unsigned long long)len, Tok(al->al_token).s);
        hv_xlmop_t op{};
        copy_token(op.xlmop_aunlkin.aunlkin_gid, gid);
        copy_token(op.xlmop_aunlkin.aunlkin_token, al->al_token);
        // The request's own range is sent, not the lock's, so the answer may leave pieces of the
        // lock outside it.
        op.xlmop_aunlkin.aunlkin_off = off;
        op.xlmop_aunlkin.aunlkin_len = len;
        const int rc = hv_host.HvXlmAppUnlock(hv_api_gctx, &op);
        if (rc != 0) {
            // The cloud still holds the lock: so does the file.
            OV_ERROR(rc, "app:unlock failed, error code: %d", rc);
            hv_xlm_lk_free(op.xlmop_lkout.xlmlk_locks);
            // Locks released earlier in this loop stay released, and those not reached yet stay
            // held with their records.
            return rc;
        }
        const int arc = hv_xlm_update_al_resp(xlm, fd, pid, off, len, &op.xlmop_lkout);
        if (arc != 0) {
            OV_ERROR(arc, "failed to update al resp: %d", arc);
            // A failure to record the leftover pieces does not stop the loop: the other locks are
            // still released and the error is returned at the end.
            result = arc;
        }
        // Removed even if the pieces could not be recorded, since the cloud has already accepted
        // the unlock of this token.
        al_remove(xlm, al);
    }
    return result;
}

}  // namespace

int hv_xlm_app_lock(const cfs_id_t *gid, int fd, int type, ov_u64 off, ov_u64 len, pid_t pid,
                    ov_u64 fsoseqno)
{
    if (type != HV_XLM_APP_SHARED && type != HV_XLM_APP_EXCL && type != HV_XLM_APP_UNLOCK)
        return EINVAL;
    Held h(gid, fsoseqno, nullptr);
    if (!h.ok())
        return EBADF;
    // Lock and unlock share this entry point. The unlock path keeps the buffer throughout, while
    // the lock path below lets it go for the cloud call.
    if (type == HV_XLM_APP_UNLOCK)
        return app_unlock(h, fd, off, len, pid);
    char gtext[HV_XLM_TOKENSZ];
    gid_text(h.gb(), gtext);
    OV_DEBUG(2, "App lock: gid: %s, fd: %d, off: %llu, len: %llu", gtext, fd,
             (unsigned long long)off, (unsigned long long)len);
    auto *al = static_cast<hv_xlm_al_t *>(ov_calloc(1, sizeof(hv_xlm_al_t)));
    if (!al) {
        OV_ERROR(ENOMEM, "cannot allocate space for hv_xlm_al_t");
        return ENOMEM;
    }
    al->al_fd = fd;
    al->al_pid = pid;
    // Shared locks are sent as grant 1, exclusive ones as 0.
    al->al_grant = type == HV_XLM_APP_SHARED ? 1 : 0;
    al->al_off = off;
    al->al_len = len;
    // No test against other byte-range locks is made here: the callback's answer decides. The
    // record goes in with an empty token until then.
    al_add(h.xlm(), al);

    hv_xlmop_t op{};
    copy_token(op.xlmop_alkin.alkin_gid, gtext);
    op.xlmop_alkin.alkin_grant = al->al_grant;
    op.xlmop_alkin.alkin_off = off;
    op.xlmop_alkin.alkin_len = len;
    hv_putgbpfb(h.lk());
    int rc = hv_host.HvXlmAppLock(hv_api_gctx, &op);
    retake(h.lk(), gid, fsoseqno);
    hv_xlm_t *xlm = h.xlm();
    // A reply without the new lock's token names no lock this file could
    // release later: it counts as a failure.
    if (rc == 0 && (op.xlmop_lkout.xlmlk_num < 1 || !op.xlmop_lkout.xlmlk_locks))
        rc = EIO;
    // Another path may have removed the record while the buffer was free, so it is filled in or
    // removed only if it is still linked.
    const bool kept = al_in_ring(xlm, al);
    if (rc == 0) {
        if (kept) {
            copy_token(al->al_token, op.xlmop_lkout.xlmlk_locks[0].xlmlk_token);
            OV_DEBUG(2, "App lock token: %s", Tok(al->al_token).s);
        }
    } else {
        OV_ERROR(rc, "app:lock failed, error code: %d", rc);
        if (kept)
            al_remove(xlm, al);
    }
    // Needed after success and failure alike. op starts zeroed, so the pointer is null if the
    // callback never set it.
    hv_xlm_lk_free(op.xlmop_lkout.xlmlk_locks);
    return rc;
}

// ---- a leaving client's locks ----------------------------------------------------------------

namespace {

// A record whose token is still empty is being taken by a request of the
// same process on another connection: that request owns it until its answer.
bool dropped_by(pid_t p, const char *token, const std::optional<pid_t> &pid)
{
    // Without a pid, locks of every process match, but the token test still applies.
    return token[0] != '\0' && (!pid || p == *pid);
}

void drop_locks(const cfs_id_t *gid, ov_u64 seqno, std::optional<pid_t> pid)
{
    Held h(gid, seqno, nullptr);
    if (!h.ok())
        return;
    // Releasing the file's last open locks waits, as the release of the
    // last one does, for a renewal the renewer picked the file for.
    for (;;) {
        hv_xlm_t *xlm = h.xlm();
        ov_u32 n = 0;
        for (hv_xlm_ol_t *p = xlm->xlm_olhd.ol_next; p != hv_xlm_ol_ring(xlm); p = p->ol_next)
            n += dropped_by(p->ol_pid, p->ol_token, pid);
        // Waiting is needed only when every open lock of the file is about to go. With 2 of 3
        // matching, the file keeps a lock and the work starts at once; with 3 of 3 and a mark set,
        // it waits and then counts again, as locks may have come or gone.
        if (n == 0 || n < xlm->xlm_olhd.olh_count || !(xlm->xlm_flags & kInProgress))
            break;
        hv_gfl_wait4cv(gid, h.lk(), seqno);
    }
    hv_xlm_t *xlm = h.xlm();
    char gtext[HV_XLM_TOKENSZ];
    gid_text(h.gb(), gtext);
    // App locks first: they are renewed only while the file has an open lock.
    for (hv_xlm_al_t *al = xlm->xlm_alhd.al_next, *next; al != hv_xlm_al_ring(xlm); al = next) {
        // al_remove frees the record, so its successor is read first.
        next = al->al_next;
        if (!dropped_by(al->al_pid, al->al_token, pid))
            continue;
        OV_DEBUG(2, "Dropping app lock: gid: %s, fd: %d, off: %llu, len: %llu, lock token: %s",
                 gtext, al->al_fd, (unsigned long long)al->al_off, (unsigned long long)al->al_len,
                 Tok(al->al_token).s);
        hv_xlmop_t op{};
        copy_token(op.xlmop_aunlkin.aunlkin_gid, gtext);
        copy_token(op.xlmop_aunlkin.aunlkin_token, al->al_token);
        op.xlmop_aunlkin.aunlkin_off = al->al_off;
        op.xlmop_aunlkin.aunlkin_len = al->al_len;
        // Unlike an ordinary unlock, a cloud error is only logged and the record goes anyway,
        // because its holder is leaving and would not retry.
        if (const int rc = hv_host.HvXlmAppUnlock(hv_api_gctx, &op))
            OV_ERROR(rc, "app:unlock failed, error code: %d", rc);
        // The whole lock was asked for: whatever the answer lists, no one is
        // left here to hold it.
        hv_xlm_lk_free(op.xlmop_lkout.xlmlk_locks);
        al_remove(xlm, al);
    }
    cfs_id_t g = h.gb()->gb_gid;
    for (hv_xlm_ol_t *ol = xlm->xlm_olhd.ol_next, *next; ol != hv_xlm_ol_ring(xlm); ol = next) {
        next = ol->ol_next;
        if (!dropped_by(ol->ol_pid, ol->ol_token, pid))
            continue;
        OV_DEBUG(2, "Dropping open lock: gid: %s, fd: %d, lock token: %s", gtext, ol->ol_fd,
                 Tok(ol->ol_token).s);
        if (const int rc = hv_host.HvXlmOpenUnlock(hv_api_gctx, &g, ol->ol_token))
            OV_ERROR(rc, "open:unlock failed, error code: %d", rc);
        if (xlm->xlm_olhd.olh_count == 1)
            OV_DEBUG(2, "Last open unlock, remove from renewer list");
        // Goes ahead even if the cloud refused the unlock. Removing the last record also takes the
        // file off the renewal list.
        ol_remove(xlm, ol);
    }
}

}  // namespace

void hv_xlm_drop_smb_locks(const cfs_id_t *gid, pid_t pid, ov_u64 fsoseqno)
{
    drop_locks(gid, fsoseqno, pid);
}

void hv_xlm_drop_win_locks(const cfs_id_t *gid, ov_u64 fsoseqno)
{
    drop_locks(gid, fsoseqno, std::nullopt);
}

// ---- the renewer
// ---------------------------------------------------------------------------------

namespace {

bool need2renew(const hv_xlm_t *xlm, time_t now)
{
    // A file is due when it expires less than one step from now, or has expired already. Expiry at
    // now + HV_XLM_RENEW_STEP - 1 is due, expiry at exactly now + HV_XLM_RENEW_STEP is not.
    return xlm->xlm_etime.tv_sec < now + HV_XLM_RENEW_STEP;
}

// The end of a picked file's renewal (buffer held): the hold goes, the mark
// clears and the waiters wake.
void finish(hv_gbuf_t *gb, const cfs_id_t *gid, ov_u64 seq)
{
    gb->gb_holdcnt--;
    // Uses the id noted when the file was picked, the same one under which the map reference was
    // taken.
    hv_dec_gmap_refcnt(gid, seq, __FILE_NAME__, __LINE__);
    gb->gb_xlm->xlm_flags &= ~HV_XLM_RENEWING;
    wake(gb);
}

}  // namespace

// One round of renewal: copy the listed ids, pick and mark the files that are due, then extend the
// cloud files in one call and the local ones one by one. Returns false only when the pool is
// stopping. Failed allocations return true, so the next period tries again.
bool hv_xlm_renew_pass(void) NO_THREAD_SAFETY_ANALYSIS
{
    hv_xlmhd_t *hd = &hv_gctx->hvt_xlmhd;
    cfs_id_t *cloud = nullptr, *local = nullptr;
    ov_u32 n = 0;
    {
        // Only the gids are copied here: the buffers are taken after the
        // list lock is let go, as the open-lock paths take it under a buffer.
        ov::LockGuard g(&hd->xlmh_lock);
        n = hd->xlmh_count;
        if (n == 0)
            return true;
        // Both arrays have room for the full count, as all files might turn out to be of one kind.
        cloud = static_cast<cfs_id_t *>(ov_calloc(n, sizeof(cfs_id_t)));
        if (!cloud) {
            OV_ERROR(ENOMEM,
                     "Cannot allocate memory for generating cloud gid list for XLM renewal");
            return true;
        }
        local = static_cast<cfs_id_t *>(ov_calloc(n, sizeof(cfs_id_t)));
        if (!local) {
            OV_ERROR(ENOMEM,
                     "Cannot allocate memory for generating local gid list for XLM renewal");
            ov_free_safe(cloud);
            return true;
        }
        ov_u32 i = 0;
        for (hv_xlm_t *x = hd->xlm_next; x != hv_xlm_list_head() && i < n; x = x->xlm_next)
            local[i++] = x->xlm_gb->gb_gid;
        n = i;
    }
    const ov_u64 seq = hv_gctx->hvt_seqno.load();
    const time_t now = now_ts().tv_sec;
    // The listed gids sit in `local`; the picks are written to the front of
    // each array, never past the entry being read.
    ov_u32 nc = 0, nl = 0;
    for (ov_u32 i = 0; i < n; i++) {
        // Copied out because local[] is being overwritten. With A in the cloud, B not due and C
        // local, cloud[0] becomes A and local[0] becomes C while i is 2.
        const cfs_id_t gid = local[i];
        hv_gbpfb_lock_t lk{};
        // A record may have left the list, and its buffer gone, since the copy.
        if (!hv_getgbpfb_bygid(&lk, &gid, seq, 0, 0, __FILE_NAME__, __LINE__))
            continue;
        hv_gbuf_t *gb = lk.gbp_gb;
        hv_xlm_t *xlm = gb->gb_xlm;
        if (!listed(xlm)) {
            // released meanwhile
        } else if (xlm->xlm_flags & kInProgress) {
            OV_DEBUG(2, "XLM in progress, skip renewal on this gid: %s", Text(&gb->gb_gid).s);
        } else if (need2renew(xlm, now)) {
            // The hold and the map reference are taken before the buffer is let go and last until
            // finish(), so the file can be taken again after the callback.
            gb->gb_holdcnt++;
            hv_inc_gmap_refcnt(&gb->gb_gid, seq, __FILE_NAME__, __LINE__);
            if (gb->gb_state == HV_GB_UPDATED || gb->gb_state == HV_GB_DCFS) {
                OV_DEBUG(2, "XLM Renewer - Cloud file: %s", Text(&gb->gb_gid).s);
                cloud[nc++] = gb->gb_gid;
            } else {
                OV_DEBUG(2, "XLM Renewer - Local file: %s", Text(&gb->gb_gid).s);
                local[nl++] = gb->gb_gid;
            }
            // From here until finish() the release of the last open lock waits, so each picked
            // file must reach finish() exactly once.
            xlm->xlm_flags |= HV_XLM_RENEWING;
        }
        hv_putgbpfb(&lk);
    }
    if (nc > 0) {
        // No buffer is held during this call, so requests on the picked files can go on. The
        // single result stands for the whole batch.
        const int rc = hv_host.HvXlmExtend(hv_api_gctx, cloud, (int)nc);
        if (rc != 0)
            OV_ERROR(rc, "Failed to renew XLM locks");
    }
    for (ov_u32 i = 0; i < nc; i++) {
        hv_gbpfb_lock_t lk{};
        retake(&lk, &cloud[i], seq);
        // Moved on whatever the answer: a failed file is tried again in
        // about a minute.
        lk.gbp_gb->gb_xlm->xlm_etime.tv_sec += HV_XLM_RENEW_STEP;
        finish(lk.gbp_gb, &cloud[i], seq);
        hv_putgbpfb(&lk);
    }
    ov_free_safe(cloud);
    // A failed allocation does not end the pass: the files already marked must still go through
    // the loop to be finished.
    char *path = static_cast<char *>(ov_malloc(HV_GB_PATHSZ));
    for (ov_u32 i = 0; i < nl; i++) {
        hv_gbpfb_lock_t lk{};
        // Retaking the buffer fills in the path here. It is emptied first so that the previous
        // file's path is never used for this one, and a path still empty afterwards is treated as
        // an error.
        lk.gbp_pfp = path;
        if (path)
            path[0] = '\0';
        retake(&lk, &local[i], seq);
        hv_gbuf_t *gb = lk.gbp_gb;
        hv_xlm_t *xlm = gb->gb_xlm;
        // Only a mark of another party makes the file wait for the next
        // pass; the renewer's own mark is set on every file it picked.
        if (gb->gb_state == HV_GB_UPDATED || gb->gb_state == HV_GB_DCFS ||
            (gb->gb_flags & kGbToCloud) || (xlm->xlm_flags & HV_XLM_BUSY)) {
            // The expiry is left as it was, so the file is still due at the next pass, which sorts
            // it again by its state at that time.
            OV_DEBUG(2,
                     "The gid: %s is in transition to cloud, or has been converted to cloud, or is "
                     "in use, skip it now",
                     Text(&gb->gb_gid).s);
        } else if (!path || path[0] == '\0') {
            OV_ERROR(path ? ENAMETOOLONG : ENOMEM, "XLM local lock renewal err: %s", gb->gb_path);
            xlm->xlm_etime.tv_sec += HV_XLM_RENEW_STEP;
        } else {
            // Unlike the cloud extension, this runs with the file's buffer held.
            const int rc = hv_host.HvXlmLocalLock(hv_api_gctx, path, HV_XLM_LOCAL_TTL);
            if (rc != 0)
                OV_ERROR(rc, "XLM local lock renewal err: %s", path);
            xlm->xlm_etime.tv_sec += HV_XLM_RENEW_STEP;
        }
        // Runs for skipped, failed and renewed files alike, and before the buffer is let go, which
        // guards the flags and the hold count.
        finish(gb, &local[i], seq);
        hv_putgbpfb(&lk);
    }
    ov_free_safe(path);
    ov_free_safe(local);
    // Asked only after all picked files are finished, so a stop never leaves a mark or a hold
    // behind.
    return !hv_gfl_detail::stopping(hv_xlm_renew_tpool);
}

void hv_xlm_renewer(void * /*args*/, void * /*stats*/, void * /*tppriv*/)
{
    ov_tpool_t *tp = hv_xlm_renew_tpool;
    for (;;) {
        ov_tpool_lock(tp);
        for (;;) {
            // The wait comes before the first pass as well. The pool lock is held around it and
            // the flag test, and released before the pass.
            hv_gfl_detail::period_wait(tp);
            const ov_u32 flags = ov_tpool_flags_locked(tp);
            // Stopping is tested before pausing, so a paused renewer can still be ended.
            if (flags & hv_gfl_detail::kStopping) {
                ov_tpool_unlock(tp);
                return;
            }
            if (!(flags & OV_TP_PAUSED))
                break;
            OV_INFO("XLM renewer paused.");
        }
        ov_tpool_unlock(tp);
        if (!hv_xlm_renew_pass())
            return;
    }
}

// ---- for the callbacks' implementations
// -----------------------------------------------------------

hv_xlm_locks_t *hv_xlm_lk_alloc(int num)
{
    // A num of zero or less still yields one zeroed entry, so null means only that memory ran out.
    // The array is released with hv_xlm_lk_free, which hv_xlm_update_al_resp and hv_xlm_app_lock
    // do for the replies they receive.
    auto *l = static_cast<hv_xlm_locks_t *>(
        ov_calloc(num > 0 ? (ov_size)num : 1, sizeof(hv_xlm_locks_t)));
    if (!l)
        OV_ERROR(ENOMEM, "cannot allocate space for hv_xlm_locks_t");
    return l;
}

// idx must lie below the number of entries allocated. The strings are copied into the entry, so lk
// need not outlive the call.
void hv_xlm_save_lock_resp(hv_xlm_locks_t *xlm_locks, int idx, hv_xlm_locks_t lk)
{
    hv_xlm_locks_t &e = xlm_locks[idx];
    copy_token(e.xlmlk_clntid, lk.xlmlk_clntid);
    copy_token(e.xlmlk_gid, lk.xlmlk_gid);
    copy_token(e.xlmlk_token, lk.xlmlk_token);
    e.xlmlk_type = lk.xlmlk_type;
    e.xlmlk_amode = lk.xlmlk_amode;
    e.xlmlk_shmode = lk.xlmlk_shmode;
    e.xlmlk_grant = lk.xlmlk_grant;
    e.xlmlk_off = lk.xlmlk_off;
    e.xlmlk_len = lk.xlmlk_len;
}

void hv_xlm_lk_free(hv_xlm_locks_t *xlm_locks) { ov_free_safe(xlm_locks); }

// Points into the caller's array, not to a copy, so it is valid only as long as that array. The
// renewal pass frees its list of cloud ids before it turns to the local files.
cfs_id_t *hv_xlm_get_gid_by_idx(cfs_id_t *idlist, int idx) { return &idlist[idx]; }
