/*
 * Tests the transcript stores. SessionTranscript holds trimmed lines and drops the oldest lines to
 * stay within kSessionTranscriptCap bytes. RecentTranscript holds segments upserted by id and
 * pruned from its front by millisecond stamps, which come from ms_since_epoch and cutoff_ms. A
 * seeded three-hour simulation drives the session, rolling and echo stores together and checks
 * each bound after every append.
 */
#include "transcript/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "transcript/echo.hpp"

namespace {

using namespace std::chrono_literals;
using stt::Speaker;
using transcript::TranscriptSegment;

// ms_since_epoch rounds down to whole milliseconds and returns 0 for any instant before the epoch,
// so 1999999 ns gives 1. cutoff_ms subtracts the span and stops at zero: 180001 - 180000 gives 1,
// and 100 - 180000 gives 0 instead of wrapping.
TEST(TranscriptClock, MillisecondsSinceTheEpochRoundDownAndStopAtZero) {
    using std::chrono::system_clock;
    const auto epoch = system_clock::time_point{};
    struct Case {
        system_clock::time_point at;
        std::uint64_t ms;
        const char* why;
    };
    for (const auto& c : {
             Case{epoch, 0, "the epoch"},
             Case{epoch - 1ns, 0, "just before"},
             Case{epoch - 86400s, 0, "a day before"},
             Case{epoch + 999999ns, 0, "rounded down"},
             Case{epoch + 1999999ns, 1, "rounded down"},
             Case{epoch + 1500ms, 1500, "seconds and milliseconds"},
             Case{epoch + 1765740000123ms, 1765740000123, "a recent instant"},
         }) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(transcript::ms_since_epoch(c.at), c.ms);
    }
    EXPECT_EQ(transcript::cutoff_ms(100, 180000), 0u);
    EXPECT_EQ(transcript::cutoff_ms(180000, 180000), 0u);
    EXPECT_EQ(transcript::cutoff_ms(180001, 180000), 1u);
}

