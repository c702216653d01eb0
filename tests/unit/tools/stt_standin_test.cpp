// The speech-to-text stand-in's own contract: the script and its player (pure), the fault
// syntax, and over a socket the upgrade checks, KeepAlive, CloseStream and the idle close.
#include "stt_standin.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../test_support.hpp"
#include "net/websocket.hpp"

namespace {

using namespace std::chrono_literals;
using sttstandin::Fault;
using Connections = std::vector<sttstandin::RecordedConnection>;

std::vector<std::uint8_t> voice(std::size_t bytes) {
    std::vector<std::uint8_t> pcm(bytes);
    for (std::size_t i = 0; i + 1 < bytes; i += 2) pcm[i + 1] = (i / 2) % 2 ? 0x10 : 0xf0;
    return pcm;
}

TEST(SttStandinScript, ParsesLinesAndNamesTheBadOne) {
    auto parsed = sttstandin::parse_script("# sample\n0 1.5 hello there\n\n2 3 bye\r\n");
    ASSERT_TRUE(std::holds_alternative<std::vector<sttstandin::ScriptLine>>(parsed));
    const auto& lines = std::get<0>(parsed);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "hello there");
    EXPECT_EQ(lines[1].end, 3.0);
    EXPECT_EQ(lines[1].text, "bye");
    for (const char* bad : {"1 x words", "2 1 backwards", "0 1", "-1 1 negative"}) {
        SCOPED_TRACE(bad);
        auto error = sttstandin::parse_script(std::string("0 1 ok\n") + bad);
        ASSERT_TRUE(std::holds_alternative<sttstandin::ScriptError>(error));
        EXPECT_EQ(std::get<1>(error).text.rfind("line 2:", 0), 0u);
    }
}

TEST(SttStandinScript, PlayerIsAFunctionOfTheAudioReceived) {
    const std::vector<sttstandin::ScriptLine> script = {{0.0, 1.0, "one two three four"}};
    struct Case {
        const char* label;
        bool gate;
        bool silent;
        std::vector<std::string> transcripts;  // in order; finals marked with '!'
    };
    const Case cases[] = {
        {"voiced", false, false, {"one", "one two", "one two three", "one two three four!", "!"}},
        {"silence without the gate",
         false,
         true,
         {"one", "one two", "one two three", "one two three four!", "!"}},
        {"silence behind the gate", true, true, {"!"}},
        {"voice behind the gate",
         true,
         false,
         {"one", "one two", "one two three", "one two three four!", "!"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sttstandin::ScriptPlayer player(script, c.gate);
        std::vector<std::string> got;
        // 2 s in 0.1 s chunks: the line, then one uncovered second with an empty final.
        for (int i = 0; i < 20; ++i) {
            auto chunk = c.silent ? std::vector<std::uint8_t>(3200) : voice(3200);
            for (const auto& text : player.advance(chunk)) {
                auto json = nlohmann::json::parse(text);
                EXPECT_EQ(json["type"], "Results");
                EXPECT_EQ(json["is_final"], json["speech_final"]);
                got.push_back(json["channel"]["alternatives"][0]["transcript"].get<std::string>() +
                              (json["is_final"].get<bool>() ? "!" : ""));
            }
        }
        EXPECT_EQ(got, c.transcripts);
        const auto flushed = player.flush();
        ASSERT_EQ(flushed.size(), 1u);
        EXPECT_EQ(nlohmann::json::parse(flushed[0])["type"], "Metadata");
    }
}

// Behind the gate a line follows the sound: a copy of the voice 0.2 s late, as a microphone
// hears the speakers, is transcribed 0.2 s late, each result after the original's.
TEST(SttStandinScript, GatedLinePlaysFromWhereItsVoiceStarts) {
    const std::vector<sttstandin::ScriptLine> script = {{1.0, 3.0, "one two three four"}};
    sttstandin::ScriptPlayer original(script, true);
    sttstandin::ScriptPlayer echo(script, true);
    std::vector<std::string> got;
    const auto collect = [&](sttstandin::ScriptPlayer& player, const char* who, double at) {
        const auto chunk = at >= 0 ? voice(640) : std::vector<std::uint8_t>(640);
        for (const auto& text : player.advance(chunk)) {
            auto json = nlohmann::json::parse(text);
            const auto transcript =
                json["channel"]["alternatives"][0]["transcript"].get<std::string>();
            if (transcript.empty()) continue;
            got.push_back(std::string(who) + transcript +
                          (json["is_final"].get<bool>() ? "!" : ""));
        }
    };
    // 4 s in 20 ms chunks; the original speaks from 1.02 s, its copy from 1.22 s. The copy's
    // chunk goes first each time: the order must come from the timing alone.
    for (int i = 0; i < 200; ++i) {
        const double t = i * 0.02;
        collect(echo, "B ", t >= 1.22 && t < 3.1 ? 0 : -1);
        collect(original, "A ", t >= 1.02 && t < 2.9 ? 0 : -1);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"A one", "B one", "A one two", "B one two",
                                             "A one two three", "B one two three",
                                             "A one two three four!", "B one two three four!"}));
}

