// Time units and clocks, identifiers in text and 16-byte form, the HTTP date
// of an operation time, file removal, collection comparisons and the abort
// with a message, shared by the client and the recovery program.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hverr/hverr.h"
#include "hvlog/hvlog.h"

namespace hvutil {

// The text-to-text map of request headers, query parameters and the like.
using StringMap = std::map<std::string, std::string>;

std::vector<uint8_t> Bytesfromc(const void *p, size_t size);

inline int64_t Nano2Microsecond(int64_t ns) { return ns / 1000; }
inline int64_t Nano2Millisecond(int64_t ns) { return ns / 1000000; }
int64_t CurTimeInMsec();
int64_t CurTimeInMicroSec();
int64_t CurTimeInNanoSec();
inline std::chrono::nanoseconds Sec2Duration(int64_t seconds)
{
    return std::chrono::nanoseconds(seconds * 1000000000LL);
}

// A random (version 4) UUID in its 36-character lower-case form. A failing
// random source ends the process.
std::string NewUUID();

inline int Min(int a, int b) { return a < b ? a : b; }
inline int Max(int a, int b) { return a > b ? a : b; }

// Removes a file or an empty folder. A missing path is fine; any other
// failure is logged.
void HvRemoveFile(const std::string &path);

namespace detail {
[[noreturn]] void exitWith(const hvlog::CallSite &site, const std::string &msg);
}
// Writes "<file>:<line> <message>" and panics with "Exiting Hovrel.".
template <class... A>
[[noreturn]] void HVGO_EXIT(hvlog::Fmt f, const A &...a)
{
    detail::exitWith(f.site, hvfmt::Sprintf(f.text, a...));
}

void HvCopyMap(StringMap &dst, const StringMap &src);
// True when both hold the same entries; false, with a WARNING naming the
// first difference, when they differ or are the very same storage.
bool HvCompareDistinctArrayInt(const std::vector<int> &src, const std::vector<int> &dst);
bool HvCompareDistinctArrayString(const std::vector<std::string> &src,
                                  const std::vector<std::string> &dst);
bool HvCompareDistinctMapsStringString(const StringMap &src, const StringMap &dst);

// The HTTP date (RFC 1123, GMT) of an operation time in seconds since the
// Unix epoch; the fraction is dropped.
hverr::Result<std::string> HvGetTimeFormat(double opTime);

// Parses the 36-character UUID text (either case) into 16 bytes. A malformed
// text is logged and refused with an error; the bytes are then all zero.
hverr::error Str2uuid(std::string_view text, std::span<uint8_t, 16> out);
std::string Uuid2str(std::span<const uint8_t, 16> id);

}  // namespace hvutil
