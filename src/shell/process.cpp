#include "shell/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "rt/runtime.hpp"
#include "util/fd.hpp"

namespace shell {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr std::size_t kOutputChunk = 64 * 1024;
constexpr std::size_t kStderrLineLimit = 64 * 1024;  // a longer line is cut into pieces
// After the child's end: how long its still-buffered output may take to read.
constexpr std::chrono::milliseconds kDrainLimit{100};

using util::Fd;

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

ChildTerminated termination(int status) {
    ChildTerminated end;
    if (WIFEXITED(status)) end.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
    return end;
}

// One of the child's output pipes. `pump` reads it as data comes until its end; `drain` takes
// what is buffered at once, without waiting (a grandchild may hold the pipe open for ever).
class OutputPipe {
  public:
    using Deliver = std::function<void(std::span<const std::uint8_t>)>;
    using Finish = std::function<void()>;

    OutputPipe(asio::readable_pipe pipe, std::string_view stream, Deliver deliver, Finish finish,
               rt::Sender<ChildEvent> events)
        : pipe_(std::move(pipe)),
          stream_(stream),
          deliver_(std::move(deliver)),
          finish_(std::move(finish)),
          events_(std::move(events)),
          chunk_(kOutputChunk) {}

    // Until the pipe's end or a read error; a cancelled read leaves the rest to `drain`.
    rt::Task<void> pump() {
        while (open_) {
            auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(chunk_),
                                                          asio::as_tuple(asio::use_awaitable));
            take(ec, n);
            if (ec == asio::error::operation_aborted) co_return;
        }
    }

    void drain(rt::Clock::time_point deadline) {
        const int fd = pipe_.native_handle();
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            close();  // cannot read without waiting: what is buffered stays unread
            return;
        }
        while (open_ && rt::Clock::now() < deadline) {
            const auto n = ::read(fd, chunk_.data(), chunk_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // nothing buffered
            if (n < 0) {
                take(error_code(errno, boost::system::system_category()), 0);
            } else {
                take(n == 0 ? error_code(asio::error::eof) : error_code(),
                     static_cast<std::size_t>(n));
            }
        }
        if (open_) close();
    }

  private:
    void take(const error_code& ec, std::size_t n) {
        if (n > 0) deliver_(std::span<const std::uint8_t>(chunk_.data(), n));
        if (!ec || ec == asio::error::operation_aborted) return;
        if (ec != asio::error::eof) {
            (void)events_.send(
                ChildError{"failed to read the child's " + stream_ + ": " + ec.message()});
        }
        close();
    }

    void close() {
        open_ = false;
        finish_();
    }

    asio::readable_pipe pipe_;
    std::string stream_;
    Deliver deliver_;
    Finish finish_;
    rt::Sender<ChildEvent> events_;
    std::vector<std::uint8_t> chunk_;
    bool open_ = true;
};

// Cuts standard error into lines (without their line feed); a line longer than the limit is
// delivered in pieces, and an unfinished last line at the end.
class LineSplitter {
  public:
    explicit LineSplitter(rt::Sender<ChildEvent> events) : events_(std::move(events)) {}

    void feed(std::span<const std::uint8_t> bytes) {
        for (const auto byte : bytes) {
            if (byte == '\n') {
                flush();
                continue;
            }
            pending_.push_back(byte);
            if (pending_.size() == kStderrLineLimit) flush();
        }
    }

    void finish() {
        if (!pending_.empty()) flush();
    }

  private:
    void flush() { (void)events_.send(ChildStderr{std::exchange(pending_, {})}); }

    rt::Sender<ChildEvent> events_;
    std::vector<std::uint8_t> pending_;
};

