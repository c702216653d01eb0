/*
 * Reads JSON strictly by giving nlohmann's parser a callback through parse_checked. Each time an
 * array or object opens, the callback checks its depth against the limit. When duplicates are
 * refused, it also keeps a stack of key sets, one per open object. A depth breach or a repeated
 * key throws Refusal, which parse_checked turns into error text. reader_message and nul_refusal
 * supply the other error texts.
 */
#include "json/strict.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace json {

std::string reader_message(const nlohmann::json::exception& error) {
    std::string_view text(error.what());
    // Strips a tag such as "[json.exception.parse_error.101] " and keeps the rest; a tagged text
    // with no "] " is returned whole.
    if (text.starts_with("[json.exception.")) {
        const auto end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

std::optional<std::string> nul_refusal(std::string_view text) {
    const auto at = text.find('\0');
    if (at == std::string_view::npos) return std::nullopt;
    // The offset is the byte index of the first NUL: "ab\0c" gives offset 2.
    return "syntax error: NUL byte at offset " + std::to_string(at);
}

std::optional<std::string> depth_refusal(int depth, int max_depth) {
    // Depth counts the containers around the new one. With max_depth 2, depths 0 and 1 pass and a
    // third nested level (depth 2) is refused.
    if (depth < max_depth) return std::nullopt;
    return "syntax error: nesting deeper than " + std::to_string(max_depth) + " levels";
}

util::Expected<Json, std::string> parse_strict(std::string_view text, StrictOptions options) {
    const bool refuse_duplicates = options.duplicate_keys == DuplicateKeys::Refuse;
    // Options can only lower the limit, never raise it above kMaxDepth.
    const int max_depth = std::min(options.max_depth, kMaxDepth);
    std::vector<std::set<std::string>> open_objects;
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                if (auto refused = depth_refusal(depth, max_depth)) {
                    throw Refusal{std::move(*refused)};
                }
                // Object starts and ends push and pop in pairs, so back() is always the object
                // whose keys are being read.
                if (refuse_duplicates) open_objects.emplace_back();
                break;
            case Json::parse_event_t::array_start:
                if (auto refused = depth_refusal(depth, max_depth)) {
                    throw Refusal{std::move(*refused)};
                }
                break;
            case Json::parse_event_t::object_end:
                if (refuse_duplicates) open_objects.pop_back();
                break;
            case Json::parse_event_t::key:
                if (refuse_duplicates &&
                    !open_objects.back().insert(parsed.get<std::string>()).second) {
                    throw Refusal{"duplicate field `" + parsed.get<std::string>() + "`"};
                }
                break;
            default:
                break;
        }
        // Returning true keeps every parsed element.
        return true;
    };
    return parse_checked(text, std::move(callback));
}

}  // namespace json
