// Hash tables with fixed-length keys.
//
// Two tables share one key hash:
//
// - The fixed-capacity table (hv_hash_*) is sized once for every insertion it
//   will ever take, including those later removed or replaced: nodes are
//   handed out in order from one array and never reused. It stores the
//   caller's key and value pointers (the caller keeps both alive and
//   unchanged while they are in the table), allocates nothing after creation,
//   has no lock, and walks its present entries in insertion order. Meant for
//   one pass of work that builds a table and throws it away.
//
// - The locked table (hv_dyhash_*) grows without limit, copies keys and
//   values into memory of its own, and locks each of its 300 buckets with a
//   read-write lock (shared for lookups, exclusive for changes).
//
// Neither table looks for an equal key on insertion: a second insertion of
// a key shadows the first; lookups find the newer and a removal takes the
// newer first.
//
// Key hash: the key's bytes are shifted into a 64-bit accumulator, 8 at a
// time (so 8 bytes read as a big-endian number); each full accumulator and
// the last partial one are XORed into the hash. The bucket is the hash modulo
// the bucket count.
#pragma once

#include <atomic>

#include "ov_lock.h"
#include "ov_types.h"

#define HV_HASH_MAGIC 0xBABABABAu
#define HV_HASH_MAX_BUCKETS 10000u  // fixed table: buckets = min(capacity, this)
#define HV_DYHASH_NBUCKETS 300u

typedef struct hs_node {
    const void *hsn_key;  // null: removed or never used (fixed table)
    void *hsn_val;
    struct hs_node *hsn_next;
} hs_node_t;

typedef struct hs_stats {
    ov_u64 hss_collision;  // insertions into a bucket that was not empty
} hs_stats_t;

typedef struct hs_iterator {
    ov_u32 hsi_arridx;  // next node number to look at
} hs_iterator_t;

// Fixed-capacity table.
typedef struct hs_ctx {
    ov_u32 hsc_magic;    // HV_HASH_MAGIC while alive, 0 once destroyed
    ov_u32 hsc_size;     // capacity: insertions over the table's whole life
    ov_u32 hsc_count;    // entries present
    ov_u32 hsc_arridx;   // nodes used so far: the next free node
    ov_u32 hsc_keylen;   // key length in bytes, > 0
    ov_u32 hsc_numbkts;  // min(capacity, HV_HASH_MAX_BUCKETS)
    hs_stats_t hsc_stats;
    hs_iterator_t hsc_iter;
    hs_node_t *hsc_arr;    // capacity nodes, used in order
    hs_node_t **hsc_hash;  // bucket heads
} hs_ctx_t;

// One bucket of the locked table. dyhashbkt_rwlk guards the chain and
// dyhashbkt_count; it is the only lock the table takes, one at a time.
typedef struct hv_dyhashbkt_hd {
    ov_u32 dyhashbkt_count GUARDED_BY(dyhashbkt_rwlk);
    hs_node_t *dyhashbkt_hd GUARDED_BY(dyhashbkt_rwlk);
    ov_rwlock_t dyhashbkt_rwlk;
} hv_dyhashbkt_hd_t;

// Locked table. Nodes point to key and value copies owned by the table.
typedef struct hv_dyhsctx {
    ov_u32 hsc_magic;
    // Changed under different bucket locks, hence atomic; the empty-table
    // test reads it without a lock.
    std::atomic<ov_u32> hsc_count;
    ov_u32 hsc_keysz;
    ov_u32 hsc_valsz;
    ov_u32 hsc_numbkts;  // always HV_DYHASH_NBUCKETS
    hv_dyhashbkt_hd_t **hsc_bkts;
} hv_dyhsctx_t;

// The 64-bit hash of a key of `keylen` bytes, shared by both tables.
ov_u64 hv_hash_key(const void *key, ov_u32 keylen);
// Bucket number of a key in the fixed table (which must have buckets).
ov_u32 hs_hash(const hs_ctx_t *hs, const void *key);
// Bucket number of a key in the locked table.
ov_u32 hv_dyhash_get_bktidx(const hv_dyhsctx_t *hs, const void *key);

// Fixed-capacity table. A capacity of 0 makes a valid, always empty table.
// Null when memory is short (logged).
hs_ctx_t *hv_hash_init(ov_u32 keylen, ov_u32 size);
void hv_hash_deinit(hs_ctx_t *hs);  // null accepted; keys and values stay the caller's
// `val` must be non-null; an insertion beyond the capacity is a failed
// assertion, even after removals.
void hv_hash_put(hs_ctx_t *hs, const void *key, void *val);
void *hv_hash_get(hs_ctx_t *hs, const void *key);     // newest entry's value, or null
void *hv_hash_remove(hs_ctx_t *hs, const void *key);  // removed value, or null
// Removes the key's newest entry if present, then inserts: always uses one
// node of the capacity.
void hv_hash_update(hs_ctx_t *hs, const void *key, void *val);
void hv_hash_iter_init(hs_ctx_t *hs);
// Key of the next present entry in insertion order, or null at the end.
const void *hv_hash_getnext(hs_ctx_t *hs);

// Locked table. Null when memory is short (logged).
hv_dyhsctx_t *hv_dyhash_init(ov_u32 keysz, ov_u32 valsz);
void hv_dyhash_deinit(hv_dyhsctx_t *hs);  // null accepted; frees every entry
// Copies keysz bytes of `key` and valsz bytes of `val` (non-null). 0 or ENOMEM
// (the table unchanged).
int hv_dyhash_put(hv_dyhsctx_t *hs, const void *key, const void *val);
// The table's copy of the newest entry's value, or null. It stays valid until
// that entry is removed or the table destroyed; the caller makes sure no
// other thread removes the key while it reads through the pointer.
void *hv_dyhash_get(hv_dyhsctx_t *hs, const void *key);
int hv_dyhash_remove(hv_dyhsctx_t *hs, const void *key);  // always 0
// Overwrites the newest entry's value in place, or inserts when the key is
// absent: 0, or hv_dyhash_put's result.
int hv_dyhash_update(hv_dyhsctx_t *hs, const void *key, const void *val);
