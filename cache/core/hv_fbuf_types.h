// The folder buffer (hv_fbuf_t), its flags and the buckets of the folder
// tables: the layout every room that holds a folder names (data clones and
// saves, the metadata cache, the namespace operations). The tables, lookups
// and the buffers' life are the metadata cache's (hv_fbuf.h in cache/meta/).
#pragma once

#include <atomic>
#include <cstddef>
#include <pthread.h>

#include "hv_id.h"
#include "hv_mdattr.h"
#include "hv_mimo_types.h"
#include "ov_lock.h"
#include "ov_thread_annotations.h"
#include "ov_types.h"

struct hv_pinxattr;

// Canonical full paths are built in, and given in, buffers of this size.
#define HV_FB_PATHSZ 5000
#define HV_FB_NBUCKETS 16384
#define HV_FB_NAMEAREA 159  // inline name, terminator included

// fb_flags
#define HV_FB_REFRESH_QUEUED 0x1u
#define HV_FB_REFRESHING 0x2u
#define HV_FB_HEAPNAME 0x4u
#define HV_FB_LOCAL 0x8u
#define HV_FB_USER_DELETED 0x10u
#define HV_FB_ORPHANED 0x40u
#define HV_FB_PURG_NODEL 0x80u
#define HV_FB_REFRESHED 0x100u
#define HV_FB_NEVER_CLOUD 0x200u
#define HV_FB_FID_REPLACED 0x400u
#define HV_FB_PURGATORY 0x800u
#define HV_FB_PURGE_QUEUED 0x1000u
#define HV_FB_REINCARNATING 0x2000u
#define HV_FB_PAUSED 0x4000u
#define HV_FB_FF 0x8000u
#define HV_FB_DELAYED_REFRESH 0x10000u
#define HV_FB_PIN_VISITED 0x20000u
#define HV_FB_SCHED_REFRESH 0x40000u
#define HV_FB_EVICT_QUEUED 0x80000u
#define HV_FB_PSEUDO 0x100000u
#define HV_FB_MERGE_SRC 0x200000u
#define HV_FB_NEVER_REFRESH 0x400000u
// A refresh was asked for while one ran: the running one queues it as it
// ends. Held in memory only, like the refresh flags it goes with.
#define HV_FB_REFRESH_AGAIN 0x800000u
#define HV_FB_INHERITED 0x850u  // deleted by the user, orphaned, in purgatory
#define HV_FB_DELETED 0x810u
#define HV_FB_REPLAY_MASK 0xff000000u

// The name lock of a buffer: a spin lock held only while a name is copied or
// compared, or while a field that descendants read is written (see
// hv_fblookup.cc). Its holder takes no other lock but the name lock of the
// buffer's parent.
typedef struct CAPABILITY("mutex") hv_nmlock {
    pthread_spinlock_t nl_lock;
} hv_nmlock_t;

static inline void hv_nmlock_init(hv_nmlock_t *l) { pthread_spin_init(&l->nl_lock, 0); }
static inline void hv_nmlock_destroy(hv_nmlock_t *l) { pthread_spin_destroy(&l->nl_lock); }
static inline void hv_nmlock(hv_nmlock_t *l) ACQUIRE(l) NO_THREAD_SAFETY_ANALYSIS
{
    pthread_spin_lock(&l->nl_lock);
}
static inline void hv_nmunlock(hv_nmlock_t *l) RELEASE(l) NO_THREAD_SAFETY_ANALYSIS
{
    pthread_spin_unlock(&l->nl_lock);
}

struct hv_fbkt;
typedef struct hv_fbkt hv_fbkt_t;

typedef struct hv_fbuf {
    struct hv_fbuf *hv_inext, *hv_iprev;  // inode bucket chain
    struct hv_fbuf *hv_fnext, *hv_fprev;  // id bucket chain
    struct hv_fbuf *hv_pnext, *hv_pprev;  // name bucket chain
    // Written with fb_lock and fb_nmlock held; read under either (or under a
    // bucket of this buffer).
    struct hv_fbuf *fb_parent;
    hv_mimohd_t fb_mimo, fb_mvout, fb_mvin;
    ov_u64 fb_inode;  // written with fb_lock and fb_nmlock held, as fb_parent
    cfs_id_t fb_fid;  // written with fb_lock and fb_nmlock held, as fb_parent
    ov_timespec fb_atime, fb_cmtime;
    ov_timespec fb_rtime;  // written with fb_lock and fb_nmlock held
    ov_timespec fb_cfatime;
    ov_u32 fb_snum;
    ov_lock_t fb_lock;
    ov_lock_t fb_refresh_lock;
    // The folder-id barrier: held from acquire to release by a push
    // completion that changes this folder's ids, or by the transfer of a
    // user-log record that reads them (hv_jpatch.h). Taken after the folder
    // locks (buckets, fb_lock) and only ever try-locked under them.
    ov_lock_t fb_fidbar_lock;
    ov_cv_t fb_waiter_cv;
    ov_cv_t fb_evict_cv;
    hv_delxattr_t fb_delxattr;  // written with fb_lock and fb_nmlock held
    struct hv_pinxattr *fb_pinxattr;
    ov_u64 fb_cdonetxid, fb_reftxid, fb_cdtxid, fb_sddtxid;
    ov_u32 fb_holdcnt, fb_smbrefcnt, fb_gbrefcnt;
    // Written under fb_lock; descendants read it without, hence atomic.
    std::atomic<ov_u32> fb_flags;
    ov_u32 fb_hflags;  // inherited flags while fb_lock is held, else 0
    ov_u32 fb_waiters;
    ov_u32 fb_nlink;
    ov_u64 fb_size;
    void *fb_reserved;
    pthread_t fb_refresher;
    ov_u16 fb_cffl_ver;
    ov_u8 fb_perms;  // written with fb_lock and fb_nmlock held
    ov_s32 fb_cerrcnt;
    hv_nmlock_t fb_nmlock;
    // The buckets of the folded name and of the id, kept with them (by
    // hv_fbuf_rename_path and hv_fbuf_set_fid, the only writers of fb_path
    // and fb_fid) so that gets, puts and snapshots need not hash them again.
    hv_fbkt_t *fb_pbkt;
    hv_fbkt_t *fb_fbkt;
    char *fb_path;  // own name; with fb_patharea written under fb_lock and fb_nmlock
    char fb_patharea[HV_FB_NAMEAREA];
} hv_fbuf_t;

// A bucket is the sentinel of its chain: its links sit where a buffer's do.
struct hv_fbkt {
    hv_fbuf_t *hv_inext, *hv_iprev;
    hv_fbuf_t *hv_fnext, *hv_fprev;
    hv_fbuf_t *hv_pnext, *hv_pprev;
    ov_u64 hv_count;
    ov_rwlock_t hv_rwlock;
};
typedef hv_fbkt_t hv_inode_bkt_t;
typedef hv_fbkt_t hv_fid_bkt_t;
typedef hv_fbkt_t hv_path_bkt_t;

static_assert(offsetof(hv_fbkt_t, hv_pprev) == offsetof(hv_fbuf_t, hv_pprev));
static_assert(offsetof(hv_fbkt_t, hv_inext) == offsetof(hv_fbuf_t, hv_inext));

static inline hv_fbuf_t *hv_fbkt_node(hv_fbkt_t *b) { return (hv_fbuf_t *)(void *)b; }
