// Decoding the sidecar's output and counting its audio, against a plain memcpy of the same
// bytes cut into the same pieces.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "count_allocations.hpp"
#include "sidecar/frame.hpp"
#include "sidecar/throughput.hpp"

// Counts every allocation on this thread (the benchmark reads the difference around its loop).
void bench::note_allocation() noexcept {
    ++bench::t_allocations;
}

namespace {

constexpr std::size_t kFrameBytes = 640;  // 20 ms of 16 kHz 16-bit mono
constexpr int kSeconds = 60;
constexpr std::size_t kRouterLag = 32;  // chunks alive at once downstream

void put_frame(std::vector<std::uint8_t>& out, std::uint8_t type, const std::uint8_t* payload,
               std::size_t size) {
    const auto length = static_cast<std::uint32_t>(size);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(length >> shift));
    out.push_back(type);
    out.insert(out.end(), payload, payload + size);
}

// 20 ms frames on both channels and, with `with_json`, a status message every second.
std::vector<std::uint8_t> make_stream(bool with_json) {
    std::vector<std::uint8_t> pcm(kFrameBytes);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::uint8_t>(i * 37);
    const std::string json = R"({"type":"status","audio":true})";
    std::vector<std::uint8_t> out;
    for (int tick = 0; tick < kSeconds * 50; ++tick) {
        put_frame(out, 0, pcm.data(), pcm.size());
        put_frame(out, 1, pcm.data(), pcm.size());
        if (with_json && tick % 50 == 0) {
            put_frame(out, 2, reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
        }
    }
    return out;
}

// The supervisor's work per stdout piece: append, decode, count each audio frame and hand its
// payload on; a JSON message is read as the supervisor reads it.
void BM_DecodeAndCount(benchmark::State& state) {
    const bool with_json = state.range(1) != 0;
    const auto stream = make_stream(with_json);
    const auto piece = static_cast<std::size_t>(state.range(0));
    // The audio router takes chunks as they come and its sessions drop them soon after: a ring
    // of the last few chunks stands in for it.
    std::vector<sidecar::AudioChunk> forwarded(kRouterLag);
    std::size_t next_slot = 0;
    std::uint64_t pcm_frames = 0;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        sidecar::FrameBuffer buffer;
        sidecar::PcmThroughput throughput(sidecar::PcmThroughput::Clock::now());
        const auto before = bench::t_allocations;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            const std::size_t n = std::min(piece, stream.size() - at);
            const auto arrived =
                sidecar::PcmThroughput::Clock::now();  // once per piece, as the supervisor
            const std::span<const std::uint8_t> bytes(stream.data() + at, n);
            sidecar::decode_frames(buffer, bytes, [&](sidecar::SidecarFrame frame) {
                if (auto* p = std::get_if<sidecar::AudioChunk>(&frame)) {
                    sidecar::record_pcm_frame(throughput, p->channel, p->pcm, arrived);
                    forwarded[next_slot] = std::move(*p);
                    next_slot = (next_slot + 1) % kRouterLag;
                    ++pcm_frames;
                } else {
                    auto message =
                        sidecar::read_json_message(std::get<sidecar::JsonFrame>(frame).payload);
                    benchmark::DoNotOptimize(message);
                }
            });
        }
        allocations += bench::t_allocations - before;
        benchmark::DoNotOptimize(forwarded.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["allocs_per_pcm_frame"] =
        static_cast<double>(allocations) / static_cast<double>(pcm_frames);
}

// The floor: copying the same bytes in the same pieces.
void BM_Memcpy(benchmark::State& state) {
    const auto stream = make_stream(true);
    const auto piece = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> target(stream.size());
    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            const std::size_t n = std::min(piece, stream.size() - at);
            std::memcpy(target.data() + at, stream.data() + at, n);
        }
        benchmark::ClobberMemory();
        benchmark::DoNotOptimize(target.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

// 1290 bytes: what two 20 ms frames make per tick; 65536: a full pipe read.
BENCHMARK(BM_DecodeAndCount)->Args({1290, 1})->Args({65536, 1})->Args({65536, 0});
BENCHMARK(BM_Memcpy)->Arg(1290)->Arg(65536);

}  // namespace
