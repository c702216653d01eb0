// Unbounded multi-producer, single-consumer queue. The channel closes when its last sender is
// gone: the receiver then drains what is queued and gets an empty optional. A send after the
// receiver was dropped reports failure.
#pragma once

#include <deque>

#include "rt/parked.hpp"
#include "rt/runtime.hpp"

namespace rt {

namespace detail {

template <class T>
struct QueueShared : WaitableState<std::optional<T>> {
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_alive = true;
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
        if (--shared_->senders == 0) shared_->wake(lock, std::nullopt);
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
