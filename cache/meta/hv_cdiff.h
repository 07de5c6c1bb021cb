// One diff operation of a folder refresh: the new list from the cloud, the
// old one from disk, and the folder they belong to; the actions the diff of
// the two gives, and the subfolders created here that the cloud has made.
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

#define HV_CDA_NOTHING 0
#define HV_CDA_ORPHAN 1  // orphan the folder of cda_cfp's id, and that of cda_id unless null

typedef struct hv_cdiff_act {
    cfs_id_t cda_id;
    const cfs_path_t *cda_cfp;
    ov_u32 cda_action;
    ov_u32 cda_flags;
} hv_cdiff_act_t;

typedef struct hv_nf_cfp_list {
    cfs_path_t *nfl_cfp;  // a private copy
    struct hv_nf_cfp_list *nfl_next;
} hv_nf_cfp_list_t;
