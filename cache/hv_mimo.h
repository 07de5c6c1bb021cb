// Pending-change records, as far as the transaction code reads them.
// Stands in for the folder-list subsystem's full record until that subsystem
// is built; it keeps the name, the flag word and the dropped bit.
#pragma once

#include "ov_types.h"

#define HV_MIMO_DROPPED 0x80000000u

typedef struct hv_mimo {
    ov_u32 m_flags;
} hv_mimo_t;
