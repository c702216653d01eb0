// Every call into GTK or WebKit happens on the main thread; other threads go through here.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "util/expected.hpp"

namespace shell::gtk {

// Calls from other threads into one thread's loop, waited for. Closing (when the loop ends)
// answers every call still waiting, and every later one, with its `ended` value at once; a call
// is registered under the same lock that closing takes, so none can slip in between a check and
// its post and wait for ever. Free of GLib, so it runs in tests without a display.
class LoopCalls {
  public:
    using Post = std::function<void(std::function<void()>)>;

    LoopCalls() : shared_(std::make_shared<Shared>()) {}

    // Queues `job` through `post` and waits for its result; `ended` once closed.
    template <class F, class R = std::invoke_result_t<F>>
    R call(const Post& post, F job, R ended) {
        auto pending = std::make_shared<Pending<R>>();
        std::uint64_t id = 0;
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->open) return ended;
            id = ++shared_->next;
            shared_->waiting.emplace(id, [pending, ended] { pending->settle(ended); });
        }
        post([shared = shared_, pending, id, job = std::move(job)]() mutable {
            if (!pending->settled()) pending->settle(job());
            shared->forget(id);
        });
        return pending->wait();
    }

    void open() {
        std::lock_guard lock(shared_->mutex);
        shared_->open = true;
    }

    void close() {
        std::map<std::uint64_t, std::function<void()>> waiting;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->open = false;
            waiting.swap(shared_->waiting);
        }
        for (auto& [id, fail] : waiting) fail();
    }

    bool is_open() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->open;
    }

  private:
    template <class R>
    struct Pending {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<R> value;

        bool settled() {
            std::lock_guard lock(mutex);
            return value.has_value();
        }
        void settle(R result) {
            std::lock_guard lock(mutex);
            if (value) return;  // the first answer stands
            value.emplace(std::move(result));
            done.notify_all();
        }
        R wait() {
            std::unique_lock lock(mutex);
            done.wait(lock, [this] { return value.has_value(); });
            return std::move(*value);
        }
    };

    struct Shared {
        std::mutex mutex;
        bool open = false;
        std::uint64_t next = 0;
        std::map<std::uint64_t, std::function<void()>> waiting;  // how to fail each call

        void forget(std::uint64_t id) {
            std::function<void()> fail;  // dropped outside the lock
            std::lock_guard lock(mutex);
            if (auto it = waiting.find(id); it != waiting.end()) {
                fail = std::move(it->second);
                waiting.erase(it);
            }
        }
    };

    std::shared_ptr<Shared> shared_;
};

// Records the calling thread as the main thread; called once before the loop starts.
void mark_main_thread();
bool on_main_thread();

// Opens and closes the main loop to `call_on_main`; closing answers the waiting calls.
void set_loop_running(bool running);
bool loop_running();

// Queues `job` to run on the main thread in the loop; never runs it inline. The job is
// destroyed on the main thread whether or not it ran.
void post_to_main(std::function<void()> job);

// The calls waiting for the one main loop.
LoopCalls& main_loop_calls();

// Runs `job` on the main thread and yields its result: inline on the main thread, otherwise
// queued and waited for. Off the main thread once the loop has ended (also while the call
// waits), yields `ended` at once.
template <class F, class R = std::invoke_result_t<F>>
R call_on_main(F job, R ended) {
    if (on_main_thread()) return job();
    return main_loop_calls().call(&post_to_main, std::move(job), std::move(ended));
}

}  // namespace shell::gtk
