/*
 * In-memory versions of the shell's window, global-shortcut and application interfaces, which
 * tests drive directly. Each HeadlessWindow operation goes through `act`. Under the window's
 * mutex, `act` either returns the error a test injected with `fail` for that Op or changes plain
 * fields. HeadlessApp keeps windows, monitors, recorded events, answers and relaunch counts under
 * one mutex. `emit`, `request_relaunch` and invoke replies notify the condition variables that the
 * `wait_for_*` methods sleep on, each with a time limit. HeadlessShortcuts records registrations
 * and calls a handler when a test presses or releases its accelerator.
 */
#include "shell/headless/headless.hpp"

#include <algorithm>

namespace shell::headless {
namespace {

// This is the spawner used when `create` is given none, so every start fails with an error naming
// the requested process.
class NoChildren final : public ChildSpawner {
  public:
    util::Expected<SpawnedChild, std::string> spawn(const std::string& name) override {
        return util::unexpected("cannot start " + name + ": no child processes in this shell");
    }
};

}  // namespace

// While `fail_unregister_all` has set an error, the call fails and leaves every registration in
// place; otherwise all registrations are dropped.
util::Expected<void, std::string> HeadlessShortcuts::unregister_all() {
    std::lock_guard lock(mutex_);
    if (unregister_failure_) return util::unexpected(*unregister_failure_);
    registered_.clear();
    return {};
}

util::Expected<void, std::string> HeadlessShortcuts::register_shortcut(
    const Accelerator& accelerator, ShortcutHandler handler) {
    std::lock_guard lock(mutex_);
    // The injected failure is checked before the duplicate check, so it wins even for an
    // accelerator that is not yet registered.
    if (register_failure_) return util::unexpected(*register_failure_);
    // Accelerators are compared with `==`, and the error shows the duplicate in its GTK
    // accelerator text, so at most one entry per accelerator can exist.
    for (const auto& entry : registered_) {
        if (entry.first == accelerator) {
            return util::unexpected("the shortcut " + gtk_accelerator_text(accelerator) +
                                    " is already registered");
        }
    }
    registered_.emplace_back(accelerator, std::move(handler));
    return {};
}

// The handler is copied out under the lock and called after the lock is released, so a handler may
// register shortcuts or press others without deadlocking on `mutex_`.
bool HeadlessShortcuts::deliver(const Accelerator& accelerator, ShortcutState state) {
    ShortcutHandler handler;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : registered_) {
            if (entry.first == accelerator) handler = entry.second;
        }
    }
    // False when no registration matches, for example after `unregister_all`.
    if (!handler) return false;
    handler(state);
    return true;
}

bool HeadlessShortcuts::press(const Accelerator& accelerator) {
    return deliver(accelerator, ShortcutState::Pressed);
}

bool HeadlessShortcuts::release(const Accelerator& accelerator) {
    return deliver(accelerator, ShortcutState::Released);
}

void HeadlessShortcuts::fail_register(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    register_failure_ = std::move(error);
}

void HeadlessShortcuts::fail_unregister_all(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    unregister_failure_ = std::move(error);
}

std::vector<Accelerator> HeadlessShortcuts::registered() const {
    std::lock_guard lock(mutex_);
    std::vector<Accelerator> out;
    for (const auto& entry : registered_) out.push_back(entry.first);
    return out;
}

// `visible_` and `size_` are read from `definition_`, which is declared before them and so already
// initialised; the position starts default-constructed and the native handle at 1.
HeadlessWindow::HeadlessWindow(WindowConfig definition)
    : definition_(std::move(definition)),
      visible_(definition_.visible),
      size_{definition_.width, definition_.height} {}

// Called only from `act`, which already holds `mutex_`; yields a copy of the injected error, or
// nothing.
std::optional<std::string> HeadlessWindow::failure(Op op) const {
    const auto found = failures_.find(op);
    if (found == failures_.end()) return std::nullopt;
    return found->second;
}

// Each operation passes its own Op, so a test can make exactly that call fail; the state changes
// only when no failure is set for it.
ShellResult<void> HeadlessWindow::show() {
    return act<void>(Op::Show, [this] { visible_ = true; });
}

ShellResult<void> HeadlessWindow::hide() {
    return act<void>(Op::Hide, [this] { visible_ = false; });
}

ShellResult<void> HeadlessWindow::set_focus() {
    return act<void>(Op::SetFocus, [this] { focused_ = true; });
}

ShellResult<bool> HeadlessWindow::is_visible() {
    return act<bool>(Op::IsVisible, [this] { return visible_; });
}

ShellResult<void> HeadlessWindow::set_ignore_cursor_events(bool ignore) {
    return act<void>(Op::SetIgnoreCursorEvents, [this, ignore] { ignore_cursor_ = ignore; });
}

