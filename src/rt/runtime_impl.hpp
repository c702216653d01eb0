// Template definitions of runtime.hpp.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <variant>

namespace rt {

// The reply of a blocking job travels on a one-shot channel (rt/oneshot.hpp, included below).
template <class T>
struct Oneshot;
// The oneshot channel is only declared here; its definition comes from rt/oneshot.hpp at the end
// of this file, which is included after the templates that use it.
template <class T>
Oneshot<T> oneshot();

// Races the task against a timer with asio's `||` operator, which cancels whichever side is still
// running. Index 0 of the result variant means the task won, and its value is returned wrapped.
// Index 1 means the limit ran out, and nothing is returned.
template <class T>
Task<std::optional<T>> with_timeout(Clock::duration limit, Task<T> task) {
    using namespace asio::experimental::awaitable_operators;
    auto result = co_await (std::move(task) || sleep_for(limit));
    if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
    co_return std::nullopt;
}

// The void overload has no value to carry, so it yields true exactly when the task finished before
// the limit.
inline Task<bool> with_timeout(Clock::duration limit, Task<void> task) {
    using namespace asio::experimental::awaitable_operators;
    auto result = co_await (std::move(task) || sleep_for(limit));
    co_return result.index() == 0;
}

namespace detail {

// Runs the job while an EnterGuard on `handle` is held for the whole run. Any exception is caught
// into alternative 0 so it can travel over the channel. Alternative 1 holds the job's value, or
// nothing when R is void.
template <class R, class F>
BlockingOutcome<R> run_job(const Handle& handle, F& job) {
    EnterGuard entered(handle);
    try {
        if constexpr (std::is_void_v<R>) {
            job();
            return BlockingOutcome<R>(std::in_place_index<1>);
        } else {
            return BlockingOutcome<R>(std::in_place_index<1>, job());
        }
    } catch (...) {
        return BlockingOutcome<R>(std::in_place_index<0>, std::current_exception());
    }
}

// The job runs on the blocking pool, and its outcome comes back on a oneshot channel. The awaiting
// coroutine suspends on the receiver, then rethrows the job's exception or returns its value.
template <class F>
Task<std::invoke_result_t<F>> await_blocking(Handle handle, F job) {
    using R = std::invoke_result_t<F>;
    using Outcome = BlockingOutcome<R>;
    auto reply = oneshot<Outcome>();
    auto run = [handle, job = std::move(job), done = std::move(reply.sender)]() mutable {
        auto outcome = run_job<R>(handle, job);
        // The send goes through `hand_over`; when that refuses, the sender is kept alive by
        // `keep_for_ever` instead of being destroyed here.
        const bool handed = handle.blocking_pool().hand_over(
            [&] { (void)std::move(done).send(std::move(outcome)); });
        if (!handed) keep_for_ever(std::move(done));
    };
    // std::function wants a copyable callable; the job and its reply are move-only.
    auto shared = std::make_shared<decltype(run)>(std::move(run));
    handle.blocking_pool().post([shared] { (*shared)(); });
    auto received = co_await reply.receiver.recv();
    // Dropped unrun: the runtime is shutting down.
    if (!received) throw boost::system::system_error(asio::error::operation_aborted);
    // Alternative 0 carries the job's exception, which is rethrown unchanged in the awaiting
    // coroutine.
    if (received->index() == 0) std::rethrow_exception(std::get<0>(*received));
    if constexpr (!std::is_void_v<R>) co_return std::move(std::get<1>(*received));
}

}  // namespace detail

}  // namespace rt

#include "rt/oneshot.hpp"
