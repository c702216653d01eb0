/*
 * Measures the sidecar's PCM audio per channel over fixed windows. record_pcm_frame adds each
 * frame's count, bytes and peak to its channel's stats; once the window has lasted its length,
 * close_window logs frames per second, real-time ratio and peaks, updates each channel's run of
 * silent windows and starts a fresh window. The peak comes from a vectorised min/max scan over
 * little-endian 16-bit samples. A run reaching kSilenceWarnAfter produces one warning for that
 * channel.
 */
#include "sidecar/throughput.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>

#include "logging.hpp"

namespace sidecar {
namespace {

constexpr std::string_view kTarget = "nevlo_rivivud_lib::sidecar::throughput";

std::int16_t sample_at(const std::uint8_t* bytes) {
    // Low byte first, cast through uint16 so the sign comes out right: bytes 0x00 0x80 give
    // 0x8000, which is -32768.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8));
}

// 8 samples side by side in one SSE-sized register (GCC vector extension: lane-wise min and max
// without intrinsics); two pairs of accumulators per block of 16 samples.
using Lanes = std::int16_t __attribute__((vector_size(16)));
// 16 bytes over 2-byte samples: 8 lanes.
constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(std::int16_t);
// The block loop copies raw bytes straight into lanes, which reads samples correctly only on a
// little-endian host; the build refuses any other.
static_assert(std::endian::native == std::endian::little, "samples are read in place");

Lanes splat(std::int16_t value) {
    Lanes lanes;
    for (std::size_t k = 0; k < kLanes; ++k) lanes[k] = value;
    return lanes;
}

// The largest absolute sample, -32768 counted as 32767, from the extremes: one pass of lane-wise
// min and max over whole blocks, then the tail.
std::int16_t payload_peak(std::span<const std::uint8_t> pcm, std::int16_t peak) {
    // A trailing odd byte is ignored.
    const std::size_t samples = pcm.size() / 2;
    if (samples == 0) return peak;
    // The accumulators start at the opposite extremes, so any sample replaces them; if no full
    // block exists they stay neutral in the reduction.
    Lanes high_a = splat(std::numeric_limits<std::int16_t>::min()), high_b = high_a;
    Lanes low_a = splat(std::numeric_limits<std::int16_t>::max()), low_b = low_a;
    std::size_t i = 0;
    // With 40 samples, blocks start at 0 and 16, i ends at 32, and the scalar tail covers the last
    // 8.
    for (; i + 2 * kLanes <= samples; i += 2 * kLanes) {
        Lanes a, b;
        std::memcpy(&a, pcm.data() + 2 * i, sizeof a);
        std::memcpy(&b, pcm.data() + 2 * (i + kLanes), sizeof b);
        high_a = a > high_a ? a : high_a;
        low_a = a < low_a ? a : low_a;
        high_b = b > high_b ? b : high_b;
        low_b = b < low_b ? b : low_b;
    }
    const Lanes high_lanes = high_a > high_b ? high_a : high_b;
    const Lanes low_lanes = low_a < low_b ? low_a : low_b;
    int high = std::numeric_limits<std::int16_t>::min();
    int low = std::numeric_limits<std::int16_t>::max();
    for (std::size_t k = 0; k < kLanes; ++k) {
        high = std::max<int>(high, high_lanes[k]);
        low = std::min<int>(low, low_lanes[k]);
    }
    for (; i < samples; ++i) {
        const int s = sample_at(pcm.data() + 2 * i);
        high = std::max(high, s);
        low = std::min(low, s);
    }
    // Negating -32768 does not fit in int16, so -low is clamped: samples {-32768, 100} give low
    // -32768, and 32768 is clamped to 32767.
    return static_cast<std::int16_t>(std::max({int{peak}, high, std::min(-low, 32767)}));
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A channel that got no frames is not silent, so an empty window breaks the run.
bool silent(const ChannelStats& stats) {
    return stats.frames > 0 && stats.peak < kSilencePeak;
}

// The count saturates instead of wrapping back to zero, which would let it reach the warning count
// a second time.
void count_silence(const ChannelStats& stats, std::uint32_t& windows) {
    if (!silent(stats)) {
        windows = 0;
    } else if (windows < std::numeric_limits<std::uint32_t>::max()) {
        ++windows;
    }
}

// Rates use the window's real length. For example, 250 frames over 5 s give 50.0 fps, and 160000
// bytes / 32000 / 5 give an xrt of 1.00.
void close_window(PcmThroughput& t, PcmThroughput::Clock::time_point now) {
    const auto elapsed = now - t.window_start;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    const double secs =
        static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
    logging::info(
        kTarget, "sidecar: pcm throughput",
        logging::field("them_fps", fixed(static_cast<double>(t.them.frames) / secs, 1)),
        logging::field("me_fps", fixed(static_cast<double>(t.me.frames) / secs, 1)),
        logging::field("them_xrt",
                       fixed(static_cast<double>(t.them.bytes) / kPcmBytesPerSecond / secs, 2)),
        logging::field("me_xrt",
                       fixed(static_cast<double>(t.me.bytes) / kPcmBytesPerSecond / secs, 2)),
        logging::field("them_peak", static_cast<int>(t.them.peak)),
        logging::field("me_peak", static_cast<int>(t.me.peak)));
    count_silence(t.them, t.them_silent_windows);
    count_silence(t.me, t.me_silent_windows);
    // Equality rather than at-least means the warning fires once, on the third silent window in a
    // row, and not again until the run breaks.
    if (t.me_silent_windows == kSilenceWarnAfter) {
        logging::warn(kTarget,
                      "microphone is delivering silence — check Microphone permission for this "
                      "app, then restart it; a denied grant still streams on time, full of zeros",
                      logging::field("windows", t.me_silent_windows));
    }
    if (t.them_silent_windows == kSilenceWarnAfter) {
        logging::warn(kTarget,
                      "system audio is delivering silence — check Screen Recording permission, "
                      "or whether anything is actually playing",
                      logging::field("windows", t.them_silent_windows));
    }
    // The new window starts at the frame that closed the old one, not at the old start plus the
    // window length.
    t.window_start = now;
    t.them = ChannelStats{};
    t.me = ChannelStats{};
}

}  // namespace

void record_pcm_frame(PcmThroughput& throughput, std::uint8_t channel,
                      std::span<const std::uint8_t> pcm, PcmThroughput::Clock::time_point now) {
    // Channel 0 is them; every other value is me.
    auto& stats = channel == 0 ? throughput.them : throughput.me;
    stats.frames += 1;
    stats.bytes += pcm.size();
    stats.peak = payload_peak(pcm, stats.peak);
    // A window closes only when a frame arrives, and the frame that closes it is counted in the
    // closing window.
    if (now - throughput.window_start < throughput.window) return;
    close_window(throughput, now);
}

}  // namespace sidecar
