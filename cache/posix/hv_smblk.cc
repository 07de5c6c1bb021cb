// The SMB clients' local locks: share-mode opens, byte ranges and leases,
// kept in the ring of the file's GFL; their conflicts, when a file needs its
// GFL in use, lease breaks, the drops of a closing connection, and the
// operation counters. Locks and rules: see hv_gfl.h.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "hv_apictx.h"
#include "hv_ctx.h"
#include "hv_gbuf.h"
#include "hv_gfl.h"
#include "hv_gfl_int.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

using namespace hv_gfl_detail;

// The fields are plain integers, so they are reached through std::atomic_ref here: buffers are
// locked one by one, and threads working on different files count at the same time.
hv_smb_lockstat_t hv_smblock_stat_global = {};

namespace {

// Execute access counts as reading and append as writing when it is checked against a share mode.
constexpr ov_u32 kReadBits = HV_SMB_ACC_READ | HV_SMB_ACC_EXEC;
constexpr ov_u32 kWriteBits = HV_SMB_ACC_WRITE | HV_SMB_ACC_APPEND;
constexpr ov_u64 kMaxEnd = ~0ULL;

// A separate atomic step, so a counter may be raised whichever file's buffer the thread holds.
void count(ov_u64 &c) { std::atomic_ref<ov_u64>(c).fetch_add(1); }

// The end of [off, off + len), saturated: an SMB length "to the end of the
// file" would otherwise wrap below the start.
ov_u64 range_end(ov_u64 off, ov_u64 len) { return len > kMaxEnd - off ? kMaxEnd : off + len; }

bool is_brl(const hv_smblk_t *lk)
{
    return lk->lk_type == HV_SMBLK_BRL_SHARED || lk->lk_type == HV_SMBLK_BRL_EXCL;
}

// An open that denies others reading or writing, which is what makes the file need its GFL in use.
// Sharing READ alone is protected; sharing READ and WRITE but not DELETE is not.
bool is_protected(const hv_smblk_t *lk)
{
    return lk->lk_type == HV_SMBLK_SHMODE &&
           (lk->lk_shmode & (HV_SMB_SHARE_READ | HV_SMB_SHARE_WRITE)) !=
               (HV_SMB_SHARE_READ | HV_SMB_SHARE_WRITE);
}

// Returns a zeroed record that is not in a ring yet. The owner is the uid of the calling thread's
// context, or 0 without one.
hv_smblk_t *new_lock(ov_u32 type, pid_t pid, int fd)
{
    auto *lk = static_cast<hv_smblk_t *>(ov_calloc(1, sizeof(hv_smblk_t)));
    if (!lk) {
        OV_ERROR(ENOMEM, "Cannot allocate memory for smb lock");
        return nullptr;
    }
    lk->lk_type = type;
    lk->lk_pid = pid;
    lk->lk_fd = fd;
    lk->lk_owner = hv_api_gctx ? hv_api_gctx->ctx_vfs.vfsct_uid : 0;
    return lk;
}

// Inserts at the tail, just before the ring head. The type must be set by then, because it selects
// the counter that remove_lock will later take down again.
void add_lock(hv_gfl_t *gfl, hv_smblk_t *lk)
{
    hv_smblk_t *head = hv_smblk_ring(gfl);
    lk->lk_next = head;
    lk->lk_prev = head->lk_prev;
    head->lk_prev->lk_next = lk;
    head->lk_prev = lk;
    gfl->gfl_lkhd.lk_count++;
    switch (lk->lk_type) {
    case HV_SMBLK_LEASE: gfl->gfl_leasecnt++; break;
    case HV_SMBLK_SHMODE: gfl->gfl_flockcnt++; break;
    default: gfl->gfl_brlcnt++; break;
    }
}

// Unlinks and frees lk; a lease's removal also forgets its holder.
void remove_lock(hv_gfl_t *gfl, hv_smblk_t *lk)
{
    // Frees the record, so a loop that removes while walking must fetch lk_next beforehand. The
    // operation statistics are left to the callers.
    lk->lk_prev->lk_next = lk->lk_next;
    lk->lk_next->lk_prev = lk->lk_prev;
    gfl->gfl_lkhd.lk_count--;
    switch (lk->lk_type) {
    case HV_SMBLK_LEASE:
        gfl->gfl_leasecnt--;
        // A pid of -1 is how hv_gfl_lease_cnflct sees that no lease is held.
        gfl->gfl_pid = -1;
        gfl->gfl_fd = -1;
        break;
    case HV_SMBLK_SHMODE: gfl->gfl_flockcnt--; break;
    default: gfl->gfl_brlcnt--; break;
    }
    ov_free_safe(lk);
}

// Whether lk is still in the ring: while the buffer was released for a
// cloud request another thread may have dropped it.
bool in_ring(hv_gfl_t *gfl, const hv_smblk_t *lk)
{
    // Compares addresses and never reads through lk, so it may be called with a pointer whose
    // record was freed meanwhile.
    for (hv_smblk_t *p = gfl->gfl_lkhd.lk_next; p != hv_smblk_ring(gfl); p = p->lk_next)
        if (p == lk)
            return true;
    return false;
}

// Counted by walking the ring, because gfl_flockcnt also includes opens that deny nothing and so
// cannot tell whether the GFL is still needed.
ov_u32 protected_count(hv_gfl_t *gfl)
{
    ov_u32 n = 0;
    for (hv_smblk_t *p = gfl->gfl_lkhd.lk_next; p != hv_smblk_ring(gfl); p = p->lk_next)
        n += is_protected(p);
    return n;
}

// The last local lock that needed the GFL ended: in use becomes held. A GFL
// in another state is left alone: only a listed GFL may be held.
void to_held(hv_gfl_t *gfl, const ov_timespec *stamp)
{
    if (gfl->gfl_state != HV_GFL_INUSE)
        return;
    // Without a stamp gfl_ultime keeps its value.
    if (stamp)
        gfl->gfl_ultime = *stamp;
    gfl->gfl_state = HV_GFL_PREFETCHED;
}

int check_flock_conflict(hv_gfl_t *gfl, ov_u32 accmode, ov_u32 shmode)
{
    if (gfl->gfl_flockcnt == 0)
        return 0;
    for (hv_smblk_t *p = gfl->gfl_lkhd.lk_next; p != hv_smblk_ring(gfl); p = p->lk_next) {
        // A softly released open no longer stands in the way of new opens. Its record stays in the
        // ring, though, and is_protected still counts it.
        if (p->lk_type != HV_SMBLK_SHMODE || (p->lk_flags & HV_SMBLK_SOFTREL))
            continue;
        if (int rc = hv_check_lock_conflict(p->lk_amode, p->lk_shmode, accmode, shmode))
            return rc;
    }
    return 0;
}

// Ranges are half open, and two overlapping ones conflict unless both are shared. With [0, 100)
// held shared, an exclusive request for offset 50, length 10 gets EACCES, while one starting at
// 100 only touches the range and passes. Owners are not compared, so a process can conflict with
// its own lock.
int brl_cnflct(hv_gfl_t *gfl, ov_u32 type, ov_u64 off, ov_u64 len)
{
    const ov_u64 end = range_end(off, len);
    for (hv_smblk_t *p = gfl->gfl_lkhd.lk_next; p != hv_smblk_ring(gfl); p = p->lk_next) {
        if (!is_brl(p))
            continue;
        const ov_u64 pend = range_end(p->lk_off, p->lk_len);
        if (pend > off && end > p->lk_off &&
            (type == HV_SMBLK_BRL_EXCL || p->lk_type == HV_SMBLK_BRL_EXCL))
            return EACCES;
    }
    return 0;
}

// A shared range belongs to the process, whichever descriptor took it; an exclusive one to the
// process and the descriptor together.
bool owns_brl(const hv_smblk_t *p, pid_t pid, int fd)
{
    return (p->lk_type == HV_SMBLK_BRL_SHARED && p->lk_pid == pid) ||
           (p->lk_type == HV_SMBLK_BRL_EXCL && p->lk_pid == pid && p->lk_fd == fd);
}

// Releases [o, o + l) from the owner's byte-range records.
void free_smbbrl(hv_gfl_t *gfl, pid_t pid, int fd, ov_u64 o, ov_u64 l)
{
    // Each record of the owner is deleted, left alone, split or shortened, depending on how [o,
    // oe) lies to it. One unlock may touch several records.
    const ov_u64 oe = range_end(o, l);
    for (hv_smblk_t *p = gfl->gfl_lkhd.lk_next, *next; p != hv_smblk_ring(gfl); p = next) {
        // Fetched first, because remove_lock frees p.
        next = p->lk_next;
        if (!owns_brl(p, pid, fd))
            continue;
        const ov_u64 s = p->lk_off, e = range_end(p->lk_off, p->lk_len);
        OV_DEBUG(2, "BRL Unlock off: %llu len: %llu. Lock off: %llu len: %llu",
                 (unsigned long long)o, (unsigned long long)l, (unsigned long long)s,
                 (unsigned long long)p->lk_len);
        if (o <= s && e <= oe) {
            OV_DEBUG(2, "Deleting the locked range");
            remove_lock(gfl, p);
        } else if (o >= e || s >= oe) {
            // Ranges that merely touch land here too, which is also what happens to the second
            // half of a split when the walk reaches it.
            OV_DEBUG(2, "Lock range does not overlap with the unlock range");
        } else if (s < o && oe < e) {
            // The unlocked part lies strictly inside. Unlocking [40, 60) of [0, 100) leaves p with
            // offset 0, length 40 and a second record with offset 60, length 40.
            hv_smblk_t *second = new_lock(p->lk_type, p->lk_pid, p->lk_fd);
            if (!second)
                OV_FATAL(ENOMEM, "Cannot split the byte-range lock");
            // new_lock filled in the uid of the unlocking thread; the second half must keep the
            // owner of the lock it came from.
            second->lk_owner = p->lk_owner;
            second->lk_off = oe;
            second->lk_len = e - oe;
            p->lk_len = o - s;
            add_lock(gfl, second);
            // A split counts as one more lock, so the lock and unlock counters need not balance.
            count(hv_smblock_stat_global.brl_lk_count);
            // Visited later in the walk, the new record lies past the range.
            OV_DEBUG(2,
                     "Partial unlock resulting in a lock split. First lock off: %llu len: %llu "
                     "Second lock off: %llu len: %llu",
                     (unsigned long long)p->lk_off, (unsigned long long)p->lk_len,
                     (unsigned long long)second->lk_off, (unsigned long long)second->lk_len);
            if (next == hv_smblk_ring(gfl))
                next = second;
        } else if (s >= o) {
            // The start is unlocked: [50, 100) minus [0, 60) becomes offset 60, length 40.
            p->lk_off = oe;
            p->lk_len = e - oe;
            OV_DEBUG(2, "Partial unlock at the start New off: %llu, len: %llu",
                     (unsigned long long)p->lk_off, (unsigned long long)p->lk_len);
        } else {
            // The end is unlocked: [0, 50) minus [30, 100) keeps offset 0 with length 30.
            p->lk_len = o - s;
            OV_DEBUG(2, "Partial unlock at the end. New off: %llu, len: %llu",
                     (unsigned long long)p->lk_off, (unsigned long long)p->lk_len);
        }
    }
    // Raised once for each unlock request, however many records it changed, and even when it
    // changed none.
    count(hv_smblock_stat_global.brl_ulk_count);
}

}  // namespace

