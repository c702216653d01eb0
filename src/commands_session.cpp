// The command bodies of the manual answer and of the end of the session, and the meeting
// service's end step as the summary calls it. Kept apart from the summary itself, which needs
// neither the command table nor the sign-in commands.
#include "commands_summary.hpp"
#include "service/commands.hpp"
#include "trigger/hotkey.hpp"

namespace commands {

EndMeetingStep end_meeting_step() {
    return [](shell::AppHandle app, state::AppState state) {
        return service::end_meeting(meeting_members(state, std::move(app)));
    };
}

rt::Task<Answer> trigger_manual(const CommandContext& context) {
    auto answer = trigger::fire_answer(context.app, context.state, std::nullopt, true,
                                       pipeline::TriggerKind::Hotkey);
    co_await std::move(answer);
    co_return answer_null();
}

rt::Task<Answer> end_session(const CommandContext& context) {
    auto summary = summarise_meeting(context.app, context.state);
    co_await std::move(summary);
    co_return answer_null();
}

}  // namespace commands
