// Reading one member of a parsed object by its type, where a member of another type counts as
// absent.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace json {

// The member `key` of `object` when it is a JSON string; nothing otherwise (also when `object`
// is not an object).
inline std::optional<std::string> string_member(const nlohmann::json& object,
                                                std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto member = object.find(key);
    if (member == object.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

}  // namespace json
