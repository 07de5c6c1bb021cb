// A full cloud log for the dump program's benchmarks: every data sector of a
// 128 MiB journal used, written past the end of the circle so that the
// oldest record is in the middle of the file, with the mix a busy store
// leaves behind (operations, each followed by its PUSHDONE and DONE, some of
// them two sectors long).
#pragma once

#include <string>

#include "hv_jimage.h"

namespace fmtbench {

constexpr ov_u64 kFullClogSectors = HV_CLOG_DEFAULT_LEN / HV_JOURNAL_SECTSZ;

// Fills `j` (a cloud log of any size) until its write point has gone round
// once and `extra` sectors more.
void fill_clog(hvjimage::Journal &j, ov_u64 extra = 1000);
// Writes a full 128 MiB cloud log to `path`; 0 or an errno.
int write_full_clog(const std::string &path);

}  // namespace fmtbench
