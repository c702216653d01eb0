/*
 * Exercises the incremental SSE reader, which turns raw body pieces into token events and one
 * ending event. Pieces go in order to a single reader, which keeps partial lines and partial UTF-8
 * characters between calls. It calls back once per token and returns an event, a finish or
 * LineTooLong, only when reading must stop. The cases cover field parsing, the JSON payload rules,
 * repair of broken characters, nesting depth and the per-line byte bound.
 */
#include "llm/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using llm::SseEvent;
using Kind = SseEvent::Kind;

// Built the same way the read_all callback records tokens, so expected and actual events compare
// member by member.
SseEvent token_event(std::string text) {
    return {Kind::Token, std::move(text)};
}
SseEvent finish(std::optional<std::string> error = std::nullopt) {
    return {Kind::Finish, std::move(error)};
}

// Feeds the pieces in order and collects the events up to the first finish, as the stream
// task does.
std::vector<SseEvent> read_all(const std::vector<std::string>& pieces) {
    // One reader for all pieces, so bytes left over from one piece are joined with the next.
    llm::SseLineReader reader;
    std::vector<SseEvent> out;
    for (const auto& piece : pieces) {
        // feed calls back for each token completed in this piece and returns an event only when
        // reading must stop; read_all then returns, so later pieces are never fed.
        auto finish =
            reader.feed(piece, [&](std::string&& text) { out.push_back(token_event(text)); });
        if (finish) {
            out.push_back(*finish);
            return out;
        }
    }
    return out;
}

TEST(SseLineReader, StreamedBodies) {
    struct Case {
        const char* label;
        std::vector<std::string> pieces;
        std::vector<SseEvent> expected;
    };
    const std::string euro = "\xE2\x82\xAC";
    const std::string replacement = "\xEF\xBF\xBD";
    // Only a lower-case "data" field with its colon right after it counts, and white space around
    // the whole line is trimmed. In one payload, error beats done and done beats token. A member
    // of the wrong type, such as "done":1 or "token":5, counts as absent, and an empty token gives
    // no event. A payload that is not exactly one JSON object is skipped, including one with a raw
    // tab or a lone surrogate escape. Bytes of a split character wait for the next piece, and
    // bytes that never complete become U+FFFD.
    const Case cases[] = {
        {"space after data:", {"data: {\"token\":\"Hi\"}\n\n"}, {token_event("Hi")}},
        {"no space after data:", {"data:{\"token\":\"Hi\"}\n"}, {token_event("Hi")}},
        {"capitals are another field", {"DATA: {\"token\":\"x\"}\nData:{\"token\":\"y\"}\n"}, {}},
        {"other fields are ignored",
         {"event: message\nid: 7\nretry: 10\n: comment\ndata: {\"token\":\"a\"}\n"},
         {token_event("a")}},
        {"space before the colon", {"data : {\"token\":\"a\"}\n"}, {}},
        {"CRLF endings",
         {"data: {\"token\":\"a\"}\r\n\r\ndata: {\"done\":true}\r\n"},
         {token_event("a"), finish()}},
        {"white space around the line", {" \t data: {\"token\":\"a\"} \t\r\n"}, {token_event("a")}},
        {"tokens then done",
         {"data: {\"token\":\"The\"}\n\ndata: {\"token\":\" answer\"}\n\ndata: "
          "{\"done\":true}\n\n"},
         {token_event("The"), token_event(" answer"), finish()}},
        {"token and done together: done wins",
         {"data: {\"token\":\"x\",\"done\":true}\n"},
         {finish()}},
        {"error and token together: error wins",
         {"data: {\"token\":\"x\",\"error\":\"boom\"}\n"},
         {finish("boom")}},
        {"error beats done", {"data: {\"done\":true,\"error\":\"late\"}\n"}, {finish("late")}},
        {"empty error is an error", {"data: {\"error\":\"\"}\n"}, {finish("")}},
        {"nothing after the finish is read",
         {"data: {\"done\":true}\ndata: {\"token\":\"late\"}\n"},
         {finish()}},
        {"members of other types count as absent",
         {"data: {\"error\":null,\"done\":false,\"token\":\"a\"}\n"
          "data: {\"done\":\"true\",\"token\":5}\n"
          "data: {\"done\":1,\"token\":\"\"}\n"
          "data: {\"error\":{\"message\":\"x\"},\"token\":\"b\"}\n"},
         {token_event("a"), token_event("b")}},
        {"payloads that are not JSON objects with a token",
         {"data: hello\ndata:\ndata: {\"token\":\"a\"} trailing\ndata: [\"token\"]\n"
          "data: \"token\"\ndata: {\"token\":\"a\",}\ndata: {'token':'a'}\n"},
         {}},
        {"a body ending without done", {"data: {\"token\":\"a\"}\n"}, {token_event("a")}},
        {"the last line without a line feed is not read",
         {"data: {\"token\":\"a\"}\ndata: {\"token\":\"b\"}"},
         {token_event("a")}},
        {"lines split across pieces",
         {"da", "ta: {\"tok", "en\":\"a\"}", "\r", "\ndata: {\"done\":", "true}\n"},
         {token_event("a"), finish()}},
        {"a 3-byte character split over two pieces",
         {"data: {\"token\":\"" + euro.substr(0, 2), euro.substr(2) + "\"}\n"},
         {token_event(euro)}},
        {"a 4-byte character split over three pieces",
         {"data: {\"token\":\"\xF0", "\x9F\x98", "\x80\"}\n"},
         {token_event("\xF0\x9F\x98\x80")}},
        {"invalid bytes become U+FFFD",
         {"data: {\"token\":\"a\xFF"
          "b\xC3\"}\n"},
         {token_event("a" + replacement + "b" + replacement)}},
        {"a held-back start that never completes",
         {"data: {\"token\":\"x\xE2\x82", "z\"}\n"},
         {token_event("x" + replacement + "z")}},
        {"escapes are decoded",
         {R"(data: {"token":"a\n\"\u00e9\ud83d\ude00\/"})"
          "\n"},
         {token_event("a\n\"\xC3\xA9\xF0\x9F\x98\x80/")}},
        {"a lone surrogate is not JSON",
         {R"(data: {"token":"\ud83d"})"
          "\n"},
         {}},
        {"nested values are skipped",
         {R"(data: {"meta":{"a":[1,-2.5e3,null,true]},"token":"x"})"
          "\n"},
         {token_event("x")}},
        {"the usual shape with an empty, an escaped and a raw-control token",
         {"data: {\"token\":\"\"}\n",
          R"(data: {"token":"a\"b"})"
          "\n",
          "data: {\"token\":\"a\tb\"}\n",
          R"(data: {"token":"a","x":"b"})"
          "\n"},
         {token_event("a\"b"), token_event("a")}},
        {"the last duplicate member counts",
         {R"(data: {"token":"a","token":"b"})"
          "\n"},
         {token_event("b")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(read_all(c.pieces), c.expected);
    }
}

