/*
 * Runs the sidecar supervisor through a test rig whose spawner callback scripts each child
 * process. A child may exit at once, write framed stdout and stderr, fail its pipes, or fail to
 * start. Each test passes rig.run a consumer task that reads audio flags from the rig's status
 * queue, and the run ends with that task, so a test ends once enough flags have come. Afterwards
 * the test checks start times, captured log lines and chunks left on the rig's chunk queue against
 * the expected backoffs, end-of-run logs and output order.
 */
#include <gtest/gtest.h>

#include "../test_support.hpp"
#include "rig.hpp"

namespace {

using namespace std::chrono_literals;
using sidecar_test::frame;
using sidecar_test::SupervisorRig;
using testing_support::LogCapture;
using testing_support::run_task;

// Collects `count` audio flags (one false at least after every run).
rt::Task<std::vector<bool>> flags(SupervisorRig& rig, std::size_t count) {
    std::vector<bool> out;
    while (out.size() < count) {
        // Each flag gets at most 30 s. A time-out or a closed queue yields an empty optional and
        // ends collection early, so the result can be shorter than count, and the callers'
        // equality checks then fail.
        auto flag = co_await sidecar_test::next_within(rig.status.receiver, 30s);
        if (!flag) break;
        out.push_back(*flag);
    }
    co_return out;
}

TEST(SidecarSupervisor, RestartsAfterShortThenLongBackoffs) {
    rt::Runtime runtime;
    LogCapture logs;
    std::vector<rt::Clock::time_point> starts;
    std::vector<bool> child_empty_at_start;
    std::vector<bool> previous_stdin_closed;
    // Null until the rig is built. The spawner callback reads the rig through it, which only
    // happens inside rig.run, after self has been set below.
    SupervisorRig* self = nullptr;
    SupervisorRig rig(
        [&](const std::string& name, const std::shared_ptr<shell::ScriptedProcess>& child)
            -> util::Expected<void, std::string> {
            EXPECT_EQ(name, "nevlo-sidecar");
            starts.push_back(rt::Clock::now());
            // Before each new start, the rig's link must already have dropped the previous child.
            child_empty_at_start.push_back(self->link->lock()->child == nullptr);
            const auto earlier = self->spawner.children();
            // From the second start on, the newest earlier child is the one that just ended, and
            // its stdin must have been closed.
            if (!earlier.empty()) previous_stdin_closed.push_back(earlier.back()->stdin_closed());
            child->exit(0);  // exits at once
            return {};
        });
    self = &rig;
    // 20 ms is the short backoff and 120 ms is the long one.
    const sidecar::SupervisorTimings timings{20ms, 120ms};
    std::vector<bool> seen;
    run_task(runtime,
             rig.run([&]() -> rt::Task<void> { seen = co_await flags(rig, 6); }(), timings));

    // Every child exits at once, so each run yields only its closing false.
    EXPECT_EQ(seen, std::vector<bool>(6, false));
    ASSERT_GE(starts.size(), 6u);
    for (std::size_t i = 1; i < 6; ++i) {
        SCOPED_TRACE("restart " + std::to_string(i));
        // Restarts 1 to 3 wait the short backoff and later ones the long backoff. For example, i =
        // 4 compares starts 3 and 4 and needs at least 120 ms.
        EXPECT_GE(starts[i] - starts[i - 1], i <= 3 ? 20ms : 120ms);
    }
    EXPECT_EQ(child_empty_at_start, std::vector<bool>(child_empty_at_start.size(), true));
    EXPECT_EQ(previous_stdin_closed, std::vector<bool>(previous_stdin_closed.size(), true));

    const auto restarts = logs.with_message("sidecar: restarting");
    ASSERT_GE(restarts.size(), 5u);
    // Attempts count from 1, and backoff_ms is logged in whole milliseconds to match the gaps
    // checked above.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"1", "20"}, {"2", "20"}, {"3", "20"}, {"4", "120"}, {"5", "120"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("warning " + std::to_string(i));
        EXPECT_EQ(restarts[i].level, logging::Level::Warn);
        EXPECT_EQ(restarts[i].field("attempt"), expected[i].first);
        EXPECT_EQ(restarts[i].field("backoff_ms"), expected[i].second);
    }
    const auto terminated = logs.with_message("sidecar: terminated");
    ASSERT_FALSE(terminated.empty());
    EXPECT_EQ(terminated[0].field("code"), "0");
    EXPECT_EQ(terminated[0].level, logging::Level::Warn);
    // Exit code 0 logs both a terminated line and an exited-cleanly line.
    EXPECT_GE(logs.with_message("sidecar: exited cleanly").size(), 5u);
}

TEST(SidecarSupervisor, RealBackoffRestartsAfterOneSecond) {
    rt::Runtime runtime;
    std::vector<rt::Clock::time_point> starts;
    // The first child exits and the second reports audio on and stays up, so the run ends after
    // the second flag.
    SupervisorRig rig([&](const std::string&, const std::shared_ptr<shell::ScriptedProcess>& child)
                          -> util::Expected<void, std::string> {
        starts.push_back(rt::Clock::now());
        if (starts.size() == 1) {
            child->exit(0);
        } else {
            child->write_stdout(sidecar_test::status_true_frame());
        }
        return {};
    });
    std::vector<bool> seen;
    run_task(runtime, rig.run([&]() -> rt::Task<void> { seen = co_await flags(rig, 2); }()));
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));
    ASSERT_EQ(starts.size(), 2u);
    // Default timings put the first restart between 1 s and 3 s after the first start.
    EXPECT_GE(starts[1] - starts[0], 1000ms);
    EXPECT_LT(starts[1] - starts[0], 3000ms);
}

