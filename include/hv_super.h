// The superblock: the store's own record of itself, in the folder ".super" at
// the store root.
//
// Artifacts (by index): 0 "header" (one 4096-byte page), 1 "pflist" (the
// pinned-folder list page), 2 "history" (empty), 3 "ulog" and 4 "clog" (hard
// links to the journal files of mdfs; a link count of 2 says the journals
// still belong to this superblock).
//
// Header page, little-endian, everything not listed is zero:
//     0  magic 0x53424845            1096 pinning session sequence
//     8  generation (ms of update)   1104 event id
//    16  version (u16), 18 artcnt     1112 pre-seed configuration id (16)
//    24  ctime, 40 mtime, 56 anchor   1128 first fallback mark
//        (each 2 x s64)               1136 second fallback mark
//    72  bit clock: 8192 slots of    3072 inode numbers of header, pflist,
//        300 s, 1024 bytes                history, ulog, clog (u64 each)
//
// List page: a 264-byte list header (magic 0x53425046, the header's and the
// list's inode numbers, version 1, length), a 768-byte pinned-folder header
// (entry size 32, entry count), then 32-byte entries from offset 1032.
#pragma once

#include <cstddef>

#include "hv_id.h"
#include "ov_types.h"

#define HV_SB_PAGESZ 4096
#define HV_SB_MAGIC 0x53424845ULL
#define HV_SB_PFL_MAGIC 0x53425046ULL
#define HV_SB_VERSION 3
#define HV_SB_MAXART 128
#define HV_SB_NART 5
#define HV_SB_HEADER 0
#define HV_SB_PFLIST 1
#define HV_SB_HISTORY 2
#define HV_SB_ULOG 3
#define HV_SB_CLOG 4
#define HV_SB_PFL_MAXLEN (1 << 14)
#define HV_SB_PFL_ESIZE 32

// The bit clock.
#define HV_SB_SLOT_SECS 300
#define HV_SB_CLOCK_BYTES 1024
#define HV_SB_CLOCK_SLOTS (HV_SB_CLOCK_BYTES * 8)
#define HV_SB_CLOCK_WINDOW ((ov_s64)HV_SB_CLOCK_SLOTS * HV_SB_SLOT_SECS)  // 2,457,600 s
#define HV_SB_BYTE_SECS (8 * HV_SB_SLOT_SECS)                             // 2400 s

// Time as stored: seconds since the epoch, then nanoseconds.
typedef struct hv_sbtime {
    ov_s64 tv_sec;
    ov_s64 tv_nsec;
} hv_sbtime_t;

typedef struct hv_sbchdr {
    ov_u64 sbch_magic;
    ov_u64 sbch_gen;
    ov_u16 sbch_ver;
    ov_u16 sbch_artcnt;
    ov_u32 sbch_pad;
    hv_sbtime_t sbch_ctime;
    hv_sbtime_t sbch_mtime;
    hv_sbtime_t sbch_batime;
    ov_u8 sbch_bitclock[HV_SB_CLOCK_BYTES];
    ov_u64 sbch_pseq;
    ov_u64 sbch_eventid;
    cfs_id_t sbch_pseedver;
    ov_u64 sbch_fb_outxid;
    ov_u64 sbch_fb_yutxid;
} hv_sbchdr_t;

typedef struct hv_sbhdr {
    hv_sbchdr_t sbh_core;
    ov_u8 sbh_pad[1928];
    ov_u64 sbh_hdrinum;
    ov_u64 sbh_pflinum;
    ov_u64 sbh_hisinum;
    ov_u64 sbh_uinum;
    ov_u64 sbh_cinum;
} hv_sbhdr_t;

