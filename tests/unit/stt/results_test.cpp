// The rules a speech-to-text result follows, without a connection: reading a `Results`
// message, the ids of a session's results, and how an interim result ends.
#include "stt/results.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "scripted_results.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::described;

// Each case hands `read_result` a raw message and a speaker. A case whose `id` is empty expects
// nothing back; any other expects a segment with that id, text, speaker and finality. The accepted
// cases show what a usable message is: a JSON object whose `type` is exactly "Results" (the
// lower-case "results" is refused), with `channel.alternatives` a non-empty array whose first
// element has a string `transcript`. A wrongly typed `is_final` or `start` does not refuse the
// message; it counts as false or 0.
TEST(SttReadResult, ReadsOnlyUsableResults) {
    using stt::Speaker;
    // One message and what reading it should give; `transcript` and `is_final` default to what
    // `alt` yields, so most cases name only the id.
    struct Case {
        const char* label;
        std::string text;
        Speaker speaker;
        std::optional<std::string> id;  // nothing: ignored
        std::string transcript = "hi";
        bool is_final = false;
    };
    // Wraps the remaining members in an object typed "Results": results(alt) gives
    // {"type":"Results","channel":{"alternatives":[{"transcript":"hi"}]}}. `rest` carries its own
    // commas between members.
    auto results = [](std::string rest) { return R"({"type":"Results",)" + rest + "}"; };
    // The smallest channel that reads as the transcript "hi".
    const std::string alt = R"("channel":{"alternatives":[{"transcript":"hi"}]})";
    // The ids are the speaker's prefix, a dash and the start to two decimals: 3.5 gives
    // "them-3.50" and 12 gives "me-12.00". Since 1.005 is stored as a double a little below that
    // decimal, it comes out as 1.00, and 1.504 comes out as 1.50. The 1e300 case shows a huge
    // start capped at 1e16 s. The first-alternative case expects "", not "b", so later
    // alternatives are never consulted.
    const std::vector<Case> cases = {
        {"not JSON", "hello", Speaker::Them, std::nullopt},
        {"a string", R"("Results")", Speaker::Them, std::nullopt},
        {"an array", "[" + results(alt) + "]", Speaker::Them, std::nullopt},
        {"no type", "{" + alt + "}", Speaker::Them, std::nullopt},
        {"another type", R"({"type":"results",)" + alt + "}", Speaker::Them, std::nullopt},
        {"channel missing", results(R"("x":1)"), Speaker::Them, std::nullopt},
        {"alternatives missing", results(R"("channel":{})"), Speaker::Them, std::nullopt},
        {"alternatives not an array", results(R"("channel":{"alternatives":{}})"), Speaker::Them,
         std::nullopt},
        {"alternatives empty", results(R"("channel":{"alternatives":[]})"), Speaker::Them,
         std::nullopt},
        {"transcript a number", results(R"("channel":{"alternatives":[{"transcript":5}]})"),
         Speaker::Them, std::nullopt},
        {"transcript empty: read, to end an interim",
         results(R"("is_final":true,"start":2,)"
                 R"("channel":{"alternatives":)"
                 R"([{"transcript":""}]})"),
         Speaker::Them, "them-2.00", "", true},
        {"transcript white space", results(R"("channel":{"alternatives":[{"transcript":" "}]})"),
         Speaker::Them, "them-0.00", " "},
        {"first alternative only",
         results(R"("channel":{"alternatives":[{"transcript":""},{"transcript":"b"}]})"),
         Speaker::Them, "them-0.00", ""},
        {"is_final absent, start absent", results(alt), Speaker::Them, "them-0.00"},
        {"is_final a string", results(R"("is_final":"true",)" + alt), Speaker::Them, "them-0.00"},
        {"final", results(R"("is_final":true,"start":3.5,)" + alt), Speaker::Them, "them-3.50",
         "hi", true},
        {"Me 12", results(R"("start":12,)" + alt), Speaker::Me, "me-12.00"},
        {"Me 1.5", results(R"("start":1.5,)" + alt), Speaker::Me, "me-1.50"},
        {"Me 1.504", results(R"("start":1.504,)" + alt), Speaker::Me, "me-1.50"},
        {"Me 1.005", results(R"("start":1.005,)" + alt), Speaker::Me, "me-1.00"},
        {"start a string", results(R"("start":"3",)" + alt), Speaker::Me, "me-0.00"},
        {"start 1e300: the longest start", results(R"("start":1e300,)" + alt), Speaker::Them,
         "them-10000000000000000.00"},
    };
    // SCOPED_TRACE tags any failure inside the loop with the case's label, since every case runs
    // in one test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto segment = stt::read_result(c.text, c.speaker);
        // ASSERT, not EXPECT: on a mismatch the test stops here, so `*c.id` below is never read
        // when the case expects nothing.
        ASSERT_EQ(segment.has_value(), c.id.has_value());
        // An expected refusal has nothing further to compare.
        if (!segment) continue;
        EXPECT_EQ(segment->id, *c.id);
        EXPECT_EQ(segment->text, c.transcript);
        EXPECT_EQ(segment->speaker, c.speaker);
        EXPECT_EQ(segment->is_final, c.is_final);
    }
}

