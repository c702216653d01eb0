/*
 * Trims White_Space characters as ICU defines them. ASCII white space is stripped byte by byte
 * first, and only when a non-ASCII byte remains at an end are characters decoded there with the
 * UTF-8 decoder; `trim_ascii` uses the ASCII set alone.
 */
#include "text/whitespace.hpp"

#include <unicode/uchar.h>

#include "text/utf8.hpp"

namespace text {
namespace {

bool is_ascii(char c) {
    return (static_cast<unsigned char>(c) & 0x80) == 0;
}

std::string_view trim_front(std::string_view utf8) {
    while (!utf8.empty() && detail::is_ascii_white_space(utf8.front())) utf8.remove_prefix(1);
    // After the ASCII pass an ASCII byte at this end is not white, so decoding is needed only when
    // a non-ASCII byte is there.
    if (utf8.empty() || is_ascii(utf8.front())) return utf8;
    while (auto front = decode_front(utf8)) {
        if (!is_white_space(front->code_point)) break;
        utf8.remove_prefix(front->length);
    }
    return utf8;
}

std::string_view trim_back(std::string_view utf8) {
    while (!utf8.empty() && detail::is_ascii_white_space(utf8.back())) utf8.remove_suffix(1);
    if (utf8.empty() || is_ascii(utf8.back())) return utf8;
    // The decode loop also takes ASCII white space that follows a removed non-ASCII one, since
    // `is_white_space` covers both.
    while (auto back = decode_back(utf8)) {
        if (!is_white_space(back->code_point)) break;
        utf8.remove_suffix(back->length);
    }
    return utf8;
}

}  // namespace

bool is_white_space(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

std::string_view detail::trim_non_ascii_ends(std::string_view utf8) {
    return trim_back(trim_front(utf8));
}

std::string_view trim_whitespace_end(std::string_view utf8) {
    return trim_back(utf8);
}

std::string_view trim_ascii(std::string_view text) {
    constexpr std::string_view kAsciiSpace = " \t\n\f\r";
    const auto first = text.find_first_not_of(kAsciiSpace);
    // Empty or all-blank text gives an empty view; otherwise `find_last_not_of` finds at least the
    // character already found.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kAsciiSpace) - first + 1);
}

}  // namespace text
