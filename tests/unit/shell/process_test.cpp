#include "shell/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "../test_support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::run_task;
using testing_support::TempDir;

struct Outcome {
    std::string out;
    std::vector<std::string> err;
    std::vector<std::string> errors;
    std::optional<shell::ChildTerminated> end;
};

rt::Task<std::optional<shell::ChildEvent>> next_event(rt::Receiver<shell::ChildEvent>& rx) {
    co_return co_await rx.recv();
}

// Every event until the stream closes (or `limit` passes).
rt::Task<Outcome> collect(rt::Receiver<shell::ChildEvent>& rx, rt::Clock::duration limit = 10s) {
    Outcome o;
    const auto deadline = rt::Clock::now() + limit;
    for (;;) {
        auto event = co_await rt::with_timeout(deadline - rt::Clock::now(), next_event(rx));
        if (!event || !*event) co_return o;
        if (auto* out = std::get_if<shell::ChildStdout>(&**event)) {
            o.out.append(out->bytes.begin(), out->bytes.end());
        } else if (auto* err = std::get_if<shell::ChildStderr>(&**event)) {
            o.err.emplace_back(err->line.begin(), err->line.end());
        } else if (auto* failure = std::get_if<shell::ChildError>(&**event)) {
            o.errors.push_back(failure->message);
        } else {
            o.end = std::get<shell::ChildTerminated>(**event);
        }
    }
}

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
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string name = "child-" + std::to_string(i);
        write_script(dir.path() / name, c.script);
        auto outcome = run_task(runtime, [&]() -> rt::Task<Outcome> {
            auto spawned = spawner->spawn(name);
            if (!spawned) co_return Outcome{"", {}, {spawned.error()}, {}};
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
        auto spawned = spawner->spawn("nevlo-sidecar");
        co_return spawned ? std::string("started") : spawned.error();
    }());
    EXPECT_NE(error.find("nevlo-sidecar"), std::string::npos) << error;
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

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

}  // namespace
