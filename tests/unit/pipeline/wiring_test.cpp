// The pipeline's wiring: the audio router, the status forwarders, the status reporter and the
// whole start on a headless shell.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../shell/fixture.hpp"
#include "../test_support.hpp"
#include "pipeline_wiring.hpp"

namespace {

using namespace std::chrono_literals;
using pipeline::SttStatus;
using stt::Speaker;

// Waits until `done()` holds, looking again every millisecond; false when the limit passes.
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // done() is checked before the deadline each round, so a condition that already holds when
        // the limit passes still counts as met.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Every call on the two fake sessions, in order: "them:<first byte>", "me:close", ...
class CallLog {
  public:
    // Calls arrive on the router's thread while the test thread reads them, hence the mutex.
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Returns a copy, so the caller reads it without holding the lock.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Records each call as "<name>:<first byte>", with -1 for an empty buffer and a trailing "!" when
// the buffer is not the one the test sent.
class RecordingSttSink final : public stt::SttSink {
  public:
    RecordingSttSink(std::string name, std::shared_ptr<CallLog> log)
        : name_(std::move(name)), log_(std::move(log)) {}
    void send_audio(std::vector<std::uint8_t> pcm) override {
        // The chunk's own buffer arrives: the router moves it.
        const bool moved = !pcm.empty() && pcm.data() == expected_data.load();
        log_->add(name_ + ":" + std::to_string(pcm.empty() ? -1 : pcm[0]) + (moved ? "" : "!"));
    }
    void close() override { log_->add(name_ + ":close"); }
    void reconnect() override { log_->add(name_ + ":reconnect"); }
    void finalize(std::optional<stt::FinalizeMark>) override { log_->add(name_ + ":finalize"); }

    // Shared by both sinks, written by the test thread before each send and read on the router's
    // thread, hence atomic.
    static inline std::atomic<const std::uint8_t*> expected_data{nullptr};

  private:
    std::string name_;
    std::shared_ptr<CallLog> log_;
};

// The lowest bit picks the sink: even channels go to "them", odd ones to "me", so 255 goes to "me"
// and 254 to "them". When the queue ends, "them" is closed before "me", even when no audio came.
TEST(RouteAudio, LowestBitSelectsTheSessionAndTheEndClosesThemThenMe) {
    struct Case {
        const char* label;
        std::vector<std::uint8_t> channels;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"no audio", {}, {"them:close", "me:close"}},
        {"channels 0 to 3",
         {0, 1, 2, 3},
         {"them:0", "me:1", "them:2", "me:3", "them:close", "me:close"}},
        {"only the lowest bit counts",
         {255, 254},
         {"me:255", "them:254", "them:close", "me:close"}},
    };
    testing_support::HeadlessFixture fixture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto log = std::make_shared<CallLog>();
        auto sinks = std::make_shared<stt::SttSinks>(
            stt::SttSinks{std::make_unique<RecordingSttSink>("them", log),
                          std::make_unique<RecordingSttSink>("me", log)});
        // The weak pointer outlives the move into the router and expires only when the router
        // drops the last reference to the sinks.
        const std::weak_ptr<stt::SttSinks> watched = sinks;
        auto [sender, receiver] = rt::unbounded_channel<sidecar::AudioChunk>();
        auto routing = pipeline::route_audio_task(std::move(sinks), std::move(receiver));
        // The router runs on its own thread until its channel closes; the lambda captures the
        // routing task and the fixture by reference.
        std::thread router([&] { testing_support::run_task(fixture.runtime, std::move(routing)); });
        for (const auto channel : c.channels) {
            // The number of calls the log should hold once this chunk has been routed.
            const auto sent = log->calls().size() + 1;
            // The first byte of the chunk is its channel, so the logged byte shows which chunk
            // reached which sink.
            sidecar::AudioChunk chunk{channel, {channel, 7, 7}};
            RecordingSttSink::expected_data = chunk.pcm.data();
            sender.send(std::move(chunk));
            // One chunk in flight at a time, so the buffer's address is the one to expect.
            EXPECT_TRUE(wait_until([&] { return log->calls().size() == sent; }));
        }
        { auto gone = std::move(sender); }
        router.join();
        EXPECT_EQ(log->calls(), c.calls);
        EXPECT_TRUE(watched.expired());  // the router released the sessions
    }
}

