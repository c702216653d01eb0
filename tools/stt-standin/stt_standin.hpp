// A local stand-in for the live-transcription WebSocket service, for tests and `make run`:
// upgrades /v1/listen for a known token and the seven query parameters in order, receives PCM
// (16-bit mono, 16 kHz: 32000 bytes a second) and answers `Results` messages from a timed
// script matched to the audio received, interim ones with growing word prefixes, then a final.
// Given the recordings the script was timed against, a connection opened in the middle of them
// (a reconnect) transcribes what is said from where its audio lies in them on, with times from
// its own first byte, as the real service does; audio found in none plays the script from its
// start. Faults can be injected per connection; every connection is recorded.
//
// Beast and Asio-SSL stay inside the .cpp files: this header is cheap to include.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sttstandin {

inline constexpr std::size_t kBytesPerSecond = 32'000;

struct ScriptLine {
    double start = 0;  // seconds of audio received
    double end = 0;
    std::string text;
};

// Lines "START END TEXT"; blank lines and lines starting with '#' are skipped. An error names
// the first bad line.
struct ScriptError {
    std::string text;
};
std::variant<std::vector<ScriptLine>, ScriptError> parse_script(std::string_view text);

// The PCM bytes (16-bit little-endian, mono, 16 kHz) of the recordings a script was timed
// against, shared read-only by every connection's player.
using Recordings = std::shared_ptr<const std::vector<std::string>>;

// The script played against one connection's audio: a pure function of the bytes received (and
// of the recordings).
class ScriptPlayer {
  public:
    // The audio the player holds back to find its place in the recordings: 0.1 s.
    static constexpr std::size_t kWindowBytes = 3'200;

    // `speech_gate`: voice a line only where this connection's audio is not silent, from the
    // first voiced sample inside the line's span on and for the line's length, as a recogniser
    // follows the sound (a delayed copy of a voice is transcribed that much later).
    // `recordings`: with any, the player holds the audio back until it has `kWindowBytes` from
    // the first voiced sample on and looks for them in the recordings. Found, the connection
    // starts that far into the script: lines over by then are never voiced, a line under way
    // keeps the words whose share of its span starts there or later, and every time sent counts
    // from the connection's first byte. Not found, the script plays from its start, as without
    // recordings.
    ScriptPlayer(std::vector<ScriptLine> lines, bool speech_gate, Recordings recordings = {});

    // The `Results` messages due once `pcm` has arrived.
    std::vector<std::string> advance(std::span<const std::uint8_t> pcm);
    // On CloseStream: a final for a line under way, then the `Metadata` message. Audio still
    // held back plays first, from the script's start.
    std::vector<std::string> flush();

    // Seconds of this connection's audio played (held audio counts once it plays).
    double seconds_received() const;

  private:
    struct LineState {
        std::size_t words_sent = 0;
        std::optional<double> heard_at;  // seconds of audio at its first voiced sample
        bool done = false;
    };
    // The audio received while the connection's place in the recordings is not known yet. Only
    // the bytes from the first voiced sample on are kept: what comes before is silence.
    struct Held {
        std::vector<std::pair<std::size_t, std::size_t>> chunks;  // sizes, run-length: (size, n)
        std::uint64_t bytes = 0;
        std::optional<std::uint64_t> voiced_from;  // the first voiced sample's position
        std::string voiced;                        // the bytes from there on
        std::uint8_t odd_byte = 0;
        bool has_odd_byte = false;
    };
    // When the line plays on this connection: as scripted, or shifted to where it was heard.
    std::pair<double, double> span_of(std::size_t line) const;
    std::vector<std::string> play(std::span<const std::uint8_t> pcm);
    std::vector<std::string> due(bool flushing);
    void hold(std::span<const std::uint8_t> pcm);
    // Moves the script to the connection's time, `origin` bytes into it, and plays what was held.
    std::vector<std::string> release(std::int64_t origin);
    // Plays the held chunks as they came, each in one piece.
    std::vector<std::string> replay(const Held& held);

