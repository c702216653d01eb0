// The application's configuration as the shell reads it when the application is built:
// identity, the windows it creates, the updater's settings and the bundled sidecar.
#pragma once

#include <string>
#include <vector>

namespace shell {

// One window; sizes in logical pixels.
struct WindowConfig {
    std::string label;
    std::string title;
    std::string page;  // path of the page under the interface's root
    unsigned width = 800;
    unsigned height = 600;
    bool visible = true;
    bool transparent = false;
    bool decorations = true;
    bool shadow = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool focus = true;
    bool drag_drop = true;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string public_key;  // base64 of a minisign public-key file
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string frontend_dist;  // where the built interface came from, relative to the backend
    std::vector<std::string> icons;
    std::vector<WindowConfig> windows;
    UpdaterConfig updater;
    std::string external_bin;  // as bundled: "binaries/<name>"
    std::string sidecar_name;  // the name the child-process facility starts it by
};

}  // namespace shell