// Every flag is forwarded as a status tagged with the forwarder's speaker, repeats included. The
// forwarder ends when its flag queue ends or when a send to the status queue fails.
TEST(ForwardSttStatus, ForwardsEveryFlagAndEndsWithEitherQueue) {
    struct Case {
        const char* label;
        Speaker speaker;
        std::vector<bool> flags;
        bool reporter_gone;  // the status receiver dropped before the flags are sent
        std::vector<std::pair<Speaker, bool>> forwarded;
    };
    const Case cases[] = {
        {"repeats too, then the session's end",
         Speaker::Me,
         {true, true, false},
         false,
         {{Speaker::Me, true}, {Speaker::Me, true}, {Speaker::Me, false}}},
        {"tagged with its speaker", Speaker::Them, {false}, false, {{Speaker::Them, false}}},
        {"the reporter gone: ends at the first flag", Speaker::Them, {true}, true, {}},
    };
    testing_support::HeadlessFixture fixture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto [flags, flag_receiver] = rt::unbounded_channel<bool>();
        auto [status, status_receiver] = rt::unbounded_channel<SttStatus>();
        std::optional<rt::Receiver<SttStatus>> reporter(std::move(status_receiver));
        // Dropping the receiver first makes the forwarder's first send fail.
        if (c.reporter_gone) reporter.reset();
        for (const bool flag : c.flags) flags.send(flag);
        // With the reporter gone the forwarder ends while its session still holds the sender.
        std::optional<rt::Sender<bool>> session(std::move(flags));
        // In the ordinary cases the sender goes, so the flag queue ends after the queued flags. In
        // the reporter-gone case it is kept, so only the failed send can end the forwarder, and
        // run_task would not return otherwise.
        if (!c.reporter_gone) session.reset();
        testing_support::run_task(
            fixture.runtime,
            pipeline::forward_stt_status(std::move(flag_receiver), std::move(status), c.speaker));
        std::vector<std::pair<Speaker, bool>> forwarded;
        if (reporter) {
            while (auto item = reporter->try_recv())
                forwarded.emplace_back(item->speaker, item->connected);
            // Finished means drained and with no sender left, so the forwarder released its status
            // sender when it ended.
            EXPECT_TRUE(reporter->is_finished());  // the forwarder dropped its sender
        }
        EXPECT_EQ(forwarded, c.forwarded);
    }
}

// The exact text of one status report, so the field order matters: audio, meetingActive,
// nameListening, paused, stt.
std::string report(bool audio, bool meeting, bool name, bool paused, bool stt) {
    const auto text = [](bool v) { return v ? std::string("true") : std::string("false"); };
    return "{\"audio\":" + text(audio) + ",\"meetingActive\":" + text(meeting) +
           ",\"nameListening\":" + text(name) + ",\"paused\":" + text(paused) +
           ",\"stt\":" + text(stt) + "}";
}

// Keeps only the status reports, in the order they were emitted.
std::vector<std::string> status_payloads(const std::vector<shell::headless::EmittedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) {
        if (event.event == "status:update") out.push_back(event.payload);
    }
    return out;
}

std::vector<std::string> status_payloads(const shell::headless::HeadlessApp& shell) {
    return status_payloads(shell.events());
}

// One input of the status reporter, or a change of the state it reads.
struct StatusStep {
    // Audio, Them and Me send on the reporter's queues, and Refresh asks for a report. Meeting,
    // Pause and Name change state that the reporter reads only when it reports. The two Close
    // kinds drop a sender.
    enum Kind { Audio, Them, Me, Refresh, Meeting, Pause, Name, CloseAudio, CloseStt };
    Kind kind;
    bool value = false;
    std::optional<std::string> report = std::nullopt;  // the report this step gives, if any
};

