// A local stand-in for the live-transcription WebSocket service, for tests and `make run`:
// upgrades /v1/listen for a known token and the seven query parameters in order, receives PCM
// (16-bit mono, 16 kHz: 32000 bytes a second) and answers `Results` messages from a timed
// script matched to the audio received, interim ones with growing word prefixes, then a final.
// Given the recordings the script was timed against, a connection opened in the middle of them
// (a reconnect) transcribes what is said from where its audio lies in them on, with times from
// its own first byte, as the real service does; audio found in none plays the script from its
// start. A connection whose audio jumps (a KeepAlive, then a new meeting from its start; a
// capture that loops) finds its place again, its times going on from its first byte.
// Finalize and CloseStream finalise the lines under way with the words begun. Faults can be
// injected per connection; every connection is recorded.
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

// The script played against one connection's audio: a pure function of the bytes and KeepAlives
// received (and of the recordings).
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
    // recordings, and stays so.
    // Once found, the player loses its place on a KeepAlive and on voiced audio that differs
    // from the recording where it should lie (silence never does), and from that jump point
    // holds the audio back and searches again. Found where it was expected, nothing changes.
    // Found elsewhere, the script is laid anew from the jump point on as a connection opened
    // there would hear it, times going on from the first byte; the line under way at the jump
    // is never finalised. Found nowhere, the script plays on as if the audio had followed.
    ScriptPlayer(std::vector<ScriptLine> lines, bool speech_gate, Recordings recordings = {});

    // The `Results` messages due once `pcm` has arrived.
    std::vector<std::string> advance(std::span<const std::uint8_t> pcm);
    // On KeepAlive: no audio flowed for a while, so the next may lie anywhere in the recordings.
    void keep_alive();
    // On Finalize: a final for a line under way with the words begun by then (at least one),
    // marked `from_finalize`; nothing when no line is under way. The lines after it are heard
    // from the audio that follows. Audio still held back plays first, as for `flush`.
    std::vector<std::string> finalize();
    // On CloseStream: what `finalize` sends, then the `Metadata` message. Audio still held back
    // plays first, on the script as it stands: from its start while the connection's place was
    // never found, on from the place lost otherwise.
    std::vector<std::string> flush();

    // Seconds of this connection's audio played (held audio counts once it plays).
    double seconds_received() const;

  private:
    struct LineState {
        std::size_t words_sent = 0;
        std::optional<double> heard_at;  // seconds of audio at its first voiced sample
        bool done = false;
    };
    // A sample's first byte, when a chunk ended between its two.
    struct HalfSample {
        std::uint8_t low = 0;
        bool present = false;
    };
    // Where the connection's audio lies: recording byte = connection byte + `offset`.
    struct Place {
        std::size_t recording = 0;
        std::int64_t offset = 0;
    };
    // The audio received from `from` on while the connection's place is searched for. Only the
    // bytes from the first voiced sample on are kept: what comes before is silence.
    struct Held {
        std::uint64_t from = 0;  // the jump point: the connection's byte the hold starts at
        HalfSample half;         // the sample under way at `from`, then at the held end
        std::vector<std::pair<std::size_t, std::size_t>> chunks;  // sizes, run-length: (size, n)
        std::uint64_t bytes = 0;
        std::optional<std::uint64_t> voiced_from;  // the first voiced sample's position
        std::string voiced;                        // the bytes from there on
    };
    // When the line plays on this connection: as scripted, or shifted to where it was heard.
    std::pair<double, double> span_of(std::size_t line) const;
    std::vector<std::string> play(std::span<const std::uint8_t> pcm);
    std::vector<std::string> due(bool flushing);
    // Whether the voiced samples of `pcm` are the recording's where the place says they lie.
    bool follows(std::span<const std::uint8_t> pcm) const;
    // Holds the audio back from here on, to search for the connection's place again.
    void lose_place();
    void hold(std::span<const std::uint8_t> pcm);
    // Looks for the held audio once it has a window of voice, and releases it when it can.
    std::vector<std::string> search();
    // Takes `found` as the connection's place (nothing: the place stays as it was), and plays
    // what was held.
    std::vector<std::string> release(std::optional<Place> found);
    // Lays the script anew onto the connection's time from byte `from` on, for `place`.
    void lay(std::uint64_t from, const Place& place);
    // Plays the held chunks as they came, each in one piece.
    std::vector<std::string> replay(const Held& held);

    const std::vector<ScriptLine> script_;
    std::vector<ScriptLine> lines_;  // in the connection's time once its place is known
    std::vector<LineState> states_;
    // The parts of lines that are never voiced but, as in the script, are no silence: those
    // under way where the script was laid, cut before their first word kept, and those under
    // way at a jump, from their start to the jump.
    std::vector<std::pair<double, double>> cut_;
    bool speech_gate_;
    Recordings recordings_;
    std::optional<Place> place_;  // once found; kept while it is searched again
    std::optional<Held> held_;    // while the connection's place is searched for
    std::uint64_t bytes_ = 0;
    std::uint64_t silent_seconds_sent_ = 0;
    HalfSample half_;
};

struct Fault {
    enum class Kind {
        Refuse,              // answer the upgrade with `value` (401, 429, ...)
        StallBeforeUpgrade,  // read the request, never answer
        StallAfterUpgrade,   // upgrade, then never read or write again
        StallAtClose,        // on CloseStream stop reading: a close is never answered
        IgnoreFinalize,      // never answer Finalize (the lines under way play on)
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
    // Closes every connection still open with `code`, as the service ends a stream.
    void close_connections(std::uint16_t code);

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
