// The group-id map: when a file gets a new group id, the remap from the old
// id to the new ids, stamped with the engine sequence number of the change,
// so that a reference made earlier (at a smaller sequence number) still
// reaches the file. A remap counts the references that may still need it and
// goes when the last of them ends.
//
// A remap lives in the bucket of its old gid; new remaps go to the head, so a
// walk from the tail meets the oldest first. Each bucket's gm_rwlock guards
// its chain, gm_count and the counts of its nodes; it is taken after every
// lock of the folder and file tables, and no other lock is taken under it.
#pragma once

#include "hv_id.h"
#include "ov_lock.h"
#include "ov_types.h"

#define HV_GMAP_NBUCKETS 16384

typedef struct hv_gmnode {
    struct hv_gmnode *gmn_next, *gmn_prev;
    int gmn_refcnt;
    ov_u64 gmn_push_seqno;
    ov_u64 gmn_txid;
    cfs_id_t gmn_ogid;
    cfs_id_t gmn_ngid;
    cfs_id_t gmn_neid;
} hv_gmnode_t;

typedef struct hv_gmap_bkt {
    hv_gmnode_t *gmn_next, *gmn_prev;  // laid out as a node's links
    ov_u64 gm_count;
    ov_rwlock_t gm_rwlock;
} hv_gmap_bkt_t;

extern hv_gmap_bkt_t *hv_gmap;

hv_gmap_bkt_t *hv_gmap_hash(const cfs_id_t *ogid);
hv_gmap_bkt_t *hv_gmap_hash_v2(const cfs_id_t *ogid, int *slot);

// The caller holds the bucket of ogid exclusively. 0 or ENOMEM.
int hv_addgid2gmbkt(const cfs_id_t *ogid, const cfs_id_t *ngid, const cfs_id_t *neid, ov_u64 seqno,
                    ov_u64 txid, int refcnt, int *slot);
// The caller holds the bucket exclusively.
void hv_removegid_from_gmbkt(hv_gmap_bkt_t *bkt, hv_gmnode_t *node);
bool hv_removegid_bytxid(ov_u64 txid, int slot);
void hv_inc_gmap_refcnt(const cfs_id_t *ogid, ov_u64 seqno, const char *file, int line);
void hv_dec_gmap_refcnt(const cfs_id_t *ogid, ov_u64 seqno, const char *file, int line);
// The oldest remap of ogid made after *seqno. Unless locked, takes the bucket
// shared.
bool hv_get_next_gid_from_gmap(const cfs_id_t *ogid, cfs_id_t *ngid, cfs_id_t *neid, ov_u64 *seqno,
                               int *refcnt, int locked);
// The newest gid a reference made at seqno resolves to; the outputs are
// written only when a remap was followed. newgid may be ogid's storage.
bool hv_get_latest_gid_from_gmap(const cfs_id_t *ogid, cfs_id_t *newgid, cfs_id_t *neweid,
                                 ov_u64 *fseqno, ov_u64 seqno);

int hv_allocate_gmap_buckets(void);
void hv_init_gmap_buckets(int init);
void hv_deallocate_gmap_buckets(void);
