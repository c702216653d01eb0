// The billing heartbeat of one meeting against the service stand-in, at 10 ms to the second.
#include <gtest/gtest.h>

#include "meeting_support.hpp"

namespace {

using meeting_support::kFast;
using meeting_support::kLimit;
using meeting_support::MeetingRig;
using testing_support::LogCapture;
using Reply = devservice::Server::Reply;

// Drives service::heartbeat_loop for one installed session on the rig. The kFast timing makes a
// heartbeat "second" 10 ms, so this period of 5 means a beat every 50 ms. The tests cover how the
// asked period is clamped and how many seconds a beat reports while running or paused. They also
// cover how server replies turn into shell events, warnings and a kept or dropped session, retries
// while signed out, and that a loop left from an ended meeting does not beat the next one.
constexpr std::uint64_t kPeriod = 5;

// The same loop arguments serve both the direct run in OutcomesOfABeat and spawn_beat.
rt::Task<service::HeartbeatEnd> beat(MeetingRig& rig, const std::string& id) {
    return service::heartbeat_loop(rig.shell->handle(), rig.meeting, rig.paused, rig.service, id,
                                   kPeriod, kFast);
}

// Runs the loop on the rig runtime's executor, so the test thread can watch beats and events; the
// tests take the meeting before waiting on the future.
std::future<service::HeartbeatEnd> spawn_beat(MeetingRig& rig, const std::string& id) {
    return rt::asio::co_spawn(rig.runtime.handle().executor(), beat(rig, id), rt::asio::use_future);
}

TEST(Heartbeat, PeriodIsKeptWithinFiveToOneHundredTwenty) {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {0, 5}, {3, 5}, {5, 5}, {60, 60}, {120, 120}, {600, 120}};
    for (const auto& [asked, period] : cases) {
        EXPECT_EQ(service::heartbeat_period_seconds(asked), period) << asked;
    }
}

TEST(Heartbeat, BeatsReportWholePeriodsOrZeroWhilePaused) {
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "running");
        MeetingRig rig;
        const auto id = rig.install_session();
        rig.paused->store(paused);
        const auto started = std::chrono::steady_clock::now();
        auto loop = spawn_beat(rig, id);
        // Two updates show at least two beats went out before the meeting is taken.
        ASSERT_TRUE(rig.wait_for_event_count("billing:update", 2));
        // Taking the meeting is what ends the loop; its record carries the seconds reported so
        // far.
        const auto taken = service::take_meeting(rig.meeting);
        ASSERT_EQ(loop.wait_for(kLimit), std::future_status::ready);

        const auto beats = rig.requests_to("POST", "sessions/" + id + "/heartbeat");
        ASSERT_GE(beats.size(), 2u);
        // kFast.second * kPeriod is 10 ms × 5 = 50 ms, so the first beat waits one whole period.
        EXPECT_GE(beats[0].at - started, kFast.second * kPeriod);  // not at the start
        for (const auto& b : beats) {
            // A running beat reports the full period of 5 seconds, and a paused beat reports 0.
            EXPECT_EQ(b.body, paused ? R"({"seconds":0})" : R"({"seconds":5})");
        }
        ASSERT_TRUE(taken.has_value());
        // Every beat whose update went out was counted before the meeting was taken.
        const auto updates = rig.events_named("billing:update").size();
        // For example, three updates while running make 15 reported seconds, while paused stays 0
        // however many beats went out.
        EXPECT_EQ(taken->reported_seconds, paused ? 0 : kPeriod * updates);
        // The update payload turns the reply's remaining_minutes into remainingMinutes, with keys
        // in alphabetical order.
        EXPECT_EQ(rig.events_named("billing:update")[0].payload,
                  R"({"reason":null,"remainingMinutes":166,"stop":false})");
    }
}