ShellResult<void> HeadlessWindow::set_visible_on_all_workspaces(bool visible) {
    return act<void>(Op::SetVisibleOnAllWorkspaces, [this, visible] { all_workspaces_ = visible; });
}

ShellResult<PhysicalPosition> HeadlessWindow::outer_position() {
    return act<PhysicalPosition>(Op::OuterPosition, [this] { return position_; });
}

ShellResult<PhysicalSize> HeadlessWindow::outer_size() {
    return act<PhysicalSize>(Op::OuterSize, [this] { return size_; });
}

ShellResult<void> HeadlessWindow::set_position(PhysicalPosition position) {
    return act<void>(Op::SetPosition, [this, position] { position_ = position; });
}

ShellResult<std::optional<Monitor>> HeadlessWindow::current_monitor() {
    return act<std::optional<Monitor>>(Op::CurrentMonitor, [this] { return monitor_; });
}

ShellResult<std::uintptr_t> HeadlessWindow::native_handle() {
    return act<std::uintptr_t>(Op::NativeHandle, [this] { return native_; });
}

void HeadlessWindow::on_close_requested(std::function<bool()> handler) {
    std::lock_guard lock(mutex_);
    close_handler_ = std::move(handler);
}

// An injected error stays until `succeed` erases it; calling `fail` again for the same Op replaces
// the text.
void HeadlessWindow::fail(Op op, std::string error) {
    std::lock_guard lock(mutex_);
    failures_[op] = std::move(error);
}

void HeadlessWindow::succeed(Op op) {
    std::lock_guard lock(mutex_);
    failures_.erase(op);
}

// A handler that returns true vetoes the close, and the window keeps its state; with no handler,
// or a false result, the window is marked closed and hidden. The window stays in HeadlessApp's
// list; only `remove_window` takes it out.
bool HeadlessWindow::request_close() {
    std::function<bool()> handler;
    {
        std::lock_guard lock(mutex_);
        handler = close_handler_;
    }
    // The handler may act on this window, so it runs without the window's lock.
    if (handler && handler()) return false;
    // The lock is taken again only after the handler has returned, so the handler's own changes to
    // the window are done before `closed_` is set.
    std::lock_guard lock(mutex_);
    closed_ = true;
    visible_ = false;
    return true;
}

bool HeadlessWindow::visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}

bool HeadlessWindow::focused() const {
    std::lock_guard lock(mutex_);
    return focused_;
}

bool HeadlessWindow::ignores_cursor() const {
    std::lock_guard lock(mutex_);
    return ignore_cursor_;
}

bool HeadlessWindow::on_all_workspaces() const {
    std::lock_guard lock(mutex_);
    return all_workspaces_;
}

bool HeadlessWindow::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void HeadlessWindow::set_native_handle(std::uintptr_t handle) {
    std::lock_guard lock(mutex_);
    native_ = handle;
}

void HeadlessWindow::set_monitor(std::optional<Monitor> monitor) {
    std::lock_guard lock(mutex_);
    monitor_ = std::move(monitor);
}

void HeadlessWindow::set_outer_size(PhysicalSize size) {
    std::lock_guard lock(mutex_);
    size_ = size;
}

// The app must live in a shared_ptr, because `handle` and `invoke` use `shared_from_this` and
// `weak_from_this`; the `Private` tag lets `make_shared` reach the public constructor while other
// code cannot.
std::shared_ptr<HeadlessApp> HeadlessApp::create(AppConfig config, rt::Handle runtime,
                                                 std::shared_ptr<ChildSpawner> spawner) {
    return std::make_shared<HeadlessApp>(Private{}, std::move(config), std::move(runtime),
                                         std::move(spawner));
}

// A null spawner is replaced by NoChildren. The single built-in monitor means `available_monitors`
// is non-empty until `set_monitors` replaces the list.
HeadlessApp::HeadlessApp(Private, AppConfig config, rt::Handle runtime,
                         std::shared_ptr<ChildSpawner> spawner)
    : config_(std::move(config)),
      runtime_(std::move(runtime)),
      spawner_(spawner ? std::move(spawner) : std::make_shared<NoChildren>()),
      monitors_{Monitor{"headless-0", {0, 0}, {1920, 1080}, 1.0}} {}

// The timestamp is taken before locking, so `at` records the call rather than when the lock was
// won; waiters are notified after the lock is released.
void HeadlessApp::emit(std::string_view event, std::string payload) {
    const auto at = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(payload), at});
    }
    emitted_.notify_all();
}

std::shared_ptr<Window> HeadlessApp::window(std::string_view label) {
    return headless_window(label);
}

// The search is linear by label; the result is null when no window matches, including after
// `remove_window`.
std::shared_ptr<HeadlessWindow> HeadlessApp::headless_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(windows_.begin(), windows_.end(),
                                    [&](const auto& w) { return w->label() == label; });
    return found == windows_.end() ? nullptr : *found;
}

