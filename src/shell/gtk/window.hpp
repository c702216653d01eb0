// One WebKitGTK window: a GTK toplevel holding a webview that shows one page of the interface,
// with the script bridge injected. It knows its owner only through `WindowHooks`.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/gtk/tooltip_refresh.hpp"
#include "shell/invoke.hpp"

namespace shell::gtk {

// The log target of the GTK shell and its windows.
inline constexpr std::string_view kLogTarget = "nevlo_rivivud_lib::shell::gtk";

// What a window asks of the application that owns it; each hook runs on the main thread.
struct WindowHooks {
    std::string version;  // the application's version, offered to the page
    // A command request from the page; `reply` answers it once, from any thread.
    std::function<void(std::string command, nlohmann::json args, std::string label,
                       InvokeReply reply)>
        on_invoke;
    // The native window is gone (destroyed by GTK, not by our destructor).
    std::function<void()> on_destroyed;
    // Ctrl+Q in the window: the application is to end.
    std::function<void()> on_quit;
};

class WebWindow final : public Window {
  public:
    // With `related`, the page shares that view's web process (one process for all windows).
    WebWindow(WindowConfig definition, WindowHooks hooks, WebKitWebContext* context,
              WebKitWebView* related = nullptr);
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
    // Main thread only; null once the window is destroyed.
    WebKitWebView* web_view() const { return window_ != nullptr ? view_ : nullptr; }

  private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer self);
    static gboolean on_draw_clear(GtkWidget*, cairo_t* cr, gpointer);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                   gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer self);

    void build(WebKitWebContext* context, WebKitWebView* related);
    void handle_message(JSCValue* message, WebKitScriptMessageReply* reply);
    void start_drag();
    void refresh_tooltip();
    template <class R, class F>
    R on_main(F job);

    const WindowConfig definition_;
    const WindowHooks hooks_;
    GtkWidget* window_ = nullptr;  // owned by GTK until destroyed
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    std::function<bool()> close_handler_;  // main thread only
    std::unique_ptr<TooltipRefresh> tooltips_;
};

}  // namespace shell::gtk
