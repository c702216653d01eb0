// Starting and ending a meeting against the service stand-in, with a scripted sidecar.
#include <gtest/gtest.h>

#include <thread>

#include "build_options.hpp"
#include "meeting_support.hpp"

namespace {

using namespace std::chrono_literals;
using meeting_support::kFast;
using meeting_support::MeetingRig;
using Json = nlohmann::json;
using testing_support::LogCapture;

// Runs service::start_meeting_body and service::end_meeting on the rig and checks what each leaves
// behind: the installed session and speech credential, the pause flag, and the refresh and
// speech-finish counters. It also checks the lines written to the sidecar's standard input, the
// requests the server saw, the shell events and the log lines. A refused start must leave all of
// these unchanged. A start racing an end, or two starts racing each other, must leave at most one
// meeting and end every extra session on the server with zero seconds. Accepted heartbeats feed
// the seconds an end reports.
TEST(MeetingStart, StartsABilledMeeting) {
    MeetingRig rig;
    rig.attach_sidecar();
    // Language and mode from config show up in the session request body as "de" and "interview".
    rig.config->with([](config::Config& c) {
        c.language = "de";
        c.mode = config::Mode::Interview;
    });
    LogCapture logs;
    auto started = rig.run(service::start_meeting_body(rig.members()));
    ASSERT_TRUE(started.has_value()) << started.error();

    EXPECT_EQ(rig.meeting.session_id->get(), *started);
    // A successful start unpauses capture, which the rig begins with paused.
    EXPECT_FALSE(rig.paused->load());
    // One status refresh per successful start.
    EXPECT_EQ(rig.refreshes.load(), 1);
    // The start writes exactly one command line to the sidecar.
    EXPECT_EQ(rig.sidecar_stdin(), "{\"cmd\":\"start_audio\"}\n");
    const auto credential = rig.meeting.stt_credential->get();
    ASSERT_TRUE(credential.has_value());
    EXPECT_TRUE(credential->header_value.starts_with("Bearer stt-"));

    const auto posts = rig.requests_to("POST", "sessions");
    ASSERT_EQ(posts.size(), 1u);
    // The body keys are in alphabetical order, and the device name passes through dump so it is
    // JSON-escaped.
    EXPECT_EQ(posts[0].body, R"({"client_version":")" + std::string(build::kVersion) +
                                 R"(","device_name":)" + Json(service::computer_name()).dump() +
                                 R"(,"language":"de","mode":"interview"})");
    const auto events = rig.events_named("meeting:started");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, Json({{"sessionId", *started}}).dump());
    const auto lines = logs.with_message("meeting started");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::Level::Info);
    EXPECT_EQ(lines[0].target, "nevlo_rivivud_lib::service::commands");
    EXPECT_EQ(lines[0].field("session"), *started);
    EXPECT_EQ(lines[0].field("language"), "de");
}

TEST(MeetingStart, RefusalsChangeNothing) {
    struct Case {
        const char* label;
        bool signed_in;
        bool running;
        std::optional<devservice::Server::Reply> start_reply;
        std::string error;
        std::size_t start_requests;
        // Only the last case sets it, marking an earlier end as still under way.
        bool ending = false;
    };
    // Only the balance case reaches the server, and its 402 message becomes the error; the other
    // refusals happen before any request.
    const std::vector<Case> cases = {
        {"signed out", false, false, std::nullopt, "not signed in", 0},
        {"running", true, true, std::nullopt, std::string(service::kMeetingAlreadyRunning), 0},
        {"balance used up", true, false,
         devservice::Server::Reply{402, R"({"code":"insufficient_balance","message":"Top up."})"},
         "Top up.", 1},
        {"the last meeting still ending", true, false, std::nullopt,
         std::string(service::kMeetingStillEnding), 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // With signed_in false the rig skips sign-in, so no token is held.
        MeetingRig rig(meeting_support::stand_in_options(), c.signed_in);
        rig.attach_sidecar();
        // The running case installs a session that must still be the one installed afterwards.
        const auto running = c.running ? std::optional(rig.install_session()) : std::nullopt;
        if (c.start_reply) rig.server->queue_replies("POST", "sessions", {*c.start_reply});
        // Setting ending makes the start refuse with kMeetingStillEnding.
        rig.meeting.ending->store(c.ending);
        const auto before = rig.requests_to("POST", "sessions").size();
        LogCapture logs;
        auto started = rig.run(service::start_meeting_body(rig.members()));
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error(), c.error);
        // start_requests counts only the requests made by this start.
        EXPECT_EQ(rig.requests_to("POST", "sessions").size() - before, c.start_requests);
        EXPECT_EQ(rig.meeting.session_id->get(), running);
        // The pause flag keeps the rig's initial true.
        EXPECT_TRUE(rig.paused->load());
        EXPECT_EQ(rig.refreshes.load(), 0);
        EXPECT_EQ(rig.sidecar_stdin(), "");
        EXPECT_TRUE(rig.shell->events().empty());
        // A refusal logs nothing at all.
        EXPECT_TRUE(logs.lines().empty());
    }
}

