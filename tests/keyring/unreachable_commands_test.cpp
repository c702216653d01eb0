// Sign-in with no Secret Service reachable: the command fails, the process stays signed in.
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands_support.hpp"

namespace {

using commands_support::kAda;

TEST(NoSecretServiceSignIn, FailsToSaveButStaysSignedInForTheProcess) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || std::string_view(bus).find("/nonexistent/") == std::string::npos) {
        GTEST_SKIP() << "runs only with the bus address pointing nowhere (see CMakeLists)";
    }
    commands_support::StandIn env;
    auto app = env.fresh_app();

    auto result =
        env.run(service::service_login(commands::account_members(app), kAda.email, kAda.password));
    ASSERT_FALSE(result);
    const std::string prefix = "could not save the sign-in to the Keychain: ";
    EXPECT_TRUE(result.error().starts_with(prefix)) << result.error();
    EXPECT_GT(result.error().size(), prefix.size());
    const auto token = env.slot(app);
    ASSERT_TRUE(token);
    EXPECT_EQ(result.error().find(*token), std::string::npos);
    EXPECT_EQ(app.config->get().account_email, "");
    EXPECT_EQ(env.config_file_text(), "");  // the configuration is not touched

    // The token in the client keeps the process signed in; the store is not asked again.
    auto status = env.run(service::service_status(commands::account_members(app)));
    EXPECT_TRUE(status.signed_in);
    ASSERT_TRUE(status.account);
    EXPECT_EQ(status.account->email, kAda.email);
    EXPECT_EQ(status.error, std::nullopt);
}

}  // namespace
