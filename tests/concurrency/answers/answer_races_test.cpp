// Answers and the end-of-meeting summary racing on several threads against the service
// stand-in: answer steps replacing one another while their streams run, an answer and the end of
// the meeting arriving while the summary's final pass streams.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <thread>

#include "commands_summary.hpp"
#include "service/meeting.hpp"
#include "state.hpp"
#include "stt/deepgram.hpp"
#include "trigger/answer_rig.hpp"

namespace {

using namespace std::chrono_literals;
using answer_test::AnswerRig;
using answer_test::EmittedEvent;
using answer_test::Json;
using devservice::Server;

constexpr auto kPacing = 1ms;
constexpr std::size_t kStreamTokens = 20;
constexpr std::string_view kHotkey = "CmdOrCtrl+Shift+Space";

// `tokens` paced tokens, then the end, or (`stall`) a body that stays open without it.
Server::Reply paced_stream(std::size_t tokens, bool stall = false) {
    auto chunks = answer_test::token_chunks(tokens);
    if (stall) chunks.pop_back();
    return {200, "", "", Server::EventScript{std::move(chunks), kPacing, stall}};
}

// What one answer (one trigger id) showed, in emission order.
struct AnswerSeen {
    int starts = 0;
    std::size_t tokens = 0;
    std::string text;
    int dones = 0;
    bool token_after_done = false;
    bool before_start = false;
    Json error;
    std::string done;  // the last "answer:done" payload as sent
};

std::map<std::string, AnswerSeen> answers_by_id(const std::vector<EmittedEvent>& events) {
    std::map<std::string, AnswerSeen> seen;
    for (const auto& e : events) {
        if (!e.event.starts_with("answer:")) continue;
        const auto payload = Json::parse(e.payload);
        auto& answer = seen[payload["triggerId"].get<std::string>()];
        if (e.event != "answer:start" && answer.starts == 0) answer.before_start = true;
        if (e.event == "answer:start") {
            ++answer.starts;
        } else if (e.event == "answer:token") {
            ++answer.tokens;
            answer.text += payload["token"].get<std::string>();
            answer.token_after_done = answer.token_after_done || answer.dones > 0;
        } else if (e.event == "answer:done") {
            ++answer.dones;
            answer.error = payload["error"];
            answer.done = e.payload;
        }
    }
    return seen;
}

bool has_done_for(const std::vector<EmittedEvent>& events, const std::string& trigger_id) {
    for (const auto& e : events) {
        if (e.event == "answer:done" && Json::parse(e.payload)["triggerId"] == trigger_id)
            return true;
    }
    return false;
}

// Hotkey presses, manual answers and re-registrations of the hotkey (as `set_config` does) on
// four threads while the streams they start run: each step cancels what was registered before
// it, and whichever registration lands last is the one answer that is never cut. Every answer
// ends once: completed, or cut with a cancelled "answer:done".
TEST(AnswerRaces, ConcurrentStepsLeaveOneCurrentAnswerThatCompletes) {
    constexpr int kRounds = 5;
    AnswerRig rig;
    auto& state = rig.fixture.state;
    const auto app = rig.fixture.app();
    rig.server->set_sse_script(answer_test::token_chunks(kStreamTokens), kPacing);
    ASSERT_TRUE(trigger::register_hotkey(app, state, kHotkey).has_value());
    const auto accelerator = *shell::parse_accelerator(kHotkey);
    auto& shortcuts = rig.fixture.shell->headless_shortcuts();

    std::atomic<std::size_t> steps{0};
    std::vector<std::thread> threads;
    for (int presser = 0; presser < 2; ++presser) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (shortcuts.press(accelerator)) ++steps;  // false while re-registering
                shortcuts.release(accelerator);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            rt::block_on(rig.fixture.runtime.handle(),
                         trigger::fire_answer(app, state, std::nullopt, false,
                                              pipeline::TriggerKind::Hotkey));
            ++steps;
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) (void)trigger::register_hotkey(app, state, kHotkey);
    });
    for (auto& thread : threads) thread.join();
    ASSERT_GT(steps.load(), 0u);

    rig.wait_for("answer:start", steps.load());
    const auto current = state.current_answer->lock()->trigger_id;
    ASSERT_TRUE(current.has_value());
    const auto events = rig.fixture.shell->wait_for_events(
        [&](const std::vector<EmittedEvent>& all) { return has_done_for(all, *current); });

    rig.wait_for("answer:done", steps.load());

    const auto seen = answers_by_id(rig.fixture.shell->events());
    EXPECT_EQ(seen.size(), steps.load());
    for (const auto& [id, answer] : seen) {
        SCOPED_TRACE(id);
        EXPECT_EQ(answer.starts, 1);
        EXPECT_FALSE(answer.before_start);
        EXPECT_EQ(answer.dones, 1);
        EXPECT_FALSE(answer.token_after_done);
        EXPECT_EQ(answer.error, nullptr);
        const auto completed = Json{{"error", nullptr}, {"triggerId", id}}.dump();
        if (answer.done != answer_test::cancelled_done(id)) {
            EXPECT_EQ(answer.done, completed);
            EXPECT_EQ(answer.tokens, kStreamTokens);
        }
    }
    const auto& last = seen.at(*current);
    EXPECT_EQ(last.done, Json({{"error", nullptr}, {"triggerId", *current}}).dump());
    EXPECT_EQ(last.tokens, kStreamTokens);
}

