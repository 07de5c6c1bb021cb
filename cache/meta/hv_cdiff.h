// One diff operation of a folder refresh: the new list from the cloud, the
// old one from disk, and the folder they belong to.
#pragma once

#include "hv_cffl.h"
#include "hv_id.h"
#include "ov_types.h"

typedef struct hv_cdiff_op {
    ov_u64 cdo_donetxid;  // the folder's done txid when the refresh started (0 and 1: none)
    cfs_id_t cdo_fid;
    cfs_cffl_t *cdo_old;  // read from the folder's "cffl", or null
    cfs_cffl_t *cdo_new;  // from the cloud, owned by the caller
    char *cdo_path;       // the folder's path as the caller gave it, owned by the operation
    void *cdo_notify;
} hv_cdiff_op_t;
