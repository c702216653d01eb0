// The service's records: strict readers (keys, alternative keys, presence, integer forms,
// nesting, the array form) and the writers toward the interface.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "service/records.hpp"

namespace {

using Reader = std::function<util::Expected<std::string, std::string>(std::string_view)>;

// Reads `text` as T and shows the result through the record writer.
template <class T>
Reader reader() {
    // A reader error is passed on unchanged; a successful read is written back and dumped, so each
    // case compares the writer's output and tests reading and writing together.
    return [](std::string_view text) -> util::Expected<std::string, std::string> {
        auto read = json::read_text<T>(text);
        if (!read) return util::unexpected(read.error());
        return json::write_value(*read).dump();
    };
}

// Marks a case whose reader must refuse. It is compared as text, so it can never also serve as an
// expected output.
constexpr const char* kFails = "<fails>";

struct Case {
    const char* label;
    Reader read;
    std::string input;
    std::string written;  // kFails: the reader refuses
};

// Streaming `*result` is evaluated only when the expectation fails, that is, when a value is
// present, so the dereference is valid. On the success path, `ASSERT_TRUE` leaves `run_cases` at
// the first refused read and skips the remaining cases.
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + ": " + c.input);
        auto result = c.read(c.input);
        if (c.written == kFails) {
            EXPECT_FALSE(result.has_value()) << *result;
        } else {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, c.written);
        }
    }
}

// The members are in the writer's order and the values survive writing unchanged, so this text
// serves both as input and as expected output.
const std::string kAccountCamel =
    R"({"id":7,"name":"Ana","email":"ana@example.com","balanceMicros":12500000,)"
    R"("balanceAmount":12.5,"currency":"EUR","currencySymbol":"€","remainingMinutes":41,)"
    R"("suspended":false,"dailySecondsCap":14400,"secondsUsedToday":60})";

// Snake_case keys are accepted only as alternatives: giving both forms of one field, or one key
// twice, is refused, while unknown keys are skipped even when repeated. The array form is
// positional in the writer's order and must hold between the required values and the full count.
// "balanceAmount":2 comes back as 2.0 because the field is floating.
TEST(ServiceRecords, AccountReader) {
    const auto account = reader<service::Account>();
    const std::string camel = kAccountCamel;
    run_cases({
        {"camelCase keys", account, camel, camel},
        {"snake_case alternatives are written back in camelCase", account,
         R"({"id":7,"name":"Ana","email":"ana@example.com","balance_micros":12500000,)"
         R"("balance_amount":12.5,"currency":"EUR","currency_symbol":"€","remaining_minutes":41,)"
         R"("suspended":false,"daily_seconds_cap":14400,"seconds_used_today":60})",
         camel},
        {"currency and symbol default to empty", account,
         R"({"id":7,"name":"Ana","email":"ana@example.com","balanceMicros":12500000,)"
         R"("balanceAmount":12.5,"remainingMinutes":41,"suspended":false,)"
         R"("dailySecondsCap":14400,"secondsUsedToday":60})",
         R"({"id":7,"name":"Ana","email":"ana@example.com","balanceMicros":12500000,)"
         R"("balanceAmount":12.5,"currency":"","currencySymbol":"","remainingMinutes":41,)"
         R"("suspended":false,"dailySecondsCap":14400,"secondsUsedToday":60})"},
        {"a defaulted member may not be null", account,
         R"({"id":7,"name":"Ana","email":"e","balanceMicros":1,"balanceAmount":1,"currency":null,)"
         R"("remainingMinutes":4,"suspended":false,"dailySecondsCap":1,"secondsUsedToday":0})",
         kFails},
        {"required member missing", account,
         R"({"id":7,"name":"Ana","email":"e","balanceMicros":1,"balanceAmount":1,)"
         R"("remainingMinutes":4,"dailySecondsCap":1,"secondsUsedToday":0})",
         kFails},
        {"both keys of one field", account,
         R"({"id":7,"name":"Ana","email":"e","balanceMicros":1,"balanceAmount":1,)"
         R"("remainingMinutes":4,"remaining_minutes":4,"suspended":false,"dailySecondsCap":1,)"
         R"("secondsUsedToday":0})",
         kFails},
        {"one key twice", account,
         R"({"id":7,"id":8,"name":"Ana","email":"e","balanceMicros":1,"balanceAmount":1,)"
         R"("remainingMinutes":4,"suspended":false,"dailySecondsCap":1,"secondsUsedToday":0})",
         kFails},
        {"alternative key twice", account,
         R"({"id":7,"name":"Ana","email":"e","balance_micros":1,"balance_micros":2,)"
         R"("balanceAmount":1,"remainingMinutes":4,"suspended":false,"dailySecondsCap":1,)"
         R"("secondsUsedToday":0})",
         kFails},
        {"unknown members, even repeated, are skipped", account,
         R"({"extra":1,"extra":{"x":[1,2]},"id":7,"name":"Ana","email":"e","balanceMicros":1,)"
         R"("balanceAmount":2,"remainingMinutes":4,"suspended":true,"dailySecondsCap":1,)"
         R"("secondsUsedToday":0})",
         R"({"id":7,"name":"Ana","email":"e","balanceMicros":1,"balanceAmount":2.0,)"
         R"("currency":"","currencySymbol":"","remainingMinutes":4,"suspended":true,)"
         R"("dailySecondsCap":1,"secondsUsedToday":0})"},
        {"positional array form", account, R"([7,"Ana","e",1,1.5,"EUR","€",4,false,10,2])",
         R"({"id":7,"name":"Ana","email":"e","balanceMicros":1,"balanceAmount":1.5,)"
         R"("currency":"EUR","currencySymbol":"€","remainingMinutes":4,"suspended":false,)"
         R"("dailySecondsCap":10,"secondsUsedToday":2})"},
        {"array form with a value too many", account,
         R"([7,"Ana","e",1,1.5,"EUR","€",4,false,10,2,0])", kFails},
        {"array form missing a required value", account, R"([7,"Ana","e",1,1.5,"EUR","€",4])",
         kFails},
        {"not an object", account, R"("account")", kFails},
    });
}

