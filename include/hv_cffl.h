// Folder lists: the "cffl" file of every cached folder, and the content
// digest kept in its records.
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

#define HV_SHA512_LEN 64
#define HV_SHA512_STRLEN 128

typedef struct hv_sha512 {
    ov_u8 sha[HV_SHA512_LEN];
} hv_sha512_t;
static_assert(sizeof(hv_sha512_t) == 64);

static inline void hv_copy_sha512(hv_sha512_t *dst, const hv_sha512_t *src)
{
    memcpy(dst->sha, src->sha, HV_SHA512_LEN);
}

// buf holds at least 129 bytes: 128 lower-case hex digits and a terminator.
static inline char *hv_sha512_tostr(const hv_sha512_t *digest, char *buf)
{
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < HV_SHA512_LEN; i++) {
        buf[2 * i] = hex[digest->sha[i] >> 4];
        buf[2 * i + 1] = hex[digest->sha[i] & 0xf];
    }
    buf[HV_SHA512_STRLEN] = '\0';
    return buf;
}

// ---- names and sizes ------------------------------------------------------

#define HV_CFFL_FILE "cffl"
#define HV_CFFL_INDIFF "cffl.indiff"
#define HV_LOSTFOUND_NAME "lost+found"

#define HV_CFFL_VERSION 3   // the version every list made here carries
#define HV_CFFL_HBSIZE 1024 // header block
#define HV_CFFL_HDRSIZE 216 // the header inside it
#define HV_CFFL_NAMESZ 256  // cfh_name, NUL included
#define HV_CFFL_ETAGSZ 64
#define HV_CFFL_HASHENT 48  // one hash-table entry
#define HV_CFP_FIXED 368    // fixed part of a record
#define HV_CFP_NAMEMAX 245  // longest name a record holds, NUL included
#define HV_CFP_MAXLEN 616   // HV_CFP_FIXED + HV_CFP_NAMEMAX raised to 8
#define HV_CFP_OWNERSZ 64   // mp_username, mp_lastuser, mp_owner_email
#define HV_CFP_IDNAMELEN 37 // a name made of an id's text, NUL included

// cf_flags
#define HV_CFFL_LOCAL 0x1    // made locally, not yet known to the cloud
#define HV_CFFL_EXTENDED 0x2 // in-memory image changed after it was read

// mp_flags
#define HV_CFP_DIR 0x1
#define HV_CFP_FILE 0x2
#define HV_CFP_HIDDEN 0x10 // superseded by a pending change; skipped, not counted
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
#define HV_PERM_OWNER 1  // "Owner/Modify"
#define HV_PERM_FULL 2   // "Full/RWD"
#define HV_PERM_EDITOR 3 // "Editor/RW"
#define HV_PERM_VIEWER 4 // "Viewer/RDONLY"
#define HV_PERM_VIEWONLY 5
#define HV_PERM_NAV 6 // may only navigate
#define HV_PERM_NONE 7

// Content flags of a listing that read its list from disk.
#define HV_CFLAGS_FROM_DISK 0x1

// ---- layouts --------------------------------------------------------------

typedef ov_timespec hv_cftime_t; // {s64 seconds, s64 nanoseconds}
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
    cfs_id_t mp_id;  // folder id of a folder, group id of a file
    cfs_id_t mp_rev; // entry id of a file version; null for a folder
    ov_u64 mp_size;
    ov_u64 mp_reclen; // whole record, name included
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

#define HV_LISTRES_PATHSZ 5000

// The result of a listing: filled by the engine, freed by the caller with
// hv_free_listres, which frees both lists.
typedef struct hv_api_list_res {
    char hval_path[HV_LISTRES_PATHSZ]; // the folder's path as created
    cfs_id_t hval_pfid;                // its parent's id
    cfs_cffl_t *hval_cffl;             // the list, pending changes applied
    cfs_cffl_t *hval_lcffl;            // a second list owned by the result
    cfs_path_t hval_cfp;               // the listed object's own entry
    int hval_cflags;                   // HV_CFLAGS_*
} hv_api_list_res_t;

struct hv_sbpflist_ent;
struct hv_api_ctx;

// ---- building and freeing (one buffer per list) ---------------------------

// Zeroes `size` bytes of the buffer and makes it an empty list named `name`
// (cut at 255 bytes on a character boundary): current version, header block
// 1024, cf_size `size`, cf_atime now, cf_cfpoff 0 for a size up to 1024, else
// 1024. The caller sets cf_fid, the local flag and whatever else it needs.
void hv_init_cffl(cfs_cffl_t *cf, const char *name, ov_u64 size);
// A new buffer of `size` bytes aligned to the store's sector size, set up by
// hv_init_cffl; null when memory is short.
cfs_cffl_t *hv_alloc_cffl(const char *name, ov_u64 size);
cfs_cffl_t *hv_alloc_cffl_internal(ov_u64 size, ov_size sectsz);
cfs_cffl_t *hv_zalloc_cffl_internal(ov_u64 size, ov_size sectsz);
// Frees *cf (null allowed) and clears the pointer; a null argument is ignored.
void hv_free_cffl(cfs_cffl_t **cf);
void hv_free_listres(hv_api_list_res_t *res);
// The alignment of list buffers: the store's sector size, or 4096 before a
// store sets one.
ov_size hv_cffl_sectsz(void);
// The version lists are written with: the engine's, or 3 before it is set.
ov_u64 hv_cffl_cur_version(void);

// ---- reading --------------------------------------------------------------

