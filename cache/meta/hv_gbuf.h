// File buffers, the three file tables (by entry id, by group id, by folded
// name), and the lookups that find and lock a file alone or with its parent
// folder. The lock order and which lock guards which field are written out at
// the top of hv_gblookup.cc.
//
// A file buffer lives while something refers to it: an open, a read-cache
// job, a hold of a transaction or of a lock-layer task, or a cloud lock that
// is still prefetched. Its references are counted under gb_lock; the release
// that leaves none frees it (hv_putgb, hv_gbdel).
#pragma once

#include <atomic>
#include <cstddef>

#include "hv_fbuf.h"
#include "hv_gbuf_types.h"
#include "hv_gidmap.h"
#include "hv_id.h"
#include "hv_lkrec.h"
#include "hv_fbrec.h"
#include "ov_lock.h"
#include "ov_mempool.h"
#include "ov_thread_annotations.h"
#include "ov_types.h"

#define HV_GBUF_MPOOL_NAME "GBUF_MPOOL"
#define HV_GBUF_MPOOL_MAGIC 0x6bacce55u
#define HV_GBUF_OBJSIZE 1024
#define HV_GBUF_OBJCOUNT 8192
#define HV_GBUF_BLKCOUNT 8

// A file buffer at one moment, taken under one bucket.
typedef struct hv_gbinfo {
    int gbin_lkstate;
    char gbin_lktoken[HV_GFL_TOKENSZ];
    cfs_id_t gbin_gid, gbin_eid;
    cfs_id_t gbin_pfid;
    hv_gpath_bkt_t *gbin_pbkt;
    hv_gid_bkt_t *gbin_gbkt;
    hv_eid_bkt_t *gbin_ebkt;
    ov_u64 gbin_flags;
    ov_u64 gbin_gflflags;
    ov_u32 gbin_smbwriters, gbin_smbreaders;
} hv_gbinfo_t;

typedef struct hv_gbid {
    hv_gbinfo_t gbi_info;
    char gbi_path[HV_GB_PATHSZ];  // canonical full path of the file
} hv_gbid_t;

// A file buffer locked with its parent folder. The caller zero-fills it and
// sets gbp_pfp (5000 bytes, or null) before the call.
typedef struct hv_gbpfb_lock {
    char *gbp_pfp;
    hv_fbuf_t *gbp_pfb;
    hv_gbuf_t *gbp_gb;
} hv_gbpfb_lock_t;

extern hv_eid_bkt_t *hv_ehash;
extern hv_gid_bkt_t *hv_ghash;
extern hv_gpath_bkt_t *hv_gphash;
extern ov_mpool_t *hv_gbuf_mpool;

// ---- tables (hv_gbuf.cc) ------------------------------------------------------

hv_eid_bkt_t *hv_eid_hash(const cfs_id_t *eid);
hv_gid_bkt_t *hv_gid_hash(const cfs_id_t *gid);
// The name folded to lower case first; null with ENAMETOOLONG when the folded
// name would need 5000 bytes or more.
hv_gpath_bkt_t *hv_gdentrycase_hash(const char *name);
// A name that is already lower-cased (the last component of a canonical path).
hv_gpath_bkt_t *hv_gdentry_hash(const char *name);

// The bucket held exclusively.
void hv_gbadd2ebkt(hv_gbuf_t *gb, hv_eid_bkt_t *b);
void hv_gbadd2gbkt(hv_gbuf_t *gb, hv_gid_bkt_t *b);
void hv_gbadd2pbkt(hv_gbuf_t *gb, hv_gpath_bkt_t *b);
void hv_gbremove_from_ebkt(hv_gbuf_t *gb, hv_eid_bkt_t *b);
void hv_gbremove_from_gbkt(hv_gbuf_t *gb, hv_gid_bkt_t *b);
void hv_gbremove_from_pbkt(hv_gbuf_t *gb, hv_gpath_bkt_t *b);

int hv_allocate_gb_buckets(void);
void hv_init_gb_buckets(int init);
void hv_deallocate_gb_buckets(void);

// ---- buffers (hv_gbuf.cc) ------------------------------------------------------

// The engine start's file-buffer pool; 0, or ENOMEM after the ERROR line.
int hv_create_gbuf_mpool(void);
hv_gbuf_t *hv_gbuf_alloc(const char *name);
void hv_free_gbuf(hv_gbuf_t *gb);
// A buffer in no table yet; counted in pfb, whose fb_lock the caller holds.
hv_gbuf_t *hv_gbnew(const char *name, const cfs_id_t *gid, const cfs_id_t *eid, hv_fbuf_t *pfb,
                    ov_u32 flags);
// Enters a new buffer into the three tables under its buckets.
void hv_gbcommit(hv_gbuf_t *gb, const char *fullpath);
// The same for a caller that holds the buffer's name, gid and eid buckets
// exclusively, and the gid bucket of its newest gid (the same bucket unless a
// remap stamped after the current sequence number names its gid).
void hv_gbadd(hv_gbuf_t *gb, const char *fullpath);
// Removes the buffer of this gid and generation and frees it, when it is
// still in the tables with no reference and no cloud lock; otherwise leaves
// it. Takes the buffer's buckets exclusively, so the caller holds none of
// them. True when it freed the buffer.
bool hv_gbdel(const cfs_id_t *gid, ov_u64 gen);
hv_gbuf_t *hv_gb_validate(hv_gbuf_t *gb);
// Caches an open data descriptor in the buffer of gid; EIO when the file has
// no buffer. A descriptor cached before is closed.
int hv_gb_cache_dfd(const cfs_id_t *gid, ov_u64 seqno, int dfd);
// gb_lock held. The result of the close, or 0 when there was no descriptor.
int hv_gb_close_dfd(hv_gbuf_t *gb);

