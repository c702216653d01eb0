// A stand-in for the capture sidecar: plays two WAV files as the system-audio and microphone
// streams, answers screen-text and document requests, and can misbehave on request.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "wav.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Plays two PCM tracks as length-prefixed audio frames on standard output and answers JSON-line
// requests from standard input, all on one thread. main loads a Scenario from a JSON file and then
// from environment variables, applies its on_start action, and then loops. In each round, poll
// waits on standard input for as long as poll_timeout allows, which is until the Player's next
// tick or the Replies queue's next due answer, whichever comes first. Each complete line goes to
// handle_request, then due answers are flushed and due audio ticks are written. Every output
// record, audio or JSON, uses append_frame's layout: a 4-byte little-endian length, then a 1-byte
// type.
constexpr std::string_view kHelp =
    R"(nevlo-sidecar (stand-in): plays two 16 kHz mono 16-bit WAV files as the sidecar's
audio frames and answers its requests, for tests and local runs.

Requests, one JSON line each on standard input:
  {"cmd":"start_audio"}           start writing 20 ms frames at real-time pace, first file on
                                  channel 0 (system audio), second on channel 1 (microphone);
                                  answers {"type":"status","audio":true}
  {"cmd":"stop_audio"}            stop; answers {"type":"status","audio":false}
  {"cmd":"ocr"}                   answers {"type":"ocr","text":<ocr_text>}
  {"cmd":"extract_text","path":P} answers {"type":"doc",...} with the text of a .txt or .md
                                  file, or an "error" for anything it cannot read whole (a
                                  folder, a read error) or cannot fit in one frame (16 MiB)
  for tests: {"cmd":"exit","code":N}, {"cmd":"crash"} (abort), {"cmd":"garbage","bytes":N}
  (garbage is N bytes 0xFF; the reader's resynchronisation may then take the next frame's
  header for a long length and wait for it, so send it last)
  The end of standard input ends the program with code 0.

Settings, from the JSON object in the file named by VANTREL_SIDECAR_SCENARIO (keys as below),
each overridden by its environment variable:
  them_wav   VANTREL_SIDECAR_THEM_WAV   WAV for channel 0 (none: the channel stays quiet)
  me_wav     VANTREL_SIDECAR_ME_WAV     WAV for channel 1 (none: the channel stays quiet)
  loop       VANTREL_SIDECAR_LOOP       true/1: start over at the end (default); false/0: stop
                                        when both files have ended and report audio false
  ocr_text   VANTREL_SIDECAR_OCR_TEXT   the screen text (default empty)
  pace       VANTREL_SIDECAR_PACE       speed factor, 1 = real time (default), 0 = no waiting
  on_start   VANTREL_SIDECAR_ON_START   run (default), exit:N (exit at once with code N),
                                        crash (abort at once), garbage:N (write N bytes of
                                        garbage, then run)
  stderr     VANTREL_SIDECAR_STDERR     a line written to standard error at start
  reply_delay_ms VANTREL_SIDECAR_REPLY_DELAY_MS  delay of every "ocr" and "doc" answer after its
                                        request (default 0); answers keep the requests' order
A value of the wrong type is reported on standard error, and the program exits with code 2.
)";

// 16000 samples a second for 0.02 s is 320 samples, at 2 bytes each 640; the last frame of a track
// may be shorter.
constexpr std::size_t kFrameBytes = 640;  // 20 ms of 16 kHz 16-bit mono
constexpr auto kFramePeriod = std::chrono::milliseconds(20);
// extract_text compares a whole serialised answer against this, so an answer of exactly 16777216
// bytes still passes.
constexpr std::size_t kMaxPayload = 16777216;  // the frame format's limit, that value included

// Fields start at these defaults, then the scenario file overwrites them, then the environment
// variables do; a zero reply_delay means answers are written at once.
struct Scenario {
    std::string them_wav;
    std::string me_wav;
    bool loop = true;
    std::string ocr_text;
    double pace = 1.0;
    std::string on_start = "run";
    std::string stderr_line;
    std::chrono::milliseconds reply_delay{0};
};

// Ends with code 2 after one prefixed line on standard error; read_wav also uses it, so a bad WAV
// file ends the run instead of playing silence.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "nevlo-sidecar: %s\n", message.c_str());
    std::exit(2);
}

