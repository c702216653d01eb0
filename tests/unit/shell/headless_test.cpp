/*
 * Drives the headless shell through a HeadlessFixture, with no display. Events emitted through an
 * AppHandle are recorded by the shell together with their payload serialised as JSON text. A test
 * can read the record at once, or block in wait_for_events until a predicate over the record holds
 * or a time limit passes. Commands invoked from a page get their answers recorded under the
 * request id that invoke returned.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fixture.hpp"

namespace {

using testing_support::HeadlessFixture;

TEST(HeadlessShell, RecordsEventsWithTheirPayloadText) {
    HeadlessFixture fixture;
    const auto app = fixture.app();
    app.emit("rivivud:opacity", nlohmann::json{{"opacity", 0.15f}});
    app.emit("billing:update", nlohmann::json{{"stop", false}, {"remainingMinutes", 9}});
    nlohmann::ordered_json segment;
    segment["id"] = "them-1";
    segment["speaker"] = "them";
    app.emit("transcript:segment", segment);

    const auto events = fixture.shell->events();
    ASSERT_EQ(events.size(), 3u);
    // Widened from the 32-bit float; members assembled one by one are key-sorted; a record
    // keeps its declared order.
    EXPECT_EQ(events[0].event, "rivivud:opacity");
    EXPECT_EQ(events[0].payload, R"({"opacity":0.15000000596046448})");
    EXPECT_EQ(events[1].payload, R"({"remainingMinutes":9,"stop":false})");
    EXPECT_EQ(events[2].payload, R"({"id":"them-1","speaker":"them"})");
}

TEST(HeadlessShell, WaitsForEventsFromOtherThreads) {
    HeadlessFixture fixture;
    const auto app = fixture.app();
    const auto two_updates = [](const std::vector<shell::headless::EmittedEvent>& events) {
        return std::count_if(events.begin(), events.end(),
                             [](const auto& e) { return e.event == "status:update"; }) >= 2;
    };
    // The handle is copied into the thread, so emitting from outside the test thread is what gets
    // exercised.
    std::thread emitter([app] {
        app.emit("transcript:segment", nlohmann::json::object());
        app.emit("status:update", nlohmann::json{{"audio", false}});
        app.emit("status:update", nlohmann::json{{"audio", true}});
    });
    // Blocks until the predicate holds over the record; the transcript event is recorded too but
    // does not count toward the two updates.
    const auto events = fixture.shell->wait_for_events(two_updates);
    emitter.join();
    EXPECT_TRUE(two_updates(events));

    // Unmet, it gives up after the limit with what was recorded.
    const auto more = fixture.shell->wait_for_events([](const auto& all) { return all.size() > 3; },
                                                     std::chrono::milliseconds(20));
    // The thread emitted exactly three events, so the predicate never holds and the call returns
    // those three once 20 ms have passed.
    EXPECT_EQ(more.size(), 3u);
}

TEST(HeadlessShell, AnswersUnknownCommandsWithoutAHandler) {
    HeadlessFixture fixture;
    // The fixture registers no command handlers, so this command has nothing to run it.
    const auto id = fixture.shell->invoke("rivivud", "get_config");
    const auto answers = fixture.shell->wait_for_answers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].request, id);
    // An unhandled command still gets exactly one answer, an error naming the command, rather than
    // no answer at all.
    EXPECT_EQ(answers[0].outcome.error(), "Command get_config not found");
}

}  // namespace
