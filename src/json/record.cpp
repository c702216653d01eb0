/*
 * Holds the non-template parts of the record readers and writers. parse_for_records accepts
 * repeated keys but lists them in a hidden member of each object, which has_duplicate checks field
 * by field. The two nearest_float overloads round once to a 32-bit float, from a double or
 * straight from the number text. float_json writes the float's shortest text.
 */
#include "json/record.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "json/strict.hpp"

namespace json {
namespace {

// Keys seen so far in one object still being parsed. Each extra occurrence of a key goes to
// `repeated`, so {"a":1,"a":2,"a":3} lists "a" twice.
struct OpenObject {
    std::set<std::string, std::less<>> keys;
    std::vector<std::string> repeated;
};

}  // namespace

util::Expected<Json, std::string> parse_for_records(std::string_view text) {
    // One entry per object still open, innermost last. Key and object_end events always belong to
    // the back entry.
    std::vector<OpenObject> open_objects;
    auto callback = [&open_objects](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                // Throwing from the callback stops the parse at the first container that
                // depth_refusal turns down.
                if (auto refused = depth_refusal(depth)) throw Refusal{std::move(*refused)};
                open_objects.emplace_back();
                break;
            case Json::parse_event_t::array_start:
                if (auto refused = depth_refusal(depth)) throw Refusal{std::move(*refused)};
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
        // Returning true keeps every parsed value; none is discarded.
        return true;
    };
    return parse_checked(text, std::move(callback));
}

float nearest_float(double value) {
    // The midpoint between the largest float and 2^128: from here on rounding overflows.
    constexpr double kOverflow = 340282356779733661637539395458142568448.0;
    // Example: 3.5e38 is past kOverflow and gives infinity, while 3.4028235e38 is above max but
    // below the midpoint and gives max.
    if (std::fabs(value) >= kOverflow) {
        return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(value));
    }
    if (std::fabs(value) > std::numeric_limits<float>::max()) {
        return std::copysign(std::numeric_limits<float>::max(), static_cast<float>(value));
    }
    return static_cast<float>(value);  // NaN stays NaN
}

float nearest_float(std::string_view number_text) {
    float value = 0;
    const auto* first = number_text.data();
    const auto* last = first + number_text.size();
    const auto [end, error] = std::from_chars(first, last, value);
    // Any result other than out of range returns `value` as it stands.
    if (error != std::errc::result_out_of_range) return value;
    // Out of range leaves `value` alone: the text is beyond the largest float, or rounds to
    // zero. The sign of its decimal exponent tells which.
    const bool negative = number_text.starts_with('-');
    const auto digits = number_text.substr(negative ? 1 : 0);
    const auto exponent_at = digits.find_first_of("eE");
    long exponent = 0;
    if (exponent_at != std::string_view::npos) {
        auto exponent_text = digits.substr(exponent_at + 1);
        if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
        // A huge exponent saturates; its sign is what counts.
        const auto parsed = std::from_chars(exponent_text.data(),
                                            exponent_text.data() + exponent_text.size(), exponent);
        if (parsed.ec == std::errc::result_out_of_range) {
            // Halving leaves room for the mantissa's offset to be added without overflowing a
            // long.
            exponent = exponent_text.starts_with('-') ? std::numeric_limits<long>::min() / 2
                                                      : std::numeric_limits<long>::max() / 2;
        }
    }
    const auto mantissa = digits.substr(0, exponent_at);
    // Without a point, the point sits after the last digit.
    const auto point = std::min(mantissa.find('.'), mantissa.size());
    const auto leading = mantissa.find_first_not_of("0.");
    // The power of ten of the first significant digit.
    const long magnitude = exponent + (leading < point ? static_cast<long>(point - leading) - 1
                                                       : -static_cast<long>(leading - point));
    const float result = magnitude >= 0 ? std::numeric_limits<float>::infinity() : 0.0f;
    return negative ? -result : result;
}

OrderedJson float_json(float value) {
    if (!std::isfinite(value)) return nullptr;
    char buffer[32];
    // Without a format, to_chars gives the shortest text that reads back as the same float, so
    // 0.72f becomes "0.72". That text is then read as the double 0.72.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    double widened = 0;
    std::from_chars(buffer, written.ptr, widened);
    return widened;
}

namespace detail {

bool has_duplicate(const Json& object, std::string_view key) {
    // Only objects from parse_for_records can carry the list. Any other object reports no
    // duplicate.
    const auto repeated = object.find(kDuplicateKeys);
    if (repeated == object.end()) return false;
    for (const auto& name : *repeated) {
        if (name.get_ref<const std::string&>() == key) return true;
    }
    return false;
}

std::string type_error(std::string_view expected, std::string_view key) {
    std::string text = "invalid type: expected " + std::string(expected);
    // An empty key, which read_text passes for the top value, leaves the field name out of the
    // text.
    if (!key.empty()) text += " for `" + std::string(key) + "`";
    return text;
}

}  // namespace detail
}  // namespace json
