/*
 * Builds and runs one GTK top-level window whose WebKit view loads a page from the UI origin and
 * talks to it through an injected bridge script. `build` wires the window, the Ctrl+Q accelerator,
 * a content manager with a reply-capable message handler, the view's settings and signals, and a
 * TooltipRefresh, then starts the load. Each page message goes through `on_message` and
 * `handle_message`, which dispatch it to the invoke hook, a window drag, a tooltip refresh or a
 * file dialog. Every page promise is settled through a shared `PendingReply` that is answered and
 * freed on the main thread. Most public calls run their GTK work through `on_main`, which reports
 * "window destroyed" once `on_destroy` has cleared `window_`.
 */
#include "shell/gtk/window.hpp"

#include <gdk/gdkx.h>

#include <exception>
#include <string_view>
#include <variant>
#include <vector>

#include "logging.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/monitors.hpp"
#include "shell/page_files.hpp"
#include "shell/page_message.hpp"

namespace shell::gtk {
namespace {

// Must match both the `messageHandlers.vantrel` name in the bridge script and the `::vantrel`
// detail of the signal connected in `build`, or page messages never reach `on_message`.
constexpr std::string_view kHandlerName = "vantrel";

// The script interface of every page: `window.__VANTREL__` with invoke, listen, the window's
// label, the version and the file dialog; `data-drag-region` elements move the window, and a
// changed `title` is told to the shell (see TooltipRefresh).
constexpr std::string_view kBridgeScript = R"js((() => {
  const handler = window.webkit.messageHandlers.vantrel;
  const post = (message) => handler.postMessage(JSON.stringify(message));
  const unwrap = (text) => {
    const reply = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(reply, "ok")) return reply.ok;
    throw reply.err;
  };
  const listeners = new Map();
  const bridge = Object.freeze({
    label: __LABEL__,
    version: __VERSION__,
    invoke(command, args = {}) {
      return post({ kind: "invoke", command, args }).then(unwrap);
    },
    listen(event, handler) {
      const set = listeners.get(event) || new Set();
      listeners.set(event, set);
      const entry = (payload) => handler(payload);
      set.add(entry);
      return () => set.delete(entry);
    },
    openFile(options = {}) {
      return post({ kind: "open_file", filters: options.filters || [] }).then(unwrap);
    },
  });
  Object.defineProperty(window, "__VANTREL__", { value: bridge });
  Object.defineProperty(window, "__VANTREL_EMIT__", {
    value: (event, payload) => {
      for (const entry of [...(listeners.get(event) || [])]) {
        try { entry(payload); } catch (error) { console.error(error); }
      }
    },
  });
  // The engine reads the title under the pointer only when the pointer moves: a title that
  // changes (or an element with one that comes or goes) is told to the shell, which has it look
  // again.
  const titled = (node) =>
    node instanceof Element && (node.hasAttribute("title") || node.querySelector("[title]") !== null);
  const retitled = (record) =>
    record.type === "attributes"
      ? record.oldValue !== record.target.getAttribute("title")
      : [...record.addedNodes, ...record.removedNodes].some(titled);
  new MutationObserver((records) => {
    if (records.some(retitled)) post({ kind: "title_changed" });
  }).observe(document, {
    subtree: true, childList: true, attributeFilter: ["title"], attributeOldValue: true,
  });
  document.addEventListener("mousedown", (event) => {
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element)) return;
    if (!target.hasAttribute("data-drag-region")) return;
    event.preventDefault();
    post({ kind: "drag" });
  }, true);
})();)js";

// The next search starts past the inserted text, so a replacement that itself contains `from` is
// not replaced again and cannot loop. For example, replacing `__LABEL__` with `"__LABEL__"` leaves
// exactly one occurrence.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The label and version are dumped as JSON strings, so quotes and backslashes in them stay a valid
// JavaScript string literal; a label `main` becomes `"main"` in place of `__LABEL__`. nlohmann's
// default `dump` throws on text that is not UTF-8.
std::string bridge_script(const std::string& label, const std::string& version) {
    auto script =
        replace_all(std::string(kBridgeScript), "__LABEL__", nlohmann::json(label).dump());
    return replace_all(std::move(script), "__VERSION__", nlohmann::json(version).dump());
}

