// JSON string escaping (RFC 8259), the one place every JSON-style log line and
// every rendered record goes through.
#pragma once

#include <string>
#include <string_view>

// Appends `in` to `out` escaped for use between double quotes: quote,
// backslash and control characters are escaped; bytes that are not valid UTF-8
// become U+FFFD so that the result always parses.
void ov_json_escape_append(std::string &out, std::string_view in);
std::string ov_json_escape(std::string_view in);

// Writes the escaped text and a terminator into dst; returns the length
// written, or -1 (dst left terminated but cut) when it does not fit.
long ov_json_escape_buf(char *dst, size_t dstsz, std::string_view in);
