// The data-location table: where the data of a file version (gid, eid) lies
// while operations on it are pending, with a count of the operations that
// refer to it. Memory only; a fully started engine makes it.
//
// A change is a lookup followed by a write-back, remove or insert, each under
// its bucket's lock only: callers serialise changes of one entry.
#pragma once

#include "hv_id.h"
#include "hv_mimo_types.h"
#include "ov_types.h"

typedef enum hv_rfloc {
    HV_RFLOC_INVALID = 0,
    HV_RFLOC_TRANSIENT = 1,
    HV_RFLOC_DCFS = 2,
    HV_RFLOC_BLKFS = 3,
    HV_RFLOC_LNS = 4,
    HV_RFLOC_SNS = 5,
    HV_RFLOC_OBJECT_LOST = 6,
    HV_RFLOC_MAX = 7,
} hv_rfloc_t;

typedef struct hv_rfloc_val {
    cfs_id_t rflh_gid;
    cfs_id_t rflh_eid;
    ov_u64 rflh_txid;
    ov_u32 rflh_refcnt;
    hv_rfloc_t rflh_loc;
} hv_rfloc_val_t;

#define HV_RFLOC_KEYLEN 74  // "<gid>.<eid>" and zero fill

int hv_rfloc_init(void);
void hv_rfloc_deinit(void);
hv_rfloc_t hv_rfloc_getloc(const cfs_id_t *gid, const cfs_id_t *eid);
int hv_rfloc_getinfo(const cfs_id_t *gid, const cfs_id_t *eid, ov_u64 *txidp, ov_u32 *refcntp,
                     int *locp);
int hv_rfloc_add(const cfs_id_t *gid, const cfs_id_t *eid, hv_rfloc_t location, ov_u64 txid,
                 const char *filenm, int lineno);
int hv_rfloc_updt_val(const cfs_id_t *gid, const cfs_id_t *eid, const hv_rfloc_t *location,
                      const bool *update_refcnt, const ov_u64 *txid, const char *filenm,
                      int lineno);
// The crash point (ov_fault.h) a re-key passes before it changes anything.
#define HV_RFLOC_CRASH_UPDT_KEY "rfloc.updt_key"
int hv_rfloc_updt_key(const cfs_id_t *oldgid, const cfs_id_t *oldeid, const cfs_id_t *newgid,
                      const cfs_id_t *neweid, const char *filenm, int lineno);
int hv_rfloc_updt_key_and_val(const cfs_id_t *oldgid, const cfs_id_t *oldeid,
                              const cfs_id_t *newgid, const cfs_id_t *neweid,
                              const hv_rfloc_t *location, const bool *update_refcnt,
                              const ov_u64 *txid, const char *filenm, int lineno);
int hv_rfloc_remove(const cfs_id_t *gid, const cfs_id_t *eid, const char *filenm, int lineno);
hv_rfloc_t hv_rfloc_get_loc_from_mimo(const hv_mimo_t *mimo);
