// The answer step and the hotkey: the user message and the start payload as pure functions, and
// whole answers against the headless shell and the service stand-in.
#include "trigger/hotkey.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <functional>
#include <regex>

#include "../dispatch.hpp"
#include "../test_support.hpp"
#include "answer_rig.hpp"

namespace {

using answer_test::AnswerRig;
using answer_test::Json;
using answer_test::payloads;
using testing_support::LogCapture;
using transcript::TranscriptSegment;

using testing_support::repeat;

// Each row pins the whole user message. Segments are trimmed and tagged by speaker, and interim
// ones are kept. Blank screen or heard text counts as absent, and the heard-question rule follows
// the closing only when something was heard.
TEST(AnswerText, UserMessageGoldens) {
    using namespace trigger::answer_text;
    const std::string closing(kClosing);
    // With heard text the closing is followed by the rule; without it the message ends at the
    // closing.
    const std::string heard_tail = std::string(kClosing) + std::string(kHeardRule);
    // The first segment is final and padded with spaces, the second interim; both show up, the
    // first trimmed.
    const std::vector<TranscriptSegment> two = {
        {"a", stt::Speaker::Them, "  How was Kafka?  ", true, 1},
        {"b", stt::Speaker::Me, "It went well", false, 2},
    };
    struct Case {
        const char* label;
        std::vector<TranscriptSegment> segments;
        std::optional<std::string> screen;
        std::optional<std::string> heard;
        std::string expected;
    };
    const Case cases[] = {
        {"nothing at all",
         {},
         std::nullopt,
         std::nullopt,
         "Transcript (most recent last):\n(no speech captured yet)\n" + closing},
        {"blank heard and blank screen",
         {},
         " \n ",
         "   ",
         "Transcript (most recent last):\n(no speech captured yet)\n" + closing},
        {"segments, screen and heard", two, "  slide 3 \n", " What about Kafka? ",
         "Transcript (most recent last):\n[them] How was Kafka?\n[me] It went well\n"
         "\nOn-screen text:\nslide 3\n"
         "\nThe question to answer, as the app heard it:\nWhat about Kafka?\n" +
             heard_tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(trigger::build_user_message(c.segments, c.screen, c.heard), c.expected);
    }
    // The goldens build their expectations from these constants, so only these length checks catch
    // an edit to the wording of the fixed texts.
    EXPECT_EQ(trigger::build_user_message({}, std::nullopt, std::nullopt).size(), 138u);
    EXPECT_EQ(kHeardHeading.size(), 46u);
    EXPECT_EQ(kHeardRule.size(), 154u);
    EXPECT_EQ(kScreenHeading.size(), 17u);
}

TEST(AnswerText, StartPayloadCountsBytesAndCutsThePreview) {
    const std::string e_acute = "\u00e9";
    struct Case {
        const char* label;
        std::optional<std::string> screen;
        Json ocr_chars;
        Json preview;
    };
    // ocrChars counts UTF-8 bytes of the untrimmed text, so 1000 é gives 2000. The preview is
    // trimmed and cut at 400 characters, with an ellipsis only when more remain. " " + 401 x + " "
    // counts 403 bytes, trims to 401 characters and previews 400 plus the ellipsis. Blank text
    // gives an empty preview, not null.
    const Case cases[] = {
        {"no screen text", std::nullopt, 0, nullptr},
        {"1000 characters", repeat(e_acute, 1000), 2000, repeat(e_acute, 400) + "\u2026"},
        {"exactly 400", repeat(e_acute, 400), 800, repeat(e_acute, 400)},
        {"401 after trimming 2", " " + repeat("x", 401) + " ", 403, repeat("x", 400) + "\u2026"},
        {"blank screen", "  \n", 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto payload = trigger::answer_start_payload("id", pipeline::TriggerKind::Question,
                                                           "heard", 2, c.screen);
        EXPECT_EQ(payload["ocrChars"], c.ocr_chars);
        EXPECT_EQ(payload["screenPreview"], c.preview);
    }
    // A hotkey answer with nothing heard and no screen still carries every member, as nulls and
    // zeros. dump() writes them sorted, the order nlohmann::json's default object keeps.
    const auto hotkey = trigger::answer_start_payload("id", pipeline::TriggerKind::Hotkey,
                                                      std::nullopt, 0, std::nullopt);
    EXPECT_EQ(hotkey.dump(), R"({"heard":null,"ocrChars":0,"screenPreview":null,)"
                             R"("segments":0,"trigger":"hotkey","triggerId":"id"})");
}

TEST(AnswerText, TriggerIdsAreVersionFourUuids) {
    // The regex requires version digit 4 and a variant digit from 8 to b.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const auto first = trigger::make_trigger_id();
    EXPECT_TRUE(std::regex_match(first, form)) << first;
    // One pair of calls only catches an id that never varies.
    EXPECT_NE(first, trigger::make_trigger_id());
}

// One whole answer per row: how the relay answers, and what the user and the log see.
TEST(FireAnswer, EndsWithTheStreamsOutcome) {
    struct Case {
        const char* label;
        bool signed_in;
        std::vector<devservice::Server::Reply> replies;
        std::size_t tokens;
        Json error;
        logging::Level level;
        const char* log_message;
    };
    // A streamed success ends with a null error at Info. A 502 carries status and body into the
    // error. Without a token the answer fails at Error.
    const Case cases[] = {
        {"37 tokens",
         true,
         {{200, "", "", devservice::Server::EventScript{answer_test::token_chunks(37)}}},
         37,
         nullptr,
         logging::Level::Info,
         "answer: complete"},
        {"a 502",
         true,
         {{502, "bad gateway", "text/plain"}},
         0,
         "service returned status 502: bad gateway",
         logging::Level::Error,
         "answer: stream failed"},
        {"signed out",
         false,
         {},
         0,
         "not signed in",
         logging::Level::Error,
         "answer: stream failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        AnswerRig rig;
        // Clearing the token makes fire_answer fail before it sends any request.
        if (!c.signed_in) rig.fixture.state.service.token->set(std::nullopt);
        if (!c.replies.empty()) rig.server->queue_replies("POST", "llm/answer", c.replies);
        LogCapture logs("info");
        // wait_for then polls the shell's events until an answer:done is recorded, so the checks
        // hold whether or not the stream ended before block_on returned.
        rt::block_on(rig.fixture.runtime.handle(),
                     trigger::fire_answer(rig.fixture.app(), rig.fixture.state, std::nullopt, false,
                                          pipeline::TriggerKind::Hotkey));
        const auto events = rig.wait_for("answer:done", 1);
        const auto starts = payloads(events, "answer:start");
        // Even a failed answer emits exactly one answer:start before its done.
        ASSERT_EQ(starts.size(), 1u);
        const auto id = starts[0]["triggerId"];
        EXPECT_EQ(payloads(events, "answer:token").size(), c.tokens);
        const auto done = payloads(events, "answer:done");
        ASSERT_EQ(done.size(), 1u);
        // A finished or failed answer's done holds only error and triggerId; only a cut answer
        // adds "cancelled".
        EXPECT_EQ(done[0], (Json{{"error", c.error}, {"triggerId", id}}));
        const auto lines = logs.with_message(c.log_message);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.level);
        // The log reports the token count even when it is zero.
        EXPECT_EQ(lines[0].field("tokens"), std::to_string(c.tokens));
        if (!c.signed_in) {
            EXPECT_TRUE(rig.relay_requests().empty());
        }
    }
}

TEST(FireAnswer, GathersTheWindowTheScreenAndTheSettings) {
    AnswerRig rig;
    auto& state = rig.fixture.state;
    rig.server->set_sse_script(answer_test::token_chunks(1));
    const auto now = transcript::now_ms();
    // A segment 121 seconds old falls outside the window and one 5 seconds old inside. So the
    // start counts one segment, and the message shows only the interim words.
    state.transcript->set({{"old", stt::Speaker::Them, "too old", true, now - 121000},
                           {"new", stt::Speaker::Me, "interim words", false, now - 5000}});
    auto child = std::make_shared<answer_test::RecordingChild>();
    // The recording child stands in for a running sidecar, so the OCR request line is written to
    // it and captured.
    state.sidecar->lock()->child = child;
    // The sidecar's reply, delivered as the supervisor would once the line was written.
    auto reply = [](sidecar::SharedLink link) -> rt::Task<void> {
        // The padded reply is 14 bytes, the count ocrChars reports untrimmed. The preview and
        // message show it trimmed to "Q3 roadmap".
        sidecar::deliver_ocr_reply(link, "  Q3 roadmap  ");
        co_return;
    };
    // Posted: a task spawned from a worker may start inline, while the writer holds the lock.
    child->on_write = [&] {
        boost::asio::post(rig.fixture.runtime.handle().executor(),
                          [&] { rt::spawn(rig.fixture.runtime.handle(), reply(state.sidecar)); });
    };
    LogCapture logs("info");
    rt::block_on(rig.fixture.runtime.handle(),
                 trigger::fire_answer(rig.fixture.app(), state, " What next? ", true,
                                      pipeline::TriggerKind::Question));
    const auto events = rig.wait_for("answer:done", 1);
    EXPECT_EQ(child->written(), "{\"cmd\":\"ocr\"}\n");
    const auto start = payloads(events, "answer:start").at(0);
    EXPECT_EQ(start["segments"], 1);
    EXPECT_EQ(start["ocrChars"], 14);
    EXPECT_EQ(start["screenPreview"], "Q3 roadmap");
    // The start payload keeps the heard text as given, while the user message below trims it.
    EXPECT_EQ(start["heard"], " What next? ");
    EXPECT_EQ(start["trigger"], "question");

    const auto requests = rig.relay_requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto body = Json::parse(requests[0].body);
    EXPECT_EQ(body["session_id"], "session-1");
    EXPECT_EQ(body["user"],
              "Transcript (most recent last):\n[me] interim words\n\nOn-screen text:\nQ3 roadmap\n"
              "\nThe question to answer, as the app heard it:\nWhat next?\n" +
                  std::string(trigger::answer_text::kClosing) +
                  std::string(trigger::answer_text::kHeardRule));
    // The system prompt carries the user name from the rig's config.
    EXPECT_TRUE(body["system"].get<std::string>().find("Anna") != std::string::npos);
    // The firing log line repeats the start payload's counts and the trigger kind.
    const auto fired = logs.with_message("trigger: firing answer");
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].field("trigger"), "question");
    EXPECT_EQ(fired[0].field("mode"), "Meeting");
    EXPECT_EQ(fired[0].field("ocr_chars"), "14");
    EXPECT_EQ(fired[0].field("segments"), "1");
}

// No child is installed, so the screen step yields nothing: ocrChars is 0 and the preview null,
// yet the answer still starts and ends.
TEST(FireAnswer, NoSidecarStartsWithoutScreenText) {
    AnswerRig rig;
    rig.server->set_sse_script(answer_test::token_chunks(1));
    rt::block_on(rig.fixture.runtime.handle(),
                 trigger::fire_answer(rig.fixture.app(), rig.fixture.state, std::nullopt, true,
                                      pipeline::TriggerKind::Hotkey));
    const auto start = payloads(rig.wait_for("answer:done", 1), "answer:start").at(0);
    EXPECT_EQ(start["ocrChars"], 0);
    EXPECT_EQ(start["screenPreview"], nullptr);
}

// A parse error leaves Ctrl+Space registered. A grab refused by the shell leaves nothing
// registered, so the old binding is released before the new one is tried.
TEST(Hotkey, InvalidKeepsTheOldOneAndARefusalLeavesNone) {
    AnswerRig rig;
    auto app = rig.fixture.app();
    auto& shortcuts = rig.fixture.shell->headless_shortcuts();
    ASSERT_TRUE(trigger::register_hotkey(app, rig.fixture.state, "Ctrl+Space"));
    const auto space = *shell::parse_accelerator("Ctrl+Space");
    EXPECT_EQ(shortcuts.registered(), std::vector{space});

    auto invalid = trigger::register_hotkey(app, rig.fixture.state, "Ctrl+");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "invalid hotkey 'Ctrl+': an empty part between '+' signs");
    EXPECT_EQ(shortcuts.registered(), std::vector{space});

