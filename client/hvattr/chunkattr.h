// Resume files of chunked uploads and the in-memory record of one.
//
// A file (format: hv_chunk_attr.h) keeps the service's upload id, the chunk
// size and the SHA-512 of every chunk the service confirmed, so that an
// interrupted upload sends only what is missing. The record `ChunkAttr`
// mirrors the header and holds one 4096-byte block of checksum slots at a
// time. Nothing here takes a lock: the routines run under the record's
// chunkAttrLock, or on a record no other task can see yet (ChunkManager).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "hv_chunk_attr.h"
#include "hverr/hverr.h"

namespace hvattr {

using CkSumBlock = std::array<uint8_t, HV_CHUNK_ATTR_BLKSIZE>;

// The header fields, decoded.
struct ChunkAttrHeader {
    uint32_t ChunkMagic = 0;
    uint32_t ChunkFormatVer = 0;
    int64_t ChunkMaxIndexAllocated = 0;  // grows in memory only; 0 in the file
    int64_t ChunkSize = 0;
    int64_t ChunkExpiryTimeStamp = 0;
    bool ChunkUploadComplete = false;
    std::array<uint8_t, HV_CHUNK_ATTR_IDSIZE> ChunkUploadId{};
    bool IsVariableChunkUpload = false;
};

// One upload held in memory. Once the record is shared, every field but the
// lock is read and written only under chunkAttrLock, which also serialises
// all work on the record's file.
struct ChunkAttr {
    ChunkAttrHeader chunkAttrHeader;
    int64_t chunkAttrCurBufIndex = 0;  // the block held in chunkAttrCSumBuf
    std::mutex chunkAttrLock;
    CkSumBlock chunkAttrCSumBuf{};
    std::string chunkAttrFileName;
};

// Block index of a chunk number (from 1), and back.
inline int64_t chunkNum2Index(int64_t chunkNum) { return (chunkNum - 1) / HV_CHUNK_ATTR_SLOTS; }
inline int64_t indexAndOffset2ChunkNum(int64_t index, int64_t slot)
{
    return slot + HV_CHUNK_ATTR_SLOTS * index + 1;
}

// Makes the file of a new record at `path`, exclusively: the magic, the
// version, the expiry (the client clock's second + one day) are set in the
// record, and header and block 0 are written under a temporary name in the
// same folder, synced and linked into place, so the name never shows a torn
// file. An existing file at `path` fails the call with EEXIST and stays.
// Mode 0600.
hverr::error createAttrFile(const std::string &path, ChunkAttr &attr);
// Writes the header at the file's position, and block 0 at 512 when
// `writeBuffer`. A short write is an error.
hverr::error WriteAttrToFd(int fd, const ChunkAttr &attr, bool writeBuffer);
// Fills a new record from an open file: header, then block 0 as the held
// block.
hverr::error readAttrFile(int fd, ChunkAttr &attr);
// Makes the record hold the block of a 0-based chunk index. On failure the
// record keeps its block and index.
hverr::error readCkSumBuffer(int fd, ChunkAttr &attr, int64_t chunkIndex);
void debugPrintChunkAttr(const ChunkAttr &attr);

// Where the slot of a 0-based chunk index i comes from (tested in this order):
//   FromFile  outside the held block but within the blocks in use: the block
//             was read from the file (unless `err`);
//   Held      in the held block, within the blocks in use;
//   Beyond    past the blocks in use (ChunkMaxIndexAllocated): nothing read.
enum class BlockOutcome { FromFile, Held, Beyond };
struct BlockSelection {
    BlockOutcome outcome;
    hverr::error err;  // FromFile only: the read failed, record unchanged
};
BlockSelection selectBlock(int fd, ChunkAttr &attr, int64_t i);

// The slot of a 0-based chunk index in the held block.
inline std::span<uint8_t, HV_CHUNK_ATTR_SLOTSIZE> slotOf(ChunkAttr &attr, int64_t i)
{
    return std::span<uint8_t, HV_CHUNK_ATTR_SLOTSIZE>(
        attr.chunkAttrCSumBuf.data() + HV_CHUNK_ATTR_SLOTSIZE * (i % HV_CHUNK_ATTR_SLOTS),
        HV_CHUNK_ATTR_SLOTSIZE);
}
bool slotIsZero(std::span<const uint8_t, HV_CHUNK_ATTR_SLOTSIZE> slot);

// The upload id with NUL bytes trimmed from both ends.
std::string uploadIdText(const ChunkAttrHeader &h);

}  // namespace hvattr
