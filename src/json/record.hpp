// Strict readers and ordered writers generated from one declaration per record.
//
// A record type declares its fields once, in table order:
//
//     struct Grant {
//         std::string token;
//         std::uint64_t expires_in = 0;  // the default of a defaulted field
//         static constexpr auto json_fields() {
//             return std::tuple{json::required("token", &Grant::token),
//                               json::defaulted("expires_in", &Grant::expires_in)};
//         }
//     };
//
// Reading: members matched by exact key (or the field's alternative key; both present is a
// duplicate), unknown members skipped, a required member missing fails, a defaulted member
// missing keeps the struct's default (present, it must have the type; null fails), an optional
// member (std::optional) may be missing or null. Integers must be written as JSON integers within
// range (5.0 and 1e3 fail). The record may also be a JSON array holding the values in field
// order. Writing uses the first key of every field, in declared order, absent optionals as null.
//
// A field of a type of its own (an enumeration with a wire form, say) is read and written through
// two functions found beside the type by argument-dependent lookup:
//
//     util::Expected<void, std::string> json_read(const json::Json&, Mode&, std::string_view key);
//     json::OrderedJson json_write(const Mode&);
#pragma once

#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "json/strict.hpp"
#include "util/expected.hpp"

namespace json {

using OrderedJson = nlohmann::ordered_json;

enum class Presence { Required, Defaulted, Optional };

template <class Record, class Member>
struct Field {
    std::string_view key;
    std::string_view alternative;  // empty: none
    Member Record::*member;
    Presence presence;
};

template <class Record, class Member>
constexpr Field<Record, Member> required(std::string_view key, Member Record::*member) {
    return {key, {}, member, Presence::Required};
}
template <class Record, class Member>
constexpr Field<Record, Member> required(std::string_view key, std::string_view alternative,
                                         Member Record::*member) {
    return {key, alternative, member, Presence::Required};
}
template <class Record, class Member>
constexpr Field<Record, Member> defaulted(std::string_view key, Member Record::*member) {
    return {key, {}, member, Presence::Defaulted};
}
template <class Record, class Member>
constexpr Field<Record, Member> defaulted(std::string_view key, std::string_view alternative,
                                          Member Record::*member) {
    return {key, alternative, member, Presence::Defaulted};
}
template <class Record, class Member>
constexpr Field<Record, std::optional<Member>> optional(std::string_view key,
                                                        std::optional<Member> Record::*member) {
    return {key, {}, member, Presence::Optional};
}
template <class Record, class Member>
constexpr Field<Record, std::optional<Member>> optional(std::string_view key,
                                                        std::string_view alternative,
                                                        std::optional<Member> Record::*member) {
    return {key, alternative, member, Presence::Optional};
}

template <class T>
concept DeclaredRecord = requires {
    T::json_fields();
};

// A type with its own reader and writer beside it (see above).
template <class T>
concept HookedValue = requires(const Json& value, T& out, const T& in, std::string_view key) {
    { json_read(value, out, key) } -> std::same_as<util::Expected<void, std::string>>;
    { json_write(in) } -> std::same_as<OrderedJson>;
};

// The 32-bit float nearest to `value`; a magnitude beyond the float's range gives infinity.
float nearest_float(double value);

// The 32-bit float nearest to a JSON number's text, read straight from the decimal digits (a
// double in between can round a second time, one bit off); beyond the range, infinity.
float nearest_float(std::string_view number_text);

// The double nearest to the shortest text of `value`: a JSON writer prints it as that text
// ("0.72", not "0.7200000286102295"). Non-finite values are null.
OrderedJson float_json(float value);

// Parses `text` as one JSON value like `parse_strict`, except that a key given twice in an
// object is kept (last value) and listed for the record readers, which fail only when it is one
// of their fields.
util::Expected<Json, std::string> parse_for_records(std::string_view text);

namespace detail {

// Member of an object holding the keys that appeared more than once in it. A byte that can
// never start a key of parsed (valid UTF-8) text keeps it apart from the service's members.
inline constexpr std::string_view kDuplicateKeys =
    "\xff"
    "duplicates";

bool has_duplicate(const Json& object, std::string_view key);
std::string type_error(std::string_view expected, std::string_view key);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

}  // namespace detail

template <DeclaredRecord T>
util::Expected<T, std::string> read_record(const Json& value);

// Reads one value of the field types: text, boolean, 64-bit integers, double, vectors, records,
// or any JSON value.
template <class T>
util::Expected<void, std::string> read_value(const Json& value, T& out, std::string_view key) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) return util::unexpected(detail::type_error("a string", key));
        out = value.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) return util::unexpected(detail::type_error("a boolean", key));
        out = value.get<bool>();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        const bool fits = value.is_number_unsigned()
                              ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)
                              : value.is_number_integer();
        if (!fits) return util::unexpected(detail::type_error("a signed 64-bit integer", key));
        out = value.get<std::int64_t>();
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        const bool fits = value.is_number_unsigned() ||
                          (value.is_number_integer() && value.get<std::int64_t>() == 0);
        if (!fits) return util::unexpected(detail::type_error("an unsigned 64-bit integer", key));
        out = value.get<std::uint64_t>();
    } else if constexpr (std::is_same_v<T, double>) {
        if (!value.is_number()) return util::unexpected(detail::type_error("a number", key));
        out = value.get<double>();
    } else if constexpr (std::is_same_v<T, float>) {
        if (!value.is_number()) return util::unexpected(detail::type_error("a number", key));
        // An integer converts in one rounding step; a fraction is already a double.
        if (value.is_number_unsigned()) {
            out = static_cast<float>(value.get<std::uint64_t>());
        } else if (value.is_number_integer()) {
            out = static_cast<float>(value.get<std::int64_t>());
        } else {
            out = nearest_float(value.get<double>());
        }
    } else if constexpr (HookedValue<T>) {
        return json_read(value, out, key);
    } else if constexpr (std::is_same_v<T, Json>) {
        out = value;
    } else if constexpr (detail::IsVector<T>::value) {
        if (!value.is_array()) return util::unexpected(detail::type_error("an array", key));
        T items;
        items.reserve(value.size());
        for (const auto& element : value) {
            typename T::value_type item{};
            auto read = read_value(element, item, key);
            if (!read) return read;
            items.push_back(std::move(item));
        }
        out = std::move(items);
    } else {
        static_assert(DeclaredRecord<T>, "no reader for this field type");
        auto record = read_record<T>(value);
        if (!record) return util::unexpected(std::move(record).error());
        out = std::move(*record);
    }
    return {};
}