// A pending page promise: answered once, on the main thread, from whichever thread answers.
class PendingReply {
  public:
    // Takes its own references to the reply and the JS context, so both outlive the signal
    // emission that delivered them while a command is still running.
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    // Releases both references; `pending` arranges for this to run on the main thread.
    ~PendingReply() {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // Main thread only. `reply_json` is the envelope {"ok": ...} or {"err": ...}. The first
    // answer stands; later ones are dropped.
    void answer(const std::string& reply_json) {
        // The guard makes the first answer final. The catch in `handle_message` can therefore
        // answer again without overriding a reply that was already sent.
        if (answered_) return;
        answered_ = true;
        // The envelope is returned as a JS string; the bridge's `unwrap` parses it and resolves
        // with `ok` or rejects with `err`.
        JSCValue* value = jsc_value_new_string(context_, reply_json.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

  private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    bool answered_ = false;
};

// Shared ownership that always releases the reply on the main thread.
std::shared_ptr<PendingReply> pending(WebKitScriptMessageReply* reply, JSCContext* context) {
    // The last copy of the shared pointer may be dropped on any thread, for example by an invoke
    // hook that finishes on a worker. The deleter then posts the deletion to the main thread
    // instead of releasing WebKit objects there.
    auto owned = std::make_unique<PendingReply>(reply, context);
    return std::shared_ptr<PendingReply>(owned.release(), [](PendingReply* p) {
        if (on_main_thread()) {
            std::unique_ptr<PendingReply>{p};
        } else {
            post_to_main([p] { std::unique_ptr<PendingReply>{p}; });
        }
    });
}

// A JSON string of any text: bytes that are not UTF-8 become U+FFFD instead of an exception.
std::string json_text(const std::string& text) {
    // `dump(-1, ' ', false, replace)` means no indentation, non-ASCII kept as UTF-8, and invalid
    // bytes replaced. For example, a lone byte 0xFF in a file name comes out as U+FFFD inside
    // valid JSON rather than throwing.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The success value is inserted verbatim, so it must already be JSON text. For example, an outcome
// of `42` gives `{"ok":42}`, and an error `bad` gives `{"err":"bad"}`.
std::string envelope(const InvokeOutcome& outcome) {
    if (outcome) return "{\"ok\":" + *outcome + "}";
    return "{\"err\":" + json_text(outcome.error()) + "}";
}

// The text of a page message: the bridge script posts JSON text, anything else is malformed.
util::Expected<std::string, std::string> message_text(JSCValue* message) {
    // The bridge script always posts `JSON.stringify` output, so a non-string message can only
    // come from other page code.
    if (!jsc_value_is_string(message)) {
        return util::unexpected(shell::malformed_page_message("not a text"));
    }
    gchar* text = jsc_value_to_string(message);
    // A null result from the conversion is treated as empty text, which then fails to parse as a
    // message.
    std::string copy(text != nullptr ? text : "");
    g_free(text);
    return copy;
}

// The request in a page message, or the error text that refuses it.
util::Expected<shell::PageMessage, std::string> read_message(JSCValue* message) {
    // Errors from reading the text and from parsing the message share one string channel, so the
    // caller handles both the same way.
    auto text = message_text(message);
    if (!text) return util::unexpected(std::move(text).error());
    return shell::parse_page_message(*text);
}

// The reply that answers a command's outcome to the page, on the main thread.
InvokeReply page_reply(std::shared_ptr<PendingReply> answer, std::string label,
                       std::string command) {
    // The reply keeps its own copy of the shared answer, so the page promise stays pending until
    // the hook calls the reply. Label and command are copied for the trace line.
    return InvokeReply([answer = std::move(answer), label = std::move(label),
                        command = std::move(command)](InvokeOutcome outcome) {
        const auto text = envelope(outcome);
        const bool ok = outcome.has_value();
        // Everything is captured by value, because when posted to the main thread this job runs
        // after the enclosing call has returned.
        auto send = [answer, text, label, command, ok] {
            answer->answer(text);
            logging::trace(kLogTarget, "shell: command answered", logging::field("label", label),
                           logging::field("command", command), logging::field("ok", ok));
        };
        // The outcome may arrive on any thread; answering directly on the main thread avoids a
        // needless post.
        if (on_main_thread()) {
            send();
        } else {
            post_to_main(std::move(send));
        }
    });
}

// It is called from inside `on_message`'s catch clauses, so it must not throw. Any logging failure
// is swallowed here rather than escaping into WebKit's C frames.
void log_message_failure(const char* what) noexcept {
    try {
        logging::error(kLogTarget, "shell: bridge message failed", logging::field("error", what));
    } catch (...) {  // nowhere left to report it
    }
}

// This is the error that `on_main` returns once `on_destroy` has cleared `window_`.
util::Unexpected<std::string> gone() {
    return util::unexpected(std::string("window destroyed"));
}

// GTK3 reports an integer scale; it is widened so the position and size conversions can divide and
// multiply without integer truncation of the factor.
double scale_of(GtkWidget* widget) {
    return gtk_widget_get_scale_factor(widget);
}

// Carries the page's pending reply through the dialog's `response` signal as plain user data.
struct DialogRequest {
    std::shared_ptr<PendingReply> reply;
    GtkFileChooserNative* dialog;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes back ownership of the request released in `open_file_dialog`, so it is freed once the
    // answer has been sent.
    std::unique_ptr<DialogRequest> request(static_cast<DialogRequest*>(data));
    // A cancelled or closed dialog, or one with no local filename, answers `{"ok":null}`.
    std::string path = "null";
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            // Going through `json_text` keeps a non-UTF-8 file name from making the answer invalid
            // JSON.
            path = json_text(chosen);
            g_free(chosen);
        }
    }
    request->reply->answer("{\"ok\":" + path + "}");
    // Drops the reference from `gtk_file_chooser_native_new`, ending the dialog after its single
    // response.
    g_object_unref(dialog);
}

// The native file chooser for one file, with named filters; answers the path or null.
void open_file_dialog(GtkWindow* parent, const std::vector<shell::FileFilter>& filters,
                      std::shared_ptr<PendingReply> reply) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        "Open", parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    for (const auto& item : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, item.name.c_str());
        for (const auto& extension : item.extensions) {
            // Each extension becomes one glob pattern on the filter; every extension of a
            // `FileFilter` lands in the same named filter.
            gtk_file_filter_add_pattern(filter, shell::any_case_pattern(extension).c_str());
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the reference
    }
    auto request = std::make_unique<DialogRequest>(DialogRequest{std::move(reply), dialog});
    // Ownership of the request passes to the signal's user data; `on_dialog_response` reclaims it.
    g_signal_connect(dialog, "response", G_CALLBACK(&on_dialog_response), request.release());
    // Showing does not block. The page promise settles later, when `response` fires.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Without a GPU the composited page is drawn by software GL, so its cost follows what each frame
// composites. A box that overflows scrolls, by the engine's default, on layers of its own: its
// clip, its contents and its overlay scrollbar. Once the answer stack overflowed, each frame
// composited those too (four times the GL work a frame, half again as many frames), and the
// scrollbar, lit up by every change of the stack's contents, kept frames coming while it faded.
// Scrolled by the page instead, a box is painted with the rest of the page and only what changed
// is drawn again; our boxes are small and the user scrolls them rarely.
void disable_async_overflow_scrolling(WebKitSettings* settings) {
#if WEBKIT_CHECK_VERSION(2, 42, 0)
    // Features are matched by identifier, so this WebKit build only needs to know the feature's
    // name.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (std::string_view(webkit_feature_get_identifier(feature)) == "AsyncOverflowScrolling") {
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
        }
    }
    // The list is released after the loop; the matched feature is used only while the list is
    // alive.
    webkit_feature_list_unref(features);
#else
    (void)settings;
#endif
}

}  // namespace

