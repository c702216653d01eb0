// The device-token operations with no Secret Service reachable (the bus address points nowhere).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "service/credentials.hpp"
#include "test_support.hpp"

namespace {

using testing_support::LogCapture;
using testing_support::run_task;

// Skips unless DBUS_SESSION_BUS_ADDRESS contains "/nonexistent/", so these tests run only where
// the Secret Service cannot be reached.
class NoSecretService : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (bus == nullptr || std::string_view(bus).find("/nonexistent/") == std::string::npos) {
            GTEST_SKIP() << "runs only with the bus address pointing nowhere (see CMakeLists)";
        }
    }
};

// Unlike a missing item, which reads silently, an unreachable store reads as nothing and logs one
// warning whose error field is filled.
TEST_F(NoSecretService, ReadWarnsAndYieldsNothing) {
    rt::Runtime runtime;
    LogCapture logs;
    EXPECT_EQ(run_task(runtime, service::keychain_read_token()), std::nullopt);
    auto warnings = logs.with_message("keychain: could not read the device token");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, logging::Level::Warn);
    EXPECT_FALSE(warnings[0].field("error").empty());
}

// Both operations must fail with a fixed prefix followed by the store's description, on one line,
// without the secret and without any log line.
TEST_F(NoSecretService, SaveAndClearFailWithTheStoreDescription) {
    struct Case {
        const char* label;
        std::string prefix;
        // A factory rather than a task, so each case's task is created inside the loop on the
        // runtime it runs on.
        std::function<rt::Task<util::Expected<void, std::string>>()> run;
    };
    const std::vector<Case> cases = {
        {"save", "could not save the sign-in to the Keychain: ",
         [] { return service::keychain_save_token("dt_secret"); }},
        {"clear", "could not clear the Keychain entry: ", [] { return service::clear_token(); }},
    };
    rt::Runtime runtime;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture logs;
        auto result = run_task(runtime, c.run());
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.prefix)) << result.error();
        EXPECT_GT(result.error().size(), c.prefix.size()) << result.error();
        EXPECT_EQ(result.error().find('\n'), std::string::npos);
        EXPECT_EQ(result.error().find("dt_secret"), std::string::npos);
        EXPECT_TRUE(logs.lines().empty());
    }
}

}  // namespace
