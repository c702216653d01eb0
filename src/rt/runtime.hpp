// The one asynchronous runtime: an io_context driven by a few worker threads for tasks, and a
// small thread pool for blocking work. Tasks are C++20 coroutines (`rt::Task<T>`).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace rt {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;
template <class T = void>
using Task = asio::awaitable<T>;

// A cheap, copyable view of a running runtime: where tasks and blocking jobs go.
class Handle {
public:
    Handle(Executor tasks, asio::thread_pool::executor_type blocking)
        : tasks_(std::move(tasks)), blocking_(blocking) {}

    const Executor& executor() const { return tasks_; }
    asio::thread_pool::executor_type blocking_executor() const { return blocking_; }

    // The runtime entered on this thread: every worker thread has one, and the main thread
    // while an `EnterGuard` lives. Throws std::logic_error when there is none.
    static Handle current();
    static std::optional<Handle> try_current();

private:
    Executor tasks_;
    asio::thread_pool::executor_type blocking_;
};

class Runtime {
public:
    explicit Runtime(std::size_t workers = default_workers(), std::size_t blocking_threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Handle handle();
    // Stops the workers and joins them; queued work is dropped. Called by the destructor.
    void shutdown();

    static std::size_t default_workers();

private:
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    asio::thread_pool blocking_;
    std::vector<std::thread> workers_;
};

// Makes `handle` the current runtime of this thread for the guard's lifetime.
class EnterGuard {
public:
    explicit EnterGuard(const Handle& handle);
    ~EnterGuard();
    EnterGuard(const EnterGuard&) = delete;
    EnterGuard& operator=(const EnterGuard&) = delete;

private:
    std::optional<Handle> previous_;
};

namespace detail {
void report_task_failure(std::exception_ptr error);
}

// Starts `task` on the runtime and lets it run to its end; nobody awaits it. An exception that
// escapes the task is logged (an abort is not).
void spawn(const Handle& handle, Task<void> task);
inline void spawn(Task<void> task) { spawn(Handle::current(), std::move(task)); }

// Runs `job` on the blocking pool and resumes the awaiting task with its result (or exception).
// Not a coroutine itself: the job's closure is built outside any co_await expression.
template <class F>
Task<std::invoke_result_t<F>> spawn_blocking(F job) {
    using R = std::invoke_result_t<F>;
    auto handle = Handle::current();
    return asio::co_spawn(
        handle.blocking_executor(),
        [job = std::move(job), handle]() mutable -> Task<R> {
            EnterGuard entered(handle);
            co_return job();
        },
        asio::use_awaitable);
}

// Runs `task` on the runtime and blocks the calling (non-worker) thread until it ends.
template <class T>
T block_on(const Handle& handle, Task<T> task) {
    return asio::co_spawn(asio::make_strand(handle.executor()), std::move(task), asio::use_future)
        .get();
}

Task<void> sleep_for(Clock::duration duration);
Task<void> sleep_until(Clock::time_point deadline);

// Runs `task` until it completes or `limit` passes; the loser is cancelled. Yields the task's
// value, or nothing on time-out.
template <class T>
Task<std::optional<T>> with_timeout(Clock::duration limit, Task<T> task);
Task<bool> with_timeout(Clock::duration limit, Task<void> task);

}  // namespace rt

#include "rt/runtime_impl.hpp"