// Everything is built in the constructor, so a `WebWindow` has its view and a pending page load
// from the start.
WebWindow::WebWindow(WindowConfig definition, WindowHooks hooks, WebKitWebContext* context,
                     WebKitWebView* related)
    : definition_(std::move(definition)), hooks_(std::move(hooks)) {
    build(context, related);
}

// Handlers are disconnected before the objects go away, so no signal reaches this freed object.
// Destroying the window also destroys the view; its `destroy` handler is already disconnected, so
// `on_destroyed` does not fire from here. TooltipRefresh's own handler still clears its pointer
// before `tooltips_` is destroyed.
WebWindow::~WebWindow() {
    if (content_ != nullptr) {
        g_signal_handlers_disconnect_by_data(content_, this);
        g_object_unref(content_);
    }
    if (window_ != nullptr) {
        // `view_` is cleared together with `window_` in `on_destroy`, so the view is touched only
        // while the window still exists.
        if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
    }
}

// The order matters: the content manager and bridge script must exist before the view is created
// with them, and `tooltips_` needs the view.
void WebWindow::build(WebKitWebContext* context, WebKitWebView* related) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, definition_.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(definition_.width),
                                static_cast<int>(definition_.height));
    gtk_window_set_resizable(window, definition_.resizable);
    gtk_window_set_decorated(window, definition_.decorations);
    gtk_window_set_deletable(window, definition_.closable);
    gtk_window_set_keep_above(window, definition_.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, definition_.skip_taskbar);
    gtk_window_set_accept_focus(window, definition_.focus);
    gtk_window_set_focus_on_map(window, definition_.focus);
    // A transparent window asks for an RGBA visual when the screen has one, and clears its own
    // background so only what the page paints is visible.
    if (definition_.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
            gtk_widget_set_visual(window_, visual);
        }
        gtk_widget_set_app_paintable(window_, TRUE);
        g_signal_connect(window_, "draw", G_CALLBACK(&WebWindow::on_draw_clear), this);
    }
    g_signal_connect(window_, "delete-event", G_CALLBACK(&WebWindow::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&WebWindow::on_destroy), this);
    // The window's accelerators come before the page's keys: Ctrl+Q quits while the page is busy.
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    // The closure carries `this` without a destroy notifier; the window owns the group, and the
    // group dies with the window.
    gtk_accel_group_connect(accelerators, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags{},
                            g_cclosure_new(G_CALLBACK(&WebWindow::on_quit_key), this, nullptr));
    gtk_window_add_accel_group(window, accelerators);
    // The window holds its own reference to the group after `gtk_window_add_accel_group`, so ours
    // is dropped.
    g_object_unref(accelerators);

    content_ = webkit_user_content_manager_new();
    // A null world name registers the handler in the page's default script world, where the bridge
    // script runs.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_, std::string(kHandlerName).c_str(), nullptr);
    g_signal_connect(content_, "script-message-with-reply-received::vantrel",
                     G_CALLBACK(&WebWindow::on_message), this);
    // Injected into the top frame at document start, so `window.__VANTREL__` exists before any
    // page script runs.
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script(definition_.label, hooks_.version).c_str(),
                               WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);

    // Painted on the CPU (policy NEVER), WebKitGTK draws each update over what the window
    // already shows: on a transparent window whatever the page removes stays drawn. There the
    // composited path, which replaces the pixels it repaints, is worth its GL compositor (software
    // GL where there is no GPU); an opaque page paints its background under every update and
    // stays on the CPU. Set at construction: changing it on a live page does not take.
    const WebKitHardwareAccelerationPolicy policy = definition_.transparent
                                                        ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                        : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "hardware-acceleration-policy", policy, nullptr);
    // This must happen before the view is created with these settings.
    disable_async_overflow_scrolling(settings);
    // A related view brings its web context along and shares its web process: a second page
    // then costs a page, not a whole engine.
    view_ = WEBKIT_WEB_VIEW(
        related != nullptr
            ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                           content_, "settings", settings, nullptr)
            : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                           content_, "settings", settings, nullptr));
    // The view keeps its own reference to the settings.
    g_object_unref(settings);
    if (definition_.transparent) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebWindow::on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WebWindow::on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&WebWindow::on_load_failed), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    // Created once the view exists; it holds the view only as long as the view lives.
    tooltips_ = std::make_unique<TooltipRefresh>(GTK_WIDGET(view_));
    // Realized now so that a hidden window has its native window too.
    gtk_widget_realize(window_);
    // The page is addressed as the UI origin, a slash and the configured page name; this is the
    // origin `on_decide_policy` lets navigations through to.
    webkit_web_view_load_uri(view_, (std::string(kUiOrigin) + "/" + definition_.page).c_str());
    if (definition_.visible) gtk_widget_show(window_);
}

