// What the delete and rename rows share: the record's common header and the
// hand-over of a pending-change record to its folder and transaction.
#pragma once

#include "hv_nslog.h"

// The common header of a record of `priv`, owner and time from the entry of
// `m`.
void hv_nslog_fill_cmn(hv_log_cmnhdr_t *cmn, const hv_logpriv_t *priv, const hv_mimo_t *m,
                       ov_u32 recver);

// Hands `m` (taken out of the context) to `fb` as a move-out (out) or a
// move-in record with `flag`, stamped with the transaction, and to the
// transaction.
void hv_nslog_publish(hv_logpriv_t *priv, hv_fbuf_t *fb, hv_mimo_t *m, ov_u32 flag, bool out);

// The last component of a path.
const char *hv_nslog_base(const char *path);

// Writes the name of the entry of `m`, cut to the room its record has.
void hv_nslog_set_name(hv_mimo_t *m, const char *name);

// Changes `fb`'s subfolder count by `delta`, with the DEBUG line.
void hv_nslog_nlink(hv_fbuf_t *fb, int delta);
