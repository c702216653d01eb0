// The real shell: a GTK 3 main loop with one WebKitGTK webview per window, the interface served
// from the executable and the script bridge between the pages and the program.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/launcher.hpp"

namespace shell::gtk {

// Starts GTK and builds the application; fails when no display can be opened.
ShellResult<std::unique_ptr<Shell>> launch(AppConfig config, ShellSetup setup);

class GtkBackend;

class WebWindow final : public Window {
  public:
    WebWindow(GtkBackend& backend, WindowConfig definition, WebKitWebContext* context);
    ~WebWindow() override;
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;

    const std::string& label() const override { return definition_.label; }
    ShellResult<void> show() override;
    ShellResult<void> hide() override;
    ShellResult<void> set_focus() override;
    ShellResult<bool> is_visible() override;
    ShellResult<void> set_ignore_cursor_events(bool ignore) override;
    ShellResult<void> set_visible_on_all_workspaces(bool visible) override;
    ShellResult<PhysicalPosition> outer_position() override;
    ShellResult<PhysicalSize> outer_size() override;
    ShellResult<void> set_position(PhysicalPosition position) override;
    ShellResult<std::optional<Monitor>> current_monitor() override;
    void on_close_requested(std::function<bool()> handler) override;
    ShellResult<std::uintptr_t> native_handle() override;

    // Main thread only.
    void evaluate(const std::string& script);
    bool alive() const { return window_ != nullptr; }

  private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_draw_clear(GtkWidget*, cairo_t* cr, gpointer);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                   gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer self);

    void build(WebKitWebContext* context);
    void handle_message(JSCValue* message, WebKitScriptMessageReply* reply);
    void start_drag();
    template <class R, class F>
    R on_main(F job);

    GtkBackend& backend_;
    const WindowConfig definition_;
    GtkWidget* window_ = nullptr;  // owned by GTK until destroyed
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    std::function<bool()> close_handler_;  // main thread only
};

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
    rt::Handle runtime() const override { return runtime_; }
    void request_relaunch() override;

    // Main thread only.
    int run(RunEventHandler on_event);
    void quit();
    void deliver_request(InvokeRequest request) { deliver(std::move(request)); }
    AppHandle handle() { return AppHandle(shared_from_this()); }
    void window_destroyed();
    // After `run`: whether the loop was left for a relaunch.
    bool relaunch_requested() const { return relaunch_; }

  private:
    static gboolean on_ready(gpointer self);
    static gboolean on_signal(gpointer self);

    const AppConfig config_;
    ShellSetup setup_;
    const rt::Handle runtime_;
    std::shared_ptr<ChildSpawner> children_;
    WebKitWebContext* context_ = nullptr;
    RunEventHandler on_event_;
    bool relaunch_ = false;  // main thread only

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<WebWindow>> windows_;
};

}  // namespace shell::gtk
