/*
 * Builds the configuration compiled into the application from the constants in app_config.hpp and
 * the build options. It sets the product's identity, icons, the updater's endpoint and key, the
 * sidecar binary, and two windows that both load index.html. The first window is a borderless,
 * transparent overlay that is always on top and shown at start; the second is a decorated settings
 * window hidden at start.
 */
#include "app_config.hpp"

#include "build_options.hpp"

namespace app {
namespace {

// The overlay has no frame or shadow and stays out of the taskbar, so only the page's own content
// shows.
shell::WindowConfig rivivud_window() {
    shell::WindowConfig window;
    window.label = std::string(kRivivudLabel);
    window.title = "Vantrel";
    window.page = "index.html";
    window.width = 560;
    window.height = 620;
    window.visible = true;
    window.transparent = true;
    window.decorations = false;
    window.shadow = false;
    window.always_on_top = true;
    window.skip_taskbar = true;
    return window;
}

// Settings starts hidden, with normal decorations, shadow and a taskbar entry.
shell::WindowConfig settings_window() {
    shell::WindowConfig window;
    window.label = std::string(kSettingsLabel);
    window.title = "Vantrel Settings";
    window.page = "index.html";
    window.width = 640;
    window.height = 720;
    window.visible = false;
    window.transparent = false;
    window.decorations = true;
    window.shadow = true;
    window.always_on_top = false;
    window.skip_taskbar = false;
    return window;
}

}  // namespace

shell::AppConfig application_config() {
    shell::AppConfig config;
    config.product_name = std::string(kProductName);
    config.version = std::string(build::kVersion);
    config.identifier = std::string(kIdentifier);
    config.frontend_dist = "../dist";
    config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
    // The overlay is listed first and the settings window second.
    config.windows = {rivivud_window(), settings_window()};
    config.updater.endpoints = {std::string(build::kUpdateEndpoint)};
    config.updater.public_key = std::string(build::kUpdatePublicKey);
    // Both the bundled binary's path and the sidecar name derive from kSidecarName, so the two
    // cannot disagree.
    config.external_bin = "binaries/" + std::string(kSidecarName);
    config.sidecar_name = std::string(kSidecarName);
    return config;
}

}  // namespace app
