// Starting the application again: the executable as resolved at start (after an update
// `/proc/self/exe` names the old, removed file), with the same arguments.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace shell {

struct Executable {
    std::filesystem::path path;
    std::vector<std::string> arguments;  // the first one is the program's name as started
};

// The running executable's path and arguments; read once at start.
Executable resolve_executable();

// Replaces the process with `executable`, every descriptor other than standard input, output
// and error closed on exec. Returns only on failure, with its text.
std::string relaunch(const Executable& executable);

}  // namespace shell
