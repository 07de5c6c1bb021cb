// The group-id map. See hv_gidmap.h for what a remap is and how long it
// lives; the walks below lock one bucket at a time.
#include "hv_gidmap.h"

#include <cerrno>

#include "hv_fbuf.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

// Null until hv_allocate_gmap_buckets succeeds, and hv_gmap_hash indexes it without a check. The
// array must therefore be allocated and then passed through hv_init_gmap_buckets(1) before the
// first lookup, because the zero-filled links are not yet rings.
hv_gmap_bkt_t *hv_gmap = nullptr;

namespace {

// Works because gmn_next and gmn_prev come first in both structures. Only those two links may be
// used through the result: a node's other fields would overlay gm_count and the lock.
hv_gmnode_t *head_of(hv_gmap_bkt_t *b) { return (hv_gmnode_t *)(void *)b; }

bool same(const cfs_id_t *a, const cfs_id_t *b) { return hv_cfs_id_compare(a, b) == 0; }

// As a temporary in a log call's arguments it lives until the full expression ends, so the text
// stays valid for the whole call.
struct IdText {
    char s[HV_UUID_STRLEN + 1];
    explicit IdText(const cfs_id_t *id) { hv_cfs_id_tostr(id, s); }
};

// The oldest node of bucket b that a reference to gid made at seqno follows;
// the bucket held.
hv_gmnode_t *next_hop(hv_gmap_bkt_t *b, const cfs_id_t *gid, ov_u64 seqno, bool log)
{
    hv_gmnode_t *head = head_of(b);
    for (hv_gmnode_t *n = b->gmn_prev; n != head; n = n->gmn_prev) {
        if (log && ov_debug > 2)
            OV_DEBUG(2, "Gmap cmp %s:%s seqno:pseqno %llu:%llu", IdText(gid).s,
                     IdText(&n->gmn_ogid).s, (unsigned long long)seqno,
                     (unsigned long long)n->gmn_push_seqno);
        // The comparison is strict. With remaps of one gid stamped 10 and 20, a reference made at
        // 5 follows the first, one made at 10 follows the second, and one made at 20 follows
        // neither.
        if (same(&n->gmn_ogid, gid) && n->gmn_push_seqno > seqno)
            return n;
    }
    return nullptr;
}

// One reference more (delta 1) or less (-1) along the chain of ogid from
// seqno.
void walk_refs(const cfs_id_t *ogid, ov_u64 seqno, int delta, const char *file,
               int line) NO_THREAD_SAFETY_ANALYSIS
{
    cfs_id_t cur = *ogid;
    ov_u64 s = seqno;
    // Only the current id's bucket is locked, and it is released before the next one is taken.
    // With A to B stamped 10 and B to C stamped 20, a walk from A at 5 changes both counts and
    // ends when C has no later remap.
    for (;;) {
        hv_gmap_bkt_t *b = hv_gmap_hash(&cur);
        ov_rwlock_excl(&b->gm_rwlock);
        hv_gmnode_t *n = next_hop(b, &cur, s, false);
        if (!n) {
            ov_rwunlock(&b->gm_rwlock);
            return;
        }
        n->gmn_refcnt += delta;
        // The next id and stamp are copied out here because the node may be freed below.
        cur = n->gmn_ngid;
        s = n->gmn_push_seqno;
        if (delta > 0) {
            if (ov_debug > 2)
                OV_DEBUG(2, "Incremented the refcnt of %s => %s to %d from %s:%d", IdText(ogid).s,
                         IdText(&n->gmn_ngid).s, n->gmn_refcnt, file, line);
        } else if (n->gmn_refcnt <= 0) {
            if (ov_debug > 2)
                OV_DEBUG(2, "Deleting gmap entry for %s", IdText(ogid).s);
            hv_removegid_from_gmbkt(b, n);
        }
        ov_rwunlock(&b->gm_rwlock);
    }
}

}  // namespace

hv_gmap_bkt_t *hv_gmap_hash(const cfs_id_t *ogid)
{
    // The mask picks a valid index only while HV_GMAP_NBUCKETS is a power of two; 16384 gives the
    // mask 16383.
    return &hv_gmap[hv_md5_low64(ogid->id, sizeof(ogid->id)) & (HV_GMAP_NBUCKETS - 1)];
}

