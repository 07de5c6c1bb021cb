// The reflect passes that the start-up replay's reflect driver calls: pass 0
// files a rebuilt user-log transaction in the reflect set under the folder
// ids its record names as parents; pass 1 brings local state up to date with
// one selected transaction.
//
// Stand-in until the reflect phase is built, which replaces
// hv_reflect_standin.cc: pass 0 files as the real one will, so the driver's
// selection is the real one, but pass 1 reflects nothing. Both note their
// calls, which the replay's tests read.
#pragma once

#include <vector>

#include "hv_hash.h"
#include "hv_txn.h"
#include "ov_types.h"

// Files `txnp` under its parent folder id, and a rename also under its
// destination parent when that differs; a later transaction replaces an
// earlier one under the same key. 0.
int hv_logreplay_reflect_pass0(hv_txn_t *txnp, hs_ctx_t *hctx);
// Reflects one selected transaction; `prevhvgen` is the user log's store
// generation, `yjid` its youngest txid + 1. 0 or an errno.
int hv_logreplay_reflect_pass1(hv_txn_t *txnp, hs_ctx_t *hctx, ov_u64 prevhvgen, ov_u64 yjid);

// One call the stand-in passes saw.
struct hv_reflect_call {
    int rc_pass;
    hv_txn_t *rc_txnp;
    ov_u64 rc_txid, rc_otxid;
    ov_off rc_off;
    ov_u64 rc_prevhvgen, rc_yjid;  // pass 1 only
};
// The calls since the last clear, in order.
const std::vector<hv_reflect_call> &hv_logreplay_reflect_calls(void);
void hv_logreplay_reflect_calls_clear(void);
