#include "pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "logging.hpp"
#include "transcript/echo.hpp"

namespace pipeline {
namespace {

constexpr std::string_view kTarget = "nevlo_rivivud_lib::pipeline";

bool suppress_echo(const state::AppState& state) {
    return state.config->with([](const config::Config& config) { return config.suppress_echo; });
}

// Whether a microphone segment only repeats recent remote speech, so that it is dropped. A kept
// final is remembered in the same look, so that a pause clearing the window in between cannot
// leave a line from before it: remote speech arriving right after it may still show that it was
// echo.
bool repeats_remote_speech(const state::AppState& state, const stt::SttSegment& segment,
                           transcript::EchoClock::time_point now,
                           transcript::EchoScratch& scratch) {
    return state.echo_window->with([&](transcript::EchoWindow& window) {
        if (transcript::is_mic_echo(window, segment.text, now, scratch)) return true;
        if (segment.is_final) transcript::remember_mic_line(window, segment.text, segment.id, now);
        return false;
    });
}

void update_remote_speech(const state::AppState& state, const stt::SttSegment& segment) {
    const auto now = transcript::EchoClock::now();
    state.echo_window->with([&](transcript::EchoWindow& window) {
        transcript::update_echo_window(window, segment.text, segment.is_final, now);
    });
}

// The microphone finals kept just before this remote segment that turn out to be its echo: the
// remote side's words can reach the consumer after the echo of them, when they came without an
// interim.
std::vector<transcript::KeptMicLine> late_echoes_of(const state::AppState& state,
                                                    const stt::SttSegment& segment,
                                                    transcript::EchoScratch& scratch) {
    const auto now = transcript::EchoClock::now();
    return state.echo_window->with([&](transcript::EchoWindow& window) {
        return transcript::take_late_echoes(window, segment.text, now, scratch);
    });
}

// Tells the windows to remove the line of this id: a "transcript:segment" of the id with empty
// text, as the sessions withdraw an interim (no line is ever empty, so that text means nothing
// else).
void emit_removal(const shell::AppHandle& app, stt::Speaker speaker, const std::string& id) {
    const transcript::TranscriptSegment removal{id, speaker, std::string(), true,
                                                transcript::now_ms()};
    app.emit("transcript:segment", transcript::segment_json(removal));
}

// Interim results that end without a line (a microphone final dropped as echo, or a result the
// service ended without words) leave the rolling transcript, and the windows are told to remove
// them. Nothing is sent when no interim of the id was kept; a final line of the id is never
// touched.
void withdraw_interims(const shell::AppHandle& app, const state::AppState& state,
                       stt::Speaker speaker, const std::string& id) {
    const bool kept = state.transcript->with([&](transcript::RecentTranscript& rolling) {
        return transcript::remove_interim(rolling, id);
    });
    if (kept) emit_removal(app, speaker, id);
}

// Microphone finals found to be echo after they were kept leave both transcripts and the
// windows. With echo suppression on their triggers are still waiting; they never run.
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

// Microphone finals kept while the other side's result may still withdraw them as echo, in the
// order they were kept, which is also the order they come due.
class DeferredMicFinals {
  public:
    void push(rt::Clock::time_point due, transcript::TranscriptSegment line) {
        lines_.push_back(Deferred{due, std::move(line)});
    }

    void withdraw(const std::vector<transcript::KeptMicLine>& echoes) {
        std::erase_if(lines_, [&echoes](const Deferred& deferred) {
            return std::ranges::any_of(echoes, [&deferred](const transcript::KeptMicLine& echo) {
                return echo.id == deferred.line.id;
            });
        });
    }

    // The earliest due instant; the far future while none waits.
    rt::Clock::time_point next_due() const {
        return lines_.empty() ? rt::Clock::time_point::max() : lines_.front().due;
    }

    // The lines due by `now`, oldest first; they leave.
    std::vector<transcript::TranscriptSegment> take_due(rt::Clock::time_point now) {
        std::vector<transcript::TranscriptSegment> due;
        while (!lines_.empty() && lines_.front().due <= now) {
            due.push_back(std::move(lines_.front().line));
            lines_.pop_front();
        }
        return due;
    }

