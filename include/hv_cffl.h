// Folder lists: the "cffl" file of every cached folder. Layouts and
// constants only; the engine's calls on lists are in cache/ns/hv_cffl_api.h.
//
// Layout (all integers little-endian, times {s64 seconds, s64 nanoseconds}):
//
//   0     header block of cf_hbsize (1024) bytes: the 216-byte header
//         (cfs_cffl_header_t), zero padding, the folder's own name at 768
//   1024  version 3 only, optional: two hash tables of 48-byte entries, one
//         entry per live record each, the second at cf_ihtoff; nothing here
//         builds or reads them but the debug printer
//   first records (cfs_path_t), back to back, each mp_reclen bytes long:
//         368 fixed bytes, then the NUL-terminated name; cf_size is where
//         the last one ends, the size of the whole file
//
// The first record starts at 1024 for versions 1 and 2; for version 3 at
// cf_cfpoff (0 meaning 1024), except that the lost+found root list always
// starts at 1024. When the first-record offset equals cf_size there are no
// records.
//
// The same bytes are the in-memory image: a list is one buffer, aligned to
// the store's sector size, holding the file from 0 to cf_size, and record
// pointers point into it. A file is never rewritten in place: it is replaced
// whole (see hv_write_cffl_at).
#pragma once

#include <cstddef>
#include <cstring>

#include "hv_id.h"

// ---- names and sizes ------------------------------------------------------

#define HV_CFFL_FILE "cffl"
#define HV_CFFL_INDIFF "cffl.indiff"
// Every temporary file of a list replacement begins with this; one left by a
// crash is garbage that the store walk at start-up removes by this prefix.
#define HV_CFFL_TMP_PREFIX ".cffl-tmp."
#define HV_LOSTFOUND_NAME "lost+found"

#define HV_CFFL_VERSION 3    // the version every list made here carries
#define HV_CFFL_HBSIZE 1024  // header block
#define HV_CFFL_HDRSIZE 216  // the header inside it
#define HV_CFFL_NAMESZ 256   // cfh_name, NUL included
#define HV_CFFL_ETAGSZ 64
#define HV_CFFL_HASHENT 48   // one hash-table entry
#define HV_CFP_FIXED 368     // fixed part of a record
#define HV_CFP_NAMEMAX 245   // longest name a record holds, NUL included
#define HV_CFP_MAXLEN 616    // HV_CFP_FIXED + HV_CFP_NAMEMAX raised to 8
#define HV_CFP_OWNERSZ 64    // mp_username, mp_lastuser, mp_owner_email
#define HV_CFP_IDNAMELEN 37  // a name made of an id's text, NUL included

// cf_flags
#define HV_CFFL_LOCAL 0x1     // made locally, not yet known to the cloud
#define HV_CFFL_EXTENDED 0x2  // in-memory image changed after it was read

// mp_flags
#define HV_CFP_DIR 0x1
#define HV_CFP_FILE 0x2
#define HV_CFP_HIDDEN 0x10  // superseded by a pending change; skipped, not counted
// Data state of an entry made from a pending change (exactly one is set).
#define HV_CFP_ST_TRANSIENT 0x20
#define HV_CFP_ST_UPDATED 0x40
#define HV_CFP_ST_DCFS 0x200
#define HV_CFP_ST_UPDATED_LNS 0x400
#define HV_CFP_ST_LNS 0x800
#define HV_CFP_ST_SNS 0x1000
#define HV_CFP_ST_MASK 0x1e60
static_assert(HV_CFP_ST_MASK == (0x20 | 0x40 | 0x200 | 0x400 | 0x800 | 0x1000));

// cf_perms and mp_perms; 0 is "not set".
#define HV_PERM_OWNER 1   // "Owner/Modify"
#define HV_PERM_FULL 2    // "Full/RWD"
#define HV_PERM_EDITOR 3  // "Editor/RW"
#define HV_PERM_VIEWER 4  // "Viewer/RDONLY"
#define HV_PERM_VIEWONLY 5
#define HV_PERM_NAV 6  // may only navigate
#define HV_PERM_NONE 7

