// Fixed-capacity and locked hash tables.
//
// Fixed table invariants:
//  1. hsc_arridx <= hsc_size; nodes [0, hsc_arridx) have been handed out,
//     the others are zero. A handed-out node with a null key was removed.
//  2. hsc_count is the number of handed-out nodes with a key; each of them is
//     on exactly one bucket chain, the chain of its key's bucket.
//  3. hsc_numbkts == min(hsc_size, HV_HASH_MAX_BUCKETS); a table of capacity
//     0 has no arrays and is never hashed into.
//
// Locked table invariants:
//  1. A bucket's chain and count change only under its exclusive lock.
//  2. hsc_count is the sum of the bucket counts once no change is under way.
//  3. Every node's key and value are table-owned copies of hsc_keysz and
//     hsc_valsz bytes.
#include "hv_hash.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "ov_logging_common.h"
#include "ov_sys.h"

// Provides two chained hash tables over fixed-size binary keys, both placed by the same key hash.
// The fixed-capacity table (hs_ctx_t) borrows the caller's key and value pointers, takes nodes
// from one preallocated array and does no locking. The locked table (hv_dyhsctx_t) copies keys and
// values into nodes of its own and guards each bucket with a reader-writer lock, so work on
// different buckets does not contend. In both, new nodes go to the head of a chain and keys are
// compared byte by byte over the full key size. A table must be initialised before use, and no
// other thread may use it during deinit.
ov_u64 hv_hash_key(const void *key, ov_u32 keylen)
{
    const auto *p = static_cast<const ov_u8 *>(key);
    ov_u64 hash = 0;
    ov_u64 acc = 0;
    for (ov_u32 i = 0; i < keylen; i++) {
        // Bytes enter most significant first, so the result does not depend on the machine's byte
        // order. The key 01 02 gives 1 * 256 + 2 = 258.
        acc = (acc << 8) + p[i];
        if ((i + 1) % 8 == 0) {
            // Each full group of eight bytes is folded in by XOR, and the group starts again at 0.
            // Two equal groups cancel out: a 16-byte key whose halves match hashes to 0.
            hash ^= acc;
            acc = 0;
        }
    }
    // Folds in the last, shorter group. Without it, keys under eight bytes would all hash to 0.
    if (keylen % 8 != 0)
        hash ^= acc;
    return hash;
}

ov_u32 hs_hash(const hs_ctx_t *hs, const void *key)
{
    // A table of capacity 0 has no buckets, and the modulo below would divide by zero. With 10
    // buckets, hash 258 gives bucket 8.
    OV_ASSERT(hs->hsc_numbkts > 0);
    return (ov_u32)(hv_hash_key(key, hs->hsc_keylen) % hs->hsc_numbkts);
}

ov_u32 hv_dyhash_get_bktidx(const hv_dyhsctx_t *hs, const void *key)
{
    // No zero test is needed, as hv_dyhash_init gives every table HV_DYHASH_NBUCKETS buckets.
    return (ov_u32)(hv_hash_key(key, hs->hsc_keysz) % hs->hsc_numbkts);
}

// ---- fixed-capacity table ----

