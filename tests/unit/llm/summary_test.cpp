// The meeting summary: the texts and the parts as pure functions, then whole end-of-meeting
// steps against the headless shell and the service stand-in.
#include "llm/summary.hpp"

#include <gtest/gtest.h>

#include "../test_support.hpp"
#include "../trigger/answer_rig.hpp"
#include "commands_summary.hpp"

namespace {

using answer_test::AnswerRig;
using answer_test::Json;
using answer_test::names;
using answer_test::payloads;
using devservice::Server;
using testing_support::LogCapture;

// Pins the lengths of the fixed prompt texts, so any edit to them shows up here, along with the
// exact part header and part-failure texts.
TEST(SummaryText, FixedTextsHaveTheirSizes) {
    EXPECT_EQ(llm::summary_text::kSummaryPrompt.size(), 831u);
    EXPECT_EQ(llm::summary_text::kPartNotesPrompt.size(), 536u);
    EXPECT_EQ(llm::summary_text::kHeadMarker.size(), 42u);
    EXPECT_EQ(llm::part_header(2, 3), "\n--- Part 2 of 3 ---\n");
    EXPECT_EQ(llm::condense_failed_text(2, 3, "boom"),
              "Could not summarise part 2 of 3: boom. The transcript has been kept \u2014 press "
              "\u23F9 again to retry.");
}

TEST(SummaryChunks, RunsOfWholeLinesUpToTheLimit) {
    // The two lines plus their line feeds make exactly 45000 bytes, the most one part holds; one
    // more b pushes line_b into a part of its own.
    const std::string line_a(20000, 'a');
    const std::string line_b(24998, 'b');  // with the two line feeds: 45000 bytes
    // Longer than a part on its own, yet kept whole as a single part between the parts of its
    // neighbours.
    const std::string huge(50000, 'h');
    struct Case {
        const char* label;
        std::string text;
        std::vector<std::string> parts;
    };
    // Lines end at \n with a preceding \r dropped, and a last line without a line feed is kept and
    // given one. Text made only of blank or white-space lines gives no part.
    const Case cases[] = {
        {"CRLF and no final line feed", "one\r\ntwo\nthree", {"one\ntwo\nthree\n"}},
        {"an empty remainder is no line", "one\n", {"one\n"}},
        {"blank text", "\n \n", {}},
        {"exactly the limit", line_a + "\n" + line_b + "\n", {line_a + "\n" + line_b + "\n"}},
        {"one byte over", line_a + "\n" + line_b + "b\n", {line_a + "\n", line_b + "b\n"}},
        {"a line longer than the limit", "x\n" + huge + "\ny\n", {"x\n", huge + "\n", "y\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(llm::split_transcript_chunks(c.text), c.parts);
    }
}

// One SSE event per token, JSON-escaped by dump, then a done event unless `done` is false, and
// optionally a stall after the last chunk. The reply has status 200, an empty body and an empty
// content type; its content comes from the script.
Server::Reply stream_of(std::vector<std::string> tokens, bool done = true, bool stall = false) {
    Server::EventScript script;
    for (const auto& token : tokens)
        script.chunks.push_back("data: " + Json{{"token", token}}.dump() + "\n\n");
    if (done) script.chunks.push_back("data: {\"done\":true}\n\n");
    script.stall_after = stall;
    return {200, "", "", script};
}

// `tokens`, then the stream's own error.
Server::Reply failing_after(std::vector<std::string> tokens, std::string error) {
    // Leaves out done so the error event is the stream's last.
    auto reply = stream_of(std::move(tokens), false);
    reply.events->chunks.push_back("data: " + Json{{"error", error}}.dump() + "\n\n");
    return reply;
}

struct SummaryRig : AnswerRig {
    SummaryRig() {
        // The upload goes through the shared service client, at its stored base address.
        fixture.state.service.http = net::HttpClient::default_client();
        fixture.state.service.base_url->set(server->base_url());
        options.end_meeting = [this](shell::AppHandle, state::AppState) -> rt::Task<void> {
            ++ended;
            co_return;
        };
    }
    void add_lines(std::size_t count, std::size_t bytes = 10) {
        fixture.state.session_transcript->with([&](transcript::SessionTranscript& session) {
            for (std::size_t i = 0; i < count; ++i) {
                session.lines.push_back({i % 2 ? stt::Speaker::Me : stt::Speaker::Them,
                                         std::string(bytes, static_cast<char>('a' + i % 26))});
                session.total_bytes += bytes;
            }
        });
    }
    void summarise() {
        rt::block_on(fixture.runtime.handle(),
                     commands::summarise_meeting(fixture.app(), fixture.state, options));
    }
    // True only when both the session transcript and the live transcript are empty.
    bool stores_cleared() {
        return fixture.state.session_transcript->lock()->lines.empty() &&
               fixture.state.transcript->lock()->empty();
    }
    // Each relay request body's user text, in request order.
    std::vector<std::string> relay_bodies_user() const {
        std::vector<std::string> out;
        for (const auto& request : relay_requests())
            out.push_back(Json::parse(request.body)["user"]);
        return out;
    }
    commands::SummaryOptions options;
    // Atomic because end_meeting runs on the runtime while the test thread reads the count.
    std::atomic<int> ended{0};
};

// One end-of-meeting step per row: what the relay and the upload answer, what the user sees.
TEST(SummariseMeeting, OutcomesAndWhatIsKept) {
    struct Case {
        const char* label;
        std::size_t lines;
        bool meeting;
        std::vector<Server::Reply> relay;
        std::vector<Server::Reply> upload;
        std::vector<std::string> events;
        Json done_error;
        Json saved;  // null: no "summary:saved"
        bool cleared;
    };
    // A success uploads the summary and resets the session. With nothing transcribed, no relay
    // request is made and the stores stay. A blank result ends without an error, but uploads
    // nothing and keeps the stores. A refused upload still reports summary:saved with saved false
    // and clears the stores. A stream error becomes the done error and keeps the stores, and with
    // no meeting the step ends before the relay.
    const Case cases[] = {
        {"success",
         2,
         true,
         {stream_of({"Dis", "cussed"})},
         {{200, "{}"}},
         {"answer:start", "answer:token", "answer:token", "answer:done", "summary:saved",
          "session:reset"},
         nullptr,
         Json{{"saved", true}, {"sessionId", "session-1"}},
         true},
        {"empty transcript",
         0,
         true,
         {},
         {},
         {"answer:start", "answer:done"},
         "Nothing was transcribed in this session yet.",
         nullptr,
         false},
        {"blank result",
         1,
         true,
         {stream_of({" ", "\n"})},
         {},
         {"answer:start", "answer:token", "answer:token", "answer:done"},
         nullptr,
         nullptr,
         false},
        {"upload refused",
         1,
         true,
         {stream_of({"ok"})},
         {{500, R"({"error":"boom","message":"Storage is down."})"}},
         {"answer:start", "answer:token", "answer:done", "summary:saved", "session:reset"},
         nullptr,
         Json{{"error", "server error 500: Storage is down."}, {"saved", false}},
         true},
        {"error mid-stream",
         1,
         true,
         {failing_after({"Dis", "cussed"}, "model overloaded")},
         {},
         {"answer:start", "answer:token", "answer:token", "answer:done"},
         "model overloaded",
         nullptr,
         false},
        {"meeting gone before",
         1,
         false,
         {},
         {},
         {"answer:start", "answer:done"},
         "no meeting is running",
         nullptr,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SummaryRig rig;
        rig.add_lines(c.lines);
        // Fills the live transcript too, so stores_cleared holds only when the step clears both
        // stores.
        rig.fixture.state.transcript->set({{"s", stt::Speaker::Them, "x", true, 1}});
        // An empty session id is what "no meeting" means to the step.
        if (!c.meeting) rig.fixture.state.meeting.session_id->set(std::nullopt);
        // Replies queued for a route are used one per request, in order.
        if (!c.relay.empty()) rig.server->queue_replies("POST", "llm/answer", c.relay);
        if (!c.upload.empty())
            rig.server->queue_replies("POST", "sessions/session-1/summary", c.upload);
        rig.summarise();
        const auto events = rig.fixture.shell->events();
        EXPECT_EQ(names(events), c.events);
        // answer:start reports the number of transcript lines as segments, even when the step
        // stops early.
        EXPECT_EQ(payloads(events, "answer:start").at(0)["segments"], c.lines);
        EXPECT_EQ(payloads(events, "answer:start").at(0)["trigger"], "summary");
        EXPECT_EQ(payloads(events, "answer:done").at(0)["error"], c.done_error);
        const auto saved = payloads(events, "summary:saved");
        if (c.saved.is_null()) {
            EXPECT_TRUE(saved.empty());
        } else {
            ASSERT_EQ(saved.size(), 1u);
            EXPECT_EQ(saved[0], c.saved);
        }
        EXPECT_EQ(rig.stores_cleared(), c.cleared);
        // Whatever the outcome, the step leaves capture paused and ends the meeting exactly once.
        EXPECT_TRUE(rig.fixture.state.paused->load());
        EXPECT_EQ(rig.ended.load(), 1);
        if (c.lines == 0) {
            EXPECT_TRUE(rig.relay_requests().empty());
        }
    }
}

TEST(SummariseMeeting, UploadsTheTextAsReceivedWithTheHeadMarker) {
    SummaryRig rig;
    rig.add_lines(1, 3);
    // With head_dropped set, the user text carries the head marker line before the first
    // transcript line.
    rig.fixture.state.session_transcript->lock()->head_dropped = true;
    rig.server->queue_replies("POST", "llm/answer", {stream_of({" Sum", "mary "})});
    rig.server->queue_replies("POST", "sessions/session-1/summary", {{200, "{}"}});
    LogCapture logs("info");
    rig.summarise();
    // The user text is the header, the marker, the single line "[them] aaa" from add_lines(1, 3),
    // then the closing instruction.
    EXPECT_EQ(rig.relay_bodies_user(),
              std::vector<std::string>{"Meeting transcript:\n[earlier part of the meeting was "
                                       "dropped]\n[them] aaa\n\nSummarise it as instructed."});
    std::string uploaded;
    for (const auto& request : rig.server->requests()) {
        if (request.target.ends_with("/summary")) uploaded = request.body;
    }
    // The upload keeps the leading and trailing spaces of the streamed text, so it is stored as
    // received, not trimmed.
    EXPECT_EQ(uploaded, R"({"summary":" Summary "})");
    const auto saved = logs.with_message("summary: saved");
    ASSERT_EQ(saved.size(), 1u);
    // " Summary " is 9 characters, spaces included.
    EXPECT_EQ(saved[0].field("chars"), "9");
    // 42 bytes of head marker plus "[them] aaa\n", which is 11 bytes.
    EXPECT_EQ(logs.with_message("summary: single pass").at(0).field("transcript_chars"),
              std::to_string(42 + 11));
}

TEST(SummariseMeeting, LongMeetingsGoThroughParts) {
    struct Case {
        const char* label;
        std::vector<Server::Reply> relay;
        std::size_t requests;
        Json done_error;
    };
    // Three parts need three note passes and one combining pass, four requests in all. If part 2
    // fails, the step stops after its second request, and the failure text names the part and the
    // status error.
    const Case cases[] = {
        {"three parts",
         {stream_of({" notes 1 "}), stream_of({"notes 2"}), stream_of({"notes 3\n"}),
          stream_of({"All"})},
         4,
         nullptr},
        {"part 2 fails",
         {stream_of({"notes 1"}), {502, "bad gateway", "text/plain"}},
         2,
         "Could not summarise part 2 of 3: service returned status 502: bad gateway. The "
         "transcript has been kept \u2014 press \u23F9 again to retry."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SummaryRig rig;
        // 44000-byte lines: any two together pass the 45000-byte part bound, so three lines give
        // three parts.
        rig.add_lines(3, 44000);  // each line is a part of its own
        rig.server->queue_replies("POST", "llm/answer", c.relay);
        rig.server->queue_replies("POST", "sessions/session-1/summary", {{200, "{}"}});
        rig.summarise();
        const auto users = rig.relay_bodies_user();
        ASSERT_EQ(users.size(), c.requests);
        // The first pass gets only the first part, which starts with its them line of a's.
        EXPECT_TRUE(users[0].starts_with("Meeting transcript:\n[them] aaaa"));
        EXPECT_EQ(payloads(rig.fixture.shell->events(), "answer:done").at(0)["error"],
                  c.done_error);
        if (c.requests == 4) {
            // Each part's notes are trimmed before being joined under their part headers, as "
            // notes 1 " and "notes 3\n" show.
            EXPECT_EQ(users[3],
                      "These are notes taken from consecutive parts of one meeting, in order:\n"
                      "\n--- Part 1 of 3 ---\nnotes 1\n\n--- Part 2 of 3 ---\nnotes 2\n"
                      "\n--- Part 3 of 3 ---\nnotes 3\n"
                      "\nWrite the single combined summary as instructed. Merge duplicates across "
                      "parts and keep it about the meeting as a whole.");
            EXPECT_TRUE(rig.stores_cleared());
        } else {
            // A failed part keeps the transcript, so pressing stop again can retry.
            EXPECT_FALSE(rig.stores_cleared());
        }
    }
}

TEST(SummariseMeeting, MeetingGoneDuringTheFinalPassUploadsNothing) {
    SummaryRig rig;
    rig.add_lines(1);
    // The hold keeps the relay reply back until released, so the session can be cleared while the
    // final pass is in flight.
    auto hold = std::make_shared<Server::Hold>();
    auto reply = stream_of({"Summary"});
    reply.hold = hold;
    rig.server->queue_replies("POST", "llm/answer", {reply});
    auto step = commands::summarise_meeting(rig.fixture.app(), rig.fixture.state, rig.options);
    // Spawned rather than blocked on, so the test thread can act while the step waits on the held
    // reply.
    auto done = boost::asio::co_spawn(rig.fixture.runtime.handle().executor(), std::move(step),
                                      boost::asio::use_future);
    // Waits for the relay request to arrive, so the session is cleared only after the step has
    // already checked for a meeting.
    ASSERT_TRUE(rig.server->wait_for_requests(1, std::chrono::seconds(10)));
    rig.fixture.state.meeting.session_id->set(std::nullopt);  // a billing stop, say
    hold->release();
    done.get();
    const auto events = rig.fixture.shell->events();
    EXPECT_EQ(names(events), (std::vector<std::string>{"answer:start", "answer:token",
                                                       "answer:done", "session:reset"}));
    // Only the relay request was made: nothing was uploaded, yet the session was reset and the
    // stores cleared.
    EXPECT_EQ(rig.server->requests().size(), 1u);
    EXPECT_TRUE(rig.stores_cleared());
}

// The ⏹ press cuts the answer streaming at that moment: it ends with a cancelled "answer:done"
// and none of its queued tokens follows the summary's "answer:start". A hotkey answer started
// while the final pass streams runs beside it: neither cuts the other, and what is uploaded is
// the summary's whole text.
TEST(SummariseMeeting, EndingCutsTheAnswerStreamingNotOneDuringTheFinalPass) {
    SummaryRig rig;
    rig.add_lines(1);
    auto pause = std::make_shared<Server::Hold>();
    auto summary = stream_of({"Discussed:", " ship", " on", " Friday"});
    summary.events->pause = pause;
    summary.events->pause_at = 2;  // two tokens shown, then the stream waits
    // Relay replies go out in request order. The first hotkey answer gets a burst that then
    // stalls, the summary gets the paused script, and the second hotkey answer gets "Sure.".
    rig.server->queue_replies("POST", "llm/answer",
                              {answer_test::burst_then_stall(4000), summary, stream_of({"Sure."})});
    rig.server->queue_replies("POST", "sessions/session-1/summary", {{200, "{}"}});
    // Fires one hotkey answer and waits for fire_answer to return; the stream itself keeps going
    // on the runtime.
    const auto hotkey_answer = [&rig] {
        rt::block_on(rig.fixture.runtime.handle(),
                     trigger::fire_answer(rig.fixture.app(), rig.fixture.state, std::nullopt, false,
                                          pipeline::TriggerKind::Hotkey));
    };
    hotkey_answer();
    // The first answer is already streaming when the summary step starts, so the step has an
    // answer to cut.
    rig.wait_for("answer:token", 1);
    auto step = commands::summarise_meeting(rig.fixture.app(), rig.fixture.state, rig.options);
    auto done = boost::asio::co_spawn(rig.fixture.runtime.handle().executor(), std::move(step),
                                      boost::asio::use_future);
    // Waits until the second answer:start, the summary's, has shown two tokens, where the pause
    // holds it, and returns its trigger id.
    const auto summary_id = [&rig] {
        const auto events = rig.fixture.shell->wait_for_events([](const auto& all) {
            const auto starts = payloads(all, "answer:start");
            if (starts.size() < 2) return false;
            std::size_t shown = 0;
            for (const auto& token : payloads(all, "answer:token"))
                shown += token["triggerId"] == starts[1]["triggerId"];
            return shown >= 2;
        });
        return payloads(events, "answer:start").at(1)["triggerId"];
    }();
    // A second hotkey answer during the paused final pass; it must run beside the summary and not
    // cut it.
    hotkey_answer();
    const auto beside_id =
        payloads(rig.wait_for("answer:start", 3), "answer:start").at(2)["triggerId"];
    rig.wait_for("answer:done", 2);  // the cut answer's and the one beside the summary
    // While the summary is paused, nothing has been uploaded or cleared.
    EXPECT_FALSE(rig.stores_cleared());
    // Releasing the pause lets the last two tokens through, and the step then finishes.
    pause->release();
    done.get();

    const auto events = rig.fixture.shell->events();
    const auto cut_id = payloads(events, "answer:start").at(0)["triggerId"];
    const auto cut = answer_test::cut_seen(events, cut_id, summary_id);
    EXPECT_EQ(cut.dones, std::vector{answer_test::cancelled_done(cut_id)});
    EXPECT_EQ(cut.tokens_after_newer, 0u);
    std::string summary_text;
    for (const auto& token : payloads(events, "answer:token")) {
        if (token["triggerId"] == summary_id) summary_text += token["token"];
    }
    // All four tokens, including the two that waited behind the pause, reached the shell in order.
    EXPECT_EQ(summary_text, "Discussed: ship on Friday");
    std::string uploaded;
    for (const auto& request : rig.server->requests()) {
        if (request.target.ends_with("/summary")) uploaded = request.body;
    }
    // The upload is the whole summary text, unaffected by the answer that ran beside it.
    EXPECT_EQ(uploaded, R"({"summary":"Discussed: ship on Friday"})");
    // The summary and the answer beside it each end with one done carrying a null error.
    for (const auto& id : {summary_id, beside_id}) {
        const auto seen = answer_test::cut_seen(events, id, Json());
        const auto completed = Json{{"error", nullptr}, {"triggerId", id}}.dump();
        EXPECT_EQ(seen.dones, std::vector{completed});
    }
    // The summary's done is the last answer:done, and the session reset comes after every other
    // event.
    EXPECT_EQ(payloads(events, "answer:done").back()["triggerId"], summary_id);
    EXPECT_EQ(names(events).back(), "session:reset");
    EXPECT_TRUE(rig.stores_cleared());
}

}  // namespace
