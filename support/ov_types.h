// Fixed-width scalars and the portable stat and directory records that every
// engine module and both programs share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

typedef uint8_t ov_u8;
typedef uint16_t ov_u16;
typedef uint32_t ov_u32;
typedef uint64_t ov_u64;
typedef int8_t ov_s8;
typedef int16_t ov_s16;
typedef int32_t ov_s32;
typedef int64_t ov_s64;
typedef size_t ov_size;
typedef ssize_t ov_ssize;
typedef uint64_t ov_off;  // file offsets are unsigned
typedef int64_t ov_soff;  // signed form: -1 means unset
typedef int ov_handle;
typedef struct timespec ov_timespec;
typedef unsigned char ov_uuid_t[16];
typedef int32_t ov_dword;
typedef int ov_sockfd_t;
typedef struct sockaddr_un ov_sockaddr_t;

// Stat record of the portable interface: only what the engine reads.
typedef struct ov_stat {
    ov_u16 st_mode;
    ov_u64 st_size;
    ov_timespec st_atim;
    ov_timespec st_mtim;
    ov_timespec st_ctim;
} ov_stat_t;

// Extended stat record, with identity, links and the birth time.
typedef struct ov_statx {
    ov_u32 st_dev;
    ov_u64 st_ino;
    ov_u32 st_nlink;
    ov_u16 st_mode;
    ov_u64 st_size;
    ov_timespec st_atim;
    ov_timespec st_mtim;
    ov_timespec st_ctim;
    ov_timespec st_btim;
    ov_u32 st_blksize;
    ov_u32 st_uid;
    ov_u32 st_gid;
    ov_u64 st_blocks;  // 512-byte blocks
    ov_u32 st_rdev;
} ov_statx_t;

typedef struct ov_dirent {
    ov_u64 d_ino;
    ov_u64 d_off;  // stream position of the entry
    ov_u16 d_reclen;
    ov_u16 d_namlen;  // left 0
    ov_u8 d_type;
    char d_name[1024];
} ov_dirent_t;

#define OV_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