namespace detail {

// A present member (or array element) for `field`.
template <class Record, class Member>
util::Expected<void, std::string> read_present(const Json& value,
                                               const Field<Record, Member>& field, Record& record) {
    if constexpr (IsOptional<Member>::value) {
        if (value.is_null()) {
            record.*field.member = std::nullopt;
            return {};
        }
        typename Member::value_type inner{};
        auto read = read_value(value, inner, field.key);
        if (read) record.*field.member = std::move(inner);
        return read;
    } else {
        return read_value(value, record.*field.member, field.key);
    }
}

template <class Record, class Member>
util::Expected<void, std::string> read_missing(const Field<Record, Member>& field) {
    if (field.presence == Presence::Required) {
        return util::unexpected("missing field `" + std::string(field.key) + "`");
    }
    return {};  // defaulted and optional members keep the record's initial value
}

template <class Record, class Member>
util::Expected<void, std::string> read_member(const Json& object,
                                              const Field<Record, Member>& field, Record& record) {
    const auto primary = object.find(field.key);
    const auto alternative =
        field.alternative.empty() ? object.end() : object.find(field.alternative);
    const bool duplicate =
        has_duplicate(object, field.key) ||
        (!field.alternative.empty() && has_duplicate(object, field.alternative)) ||
        (primary != object.end() && alternative != object.end());
    if (duplicate) return util::unexpected("duplicate field `" + std::string(field.key) + "`");
    if (primary != object.end()) return read_present(*primary, field, record);
    if (alternative != object.end()) return read_present(*alternative, field, record);
    return read_missing(field);
}

template <class Record, class Fields, std::size_t... I>
util::Expected<void, std::string> read_object(const Json& object, const Fields& fields,
                                              Record& record, std::index_sequence<I...>) {
    util::Expected<void, std::string> result;
    ((result = read_member(object, std::get<I>(fields), record), result.has_value()) && ...);
    return result;
}

template <class Record, class Fields, std::size_t... I>
util::Expected<void, std::string> read_array(const Json& array, const Fields& fields,
                                             Record& record, std::index_sequence<I...>) {
    if (array.size() > sizeof...(I)) return util::unexpected(std::string("invalid length"));
    util::Expected<void, std::string> result;
    auto element = [&](const auto& field, std::size_t index) {
        return index < array.size() ? read_present(array[index], field, record)
                                    : read_missing(field);
    };
    ((result = element(std::get<I>(fields), I), result.has_value()) && ...);
    return result;
}

}  // namespace detail

template <DeclaredRecord T>
util::Expected<T, std::string> read_record(const Json& value) {
    constexpr auto fields = T::json_fields();
    constexpr auto count = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
    T record{};
    util::Expected<void, std::string> read;
    if (value.is_object()) {
        read = detail::read_object(value, fields, record, std::make_index_sequence<count>{});
    } else if (value.is_array()) {
        read = detail::read_array(value, fields, record, std::make_index_sequence<count>{});
    } else {
        return util::unexpected(std::string("invalid type: expected an object"));
    }
    if (!read) return util::unexpected(std::move(read).error());
    return record;
}

// Parses `text` (white space around the value allowed) and reads it as `T`.
template <class T>
util::Expected<T, std::string> read_text(std::string_view text) {
    auto parsed = parse_for_records(text);
    if (!parsed) return util::unexpected(std::move(parsed).error());
    if constexpr (std::is_same_v<T, Json>) {
        return std::move(*parsed);  // moved, never copied: a copy recurses once per level
    } else {
        T out{};
        auto read = read_value(*parsed, out, "");
        if (!read) return util::unexpected(std::move(read).error());
        return out;
    }
}

template <class T>
OrderedJson write_value(const T& value) {
    if constexpr (detail::IsOptional<T>::value) {
        return value ? write_value(*value) : OrderedJson(nullptr);
    } else if constexpr (detail::IsVector<T>::value) {
        OrderedJson array = OrderedJson::array();
        for (const auto& item : value) array.push_back(write_value(item));
        return array;
    } else if constexpr (DeclaredRecord<T>) {
        OrderedJson object = OrderedJson::object();
        std::apply(
            [&](const auto&... field) {
                ((object[std::string(field.key)] = write_value(value.*field.member)), ...);
            },
            T::json_fields());
        return object;
    } else if constexpr (std::is_same_v<T, Json>) {
        return OrderedJson::parse(value.dump());
    } else if constexpr (std::is_same_v<T, float>) {
        return float_json(value);
    } else if constexpr (HookedValue<T>) {
        return json_write(value);
    } else {
        return OrderedJson(value);  // a non-finite double is written as null
    }
}

}  // namespace json