// The service stops a meeting whose balance is used up: it is forgotten here, and its capture
// stops with it, as a pause stops it (the live sessions finish the words under way), so that
// nothing is heard without a meeting. A stop that comes while the user ends the meeting leaves
// the capture to that end; a refused report leaves the meeting running, its capture on.
TEST(MeetingStart, AMeetingTheServiceStopsLeavesTheCaptureOff) {
    enum class Beat { Stop, StopWhileEnding, Refused };
    struct Case {
        const char* label;
        Beat beat;
        bool capture_stopped;
        bool meeting_left;
    };
    const std::vector<Case> cases = {
        {"the balance used up", Beat::Stop, true, false},
        {"the balance used up while the meeting ends", Beat::StopWhileEnding, false, false},
        {"a report refused", Beat::Refused, false, true},
    };
    const std::string start = "{\"cmd\":\"start_audio\"}\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto options = meeting_support::stand_in_options();
        // A balance of 1 leaves nothing for the first beat, so the server stops the meeting; the
        // refused case keeps the default balance.
        if (c.beat != Beat::Refused) options.initial_balance_micros = 1;
        MeetingRig rig(std::move(options));
        rig.attach_sidecar();
        const std::string reply = rig.create_session_reply();
        const auto id = MeetingRig::id_of(reply);
        // The session is created directly and its reply queued for the start, so the id is known
        // before the start runs.
        rig.server->queue_replies("POST", "sessions", {{200, reply}});
        if (c.beat == Beat::Refused) {
            // A 403 with a code is a refusal, which keeps the meeting and its capture.
            rig.server->queue_replies(
                "POST", "sessions/" + id + "/heartbeat",
                {{403, R"({"code":"account_suspended","message":"Account suspended."})"}});
        }
        // The first beat 500 ms after the start: room to mark the end before it.
        auto started =
            rig.run(service::start_meeting_body(rig.members(service::MeetingTimings{100ms})));
        ASSERT_TRUE(started.has_value()) << started.error();
        if (c.beat == Beat::StopWhileEnding) {
            // Marking the end before the first beat, 500 ms after the start, leaves the capture to
            // that end when the stop arrives.
            ASSERT_TRUE(service::take_meeting_end(rig.meeting));
        }
        ASSERT_TRUE(rig.wait_for_event_count("billing:stopped", 1));
        // The start accounts for one refresh; only a capture stop adds a second.
        const auto settled = [&] {
            return c.capture_stopped ? rig.refreshes.load() == 2 : rig.refreshes.load() == 1;
        };
        // A stop's status refresh follows its request to the sidecar; where nothing follows,
        // a moment is left for anything that would.
        ASSERT_TRUE(meeting_support::eventually(settled));
        if (!c.capture_stopped) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(rig.sidecar_stdin(),
                  c.capture_stopped ? start + "{\"cmd\":\"stop_audio\"}\n" : start);
        EXPECT_EQ(rig.paused->load(), c.capture_stopped);
        // Words under way are finished once, and only when the capture was stopped.
        EXPECT_EQ(rig.speech_finishes.load(), c.capture_stopped ? 1 : 0);
        EXPECT_TRUE(settled());
        // Only the refused report leaves a meeting running.
        EXPECT_EQ(service::meeting_running(rig.meeting), c.meeting_left);
    }
}

