// Pending-change records (MIMOs) and the heads of a folder's MIMO lists.
// The record and its list heads have their full layout here; the operations
// on them (allocation, ordered insertion, lookups, push marks, the overlay)
// are still to come with the pending-change code: today the
// transaction code reads the flag word, the data state, the caching type and
// the id of the folder that holds the record, and the folder cache makes its
// three list heads empty.
#pragma once

#include "hv_cffl.h"
#include "hv_id.h"
#include "ov_types.h"

struct hv_txn;

#define HV_MIMO_ALLOCATED 0x1u
#define HV_MIMO_SUPERSEDED 0x4u
#define HV_MIMO_CALLER_OWNED 0x8u
#define HV_MIMO_RENAME_OUT 0x100u
#define HV_MIMO_DELETE 0x200u
#define HV_MIMO_MVOUT_MASK 0x300u
#define HV_MIMO_RENAME_IN 0x400u
#define HV_MIMO_CREATE 0x800u
#define HV_MIMO_MVIN_MASK 0xc00u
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
    struct hv_mimo *m_next, *m_prev;      // work list inside one call
    struct hv_mimo *m_fnext, *m_fprev;    // the folder's chain of all its MIMOs
    struct hv_mimo *m_ftnext, *m_ftprev;  // the folder's move-in or move-out list
    struct hv_mimo *m_from;               // the earlier MIMO this one continues
    struct hv_txn *m_cltxnp;              // the cloud-log transaction carrying it
    cfs_id_t m_pfid;                      // the folder whose lists hold it
    cfs_id_t m_pveid;
    cfs_id_t m_dgid;
    cfs_path_t *m_cfp;  // entry: the list record layout, then the name
    ov_timespec m_lmtime;
    ov_u64 m_utxid;  // the lists are ordered by it
    ov_u8 m_ltk[16];
    ov_u32 m_flags;
    ov_u32 m_state;
    ov_u32 m_ctyp;  // caching type: 1 PARTIAL, 2 BFULL, 3 FULL, 4 from the list
    cfs_id_t m_altgid, m_alteid;
    ov_u64 m_altsize;
} hv_mimo_t;

// A list head: its six links sit where a MIMO's do, so the head is the
// sentinel of its own ring. A folder's all-changes head uses m_fnext/m_fprev,
// its move-in and move-out heads m_ftnext/m_ftprev.
typedef struct hv_mimohd {
    hv_mimo_t *m_next, *m_prev;
    hv_mimo_t *m_fnext, *m_fprev;
    hv_mimo_t *m_ftnext, *m_ftprev;
    ov_u32 m_count;
} hv_mimohd_t;

static_assert(offsetof(hv_mimohd_t, m_fnext) == offsetof(hv_mimo_t, m_fnext));
static_assert(offsetof(hv_mimohd_t, m_ftnext) == offsetof(hv_mimo_t, m_ftnext));

// The head as the ring's sentinel node.
static inline hv_mimo_t *hv_mimohd_node(hv_mimohd_t *hd) { return (hv_mimo_t *)(void *)hd; }