static_assert(offsetof(hv_sbchdr_t, sbch_gen) == 8);
static_assert(offsetof(hv_sbchdr_t, sbch_ver) == 16);
static_assert(offsetof(hv_sbchdr_t, sbch_artcnt) == 18);
static_assert(offsetof(hv_sbchdr_t, sbch_ctime) == 24);
static_assert(offsetof(hv_sbchdr_t, sbch_mtime) == 40);
static_assert(offsetof(hv_sbchdr_t, sbch_batime) == 56);
static_assert(offsetof(hv_sbchdr_t, sbch_bitclock) == 72);
static_assert(offsetof(hv_sbchdr_t, sbch_pseq) == 1096);
static_assert(offsetof(hv_sbchdr_t, sbch_eventid) == 1104);
static_assert(offsetof(hv_sbchdr_t, sbch_pseedver) == 1112);
static_assert(offsetof(hv_sbchdr_t, sbch_fb_outxid) == 1128);
static_assert(offsetof(hv_sbchdr_t, sbch_fb_yutxid) == 1136);
static_assert(sizeof(hv_sbchdr_t) == 1144);
static_assert(offsetof(hv_sbhdr_t, sbh_hdrinum) == 3072);
static_assert(offsetof(hv_sbhdr_t, sbh_cinum) == 3104);
static_assert(sizeof(hv_sbhdr_t) == 3112);

typedef struct hv_sblchdr {
    ov_u64 sblch_magic;
    ov_u64 sblch_hinum;
    ov_u64 sblch_oinum;
    ov_u32 sblch_ver;
    ov_u32 sblch_pad0;
    ov_u64 sblch_len;
    ov_u8 sblch_resv[220];
    ov_u32 sblch_pad1;
} hv_sblchdr_t;

typedef struct hv_sbpfhdr {
    ov_s32 sbph_esize;
    ov_u32 sbph_nent;
    ov_u8 sbph_resv[760];
} hv_sbpfhdr_t;

typedef struct hv_sbpflist_ent {
    cfs_id_t pfle_id;
    ov_u64 pfle_pseq;
    ov_u8 pfle_ptyp;
    ov_u8 pfle_status;
    ov_u8 pfle_pad[6];
} hv_sbpflist_ent_t;

typedef struct hv_sbpflist {
    hv_sblchdr_t sbp_lchdr;
    hv_sbpfhdr_t sbp_pfhdr;
    hv_sbpflist_ent_t sbp_entries[];
} hv_sbpflist_t;

static_assert(offsetof(hv_sblchdr_t, sblch_ver) == 24);
static_assert(offsetof(hv_sblchdr_t, sblch_len) == 32);
static_assert(sizeof(hv_sblchdr_t) == 264);
static_assert(sizeof(hv_sbpfhdr_t) == 768);
static_assert(sizeof(hv_sbpflist_ent_t) == 32);
static_assert(offsetof(hv_sbpflist_ent_t, pfle_ptyp) == 24);
static_assert(offsetof(hv_sbpflist_t, sbp_entries) == 1032);
// Entries that the first page of the list holds; the list operations of the
// engine neither read nor write beyond it.
#define HV_SB_PFL_NENT_MAX 95
static_assert((HV_SB_PAGESZ - offsetof(hv_sbpflist_t, sbp_entries)) / sizeof(hv_sbpflist_ent_t) ==
              HV_SB_PFL_NENT_MAX);

// One row of the version table.
typedef struct hv_sbop {
    ov_s32 so_hver;
    ov_s32 so_artcnt;
    ov_s32 so_vermap[HV_SB_MAXART];
    const char *so_names[HV_SB_MAXART];
} hv_sbop_t;

// Artifact names and page versions of each superblock version.
inline constexpr hv_sbop_t sbop[HV_SB_VERSION + 1] = {
    {0, 0, {0}, {nullptr}},
    {1, HV_SB_NART, {1, 1, 1, 0, 0}, {"header", "pflist", "history", "ulog", "clog"}},
    {2, HV_SB_NART, {2, 1, 1, 0, 0}, {"header", "pflist", "history", "ulog", "clog"}},
    {3, HV_SB_NART, {3, 1, 1, 0, 0}, {"header", "pflist", "history", "ulog", "clog"}},
};
