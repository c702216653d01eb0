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
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace rt {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;
template <class T = void>
using Task = asio::awaitable<T>;

namespace detail {
class TaskGroup;
class BlockingPool;
}  // namespace detail

// A cheap, copyable view of a running runtime: where tasks and blocking jobs go.
class Handle {
  public:
    Handle(Executor tasks, std::shared_ptr<detail::TaskGroup> group,
           std::shared_ptr<detail::BlockingPool> blocking)
        : tasks_(std::move(tasks)), group_(std::move(group)), blocking_(std::move(blocking)) {}

    const Executor& executor() const { return tasks_; }
    detail::TaskGroup& group() const { return *group_; }
    detail::BlockingPool& blocking_pool() const { return *blocking_; }

    // The runtime entered on this thread: every worker thread has one, and the main thread
    // while an `EnterGuard` lives. Throws std::logic_error when there is none.
    static Handle current();
    static std::optional<Handle> try_current();

  private:
    Executor tasks_;
    std::shared_ptr<detail::TaskGroup> group_;
    std::shared_ptr<detail::BlockingPool> blocking_;
};

// How long shutdown lets cancelled tasks and running blocking jobs take to end.
inline constexpr std::chrono::milliseconds kShutdownGrace{1000};

struct RuntimeTimings {
    Clock::duration shutdown_grace = kShutdownGrace;
};

class Runtime {
  public:
    explicit Runtime(std::size_t workers = default_workers(), std::size_t blocking_threads = 4,
                     RuntimeTimings timings = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Handle handle();
    // Cancels every spawned task and gives them, and the blocking jobs running, the grace
    // period to end; then stops the workers. Queued work is dropped, and a blocking job still
    // running is abandoned (its thread is left to end alone), so shutdown ends within a bound
    // whatever is in flight. Called by the destructor.
    void shutdown();

    static std::size_t default_workers();

  private:
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::shared_ptr<detail::TaskGroup> group_;
    std::shared_ptr<detail::BlockingPool> blocking_;
    RuntimeTimings timings_;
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

// Every task spawned on a runtime, so that shutdown can reach it.
class TaskGroup {
  public:
    using Id = std::uint64_t;

    // An id for a task about to start; it counts as running from now on.
    Id reserve();
    // How to cancel task `id` (thread-safe); cancelled at once when the group is cancelling.
    void arm(Id id, std::function<void()> cancel);
    void finish(Id id);
    // Cancels every task, also those armed later.
    void cancel_all();
    // Waits until no task runs, at most until `deadline`; true when none runs.
    bool wait_until_empty(Clock::time_point deadline);
    std::size_t running() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::map<Id, std::function<void()>> tasks_;
    Id next_ = 0;
    bool cancelling_ = false;
};

// Threads for blocking work. Shutdown drops queued jobs, waits a bounded time for running ones
// and abandons the rest: their threads are detached, and what such a job completes later never
// reaches the runtime, which may be gone.
class BlockingPool {
  public:
    explicit BlockingPool(std::size_t threads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void post(std::function<void()> job);
    // Runs `hand_over` unless the pool has abandoned its jobs; false then.
    bool hand_over(const std::function<void()>& hand_over);
    // True when every job had ended by `deadline` (else they are abandoned).
    bool shutdown(Clock::time_point deadline);

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::vector<std::thread> threads_;
};

// Keeps `object` alive for the rest of the process: what an abandoned job still holds may wake a
// task of a runtime that is gone.
template <class T>
void keep_for_ever(T object) {
    static_cast<void>(std::make_unique<T>(std::move(object)).release());
}

template <class R>
using BlockingOutcome =
    std::variant<std::exception_ptr, std::conditional_t<std::is_void_v<R>, std::monostate, R>>;

template <class F>
Task<std::invoke_result_t<F>> await_blocking(Handle handle, F job);
}  // namespace detail

// True for the failure a cancelled task ends with (operation_aborted, alone or as the first of
// an awaitable pair's failures): the runtime's shutdown or an abort, not a fault.
bool is_abort(const std::exception& failure);

// Starts `task` on the runtime and lets it run to its end; nobody awaits it, but the runtime's
// shutdown cancels it. An exception that escapes the task is logged (an abort is not).
void spawn(const Handle& handle, Task<void> task);
inline void spawn(Task<void> task) {
    spawn(Handle::current(), std::move(task));
}

// Runs `job` on the blocking pool and resumes the awaiting task with its result (or exception).
// A cancelled wait ends at once with operation_aborted; the job itself runs on to its end.
// Not a coroutine itself: the job's closure is built outside any co_await expression.
template <class F>
Task<std::invoke_result_t<F>> spawn_blocking(F job) {
    return detail::await_blocking(Handle::current(), std::move(job));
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