ShellResult<std::vector<Monitor>> HeadlessApp::available_monitors() {
    std::lock_guard lock(mutex_);
    if (monitors_failure_) return util::unexpected(*monitors_failure_);
    return monitors_;
}

// The injected failure is checked first, and labels must be unique. The window is stored as a
// HeadlessWindow so `headless_window` can return it with its test controls, and it is returned
// upcast to Window.
ShellResult<std::shared_ptr<Window>> HeadlessApp::create_window(const WindowConfig& definition) {
    std::lock_guard lock(mutex_);
    if (create_failure_) return util::unexpected(*create_failure_);
    for (const auto& existing : windows_) {
        if (existing->label() == definition.label) {
            return util::unexpected("a window with the label `" + definition.label +
                                    "` already exists");
        }
    }
    auto window = std::make_shared<HeadlessWindow>(definition);
    windows_.push_back(window);
    return std::shared_ptr<Window>(window);
}

// Relaunches share the `answered_` condition variable with invoke answers, so a waiter for either
// kind wakes and rechecks its own predicate.
void HeadlessApp::request_relaunch() {
    {
        std::lock_guard lock(mutex_);
        ++relaunches_;
    }
    answered_.notify_all();
}

// Results are discarded, so a definition that fails, by a duplicate label or an injected error,
// simply leaves no window.
void HeadlessApp::create_configured_windows() {
    for (const auto& definition : config_.windows) (void)create_window(definition);
}

// Only the app's reference is dropped; a window a test still holds stays usable.
void HeadlessApp::remove_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    std::erase_if(windows_, [&](const auto& w) { return w->label() == label; });
}

// Setting monitors also clears any `fail_monitors` error.
void HeadlessApp::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
    monitors_failure_.reset();
}

void HeadlessApp::fail_create_window(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    create_failure_ = std::move(error);
}

void HeadlessApp::fail_monitors(std::string error) {
    std::lock_guard lock(mutex_);
    monitors_failure_ = std::move(error);
}

std::vector<EmittedEvent> HeadlessApp::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

// This returns on success or on timeout alike, with every event so far, so the caller must check
// the result. `done` runs with `mutex_` held and must not call methods of this app that lock it.
std::vector<EmittedEvent> HeadlessApp::wait_for_events(
    const std::function<bool(const std::vector<EmittedEvent>&)>& done,
    std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    emitted_.wait_for(lock, limit, [&] { return done(events_); });
    return events_;
}

int HeadlessApp::relaunch_requests() const {
    std::lock_guard lock(mutex_);
    return relaunches_;
}

// Ids start at 1 and increase by one per call, so the returned id matches `Answer::request` in the
// recorded outcome.
std::uint64_t HeadlessApp::invoke(std::string label, std::string command, nlohmann::json args) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = next_request_++;
    }
    // The reply holds only a weak pointer, so an answer arriving after the app is destroyed is
    // dropped instead of touching freed state.
    std::weak_ptr<HeadlessApp> self = weak_from_this();
    InvokeReply reply([self, id](InvokeOutcome outcome) {
        auto app = self.lock();
        if (!app) return;
        {
            std::lock_guard lock(app->mutex_);
            app->answers_.push_back({id, std::move(outcome)});
        }
        app->answered_.notify_all();
    });
    // `deliver` is called without `mutex_` held, so a reply answered synchronously inside it can
    // take the lock.
    deliver(InvokeRequest{handle(), std::move(command), std::move(args), std::move(label),
                          std::move(reply)});
    return id;
}

// Answers are kept in arrival order, not request order; on timeout, fewer than `count` may be
// returned.
std::vector<Answer> HeadlessApp::wait_for_answers(std::size_t count,
                                                  std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    answered_.wait_for(lock, limit, [&] { return answers_.size() >= count; });
    return answers_;
}

// `matching` is only called from the wait predicate, where `mutex_` is held; the result holds only
// events named `event`, possibly fewer than `count` after a timeout.
std::vector<EmittedEvent> HeadlessApp::wait_for_events(std::string_view event, std::size_t count,
                                                       std::chrono::milliseconds limit) {
    auto matching = [&] {
        return static_cast<std::size_t>(std::count_if(
            events_.begin(), events_.end(), [&](const auto& e) { return e.event == event; }));
    };
    std::unique_lock lock(mutex_);
    emitted_.wait_for(lock, limit, [&] { return matching() >= count; });
    std::vector<EmittedEvent> out;
    for (const auto& e : events_) {
        if (e.event == event) out.push_back(e);
    }
    return out;
}

// On timeout, the returned number may be below `count`.
int HeadlessApp::wait_for_relaunches(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    answered_.wait_for(lock, limit, [&] { return relaunches_ >= count; });
    return relaunches_;
}

std::vector<Answer> HeadlessApp::answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
}

}  // namespace shell::headless
