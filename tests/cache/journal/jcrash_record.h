// The records of the journal crash tests: each one's contents follow from a
// key, so that a reader can tell a whole record from one with wrong bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hv_jimage.h"

namespace jcrash {

// Lowercase letters drawn from the key, so that two keys never share a path.
inline std::string fill(ov_u64 key, size_t n)
{
    std::string s(n, 'a');
    ov_u64 x = key * 0x9E3779B97F4A7C15ull + 1;
    for (char &c : s) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        c = (char)('a' + (x >> 33) % 26);
    }
    return s;
}

// 1 to 3 sectors: small and large uploads, and a rename with two long paths.
inline ov_u32 sectors_of(ov_u64 key) { return (ov_u32)(key % 3) + 1; }

inline hvjimage::Op op_of(ov_u64 key)
{
    hvjimage::Op op;
    std::string head = "/c/" + std::to_string(key) + "/";
    switch (sectors_of(key)) {
    case 1: op.path = head + fill(key, 40); break;
    case 2: op.path = head + fill(key, 4400); break;
    default:
        op.type = HV_LOG_RENAME_FILE;
        op.path = head + fill(key, 4900);
        op.dpath = "/d/" + std::to_string(key) + "/" + fill(key + 1, 4900);
        break;
    }
    return op;
}

inline std::vector<ov_u8> payload_of(ov_u64 key) { return hvjimage::op_payload(op_of(key)); }

// The key named by the first "/c/<digits>/" in `text`; false when none.
inline bool key_in(std::string_view text, ov_u64 *key)
{
    size_t p = text.find("/c/");
    if (p == std::string_view::npos)
        return false;
    p += 3;
    ov_u64 k = 0;
    size_t digits = 0;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9' && digits < 19) {
        k = k * 10 + (ov_u64)(text[p++] - '0');
        digits++;
    }
    if (digits == 0 || p >= text.size() || text[p] != '/')
        return false;
    *key = k;
    return true;
}

}  // namespace jcrash