// Lines are trimmed of ASCII and Unicode white space, and their size is counted in bytes, so
// "café" is 5. When an append pushes the total over the cap, the oldest lines go until it fits,
// and head_dropped is set. For example, 100 + 200 + (kCap - 50) drops both older lines to reach
// kCap - 50. A single line over the cap leaves the session empty.
TEST(SessionTranscriptTest, AppendsTrimmedLinesUnderTheCap) {
    constexpr std::size_t kCap = transcript::kSessionTranscriptCap;
    struct Case {
        std::vector<std::string> texts;
        std::vector<std::size_t> kept_sizes;  // bytes of the remaining lines, oldest first
        bool head_dropped;
        const char* why;
    };
    const std::vector<Case> cases = {
        {{"  hello there \n"}, {11}, false, "trimmed at both ends"},
        {{"\u00A0\u3000caf\u00E9\u2029"}, {5}, false, "Unicode white space trimmed, bytes counted"},
        {{"   ", "\t\u00A0"}, {}, false, "blank texts add no line"},
        {{std::string(kCap, 'a')}, {kCap}, false, "exactly the cap"},
        {{std::string(kCap - 10, 'a'), std::string(10, 'b')},
         {kCap - 10, 10},
         false,
         "reaching the cap exactly"},
        {{std::string(100, 'a'), std::string(200, 'b'), std::string(kCap - 250, 'c')},
         {200, kCap - 250},
         true,
         "one oldest line dropped"},
        {{std::string(100, 'a'), std::string(200, 'b'), std::string(kCap - 50, 'c')},
         {kCap - 50},
         true,
         "two oldest lines dropped"},
        {{"first", std::string(kCap + 1, 'x')}, {}, true, "a line over the cap empties it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        transcript::SessionTranscript session;
        // These calls pass no id.
        for (const auto& text : c.texts) transcript::append_line(session, Speaker::Me, text);
        std::vector<std::size_t> sizes;
        std::size_t total = 0;
        for (const auto& line : session.lines) {
            sizes.push_back(line.text.size());
            total += line.text.size();
            EXPECT_EQ(line.speaker, Speaker::Me);
        }
        EXPECT_EQ(sizes, c.kept_sizes);
        // total_bytes must equal the sum of the kept line sizes after trimming and dropping.
        EXPECT_EQ(session.total_bytes, total);
        EXPECT_EQ(session.head_dropped, c.head_dropped);
    }
    transcript::SessionTranscript session;
    transcript::append_line(session, Speaker::Them, "  Is the demo ready?  ");
    ASSERT_EQ(session.lines.size(), 1u);
    EXPECT_EQ(session.lines[0].text, "Is the demo ready?");
    EXPECT_EQ(session.lines[0].speaker, Speaker::Them);
}

// Builds a remote (Them) segment, with its fields in the order id, speaker, text, is_final, ts.
TranscriptSegment segment(std::string id, std::string text, bool is_final, std::uint64_t ts) {
    return TranscriptSegment{std::move(id), Speaker::Them, std::move(text), is_final, ts};
}

// A known id is updated in place, keeping its position, with its text untrimmed and its final flag
// and stamp replaced. An unknown id is appended at the back. Unlike session lines, a blank final
// is still kept.
TEST(RollingTranscriptTest, UpsertsByIdInPlace) {
    transcript::RecentTranscript rolling;
    const std::uint64_t t = 1'000'000;
    transcript::upsert_segment(rolling, segment("them-3.50", "is the", false, t), t);
    transcript::upsert_segment(rolling, segment("me-4.00", "hi", true, t + 10), t + 10);
    transcript::upsert_segment(rolling, segment("them-3.50", "is the demo", false, t + 20), t + 20);
    transcript::upsert_segment(rolling, segment("them-3.50", " is the demo ready? ", true, t + 30),
                               t + 30);
    ASSERT_EQ(rolling.size(), 2u);
    EXPECT_EQ(rolling[0].id, "them-3.50");
    EXPECT_EQ(rolling[0].text, " is the demo ready? ");
    EXPECT_TRUE(rolling[0].is_final);
    EXPECT_EQ(rolling[0].ts_ms, t + 30);
    EXPECT_EQ(rolling[1].id, "me-4.00");

    transcript::upsert_segment(rolling, segment("them-9.00", "   ", true, t + 40), t + 40);
    EXPECT_EQ(rolling.size(), 3u);  // a blank final is still kept
}

// An echo's interim results leave the rolling transcript; a final line of the same id stays.
TEST(RollingTranscriptTest, RemovesInterimsOnlyOrAnySegmentById) {
    const std::uint64_t t = 1'000'000;
    struct Case {
        const char* why;
        bool interim_only;
        std::vector<TranscriptSegment> kept;
        bool removed;
        std::vector<std::string> left;
    };
    const std::vector<Case> cases = {
        {"an interim goes", true, {segment("me-2.00", "what is", false, t)}, true, {}},
        {"a final stays", true, {segment("me-2.00", "Bravo.", true, t)}, false, {"me-2.00"}},
        {"another id stays", true, {segment("me-2.01", "what is", false, t)}, false, {"me-2.01"}},
        {"any segment of the id goes", false, {segment("me-2.00", "Bravo.", true, t)}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The segment under test comes first, so the expected order always ends with "them-1.00".
        transcript::RecentTranscript rolling(c.kept.begin(), c.kept.end());
        rolling.push_back(segment("them-1.00", "Alpha.", true, t));
        // remove_interim removes only a segment of that id that is not final. remove_segment
        // removes a segment of that id whatever its state.
        const bool removed = c.interim_only ? transcript::remove_interim(rolling, "me-2.00")
                                            : transcript::remove_segment(rolling, "me-2.00");
        EXPECT_EQ(removed, c.removed);
        std::vector<std::string> left;
        for (const auto& kept : rolling) left.push_back(kept.id);
        auto expected = c.left;
        expected.push_back("them-1.00");
        EXPECT_EQ(left, expected);
    }
}

// remove_line removes only the newest line carrying the id and subtracts its trimmed size from
// total_bytes. An empty id matches nothing, not even lines appended without an id.
TEST(SessionTranscriptTest, RemovesTheNewestLineOfAnIdAndItsBytes) {
    transcript::SessionTranscript session;
    transcript::append_line(session, Speaker::Me, "first of me-2", "me-2.00");
    transcript::append_line(session, Speaker::Them, "them", "them-3.00");
    transcript::append_line(session, Speaker::Me, " second of me-2 ", "me-2.00");
    transcript::append_line(session, Speaker::Me, "no id");
    EXPECT_FALSE(transcript::remove_line(session, "me-9.00"));
    EXPECT_FALSE(transcript::remove_line(session, ""));  // a line without an id is never matched
    ASSERT_TRUE(transcript::remove_line(session, "me-2.00"));
    std::vector<std::string> texts;
    std::size_t total = 0;
    for (const auto& line : session.lines) {
        texts.push_back(line.text);
        total += line.text.size();
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"first of me-2", "them", "no id"}));
    EXPECT_EQ(session.total_bytes, total);
}

