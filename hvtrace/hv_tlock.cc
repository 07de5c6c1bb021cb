/*
 * Clears and checks a thread's own table of held locks and journal reservations, and searches such
 * tables. A null object or handle marks a free slot, so zeroing the table at init empties it and
 * deinit asserts that nothing is still held. The searches only read the arrays and report a slot
 * index; storing into that slot is left to the caller.
 */
#include "hv_tlock.h"

#include <cstdint>
#include <cstring>

#include "ov_logging_common.h"

thread_local __hv_tinfo_t __tlocks;

namespace {

// Tags a stored lock pointer as shared, so lock objects must sit at even addresses.
constexpr uintptr_t SHARED_BIT = 1;

uintptr_t addr_of(const void *p) { return (uintptr_t)p & ~SHARED_BIT; }

template <size_t N>
bool all_empty(const __hv_lockinfo_t (&arr)[N])
{
    return !hv_locked_any(arr, (int)N);
}

}  // namespace

void hv_tlock_init(void) { memset(&__tlocks, 0, sizeof(__tlocks)); }

void hv_tlock_deinit(void)
{
    const __hv_tinfo_t &t = __tlocks;
    OV_ASSERT(all_empty(t.ti_fbuf));
    OV_ASSERT(all_empty(t.ti_gbuf));
    OV_ASSERT(all_empty(t.ti_fidbar));
    OV_ASSERT(all_empty(t.ti_ibkt));
    OV_ASSERT(all_empty(t.ti_fbkt));
    OV_ASSERT(all_empty(t.ti_pbkt));
    OV_ASSERT(all_empty(t.ti_gb_gbkt));
    OV_ASSERT(all_empty(t.ti_gb_pbkt));
    OV_ASSERT(all_empty(t.ti_gb_ebkt));
    OV_ASSERT(all_empty(t.ti_journal_txlk));
    OV_ASSERT(all_empty(t.ti_journal_curlk));
    OV_ASSERT(all_empty(t.ti_journal_actlk));
    OV_ASSERT(all_empty(t.ti_journal_cleanlk));
    OV_ASSERT(all_empty(t.ti_jctx_fjblk));
    OV_ASSERT(all_empty(t.ti_jctx_joelk));
    for (const __hv_resvinfo_t &r : t.ti_journal_resv)
        OV_ASSERT(r.rsvi_hdl == nullptr && r.rsvi_nsect == 0);
}

// The tag is ignored in the comparison: an entry stored as 0x1001 matches object 0x1000. Without a
// match, `*slot` gets the last free index, or stays unchanged when the array is full, so preset it
// to tell the two apart.
int hv_locked(const void *obj, const __hv_lockinfo_t *arr, int count, int *slot)
{
    int empty = -1;
    for (int i = 0; i < count; i++) {
        if (!arr[i].lck_obj) {
            empty = i;
            continue;
        }
        if (addr_of(arr[i].lck_obj) == addr_of(obj)) {
            if (slot)
                *slot = i;
            return 1;
        }
    }
    if (slot && empty >= 0)
        *slot = empty;
    return 0;
}

int hv_locked_any(const __hv_lockinfo_t *arr, int count)
{
    for (int i = 0; i < count; i++)
        if (arr[i].lck_obj)
            return 1;
    return 0;
}

int hv_locked_any_ex(const __hv_lockinfo_t *arr, int count) { return hv_locked_any(arr, count); }

int hv_locked_any_sh(const __hv_lockinfo_t *arr, int count)
{
    // Free slots need no separate test, since null has the tag bit clear.
    for (int i = 0; i < count; i++)
        if ((uintptr_t)arr[i].lck_obj & SHARED_BIT)
            return 1;
    return 0;
}

int hv_locked_count(const __hv_lockinfo_t *arr, int count)
{
    int n = 0;
    for (int i = 0; i < count; i++)
        if (arr[i].lck_obj)
            n++;
    return n;
}

int hv_reserved(const void *hdl, const __hv_resvinfo_t *arr, int count, int *slot)
{
    int empty = -1;
    for (int i = 0; i < count; i++) {
        if (!arr[i].rsvi_hdl) {
            empty = i;
            continue;
        }
        if (arr[i].rsvi_hdl == hdl) {
            if (slot)
                *slot = i;
            return 1;
        }
    }
    if (slot && empty >= 0)
        *slot = empty;
    return 0;
}

int hv_reserved_any(const __hv_resvinfo_t *arr, int count)
{
    // A handle with zero sectors left does not count here, though hv_reserved still finds it.
    for (int i = 0; i < count; i++)
        if (arr[i].rsvi_hdl && arr[i].rsvi_nsect > 0)
            return 1;
    return 0;
}
