// Lower-casing of names by the engine's one canonical mapping, so that the
// client and the engine compare names alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cutil {

// The buffer size handed to the lower-casing routine: paths are shorter.
inline constexpr size_t HV_MAXPATH_LEN = 5000;

// The text lower-cased by ov_string_tolower. A zero byte ends the text.
std::string JavaToLower(std::string_view text);

}  // namespace cutil
