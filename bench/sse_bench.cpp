// The relay's line reader over a 1 MB stream of short token events, beside a plain memchr scan
// for line feeds over the same bytes (the floor any line reader pays).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "llm/sse.hpp"

namespace {

// 1 << 20 is 1,048,576 bytes. token_stream only stops once the string reaches this size, so the
// last event ends it slightly past the limit.
constexpr std::size_t kStreamBytes = 1 << 20;
constexpr std::size_t kPieceBytes = 4096;  // about what one TLS record delivers

// Each event is `data: {"token":"<word>"}` followed by a blank line, and the words cycle through
// kWords. Events are only appended whole, never cut at kStreamBytes.
std::string token_stream() {
    static const char* const kWords[] = {
        "The", " answer", " is",     " forty", "-two",
        ",",   " of",     " course", ".",      " \xC3\xA9t\xC3\xA9"};
    std::string out;
    for (std::size_t i = 0; out.size() < kStreamBytes; ++i) {
        out += "data: {\"token\":\"";
        out += kWords[i % std::size(kWords)];
        out += "\"}\n\n";
    }
    return out;
}

// Cuts the stream into 4096-byte views, of which the last may be shorter. The views point into
// `stream`, which must outlive them. Events straddle the piece boundaries, so the reader has to
// carry part of a line from one feed to the next.
std::vector<std::string_view> pieces_of(const std::string& stream) {
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < stream.size(); at += kPieceBytes) {
        pieces.push_back(std::string_view(stream).substr(at, kPieceBytes));
    }
    return pieces;
}

// A new reader in each iteration, so no partial line carries over between iterations. The callback
// sums the sizes of the texts it is handed, and the bytes are counted as the whole stream.
void BM_SseLineReader(benchmark::State& state) {
    const auto stream = token_stream();
    const auto pieces = pieces_of(stream);
    for (auto _ : state) {
        llm::SseLineReader reader;
        std::size_t tokens = 0;
        for (auto piece : pieces) {
            // The feed's result goes to DoNotOptimize so the call cannot be dropped as unused.
            auto finish = reader.feed(piece, [&](std::string&& text) { tokens += text.size(); });
            benchmark::DoNotOptimize(finish);
        }
        benchmark::DoNotOptimize(tokens);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_SseLineReader);

// Counts line feeds piece by piece with no state kept between pieces and no copies. This is the
// least work any line reader has to do.
void BM_MemchrLines(benchmark::State& state) {
    const auto stream = token_stream();
    const auto pieces = pieces_of(stream);
    for (auto _ : state) {
        std::size_t lines = 0;
        for (auto piece : pieces) {
            const char* p = piece.data();
            const char* end = p + piece.size();
            // When a line feed ends the piece, end - p is 0 and memchr finds nothing, so the loop
            // stops without reading past the piece.
            while (const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
                ++lines;
                p = static_cast<const char*>(hit) + 1;
            }
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_MemchrLines);

}  // namespace
