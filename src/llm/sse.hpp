// The relay's server-sent events, read as a pure function of the body's bytes: pieces go in as
// they arrive, the answer's tokens and its end come out. No I/O here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace llm {

// The longest line the reader holds, without its line feed: a relay event is a few dozen bytes.
inline constexpr std::size_t kSseLineLimit = 1024 * 1024;

struct SseEvent {
    // LineTooLong: a line passed `kSseLineLimit` before its line feed; the stream is unreadable.
    enum class Kind { Token, Finish, LineTooLong };
    Kind kind;
    // Token: the text (never empty). Finish: the stream's error text, if any.
    std::optional<std::string> text;

    bool operator==(const SseEvent&) const = default;
};

// Reads "data:" lines of JSON payloads. A character split between two pieces is decoded whole;
// invalid bytes become U+FFFD. A line longer than `kSseLineLimit` (counted as decoded) ends the
// stream as `LineTooLong`, whether or not its line feed has come.
class SseLineReader {
  public:
    // Reads one piece of the body: calls `on_token(std::string&&)` for each token, in order, and
    // returns the finish (or `LineTooLong`) when a line ends the stream (the caller then stops
    // feeding). Text after
    // the last line feed waits for the next piece, and is dropped at the end of the body.
    template <class OnToken>
    std::optional<SseEvent> feed(std::string_view piece, OnToken&& on_token) {
        return feed_impl(
            piece,
            [](void* context, std::string&& text) {
                (*static_cast<std::remove_reference_t<OnToken>*>(context))(std::move(text));
            },
            &on_token);
    }

  private:
    using TokenSink = void (*)(void* context, std::string&& text);
    std::optional<SseEvent> feed_impl(std::string_view piece, TokenSink sink, void* context);

    std::string held_;     // the start of a character cut off at the end of the last piece
    std::string partial_;  // decoded text of a line not yet ended
};

// The effect of one line (without its line feed): a token, a finish, or nothing when the line is
// ignored.
std::optional<SseEvent> read_sse_line(std::string_view line);

}  // namespace llm
