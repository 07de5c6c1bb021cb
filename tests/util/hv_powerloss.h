// A power cut for crash tests, made through the support layer's fault seam.
//
// Installed as the fault callback, the recorder keeps, per descriptor, the
// bytes that every write through the seam overwrote, until an fdatasync or
// fsync of that descriptor that began after the write completed returns 0:
// from then on the write is on disk. At the cut (the Nth write or sync seen,
// or a call of cut()), it waits for the writes already running, then takes
// back each write not yet covered by a sync, youngest first: the write is
// dropped, or kept up to a random whole-sector prefix, by a seeded random
// choice. Every write and sync after the cut fails with EIO, so nothing more
// reaches the files; with an exit status given, the process ends right after
// the cut (_exit), as a machine that lost its power does, and calls of other
// threads that finish after the cut never return to their callers.
//
// A disk may write the sectors of unsynced writes in any order; dropping
// whole youngest suffixes is one of the states it can leave, enough to find
// a writer that counts a record durable before its sync returned.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "ov_fault.h"
#include "ov_types.h"

namespace hvtest {

class PowerLoss {
public:
    // `sector`: the unit in which an unsynced write survives.
    explicit PowerLoss(std::uint64_t seed, ov_size sector = 4096);
    ~PowerLoss();
    PowerLoss(const PowerLoss &) = delete;
    PowerLoss &operator=(const PowerLoss &) = delete;

    // Installs the recorder as the fault callback (replacing any other) and
    // clears it again.
    void install();
    void uninstall();

    // Cuts the power at the Nth write or sync seen from now on (1: the next
    // one, which never runs); 0 disarms. With `exit_status` >= 0 the process
    // then ends with it.
    void cut_at(std::uint64_t nth, int exit_status = -1);
    // Cuts the power now (or ends the process, as cut_at says). While another
    // thread is cutting, waits for that cut, which then stands.
    void cut(int exit_status = -1);

    bool is_cut();
    // Writes taken back at the cut, and of them those kept in part.
    std::uint64_t dropped();
    std::uint64_t partial();
    // Writes not yet covered by a sync.
    std::size_t unsynced();

private:
    struct Write {
        std::uint64_t seq;  // in the order the writes began
        int fd;
        ov_off off;
        std::vector<ov_u8> old;  // the bytes it overwrites (zeros beyond the old end)
        bool done = false;
        std::uint64_t done_seq = 0;  // the completion count when it completed
    };

    static int callback(const ov_fault_call_t *call, void *arg);
    int before(const ov_fault_call_t *call);
    void after(const ov_fault_call_t *call);
    void cut_locked(std::unique_lock<std::mutex> &lk);
    void hang_if_cut(std::unique_lock<std::mutex> &lk);

    std::mutex mu_;
    std::condition_variable cv_;
    std::mt19937_64 rng_;
    ov_size sector_;
    std::uint64_t nth_ = 0, seen_ = 0, seq_ = 0, completions_ = 0;
    int exit_status_ = -1;
    bool cut_ = false;           // no write or sync runs any more
    bool cut_done_ = false;      // the unsynced writes are taken back
    std::vector<Write> writes_;  // not yet covered, in begin order
    // The calls between their two visits (the seam passes the same call
    // object to both): a write's seq, a sync's completion count at its start.
    std::map<const ov_fault_call_t *, std::uint64_t> running_writes_, running_syncs_;
    std::uint64_t dropped_ = 0, partial_ = 0;
};

}  // namespace hvtest