// Only the exact texts "1" and "true" give true; "TRUE", "yes" or anything else gives false rather
// than an error.
bool parse_bool(const std::string& text) {
    return text == "1" || text == "true";
}

// `object[key]` into `out` when present; the complaint when it has another type.
template <class T>
std::optional<std::string> take(const Json& object, const char* key, T& out) {
    // Returns the complaint instead of failing so each caller picks the outcome: load_scenario
    // exits, and handle_request answers with an error message; a missing key leaves `out`
    // untouched.
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    if constexpr (std::is_same_v<T, bool>) {
        if (!found->is_boolean()) return std::string("`") + key + "` must be true or false";
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!found->is_string()) return std::string("`") + key + "` must be a string";
    } else if constexpr (std::is_floating_point_v<T>) {
        // Any JSON number, whole or not, is accepted for a floating target such as pace.
        if (!found->is_number()) return std::string("`") + key + "` must be a number";
    } else {
        // Integer targets take only non-negative whole numbers: -1 or 2.5 for reply_delay_ms, or
        // for a request's code, is refused before get<T> could convert it.
        if (!found->is_number_unsigned()) {
            return std::string("`") + key + "` must be a whole number, 0 or more";
        }
    }
    out = found->get<T>();
    return std::nullopt;
}

Scenario load_scenario() {
    Scenario s;
    // An unset or empty VANTREL_SIDECAR_SCENARIO skips the file, leaving the defaults for the
    // environment to override.
    if (const char* file = std::getenv("VANTREL_SIDECAR_SCENARIO"); file && *file) {
        std::ifstream in(file);
        if (!in) fail(std::string("cannot read the scenario ") + file);
        // With exceptions off, bad JSON gives a discarded value, which is_object rejects, so
        // malformed and non-object files end the same way.
        const Json j = Json::parse(in, nullptr, false);
        if (!j.is_object()) fail(std::string("the scenario is not a JSON object: ") + file);
        // Taken as a plain count, since take has no case for a duration; it is converted only
        // after all keys are valid.
        std::uint64_t delay_ms = 0;
        // Every take runs while the list is built, before any complaint is checked; the first
        // complaint in key order ends the program.
        for (const auto& complaint :
             {take(j, "them_wav", s.them_wav), take(j, "me_wav", s.me_wav), take(j, "loop", s.loop),
              take(j, "ocr_text", s.ocr_text), take(j, "pace", s.pace),
              take(j, "on_start", s.on_start), take(j, "stderr", s.stderr_line),
              take(j, "reply_delay_ms", delay_ms)}) {
            if (complaint) fail("scenario " + std::string(file) + ": " + *complaint);
        }
        s.reply_delay = std::chrono::milliseconds(delay_ms);
    }
    auto env = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    if (auto v = env("VANTREL_SIDECAR_THEM_WAV")) s.them_wav = *v;
    if (auto v = env("VANTREL_SIDECAR_ME_WAV")) s.me_wav = *v;
    if (auto v = env("VANTREL_SIDECAR_LOOP")) s.loop = parse_bool(*v);
    if (auto v = env("VANTREL_SIDECAR_OCR_TEXT")) s.ocr_text = *v;
    // strtod gives 0 for text that is not a number, and the Player treats 0 or less as no waiting,
    // not as an error.
    if (auto v = env("VANTREL_SIDECAR_PACE")) s.pace = std::strtod(v->c_str(), nullptr);
    if (auto v = env("VANTREL_SIDECAR_ON_START")) s.on_start = *v;
    if (auto v = env("VANTREL_SIDECAR_STDERR")) s.stderr_line = *v;
    if (auto v = env("VANTREL_SIDECAR_REPLY_DELAY_MS")) {
        std::uint64_t delay_ms = 0;
        // from_chars must consume the whole value: "10ms", "-5" or an empty value exits with code
        // 2 instead of being cut short.
        const auto [end, error] = std::from_chars(v->data(), v->data() + v->size(), delay_ms);
        if (error != std::errc() || end != v->data() + v->size()) {
            fail("VANTREL_SIDECAR_REPLY_DELAY_MS must be a whole number, 0 or more: " + *v);
        }
        s.reply_delay = std::chrono::milliseconds(delay_ms);
    }
    return s;
}