TEST(SttStandinFaults, ParsesTheCommandLineSyntax) {
    auto fault = sttstandin::parse_fault("close=1011,conn=2,after-ms=500,after-bytes=64000");
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->kind, Fault::Kind::Close);
    EXPECT_EQ(fault->value, 1011u);
    EXPECT_EQ(fault->connection, 2u);
    EXPECT_EQ(fault->after_time, 500ms);
    EXPECT_EQ(fault->after_bytes, 64000u);
    EXPECT_EQ(sttstandin::parse_fault("refuse")->value, 401u);
    EXPECT_EQ(sttstandin::parse_fault("text={\"type\":\"Other\"}")->text, "{\"type\":\"Other\"}");
    for (const char* bad : {"explode", "close=abc", "close,conn", "rst,when=1", "refuse=70000"}) {
        EXPECT_FALSE(sttstandin::parse_fault(bad)) << bad;
    }
}

// Connects with the client, runs `body` on the connection, and yields the connect's error.
template <class Body>
rt::Task<std::optional<net::WsError>> with_connection(std::string url, std::string auth,
                                                      Body body) {
    net::WsConnectOptions options{
        std::move(url), {{"Authorization", std::move(auth)}}, 2s, nullptr};
    auto connection = co_await net::ws_connect(std::move(options));
    if (!connection) co_return connection.error();
    co_await body(*connection);
    co_return std::nullopt;
}

TEST(SttStandinServer, CloseStreamFlushesSendsMetadataAndCloses) {
    sttstandin::Options options;
    options.script = {{0.0, 2.0, "a b c d"}};
    auto server = sttstandin::Server::start(options);
    rt::Runtime runtime(2);
    std::vector<std::string> types;
    auto body = [&](net::WsConnection& c) -> rt::Task<void> {
        auto chunk = voice(32000);
        co_await c.sender.send_binary(chunk);
        co_await c.sender.send_text(R"({"type":"KeepAlive"})");
        co_await c.sender.send_text(R"({"type":"CloseStream"})");
        for (;;) {
            auto message = co_await c.receiver.next();
            if (!message || !*message) break;
            if ((*message)->kind == net::WsMessage::Kind::Close) {
                types.push_back("close " + std::to_string((*message)->close_code));
                break;
            }
            auto json = nlohmann::json::parse((*message)->data);
            types.push_back(json["type"].get<std::string>() +
                            (json.value("is_final", false) ? " final" : ""));
        }
    };
    const std::string url = server->url() +
                            "?model=nova-3&interim_results=true&smart_format=true&encoding=linear16"
                            "&sample_rate=16000&channels=1&language=en";
    auto error = testing_support::run_task(runtime, with_connection(url, "Token T", body));
    ASSERT_FALSE(error) << error->text;
    // Half the line heard: one interim, then the flush's final, Metadata and the close.
    EXPECT_EQ(types,
              (std::vector<std::string>{"Results", "Results final", "Metadata", "close 1000"}));
}

TEST(SttStandinServer, IdleCloseCountsTextUnlessAudioOnly) {
    for (bool audio_only : {false, true}) {
        SCOPED_TRACE(audio_only ? "audio only" : "audio or text");
        sttstandin::Options options;
        options.idle_close = 300ms;
        options.idle_audio_only = audio_only;
        auto server = sttstandin::Server::start(options);
        rt::Runtime runtime(2);
        std::optional<std::uint16_t> code;
        std::size_t keep_alives = 0;
        auto body = [&](net::WsConnection& c) -> rt::Task<void> {
            // KeepAlives every 100 ms hold an idle close off only when text counts.
            for (int i = 0; i < 8; ++i) {
                auto sent = co_await c.sender.send_text(R"({"type":"KeepAlive"})");
                if (!sent) break;
                ++keep_alives;
                co_await rt::sleep_for(100ms);
            }
            auto message = co_await c.receiver.next();
            if (message && *message && (*message)->kind == net::WsMessage::Kind::Close) {
                code = (*message)->close_code;
            }
        };
        const std::string url =
            server->url() +
            "?model=nova-3&interim_results=true&smart_format=true&encoding=linear16"
            "&sample_rate=16000&channels=1&language=en";
        auto error = testing_support::run_task(runtime, with_connection(url, "Bearer T", body));
        ASSERT_FALSE(error);
        EXPECT_EQ(code, 1011);
        const auto record = server->connections().at(0);
        // With text counting, the close came only after the last KeepAlive plus the idle time.
        if (!audio_only) {
            EXPECT_EQ(record.frames.size(), 8u);
        }
    }
}

}  // namespace
