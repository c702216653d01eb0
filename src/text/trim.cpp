/*
 * Trims White_Space characters from both ends of UTF-8 text by decoding one character at a time,
 * first from the front and then from the back. Each trim stops at the first character that is not
 * white or cannot be decoded, and the result is a view into the same bytes.
 */
#include "text/trim.hpp"

#include <cstddef>
#include <optional>

namespace text {
namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// The well-formed character starting at `bytes[0]`, if any.
std::optional<Decoded> decode_front(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80) return Decoded{lead, 1};
    // A lead of 0xF0 and up takes four bytes, 0xE0 three and 0xC2 two; continuation bytes and 0xC0
    // or 0xC1 give 0 and fail.
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || bytes.size() < length) return std::nullopt;
    // `0x7F >> length` keeps the lead's payload bits: for C3 A9, 0xC3 & 0x1F = 3, then (3 << 6) |
    // 0x29 = 0xE9.
    char32_t c = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (b & 0x3F);
    }
    return Decoded{c, length};
}

// The well-formed character ending at the back of `bytes`, if any.
std::optional<Decoded> decode_back(std::string_view bytes) {
    // Steps back over continuation bytes to the lead, then decodes forward from it; the character
    // counts only if it ends exactly at the back.
    for (std::size_t length = 1; length <= 4 && length <= bytes.size(); ++length) {
        const auto b = static_cast<unsigned char>(bytes[bytes.size() - length]);
        if ((b & 0xC0) == 0x80) continue;
        auto decoded = decode_front(bytes.substr(bytes.size() - length));
        if (decoded && decoded->length == length) return decoded;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::string_view trim(std::string_view utf8) {
    while (auto front = decode_front(utf8)) {
        if (!is_white_space(front->code_point)) break;
        utf8.remove_prefix(front->length);
    }
    while (auto back = decode_back(utf8)) {
        if (!is_white_space(back->code_point)) break;
        utf8.remove_suffix(back->length);
    }
    return utf8;
}

}  // namespace text
