#include "pipeline.hpp"

#include <chrono>

#include "logging.hpp"
#include "transcript/echo.hpp"

namespace pipeline {
namespace {

constexpr std::string_view kTarget = "nevlo_rivivud_lib::pipeline";

// Whether a microphone segment only repeats recent remote speech, so that it is dropped.
bool is_echo_of_remote(const state::AppState& state, const stt::SttSegment& segment,
                       transcript::EchoScratch& scratch) {
    const bool suppress =
        state.config->with([](const config::Config& config) { return config.suppress_echo; });
    if (!suppress) return false;
    const auto now = transcript::EchoClock::now();
    return state.echo_window->with([&](transcript::EchoWindow& window) {
        return transcript::is_mic_echo(window, segment.text, now, scratch);
    });
}

// A remote segment joins the echo window, whatever the echo setting.
void remember_remote_speech(const state::AppState& state, const stt::SttSegment& segment) {
    const auto now = transcript::EchoClock::now();
    state.echo_window->with([&](transcript::EchoWindow& window) {
        transcript::update_echo_window(window, segment.text, segment.is_final, now);
    });
}

// A microphone final dropped as echo takes its interim results with it: the line they left in
// the rolling transcript goes, and the windows are told to remove it by a "transcript:segment"
// of the same id with empty text (speech-to-text never yields an empty result, so that text
// means nothing else). Nothing is sent when no interim of it was kept.
void withdraw_echo_interims(const shell::AppHandle& app, const state::AppState& state,
                            const stt::SttSegment& segment) {
    if (!segment.is_final) return;
    const bool kept = state.transcript->with([&](transcript::RecentTranscript& rolling) {
        return transcript::remove_segment(rolling, segment.id);
    });
    if (!kept) return;
    const transcript::TranscriptSegment removal{segment.id, segment.speaker, std::string(), true,
                                                transcript::now_ms()};
    app.emit("transcript:segment", transcript::segment_json(removal));
}

// Stores a segment that was not dropped and shows it; yields it as the system keeps it.
transcript::TranscriptSegment record_segment(const shell::AppHandle& app,
                                             const state::AppState& state,
                                             stt::SttSegment segment) {
    transcript::TranscriptSegment kept{std::move(segment.id), segment.speaker,
                                       std::move(segment.text), segment.is_final,
                                       transcript::now_ms()};
    if (kept.is_final) {
        state.session_transcript->with([&](transcript::SessionTranscript& session) {
            transcript::append_line(session, kept.speaker, kept.text);
        });
    }
    logging::trace(kTarget, "stt: segment",
                   logging::field("speaker", stt::speaker_log(kept.speaker)),
                   logging::field("is_final", kept.is_final), logging::field("text", kept.text));
    state.transcript->with([&](transcript::RecentTranscript& rolling) {
        transcript::upsert_segment(rolling, kept, transcript::now_ms());
    });
    app.emit("transcript:segment", transcript::segment_json(kept));
    return kept;
}

}  // namespace

rt::Task<void> stt_consumer_task(shell::AppHandle app, state::AppState state,
                                 rt::Receiver<stt::SttSegment> segments) {
    transcript::EchoScratch scratch;  // reused by every echo check
    while (auto segment = co_await segments.recv()) {
        if (segment->speaker == stt::Speaker::Me) {
            if (is_echo_of_remote(state, *segment, scratch)) {
                logging::trace(kTarget, "stt: dropped mic echo of remote speech",
                               logging::field("text", segment->text));
                withdraw_echo_interims(app, state, *segment);
                continue;
            }
        } else {
            remember_remote_speech(state, *segment);
        }
        const auto kept = record_segment(app, state, std::move(*segment));
        co_await run_answer_triggers(app, state, kept);
    }
}

}  // namespace pipeline
