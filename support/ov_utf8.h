// UTF-8 name comparison and the engine's one fixed lower-case mapping.
//
// Names of files and folders are compared and indexed without regard to case.
// The mapping is ICU's simple lower-case mapping with a fixed list of scripts
// left unchanged (so that names indexed under an older mapping stay where they
// are) and U+0130, which becomes the two code points "i" U+0307.
//
// Texts are zero-terminated UTF-8 and are never normalised. Malformed input is
// walked one lead byte at a time and never read past its terminator; bytes that
// do not decode compare equal only to the same bytes and are copied unchanged.
#pragma once

#include <string_view>

#include "ov_types.h"

// Folded value of U+0130: "i" in the high 16 bits, U+0307 in the low 16 bits.
inline constexpr ov_u32 OV_TURKISH_CAPITAL_I_FOLDED = 0x00690307;

// The folded value of one code point (see above for U+0130).
ov_u32 ov_java_tolower(ov_u32 c);

// 0 when both texts are non-null and equal code point by code point, else 1.
int ov_utf8_strcmp(const char *s1, const char *s2);

// 0 when both texts are non-null and equal after folding, else 1. Neither
// comparison gives an order.
int ov_utf8_strcasecmp(const char *s1, const char *s2);

// 1 when *pos starts with "i" U+0307, and then *pos is moved onto the U+0307;
// else 0 and *pos is left alone.
int ov_is_lower_turkish_i(const char **pos);

// 1 when every code point folds to itself (also for a null or empty text);
// else logs the first one that does not at INFO and returns 0.
int ov_is_strlower(const char *s);

// Writes the folded src, terminated, into dst of dstsz bytes. A destination
// too small for it is a FATAL error; 3 * strlen(src) / 2 + 1 bytes always
// suffice.
void ov_string_tolower(char *dst, const char *src, ov_size dstsz);
// The same for callers that can refuse a text: false when the folded text
// does not fit (dst then holds a terminated prefix when dstsz > 0), else true
// with its length (terminator not counted) in *len when len is not null.
bool ov_string_tolower_fit(char *dst, const char *src, ov_size dstsz, ov_size *len = nullptr);

// The one place that cuts a text at a byte limit: the number of bytes of `s`
// to keep so that at most `max` remain and no character is split. A text of
// at most `max` bytes is kept whole. Otherwise the cut falls at `max` when the
// byte there starts a character, else at the start of the character that
// straddles the limit. A lead byte stands for the length it announces, as in
// every walk of this file; a byte that continues no character within reach
// (stray continuation bytes, more than three in a row) is a character of its
// own, so malformed input is cut at `max` rather than lost.
ov_size ov_utf8_cut_len(std::string_view s, ov_size max);
// The same for a terminated text, of which at most max + 1 bytes are read.
ov_size ov_utf8_cut_len(const char *s, ov_size max);
// Copies `src` into dst of `dstsz` (> 0) bytes, cut as above to dstsz - 1
// bytes, and terminates it; the bytes after the terminator are left alone.
void ov_utf8_copy_cut(char *dst, const char *src, ov_size dstsz);
