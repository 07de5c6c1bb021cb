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
