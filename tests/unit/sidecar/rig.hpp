// A supervisor running on scripted children beside a test body.
#pragma once

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <deque>
#include <map>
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

// Replies written as a sidecar writes them: in the order of its requests, each no earlier than
// its own delay after its request (a reply waits for the ones before it).
class OrderedReplies {
  public:
    void reply(const std::shared_ptr<shell::ScriptedProcess>& child, std::string bytes,
               rt::Clock::duration delay) {
        std::uint64_t place = 0;
        rt::Clock::time_point due;
        {
            std::lock_guard lock(state_->mutex);
            place = state_->placed++;
            due = std::max(rt::Clock::now() + delay, state_->last_due);
            state_->last_due = due;
        }
        rt::spawn(rt::Handle::current(), write_at(state_, child, std::move(bytes), place, due));
    }

  private:
    struct State {
        std::mutex mutex;
        std::uint64_t placed = 0;
        std::uint64_t written = 0;
        rt::Clock::time_point last_due{};
        std::map<std::uint64_t, std::string> ready;
    };

    static rt::Task<void> write_at(std::shared_ptr<State> state,
                                   std::shared_ptr<shell::ScriptedProcess> child, std::string bytes,
                                   std::uint64_t place, rt::Clock::time_point due) {
        co_await rt::sleep_until(due);
        std::lock_guard lock(state->mutex);
        state->ready.emplace(place, std::move(bytes));
        for (auto next = state->ready.find(state->written); next != state->ready.end();
             next = state->ready.find(state->written)) {
            child->write_stdout(next->second);
            state->ready.erase(next);
            state->written += 1;
        }
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline const std::string& status_true_frame() {
    static const std::string f = frame(2, R"({"type":"status","audio":true})");
    return f;
}

}  // namespace sidecar_test
