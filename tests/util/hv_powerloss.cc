/*
 * Records what each write is about to overwrite and, at the cut, puts back all or part of what no
 * sync has covered. The fault callback visits a call twice: before() saves the old bytes or notes
 * when a sync began, and after() completes a write or lets a successful sync retire older ones.
 * One mutex guards all of this state, and one condition variable serves both the cut, which waits
 * for running writes, and the threads waiting for the cut.
 */
#include "hv_powerloss.h"

#include <unistd.h>

#include <algorithm>

namespace hvtest {

PowerLoss::PowerLoss(std::uint64_t seed, ov_size sector) : rng_(seed), sector_(sector) {}

PowerLoss::~PowerLoss() { uninstall(); }

void PowerLoss::install() { ov_fault_set_callback(&PowerLoss::callback, this); }

void PowerLoss::uninstall() { ov_fault_set_callback(nullptr, nullptr); }

void PowerLoss::cut_at(std::uint64_t nth, int exit_status)
{
    std::lock_guard<std::mutex> g(mu_);
    // The count is relative to calls already seen: with seen_ at 7, nth 2 cuts at call 9. Zero
    // never matches, as seen_ is raised before it is compared.
    nth_ = nth == 0 ? 0 : seen_ + nth;
    exit_status_ = exit_status;
}

void PowerLoss::cut(int exit_status)
{
    std::unique_lock<std::mutex> lk(mu_);
    if (!cut_) {
        exit_status_ = exit_status;
        cut_locked(lk);
        return;
    }
    // Another thread is cutting: its outcome (and its exit) stands.
    cv_.wait(lk, [&] { return cut_done_; });
    hang_if_cut(lk);
}

bool PowerLoss::is_cut()
{
    std::lock_guard<std::mutex> g(mu_);
    return cut_done_;
}

std::uint64_t PowerLoss::dropped()
{
    std::lock_guard<std::mutex> g(mu_);
    return dropped_;
}

std::uint64_t PowerLoss::partial()
{
    std::lock_guard<std::mutex> g(mu_);
    return partial_;
}

std::size_t PowerLoss::unsynced()
{
    std::lock_guard<std::mutex> g(mu_);
    return writes_.size();
}

int PowerLoss::callback(const ov_fault_call_t *call, void *arg)
{
    if (call->kind != OV_FAULT_WRITE && call->kind != OV_FAULT_SYNC)
        return 0;
    auto *self = static_cast<PowerLoss *>(arg);
    if (!call->after)
        return self->before(call);
    self->after(call);
    return 0;
}

// A call that comes after a cut meant to end the process waits for the end:
// its caller must not see a result the disk no longer holds.
void PowerLoss::hang_if_cut(std::unique_lock<std::mutex> &lk)
{
    if (cut_ && exit_status_ >= 0)
        cv_.wait(lk, [] { return false; });
}

int PowerLoss::before(const ov_fault_call_t *call)
{
    std::unique_lock<std::mutex> lk(mu_);
    hang_if_cut(lk);
    if (cut_)
        return EIO;
    // The call that triggers the cut is not yet in running_writes_; otherwise cut_locked would
    // wait for itself.
    if (++seen_ == nth_) {
        cut_locked(lk);
        return EIO;
    }
    if (call->kind == OV_FAULT_SYNC) {
        running_syncs_[call] = completions_;
        return 0;
    }
    Write w;
    w.seq = seq_++;
    w.fd = call->fd;
    w.off = call->off >= 0 ? (ov_off)call->off : (ov_off)lseek(call->fd, 0, SEEK_CUR);
    w.old.assign(call->len, 0);
    // Read past the seam: the recorder's own reads are no calls of the writer.
    ssize_t r = pread(call->fd, w.old.data(), w.old.size(), w.off);
    (void)r;
    running_writes_[call] = w.seq;
    writes_.push_back(std::move(w));
    return 0;
}

void PowerLoss::after(const ov_fault_call_t *call)
{
    std::unique_lock<std::mutex> lk(mu_);
    if (call->kind == OV_FAULT_WRITE) {
        auto it = running_writes_.find(call);
        if (it == running_writes_.end())
            return;
        std::uint64_t seq = it->second;
        running_writes_.erase(it);
        auto w = std::find_if(writes_.begin(), writes_.end(),
                              [&](const Write &x) { return x.seq == seq; });
        if (w != writes_.end()) {
            if (call->result <= 0) {
                writes_.erase(w);
            } else {
                // After a short write only the bytes really written need taking back.
                w->old.resize(std::min(w->old.size(), (size_t)call->result));
                w->done = true;
                w->done_seq = ++completions_;
            }
        }
        // Wakes a cut waiting for running_writes_ to empty; this must come before the hang below,
        // or that cut would miss it.
        cv_.notify_all();
        hang_if_cut(lk);
        return;
    }
    auto it = running_syncs_.find(call);
    if (it == running_syncs_.end())
        return;
    std::uint64_t started = it->second;
    running_syncs_.erase(it);
    hang_if_cut(lk);
    if (cut_ || call->result != 0)
        return;
    // Only writes completed before the sync began are covered: if A completes as 1, the sync
    // starts at 1 and B completes as 2, A goes and B stays.
    std::erase_if(writes_, [&](const Write &w) {
        return w.fd == call->fd && w.done && w.done_seq <= started;
    });
}

void PowerLoss::cut_locked(std::unique_lock<std::mutex> &lk)
{
    // Set before the wait, which releases the lock: new writes are then refused and
    // running_writes_ can only shrink.
    cut_ = true;
    cv_.wait(lk, [&] { return running_writes_.empty(); });
    // Where writes overlap, the oldest one's saved bytes must go back last, since younger ones
    // saved data that was itself unsynced.
    for (auto w = writes_.rbegin(); w != writes_.rend(); ++w) {
        ov_size n = (w->old.size() + sector_ - 1) / sector_;
        // Sectors count from the start of the write: 10000 bytes at 4096 give n = 3, and keep = 1
        // restores the 5904 bytes from 4096 on.
        ov_size keep = (ov_size)(rng_() % (n + 1));
        if (keep == n)
            continue;
        if (keep == 0)
            dropped_++;
        else
            partial_++;
        ov_size from = keep * sector_;
        ssize_t r = pwrite(w->fd, w->old.data() + from, w->old.size() - from, w->off + from);
        (void)r;
    }
    writes_.clear();
    if (exit_status_ >= 0)
        _exit(exit_status_);
    cut_done_ = true;
    cv_.notify_all();
}

}  // namespace hvtest
