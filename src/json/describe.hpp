// The one description of a JSON value's type for error texts: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace json {

std::string describe_type(const nlohmann::json& value);

// "invalid type: {described value}, expected {expected}".
std::string invalid_type_text(const nlohmann::json& value, std::string_view expected);

}  // namespace json