// stt is true only while both sessions are connected: after Them connects the report still shows
// false, after Me it turns true, and Them dropping turns it false again. A flag equal to its last
// value reports nothing, every refresh reports, and the meeting, pause and name changes show up
// only in the next report.
TEST(StatusTask, ReportsAtStartOnChangesAndOnEveryRefresh) {
    const auto quiet = report(false, false, false, false, false);
    struct Case {
        const char* label;
        std::vector<StatusStep> steps;
    };
    const Case cases[] = {
        {"only the first report", {}},
        {"both sessions connect; a repeat is silent",
         {{StatusStep::Them, true, report(false, false, false, false, false)},
          {StatusStep::Me, true, report(false, false, false, false, true)},
          {StatusStep::Me, true},
          {StatusStep::Them, false, report(false, false, false, false, false)}}},
        {"a sidecar ending while quiet gives nothing, one ending while capturing reports",
         {{StatusStep::Audio, false},
          {StatusStep::Audio, true, report(true, false, false, false, false)},
          {StatusStep::Audio, true},
          {StatusStep::Audio, false, quiet}}},
        {"a refresh reports the meeting, the pause and name listening as they are",
         {{StatusStep::Refresh, false, quiet},
          {StatusStep::Meeting, true},
          {StatusStep::Refresh, false, report(false, true, false, false, false)},
          {StatusStep::Pause, true},
          {StatusStep::Name, true},
          {StatusStep::Refresh, false, report(false, true, true, true, false)},
          {StatusStep::Meeting, false},
          {StatusStep::Refresh, false, report(false, false, true, true, false)}}},
        {"the end waits for the last queue",
         {{StatusStep::CloseAudio},
          {StatusStep::CloseStt},
          {StatusStep::Refresh, false, quiet},
          {StatusStep::Refresh, false, quiet}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing_support::HeadlessFixture fixture;
        // With name listening off, the report at start is the all-false quiet one.
        fixture.state.name_listening->store(false);
        auto audio = rt::unbounded_channel<bool>();
        auto stt = rt::unbounded_channel<SttStatus>();
        auto refresh = rt::unbounded_channel<state::Refresh>();
        std::optional<rt::Sender<bool>> audio_tx(std::move(audio.sender));
        std::optional<rt::Sender<SttStatus>> stt_tx(std::move(stt.sender));
        std::optional<rt::Sender<state::Refresh>> refresh_tx(std::move(refresh.sender));
        auto task = pipeline::status_task(fixture.app(), fixture.state, std::move(audio.receiver),
                                          std::move(stt.receiver), std::move(refresh.receiver));
        std::thread reporter([&] { testing_support::run_task(fixture.runtime, std::move(task)); });

        std::vector<std::string> expected{quiet};
        // Waits for at least as many reports as expected so far. Steps that should stay silent are
        // not waited on, and any extra report they wrongly give shows up in the exact comparison
        // at the end.
        const auto wait_reports = [&] {
            return fixture.shell->wait_for_events([&](const auto& events) {
                return status_payloads(events).size() >= expected.size();
            });
        };
        // The report at start must arrive before any step, so that later reports line up with
        // their steps.
        wait_reports();
        const auto& state = fixture.state;
        for (const auto& step : c.steps) {
            switch (step.kind) {
                case StatusStep::Audio:
                    audio_tx->send(step.value);
                    break;
                case StatusStep::Them:
                    stt_tx->send({Speaker::Them, step.value});
                    break;
                case StatusStep::Me:
                    stt_tx->send({Speaker::Me, step.value});
                    break;
                case StatusStep::Refresh:
                    refresh_tx->send({});
                    break;
                case StatusStep::Meeting:
                    // A meeting counts as active while session_id holds a value.
                    state.meeting.session_id->set(step.value ? std::optional<std::string>("s-1")
                                                             : std::nullopt);
                    break;
                case StatusStep::Pause:
                    state.paused->store(step.value);
                    break;
                case StatusStep::Name:
                    state.name_listening->store(step.value);
                    break;
                case StatusStep::CloseAudio:
                    audio_tx.reset();
                    break;
                case StatusStep::CloseStt:
                    stt_tx.reset();
                    break;
            }
            if (step.report) {
                expected.push_back(*step.report);
                wait_reports();
            }
        }
        // Reset twice is harmless: dropping all three senders ends the reporter, since it runs
        // until every queue has ended.
        audio_tx.reset();
        stt_tx.reset();
        refresh_tx.reset();
        reporter.join();  // ends once all three queues have ended
        EXPECT_EQ(status_payloads(*fixture.shell), expected);
    }
}

// Senders on several threads, each flag's sequence from one thread: every change and every
// refresh gives exactly one report, whatever the interleaving.
TEST(StatusTask, LosesNothingFromConcurrentSenders) {
    // Each flag alternates, so each of its sends differs from the one before and must report.
    constexpr int kChanges = 300;  // per flag, each one differs from the one before
    constexpr int kRefreshes = 300;
    testing_support::HeadlessFixture fixture;
    auto audio = rt::unbounded_channel<bool>();
    auto stt = rt::unbounded_channel<SttStatus>();
    auto refresh = rt::unbounded_channel<state::Refresh>();
    auto task = pipeline::status_task(fixture.app(), fixture.state, std::move(audio.receiver),
                                      std::move(stt.receiver), std::move(refresh.receiver));
    std::thread reporter([&] { testing_support::run_task(fixture.runtime, std::move(task)); });
    {
        std::vector<std::jthread> senders;
        // The audio sender is moved into its thread. The status sender is copied once for each
        // speaker, and the original is dropped below, so only the threads keep that queue open.
        senders.emplace_back([tx = std::move(audio.sender)] {
            for (int i = 0; i < kChanges; ++i) tx.send(i % 2 == 0);
        });
        for (const auto speaker : {Speaker::Them, Speaker::Me}) {
            senders.emplace_back([tx = stt.sender, speaker] {
                for (int i = 0; i < kChanges; ++i) tx.send({speaker, i % 2 == 0});
            });
        }
        { auto gone = std::move(stt.sender); }
        senders.emplace_back([tx = std::move(refresh.sender)] {
            for (int i = 0; i < kRefreshes; ++i) tx.send({});
        });
    }  // every sender thread joined and its sender gone
    reporter.join();
    // One report at start, plus 300 changes each for audio, "them" and "me", plus 300 refreshes:
    // 1201 reports in all.
    EXPECT_EQ(status_payloads(*fixture.shell).size(), 1u + 3u * kChanges + kRefreshes);
}

TEST(StartPipeline, WithoutAMeetingInstallsBothHandlesAndReportsRefreshes) {
    testing_support::HeadlessFixture fixture;
    const auto& state = fixture.state;
    // No status sender is installed yet, so this refresh goes nowhere.
    state.status_refresh();  // before the wiring: lost without a message
    state.paused->store(true);
    state.name_listening->store(false);

    pipeline::PipelineOptions options;
    options.session.endpoint = "ws://127.0.0.1:9/v1/listen";  // never reached without a meeting
    // Installs the status sender and the STT sinks in the shared state. With no meeting, no
    // session connects to the endpoint.
    pipeline::start_pipeline(fixture.app(), state, options);
    EXPECT_TRUE(state.status_tx->lock()->has_value());
    EXPECT_TRUE(state.stt_sinks->lock()->has_value());

    const auto count_is = [&](std::size_t n) {
        return [n](const auto& events) { return status_payloads(events).size() >= n; };
    };
    // The first report arrives at start and shows paused as it was set before the wiring.
    fixture.shell->wait_for_events(count_is(1));
    state.paused->store(false);
    state.status_refresh();
    fixture.shell->wait_for_events(count_is(2));
    // The early refresh never arrived: only the first report (paused) and the later one.
    EXPECT_EQ(status_payloads(*fixture.shell),
              (std::vector<std::string>{report(false, false, false, true, false),
                                        report(false, false, false, false, false)}));
}

}  // namespace
