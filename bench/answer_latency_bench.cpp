// Answer latency against the service stand-in on loopback, each emit timestamped by the headless
// shell. (a) A final segment with the user's name into the answer triggers until its first
// "answer:token", beside a bare streamed POST of the same relay request until its first body
// piece. (b) Each relay chunk written until its "answer:token", beside the same chunks read
// bare. Product and baseline samples alternate, so machine load falls on both alike.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_config.hpp"
#include "devservice.hpp"
#include "logging.hpp"
#include "pipeline.hpp"
#include "service/request.hpp"
#include "shell/headless/headless.hpp"
#include "state.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;
using shell::headless::EmittedEvent;

// Every context string built by context_text has exactly this many characters, so each relay
// request carries the same amount of context.
constexpr std::size_t kContextChars = 6000;
// Span covered by two_minutes_of_transcript; divided over kTranscriptSegments it sets the step
// between segments, 120000 / 48 = 2500 ms.
constexpr std::uint64_t kTranscriptSpanMs = 120000;
constexpr std::size_t kTranscriptSegments = 48;  // one every 2.5 s
// Product and baseline samples taken per run of benchmark (a). With 200 sorted samples,
// percentiles reads p50 at index 100 and p99 at index 198, the second largest.
constexpr std::size_t kFirstTokenSamples = 200;
// Benchmark (a) only times the first token, so a short script of 3 token events plus the done
// event is enough.
constexpr std::size_t kFirstTokenChunks = 3;
// Benchmark (b) gets 500 token events written 1 ms apart, over 6 runs: up to 3000 product samples
// and as many baseline ones.
constexpr std::size_t kPacedTokens = 500;
constexpr auto kPacing = 1ms;
constexpr std::size_t kPacedRuns = 6;
constexpr auto kWait = 30s;
// The heard segment opens with the configured user name, which is what the name keys set in Rig
// match against.
constexpr std::string_view kHeard = "Anna, how would you roll the new billing service out?";

// Builds `count` server-sent events, each ended by a blank line, then one done event. That makes
// count + 1 events, which is why (b) expects kPacedTokens + 1 complete events in the bare read.
std::vector<std::string> token_chunks(std::size_t count) {
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < count; ++i)
        chunks.push_back("data: {\"token\":\"word" + std::to_string(i) + " \"}\n\n");
    chunks.push_back("data: {\"done\":true}\n\n");
    return chunks;
}

// Appends the seed and a space until the length reaches kContextChars, then cuts to exactly that.
// For example, a 45-character seed adds 46 per round, so 131 rounds reach 6026 and resize drops
// the last 26.
std::string context_text(std::string_view seed) {
    std::string out;
    while (out.size() < kContextChars) {
        out += seed;
        out += ' ';
    }
    out.resize(kContextChars);
    return out;
}

// service_url points at the local server, so the relay requests of the answer step go over
// loopback to it.
config::Config bench_config(const devservice::Server& server) {
    auto config = config::config_defaults();
    config.service_url = server.base_url();
    config.user_name = "Anna";
    config.role_context = context_text("Staff engineer on the payments platform team.");
    config.cv_context = context_text("Ten years of distributed systems, Kafka and Postgres.");
    return config;
}

// Two minutes of conversation, both speakers, ending now.
transcript::RecentTranscript two_minutes_of_transcript() {
    // Even i speaks as Them and odd i as Me. Timestamps run from now - 119000 ms in 2500 ms steps,
    // so the last segment (i = 47) lies 1500 ms before now.
    transcript::RecentTranscript recent;
    const auto now = transcript::now_ms();
    for (std::size_t i = 0; i < kTranscriptSegments; ++i) {
        transcript::TranscriptSegment segment;
        segment.id = "seg-" + std::to_string(i);
        segment.speaker = i % 2 ? stt::Speaker::Me : stt::Speaker::Them;
        segment.text =
            "We looked at the rollout plan for the billing service and the "
            "migration of the old invoices, part " +
            std::to_string(i);
        segment.is_final = true;
        segment.ts_ms =
            now - kTranscriptSpanMs + 1000 + i * (kTranscriptSpanMs / kTranscriptSegments);
        recent.push_back(std::move(segment));
    }
    return recent;
}

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
};

