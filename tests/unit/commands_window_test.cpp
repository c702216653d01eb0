/*
 * Drives the window and permission commands through a headless shell fixture, checking each
 * command's answer, the events and log lines it leaves, and the window state afterwards. Each test
 * builds its own HeadlessFixture, sets up the fake shell (monitors, windows, failing operations,
 * PATH), invokes one command by name with invoke_one, and compares the shown answer against ok or
 * failed text. Pure helpers such as clamp_opacity, narrow_to_float and next_display_position are
 * checked directly through case tables. The control-centre tests put a shell script on PATH and
 * wait on files it writes, so they rely on a POSIX shell and /proc.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "app_config.hpp"
#include "commands.hpp"
#include "dispatch.hpp"
#include "shell/fixture.hpp"
#include "test_support.hpp"

namespace {

using testing_support::HeadlessFixture;
using testing_support::invoke_one;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::route_commands;
using testing_support::shown;
using Json = nlohmann::json;
using shell::headless::Op;

// Builds the shown text of a successful answer carrying the given JSON.
std::string ok(std::string json) {
    return "ok " + json;
}
// Builds the shown text of a failed answer carrying the error message.
std::string failed(std::string text) {
    return "error " + text;
}

// Every monitor gets the same name and scale 1.0, so cases differ only in origin and size.
shell::Monitor monitor(int x, int y, unsigned width, unsigned height) {
    return {"m", {x, y}, {width, height}, 1.0};
}

// Opacity is clamped to [0.15, 1.0] as a float and announced as that float widened to double, so
// 0.05 and -3 both show as 0.15000000596046448 and 0.72 shows as 0.7200000286102295. A value past
// the float range becomes infinity first and is then clamped to 1.0.
TEST(WindowCommands, OpacityPreviewAnnouncesTheClampedFloat) {
    struct Case {
        Json opacity;
        std::string payload;
    };
    const std::vector<Case> cases = {
        {0.05, R"({"opacity":0.15000000596046448})"},
        {1.7, R"({"opacity":1.0})"},
        {0.5, R"({"opacity":0.5})"},
        {-3, R"({"opacity":0.15000000596046448})"},
        {0.72, R"({"opacity":0.7200000286102295})"},
        {1e39, R"({"opacity":1.0})"},  // beyond the float range: infinity, clamped
        {-1e300, R"({"opacity":0.15000000596046448})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opacity.dump());
        // A fresh fixture per case keeps the event list to this case's single event.
        HeadlessFixture fixture;
        EXPECT_EQ(shown(invoke_one(fixture, "preview_rivivud_opacity", {{"opacity", c.opacity}})),
                  ok("null"));
        const auto events = fixture.shell->events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, "rivivud:opacity");
        EXPECT_EQ(events[0].payload, c.payload);
        EXPECT_EQ(fixture.state.config->get().rivivud_opacity, 0.72f);  // nothing saved
    }
    // NaN cannot be ordered against either bound; clamp_opacity maps it to 0.72, the same value a
    // fresh config holds.
    EXPECT_EQ(commands::clamp_opacity(std::numeric_limits<float>::quiet_NaN()), 0.72f);
}

// The largest float lies 2^104 below 2^128, so the midpoint between them is kMax + 2^103. Adding
// 2^102 stays under that midpoint and rounds down to kMax. The exact midpoint ties to even, and
// because kMax's mantissa is all ones the even neighbour is the overflow, infinity. 1e-50 is far
// below the smallest subnormal and becomes zero.
TEST(WindowCommands, NarrowingFollowsTheNearestFloat) {
    constexpr double kMax = std::numeric_limits<float>::max();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        double in;
        float out;
    };
    const std::vector<Case> cases = {
        {0.1, 0.1f},
        {kMax, std::numeric_limits<float>::max()},
        {kMax + 0x1p102, std::numeric_limits<float>::max()},  // rounds down to the largest
        {kMax + 0x1p103, kInf},                               // the tie goes to the overflow
        {1e39, kInf},
        {-1e39, -kInf},
        {1e-50, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(commands::narrow_to_float(c.in), c.out);
    }
}

// Expected positions centre the 560x620 overlay on the target monitor. On A (1920x1080) that is
// ((1920-560)/2, (1080-620)/2) = (680, 230). On B, at x 1920 and sized 2560x1440, it is
// (1920+1000, 410) = (2920, 410). The target is the monitor after the one holding the window,
// wrapping from the last back to the first, and a window on no monitor goes to the second.
TEST(WindowCommands, NextDisplayPosition) {
    const std::vector<shell::Monitor> two = {monitor(0, 0, 1920, 1080),
                                             monitor(1920, 0, 2560, 1440)};
    const std::vector<shell::Monitor> three = {
        monitor(0, 0, 1920, 1080), monitor(1920, 0, 1920, 1080), monitor(3840, 0, 1920, 1080)};
    const std::vector<shell::Monitor> narrow = {monitor(0, 0, 1920, 1080),
                                                monitor(1920, 0, 400, 300)};
    // An origin near INT_MAX combined with the widest unsigned width, so the centring sums exceed
    // 32 bits.
    const std::vector<shell::Monitor> far = {monitor(0, 0, 100, 100),
                                             monitor(std::numeric_limits<int>::max() - 10, 0,
                                                     std::numeric_limits<unsigned>::max(), 100)};
    const shell::PhysicalSize overlay{560, 620};
    struct Case {
        const char* label;
        const std::vector<shell::Monitor>* monitors;
        shell::PhysicalPosition from;
        shell::PhysicalSize size;
        shell::PhysicalPosition to;
    };
    // The narrow monitor is smaller than the overlay, so the result is that monitor's own origin,
    // (1920, 0). In the saturating case the width difference is zero, so x stays at INT_MAX - 10,
    // and y = (100 - 10) / 2 = 45.
    const std::vector<Case> cases = {
        {"centre on A to B", &two, {680, 230}, overlay, {2920, 410}},
        {"centre on B back to A", &two, {2920, 410}, overlay, {680, 230}},
        {"corner on 2nd of 3 goes to 3rd", &three, {3800, 1000}, overlay, {4520, 230}},
        {"corner on 2nd of 2 goes to 1st", &two, {4400, 1000}, overlay, {680, 230}},
        {"on no monitor goes to 2nd", &two, {-5000, -5000}, overlay, {2920, 410}},
        {"narrow target: left and top edges", &narrow, {0, 0}, overlay, {1920, 0}},
        {"sums near the 32-bit limit saturate",
         &far,
         {std::numeric_limits<int>::max(), 0},
         {std::numeric_limits<unsigned>::max(), 10},
         {std::numeric_limits<int>::max() - 10, 45}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(commands::next_display_position(*c.monitors, c.from, c.size), c.to);
    }
}

// Every failing case leaves the window at its start, (680, 230). The one-display rows still answer
// the error, which shows the command lists monitors and reads position and size before it decides
// there is nothing to do. Successful runs log one line with the display count and, for two
// displays, the new x.
TEST(WindowCommands, MoveToNextDisplay) {
    struct Case {
        const char* label;
        std::vector<shell::Monitor> monitors;
        std::optional<Op> failing;
        bool fail_monitors = false;
        std::string answer;
        shell::PhysicalPosition at;
        std::string log;
    };
    const std::vector<shell::Monitor> two = {monitor(0, 0, 1920, 1080),
                                             monitor(1920, 0, 2560, 1440)};
    const std::vector<shell::Monitor> one = {monitor(0, 0, 1920, 1080)};
    const std::vector<Case> cases = {
        {"moves", two, {}, false, ok("null"), {2920, 410}, "rivivud moved to next display"},
        {"one display", one, {}, false, ok("null"), {680, 230}, "only one display; nothing to do"},
        {"monitors fail", two, {}, true, failed("no monitors"), {680, 230}, ""},
        {"monitors fail, one display", one, {}, true, failed("no monitors"), {680, 230}, ""},
        {"position fails", two, Op::OuterPosition, false, failed("op failed"), {680, 230}, ""},
        {"position fails, one display",
         one,
         Op::OuterPosition,
         false,
         failed("op failed"),
         {680, 230},
         ""},
        {"size fails", two, Op::OuterSize, false, failed("op failed"), {680, 230}, ""},
        {"size fails, one display", one, Op::OuterSize, false, failed("op failed"), {680, 230}, ""},
        {"move fails", two, Op::SetPosition, false, failed("op failed"), {680, 230}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HeadlessFixture fixture;
        LogCapture log;
        fixture.shell->set_monitors(c.monitors);
        // Makes listing the monitors fail with the given text.
        if (c.fail_monitors) fixture.shell->fail_monitors("no monitors");
        auto window = fixture.shell->headless_window("rivivud");
        // Starts centred on the first monitor, so a move to B lands at (2920, 410).
        ASSERT_TRUE(window->set_position({680, 230}));
        window->set_outer_size({560, 620});
        // Arms one failing window operation for this case.
        if (c.failing) window->fail(*c.failing, "op failed");
        EXPECT_EQ(shown(invoke_one(fixture, "move_to_next_display")), c.answer);
        // Clears an armed OuterPosition failure so the final position can be read back.
        window->succeed(Op::OuterPosition);
        EXPECT_EQ(*window->outer_position(), c.at);
        if (!c.log.empty()) {
            const auto lines = log.with_message(c.log);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].field("displays"), std::to_string(c.monitors.size()));
            if (c.monitors.size() > 1) {
                EXPECT_EQ(lines[0].field("x"), "2920");
            }
        }
    }
    // With the window removed, the command answers an error instead of doing nothing.
    HeadlessFixture fixture;
    fixture.shell->remove_window("rivivud");
    EXPECT_EQ(shown(invoke_one(fixture, "move_to_next_display")), failed("rivivud window missing"));
}

// The flag sets the window's cursor-ignoring state in both directions. A refused change answers
// the shell's error text, while a missing window answers ok and changes nothing.
TEST(WindowCommands, ClickThrough) {
    HeadlessFixture fixture;
    auto window = fixture.shell->headless_window("rivivud");
    EXPECT_EQ(shown(invoke_one(fixture, "set_click_through", {{"enabled", true}})), ok("null"));
    EXPECT_TRUE(window->ignores_cursor());
    EXPECT_EQ(shown(invoke_one(fixture, "set_click_through", {{"enabled", false}})), ok("null"));
    EXPECT_FALSE(window->ignores_cursor());
    window->fail(Op::SetIgnoreCursorEvents, "input shape refused");
    EXPECT_EQ(shown(invoke_one(fixture, "set_click_through", {{"enabled", true}})),
              failed("input shape refused"));
    fixture.shell->remove_window("rivivud");
    EXPECT_EQ(shown(invoke_one(fixture, "set_click_through", {{"enabled", true}})), ok("null"));
}

// The command asks the shell to relaunch and never answers the caller. The test polls every 1 ms,
// for up to 10 s, until the relaunch request appears.
TEST(WindowCommands, RestartRelaunchesWithoutAnswering) {
    LogCapture log;
    HeadlessFixture fixture;
    route_commands(fixture);
    fixture.shell->invoke("rivivud", "restart_app");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fixture.shell->relaunch_requests() == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fixture.runtime.shutdown();  // the command's task has run to its end
    EXPECT_EQ(fixture.shell->relaunch_requests(), 1);
    // The invoke got no answer at all.
    EXPECT_TRUE(fixture.shell->answers().empty());
    EXPECT_EQ(log.with_message("restarting to pick up a permission change").size(), 1u);
}

// On Linux both permissions report granted. Only the request command writes the macOS-target log
// line, with granted true; checking alone writes none.
TEST(PermissionCommands, BothGrantedOnLinux) {
    LogCapture log;
    HeadlessFixture fixture;
    EXPECT_EQ(shown(invoke_one(fixture, "check_permissions")), ok(R"({"screen":true,"mic":true})"));
    EXPECT_TRUE(log.with_message("macos: requested screen-capture access").empty());
    EXPECT_EQ(shown(invoke_one(fixture, "request_screen_access")),
              ok(R"({"screen":true,"mic":true})"));
    const auto lines = log.with_message("macos: requested screen-capture access");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "nevlo_rivivud_lib::platform::macos");
    EXPECT_EQ(lines[0].field("granted"), "true");
}

// An existing but hidden settings window is shown and focused, and capture exclusion is not run a
// second time.
TEST(WindowCommands, OpenSettingsShowsAndFocusesTheExistingWindow) {
    LogCapture log;
    HeadlessFixture fixture;
    auto window = fixture.shell->headless_window("settings");
    ASSERT_FALSE(window->visible());
    EXPECT_EQ(shown(invoke_one(fixture, "open_settings")), ok("null"));
    EXPECT_TRUE(window->visible());
    EXPECT_TRUE(window->focused());
    // The window was treated at start-up: no second exclusion.
    EXPECT_TRUE(log.with_message("macos: capture exclusion is not available on X11").empty());
}

// When the settings window is gone, open_settings creates it again, runs capture exclusion once
// (logged with the window's label), and makes closing only hide it. request_close is refused, and
// the window stays open but invisible.
TEST(WindowCommands, OpenSettingsRecreatesARemovedWindowThatHidesOnClose) {
    LogCapture log;
    HeadlessFixture fixture;
    fixture.shell->remove_window("settings");
    EXPECT_EQ(shown(invoke_one(fixture, "open_settings")), ok("null"));
    auto window = fixture.shell->headless_window("settings");
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->visible());
    EXPECT_TRUE(window->focused());
    const auto excluded = log.with_message("macos: capture exclusion is not available on X11");
    ASSERT_EQ(excluded.size(), 1u);
    EXPECT_EQ(excluded[0].field("label"), "settings");
    EXPECT_FALSE(window->request_close());
    EXPECT_FALSE(window->closed());
    EXPECT_FALSE(window->visible());
}

// Each failure answers the shell's error text. A failed show also means no focus, and a failed
// creation leaves no window and writes no exclusion log.
TEST(WindowCommands, OpenSettingsFailures) {
    struct Case {
        std::string name;
        bool removed;  // the window is gone and must be created again
        std::optional<Op> failing;
        std::string expected;
        bool focused;
    };
    const std::vector<Case> cases = {
        {"show fails: no focus", false, Op::Show, "no display", false},
        {"focus fails", false, Op::SetFocus, "no display", false},
        {"creation fails: nothing shown or treated", true, std::nullopt, "no display", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        HeadlessFixture fixture;
        if (c.removed) {
            fixture.shell->remove_window("settings");
            // Creation is made to fail only in the case that must recreate the window.
            fixture.shell->fail_create_window("no display");
        }
        if (c.failing) fixture.shell->headless_window("settings")->fail(*c.failing, "no display");
        EXPECT_EQ(shown(invoke_one(fixture, "open_settings")), failed(c.expected));
        const auto window = fixture.shell->headless_window("settings");
        // The window exists afterwards exactly when it was not removed.
        EXPECT_EQ(window == nullptr, c.removed);
        if (window) {
            EXPECT_EQ(window->focused(), c.focused);
        }
        EXPECT_TRUE(log.with_message("macos: capture exclusion is not available on X11").empty());
    }
}

// With no settings entry in the app config there is nothing to build the window from, so the
// command answers an error and no window appears.
TEST(WindowCommands, OpenSettingsWithoutADefinition) {
    auto config = app::application_config();
    std::erase_if(config.windows, [](const auto& w) { return w.label == "settings"; });
    HeadlessFixture fixture;
    // Replaces the fixture's shell with one built from the trimmed config, then creates its
    // windows as at start-up.
    fixture.shell = shell::headless::HeadlessApp::create(config, fixture.runtime.handle());
    fixture.shell->create_configured_windows();
    EXPECT_EQ(shown(invoke_one(fixture, "open_settings")),
              failed("settings window is not defined in app_config.cpp"));
    EXPECT_FALSE(fixture.shell->headless_window("settings"));
}

// A folder on PATH holding a `gnome-control-center` script that records its arguments.
struct FakeControlCenter {
    // Writes a sh script with the given body and makes it owner-executable, so a PATH lookup finds
    // and runs it.
    explicit FakeControlCenter(std::string body) {
        const auto script = folder.path() / "gnome-control-center";
        std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    // Holds the script; callers put this folder first on PATH.
    testing_support::TempDir folder;
};

// Polls done every 5 ms and returns false once 10 s pass without it holding. An already-true
// condition returns at once, before any sleep.
bool wait_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The script records its argument count and its arguments as [N]args, then blocks until a release
// file exists. The command must answer ok while the script is still running, and the expected [0]
// means it was started with no arguments.
TEST(PermissionCommands, PrivacySettingsStartTheControlCentreWithoutArguments) {
    HeadlessFixture fixture;
    testing_support::TempDir folder;
    const auto marker = folder.path() / "started";
    const auto release = folder.path() / "release";
    // Records its arguments, then stays up until released: the command answers meanwhile.
    FakeControlCenter fake("echo \"[$#]$*\" > " + marker.string() + ".tmp; mv " + marker.string() +
                           ".tmp " + marker.string() + "; while [ ! -e " + release.string() +
                           " ]; do sleep 0.01; done; echo $$ > " + marker.string() + ".pid; mv " +
                           marker.string() + ".pid " + (folder.path() / "pid").string());
    // Each file is written to a .tmp name and then renamed, so a poll never reads it half written.
    // The fake folder goes first on PATH so it wins over any installed control centre.
    const std::string search = fake.folder.path().string() + ":" + std::getenv("PATH");
    testing_support::ScopedEnv path("PATH", search.c_str());
    EXPECT_EQ(shown(invoke_one(fixture, "open_screen_privacy_settings")), ok("null"));
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(marker); }));
    EXPECT_EQ(read_file(marker), "[0]\n");
    // Creating the release file lets the script finish and write its pid.
    std::ofstream(release).close();
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(folder.path() / "pid"); }));
    const std::string pid = read_file(folder.path() / "pid");
    ASSERT_FALSE(pid.empty());
    // The pid file holds one line; the process's /proc stat entry disappears only once its parent
    // has reaped it.
    const auto status = "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
    // Once it has exited it is reaped: no zombie stays behind.
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(status); }));
}

// A control centre that cannot be started answers the system error's own text.
TEST(PermissionCommands, PrivacySettingsThatCannotStartAnswerTheSystemError) {
    using std::filesystem::perms;
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;  // the program on the search path
        std::string error;
    };
    // Each arrangement decides what the PATH lookup finds, and the answer is the system error text
    // with its errno number, as the failed start reports it.
    const std::vector<Case> cases = {
        {"not installed", [](const auto&) {}, "No such file or directory (os error 2)"},
        {"not executable",
         [](const auto& path) {
             std::ofstream(path) << "#!/bin/sh\n";
             std::filesystem::permissions(path, perms::owner_read | perms::owner_write);
         },
         "Permission denied (os error 13)"},
        {"a folder of that name", [](const auto& path) { std::filesystem::create_directory(path); },
         "Permission denied (os error 13)"},
        {"its interpreter is missing",
         [](const auto& path) {
             std::ofstream(path) << "#!/nonexistent/interpreter\n";
             std::filesystem::permissions(path, perms::owner_all);
         },
         "No such file or directory (os error 2)"},
        {"not a program",
         [](const auto& path) {
             // Bytes with no shebang and no executable format, so exec rejects them.
             std::ofstream(path, std::ios::binary) << std::string("\x01\x02garbage\xff", 10);
             std::filesystem::permissions(path, perms::owner_all);
         },
         "Exec format error (os error 8)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeadlessFixture fixture;
        testing_support::TempDir folder;
        c.make(folder.path() / "gnome-control-center");
        // PATH is replaced rather than extended, so no installed copy can be found.
        testing_support::ScopedEnv path("PATH", folder.path().c_str());
        const auto outcome = invoke_one(fixture, "open_screen_privacy_settings");
        // A failure to start surfaces as the command's error, not as ok.
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
    }
}

}  // namespace