hs_ctx_t *hv_hash_init(ov_u32 keylen, ov_u32 size)
{
    OV_ASSERT(keylen > 0);
    auto *hs = static_cast<hs_ctx_t *>(ov_calloc(1, sizeof(hs_ctx_t)));
    if (!hs) {
        OV_ERROR(ENOMEM, "cannot allocate %jd bytes for hash ctx", (intmax_t)sizeof(hs_ctx_t));
        return nullptr;
    }
    hs->hsc_size = size;
    hs->hsc_keylen = keylen;
    // Up to the maximum there is one bucket per possible entry. Beyond it the chains grow longer
    // instead.
    hs->hsc_numbkts = size < HV_HASH_MAX_BUCKETS ? size : HV_HASH_MAX_BUCKETS;
    // Capacity 0 gives a usable empty table: get and remove return null, while put fails its
    // capacity assertion.
    if (size > 0) {
        hs->hsc_arr = static_cast<hs_node_t *>(ov_calloc(size, sizeof(hs_node_t)));
        if (!hs->hsc_arr) {
            OV_ERROR(ENOMEM, "cannot allocate %jd bytes for hash array",
                     (intmax_t)((ov_u64)size * sizeof(hs_node_t)));
            ov_free(hs);
            return nullptr;
        }
        hs->hsc_hash = static_cast<hs_node_t **>(ov_calloc(hs->hsc_numbkts, sizeof(hs_node_t *)));
        if (!hs->hsc_hash) {
            OV_ERROR(ENOMEM, "cannot allocate %jd bytes for hash buckets",
                     (intmax_t)((ov_u64)hs->hsc_numbkts * sizeof(hs_node_t *)));
            ov_free(hs->hsc_arr);
            ov_free(hs);
            return nullptr;
        }
    }
    // Set only once the table is complete, since the other calls assert on this mark.
    hs->hsc_magic = HV_HASH_MAGIC;
    return hs;
}

void hv_hash_deinit(hs_ctx_t *hs)
{
    if (!hs)
        return;
    OV_ASSERT(hs->hsc_magic == HV_HASH_MAGIC);
    hs->hsc_magic = 0;
    OV_DEBUG(2, "collisions: %lld", (long long)hs->hsc_stats.hss_collision);
    // Only the arrays and the context are freed. Keys and values still belong to the caller.
    ov_free(hs->hsc_arr);
    ov_free(hs->hsc_hash);
    ov_free(hs);
}

void hv_hash_put(hs_ctx_t *hs, const void *key, void *val)
{
    OV_ASSERT(hs && hs->hsc_magic == HV_HASH_MAGIC);
    // A null value is refused because hv_hash_get returns null for a missing key.
    OV_ASSERT(val != nullptr);
    OV_ASSERT(hs->hsc_count < hs->hsc_size);
    // Node slots are not reused after a removal, so this limit can be reached before the one on
    // the count. With capacity 3, after put A, put B, remove A and put C the count is 2, but the
    // index is 3 and no further put fits.
    OV_ASSERT(hs->hsc_arridx < hs->hsc_size);
    hs_node_t *node = &hs->hsc_arr[hs->hsc_arridx++];
    hs->hsc_count++;
    ov_u32 b = hs_hash(hs, key);
    // Counts puts into a bucket that is already occupied, whether or not the keys are equal.
    if (hs->hsc_hash[b])
        hs->hsc_stats.hss_collision++;
    // Only the pointer is stored, so the key's memory must stay valid and unchanged while the
    // entry exists. An equal key already present is not looked for: the newer entry hides the
    // older one.
    node->hsn_key = key;
    node->hsn_val = val;
    node->hsn_next = hs->hsc_hash[b];
    hs->hsc_hash[b] = node;
}

void *hv_hash_get(hs_ctx_t *hs, const void *key)
{
    OV_ASSERT(hs && hs->hsc_magic == HV_HASH_MAGIC);
    if (hs->hsc_size == 0)
        return nullptr;
    for (hs_node_t *n = hs->hsc_hash[hs_hash(hs, key)]; n; n = n->hsn_next)
        if (memcmp(n->hsn_key, key, hs->hsc_keylen) == 0)
            return n->hsn_val;
    return nullptr;
}

void *hv_hash_remove(hs_ctx_t *hs, const void *key)
{
    OV_ASSERT(hs && hs->hsc_magic == HV_HASH_MAGIC);
    if (hs->hsc_size == 0)
        return nullptr;
    // Walks the address of each link rather than the node, so the head and a middle node are
    // unlinked the same way.
    for (hs_node_t **pp = &hs->hsc_hash[hs_hash(hs, key)]; *pp; pp = &(*pp)->hsn_next) {
        hs_node_t *n = *pp;
        if (memcmp(n->hsn_key, key, hs->hsc_keylen) != 0)
            continue;
        *pp = n->hsn_next;
        void *val = n->hsn_val;
        // The null key marks the slot as removed, and hv_hash_getnext skips it. The value is
        // returned because the table does not own it.
        n->hsn_key = nullptr;
        n->hsn_val = nullptr;
        n->hsn_next = nullptr;
        hs->hsc_count--;
        return val;
    }
    return nullptr;
}