// Each upsert prunes from the front while the front stamp is below cutoff_ms(now, 180000), so a
// front equal to the cutoff stays. With 9000 at the front and a cutoff of 6000, pruning stops
// there, and the older 1000 and 5000 behind it remain.
TEST(RollingTranscriptTest, PrunesFromTheFrontOnly) {
    struct Case {
        std::vector<std::uint64_t> stamps;  // ts_ms of the segments already kept, front first
        std::uint64_t now;
        std::vector<std::uint64_t> kept;  // after upserting one more segment stamped `now`
        const char* why;
    };
    const std::vector<Case> cases = {
        {{0, 10, 100}, 150'000, {0, 10, 100, 150'000}, "cutoff 0 early keeps everything"},
        {{0, 10}, 180'000, {0, 10, 180'000}, "cutoff exactly 0"},
        {{0, 10}, 180'010, {10, 180'010}, "a front exactly at the cutoff stays"},
        {{1000, 5000, 9000}, 186'000, {9000, 186'000}, "two aged fronts"},
        {{9000, 1000, 5000},
         186'000,
         {9000, 1000, 5000, 186'000},
         "stops at the first front not older than the span"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        transcript::RecentTranscript rolling;
        for (std::size_t i = 0; i < c.stamps.size(); ++i) {
            rolling.push_back(segment("them-" + std::to_string(i), "x", true, c.stamps[i]));
        }
        transcript::upsert_segment(rolling, segment("me-new", "y", false, c.now), c.now);
        std::vector<std::uint64_t> kept;
        for (const auto& s : rolling) kept.push_back(s.ts_ms);
        EXPECT_EQ(kept, c.kept);
    }
}

// recent_segments scans every segment, not only the front, and keeps those stamped at or after the
// cutoff, in stored order and whatever their final state. So 150, stored after 200, still appears
// at cutoff 150.
TEST(RollingTranscriptTest, RecentSegmentsFromTheCutoffOn) {
    transcript::RecentTranscript rolling;
    for (std::uint64_t ts : {100u, 200u, 150u, 300u}) {
        rolling.push_back(segment("id-" + std::to_string(ts), "t", ts != 300u, ts));
    }
    struct Case {
        std::uint64_t cutoff;
        std::vector<std::uint64_t> stamps;
    };
    for (const auto& c : {Case{0, {100, 200, 150, 300}}, Case{150, {200, 150, 300}},
                          Case{201, {300}}, Case{301, {}}}) {
        SCOPED_TRACE(c.cutoff);
        std::vector<std::uint64_t> stamps;
        for (const auto& s : transcript::recent_segments(rolling, c.cutoff)) {
            stamps.push_back(s.ts_ms);
        }
        EXPECT_EQ(stamps, c.stamps);
    }
}