    std::vector<ScriptLine> lines_;  // in the connection's time once its place is known
    std::vector<LineState> states_;
    // The parts of lines under way at the connection's start that are never voiced: as in the
    // script, they are no silence.
    std::vector<std::pair<double, double>> cut_;
    bool speech_gate_;
    Recordings recordings_;
    std::optional<Held> held_;  // while the connection's place is searched for
    std::uint64_t bytes_ = 0;
    std::uint64_t silent_seconds_sent_ = 0;
    std::uint8_t odd_byte_ = 0;
    bool has_odd_byte_ = false;
};

struct Fault {
    enum class Kind {
        Refuse,              // answer the upgrade with `value` (401, 429, ...)
        StallBeforeUpgrade,  // read the request, never answer
        StallAfterUpgrade,   // upgrade, then never read or write again
        StallAtClose,        // on CloseStream stop reading: a close is never answered
        Close,               // close with code `value` (1011)
        Text,                // send `text` as a text frame
        Binary,              // send `value` bytes as a binary frame
        Ping,                // send a ping
        Fin,                 // half-close TCP without a close frame
        Rst,                 // reset the connection
    };
    Kind kind;
    unsigned connection = 0;  // 1-based; 0: every connection
    unsigned value = 0;
    std::string text;
    // When (Close, Text, Binary, Ping, Fin, Rst): after this long after the upgrade and/or once
    // this much audio arrived; at the upgrade when neither is set.
    std::optional<std::chrono::milliseconds> after_time;
    std::optional<std::uint64_t> after_bytes;
};

// Parses "KIND[=VALUE][,conn=N][,after-ms=MS][,after-bytes=B]" (see --help).
std::optional<Fault> parse_fault(std::string_view text);

struct Options {
    bool tls = false;
    std::uint16_t port = 0;  // 0 picks a free one
    std::string token = "T";
    std::vector<ScriptLine> script;
    bool speech_gate = false;
    // The PCM bytes of the recordings the script was timed against (see ScriptPlayer); the
    // server shares them with every connection.
    std::vector<std::string> recordings;
    // Closes with 1011 after this long without audio or text (without audio only, when
    // `idle_audio_only`); nothing: never.
    std::optional<std::chrono::milliseconds> idle_close = std::chrono::seconds(10);
    bool idle_audio_only = false;
    std::vector<Fault> faults;
};

struct RecordedFrame {
    enum class Kind { Text, Binary };
    Kind kind;
    std::size_t size;
    std::string text;  // text frames only
    std::chrono::steady_clock::time_point at;
};

struct RecordedConnection {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    unsigned status = 0;                                       // 101 when upgraded
    std::vector<RecordedFrame> frames;
    std::uint64_t audio_bytes = 0;
    std::optional<std::uint16_t> client_close_code;  // the code of the client's close frame
    bool ended = false;
    std::chrono::steady_clock::time_point accepted_at;
    std::chrono::steady_clock::time_point upgraded_at;

    std::optional<std::string> header(std::string_view name) const;
};

class Server {  // listens on 127.0.0.1; serves on its own thread; stops in the destructor
  public:
    static std::unique_ptr<Server> start(Options options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // "ws://127.0.0.1:PORT/v1/listen" or "wss://..." (the endpoint, without a query).
    std::string url() const;
    std::uint16_t port() const;
    std::filesystem::path ca_file() const;  // TLS only

    // Replaces the faults for connections accepted from now on.
    void set_faults(std::vector<Fault> faults);

    std::vector<RecordedConnection> connections() const;
    // Waits until `condition` holds over the connections (checked at every change), at most
    // `limit`; false on time-out.
    bool wait_until(const std::function<bool(const std::vector<RecordedConnection>&)>& condition,
                    std::chrono::milliseconds limit) const;

    // The running server's state, defined where it serves; `start` makes it.
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

// The help text of the executable.
std::string_view usage();

}  // namespace sttstandin