TEST(SidecarSupervisor, HowEachRunEnds) {
    struct Case {
        const char* name;
        std::function<util::Expected<void, std::string>(shell::ScriptedProcess&)> play;
        std::string outcome;     // "clean" or the run's error text
        std::string terminated;  // the `code` field, empty when no termination was logged
    };
    // Only an unreadable pipe or a failed start logs "run failed"; every way the child itself ends
    // is logged as clean.
    const std::vector<Case> cases = {
        {"exit code 3",
         [](auto& c) {
             c.exit(3);
             return util::Expected<void, std::string>();
         },
         "clean", "3"},
        {"killed by a signal",
         [](auto& c) {
             // With no exit code and signal 9, the terminated line's code field reads "none".
             c.exit(std::nullopt, 9);
             return util::Expected<void, std::string>();
         },
         "clean", "none"},
        {"events end without termination",
         [](auto& c) {
             // The events end without an exit status, so no terminated line is logged.
             c.close_events();
             return util::Expected<void, std::string>();
         },
         "clean", ""},
        {"pipes cannot be read",
         [](auto& c) {
             c.fail_pipes("read failed: EIO");
             return util::Expected<void, std::string>();
         },
         "read failed: EIO", ""},
        {"start fails",
         [](auto&) {
             // The spawner's error text becomes the run's logged error unchanged.
             return util::Expected<void, std::string>(util::unexpected(
                 std::string("failed to start nevlo-sidecar: No such file or directory")));
         },
         "failed to start nevlo-sidecar: No such file or directory", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rt::Runtime runtime;
        LogCapture logs;
        SupervisorRig rig(
            [&](const std::string&, const std::shared_ptr<shell::ScriptedProcess>& child) {
                return c.play(*child);
            });
        run_task(runtime,
                 rig.run([&]() -> rt::Task<void> { (void)co_await flags(rig, 1); }(), {5ms, 5ms}));
        const auto clean = logs.with_message("sidecar: exited cleanly");
        const auto failed = logs.with_message("sidecar: run failed");
        if (c.outcome == "clean") {
            EXPECT_FALSE(clean.empty());
            EXPECT_TRUE(failed.empty());
        } else {
            ASSERT_FALSE(failed.empty());
            EXPECT_EQ(failed[0].level, logging::Level::Error);
            EXPECT_EQ(failed[0].field("error"), c.outcome);
        }
        const auto terminated = logs.with_message("sidecar: terminated");
        // An absent terminated line compares as empty text, which matches the cases whose
        // terminated field is empty.
        EXPECT_EQ(terminated.empty() ? "" : terminated[0].field("code"), c.terminated);
    }
}

TEST(SidecarSupervisor, OutputFlowsInOrderAndAudioFlagEndsFalse) {
    rt::Runtime runtime;
    LogCapture logs;
    const std::string them = sidecar_test::pcm({1, 2, 3});
    const std::string me = sidecar_test::pcm({-4});
    // The stream holds: status on, a them chunk on channel 0, a me chunk on channel 1, an empty
    // channel-0 chunk, then status JSON on channel 2 that turns audio off.
    const std::string stream = sidecar_test::status_true_frame() + frame(0, them) + frame(1, me) +
                               frame(0, "") + frame(2, R"({"type":"status","audio":false})");
    int runs = 0;
    SupervisorRig rig([&](const std::string&, const std::shared_ptr<shell::ScriptedProcess>& child)
                          -> util::Expected<void, std::string> {
        if (++runs > 1) return {};  // later runs stay up, quietly
        // The line has a byte that is not valid UTF-8 and a trailing space and carriage return. It
        // is expected in the log with the byte replaced by U+FFFD and the tail trimmed.
        child->write_stderr_line("capture: mic \xff ready \r");
        // Cut at odd places: the pieces joined are the stream.
        child->write_stdout(std::string_view(stream).substr(0, 7));
        child->write_stdout(std::string_view(stream).substr(7, 40));
        child->write_stdout(std::string_view(stream).substr(47));
        child->exit(0);
        return {};
    });
    std::vector<bool> seen;
    std::vector<std::pair<int, std::string>> chunks;
    run_task(runtime, rig.run(
                          [&]() -> rt::Task<void> {
                              seen = co_await flags(rig, 3);
                              // try_recv does not wait, so only chunks already queued when the
                              // third flag came are collected.
                              while (auto chunk = rig.chunks.receiver.try_recv()) {
                                  chunks.emplace_back(
                                      chunk->channel,
                                      std::string(chunk->pcm.begin(), chunk->pcm.end()));
                              }
                          }(),
                          {50ms, 50ms}));
    // true comes from the status frame, false from channel 2's status, and false again when the
    // first run ends.
    EXPECT_EQ(seen, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(chunks, (std::vector<std::pair<int, std::string>>{{0, them}, {1, me}, {0, ""}}));
    const auto stderr_lines = logs.with_message("capture: mic \xEF\xBF\xBD ready");
    ASSERT_EQ(stderr_lines.size(), 1u);
    // Stderr lines are logged at Debug under target "sidecar", with no fields.
    EXPECT_EQ(stderr_lines[0].target, "sidecar");
    EXPECT_EQ(stderr_lines[0].level, logging::Level::Debug);
    EXPECT_TRUE(stderr_lines[0].fields.empty());
}

}  // namespace
