/*
 * Turns one bridge message text into a PageMessage through fixed steps: a size limit, a nesting
 * limit, a JSON parse without exceptions, then a dispatch on `kind` to that kind's reader. Every
 * refusal goes through refuse, so the page sees the same prefix whichever check failed. The
 * readers check each member's type and keep defaults for absent optional members; widen carries
 * their error text unchanged.
 */
#include "shell/page_message.hpp"

namespace shell {
namespace {

using Json = nlohmann::json;
template <class T>
using Read = util::Expected<T, std::string>;

util::Unexpected<std::string> refuse(std::string_view reason) {
    return util::unexpected(malformed_page_message(reason));
}

// Whether `text` opens more than `limit` arrays or objects inside each other. Exact for valid
// JSON; invalid JSON fails to parse whatever this says. Checked before parsing, since copying
// or writing a parsed value recurses once per level.
bool nested_deeper_than(std::string_view text, int limit) {
    // Scans raw characters and counts brackets only outside strings. A backslash skips the next
    // character, so an escaped quote does not end a string: ["[[", {}] reaches depth 2, not 4.
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Returns as soon as depth passes the limit: with 64, the 65th open bracket stops the
            // scan.
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// The member `key` of `object`, or null when absent.
const Json* member(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

Read<InvokeMessage> read_invoke(const Json& request) {
    const Json* command = member(request, "command");
    if (command == nullptr || !command->is_string()) {
        return refuse("`command` is missing or not a string");
    }
    InvokeMessage invoke{command->get<std::string>()};
    // A present `args` must be an object, so null or an array refuses the message; an absent one
    // leaves the empty object.
    if (const Json* args = member(request, "args")) {
        if (!args->is_object()) return refuse("`args` is not an object");
        invoke.args = *args;
    }
    return invoke;
}

Read<FileFilter> read_filter(const Json& item) {
    if (!item.is_object()) return refuse("a filter is not an object");
    FileFilter filter;
    // Absent members keep their defaults (an empty name, no extensions). One wrong-typed extension
    // refuses the whole message.
    if (const Json* name = member(item, "name")) {
        if (!name->is_string()) return refuse("a filter's `name` is not a string");
        filter.name = name->get<std::string>();
    }
    if (const Json* extensions = member(item, "extensions")) {
        if (!extensions->is_array()) return refuse("a filter's `extensions` is not an array");
        for (const auto& extension : *extensions) {
            if (!extension.is_string()) return refuse("a filter's extension is not a string");
            filter.extensions.push_back(extension.get<std::string>());
        }
    }
    return filter;
}

Read<OpenFileMessage> read_open_file(const Json& request) {
    OpenFileMessage open;
    const Json* filters = member(request, "filters");
    // A request without `filters` gives a dialog with no filters.
    if (filters == nullptr) return open;
    if (!filters->is_array()) return refuse("`filters` is not an array");
    for (const auto& item : *filters) {
        auto filter = read_filter(item);
        // The first bad filter ends the read; its error text already carries the prefix.
        if (!filter) return util::unexpected(std::move(filter).error());
        open.filters.push_back(std::move(*filter));
    }
    return open;
}

template <class T>
Read<PageMessage> widen(Read<T> read) {
    if (!read) return util::unexpected(std::move(read).error());
    return PageMessage(std::move(*read));
}

}  // namespace

std::string malformed_page_message(std::string_view reason) {
    return "malformed bridge message: " + std::string(reason);
}

util::Expected<PageMessage, std::string> parse_page_message(std::string_view text) {
    // The size check comes first, so an oversized text is never scanned or parsed.
    if (text.size() > kMaxPageMessageBytes) {
        return refuse("larger than " + std::to_string(kMaxPageMessageBytes) + " bytes");
    }
    if (nested_deeper_than(text, kMaxPageMessageDepth)) {
        return refuse("nested deeper than " + std::to_string(kMaxPageMessageDepth) + " levels");
    }
    // With exceptions off, invalid JSON yields a discarded value instead of throwing.
    const auto request = Json::parse(text, nullptr, false);
    if (request.is_discarded()) return refuse("not JSON");
    if (!request.is_object()) return refuse("not an object");
    const Json* kind = member(request, "kind");
    if (kind == nullptr || !kind->is_string()) return refuse("`kind` is missing or not a string");
    const auto& name = kind->get_ref<const std::string&>();
    if (name == "invoke") return widen(read_invoke(request));
    // Kinds without a payload ignore any other members.
    if (name == "drag") return PageMessage(DragMessage{});
    if (name == "open_file") return widen(read_open_file(request));
    if (name == "title_changed") return PageMessage(TitleChangedMessage{});
    return refuse("unknown `kind`");
}

}  // namespace shell
