/*
 * Checks the child-process layer: spawner_in starts named programs from one directory, and
 * start_detached and adopt_children cover processes nobody waits on. A spawned child comes with a
 * handle for writing standard input and a receiver of events. The events are raw standard output
 * bytes, standard error split into lines, start errors, and one termination with an exit code or a
 * signal. collect drains that receiver inside run_task. The /proc helpers at the end watch process
 * states to prove that ended children are reaped.
 */
#include "shell/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <set>
#include <thread>

#include "../child_processes.hpp"
#include "../test_support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::children_of_this_process;
using testing_support::new_children;
using testing_support::run_task;
using testing_support::TempDir;

// The events of one child sorted by kind; `end` stays empty if no termination arrived before the
// stream closed or the limit passed.
struct ChildOutcome {
    std::string out;
    std::vector<std::string> err;
    std::vector<std::string> errors;
    std::optional<shell::ChildTerminated> end;
};

// Wraps the receive in its own task so that with_timeout can bound it.
rt::Task<std::optional<shell::ChildEvent>> next_event(rt::Receiver<shell::ChildEvent>& rx) {
    co_return co_await rx.recv();
}

// Every event until the stream closes (or `limit` passes).
rt::Task<ChildOutcome> collect(rt::Receiver<shell::ChildEvent>& rx,
                               rt::Clock::duration limit = 10s) {
    // One deadline covers all waits, so a child that keeps trickling output still ends collection
    // after `limit`.
    ChildOutcome o;
    const auto deadline = rt::Clock::now() + limit;
    for (;;) {
        auto event = co_await rt::with_timeout(deadline - rt::Clock::now(), next_event(rx));
        // An empty outer optional means the time ran out, an empty inner one that the stream
        // closed.
        if (!event || !*event) co_return o;
        if (auto* out = std::get_if<shell::ChildStdout>(&**event)) {
            o.out.append(out->bytes.begin(), out->bytes.end());
        } else if (auto* err = std::get_if<shell::ChildStderr>(&**event)) {
            o.err.emplace_back(err->line.begin(), err->line.end());
        } else if (auto* failure = std::get_if<shell::ChildError>(&**event)) {
            o.errors.push_back(failure->message);
        } else {
            // No other alternative is left here, so std::get cannot throw.
            o.end = std::get<shell::ChildTerminated>(**event);
        }
    }
}

// Writes a shell script and makes it executable, so the spawner can run it by name.
void write_script(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
}

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(ChildProcess, OutputErrorsAndEndByCase) {
    struct Case {
        const char* name;
        std::string script;
        std::optional<std::string> input;  // written to standard input
        bool drop_handle;                  // then the handle is dropped
        std::string out;
        std::vector<std::string> err;
        std::optional<int> code;
        std::optional<int> signal;
    };
    // Standard output arrives byte for byte, including CR, LF and NUL. Standard error is split at
    // newlines: an empty line is kept, and a last line without a newline is still delivered. Death
    // by SIGTERM sets signal and leaves code empty. In the last case cat reads until end of input,
    // and that end comes only when the handle is dropped, so "done" follows "abc".
    const std::vector<Case> cases = {
        {"binary output, exactly as written",
         R"(printf 'a\r\nb\000c\n')",
         {},
         false,
         std::string("a\r\nb\0c\n", 7),
         {},
         0,
         {}},
        {"output larger than one read",
         "head -c 300000 /dev/zero",
         {},
         false,
         std::string(300000, '\0'),
         {},
         0,
         {}},
        {"standard error in lines",
         R"(printf 'one\ntwo\n\nlast' >&2)",
         {},
         false,
         "",
         {"one", "two", "", "last"},
         0,
         {}},
        {"exit code", "exit 3", {}, false, "", {}, 3, {}},
        {"killed by a signal", "kill -TERM $$", {}, false, "", {}, {}, SIGTERM},
        {"standard input is read",
         R"(read line; echo "got $line")",
         "hello\n",
         false,
         "got hello\n",
         {},
         0,
         {}},
        {"dropping the handle closes standard input",
         "cat; echo done",
         "abc",
         true,
         "abcdone\n",
         {},
         0,
         {}},
    };
    TempDir dir;
    rt::Runtime runtime;
    auto spawner = shell::spawner_in(dir.path());
    // Each case gets its own script, child-0, child-1 and so on, in the one directory the spawner
    // was given.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string name = "child-" + std::to_string(i);
        write_script(dir.path() / name, c.script);
        // run_task runs the coroutine on the runtime and returns its result, so the test body
        // stays synchronous.
        auto outcome = run_task(runtime, [&]() -> rt::Task<ChildOutcome> {
            auto spawned = spawner->spawn(name);
            // A failed start is stored in `errors`, so the case fails at the empty-errors check
            // below with the reason shown.
            if (!spawned) co_return ChildOutcome{"", {}, {spawned.error()}, {}};
            if (c.input) {
                EXPECT_TRUE(spawned->child->write(bytes(*c.input)).has_value());
            }
            if (c.drop_handle) spawned->child.reset();
            co_return co_await collect(spawned->events);
        }());
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.errors, std::vector<std::string>{});
        ASSERT_TRUE(outcome.end.has_value());
        EXPECT_EQ(outcome.end->code, c.code);
        EXPECT_EQ(outcome.end->signal, c.signal);
    }
}