// The PCM bytes of a 16 kHz mono 16-bit WAV file; an empty path gives none.
std::string read_wav(const std::string& path) {
    // An empty path gives an empty track, which tick skips, so that channel stays quiet.
    if (path.empty()) return {};
    auto pcm = standin::read_wav_pcm(path);
    // Any WavError ends the program through fail with its text; otherwise the channel holds the
    // bytes read_wav_pcm returned.
    if (auto* error = std::get_if<standin::WavError>(&pcm)) fail(error->text);
    return std::get<std::string>(std::move(pcm));
}

void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // A short write drops only the written prefix and loops, and EINTR retries; because
        // SIGPIPE is ignored, a closed pipe arrives here as an error and ends the program with
        // code 0.
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) std::exit(0);  // the parent has gone
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void append_frame(std::string& out, std::uint8_t type, std::string_view payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    // Lowest byte first: a 640-byte payload gives 80 02 00 00, then the type byte. Appending lets
    // tick put both channels into one buffer.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(length >> shift));
    out.push_back(static_cast<char>(type));
    out.append(payload);
}

void write_frame(std::uint8_t type, std::string_view payload) {
    std::string frame;
    // Header plus payload is reserved so the frame is built with one allocation and sent through
    // one write_all.
    frame.reserve(5 + payload.size());
    append_frame(frame, type, payload);
    write_all(frame);
}

