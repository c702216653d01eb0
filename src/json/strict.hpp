// Strict JSON reading: one value, nothing but white space after it, and no key given twice in
// one object.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace json {

using Json = nlohmann::json;

// The reader's own text of a parse error, without nlohmann's "[json.exception...] " prefix.
std::string reader_message(const nlohmann::json::exception& error);

// The value, or the reader's error text.
util::Expected<Json, std::string> parse_strict(std::string_view text);

}  // namespace json
