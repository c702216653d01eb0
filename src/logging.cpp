#include "logging.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "text/utf8.hpp"
#include "text/whitespace.hpp"

namespace logging {
namespace {

struct Installed {
    Filter filter;
    bool color;
};

struct Capture {
    Filter filter;
    Sink sink;
    // Writers hold it shared while they call the sink; the guard's end waits for them and
    // closes the capture, so no record reaches a sink whose owner is gone.
    std::shared_mutex in_use;
    bool closed = false;
};

// The process-wide logger: set once, never freed (records may be written until exit).
std::atomic<const Installed*> g_installed{nullptr};
// A test's capture, when one is active.
std::atomic<std::shared_ptr<Capture>> g_capture;

std::optional<Level> parse_level(std::string_view text, bool& is_level) {
    is_level = true;
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "trace" || lower == "5") return Level::Trace;
    if (lower == "debug" || lower == "4") return Level::Debug;
    if (lower == "info" || lower == "3") return Level::Info;
    if (lower == "warn" || lower == "2") return Level::Warn;
    if (lower == "error" || lower == "1") return Level::Error;
    if (lower == "off" || lower == "0") return std::nullopt;
    is_level = false;
    return std::nullopt;
}

bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    return std::ranges::all_of(target, [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c >= 0x80;
    });
}

bool target_matches(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (!target.starts_with(directive)) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

constexpr std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace:
            return "\x1b[35m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Error:
            return "\x1b[31m";
    }
    return "";
}

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex_byte(std::string& out, std::string_view prefix, unsigned value) {
    out += prefix;
    out += kHexDigits[(value >> 4) & 0xF];
    out += kHexDigits[value & 0xF];
}

// Printable ASCII but the backslash goes out as it is; everything else is looked at.
bool needs_care(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte >= 0x7F || c == '\\';
}

// Characters past ASCII that are written as `\uXXXX`: the C1 controls, the line and paragraph
// separators, and the bidirectional embeddings, overrides and isolates, which would reorder what a
// terminal shows.
bool is_escaped_scalar(char32_t code_point) {
    return code_point <= 0x9F || code_point == 0x2028 || code_point == 0x2029 ||
           (code_point >= 0x202A && code_point <= 0x202E) ||
           (code_point >= 0x2066 && code_point <= 0x2069);
}

void append_scalar_escape(std::string& out, char32_t code_point) {
    append_hex_byte(out, "\\u", static_cast<unsigned>(code_point >> 8));
    append_hex_byte(out, "", static_cast<unsigned>(code_point & 0xFF));
}

void append_escaped_ascii(std::string& out, unsigned char byte) {
    switch (byte) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\\':
            out += "\\\\";
            return;
        default:
            append_hex_byte(out, "\\x", byte);
    }
}

// Appends `text` with every control character escaped (C0, DEL, C1, the line and paragraph
// separators and the bidirectional controls), so that outside text can neither start a line of its
// own, nor reorder or hide what a terminal shows, nor reach it as a command; with every byte that
// is not part of well-formed UTF-8 written as `\xHH`, so that the line stays valid UTF-8; and with
// the backslash doubled, so that text spelling an escape cannot pass for one. A C1 character
// (U+0085) comes out as `\u0085`, a lone byte of the same value as `\x85`.
void append_escaped(std::string& out, std::string_view text) {
    while (!text.empty()) {
        const auto plain = std::ranges::find_if(text, needs_care) - text.begin();
        out.append(text.substr(0, static_cast<std::size_t>(plain)));
        text.remove_prefix(static_cast<std::size_t>(plain));
        if (text.empty()) return;
        const auto byte = static_cast<unsigned char>(text.front());
        if (byte < 0x80) {
            append_escaped_ascii(out, byte);
            text.remove_prefix(1);
            continue;
        }
        const auto decoded = text::decode_front(text);
        if (!decoded) {
            append_hex_byte(out, "\\x", byte);
            text.remove_prefix(1);
            continue;
        }
        if (is_escaped_scalar(decoded->code_point)) {
            append_scalar_escape(out, decoded->code_point);
        } else {
            out.append(text.substr(0, decoded->length));
        }
        text.remove_prefix(decoded->length);
    }
}

}  // namespace