// A newer answer cuts one whose forwarder is still sending a burst of tokens on a worker
// thread: none of them follows the newer "answer:start", and the cut one ends once, cancelled.
TEST(AnswerRaces, ACutAnswerSendsNothingAfterTheNewerStart) {
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        AnswerRig rig;
        rig.server->queue_replies(
            "POST", "llm/answer",
            {answer_test::burst_then_stall(2000), paced_stream(kStreamTokens)});
        const auto answer = [&rig] {
            rt::block_on(rig.fixture.runtime.handle(),
                         trigger::fire_answer(rig.fixture.app(), rig.fixture.state, std::nullopt,
                                              false, pipeline::TriggerKind::Hotkey));
        };
        answer();
        rig.wait_for("answer:token", 1);
        answer();
        const auto events = rig.wait_for("answer:done", 2);
        const auto starts = answer_test::payloads(events, "answer:start");
        ASSERT_EQ(starts.size(), 2u);
        const auto cut =
            answer_test::cut_seen(events, starts[0]["triggerId"], starts[1]["triggerId"]);
        EXPECT_EQ(cut.dones, std::vector{answer_test::cancelled_done(starts[0]["triggerId"])});
        EXPECT_EQ(cut.tokens_after_newer, 0u);
        EXPECT_EQ(answers_by_id(events).at(starts[1]["triggerId"]).tokens, kStreamTokens);
    }
}

// The text of `token_chunks(count)`, as the receiver joins it.
std::string token_text(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "t" + std::to_string(i) + " ";
    return text;
}

struct SummaryRaceRig : AnswerRig {
    static constexpr std::size_t kSummaryTokens = 200;

    // The relay answers the summary's final pass first, then the answers, in this order.
    explicit SummaryRaceRig(std::vector<Server::Reply> relay) {
        fixture.state.service.http = net::HttpClient::default_client();
        fixture.state.service.base_url->set(server->base_url());
        fixture.state.session_transcript->with([](transcript::SessionTranscript& session) {
            transcript::append_line(session, stt::Speaker::Them, "Shall we ship on Friday?");
            transcript::append_line(session, stt::Speaker::Me, "Yes, after the review.");
        });
        server->queue_replies("POST", "llm/answer", std::move(relay));
        server->queue_replies("POST", "sessions/session-1/summary", {{200, "{}"}});
    }

    // Starts the end-of-meeting step on the runtime; the future is ready once it finished.
    std::future<void> start_summary() {
        auto step = commands::summarise_meeting(fixture.app(), fixture.state, options);
        return boost::asio::co_spawn(fixture.runtime.handle().executor(), std::move(step),
                                     boost::asio::use_future);
    }

    // The summary's trigger id, once its first token was shown.
    std::string summary_streaming() {
        const auto events = wait_for("answer:token", 1);
        for (const auto& e : events) {
            if (e.event == "answer:start") return Json::parse(e.payload)["triggerId"];
        }
        return {};
    }

    std::vector<std::string> uploads() const {
        std::vector<std::string> out;
        for (const auto& request : server->requests()) {
            if (request.target.ends_with("/summary")) out.push_back(request.body);
        }
        return out;
    }

