// The shell's child-process facility: start a bundled executable with its standard streams on
// pipes, receive what it writes and its end, write to its standard input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "util/expected.hpp"

namespace shell {

struct ChildStdout {
    std::vector<std::uint8_t> bytes;  // joined in order: exactly what the child wrote
};
struct ChildStderr {
    std::vector<std::uint8_t> line;  // one line per event, without its line feed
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

// The spawner of the real shell: finds `name` beside the running executable. Children are
// watched on the runtime entered on the spawning thread.
std::shared_ptr<ChildSpawner> bundled_spawner();

// The same, looking in `folder` (tests run the build's stand-ins from the build folder).
std::shared_ptr<ChildSpawner> spawner_in(std::filesystem::path folder);

// The folder of the running executable.
util::Expected<std::filesystem::path, std::string> executable_folder();

// The one launcher of child processes. Whatever goes wrong before the program runs (not found,
// not executable, a directory, a foreign binary, a missing interpreter, a busy file) comes back
// as the error; the child side never runs this program's code, and no child is left unreaped.
enum class Lookup {
    Path,        // `program` is a path
    SearchPath,  // `program` is a name found on PATH
};

// What the launched child does with its handle when it is dropped unreaped.
enum class OnDrop {
    Kill,   // killed and reaped: a child of this process ends with it
    Leave,  // left running (a detached program outlives this one)
};

struct LaunchSpec {
    std::string program;
    std::vector<std::string> args;  // after the program's own name
    Lookup lookup = Lookup::Path;
    // Descriptors that become the child's standard input, output and error; -1 is /dev/null.
    int in = -1;
    int out = -1;
    int err = -1;
    bool new_session = false;  // a session of its own, away from our terminal and signals
    OnDrop on_drop = OnDrop::Kill;
};

// A launched child: its id and a pidfd, owned until the child is reaped.
class ChildProcess {
  public:
    ChildProcess(int pid, int pidfd, OnDrop on_drop)
        : pid_(pid), pidfd_(pidfd), on_drop_(on_drop) {}
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    int pid() const { return pid_; }
    // Reaps the child once it has ended (and keeps its end); nothing while it runs.
    std::optional<ChildTerminated> try_reap();
    // Waits (on the runtime) until the child ends through its pidfd, then reaps it.
    rt::Task<util::Expected<ChildTerminated, std::string>> wait();

  private:
    int pid_;
    int pidfd_;  // -1 once reaped or moved from
    OnDrop on_drop_;
    std::optional<ChildTerminated> end_;
};

// Why a launch failed: the system's error when it was one (empty otherwise), and the display
// text naming the program ("failed to start {program}: {reason}").
struct LaunchError {
    std::error_code os_error;
    std::string text;
};

[[nodiscard]] util::Expected<ChildProcess, LaunchError> launch(const LaunchSpec& spec);

// Starts `program`, found on the search path, in a session of its own with its standard
// streams on /dev/null, and does not wait for it: it is reaped in the background on the current
// runtime, and left running when this program ends first. Yields its process id.
[[nodiscard]] util::Expected<std::uint32_t, LaunchError> start_detached(
    const std::string& program, std::vector<std::string> args = {});

// Reaps in the background, on the current runtime, every child this process has at the call,
// leaving them running when this program ends first. Start-up calls it before it starts any
// child: after a relaunch the previous run's children (its web processes, a detached program)
// are this run's, and would stay zombies once they end. Yields how many were taken over.
std::size_t adopt_children();

}  // namespace shell
