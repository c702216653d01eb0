#include "json/record.hpp"

#include <set>

#include "json/strict.hpp"

namespace json {
namespace {

struct OpenObject {
    std::set<std::string, std::less<>> keys;
    std::vector<std::string> repeated;
};

}  // namespace

util::Expected<Json, std::string> parse_for_records(std::string_view text) {
    std::vector<OpenObject> open_objects;
    auto callback = [&open_objects](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case Json::parse_event_t::key: {
                auto& current = open_objects.back();
                auto key = parsed.get<std::string>();
                if (!current.keys.insert(key).second) current.repeated.push_back(std::move(key));
                break;
            }
            case Json::parse_event_t::object_end:
                // `parsed` is the finished object in place: the list stays with it.
                if (!open_objects.back().repeated.empty()) {
                    parsed[std::string(detail::kDuplicateKeys)] = open_objects.back().repeated;
                }
                open_objects.pop_back();
                break;
            default:
                break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                           /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& error) {
        return util::unexpected(reader_message(error));
    }
}

namespace detail {

bool has_duplicate(const Json& object, std::string_view key) {
    const auto repeated = object.find(kDuplicateKeys);
    if (repeated == object.end()) return false;
    for (const auto& name : *repeated) {
        if (name.get_ref<const std::string&>() == key) return true;
    }
    return false;
}

std::string type_error(std::string_view expected, std::string_view key) {
    std::string text = "invalid type: expected " + std::string(expected);
    if (!key.empty()) text += " for `" + std::string(key) + "`";
    return text;
}

}  // namespace detail
}  // namespace json
