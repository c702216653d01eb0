// Per-channel counts of the sidecar's audio: a throughput line about every five seconds and a
// warning when a channel keeps delivering practical silence (how a denied capture permission
// shows itself: the stream goes on, full of zeros).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

namespace sidecar {

inline constexpr std::chrono::seconds kThroughputWindow{5};
inline constexpr std::int16_t kSilencePeak = 32;       // a window whose peak stays below is silent
inline constexpr std::uint32_t kSilenceWarnAfter = 3;  // silent windows in a row before warning
inline constexpr double kPcmBytesPerSecond = 32000.0;  // 16 kHz, 16-bit mono

struct ChannelStats {
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
    std::int16_t peak = 0;  // largest absolute sample in the window (-32768 counts as 32767)
};

// One per sidecar run.
struct PcmThroughput {
    using Clock = std::chrono::steady_clock;

    explicit PcmThroughput(Clock::time_point start, Clock::duration window = kThroughputWindow)
        : window_start(start), window(window) {}

    Clock::time_point window_start;
    Clock::duration window;
    ChannelStats them;
    ChannelStats me;
    std::uint32_t them_silent_windows = 0;  // saturating
    std::uint32_t me_silent_windows = 0;    // saturating
};

// Counts one audio frame (channel 0 `Them`, any other `Me`) and closes the window once it has
// lasted `window`. No allocation and no lock unless a window closes.
void record_pcm_frame(PcmThroughput& throughput, std::uint8_t channel,
                      std::span<const std::uint8_t> pcm, PcmThroughput::Clock::time_point now);
inline void record_pcm_frame(PcmThroughput& throughput, std::uint8_t channel,
                             std::span<const std::uint8_t> pcm) {
    record_pcm_frame(throughput, channel, pcm, PcmThroughput::Clock::now());
}

}  // namespace sidecar
