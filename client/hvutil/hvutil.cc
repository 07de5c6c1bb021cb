/*
 * Gathers small helpers for time, UUIDs, file removal, string maps and list comparison. The clock
 * readings share one nanosecond source and differ only in the divisor. UUIDs pass between 16 bytes
 * and 36-character text: NewUUID fills random bytes and prints them with Uuid2str, and Str2uuid
 * reads such text back through two constant tables. The comparison helpers log the first
 * difference they meet and return false, so a caller gets the detail from the log. Apart from
 * those tables there is no shared state here.
 */
#include "hvutil/hvutil.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <openssl/rand.h>

#include "hvassert/hvassert.h"
#include "hvclock/hvclock.h"
#include "hvsys/hvsys.h"

namespace hvutil {
namespace {

// Text position of the first hex digit of each of the 16 bytes.
constexpr std::array<int, 16> kBytePos = {0,  2,  4,  6,  9,  11, 14, 16,
                                          19, 21, 24, 26, 28, 30, 32, 34};

// Maps a character code to its digit value, with 255 for everything else; real digits stop at 15,
// so the mark cannot clash. All 256 entries exist, so any unsigned char is a valid index.
constexpr std::array<uint8_t, 256> make_hex_table()
{
    std::array<uint8_t, 256> t{};
    for (auto &v : t)
        v = 255;
    for (int c = '0'; c <= '9'; c++)
        t[c] = (uint8_t)(c - '0');
    for (int c = 'a'; c <= 'f'; c++)
        t[c] = (uint8_t)(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; c++)
        t[c] = (uint8_t)(c - 'A' + 10);
    return t;
}
constexpr std::array<uint8_t, 256> kHex = make_hex_table();

// Through the client's clock, so that tests that replace it see their time.
int64_t now_ns()
{
    // The cast fixes the unit at nanoseconds whatever the clock's own tick is; the divisions in
    // the callers depend on it.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(hvclock::Now().time_since_epoch())
        .count();
}

// Parses a whole decimal text as a signed 64-bit number; the error names the
// text and why it is not one.
hverr::error parse_int64(std::string_view s, int64_t &out)
{
    // from_chars takes a leading "-" but no "+" and no spaces, and stops at the first character
    // that does not fit. The end pointer is therefore compared below, so that "12x" is refused and
    // not read as 12.
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    if (r.ec == std::errc::result_out_of_range)
        return hverr::Errorf("parsing \"%s\": value out of range", s);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty())
        return hverr::Errorf("parsing \"%s\": invalid syntax", s);
    return {};
}

}  // namespace

// Copies the bytes, so the result does not depend on `p` afterwards; `p` must have `size` readable
// bytes.
std::vector<uint8_t> Bytesfromc(const void *p, size_t size)
{
    const auto *b = static_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + size);
}

int64_t CurTimeInMsec() { return now_ns() / 1000000; }
int64_t CurTimeInMicroSec() { return now_ns() / 1000; }
int64_t CurTimeInNanoSec() { return now_ns(); }

