/*
 * Checks how record_pcm_frame tallies PCM frames into PcmThroughput's them and me stats, and what
 * is logged as windows close. Channel 0 goes to them and every other channel to me; each call adds
 * one frame, its bytes and the largest absolute sample. The first frame at or past five seconds
 * after window_start closes the window, counts in it, logs one throughput line and starts a new
 * window. Three silent windows in a row log a permission warning once per stretch. Feeder supplies
 * steady 20 ms frames on a fake clock, so rates and warning counts can be worked out exactly.
 */
#include "sidecar/throughput.hpp"

#include <gtest/gtest.h>

#include "../test_support.hpp"
#include "sidecar_support.hpp"

namespace {

using namespace std::chrono_literals;
using sidecar::PcmThroughput;
using testing_support::LogCapture;

// These strings are matched exactly against captured log messages, so their wording must stay
// equal to what the code logs.
constexpr std::string_view kMicWarning =
    "microphone is delivering silence — check Microphone permission for this app, then restart "
    "it; a denied grant still streams on time, full of zeros";
constexpr std::string_view kSystemWarning =
    "system audio is delivering silence — check Screen Recording permission, or whether "
    "anything is actually playing";

std::vector<std::uint8_t> samples(std::vector<std::int16_t> values) {
    // Two bytes per sample: 40 samples give 80 bytes.
    return sidecar_test::bytes(sidecar_test::pcm(values));
}

TEST(SidecarThroughput, CountsBytesAndPeakPerChannel) {
    struct Case {
        const char* name;
        std::uint8_t channel;
        std::vector<std::uint8_t> payload;
        std::uint64_t bytes;
        std::int16_t peak;
    };
    // 40 samples: two blocks of 16 and a tail of 8, with the extreme placed in each part.
    auto long_payload = [](std::size_t at, std::int16_t extreme) {
        std::vector<std::int16_t> values(40, 7);
        values[at] = extreme;
        return samples(values);
    };
    auto odd = samples({100, -200});
    odd.push_back(0x7f);  // a trailing byte is not a sample
    // -32768 has no positive int16 counterpart, so its magnitude is reported as 32767, whether it
    // falls alone or inside a 16-sample block. A lone byte adds to bytes but leaves peak at 0.
    const std::vector<Case> cases = {
        {"-32768 counts as 32767", 0, samples({-32768}), 2, 32767},
        {"5 bytes: peak of the first two samples", 1, odd, 5, 200},
        {"one byte leaves the peak", 1, {0xff}, 1, 0},
        {"empty payload", 0, {}, 0, 0},
        {"any other channel is the microphone", 7, samples({-5, 4}), 4, 5},
        {"-32768 inside a block", 0, long_payload(5, -32768), 80, 32767},
        {"the loudest sample in the tail", 0, long_payload(37, -1234), 80, 1234},
        {"a positive extreme in the second block", 0, long_payload(20, 999), 80, 999},
        {"all samples negative", 0, samples(std::vector<std::int16_t>(33, -3)), 66, 3},
    };
    // All frames are stamped t0 + 1 s, inside the first window, so no case closes it.
    const auto t0 = PcmThroughput::Clock::time_point{};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PcmThroughput t(t0);
        sidecar::record_pcm_frame(t, c.channel, c.payload, t0 + 1s);
        const auto& stats = c.channel == 0 ? t.them : t.me;
        const auto& other = c.channel == 0 ? t.me : t.them;
        EXPECT_EQ(stats.frames, 1u);
        EXPECT_EQ(stats.bytes, c.bytes);
        EXPECT_EQ(stats.peak, c.peak);
        // The other channel's stats stay untouched.
        EXPECT_EQ(other.frames, 0u);
    }
}

// Feeds 20 ms frames from `from` for `length`, on the channels whose sample value is given.
struct Feeder {
    PcmThroughput& t;
    // Time of the last frame fed. Each step adds 20 ms before recording, so 5000 ms from
    // window_start gives frames at 20 ms through 5000 ms.
    PcmThroughput::Clock::time_point now;

    void feed(std::chrono::milliseconds length, std::optional<std::int16_t> them,
              std::optional<std::int16_t> me) {
        const auto end = now + length;
        while (now < end) {
            now += 20ms;
            // Channel 0 is recorded before channel 1 at the same instant, and that order decides
            // which frame closes a window.
            if (them)
                sidecar::record_pcm_frame(t, 0, samples(std::vector<std::int16_t>(320, *them)),
                                          now);
            if (me)
                sidecar::record_pcm_frame(t, 1, samples(std::vector<std::int16_t>(320, *me)), now);
        }
    }
};

