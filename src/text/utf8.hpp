// The one UTF-8 decoder: validation, lossy decoding, and the character-level steps that the
// trims, the event-stream reader and the prompt builder take over UTF-8 text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// Whether `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Length of the longest prefix of `bytes` that is valid UTF-8 or ends inside a character that
// could still be completed by more bytes; what follows it is invalid.
std::size_t valid_prefix_length(std::string_view bytes);

// Bytes at the end of `bytes` that begin a character still missing its last bytes (0 to 3):
// what a reader of a stream holds back until the next piece.
std::size_t incomplete_tail_length(std::string_view bytes);

// Decodes `bytes`, replacing each maximal invalid subsequence with U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8.
std::size_t count_scalars(std::string_view utf8);

// Byte offset of the scalar value at `index` (counted from 0) in valid UTF-8; npos when the text
// holds no more than `index` of them.
std::size_t scalar_offset(std::string_view utf8, std::size_t index);

struct DecodedScalar {
    char32_t code_point;
    std::size_t length;  // its bytes
};

// The well-formed character at the front (back) of `bytes`; nothing when the bytes there are
// not one.
std::optional<DecodedScalar> decode_front(std::string_view bytes);
std::optional<DecodedScalar> decode_back(std::string_view bytes);

}  // namespace text