hv_gmap_bkt_t *hv_gmap_hash_v2(const cfs_id_t *ogid, int *slot)
{
    hv_gmap_bkt_t *b = hv_gmap_hash(ogid);
    if (slot)
        *slot = (int)(b - hv_gmap);
    return b;
}

// Does not look for an existing remap of ogid: several may coexist, told apart by their stamps. On
// ENOMEM neither the chain nor *slot has been changed.
int hv_addgid2gmbkt(const cfs_id_t *ogid, const cfs_id_t *ngid, const cfs_id_t *neid, ov_u64 seqno,
                    ov_u64 txid, int refcnt, int *slot)
{
    int idx = 0;
    hv_gmap_bkt_t *b = hv_gmap_hash_v2(ogid, &idx);
    auto *n = static_cast<hv_gmnode_t *>(ov_calloc(1, sizeof(hv_gmnode_t)));
    if (!n) {
        OV_ERROR(ENOMEM, "Cannot allocate space to add %s:%s.%s in gmap", IdText(ogid).s,
                 IdText(ngid).s, IdText(neid).s);
        return ENOMEM;
    }
    // The starting count has to cover references already out, since their later hv_dec_gmap_refcnt
    // walks will pass through this node too.
    n->gmn_refcnt = refcnt;
    n->gmn_push_seqno = seqno;
    n->gmn_txid = txid;
    n->gmn_ogid = *ogid;
    n->gmn_ngid = *ngid;
    n->gmn_neid = *neid;
    if (ov_debug > 2)
        OV_DEBUG(2, "Gmap add %s:%s.%s seqno %llu refcnt %d", IdText(ogid).s, IdText(ngid).s,
                 IdText(neid).s, (unsigned long long)seqno, refcnt);
    hv_gmnode_t *head = head_of(b);
    n->gmn_next = b->gmn_next;
    n->gmn_prev = head;
    // In an empty bucket gmn_next is the head itself, so this sets the bucket's own gmn_prev and
    // the new node becomes the tail as well.
    b->gmn_next->gmn_prev = n;
    b->gmn_next = n;
    b->gm_count++;
    if (slot)
        *slot = idx;
    return 0;
}

// The ring needs no special case for the first or last node. The node is freed here, so a caller
// must read whatever it needs from it beforehand.
void hv_removegid_from_gmbkt(hv_gmap_bkt_t *bkt, hv_gmnode_t *node)
{
    if (ov_debug > 2)
        OV_DEBUG(2, "Gmap del %s:%s.%s seqno %llu", IdText(&node->gmn_ogid).s,
                 IdText(&node->gmn_ngid).s, IdText(&node->gmn_neid).s,
                 (unsigned long long)node->gmn_push_seqno);
    node->gmn_prev->gmn_next = node->gmn_next;
    node->gmn_next->gmn_prev = node->gmn_prev;
    bkt->gm_count--;
    ov_free(node);
}

// Takes the bucket's lock itself, so the caller must not hold it. True means a remap with txid was
// found and lost one reference, not that it is gone.
bool hv_removegid_bytxid(ov_u64 txid, int slot)
{
    if (slot < 0 || slot >= HV_GMAP_NBUCKETS)
        return false;
    hv_gmap_bkt_t *b = &hv_gmap[slot];
    ov::WriteGuard g(&b->gm_rwlock);
    hv_gmnode_t *head = head_of(b);
    for (hv_gmnode_t *n = b->gmn_prev; n != head; n = n->gmn_prev) {
        if (n->gmn_txid != txid)
            continue;
        // Tests the count before the decrement: 2 becomes 1 and the node stays, 1 becomes 0 and it
        // is removed. The return below keeps the loop from reading a freed node's link.
        if (n->gmn_refcnt-- == 1) {
            if (ov_debug > 2)
                OV_DEBUG(2, "Deleting gmap entry for %s", IdText(&n->gmn_ogid).s);
            hv_removegid_from_gmbkt(b, n);
        }
        return true;
    }
    return false;
}

void hv_inc_gmap_refcnt(const cfs_id_t *ogid, ov_u64 seqno, const char *file, int line)
{
    if (ov_debug > 2)
        OV_DEBUG(2, "Incrementing the refcnt of %s from %s:%d", IdText(ogid).s, file, line);
    walk_refs(ogid, seqno, 1, file, line);
}

