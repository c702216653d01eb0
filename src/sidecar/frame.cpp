/*
 * Turns a JSON frame's payload into one of four messages tagged by "type", and renders the
 * decoder's frame errors for the log. `read_json_message` parses strictly, requires an object,
 * then dispatches on "type"; each branch reads its fields through `required_string` or its own
 * checks, and the first failing field's text is returned as the error. `bytes_to_complete` tells
 * the piece-wise decoder how many bytes to copy into the buffer before a pending frame can be
 * judged.
 */
#include "sidecar/frame.hpp"

#include "json/strict.hpp"
#include "logging.hpp"

namespace sidecar {
namespace {

// Describes a wrong value for error texts; strings go through `dump`, so they appear quoted and
// escaped, and any value not matched above reads as "map".
std::string type_name(const json::Json& value) {
    if (value.is_null()) return "null";
    if (value.is_boolean())
        return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    if (value.is_number_integer()) return "integer `" + value.dump() + "`";
    if (value.is_number_float()) return "floating point `" + value.dump() + "`";
    if (value.is_string()) return "string " + value.dump();
    if (value.is_array()) return "sequence";
    return "map";
}

util::Unexpected<std::string> invalid_type(const json::Json& value, std::string_view expected) {
    return util::unexpected("invalid type: " + type_name(value) + ", expected " +
                            std::string(expected));
}

// A missing key and a key of the wrong type give different texts, so the caller learns which case
// it met.
util::Expected<std::string, std::string> required_string(const json::Json& object,
                                                         const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return util::unexpected("missing field `" + std::string(key) + "`");
    if (!found->is_string()) return invalid_type(*found, "a string");
    return found->get<std::string>();
}

util::Expected<JsonMessage, std::string> read_doc(const json::Json& object) {
    auto text = required_string(object, "text");
    if (!text) return util::unexpected(std::move(text).error());
    DocMessage doc{std::move(*text), std::nullopt};
    const auto error = object.find("error");
    // An absent "error" key and an explicit null both leave `error` empty; only a string fills it.
    if (error != object.end() && !error->is_null()) {
        if (!error->is_string()) return invalid_type(*error, "a string or null");
        doc.error = error->get<std::string>();
    }
    return JsonMessage(std::move(doc));
}

util::Expected<JsonMessage, std::string> read_status(const json::Json& object) {
    const auto audio = object.find("audio");
    if (audio == object.end()) return util::unexpected(std::string("missing field `audio`"));
    if (!audio->is_boolean()) return invalid_type(*audio, "a boolean");
    return JsonMessage(StatusMessage{audio->get<bool>()});
}

}  // namespace

std::string FrameError::display() const {
    switch (kind) {
        case Kind::Io:
            return "io error: " + io;
        case Kind::UnknownType:
            return "unknown frame type: " + std::to_string(value);
        case Kind::TooLarge:
            return "payload too large: " + std::to_string(value) + " bytes";
    }
    // Reached only when `kind` holds a value outside its three enumerators.
    return "io error: " + io;
}

util::Expected<JsonMessage, std::string> read_json_message(std::string_view payload) {
    auto parsed = json::parse_strict(payload);
    if (!parsed) return util::unexpected(std::move(parsed).error());
    const auto& object = *parsed;
    // A top-level array or scalar fails here, before any "type" lookup.
    if (!object.is_object()) return invalid_type(object, "internally tagged enum JsonMessage");
    auto type = required_string(object, "type");
    if (!type) return util::unexpected(std::move(type).error());
    if (*type == "ocr") {
        auto text = required_string(object, "text");
        if (!text) return util::unexpected(std::move(text).error());
        return JsonMessage(OcrMessage{std::move(*text)});
    }
    if (*type == "status") return read_status(object);
    if (*type == "error") {
        auto message = required_string(object, "message");
        if (!message) return util::unexpected(std::move(message).error());
        return JsonMessage(ErrorMessage{std::move(*message)});
    }
    if (*type == "doc") return read_doc(object);
    // The tag is compared case-sensitively, so "OCR" lands here.
    return util::unexpected("unknown variant `" + *type +
                            "`, expected one of `ocr`, `status`, `error`, `doc`");
}

namespace detail {

// Decoding runs inside the supervisor and reports under its target.
void report_frame_error(const FrameStep& failed) {
    // `read_frame` marks a bad length with type 0 and a bad type byte with 1; for the latter
    // `value` is the type byte, so the narrowing cast keeps it whole.
    const auto error = failed.type == 0
                           ? FrameError::too_large(failed.value)
                           : FrameError::unknown_type(static_cast<std::uint8_t>(failed.value));
    logging::warn(kLogTarget, "sidecar: frame decode error",
                  logging::field("error", error.display()));
}

std::size_t bytes_to_complete(std::span<const std::uint8_t> pending) {
    // The four length bytes come first; with 2 pending, 2 more are asked for.
    if (pending.size() < 4) return 4 - pending.size();
    const std::uint32_t length = detail::read_length(pending);
    // An over-limit length needs no payload to be rejected, so nothing more is asked for.
    if (length > kMaxPayload) return 0;
    const std::size_t whole = kHeaderSize + length;
    // With 7 pending and length 10, the frame needs 15 bytes, so 8 are missing.
    return whole > pending.size() ? whole - pending.size() : 0;
}

}  // namespace detail
}  // namespace sidecar
