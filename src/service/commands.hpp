// The account panel's commands: service status, sign-in, registration and sign-out. Each body
// takes the shared state (which must outlive the call) and its arguments and answers JSON or an
// error text for the user.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "rt/runtime.hpp"
#include "service/records.hpp"
#include "state.hpp"
#include "util/expected.hpp"

namespace service {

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
rt::Task<ServiceStatus> service_status(const state::AppState& app);

// Sign-in and registration answer the signed-in account.
rt::Task<CommandResult> service_login(const state::AppState& app, std::string email,
                                      std::string password);
rt::Task<CommandResult> service_register(const state::AppState& app, std::string name,
                                         std::string email, std::string password);

// Answers null on success.
rt::Task<util::Expected<void, std::string>> service_logout(const state::AppState& app);

// After a good sign-in or registration reply: the token into the client and the credential
// store, the account's e-mail into the configuration.
rt::Task<util::Expected<void, std::string>> finish_sign_in(const state::AppState& app,
                                                           AuthResult reply);

}  // namespace service
