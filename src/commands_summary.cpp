/*
 * Ends a meeting in a fixed order: it claims the end, stops the audio and pauses, lets the
 * speech-to-text sessions finish, copies the session transcript, runs the summary passes through
 * the relay, uploads the result, ends the meeting on the service, and clears the transcript stores
 * only when a summary came back. The `EndingClaim` lives for the whole of `summarise_meeting`, so
 * a second end that starts meanwhile finds the claim taken and returns at once. The transcript is
 * copied under its lock before the passes start, so lines that arrive later never enter the
 * request. The panel's `answer:start`, the passes' own events and `summary:saved` all carry news
 * to the windows, because the task itself returns nothing.
 */
#include "commands_summary.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "llm/summary.hpp"
#include "logging.hpp"
#include "rt/oneshot.hpp"
#include "service/client.hpp"
#include "sidecar/requests.hpp"
#include "text/whitespace.hpp"
#include "trigger/hotkey.hpp"

namespace commands {
namespace {

constexpr std::string_view kTarget = "nevlo_rivivud_lib::commands";

using Json = nlohmann::json;

// The request's text and the number of lines it holds, read under one lock so the two agree.
struct TranscriptCopy {
    std::string text;
    std::size_t lines = 0;
};

// Marks the meeting as ending for as long as it lives.
class EndingClaim {
  public:
    // Nothing when another end of the meeting is under way.
    static std::optional<EndingClaim> take(const state::AppState& state) {
        // `take_meeting_end` failing means another end holds the claim; a claim object exists only
        // after it succeeds.
        if (!service::take_meeting_end(state.meeting)) return std::nullopt;
        return EndingClaim(state.meeting);
    }
    // The move empties the source through `std::exchange`, so only one object ever releases the
    // claim; it is needed because `take` returns the claim inside an optional.
    EndingClaim(EndingClaim&& other) noexcept : meeting_(std::exchange(other.meeting_, {})) {}
    EndingClaim(const EndingClaim&) = delete;
    EndingClaim& operator=(const EndingClaim&) = delete;
    EndingClaim& operator=(EndingClaim&&) = delete;
    // Runs on every exit of `summarise_meeting`, the early returns included, so a later end can
    // start once this one is over.
    ~EndingClaim() {
        if (meeting_) service::release_meeting_end(*meeting_);
    }

