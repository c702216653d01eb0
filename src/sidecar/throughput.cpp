#include "sidecar/throughput.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "logging.hpp"

namespace sidecar {
namespace {

constexpr std::string_view kTarget = "nevlo_rivivud_lib::sidecar::throughput";

std::int16_t payload_peak(std::span<const std::uint8_t> pcm, std::int16_t peak) {
    int largest = peak;
    const std::size_t samples = pcm.size() / 2;
    for (std::size_t i = 0; i < samples; ++i) {
        const auto raw = static_cast<std::uint16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8);
        const int sample = static_cast<std::int16_t>(raw);
        largest = std::max(largest, std::min(sample < 0 ? -sample : sample, 32767));
    }
    return static_cast<std::int16_t>(largest);
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

bool silent(const ChannelStats& stats) {
    return stats.frames > 0 && stats.peak < kSilencePeak;
}

void count_silence(const ChannelStats& stats, std::uint32_t& windows) {
    if (!silent(stats)) {
        windows = 0;
    } else if (windows < std::numeric_limits<std::uint32_t>::max()) {
        ++windows;
    }
}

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
    t.window_start = now;
    t.them = ChannelStats{};
    t.me = ChannelStats{};
}

}  // namespace

void record_pcm_frame(PcmThroughput& throughput, std::uint8_t channel,
                      std::span<const std::uint8_t> pcm, PcmThroughput::Clock::time_point now) {
    auto& stats = channel == 0 ? throughput.them : throughput.me;
    stats.frames += 1;
    stats.bytes += pcm.size();
    stats.peak = payload_peak(pcm, stats.peak);
    if (now - throughput.window_start < throughput.window) return;
    close_window(throughput, now);
}

}  // namespace sidecar
