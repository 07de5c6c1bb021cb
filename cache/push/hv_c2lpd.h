// The push-done of a cloud file renamed into the local namespace (a
// temporary name) and carried out as an upload of its copy: the copy in the
// local namespace takes over the data, the move-in is marked pushed there,
// an open file buffer follows it, and the two move records are retired by
// what became of their folders. Whole-file and diff uploads differ only in
// where the data was (full-file or block store) and in the buffer's
// completion kind.
#pragma once

#include "hv_logrt.h"
#include "hv_push.h"

// 4101, or 4094 with HV_TXN_PDFAILED and HV_MIMO_C2L_FAILED on both move
// records. `mover` places the data (0 or an errno); `area` names its source
// store in the log; `gbctx` is the file buffer's completion kind.
ov_u32 hv_clog_c2l_process_pushdone(hv_txn_t *txnp, int (*mover)(hv_txn_t *), const char *area,
                                    int gbctx);
