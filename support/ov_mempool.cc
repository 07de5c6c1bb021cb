// Object memory pools.
//
// Block states (mb_flags), changed under mb_lock:
//   none          objects are free, or a fresh chunk waits to be linked;
//   ALLOC_QUEUED  from the allocation that first finds usage above 74 percent
//                 until the growth job (ov_chnkalloc) has ended;
//   OOM           after a failed growth, until an object of the block is
//                 released or a later growth succeeds;
//   RETIRED       the pool was destroyed while a growth job was pending: the
//                 job, not the destroy, frees the block.
//
// Invariants under mb_lock:
//   mb_moacnt objects carry OV_MOBJ_INUSE; every slot on the free list
//   carries the pool's magic and not OV_MOBJ_INUSE;
//   a chunk's slots are handed out in address order from its fresh range
//   (mb_fresh..mb_fresh_end, never written before), freed ones go to the
//   free list, which is used first;
//   at most the newest chunk has not been used yet, and it becomes the fresh
//   range only when the list and the range are empty and no flag is set.
#include "ov_mempool.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "ov_logging_common.h"
#include "ov_sys.h"

ov_mpool_t *ov_mem_pool = nullptr;
ov_tpool_t *ov_mtpool = nullptr;

namespace {

constexpr int OV_MPOOL_RANDOM_TRIES = 5;
constexpr ov_u64 OV_MPOOL_GROW_PERCENT = 74;  // grow when usage is above this
constexpr ov_size OV_MOBJ_ALIGN = 16;         // payloads aligned as malloc aligns

// The 48-bit linear congruential generator of the drand48 family, process
// wide and deliberately unsynchronised: a lost update only repeats a block
// choice. Relaxed atomics keep it free of data races.
std::atomic<ov_u64> rand_state{0};
constexpr ov_u64 RAND_MASK = (1ULL << 48) - 1;

void rand_seed(ov_u64 seed) { rand_state.store(((seed << 16) | 0x330E) & RAND_MASK); }

ov_u64 rand_next()
{
    ov_u64 x = rand_state.load(std::memory_order_relaxed);
    x = (x * 0x5DEECE66DULL + 0xB) & RAND_MASK;
    rand_state.store(x, std::memory_order_relaxed);
    return x >> 17;
}

void set_origin(ov_mobj_t *mo, const char *file, int line)
{
    snprintf(mo->mo_file, sizeof(mo->mo_file), "%s", file ? file : "");
    mo->mo_line = (ov_u16)line;
}

}  // namespace

static ov_mchunk_t *ov_mchunk_alloc(ov_u64 slotsz, ov_u64 count)
{
    ov_mchunk_t *mc = (ov_mchunk_t *)ov_calloc(1, sizeof(ov_mchunk_t));
    if (!mc) {
        OV_ERROR(errno, "cannot allocate %zu bytes for creating a memory chunk structure",
                 sizeof(ov_mchunk_t));
        return nullptr;
    }
    ov_u64 bytes = slotsz * count;
    // Not cleared: a slot is cleared as it is handed out, and pages that no
    // object ever uses are never touched (first touches are what a pool's
    // set-up costs, seconds under ThreadSanitizer on a loaded machine).
    mc->mc_start = ov_aligned_malloc(bytes, (ov_size)sysconf(_SC_PAGESIZE));
    if (!mc->mc_start) {
        OV_ERROR(errno, "cannot allocate %llu for creating a memory chunk",
                 (unsigned long long)bytes);
        ov_free(mc);
        return nullptr;
    }
    return mc;
}

static void ov_mchunk_free(ov_mchunk_t *mc)
{
    ov_aligned_free(mc->mc_start);
    ov_free(mc);
}

using registry_t = ov_list_ref<ov_mpool_t, &ov_mpool_t::mpl_link>;

// The registry ring hangs on the anchor's link; anchor lock held.
static registry_t registry(ov_mpool_t *anchor) { return registry_t(&anchor->mpl_link); }

