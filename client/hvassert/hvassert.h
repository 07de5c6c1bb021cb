// Named debug checks. Callers name each check ("da:<function>:<n>") and pass
// its outcome as if a failed check could stop the process; in this system
// neither hook ever does anything.
#pragma once

#include <string_view>

namespace hvassert {

inline void HVGO_DEBUG_ASSERT(std::string_view /*name*/, bool /*outcome*/) {}
inline void HVGO_DEBUG_EXIT(int /*errnum*/) {}

}  // namespace hvassert
