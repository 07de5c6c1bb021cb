// The user-log steps of the delete and rename operations (rows 3 to 6 of
// the operation table): each operation's part of the log context, filled by
// the namespace operation before the reservation, and the steps the
// user-log protocol runs on it. Precommit takes the locks and looks the
// names up into the pending-change records, postcommit hands those records
// to the folders and the transaction, unlock lets the locks go, deinit frees
// what the context still owns.
#pragma once

#include "hv_nslog_rows.h"
#include "hv_nsop.h"

// Record header sizes of the four types.
#define HV_LOG_DF_HDRSZ 344
#define HV_LOG_DD_HDRSZ 192
#define HV_LOG_RF_HDRSZ 448
#define HV_LOG_RD_HDRSZ 216

// The rename contexts of a file rename (gbu_lkctx).
#define HV_RF_CTX_NEW 2
#define HV_RF_CTX_OVER 3
#define HV_RF_CTX_C2L_NEW 4
#define HV_RF_CTX_C2L_OVER 5
