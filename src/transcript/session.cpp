/*
 * Keeps two transcript stores and the helpers around them. The meeting's final lines are capped by
 * total text bytes, dropping the oldest first. The recent segments hold one entry per id and are
 * aged out by their receipt time in wall-clock milliseconds. `append_line` and `remove_line` keep
 * `total_bytes` equal to the sum of the line texts. `upsert_segment` is the only function that
 * adds segments, and it is what keeps ids unique.
 */
#include "transcript/session.hpp"

#include <algorithm>
#include <iterator>

#include "text/whitespace.hpp"

namespace transcript {

nlohmann::ordered_json segment_json(const TranscriptSegment& segment) {
    nlohmann::ordered_json payload;
    payload["id"] = segment.id;
    payload["speaker"] = stt::speaker_wire(segment.speaker);
    payload["text"] = segment.text;
    payload["isFinal"] = segment.is_final;
    payload["tsMs"] = segment.ts_ms;
    return payload;
}

std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto since = at.time_since_epoch();
    // A negative duration is clamped because the unsigned cast would otherwise wrap to a huge
    // value.
    if (since < system_clock::duration::zero()) return 0;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
}

std::uint64_t now_ms() {
    return ms_since_epoch(std::chrono::system_clock::now());
}

std::uint64_t cutoff_ms(std::uint64_t now_ms, std::uint64_t span_ms) {
    // For example, now 100000 and span 180000 give 0, so every segment counts as recent; now
    // 200000 gives 20000.
    return now_ms > span_ms ? now_ms - span_ms : 0;
}

void append_line(SessionTranscript& session, stt::Speaker speaker, std::string_view text,
                 std::string_view id) {
    const auto trimmed = text::trim_whitespace(text);
    if (trimmed.empty()) return;
    session.lines.push_back(TranscriptLine{speaker, std::string(trimmed), std::string(id)});
    session.total_bytes += trimmed.size();
    // Only the trimmed size is counted. A single line longer than the cap removes every line,
    // itself included, and leaves `total_bytes` at 0.
    while (session.total_bytes > kSessionTranscriptCap && !session.lines.empty()) {
        session.total_bytes -= session.lines.front().text.size();
        session.lines.pop_front();
        session.head_dropped = true;
    }
}

void upsert_segment(RecentTranscript& transcript, TranscriptSegment segment, std::uint64_t now_ms) {
    // A linear search by id: a repeated id replaces the entry in place, so it keeps its original
    // position in the deque.
    const auto same =
        std::find_if(transcript.begin(), transcript.end(),
                     [&](const TranscriptSegment& kept) { return kept.id == segment.id; });
    if (same != transcript.end()) {
        *same = std::move(segment);
    } else {
        transcript.push_back(std::move(segment));
    }
    const auto cutoff = cutoff_ms(now_ms, kRollingSpanMs);
    while (!transcript.empty() && transcript.front().ts_ms < cutoff) transcript.pop_front();
}

bool remove_line(SessionTranscript& session, std::string_view id) {
    if (id.empty()) return false;
    const auto newest = std::find_if(session.lines.rbegin(), session.lines.rend(),
                                     [&](const TranscriptLine& line) { return line.id == id; });
    if (newest == session.lines.rend()) return false;
    session.total_bytes -= newest->text.size();
    // `std::next(newest).base()` turns the reverse iterator into a forward iterator to the same
    // line. `head_dropped` is left as it was.
    session.lines.erase(std::next(newest).base());
    return true;
}

bool remove_interim(RecentTranscript& transcript, std::string_view id) {
    // `std::erase_if` returns how many entries it removed, and it removes every interim with this
    // id.
    return std::erase_if(transcript, [&](const TranscriptSegment& kept) {
               return kept.id == id && !kept.is_final;
           }) > 0;
}

bool remove_segment(RecentTranscript& transcript, std::string_view id) {
    return std::erase_if(transcript, [&](const TranscriptSegment& kept) { return kept.id == id; }) >
           0;
}

std::vector<TranscriptSegment> recent_segments(const RecentTranscript& transcript,
                                               std::uint64_t cutoff_ms) {
    std::vector<TranscriptSegment> recent;
    for (const auto& segment : transcript) {
        // The whole deque is scanned and matching segments are copied, so the result does not
        // depend on the order of the entries.
        if (segment.ts_ms >= cutoff_ms) recent.push_back(segment);
    }
    return recent;
}

}  // namespace transcript