static void chunk_append(ov_mblock_t *mb, ov_mchunk_t *mc) REQUIRES(mb->mb_lock)
{
    mb->mb_mchunk.push_back(mc);
    mb->mb_chnkcnt++;
}

// Frees every chunk and the block. Block lock not held; nobody else uses it.
static void ov_free_mblock(ov_mblock_t *mb) NO_THREAD_SAFETY_ANALYSIS  // no longer shared
{
    while (ov_mchunk_t *mc = mb->mb_mchunk.pop_front()) {
        ov_mchunk_free(mc);
        mb->mb_chnkcnt--;
    }
    OV_ASSERT(mb->mb_chnkcnt == 0);
    ov_deinit_lock(&mb->mb_lock);
    ov_free(mb);
}

static void ov_destroy_mblock(ov_mblock_t *mb)
{
    {
        ov::LockGuard g(&mb->mb_lock);
        if (mb->mb_flags & OV_MB_ALLOC_QUEUED) {
            // The growth job holds the block's address; it frees the block.
            mb->mb_flags |= OV_MB_RETIRED;
            return;
        }
    }
    ov_free_mblock(mb);
}

// The growth job. The chunk is allocated without the block lock.
static void ov_chnkalloc(void *arg, void * /*stats*/, void * /*priv*/)
{
    ov_mblock_t *mb = (ov_mblock_t *)arg;
    ov_mchunk_t *mc = ov_mchunk_alloc(mb->mb_mosz, mb->mb_mocnt);
    ov::LockGuard g(&mb->mb_lock);
    if (mb->mb_flags & OV_MB_RETIRED) {
        g.unlock();
        if (mc)
            ov_mchunk_free(mc);
        ov_free_mblock(mb);
        return;
    }
    if (mc) {
        chunk_append(mb, mc);
        mb->mb_flags &= ~(OV_MB_ALLOC_QUEUED | OV_MB_OOM);
    } else {
        OV_ERROR(ENOMEM, "Failed to allocate chunk for block id %llu",
                 (unsigned long long)mb->mb_id);
        mb->mb_flags &= ~OV_MB_ALLOC_QUEUED;
        mb->mb_flags |= OV_MB_OOM;
    }
}

// Block lock held. A growth that cannot even be queued counts as a failed one.
static void queue_growth(ov_mblock_t *mb) REQUIRES(mb->mb_lock)
{
    mb->mb_flags |= OV_MB_ALLOC_QUEUED;
    int rc = ov_mtpool ? ov_queue_work(ov_mtpool, nullptr, ov_chnkalloc, mb) : EINVAL;
    if (rc != 0) {
        OV_ERROR(rc, "Failed to allocate chunk for block id %llu", (unsigned long long)mb->mb_id);
        mb->mb_flags &= ~OV_MB_ALLOC_QUEUED;
        mb->mb_flags |= OV_MB_OOM;
    }
}

static ov_mblock_t *ov_mblock_create(ov_u64 slotsz, ov_u64 count, ov_u64 id, ov_u32 magic)
{
    ov_mblock_t *mb = (ov_mblock_t *)ov_calloc(1, sizeof(ov_mblock_t));
    if (!mb) {
        OV_ERROR(errno, "cannot allocate %zu bytes for creating memory block", sizeof(ov_mblock_t));
        return nullptr;
    }
    int rc = ov_init_lock(&mb->mb_lock);
    if (rc != 0) {
        OV_ERROR(rc, "Cannot initialize the memory block lock");
        ov_free(mb);
        errno = rc;
        return nullptr;
    }
    ov_mchunk_t *mc = ov_mchunk_alloc(slotsz, count);
    if (!mc) {
        ov_deinit_lock(&mb->mb_lock);
        ov_free(mb);
        errno = ENOMEM;
        return nullptr;
    }
    ov_lock(&mb->mb_lock);
    mb->mb_mchunk.init();
    chunk_append(mb, mc);
    mb->mb_freemo = nullptr;
    mb->mb_fresh = (char *)mc->mc_start;
    mb->mb_fresh_end = (char *)mc->mc_start + slotsz * count;
    mb->mb_id = id;
    mb->mb_moacnt = 0;
    mb->mb_mosz = slotsz;
    mb->mb_mocnt = count;
    mb->mb_mpmagic = magic;
    ov_unlock(&mb->mb_lock);
    return mb;
}

