// The frame of a GUI test program that shows pages of the interface in the real GTK shell.
#pragma once

#include <webkit2/webkit2.h>

#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "logging.hpp"
#include "rt/runtime.hpp"
#include "shell/gtk/launch.hpp"
#include "shell/gtk/window.hpp"

namespace gui_test {

// A test application of one window.
inline shell::AppConfig one_window(std::string product_name, std::string identifier,
                                   shell::WindowConfig window) {
    shell::AppConfig config;
    config.product_name = std::move(product_name);
    config.version = "0.0.0";
    config.identifier = std::move(identifier);
    config.windows.push_back(std::move(window));
    return config;
}

// The web view of the window labelled `label`; null, with a line after `program`'s name on
// standard output, when there is none.
inline WebKitWebView* web_view_of(const shell::AppHandle& app, std::string_view label,
                                  std::string_view program) {
    auto window = std::dynamic_pointer_cast<shell::gtk::WebWindow>(app.window(label));
    if (window && window->web_view() != nullptr) return window->web_view();
    std::cout << program << ": no window\n";
    return nullptr;
}

// Runs the real GTK shell with `config` and `setup` on this thread until it quits, logging as
// the environment says and with a runtime entered. False, with the reason after `program`'s name
// on standard output, when the shell could not start.
inline bool run_shell(shell::AppConfig config, shell::ShellSetup setup, std::string_view program) {
    (void)logging::install(logging::options_from_environment());
    rt::Runtime runtime;
    rt::EnterGuard entered(runtime.handle());
    auto shell = shell::gtk::launch(std::move(config), std::move(setup));
    if (!shell) {
        std::cout << program << ": " << shell.error() << "\n";
        return false;
    }
    (void)(*shell)->run([](const shell::AppHandle&, shell::RunEvent) {});
    return true;
}

}  // namespace gui_test