// Where a result lies in the connection's audio is read as the service writes it; a time that
// is absent or no number is 0.
TEST(SttReadResult, ReadsTheAudioAResultCoversAndWhetherItAnswersAFinalize) {
    // `members` is spliced in before `channel`, so each case supplies its own trailing comma, as
    // in R"("start":1,"duration":2,)".
    struct Case {
        const char* label;
        std::string members;
        double start, duration;
        bool from_finalize = false;
    };
    // Exact comparisons on values like 6.7699995 require the reader to hand back the double the
    // JSON text parses to, with no rounding of its own. A null or string duration and a string
    // `from_finalize` fall back to 0 and false rather than refusing the message.
    const std::vector<Case> cases = {
        {"neither time", "", 0, 0},
        {"single precision, as the service writes it", R"("start":6.7699995,"duration":2.0199375,)",
         6.7699995, 2.0199375},
        {"an integer duration", R"("start":1,"duration":2,)", 1, 2},
        {"a duration that is no number", R"("start":1.22,"duration":"2",)", 1.22, 0},
        {"a null duration", R"("duration":null,)", 0, 0},
        {"the last answer to a finalize", R"("start":3,"duration":0.5,"from_finalize":true,)", 3,
         0.5, true},
        {"from_finalize a string", R"("from_finalize":"true",)", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh timeline per case, so no id or offset from an earlier case leaks in; these cases
        // check only the times, not the id.
        stt::SegmentTimeline timeline;
        const auto message =
            stt::read_result_message(R"({"type":"Results",)" + c.members +
                                         R"("channel":{"alternatives":[{"transcript":"hi"}]}})",
                                     stt::Speaker::Me, timeline);
        // Every message here is well formed, so a refusal stops the case before `message` is
        // dereferenced.
        ASSERT_TRUE(message);
        // EXPECT_EQ on doubles is exact equality, deliberate here because the value should pass
        // through unchanged.
        EXPECT_EQ(message->start, c.start);
        EXPECT_EQ(message->duration, c.duration);
        EXPECT_EQ(message->from_finalize, c.from_finalize);
        EXPECT_EQ(message->segment.text, "hi");
    }
}

// Each connection counts its start times from 0: a later connection's ids move past every id
// written before, to the seconds since the first connection began.
TEST(SttSegmentTimeline, AnIdNamesOneUtteranceAcrossConnections) {
    // One step of a timeline's life: a connection, or a result whose id is checked.
    struct ResultStep {
        std::optional<std::chrono::milliseconds> connect;  // a connection at this time
        double start = 0;                                  // else a result starting here
        // The id `segment_id` should give for `start`; unused on a connection step.
        std::string id;
    };
    // A sequence of connections and results against one timeline, named by the rule it shows.
    struct Case {
        const char* why;
        std::vector<ResultStep> steps;
    };
    // The cases show each connection's offset as the larger of two values: the seconds since the
    // first connection, rounded up to a hundredth, and the largest time already written plus 0.01
    // s. For example, with 5.00 written and a reconnection 200 ms in, the offset is max(0.20,
    // 5.01) = 5.01, so a start of 1.0 becomes 6.01. A start below 0 on a later connection counts
    // as 0; -3.0 at offset 10 gives 10.00. Starts are clamped to ±1e16 s, and NaN counts as 0. Ids
    // stop at 92233720368547758.07, and the next connection follows that largest id, not the
    // 90000000000000000.09 written after it.
    const std::vector<Case> cases = {
        {"the first connection's ids are as the service's times give them",
         {{0ms, 0, {}},
          {{}, 1.0, "them-1.00"},
          {{}, 3.5, "them-3.50"},
          {{}, 1.504, "them-1.50"},
          {{}, 1.005, "them-1.00"},
          {{}, 2.675, "them-2.67"},
          {{}, -1.5, "them--1.50"}}},
        {"a later connection counts from the first connection's start",
         {{0ms, 0, {}},
          {{}, 1.0, "them-1.00"},
          {{}, 5.0, "them-5.00"},
          {18'000ms, 0, {}},
          {{}, 1.0, "them-19.00"},
          {{}, 0.0, "them-18.00"},
          {{}, 2.25, "them-20.25"}}},
        {"a time since the first connection is rounded up to a hundredth",
         {{0ms, 0, {}}, {{}, 1.0, "them-1.00"}, {18'001ms, 0, {}}, {{}, 0.0, "them-18.01"}}},
        {"a quick reconnection moves a hundredth past the latest time written",
         {{0ms, 0, {}},
          {{}, 5.0, "them-5.00"},
          {200ms, 0, {}},
          {{}, 0.0, "them-5.01"},
          {{}, 1.0, "them-6.01"},
          {300ms, 0, {}},
          {{}, 0.0, "them-6.02"},
          {{}, 0.004, "them-6.02"}}},
        {"times before the start of a later connection count as its start",
         {{0ms, 0, {}}, {{}, 2.0, "them-2.00"}, {10'000ms, 0, {}}, {{}, -3.0, "them-10.00"}}},
        {"a reconnection before any result",
         {{0ms, 0, {}}, {500ms, 0, {}}, {{}, 0.0, "them-0.50"}}},
        {"a negative latest time: the next connection still follows it",
         {{0ms, 0, {}}, {{}, -4.0, "them--4.00"}, {0ms, 0, {}}, {{}, 0.0, "them-0.00"}}},
        {"1e16 s is written as it comes, and the next connection follows it",
         {{0ms, 0, {}},
          {{}, 1e16, "them-10000000000000000.00"},
          {1'000ms, 0, {}},
          {{}, 0.0, "them-10000000000000000.01"}}},
        {"a start beyond 1e16 s (1e306, infinity) is taken as 1e16 s",
         {{0ms, 0, {}},
          {{}, 1e306, "them-10000000000000000.00"},
          {{}, -1e306, "them--10000000000000000.00"},
          {{}, std::numeric_limits<double>::infinity(), "them-10000000000000000.00"},
          {1'000ms, 0, {}},
          {{}, 1e306, "them-20000000000000000.01"}}},
        {"a start that is not a number is 0",
         {{0ms, 0, {}},
          {{}, std::nan(""), "them-0.00"},
          {{}, 3.0, "them-3.00"},
          {1'000ms, 0, {}},
          {{}, std::nan(""), "them-3.01"}}},
        {"times stop at the largest one, where later ids repeat it",
         {{0ms, 0, {}},
          {{}, 1e306, "them-10000000000000000.00"},
          {0ms, 0, {}},
          {{}, 1e306, "them-20000000000000000.01"},
          {0ms, 0, {}},
          {{}, 1e306, "them-30000000000000000.02"},
          {0ms, 0, {}},
          {{}, 1e306, "them-40000000000000000.03"},
          {0ms, 0, {}},
          {{}, 1e306, "them-50000000000000000.04"},
          {0ms, 0, {}},
          {{}, 1e306, "them-60000000000000000.05"},
          {0ms, 0, {}},
          {{}, 1e306, "them-70000000000000000.06"},
          {0ms, 0, {}},
          {{}, 1e306, "them-80000000000000000.07"},
          {0ms, 0, {}},
          {{}, 1e306, "them-90000000000000000.08"},
          {0ms, 0, {}},
          {{}, 1e306, "them-92233720368547758.07"},
          {{}, 0.0, "them-90000000000000000.09"},
          {0ms, 0, {}},
          {{}, 0.0, "them-92233720368547758.07"}}},
    };
    // Connections are placed 100 hours past the clock's zero; only their distance from the first
    // connection enters the ids, as 18'000 ms giving 18.00 shows.
    const auto t0 = std::chrono::steady_clock::time_point{} + 100h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The first `connected` call of each case fixes the origin that later connections are
        // measured from.
        stt::SegmentTimeline timeline;
        for (const auto& step : c.steps) {
            if (step.connect) {
                // Each connection step is measured against the same `t0`, so `step.connect` is the
                // time since the first connection.
                timeline.connected(t0 + *step.connect);
            } else {
                // The start is streamed into the failure message, because a result step has no
                // label of its own.
                EXPECT_EQ(timeline.segment_id(stt::Speaker::Them, step.start), step.id)
                    << step.start;
            }
        }
    }
}

// One step of a connection's results, as the session feeds them to `InterimUnderWay`.
struct ResultStep {
    // Which `InterimUnderWay` call a step makes: `follow` for a result, `finalize` with the point,
    // `limit_passed` for a limit, `settle` for the connection's end.
    enum class Kind { Result, Finalize, Limit, Settle };
    Kind kind;
    double start = 0;  // a result's start; a finalize's point (the audio sent)
    std::string text;
    // Whether the result is the service's final for its id.
    bool is_final = false;
    // Set only through `answer`: the result is the service's reply to a finalize.
    bool from_finalize = false;
    double duration = 0;  // a result's
};
// An ordinary result; it is never marked as answering a finalize, and it may be interim or final.
ResultStep result(double start, std::string text, bool is_final = false, double duration = 0) {
    return {ResultStep::Kind::Result, start, std::move(text), is_final, false, duration};
}
// The service's last answer to a finalize: always a final.
ResultStep answer(double start, std::string text, double duration = 0) {
    // `is_final` and `from_finalize` are both set, unlike `result`.
    return {ResultStep::Kind::Result, start, std::move(text), true, true, duration};
}
// `start` carries the seconds of audio sent, the point the finalize cuts at.
ResultStep finalize(double sent_seconds) {
    return {ResultStep::Kind::Finalize, sent_seconds, {}, false, false, 0};
}
// The time limit of the finalize under way, or of one answered already.
ResultStep limit() {
    // Carries no time; `limit_passed` acts on whatever finalize is pending, or on none.
    return {ResultStep::Kind::Limit, 0, {}, false, false, 0};
}
// The connection's end.
ResultStep settle() {
    // Carries no time; whatever is still under way is settled.
    return {ResultStep::Kind::Settle, 0, {}, false, false, 0};
}

// What each step hands the consumer, then "(finalized)" when it completes a finalize.
std::vector<std::string> follow_steps(const std::vector<ResultStep>& steps) {
    // One tracker for the whole sequence, like one connection's results.
    stt::InterimUnderWay under_way;
    std::vector<std::string> out;
    // Records every segment a `follow` or `limit_passed` hands back, in order, then the marker
    // once that call completes a finalize. In the expected lists, a final reads with a trailing
    // "!" and a withdrawal as "withdrawn".
    const auto written = [&](const stt::InterimUnderWay::Followed& followed) {
        for (const auto& s : followed.segments) out.push_back(described(s));
        if (followed.finalized) out.push_back("(finalized)");
    };
    for (const auto& step : steps) {
        switch (step.kind) {
            case ResultStep::Kind::Result: {
                // Room for "them-" and a start of ordinary size; snprintf cuts a longer one short
                // rather than writing past the buffer.
                char start[32];
                std::snprintf(start, sizeof start, "them-%.2f", step.start);
                // The id is built the way `read_result` builds it for the Them speaker, so
                // `follow` can match an interim to its final by id.
                stt::SttSegment segment{start, step.text, stt::Speaker::Them, step.is_final};
                // `follow` takes the segment together with its start, duration and
                // `from_finalize`, which are what place it against a finalize's point.
                written(under_way.follow(
                    {std::move(segment), step.start, step.duration, step.from_finalize}));
                break;
            }
            case ResultStep::Kind::Limit:
                written(under_way.limit_passed());
                break;
            case ResultStep::Kind::Finalize:
                // `finalize` returns at most a settled segment and no completion. The
                // "(finalized)" marker comes later, from the answer, the time limit, or the first
                // result of later audio (see the quick-resume cases).
                if (auto settled = under_way.finalize(step.start)) {
                    out.push_back(described(*settled));
                }
                break;
            case ResultStep::Kind::Settle:
                // At the connection's end, the interim still under way, if any, comes back marked
                // final.
                if (auto settled = under_way.settle()) out.push_back(described(*settled));
                break;
        }
    }
    // The consumer's view, in order, checked whole against each case's `out`.
    return out;
}

// An interim result ends in one of three ways: its final replaces it; the service ends it
// without one (a final of its id with no words, a result of another start) and it is withdrawn;
// or it is settled as final when its connection ends or a finalize (the meeting paused or ended)
// ends its stretch of audio. Results that lie in finalised audio and come later are dropped;
// the service's times count as at a finalize's point within a 20 ms frame of it, and a result
// of the finished stretch may run on a little past it.
TEST(SttInterimUnderWay, EndsByItsFinalByTheServiceOrByItsConnectionOrFinalize) {
    // The steps of one connection, and every string the consumer should get from them, in order.
    struct Case {
        const char* why;
        std::vector<ResultStep> steps;
        std::vector<std::string> out;
    };
    // A pause at 8.0 s that the service answers, then the next words from `next` on.
    const auto resumed = [](const char* why, double next) {
        return Case{
            why,
            {result(6.0, "Delta was"), finalize(8.0), answer(6.0, "Delta was cut", 1.9999375),
             result(next, "Golf"), result(next, "Golf is", true, 0.5)},
            {"them-6.00 Delta was", "them-6.00 Delta was cut!", "(finalized)", "them-8.00 Golf",
             "them-8.00 Golf is!"}};
    };
    // A meeting ended at 8.0 s that the service does not answer in time; its late final of the
    // cut words comes `late` long, and the next meeting starts at `next` on the same connection.
    const auto ended = [](const char* why, double late, double next) {
        // The limit settles "Delta was" and completes the finalize before the late final arrives.
        // That final, ending at 6.0 + `late`, within a sample of 8.0, is then dropped, while
        // "Alpha" at `next` is kept as new audio.
        return Case{why,
                    {result(6.0, "Delta was"), finalize(8.0), limit(),
                     result(6.0, "Delta was cut here", true, late), result(next, "Alpha"),
                     result(next, "Alpha goes first", true, 1.5)},
                    {"them-6.00 Delta was", "them-6.00 Delta was!", "(finalized)",
                     "them-8.00 Alpha", "them-8.00 Alpha goes first!"}};
    };
    // The later cases trace the drop rule. After a limit, a result from 6.0 ending at 8.2 or 8.45
    // s is dropped as the cut words closed late, while one from 7.5 is kept once it ends at 8.7 s
    // rather than 8.3 s. A result ending past the point but read before the limit, like 6.0 + 3.0
    // = 9.0, is kept; it is then what the limit settles, and its final is kept as well.
    const std::vector<Case> cases = {
        {"its final replaces it",
         {result(1.0, "Alpha goes"), result(1.0, "Alpha goes first", true), settle()},
         {"them-1.00 Alpha goes", "them-1.00 Alpha goes first!"}},
        {"a final of its id with no words withdraws it",
         {result(3.0, "um so"), result(3.0, "", true), settle()},
         {"them-3.00 um so", "them-3.00 withdrawn"}},
        {"a result of another start withdraws it before that result",
         {result(3.6, "Foxtrot is"), result(4.0, "Alpha goes first", true)},
         {"them-3.60 Foxtrot is", "them-3.60 withdrawn", "them-4.00 Alpha goes first!"}},
        {"so does another start's interim, or its final with no words; its own empty interim "
         "changes nothing",
         {result(3.6, "Foxtrot is"), result(4.0, "Golf"), result(5.0, "", true),
          result(6.0, "Hotel"), result(6.0, ""), settle()},
         {"them-3.60 Foxtrot is", "them-3.60 withdrawn", "them-4.00 Golf", "them-4.00 withdrawn",
          "them-6.00 Hotel", "them-6.00 Hotel!"}},
        {"the connection's end settles it, with its latest words",
         {result(6.0, "Delta"), result(6.0, "Delta was cut"), settle()},
         {"them-6.00 Delta", "them-6.00 Delta was cut", "them-6.00 Delta was cut!"}},
        {"nothing under way, nothing settled",
         {result(1.0, "Alpha goes first", true), result(2.0, "", true), settle()},
         {"them-1.00 Alpha goes first!"}},
        {"a finalize answered: the service's final, then nothing of that audio",
         {result(6.0, "Delta was"), finalize(7.0), answer(6.0, "Delta was cut here"),
          result(6.0, "Delta was cut here now", true), result(7.0, "Echo")},
         {"them-6.00 Delta was", "them-6.00 Delta was cut here!", "(finalized)", "them-7.00 Echo"}},
        {"a finalize its time limit ends: the interim settles, its late final is dropped",
         {result(6.0, "Delta was"), finalize(7.0), limit(), result(6.0, "Delta was cut here", true),
          result(8.0, "Golf"), settle()},
         {"them-6.00 Delta was", "them-6.00 Delta was!", "(finalized)", "them-8.00 Golf",
          "them-8.00 Golf!"}},
        {"later audio before the answer (a quick resume): settled, never withdrawn",
         {result(6.0, "Delta was"), finalize(7.0), result(8.0, "Golf")},
         {"them-6.00 Delta was", "them-6.00 Delta was!", "them-8.00 Golf", "(finalized)"}},
        {"an answer without words leaves what is under way settled, not withdrawn",
         {result(6.0, "Delta was"), finalize(7.0), answer(6.5, "")},
         {"them-6.00 Delta was", "them-6.00 Delta was!", "(finalized)"}},
        {"an empty answer of its own id withdraws it: the service heard no words",
         {result(6.0, "um"), finalize(7.0), answer(6.0, "")},
         {"them-6.00 um", "them-6.00 withdrawn", "(finalized)"}},
        {"a second finalize settles what the first left under way",
         {result(6.0, "Delta was"), finalize(7.0), finalize(9.0), answer(6.0, "Delta was cut"),
          result(9.0, "Hotel")},
         {"them-6.00 Delta was", "them-6.00 Delta was!", "them-9.00 Hotel", "(finalized)"}},
        {"each finalize after a resume ends its own stretch",
         {result(6.0, "Delta was"), finalize(7.0), result(8.0, "Golf"), finalize(9.0),
          answer(8.0, "Golf is"), result(8.5, "late", true), result(9.0, "Hotel")},
         {"them-6.00 Delta was", "them-6.00 Delta was!", "them-8.00 Golf", "(finalized)",
          "them-8.00 Golf is!", "(finalized)", "them-9.00 Hotel"}},
        // The service writes its times in single precision, a sample or so off: the next result
        // after a cut at 8.0 s starts where its last one ended, as it writes that.
        resumed("after a pause the next words start a hair below its point: kept", 7.9999993),
        resumed("a sample below the point: kept", 7.9999375),
        resumed("a hair above the point: kept", 8.0000625),
        ended("an end by the time limit drops the cut words' late final (a sample short of the "
              "point), and keeps the next meeting's first line a sample below it",
              1.9999375, 7.9999375),
        ended("so also a late final that ends a sample past the point", 2.0000625, 7.9999993),
        {"a result across the point holds words said after it: kept, and it completes nothing",
         {result(6.0, "Delta was"), finalize(8.0),
          result(6.0, "Delta was cut here and", false, 3.0), limit(),
          result(6.0, "Delta was cut here and on", true, 3.5)},
         {"them-6.00 Delta was", "them-6.00 Delta was cut here and",
          "them-6.00 Delta was cut here and!", "(finalized)",
          "them-6.00 Delta was cut here and on!"}},
        {"a service that did not cut there closes the cut words a little past the point: "
         "dropped; the next words kept",
         {result(6.0, "Delta was"), finalize(8.0), limit(),
          result(6.0, "Delta was cut", false, 2.2), result(6.0, "Delta was cut", true, 2.45),
          result(8.45, "Alpha", false, 0.5)},
         {"them-6.00 Delta was", "them-6.00 Delta was!", "(finalized)", "them-8.45 Alpha"}},
        {"a result from before the point that runs on over the next words: kept once it does",
         {result(6.0, "Delta was"), finalize(8.0), limit(), result(7.5, "Alpha", false, 0.8),
          result(7.5, "Alpha goes", false, 1.2), result(7.5, "Alpha goes first", true, 1.6)},
         {"them-6.00 Delta was", "them-6.00 Delta was!", "(finalized)", "them-7.50 Alpha goes",
          "them-7.50 Alpha goes first!"}},
        {"an answer read before the time limit passes: the limit finds nothing to do",
         {result(6.0, "Delta was"), finalize(8.0), answer(6.0, "Delta was cut", 2.0), limit()},
         {"them-6.00 Delta was", "them-6.00 Delta was cut!", "(finalized)"}},
        {"nor does it settle the interim of later audio under way by then",
         {result(6.0, "Delta was"), finalize(8.0), answer(6.0, "Delta was cut", 2.0),
          result(8.5, "Golf"), limit(), result(8.5, "Golf is", true, 1.0)},
         {"them-6.00 Delta was", "them-6.00 Delta was cut!", "(finalized)", "them-8.50 Golf",
          "them-8.50 Golf is!"}},
        {"a limit with no finalize sent leaves the interim under way",
         {result(1.0, "Alpha goes"), limit(), result(1.0, "Alpha goes first", true)},
         {"them-1.00 Alpha goes", "them-1.00 Alpha goes first!"}},
        {"a quick resume whose first result starts a sample below the point settles the cut "
         "words, never withdraws them",
         {result(6.0, "Delta was"), finalize(8.0), result(7.9999375, "Golf")},
         {"them-6.00 Delta was", "them-6.00 Delta was!", "them-8.00 Golf", "(finalized)"}},
    };
    // The whole list is compared, so an extra, missing or reordered output fails as surely as a
    // wrong one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(follow_steps(c.steps), c.out);
    }
}

}  // namespace