// Content flags of a listing that read its list from disk.
#define HV_CFLAGS_FROM_DISK 0x1

// ---- layouts --------------------------------------------------------------

typedef ov_timespec hv_cftime_t;  // {s64 seconds, s64 nanoseconds}
static_assert(sizeof(hv_cftime_t) == 16 && sizeof(((hv_cftime_t *)0)->tv_nsec) == 8);

// The header's fields, written once and used by both records below.
#define HV_CFFL_HEADER_FIELDS                                                                      \
    ov_u64 cf_version;                                                                             \
    ov_u32 cf_hbsize;                                                                              \
    ov_u32 cf_flags;                                                                               \
    ov_u32 cf_dcount;                                                                              \
    ov_u32 cf_fcount;                                                                              \
    cfs_id_t cf_fid;                                                                               \
    cfs_id_t cf_rev;                                                                               \
    ov_u64 cf_size;                                                                                \
    hv_cftime_t cf_btime;                                                                          \
    hv_cftime_t cf_rtime;                                                                          \
    hv_cftime_t cf_cmtime;                                                                         \
    hv_cftime_t cf_atime;                                                                          \
    ov_u8 cf_perms;                                                                                \
    ov_u8 cf_isfixed;                                                                              \
    ov_u8 cf_pad[6];                                                                               \
    ov_u64 cf_ihtoff;                                                                              \
    ov_u64 cf_cfpoff;                                                                              \
    char cf_etag[HV_CFFL_ETAGSZ]; /* not necessarily NUL-terminated */

typedef struct cfs_cffl_header {
    HV_CFFL_HEADER_FIELDS
} cfs_cffl_header_t;

// The header block; list buffers start with it.
typedef struct cfs_cffl {
    HV_CFFL_HEADER_FIELDS
    ov_u8 cfh_padding[HV_CFFL_HBSIZE - HV_CFFL_HDRSIZE - HV_CFFL_NAMESZ];
    char cfh_name[HV_CFFL_NAMESZ];
} cfs_cffl_t;

static_assert(sizeof(cfs_cffl_header_t) == HV_CFFL_HDRSIZE);
static_assert(sizeof(cfs_cffl_t) == HV_CFFL_HBSIZE);
static_assert(offsetof(cfs_cffl_header_t, cf_version) == 0);
static_assert(offsetof(cfs_cffl_header_t, cf_hbsize) == 8);
static_assert(offsetof(cfs_cffl_header_t, cf_flags) == 12);
static_assert(offsetof(cfs_cffl_header_t, cf_dcount) == 16);
static_assert(offsetof(cfs_cffl_header_t, cf_fcount) == 20);
static_assert(offsetof(cfs_cffl_header_t, cf_fid) == 24);
static_assert(offsetof(cfs_cffl_header_t, cf_rev) == 40);
static_assert(offsetof(cfs_cffl_header_t, cf_size) == 56);
static_assert(offsetof(cfs_cffl_header_t, cf_btime) == 64);
static_assert(offsetof(cfs_cffl_header_t, cf_rtime) == 80);
static_assert(offsetof(cfs_cffl_header_t, cf_cmtime) == 96);
static_assert(offsetof(cfs_cffl_header_t, cf_atime) == 112);
static_assert(offsetof(cfs_cffl_header_t, cf_perms) == 128);
static_assert(offsetof(cfs_cffl_header_t, cf_isfixed) == 129);
static_assert(offsetof(cfs_cffl_header_t, cf_ihtoff) == 136);
static_assert(offsetof(cfs_cffl_header_t, cf_cfpoff) == 144);
static_assert(offsetof(cfs_cffl_header_t, cf_etag) == 152);
static_assert(offsetof(cfs_cffl_t, cf_etag) == offsetof(cfs_cffl_header_t, cf_etag));
static_assert(offsetof(cfs_cffl_t, cfh_padding) == 216);
static_assert(offsetof(cfs_cffl_t, cfh_name) == 768);