// Pool lock held.
static int ov_multimblocks_create(ov_mpool_t *mp, ov_u64 slotsz, ov_u64 count, ov_u64 blkcount)
{
    for (ov_u64 i = 0; i < blkcount; i++) {
        ov_mblock_t *mb = ov_mblock_create(slotsz, count, i, mp->mpl_magic);
        if (!mb) {
            int err = errno ? errno : ENOMEM;
            OV_ERROR(err, "Cannot allocate memory for creating memory block for memory pool");
            return err;
        }
        mp->mpl_mblks[i] = mb;
        mp->mpl_mbcnt++;
    }
    return 0;
}

// Pool lock held.
static void destroy_blocks(ov_mpool_t *mp)
{
    while (mp->mpl_mbcnt > 0) {
        mp->mpl_mbcnt--;
        ov_destroy_mblock(mp->mpl_mblks[mp->mpl_mbcnt]);
        mp->mpl_mblks[mp->mpl_mbcnt] = nullptr;
    }
}

static void ov_add_mpool(ov_mpool_t *mp)
{
    ov_mpool_t *anchor = ov_mem_pool;
    ov_lock(&anchor->mpl_lock);
    registry(anchor).push_back(mp);
    ov_unlock(&anchor->mpl_lock);
}

ov_mpool_t *ov_mpool_create(const char *name, ov_u32 magic, ov_u64 objsize, ov_u64 objcount,
                            ov_u64 blkcount, ov_u32 hdropt)
{
    if (objsize < OV_MPOOL_MIN_OBJSIZE) {
        OV_ERROR(EINVAL,
                 "Object size is too low for pool allocation . Minimum size object for pool "
                 "allocation must be %d",
                 (int)OV_MPOOL_MIN_OBJSIZE);
        return nullptr;
    }
    // Every block needs at least one object per chunk.
    if (blkcount == 0 || objcount < blkcount) {
        OV_ERROR(EINVAL, "Cannot create memory pool %s with %llu objects in %llu memory blocks",
                 name ? name : "", (unsigned long long)objcount, (unsigned long long)blkcount);
        return nullptr;
    }
    if (!ov_mem_pool) {
        OV_ERROR(EINVAL, "Cannot create memory pool %s before memory pools are initialized",
                 name ? name : "");
        return nullptr;
    }
    ov_mpool_t *mp = (ov_mpool_t *)ov_calloc(1, sizeof(ov_mpool_t));
    if (!mp) {
        OV_ERROR(errno, "Cannot allocate %zu bytes for creating memory pool", sizeof(ov_mpool_t));
        return nullptr;
    }
    mp->mpl_mblks = (ov_mblock_t **)ov_calloc(blkcount, sizeof(ov_mblock_t *));
    if (!mp->mpl_mblks) {
        OV_ERROR(errno, "Cannot allocate memory for %llu memory blocks array in the pool",
                 (unsigned long long)blkcount);
        ov_free(mp);
        return nullptr;
    }
    int rc = ov_init_lock(&mp->mpl_lock);
    if (rc != 0) {
        OV_ERROR(rc, "Cannot initialize memory pool lock");
        ov_free(mp->mpl_mblks);
        ov_free(mp);
        return nullptr;
    }
    snprintf(mp->mpl_name, sizeof(mp->mpl_name), "%s", name ? name : "");

    // Slots are rounded up to 16 bytes so that every header and payload is
    // aligned; the sizes the engine uses are multiples of 16 already.
    ov_u64 slotsz = objsize + ((hdropt & OV_MPOOL_HDR_EXTRA) ? OV_MOBJ_HDR_SIZE : 0);
    slotsz = (slotsz + OV_MOBJ_ALIGN - 1) & ~(ov_u64)(OV_MOBJ_ALIGN - 1);

    ov_lock(&mp->mpl_lock);
    mp->mpl_magic = magic;
    rc = ov_multimblocks_create(mp, slotsz, objcount / blkcount, blkcount);
    if (rc != 0) {
        OV_ERROR(rc, "Cannot create %llu memory blocks", (unsigned long long)blkcount);
        destroy_blocks(mp);
        ov_unlock(&mp->mpl_lock);
        ov_deinit_lock(&mp->mpl_lock);
        ov_free(mp->mpl_mblks);
        ov_free(mp);
        return nullptr;
    }
    ov_unlock(&mp->mpl_lock);
    ov_add_mpool(mp);
    OV_INFO("Memory pool %s created.", mp->mpl_name);
    return mp;
}