// ---- share modes ------------------------------------------------------------------------

int hv_check_lock_conflict(ov_u32 cur_amode, ov_u32 cur_shmode, ov_u32 accmode, ov_u32 shmode)
{
    // The check runs both ways: the first three tests hold the new access against the sharing of
    // the existing open, the last three the existing access against the sharing the new open
    // offers. For example, a write request against an open that shares only READ fails the first
    // test. The order decides only which reason is logged.
    const char *why = nullptr;
    if ((accmode & kWriteBits) && !(cur_shmode & HV_SMB_SHARE_WRITE))
        why = "Requested access is write, but the current sharing mode does not allow";
    else if ((accmode & kReadBits) && !(cur_shmode & HV_SMB_SHARE_READ))
        why = "Requested access is read, but the current sharing mode does not allow";
    else if ((accmode & HV_SMB_ACC_DELETE) && !(cur_shmode & HV_SMB_SHARE_DELETE))
        why = "Requested access is delete, but the current sharing mode does not allow";
    else if ((cur_amode & kWriteBits) && !(shmode & HV_SMB_SHARE_WRITE))
        why = "Requested sharing mode doesnt allow write, but there are writers already";
    else if ((cur_amode & kReadBits) && !(shmode & HV_SMB_SHARE_READ))
        why = "Requested sharing mode doesnt allow read, but there are readers already";
    else if ((cur_amode & HV_SMB_ACC_DELETE) && !(shmode & HV_SMB_SHARE_DELETE))
        why = "Requested sharing doesnt allow delete access, but currently there are opens with "
              "delete access mode";
    if (!why)
        return 0;
    OV_ERROR(EACCES, "%s", why);
    return EACCES;
}

