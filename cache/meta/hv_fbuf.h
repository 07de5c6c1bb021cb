// Folder buffers and the three folder tables of the metadata cache, and the
// lookups that find and lock a folder in them. The lock order and what each
// lock guards are written out at the top of hv_fblookup.cc.
//
// Results: gets and finders return a buffer or null; lookups that fill a
// snapshot return it or null. A null result leaves errno ENOENT (no such
// folder, or the lookup flags filter it out) or ENAMETOOLONG (a path given or
// built would not fit its 5000 bytes).
#pragma once

#include <atomic>
#include <cstddef>
#include <pthread.h>

#include "hv_fbuf_types.h"
#include "hv_id.h"
#include "hv_mdattr.h"
#include "hv_mimo_types.h"
#include "hv_paths.h"
#include "ov_lock.h"
#include "ov_mempool.h"
#include "ov_thread_annotations.h"
#include "ov_types.h"

#define HV_FBUF_MPOOL_NAME "FBUF_MPOOL"
#define HV_FBUF_MPOOL_MAGIC 0xfbacce55u
#define HV_FBUF_OBJSIZE 1024
#define HV_FBUF_OBJCOUNT 8192
#define HV_FBUF_BLKCOUNT 8

// Lookup flags.
#define HV_LK_HELD 0x1
#define HV_LK_DELETED 0x2
#define HV_LK_ORPHANED 0x4
#define HV_LK_PSEUDO 0x10

// The add and remove of one chain of a table whose buckets are sentinels laid
// out like the buffers they hold (`node_of` views a bucket as one); the
// folder and the file tables define theirs with it. The caller holds the
// bucket exclusively.
#define HV_DEFINE_CHAIN_OPS(add, remove, node_t, bkt_t, node_of, next, prev)                       \
    void add(node_t *n, bkt_t *b)                                                                  \
    {                                                                                              \
        node_t *head = node_of(b);                                                                 \
        n->next = b->next;                                                                         \
        n->prev = head;                                                                            \
        b->next->prev = n;                                                                         \
        b->next = n;                                                                               \
        b->hv_count++;                                                                             \
    }                                                                                              \
    void remove(node_t *n, bkt_t *b)                                                               \
    {                                                                                              \
        n->prev->next = n->next;                                                                   \
        n->next->prev = n->prev;                                                                   \
        n->next = n->prev = nullptr;                                                               \
        b->hv_count--;                                                                             \
    }

// A folder's identity at one moment, taken under one bucket lock.
typedef struct hv_fbinfo {
    cfs_id_t fbin_fid;
    ov_u64 fbin_inode;
    hv_path_bkt_t *fbin_pbkt;
    hv_fid_bkt_t *fbin_fbkt;
    hv_inode_bkt_t *fbin_ibkt;
    ov_timespec fbin_rtime;
    ov_u64 fbin_deltxid;
    ov_u64 fbin_flags;  // low word fb_flags, high word the inherited flags
    ov_u8 fbin_perms;
} hv_fbinfo_t;

typedef struct hv_fbid {
    hv_fbinfo_t fbi_info;
    char fbi_path[HV_FB_PATHSZ];
} hv_fbid_t;

extern hv_inode_bkt_t *hv_ihash;
extern hv_fid_bkt_t *hv_fhash;
extern hv_path_bkt_t *hv_phash;
extern cfs_id_t hv_zero_id;
extern cfs_id_t hv_localroot_fid;
extern hv_sha512_t hv_empty_sha512;
extern ov_mpool_t *hv_fbuf_mpool;

// A caller-owned id that another thread may overwrite while a lookup reads it
// (an id patched to the one the cloud assigned, with the folder's buckets held
// exclusively): both sides go through these, byte by byte with relaxed
// atomics. A torn read names no folder or is caught by the lookup's re-check.
static inline void hv_fid_load(cfs_id_t *dst, const cfs_id_t *shared)
{
    for (int i = 0; i < 16; i++)
        dst->id[i] = std::atomic_ref<ov_u8>(const_cast<ov_u8 &>(shared->id[i]))
                         .load(std::memory_order_relaxed);
}
static inline void hv_fid_store(cfs_id_t *shared, const cfs_id_t *src)
{
    for (int i = 0; i < 16; i++)
        std::atomic_ref<ov_u8>(shared->id[i]).store(src->id[i], std::memory_order_relaxed);
}

// ---- hashes (no locks) -----------------------------------------------------

