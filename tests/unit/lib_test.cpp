/*
 * Runs the application's setup and run-event handling against a headless shell fixture and checks
 * what they log and what they leave on windows and shortcuts. Each test builds a fresh
 * HeadlessFixture, then may remove windows or make a window operation or the shortcut facility
 * fail. It opens a LogCapture with a target filter and calls app::setup_app or app::on_run_event
 * before reading the captured lines. The filters silence the pipeline's background targets, so
 * line counts depend only on the step under test. Exit tests pass an ExitWork holding an
 * end-of-meeting task and a time limit, and check how long it ran or how often it started.
 */
#include "lib.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "rt/notify.hpp"
#include "shell/fixture.hpp"
#include "test_support.hpp"

namespace {

using shell::headless::Op;
using testing_support::HeadlessFixture;
using testing_support::LogCapture;

// The setup step's own lines; the pipeline's tasks it starts (the sidecar supervisor, the
// speech-to-text sessions) log on their own schedule, and the hotkey's registration has its own
// test.
constexpr const char* kSetupLines =
    "trace,nevlo_rivivud_lib::sidecar=off,nevlo_rivivud_lib::stt=off,"
    "nevlo_rivivud_lib::pipeline=off,nevlo_rivivud_lib::service=off,"
    "nevlo_rivivud_lib::trigger::hotkey=off";
// Silences the same targets as kSetupLines but starts at info, so the per-window debug capture
// notice drops out and a failure's line is the only one counted.
constexpr const char* kSetupWarnings =
    "info,nevlo_rivivud_lib::sidecar=off,nevlo_rivivud_lib::stt=off,"
    "nevlo_rivivud_lib::pipeline=off,nevlo_rivivud_lib::service=off,"
    "nevlo_rivivud_lib::trigger::hotkey=off";
// The pipeline's own lines off, the hotkey's kept.
constexpr const char* kHotkeyLines =
    "info,nevlo_rivivud_lib::sidecar=off,nevlo_rivivud_lib::stt=off,"
    "nevlo_rivivud_lib::pipeline=off,nevlo_rivivud_lib::service=off";

// A removed window must be skipped quietly, while the windows still present get their capture
// notice, all-workspaces visibility or hide-on-close handling.
TEST(Setup, PreparesTheWindowsThatExist) {
    struct Case {
        const char* label;
        std::vector<std::string> missing;
        std::size_t capture_lines;  // one per window present
    };
    const Case cases[] = {
        {"both windows", {}, 2},
        {"no settings window", {"settings"}, 1},
        {"no overlay", {"rivivud"}, 1},
        {"no windows", {"rivivud", "settings"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HeadlessFixture fixture;
        // Windows are removed before setup runs, so setup finds them absent rather than losing
        // them later.
        for (const auto& label : c.missing) fixture.shell->remove_window(label);
        LogCapture logs(kSetupLines);
        app::setup_app(fixture.app(), fixture.state);

        // A missing window is skipped without a message: the only lines are one per window.
        const auto lines = logs.lines();
        EXPECT_EQ(lines.size(), c.capture_lines);
        for (const auto& line : lines) {
            EXPECT_EQ(line.message, "macos: capture exclusion is not available on X11");
            EXPECT_EQ(line.level, logging::Level::Debug);
        }
        if (auto rivivud = fixture.shell->headless_window("rivivud")) {
            EXPECT_TRUE(rivivud->on_all_workspaces());
        }
        if (auto settings = fixture.shell->headless_window("settings")) {
            // Showing before the close request makes the hide observable: the window goes from
            // visible to not visible without being closed.
            ASSERT_TRUE(settings->show());
            EXPECT_FALSE(settings->request_close());  // closing hides instead
            EXPECT_FALSE(settings->closed());
            EXPECT_FALSE(settings->visible());
            ASSERT_TRUE(settings->show());
            EXPECT_TRUE(settings->visible());  // the same window shows again
        }
    }
}

// Each case makes one operation on one window fail with the text "not realized" and checks that
// setup logs exactly one line, at the expected level, and still returns.
TEST(Setup, LogsWindowFailuresAndGoesOn) {
    struct Case {
        const char* label;
        std::string window;
        Op op;
        std::uintptr_t native;
        std::string message;
        logging::Level level;
        std::string error_field;
    };
    const Case cases[] = {
        {"no native window", "rivivud", Op::NativeHandle, 1, "macos: ns_window() failed",
         logging::Level::Error, "not realized"},
        {"null native window", "settings", Op::Show, 0, "macos: ns_window() returned null",
         logging::Level::Error, "<absent>"},
        {"workspaces refused", "rivivud", Op::SetVisibleOnAllWorkspaces, 1,
         "setup: set_visible_on_all_workspaces failed", logging::Level::Warn, "not realized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HeadlessFixture fixture;
        auto window = fixture.shell->headless_window(c.window);
        window->fail(c.op, "not realized");
        // A non-zero handle gets past the null check; zero leads to the "returned null" error,
        // whose line has no error field because the handle lookup itself did not fail.
        window->set_native_handle(c.native);
        LogCapture logs(kSetupWarnings);
        app::setup_app(fixture.app(), fixture.state);
        const auto lines = logs.with_message(c.message);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.level);
        EXPECT_EQ(lines[0].field("error"), c.error_field);
        // One line in the whole info-level capture also shows that the failing Show in the null
        // case adds no line of its own during setup.
        EXPECT_EQ(logs.lines().size(), 1u);
    }
}

// A malformed accelerator is refused before the facility is asked, so its warning carries the
// parse error; a refusal by the facility passes its error text through unchanged.
TEST(Setup, RegistersTheConfiguredHotkeyOrWarns) {
    struct Case {
        const char* hotkey;
        const char* refused;  // the facility's error, when it refuses
        const char* warning;  // the WARN line's error field; nullptr: registered
    };
    const Case cases[] = {
        {"CmdOrCtrl+Shift+Space", nullptr, nullptr},
        {"Ctrl+Shift", nullptr, "invalid hotkey 'Ctrl+Shift': no key after the modifiers"},
        {"Alt+F4", "grab refused", "grab refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hotkey);
        auto config = config::config_defaults();
        config.hotkey = c.hotkey;
        HeadlessFixture fixture(config);
        auto& shortcuts = fixture.shell->headless_shortcuts();
        // The refusal is injected before setup, so the registration attempt made inside setup
        // meets it.
        if (c.refused) shortcuts.fail_register(c.refused);
        // The hotkey target stays on here, so the "hotkey: registered" line with its accelerator
        // field can be read back.
        LogCapture logs(kHotkeyLines);
        app::setup_app(fixture.app(), fixture.state);
        const auto warnings = logs.with_message("setup: hotkey register failed");
        if (c.warning == nullptr) {
            EXPECT_TRUE(warnings.empty());
            EXPECT_EQ(shortcuts.registered().size(), 1u);
            const auto registered = logs.with_message("hotkey: registered");
            ASSERT_EQ(registered.size(), 1u);
            EXPECT_EQ(registered[0].field("accelerator"), c.hotkey);
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].level, logging::Level::Warn);
            EXPECT_EQ(warnings[0].field("error"), c.warning);
            EXPECT_TRUE(shortcuts.registered().empty());
        }
    }
}

// Setup's close handling must leave the settings window open and visible when hiding fails, and
// must log nothing about it, not even at trace.
TEST(Setup, SettingsStaysOpenWhenHidingFails) {
    HeadlessFixture fixture;
    app::setup_app(fixture.app(), fixture.state);
    auto settings = fixture.shell->headless_window("settings");
    ASSERT_TRUE(settings->show());
    settings->fail(Op::Hide, "gone");
    // The capture starts after setup, so only lines from the close request are counted.
    LogCapture logs(kSetupLines);
    EXPECT_FALSE(settings->request_close());
    EXPECT_TRUE(settings->visible());
    EXPECT_TRUE(logs.lines().empty());
}

constexpr std::string_view kExitTimedOut =
    "exit: ending the meeting timed out; the server will retire it";

// With no meeting running, the real end-of-meeting step must finish well inside the limit and log
// no timeout.
TEST(ExitWork, ReturnsAtOnceWithNoMeeting) {
    HeadlessFixture fixture;
    LogCapture logs;
    const auto started = std::chrono::steady_clock::now();
    app::on_run_event(fixture.app(), shell::RunEvent::Exit, fixture.state,
                      app::ExitWork{app::end_running_meeting()});
    // Real limit: a wait would take the full 3 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_TRUE(logs.with_message(kExitTimedOut).empty());
}

// An end of meeting whose service never answers.
app::EndMeeting hanging(std::shared_ptr<std::atomic<int>> started) {
    // Counts its start, then waits on meeting-change notifications forever, so only the ExitWork
    // time limit can end the exit step.
    return [started](shell::AppHandle, state::AppState state) -> rt::Task<void> {
        ++*started;
        for (;;) {
            // A fresh notified() each pass means any wake-up just starts another wait and the task
            // never completes.
            auto notified = state.meeting.changed->notified();
            co_await notified.wait();
        }
    };
}

TEST(ExitWork, GivesUpAtTheLimitWithTheWarning) {
    HeadlessFixture fixture;
    LogCapture logs;
    auto started = std::make_shared<std::atomic<int>>(0);
    // A 30 ms limit keeps the test short while still forcing the timeout path.
    const app::ExitWork work{hanging(started), std::chrono::milliseconds(30)};
    app::on_run_event(fixture.app(), shell::RunEvent::Exit, fixture.state, work);
    // on_run_event has returned by here, so the hanging task was started exactly once and then
    // abandoned at the limit.
    EXPECT_EQ(*started, 1);
    const auto lines = logs.with_message(kExitTimedOut);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::Level::Warn);
    EXPECT_EQ(lines[0].target, "nevlo_rivivud_lib");
    // The timeout warning carries no fields, only its fixed message, and is logged under the
    // library's top-level target.
    EXPECT_TRUE(lines[0].fields.empty());
}

// Ready and ExitRequested must not start the end-of-meeting work; a started count of zero shows
// only Exit does.
TEST(ExitWork, OnlyTheExitEventActs) {
    HeadlessFixture fixture;
    auto started = std::make_shared<std::atomic<int>>(0);
    const app::ExitWork work{hanging(started), std::chrono::milliseconds(30)};
    for (const auto event : {shell::RunEvent::Ready, shell::RunEvent::ExitRequested}) {
        app::on_run_event(fixture.app(), event, fixture.state, work);
    }
    EXPECT_EQ(*started, 0);
}

// current_hotkey reads the configured accelerator text from the shared state without changing it.
TEST(Setup, CurrentHotkeyCopiesTheConfiguredText) {
    auto config = config::config_defaults();
    config.hotkey = "Ctrl+Alt+K";
    HeadlessFixture fixture(config);
    EXPECT_EQ(app::current_hotkey(fixture.state), "Ctrl+Alt+K");
}

}  // namespace
