// Two folders locked together. Stands in until the multi-folder lock records
// are built, with their names and record: it snapshots the folders by id,
// takes all their buckets exclusively in the cache's order, then locks the
// buffers, and starts again when one moved in between.
#pragma once

#include "hv_fbuf.h"

// pr_fbidp1/2 name the snapshots taken (in pr_snap), in argument order, or
// are null for an absent id; unlock releases the buckets of exactly these.
typedef struct hv_pair_lock {
    hv_fbid_t *pr_fbidp1, *pr_fbidp2;
    hv_fbuf_t *pr_fb1, *pr_fb2;  // pr_fb2 null when absent or the same folder as pr_fb1
    hv_fbid_t pr_snap[2];
} hv_pair_lock_t;

// Either id may be null (a null pointer or the all-zero id). 0, or ENOENT
// when a given folder is missing (nothing held).
int hv_pair_lock_byfid(const cfs_id_t *pfid1, const cfs_id_t *pfid2, hv_pair_lock_t *prlockp,
                       const char *file, int line);
void hv_pair_unlock(hv_pair_lock_t *prlockp);
