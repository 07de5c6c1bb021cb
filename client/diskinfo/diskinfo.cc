/*
 * Keeps a running count of free bytes that reservations lower and releases raise, and asks the
 * file system only to reset it. Reserve calls reconcileLocked when a request does not fit, and
 * Reconcile offers the same reset to other callers. The query goes through statfs_fn, whose own
 * mutex is taken inside DcfsMutex, not the other way round.
 */
#include "diskinfo/diskinfo.h"

#include <cerrno>
#include <utility>

#include "hvassert/hvassert.h"
#include "hvlog/hvlog.h"

namespace diskinfo {

std::shared_ptr<DcfsDiskInfo> G_diskinfo;

namespace {

std::mutex statfs_mu;  // guards statfs_fn
StatfsFunc statfs_fn;  // empty: hvsys::HvStatfs

hverr::error query(const std::string &path, hvsys::HvStatfs_t &out)
{
    StatfsFunc fn;
    {
        // Copying under the lock and calling after it keeps a slow query from blocking
        // ScopedStatfs, and the copy outlives a guard that ends meanwhile.
        std::lock_guard lk(statfs_mu);
        fn = statfs_fn;
    }
    return fn ? fn(path, out) : hvsys::HvStatfs(path, out);
}

uint64_t block_size(const hvsys::HvStatfs_t &st)
{
    return st.f_frsize != 0 ? (uint64_t)st.f_frsize : (uint64_t)st.f_bsize;
}

}  // namespace

ScopedStatfs::ScopedStatfs(StatfsFunc fn)
{
    std::lock_guard lk(statfs_mu);
    prev_ = std::exchange(statfs_fn, std::move(fn));
}

ScopedStatfs::~ScopedStatfs()
{
    std::lock_guard lk(statfs_mu);
    statfs_fn = std::move(prev_);
}

hverr::error DcfsDiskInfo::Reserve(uint64_t space, bool reconcile)
{
    std::lock_guard lk(DcfsMutex);
    hvlog::LogDebug(2, "Reserving %d bytes out of %d", space, DcfsDiskFree);
    bool reconciled = false;
    for (;;) {
        // With 100 bytes free, 99 fit and 100 do not; the test also keeps the subtraction from
        // wrapping.
        if (space < DcfsDiskFree) {
            DcfsDiskFree -= space;
            DcfsReservedDbg += space;
            return {};
        }
        if (reconciled || !reconcile)
            return hverr::error::WithErrno(hverr::Kind::Sys, ENOSPC, hverr::ErrnoText(ENOSPC));
        // "ta:DcfsDiskInfo_Reserve:1a": a fault-injection point that injects nothing.
        hvlog::LogInfo("Reconciling DcfsDiskInfo due to reservation failure for %d bytes.", space);
        (void)reconcileLocked();  // a failed query leaves the old figures for the retry
        // Set even after a failed query, or the loop would never end.
        reconciled = true;
    }
}

void DcfsDiskInfo::Release(uint64_t space)
{
    std::lock_guard lk(DcfsMutex);
    DcfsDiskFree += space;
    DcfsReleasedDbg += space;
}

void DcfsDiskInfo::CorrectReserve(uint64_t reserved, uint64_t actual)
{
    std::lock_guard lk(DcfsMutex);
    DcfsDiskFree += reserved;
    hvassert::HVGO_DEBUG_ASSERT("da:DcfsDiskInfo_CorrectReserve:0", DcfsDiskFree >= actual);
    // An unsigned count cannot go below 0: more used than free means none free.
    DcfsDiskFree = DcfsDiskFree >= actual ? DcfsDiskFree - actual : 0;
    // With 10 reserved and 30 used the difference wraps to 2^64 - 20, which lowers the total by
    // 20.
    DcfsReleasedDbg += reserved - actual;
}

hverr::error DcfsDiskInfo::Reconcile(bool lockHeld)
{
    // DcfsMutex is not recursive, so a caller already holding it must pass true.
    if (lockHeld)
        return reconcileLocked();
    std::lock_guard lk(DcfsMutex);
    return reconcileLocked();
}

hverr::error DcfsDiskInfo::reconcileLocked()
{
    hvsys::HvStatfs_t st{};
    if (hverr::error err = query(DcfsMnt, st))
        return err;
    hvassert::HVGO_DEBUG_ASSERT("da:DcfsDiskInfo_Reconcile:0", DcfsSectSize == block_size(st));
    const uint64_t old_size = DcfsDiskSize, old_free = DcfsDiskFree;
    // Both counts are scaled by the size given at construction, not the one just reported, so the
    // two must agree.
    DcfsDiskSize = (uint64_t)st.f_blocks * DcfsSectSize;
    DcfsDiskFree = (uint64_t)st.f_bavail * DcfsSectSize;
    DcfsReconciled++;
    hvlog::LogInfo("Reconciled DcfsDiskInfo Size: %d => %d, Free: %d => %d Count: %d Total "
                   "Reserved: %d, Total Released: %d",
                   old_size, DcfsDiskSize, old_free, DcfsDiskFree, DcfsReconciled, DcfsReservedDbg,
                   DcfsReleasedDbg);
    DcfsReservedDbg = 0;
    DcfsReleasedDbg = 0;
    return {};
}

}  // namespace diskinfo
