// Helpers of the dump program's tests: sectors printed into a string, and
// expected lines written as (payload position, text) pairs.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "hv_fmtlog.h"
#include "hv_jimage.h"

namespace fmttest {

// "%08llx " followed by the text and a newline: one expected line.
inline std::string line_at(ov_u64 off, const std::string &text)
{
    char b[32];
    snprintf(b, sizeof(b), "%08llx ", (unsigned long long)off);
    return b + text + "\n";
}

// Expected payload lines: each at the payload's file offset plus position.
using Lines = std::vector<std::pair<ov_u64, std::string>>;

inline std::string lines_at(ov_u64 payload_off, const Lines &lines)
{
    std::string out;
    for (const auto &[pos, text] : lines)
        out += line_at(payload_off + pos, text);
    return out;
}

inline Lines operator+(Lines a, const Lines &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The printed lines of the 4096 bytes at `sector` (file offset `poff`).
inline std::string printed(const ov_u8 *sector, ov_u64 poff)
{
    hvfmt::Out out;
    print_sector_at(out, sector, poff);
    return std::string(out.str());
}

// Everything after the sector header line.
inline std::string payload_lines(const std::string &printed_sector)
{
    size_t nl = printed_sector.find('\n');
    return nl == std::string::npos ? "" : printed_sector.substr(nl + 1);
}

// The UUID text of hvjimage::test_id(n).
inline std::string tid(ov_u64 n)
{
    char b[40];
    snprintf(b, sizeof(b), "00000000-0000-4000-8000-%012llx", (unsigned long long)n);
    return b;
}

}  // namespace fmttest
