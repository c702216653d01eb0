// The shell in memory, for tests: windows and monitors whose operations a test can make fail,
// every emitted event recorded, and requests delivered as a page would deliver them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "shell/backend.hpp"

namespace shell::headless {

enum class Op {
    Show,
    Hide,
    SetFocus,
    IsVisible,
    SetIgnoreCursorEvents,
    SetVisibleOnAllWorkspaces,
    OuterPosition,
    OuterSize,
    SetPosition,
    CurrentMonitor,
    NativeHandle,
};

class HeadlessWindow final : public Window {
  public:
    explicit HeadlessWindow(WindowConfig definition);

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

    // Test controls.
    void fail(Op op, std::string error);
    void succeed(Op op);
    // Asks to close the window as its close button would; true when it closed.
    bool request_close();
    bool visible() const;
    bool focused() const;
    bool ignores_cursor() const;
    bool on_all_workspaces() const;
    bool closed() const;
    void set_native_handle(std::uintptr_t handle);
    void set_monitor(std::optional<Monitor> monitor);
    void set_outer_size(PhysicalSize size);
    const WindowConfig& definition() const { return definition_; }

  private:
    std::optional<std::string> failure(Op op) const;

    // Fails with the error set for `op`, else runs `f` on the state under the lock.
    template <class T, class F>
    ShellResult<T> act(Op op, F f) {
        std::lock_guard lock(mutex_);
        if (auto failed = failure(op)) return util::unexpected(std::move(*failed));
        if constexpr (std::is_void_v<T>) {
            f();
            return {};
        } else {
            return f();
        }
    }

    const WindowConfig definition_;
    mutable std::mutex mutex_;
    std::map<Op, std::string> failures_;
    bool visible_;
    bool focused_ = false;
    bool ignore_cursor_ = false;
    bool all_workspaces_ = false;
    bool closed_ = false;
    PhysicalPosition position_;
    PhysicalSize size_;
    std::optional<Monitor> monitor_;
    std::uintptr_t native_ = 1;
    std::function<bool()> close_handler_;
};

// Global shortcuts in memory: registrations are recorded, and a test presses and releases them.
class HeadlessShortcuts final : public GlobalShortcuts {
  public:
    util::Expected<void, std::string> unregister_all() override;
    util::Expected<void, std::string> register_shortcut(const Accelerator& accelerator,
                                                        ShortcutHandler handler) override;

    // Test controls. `press` and `release` call the handler of `accelerator` on the calling
    // thread; false when nothing is registered for it.
    bool press(const Accelerator& accelerator);
    bool release(const Accelerator& accelerator);
    // The next calls fail with `error` (nothing: they succeed again).
    void fail_register(std::optional<std::string> error);
    void fail_unregister_all(std::optional<std::string> error);
    std::vector<Accelerator> registered() const;

  private:
    bool deliver(const Accelerator& accelerator, ShortcutState state);

    mutable std::mutex mutex_;
    std::vector<std::pair<Accelerator, ShortcutHandler>> registered_;
    std::optional<std::string> register_failure_;
    std::optional<std::string> unregister_failure_;
};

struct EmittedEvent {
    std::string event;
    std::string payload;                       // JSON text
    std::chrono::steady_clock::time_point at;  // when `emit` was called
};

struct Answer {
    std::uint64_t request;  // as returned by `invoke`
    InvokeOutcome outcome;
};

class HeadlessApp final : public Backend, public std::enable_shared_from_this<HeadlessApp> {
  public:
    // Without a spawner, every child-process start fails.
    static std::shared_ptr<HeadlessApp> create(AppConfig config, rt::Handle runtime,
                                               std::shared_ptr<ChildSpawner> spawner = nullptr);

    struct Private {};  // constructs only through `create`
    HeadlessApp(Private, AppConfig config, rt::Handle runtime,
                std::shared_ptr<ChildSpawner> spawner);

    void emit(std::string_view event, std::string payload) override;
    std::shared_ptr<Window> window(std::string_view label) override;
    ShellResult<std::vector<Monitor>> available_monitors() override;
    ShellResult<std::shared_ptr<Window>> create_window(const WindowConfig& definition) override;
    const AppConfig& config() const override { return config_; }
    ChildSpawner& children() override { return *spawner_; }
    GlobalShortcuts& shortcuts() override { return shortcuts_; }
    rt::Handle runtime() const override { return runtime_; }
    void request_relaunch() override;

    AppHandle handle() { return AppHandle(shared_from_this()); }
    HeadlessShortcuts& headless_shortcuts() { return shortcuts_; }

    // Test controls.
    // Creates every window of the configuration, as the real shell does when its loop is ready.
    void create_configured_windows();
    std::shared_ptr<HeadlessWindow> headless_window(std::string_view label);
    void remove_window(std::string_view label);
    void set_monitors(std::vector<Monitor> monitors);
    void fail_monitors(std::string error);
    // Later window creations fail with `error` (nothing: they succeed again).
    void fail_create_window(std::optional<std::string> error);
    std::vector<EmittedEvent> events() const;
    // Waits until `done` holds for the events recorded so far (or `limit` passed) and yields
    // them.
    std::vector<EmittedEvent> wait_for_events(
        const std::function<bool(const std::vector<EmittedEvent>&)>& done,
        std::chrono::milliseconds limit = std::chrono::seconds(10));
    int relaunch_requests() const;

    // Delivers a request from the window `label` as its page would; its answer is recorded.
    std::uint64_t invoke(std::string label, std::string command,
                         nlohmann::json args = nlohmann::json::object());
    // Waits until at least `count` answers were recorded (or `limit` passed) and yields all.
    std::vector<Answer> wait_for_answers(
        std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::vector<Answer> answers() const;
    // Waits until `count` events named `event` were sent (or `limit` passed); yields those.
    std::vector<EmittedEvent> wait_for_events(
        std::string_view event, std::size_t count,
        std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits until `count` relaunches were asked for (or `limit` passed); yields the number.
    int wait_for_relaunches(int count, std::chrono::milliseconds limit = std::chrono::seconds(10));

  private:
    const AppConfig config_;
    const rt::Handle runtime_;
    std::shared_ptr<ChildSpawner> spawner_;
    HeadlessShortcuts shortcuts_;

    mutable std::mutex mutex_;
    std::condition_variable answered_;
    std::condition_variable emitted_;
    std::vector<std::shared_ptr<HeadlessWindow>> windows_;
    std::vector<Monitor> monitors_;
    std::optional<std::string> monitors_failure_;
    std::optional<std::string> create_failure_;
    std::vector<EmittedEvent> events_;
    std::vector<Answer> answers_;
    std::uint64_t next_request_ = 1;
    int relaunches_ = 0;
};

}  // namespace shell::headless
