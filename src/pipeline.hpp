// The live meeting pipeline: the tasks between the speech-to-text sessions and the interface.
#pragma once

#include "pipeline_state.hpp"
#include "rt/queue.hpp"
#include "shell/app.hpp"
#include "state.hpp"
#include "stt/deepgram.hpp"
#include "transcript/session.hpp"

namespace pipeline {

// The transcript consumer: for each segment, in queue order, the echo check (microphone) or
// the echo window update (remote), the session and rolling transcripts, the
// "transcript:segment" event and the answer triggers. Ends when the queue is closed and empty.
rt::Task<void> stt_consumer_task(shell::AppHandle app, state::AppState state,
                                 rt::Receiver<stt::SttSegment> segments);

// The answer triggers' work on one segment, inside the consumer.
rt::Task<void> run_answer_triggers(const shell::AppHandle& app, const state::AppState& state,
                                   const transcript::TranscriptSegment& segment);

}  // namespace pipeline
