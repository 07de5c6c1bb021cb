// The attribute store: one empty object file per object in "attrfs", named
// by the object's data path without an entry part; users' extended
// attributes live on it.
#pragma once

#include "hv_id.h"

int hv_attrfs_stat(const cfs_id_t *gid);
int hv_openattrs_object(const cfs_id_t *id, int flags, int *attrfd);
int hv_attrfs_mv_file(const cfs_id_t *ogid, const cfs_id_t *ngid);
