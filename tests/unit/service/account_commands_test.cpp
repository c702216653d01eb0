// `account_refresh`, `recent_meetings` and `start_meeting` through the dispatcher, against the
// service stand-in.
#include <gtest/gtest.h>

#include "commands.hpp"
#include "meeting_support.hpp"
#include "state.hpp"

namespace {

using meeting_support::MeetingRig;
using Json = nlohmann::json;

// The rig's service, meeting and sidecar handles are placed in an app state before the handler is
// installed, because the handler's capture takes a copy of that state as it is then. Every invoke
// then goes through the dispatcher's command table.
struct CommandRig : MeetingRig {
    explicit CommandRig(bool sign_in = true)
        : MeetingRig(meeting_support::stand_in_options(), sign_in) {
        state.service = service;
        state.meeting = meeting;
        state.sidecar = sidecar;
        shell->set_command_handler([state = state](shell::InvokeRequest request) {
            return commands::dispatch_from(commands::command_table(), state, std::move(request));
        });
    }

    // Sends the command as the "settings" window and returns the outcome whose request id matches.
    // If none matches, the test fails and an error outcome is returned.
    shell::InvokeOutcome invoke(std::string command, Json args = Json::object()) {
        const auto id = shell->invoke("settings", std::move(command), std::move(args));
        for (const auto& answer : shell->wait_for_answers(id)) {
            if (answer.request == id) return answer.outcome;
        }
        ADD_FAILURE() << "no answer";
        return util::unexpected(std::string("no answer"));
    }

    // Built from the default config; its service, meeting and sidecar are replaced in the
    // constructor.
    state::AppState state = state::make_app_state({config::config_defaults(), {}, nullptr, ""});
};

// Folds both outcomes into one string, so each case compares a single expected text.
std::string describe(const shell::InvokeOutcome& outcome) {
    return outcome ? *outcome : "error: " + outcome.error();
}

// Signed out or with a refused token the answer is null and no event goes out. With a service
// error the answer is an error, and on success the account comes back together with one
// billing:update event. The stored token stays the same in every case, even after a 401.
TEST(AccountRefresh, Outcomes) {
    struct Case {
        const char* label;
        bool signed_in;
        std::optional<devservice::Server::Reply> me_reply;
        std::string answer;  // "<account>" for the account's JSON
        bool event;
    };
    const std::vector<Case> cases = {
        {"signed out", false, std::nullopt, "null", false},
        {"signed in", true, std::nullopt, "<account>", true},
        {"token refused", true,
         devservice::Server::Reply{401, R"({"code":"unauthorized","message":"revoked"})"}, "null",
         false},
        {"service fails", true, devservice::Server::Reply{500, "down", "text/plain"},
         "error: server error 500: down", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CommandRig rig(c.signed_in);
        const auto token = rig.service.token->get();
        if (c.me_reply) rig.server->queue_replies("GET", "me", {*c.me_reply});
        const auto answer = describe(rig.invoke("account_refresh"));
        const auto events = rig.shell->events();
        if (c.answer == "<account>") {
            const auto account = Json::parse(answer);
            EXPECT_EQ(account.at("email"), meeting_support::kAda.email);
            // The text starts with "id", so the account's fields keep their declared order; the
            // parsed Json above sorts its keys and cannot show this.
            EXPECT_TRUE(answer.starts_with(R"({"id":)")) << answer;  // declared order
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].event, "billing:update");
            EXPECT_EQ(events[0].payload,
                      Json({{"remainingMinutes", account.at("remainingMinutes")}}).dump());
        } else {
            EXPECT_EQ(answer, c.answer);
            EXPECT_TRUE(events.empty());
        }
        EXPECT_EQ(rig.service.token->get(), token);
    }
}

// The event goes out before the body yields its answer.
TEST(AccountRefresh, EventComesBeforeTheAnswer) {
    MeetingRig rig;
    // Awaits the refresh directly, without the dispatcher; the event must already be recorded when
    // it returns.
    auto refreshed = rig.run(service::account_refresh(rig.service, rig.shell->handle()));
    ASSERT_TRUE(refreshed.has_value());
    EXPECT_EQ(rig.events_named("billing:update").size(), 1u);
}