TEST(ChildProcess, MissingExecutableFailsToStart) {
    TempDir dir;
    rt::Runtime runtime;
    auto spawner = shell::spawner_in(dir.path());
    auto error = run_task(runtime, [&]() -> rt::Task<std::string> {
        // The directory is empty, so the start itself must fail, with an error naming the program
        // and the system's reason.
        auto spawned = spawner->spawn("nevlo-sidecar");
        co_return spawned ? std::string("started") : spawned.error();
    }());
    EXPECT_NE(error.find("nevlo-sidecar"), std::string::npos) << error;
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

// Once the end event is seen the child has already been reaped, and the handle still exists but
// writing to it reports an error.
TEST(ChildProcess, EndedChildIsReapedAndWritingToItFailsQuietly) {
    TempDir dir;
    write_script(dir.path() / "quick", "exit 0");
    rt::Runtime runtime;
    auto spawner = shell::spawner_in(dir.path());
    run_task(runtime, [&]() -> rt::Task<void> {
        auto spawned = spawner->spawn("quick");
        EXPECT_TRUE(spawned.has_value());
        if (!spawned) co_return;
        auto outcome = co_await collect(spawned->events);
        EXPECT_TRUE(outcome.end.has_value());
        // Reaped, not a zombie: the process id is gone.
        EXPECT_EQ(::kill(static_cast<pid_t>(spawned->child->pid()), 0), -1);
        EXPECT_EQ(errno, ESRCH);
        // The reader has gone: an error, and no SIGPIPE ends this process.
        auto written = spawned->child->write(bytes("late\n"));
        EXPECT_FALSE(written.has_value());
    }());
}

// An ELF header for a machine this one cannot run (VAX), executable bits set.
void write_foreign_binary(const std::filesystem::path& path) {
    std::string header(64, '\0');
    // Magic number, then class 64-bit, little-endian data and header version 1, as in the ELF
    // standard.
    header.replace(0, 7,
                   "\x7f"
                   "ELF\x02\x01\x01");
    header[16] = 2;   // ET_EXEC
    header[18] = 75;  // EM_VAX
    header[20] = 1;   // EV_CURRENT
    std::ofstream(path, std::ios::binary) << header;
    ::chmod(path.c_str(), 0755);
}

// Whatever keeps a program from running comes back as the start's error, at once, and leaves
// no child behind (no zombie, no copy of this process running on after a failed exec).
TEST(ChildProcess, ExecFailuresAreStartErrorsAndLeaveNoChild) {
    // `make` builds the program in a fresh directory; `reason` is the text expected after "failed
    // to start <path>: ".
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;  // makes `nevlo-sidecar`
        std::string reason;
        bool hold_open_for_writing = false;
    };
    // Each fault has its own reason. A directory or a file without execute permission gives
    // permission denied; garbage or a foreign machine gives an exec format error. A script with a
    // missing interpreter gets its own wording rather than "No such file", since the program
    // itself exists. A file open for writing is busy.
    const std::vector<Case> cases = {
        {"a directory of that name",
         [](const auto& path) { std::filesystem::create_directory(path); }, "Permission denied"},
        {"a corrupt binary",
         [](const auto& path) {
             std::ofstream(path, std::ios::binary) << std::string("\x01\x02garbage\xff", 10);
             ::chmod(path.c_str(), 0755);
         },
         "Exec format error"},
        {"a binary for another machine", write_foreign_binary, "Exec format error"},
        {"a script whose interpreter is missing",
         [](const auto& path) {
             std::ofstream(path) << "#!/nonexistent/interpreter\\necho never\\n";
             ::chmod(path.c_str(), 0755);
         },
         "its interpreter was not found"},
        {"a file still open for writing",
         [](const auto& path) { write_script(path, "echo never"); }, "Text file busy", true},
        {"a file without execute permission",
         [](const auto& path) {
             write_script(path, "echo never");
             ::chmod(path.c_str(), 0644);
         },
         "Permission denied"},
    };
    rt::Runtime runtime;
    const auto before = children_of_this_process();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.path() / "nevlo-sidecar";
        c.make(path);
        // O_CLOEXEC keeps this descriptor from being inherited by whatever the spawner forks;
        // holding it makes exec fail with the file busy.
        const int writer =
            c.hold_open_for_writing ? ::open(path.c_str(), O_WRONLY | O_CLOEXEC) : -1;
        auto spawner = shell::spawner_in(dir.path());
        // Three attempts check that the failure is the same each time and that no attempt leaves
        // anything behind.
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto error = run_task(runtime, [&]() -> rt::Task<std::string> {
                auto spawned = spawner->spawn("nevlo-sidecar");
                co_return spawned ? std::string("started") : spawned.error();
            }());
            EXPECT_EQ(error, "failed to start " + path.string() + ": " + c.reason);
        }
        if (writer >= 0) ::close(writer);
        // Compares against the child list taken before the loop: any zombie or stray forked copy
        // would appear as a new child.
        EXPECT_EQ(new_children(before), std::set<int>{});
    }
}

