// A running account of the free space of the file system that holds the
// cache's data files.
//
// Downloads reserve room before they write and give back what they did not
// use, without asking the file system each time. When a reservation does not
// fit, the account is brought back in line with the file system's figures
// (reconciled) once and the reservation is tried again.
//
// Invariants (under DcfsMutex): DcfsDiskFree is the last reconciled free
// figure less the reservations plus the releases since, never below 0;
// DcfsReservedDbg and DcfsReleasedDbg count from the last reconciliation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "hverr/hverr.h"
#include "hvsys/hvsys.h"

namespace diskinfo {

class DcfsDiskInfo {
public:
    DcfsDiskInfo(std::string mnt, uint64_t sectSize)
        : DcfsSectSize(sectSize), DcfsMnt(std::move(mnt))
    {}
    DcfsDiskInfo(const DcfsDiskInfo &) = delete;
    DcfsDiskInfo &operator=(const DcfsDiskInfo &) = delete;

    // Takes `space` bytes when fewer than that are short of the free count
    // (the reservation must be strictly smaller). Otherwise, when asked to,
    // reconciles once and tries again; ENOSPC when it still does not fit.
    hverr::error Reserve(uint64_t space, bool reconcile);
    // Gives back `space` bytes.
    void Release(uint64_t space);
    // Gives back a reservation of `reserved` bytes and takes the `actual`
    // bytes used instead. A use above what is free leaves the free count at 0.
    void CorrectReserve(uint64_t reserved, uint64_t actual);
    // Resets the figures to the file system's own; `lockHeld` when the
    // caller holds DcfsMutex. A failed query changes nothing.
    hverr::error Reconcile(bool lockHeld);

    // Every field below is read and written only under DcfsMutex.
    uint64_t DcfsSectSize = 0;     // the file system's block size in bytes
    uint64_t DcfsDiskSize = 0;     // total bytes at the last reconciliation
    uint64_t DcfsDiskFree = 0;     // bytes free by the account
    uint64_t DcfsReservedDbg = 0;  // reserved since the last reconciliation
    uint64_t DcfsReleasedDbg = 0;  // released since then (modulo 2^64)
    std::string DcfsMnt;           // a path on the file system
    int64_t DcfsReconciled = 0;    // reconciliations so far
    std::mutex DcfsMutex;

private:
    hverr::error reconcileLocked();
};

// The one account of the process, or null when there is no accounting. Set
// once at start-up, before any task looks at it; every user checks it first.
extern std::shared_ptr<DcfsDiskInfo> G_diskinfo;

// The file-system query behind Reconcile: hvsys::HvStatfs unless a test
// installs another. Block counts are taken in units of f_frsize (f_bsize
// where the system leaves f_frsize 0), as the system reports them.
using StatfsFunc = std::function<hverr::error(const std::string &path, hvsys::HvStatfs_t &out)>;

// Installs `fn` until the guard is destroyed, which puts the previous one
// back. Meant for tests; install before the tasks that reconcile start.
class ScopedStatfs {
public:
    explicit ScopedStatfs(StatfsFunc fn);
    ~ScopedStatfs();
    ScopedStatfs(const ScopedStatfs &) = delete;
    ScopedStatfs &operator=(const ScopedStatfs &) = delete;

private:
    StatfsFunc prev_;
};

}  // namespace diskinfo
