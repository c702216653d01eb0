#include "rt/notify.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace rt {

struct Notify::Notified::Entry {
    bool notified = false;
    detail::ParkedWaiter<bool> waiter;
};

struct Notify::Shared {
    std::mutex mutex;
    std::list<std::shared_ptr<Notified::Entry>> entries;
};

Notify::Notify() : shared_(std::make_shared<Shared>()) {}

Notify::Notified Notify::notified() const {
    auto entry = std::make_shared<Notified::Entry>();
    std::lock_guard lock(shared_->mutex);
    shared_->entries.push_back(entry);
    return Notified(shared_, std::move(entry));
}

void Notify::notify_waiters() const {
    std::vector<detail::ParkedWaiter<bool>::Handler> handlers;
    {
        std::lock_guard lock(shared_->mutex);
        for (auto& entry : shared_->entries) {
            entry->notified = true;
            if (auto handler = entry->waiter.take()) handlers.push_back(std::move(*handler));
        }
        shared_->entries.clear();
    }
    for (auto& handler : handlers) {
        detail::post_completion(std::move(handler), detail::error_code(), true);
    }
}

Notify::Notified::~Notified() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->entries.remove(entry_);
}

Task<void> Notify::Notified::wait() {
    // The cancellation target of this wait: takes the entry's handler back under the mutex.
    struct Owner {
        std::shared_ptr<Shared> shared;
        std::shared_ptr<Entry> entry;
        void cancel_waiter(std::uint64_t id) {
            std::unique_lock lock(shared->mutex);
            auto handler = entry->waiter.take_if(id);
            lock.unlock();
            if (handler) {
                detail::post_completion(std::move(*handler),
                                        detail::error_code(asio::error::operation_aborted), false);
            }
        }
    };
    auto owner = std::make_shared<Owner>(Owner{shared_, entry_});
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(detail::error_code, bool)>(
        [owner](auto handler) {
            std::unique_lock lock(owner->shared->mutex);
            if (owner->entry->notified) {
                lock.unlock();
                detail::post_completion(std::move(handler), detail::error_code(), true);
            } else {
                owner->entry->waiter.park(owner, std::move(handler));
            }
        },
        asio::use_awaitable);
}

}  // namespace rt