// The end is seen when the child ends, not when its pipes close: a grandchild that keeps the
// output open changes nothing, and what the child wrote before its end is all delivered.
TEST(ChildProcess, EndIsSeenWhileAGrandchildHoldsTheOutput) {
    // The background sleep inherits the script's output pipes and keeps them open for 30 s after
    // the script exits with status 4.
    TempDir dir;
    const auto pid_path = dir.path() / "sleeper.pid";
    write_script(dir.path() / "forks",
                 "sleep 30 &\necho \"$!\" > '" + pid_path.string() +
                     "'\nhead -c 100000 /dev/zero\necho last words >&2\nexit 4");
    rt::Runtime runtime;
    auto spawner = shell::spawner_in(dir.path());
    auto outcome = run_task(runtime, [&]() -> rt::Task<ChildOutcome> {
        auto spawned = spawner->spawn("forks");
        if (!spawned) co_return ChildOutcome{"", {}, {spawned.error()}, {}};
        // If the end waited for the pipes to close, the sleep would outlast this 10 s limit and
        // `end` would stay empty.
        co_return co_await collect(spawned->events, 10s);
    }());
    std::ifstream pid_file(pid_path);
    int sleeper = 0;
    // Kills the sleep that was left running, using the id the script wrote to a file.
    if (pid_file >> sleeper && sleeper > 0) ::kill(sleeper, SIGKILL);

    EXPECT_EQ(outcome.errors, std::vector<std::string>{});
    EXPECT_EQ(outcome.out, std::string(100000, '\0'));
    EXPECT_EQ(outcome.err, std::vector<std::string>{"last words"});
    ASSERT_TRUE(outcome.end.has_value());
    EXPECT_EQ(outcome.end->code, 4);
}

