#include "pipeline.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "logging.hpp"
#include "transcript/echo.hpp"

namespace pipeline {
namespace {

constexpr std::string_view kTarget = "nevlo_rivivud_lib::pipeline";

bool suppress_echo(const state::AppState& state) {
    return state.config->with([](const config::Config& config) { return config.suppress_echo; });
}

// Whether a microphone segment only repeats recent remote speech, so that it is dropped. A final
// that is kept is remembered: remote speech that comes in after it may still show it was echo.
bool is_echo_of_remote(const state::AppState& state, const stt::SttSegment& segment,
                       transcript::EchoScratch& scratch) {
    if (!suppress_echo(state)) return false;
    const auto now = transcript::EchoClock::now();
    return state.echo_window->with([&](transcript::EchoWindow& window) {
        if (transcript::is_mic_echo(window, segment.text, now, scratch)) return true;
        if (segment.is_final) transcript::remember_mic_line(window, segment.text, segment.id, now);
        return false;
    });
}

// A remote segment joins the echo window, whatever the echo setting. With echo suppression on,
// it also yields the microphone finals kept before it that turn out to be its echo: the remote
// side's words can reach the consumer after the echo of them, when they came without an interim.
std::vector<transcript::KeptMicLine> remember_remote_speech(const state::AppState& state,
                                                            const stt::SttSegment& segment,
                                                            transcript::EchoScratch& scratch) {
    const bool suppress = suppress_echo(state);
    const auto now = transcript::EchoClock::now();
    return state.echo_window->with([&](transcript::EchoWindow& window) {
        transcript::update_echo_window(window, segment.text, segment.is_final, now);
        if (!suppress) return std::vector<transcript::KeptMicLine>();
        return transcript::take_late_echoes(window, segment.text, now, scratch);
    });
}

// Tells the windows to remove the line of this id: a "transcript:segment" of the id with empty
// text (speech-to-text never yields an empty result, so that text means nothing else).
void emit_removal(const shell::AppHandle& app, stt::Speaker speaker, const std::string& id) {
    const transcript::TranscriptSegment removal{id, speaker, std::string(), true,
                                                transcript::now_ms()};
    app.emit("transcript:segment", transcript::segment_json(removal));
}

// A microphone final dropped as echo takes its interim results with it: the line they left in
// the rolling transcript goes, and the windows are told to remove it. Nothing is sent when no
// interim of it was kept; a final line of the same id is never touched.
void withdraw_echo_interims(const shell::AppHandle& app, const state::AppState& state,
                            const stt::SttSegment& segment) {
    if (!segment.is_final) return;
    const bool kept = state.transcript->with([&](transcript::RecentTranscript& rolling) {
        return transcript::remove_interim(rolling, segment.id);
    });
    if (kept) emit_removal(app, segment.speaker, segment.id);
}

// Microphone finals found to be echo after they were kept leave both transcripts and the
// windows. Whatever they fired stays fired.
void withdraw_late_echoes(const shell::AppHandle& app, const state::AppState& state,
                          const std::vector<transcript::KeptMicLine>& echoes) {
    for (const auto& echo : echoes) {
        logging::trace(kTarget, "stt: dropped mic echo of remote speech",
                       logging::field("text", echo.text));
        state.session_transcript->with([&](transcript::SessionTranscript& session) {
            transcript::remove_line(session, echo.id);
        });
        state.transcript->with([&](transcript::RecentTranscript& rolling) {
            transcript::remove_segment(rolling, echo.id);
        });
        emit_removal(app, stt::Speaker::Me, echo.id);
    }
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
            transcript::append_line(session, kept.speaker, kept.text, kept.id);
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
            withdraw_late_echoes(app, state, remember_remote_speech(state, *segment, scratch));
        }
        const auto kept = record_segment(app, state, std::move(*segment));
        co_await run_answer_triggers(app, state, kept);
    }
}

}  // namespace pipeline
