// UTF-8 validation and lossy decoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

bool is_valid_utf8(std::string_view bytes);

// Length of the longest prefix of `bytes` that is valid UTF-8 or ends inside a character that
// could still be completed by more bytes; what follows it is invalid.
std::size_t valid_prefix_length(std::string_view bytes);

// Decodes `bytes`, replacing each maximal invalid subsequence with U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8.
std::size_t count_scalars(std::string_view utf8);

}  // namespace text
