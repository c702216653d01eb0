#include <gtest/gtest.h>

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

TEST(HeadlessShell, AnswersUnknownCommandsWithoutAHandler) {
    HeadlessFixture fixture;
    const auto id = fixture.shell->invoke("rivivud", "get_config");
    const auto answers = fixture.shell->wait_for_answers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].request, id);
    EXPECT_EQ(answers[0].outcome.error(), "Command get_config not found");
}

}  // namespace
