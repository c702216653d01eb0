/*
 * Builds and runs the GTK shell. `launch` sends GLib logging to the program's logger, records the
 * main thread, limits GDK to X11 and starts GTK, then wraps a `GtkBackend` in a `GtkShell`. The
 * backend owns one WebKit web context for all windows; that context serves the interface from
 * embedded assets under its own scheme and accepts only downloads of the page's own Blob URLs.
 * `run` installs the SIGTERM and SIGINT sources, opens the main loop to calls from other threads
 * and queues `on_ready` before entering `gtk_main`. Signals, the last window's destruction and a
 * relaunch request all leave through `quit`.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "logging.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/launch.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/monitors.hpp"
#include "shell/gtk/shortcuts.hpp"
#include "shell/page_files.hpp"

namespace shell::gtk {

namespace {

// Error and critical both map to Error. A flag set holding several levels takes the first one
// tested here, and any other level becomes Debug.
logging::Level level_of(GLogLevelFlags flags) {
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return logging::Level::Error;
    if (flags & G_LOG_LEVEL_WARNING) return logging::Level::Warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return logging::Level::Info;
    return logging::Level::Debug;
}

// GLib, GTK and WebKit messages go to our logger, each under its log domain as the target.
GLogWriterOutput forward_glib_log(GLogLevelFlags flags, const GLogField* fields, gsize count,
                                  gpointer) {
    // Messages that carry no GLIB_DOMAIN field are logged under the target "glib".
    std::string_view domain = "glib";
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
        const std::string_view key = fields[i].key;
        if (fields[i].value == nullptr) continue;
        const auto* value = static_cast<const char*>(fields[i].value);
        // A GLogField length of -1 means the value is NUL-terminated; any other length counts its
        // bytes.
        const std::string_view text = fields[i].length < 0
                                          ? std::string_view(value)
                                          : std::string_view(value, fields[i].length);
        if (key == "GLIB_DOMAIN") domain = text;
        if (key == "MESSAGE") message = text;
    }
    logging::write(level_of(flags), domain, message, {});
    return G_LOG_WRITER_HANDLED;
}

// Answers every request on the interface scheme from the embedded files. A refused path finishes
// the request with G_IO_ERROR_NOT_FOUND carrying the refusal text, and no body is sent.
void serve_ui_file(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto served = serve_asset(embedded_ui(), uri ? uri : "");
    if (!served) {
        logging::warn(kLogTarget, "shell: interface file refused",
                      logging::field("uri", uri ? uri : ""),
                      logging::field("error", served.error().text));
        GError* error =
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().text.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The body's size is passed as the stream length, so the response declares its full length up
    // front.
    const auto size = served->bytes.size();
    GBytes* bytes = g_bytes_new(served->bytes.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(kContentSecurityPolicy).c_str());
    soup_message_headers_append(headers, "Content-Type", served->mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These unrefs drop only this function's references; the request has already been finished
    // with the response.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Forwards both calls to the backend and holds it by shared ownership, so the backend lives at
// least as long as the shell.
class GtkShell final : public Shell {
  public:
    explicit GtkShell(std::shared_ptr<GtkBackend> backend) : backend_(std::move(backend)) {}
    int run(RunEventHandler on_event) override { return backend_->run(std::move(on_event)); }
    bool relaunch_requested() const override { return backend_->relaunch_requested(); }

  private:
    std::shared_ptr<GtkBackend> backend_;
};

// Object-data key on a download. WebKit emits "finished" after a failure as well, so the flag
// keeps a failed download from being logged as saved.
constexpr const char* kDownloadFailed = "vantrel-download-failed";

// The user's download folder, else the home folder.
std::filesystem::path download_folder() {
    // g_get_user_special_dir returns null when no download folder is configured.
    if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return folder;
    return g_get_home_dir();
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    // A path counts as taken if anything at all is there. symlink_status does not follow links, so
    // a dangling symlink also blocks the name.
    const auto taken = [](const std::filesystem::path& path) {
        std::error_code error;
        return std::filesystem::exists(std::filesystem::symlink_status(path, error));
    };
    const auto path = shell::free_path(
        download_folder(), shell::download_file_name(suggested ? suggested : ""), taken);
    // With overwrite off, a file that appears between the check and the write makes the download
    // fail instead of replacing that file.
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, path.c_str());
    // Returning TRUE tells WebKit that the destination has been decided.
    return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
    g_object_set_data(G_OBJECT(download), kDownloadFailed, GINT_TO_POINTER(1));
    logging::warn(kLogTarget, "shell: download failed",
                  logging::field("error", error ? error->message : ""));
}

void on_download_finished(WebKitDownload* download, gpointer) {
    if (g_object_get_data(G_OBJECT(download), kDownloadFailed) != nullptr) return;
    const char* destination = webkit_download_get_destination(download);
    std::string path = destination ? destination : "";
    // The destination is a file URI. It is turned into a local path for the log, and if that
    // conversion fails the URI is logged as it is.
    if (gchar* local = g_filename_from_uri(path.c_str(), nullptr, nullptr)) {
        path = local;
        g_free(local);
    }
    logging::info(kLogTarget, "shell: download saved", logging::field("path", path));
}

// Only files the interface itself generated (Blob URLs of its own origin) are saved.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    if (!shell::is_own_blob(uri ? uri : "")) {
        logging::warn(kLogTarget, "shell: download refused", logging::field("uri", uri ? uri : ""));
        webkit_download_cancel(download);
        return;
    }
    // The handlers are attached only to downloads that were accepted; refused ones are cancelled
    // before any destination is chosen.
    g_signal_connect(download, "decide-destination", G_CALLBACK(&on_decide_destination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(&on_download_failed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(&on_download_finished), nullptr);
}

// The interface's local storage lives in the user's data folder, so it outlasts the process.
WebKitWebContext* make_web_context(const std::string& identifier) {
    // Data and cache live under the XDG data and cache folders, each in a subfolder named after
    // the identifier.
    const auto data = std::filesystem::path(g_get_user_data_dir()) / identifier;
    const auto cache = std::filesystem::path(g_get_user_cache_dir()) / identifier;
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    // Drops this function's reference once the context has been built with the manager.
    g_object_unref(manager);
    g_signal_connect(context, "download-started", G_CALLBACK(&on_download_started), nullptr);
    // Local pages only: no memory cache or page cache worth keeping.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

}  // namespace

ShellResult<std::unique_ptr<Shell>> launch(AppConfig config, ShellSetup setup) {
    // The writer is installed first so that messages logged while GTK starts are forwarded too,
    // and the thread is marked before anything calls on_main_thread.
    g_log_set_writer_func(&forward_glib_log, nullptr, nullptr);
    mark_main_thread();
    // X11 only, also on a Wayland desktop (through XWayland): keep-above, sticky windows, moves
    // and the native window handles need it. Must precede GTK's start.
    gdk_set_allowed_backends("x11");
    // gtk_init_check fails when no display can be opened. The error quotes DISPLAY, or says that
    // it is unset.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return util::unexpected("cannot open the X11 display " +
                                (display != nullptr && *display != '\0'
                                     ? "\"" + std::string(display) + "\""
                                     : std::string("(DISPLAY is not set)")) +
                                "; Vantrel needs an X server (XWayland on a Wayland desktop)");
    }
    auto runtime = rt::Handle::current();
    auto backend = GtkBackend::create(std::move(config), std::move(setup), std::move(runtime));
    return std::unique_ptr<Shell>(std::make_unique<GtkShell>(std::move(backend)));
}

std::shared_ptr<GtkBackend> GtkBackend::create(AppConfig config, ShellSetup setup,
                                               rt::Handle runtime) {
    // Creation goes through make_shared so that every backend has a shared owner; `emit`,
    // `window_hooks`, `request_relaunch` and the other callers of `shared_from_this` depend on
    // that.
    return std::make_shared<GtkBackend>(Private{}, std::move(config), std::move(setup),
                                        std::move(runtime));
}

GtkBackend::GtkBackend(Private, AppConfig config, ShellSetup setup, rt::Handle runtime)
    : config_(std::move(config)), setup_(std::move(setup)), runtime_(std::move(runtime)) {
    // If the setup supplies no child spawner, the bundled one is used. An updater facility is made
    // only when the setup carries updater settings.
    children_ = setup_.children ? setup_.children : bundled_spawner();
    shortcuts_ = keybinder_shortcuts();
    set_command_handler(setup_.on_command);
    if (setup_.updater) set_updater(std::make_shared<const UpdaterFacility>(*setup_.updater));
    context_ = make_web_context(config_.identifier);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    const std::string scheme(kUiScheme);
    // The scheme is registered as secure and CORS-enabled, and its handler is installed, before
    // any window exists. That way every page served from it loads with these rules.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &serve_ui_file, nullptr,
                                           nullptr);
}

GtkBackend::~GtkBackend() {
    // Shortcuts go first, then the windows under the lock, and the web context that the windows
    // were built with is released last.
    shortcuts_.reset();
    {
        std::lock_guard lock(mutex_);
        windows_.clear();
    }
    if (context_ != nullptr) g_object_unref(context_);
}

void GtkBackend::emit(std::string_view event, std::string payload) {
    // The event name is JSON-encoded into a string literal, while the payload is inserted raw and
    // must already be JSON text. For example, event "ready" with payload {} gives
    // `window.__VANTREL_EMIT__ && window.__VANTREL_EMIT__("ready",{})`. The guard skips pages that
    // have no such function.
    auto script = "window.__VANTREL_EMIT__ && window.__VANTREL_EMIT__(" +
                  nlohmann::json(std::string(event)).dump() + "," + payload + ")";
    // The queued job holds the backend, so it stays alive until the job has run.
    auto self = shared_from_this();
    auto send = [self, script = std::move(script)] {
        std::vector<std::shared_ptr<WebWindow>> windows;
        {
            std::lock_guard lock(self->mutex_);
            // The window list is copied under the lock, and scripts are then evaluated without
            // holding the mutex.
            windows = self->windows_;
        }
        for (const auto& window : windows) window->evaluate(script);
    };
    if (on_main_thread()) {
        send();
    } else {
        post_to_main(std::move(send));
    }
}

std::shared_ptr<Window> GtkBackend::window(std::string_view label) {
    std::lock_guard lock(mutex_);
    for (const auto& window : windows_) {
        // A linear search that returns the first window with this label, or null.
        if (window->label() == label) return window;
    }
    return nullptr;
}

ShellResult<std::vector<Monitor>> GtkBackend::available_monitors() {
    return call_on_main([] { return ShellResult<std::vector<Monitor>>(monitors_of_display()); },
                        ShellResult<std::vector<Monitor>>(
                            util::unexpected(std::string("the event loop has ended"))));
}

ShellResult<std::shared_ptr<Window>> GtkBackend::create_window(const WindowConfig& definition) {
    using Result = ShellResult<std::shared_ptr<Window>>;
    return call_on_main(
        [this, definition]() -> Result {
            // The duplicate check and the insertion both run inside the same main-thread job.
            if (window(definition.label)) {
                return util::unexpected("a window with the label `" + definition.label +
                                        "` already exists");
            }
            // The first window that has a web view is passed as `related`. The very first window
            // gets null.
            WebKitWebView* related = nullptr;
            {
                std::lock_guard lock(mutex_);
                for (const auto& existing : windows_) {
                    if ((related = existing->web_view()) != nullptr) break;
                }
            }
            auto created =
                std::make_shared<WebWindow>(definition, window_hooks(), context_, related);
            std::lock_guard lock(mutex_);
            windows_.push_back(created);
            return std::shared_ptr<Window>(created);
        },
        Result(util::unexpected(std::string("the event loop has ended"))));
}

void GtkBackend::request_relaunch() {
    // The flag is set on the main thread, where `relaunch_` is only touched, and then the
    // application quits as usual.
    post_to_main([self = shared_from_this()] {
        self->relaunch_ = true;
        self->quit();
    });
}

void GtkBackend::quit() {
    // After the first quit this does nothing. Repeated signals, or a last window closing after a
    // quit, therefore raise ExitRequested only once.
    if (!loop_running()) return;
    if (on_event_) on_event_(handle(), RunEvent::ExitRequested);
    // Closing the gate answers every call still waiting from another thread with its `ended` value
    // before the loop stops.
    set_loop_running(false);
    gtk_main_quit();
}

WindowHooks GtkBackend::window_hooks() {
    std::weak_ptr<GtkBackend> weak = shared_from_this();
    WindowHooks hooks;
    hooks.version = config_.version;
    hooks.on_invoke = [weak](std::string command, nlohmann::json args, std::string label,
                             InvokeReply reply) {
        auto self = weak.lock();
        if (!self) return;  // dropping the reply leaves the page's promise pending
        self->deliver(InvokeRequest{self->handle(), std::move(command), std::move(args),
                                    std::move(label), std::move(reply)});
    };
    hooks.on_destroyed = [weak] {
        if (auto self = weak.lock()) self->window_destroyed();
    };
    // The same way out as a terminal's SIGTERM or SIGINT.
    hooks.on_quit = [weak] {
        if (auto self = weak.lock()) self->quit();
    };
    return hooks;
}

// Quits only when no window is alive any longer.
void GtkBackend::window_destroyed() {
    std::lock_guard lock(mutex_);
    for (const auto& window : windows_) {
        if (window->alive()) return;
    }
    // The last window is gone: the application ends as on a quit.
    post_to_main([self = shared_from_this()] { self->quit(); });
}

// An idle callback that runs once, on the first loop iteration. A window that fails to build is
// logged, and the remaining windows are still created.
gboolean GtkBackend::on_ready(gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    for (const auto& definition : backend->config_.windows) {
        if (auto created = backend->create_window(definition); !created) {
            logging::error(kLogTarget, "shell: window creation failed",
                           logging::field("label", definition.label),
                           logging::field("error", created.error()));
        }
    }
    if (backend->setup_.on_setup) {
        // The setup hook is moved out so it runs at most once. Ready is raised after both the
        // windows and the setup are done.
        auto setup = std::move(backend->setup_.on_setup);
        setup(backend->handle());
    }
    if (backend->on_event_) backend->on_event_(backend->handle(), RunEvent::Ready);
    return G_SOURCE_REMOVE;
}

gboolean GtkBackend::on_signal(gpointer self) {
    static_cast<GtkBackend*>(self)->quit();
    // The source stays installed so that later signals are delivered as well; `quit` ignores them
    // once the loop has stopped.
    return G_SOURCE_CONTINUE;
}

// This order matters. The signal sources and the open call gate come before `gtk_main`, which
// blocks until `gtk_main_quit`. After it returns, the gate is closed, the signal sources are
// removed and Exit is raised. The result is always 0.
int GtkBackend::run(RunEventHandler on_event) {
    on_event_ = std::move(on_event);
    const guint term = g_unix_signal_add(SIGTERM, &GtkBackend::on_signal, this);
    const guint interrupt = g_unix_signal_add(SIGINT, &GtkBackend::on_signal, this);
    set_loop_running(true);
    g_idle_add(&GtkBackend::on_ready, this);
    gtk_main();
    set_loop_running(false);
    g_source_remove(term);
    g_source_remove(interrupt);
    if (on_event_) on_event_(handle(), RunEvent::Exit);
    return 0;
}

}  // namespace shell::gtk
