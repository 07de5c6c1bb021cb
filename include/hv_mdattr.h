// Extended attributes of a folder's directory in the metadata store that
// record its moves into the orphanage and the purgatory. Integers are stored
// little-endian; the layouts below are the bytes on disk.
#pragma once

#include <bit>
#include <cstddef>

#include "ov_types.h"

// The records are written as they lie in memory.
static_assert(std::endian::native == std::endian::little);

#define HV_XATTR_OPARENT "user.orvane.hv.oparent"
#define HV_XATTR_DELTXID "user.orvane.hv.deltxid"
#define HV_MDATTR_VERSION 1

// The parent a folder had before it went to the orphanage (or from there to
// the purgatory), and the youngest user-log id at the time of the move.
typedef struct hv_oparent {
    ov_u32 xa_ver;
    ov_u32 pad;
    ov_u8 op_pfid[16];
    ov_u64 op_ytxid;
} hv_oparent_t;
static_assert(sizeof(hv_oparent_t) == 32);
static_assert(offsetof(hv_oparent_t, op_ytxid) == 24);

// The deletion of a folder in the purgatory. An older form of the attribute
// is 8 bytes long and holds del_txid alone; readers accept both sizes.
typedef struct hv_delxattr {
    ov_u32 xa_ver;
    ov_u32 pad;
    ov_u64 del_txid;
    ov_u64 del_userid;
} hv_delxattr_t;
static_assert(sizeof(hv_delxattr_t) == 24);
#define HV_DELXATTR_OLDSIZE 8

// del_userid of a folder the system moved: an orphan gone from the cloud,
// and the old identity of a reincarnated folder.
#define HV_DEL_USERID_SYSTEM 0x7fffffffffffffffULL
#define HV_DEL_USERID_REINCARNATED 0x7ffffffffffffffeULL