// Records a share-mode open if it agrees with the opens already there. Only an open that denies
// reading or writing goes on to take the GFL into use; others are done once the record is in the
// ring.
int hv_gfl_flock(const cfs_id_t *gid, int fd, ov_u32 accmode, ov_u32 shmode, pid_t pid,
                 ov_u64 fsoseqno, struct hv_gbpfb_lock *lgbpfblkp, cfs_id_t *drive_id)
{
    Held h(gid, fsoseqno, lgbpfblkp);
    if (!h.ok())
        return EBADF;
    if (int rc = check_flock_conflict(h.gfl(), accmode, shmode))
        return rc;
    hv_smblk_t *lk = new_lock(HV_SMBLK_SHMODE, pid, fd);
    if (!lk)
        return ENOMEM;
    lk->lk_amode = accmode;
    lk->lk_shmode = shmode;
    // Added before the GFL is taken into use: the buffer can be released during that call, and
    // other threads must already see this open when they check for conflicts.
    add_lock(h.gfl(), lk);
    count(hv_smblock_stat_global.flock_lk_count);
    if (!is_protected(lk))
        return 0;
    count(hv_smblock_stat_global.flock_protected);
    const int rc = take_into_use(h.lk(), gid, fsoseqno, kTakeFlock, drive_id);
    // Undoes the open, unless another thread dropped the record in the meantime and thereby freed
    // it.
    if (rc != 0 && in_ring(h.gfl(), lk)) {
        remove_lock(h.gfl(), lk);
        count(hv_smblock_stat_global.flock_ulk_count);
    }
    return rc;
}