// ⏹ taken while ▶ is still on its way wins, wherever the start has got to: no meeting is left
// running, the capture is off, and the session the start made is ended on the service.
TEST(MeetingStart, AnEndTakenWhileTheStartIsOnItsWayWins) {
    enum class When { ServiceAnswering, AudioStarting };
    struct Case {
        const char* label;
        When when;
        bool end_done;  // the whole end is over before the start goes on
        std::string sidecar;
    };
    const std::string started_then_stopped =
        "{\"cmd\":\"start_audio\"}\n{\"cmd\":\"stop_audio\"}\n";
    const std::vector<Case> cases = {
        {"while the service answers the start", When::ServiceAnswering, false, ""},
        {"a whole end while the service answers", When::ServiceAnswering, true, ""},
        {"as the audio starts", When::AudioStarting, false, started_then_stopped},
        {"a whole end as the audio starts", When::AudioStarting, true, started_then_stopped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        MeetingRig rig;
        rig.attach_sidecar();
        // Taking the end claims it. Releasing it at once stands for an end that finished before
        // the start resumes, and that end must still win.
        const auto take_the_end = [&rig, end_done = c.end_done] {
            ASSERT_TRUE(service::take_meeting_end(rig.meeting));
            if (end_done) service::release_meeting_end(rig.meeting);
        };
        const std::string reply = rig.create_session_reply();
        const auto id = MeetingRig::id_of(reply);
        // The hold keeps the server's reply to the start's session request until it is released.
        auto hold = std::make_shared<devservice::Server::Hold>();
        rig.server->queue_replies("POST", "sessions",
                                  {{200, reply, "application/json", std::nullopt, hold}});
        // Here the reply goes out at once, and the end is taken inside the sidecar write of
        // start_audio, after the audio was asked to start.
        if (c.when == When::AudioStarting) {
            hold->release();
            rig.spawner.children()[0]->on_write(
                [&](shell::ScriptedProcess&, std::string_view line) {
                    if (line.find("start_audio") != std::string_view::npos) take_the_end();
                });
        }
        const auto seen = rig.server->requests().size();
        auto starting =
            rt::asio::co_spawn(rig.runtime.handle().executor(),
                               service::start_meeting_body(rig.members()), rt::asio::use_future);
        if (c.when == When::ServiceAnswering) {
            // Waits until the start's request has arrived, so the end is taken while its reply is
            // held.
            ASSERT_TRUE(rig.server->wait_for_requests(seen + 1, meeting_support::kLimit));
            take_the_end();
            hold->release();
        }
        // Blocks until the start finishes, after the race has been set up.
        const auto started = starting.get();

        ASSERT_FALSE(started.has_value());
        // Even an end already released makes the start report kMeetingStillEnding.
        EXPECT_EQ(started.error(), service::kMeetingStillEnding);
        EXPECT_FALSE(service::meeting_running(rig.meeting));
        EXPECT_TRUE(rig.paused->load());
        // The sidecar gets nothing when the end came before the reply; otherwise it gets start
        // then stop.
        EXPECT_EQ(rig.sidecar_stdin(), c.sidecar);
        const auto ended = rig.requests_to("POST", "sessions/" + id + "/end");
        // Exactly one end request for the session the start created.
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_TRUE(rig.events_named("meeting:started").empty());
        EXPECT_TRUE(rig.requests_to("POST", "sessions/" + id + "/heartbeat").empty());
    }
}

// No sidecar is attached, so the start fails after the server has already made a session.
TEST(MeetingStart, WithoutSidecarTheNewSessionIsEndedAndForgotten) {
    MeetingRig rig;
    auto started = rig.run(service::start_meeting_body(rig.members()));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "sidecar not running");
    const auto posts = rig.requests_to("POST", "sessions");
    ASSERT_EQ(posts.size(), 1u);
    // The first recorded request whose target ends in "/end"; if none exists, an empty request
    // fails the starts_with check.
    const auto id = [&] {
        for (const auto& r : rig.server->requests()) {
            if (r.target.ends_with("/end")) return r;
        }
        return devservice::Server::RecordedRequest{};
    }();
    EXPECT_TRUE(id.target.starts_with("/api/v1/sessions/ses_")) << id.target;
    // The orphaned session is ended with zero seconds.
    EXPECT_EQ(id.body, R"({"seconds":0})");
    EXPECT_FALSE(rig.meeting.session_id->get().has_value());
    EXPECT_FALSE(rig.meeting.stt_credential->get().has_value());
    EXPECT_FALSE(rig.paused->load());
    EXPECT_EQ(rig.refreshes.load(), 0);
    EXPECT_TRUE(rig.shell->events().empty());
}

TEST(MeetingStart, TwoAtOnceGiveOneMeetingAndTheLoserEndsItsSession) {
    MeetingRig rig;
    rig.attach_sidecar();
    const std::string first = rig.create_session_reply();
    const std::string second = rig.create_session_reply();
    auto hold = std::make_shared<devservice::Server::Hold>();
    // The first start request gets the held reply, and the later one gets the second reply at
    // once.
    rig.server->queue_replies(
        "POST", "sessions",
        {{200, first, "application/json", std::nullopt, hold}, {200, second, "application/json"}});
    const auto seen = rig.server->requests().size();
    auto loser =
        rt::asio::co_spawn(rig.runtime.handle().executor(),
                           service::start_meeting_body(rig.members()), rt::asio::use_future);
    // The loser's request has arrived and its reply is held.
    ASSERT_TRUE(rig.server->wait_for_requests(seen + 1, meeting_support::kLimit));
    // The winner runs to completion on the second reply while the loser waits.
    auto winner = rig.run(service::start_meeting_body(rig.members()));
    hold->release();
    // Once released, the loser finds a meeting running, ends its own session with zero seconds and
    // fails.
    auto lost = loser.get();

    const auto winner_id = MeetingRig::id_of(second);
    const auto loser_id = MeetingRig::id_of(first);
    ASSERT_TRUE(winner.has_value());
    EXPECT_EQ(*winner, winner_id);
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error(), service::kMeetingAlreadyRunning);
    EXPECT_EQ(rig.meeting.session_id->get(), winner_id);
    const auto ended = rig.requests_to("POST", "sessions/" + loser_id + "/end");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].body, R"({"seconds":0})");
    EXPECT_EQ(rig.events_named("meeting:started").size(), 1u);
    // Only the winner refreshes the status.
    EXPECT_EQ(rig.refreshes.load(), 1);
    // One heartbeat task, the winner's: its beats come, the loser's session is never beaten.
    ASSERT_TRUE(rig.wait_for_event_count("billing:update", 2));
    EXPECT_TRUE(rig.requests_to("POST", "sessions/" + loser_id + "/heartbeat").empty());
    // Each winner beat produced one update, so exactly one heartbeat task is running.
    EXPECT_EQ(rig.requests_to("POST", "sessions/" + winner_id + "/heartbeat").size(),
              rig.events_named("billing:update").size());
    // Ending stops the winner's heartbeat before the rig is destroyed.
    rig.run(service::end_meeting(rig.members()));
}

