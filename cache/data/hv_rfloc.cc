/*
 * Keeps a reference-counted table, held in hv_gctx, that tells in which area a version's file
 * lies. Entries are keyed by the text of group and entry identifier. Changes follow one pattern:
 * make_key, lookup into a local copy, edit the copy, then write it back through the hash table.
 * hv_rfloc_init must come before additions, while lookups without a table just find nothing. No
 * lock is taken here around the lookup and the write that follows it.
 */
#include "hv_rfloc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hv_ctx.h"
#include "hv_hash.h"
#include "ov_fault.h"
#include "ov_logging_common.h"

namespace {

struct Key {
    char k[HV_RFLOC_KEYLEN];
};

// Builds "<gid>.<eid>" in a fixed-size array. The table is created with the full HV_RFLOC_KEYLEN
// as key length, so the bytes after the terminator are zeroed to make equal identifiers give
// identical arrays.
Key make_key(const cfs_id_t *gid, const cfs_id_t *eid)
{
    Key key;
    memset(key.k, 0, sizeof(key.k));
    char g[HV_UUID_STRLEN + 1], e[HV_UUID_STRLEN + 1];
    snprintf(key.k, sizeof(key.k), "%s.%s", hv_cfs_id_tostr(gid, g), hv_cfs_id_tostr(eid, e));
    return key;
}

hv_dyhsctx_t *table() { return hv_gctx ? hv_gctx->hvt_rflh : nullptr; }

// A stored copy of the entry, or false when absent.
bool lookup(const Key &key, hv_rfloc_val_t *out)
{
    hv_dyhsctx_t *t = table();
    if (!t)
        return false;
    auto *v = (const hv_rfloc_val_t *)hv_dyhash_get(t, key.k);
    if (!v)
        return false;
    // The caller gets its own copy, so an edit takes effect only once it is written back with an
    // update or put.
    memcpy(out, v, sizeof(*out));
    return true;
}

// A null pointer leaves its field unchanged. A non-null update_refcnt adds one reference.
void apply(hv_rfloc_val_t *v, const hv_rfloc_t *location, const bool *update_refcnt,
           const ov_u64 *txid)
{
    if (location)
        v->rflh_loc = *location;
    if (update_refcnt)
        v->rflh_refcnt++;
    if (txid)
        v->rflh_txid = *txid;
}

// Holds callers to the two results expected from the table: success or out of memory.
int store_result(int rc)
{
    OV_ASSERT(rc == 0 || rc == ENOMEM);
    return rc;
}

}  // namespace

// Failure is reported as -1, not as an errno.
int hv_rfloc_init(void)
{
    hv_gctx->hvt_rflh = hv_dyhash_init(HV_RFLOC_KEYLEN, sizeof(hv_rfloc_val_t));
    return hv_gctx->hvt_rflh ? 0 : -1;
}

void hv_rfloc_deinit(void)
{
    if (!hv_gctx || !hv_gctx->hvt_rflh)
        return;
    hv_dyhash_deinit(hv_gctx->hvt_rflh);
    // Clearing the pointer makes a second call harmless and lets later lookups report absence.
    hv_gctx->hvt_rflh = nullptr;
}

hv_rfloc_t hv_rfloc_getloc(const cfs_id_t *gid, const cfs_id_t *eid)
{
    hv_rfloc_val_t v;
    return lookup(make_key(gid, eid), &v) ? v.rflh_loc : HV_RFLOC_INVALID;
}

// Returns -1 for an unknown version and then leaves the three outputs unwritten.
int hv_rfloc_getinfo(const cfs_id_t *gid, const cfs_id_t *eid, ov_u64 *txidp, ov_u32 *refcntp,
                     int *locp)
{
    hv_rfloc_val_t v;
    if (!lookup(make_key(gid, eid), &v))
        return -1;
    *txidp = v.rflh_txid;
    *refcntp = v.rflh_refcnt;
    *locp = v.rflh_loc;
    return 0;
}

// Registers a version with one reference, or adds a reference if it is already known. In the
// second case location and txid are ignored: an entry with count 1 becomes 2 and keeps its stored
// area.
int hv_rfloc_add(const cfs_id_t *gid, const cfs_id_t *eid, hv_rfloc_t location, ov_u64 txid,
                 const char *filenm, int lineno)
{
    Key key = make_key(gid, eid);
    hv_rfloc_val_t v;
    if (lookup(key, &v)) {
        v.rflh_refcnt++;
        int rc = store_result(hv_dyhash_update(table(), key.k, &v));
        if (rc) {
            OV_ERROR(rc, "updating ref-cnt failed for key: %s", key.k);
            return rc;
        }
    } else {
        // A failed lookup leaves v unwritten, so it is cleared before the fields are filled in.
        v = {};
        hv_cfs_id_copy(&v.rflh_gid, gid);
        hv_cfs_id_copy(&v.rflh_eid, eid);
        v.rflh_txid = txid;
        v.rflh_refcnt = 1;
        v.rflh_loc = location;
        int rc = store_result(hv_dyhash_put(table(), key.k, &v));
        if (rc) {
            OV_ERROR(rc, "inserting entry failed for key %s", key.k);
            return rc;
        }
    }
    OV_DEBUG(1, "Added rfloc key: %s txid: %lld by %s:%d", key.k, (long long)txid, filenm, lineno);
    return 0;
}