// The first 8 bytes of the MD5 digest of a key, read little-endian: the
// bucket number of every id and name table of the cache, before its modulus.
ov_u64 hv_md5_low64(const void *data, ov_size len);

hv_inode_bkt_t *hv_inode_hash(ov_u64 ino);
hv_fid_bkt_t *hv_fid_hash(const cfs_id_t *fid);
// The name as it is, without case folding.
hv_path_bkt_t *hv_dentry_hash(const char *name);
// The name folded to lower case first; null with ENAMETOOLONG when the folded
// name needs 5000 bytes or more.
hv_path_bkt_t *hv_dentrycase_hash(const char *name);
ov_u64 hv_fbkt_index(const hv_fbkt_t *table, const hv_fbkt_t *bkt);

// ---- chains (the bucket held exclusively) ----------------------------------

void hv_fbadd2ibkt(hv_fbuf_t *fb, hv_inode_bkt_t *b);
void hv_fbadd2fbkt(hv_fbuf_t *fb, hv_fid_bkt_t *b);
void hv_fbadd2pbkt(hv_fbuf_t *fb, hv_path_bkt_t *b);
void hv_fbremove_from_ibkt(hv_fbuf_t *fb, hv_inode_bkt_t *b);
void hv_fbremove_from_fbkt(hv_fbuf_t *fb, hv_fid_bkt_t *b);
void hv_fbremove_from_pbkt(hv_fbuf_t *fb, hv_path_bkt_t *b);

// ---- buffers ---------------------------------------------------------------

// The engine start's folder-buffer pool; 0 or ENOMEM.
int hv_create_fbuf_mpool(void);
hv_fbuf_t *hv_fbuf_alloc(const char *newname);
hv_fbuf_t *hv_fbnew(const char *basename, const cfs_id_t *fid, hv_fbuf_t *pfb, ov_u64 inode,
                    ov_u64 size, const ov_timespec *rtime, const ov_timespec *cmtime,
                    const ov_timespec *atime, ov_u32 flags);
// Stores `name` (with fb_lock held, or before the buffer is published);
// `heap`, when given, is a block of at least strlen(name) + 1 bytes the
// buffer takes over for a long name. 0 or an errno (the name unchanged):
// ENAMETOOLONG for a name whose folded form needs 5000 bytes or more.
int hv_fbuf_rename_path(hv_fbuf_t *fb, char *heap, const char *name);
// Sets the parent of a buffer (fb_lock held, or before it is published).
void hv_fbuf_set_parent(hv_fbuf_t *fb, hv_fbuf_t *parent);
// Sets the id of a buffer (fb_lock held, or before it is published).
void hv_fbuf_set_fid(hv_fbuf_t *fb, const cfs_id_t *fid);
// A buffer unlinked from every table.
void hv_free_fbuf(hv_fbuf_t *fb);
void hv_free_canon(hv_paths_t *paths);
void hv_move_paths(hv_paths_t *dst, hv_paths_t *src);

// ---- start and end ---------------------------------------------------------

int hv_init_mcache(void);
int hv_init_buckets(int init);
int hv_allocate_buckets(void);
void hv_deallocate_fbuckets(void);
int hv_deinit_mcache(int passno);
void hv_dump_fbuf(int debug, hv_path_bkt_t *pbkt, hv_fbuf_t *fb);
void hv_mcache_walk(void);

// ---- lookups ---------------------------------------------------------------

bool hv_match_fbflags(int lkflags, ov_u32 flags);

hv_fbuf_t *hv_findfb_byfid(const cfs_id_t *fid);
hv_fbuf_t *hv_findfb_byinode(ov_u64 inode);
hv_fbuf_t *hv_findfb_bypath(const char *fullpath, ov_u32 *hflags);

// Walks up from fb: the caller holds one of fb's buckets or its fb_lock.
// 0, or ENAMETOOLONG when the path would need `len` (5000 for the stored
// letter case) bytes or more; the buffer then holds an empty text.
int hv_getfb_orig_path(hv_fbuf_t *fb, char *path, ov_u32 *hflags);
int hv_getfb_canon_path(hv_fbuf_t *fb, char *path, ov_size len, ov_u32 *hflags);
// For a caller that holds nothing of fb but something that keeps it alive (a
// file buffer under it): the same walks with fb's own name lock taken too.
// The first compares fb's ancestry with a canonical path; the second gives
// its canonical path (when path is given), its inherited flags and its id.
bool hv_cmp_fbpath_unheld(hv_fbuf_t *fb, const char *path, ov_u32 *hidden);
int hv_getfb_canon_path_unheld(hv_fbuf_t *fb, char *path, ov_size len, ov_u32 *hflags,
                               cfs_id_t *fid);
