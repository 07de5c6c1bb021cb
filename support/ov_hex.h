// Bytes as lower-case hex, two digits a byte: the form of the digests the
// cloud, the chunk records and the recovery program compare.
#pragma once

#include <span>
#include <string>

inline std::string ov_hex(std::span<const unsigned char> bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