// Three hours of simulated speech at non-decreasing instants: every store stays within its
// bounds after every append.
TEST(TranscriptBounds, ThreeSimulatedHours) {
    // A fixed seed makes every run replay the same sequence.
    std::mt19937 random(2026);
    const std::vector<std::string> words = {"the",  "budget", "caf\u00E9", "\u4E2D\u6587",
                                            "ship", "friday", "ok",        "na\u00EFve",
                                            "?",    "demo",   "week",      "launch"};
    transcript::SessionTranscript session;
    transcript::RecentTranscript rolling;
    transcript::EchoWindow echo;
    transcript::EchoScratch scratch;
    const auto steady0 = transcript::EchoClock::time_point{} + 100h;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t utterance_start_ms = 0;
    bool dropped_seen = false;
    std::size_t appends = 0;
    while (elapsed_ms < 3 * 3600 * 1000) {
        elapsed_ms += 20 + random() % 900;
        const auto speaker = random() % 2 ? Speaker::Them : Speaker::Me;
        const bool is_final = random() % 3 != 0;
        std::string text;
        for (auto n = random() % 40; n > 0; --n) text += words[random() % words.size()] + " ";
        // About one text in 200 gets 20000 extra bytes, and the test expects head_dropped to have
        // been seen by the end.
        if (random() % 200 == 0) text.append(20000, 'z');
        const auto now = steady0 + std::chrono::milliseconds(elapsed_ms);
        // Wall stamps start at 1000 ms, so early cutoffs clamp to 0.
        const std::uint64_t wall = 1'000 + elapsed_ms;  // starts near the epoch: cutoff 0 first
        // The id comes from the start of the current utterance in 10 ms units, so its interims and
        // its final share one id, and a new id begins after each final.
        const auto id = std::string(stt::speaker_wire(speaker)) + "-" +
                        std::to_string(utterance_start_ms / 10) + ".00";

        // Microphone text is only checked against the echo window, while remote text updates the
        // window.
        if (speaker == Speaker::Me) {
            (void)transcript::is_mic_echo(echo, text, now, scratch);
        } else {
            transcript::update_echo_window(echo, text, is_final, now);
        }
        if (is_final) transcript::append_line(session, speaker, text);
        transcript::upsert_segment(rolling, TranscriptSegment{id, speaker, text, is_final, wall},
                                   wall);
        if (is_final) utterance_start_ms = elapsed_ms;
        ++appends;

        ASSERT_LE(session.total_bytes, transcript::kSessionTranscriptCap);
        ASSERT_LE(session.lines.size(), transcript::kSessionTranscriptCap);
        std::size_t total = 0;
        // The full byte sum is recomputed only every 500 appends.
        if (appends % 500 == 0) {
            for (const auto& line : session.lines) total += line.text.size();
            ASSERT_EQ(total, session.total_bytes);
        }
        dropped_seen = dropped_seen || session.head_dropped;

        // One entry per id: the appended id once now, every id once at intervals.
        ASSERT_EQ(std::count_if(rolling.begin(), rolling.end(),
                                [&](const TranscriptSegment& s) { return s.id == id; }),
                  1);
        if (appends % 500 == 0) {
            std::set<std::string> ids;
            for (const auto& s : rolling) ASSERT_TRUE(ids.insert(s.id).second) << s.id;
        }
        ASSERT_FALSE(rolling.empty());
        // After each upsert, the front is never older than the rolling cutoff.
        ASSERT_GE(rolling.front().ts_ms, transcript::cutoff_ms(wall, transcript::kRollingSpanMs));

        // After pruning, every recent entry and the held interim must be within the age limit of
        // the current instant.
        transcript::prune_echo_window(echo, now);
        ASSERT_LE(echo.recent.size(), transcript::kEchoWindowSize);
        for (const auto& entry : echo.recent) ASSERT_LE(now - entry.at, transcript::kEchoAgeLimit);
        if (echo.held) {
            ASSERT_LE(now - echo.held->at, transcript::kEchoAgeLimit);
        }
    }
    EXPECT_TRUE(dropped_seen);
    EXPECT_GT(appends, 20000u);
}

}  // namespace
