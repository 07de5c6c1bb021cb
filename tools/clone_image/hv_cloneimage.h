// Clone-tree writer for tests: one data file of a data area (SMB-transient,
// LNS, transient ...) named by the data path of its ids, its mode, its
// recovery record in the attribute form the test host reads, and region
// bitmaps of a PARTIAL or bitmap-full clone with chosen dirty regions.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "hv_id.h"
#include "hv_rcvry.h"

namespace hvcloneimage {

enum class Kind { Full, Partial, BitmapFull };

struct Clone {
    cfs_id_t gid{}, eid{};
    std::string bytes;
    mode_t mode = 0644;
    Kind kind = Kind::Full;
    ov_u64 regsz = 4096;
    // The ids the bitmap headers carry (null: gid and eid): a clone whose
    // name lags behind its bitmaps has other ids here.
    cfs_id_t bmgid{}, bmeid{};
    cfs_id_t cgid{}, ceid{};                       // the cloud's ids in the headers
    std::vector<std::pair<ov_u64, ov_u64>> dirty;  // (offset, length) in bytes
    bool with_record = false;
    hv_rcvry_xattr_t record{};  // rcvry_path is written after the fixed part
};

// Writes `c` below the area folder `area`, its folders made; the clone's
// full path, or "" when a step failed (errno then says why).
std::string put(const std::string &area, const Clone &c);

// The record attribute alone, as the test host lays it down.
int put_record(const std::string &path, const hv_rcvry_xattr_t &rec);

}  // namespace hvcloneimage