int hv_gfl_funlock(const cfs_id_t *gid, int fd, pid_t pid, ov_u64 seqno, bool soft,
                   struct hv_gbpfb_lock *lgbpfblkp)
{
    Held h(gid, seqno, lgbpfblkp);
    if (!h.ok())
        return EBADF;
    hv_gfl_t *gfl = h.gfl();
    hv_smblk_t *lk = nullptr;
    for (hv_smblk_t *p = gfl->gfl_lkhd.lk_next; p != hv_smblk_ring(gfl) && !lk; p = p->lk_next)
        if (p->lk_type == HV_SMBLK_SHMODE && p->lk_pid == pid && p->lk_fd == fd)
            lk = p;
    // The POSIX layer releases only what it took; a release without a
    // record changes nothing.
    if (!lk)
        return 0;
    // The record stays and only stops counting in conflict checks. A later release that is not
    // soft, or a drop, removes it.
    if (soft) {
        lk->lk_flags |= HV_SMBLK_SOFTREL;
        return 0;
    }
    // Tested while lk is still in the ring, so a protected count of 1 means lk itself is the last
    // one. Byte ranges and leases need the GFL too and keep it in use.
    if (is_protected(lk) && protected_count(gfl) == 1 && gfl->gfl_brlcnt == 0 &&
        gfl->gfl_leasecnt == 0) {
        const ov_timespec now = now_ts();
        to_held(gfl, &now);
    }
    remove_lock(gfl, lk);
    count(hv_smblock_stat_global.flock_ulk_count);
    return 0;
}