void hv_hash_update(hs_ctx_t *hs, const void *key, void *val)
{
    // The entry is removed and put again, so each update uses up a fresh slot even for a key
    // already present. It also switches to the new key pointer, so the old key's memory is no
    // longer referenced.
    hv_hash_remove(hs, key);
    hv_hash_put(hs, key, val);
}

void hv_hash_iter_init(hs_ctx_t *hs)
{
    OV_ASSERT(hs && hs->hsc_magic == HV_HASH_MAGIC);
    // The position is kept in the table itself, so only one iteration can run at a time.
    hs->hsc_iter.hsi_arridx = 0;
}

const void *hv_hash_getnext(hs_ctx_t *hs)
{
    OV_ASSERT(hs && hs->hsc_magic == HV_HASH_MAGIC);
    // Keys come in the order of the array, which is the order of their puts. Removing entries on
    // the way is fine, as nodes do not move, but an updated key takes a later slot and can be
    // returned again. After the end, null is returned until hv_hash_iter_init is called.
    while (hs->hsc_iter.hsi_arridx < hs->hsc_size) {
        const hs_node_t *n = &hs->hsc_arr[hs->hsc_iter.hsi_arridx++];
        if (n->hsn_key)
            return n->hsn_key;
    }
    return nullptr;
}

// ---- locked table ----

namespace {

void free_node(hs_node_t *n)
{
    // The key field is const because the fixed table borrows its keys. Here the key is the table's
    // own copy, so it is freed.
    ov_free(const_cast<void *>(n->hsn_key));
    ov_free(n->hsn_val);
    ov_free(n);
}

}  // namespace

// Frees every bucket made so far with its nodes, then the bucket array.
static void hv_dyhash_deinit_hash(hv_dyhsctx_t *hs) NO_THREAD_SAFETY_ANALYSIS  // no longer shared
{
    if (!hs->hsc_bkts)
        return;
    for (ov_u32 i = 0; i < hs->hsc_numbkts; i++) {
        hv_dyhashbkt_hd_t *b = hs->hsc_bkts[i];
        // A slot is null when hv_dyhash_init failed before reaching it.
        if (!b)
            continue;
        for (hs_node_t *n = b->dyhashbkt_hd; n;) {
            hs_node_t *next = n->hsn_next;
            free_node(n);
            n = next;
        }
        ov_deinit_rwlock(&b->dyhashbkt_rwlk);
        ov_free(b);
    }
    ov_free(hs->hsc_bkts);
    hs->hsc_bkts = nullptr;
}

hv_dyhsctx_t *hv_dyhash_init(ov_u32 keysz, ov_u32 valsz)
{
    OV_ASSERT(keysz > 0);
    auto *hs = static_cast<hv_dyhsctx_t *>(ov_calloc(1, sizeof(hv_dyhsctx_t)));
    if (!hs) {
        OV_ERROR(ENOMEM, "Cannot allocate %jd bytes for dy-hash ctx",
                 (intmax_t)sizeof(hv_dyhsctx_t));
        return nullptr;
    }
    // The memory came from calloc, which runs no constructors, so the atomic is constructed
    // explicitly.
    new (&hs->hsc_count) std::atomic<ov_u32>(0);
    hs->hsc_keysz = keysz;
    hs->hsc_valsz = valsz;
    hs->hsc_numbkts = HV_DYHASH_NBUCKETS;
    hs->hsc_bkts = static_cast<hv_dyhashbkt_hd_t **>(
        ov_calloc(HV_DYHASH_NBUCKETS, sizeof(hv_dyhashbkt_hd_t *)));
    if (!hs->hsc_bkts) {
        OV_ERROR(ENOMEM, "Cannot allocate %jd bytes for dy-hash buckets",
                 (intmax_t)(HV_DYHASH_NBUCKETS * sizeof(hv_dyhashbkt_hd_t *)));
        ov_free(hs);
        return nullptr;
    }
    for (ov_u32 i = 0; i < HV_DYHASH_NBUCKETS; i++) {
        auto *b = static_cast<hv_dyhashbkt_hd_t *>(ov_calloc(1, sizeof(hv_dyhashbkt_hd_t)));
        if (!b || ov_init_rwlock(&b->dyhashbkt_rwlk) != 0) {
            OV_ERROR(ENOMEM, "Cannot allocate %jd bytes for bkt",
                     (intmax_t)sizeof(hv_dyhashbkt_hd_t));
            // This bucket is not in the array yet, so it is freed here. The buckets stored before
            // it are released by the call that follows.
            ov_free(b);
            hv_dyhash_deinit_hash(hs);
            ov_free(hs);
            return nullptr;
        }
        hs->hsc_bkts[i] = b;
    }
    hs->hsc_magic = HV_HASH_MAGIC;
    return hs;
}

