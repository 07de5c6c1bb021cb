// What the cloud file lock and the SMB local locks share inside this library.
#pragma once

#include "hv_gbuf.h"
#include "hv_gfl.h"
#include "ov_tpool.h"

struct hv_gbuf;
struct hv_gbpfb_lock;

namespace hv_gfl_detail {

// Characters of a lock token that a log line may show.
inline constexpr int kTokenPrefix = 8;

// What takes the GFL into use.
inline constexpr int kTakeFlock = 0;
inline constexpr int kTakeBrl = 1;
inline constexpr int kTakeLease = 2;

// A renewer's pause between passes, and the pool flags that end it.
inline constexpr int kRenewPeriodSecs = 15;
inline constexpr ov_u32 kStopping = OV_TP_ABORT | OV_TP_STOP | OV_TP_DRAIN;

// One wait of a renewer under its pool's lock: until the period has passed
// on the client's clock, or a wake-up.
void period_wait(ov_tpool_t *tp) REQUIRES(tp);
bool stopping(ov_tpool_t *tp);

// Wall-clock time on the client's clock.
ov_timespec now_ts();
const char *token_prefix(const char *token, char out[kTokenPrefix + 1]);
// The engine-wide list, the caller holding the GFL's buffer; each does
// nothing when the GFL is already (or not) listed.
void list_append(hv_gfl_t *gfl);
void list_remove(hv_gfl_t *gfl);
void build_request(struct hv_gbuf *gb, hv_gflop_t *op);
// Takes the buffer again after a request or a wait; it must be there.
void retake(struct hv_gbpfb_lock *lk, const cfs_id_t *gid, ov_u64 seqno);
// Clears the in-flight bit and wakes the buffer's waiters (buffer held).
void end_request(struct hv_gbuf *gb);
// The common last step of a local lock: the buffer is held through lk and
// stays held on return; 0 or the error of the cloud request.
int take_into_use(struct hv_gbpfb_lock *lk, const cfs_id_t *gid, ov_u64 seqno, int kind,
                  cfs_id_t *drive_id);

// The buffer of a lock operation: the caller's lookup, or one of its own
// released when the operation ends.
class Held {
public:
    Held(const cfs_id_t *gid, ov_u64 seqno, hv_gbpfb_lock_t *caller) : caller_(caller)
    {
        if (caller_) {
            lk_ = caller_;
            ok_ = true;
        } else {
            lk_ = &own_;
            ok_ = hv_getgbpfb_bygid(&own_, gid, seqno, 0, 0, __FILE_NAME__, __LINE__) != nullptr;
        }
    }
    ~Held()
    {
        if (ok_ && !caller_)
            hv_putgbpfb(&own_);
    }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

    bool ok() const { return ok_; }
    hv_gbpfb_lock_t *lk() { return lk_; }
    hv_gbuf_t *gb() { return lk_->gbp_gb; }
    hv_gfl_t *gfl() { return lk_->gbp_gb->gb_gfl; }
    hv_xlm_t *xlm() { return lk_->gbp_gb->gb_xlm; }

private:
    hv_gbpfb_lock_t *caller_;
    hv_gbpfb_lock_t own_{};
    hv_gbpfb_lock_t *lk_;
    bool ok_;
};

}  // namespace hv_gfl_detail