template <class R, class F>
R WebWindow::on_main(F job) {
    // `window_` is checked inside the main-thread job because `on_destroy` clears it there. The
    // second argument is, by its text, the result when the event loop has ended.
    return call_on_main(
        [this, job = std::move(job)]() mutable -> R {
            if (window_ == nullptr) return gone();
            return job(GTK_WINDOW(window_));
        },
        R(util::unexpected(std::string("the event loop has ended"))));
}

ShellResult<void> WebWindow::show() {
    return on_main<ShellResult<void>>([](GtkWindow* w) -> ShellResult<void> {
        gtk_widget_show(GTK_WIDGET(w));
        return {};
    });
}

ShellResult<void> WebWindow::hide() {
    return on_main<ShellResult<void>>([](GtkWindow* w) -> ShellResult<void> {
        gtk_widget_hide(GTK_WIDGET(w));
        return {};
    });
}

ShellResult<void> WebWindow::set_focus() {
    return on_main<ShellResult<void>>([](GtkWindow* w) -> ShellResult<void> {
        gtk_window_present(w);
        return {};
    });
}

ShellResult<bool> WebWindow::is_visible() {
    return on_main<ShellResult<bool>>([](GtkWindow* w) -> ShellResult<bool> {
        return gtk_widget_get_visible(GTK_WIDGET(w)) != 0;
    });
}

