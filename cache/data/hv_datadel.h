// Stands in for the data stores' deletions and transient links until the
// data areas' own code for them is built: each call unlinks or links the
// version's data path in its area and nothing more (no data-location
// bookkeeping, no bitmaps).
#pragma once

#include "hv_id.h"

// Each unlinks the data file of (gid, eid) in its area; 0 or the errno.
int hv_dcfs_del_file(const cfs_id_t *gid, const cfs_id_t *eid);
int hv_lns_del_file(const cfs_id_t *gid, const cfs_id_t *eid);
int hv_transient_del_file(const cfs_id_t *gid, const cfs_id_t *eid);
int hv_smbtransient_del_file(const cfs_id_t *gid, const cfs_id_t *eid);
// Hard-links the transient data file of (gid, eid) as (ngid, eid); 0 or the
// errno.
int hv_transient_link_path(const cfs_id_t *gid, const cfs_id_t *eid, const cfs_id_t *ngid);
