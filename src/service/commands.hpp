// The service's commands: account panel (status, sign-in, registration, sign-out, refresh, past
// meetings) and the meeting's start and end. Each takes copies of the shared handles it uses and
// answers JSON or an error text for the user.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "config.hpp"
#include "rt/runtime.hpp"
#include "service/client.hpp"
#include "service/meeting.hpp"
#include "service/records.hpp"
#include "shell/app.hpp"
#include "sidecar/mod.hpp"
#include "util/expected.hpp"
#include "util/guarded.hpp"

namespace service {

using SharedConfig = std::shared_ptr<util::Guarded<config::Config>>;

// What the account commands use of the shared state; copies share it.
struct AccountMembers {
    ServiceClient service;
    SharedConfig config;
    MeetingState meeting;
};

// What the meeting's start and end use of the shared state; copies share it.
struct MeetingMembers {
    shell::AppHandle app;  // events go to every window; the heartbeat runs on its runtime
    ServiceClient service;
    MeetingState meeting;
    SharedConfig config;
    std::shared_ptr<std::atomic<bool>> paused;
    sidecar::SharedLink sidecar;
    std::function<void()> status_refresh;
    // Has the live sessions finish the words they hold once the capture has stopped.
    std::function<void()> finish_speech;
    MeetingTimings timings = {};
};

// The one text that tells the user the service no longer accepts the stored sign-in.
inline constexpr std::string_view kSessionExpired = "Your session expired. Please sign in again.";

struct ServiceStatus {
    bool signed_in = false;
    std::string service_url;
    std::optional<Account> account;
    std::optional<std::string> error;
    bool meeting_active = false;
};

// {signedIn, serviceUrl, account, error, meetingActive}, in that order.
nlohmann::ordered_json service_status_json(const ServiceStatus& status);

// A command's result: its JSON value, or the error text the interface shows unchanged.
using CommandResult = util::Expected<nlohmann::ordered_json, std::string>;

// The account written for the interface as a command result.
CommandResult account_result_json(const Account& account);

// Every outcome is a status; the stored token is loaded when the client holds none.
rt::Task<ServiceStatus> service_status(AccountMembers members);

// Sign-in and registration answer the signed-in account.
rt::Task<CommandResult> service_login(AccountMembers members, std::string email,
                                      std::string password);
rt::Task<CommandResult> service_register(AccountMembers members, std::string name,
                                         std::string email, std::string password);

// Answers null on success.
rt::Task<util::Expected<void, std::string>> service_logout(AccountMembers members);

// After a good sign-in or registration reply: the token into the client and the credential
// store, the account's e-mail into the configuration.
rt::Task<util::Expected<void, std::string>> finish_sign_in(AccountMembers members,
                                                           AuthResult reply);

// The account, after "billing:update" {remainingMinutes} went to every window; null when signed
// out or the token was refused (both kept as they are).
rt::Task<CommandResult> account_refresh(ServiceClient service, shell::AppHandle app);

inline constexpr std::uint32_t kRecentMeetingsDefault = 20;
inline constexpr std::uint32_t kRecentMeetingsMax = 50;
// The latest meetings, newest as the service orders them; `limit` absent means 20, and is kept
// within 1 to 50.
rt::Task<CommandResult> recent_meetings(ServiceClient service, std::optional<std::uint32_t> limit);

inline constexpr std::string_view kMeetingAlreadyRunning = "A meeting is already running.";

// Starts a billed meeting: the session on the service, the meeting installed, audio started, the
// heartbeat spawned. Yields the session id.
rt::Task<util::Expected<std::string, std::string>> start_meeting_body(MeetingMembers members);

// The heartbeat of meeting `id`, every `period` seconds. A meeting the service stops is
// forgotten, and its capture stops with it as a pause stops it: nothing is heard without a
// meeting, and the words under way become a line of the transcript.
rt::Task<void> bill_meeting(MeetingMembers members, std::string id, std::uint64_t period);

// Forgets the running meeting, then ends it on the service; nothing when none runs.
rt::Task<void> end_meeting(MeetingMembers members);

}  // namespace service
