// The transcript as the system keeps it: recent segments for answers, and the meeting's lines
// for the summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "stt/results.hpp"

namespace transcript {

struct TranscriptSegment {
    std::string id;
    stt::Speaker speaker = stt::Speaker::Them;
    std::string text;  // as received, not trimmed
    bool is_final = false;
    std::uint64_t ts_ms = 0;  // wall clock at receipt
};

struct TranscriptLine {
    stt::Speaker speaker = stt::Speaker::Them;
    std::string text;     // trimmed, never empty
    std::string id = {};  // the segment's, so that a line found to be echo can be withdrawn
};

struct SessionTranscript {
    std::deque<TranscriptLine> lines;  // oldest first
    std::size_t total_bytes = 0;       // UTF-8 bytes of the texts in `lines`
    bool head_dropped = false;         // oldest lines were removed to respect the cap
};

// Segments of either speaker from the last span, at most one per id, oldest first.
using RecentTranscript = std::deque<TranscriptSegment>;

inline constexpr std::size_t kSessionTranscriptCap = 400000;
inline constexpr std::uint64_t kRollingSpanMs = 180000;

// The payload of "transcript:segment": id, speaker, text, isFinal, tsMs, in this order.
nlohmann::ordered_json segment_json(const TranscriptSegment& segment);

// Milliseconds from the UNIX epoch to `at`, rounded down; 0 for an instant before the epoch.
std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point at);

// Wall-clock milliseconds since the UNIX epoch (0 while the clock reads before it).
std::uint64_t now_ms();

// `now_ms - span_ms`, or 0 when that would be negative.
std::uint64_t cutoff_ms(std::uint64_t now_ms, std::uint64_t span_ms);

// Appends the trimmed text of a final segment as a line (nothing when it is blank), then drops
// the oldest lines while the texts exceed the cap, setting `head_dropped`.
void append_line(SessionTranscript& session, stt::Speaker speaker, std::string_view text,
                 std::string_view id = {});

// Removes the newest line of this segment id; whether there was one.
bool remove_line(SessionTranscript& session, std::string_view id);

// Overwrites the segment with the same id in place, or appends it; then drops segments from the
// front while they are older than the rolling span before `now_ms`.
void upsert_segment(RecentTranscript& transcript, TranscriptSegment segment, std::uint64_t now_ms);

// Removes the interim segment with this id, never a final one; whether there was one.
bool remove_interim(RecentTranscript& transcript, std::string_view id);

// Removes the segment with this id, interim or final; whether there was one.
bool remove_segment(RecentTranscript& transcript, std::string_view id);

// Copies of the segments received at or after `cutoff_ms`, oldest first. The caller holds the
// transcript's lock.
std::vector<TranscriptSegment> recent_segments(const RecentTranscript& transcript,
                                               std::uint64_t cutoff_ms);

}  // namespace transcript
