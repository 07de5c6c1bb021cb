// Journal files: the header sector, the record sector header and the rules
// that spread a record over sectors. Shared by the engine's journal, the
// read-only journal reader, the dump program and the test image writer; the
// record payloads themselves are in hv_uclog.h.
//
// A journal file is a fixed-length array of S-byte sectors, all integers
// little-endian:
//
//   offset 0          header sector: hv_jhdr_t (56 bytes), then zeros
//   offset S ..       data area, used as a circle of sectors; logical offset L
//                     (only ever grows within a generation) lives at file
//                     offset S + (L mod (hdr_len - S)); sector 0 is never in it
//
// Every sector of a record starts with hv_jrechdr_t (52 bytes) followed by up
// to S - 52 record bytes. A record whose payload is a type header of H bytes
// and D bytes of path data takes k + 1 consecutive logical sectors (k from
// hv_log_calc_ntyphdr); each continuation sector repeats the H-byte type
// header before its share of the remaining payload. rhdr_md5sum, the same in
// every sector, is the MD5 of the payload alone (the repeats excluded).
//
// A sector belongs to the journal's current contents only when its rhdr_gen
// is the header's hdr_gen; an all-zero sector header marks a sector never
// written.
#pragma once

#include <cstddef>
#include <cstring>

#include "ov_types.h"

// Bytes on disk "VHENAVRO" / "DCRLNRJU" (user log), "ORVANEHV" / "DCRLNRJC"
// (cloud log), read as little-endian 64-bit values.
#define HV_ULOG_HDR_MAGIC 0x4F5256414E454856ULL
#define HV_ULOG_REC_MAGIC 0x554A524E4C524344ULL
#define HV_CLOG_HDR_MAGIC 0x5648454E4156524FULL
#define HV_CLOG_REC_MAGIC 0x434A524E4C524344ULL

#define HV_ULOG_NAME "ulog"
#define HV_CLOG_NAME "clog"
#define HV_ULOG_DEFAULT_LEN 1048576ULL    // 1 MiB
#define HV_CLOG_DEFAULT_LEN 134217728ULL  // 128 MiB; at least 3 x the user log

#define HV_JOURNAL_INITIAL_TXID 2ULL
#define HV_JHDR_VERSION 5      // written by every start
#define HV_JHDR_MIN_VERSION 4  // oldest readable header; version 4 has no hvgen
#define HV_JHDR_SIZE 56
#define HV_JRECHDR_SIZE 52

// The sector size of every store the reader and the dump program read.
#define HV_JOURNAL_SECTSZ 4096
#define HV_JREC_DATASZ (HV_JOURNAL_SECTSZ - HV_JRECHDR_SIZE)  // 4044

// Who wrote a record sector (rhdr_src).
#define HV_JREC_SRC_JOURNAL 1
#define HV_JREC_SRC_REPLAY 2

typedef enum hv_jtype {
    HV_JOURNAL_TYPE_DETECT = 0,
    HV_JOURNAL_TYPE_ULOG = 1,
    HV_JOURNAL_TYPE_CLOG = 2,
} hv_jtype_t;

// The header is naturally aligned as it stands.
typedef struct hv_jhdr {
    ov_u64 hdr_magic;
    ov_u64 hdr_rmagic;
    ov_u64 hdr_len;  // file length in bytes
    ov_u32 hdr_gen;  // +1 on every fresh start; 1 in a new file
    ov_u32 hdr_rsvd1;
    ov_u64 hdr_itxid;  // id of the first record of this generation
    ov_u16 hdr_ver;
    ov_u8 hdr_rsvd2[6];
    ov_u64 hdr_hvgen;  // store generation; read as 0 from a version-4 header
} hv_jhdr_t;

// The record sector header is packed to 4 bytes: it is 52 bytes long, so
// the payload after it (and every 64-bit field in it) is only 4-byte aligned.
// Copy 64-bit fields of packed layouts into variables rather than bind
// references to them.
#pragma pack(push, 4)

