// Helpers for the tests that run against a Secret Service.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "service/credentials.hpp"

namespace keyring_support {

// Only the throw-away keyring of scripts/with-session may be written: never a person's own.
inline bool in_throwaway_session() {
    return std::getenv("VANTREL_IN_SESSION") != nullptr;
}

// Starts each test without the device-token item, and leaves none behind.
class ThrowawayKeyring : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!in_throwaway_session()) {
            GTEST_SKIP() << "needs the throw-away keyring of scripts/with-session";
        }
        remove_item();
    }
    void TearDown() override {
        if (in_throwaway_session()) remove_item();
    }

    static void remove_item() {
        auto entry = service::device_token_entry();
        ASSERT_TRUE(entry);
        auto removed = entry->delete_credential();
        ASSERT_TRUE(removed || removed.error().no_entry()) << removed.error().description;
    }
};

}  // namespace keyring_support