std::string NewUUID()
{
    // RAND_bytes returns 1 only on success; any other result means `b` must not be used as an
    // identifier.
    uint8_t b[16];
    if (RAND_bytes(b, sizeof(b)) != 1)
        hvsys::HvPanic("NewUUID: the random source failed");
    // Six bits are fixed and the rest stay random. A byte 0xFF becomes 0x4F here and 0xBF on the
    // next line, so the third group starts with "4" and the fourth with 8, 9, a or b.
    b[6] = (uint8_t)((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = (uint8_t)((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid2str(b);
}

// A file that is already gone counts as removed. Other failures are only logged, so the caller
// does not learn of them.
void HvRemoveFile(const std::string &path)
{
    if (::remove(path.c_str()) == 0 || errno == ENOENT)
        return;
    hvlog::LogErrorMsg(hverr::SysError("remove", path, errno), "Error deleting file %s", path);
}

namespace detail {
[[noreturn]] void exitWith(const hvlog::CallSite &site, const std::string &msg)
{
    hvlog::LogPrint("%s:%d %s", site.file, site.line, msg);
    // HvPanic must not return: running off the end of a [[noreturn]] function is undefined
    // behaviour.
    hvsys::HvPanic("Exiting Hovrel.");
}
}  // namespace detail

// Values from `src` win for keys in both maps; keys found only in `dst` stay.
void HvCopyMap(StringMap &dst, const StringMap &src)
{
    for (const auto &[k, v] : src)
        dst[k] = v;
}

namespace {

// `elem_fmt` must take the index, the source element and the destination element in that order,
// with verbs that suit T.
template <class T>
bool compare_lists(const std::vector<T> &src, const std::vector<T> &dst, const char *elem_fmt)
{
    if (src.empty() && dst.empty())
        return true;
    // Two live vectors own separate buffers, so the same address means one list was passed twice.
    // That counts as a failure even though the contents are equal. Empty lists were accepted
    // above, before their addresses matter.
    if (!src.empty() && !dst.empty() && src.data() == dst.data()) {
        hvlog::LogWarn("address src %p == dst %p", (const void *)src.data(),
                       (const void *)dst.data());
        return false;
    }
    if (src.size() != dst.size()) {
        hvlog::LogWarn("length src %d != dst %d", src.size(), dst.size());
        return false;
    }
    for (size_t i = 0; i < src.size(); i++) {
        if (src[i] != dst[i]) {
            hvlog::LogWarn(hvlog::Fmt(std::string_view(elem_fmt),
                                      hvlog::CallSite::From(ov::source_location::current())),
                           i, src[i], dst[i]);
            return false;
        }
    }
    return true;
}

}  // namespace

bool HvCompareDistinctArrayInt(const std::vector<int> &src, const std::vector<int> &dst)
{
    return compare_lists(src, dst, "ii %d src %d != dst %d");
}

bool HvCompareDistinctArrayString(const std::vector<std::string> &src,
                                  const std::vector<std::string> &dst)
{
    return compare_lists(src, dst, "ii %d src %s != dst %s");
}

bool HvCompareDistinctMapsStringString(const StringMap &src, const StringMap &dst)
{
    if (src.empty() && dst.empty())
        return true;
    if (&src == &dst) {
        hvlog::LogWarn("address src %p == dst %p", (const void *)&src, (const void *)&dst);
        return false;
    }
    if (src.size() != dst.size()) {
        hvlog::LogWarn("length src %d != dst %d", src.size(), dst.size());
        return false;
    }
    // Keys are unique and the sizes are equal, so finding each source key with the same value
    // proves the maps equal without a second pass over `dst`.
    for (const auto &[k, v] : src) {
        auto it = dst.find(k);
        if (it == dst.end() || it->second != v) {
            hvlog::LogWarn("src[%s] = %s, dstval = %s", k, v,
                           it == dst.end() ? std::string() : it->second);
            return false;
        }
    }
    return true;
}

// Takes seconds since 1970 and gives UTC text in whole seconds: 1700000000.25 becomes "Tue, 14 Nov
// 2023 22:13:20 GMT".
hverr::Result<std::string> HvGetTimeFormat(double opTime)
{
    static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Rounding to six places happens before the split, so it can carry into the seconds: 0.9999999
    // becomes "1.000000" and counts as second 1.
    const std::string fixed = hvfmt::Sprintf("%.6f", opTime);
    const size_t dot = fixed.find('.');
    const std::string_view whole = std::string_view(fixed).substr(0, dot);
    int64_t secs = 0;
    if (hverr::error perr = parse_int64(whole, secs))
        return {{},
                hverr::Errorf("Error parsing msec timestamp. Input: %s. Error: %s", fixed, perr)};
    const std::string_view frac =
        dot == std::string::npos ? std::string_view() : std::string_view(fixed).substr(dot + 1);
    int64_t micros = 0;
    if (hverr::error perr = parse_int64(frac, micros))
        return {{},
                hverr::Errorf("Error parsing nsec timestamp. Input: %s. Error: %s", fixed, perr)};
    const time_t t = (time_t)secs;
    struct tm tm;
    // gmtime_r gives null when the year does not fit its field, which a large count of seconds can
    // cause.
    if (!gmtime_r(&t, &tm))
        return {{},
                hverr::Errorf("Error parsing msec timestamp. Input: %s. Error: %s", fixed,
                              "value out of range")};
    // tm_wday counts from Sunday and tm_mon from January, both from 0, matching the tables.
    // tm_year counts from 1900 and is widened before the addition so that a far year cannot
    // overflow an int.
    return {hvfmt::Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                           kMonths[tm.tm_mon], (int64_t)tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                           tm.tm_sec),
            {}};
}

// Accepts upper- and lower-case digits. On failure `out` is all zeros, so it holds either the
// whole UUID or none of it.
hverr::error Str2uuid(std::string_view text, std::span<uint8_t, 16> out)
{
    const bool wrong_length = text.size() != 36;
    if (wrong_length) {
        hvlog::LogError(-1, "invalid UUID format %s", text);
        hvassert::HVGO_DEBUG_ASSERT("da:Str2uuid:1", false);
    }
    // The length is tested first so that the fixed positions are read only in a text of 36
    // characters. It is tested again here because execution may continue after the assertion
    // above.
    if (wrong_length || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        hvlog::LogError(-1, "invalid UUID format %s", text);
        std::memset(out.data(), 0, out.size());
        return hverr::Errorf("invalid UUID format %s", text);
    }
    // Bytes are collected here and copied only once all 16 are valid, which keeps a half-read UUID
    // out of `out`.
    uint8_t id[16];
    for (size_t i = 0; i < 16; i++) {
        // kBytePos steps over the dashes: byte 3 is at 6 and 7, byte 4 at 9 and 10. The digits
        // "a7" give 10 and 7, joined below as 0xA7.
        uint8_t hi = kHex[(unsigned char)text[kBytePos[i]]];
        uint8_t lo = kHex[(unsigned char)text[kBytePos[i] + 1]];
        if (hi == 255 || lo == 255) {
            hvlog::LogError(-1, "invalid UUID %s", text);
            std::memset(out.data(), 0, out.size());
            return hverr::Errorf("invalid UUID %s", text);
        }
        id[i] = (uint8_t)(hi << 4 | lo);
    }
    std::memcpy(out.data(), id, sizeof(id));
    return {};
}

std::string Uuid2str(std::span<const uint8_t, 16> id)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (size_t i = 0; i < 16; i++) {
        // Dashes before these bytes make groups of 8, 4, 4, 4 and 12 digits, the layout Str2uuid
        // expects: 32 digits and 4 dashes fill the 36 reserved characters.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            s += '-';
        s += digits[id[i] >> 4];
        s += digits[id[i] & 0xF];
    }
    return s;
}

}  // namespace hvutil