void hv_dyhash_deinit(hv_dyhsctx_t *hs)
{
    if (!hs)
        return;
    // The mark is cleared first, so a call on this table from here on fails its assertion.
    hs->hsc_magic = 0;
    hv_dyhash_deinit_hash(hs);
    ov_free(hs);
}

// Puts a new node at the head of bucket `bi`; the caller holds its lock
// exclusively.
static int dyhash_insert_locked(hv_dyhsctx_t *hs, hv_dyhashbkt_hd_t *b, ov_u32 bi, const void *key,
                                const void *val) REQUIRES(b->dyhashbkt_rwlk)
{
    // All three allocations are made before the chain is touched, so running out of memory leaves
    // the bucket and the counts as they were.
    auto *n = static_cast<hs_node_t *>(ov_calloc(1, sizeof(hs_node_t)));
    if (!n) {
        OV_ERROR(ENOMEM, "Cannot allocate %jd bytes for hash node", (intmax_t)sizeof(hs_node_t));
        return ENOMEM;
    }
    void *k = ov_calloc(1, hs->hsc_keysz);
    if (!k) {
        OV_ERROR(ENOMEM, "Cannot allocate %jd bytes for key of node", (intmax_t)hs->hsc_keysz);
        ov_free(n);
        return ENOMEM;
    }
    // A value size of 0 still gets a distinct, non-null copy.
    void *v = ov_calloc(1, hs->hsc_valsz ? hs->hsc_valsz : 1);
    if (!v) {
        OV_ERROR(ENOMEM, "Cannot allocate %jd bytes for value of node", (intmax_t)hs->hsc_valsz);
        ov_free(k);
        ov_free(n);
        return ENOMEM;
    }
    memcpy(k, key, hs->hsc_keysz);
    memcpy(v, val, hs->hsc_valsz);
    n->hsn_key = k;
    n->hsn_val = v;
    n->hsn_next = b->dyhashbkt_hd;
    b->dyhashbkt_hd = n;
    b->dyhashbkt_count++;
    // The total is shared by all buckets while the caller holds the lock of just one, so it has to
    // be atomic.
    ov_u32 total = ++hs->hsc_count;
    // Keys are binary; the text shown stops at the key's end.
    OV_DEBUG(1, "hv_dyhash_put key: %.*s, index: %d, hcount: %d, bcount: %d", (int)hs->hsc_keysz,
             static_cast<const char *>(k), (int)bi, (int)total, (int)b->dyhashbkt_count);
    return 0;
}

int hv_dyhash_put(hv_dyhsctx_t *hs, const void *key, const void *val)
{
    OV_ASSERT(hs && hs->hsc_magic == HV_HASH_MAGIC);
    OV_ASSERT(val != nullptr);
    // The key and sizes do not change, so the bucket can be chosen before its lock is taken.
    ov_u32 bi = hv_dyhash_get_bktidx(hs, key);
    hv_dyhashbkt_hd_t *b = hs->hsc_bkts[bi];
    ov_rwlock_excl(&b->dyhashbkt_rwlk);
    // Adds a node without looking for an equal key. A second put of the same key hides the first,
    // and removing it brings the first back; hv_dyhash_update avoids such duplicates.
    int rc = dyhash_insert_locked(hs, b, bi, key, val);
    ov_rwunlock(&b->dyhashbkt_rwlk);
    return rc;
}

