/*
 * Reads JSON whose strings may hold bytes that are not valid UTF-8, decodes recovery records from
 * it, and maps cloud paths to paths under a drive. Text passes through escape_bytes, the nlohmann
 * parser and unescape_tree in that order, and the record decoder and the xattr reader both sit on
 * that one route. The path functions stand apart from it: getDriveRelPath refuses or strips a
 * cloud path first and only then lets CleanPath normalise the joined result. Failures come back as
 * values next to a default-constructed result, and no state is kept between calls.
 */
#include "hvrecinfo.h"

#include <bit>
#include <optional>
#include <cstring>
#include <span>
#include <vector>

#include "hvlog/hvlog.h"
#include "hvsys/hvsys.h"

namespace hvrecinfo {

namespace {

// nlohmann's lexer refuses strings that are not valid UTF-8, yet journal
// names keep whatever bytes they were given. Before parsing, each stray byte
// b inside a string becomes the pair kMark, kByteBase + b (code points of
// plane 16's private-use area, valid UTF-8); a kMark already in the text,
// written raw or as its escape, becomes kMark, kMark. After parsing every
// string is turned back, so the mapping is exact in both directions.
constexpr char32_t kMark = 0x10FFFF;
// The highest byte, 0xFF, maps to 0x10FEFF, which stays below kMark, so a mapped byte can't be
// mistaken for a second mark.
constexpr char32_t kByteBase = 0x10FE00;

// Writes the four-byte form whatever the value, so c must lie in 0x10000 to 0x10FFFF. kMark comes
// out as F4 8F BF BF.
void put_utf8(std::string &out, char32_t c)
{
    out += (char)(0xF0 | (c >> 18));
    out += (char)(0x80 | ((c >> 12) & 0x3F));
    out += (char)(0x80 | ((c >> 6) & 0x3F));
    out += (char)(0x80 | (c & 0x3F));
}

// The length of the well-formed UTF-8 sequence at s[i] (0: none) and its
// code point.
size_t utf8_seq(std::string_view s, size_t i, char32_t &cp)
{
    // Past the end this yields 0, which is no continuation byte, so a sequence cut off by the end
    // of the text fails the range checks below without reading out of bounds.
    const auto b = [&](size_t k) { return i + k < s.size() ? (unsigned char)s[i + k] : 0u; };
    const unsigned c0 = b(0);
    const auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return b(k) >= lo && b(k) <= hi;
    };
    if (c0 < 0x80) {
        cp = c0;
        return 1;
    }
    // C0 and C1 could only start overlong forms of ASCII, hence the lower limit C2.
    if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
        cp = ((c0 & 0x1F) << 6) | (b(1) & 0x3F);
        return 2;
    }
    if (c0 >= 0xE0 && c0 <= 0xEF) {
        // After E0 a second byte below A0 would be overlong, and after ED one above 9F would
        // encode a surrogate.
        const unsigned lo = c0 == 0xE0 ? 0xA0 : 0x80, hi = c0 == 0xED ? 0x9F : 0xBF;
        if (cont(1, lo, hi) && cont(2)) {
            cp = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
            return 3;
        }
        return 0;
    }
    if (c0 >= 0xF0 && c0 <= 0xF4) {
        // The same narrowing for four bytes: F0 needs at least 90 to avoid an overlong form, and
        // F4 at most 8F to stay within 0x10FFFF.
        const unsigned lo = c0 == 0xF0 ? 0x90 : 0x80, hi = c0 == 0xF4 ? 0x8F : 0xBF;
        if (cont(1, lo, hi) && cont(2) && cont(3)) {
            cp = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
            return 4;
        }
    }
    return 0;
}

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i]))
            return false;
    return true;
}

