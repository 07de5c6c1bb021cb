#include "ov_utf8.h"

#include <cstring>

#include <glib.h>
#include <unicode/uchar.h>

#include "ov_logging_common.h"

namespace {

// Inclusive ranges that keep their case: capitals whose lower-case forms
// newer Unicode releases added. Names written before those releases were
// indexed with these characters as they stand, and must stay found.
struct Range {
    ov_u32 lo, hi;
};
constexpr Range kUnchanged[] = {
    {0x037F, 0x037F},   {0x0528, 0x0528},   {0x052A, 0x052A},   {0x052C, 0x052C},
    {0x052E, 0x052E},   {0x13A0, 0x13F5},   {0x1C90, 0x1CBF},   {0xA698, 0xA698},
    {0xA69A, 0xA69A},   {0xA796, 0xA796},   {0xA798, 0xA798},   {0xA79A, 0xA79A},
    {0xA79C, 0xA79C},   {0xA79E, 0xA79E},   {0xA7AB, 0xA7AE},   {0xA7B0, 0xA7B4},
    {0xA7B6, 0xA7B6},   {0xA7B8, 0xA7B8},   {0x104B0, 0x104D3}, {0x10C80, 0x10CB2},
    {0x118A0, 0x118BF}, {0x16E40, 0x16E5F}, {0x1E900, 0x1E921},
};

constexpr ov_u32 kCapitalDotI = 0x0130;

// One step of a walk: the code point at a position and the bytes it takes.
struct Step {
    ov_u32 cp;
    size_t len;
    bool valid;  // a well-formed Unicode scalar value
};

// Decodes at p (not at the terminator). The position advances by the length
// the lead byte announces, but never over a terminator inside a cut sequence.
Step decode(const char *p)
{
    // ASCII, the common case, decodes to itself: the checks below would find
    // nothing to refuse.
    if ((unsigned char)p[0] < 0x80)
        return Step{(unsigned char)p[0], 1, true};
    size_t want = (size_t)g_utf8_skip[(unsigned char)p[0]];
    size_t have = 1;
    while (have < want && p[have] != '\0')
        have++;
    if (have < want)
        return Step{0xFFFFFFFFu, have, false};
    ov_u32 cp = g_utf8_get_char(p);
    // g_utf8_get_char accepts overlong forms and returns -1 for a broken
    // sequence; only a shortest-form scalar value counts as valid here.
    gchar buf[8];
    bool valid = g_unichar_validate(cp) && (size_t)g_unichar_to_utf8(cp, buf) == have &&
                 memcmp(buf, p, have) == 0;
    return Step{cp, have, valid};
}

// The same step in both texts: the same code point, or, when either does not
// decode, the same bytes.
bool same_step(const char *p1, const Step &a, const char *p2, const Step &b)
{
    if (a.valid && b.valid)
        return a.cp == b.cp;
    return a.len == b.len && memcmp(p1, p2, a.len) == 0;
}

bool is_unchanged(ov_u32 c)
{
    for (const Range &r : kUnchanged)
        if (c >= r.lo && c <= r.hi)
            return true;
    return false;
}

// Encodes a folded value; returns the byte count (at most 8).
size_t encode_folded(ov_u32 folded, ov_u32 cp, char out[8])
{
    if (cp == kCapitalDotI) {
        size_t n = (size_t)g_unichar_to_utf8(folded >> 16, out);
        return n + (size_t)g_unichar_to_utf8(folded & 0xFFFF, out + n);
    }
    return (size_t)g_unichar_to_utf8(folded, out);
}

}  // namespace

ov_u32 ov_java_tolower(ov_u32 c)
{
    if (c < 0x80)
        return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    if (!g_unichar_validate(c))
        return c;
    if (c == kCapitalDotI)
        return OV_TURKISH_CAPITAL_I_FOLDED;
    if (is_unchanged(c))
        return c;
    return (ov_u32)u_tolower((UChar32)c);
}

int ov_utf8_strcmp(const char *s1, const char *s2)
{
    if (!s1 || !s2)
        return 1;
    for (;;) {
        if (*s1 == '\0' || *s2 == '\0')
            return (*s1 == '\0' && *s2 == '\0') ? 0 : 1;
        Step a = decode(s1), b = decode(s2);
        if (!same_step(s1, a, s2, b))
            return 1;
        s1 += a.len;
        s2 += b.len;
    }
}

int ov_is_lower_turkish_i(const char **pos)
{
    const char *p = *pos;
    // "i" then U+0307 COMBINING DOT ABOVE (CC 87).
    if (p[0] == 'i' && (unsigned char)p[1] == 0xCC && (unsigned char)p[2] == 0x87) {
        *pos = p + 1;
        return 1;
    }
    return 0;
}

