// Pending changes made again from the recovery records of data files (the
// records themselves are the core's, hv_rcvry.h).
#pragma once

#include "hv_id.h"
#include "hv_rcvry.h"
#include "ov_types.h"

struct hv_mimo;
// A move-in made again from a data file's recovery record: its ids, the
// alternate ids, the previous version, `name`, `size`, the owner and the
// times, marked a file present locally. The caller sets the parent, state
// and flags. Null when memory is short.
struct hv_mimo *hv_rcvry_mimo(const hv_rcvry_xattr_t *x, const char *name, ov_u64 size);
// The caching type of the data file at `full` (inode `ino`) from its
// bitmap: FULL when it has none. 0 or the bitmap's errno.
int hv_rcvry_ctyp(const char *full, const cfs_id_t *eid, ov_u64 ino, void **bmhdl, ov_u32 *ctyp);
