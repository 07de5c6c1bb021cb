// Upgrading an old record's payload, in memory, to the current version of its
// type (hv_uclog.h has every layout). The replay rebuilds transactions from
// records that older engines wrote; once translated, everything after it
// handles current layouts only. The journal file is never rewritten.
//
// A translation lengthens the payload (every current type header is larger
// than the old ones) and so may need more sectors when the record is written
// again: tx_nsect grows to the count the writer will lay it in, repeated type
// headers included, and a replay context given along has its jrc_wsz and
// jrc_wbufsz raised by one sector size for each sector added.
//
// Runs on the start-up replay's thread, on transactions nobody else sees yet.
#pragma once

#include "hv_jreplay.h"
#include "hv_txn.h"
#include "ov_types.h"

// Translates the payload of `txnp` (tx_logdata, tx_loglen; tx_joe gives the
// sector size) to the current version of its type; `rctxp` may be null. A
// current version is left alone. 0, or the errno of a failed reallocation,
// which leaves the transaction and the context as they were. A record that is
// not an operation record, or a version never written, is a programming
// error.
int hv_log_translate(hv_jrctx_t *rctxp, hv_txn_t *txnp);

// Grows the payload by new - old header bytes (the path data not yet moved)
// and raises the sector count to what the longer record takes. 0 or the
// errno of the reallocation, with nothing changed.
int hv_alloc_extra_needed(hv_jrctx_t *rctxp, hv_txn_t *txnp, ov_size old_type_hdrsz,
                          ov_size new_type_hdrsz);
