// The user log's first txid of this generation, and the count of
// transactions the cloud log's DONE-release for pending-change purges
// (hv_clog_done, hv_logrt.h) has taken.
#pragma once

#include <atomic>

#include "ov_types.h"

// Transactions hv_clog_done has taken since the start of the process.
extern std::atomic<ov_u64> hv_clog_done_count;

// hdr_itxid of the open user log; without one, the value set here (0 unless
// a caller sets it), the id below which every txid is of an older generation.
ov_u64 hv_ulog_first_txid(void);
extern std::atomic<ov_u64> hv_ulog_first_txid_nolog;
