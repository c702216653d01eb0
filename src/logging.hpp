// Structured logging: records with a level, a target (the module path), a message and
// key=value fields, filtered by directives and written to standard error, one line each.
//
// Each source file names its target once:
//     constexpr std::string_view kTarget = "nevlo_rivivud_lib::config";
//     logging::info(kTarget, "config: migrating", logging::field("from", a), ...);
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);

struct Field {
    std::string_view key;
    std::string value;
};

inline Field field(std::string_view key, std::string value) {
    return {key, std::move(value)};
}
inline Field field(std::string_view key, std::string_view value) {
    return {key, std::string(value)};
}
inline Field field(std::string_view key, const char* value) {
    return {key, std::string(value)};
}
inline Field field(std::string_view key, bool value) {
    return {key, value ? "true" : "false"};
}
template <std::integral I>
requires(!std::same_as<I, bool>) Field field(std::string_view key, I value) {
    return {key, std::to_string(value)};
}

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
};

// A set of filter directives: `level`, `target` or `target=level`, comma-separated. A target
// matches itself and its `::` descendants; the most specific matching directive decides; a
// record that no directive matches is dropped.
class Filter {
  public:
    // Nothing when any directive does not parse.
    static std::optional<Filter> parse(std::string_view text);
    static Filter default_filter();  // "info,nevlo_rivivud_lib=debug"

    bool enabled(Level level, std::string_view target) const;

  private:
    struct Directive {
        std::string target;          // empty: every target
        std::optional<Level> level;  // nothing: off
    };
    static std::optional<Directive> parse_directive(std::string_view piece);

    std::vector<Directive> directives_;
};

inline constexpr std::string_view kDefaultFilter = "info,nevlo_rivivud_lib=debug";
inline constexpr std::string_view kFilterVariable = "VANTREL_LOG";

struct Options {
    Filter filter = Filter::default_filter();
    bool color = true;
};

// The filter from VANTREL_LOG (when set, valid UTF-8 and every directive parses) and the colour
// choice from NO_COLOR (colours unless it is set and non-empty).
Options options_from_environment();

// Renders one line (without the line break). `time` is the formatted time stamp, or nothing
// when it could not be formatted.
std::string format_line(const Record& record, bool color, std::optional<std::string_view> time);
std::optional<std::string> format_now();

// Installs the process-wide logger writing to standard error. A second install does nothing
// and returns false.
bool install(Options options);

using Sink = std::function<void(Level, std::string_view target, std::string_view message,
                                std::span<const Field> fields)>;

// Tests: routes every record that `filter` lets through to `sink` while the guard lives.
class ScopedCapture {
  public:
    ScopedCapture(Filter filter, Sink sink);
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
};

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields);

template <class... F>
void log(Level level, std::string_view target, std::string_view message, F&&... fields) {
    if (!enabled(level, target)) return;
    const Field list[] = {Field{}, std::forward<F>(fields)...};
    write(level, target, message, std::span<const Field>(list + 1, sizeof...(F)));
}

template <class... F>
void trace(std::string_view target, std::string_view message, F&&... fields) {
    log(Level::Trace, target, message, std::forward<F>(fields)...);
}
template <class... F>
void debug(std::string_view target, std::string_view message, F&&... fields) {
    log(Level::Debug, target, message, std::forward<F>(fields)...);
}
template <class... F>
void info(std::string_view target, std::string_view message, F&&... fields) {
    log(Level::Info, target, message, std::forward<F>(fields)...);
}
template <class... F>
void warn(std::string_view target, std::string_view message, F&&... fields) {
    log(Level::Warn, target, message, std::forward<F>(fields)...);
}
template <class... F>
void error(std::string_view target, std::string_view message, F&&... fields) {
    log(Level::Error, target, message, std::forward<F>(fields)...);
}

}  // namespace logging
