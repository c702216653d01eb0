/*
 * Tests the text library's Unicode letter-or-digit test, its full lowercase mapping, its UTF-8 to
 * scalar decoding and its bounded Levenshtein distance. Most checks are tables whose cases carry a
 * label, and `SCOPED_TRACE` names the failing one. The distance is checked in both argument
 * orders, and a random run compares the banded version with a plain full-matrix oracle.
 */
#include "text/unicode.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "text/distance.hpp"

namespace {

// Letters include combining marks that have the Alphabetic property. Digits cover all three number
// categories (Nd, Nl, No), so fractions and superscripts count. Connector punctuation, spaces,
// emoji and currency signs do not.
TEST(TextUnicode, LetterOrDigitByPropertyAndCategory) {
    struct Case {
        char32_t c;
        bool expected;
        const char* why;
    };
    for (const auto& c : {
             Case{U'a', true, "ASCII letter"},
             Case{U'Z', true, "ASCII capital"},
             Case{U'7', true, "ASCII digit"},
             Case{U'\u00E9', true, "e acute"},
             Case{U'\u4E2D', true, "ideograph"},
             Case{U'\u0345', true, "combining mark with the Alphabetic property"},
             Case{U'\u0663', true, "Arabic-Indic three (Nd)"},
             Case{U'\u216B', true, "Roman numeral twelve (Nl)"},
             Case{U'\u00BD', true, "one half (No)"},
             Case{U'\u00B2', true, "superscript two (No)"},
             Case{U'\u0301', false, "combining acute: not Alphabetic"},
             Case{U'_', false, "connector punctuation"},
             Case{U'-', false, "dash"},
             Case{U' ', false, "space"},
             Case{U'\u00A0', false, "no-break space"},
             Case{U'\U0001F600', false, "emoji"},
             Case{U'$', false, "currency"},
         }) {
        // Without the trace, a failure inside the loop would not show which case it came from.
        SCOPED_TRACE(c.why);
        EXPECT_EQ(text::is_letter_or_digit(c.c), c.expected);
    }
}

TEST(TextUnicode, LowerFullUsesTheFullMapping) {
    struct Case {
        std::string in;
        std::string out;
        const char* why;
    };
    for (const auto& c : {
             Case{"Hello WORLD 42", "hello world 42", "ASCII"},
             Case{"", "", "empty"},
             Case{"\u0130stanbul", "i\u0307stanbul", "dotted capital I becomes two scalars"},
             Case{"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2", "final sigma"},
             Case{"\u03A3\u039F", "\u03C3\u03BF", "sigma not at the end"},
             Case{"Stra\u00DFe", "stra\u00DFe", "sharp s stays"},
             Case{"\u01C5", "\u01C6", "title-case digraph"},
             Case{"\u00C9COLE", "\u00E9cole", "non-ASCII capital"},
         }) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(text::lower_full(c.in), c.out);
    }
}

TEST(TextUnicode, ScalarsOfUtf8) {
    std::u32string out;
    // The invalid byte becomes one replacement scalar, and decoding goes on with the `z` after it.
    text::append_scalars("a\u00E9\U0001F600\xFFz", out);
    EXPECT_EQ(out, U"a\u00E9\U0001F600\uFFFDz");
}

// The contract is: the exact distance when it is at most `limit`, otherwise `limit + 1`. For
// example, kitten to sitting is 3: limit 3 gives 3, limit 2 gives 3, and limit 0 gives 1. Distance
// counts scalars, not bytes, so an accented letter against its plain letter costs 1.
TEST(TextDistance, ExactWithinTheLimitAndLimitPlusOneBeyond) {
    // The largest `size_t`, so no distance can exceed it.
    constexpr auto kNone = static_cast<std::size_t>(-1);
    struct Case {
        std::string a;
        std::string b;
        std::size_t limit;
        std::size_t expected;
    };
    for (const auto& c : {
             Case{"", "", 0, 0},
             Case{"", "abc", 3, 3},
             Case{"", "abc", 2, 3},
             Case{"kitten", "sitting", 3, 3},
             Case{"kitten", "sitting", 2, 3},
             Case{"kitten", "sitting", 0, 1},
             Case{"same", "same", 0, 0},
             Case{"flaw", "lawn", 5, 2},
             Case{"abcdef", "fedcba", kNone, 6},
             Case{"ab", "abcdefgh", 5, 6},     // length gap alone exceeds the limit
             Case{"caf\u00E9", "cafe", 1, 1},  // one scalar, two bytes
             Case{"\u00E9\u00E9\u00E9", "eee", 3, 3},
             Case{"\U0001F600x", "x", 1, 1},
             Case{"na\u00EFve caf\u00E9", "naive cafe", 2, 2},
             Case{"na\u00EFve caf\u00E9", "naive cafe", 1, 2},
             Case{"the quick brown fox", "the quick brown box", 1, 1},
         }) {
        SCOPED_TRACE(c.a + " | " + c.b + " | " + std::to_string(c.limit));
        EXPECT_EQ(text::levenshtein(c.a, c.b, c.limit), c.expected);
        // Swapping the arguments must not change the answer, including on the early length-gap
        // cut-off.
        EXPECT_EQ(text::levenshtein(c.b, c.a, c.limit), c.expected);
    }
}

// Full-matrix distance, the oracle for the banded one.
std::size_t full_distance(const std::u32string& a, const std::u32string& b) {
    // Keeps only two rows of the matrix. `prev` holds row i-1 and `cur` row i.
    std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
    // Row 0 is the cost of turning an empty prefix of `a` into the first j scalars of `b`, which
    // takes j insertions.
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Column 0 is i deletions to reach an empty prefix of `b`.
        cur[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // These are the match-or-substitute, delete and insert moves, in that order.
            cur[j] = std::min(
                {prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1), prev[j] + 1, cur[j - 1] + 1});
        }
        // After the swap, `prev` holds the newest row. When `a` is empty the loop never runs, and
        // the answer is `b.size()` from the initial row.
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

TEST(TextDistance, BandedAgreesWithTheFullMatrix) {
    // A fixed seed keeps each of the 20000 rounds the same on every run, so the round number in a
    // failure can be reproduced.
    std::mt19937 random(13);
    // Mixes ASCII scalars with non-ASCII ones, so any byte-versus-scalar mix-up would show.
    const std::u32string alphabet = U"ab\u00E9\u4E2D";
    auto word = [&] {
        // Words are 0 to 29 scalars long, and an empty word is possible.
        std::u32string s(random() % 30, U'a');
        for (auto& c : s) c = alphabet[random() % alphabet.size()];
        return s;
    };
    // One scratch buffer is reused across all the calls.
    std::vector<std::uint32_t> row;
    for (int round = 0; round < 20000; ++round) {
        const auto a = word();
        const auto b = word();
        // Limits run from 0 to 31. Distances never exceed 29, so some rounds fall within the limit
        // and some beyond it.
        const std::size_t limit = random() % 32;
        const auto full = full_distance(a, b);
        ASSERT_EQ(text::levenshtein(a, b, limit, row), full <= limit ? full : limit + 1)
            << "round " << round << " limit " << limit;
    }
}

}  // namespace
