/*
 * Tests the UTF-8 helpers (validity, lossy decoding, the length of an unfinished trailing
 * sequence, scalar offsets), whitespace trimming in Unicode and ASCII forms, trailing-slash
 * removal, JSON type descriptions, and strict JSON parsing with its duplicate-key and depth
 * options. Each table names its cases so the trace points at the one that fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/describe.hpp"
#include "json/strict.hpp"
#include "text/slashes.hpp"
#include "text/utf8.hpp"
#include "text/whitespace.hpp"

namespace {

// The bytes `decode_lossy` writes for each bad sequence, as the expected values below use it.
const std::string kReplacement = "\xEF\xBF\xBD";

// The cases pin down how many replacements come out. An overlong form, a surrogate or a value past
// the range gives one replacement per byte. A truncated sequence gives one replacement for its
// whole leading subpart, whether it ends the text or is followed by ASCII.
TEST(Utf8, ValidityAndLossyDecoding) {
    struct Case {
        const char* label;
        std::string bytes;
        bool valid;
        std::string decoded;
    };
    const std::string r = kReplacement;
    const Case cases[] = {
        {"empty", "", true, ""},
        {"ascii longer than a word", "abcdefghijklmnop", true, "abcdefghijklmnop"},
        {"2, 3 and 4 bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        // The fast path skips eight ASCII bytes at a time: an invalid byte right after a word,
        // and one inside the second word, must still be found.
        {"invalid after a word", "abcdefgh\xFF", false, "abcdefgh" + r},
        {"invalid inside the second word",
         "abcdefghabc\x80"
         "efgh",
         false, "abcdefghabc" + r + "efgh"},
        {"overlong", "\xC0\xAF", false, r + r},
        {"surrogate", "\xED\xA0\x80", false, r + r + r},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r},
        {"truncated at the end", "a\xE2\x82", false, "a" + r},
        {"maximal subpart then ascii", "\xE2\x82z", false, r + "z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid);
        EXPECT_EQ(text::decode_lossy(c.bytes), c.decoded);
    }
}

// Only bytes that could still grow into a valid sequence count. A start byte followed by a bad
// second byte, a stray continuation byte, or a byte that never starts a sequence all give 0.
TEST(Utf8, IncompleteTailLength) {
    struct Case {
        const char* label;
        std::string bytes;
        std::size_t tail;
    };
    for (const auto& c :
         {Case{"ascii", "abc", 0}, Case{"empty", "", 0}, Case{"complete 2-byte", "a\xC3\xA9", 0},
          Case{"2-byte start", "a\xC3", 1}, Case{"3-byte start", "a\xE2\x82", 2},
          Case{"4-byte start", "\xF0\x9F\x98", 3}, Case{"invalid second byte", "\xE0\x80", 0},
          Case{"stray continuation", "a\x80", 0}, Case{"never a start byte", "a\xFF", 0}}) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(text::incomplete_tail_length(c.bytes), c.tail);
    }
}

// In "a é € b" the scalars take 1, 2, 3 and 1 bytes, so scalar 2 starts at byte 3 and scalar 3 at
// byte 6.
TEST(Utf8, ScalarOffset) {
    const std::string text =
        "a\xC3\xA9\xE2\x82\xAC"
        "b";  // a é € b
    EXPECT_EQ(text::scalar_offset(text, 0), 0u);
    EXPECT_EQ(text::scalar_offset(text, 2), 3u);
    EXPECT_EQ(text::scalar_offset(text, 3), 6u);
    // Index 4 equals the scalar count but still gives `npos`, not the byte length.
    EXPECT_EQ(text::scalar_offset(text, 4), std::string_view::npos);
    EXPECT_EQ(text::count_scalars(text), 4u);
}

// `trim_whitespace` trims Unicode white space at both ends, and `trim_whitespace_end` only at the
// end. `trim_ascii` trims just ASCII blanks, and its set leaves out the vertical tab. An invalid
// byte ends the Unicode trim where it stands.
TEST(Trim, UnicodeAndAscii) {
    struct Case {
        const char* label;
        std::string input;
        std::string unicode;  // trim_whitespace
        std::string unicode_end;
        std::string ascii;
    };
    const std::string nbsp = "\xC2\xA0";
    const std::string ideographic = "\xE3\x80\x80";
    const Case cases[] = {
        {"nothing to trim", "a b", "a b", "a b", "a b"},
        {"ascii blanks", " \t\r\na b\n", "a b", " \t\r\na b", "a b"},
        {"vertical tab is white space, not ASCII-trimmed", "\va\v", "a", "\va", "\va\v"},
        {"no-break and ideographic spaces", nbsp + "a" + ideographic, "a", nbsp + "a",
         nbsp + "a" + ideographic},
        {"mixed ends", " " + nbsp + " a " + nbsp, "a", " " + nbsp + " a", nbsp + " a " + nbsp},
        {"only white space", " " + nbsp + "\n", "", "", nbsp},
        {"an invalid byte stops the trim", nbsp + "\xFF" + nbsp, "\xFF", nbsp + "\xFF",
         nbsp + "\xFF" + nbsp},
        {"zero-width space is not white space",
         "\xE2\x80\x8B"
         "a",
         "\xE2\x80\x8B"
         "a",
         "\xE2\x80\x8B"
         "a",
         "\xE2\x80\x8B"
         "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(text::trim_whitespace(c.input), c.unicode);
        EXPECT_EQ(text::trim_whitespace_end(c.input), c.unicode_end);
        EXPECT_EQ(text::trim_ascii(c.input), c.ascii);
    }
}

TEST(Slashes, TrailingOnly) {
    // Every trailing slash goes, including the double slash after the host. The rest of the text
    // is left as it is.
    EXPECT_EQ(text::without_trailing_slashes("https://a.test//"), "https://a.test");
    EXPECT_EQ(text::without_trailing_slashes("https://a.test/x/"), "https://a.test/x");
    // A text made only of slashes becomes empty, while a leading slash before other text stays.
    EXPECT_EQ(text::without_trailing_slashes("///"), "");
    EXPECT_EQ(text::without_trailing_slashes("/a"), "/a");
}

// Scalars are described as "kind `value`". Strings are quoted with their inner quote escaped.
// Arrays are called "sequence" and objects "map".
TEST(JsonDescribe, EveryType) {
    using Json = nlohmann::json;
    struct Case {
        Json value;
        std::string described;
    };
    const Case cases[] = {
        {nullptr, "null"},
        {true, "boolean `true`"},
        {Json(5), "integer `5`"},
        {Json(-5), "integer `-5`"},
        {Json(1.5), "floating point `1.5`"},
        {Json("x\"y"), R"(string "x\"y")"},
        {Json::array(), "sequence"},
        {Json::object(), "map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.described);
        EXPECT_EQ(json::describe_type(c.value), c.described);
    }
    EXPECT_EQ(json::invalid_type_text(Json::array(), "a string"),
              "invalid type: sequence, expected a string");
}

TEST(JsonStrict, DuplicateKeysAndDepthByOption) {
    // By default a key repeated within one object is refused. The same key in a nested object is
    // fine, as the next check shows.
    const json::StrictOptions last_wins{json::DuplicateKeys::LastWins};
    EXPECT_EQ(json::parse_strict(R"({"a":1,"a":2})").error(), "duplicate field `a`");
    EXPECT_EQ(json::parse_strict(R"({"a":1,"b":{"a":2}})").value()["b"]["a"], 2);
    EXPECT_EQ(json::parse_strict(R"({"a":1,"a":2})", last_wins).value()["a"], 2);

    // `nested(n)` builds n arrays, one inside the next.
    const auto nested = [](std::size_t levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    // With a limit of 3, exactly three levels parse and four fail. Objects and arrays each count
    // as a level, so `[{"a":[]},[]]` is also three deep.
    const json::StrictOptions three{json::DuplicateKeys::Refuse, 3};
    // A successful result converts to true.
    EXPECT_TRUE(json::parse_strict(nested(3), three));
    EXPECT_TRUE(json::parse_strict(R"([{"a":[]},[]])", three));
    EXPECT_EQ(json::parse_strict(nested(4), three).error(),
              "syntax error: nesting deeper than 3 levels");
    // Object, object, array is three levels, one past the limit of 2.
    EXPECT_EQ(json::parse_strict(R"({"a":{"b":[1]}})", {json::DuplicateKeys::Refuse, 2}).error(),
              "syntax error: nesting deeper than 2 levels");
}

}  // namespace