void hv_debug_validate_gb_bmap(hv_gbuf_t *gb);
void hv_debug_validate_gb_update(hv_gbuf_t *gb, const cfs_id_t *ngid, const cfs_id_t *neid,
                                 const char *npath);

// ---- lookups (hv_gblookup.cc) ------------------------------------------------------

bool hv_match_gbflags(int lookup, ov_u32 gbflags, ov_u32 fbflags);
bool hv_match_gbgen(ov_u64 lookup_gen, ov_u64 gb_gen);

// The caller holds the bucket at least shared.
hv_gbuf_t *hv_findgb_bygid(const cfs_id_t *gid, ov_u64 gen);
hv_gbuf_t *hv_findgb_byeid(const cfs_id_t *eid);
hv_gbuf_t *hv_findgb_bypath(const char *fullpath, ov_u32 *hflags, int fb_lookup_flags);

// Snapshots. gb_lock of the buffer is taken for the counts and the cloud lock
// (by hv_gb2id too); a caller that holds it uses hv_gb2info_locked.
hv_gbinfo_t *hv_gb2info(hv_gbuf_t *gb, hv_gbinfo_t *info);
hv_gbinfo_t *hv_gb2info_locked(hv_gbuf_t *gb, hv_gbinfo_t *info);
hv_gbid_t *hv_gb2id(hv_gbuf_t *gb, const char *fbpath, hv_gbid_t *gbid);
int hv_build_gbid(const char *path, const cfs_id_t *gid, const cfs_id_t *eid, hv_gbid_t *gbid);
hv_gbinfo_t *hv_getgbinfo_bygid(const cfs_id_t *gid, hv_gbinfo_t *info, ov_u64 gen, int flags);
hv_gbinfo_t *hv_getgbinfo_bypath(const char *fullpath, hv_gbinfo_t *info, int gb_flags,
                                 int fb_flags);
hv_gbid_t *hv_getgbid_bypath(const char *fullpath, hv_fbuf_t *pfb, hv_gbid_t *gbid, int flags);
hv_gbid_t *hv_getgbid_byeid(const cfs_id_t *eid, hv_gbid_t *gbid, hv_fbuf_t *pfb, int flags);
hv_gbid_t *hv_getgbid_bygid(const cfs_id_t *gid, hv_gbid_t *gbid, hv_fbuf_t *pfb, ov_u64 seqno,
                            int flags);

// Locking lookups: the buffer with its name, gid and eid buckets held shared
// and gb_lock held, released with hv_putgb; pfb is the caller's locked parent.
hv_gbuf_t *hv_getgb_bygid(const cfs_id_t *gid, hv_fbuf_t *pfb, ov_u64 seqno, int flags,
                          const char *file, int line);
hv_gbuf_t *hv_getgb_byeid(const cfs_id_t *eid, hv_fbuf_t *pfb, int flags, const char *file,
                          int line);
hv_gbuf_t *hv_getgb_bypath(const char *fullpath, hv_fbuf_t *pfb, int flags, const char *file,
                           int line);
// The parent folder first, then the buffer; released with hv_putgbpfb.
hv_gbpfb_lock_t *hv_getgbpfb_bygid(hv_gbpfb_lock_t *lock, const cfs_id_t *gid, ov_u64 seqno,
                                   ov_u64 gen, int flags, const char *file, int line);
// Locks the folder a file is expected in and, when it moved, the one it is in
// now. *prlockp names the caller's pair record: both folders are held through
// it (the caller unlocks it with hv_pair_unlock), or *prlockp is set to null
// and *pfbp is held alone (released with hv_putfb; null when that folder is
// not cached, and then nothing is held).
void hv_getpfbs_bygid(const cfs_id_t *gid, const cfs_id_t *pfid, hv_fbuf_t **pfbp,
                      hv_fbuf_t **dpfbp, hv_pair_lock_t **prlockp, cfs_id_t *newgid, ov_u64 seqno);
// For callers that hold the snapshot's buckets: ENOENT or EAGAIN in *err.
hv_gbuf_t *hv_try_lockgb_bygid(hv_gbid_t *gbid, int *err, const char *file, int line);

#define HV_GBID_LOCK_MAX 3
// Up to three snapshots, null-terminated when fewer.
void hv_lock_gb_bkts_bygbid(hv_gbid_t **list);
void hv_unlock_gb_bkts_bygbid(hv_gbid_t **list);

void hv_putgb(hv_gbuf_t *gb, const char *file, int line);
void hv_putgbpfb(hv_gbpfb_lock_t *lock);
void hv_release_gb_holds(const cfs_id_t *gid, hv_fbuf_t *pfb, ov_u64 seqno, int flags,
                         const char *file, int line);

// Test seam: when set, hv_getgbpfb_bygid calls it after each snapshot of the
// file (with null when there was none) and before it locks the parent folder.
// The calling thread holds no lock of the cache there, so the hook may move
// the file to make a race between snapshot and lock exact. Null by default.
typedef void (*hv_gblookup_hook_t)(const hv_gbinfo_t *snap, void *arg);
void hv_gblookup_set_hook(hv_gblookup_hook_t fn, void *arg);
