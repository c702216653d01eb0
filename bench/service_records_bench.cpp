// Reading the service's replies: a history page of 50 rows and one account.
#include <benchmark/benchmark.h>

#include "service/client.hpp"

namespace {

// Each row also carries an endedAt key and an extra array besides the snake_case fields, so
// reading is timed with such keys present.
std::string history_page(int rows) {
    std::string body = R"({"sessions":[)";
    for (int i = 0; i < rows; ++i) {
        if (i > 0) body += ',';
        body +=
            R"({"id":"s)" + std::to_string(i) +
            R"(","status":"ended","language":"en","mode":"meeting","billed_seconds":1800,)"
            R"("charged_micros":900000,"started_at":"2026-12-01T10:00:00Z",)"
            R"("endedAt":"2026-12-01T10:30:00Z","summary":"Agreed on the plan.","extra":[1,2]})";
    }
    return body + "]}";
}

void BM_ReadHistoryPage(benchmark::State& state) {
    // Status 200, no headers, and a 50-row body; the same reply is read on every iteration.
    const service::RawReply reply{200, {}, history_page(50)};
    for (auto _ : state) {
        auto read = service::read_reply<service::SessionListResponse>(reply);
        benchmark::DoNotOptimize(read);
    }
    // Reports throughput as iterations times body bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(reply.body->size()));
}
BENCHMARK(BM_ReadHistoryPage);

void BM_ReadAndWriteAccount(benchmark::State& state) {
    const service::RawReply reply{
        200,
        {},
        R"({"account":{"id":7,"name":"Ana","email":"ana@example.com","balance_micros":12500000,)"
        R"("balance_amount":12.5,"currency":"EUR","currency_symbol":"€","remaining_minutes":41,)"
        R"("suspended":false,"daily_seconds_cap":14400,"seconds_used_today":60}})"};
    for (auto _ : state) {
        auto read = service::read_reply<service::MeResponse>(reply);
        // Times a round trip: the parsed account is written back to JSON text.
        auto written = service::account_json(read->account).dump();
        benchmark::DoNotOptimize(written);
    }
}
BENCHMARK(BM_ReadAndWriteAccount);

}  // namespace
