// The position of a call in the source, captured where a default argument is
// written, as std::source_location does. The standard type is used where the
// library provides it; clang 14 with libstdc++ does not, so a small stand-in
// built on the compiler's own __builtin_FILE, __builtin_LINE and
// __builtin_FUNCTION (which GCC and clang both have) takes its place.
#pragma once

#if __has_include(<source_location>)
#include <source_location>
#endif

#include <cstdint>

namespace ov {

#if defined(__cpp_lib_source_location)
using source_location = std::source_location;
#else
struct source_location {
    static constexpr source_location current(const char *file = __builtin_FILE(),
                                             const char *func = __builtin_FUNCTION(),
                                             std::uint_least32_t line = __builtin_LINE()) noexcept
    {
        source_location loc;
        loc.file_ = file;
        loc.func_ = func;
        loc.line_ = line;
        return loc;
    }
    constexpr source_location() noexcept = default;
    constexpr const char *file_name() const noexcept { return file_; }
    constexpr const char *function_name() const noexcept { return func_; }
    constexpr std::uint_least32_t line() const noexcept { return line_; }
    constexpr std::uint_least32_t column() const noexcept { return 0; }

private:
    const char *file_ = "";
    const char *func_ = "";
    std::uint_least32_t line_ = 0;
};
#endif

}  // namespace ov