TEST(MeetingEnd, EndsTheRunningMeetingOnce) {
    struct Case {
        const char* label;
        bool running;
        std::optional<devservice::Server::Reply> end_reply;
        const char* log;  // nothing when empty
    };
    const std::vector<Case> cases = {
        {"no meeting", false, std::nullopt, ""},
        {"accepted", true, std::nullopt, "meeting ended"},
        {"refused", true, devservice::Server::Reply{500, "down", "text/plain"},
         "meeting: end call failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        MeetingRig rig;
        // An empty id when no meeting is installed, which leaves the case with no end route to
        // queue.
        const auto id = c.running ? rig.install_session() : std::string();
        if (c.end_reply)
            rig.server->queue_replies("POST", "sessions/" + id + "/end", {*c.end_reply});
        const auto before = rig.server->requests().size();
        LogCapture logs("nevlo_rivivud_lib::service=trace");
        rig.run(service::end_meeting(rig.members()));
        EXPECT_FALSE(rig.meeting.session_id->get().has_value());
        // The refresh happens whenever a meeting was running, even when the end call fails.
        EXPECT_EQ(rig.refreshes.load(), c.running ? 1 : 0);
        const auto after = rig.server->requests();
        // A running meeting costs exactly one request, the end call; no meeting costs none.
        ASSERT_EQ(after.size() - before, c.running ? 1u : 0u);
        if (!c.running) {
            EXPECT_TRUE(logs.lines().empty());
            continue;
        }
        EXPECT_EQ(after.back().target, "/api/v1/sessions/" + id + "/end");
        // install_session starts no heartbeat, so the end reports zero seconds.
        EXPECT_EQ(after.back().body, R"({"seconds":0})");
        const auto lines = logs.with_message(c.log);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].field("session"), id);
        // A failed end logs a warning carrying the server's error text.
        if (c.end_reply) {
            EXPECT_EQ(lines[0].level, logging::Level::Warn);
            EXPECT_EQ(lines[0].field("error"), "server error 500: down");
        } else {
            EXPECT_EQ(lines[0].field("reported"), "0");
        }
    }
}

// Two beats accepted, the third held: the end reports exactly the two.
TEST(MeetingEnd, ReportsTheSumOfAcceptedBeats) {
    MeetingRig rig;
    rig.attach_sidecar();
    const std::string reply = rig.create_session_reply();
    const std::string id = MeetingRig::id_of(reply);
    // A non-stop reply keeps the meeting running.
    const std::string beat = R"({"stop":false,"remaining_minutes":9,"reason":null})";
    auto hold = std::make_shared<devservice::Server::Hold>();
    rig.server->queue_replies("POST", "sessions", {{200, reply}});
    rig.server->queue_replies(
        "POST", "sessions/" + id + "/heartbeat",
        {{200, beat}, {200, beat}, {200, beat, "application/json", std::nullopt, hold}});
    ASSERT_TRUE(rig.run(service::start_meeting_body(rig.members())).has_value());
    ASSERT_TRUE(rig.wait_for_event_count("billing:update", 2));
    // Waits until the third beat is in flight before ending.
    ASSERT_TRUE(meeting_support::eventually(
        [&] { return rig.requests_to("POST", "sessions/" + id + "/heartbeat").size() == 3; }));
    LogCapture logs;
    // The end runs while the third reply is still held; the hold is released only afterwards.
    rig.run(service::end_meeting(rig.members()));
    hold->release();
    const auto lines = logs.with_message("meeting ended");
    ASSERT_EQ(lines.size(), 1u);
    // Two accepted beats of 5 seconds each make 10; the unanswered third is not counted.
    EXPECT_EQ(lines[0].field("reported"), "10");
}

}  // namespace
