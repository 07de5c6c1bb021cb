// Folder-list records and the content digest kept in them.
#pragma once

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