// Also counts how deep arrays and objects nest outside strings: nullopt when
// deeper than kMaxJsonDepth. A closing bracket without its opening one is
// left for the parser to refuse.
std::optional<std::string> escape_bytes(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    bool in_string = false;
    int depth = 0;
    for (size_t i = 0; i < in.size();) {
        const char c = in[i];
        if (!in_string) {
            if (c == '[' || c == '{') {
                // A depth of exactly kMaxJsonDepth still passes. The limit also bounds the
                // recursion of unescape_tree, which runs on the parsed result.
                if (++depth > kMaxJsonDepth)
                    return std::nullopt;
            } else if ((c == ']' || c == '}') && depth > 0) {
                depth--;
            }
            in_string = c == '"';
            out += c;
            i++;
            continue;
        }
        if (c == '"') {
            in_string = false;
            out += c;
            i++;
        } else if (c == '\\') {
            // This surrogate pair is the escaped spelling of 0x10FFFF. Left alone, the parser
            // would decode it to a single kMark, which unescape_bytes could take for the start of
            // a pair.
            if (iequals(in.substr(i, 12), "\\udbff\\udfff")) {
                put_utf8(out, kMark);
                put_utf8(out, kMark);
                i += 12;
                continue;
            }
            // Both characters are copied together, so an escaped quote does not end the string and
            // the second of two backslashes does not start a new escape.
            out.append(in.substr(i, 2));
            i += 2;
        } else {
            char32_t cp = 0;
            const size_t n = utf8_seq(in, i, cp);
            if (n == 0) {
                put_utf8(out, kMark);
                // ASCII is always a valid one-byte sequence, so only 0x80 to 0xFF get here, the
                // range unescape_bytes accepts. A stray E9 becomes kMark, 0x10FEE9.
                put_utf8(out, kByteBase + (unsigned char)c);
                i++;
            } else if (cp == kMark) {
                put_utf8(out, kMark);
                put_utf8(out, kMark);
                i += n;
            } else {
                out.append(in.substr(i, n));
                i += n;
            }
        }
    }
    return out;
}

// Undoes escape_bytes on one parsed string. Each pair takes eight bytes, four per code point, and
// turns back into one raw byte or one kMark; anything else is copied unchanged.
std::string unescape_bytes(const std::string &s)
{
    std::string mark;
    put_utf8(mark, kMark);
    if (s.find(mark) == std::string::npos)
        return s;
    std::string out;
    for (size_t i = 0; i < s.size();) {
        if (s.compare(i, 4, mark) == 0) {
            char32_t next = 0;
            if (i + 4 < s.size() && utf8_seq(s, i + 4, next) == 4) {
                if (next == kMark) {
                    out += mark;
                    i += 8;
                    continue;
                }
                if (next >= kByteBase + 0x80 && next <= kByteBase + 0xFF) {
                    out += (char)(next - kByteBase);
                    i += 8;
                    continue;
                }
            }
        }
        out += s[i++];
    }
    return out;
}

void unescape_tree(hvtype::Json &j)
{
    if (j.is_string()) {
        j = unescape_bytes(j.get_ref<const std::string &>());
    } else if (j.is_array()) {
        for (auto &e : j)
            unescape_tree(e);
    } else if (j.is_object()) {
        // Keys can't be changed in place, so the object is rebuilt with restored keys and its
        // values moved across.
        hvtype::Json o = hvtype::Json::object();
        for (auto it = j.begin(); it != j.end(); ++it) {
            hvtype::Json v = std::move(it.value());
            unescape_tree(v);
            o[unescape_bytes(it.key())] = std::move(v);
        }
        j = std::move(o);
    }
}

}  // namespace

const hverr::error ErrJsonTooDeep =
    hverr::error::Sentinel(hvfmt::Sprintf("json: nested deeper than %d levels", kMaxJsonDepth));

// Parser exceptions end here and become errors. A byte position in the message counts in the
// escaped text, where a stray byte takes up eight bytes.
hverr::Result<hvtype::Json> ParseJsonBytes(std::string_view text)
{
    std::optional<std::string> escaped = escape_bytes(text);
    if (!escaped)
        return {hvtype::Json(), ErrJsonTooDeep};
    hvtype::Json j;
    try {
        j = hvtype::Json::parse(*escaped);
    } catch (const hvtype::Json::exception &e) {
        return {hvtype::Json(), hverr::Errorf("json: %s", e.what())};
    }
    unescape_tree(j);
    return {std::move(j), {}};
}

hverr::Result<HVRecoveryInfo> DecodeRecoveryInfo(std::string_view json)
{
    auto [j, err] = ParseJsonBytes(json);
    if (err)
        return {HVRecoveryInfo{}, err};
    HVRecoveryInfo r;
    if (hverr::error derr = hvtype::FromJson(j, r))
        return {HVRecoveryInfo{}, derr};
    return {std::move(r), {}};
}

