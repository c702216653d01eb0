// One-shot reply channel: one value from one sender to one receiver. Dropping the sender
// without sending closes it; the receiver may bound its wait with a deadline.
#pragma once

#include "rt/parked.hpp"
#include "rt/runtime.hpp"
#include "util/expected.hpp"

namespace rt {

// Closed: the sender ended without sending. TimedOut: the limit passed before a value arrived.
enum class RecvError { Closed, TimedOut };

namespace detail {

template <class T>
struct OneshotShared : WaitableState<std::optional<T>> {
    // Holds a value only when no receiver was parked at send time. recv moves it out and resets
    // it.
    std::optional<T> value;
    // Cleared by send as well as by close. For example, after one value is sent and received, a
    // second recv finds value empty and sender_alive false, and it completes with an empty
    // optional.
    bool sender_alive = true;
    // Once this is cleared, send returns false and the value is dropped.
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class OneshotSender {
  public:
    explicit OneshotSender(std::shared_ptr<detail::OneshotShared<T>> shared)
        : shared_(std::move(shared)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    // The sender being replaced is closed first, so its receiver sees the end of that channel.
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~OneshotSender() { close(); }

    // Delivers `value`, consuming the sender; false when the receiver is gone.
    bool send(T value) && {
        // Moving shared_ out makes the later close in the destructor return early, so a delivered
        // value is never followed by a nullopt wake.
        auto shared = std::move(shared_);
        std::unique_lock lock(shared->mutex);
        shared->sender_alive = false;
        if (!shared->receiver_alive) return false;
        // A parked receiver gets the value directly. Otherwise the value is stored for the next
        // recv.
        if (shared->waiter.waiting()) {
            shared->wake(lock, std::optional<T>(std::move(value)));
        } else {
            shared->value.emplace(std::move(value));
        }
        return true;
    }

    bool is_closed() const {
        std::lock_guard lock(shared_->mutex);
        return !shared_->receiver_alive;
    }

    // True when both handles are ends of the same channel.
    bool same_channel(const OneshotSender& other) const { return shared_ == other.shared_; }

  private:
    // wake with nullopt completes a parked recv with an empty optional. If nobody is parked, a
    // later recv sees sender_alive false instead.
    void close() {
        if (!shared_) return;
        std::unique_lock lock(shared_->mutex);
        shared_->sender_alive = false;
        shared_->wake(lock, std::nullopt);
        shared_.reset();
    }

    std::shared_ptr<detail::OneshotShared<T>> shared_;
};

template <class T>
class OneshotReceiver {
  public:
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotShared<T>> shared)
        : shared_(std::move(shared)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&&) = delete;
    // Only the flag changes here. A value already stored stays until the shared state is freed.
    ~OneshotReceiver() {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        shared_->receiver_alive = false;
    }

    // The value, or an empty optional when the sender was dropped without sending.
    template <class Token = asio::use_awaitable_t<>>
    auto recv(Token&& token = {}) {
        return asio::async_initiate<Token, void(detail::error_code, std::optional<T>)>(
            [shared = shared_](auto handler) {
                std::unique_lock lock(shared->mutex);
                // A stored value is returned first. With no value and the sender gone, recv
                // completes at once with an empty optional. In any other case it parks.
                if (shared->value || !shared->sender_alive) {
                    std::optional<T> value(std::move(shared->value));
                    // A moved-from optional is still engaged, so the reset is needed for a second
                    // recv to see no value.
                    shared->value.reset();
                    lock.unlock();
                    detail::post_completion(std::move(handler), detail::error_code(),
                                            std::move(value));
                } else {
                    // Parking happens under the mutex, where send and close look for a waiter.
                    shared->waiter.park(shared, std::move(handler));
                }
            },
            token);
    }

    // Waits at most `limit` for the value.
    Task<util::Expected<T, RecvError>> recv_for(Clock::duration limit) {
        // The outcome is an optional holding an optional. The outer one is empty on time-out, the
        // inner one is empty when the channel closed.
        auto outcome = co_await with_timeout(limit, recv_value());
        if (!outcome) co_return util::unexpected(RecvError::TimedOut);
        if (!*outcome) co_return util::unexpected(RecvError::Closed);
        co_return std::move(**outcome);
    }

  private:
    // recv is wrapped in a Task so that with_timeout can race it and cancel it.
    Task<std::optional<T>> recv_value() { co_return co_await recv(); }

    std::shared_ptr<detail::OneshotShared<T>> shared_;
};

template <class T>
struct Oneshot {
    OneshotSender<T> sender;
    OneshotReceiver<T> receiver;
};

template <class T>
Oneshot<T> oneshot() {
    // Both ends share this one state, and it lives until the last of them is gone.
    auto shared = std::make_shared<detail::OneshotShared<T>>();
    return Oneshot<T>{OneshotSender<T>(shared), OneshotReceiver<T>(shared)};
}

}  // namespace rt
