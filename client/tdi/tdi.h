// Named fault-injection points ("ta:<function>:<mark>"). Callers are written
// as if a point could send them down a faulty path; in this system no point is
// ever armed, so every point answers "no fault" and touches nothing.
#pragma once

#include <string_view>

#include "hverr/hverr.h"

namespace hvtype {
struct CFSResponse;  // the answer record of a cloud call
}

namespace tdi {

// Vocabulary of an arming control (not part of this system).
inline constexpr int TFI_ADD = 1;
inline constexpr int TFI_DELETE = 2;
inline constexpr int TFI_ENABLE = 3;
inline constexpr int TFI_DISABLE = 4;
inline constexpr int TFI_RESET_TRIP_COUNT = 5;
inline constexpr int TFI_ONCE = 0;
inline constexpr int TFI_ALWAYS = 1;
inline constexpr int TFI_Nth = 2;

inline bool GTFI_ACTION(std::string_view /*point*/) { return false; }
inline void GTFI_ACTION_SLEEP(std::string_view /*point*/, int /*seconds*/) {}
inline bool GTFI_ACTION_RESPONSE(std::string_view /*point*/, hvtype::CFSResponse * /*resp*/,
                                 int /*status*/)
{
    return false;
}
inline bool GTFI_ACTION_ERROR_RESPONSE(std::string_view /*point*/, hvtype::CFSResponse * /*resp*/,
                                       const hverr::error & /*err*/)
{
    return false;
}
inline bool GTFI_EVENT_FAKEUPLOAD() { return false; }

}  // namespace tdi
