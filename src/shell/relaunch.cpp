/*
 * Reads the running executable's path and command line from /proc, and can later replace the
 * process image with that same executable and arguments. Before the exec it marks every descriptor
 * above standard error close-on-exec, so the new image inherits only standard input, output and
 * error.
 */
#include "shell/relaunch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace shell {
namespace {

constexpr int kFirstInheritedFd = 3;

// Marks every descriptor from 3 up close-on-exec, through /proc when close_range is missing.
void close_on_exec_above_stdio() {
    // CLOSE_RANGE_CLOEXEC sets the flag instead of closing, and ~0U reaches the highest
    // descriptor; if the call fails, the /proc listing below does the same one descriptor at a
    // time.
    if (::close_range(kFirstInheritedFd, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) return;
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
        const int fd = std::atoi(entry->d_name);
        // The entries "." and ".." parse to 0 and fall below 3. The listing's own descriptor is
        // skipped because closedir closes it.
        if (fd < kFirstInheritedFd || fd == own) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(listing);  // its own descriptor closes here
}

}  // namespace

Executable resolve_executable() {
    Executable executable;
    std::error_code ec;
    executable.path = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string raw{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // Each argument in cmdline ends with a NUL, so "app\0--x\0" yields "app" and "--x". An
    // unreadable or empty file leaves no arguments.
    for (std::size_t start = 0; start < raw.size();) {
        const auto end = raw.find('\0', start);
        executable.arguments.push_back(raw.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return executable;
}

std::string relaunch(const Executable& executable) {
    if (executable.path.empty()) return "the executable's path is unknown";
    std::vector<std::string> arguments = executable.arguments;
    // When no arguments were read, the path becomes argv[0].
    if (arguments.empty()) arguments.push_back(executable.path.string());
    std::vector<char*> argv;
    // These pointers point into the local copy, which stays alive across execv.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    close_on_exec_above_stdio();
    ::execv(executable.path.c_str(), argv.data());
    return std::strerror(errno);
}

}  // namespace shell
