#include "shell/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>
#include <mutex>
#include <system_error>

#include "rt/runtime.hpp"

namespace shell {
namespace {

namespace asio = boost::asio;
namespace bp2 = boost::process::v2;
using boost::system::error_code;

constexpr std::size_t kStdoutChunk = 64 * 1024;
constexpr std::size_t kStderrLineLimit = 64 * 1024;  // a longer line is cut into pieces

// One end of a pipe, closed with the object.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

struct Pipe {
    Fd read;
    Fd write;
};

// Close-on-exec from the start, so no other child started meanwhile inherits our ends.
util::Expected<Pipe, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return util::unexpected("cannot create a pipe: " +
                                std::error_code(errno, std::generic_category()).message());
    }
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Blocks SIGPIPE on this thread while a write to a pipe whose reader has gone fails with EPIPE,
// and swallows the signal that write raised; the process keeps its own disposition.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigemptyset(&pipe_set_);
        sigaddset(&pipe_set_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        already_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_set_, &previous_);
    }
    ~SigpipeGuard() {
        if (broke_pipe && !already_pending_) {
            const timespec zero{};
            while (sigtimedwait(&pipe_set_, nullptr, &zero) == -1 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

    bool broke_pipe = false;

  private:
    sigset_t pipe_set_;
    sigset_t previous_;
    bool already_pending_ = false;
};

// The parent's handle on a child: its standard input only. The process itself belongs to its
// watcher, which reaps it.
class PipeChild final : public CommandChild {
  public:
    PipeChild(asio::writable_pipe input, std::uint32_t pid) : input_(std::move(input)), pid_(pid) {}

    util::Expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
        std::lock_guard lock(mutex_);
        error_code ec;
        {
            SigpipeGuard guard;
            asio::write(input_, asio::buffer(bytes.data(), bytes.size()), ec);
            guard.broke_pipe = ec == asio::error::broken_pipe;
        }
        if (ec)
            return util::unexpected("failed to write to the child's standard input: " +
                                    ec.message());
        return {};
    }

    std::uint32_t pid() const override { return pid_; }

  private:
    std::mutex mutex_;
    asio::writable_pipe input_;  // blocking: only synchronous writes are made on it
    std::uint32_t pid_;
};

rt::Task<void> pump_stdout(asio::readable_pipe& pipe, const rt::Sender<ChildEvent>& events) {
    std::vector<std::uint8_t> chunk(kStdoutChunk);
    for (;;) {
        auto [ec, n] =
            co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (n > 0) {
            (void)events.send(
                ChildStdout{std::vector<std::uint8_t>(chunk.begin(), chunk.begin() + n)});
        }
        if (ec == asio::error::eof) co_return;
        if (ec) {
            (void)events.send(
                ChildError{"failed to read the child's standard output: " + ec.message()});
            co_return;
        }
    }
}

void send_line(const rt::Sender<ChildEvent>& events, std::string_view line) {
    (void)events.send(ChildStderr{std::vector<std::uint8_t>(line.begin(), line.end())});
}

rt::Task<void> pump_stderr(asio::readable_pipe& pipe, const rt::Sender<ChildEvent>& events) {
    std::string pending;
    for (;;) {
        auto [ec, n] =
            co_await asio::async_read_until(pipe, asio::dynamic_buffer(pending, kStderrLineLimit),
                                            '\n', asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            send_line(events, std::string_view(pending).substr(0, n - 1));
            pending.erase(0, n);
        } else if (ec == asio::error::not_found) {  // the line limit was reached
            send_line(events, pending);
            pending.clear();
        } else {
            if (!pending.empty()) send_line(events, pending);
            if (ec != asio::error::eof) {
                (void)events.send(
                    ChildError{"failed to read the child's standard error: " + ec.message()});
            }
            co_return;
        }
    }
}

ChildTerminated termination(int status) {
    ChildTerminated end;
    if (WIFEXITED(status)) end.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
    return end;
}

// Delivers the child's output until both pipes are at their end, then reaps it and reports its
// end. If the task is destroyed first (the runtime stops), the process is killed and reaped.
rt::Task<void> watch_child(bp2::basic_process<rt::Executor> process, asio::readable_pipe out,
                           asio::readable_pipe err, rt::Sender<ChildEvent> events) {
    using namespace asio::experimental::awaitable_operators;
    co_await (pump_stdout(out, events) && pump_stderr(err, events));
    auto [ec, ignored] = co_await process.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        (void)events.send(ChildError{"failed to wait for the child: " + ec.message()});
        co_return;
    }
    (void)events.send(termination(process.native_exit_code()));
}

