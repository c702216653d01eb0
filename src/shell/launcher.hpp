// Building and running an application shell: what `run` hands the shell before its event loop
// starts, and the run events the shell reports.
#pragma once

#include <functional>
#include <memory>

#include "shell/backend.hpp"

namespace shell {

enum class RunEvent {
    Ready,          // the loop runs, the windows exist, the setup step has run
    ExitRequested,  // a quit or a signal asked to leave the loop (never cancelled)
    Exit,           // sent once after the loop ended, also on the way to a relaunch
};

// The shell's facilities and the program's hooks, registered before the loop starts.
struct ShellSetup {
    std::shared_ptr<ChildSpawner> children;
    // Hotkey registration and the updater are facilities of later stages.
    // Takes every request; the program's handler holds the state its commands need.
    CommandHandler on_command;
    // Called once on the main thread when the loop is ready and the windows exist.
    std::function<void(const AppHandle&)> on_setup;
};

using RunEventHandler = std::function<void(const AppHandle&, RunEvent)>;

// A built application whose loop has not started.
class Shell {
  public:
    virtual ~Shell() = default;
    // Runs the loop on the calling (main) thread until the application quits; sends `Exit` to
    // `on_event` after the loop ended, then relaunches when that was asked. Yields the exit
    // status.
    virtual int run(RunEventHandler on_event) = 0;
};

using ShellLauncher =
    std::function<ShellResult<std::unique_ptr<Shell>>(AppConfig config, ShellSetup setup)>;

}  // namespace shell
