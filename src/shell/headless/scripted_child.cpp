/*
 * A child-process facility with no real processes, played by a test. `ScriptedSpawner::spawn`
 * creates a channel and a ScriptedProcess holding its sending end, lets the test's script accept
 * or reject the start, and returns the receiving end with a ScriptedChild handle. The test's calls
 * on the process become ChildEvents on the channel until `exit` or `close_events` drops the
 * sender. The parent's writes go through ScriptedChild to `receive`, which records the bytes and
 * calls the responder.
 */
#include "shell/headless/scripted_child.hpp"

namespace shell {

// The parent's handle: dropping the last one closes the scripted child's standard input.
class ScriptedChild final : public CommandChild {
  public:
    explicit ScriptedChild(std::shared_ptr<ScriptedProcess> process)
        : process_(std::move(process)) {}
    // Dropping the handle marks standard input closed, which the test sees through `stdin_closed`.
    ~ScriptedChild() override { process_->close_stdin(); }
    ScriptedChild(const ScriptedChild&) = delete;
    ScriptedChild& operator=(const ScriptedChild&) = delete;

    util::Expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
        return process_->receive(bytes);
    }
    std::uint32_t pid() const override { return process_->pid(); }

  private:
    std::shared_ptr<ScriptedProcess> process_;
};

ScriptedProcess::ScriptedProcess(rt::Sender<ChildEvent> events, std::uint32_t pid)
    : events_(std::move(events)), pid_(pid) {}

// After `close_events` the sender is gone and the event is skipped; a failed send is ignored.
// Sending under the lock keeps events from several threads in order and keeps `close_events` from
// racing with a send.
void ScriptedProcess::send(ChildEvent event) {
    std::lock_guard lock(mutex_);
    if (events_) (void)events_->send(std::move(event));
}

void ScriptedProcess::write_stdout(std::span<const std::uint8_t> bytes) {
    send(ChildStdout{std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
}

void ScriptedProcess::write_stdout(std::string_view bytes) {
    send(ChildStdout{std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
}

void ScriptedProcess::write_stderr_line(std::string_view line) {
    send(ChildStderr{std::vector<std::uint8_t>(line.begin(), line.end())});
}

void ScriptedProcess::fail_pipes(std::string message) {
    send(ChildError{std::move(message)});
}

// The termination is sent before the sender is dropped, so it is the last event the parent
// receives.
void ScriptedProcess::exit(std::optional<int> code, std::optional<int> signal) {
    send(ChildTerminated{code, signal});
    close_events();
}

void ScriptedProcess::close_events() {
    std::lock_guard lock(mutex_);
    events_.reset();
}

void ScriptedProcess::on_write(std::function<void(ScriptedProcess&, std::string_view)> responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

void ScriptedProcess::fail_writes(std::string message) {
    std::lock_guard lock(mutex_);
    write_failure_ = std::move(message);
}

std::string ScriptedProcess::stdin_bytes() const {
    std::lock_guard lock(mutex_);
    return stdin_;
}

bool ScriptedProcess::stdin_closed() const {
    std::lock_guard lock(mutex_);
    return stdin_closed_;
}

// The bytes are viewed as text without copying. An injected write failure is checked before the
// closed-stdin check. The responder is copied and called after unlocking, so it may call
// `write_stdout` and other methods that take `mutex_`; it sees only this write's bytes.
util::Expected<void, std::string> ScriptedProcess::receive(std::span<const std::uint8_t> bytes) {
    std::function<void(ScriptedProcess&, std::string_view)> responder;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    {
        std::lock_guard lock(mutex_);
        if (write_failure_) return util::unexpected(*write_failure_);
        if (stdin_closed_) return util::unexpected(std::string("Broken pipe"));
        stdin_.append(text);
        responder = responder_;
    }
    if (responder) responder(*this, text);
    return {};
}

void ScriptedProcess::close_stdin() {
    std::lock_guard lock(mutex_);
    stdin_closed_ = true;
}

// Pids are 1000 plus the start count, so the first start gets 1001. `starts_` also counts starts
// the script rejects; a rejected process is not kept, and its sender is dropped with it. The
// script runs without the lock, so it may call `starts`.
util::Expected<SpawnedChild, std::string> ScriptedSpawner::spawn(const std::string& name) {
    auto channel = rt::unbounded_channel<ChildEvent>();
    std::shared_ptr<ScriptedProcess> process;
    {
        std::lock_guard lock(mutex_);
        ++starts_;
        process = std::make_shared<ScriptedProcess>(std::move(channel.sender),
                                                    static_cast<std::uint32_t>(1000 + starts_));
    }
    auto scripted = script_(name, process);
    if (!scripted) return util::unexpected(std::move(scripted).error());
    {
        std::lock_guard lock(mutex_);
        children_.push_back(process);
    }
    return SpawnedChild{std::move(channel.receiver), std::make_shared<ScriptedChild>(process)};
}

std::size_t ScriptedSpawner::starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

std::vector<std::shared_ptr<ScriptedProcess>> ScriptedSpawner::children() const {
    std::lock_guard lock(mutex_);
    return children_;
}

}  // namespace shell
