// The answer triggers: name keys and matches, questions, and the firing rules as tables over
// given instants; then whole triggers against the headless shell and the service stand-in.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "../test_support.hpp"
#include "../trigger/answer_rig.hpp"
#include "pipeline.hpp"

namespace {

using namespace std::chrono_literals;
using answer_test::AnswerRig;
using answer_test::payloads;
using testing_support::LogCapture;
using transcript::TranscriptSegment;

// Each case lists the keys expected in order: the name's key first, then each alias's key unless
// it repeats one already present or normalises to nothing, as "", "!!" and the second "mj" do.
// Dots, apostrophes and hyphens are dropped ("Dr. O'Neil" gives "dr oneil", "Mary-Jane" gives
// "maryjane"), outer white space is trimmed, and a name that is only spaces yields no key, so
// "tom" from the alias is the only one.
TEST(NameKeys, NormalisedUniqueAndInOrder) {
    struct Case {
        const char* user_name;
        std::vector<std::string> aliases;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"Dr. O'Neil", {}, {"dr oneil"}},
        {"Mary-Jane", {"MJ", "mj", " m.j. "}, {"maryjane", "mj"}},
        {"Anna", {"Anna", "", "!!", "Ann"}, {"anna", "ann"}},
        {"\u0130pek", {}, {"i\u0307pek"}},  // full lower case: İ becomes i + combining dot
        {"  ", {"Tom"}, {"tom"}},
        {"Zoë  Lee", {}, {"zoë  lee"}},  // inner white space is kept as is
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user_name);
        const auto state = pipeline::name_keys(c.user_name, c.aliases);
        EXPECT_EQ(state.keys, c.keys);
        // A freshly built state has never fired, so handing it to the name trigger arms the rule
        // again; CooldownUntilFreshKeys relies on this.
        EXPECT_FALSE(state.last_fired);
    }
}

