// The start-up's completion of the last pushed cloud-log transaction: its
// PUSHDONE record reached the journal but the engine stopped before the
// push's local effects (new ids, data moves, change records, staleness)
// were all applied. The attach pass calls hv_logreplay_pushdone once for
// that transaction; each completion may run again at every start until the
// journal marks the PUSHDONE processed, so every step accepts work that an
// earlier run already did.
//
// The transaction comes as the attach pass leaves it: tx_priv is the
// PUSHDONE transaction (its tx_logdata the hv_log_phdr_t record), tx_logdata
// the operation's own record, tx_mvin / tx_mvout its change records. Every
// completion returns 0 or an errno (4094 for a delta upload whose parent
// could not be renumbered) with HV_TXN_PDFAILED set on failure.
#pragma once

#include "hv_logrt.h"

struct hv_fbid;

int hv_logreplay_pushdone(hv_txn_t *txnp);

// Whole-file upload (1) and the cloud-to-local completions of a rename
// carried out as an upload, full-file store and block store forms.
int hv_logreplay_uf_pushdone(hv_txn_t *txnp);
int hv_logreplay_uf_cns2lns_pushdone(hv_txn_t *txnp);
int hv_logreplay_duf_cns2lns_pushdone(hv_txn_t *txnp);

// Diff upload (10), vain upload (11), vain diff upload (12).
int hv_logreplay_duf_pushdone(hv_txn_t *txnp);
int hv_logreplay_ufv_pushdone(hv_txn_t *txnp);
int hv_logreplay_dufv_pushdone(hv_txn_t *txnp);

// Folder creation (2). The disposition, 1 to 8, from the snapshots of the
// folder under its local id and under the cloud's id (either null when not
// cached).
int hv_logreplay_cd_pushdone(hv_txn_t *txnp);
int hv_logreplay_cd_pushdone_disp(struct hv_fbid *ofbid, struct hv_fbid *nfbid);

// File delete (3), its cloud-to-local form, folder delete (4).
int hv_logreplay_df_pushdone(hv_txn_t *txnp);
int hv_logreplay_df_lns_pushdone(hv_txn_t *txnp);
int hv_logreplay_dd_pushdone(hv_txn_t *txnp);

// File rename (5), folder rename (6), and the drops of a rename's records:
// the record leaves its folder (`fb` locked by the caller, or null to take
// the record's folder here) and is marked dropped by the replay.
int hv_logreplay_rf_pushdone(hv_txn_t *txnp);
int hv_logreplay_rd_pushdone(hv_txn_t *txnp);
void hv_logreplay_rename_drop_mvout(hv_txn_t *txnp, hv_fbuf_t *fb);
void hv_logreplay_rename_drop_mvin(hv_txn_t *txnp, hv_fbuf_t *fb);
