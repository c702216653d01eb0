// The pipeline's wiring: its queues, the two speech-to-text sessions, the audio router, the
// status forwarders and the status reporter.
#pragma once

#include "pipeline_status.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "sidecar/frame.hpp"
#include "sidecar/mod.hpp"
#include "state.hpp"
#include "stt/deepgram.hpp"

namespace pipeline {

struct PipelineOptions {
    sidecar::SupervisorTimings sidecar;
    stt::SessionOptions session;  // both sessions: endpoint and timings
};

// Creates the queues, installs the status sender and the sessions in `state`, and spawns every
// task of the pipeline on the application's runtime. Called once, from the setup step.
void start_pipeline(const shell::AppHandle& app, const state::AppState& state,
                    PipelineOptions options = {});

// Replaces the refresh sender in `state`; from then on a refresh reaches `sender`'s queue.
void install_status_sender(const state::AppState& state, rt::Sender<state::Refresh> sender);
// Replaces the sessions kept in `state` for the commands.
void install_stt_sinks(const state::AppState& state, std::shared_ptr<stt::SttSinks> sinks);

// Spawns `forward_stt_status` for `speaker` on the current runtime and yields the sender of its
// connection-flag queue, for the session.
rt::Sender<bool> spawn_stt_status_forwarder(rt::Sender<SttStatus> stt_status, stt::Speaker speaker);

// Hands each chunk's PCM to the session its channel's lowest bit selects (0 Them, 1 Me). When
// the audio queue ends: closes Them, then Me, and releases the sessions.
rt::Task<void> route_audio_task(std::shared_ptr<stt::SttSinks> sinks,
                                rt::Receiver<sidecar::AudioChunk> chunks);

// Forwards every flag, repeats too, tagged with `speaker`; ends when either queue does.
rt::Task<void> forward_stt_status(rt::Receiver<bool> flags, rt::Sender<SttStatus> stt_status,
                                  stt::Speaker speaker);

// Reports the status at start, on every change of a flag and on every refresh; ends once all
// three queues have ended.
rt::Task<void> status_task(shell::AppHandle app, state::AppState state,
                           rt::Receiver<bool> audio_status, rt::Receiver<SttStatus> stt_status,
                           rt::Receiver<state::Refresh> status_refresh);

// Emits one "status:update" with the given flags and the state's current switches.
void emit_status(const shell::AppHandle& app, const state::AppState& state, bool audio,
                 bool them_connected, bool me_connected);

}  // namespace pipeline
