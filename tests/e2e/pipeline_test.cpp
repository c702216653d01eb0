// The live pipeline end to end, in real time: the sidecar stand-in run by the real spawner plays
// a clip per channel, both speech-to-text sessions stream to the stand-in on loopback, and the
// headless shell receives what the overlay would show. The other side asks a question, the
// microphone picks up an echo of it, then the user answers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "app_config.hpp"
#include "config.hpp"
#include "devservice.hpp"
#include "net/http.hpp"
#include "pipeline_wiring.hpp"
#include "service/client.hpp"
#include "service/meeting.hpp"
#include "service/records.hpp"
#include "shell/headless/headless.hpp"
#include "shell/process.hpp"
#include "sidecar/requests.hpp"
#include "state.hpp"
#include "stt_standin.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using Events = std::vector<shell::headless::EmittedEvent>;

constexpr auto kLimit = 30s;
constexpr std::string_view kSttToken = "e2e-stt-token";
const devservice::Options::Account kAda{"Ada", "ada@example.test", "correct horse"};

// Seconds of audio, as the speech-to-text stand-in counts them per connection. Both sessions
// receive their channel from the same start, so these instants line up across connections.
struct Span {
    double from;
    double to;
};
constexpr double kClipSeconds = 3.4;
// The other side's question: interim results while it is spoken, its final at the end.
constexpr Span kQuestion{0.20, 1.20};
const std::string kQuestionText = "Could you walk me through the release plan for Friday?";
// The microphone's echo of it. Its channel stays silent until 1.90, and the stand-in times a
// line from its first voiced sample, so the line runs 1.90-1.95: its first result, at the end of
// the first 20 ms frame, already holds 3 of its 6 words (every echo result has at least 2 words,
// all inside the question) and comes 700 ms after the question's final.
constexpr Span kEchoLine{1.88, 1.93};
constexpr Span kEchoVoiced{1.90, 2.20};
const std::string kEchoText = "walk me through the release plan";
// The user's own answer, 650 ms after the echo's final.
constexpr Span kOwn{2.60, 3.10};
const std::string kOwnText = "Sure, I will send the notes tonight.";

std::string script_line(Span span, const std::string& text) {
    return std::to_string(span.from) + " " + std::to_string(span.to) + " " + text + "\n";
}

// 16 kHz mono PCM of `kClipSeconds`: a tone within each span, silence elsewhere.
std::string clip(const std::vector<Span>& voiced) {
    constexpr int kRate = 16000;
    const auto samples = static_cast<std::size_t>(kClipSeconds * kRate);
    std::string pcm;
    pcm.reserve(samples * 2);
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / kRate;
        std::int16_t value = 0;
        for (const auto& span : voiced) {
            if (t >= span.from && t < span.to) {
                value = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * t));
            }
        }
        pcm.push_back(static_cast<char>(static_cast<std::uint16_t>(value) & 0xff));
        pcm.push_back(static_cast<char>(static_cast<std::uint16_t>(value) >> 8));
    }
    return pcm;
}

void put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

void write_wav(const std::filesystem::path& path, const std::string& pcm) {
    std::string out = "RIFF";
    put_le(out, static_cast<std::uint32_t>(36 + pcm.size()), 4);
    out += "WAVEfmt ";
    put_le(out, 16, 4);
    put_le(out, 1, 2);  // PCM
    put_le(out, 1, 2);  // mono
    put_le(out, 16000, 4);
    put_le(out, 32000, 4);
    put_le(out, 2, 2);  // block align
    put_le(out, 16, 2);
    out += "data";
    put_le(out, static_cast<std::uint32_t>(pcm.size()), 4);
    out += pcm;
    std::ofstream(path, std::ios::binary) << out;
}

struct Shown {
    std::string id;
    std::string speaker;
    std::string text;
    bool is_final;
};

std::vector<Shown> segments_shown(const Events& events) {
    std::vector<Shown> out;
    for (const auto& event : events) {
        if (event.event != "transcript:segment") continue;
        const auto payload = nlohmann::json::parse(event.payload);
        out.push_back(
            {payload.at("id"), payload.at("speaker"), payload.at("text"), payload.at("isFinal")});
    }
    return out;
}

bool own_final_shown(const Events& events) {
    for (const auto& s : segments_shown(events)) {
        if (s.speaker == "me" && s.is_final && s.text == kOwnText) return true;
    }
    return false;
}

bool status_shown(const Events& events, bool audio, bool stt) {
    for (const auto& event : events) {
        if (event.event != "status:update") continue;
        const auto payload = nlohmann::json::parse(event.payload);
        if (payload.at("audio") == audio && payload.at("stt") == stt) return true;
    }
    return false;
}

// Waits until `done()` holds, looking again every millisecond; false when `limit` passes first.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string id_of(std::string_view speaker, Span span) {
    char start[32];
    std::snprintf(start, sizeof start, "%.2f", span.from);
    return std::string(speaker) + "-" + start;
}

class PipelineEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        write_wav(dir.path() / "them.wav", clip({kQuestion}));
        write_wav(dir.path() / "me.wav", clip({kEchoVoiced, kOwn}));
        std::ofstream(dir.path() / "scenario.json") << nlohmann::json{
            {"them_wav", (dir.path() / "them.wav").string()},
            {"me_wav", (dir.path() / "me.wav").string()},
            {"loop", false}}.dump();
        scenario.emplace("VANTREL_SIDECAR_SCENARIO", (dir.path() / "scenario.json").c_str());
        for (const char* name :
             {"VANTREL_SIDECAR_THEM_WAV", "VANTREL_SIDECAR_ME_WAV", "VANTREL_SIDECAR_LOOP",
              "VANTREL_SIDECAR_PACE", "VANTREL_SIDECAR_ON_START"}) {
            unset.emplace_back(std::make_unique<testing_support::ScopedEnv>(name, nullptr));
        }

        devservice::Options service_options;
        service_options.accounts = {kAda};
        service_options.stt_access_token = std::string(kSttToken);
        service = devservice::Server::start(std::move(service_options));

        sttstandin::Options stt_options;
        stt_options.token = std::string(kSttToken);
        stt_options.speech_gate = true;  // each session voices only where its channel speaks
        auto script = sttstandin::parse_script(script_line(kQuestion, kQuestionText) +
                                               script_line(kEchoLine, kEchoText) +
                                               script_line(kOwn, kOwnText));
        ASSERT_TRUE(std::holds_alternative<std::vector<sttstandin::ScriptLine>>(script));
        stt_options.script = std::get<std::vector<sttstandin::ScriptLine>>(std::move(script));
        stt = sttstandin::Server::start(std::move(stt_options));

        shell = shell::headless::HeadlessApp::create(app::application_config(), runtime.handle(),
                                                     shell::spawner_in(VANTREL_BUILD_DIR));
        shell->create_configured_windows();
        auto http = net::HttpClient::build({std::chrono::milliseconds(kLimit)});
        ASSERT_TRUE(http.has_value());
        shared = state::make_app_state(
            {config::config_defaults(), {}, std::move(*http), service->base_url()});
    }

    void TearDown() override {
        // The stand-in ends when its standard input closes; then the tasks stop with the runtime.
        if (shared) shared->sidecar->with([](sidecar::SidecarLink& link) { link.child.reset(); });
        runtime.shutdown();
    }

    // Signs in on the service stand-in and installs a session it created as the running
    // meeting, with the grant of its start reply.
    void seed_meeting() {
        auto& app_state = *shared;
        auto signed_in = testing_support::run_task(
            runtime,
            service::post_auth(
                app_state.service, "auth/login",
                {{"device_name", "e2e"}, {"email", kAda.email}, {"password", kAda.password}}));
        ASSERT_TRUE(signed_in.has_value());
        app_state.service.token->set(signed_in->token);
        auto started = testing_support::run_task(
            runtime, service::post_json<service::StartedSession>(app_state.service, "sessions",
                                                                 json::Json{{"client_version", "t"},
                                                                            {"device_name", "e2e"},
                                                                            {"language", "en"},
                                                                            {"mode", "meeting"}}));
        ASSERT_TRUE(started.has_value());
        ASSERT_TRUE(service::install_meeting(app_state.meeting, started->session.id, started->stt));
    }

    testing_support::TempDir dir;
    std::optional<testing_support::ScopedEnv> scenario;
    std::vector<std::unique_ptr<testing_support::ScopedEnv>> unset;
    std::unique_ptr<devservice::Server> service;
    std::unique_ptr<sttstandin::Server> stt;
    rt::Runtime runtime;
    std::shared_ptr<shell::headless::HeadlessApp> shell;
    std::optional<state::AppState> shared;
};

TEST_F(PipelineEndToEnd, QuestionShownEchoDroppedOwnAnswerShown) {
    testing_support::LogCapture logs("nevlo_rivivud_lib::pipeline=trace");
    seed_meeting();
    pipeline::PipelineOptions options;
    options.session.endpoint = stt->url();
    pipeline::start_pipeline(shell->handle(), *shared, options);

    // Audio only once both sessions are connected, so both count their audio from its start.
    const auto connected = shell->wait_for_events(
        [](const Events& e) { return status_shown(e, false, true); }, kLimit);
    ASSERT_TRUE(status_shown(connected, false, true));
    ASSERT_TRUE(eventually([&] { return shared->sidecar->lock()->child != nullptr; }));
    ASSERT_TRUE(sidecar::send_start_audio(shared->sidecar).has_value());

    // The user's answer comes after the echo on the same session: once it is shown, every echo
    // result has been through the consumer.
    const auto events = shell->wait_for_events(
        [](const Events& e) { return own_final_shown(e) && status_shown(e, true, true); }, kLimit);
    ASSERT_TRUE(own_final_shown(events));
    EXPECT_TRUE(status_shown(events, true, true));

    const auto question_id = id_of("them", kQuestion);
    const auto own_id = id_of("me", kOwn);
    // Interim results of the question, its final, then the user's answer ending with its final;
    // nothing else, so nothing of the echo.
    std::vector<std::string> order;
    for (const auto& s : segments_shown(events)) {
        const bool question = s.speaker == "them" && s.id == question_id;
        const bool own = s.speaker == "me" && s.id == own_id;
        ASSERT_TRUE(question || own) << s.speaker << " " << s.id << ": " << s.text;
        const std::string kind =
            std::string(question ? "question" : "own") + (s.is_final ? " final" : " interim");
        if (order.empty() || order.back() != kind) order.push_back(kind);
        if (s.is_final) {
            EXPECT_EQ(s.text, question ? kQuestionText : kOwnText);
        }
    }
    const std::vector<std::string> with_own_interims{"question interim", "question final",
                                                     "own interim", "own final"};
    const std::vector<std::string> without{"question interim", "question final", "own final"};
    EXPECT_TRUE(order == with_own_interims || order == without) << testing::PrintToString(order);

    // The echo did arrive, and each of its results was dropped, its final included.
    const auto dropped = logs.with_message("stt: dropped mic echo of remote speech");
    ASSERT_FALSE(dropped.empty());
    for (const auto& line : dropped) {
        EXPECT_EQ(kEchoText.rfind(line.field("text"), 0), 0u) << line.field("text");
    }
    EXPECT_EQ(dropped.back().field("text"), kEchoText);
}

}  // namespace