ov_u64 hv_getfb_deltxid(hv_fbuf_t *fb);
// What fb's parent is, for a caller that holds one of fb's buckets or its
// fb_lock (which keeps the parent linked and alive): false when fb has none;
// else true, with the parent's id in *pfid and whether it is the root "/" in
// *is_root (each when given), read under the parent's name lock, under which
// a rename or an id change of the parent writes them.
bool hv_getfb_parent(const hv_fbuf_t *fb, cfs_id_t *pfid, bool *is_root);
ov_u32 hv_get_hidden_flags(hv_fbuf_t *fb);
char *hv_dirname(char *path);

hv_fbid_t *hv_getfbid_byfid_stable(const cfs_id_t *fid, hv_fbid_t *fbid, int flags);
hv_fbid_t *hv_getfbid_byfid(const cfs_id_t *fid, hv_fbid_t *fbid, int flags);
hv_fbid_t *hv_getfbid_byfid_locked(const cfs_id_t *fid, hv_fbid_t *fbid, hv_fid_bkt_t *fbkt,
                                   int flags);
hv_fbid_t *hv_getpfbid_byfid_stable(const cfs_id_t *fid, hv_fbid_t *fbid, int flags);
hv_fbid_t *hv_getpfbid_byfid(const cfs_id_t *fid, hv_fbid_t *fbid, int flags);
hv_fbid_t *hv_getpfbid_byfid_locked(const cfs_id_t *fid, hv_fbid_t *fbid, hv_fid_bkt_t *fbkt,
                                    int flags);
hv_fbinfo_t *hv_getfbinfo_byfid_stable(const cfs_id_t *fid, hv_fbinfo_t *info, int flags);
hv_fbinfo_t *hv_getfbinfo_byfid(const cfs_id_t *fid, hv_fbinfo_t *info, int flags);
hv_fbinfo_t *hv_getfbinfo_byfid_locked(const cfs_id_t *fid, hv_fbinfo_t *info, hv_fid_bkt_t *fbkt,
                                       int flags);
hv_fbid_t *hv_getfbid_byinode(ov_u64 inode, hv_fbid_t *fbid, int flags);
hv_fbinfo_t *hv_getfbinfo_bypath(const char *fullpath, hv_fbinfo_t *info, int flags);
hv_fbid_t *hv_getfbid_bypath(const char *fullpath, hv_fbid_t *fbid, int flags);
hv_fbinfo_t *hv_getpfbinfo_bypath(char *fullpath, hv_fbinfo_t *info, int flags);
hv_fbid_t *hv_getpfbid_bypath(char *fullpath, hv_fbid_t *fbid, int flags);
// 0, or ENAMETOOLONG for a path of 5000 bytes or more.
int hv_build_fbid(const char *path, const cfs_id_t *fid, ov_u64 inode, hv_fbid_t *fbid);

hv_fbuf_t *hv_getfb_byfid(const cfs_id_t *fid, int canon, char *fullpath, int flags,
                          const char *file, int line);
hv_fbuf_t *hv_getfb_byinode(ov_u64 inode, char *fullpath, int flags, const char *file, int line);
hv_fbuf_t *hv_getfb_bypath(const char *fullpath, const char *file, int line);
hv_fbuf_t *hv_getpfb_bypath(char *fullpath, const char *file, int line);
hv_fbuf_t *hv_getfbex_bypath(const char *fullpath, const char *file, int line);
void hv_putfb(hv_fbuf_t *fb, const char *file, int line);

hv_fbuf_t *hv_try_lockfb_byfid(hv_fbinfo_t *fbinfo, int *err, const char *file, int line);
hv_fbuf_t *hv_lockfb_byfid(hv_fbinfo_t *fbinfo, const char *file, int line);
hv_fbuf_t *hv_lockfb_bypath(const char *fullpath, const char *file, int line);
#define HV_FBID_LOCK_MAX 6
void hv_lock_bkts_byfbid(hv_fbid_t **list, const char *file, int line);
void hv_unlock_bkts_byfbid(hv_fbid_t **list, const char *file, int line);

bool hv_is_folder_local(const char *fullpath);
bool hv_is_fb_direct_user_deleted(const cfs_id_t *fid);