void write_message(const Json& message) {
    // Type 2 marks JSON messages, while audio frames carry channel 0 or 1. The replace handler
    // turns invalid UTF-8 into replacement characters instead of throwing, so a document with such
    // bytes still gets an answer.
    write_frame(2, message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Raw bytes with no frame header, so the reader sees data that does not start a valid frame.
void write_garbage(std::size_t count) {
    write_all(std::string(count, '\xff'));
}

std::string lower_extension(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    // A dot only counts after the last slash: "/a.b/readme" gives no extension, and "notes.TXT"
    // gives ".txt".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = path.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return ext;
}

Json doc_error(std::string message) {
    // Error answers keep the success keys, with empty text, so a reader can check "error" on every
    // doc answer.
    return Json{{"type", "doc"}, {"text", ""}, {"error", std::move(message)}};
}

// The whole file, or the reason it cannot be read whole: a folder or a failed read is an
// error, never an empty or partial text.
std::optional<std::string> read_whole(const std::string& path, std::string& text) {
    // Returns strerror text for the step that failed; after a failed read, `text` may hold a
    // prefix, which extract_text discards.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    struct stat info {};
    // A folder opens read-only without error, so fstat catches it here and it is reported as
    // EISDIR.
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        // info was value-initialised, so after a failed fstat S_ISDIR sees mode 0 and fstat's
        // errno is the one reported.
        const int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
        ::close(fd);
        return std::strerror(error);
    }
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // EINTR repeats the read without losing what was already appended; a read of 0 bytes marks
        // the end of the file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return std::strerror(error);
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::nullopt;
}

Json extract_text(const std::string& path) {
    const std::string ext = lower_extension(path);
    // The type is checked first, so unsupported files are never opened.
    if (ext != ".txt" && ext != ".md") return doc_error("unsupported document type: " + path);
    std::string text;
    if (auto failed = read_whole(path, text))
        return doc_error("cannot read " + path + ": " + *failed);
    Json doc{{"type", "doc"}, {"text", std::move(text)}, {"error", nullptr}};
    // The answer must fit in one frame: a larger one would be refused whole by the reader.
    const auto size = doc.dump(-1, ' ', false, Json::error_handler_t::replace).size();
    if (size > kMaxPayload) {
        return doc_error("document too large: " + path + " (" + std::to_string(size) +
                         " bytes as a message, a frame holds " + std::to_string(kMaxPayload) + ")");
    }
    return doc;
}

// Answers to "ocr" and "extract_text", each written `delay` after its request, in order.
class Replies {
  public:
    // With a zero delay, add writes at once and pending_ stays empty, so next_due never gives a
    // time.
    explicit Replies(std::chrono::milliseconds delay) : delay_(delay) {}

    void add(Json message) {
        if (delay_.count() == 0) {
            write_message(message);
            return;
        }
        // The due time is counted from when handle_request processes the request line.
        pending_.push_back({Clock::now() + delay_, std::move(message)});
    }

    // Writes every answer that is due.
    void flush() {
        // Checking only the front is enough: once it is not due, nothing behind it is due either.
        while (!pending_.empty() && Clock::now() >= pending_.front().due) {
            write_message(pending_.front().message);
            pending_.pop_front();
        }
    }

    // poll_timeout uses this; the front is always the earliest.
    std::optional<Clock::time_point> next_due() const {
        if (pending_.empty()) return std::nullopt;
        return pending_.front().due;
    }

  private:
    struct Pending {
        Clock::time_point due;
        Json message;
    };
    std::chrono::milliseconds delay_;
    std::deque<Pending> pending_;  // the same delay for all: due times never decrease
};

class Player {
  public:
    // Both WAV files are read here, so a bad file ends the program before any request is read. A
    // pace of 2 gives a 10 ms period and 0.5 gives 40 ms; a pace of 0 or less makes every tick due
    // at once, and main's burst limit then sets the rate.
    Player(const Scenario& scenario)
        : tracks_{read_wav(scenario.them_wav), read_wav(scenario.me_wav)},
          loop_(scenario.loop),
          period_(scenario.pace > 0
                      ? std::chrono::duration_cast<Clock::duration>(kFramePeriod / scenario.pace)
                      : Clock::duration::zero()) {}

    bool playing() const { return playing_; }
    Clock::time_point next_tick() const { return next_; }

    void start() {
        playing_ = true;
        // Starting rewinds both channels, even after an earlier stop; setting next_ to now makes
        // the first tick due at once.
        positions_[0] = positions_[1] = 0;
        next_ = Clock::now();
        write_message(Json{{"type", "status"}, {"audio", true}});
    }

    // Answers status false even when not playing, and keeps the positions, which start resets
    // anyway.
    void stop() {
        playing_ = false;
        write_message(Json{{"type", "status"}, {"audio", false}});
    }

    // Writes one 20 ms frame per channel that still has audio, both in one write, as a
    // capture that delivers the two sides of one period together.
    void tick() {
        std::string frames;
        bool any = false;
        for (std::uint8_t channel = 0; channel < 2; ++channel) {
            const std::string& track = tracks_[channel];
            std::size_t& at = positions_[channel];
            // With loop on, an ended channel restarts before its frame is cut; an empty track
            // stays at 0 and the next line skips it.
            if (loop_ && at >= track.size()) at = 0;
            if (at >= track.size()) continue;
            // Frames are 640 bytes except the last one of a track: 1000 PCM bytes give 640, then
            // 360.
            const std::size_t n = std::min(kFrameBytes, track.size() - at);
            append_frame(frames, channel, std::string_view(track).substr(at, n));
            at += n;
            any = true;
        }
        // Both channels go out in one write; when neither has audio, frames is empty and nothing
        // is written.
        write_all(frames);
        // The schedule advances from the previous tick, not from now, so a late loop catches up
        // through main's burst instead of drifting.
        next_ += period_;
        // Stops only when some track exists and every track has ended, which cannot happen with
        // loop on; with both tracks empty, it keeps ticking without writing.
        if (!any && !(tracks_[0].empty() && tracks_[1].empty())) stop();
    }

  private:
    // The index is also the frame type: 0 holds them_wav and 1 holds me_wav.
    std::string tracks_[2];
    std::size_t positions_[2] = {0, 0};
    bool loop_;
    Clock::duration period_;
    bool playing_ = false;
    // Used only while playing_ is set; start sets it.
    Clock::time_point next_;
};

void handle_request(const std::string& line, Player& player, const Scenario& scenario,
                    Replies& replies) {
    // A line that is not a JSON object leaves cmd empty and falls through to the "unknown request"
    // answer, which quotes the line.
    const Json request = Json::parse(line, nullptr, false);
    std::string cmd;
    std::string path;
    std::uint64_t code = 0;
    // Defaults for requests that omit these fields: "exit" without a code exits with 0, and
    // "garbage" without bytes writes 16 bytes.
    std::uint64_t bytes = 16;
    if (request.is_object()) {
        // A field of the wrong type rejects the whole request, even a field the command does not
        // use, such as path on "ocr".
        for (const auto& complaint : {take(request, "cmd", cmd), take(request, "path", path),
                                      take(request, "code", code), take(request, "bytes", bytes)}) {
            if (complaint) {
                write_message(Json{{"type", "error"}, {"message", "bad request: " + *complaint}});
                return;
            }
        }
    }
    if (cmd == "start_audio") {
        player.start();
    } else if (cmd == "stop_audio") {
        player.stop();
    } else if (cmd == "ocr") {
        replies.add(Json{{"type", "ocr"}, {"text", scenario.ocr_text}});
    } else if (cmd == "extract_text") {
        // The file is read now, when the request arrives; only the written answer waits for the
        // delay.
        replies.add(extract_text(path));
    } else if (cmd == "exit") {
        // Exits at once; delayed answers still pending are never written.
        std::exit(static_cast<int>(code));
    } else if (cmd == "crash") {
        std::abort();
    } else if (cmd == "garbage") {
        // Written at once, ahead of any delayed answers still pending.
        write_garbage(bytes);
    } else {
        write_message(Json{{"type", "error"}, {"message", "unknown request: " + line}});
    }
}

// Runs before the Player reads any WAV file and before any output, so exit: and crash write
// nothing at all.
void apply_on_start(const std::string& on_start) {
    if (on_start == "run") return;
    if (on_start == "crash") std::abort();
    // atoi gives 0 for text that is not a number, so "exit:" or "exit:x" exits with code 0.
    if (on_start.rfind("exit:", 0) == 0) std::exit(std::atoi(on_start.c_str() + 5));
    if (on_start.rfind("garbage:", 0) == 0) {
        // "garbage:" with no count writes nothing and then runs.
        write_garbage(static_cast<std::size_t>(std::atol(on_start.c_str() + 8)));
        return;
    }
    fail("unknown on_start: " + on_start);
}

// Milliseconds until the earlier of the next due answer and, while playing, the next tick; -1
// makes poll wait for input alone.
int poll_timeout(const Player& player, const Replies& replies) {
    std::optional<Clock::time_point> next = replies.next_due();
    if (player.playing() && (!next || player.next_tick() < *next)) next = player.next_tick();
    if (!next) return -1;
    // Rounding up avoids waking a fraction early and spinning, so 2.3 ms left gives 3; a time
    // already past gives 0, and poll then only checks input.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count()));
}

}  // namespace

