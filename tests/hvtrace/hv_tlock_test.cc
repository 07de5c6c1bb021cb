/*
 * Tests the per-thread table of held locks, __tlocks, and the queries over its entry arrays. The
 * query tests pass small local arrays with an explicit count, so a held object can be placed
 * inside or beyond the examined part. The table tests write entries straight into __tlocks instead
 * of taking locks. That table outlives a test in the thread that runs it, so these tests reset it
 * with hv_tlock_init before relying on its contents and after leaving entries in it.
 */
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "hv_tlock.h"

namespace {

// Only the addresses matter, as lock identities. An int is aligned, so bit 0 of each address is
// free for the mark that shared() sets.
int objs[8];

void *shared(void *p) { return (void *)((uintptr_t)p | 1); }

TEST(TLock, InitClearsTheWholeTableAndDeinitThenPasses)
{
    // Thread storage normally starts out as zeros, so without this fill the check below could pass
    // even if init did nothing.
    memset(&__tlocks, 0x5a, sizeof(__tlocks));
    hv_tlock_init();
    const unsigned char *b = (const unsigned char *)&__tlocks;
    for (size_t i = 0; i < sizeof(__tlocks); i++)
        ASSERT_EQ(b[i], 0) << i;
    hv_tlock_deinit();  // returns
}

TEST(TLock, LockedFindsObjectsAndTheLastEmptyEntry)
{
    // Entries start zeroed, which is what makes 1 and 3 empty.
    __hv_lockinfo_t arr[4] = {};
    arr[0].lck_obj = &objs[0];
    arr[2].lck_obj = shared(&objs[2]);  // held shared

    struct Case {
        const void *obj;
        int count;
        int found;
        int slot;  // -9: left alone
    } cases[] = {
        {&objs[5], 4, 0, 3},                        // empty entries 1 and 3: the last one
        {&objs[5], 3, 0, 1},                        // only the given entries are examined
        {&objs[0], 4, 1, 0}, {&objs[2], 4, 1, 2},   // found whatever the mode
        {&objs[2], 2, 0, 1}, {&objs[5], 1, 0, -9},  // no empty entry: slot untouched
    };
    for (const Case &c : cases) {
        // -9 is no valid index, so a slot that was left alone can be told from one that was set.
        int slot = -9;
        EXPECT_EQ(hv_locked(c.obj, arr, c.count, &slot), c.found) << c.count;
        EXPECT_EQ(slot, c.slot) << c.count;
    }
    // The slot pointer is optional.
    EXPECT_EQ(hv_locked(&objs[0], arr, 4, nullptr), 1);
}

TEST(TLock, AnyAndCountQueries)
{
    struct Case {
        std::function<void(__hv_lockinfo_t *)> fill;
        int count;
        // In these cases any_ex equals any, even for a lone shared entry; only any_sh depends on
        // the mode.
        int any, any_ex, any_sh, n;
    } cases[] = {
        {[](__hv_lockinfo_t *) {}, 4, 0, 0, 0, 0},
        {[](__hv_lockinfo_t *a) { a[3].lck_obj = &objs[1]; }, 4, 1, 1, 0, 1},
        {[](__hv_lockinfo_t *a) { a[3].lck_obj = &objs[1]; }, 3, 0, 0, 0, 0},
        {[](__hv_lockinfo_t *a) { a[1].lck_obj = shared(&objs[1]); }, 4, 1, 1, 1, 1},
        {[](__hv_lockinfo_t *a) {
             a[0].lck_obj = &objs[0];
             a[1].lck_obj = shared(&objs[1]);
             a[2].lck_obj = &objs[2];
         },
         4, 1, 1, 1, 3},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        __hv_lockinfo_t arr[4] = {};
        c.fill(arr);
        EXPECT_EQ(hv_locked_any(arr, c.count), c.any) << i;
        EXPECT_EQ(hv_locked_any_ex(arr, c.count), c.any_ex) << i;
        EXPECT_EQ(hv_locked_any_sh(arr, c.count), c.any_sh) << i;
        EXPECT_EQ(hv_locked_count(arr, c.count), c.n) << i;
    }
}

TEST(TLock, Reservations)
{
    __hv_resvinfo_t arr[3] = {};
    arr[2] = {&objs[7], 5};  // beyond the two examined
    EXPECT_EQ(hv_reserved_any(arr, 2), 0);
    EXPECT_EQ(hv_reserved_any(arr, 3), 1);

    arr[0] = {&objs[6], 0};  // a handle without sectors
    EXPECT_EQ(hv_reserved_any(arr, 2), 0);
    // An entry counts here once it has sectors as well as a handle.
    arr[0].rsvi_nsect = 2;
    EXPECT_EQ(hv_reserved_any(arr, 2), 1);

    int slot = -9;
    EXPECT_EQ(hv_reserved(&objs[6], arr, 2, &slot), 1);
    EXPECT_EQ(slot, 0);
    // Entry 2 lies outside a count of 2, so the search misses and slot gets the empty entry 1.
    // With a count of 3 the same handle is found at 2.
    EXPECT_EQ(hv_reserved(&objs[7], arr, 2, &slot), 0);
    EXPECT_EQ(slot, 1);
    EXPECT_EQ(hv_reserved(&objs[7], arr, 3, &slot), 1);
    EXPECT_EQ(slot, 2);
}

TEST(TLock, EachThreadHasItsOwnTable)
{
    hv_tlock_init();
    __tlocks.ti_fbuf[0].lck_obj = &objs[0];
    // The new thread makes no init call; it relies on its table starting empty.
    std::thread other([] {
        EXPECT_EQ(hv_locked_any(__tlocks.ti_fbuf, 4), 0);
        __tlocks.ti_gbuf[1].lck_obj = &objs[1];
        EXPECT_EQ(hv_locked_count(__tlocks.ti_gbuf, 2), 1);
    });
    other.join();
    EXPECT_EQ(hv_locked_any(__tlocks.ti_gbuf, 2), 0);
    EXPECT_EQ(hv_locked(&objs[0], __tlocks.ti_fbuf, 4, nullptr), 1);
    // Drops the fbuf entry, which would otherwise stay for later tests in this thread.
    hv_tlock_init();
}

// Every class a job must release, and two it may keep.
TEST(TLockDeathTest, DeinitChecksTheJobClasses)
{
    // In this style the child process runs the test again up to the death statement, so it repeats
    // the init and set calls before it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each row sets a single field. The two resv rows show that a handle alone or a sector count
    // alone stops deinit, although hv_reserved_any passes over a handle without sectors.
    struct Case {
        const char *name;
        std::function<void(__hv_tinfo_t &)> set;
        bool dies;
    } cases[] = {
        {"fbuf", [](__hv_tinfo_t &t) { t.ti_fbuf[3].lck_obj = objs; }, true},
        {"gbuf", [](__hv_tinfo_t &t) { t.ti_gbuf[1].lck_obj = objs; }, true},
        {"fidbar", [](__hv_tinfo_t &t) { t.ti_fidbar[0].lck_obj = objs; }, true},
        {"ibkt", [](__hv_tinfo_t &t) { t.ti_ibkt[11].lck_obj = objs; }, true},
        {"pbkt", [](__hv_tinfo_t &t) { t.ti_pbkt[5].lck_obj = objs; }, true},
        {"fbkt", [](__hv_tinfo_t &t) { t.ti_fbkt[0].lck_obj = objs; }, true},
        {"gb_gbkt", [](__hv_tinfo_t &t) { t.ti_gb_gbkt[0].lck_obj = objs; }, true},
        {"gb_pbkt", [](__hv_tinfo_t &t) { t.ti_gb_pbkt[11].lck_obj = objs; }, true},
        {"gb_ebkt", [](__hv_tinfo_t &t) { t.ti_gb_ebkt[6].lck_obj = shared(objs); }, true},
        {"txlk", [](__hv_tinfo_t &t) { t.ti_journal_txlk[0].lck_obj = objs; }, true},
        {"curlk", [](__hv_tinfo_t &t) { t.ti_journal_curlk[0].lck_obj = objs; }, true},
        {"actlk", [](__hv_tinfo_t &t) { t.ti_journal_actlk[0].lck_obj = objs; }, true},
        {"cleanlk", [](__hv_tinfo_t &t) { t.ti_journal_cleanlk[0].lck_obj = objs; }, true},
        {"fjblk", [](__hv_tinfo_t &t) { t.ti_jctx_fjblk[0].lck_obj = objs; }, true},
        {"joelk", [](__hv_tinfo_t &t) { t.ti_jctx_joelk[0].lck_obj = objs; }, true},
        {"resv handle", [](__hv_tinfo_t &t) { t.ti_journal_resv[1].rsvi_hdl = objs; }, true},
        {"resv sectors", [](__hv_tinfo_t &t) { t.ti_journal_resv[0].rsvi_nsect = 1; }, true},
        {"rmaplk", [](__hv_tinfo_t &t) { t.ti_bmap_rmaplk[63].lck_obj = objs; }, false},
        {"gflh", [](__hv_tinfo_t &t) { t.ti_gflh[0].lck_obj = objs; }, false},
        {"sb_hdrlk", [](__hv_tinfo_t &t) { t.ti_sb_hdrlk[0].lck_obj = objs; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hv_tlock_init();
        c.set(__tlocks);
        if (c.dies)
            EXPECT_DEATH(hv_tlock_deinit(), "Assertion failed");
        else
            hv_tlock_deinit();
        // The expected death happens in a child process, so the entry is still set in this one.
        hv_tlock_init();
    }
}

}  // namespace
