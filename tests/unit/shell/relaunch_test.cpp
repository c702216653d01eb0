// The relaunch: the executable given (not /proc/self/exe), its arguments, and no descriptor
// beyond standard input, output and error carried over.
#include "shell/relaunch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "../test_support.hpp"

namespace {

TEST(Relaunch, ExecsThePathWithItsArgumentsAndNoInheritedDescriptors) {
    testing_support::TempDir dir;
    const auto out = dir.path() / "out";
    int inherited[2];
    ASSERT_EQ(::pipe(inherited), 0);  // not close-on-exec
    const std::string fd = std::to_string(inherited[1]);
    // The started shell reports its arguments and whether the descriptor reached it.
    const shell::Executable executable{
        "/bin/sh",
        {"sh", "-c",
         "if [ -e /proc/self/fd/" + fd +
             " ]; then echo \"$0 $1 open\"; else echo \"$0 $1 closed\"; fi > '" + out.string() +
             "'",
         "first", "second"}};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        shell::relaunch(executable);
        ::_exit(127);
    }
    ::close(inherited[0]);
    ::close(inherited[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream file(out);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text, "first second closed\n");
}

TEST(Relaunch, FailureIsReturnedNotFatal) {
    EXPECT_FALSE(shell::relaunch(shell::Executable{}).empty());
    // A failed exec has already marked the descriptors: run it in a child of its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto failure = shell::relaunch({"/nonexistent/vantrel", {"vantrel"}});
        ::_exit(failure.empty() ? 1 : 42);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);
}

TEST(Relaunch, ResolvesTheRunningExecutable) {
    const auto executable = shell::resolve_executable();
    EXPECT_TRUE(executable.path.is_absolute());
    EXPECT_EQ(executable.path.filename(), "unit_tests");
    ASSERT_FALSE(executable.arguments.empty());
}

}  // namespace