// Takes the vector by value because it sorts it. Nearest rank without interpolation: the index is
// floor(q * n), clamped to the last element, so with n = 1 both percentiles are that one value.
// Empty input yields zeros.
Percentiles percentiles(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
        const auto rank = static_cast<std::size_t>(q * static_cast<double>(values.size()));
        return values[std::min(rank, values.size() - 1)];
    };
    return {at(0.50), at(0.99)};
}

// The product median is handed to the library as the manual iteration time, in seconds, hence /
// 1e6. With Iterations(1) the reported time is therefore the product p50. The ratios compare
// product against baseline at each percentile.
void report(benchmark::State& state, std::vector<double> product, std::vector<double> baseline) {
    const auto ours = percentiles(std::move(product));
    const auto bare = percentiles(std::move(baseline));
    state.SetIterationTime(ours.p50 / 1e6);
    state.counters["p50_us"] = ours.p50;
    state.counters["p99_us"] = ours.p99;
    state.counters["base_p50_us"] = bare.p50;
    state.counters["base_p99_us"] = bare.p99;
    state.counters["p50_ratio"] = ours.p50 / bare.p50;
    state.counters["p99_ratio"] = ours.p99 / bare.p99;
}

// The application as the pipeline sees it: signed in, a meeting running, the name set, the
// answer relay on the stand-in. Log records are formatted as the installed logger would, then
// dropped (the terminal is not what is measured).
struct Rig {
    // Members are built in declaration order: server, runtime, state, shell, logs, bare. The state
    // reads *server and the shell reads runtime.handle(), so reordering the fields would use them
    // before they exist.
    Rig()
        : server(devservice::Server::start({})),
          state(state::make_app_state({bench_config(*server), {}, nullptr, server->base_url()})),
          shell(shell::headless::HeadlessApp::create(app::application_config(), runtime.handle())),
          logs(*logging::Filter::parse(logging::kDefaultFilter),
               [](logging::Level level, std::string_view target, std::string_view message,
                  std::span<const logging::Field> fields) {
                   // The line is formatted exactly as the installed logger would, so formatting
                   // stays part of the measured cost. Only the output is discarded.
                   auto line = logging::format_line({level, target, message, fields}, false,
                                                    logging::format_now());
                   // Keeps the formatted line from being optimised away.
                   benchmark::DoNotOptimize(line);
               }) {
        shell->create_configured_windows();
        // This token is the same string relay_request_like signs with, so the bare request carries
        // the same authorization as the product's.
        state.service.token->set(std::string("device-token"));
        state.meeting.session_id->set(std::string("session-1"));
        state.name_trigger->set(pipeline::name_keys("Anna", {}));
        // Same time limit as the answer relay. If building the client fails, the default client is
        // used.
        auto built = net::HttpClient::build({llm::kRelayTimeLimit});
        bare = built ? std::move(*built) : net::HttpClient::default_client();
    }
    // The destructor body runs before the members are destroyed, so the runtime stops while shell,
    // state and server still exist.
    ~Rig() { runtime.shutdown(); }

