/*
 * Tests a memory pool that is divided into blocks, where a block owns one or more chunks of equal
 * slots and a slot starts with an ov_mobj_t header followed by the payload. Allocation takes a
 * slot from the block's free list or from its unused fresh slots. At three quarters use it queues
 * a job on ov_mtpool, which later links another chunk. Several tests pause ov_mtpool to inspect
 * the block between queuing and linking. Block state is shared with that worker thread, so it is
 * read and altered under mb_lock. Thread pools are initialised before the memory pools and torn
 * down after them.
 */
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hv_logcapture.h"
#include "ov_mempool.h"
#include "ov_tpool.h"

namespace {

using hvtest::eventually;
using hvtest::LogCapture;
using namespace std::chrono_literals;

// Copied into object headers on allocation. ov_free_mobj asserts that header and pool agree, so a
// pool created with a different value counts as a foreign one.
constexpr ov_u32 kMagic = 0x4d504f4f;

class MPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ov_init_tpool(), 0);
        ASSERT_EQ(ov_init_mpool(), 0);
        ASSERT_NE(ov_mtpool, nullptr);
    }
    void TearDown() override
    {
        // An ASSERT that fails between pause and resume returns from the test with the pool still
        // paused, so it is resumed here before teardown. The null check matters because
        // ov_deinit_mpool clears ov_mtpool, and one test calls it itself.
        if (ov_mtpool && ov_tpool_is_paused(ov_mtpool))
            ov_tpool_resume(ov_mtpool);
        // May be the second call in a test, see DestroyWhileGrowthIsPending, so it has to accept
        // pools that are already gone.
        ov_deinit_mpool();
        ov_deinit_tpool(OV_TP_DRAIN);
    }
};

// Inverse of the payload address, which is the slot start plus OV_MOBJ_HDR_SIZE. It also works on
// a released object, since its slot stays in the pool's memory.
ov_mobj_t *header(void *payload) { return (ov_mobj_t *)((char *)payload - OV_MOBJ_HDR_SIZE); }

// A consistent view of one block.
struct BlockView {
    ov_u64 flags, inuse, chunks;
    ov_mchunk_t *newest;
};

// Copies the four values under one hold of the lock, so they describe the same moment even while a
// growth job is linking a chunk. The caller must not hold mb_lock already.
BlockView view(ov_mblock_t *mb)
{
    ov_lock(&mb->mb_lock);
    BlockView v{mb->mb_flags, mb->mb_moacnt, mb->mb_chnkcnt, mb->mb_mchunk.back()};
    ov_unlock(&mb->mb_lock);
    return v;
}

ov_u32 queued(ov_tpool_t *tp) { return ov_tpool_queued(tp); }

bool all_zero(const void *p, size_t n)
{
    const unsigned char *c = (const unsigned char *)p;
    for (size_t i = 0; i < n; i++)
        if (c[i])
            return false;
    return true;
}

TEST_F(MPool, CreationLimits)
{
    struct Case {
        ov_u64 objsize, objcount, blkcount;
        bool made;
        const char *message;
    } cases[] = {
        {0, 10, 1, false, nullptr},           {127, 10, 1, false, nullptr},
        {128, 10, 1, true, nullptr},          {4096, 64, 4, true, nullptr},
        {128, 3, 4, false, "memory blocks"},  // a block would hold no object
        {128, 10, 0, false, "memory blocks"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.objsize) + " " + std::to_string(c.blkcount));
        LogCapture log;
        ov_mpool_t *mp = ov_mpool_create("limits", kMagic, c.objsize, c.objcount, c.blkcount, 0);
        EXPECT_EQ(mp != nullptr, c.made) << log.text();
        // 128 is the smallest size accepted; 127 is refused with the size message.
        if (c.objsize < 128) {
            EXPECT_TRUE(log.has("Object size is too low for pool allocation . Minimum size object "
                                "for pool allocation must be 128"))
                << log.text();
        }
        if (c.message) {
            EXPECT_TRUE(log.has(c.message)) << log.text();
        }
        if (mp) {
            EXPECT_TRUE(log.has("Memory pool limits created."));
            EXPECT_EQ(mp->mpl_mbcnt, c.blkcount);
            for (ov_u64 i = 0; i < mp->mpl_mbcnt; i++) {
                EXPECT_EQ(mp->mpl_mblks[i]->mb_id, i);
                // Objects are shared out by integer division: 64 over 4 blocks gives 16 each,
                // while 3 over 4 gives 0, which is why that row is refused.
                EXPECT_EQ(mp->mpl_mblks[i]->mb_mocnt, c.objcount / c.blkcount);
            }
        }
    }
    // Pools hang in the registry in creation order.
    ov_list_ref<ov_mpool_t, &ov_mpool_t::mpl_link> reg(&ov_mem_pool->mpl_link);
    ASSERT_FALSE(reg.empty());
    // Refused pools leave no entry. The first two rows made nothing, so the list starts with the
    // one-block pool, followed by the four-block one.
    EXPECT_EQ(reg.front()->mpl_mbcnt, 1u);
    ASSERT_NE(reg.next(reg.front()), nullptr);
    EXPECT_EQ(reg.next(reg.front())->mpl_mbcnt, 4u);
}

