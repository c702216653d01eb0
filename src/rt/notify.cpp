/*
 * Each notified() call adds a heap entry to the shared list under the mutex. notify_waiters marks
 * every listed entry, takes out any parked handler, empties the list, and posts those handlers
 * after the lock is released. wait() parks on its entry unless the entry is already marked, so a
 * notification that lands between registration and the wait is still seen. A Notified removes its
 * entry when destroyed. Cancelling a wait takes the handler back and completes it with
 * operation_aborted.
 */
#include "rt/notify.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace rt {

// notified is only written under Shared::mutex, and once true it stays true for this entry.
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

// Handlers are collected under the lock but posted after it is released, so no waiter resumes
// while the mutex is held.
void Notify::notify_waiters() const {
    std::vector<detail::ParkedWaiter<bool>::Handler> handlers;
    {
        std::lock_guard lock(shared_->mutex);
        for (auto& entry : shared_->entries) {
            entry->notified = true;
            if (auto handler = entry->waiter.take()) handlers.push_back(std::move(*handler));
        }
        // Clearing the list means a Notified registered after this call waits for the next
        // notification.
        shared_->entries.clear();
    }
    for (auto& handler : handlers) {
        detail::post_completion(std::move(handler), detail::error_code(), true);
    }
}

Notify::Notified::~Notified() {
    // A moved-from Notified has no shared state and so nothing to remove.
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    // If notify_waiters already cleared the entry, the remove finds nothing.
    shared_->entries.remove(entry_);
}

namespace {

// The cancellation target of one wait: takes the entry's handler back under the mutex.
template <class Shared, class Entry>
struct WaitOwner {
    std::shared_ptr<Shared> shared;
    std::shared_ptr<Entry> entry;

    // The id check makes a cancellation from an earlier wait find nothing. The lock is dropped
    // before posting.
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

// Not a coroutine: GCC 12 destroys non-trivial temporaries of a co_await expression twice, so
// the initiation is built here and only the resulting awaitable is awaited.
template <class Owner>
Task<bool> park(std::shared_ptr<Owner> owner) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(detail::error_code, bool)>(
        [owner](auto handler) {
            std::unique_lock lock(owner->shared->mutex);
            // The flag is checked under the mutex, so notify_waiters cannot run between the check
            // and the park.
            if (owner->entry->notified) {
                lock.unlock();
                detail::post_completion(std::move(handler), detail::error_code(), true);
            } else {
                owner->entry->waiter.park(owner, std::move(handler));
            }
        },
        asio::use_awaitable);
}

}  // namespace

Task<void> Notify::Notified::wait() {
    // The owner stays alive in this coroutine frame across the await, so the weak pointer held by
    // the cancellation slot can reach it until the wait ends.
    auto owner =
        std::make_shared<WaitOwner<Shared, Entry>>(WaitOwner<Shared, Entry>{shared_, entry_});
    // A cancelled wait throws operation_aborted out of wait(). The bool result is dropped.
    co_await park(owner);
}

}  // namespace rt
