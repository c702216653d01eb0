// Every call into GTK or WebKit happens on the main thread; other threads go through here.
#pragma once

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <type_traits>

#include "util/expected.hpp"

namespace shell::gtk {

// Records the calling thread as the main thread; called once before the loop starts.
void mark_main_thread();
bool on_main_thread();

// Stops `call_on_main` from waiting once the loop has ended (nothing would run the job).
void set_loop_running(bool running);
bool loop_running();

// Queues `job` to run on the main thread in the loop; never runs it inline. The job is
// destroyed on the main thread whether or not it ran.
void post_to_main(std::function<void()> job);

// Runs `job` on the main thread and yields its result: inline on the main thread, otherwise
// queued and waited for. Off the main thread after the loop ended, yields `ended`.
template <class F, class R = std::invoke_result_t<F>>
R call_on_main(F job, R ended) {
    if (on_main_thread()) return job();
    if (!loop_running()) return ended;
    auto done = std::make_shared<std::promise<R>>();
    auto result = done->get_future();
    post_to_main([job = std::move(job), done]() mutable { done->set_value(job()); });
    return result.get();
}

}  // namespace shell::gtk
