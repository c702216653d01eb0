// The relay's server-sent events, read as a pure function of the body's bytes: pieces go in as
// they arrive, the answer's tokens and its end come out. No I/O here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace llm {

struct SseEvent {
    enum class Kind { Token, Finish };
    Kind kind;
    // Token: the text (never empty). Finish: the stream's error text, if any.
    std::optional<std::string> text;

    bool operator==(const SseEvent&) const = default;
};

// Reads "data:" lines of JSON payloads. A character split between two pieces is decoded whole;
// invalid bytes become U+FFFD.
class SseLineReader {
  public:
    // Appends one piece of the body.
    void push(std::string_view piece);
    // The next token or finish found in the complete lines pushed so far; nothing when no
    // complete line is left. After a finish the caller stops reading. Text after the last line
    // feed waits for more pieces (and is dropped at the end of the body).
    std::optional<SseEvent> next();

  private:
    std::string held_;    // the start of a character cut off at the end of the last piece
    std::string buffer_;  // decoded text; lines before `consumed_` are done
    std::size_t consumed_ = 0;
    std::size_t scanned_ = 0;  // no line feed before this offset past `consumed_`
};

// The effect of one line (without its line feed): a token, a finish, or nothing when the line is
// ignored.
std::optional<SseEvent> read_sse_line(std::string_view line);

// Bytes at the end of `bytes` that begin a character still missing its last bytes (0 to 3).
std::size_t incomplete_utf8_tail(std::string_view bytes);

}  // namespace llm