std::string XattrError::Error() const
{
    return hvfmt::Sprintf("Xattr reason %s, error: %s", Reason, Inner.Error());
}

// An empty second member means success. The value is trimmed of NUL bytes at both ends before
// decoding; a buffer of nothing but NULs gives empty text, which the parser refuses, so it is
// reported as an unmarshal error.
XattrResult GetRecoveryXattr(const std::string &path)
{
    std::vector<uint8_t> buf(kRecoveryXattrSize, 0);
    auto [len, err] = hvsys::HvGetxattr(path, kRecoveryXattrName, std::span<uint8_t>(buf));
    (void)len;  // the NUL bytes are cut from the whole buffer instead
    if (err) {
        hvlog::LogErrorMsg(err, "Getxattr for path %s", path);
        return {HVRecoveryInfo{}, XattrError{"Getxattr error", err}};
    }
    std::string_view text((const char *)buf.data(), buf.size());
    const size_t first = text.find_first_not_of('\0');
    // substr throws when started at npos, so the all-NUL case is split off first.
    text = first == std::string_view::npos
               ? std::string_view()
               : text.substr(first, text.find_last_not_of('\0') - first + 1);
    auto [rec, derr] = DecodeRecoveryInfo(text);
    if (derr) {
        hvlog::LogErrorMsg(derr, "Unmarshal for %s", path);
        return {HVRecoveryInfo{}, XattrError{"Unmarshal error", derr}};
    }
    if (std::bit_cast<uint64_t>(rec.OpTime.v) == 0) {
        hvlog::LogErrorMsg(hverr::error::New("Invalid or missing OpTime"), "Path: %s", path);
        return {HVRecoveryInfo{}, XattrError{"Invalid or missing Optime", {}}};
    }
    return {std::move(rec), std::nullopt};
}

// Works on the text alone, without looking at the file system. "/a/./b//../c" gives "/a/c"; a ".."
// at the root of an absolute path is dropped, while a relative path keeps its leading ones, as in
// "../x/../y" to "../y". An empty result becomes ".".
std::string CleanPath(std::string_view path)
{
    const bool abs = !path.empty() && path[0] == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos)
            j = path.size();
        std::string_view p = path.substr(i, j - i);
        i = j + 1;
        if (p.empty() || p == ".")
            continue;
        if (p == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!abs)
                parts.push_back(p);
            continue;
        }
        parts.push_back(p);
    }
    std::string out = abs ? "/" : "";
    for (size_t k = 0; k < parts.size(); k++) {
        if (k)
            out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

hverr::Result<std::string> getDriveRelPath(std::string_view drive, std::string_view startPath,
                                           std::string_view cloudPath)
{
    // System calls taking C strings stop at the first NUL, so such a path would name a different
    // file.
    if (cloudPath.find('\0') != std::string_view::npos)
        return {"", hverr::Errorf("cloud path %q holds a NUL byte", std::string(cloudPath))};
    // This must come before CleanPath, which would resolve the dots: drive "/d" with "../x" would
    // end up as "/x", outside the drive.
    for (size_t i = 0; i <= cloudPath.size();) {
        size_t j = cloudPath.find('/', i);
        if (j == std::string_view::npos)
            j = cloudPath.size();
        std::string_view part = cloudPath.substr(i, j - i);
        if (part == "." || part == "..")
            return {"", hverr::Errorf("cloud path %q holds a %q component", std::string(cloudPath),
                                      std::string(part))};
        i = j + 1;
    }
    std::string_view rest = cloudPath;
    // With start path "/Sh" and drive "/mnt", "/Sh/a" is cut to "/a" and ends as "/mnt/a"; the
    // doubled slash from joining is removed by CleanPath.
    if (startPath != "/" && rest.starts_with(startPath)) {
        // Only a whole leading component matches: /Sh is no prefix of /Shared/a.
        const bool whole = rest.size() == startPath.size() || startPath.ends_with('/') ||
                           rest[startPath.size()] == '/';
        if (whole)
            rest.remove_prefix(startPath.size());
    }
    // Without this, CleanPath would turn the empty path into ".".
    if (drive.empty() && rest.empty())
        return {"", {}};
    std::string joined(drive);
    // An empty drive adds no slash, so a relative remainder stays relative.
    if (!drive.empty())
        joined += '/';
    joined += rest;
    return {CleanPath(joined), {}};
}

}  // namespace hvrecinfo
