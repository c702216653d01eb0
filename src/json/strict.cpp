#include "json/strict.hpp"

#include <set>
#include <vector>

namespace json {
namespace {

struct DuplicateKey {
    std::string key;
};
struct TooDeep {};

}  // namespace

std::string reader_message(const nlohmann::json::exception& error) {
    std::string_view text(error.what());
    if (text.starts_with("[json.exception.")) {
        const auto end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

util::Expected<Json, std::string> parse_strict(std::string_view text, StrictOptions options) {
    const bool refuse_duplicates = options.duplicate_keys == DuplicateKeys::Refuse;
    std::vector<std::set<std::string>> open_objects;
    std::size_t depth = 0;
    auto enter = [&depth, &options] {
        if (options.max_depth && depth == *options.max_depth) throw TooDeep{};
        ++depth;
    };
    auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                enter();
                if (refuse_duplicates) open_objects.emplace_back();
                break;
            case Json::parse_event_t::array_start:
                enter();
                break;
            case Json::parse_event_t::object_end:
                --depth;
                if (refuse_duplicates) open_objects.pop_back();
                break;
            case Json::parse_event_t::array_end:
                --depth;
                break;
            case Json::parse_event_t::key:
                if (refuse_duplicates &&
                    !open_objects.back().insert(parsed.get<std::string>()).second) {
                    throw DuplicateKey{parsed.get<std::string>()};
                }
                break;
            default:
                break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                           /*ignore_comments=*/false);
    } catch (const TooDeep&) {
        return util::unexpected(std::string("recursion limit exceeded"));
    } catch (const DuplicateKey& duplicate) {
        return util::unexpected("duplicate field `" + duplicate.key + "`");
    } catch (const nlohmann::json::exception& error) {
        return util::unexpected(reader_message(error));
    }
}

}  // namespace json