// Changes selected fields of a known version; an unknown one is not an error and returns 0.
int hv_rfloc_updt_val(const cfs_id_t *gid, const cfs_id_t *eid, const hv_rfloc_t *location,
                      const bool *update_refcnt, const ov_u64 *txid, const char *filenm, int lineno)
{
    Key key = make_key(gid, eid);
    hv_rfloc_val_t v;
    if (!lookup(key, &v))
        return 0;
    apply(&v, location, update_refcnt, txid);
    int rc = store_result(hv_dyhash_update(table(), key.k, &v));
    if (rc)
        return rc;
    OV_DEBUG(1, "Updated value for key: %s by %s:%d", key.k, filenm, lineno);
    return 0;
}

// Moves an entry to a new key with its count, area and txid intact. Equal keys return before the
// crash point, and an absent old key still returns 0.
int hv_rfloc_updt_key(const cfs_id_t *oldgid, const cfs_id_t *oldeid, const cfs_id_t *newgid,
                      const cfs_id_t *neweid, const char *filenm, int lineno)
{
    if (hv_cfs_id_compare(oldgid, newgid) == 0 && hv_cfs_id_compare(oldeid, neweid) == 0)
        return 0;
    // A re-key can fail as a full table does: the crash point reports it.
    if (int rc = OV_CRASH_POINT(HV_RFLOC_CRASH_UPDT_KEY))
        return rc;
    Key okey = make_key(oldgid, oldeid), nkey = make_key(newgid, neweid);
    hv_rfloc_val_t v;
    if (lookup(okey, &v)) {
        // v is a local copy, so it outlives the removed entry and can be stored under the new key.
        hv_dyhash_remove(table(), okey.k);
        int rc = store_result(hv_dyhash_put(table(), nkey.k, &v));
        if (rc)
            return rc;
    }
    OV_DEBUG(1, "Updated rfloc old-key: %s, %s by %s:%d", okey.k, nkey.k, filenm, lineno);
    return 0;
}

// Equal old and new keys return before the values are applied, so a change of values alone goes
// through hv_rfloc_updt_val.
int hv_rfloc_updt_key_and_val(const cfs_id_t *oldgid, const cfs_id_t *oldeid,
                              const cfs_id_t *newgid, const cfs_id_t *neweid,
                              const hv_rfloc_t *location, const bool *update_refcnt,
                              const ov_u64 *txid, const char *filenm, int lineno)
{
    if (hv_cfs_id_compare(oldgid, newgid) == 0 && hv_cfs_id_compare(oldeid, neweid) == 0)
        return 0;
    Key okey = make_key(oldgid, oldeid), nkey = make_key(newgid, neweid);
    hv_rfloc_val_t v;
    if (!lookup(okey, &v))
        return 0;
    apply(&v, location, update_refcnt, txid);
    hv_dyhash_remove(table(), okey.k);
    int rc = store_result(hv_dyhash_put(table(), nkey.k, &v));
    if (rc)
        return rc;
    OV_DEBUG(1, "Updated key and val. Old-key: %s new-key: %s by %s:%d", okey.k, nkey.k, filenm,
             lineno);
    return 0;
}

// Gives back one reference: a count of 3 becomes 2, while a count of 1 removes the entry. An
// unknown version returns 0, so a repeated removal is not an error.
int hv_rfloc_remove(const cfs_id_t *gid, const cfs_id_t *eid, const char *filenm, int lineno)
{
    Key key = make_key(gid, eid);
    hv_rfloc_val_t v;
    if (!lookup(key, &v))
        return 0;
    if (v.rflh_refcnt < 2) {
        hv_dyhash_remove(table(), key.k);
        OV_DEBUG(1, "Removed rfloc key: %s by %s:%d", key.k, filenm, lineno);
        return 0;
    }
    v.rflh_refcnt--;
    int rc = store_result(hv_dyhash_update(table(), key.k, &v));
    if (rc)
        return rc;
    OV_DEBUG(1, "Reduced refcnt for key %s by %s:%d", key.k, filenm, lineno);
    return 0;
}

// Works out the area from the version's recorded state without consulting the table. DCFS state
// alone is split further, by m_ctyp, between BLKFS and DCFS.
hv_rfloc_t hv_rfloc_get_loc_from_mimo(const hv_mimo_t *mimo)
{
    hv_rfloc_t loc = HV_RFLOC_INVALID;
    switch (mimo->m_state) {
    case HV_MSTATE_TRANSIENT:
    case HV_MSTATE_UPDATED:
    case HV_MSTATE_UPDATED_LNS: loc = HV_RFLOC_TRANSIENT; break;
    case HV_MSTATE_DCFS: loc = mimo->m_ctyp == 1 ? HV_RFLOC_BLKFS : HV_RFLOC_DCFS; break;
    case HV_MSTATE_LNS: loc = HV_RFLOC_LNS; break;
    case HV_MSTATE_SNS: loc = HV_RFLOC_SNS; break;
    default: OV_ASSERT(mimo->m_state >= HV_MSTATE_TRANSIENT && mimo->m_state <= HV_MSTATE_SNS);
    }
    // The flag is tested after the switch so that it overrides the state: a version in DCFS state
    // with this flag set yields LNS.
    if (mimo->m_flags & HV_MIMO_MV_TO_LNS)
        loc = HV_RFLOC_LNS;
    return loc;
}
