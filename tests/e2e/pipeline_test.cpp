// The live pipeline end to end, in real time: the sidecar stand-in run by the real spawner plays
// a clip per channel, both speech-to-text sessions stream to the stand-in on loopback, and the
// headless shell receives what the overlay would show. The other side asks a question, the
// microphone picks up an echo of it, then the user answers; in a second meeting the echo comes out
// of speech-to-text ahead of the question, and an answer to the question follows.
#include <gtest/gtest.h>

#include <algorithm>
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

    // Shapes the stand-ins of one test: faults, the relay's pace.
    virtual void configure(devservice::Options&, sttstandin::Options&) const {}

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
        sttstandin::Options stt_options;
        configure(service_options, stt_options);
        service = devservice::Server::start(std::move(service_options));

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

    // Sends one command as a window would, through the real dispatcher; yields its request id.
    std::uint64_t send_command(std::string command,
                               nlohmann::json args = nlohmann::json::object()) {
        shell->set_command_handler([state = *shared](shell::InvokeRequest request) {
            return commands::dispatch_command(state, std::move(request));
        });
        return shell->invoke("rivivud", std::move(command), std::move(args));
    }

    // The answer to the command sent as `id`, once it came.
    shell::InvokeOutcome answer_to(std::uint64_t id) {
        std::optional<shell::InvokeOutcome> found;
        eventually([&] {
            for (const auto& answer : shell->answers()) {
                if (answer.request == id) found = answer.outcome;
            }
            return found.has_value();
        });
        if (!found) return util::unexpected(std::string("no answer"));
        return *found;
    }

    // Runs one command as a window would, through the real dispatcher; yields its answer.
    shell::InvokeOutcome run_command(std::string command,
                                     nlohmann::json args = nlohmann::json::object()) {
        return answer_to(send_command(std::move(command), std::move(args)));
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

// Two meetings on one pair of connections, the first cut by ⏹ or ⏸ in the middle of the other
// side's long sentence. The second meeting plays the same recording from its start, and the
// speech-to-text stand-in recognises it as the real service transcribes what it hears.
constexpr double kBoundaryClipSeconds = 5.6;
constexpr Span kOpening{0.20, 1.00};
const std::string kOpeningText = "Alpha opens the meeting today.";
constexpr Span kLong{2.00, 5.00};
const std::string kLongText =
    "Golf is the long sentence that the end of the meeting cuts short right here.";

enum class Path {
    LanguageChange,        // ⏹ mid-sentence, the language changes, ▶
    ConnectionDrops,       // ⏹ mid-sentence, the service drops both connections, ▶
    PlayAtOnce,            // ⏹ and ▶ at once
    PauseThenPlay,         // ⏸ mid-sentence, ▶, then ⏹ and ▶
    Unanswered,            // ⏹ mid-sentence with a service that never answers Finalize
    Silence,               // ⏹ between two lines
    PlayWhileSummarising,  // ▶ while the summary streams
    StopTwice,             // ⏹ twice
    StartThenStop,         // between the meetings, ▶ then ⏹ while the service answers the start
    BillingStop,           // the service stops the meeting mid-sentence
};

struct BoundaryRow {
    const char* name;
    Path path;
};

std::ostream& operator<<(std::ostream& out, const BoundaryRow& row) {
    return out << row.name;
}

bool is_summary(const devservice::Server::RecordedRequest& request) {
    const auto body = nlohmann::json::parse(request.body);
    return body.at("system").get<std::string>().find("summarising a meeting") != std::string::npos;
}

// Where each event lies in the order sent.
std::optional<std::size_t> index_of(const Events& events, std::string_view name,
                                    std::size_t from = 0) {
    for (std::size_t i = from; i < events.size(); ++i) {
        if (events[i].event == name) return i;
    }
    return std::nullopt;
}

// The segments sent from event `from` on.
std::vector<Shown> segments_from(const Events& events, std::size_t from) {
    return segments_shown(Events(events.begin() + static_cast<std::ptrdiff_t>(from), events.end()));
}

std::size_t word_count(const std::string& text) {
    std::size_t words = 0;
    bool in_word = false;
    for (const char c : text) {
        const bool space = c == ' ';
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

class MeetingBoundary : public PipelineEndToEnd, public ::testing::WithParamInterface<BoundaryRow> {
  protected:
    Meeting meeting() const override {
        return {kBoundaryClipSeconds,
                {kOpening, kLong},
                {},
                script_line(kOpening, kOpeningText) + script_line(kLong, kLongText),
                true};
    }

    void configure(devservice::Options& service_options,
                   sttstandin::Options& stt_options) const override {
        switch (GetParam().path) {
            case Path::Unanswered:
                stt_options.faults.push_back(
                    {sttstandin::Fault::Kind::IgnoreFinalize, 0, 0, {}, {}, {}});
                break;
            case Path::PlayWhileSummarising:
                service_options.token_pacing = 100ms;
                break;
            default:
                break;
        }
    }

    // Waits until a segment that `wanted` accepts has been sent from event `from` on.
    bool wait_shown(const std::function<bool(const Shown&)>& wanted, std::size_t from = 0) {
        const auto events = shell->wait_for_events(
            [&](const Events& e) {
                if (e.size() <= from) return false;
                const auto shown = segments_from(e, from);
                return std::any_of(shown.begin(), shown.end(), wanted);
            },
            kLimit);
        if (events.size() <= from) return false;
        const auto shown = segments_from(events, from);
        return std::any_of(shown.begin(), shown.end(), wanted);
    }

    // The prompts ("user") the relay was asked for, summaries or answers, in order.
    std::vector<std::string> relayed(bool summaries) const {
        std::vector<std::string> out;
        for (const auto& request : service->requests()) {
            if (request.target.find("/llm/answer") == std::string::npos) continue;
            if (is_summary(request) != summaries) continue;
            out.push_back(nlohmann::json::parse(request.body).at("user").get<std::string>());
        }
        return out;
    }

    // The sessions' idle lines tell when they wait for a meeting.
    testing_support::LogCapture logs{
        "nevlo_rivivud_lib=debug,nevlo_rivivud_lib::stt::deepgram=trace"};

    // The first meeting up to its cut: the opening line, then (but in silence) the long
    // sentence under way with at least three words.
    void speak_until_the_cut() {
        ASSERT_TRUE(
            wait_shown([](const Shown& s) { return s.is_final && s.text == kOpeningText; }));
        if (GetParam().path == Path::Silence) return;
        ASSERT_TRUE(wait_shown([](const Shown& s) {
            return !s.is_final && s.text.starts_with("Golf") && word_count(s.text) >= 3;
        }));
    }

    // The capture is off and the overlay idle: the last status reported (the sidecar's
    // answer to the last audio request included) has no audio, no meeting, and capture paused.
    bool capture_off() {
        const auto last_status = [](const Events& events) -> std::optional<nlohmann::json> {
            for (auto at = events.rbegin(); at != events.rend(); ++at) {
                if (at->event == "status:update") return nlohmann::json::parse(at->payload);
            }
            return std::nullopt;
        };
        const auto off = [&](const Events& events) {
            const auto status = last_status(events);
            return status && status->at("audio") == false && status->at("meetingActive") == false &&
                   status->at("paused") == true;
        };
        return off(shell->wait_for_events(off, kLimit));
    }

    // ⏸ mid-sentence: the cut words become a line, which ▶ leaves in its place.
    void pause_and_play() {
        const auto before = shell->events().size();
        ASSERT_TRUE(run_command("set_capture", {{"running", false}}).has_value());
        ASSERT_TRUE(wait_shown(
            [](const Shown& s) { return s.is_final && s.text.starts_with("Golf"); }, before));
        std::string cut_id;
        for (const auto& s : segments_from(shell->events(), before)) {
            if (s.is_final && s.text.starts_with("Golf")) cut_id = s.id;
        }
        const auto resumed = shell->events().size();
        ASSERT_TRUE(run_command("set_capture", {{"running", true}}).has_value());
        // The capture plays the recording again from its start, in the same meeting.
        ASSERT_TRUE(wait_shown([](const Shown& s) { return s.is_final && s.text == kOpeningText; },
                               resumed));
        for (const auto& s : segments_from(shell->events(), before)) {
            EXPECT_FALSE(s.id == cut_id && s.text.empty()) << "the cut line was withdrawn";
        }
    }

    // ⏹, with what the path does while the meeting ends.
    void stop() {
        const auto path = GetParam().path;
        const auto stopping = send_command("end_session");
        if (path == Path::PlayAtOnce) {
            // Taken before the end began it resumes nothing new; after, it is refused.
            const auto played = answer_to(send_command("set_capture", {{"running", true}}));
            if (!played) {
                EXPECT_EQ(played.error(), service::kMeetingStillEnding);
            }
        }
        if (path == Path::PlayWhileSummarising) {
            ASSERT_FALSE(shell->wait_for_events("answer:token", 1, kLimit).empty());
            const auto played = run_command("set_capture", {{"running", true}});
            ASSERT_FALSE(played.has_value());
            EXPECT_EQ(played.error(), service::kMeetingStillEnding);
        }
        if (path == Path::StopTwice) {
            EXPECT_TRUE(answer_to(send_command("end_session")).has_value());
        }
        ASSERT_TRUE(answer_to(stopping).has_value());
    }

    // The service stops the meeting (its balance used up) at the next heartbeat, in the middle
    // of the long sentence: the capture stops, and the words under way become a line that the
    // transcript keeps for the summary of a later try; none is left as an unfinished result.
    void stop_by_billing() {
        const auto id = shared->meeting.session_id->get();
        ASSERT_TRUE(id.has_value());
        service->queue_replies("POST", "sessions/" + *id + "/heartbeat",
                               {{200, R"({"stop":true,"remaining_minutes":0,"reason":null})"}});
        auto members = commands::meeting_members(*shared, shell->handle());
        members.timings = service::MeetingTimings{10ms};  // the first beat 50 ms from now
        rt::spawn(shell->handle().runtime(), service::bill_meeting(std::move(members), *id, 5));
        ASSERT_FALSE(shell->wait_for_events("billing:stopped", 1, kLimit).empty());
        const auto stopped_at = *index_of(shell->events(), "billing:stopped");
        ASSERT_TRUE(wait_shown([](const Shown& s) {
            return s.is_final && s.text.starts_with("Golf") && word_count(s.text) >= 3;
        }));
        EXPECT_TRUE(capture_off());
        EXPECT_FALSE(service::meeting_running(shared->meeting));
        const auto lines = shared->session_transcript->get().lines;
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].text, kOpeningText);
        EXPECT_TRUE(lines[1].text.starts_with("Golf")) << lines[1].text;
        EXPECT_LT(word_count(lines[1].text), word_count(kLongText)) << "cut, not finished";
        // The overlay's last word on the sentence is its final line: no interim after it.
        const auto shown = segments_shown(shell->events());
        const auto golf = std::find_if(shown.rbegin(), shown.rend(),
                                       [](const Shown& s) { return s.text.starts_with("Golf"); });
        ASSERT_NE(golf, shown.rend());
        EXPECT_TRUE(golf->is_final) << golf->text;
        for (const auto& s : segments_from(shell->events(), stopped_at)) {
            EXPECT_TRUE(s.text.empty() || s.is_final) << "shown after the stop: " << s.text;
        }
    }

    // ▶ then ⏹ while the service is still answering the start: the ⏹ wins, the meeting the
    // start made is ended on the service, and the capture stays off.
    void start_then_stop() {
        service->set_delay("POST", "sessions", 500ms);
        const auto ends_before = ended_sessions();
        const auto starts_before = starts_asked();
        const auto playing = send_command("set_capture", {{"running", true}});
        ASSERT_TRUE(eventually([&] { return starts_asked() == starts_before + 1; }));
        const auto stopping = send_command("end_session");
        const auto played = answer_to(playing);
        ASSERT_FALSE(played.has_value());
        EXPECT_EQ(played.error(), service::kMeetingStillEnding);
        ASSERT_TRUE(answer_to(stopping).has_value());
        service->set_delay("POST", "sessions", 0ms);
        EXPECT_TRUE(capture_off());
        EXPECT_FALSE(service::meeting_running(shared->meeting));
        EXPECT_TRUE(shell->wait_for_events("meeting:started", 1, 0ms).empty());
        EXPECT_TRUE(eventually([&] { return ended_sessions() == ends_before + 1; }));
    }

    // Session starts asked of the service (the fixture's seeded meeting included), and ends.
    std::size_t starts_asked() const {
        const auto requests = service->requests();
        return static_cast<std::size_t>(std::count_if(
            requests.begin(), requests.end(),
            [](const auto& r) { return r.method == "POST" && r.target == "/api/v1/sessions"; }));
    }
    std::size_t ended_sessions() const {
        const auto requests = service->requests();
        return static_cast<std::size_t>(
            std::count_if(requests.begin(), requests.end(),
                          [](const auto& r) { return r.target.ends_with("/end"); }));
    }

    // What lies between the two meetings.
    void between() {
        const auto path = GetParam().path;
        if (path == Path::StartThenStop) {
            ASSERT_NO_FATAL_FAILURE(start_then_stop());
        }
        // Both connections end once the meeting has ended, while no meeting runs.
        if (path == Path::ConnectionDrops) stt->close_connections(1011);
        if (path == Path::LanguageChange) {
            const auto stored = run_command("get_config");
            ASSERT_TRUE(stored.has_value()) << stored.error();
            auto config = nlohmann::json::parse(*stored);
            config["language"] = "de";
            ASSERT_TRUE(run_command("set_config", {{"config", config}}).has_value());
        }
        // Both connections end while no meeting runs; the sessions wait for one, and connect
        // again at ▶.
        if (path == Path::LanguageChange || path == Path::ConnectionDrops) {
            ASSERT_TRUE(stt->wait_until(
                [](const auto& connections) {
                    return std::all_of(connections.begin(), connections.end(),
                                       [](const auto& c) { return c.ended; });
                },
                kLimit));
            const auto idle = [&](stt::Speaker speaker) {
                for (const auto& line : logs.with_message("deepgram: idle, no meeting")) {
                    if (line.field("speaker") == stt::speaker_log(speaker)) return true;
                }
                return false;
            };
            ASSERT_TRUE(
                eventually([&] { return idle(stt::Speaker::Them) && idle(stt::Speaker::Me); }));
        }
    }
};

// Each meeting keeps the words said in it: those under way at ⏹ or ⏸ become a line of that
// meeting and reach its summary; nothing of it is shown while no meeting runs or enters the
// next meeting; ▶ never resumes a meeting that is ending, and after the end the capture is off.
TEST_P(MeetingBoundary, KeepsEachMeetingsWordsInThatMeeting) {
    testing_support::ScopedEnv config_home("XDG_CONFIG_HOME", dir.path().c_str());
    const auto path = GetParam().path;
    ASSERT_NO_FATAL_FAILURE(start_meeting());
    ASSERT_NO_FATAL_FAILURE(speak_until_the_cut());
    if (path == Path::BillingStop) {
        ASSERT_NO_FATAL_FAILURE(stop_by_billing());
        return;
    }
    if (path == Path::PauseThenPlay) {
        ASSERT_NO_FATAL_FAILURE(pause_and_play());
    }
    ASSERT_NO_FATAL_FAILURE(stop());

    // The first meeting's summary holds its opening and the words cut by ⏹ or ⏸.
    ASSERT_FALSE(shell->wait_for_events("session:reset", 1, kLimit).empty());
    const auto first = relayed(true);
    ASSERT_EQ(first.size(), 1u) << "one summary";
    EXPECT_EQ(first[0].find("Meeting transcript:\n[them] " + kOpeningText + "\n"), 0u) << first[0];
    std::string cut;
    for (std::size_t at = first[0].find("[them] Golf"); at != std::string::npos;
         at = first[0].find("[them] Golf", at + 1)) {
        cut = first[0].substr(at + 7, first[0].find('\n', at) - at - 7);
    }
    if (path == Path::Silence) {
        EXPECT_TRUE(cut.empty()) << first[0];
    } else {
        EXPECT_GE(word_count(cut), 3u) << first[0];
    }
    if (path == Path::Unanswered) {
        EXPECT_FALSE(logs.with_message("deepgram: finalize unanswered in time").empty());
    }
    const auto ended = shell->events();
    EXPECT_EQ(std::count_if(ended.begin(), ended.end(),
                            [](const auto& e) {
                                return e.event == "answer:start" &&
                                       e.payload.find("\"summary\"") != std::string::npos;
                            }),
              1);
    // The meeting has ended, and with it the capture.
    EXPECT_FALSE(service::meeting_running(shared->meeting));
    EXPECT_TRUE(shared->paused->load());
    EXPECT_TRUE(capture_off());

    ASSERT_NO_FATAL_FAILURE(between());
    const auto idle_from = *index_of(shell->events(), "session:reset");

    // The second meeting opens with its own first line: nothing of the first meeting is shown
    // between the two, nor in its answer's prompt, nor in its summary.
    ASSERT_TRUE(run_command("set_capture", {{"running", true}}).has_value());
    const auto started_at = index_of(
        shell->wait_for_events("meeting:started", 1, kLimit).empty() ? Events{} : shell->events(),
        "meeting:started", idle_from);
    ASSERT_TRUE(started_at);
    // Sessions that connect again at ▶ hear the opening from where its audio then lies.
    const auto opening = [](const Shown& s) {
        return s.is_final && !s.text.empty() && kOpeningText.ends_with(s.text);
    };
    ASSERT_TRUE(wait_shown(opening, *started_at));
    std::string own_first;
    for (const auto& s : segments_from(shell->events(), *started_at)) {
        if (own_first.empty() && opening(s)) own_first = s.text;
    }
    ASSERT_TRUE(run_command("trigger_manual").has_value());
    ASSERT_TRUE(eventually([&] { return !relayed(false).empty(); }));
    const auto prompt = relayed(false).back();
    EXPECT_NE(prompt.find("[them] " + own_first + "\n"), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("Golf"), std::string::npos) << prompt;
    ASSERT_TRUE(run_command("end_session").has_value());
    ASSERT_TRUE(eventually([&] { return relayed(true).size() == 2; }));
    const auto second = relayed(true)[1];
    EXPECT_EQ(second.find("Meeting transcript:\n[them] " + own_first + "\n"), 0u) << second;
    EXPECT_EQ(second.find("Golf"), std::string::npos) << second;

    const auto events = shell->events();
    for (const auto& s : segments_from(events, idle_from)) {
        EXPECT_FALSE(s.text.starts_with("Golf")) << s.id << ": " << s.text;
    }
    for (const auto& s :
         segments_shown(Events(events.begin() + static_cast<std::ptrdiff_t>(idle_from),
                               events.begin() + static_cast<std::ptrdiff_t>(*started_at)))) {
        EXPECT_TRUE(s.text.empty()) << "shown while no meeting runs: " << s.id << ": " << s.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, MeetingBoundary,
    ::testing::Values(BoundaryRow{"StopThenLanguageChangeThenPlay", Path::LanguageChange},
                      BoundaryRow{"StopThenConnectionDropsThenPlay", Path::ConnectionDrops},
                      BoundaryRow{"StopAndPlayAtOnce", Path::PlayAtOnce},
                      BoundaryRow{"PauseMidSentenceThenPlay", Path::PauseThenPlay},
                      BoundaryRow{"StopWithFinalizeUnanswered", Path::Unanswered},
                      BoundaryRow{"StopInSilence", Path::Silence},
                      BoundaryRow{"PlayWhileTheSummaryStreams", Path::PlayWhileSummarising},
                      BoundaryRow{"StopTwice", Path::StopTwice},
                      BoundaryRow{"PlayThenStopWhileTheStartIsOnItsWay", Path::StartThenStop},
                      BoundaryRow{"BillingStopMidSentence", Path::BillingStop}),
    [](const ::testing::TestParamInfo<BoundaryRow>& info) { return std::string(info.param.name); });

}  // namespace