// Reads a list from `fd` (positioned at 0). Whole: a buffer of cf_size bytes
// holding the file (never fewer than the header block); else a buffer of
// 1024 bytes with the header block only (cf_size still tells the file's
// size; such a list must not be walked). Null on failure, with the cause
// logged and errno set: EIO for a file shorter than its header says.
cfs_cffl_t *hv_fread_cffl(int fd, ov_size sectsz, int whole);
// Reads `fname` ("cffl" or "cffl.indiff") of the folder at canonical `path`
// under the metadata folder `mdfd`. 0 with the list in *out, or an errno with
// *out null: the open's (ENOENT: no such file, not logged) or the read's.
int hv_get_cffl_from_disk(int mdfd, const char *path, cfs_cffl_t **out, const char *fname);
// hv_get_cffl_from_disk for "cffl"; success sets HV_CFLAGS_FROM_DISK in
// *cflags, failure is logged and returned.
int hv_list_cffl_from_disk(int mdfd, const char *path, cfs_cffl_t **out, int *cflags);

// ---- walking and searching ------------------------------------------------
//
// A walk trusts nothing in the list: a version other than 1 to 3 stops the
// process with an assertion; a cf_size below the header block, a first
// record before 1024 or beyond cf_size, a record whose fixed part crosses
// cf_size, a record length of 368 or less, a name without its terminator
// inside the record, and a next record beyond cf_size stop it with the
// corruption FATAL line. A walk never loops forever nor reads out of bounds.

ov_u64 hv_cffl_first_off(const cfs_cffl_t *cf); // the first-record rule, unchecked
cfs_path_t *hv_get_first_cfp(const cfs_cffl_t *cf);
cfs_path_t *hv_get_next_cfp(const cfs_cffl_t *cf, const cfs_path_t *cfp);
// First record without HV_CFP_HIDDEN whose name equals `name`, by the
// case-insensitive UTF-8 comparison when `canonical`, else exactly; null when
// none or `cf` is null.
cfs_path_t *hv_cffl_find_byname(const cfs_cffl_t *cf, const char *name, int canonical);
// First record without HV_CFP_HIDDEN whose mp_id equals `id` (two null ids are
// equal); null when none.
cfs_path_t *hv_cffl_find_byid(const cfs_cffl_t *cf, const cfs_id_t *id);

// The walk's rules without stopping the process: 0 when the list in a buffer
// of `bufsize` bytes can be walked to its end, else EINVAL with a short
// reason in *why (when why is not null). For lists from outside (fuzzing,
// tools) before they are walked.
int hv_cffl_check(const cfs_cffl_t *cf, ov_u64 bufsize, const char **why);

// ---- validation (each violation stops the process with an assertion) -----

void hv_validate_cffl_header(const cfs_cffl_t *cf);
void hv_validate_cfp(const cfs_path_t *cfp);
bool hv_validate_cffl(const cfs_cffl_t *cf);
// The list file `path` under `dirfd` must exist with at most `expected` links.
void hv_validate_cffl_links(int dirfd, const char *path, ov_u32 expected);

// ---- printing -------------------------------------------------------------

const char *hv_print_permissions(ov_u8 perms);
void hv_print_cffl(const cfs_cffl_t *cf, int verbose);            // to the log
void hv_print_cffl_finfo(const cfs_cffl_t *cf, const char *name); // to stdout
void hv_print_cffl_ffinfo(const cfs_cffl_t *cf, const char *name, int id, int details,
                          int type); // to stdout
struct hv_sbpflist_ent *hv_get_next_pfent(struct hv_sbpflist_ent *list,
                                          struct hv_sbpflist_ent *cur);
const char *hv_pftype2string(ov_u32 type);   // type taken modulo 3
const char *hv_pfstate2string(ov_u32 state); // state taken modulo 8
// 1 when the last component of `path` is ".DS_Store" in any ASCII case.
int hv_skip_nftw_path(const char *path);

// ---- writing --------------------------------------------------------------

// Writes cf_size bytes of the list as the file named by `path` and `fname`
// relative to `dirfd`: both given, `path` is a folder and `fname` the file in
// it; only `fname`, the file is in `dirfd`; only `path`, it names the file.
// The file is always replaced whole, mode 0600: the list goes to a
// temporary name beside it, is data-synced, renamed over the name, and the
// folder is synced. Of `oflags` only the synchronous-write bits count;
// creation and truncation are what a replacement does anyway. 0 or an errno.
int hv_write_cffl_at(const cfs_cffl_t *cf, int dirfd, const char *path, const char *fname,
                     int oflags);
// Open flags of an engine writer that replaces a list: create, truncate,
// read-write, and synchronous writes unless the buffer is sector-aligned.
int hv_cffl_oflags(const cfs_cffl_t *cf);
// Adds a copy of `cfp` (named by its id text when `byid`) to the list "cffl"
// in the folder `dirfd`, at cf_size, and replaces the file with the longer
// list. Callers must not append to one folder concurrently. 0 or an errno;
// on failure the old list is unchanged.
int hv_append_cffl_cfp(int dirfd, const cfs_path_t *cfp, int byid);
// A new heap record (free with ov_free) copying the fixed part of `cfp`,
// named by the id text when `byid`, else by the name cut at 244 bytes on a
// character boundary; mp_reclen is its size. Null when memory is short.
cfs_path_t *hv_cfp_clone(const cfs_path_t *cfp, int byid);
// Owner of a record made for a local change: the user id and name of a
// client request (ctx_type 1) or of a message-server request (ctx_type 6);
// any other kind of context stops the process with an assertion.
void hv_cfp_fill_owner_info_ctx(cfs_path_t *cfp, const struct hv_api_ctx *ctx);