// The bound is inclusive: "Anne" against "anna" is one substitution over four letters, exactly
// 0.25, and matches, while "Tim" against "tom" is 1/3 and does not. The two-word key "mary jane"
// is matched by "Mary" alone, and text of punctuation only matches nothing.
TEST(NameMatch, WithinAQuarterOfTheLongerWord) {
    struct Case {
        const char* text;
        std::vector<std::string> keys;
        bool matches;
    };
    const Case cases[] = {
        {"Ana, can you hear me?", {"anna"}, true},
        {"thanks Anne", {"anna"}, true},
        {"Hannah said so", {"anna"}, false},
        {"ask Mary about it", {"mary jane"}, true},
        {"Tim is here", {"tom"}, false},
        {"tom is here", {"tom"}, true},
        {"no names here", {"anna"}, false},
        {"--- ...", {"anna"}, false},
        {"ANNA!", {"anna"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pipeline::name_matches(c.text, c.keys), c.matches);
    }
    // The ratio is the edit distance over the longer word's length: "ana" to "anna" is one
    // insertion over 4 letters, 0.25; "hannah" to "anna" is two deletions over 6 letters, about
    // 0.33, above the quarter.
    EXPECT_FLOAT_EQ(pipeline::word_distance_ratio("ana", "anna"), 0.25f);
    EXPECT_FLOAT_EQ(pipeline::word_distance_ratio("hannah", "anna"), 2.0f / 6.0f);
}

// A question needs at least three words and either a final "?" after trailing white space is
// trimmed, or an opening phrase such as "Tell me", "Summarize" or "Walk me through". "What" is not
// an opener, so "What about Tuesday" without its mark fails, and an opener counts only at the
// start, so "please tell me more" fails. The lone marks in "so what ? ?" are not counted as words.
TEST(Questions, ThreeWordsAndAMarkOrAnOpener) {
    struct Case {
        const char* text;
        bool question;
    };
    const Case cases[] = {
        {"What about Tuesday?", true},       {"Okay?", false},
        {"Tell me about Kafka", true},       {"please tell me more", false},
        {"What about Tuesday?  \n", true},   {"so what ? ?", false},  // two words only
        {"Summarize the last sprint", true}, {"What about Tuesday", false},
        {"Walk me through it.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pipeline::is_question(c.text), c.question);
    }
}

// The question marks of the languages offered count as "?"; the word rule stays: at least three
// words between white space.
TEST(Questions, TheQuestionMarksOfTheLanguagesOffered) {
    // Cases are traced by their label, since the texts themselves are not readable in a trace. The
    // Arabic, full-width, small and small vertical marks end a question; the Greek question mark
    // does not, and a mark counts only at the end, after trailing white space such as " \n" is
    // trimmed. Text without spaces between its words is one word and fails the three-word rule
    // even with a mark.
    struct Case {
        const char* why;
        const char* text;
        bool question;
    };
    const Case cases[] = {
        {"Arabic",
         "\u0645\u0627 \u0647\u064A \u0623\u0643\u0628\u0631 "
         "\u0645\u062E\u0627\u0637\u0631\u0629\u061F",
         true},
        {"Persian, white space after the mark",
         "\u0686\u0647 \u0632\u0645\u0627\u0646\u06CC "
         "\u0634\u0631\u0648\u0639 "
         "\u0645\u06CC\u200C\u0634\u0648\u062F\u061F \n",
         true},
        {"Arabic mark after two words", "\u0645\u0627 \u0647\u064A\u061F", false},
        {"full-width mark, words between spaces",
         "\u4F60 \u6709 \u4EC0\u4E48 "
         "\u95EE\u9898\uFF1F",
         true},
        {"Japanese without spaces is one word",
         "\u6765\u9031\u306E\u6700\u5927\u306E"
         "\u30EA\u30B9\u30AF\u306F\u4F55\u3067"
         "\u3059\u304B\uFF1F",
         false},
        {"small question mark", "What about Tuesday\uFE56", true},
        {"small vertical question mark", "What about Tuesday\uFE16", true},
        {"a semicolon is no question mark", "What about Tuesday;", false},
        {"the Greek question mark is a semicolon", "What about Tuesday\u037E", false},
        {"a mark inside the text only", "\u061F What about Tuesday", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(pipeline::is_question(c.text), c.question);
    }
}

TEST(FiringRules, WholeSecondsSinceTheLastInstants) {
    // One instant serves every case, so each back-dated timestamp lies exactly the stated offset
    // before the `now` the rule is asked about.
    const auto now = rt::Clock::now();
    struct NameCase {
        const char* label;
        std::vector<std::string> keys;
        std::optional<rt::Clock::duration> since_fired;
        bool armed;
    };
    // The name rule needs keys and a cooldown of at least 15 s since it last fired: 14.8 s is
    // still short, exactly 15 s arms it, and with no keys it never arms.
    const NameCase names[] = {
        {"never fired", {"anna"}, std::nullopt, true},
        {"14.8 s ago", {"anna"}, 14800ms, false},
        {"15 s ago", {"anna"}, 15s, true},
        {"no keys", {}, std::nullopt, false},
    };
    for (const auto& c : names) {
        SCOPED_TRACE(c.label);
        pipeline::NameTriggerState state{c.keys, std::nullopt};
        if (c.since_fired) state.last_fired = now - *c.since_fired;
        EXPECT_EQ(pipeline::name_rule_armed(state, now), c.armed);
    }
    struct QuestionCase {
        const char* label;
        bool pending;
        std::optional<rt::Clock::duration> since_remote;
        std::optional<rt::Clock::duration> since_fired;
        bool due;
    };
    // The question rule needs something pending and a remote segment at least 2 s old (1.8 s is
    // too soon, none seen at all is never due), and after a trigger it also waits at least 4 s
    // since last_fired: 3 s holds it back, 4 s lets it through.
    const QuestionCase questions[] = {
        {"remote 2 s ago", true, 2s, std::nullopt, true},
        {"remote 1.8 s ago", true, 1800ms, std::nullopt, false},
        {"nothing pending", false, 10s, std::nullopt, false},
        {"no remote speech seen", true, std::nullopt, std::nullopt, false},
        {"pause 3 s after a trigger", true, 2s, 3s, false},
        {"pause 4 s after a trigger", true, 2s, 4s, true},
    };
    for (const auto& c : questions) {
        SCOPED_TRACE(c.label);
        pipeline::QuestionTriggerState state;
        if (c.pending) state.pending = {"What about Tuesday?"};
        if (c.since_remote) state.last_remote = now - *c.since_remote;
        if (c.since_fired) state.last_fired = now - *c.since_fired;
        EXPECT_EQ(pipeline::question_due(state, now), c.due);
    }
}

// All tests share the id "id". The fourth field marks the segment final, and the last stamps it
// with the current time in milliseconds.
TranscriptSegment final_segment(stt::Speaker speaker, std::string text) {
    return {"id", speaker, std::move(text), true, transcript::now_ms()};
}

// Blocks until the trigger step for this one segment returns. An answer it starts is checked
// afterwards through rig.wait_for on the answer events.
void run_segment(AnswerRig& rig, const TranscriptSegment& segment) {
    rt::block_on(rig.fixture.runtime.handle(),
                 pipeline::run_answer_triggers(rig.fixture.app(), rig.fixture.state, segment));
}

// The own microphone's final carries the name, so the name trigger answers with the trimmed text.
// Firing also empties the pending questions and sets the question rule's last_fired, which holds
// the question rule back for the next 4 s according to FiringRules.
TEST(NameTrigger, OwnMicrophoneFiresWithoutAskingTheSidecar) {
    AnswerRig rig;
    rig.server->set_sse_script(answer_test::token_chunks(1));
    auto child = std::make_shared<answer_test::RecordingChild>();
    rig.fixture.state.sidecar->lock()->child = child;
    rig.fixture.state.question_trigger->lock()->pending = {"What about Tuesday?"};
    LogCapture logs("info");
    run_segment(rig, final_segment(stt::Speaker::Me, "  Anna here  "));
    const auto events = rig.wait_for("answer:done", 1);
    const auto start = payloads(events, "answer:start").at(0);
    EXPECT_EQ(start["trigger"], "name");
    EXPECT_EQ(start["heard"], "Anna here");
    // The recording child stays empty: nothing is written to the sidecar process for a name
    // trigger.
    EXPECT_EQ(child->written(), "");
    EXPECT_EQ(logs.with_message("name trigger fired").size(), 1u);
    auto questions = rig.fixture.state.question_trigger->lock();
    EXPECT_TRUE(questions->pending.empty());
    EXPECT_TRUE(questions->last_fired.has_value());
}

// The second remote "Anna" comes within the 15 s cooldown and fires nothing. Fresh keys with no
// last_fired arm the rule again at once.
TEST(NameTrigger, CooldownUntilFreshKeys) {
    AnswerRig rig;
    rig.server->set_sse_script(answer_test::token_chunks(1));
    LogCapture logs("info");
    run_segment(rig, final_segment(stt::Speaker::Them, "Anna?"));
    run_segment(rig, final_segment(stt::Speaker::Them, "Anna, again"));
    EXPECT_EQ(logs.with_message("name trigger fired").size(), 1u);
    rig.fixture.state.name_trigger->set(pipeline::name_keys("Anna", {}));  // as set_config does
    run_segment(rig, final_segment(stt::Speaker::Them, "Anna, once more"));
    EXPECT_EQ(logs.with_message("name trigger fired").size(), 2u);
    EXPECT_EQ(payloads(rig.wait_for("answer:done", 2), "answer:start").size(), 2u);
}

// An interim remote segment only stamps last_remote, and the own microphone's question is never
// collected. A remote final is collected trimmed, and with listening off even a remote question is
// not collected.
TEST(QuestionCollection, OnlyRemoteFinalsWhileListening) {
    AnswerRig rig;
    auto& state = rig.fixture.state;
    run_segment(rig, {"1", stt::Speaker::Them, "What about Tuesday?", false, 1});
    run_segment(rig, final_segment(stt::Speaker::Me, "What about Tuesday?"));
    EXPECT_TRUE(state.question_trigger->lock()->pending.empty());
    EXPECT_TRUE(state.question_trigger->lock()->last_remote.has_value());  // the interim

    run_segment(rig, final_segment(stt::Speaker::Them, "  What about Tuesday? "));
    state.name_listening->store(false);
    run_segment(rig, final_segment(stt::Speaker::Them, "Tell me about Kafka"));
    EXPECT_EQ(state.question_trigger->lock()->pending,
              std::vector<std::string>{"What about Tuesday?"});
}

rt::Task<void> question_task_for(AnswerRig& rig, pipeline::TriggerTimings timings,
                                 rt::Clock::duration run_for) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The task is raced against a sleep with the `||` operator, so the coroutine ends when either
    // finishes and the other is cancelled. That bounds the test's run to `run_for`.
    auto task = pipeline::question_trigger_task(rig.fixture.app(), rig.fixture.state, timings);
    auto limit = rt::sleep_for(run_for);
    co_await (std::move(task) || std::move(limit));
}

TEST(QuestionTrigger, TwoQuestionsOneAnswerAfterThePause) {
    AnswerRig rig;
    rig.server->set_sse_script(answer_test::token_chunks(1));
    run_segment(rig, final_segment(stt::Speaker::Them, "What about Tuesday?"));
    // Real timings: the answer comes no sooner than 2 s after the last remote segment.
    const auto collected = rt::Clock::now();
    run_segment(rig, final_segment(stt::Speaker::Them, "Tell me about Kafka"));
    // Started after both segments, so only the firing by the spawned task is counted.
    LogCapture logs("info");
    rt::spawn(rig.fixture.runtime.handle(), question_task_for(rig, {}, 10s));
    const auto events = rig.wait_for("answer:start", 1);
    const auto waited = rt::Clock::now() - collected;
    rig.wait_for("answer:done", 1);
    EXPECT_GE(waited, 2s);
    EXPECT_LT(waited, 4s);
    const auto start = payloads(events, "answer:start").at(0);
    EXPECT_EQ(start["trigger"], "question");
    // The two pending questions go out as one answer, joined by a single space in the order they
    // were collected.
    EXPECT_EQ(start["heard"], "What about Tuesday? Tell me about Kafka");
    const auto fired = logs.with_message("question trigger fired (remote speaker paused)");
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].field("count"), "2");
}