// Watches one child: delivers its output until the child ends, then what is still buffered,
// then its end. The end is seen through the pidfd, so a grandchild that keeps a pipe open does
// not hide it. If the task is destroyed first (the runtime stops), the child is killed and
// reaped.
rt::Task<void> watch_child(ChildProcess process, asio::readable_pipe out, asio::readable_pipe err,
                           rt::Sender<ChildEvent> events) {
    using namespace asio::experimental::awaitable_operators;
    LineSplitter lines(events);
    OutputPipe stdout_pipe(
        std::move(out), "standard output",
        [&events](std::span<const std::uint8_t> bytes) {
            (void)events.send(ChildStdout{std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
        },
        [] {}, events);
    OutputPipe stderr_pipe(
        std::move(err), "standard error",
        [&lines](std::span<const std::uint8_t> bytes) { lines.feed(bytes); },
        [&lines] { lines.finish(); }, events);

    auto both_pipes = [&]() -> rt::Task<void> {
        auto out_done = stdout_pipe.pump();
        auto err_done = stderr_pipe.pump();
        co_await (std::move(out_done) && std::move(err_done));
    };
    auto pumping = both_pipes();
    auto exiting = process.wait();
    auto first = co_await (std::move(pumping) || std::move(exiting));
    util::Expected<ChildTerminated, std::string> end = ChildTerminated{};
    if (first.index() == 1) {
        end = std::move(std::get<1>(first));
        const auto deadline = rt::Clock::now() + kDrainLimit;
        stdout_pipe.drain(deadline);
        stderr_pipe.drain(deadline);
    } else {
        end = co_await process.wait();  // both pipes ended first: the child is ending too
    }
    if (!end) {
        (void)events.send(ChildError{std::move(end).error()});
        co_return;
    }
    (void)events.send(*end);
}

// Detached children are only reaped here; when the runtime stops first they are left running.
rt::Task<void> reap_in_background(ChildProcess process) {
    (void)co_await process.wait();
}

// The parent's id in a /proc/PID/stat line: the second field after the command name, which
// sits in parentheses and may itself hold spaces and parentheses.
std::optional<int> parent_in_stat(std::string_view line) {
    const auto name_end = line.rfind(')');
    if (name_end == std::string_view::npos || name_end + 4 >= line.size()) return std::nullopt;
    const auto rest = line.substr(name_end + 4);  // past ") S "
    int parent = 0;
    const auto parsed = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    if (parsed.ec != std::errc{}) return std::nullopt;
    return parent;
}

// A /proc/PID/stat line; empty when the process went away meanwhile (reading the file of an
// ended process fails, which a stream would throw for).
std::string read_stat(const std::filesystem::path& path) {
    std::array<char, 1024> buffer{};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const auto got = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    return got > 0 ? std::string(buffer.data(), static_cast<std::size_t>(got)) : std::string();
}

// Every thread's children as the kernel lists them in /proc/self/task/TID/children: a few
// small files, where a scan of /proc reads one file per process of the machine. Nothing when
// the kernel does not provide these files (built without CONFIG_PROC_CHILDREN).
std::optional<std::vector<int>> children_of_threads() {
    std::error_code ec;
    std::vector<int> children;
    bool listed = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream file(task.path() / "children");
        if (!file) continue;
        listed = true;
        for (int pid = 0; file >> pid;) children.push_back(pid);
    }
    if (!listed) return std::nullopt;
    return children;
}

// The ids of this process's children, running or ended and not yet reaped.
std::vector<int> own_children() {
    if (auto listed = children_of_threads()) return std::move(*listed);
    std::vector<int> children;
    const int self = ::getpid();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        int pid = 0;
        const auto parsed = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parsed.ec != std::errc{} || parsed.ptr != name.data() + name.size()) continue;
        if (parent_in_stat(read_stat(entry.path() / "stat")) == self) children.push_back(pid);
    }
    return children;
}

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

LaunchError launch_error(int error, std::string text) {
    return {std::error_code(error, std::generic_category()), std::move(text)};
}

// Why exec failed, in words: a missing interpreter reads as "No such file or directory" for a
// file that is plainly there.
LaunchError launch_failure(const LaunchSpec& spec, int error) {
    std::string reason = errno_text(error);
    std::error_code ignored;
    if (error == ENOENT && spec.lookup == Lookup::Path &&
        std::filesystem::is_regular_file(spec.program, ignored)) {
        reason = "its interpreter was not found";
    }
    return launch_error(error, "failed to start " + spec.program + ": " + reason);
}