TEST(SidecarThroughput, SteadyRealTimeInputReadsOneTimesRealTime) {
    LogCapture logs;
    PcmThroughput t(PcmThroughput::Clock::time_point{});
    // There are 250 steps. them keeps all 250 frames in the 5 s window, giving 50.0 fps. me's
    // 250th frame falls in the new window, leaving 249 frames: 49.8 fps, and 249/250 = 0.996
    // rounds to 1.00.
    Feeder{t, t.window_start}.feed(5000ms, 1000, -1000);
    const auto lines = logs.with_message("sidecar: pcm throughput");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::Level::Info);
    EXPECT_EQ(lines[0].target, "nevlo_rivivud_lib::sidecar::throughput");
    // The window closes on the first frame at 5 s: channel 0's, before channel 1's.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"them_fps", "50.0"}, {"me_fps", "49.8"},    {"them_xrt", "1.00"},
        {"me_xrt", "1.00"},   {"them_peak", "1000"}, {"me_peak", "1000"}};
    EXPECT_EQ(lines[0].fields, expected);
    // them's closing frame counted in the window it closed.
    EXPECT_EQ(t.them.frames, 0u);
    EXPECT_EQ(t.me.frames, 1u);  // the new window's first frame
}

TEST(SidecarThroughput, NoLineBeforeFiveWholeSeconds) {
    LogCapture logs;
    PcmThroughput t(PcmThroughput::Clock::time_point{});
    // 4999 ms is short of five whole seconds, so no line is logged yet.
    sidecar::record_pcm_frame(t, 0, samples({1}), t.window_start + 4999ms);
    EXPECT_TRUE(logs.with_message("sidecar: pcm throughput").empty());
    // A gap without frames: the next frame closes the window, averaged over the whole gap.
    sidecar::record_pcm_frame(t, 0, samples({1}), t.window_start + 20s);
    const auto lines = logs.with_message("sidecar: pcm throughput");
    ASSERT_EQ(lines.size(), 1u);
    // Two frames over the 20 s since window_start give 0.1 frames per second.
    EXPECT_EQ(lines[0].field("them_fps"), "0.1");
}

TEST(SidecarThroughput, SilenceWarnsOncePerStretch) {
    struct Step {
        std::chrono::milliseconds length;
        std::optional<std::int16_t> them;
        std::optional<std::int16_t> me;
        std::size_t mic_warnings;     // in total after the step
        std::size_t system_warnings;  // in total after the step
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // A window is silent when its peak is at most 31, as in cases 1 and 2; 32 counts as loud. In
    // case 3, them's window from 10 to 15 s has no frames and resets the count, so the system
    // warning comes at 30 s.
    const std::vector<Case> cases = {
        {"15 s of quiet microphone warn once, 15 s more do not",
         {{10000ms, {}, 31, 0, 0}, {5000ms, {}, 31, 1, 0}, {15000ms, {}, -31, 1, 0}}},
        {"a loud window resets the count, three more silent windows warn again",
         {{15000ms, {}, 31, 1, 0},
          {5000ms, {}, 32, 1, 0},
          {10000ms, {}, 0, 1, 0},
          {5000ms, {}, 0, 2, 0}}},
        {"a window without system audio resets its count",
         {{10000ms, 0, 1000, 0, 0},
          {5000ms, {}, 1000, 0, 0},
          {10000ms, 0, 1000, 0, 0},
          {5000ms, 0, 1000, 0, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        PcmThroughput t(PcmThroughput::Clock::time_point{});
        Feeder feeder{t, t.window_start};
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const auto& step = c.steps[i];
            feeder.feed(step.length, step.them, step.me);
            EXPECT_EQ(logs.with_message(kMicWarning).size(), step.mic_warnings);
            EXPECT_EQ(logs.with_message(kSystemWarning).size(), step.system_warnings);
        }
        for (const auto& line : logs.lines()) {
            if (line.level != logging::Level::Warn) continue;
            // Every warning reports the three silent windows that triggered it.
            EXPECT_EQ(line.field("windows"), "3");
            EXPECT_EQ(line.target, "nevlo_rivivud_lib::sidecar::throughput");
        }
    }
}

TEST(SidecarThroughput, BothWarningsComeMicrophoneFirst) {
    LogCapture logs;
    PcmThroughput t(PcmThroughput::Clock::time_point{});
    // Both channels turn silent together, and the third window closes on channel 0's frame at 15
    // s, yet the microphone warning is expected first.
    Feeder{t, t.window_start}.feed(15000ms, 0, 0);
    std::vector<std::string> warnings;
    for (const auto& line : logs.lines()) {
        if (line.level == logging::Level::Warn) warnings.push_back(line.message);
    }
    EXPECT_EQ(warnings,
              (std::vector<std::string>{std::string(kMicWarning), std::string(kSystemWarning)}));
}

}  // namespace
