#include "service/commands.hpp"

#include "config.hpp"
#include "logging.hpp"
#include "service/client.hpp"
#include "service/credentials.hpp"

namespace service {
namespace {

constexpr std::string_view kTarget = "nevlo_rivivud_lib::service::commands";

// The configured address, resolved and stored in the client, so a changed `serviceUrl` takes
// effect for every later call. Yields the address stored.
std::string apply_effective_base_url(const state::AppState& app) {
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
rt::Task<CommandResult> sign_in_with(const state::AppState& app, std::string path,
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

rt::Task<ServiceStatus> service_status(const state::AppState& app) {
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

rt::Task<CommandResult> service_login(const state::AppState& app, std::string email,
                                      std::string password) {
    (void)apply_effective_base_url(app);
    nlohmann::json body = nlohmann::json::object();  // keys in ascending order
    body["device_name"] = computer_name();
    body["email"] = std::move(email);
    body["password"] = std::move(password);
    auto signing_in = sign_in_with(app, "auth/login", std::move(body));
    co_return co_await std::move(signing_in);
}

rt::Task<CommandResult> service_register(const state::AppState& app, std::string name,
                                         std::string email, std::string password) {
    (void)apply_effective_base_url(app);
    nlohmann::json body = nlohmann::json::object();
    body["device_name"] = computer_name();
    body["email"] = std::move(email);
    body["name"] = std::move(name);
    body["password"] = std::move(password);
    auto signing_in = sign_in_with(app, "auth/register", std::move(body));
    co_return co_await std::move(signing_in);
}

rt::Task<util::Expected<void, std::string>> finish_sign_in(const state::AppState& app,
                                                           AuthResult reply) {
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

rt::Task<util::Expected<void, std::string>> service_logout(const state::AppState& app) {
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

}  // namespace service