int main(int argc, char** argv) {
    // Any argument prints the help: --help or -h goes to standard output with code 0, and anything
    // else goes to standard error with code 2.
    if (argc > 1) {
        const std::string_view arg = argv[1];
        std::fwrite(kHelp.data(), 1, kHelp.size(),
                    arg == "--help" || arg == "-h" ? stdout : stderr);
        return arg == "--help" || arg == "-h" ? 0 : 2;
    }
    std::signal(SIGPIPE, SIG_IGN);  // a parent that has gone shows as EPIPE
    const Scenario scenario = load_scenario();
    apply_on_start(scenario.on_start);
    if (!scenario.stderr_line.empty()) std::fprintf(stderr, "%s\n", scenario.stderr_line.c_str());
    Player player(scenario);
    Replies replies(scenario.reply_delay);

    // Holds bytes not yet ended by a newline; a partial line waits here for the next read.
    std::string pending;
    char chunk[4096];
    for (;;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&input, 1, poll_timeout(player, replies));
        // EINTR falls through with ready negative, so delayed answers and ticks still go out
        // before the next poll.
        if (ready < 0 && errno != EINTR) return 1;
        if (ready > 0) {
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            // Delayed answers still pending and any unfinished line are dropped.
            if (n == 0) return 0;  // the parent closed our standard input
            if (n > 0) pending.append(chunk, static_cast<std::size_t>(n));
            // Every complete line in the buffer is handled, in order, before this round's flush
            // and ticks.
            for (auto end = pending.find('\n'); end != std::string::npos;
                 end = pending.find('\n')) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                handle_request(line, player, scenario, replies);
            }
        }
        replies.flush();
        // A bounded burst, so requests are still read when there is no waiting (pace 0).
        for (int burst = 0; burst < 50 && player.playing() && Clock::now() >= player.next_tick();
             ++burst) {
            // At real-time pace, a wake-up finds one tick due; after a stall, up to 50 frames, one
            // second of audio at pace 1, go out to catch up.
            player.tick();
        }
    }
}
