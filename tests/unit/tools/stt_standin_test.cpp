// The speech-to-text stand-in's own contract: the script and its player (pure), the player's
// place in the recordings it was given and finding it again when the audio jumps, the WAV
// reader, the fault syntax, and over a socket the upgrade checks, KeepAlive, CloseStream, the
// idle close, connections opened mid-recording and a connection carrying two meetings.
#include "stt_standin.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "../test_support.hpp"
#include "net/websocket.hpp"
#include "wav.hpp"

namespace {

using namespace std::chrono_literals;
using sttstandin::Fault;
using Connections = std::vector<sttstandin::RecordedConnection>;

std::vector<std::uint8_t> voice(std::size_t bytes) {
    std::vector<std::uint8_t> pcm(bytes);
    for (std::size_t i = 0; i + 1 < bytes; i += 2) pcm[i + 1] = (i / 2) % 2 ? 0x10 : 0xf0;
    return pcm;
}

std::size_t byte_at(double seconds) {
    return static_cast<std::size_t>(seconds * sttstandin::kBytesPerSecond);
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

// A line heard in the same piece of audio that completes an empty second before it: the empty
// final goes first, as the times say. A client takes a result of another start as the end of
// the interim before it.
TEST(SttStandinScript, MessagesGoOutInTheOrderOfTheirTimes) {
    for (bool gate : {false, true}) {
        SCOPED_TRACE(gate ? "gated" : "ungated");
        sttstandin::ScriptPlayer player({{1.0, 2.0, "one two"}}, gate);
        std::vector<std::string> got;
        const auto collect = [&](const std::vector<std::uint8_t>& chunk) {
            for (const auto& text : player.advance(chunk)) {
                const auto json = nlohmann::json::parse(text);
                got.push_back(json["channel"]["alternatives"][0]["transcript"].get<std::string>() +
                              (json["is_final"].get<bool>() ? "!" : ""));
            }
        };
        collect(std::vector<std::uint8_t>(byte_at(0.98)));
        // 0.98-1.00 silent, then voice: the line and the first second fall due together.
        auto piece = std::vector<std::uint8_t>(byte_at(0.02));
        const auto voiced = voice(byte_at(0.04));
        piece.insert(piece.end(), voiced.begin(), voiced.end());
        collect(piece);
        EXPECT_EQ(got, (std::vector<std::string>{"!", "one"}));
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

// A meeting of four lines over 10 s, the last 3 s silent.
std::vector<sttstandin::ScriptLine> recorded_script() {
    return {{0.5, 1.5, "alpha bravo"},
            {2.0, 3.0, "charlie delta echo foxtrot"},
            {4.0, 5.0, "golf hotel"},
            {6.0, 7.0, "india juliet"}};
}

// A recording `seconds` long: loud noise from a linear congruential generator where one of
// `lines` is spoken, so that no two windows of it are alike, and silence elsewhere.
std::string noise_over(const std::vector<sttstandin::ScriptLine>& lines, double seconds,
                       std::uint32_t seed) {
    std::string pcm(byte_at(seconds), '\0');
    std::uint32_t state = seed;
    for (const auto& line : lines) {
        for (std::size_t at = byte_at(line.start); at < byte_at(line.end); at += 2) {
            state = state * 1664525u + 1013904223u;
            const int magnitude = 1000 + static_cast<int>((state >> 16) % 8000);
            const auto sample = static_cast<std::uint16_t>(state & 0x100 ? magnitude : -magnitude);
            pcm[at] = static_cast<char>(sample & 0xff);
            pcm[at + 1] = static_cast<char>(sample >> 8);
        }
    }
    return pcm;
}

// The script's recording.
std::string recorded_meeting(std::uint32_t seed) {
    return noise_over(recorded_script(), 10.0, seed);
}

// A meeting on two channels over 10.5 s, as the capture records it: the other side ("them")
// and the user ("me"), each channel voiced only where its own speaker talks. The script holds
// both; the speech gate keeps each channel to its own. The microphone is silent for 4.5 s.
std::vector<sttstandin::ScriptLine> them_lines() {
    return {{0.5, 2.0, "alpha bravo charlie"},
            {2.5, 4.0, "delta echo foxtrot"},
            {6.5, 8.0, "juliet kilo lima"}};
}

std::vector<sttstandin::ScriptLine> me_lines() {
    return {{4.5, 6.0, "golf hotel india"}, {8.5, 9.5, "mike november"}};
}

std::vector<sttstandin::ScriptLine> two_channel_script() {
    auto lines = them_lines();
    for (auto& line : me_lines()) lines.push_back(line);
    std::sort(lines.begin(), lines.end(),
              [](const auto& a, const auto& b) { return a.start < b.start; });
    return lines;
}

std::string them_channel() {
    return noise_over(them_lines(), 10.5, 11);
}

std::string me_channel() {
    return noise_over(me_lines(), 10.5, 12);
}

// The recordings a player looks in: a silent one first, where no voice is ever found.
sttstandin::Recordings meeting_recordings() {
    return std::make_shared<const std::vector<std::string>>(
        std::vector<std::string>{std::string(byte_at(1.0), '\0'), recorded_meeting(7)});
}

// What a client sends in turn: audio, or a KeepAlive.
struct Step {
    std::string pcm;
    bool keep_alive = false;
};

Step audio(std::string_view pcm) {
    return {std::string(pcm)};
}

const Step kKeepAlive{{}, true};

// What `player` sends for `steps`, the audio of each fed in `chunk`-byte pieces, then for
// CloseStream.
std::vector<std::string> play_steps(sttstandin::ScriptPlayer& player,
                                    const std::vector<Step>& steps, std::size_t chunk) {
    std::vector<std::string> out;
    for (const auto& step : steps) {
        if (step.keep_alive) player.keep_alive();
        const std::string_view pcm = step.pcm;
        for (std::size_t at = 0; at < pcm.size(); at += chunk) {
            const auto piece = pcm.substr(at, chunk);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece.data());
            for (auto& message : player.advance({bytes, piece.size()})) out.push_back(message);
        }
    }
    for (auto& message : player.flush()) out.push_back(message);
    return out;
}

// What `player` sends for `pcm` fed in `chunk`-byte pieces, then for CloseStream.
std::vector<std::string> play_all(sttstandin::ScriptPlayer& player, std::string_view pcm,
                                  std::size_t chunk) {
    return play_steps(player, {audio(pcm)}, chunk);
}

// A player given the recordings sends for `steps` what one without them sends, message for
// message, gated or not.
void expect_plays_as_without(const std::string& label, const std::vector<Step>& steps,
                             std::size_t chunk) {
    for (bool gate : {false, true}) {
        SCOPED_TRACE(label + (gate ? ", gated" : ""));
        sttstandin::ScriptPlayer without(recorded_script(), gate);
        sttstandin::ScriptPlayer with(recorded_script(), gate, meeting_recordings());
        const auto expected = play_steps(without, steps, chunk);
        EXPECT_EQ(play_steps(with, steps, chunk), expected);
        EXPECT_GT(expected.size(), 1u);
    }
}

// The `Results` messages as "TRANSCRIPT" for interims and "TRANSCRIPT! START" for finals.
std::vector<std::string> transcripts_with_starts(const std::vector<std::string>& messages) {
    std::vector<std::string> out;
    for (const auto& text : messages) {
        const auto json = nlohmann::json::parse(text);
        if (json["type"] != "Results") continue;
        auto line = json["channel"]["alternatives"][0]["transcript"].get<std::string>();
        if (json["is_final"].get<bool>()) {
            char start[32];
            std::snprintf(start, sizeof start, "! %.2f", json["start"].get<double>());
            line += start;
        }
        out.push_back(line);
    }
    return out;
}

// CloseStream finalises a line under way with every word begun by then, counted as the interims
// count them and at least one, marked as finalised on request. Once its last word has begun
// the final holds the whole line, which no interim shows.
TEST(SttStandinScript, CloseStreamFinalisesTheWordsBegun) {
    const std::vector<sttstandin::ScriptLine> script = {{0.0, 1.0, "one two three four"}};
    struct Case {
        const char* label;
        bool gate;
        double silence;  // before the voice
        double voiced;
        std::vector<std::string> heard;  // finals end in '!', finalised ones in "! finalized"
    };
    const Case cases[] = {
        {"inside the first word", false, 0, 0.1, {"one", "one! finalized"}},
        {"inside the third word",
         false,
         0,
         0.6,
         {"one", "one two", "one two three", "one two three! finalized"}},
        {"inside the last word",
         false,
         0,
         0.8,
         {"one", "one two", "one two three", "one two three four! finalized"}},
        {"the line over",
         false,
         0,
         1.0,
         {"one", "one two", "one two three", "one two three four!"}},
        {"behind the gate, heard late: its own span",
         true,
         0.5,
         0.8,
         {"one", "one two", "one two three", "one two three four! finalized"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sttstandin::ScriptPlayer player(script, c.gate);
        const auto voiced = voice(byte_at(c.voiced));
        const std::string pcm =
            std::string(byte_at(c.silence), '\0') + std::string(voiced.begin(), voiced.end());
        std::vector<std::string> heard;
        for (const auto& text : play_all(player, pcm, 640)) {
            const auto json = nlohmann::json::parse(text);
            if (json["type"] != "Results") continue;
            auto line = json["channel"]["alternatives"][0]["transcript"].get<std::string>();
            if (json["is_final"].get<bool>()) line += "!";
            if (json["from_finalize"].get<bool>()) line += " finalized";
            heard.push_back(line);
        }
        EXPECT_EQ(heard, c.heard);
    }
}

// Without a place in the recordings, or at their start, a player sends what one without
// recordings sends, message for message, however the audio comes in.
TEST(SttStandinRecording, PlayerAtTheStartOrOutsideTheRecordingsPlaysAsWithout) {
    const std::string meeting = recorded_meeting(7);
    struct Case {
        const char* label;
        std::string pcm;
        std::size_t chunk;
    };
    const Case cases[] = {
        {"the recording from its start", meeting, 640},
        {"the recording in odd pieces", meeting, 333},
        {"audio found in no recording", recorded_meeting(8), 640},
        {"silence until CloseStream", std::string(byte_at(5.0), '\0'), 640},
        {"too little voice before CloseStream", meeting.substr(0, byte_at(0.55)), 640},
    };
    for (const auto& c : cases) expect_plays_as_without(c.label, {audio(c.pcm)}, c.chunk);
}

// A connection opened in the middle of the recording hears the script from there on: earlier
// lines never, a line under way from its first word that starts after the cut, every time
// counted from the connection's first byte, and empty finals for the connection's own silent
// seconds.
TEST(SttStandinRecording, PlayerFromTheMiddleHearsOnlyWhatFollows) {
    const std::string meeting = recorded_meeting(7);
    struct Case {
        const char* label;
        std::string pcm;
        std::vector<std::string> heard;
    };
    const Case cases[] = {
        {"cut inside a word: the line's tail",
         meeting.substr(byte_at(2.3)),
         {"echo", "echo foxtrot! 0.20", "golf", "golf hotel! 1.70", "india", "india juliet! 3.70",
          "! 5.00", "! 6.00"}},
        {"cut where a word starts: from that word",
         meeting.substr(byte_at(2.5)),
         {"echo", "echo foxtrot! 0.00", "golf", "golf hotel! 1.50", "india", "india juliet! 3.50",
          "! 5.00", "! 6.00"}},
        {"cut inside the last word: the line goes, its rest is no silence",
         meeting.substr(byte_at(2.9)),
         {"golf", "golf hotel! 1.10", "india", "india juliet! 3.10", "! 5.00", "! 6.00"}},
        {"cut in silence: the next lines",
         meeting.substr(byte_at(3.5)),
         {"golf", "golf hotel! 0.50", "india", "india juliet! 2.50", "! 4.00", "! 5.00"}},
        {"silence before the recording: every line that much later",
         std::string(byte_at(1.0), '\0') + meeting,
         {"! 0.00", "alpha", "alpha bravo! 1.50", "charlie", "charlie delta", "charlie delta echo",
          "charlie delta echo foxtrot! 3.00", "! 4.00", "golf", "golf hotel! 5.00", "! 6.00",
          "india", "india juliet! 7.00", "! 8.00", "! 9.00", "! 10.00"}},
    };
    for (const auto& c : cases) {
        for (bool gate : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (gate ? ", gated" : ""));
            sttstandin::ScriptPlayer player(recorded_script(), gate, meeting_recordings());
            const auto messages = play_all(player, c.pcm, 640);
            EXPECT_EQ(transcripts_with_starts(messages), c.heard);
            // Every word's time counts from the connection's first byte too.
            for (const auto& text : messages) {
                const auto json = nlohmann::json::parse(text);
                if (json["type"] != "Results") continue;
                for (const auto& word : json["channel"]["alternatives"][0]["words"]) {
                    EXPECT_GE(word["start"].get<double>(), json["start"].get<double>() - 1e-9);
                    EXPECT_LE(word["end"].get<double>(),
                              json["start"].get<double>() + json["duration"].get<double>() + 1e-9);
                }
            }
            const auto metadata = nlohmann::json::parse(messages.back());
            EXPECT_EQ(metadata["duration"].get<double>(),
                      static_cast<double>(c.pcm.size()) / sttstandin::kBytesPerSecond);
        }
    }
}

// A player that knows its place finds it again when the audio jumps, as when one connection
// carries two meetings or the capture loops: the script is laid anew from the jump on, times
// going on from the connection's first byte. A line under way at the jump is never finalised,
// and the seconds it was heard get no empty final.
TEST(SttStandinRecording, PlayerFindsItsPlaceAgainWhenTheAudioJumps) {
    const std::string meeting = recorded_meeting(7);
    const std::string_view whole = meeting;
    const std::vector<std::string> first_meeting = {"alpha",
                                                    "alpha bravo! 0.50",
                                                    "charlie",
                                                    "charlie delta",
                                                    "charlie delta echo",
                                                    "charlie delta echo foxtrot! 2.00",
                                                    "! 3.00",
                                                    "golf",
                                                    "golf hotel! 4.00",
                                                    "! 5.00",
                                                    "india",
                                                    "india juliet! 6.00",
                                                    "! 7.00",
                                                    "! 8.00",
                                                    "! 9.00"};
    auto two_meetings = first_meeting;
    for (const char* heard :
         {"alpha", "alpha bravo! 10.50", "charlie", "charlie delta", "charlie delta echo",
          "charlie delta echo foxtrot! 12.00", "! 13.00", "golf", "golf hotel! 14.00", "! 15.00",
          "india", "india juliet! 16.00", "! 17.00", "! 18.00", "! 19.00"}) {
        two_meetings.emplace_back(heard);
    }
    struct Case {
        const char* label;
        std::vector<Step> steps;
        std::vector<std::string> heard;
        std::vector<sttstandin::ScriptLine> script = recorded_script();
        sttstandin::Recordings recordings = meeting_recordings();
        std::vector<bool> gates = {false, true};
    };
    const Case cases[] = {
        {"two meetings: a KeepAlive, then the recording from its start",
         {audio(whole), kKeepAlive, audio(whole)},
         two_meetings},
        {"the capture loops: the recording again, straight after its end",
         {audio(whole), audio(whole)},
         two_meetings},
        {"a jump back without a KeepAlive: the lines of the place jumped to",
         {audio(whole.substr(0, byte_at(5.0))), audio(whole.substr(byte_at(2.3)))},
         {"alpha", "alpha bravo! 0.50", "charlie", "charlie delta", "charlie delta echo",
          "charlie delta echo foxtrot! 2.00", "! 3.00", "golf", "golf hotel! 4.00", "echo",
          "echo foxtrot! 5.20", "golf", "golf hotel! 6.70", "india", "india juliet! 8.70",
          "! 10.00", "! 11.00"}},
        {"a KeepAlive inside a line: the line is cut off, its second is no silence",
         {audio(whole.substr(0, byte_at(4.5))), kKeepAlive, audio(whole)},
         {"alpha",
          "alpha bravo! 0.50",
          "charlie",
          "charlie delta",
          "charlie delta echo",
          "charlie delta echo foxtrot! 2.00",
          "! 3.00",
          "golf",
          "alpha",
          "alpha bravo! 5.00",
          "charlie",
          "charlie delta",
          "charlie delta echo",
          "charlie delta echo foxtrot! 6.50",
          "golf",
          "golf hotel! 8.50",
          "india",
          "india juliet! 10.50",
          "! 12.00",
          "! 13.00"}},
        // The old line under way would go on through the silence and be finalised at 6.0 s.
        {"the microphone silent for 4.5 s after a KeepAlive: nothing of the old place plays on",
         {audio(std::string_view(me_channel()).substr(0, byte_at(5.2))), kKeepAlive,
          audio(me_channel())},
         {"golf", "golf hotel", "golf", "golf hotel", "golf hotel india! 9.70", "mike",
          "mike november! 13.70"},
         two_channel_script(),
         std::make_shared<const std::vector<std::string>>(
             std::vector<std::string>{them_channel(), me_channel()}),
         {true}},
    };
    for (const auto& c : cases) {
        for (bool gate : c.gates) {
            SCOPED_TRACE(std::string(c.label) + (gate ? ", gated" : ""));
            sttstandin::ScriptPlayer player(c.script, gate, c.recordings);
            const auto messages = play_steps(player, c.steps, 640);
            EXPECT_EQ(transcripts_with_starts(messages), c.heard);
            std::uint64_t bytes = 0;
            for (const auto& step : c.steps) bytes += step.pcm.size();
            EXPECT_EQ(nlohmann::json::parse(messages.back())["duration"].get<double>(),
                      static_cast<double>(bytes) / sttstandin::kBytesPerSecond);
        }
    }
}

// Audio that goes on where it was after a KeepAlive, or that lies in no recording, changes
// nothing, and a player that never found its place has none to lose: the player sends what one
// without recordings sends, message for message.
TEST(SttStandinRecording, PlayerWithNoNewPlacePlaysOn) {
    const std::string meeting = recorded_meeting(7);
    const std::string_view whole = meeting;
    const std::string elsewhere = recorded_meeting(8);
    const auto split = [&](std::size_t at) {
        return std::vector<Step>{audio(whole.substr(0, at)), kKeepAlive, audio(whole.substr(at))};
    };
    struct Case {
        const char* label;
        std::vector<Step> steps;
        std::size_t chunk = 640;
    };
    const Case cases[] = {
        {"a KeepAlive in silence", split(byte_at(3.5))},
        {"KeepAlives inside a line",
         {audio(whole.substr(0, byte_at(4.3))), kKeepAlive, kKeepAlive,
          audio(whole.substr(byte_at(4.3)))}},
        {"a KeepAlive between a sample's two bytes", split(byte_at(4.3) + 1)},
        {"in odd pieces, a KeepAlive inside a line", split(byte_at(4.3)), 333},
        {"KeepAlives before any voice",
         {kKeepAlive, audio(whole.substr(0, byte_at(0.2))), kKeepAlive,
          audio(whole.substr(byte_at(0.2)))}},
        {"a KeepAlive just before CloseStream", {audio(whole.substr(0, byte_at(6.4))), kKeepAlive}},
        {"too little voice after a KeepAlive before CloseStream",
         {audio(whole.substr(0, byte_at(5.98))), kKeepAlive,
          audio(whole.substr(byte_at(5.98), byte_at(0.05)))}},
        {"silence after a KeepAlive",
         {audio(whole.substr(0, byte_at(7.2))), kKeepAlive,
          audio(std::string(byte_at(2.0), '\0'))}},
        {"a jump to audio in no recording",
         {audio(whole.substr(0, byte_at(5.0))), audio(elsewhere.substr(byte_at(2.3)))}},
        {"a KeepAlive, then audio in no recording",
         {audio(whole.substr(0, byte_at(5.0))), kKeepAlive, audio(elsewhere)}},
        {"a place never found: a KeepAlive, then the recording from its start",
         {audio(std::string_view(elsewhere).substr(0, byte_at(5.0))), kKeepAlive, audio(whole)}},
    };
    for (const auto& c : cases) expect_plays_as_without(c.label, c.steps, c.chunk);
}

std::string wav_u16(std::uint16_t value) {
    return {static_cast<char>(value & 0xff), static_cast<char>(value >> 8)};
}

std::string wav_u32(std::uint32_t value) {
    return wav_u16(static_cast<std::uint16_t>(value & 0xffff)) +
           wav_u16(static_cast<std::uint16_t>(value >> 16));
}

// A chunk: its id, its declared size (the body's when 0) and its body.
std::string wav_chunk(std::string_view id, std::string_view body, std::uint32_t size = 0) {
    const auto declared = size > 0 ? size : static_cast<std::uint32_t>(body.size());
    return std::string(id) + wav_u32(declared) + std::string(body);
}

std::string wav_format(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits) {
    return wav_chunk("fmt ", wav_u16(1) + wav_u16(channels) + wav_u32(rate) +
                                 wav_u32(rate * channels * bits / 8) +
                                 wav_u16(static_cast<std::uint16_t>(channels * bits / 8)) +
                                 wav_u16(bits));
}

std::string riff_wave(const std::string& chunks) {
    return "RIFF" + wav_u32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

TEST(SttStandinRecording, WavReaderAnswersThePcmOrWhatIsWrong) {
    testing_support::TempDir dir;
    const auto format = wav_format(16000, 1, 16);
    struct Case {
        const char* label;
        std::optional<std::string> file;  // nothing: no such file
        std::string pcm;                  // when it reads
        std::string error;                // after the path, when it does not
    };
    const Case cases[] = {
        {"16 kHz mono 16-bit", riff_wave(format + wav_chunk("data", "abcd")), "abcd", ""},
        {"an odd chunk before the data is padded",
         riff_wave(format + wav_chunk("LIST", "xyz") + '\0' + wav_chunk("data", "abcd")), "abcd",
         ""},
        {"data cut short: what is there", riff_wave(format + wav_chunk("data", "abcd", 100)),
         "abcd", ""},
        {"no such file", std::nullopt, "", "cannot read"},
        {"not RIFF", "hello, world", "", "is not a WAV file"},
        {"stereo", riff_wave(wav_format(16000, 2, 16) + wav_chunk("data", "abcd")), "",
         "is not 16 kHz mono 16-bit PCM"},
        {"8 kHz", riff_wave(wav_format(8000, 1, 16) + wav_chunk("data", "abcd")), "",
         "is not 16 kHz mono 16-bit PCM"},
        {"data before the format", riff_wave(wav_chunk("data", "abcd") + format), "",
         "has no format before its data"},
        {"no data", riff_wave(format), "", "has no data"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto path = dir.path() / ("case" + std::to_string(n++) + ".wav");
        if (c.file) std::ofstream(path, std::ios::binary) << *c.file;
        auto read = standin::read_wav_pcm(path);
        if (c.error.empty()) {
            ASSERT_TRUE(std::holds_alternative<std::string>(read))
                << std::get<standin::WavError>(read).text;
            EXPECT_EQ(std::get<std::string>(read), c.pcm);
        } else {
            ASSERT_TRUE(std::holds_alternative<standin::WavError>(read));
            const auto& text = std::get<standin::WavError>(read).text;
            EXPECT_EQ(text, c.error == "cannot read" ? "cannot read " + path.string()
                                                     : path.string() + " " + c.error);
        }
    }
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
                            (json.value("is_final", false) ? " final" : "") +
                            (json.value("from_finalize", false) ? " from_finalize" : ""));
        }
    };
    const std::string url = server->url() +
                            "?model=nova-3&interim_results=true&smart_format=true&encoding=linear16"
                            "&sample_rate=16000&channels=1&language=en";
    auto error = testing_support::run_task(runtime, with_connection(url, "Token T", body));
    ASSERT_FALSE(error) << error->text;
    // Half the line heard: one interim, then the flush's final, Metadata and the close.
    EXPECT_EQ(types, (std::vector<std::string>{"Results", "Results final from_finalize", "Metadata",
                                               "close 1000"}));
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

// Sends `steps` on a new connection to `server` (audio in 20 ms frames), then CloseStream, and
// yields the finals that say something, as transcripts_with_starts gives them.
std::vector<std::string> spoken_finals(const sttstandin::Server& server, rt::Runtime& runtime,
                                       const std::vector<Step>& steps) {
    const std::string url = server.url() +
                            "?model=nova-3&interim_results=true&smart_format=true&encoding=linear16"
                            "&sample_rate=16000&channels=1&language=en";
    std::vector<std::string> finals;
    auto body = [&](net::WsConnection& c) -> rt::Task<void> {
        for (const auto& step : steps) {
            if (step.keep_alive) co_await c.sender.send_text(R"({"type":"KeepAlive"})");
            const std::string_view pcm = step.pcm;
            for (std::size_t at = 0; at < pcm.size(); at += 640) {
                const auto frame = pcm.substr(at, 640);
                co_await c.sender.send_binary(
                    {reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()});
            }
        }
        co_await c.sender.send_text(R"({"type":"CloseStream"})");
        std::vector<std::string> messages;
        for (;;) {
            auto message = co_await c.receiver.next();
            if (!message || !*message || (*message)->kind == net::WsMessage::Kind::Close) break;
            messages.push_back((*message)->data);
        }
        for (auto& heard : transcripts_with_starts(messages)) {
            if (heard.find('!') != std::string::npos && heard[0] != '!') finals.push_back(heard);
        }
    };
    auto error = testing_support::run_task(runtime, with_connection(url, "Token T", body));
    EXPECT_FALSE(error) << error->text;
    return finals;
}

// Two connections with the same recording, as after a language change: the second, opened
// 2.3 s into it, is transcribed from there, its times counted from its own first byte.
TEST(SttStandinServer, ConnectionOpenedMidRecordingHearsWhatFollows) {
    const std::string meeting = recorded_meeting(7);
    sttstandin::Options options;
    options.script = recorded_script();
    options.speech_gate = true;
    options.recordings = {meeting};
    auto server = sttstandin::Server::start(options);
    rt::Runtime runtime(2);
    EXPECT_EQ(spoken_finals(*server, runtime, {audio(meeting)}),
              (std::vector<std::string>{"alpha bravo! 0.50", "charlie delta echo foxtrot! 2.00",
                                        "golf hotel! 4.00", "india juliet! 6.00"}));
    EXPECT_EQ(
        spoken_finals(*server, runtime, {audio(std::string_view(meeting).substr(byte_at(2.3)))}),
        (std::vector<std::string>{"echo foxtrot! 0.20", "golf hotel! 1.70", "india juliet! 3.70"}));
    EXPECT_EQ(server->connections().size(), 2u);
}

// One connection carries two meetings, as the client keeps it open between them: the other
// side's channel while the user's line is under way, KeepAlives only, then the channel from
// its start again. The second meeting is heard from its own first line, its times going on past
// the first's.
TEST(SttStandinServer, ConnectionCarryingTwoMeetingsHearsTheSecondFromItsStart) {
    const std::string them = them_channel();
    sttstandin::Options options;
    options.script = two_channel_script();
    options.speech_gate = true;
    options.recordings = {them, me_channel()};
    auto server = sttstandin::Server::start(options);
    rt::Runtime runtime(2);
    const std::vector<Step> steps = {audio(std::string_view(them).substr(0, byte_at(5.0))),
                                     kKeepAlive, kKeepAlive, audio(them)};
    EXPECT_EQ(spoken_finals(*server, runtime, steps),
              (std::vector<std::string>{"alpha bravo charlie! 0.50", "delta echo foxtrot! 2.50",
                                        "alpha bravo charlie! 5.50", "delta echo foxtrot! 7.50",
                                        "juliet kilo lima! 11.50"}));
}

}  // namespace
