// The reconcile of the start-up replay: once every attached cloud-log
// transaction has its change records back in their folders, each record is
// squared with what is already known of its object (an earlier record of the
// same object, ids the cloud handed out, a push that completed before the
// stop). A transaction whose push completed before the youngest push gets
// that push's result again in its light form: in-memory state only (ids,
// states, caching types, links to the transaction, group-map entries of
// re-identified files, the folders' cloud-done ids). The youngest push is
// left to the full push-done.
//
// Start-up thread only; each step holds one folder at a time, except the
// pair locks of the light forms that touch both folders of a file.
#pragma once

#include "hv_replay.h"
#include "hv_txn.h"

// tx_flags read here: HV_TXN_PUSHDONE (a PUSHDONE of the range covers it;
// tx_priv holds it), HV_TXN_COMPLETED (nothing more to push: reduced, when
// also HV_TXN_INREPLAY without HV_TXN_PUSHDONE), HV_TXN_INREPLAY (older than
// the youngest pushed transaction), all in hv_logrt.h.

// hv_logreplay_mimo_pass4 squares one attached transaction's change records
// with its push state, by record type (the attach marks it
// HV_TXN_RECONCILED); hv_logreplay_mimo_pass5 takes its change records off
// their folders' lists and marks them HV_MIMO_REPLAY_DROPPED (a create-folder
// move-in in the local namespace stays) and answers 0. Both are declared with
// the attach in hv_replay.h.

void hv_logreplay_reconcile_ufmimo(hv_jrctx_t *rctxp, hv_txn_t *txnp);
void hv_logreplay_reconcile_dufmimo(hv_jrctx_t *rctxp, hv_txn_t *txnp);
void hv_logreplay_reconcile_cdmimo(hv_jrctx_t *rctxp, hv_txn_t *txnp);
void hv_logreplay_reconcile_dfmimo(hv_jrctx_t *rctxp, hv_txn_t *txnp);
void hv_logreplay_reconcile_ddmimo(hv_jrctx_t *rctxp, hv_txn_t *txnp);
void hv_logreplay_reconcile_rfmimo(hv_jrctx_t *rctxp, hv_txn_t *txnp);
void hv_logreplay_reconcile_rdmimo(hv_jrctx_t *rctxp, hv_txn_t *txnp);

// The light forms of a completed push, by the push's record type; the
// PUSHDONE transaction hangs in txnp->tx_priv.
void hv_logreplay_uf_pdlite(hv_jrctx_t *rctxp, hv_txn_t *txnp);
void hv_logreplay_duf_pdlite(hv_jrctx_t *rctxp, hv_txn_t *txnp);
void hv_logreplay_uf_cns2lns_pdlite(hv_jrctx_t *rctxp, hv_txn_t *txnp);
void hv_logreplay_duf_cns2lns_pdlite(hv_jrctx_t *rctxp, hv_txn_t *txnp);
void hv_logreplay_df_pdlite(hv_jrctx_t *rctxp, hv_txn_t *txnp);
void hv_logreplay_df_lns_pdlite(hv_txn_t *txnp);
void hv_logreplay_rf_pdlite(hv_jrctx_t *rctxp, hv_txn_t *txnp);