// One hash-table entry. Packed: tables start wherever cf_ihtoff says.
typedef struct __attribute__((packed)) cfs_cffl_hash {
    ov_s32 cfh_hashvalue;
    ov_u32 cfh_next;
    ov_u32 cfh_prev;
    ov_u32 cfh_offset;
    ov_u8 cfh_sha256[32];
} cfs_cffl_hash_t;
static_assert(sizeof(cfs_cffl_hash_t) == HV_CFFL_HASHENT);
static_assert(offsetof(cfs_cffl_hash_t, cfh_offset) == 12);
static_assert(offsetof(cfs_cffl_hash_t, cfh_sha256) == 16);

typedef struct __attribute__((packed)) cfs_cksum {
    ov_u32 ck_version;
    ov_u32 ck_nchunks;
    ov_u64 ck_csize;
    hv_sha512_t ck_sha512;
} cfs_cksum_t;
static_assert(sizeof(cfs_cksum_t) == 80);
static_assert(offsetof(cfs_cksum_t, ck_csize) == 8);
static_assert(offsetof(cfs_cksum_t, ck_sha512) == 16);

// One entry record. In a list a record occupies mp_reclen bytes, which may
// be fewer than sizeof(cfs_path_t): only the bytes up to mp_reclen exist, so
// a record is never copied by value out of a list. sizeof(cfs_path_t) is the
// largest record the engine builds. Packed, because lists from the cloud do
// not promise records at multiples of 8.
typedef struct __attribute__((packed)) cfs_path {
    ov_u32 mp_flags;
    ov_u8 mp_ver;
    ov_u8 mp_perms;
    ov_u16 mp_reserved;
    ov_u32 mp_uid;
    ov_u32 mp_nrev;
    cfs_id_t mp_id;   // folder id of a folder, group id of a file
    cfs_id_t mp_rev;  // entry id of a file version; null for a folder
    ov_u64 mp_size;
    ov_u64 mp_reclen;  // whole record, name included
    cfs_cksum_t mp_checksum;
    hv_cftime_t mp_btime;
    hv_cftime_t mp_cmtime;
    char mp_username[HV_CFP_OWNERSZ];
    char mp_lastuser[HV_CFP_OWNERSZ];
    char mp_owner_email[HV_CFP_OWNERSZ];
    char mp_name[HV_CFP_MAXLEN - HV_CFP_FIXED];
} cfs_path_t;
static_assert(sizeof(cfs_path_t) == HV_CFP_MAXLEN);
static_assert(offsetof(cfs_path_t, mp_ver) == 4);
static_assert(offsetof(cfs_path_t, mp_perms) == 5);
static_assert(offsetof(cfs_path_t, mp_uid) == 8);
static_assert(offsetof(cfs_path_t, mp_nrev) == 12);
static_assert(offsetof(cfs_path_t, mp_id) == 16);
static_assert(offsetof(cfs_path_t, mp_rev) == 32);
static_assert(offsetof(cfs_path_t, mp_size) == 48);
static_assert(offsetof(cfs_path_t, mp_reclen) == 56);
static_assert(offsetof(cfs_path_t, mp_checksum) == 64);
static_assert(offsetof(cfs_path_t, mp_btime) == 144);
static_assert(offsetof(cfs_path_t, mp_cmtime) == 160);
static_assert(offsetof(cfs_path_t, mp_username) == 176);
static_assert(offsetof(cfs_path_t, mp_lastuser) == 240);
static_assert(offsetof(cfs_path_t, mp_owner_email) == 304);
static_assert(offsetof(cfs_path_t, mp_name) == HV_CFP_FIXED);
static_assert(((HV_CFP_FIXED + HV_CFP_NAMEMAX + 7) & ~7) == HV_CFP_MAXLEN);

// Length of a record the engine builds for a name of `namelen` bytes (no
// terminator): 368 + name + NUL, the name part at most 245, raised to 8.
static inline ov_u64 hv_cfp_reclen(ov_size namelen)
{
    ov_u64 l = namelen + 1 > HV_CFP_NAMEMAX ? HV_CFP_NAMEMAX : namelen + 1;
    return (HV_CFP_FIXED + l + 7) & ~(ov_u64)7;
}
