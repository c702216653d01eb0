// The application configuration compiled into the program.
#pragma once

#include "shell/config.hpp"

namespace app {

inline constexpr std::string_view kProductName = "Vantrel";
inline constexpr std::string_view kIdentifier = "vod.ivazodevaviz.ivi";
inline constexpr std::string_view kSidecarName = "nevlo-sidecar";
inline constexpr std::string_view kRivivudLabel = "rivivud";
inline constexpr std::string_view kSettingsLabel = "settings";

shell::AppConfig application_config();

}  // namespace app
