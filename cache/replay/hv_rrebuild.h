// The change-record rebuild of the start-up replay: pending changes live only
// in memory, so the move-in and move-out records of every unreleased
// cloud-log operation are made again from its log record and put back on
// their folders. A record whose folder is not cached, or is a pass-through
// folder (local-only and orphaned, or deleted into the purgatory without a
// delete transaction), is parked (HV_MIMO_UNLINKED); the attach phase keeps
// it until the folder's id is known and hands it to pass 2 or 3.
#pragma once

#include "hv_mimo.h"
#include "hv_replay.h"
#include "hv_txn.h"

// tx_flags of an operation whose records stay in the local namespace: a
// create-folder of a local-namespace folder, whose first record may stand
// for later ones, or a delete of one.
#define HV_TXN_LNS 0x80000u

// Rebuilds the change records of one user transaction (current record
// version) and attaches them; 0 or an errno (ENOMEM after diagnostic 0, or
// the failed data-location registration, which also makes the engine
// read-only).
int hv_logreplay_mimo_pass1(hv_txn_t *txnp);
// A parked record, already unlinked from its temporary folder and carrying
// its folder's real id in m_pfid, goes into that folder's lists in
// transaction order; pass 2 when a push-done record names the folder's new
// id, pass 3 for the records still parked at the end of the attach.
void hv_logreplay_mimo_pass2(hv_mimo_t *mimo);
void hv_logreplay_mimo_pass3(hv_mimo_t *mimo);
void hv_logreplay_insert_mimo(hv_mimo_t *mimo);

// Diagnostic codes and their WARNING line.
#define HV_LOGREPLAY_DIAG_NOMEM 0
#define HV_LOGREPLAY_DIAG_NOPARENT 1
#define HV_LOGREPLAY_DIAG_NOSTAT 2
extern const char *const hv_logreplay_diag[3];
void hv_logreplay_diag_print(int diag_code, const hv_txn_t *txnp);
