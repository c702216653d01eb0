#include "service/commands.hpp"

// GCC 12 false positive on coroutine frames that take their members by value: the frame's
// operator new and delete are asio's own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <utility>

#include "build_options.hpp"
#include "config.hpp"
#include "logging.hpp"
#include "service/client.hpp"
#include "service/credentials.hpp"
#include "sidecar/requests.hpp"

namespace service {
namespace {

constexpr std::string_view kTarget = "nevlo_rivivud_lib::service::commands";

// The configured address, resolved and stored in the client, so a changed `serviceUrl` takes
// effect for every later call. Yields the address stored.
std::string apply_effective_base_url(const AccountMembers& app) {
    const std::string configured =
        app.config->with([](const config::Config& c) { return c.service_url; });
    std::string base = service_base_url(configured);
    set_base_url(app.service, base);
    return base;
}

bool has_token(const ServiceClient& client) {
    return client.token->read([](const std::optional<std::string>& t) { return t.has_value(); });
}

bool rejects_sign_in(const ServiceError& error) {
    return error.is<ServiceError::NotSignedIn>() || error.is<ServiceError::Unauthorized>();
}

// Sign-in and registration after their request body is built: the same road from here on.
rt::Task<CommandResult> sign_in_with(const AccountMembers& app, std::string path,
                                     nlohmann::json body) {
    // Calls with by-value arguments are started outside the co_await (GCC 12 temporaries).
    auto pending = post_auth(app.service, std::move(path), std::move(body));
    auto reply = co_await std::move(pending);
    if (!reply) co_return util::unexpected(reply.error().display());
    Account account = reply->account;
    auto finishing = finish_sign_in(app, std::move(*reply));
    auto finished = co_await std::move(finishing);
    if (!finished) co_return util::unexpected(std::move(finished).error());
    co_return account_result_json(account);
}

}  // namespace

nlohmann::ordered_json service_status_json(const ServiceStatus& status) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["signedIn"] = status.signed_in;
    out["serviceUrl"] = status.service_url;
    out["account"] =
        status.account ? account_json(*status.account) : nlohmann::ordered_json(nullptr);
    out["error"] = status.error ? nlohmann::ordered_json(*status.error) : nullptr;
    out["meetingActive"] = status.meeting_active;
    return out;
}

CommandResult account_result_json(const Account& account) {
    return account_json(account);
}

rt::Task<ServiceStatus> service_status(AccountMembers app) {
    ServiceStatus status;
    status.service_url = apply_effective_base_url(app);
    if (!has_token(app.service)) {
        if (auto stored = co_await keychain_read_token()) app.service.token->set(std::move(stored));
    }
    status.meeting_active = app.meeting.session_id->read(
        [](const std::optional<std::string>& id) { return id.has_value(); });
    if (!has_token(app.service)) co_return status;

    auto asking = get_me(app.service);
    auto me = co_await std::move(asking);
    if (me) {
        status.signed_in = true;
        status.account = std::move(*me);
    } else if (rejects_sign_in(me.error())) {
        (void)co_await clear_token();  // a failure is ignored: the slot is emptied all the same
        app.service.token->set(std::nullopt);
        status.error = std::string(kSessionExpired);
    } else {
        status.signed_in = true;
        status.error = me.error().display();
    }
    co_return status;
}

rt::Task<CommandResult> service_login(AccountMembers app, std::string email, std::string password) {
    (void)apply_effective_base_url(app);
    nlohmann::json body = nlohmann::json::object();  // keys in ascending order
    body["device_name"] = computer_name();
    body["email"] = std::move(email);
    body["password"] = std::move(password);
    auto signing_in = sign_in_with(app, "auth/login", std::move(body));
    co_return co_await std::move(signing_in);
}

rt::Task<CommandResult> service_register(AccountMembers app, std::string name, std::string email,
                                         std::string password) {
    (void)apply_effective_base_url(app);
    nlohmann::json body = nlohmann::json::object();
    body["device_name"] = computer_name();
    body["email"] = std::move(email);
    body["name"] = std::move(name);
    body["password"] = std::move(password);
    auto signing_in = sign_in_with(app, "auth/register", std::move(body));
    co_return co_await std::move(signing_in);
}

rt::Task<util::Expected<void, std::string>> finish_sign_in(AccountMembers app, AuthResult reply) {
    app.service.token->set(reply.token);
    // On failure the token stays in the client: the process works signed in until it ends.
    auto saving = keychain_save_token(std::move(reply.token));
    auto saved = co_await std::move(saving);
    if (!saved) co_return util::unexpected(std::move(saved).error());

    const config::Config copy = app.config->with([&](config::Config& c) {
        c.account_email = reply.account.email;
        return c;
    });
    if (auto written = config::write_config(copy); !written) {
        co_return util::unexpected(written.error().display());
    }
    logging::info(kTarget, "signed in to the control plane");
    co_return util::Expected<void, std::string>{};
}

rt::Task<util::Expected<void, std::string>> service_logout(AccountMembers app) {
    // Best effort: without a token nothing is sent, and no outcome stops the sign-out.
    auto logging_out = post_json<json::Json>(app.service, "auth/logout", json::Json::object());
    (void)co_await std::move(logging_out);
    app.service.token->set(std::nullopt);
    auto cleared = co_await clear_token();
    if (!cleared) co_return util::unexpected(std::move(cleared).error());

    const config::Config copy = app.config->with([](config::Config& c) {
        c.account_email.clear();
        return c;
    });
    (void)config::write_config(copy);  // the in-memory configuration is what counts
    logging::info(kTarget, "signed out");
    co_return util::Expected<void, std::string>{};
}

