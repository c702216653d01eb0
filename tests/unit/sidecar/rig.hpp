// A supervisor running on scripted children beside a test body.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <deque>
#include <mutex>

#include "shell/headless/scripted_child.hpp"
#include "sidecar/mod.hpp"
#include "sidecar_support.hpp"

namespace sidecar_test {

struct SupervisorRig {
    explicit SupervisorRig(shell::ChildScript script) : spawner(std::move(script)) {}

    shell::ScriptedSpawner spawner;
    sidecar::SharedLink link = std::make_shared<util::Guarded<sidecar::SidecarLink>>();
    rt::Channel<sidecar::AudioChunk> chunks = rt::unbounded_channel<sidecar::AudioChunk>();
    rt::Channel<bool> status = rt::unbounded_channel<bool>();

    // Runs the supervisor until `body` ends, then cancels it.
    rt::Task<void> run(rt::Task<void> body, sidecar::SupervisorTimings timings = {}) {
        using namespace boost::asio::experimental::awaitable_operators;
        // Named first: no non-trivial temporaries inside the co_await expression (GCC 12).
        auto supervisor =
            sidecar::sidecar_supervisor(spawner, std::string(sidecar::kSidecarName), link,
                                        {chunks.sender, status.sender}, timings);
        co_await (std::move(body) || std::move(supervisor));
    }
};

// Writes `bytes` on the child's standard output after `delay`.
inline rt::Task<void> delayed_stdout(std::shared_ptr<shell::ScriptedProcess> child,
                                     std::string bytes, rt::Clock::duration delay) {
    co_await rt::sleep_for(delay);
    child->write_stdout(bytes);
}

inline void reply_later(const std::shared_ptr<shell::ScriptedProcess>& child, std::string bytes,
                        rt::Clock::duration delay) {
    rt::spawn(rt::Handle::current(), delayed_stdout(child, std::move(bytes), delay));
}

inline const std::string& status_true_frame() {
    static const std::string f = frame(2, R"({"type":"status","audio":true})");
    return f;
}

}  // namespace sidecar_test