  private:
    // Private so that no claim can be made without going through `take`.
    explicit EndingClaim(service::MeetingState meeting) : meeting_(std::move(meeting)) {}
    std::optional<service::MeetingState> meeting_;
};

// The lines the summary will read once the sessions have finished: those in the transcript, and
// one for each interim still on screen.
std::size_t lines_expected(const state::AppState& state) {
    // The two stores are read under separate locks, one after the other. Example: 5 stored lines
    // and 2 segments not yet final give 7.
    const auto lines = state.session_transcript->with(
        [](const transcript::SessionTranscript& session) { return session.lines.size(); });
    const auto interims = state.transcript->with([](const transcript::RecentTranscript& rolling) {
        return static_cast<std::size_t>(std::count_if(
            rolling.begin(), rolling.end(),
            [](const transcript::TranscriptSegment& segment) { return !segment.is_final; }));
    });
    return lines + interims;
}

rt::Task<void> wait_for_speech(std::vector<rt::OneshotReceiver<bool>> finishing,
                               std::chrono::milliseconds limit) {
    // One deadline is shared by all receivers, so the total wait stays within `limit`. Example:
    // with 1500 ms and a first session taking 1200 ms, the second gets at most 300 ms; once the
    // deadline has passed, each remaining wait gets zero.
    const auto deadline = rt::Clock::now() + limit;
    for (auto& finished : finishing) {
        const auto left = std::max(deadline - rt::Clock::now(), rt::Clock::duration::zero());
        auto waiting = finished.recv_for(left);
        const auto outcome = co_await std::move(waiting);
        // Only a timeout is logged; any other receive error passes silently and the loop goes on.
        if (!outcome && outcome.error() == rt::RecvError::TimedOut) {
            logging::warn(kTarget, "summary: speech-to-text did not finish in time");
        }
    }
}

TranscriptCopy copy_transcript(const state::AppState& state) {
    auto session = state.session_transcript->lock();
    TranscriptCopy out;
    // Each line becomes "[speaker] text" followed by a newline, after the head marker when the
    // earliest lines were dropped.
    if (session->head_dropped) out.text += llm::summary_text::kHeadMarker;
    for (const auto& line : session->lines) {
        out.text += '[';
        out.text += stt::speaker_wire(line.speaker);
        out.text += "] ";
        out.text += line.text;
        out.text += '\n';
    }
    out.lines = session->lines.size();
    return out;
}

// Step 15: uploads the summary while the meeting still runs, and tells the windows.
rt::Task<void> save_summary(const shell::AppHandle& app, const state::AppState& state,
                            const llm::SummaryOutcome& outcome) {
    // A failed outcome uploads nothing; the transcript stays, since `summarise_meeting` clears the
    // stores only on success.
    if (!outcome) {
        logging::error(kTarget, "summary: failed; keeping the transcript",
                       logging::field("error", outcome.error()));
        co_return;
    }
    // Read anew: a meeting forgotten during the passes gets nothing uploaded.
    auto session_id = state.meeting.session_id->get();
    if (!session_id) co_return;
    Json body = {{"summary", *outcome}};
    auto posting = service::post_json<json::Json>(
        state.service, "sessions/" + *session_id + "/summary", std::move(body));
    auto saved = co_await std::move(posting);
    if (saved) {
        logging::info(kTarget, "summary: saved", logging::field("session", *session_id),
                      logging::field("chars", outcome->size()));
        // The windows learn the upload's result either way: saved with the session id, or not
        // saved with the error text.
        app.emit("summary:saved", Json{{"saved", true}, {"sessionId", *session_id}});
    } else {
        const auto error = saved.error().display();
        logging::warn(kTarget, "summary: could not be saved to the service",
                      logging::field("error", error));
        app.emit("summary:saved", Json{{"saved", false}, {"error", error}});
    }
}

void clear_stores(const state::AppState& state) {
    // Both transcripts, the echo window and the question trigger's pending, remote and fired state
    // are reset, so the next meeting starts with none of this one's speech or questions.
    state.session_transcript->set(transcript::SessionTranscript{});
    state.transcript->set(transcript::RecentTranscript{});
    state.echo_window->set(transcript::EchoWindow{});
    state.question_trigger->with([](pipeline::QuestionTriggerState& questions) {
        questions.pending.clear();
        questions.last_remote.reset();
        questions.last_fired.reset();
    });
}

// Steps 8 to 14: the summary text, or the error text the user was shown.
rt::Task<llm::SummaryOutcome> summarise_transcript(shell::AppHandle app, state::AppState state,
                                                   llm::SummaryRequest request,
                                                   std::string relay_base_url,
                                                   llm::ProxyTimings relay) {
    // A blank transcript ends the panel opened by `answer:start` under the same trigger id with
    // the empty-transcript message, and the relay is never called.
    if (text::trim_whitespace(request.transcript).empty()) {
        logging::info(kTarget, "summary: nothing captured yet");
        app.emit("answer:done", Json{{"error", llm::summary_text::kEmptyTranscript},
                                     {"triggerId", request.trigger_id}});
        co_return util::unexpected(std::string(llm::summary_text::kEmptyTranscript));
    }
    // A missing token becomes an empty string and the client is still built; the session id is
    // passed on even when absent.
    auto token = service::require_token(state.service);
    auto session_id = state.meeting.session_id->get();
    request.client = llm::proxy_client_new(
        std::move(relay_base_url), token ? *token : std::string(), std::move(session_id), relay);
    // Every event the passes emit is forwarded unchanged to the windows.
    llm::SummarySinks sinks{
        [app](std::string_view event, const Json& payload) { app.emit(event, payload); }};
    auto passes = llm::run_summary_passes(std::move(request), std::move(sinks));
    auto outcome = co_await std::move(passes);
    co_return outcome;
}

}  // namespace

rt::Task<void> summarise_meeting(shell::AppHandle app, state::AppState state,
                                 SummaryOptions options) {
    const auto claim = EndingClaim::take(state);
    if (!claim) {
        logging::debug(kTarget, "summary: the meeting is already ending");
        co_return;
    }
    (void)sidecar::send_stop_audio(state.sidecar);  // a failure is ignored
    state.paused->store(true, std::memory_order_release);
    state.status_refresh();
    // The words said up to here belong to this meeting: the sessions finish what the service
    // still holds before the transcript is read.
    auto finishing = state.finish_speech(true);
    auto trigger_id = trigger::make_trigger_id();
    llm::SummaryRequest request;
    request.trigger_id = trigger_id;
    std::string relay_base_url;
    {
        auto config = state.config->lock();
        request.user_name = config->user_name;
        request.language = config->language;
        relay_base_url = service::service_base_url(config->service_url);
    }
    // The answer still streaming gives way before the summary shows, so none of its tokens
    // follows the summary's start; one started from now on streams beside the summary. With
    // nothing to summarise it streams on. The panel shows at once, while the sessions finish.
    const auto expected = lines_expected(state);
    // With lines expected, the streaming answer is cancelled now, before the summary's start; with
    // none, it keeps streaming for the moment.
    if (expected > 0) state.current_answer->lock()->cancel();
    app.emit("answer:start",
             trigger::answer_start_payload(trigger_id, pipeline::TriggerKind::Summary, std::nullopt,
                                           expected, std::nullopt));
    auto finished = wait_for_speech(std::move(finishing), options.speech_finish_limit);
    co_await std::move(finished);

    auto transcript = copy_transcript(state);
    const bool blank = text::trim_whitespace(transcript.text).empty();
    // Example: nothing was expected but the finished sessions produced text, so the answer is
    // cancelled here, just before the passes; when the copy is blank as well, the answer keeps
    // streaming.
    if (expected == 0 && !blank) state.current_answer->lock()->cancel();
    request.transcript = std::move(transcript.text);
    request.lines = transcript.lines;
    auto summarising = summarise_transcript(app, state, std::move(request),
                                            std::move(relay_base_url), options.relay);
    const auto outcome = co_await std::move(summarising);

    // The upload comes before the meeting is ended, since `save_summary` reads the session id
    // again and uploads nothing without one.
    auto saving = save_summary(app, state, outcome);
    co_await std::move(saving);
    // The meeting is ended whatever the outcome was.
    auto ending = options.end_meeting(app, state);
    co_await std::move(ending);

    // Only a successful summary clears the stores and resets the windows; a failure keeps the
    // transcript.
    if (outcome) {
        clear_stores(state);
        app.emit("session:reset", Json::object());
        logging::info(kTarget, "session ended and transcript cleared");
    } else {
        logging::info(kTarget, "session closed; transcript kept for a retry");
    }
}

}  // namespace commands
