// The shell's child-process facility: start a bundled executable with its standard streams on
// pipes, receive what it writes and its end, write to its standard input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rt/queue.hpp"
#include "util/expected.hpp"

namespace shell {

struct ChildStdout {
    std::vector<std::uint8_t> bytes;  // joined in order: exactly what the child wrote
};
struct ChildStderr {
    std::vector<std::uint8_t> line;  // one line per event
};
struct ChildError {
    std::string message;  // reading the pipes failed
};
struct ChildTerminated {
    std::optional<int> code;
    std::optional<int> signal;
};
using ChildEvent = std::variant<ChildStdout, ChildStderr, ChildError, ChildTerminated>;

// A running child. Dropping the last handle closes its standard input; the process is reaped
// by the facility, never left as a zombie.
class CommandChild {
public:
    virtual ~CommandChild() = default;
    // Writes all of `bytes` to standard input; the error text on failure.
    virtual util::Expected<void, std::string> write(std::span<const std::uint8_t> bytes) = 0;
    virtual std::uint32_t pid() const = 0;
};

struct SpawnedChild {
    rt::Receiver<ChildEvent> events;
    std::shared_ptr<CommandChild> child;
};

// Starts children by their bundled name. The real one looks beside the running executable;
// tests stand in scripted children.
class ChildSpawner {
public:
    virtual ~ChildSpawner() = default;
    // Prepares and starts `name` with no arguments; the error's display text on failure.
    virtual util::Expected<SpawnedChild, std::string> spawn(const std::string& name) = 0;
};

// The spawner of the real shell: finds `name` beside the running executable.
std::shared_ptr<ChildSpawner> bundled_spawner();

}  // namespace shell
