// The pending-change record (MIMO) and its list head: the layout every room
// that carries a record names (transactions, folder buffers, journals, data
// placements). The records' operations are the folder lists' (hv_mimo.h in
// cache/ns/).
#pragma once

#include <cstddef>
#include <atomic>

#include "hv_cffl.h"
#include "hv_id.h"
#include "ov_types.h"

struct hv_txn;

// A record's flags: changed by the holder of its folder, and read by the
// cloud log's forced release under the journal's lock, which is not that
// holder's. Each access is one relaxed atomic operation; the record still
// copies and compares like a plain value.
class hv_mimo_flags_t {
public:
    hv_mimo_flags_t(ov_u32 v = 0) : v_(v) {}
    hv_mimo_flags_t(const hv_mimo_flags_t &o) : v_(o.load()) {}
    hv_mimo_flags_t &operator=(const hv_mimo_flags_t &o)
    {
        v_.store(o.load(), std::memory_order_relaxed);
        return *this;
    }
    hv_mimo_flags_t &operator=(ov_u32 v)
    {
        v_.store(v, std::memory_order_relaxed);
        return *this;
    }
    operator ov_u32() const { return load(); }
    ov_u32 load() const { return v_.load(std::memory_order_relaxed); }
    hv_mimo_flags_t &operator|=(ov_u32 bits)
    {
        v_.fetch_or(bits, std::memory_order_relaxed);
        return *this;
    }
    hv_mimo_flags_t &operator&=(ov_u32 bits)
    {
        v_.fetch_and(bits, std::memory_order_relaxed);
        return *this;
    }

private:
    std::atomic<ov_u32> v_;
};

// m_flags
#define HV_MIMO_ALLOCATED 0x1u     // record and entry from hv_mimo_get or hv_mimo_dup
#define HV_MIMO_EXISTING 0x2u      // the entry describes an object that already exists
#define HV_MIMO_SUPERSEDED 0x4u    // a later record continues the object
#define HV_MIMO_CALLER_OWNED 0x8u  // hv_mimo_make: record and 368-byte entry on the caller's side
#define HV_MIMO_FROM_LIST 0x10u    // the object stands on the folder list
#define HV_MIMO_RENAME_OUT 0x100u
#define HV_MIMO_DELETE 0x200u
#define HV_MIMO_MVOUT_MASK 0x300u
#define HV_MIMO_RENAME_IN 0x400u
#define HV_MIMO_CREATE 0x800u
#define HV_MIMO_MVIN_MASK 0xc00u
#define HV_MIMO_REPLACED_DEL 0x1000u  // continues an upload that replaced a deleted file
#define HV_MIMO_PURGE_DATA 0x2000u    // delete the data file with the record
#define HV_MIMO_UNLINKED 0x4000u      // made by replay for a folder not cached
#define HV_MIMO_CLASH_NAME 0x8000u    // the entry carries the cloud's clash name
#define HV_MIMO_REPLAY_DROPPED 0x10000u
#define HV_MIMO_CANCELLED 0x20000u
#define HV_MIMO_NO_PATCH 0x40000u  // its journal records keep their ids
#define HV_MIMO_TMPFILE 0x80000u
#define HV_MIMO_LNS_TO_CNS 0x100000u  // moves from the local into the cloud namespace
#define HV_MIMO_LNS_PUSHED 0x200000u  // its LNS push is complete
#define HV_MIMO_MV_TO_LNS 0x400000u   // a rename moved the file into the local namespace
#define HV_MIMO_PUSHED_DIR_OUT 0x800000u
#define HV_MIMO_CNS_OUT 0x1000000u  // a cloud object renamed to a temporary name
#define HV_MIMO_REPLACES_DEL 0x2000000u
#define HV_MIMO_LOOKUP 0x4000000u  // a lookup merges the found record into it
#define HV_MIMO_ALT_SET 0x10000000u
#define HV_MIMO_VAIN 0x20000000u
#define HV_MIMO_LNS_TMP_OUT 0x40000000u
#define HV_MIMO_DROPPED 0x80000000u  // deferred free: owned by its transaction

// Data states of a pending change.
#define HV_MSTATE_TRANSIENT 1
#define HV_MSTATE_UPDATED 2
#define HV_MSTATE_DCFS 3
#define HV_MSTATE_UPDATED_LNS 4
#define HV_MSTATE_LNS 5
#define HV_MSTATE_SNS 6

// m_ctyp of an entry resolved straight from the folder list.
#define HV_MCTYP_FROM_LIST 4

typedef struct hv_mimo {
    struct hv_mimo *m_next, *m_prev;      // work list inside one call
    struct hv_mimo *m_fnext, *m_fprev;    // the folder's chain of all its MIMOs
    struct hv_mimo *m_ftnext, *m_ftprev;  // the folder's move-in or move-out list
    struct hv_mimo *m_from;               // the earlier MIMO this one continues
    struct hv_txn *m_cltxnp;              // the cloud-log transaction carrying it
    cfs_id_t m_pfid;                      // the folder whose lists hold it
    cfs_id_t m_pveid;
    cfs_id_t m_dgid;
    cfs_path_t *m_cfp;  // entry: the list record layout, then the name
    ov_timespec m_lmtime;
    ov_u64 m_utxid;  // the lists are ordered by it
    ov_u8 m_ltk[16];
    hv_mimo_flags_t m_flags;
    ov_u32 m_state;
    ov_u32 m_ctyp;  // caching type: 1 PARTIAL, 2 BFULL, 3 FULL, 4 from the list
    cfs_id_t m_altgid, m_alteid;
    ov_u64 m_altsize;
} hv_mimo_t;

// The bound of a purge that drops every record of a folder (all ones).
#define HV_MIMO_DROP_ALL (~(ov_u64)0)

// A list head: its six links sit where a MIMO's do, so the head is the
// sentinel of its own ring. A folder's all-changes head uses m_fnext/m_fprev,
// its move-in and move-out heads m_ftnext/m_ftprev.
typedef struct hv_mimohd {
    hv_mimo_t *m_next, *m_prev;
    hv_mimo_t *m_fnext, *m_fprev;
    hv_mimo_t *m_ftnext, *m_ftprev;
    ov_u32 m_count;
} hv_mimohd_t;

static_assert(offsetof(hv_mimohd_t, m_fnext) == offsetof(hv_mimo_t, m_fnext));
static_assert(offsetof(hv_mimohd_t, m_ftnext) == offsetof(hv_mimo_t, m_ftnext));

// The head as the ring's sentinel node.
static inline hv_mimo_t *hv_mimohd_node(hv_mimohd_t *hd) { return (hv_mimo_t *)(void *)hd; }

// A later record of the folder (a rename's move-out, a new version, a
// re-creation after a delete) that found `m` by name continues it through
// m_from. Before `m` is freed none of them may point at it any more. The
// caller holds the folder.
static inline void hv_mimo_part_followers(hv_mimohd_t *chain, const hv_mimo_t *m)
{
    hv_mimo_t *h = hv_mimohd_node(chain);
    for (hv_mimo_t *f = h->m_fnext; f != h; f = f->m_fnext)
        if (f->m_from == m)
            f->m_from = nullptr;
}

static inline bool hv_mimo_is_mvin(const hv_mimo_t *m)
{
    return (m->m_flags & HV_MIMO_MVIN_MASK) != 0;
}
