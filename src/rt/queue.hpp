// Unbounded multi-producer, single-consumer queue. The channel closes when its last sender is
// gone: the receiver then drains what is queued and gets an empty optional. A send after the
// receiver was dropped reports failure.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <deque>

#include "rt/oneshot.hpp"
#include "rt/parked.hpp"
#include "rt/runtime.hpp"
#include "util/expected.hpp"

namespace rt {

namespace detail {

// The waiter of `Receiver::ready`, apart from the one of `recv` so that neither takes the
// other's wake-up. Its mutex nests inside the queue's.
struct ReadyState : WaitableState<bool> {};

template <class T>
struct QueueShared : WaitableState<std::optional<T>> {
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::shared_ptr<ReadyState> ready = std::make_shared<ReadyState>();

    // Completes a parked `ready` (caller holds the queue's mutex).
    void wake_ready() {
        std::unique_lock lock(ready->mutex);
        ready->wake(lock, !items.empty());
    }
};

}  // namespace detail

template <class T>
class Sender {
  public:
    explicit Sender(std::shared_ptr<detail::QueueShared<T>> shared) : shared_(std::move(shared)) {}
    Sender(const Sender& other) : shared_(other.shared_) { acquire(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            release();
            shared_ = other.shared_;
            acquire();
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Queues `value`; false when the receiver is gone (the value is dropped).
    bool send(T value) const {
        std::unique_lock lock(shared_->mutex);
        if (!shared_->receiver_alive) return false;
        if (shared_->waiter.waiting()) {
            shared_->wake(lock, std::optional<T>(std::move(value)));
        } else {
            shared_->items.push_back(std::move(value));
            shared_->wake_ready();
        }
        return true;
    }

    bool is_closed() const {
        std::lock_guard lock(shared_->mutex);
        return !shared_->receiver_alive;
    }

  private:
    void acquire() {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        ++shared_->senders;
    }
    void release() {
        if (!shared_) return;
        std::unique_lock lock(shared_->mutex);
        if (--shared_->senders == 0) {
            shared_->wake_ready();
            shared_->wake(lock, std::nullopt);
        }
        shared_.reset();
    }

    std::shared_ptr<detail::QueueShared<T>> shared_;
};

template <class T>
class Receiver {
  public:
    explicit Receiver(std::shared_ptr<detail::QueueShared<T>> shared)
        : shared_(std::move(shared)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next value; an empty optional once every sender is gone and the queue is drained.
    template <class Token = asio::use_awaitable_t<>>
    auto recv(Token&& token = {}) {
        return asio::async_initiate<Token, void(detail::error_code, std::optional<T>)>(
            [shared = shared_](auto handler) {
                std::unique_lock lock(shared->mutex);
                if (!shared->items.empty()) {
                    std::optional<T> value(std::move(shared->items.front()));
                    shared->items.pop_front();
                    lock.unlock();
                    detail::post_completion(std::move(handler), detail::error_code(),
                                            std::move(value));
                } else if (shared->senders == 0) {
                    lock.unlock();
                    detail::post_completion(std::move(handler), detail::error_code(),
                                            std::optional<T>());
                } else {
                    shared->waiter.park(shared, std::move(handler));
                }
            },
            token);
    }

    // Completes once a value is queued or the queue has ended, and takes nothing: racing it
    // against other waits loses no value. Yields false when the queue has ended and is drained.
    template <class Token = asio::use_awaitable_t<>>
    auto ready(Token&& token = {}) {
        return asio::async_initiate<Token, void(detail::error_code, bool)>(
            [shared = shared_](auto handler) {
                std::unique_lock lock(shared->mutex);
                const bool has_items = !shared->items.empty();
                if (has_items || shared->senders == 0) {
                    lock.unlock();
                    detail::post_completion(std::move(handler), detail::error_code(), has_items);
                } else {
                    std::lock_guard ready_lock(shared->ready->mutex);
                    shared->ready->waiter.park(shared->ready, std::move(handler));
                }
            },
            token);
    }

    // The next value, waiting for one until `deadline` at most: a queued value is taken even
    // when the deadline has passed. RecvError::Closed once every sender is gone and the queue is
    // drained, RecvError::TimedOut when the deadline comes first. The receiver outlives the wait.
    Task<util::Expected<T, RecvError>> recv_until(Clock::time_point deadline) {
        using namespace asio::experimental::awaitable_operators;
        for (;;) {
            if (auto value = try_recv()) co_return std::move(*value);
            if (is_finished()) co_return util::unexpected(RecvError::Closed);
            if (Clock::now() >= deadline) co_return util::unexpected(RecvError::TimedOut);
            // Each step named: GCC 12 mishandles non-trivial temporaries inside co_await.
            auto queued = ready();
            auto expiry = sleep_until(deadline);
            auto either = std::move(queued) || std::move(expiry);
            (void)co_await std::move(either);
        }
    }

    // True once every sender is gone and nothing is left to take.
    bool is_finished() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->senders == 0 && shared_->items.empty();
    }

    // A queued value without waiting, if any.
    std::optional<T> try_recv() {
        std::lock_guard lock(shared_->mutex);
        if (shared_->items.empty()) return std::nullopt;
        std::optional<T> value(std::move(shared_->items.front()));
        shared_->items.pop_front();
        return value;
    }

  private:
    void close() {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        shared_->receiver_alive = false;
        shared_->items.clear();
    }

    std::shared_ptr<detail::QueueShared<T>> shared_;
};

template <class T>
struct Channel {
    Sender<T> sender;
    Receiver<T> receiver;
};

template <class T>
Channel<T> unbounded_channel() {
    auto shared = std::make_shared<detail::QueueShared<T>>();
    return Channel<T>{Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace rt