rt::Task<CommandResult> account_refresh(ServiceClient service, shell::AppHandle app) {
    auto asking = get_me(std::move(service));
    auto me = co_await std::move(asking);
    if (!me) {
        if (rejects_sign_in(me.error())) co_return nlohmann::ordered_json(nullptr);
        co_return util::unexpected(me.error().display());
    }
    nlohmann::json update = nlohmann::json::object();
    update["remainingMinutes"] = me->remaining_minutes;
    app.emit("billing:update", update);
    co_return account_result_json(*me);
}

rt::Task<CommandResult> recent_meetings(ServiceClient service, std::optional<std::uint32_t> limit) {
    const std::uint32_t count =
        std::clamp(limit.value_or(kRecentMeetingsDefault), 1u, kRecentMeetingsMax);
    auto asking = get_json<SessionListResponse>(std::move(service),
                                                "sessions?limit=" + std::to_string(count));
    auto list = co_await std::move(asking);
    if (!list) co_return util::unexpected(list.error().display());
    co_return past_meetings_json(list->sessions);
}

namespace {

// The session-start body, keys in ascending order.
nlohmann::json start_body(const SharedConfig& config) {
    auto [language, mode] = config->with([](const config::Config& c) {
        return std::pair{c.language, std::string(answer_mode_text(c.mode))};
    });
    nlohmann::json body = nlohmann::json::object();
    body["client_version"] = std::string(build::kVersion);
    body["device_name"] = computer_name();
    body["language"] = std::move(language);
    body["mode"] = std::move(mode);
    return body;
}

// Ends a session this start created but could not keep; the outcome is ignored.
rt::Task<void> abandon_session(ServiceClient service, std::string session_id) {
    auto ending = end_session_request(std::move(service), std::move(session_id), 0);
    (void)co_await std::move(ending);
}

// A ⏹ taken while the start was on its way wins: the capture stops again and the session the
// start made is ended, unless that ⏹ already took it as the running meeting.
rt::Task<void> give_way_to_the_end(const MeetingMembers& members, const std::string& id) {
    (void)sidecar::send_stop_audio(members.sidecar);  // a failure is ignored
    members.paused->store(true);
    if (clear_meeting_if(members.meeting, id)) {
        auto abandoning = abandon_session(members.service, id);
        co_await std::move(abandoning);
    }
    logging::info(kTarget, "meeting start overtaken by its end", logging::field("session", id));
    if (members.status_refresh) members.status_refresh();
}

}  // namespace

rt::Task<void> bill_meeting(MeetingMembers members, std::string id, std::uint64_t period) {
    auto beating = heartbeat_loop(members.app, members.meeting, members.paused, members.service, id,
                                  period, members.timings);
    if (co_await std::move(beating) != HeartbeatEnd::Stopped) co_return;
    if (meeting_running(members.meeting) || members.meeting.ending->load()) co_return;
    members.paused->store(true);
    (void)sidecar::send_stop_audio(members.sidecar);  // a failure is ignored
    if (members.finish_speech) members.finish_speech();
    if (members.status_refresh) members.status_refresh();
}

rt::Task<util::Expected<std::string, std::string>> start_meeting_body(MeetingMembers members) {
    const auto watch = EndWatch::begin(members.meeting);
    if (!watch) co_return util::unexpected(std::string(kMeetingStillEnding));
    if (meeting_running(members.meeting)) {
        co_return util::unexpected(std::string(kMeetingAlreadyRunning));
    }
    nlohmann::json body = start_body(members.config);
    const std::string language = body["language"].get<std::string>();
    auto creating = post_json<StartedSession>(members.service, "sessions", std::move(body));
    auto started = co_await std::move(creating);
    if (!started) co_return util::unexpected(started.error().display());
    const std::string id = started->session.id;

    // Another start may have won the slot while the request ran: it keeps it. A ⏹ pressed
    // meanwhile leaves nothing to start.
    if (watch->overtaken() || !install_meeting(members.meeting, id, std::move(started->stt))) {
        const bool overtaken = watch->overtaken();
        auto abandoning = abandon_session(members.service, id);
        co_await std::move(abandoning);
        co_return util::unexpected(
            std::string(overtaken ? kMeetingStillEnding : kMeetingAlreadyRunning));
    }
    members.paused->store(false);
    if (auto audio = sidecar::send_start_audio(members.sidecar); !audio) {
        auto abandoning = abandon_session(members.service, id);
        co_await std::move(abandoning);
        clear_meeting_if(members.meeting, id);
        co_return util::unexpected(audio.error().display());
    }
    // Looked at once the audio is on: a ⏹ taken before this stopped the audio too early.
    if (watch->overtaken()) {
        auto giving_way = give_way_to_the_end(members, id);
        co_await std::move(giving_way);
        co_return util::unexpected(std::string(kMeetingStillEnding));
    }
    auto beating = bill_meeting(members, id, heartbeat_period_seconds(started->heartbeat_seconds));
    rt::spawn(members.app.runtime(), std::move(beating));
    if (members.status_refresh) members.status_refresh();
    members.app.emit("meeting:started", nlohmann::json{{"sessionId", id}});
    logging::info(kTarget, "meeting started", logging::field("session", id),
                  logging::field("language", language));
    co_return id;
}

rt::Task<void> end_meeting(MeetingMembers members) {
    auto taken = take_meeting(members.meeting);
    if (!taken) co_return;
    auto ending = end_session_request(members.service, taken->id, 0);
    auto ended = co_await std::move(ending);
    if (ended) {
        logging::info(kTarget, "meeting ended", logging::field("session", taken->id),
                      logging::field("reported", taken->reported_seconds));
    } else {
        logging::warn(kTarget, "meeting: end call failed", logging::field("session", taken->id),
                      logging::field("error", ended.error().display()));
    }
    if (members.status_refresh) members.status_refresh();
}

}  // namespace service
