// Desktop integration that the program's windows need beyond the shell: capture exclusion and
// the capture permissions.
#pragma once

#include <string_view>

#include "shell/app.hpp"

namespace platform::macos {

inline constexpr std::string_view kLogTarget = "nevlo_rivivud_lib::platform::macos";

// Leaves `window` out of screen capture where the platform can; failures are logged only.
// X11 has no such facility: there it logs at DEBUG that it is not available.
void exclude_from_capture(shell::Window& window);

// Whether the process may read the screen and record the microphone, probed afresh each call.
struct PermissionStatus {
    bool screen = false;
    bool mic = false;
};

PermissionStatus permission_status();

// Asks for screen-capture access; true when it is granted.
bool request_screen_capture_access();

}  // namespace platform::macos
