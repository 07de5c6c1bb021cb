// Object memory pools: fixed-size objects handed out quickly to many threads.
//
// A pool is split into blocks, each with its own lock and free list, so that
// concurrent allocations spread over them. A block grows by whole chunks of
// objects; a chunk is allocated in the background, by a job on the thread
// pool "OV_MEMTPOOL", as soon as the block is more than 74 percent used, and
// is linked into the free list only when the list runs empty.
//
// Every slot starts with a 48-byte header (the pool's magic, an in-use flag,
// the source file and line of the last allocation or release). The payload
// follows it; with header option bit 0 the slot is made 48 bytes larger so
// that the caller gets the whole object size. Allocation and release check
// the header and abort on a mismatch or a second release.
//
// Lock order: a block lock, then the allocator thread pool's lock.
#pragma once

#include <cstddef>

#include "ov_list.h"
#include "ov_lock.h"
#include "ov_tpool.h"
#include "ov_types.h"

inline constexpr ov_u64 OV_MPOOL_MIN_OBJSIZE = 128;
inline constexpr ov_u32 OV_MPOOL_HDR_EXTRA = 1;  // header option: slot = object size + 48
inline constexpr ov_u16 OV_MOBJ_INUSE = 1;

// mb_flags
inline constexpr ov_u64 OV_MB_ALLOC_QUEUED = 1;  // a growth job is queued or running
inline constexpr ov_u64 OV_MB_OOM = 2;           // the last growth failed
inline constexpr ov_u64 OV_MB_RETIRED = 4;       // pool destroyed; the growth job frees the block

struct ov_mblock;

typedef struct ov_mobj {
    ov_u32 mo_magic;
    ov_u16 mo_line;
    ov_u16 mo_flags;
    char mo_file[32];
    struct ov_mblock *mo_blk;
    struct ov_mobj *mo_next;  // first word of the payload, used only while free
} ov_mobj_t;

inline constexpr ov_size OV_MOBJ_HDR_SIZE = 48;
static_assert(offsetof(ov_mobj_t, mo_line) == 4);
static_assert(offsetof(ov_mobj_t, mo_flags) == 6);
static_assert(offsetof(ov_mobj_t, mo_file) == 8);
static_assert(offsetof(ov_mobj_t, mo_blk) == 40);
static_assert(offsetof(ov_mobj_t, mo_next) == OV_MOBJ_HDR_SIZE);

typedef struct ov_mchunk {
    ov_link mc_link;  // the block's chunk ring
    void *mc_start;   // the slots, one after another
} ov_mchunk_t;

typedef struct ov_mblock {
    ov_mobj_t *mb_freemo GUARDED_BY(mb_lock);
    // The slots of the chunk in use that were never handed out, from
    // mb_fresh to mb_fresh_end: not written yet, so that a chunk's pages are
    // touched only as its objects are first used.
    char *mb_fresh GUARDED_BY(mb_lock);
    char *mb_fresh_end GUARDED_BY(mb_lock);
    ov_list<ov_mchunk_t, &ov_mchunk_t::mc_link>
        mb_mchunk GUARDED_BY(mb_lock);  // the chunks, oldest first
    ov_u64 mb_flags GUARDED_BY(mb_lock);
    ov_u64 mb_mosz;                        // slot size
    ov_u64 mb_mocnt;                       // objects per chunk
    ov_u64 mb_moacnt GUARDED_BY(mb_lock);  // objects in use
    ov_u64 mb_chnkcnt GUARDED_BY(mb_lock);
    ov_u64 mb_id;
    ov_u32 mb_mpmagic;
    ov_lock_t mb_lock;  // guards everything above except the sizes, id and magic
} ov_mblock_t;

typedef struct ov_mpool {
    ov_link mpl_link;  // registry ring
    ov_mblock_t **mpl_mblks;
    ov_u64 mpl_mbcnt;
    ov_u32 mpl_magic;
    char mpl_name[32];
    ov_lock_t mpl_lock;  // held while the pool is built and destroyed
} ov_mpool_t;

// Registry anchor (only its ring links and lock are used) and the thread
// pool that grows blocks.
extern ov_mpool_t *ov_mem_pool;
extern ov_tpool_t *ov_mtpool;

// Needs the thread-pool registry (ov_init_tpool). 0 or an error number.
int ov_init_mpool(void);
void ov_deinit_mpool(void);

// Object size at least 128; object count at least the block count. Null on
// failure.
ov_mpool_t *ov_mpool_create(const char *name, ov_u32 magic, ov_u64 objsize, ov_u64 objcount,
                            ov_u64 blkcount, ov_u32 hdropt);
// A zero-filled payload, or null when no block has a free object.
void *ov_alloc_mobj(ov_mpool_t *mp, const char *file, int line);
void ov_free_mobj(ov_mpool_t *mp, void *obj, const char *file, int line);
