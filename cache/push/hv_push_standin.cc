#include "hv_push_standin.h"

#include <cstdlib>

#include "hv_push.h"
#include "ov_logging_common.h"

ov_u32 hv_clog_create_folder(hv_txn_t * /*txnp*/) { return HV_PUSH_NOT_BUILT; }
ov_u32 hv_clog_delete_file(hv_txn_t * /*txnp*/) { return HV_PUSH_NOT_BUILT; }
ov_u32 hv_clog_delete_folder(hv_txn_t * /*txnp*/) { return HV_PUSH_NOT_BUILT; }
ov_u32 hv_clog_rename_file(hv_txn_t * /*txnp*/) { return HV_PUSH_NOT_BUILT; }
ov_u32 hv_clog_rename_folder(hv_txn_t * /*txnp*/) { return HV_PUSH_NOT_BUILT; }