int ov_utf8_strcasecmp(const char *s1, const char *s2)
{
    if (!s1 || !s2)
        return 1;
    for (;;) {
        // ASCII on both sides, the common case, folds by itself.
        unsigned char c1 = (unsigned char)*s1, c2 = (unsigned char)*s2;
        if (c1 < 0x80 && c2 < 0x80 && c1 != '\0' && c2 != '\0') {
            if (c1 != c2 && (c1 | 0x20) != (c2 | 0x20))
                return 1;
            if (c1 != c2 && !((c1 | 0x20) >= 'a' && (c1 | 0x20) <= 'z'))
                return 1;
            s1++;
            s2++;
            continue;
        }
        if (*s1 == '\0' || *s2 == '\0')
            return (*s1 == '\0' && *s2 == '\0') ? 0 : 1;
        Step a = decode(s1), b = decode(s2);
        if (!a.valid || !b.valid) {
            if (!same_step(s1, a, s2, b))
                return 1;
        } else if (ov_java_tolower(a.cp) != ov_java_tolower(b.cp)) {
            // U+0130 matches the two code points of its folded form.
            if (a.cp == kCapitalDotI) {
                if (!ov_is_lower_turkish_i(&s2))
                    return 1;
                b = decode(s2);
            } else if (b.cp == kCapitalDotI) {
                if (!ov_is_lower_turkish_i(&s1))
                    return 1;
                a = decode(s1);
            } else {
                return 1;
            }
        }
        s1 += a.len;
        s2 += b.len;
    }
}

int ov_is_strlower(const char *s)
{
    if (!s)
        return 1;
    for (const char *p = s; *p != '\0';) {
        Step st = decode(p);
        if (st.valid) {
            ov_u32 folded = ov_java_tolower(st.cp);
            if (folded != st.cp) {
                OV_INFO("path %s, codepoint found %04x expected %04x", s, st.cp, folded);
                return 0;
            }
        }
        p += st.len;
    }
    return 1;
}

namespace {

// Folds src into dst of dstsz bytes. Null when all of it fits, terminated;
// else where the source stood after the character that did not fit (dst then
// holds what fitted, terminated when dstsz > 0).
const char *fold_into(char *dst, const char *src, ov_size dstsz, ov_size *outlen)
{
    size_t count = 0;
    for (const char *p = src; *p != '\0';) {
        Step st = decode(p);
        char buf[8];
        const char *out = p;  // bytes that do not decode are kept as they are
        size_t n = st.len;
        if (st.valid) {
            n = encode_folded(ov_java_tolower(st.cp), st.cp, buf);
            out = buf;
        }
        p += st.len;
        if (count + n >= dstsz) {
            if (dstsz > 0)
                dst[count] = '\0';
            return p;
        }
        memcpy(dst + count, out, n);
        count += n;
    }
    if (dstsz == 0)
        return src;
    dst[count] = '\0';
    if (outlen)
        *outlen = count;
    return nullptr;
}

}  // namespace

void ov_string_tolower(char *dst, const char *src, ov_size dstsz)
{
    if (const char *rest = fold_into(dst, src, dstsz, nullptr))
        OV_FATAL(7, "Insufficient storage (%d) to convert %s tolowercase.", (int)dstsz, rest);
}

bool ov_string_tolower_fit(char *dst, const char *src, ov_size dstsz, ov_size *len)
{
    return fold_into(dst, src, dstsz, len) == nullptr;
}

ov_size ov_utf8_cut_len(std::string_view s, ov_size max)
{
    if (s.size() <= max)
        return s.size();
    auto continues = [&](ov_size i) { return ((unsigned char)s[i] & 0xc0) == 0x80; };
    // Back from the first byte beyond the limit to the lead byte of its
    // character; a sequence is at most four bytes long.
    ov_size p = max;
    for (int k = 0; k < 3 && p > 0 && continues(p); k++)
        p--;
    if (p == max || continues(p))
        return max;
    ov_size len = (ov_size)g_utf8_skip[(unsigned char)s[p]];
    return p + len > max ? p : max;
}

ov_size ov_utf8_cut_len(const char *s, ov_size max)
{
    return ov_utf8_cut_len(std::string_view(s, strnlen(s, max + 1)), max);
}

void ov_utf8_copy_cut(char *dst, const char *src, ov_size dstsz)
{
    OV_ASSERT(dstsz > 0);
    ov_size n = ov_utf8_cut_len(src, dstsz - 1);
    memmove(dst, src, n);
    dst[n] = '\0';
}