TEST(Heartbeat, OutcomesOfABeat) {
    struct Case {
        const char* label;
        std::vector<Reply> replies;
        bool end_on_stand_in;  // the session ended behind the client's back: 409
        std::vector<std::pair<std::string, std::string>> events;
        std::vector<std::pair<std::string, std::string>> warnings;  // message, field
        bool kept;
    };
    // A stop with a null reason comes out as "limit reached", both in the stopped event and in the
    // warning.
    const std::string stop_null = R"({"stop":true,"remaining_minutes":0,"reason":null})";
    // A plain-text body, which appears as "server error 500: oops" in the retry warning.
    const std::string plain_500 = "oops";
    // A stop reply drops the session. A 409 for a closed session, or a 500 carrying a JSON code,
    // is a refusal: it emits only billing:stopped with the message and keeps the session. A plain
    // 500 is retried at the next period.
    const std::vector<Case> cases = {
        {"stop without reason",
         {{200, stop_null}},
         false,
         {{"billing:update", R"({"reason":null,"remainingMinutes":0,"stop":true})"},
          {"billing:stopped", R"({"reason":"limit reached"})"}},
         {{"billing: server stopped the meeting", "limit reached"}},
         false},
        {"stop with reason, negative minutes",
         {{200, R"({"stop":true,"remaining_minutes":-3,"reason":"balance exhausted"})"}},
         false,
         {{"billing:update", R"({"reason":"balance exhausted","remainingMinutes":-3,"stop":true})"},
          {"billing:stopped", R"({"reason":"balance exhausted"})"}},
         {{"billing: server stopped the meeting", "balance exhausted"}},
         false},
        {"closed session",
         {},
         true,
         {{"billing:stopped", R"({"reason":"The session is no longer active."})"}},
         {{"billing: heartbeat refused", "session_closed"}},
         true},
        {"plain 500, then a stop",
         {{500, plain_500, "text/plain"}, {200, stop_null}},
         false,
         {{"billing:update", R"({"reason":null,"remainingMinutes":0,"stop":true})"},
          {"billing:stopped", R"({"reason":"limit reached"})"}},
         {{"billing: heartbeat failed; will retry", "server error 500: oops"},
          {"billing: server stopped the meeting", "limit reached"}},
         false},
        {"500 with a code is a refusal",
         {{500, R"({"code":"overloaded","message":"Busy."})"}},
         false,
         {{"billing:stopped", R"({"reason":"Busy."})"}},
         {{"billing: heartbeat refused", "overloaded"}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        MeetingRig rig;
        const auto id = rig.install_session();
        rig.paused->store(false);
        // Queued replies are served in order on this route; an empty list leaves the server's own
        // answers.
        rig.server->queue_replies("POST", "sessions/" + id + "/heartbeat", c.replies);
        if (c.end_on_stand_in) {
            // The session is ended on the server but not on the client, so the first beat meets a
            // closed session.
            ASSERT_TRUE(rig.run(service::end_session_request(rig.service, id, 0)).has_value());
        }
        // Counting ends already made, including the setup end, shows the loop sends no end of its
        // own.
        const auto ends_before = rig.requests_to("POST", "sessions/" + id + "/end").size();
        // Trace level lets any lower-level service line through, which would then fail the Warn
        // check below.
        LogCapture logs("nevlo_rivivud_lib::service=trace");
        // The loop returns on its own in every case; the timeout fails a case that never ends it.
        ASSERT_TRUE(rig.run(rt::with_timeout(kLimit, beat(rig, id))));

        std::vector<std::pair<std::string, std::string>> events;
        for (const auto& e : rig.shell->events()) events.emplace_back(e.event, e.payload);
        EXPECT_EQ(events, c.events);
        std::vector<std::pair<std::string, std::string>> warnings;
        for (const auto& line : logs.lines()) {
            EXPECT_EQ(line.level, logging::Level::Warn);
            EXPECT_EQ(line.target, "nevlo_rivivud_lib::service::meeting");
            // Each warning carries exactly one field, the reason or error compared below.
            ASSERT_EQ(line.fields.size(), 1u);
            warnings.emplace_back(line.message, line.fields[0].second);
        }
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(rig.meeting.session_id->get(), c.kept ? std::optional(id) : std::nullopt);
        EXPECT_EQ(rig.requests_to("POST", "sessions/" + id + "/end").size(), ends_before);
        // A kept session still blocks a new start with kMeetingAlreadyRunning.
        if (c.kept) {
            rig.attach_sidecar();
            auto again = rig.run(service::start_meeting_body(rig.members()));
            ASSERT_FALSE(again.has_value());
            EXPECT_EQ(again.error(), service::kMeetingAlreadyRunning);
        }
    }
}

TEST(Heartbeat, SignedOutBeatsAreRetriedEachPeriod) {
    MeetingRig rig;
    const auto id = rig.install_session();
    // Clearing the token leaves the session installed, but each beat fails before any request is
    // sent.
    rig.service.token->set(std::nullopt);
    const auto before = rig.server->requests().size();
    LogCapture logs("nevlo_rivivud_lib::service=trace");
    auto loop = spawn_beat(rig, id);
    // Three retries, about 150 ms apart at 50 ms a period, show the loop keeps going instead of
    // stopping.
    ASSERT_TRUE(meeting_support::eventually(
        [&] { return logs.with_message("billing: heartbeat failed; will retry").size() >= 3; }));
    (void)service::take_meeting(rig.meeting);
    ASSERT_EQ(loop.wait_for(kLimit), std::future_status::ready);
    for (const auto& line : logs.with_message("billing: heartbeat failed; will retry")) {
        EXPECT_EQ(line.field("error"), "not signed in");
    }
    // Nothing reached the server since before the loop was spawned.
    EXPECT_EQ(rig.server->requests().size(), before);
    EXPECT_TRUE(rig.shell->events().empty());
}

TEST(Heartbeat, AnEndAndARestartWithinAPeriodBeatOnlyTheNewSession) {
    MeetingRig rig;
    rig.attach_sidecar();
    // The first meeting beats every 50 ms, the second every 5 s: any beat in the window below
    // would be the first meeting's task beating the second meeting.
    auto first = rig.run(service::start_meeting_body(rig.members(kFast)));
    ASSERT_TRUE(first.has_value());
    // Ending clears the first session while its task may still sit in its first 50 ms wait.
    rig.run(service::end_meeting(rig.members()));
    // 1000 ms to the "second" puts the second meeting's first beat 5 s away, well past the window.
    const service::MeetingTimings slow{std::chrono::milliseconds(1000)};
    auto second = rig.run(service::start_meeting_body(rig.members(slow)));
    ASSERT_TRUE(second.has_value());
    // An observation window of several of the first meeting's periods, not a synchronisation.
    std::this_thread::sleep_for(kFast.second * kPeriod * 6);
    EXPECT_TRUE(rig.requests_to("POST", "sessions/" + *first + "/heartbeat").empty());
    EXPECT_TRUE(rig.requests_to("POST", "sessions/" + *second + "/heartbeat").empty());
    EXPECT_TRUE(rig.events_named("billing:update").empty());
    // The second session stays installed; a stale task must not have removed it.
    EXPECT_EQ(rig.meeting.session_id->get(), std::optional(*second));
}

}  // namespace
