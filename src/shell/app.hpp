// The application shell as the rest of the program sees it: a cheap, copyable handle on the
// running application. Two implementations: the GTK/WebKitGTK shell and the in-memory
// headless shell used by tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/runtime.hpp"
#include "shell/config.hpp"
#include "shell/process.hpp"
#include "shell/shortcuts.hpp"
#include "util/expected.hpp"

namespace shell {

template <class T>
using ShellResult = util::Expected<T, std::string>;

struct PhysicalPosition {
    int x = 0;
    int y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    unsigned width = 0;
    unsigned height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct Monitor {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
};

// One window; every operation may be called from any thread.
class Window {
  public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual ShellResult<void> show() = 0;
    virtual ShellResult<void> hide() = 0;
    virtual ShellResult<void> set_focus() = 0;
    virtual ShellResult<bool> is_visible() = 0;
    virtual ShellResult<void> set_ignore_cursor_events(bool ignore) = 0;
    virtual ShellResult<void> set_visible_on_all_workspaces(bool visible) = 0;
    virtual ShellResult<PhysicalPosition> outer_position() = 0;
    virtual ShellResult<PhysicalSize> outer_size() = 0;
    virtual ShellResult<void> set_position(PhysicalPosition position) = 0;
    virtual ShellResult<std::optional<Monitor>> current_monitor() = 0;
    // The handler runs on the main thread; returning true keeps the window open.
    virtual void on_close_requested(std::function<bool()> handler) = 0;
    // The platform's handle of the native window (an X11 window id); 0 when it has none yet.
    virtual ShellResult<std::uintptr_t> native_handle() = 0;
};

class Backend;
class WeakAppHandle;

class AppHandle {
  public:
    explicit AppHandle(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

    // Sends `event` with `payload` to every window; thread-safe. Sending never fails visibly:
    // a window whose page is gone simply misses the event.
    void emit(std::string_view event, const nlohmann::json& payload) const;
    // For payloads written from a record, whose members keep their declared order.
    void emit(std::string_view event, const nlohmann::ordered_json& payload) const;
    std::shared_ptr<Window> window(std::string_view label) const;
    ShellResult<std::vector<Monitor>> available_monitors() const;
    // Creates a window from its definition (its label must be new).
    ShellResult<std::shared_ptr<Window>> create_window(const WindowConfig& definition) const;
    const AppConfig& config() const;
    ChildSpawner& children() const;
    GlobalShortcuts& shortcuts() const;
    rt::Handle runtime() const;
    // Leaves the event loop, runs the exit work, then starts the same executable again.
    void request_relaunch() const;

    Backend& backend() const { return *backend_; }

  private:
    friend class WeakAppHandle;

    std::shared_ptr<Backend> backend_;
};

// A handle that does not keep the application alive: for callbacks that the shell itself owns
// (a shortcut handler), which would otherwise hold their owner in a cycle.
class WeakAppHandle {
  public:
    explicit WeakAppHandle(const AppHandle& app) : backend_(app.backend_) {}
    // The application while it still exists.
    std::optional<AppHandle> lock() const {
        auto backend = backend_.lock();
        if (!backend) return std::nullopt;
        return AppHandle(std::move(backend));
    }

  private:
    std::weak_ptr<Backend> backend_;
};

}  // namespace shell