static void ov_destroy_mpool(ov_mpool_t *mp)
{
    OV_INFO("Destroying Memory Pool %s", mp->mpl_name);
    ov_lock(&mp->mpl_lock);
    destroy_blocks(mp);
    OV_ASSERT(mp->mpl_mbcnt == 0);
    ov_mpool_t *anchor = ov_mem_pool;
    ov_lock(&anchor->mpl_lock);
    registry_t::remove(mp);
    ov_unlock(&anchor->mpl_lock);
    ov_unlock(&mp->mpl_lock);
    ov_deinit_lock(&mp->mpl_lock);
    ov_free(mp->mpl_mblks);
    ov_free(mp);
}

void *ov_alloc_mobj(ov_mpool_t *mp, const char *file, int line)
    NO_THREAD_SAFETY_ANALYSIS  // the block is locked in a search loop and then named mb
{
    int attempts = 0;
    for (;;) {
        ov_mblock_t *mb = nullptr;
        // Spread threads over the blocks: skip any that another thread holds.
        while (attempts < OV_MPOOL_RANDOM_TRIES) {
            ov_mblock_t *b = mp->mpl_mblks[rand_next() % mp->mpl_mbcnt];
            if (ov_trylock(&b->mb_lock) == 0) {
                mb = b;
                break;
            }
            attempts++;
        }
        if (!mb) {
            for (ov_u64 i = 0; i < mp->mpl_mbcnt; i++) {
                ov_mblock_t *b = mp->mpl_mblks[i];
                ov_lock(&b->mb_lock);
                if (b->mb_freemo || b->mb_fresh != b->mb_fresh_end ||
                    !(b->mb_flags & (OV_MB_ALLOC_QUEUED | OV_MB_OOM))) {
                    mb = b;
                    break;
                }
                ov_unlock(&b->mb_lock);
            }
            if (!mb)
                return nullptr;
        }

        if (!mb->mb_freemo && mb->mb_fresh == mb->mb_fresh_end) {
            if (mb->mb_flags & OV_MB_ALLOC_QUEUED) {
                OV_WARN("Memory pool %s block %llu is OOM and has not been allocated by "
                        "allocator yet",
                        mp->mpl_name, (unsigned long long)mb->mb_id);
                ov_unlock(&mb->mb_lock);
                attempts++;
                continue;
            }
            if (mb->mb_flags & OV_MB_OOM) {
                OV_WARN("Memory pool %s block %llu is OOM. Queuing for allocation.", mp->mpl_name,
                        (unsigned long long)mb->mb_id);
                queue_growth(mb);
                ov_unlock(&mb->mb_lock);
                attempts++;
                continue;
            }
            // The chunk the growth job added last has not been used yet.
            ov_mchunk_t *newest = mb->mb_mchunk.back();
            OV_ASSERT(newest != nullptr);
            mb->mb_fresh = (char *)newest->mc_start;
            mb->mb_fresh_end = mb->mb_fresh + mb->mb_mosz * mb->mb_mocnt;
        }

        ov_mobj_t *mo = mb->mb_freemo;
        if (mo) {
            OV_ASSERT(mo->mo_magic == mb->mb_mpmagic);
            OV_ASSERT(!(mo->mo_flags & OV_MOBJ_INUSE));
            mb->mb_freemo = mo->mo_next;
        } else {
            mo = (ov_mobj_t *)mb->mb_fresh;
            mb->mb_fresh += mb->mb_mosz;
        }
        mb->mb_moacnt++;
        memset(mo, 0, mb->mb_mosz);
        mo->mo_magic = mb->mb_mpmagic;
        mo->mo_blk = mb;
        set_origin(mo, file, line);
        mo->mo_flags = OV_MOBJ_INUSE;

        ov_u64 usage = mb->mb_moacnt * 100 / (mb->mb_chnkcnt * mb->mb_mocnt);
        if (usage > OV_MPOOL_GROW_PERCENT && !(mb->mb_flags & OV_MB_ALLOC_QUEUED))
            queue_growth(mb);
        ov_unlock(&mb->mb_lock);
        return (char *)mo + OV_MOBJ_HDR_SIZE;
    }
}