// ---- byte ranges ---------------------------------------------------------------------------

int hv_gfl_brl(const cfs_id_t *gid, int fd, int type, ov_u64 off, ov_u64 len, pid_t pid,
               ov_u64 fsoseqno, cfs_id_t *drive_id)
{
    // Takes or releases a byte range. Unlike a share-mode open, a granted range takes the GFL into
    // use whatever its kind.
    if (type != HV_SMBLK_BRL_SHARED && type != HV_SMBLK_BRL_EXCL && type != HV_SMBLK_BRL_UNLOCK)
        return EINVAL;
    Held h(gid, fsoseqno, nullptr);
    if (!h.ok())
        return EBADF;
    hv_gfl_t *gfl = h.gfl();
    const ov_timespec now = now_ts();
    // Cleared for each request; an unlock that ends the last need for the GFL sets it again to the
    // time read above.
    gfl->gfl_ultime = ov_timespec{};
    OV_DEBUG(2, "BRL fd %d type %d off %llu len %llu", fd, type, (unsigned long long)off,
             (unsigned long long)len);
    // Can be counted before the unlock, because free_smbbrl removes byte-range records only.
    const ov_u32 nprot = protected_count(gfl);
    if (type == HV_SMBLK_BRL_UNLOCK) {
        // Stays false when the caller owns no range here, so a stray unlock on a file without
        // ranges does not change the GFL's state.
        bool first_inside = false;
        for (hv_smblk_t *p = gfl->gfl_lkhd.lk_next; p != hv_smblk_ring(gfl); p = p->lk_next) {
            if (!owns_brl(p, pid, fd))
                continue;
            // Looking at the first owned record is enough: the test below also wants the range
            // count to be 0, and then all the owner's records were covered.
            first_inside =
                off <= p->lk_off && range_end(p->lk_off, p->lk_len) <= range_end(off, len);
            OV_DEBUG(2, "BRL Unlock off: %llu len: %llu. Lock off: %llu len: %llu",
                     (unsigned long long)off, (unsigned long long)len,
                     (unsigned long long)p->lk_off, (unsigned long long)p->lk_len);
            break;
        }
        free_smbbrl(gfl, pid, fd, off, len);
        if (gfl->gfl_brlcnt == 0 && first_inside && nprot == 0 && gfl->gfl_leasecnt == 0)
            to_held(gfl, &now);
        return 0;
    }
    if (brl_cnflct(gfl, (ov_u32)type, off, len)) {
        OV_ERROR(EACCES, "Cannot grant the BRL type: %d off: %llu len: %llu", type,
                 (unsigned long long)off, (unsigned long long)len);
        return EACCES;
    }
    hv_smblk_t *lk = new_lock((ov_u32)type, pid, fd);
    if (!lk)
        return ENOMEM;
    lk->lk_off = off;
    lk->lk_len = len;
    add_lock(gfl, lk);
    count(hv_smblock_stat_global.brl_lk_count);
    const int rc = take_into_use(h.lk(), gid, fsoseqno, kTakeBrl, drive_id);
    // Only the record just added goes: the owner's earlier locks of the same
    // range are held still. The buffer was released meanwhile, so it may be
    // gone already.
    if (rc != 0 && in_ring(h.gfl(), lk))
        remove_lock(h.gfl(), lk);
    return rc;
}

// ---- leases ------------------------------------------------------------------------------------

