// The cloud-log replay pass: after both journals started, CLTXNQ holds the
// replayed transactions in log order. The pass finishes the bookkeeping of
// those whose push completed before the stop (their release from the cloud
// log, their change records freed) and leaves the rest to the cloud-log
// worker, or, in recovery mode, pushes them itself.
//
// The cloud-log worker reaches the classification, the take and the release
// of a claimed transaction through the journal's table hv_replay_ops
// (hv_replay_ops.h); the claim's layout is the log runtime's (hv_logrt.h).
#pragma once

#include "hv_logrt.h"
#include "hv_txn.h"

// The classification of a cloud-log transaction (0 release, 1 done pending,
// 2 finished, 3 to be pushed).
int hv_clog_classify_txn(hv_txn_t *txnp);
// Takes the head of `q` (CLTXNQ, or the cloud-log worker's batch) off it
// with its class in *cls, and for classes 0 and 2 fills `c`. With
// `finished_only` a head of class 2 or 3 stays where it is. Null: empty.
hv_txn_t *hv_logreplay_take(hv_txnq_t *q, bool finished_only, int *cls, hv_logreplay_claim_t *c);
// The claim's part, under CLTXNQ's lock with `t` just off its queue.
void hv_logreplay_claim(hv_txn_t *txnp, hv_logreplay_claim_t *c);
// Frees the claimed records and releases `t` when it is the claim's to.
void hv_logreplay_release_claimed(hv_txn_t *txnp, hv_logreplay_claim_t *c);

// Works CLTXNQ from its head; with bit 0 of `recovery` pushes what is left.
// 0, or EINVAL when a recovery push must be retried (the work is put back).
int hv_clog_process_replay(int recovery);
// A transaction whose push completed before the last push, taken off its
// queue: releases it, or leaves it for its parent folder's refresh.
void hv_logreplay_done_pending(hv_txn_t *txnp);
void hv_logreplay_done_pending_ufcd(hv_txn_t *txnp);
// A rename out of the local namespace pushed as an upload before the stop:
// drops the record the replay made again as its move-out's predecessor, as
// the push's pre-push did.
void hv_logreplay_drop_lns_origin(hv_txn_t *txnp);
void hv_logreplay_done_pending_dfdd(hv_txn_t *txnp);
void hv_logreplay_done_pending_dfdd_lns(hv_txn_t *txnp);
void hv_logreplay_done_pending_rfrd(hv_txn_t *txnp);
