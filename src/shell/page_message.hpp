// The messages a page posts to the shell through the script bridge, read from their JSON text.
// Reading is a pure function over the text: a malformed or oversized message yields the error
// text the page's promise is rejected with, never an exception.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/expected.hpp"

namespace shell {

// The bridge script sends a few hundred bytes; a config or a path is the largest thing it carries.
inline constexpr std::size_t kMaxPageMessageBytes = 4 * 1024 * 1024;
// Arrays and objects inside each other; the deepest message the interface sends has four.
inline constexpr int kMaxPageMessageDepth = 64;

// `invoke(command, args)`: a command for the dispatcher.
struct InvokeMessage {
    std::string command;
    nlohmann::json args = nlohmann::json::object();
};

// A press on a drag region: the window follows the pointer.
struct DragMessage {};

// A `title` in the page changed (set, removed, or on an element that came or went): the tooltip
// under a resting pointer may be out of date.
struct TitleChangedMessage {};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

// `openFile({filters})`: the file-open dialog for one file.
struct OpenFileMessage {
    std::vector<FileFilter> filters;
};

using PageMessage = std::variant<InvokeMessage, DragMessage, OpenFileMessage, TitleChangedMessage>;

// "malformed bridge message: <reason>": the error text of every refused message.
std::string malformed_page_message(std::string_view reason);

// The message in `text`, or the error text that refuses it.
util::Expected<PageMessage, std::string> parse_page_message(std::string_view text);

}  // namespace shell
