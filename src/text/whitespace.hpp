// The trims: the Unicode one (the White_Space property) and the ASCII one.
#pragma once

#include <string_view>

namespace text {

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c);

namespace detail {
std::string_view trim_non_ascii_ends(std::string_view utf8);
constexpr bool is_ascii_white_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
}  // namespace detail

// `utf8` without White_Space characters at either end (at its end only). Invalid bytes count as
// not white, so they stop the trim. Inline for the usual case, ASCII at both ends.
inline std::string_view trim_whitespace(std::string_view utf8) {
    while (!utf8.empty() && detail::is_ascii_white_space(utf8.front())) utf8.remove_prefix(1);
    while (!utf8.empty() && detail::is_ascii_white_space(utf8.back())) utf8.remove_suffix(1);
    if (utf8.empty() || ((utf8.front() | utf8.back()) & 0x80) == 0) return utf8;
    return detail::trim_non_ascii_ends(utf8);
}
std::string_view trim_whitespace_end(std::string_view utf8);

// `text` without ASCII white space (space, tab, line feed, form feed, carriage return) at either
// end.
std::string_view trim_ascii(std::string_view text);

}  // namespace text