int hv_gfl_lease(const cfs_id_t *gid, int fd, int /*lease*/, pid_t pid, ov_u64 fsoseqno)
{
    // The lease argument is ignored; there is one kind of lease.
    Held h(gid, fsoseqno, nullptr);
    if (!h.ok())
        return EBADF;
    hv_gbuf_t *gb = h.gb();
    hv_gfl_t *gfl = h.gfl();
    OV_DEBUG(2, "Oplock requested on path: %s", gb->gb_path);
    // Readers and writers are added up, so a single open may get the lease, while one reader plus
    // one writer makes 2 and is refused.
    if (gb->gb_smbreaders + gb->gb_smbwriters >= 2) {
        OV_DEBUG(2, "Oplock denied for %s", gb->gb_path);
        return EACCES;
    }
    gfl->gfl_ultime = ov_timespec{};
    hv_smblk_t *lk = new_lock(HV_SMBLK_LEASE, pid, fd);
    if (!lk)
        return ENOMEM;
    add_lock(gfl, lk);
    count(hv_smblock_stat_global.lease_count);
    // Names the holder, to whom hv_gfl_send_oplock_break addresses its signal.
    gfl->gfl_pid = pid;
    gfl->gfl_fd = fd;
    // A copy, because the buffer may be released during take_into_use and a pointer into it should
    // not be relied on then.
    const cfs_id_t own_gid = gb->gb_gid;
    const int rc = take_into_use(h.lk(), &own_gid, fsoseqno, kTakeLease, nullptr);
    // remove_lock also clears gfl_pid and gfl_fd, so a failed request leaves no holder behind.
    if (rc != 0 && in_ring(h.gfl(), lk)) {
        remove_lock(h.gfl(), lk);
        count(hv_smblock_stat_global.unlease_count);
    }
    return rc;
}

int hv_gfl_unlease(const cfs_id_t *gid, int fd, int /*lease*/, pid_t pid, ov_u64 fsoseqno)
{
    Held h(gid, fsoseqno, nullptr);
    if (!h.ok())
        return EBADF;
    OV_DEBUG(2, "Release oplock on path %s", h.gb()->gb_path);
    // The flag is read again after each wait, and the GFL is looked up only when the loop is over,
    // so the search below works on the current state.
    while (h.gfl()->gfl_flags & HV_GFL_INFLIGHT)
        hv_gfl_wait4cv(gid, h.lk(), fsoseqno);
    hv_gfl_t *gfl = h.gfl();
    hv_smblk_t *lk = nullptr;
    for (hv_smblk_t *p = gfl->gfl_lkhd.lk_next; p != hv_smblk_ring(gfl) && !lk; p = p->lk_next)
        if (p->lk_type == HV_SMBLK_LEASE && p->lk_pid == pid && p->lk_fd == fd)
            lk = p;
    // Only the holder's own release counts.
    if (!lk)
        return 0;
    // A lease count of 1 is lk itself, which is removed just below.
    if (gfl->gfl_leasecnt == 1 && gfl->gfl_brlcnt == 0 && protected_count(gfl) == 0) {
        const ov_timespec now = now_ts();
        to_held(gfl, &now);
    }
    remove_lock(gfl, lk);
    count(hv_smblock_stat_global.unlease_count);
    return 0;
}

// Zero means that nothing has to be broken: the file has no GFL, no lease is held, or the open
// carries HV_O_PREF. Otherwise the result is the number of SMB opens, so one open by the holder
// already gives 1.
ov_u32 hv_gfl_lease_cnflct(struct hv_gbuf *gb, int oflags)
{
    const hv_gfl_t *gfl = gb->gb_gfl;
    if (!gfl || (oflags & HV_O_PREF) || gfl->gfl_pid == -1)
        return 0;
    return gb->gb_smbreaders + gb->gb_smbwriters;
}

// Needs a lease to be held, since the target process is read from the GFL without a check. The
// descriptor travels as the signal's value and tells the process which file is meant. Returning 0
// means the signal was queued, not that the lease was given up.
int hv_gfl_send_oplock_break(struct hv_gbuf *gb)
{
    const hv_gfl_t *gfl = gb->gb_gfl;
    OV_DEBUG(1, "Sending oplock break signal to smbd process %jd and fd %d", (intmax_t)gfl->gfl_pid,
             gfl->gfl_fd);
    union sigval v;
    v.sival_int = gfl->gfl_fd;
    if (sigqueue(gfl->gfl_pid, HV_GFL_OPLOCK_BREAK_SIGNO, v) != 0) {
        const int err = errno;
        OV_ERROR(err, "Failed to send oplock break signal to smbd process %jd and fd %d",
                 (intmax_t)gfl->gfl_pid, gfl->gfl_fd);
        return err;
    }
    return 0;
}