TEST_F(MPool, SlotLayoutHeaderAndZeroFill)
{
    struct Case {
        ov_u64 objsize;
        // With 1 the 48-byte header is added to the object size, with 0 it is taken out of it; the
        // sum is then rounded up to a multiple of 16. So 128 gives a slot of 176 or 128, and 1000
        // with 1 gives 1048, rounded to 1056, of which 1008 remain as payload.
        ov_u32 hdropt;
        ov_u64 slot;     // bytes from one object to the next
        ov_u64 payload;  // bytes the caller may use
    } cases[] = {
        {128, 1, 176, 128},
        {128, 0, 128, 80},
        {200, 0, 208, 160},  // rounded up to keep payloads aligned
        {1000, 1, 1056, 1008},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.objsize) + "/" + std::to_string(c.hdropt));
        ov_mpool_t *mp = ov_mpool_create("layout", kMagic, c.objsize, 8, 1, c.hdropt);
        ASSERT_NE(mp, nullptr);
        ov_mblock_t *mb = mp->mpl_mblks[0];
        EXPECT_EQ(mb->mb_mosz, c.slot);
        char *a = (char *)ov_alloc_mobj(mp, "alloc.cc", 11);
        char *b = (char *)ov_alloc_mobj(mp, "alloc.cc", 12);
        ASSERT_TRUE(a && b);
        // Two allocations in a row from a new chunk are neighbours, so their distance is the slot
        // size.
        EXPECT_EQ((ov_u64)(b - a), c.slot);
        EXPECT_EQ((uintptr_t)a % 16, 0u);
        EXPECT_EQ((char *)mb->mb_mchunk.front()->mc_start + OV_MOBJ_HDR_SIZE, a);
        EXPECT_TRUE(all_zero(a, c.payload));
        memset(a, 0xA5, c.payload);  // the whole payload is the caller's
        // This header begins right after the payload just filled with 0xA5. If the usable size
        // were overstated, the fill would have destroyed it.
        EXPECT_EQ(header(b)->mo_magic, kMagic);
        EXPECT_EQ(header(b)->mo_flags, OV_MOBJ_INUSE);
        EXPECT_STREQ(header(b)->mo_file, "alloc.cc");
        EXPECT_EQ(header(b)->mo_line, 12);
        EXPECT_EQ(header(b)->mo_blk, mb);
        EXPECT_EQ(view(mb).inuse, 2u);
        ov_free_mobj(mp, a, "free.cc", 21);
        ov_free_mobj(mp, b, "free.cc", 22);
        EXPECT_EQ(view(mb).inuse, 0u);
    }
}

