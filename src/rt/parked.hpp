// The waiting side shared by the queue, the one-shot channel and the change notifier: one
// parked completion handler that another thread completes, or a cancellation takes back.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace rt::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// The executor of the runtime this thread runs in, if it runs in one (rt/runtime.cpp).
std::optional<asio::any_io_executor> current_executor();

// Where a waiter completes: its own executor, or for a handler that names none (a plain
// callback, an operation of a parallel group) the runtime it waited in rather than the system
// thread pool.
template <class RawHandler>
asio::any_io_executor waiter_executor(const RawHandler& raw) {
    if (auto current = current_executor()) return asio::get_associated_executor(raw, *current);
    return asio::get_associated_executor(raw);
}

// A parked handler with the waiter's executor. Type erasure hides that executor behind
// any_completion_executor, which cannot be asked for blocking.never, so it is kept beside.
template <class V>
struct ParkedHandler {
    asio::any_completion_handler<void(error_code, V)> handler;
    asio::any_io_executor executor;
};

// Runs `handler` on `executor`, never inline in the completing thread (blocking.never has to be
// required: any_io_executor ignores it as a mere preference, and the waiter would then resume
// on the sender's stack, under whatever locks the sender holds).
template <class Executor, class Handler, class... Args>
void post_on(const Executor& executor, Handler handler, Args... args) {
    auto target = asio::prefer(asio::require(executor, asio::execution::blocking.never),
                               asio::execution::outstanding_work.tracked);
    target.execute([handler = std::move(handler), ... args = std::move(args)]() mutable {
        std::move(handler)(std::move(args)...);
    });
}

// Completes `handler` on its own executor, never inline in the completing thread.
template <class Handler, class... Args>
void post_completion(Handler handler, Args... args) {
    const auto executor = waiter_executor(handler);
    post_on(executor, std::move(handler), std::move(args)...);
}

template <class V, class... Args>
void post_completion(ParkedHandler<V> parked, Args... args) {
    post_on(parked.executor, std::move(parked.handler), std::move(args)...);
}

// A slot for one waiter of signature void(error_code, V). The owner guards it with its mutex;
// `cancel_waiter` is what the waiter's cancellation slot calls.
template <class V>
class ParkedWaiter {
  public:
    using Handler = ParkedHandler<V>;

    bool waiting() const { return handler_.has_value(); }

    // Parks `handler`; `owner` is the shared state whose mutex guards this slot.
    template <class Owner, class RawHandler>
    void park(const std::shared_ptr<Owner>& owner, RawHandler&& raw) {
        const std::uint64_t id = ++generation_;
        asio::any_io_executor executor = waiter_executor(raw);
        handler_.emplace(Handler{
            asio::any_completion_handler<void(error_code, V)>(std::forward<RawHandler>(raw)),
            std::move(executor)});
        // The type-erased handler takes over the waiter's cancellation slot and offers its own.
        auto slot = handler_->handler.get_cancellation_slot();
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Owner>(owner), id](asio::cancellation_type) {
                if (auto strong = weak.lock()) strong->cancel_waiter(id);
            });
        }
    }

    // Takes the parked handler out (caller holds the owner's mutex).
    std::optional<Handler> take() {
        std::optional<Handler> out;
        out.swap(handler_);
        return out;
    }

    // Takes the handler out only when it is the wait `id` (a stale cancellation finds nothing).
    std::optional<Handler> take_if(std::uint64_t id) {
        if (id != generation_) return std::nullopt;
        return take();
    }

  private:
    std::optional<Handler> handler_;
    std::uint64_t generation_ = 0;
};

// The shared state of a channel end that one task waits on: its mutex, its parked waiter, and
// the cancellation that hands the waiter back with operation_aborted.
template <class V>
struct WaitableState {
    std::mutex mutex;
    ParkedWaiter<V> waiter;

    void cancel_waiter(std::uint64_t id) {
        std::unique_lock lock(mutex);
        auto handler = waiter.take_if(id);
        lock.unlock();
        if (handler)
            post_completion(std::move(*handler), error_code(asio::error::operation_aborted), V{});
    }

    // Completes the parked waiter, if any, with `value`.
    void wake(std::unique_lock<std::mutex>& lock, V value) {
        auto handler = waiter.take();
        lock.unlock();
        if (handler) post_completion(std::move(*handler), error_code(), std::move(value));
    }
};

}  // namespace rt::detail
