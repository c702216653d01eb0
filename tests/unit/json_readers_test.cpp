// Every reader of outside JSON (the configuration file, sidecar messages, service replies and
// error bodies) refuses a NUL byte and nesting past the cap before anything else sees the text.
#include <gtest/gtest.h>

#include <functional>

#include "config.hpp"
#include "json/record.hpp"
#include "json/strict.hpp"
#include "service/client.hpp"
#include "sidecar/frame.hpp"

namespace {

// What a reader made of a text: "ok", or its error text.
using TextReader = std::function<std::string(const std::string&)>;

template <class T>
std::string outcome(const util::Expected<T, std::string>& read) {
    return read ? "ok" : read.error();
}

std::string service_outcome(const service::ServiceResult<json::Json>& read) {
    return read ? "ok" : read.error().display();
}

struct ReaderRow {
    const char* name;
    TextReader read;
    // A text this reader accepts, with `%` where a member value may be put.
    std::string accepted;
    // What a refused text gives, when the reader does not pass the parse error on.
    std::string refused = {};
};

std::vector<ReaderRow> readers() {
    auto reply = [](std::uint16_t status, const std::string& body) {
        return service::RawReply{status, {}, body};
    };
    return {
        {"strict parse", [](const std::string& t) { return outcome(json::parse_strict(t)); },
         R"({"a":%})"},
        {"record parse", [](const std::string& t) { return outcome(json::parse_for_records(t)); },
         R"({"a":%})"},
        {"configuration file",
         [](const std::string& t) { return outcome(config::parse_config(t)); },
         R"({"userName":"Ada","legacy":%})"},
        {"sidecar message",
         [](const std::string& t) { return outcome(sidecar::read_json_message(t)); },
         R"({"type":"status","audio":true,"extra":%})"},
        {"service record (account)",
         [](const std::string& t) { return outcome(json::read_text<service::Account>(t)); },
         R"({"id":1,"name":"A","email":"e","balanceMicros":1,"balanceAmount":1,)"
         R"("remainingMinutes":2,"suspended":false,"dailySecondsCap":3,"secondsUsedToday":0,)"
         R"("extra":%})"},
        {"service reply, any value",
         [reply](const std::string& t) {
             return service_outcome(service::read_reply<json::Json>(reply(200, t)));
         },
         R"({"ended":%})", "server error 200: error decoding response body"},
        // An error body that is not read as JSON shows whole as the message.
        {"service error body",
         [reply](const std::string& t) {
             const auto shown = service::read_reply<json::Json>(reply(500, t)).error().display();
             return shown == "server error 500: m" ? std::string("ok") : std::string("refused");
         },
         R"({"message":"m","extra":%})", "refused"},
    };
}

std::string with_value(const std::string& accepted, const std::string& value) {
    std::string text = accepted;
    text.replace(text.find('%'), 1, value);
    return text;
}

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(OutsideJson, NulByteIsRefusedBeforeParsing) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> make;  // from an accepted text
        std::string error;
    };
    const std::vector<Case> cases = {
        {"after the value",
         [](const std::string& t) { return t + std::string("\0{\"message\":\"x\"}", 16); },
         "syntax error: NUL byte at offset "},
        {"between members", [](const std::string& t) { return std::string("\0", 1) + t; },
         "syntax error: NUL byte at offset 0"},
    };
    for (const auto& reader : readers()) {
        const std::string accepted = with_value(reader.accepted, "1");
        SCOPED_TRACE(reader.name);
        ASSERT_EQ(reader.read(accepted), "ok");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto got = reader.read(c.make(accepted));
            if (!reader.refused.empty()) {
                EXPECT_EQ(got, reader.refused);
            } else {
                EXPECT_TRUE(got.find(c.error) != std::string::npos) << got;
            }
        }
    }
}

TEST(OutsideJson, NestingPastTheCapIsAParseError) {
    struct Case {
        const char* name;
        std::size_t depth;  // of the member's value; the text is one level deeper
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"at the cap", json::kMaxDepth - 1, true},
        {"one past the cap", json::kMaxDepth, false},
        // 200 kB: a copy of the parsed value recursed once per level and overflowed the stack.
        {"100,000 levels", 100000, false},
    };
    for (const auto& reader : readers()) {
        SCOPED_TRACE(reader.name);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto got = reader.read(with_value(reader.accepted, nested(c.depth)));
            if (c.accepted) {
                EXPECT_EQ(got, "ok");
            } else if (!reader.refused.empty()) {
                EXPECT_EQ(got, reader.refused);
            } else {
                EXPECT_TRUE(got.find("nesting deeper than 512 levels") != std::string::npos)
                    << got.substr(0, 200);
            }
        }
    }
}

TEST(OutsideJson, DeepObjectsCountLikeArrays) {
    std::string deep;
    for (int i = 0; i < json::kMaxDepth + 1; ++i) deep += R"({"a":)";
    deep += "1" + std::string(json::kMaxDepth + 1, '}');
    EXPECT_EQ(outcome(json::parse_strict(deep)), "syntax error: nesting deeper than 512 levels");
    EXPECT_EQ(outcome(json::read_text<json::Json>(deep)),
              "syntax error: nesting deeper than 512 levels");
}

}  // namespace
