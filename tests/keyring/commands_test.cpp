// The account panel's commands against the service stand-in and a throw-away Secret Service.
#include <gtest/gtest.h>

#include "commands_support.hpp"
#include "keyring_support.hpp"

namespace {

using commands_support::kAda;
using commands_support::StandIn;
using testing_support::LogCapture;

class AccountCommands : public keyring_support::ThrowawayKeyring {
  protected:
    // One StandIn serves every case of a test, so its server keeps overrides and recorded requests
    // across fresh_app calls; that is why StatusOutcomes clears the overrides before each case.
    StandIn env;

    // Signs in on a throw-away state and yields the token the service issued.
    std::string sign_in_once() {
        auto app = env.fresh_app();
        auto result = env.run(
            service::service_login(commands::account_members(app), kAda.email, kAda.password));
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
        // returning void; a failed sign-in is recorded and an empty token comes back.
        EXPECT_TRUE(result) << (result ? "" : result.error());
        // slot reads the token the app holds in memory, while stored_token reads the keyring item;
        // the tests compare the two to tell "signed in for this process" from "signed in across
        // restarts".
        auto token = env.slot(app);
        EXPECT_TRUE(token);
        // Yields "" when no token was held, and callers skip the log check for an empty token.
        return token.value_or("");
    }
};

// Searches each captured line's message and field values, but not field keys; an empty secret
// matches every line, so callers only pass a token they know is non-empty.
bool mentions(const LogCapture& logs, std::string_view secret) {
    for (const auto& line : logs.lines()) {
        if (line.message.find(secret) != std::string::npos) return true;
        for (const auto& [key, value] : line.fields) {
            if (value.find(secret) != std::string::npos) return true;
        }
    }
    return false;
}

TEST_F(AccountCommands, StatusOutcomes) {
    struct Case {
        const char* label;
        bool token_stored;
        std::optional<devservice::Server::Reply> me_reply;
        // When true, the app is pointed at a base URL with no server behind it.
        bool service_down;
        bool meeting;
        bool signed_in;
        bool has_account;
        std::optional<std::string> error;  // exact, or the prefix when `error_is_prefix`
        bool error_is_prefix;
        // Whether the keyring item survives the status call; for example, the 401 case drops it
        // and the 500 case keeps it.
        bool item_kept;
    };
    // Worked example: "stored token rejected" signs in, makes GET me answer 401, and then expects
    // signed_in false, no account, the session-expired error and the item removed. "Service
    // refuses otherwise" keeps signed_in true with no account and the item kept.
    const std::vector<Case> cases = {
        {"no token anywhere", false, std::nullopt, false, false, false, false, std::nullopt, false,
         false},
        {"stored token accepted", true, std::nullopt, false, false, true, true, std::nullopt, false,
         true},
        {"meeting running", true, std::nullopt, false, true, true, true, std::nullopt, false, true},
        {"stored token rejected", true,
         devservice::Server::Reply{401, R"({"code":"unauthorized","message":"token revoked"})"},
         false, false, false, false, std::string(service::kSessionExpired), false, false},
        {"service refuses otherwise", true, devservice::Server::Reply{500, "boom"}, false, false,
         true, false, "server error 500: boom", false, true},
        {"service unreachable", true, std::nullopt, true, false, true, false,
         "cannot reach the service: ", true, true},
    };
    std::string down_url;
    {
        auto gone = devservice::Server::start({});
        down_url = gone->base_url();
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Reset per case, so a token stored or a reply overridden by an earlier case cannot leak
        // into this one.
        remove_item();
        env.server->clear_overrides();
        std::string token;
        // Signs in through a separate app, so the app under test starts empty and must load the
        // token from the keyring.
        if (c.token_stored) token = sign_in_once();
        if (c.me_reply) env.server->set_override("GET", "me", *c.me_reply);
        const std::string url = c.service_down ? down_url : env.server->base_url();
        auto app = env.fresh_app(url);
        // A set session id makes status report meeting_active, whatever the account outcome.
        if (c.meeting) app.meeting.session_id->set("session-1");
        LogCapture logs;

        auto status = env.run(service::service_status(commands::account_members(app)));
        EXPECT_EQ(status.signed_in, c.signed_in);
        EXPECT_EQ(status.service_url, url);
        EXPECT_EQ(status.account.has_value(), c.has_account);
        if (c.has_account) {
            EXPECT_EQ(status.account->email, kAda.email);
        }
        EXPECT_EQ(status.meeting_active, c.meeting);
        // A prefix error must start with the prefix and carry more text after it, so the
        // underlying cause is reported and not just the fixed wording.
        if (c.error_is_prefix) {
            ASSERT_TRUE(status.error);
            EXPECT_TRUE(status.error->starts_with(*c.error)) << *status.error;
            EXPECT_GT(status.error->size(), c.error->size());
        } else {
            EXPECT_EQ(status.error, c.error);
        }
        EXPECT_EQ(env.stored_token().has_value(), c.item_kept);
        // The app holds a token only when one was stored and the item survived; in the 401 case
        // the in-memory token is dropped together with the item.
        EXPECT_EQ(env.slot(app).has_value(), c.token_stored && c.item_kept);
        // Skipped when nothing was signed in, since mentions with an empty string would match any
        // line.
        if (!token.empty()) {
            EXPECT_FALSE(mentions(logs, token));
        }

        auto json = service::service_status_json(status);
        std::vector<std::string> keys;
        for (const auto& [key, value] : json.items()) keys.push_back(key);
        // The key order is fixed, and "account" and "error" appear even in cases with no account
        // and no error.
        EXPECT_EQ(keys, (std::vector<std::string>{"signedIn", "serviceUrl", "account", "error",
                                                  "meetingActive"}));
    }
}

// The first status spends the expired token and reports it; after that the app holds no token, so
// a second status is a quiet signed-out state.
TEST_F(AccountCommands, ExpiredSignInIsReportedOnceThenSignedOut) {
    sign_in_once();
    env.server->set_override("GET", "me", {401, R"({"message":"token revoked"})"});
    auto app = env.fresh_app();
    auto first = env.run(service::service_status(commands::account_members(app)));
    EXPECT_EQ(first.error, std::string(service::kSessionExpired));
    // Counts GET me requests after the first status, so the second call can be shown to send none.
    const auto me_calls = env.requests_to("GET", "me");

    auto second = env.run(service::service_status(commands::account_members(app)));
    EXPECT_FALSE(second.signed_in);
    EXPECT_EQ(second.error, std::nullopt);
    EXPECT_EQ(env.requests_to("GET", "me"), me_calls);  // no token, no request
}

TEST_F(AccountCommands, SignInSurvivesRestartAndStaysOutOfFilesAndLogs) {
    auto app = env.fresh_app();
    LogCapture logs;
    auto result =
        env.run(service::service_login(commands::account_members(app), kAda.email, kAda.password));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["email"], kAda.email);
    // The account answer must have exactly eleven members, so adding or dropping a field fails
    // here.
    EXPECT_EQ(result->size(), 11u);

