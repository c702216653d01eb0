/*
 * Builds the shared AppState and implements its two methods. make_app_state creates one new
 * guarded handle per member, so every copy of the result shares them. status_refresh and
 * finish_speech work through the status sender and STT sinks that the pipeline installs later, and
 * do nothing while these are absent.
 */
#include "state.hpp"

namespace state {

AppState make_app_state(AppStateInit init) {
    AppState app;
    // Members derived from the configuration first, while it is still at hand.
    app.language = std::make_shared<util::SharedGuarded<std::string>>(init.config.language);
    app.service.http = std::move(init.http);
    app.service.base_url =
        std::make_shared<util::SharedGuarded<std::string>>(std::move(init.base_url));
    // No token at start.
    app.service.token = std::make_shared<util::SharedGuarded<std::optional<std::string>>>();
    app.meeting = service::make_meeting_state();
    app.stt_sinks =
        std::make_shared<util::Guarded<std::optional<std::shared_ptr<stt::SttSinks>>>>();
    app.config = std::make_shared<util::Guarded<config::Config>>(std::move(init.config));
    app.transcript = std::make_shared<util::Guarded<transcript::RecentTranscript>>();
    // The name trigger starts with the given keys and an empty second member.
    app.name_trigger = std::make_shared<util::Guarded<pipeline::NameTriggerState>>(
        pipeline::NameTriggerState{std::move(init.name_keys), std::nullopt});
    app.question_trigger = std::make_shared<util::Guarded<pipeline::QuestionTriggerState>>();
    app.echo_window = std::make_shared<util::Guarded<transcript::EchoWindow>>();
    app.session_transcript = std::make_shared<util::Guarded<transcript::SessionTranscript>>();
    // Starts unpaused; name listening starts on.
    app.paused = std::make_shared<std::atomic<bool>>(false);
    app.sidecar = std::make_shared<util::Guarded<sidecar::SidecarLink>>();
    app.current_answer = std::make_shared<util::Guarded<trigger::CurrentAnswer>>();
    app.name_listening = std::make_shared<std::atomic<bool>>(true);
    app.status_tx = std::make_shared<util::Guarded<std::optional<rt::Sender<Refresh>>>>();
    return app;
}

void AppState::status_refresh() const {
    auto lock = status_tx->lock();
    // The send happens while the guard is held.
    if (*lock) (void)(*lock)->send(Refresh{});  // a closed channel is ignored
}

std::vector<rt::OneshotReceiver<bool>> AppState::finish_speech(bool wait) const {
    std::vector<rt::OneshotReceiver<bool>> finishing;
    // With no sinks installed the result is empty and nothing is finalized.
    auto sinks = stt_sinks->get();
    if (!sinks) return finishing;
    // Them is finalized before Me, so with wait the receivers come back in that order.
    for (const auto speaker : {stt::Speaker::Them, stt::Speaker::Me}) {
        std::optional<stt::FinalizeMark> mark;
        if (wait) {
            // The sender travels inside the mark to the session; the caller keeps the matching
            // receiver.
            auto [reached, finished] = rt::oneshot<bool>();
            mark = stt::FinalizeMark{std::move(reached)};
            finishing.push_back(std::move(finished));
        }
        (**sinks)[speaker].finalize(std::move(mark));
    }
    return finishing;
}

}  // namespace state