ShellResult<void> WebWindow::set_ignore_cursor_events(bool ignore) {
    return on_main<ShellResult<void>>([ignore](GtkWindow* w) -> ShellResult<void> {
        // An empty input shape leaves no point of the window that takes pointer input, so clicks
        // pass to whatever lies below. Passing null restores the default shape.
        if (ignore) {
            cairo_region_t* empty = cairo_region_create();
            gtk_widget_input_shape_combine_region(GTK_WIDGET(w), empty);
            cairo_region_destroy(empty);
        } else {
            gtk_widget_input_shape_combine_region(GTK_WIDGET(w), nullptr);
        }
        return {};
    });
}

ShellResult<void> WebWindow::set_visible_on_all_workspaces(bool visible) {
    return on_main<ShellResult<void>>([visible](GtkWindow* w) -> ShellResult<void> {
        if (visible) {
            // Sticking asks the window manager to show the window on every workspace.
            gtk_window_stick(w);
        } else {
            gtk_window_unstick(w);
        }
        return {};
    });
}

ShellResult<PhysicalPosition> WebWindow::outer_position() {
    return on_main<ShellResult<PhysicalPosition>>(
        [](GtkWindow* w) -> ShellResult<PhysicalPosition> {
            GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(w));
            if (native == nullptr) return util::unexpected(std::string("window not realized"));
            GdkRectangle frame{};
            // Frame extents include the window manager's decorations, in logical pixels. With
            // scale 2, a frame at x=100 reports 200; products are truncated toward zero.
            gdk_window_get_frame_extents(native, &frame);
            const double scale = scale_of(GTK_WIDGET(w));
            return PhysicalPosition{static_cast<int>(frame.x * scale),
                                    static_cast<int>(frame.y * scale)};
        });
}