    const auto token = env.slot(app);
    ASSERT_TRUE(token);
    // The keyring item and the in-memory token must be the same value after a successful sign-in.
    EXPECT_EQ(env.stored_token(), token);
    EXPECT_EQ(app.config->get().account_email, kAda.email);
    const std::string file = env.config_file_text();
    // The config file records the email but never the token.
    EXPECT_NE(file.find(R"("accountEmail": "ada@example.test")"), std::string::npos) << file;
    EXPECT_EQ(file.find(*token), std::string::npos);
    EXPECT_FALSE(mentions(logs, *token));
    auto signed_in = logs.with_message("signed in to the control plane");
    // Exactly one info line with no fields, so nothing besides the fixed message could carry the
    // token.
    ASSERT_EQ(signed_in.size(), 1u);
    EXPECT_EQ(signed_in[0].level, logging::Level::Info);
    EXPECT_TRUE(signed_in[0].fields.empty());

    // A second app built from the same keyring and config stands in for a restart and must come
    // back signed in with the same token.
    auto restarted = env.fresh_app();
    auto status = env.run(service::service_status(commands::account_members(restarted)));
    EXPECT_TRUE(status.signed_in);
    ASSERT_TRUE(status.account);
    EXPECT_EQ(status.account->email, kAda.email);
    EXPECT_EQ(env.slot(restarted), token);
}

