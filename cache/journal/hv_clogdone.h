// Stands in for two services of the log runtime until it is built: the
// cloud log's release of transactions whose pending changes are all gone
// (hv_clog_done) and the user log's first txid of this generation.
#pragma once

#include <atomic>

#include "ov_types.h"

struct hv_txnq;

// Empties the queue: frees each transaction's deferred-free MIMOs and, for a
// transaction that sits in a journal, releases it there (which writes the DONE
// record). The stand-in writes no DONE of its own and does not flush the user
// log first.
void hv_clog_done(struct hv_txnq *q);
// Transactions hv_clog_done has taken since the start of the process.
extern std::atomic<ov_u64> hv_clog_done_count;

// hdr_itxid of the open user log; without one, the value set here (0 unless
// a caller sets it), the id below which every txid is of an older generation.
ov_u64 hv_ulog_first_txid(void);
extern std::atomic<ov_u64> hv_ulog_first_txid_nolog;
