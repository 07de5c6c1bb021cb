// Test image writer for folder lists: the header block, optional hash
// tables and the records, each field put at its byte offset in little-endian
// order. It shares only the size constants with the engine; the offsets are
// written out here again, so a test that compares the two checks both.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hv_cffl.h"

namespace hvcfflimage {

using Bytes = std::vector<uint8_t>;

struct Time {
    int64_t sec = 0, nsec = 0;
};

struct Record {
    uint32_t flags = HV_CFP_FILE;
    uint8_t ver = 0, perms = 0;
    uint32_t uid = 0, nrev = 1;
    cfs_id_t id{}, rev{};
    uint64_t size = 0;
    uint64_t reclen = 0;  // 0: 368 + name + NUL raised to 8 (name cut to 244)
    uint32_t ck_version = 0, ck_nchunks = 0;
    uint64_t ck_csize = 0;
    std::array<uint8_t, 64> sha{};
    Time btime, cmtime;
    std::string username, lastuser, email, name;

    uint64_t length() const;
};

struct List {
    uint64_t version = 3;
    uint32_t hbsize = 1024, flags = 0;
    std::optional<uint32_t> dcount, fcount;  // default: the live records counted
    cfs_id_t fid{}, rev{};
    std::optional<uint64_t> size;  // default: where the last record ends
    Time btime, rtime, cmtime, atime;
    uint8_t perms = 0, isfixed = 0;
    std::optional<uint64_t> ihtoff, cfpoff;  // default: from the layout below
    std::string etag, name = "folder";
    bool hash_tables = false;  // two tables between the header block and records
    std::vector<Record> records;

    // The file's bytes: header block, tables, records. The defaults give a
    // well-formed list; explicit values are written as they are.
    Bytes image() const;
};

// A cloud-style id whose bytes are all derived from n (never null, never local).
cfs_id_t cloud_id(uint64_t n);
// A locally made id (HOVRELID) for inode n.
cfs_id_t local_id(uint64_t n);

Record dir(const std::string &name, uint64_t n);
Record file(const std::string &name, uint64_t n, uint64_t size = 100);

// Little-endian reads of an image, for tests.
uint64_t get_u64(const Bytes &b, size_t off);
uint32_t get_u32(const Bytes &b, size_t off);

}  // namespace hvcfflimage