// A failed sign-in must leave the in-memory token, the keyring item and the config file exactly as
// the first sign-in left them.
TEST_F(AccountCommands, WrongPasswordKeepsThePreviousToken) {
    auto app = env.fresh_app();
    ASSERT_TRUE(
        env.run(service::service_login(commands::account_members(app), kAda.email, kAda.password)));
    const auto token = env.slot(app);
    const auto config_before = env.config_file_text();

    auto result =
        env.run(service::service_login(commands::account_members(app), kAda.email, "wrong horse"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("sign-in failed: ")) << result.error();
    EXPECT_EQ(env.slot(app), token);
    EXPECT_EQ(env.stored_token(), token);
    EXPECT_EQ(env.config_file_text(), config_before);
}

// The name " Bob " and the password "pass word " keep their blanks both in the request and in the
// answer; nothing is trimmed.
TEST_F(AccountCommands, RegistrationSendsExactlyFourMembersAsTyped) {
    auto app = env.fresh_app();
    auto result = env.run(service::service_register(commands::account_members(app), " Bob ",
                                                    "bob@example.test", "pass word "));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["name"], " Bob ");

    const auto requests = env.server->requests();
    ASSERT_FALSE(requests.empty());
    const auto& sent = requests.back();
    EXPECT_EQ(sent.target, "/api/v1/auth/register");
    // ordered_json keeps the body's keys in the order they were sent, so the check below also
    // fixes the wire order: device_name, email, name, password.
    auto body = nlohmann::ordered_json::parse(sent.body);
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"device_name", "email", "name", "password"}));
    EXPECT_EQ(body["name"], " Bob ");
    EXPECT_EQ(body["password"], "pass word ");
    // The device name is taken from computer_name(), not from the arguments.
    EXPECT_EQ(body["device_name"], service::computer_name());
    EXPECT_EQ(app.config->get().account_email, "bob@example.test");
}

TEST_F(AccountCommands, LogoutSignedInAndSignedOut) {
    struct Case {
        const char* label;
        bool signed_in;
    };
    for (const auto& c : {Case{"signed in", true}, Case{"signed out", false}}) {
        SCOPED_TRACE(c.label);
        auto app = env.fresh_app();
        if (c.signed_in) {
            ASSERT_TRUE(env.run(
                service::service_login(commands::account_members(app), kAda.email, kAda.password)));
        } else {
            // Signed-out case: a leftover email with no token, so logout must still clear the
            // email without calling the service.
            auto cfg = app.config->with([](config::Config& c) {
                c.account_email = "old@example.test";
                return c;
            });
            ASSERT_TRUE(config::write_config(cfg));
        }
        const auto token = env.slot(app);
        // The request count before logout, so the signed-in case can show exactly one new request
        // and the signed-out case none.
        const auto before = env.server->requests().size();
        LogCapture logs;

        auto result = env.run(service::service_logout(commands::account_members(app)));
        ASSERT_TRUE(result) << result.error();
        const auto requests = env.server->requests();
        if (c.signed_in) {
            ASSERT_EQ(requests.size(), before + 1);
            EXPECT_EQ(requests.back().target, "/api/v1/auth/logout");
            bool bearer = false;
            for (const auto& [name, value] : requests.back().headers) {
                // The header name is checked in both spellings; the last matching header decides
                // the result, and it must carry the bearer token the app held.
                if (name == "Authorization" || name == "authorization") {
                    bearer = value == "Bearer " + *token;
                }
            }
            EXPECT_TRUE(bearer);
        } else {
            EXPECT_EQ(requests.size(), before);  // nothing sent
        }
        // Both cases end the same way: no token anywhere, an empty email in memory and in the
        // file, and one "signed out" line.
        EXPECT_EQ(env.slot(app), std::nullopt);
        EXPECT_EQ(env.stored_token(), std::nullopt);
        EXPECT_EQ(app.config->get().account_email, "");
        EXPECT_NE(env.config_file_text().find(R"("accountEmail": "")"), std::string::npos);
        EXPECT_EQ(logs.with_message("signed out").size(), 1u);

        // After logout, status is signed out with no error, so logout leaves no expired session to
        // report.
        auto status = env.run(service::service_status(commands::account_members(app)));
        EXPECT_FALSE(status.signed_in);
        EXPECT_EQ(status.error, std::nullopt);
    }
}

}  // namespace
