#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../shell/fixture.hpp"
#include "../test_support.hpp"
#include "../trigger/answer_rig.hpp"
#include "pipeline.hpp"
#include "transcript/echo.hpp"

namespace {

using stt::Speaker;
using stt::SttSegment;

struct Outcome {
    std::vector<std::string> shown;    // "speaker:text" of each "transcript:segment", in order
    std::vector<std::string> lines;    // "speaker:text" of the session transcript
    std::vector<std::string> rolling;  // "id:text" of the rolling transcript
    std::vector<std::string> dropped;  // texts of the dropped-echo lines
    std::size_t echo_recent = 0;
    std::vector<std::string> removed;  // "speaker:id" of each "transcript:segment" with empty text
};

// A wait before the segment at `before` (its index) reaches the consumer.
struct Pause {
    std::size_t before;
    std::chrono::milliseconds wait;
};

// Feeds `segments` to a consumer on a headless shell, waiting where a pause says, and runs it
// until its queue ends.
Outcome consume(bool suppress_echo, const std::vector<SttSegment>& segments,
                std::optional<Pause> pause = std::nullopt) {
    auto config = config::config_defaults();
    config.suppress_echo = suppress_echo;
    testing_support::HeadlessFixture fixture(config);
    testing_support::LogCapture logs;
    auto [sender, receiver] = rt::unbounded_channel<stt::SttOutput>();
    std::thread feeder([&segments, pause, sender = std::move(sender)]() mutable {
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (pause && pause->before == i) std::this_thread::sleep_for(pause->wait);
            sender.send(segments[i]);
        }
    });
    testing_support::run_task(
        fixture.runtime,
        pipeline::stt_consumer_task(fixture.app(), fixture.state, std::move(receiver)));
    feeder.join();

    Outcome out;
    for (const auto& event : fixture.shell->events()) {
        if (event.event != "transcript:segment") continue;
        const auto payload = nlohmann::json::parse(event.payload);
        out.shown.push_back(payload["speaker"].get<std::string>() + ":" +
                            payload["text"].get<std::string>());
        if (payload["text"].get<std::string>().empty()) {
            EXPECT_TRUE(payload["isFinal"].get<bool>());
            out.removed.push_back(payload["speaker"].get<std::string>() + ":" +
                                  payload["id"].get<std::string>());
        }
    }
    for (const auto& line : fixture.state.session_transcript->get().lines) {
        out.lines.push_back(std::string(stt::speaker_wire(line.speaker)) + ":" + line.text);
    }
    for (const auto& segment : fixture.state.transcript->get()) {
        out.rolling.push_back(segment.id + ":" + segment.text);
    }
    for (const auto& line : logs.with_message("stt: dropped mic echo of remote speech")) {
        EXPECT_EQ(line.target, "nevlo_rivivud_lib::pipeline");
        EXPECT_EQ(line.level, logging::Level::Trace);
        out.dropped.push_back(line.field("text"));
    }
    out.echo_recent = fixture.state.echo_window->get().recent.size();
    return out;
}