// Needs the ogid and seqno given to hv_inc_gmap_refcnt; another seqno could select other remaps
// and drop references that belong to someone else.
void hv_dec_gmap_refcnt(const cfs_id_t *ogid, ov_u64 seqno, const char *file, int line)
{
    if (ov_debug > 2)
        OV_DEBUG(2, "Decrementing the refcnt of %s from %s:%d", IdText(ogid).s, file, line);
    walk_refs(ogid, seqno, -1, file, line);
}

bool hv_get_next_gid_from_gmap(const cfs_id_t *ogid, cfs_id_t *ngid, cfs_id_t *neid, ov_u64 *seqno,
                               int *refcnt, int locked) NO_THREAD_SAFETY_ANALYSIS
{
    hv_gmap_bkt_t *b = hv_gmap_hash(ogid);
    if (!locked)
        ov_rwlock_shared(&b->gm_rwlock);
    hv_gmnode_t *n = next_hop(b, ogid, *seqno, true);
    if (n) {
        if (neid)
            *neid = n->gmn_neid;
        // ogid is not read after this point, which lets hv_get_latest_gid_from_gmap pass the same
        // storage for both.
        if (ngid)
            *ngid = n->gmn_ngid;
        *seqno = n->gmn_push_seqno;
        if (refcnt)
            *refcnt = n->gmn_refcnt;
    }
    if (!locked)
        ov_rwunlock(&b->gm_rwlock);
    // Only compares the pointer: once the bucket is released, another thread may free the node.
    return n != nullptr;
}

bool hv_get_latest_gid_from_gmap(const cfs_id_t *ogid, cfs_id_t *newgid, cfs_id_t *neweid,
                                 ov_u64 *fseqno, ov_u64 seqno)
{
    // Copied because newgid may share ogid's storage, and the log line below still needs the
    // starting id.
    const cfs_id_t orig = *ogid;
    cfs_id_t cur = orig, eid{};
    ov_u64 s = seqno;
    int refcnt = 0;
    bool found = false;
    // Each hop needs a later stamp than the one before, so even a cycle of
    // gids ends.
    while (hv_get_next_gid_from_gmap(&cur, &cur, &eid, &s, &refcnt, 0))
        found = true;
    if (found && newgid) {
        *newgid = cur;
        if (fseqno)
            *fseqno = s;
    }
    if (found && neweid)
        *neweid = eid;
    if (ov_debug > 2)
        OV_DEBUG(2, "Gmap get %s:%s, seqno:pseqno %llu:%llu, refcnt: %d", IdText(&orig).s,
                 IdText(&cur).s, (unsigned long long)seqno, (unsigned long long)s, refcnt);
    return found;
}

// Frees the array alone. Nodes still chained would leak, so hv_init_gmap_buckets(0) empties the
// buckets before calling this.
void hv_deallocate_gmap_buckets(void)
{
    ov_free_safe(hv_gmap);
    hv_gmap = nullptr;
}

int hv_allocate_gmap_buckets(void)
{
    hv_gmap = static_cast<hv_gmap_bkt_t *>(ov_calloc(HV_GMAP_NBUCKETS, sizeof(hv_gmap_bkt_t)));
    if (!hv_gmap) {
        OV_ERROR(errno, "cannot allocate %jd bytes for gid map buckets",
                 (intmax_t)(HV_GMAP_NBUCKETS * sizeof(hv_gmap_bkt_t)));
        return 1;
    }
    return 0;
}

void hv_init_gmap_buckets(int init)
{
    // Covers a failed allocation and a repeated tear-down, since the array pointer is null in
    // both.
    if (!hv_gmap)
        return;
    // Chains are changed here without taking gm_rwlock, so no other thread may be using the map
    // during set-up or tear-down.
    for (int i = 0; i < HV_GMAP_NBUCKETS; i++) {
        hv_gmap_bkt_t *b = &hv_gmap[i];
        if (!init) {
            // What is left at the end belongs to nobody any more.
            while (b->gmn_next && b->gmn_next != head_of(b))
                hv_removegid_from_gmbkt(b, b->gmn_next);
        }
        b->gmn_next = b->gmn_prev = head_of(b);
        b->gm_count = 0;
        if (init)
            ov_init_rwlock(&b->gm_rwlock);
        else
            ov_deinit_rwlock(&b->gm_rwlock);
    }
    // Comes after the loop because the locks being ended live inside the array.
    if (!init)
        hv_deallocate_gmap_buckets();
}