typedef struct hv_jrechdr {
    ov_u64 rhdr_magic;
    ov_u64 rhdr_txid;
    ov_u64 rhdr_otxid;  // user-log id; = txid for UNDO; 0 for DONE and PUSHDONE
    ov_u32 rhdr_gen;
    ov_u32 rhdr_len;  // record bytes in this sector, at most S - 52
    ov_u8 rhdr_seq;   // sector number within the record, from 0
    ov_u8 rhdr_lseq;  // number of the record's last sector
    ov_u8 rhdr_src;
    ov_u8 rhdr_pad;
    ov_u8 rhdr_md5sum[16];
    ov_u8 rhdr_data[];
} hv_jrechdr_t;

#pragma pack(pop)

static_assert(sizeof(hv_jhdr_t) == HV_JHDR_SIZE);
static_assert(offsetof(hv_jhdr_t, hdr_magic) == 0);
static_assert(offsetof(hv_jhdr_t, hdr_rmagic) == 8);
static_assert(offsetof(hv_jhdr_t, hdr_len) == 16);
static_assert(offsetof(hv_jhdr_t, hdr_gen) == 24);
static_assert(offsetof(hv_jhdr_t, hdr_rsvd1) == 28);
static_assert(offsetof(hv_jhdr_t, hdr_itxid) == 32);
static_assert(offsetof(hv_jhdr_t, hdr_ver) == 40);
static_assert(offsetof(hv_jhdr_t, hdr_rsvd2) == 42);
static_assert(offsetof(hv_jhdr_t, hdr_hvgen) == 48);

static_assert(sizeof(hv_jrechdr_t) == HV_JRECHDR_SIZE);
static_assert(offsetof(hv_jrechdr_t, rhdr_magic) == 0);
static_assert(offsetof(hv_jrechdr_t, rhdr_txid) == 8);
static_assert(offsetof(hv_jrechdr_t, rhdr_otxid) == 16);
static_assert(offsetof(hv_jrechdr_t, rhdr_gen) == 24);
static_assert(offsetof(hv_jrechdr_t, rhdr_len) == 28);
static_assert(offsetof(hv_jrechdr_t, rhdr_seq) == 32);
static_assert(offsetof(hv_jrechdr_t, rhdr_lseq) == 33);
static_assert(offsetof(hv_jrechdr_t, rhdr_src) == 34);
static_assert(offsetof(hv_jrechdr_t, rhdr_pad) == 35);
static_assert(offsetof(hv_jrechdr_t, rhdr_md5sum) == 36);
static_assert(offsetof(hv_jrechdr_t, rhdr_data) == 52);
static_assert(HV_JREC_DATASZ == 4044);

// File offset of logical offset `loff` in a journal of `len` bytes whose data
// area starts at `dstart` (= the sector size).
static inline ov_off hv_journal_loff2poff(ov_u64 loff, ov_u64 len, ov_u64 dstart)
{
    if (len <= dstart)
        return dstart + loff;  // no data area: never a valid file
    return dstart + loff % (len - dstart);
}

// Number of extra type-header copies of a record with `len` bytes after its
// type header of `typhdrsz` bytes, written in sectors of `sectsz` bytes.
static inline ov_u32 hv_log_calc_ntyphdr(ov_u64 len, ov_u64 typhdrsz, ov_u64 sectsz)
{
    if (sectsz >= len + typhdrsz + HV_JRECHDR_SIZE)
        return 0;
    ov_u64 over = len + typhdrsz + HV_JRECHDR_SIZE - sectsz;
    ov_u64 per = sectsz - HV_JRECHDR_SIZE - typhdrsz;
    return (ov_u32)((over + per - 1) / per);
}

// True when the 52-byte sector header at `sector` is all zero.
static inline bool hv_jrec_is_empty(const void *sector)
{
    static const ov_u8 zero[HV_JRECHDR_SIZE] = {};
    return memcmp(sector, zero, HV_JRECHDR_SIZE) == 0;
}

static inline bool hv_jrec_magic_known(ov_u64 magic)
{
    return magic == HV_ULOG_REC_MAGIC || magic == HV_CLOG_REC_MAGIC;
}
