// The machine's name as the desktop shows it: the pretty host name where one is set, else the
// host name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view kMachineInfoPath = "/etc/machine-info";

// PRETTY_HOSTNAME from a machine-info file (shell-style KEY=VALUE lines); nothing when the file
// or the key is missing or the value empty.
std::optional<std::string> pretty_hostname(const std::filesystem::path& machine_info);
// The kernel's host name; nothing when it cannot be read.
std::optional<std::string> host_name();
// The pretty host name, else the host name; nothing when neither is known. Blocks briefly.
std::optional<std::string> device_name();

}  // namespace platform
