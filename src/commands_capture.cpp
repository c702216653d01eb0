// The capture, listening and context commands: pausing and resuming capture (starting the
// meeting when none runs), listening for the user's name, and importing a context document.
#include <utility>

#include "commands.hpp"
#include "commands_summary.hpp"
#include "logging.hpp"
#include "service/commands.hpp"
#include "sidecar/requests.hpp"

namespace commands {
namespace {

bool meeting_runs(const state::AppState& state) {
    return state.meeting.session_id->read(
        [](const std::optional<std::string>& id) { return id.has_value(); });
}

// Starts the meeting, or its audio when one runs; the failure's text. A meeting that is ending
// is never resumed, and the next starts only once it has ended.
rt::Task<util::Expected<void, std::string>> resume_capture(const CommandContext& context) {
    if (context.state.meeting.ending->load()) {
        co_return util::unexpected(std::string(service::kMeetingStillEnding));
    }
    if (!meeting_runs(context.state)) {
        auto pending = service::start_meeting_body(meeting_members(context.state, context.app));
        const auto started = co_await std::move(pending);
        if (!started) co_return util::unexpected(started.error());
        co_return util::Expected<void, std::string>{};
    }
    const auto sent = sidecar::send_start_audio(context.state.sidecar);
    if (!sent) co_return util::unexpected(sent.error().display());
    co_return util::Expected<void, std::string>{};
}

}  // namespace

rt::Task<Answer> set_capture(const CommandContext& context) {
    const auto running = context.arg_bool("running");
    if (!running) co_return answer_error(running.error());
    if (*running) {
        auto pending = resume_capture(context);
        const auto resumed = co_await std::move(pending);
        if (!resumed) co_return answer_error(resumed.error());
    } else {
        const auto stopped = sidecar::send_stop_audio(context.state.sidecar);
        if (!stopped) co_return answer_error(stopped.error().display());
        // The words cut by the pause become lines where they were said; nothing waits for them.
        (void)finish_speech(context.state, false);
    }
    context.state.paused->store(!*running, std::memory_order_release);
    context.state.echo_window->set(transcript::EchoWindow{});
    context.state.status_refresh();
    logging::info(kLogTarget, "capture toggled", logging::field("running", *running));
    co_return answer_null();
}

rt::Task<Answer> set_name_listening(const CommandContext& context) {
    const auto enabled = context.arg_bool("enabled");
    if (!enabled) co_return answer_error(enabled.error());
    context.state.name_listening->store(*enabled, std::memory_order_release);
    context.state.status_refresh();
    co_return answer_null();
}

rt::Task<Answer> load_context_file(const CommandContext& context) {
    return load_context_file_within(context, {});
}

rt::Task<Answer> load_context_file_within(const CommandContext& context,
                                          sidecar::RequestTimings timings) {
    auto path = context.arg_string("path");
    if (!path) co_return answer_error(path.error());
    auto pending = sidecar::request_document_text(context.state.sidecar, std::move(*path), timings);
    auto text = co_await std::move(pending);
    if (!text) co_return answer_error(std::move(text.error()));
    logging::info(kLogTarget, "loaded context document", logging::field("chars", text->size()));
    co_return answer_json(nlohmann::json(std::move(*text)));
}

}  // namespace commands
