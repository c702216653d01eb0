// Audio through a connected speech-to-text session (send_audio, the command queue, the
// streaming loop, one binary frame each) against the same chunks sent straight with the
// WebSocket client's send_binary, both to a stand-in that discards them. Timed from the first
// chunk until the stand-in has received the last frame. Allocations are counted process-wide,
// the stand-in's own included: the difference between the two is the session's share.
#include <benchmark/benchmark.h>

#include <atomic>

#include "count_allocations.hpp"
#include "net/websocket.hpp"
#include "rt/queue.hpp"
#include "service/meeting.hpp"
#include "stt/deepgram.hpp"
#include "stt_standin.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Each allocation on any thread adds one to the shared count.
void bench::note_allocation() noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
}

namespace {

using namespace std::chrono_literals;

// 10,000 chunks of 640 bytes make 6,400,000 bytes, or 200 s of 20 ms audio, sent as fast as the
// path allows.
constexpr std::size_t kChunks = 10'000;
constexpr std::size_t kChunkBytes = 640;  // 20 ms of 16 kHz 16-bit mono
constexpr auto kWait = 60s;
constexpr std::string_view kQuery =
    "?model=nova-3&interim_results=true&smart_format=true&encoding=linear16&sample_rate=16000"
    "&channels=1&language=en";

// Grants a fixed bearer token at once and does not wait for a meeting, so the session connects
// with no service round trip.
class Granting final : public service::SttCredentialSource {
  public:
    rt::Task<util::Expected<std::string, service::GrantError>> fetch_stt_grant() override {
        co_return std::string("Bearer T");
    }
    rt::Task<void> wait_for_meeting() override { co_return; }
};

std::unique_ptr<sttstandin::Server> discarding_standin() {
    sttstandin::Options options;
    options.idle_close.reset();
    return sttstandin::Server::start(options);
}

// True once the latest connection has recorded at least 6,400,000 audio bytes, and false if kWait
// passes first. Only the last connection counts, so after a reconnect the count starts again from
// that connection.
bool received_all(const sttstandin::Server& server) {
    return server.wait_until(
        [](const std::vector<sttstandin::RecordedConnection>& c) {
            return !c.empty() && c.back().audio_bytes >= kChunks * kChunkBytes;
        },
        kWait);
}

// Reports the manual time and the derived counters. For example, 2.0 s gives chunks_per_s = 10,000
// / 2 = 5,000, and 25,000 allocations give allocs_per_chunk = 2.5.
void report(benchmark::State& state, double seconds, std::uint64_t allocations) {
    state.SetIterationTime(seconds);
    state.counters["chunks_per_s"] = static_cast<double>(kChunks) / seconds;
    state.counters["allocs_per_chunk"] =
        static_cast<double>(allocations) / static_cast<double>(kChunks);
}

void BM_SessionSendAudio(benchmark::State& state) {
    for (auto _ : state) {
        auto server = discarding_standin();
        rt::Runtime runtime(2);
        auto [segments, segments_rx] = rt::unbounded_channel<stt::SttOutput>();
        auto [flags, flags_rx] = rt::unbounded_channel<bool>();
        auto language = std::make_shared<util::SharedGuarded<std::string>>("en");
        // A short quiet period: the first KeepAlive tells that the session takes audio.
        stt::SessionTimings timings;
        timings.keep_alive_period = 10ms;
        timings.keep_alive_after = 10ms;
        std::unique_ptr<stt::SttSink> sink;
        {
            // The guard makes this runtime the current one only for the start call.
            rt::EnterGuard entered(runtime.handle());
            sink = stt::start_stt_session(std::make_shared<Granting>(), language,
                                          stt::Speaker::Them, std::move(segments), std::move(flags),
                                          {server->url(), timings, nullptr});
        }
        const bool streaming = server->wait_until(
            [](const std::vector<sttstandin::RecordedConnection>& c) {
                return !c.empty() && !c.back().frames.empty();
            },
            kWait);
        if (!streaming) {
            state.SkipWithError("the session did not connect");
            return;
        }
        const std::vector<std::uint8_t> chunk(kChunkBytes, 1);
        const auto allocations = g_allocations.load();
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < kChunks; ++i) sink->send_audio(chunk);
        if (!received_all(*server)) {
            state.SkipWithError("the stand-in did not receive every chunk");
            return;
        }
        // The elapsed time is taken only after received_all, so it covers delivery as well as the
        // queueing done by send_audio.
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        report(state, elapsed.count(), g_allocations.load() - allocations);
    }
}
BENCHMARK(BM_SessionSendAudio)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DirectSendBinary(benchmark::State& state) {
    for (auto _ : state) {
        auto server = discarding_standin();
        rt::Runtime runtime(2);
        // These are atomics because the coroutine writes them on the runtime and the thread that
        // called block_on reads them afterwards.
        std::atomic<std::uint64_t> allocations{0};
        std::atomic<double> seconds{0};
        auto send_all = [&]() -> rt::Task<bool> {
            net::WsConnectOptions options{server->url() + std::string(kQuery),
                                          {{"Authorization", "Bearer T"}},
                                          net::kWsHandshakeLimit,
                                          nullptr};
            auto connection = co_await net::ws_connect(std::move(options));
            // A failed connect fails the whole iteration, which then reports an error.
            if (!connection) co_return false;
            const std::vector<std::uint8_t> chunk(kChunkBytes, 1);
            const auto before = g_allocations.load();
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < kChunks; ++i) {
                auto copy = chunk;  // as send_audio takes its chunk by value
                auto sent = co_await connection->sender.send_binary(copy);
                if (!sent) co_return false;
            }
            // The wait happens inside the coroutine, so the measured span matches the session
            // benchmark: from the first send to the last receipt.
            if (!received_all(*server)) co_return false;
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            seconds = elapsed.count();
            allocations = g_allocations.load() - before;
            co_return true;
        };
        // block_on runs send_all on this runtime until it finishes. Any false result skips the
        // iteration.
        if (!rt::block_on(runtime.handle(), send_all())) {
            state.SkipWithError("direct sending failed");
            return;
        }
        report(state, seconds.load(), allocations.load());
    }
}
BENCHMARK(BM_DirectSendBinary)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