TEST(SttConsumer, EchoDropAndStores) {
    const SttSegment them_interim{"them-1.00", "Is the demo", Speaker::Them, false};
    const SttSegment them_final{"them-1.00", "Is the demo ready for Friday?", Speaker::Them, true};
    const SttSegment me_echo{"me-1.05", "is the demo ready for friday", Speaker::Me, true};
    const SttSegment me_own{"me-4.00", " Yes, it ships Thursday. ", Speaker::Me, true};
    const SttSegment me_blank{"me-6.00", " \u00A0 ", Speaker::Me, true};
    const SttSegment me_dots{"me-7.00", "...", Speaker::Me, true};
    struct Case {
        const char* why;
        bool suppress;
        std::vector<SttSegment> in;
        Outcome expected;
    };
    const std::vector<Case> cases = {
        {"a mic final right after the same remote final is dropped",
         true,
         {them_interim, them_final, me_echo, me_own},
         {{"them:Is the demo", "them:Is the demo ready for Friday?",
           "me: Yes, it ships Thursday. "},
          {"them:Is the demo ready for Friday?", "me:Yes, it ships Thursday."},
          {"them-1.00:Is the demo ready for Friday?", "me-4.00: Yes, it ships Thursday. "},
          {"is the demo ready for friday"},
          1,
          {}}},
        {"with suppressEcho false nothing is dropped and the window still fills",
         false,
         {them_final, me_echo},
         {{"them:Is the demo ready for Friday?", "me:is the demo ready for friday"},
          {"them:Is the demo ready for Friday?", "me:is the demo ready for friday"},
          {"them-1.00:Is the demo ready for Friday?", "me-1.05:is the demo ready for friday"},
          {},
          1,
          {}}},
        {"a blank final adds no line but is kept and shown; punctuation is never dropped",
         true,
         {them_final, me_blank, me_dots},
         {{"them:Is the demo ready for Friday?", "me: \u00A0 ", "me:..."},
          {"them:Is the demo ready for Friday?", "me:..."},
          {"them-1.00:Is the demo ready for Friday?", "me-6.00: \u00A0 ", "me-7.00:..."},
          {},
          1,
          {}}},
        {"an interim is shown and kept but makes no line; its window entry is held",
         true,
         {them_interim, me_echo},
         {{"them:Is the demo", "me:is the demo ready for friday"},
          {"me:is the demo ready for friday"},
          {"them-1.00:Is the demo", "me-1.05:is the demo ready for friday"},
          {},
          0,
          {}}},
        {"a mic final matching the held remote interim is dropped",
         true,
         {SttSegment{"them-1.00", "is the demo ready for Friday", Speaker::Them, false}, me_echo},
         {{"them:is the demo ready for Friday"},
          {},
          {"them-1.00:is the demo ready for Friday"},
          {"is the demo ready for friday"},
          0,
          {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto out = consume(c.suppress, c.in);
        EXPECT_EQ(out.shown, c.expected.shown);
        EXPECT_EQ(out.lines, c.expected.lines);
        EXPECT_EQ(out.rolling, c.expected.rolling);
        EXPECT_EQ(out.dropped, c.expected.dropped);
        EXPECT_EQ(out.echo_recent, c.expected.echo_recent);
        EXPECT_EQ(out.removed, c.expected.removed);
    }
}

// A run of segments and what the windows and the stores are left with, with echo suppression on
// unless the case turns it off.
struct WithdrawalCase {
    const char* why;
    std::vector<SttSegment> in;
    std::vector<std::string> shown;
    std::vector<std::string> rolling;
    std::vector<std::string> lines;
    std::vector<std::string> removed;
    std::vector<std::string> dropped;
    bool suppress = true;
    std::optional<Pause> pause = std::nullopt;
};

void expect_withdrawals(const std::vector<WithdrawalCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto out = consume(c.suppress, c.in, c.pause);
        EXPECT_EQ(out.shown, c.shown);
        EXPECT_EQ(out.rolling, c.rolling);
        EXPECT_EQ(out.lines, c.lines);
        EXPECT_EQ(out.removed, c.removed);
        EXPECT_EQ(out.dropped, c.dropped);
    }
}

// The microphone's interim result can come before the remote interim it echoes has grown to
// match it; its final, dropped as echo, then withdraws what the interim left.
TEST(SttConsumer, EchoFinalWithdrawsItsInterims) {
    const SttSegment them_what{"them-15.00", "What", Speaker::Them, false};
    const SttSegment them_more{"them-15.00", "What is the first", Speaker::Them, false};
    const SttSegment them_final{"them-15.00", "What is the first risk?", Speaker::Them, true};
    // Microphone ids with the same start: only the speaker tells them apart.
    const SttSegment me_what_is{"me-15.00", "What is", Speaker::Me, false};
    const SttSegment me_what_is_the{"me-15.00", "What is the", Speaker::Me, false};
    const SttSegment me_echo_interim{"me-15.00", "What is the first", Speaker::Me, false};
    const SttSegment me_echo_final{"me-15.00", "What is the first risk?", Speaker::Me, true};
    const SttSegment me_own_interim{"me-20.00", "Sure, the", Speaker::Me, false};
    const SttSegment me_own_final{"me-20.00", "Sure, the budget.", Speaker::Me, true};
    expect_withdrawals({
        {"an interim shown before the remote caught up leaves with its echo final",
         {them_what, me_what_is, them_more, them_final, me_echo_final},
         {"them:What", "me:What is", "them:What is the first", "them:What is the first risk?",
          "me:"},
         {"them-15.00:What is the first risk?"},
         {"them:What is the first risk?"},
         {"me:me-15.00"},
         {"What is the first risk?"}},
        {"several shown interims, a later one dropped: one removal for the line",
         {me_what_is, them_what, me_what_is_the, them_more, me_echo_interim, them_final,
          me_echo_final},
         {"me:What is", "them:What", "me:What is the", "them:What is the first",
          "them:What is the first risk?", "me:"},
         {"them-15.00:What is the first risk?"},
         {"them:What is the first risk?"},
         {"me:me-15.00"},
         {"What is the first", "What is the first risk?"}},
        {"an echo final whose interim results were all dropped sends no removal",
         {them_more, me_echo_interim, them_final, me_echo_final},
         {"them:What is the first", "them:What is the first risk?"},
         {"them-15.00:What is the first risk?"},
         {"them:What is the first risk?"},
         {},
         {"What is the first", "What is the first risk?"}},
        {"an interim followed by a final that is not echo stays, replaced by the final",
         {them_final, me_own_interim, me_own_final},
         {"them:What is the first risk?", "me:Sure, the", "me:Sure, the budget."},
         {"them-15.00:What is the first risk?", "me-20.00:Sure, the budget."},
         {"them:What is the first risk?", "me:Sure, the budget."},
         {},
         {}},
        {"an echo final leaves a final line of its id untouched",
         {SttSegment{"me-15.00", "Bravo is my answer.", Speaker::Me, true}, them_final,
          me_echo_final},
         {"me:Bravo is my answer.", "them:What is the first risk?"},
         {"me-15.00:Bravo is my answer.", "them-15.00:What is the first risk?"},
         {"me:Bravo is my answer.", "them:What is the first risk?"},
         {},
         {"What is the first risk?"}},
        {"an echo final withdraws only its own line",
         {them_what, me_own_interim, me_what_is, them_final, me_echo_final, me_own_final},
         {"them:What", "me:Sure, the", "me:What is", "them:What is the first risk?",
          "me:", "me:Sure, the budget."},
         {"them-15.00:What is the first risk?", "me-20.00:Sure, the budget."},
         {"them:What is the first risk?", "me:Sure, the budget."},
         {"me:me-15.00"},
         {"What is the first risk?"}},
    });
}

// A short remote utterance often comes without an interim, so the echo's final can reach the
// consumer before the remote words it repeats. Those words withdraw it once they arrive: from the
// windows, the rolling transcript and the session transcript.
TEST(SttConsumer, RemoteWordsWithdrawTheirEarlierEcho) {
    const SttSegment them_what{"them-15.00", "What", Speaker::Them, false};
    const SttSegment them_more{"them-15.00", "What is the first", Speaker::Them, false};
    const SttSegment them_final{"them-15.00", "What is the first risk?", Speaker::Them, true};
    const SttSegment me_echo{"me-14.90", "What is the first risk?", Speaker::Me, true};
    const SttSegment me_own{"me-20.00", "Sure, the budget.", Speaker::Me, true};
    expect_withdrawals({
        {"the remote final withdraws the echo kept before it",
         {me_echo, them_final},
         {"me:What is the first risk?", "me:", "them:What is the first risk?"},
         {"them-15.00:What is the first risk?"},
         {"them:What is the first risk?"},
         {"me:me-14.90"},
         {"What is the first risk?"}},
        {"it goes once the remote words match, not before",
         {me_echo, them_what, them_more, them_final},
         {"me:What is the first risk?", "them:What", "them:What is the first",
          "me:", "them:What is the first risk?"},
         {"them-15.00:What is the first risk?"},
         {"them:What is the first risk?"},
         {"me:me-14.90"},
         {"What is the first risk?"}},
        {"the user's own words beside it stay",
         {me_echo, me_own, them_final},
         {"me:What is the first risk?", "me:Sure, the budget.",
          "me:", "them:What is the first risk?"},
         {"me-20.00:Sure, the budget.", "them-15.00:What is the first risk?"},
         {"me:Sure, the budget.", "them:What is the first risk?"},
         {"me:me-14.90"},
         {"What is the first risk?"}},
        {"different words are never touched",
         {me_own, them_final},
         {"me:Sure, the budget.", "them:What is the first risk?"},
         {"me-20.00:Sure, the budget.", "them-15.00:What is the first risk?"},
         {"me:Sure, the budget.", "them:What is the first risk?"},
         {},
         {}},
        {"with suppressEcho false nothing is withdrawn",
         {me_echo, them_final},
         {"me:What is the first risk?", "them:What is the first risk?"},
         {"me-14.90:What is the first risk?", "them-15.00:What is the first risk?"},
         {"me:What is the first risk?", "them:What is the first risk?"},
         {},
         {},
         false},
    });
}

// The echo and the remote words it repeats arrive within moments of each other; remote words
// that come later are the other side's reply, and the user's line stays. Here the consumer sees
// the remote words just after the user's line, then a second later, as a reply comes.
TEST(SttConsumer, AReplyThatRepeatsTheUserLeavesTheUsersLine) {
    const SttSegment me_commits{"me-30.00", "We ship on Thursday.", Speaker::Me, true};
    const SttSegment them_confirms{"them-32.00", "Okay, so we ship on Thursday?", Speaker::Them,
                                   true};
    expect_withdrawals({
        {"at once: withdrawn as echo",
         {me_commits, them_confirms},
         {"me:We ship on Thursday.", "me:", "them:Okay, so we ship on Thursday?"},
         {"them-32.00:Okay, so we ship on Thursday?"},
         {"them:Okay, so we ship on Thursday?"},
         {"me:me-30.00"},
         {"We ship on Thursday."}},
        {"a second later: the reply leaves the user's line",
         {me_commits, them_confirms},
         {"me:We ship on Thursday.", "them:Okay, so we ship on Thursday?"},
         {"me-30.00:We ship on Thursday.", "them-32.00:Okay, so we ship on Thursday?"},
         {"me:We ship on Thursday.", "them:Okay, so we ship on Thursday?"},
         {},
         {},
         true,
         Pause{1, std::chrono::seconds(1)}},
    });
}

// The session withdraws an interim result that the service ended without a final (no words in
// its final, or a result of another start): it leaves the rolling transcript and the windows, and
// goes nowhere else.
TEST(SttConsumer, AWithdrawalRemovesTheInterimsOfItsId) {
    const SttSegment them_um{"them-3.00", "um so", Speaker::Them, false};
    const SttSegment them_alpha{"them-4.00", "Alpha goes first.", Speaker::Them, true};
    const SttSegment me_bravo{"me-5.00", "Bravo is", Speaker::Me, false};
    expect_withdrawals({
        {"a remote interim, then its withdrawal",
         {them_um, stt::withdrawal("them-3.00", Speaker::Them), them_alpha},
         {"them:um so", "them:", "them:Alpha goes first."},
         {"them-4.00:Alpha goes first."},
         {"them:Alpha goes first."},
         {"them:them-3.00"},
         {}},
        {"a microphone interim, then its withdrawal",
         {me_bravo, them_alpha, stt::withdrawal("me-5.00", Speaker::Me)},
         {"me:Bravo is", "them:Alpha goes first.", "me:"},
         {"them-4.00:Alpha goes first."},
         {"them:Alpha goes first."},
         {"me:me-5.00"},
         {}},
        {"nothing of the id shown: nothing sent",
         {stt::withdrawal("them-3.00", Speaker::Them), them_alpha},
         {"them:Alpha goes first."},
         {"them-4.00:Alpha goes first."},
         {"them:Alpha goes first."},
         {},
         {}},
        {"a final line of the id stays",
         {them_alpha, stt::withdrawal("them-4.00", Speaker::Them)},
         {"them:Alpha goes first."},
         {"them-4.00:Alpha goes first."},
         {"them:Alpha goes first."},
         {},
         {}},
    });
}

// How an answer showed beside the transcript: each "transcript:segment" as "speaker:text" and
// each "answer:start" as "answer:" and its heard text, in the order they were sent; the session
// transcript; the transcript part of each prompt the relay got.
struct AnswerSeen {
    std::vector<std::string> shown;
    std::vector<std::string> lines;
    std::vector<std::string> prompts;
};

// The transcript lines of a prompt's user message: between its heading and the blank line after.
std::string prompt_transcript(const std::string& user) {
    const auto heading = trigger::answer_text::kHeading;
    EXPECT_TRUE(user.starts_with(heading));
    return user.substr(heading.size(), user.find("\n\n") - heading.size() + 1);
}

// A consumer on the rig's runtime; the future is ready once its queue has ended.
std::future<void> start_consumer(answer_test::AnswerRig& rig,
                                 rt::Receiver<stt::SttOutput> receiver) {
    return rt::asio::co_spawn(
        rt::asio::make_strand(rig.fixture.runtime.handle().executor()),
        pipeline::stt_consumer_task(rig.fixture.app(), rig.fixture.state, std::move(receiver)),
        rt::asio::use_future);
}

// Runs a consumer for the user "Anna" over `segments`, all queued before it starts so that each
// follows the one before at once; the queue stays open until one answer is done.
AnswerSeen consume_until_answered(bool suppress_echo, const std::vector<SttSegment>& segments) {
    answer_test::AnswerRig rig;
    rig.server->set_sse_script(answer_test::token_chunks(1));
    rig.fixture.state.config->lock()->suppress_echo = suppress_echo;
    auto [sender, receiver] = rt::unbounded_channel<stt::SttOutput>();
    for (const auto& segment : segments) sender.send(segment);
    auto consumer = start_consumer(rig, std::move(receiver));
    rig.wait_for("answer:done", 1);
    { const auto closed = std::move(sender); }
    consumer.get();

    AnswerSeen seen;
    for (const auto& event : rig.fixture.shell->events()) {
        const auto payload = nlohmann::json::parse(event.payload);
        if (event.event == "transcript:segment") {
            seen.shown.push_back(payload["speaker"].get<std::string>() + ":" +
                                 payload["text"].get<std::string>());
        } else if (event.event == "answer:start") {
            seen.shown.push_back("answer:" + payload["heard"].get<std::string>());
        }
    }
    for (const auto& line : rig.fixture.state.session_transcript->get().lines) {
        seen.lines.push_back(std::string(stt::speaker_wire(line.speaker)) + ":" + line.text);
    }
    for (const auto& request : rig.relay_requests()) {
        const auto body = nlohmann::json::parse(request.body);
        seen.prompts.push_back(prompt_transcript(body["user"].get<std::string>()));
    }
    return seen;
}

// The microphone's final of the other side's words can come just ahead of their own: it starts
// no answer until their result can no longer withdraw it, so the one answer is heard from their
// words. The user's own line still fires, once that window has passed; with echo suppression off
// nothing can withdraw it, and it fires at once.
TEST(SttConsumer, MicrophoneFinalsFireOnceTheyCanNoLongerBeEcho) {
    const SttSegment me_copy{"me-6.00", "Anna, could you give", Speaker::Me, true};
    const SttSegment them_asks{"them-6.02", "Anna, could you give us the update?", Speaker::Them,
                               true};
    const SttSegment me_own{"me-9.00", "This is Anna speaking.", Speaker::Me, true};
    const SttSegment them_greets{"them-9.50", "Welcome aboard.", Speaker::Them, true};
    struct Case {
        const char* why;
        bool suppress;
        std::vector<SttSegment> in;
        AnswerSeen expected;
    };
    const std::vector<Case> cases = {
        {"the copy ahead of the other side's words is withdrawn and fires nothing",
         true,
         {me_copy, them_asks},
         {{"me:Anna, could you give", "me:", "them:Anna, could you give us the update?",
           "answer:Anna, could you give us the update?"},
          {"them:Anna, could you give us the update?"},
          {"[them] Anna, could you give us the update?\n"}}},
        {"the user's own name fires after the window, behind a line that came later",
         true,
         {me_own, them_greets},
         {{"me:This is Anna speaking.", "them:Welcome aboard.", "answer:This is Anna speaking."},
          {"me:This is Anna speaking.", "them:Welcome aboard."},
          {"[me] This is Anna speaking.\n[them] Welcome aboard.\n"}}},
        {"with suppressEcho false the user's name fires at once",
         false,
         {me_own, them_greets},
         {{"me:This is Anna speaking.", "answer:This is Anna speaking.", "them:Welcome aboard."},
          {"me:This is Anna speaking.", "them:Welcome aboard."},
          {"[me] This is Anna speaking.\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto seen = consume_until_answered(c.suppress, c.in);
        EXPECT_EQ(seen.shown, c.expected.shown);
        EXPECT_EQ(seen.lines, c.expected.lines);
        EXPECT_EQ(seen.prompts, c.expected.prompts);
    }
}

// A microphone final whose triggers wait fires nothing when the meeting starts ending meanwhile,
// nor when the queue ends first: the sessions are gone.
TEST(SttConsumer, AWaitingMicrophoneFinalFiresNothingOnceTheMeetingOrTheQueueEnds) {
    for (const bool meeting_ends : {true, false}) {
        SCOPED_TRACE(meeting_ends ? "the meeting ends" : "the queue ends");
        answer_test::AnswerRig rig;
        rig.server->set_sse_script(answer_test::token_chunks(1));
        testing_support::LogCapture logs("info");
        auto [sender, receiver] = rt::unbounded_channel<stt::SttOutput>();
        auto [reached, mark_reached] = rt::oneshot<bool>();
        sender.send(SttSegment{"me-9.00", "This is Anna speaking.", Speaker::Me, true});
        sender.send(stt::FinalizeMark{std::move(reached)});
        std::optional<rt::Sender<stt::SttOutput>> open(std::move(sender));
        if (!meeting_ends) open.reset();
        auto consumer = start_consumer(rig, std::move(receiver));
        if (meeting_ends) {
            ASSERT_TRUE(testing_support::run_task(rig.fixture.runtime, mark_reached.recv()));
            const auto line_kept_by = rt::Clock::now();
            rig.fixture.state.meeting.ending->store(true);
            // The line was kept before the mark was reached: once this sleep ends it is due.
            std::this_thread::sleep_until(transcript::late_echo_deadline(line_kept_by));
            open.reset();
        }
        consumer.get();
        EXPECT_EQ(rig.fixture.state.session_transcript->get().lines.size(), 1u);
        EXPECT_TRUE(logs.with_message("name trigger fired").empty());
        EXPECT_TRUE(answer_test::payloads(rig.fixture.shell->events(), "answer:start").empty());
    }
}

TEST(SttConsumer, PayloadBytesAndTraceLine) {
    testing_support::HeadlessFixture fixture;
    testing_support::LogCapture logs;
    auto [sender, receiver] = rt::unbounded_channel<stt::SttOutput>();
    sender.send(SttSegment{"me-2.50", "  \"Caf\u00E9\" ok?\n", Speaker::Me, false});
    { auto gone = std::move(sender); }
    const auto before = transcript::now_ms();
    testing_support::run_task(
        fixture.runtime,
        pipeline::stt_consumer_task(fixture.app(), fixture.state, std::move(receiver)));
    const auto after = transcript::now_ms();

    const auto events = fixture.shell->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "transcript:segment");
    const std::string head =
        R"({"id":"me-2.50","speaker":"me","text":"  \"Café\" ok?\n","isFinal":false,"tsMs":)";
    ASSERT_EQ(events[0].payload.substr(0, head.size()), head);
    ASSERT_EQ(events[0].payload.back(), '}');
    const auto ts = std::stoull(events[0].payload.substr(head.size()));
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);

    const auto lines = logs.with_message("stt: segment");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "nevlo_rivivud_lib::pipeline");
    EXPECT_EQ(lines[0].level, logging::Level::Trace);
    EXPECT_EQ(lines[0].field("speaker"), "Me");
    EXPECT_EQ(lines[0].field("is_final"), "false");
    EXPECT_EQ(lines[0].field("text"), "  \"Caf\u00E9\" ok?\n");
}

}  // namespace
