// The end of a meeting and the manual answer: `summarise_meeting` and the two command bodies
// that reach the answer step and the summary.
#pragma once

#include <functional>

#include "commands.hpp"
#include "llm/proxy.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "state.hpp"

namespace commands {

// Ends the running meeting on the service (at once when none runs).
using EndMeetingStep = std::function<rt::Task<void>(shell::AppHandle, state::AppState)>;

// The meeting service's end operation, as the summary calls it.
EndMeetingStep end_meeting_step();

struct SummaryOptions {
    EndMeetingStep end_meeting = end_meeting_step();
    llm::ProxyTimings relay{};
};

// The whole end-of-meeting step: stop the audio, summarise, upload, end the meeting, and clear
// the transcript stores when a summary came back. Failures reach the user through events only.
rt::Task<void> summarise_meeting(shell::AppHandle app, state::AppState state,
                                 SummaryOptions options = {});

rt::Task<Answer> trigger_manual(const CommandContext& context);
rt::Task<Answer> end_session(const CommandContext& context);

}  // namespace commands