// One field's value in turn, to show the number forms each type takes.
std::string account_with_remaining(std::string_view value) {
    // Each helper places the given text as the raw value of one field inside an otherwise valid
    // record, so only that number's form varies.
    return R"({"id":7,"name":"A","email":"e","balanceMicros":1,"balanceAmount":1,)"
           R"("remainingMinutes":)" +
           std::string(value) + R"(,"suspended":false,"dailySecondsCap":1,"secondsUsedToday":0})";
}
std::string account_with_amount(std::string_view value) {
    return R"({"id":7,"name":"A","email":"e","balanceMicros":1,"balanceAmount":)" +
           std::string(value) +
           R"(,"remainingMinutes":3,"suspended":false,"dailySecondsCap":1,"secondsUsedToday":0})";
}
std::string grant_with_expiry(std::string_view value) {
    return R"({"access_token":"t","expires_in":)" + std::string(value) + "}";
}

struct NumberCase {
    const char* label;
    std::string input;
    std::string field;  // the value as written back, or kFails
};

// Reads each case as `Record`; `field_of` picks the number that is written back and compared.
template <class Record, class FieldOf>
void check_number_cases(const std::vector<NumberCase>& cases, FieldOf field_of) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto read = json::read_text<Record>(c.input);
        if (c.field == kFails) {
            EXPECT_FALSE(read.has_value());
        } else {
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(std::to_string(field_of(*read)), c.field);
        }
    }
}