// start_detached gives the program its own session and /dev/null on descriptors 0 to 2, and it
// reaps the program in the background.
TEST(ChildProcess, DetachedStartRunsInItsOwnSessionAndIsReaped) {
    rt::Runtime runtime;
    // The test enters the runtime before calling start_detached and adopt_children.
    rt::EnterGuard entered(runtime.handle());
    auto started = shell::start_detached("sleep", {"30"});
    ASSERT_TRUE(started.has_value()) << started.error().text;
    const auto pid = static_cast<pid_t>(*started);
    // A process whose session id equals its own pid leads a new session.
    EXPECT_EQ(::getsid(pid), pid);
    for (const char* fd : {"0", "1", "2"}) {
        SCOPED_TRACE(fd);
        std::error_code ec;
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + fd, ec),
                  "/dev/null");
    }
    ::kill(pid, SIGKILL);
    // Reaped in the background: the id goes away without anyone waiting for it.
    const auto deadline = rt::Clock::now() + 10s;
    while (::kill(pid, 0) == 0 && rt::Clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(::kill(pid, 0), -1);

    // Without a directory the name is looked up as given; failure returns both readable text and
    // the system error code.
    auto missing = shell::start_detached("vantrel-no-such-program");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text,
              "failed to start vantrel-no-such-program: No such file or directory");
    EXPECT_EQ(missing.error().os_error, std::errc::no_such_file_or_directory);
}

// The state letter of a process, or nothing once it is gone (reaped).
std::optional<char> process_state(pid_t pid) {
    // Read with read(2): a stream throws when the process ends between opening and reading.
    std::array<char, 1024> buffer{};
    // /proc/PID/stat reads "pid (name) state ...". The name may itself contain ')', so the state
    // is found after the last ')' and a space.
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    const auto got = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    const std::string line(buffer.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
    const auto name_end = line.rfind(')');
    // Too short a line, or an empty read after the process ended, counts as gone.
    if (name_end == std::string::npos || name_end + 2 >= line.size()) return std::nullopt;
    return line[name_end + 2];
}

// Polls until the state matches, std::nullopt meaning the process is gone, and gives up with false
// after 10 s.
bool wait_for_state(pid_t pid, std::optional<char> state) {
    const auto deadline = rt::Clock::now() + 10s;
    while (process_state(pid) != state) {
        if (rt::Clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// A child started outside the facility, as a previous run leaves its children to a relaunch.
pid_t spawn_raw(const std::string& program, int stdin_fd) {
    // Only descriptor 0 is changed, to `stdin_fd`. dup2 clears close-on-exec on the copy, so the
    // child keeps it while the original pipe ends are closed at exec.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    // posix_spawn uses the path as given, with no PATH search; any failure is returned as -1.
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

TEST(ChildProcess, AdoptedChildrenAreReapedWhenTheyEnd) {
    TempDir dir;
    int input[2];
    // Both ends are close-on-exec, so only the dup2 copy reaches the children, and closing
    // input[1] below is then the only thing that ends the second child's read.
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    // One has ended before it is adopted; one runs until its input closes. The second's name
    // holds ") 1 (", which a reader of /proc/PID/stat splitting at the first ')' takes for
    // the parent's id.
    const auto ended = dir.path() / "ended";
    const auto waiting = dir.path() / "odd) 1 (name";
    write_script(ended, "exit 0");
    write_script(waiting, "read line; exit 0");
    // Both children read the same pipe. The first exits at once, and the second blocks on `read`
    // until the write end closes.
    const pid_t early = spawn_raw(ended, input[0]);
    const pid_t late = spawn_raw(waiting, input[0]);
    ::close(input[0]);
    ASSERT_GT(early, 0);
    ASSERT_GT(late, 0);
    // Nothing has waited for this child yet, so it stays a zombie and adopt_children has something
    // left to reap.
    ASSERT_TRUE(wait_for_state(early, 'Z'));  // left a zombie: nobody waits for it

    rt::Runtime runtime;
    rt::EnterGuard entered(runtime.handle());
    // At least the two raw children are adopted; other children of the test process may add to the
    // count.
    EXPECT_GE(shell::adopt_children(), 2u);
    EXPECT_TRUE(wait_for_state(early, std::nullopt));
    // Adopting does not kill: the second child is still running and not a zombie, even though its
    // name contains ") 1 (".
    const auto running = process_state(late);
    ASSERT_TRUE(running.has_value());
    EXPECT_NE(*running, 'Z');
    ::close(input[1]);
    // Closing the write end gives `read` end of input, so the child exits and is reaped without
    // the test waiting on it.
    EXPECT_TRUE(wait_for_state(late, std::nullopt));
}

}  // namespace
