// The real executable started where no X server can be reached, also on a Wayland desktop: one
// clear error and exit status 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "../test_support.hpp"
#include "shell/process.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// What one run of the program left: its standard error lines in order, and how it ended, if that
// was seen.
struct Run {
    std::vector<std::string> err;
    std::optional<shell::ChildTerminated> end;
};

// Wraps the receive in its own task so that with_timeout can bound it.
rt::Task<std::optional<shell::ChildEvent>> next_child_event(rt::Receiver<shell::ChildEvent>& rx) {
    co_return co_await rx.recv();
}

// Reads child events until the stream closes or one wait lasts 60 s. A failed start is recorded as
// an error line with no end, so the assertions below report it.
rt::Task<Run> run_app(shell::ChildSpawner& spawner) {
    Run run;
    auto spawned = spawner.spawn("vantrel");
    if (!spawned) {
        run.err.push_back(spawned.error());
        co_return run;
    }
    for (;;) {
        auto event = co_await rt::with_timeout(60s, next_child_event(spawned->events));
        // The outer empty optional is a timeout and the inner one a closed stream; both end the
        // run with what was gathered.
        if (!event || !*event) co_return run;
        if (auto* line = std::get_if<shell::ChildStderr>(&**event)) {
            run.err.emplace_back(line->line.begin(), line->line.end());
        } else if (auto* end = std::get_if<shell::ChildTerminated>(&**event)) {
            run.end = *end;
        }
    }
}

TEST(NoDisplay, OneClearErrorAndExitStatusOne) {
    const std::filesystem::path build(VANTREL_BUILD_DIR);
    if (!std::filesystem::exists(build / "vantrel")) GTEST_SKIP() << "built without the GUI";
    TempDir home;
    // DISPLAY is unset so no X server can be reached. A Wayland socket name is set, and
    // GDK_BACKEND is cleared so nothing forces a backend. The config home is an empty temporary
    // directory. The log setting is cleared, and NO_COLOR keeps the lines free of colour escapes
    // so the text match below works.
    ScopedEnv no_x("DISPLAY", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-vantrel-test");  // a Wayland desktop's variable
    ScopedEnv backend("GDK_BACKEND", nullptr);
    ScopedEnv config("XDG_CONFIG_HOME", home.path().c_str());
    ScopedEnv log("VANTREL_LOG", nullptr);
    ScopedEnv colours("NO_COLOR", "1");
    rt::Runtime runtime;
    auto spawner = shell::spawner_in(build);
    const auto run = testing_support::run_task(runtime, run_app(*spawner));

    ASSERT_TRUE(run.end.has_value());
    EXPECT_EQ(run.end->code, 1);
    std::vector<std::string> errors;
    std::copy_if(run.err.begin(), run.err.end(), std::back_inserter(errors),
                 [](const std::string& line) { return line.find("ERROR") != std::string::npos; });
    // Exactly one line may mention ERROR; on failure all of standard error is printed.
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(run.err);
    EXPECT_NE(errors[0].find("cannot open the X11 display (DISPLAY is not set)"), std::string::npos)
        << errors[0];
}

}  // namespace