// Integer fields take plain integer literals only: "12.0" and "1e3" are refused even though they
// are whole numbers, "-0" reads as 0, and the bounds are exactly those of a 64-bit signed field.
// The unsigned field refuses "-1" and anything one past its maximum. The floating field accepts
// integer and exponent forms but not strings.
TEST(ServiceRecords, IntegerAndNumberForms) {
    const std::vector<NumberCase> signed_cases = {
        {"integer", account_with_remaining("12"), "12"},
        {"negative", account_with_remaining("-3"), "-3"},
        {"minus zero", account_with_remaining("-0"), "0"},
        {"signed minimum", account_with_remaining("-9223372036854775808"), "-9223372036854775808"},
        {"signed maximum", account_with_remaining("9223372036854775807"), "9223372036854775807"},
        {"beyond the signed range", account_with_remaining("9223372036854775808"), kFails},
        {"below the signed range", account_with_remaining("-9223372036854775809"), kFails},
        {"fraction form", account_with_remaining("12.0"), kFails},
        {"exponent form", account_with_remaining("1e3"), kFails},
        {"string", account_with_remaining(R"("12")"), kFails},
        {"null", account_with_remaining("null"), kFails},
    };
    check_number_cases<service::Account>(signed_cases,
                                         [](const auto& r) { return r.remaining_minutes; });
    const std::vector<NumberCase> unsigned_cases = {
        {"zero", grant_with_expiry("0"), "0"},
        {"unsigned maximum", grant_with_expiry("18446744073709551615"), "18446744073709551615"},
        {"beyond the unsigned range", grant_with_expiry("18446744073709551616"), kFails},
        {"negative", grant_with_expiry("-1"), kFails},
        {"fraction form", grant_with_expiry("5.0"), kFails},
        {"exponent form", grant_with_expiry("1e3"), kFails},
    };
    check_number_cases<service::SttGrant>(unsigned_cases,
                                          [](const auto& r) { return r.expires_in; });
    const std::vector<NumberCase> float_cases = {
        {"integer", account_with_amount("12"), "12.000000"},
        {"exponent", account_with_amount("1.5e1"), "15.000000"},
        {"negative fraction", account_with_amount("-0.25"), "-0.250000"},
        {"string", account_with_amount(R"("12")"), kFails},
    };
    check_number_cases<service::Account>(float_cases,
                                         [](const auto& r) { return r.balance_amount; });
}

// Unlike Account's defaulted members, optional members here accept null, and both missing and null
// are written back as null. "summary_at" has no alternative, so it is skipped as unknown and
// "summaryAt" stays null. The array form may stop before the optional tail.
TEST(ServiceRecords, PastMeetingReaderAndWriter) {
    const auto row = reader<service::PastMeeting>();
    const std::string base =
        R"("id":"s1","status":"ended","language":"en","mode":"meeting","billedSeconds":90,)"
        R"("chargedMicros":1500)";
    run_cases({
        {"optional members missing are written as null", row, "{" + base + "}",
         "{" + base + R"(,"startedAt":null,"endedAt":null,"summary":null,"summaryAt":null})"},
        {"optional members null", row,
         "{" + base + R"(,"startedAt":null,"endedAt":null,"summary":null,"summaryAt":null})",
         "{" + base + R"(,"startedAt":null,"endedAt":null,"summary":null,"summaryAt":null})"},
        {"snake_case start and end times", row,
         "{" + base + R"(,"started_at":"t0","ended_at":"t1","summary":"s"})",
         "{" + base + R"(,"startedAt":"t0","endedAt":"t1","summary":"s","summaryAt":null})"},
        {"summary time has no snake_case form", row,
         "{" + base + R"(,"summary":"s","summary_at":"t2"})",
         "{" + base + R"(,"startedAt":null,"endedAt":null,"summary":"s","summaryAt":null})"},
        {"summary time in camelCase", row, "{" + base + R"(,"summaryAt":"t2"})",
         "{" + base + R"(,"startedAt":null,"endedAt":null,"summary":null,"summaryAt":"t2"})"},
        {"optional member of the wrong type", row, "{" + base + R"(,"summary":5})", kFails},
        {"snake_case counters", row,
         R"({"id":"s1","status":"ended","language":"en","mode":"meeting","billed_seconds":90,)"
         R"("charged_micros":1500})",
         "{" + base + R"(,"startedAt":null,"endedAt":null,"summary":null,"summaryAt":null})"},
        {"array form without the optional tail", row, R"(["s1","ended","en","meeting",90,1500])",
         "{" + base + R"(,"startedAt":null,"endedAt":null,"summary":null,"summaryAt":null})"},
    });
    // An empty list writes an empty JSON array rather than null.
    auto list = service::past_meetings_json({});
    EXPECT_EQ(list.dump(), "[]");
}

