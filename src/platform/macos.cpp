#include "platform/macos.hpp"

#include "logging.hpp"

namespace platform::macos {
namespace {

constexpr std::string_view kTarget = "nevlo_rivivud_lib::platform::macos";

}  // namespace

void exclude_from_capture(shell::Window& window) {
    const auto native = window.native_handle();
    if (!native) {
        logging::error(kTarget, "macos: ns_window() failed",
                       logging::field("error", native.error()));
        return;
    }
    if (*native == 0) {
        logging::error(kTarget, "macos: ns_window() returned null");
        return;
    }
    // X11 offers no way to keep a window out of screen capture.
    logging::debug(kTarget, "macos: capture exclusion is not available on X11",
                   logging::field("label", window.label()));
}

}  // namespace platform::macos
