// The microphone's echo check against a full window, against the baseline of normalising the
// same text and comparing it with `==` to the 25 keys.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "count_allocations.hpp"
#include "transcript/echo.hpp"

// Counts every allocation on this thread (the benchmark reads the difference around its loop).
void bench::note_allocation() noexcept {
    // Only this thread's count rises, so allocations made on other threads do not reach the
    // figures below.
    ++bench::t_allocations;
}

namespace {

using transcript::EchoClock;

// Fixed at 100 hours past the clock's epoch, so make_window's offsets, at most 300 * 25 = 7500 ms,
// stay after it.
const EchoClock::time_point kNow = EchoClock::time_point{} + std::chrono::hours(100);

// Word-like tokens of 2-9 letters; `capitalised` gives spoken-text casing and punctuation.
std::string words(std::mt19937& random, int count, bool capitalised) {
    // Each word has 2 to 9 letters (2 + random % 8). In capitalised text, every ninth word
    // starting at i = 0 gets a capital. After words with i % 9 == 8, a comma follows when i is odd
    // and a period when it is even: "." after i = 8, "," after i = 17.
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += ' ';
        const int length = 2 + static_cast<int>(random() % 8);
        for (int k = 0; k < length; ++k) {
            const char c = static_cast<char>('a' + random() % 26);
            text += capitalised && k == 0 && i % 9 == 0 ? static_cast<char>(c - 'a' + 'A') : c;
        }
        if (capitalised && i % 9 == 8) text += i % 2 ? "," : ".";
    }
    return text;
}

enum class Window { ShortFinals, LongEntries };

// Builds 24 recent entries plus a held one, index 24. Entry i is dated 300 * (25 - i) ms before
// kNow, from 7500 ms for i = 0 to 300 ms for the held entry. ShortFinals words number 4 + (i * 7)
// % 31, so 4 to 34; LongEntries words number 55 + i % 11, so 55 to 65.
transcript::EchoWindow make_window(Window shape, std::mt19937& random) {
    transcript::EchoWindow window;
    const auto entry = [&](int i) {
        const int count = shape == Window::ShortFinals ? 4 + (i * 7) % 31 : 55 + i % 11;
        return transcript::EchoEntry{kNow - std::chrono::milliseconds(300 * (25 - i)),
                                     transcript::normalize_text(words(random, count, false))};
    };
    for (int i = 0; i < 24; ++i) window.recent.push_back(entry(i));
    window.held = entry(24);
    return window;
}

struct Fixture {
    transcript::EchoWindow window;
    std::string mic_text;
};

Fixture make_fixture(Window shape) {
    // Fixed seeds make every run compare the same texts. The mic text is drawn after the window
    // from the same generator, so it differs from every entry.
    std::mt19937 random(shape == Window::ShortFinals ? 11 : 12);
    Fixture f{make_window(shape, random), {}};
    f.mic_text = words(random, 60, true);
    return f;
}

// The allocation count over the whole loop is divided by the number of iterations.
void report_allocations(benchmark::State& state, std::uint64_t before) {
    state.counters["allocs_per_check"] = static_cast<double>(bench::t_allocations - before) /
                                         static_cast<double>(state.iterations());
}

void BM_MicCheck(benchmark::State& state, Window shape) {
    auto f = make_fixture(shape);
    transcript::EchoScratch scratch;  // held across checks, as the consumer holds it
    // This first call also grows the scratch, so that growth falls outside the counted loop.
    if (transcript::is_mic_echo(f.window, f.mic_text, kNow, scratch)) {
        state.SkipWithError("the fixture must not match");
        return;
    }
    const auto before = bench::t_allocations;
    for (auto _ : state) {
        bool echo = transcript::is_mic_echo(f.window, f.mic_text, kNow, scratch);
        benchmark::DoNotOptimize(echo);
    }
    report_allocations(state, before);
}

void BM_NormalizeAndEquals(benchmark::State& state, Window shape) {
    const auto f = make_fixture(shape);
    const auto before = bench::t_allocations;
    for (auto _ : state) {
        const auto key = transcript::normalize_text(f.mic_text);
        bool equal = false;
        // Mirrors the check's reach: every recent entry and then the held one.
        for (const auto& entry : f.window.recent) equal = equal || key == entry.normalized;
        equal = equal || key == f.window.held->normalized;
        benchmark::DoNotOptimize(equal);
    }
    report_allocations(state, before);
}

BENCHMARK_CAPTURE(BM_MicCheck, a_24_finals_4_to_34_words, Window::ShortFinals);
BENCHMARK_CAPTURE(BM_NormalizeAndEquals, a_24_finals_4_to_34_words, Window::ShortFinals);
BENCHMARK_CAPTURE(BM_MicCheck, b_25_entries_55_to_65_words, Window::LongEntries);
BENCHMARK_CAPTURE(BM_NormalizeAndEquals, b_25_entries_55_to_65_words, Window::LongEntries);

// The same check against one entry: equal allocation counts mean none per entry compared.
void BM_MicCheckOneEntry(benchmark::State& state) {
    auto f = make_fixture(Window::LongEntries);
    // Leaves one recent entry and no held entry, to compare with the full-window allocation count.
    f.window.recent.resize(1);
    f.window.held.reset();
    transcript::EchoScratch scratch;
    (void)transcript::is_mic_echo(f.window, f.mic_text, kNow, scratch);
    const auto before = bench::t_allocations;
    for (auto _ : state) {
        bool echo = transcript::is_mic_echo(f.window, f.mic_text, kNow, scratch);
        benchmark::DoNotOptimize(echo);
    }
    report_allocations(state, before);
}
BENCHMARK(BM_MicCheckOneEntry);

}  // namespace