TEST(QuestionTrigger, ListeningOffKeepsPending) {
    AnswerRig rig;
    rig.server->set_sse_script(answer_test::token_chunks(1));
    auto& state = rig.fixture.state;
    state.question_trigger->with([](pipeline::QuestionTriggerState& q) {
        q.pending = {"What about Tuesday?"};
        // Back-dated by 10 s, so the pause is over and only the listening switch keeps the
        // question from firing.
        q.last_remote = rt::Clock::now() - 10s;
    });
    state.name_listening->store(false);
    pipeline::TriggerTimings quick;
    // A 5 ms tick lets the task notice quickly that listening is back on.
    quick.question_tick = 5ms;
    rt::spawn(rig.fixture.runtime.handle(), question_task_for(rig, quick, 10s));
    // Nothing is collected while listening is off; what was pending fires once it is back on.
    run_segment(rig, final_segment(stt::Speaker::Them, "Tell me about Kafka"));
    state.name_listening->store(true);
    const auto start = payloads(rig.wait_for("answer:done", 1), "answer:start").at(0);
    EXPECT_EQ(start["heard"], "What about Tuesday?");
}

// The words a meeting's end finishes reach the consumer while the meeting ends: stored for its
// summary, they fire no answer of their own; the same words in a running meeting do.
TEST(NameTrigger, TheWordsFinishedAtTheEndOfAMeetingFireNothing) {
    // The same segment runs once while the meeting is ending and once while it runs: it is stored
    // in the session transcript both times, but only the running meeting fires the name trigger.
    for (const bool ending : {true, false}) {
        SCOPED_TRACE(ending ? "ending" : "running");
        AnswerRig rig;
        rig.server->set_sse_script(answer_test::token_chunks(1));
        rig.fixture.state.meeting.ending->store(ending);
        LogCapture logs("info");
        auto [sender, receiver] = rt::unbounded_channel<stt::SttOutput>();
        sender.send(stt::SttSegment{"them-6.00", "Anna, could you give", stt::Speaker::Them, true});
        { const auto closed = std::move(sender); }
        testing_support::run_task(
            rig.fixture.runtime,
            pipeline::stt_consumer_task(rig.fixture.app(), rig.fixture.state, std::move(receiver)));
        EXPECT_EQ(rig.fixture.state.session_transcript->lock()->lines.size(), 1u);
        EXPECT_EQ(logs.with_message("name trigger fired").size(), ending ? 0u : 1u);
        if (!ending) rig.wait_for("answer:done", 1);
    }
}

TEST(QuestionTrigger, WakesForAQuestionCollectedWhileItSleeps) {
    AnswerRig rig;
    rig.server->set_sse_script(answer_test::token_chunks(1));
    pipeline::TriggerTimings quick;
    quick.question_tick = 5ms;
    // Short timings keep the test fast: the task looks every 5 ms and waits only 50 ms after the
    // remote segment.
    quick.remote_pause = 50ms;
    // Started with nothing pending, the task sleeps until the question below is collected.
    rt::spawn(rig.fixture.runtime.handle(), question_task_for(rig, quick, 10s));
    run_segment(rig, final_segment(stt::Speaker::Them, "What about Tuesday?"));
    const auto start = payloads(rig.wait_for("answer:done", 1), "answer:start").at(0);
    EXPECT_EQ(start["heard"], "What about Tuesday?");
}

}  // namespace
