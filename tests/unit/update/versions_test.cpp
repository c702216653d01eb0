// Release versions and publication dates as the updater reads them.
#include <gtest/gtest.h>

#include "shell/updater.hpp"

namespace {

using shell::compare_versions;
using shell::parse_version;

// Each offered version is compared with the running 0.2.4. Build metadata after '+' is ignored
// ("0.2.4+b.7" is equal), a pre-release ranks below its own release ("0.2.4-rc.1" is lower) but
// above an earlier version ("0.2.5-rc.1" is higher), and parts compare as numbers, so 0.10.0 beats
// 0.2.4.
TEST(UpdateVersions, OfferedAgainstTheRunningVersion) {
    struct Case {
        const char* offered;
        int expected;  // sign of offered vs 0.2.4
    };
    const Case cases[] = {
        {"0.2.5", 1},     {"0.2.4", 0},      {"0.2.3", -1},      {"0.10.0", 1},
        {"0.2.4+b.7", 0}, {"0.2.5-rc.1", 1}, {"0.2.4-rc.1", -1}, {"1.0.0", 1},
    };
    const auto running = parse_version("0.2.4");
    ASSERT_TRUE(running);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        const auto offered = parse_version(c.offered);
        ASSERT_TRUE(offered);
        const int order = compare_versions(*offered, *running);
        // Reduces the result to its sign, so compare_versions may return any magnitude.
        EXPECT_EQ((order > 0) - (order < 0), c.expected);
    }
}

TEST(UpdateVersions, PreReleasesInPrecedenceOrder) {
    // Ascending by semantic versioning precedence: numeric identifiers compare as numbers (alpha.9
    // < alpha.10) and below alphanumeric ones (alpha.1 < alpha.beta), a longer identifier list
    // wins when the shorter is its prefix (alpha < alpha.1), and the plain release is highest.
    const char* ascending[] = {
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.9", "1.0.0-alpha.10", "1.0.0-alpha.beta",
        "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11", "1.0.0-rc.1",     "1.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
        const auto lower = parse_version(ascending[i]);
        const auto higher = parse_version(ascending[i + 1]);
        ASSERT_TRUE(lower && higher);
        EXPECT_LT(compare_versions(*lower, *higher), 0);
        EXPECT_GT(compare_versions(*higher, *lower), 0);
    }
}

TEST(UpdateVersions, MalformedVersionsAreRefused) {
    // Refused: a 'v' prefix, too few or too many parts, leading zeros in numeric parts and in
    // numeric pre-release identifiers, empty identifiers, an empty pre-release or build, '_' in
    // build metadata, non-digits in a part, and leading whitespace.
    for (const char* text : {"v0.2.5", "0.2", "01.2.3", "0.02.3", "1.2.3.4", "1.2.3-", "1.2.3-01",
                             "1.2.3-a..b", "1.2.3+", "1.2.3+a_b", "", "1.2.x", " 1.2.3"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_version(text));
    }
}

TEST(UpdateDates, WrittenWithTheirOwnOffset) {
    struct Case {
        const char* published;
        const char* shown;
    };
    // Shown form: the hour without a leading zero, the fraction trimmed of trailing zeros but
    // keeping at least one digit, and the offset with seconds; a lower-case 't' separator is
    // accepted, and 2024-02-29 is valid in a leap year.
    const Case cases[] = {
        {"2025-03-04T09:05:07.5Z", "2025-03-04 9:05:07.5 +00:00:00"},
        {"2025-03-04T09:05:07Z", "2025-03-04 9:05:07.0 +00:00:00"},
        {"2025-03-04T19:05:07.120000Z", "2025-03-04 19:05:07.12 +00:00:00"},
        {"2025-03-04t00:00:00.000+05:30", "2025-03-04 0:00:00.0 +05:30:00"},
        {"2024-02-29T23:59:59.999999999-08:00", "2024-02-29 23:59:59.999999999 -08:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.published);
        const auto date = shell::parse_rfc3339(c.published);
        ASSERT_TRUE(date);
        EXPECT_EQ(shell::format_date(*date), c.shown);
    }
}

TEST(UpdateDates, InvalidDatesAreRefused) {
    // Refused: a bare date, 2025-02-29 outside a leap year, month 13, hour 24, no offset, a '.'
    // with no digits, an offset without a colon, ten fraction digits, a two-digit year and a
    // trailing space.
    for (const char* text :
         {"2025-03-04", "2025-02-29T00:00:00Z", "2025-13-01T00:00:00Z", "2025-03-04T24:00:00Z",
          "2025-03-04T09:05:07", "2025-03-04T09:05:07.Z", "2025-03-04T09:05:07+0100",
          "2025-03-04T09:05:07.1234567890Z", "25-03-04T09:05:07Z", "2025-03-04T09:05:07Z "}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(shell::parse_rfc3339(text));
    }
}

}  // namespace
