// The library entry: start-up, setup and shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/launcher.hpp"
#include "state.hpp"

namespace app {

// The start-up steps over the shell that `launch` builds: called once on the main thread by the
// executable's entry point (with the GTK shell's launcher); returns when the application ends,
// with the process's exit status.
int run_with(const shell::ShellLauncher& launch);

// The setup step: called once on the main thread when the loop is ready and both windows exist.
void setup_app(const shell::AppHandle& app, state::AppState state);

std::shared_ptr<shell::Window> window_by_label(const shell::AppHandle& app, std::string_view label);

// The configured hotkey text, copied under the configuration's lock.
std::string current_hotkey(const state::AppState& state);

inline constexpr std::chrono::milliseconds kExitMeetingLimit{3000};

// Ends the running meeting on the service; completes at once when none runs.
using EndMeeting = std::function<rt::Task<void>(shell::AppHandle, state::AppState)>;

struct ExitWork {
    EndMeeting end_meeting;
    std::chrono::milliseconds limit = kExitMeetingLimit;
};

// The exit work of a running application: `service::end_meeting`.
EndMeeting end_running_meeting();

// Drives `work.end_meeting` until it completes or `work.limit` passes; logs the WARN line when
// the limit came first.
rt::Task<void> end_meeting_on_exit(shell::AppHandle app, state::AppState state, ExitWork work);

// Runs the exit work to completion, blocking the calling (main) thread on the runtime.
void block_on_exit(const shell::AppHandle& app, const state::AppState& state, const ExitWork& work);

// Acts on the exit event only.
void on_run_event(const shell::AppHandle& app, shell::RunEvent event, const state::AppState& state,
                  const ExitWork& work);

}  // namespace app