std::optional<Filter::Directive> Filter::parse_directive(std::string_view piece) {
    Directive directive;
    bool is_level = false;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
        directive.level = parse_level(piece, is_level);
        if (is_level) return directive;
        if (!valid_target(piece)) return std::nullopt;
        directive.target = std::string(piece);
        directive.level = Level::Trace;
        return directive;
    }
    const auto target = piece.substr(0, eq);
    const auto level = piece.substr(eq + 1);
    if (!valid_target(target)) return std::nullopt;
    directive.target = std::string(target);
    if (level.empty()) {
        directive.level = Level::Trace;
        return directive;
    }
    directive.level = parse_level(level, is_level);
    if (!is_level) return std::nullopt;
    return directive;
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
    }
    return "?";
}

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        const auto comma = std::min(text.find(',', begin), text.size());
        const auto piece = text::trim_ascii(text.substr(begin, comma - begin));
        begin = comma + 1;
        if (piece.empty()) continue;  // "a,,b" and a trailing comma add nothing
        auto directive = parse_directive(piece);
        if (!directive) return std::nullopt;
        filter.directives_.push_back(std::move(*directive));
    }
    // Most specific first: a longer target wins; among equals the later directive wins.
    std::ranges::stable_sort(filter.directives_, [](const Directive& a, const Directive& b) {
        return a.target.size() > b.target.size();
    });
    return filter;
}

Filter Filter::default_filter() {
    return *parse(kDefaultFilter);
}

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& directive : directives_) {
        if (!target_matches(directive.target, target)) continue;
        if (best && best->target.size() > directive.target.size()) break;
        best = &directive;  // the last of equally specific directives wins
    }
    return best && best->level && level >= *best->level;
}

Options options_from_environment() {
    Options options;
    if (const char* value = std::getenv(kFilterVariable.data())) {
        const std::string_view text(value);
        if (text::is_valid_utf8(text)) {
            if (auto parsed = Filter::parse(text)) options.filter = std::move(*parsed);
        }
    }
    const char* no_color = std::getenv("NO_COLOR");
    options.color = no_color == nullptr || *no_color == '\0';
    return options;
}

std::optional<std::string> format_now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto seconds = time_point_cast<std::chrono::seconds>(now);
    const auto micros = duration_cast<microseconds>(now - seconds).count();
    const std::time_t t = system_clock::to_time_t(seconds);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) return std::nullopt;
    char buffer[40];
    const auto n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
    if (n == 0) return std::nullopt;
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06lldZ", static_cast<long long>(micros));
    return std::string(buffer, n) + fraction;
}

std::string format_line(const Record& record, bool color, std::optional<std::string_view> time) {
    std::string line;
    line.reserve(96 + record.message.size());
    if (color) line += "\x1b[2m";
    line += time ? *time : "<unknown time>";
    if (color) line += "\x1b[0m";
    line += ' ';
    const auto name = level_name(record.level);
    line.append(5 - name.size(), ' ');
    if (color) line += level_colour(record.level);
    line += name;
    if (color) line += "\x1b[0m";
    line += ' ';
    if (color) line += "\x1b[2m";
    append_escaped(line, record.target);
    line += ':';
    if (color) line += "\x1b[0m";
    line += ' ';
    append_escaped(line, record.message);
    for (const auto& field : record.fields) {
        line += ' ';
        if (color) line += "\x1b[3m";
        line += field.key;
        if (color) line += "\x1b[0m";
        line += '=';
        append_escaped(line, field.value);
    }
    return line;
}

bool install(Options options) {
    auto installed =
        std::make_unique<Installed>(Installed{std::move(options.filter), options.color});
    const Installed* expected = nullptr;
    if (!g_installed.compare_exchange_strong(expected, installed.get())) return false;
    installed.release();  // lives until the process ends
    return true;
}

ScopedCapture::ScopedCapture(Filter filter, Sink sink) {
    auto capture = std::make_shared<Capture>();
    capture->filter = std::move(filter);
    capture->sink = std::move(sink);
    g_capture.store(std::move(capture));
}

ScopedCapture::~ScopedCapture() {
    if (auto capture = g_capture.exchange(nullptr)) {
        std::unique_lock lock(capture->in_use);
        capture->closed = true;
    }
}

bool enabled(Level level, std::string_view target) {
    if (auto capture = g_capture.load()) return capture->filter.enabled(level, target);
    const auto* installed = g_installed.load(std::memory_order_acquire);
    return installed && installed->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields) {
    if (auto capture = g_capture.load()) {
        std::shared_lock lock(capture->in_use);
        if (!capture->closed && capture->filter.enabled(level, target)) {
            capture->sink(level, target, message, fields);
        }
        return;
    }
    const auto* installed = g_installed.load(std::memory_order_acquire);
    if (!installed || !installed->filter.enabled(level, target)) return;
    const auto time = format_now();
    auto line = format_line(Record{level, target, message, fields}, installed->color,
                            time ? std::optional<std::string_view>(*time) : std::nullopt);
    line += '\n';
    // One write per line keeps lines from different threads whole.
    std::string_view rest(line);
    while (!rest.empty()) {
        const auto n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace logging
