// Strict JSON reading: one value, nothing but white space after it, and no key given twice in
// one object. Text holding a NUL byte and values nested deeper than the depth limit are refused.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace json {

using Json = nlohmann::json;

// Deepest nesting of arrays and objects the readers accept. Deeper values are refused while
// parsing: copying, printing or comparing a value recurses once per level.
inline constexpr int kMaxDepth = 512;

// The reader's own text of a parse error, without nlohmann's "[json.exception...] " prefix.
std::string reader_message(const nlohmann::json::exception& error);

// The refusal of a text holding a NUL byte (nlohmann's lexer takes it as the end of input, so
// anything after it would go unread); nothing when the text holds none.
std::optional<std::string> nul_refusal(std::string_view text);

// The refusal of a container opened at `depth` (the number of containers around it) under a
// limit of `max_depth` levels.
std::optional<std::string> depth_refusal(int depth, int max_depth = kMaxDepth);

// Thrown from a parser callback of `parse_checked` to end the parse with this text.
struct Refusal {
    std::string text;
};

// Parses `text` as one JSON value with nlohmann's parser `callback`, after `nul_refusal`; a
// `Refusal` thrown from the callback, or the reader's error, becomes the error text.
template <class Callback>
util::Expected<Json, std::string> parse_checked(std::string_view text, Callback callback) {
    if (auto refused = nul_refusal(text)) return util::unexpected(std::move(*refused));
    try {
        return Json::parse(text.begin(), text.end(), std::move(callback),
                           /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const Refusal& refusal) {
        return util::unexpected(refusal.text);
    } catch (const nlohmann::json::exception& error) {
        return util::unexpected(reader_message(error));
    }
}

enum class DuplicateKeys {
    Refuse,    // "duplicate field `{key}`"
    LastWins,  // as a plain JSON object map: the last occurrence counts
};

struct StrictOptions {
    DuplicateKeys duplicate_keys = DuplicateKeys::Refuse;
    // Arrays and objects open at once, at most (never above `kMaxDepth`).
    int max_depth = kMaxDepth;
};

// The value, or the reader's error text.
util::Expected<Json, std::string> parse_strict(std::string_view text, StrictOptions options = {});

}  // namespace json
