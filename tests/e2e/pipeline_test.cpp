// The live pipeline end to end, in real time: the sidecar stand-in run by the real spawner plays
// a clip per channel, both speech-to-text sessions stream to the stand-in on loopback, and the
// headless shell receives what the overlay would show. The other side asks a question, the
// microphone picks up an echo of it, then the user answers; in a second meeting the echo comes out
// of speech-to-text ahead of the question, and an answer to the question follows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "app_config.hpp"
#include "commands.hpp"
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

// The echo of a question ahead of the question itself, as with real speech-to-text when the
// microphone's connection answers faster than the remote side's by more than the room's echo
// delay. The microphone's line is heard at the end of its scripted span, where a 40 ms burst on
// its channel starts it, and plays for the span's length: 1.96-3.96, its first word at once and
// "What is" at 2.38. The question is scripted after the burst and heard from 2.60, so it plays
// 2.60-3.40: "What" at 2.62, "What is" at 2.78, its final 560 ms before the echo's final. Each
// channel is silent inside the other line's span, so neither session hears the other's line.
constexpr double kAheadClipSeconds = 5.6;
constexpr Span kAheadEchoLine{0.00, 2.00};
constexpr Span kAheadEchoVoiced{1.96, 2.00};
constexpr Span kAheadQuestionLine{2.00, 2.80};
constexpr Span kAheadQuestionVoiced{2.60, 2.80};
const std::string kAheadText = "What is the first risk?";
// What the user says afterwards, on the microphone only.
constexpr Span kClosing{4.40, 4.90};
const std::string kClosingText = "That is all from me.";

// A language change in the middle of a meeting: both sessions reconnect between the user's
// answer and the other side's next line. The speech-to-text stand-in recognises where in the
// meeting each connection's audio lies, as the real service transcribes what it hears.
constexpr double kChangeClipSeconds = 5.8;
constexpr Span kAlpha{0.20, 1.00};
const std::string kAlphaText = "Alpha is the first topic today.";
constexpr Span kBravo{1.30, 2.00};
const std::string kBravoText = "Bravo is my answer to that.";
constexpr Span kCharlie{3.40, 4.20};
const std::string kCharlieText = "Charlie comes after the change.";
constexpr Span kDelta{4.60, 5.30};
const std::string kDeltaText = "Delta is my last word here.";

// What one meeting plays: the length of both clips, the voiced spans of each channel and the
// speech-to-text script; a recognised meeting gives the stand-in its recordings.
struct Meeting {
    double seconds;
    std::vector<Span> them_voiced;
    std::vector<Span> me_voiced;
    std::string script;
    bool recognised = false;
};

// One voiced sample at `i`: a tone, or noise, whose every stretch is unlike any other, so that
// the stand-in can tell where a stretch of the recording lies.
std::int16_t voiced_sample(std::size_t i, double t, bool noise) {
    if (!noise) return static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * t));
    std::uint32_t x = static_cast<std::uint32_t>(i) * 2654435761u + 0x9e3779b9u;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    return static_cast<std::int16_t>(static_cast<int>(x % 16001) - 8000);
}