    std::atomic<int> ended{0};
    // Given whole: the default end step would bring in the sign-in commands.
    commands::SummaryOptions options{[this](shell::AppHandle, state::AppState) -> rt::Task<void> {
                                         ++ended;
                                         co_return;
                                     },
                                     {}};
};

// The other side asks a question and the user presses ⏹ at once: the question trigger fires while
// the summary's final pass streams, and later the hotkey is pressed while it still streams. Both
// answers run beside the summary, each to its end; the summary is not cut, its whole text is
// uploaded, and only then are the stores cleared.
TEST(SummaryRaces, AnswersDuringTheFinalPassRunBesideIt) {
    constexpr std::size_t kSummaryWhole = 40;
    constexpr std::size_t kShownBeforeAnswers = 19;
    auto pause = std::make_shared<Server::Hold>();
    auto summary_reply = paced_stream(kSummaryWhole);
    summary_reply.events->pause = pause;
    summary_reply.events->pause_at = kShownBeforeAnswers;
    SummaryRaceRig rig({summary_reply, paced_stream(kStreamTokens), paced_stream(kStreamTokens)});
    auto& state = rig.fixture.state;
    const auto app = rig.fixture.app();
    ASSERT_TRUE(trigger::register_hotkey(app, state, kHotkey).has_value());
    pipeline::TriggerTimings quick;
    quick.question_tick = 5ms;
    quick.remote_pause = 50ms;
    quick.answer.screen_deadline = 50ms;
    rt::spawn(rig.fixture.runtime.handle(), pipeline::question_trigger_task(app, state, quick));

    auto done = rig.start_summary();
    const auto summary_id = rig.summary_streaming();
    ASSERT_FALSE(summary_id.empty());
    rig.wait_for("answer:token", kShownBeforeAnswers);

    // "What about Tuesday?" reaches the question collection; the task fires 50 ms later.
    rt::block_on(rig.fixture.runtime.handle(),
                 pipeline::run_answer_triggers(
                     app, state, {"q", stt::Speaker::Them, "What about Tuesday?", true, 1}, quick));
    rig.wait_for("answer:done", 1);
    // The hotkey answer and the rest of the summary stream at the same time.
    ASSERT_TRUE(rig.fixture.shell->headless_shortcuts().press(*shell::parse_accelerator(kHotkey)));
    pause->release();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    done.get();
    const auto events = rig.wait_for("answer:done", 3);

    const auto seen = answers_by_id(events);
    ASSERT_EQ(seen.size(), 3u);
    const auto& summary = seen.at(summary_id);
    EXPECT_EQ(summary.tokens, kSummaryWhole);
    EXPECT_EQ(summary.text, token_text(kSummaryWhole));
    EXPECT_EQ(summary.dones, 1);
    EXPECT_EQ(summary.error, nullptr);
    const std::vector<std::string> uploaded = {Json{{"summary", token_text(kSummaryWhole)}}.dump()};
    EXPECT_EQ(rig.uploads(), uploaded);
    std::vector<std::string> kinds;
    for (const auto& e : events) {
        const auto payload = Json::parse(e.payload);
        if (e.event == "answer:start" && payload["triggerId"] != summary_id)
            kinds.push_back(payload["trigger"]);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"question", "hotkey"}));
    for (const auto& [id, answer] : seen) {
        SCOPED_TRACE(id);
        EXPECT_EQ(answer.starts, 1);
        EXPECT_EQ(answer.dones, 1);
        EXPECT_EQ(answer.done, Json({{"error", nullptr}, {"triggerId", id}}).dump());  // not cut
        EXPECT_FALSE(answer.token_after_done);
        if (id != summary_id) {
            EXPECT_EQ(answer.tokens, kStreamTokens);
        }
    }
    // Saved first, then the stores cleared, once.
    std::vector<std::string> ending;
    for (const auto& e : events) {
        if (e.event == "summary:saved" || e.event == "session:reset") ending.push_back(e.event);
    }
    EXPECT_EQ(ending, (std::vector<std::string>{"summary:saved", "session:reset"}));
    EXPECT_TRUE(state.session_transcript->lock()->lines.empty());
    EXPECT_EQ(rig.ended.load(), 1);
}

