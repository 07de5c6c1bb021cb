// The 16-byte identifier of a file-system object.
//
// Cloud identifiers are UUIDs. Identifiers the engine makes before the cloud
// knows an object hold the inode number in the low half (bytes 0-7, little
// endian) and a mark in the high half (bytes 8-15): HOVRELID or SMB--EID read
// as big-endian numbers. Journal-stamped variants replace the mark's low 16
// bits with a journal transaction id modulo 65536. All zero is null.
#pragma once

#include <cstring>

#include "ov_sys.h"
#include "ov_types.h"

typedef struct cfs_id {
    ov_u8 id[16];
} cfs_id_t;
static_assert(sizeof(cfs_id_t) == 16);

#define HV_UUID_STRLEN 36
#define HV_LOCAL_ID_MARK 0x484F5652454C4944ULL  // "HOVRELID"
#define HV_SMB_ID_MARK 0x534D422D2D454944ULL    // "SMB--EID"
#define HV_PRESEED_MARK 0x505245534545442DULL   // "PRESEED-"
#define HV_SMB_ID_MOD 65536ULL

static inline ov_u64 hv_id_half_(const cfs_id_t *id, int high)
{
    ov_u64 v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | id->id[(high ? 8 : 0) + i];
    return v;
}

static inline void hv_id_set_half_(cfs_id_t *id, int high, ov_u64 v)
{
    for (int i = 0; i < 8; i++, v >>= 8)
        id->id[(high ? 8 : 0) + i] = (ov_u8)(v & 0xff);
}

static inline int hv_cfs_id_is_null(const cfs_id_t *id) { return ov_uuid_is_null(id->id); }

static inline cfs_id_t *hv_cfs_id_copy(cfs_id_t *dst, const cfs_id_t *src)
{
    if (dst && src)
        memmove(dst, src, sizeof(*dst));
    return dst;
}

static inline int hv_cfs_id_compare(const cfs_id_t *id1, const cfs_id_t *id2)
{
    int n1 = hv_cfs_id_is_null(id1), n2 = hv_cfs_id_is_null(id2);
    if (n1 && n2)
        return 0;
    if (n1 || n2)
        return 1;
    return memcmp(id1->id, id2->id, sizeof(id1->id));
}

static inline void hv_cfs_id_fill(cfs_id_t *id, ov_u64 high, ov_u64 low)
{
    hv_id_set_half_(id, 0, low);
    hv_id_set_half_(id, 1, high);
}

static inline void hv_cfs_id_fill_v2(cfs_id_t *id, ov_u64 high, ov_u64 low, ov_u64 jid)
{
    hv_id_set_half_(id, 0, low);
    hv_id_set_half_(id, 1, (high & ~0xffffULL) | (jid % HV_SMB_ID_MOD));
}

static inline void hv_cfs_id_fill_v3(cfs_id_t *id, ov_u64 high, ov_u64 low)
{
    hv_id_set_half_(id, 0, low);
    hv_id_set_half_(id, 1, (high & ~0xffffULL) | ((high & 0xffffULL) % HV_SMB_ID_MOD));
}

static inline void hv_cfs_create_local_id(cfs_id_t *id, ov_u64 ino)
{
    hv_cfs_id_fill(id, HV_LOCAL_ID_MARK, ino);
}

static inline void hv_cfs_create_local_id_v2(cfs_id_t *id, ov_u64 ino, ov_u64 jid)
{
    hv_cfs_id_fill_v2(id, HV_LOCAL_ID_MARK, ino, jid);
}

static inline void hv_smb_create_local_id_v2(cfs_id_t *id, ov_u64 ino, ov_u64 jid)
{
    hv_cfs_id_fill_v2(id, HV_SMB_ID_MARK, ino, jid);
}

static inline void hv_smb_create_local_id_v3(cfs_id_t *id, ov_u64 ino, const cfs_id_t *prev)
{
    if (prev)
        hv_cfs_id_fill_v3(id, hv_id_half_(prev, 1) + 1, ino);
    else
        hv_cfs_id_fill(id, HV_SMB_ID_MARK, ino);
}

static inline ov_u64 hv_id2high(const cfs_id_t *id) { return hv_id_half_(id, 1); }
static inline ov_u64 hv_id2ino(const cfs_id_t *id) { return hv_id_half_(id, 0); }

static inline bool hv_cfs_id_is_local(const cfs_id_t *id)
{
    ov_u64 h = hv_id2high(id);
    return h == HV_LOCAL_ID_MARK || h == HV_SMB_ID_MARK;
}

static inline bool hv_cfs_id_is_smbhigh(const cfs_id_t *id)
{
    return (hv_id2high(id) & ~0xffffULL) == (HV_SMB_ID_MARK & ~0xffffULL);
}

static inline bool hv_etag_is_preseed_pyqa(const cfs_id_t *id)
{
    return hv_id2high(id) == HV_PRESEED_MARK;
}

static inline ov_u64 hv_id2ino_v2(const cfs_id_t *id, const cfs_id_t *root)
{
    if (root && hv_cfs_id_compare(root, id) == 0)
        return 2;
    unsigned char md[16];
    ov_md5(id->id, sizeof(id->id), md);
    ov_u64 v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | md[i];
    return v;
}

static inline char *hv_cfs_name_copy(char *dst, const char *src)
{
    if (dst && src)
        strcpy(dst, src);
    return dst;
}

// Lower-case UUID text of an identifier; buf holds at least 37 bytes.
static inline char *hv_cfs_id_tostr(const cfs_id_t *id, char *buf)
{
    ov_uuid_unparse(id->id, buf);
    return buf;
}

// The SHA-512 content digest of a file, kept in folder-list and journal
// records.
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
