// The transcript as the system keeps it: recent segments for answers, and the meeting's lines
// for the summary.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "stt/deepgram.hpp"

namespace transcript {

struct TranscriptSegment {
    std::string id;
    stt::Speaker speaker = stt::Speaker::Them;
    std::string text;
    bool is_final = false;
    std::uint64_t ts_ms = 0;
};

struct TranscriptLine {
    stt::Speaker speaker = stt::Speaker::Them;
    std::string text;
};

struct SessionTranscript {
    std::vector<TranscriptLine> lines;
    std::size_t total_bytes = 0;
    bool head_dropped = false;
};

using RecentTranscript = std::deque<TranscriptSegment>;

// Wall-clock milliseconds since the UNIX epoch.
std::uint64_t now_ms();

}  // namespace transcript
