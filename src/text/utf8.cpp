/*
 * Validates and decodes UTF-8 by one shared rule, `char_length`, which checks the character at a
 * position against the well-formed byte ranges and tells a truncated start apart from a bad one.
 * Validation, the prefix and tail measures, lossy decoding and the front and back decoders all
 * step through text with it, and `invalid_length` sizes each replaced run. The counting and offset
 * functions expect valid text and only skip continuation bytes.
 */
#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid character starting at `bytes[i]`, 0 when the bytes there are not a
// valid character. `incomplete` is set when they are a valid but truncated start.
std::size_t char_length(std::string_view bytes, std::size_t i, bool& incomplete) {
    incomplete = false;
    const auto b0 = static_cast<std::uint8_t>(bytes[i]);
    if (b0 < 0x80) return 1;
    std::size_t need;
    // Only the second byte has a narrowed range: E0 needs A0–BF, ED 80–9F, F0 90–BF and F4 80–8F;
    // every later byte is 80–BF.
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < need; ++k) {
        // Running out of bytes before any bad byte marks a truncated start: E2 82 at the end
        // reports incomplete, E2 41 does not.
        if (i + k >= bytes.size()) {
            incomplete = true;
            return 0;
        }
        const auto b = static_cast<std::uint8_t>(bytes[i + k]);
        const std::uint8_t min = k == 1 ? lo : 0x80;
        const std::uint8_t max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) return 0;
    }
    return need;
}

// Length of the maximal invalid subsequence at `i` (at least one byte).
std::size_t invalid_length(std::string_view bytes, std::size_t i) {
    const auto b0 = static_cast<std::uint8_t>(bytes[i]);
    // Grows the bad run one byte at a time while the bytes so far could still start a valid
    // character, capped at the lead's length: for F0 9F 41 it covers F0 9F, so 41 is read on its
    // own.
    std::size_t need = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 1;
    if (b0 > 0xF4) need = 1;
    std::size_t len = 1;
    std::string_view head = bytes.substr(i, need);
    // Extend while the prefix could still start a valid character.
    while (len < head.size()) {
        bool incomplete = false;
        const std::string_view probe = head.substr(0, len + 1);
        if (char_length(probe, 0, incomplete) == 0 && !incomplete) break;
        ++len;
    }
    return len;
}

// Eight ASCII bytes at `i`: the common case of model output and JSON, skipped in one step.
bool ascii_word_at(std::string_view bytes, std::size_t i) {
    if (bytes.size() - i < 8) return false;
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    // No byte with its top bit set means eight one-byte characters; memcpy loads them at any
    // alignment.
    return (word & 0x8080808080808080ULL) == 0;
}

bool is_continuation(char byte) {
    return (static_cast<std::uint8_t>(byte) & 0xC0) == 0x80;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (ascii_word_at(bytes, i)) {
            i += 8;
            continue;
        }
        bool incomplete = false;
        const auto n = char_length(bytes, i, incomplete);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::size_t valid_prefix_length(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        bool incomplete = false;
        const auto n = char_length(bytes, i, incomplete);
        // A truncated start counts the rest as prefix: "ab" E2 82 gives 4, "ab" FF gives 2.
        if (n == 0) return incomplete ? bytes.size() : i;
        i += n;
    }
    return i;
}

std::size_t incomplete_tail_length(std::string_view bytes) {
    const std::size_t n = bytes.size();
    // A truncated start can only sit in the last three bytes; the walk stops at the first byte
    // that is not a continuation and asks whether a character starting there runs out of bytes.
    for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
        if (is_continuation(bytes[n - k])) continue;
        bool incomplete = false;
        char_length(bytes, n - k, incomplete);
        return incomplete ? k : 0;
    }
    return 0;
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        bool incomplete = false;
        const auto n = char_length(bytes, i, incomplete);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append(kReplacement);
            // A truncated tail becomes one U+FFFD as a whole; any other bad run becomes one U+FFFD
            // per `invalid_length` run.
            i += incomplete ? bytes.size() - i : invalid_length(bytes, i);
        }
    }
    return out;
}

std::size_t count_scalars(std::string_view utf8) {
    std::size_t count = 0;
    for (const char c : utf8) {
        // Counts each byte that is not a continuation byte, which on valid text is one per
        // character.
        if (!is_continuation(c)) ++count;
    }
    return count;
}

std::size_t scalar_offset(std::string_view utf8, std::size_t index) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if (is_continuation(utf8[i])) continue;
        if (seen == index) return i;
        ++seen;
    }
    return std::string_view::npos;
}

std::optional<DecodedScalar> decode_front(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    bool incomplete = false;
    const auto length = char_length(bytes, 0, incomplete);
    if (length == 0) return std::nullopt;
    const auto lead = static_cast<std::uint8_t>(bytes[0]);
    // `char_length` has already checked each byte, so this only assembles the payload bits.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        c = (c << 6) | (static_cast<std::uint8_t>(bytes[i]) & 0x3F);
    }
    return DecodedScalar{c, length};
}

std::optional<DecodedScalar> decode_back(std::string_view bytes) {
    for (std::size_t length = 1; length <= 4 && length <= bytes.size(); ++length) {
        if (is_continuation(bytes[bytes.size() - length])) continue;
        auto decoded = decode_front(bytes.substr(bytes.size() - length));
        if (decoded && decoded->length == length) return decoded;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace text
