// The capture, listening and context commands: pausing and resuming capture (starting the
// meeting when none runs), listening for the user's name, and importing a context document.
#include <utility>

#include "commands.hpp"
#include "logging.hpp"
#include "service/commands.hpp"
#include "service/meeting.hpp"
#include "sidecar/requests.hpp"

namespace commands {
namespace {

using Resumed = util::Expected<void, std::string>;

// Resumes the running meeting's audio; the failure's text. The last press wins: a ⏹ taken, or
// a billing stop, while the audio was being switched on leaves it off again.
Resumed resume_audio(const state::AppState& state, const service::EndWatch& watch) {
    const auto sent = sidecar::send_start_audio(state.sidecar);
    if (!sent) return util::unexpected(sent.error().display());
    state.paused->store(false, std::memory_order_release);
    if (!watch.overtaken() && service::meeting_running(state.meeting)) return {};
    (void)sidecar::send_stop_audio(state.sidecar);  // a failure is ignored
    state.paused->store(true, std::memory_order_release);
    return util::unexpected(
        std::string(watch.overtaken() ? service::kMeetingStillEnding : service::kNoMeetingRunning));
}

// Starts the meeting, or its audio when one runs, and marks the capture running; the failure's
// text. A meeting that is ending is never resumed, and the next starts only once it has ended.
rt::Task<Resumed> resume_capture(const CommandContext& context) {
    const auto watch = service::EndWatch::begin(context.state.meeting);
    if (!watch) co_return util::unexpected(std::string(service::kMeetingStillEnding));
    if (service::meeting_running(context.state.meeting)) {
        co_return resume_audio(context.state, *watch);
    }
    auto pending = service::start_meeting_body(meeting_members(context.state, context.app));
    const auto started = co_await std::move(pending);
    if (!started) co_return util::unexpected(started.error());
    co_return Resumed{};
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
        context.state.paused->store(true, std::memory_order_release);
        // The words cut by the pause become lines where they were said; nothing waits for them.
        (void)context.state.finish_speech(false);
    }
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
