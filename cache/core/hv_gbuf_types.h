// The file buffer (hv_gbuf_t), its states and flags and the buckets of the
// file tables: the layout every room that holds a file names (data clones,
// the block cache, the metadata cache, the lock managers). The tables,
// lookups and the buffers' life are the metadata cache's (hv_gbuf.h in
// cache/meta/); the lock records it points to are the lock managers'
// (cache/posix/).
#pragma once

#include <atomic>
#include <cstddef>

#include "hv_fbuf_types.h"
#include "hv_id.h"
#include "ov_lock.h"
#include "ov_types.h"

struct hv_gfl;
struct hv_xlm;

#define HV_GB_NBUCKETS 16384
#define HV_GB_PATHSZ 5000
#define HV_GB_NAMEMAX 256  // a name with its terminator, as a rename copies it

// gb_state: the data states shared with the pending-change records.
#define HV_GB_TRANSIENT 1
#define HV_GB_UPDATED 2
#define HV_GB_DCFS 3
#define HV_GB_UPDATED_LNS 4
#define HV_GB_LNS 5
#define HV_GB_SNS 6

// gb_flags
#define HV_GB_DELETED 0x1u
#define HV_GB_REPLACED_DST 0x2u
#define HV_GB_DST_CLONE_GONE 0x4u
#define HV_GB_EVICT_MARK 0x8u
#define HV_GB_EVICT_DCFS_GONE 0x10u
#define HV_GB_BMHDL 0x20u
#define HV_GB_CLONE_KIND 0x40u
#define HV_GB_CLONE_PARTIAL 0x80u
#define HV_GB_UPLOAD_STARTED 0x100u
#define HV_GB_CLONE_FULLCOPY 0x400u
#define HV_GB_CLONE_MOVED 0x800u
#define HV_GB_SUPERSEDED 0x1000u
#define HV_GB_DELMARKS 0x19u

struct hv_gbkt;
typedef struct hv_gbkt hv_gbkt_t;

typedef struct hv_gbuf {
    struct hv_gbuf *hv_inext, *hv_iprev;  // eid chain
    struct hv_gbuf *hv_gnext, *hv_gprev;  // gid chain
    struct hv_gbuf *hv_pnext, *hv_pprev;  // name chain
    hv_fbuf_t *gb_parent;
    struct hv_gfl *gb_gfl;
    struct hv_xlm *gb_xlm;
    cfs_id_t gb_gid;
    cfs_id_t gb_eid;
    cfs_id_t gb_pveid;
    ov_u32 gb_state;
    // Written under gb_lock, or with all three buckets held exclusively;
    // lookups read it under a bucket alone, hence atomic.
    std::atomic<ov_u32> gb_flags;
    ov_u32 gb_smbprefcnt;
    ov_u32 gb_smbpsdocnt;
    ov_u32 gb_smbreaders;
    ov_u32 gb_smbwriters;
    ov_u32 gb_holdcnt;
    ov_u32 gb_rcachecnt;
    ov_u32 gb_waiters;
    ov_u64 gb_inode;
    ov_cv_t gb_waiter_cv;
    ov_u64 gb_gen;
    ov_lock_t gb_cvlock;
    ov_lock_t gb_lock;
    int gb_dfd;
    void *gb_bmhdl;
    char *gb_path;
    char gb_patharea[];
} hv_gbuf_t;

// A bucket is the sentinel of its chain: its links sit where a buffer's do.
struct hv_gbkt {
    hv_gbuf_t *hv_inext, *hv_iprev;
    hv_gbuf_t *hv_gnext, *hv_gprev;
    hv_gbuf_t *hv_pnext, *hv_pprev;
    ov_u64 hv_count;
    ov_rwlock_t hv_rwlock;
};
typedef hv_gbkt_t hv_eid_bkt_t;
typedef hv_gbkt_t hv_gid_bkt_t;
typedef hv_gbkt_t hv_gpath_bkt_t;

static_assert(offsetof(hv_gbkt_t, hv_pprev) == offsetof(hv_gbuf_t, hv_pprev));
static_assert(offsetof(hv_gbkt_t, hv_gnext) == offsetof(hv_gbuf_t, hv_gnext));

static inline hv_gbuf_t *hv_gbkt_node(hv_gbkt_t *b) { return (hv_gbuf_t *)(void *)b; }

// 1 partial, 2 block-full, 3 full.
static inline int hv_gb_clone_kind(ov_u32 gbflags)
{
    if (gbflags & HV_GB_CLONE_PARTIAL)
        return 1;
    if ((gbflags & HV_GB_CLONE_KIND) && (gbflags & HV_GB_BMHDL))
        return 2;
    return 3;
}