    // The last relay request the stand-in read.
    devservice::Server::RecordedRequest last_relay_request() const {
        // Scans newest first, so after a bare read this returns the bare request rather than the
        // product's. If nothing matches, the empty record has an empty body, and
        // nlohmann::json::parse throws on it in relay_request_like.
        auto requests = server->requests();
        for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
            if (it->target.ends_with("/llm/answer")) return *it;
        }
        return {};
    }

    // The same relay request, addressed and signed as the answer step does it.
    net::HttpRequest relay_request_like(const devservice::Server::RecordedRequest& seen) const {
        // Rebuilding the call from the recorded body makes the baseline send the same JSON the
        // answer step sent.
        service::ServiceCall call{"POST", "llm/answer", nlohmann::json::parse(seen.body),
                                  service::kAcceptEventStream};
        return service::build_service_request(server->base_url(), std::string("device-token"),
                                              std::move(call));
    }

    // Events emitted from index `from` on, once one named `last` is among them.
    std::vector<EmittedEvent> events_until(std::size_t from, std::string_view last) {
        // The predicate looks only from `from` on, so the done event of an earlier run cannot end
        // this wait.
        auto events = shell->wait_for_events(
            [&](const std::vector<EmittedEvent>& all) {
                for (std::size_t i = from; i < all.size(); ++i) {
                    if (all[i].event == last) return true;
                }
                return false;
            },
            kWait);
        // `from` is clamped to the returned size so the slice stays valid even if fewer events
        // came back.
        return {events.begin() + static_cast<std::ptrdiff_t>(std::min(from, events.size())),
                events.end()};
    }

    // A name trigger from the segment's arrival; yields the events of its answer.
    std::vector<EmittedEvent> name_answer(Clock::time_point& started) {
        // The transcript is reset on every call, so each sample starts from the same context.
        state.transcript->set(two_minutes_of_transcript());
        pipeline::TriggerTimings timings;
        // A zero name_cooldown lets samples taken back to back each reach the trigger.
        timings.name_cooldown = Clock::duration::zero();
        const transcript::TranscriptSegment heard{"heard", stt::Speaker::Them, std::string(kHeard),
                                                  true, transcript::now_ms()};
        // The event count is taken before the run, so the slice returned below holds only this
        // run's events.
        const auto from = shell->events().size();
        // The clock starts before run_answer_triggers, so the product time includes the trigger
        // decision and building the request.
        started = Clock::now();
        rt::block_on(runtime.handle(),
                     pipeline::run_answer_triggers(shell->handle(), state, heard, timings));
        return events_until(from, "answer:done");
    }

    // The bare streamed request; yields each body piece's arrival and bytes.
    struct Piece {
        Clock::time_point at;
        std::string bytes;
    };
    // Runs the coroutine to completion on the rig's runtime with the shared client. The request is
    // taken by value, so callers can reuse theirs.
    std::vector<Piece> bare_read(net::HttpRequest request, bool first_only) {
        auto read = [](std::shared_ptr<net::HttpClient> client, net::HttpRequest request,
                       bool first_only) -> rt::Task<std::vector<Piece>> {
            std::vector<Piece> pieces;
            auto sending = client->send_streamed(std::move(request));
            auto reply = co_await std::move(sending);
            // A failed send yields no pieces, which both benchmarks treat as an error.
            if (!reply) co_return pieces;
            for (;;) {
                auto piece = co_await (*reply)->next();
                // The loop ends on a read error (outer empty) or on the end of the body (inner
                // empty).
                if (!piece || !*piece) break;
                pieces.push_back({Clock::now(), std::move(**piece)});
                // In first-only mode, only the first piece's time is kept. The rest of the body is
                // still drained, so the exchange ends before the next sample starts.
                if (first_only && pieces.size() == 1) {
                    auto rest = co_await net::read_all(**reply);  // the answer ends unhurried
                    (void)rest;
                    break;
                }
            }
            co_return pieces;
        };
        return rt::block_on(runtime.handle(), read(bare, std::move(request), first_only));
    }

    std::unique_ptr<devservice::Server> server;
    rt::Runtime runtime;
    state::AppState state;
    std::shared_ptr<shell::headless::HeadlessApp> shell;
    logging::ScopedCapture logs;
    std::shared_ptr<net::HttpClient> bare;
};

// The returned pointer points into `events` and is valid only while that vector lives.
const EmittedEvent* first_named(const std::vector<EmittedEvent>& events, std::string_view name) {
    for (const auto& e : events) {
        if (e.event == name) return &e;
    }
    return nullptr;
}

