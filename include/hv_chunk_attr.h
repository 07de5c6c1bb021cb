// Resume files of chunked uploads ("<prefix>.<key>" in the chunk stage
// folder). Layouts and constants only; the client's hvattr package reads and
// writes them.
//
// Layout (all integers little-endian):
//
//   0    the 98-byte packed header (hv_chunk_attr_hdr_t), written once when
//        the file is made; its block maximum stays 0 in the file
//   98   zeros up to 511
//   512  checksum blocks of 4096 bytes, block b at 512 + 4096 * b; a block
//        holds 64 slots of 64 bytes, the SHA-512 the service reported for
//        chunk n (from 1) in block (n - 1) / 64, slot (n - 1) % 64; a slot
//        of 64 zero bytes means "not confirmed". Blocks never written inside
//        the file's length read as zeros.
//
// Block 0 is written with the header, so a well-formed file is at least
// 512 + 4096 bytes long. Versions 1 and 2 share this layout; 2 is written.
#pragma once

#include <cstddef>
#include <cstdint>

#define HV_CHUNK_ATTR_MAGIC 0x78877887u  // stored bytes 87 78 87 78
#define HV_CHUNK_ATTR_VERSION 2u         // written
#define HV_CHUNK_ATTR_OLD_VERSION 1u     // still read
#define HV_CHUNK_ATTR_HDRSIZE 98         // the packed header
#define HV_CHUNK_ATTR_HDRAREA 512        // header and reserved zeros
#define HV_CHUNK_ATTR_BLKSIZE 4096       // one checksum block
#define HV_CHUNK_ATTR_SLOTSIZE 64        // one SHA-512
#define HV_CHUNK_ATTR_SLOTS 64           // slots per block
#define HV_CHUNK_ATTR_IDSIZE 64          // the upload id, NUL-filled
#define HV_CHUNK_ATTR_LIFETIME 86400     // seconds from creation to expiry

typedef struct __attribute__((packed)) hv_chunk_attr_hdr {
    uint32_t ca_magic;         // HV_CHUNK_ATTR_MAGIC
    uint32_t ca_version;       // 1 or 2
    int64_t ca_max_index;      // highest block in use; always 0 in the file
    int64_t ca_chunk_size;     // bytes per chunk
    int64_t ca_expiry;         // Unix seconds: creation + HV_CHUNK_ATTR_LIFETIME
    uint8_t ca_complete;       // non-zero: true; written as 0
    uint8_t ca_upload_id[64];  // the service's upload id, NUL-filled
    uint8_t ca_variable;       // the upload uses variable chunk sizes
} hv_chunk_attr_hdr_t;

static_assert(sizeof(hv_chunk_attr_hdr_t) == HV_CHUNK_ATTR_HDRSIZE);
static_assert(offsetof(hv_chunk_attr_hdr_t, ca_version) == 4);
static_assert(offsetof(hv_chunk_attr_hdr_t, ca_max_index) == 8);
static_assert(offsetof(hv_chunk_attr_hdr_t, ca_chunk_size) == 16);
static_assert(offsetof(hv_chunk_attr_hdr_t, ca_expiry) == 24);
static_assert(offsetof(hv_chunk_attr_hdr_t, ca_complete) == 32);
static_assert(offsetof(hv_chunk_attr_hdr_t, ca_upload_id) == 33);
static_assert(offsetof(hv_chunk_attr_hdr_t, ca_variable) == 97);
static_assert(sizeof(((hv_chunk_attr_hdr_t *)nullptr)->ca_upload_id) == HV_CHUNK_ATTR_IDSIZE);
static_assert(HV_CHUNK_ATTR_HDRSIZE < HV_CHUNK_ATTR_HDRAREA);
static_assert(HV_CHUNK_ATTR_SLOTS * HV_CHUNK_ATTR_SLOTSIZE == HV_CHUNK_ATTR_BLKSIZE);

// File offset of block b and of the slot of chunk n (from 1).
static inline int64_t hv_chunk_attr_block_off(int64_t b)
{
    return HV_CHUNK_ATTR_HDRAREA + (int64_t)HV_CHUNK_ATTR_BLKSIZE * b;
}
static inline int64_t hv_chunk_attr_slot_off(int64_t n)
{
    return hv_chunk_attr_block_off((n - 1) / HV_CHUNK_ATTR_SLOTS) +
           (int64_t)HV_CHUNK_ATTR_SLOTSIZE * ((n - 1) % HV_CHUNK_ATTR_SLOTS);
}