ShellResult<PhysicalSize> WebWindow::outer_size() {
    return on_main<ShellResult<PhysicalSize>>([](GtkWindow* w) -> ShellResult<PhysicalSize> {
        GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(w));
        if (native == nullptr) return util::unexpected(std::string("window not realized"));
        GdkRectangle frame{};
        gdk_window_get_frame_extents(native, &frame);
        const double scale = scale_of(GTK_WIDGET(w));
        // The frame size is scaled the same way: a 400×300 frame at scale 2 reports 800×600.
        return PhysicalSize{static_cast<unsigned>(frame.width * scale),
                            static_cast<unsigned>(frame.height * scale)};
    });
}

ShellResult<void> WebWindow::set_position(PhysicalPosition position) {
    return on_main<ShellResult<void>>([position](GtkWindow* w) -> ShellResult<void> {
        // Physical pixels are divided by the scale and truncated; at scale 2, x=301 moves the
        // window to logical 150.
        const double scale = scale_of(GTK_WIDGET(w));
        gtk_window_move(w, static_cast<int>(position.x / scale),
                        static_cast<int>(position.y / scale));
        return {};
    });
}

ShellResult<std::optional<Monitor>> WebWindow::current_monitor() {
    return on_main<ShellResult<std::optional<Monitor>>>(
        [](GtkWindow* w) -> ShellResult<std::optional<Monitor>> {
            GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(w));
            // A window with no native window yet has no monitor; this is reported as an empty
            // value, not an error.
            if (native == nullptr) return std::optional<Monitor>();
            GdkMonitor* monitor =
                gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(w)), native);
            if (monitor == nullptr) return std::optional<Monitor>();
            return std::optional<Monitor>(to_monitor(monitor));
        });
}

ShellResult<std::uintptr_t> WebWindow::native_handle() {
    return on_main<ShellResult<std::uintptr_t>>([](GtkWindow* w) -> ShellResult<std::uintptr_t> {
        GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(w));
        // Returns 0 when the window is not realized or is not an X11 window, for example under
        // Wayland.
        if (native == nullptr || !GDK_IS_X11_WINDOW(native)) return std::uintptr_t{0};
        return static_cast<std::uintptr_t>(gdk_x11_window_get_xid(native));
    });
}

void WebWindow::on_close_requested(std::function<bool()> handler) {
    // The handler is stored on the main thread, where `on_delete` reads it, so the read never
    // overlaps the write. If the loop has ended, the handler is dropped and the result ignored.
    auto install = [this, handler = std::move(handler)]() mutable {
        close_handler_ = std::move(handler);
        return true;
    };
    (void)call_on_main(std::move(install), false);
}

void WebWindow::evaluate(const std::string& script) {
    // Unlike the `on_main` calls, this runs on the calling thread. The null callback means results
    // and script errors are discarded.
    if (view_ == nullptr || window_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<WebWindow*>(self);
    // Returning TRUE stops GTK's default handling and keeps the window open. So the handler
    // returns true to veto the close; with no handler, the window closes.
    if (!window->close_handler_) return FALSE;
    return window->close_handler_() ? TRUE : FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* window = static_cast<WebWindow*>(self);
    // The pointers are cleared before the hook runs, so anything the hook calls sees the window as
    // gone.
    window->window_ = nullptr;
    window->view_ = nullptr;
    if (window->hooks_.on_destroyed) window->hooks_.on_destroyed();
}

gboolean WebWindow::on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer self) {
    auto* window = static_cast<WebWindow*>(self);
    logging::info(kLogTarget, "shell: quit by Ctrl+Q", logging::field("label", window->label()));
    if (window->hooks_.on_quit) window->hooks_.on_quit();
    // TRUE marks the key as handled, so the page never receives this Ctrl+Q.
    return TRUE;
}