// (a) Segment in → first token out, against the bare request → first body piece.
void BM_NameTriggerToFirstToken(benchmark::State& state) {
    Rig rig;
    // The script is set before the warm-up run, so every request, warm-up included, gets the same
    // reply.
    rig.server->set_sse_script(token_chunks(kFirstTokenChunks));
    Clock::time_point started;
    // Warms the server and the pipeline, and leaves a recorded relay request to copy for the
    // baseline.
    rig.name_answer(started);  // warms the stand-in and yields the request to replay
    const auto request = rig.relay_request_like(rig.last_relay_request());
    // With Iterations(1), this body runs once and gathers all samples itself.
    for (auto _ : state) {
        std::vector<double> product;
        std::vector<double> baseline;
        for (std::size_t i = 0; i < kFirstTokenSamples; ++i) {
            const auto events = rig.name_answer(started);
            const auto* token = first_named(events, "answer:token");
            if (!token) {
                state.SkipWithError("the answer brought no token");
                return;
            }
            // Product time runs from just before the triggers ran to the shell's timestamp on the
            // first token emit.
            product.push_back(Micros(token->at - started).count());

            // Baseline time runs from just before the bare send to the arrival of its first body
            // piece.
            const auto sent = Clock::now();
            const auto pieces = rig.bare_read(request, true);
            if (pieces.empty()) {
                state.SkipWithError("the bare request brought no body");
                return;
            }
            baseline.push_back(Micros(pieces.front().at - sent).count());
        }
        report(state, std::move(product), std::move(baseline));
    }
}
// UseManualTime makes the library report the time set in report rather than the wall time of the
// loop.
BENCHMARK(BM_NameTriggerToFirstToken)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// (b) Each paced chunk written → its "answer:token", against the same chunks read bare.
void BM_ChunkWrittenToToken(benchmark::State& state) {
    Rig rig;
    rig.server->set_sse_script(token_chunks(kPacedTokens), kPacing);
    Clock::time_point started;
    rig.name_answer(started);
    const auto request = rig.relay_request_like(rig.last_relay_request());
    for (auto _ : state) {
        std::vector<double> product;
        std::vector<double> baseline;
        for (std::size_t run = 0; run < kPacedRuns; ++run) {
            const auto events = rig.name_answer(started);
            // The server's per-chunk write times. The k-th token event is paired with the k-th
            // chunk written, and any surplus events get no sample.
            const auto written = rig.last_relay_request().chunks_written;
            std::size_t k = 0;
            for (const auto& e : events) {
                if (e.event != "answer:token") continue;
                if (k < written.size()) product.push_back(Micros(e.at - written[k]).count());
                ++k;
            }
            // Exactly 500 token events are required. The done chunk is not a token, so it is not
            // counted here.
            if (k != kPacedTokens) {
                state.SkipWithError("the answer lost tokens");
                return;
            }

            const auto pieces = rig.bare_read(request, false);
            // Read after the bare request, so these are the write times of the chunks that request
            // received.
            const auto bare_written = rig.last_relay_request().chunks_written;
            // A piece completes every event whose blank line it ends.
            std::size_t complete = 0;
            // After a blank line is matched, previous is reset to 0, so "\n\n\n\n" counts two
            // event ends, not three.
            char previous = 0;
            for (const auto& piece : pieces) {
                for (const char c : piece.bytes) {
                    if (c == '\n' && previous == '\n') {
                        // Each event's time is the arrival of the piece holding its closing blank
                        // line. The final done event is excluded by the kPacedTokens bound.
                        if (complete < kPacedTokens && complete < bare_written.size()) {
                            baseline.push_back(Micros(piece.at - bare_written[complete]).count());
                        }
                        ++complete;
                    }
                    previous = c == '\n' && previous == '\n' ? 0 : c;
                }
            }
            // 500 token events plus the done event must all have been seen.
            if (complete != kPacedTokens + 1) {
                state.SkipWithError("the bare read lost chunks");
                return;
            }
        }
        report(state, std::move(product), std::move(baseline));
    }
}
BENCHMARK(BM_ChunkWrittenToToken)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