// 0 is raised to 1, 500 is cut to 50, and an absent or null limit becomes 20. A negative or
// fractional limit is an argument error, and no request reaches the service.
TEST(RecentMeetings, LimitIsReadThenKeptWithinOneToFifty) {
    struct Case {
        const char* label;
        Json args;
        std::optional<std::string> target;  // nothing: no request, the argument error
    };
    const std::vector<Case> cases = {
        {"zero", {{"limit", 0}}, "sessions?limit=1"},
        {"five hundred", {{"limit", 500}}, "sessions?limit=50"},
        {"absent", Json::object(), "sessions?limit=20"},
        {"null", {{"limit", nullptr}}, "sessions?limit=20"},
        {"negative", {{"limit", -1}}, std::nullopt},
        {"fraction", {{"limit", 1.5}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CommandRig rig;
        const auto before = rig.server->requests().size();
        const auto answer = rig.invoke("recent_meetings", c.args);
        const auto requests = rig.server->requests();
        if (!c.target) {
            ASSERT_FALSE(answer.has_value());
            EXPECT_TRUE(
                answer.error().starts_with("invalid args `limit` for command "
                                           "`recent_meetings`: "))
                << answer.error();
            EXPECT_EQ(requests.size(), before);
            continue;
        }
        ASSERT_TRUE(answer.has_value()) << answer.error();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().target, "/api/v1/" + *c.target);
    }
}

TEST(RecentMeetings, RowsInOrderWithNullsForWhatWasNeverMade) {
    CommandRig rig;
    // The session created first is the older one; the answer lists the newer one first.
    const auto older = MeetingRig::id_of(rig.create_session_reply());
    const auto newer = MeetingRig::id_of(rig.create_session_reply());
    const auto answer = rig.invoke("recent_meetings", {{"limit", 20}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const auto rows = Json::parse(*answer);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("id"), newer);
    EXPECT_EQ(rows[1].at("id"), older);
    // The parsed rows have their keys sorted; the answer's own order is checked on its text.
    EXPECT_NE(answer->find(R"("endedAt":null,"summary":null,"summaryAt":null})"), std::string::npos)
        << *answer;
}

// Signed out gives "not signed in", a refused token gives "sign-in failed: " with the service's
// message, and any other refusal gives the message alone.
TEST(RecentMeetings, FailuresAnswerTheDisplayText) {
    struct Case {
        const char* label;
        bool signed_in;
        std::optional<devservice::Server::Reply> reply;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"signed out", false, std::nullopt, "not signed in"},
        {"token refused", true,
         devservice::Server::Reply{401, R"({"code":"unauthorized","message":"revoked"})"},
         "sign-in failed: revoked"},
        {"refusal", true, devservice::Server::Reply{400, R"({"code":"bad","message":"No."})"},
         "No."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CommandRig rig(c.signed_in);
        if (c.reply) rig.server->queue_replies("GET", "sessions", {*c.reply});
        EXPECT_EQ(describe(rig.invoke("recent_meetings")), "error: " + c.error);
    }
}

TEST(StartMeetingCommand, AnswersTheSessionIdAsAJsonString) {
    CommandRig rig;
    rig.attach_sidecar();
    const auto answer = rig.invoke("start_meeting");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const auto id = rig.meeting.session_id->get();
    ASSERT_TRUE(id.has_value());
    // The answer is the id dumped as JSON, so it arrives quoted as a string.
    EXPECT_EQ(*answer, Json(*id).dump());
    EXPECT_EQ(describe(rig.invoke("start_meeting")),
              "error: " + std::string(service::kMeetingAlreadyRunning));
    // Ending the meeting directly empties session_id again.
    rig.run(service::end_meeting(commands::meeting_members(rig.state, rig.shell->handle())));
    EXPECT_FALSE(rig.meeting.session_id->get().has_value());
}

// Ending the session ends the running meeting on the service, also when nothing was
// transcribed (the summary fails, the meeting ends all the same).
TEST(EndSessionCommand, EndsTheRunningMeetingOnTheService) {
    CommandRig rig;
    rig.attach_sidecar();
    ASSERT_TRUE(rig.invoke("start_meeting").has_value());
    const auto id = rig.meeting.session_id->get();
    ASSERT_TRUE(id.has_value());

    // The command answers null even though nothing was transcribed.
    EXPECT_EQ(describe(rig.invoke("end_session")), "null");
    EXPECT_FALSE(rig.meeting.session_id->get().has_value());
    std::vector<std::string> ends;
    for (const auto& request : rig.server->requests()) {
        if (request.target.ends_with("/end")) ends.push_back(request.method + " " + request.target);
    }
    ASSERT_EQ(ends.size(), 1u);
    // Only one request ends in "/end": a POST to this session's end route.
    EXPECT_NE(ends[0].find("POST "), std::string::npos);
    EXPECT_NE(ends[0].find("sessions/" + *id + "/end"), std::string::npos);
}

}  // namespace
