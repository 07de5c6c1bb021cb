// Per-thread table of the engine locks and journal reservations a thread
// holds, one small array per lock class.
//
// A pool job starts with the table cleared (hv_tlock_init) and must end with
// the classes that may not outlive a job empty (hv_tlock_deinit). The table
// lives in thread-local storage, so nothing here locks. The lock wrappers of
// the support library do not record themselves here; entries are written by
// the code that owns each lock class.
#pragma once

#include "ov_types.h"

// One tracked hold. lck_obj is the locked object's address with bit 0 set
// for a shared hold; null marks an empty entry.
typedef struct __hv_lockinfo {
    void *lck_obj;
    const char *lck_func;
    const char *lck_file;
    ov_s32 lck_line;
} __hv_lockinfo_t;

// One journal reservation; rsvi_hdl is null when the entry is empty.
typedef struct __hv_resvinfo {
    void *rsvi_hdl;
    ov_s32 rsvi_nsect;
} __hv_resvinfo_t;

typedef struct __hv_tinfo {
    __hv_lockinfo_t ti_fbuf[4];      // folder buffers
    __hv_lockinfo_t ti_gbuf[2];      // file buffers
    __hv_lockinfo_t ti_fidbar[4];    // folder-id barriers
    __hv_lockinfo_t ti_ibkt[12];     // folder table buckets by inode
    __hv_lockinfo_t ti_pbkt[12];     // folder table buckets by name
    __hv_lockinfo_t ti_fbkt[12];     // folder table buckets by folder id
    __hv_lockinfo_t ti_gb_gbkt[12];  // file table buckets by group id
    __hv_lockinfo_t ti_gb_pbkt[12];  // file table buckets by name
    __hv_lockinfo_t ti_gb_ebkt[12];  // file table buckets by entry id
    __hv_lockinfo_t ti_gmbkt[1];     // group-id map bucket
    __hv_lockinfo_t ti_gflh[1];      // cloud file lock
    __hv_lockinfo_t ti_xlmh[1];      // alternative lock manager
    __hv_lockinfo_t ti_journal_txlk[1];
    __hv_lockinfo_t ti_journal_curlk[1];
    __hv_lockinfo_t ti_journal_actlk[1];
    __hv_lockinfo_t ti_journal_cleanlk[1];
    __hv_lockinfo_t ti_mdstat_lk[1];  // metadata statistics
    __hv_lockinfo_t ti_jctx_fjblk[1];
    __hv_lockinfo_t ti_jctx_joelk[1];
    __hv_resvinfo_t ti_journal_resv[2];
    __hv_lockinfo_t ti_sb_hdrlk[1];
    __hv_lockinfo_t ti_sb_pfllk[1];
    __hv_lockinfo_t ti_sb_hislk[1];
    __hv_lockinfo_t ti_pin_hbktlk[1];
    __hv_lockinfo_t ti_pin_hentlk[2];
    __hv_lockinfo_t ti_pin_pctxlk[1];
    __hv_lockinfo_t ti_pin_pctxstatelk[1];
    __hv_lockinfo_t ti_bmap_bktlk[2];
    __hv_lockinfo_t ti_bmap_hdrlk[1];
    __hv_lockinfo_t ti_bmap_rmaplk[64];  // resident region maps
    __hv_lockinfo_t ti_bmap_dmaplk[64];  // dirty region maps
} __hv_tinfo_t;

extern thread_local __hv_tinfo_t __tlocks;

// Clears the calling thread's whole table.
void hv_tlock_init(void);
// Asserts that the calling thread holds nothing that must be released by the
// end of a job: buffers, barriers, table buckets, journal locks and
// reservations. The other classes are not examined.
void hv_tlock_deinit(void);

// 1 when obj is recorded (in either mode), with *slot set to its index; else
// 0, with *slot set to the index of the last empty entry (left alone when no
// entry is empty). slot may be null.
int hv_locked(const void *obj, const __hv_lockinfo_t *arr, int count, int *slot);
int hv_locked_any(const __hv_lockinfo_t *arr, int count);
int hv_locked_any_ex(const __hv_lockinfo_t *arr, int count);
int hv_locked_any_sh(const __hv_lockinfo_t *arr, int count);
int hv_locked_count(const __hv_lockinfo_t *arr, int count);
// 1 when hdl is recorded, with *slot set to its index; else 0, with *slot set
// as hv_locked does.
int hv_reserved(const void *hdl, const __hv_resvinfo_t *arr, int count, int *slot);
// 1 when an entry has a handle and more than 0 sectors.
int hv_reserved_any(const __hv_resvinfo_t *arr, int count);
