/*
 * Turns arbitrary bytes into the inside of a JSON string. ov_json_escape_append does the work in
 * one pass: runs of plain ASCII are copied whole, special characters are escaped, and the rest is
 * checked by utf8_seq_len before it is copied or replaced. The other two functions build on it,
 * one returning a string, the other filling a fixed buffer.
 */
#include "ov_json.h"

#include <cstring>

#include "ov_utf8.h"

namespace {

// Length of the valid UTF-8 sequence at s (1 to 4), or 0 when it is not one.
size_t utf8_seq_len(const unsigned char *s, size_t avail)
{
    unsigned char c = s[0];
    size_t len;
    unsigned int cp;
    if (c < 0x80)
        return 1;
    // 0xc0 and 0xc1 could only start overlong forms, and lead bytes above 0xf4 only code points
    // past 0x10ffff.
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (avail < len)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xc0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: e2 82 ac gives 0x2, then 0x82, then 0x20ac.
        cp = (cp << 6) | (s[i] & 0x3f);
    }
    // Rejects overlong forms such as e0 80 80, which the lead byte alone does not reveal, and the
    // surrogates.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return len;
}

}  // namespace

void ov_json_escape_append(std::string &out, std::string_view in)
{
    static const char hex[] = "0123456789abcdef";
    const auto *s = reinterpret_cast<const unsigned char *>(in.data());
    size_t n = in.size();
    out.reserve(out.size() + n + 2);
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            // Copy the longest run of plain ASCII at once.
            size_t j = i + 1;
            while (j < n && s[j] >= 0x20 && s[j] < 0x80 && s[j] != '"' && s[j] != '\\')
                j++;
            out.append(reinterpret_cast<const char *>(s + i), j - i);
            i = j;
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            i++;
            continue;
        case '\\':
            out += "\\\\";
            i++;
            continue;
        case '\n':
            out += "\\n";
            i++;
            continue;
        case '\r':
            out += "\\r";
            i++;
            continue;
        case '\t':
            out += "\\t";
            i++;
            continue;
        case '\b':
            out += "\\b";
            i++;
            continue;
        case '\f':
            out += "\\f";
            i++;
            continue;
        default: break;
        }
        if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
            i++;
            continue;
        }
        size_t len = utf8_seq_len(s + i, n - i);
        if (len == 0) {
            // Only one byte is skipped, so that a valid character right after a bad byte is kept.
            // A cut-off e2 82 at the end yields two replacements.
            out += "\\ufffd";
            i++;
        } else {
            out.append(reinterpret_cast<const char *>(s + i), len);
            i += len;
        }
    }
}

std::string ov_json_escape(std::string_view in)
{
    std::string out;
    ov_json_escape_append(out, in);
    return out;
}

long ov_json_escape_buf(char *dst, size_t dstsz, std::string_view in)
{
    // With no room even for the terminator, dst is not touched.
    if (dstsz == 0)
        return -1;
    std::string out;
    ov_json_escape_append(out, in);
    if (out.size() + 1 > dstsz) {
        // Cut on a character boundary, so that the part kept is still UTF-8.
        ov_size n = ov_utf8_cut_len(out, dstsz - 1);
        memcpy(dst, out.data(), n);
        dst[n] = '\0';
        return -1;
    }
    memcpy(dst, out.data(), out.size() + 1);
    return (long)out.size();
}