TEST_F(MPool, ReleaseRecordsTheCallerAndReuseIsZeroFilled)
{
    ov_mpool_t *mp = ov_mpool_create("reuse", kMagic, 256, 16, 1, 0);
    ASSERT_NE(mp, nullptr);
    const ov_u64 payload = 256 - OV_MOBJ_HDR_SIZE;
    char *a = (char *)ov_alloc_mobj(mp, "first.cc", 1);
    ASSERT_NE(a, nullptr);
    // Dirties the slot, so that zeros seen after reuse must come from the allocator and not from
    // memory that was untouched.
    memset(a, 0xEE, payload);
    const std::string longname(40, 'f');
    ov_free_mobj(mp, a, longname.c_str(), 70000);
    ov_mobj_t *h = header(a);
    EXPECT_EQ(h->mo_flags, 0);
    EXPECT_EQ(h->mo_magic, kMagic);
    // The name field keeps 31 characters and a terminator.
    EXPECT_EQ(std::string(h->mo_file), longname.substr(0, 31));
    // The line number is stored in 16 bits: 70000 becomes 70000 - 65536 = 4464.
    EXPECT_EQ(h->mo_line, 70000 & 0xffff);

    char *again = (char *)ov_alloc_mobj(mp, "second.cc", 2);
    EXPECT_EQ(again, a);  // the released slot heads the free list
    EXPECT_TRUE(all_zero(again, payload));
    EXPECT_STREQ(h->mo_file, "second.cc");
    EXPECT_EQ(h->mo_line, 2);
    ov_free_mobj(mp, again, "x", 3);
}

TEST_F(MPool, GrowthIsQueuedOnceAtThreeQuartersAndLinkedWhenNeeded)
{
    ov_mpool_t *mp = ov_mpool_create("growth", kMagic, 128, 100, 1, 0);
    ASSERT_NE(mp, nullptr);
    ov_mblock_t *mb = mp->mpl_mblks[0];
    ov_tpool_t *mt = ov_mtpool;
    // With the worker paused, a queued job stays in the queue where it can be counted, and no
    // chunk can be linked early.
    ASSERT_EQ(ov_tpool_pause(mt), 0);  // growth jobs wait

    std::vector<void *> objs;
    // 74 of 100 is one short of the three-quarter mark, so nothing may be queued yet.
    for (int i = 1; i <= 74; i++)
        objs.push_back(ov_alloc_mobj(mp, __FILE__, __LINE__));
    EXPECT_EQ(view(mb).flags, 0u);
    EXPECT_EQ(queued(mt), 0u);
    objs.push_back(ov_alloc_mobj(mp, __FILE__, __LINE__));  // the 75th
    EXPECT_EQ(view(mb).flags, OV_MB_ALLOC_QUEUED);
    EXPECT_EQ(queued(mt), 1u);
    // The last quarter is still served while growth waits. OV_MB_ALLOC_QUEUED is already set,
    // which keeps these 25 allocations from queuing further jobs.
    while (objs.size() < 100)
        objs.push_back(ov_alloc_mobj(mp, __FILE__, __LINE__));
    for (void *o : objs)
        ASSERT_NE(o, nullptr);
    EXPECT_EQ(queued(mt), 1u);  // exactly one
    EXPECT_EQ(view(mb).chunks, 1u);

    {
        // Empty and growth not done yet: no object to give.
        LogCapture log;
        // With no slot left the call returns null at once; it does not wait for the job.
        EXPECT_EQ(ov_alloc_mobj(mp, __FILE__, __LINE__), nullptr);
        EXPECT_TRUE(log.has("Memory pool growth block 0 is OOM and has not been allocated by "
                            "allocator yet"))
            << log.text();
    }

    ASSERT_EQ(ov_tpool_resume(mt), 0);
    // The chunk is linked on a worker thread, so the result has to be polled for.
    ASSERT_TRUE(eventually([&] {
        BlockView v = view(mb);
        return v.chunks == 2 && v.flags == 0;
    }));
    ov_mchunk_t *fresh = view(mb).newest;
    char *next = (char *)ov_alloc_mobj(mp, __FILE__, __LINE__);
    // The first chunk is used up and nothing was released, so the next object has to be the first
    // slot of the new chunk.
    EXPECT_EQ(next, (char *)fresh->mc_start + OV_MOBJ_HDR_SIZE);
    char *after = (char *)ov_alloc_mobj(mp, __FILE__, __LINE__);
    EXPECT_EQ(after, next + mb->mb_mosz);
    // The mark moves with the block's size: 102 is past the old 75 but well below three quarters
    // of 200.
    EXPECT_EQ(view(mb).flags, 0u);  // 102 of 200 used
    objs.push_back(next);
    objs.push_back(after);
    for (void *o : objs)
        ov_free_mobj(mp, o, __FILE__, __LINE__);
    EXPECT_EQ(view(mb).inuse, 0u);
}

