#include "platform/macos.hpp"

#include "logging.hpp"

namespace platform::macos {

void exclude_from_capture(shell::Window& window) {
    const auto native = window.native_handle();
    if (!native) {
        logging::error(kLogTarget, "macos: ns_window() failed",
                       logging::field("error", native.error()));
        return;
    }
    if (*native == 0) {
        logging::error(kLogTarget, "macos: ns_window() returned null");
        return;
    }
    // X11 offers no way to keep a window out of screen capture.
    logging::debug(kLogTarget, "macos: capture exclusion is not available on X11",
                   logging::field("label", window.label()));
}

// X11 lets every client read the screen, and outside sandboxes Linux has no per-application
// microphone authorisation: there is no permission to hold or withhold. A microphone that
// delivers no sound shows up as the throughput monitor's silence warning instead.
PermissionStatus permission_status() {
    return {.screen = true, .mic = true};
}

bool request_screen_capture_access() {
    return true;
}

}  // namespace platform::macos
