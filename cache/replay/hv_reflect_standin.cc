// Stand-in reflect passes (see hv_reflect.h): the selection of pass 0 is
// real, pass 1 only notes what it was asked to reflect.
#include "hv_reflect.h"

#include <cstring>

#include "hv_id.h"
#include "hv_uclog.h"
#include "ov_logging_common.h"

namespace {
// Calls of both passes in the order they came, kept until cleared; no lock guards the list.
std::vector<hv_reflect_call> the_calls;

// Copies the ids and offset at call time, so an entry still shows them if the transaction changes
// later; the pointer itself is not owned.
void note(int pass, hv_txn_t *txnp, ov_u64 prevhvgen, ov_u64 yjid)
{
    the_calls.push_back({pass, txnp, txnp->tx_id, txnp->tx_oid, txnp->tx_off, prevhvgen, yjid});
}
}  // namespace

int hv_logreplay_reflect_pass0(hv_txn_t *txnp, hs_ctx_t *hctx)
{
    // Pass 0 is given neither a generation nor a youngest id, so its entries hold 0 for both.
    note(0, txnp, 0, 0);
    OV_ASSERT(txnp->tx_loglen >= sizeof(hv_log_cmnhdr_t));
    ov_u32 typ;
    // The type is the first field of every record, and must be read before a header layout can be
    // chosen.
    memcpy(&typ, txnp->tx_logdata, sizeof(typ));
    // Keys point into the payload, which outlives the set.
    const cfs_id_t *key = nullptr, *dkey = nullptr;
    switch (typ) {
    case HV_LOG_UPLOAD_FILE:
    case HV_LOG_DUPLOAD_FILE:
    case HV_LOG_UPLOAD_FILE_VAIN:
    case HV_LOG_DUPLOAD_FILE_VAIN:
        key = &reinterpret_cast<hv_log_ufhdr_t *>(txnp->tx_logdata)->uf_pfid;
        break;
    case HV_LOG_CREATE_DIR:
        key = &reinterpret_cast<hv_log_cdhdr_t *>(txnp->tx_logdata)->cd_pfid;
        break;
    case HV_LOG_DELETE_FILE:
        key = &reinterpret_cast<hv_log_dfhdr_t *>(txnp->tx_logdata)->df_pfid;
        break;
    case HV_LOG_DELETE_DIR:
        key = &reinterpret_cast<hv_log_ddhdr_t *>(txnp->tx_logdata)->dd_pfid;
        break;
    case HV_LOG_RENAME_FILE: {
        hv_log_rfhdr_t *rf = reinterpret_cast<hv_log_rfhdr_t *>(txnp->tx_logdata);
        key = &rf->rf_spfid;
        dkey = &rf->rf_dpfid;
        break;
    }
    case HV_LOG_RENAME_DIR: {
        hv_log_rdhdr_t *rd = reinterpret_cast<hv_log_rdhdr_t *>(txnp->tx_logdata);
        key = &rd->rd_spfid;
        dkey = &rd->rd_dpfid;
        break;
    }
    default: OV_ASSERT(0);
    }
    hv_hash_update(hctx, key, txnp);
    // Compared by value, as the two pointers always differ: a rename from folder 5 to 7 is filed
    // under both, one within 5 only once.
    if (dkey != nullptr && hv_cfs_id_compare(key, dkey) != 0)
        hv_hash_update(hctx, dkey, txnp);
    return 0;
}

int hv_logreplay_reflect_pass1(hv_txn_t *txnp, hs_ctx_t *, ov_u64 prevhvgen, ov_u64 yjid)
{
    // Nothing is reflected and the transaction stays untouched; the constant 0 lets the driver go
    // on to the next.
    note(1, txnp, prevhvgen, yjid);
    return 0;
}

// This is the live list, not a snapshot: later passes add to it and a clear empties it.
const std::vector<hv_reflect_call> &hv_logreplay_reflect_calls(void) { return the_calls; }

void hv_logreplay_reflect_calls_clear(void) { the_calls.clear(); }