TEST_F(MPool, OutOfMemoryBlockQueuesGrowthAndAReleaseClearsIt)
{
    // With 1000 objects a few allocations stay far below the 750 mark, so the job counted later
    // can come only from the out-of-memory path.
    ov_mpool_t *mp = ov_mpool_create("oom", kMagic, 128, 1000, 1, 0);
    ASSERT_NE(mp, nullptr);
    ov_mblock_t *mb = mp->mpl_mblks[0];
    ov_tpool_t *mt = ov_mtpool;
    void *held = ov_alloc_mobj(mp, __FILE__, __LINE__);
    ASSERT_NE(held, nullptr);

    // As after a failed growth: flag 2 set and, here, the free list and the
    // fresh slots used up.
    ov_lock(&mb->mb_lock);
    ov_mobj_t *saved = mb->mb_freemo;
    mb->mb_freemo = nullptr;
    // Both sources must be empty, the free list and the range of fresh slots, or the next
    // allocation would simply succeed.
    mb->mb_fresh = mb->mb_fresh_end;
    mb->mb_flags = OV_MB_OOM;
    ov_unlock(&mb->mb_lock);

    ASSERT_EQ(ov_tpool_pause(mt), 0);
    {
        LogCapture log;
        EXPECT_EQ(ov_alloc_mobj(mp, __FILE__, __LINE__), nullptr);
        EXPECT_EQ(log.count("Memory pool oom block 0 is OOM. Queuing for allocation."), 1u)
            << log.text();
        // The failed allocation keeps the out-of-memory flag and adds the queued flag; a
        // successful growth then clears both together.
        EXPECT_EQ(view(mb).flags, OV_MB_OOM | OV_MB_ALLOC_QUEUED);
        EXPECT_EQ(queued(mt), 1u);
    }
    ASSERT_EQ(ov_tpool_resume(mt), 0);
    ASSERT_TRUE(eventually([&] { return view(mb).flags == 0 && view(mb).chunks == 2; }));
    void *fresh = ov_alloc_mobj(mp, __FILE__, __LINE__);
    EXPECT_EQ(fresh, (char *)view(mb).newest->mc_start + OV_MOBJ_HDR_SIZE);

    // A release clears the out-of-memory mark.
    ov_lock(&mb->mb_lock);
    mb->mb_flags = OV_MB_OOM;
    ov_unlock(&mb->mb_lock);
    ov_free_mobj(mp, fresh, __FILE__, __LINE__);
    EXPECT_EQ(view(mb).flags, 0u);

    ov_lock(&mb->mb_lock);
    mb->mb_freemo = saved;  // give the first chunk's freed slots back
    ov_unlock(&mb->mb_lock);
    ov_free_mobj(mp, held, __FILE__, __LINE__);
}

