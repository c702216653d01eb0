/*
 * Tests the echo checks. normalize_text turns raw text into a key of letters and digits joined by
 * single spaces, with only ASCII capitals lowered. is_echo compares two keys by character
 * similarity, by whole-word containment and by a long common run of words. EchoWindow keeps remote
 * finals in recent, the newest remote interim in held, and microphone finals in kept_mic, each
 * bounded by count and age. update_echo_window feeds remote results in, and is_mic_echo and
 * prune_echo_window age and match them. remember_mic_line and take_late_echoes cover a microphone
 * final that arrives before the remote words it echoes.
 */
#include "transcript/echo.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "text/unicode.hpp"

namespace {

using namespace std::chrono_literals;
using transcript::EchoClock;
using transcript::EchoWindow;

// Every test time is an offset from this fixed base instant, 1000 hours past the clock's zero, so
// no result depends on the real time.
const EchoClock::time_point kT0 = EchoClock::time_point{} + 1000h;

// Punctuation, symbols, connectors, emoji, combining marks, Unicode spaces and ill-formed bytes
// all break words, while Nd, Nl and No characters count as digits. For example, "Hello, WORLD!
// It's 5pm" loses the comma, bang and apostrophe, lowers the capitals and collapses the double
// space, giving "hello world it s 5pm". Non-ASCII capitals such as É keep their case.
TEST(EchoNormalize, KeepsLettersAndDigitsAndJoinsWordsWithSingleSpaces) {
    struct Case {
        std::string in;
        std::string out;
        const char* why;
    };
    for (const auto& c : {
             Case{"Hello, WORLD!  It's 5pm", "hello world it s 5pm", "the worked example"},
             Case{"", "", "empty"},
             Case{"?! ... -- \u2026 \U0001F600", "", "punctuation and symbols only"},
             Case{"  \t\n ", "", "white space only"},
             Case{"\u00C9COLE \u00C7a", "\u00C9cole \u00C7a", "non-ASCII capitals stay"},
             Case{"\u0130STANBUL", "\u0130stanbul", "dotted capital I stays"},
             Case{"caf\u00E9 na\u00EFve", "caf\u00E9 na\u00EFve", "accented letters kept"},
             Case{"\u0663 \u216B \u00BD x\u00B2", "\u0663 \u216B \u00BD x\u00B2", "Nd Nl No"},
             Case{"\u4E2D\u6587\u3002\u6D4B\u8BD5", "\u4E2D\u6587 \u6D4B\u8BD5",
                  "ideographic full stop breaks"},
             Case{"snake_case-word", "snake case word", "connectors break words"},
             Case{"a\u00A0b\u3000c", "a b c", "Unicode spaces break words"},
             Case{"go\U0001F680now", "go now", "emoji breaks words"},
             Case{"e\u0301t\u00E9", "e t\u00E9", "a combining accent is not Alphabetic"},
             Case{"ok\xFFyes", "ok yes", "an ill-formed byte breaks words"},
             Case{"...well...", "well", "no leading or trailing space"},
         }) {
        // The trace names the failing case, because every iteration reports from the same source
        // line.
        SCOPED_TRACE(c.why);
        EXPECT_EQ(transcript::normalize_text(c.in), c.out);
    }
}

// For each ASCII code from 1 to 127, a one-character string must give itself, lowered when it is A
// to Z, exactly when text::is_letter_or_digit accepts it, and the empty key otherwise.
TEST(EchoNormalize, AsciiAgreesWithTheUnicodeProperties) {
    for (char32_t c = 1; c < 0x80; ++c) {
        SCOPED_TRACE(static_cast<int>(c));
        const std::string one(1, static_cast<char>(c));
        // Adding 32 maps 'A' (65) to 'a' (97), the only case change the key makes for ASCII.
        const std::string lowered(1, c >= U'A' && c <= U'Z' ? static_cast<char>(c + 32) : one[0]);
        EXPECT_EQ(transcript::normalize_text(one), text::is_letter_or_digit(c) ? lowered : "");
    }
}

// The echo comparison of two raw texts through their keys.
bool echo_of(const std::string& mic_text, const std::string& remote_text) {
    // Both sides go through the same normalization, so the helper compares keys the way the window
    // functions do.
    const auto mic = transcript::normalize_text(mic_text);
    const auto remote = transcript::normalize_text(remote_text);
    // The mic key stays in a named local for the whole call, so any views that split_words stores
    // keep pointing at live text.
    std::vector<std::string_view> words;
    transcript::split_words(mic, words);
    return transcript::is_echo(mic, words, " " + mic + " ", remote);
}

// Three rules make an echo. First, similarity counted in characters, not bytes, of at least 0.85:
// 3 edits of 20 give 0.85 and pass, while 4 of 20 give 0.80 and fail. Second, at least two mic
// words found in order as whole words in the remote key. Third, a common run of at least 5 words
// covering at least 0.6 of the mic words: 5 of 8 gives 0.625 and passes, while 6 of 11 fails. A
// single word only counts through similarity: "meeting" against "meetings" gives 1 - 1/8 = 0.875.
TEST(EchoCompare, SimilarityContainmentAndCommonRun) {
    const std::string twenty = "abcdefghijklmnopqrst";
    const std::string a20(20, 'a');
    struct Case {
        std::string mic;
        std::string remote;
        bool echo;
        const char* why;
    };
    for (const auto& c : {
             Case{"Yes, that sounds good to me.", "yes that sounds good to me", true, "equal"},
             Case{"xyz" + twenty.substr(3), twenty, true, "1 - 3/20 = 0.85 exactly"},
             Case{"wxyz" + twenty.substr(4), twenty, false, "1 - 4/20 = 0.80"},
             Case{"xyz" + twenty.substr(3) + "u", twenty + "u", true, "1 - 3/21 above"},
             Case{"wxyz" + twenty.substr(4) + "u", twenty + "u", false, "1 - 4/21 below"},
             Case{"\u00E9\u00E9\u00E9" + a20.substr(3), a20, true,
                  "three two-byte letters count as three edits of 20"},
             Case{"\u4E2D\u4E2D\u4E2D" + a20.substr(3), a20, true, "three-byte letters"},
             Case{"\u00E9\u00E9\u00E9\u00E9" + a20.substr(4), a20, false, "four edits of 20"},
             Case{"sounds good", "yes that sounds good to me", true, "containment, 2 words"},
             Case{"good", "yes that sounds good to me", false, "one word is not contained"},
             Case{"meeting", "meetings", true, "one word, similar: 1 - 1/8"},
             Case{"good", "goods", false, "one word, 1 - 1/5"},
             Case{"yes that", "yes that sounds good to me", true, "contained at the start"},
             Case{"to me", "yes that sounds good to me", true, "contained at the end"},
             Case{"sounds goo", "yes that sounds good to me", false, "not whole words"},
             Case{"ounds good", "yes that sounds good to me", false, "not whole words"},
             Case{"good sounds", "yes that sounds good to me", false, "order matters"},
             Case{"alpha bravo charlie delta echo k1 k2 k3 k4 k5",
                  "zulu alpha bravo charlie delta echo yankee xray whiskey", false,
                  "run of 5 over 10 words: 0.5"},
             Case{"alpha bravo charlie delta echo k1 k2 k3",
                  "zulu alpha bravo charlie delta echo yankee xray whiskey", true,
                  "run of 5 over 8 words: 0.625"},
             Case{"alpha bravo charlie delta echo foxtrot k1 k2 k3 k4",
                  "zulu alpha bravo charlie delta echo foxtrot yankee xray", true,
                  "run of 6 over 10 words: 0.6 exactly"},
             Case{"alpha bravo charlie delta echo foxtrot k1 k2 k3 k4 k5",
                  "zulu alpha bravo charlie delta echo foxtrot yankee xray", false,
                  "run of 6 over 11 words"},
             Case{"alpha bravo charlie delta k1",
                  "zulu alpha bravo charlie delta yankee xray whiskey victor", false,
                  "a run of 4 is not enough"},
             Case{"Alpha bravo charlie delta echo k1 k2 k3",
                  "zulu alpha bravo charlie delta echo yankee xray whiskey", true,
                  "ASCII capitals are lowered first"},
             Case{"completely different words here", "nothing in common at all today", false,
                  "unrelated"},
         }) {
        // Each case is checked in both directions of its expectation, so a rule that is too loose
        // or too strict shows up.
        SCOPED_TRACE(c.why);
        EXPECT_EQ(echo_of(c.mic, c.remote), c.echo);
    }
}

// A remote final and a held interim are both stored at kT0, then checked at kT0 plus the age. The
// 8 s age limit is inclusive: at 8 s both stay and the mic text matches, while at 8 s + 1 ns the
// check itself prunes both, and nothing is left to match.
TEST(EchoWindowTest, AgeLimitIsInclusiveAndPruningStopsAtTheFirstYoungEntry) {
    struct Case {
        std::chrono::nanoseconds age;
        bool kept;
    };
    for (const auto& c : {Case{0ns, true}, Case{3s, true}, Case{8s, true}, Case{8s + 1ns, false},
                          Case{9s, false}}) {
        SCOPED_TRACE(c.age.count());
        EchoWindow window;
        transcript::update_echo_window(window, "we should ship it friday", true, kT0);
        // Passing false stores the text as the held interim, not in recent.
        transcript::update_echo_window(window, "the held one", false, kT0);
        transcript::EchoScratch scratch;
        EXPECT_EQ(
            transcript::is_mic_echo(window, "We should ship it Friday!", kT0 + c.age, scratch),
            c.kept);
        EXPECT_EQ(window.recent.size(), c.kept ? 1u : 0u);
        EXPECT_EQ(window.held.has_value(), c.kept);
    }
}

// Pruning looks only at the front of recent. At +10 s the front, stored at +5 s, is 5 s old, so
// the entry behind it stays even though it is 10 s old. At 13 s + 1 ns the front is past 8 s, and
// both go.
TEST(EchoWindowTest, OlderEntriesBehindAYoungOldestOneStay) {
    EchoWindow window;
    transcript::update_echo_window(window, "first said late", true, kT0 + 5s);
    transcript::update_echo_window(window, "second said early", true, kT0);  // out of order
    transcript::prune_echo_window(window, kT0 + 10s);
    ASSERT_EQ(window.recent.size(), 2u);
    // Entries stay in arrival order, not in order of their timestamps.
    EXPECT_EQ(window.recent[1].normalized, "second said early");
    transcript::prune_echo_window(window, kT0 + 13s + 1ns);
    EXPECT_TRUE(window.recent.empty());
}

// Finals 100 ms apart never age out here, so only the count bound of 24 acts: the 25th append
// drops final number 0.
TEST(EchoWindowTest, RecentHoldsAtMostTwentyFourFinals) {
    EchoWindow window;
    for (int i = 0; i < 25; ++i) {
        transcript::update_echo_window(window, "final number " + std::to_string(i), true,
                                       kT0 + i * 100ms);
        // The bound must hold after every append, not only at the end.
        EXPECT_LE(window.recent.size(), transcript::kEchoWindowSize);
    }
    ASSERT_EQ(window.recent.size(), 24u);
    EXPECT_EQ(window.recent.front().normalized, "final number 1");
    EXPECT_EQ(window.recent.back().normalized, "final number 24");
}

// An interim only replaces held, without pruning recent. A final prunes first, which drops "old
// final" at 22 s of age, and then it is appended. The final leaves held untouched, so held keeps
// the last interim text and its 21 s stamp until 29 s + 1 ns.
TEST(EchoWindowTest, InterimReplacesHeldWithoutPruningAndItsFinalLeavesHeld) {
    EchoWindow window;
    transcript::update_echo_window(window, "old final", true, kT0);
    transcript::update_echo_window(window, "first interim", false, kT0 + 20s);
    ASSERT_EQ(window.recent.size(), 1u);  // aged, but an interim does not prune
    transcript::update_echo_window(window, "first interim grows", false, kT0 + 21s);
    ASSERT_TRUE(window.held);
    EXPECT_EQ(window.held->normalized, "first interim grows");
    EXPECT_EQ(window.held->at, kT0 + 21s);

    transcript::update_echo_window(window, "first interim grows up", true, kT0 + 22s);
    ASSERT_EQ(window.recent.size(), 1u);
    EXPECT_EQ(window.recent.front().normalized, "first interim grows up");
    ASSERT_TRUE(window.held);
    EXPECT_EQ(window.held->normalized, "first interim grows");

    transcript::prune_echo_window(window, kT0 + 29s);
    EXPECT_TRUE(window.held);
    transcript::prune_echo_window(window, kT0 + 29s + 1ns);
    EXPECT_FALSE(window.held);
    EXPECT_EQ(window.recent.size(), 1u);
}

// A text whose key is empty is stored neither as a final nor as held, and a microphone text with
// an empty key never counts as an echo.
TEST(EchoWindowTest, EmptyKeysAreNeitherStoredNorDropped) {
    EchoWindow window;
    transcript::update_echo_window(window, "...", true, kT0);
    transcript::update_echo_window(window, " ?! ", false, kT0);
    EXPECT_TRUE(window.recent.empty());
    EXPECT_FALSE(window.held);

    transcript::update_echo_window(window, "right", true, kT0);
    transcript::EchoScratch scratch;
    EXPECT_FALSE(transcript::is_mic_echo(window, "?!", kT0, scratch));
    EXPECT_TRUE(transcript::is_mic_echo(window, "Right.", kT0, scratch));
}

// Microphone texts are matched against each recent final and against the held interim. "the launch
// slipped" matches only the held interim, by containment. The same scratch is reused across calls.
TEST(EchoWindowTest, MicCheckComparesRecentThenHeld) {
    struct Case {
        const char* mic;
        bool echo;
    };
    EchoWindow window;
    transcript::update_echo_window(window, "can you hear me now", true, kT0);
    transcript::update_echo_window(window, "the budget is due on monday", true, kT0 + 1s);
    transcript::update_echo_window(window, "and the launch slipped a week", false, kT0 + 2s);
    transcript::EchoScratch scratch;
    for (const auto& c : {Case{"Can you hear me now?", true}, Case{"due on Monday", true},
                          Case{"the launch slipped", true}, Case{"I think so", false}}) {
        SCOPED_TRACE(c.mic);
        EXPECT_EQ(transcript::is_mic_echo(window, c.mic, kT0 + 3s, scratch), c.echo);
    }
}

// A microphone final kept before the remote words it echoes leaves with them, by the same rules
// and within the same age as an echo that comes after the remote words.
// Kept microphone finals are taken by remote words that repeat them and arrive within the late
// echo limit after them: an echo's two results arrive within moments of each other, a reply
// later.
TEST(EchoWindowTest, LateRemoteSpeechTakesTheMicFinalsItEchoes) {
    // Each case stores its microphone finals, sends one remote text at a time offset from kT0, and
    // lists which ids are taken and how many lines remain.
    struct Case {
        const char* why;
        std::vector<const char*> mic;  // kept finals, 100 ms apart from kT0 on
        const char* remote;            // arrives at kT0 + `after`
        std::chrono::nanoseconds after;
        std::vector<std::string> taken;  // ids, oldest first
        std::size_t left;
    };
    // The late echo limit is 500 ms after the microphone final, inclusive. Past it, the line is
    // not taken and is also dropped from kept_mic, as the cases with 0 left show. In "only the
    // echo of several" the lines sit at 0, 100 and 200 ms, all within 400 ms of the remote words,
    // and only me-1 matches.
    const std::vector<Case> cases = {
        {"the same words",
         {"What is the first risk?"},
         "What is the first risk?",
         200ms,
         {"me-0"},
         0},
        {"contained in the remote words",
         {"sounds good"},
         "Yes, that sounds good to me.",
         300ms,
         {"me-0"},
         0},
        {"a long common run",
         {"we will ship the release on friday after the review"},
         "so we will ship the release on friday",
         300ms,
         {"me-0"},
         0},
        {"the user's own words stay",
         {"Sure, the budget."},
         "What is the first risk?",
         200ms,
         {},
         1},
        {"only the echo of several",
         {"I agree with that", "what is the first risk", "fine"},
         "What is the first risk?",
         400ms,
         {"me-1"},
         2},
        {"one word alone is not contained", {"good"}, "Yes, that sounds good to me.", 200ms, {}, 1},
        {"exactly at the limit",
         {"What is the first risk?"},
         "What is the first risk?",
         500ms,
         {"me-0"},
         0},
        {"past the limit: a reply, and the line is no longer kept",
         {"What is the first risk?"},
         "What is the first risk?",
         500ms + 1ns,
         {},
         0},
        {"a reply that repeats the user's words",
         {"We ship on Thursday."},
         "Okay, so we ship on Thursday?",
         2s,
         {},
         0},
        {"remote words without letters match nothing",
         {"What is the first risk?"},
         "?!",
         200ms,
         {},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EchoWindow window;
        for (std::size_t i = 0; i < c.mic.size(); ++i) {
            transcript::remember_mic_line(window, c.mic[i], "me-" + std::to_string(i),
                                          kT0 + i * 100ms);
        }
        transcript::EchoScratch scratch;
        // Taken lines come back oldest first, with their ids, and are removed from kept_mic.
        const auto taken = transcript::take_late_echoes(window, c.remote, kT0 + c.after, scratch);
        std::vector<std::string> ids;
        for (const auto& line : taken) ids.push_back(line.id);
        EXPECT_EQ(ids, c.taken);
        EXPECT_EQ(window.kept_mic.size(), c.left);
        if (!taken.empty()) {
            // Taken lines leave the window: the same remote words take nothing more.
            EXPECT_TRUE(
                transcript::take_late_echoes(window, c.remote, kT0 + c.after, scratch).empty());
        }
    }
}

// The deadline is the first instant at which remote words no longer take the line back.
TEST(EchoWindowTest, NothingIsTakenFromTheLateEchoDeadlineOn) {
    // Just before the deadline the line is taken, and at the deadline it is not. With the 500 ms
    // and 500 ms + 1 ns cases above, this puts the deadline 1 ns past the 500 ms limit.
    const auto deadline = transcript::late_echo_deadline(kT0);
    for (const auto& [at, taken] : {std::pair{deadline - 1ns, 1u}, std::pair{deadline, 0u}}) {
        SCOPED_TRACE(taken ? "just before" : "at the deadline");
        EchoWindow window;
        transcript::remember_mic_line(window, "What is the first risk?", "me-0", kT0);
        transcript::EchoScratch scratch;
        EXPECT_EQ(
            transcript::take_late_echoes(window, "What is the first risk?", at, scratch).size(),
            taken);
    }
}

TEST(EchoWindowTest, KeptMicFinalsAreBoundedAndKeepTheirText) {
    EchoWindow window;
    transcript::remember_mic_line(window, "?!", "me-0.00", kT0);
    EXPECT_TRUE(window.kept_mic.empty());  // no key, nothing to compare
    for (int i = 0; i < 25; ++i) {
        transcript::remember_mic_line(window, "Line number " + std::to_string(i) + ".",
                                      "me-" + std::to_string(i), kT0 + i * 10ms);
    }
    ASSERT_EQ(window.kept_mic.size(), transcript::kEchoWindowSize);
    EXPECT_EQ(window.kept_mic.front().id, "me-1");
    EXPECT_EQ(window.kept_mic.back().text, "Line number 24.");
    EXPECT_EQ(window.kept_mic.back().normalized, "line number 24");
    // A remote final of its own does not touch them.
    transcript::update_echo_window(window, "something else entirely", true, kT0 + 300ms);
    EXPECT_EQ(window.kept_mic.size(), transcript::kEchoWindowSize);
    // The next one after the limit finds only the lines of the last half second.
    transcript::remember_mic_line(window, "Line number 25.", "me-25", kT0 + 740ms);
    EXPECT_EQ(window.kept_mic.front().id, "me-24");
    EXPECT_EQ(window.kept_mic.size(), 2u);
}

}  // namespace
