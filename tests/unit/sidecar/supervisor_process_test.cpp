// The supervisor over real processes (starts that fail before the program runs, a sidecar whose
// own child keeps its output open after it ended) and at the runtime's shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fstream>
#include <future>
#include <set>

#include "../child_processes.hpp"
#include "../test_support.hpp"
#include "rig.hpp"
#include "shell/process.hpp"
#include "sidecar/mod.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::children_of_this_process;
using testing_support::LogCapture;
using testing_support::new_children;
using testing_support::run_task;
using testing_support::TempDir;

// The supervisor of the sidecar in `folder`, until `runs` runs have ended (one audio flag each).
struct RealSidecar {
    explicit RealSidecar(const std::filesystem::path& folder)
        : spawner(shell::spawner_in(folder)) {}

    rt::Task<std::size_t> run_until_ended(std::size_t runs, sidecar::SupervisorTimings timings,
                                          rt::Clock::duration limit) {
        using namespace boost::asio::experimental::awaitable_operators;
        auto supervisor =
            sidecar::sidecar_supervisor(*spawner, std::string(sidecar::kSidecarName), link,
                                        {chunks.sender, status.sender}, timings);
        auto counting = count_ended(runs, limit);
        auto first = co_await (std::move(counting) || std::move(supervisor));
        co_return std::get<0>(first);
    }

    rt::Task<std::size_t> count_ended(std::size_t runs, rt::Clock::duration limit) {
        const auto deadline = rt::Clock::now() + limit;
        std::size_t ended = 0;
        while (ended < runs) {
            auto flag =
                co_await sidecar_test::next_within(status.receiver, deadline - rt::Clock::now());
            if (!flag) break;
            if (!*flag) ++ended;
        }
        co_return ended;
    }

    std::shared_ptr<shell::ChildSpawner> spawner;
    sidecar::SharedLink link = std::make_shared<util::Guarded<sidecar::SidecarLink>>();
    rt::Channel<sidecar::AudioChunk> chunks = rt::unbounded_channel<sidecar::AudioChunk>();
    rt::Channel<bool> status = rt::unbounded_channel<bool>();
};

// A folder entry named like the sidecar that cannot run: every restart fails with the reason,
// and none leaves a process behind.
TEST(SidecarSupervisorProcess, UnrunnableSidecarRestartsWithoutLeavingChildren) {
    TempDir dir;
    const auto path = dir.path() / "nevlo-sidecar";
    std::filesystem::create_directory(path);
    rt::Runtime runtime;
    LogCapture logs;
    const auto before = children_of_this_process();
    RealSidecar sidecar(dir.path());
    const auto ended = run_task(runtime, sidecar.run_until_ended(12, {2ms, 2ms}, 20s));
    EXPECT_EQ(ended, 12u);
    const auto failed = logs.with_message("sidecar: run failed");
    ASSERT_GE(failed.size(), 12u);
    EXPECT_EQ(failed[0].field("error"), "failed to start " + path.string() + ": Permission denied");
    EXPECT_EQ(new_children(before), std::set<int>{});
}

// The sidecar starts a sleeper that inherits its output and then exits: its end is reported
// and it is restarted on time, not when the sleeper lets go of the pipe.
TEST(SidecarSupervisorProcess, EndIsReportedWhileAGrandchildHoldsTheOutput) {
    TempDir dir;
    const auto pids = dir.path() / "sleepers";
    const auto path = dir.path() / "nevlo-sidecar";
    std::ofstream(path) << "#!/bin/sh\nsleep 60 &\necho \"$!\" >> '" << pids.string()
                        << "'\nexit 0\n";
    ::chmod(path.c_str(), 0755);
    rt::Runtime runtime;
    LogCapture logs;
    RealSidecar sidecar(dir.path());
    const auto ended = run_task(runtime, sidecar.run_until_ended(2, {50ms, 50ms}, 10s));
    std::ifstream sleepers(pids);
    for (int pid = 0; sleepers >> pid;) ::kill(pid, SIGKILL);

    EXPECT_EQ(ended, 2u);
    const auto terminated = logs.with_message("sidecar: terminated");
    ASSERT_GE(terminated.size(), 2u);
    EXPECT_EQ(terminated[0].field("code"), "0");
    EXPECT_GE(logs.with_message("sidecar: restarting").size(), 2u);
    EXPECT_TRUE(logs.with_message("sidecar: run failed").empty());
}

// Shutting the runtime down cancels the supervisor: it lets go of the running sidecar (closing
// its standard input) and starts nothing more.
TEST(SidecarSupervisorProcess, ShutdownCancelsTheSupervisor) {
    std::promise<void> started;
    sidecar_test::SupervisorRig rig(
        [&](const std::string&,
            const std::shared_ptr<shell::ScriptedProcess>&) -> util::Expected<void, std::string> {
            started.set_value();  // stays up
            return {};
        });
    rt::Runtime runtime;
    rt::spawn(runtime.handle(),
              sidecar::sidecar_supervisor(rig.spawner, std::string(sidecar::kSidecarName), rig.link,
                                          {rig.chunks.sender, rig.status.sender}, {1ms, 1ms}));
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    runtime.shutdown();
    EXPECT_EQ(rig.link->lock()->child, nullptr);
    ASSERT_EQ(rig.spawner.children().size(), 1u);
    EXPECT_TRUE(rig.spawner.children()[0]->stdin_closed());
    EXPECT_EQ(rig.spawner.starts(), 1u);
}

}  // namespace