// The writer puts members in its own order whatever the input order: the heartbeat gives stop,
// reason, remaining_minutes, and the auth reply puts the token before the account. A missing or
// duplicated member inside a nested record, or one bad history row, fails the whole read, and a
// missing heartbeat period is written as 30.
TEST(ServiceRecords, SessionGrantHeartbeatAndWrappers) {
    const std::string session =
        R"({"id":"s1","status":"active","language":"en","mode":"meeting","billedSeconds":0,)"
        R"("chargedMicros":0})";
    // The session record written back matches its input exactly, which the expected nested outputs
    // rely on.
    const std::string session_written = session;
    run_cases({
        {"grant defaults", reader<service::SttGrant>(), R"({"access_token":"t"})",
         R"({"access_token":"t","expires_in":0,"dev_fallback":false})"},
        {"grant dev fallback", reader<service::SttGrant>(),
         R"({"access_token":"t","expires_in":60,"dev_fallback":true})",
         R"({"access_token":"t","expires_in":60,"dev_fallback":true})"},
        {"grant array form with defaults", reader<service::SttGrant>(), R"(["t"])",
         R"({"access_token":"t","expires_in":0,"dev_fallback":false})"},
        {"grant without its token", reader<service::SttGrant>(), R"({"expires_in":5})", kFails},
        {"grant dev flag null", reader<service::SttGrant>(),
         R"({"access_token":"t","dev_fallback":null})", kFails},
        {"session start without heartbeat period", reader<service::StartedSession>(),
         R"({"session":)" + session + R"(,"stt":{"access_token":"t","extra":1}})",
         R"({"session":)" + session_written +
             R"(,"stt":{"access_token":"t","expires_in":0,"dev_fallback":false},)"
             R"("heartbeat_seconds":30})"},
        {"session start with a nested member missing", reader<service::StartedSession>(),
         R"({"session":{"id":"s1","status":"active","language":"en","mode":"meeting",)"
         R"("billedSeconds":0},"stt":{"access_token":"t"}})",
         kFails},
        {"session start with a nested duplicate", reader<service::StartedSession>(),
         R"({"session":)" + session + R"(,"stt":{"access_token":"t","access_token":"u"}})", kFails},
        {"heartbeat empty object", reader<service::HeartbeatResult>(), "{}",
         R"({"stop":false,"reason":null,"remaining_minutes":0})"},
        {"heartbeat stop with null reason", reader<service::HeartbeatResult>(),
         R"({"stop":true,"remaining_minutes":-4,"reason":null})",
         R"({"stop":true,"reason":null,"remaining_minutes":-4})"},
        {"heartbeat stop null", reader<service::HeartbeatResult>(), R"({"stop":null})", kFails},
        {"history with no sessions", reader<service::SessionListResponse>(), R"({"sessions":[]})",
         R"({"sessions":[]})"},
        {"history sessions null", reader<service::SessionListResponse>(), R"({"sessions":null})",
         kFails},
        {"history with a bad row", reader<service::SessionListResponse>(),
         R"({"sessions":[{"id":"s1"}]})", kFails},
        {"token reply", reader<service::SttTokenResponse>(),
         R"({"stt":{"access_token":"t","expires_in":5}})",
         R"({"stt":{"access_token":"t","expires_in":5,"dev_fallback":false}})"},
        {"me reply without account", reader<service::MeResponse>(), R"({"user":{}})", kFails},
        {"auth reply", reader<service::AuthResult>(),
         R"({"account":)" + kAccountCamel + R"(,"token":"dev-token"})",
         R"({"token":"dev-token","account":)" + kAccountCamel + "}"},
        {"trailing text after the value", reader<service::SttGrant>(), R"({"access_token":"t"} x)",
         kFails},
        {"white space around the value", reader<service::SttGrant>(),
         " \n{\"access_token\":\"t\"}\n ",
         R"({"access_token":"t","expires_in":0,"dev_fallback":false})"},
    });
}

// NaN has no JSON form, so the interface writer emits null for it. Iterating `items()` gives the
// keys as stored, which must match the declared member order.
TEST(ServiceRecords, AccountToTheInterfaceKeepsDeclaredOrder) {
    auto read = json::read_text<service::Account>(kAccountCamel);
    ASSERT_TRUE(read.has_value());
    read->balance_amount = std::numeric_limits<double>::quiet_NaN();
    const auto written = service::account_json(*read);
    std::vector<std::string> keys;
    for (const auto& [key, value] : written.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "name", "email", "balanceMicros", "balanceAmount",
                                        "currency", "currencySymbol", "remainingMinutes",
                                        "suspended", "dailySecondsCap", "secondsUsedToday"}));
    EXPECT_NE(written.dump().find("\"balanceAmount\":null"), std::string::npos);
}

}  // namespace