class FolderSpawner final : public ChildSpawner {
  public:
    explicit FolderSpawner(std::optional<std::filesystem::path> folder)
        : folder_(std::move(folder)) {}

    util::Expected<SpawnedChild, std::string> spawn(const std::string& name) override {
        auto runtime = rt::Handle::try_current();
        if (!runtime)
            return util::unexpected("cannot start " + name + ": no runtime on this thread");
        auto folder = folder_ ? util::Expected<std::filesystem::path, std::string>(*folder_)
                              : executable_folder();
        if (!folder) return util::unexpected("cannot find " + name + ": " + folder.error());
        const auto path = *folder / name;

        auto input = make_pipe();
        if (!input) return util::unexpected(std::move(input).error());
        auto output = make_pipe();
        if (!output) return util::unexpected(std::move(output).error());
        auto errors = make_pipe();
        if (!errors) return util::unexpected(std::move(errors).error());

        auto pid = launch(path, input->read.get(), output->write.get(), errors->write.get());
        if (!pid) return util::unexpected(std::move(pid).error());
        // The child's ends close here, so the parent sees the end of its output.
        const auto& executor = runtime->executor();
        asio::writable_pipe to_child(executor, input->write.release());
        asio::readable_pipe from_stdout(executor, output->read.release());
        asio::readable_pipe from_stderr(executor, errors->read.release());
        bp2::basic_process<rt::Executor> process(executor, *pid);

        auto channel = rt::unbounded_channel<ChildEvent>();
        rt::spawn(*runtime, watch_child(std::move(process), std::move(from_stdout),
                                        std::move(from_stderr), std::move(channel.sender)));
        return SpawnedChild{
            std::move(channel.receiver),
            std::make_shared<PipeChild>(std::move(to_child), static_cast<std::uint32_t>(*pid))};
    }

  private:
    // Forks on a private, idle io_context: the launcher notifies the context it is given of the
    // fork, and in the child that would take the runtime's reactor locks, which another thread
    // may hold at that moment. The child is then watched through a pidfd of its own on the runtime.
    util::Expected<int, std::string> launch(const std::filesystem::path& path, int in, int out,
                                            int err) {
        // The launcher's child calls exit() when exec fails, running this process's exit
        // handlers in the fork; a missing or non-executable file is refused before forking.
        if (::access(path.c_str(), X_OK) != 0) {
            const error_code failed(errno, boost::system::system_category());
            return util::unexpected("failed to start " + path.string() + ": " + failed.message());
        }
        std::lock_guard lock(launch_mutex_);
        error_code ec;
        bp2::default_process_launcher launcher;
        auto launched = launcher(launch_context_.get_executor(), ec, path.string(),
                                 std::vector<std::string>{}, bp2::process_stdio{in, out, err});
        if (ec) return util::unexpected("failed to start " + path.string() + ": " + ec.message());
        const int pid = launched.id();
        (void)launched.detach();  // not reaped or killed through this handle: the watcher owns it
        return pid;
    }

    std::optional<std::filesystem::path> folder_;
    std::mutex launch_mutex_;
    asio::io_context launch_context_;
};

}  // namespace

util::Expected<std::filesystem::path, std::string> executable_folder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return util::unexpected("cannot locate the running executable: " + ec.message());
    return exe.parent_path();
}

std::shared_ptr<ChildSpawner> bundled_spawner() {
    return std::make_shared<FolderSpawner>(std::nullopt);
}

std::shared_ptr<ChildSpawner> spawner_in(std::filesystem::path folder) {
    return std::make_shared<FolderSpawner>(std::move(folder));
}

}  // namespace shell