// posix_spawn file actions and attributes, released with the object.
class SpawnSetup {
  public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Builds the child's standard streams, signals and session; an errno value on failure.
    int prepare(const LaunchSpec& spec) {
        const std::array<std::pair<int, int>, 3> streams = {
            {{spec.in, STDIN_FILENO}, {spec.out, STDOUT_FILENO}, {spec.err, STDERR_FILENO}}};
        for (const auto& [fd, target] : streams) {
            const int rc = fd >= 0 ? posix_spawn_file_actions_adddup2(&actions_, fd, target)
                                   : posix_spawn_file_actions_addopen(
                                         &actions_, target, "/dev/null",
                                         target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
            if (rc != 0) return rc;
        }
        // The child starts with no blocked signal and default dispositions, whatever thread of
        // ours launched it (a writer may block SIGPIPE for a moment).
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (spec.new_session) flags |= POSIX_SPAWN_SETSID;
        if (const int rc = posix_spawnattr_setsigmask(&attributes_, &none); rc != 0) return rc;
        if (const int rc = posix_spawnattr_setsigdefault(&attributes_, &all); rc != 0) return rc;
        return posix_spawnattr_setflags(&attributes_, flags);
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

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

        LaunchSpec spec;
        spec.program = path.string();
        spec.in = input->read.get();
        spec.out = output->write.get();
        spec.err = errors->write.get();
        auto process = launch(spec);
        if (!process) return util::unexpected(std::move(process).error().text);
        const auto pid = static_cast<std::uint32_t>(process->pid());
        // The child's ends close here, so the parent sees the end of its output.
        const auto& executor = runtime->executor();
        asio::writable_pipe to_child(executor, input->write.release());
        asio::readable_pipe from_stdout(executor, output->read.release());
        asio::readable_pipe from_stderr(executor, errors->read.release());

        auto channel = rt::unbounded_channel<ChildEvent>();
        rt::spawn(*runtime, watch_child(std::move(*process), std::move(from_stdout),
                                        std::move(from_stderr), std::move(channel.sender)));
        return SpawnedChild{std::move(channel.receiver),
                            std::make_shared<PipeChild>(std::move(to_child), pid)};
    }

  private:
    std::optional<std::filesystem::path> folder_;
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

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::exchange(other.pidfd_, -1)),
      on_drop_(other.on_drop_),
      end_(other.end_) {}

ChildProcess::~ChildProcess() {
    if (pidfd_ < 0) return;
    if (on_drop_ == OnDrop::Kill) {
        (void)::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(pidfd_);
}

std::optional<ChildTerminated> ChildProcess::try_reap() {
    if (end_ || pidfd_ < 0) return end_;
    int status = 0;
    pid_t reaped = 0;
    do {
        reaped = ::waitpid(pid_, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == 0) return std::nullopt;  // still running
    ::close(std::exchange(pidfd_, -1));
    // Reaped elsewhere (ECHILD) cannot happen to a child of ours; it reads as an end without code.
    end_ = reaped < 0 ? ChildTerminated{} : termination(status);
    return end_;
}

rt::Task<util::Expected<ChildTerminated, std::string>> ChildProcess::wait() {
    if (auto end = try_reap()) co_return *end;
    if (pidfd_ < 0)
        co_return util::unexpected(std::string("the child is no longer ours to wait for"));
    const int watched = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
    if (watched < 0)
        co_return util::unexpected("failed to wait for the child: " + errno_text(errno));
    asio::posix::stream_descriptor pidfd(co_await asio::this_coro::executor, watched);
    for (;;) {
        if (auto end = try_reap()) co_return *end;
        // A pidfd turns readable when its process ends.
        co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    }
}

util::Expected<ChildProcess, LaunchError> launch(const LaunchSpec& spec) {
    SpawnSetup setup;
    if (const int rc = setup.prepare(spec); rc != 0) {
        return util::unexpected(
            launch_error(rc, "failed to start " + spec.program + ": " + errno_text(rc)));
    }
    std::vector<std::string> words;
    words.reserve(spec.args.size() + 1);
    words.push_back(spec.program);
    words.insert(words.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    // glibc's posix_spawn reports an exec failure as its result and reaps that child itself;
    // the child side runs no code of ours (no fork handlers, no exit handlers).
    pid_t pid = 0;
    const int rc = spec.lookup == Lookup::SearchPath
                       ? ::posix_spawnp(&pid, spec.program.c_str(), setup.actions(),
                                        setup.attributes(), argv.data(), environ)
                       : ::posix_spawn(&pid, spec.program.c_str(), setup.actions(),
                                       setup.attributes(), argv.data(), environ);
    if (rc != 0) return util::unexpected(launch_failure(spec, rc));
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return util::unexpected(
            launch_error(error, "failed to watch " + spec.program + ": " + errno_text(error)));
    }
    return ChildProcess(pid, pidfd, spec.on_drop);
}

util::Expected<std::uint32_t, LaunchError> start_detached(const std::string& program,
                                                          std::vector<std::string> args) {
    auto runtime = rt::Handle::try_current();
    if (!runtime) {
        return util::unexpected(
            LaunchError{{}, "cannot start " + program + ": no runtime on this thread"});
    }
    LaunchSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.lookup = Lookup::SearchPath;
    spec.new_session = true;
    spec.on_drop = OnDrop::Leave;
    auto process = launch(spec);
    if (!process) return util::unexpected(std::move(process).error());
    const auto pid = static_cast<std::uint32_t>(process->pid());
    rt::spawn(*runtime, reap_in_background(std::move(*process)));
    return pid;
}

std::size_t adopt_children() {
    auto runtime = rt::Handle::try_current();
    if (!runtime) return 0;
    std::size_t adopted = 0;
    for (const int pid : own_children()) {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) continue;  // reaped meanwhile
        rt::spawn(*runtime, reap_in_background(ChildProcess(pid, pidfd, OnDrop::Leave)));
        ++adopted;
    }
    return adopted;
}

}  // namespace shell
