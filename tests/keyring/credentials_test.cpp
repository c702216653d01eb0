// The device-token item against a real (throw-away) Secret Service.
#include "service/credentials.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyring_support.hpp"
#include "test_support.hpp"

namespace {

using keyring_support::ThrowawayKeyring;
using testing_support::LogCapture;
using testing_support::run_task;

// The log target that the read warning must carry.
constexpr std::string_view kTarget = "nevlo_rivivud_lib::service::credentials";
// The message of the single warning logged when an existing item cannot be read.
constexpr std::string_view kReadWarning = "keychain: could not read the device token";

// The three wrappers run each credentials coroutine to completion on the given runtime and return
// its result.
std::optional<std::string> read_token(rt::Runtime& runtime) {
    return run_task(runtime, service::keychain_read_token());
}

util::Expected<void, std::string> save_token(rt::Runtime& runtime, std::string token) {
    return run_task(runtime, service::keychain_save_token(std::move(token)));
}

util::Expected<void, std::string> clear(rt::Runtime& runtime) {
    return run_task(runtime, service::clear_token());
}

// Checks messages and field values, but not keys, for any occurrence of the secret.
bool any_line_mentions(const LogCapture& logs, std::string_view secret) {
    for (const auto& line : logs.lines()) {
        if (line.message.find(secret) != std::string::npos) return true;
        for (const auto& [key, value] : line.fields) {
            if (value.find(secret) != std::string::npos) return true;
        }
    }
    return false;
}

using KeychainItem = ThrowawayKeyring;

// A missing item is the normal first start: it reads as nothing and logs nothing at all, not even
// a warning.
TEST_F(KeychainItem, FirstStartWithoutItemReadsNothingAndLogsNothing) {
    rt::Runtime runtime;
    LogCapture logs;
    EXPECT_EQ(read_token(runtime), std::nullopt);
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(KeychainItem, StoredSecretReadsBackAsStoredOrAsNothing) {
    struct Case {
        const char* label;
        std::string stored;
        std::optional<std::string> read;
        bool warns;
    };
    // Secrets are returned byte for byte, blanks included; an empty secret reads as nothing
    // without a warning, while bytes that are not UTF-8 read as nothing with exactly one warning.
    const std::vector<Case> cases = {
        {"plain token", "dt_9f8e7d", "dt_9f8e7d", false},
        {"blanks around and inside are kept", "  dt 9f8e\t ", "  dt 9f8e\t ", false},
        {"non-ASCII UTF-8", "t\xc3\xb6ken\xe2\x82\xac", "t\xc3\xb6ken\xe2\x82\xac", false},
        {"empty secret", "", std::nullopt, false},
        {"not UTF-8", std::string("dt_\xff\xfe_secret", 12), std::nullopt, true},
    };
    rt::Runtime runtime;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case saves over the previous case's item, so every read sees only this case's
        // secret.
        ASSERT_TRUE(save_token(runtime, c.stored));
        LogCapture logs;
        EXPECT_EQ(read_token(runtime), c.read);
        auto warnings = logs.with_message(kReadWarning);
        if (c.warns) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].level, logging::Level::Warn);
            EXPECT_EQ(warnings[0].target, kTarget);
            EXPECT_FALSE(warnings[0].field("error").empty());
            // The warning may describe the error, but must not echo any part of the stored bytes.
            EXPECT_FALSE(any_line_mentions(logs, "_secret"));
        } else {
            EXPECT_TRUE(logs.lines().empty());
        }
    }
}

TEST_F(KeychainItem, SaveCreatesThenReplaces) {
    rt::Runtime runtime;
    ASSERT_TRUE(save_token(runtime, "first"));
    EXPECT_EQ(read_token(runtime), "first");
    ASSERT_TRUE(save_token(runtime, "second"));
    EXPECT_EQ(read_token(runtime), "second");
    // One item only: a single delete leaves nothing to read.
    auto entry = service::device_token_entry();
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->delete_credential());
    EXPECT_EQ(entry->delete_credential().error().kind,
              platform::keychain::StoreError::Kind::NoEntry);
}

// Clearing an absent item is not an error, and neither clear writes a log line.
TEST_F(KeychainItem, DeletingTwiceSucceedsBothTimes) {
    rt::Runtime runtime;
    ASSERT_TRUE(save_token(runtime, "token"));
    LogCapture logs;
    auto first = clear(runtime);
    auto second = clear(runtime);
    EXPECT_TRUE(first) << first.error();
    EXPECT_TRUE(second) << second.error();
    EXPECT_EQ(read_token(runtime), std::nullopt);
    EXPECT_TRUE(logs.lines().empty());
}

// Two commands may touch the item at once; the store orders the jobs.
TEST_F(KeychainItem, ConcurrentJobsAllComplete) {
    rt::Runtime runtime(2, 4);
    // Each run saves and then reads eight times; each save must succeed and each read must find an
    // item, since nothing removes the item during the test.
    auto many = []() -> rt::Task<std::vector<bool>> {
        std::vector<rt::Task<util::Expected<void, std::string>>> saves;
        std::vector<bool> ok;
        for (int round = 0; round < 8; ++round) {
            auto save = service::keychain_save_token("token-" + std::to_string(round));
            auto read = service::keychain_read_token();
            ok.push_back(static_cast<bool>(co_await std::move(save)));
            ok.push_back((co_await std::move(read)).has_value());
        }
        co_return ok;
    };
    std::vector<std::future<std::vector<bool>>> runs;
    // Four runs go onto the runtime's executor at once, and their futures collect the results.
    for (int i = 0; i < 4; ++i) {
        runs.push_back(
            boost::asio::co_spawn(runtime.handle().executor(), many(), boost::asio::use_future));
    }
    for (auto& run : runs) {
        for (bool ok : run.get()) EXPECT_TRUE(ok);
    }
    // Which run saved last is not fixed, so only the "token-" prefix of the final value is
    // checked.
    auto last = read_token(runtime);
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->starts_with("token-"));
}

}  // namespace
