// Trimming of Unicode white space (the White_Space property) at both ends of UTF-8 text.
#pragma once

#include <string_view>

namespace text {

// Whether the code point has the Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// `utf8` without white space at either end; invalid bytes count as non-white.
std::string_view trim(std::string_view utf8);

}  // namespace text
