/*
 * Works out the machine's display name: first the PRETTY_HOSTNAME value from the machine-info
 * file, parsed with shell-style quoting, then the kernel host name. Both lookups report an empty
 * or unreadable result as no value.
 */
#include "platform/device.hpp"

#include <unistd.h>

#include <array>
#include <climits>
#include <fstream>

namespace platform {
namespace {

// The value of a shell-style assignment: quotes removed, backslash escapes resolved.
std::string unquote(std::string_view raw) {
    std::string value;
    char quote = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // A quote opens only outside quotes, and only the same character closes it, so `"it's"`
        // yields it's.
        if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
        } else if (quote != 0 && c == quote) {
            quote = 0;
        } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
            value += raw[++i];
        } else {
            value += c;
        }
    }
    return value;
}

}  // namespace

std::optional<std::string> pretty_hostname(const std::filesystem::path& machine_info) {
    std::ifstream in(machine_info);
    constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    std::optional<std::string> found;
    for (std::string line; std::getline(in, line);) {
        // Every matching line is parsed, so when the key appears twice the last one wins.
        if (line.starts_with(kKey)) found = unquote(std::string_view(line).substr(kKey.size()));
    }
    // An explicit empty value counts as unset, so `device_name` falls back to the host name.
    if (found && found->empty()) return std::nullopt;
    return found;
}

std::optional<std::string> host_name() {
    std::array<char, HOST_NAME_MAX + 1> buffer{};
    // Passing one byte less than the buffer leaves a final zero that is never written, so the
    // buffer stays terminated even if the name is truncated.
    if (gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
    std::string name(buffer.data());
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<std::string> device_name() {
    if (auto pretty = pretty_hostname(std::filesystem::path(kMachineInfoPath))) return pretty;
    return host_name();
}

}  // namespace platform
