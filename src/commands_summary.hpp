// The end of a meeting and the manual answer: `summarise_meeting` and the two command bodies
// that reach the answer step and the summary.
#pragma once

#include <chrono>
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

// The longest the summary waits for the live sessions to finish the words they hold: each
// session settles what the service has not answered for within its own finalize limit (1 s),
// and this bounds a session that cannot get that far (a send stalled on the network).
inline constexpr std::chrono::milliseconds kSpeechFinishLimit{1'500};

struct SummaryOptions {
    EndMeetingStep end_meeting = end_meeting_step();
    llm::ProxyTimings relay{};
    std::chrono::milliseconds speech_finish_limit = kSpeechFinishLimit;
};

// The whole end-of-meeting step: stop the audio, summarise, upload, end the meeting, and clear
// the transcript stores when a summary came back. Failures reach the user through events only.
rt::Task<void> summarise_meeting(shell::AppHandle app, state::AppState state,
                                 SummaryOptions options = {});

rt::Task<Answer> trigger_manual(const CommandContext& context);
rt::Task<Answer> end_session(const CommandContext& context);

}  // namespace commands