// The meeting is forgotten (a billing stop, say) while the final pass streams, and transcript
// segments keep arriving: nothing is uploaded, the stores are still cleared once.
TEST(SummaryRaces, MeetingEndingDuringTheFinalPassUploadsNothing) {
    SummaryRaceRig rig({paced_stream(SummaryRaceRig::kSummaryTokens)});
    auto done = rig.start_summary();
    const auto summary_id = rig.summary_streaming();
    ASSERT_FALSE(summary_id.empty());
    // Only once the final pass streams: segments stored before it would all be summarised.
    std::atomic<bool> summarising{true};
    std::thread consumer([&] {  // the transcript consumer keeps storing segments meanwhile
        for (int i = 0; summarising; ++i) {
            rig.fixture.state.session_transcript->with([&](transcript::SessionTranscript& s) {
                transcript::append_line(s, stt::Speaker::Them, "more words " + std::to_string(i));
            });
            std::this_thread::yield();
        }
    });
    const auto taken = service::take_meeting(rig.fixture.state.meeting);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    summarising = false;
    consumer.join();
    done.get();

    EXPECT_TRUE(taken.has_value());
    EXPECT_TRUE(rig.uploads().empty());
    const auto events = rig.fixture.shell->events();
    const auto seen = answers_by_id(events);
    EXPECT_EQ(seen.at(summary_id).dones, 1);
    EXPECT_EQ(seen.at(summary_id).tokens, SummaryRaceRig::kSummaryTokens);
    std::size_t resets = 0;
    for (const auto& e : events) {
        EXPECT_NE(e.event, "summary:saved");
        resets += e.event == "session:reset";
    }
    EXPECT_EQ(resets, 1u);
}

// A live session that finishes its words on a thread of its own, as the transcript consumer
// stores them: the line, then the mark. One that never answers keeps its mark.
class FinishingSink final : public stt::SttSink {
  public:
    FinishingSink(state::AppState state, std::optional<std::string> words)
        : state_(std::move(state)), words_(std::move(words)) {}
    ~FinishingSink() override {
        if (worker_.joinable()) worker_.join();
    }
    void send_audio(std::vector<std::uint8_t>) override {}
    void close() override {}
    void reconnect() override {}
    void finalize(std::optional<stt::FinalizeMark> mark) override {
        if (!mark) return;
        if (!words_) {
            kept_ = std::move(mark);
            return;
        }
        worker_ = std::thread([state = state_, words = *words_, mark = std::move(*mark)]() mutable {
            state.session_transcript->with([&](transcript::SessionTranscript& session) {
                transcript::append_line(session, stt::Speaker::Them, words);
            });
            (void)std::move(mark.reached).send(true);
        });
    }

  private:
    state::AppState state_;
    std::optional<std::string> words_;
    std::optional<stt::FinalizeMark> kept_;
    std::thread worker_;
};

// ⏹ twice at once while one session finishes the words under way on another thread and the other
// never answers: one summary, which reads the transcript once the first has its line and the
// other's limit has passed, so the words cut by ⏹ are in it.
TEST(SummaryRaces, TheSummaryReadsTheWordsTheSessionsFinish) {
    SummaryRaceRig rig({paced_stream(kStreamTokens)});
    auto& state = rig.fixture.state;
    auto sinks = std::make_shared<stt::SttSinks>();
    sinks->them = std::make_unique<FinishingSink>(state, "and the release notes");
    sinks->me = std::make_unique<FinishingSink>(state, std::nullopt);
    state.stt_sinks->set(sinks);
    rig.options.speech_finish_limit = 100ms;
    auto first = rig.start_summary();
    auto second = rig.start_summary();
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    first.get();
    second.get();

    std::vector<std::string> prompts;
    for (const auto& request : rig.server->requests()) {
        if (request.target.ends_with("/llm/answer")) {
            prompts.push_back(Json::parse(request.body)["user"].get<std::string>());
        }
    }
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_NE(prompts[0].find("[them] Shall we ship on Friday?\n[me] Yes, after the review.\n"
                              "[them] and the release notes\n"),
              std::string::npos)
        << prompts[0];
    EXPECT_EQ(rig.ended.load(), 1);
    EXPECT_FALSE(state.meeting.ending->load());
    state.stt_sinks->set(std::nullopt);  // the sinks join their threads here
}

}  // namespace
