// What the cloud file lock and the SMB local locks share inside this library.
#pragma once

#include "hv_gfl.h"

struct hv_gbuf;
struct hv_gbpfb_lock;

namespace hv_gfl_detail {

// Characters of a lock token that a log line may show.
inline constexpr int kTokenPrefix = 8;

// What takes the GFL into use.
inline constexpr int kTakeFlock = 0;
inline constexpr int kTakeBrl = 1;
inline constexpr int kTakeLease = 2;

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

}  // namespace hv_gfl_detail
