// The build's platform switches and identity texts. They are constant for
// this platform, fixed before any other client code runs, and never change.
#pragma once

#include <string_view>

namespace hvplatformsettings {

constexpr bool useFSILightAPI() { return false; }
constexpr bool useImpersonationHeader() { return false; }
constexpr bool useHVDAActionSource() { return true; }
constexpr bool allowOnlyLocalWebServer() { return true; }
constexpr std::string_view getDeviceDescription() { return "Windows Hovrel for Desktop App"; }
constexpr bool useLockSnapshot() { return false; }
constexpr std::string_view getActionSource() { return "HVDA"; }
constexpr std::string_view getDeviceType() { return "HVDA"; }

// Use the light variant of the folder-information listing.
inline constexpr bool FSI_LIGHT_API_ENABLED = useFSILightAPI();
// Send the acting user's name in X-Orvane-Act-As.
inline constexpr bool USE_IMPERSONATION_HEADER = useImpersonationHeader();
// Hand the alerts of record lines on to hvalert::SendAlert.
inline constexpr bool USE_HVDA_ACTION_SOURCE = useHVDAActionSource();
// Serve the local web interface on the local host only.
inline constexpr bool WEB_SERVER_LOCALHOST = allowOnlyLocalWebServer();
inline constexpr std::string_view HV_DEVICE_DESCRIPTION = getDeviceDescription();
inline constexpr bool LOCK_SNAPSHOT_ENABLED = useLockSnapshot();
inline constexpr std::string_view HvActionSource = getActionSource();
inline constexpr std::string_view HvDeviceType = getDeviceType();

}  // namespace hvplatformsettings
