// The command line's fault syntax and help text.
#include <charconv>

#include "stt_standin.hpp"

namespace sttstandin {
namespace {

// Only a whole unsigned decimal counts. Empty text, a sign, spaces or trailing characters give
// nothing, and so does a value over 2^64 - 1, which from_chars reports as out of range.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The value a kind takes when its spec has no "=VALUE".
struct KindName {
    std::string_view name;
    Fault::Kind kind;
    unsigned default_value;
};
// Default values: refuse answers status 401, close uses code 1011 and binary sends 16 bytes. The
// other kinds default to 0.
constexpr KindName kKinds[] = {
    {"refuse", Fault::Kind::Refuse, 401},
    {"stall-before-upgrade", Fault::Kind::StallBeforeUpgrade, 0},
    {"stall-after-upgrade", Fault::Kind::StallAfterUpgrade, 0},
    {"stall-at-close", Fault::Kind::StallAtClose, 0},
    {"ignore-finalize", Fault::Kind::IgnoreFinalize, 0},
    {"close", Fault::Kind::Close, 1011},
    {"text", Fault::Kind::Text, 0},
    {"binary", Fault::Kind::Binary, 16},
    {"ping", Fault::Kind::Ping, 0},
    {"fin", Fault::Kind::Fin, 0},
    {"rst", Fault::Kind::Rst, 0},
};

}  // namespace

// The text up to the first comma is KIND[=VALUE], and the rest is a list of key=number options.
// For example, "close=4000,conn=2,after-ms=500" gives Close with value 4000, connection 2 and
// after_time 500 ms. Anything it cannot read gives nothing, never a partial fault.
std::optional<Fault> parse_fault(std::string_view text) {
    auto comma = text.find(',');
    auto head = text.substr(0, comma);
    auto rest = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    auto eq = head.find('=');
    auto name = head.substr(0, eq);
    const KindName* kind = nullptr;
    for (const auto& k : kKinds) {
        if (k.name == name) kind = &k;
    }
    if (kind == nullptr) return std::nullopt;
    // Starts from the kind's default value, with no text, no time and no byte count set.
    Fault fault{kind->kind, 0, kind->default_value, {}, std::nullopt, std::nullopt};
    if (eq != std::string_view::npos) {
        auto value = head.substr(eq + 1);
        // A text payload is taken as it stands and may hold '=', but not a comma, since the head
        // ends at the first comma. "text=a,b" fails because the option "b" has no '='.
        if (fault.kind == Fault::Kind::Text) {
            fault.text = std::string(value);
        } else {
            auto parsed = number(value);
            // Every numeric head value is capped at 65535, and so is one given to a kind such as
            // ping, which is still stored. "refuse=abc" and "close=70000" both fail.
            if (!parsed || *parsed > 65535) return std::nullopt;
            fault.value = static_cast<unsigned>(*parsed);
        }
    }
    // Each option needs key=number. An unknown key, or one without '=', fails the whole spec, and
    // a repeated key keeps its last value.
    while (!rest.empty()) {
        comma = rest.find(',');
        auto option = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        eq = option.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        auto key = option.substr(0, eq);
        auto value = number(option.substr(eq + 1));
        if (!value) return std::nullopt;
        if (key == "conn") {
            fault.connection = static_cast<unsigned>(*value);
        } else if (key == "after-ms") {
            fault.after_time = std::chrono::milliseconds(*value);
        } else if (key == "after-bytes") {
            fault.after_bytes = *value;
        } else {
            return std::nullopt;
        }
    }
    return fault;
}

// The help text that `run` prints for --help and -h. It documents the options parsed in main and
// the fault syntax above.
std::string_view usage() {
    return "usage: stt-standin [--port N] [--tls] [--token T] [--script FILE] [--speech-gate]\n"
           "                   [--recording FILE]... [--idle-close-s N] [--idle-audio-only]\n"
           "                   [--fault SPEC]...\n"
           "\n"
           "A live-transcription WebSocket server on 127.0.0.1 (port 0 picks a free one).\n"
           "Upgrades /v1/listen only for Authorization \"Bearer T\" or \"Token T\" (else 401) and\n"
           "the query model, interim_results, smart_format, encoding, sample_rate, channels,\n"
           "language in this order (else 400). Audio: 16-bit mono PCM, 32000 bytes a second.\n"
           "Text {\"type\":\"KeepAlive\"}: no reply. {\"type\":\"Finalize\"}: finals for lines\n"
           "under way with the words begun (\"from_finalize\": true); the connection stays open.\n"
           "{\"type\":\"CloseStream\"}: the same finals, a Metadata message, close 1000.\n"
           "  --tls               TLS with a CA generated at start; prints \"ca: PATH\"\n"
           "  --token T           the accepted token (default T)\n"
           "  --script FILE       lines \"START END TEXT\" in seconds of audio received; as the\n"
           "                      audio passes a line: interim Results with growing word\n"
           "                      prefixes, then a final; every uncovered second of audio gets\n"
           "                      an empty final\n"
           "  --speech-gate       voice a line only where the connection's audio is not silent,\n"
           "                      timed from its first voiced sample within the line's span\n"
           "  --recording FILE    a 16 kHz mono 16-bit PCM WAV file the script was timed\n"
           "                      against (repeatable). A connection's audio is held back\n"
           "                      until its first 0.1 s of voice, which is looked for in\n"
           "                      them: found, the connection starts there in the script\n"
           "                      (lines already over are skipped, a line under way keeps\n"
           "                      its later words, times count from the connection's first\n"
           "                      byte); not found, the script plays from its start.\n"
           "                      Once found, a KeepAlive or voiced audio that is not the\n"
           "                      recording's where it should lie makes it search again\n"
           "                      from there: found elsewhere, the script goes on from that\n"
           "                      place (a line cut off is never finalised); not found, it\n"
           "                      plays on as if the audio had followed\n"
           "  --idle-close-s N    close 1011 after N s without audio or text (default 10; 0: "
           "never)\n"
           "  --idle-audio-only   count only audio as activity for the idle close\n"
           "  --fault SPEC        KIND[=VALUE][,conn=N][,after-ms=MS][,after-bytes=B]\n"
           "                      conn: the n-th connection only (default every one)\n"
           "                      after-ms / after-bytes: when, counted from the upgrade\n"
           "    refuse=STATUS          answer the upgrade with STATUS (default 401)\n"
           "    stall-before-upgrade   read the request, never answer\n"
           "    stall-after-upgrade    upgrade, then never read or write\n"
           "    stall-at-close         on CloseStream stop reading (a close stays unanswered)\n"
           "    ignore-finalize        never answer Finalize\n"
           "    close=CODE             close with CODE (default 1011)\n"
           "    text=PAYLOAD           send a raw text frame\n"
           "    binary=SIZE            send a binary frame of SIZE zero bytes (default 16)\n"
           "    ping                   send a ping frame\n"
           "    fin                    half-close TCP without a close frame\n"
           "    rst                    reset the connection\n"
           "Prints the endpoint URL on the first line of standard output.\n";
}

}  // namespace sttstandin