TEST(SseLineReader, DeepNestingIsNotJson) {
    // A payload with `levels` nested arrays before the token member.
    const auto deep = [](int levels) {
        return "data: {\"a\":" + std::string(levels, '[') + std::string(levels, ']') +
               ",\"token\":\"x\"}\n";
    };
    // At 100 levels the token is still read; at 100000 the whole payload counts as not JSON,
    // giving no event.
    EXPECT_EQ(read_all({deep(100)}), std::vector<SseEvent>{token_event("x")});
    EXPECT_EQ(read_all({deep(100000)}), std::vector<SseEvent>{});
}

// A token line of exactly `length` bytes before its line feed.
std::string token_line(std::size_t length) {
    // Head and tail add 18 bytes, so token_line(n) carries n - 18 x's; for example, token_line(20)
    // carries 2.
    const std::string head = R"(data: {"token":")";
    const std::string tail = R"("})";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
}

// `text` cut into pieces of `size` bytes.
std::vector<std::string> cut(const std::string& text, std::size_t size) {
    std::vector<std::string> pieces;
    // The last piece is shorter when the text's size is not a multiple of `size`.
    for (std::size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
    return pieces;
}

TEST(SseLineReader, LinesAreBoundedAtTheirLimit) {
    constexpr std::size_t kLimit = llm::kSseLineLimit;
    const SseEvent too_long{Kind::LineTooLong, std::nullopt};
    const auto at_limit = token_line(kLimit);
    const auto past_limit = token_line(kLimit + 1);
    // kLimit - 20 + 2 = kLimit - 18, exactly the x's in at_limit, so this is the token that line
    // carries.
    const std::string token_text(kLimit - token_line(20).size() + 2, 'x');
    struct Case {
        const char* label;
        std::vector<std::string> pieces;
        std::vector<SseEvent> expected;
    };
    // A line passes when its bytes before the line feed, carriage return included, number at most
    // kLimit. token_line(kLimit - 1) plus CR makes kLimit bytes and passes; at_limit plus CR makes
    // kLimit + 1 and fails. The too-long event comes even before the line feed arrives, and after
    // earlier good lines.
    const Case cases[] = {
        {"the limit, in one piece", {at_limit + "\n"}, {token_event(token_text)}},
        {"the limit, in 16 KiB pieces", cut(at_limit + "\n", 16 * 1024), {token_event(token_text)}},
        {"the limit with CRLF, the carriage return counted",
         {token_line(kLimit - 1) + "\r\n"},
         {token_event(token_text.substr(1))}},
        {"one byte past with CRLF", {at_limit + "\r\n"}, {too_long}},
        {"one byte past, in one piece", {past_limit + "\n"}, {too_long}},
        {"one byte past, in 16 KiB pieces", cut(past_limit + "\n", 16 * 1024), {too_long}},
        {"one byte past, before its line feed came", {past_limit}, {too_long}},
        {"after good lines",
         {"data: {\"token\":\"a\"}\n" + past_limit},
         {token_event("a"), too_long}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(read_all(c.pieces), c.expected);
    }
}

TEST(SseLineReader, ALineThatNeverEndsStopsAtThePiecePastTheLimit) {
    constexpr std::size_t kPiece = 16 * 1024;
    llm::SseLineReader reader;
    // The first piece opens a data line and is 16 KiB long, 6 header bytes plus 16378 x's; every
    // later piece adds 16 KiB of x's with no line feed.
    const std::string piece = "data: " + std::string(kPiece - 6, 'x');
    std::size_t fed = 0;
    std::optional<SseEvent> finish;
    // Four times the limit is only a stop for the loop in case the reader never reports.
    while (!finish && fed < 4 * llm::kSseLineLimit) {
        finish = reader.feed(fed == 0 ? piece : std::string(kPiece, 'x'), [](std::string&&) {});
        fed += kPiece;
    }
    ASSERT_TRUE(finish.has_value());
    EXPECT_EQ(finish->kind, Kind::LineTooLong);
    // After n pieces the open line holds n × 16 KiB bytes. When the limit is a multiple of 16 KiB,
    // the line sits exactly at the limit after limit / 16 KiB pieces, which is still allowed, so
    // the report comes one piece later.
    EXPECT_EQ(fed, llm::kSseLineLimit + kPiece);  // the first piece that passes it
}

}  // namespace