void *hv_dyhash_get(hv_dyhsctx_t *hs, const void *key)
{
    OV_ASSERT(hs && hs->hsc_magic == HV_HASH_MAGIC);
    // Skips hashing and locking for an empty table. A put still in progress in another thread may
    // be missed, as if this lookup had come first.
    if (hs->hsc_count.load() == 0)
        return nullptr;
    hv_dyhashbkt_hd_t *b = hs->hsc_bkts[hv_dyhash_get_bktidx(hs, key)];
    void *val = nullptr;
    ov_rwlock_shared(&b->dyhashbkt_rwlk);
    for (hs_node_t *n = b->dyhashbkt_hd; n; n = n->hsn_next) {
        if (memcmp(n->hsn_key, key, hs->hsc_keysz) == 0) {
            // This is the table's own copy, not a new one: the caller must not free it, and
            // removing the key frees it.
            val = n->hsn_val;
            break;
        }
    }
    ov_rwunlock(&b->dyhashbkt_rwlk);
    return val;
}

int hv_dyhash_remove(hv_dyhsctx_t *hs, const void *key)
{
    OV_ASSERT(hs && hs->hsc_magic == HV_HASH_MAGIC);
    // A missing key is not an error: 0 is returned whether or not something was removed.
    if (hs->hsc_count.load() == 0)
        return 0;
    hv_dyhashbkt_hd_t *b = hs->hsc_bkts[hv_dyhash_get_bktidx(hs, key)];
    ov_rwlock_excl(&b->dyhashbkt_rwlk);
    for (hs_node_t **pp = &b->dyhashbkt_hd; *pp; pp = &(*pp)->hsn_next) {
        hs_node_t *n = *pp;
        if (memcmp(n->hsn_key, key, hs->hsc_keysz) != 0)
            continue;
        *pp = n->hsn_next;
        b->dyhashbkt_count--;
        ov_u32 total = --hs->hsc_count;
        OV_DEBUG(1, "hv_dyhash_remove key: %.*s, hcount: %d, bcount: %d", (int)hs->hsc_keysz,
                 static_cast<const char *>(key), (int)total, (int)b->dyhashbkt_count);
        // The node is already unlinked and the lock is held exclusively, so no reader is walking
        // this chain while it is freed.
        free_node(n);
        break;
    }
    ov_rwunlock(&b->dyhashbkt_rwlk);
    return 0;
}

int hv_dyhash_update(hv_dyhsctx_t *hs, const void *key, const void *val)
{
    OV_ASSERT(hs && hs->hsc_magic == HV_HASH_MAGIC);
    ov_u32 bi = hv_dyhash_get_bktidx(hs, key);
    hv_dyhashbkt_hd_t *b = hs->hsc_bkts[bi];
    int rc = 0;
    // The search and the insertion share one exclusive lock. If it were dropped in between, two
    // threads updating the same new key could both insert it.
    ov_rwlock_excl(&b->dyhashbkt_rwlk);
    hs_node_t *n = b->dyhashbkt_hd;
    while (n && memcmp(n->hsn_key, key, hs->hsc_keysz) != 0)
        n = n->hsn_next;
    if (n) {
        // The value is overwritten in place, so a pointer obtained earlier from hv_dyhash_get
        // still points to this entry and now shows the new bytes.
        memcpy(n->hsn_val, val, hs->hsc_valsz);
        OV_DEBUG(1, "hv_dyhash_update key: %.*s", (int)hs->hsc_keysz,
                 static_cast<const char *>(key));
    } else {
        // Only this path allocates, so an update of an existing key cannot fail with ENOMEM.
        rc = dyhash_insert_locked(hs, b, bi, key, val);
    }
    ov_rwunlock(&b->dyhashbkt_rwlk);
    return rc;
}
