// The child processes of the test process, read from /proc: for tests that a spawned process
// was reaped.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace testing_support {

// The processes whose parent is this one, running or not yet reaped.
inline std::set<int> children_of_this_process() {
    std::set<int> out;
    const std::string self = std::to_string(::getpid());
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self) out.insert(std::stoi(name));
    }
    return out;
}

// The children of this process that are not in `before`.
inline std::set<int> new_children(const std::set<int>& before) {
    std::set<int> out;
    for (int pid : children_of_this_process()) {
        if (!before.contains(pid)) out.insert(pid);
    }
    return out;
}

}  // namespace testing_support