// ---- drops
// ---------------------------------------------------------------------------------------

void hv_drop_win_locks(const cfs_id_t *gid, ov_u64 fsoseqno)
{
    // Drops the locks of all processes on the file, of whatever kind. The drop functions do not
    // raise the unlock counters.
    Held h(gid, fsoseqno, nullptr);
    if (!h.ok())
        return;
    OV_ASSERT(h.gb()->gb_path[0] != '\0');
    hv_gfl_t *gfl = h.gfl();
    while (gfl->gfl_lkhd.lk_next != hv_smblk_ring(gfl))
        remove_lock(gfl, gfl->gfl_lkhd.lk_next);
    // Without a stamp: the renewer counts the idle time from gfl_ctime.
    to_held(gfl, nullptr);
}

void hv_drop_smb_locks(const cfs_id_t *gid, pid_t pid, ov_u64 fsoseqno)
{
    Held h(gid, fsoseqno, nullptr);
    if (!h.ok())
        return;
    hv_gfl_t *gfl = h.gfl();
    // Removes whatever the process holds here, on any of its descriptors. The locks of other
    // processes stay, so the GFL becomes held only if none of those needs it.
    for (hv_smblk_t *p = gfl->gfl_lkhd.lk_next, *next; p != hv_smblk_ring(gfl); p = next) {
        next = p->lk_next;
        if (p->lk_pid == pid)
            remove_lock(gfl, p);
    }
    if (gfl->gfl_brlcnt == 0 && protected_count(gfl) == 0 && gfl->gfl_leasecnt == 0)
        to_held(gfl, nullptr);
}

void hv_drop_win_brl_locks(struct hv_gbuf *gb, ov_u64 /*fsoseqno*/, pid_t pid, int fd)
{
    // Works on the buffer passed in instead of looking it up, so the caller must already hold it
    // and it must have a GFL. Shared ranges too are matched by descriptor here, unlike in
    // owns_brl, and the state of the GFL is left as it is.
    hv_gfl_t *gfl = gb->gb_gfl;
    for (hv_smblk_t *p = gfl->gfl_lkhd.lk_next, *next; p != hv_smblk_ring(gfl); p = next) {
        next = p->lk_next;
        if (is_brl(p) && p->lk_pid == pid && p->lk_fd == fd)
            remove_lock(gfl, p);
    }
}

// ---- counters
// -------------------------------------------------------------------------------------

namespace {

// Reading and resetting both run over this list, so a new counter must be added here to be
// reported and cleared.
constexpr ov_u64 hv_smb_lockstat_t::*kCounters[] = {
    &hv_smb_lockstat_t::brl_lk_count,    &hv_smb_lockstat_t::brl_ulk_count,
    &hv_smb_lockstat_t::flock_lk_count,  &hv_smb_lockstat_t::flock_ulk_count,
    &hv_smb_lockstat_t::flock_protected, &hv_smb_lockstat_t::lease_count,
    &hv_smb_lockstat_t::unlease_count};

}  // namespace

void hv_getsmblockstats(hv_smb_lockstat_t *stats)
{
    // Each counter is read atomically but on its own, so the set is not a picture of one single
    // moment.
    for (auto m : kCounters)
        stats->*m = std::atomic_ref<ov_u64>(hv_smblock_stat_global.*m).load();
}

void hv_api_getsmblockstats(struct hv_api_ctx *apictx, hv_smb_lockstat_t *stats)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    hv_getsmblockstats(stats);
}

void hv_api_rstsmblockstats(struct hv_api_ctx *apictx)
{
    hv_xfer_ctx(apictx, HV_CTX_API);
    // Operations running meanwhile may count before or after the store to their counter, so the
    // counters need not restart from the same instant.
    for (auto m : kCounters)
        std::atomic_ref<ov_u64>(hv_smblock_stat_global.*m).store(0);
}
