// Old-to-new identifier map: pairs of an identifier first known locally and
// the one the cloud assigned later, in a fixed-size open-addressing table.
//
// The user sizes the map for every pair it will record; it never grows.
// An old identifier's start slot is the first 8 bytes of the MD5 of its 16
// bytes, read as a little-endian number, modulo the slot count. Recording
// takes the first empty slot from there on (wrapping); a lookup examines
// every slot once from there on and does not stop at an empty slot, so a
// miss costs a scan of the whole table. The same old identifier recorded
// twice takes two slots; a lookup finds the one nearer its start slot.
//
// No lock: one thread at a time.
#pragma once

#include "hv_id.h"
#include "ov_types.h"

// hv_idmap_get flag: the pair is known to be there; a miss is a failed
// assertion.
#define HV_IDMAP_MUST_EXIST 0x1

typedef struct hv_idmaprec {
    cfs_id_t idmr_oid;  // null: the slot is empty
    cfs_id_t idmr_nid;
} hv_idmaprec_t;

typedef struct hv_idmap {
    hv_idmaprec_t *idm_tbl;
    ov_u32 idm_nent;   // slots
    ov_u32 idm_nfree;  // slots still empty
} hv_idmap_t;

// A map of `nent` (at least 1) empty slots, or null when memory is short.
hv_idmap_t *hv_idmap_init(ov_u32 nent);
void hv_idmap_deinit(hv_idmap_t *idmap);  // null accepted
// Records a pair (the old identifier is never null) and returns the stored
// new identifier. Recording into a full map is a failed assertion.
cfs_id_t *hv_idmap_put(hv_idmap_t *idmap, const cfs_id_t *oid, const cfs_id_t *nid);
// The stored new identifier of `oid`, or null when the map is null or has no
// such pair (a failed assertion instead with HV_IDMAP_MUST_EXIST).
cfs_id_t *hv_idmap_get(hv_idmap_t *idmap, const cfs_id_t *oid, int flags);
// The start slot of `oid` in a map of `nent` slots.
ov_u32 hv_idmap_slot(const cfs_id_t *oid, ov_u32 nent);
