// The exit work against the service stand-in: the running meeting is ended within the allowance.
#include <gtest/gtest.h>

#include "lib.hpp"
#include "meeting_support.hpp"
#include "state.hpp"

namespace {

using meeting_support::MeetingRig;
using testing_support::LogCapture;

// Checks that the exit run event ends the running meeting within the limit given in app::ExitWork.
// A responsive server lets the end finish and log "meeting ended". A stalled end call is cut off
// at its 100 ms limit and logs the timed-out warning instead. Either way on_run_event returns
// within a second, exactly one end request is sent, and the session id is cleared.
constexpr std::string_view kTimedOut =
    "exit: ending the meeting timed out; the server will retire it";

// The shared state of the application over the rig's client and meeting.
state::AppState app_state(MeetingRig& rig) {
    // Default config with no other inputs; only the service client and meeting are replaced with
    // the rig's, so the exit work ends the rig's own session.
    auto state = state::make_app_state({config::config_defaults(), {}, nullptr, ""});
    state.service = rig.service;
    state.meeting = rig.meeting;
    return state;
}

TEST(ExitWork, EndsTheRunningMeeting) {
    struct Case {
        const char* label;
        bool stall;
        std::chrono::milliseconds limit;
        bool warns;
    };
    const std::vector<Case> cases = {
        {"responsive service, real allowance", false, app::kExitMeetingLimit, false},
        {"stalled end call", true, std::chrono::milliseconds(100), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        MeetingRig rig;
        const auto id = rig.install_session();
        // The stalled route holds its reply, so only the case's 100 ms limit lets on_run_event
        // return.
        if (c.stall) rig.server->set_stall("POST", "sessions/" + id + "/end", true);
        const auto state = app_state(rig);
        LogCapture logs;
        const auto started = std::chrono::steady_clock::now();
        app::on_run_event(rig.shell->handle(), shell::RunEvent::Exit, state,
                          app::ExitWork{app::end_running_meeting(), c.limit});
        const auto took = std::chrono::steady_clock::now() - started;
        // One second bounds the stalled case too, since its limit rather than the server decides
        // when the call gives up.
        EXPECT_LT(took, std::chrono::seconds(1));
        EXPECT_FALSE(rig.meeting.session_id->get().has_value());  // forgotten before the call
        EXPECT_EQ(rig.requests_to("POST", "sessions/" + id + "/end").size(), 1u);
        EXPECT_EQ(logs.with_message(kTimedOut).size(), c.warns ? 1u : 0u);
        EXPECT_EQ(logs.with_message("meeting ended").size(), c.warns ? 0u : 1u);
    }
}

}  // namespace
