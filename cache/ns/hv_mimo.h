// Pending-change records, as far as the transaction code reads them.
// Stands in for the folder-list subsystem's full record until issue 31
// (pending changes) builds it; it keeps the flag word, the data state, the caching type and
// the id of the folder that holds the record.
#pragma once

#include "hv_id.h"
#include "ov_types.h"

#define HV_MIMO_DROPPED 0x80000000u
#define HV_MIMO_MV_TO_LNS 0x400000u  // a rename moved the file into the local namespace

// Data states of a pending change.
#define HV_MSTATE_TRANSIENT 1
#define HV_MSTATE_UPDATED 2
#define HV_MSTATE_DCFS 3
#define HV_MSTATE_UPDATED_LNS 4
#define HV_MSTATE_LNS 5
#define HV_MSTATE_SNS 6

typedef struct hv_mimo {
    ov_u32 m_flags;
    ov_u32 m_state;
    ov_u32 m_ctyp;  // caching type: 1 PARTIAL, 2 BFULL, 3 FULL
    cfs_id_t m_pfid;
} hv_mimo_t;
