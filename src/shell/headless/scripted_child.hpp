// Scripted children for tests: the child-process facility without processes. A test decides,
// for every start, whether it fails or which child it gives, then plays the child's side
// (output, errors, its end) and sees what the parent wrote to it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/process.hpp"

namespace shell {

// One scripted child, shared by the test and the parent's handle.
class ScriptedProcess {
  public:
    explicit ScriptedProcess(rt::Sender<ChildEvent> events, std::uint32_t pid);

    // The child's side. Every call is a no-op once the events were closed.
    void write_stdout(std::span<const std::uint8_t> bytes);
    void write_stdout(std::string_view bytes);
    void write_stderr_line(std::string_view line);
    void fail_pipes(std::string message);
    void exit(std::optional<int> code, std::optional<int> signal = std::nullopt);
    void close_events();  // ends the stream of events without a termination

    // Answers each write to standard input (called while the parent writes).
    void on_write(std::function<void(ScriptedProcess&, std::string_view)> responder);
    // Makes every later write fail with `message`.
    void fail_writes(std::string message);

    std::string stdin_bytes() const;
    bool stdin_closed() const;
    std::uint32_t pid() const { return pid_; }

  private:
    friend class ScriptedChild;
    util::Expected<void, std::string> receive(std::span<const std::uint8_t> bytes);
    void close_stdin();
    void send(ChildEvent event);

    mutable std::mutex mutex_;
    std::optional<rt::Sender<ChildEvent>> events_;
    std::string stdin_;
    bool stdin_closed_ = false;
    std::optional<std::string> write_failure_;
    std::function<void(ScriptedProcess&, std::string_view)> responder_;
    std::uint32_t pid_;
};

// For each start: an error text makes the start fail; otherwise the script may queue events
// on the new child at once and keep it to play it later.
using ChildScript = std::function<util::Expected<void, std::string>(
    const std::string& name, const std::shared_ptr<ScriptedProcess>& child)>;

class ScriptedSpawner final : public ChildSpawner {
  public:
    explicit ScriptedSpawner(ChildScript script) : script_(std::move(script)) {}

    util::Expected<SpawnedChild, std::string> spawn(const std::string& name) override;

    std::size_t starts() const;
    std::vector<std::shared_ptr<ScriptedProcess>> children() const;

  private:
    ChildScript script_;
    mutable std::mutex mutex_;
    std::size_t starts_ = 0;
    std::vector<std::shared_ptr<ScriptedProcess>> children_;
};

}  // namespace shell
