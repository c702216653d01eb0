// The real shell: a GTK 3 main loop with one WebKitGTK webview per window, the interface served
// from the executable and the script bridge between the pages and the program. `launch`
// (shell/gtk/launch.hpp) builds it.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/gtk/window.hpp"
#include "shell/launcher.hpp"

namespace shell::gtk {

class GtkBackend final : public Backend, public std::enable_shared_from_this<GtkBackend> {
  public:
    struct Private {};
    GtkBackend(Private, AppConfig config, ShellSetup setup, rt::Handle runtime);
    ~GtkBackend() override;

    static std::shared_ptr<GtkBackend> create(AppConfig config, ShellSetup setup,
                                              rt::Handle runtime);

    void emit(std::string_view event, std::string payload) override;
    std::shared_ptr<Window> window(std::string_view label) override;
    ShellResult<std::vector<Monitor>> available_monitors() override;
    ShellResult<std::shared_ptr<Window>> create_window(const WindowConfig& definition) override;
    const AppConfig& config() const override { return config_; }
    ChildSpawner& children() override { return *children_; }
    GlobalShortcuts& shortcuts() override { return *shortcuts_; }
    rt::Handle runtime() const override { return runtime_; }
    void request_relaunch() override;

    // Main thread only.
    int run(RunEventHandler on_event);
    void quit();
    AppHandle handle() { return AppHandle(shared_from_this()); }

  private:
    // The hooks of a window this backend owns; they hold the backend weakly.
    WindowHooks window_hooks();
    void window_destroyed();

    static gboolean on_ready(gpointer self);
    static gboolean on_signal(gpointer self);

    const AppConfig config_;
    ShellSetup setup_;
    const rt::Handle runtime_;
    std::shared_ptr<ChildSpawner> children_;
    std::unique_ptr<GlobalShortcuts> shortcuts_;
    WebKitWebContext* context_ = nullptr;
    RunEventHandler on_event_;
    bool relaunch_ = false;             // main thread only
    std::filesystem::path executable_;  // the running executable, resolved at start

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<WebWindow>> windows_;
};

}  // namespace shell::gtk