    // The next registration fails with this message, and register_hotkey returns it unchanged.
    shortcuts.fail_register("grab refused by the X server");
    auto refused = trigger::register_hotkey(app, rig.fixture.state, "Alt+K");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "grab refused by the X server");
    EXPECT_TRUE(shortcuts.registered().empty());
}

// A press followed by a release yields a single answer; the release does not start a second.
TEST(Hotkey, PressAndReleaseGiveOneAnswer) {
    AnswerRig rig;
    rig.server->set_sse_script(answer_test::token_chunks(2));
    ASSERT_TRUE(trigger::register_hotkey(rig.fixture.app(), rig.fixture.state, "Ctrl+Space"));
    auto& shortcuts = rig.fixture.shell->headless_shortcuts();
    const auto space = *shell::parse_accelerator("Ctrl+Space");
    ASSERT_TRUE(shortcuts.press(space));
    ASSERT_TRUE(shortcuts.release(space));
    const auto events = rig.wait_for("answer:done", 1);
    EXPECT_EQ(payloads(events, "answer:start").size(), 1u);
    EXPECT_EQ(payloads(events, "answer:start")[0]["trigger"], "hotkey");
}

// A newer answer cuts the one streaming, whichever trigger starts it: the older ends with one
// "answer:done" marked cancelled and sends nothing after the newer "answer:start", though most of
// its burst was still queued; the newer answer completes as usual.
TEST(FireAnswer, ANewerAnswerCutsTheOneStreaming) {
    using namespace std::chrono_literals;
    // The burst is large, and the stalled body never ends the older answer on its own. So when the
    // newer one starts, most tokens are still queued and only the cut can stop them.
    constexpr std::size_t kBurst = 4000;
    struct Case {
        const char* label;
        std::function<void(AnswerRig&)> newer;
        const char* trigger;
    };
    const auto segment = [](const char* text) {
        return TranscriptSegment{"s", stt::Speaker::Them, text, true, transcript::now_ms()};
    };
    // Every row's newer answer starts through a different path. The answer-now command reports its
    // trigger as "hotkey".
    const Case cases[] = {
        {"the hotkey",
         [](AnswerRig& rig) {
             ASSERT_TRUE(trigger::register_hotkey(rig.fixture.app(), rig.fixture.state, "Ctrl+J"));
             const auto key = *shell::parse_accelerator("Ctrl+J");
             ASSERT_TRUE(rig.fixture.shell->headless_shortcuts().press(key));
         },
         "hotkey"},
        {"the answer-now button",
         [](AnswerRig& rig) {
             EXPECT_EQ(
                 testing_support::shown(testing_support::invoke_one(rig.fixture, "trigger_manual")),
                 "ok null");
         },
         "hotkey"},
        {"a question",
         [&](AnswerRig& rig) {
             // The shortened tick, pause and screen deadline let the question path fire within the
             // test's waits.
             pipeline::TriggerTimings quick;
             quick.question_tick = 5ms;
             quick.remote_pause = 50ms;
             quick.answer.screen_deadline = 50ms;
             const auto app = rig.fixture.app();
             // The question row spawns question_trigger_task with the quick timings before handing
             // over the segment. The name row passes its segment with default timings.
             rt::spawn(rig.fixture.runtime.handle(),
                       pipeline::question_trigger_task(app, rig.fixture.state, quick));
             rt::block_on(rig.fixture.runtime.handle(),
                          pipeline::run_answer_triggers(app, rig.fixture.state,
                                                        segment("What about Tuesday?"), quick));
         },
         "question"},
        {"the user's name",
         [&](AnswerRig& rig) {
             // The segment names "Anna", the name the rig's name trigger was set to, so it fires a
             // name answer.
             rt::block_on(rig.fixture.runtime.handle(),
                          pipeline::run_answer_triggers(rig.fixture.app(), rig.fixture.state,
                                                        segment("Anna, over to you")));
         },
         "name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        AnswerRig rig;
        // The replies are served in request order: the stalled burst to the older answer and two
        // tokens to the newer.
        rig.server->queue_replies(
            "POST", "llm/answer",
            {answer_test::burst_then_stall(kBurst),
             {200, "", "", devservice::Server::EventScript{answer_test::token_chunks(2)}}});
        LogCapture logs("info");
        rt::block_on(rig.fixture.runtime.handle(),
                     trigger::fire_answer(rig.fixture.app(), rig.fixture.state, std::nullopt, false,
                                          pipeline::TriggerKind::Hotkey));
        // Waiting for one token ensures the older answer is streaming before the newer one starts.
        rig.wait_for("answer:token", 1);
        c.newer(rig);
        // Two dones are expected: the older one, cancelled, and the newer one, complete.
        const auto events = rig.wait_for("answer:done", 2);

        const auto starts = payloads(events, "answer:start");
        ASSERT_EQ(starts.size(), 2u);
        const auto& older = starts[0]["triggerId"];
        const auto& newer = starts[1]["triggerId"];
        EXPECT_EQ(starts[1]["trigger"], c.trigger);
        const auto cut = answer_test::cut_seen(events, older, newer);
        EXPECT_EQ(cut.dones, std::vector{answer_test::cancelled_done(older)});
        EXPECT_EQ(cut.tokens_after_newer, 0u);
        EXPECT_GT(cut.tokens, 0u);
        // A null newer id never matches a start, so tokens_after_newer stays 0 and only the newer
        // answer's own tokens and dones are counted.
        const auto newer_seen = answer_test::cut_seen(events, newer, Json());
        EXPECT_EQ(newer_seen.tokens, 2u);
        const auto completed = Json{{"error", nullptr}, {"triggerId", newer}}.dump();
        EXPECT_EQ(newer_seen.dones, std::vector{completed});
        // After both end, the shared current answer holds the newer id.
        EXPECT_EQ(rig.fixture.state.current_answer->lock()->trigger_id, newer.get<std::string>());
        const auto logged = logs.with_message("answer: cancelled");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].level, logging::Level::Info);
        // The cancel log's count equals the tokens the user actually received from the older
        // answer.
        EXPECT_EQ(logged[0].field("tokens"), std::to_string(cut.tokens));
    }
}

}  // namespace
