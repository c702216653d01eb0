/*
 * Builds the type descriptions used in error texts: a scalar shows its type word and its dumped
 * value, while an array or object is named only, without its contents.
 */
#include "json/describe.hpp"

namespace json {

std::string describe_type(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null:
            return "null";
        case Type::boolean:
            return "boolean `" + value.dump() + "`";
        case Type::number_integer:
        case Type::number_unsigned:
            return "integer `" + value.dump() + "`";
        case Type::number_float:
            return "floating point `" + value.dump() + "`";
        case Type::string:
            // The string's dump already carries its quotes and escapes, so it gets no backticks.
            return "string " + value.dump();
        case Type::array:
            return "sequence";
        case Type::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type_text(const nlohmann::json& value, std::string_view expected) {
    return "invalid type: " + describe_type(value) + ", expected " + std::string(expected);
}

}  // namespace json
