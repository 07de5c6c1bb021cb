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

// The folders of the push-done, taken in the metadata cache's order: the
// source, the destination (the source when one folder) and the folder of
// an open file buffer living elsewhere (`cfb`, else one of the two). The
// replay takes them the same way.
typedef struct hv_c2l_locks {
    hv_fbuf_t *sfb, *dfb, *cfb;
    hv_fbid_t ss, ds, cs;
    hv_fbid_t *list[4];
    cfs_id_t latest;  // the file's newest id in the id map
} hv_c2l_locks_t;
// 0 with all three held, or ENOENT (logged, nothing held) when a parent is
// not cached. `gmflag` goes to the id map lookup.
int hv_c2l_lock(hv_txn_t *txnp, int gmflag, hv_c2l_locks_t *l);
void hv_c2l_unlock(hv_c2l_locks_t *l);
