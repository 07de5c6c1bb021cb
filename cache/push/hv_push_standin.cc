/*
 * Answers each push entry and upload placement here with a fixed failure, HV_PUSH_NOT_BUILT from
 * the ov_u32 functions and ENOSYS from the int ones, without reading an argument or changing the
 * transaction.
 */
#include "hv_push_standin.h"

#include <cerrno>
#include <cstdlib>

#include "hv_push.h"
#include "ov_logging_common.h"

ov_u32 hv_clog_rename_file(hv_txn_t * /*txnp*/) { return HV_PUSH_NOT_BUILT; }
ov_u32 hv_clog_rename_folder(hv_txn_t * /*txnp*/) { return HV_PUSH_NOT_BUILT; }

ov_u32 hv_clog_ufv_postpush(hv_txn_t * /*txnp*/, const cfs_id_t * /*npfid*/,
                            const cfs_id_t * /*ngid*/, const cfs_id_t * /*neid*/, ov_u32 /*rcode*/)
{
    return HV_PUSH_NOT_BUILT;
}

int hv_clog_uf_lf_push(hv_txn_t * /*txnp*/) { return ENOSYS; }
int hv_clog_uf_lns_push(hv_txn_t * /*txnp*/) { return ENOSYS; }
int hv_clog_uf_sns_push(hv_txn_t * /*txnp*/) { return ENOSYS; }
