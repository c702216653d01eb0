#include "json/strict.hpp"

#include <set>
#include <vector>

namespace json {
namespace {

struct DuplicateKey {
    std::string key;
};

}  // namespace

std::string reader_message(const nlohmann::json::exception& error) {
    std::string_view text(error.what());
    if (text.starts_with("[json.exception.")) {
        const auto end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

util::Expected<Json, std::string> parse_strict(std::string_view text) {
    std::vector<std::set<std::string>> open_objects;
    auto callback = [&open_objects](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case Json::parse_event_t::object_end: open_objects.pop_back(); break;
            case Json::parse_event_t::key:
                if (!open_objects.back().insert(parsed.get<std::string>()).second) {
                    throw DuplicateKey{parsed.get<std::string>()};
                }
                break;
            default: break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                           /*ignore_comments=*/false);
    } catch (const DuplicateKey& duplicate) {
        return util::unexpected("duplicate field `" + duplicate.key + "`");
    } catch (const nlohmann::json::exception& error) {
        return util::unexpected(reader_message(error));
    }
}

}  // namespace json