// 16 kHz mono PCM of `seconds`: voice within each span, silence elsewhere.
std::string clip(double seconds, const std::vector<Span>& voiced, bool noise = false) {
    constexpr int kRate = 16000;
    const auto samples = static_cast<std::size_t>(seconds * kRate);
    std::string pcm;
    pcm.reserve(samples * 2);
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / kRate;
        std::int16_t value = 0;
        for (const auto& span : voiced) {
            if (t >= span.from && t < span.to) value = voiced_sample(i, t, noise);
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

bool own_final_shown(const Events& events, const std::string& text = kOwnText) {
    for (const auto& s : segments_shown(events)) {
        if (s.speaker == "me" && s.is_final && s.text == text) return true;
    }
    return false;
}

// The microphone's lines the overlay keeps: the last text shown for each id, in order of first
// appearance; a line whose last segment has empty text was withdrawn.
std::vector<std::string> me_lines_left(const Events& events) {
    std::vector<std::string> ids;
    std::map<std::string, std::string> last;
    for (const auto& s : segments_shown(events)) {
        if (s.speaker != "me") continue;
        if (!last.contains(s.id)) ids.push_back(s.id);
        last[s.id] = s.text;
    }
    std::vector<std::string> left;
    for (const auto& id : ids) {
        if (!last[id].empty()) left.push_back(last[id]);
    }
    return left;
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
    // The other side asks, the microphone picks up an echo of it, then the user answers.
    virtual Meeting meeting() const {
        return {kClipSeconds,
                {kQuestion},
                {kEchoVoiced, kOwn},
                script_line(kQuestion, kQuestionText) + script_line(kEchoLine, kEchoText) +
                    script_line(kOwn, kOwnText)};
    }

    void SetUp() override {
        const auto played = meeting();
        const auto them_pcm = clip(played.seconds, played.them_voiced, played.recognised);
        const auto me_pcm = clip(played.seconds, played.me_voiced, played.recognised);
        write_wav(dir.path() / "them.wav", them_pcm);
        write_wav(dir.path() / "me.wav", me_pcm);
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
        auto script = sttstandin::parse_script(played.script);
        ASSERT_TRUE(std::holds_alternative<std::vector<sttstandin::ScriptLine>>(script));
        stt_options.script = std::get<std::vector<sttstandin::ScriptLine>>(std::move(script));
        if (played.recognised) stt_options.recordings = {them_pcm, me_pcm};
        stt = sttstandin::Server::start(std::move(stt_options));

        shell = shell::headless::HeadlessApp::create(app::application_config(), runtime.handle(),
                                                     shell::spawner_in(VANTREL_BUILD_DIR));
        shell->create_configured_windows();
        auto http = net::HttpClient::build({std::chrono::milliseconds(kLimit)});
        ASSERT_TRUE(http.has_value());
        auto config = config::config_defaults();
        config.service_url = service->base_url();  // answers go to the relay stand-in
        shared =
            state::make_app_state({std::move(config), {}, std::move(*http), service->base_url()});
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

    // The transcript part ("user") of the first answer the relay stand-in was asked for, once one
    // was; nothing when none comes in time.
    std::optional<std::string> first_relayed_prompt() const {
        std::optional<std::string> user;
        eventually([&] {
            for (const auto& request : service->requests()) {
                if (request.target.find("/llm/answer") != std::string::npos) {
                    user = nlohmann::json::parse(request.body).at("user").get<std::string>();
                    return true;
                }
            }
            return false;
        });
        return user;
    }

    // Starts the pipeline of a running meeting and, once both sessions are connected (so both
    // count their audio from its start), the audio.
    void start_meeting() {
        ASSERT_NO_FATAL_FAILURE(seed_meeting());
        pipeline::PipelineOptions options;
        options.session.endpoint = stt->url();
        pipeline::start_pipeline(shell->handle(), *shared, options);
        const auto connected = shell->wait_for_events(
            [](const Events& e) { return status_shown(e, false, true); }, kLimit);
        ASSERT_TRUE(status_shown(connected, false, true));
        ASSERT_TRUE(eventually([&] { return shared->sidecar->lock()->child != nullptr; }));
        ASSERT_TRUE(sidecar::send_start_audio(shared->sidecar).has_value());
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
    ASSERT_NO_FATAL_FAILURE(start_meeting());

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

class EchoAheadOfRemote : public PipelineEndToEnd {
  protected:
    Meeting meeting() const override {
        return {kAheadClipSeconds,
                {kAheadQuestionVoiced},
                {kAheadEchoVoiced, kClosing},
                script_line(kAheadEchoLine, kAheadText) +
                    script_line(kAheadQuestionLine, kAheadText) +
                    script_line(kClosing, kClosingText)};
    }
};

// The echo's interim results are shown while the remote side has not said those words yet; its
// final, dropped as echo, withdraws them: no line the user did not say stays on the overlay, and
// the answer to the question, fired once the other side has paused, carries no such line.
TEST_F(EchoAheadOfRemote, LeavesNoLineOnScreenAndNoneInThePrompt) {
    ASSERT_NO_FATAL_FAILURE(start_meeting());
    const auto events = shell->wait_for_events(
        [](const Events& e) { return own_final_shown(e, kClosingText); }, kLimit);
    ASSERT_TRUE(own_final_shown(events, kClosingText));

    const auto echo_id = id_of("me", kAheadEchoVoiced);
    bool echo_shown = false;
    bool question_final = false;
    for (const auto& s : segments_shown(events)) {
        if (s.speaker == "me" && s.id == echo_id && !s.text.empty()) {
            EXPECT_FALSE(question_final) << "an echo result after the question's final: " << s.text;
            echo_shown = true;
        }
        if (s.speaker == "them" && s.is_final) {
            EXPECT_EQ(s.text, kAheadText);
            question_final = true;
        }
    }
    ASSERT_TRUE(echo_shown) << "the echo was not ahead of the question";
    ASSERT_TRUE(question_final);
    EXPECT_EQ(me_lines_left(events), std::vector<std::string>{kClosingText});

    // The question trigger fires 2 s after the question's final.
    const auto prompt = first_relayed_prompt();
    ASSERT_TRUE(prompt) << "no answer reached the relay";
    const std::string& user = *prompt;
    EXPECT_NE(user.find("[them] " + kAheadText + "\n"), std::string::npos) << user;
    EXPECT_NE(user.find("[me] " + kClosingText + "\n"), std::string::npos) << user;
    std::size_t me_tags = 0;
    for (auto at = user.find("[me]"); at != std::string::npos; at = user.find("[me]", at + 1)) {
        ++me_tags;
    }
    EXPECT_EQ(me_tags, 1u) << user;
}

class LanguageChange : public PipelineEndToEnd {
  protected:
    Meeting meeting() const override {
        return {kChangeClipSeconds,
                {kAlpha, kCharlie},
                {kBravo, kDelta},
                script_line(kAlpha, kAlphaText) + script_line(kBravo, kBravoText) +
                    script_line(kCharlie, kCharlieText) + script_line(kDelta, kDeltaText),
                true};
    }

    // Runs one command as a window would, through the real dispatcher; yields its answer.
    shell::InvokeOutcome run_command(std::string command,
                                     nlohmann::json args = nlohmann::json::object()) {
        shell->set_command_handler([state = *shared](shell::InvokeRequest request) {
            return commands::dispatch_command(state, std::move(request));
        });
        const auto before = shell->answers().size();
        const auto id = shell->invoke("settings", std::move(command), std::move(args));
        for (const auto& answer : shell->wait_for_answers(before + 1, kLimit)) {
            if (answer.request == id) return answer.outcome;
        }
        return util::unexpected(std::string("no answer"));
    }
};

bool final_shown(const Events& events, const std::string& text) {
    for (const auto& s : segments_shown(events)) {
        if (s.is_final && s.text == text) return true;
    }
    return false;
}

// The spoken language changes after the user's answer: the earlier lines stay where they were,
// the later ones are added below them, and the next answer's prompt holds every line once, in
// the order spoken.
TEST_F(LanguageChange, KeepsEveryLineInTheOrderSpoken) {
    testing_support::ScopedEnv config_home("XDG_CONFIG_HOME", dir.path().c_str());
    ASSERT_NO_FATAL_FAILURE(start_meeting());
    ASSERT_TRUE(final_shown(
        shell->wait_for_events([](const Events& e) { return final_shown(e, kBravoText); }, kLimit),
        kBravoText));

    const auto stored = run_command("get_config");
    ASSERT_TRUE(stored.has_value()) << stored.error();
    auto config = nlohmann::json::parse(*stored);
    config["language"] = "de";
    const auto changed = run_command("set_config", {{"config", config}});
    ASSERT_TRUE(changed.has_value()) << changed.error();

    const auto events =
        shell->wait_for_events([](const Events& e) { return final_shown(e, kDeltaText); }, kLimit);
    ASSERT_TRUE(final_shown(events, kDeltaText));
    const auto connections = stt->connections();
    ASSERT_EQ(connections.size(), 4u) << "two sessions, each connected twice";
    EXPECT_TRUE(connections[2].target.ends_with("&language=de"));
    EXPECT_TRUE(connections[3].target.ends_with("&language=de"));

    // Each line shown is one utterance: its final text is the last the overlay got for its id,
    // and the ids of the lines come in the order spoken.
    std::vector<std::string> ids;
    std::map<std::string, std::string> last;
    for (const auto& s : segments_shown(events)) {
        if (!last.contains(s.id)) ids.push_back(s.id);
        last[s.id] = s.text;
    }
    std::vector<std::string> lines;
    for (const auto& id : ids) lines.push_back(last[id]);
    EXPECT_EQ(lines, (std::vector<std::string>{kAlphaText, kBravoText, kCharlieText, kDeltaText}));
    EXPECT_EQ(ids.front(), id_of("them", kAlpha));  // the first connection's ids as they were

    ASSERT_TRUE(run_command("trigger_manual").has_value());
    const auto prompt = first_relayed_prompt();
    ASSERT_TRUE(prompt) << "no answer reached the relay";
    const std::string& user = *prompt;
    const std::string spoken = "[them] " + kAlphaText + "\n[me] " + kBravoText + "\n[them] " +
                               kCharlieText + "\n[me] " + kDeltaText + "\n";
    EXPECT_NE(user.find(spoken), std::string::npos) << user;
    for (const auto& text : {kAlphaText, kBravoText, kCharlieText, kDeltaText}) {
        EXPECT_EQ(user.find(text), user.rfind(text)) << "twice: " << text << "\n" << user;
    }
}

}  // namespace
