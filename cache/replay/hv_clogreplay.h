// The cloud-log replay pass: after both journals started, CLTXNQ holds the
// replayed transactions in log order. The pass finishes the bookkeeping of
// those whose push completed before the stop (their release from the cloud
// log, their change records freed) and leaves the rest to the cloud-log
// worker, or, in recovery mode, pushes them itself.
//
// hv_clog_classify_txn and hv_logreplay_take with its claim are declared with
// the log runtime (hv_logrt.h), whose worker uses them too.
#pragma once

#include "hv_logrt.h"
#include "hv_txn.h"

// Works CLTXNQ from its head; with bit 0 of `recovery` pushes what is left.
// 0, or EINVAL when a recovery push must be retried (the work is put back).
int hv_clog_process_replay(int recovery);
// A transaction whose push completed before the last push, taken off its
// queue: releases it, or leaves it for its parent folder's refresh.
void hv_logreplay_done_pending(hv_txn_t *txnp);
void hv_logreplay_done_pending_ufcd(hv_txn_t *txnp);
void hv_logreplay_done_pending_dfdd(hv_txn_t *txnp);
void hv_logreplay_done_pending_dfdd_lns(hv_txn_t *txnp);
void hv_logreplay_done_pending_rfrd(hv_txn_t *txnp);
