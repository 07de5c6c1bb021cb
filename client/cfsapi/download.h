// The ranged download: one byte range of one version of a cloud file, into
// a local file at the same offset or into a memory buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "hvtype/hvtype.h"
#include "ov_source_location.h"

namespace cfsapi {

// The entry id that names no version: the file's current one is sent for.
inline constexpr const char *kNullEntryId = "00000000-0000-0000-0000-000000000000";
// The bytes of one copy step (and of one reservation in the disk account).
inline constexpr int64_t kRegionCopyStep = 524288;

struct RegionResult {
    int status = 0;     // the HTTP status, or 408 / 500 as below
    int64_t bytes = 0;  // bytes written by the last attempt
};

// Downloads bytes [offset, offset + length) of the version `eid` of the file
// `gid` (length at least 1) into `fd` at the same offset (fd >= 0), or into
// `buf` (fd < 0; at least `length` bytes). `filePath` names the file in
// messages. Retries follow RetryPolicy::RangedDownload. The range is written
// whole or the call fails: a body that ends early is a cut body (retried,
// then 408); a 200 answer (the whole version) is copied from the offset for
// exactly `length` bytes; nothing past the range is ever written. With a
// disk account (diskinfo::G_diskinfo) every step reserves first, a short
// step corrects its reservation, and a failed attempt releases what it
// wrote. Status 206 (or 200) with bytes == length is success.
RegionResult CFSGetRegion(const std::string &gid, const std::string &eid,
                          const std::string &apiName, const std::string &filePath, int fd,
                          std::span<char> buf, int64_t offset, int64_t length,
                          hvtype::CFSRequest req,
                          ov::source_location loc = ov::source_location::current());

// Waits out a 429 answer: the limit from the answer's "X-RateLimit-Limit-Second"
// (its HvHeaders) or its raw "Retry-After", the wait of RateLimitWaitSeconds
// through the client's clock; adds 1 and the wait to `info`.
void WaitoutFSIRateLimit(const hvtype::CFSResponse &resp, hvtype::CFSRetryInfo &info);

}  // namespace cfsapi