void ov_free_mobj(ov_mpool_t *mp, void *obj, const char *file, int line)
{
    if (!obj)
        return;
    ov_mobj_t *mo = (ov_mobj_t *)((char *)obj - OV_MOBJ_HDR_SIZE);
    // A release into the wrong pool or a second release.
    OV_ASSERT(mo->mo_magic == mp->mpl_magic);
    OV_ASSERT(mo->mo_flags & OV_MOBJ_INUSE);
    ov_mblock_t *mb = mo->mo_blk;
    ov_lock(&mb->mb_lock);
    OV_ASSERT(mo->mo_flags & OV_MOBJ_INUSE);  // two releases racing
    memset(mo, 0, mb->mb_mosz);
    mo->mo_magic = mp->mpl_magic;
    set_origin(mo, file, line);
    mo->mo_next = mb->mb_freemo;
    mb->mb_freemo = mo;
    mb->mb_moacnt--;
    mb->mb_flags &= ~OV_MB_OOM;
    ov_unlock(&mb->mb_lock);
}

int ov_init_mpool(void)
{
    OV_ASSERT(!ov_mem_pool && !ov_mtpool);
    ov_tpool_t *tp = ov_tpool_create("OV_MEMTPOOL", nullptr, nullptr, 0, 0, 1, 16);
    if (!tp) {
        OV_ERROR(EINVAL, "Cannot create mempool allocator Thread pool");
        return EINVAL;
    }
    ov_mpool_t *anchor = (ov_mpool_t *)ov_calloc(1, sizeof(ov_mpool_t));
    if (!anchor) {
        int err = errno ? errno : ENOMEM;
        OV_ERROR(err, "Cannot allocate %zu bytes for memory pool", sizeof(ov_mpool_t));
        ov_destroy_tpool(tp, OV_TP_STOP);
        return err;
    }
    int rc = ov_init_lock(&anchor->mpl_lock);
    if (rc != 0) {
        ov_free(anchor);
        OV_ERROR(rc, "Cannot initialize memory pool lock");
        ov_destroy_tpool(tp, OV_TP_STOP);
        return rc;
    }
    registry(anchor).init();
    ov_mem_pool = anchor;
    ov_mtpool = tp;
    rand_seed((ov_u64)time(nullptr));
    return 0;
}

void ov_deinit_mpool(void)
{
    ov_mpool_t *anchor = ov_mem_pool;
    if (!anchor)
        return;
    while (ov_mpool_t *mp = registry(anchor).front())
        ov_destroy_mpool(mp);
    ov_deinit_lock(&anchor->mpl_lock);
    ov_free(anchor);
    ov_mem_pool = nullptr;
    // The allocator thread pool is registered with the thread pools and ends
    // with them.
    ov_mtpool = nullptr;
}
