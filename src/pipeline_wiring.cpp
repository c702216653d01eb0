/*
 * Builds and starts the capture-to-transcript pipeline. `start_pipeline` creates five unbounded
 * queues, puts the refresh sender and the shared speech-to-text sessions into the state, and
 * starts one session per speaker. Each session gets a forwarder that tags its connection flags
 * with the speaker. It then spawns the sidecar supervisor, the audio router, the transcript
 * consumer, the question trigger and the status reporter. Audio flows from the sidecar through the
 * chunk queue to the router, which picks a session by channel. Segments from both sessions share
 * one queue. Audio flags, tagged speech flags and refreshes all meet in `status_task`, which emits
 * "status:update" events.
 */
#include "pipeline_wiring.hpp"

#include <nlohmann/json.hpp>

#include "pipeline.hpp"
#include "service/meeting.hpp"

namespace pipeline {
namespace {

// The supervisor keeps the application handle, and with it the spawner it uses, while it runs.
rt::Task<void> supervise_sidecar(shell::AppHandle app, sidecar::SharedLink link,
                                 sidecar::SidecarOutputs outputs,
                                 sidecar::SupervisorTimings timings) {
    // `auto` deduces a value, so the name is a local copy and can be moved into the supervisor.
    auto name = app.config().sidecar_name;
    auto running = sidecar::sidecar_supervisor(app.children(), std::move(name), std::move(link),
                                               std::move(outputs), timings);
    co_await std::move(running);
}

}  // namespace

void install_status_sender(const state::AppState& state, rt::Sender<state::Refresh> sender) {
    // Both steps happen under one lock, so any reader that takes the lock sees either the old
    // sender or the new one, never the emptied slot.
    auto slot = state.status_tx->lock();
    slot->reset();
    *slot = std::move(sender);
}

void install_stt_sinks(const state::AppState& state, std::shared_ptr<stt::SttSinks> sinks) {
    auto slot = state.stt_sinks->lock();
    slot->reset();
    *slot = std::move(sinks);
}

rt::Sender<bool> spawn_stt_status_forwarder(rt::Sender<SttStatus> stt_status,
                                            stt::Speaker speaker) {
    // The session only ever sees plain bool flags; the speaker tag is added by the forwarder that
    // owns the other end.
    auto [flags, flag_receiver] = rt::unbounded_channel<bool>();
    rt::spawn(forward_stt_status(std::move(flag_receiver), std::move(stt_status), speaker));
    return std::move(flags);
}

rt::Task<void> route_audio_task(std::shared_ptr<stt::SttSinks> sinks,
                                rt::Receiver<sidecar::AudioChunk> chunks) {
    // The sidecar writes the two sides of a period together: what is already queued is taken
    // at once, and only an empty queue is waited on.
    auto route = [&sinks](sidecar::AudioChunk& chunk) {
        // Only the lowest bit matters: channels 0 and 2 go to Them, and channels 1 and 3 go to Me.
        const auto speaker = (chunk.channel & 1U) == 0 ? stt::Speaker::Them : stt::Speaker::Me;
        (*sinks)[speaker].send_audio(std::move(chunk.pcm));
    };
    // An empty result from `recv` means the queue has ended, which ends the loop and leads to
    // closing both sessions.
    while (auto chunk = co_await chunks.recv()) {
        route(*chunk);
        while (auto queued = chunks.try_recv()) route(*queued);
    }
    (*sinks)[stt::Speaker::Them].close();
    (*sinks)[stt::Speaker::Me].close();
    // This drops only the router's reference. `install_stt_sinks` stored another one in the state,
    // and that keeps the sessions alive until the slot is replaced.
    sinks.reset();
}

rt::Task<void> forward_stt_status(rt::Receiver<bool> flags, rt::Sender<SttStatus> stt_status,
                                  stt::Speaker speaker) {
    while (auto flag = co_await flags.recv()) {
        // A failed send means the status queue's receiver is gone, so there is no one left to tell
        // and the forwarder stops.
        if (!stt_status.send(SttStatus{speaker, *flag})) co_return;
    }
}

void emit_status(const shell::AppHandle& app, const state::AppState& state, bool audio,
                 bool them_connected, bool me_connected) {
    // The switches are read when the report is emitted, not when a flag changed, so a refresh
    // alone picks up new values.
    const bool name_listening = state.name_listening->load(std::memory_order_acquire);
    const bool paused = state.paused->load(std::memory_order_acquire);
    const bool meeting_active = state.meeting.session_id->read(
        [](const std::optional<std::string>& id) { return id.has_value(); });
    // Members in ascending key order.
    nlohmann::ordered_json payload;
    payload["audio"] = audio;
    payload["meetingActive"] = meeting_active;
    payload["nameListening"] = name_listening;
    payload["paused"] = paused;
    // Speech counts as up only when both sessions are connected; Them connected with Me down
    // reports false.
    payload["stt"] = them_connected && me_connected;
    app.emit("status:update", payload);
}

rt::Task<void> status_task(shell::AppHandle app, state::AppState state,
                           rt::Receiver<bool> audio_status, rt::Receiver<SttStatus> stt_status,
                           rt::Receiver<state::Refresh> status_refresh) {
    // The closure takes ownership of the handle and the state, so they live as long as the merge
    // that calls it.
    auto report = [app = std::move(app), state = std::move(state)](const StatusFlags& flags) {
        emit_status(app, state, flags.audio, flags.them, flags.me);
    };
    auto merging = merge_status_inputs(std::move(audio_status), std::move(stt_status),
                                       std::move(status_refresh), std::move(report));
    co_await std::move(merging);
}

void start_pipeline(const shell::AppHandle& app, const state::AppState& state,
                    PipelineOptions options) {
    // Makes the application's runtime current, so the plain `rt::spawn` inside
    // `spawn_stt_status_forwarder` runs the forwarders there.
    const rt::EnterGuard entered(app.runtime());
    // A separate copy goes to the status reporter, and `state` itself stays usable for the other
    // tasks.
    auto reporter_state = state;
    auto audio_chunks = rt::unbounded_channel<sidecar::AudioChunk>();
    auto audio_status = rt::unbounded_channel<bool>();
    auto stt_segments = rt::unbounded_channel<stt::SttOutput>();
    auto stt_status = rt::unbounded_channel<SttStatus>();
    auto status_refresh = rt::unbounded_channel<state::Refresh>();
    // Installed before any task is spawned, so a refresh sent from now on is queued for the
    // reporter even before it starts.
    install_status_sender(state, std::move(status_refresh.sender));

    const auto source = service::make_stt_credential_source(state.service, state.meeting);
    // Them gets a copy of the status sender; Me below takes the original, since that is its last
    // use.
    auto them_flags = spawn_stt_status_forwarder(stt_status.sender, stt::Speaker::Them);
    auto them = stt::start_stt_session(source, state.language, stt::Speaker::Them,
                                       stt_segments.sender, std::move(them_flags), options.session);
    auto me_flags = spawn_stt_status_forwarder(std::move(stt_status.sender), stt::Speaker::Me);
    auto me = stt::start_stt_session(source, state.language, stt::Speaker::Me,
                                     std::move(stt_segments.sender), std::move(me_flags),
                                     std::move(options.session));
    // The sessions are shared: the state's copy serves the commands, and the router gets the
    // other.
    auto sinks = std::make_shared<stt::SttSinks>(stt::SttSinks{std::move(them), std::move(me)});
    install_stt_sinks(state, sinks);

    const auto runtime = app.runtime();
    rt::spawn(runtime,
              supervise_sidecar(app, state.sidecar,
                                {std::move(audio_chunks.sender), std::move(audio_status.sender)},
                                options.sidecar));
    rt::spawn(runtime, route_audio_task(std::move(sinks), std::move(audio_chunks.receiver)));
    rt::spawn(runtime, stt_consumer_task(app, state, std::move(stt_segments.receiver)));
    rt::spawn(runtime, question_trigger_task(app, state));
    rt::spawn(runtime,
              status_task(app, std::move(reporter_state), std::move(audio_status.receiver),
                          std::move(stt_status.receiver), std::move(status_refresh.receiver)));
}

}  // namespace pipeline