TEST_F(MPool, DestroyWhileGrowthIsPending)
{
    // With 4 objects the third allocation reaches three quarters and queues the job.
    ov_mpool_t *mp = ov_mpool_create("pending", kMagic, 128, 4, 1, 0);
    ASSERT_NE(mp, nullptr);
    // Saved because ov_deinit_mpool sets ov_mtpool to null while the paused thread pool and its
    // job live on. TearDown can then no longer resume it, so the test must do so through this
    // pointer.
    ov_tpool_t *mt = ov_mtpool;
    ASSERT_EQ(ov_tpool_pause(mt), 0);
    for (int i = 0; i < 3; i++)
        ASSERT_NE(ov_alloc_mobj(mp, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(queued(mt), 1u);
    // The growth job outlives the pool; it must not touch freed memory and
    // must free the block itself (the sanitizers check both).
    ov_deinit_mpool();
    EXPECT_EQ(ov_mtpool, nullptr);
    ASSERT_EQ(ov_tpool_resume(mt), 0);
    ASSERT_TRUE(eventually([&] { return queued(mt) == 0; }));
    ov_drain_tpool(mt, OV_TP_DRAIN);
}

TEST_F(MPool, ConcurrentAllocationsNeverShareAnObject)
{
    // Header option 1 leaves the full 192 bytes to the caller, which are the 24 eight-byte words
    // written and checked below.
    ov_mpool_t *mp = ov_mpool_create("shared", kMagic, 192, 64, 4, 1);
    ASSERT_NE(mp, nullptr);
    constexpr int kThreads = 6, kRounds = 3000, kLive = 40;
    std::atomic<int> corrupt{0}, nulls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            std::vector<std::pair<ov_u64 *, ov_u64>> live;
            for (int i = 0; i < kRounds; i++) {
                // Two rounds in three allocate and the third releases, so a thread builds up to
                // kLive objects and then hovers there. An empty list forces an allocation, which
                // keeps the modulo below from dividing by zero.
                if ((int)live.size() < kLive && (i % 3 != 2 || live.empty())) {
                    auto *p = (ov_u64 *)ov_alloc_mobj(mp, __FILE__, __LINE__);
                    // Null is a legal answer while a block is full and its growth pending, so it
                    // is counted but not treated as a failure. Yielding gives the worker a chance
                    // to link the chunk.
                    if (!p) {
                        nulls++;
                        std::this_thread::yield();
                        continue;
                    }
                    if (!all_zero(p, 192))
                        corrupt++;
                    // Thread number in the upper half, round in the lower: thread 2 in round 5
                    // writes 0x200000005. No two allocations share a tag, so a changed word
                    // reveals a second owner.
                    ov_u64 tag = ((ov_u64)t << 32) | (ov_u64)i;
                    for (int w = 0; w < 24; w++)
                        p[w] = tag;
                    live.emplace_back(p, tag);
                } else {
                    size_t k = (size_t)i % live.size();
                    auto [p, tag] = live[k];
                    for (int w = 0; w < 24; w++)
                        if (p[w] != tag)
                            corrupt++;
                    ov_free_mobj(mp, p, __FILE__, __LINE__);
                    live.erase(live.begin() + (long)k);
                }
            }
            // Objects still held go back too, otherwise the in-use total checked after the join
            // could not be zero.
            for (auto [p, tag] : live)
                ov_free_mobj(mp, p, __FILE__, __LINE__);
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(corrupt.load(), 0);
    ov_u64 inuse = 0, chunks = 0;
    for (ov_u64 i = 0; i < mp->mpl_mbcnt; i++) {
        inuse += view(mp->mpl_mblks[i]).inuse;
        chunks += view(mp->mpl_mblks[i]).chunks;
    }
    EXPECT_EQ(inuse, 0u);
    // 240 objects live at most against 64 at start: the blocks grew.
    EXPECT_GT(chunks, 4u);
}

TEST_F(MPool, DoubleReleaseOrWrongPoolAborts)
{
    // Worker threads are running, and a plain fork would copy only the calling thread. This style
    // starts the test program afresh for the child instead.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ov_mpool_t *mp = ov_mpool_create("one", kMagic, 128, 8, 1, 0);
    ov_mpool_t *other = ov_mpool_create("two", kMagic + 1, 128, 8, 1, 0);
    ASSERT_TRUE(mp && other);
    void *obj = ov_alloc_mobj(mp, __FILE__, __LINE__);
    ASSERT_NE(obj, nullptr);
    EXPECT_DEATH(ov_free_mobj(other, obj, __FILE__, __LINE__), "mo_magic == mp->mpl_magic");
    // The failed release above happened in a child process, so here the object is still in use and
    // this release is a valid one.
    ov_free_mobj(mp, obj, __FILE__, __LINE__);
    // The slot's header outlives the release with its in-use flag cleared, which is how the second
    // release is noticed.
    EXPECT_DEATH(ov_free_mobj(mp, obj, __FILE__, __LINE__), "mo_flags & OV_MOBJ_INUSE");
}

}  // namespace
