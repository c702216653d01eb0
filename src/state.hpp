// The one shared application state. A copy is cheap: every member is a shared handle to one
// piece of state with its own guard, so every copy sees the same state.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "pipeline_state.hpp"
#include "rt/queue.hpp"
#include "service/client.hpp"
#include "service/meeting.hpp"
#include "sidecar/mod.hpp"
#include "stt/deepgram.hpp"
#include "transcript/echo.hpp"
#include "transcript/session.hpp"
#include "trigger/current_answer.hpp"
#include "util/guarded.hpp"

namespace state {

using Refresh = pipeline::StatusRefresh;

template <class T>
using Shared = std::shared_ptr<util::Guarded<T>>;
template <class T>
using SharedRw = std::shared_ptr<util::SharedGuarded<T>>;

struct AppState {
    Shared<config::Config> config;                                    // 1
    Shared<transcript::RecentTranscript> transcript;                  // 2
    Shared<pipeline::NameTriggerState> name_trigger;                  // 3
    Shared<pipeline::QuestionTriggerState> question_trigger;          // 4
    Shared<transcript::EchoWindow> echo_window;                       // 5
    Shared<transcript::SessionTranscript> session_transcript;         // 6
    std::shared_ptr<std::atomic<bool>> paused;                        // 7
    SharedRw<std::string> language;                                   // 8
    Shared<std::optional<std::shared_ptr<stt::SttSinks>>> stt_sinks;  // 9
    service::ServiceClient service;                                   // 10-12
    service::MeetingState meeting;                                    // 13-16
    Shared<sidecar::SidecarLink> sidecar;                             // 17
    Shared<trigger::CurrentAnswer> current_answer;                    // 18
    std::shared_ptr<std::atomic<bool>> name_listening;                // 19
    Shared<std::optional<rt::Sender<Refresh>>> status_tx;             // 20

    // Sends one refresh to the status reporter once the pipeline has installed its sender.
    void status_refresh() const;
    // Asks both live sessions to finish the words they hold, once the capture has stopped (a
    // pause, or the meeting's end). With `wait`, one receiver per session, answered once its
    // words are in the transcripts; none before the pipeline has installed its sessions.
    std::vector<rt::OneshotReceiver<bool>> finish_speech(bool wait) const;
};

struct AppStateInit {
    config::Config config;
    std::vector<std::string> name_keys;
    std::shared_ptr<net::HttpClient> http;
    std::string base_url;
};

AppState make_app_state(AppStateInit init);

}  // namespace state