  private:
    struct Deferred {
        rt::Clock::time_point due;
        transcript::TranscriptSegment line;
    };
    std::deque<Deferred> lines_;
};

// False when the microphone segment only repeats recent remote speech: it is dropped, with the
// interims of a final.
bool keep_mic_segment(const shell::AppHandle& app, const state::AppState& state,
                      const stt::SttSegment& segment, transcript::EchoClock::time_point now,
                      transcript::EchoScratch& scratch) {
    if (!repeats_remote_speech(state, segment, now, scratch)) return true;
    logging::trace(kTarget, "stt: dropped mic echo of remote speech",
                   logging::field("text", segment.text));
    if (segment.is_final) withdraw_interims(app, state, segment.speaker, segment.id);
    return false;
}

// A remote segment joins the echo window and withdraws the microphone finals it shows to be
// echo, also from those whose triggers wait.
void note_remote_segment(const shell::AppHandle& app, const state::AppState& state,
                         const stt::SttSegment& segment, bool suppress,
                         transcript::EchoScratch& scratch, DeferredMicFinals& deferred) {
    update_remote_speech(state, segment);
    if (!suppress) return;
    const auto echoes = late_echoes_of(state, segment, scratch);
    withdraw_late_echoes(app, state, echoes);
    deferred.withdraw(echoes);
}

// A segment in queue order: the echo rules, the transcripts, then its triggers. Those of a
// microphone final kept with echo suppression on wait in `deferred` until no remote result can
// withdraw it, so that an answer is never heard from the microphone's copy of remote words.
rt::Task<void> consume_segment(shell::AppHandle app, state::AppState state, stt::SttSegment segment,
                               transcript::EchoScratch& scratch, DeferredMicFinals& deferred) {
    if (stt::has_no_words(segment)) {
        withdraw_interims(app, state, segment.speaker, segment.id);
        co_return;
    }
    const bool suppress = suppress_echo(state);
    std::optional<rt::Clock::time_point> triggers_due;
    if (segment.speaker == stt::Speaker::Me) {
        const auto now = transcript::EchoClock::now();
        if (suppress && !keep_mic_segment(app, state, segment, now, scratch)) co_return;
        if (suppress && segment.is_final) triggers_due = transcript::late_echo_deadline(now);
    } else {
        note_remote_segment(app, state, segment, suppress, scratch, deferred);
    }
    auto kept = record_segment(app, state, std::move(segment));
    // What arrives while the meeting ends is the words its end finished: they go into its
    // summary, the last answer it gets, and fire none of their own.
    if (state.meeting.ending->load()) co_return;
    if (triggers_due) {
        deferred.push(*triggers_due, std::move(kept));
        co_return;
    }
    co_await run_answer_triggers(app, state, kept);
}

// The triggers of the deferred microphone finals now due, none while the meeting ends.
rt::Task<void> run_due_triggers(shell::AppHandle app, state::AppState state,
                                DeferredMicFinals& deferred) {
    const auto due = deferred.take_due(rt::Clock::now());
    for (const auto& line : due) {
        if (state.meeting.ending->load()) continue;
        co_await run_answer_triggers(app, state, line);
    }
}

}  // namespace

rt::Task<void> stt_consumer_task(shell::AppHandle app, state::AppState state,
                                 rt::Receiver<stt::SttOutput> outputs) {
    transcript::EchoScratch scratch;  // reused by every echo check
    DeferredMicFinals deferred;
    for (;;) {
        auto output = co_await outputs.recv_until(deferred.next_due());
        if (!output) {
            if (output.error() == rt::RecvError::Closed) break;
            co_await run_due_triggers(app, state, deferred);
        } else if (auto* mark = std::get_if<stt::FinalizeMark>(&*output)) {
            (void)std::move(mark->reached).send(true);
        } else {
            auto consumed = consume_segment(
                app, state, std::get<stt::SttSegment>(std::move(*output)), scratch, deferred);
            co_await std::move(consumed);
        }
    }
    // The queue ends with the speech sessions, as the application closes: lines whose window has
    // passed run as they would have, the rest are dropped rather than hold the close up.
    co_await run_due_triggers(app, state, deferred);
}

}  // namespace pipeline