gboolean WebWindow::on_draw_clear(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    // The SOURCE operator replaces the pixels with fully transparent ones instead of blending over
    // them. Returning FALSE lets the view draw on top.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    return FALSE;
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
    // Response decisions and any other kinds fall through to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view address = uri ? uri : "";
    // Only same-window navigations to UI addresses are allowed. A new-window action is refused
    // even for a UI address.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_ui_address(address))
        return FALSE;
    // A link to a file the page generated (`<a download>` on a Blob URL) saves it.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_blob(address)) {
        webkit_policy_decision_download(decision);
        return TRUE;
    }
    logging::warn(kLogTarget, "shell: navigation refused",
                  logging::field("label", static_cast<WebWindow*>(self)->label()),
                  logging::field("uri", address));
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    logging::debug(kLogTarget, "shell: page loaded",
                   logging::field("label", static_cast<WebWindow*>(self)->label()));
}

// Returning FALSE leaves the failure to WebKit's default handling after it has been logged.
gboolean WebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                   gpointer self) {
    logging::error(kLogTarget, "shell: page failed to load",
                   logging::field("label", static_cast<WebWindow*>(self)->label()),
                   logging::field("uri", uri ? uri : ""),
                   logging::field("error", error ? error->message : ""));
    return FALSE;
}

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer self) {
    // Nothing may unwind into WebKit's C frames.
    try {
        static_cast<WebWindow*>(self)->handle_message(message, reply);
    } catch (const std::exception& e) {
        log_message_failure(e.what());
    } catch (...) {
        log_message_failure("unknown exception");
    }
    // TRUE tells WebKit this handler took charge of the reply, which `PendingReply` settles later.
    return TRUE;
}

void WebWindow::handle_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    // The answer is created before parsing, so every path, including a throw, can settle the page
    // promise.
    auto answer = pending(reply, jsc_value_get_context(message));
    try {
        auto request = read_message(message);
        if (!request) {
            logging::warn(kLogTarget, "shell: bridge message refused",
                          logging::field("label", label()),
                          logging::field("error", request.error()));
            answer->answer("{\"err\":" + json_text(request.error()) + "}");
        } else if (auto* invoke = std::get_if<shell::InvokeMessage>(&*request)) {
            // An invoke is settled later, when the hook calls `reply_to_page` from whatever thread
            // it runs on.
            auto reply_to_page = page_reply(answer, label(), invoke->command);
            if (hooks_.on_invoke) {
                hooks_.on_invoke(std::move(invoke->command), std::move(invoke->args), label(),
                                 std::move(reply_to_page));
            }
        } else if (std::holds_alternative<shell::DragMessage>(*request)) {
            start_drag();
            answer->answer("{\"ok\":null}");
        } else if (std::holds_alternative<shell::TitleChangedMessage>(*request)) {
            refresh_tooltip();
            answer->answer("{\"ok\":null}");
        } else {
            // This branch takes the only alternative left, OpenFileMessage. If the variant held
            // anything else, `std::get` would throw and the catch below would settle the promise.
            open_file_dialog(window_ ? GTK_WINDOW(window_) : nullptr,
                             std::get<shell::OpenFileMessage>(*request).filters, answer);
        }
    } catch (...) {
        // Whatever failed, the page's promise is settled; the caller logs the failure.
        answer->answer("{\"err\":\"bridge message failed\"}");
        // Rethrown so `on_message` logs it. If the promise was already answered, the error answer
        // above is dropped by the guard.
        throw;
    }
}

void WebWindow::refresh_tooltip() {
    // It logs only when a synthetic motion was actually sent, that is, when the pointer rests on
    // the view with no button held.
    if (tooltips_ == nullptr || !tooltips_->refresh()) return;
    logging::debug(kLogTarget, "shell: tooltip refreshed", logging::field("label", label()));
}

void WebWindow::start_drag() {
    if (window_ == nullptr) return;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    int x = 0;
    int y = 0;
    // Root coordinates of the pointer are used; the bridge has already cancelled the mousedown's
    // default action, so the page does not start a selection.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Hands the move to the window manager as a drag with button 1 from the pointer's current
    // spot.
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
}

}  // namespace shell::gtk
