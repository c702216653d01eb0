// Strict JSON reading: one value, nothing but white space after it, and no key given twice in
// one object.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace json {

using Json = nlohmann::json;

// The reader's own text of a parse error, without nlohmann's "[json.exception...] " prefix.
std::string reader_message(const nlohmann::json::exception& error);

enum class DuplicateKeys {
    Refuse,    // "duplicate field `{key}`"
    LastWins,  // as a plain JSON object map: the last occurrence counts
};

struct StrictOptions {
    DuplicateKeys duplicate_keys = DuplicateKeys::Refuse;
    // Arrays and objects open at once, at most; nothing: no limit of our own.
    std::optional<std::size_t> max_depth;
};

// The value, or the reader's error text.
util::Expected<Json, std::string> parse_strict(std::string_view text, StrictOptions options = {});

}  // namespace json
