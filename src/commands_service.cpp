// The service's commands over the shared state: each hands the members it uses to its body in
// `src/service/`.
#include <utility>

#include "commands.hpp"
#include "service/commands.hpp"

namespace commands {

// The account bodies get only the service, configuration and meeting members of the state; the
// meeting bodies get more through `meeting_members`.
service::AccountMembers account_members(const state::AppState& state) {
    return {state.service, state.config, state.meeting};
}

service::MeetingMembers meeting_members(const state::AppState& state, shell::AppHandle app) {
    // Both callbacks capture their own copy of the state by value, so they stay callable after the
    // command context is gone; the speech-finishing result is discarded here, and the last member
    // is left default.
    return {std::move(app),
            state.service,
            state.meeting,
            state.config,
            state.paused,
            state.sidecar,
            [state] { state.status_refresh(); },
            [state] { (void)state.finish_speech(false); },
            {}};
}

namespace {

// A success becomes a JSON answer of the result and a failure becomes an error answer with its
// text.
Answer answer_result(const service::CommandResult& result) {
    return result ? answer_json(*result) : answer_error(result.error());
}

}  // namespace

// The status is always answered as JSON: this command has no error path of its own.
rt::Task<Answer> service_status(const CommandContext& context) {
    auto pending = service::service_status(account_members(context.state));
    const auto status = co_await std::move(pending);
    co_return answer_json(service::service_status_json(status));
}

rt::Task<Answer> service_login(const CommandContext& context) {
    // Arguments are read in order, and the first one missing or malformed answers its error before
    // the service is contacted.
    auto email = context.arg_string("email");
    if (!email) co_return answer_error(email.error());
    auto password = context.arg_string("password");
    if (!password) co_return answer_error(password.error());
    auto pending = service::service_login(account_members(context.state), std::move(*email),
                                          std::move(*password));
    const auto result = co_await std::move(pending);
    co_return answer_result(result);
}

rt::Task<Answer> service_register(const CommandContext& context) {
    // As with login, the name is checked first; a bad argument stops the command before anything
    // is sent.
    auto name = context.arg_string("name");
    if (!name) co_return answer_error(name.error());
    auto email = context.arg_string("email");
    if (!email) co_return answer_error(email.error());
    auto password = context.arg_string("password");
    if (!password) co_return answer_error(password.error());
    auto pending = service::service_register(account_members(context.state), std::move(*name),
                                             std::move(*email), std::move(*password));
    const auto result = co_await std::move(pending);
    co_return answer_result(result);
}

rt::Task<Answer> service_logout(const CommandContext& context) {
    auto pending = service::service_logout(account_members(context.state));
    const auto done = co_await std::move(pending);
    // Logout has no payload: success answers null.
    co_return done ? answer_null() : answer_error(done.error());
}

rt::Task<Answer> account_refresh(const CommandContext& context) {
    // This body takes the service and the app handle directly instead of the account members.
    auto pending = service::account_refresh(context.state.service, context.app);
    const auto result = co_await std::move(pending);
    co_return answer_result(result);
}

rt::Task<Answer> recent_meetings(const CommandContext& context) {
    auto limit = context.arg_optional_u32("limit");
    // Only a limit that fails to read stops the command; otherwise its parsed value goes to the
    // service as it is.
    if (!limit) co_return answer_error(limit.error());
    auto pending = service::recent_meetings(context.state.service, *limit);
    const auto result = co_await std::move(pending);
    co_return answer_result(result);
}

rt::Task<Answer> start_meeting(const CommandContext& context) {
    auto pending = service::start_meeting_body(meeting_members(context.state, context.app));
    const auto started = co_await std::move(pending);
    // The started meeting is turned into JSON for the answer.
    co_return started ? answer_json(nlohmann::json(*started)) : answer_error(started.error());
}

}  // namespace commands
